// The command-line tools' answers to a user's common mistakes: each says on standard error
// what is wrong with which input and what to do, and ends with a status that is not 0.  One
// table a tool, each row run against the real program.
#include "process_helper.h"
#include "test_ports.h"
#include "testca.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <map>
#include <string>
#include <vector>

using namespace e2e;

namespace climessages {

// One row of a tool's table: `name` labels the row in failure output, `args` leaves out the
// program path, and `err` and `out` are matched as substrings. A test builds the command line from
// a row, runs the real program and hands the row with its result to expectAnswer.
struct Mistake {
    const char *name;
    std::vector<std::string> args;
    int status;            // the exit status expected
    std::string err;       // words standard error must hold ("" for none)
    // The default lets a row stop after `err`; an empty string is found in any output, so such a
    // row demands nothing of standard output.
    std::string out = "";  // words standard output must hold
};

// Placeholders in a row's arguments: @D the test's folder, @B the build's bin folder.
std::vector<std::string> expand(const std::vector<std::string> &args, const std::string &dir) {
    std::vector<std::string> out;
    // Taken by value, since the placeholders are replaced in place while the caller's row stays as
    // it is.
    for (std::string a : args) {
        // Each search starts again at the front until no placeholder is left, so a folder's path
        // must not contain its own placeholder or the loop would not end. With the folder /tmp/t,
        // "@D/nope.xml" becomes "/tmp/t/nope.xml".
        for (const auto &[from, to] : {std::pair<std::string, std::string>{"@D", dir}, {"@B", binDir()}})
            for (size_t at; (at = a.find(from)) != std::string::npos;) a.replace(at, from.size(), to);
        out.push_back(a);
    }
    return out;
}

// Checks one run against its row. The row's name goes into every message, because many rows share
// this code and the line number alone would not tell which one failed.
void expectAnswer(const Mistake &m, const Result &r) {
    // An exit status means something only if the process exited by itself, so a run ended
    // otherwise stops here. The ASSERT leaves this function only; the caller's loop goes on with
    // the next row.
    ASSERT_TRUE(r.exit.exited) << m.name << (r.exit.signaled ? ": ended by signal " + std::to_string(r.exit.signal) : "");
    EXPECT_EQ(r.exit.status, m.status) << m.name << "\nstdout: " << r.out << "\nstderr: " << r.err;
    EXPECT_NE(r.err.find(m.err), std::string::npos) << m.name << "\nstderr: " << r.err;
    EXPECT_NE(r.out.find(m.out), std::string::npos) << m.name << "\nstdout: " << r.out;
    // A row with a failing status and an empty `err` passes the substring check whatever was
    // printed, so this is what still makes the tool say something.
    if (m.status != 0) {
        EXPECT_FALSE(r.err.empty()) << m.name << ": a failure must say why";
    }
}

// ---- xmlconfigtool ------------------------------------------------------------------------

class XmlConfigToolMistakes : public ::testing::Test {
protected:
    // Googletest makes a new fixture for each test, so each test starts from its own folder with
    // the good and the spoilt inputs the rows name.
    void SetUp() override {
        dir_ = makeTempDir("xc-mistakes");
        mkdir((dir_ + "/config").c_str(), 0700);
        // This folder gets the description but no catalogues, which is the one thing wrong in the
        // row for a console run without them.
        mkdir((dir_ + "/bare").c_str(), 0700);
        // The description and both catalogues come from different source folders but must end up
        // side by side, as the tool looks for the catalogues in the folder of the description.
        for (const char *f : {"examples/configtool/07_config.xml", "examples/configtool/07_dd.properties",
                              "configtool/nls/xc_dd.properties"}) {
            std::string name = f;
            // Keeps what follows the last slash: "configtool/nls/xc_dd.properties" is written as
            // "config/xc_dd.properties".
            writeFile(dir_ + "/config/" + name.substr(name.rfind('/') + 1), readFile(sourceDir() + "/" + f));
        }
        writeFile(dir_ + "/bare/07_config.xml", readFile(sourceDir() + "/examples/configtool/07_config.xml"));
        writeFile(dir_ + "/broken.xml", "<agent>\n  <section\n");
        // Well-formed XML with a foreign root element, so it gets past the parser and is refused
        // for its content.
        writeFile(dir_ + "/notdesc.xml", "<other/>\n");
        writeFile(dir_ + "/empty.rsp", "");
        writeFile(dir_ + "/password.rsp", "[AGENT]\nK07_PASSWORD=secret\n");
    }
    std::string dir_;
};

TEST_F(XmlConfigToolMistakes, EachSaysWhatIsWrongAndWhatToDo) {
    // Still holds the placeholder; it is filled in with the rest of a row's arguments in the loop
    // below.
    const std::string desc = "@D/config/07_config.xml";
    // The rows with a bad description also pass the empty response file, a mistake of its own with
    // status 110. Their expected 108 therefore also fixes the order: the description is judged
    // before the response file.
    const Mistake cases[] = {
        {"no arguments", {}, 101, "0 arguments given, 4 to 14 are needed"},
        {"-h", {"-h"}, 101, "Usage (silent config usage):"},
        {"too few", {"-p", "07"}, 101, "-c   <CONFIG_PATH>"},
        {"missing description", {"-p", "07", "-c", "@D/nope.xml", "-i", "x", "-s", "@D/empty.rsp"}, 108,
         "the description @D/nope.xml (-c) cannot be used: No such file or directory"},
        {"broken description", {"-p", "07", "-c", "@D/broken.xml", "-i", "x", "-s", "@D/empty.rsp"}, 108,
         "cannot be used: it is not well-formed XML: line 2, column 2: unclosed token"},
        {"no description", {"-p", "07", "-c", "@D/notdesc.xml", "-i", "x", "-s", "@D/empty.rsp"}, 108,
         "the description @D/notdesc.xml (-c) cannot be used: it is no configuration description"},
        {"missing response file", {"-p", "07", "-c", desc, "-i", "x", "-s", "@D/nope.rsp"}, 110,
         "the response file @D/nope.rsp (-s) cannot be read: No such file or directory"},
        {"empty response file", {"-p", "07", "-c", desc, "-i", "x", "-s", "@D/empty.rsp"}, 110,
         "the response file @D/empty.rsp (-s) is empty"},
        {"-g without a stored file", {"-p", "07", "-c", desc, "-i", "x", "-g"}, 103,
         "the instance x of product 07 has no stored configuration beside the description"},
        {"-p 070", {"-p", "070", "-c", desc, "-i", "x", "-a", "lx8266"}, 104, "give the product code with -p as two",
         "The parameter -p value 070 can not be null and it is formed by exactly two characters."},
        {"-a lx", {"-p", "07", "-c", desc, "-i", "x", "-a", "lx"}, 117, "give the platform code with -a as 4 to 6",
         "The parameter -a value lx can not be null and it is formed by 4-6 characters."},
        {"console run without catalogues", {"-p", "07", "-c", "@D/bare/07_config.xml", "-i", "x", "-a", "lx8266"}, 118,
         "the catalogues xc_dd.properties and 07_dd.properties cannot be loaded from the folder of the description"},
        // Not a failure, but the password the file gives is not stored: said.
        {"password without a key", {"-p", "07", "-c", desc, "-i", "x", "-s", "@D/password.rsp"}, 0,
         "warning: the password K07_PASSWORD is not stored: it cannot be encrypted (is CRY_KEY_FILE set"},
    };
    for (const Mistake &m : cases) {
        // A copy, because the table is const and the expected words carry placeholders too: the
        // messages quote the path as it was given.
        Mistake c = m;
        c.err = expand({m.err}, dir_)[0];
        std::vector<std::string> argv{binDir() + "/xmlconfigtool"};
        for (const std::string &a : expand(m.args, dir_)) argv.push_back(a);
        // CRY_KEY_FILE is passed empty for the password row, whose warning depends on there being
        // no key to encrypt with.
        Result r = run(argv, {{"BRENLOWHOME", dir_}, {"CRY_KEY_FILE", ""}, {"YWN_TRC1", ""}, {"YWN_TRC1_LOG", ""}}, 30);
        expectAnswer(c, r);
    }
}

// ---- cdpagent -----------------------------------------------------------------------------

class CdpagentMistakes : public ::testing::Test {
protected:
    void SetUp() override { dir_ = makeTempDir("agent-mistakes"); }
    // Built anew at each call, so what a test changes in the returned map does not reach another
    // run. The port set here is replaced by the test that needs a port already taken.
    std::map<std::string, std::string> env() {
        std::map<std::string, std::string> e = agentEnv(dir_, "inst1", sourceDir() + "/examples/agent.xml");
        e["YWN_TRC1"] = "";
        e["ZRB_INSTANCE_NAME"] = "";
        e["ZRB_SNMPEVENT_PORT"] = "0";
        return e;
    }
    std::string dir_;
};

TEST_F(CdpagentMistakes, EachSaysWhatIsWrongAndWhatToDo) {
    // A mistake together with the variables that bring it about; these are laid over env(), so an
    // empty map means the usual environment.
    struct Row {
        Mistake m;
        std::map<std::string, std::string> env;
    };
    // AGENT_REF_FILE is passed as an empty string in the row called unset, and the expected
    // message treats that the same as a variable that is not there.
    const Row cases[] = {
        {{"--help", {"--help"}, 0, "", "usage: cdpagent INSTANCE TEST"}, {}},
        {{"no instance", {"inst1"}, 2, "cdpagent: no instance name can be derived from the command line"}, {}},
        {{"AGENT_REF_FILE unset", {"inst1", "TEST"}, 1,
          "cdpagent: AGENT_REF_FILE is not set: set it to the path of the agent description"},
         {{"AGENT_REF_FILE", ""}}},
        {{"AGENT_REF_FILE missing", {"inst1", "TEST"}, 1,
          "cdpagent: the agent description /no/such/agent.xml (AGENT_REF_FILE) cannot be read: No such file or directory"},
         {{"AGENT_REF_FILE", "/no/such/agent.xml"}}},
    };
    for (const Row &c : cases) {
        std::map<std::string, std::string> e = env();
        for (const auto &[k, v] : c.env) e[k] = v;
        std::vector<std::string> argv{binDir() + "/cdpagent"};
        // No expand here: the rows of this table hold no placeholders.
        for (const std::string &a : c.m.args) argv.push_back(a);
        Result r = run(argv, e, 30);
        expectAnswer(c.m, r);
        // The console holds what the user must act on; the trace went to the home's file.
        EXPECT_EQ(r.err.find("ZvPreInit:"), std::string::npos) << c.m.name << ": " << r.err;
    }
}

// The agent goes on, but what it cannot do is said on standard error: a malformed instance
// file and a trap port another process holds.  The trace lines go to the trace file.
TEST_F(CdpagentMistakes, WhatTheRunningAgentCannotDoIsSaid) {
    // This socket stays open until the agent has ended; it is what makes the agent's own bind to
    // the port fail.
    int v4 = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_ANY);
    // The port in `a` is still 0, so the kernel picks a free one, and the test cannot collide with
    // a fixed port in use on the host.
    ASSERT_EQ(bind(v4, reinterpret_cast<sockaddr *>(&a), sizeof a), 0);
    socklen_t len = sizeof a;
    // Reads back the port the kernel chose, in network byte order, hence the ntohs below.
    getsockname(v4, reinterpret_cast<sockaddr *>(&a), &len);
    const int port = ntohs(a.sin_port);
    // The same port is taken for IPv6 as well, so that the agent finds it in use whichever address
    // family it opens.
    int v6 = socket(AF_INET6, SOCK_DGRAM, 0);
    sockaddr_in6 a6{};
    a6.sin6_family = AF_INET6;
    a6.sin6_addr = in6addr_any;
    a6.sin6_port = htons(static_cast<uint16_t>(port));
    const int on = 1;
    // Must come before the bind. Without it the IPv6 wildcard address would cover IPv4 too and
    // clash with the socket above, which already holds this port.
    setsockopt(v6, IPPROTO_IPV6, IPV6_V6ONLY, &on, sizeof on);
    bind(v6, reinterpret_cast<sockaddr *>(&a6), sizeof a6); // no IPv6 on the host is fine too

    mkdir((dir_ + "/config").c_str(), 0700);
    // The agent looks for its instance file under a name made of host, product code and instance,
    // so "inst1" here must match the argument and env().
    const std::string cfg = dir_ + "/config/" + shortHost() + "_07_inst1.cfg";
    writeFile(cfg, "not a configuration\n");
    std::map<std::string, std::string> e = env();
    e["ZRB_SNMPEVENT_PORT"] = std::to_string(port);
    // Started only now, since the port must be taken and the malformed file be in place before the
    // agent looks at either.
    Process agent({binDir() + "/cdpagent", "inst1", "TEST"}, e, dir_);
    // Waits for both messages, since a check made after the first one could run before the other
    // is written. The exact wording is checked afterwards, on text that has arrived.
    EXPECT_TRUE(eventually(30, [&] {
        return agent.err().find("cdpagent: the trap port") != std::string::npos &&
               agent.err().find("malformed") != std::string::npos;
    })) << agent.err();
    // One snapshot, so the checks below and the text they print on failure are about the same
    // output.
    const std::string err = agent.err();
    EXPECT_NE(err.find("cdpagent: the instance configuration file " + cfg + " is malformed (line 1"), std::string::npos)
        << err;
    EXPECT_NE(err.find("cdpagent: the trap port " + std::to_string(port) +
                       " (ZRB_SNMPEVENT_PORT) cannot be opened: Address already in use"),
              std::string::npos)
        << err;
    EXPECT_EQ(err.find("setMetricName:"), std::string::npos) << err;
    // Polled on its own: the trace goes to another file, and its line need not be there when the
    // console message is.
    EXPECT_TRUE(eventually(10, [&] { return readFile(dir_ + "/logs/trace.log").find("Unable to bind") != std::string::npos; }));
    // The agent said both while it starts, and ends at SIGTERM: by its handler once it has one,
    // by the signal itself before that.
    agent.signal(SIGTERM);
    const Exit ended = agent.wait(30);
    EXPECT_FALSE(ended.timedOut);
    EXPECT_TRUE(ended.exited || (ended.signaled && ended.signal == SIGTERM));
    // Released only after the agent has ended, so the port never becomes free while it could still
    // try to open it.
    close(v4);
    close(v6);
}

// ---- agfctl -------------------------------------------------------------------------------

TEST(AgfctlMistakes, AFailedTakeActionFailsTheCommand) {
    const std::string dir = makeTempDir("agfctl-mistakes");
    // One agent serves all rows, so a row must not leave it in a state that spoils the next.
    TestAgent agent(dir, "inst1", sourceDir() + "/examples/agent.xml", {{"ZRB_SNMPEVENT_PORT", "0"}});
    // Without an agent that answers, each row would fail for the same wrong reason, so the test
    // stops here and shows the trace.
    ASSERT_TRUE(agentAnswers(agent.control(), 30)) << readFile(dir + "/trace.log");
    // A reply is the code, a tab, the message and a newline, then the command's output:
    // "0\t\nfine\n" is code 0, no message, output "fine". agfctl itself exits with 1 for any
    // failed command, whether that ended with 3, 127 or 143; the command's own status appears only
    // in the message. 143 is the shell's 128 plus 15, the number of SIGTERM.
    const Mistake cases[] = {
        {"no such command", {"action", "no_such_command_here"}, 1,
         "agfctl: action: the command failed with reply code 2 (Error running command: the command ended with status "
         "127 (no such command; check its name and PATH): ",
         "2\tError running command: the command ended with status 127 (no such command; check its name and PATH): "},
        {"no such command names itself", {"action", "no_such_command_here"}, 1, "", "no_such_command_here: not found"},
        // The command's own error output, all of its lines on the reply's one line.
        {"error output and status", {"action", "sh -c 'echo oops >&2; echo again >&2; exit 3'"}, 1,
         "reply code 2 (Error running command: the command ended with status 3: oops; again)",
         "2\tError running command: the command ended with status 3: oops; again\n"},
        {"error output of a command that works", {"action", "sh -c 'echo fine; echo noise >&2'"}, 0, "", "0\t\nfine\n"},
        {"ended by a signal", {"action", "sh -c 'kill -TERM $$'"}, 1, "",
         "2\tError running command: the command ended with status 143 (ended by SIGTERM)"},
        {"too few parameters", {"action", "PRINTARGS one"}, 1, "the command failed with reply code 2",
         "The command gives fewer parameters than the task takes; write it as PRINTARGS [FIRST] [SECOND]"},
        {"a command that works", {"action", "echo fine"}, 0, "", "0\t\nfine\n"},
        {"unknown verb", {"nosuchverb"}, 1, "agfctl: "},
        // A sampled table never sends an event: said at once (a wait would outlast the run's
        // 30 s), not after the time-out with a header only.
        {"events of a sampled table", {"events", "K07PROC", "--timeout", "3600"}, 1,
         "agfctl: events: table 'K07PROC' is sampled and sends no events; read its rows with agfctl sample K07PROC"},
        {"events of a sampled log group", {"events", "K07LOGLT", "--timeout", "3600"}, 1,
         "table 'K07LOGLT' is sampled and sends no events"},
        {"events of a status group", {"events", "K07POBJST", "--timeout", "3600"}, 1,
         "table 'K07POBJST' is sampled and sends no events"},
        // Pure-event groups, and the take-action group made pure by its provider, still wait.
        {"events of a pure-event group", {"events", "K07LOGEV", "--timeout", "1"}, 0, ""},
        {"events of the take-action group", {"events", "K07TAKEACT", "--timeout", "1"}, 0, ""},
    };
    for (const Mistake &m : cases) expectAnswer(m, agfctl(agent.control(), m.args, 30));
    // The agent must also record the failure in its own trace, not only in the reply to the
    // caller.
    EXPECT_NE(readFile(dir + "/trace.log").find("ended with status 127: the shell found no such command"),
              std::string::npos);
}

// ---- qvxhub and qvxctl ----------------------------------------------------------------------

class HubMistakes : public ::testing::Test {
protected:
    // Runs once for the suite: both tests share one hub. The steps build on each other: folders,
    // CA, certificate, user, then the hub that uses them. A failed ASSERT returns at once and
    // leaves the later pointers null, which the teardown allows for.
    static void SetUpTestSuite() {
        dir_ = new std::string(makeTempDir("hub-mistakes"));
        for (const char *sub : {"/pki", "/hub", "/qvx"}) mkdir((*dir_ + sub).c_str(), 0700);
        ca_ = new testca::Ca("Mistakes CA", *dir_ + "/pki");
        ASSERT_TRUE(ca_->ok());
        // The certificate names the loopback address, as that is the host the clients connect to
        // and check it against.
        testca::Issued cert = ca_->issue("HUB", {"IP:127.0.0.1"}, "hub");
        tls_ = new std::map<std::string, std::string>{
            {"YRP_CA_FILE", ca_->caFile()}, {"YRP_CERT_FILE", cert.cert}, {"YRP_KEY_FILE", cert.key}};
        // The password piped in here is the one the login rows with a wrong port or scheme send,
        // so that only the address is wrong in them.
        ASSERT_TRUE(sh("echo alice-pw | QVXHUB_SCRYPT_LOG2N=10 " + binDir() + "/qvxhub user add --home " + *dir_ +
                       "/hub alice --rights transfer,trace,command"));
        hub_ = new Process({binDir() + "/qvxhub", "--home", *dir_ + "/hub"}, *tls_, *dir_);
        // The tests read hub.env and log in, so they must not start before the hub reports that it
        // is ready.
        ASSERT_TRUE(eventually(20, [] { return hub_->out().find("qvxhub ready") != std::string::npos; })) << hub_->err();
    }
    static void TearDownTestSuite() {
        // The comma keeps both calls under the `if`. The hub is ended and waited for before its
        // files and its folder's name are given up.
        if (hub_) hub_->signal(SIGTERM), hub_->wait(10);
        delete hub_;
        delete tls_;
        delete ca_;
        delete dir_;
    }
    // Looks up one NAME=value line of the file the hub writes for its clients; "" if the name is
    // missing. In "A=1\nB=2\n", B is found at 4, its value starts at 4+1+1=6 and the newline is at
    // 7, so the length is 7-4-1-1=1: "2".
    static std::string hubEnv(const std::string &name) {
        std::string env = readFile(*dir_ + "/hub/hub.env");
        size_t at = env.find(name + "=");
        if (at == std::string::npos) return "";
        return env.substr(at + name.size() + 1, env.find('\n', at) - at - name.size() - 1);
    }
    // Static, as SetUpTestSuite has no fixture object to store into; they start out null.
    static inline std::string *dir_;
    static inline testca::Ca *ca_;
    static inline std::map<std::string, std::string> *tls_;
    static inline Process *hub_;
};

TEST_F(HubMistakes, QvxhubSaysWhatIsWrongAndWhatToDo) {
    // `tls` says whether the run gets the certificate variables; without them the hub stops at the
    // first one it misses.
    struct Row {
        Mistake m;
        bool tls;
    };
    // The unknown option is paired with a home that is never made, and status 2 rather than 1 is
    // expected: the command line is judged before the folder.
    const Row cases[] = {
        {{"--help", {"--help"}, 0, "", "qvxhub user add --home DIR"}, false},
        {{"--help names ctl", {"--help"}, 0, "", "qvxhub ctl --home DIR VERB"}, false},
        {{"unknown option", {"--home", "@D/hub2", "--bogus"}, 2, "qvxhub: unknown option or command '--bogus'"}, true},
        {{"option without its value", {"--home"}, 2, "qvxhub: --home needs a value"}, true},
        {{"missing home", {"--home", "@D/no/such/folder"}, 1,
          "qvxhub: the home folder @D/no/such/folder (--home) does not exist; make it first"},
         true},
        {{"no TLS files", {"--home", "@D/hub"}, 1, "qvxhub: YRP_CERT_FILE is not set"}, false},
        // Clients find the hub by its hub.env: a hub that cannot write it does not serve.
        {{"hub.env cannot be written", {"--home", "@D/hub3"}, 1,
          "qvxhub: @D/hub3/hub.env cannot be written: Is a directory; free room in the home folder (--home)"},
         true},
    };
    // A folder where hub.env would go.
    mkdir((*dir_ + "/hub3").c_str(), 0700);
    // A folder in the file's place makes the write fail for root as well, which taking away write
    // permission would not.
    mkdir((*dir_ + "/hub3/hub.env").c_str(), 0700);
    // With a file inside, the folder cannot simply be removed with rmdir to make room for hub.env.
    std::ofstream(*dir_ + "/hub3/hub.env/kept") << "x";
    for (const Row &c : cases) {
        Mistake m = c.m;
        m.err = expand({m.err}, *dir_)[0];
        std::vector<std::string> argv{binDir() + "/qvxhub"};
        for (const std::string &a : expand(m.args, *dir_)) argv.push_back(a);
        std::map<std::string, std::string> env =
            c.tls ? *tls_ : std::map<std::string, std::string>{{"YRP_CA_FILE", ""}, {"YRP_CERT_FILE", ""}, {"YRP_KEY_FILE", ""}};
        expectAnswer(m, run(argv, env, 20));
    }
}

TEST_F(HubMistakes, QvxctlSaysWhatIsWrongAndWhatToDo) {
    const std::string url = hubEnv("QVXHUB_SOAP_URL");
    // rfind from position 0 can match only at the very start, so this is a prefix test. It also
    // stops the test if hub.env had no URL, before a port is cut out of an empty string.
    ASSERT_EQ(url.rfind("https://", 0), 0u) << url;
    // The last colon is the one before the port; the first belongs to "https:".
    const std::string port = url.substr(url.rfind(':') + 1);
    // A loopback port nothing listens on.
    const std::string closed = std::to_string(testports::closedPort());

    // `input` is what the tool reads on standard input: the password line for a login, nothing for
    // the rest.
    struct Row {
        Mistake m;
        const char *input;
    };
    // The expected statuses keep the causes apart: 2 for a refused login, 4 when no usable
    // connection came about, 1 for a bad command name.
    const Row cases[] = {
        {{"--help", {"--help"}, 0, "", "qvxctl login -s https://HOST:PORT -u USER"}, ""},
        {{"--help lists the commands", {"--help"}, 0, "", "fetchfile"}, ""},
        {{"wrong password", {"login", "-s", url, "-u", "alice"}, 2,
          "qvxctl: login refused: the hub at " + url + " knows no user alice with that password"},
         "wrong-pw\n"},
        {{"wrong port", {"login", "-s", "https://127.0.0.1:" + closed, "-u", "alice"}, 4,
          "nothing listens at port " + closed + " (is the hub running"},
         "alice-pw\n"},
        {{"http for https", {"login", "-s", "http://127.0.0.1:" + port, "-u", "alice"}, 4,
          "closed the connection without an answer (the hub speaks https://, not http://)"},
         "alice-pw\n"},
        {{"not a command name", {"../x"}, 1, "is no command name (lower-case letters and digits); see qvxctl --help"},
         ""},
        {{"no such command", {"nosuchcommand"}, 1, "qvxctl: no command nosuchcommand"}, ""},
    };
    for (const Row &c : cases) {
        std::vector<std::string> argv{binDir() + "/qvxctl"};
        for (const std::string &x : c.m.args) argv.push_back(x);
        const std::string input = *dir_ + "/input";
        // Written again for each row, so no password is left over from the row before.
        writeFile(input, c.input);
        std::string line;
        // Single quotes keep the shell from reading anything in an argument, provided no argument
        // holds a single quote itself.
        for (const std::string &x : argv) line += " '" + x + "'";
        // The password comes on standard input.
        const std::string script = "exec" + line + " < '" + input + "'";
        Result r = run({"/bin/sh", "-c", script},
                       {{"QVXCTL_HOME", *dir_ + "/qvx"}, {"YSS_CA_FILE", hubEnv("QVXHUB_CA_FILE")}, {"YWN_TRC1", ""},
                        {"QVXCTL_PLUGIN_DIR", ""}, {"QVXCTL_MSG_DIR", ""}},
                       30);
        expectAnswer(c.m, r);
    }
}

} // namespace climessages
