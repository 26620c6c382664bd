// The agent's environment, which every command and script inherits, against the real agent
// driven over its control socket: configuration sections added and removed leave it as it
// was, and values or environments no child process could be started with are refused with a
// trace naming the property, while later commands go on working.
#include "process_helper.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <map>
#include <memory>
#include <regex>
#include <string>
#include <vector>

using namespace e2e;

namespace {

// An agent on the example description whose instance file holds a DB section "base" and what
// the test adds to it.
class AgentEnvironment : public ::testing::Test {
protected:
    // smallDisk: the configuration folder is a 256 KiB tmpfs in a mount namespace of the
    // agent's own, which fillDisk fills.
    // smallDisk also puts the audit log there (config/audit.log).
    void startAgent(const std::string &moreSections = "", bool smallDisk = false) {
        dir_ = makeTempDir("environment");
        control_ = dir_ + "/agf.sock";
        const std::string instance = "env" + std::to_string(getpid());
        mkdir((dir_ + "/config").c_str(), 0700);
        configFile_ = dir_ + "/config/" + shortHost() + "_07_" + instance + ".cfg";
        writeFile(configFile_, "instance=" + instance + "[\nsection=DB:base[{HOST=b}]\n" + moreSections + "]\n");
        std::vector<std::string> argv = {binDir() + "/cdpagent", instance};
        if (smallDisk) {
            const std::string config = dir_ + "/config";
            argv = {"/usr/bin/unshare", "-m", "--propagation", "private", "/bin/sh", "-c",
                    "cp -a " + config + " " + dir_ + "/config.copy && mount -t tmpfs -o size=256k tmpfs " + config +
                        " && cp -a " + dir_ + "/config.copy/. " + config + " && exec " + binDir() + "/cdpagent " +
                        instance};
        }
        std::map<std::string, std::string> extra;
        if (smallDisk) extra["AUDIT_LOG_FILE"] = dir_ + "/config/audit.log";
        agent_ = std::make_unique<Process>(argv, agentEnv(dir_, instance, sourceDir() + "/examples/agent.xml", extra), dir_);
        ASSERT_TRUE(agentAnswers(control_, 60)) << agent_->err();
    }
    void TearDown() override {
        if (agent_ && agent_->running()) {
            agent_->signal(SIGTERM);
            agent_->wait(30);
        }
    }

    // The reply of a take action as agfctl prints it: the code, a tab and the message, then
    // the output lines.
    std::string action(const std::string &command) {
        Result r = agfctl(control_, {"action", command}, 60);
        return r.out + r.err;
    }
    // A take action sent straight to the control socket, without starting agfctl: the reply's
    // first line ("DATA <code>\t<message>").  The command holds no tab, newline or '%'.
    std::string quickAction(const std::string &command) {
        const std::string reply = rawControlRequest(control_, "action\t" + command + "\n", 60);
        return reply.substr(0, reply.find('\n'));
    }

    // "[ITEM0=...] [ITEM1=...]": count items of size bytes each.
    static std::string items(int count, size_t size, char filler) {
        std::string text;
        for (int i = 0; i < count; ++i) text += " [ITEM" + std::to_string(i) + "=" + std::string(size, filler) + "]";
        return text;
    }

    std::string trace() const { return readFile(dir_ + "/trace.log"); }

    // A command run in the agent's mount namespace, where its configuration folder is.
    bool inAgentsMounts(const std::string &command) {
        return run({"/usr/bin/nsenter", "-t", std::to_string(agent_->pid()), "-m", "/bin/sh", "-c", command}, {}, 30).exit.status == 0;
    }
    std::string agentsConfigFile() {
        return run({"/usr/bin/nsenter", "-t", std::to_string(agent_->pid()), "-m", "cat", configFile_}, {}, 30).out;
    }

    // A command that prints, on one line, which of the variables are not set.  (The agent
    // replaces ${...} in commands, so the shell's own tests for a set variable are out.)
    static std::string unsetNames(const std::vector<std::string> &names) {
        std::string command = "u=; for v in";
        for (const std::string &name : names) command += " " + name;
        return command + "; do printenv $v >/dev/null || u=\"$u $v\"; done; echo $u";
    }

    std::string dir_, control_, configFile_;
    std::unique_ptr<Process> agent_;
};

// Sections added and removed again, a thousand times with 60 values each (of a kilobyte in the
// first 40 cycles, which would otherwise leave more than the 2 MiB a command can be started
// with): the environment a command sees is the one it saw before and commands go on working.
// The sanitizer builds, where each cycle costs several times as much, run the 40 large cycles
// and 210 small ones: a value left behind shows in the environment after its first cycle.
TEST_F(AgentEnvironment, AddedAndRemovedSectionsLeaveTheEnvironmentAsItWas) {
    const int cycles = kSanitizerBuild ? 250 : 1000;
    startAgent();
    const std::string before = action("env | LC_ALL=C sort");
    ASSERT_EQ(before.rfind("0\t\n", 0), 0u) << before;
    ASSERT_NE(before.find("K07_DB_IDLABEL_1=base"), std::string::npos) << before;

    const std::string added = "DATA 0\tSection successfully added.";
    const std::string removed = "DATA 0\tSection successfully removed.";
    for (int cycle = 0; cycle < cycles; ++cycle) {
        const std::string section = "[DB:g" + std::to_string(cycle) + "]";
        const size_t size = cycle < 40 ? 1000 : 10;
        ASSERT_EQ(quickAction("ADDCONFIG " + section + items(60, size, static_cast<char>('a' + cycle % 26))), added)
            << cycle;
        ASSERT_EQ(quickAction("REMOVECONFIG " + section), removed) << cycle;
        if (cycle == 39) {
            ASSERT_EQ(action("true"), "0\t\n");
        }
    }
    EXPECT_EQ(action("env | LC_ALL=C sort"), before);
    EXPECT_EQ(action("true"), "0\t\n");
    EXPECT_EQ(action("echo $K07_DB_COUNT"), "0\t\n1\n");
}

// A value whose "NAME=value" text is longer than the 131072 bytes a child process can take is
// left out, with a trace naming it; its section's other values and every command still work.
TEST_F(AgentEnvironment, AValueTooLongForAChildIsRefused) {
    startAgent("section=DB:big[{SMALL=s}{HUGE=" + std::string(140000, 'x') + "}]\nsection=MAIN[{WIDE=" +
               std::string(131072, 'y') + "}{NARROW=n}]\n");
    EXPECT_EQ(action("true"), "0\t\n");
    EXPECT_EQ(action("echo $K07_DB_SMALL_2 $NARROW $MAIN__NARROW"), "0\t\ns n n\n");
    EXPECT_EQ(action(unsetNames({"K07_DB_HUGE_2", "WIDE", "MAIN__WIDE", "K07_DB_SMALL_2"})),
              "0\t\nK07_DB_HUGE_2 WIDE MAIN__WIDE\n");
    const std::string t = trace();
    EXPECT_NE(t.find("Configuration property K07_DB_HUGE_2 is not set"), std::string::npos) << t.substr(0, 4000);
    EXPECT_NE(t.find("Configuration property WIDE is not set"), std::string::npos) << t.substr(0, 4000);
}

// An instance file with more keys than the environment can hold: the keys past the bound are
// refused (each traced by name), commands still start, and once a section goes there is room
// for new ones.
TEST_F(AgentEnvironment, MoreKeysThanTheEnvironmentHoldsAreRefused) {
    std::string many = "section=DB:many[";
    for (int i = 0; i < 60000; ++i) many += "{KEY" + std::to_string(i) + "=value-" + std::to_string(1000000 + i) + "}";
    startAgent(many + "]\n");
    // (Every command the shell starts with this environment takes it a second to read.)
    const std::string full = action("env | wc -c; echo $K07_DB_KEY0_2; " + unsetNames({"K07_DB_KEY0_2", "K07_DB_KEY59999_2"}));
    ASSERT_EQ(full.rfind("0\t\n", 0), 0u) << full.substr(0, 200);
    EXPECT_LT(std::stol(full.substr(3)), 1536 * 1024) << "three quarters of ARG_MAX at most";
    EXPECT_EQ(full.substr(full.find('\n', 3) + 1), "value-1000000\nK07_DB_KEY59999_2\n");
    const std::string t = trace();
    EXPECT_NE(t.find("Configuration property K07_DB_KEY59999_2 is not set: the environment would grow"),
              std::string::npos);

    // No room for a new section's values now; the agent says so and goes on.
    const std::string refused = action("ADDCONFIG [DB:more] [PORT=1] [HOST=h]");
    EXPECT_EQ(refused.rfind("41\t", 0), 0u) << refused;
    EXPECT_EQ(action("REMOVECONFIG [DB:many]"), "0\tSection successfully removed.\n");
    if (refused.find("without property") != std::string::npos) {
        EXPECT_EQ(action("REMOVECONFIG [DB:more]"), "0\tSection successfully removed.\n");
    }
    EXPECT_EQ(action("ADDCONFIG [DB:again] [PORT=2]"), "0\tSection successfully added.\n");
    EXPECT_EQ(action("echo $K07_DB_PORT_2"), "0\t\n2\n");
    EXPECT_EQ(action(unsetNames({"K07_DB_KEY0_2", "K07_DB_PORT_2"})), "0\t\nK07_DB_KEY0_2\n");
}

// Sections added until the environment is full: the value that would pass the bound is left
// out of the configuration, the environment and the file, the reply names it, and commands
// keep working.
TEST_F(AgentEnvironment, ASectionPastTheBoundIsAddedWithoutTheValueThatDoesNotFit) {
    startAgent();
    std::string reply;
    int sections = 0;
    for (; sections < 40; ++sections) {
        reply = quickAction("ADDCONFIG [DB:full" + std::to_string(sections) + "]" + items(60, 1000, 'f'));
        if (reply != "DATA 0\tSection successfully added.") break;
    }
    ASSERT_LT(sections, 40) << "the environment took 40 sections of 60 kB";
    EXPECT_EQ(reply.rfind("DATA 41\tSection added without property ITEM", 0), 0u) << reply;
    const std::string refusedItem = reply.substr(reply.find("ITEM"), reply.find(':') - reply.find("ITEM"));
    const std::string index = std::to_string(sections + 2); // base is instance 1
    EXPECT_NE(trace().find("Configuration property K07_DB_" + refusedItem + "_" + index + " is not set"),
              std::string::npos);
    EXPECT_EQ(action("true"), "0\t\n");
    const std::string file = readFile(configFile_);
    const size_t section = file.find("section=DB:full" + std::to_string(sections) + "[");
    ASSERT_NE(section, std::string::npos);
    const std::string line = file.substr(section, file.find('\n', section) - section);
    EXPECT_EQ(line.find("{" + refusedItem + "="), std::string::npos) << "the file holds what the agent took";
    EXPECT_NE(line.find("{ITEM0="), std::string::npos);

    // Every value that did not fit makes the next section's reply say so; removing sections
    // makes room again.
    for (int i = 0; i <= sections; ++i)
        ASSERT_EQ(quickAction("REMOVECONFIG [DB:full" + std::to_string(i) + "]"),
                  "DATA 0\tSection successfully removed.")
            << i;
    EXPECT_EQ(quickAction("ADDCONFIG [DB:fits]" + items(60, 1000, 'g')), "DATA 0\tSection successfully added.");
    EXPECT_EQ(action("printenv K07_DB_ITEM59_2 | wc -c"), "0\t\n1001\n");
}

// A change the agent cannot write to its configuration file changes nothing: on a full disk
// ADDCONFIG and REMOVECONFIG answer 40 and the running configuration and the environment of
// commands stay as they were; with room again the same requests succeed, and the file and the
// agent agree.
TEST_F(AgentEnvironment, AChangeThatCannotBeWrittenIsNotApplied) {
    if (geteuid() != 0) GTEST_SKIP() << "a tmpfs in a mount namespace needs root";
    if (run({"/bin/sh", "-c", "command -v unshare && command -v nsenter"}, {}, 10).exit.status != 0)
        GTEST_SKIP() << "unshare or nsenter is missing";
    startAgent("section=DB:keep[{HOST=kq55}]\n", true);
    ASSERT_TRUE(inAgentsMounts("cat /dev/zero > " + dir_ + "/config/fill 2>/dev/null; test -s " + dir_ + "/config/fill"));

    EXPECT_EQ(action("REMOVECONFIG [DB:keep]"),
              "40\tConfiguration file could not be written.\nagfctl: action: the command failed with reply code 40 "
              "(Configuration file could not be written.); the agent's trace tells why\n");
    EXPECT_EQ(action("ADDCONFIG [DB:new] [HOST=nq77]"),
              "40\tConfiguration file could not be written.\nagfctl: action: the command failed with reply code 40 "
              "(Configuration file could not be written.); the agent's trace tells why\n");
    EXPECT_EQ(action("printenv | grep -c kq55; true"), "0\t\n1\n") << "the section that was not removed is still in force";
    EXPECT_EQ(action("printenv | grep -c nq77; true"), "0\t\n0\n") << "the section that was not added is not in force";
    const std::string stalled = agentsConfigFile();
    EXPECT_NE(stalled.find("DB:keep"), std::string::npos) << stalled;
    EXPECT_EQ(stalled.find("DB:new"), std::string::npos) << stalled;

    ASSERT_TRUE(inAgentsMounts("rm " + dir_ + "/config/fill"));
    EXPECT_EQ(action("REMOVECONFIG [DB:keep]"), "0\tSection successfully removed.\n");
    EXPECT_EQ(action("ADDCONFIG [DB:new] [HOST=nq77]"), "0\tSection successfully added.\n");
    EXPECT_EQ(action("printenv | grep -c nq77; true"), "0\t\n1\n");
    EXPECT_EQ(action("printenv | grep -c kq55; true"), "0\t\n0\n");
    const std::string written = agentsConfigFile();
    EXPECT_EQ(written.find("DB:keep"), std::string::npos) << written;
    EXPECT_NE(written.find("DB:new"), std::string::npos) << written;
}

// Audit records lost on a full disk are said once, counted, and the log itself marks the gap
// when records are written again.
TEST_F(AgentEnvironment, AuditRecordsLostOnAFullDiskAreSaidOnceAndCounted) {
    if (geteuid() != 0) GTEST_SKIP() << "a tmpfs in a mount namespace needs root";
    startAgent("", true);
    const std::string log = dir_ + "/config/audit.log";
    ASSERT_TRUE(inAgentsMounts("cat /dev/zero > " + dir_ + "/config/fill 2>/dev/null; test -s " + dir_ + "/config/fill"));
    for (int i = 0; i < 30; ++i) ASSERT_EQ(quickAction("echo " + std::to_string(i)), "DATA 0\t") << i;
    ASSERT_TRUE(inAgentsMounts("rm " + dir_ + "/config/fill"));
    ASSERT_EQ(quickAction("echo again"), "DATA 0\t");
    ASSERT_TRUE(eventually(10, [&] { return agent_->err().find("audit records are written again") != std::string::npos; }))
        << agent_->err();
    const std::string said = agent_->err();
    size_t lostLines = 0;
    for (size_t at = said.find("an audit record was lost"); at != std::string::npos;
         at = said.find("an audit record was lost", at + 1))
        ++lostLines;
    EXPECT_EQ(lostLines, 1u) << said;
    // The audit file's last page may still take a few records after the disk is full.
    std::smatch count;
    ASSERT_TRUE(std::regex_search(said, count, std::regex("audit records are written again; ([0-9]+) were lost"))) << said;
    const int lost = std::stoi(count[1].str());
    EXPECT_GE(lost, 20);
    EXPECT_LE(lost, 30);
    const std::string written = run({"/usr/bin/nsenter", "-t", std::to_string(agent_->pid()), "-m", "cat", log}, {}, 30).out;
    EXPECT_NE(written.find("\"kind\":\"gap\",\"lost\":" + std::to_string(lost) + "}"), std::string::npos) << written;
    size_t records = 0;
    for (size_t at = written.find("Received Take action command <echo "); at != std::string::npos;
         at = written.find("Received Take action command <echo ", at + 1))
        ++records;
    EXPECT_EQ(records + static_cast<size_t>(lost), 31u) << "every action is either in the log or counted";
    EXPECT_NE(written.find("Received Take action command <echo again>"), std::string::npos) << written;
}

} // namespace
