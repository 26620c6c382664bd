// Script groups in the running agent, read with agfctl: the example description's groups in
// each delimiter mode, a script that outlives its time-out, and SSH groups, the SSHEXEC take
// action and the host-key check against a real OpenSSH server on a loopback port.
#include "process_helper.h"
#include "sshd_helper.h"
#include "test_ports.h"

#include <gtest/gtest.h>

#include <csignal>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

using namespace e2e;

namespace {

// The named columns of every row, in order.
std::vector<std::vector<std::string>> columns(const std::vector<Row> &rows, const std::vector<std::string> &names) {
    std::vector<std::vector<std::string>> out;
    for (const Row &r : rows) {
        std::vector<std::string> cells;
        // A row without the named column gives "<missing>", so a lost column fails the comparison
        // with a readable cell instead of an exception from at().
        for (const std::string &n : names) cells.push_back(r.count(n) ? r.at(n) : "<missing>");
        out.push_back(cells);
    }
    return out;
}

// One running cdpagent for a test. The constructor starts it and waits for its control socket to
// answer, the other methods talk to it through that socket, and the destructor ends it, so the
// object's scope is the agent's lifetime.
class Agent {
public:
    Agent(const std::string &dir, const std::string &description, std::map<std::string, std::string> extra) : dir_(dir) {
        control_ = dir_ + "/agf.sock";
        // The process id keeps the instance names of test programs running at the same time apart.
        // The subnode test builds its configuration file's name from the same text, so the two
        // must change together.
        instance_ = "scr" + std::to_string(getpid());
        // insert leaves a key that is already there alone, so a test's own value wins. The short
        // lifetime lets a test collect afresh after sleeping one second.
        extra.insert({"VEV_DP_CACHE_TTL", "1"}); // unless given
        const std::map<std::string, std::string> env = agentEnv(dir_, instance_, description, extra);
        process_ = std::make_unique<Process>(std::vector<std::string>{binDir() + "/cdpagent", instance_}, env, dir_);
        started_ = agentAnswers(control_, 30);
    }
    ~Agent() { stop(); }
    bool started() const { return started_; }
    void stop() {
        if (process_ && process_->running()) {
            process_->signal(SIGTERM);
            process_->wait(30);
        }
    }
    Result ctl(const std::vector<std::string> &args, double seconds = 60) {
        return e2e::agfctl(control_, args, seconds);
    }
    std::vector<Row> sample(const std::string &table) { return parseRows(ctl({"sample", table}).out); }
    // The group's row of Performance_Object_Status.
    Row status(const std::string &group) {
        for (const Row &r : sample("K07POBJST"))
            if (r.at("ATTRGRP") == group) return r;
        // An unlisted group gives an empty row. Callers read it with [], which yields an empty
        // string, so the comparison fails, or eventually tries again, without an exception.
        return {};
    }
    std::string err() const { return process_->err(); }

private:
    std::string dir_, control_, instance_;
    std::unique_ptr<Process> process_;
    bool started_ = false;
};

TEST(ScriptAgent, ExampleGroupsInEveryDelimiterMode) {
    const std::string dir = makeTempDir("script-example");
    Agent agent(dir, sourceDir() + "/examples/agent.xml", {});
    ASSERT_TRUE(agent.started()) << agent.err();
    EXPECT_EQ(columns(agent.sample("K07SCRFLD"), {"Name", "Bracketed", "Code", "Tabbed", "Rest"}),
              (std::vector<std::vector<std::string>>{{"one", "two", "abc", "def", "the rest, with commas"},
                                                     {"uno", "dos", "xyz", "ghi", "el resto"}}));
    EXPECT_EQ(columns(agent.sample("K07SCRSPC"), {"Word", "Count"}),
              (std::vector<std::vector<std::string>>{{"alpha", "10"}, {"beta", "20"}}));
    for (const char *group : {"Script_Fields", "Script_Spaces"}) {
        Row s = agent.status(group);
        EXPECT_EQ(s["OBJSTTS"], "0") << group;
        EXPECT_EQ(s["ERRCODE"], "0") << group;
        EXPECT_EQ(s["OBJTYPE"], "5") << group;
    }
}

TEST(ScriptAgent, ScriptThatOutlivesItsTimeOut) {
    const std::string dir = makeTempDir("script-timeout");
    Agent agent(dir, std::string(TEST_DATA_DIR) + "/script_agent.xml", {{"VEV_DP_SCRIPT_TIMEOUT", "10"}});
    ASSERT_TRUE(agent.started()) << agent.err();
    EXPECT_TRUE(agent.sample("K07HUNG").empty());
    // The time-out's error is polled for, since the sample above may come back before the script
    // is given up. Each try samples the status table again.
    EXPECT_TRUE(eventually(30, [&] { return agent.status("Hung_Lines")["ERRCODE"] == "46"; }))
        << agent.status("Hung_Lines")["ERRCODE"];
    EXPECT_EQ(agent.status("Hung_Lines")["OBJSTTS"], "1");
    // The local group beside it is not held up.
    EXPECT_EQ(agent.sample("K07LOCAL").size(), 2u);
}

TEST(ScriptAgent, SubnodesRunTheCommandWithTheirOwnValues) {
    const std::string dir = makeTempDir("script-subnodes");
    mkdir((dir + "/config").c_str(), 0700);
    // Written before the agent starts, under the host and instance name it will run with. The HOST
    // of alpha holds a blank and that of beta a quote, $(x) and backquotes, text a shell would
    // split or run if it were pasted into a command.
    writeFile(dir + "/config/" + shortHost() + "_07_scr" + std::to_string(getpid()) + ".cfg",
              "instance=scr" + std::to_string(getpid()) +
                  "[\nsection=DB:alpha[{PORT=1111}{HOST=a b}]\nsection=DB:beta[{PORT=2222}{HOST=it's $(x) `y`}]\n]\n");
    Agent agent(dir, std::string(TEST_DATA_DIR) + "/script_subnode_agent.xml",
                {{"VEV_DISCOVERY_ATTRIBUTE_GROUP_UPDATE_INTERVAL", "1"}});
    ASSERT_TRUE(agent.started()) << agent.err();
    auto listed = [&](const std::string &msn) {
        Result r = agent.ctl({"subnodes"});
        return r.exit.status == 0 && r.out.find(msn) != std::string::npos;
    };
    ASSERT_TRUE(eventually(20, [&] { return listed("07:alpha:DB") && listed("07:beta:DB"); }))
        << agent.ctl({"subnodes"}).out;
    struct Case {
        const char *subnode;
        std::vector<std::string> row;
    } cases[] = {{"07:alpha:DB", {"1111", "a b"}}, {"07:beta:DB", {"2222", "it's $(x) `y`"}}};
    for (const Case &c : cases) {
        // ctl is used instead of sample because it takes the subnode and keeps the exit status: a
        // refused request stops the test here and is not taken for an empty table.
        Result r = agent.ctl({"sample", "K07DBLINE", "--subnode", c.subnode});
        ASSERT_EQ(r.exit.status, 0) << r.err;
        EXPECT_EQ(columns(parseRows(r.out), {"Port", "Host"}), (std::vector<std::vector<std::string>>{c.row}))
            << c.subnode << ": " << r.out;
    }
}

// ---- over SSH ------------------------------------------------------------------------------

class SshAgent : public ::testing::Test {
protected:
    void SetUp() override {
        const std::string why = sshtest::whyNoServer();
        // Skipping in SetUp also keeps the test's body from running, so the bodies may rely on
        // dir_ and its folders.
        if (!why.empty()) GTEST_SKIP() << why;
        dir_ = makeTempDir("script-ssh");
        mkdir((dir_ + "/config").c_str(), 0700);
        mkdir((dir_ + "/bin").c_str(), 0755);
        // The source of the row gamma, 3 that the command file test expects; settings() names this
        // folder as AGENT_BIN_DIR.
        writeFile(dir_ + "/bin/rows.sh", "echo gamma,3\n");
    }
    std::map<std::string, std::string> settings(const sshtest::SshServer &server) {
        return {{"SSH_HOSTNAME", "127.0.0.1"},
                {"SSH_PORT", std::to_string(server.port())},
                {"SSH_USERID", server.user()},
                {"SSH_PASSWORD", server.password()},
                {"AGENT_BIN_DIR", dir_ + "/bin"}};
    }
    std::unique_ptr<Agent> start(std::map<std::string, std::string> env) {
        // Agents of one test share dir_, and with it the known-hosts file and the control socket.
        // What one recorded is there for the next, and the earlier one must be stopped first.
        auto agent = std::make_unique<Agent>(dir_, std::string(TEST_DATA_DIR) + "/script_agent.xml", env);
        // EXPECT is used since googletest's ASSERT macros return without a value and do not
        // compile in a function that returns one. A failed start is recorded and the agent is
        // still handed back.
        EXPECT_TRUE(agent->started()) << agent->err();
        return agent;
    }
    std::string dir_;
};

const std::vector<std::vector<std::string>> kLines = {{"alpha", "1"}, {"beta", "2"}};

TEST_F(SshAgent, PasswordLoginGivesTheLocalRowsOverOnePooledConnection) {
    sshtest::SshServer server;
    ASSERT_TRUE(server.start()) << server.error();
    auto agent = start(settings(server));
    EXPECT_EQ(columns(agent->sample("K07LOCAL"), {"Word", "Number"}), kLines);
    // Four collections with a single login counted below show that the connection is kept between
    // them. With SSH_DISCONNECT_SESSION set, the command file test counts one login for each
    // collection instead.
    for (int i = 0; i < 4; ++i) {
        EXPECT_EQ(columns(agent->sample("K07REMOTE"), {"Word", "Number"}), kLines) << i;
        sleep(1); // past the cache time-to-live: every sample collects again
    }
    Row s = agent->status("Remote_Lines");
    EXPECT_EQ(s["ERRCODE"], "0");
    EXPECT_EQ(s["OBJTYPE"], "20");
    EXPECT_EQ(server.loginCount(), 1) << server.log();

    // SSHEXEC runs its command on the same host and returns its output lines.
    Result r = agent->ctl({"action", "SSHEXEC echo one; id -un"});
    // The reply is a code, a tab, a message, which is empty here, and then the output. id -un
    // shows that the command ran as the login user.
    EXPECT_EQ(r.out, "0\t\none\n" + server.user() + "\n") << r.err;
    // A remote command that fails discards its output and fails the action.
    r = agent->ctl({"action", "SSHEXEC echo oops; echo 'bad thing' >&2; exit 3"});
    EXPECT_EQ(r.out, "2\tError running command: the command ended with status 3 on 127.0.0.1: bad thing\n");
}

// An SSHEXEC that cannot run says why in its reply, beside the reply's own words: the login
// refused, nothing listening, a changed host key.
TEST_F(SshAgent, AFailedSshexecSaysWhy) {
    sshtest::SshServer server;
    ASSERT_TRUE(server.start()) << server.error();
    const std::string where = "127.0.0.1 port " + std::to_string(server.port());
    const std::string closed = std::to_string(testports::closedPort()); // nothing listens there
    struct Case {
        const char *name;
        std::map<std::string, std::string> change;
        std::string knownHosts; // the known-hosts file's text
        std::string reply;
    } cases[] = {
        {"wrong password", {{"SSH_PASSWORD", "not-the-password"}}, "",
         "2\tError running command: the login of user " + server.user() + " at " + where +
             " was refused (password); check SSH_USERID and SSH_PASSWORD\n"},
        {"nothing listens", {{"SSH_PORT", closed}}, "",
         "2\tError running command: 127.0.0.1 port " + closed +
             " refused the connection: no SSH server listens there; check SSH_HOSTNAME and SSH_PORT\n"},
        {"changed host key", {}, "[127.0.0.1]:" + std::to_string(server.port()) + " 00:11:22:33:44:55:66:77:88:99:AA:BB:CC:DD:EE:FF:00:11:22:33\n",
         "2\tError running command: the host key of " + where + " differs from the one recorded in " + dir_ +
             "/config/ssh_known_hosts; if it was changed on purpose, remove the line [127.0.0.1]:" +
             std::to_string(server.port()) + " there\n"},
    };
    for (const Case &c : cases) {
        // Rewritten for each case, because the agents share the file and an entry left by an
        // earlier one could change the reply. With empty text the wrong password case gets as far
        // as the login.
        writeFile(dir_ + "/config/ssh_known_hosts", c.knownHosts);
        auto env = settings(server);
        for (const auto &[name, value] : c.change) env[name] = value;
        auto agent = start(env);
        Result r = agent->ctl({"action", "SSHEXEC echo never"});
        EXPECT_EQ(r.out, c.reply) << c.name << "\n" << r.err;
        EXPECT_EQ(r.exit.status, 1) << c.name;
    }
}

TEST_F(SshAgent, PublicKeyAndKeyboardInteractiveLogins) {
    {
        sshtest::SshServer server;
        ASSERT_TRUE(server.start()) << server.error();
        auto env = settings(server);
        // Taken out so that the password cannot stand in for the key.
        env.erase("SSH_PASSWORD");
        env["SSH_AUTH_TYPE"] = "PUBLICKEY";
        env["SSH_PUB_KEYFILE"] = server.publicKeyFile();
        env["SSH_PRIV_KEYFILE"] = server.privateKeyFile();
        auto agent = start(env);
        EXPECT_EQ(columns(agent->sample("K07REMOTE"), {"Word", "Number"}), kLines);
        // The rows are the same whichever way the login went, so the server's log has to tell the
        // method.
        EXPECT_NE(server.log().find("Accepted publickey"), std::string::npos) << server.log();
    }
    {
        sshtest::ServerOptions options;
        options.keyboardInteractiveOnly = true;
        sshtest::SshServer server(options);
        ASSERT_TRUE(server.start()) << server.error();
        unlink((dir_ + "/config/ssh_known_hosts").c_str()); // a new server on another port
        // settings() leaves SSH_AUTH_TYPE unset, so the password settings alone must be enough for
        // a server that offers only keyboard-interactive.
        auto agent = start(settings(server));
        EXPECT_EQ(columns(agent->sample("K07REMOTE"), {"Word", "Number"}), kLines);
        EXPECT_NE(server.log().find("Accepted keyboard-interactive"), std::string::npos) << server.log();
    }
}

TEST_F(SshAgent, ChangedHostKeyIsRefusedAlsoAfterARestart) {
    sshtest::SshServer server;
    ASSERT_TRUE(server.start()) << server.error();
    auto agent = start(settings(server));
    // (A first collection that met a starved SSH server in its time-out comes again.)
    EXPECT_TRUE(eventually(30, [&] { return columns(agent->sample("K07REMOTE"), {"Word", "Number"}) == kLines; }));
    // Stopped before the next start: assigning over a running agent would start the new one first,
    // in the same folder and with the same instance name.
    agent.reset();
    ASSERT_TRUE(server.restartWithNewHostKey()) << server.error();
    // The second round shows that a refusal does not replace the recorded key: had the first agent
    // stored the new one, the second would be given rows.
    for (int i = 0; i < 2; ++i) {
        agent = start(settings(server));
        EXPECT_TRUE(agent->sample("K07REMOTE").empty());
        EXPECT_EQ(agent->status("Remote_Lines")["ERRCODE"], "7") << i;
        agent.reset();
    }
    // The operator accepts the new key by removing its line.
    writeFile(dir_ + "/config/ssh_known_hosts", "");
    agent = start(settings(server));
    EXPECT_TRUE(eventually(30, [&] { return columns(agent->sample("K07REMOTE"), {"Word", "Number"}) == kLines; }));
}

TEST_F(SshAgent, CommandFileInAFreshFolderIsRemovedWithTheFolder) {
    sshtest::SshServer server;
    ASSERT_TRUE(server.start()) << server.error();
    auto env = settings(server);
    const std::string folder = server.home() + "/agent-tmp";
    env["VEV_SSH_TEMP_DIRECTORY"] = folder;
    env["SSH_DELETE_FILE"] = "YES";
    // Closing the session after each collection is what makes two rounds count as two logins
    // below, and what brings about the removal checked in the loop.
    env["SSH_DISCONNECT_SESSION"] = "YES";
    auto agent = start(env);
    // The second round shows that the folder is made anew after it was removed.
    for (int i = 0; i < 2; ++i) {
        EXPECT_EQ(columns(agent->sample("K07RFILE"), {"Word", "Number"}),
                  (std::vector<std::vector<std::string>>{{"gamma", "3"}}));
        EXPECT_EQ(agent->status("Remote_File")["ERRCODE"], "0");
        // Each collection closes its connection, removing the file and the folder it made.
        EXPECT_NE(access((folder + "/rows.sh").c_str(), F_OK), 0);
        EXPECT_NE(access(folder.c_str(), F_OK), 0);
        sleep(1);
    }
    EXPECT_EQ(server.loginCount(), 2);
}

} // namespace
