// The SSH connector against a real OpenSSH server on a loopback port: password, public-key
// and keyboard-interactive logins, the pool, the host-key store, remote exit statuses and
// large outputs, the environment on standard input, and command files.
#include "sshconnector.h"

#include "configmap.h"
#include "returncode.h"
#include "sshd_helper.h"
#include "ywn.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace {

using sshtest::SshServer;

// The settings a connector reads from the environment (no configuration map here).
const char *const kSettings[] = {"SSH_USERID",      "SSH_PASSWORD",    "SSH_HOSTNAME",         "SSH_PORT",
                                 "SSH_AUTH_TYPE",   "SSH_PUB_KEYFILE", "SSH_PRIV_KEYFILE",     "SSH_DISCONNECT_SESSION",
                                 "SSH_DELETE_FILE", "VEV_SSH_TEMP_DIRECTORY", "SSH_KNOWN_HOSTS_FILE", "AGENT_BIN_DIR",
                                 "VEV_SSH_EXCLUDED_ENVIRONMENT_VARIABLES"};

struct Outcome {
    // The agent's return code, not the remote exit status: a command ending with 3 gives
    // SCRIPT_NONZERO_RETURN.
    int rc;
    std::string out, err;
};

// Runs one command and copies the two C buffers of executeScript into strings before freeing them.
// Both pointers start as null, so a buffer that was not set reads as an empty string, and free
// ignores it.
Outcome run(SshConnector &c, const std::string &command) {
    char *out = nullptr, *err = nullptr;
    Outcome r;
    r.rc = c.executeScript(ZRB::String(command.c_str()), &out, &err, 30);
    r.out = out ? out : "";
    r.err = err ? err : "";
    free(out);
    free(err);
    return r;
}

// Each test starts and ends with the listed variables unset, so neither the surrounding shell nor
// an earlier test has a say. A test that logs in starts its own server, calls useServer and only
// then makes a connector.
class SshConnectorTest : public ::testing::Test {
protected:
    void SetUp() override {
        for (const char *s : kSettings) unsetenv(s);
        const std::string why = sshtest::whyNoServer();
        if (!why.empty()) GTEST_SKIP() << why;
    }
    void TearDown() override {
        // The pool is static, so idle connections would carry over into the next test, although
        // their server, a local of the test body, is already gone.
        SshConnector::drainPool();
        for (const char *s : kSettings) unsetenv(s);
    }
    // Settings for the server; the known-hosts file lives in the server's folder.
    void useServer(const SshServer &server, bool password = true) {
        setenv("SSH_HOSTNAME", "127.0.0.1", 1);
        setenv("SSH_PORT", std::to_string(server.port()).c_str(), 1);
        setenv("SSH_USERID", server.user().c_str(), 1);
        // When this is left out SSH_PASSWORD stays unset, so a login that works must have used the
        // key.
        if (password) setenv("SSH_PASSWORD", server.password().c_str(), 1);
        setenv("SSH_KNOWN_HOSTS_FILE", (server.dir() + "/known_hosts").c_str(), 1);
    }
};

TEST_F(SshConnectorTest, PasswordLoginPoolsOneConnectionForManyCommands) {
    SshServer server;
    ASSERT_TRUE(server.start()) << server.error();
    useServer(server);
    SshConnector c(nullptr);
    ASSERT_FALSE(c.isFailed()) << c.getErrorCode();
    for (int i = 0; i < 5; ++i) {
        Outcome r = run(c, "echo line$((1+" + std::to_string(i) + ")); echo oops >&2");
        EXPECT_EQ(r.rc, OBJECT_ACTIVE);
        EXPECT_EQ(r.out, "line" + std::to_string(i + 1) + "\n");
        EXPECT_EQ(r.err, "oops\n");
    }
    EXPECT_EQ(SshConnector::idleConnectionCount(c.getPoolKey()), 1);
    EXPECT_EQ(server.loginCount(), 1) << server.log();
    // The key never holds the password.
    EXPECT_EQ(c.getPoolKey().find(server.password()), std::string::npos);
    // A command that succeeds without printing gives NO_INSTANCES_RETURNED, not OBJECT_ACTIVE.
    // Other tests run true and take this code as the sign that the login worked.
    EXPECT_EQ(run(c, "true").rc, NO_INSTANCES_RETURNED);
    EXPECT_EQ(c.getErrorCode(), NO_INSTANCES_RETURNED);
}

TEST_F(SshConnectorTest, NonZeroExitIsReportedEveryTimeAndOutputArrivesWhole) {
    SshServer server;
    ASSERT_TRUE(server.start()) << server.error();
    useServer(server);
    SshConnector c(nullptr);
    // SSH sends the exit status in a message of its own, apart from the output. A single run could
    // miss a status that is lost only now and then, which 200 runs make far more likely to show.
    for (int i = 0; i < 200; ++i) {
        Outcome r = run(c, "echo something; exit 3");
        ASSERT_EQ(r.rc, SCRIPT_NONZERO_RETURN) << "run " << i << " out=" << r.out;
    }
    EXPECT_EQ(c.getErrorCode(), SCRIPT_NONZERO_RETURN);
    // Standard error ends first; standard output still comes whole.
    Outcome late = run(c, "echo early >&2; exec 2>&-; sleep 0.5; echo late");
    EXPECT_EQ(late.rc, OBJECT_ACTIVE);
    EXPECT_EQ(late.out, "late\n");
    // 1 MB on each stream: standard error is drained while standard output is read.
    TRC1_Set("NONE"); // the error trace would repeat the whole standard error
    // The remote side writes all the a's and then all the b's, and standard output ends only after
    // both. Reading one stream to its end first could leave the b's stuck once the channel's
    // window is full.
    Outcome big = run(c, "head -c 1048576 /dev/zero | tr '\\0' a; head -c 1048576 /dev/zero | tr '\\0' b >&2");
    EXPECT_EQ(big.rc, OBJECT_ACTIVE);
    EXPECT_EQ(big.out.size(), 1048576u);
    EXPECT_EQ(big.out.find_first_not_of('a'), std::string::npos);
    EXPECT_EQ(big.err.size(), 1048576u);
    TRC1_Restore();
    // All 202 commands went over the first login, so neither a failing command nor a large output
    // costs the connection.
    EXPECT_EQ(server.loginCount(), 1);
}

// The variables change between the four blocks, and each block makes a new connector to pick up
// the change.
TEST_F(SshConnectorTest, PublicKeyAndFailedLogins) {
    SshServer server;
    ASSERT_TRUE(server.start()) << server.error();
    useServer(server, false);
    setenv("SSH_AUTH_TYPE", "publickey", 1);
    setenv("SSH_PUB_KEYFILE", server.publicKeyFile().c_str(), 1);
    setenv("SSH_PRIV_KEYFILE", server.privateKeyFile().c_str(), 1);
    {
        SshConnector c(nullptr);
        Outcome r = run(c, "id -un");
        EXPECT_EQ(r.rc, OBJECT_ACTIVE);
        EXPECT_EQ(r.out, server.user() + "\n");
        // The right user name does not tell how the login was made; the server's log does.
        EXPECT_NE(server.log().find("Accepted publickey"), std::string::npos);
    }
    // PASSWORD type ignores the key files; a wrong password fails.
    setenv("SSH_AUTH_TYPE", "PASSWORD", 1);
    // The key files are still set and would let this user in, so the refusal also shows that they
    // are not tried.
    setenv("SSH_PASSWORD", "wrong", 1);
    {
        SshConnector c(nullptr);
        EXPECT_EQ(run(c, "true").rc, AUTHENTICATION_FAILED);
        EXPECT_TRUE(c.isFailed());
    }
    // No user: no usable method.
    unsetenv("SSH_USERID");
    unsetenv("SSH_AUTH_TYPE");
    {
        SshConnector c(nullptr);
        EXPECT_EQ(run(c, "true").rc, AUTHENTICATION_FAILED);
    }
    // Nothing listening: no response.
    server.stop();
    // The user is set again so that a missing login name is not what makes this run fail.
    setenv("SSH_USERID", server.user().c_str(), 1);
    {
        SshConnector c(nullptr);
        EXPECT_EQ(run(c, "true").rc, NO_RESPONSE_RECEIVED);
        EXPECT_EQ(c.getErrorCode(), NO_RESPONSE_RECEIVED);
    }
}

// SSH_PASSWORD also supplies the answer to the server's prompt, so the settings are those of a
// password login. The second connector, with a wrong password, shows that the answer counts.
TEST_F(SshConnectorTest, KeyboardInteractiveAgainstAServerOfferingNothingElse) {
    sshtest::ServerOptions options;
    options.keyboardInteractiveOnly = true;
    SshServer server(options);
    ASSERT_TRUE(server.start()) << server.error();
    useServer(server);
    {
        SshConnector c(nullptr);
        Outcome r = run(c, "echo kbd");
        EXPECT_EQ(r.rc, OBJECT_ACTIVE) << server.log();
        EXPECT_EQ(r.out, "kbd\n");
        EXPECT_NE(server.log().find("Accepted keyboard-interactive"), std::string::npos) << server.log();
    }
    setenv("SSH_PASSWORD", "wrong", 1);
    SshConnector bad(nullptr);
    EXPECT_EQ(run(bad, "true").rc, AUTHENTICATION_FAILED);
}

// The first login stores the server's key in the known-hosts file. From then on a different key
// gives SECURITY_INIT_FAILURE until the stored entry is removed; the connector does not replace
// it.
TEST_F(SshConnectorTest, ChangedHostKeyIsRefusedUntilItsLineIsRemoved) {
    SshServer server;
    ASSERT_TRUE(server.start()) << server.error();
    useServer(server);
    const std::string hosts = server.dir() + "/known_hosts";
    {
        SshConnector c(nullptr);
        EXPECT_EQ(run(c, "true").rc, NO_INSTANCES_RETURNED);
    }
    std::ifstream in(hosts);
    std::string line;
    std::getline(in, line);
    EXPECT_EQ(line.rfind("[127.0.0.1]:" + std::to_string(server.port()) + " ", 0), 0u) << line;
    // Length of the last field, counted from the last space: in "ab cde" the space is at 2, so 6 -
    // 2 - 1 = 3.
    EXPECT_EQ(line.size() - line.rfind(' ') - 1, 59u) << line;

    ASSERT_TRUE(server.restartWithNewHostKey()) << server.error();
    SshConnector::drainPool();
    // Two rounds, because a refusal that stored the new key would let the second one in.
    for (int i = 0; i < 2; ++i) {
        // A new connector reads only the file: as after a restart of the agent.
        SshConnector c(nullptr);
        EXPECT_EQ(run(c, "true").rc, SECURITY_INIT_FAILURE);
        EXPECT_EQ(c.getErrorCode(), SECURITY_INIT_FAILURE);
    }
    std::ofstream(hosts, std::ios::trunc) << "";
    SshConnector c(nullptr);
    EXPECT_EQ(run(c, "true").rc, NO_INSTANCES_RETURNED);
}

TEST_F(SshConnectorTest, EnvironmentTravelsQuotedOnStandardInput) {
    SshServer server;
    ASSERT_TRUE(server.start()) << server.error();
    useServer(server);
    configMap = new ConfigMapAgent();
    configMap->initializeLocalMap();
    const char *values[] = {"it's", "two\nlines", "back`tick`", "$(echo injected)", "say \"hi\"", "back\\slash",
                            "a b;c|d&e", "plain", ""};
    int i = 0;
    // The names run from CDPT_V0 to CDPT_V8 and leave i at 9, the bound of the loop that builds
    // the command.
    for (const char *v : values) configMap->put(("CDPT_V" + std::to_string(i++)).c_str(), v);
    configMap->put("HOME", "/nowhere"); // occurs in BRENLOW_HOME of the excluded list
    // A shell variable name cannot hold a hyphen, so BAD-NAME=x would be run as a command instead
    // of setting anything.
    configMap->put("BAD-NAME", "x");
    {
        SshConnector c(nullptr);
        // The assignments are the environment of the command they stand before.
        std::string command = "sh -c '";
        // The script stands in single quotes, so the outer shell leaves $CDPT_V0 alone and the
        // inner sh, which has it in its environment, expands it. The brackets show where a value
        // starts and ends, and the empty one prints as [].
        for (int k = 0; k < i; ++k) command += "printf \"[%s]\" \"$CDPT_V" + std::to_string(k) + "\"; ";
        command += "echo; echo \"$PATH\"; echo \"$HOME\"'";
        Outcome r = run(c, command);
        EXPECT_EQ(r.rc, OBJECT_ACTIVE) << r.err;
        std::string expected;
        for (const char *v : values) expected += std::string("[") + v + "]";
        // One value holds a line feed, so the search for the end of the printed values starts at
        // expected.size(). A value that came out too long would still be part of the comparison.
        EXPECT_EQ(r.out.substr(0, r.out.find('\n', expected.size())), expected);
        // PATH keeps the remote value and gains ".".
        EXPECT_NE(r.out.find(":.\n"), std::string::npos) << r.out;
        EXPECT_NE(r.out.find("/bin"), std::string::npos) << r.out;
        const std::string env = c.buildRemoteEnvironment(false);
        EXPECT_EQ(env.find("HOME="), std::string::npos);
        EXPECT_EQ(r.out.find("/nowhere"), std::string::npos);
        EXPECT_EQ(env.find("BAD-NAME"), std::string::npos);
    }
    // The connector went with the block above, so it no longer needs the map. The pointer is
    // global and returns to null for the tests that run without one.
    delete configMap;
    configMap = nullptr;
}

TEST_F(SshConnectorTest, CommandFilesUploadOnlyWhenChangedAndCleanUp) {
    SshServer server;
    ASSERT_TRUE(server.start()) << server.error();
    useServer(server);
    const std::string bin = server.dir() + "/bin";
    mkdir(bin.c_str(), 0755);
    setenv("AGENT_BIN_DIR", bin.c_str(), 1);
    const std::string remote = server.home() + "/cdptmp";
    setenv("VEV_SSH_TEMP_DIRECTORY", remote.c_str(), 1);
    const std::string script = bin + "/check.sh";
    {
        SshConnector c(nullptr);
        c.addCommandFile("check.sh");
        // Missing locally: not found, and nothing counts as uploaded.
        EXPECT_EQ(run(c, "sh check.sh").rc, SCRIPT_NOT_FOUND);
        std::ofstream(script) << "echo version1\n";
        Outcome r = run(c, "sh check.sh && sh check.sh");
        EXPECT_EQ(r.rc, OBJECT_ACTIVE) << r.err;
        EXPECT_EQ(r.out, "version1\nversion1\n");
        // Unchanged: not sent again (a change made only on the remote side shows).
        std::ofstream(remote + "/check.sh") << "echo remote-edit\n";
        // The remote folder is on this machine, so the test can edit the uploaded copy itself. Had
        // the file been sent again, version1 would be printed.
        EXPECT_EQ(run(c, "sh check.sh").out, "remote-edit\n");
        // Changed locally: sent again.
        std::ofstream(script) << "echo version2 longer\n";
        EXPECT_EQ(run(c, "sh check.sh").out, "version2 longer\n");
    }
    // The destructor connected once more and removed the uploaded file.
    EXPECT_NE(access((remote + "/check.sh").c_str(), F_OK), 0);
}

TEST_F(SshConnectorTest, DeleteFileRemovesTheFileAfterEveryCommandAndTheFolderItMade) {
    SshServer server;
    ASSERT_TRUE(server.start()) << server.error();
    useServer(server);
    const std::string bin = server.dir() + "/bin";
    mkdir(bin.c_str(), 0755);
    setenv("AGENT_BIN_DIR", bin.c_str(), 1);
    std::ofstream(bin + "/it's.sh") << "echo ran\n";
    const std::string remote = server.home() + "/fresh";
    setenv("VEV_SSH_TEMP_DIRECTORY", remote.c_str(), 1);
    setenv("SSH_DELETE_FILE", "YES", 1);
    {
        SshConnector c(nullptr);
        c.addCommandFile("it's.sh");
        // The local file stays the same, yet each round has to upload it again because the round
        // before removed it.
        for (int i = 0; i < 3; ++i) {
            // The command lists the folder itself, which shows the file still there while the
            // command runs; the access check below shows it gone afterwards.
            Outcome r = run(c, "sh \"it's.sh\"; ls \"" + remote + "\"");
            EXPECT_EQ(r.rc, OBJECT_ACTIVE) << r.err;
            EXPECT_EQ(r.out, "ran\nit's.sh\n");
            EXPECT_EQ(c.getErrorCode(), OBJECT_ACTIVE);
            EXPECT_NE(access((remote + "/it's.sh").c_str(), F_OK), 0) << "removed after the command";
        }
        EXPECT_EQ(access(remote.c_str(), F_OK), 0);
    }
    EXPECT_NE(access(remote.c_str(), F_OK), 0) << "the folder the connector made is removed";
}

TEST_F(SshConnectorTest, PoolIsKeyedBySettingsHoldsFourAndDrainsUnusedKeys) {
    SshServer server;
    ASSERT_TRUE(server.start()) << server.error();
    useServer(server);
    std::string key;
    {
        SshConnector a(nullptr);
        SshConnector b(nullptr);
        key = a.getPoolKey();
        EXPECT_EQ(b.getPoolKey(), key);
        EXPECT_EQ(run(a, "true").rc, NO_INSTANCES_RETURNED);
        EXPECT_EQ(run(b, "true").rc, NO_INSTANCES_RETURNED); // takes a's idle connection
        EXPECT_EQ(server.loginCount(), 1);
        setenv("SSH_PASSWORD", "other", 1);
        SshConnector c(nullptr);
        EXPECT_NE(c.getPoolKey(), key) << "other credentials, other connections";
        setenv("SSH_PASSWORD", server.password().c_str(), 1);

        // Five open connections given back: four stay idle, the fifth is closed.
        std::vector<ssh_connection_info *> open;
        for (int i = 0; i < 5; ++i) {
            // connect fills an object made by the caller and gives 0 on success. releaseConnection
            // takes the object over, so the test deletes none of them.
            auto *conn = new ssh_connection_info();
            ASSERT_EQ(a.connect(conn), 0);
            open.push_back(conn);
        }
        for (auto *conn : open) a.releaseConnection(conn);
        EXPECT_EQ(SshConnector::idleConnectionCount(key), 4);
        // New settings read with reconnect: the idle connections of the old ones go.
        a.resetConfig(nullptr, nullptr, nullptr, true);
        EXPECT_EQ(SshConnector::idleConnectionCount(key), 0);
        // b shares the key and loses only the idle connection: its next command opens a new one
        // and leaves it in the pool.
        EXPECT_EQ(run(b, "true").rc, NO_INSTANCES_RETURNED);
        EXPECT_EQ(SshConnector::idleConnectionCount(key), 1);
    }
    // No connector uses the key any more: nothing of it stays in the pool.
    EXPECT_EQ(SshConnector::idleConnectionCount(key), 0);
}

// The connectors are made with new so that the test decides when each one goes. The exact counts
// hold only if no connector of another test is still alive.
TEST_F(SshConnectorTest, LibraryIsSharedAndUnloadedWithTheLastConnector) {
    auto *a = new SshConnector(nullptr);
    ASSERT_FALSE(a->isFailed());
    EXPECT_EQ(SshConnector::ssh_ref_count, 1);
    auto *b = new SshConnector(nullptr);
    EXPECT_EQ(SshConnector::ssh_ref_count, 2);
    // A subnode that is not configured takes no reference and never connects.
    auto *missing = new SshConnector(nullptr, "DB", "nosuch");
    EXPECT_EQ(missing->getErrorCode(), SUBNODE_NOT_FOUND_IN_CONFIG);
    EXPECT_EQ(SshConnector::ssh_ref_count, 2);
    // The constructor's code names the missing subnode, while running a command on such a
    // connector gives only GENERIC_ERROR.
    EXPECT_EQ(run(*missing, "true").rc, GENERIC_ERROR);
    delete missing;
    delete a;
    EXPECT_NE(SshConnector::ssh, nullptr);
    delete b;
    EXPECT_EQ(SshConnector::ssh, nullptr);
    EXPECT_EQ(SshConnector::ssh_ref_count, 0);
}

TEST(ShellQuoting, ValuesSurviveTheLocalShell) {
    const char *values[] = {"it's", "two\nlines", "`id`", "$(id)", "\"q\"", "b\\s", "\\\"", "a b", "plain", "",
                            "x=y", "-dash", "ünï"};
    for (const char *v : values) {
        // The value is printf's argument and not its format, so the leading hyphen of -dash is
        // printed as it is. The %s adds no line feed, so the empty value gives an empty result.
        const std::string cmd = "X=" + shellenv::quoteValue(v, false) + "; printf %s \"$X\"";
        FILE *p = popen(cmd.c_str(), "r");
        ASSERT_NE(p, nullptr);
        std::string got;
        char buf[256];
        size_t n;
        while ((n = fread(buf, 1, sizeof buf, p)) > 0) got.append(buf, n);
        pclose(p);
        EXPECT_EQ(got, v) << cmd;
    }
    // With true the value goes into double quotes, where the shell still expands $PATH: a PATH of
    // /bin becomes /bin:. in the command's environment.
    EXPECT_EQ(shellenv::quoteValue("$PATH:.", true), "\"$PATH:.\"");
    EXPECT_EQ(shellenv::quoteValue("plain", false), "plain");
    // A name starts with a letter or an underscore; a leading digit, a hyphen and the empty name
    // are refused.
    EXPECT_TRUE(shellenv::isShellIdentifier("_A1"));
    EXPECT_FALSE(shellenv::isShellIdentifier("1A"));
    EXPECT_FALSE(shellenv::isShellIdentifier("A-B"));
    EXPECT_FALSE(shellenv::isShellIdentifier(""));
}

} // namespace
