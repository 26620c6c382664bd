// The transfer commands end to end: qvxctl, logged in at qvxhub over its SOAP service, loads
// fetchfile, pushfile, runremote, assigndiag and showdiag, which reach an agent with XFRAGF
// through the request library and the hub.  Each command line's message and exit status.
#include "hub_seed_helper.h"
#include "process_helper.h"
#include "test_ports.h"
#include "testca.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <csignal>
#include <cstring>
#include <dirent.h>
#include <regex>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace qvxctltransfer {

using namespace e2e;

// The agent's node name, with the colon-separated parts plg1, plghost and K07. The agent's
// certificate is issued under it and the hub lists it as a trusted peer, while startAgent passes
// plg1 and ZVAFX_HOSTNAME passes plghost. A change to one of these has to be made in the others
// too.
const std::string kPlugNode = "plg1:plghost:K07";

// What one run of qvxctl left behind: its exit status, or -1 when it did not end by exiting, and
// its output as text for exact comparison.
struct QvxRun {
    int status;
    std::string out;
};

// One hub, one agent and one login serve the whole suite, so the tests share the files folder, the
// hub's database and the trace settings. A test that alters a shared setting has to put it back,
// and a file name used in one test is still taken in the next.
class QvxctlTransfer : public ::testing::Test {
protected:
    // The steps depend on each other: the CA issues the certificates, the user exists before the
    // hub starts, the hub's printed address goes into the agent's settings, and the login needs
    // the SOAP address the running hub wrote to hub.env. A failed ASSERT leaves the later pointers
    // null, which TearDownTestSuite allows for.
    static void SetUpTestSuite()
    {
        dir_ = new std::string(makeTempDir("qvxctl-transfer"));
        // /qvx, /none and /dead are session folders for qvxctl. /none never gets a session file,
        // so a command pointed at it reports that nobody is logged in. /logs is where runremote
        // puts its default output files, since BRENLOWHOME is set to the folder above it.
        for (const char *sub : {"/pki", "/hub", "/hub2", "/files", "/resp", "/qvx", "/none", "/dead", "/logs"})
            mkdir((*dir_ + sub).c_str(), 0700);
        ca_ = new testca::Ca("Qvxctl Transfer CA", *dir_ + "/pki");
        ASSERT_TRUE(ca_->ok());
        testca::Issued hubCert = ca_->issue("HUB", {"IP:127.0.0.1"}, "hub");
        testca::Issued agentCert = ca_->issue(kPlugNode, {"IP:127.0.0.1"}, "agent");
        client_ = new testca::Issued(ca_->issue("qvxctl", {}, "client"));
        users_ = new std::string(*dir_ + "/users.db");
        // The password arrives on standard input. The users file lies outside the hub's home
        // because the second hub, which has a home of its own, is started with the same file.
        ASSERT_TRUE(sh("echo alice-pw | QVXHUB_SCRYPT_LOG2N=10 " + binDir() + "/qvxhub user add --home " + *dir_ + "/hub --users " + *users_ +
                       " alice --rights transfer,trace,command"));
        hubSettings_ = new std::map<std::string, std::string>{{"YRP_CA_FILE", ca_->caFile()}, {"YRP_CERT_FILE", hubCert.cert},
                                                             {"YRP_KEY_FILE", hubCert.key}, {"YRP_TRUSTED_PEERS", kPlugNode}};
        hub_ = startHub();
        // The hub prints its listening address, which ends in a bracketed port. Waiting for the
        // closing bracket and the line end makes sure the address is complete before it is cut out
        // below.
        ASSERT_TRUE(eventually(20, [] { return hub_->out().find("]\n") != std::string::npos; })) << hub_->err();
        std::string out = hub_->out();
        size_t at = out.find("tls:");
        hubAddr_ = new std::string(out.substr(at, out.find(']', at) + 1 - at));
        agentSettings_ = new std::map<std::string, std::string>{
            {"YRP_CA_FILE", ca_->caFile()}, {"YRP_CERT_FILE", agentCert.cert},
            {"YRP_KEY_FILE", agentCert.key}, {"AGF_EXTENSION_MODULES", "XFRAGF"},
            {"AGF_HUB_HOST", *hubAddr_}, {"YRP_TRUSTED_PEERS", "HUB"}, {"ZVAFX_HOSTNAME", "plghost"},
            {"AGF_OPLOG_FILE", *dir_ + "/oplog"},
            {"AGF_RESPFILE_DIR", *dir_ + "/resp"}};
        agent_ = startAgent();
        ASSERT_TRUE(agentAnswers(agent_->control(), 30)) << readFile(*dir_ + "/trace.log");
        // An answer on the agent's control channel does not show that the hub has registered it,
        // so the hub's own table is polled as well. The expected text ends in a newline because
        // sqlite3 prints one after the row.
        ASSERT_TRUE(eventually(20, [] { return db("SELECT JQONLINE FROM INODESTS WHERE NODE = '" + kPlugNode + "'") == "Y\n"; }));
        ASSERT_FALSE(hubEnv("QVXHUB_SOAP_URL").empty());
        // One login for the suite; a copy of its session names a port nobody listens on.
        ASSERT_TRUE(sh("echo alice-pw | env QVXCTL_HOME=" + *dir_ + "/qvx YSS_CA_FILE=" + hubEnv("QVXHUB_CA_FILE") + " " +
                       binDir() + "/qvxctl login -s " + hubEnv("QVXHUB_SOAP_URL") + " -u alice > /dev/null"));
        std::string session = readFile(*dir_ + "/qvx/session");
        // The copy keeps the login and changes the port alone, so a command using it gets past the
        // login check and fails on connecting, which is what the "dead" cases expect (status 4).
        session = std::regex_replace(session, std::regex("\nPORT=[0-9]+\n"), "\nPORT=1\n");
        writeFile(*dir_ + "/dead/session", session);
        chmod((*dir_ + "/dead/session").c_str(), 0600);
        // And one whose hub list -a cannot point elsewhere.
        mkdir((*dir_ + "/badlist").c_str(), 0700);
        // Replaces the whole HUBS line with a bare name that has neither protocol nor port. The
        // case that gives -a nohub with this session expects the internal-error message and status
        // 8.
        writeFile(*dir_ + "/badlist/session",
                  std::regex_replace(readFile(*dir_ + "/qvx/session"), std::regex("\nHUBS=[^\n]*"), "\nHUBS=plainhub"));
        chmod((*dir_ + "/badlist/session").c_str(), 0600);
    }
    // The agent stops first, while its hub is still up. Both agent_ and hub2_ may be null here:
    // agent_ when the set-up failed early, hub2_ when the test that starts the second hub did not
    // run.
    static void TearDownTestSuite()
    {
        if (agent_) agent_->stop();
        for (Process *p : {hub2_, hub_})
            if (p) p->signal(SIGTERM), p->wait(10);
        delete agent_;
        delete hub2_;
        delete hub_;
        delete client_;
        delete ca_;
        delete hubAddr_;
        delete users_;
        delete hubSettings_;
        delete agentSettings_;
        delete dir_;
    }

    // The agent runs with the umask kAgentUmask, the commands with the test's own: a new file's
    // mode tells which side wrote it.
    static constexpr mode_t kAgentUmask = 027;
    // A child process inherits its parent's umask, so the mask is changed around the start and put
    // back at once; otherwise the commands run later would inherit the agent's mask too. It needs
    // agentSettings_, and so a hub that has already printed its address. The caller owns the
    // result.
    static TestAgent *startAgent()
    {
        const mode_t old = umask(kAgentUmask);
        TestAgent *agent = new TestAgent(*dir_, "plg1", std::string(TEST_DATA_DIR) + "/transfer_agent.xml", *agentSettings_);
        umask(old);
        return agent;
    }
    // Starts the first hub on its usual home and users file; the caller owns the process. Entries
    // in more are applied last and win, which is how the restart test replaces the two freshly
    // chosen ports with the old ones.
    static Process *startHub(const std::map<std::string, std::string> &more = {})
    {
        // Ports of its own, kept from every other test: a restart takes them again.
        std::map<std::string, std::string> env = *hubSettings_;
        env["YRP_LISTEN"] = "tls:#127.0.0.1[" + std::to_string(testports::freePort()) + "]";
        env["QVXHUB_SOAP_PORT"] = std::to_string(testports::freePort());
        for (const auto &[k, v] : more) env[k] = v;
        return new Process({binDir() + "/qvxhub", "--home", *dir_ + "/hub", "--users", *users_}, env, *dir_);
    }
    // Reads one NAME=value line from the file the hub writes, afresh on each call so that a
    // restarted hub's values are seen. The result is empty when the name is absent or its first
    // occurrence does not begin a line.
    static std::string hubEnv(const std::string &name)
    {
        std::string env = readFile(*dir_ + "/hub/hub.env");
        size_t at = env.find(name + "=");
        if (at == std::string::npos || (at > 0 && env[at - 1] != '\n')) return "";
        // Skips the name and the equals sign and stops before the line end. For
        // "QVXHUB_SOAP_PORT=8100" the name has 16 characters, so the value starts 17 after the
        // match and its length is 21 - 16 - 1 = 4.
        return env.substr(at + name.size() + 1, env.find('\n', at) - at - name.size() - 1);
    }
    // Runs SQL on the live hub's database and returns what sqlite3 prints. The time-out lets it
    // wait up to 5 seconds for a lock the hub holds. The statement stands in double quotes on a
    // shell command line, so single-quoted SQL strings pass through, but a double quote, a dollar
    // sign or a backquote would be taken by the shell.
    static std::string db(const std::string &statement)
    {
        return shellOutput("sqlite3 -cmd '.timeout 5000' " + *dir_ + "/hub/jqsrv.db \"" + statement + "\"");
    }
    // home is the name of a session folder under the suite's folder, not a path. The settings at
    // the end are given as empty strings rather than left out, so that values in the environment
    // of whoever runs the tests do not decide the messages.
    static std::map<std::string, std::string> qvxEnv(const std::string &home)
    {
        return {{"QVXCTL_HOME", *dir_ + "/" + home}, {"YSS_CA_FILE", hubEnv("QVXHUB_CA_FILE")},
                {"YRP_CA_FILE", ca_->caFile()},      {"YRP_CERT_FILE", client_->cert},
                {"YRP_KEY_FILE", client_->key},      {"BRENLOWHOME", *dir_},
                {"ZV_HBXLIST", ""},                  {"XFR_HBXHOST", ""},
                {"YWN_TRC1", ""},                    {"QVXCTL_MSG_DIR", ""},
                {"QVXCTL_PLUGIN_DIR", ""}};
    }
    // qvxctl KEYWORD ARGS with the suite's login (or the session folder home).
    static QvxRun qvx(const std::vector<std::string> &args, const std::string &home = "qvx",
                      const std::map<std::string, std::string> &extra = {})
    {
        std::vector<std::string> argv{binDir() + "/qvxctl"};
        argv.insert(argv.end(), args.begin(), args.end());
        std::map<std::string, std::string> env = qvxEnv(home);
        // Applied last, so a test can override a standard setting, even with an empty value as the
        // BRENLOWHOME case does.
        for (const auto &[k, v] : extra) env[k] = v;
        Result r = run(argv, env, 60);
        // A command killed by a signal gets -1, which no expected status in these tests equals.
        return {r.exit.exited ? r.exit.status : -1, r.out};
    }
    // Agent and commands run on one machine, so the same folder holds both the "local" and the
    // "remote" files. With an empty name it gives the folder itself, ending in a slash.
    static std::string f(const std::string &name) { return *dir_ + "/files/" + name; }

    // Plain pointers, null until the set-up fills them and freed in TearDownTestSuite. Tests
    // replace hub_ and agent_ when they restart them, so a test should read them through these
    // members and keep no copy across a restart.
    static inline std::string *dir_, *hubAddr_, *users_;
    static inline testca::Ca *ca_;
    static inline testca::Issued *client_;
    static inline Process *hub_, *hub2_;
    static inline std::map<std::string, std::string> *hubSettings_, *agentSettings_;
    static inline TestAgent *agent_;
};

// One command line with its exact output and status. home selects the session folder, so a fourth
// value such as "none" or "dead" runs the same command without a login or with an unreachable hub.
struct QvxCase {
    std::vector<std::string> args;
    std::string out; // the whole standard output
    int status;
    std::string home = "qvx";
};

// Runs the cases in the order given, and goes on after a mismatch. The order matters, because
// later cases use files and settings that earlier ones left. The runner comes in as a function
// pointer because it is a protected member this free function cannot name; default arguments do
// not travel with a pointer, so the three arguments are spelled out.
void expectCases(const std::vector<QvxCase> &cases, QvxRun (*qvx)(const std::vector<std::string> &, const std::string &,
                                                                  const std::map<std::string, std::string> &))
{
    for (const QvxCase &c : cases) {
        QvxRun r = qvx(c.args, c.home, {});
        std::string line;
        // Builds the label for a failure. Words of more than 60 characters are cut to their first
        // 20, so the cases with overlong names stay readable.
        for (const std::string &a : c.args) line += a.size() > 60 ? a.substr(0, 20) + "..." : a + " ";
        EXPECT_EQ(r.out, c.out) << line;
        EXPECT_EQ(r.status, c.status) << line;
    }
}

TEST_F(QvxctlTransfer, FetchAndPushMessagesAndExitStatuses)
{
    std::string data;
    // Bytes that a text conversion would damage: the first is NUL and the second is 7919 >> 3 =
    // 989, which is 0xDD in one byte. The largest product, about 158 million, still fits an int.
    for (int i = 0; i < 20000; ++i) data += static_cast<char>((i * 7919) >> 3);
    writeFile(f("src.bin"), data);
    writeFile(f("text.txt"), "one\ntwo\n");
    writeFile(f("taken"), "taken\n");
    // A node the hub knows but has marked as not online. It separates the "offline" answer (102E,
    // status 7) from the "not known" answer (101E, status 6).
    db("INSERT OR REPLACE INTO INODESTS (NODE, THRUNODE, NODETYPE, PRODUCT, VERSION, AFFINITIES, JQONLINE) VALUES "
       "('off1', 'HUB', 'V', 'K07', '06.23.02', '0000000000000000000000000000000000000300002', 'N')");
    const std::string n = kPlugNode;
    std::string longest = f("");
    // Fills the path to exactly 255 characters, the longest accepted; the case with a slash and
    // 256 letters, 257 in all, is refused. The count covers the whole path: with a folder prefix
    // of 40 characters, 215 letters are added.
    longest += std::string(255 - longest.size(), 'e');
    // The cases build on each other. got.bin from the first is the source of the second, whose
    // back.bin is the existing target a later push is refused for. "taken" is first refused
    // without -f and then replaced with it. The name x appears only in cases that must fail, so it
    // can be checked once at the end. Option letters and long names are deliberately mixed in
    // case.
    const std::vector<QvxCase> cases = {
        {{"fetchfile", "-m", n, "-s", f("src.bin"), "-d", f("got.bin")}, "QVXFF000I The file was fetched.\n", 0},
        {{"pushfile", "--SYSTEM", n, "--source", f("got.bin"), "-D", f("back.bin")}, "QVXPF000I The file was pushed.\n", 0},
        {{"fetchfile", "-s", f("src.bin"), "-d", f("x")}, "QVXFF010E The managed system is missing: give it with -m.\n", 1},
        {{"fetchfile", "-m", n, "-d", f("x")}, "QVXFF011E The source file is missing: give it with -s.\n", 1},
        {{"pushfile", "-m", n, "-s", f("x")}, "QVXPF012E The destination file is missing: give it with -d.\n", 1},
        {{"fetchfile", "-m", n, "-s", f("src.bin"), "-d", "/" + std::string(256, 'd')},
         "QVXFF013E The destination file name is longer than 255 characters.\n", 1},
        {{"fetchfile", "-m", n, "-s", f("src.bin"), "-d", longest}, "QVXFF000I The file was fetched.\n", 0},
        {{"fetchfile", "-m", n, "-s", f("src.bin"), "-d", f("nodir/x")},
         "QVXFF104E The directory of the local file does not exist.\n", 6},
        {{"fetchfile", "-m", n, "-s", f("src.bin"), "-d", f("x")},
         "QVXFF001E You are not logged in to the hub: run qvxctl login -s URL -u USER.\n", 2, "none"},
        {{"fetchfile", "-m", n, "-s", f("src.bin"), "-d", f("taken")},
         "QVXFF105E The local file " + f("taken") + " already exists; give -f to replace it.\n", 6},
        {{"pushfile", "-m", n, "-s", f("src.bin"), "-d", f("back.bin")},
         "QVXPF105E The target file " + f("back.bin") + " already exists; give -f to replace it.\n", 6},
        {{"fetchfile", "-m", n, "-s", f("text.txt"), "-d", f("taken"), "-f", "-t", "text"},
         "QVXFF000I The file was fetched.\n", 0},
        {{"fetchfile", "-m", "off1", "-s", f("src.bin"), "-d", f("x")}, "QVXFF102E The managed system off1 is offline.\n", 7},
        {{"fetchfile", "-m", "nosuch@1", "-s", f("src.bin"), "-d", f("x")},
         "QVXFF101E The managed system nosuch@1 is not known to the hub.\n", 6},
        {{"fetchfile", "-m", n, "-s", f("src.bin"), "-d", f("x")}, "QVXFF128E The hub is offline.\n", 4, "dead"},
        {{"fetchfile", "-m", n, "-s", f("no@such.log"), "-d", f("x")},
         "QVXFF201E The file " + f("no@such.log") + " cannot be read.\n", 6},
        {{"pushfile", "-m", n, "-s", f("no@such.log"), "-d", f("x")},
         "QVXPF201E The file " + f("no@such.log") + " cannot be read.\n", 6},
        {{"fetchfile", "-m", n, "-s", f("src.bin"), "-d", f("x"), "-a", "nohub"},
         "QVXFF099E The command met an internal error.\n", 8, "badlist"},
    };
    expectCases(cases, qvx);
    EXPECT_EQ(readFile(f("got.bin")), data);
    EXPECT_EQ(readFile(f("back.bin")), data);
    EXPECT_EQ(readFile(f("taken")), "one\ntwo\n");
    struct stat st;
    // No failing case above may have left its destination behind, not even as an empty file.
    EXPECT_NE(stat(f("x").c_str(), &st), 0);

    // Transfer security off at the hub.
    db("UPDATE TSYSVAR SET VALUE = 'N' WHERE NAME = 'XFR_HUBREX_SECURE'");
    // The changed row takes effect in the running hub without a restart. It is set back right
    // after the command, before the results are checked, because later transfers depend on it.
    QvxRun r = qvx({"fetchfile", "-m", n, "-s", f("src.bin"), "-d", f("x")});
    db("UPDATE TSYSVAR SET VALUE = 'Y' WHERE NAME = 'XFR_HUBREX_SECURE'");
    EXPECT_EQ(r.out, "QVXFF124E Transfers are not enabled at the hub (XFR_HUBREX_SECURE).\n");
    EXPECT_EQ(r.status, 7);

    // -a: a second hub at another loopback address on the first one's port, sharing its users
    // and tokens, takes the transfer (it knows no such agent: the node is not deployed there).
    const std::string port = hubAddr_->substr(hubAddr_->find('[') + 1, hubAddr_->size() - hubAddr_->find('[') - 2);
    testca::Issued hub2Cert = ca_->issue("HUB2", {"IP:127.0.0.2"}, "hub2");
    // -a is given a host without a port, so this hub listens on the port of the first. It is not
    // started with startHub because home, certificate, address and name all differ. It keeps
    // running until the suite is torn down.
    hub2_ = new Process({binDir() + "/qvxhub", "--home", *dir_ + "/hub2", "--users", *users_},
                        {{"YRP_CA_FILE", ca_->caFile()}, {"YRP_CERT_FILE", hub2Cert.cert}, {"YRP_KEY_FILE", hub2Cert.key},
                         {"YRP_LISTEN", "tls:#127.0.0.2[" + port + "]"}, {"QVXHUB_NAME", "HUB2"}},
                        *dir_);
    ASSERT_TRUE(eventually(20, [] { return hub2_->out().find("]\n") != std::string::npos; })) << hub2_->err();
    r = qvx({"fetchfile", "-m", n, "-s", f("src.bin"), "-d", f("x"), "-a", "127.0.0.2"});
    EXPECT_EQ(r.out, "QVXFF100E The request was malformed or failed inside the transfer service, or the service is "
                     "not deployed on the target.\n");
    EXPECT_EQ(r.status, 8);
    // The message alone does not show which hub answered, since the first hub can give the same
    // 100E. The second hub's own relay log, naming both the user and the node, does.
    std::string relay2 = readFile(*dir_ + "/hub2/relay.log");
    EXPECT_NE(relay2.find("alice"), std::string::npos) << relay2;
    EXPECT_NE(relay2.find(n), std::string::npos) << relay2;
}

// A transferred file keeps the mode of the regular file it replaces (-f), and a new one gets
// 0666 less the umask of the side that writes it (the agent's for a push, the command's for a
// fetch), in binary and in text mode alike.
TEST_F(QvxctlTransfer, TransferredFilesKeepTheTargetsModeOrTakeTheWritersUmask)
{
    const std::string n = kPlugNode;
    const mode_t clientUmask = 002;
    writeFile(f("mode.src"), "#!/bin/sh\r\necho moded\r\n");
    struct Case {
        std::string command, type;
        mode_t existing; // 0: no target before
        mode_t expected;
    };
    // 0666 less 027 is 0640 for a push and 0666 less 002 is 0664 for a fetch. The two differ, so a
    // file written under the wrong side's umask is noticed.
    const mode_t pushNew = 0666 & ~kAgentUmask, fetchNew = 0666 & ~clientUmask;
    // The existing modes are ones a newly created file would not get: 0755 and 0777 have execute
    // bits, 0600 is tighter than either default, and 0704 gives others more than the group. A
    // replacement that simply created a new file would therefore show.
    const std::vector<Case> cases = {
        {"pushfile", "bin", 0, pushNew},      {"pushfile", "text", 0, pushNew},
        {"fetchfile", "bin", 0, fetchNew},    {"fetchfile", "text", 0, fetchNew},
        {"pushfile", "bin", 0755, 0755},      {"pushfile", "text", 0755, 0755},
        {"fetchfile", "bin", 0755, 0755},     {"fetchfile", "text", 0755, 0755},
        {"pushfile", "bin", 0600, 0600},      {"fetchfile", "text", 0600, 0600},
        {"pushfile", "text", 0777, 0777},     {"fetchfile", "bin", 0704, 0704},
    };
    int k = 0;
    for (const Case &c : cases) {
        // The running number gives each case a target of its own, so "no target before" holds
        // without any clean-up.
        const std::string target = f("mode." + std::to_string(k++) + "." + c.command + "." + c.type);
        std::vector<std::string> args{c.command, "-m", n, "-s", f("mode.src"), "-d", target, "-t", c.type};
        if (c.existing != 0) {
            writeFile(target, "old content\n");
            // Set with chmod because a mode given at creation would be trimmed by the test's
            // umask. -f is then required, as an existing target is otherwise refused.
            ASSERT_EQ(chmod(target.c_str(), c.existing), 0);
            args.push_back("-f");
        }
        // The command inherits this mask when it is started. The agent took its mask at its own
        // start and is not affected.
        const mode_t old = umask(clientUmask);
        QvxRun r = qvx(args);
        umask(old);
        const std::string what = c.command + " -t " + c.type + (c.existing ? " over an existing file" : " to a new file");
        EXPECT_EQ(r.status, 0) << what << ": " << r.out;
        struct stat st;
        ASSERT_EQ(stat(target.c_str(), &st), 0) << what;
        // The mask drops the file-type bits but keeps set-user-ID, set-group-ID and sticky, so an
        // unexpected one of those fails the case as well.
        EXPECT_EQ(st.st_mode & 07777, c.expected) << what << ": " << std::oct << (st.st_mode & 07777);
        // In text mode each CR LF pair arrives as LF alone; in binary mode the bytes arrive as
        // they were.
        EXPECT_EQ(readFile(target), c.type == "text" ? "#!/bin/sh\necho moded\n" : readFile(f("mode.src"))) << what;
    }
    // The commands' temporary files have names starting with cxp. grep exits with 1 when it finds
    // nothing, which is the good outcome here, hence the "|| true".
    EXPECT_EQ(shellOutput("ls -A " + f("") + " | grep cxp || true"), "") << "no temporary file left";
}

// A run of CRs over two 8192-byte blocks, pushed and fetched in text mode: every CR that another
// follows goes, so one stays.
TEST_F(QvxctlTransfer, TextTransfersOfCrRunsAcrossBlocks)
{
    const std::string n = kPlugNode;
    // Runs of exactly one, two and three blocks, so the last CR of a block can be judged only by
    // looking at what follows in the next. Of 16384 CRs, 16383 are followed by another and go; the
    // last has nothing after it and stays.
    for (size_t count : {8192u, 16384u, 24576u}) {
        const std::string crs(count, '\r');
        writeFile(f("crs.src"), crs);
        const std::string pushed = f("crs.pushed." + std::to_string(count)), fetched = f("crs.fetched." + std::to_string(count));
        QvxRun r = qvx({"pushfile", "-m", n, "-s", f("crs.src"), "-d", pushed, "-t", "text"});
        EXPECT_EQ(r.out, "QVXPF000I The file was pushed.\n");
        EXPECT_EQ(readFile(pushed), "\r") << count << " CRs pushed";
        r = qvx({"fetchfile", "-m", n, "-s", f("crs.src"), "-d", fetched, "-t", "text"});
        EXPECT_EQ(r.out, "QVXFF000I The file was fetched.\n");
        EXPECT_EQ(readFile(fetched), "\r") << count << " CRs fetched";
    }
}

// A source that grows during a fetch arrives with the size it had when the fetch began; one that
// shrinks fails, with a message that says so, and leaves no file.  The command is stopped once
// its first round is in its temporary file, the source changed, and the command let go on.
TEST_F(QvxctlTransfer, ASourceThatChangesDuringAFetch)
{
    const std::string n = kPlugNode;
    // A folder of its own, so that a temporary file seen here belongs to the fetch being watched.
    const std::string into = *dir_ + "/changing/";
    mkdir(into.c_str(), 0700);
    std::string data;
    // Grows to just over 16 MiB, which gives the fetch many rounds and the test time to stop it
    // after the first. The lines are numbered, so a piece that is missing or out of place changes
    // the content.
    for (size_t i = 0; data.size() < (size_t(16) << 20); ++i) data += "line " + std::to_string(i) + " of the source\n";
    // True once some cxp file in the target folder holds at least 24 * 4096 = 98304 bytes. A file
    // that vanishes between being listed and being measured counts as not arrived, and so does a
    // folder that cannot be opened.
    auto firstRoundArrived = [&] {
        DIR *d = opendir(into.c_str());
        bool arrived = false;
        for (dirent *e; d != nullptr && !arrived && (e = readdir(d)) != nullptr;) {
            struct stat st;
            arrived = std::strncmp(e->d_name, "cxp", 3) == 0 && stat((into + e->d_name).c_str(), &st) == 0 &&
                      st.st_size >= 24 * 4096;
        }
        // This runs about every 200 microseconds while a fetch is watched, so an unclosed folder
        // would soon use up the process's file descriptors.
        if (d != nullptr) closedir(d);
        return arrived;
    };
    struct Change {
        std::string what;
        std::function<void(const std::string &)> apply;
        std::string out;
        int status;
    };
    // The changes lie at different distances from what has already arrived. Appended zeros must
    // not show up in the result. The cut to 1 MiB (1048576 bytes) is still beyond the first 98304
    // bytes, so a later round meets it. The loss of a single byte can be noticed only at the very
    // end of the source.
    const std::vector<Change> changes = {
        {"grown", [](const std::string &p) { sh("head -c 3000000 /dev/zero >> " + p); }, "QVXFF000I The file was fetched.\n", 0},
        {"truncated", [](const std::string &p) { ASSERT_EQ(truncate(p.c_str(), 1 << 20), 0); },
         "QVXFF207E The file " + f("changing.src") + " changed while it was fetched: it is now shorter than the size it had "
         "when the fetch began, and the local file was not written. Fetch it again once it no longer shrinks.\n", 8},
        {"cut in its last chunk", [&](const std::string &p) { ASSERT_EQ(truncate(p.c_str(), data.size() - 1), 0); },
         "QVXFF207E The file " + f("changing.src") + " changed while it was fetched: it is now shorter than the size it had "
         "when the fetch began, and the local file was not written. Fetch it again once it no longer shrinks.\n", 8},
    };
    for (const Change &c : changes) {
        const std::string target = into + "got";
        unlink(target.c_str());
        bool caught = false;
        // A fetch may finish before it can be stopped, so up to five are tried. Each starts with a
        // full source and no target: an unwatched fetch that succeeded leaves a file, and the next
        // would be refused for lack of -f.
        for (int attempt = 0; attempt < 5 && !caught; ++attempt) {
            writeFile(f("changing.src"), data);
            unlink(target.c_str());
            std::vector<std::string> argv{binDir() + "/qvxctl", "fetchfile", "-m", n, "-s", f("changing.src"), "-d", target};
            // Started as a Process rather than through qvx(), which returns only after the command
            // has ended; here the test has to act while it runs.
            Process p(argv, qvxEnv("qvx"), *dir_);
            while (p.running() && !firstRoundArrived()) usleep(200);
            // The loop above ends either because the first round arrived or because the command is
            // gone; only a command still running can be stopped.
            if (p.running()) {
                // Changed only once the fetch has stopped whole: the change falls between two rounds.
                caught = stopWhole(p.pid());
                if (caught) c.apply(f("changing.src"));
                // Sent whether or not the stop succeeded, so that a partly stopped command does
                // not hang until the wait runs out. A process that is not stopped simply carries
                // on.
                p.signal(SIGCONT);
            }
            Exit e = p.wait(60);
            // Without a confirmed stop the source was not changed, so this fetch says nothing
            // about the case. It has been waited for above, so the next attempt starts alone.
            if (!caught) continue;
            EXPECT_TRUE(e.exited) << c.what;
            EXPECT_EQ(e.status, c.status) << c.what;
            EXPECT_EQ(p.out(), c.out) << c.what;
        }
        ASSERT_TRUE(caught) << c.what << ": every fetch ended before its first round could be seen";
        struct stat st;
        if (c.status == 0) {
            ASSERT_EQ(stat(target.c_str(), &st), 0) << c.what;
            EXPECT_EQ(static_cast<size_t>(st.st_size), data.size()) << c.what;
            // Compared inside EXPECT_TRUE so that a mismatch does not print two strings of 16 MiB.
            EXPECT_TRUE(readFile(target) == data) << c.what << ": the source's first bytes";
        } else {
            EXPECT_NE(stat(target.c_str(), &st), 0) << c.what << ": no target";
        }
        EXPECT_EQ(shellOutput("ls -A " + into + " | grep cxp || true"), "") << c.what << ": no temporary file left";
    }
}

// A user logged in with qvxctl goes on without logging in again when the hub restarts at its
// addresses (its tokens are kept on disk) and when the agent restarts; the suite runs with the
// broker's default lease, so the agent's renewals (every 100 s) bring nothing back early.
TEST_F(QvxctlTransfer, ALoginServesAcrossAHubRestartAndAnAgentRestart)
{
    writeFile(f("across.txt"), "across\n");
    // Has -f because the same command is repeated until it succeeds, and the target may exist by
    // then.
    const std::vector<std::string> push{"pushfile", "-m", kPlugNode, "-s", f("across.txt"), "-d", f("across.out"), "-f"};
    ASSERT_EQ(qvx(push).out, "QVXPF000I The file was pushed.\n");
    // Read before the hub is killed, since the restarted one must come back on the port that the
    // saved session names.
    std::string soapPort = hubEnv("QVXHUB_SOAP_PORT");
    // SIGKILL gives the hub no chance to save anything on the way out, so the login survives only
    // if its token was already on disk. The wait makes sure the process has ended before its ports
    // are taken again.
    hub_->signal(SIGKILL);
    hub_->wait(10);
    delete hub_;
    // Passes the old addresses over the new ports startHub would choose. The session file and the
    // agent's settings still hold the old ones.
    hub_ = startHub({{"YRP_LISTEN", *hubAddr_}, {"QVXHUB_SOAP_PORT", soapPort}});
    ASSERT_TRUE(eventually(20, [] { return hub_->out().find("]\n") != std::string::npos; })) << hub_->err();
    auto ready = std::chrono::steady_clock::now();
    // Removed so that the content check further down cannot be met by the file from the push
    // before the restart.
    unlink(f("across.out").c_str());
    // Retried because the agent has to find its way back to the new hub. The limit of 10 seconds
    // is far below the 100-second renewal, so a success shows the agent came back without waiting
    // for one.
    EXPECT_TRUE(eventually(10, [&] { return qvx(push).status == 0; })) << qvx(push).out;
    EXPECT_LT(std::chrono::steady_clock::now() - ready, std::chrono::seconds(10));
    EXPECT_EQ(readFile(f("across.out")), "across\n");
    // The agent killed and started again: the same login pushes through the hub at once.
    agent_->process().signal(SIGKILL);
    agent_->process().wait(10);
    delete agent_;
    // Uses the same settings and umask as the first start, so later tests meet an agent that
    // behaves alike. The member is replaced because the tear-down stops and deletes whatever it
    // points to.
    agent_ = startAgent();
    ASSERT_TRUE(agentAnswers(agent_->control(), 30)) << agent_->process().err();
    auto up = std::chrono::steady_clock::now();
    unlink(f("across.out").c_str());
    EXPECT_TRUE(eventually(10, [&] { return qvx(push).status == 0; })) << qvx(push).out;
    EXPECT_LT(std::chrono::steady_clock::now() - up, std::chrono::seconds(10));
    EXPECT_EQ(readFile(f("across.out")), "across\n");
}

TEST_F(QvxctlTransfer, RunRemoteMessagesOutputAndExitStatuses)
{
    const std::string n = kPlugNode;
    // Chosen to upset careless quoting: both kinds of quote, a closing brace and a semicolon, then
    // a line on standard error and a status other than 0.
    const std::string cmd = "echo \"it's\" }; echo err >&2; exit 3";
    // Runs the same command locally as the reference. Inside single quotes the shell cannot take a
    // single quote, so each one is replaced by '\'' : close, an escaped quote, open again.
    // Standard error is dropped because -o alone returns standard output.
    const std::string local = shellOutput("sh -c '" + std::regex_replace(cmd, std::regex("'"), "'\\''") + "' 2>/dev/null");
    ASSERT_EQ(local, "it's }\n");
    const std::string logs = *dir_ + "/logs/";
    // The default name carries the node and the command, with colons and blanks turned into
    // underscores: plg1:plghost:K07 and "echo hi" become plg1_plghost_K07 and echo_hi.
    const std::regex defaultName(logs + "QVXCTL_EXC_plg1_plghost_K07_echo_hi_[0-9]{14}_[0-8]{8}\\.log");

    // -o -v: the default file shown, then removed.
    QvxRun r = qvx({"runremote", "-m", n, "-c", cmd, "-o", "-v"});
    // The matches refer to the text inside r.out, so they must be used before r is assigned again.
    // In the pattern below, [^]* matches line ends as well, unlike a dot.
    std::smatch m;
    ASSERT_TRUE(std::regex_match(r.out, m, std::regex("QVXRR001I The output of the command, from (" + logs +
                                                      "QVXCTL_EXC_[^\n]*\\.log):\n([^]*)QVXRR000I The command ran; its status is 3\\.\n")))
        << r.out;
    EXPECT_EQ(m[2].str(), local);
    // The remote command ended with 3, yet qvxctl exits with 0: the remote status is reported in
    // the message and does not become the command's own.
    EXPECT_EQ(r.status, 0);
    struct stat st;
    EXPECT_NE(stat(m[1].str().c_str(), &st), 0) << "the default file is removed after viewing";

    // -o alone: the default file named and kept.
    r = qvx({"runremote", "-m", n, "-c", "echo hi", "-o"});
    ASSERT_TRUE(std::regex_match(r.out, m, std::regex("QVXRR002I The output of the command is in ([^\n]*)\\.\n"
                                                      "QVXRR000I The command ran; its status is 0\\.\n")))
        << r.out;
    EXPECT_TRUE(std::regex_match(m[1].str(), defaultName)) << m[1];
    EXPECT_EQ(readFile(m[1].str()), "hi\n");

    // -e -r -l into a named file, shown and kept.
    writeFile(f("rr.out"), "old\n");
    // The same arguments are run twice, first without -f to see the existing file refused, then
    // with it. The old content must then be gone completely.
    std::vector<std::string> layout = {"runremote", "-m", n, "-c", cmd, "-o", "-e", "-r", "-l", "-d", f("rr.out")};
    r = qvx(layout);
    EXPECT_EQ(r.out, "QVXRR105E The local output file " + f("rr.out") +
                         " already exists; give -f local or -f all to replace it.\n");
    EXPECT_EQ(r.status, 6);
    layout.insert(layout.end(), {"-f", "LOCAL", "-v"});
    r = qvx(layout);
    const std::string dashes(40, '-');
    // The layout -l gives: the command, then standard output, standard error and the return code,
    // each set off by a row of 40 dashes. -e adds the error section and -r the last line.
    const std::string file = "Command: " + cmd + "\n" + dashes + "\nit's }\n" + dashes + "\nerr\n" + dashes + "\nReturn code: 3\n";
    EXPECT_EQ(r.out, "QVXRR001I The output of the command, from " + f("rr.out") + ":\n" + file +
                         "QVXRR000I The command ran; its status is 3.\n");
    EXPECT_EQ(readFile(f("rr.out")), file);

    // A command past its time-out is ended.
    r = qvx({"runremote", "-m", n, "-c", "sleep 9.25", "-t", "2"});
    EXPECT_EQ(r.out, "QVXRR500E The agent met an unexpected error running the command.\n"
                     "QVXRR400E The hub reported an error for the command.\n");
    EXPECT_EQ(r.status, 7);
    // pgrep -f searches whole command lines, including that of the shell running it. Written with
    // [.], the pattern matches the sleep but not its own text.
    EXPECT_TRUE(eventually(10, [] { return shellOutput("pgrep -f 'sleep 9[.]25'").empty(); }));

    // Time-outs as the agent gets them.
    for (const auto &[given, sent] : {std::pair<std::string, std::string>{"1200", "1200"}, {"40000", "32767"},
                                      {"99999999999", "32767"}, {"abc", "600"}}) {
        r = qvx({"runremote", "-m", n, "-c", "true", "-t", given});
        EXPECT_EQ(r.out, "QVXRR000I The command ran; its status is 0.\n") << given;
        std::string log = readFile(*dir_ + "/hub/statements.jsonl");
        // The log grows with each statement, so the last CLACTRMT entry belongs to the command
        // just run.
        std::string last = log.substr(log.rfind("CLACTRMT"));
        EXPECT_NE(last.find("\"parma\":{\"TIMEOUT\":\"" + sent + "\"}"), std::string::npos) << given << ": " << last.substr(0, 300);
    }

    // The type query: a name no node carries is refused before it; one with an entity in it
    // reaches the hub as data.
    const std::string before = readFile(*dir_ + "/hub/statements.jsonl");
    const std::string quotes(5000, '\'');
    r = qvx({"runremote", "-m", quotes, "-c", "ls"});
    EXPECT_EQ(r.out, "QVXRR101E The managed system " + quotes + " is not known to the hub.\n");
    EXPECT_EQ(r.status, 6);
    // An unchanged log shows that the name was refused without any statement reaching the hub.
    EXPECT_EQ(readFile(*dir_ + "/hub/statements.jsonl"), before);
    // Were the entity turned into a quote, it would close the string and make the condition true
    // for any row, and a type would be found. The expected answer is that the type is unknown, and
    // the log must hold the name with its entity intact.
    r = qvx({"runremote", "-m", "x&apos;) OR (1=1", "-c", "ls"});
    EXPECT_EQ(r.out, "QVXRR022E The hub does not know the managed system's type.\n");
    EXPECT_EQ(r.status, 7);
    std::string log = readFile(*dir_ + "/hub/statements.jsonl");
    EXPECT_NE(log.find("\"x&apos;) OR (1=1\""), std::string::npos) << log.substr(before.size());

    // Bad arguments give status 1 before the hub is contacted. With the "dead" session runremote
    // reports 023E where fetchfile reports 128E, because it asks the hub for the node's type
    // first.
    const std::vector<QvxCase> cases = {
        {{"runremote", "-m", n, "-c", "ls"}, "QVXRR000I The command ran; its status is 0.\n", 0},
        {{"runremote", "-m", n, "-c", "exit 3", "-F", "ALL"}, "QVXRR000I The command ran; its status is 3.\n", 0},
        {{"runremote", "-c", "ls"}, "QVXRR010E The managed system is missing: give it with -m.\n", 1},
        {{"runremote", "-m", n}, "QVXRR020E The command is missing: give it with -c.\n", 1},
        {{"runremote", "-m", n, "-c", "ls", "-v"}, "QVXRR019E -v needs one of -o, -e or -r.\n", 1},
        {{"runremote", "-m", n, "-c", "ls", "-d", f("d")}, "QVXRR018E -d needs one of -o, -e or -r.\n", 1},
        {{"runremote", "-m", n, "-c", "ls", "-f", "both"}, "QVXRR021E -f takes local, remote or all.\n", 1},
        {{"runremote", "-m", n, "-c", "ls"}, "QVXRR001E You are not logged in to the hub: run qvxctl login -s URL -u USER.\n",
         2, "none"},
        {{"runremote", "-m", n, "-c", "ls"}, "QVXRR023E The hub could not be asked for the managed system's type.\n", 4,
         "dead"},
    };
    expectCases(cases, qvx);
    // -o without -d needs the default file, whose folder lies under BRENLOWHOME; with that empty
    // there is nowhere to put it.
    r = qvx({"runremote", "-m", n, "-c", "ls", "-o"}, "qvx", {{"BRENLOWHOME", ""}});
    EXPECT_EQ(r.out, "QVXRR099E The command met an internal error.\n");
    EXPECT_EQ(r.status, 8);
    // A refused product type, by the setting.
    r = qvx({"runremote", "-m", n, "-c", "ls"}, "qvx", {{"QVXCTL_RUNREMOTE_REFUSED_PRODUCT", "k07"}});
    EXPECT_EQ(r.out, "QVXRR024E Remote commands are not offered on this managed system's type.\n");
    EXPECT_EQ(r.status, 6);
    // Checked after the commands above, the timed-out one included: the agent must have cleared
    // its response folder each time.
    EXPECT_EQ(shellOutput("ls -A " + *dir_ + "/resp"), "") << "no response file left";
}

TEST_F(QvxctlTransfer, TraceSettingsMessagesAndExitStatuses)
{
    const std::string n = kPlugNode;
    // The first cases are one sequence on shared state: set, show, replace, show, restore, show.
    // An unset property is shown as a single blank, hence two blanks before the line end. Length
    // limits are tested one over: 1025, 65 and 33 characters. Where "ERROR DETAIL" comes before
    // -p, the property is not yet known when the second value is met, so the message has a blank
    // in place of its name.
    const std::vector<QvxCase> cases = {
        {{"showdiag", "-m", n, "-p", "YJT_DEBUG"}, "QVXSD000I The trace property YJT_DEBUG of " + n + " is set to:  \n", 0},
        {{"assigndiag", "-m", n, "-p", "qvx_debug", "-o", "ERROR"}, "QVXAD000I The trace setting was changed.\n", 0},
        {{"showdiag", "-M", n, "--property", "QVX_DEBUG"}, "QVXSD000I The trace property QVX_DEBUG of " + n + " is set to: ERROR\n", 0},
        {{"assigndiag", "-m", n, "-p", "QVX_DEBUG", "-o", "a@b@@c"}, "QVXAD000I The trace setting was changed.\n", 0},
        {{"showdiag", "-m", n, "-p", "QVX_DEBUG"}, "QVXSD000I The trace property QVX_DEBUG of " + n + " is set to: a@b@@c\n", 0},
        {{"assigndiag", "-m", n, "-p", "QVX_DEBUG", "-r"}, "QVXAD000I The trace setting was changed.\n", 0},
        {{"showdiag", "-m", n, "-p", "QVX_DEBUG"}, "QVXSD000I The trace property QVX_DEBUG of " + n + " is set to:  \n", 0},
        {{"assigndiag", "-m", n, "-p", "QVX_DEBUG", "-r", "-o", "ERROR"},
         "QVXAD246W The trace setting was restored; -o and -d were not used.\n", 0},
        {{"assigndiag", "-m", "nosuch", "-p", "QVX_DEBUG", "-r", "-o", "ERROR"},
         "QVXAD101E The managed system nosuch is not known to the hub.\n", 6},
        {{"assigndiag", "-m", n, "-p", "YWN_TRC1", "-o", "(((no grammar"},
         "QVXAD243E The agent refused the value (((no grammar of the trace property YWN_TRC1.\n", 6},
        {{"assigndiag", "-m", n, "-p", "QVX_DEBUG", "-o", "ERROR", "DETAIL"},
         "QVXAD043E The setting of QVX_DEBUG takes one value: quote a value that holds blanks.\n", 1},
        {{"assigndiag", "-m", n, "-o", "ERROR", "DETAIL", "-p", "QVX_DEBUG"},
         "QVXAD043E The setting of   takes one value: quote a value that holds blanks.\n", 1},
        {{"assigndiag", "-m", n, "-p", "QVX_DEBUG", "-o", std::string(1025, 'v')},
         "QVXAD044E The setting of QVX_DEBUG is longer than 1024 characters.\n", 1},
        {{"assigndiag", "-m", n, "-p", "QVX_DEBUG", "-o", "x", "-d", std::string(65, 'd')},
         "QVXAD045E The description is longer than 64 characters.\n", 1},
        {{"assigndiag", "-m", n, "-p", "QVX_DEBUGX", "-o", "x"},
         "QVXAD046E The trace property is not one that can be set or shown.\n", 1},
        {{"assigndiag", "-m", std::string(33, 'm'), "-p", "QVX_DEBUG", "-o", "x"},
         "QVXAD015E The managed-system name is longer than 32 characters.\n", 1},
        {{"assigndiag", "-m", n, "-p", "QVX_DEBUG"}, "QVXAD042E The trace property QVX_DEBUG needs a new setting (-o) or -r.\n", 1},
        {{"assigndiag", "-m", n, "-o", "x"}, "QVXAD041E The trace property is missing: give it with -p.\n", 1},
        {{"showdiag", "-p", "QVX_DEBUG"}, "QVXSD010E The managed system is missing: give it with -m.\n", 1},
        {{"showdiag", "-m", n, "-p", "QVX_DEBUG"},
         "QVXSD001E You are not logged in to the hub: run qvxctl login -s URL -u USER.\n", 2, "none"},
        {{"showdiag", "-m", n, "-p", "QVX_DEBUG"}, "QVXSD128E The hub is offline.\n", 4, "dead"},
    };
    expectCases(cases, qvx);

    // The hub itself.
    QvxRun r = qvx({"assigndiag", "-m", "HUB", "-p", "YRP_DEBUG", "-o", "on"});
    // The same commands address the hub by its own name, and the value is read back to show that
    // it was stored and not just accepted.
    EXPECT_EQ(r.out, "QVXAD000I The trace setting was changed.\n");
    r = qvx({"showdiag", "-m", "HUB", "-p", "YRP_DEBUG"});
    EXPECT_EQ(r.out, "QVXSD000I The trace property YRP_DEBUG of HUB is set to: on\n");
    // "*HUB" travels as the target and its thru node; the hub's relay takes its own trace
    // settings under that name too.
    const std::string relayBefore = readFile(*dir_ + "/hub/relay.log");
    r = qvx({"assigndiag", "-m", "*HUB", "-p", "YRP_DEBUG", "-o", "off"});
    EXPECT_EQ(r.out, "QVXAD000I The trace setting was changed.\n");
    r = qvx({"showdiag", "-m", "*HUB", "-p", "YRP_DEBUG"});
    EXPECT_EQ(r.out, "QVXSD000I The trace property YRP_DEBUG of *HUB is set to: off\n");
    // The search starts at the log's earlier length, so only entries written by these two commands
    // count.
    EXPECT_NE(readFile(*dir_ + "/hub/relay.log").find("\"node\":\"*HUB\"", relayBefore.size()), std::string::npos);
}

// The readiness checks over rows seeded into the hub's tables, as the commands report them.
TEST_F(QvxctlTransfer, ReadinessOverSeededRows)
{
    // The seeded rows stay in the hub's database for the rest of the suite, so their node names
    // must not be used elsewhere for anything else.
    hubseed::NodeSeed seed;
    seed.readinessRows();
    db(seed.sql);
    const std::string src = "/etc/hostname", to = f("never");
    // Status 3 stands for a node that is too old or at a back level, 6 and 7 for other refusals.
    // The same node can be refused differently by different commands: behind2 gives an internal
    // error for a fetch and the subnode message for a trace request.
    const std::vector<QvxCase> cases = {
        {{"showdiag", "-m", "old1", "-p", "QVX_DEBUG"}, "QVXSD241E The managed system old1 is too old to list its trace settings.\n", 3},
        {{"assigndiag", "-m", "old1", "-p", "QVX_DEBUG", "-o", "x"},
         "QVXAD242E The managed system old1 is too old to change its trace settings.\n", 3},
        {{"showdiag", "-m", "nostd", "-p", "QVX_DEBUG"},
         "QVXSD049E The managed system nostd cannot be the target of a trace request.\n", 6},
        {{"showdiag", "-m", "std", "-p", "QVX_DEBUG"}, "QVXSD103E The agent is at a back level and does not offer transfers.\n", 3},
        {{"runremote", "-m", "norc", "-c", "ls"}, "QVXRR103E The agent is at a back level and does not offer transfers.\n", 3},
        {{"fetchfile", "-m", "behind2", "-s", src, "-d", to}, "QVXFF099E The command met an internal error.\n", 6},
        {{"showdiag", "-m", "behind2", "-p", "QVX_DEBUG"}, "QVXSD040E A subnode cannot be the target of a trace request.\n", 6},
        {{"fetchfile", "-m", "behind3", "-s", src, "-d", to},
         "QVXFF125E The remote hub server of the managed system does not have the transfer feature.\n", 7},
    };
    expectCases(cases, qvx);
    // Transfer security: a lower-case y passes the readiness checks and the hub's relay alike.
    // Without the hub's node-list row the hub query finds none.
    db("UPDATE TSYSVAR SET VALUE = 'yes' WHERE NAME = 'XFR_HUBREX_SECURE'");
    // No -f is given, so the success also shows that none of the refused fetches above created
    // this target.
    QvxRun r = qvx({"fetchfile", "-m", kPlugNode, "-s", src, "-d", to});
    EXPECT_EQ(r.out, "QVXFF000I The file was fetched.\n");
    db("UPDATE TSYSVAR SET VALUE = 'Y' WHERE NAME = 'XFR_HUBREX_SECURE'");
    db("UPDATE TNODELST SET NODELIST = '*HUBX' WHERE NODELIST = '*HUB'");
    // The row is renamed rather than deleted, so the reverse update restores it in full. The
    // target is a new name because the fetch before has created the other one.
    r = qvx({"fetchfile", "-m", kPlugNode, "-s", src, "-d", f("never2")});
    db("UPDATE TNODELST SET NODELIST = '*HUB' WHERE NODELIST = '*HUBX'");
    EXPECT_EQ(r.out, "QVXFF100E The request was malformed or failed inside the transfer service, or the service is "
                     "not deployed on the target.\n");
    EXPECT_EQ(r.status, 8);
}

} // namespace qvxctltransfer

namespace qvxctltransfer {

// A fetch that meets a busy hub, or a full disk where its temporary file goes, says why and
// what to do; nothing is left at the target.
TEST_F(QvxctlTransfer, ABusyHubAndAFullDiskSayWhyAndWhatToDo)
{
    const std::string n = kPlugNode;
    // Larger than the 64 KiB (65536 bytes) of the small file system used below, so the temporary
    // file cannot fit there.
    writeFile(f("big.src"), std::string(300000, 'b'));
    ASSERT_TRUE(sh(binDir() + "/qvxhub ctl --home " + *dir_ + "/hub busy 20 >/dev/null"));
    // One retry with no pause between tries, so the command gives up quickly instead of waiting
    // for the hub to become free.
    QvxRun busy = qvx({"fetchfile", "-m", n, "-s", f("big.src"), "-d", f("busy.got")}, "qvx",
                      {{"XFR_MAX_RETRY", "1"}, {"XFR_MIN_RETRY_INTERVAL", "0"}});
    // Lifted before the checks, since the next fetch has to get through the hub to reach the disk
    // error.
    ASSERT_TRUE(sh(binDir() + "/qvxhub ctl --home " + *dir_ + "/hub busy 0 >/dev/null"));
    EXPECT_EQ(busy.out, "QVXFF111E The hub is too busy; try again later.\n");
    EXPECT_EQ(busy.status, 8);
    // The target's folder on a 64 KiB file system of the command's own mount namespace.
    mkdir(f("full").c_str(), 0700);
    // The mount is private to this command's namespace and disappears with it, so neither the
    // agent nor other tests see it and nothing has to be unmounted. exec replaces the shell with
    // qvxctl, so the status returned is qvxctl's own.
    Result full = run({"/usr/bin/unshare", "-m", "--propagation", "private", "/bin/sh", "-c",
                       "mount -t tmpfs -o size=64k tmpfs " + f("full") + " && exec " + binDir() + "/qvxctl fetchfile -m " +
                           n + " -s " + f("big.src") + " -d " + f("full/x")},
                      qvxEnv("qvx"), 60);
    // Mounting needs privileges a test run may not have. The message from mount on standard error
    // tells that apart from a failure of qvxctl, and the test is then skipped.
    if (full.err.find("mount:") != std::string::npos) GTEST_SKIP() << "no tmpfs mount here: " << full.err;
    EXPECT_EQ(full.out, "QVXFF234E The temporary file cannot be written beside the local file (-d): its file system is "
                        "full or its folder is not writable; free room there or choose another -d.\n");
    EXPECT_EQ(full.exit.status, 7) << full.err;
    struct stat st;
    // Only the busy fetch's target can be looked for from here; the other lay on the file system
    // that went away with the command.
    EXPECT_NE(stat(f("busy.got").c_str(), &st), 0);
}

} // namespace qvxctltransfer
