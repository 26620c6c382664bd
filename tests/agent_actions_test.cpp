// Take actions against the real agent on the example description, driven by agfctl: task
// command lines, replies, Take_Action_Status events, audit records, the action time-out and
// the limit of parked commands, shutdown, and the configuration commands.
#include "process_helper.h"

#include <gtest/gtest.h>

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

using namespace e2e;

namespace {

using Clock = std::chrono::steady_clock;

// Processes whose command line is exactly these words.
std::vector<pid_t> processesRunning(const std::vector<std::string> &words) {
    std::string wanted;
    for (const std::string &w : words) wanted += w + '\0';
    std::vector<pid_t> found;
    DIR *proc = opendir("/proc");
    if (!proc) return found;
    while (dirent *entry = readdir(proc)) {
        pid_t pid = static_cast<pid_t>(atoi(entry->d_name));
        if (pid <= 0) continue;
        std::ifstream in(std::string("/proc/") + entry->d_name + "/cmdline", std::ios::binary);
        std::string cmdline((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        if (cmdline == wanted) found.push_back(pid);
    }
    closedir(proc);
    return found;
}

class AgentActions : public ::testing::Test {
protected:
    void SetUp() override {
        dir_ = makeTempDir("actions");
        control_ = dir_ + "/agf.sock";
        instance_ = "act" + std::to_string(getpid());
        mkdir((dir_ + "/config").c_str(), 0700);
        configFile_ = dir_ + "/config/" + shortHost() + "_07_" + instance_ + ".cfg";
        writeFile(configFile_, "instance=" + instance_ + "[\nsection=DB:base[{HOST=b}]\n]\n");
        agent_ = std::make_unique<Process>(
            std::vector<std::string>{binDir() + "/cdpagent", instance_},
            agentEnv(dir_, instance_, sourceDir() + "/examples/agent.xml",
                     {{"VEV_DP_ACTION_TIMEOUT", "11"}, {"AUDIT_LOG_FILE", dir_ + "/audit.log"}}),
            dir_);
        ASSERT_TRUE(eventually(30, [this] { return ctl({"tables"}).exit.status == 0; })) << agent_->err();
    }
    void TearDown() override {
        if (agent_ && agent_->running()) {
            agent_->signal(SIGTERM);
            agent_->wait(30);
        }
    }

    Result ctl(const std::vector<std::string> &args, double seconds = 60) {
        return e2e::agfctl(control_, args, seconds);
    }
    Result action(const std::string &command) { return ctl({"action", command}); }

    // An event request on the status table, open once its header line is there.
    std::unique_ptr<Process> watchEvents(int count) {
        auto p = std::make_unique<Process>(
            std::vector<std::string>{binDir() + "/agfctl", "events", "K07TAKEACT", "--count", std::to_string(count),
                                     "--timeout", "60"},
            std::map<std::string, std::string>{{"AGF_CONTROL", control_}}, dir_);
        EXPECT_TRUE(eventually(20, [&] { return p->out().find("TSKNAME") != std::string::npos; })) << p->err();
        return p;
    }
    std::vector<Row> eventsOf(Process &events) {
        Exit e = events.wait(60);
        EXPECT_TRUE(e.exited && e.status == 0) << events.err();
        return parseRows(events.out());
    }

    std::string dir_, control_, instance_, configFile_;
    std::unique_ptr<Process> agent_;
};

TEST_F(AgentActions, ExampleTaskGivesReplyEventsAndAuditRecord) {
    std::unique_ptr<Process> events = watchEvents(2);
    Result r = action("PRINTARGS [a b] [x]");
    ASSERT_EQ(r.exit.status, 0) << r.err;
    // The line printf '<%s>\n' "a b" "x" ran: one output line per value.
    EXPECT_EQ(r.out, "0\t\n<a b>\n<x>\n");

    std::vector<Row> rows = eventsOf(*events);
    ASSERT_EQ(rows.size(), 2u) << events->out();
    for (size_t i = 0; i < rows.size(); ++i) {
        Row &row = rows[i];
        EXPECT_EQ(row["TSKNAME"], "Print_Arguments");
        EXPECT_EQ(row["TSKSTAT"], "0");
        EXPECT_EQ(row["TSKAPRC"], "0");
        EXPECT_EQ(row["TSKMSGE"], "");
        EXPECT_EQ(row["TSKINST"], std::to_string(i + 1));
        EXPECT_EQ(row["TSKCMND"], "PRINTARGS [a b] [x]");
        EXPECT_NE(row["TSKORGN"], "");
        EXPECT_EQ(row["TSKSBND"], "No value");
        EXPECT_EQ(row["TSKTYPE"], "1");
        EXPECT_EQ(row["TSKID"], rows[0]["TSKID"]);
    }
    EXPECT_EQ(rows[0]["TSKOUTP"], "<a b>");
    EXPECT_EQ(rows[1]["TSKOUTP"], "<x>");

    // A task whose return codes map: 1 is a warning with the task's message.
    r = action("CHECKFILE [/no/such/file/anywhere]");
    EXPECT_EQ(r.out, "3\tThe file does not exist\n");
    r = action("CHECKFILE [/]");
    EXPECT_EQ(r.out, "0\tThe file exists\n");
    // A defined task whose parameters are missing runs nothing.
    r = action("PRINTARGS [only one]");
    EXPECT_EQ(r.out, "2\tYMM9999E There was an internal error with the task request.  The task will not be run.\n");

    std::string audit = readFile(dir_ + "/audit.log");
    EXPECT_NE(audit.find("ZRB9002I"), std::string::npos) << audit;
    EXPECT_NE(audit.find("PRINTARGS [a b] [x]"), std::string::npos) << audit;
    EXPECT_NE(audit.find("CHECKFILE [/]"), std::string::npos) << audit;
    std::string trace = readFile(dir_ + "/trace.log");
    EXPECT_NE(trace.find("Received Take action. Cmd=<PRINTARGS [a b] [x]>"), std::string::npos) << trace;
}

// Quoted values from outside (a log line, say) reach the command as the very text they were.
TEST_F(AgentActions, HostileQuotedValuesArriveAsTheyWere) {
    const std::string marker = dir_ + "/ran";
    const std::vector<std::string> values = {"\"",      "\\",      "ends in \\", "$(touch " + marker + ")",
                                             "`touch " + marker + "`", "$HOME", "${HOME}", "a'b",
                                             "; touch " + marker};
    for (const std::string &v : values) {
        Result r = action("PRINTARGS [" + v + "] [" + v + "]");
        ASSERT_EQ(r.exit.status, 0) << r.err;
        EXPECT_EQ(r.out, "0\t\n<" + v + ">\n<" + v + ">\n") << v;
    }
    Result r = action("PRINTARGS [two\nlines] []");
    EXPECT_EQ(r.out, "0\t\n<two\nlines>\n");
    // Two double quotes: an empty value with quote="true", the text itself with
    // quote="doublequote".
    r = action("PRINTARGS [\"\"] [\"\"]");
    EXPECT_EQ(r.out, "0\t\n<>\n<\"\">\n");
    EXPECT_NE(access(marker.c_str(), F_OK), 0) << "a value ran as a command";
    // A command that matches no task is the operator's own and runs as it stands.
    r = action("echo $((40 + 2))");
    EXPECT_EQ(r.out, "0\t\n42\n");
}

TEST_F(AgentActions, RepliesOfCommandsThatFail) {
    std::unique_ptr<Process> events = watchEvents(4);
    struct Case {
        const char *command;
        const char *reply;
        const char *appRc;
    } cases[] = {
        {"kill -KILL $$", "2\tError running command\n", "137"},
        {"no_such_command_for_action_test", "2\tError running command\n", "127"},
        {"echo not shown; exit 10", "0\t\n", "0"},
        {"exit 3", "2\tError running command\n", "3"},
    };
    for (const Case &c : cases) {
        Result r = action(c.command);
        EXPECT_EQ(r.out, c.reply) << c.command;
    }
    std::vector<Row> rows = eventsOf(*events);
    ASSERT_EQ(rows.size(), 4u) << events->out();
    for (size_t i = 0; i < rows.size(); ++i) {
        EXPECT_EQ(rows[i]["TSKNAME"], cases[i].command);
        EXPECT_EQ(rows[i]["TSKAPRC"], cases[i].appRc) << cases[i].command;
        EXPECT_EQ(rows[i]["TSKINST"], "");
        EXPECT_EQ(rows[i]["TSKOUTP"], "");
    }
    EXPECT_NE(rows[0]["TSKID"], rows[1]["TSKID"]);

    // 1 MB of output in one line: pieces of 2048 characters, each cut to its column.
    Result big = action("head -c 1048576 /dev/zero | tr '\\0' y");
    ASSERT_EQ(big.exit.status, 0) << big.err;
    std::istringstream lines(big.out);
    std::string line;
    ASSERT_TRUE(std::getline(lines, line));
    EXPECT_EQ(line, "0\t");
    int count = 0;
    while (std::getline(lines, line)) {
        ++count;
        EXPECT_FALSE(line.empty());
        EXPECT_EQ(line.find_first_not_of('y'), std::string::npos);
    }
    EXPECT_EQ(count, 1048576 / 2048);
}

TEST_F(AgentActions, TimeOutParkingAndTheLimitOfTen) {
    auto started = Clock::now();
    Result r = action("sleep 12.9");
    double seconds = std::chrono::duration<double>(Clock::now() - started).count();
    EXPECT_EQ(r.out, "8\tTake Action did not complete in allowed time.\n");
    EXPECT_GE(seconds, 10.5);
    EXPECT_LT(seconds, 30);
    r = action("echo still here");
    EXPECT_EQ(r.out, "0\t\nstill here\n");

    // Ten that outlive the time-out, side by side: each is parked.
    std::vector<std::unique_ptr<Process>> ten;
    for (int i = 0; i < 10; ++i)
        ten.push_back(std::make_unique<Process>(
            std::vector<std::string>{binDir() + "/agfctl", "action", "sleep 119.7"},
            std::map<std::string, std::string>{{"AGF_CONTROL", control_}}, dir_));
    for (auto &p : ten) {
        Exit e = p->wait(60);
        EXPECT_TRUE(e.exited && e.status == 0) << p->err();
        EXPECT_EQ(p->out(), "8\tTake Action did not complete in allowed time.\n");
    }
    // Once "sleep 12.9" has ended and been reaped, ten are still running: the eleventh is
    // refused at once.
    ASSERT_TRUE(eventually(20, [&] {
        for (pid_t pid : processesRunning({"sleep", "12.9"}))
            if (getpgid(pid) == agent_->pid()) return false;
        return true;
    }));
    started = Clock::now();
    r = action("echo eleventh");
    EXPECT_EQ(r.out, "2\tError running command\n");
    EXPECT_LT(std::chrono::duration<double>(Clock::now() - started).count(), 8);

    // The parked commands are in the agent's process group: SIGTERM to the agent ends them.
    std::vector<pid_t> sleepers = processesRunning({"sleep", "119.7"});
    int ours = 0;
    for (pid_t pid : sleepers)
        if (getpgid(pid) == agent_->pid()) ++ours;
    EXPECT_EQ(ours, 10);
    agent_->signal(SIGTERM);
    Exit e = agent_->wait(30);
    EXPECT_TRUE(e.exited) << agent_->err();
    EXPECT_TRUE(eventually(20, [&] {
        for (pid_t pid : processesRunning({"sleep", "119.7"}))
            if (getpgid(pid) == agent_->pid()) return false;
        return true;
    }));
}

TEST_F(AgentActions, ShutdownEndsTheAgentAfterItsDelay) {
    std::unique_ptr<Process> events = watchEvents(1);
    auto started = Clock::now();
    Result r = action("shutdown");
    EXPECT_EQ(r.out, "0\tShutting down...\n");
    std::vector<Row> rows = eventsOf(*events);
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0]["TSKMSGE"], "Shutting down...");
    EXPECT_EQ(rows[0]["TSKSTAT"], "0");
    EXPECT_EQ(rows[0]["TSKINST"], "");
    Exit e = agent_->wait(40);
    double seconds = std::chrono::duration<double>(Clock::now() - started).count();
    EXPECT_TRUE(e.exited) << agent_->err();
    EXPECT_EQ(e.status, 0);
    EXPECT_GE(seconds, 4.5);
}

// A request word is handed on as a C string: one with an escaped NUL is refused whole, so
// neither "SHUTDOWN%00now" nor the command in front of a NUL reaches the take action.
TEST_F(AgentActions, ARequestWithAnEscapedNulRunsNothing) {
    const std::string marker = dir_ + "/touched";
    auto sent = Clock::now();
    EXPECT_EQ(rawControlRequest(control_, "action\tSHUTDOWN%00now\n"),
              "ERROR escaped NUL (%00) at byte 16 of the request\n");
    const std::string touch = "action\ttouch " + marker;
    EXPECT_EQ(rawControlRequest(control_, touch + "%00; echo C\n"),
              "ERROR escaped NUL (%00) at byte " + std::to_string(touch.size() + 1) + " of the request\n");
    EXPECT_EQ(access(marker.c_str(), F_OK), -1) << "the command in front of the NUL ran";
    // Past SHUTDOWN's delay the agent still serves.
    std::this_thread::sleep_until(sent + std::chrono::seconds(6));
    EXPECT_TRUE(agent_->running());
    EXPECT_EQ(ctl({"tables"}).exit.status, 0);
    EXPECT_EQ(action("touch " + marker).out, "0\t\n");
    EXPECT_EQ(access(marker.c_str(), F_OK), 0);
}

TEST_F(AgentActions, ConfigurationCommandsChangeTheFileAndTheRunningConfiguration) {
    std::unique_ptr<Process> events = watchEvents(1);
    Result r = action("ADDCONFIG [DB:one] [HOST=h1] [PASSWORD=s3cretValue]");
    EXPECT_EQ(r.out, "0\tSection successfully added.\n");
    std::vector<Row> rows = eventsOf(*events);
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0]["TSKSTAT"], "0");
    EXPECT_EQ(rows[0]["TSKAPRC"], "0");
    EXPECT_EQ(rows[0]["TSKCMND"], "ADDCONFIG [DB:one] [HOST=****] [PASSWORD=****]");
    std::string file = readFile(configFile_);
    EXPECT_NE(file.find("section=DB:one["), std::string::npos) << file;
    EXPECT_NE(file.find("HOST=h1"), std::string::npos) << file;

    // The running configuration knows the section now.
    r = action("ADDCONFIG [DB:one] [HOST=h2]");
    EXPECT_EQ(r.out, "31\tSection DB:one already exists.\n");
    r = action("REMOVECONFIG [DB:one] [IGNORED=x]");
    EXPECT_EQ(r.out, "0\tSection successfully removed.\n");
    file = readFile(configFile_);
    EXPECT_EQ(file.find("section=DB:one["), std::string::npos) << file;
    EXPECT_NE(file.find("section=DB:base["), std::string::npos) << file;
    r = action("REMOVECONFIG [DB:one]");
    EXPECT_EQ(r.out, "32\tSection DB:one not found.\n");
    r = action("ADDCONFIG");
    EXPECT_EQ(r.out, "38\tNo command arguments were specified.\n");

    // The values of configuration items reach neither the trace nor the audit record.
    const std::string trace = readFile(dir_ + "/trace.log");
    const std::string audit = readFile(dir_ + "/audit.log");
    EXPECT_EQ(trace.find("s3cretValue"), std::string::npos);
    EXPECT_EQ(audit.find("s3cretValue"), std::string::npos);
    EXPECT_NE(trace.find("ADDCONFIG [DB:one] [HOST=****] [PASSWORD=****]"), std::string::npos) << trace;
    EXPECT_NE(audit.find("ADDCONFIG [DB:one] [HOST=****] [PASSWORD=****]"), std::string::npos) << audit;
}

} // namespace
