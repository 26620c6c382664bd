// qvxctl as a program: login against a Python https peer answering as the hub does, the
// session file, and the tests' plug-in "demo" driven through the request loop.
#include "ycx_internal.h"
#include "test_ports.h"

#include "soap_peer.h"
#include "testca.h"
#include "ycxtest.h"
#include "yrptest.h"

#include <gtest/gtest.h>

#include <netinet/in.h>
#include <poll.h>
#include <pty.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <ctime>
#include <mutex>

namespace ycx {
namespace {

// Runs qvxctl as a separate program and judges it by its exit status, its output and the session
// file it leaves in a private home folder. One fixture has no hub and writes sessions from the
// test process; the one derived from it adds a Python https peer and a test CA, shared by the
// whole suite. Plug-in runs use demo, which packs what it received into a message spec, so a
// comparison of the rendered line checks the path through the host and back. The RPC test instead
// starts the runtime's server inside the test process.
const char kHostPassword[] = "pa&ss<w>rd \"1\"";

// A private QVXCTL_HOME and the environment qvxctl runs with; no hub.
class YcxLocalHost : public ::testing::Test {
protected:
    void SetUp() override {
        home_ = ycxtest::tempDir("host");
        // The folder is set here for readSession, writeSession and removeSession, which run in the
        // test process, and again in env_ for the program. Both sides must work on the same
        // session file.
        setenv("QVXCTL_HOME", home_.c_str(), 1);
        resetSession();
        env_ = {
            {"QVXCTL_HOME", home_}, {"QVXCTL_PLUGIN_DIR", YCX_TEST_PLUGIN_DIR}, {"QVXCTL_MSG_DIR", YCX_TEST_MSG_DIR}};
    }
    void TearDown() override {
        std::string error;
        // Comes before the variable is unset, while the session can still be found through it. The
        // error is ignored, because many tests leave no session behind.
        removeSession(error);
        // qvxctl leaves its trace file there.
        testsupport::removeTree(home_);
        unsetenv("QVXCTL_HOME");
        resetSession();
    }
    ycxtest::Ran ctl(const std::vector<std::string> &args, const std::string &input = "") {
        return ycxtest::qvxctl(args, env_, input);
    }
    // A session of this process's writing, for a hub at port.
    void writeHostSession(int port, long long expires) {
        Session s;
        s.prefix = "https://";
        s.host = "127.0.0.1";
        s.port = std::to_string(port);
        s.user = "alice";
        // 43 characters is the token length LoginKeepsASessionThatCommandsUse expects of a real
        // login, and recordYcxLogin accepts exactly this text.
        s.token = std::string(43, 'k');
        // Seconds since the epoch, not a duration: callers pass now + 600 for a valid session and
        // now - 1 for an expired one.
        s.expires = expires;
        s.hubs = "tls:#127.0.0.1[1918]";
        std::string error;
        // A failed ASSERT leaves only this helper; the calling test goes on with its failure
        // recorded.
        ASSERT_TRUE(writeSession(s, error)) << error;
    }

    std::string home_;
    // Filled afresh for each test. A test that needs another value for a single run copies the
    // map; a change made in place holds for the later runs of that test.
    std::map<std::string, std::string> env_;
};

// The same with the hub-mode peer (its CA in YSS_CA_FILE), started once per test program.
class YcxHost : public YcxLocalHost {
protected:
    static void SetUpTestSuite() {
        ca_ = new testca::Ca("Ycx Test CA");
        testca::Issued hub = ca_->issue("hub", {"DNS:localhost", "IP:127.0.0.1"});
        peer_ = new soappeer::SoapPeer(YCX_PEER_SCRIPT, hub.cert, hub.key, {"hub", "alice", kHostPassword});
    }
    // The peer goes first, since it runs with a certificate and key that the CA issued.
    static void TearDownTestSuite() {
        delete peer_;
        delete ca_;
    }
    void SetUp() override {
        ASSERT_TRUE(ca_->ok());
        ASSERT_GT(peer_->port(), 0) << "the Python peer did not start";
        // An override replaces the base SetUp, so it is called by hand. It assigns env_ as a
        // whole, and the CA entry has to be added after it or would be lost.
        YcxLocalHost::SetUp();
        env_["YSS_CA_FILE"] = ca_->caFile();
    }
    ycxtest::Ran loginAlice() {
        // The password goes in as a line on standard input. It holds a space, &, <, > and quotes,
        // so the login succeeds only if these survive the way into the request and out again.
        return ctl({"login", "-s", peer_->url("127.0.0.1", ""), "-u", "alice"}, std::string(kHostPassword) + "\n");
    }

    // Static because SetUpTestSuite has no fixture object to work on; inline lets the members be
    // defined inside the class.
    static inline testca::Ca *ca_ = nullptr;
    static inline soappeer::SoapPeer *peer_ = nullptr;
};

TEST_F(YcxHost, LoginKeepsASessionThatCommandsUse) {
    ycxtest::Ran in = loginAlice();
    ASSERT_EQ(in.status, 0) << in.out << in.err;
    EXPECT_NE(in.out.find("logged in to https://127.0.0.1:" + std::to_string(peer_->port()) + " as alice"),
              std::string::npos)
        << in.out;
    EXPECT_EQ(in.out.find(kHostPassword), std::string::npos);
    struct stat st {};
    ASSERT_EQ(stat((home_ + "/session").c_str(), &st), 0);
    // Read and write for the owner alone, as the file holds the token.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    Session s;
    std::string error;
    ASSERT_TRUE(readSession(s, error)) << error;
    EXPECT_EQ(s.prefix, "https://");
    EXPECT_EQ(s.host, "127.0.0.1");
    EXPECT_EQ(s.port, std::to_string(peer_->port()));
    EXPECT_EQ(s.user, "alice");
    EXPECT_EQ(s.token.size(), 43u);
    EXPECT_EQ(s.hubs, "tls:#127.0.0.1[1918];tls:#127.0.0.1[1919]");
    long long now = static_cast<long long>(std::time(nullptr));
    // A window of 200 seconds around one hour: with now at 1000, the expiry must lie between 4500
    // and 4700. The slack absorbs the time between the login and this clock reading.
    EXPECT_GT(s.expires, now + 3500);
    EXPECT_LT(s.expires, now + 3700);
    EXPECT_EQ(ycxtest::slurp(home_ + "/session").find(kHostPassword), std::string::npos);

    // The request record holds the login, the token as its password.
    ycxtest::Ran record = ctl({"demo", "login"});
    EXPECT_EQ(record.status, 0) << record.err;
    EXPECT_EQ(record.out, "QVXDM003I Login https://|" + s.port + "|127.0.0.1|alice|" + s.token + "\n");
    ycxtest::Ran hubs = ctl({"demo", "hubs"});
    EXPECT_EQ(hubs.out, "QVXDM004I Hubs tls:#127.0.0.1[1918];tls:#127.0.0.1[1919]\n");

    // A request of the plug-in reaches the hub with the token, its SQL as given.
    ycxtest::Ran query = ctl({"demo", "query", "SELECT NODE FROM JQSRV.INODESTS WHERE NODE = '&lt;a@b&gt; &amp; c'"});
    EXPECT_EQ(query.status, 0) << query.err;
    EXPECT_EQ(query.out, "QVXDM001I Status 0: the hub saw <SELECT NODE FROM JQSRV.INODESTS WHERE NODE = '<a@b> & c'> "
                         "from alice by token.\n");
    // A fault and an empty table reach the plug-in as answers.
    EXPECT_EQ(ctl({"demo", "query", "FAULT"}).out, "QVXDM008E The answer did not parse (1).\n");
    // The answer parses, hence the 0, but has no row; demo reports that with the same message and
    // status 9 as a failed parse.
    ycxtest::Ran empty = ctl({"demo", "query", "EMPTY"});
    EXPECT_EQ(empty.out, "QVXDM008E The answer did not parse (0).\n");
    EXPECT_EQ(empty.status, 9);

    ycxtest::Ran out = ctl({"logout"});
    EXPECT_EQ(out.status, 0);
    EXPECT_NE(stat((home_ + "/session").c_str(), &st), 0);
    ycxtest::Ran none = ctl({"demo", "login"});
    EXPECT_EQ(none.status, 2);
    EXPECT_EQ(none.out, "QVXDM002E No login.\n");
}

// Reads the terminal's output until it holds want (or ends, or the deadline passes).
bool readTerminalUntil(int master, std::string &seen, const std::string &want, double seconds) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    // An empty want never counts as found, though find would report it at position 0; such a call
    // reads on until the program ends.
    while (want.empty() || seen.find(want) == std::string::npos) {
        int left = static_cast<int>(
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count());
        // The time left is rounded down to whole milliseconds. Leaving at 0 also keeps a negative
        // value from poll, which would then wait without limit.
        if (left <= 0) return false;
        pollfd p{master, POLLIN, 0};
        // Neither a time-out nor an interrupted call ends the loop by itself; the deadline check
        // above decides.
        if (poll(&p, 1, left) <= 0) continue;
        char buffer[512];
        ssize_t n = read(master, buffer, sizeof buffer);
        // On Linux a read from the master side fails once the last user of the terminal has closed
        // it, so -1 means the end here just as 0 does.
        if (n <= 0) return want.empty(); // the program ended
        // Appending to the caller's text lets a prompt split over two reads be found, and keeps
        // earlier output for the final checks.
        seen.append(buffer, static_cast<size_t>(n));
    }
    return true;
}

TEST_F(YcxHost, ThePasswordTypedOnATerminalIsNotEchoed) {
    int master = -1;
    std::string url = peer_->url("127.0.0.1", "");
    // The child gets the new terminal as its standard input, output and error; the parent holds
    // the master side and plays the user.
    pid_t pid = forkpty(&master, nullptr, nullptr, nullptr);
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        for (const auto &[k, v] : env_) setenv(k.c_str(), v.c_str(), 1);
        execl(YCX_QVXCTL, YCX_QVXCTL, "login", "-s", url.c_str(), "-u", "alice", static_cast<char *>(nullptr));
        // Reached only when execl fails. _exit skips the exit handlers and buffered output copied
        // from the test program.
        _exit(127);
    }
    std::string seen;
    // Typing waits for the prompt: characters that arrive while the terminal still echoes would
    // appear in seen and fail the last check.
    bool prompted = readTerminalUntil(master, seen, "Password: ", 20);
    EXPECT_TRUE(prompted) << seen;
    std::string line = std::string(kHostPassword) + "\n";
    if (prompted) {
        EXPECT_EQ(write(master, line.data(), line.size()), static_cast<ssize_t>(line.size()));
    }
    // Reads the rest of the output before waitpid, so the program cannot block on a full terminal
    // buffer while the test waits for it.
    readTerminalUntil(master, seen, "", 20);
    int status = 0;
    waitpid(pid, &status, 0);
    close(master);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << seen;
    EXPECT_NE(seen.find("logged in"), std::string::npos) << seen;
    EXPECT_EQ(seen.find("pa&ss"), std::string::npos) << seen;
}

TEST_F(YcxHost, RefusedOrUnreachableLoginsKeepNoSession) {
    std::string url = peer_->url("127.0.0.1", "");
    // The statuses tell the causes apart: 2 for a refused login, 4 when no accepted connection
    // came about, 1 for a wrong command line or no password.
    ycxtest::Ran wrong = ctl({"login", "-s", url, "-u", "alice"}, "guess\n");
    EXPECT_EQ(wrong.status, 2);
    EXPECT_NE(wrong.err.find("login refused"), std::string::npos) << wrong.err;
    ycxtest::Ran stranger = ctl({"login", "-u", "bob", "-s", url}, std::string(kHostPassword) + "\n");
    EXPECT_EQ(stranger.status, 2);
    ycxtest::Ran closed =
        ctl({"login", "-s", "https://127.0.0.1:" + std::to_string(testports::closedPort()), "-u", "alice"}, "x\n");
    EXPECT_EQ(closed.status, 4);
    EXPECT_NE(closed.err.find("0x7C4C804E"), std::string::npos) << closed.err;
    // The hub's certificate is checked: without the CA the login fails.
    std::map<std::string, std::string> noCa = env_;
    noCa["YSS_CA_FILE"] = "/nonexistent.pem";
    ycxtest::Ran untrusted =
        ycxtest::qvxctl({"login", "-s", url, "-u", "alice"}, noCa, std::string(kHostPassword) + "\n");
    EXPECT_EQ(untrusted.status, 4);
    EXPECT_NE(untrusted.err.find("certificate is not accepted"), std::string::npos) << untrusted.err;
    for (const std::vector<std::string> &args :
         std::vector<std::vector<std::string>>{{"login", "-s", url},
                                               {"login", "-u", "alice"},
                                               {"login", "-s", "ftp://h:1", "-u", "a"},
                                               {"login", "-s", url, "-u", "alice", "extra"},
                                               {"logout", "now"}})
        EXPECT_EQ(ctl(args, "x\n").status, 1) << args[1];
    EXPECT_EQ(ctl({"login", "-s", url, "-u", "alice"}, "").status, 1); // no password at all
    struct stat st {};
    // One check covers all the failures above, as none of them may leave a file.
    EXPECT_NE(stat((home_ + "/session").c_str(), &st), 0);
    // A password line without its line end is the whole password.
    EXPECT_EQ(ctl({"login", "-s", url, "-u", "alice"}, kHostPassword).status, 0);
}

TEST_F(YcxLocalHost, RendersTheSpecAndExitsWithTheResult) {
    // Results outside 0 to 255 must end as 255. Handed to the system as they are, 300 would come
    // out as 44, its low eight bits. Two rows also fix the fallback for an identifier or parameter
    // count without a text: the bare identifier and the parameters in brackets.
    const struct {
        std::vector<std::string> args;
        int status;
        std::string out;
    } cases[] = {
        {{"demo", "finish", "0", "010I@S@2@a@@b@c"}, 0, "QVXDM010I One a@b and two c.\n"},
        {{"demo", "finish", "7", "014E@C"},
         7,
         "QVXCTL014E The hub cannot be reached; check that it runs and that the login's address is right.\n"},
        {{"demo", "finish", "255", "002E@S"}, 255, "QVXDM002E No login.\n"},
        {{"demo", "finish", "300", "002E@S"}, 255, "QVXDM002E No login.\n"},
        {{"demo", "finish", "-1", "002E@S"}, 255, "QVXDM002E No login.\n"},
        {{"demo", "finish", "3", ""}, 3, ""},
        {{"demo", "finish", "1", "404E@S@2@x@@y@z"}, 1, "404E [x@y] [z] (no text in ycxdemoErr.xml)\n"},
        {{"demo", "finish", "1", "010I@S@1@x@"}, 1, "010I [x] (no text for 1 parameter in ycxdemoErr.xml)\n"},
        {{"demo", "utf8", "caf\xC3\xA9@"}, 0, "QVXDM006I UTF-8 [caf\xC3\xA9@]\n"},
        {{"demo", "show", "010I", "ycxdemoErr.xml", "p", "q"}, 0, "QVXDM010I One p and two q.\nQVXDM007I Shown.\n"},
        // Without a login a request cannot be sent: the plug-in gets the failure.
        {{"demo", "query", "SELECT 1"}, 8, "QVXDM099E Internal error.\n"},
    };
    for (const auto &c : cases) {
        ycxtest::Ran r = ctl(c.args);
        EXPECT_EQ(r.status, c.status) << c.args[1] << " " << (c.args.size() > 2 ? c.args[2] : "") << r.err;
        EXPECT_EQ(r.out, c.out) << c.args[1];
    }
}

TEST_F(YcxLocalHost, PlugInsThatNeitherFinishNorAskEndWithAHostError) {
    // The plug-in counts its calls in a file: the host stops after the first, or at the bound.
    const std::string calls = home_ + "/calls";
    auto called = [&] {
        struct stat st {};
        // One byte per call makes the file size the call count; -1 means the plug-in never wrote
        // the file. Removing it lets the next run count from zero.
        long n = stat(calls.c_str(), &st) == 0 ? static_cast<long>(st.st_size) : -1;
        unlink(calls.c_str());
        return n;
    };
    ycxtest::Ran neither = ctl({"demo", "neither", calls});
    EXPECT_EQ(neither.status, 255);
    EXPECT_NE(neither.err.find("neither finished nor asked for a request"), std::string::npos) << neither.err;
    EXPECT_EQ(neither.out, "");
    EXPECT_EQ(called(), 1);
    ycxtest::Ran forever = ctl({"demo", "forever", calls});
    EXPECT_EQ(forever.status, 255);
    EXPECT_NE(forever.err.find("still asked for requests after 1000 calls"), std::string::npos) << forever.err;
    EXPECT_EQ(forever.out, "");
    EXPECT_EQ(called(), 1000);
}

TEST_F(YcxHost, AnUnreachableOrSilentHubIsTheUnreachableStatus) {
    // The session is valid for ten more minutes, so the failure can only come from the connection
    // and not from a missing login.
    writeHostSession(testports::closedPort(), static_cast<long long>(std::time(nullptr)) + 600);
    ycxtest::Ran closed = ctl({"demo", "query", "SELECT 1"});
    EXPECT_EQ(closed.status, 8);
    EXPECT_EQ(closed.out,
              "QVXCTL014E The hub cannot be reached; check that it runs and that the login's address is right.\n");
    // A hub that answers after the time-out.
    ycxtest::Ran in = loginAlice();
    ASSERT_EQ(in.status, 0) << in.err;
    std::map<std::string, std::string> quick = env_;
    quick["QVXCTL_SOAP_TIMEOUT"] = "1";
    ycxtest::Ran slow = ycxtest::qvxctl({"demo", "query", "SLOW"}, quick);
    EXPECT_EQ(slow.status, 8);
    // A hub that is too slow must look to the plug-in exactly like one that refuses the
    // connection.
    EXPECT_EQ(slow.out, closed.out);
    // An expired login: the plug-in finds none.
    writeHostSession(peer_->port(), static_cast<long long>(std::time(nullptr)) - 1);
    EXPECT_EQ(ctl({"demo", "login"}).status, 2);
}

// The logins the runtime's server in this process was offered.
std::mutex ycxLoginsMutex;
// Kept outside the fixture because the checker is a plain function pointer and cannot carry state.
// Access goes through ycxLoginsMutex.
std::vector<std::pair<std::string, std::string>> ycxLogins;

int recordYcxLogin(const char *user, const char *password) {
    std::lock_guard<std::mutex> lock(ycxLoginsMutex);
    ycxLogins.emplace_back(user, password);
    return std::strcmp(user, "alice") == 0 && std::string(password) == std::string(43, 'k');
}

// A plug-in's RPC bindings carry the session's user and token, without a certificate.
TEST_F(YcxLocalHost, TheRuntimeCarriesTheSessionsLogin) {
    yrptest::Pki &pki = yrptest::pki();
    ASSERT_TRUE(pki.ca.ok());
    yrptest::useCertificate(pki.server, pki.ca.caFile());
    yrptest::setEnv("YRP_TRUSTED_PEERS", "nobody");
    YRP_SetLoginChecker(recordYcxLogin);
    char bound[80] = {};
    uint32_t st = 0;
    // Port 0 lets the system pick a free port; bound receives the address to call.
    YRP_ServerStart("tls:#127.0.0.1[0]", bound, sizeof bound, &st);
    ASSERT_EQ(st, 0u);
    env_["YRP_CA_FILE"] = pki.ca.caFile();
    env_["YRP_CERT_FILE"] = "";
    env_["YRP_KEY_FILE"] = "";

    // No session: no login, refused.
    ycxtest::Ran without = ctl({"demo", "rpc", bound});
    EXPECT_EQ(without.out, "QVXDM009I Call status 1C010005\n") << without.err;
    // The hub's port is closed on purpose: the RPC goes straight to the server in this process,
    // and only the session's user and token matter.
    writeHostSession(testports::closedPort(), static_cast<long long>(std::time(nullptr)) + 600);
    // The login is taken; the interface is not offered.
    ycxtest::Ran with = ctl({"demo", "rpc", bound});
    EXPECT_EQ(with.out, "QVXDM009I Call status 1C010004\n") << with.err;
    YRP_ServerStop();
    YRP_SetLoginChecker(nullptr);
    std::lock_guard<std::mutex> lock(ycxLoginsMutex);
    // Must be fatal, since back() on an empty vector is undefined. Only the last login offered is
    // compared.
    ASSERT_FALSE(ycxLogins.empty());
    EXPECT_EQ(ycxLogins.back().first, "alice");
    EXPECT_EQ(ycxLogins.back().second, std::string(43, 'k'));
}

TEST_F(YcxLocalHost, LoadsOnlyCommandNamesOfItsFolder) {
    std::string dir = ycxtest::tempDir("plugins");
    // The name is a valid command name and the file exists, so the run gets as far as loading it
    // and fails there.
    ycxtest::spill(dir + "/broken", "not a shared object");
    std::map<std::string, std::string> env = env_;
    env["QVXCTL_PLUGIN_DIR"] = dir;
    ycxtest::Ran broken = ycxtest::qvxctl({"broken"}, env);
    EXPECT_EQ(broken.status, 1);
    EXPECT_NE(broken.err.find("cannot be loaded"), std::string::npos) << broken.err;
    EXPECT_EQ(ycxtest::qvxctl({"demo", "login"}, env).status, 1); // not in that folder
    unlink((dir + "/broken").c_str());
    rmdir(dir.c_str());
    // Each but nosuch breaks the form of a command name, by a capital, an underscore, a path, a
    // dot or being empty; nosuch is well formed but has no file.
    for (const char *name : {"Demo", "de_mo", "../plugins/demo", "demo.so", "nosuch", ""}) {
        ycxtest::Ran r = ctl({name, "login"});
        EXPECT_EQ(r.status, 1) << name;
        EXPECT_EQ(r.out, "") << name;
    }
    EXPECT_NE(ctl({"../plugins/demo"}).err.find("is no command name"), std::string::npos);
    EXPECT_EQ(ctl({}).status, 1);
}

} // namespace
} // namespace ycx
