// The request library with a real hub and agent: XFR_Request (through xfrcmdcli) asks the SOAP
// peer of the SOAP library's tests, playing the hub's SQL service from canned rows, whether the
// transfer can run, and then moves files and a command's response file through qvxhub to the
// agent that loaded XFRAGF.
#include "hub_seed_helper.h"
#include "process_helper.h"
#include "testca.h"

#include <gtest/gtest.h>

#include <csignal>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <utility>
#include <sys/stat.h>

namespace xfrcmdagent {

using namespace e2e;

// Runs one hub, one agent and one SOAP peer as separate processes and shares them between the
// tests. A test calls cli, which starts xfrcmdcli, and then looks at the printed JSON, the files
// on disk and the logs. In the first two tests answer writes the table given to the peer and
// received returns the peer's log, so answer has to come before the request. The last test asks
// the hub's own SOAP service instead and changes rows in the hub's database through db, so a
// changed row must be put back before a later check depends on it.
const std::string kCmdNode = "xfrc1:xfrhost:K07";

// Escapes just the double quote and the backslash: N"ls" becomes "N\"ls\"". Control characters
// pass through as they are, so callers must not hand in a text with a newline.
std::string cmdJson(const std::string &s)
{
    std::string out = "\"";
    for (char c : s) {
        if (c == '"' || c == '\\') out += '\\';
        out += c;
    }
    return out + "\"";
}

// Builds the canned reply to one statement; a single row comes out as {"rows": [{"NODE": "HUB"}]}.
// Pairs in a vector keep the columns in the order written, and numbers go out as strings too, such
// as "3".
std::string cmdRows(const std::vector<std::vector<std::pair<std::string, std::string>>> &rows)
{
    std::string out = "{\"rows\": [";
    for (size_t r = 0; r < rows.size(); ++r) {
        out += r ? ", {" : "{";
        for (size_t c = 0; c < rows[r].size(); ++c)
            out += (c ? ", " : "") + cmdJson(rows[r][c].first) + ": " + cmdJson(rows[r][c].second);
        out += "}";
    }
    return out + "]}";
}

// The processes sit in static members, so start-up runs once and the tests share one database, one
// agent and one files directory. A test therefore needs its own file names, or has to clear a file
// before looking for it.
class XfrcmdAgent : public ::testing::Test {
protected:
    // The order matters: certificates and the user come before the hub, and the hub's address
    // before the agent that is given it. A failed ASSERT returns from here at once and leaves the
    // later pointers null.
    static void SetUpTestSuite()
    {
        dir_ = new std::string(makeTempDir("xfrcmd-agent"));
        for (const char *sub : {"/pki", "/hub", "/files", "/resp"}) mkdir((*dir_ + sub).c_str(), 0700);
        ca_ = new testca::Ca("Xfrcmd Agent CA", *dir_ + "/pki");
        ASSERT_TRUE(ca_->ok());
        // The names issued here must match the YRP_TRUSTED_PEERS settings below: the hub lists
        // kCmdNode and the agent lists HUB.
        testca::Issued hubCert = ca_->issue("HUB", {"IP:127.0.0.1"}, "hub");
        testca::Issued agentCert = ca_->issue(kCmdNode, {"IP:127.0.0.1"}, "agent");
        client_ = new testca::Issued(ca_->issue("xfrcmdcli", {}, "client"));
        testca::Issued soapCert = ca_->issue("soap", {"IP:127.0.0.1"}, "soap");
        ASSERT_TRUE(sh("echo alice-pw | QVXHUB_SCRYPT_LOG2N=10 " + binDir() + "/qvxhub user add --home " + *dir_ +
                       "/hub alice --rights transfer,trace,command"));
        // The hub's own status row, which an execute action's server look-up reads.
        writeFile(*dir_ + "/hub-seed.sql",
                  "INSERT OR REPLACE INTO INODESTS (NODE, THRUNODE, NODETYPE, PRODUCT, VERSION, AFFINITIES, JQONLINE)"
                  " VALUES ('HUB', 'HUB', 'M', 'MS', '06.30.00', '0000000080000000000000000000000000000100000', 'Y');\n");
        hub_ = new Process({binDir() + "/qvxhub", "--home", *dir_ + "/hub", "--seed", *dir_ + "/hub-seed.sql"},
                           {{"YRP_CA_FILE", ca_->caFile()}, {"YRP_CERT_FILE", hubCert.cert},
                            {"YRP_KEY_FILE", hubCert.key}, {"YRP_TRUSTED_PEERS", kCmdNode}, {"YRP_LB_LEASE", "2"}},
                           *dir_);
        // Waiting for the closing bracket together with the newline makes sure the address cut out
        // below has been printed in full.
        ASSERT_TRUE(eventually(20, [] { return hub_->out().find("]\n") != std::string::npos; })) << hub_->err();
        std::string out = hub_->out();
        size_t at = out.find("tls:");
        std::string hubAddr = out.substr(at, out.find(']', at) + 1 - at);
        // The argument xfrc1 and ZVAFX_HOSTNAME are the first two parts of kCmdNode, so they have
        // to change together with it.
        agent_ = new TestAgent(*dir_, "xfrc1", std::string(TEST_DATA_DIR) + "/transfer_agent.xml",
                               {{"YRP_CA_FILE", ca_->caFile()}, {"YRP_CERT_FILE", agentCert.cert},
                                {"YRP_KEY_FILE", agentCert.key}, {"AGF_EXTENSION_MODULES", "XFRAGF"},
                                {"AGF_HUB_HOST", hubAddr}, {"YRP_TRUSTED_PEERS", "HUB"}, {"ZVAFX_HOSTNAME", "xfrhost"},
                                {"YRP_LB_LEASE", "2"}, {"AGF_OPLOG_FILE", *dir_ + "/oplog"},
                                {"AGF_RESPFILE_DIR", *dir_ + "/resp"}});
        ASSERT_TRUE(agentAnswers(agent_->control(), 30)) << readFile(*dir_ + "/trace.log");
        // An agent that answers is not yet one the hub has recorded, so this waits until the hub's
        // database marks the node online. sqlite3 ends the row with a newline, hence the
        // comparison with Y and a newline.
        ASSERT_TRUE(eventually(20, [] {
            return shellOutput("sqlite3 " + *dir_ + "/hub/jqsrv.db \"SELECT JQONLINE FROM INODESTS WHERE NODE = '" +
                               kCmdNode + "'\"") == "Y\n";
        }));
        table_ = new std::string(*dir_ + "/table.json");
        writeFile(*table_, "{}");
        peer_ = new Process({"/usr/bin/env", "python3", sourceDir() + "/platform/yss/test/soap_peer.py", soapCert.cert, soapCert.key,
                             *table_},
                            {}, *dir_);
        ASSERT_TRUE(eventually(20, [] { return peer_->out().find("READY ") != std::string::npos; })) << peer_->err();
        // READY and its space are six characters: for "READY 8443" the newline is at 10, so four
        // characters from position 6 give the port, 8443.
        url_ = new std::string("https://127.0.0.1:" + peer_->out().substr(6, peer_->out().find('\n') - 6) +
                               "///hbx/soap");
    }
    // The null checks cover a set-up that stopped early. The agent is stopped before the hub it is
    // connected to.
    static void TearDownTestSuite()
    {
        // The comma operator keeps both calls under the one if; a semicolon in its place would run
        // wait on a null pointer.
        if (peer_) peer_->signal(SIGTERM), peer_->wait(10);
        if (agent_) agent_->stop();
        if (hub_) hub_->signal(SIGTERM), hub_->wait(10);
        delete peer_;
        delete agent_;
        delete hub_;
        delete client_;
        delete ca_;
        delete table_;
        delete url_;
        delete dir_;
    }

    // Does not double a quote inside the value, so it suits only values without one.
    static std::string lit(const std::string &v) { return "'" + v + "'"; }
    // The hub and the agent ready for transfers and commands, with extra statements.
    static void answer(const std::map<std::string, std::string> &extra, const std::string &security = "Y")
    {
        const std::string hubAff = "0000000080000000000000000000000000000100000";
        const std::string agentAff = "0000000000000000000000000000000000000300002";
        // A key is the whole SQL text, down to spacing and the final semicolon. If the library
        // words a query differently, the key here has to follow.
        std::map<std::string, std::string> table = {
            {"SELECT NODE, AFFINITIES FROM JQSRV.TNODELST WHERE NODELIST = '*HUB';",
             cmdRows({{{"NODE", "HUB"}, {"AFFINITIES", hubAff}}})},
            {"SELECT VALUE FROM JQSRV.TSYSVAR WHERE NAME = 'XFR_HUBREX_SECURE';", cmdRows({{{"VALUE", security}}})},
            {"SELECT THRUNODE, AFFINITIES, VERSION, JQONLINE FROM JQSRV.INODESTS WHERE NODE = " + lit(kCmdNode) + ";",
             cmdRows({{{"THRUNODE", "HUB"}, {"AFFINITIES", agentAff}, {"VERSION", "06.23.02"}, {"JQONLINE", "Y"}}})},
            {"SELECT NODELIST FROM JQSRV.TNODELST WHERE NODE = 'HUB' AND NODETYPE = 'M';",
             cmdRows({{{"NODELIST", "*ALL_HBX"}}})},
        };
        // Assignment replaces a default row when a test passes the same statement, so extra can
        // override as well as add.
        for (const auto &[k, v] : extra) table[k] = v;
        std::string out = "{";
        // The size is 1 while out holds just the opening brace, which leaves the comma out before
        // the first entry. The answer goes in unquoted because cmdRows already made it JSON.
        for (const auto &[sql, a] : table) out += (out.size() > 1 ? ", " : "") + cmdJson(sql) + ": " + a;
        writeFile(*table_ + ".tmp", out + "}");
        // The peer is running, so the table is written beside the real one and renamed over it: a
        // reader sees the old table or the new one, never half of one.
        std::rename((*table_ + ".tmp").c_str(), table_->c_str());
        // Removing the log makes received return just the statements that follow this call.
        std::remove((*table_ + ".log").c_str());
    }
    static std::string received() { return readFile(*table_ + ".log"); }

    // A setting of hub.env, "" when it is not there.
    static std::string hubEnv(const std::string &name)
    {
        std::string env = readFile(*dir_ + "/hub/hub.env");
        size_t at = env.find(name + "=");
        // A match in the middle of a line belongs to a longer name: CA_FILE would be found inside
        // QVXHUB_CA_FILE=, and counts as not there.
        if (at == std::string::npos || (at > 0 && env[at - 1] != '\n')) return "";
        // For "A=xy" at position 0 the line end is at 4, and 4 - 0 - 1 - 1 leaves the two
        // characters of the value.
        return env.substr(at + name.size() + 1, env.find('\n', at) - at - name.size() - 1);
    }
    static std::string db(const std::string &statement)
    {
        // The statement stands in double quotes for the shell, so it may use single quotes but no
        // double quotes, dollar signs or backticks. The timeout lets sqlite3 wait up to five
        // seconds for a lock the running hub holds.
        return shellOutput("sqlite3 -cmd '.timeout 5000' " + *dir_ + "/hub/jqsrv.db \"" + statement + "\"");
    }

    // xfrcmdcli with hub.env's settings, logged in as alice; the SOAP peer's URL unless another
    // is given (with the CA its certificate chains to).
    static std::string cli(const std::string &args, const std::string &url = "", const std::string &caFile = "")
    {
        // The lines of hub.env become assignments for env, so their values must not contain
        // spaces, and being later they win over the ones before them. args comes last for the same
        // reason: xfrcmdcli keeps the last value of an option, so an --msn in args replaces
        // kCmdNode.
        std::string cmd = "echo alice-pw | env YSS_CA_FILE=" + (caFile.empty() ? ca_->caFile() : caFile) +
                          " YRP_CA_FILE=" + ca_->caFile() +
                          " YRP_CERT_FILE=" + client_->cert + " YRP_KEY_FILE=" + client_->key + " $(cat " + *dir_ +
                          "/hub/hub.env | tr '\\n' ' ') " + binDir() + "/xfrcmdcli --login alice --url '" + (url.empty() ? *url_ : url) +
                          "' --msn " + kCmdNode + " --user alice --password alice-pw " + args + " 2>>" + *dir_ +
                          "/cli.err";
        return shellOutput(cmd);
    }
    static std::string f(const std::string &name) { return *dir_ + "/files/" + name; }

    // Static storage starts these as null, which is how TearDownTestSuite knows what was started.
    static inline std::string *dir_, *table_, *url_;
    static inline testca::Ca *ca_;
    static inline testca::Issued *client_;
    static inline Process *hub_, *peer_;
    static inline TestAgent *agent_;
};

TEST_F(XfrcmdAgent, FetchesAndPushesOnceTheHubAnswersReady)
{
    std::string data;
    // The low eight bits of each result become the byte: 0, then 7919 >> 3 = 989, which is 221.
    // The data holds NUL and non-text bytes, so a transfer that treated it as text would show.
    for (int i = 0; i < 30000; ++i) data += static_cast<char>((i * 7919) >> 3);
    writeFile(f("src.bin"), data);
    answer({});
    std::string out = cli("fetch --source " + f("src.bin") + " --target " + f("got.bin"));
    EXPECT_NE(out.find("\"rc\":0,\"thru\":\"HUB\""), std::string::npos) << out << readFile(*dir_ + "/cli.err");
    EXPECT_EQ(readFile(f("got.bin")), data);
    // Sends the fetched copy back, so the comparison of back.bin with data covers both directions.
    out = cli("push --source " + f("got.bin") + " --target " + f("back.bin"));
    EXPECT_NE(out.find("\"rc\":0,"), std::string::npos) << out;
    EXPECT_EQ(readFile(f("back.bin")), data);
    EXPECT_NE(received().find("XFR_HUBREX_SECURE"), std::string::npos);

    // Transfer security off at the hub: refused before any call reaches the hub's relay.
    // The hub logs a call once its answer went: the log is read once the last call's line is in.
    std::string relay = readFile(*dir_ + "/hub/relay.log");
    eventually(5, [&] {
        pause(0.2);
        std::string now = readFile(*dir_ + "/hub/relay.log");
        // exchange stores the new text and returns the previous one, so this is true once two
        // reads 0.2 seconds apart agree. relay is then the baseline for the comparison after the
        // refused request.
        return std::exchange(relay, now) == now;
    });
    answer({}, "N");
    out = cli("fetch --source " + f("src.bin") + " --target " + f("never.bin"));
    // The comma is part of the search text, so that 240 would not pass for 24.
    EXPECT_NE(out.find("\"rc\":24,"), std::string::npos) << out;
    EXPECT_EQ(readFile(*dir_ + "/hub/relay.log"), relay);
    struct stat st;
    EXPECT_NE(stat(f("never.bin").c_str(), &st), 0);
}

TEST_F(XfrcmdAgent, ACommandsResponseFileIsFetchedFromTheAgentAndItsRemovalAsked)
{
    // Must give the library's SQL text exactly. No --timeout is passed, so the block holds 0 while
    // the statement carries 600, and --options 0x0501 appears as OPTIONS = 5, the value without
    // its low byte.
    auto statement = [](const std::string &command, int options, const std::string &tail) {
        return "SELECT RESULT, RESPFILE, REQSTATUS FROM JQSRV.CLACTRMT AT ('HUB') WHERE SYSTEM.PARMA('TIMEOUT', '600', 3)"
               " AND ORIGINNODE = " +
               lit(kCmdNode) + " AND CLCMD2 = N\"" + command + "\" AND OPTIONS = " + std::to_string(options) + tail + ";";
    };
    writeFile(f("resp.out"), "line one\nline two\n");
    // The second file is never created, which makes the fetch fail after the command itself has
    // succeeded.
    for (const std::string &respfile : {f("resp.out"), f("missing.out")}) {
        answer({{statement("ls -l", 5, ""), cmdRows({{{"RESULT", "3"}, {"RESPFILE", respfile}, {"REQSTATUS", "0"}}})},
                {statement("DELETE_RESPFILE", 16, " AND RESPFILE = " + lit(respfile)),
                 cmdRows({{{"RESULT", "0"}, {"RESPFILE", respfile}, {"REQSTATUS", "0"}}})}});
        // Clears the copy of an earlier round, so a match below comes from this fetch.
        unlink(f("local.out").c_str());
        std::string out = cli("exec --command 'ls -l' --options 0x0501 --target " + f("local.out"));
        if (respfile == f("resp.out")) {
            // The canned RESULT of 3 is the command's own status and comes back as command_status,
            // while rc stays 0 because the request worked.
            EXPECT_NE(out.find("\"rc\":0,\"thru\":\"HUB\",\"sql1_status\":0,\"command_status\":3,\"performed\":1"),
                      std::string::npos)
                << out << readFile(*dir_ + "/cli.err");
            EXPECT_EQ(readFile(f("local.out")), "line one\nline two\n");
            EXPECT_NE(out.find("\"resolved_target\":" + cmdJson(f("local.out"))), std::string::npos) << out;
        } else {
            EXPECT_NE(out.find("\"rc\":4045275140,"), std::string::npos) << "0xF11E0004, cannot read: " << out;
            // The command counts as performed even though its output could not be fetched.
            EXPECT_NE(out.find("\"performed\":1"), std::string::npos) << out;
        }
        std::string log = received();
        // The log holds the statement as JSON, so its double quotes are searched for with a
        // backslash in front.
        EXPECT_NE(log.find("N\\\"DELETE_RESPFILE\\\" AND OPTIONS = 16 AND RESPFILE = '" + respfile + "'"),
                  std::string::npos)
            << "removed whether or not the fetch worked: " << log;
    }
}

// With the hub's own SOAP service (when this hub serves one): the readiness queries, remote
// commands run by the agent with their response files fetched and removed, execute actions
// through the agent's take-action callback, and the readiness checks over seeded rows.
TEST_F(XfrcmdAgent, RequestsAgainstTheHubsOwnSoapService)
{
    const std::string soap = hubEnv("QVXHUB_SOAP_URL"), soapCa = hubEnv("QVXHUB_CA_FILE");
    if (soap.empty()) GTEST_SKIP() << "this hub serves no SOAP";
    const std::string url = soap + "///hbx/soap";
    writeFile(f("hub-src.txt"), "through the hub\n");
    std::string out = cli("fetch --source " + f("hub-src.txt") + " --target " + f("hub-got.txt"), url, soapCa);
    EXPECT_NE(out.find("\"rc\":0,\"thru\":\"HUB\""), std::string::npos) << out << readFile(*dir_ + "/cli.err");
    EXPECT_EQ(readFile(f("hub-got.txt")), "through the hub\n");

    // A command's standard output, fetched in text mode into a local file; the agent's response
    // file removed.
    out = cli("exec --command 'echo \"it'\\''s\" }; exit 3' --options 0x0101 --timeout 30 --target " + f("hub-out.txt"),
              url, soapCa);
    // The shell joins the pieces around the escaped apostrophe, so the command is echo "it's" };
    // exit 3. Both kinds of quote and the brace have to survive the SQL text, and the exit code
    // returns as command_status.
    EXPECT_NE(out.find("\"rc\":0,\"thru\":\"HUB\",\"sql1_status\":0,\"command_status\":3,\"performed\":1"),
              std::string::npos)
        << out << readFile(*dir_ + "/cli.err");
    EXPECT_EQ(readFile(f("hub-out.txt")), "it's }\n");
    // ls -A also lists names that start with a dot, so empty output means an empty directory.
    EXPECT_EQ(shellOutput("ls -A " + *dir_ + "/resp"), "") << "no response file left";
    // A command the agent refuses to place: its request status, nothing performed.
    writeFile(f("taken.txt"), "taken\n");
    out = cli("exec --command 'echo x' --options 0x0100 --source " + f("taken.txt"), url, soapCa);
    EXPECT_NE(out.find("\"rc\":10,\"thru\":\"HUB\",\"sql1_status\":556728323,\"command_status\":0,\"performed\":0"),
              std::string::npos)
        << "0x212F0003, the file is there: " << out;
    // Unchanged content shows that the refusal came before anything was written over the existing
    // file.
    EXPECT_EQ(readFile(f("taken.txt")), "taken\n");

    // A plain execute action runs through the take-action callback.
    out = cli("action --command 'exit 0'", url, soapCa);
    // action_status tells which way an action went: 1 for this plain one, 23 below for a plain one
    // that was given options, and 0 when it ran as an execute command.
    EXPECT_NE(out.find("\"rc\":0,\"thru\":\"HUB\",\"sql1_status\":0,\"command_status\":0,\"performed\":1,"
                       "\"action_status\":1"),
              std::string::npos)
        << out << readFile(*dir_ + "/cli.err");
    // An action with options on a hub without the transfer feature stays a plain action.
    const std::string hubAff = db("SELECT AFFINITIES FROM TNODELST WHERE NODELIST = '*HUB'");
    // Without the old value the row could not be restored after the next request.
    ASSERT_FALSE(hubAff.empty());
    db("UPDATE TNODELST SET AFFINITIES = '" + std::string(43, '0') + "' WHERE NODELIST = '*HUB'");
    out = cli("action --command 'exit 0' --options 0x0100 --target " + f("never.out"), url, soapCa);
    // Restored before the checks, so that later requests see the feature again. The output of
    // sqlite3 ends with a newline, which must not go into the column.
    db("UPDATE TNODELST SET AFFINITIES = '" + hubAff.substr(0, hubAff.find('\n')) + "' WHERE NODELIST = '*HUB'");
    EXPECT_NE(out.find("\"rc\":0,\"thru\":\"HUB\""), std::string::npos) << out << readFile(*dir_ + "/cli.err");
    EXPECT_NE(out.find("\"performed\":1,\"action_status\":23"), std::string::npos) << out;
    // With the feature back, the same action runs as an execute command.
    out = cli("action --command 'echo as a command' --options 0x0101 --timeout 30 --target " + f("as-command.out"), url,
              soapCa);
    EXPECT_NE(out.find("\"rc\":0,"), std::string::npos) << out << readFile(*dir_ + "/cli.err");
    EXPECT_NE(out.find("\"action_status\":0"), std::string::npos) << out;
    EXPECT_EQ(readFile(f("as-command.out")), "as a command\n");
    const std::string log = readFile(*dir_ + "/hub/statements.jsonl");
    // Requests carry the password in their block, yet the hub's statement log must not show it.
    EXPECT_EQ(log.find("alice-pw"), std::string::npos);

    // The readiness checks over rows seeded into the hub's own tables. The nodes report
    // through remote servers, which the hub leaves as they are; a request that passes the checks
    // goes on to the relay, which does not know them.
    hubseed::NodeSeed seed;
    seed.readinessRows();
    const std::string &all = hubseed::kAllAffinities;
    seed.list("PROXY1", "*ALL_HBX");
    seed.node("ok1", "RTEMS1", all, "06.23.02", "Y");
    seed.node("off1", "RTEMS1", hubseed::kNoAffinities, "06.23.02", "N");
    // The versions of old2 and new1 lie on either side of what a trace request accepts: 06.22.09
    // is refused in the table below and 07.00.00 passes.
    seed.node("old2", "RTEMS1", all, "06.22.09", "Y");
    seed.node("new1", "RTEMS1", all, "07.00.00", "Y");
    seed.node("PROXY1", "RTEMS1", all, "06.23.02", "Y");
    // sub1 reports to PROXY1, which itself reports to RTEMS1, so the route has to be followed one
    // step further; the case below expects RTEMS1.
    seed.node("sub1", "PROXY1", all, "06.23.02", "Y");
    // Written while the hub runs; the requests below must find the rows without a restart.
    db(seed.sql);
    auto rc = [](const std::string &out) {
        // The search text is five characters long, so the number starts at at + 5 and stoll stops
        // at the comma. long long keeps a status such as 0xF11E0041 positive, and -1 stands for
        // output without a result.
        size_t at = out.find("\"rc\":");
        return at == std::string::npos ? -1LL : std::stoll(out.substr(at + 5));
    };
    auto request = [&](const std::string &op, const std::string &msn) {
        // The branch for set and list passes the operation name through and gives both the same
        // variable and value.
        std::string args = op == "fetch" ? "fetch --source /etc/hostname --target " + f("r-" + msn)
                           : op == "exec" ? "exec --command ls"
                                          : op + " --var KBB_RAS1 --value ERROR";
        std::string out = cli(args + " --msn " + msn, url, soapCa);
        unlink(f("r-" + msn).c_str());
        return out;
    };
    struct Case {
        const char *op, *msn;
        long long rc; // -2: past the checks, the relay's status
        const char *thru;
    };
    // Some nodes appear twice because the checks depend on the request: norc stops exec with 6 but
    // lets fetch through, and old1 gives a different status for list and for set.
    const Case cases[] = {
        {"fetch", "ok1", -2, "RTEMS1"},
        {"fetch", "off1", 5, ""},
        {"list", "old1", 0xF11E0041, ""},
        {"set", "old1", 0xF11E0042, ""},
        {"list", "old2", 0xF11E0041, ""},
        {"list", "new1", -2, "RTEMS1"},
        {"list", "nostd", 49, ""},
        {"list", "std", 6, ""},
        {"exec", "norc", 6, ""},
        {"fetch", "norc", -2, "RTEMS1"},
        {"fetch", "behind2", 40, ""},
        {"fetch", "behind3", 25, ""},
        {"fetch", "sub1", -2, "RTEMS1"},
        {"fetch", "nosuch", 4, ""},
    };
    for (const Case &c : cases) {
        std::string out = request(c.op, c.msn);
        long long got = rc(out);
        if (c.rc == -2) {
            // Refusals such as 5 or 40 are small numbers, but 0xF11E0041 is above the limit too,
            // so the resolved thru node is checked as well.
            EXPECT_GT(got, 0xFFFF) << c.op << " " << c.msn << ": " << out;
            EXPECT_NE(out.find("\"thru\":\"" + std::string(c.thru) + "\""), std::string::npos) << out;
        } else {
            EXPECT_EQ(got, c.rc) << c.op << " " << c.msn << ": " << out;
        }
    }
    // The hub's transfer security: a lower-case y passes, N refuses transfers but not traces.
    db("UPDATE TSYSVAR SET VALUE = 'yes' WHERE NAME = 'XFR_HUBREX_SECURE'");
    EXPECT_GT(rc(request("fetch", "ok1")), 0xFFFF);
    db("UPDATE TSYSVAR SET VALUE = 'N' WHERE NAME = 'XFR_HUBREX_SECURE'");
    EXPECT_EQ(rc(request("fetch", "ok1")), 24);
    EXPECT_GT(rc(request("list", "new1")), 0xFFFF);
    // Put back so that the next refusal can be blamed on the node-list row and not on the security
    // setting.
    db("UPDATE TSYSVAR SET VALUE = 'Y' WHERE NAME = 'XFR_HUBREX_SECURE'");
    // Without the hub's node-list row the hub query finds no tag.
    db("UPDATE TNODELST SET NODELIST = '*HUBX' WHERE NODELIST = '*HUB'");
    EXPECT_EQ(rc(request("fetch", "ok1")), 27);
    db("UPDATE TNODELST SET NODELIST = '*HUB' WHERE NODELIST = '*HUBX'");
    // Passing again after the row is restored shows that its absence alone caused the 27.
    EXPECT_GT(rc(request("fetch", "ok1")), 0xFFFF);
}

} // namespace xfrcmdagent
