// Take actions against the real agent on the example description, driven by agfctl: task
// command lines, replies, Take_Action_Status events, audit records, the action time-out and
// the limit of parked commands, shutdown, and the configuration commands.
#include "process_helper.h"

#include <gtest/gtest.h>

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cerrno>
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
        // readFile, since reading the file of a process that has just ended fails (ESRCH), and
        // a stream buffer iterator would throw that out of the loop.
        if (readFile(std::string("/proc/") + entry->d_name + "/cmdline") == wanted) found.push_back(pid);
    }
    closedir(proc);
    return found;
}

// A figure of /proc/<pid>/status in kB ("VmRSS", "VmHWM"), or -1.
long statusKb(pid_t pid, const std::string &field) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(in, line))
        if (line.compare(0, field.size() + 1, field + ":") == 0) return std::atol(line.c_str() + field.size() + 1);
    return -1;
}

// The output lines of a reply "0<TAB>" to a command that wrote one long line of the filler:
// their number, or -1 when the reply differs or a line is empty or holds anything else.
int outputPieces(const std::string &reply, char filler) {
    std::istringstream lines(reply);
    std::string line;
    if (!std::getline(lines, line) || line != "0\t") return -1;
    int count = 0;
    while (std::getline(lines, line)) {
        if (line.empty() || line.find_first_not_of(filler) != std::string::npos) return -1;
        ++count;
    }
    return count;
}

bool processExists(pid_t pid) { return kill(pid, 0) == 0 || errno != ESRCH; }

// The sanitizer builds' allocators keep freed blocks aside (in quarantine) and pad each one,
// so their memory figures are not the plain build's: memory bounds are widened for them, and
// whether freed memory went back to the system is not looked at.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kSanitizedAllocator = true;
#else
constexpr bool kSanitizedAllocator = false;
#endif

std::vector<std::string> replyLines(const std::string &text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) lines.push_back(line);
    return lines;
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
                     withExtra({{"VEV_DP_ACTION_TIMEOUT", "11"}, {"AUDIT_LOG_FILE", dir_ + "/audit.log"}})),
            dir_);
        ASSERT_TRUE(agentAnswers(control_, 30)) << agent_->err();
    }
    void TearDown() override {
        if (agent_ && agent_->running()) {
            agent_->signal(SIGTERM);
            agent_->wait(30);
        }
    }

    // The agent's environment: the fixture's entries, with those of extraEnv_ in their place.
    std::map<std::string, std::string> withExtra(std::map<std::string, std::string> env) const {
        for (const auto &[name, value] : extraEnv_) env[name] = value;
        return env;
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

    // agfctl action COMMAND, left running.
    std::unique_ptr<Process> startAction(const std::string &command) {
        return std::make_unique<Process>(std::vector<std::string>{binDir() + "/agfctl", "action", command},
                                         std::map<std::string, std::string>{{"AGF_CONTROL", control_}}, dir_);
    }

    std::map<std::string, std::string> extraEnv_; // set by a derived fixture's constructor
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
    EXPECT_EQ(r.out, "2\tYMM9999E There was an internal error with the task request.  The task will not be run.  The "
                     "command gives fewer parameters than the task takes; write it as PRINTARGS [FIRST] [SECOND]\n");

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
        {"kill -KILL $$", "2\tError running command: the command ended with status 137 (ended by SIGKILL)\n", "137"},
        // (the shell's own words follow)
        {"no_such_command_for_action_test",
         "2\tError running command: the command ended with status 127 (no such command; check its name and PATH): ",
         "127"},
        {"echo not shown; exit 10", "0\t\n", "0"},
        {"exit 3", "2\tError running command: the command ended with status 3\n", "3"},
    };
    for (const Case &c : cases) {
        Result r = action(c.command);
        if (std::string(c.reply).back() == '\n') {
            EXPECT_EQ(r.out, c.reply) << c.command;
        } else {
            EXPECT_EQ(r.out.rfind(c.reply, 0), 0u) << c.command << ": " << r.out;
            EXPECT_NE(r.out.find(std::string(c.command) + ": not found"), std::string::npos) << r.out;
        }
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
    EXPECT_EQ(outputPieces(big.out, 'y'), 1048576 / 2048);
}

// Ten hung commands of one text refuse an eleventh of that text at once, and the trace names
// it; any other command still runs (the one an operator sends to end them, say).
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
    const std::vector<std::string> hung = {"sleep", "1000"};
    std::vector<std::unique_ptr<Process>> ten;
    for (int i = 0; i < 10; ++i) ten.push_back(startAction("sleep 1000"));
    for (auto &p : ten) {
        Exit e = p->wait(60);
        // A command that did not complete fails agfctl too.
        EXPECT_TRUE(e.exited && e.status == 1) << p->err();
        EXPECT_NE(p->err().find("the command failed with reply code 8"), std::string::npos) << p->err();
        EXPECT_EQ(p->out(), "8\tTake Action did not complete in allowed time.\n");
    }
    // Once "sleep 12.9" has ended and been reaped, ten of "sleep 1000" are still running: the
    // eleventh of them is refused at once, and the trace names it.
    ASSERT_TRUE(eventually(20, [&] {
        for (pid_t pid : processesRunning({"sleep", "12.9"}))
            if (getpgid(pid) == agent_->pid()) return false;
        return true;
    }));
    started = Clock::now();
    r = action("sleep 1000");
    EXPECT_EQ(r.out, "2\tError running command: 10 earlier runs of this command have not ended yet; end them or "
                     "wait for them\n");
    EXPECT_LT(std::chrono::duration<double>(Clock::now() - started).count(), 8);
    EXPECT_TRUE(eventually(5, [&] {
        return readFile(dir_ + "/trace.log").find("There are 10 outstanding invocations of command \"sleep 1000\"") !=
               std::string::npos;
    })) << readFile(dir_ + "/trace.log");
    // Another command runs, and so does the one that ends them.
    started = Clock::now();
    r = action("echo ok");
    EXPECT_EQ(r.out, "0\t\nok\n");
    EXPECT_LT(std::chrono::duration<double>(Clock::now() - started).count(), 8);
    EXPECT_EQ(readFile(dir_ + "/trace.log").find("command \"echo ok\""), std::string::npos);

    // The parked commands are in the agent's process group: SIGTERM to the agent ends them.
    int ours = 0;
    for (pid_t pid : processesRunning(hung))
        if (getpgid(pid) == agent_->pid()) ++ours;
    EXPECT_EQ(ours, 10);
    const pid_t group = agent_->pid();
    agent_->signal(SIGTERM);
    Exit e = agent_->wait(30);
    EXPECT_TRUE(e.exited) << agent_->err();
    EXPECT_TRUE(eventually(20, [&] {
        for (pid_t pid : processesRunning(hung))
            if (getpgid(pid) == group) return false;
        return true;
    }));
    // Nothing of this test outlives it, whatever failed above.
    for (pid_t pid : processesRunning(hung))
        if (getpgid(pid) == group) kill(pid, SIGKILL);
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

// ADDCONFIG's items become variables of every later command: one that would choose a
// command's code is left out (status 41 names it), the rest of the section is added.
TEST_F(AgentActions, ConfigurationCommandsCannotSetAVariableThatChoosesCode) {
    writeFile(dir_ + "/evil.sh", "echo BASH_ENV_MARKER\n");
    Result r = action("ADDCONFIG [ENVSEC] [BASH_ENV=" + dir_ + "/evil.sh] [PYTHONPATH=" + dir_ +
                      "] [JAVA_TOOL_OPTIONS=-DMARKER=1] [ALLOWED_HERE=yes]");
    EXPECT_EQ(r.out, "41\tSection added without property BASH_ENV: the variable would choose the code that the "
                     "agent's child processes run.\n");
    EXPECT_EQ(action("printenv ALLOWED_HERE").out, "0\t\nyes\n");
    const std::string all = action("printenv").out;
    for (const char *name : {"BASH_ENV", "PYTHONPATH", "JAVA_TOOL_OPTIONS"}) EXPECT_EQ(all.find(name), std::string::npos) << all;
    EXPECT_EQ(action("/usr/bin/bash -c true").out, "0\t\n");
    const std::string file = readFile(configFile_);
    EXPECT_EQ(file.find("BASH_ENV"), std::string::npos) << file;
    EXPECT_NE(file.find("ALLOWED_HERE=yes"), std::string::npos) << file;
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

class AgentActionsWithOutputLimit : public AgentActions {
protected:
    AgentActionsWithOutputLimit() { extraEnv_ = {{"VEV_DP_COMMAND_OUTPUT_LIMIT", "1048576"}}; }
};

// A command's output is kept up to VEV_DP_COMMAND_OUTPUT_LIMIT bytes, and not at all once its
// reply has gone: the agent's memory stays bounded whatever a command writes.
TEST_F(AgentActionsWithOutputLimit, OutputBeyondTheLimitIsDropped) {
    const long baseline = statusKb(agent_->pid(), "VmRSS");
    ASSERT_GT(baseline, 0);
    // Generous: the kept megabyte, its 512 events and the allocator's slack, far below the
    // 50 MB the command writes.
    const long boundKb = baseline + 40 * 1024;

    Result r = action("head -c 50000000 /dev/zero | tr '\\0' a");
    ASSERT_EQ(r.exit.status, 0) << r.err;
    ASSERT_EQ(outputPieces(r.out, 'a'), 1048576 / 2048);
    EXPECT_LT(statusKb(agent_->pid(), "VmHWM"), boundKb);

    // A command that never ends: its reply at the time-out, and its output is dropped from then.
    // It writes 8 MiB every fifth of a second (40 MB a second, the bound's worth each second
    // it runs past its reply) rather than as fast as a processor allows.
    r = action("while :; do head -c 8388608 /dev/zero | tr '\\0' a; sleep 0.2; done");
    EXPECT_EQ(r.out, "8\tTake Action did not complete in allowed time.\n");
    for (int i = 0; i < 6; ++i) {
        EXPECT_LT(statusKb(agent_->pid(), "VmRSS"), boundKb) << "after " << i << " half seconds";
        usleep(500 * 1000);
    }
    EXPECT_LT(statusKb(agent_->pid(), "VmHWM"), boundKb);
    const std::string trace = readFile(dir_ + "/trace.log");
    EXPECT_NE(trace.find("passed its limit of 1048576 bytes"), std::string::npos) << trace;
}

// An output line costs the agent one event of a few kilobytes: past VEV_ACTION_OUTPUT_LINE_LIMIT
// lines (5000 unless set) the lines are only counted, one event more names how many were left
// out, and the memory of the events goes back once they went.
TEST_F(AgentActions, OutputPastTheLineLimitIsCountedAndItsMemoryGoesBack) {
    const long baseline = statusKb(agent_->pid(), "VmRSS");
    ASSERT_GT(baseline, 0);
    // The bound the docs give for one action's output at the defaults (each of the 300,000
    // lines as an event would take a gigabyte): the rows the command's reply holds, and as many
    // again while the events' watcher, slow on a loaded host, has not read them yet.
    const long boundKb = baseline + (kSanitizedAllocator ? 200 : 36) * 1024;
    std::unique_ptr<Process> events = watchEvents(5002);

    Result r = action("yes a | head -n 300000");
    ASSERT_EQ(r.exit.status, 0) << r.err;
    EXPECT_LT(statusKb(agent_->pid(), "VmHWM"), boundKb);
    const std::string note = "Output cut at 5000 lines: 295000 of 300000 lines left out";
    std::vector<std::string> lines = replyLines(r.out);
    ASSERT_EQ(lines.size(), 5002u);
    EXPECT_EQ(lines.front(), "0\t");
    EXPECT_EQ(std::count(lines.begin() + 1, lines.end() - 1, std::string("a")), 5000);
    EXPECT_EQ(lines.back(), note);
    const std::string trace = readFile(dir_ + "/trace.log");
    EXPECT_NE(trace.find("The output of take action yes a | head -n 300000 has 300000 lines, more than its limit of "
                         "5000 (VEV_ACTION_OUTPUT_LINE_LIMIT): 295000 lines were left out"),
              std::string::npos)
        << trace;

    // The agent serves the next action; its one event follows the 5001 of the large one.
    r = action("echo next");
    EXPECT_EQ(r.out, "0\t\nnext\n");
    std::vector<Row> rows = eventsOf(*events);
    ASSERT_EQ(rows.size(), 5002u);
    int wrong = 0;
    for (size_t i = 0; i < 5000; ++i)
        if (rows[i]["TSKINST"] != std::to_string(i + 1) || rows[i]["TSKOUTP"] != "a" ||
            rows[i]["TSKID"] != rows[0]["TSKID"])
            ++wrong;
    EXPECT_EQ(wrong, 0);
    EXPECT_EQ(rows[5000]["TSKINST"], "5001");
    EXPECT_EQ(rows[5000]["TSKOUTP"], note);
    EXPECT_EQ(rows[5000]["TSKID"], rows[0]["TSKID"]);
    EXPECT_EQ(rows[5001]["TSKOUTP"], "next");
    EXPECT_NE(rows[5001]["TSKID"], rows[0]["TSKID"]);

    // The events went: the agent is back near where it was.
    if (!kSanitizedAllocator) {
        EXPECT_TRUE(eventually(10, [&] { return statusKb(agent_->pid(), "VmRSS") < baseline + 6 * 1024; }))
            << statusKb(agent_->pid(), "VmRSS") << " kB against " << baseline << " before";
    }
}

class AgentActionsWithLineLimit : public AgentActions {
protected:
    AgentActionsWithLineLimit() { extraEnv_ = {{"VEV_ACTION_OUTPUT_LINE_LIMIT", "10000"}}; }
};

// The limit is the setting's; the memory of an action's many events goes back to the system
// once they went (the allocator would keep a good part of the 35 MB they took).
TEST_F(AgentActionsWithLineLimit, TheSettingMovesTheLimit) {
    const long baseline = statusKb(agent_->pid(), "VmRSS");
    ASSERT_GT(baseline, 0);
    Result r = action("yes a | head -n 300000");
    ASSERT_EQ(r.exit.status, 0) << r.err;
    std::vector<std::string> lines = replyLines(r.out);
    ASSERT_EQ(lines.size(), 10002u);
    EXPECT_EQ(lines.back(), "Output cut at 10000 lines: 290000 of 300000 lines left out");
    if (!kSanitizedAllocator) {
        EXPECT_TRUE(eventually(10, [&] { return statusKb(agent_->pid(), "VmRSS") < baseline + 6 * 1024; }))
            << statusKb(agent_->pid(), "VmRSS") << " kB against " << baseline << " before";
    }
}

// Commands start while configuration actions add variables to the agent's environment: twelve
// clients run twenty commands each while three add twenty sections of thirty values each.  The
// clients speak to the control socket from threads of the test (starting 300 agfctl processes
// cost more than the agent's work), fifteen connections at once as fifteen agfctls would be.
TEST_F(AgentActions, CommandsRunBesideConfigurationActions) {
    std::vector<std::string> replies[15];
    std::vector<std::thread> loops;
    for (int i = 0; i < 12; ++i)
        loops.emplace_back([this, &replies, i] {
            for (int n = 0; n < 20; ++n) {
                const std::string reply = rawControlRequest(control_, "action\ttrue\n", 240);
                if (reply != "DATA 0\t\nOK\n") replies[i].push_back(reply);
            }
        });
    for (int i = 0; i < 3; ++i)
        loops.emplace_back([this, &replies, i] {
            std::string items;
            for (int k = 0; k < 30; ++k) items += " [ITEM" + std::to_string(k) + "=value" + std::to_string(k) + "]";
            for (int n = 0; n < 20; ++n) {
                const std::string reply = rawControlRequest(
                    control_, "action\tADDCONFIG [DB:l" + std::to_string(i) + "n" + std::to_string(n) + "]" + items + "\n", 240);
                if (reply.rfind("DATA 0\tSection successfully added.", 0) != 0) replies[12 + i].push_back(reply);
            }
        });
    for (std::thread &t : loops) t.join();
    for (int i = 0; i < 15; ++i) EXPECT_EQ(replies[i], std::vector<std::string>{}) << "client " << i;
    ASSERT_TRUE(agent_->running()) << agent_->err();
    EXPECT_EQ(action("echo still here").out, "0\t\nstill here\n");
}

class AgentActionsWithLongTimeOut : public AgentActions {
protected:
    AgentActionsWithLongTimeOut() { extraEnv_ = {{"VEV_DP_ACTION_TIMEOUT", "40"}}; }

    // Starts an action that writes its process id to a file and then sleeps for a minute;
    // the id once the file is there.
    pid_t startSleeper() {
        const std::string pidFile = dir_ + "/sleeper.pid";
        sleeper_ = startAction("echo $$ > " + pidFile + "; exec sleep 60");
        pid_t pid = 0;
        EXPECT_TRUE(eventually(20, [&] {
            pid = static_cast<pid_t>(std::atol(readFile(pidFile).c_str()));
            return pid > 0;
        }));
        return pid;
    }

    // The agent ended with status 0 within the seconds from asked, and the child is gone.
    void expectStoppedWithoutChild(Clock::time_point asked, double seconds, pid_t child) {
        Exit e = agent_->wait(60);
        EXPECT_LT(std::chrono::duration<double>(Clock::now() - asked).count(), seconds);
        EXPECT_TRUE(e.exited) << agent_->err();
        EXPECT_EQ(e.status, 0);
        EXPECT_TRUE(eventually(5, [&] { return !processExists(child); })) << "child " << child << " still runs";
        if (processExists(child)) kill(child, SIGKILL);
        sleeper_->wait(30);
    }

    std::unique_ptr<Process> sleeper_;
};

// agfctl shutdown and the SHUTDOWN action end the agent's children at once, as SIGTERM does:
// the agent waits for no take action's time-out, and nothing it started outlives it.
TEST_F(AgentActionsWithLongTimeOut, ShutdownVerbEndsRunningActionsAndTheirChildren) {
    pid_t child = startSleeper();
    ASSERT_GT(child, 0);
    auto asked = Clock::now();
    ctl({"shutdown"}, 60);
    expectStoppedWithoutChild(asked, 8, child);
}

TEST_F(AgentActionsWithLongTimeOut, ShutdownActionEndsRunningActionsAndTheirChildren) {
    pid_t child = startSleeper();
    ASSERT_GT(child, 0);
    auto asked = Clock::now();
    EXPECT_EQ(action("SHUTDOWN").out, "0\tShutting down...\n");
    expectStoppedWithoutChild(asked, 5 + 8, child); // the action's delay, then the stop
}

} // namespace
