// The agent process from outside: start-up on a description, shutdown by signal and by the
// framework, the fatal exits of a bad description, and the signal masks of its threads.
#include "process_helper.h"

#include <gtest/gtest.h>

#include <csignal>
#include <dirent.h>
#include <sys/stat.h>
#include <fstream>
#include <string>

using namespace e2e;

namespace {

class AgentLifecycle : public ::testing::Test {
protected:
    void SetUp() override {
        dir_ = makeTempDir("life");
        control_ = dir_ + "/agf.sock";
    }

    std::map<std::string, std::string> env(const std::string &description) {
        return agentEnv(dir_, "inst1", description, {{"AUDIT_LOG_FILE", dir_ + "/audit.log"}});
    }

    Result agfctl(const std::vector<std::string> &args) {
        return e2e::agfctl(control_, args, 20);
    }

    // Answering, with every table registered (the control socket answers before the loader
    // has returned).
    bool agentAnswers() {
        Result r = agfctl({"status"});
        return r.exit.exited && r.exit.status == 0 && r.out.find("loader\tcalled") != std::string::npos;
    }

    std::unique_ptr<Process> startAgent(const std::string &description, const std::string &instance = "inst1") {
        return std::make_unique<Process>(std::vector<std::string>{binDir() + "/cdpagent", "host_" + instance},
                                         env(description), dir_);
    }

    std::string example() const { return sourceDir() + "/examples/agent.xml"; }

    std::string dir_, control_;
};

TEST_F(AgentLifecycle, RunsUntilSigtermThenEndsWithStatusZeroAndAudits) {
    auto agent = startAgent(example());
    ASSERT_TRUE(eventually(20, [&] { return agentAnswers(); })) << agent->err();
    // The loader has run once the start record is there.
    ASSERT_TRUE(eventually(10, [&] { return readFile(dir_ + "/audit.log").find("ZRB9000I") != std::string::npos; }));
    agent->signal(SIGTERM);
    Exit e = agent->wait(20);
    EXPECT_FALSE(e.timedOut);
    EXPECT_TRUE(e.exited) << "signal " << e.signal;
    EXPECT_EQ(e.status, 0);
    std::string audit = readFile(dir_ + "/audit.log");
    EXPECT_NE(audit.find("ZRB9001I"), std::string::npos) << audit;
}

TEST_F(AgentLifecycle, FrameworkShutdownEndsTheAgentWithStatusZero) {
    auto agent = startAgent(example());
    ASSERT_TRUE(eventually(20, [&] { return agentAnswers(); })) << agent->err();
    Result r = agfctl({"shutdown"});
    EXPECT_EQ(r.exit.status, 0) << r.err;
    Exit e = agent->wait(20);
    EXPECT_TRUE(e.exited) << "signal " << e.signal;
    EXPECT_EQ(e.status, 0);
    EXPECT_NE(readFile(dir_ + "/audit.log").find("ZRB9001I"), std::string::npos);
}

TEST_F(AgentLifecycle, HangupAndBrokenPipeDoNotEndTheAgent) {
    auto agent = startAgent(example());
    ASSERT_TRUE(eventually(20, [&] { return agentAnswers(); })) << agent->err();
    agent->signal(SIGHUP);
    agent->signal(SIGPIPE);
    EXPECT_TRUE(agentAnswers());
    EXPECT_TRUE(agent->running());
    agent->signal(SIGINT);
    Exit e = agent->wait(20);
    EXPECT_TRUE(e.exited);
    EXPECT_EQ(e.status, 0);
    EXPECT_NE(readFile(dir_ + "/trace.log").find("Ignoring received signal: 1"), std::string::npos);
}

// SigBlk of every thread of the running agent holds SIGHUP, SIGINT, SIGPIPE and SIGTERM, but
// for the signal thread, which waits for them (the kernel unblocks them while it waits).
TEST_F(AgentLifecycle, EveryAgentThreadBlocksTheHandledSignals) {
    auto agent = startAgent(example());
    ASSERT_TRUE(eventually(20, [&] { return agentAnswers(); })) << agent->err();
    const unsigned long handled =
        (1ul << (SIGHUP - 1)) | (1ul << (SIGINT - 1)) | (1ul << (SIGPIPE - 1)) | (1ul << (SIGTERM - 1));
    std::string taskDir = "/proc/" + std::to_string(agent->pid()) + "/task";
    DIR *d = opendir(taskDir.c_str());
    ASSERT_NE(d, nullptr);
    int threads = 0;
    while (dirent *entry = readdir(d)) {
        if (entry->d_name[0] == '.') continue;
        std::string comm = readFile(taskDir + "/" + entry->d_name + "/comm");
        if (comm.rfind("cdp-signals", 0) == 0) continue;
        std::ifstream status(taskDir + "/" + entry->d_name + "/status");
        std::string line;
        while (std::getline(status, line)) {
            if (line.rfind("SigBlk:", 0) == 0) {
                unsigned long mask = std::stoul(line.substr(7), nullptr, 16);
                EXPECT_EQ(mask & handled, handled) << "thread " << entry->d_name << " " << line;
                ++threads;
            }
        }
    }
    closedir(d);
    EXPECT_GE(threads, 1);
    agent->signal(SIGTERM);
    EXPECT_EQ(agent->wait(20).status, 0);
}

// A second agent on the control address of a running one is refused: it ends with status 1
// naming the address, having freed what its start-up built (the sanitizer suite runs it with
// leak detection on, as ctest hands it down), and the first agent keeps serving.
TEST_F(AgentLifecycle, ASecondAgentOnTheSameControlAddressIsRefused) {
    auto first = startAgent(example());
    ASSERT_TRUE(eventually(20, [&] { return agentAnswers(); })) << first->err();
    Process second({binDir() + "/cdpagent", "host_inst1"}, env(example()), dir_);
    Exit e = second.wait(60);
    EXPECT_TRUE(e.exited) << "signal " << e.signal << "\n" << second.err();
    EXPECT_EQ(e.status, 1) << second.err();
    EXPECT_NE(second.err().find("another agent already serves " + control_), std::string::npos) << second.err();
    EXPECT_EQ(second.err().find("LeakSanitizer"), std::string::npos) << second.err();
    EXPECT_TRUE(first->running());
    EXPECT_TRUE(agentAnswers());
    first->signal(SIGTERM);
    Exit firstExit = first->wait(20);
    EXPECT_TRUE(firstExit.exited);
    EXPECT_EQ(firstExit.status, 0);
}

// Each entry of the instance configuration goes into the agent's environment under its name
// and its section-qualified name: 20,000 of them took the agent seconds to export while each
// export compared the name with every entry before it.
TEST_F(AgentLifecycle, StartsWithAnInstanceFileOfManyKeysInOneSection) {
    constexpr int kKeys = 20000;
    mkdir((dir_ + "/config").c_str(), 0700);
    std::string text = "instance=inst1[\nsection=AGENT[";
    for (int i = 0; i < kKeys; ++i) text += "{KEY_" + std::to_string(i) + "=value " + std::to_string(i) + "}";
    text += "]\n]\n";
    writeFile(dir_ + "/config/" + shortHost() + "_07_inst1.cfg", text);
    auto agent = startAgent(example());
    ASSERT_TRUE(e2e::agentAnswers(control_, 60))
        << agent->err();
    // A command the agent starts sees the last entry under both names, and the first.
    Result r = agfctl({"action", "echo \"$KEY_" + std::to_string(kKeys - 1) + "|$AGENT__KEY_0\""});
    EXPECT_EQ(r.exit.status, 0) << r.err;
    EXPECT_EQ(r.out, "0\t\nvalue " + std::to_string(kKeys - 1) + "|value 0\n");
    // Through the framework, which joins its connection threads before the agent exits.
    Result stop = agfctl({"shutdown"});
    EXPECT_EQ(stop.exit.status, 0) << stop.err;
    Exit e = agent->wait(30);
    EXPECT_TRUE(e.exited) << "signal " << e.signal;
    EXPECT_EQ(e.status, 0) << agent->err();
}

TEST_F(AgentLifecycle, NoInstanceNameEndsWithAMessageAndNonZeroStatus) {
    std::map<std::string, std::string> vars = env(example());
    vars["ZRB_INSTANCE_NAME"] = "";
    Process agent({binDir() + "/cdpagent", "plain"}, vars, dir_);
    Exit e = agent.wait(20);
    EXPECT_TRUE(e.exited);
    EXPECT_NE(e.status, 0);
    EXPECT_NE(agent.err().find("no instance name"), std::string::npos) << agent.err();
}

// The form "Running the agent by hand" shows: "cdpagent NAME TEST" takes NAME as the instance
// name (it reads NAME's instance file), where "cdpagent NAME" alone gives none.
TEST_F(AgentLifecycle, AnInstanceNameAndTestOnTheCommandLine) {
    const std::string instance = "byhand" + std::to_string(getpid());
    mkdir((dir_ + "/config").c_str(), 0700);
    writeFile(dir_ + "/config/" + shortHost() + "_07_" + instance + ".cfg", "instance=" + instance + "[\n]\n");
    std::map<std::string, std::string> vars = env(example());
    vars["ZRB_INSTANCE_NAME"] = "";
    Process agent({binDir() + "/cdpagent", instance, "TEST"}, vars, dir_);
    ASSERT_TRUE(eventually(20, [&] { return agentAnswers(); })) << agent.err();
    const std::string trace = readFile(dir_ + "/trace.log");
    EXPECT_EQ(trace.find("cannot read configuration file"), std::string::npos) << trace;
    agent.signal(SIGTERM);
    Exit e = agent.wait(20);
    EXPECT_TRUE(e.exited && e.status == 0) << e.status;
}

struct BadDescription {
    const char *name;
    std::string content; // written to the file; "<missing>" names no file at all
    int code;
};
void PrintTo(const BadDescription &d, std::ostream *os) { *os << d.name << " code " << d.code; }

class FatalDescription : public AgentLifecycle, public ::testing::WithParamInterface<BadDescription> {};

TEST_P(FatalDescription, EndsOnSigtermWithTheFatalMessage) {
    const BadDescription &c = GetParam();
    std::string path = dir_ + "/agent.xml";
    std::map<std::string, std::string> e = env(path);
    if (c.content == "<unset>")
        e["AGENT_REF_FILE"] = "";
    else if (c.content != "<missing>")
        writeFile(path, c.content);
    Process agent({binDir() + "/cdpagent", "inst1"}, e, dir_);
    // Generous: the 100,000-element case is slow under the sanitizers.
    Exit x = agent.wait(180);
    EXPECT_FALSE(x.timedOut) << c.name;
    EXPECT_TRUE(x.signaled) << c.name << " exited with " << x.status;
    EXPECT_EQ(x.signal, SIGTERM) << c.name;
    std::string expected = "Fatal Error (" + std::to_string(c.code) + ") Detected. Exiting";
    EXPECT_NE(agent.err().find(expected), std::string::npos) << c.name << ": " << agent.err();
}

std::string deeplyNested() {
    std::string s = "<agent>";
    for (int i = 0; i < 100000; ++i) s += "<e>";
    return s;
}

const char kAppl[] = "<appl name=\"K07\" nodeType=\"K07\" affinity=\"x\"/>";

INSTANTIATE_TEST_SUITE_P(
    Cases, FatalDescription,
    ::testing::Values(BadDescription{"unclosed", std::string("<agent>") + kAppl + "<ping>", -1},
                      BadDescription{"nested100000", deeplyNested(), -1},
                      BadDescription{"binary", std::string("<agent>") + kAppl + "<\x01\xff\xfe\x80\x07", -1},
                      BadDescription{"mismatched", "<agent><a></b></agent>", -1},
                      BadDescription{"noappl", "<agent><other/></agent>", -3},
                      BadDescription{"empty", "", -3},
                      BadDescription{"envBeforeAppl", std::string("<agent><env_variable name=\"HOME\"/>") + kAppl +
                                                          "</agent>",
                                     -2}),
    [](const ::testing::TestParamInfo<BadDescription> &info) { return std::string(info.param.name); });

} // namespace
