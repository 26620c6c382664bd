// The agent's trace file keeps within its bound (YWN_TRC1_MAXBYTES) at the default error class
// however much the agent traces, with one older file beside it.
#include "process_helper.h"

#include <gtest/gtest.h>

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <string>
#include <vector>

using namespace e2e;

namespace agenttrace {

// The names in dir that begin with prefix, sorted.
std::vector<std::string> namesStartingWith(const std::string &dir, const std::string &prefix) {
    std::vector<std::string> names;
    if (DIR *d = opendir(dir.c_str())) {
        while (dirent *e = readdir(d))
            if (std::string(e->d_name).compare(0, prefix.size(), prefix) == 0) names.push_back(e->d_name);
        closedir(d);
    }
    std::sort(names.begin(), names.end());
    return names;
}

long long fileSize(const std::string &path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0 ? static_cast<long long>(st.st_size) : -1;
}

TEST(AgentTrace, TheTraceFileKeepsWithinItsBoundWithOneOlderFile) {
    const std::string dir = makeTempDir("trace");
    const long long bound = 4096;
    TestAgent agent(dir, "trace", sourceDir() + "/examples/agent.xml",
                    {{"YWN_TRC1_MAXBYTES", std::to_string(bound)}, {"AUDIT_LOG_FILE", dir + "/audit.log"}});
    ASSERT_TRUE(agentAnswers(agent.control(), 30)) << agent.process().err();
    // Every take action writes an error-class line with its command: 40 of some 1000 bytes.
    const std::string filler(1000, 'z');
    auto command = [&](int i) { return "true " + std::to_string(i) + " " + filler; };
    for (int i = 0; i < 40; ++i) {
        Result r = agent.ctl({"action", command(i)});
        ASSERT_EQ(r.exit.status, 0) << r.err;
        ASSERT_EQ(r.out, "0\t\n");
    }
    const std::string trace = dir + "/trace.log";
    EXPECT_EQ(namesStartingWith(dir, "trace"), (std::vector<std::string>{"trace.log", "trace.log.1"}));
    EXPECT_LE(fileSize(trace), bound);
    EXPECT_LE(fileSize(trace + ".1"), bound);
    // The newest lines are there, whole, and the files end with whole lines.
    const std::string newest = readFile(trace + ".1") + readFile(trace);
    EXPECT_NE(newest.find("Received Take action. Cmd=<" + command(39) + ">\n"), std::string::npos)
        << newest.substr(0, 2000);
    EXPECT_NE(newest.find("Received Take action. Cmd=<" + command(38) + ">\n"), std::string::npos);
    for (const std::string &path : {trace, trace + ".1"}) {
        const std::string text = readFile(path);
        EXPECT_TRUE(!text.empty() && text.back() == '\n') << path;
    }
    Exit e = agent.stop();
    EXPECT_TRUE(e.exited && e.status == 0) << agent.process().err();
}

} // namespace agenttrace
