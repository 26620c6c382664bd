// The hub stand-in with a running agent: qvxhub holds the broker the agent registers at, keeps
// its node online in jqsrv.db, and relays xfrraw's logged-in calls to it.
#include "control_client.h"
#include "process_helper.h"
#include "test_ports.h"
#include "testca.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace hubrelay {

using namespace e2e;

const std::string kHubNode = "hub1:xfrhost:K07"; // the origin node of the suite's agent, instance hub1
const std::string kPyNode = "py:xfrhost:K07";    // the Python peer's node, registered with its own certificate

struct HubReply {
    std::string json;
    long long field(const std::string &name) const
    {
        std::smatch m;
        if (!std::regex_search(json, m, std::regex("\"" + name + "\":(-?[0-9]+)"))) return -999999;
        return std::stoll(m[1]);
    }
    std::string text(const std::string &name) const
    {
        std::smatch m;
        if (!std::regex_search(json, m, std::regex("\"" + name + "\":\"([^\"]*)\""))) return "<none>";
        return m[1];
    }
    uint32_t status() const { return static_cast<uint32_t>(field("status")); }
};

std::string hubPattern(size_t n)
{
    std::string s(n, '\0');
    uint32_t x = 12345;
    for (size_t i = 0; i < n; ++i) {
        x = x * 1103515245u + 12345u;
        s[i] = static_cast<char>(x >> 16);
    }
    return s;
}

class HubRelay : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        dir_ = new std::string(makeTempDir("hub-relay"));
        mkdir((*dir_ + "/pki").c_str(), 0700);
        mkdir((*dir_ + "/hub").c_str(), 0700);
        mkdir((*dir_ + "/files").c_str(), 0700);
        ca_ = new testca::Ca("Hub Test CA", *dir_ + "/pki");
        ASSERT_TRUE(ca_->ok());
        hubCert_ = ca_->issue("HUB", {"IP:127.0.0.1"}, "hub");
        agentCert_ = ca_->issue(kHubNode, {"IP:127.0.0.1"}, "agent");
        clientCert_ = ca_->issue("xfrcli", {}, "client");
        pyCert_ = ca_->issue(kPyNode, {"IP:127.0.0.1"}, "python");
        for (const auto &[user, rights] : {std::pair<std::string, std::string>{"alice", "transfer,trace,command"},
                                           {"bob", "trace"}}) {
            ASSERT_TRUE(sh("echo " + user + "-pw | QVXHUB_SCRYPT_LOG2N=10 " + binDir() + "/qvxhub user add --home " + *dir_ + "/hub " + user +
                           " --rights " + rights));
        }
        hub_ = startHub("");
        ASSERT_TRUE(eventually(20, [] { return hub_->out().find("]\n") != std::string::npos; })) << hub_->err();
        std::string out = hub_->out();
        size_t at = out.find("tls:");
        hubAddr_ = new std::string(out.substr(at, out.find(']', at) + 1 - at));
        agent_ = startAgent();
        ASSERT_TRUE(agentAnswers(agent_->control(), 30)) << readFile(*dir_ + "/trace.log");
        ASSERT_TRUE(eventually(20, [] { return online() == "Y"; })) << readFile(*dir_ + "/trace.log");
    }
    static void TearDownTestSuite()
    {
        if (agent_) agent_->stop();
        delete agent_;
        if (hub_) hub_->signal(SIGTERM), hub_->wait(10);
        delete hub_;
        delete ca_;
        delete hubAddr_;
        delete dir_;
    }

    // The suite's agent, registering at hubAddr_ (under the suite's lease).
    static TestAgent *startAgent()
    {
        std::map<std::string, std::string> aenv = tls(agentCert_);
        aenv["AGF_EXTENSION_MODULES"] = "XFRAGF";
        aenv["AGF_HUB_HOST"] = *hubAddr_;
        aenv["YRP_TRUSTED_PEERS"] = "HUB";
        aenv["AGF_OPLOG_FILE"] = *dir_ + "/oplog";
        aenv["ZVAFX_HOSTNAME"] = "xfrhost";
        if (!lease_.empty()) aenv["YRP_LB_LEASE"] = lease_;
        aenv["AUDIT_LOG_FILE"] = *dir_ + "/audit.log";
        aenv["YDX_DEBUG"] = "start-value";
        mkdir((*dir_ + "/resp").c_str(), 0700);
        aenv["AGF_RESPFILE_DIR"] = *dir_ + "/resp";
        for (const auto &[name, value] : agentExtra_) aenv[name] = value;
        return new TestAgent(*dir_, "hub1", std::string(TEST_DATA_DIR) + "/transfer_agent.xml", aenv);
    }

    static Process *startHub(const std::string &listen)
    {
        std::map<std::string, std::string> env = tls(hubCert_);
        env["YRP_TRUSTED_PEERS"] = kHubNode + "," + kPyNode;
        if (!lease_.empty()) env["YRP_LB_LEASE"] = lease_;
        // Its own port when none is given, kept from every other test: a restart takes it again.
        env["YRP_LISTEN"] = listen.empty() ? "tls:#127.0.0.1[" + std::to_string(testports::freePort()) + "]" : listen;
        return new Process({binDir() + "/qvxhub", "--home", *dir_ + "/hub"}, env, *dir_);
    }

    static std::map<std::string, std::string> tls(const testca::Issued &id)
    {
        return {{"YRP_CA_FILE", ca_->caFile()}, {"YRP_CERT_FILE", id.cert}, {"YRP_KEY_FILE", id.key}};
    }

    static std::string sql(const std::string &query)
    {
        return shellOutput("sqlite3 " + *dir_ + "/hub/jqsrv.db \"" + query + "\"");
    }
    static std::string online()
    {
        std::string v = sql("SELECT JQONLINE FROM INODESTS WHERE NODE = '" + kHubNode + "'");
        return v.substr(0, v.find('\n'));
    }

    // How often what occurs in text.
    static size_t occurrences(const std::string &text, const std::string &what)
    {
        size_t n = 0;
        for (size_t at = 0; (at = text.find(what, at)) != std::string::npos; ++at) ++n;
        return n;
    }

    // The Python peer answering get rounds with count chunks, registered at the hub's broker
    // with a certificate of its node's name; true once it is ready and its node online.
    static bool startPyPeer(std::unique_ptr<Process> &peer, const char *count)
    {
        std::string port = hubAddr_->substr(hubAddr_->find('[') + 1);
        port.pop_back();
        peer = std::make_unique<Process>(
            std::vector<std::string>{"/usr/bin/env", "python3",
                                     std::string(PROJECT_SOURCE_DIR) + "/transfer/agent/test/xfr_peer.py", "agent",
                                     port, kPyNode, count, ca_->caFile(), pyCert_.cert, pyCert_.key},
            std::map<std::string, std::string>{}, *dir_);
        if (!eventually(20, [&] { return peer->out().find("ready") != std::string::npos; })) {
            ADD_FAILURE() << peer->out() << peer->err();
            return false;
        }
        return eventually(20, [] {
            return sql("SELECT JQONLINE FROM INODESTS WHERE NODE = '" + kPyNode + "'") == "Y\n";
        });
    }

    // The hub's own trace setting (YWN_TRC1) set to value, or restored when value is empty: the
    // trace request's result.
    static int hubTraceSet(const std::string &value)
    {
        std::vector<std::string> args{"--user-id", "alice", "--msn", "*HUB", "--origin", "client.example", "--op", "7",
                                      "--var", "YWN_TRC1"};
        if (value.empty())
            args.insert(args.end(), {"--trace-option", "65536"});
        else
            args.insert(args.end(), {"--value", value});
        return call(args).field("trace_result");
    }

    // One call through the hub as user (password "<user>-pw", or pw when given).
    static HubReply call(std::vector<std::string> args, const std::string &user = "alice", const std::string &pw = "")
    {
        std::vector<std::string> argv{binDir() + "/xfrraw", "--address", *hubAddr_, "--file-node", kHubNode};
        if (!user.empty()) argv.insert(argv.end(), {"--login", user});
        argv.insert(argv.end(), args.begin(), args.end());
        auto env = tls(clientCert_);
        env["XFRRAW_PASSWORD"] = pw.empty() ? user + "-pw" : pw;
        Result r = run(argv, env);
        EXPECT_TRUE(r.exit.exited && r.exit.status == 0) << r.err;
        return HubReply{r.out};
    }

    static uint32_t fetch(const std::string &name, const std::string &out)
    {
        unlink(out.c_str());
        long long state = 0, pos = 0, sum = 0;
        std::string chunks = "0", bytes = "0", low = "0", high = "0";
        for (int rounds = 0; rounds < 100; ++rounds) {
            HubReply rep = call({"--op", "4", "--path", name, "--state", std::to_string(state), "--pos", std::to_string(pos),
                                 "--checksum", std::to_string(sum), "--max", "23", "--credential", "alice",
                                 "--size-chunks", chunks, "--size-bytes", bytes, "--mtime-low", low, "--mtime-high",
                                 high, "--data-out", out});
            if (rep.status() != 0) return rep.status();
            sum = rep.field("checksum");
            state = rep.field("state");
            pos = rep.field("pos");
            std::smatch m;
            std::regex_search(rep.json, m, std::regex("\"chunks\":([0-9]+),\"bytes\":([0-9]+),\"mtime_low\":([0-9]+),"
                                                      "\"mtime_high\":([0-9]+)"));
            chunks = m[1], bytes = m[2], low = m[3], high = m[4];
            if (state == 2) return 0;
        }
        return 0xFFFFFFFFu;
    }

    static uint32_t push(const std::string &src, const std::string &target)
    {
        long long offset = 0;
        std::string temp;
        bool first = true;
        for (int rounds = 0; rounds < 100; ++rounds) {
            std::vector<std::string> args{"--op", "5", "--path", target, "--data-in", src, "--data-offset",
                                          std::to_string(offset), "--checksum", "auto", "--credential", "alice",
                                          "--temp-first", first ? "1" : "0", "--max", "23"};
            if (!first) args.insert(args.end(), {"--temp-name", temp});
            HubReply rep = call(args);
            temp = rep.text("name");
            if (rep.status() != 0) return rep.status();
            if (rep.field("sent_state") == 2) return 0;
            offset = rep.field("next_offset");
            first = false;
        }
        return 0xFFFFFFFFu;
    }

    // xfrcli with hub.env's settings, logged in as user (password "<user>-pw").
    static HubReply cli(const std::string &args, const std::string &user = "alice", const std::string &extraEnv = "")
    {
        std::string cmd = "echo " + user + "-pw | env YRP_CA_FILE=" + ca_->caFile() + " YRP_CERT_FILE=" +
                          clientCert_.cert + " YRP_KEY_FILE=" + clientCert_.key + " $(cat " + *dir_ +
                          "/hub/hub.env | tr '\\n' ' ') " + extraEnv + " " + binDir() + "/xfrcli --login " + user +
                          " " + args + " 2>/dev/null";
        return HubReply{shellOutput(cmd)};
    }
    static size_t relayLines()
    {
        std::string log = relayLog();
        return static_cast<size_t>(std::count(log.begin(), log.end(), '\n'));
    }

    static std::string relayLog() { return readFile(*dir_ + "/hub/relay.log"); }
    // A 64 MiB fetch of NAME.bin into NAME.got through the hub by the client itself, once three
    // of its rounds were relayed (null when they were not within 30 seconds).
    static std::unique_ptr<Process> fetchUnderway(const std::string &name)
    {
        std::ofstream(f(name + ".bin"), std::ios::binary) << hubPattern(64u << 20);
        size_t lines = relayLines();
        std::string cmd = "echo alice-pw | env YRP_CA_FILE=" + ca_->caFile() + " YRP_CERT_FILE=" + clientCert_.cert +
                          " YRP_KEY_FILE=" + clientCert_.key + " $(cat " + *dir_ + "/hub/hub.env | tr '\\n' ' ') " +
                          binDir() + "/xfrcli --login alice fetch " + kHubNode + " " + f(name + ".bin") + " " +
                          f(name + ".got") + " --user alice";
        auto fetch = std::make_unique<Process>(std::vector<std::string>{"/bin/sh", "-c", cmd},
                                               std::map<std::string, std::string>{}, *dir_);
        if (!eventually(30, [&] { return relayLines() >= lines + 3; })) return nullptr;
        return fetch;
    }
    // The log's line count once it holds at least count lines (each call's line comes after its answer).
    static size_t relayLinesOnceAt(size_t count)
    {
        eventually(10, [&] { return relayLines() >= count; });
        return relayLines();
    }
    // The hub logs a call once its answer went, so a client may finish before the line is there.
    static bool relayLogShows(const std::string &text)
    {
        return eventually(10, [&] { return relayLog().find(text) != std::string::npos; });
    }
    static std::string f(const std::string &name) { return *dir_ + "/files/" + name; }

    static std::string *dir_, *hubAddr_;
    // The broker's lease of agent and hub: short, so that a killed agent's node goes offline
    // within the tests' time; empty for the default a user leaves.
    static std::string lease_;
    static std::map<std::string, std::string> agentExtra_; // more of the agent's settings
    static testca::Ca *ca_;
    static testca::Issued hubCert_, agentCert_, clientCert_, pyCert_;
    static Process *hub_;
    static TestAgent *agent_;
};

std::string *HubRelay::dir_, *HubRelay::hubAddr_;
std::string HubRelay::lease_ = "2";
std::map<std::string, std::string> HubRelay::agentExtra_;
testca::Ca *HubRelay::ca_;
testca::Issued HubRelay::hubCert_, HubRelay::agentCert_, HubRelay::clientCert_, HubRelay::pyCert_;
Process *HubRelay::hub_;
TestAgent *HubRelay::agent_;

TEST_F(HubRelay, ComesUpWithItsTablesAndSettingsAndTheAgentOnline)
{
    std::string env = readFile(*dir_ + "/hub/hub.env");
    for (const char *name : {"ZV_HBXLIST=", "XFR_HBXHOST=", "AGF_HUB_HOST="})
        EXPECT_NE(env.find(std::string(name) + *hubAddr_ + "\n"), std::string::npos) << env;
    EXPECT_EQ(sql("SELECT NODE, NODETYPE, NODELIST FROM TNODELST ORDER BY NODELIST"), "HUB|M|*ALL_HBX\nHUB||*HUB\n");
    EXPECT_EQ(sql("SELECT VALUE FROM TSYSVAR WHERE NAME = 'XFR_HUBREX_SECURE'"), "Y\n");
    EXPECT_EQ(sql("SELECT THRUNODE, JQONLINE FROM INODESTS WHERE NODE = '" + kHubNode + "'"), "HUB|Y\n");
    EXPECT_NE(sql("SELECT AFFINITIES FROM INODESTS WHERE NODE = '" + kHubNode + "'").find("300000"), std::string::npos);
    for (const char *name : {"QVXHUB_SOAP_PORT=", "QVXHUB_SOAP_URL=https://127.0.0.1:", "QVXHUB_CA_FILE=" })
        EXPECT_NE(env.find(name), std::string::npos) << env;
}

TEST_F(HubRelay, FetchesAndPushesThroughTheHub)
{
    std::string data = hubPattern(98305);
    std::ofstream(f("src.bin"), std::ios::binary) << data;
    ASSERT_EQ(fetch(f("src.bin"), f("got.bin")), 0u);
    EXPECT_EQ(readFile(f("got.bin")), data);
    ASSERT_EQ(push(f("got.bin"), f("back.bin")), 0u);
    EXPECT_EQ(readFile(f("back.bin")), data);
    EXPECT_TRUE(relayLogShows("\"user\":\"alice\",\"node\":\"" + kHubNode + "\",\"version\":3,\"operation\":4,"
                              "\"agent_operation\":4,\"relayed\":true,\"status\":\"0x00000000\""))
        << relayLog();
    EXPECT_TRUE(relayLogShows("\"operation\":5,\"agent_operation\":5,\"relayed\":true,\"status\":\"0x00000000\""));
}

TEST_F(HubRelay, RefusesCallersWithoutTheirRightAndAnswersBusy)
{
    std::ofstream(f("secret.txt")) << "secret\n";
    std::vector<std::string> get{"--op", "4", "--path", f("secret.txt"), "--credential", "alice"};
    struct HubCase {
        std::string user, pw;
        std::vector<std::string> extra;
        uint32_t status;
    } cases[] = {
        {"", "", {}, 0xF11E0018u},                                     // no login
        {"alice", "wrong", {}, 0xF11E0018u},                           // a wrong password
        {"bob", "", {"--credential", "bob"}, 0xF11E0018u},             // no transfer right
        {"alice", "", {"--credential", "mallory"}, 0xF11E0018u},       // a credential naming another
        {"alice", "", {"--file-node", "no:such:node"}, 0x1C010003u},   // not online
        {"alice", "", {"--file-node", std::string(33, 'n')}, 0x1C010003u},
    };
    for (const HubCase &c : cases) {
        std::vector<std::string> args = get;
        args.insert(args.end(), c.extra.begin(), c.extra.end());
        HubReply rep = call(args, c.user, c.pw);
        EXPECT_EQ(rep.status(), c.status) << c.user << " " << rep.json;
    }
    EXPECT_EQ(readFile(*dir_ + "/oplog").find("secret.txt"), std::string::npos);
    // A client calling the agent directly is refused: the agent takes only the hub.
    std::string trace = readFile(*dir_ + "/trace.log");
    size_t at = trace.find("the RPC server listens at ");
    ASSERT_NE(at, std::string::npos);
    at += std::strlen("the RPC server listens at ");
    std::string agentAddr = trace.substr(at, trace.find(']', at) + 1 - at);
    Result direct = run({binDir() + "/xfrraw", "--address", agentAddr, "--op", "4", "--path", f("secret.txt")},
                        tls(clientCert_));
    HubReply directReply{direct.out};
    EXPECT_EQ(directReply.status() >> 16, 0x1C01u) << direct.out; // refused at the connection
    EXPECT_EQ(readFile(*dir_ + "/oplog").find("secret.txt"), std::string::npos);
    // Busy twice, then through; trace requests for bob.
    ASSERT_TRUE(sh(binDir() + "/qvxhub ctl --home " + *dir_ + "/hub busy 2 >/dev/null"));
    EXPECT_EQ(call(get).status(), 0xF11E0014u);
    EXPECT_EQ(call(get).status(), 0xF11E0014u);
    EXPECT_EQ(call(get).status(), 0u);
    HubReply list = call({"--op", "8", "--user-id", "bob", "--msn", kHubNode}, "bob");
    EXPECT_EQ(list.status(), 0xF11E0001u) << list.json; // the agent: no variable named
    EXPECT_EQ(call({"--op", "8", "--user-id", "alice", "--msn", kHubNode}, "bob").status(), 0xF11E0018u);
}

// Clients of the hub's control socket that send nothing, or trickle their line and stop, hold
// only their own connections (until their 5 s deadline): a verb beside them is answered at once.
TEST_F(HubRelay, SilentAndTricklingClientsOfTheControlSocketHoldUpNoVerb)
{
    std::vector<ControlClient> slow;
    for (int i = 0; i < 8; ++i) { // within the listen backlog, which the hub's loop did not drain before
        slow.push_back(ControlClient::unixSocket(*dir_ + "/hub/ctl.sock"));
        ASSERT_TRUE(slow.back().connected());
        if (i % 2) slow.back().sendNow("bu");
    }
    const auto started = std::chrono::steady_clock::now();
    EXPECT_TRUE(sh("timeout 10 " + binDir() + "/qvxhub ctl --home " + *dir_ + "/hub busy 0 >/dev/null"));
    EXPECT_LT(std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count(), 3);
    // They are still open: only their deadlines end them.
    for (size_t i = 0; i < slow.size(); ++i) {
        EXPECT_EQ(slow[i].readSome(0, 0), "") << i;
        EXPECT_FALSE(slow[i].ended()) << i;
    }
}

TEST_F(HubRelay, ClientFunctionsFetchAndPushThroughTheHub)
{
    std::string data = hubPattern(1048577);
    std::ofstream(f("big.bin"), std::ios::binary) << data;
    size_t start = relayLines();
    HubReply got = cli("fetch " + kHubNode + " " + f("big.bin") + " " + f("big.got") + " --user alice");
    ASSERT_EQ(got.status(), 0u) << got.json;
    EXPECT_EQ(got.text("resolved_remote"), f("big.bin"));
    EXPECT_EQ(readFile(f("big.got")), data);
    HubReply back = cli("push " + kHubNode + " " + f("big.back") + " " + f("big.got") + " --user alice");
    ASSERT_EQ(back.status(), 0u) << back.json;
    EXPECT_EQ(readFile(f("big.back")), data);
    // An existing target without the overwrite bit: refused before any relayed call.
    size_t lines = relayLinesOnceAt(start + 6); // three relayed calls each way
    EXPECT_EQ(cli("fetch " + kHubNode + " " + f("big.bin") + " " + f("big.got") + " --user alice").status(),
              0xF11E0017u);
    EXPECT_EQ(cli("fetch " + kHubNode + " " + f("big.bin") + " " + f("nodir/x") + " --user alice").status(),
              0xF11E0016u);
    EXPECT_EQ(cli("push " + kHubNode + " " + f("x") + " " + f("missing") + " --user alice").status(), 0xF11E0004u);
    EXPECT_EQ(relayLines(), lines);
    // An unknown node: the hub's communication status, no temporary file left.
    EXPECT_EQ(cli("fetch no:such:node " + f("big.bin") + " " + f("other.got") + " --user alice").status(), 0x1C010003u);
    EXPECT_EQ(shellOutput("ls " + *dir_ + "/files | grep -c cxp"), "0\n");
    // Busy twice, then through after three relayed calls; busy with one try answers busy.
    ASSERT_TRUE(sh(binDir() + "/qvxhub ctl --home " + *dir_ + "/hub busy 2 >/dev/null"));
    std::ofstream(f("src.small")) << "small\n";
    lines = relayLinesOnceAt(lines + 1); // the unknown node's call
    HubReply busy = cli("fetch " + kHubNode + " " + f("src.small") + " " + f("small.got") + " --user alice", "alice",
                        "XFR_MIN_RETRY_INTERVAL=1");
    EXPECT_EQ(busy.status(), 0u) << busy.json;
    EXPECT_EQ(readFile(f("small.got")), "small\n");
    EXPECT_EQ(relayLinesOnceAt(lines + 3), lines + 3);
    ASSERT_TRUE(sh(binDir() + "/qvxhub ctl --home " + *dir_ + "/hub busy 6 >/dev/null"));
    lines = relayLines();
    EXPECT_EQ(cli("fetch " + kHubNode + " " + f("big.bin") + " " + f("busy.got") + " --user alice", "alice",
                  "XFR_MAX_RETRY=1 XFR_MIN_RETRY_INTERVAL=0")
                  .status(),
              0xF11E0014u);
    EXPECT_EQ(relayLinesOnceAt(lines + 1), lines + 1);
    ASSERT_TRUE(sh(binDir() + "/qvxhub ctl --home " + *dir_ + "/hub busy 0 >/dev/null"));
}

// A fetch asks for each round once the reply before it began to arrive: the hub sends that
// round on to the agent while the reply before it still passes, and every byte arrives as it
// left; without the rounds asked ahead nothing goes ahead.  Once a client's round came so, the
// hub sends each next round of its connection on as the reply's head tells it, and the client's
// own request takes its place.  A client gone in the middle of a fetch leaves the hub's binding
// to the agent usable.
//
// A round goes ahead only when the client's request comes while the hub still passes the reply
// before it: on busy processors the hub may pass a whole reply before the client runs, so the
// fetch asking ahead is made until some round of it went ahead as the head told it (every one
// of them whole).
TEST_F(HubRelay, AFetchsNextRoundGoesOnToTheAgentWhileTheReplyBeforeItPasses)
{
    const std::string hubTrace = *dir_ + "/hub-relay-trace.log";
    ASSERT_EQ(hubTraceSet("ERROR (UNIT:yrp__relay DETAIL) > " + hubTrace), 0);
    auto traced = [&](const std::string &what) { return occurrences(readFile(hubTrace), what); };
    auto sentAhead = [&] { return traced("sent ahead"); };
    auto told = [&] { return traced("sent ahead as the reply's head tells it"); };
    std::string data = hubPattern(5u * 524288u + 4097u); // a first round, then six of 128 chunks
    std::ofstream(f("ahead.bin"), std::ios::binary) << data;
    struct AheadCase {
        const char *env;
        bool ahead;
    } cases[] = {{"", true}, {"XFR_FETCH_AHEAD=0", false}};
    for (const AheadCase &c : cases) {
        size_t before = sentAhead(), toldBefore = told();
        for (int fetches = 0; fetches < (c.ahead ? 20 : 3); ++fetches) {
            unlink(f("ahead.got").c_str());
            HubReply got =
                cli("fetch " + kHubNode + " " + f("ahead.bin") + " " + f("ahead.got") + " --user alice", "alice", c.env);
            ASSERT_EQ(got.status(), 0u) << c.env << " " << got.json;
            ASSERT_TRUE(readFile(f("ahead.got")) == data) << c.env;
            // Each round sent ahead shows twice: when it goes, and when its reply is read.
            if (c.ahead && sentAhead() >= before + 2 && told() > toldBefore) break;
        }
        if (c.ahead) {
            EXPECT_GE(sentAhead(), before + 2) << readFile(hubTrace);
            EXPECT_GT(told(), toldBefore) << readFile(hubTrace);
        } else {
            EXPECT_EQ(sentAhead(), before) << readFile(hubTrace);
        }
    }
    // A client killed while a large fetch runs: the next fetch goes through the same hub and agent.
    std::string large = hubPattern(48u << 20);
    std::ofstream(f("ahead.large"), std::ios::binary) << large;
    std::ofstream(f("ahead.pw")) << "alice-pw\n";
    for (int round = 0; round < 3; ++round) {
        size_t lines = relayLines();
        // The client itself (exec), which removes its temporary file as a termination ends it.
        std::string cmd = "exec env YRP_CA_FILE=" + ca_->caFile() + " YRP_CERT_FILE=" + clientCert_.cert +
                          " YRP_KEY_FILE=" + clientCert_.key + " $(cat " + *dir_ + "/hub/hub.env | tr '\\n' ' ') " +
                          binDir() + "/xfrcli --login alice fetch " + kHubNode + " " + f("ahead.large") + " " +
                          f("ahead.killed") + " --user alice < " + f("ahead.pw");
        Process fetch({"/bin/sh", "-c", cmd}, {}, *dir_);
        // Killed in the middle of the fetch, rounds going ahead or not.
        eventually(20, [&] { return relayLines() >= lines + 3; });
        fetch.signal(SIGTERM);
        fetch.wait(10);
    }
    EXPECT_EQ(shellOutput("ls " + *dir_ + "/files | grep -c cxp"), "0\n");
    // A client that went away while the hub read its next round is no malformed frame.
    EXPECT_EQ(readFile(hubTrace).find("malformed or oversized frame"), std::string::npos) << readFile(hubTrace);
    unlink(f("ahead.got").c_str());
    HubReply again = cli("fetch " + kHubNode + " " + f("ahead.large") + " " + f("ahead.got") + " --user alice");
    ASSERT_EQ(again.status(), 0u) << again.json;
    EXPECT_TRUE(readFile(f("ahead.got")) == large);
    EXPECT_EQ(hubTraceSet(""), 0);
    for (const char *name : {"ahead.bin", "ahead.got", "ahead.large", "ahead.pw", "ahead.killed"}) unlink(f(name).c_str());
}

TEST_F(HubRelay, TraceSettingsChangeListAndRestoreThroughTheHub)
{
    auto trace = [](std::vector<std::string> args) {
        std::vector<std::string> all{"--user-id", "alice", "--msn", kHubNode, "--origin", "client.example"};
        all.insert(all.end(), args.begin(), args.end());
        return call(all);
    };
    HubReply set = trace({"--op", "7", "--var", "YDX_DEBUG", "--value", "Y", "--desc", "checking"});
    EXPECT_EQ(set.status(), 0u) << set.json;
    EXPECT_EQ(set.field("trace_result"), 0);
    HubReply list = trace({"--op", "8", "--var", "ydx_debug"});
    EXPECT_EQ(list.status(), 0u);
    EXPECT_EQ(list.text("trace_value"), "Y");
    EXPECT_EQ(trace({"--op", "7", "--var", "YDX_DEBUG", "--trace-option", "65536"}).status(), 0u);
    EXPECT_EQ(trace({"--op", "8", "--var", "YDX_DEBUG"}).text("trace_value"), "start-value");
    // A value that fills its field arrives whole; the facility refuses a malformed spec.
    HubReply full = trace({"--op", "7", "--var", "QVX_DEBUG", "--value-fill", "v"});
    EXPECT_EQ(full.status(), 0u);
    EXPECT_EQ(trace({"--op", "8", "--var", "QVX_DEBUG"}).text("trace_value"), std::string(1023, 'v'));
    HubReply bad = trace({"--op", "7", "--var", "YWN_TRC1", "--value", "(UNIT:xfr BOGUS"});
    EXPECT_EQ(bad.status(), 0u);
    EXPECT_NE(bad.field("trace_result"), 0);
    // A set of YWN_TRC1 shows in the agent's trace.
    EXPECT_EQ(trace({"--op", "7", "--var", "YWN_TRC1", "--value", "ERROR (UNIT:do_list ALL) > " + *dir_ + "/trace.log"})
                  .field("trace_result"),
              0);
    trace({"--op", "8", "--var", "YDX_DEBUG"});
    EXPECT_TRUE(eventually(5, [] { return readFile(*dir_ + "/trace.log").find("assigned currValue") != std::string::npos; }));
    EXPECT_EQ(trace({"--op", "7", "--var", "YWN_TRC1", "--trace-option", "65536"}).field("trace_result"), 0);
    // YRP_DEBUG raises the agent's runtime tracing: its broker renewals show as calls.
    const std::string renewal = "operation 0 of interface version 1 to 127.0.0.1";
    EXPECT_EQ(readFile(*dir_ + "/trace.log").find(renewal), std::string::npos);
    EXPECT_EQ(trace({"--op", "7", "--var", "YRP_DEBUG", "--value", "Y"}).field("trace_result"), 0);
    EXPECT_TRUE(eventually(10, [&] { return readFile(*dir_ + "/trace.log").find(renewal) != std::string::npos; }));
    EXPECT_EQ(trace({"--op", "7", "--var", "YRP_DEBUG", "--trace-option", "65536"}).field("trace_result"), 0);
    std::string audit = readFile(*dir_ + "/audit.log");
    for (const char *id : {"XFRA0001", "XFRA0002", "XFRA0003"}) EXPECT_NE(audit.find(id), std::string::npos) << id;
    EXPECT_NE(audit.find("assigndiag command \\\"YDX_DEBUG=Y\\\" issued by USER \\\"alice\\\" from SYSTEM "
                         "\\\"client.example\\\" for reason \\\"checking\\\"."),
              std::string::npos)
        << audit.substr(0, 2000);
}

TEST_F(HubRelay, VersionFourFetchesPushesAndTraceRequests)
{
    std::string data = hubPattern(200000);
    std::ofstream(f("v4.bin"), std::ios::binary) << data;
    for (const std::string thru : {"-", "HUB"}) {
        std::string got = f("v4.got" + thru), back = f("v4.back" + thru);
        HubReply r = cli("fetch4 " + kHubNode + " " + thru + " " + f("v4.bin") + " " + got + " --user alice");
        ASSERT_EQ(r.status(), 0u) << thru << " " << r.json;
        EXPECT_EQ(readFile(got), data);
        r = cli("push4 " + kHubNode + " " + thru + " " + back + " " + got + " --user alice");
        ASSERT_EQ(r.status(), 0u) << thru << " " << r.json;
        EXPECT_EQ(readFile(back), data);
    }
    EXPECT_TRUE(relayLogShows("\"version\":4,\"operation\":0,\"agent_operation\":4,\"relayed\":true"));
    // Trace requests: a set shows in a show; a refused value and a malformed spec are no success.
    EXPECT_EQ(cli("assign " + kHubNode + " YHT_DEBUG on --user alice --desc why").status(), 0u);
    HubReply show = cli("show " + kHubNode + " YHT_DEBUG --user alice");
    EXPECT_EQ(show.status(), 0u);
    EXPECT_EQ(show.text("resolved_local"), "on");
    EXPECT_EQ(cli("assign " + kHubNode + " YWN_TRC1 '(UNIT:x BOGUS' --user alice").status(), 0xF11E0043u);
    EXPECT_EQ(cli("assign " + kHubNode + " YHT_DEBUG - --user alice").status(), 0xF11E0001u); // no value, no restore
    EXPECT_EQ(cli("assign " + kHubNode + " YHT_DEBUG - --user alice --options 65536").status(), 0u);
    EXPECT_EQ(cli("show " + kHubNode + " NOT_A_SETTING --user alice").status(), 0xF11E0001u);
    // "HUB" sets the hub's own settings.
    EXPECT_EQ(cli("assign HUB QVX_DEBUG hub-value --user alice").status(), 0u);
    EXPECT_EQ(cli("show HUB QVX_DEBUG --user alice").text("resolved_local"), "hub-value");
    EXPECT_NE(cli("show " + kHubNode + " QVX_DEBUG --user alice").text("resolved_local"), "hub-value");
    // A hub that stops offering version 4.
    ASSERT_TRUE(sh(binDir() + "/qvxhub ctl --home " + *dir_ + "/hub offer-v4 off >/dev/null"));
    EXPECT_EQ(cli("assign " + kHubNode + " YHT_DEBUG on --user alice").status(), 0xF11E0052u);
    EXPECT_EQ(cli("show " + kHubNode + " YHT_DEBUG --user alice").status(), 0xF11E0051u);
    ASSERT_TRUE(sh(binDir() + "/qvxhub ctl --home " + *dir_ + "/hub offer-v4 on >/dev/null"));
}

TEST_F(HubRelay, HubListsAndTheHubHostVariablePickTheHubAsTheRulesSay)
{
    std::string homeB = *dir_ + "/hubB";
    mkdir(homeB.c_str(), 0700);
    ASSERT_TRUE(sh("echo alice-pw | QVXHUB_SCRYPT_LOG2N=10 " + binDir() + "/qvxhub user add --home " + homeB + " alice --rights transfer,trace"));
    std::map<std::string, std::string> env = tls(hubCert_);
    env["YRP_TRUSTED_PEERS"] = kHubNode;
    // Hub B's seed turns transfers off there: a call that reaches it is refused (0xF11E0018).
    std::ofstream(homeB + "/seed.sql") << "INSERT OR REPLACE INTO TSYSVAR (NAME, VALUE) VALUES ('XFR_HUBREX_SECURE', 'N');\n";
    Process hubB({binDir() + "/qvxhub", "--home", homeB, "--seed", homeB + "/seed.sql"}, env, *dir_);
    ASSERT_TRUE(eventually(20, [&] { return hubB.out().find("]\n") != std::string::npos; })) << hubB.err();
    std::string out = hubB.out();
    size_t at = out.find("tls:");
    std::string b = out.substr(at, out.find(']', at) + 1 - at), a = *hubAddr_;
    std::ofstream(f("pick.txt")) << "pick\n";
    auto lines = [](const std::string &file) {
        std::string log = readFile(file);
        return static_cast<size_t>(std::count(log.begin(), log.end(), '\n'));
    };
    struct PickCase {
        std::string hbxhost, list;
        char hub; // 'A', 'B' or '-' (none reached)
        uint32_t status;
    } cases[] = {
        {"", "bad.invalid;;" + b, 'B', 0xF11E0018u},
        {"", a + ";", 'A', 0u},
        {"", ";" + a, '-', 0xF11E0015u},
        {"", std::string(120, 'h') + ";" + b, '-', 0xF11E0015u},
        {b, a, 'B', 0xF11E0018u},
        {"", b + ";" + a, 'B', 0xF11E0018u}, // the first hub that binds is the one
    };
    for (const PickCase &c : cases) {
        size_t beforeA = lines(*dir_ + "/hub/relay.log"), beforeB = lines(homeB + "/relay.log");
        std::string envs = "XFR_HBXHOST='" + c.hbxhost + "' ZV_HBXLIST='" + c.list + "'";
        unlink(f("pick.got").c_str());
        HubReply r = cli("fetch " + kHubNode + " " + f("pick.txt") + " " + f("pick.got") + " --user alice", "alice", envs);
        EXPECT_EQ(r.status(), c.status) << c.list << " " << r.json;
        // A hub logs a call once its answer went: the reached hub's line may come a moment later.
        if (c.hub == 'A') {
            EXPECT_TRUE(eventually(10, [&] { return lines(*dir_ + "/hub/relay.log") > beforeA; }));
        } else if (c.hub == 'B') {
            EXPECT_TRUE(eventually(10, [&] { return lines(homeB + "/relay.log") > beforeB; }));
        }
        EXPECT_EQ(lines(*dir_ + "/hub/relay.log") > beforeA, c.hub == 'A') << c.list;
        EXPECT_EQ(lines(homeB + "/relay.log") > beforeB, c.hub == 'B') << c.list;
    }
    hubB.signal(SIGTERM);
    hubB.wait(10);
}

// 135 MB through the hub twice: the plain build only (the sanitizer builds do not list it).
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
TEST_F(HubRelay, AFileOf33000ChunksMovesBothWaysIn128ChunkRounds)
{
    // 32,999 whole chunks and a part: 33,000 chunks, beyond the 32,767 a signed count holds.
    const size_t size = 32999u * 4096u + 1234u;
    ASSERT_TRUE(sh("head -c " + std::to_string(size) + " /dev/urandom > " + f("large.bin")));
    // Relayed calls of the operation in the relay log's lines from the first'th on.
    auto rounds = [](size_t first, int op) {
        std::istringstream log(relayLog());
        std::string line, key = "\"operation\":" + std::to_string(op) + ",";
        size_t n = 0;
        for (size_t i = 0; std::getline(log, line); ++i)
            if (i >= first && line.find(key) != std::string::npos && line.find("\"relayed\":true") != std::string::npos)
                ++n;
        return n;
    };
    size_t lines = relayLines();
    HubReply got = cli("fetch " + kHubNode + " " + f("large.bin") + " " + f("large.got") + " --user alice");
    ASSERT_EQ(got.status(), 0u) << got.json;
    // A first round of 24 chunks, then rounds of 128: 1 + ceil(32,976 / 128).
    EXPECT_TRUE(eventually(10, [&] { return rounds(lines, 4) >= 259u; }));
    EXPECT_EQ(rounds(lines, 4), 259u);
    lines = relayLines();
    HubReply back = cli("push " + kHubNode + " " + f("large.back") + " " + f("large.got") + " --user alice");
    ASSERT_EQ(back.status(), 0u) << back.json;
    EXPECT_TRUE(eventually(10, [&] { return rounds(lines, 5) >= 258u; }));
    EXPECT_EQ(rounds(lines, 5), 258u); // ceil(33,000 / 128)
    std::string sums = shellOutput("cd " + *dir_ + "/files && sha256sum large.bin large.got large.back | cut -c1-64");
    ASSERT_EQ(sums.size(), 3u * 65u) << sums;
    EXPECT_EQ(sums.substr(0, 65), sums.substr(65, 65));
    EXPECT_EQ(sums.substr(0, 65), sums.substr(130, 65));
    for (const char *name : {"large.bin", "large.got", "large.back"}) unlink(f(name).c_str());
}
#endif

TEST_F(HubRelay, APeerAnsweringAChunkCountOf5000GivesTheExceptionStatusAndInvalidatesTheBinding)
{
    std::unique_ptr<Process> peerProcess;
    ASSERT_TRUE(startPyPeer(peerProcess, "5000"));
    Process &peer = *peerProcess;
    // Two fetches in one client process: each fails with the exception status and leaves the
    // binding invalid, so the second looks up again.
    HubReply r = cli("fetch " + kPyNode + " /py/file " + f("py.got") + " --user alice --repeat 2");
    EXPECT_EQ(r.status(), 0xF11E0013u) << r.json;
    EXPECT_EQ(r.field("invalid"), 1) << r.json;
    EXPECT_EQ(r.field("lookups"), 2) << r.json;
    EXPECT_FALSE(std::ifstream(f("py.got")).good());
    EXPECT_EQ(shellOutput("ls " + *dir_ + "/files | grep -c cxp"), "0\n");
    EXPECT_TRUE(relayLogShows("\"node\":\"" + kPyNode + "\",\"version\":3,\"operation\":4,\"agent_operation\":4,"
                              "\"relayed\":true"))
        << relayLog();
    // A reply cut off while the hub passes it on: the client's connection closes, the retried
    // round meets the same, and the fetch ends with a communication status, no file left.
    HubReply cut = cli("fetch " + kPyNode + " /py/cut " + f("cut.got") + " --user alice");
    EXPECT_EQ(cut.status(), 0x1C010001u) << cut.json;
    EXPECT_EQ(cut.field("invalid"), 1);
    EXPECT_FALSE(std::ifstream(f("cut.got")).good());
    EXPECT_TRUE(relayLogShows("\"node\":\"" + kPyNode +
                              "\",\"version\":3,\"operation\":4,\"agent_operation\":4,\"relayed\":true,"
                              "\"status\":\"0x1C010001\""))
        << relayLog();
    EXPECT_EQ(shellOutput("ls " + *dir_ + "/files | grep -c cxp"), "0\n");
    // Beside it, fetches from the agent keep their binding: one look-up for two.
    std::ofstream(f("keep.txt")) << "keep\n";
    HubReply ok =
        cli("fetch " + kHubNode + " " + f("keep.txt") + " " + f("keep.got") + " --user alice --options 4 --repeat 2");
    EXPECT_EQ(ok.status(), 0u) << ok.json;
    EXPECT_EQ(ok.field("invalid"), 0);
    EXPECT_EQ(ok.field("lookups"), 1);
    peer.signal(SIGKILL);
    peer.wait(10);
}

// A peer whose get replies carry bytes in the alignment gap after the file record: the round
// the hub sends on as the head tells it is not the client's own (which carries zeros there), so
// its reply is dropped and the client's request is served as it came; every byte arrives.  The
// client's request must come while a reply passes for the hub to send any round on so: the
// fetch is made ten times, and some round of them must have been dropped.  The round that
// reaches the file's end is never sent on as a head told it (the agent records the fetch's end
// when it serves it, and a client gone meanwhile must not have it recorded): the peer serves it
// once a fetch.
TEST_F(HubRelay, ARoundSentOnAsTheHeadToldThatIsNotTheClientsOwnIsDropped)
{
    std::unique_ptr<Process> peerProcess;
    ASSERT_TRUE(startPyPeer(peerProcess, "1"));
    Process &peer = *peerProcess;
    const std::string hubTrace = *dir_ + "/hub-gapped-trace.log";
    ASSERT_EQ(hubTraceSet("ERROR (UNIT:yrp__relay DETAIL) > " + hubTrace), 0);
    auto dropped = [&] { return occurrences(readFile(hubTrace), "was not the client's next call"); };
    std::string data = hubPattern(12u * 524288u + 1234u); // a first round, then twelve or so of 128 chunks
    std::ofstream(f("peer.gapped"), std::ios::binary) << data;
    auto endsServed = [&] { return occurrences(peer.out(), "served the end of"); };
    for (int fetches = 0; fetches < 10; ++fetches) {
        unlink(f("gapped.got").c_str());
        size_t ends = endsServed();
        HubReply got = cli("fetch " + kPyNode + " " + f("peer.gapped") + " " + f("gapped.got") + " --user alice");
        ASSERT_EQ(got.status(), 0u) << got.json << peer.err();
        ASSERT_TRUE(readFile(f("gapped.got")) == data);
        // The round that reaches the file's end goes to the agent only as the client asks it:
        // never sent on as a head told it, it is served once a fetch.
        EXPECT_TRUE(eventually(5, [&] { return endsServed() >= ends + 1; }));
        EXPECT_EQ(endsServed(), ends + 1) << peer.out();
    }
    EXPECT_GT(dropped(), 0u) << readFile(hubTrace);
    EXPECT_EQ(hubTraceSet(""), 0);
    peer.signal(SIGKILL);
    peer.wait(10);
    for (const char *name : {"peer.gapped", "gapped.got"}) unlink(f(name).c_str());
}

// The agent killed while a fetch's rounds go ahead through the hub: the fetch ends with a
// communication status and leaves no file, as a fetch without rounds ahead does.
TEST_F(HubRelay, AnAgentKilledWhileRoundsGoAheadEndsTheFetchWithACommunicationStatus)
{
    std::unique_ptr<Process> fetch = fetchUnderway("killed");
    ASSERT_TRUE(fetch);
    agent_->process().signal(SIGKILL);
    agent_->process().wait(10);
    Exit e = fetch->wait(60);
    HubReply r{fetch->out()};
    // The client's own end (sh gives 128 + the signal of a client a signal ended) and words.
    EXPECT_EQ(r.status() >> 16, 0x1C01u) << r.json << " exit " << e.status << (e.signaled ? " signaled " : " ")
                                         << e.signal << "\n" << fetch->err();
    EXPECT_FALSE(std::ifstream(f("killed.got")).good());
    EXPECT_EQ(shellOutput("ls " + *dir_ + "/files | grep -c cxp"), "0\n");
    unlink(f("killed.bin").c_str());
}

TEST_F(HubRelay, AKilledAgentsNodeGoesOfflineOnceItsLeaseEnds)
{
    // No unregistration: the entry stays until its lease of two seconds ends.
    agent_->process().signal(SIGKILL);
    agent_->process().wait(10);
    EXPECT_TRUE(eventually(15, [] { return online() == "N"; }));
    EXPECT_EQ(call({"--op", "4", "--path", f("x"), "--credential", "alice"}).status(), 0x1C010003u);
}

// Last: the agent stops, its entry goes, and its node goes offline within seconds.
// A statement of the remote-command table posted to the hub's SOAP service by hand with curl.
std::string hubCommand(const std::string &dir, const std::string &where, const std::string &user = "alice")
{
    std::string env = readFile(dir + "/hub/hub.env");
    auto value = [&](const std::string &name) {
        size_t at = env.find(name + "=");
        return at == std::string::npos ? "" : env.substr(at + name.size() + 1, env.find('\n', at) - at - name.size() - 1);
    };
    std::ofstream(dir + "/soap.xml")
        << "<SOAP-ENV:Envelope xmlns:SOAP-ENV=\"http://schemas.xmlsoap.org/soap/envelope/\"><SOAP-ENV:Body><request>"
           "<ZV_Get><userid>" << user << "</userid><password>" << user << "-pw</password><table>JQSRV.UTCTIME</table>"
           "<sql><![CDATA[SELECT RESULT, RESPFILE, REQSTATUS FROM JQSRV.CLACTRMT AT ('HUB') WHERE " << where
        << "]]></sql></ZV_Get></request></SOAP-ENV:Body></SOAP-ENV:Envelope>";
    return shellOutput("curl -s --cacert " + value("QVXHUB_CA_FILE") + " -H 'Content-Type: text/xml' --data-binary @" +
                       dir + "/soap.xml " + value("QVXHUB_SOAP_URL") + "///hbx/soap");
}

std::string hubTag(const std::string &answer, const std::string &open, const std::string &close)
{
    size_t at = answer.find(open);
    if (at == std::string::npos) return "<none>";
    at += open.size();
    return answer.substr(at, answer.find(close, at) - at);
}

TEST_F(HubRelay, RemoteCommandsRunOnTheAgentThroughTheHubsCommandTable)
{
    EXPECT_NE(sql("SELECT AFFINITIES FROM INODESTS WHERE NODE = '" + kHubNode + "'").find("300000"), std::string::npos)
        << "the agent offers remote commands";
    const std::string node = "ORIGINNODE = '" + kHubNode + "'";
    // Output, errors, the return code, the command and separators into a file the agent makes.
    std::string a = hubCommand(*dir_, "SYSTEM.PARMA('TIMEOUT', '30', 3) AND " + node +
                                          " AND CLCMD2 = N\"echo \"\"out\"\" '}'; pwd; echo err >&2; exit 3\" AND OPTIONS = 103"
                                          " AND CWD = '" + *dir_ + "/files'");
    EXPECT_EQ(hubTag(a, "<REQSTATUS dt=\"number\">", "</REQSTATUS>"), "0") << a;
    EXPECT_EQ(hubTag(a, "<RESULT>", "</RESULT>"), "3");
    std::string resp = hubTag(a, "<RESPFILE>", "</RESPFILE>");
    EXPECT_EQ(resp.rfind(*dir_ + "/resp/", 0), 0u) << resp;
    const std::string sep = "----------------------------------------\n";
    EXPECT_EQ(readFile(resp), "Command: echo \"out\" '}'; pwd; echo err >&2; exit 3\n" + sep + "out }\n" + *dir_ +
                                  "/files\n" + sep + "err\n" + sep + "Return code: 3\n");
    struct stat st{};
    ASSERT_EQ(stat(resp.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    // A named response file is made only where none is; the agent removes only one it wrote.
    std::string named = "RESPFILE = '" + *dir_ + "/resp/named.txt'";
    a = hubCommand(*dir_, node + " AND CLCMD2 = 'echo one' AND OPTIONS = 1 AND " + named);
    EXPECT_EQ(readFile(*dir_ + "/resp/named.txt"), "one\n") << a;
    a = hubCommand(*dir_, node + " AND CLCMD2 = 'echo two' AND OPTIONS = 1 AND " + named);
    EXPECT_EQ(hubTag(a, "<REQSTATUS dt=\"number\">", "</REQSTATUS>"), std::to_string(0x212F0003u));
    a = hubCommand(*dir_, node + " AND CLCMD2 = 'echo two' AND OPTIONS = 9 AND " + named);
    EXPECT_EQ(readFile(*dir_ + "/resp/named.txt"), "two\n");
    std::ofstream(f("keep.txt")) << "keep\n";
    a = hubCommand(*dir_, node + " AND CLCMD2 = 'DELETE_RESPFILE' AND OPTIONS = 16 AND RESPFILE = '" + f("keep.txt") + "'");
    EXPECT_EQ(hubTag(a, "<REQSTATUS dt=\"number\">", "</REQSTATUS>"), std::to_string(0x212F000Au));
    EXPECT_EQ(readFile(f("keep.txt")), "keep\n");
    for (const std::string &file : {resp, *dir_ + "/resp/named.txt"}) {
        a = hubCommand(*dir_, node + " AND CLCMD2 = 'DELETE_RESPFILE' AND OPTIONS = 16 AND RESPFILE = '" + file + "'");
        EXPECT_EQ(hubTag(a, "<REQSTATUS dt=\"number\">", "</REQSTATUS>"), "0") << a;
        EXPECT_NE(access(file.c_str(), F_OK), 0) << file;
    }
    // Past its time-out a command is ended.
    auto start = std::chrono::steady_clock::now();
    a = hubCommand(*dir_, "SYSTEM.PARMA('TIMEOUT', '1', 3) AND " + node + " AND CLCMD2 = 'echo started; sleep 10; touch " +
                              f("late") + "' AND OPTIONS = 1");
    EXPECT_EQ(hubTag(a, "<REQSTATUS dt=\"number\">", "</REQSTATUS>"), std::to_string(0x212F000Eu)) << a;
    EXPECT_EQ(hubTag(a, "<RESPFILE>", "</RESPFILE>"), "") << "no response file is left after a failed request";
    EXPECT_EQ(shellOutput("ls " + *dir_ + "/resp"), "");
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(8));
    // An action through the take-action callback: its reply code.
    a = hubCommand(*dir_, node + " AND CLCMD = 'exit 0' AND ACTSECURE = 'sec1'");
    EXPECT_EQ(hubTag(a, "<RESULT>", "</RESULT>"), "0") << a;
    a = hubCommand(*dir_, node + " AND CLCMD = 'exit 4' AND ACTSECURE = 'sec1'");
    EXPECT_EQ(hubTag(a, "<RESULT>", "</RESULT>"), "2") << a;
    // Without the command right, or as another user: nothing runs.
    a = hubCommand(*dir_, node + " AND CLCMD2 = 'touch " + f("bob") + "' AND OPTIONS = 0", "bob");
    EXPECT_EQ(hubTag(a, "<REQSTATUS dt=\"number\">", "</REQSTATUS>"), std::to_string(0x212F0004u)) << a;
    a = hubCommand(*dir_, node + " AND CLCMD2 = 'touch " + f("runas") + "' AND OPTIONS = 0 AND RUNASUSER = 'root'"
                               " AND RUNASPWD = 'Run4sPw'");
    EXPECT_EQ(hubTag(a, "<REQSTATUS dt=\"number\">", "</REQSTATUS>"), std::to_string(0x212F0004u)) << a;
    EXPECT_NE(access(f("bob").c_str(), F_OK), 0);
    EXPECT_NE(access(f("runas").c_str(), F_OK), 0);
    EXPECT_NE(access(f("late").c_str(), F_OK), 0) << "the timed-out command's group was ended";
    EXPECT_EQ(readFile(*dir_ + "/hub/statements.jsonl").find("Run4sPw"), std::string::npos);
    EXPECT_EQ(readFile(*dir_ + "/trace.log").find("Run4sPw"), std::string::npos);
}

TEST_F(HubRelay, TheNodeGoesOfflineWhenTheAgentStops)
{
    agent_->stop();
    EXPECT_TRUE(eventually(15, [] { return online() == "N"; }));
    EXPECT_EQ(call({"--op", "4", "--path", f("x"), "--credential", "alice"}).status(), 0x1C010003u);
}

// The suite with the broker's default lease a user leaves (renewals every 100 s): what brings
// an agent back after a hub's start is its own noticing, not an early renewal.
class HubRestart : public HubRelay {
protected:
    static void SetUpTestSuite()
    {
        lease_.clear();
        // An abandoned push's file goes a second after its connection ended (120 s by default).
        agentExtra_ = {{"XFR_TEMP_ORPHAN_SECONDS", "1"}};
        HubRelay::SetUpTestSuite();
    }
    static void TearDownTestSuite()
    {
        HubRelay::TearDownTestSuite();
        lease_ = "2";
        agentExtra_.clear();
    }
    // The hub again at its address; the time its ready line came.
    static std::chrono::steady_clock::time_point restartHub()
    {
        delete hub_;
        hub_ = startHub(*hubAddr_);
        EXPECT_TRUE(eventually(20, [] { return hub_->out().find("]\n") != std::string::npos; })) << hub_->err();
        return std::chrono::steady_clock::now();
    }
    static double secondsSince(std::chrono::steady_clock::time_point t)
    {
        return std::chrono::duration<double>(std::chrono::steady_clock::now() - t).count();
    }
    static std::string hubLine()
    {
        std::string out = agent_->ctl({"status"}).out;
        size_t at = out.find("hub\t");
        return at == std::string::npos ? "<none>" : out.substr(at, out.find('\n', at) - at);
    }
};

// An agent registers again within a second or two of a new hub's start; the bound here leaves
// room for a loaded machine (and the 5 s cap of the attempts' pauses).
constexpr double kServesWithin = 10;

TEST_F(HubRestart, AHubKilledDuringAFetchLeavesNoFileAndARestartedHubServesAgain)
{
    std::unique_ptr<Process> fetch = fetchUnderway("huge");
    ASSERT_TRUE(fetch);
    hub_->signal(SIGKILL);
    hub_->wait(10);
    fetch->wait(60);
    HubReply r{fetch->out()};
    EXPECT_EQ(r.status() >> 16, 0x1C01u) << r.json; // a communication status
    EXPECT_FALSE(std::ifstream(f("huge.got")).good());
    EXPECT_EQ(shellOutput("ls " + *dir_ + "/files | grep -c cxp"), "0\n");
    // The agent's connection to the broker ended with the hub: it registers again at once
    // with the new one, long before its renewal (100 s) is due.
    auto ready = restartHub();
    std::ofstream(f("after.txt")) << "after\n";
    EXPECT_TRUE(eventually(kServesWithin, [] { return push(f("after.txt"), f("after.pushed")) == 0; }))
        << hubLine() << "\n" << relayLog();
    EXPECT_LT(secondsSince(ready), kServesWithin);
    EXPECT_EQ(readFile(f("after.pushed")), "after\n");
    EXPECT_EQ(cli("fetch " + kHubNode + " " + f("after.txt") + " " + f("after.got") + " --user alice").status(), 0u);
    EXPECT_EQ(readFile(f("after.got")), "after\n");
    EXPECT_TRUE(eventually(2, [] { return online() == "Y"; })) << "the hub's tracker looks every 0.3 s";
    // The broker serves the entry once it has taken the call; the agent counts it as registered
    // once the reply is back.
    EXPECT_TRUE(eventually(5, [] { return hubLine().find("registered, renewed in") != std::string::npos; })) << hubLine();
}

TEST_F(HubRestart, ARestartedHubShowsItsNodesOfflineUntilTheyRegister)
{
    hub_->signal(SIGKILL);
    hub_->wait(10);
    agent_->stop(); // it cannot unregister: the hub is gone
    ASSERT_EQ(online(), "Y") << "the killed hub's last view";
    restartHub();
    EXPECT_EQ(online(), "N") << "a node that has not registered with this hub is not online";
    EXPECT_EQ(call({"--op", "4", "--path", f("x"), "--credential", "alice"}).status(), 0x1C010003u);
    delete agent_;
    agent_ = startAgent();
    EXPECT_TRUE(eventually(kServesWithin, [] { return online() == "Y"; }));
}

TEST_F(HubRestart, AnAgentStartedBeforeItsHubRegistersOnceTheHubIsUp)
{
    agent_->stop();
    delete agent_;
    agent_ = nullptr;
    hub_->signal(SIGTERM);
    hub_->wait(10);
    agent_ = startAgent();
    ASSERT_TRUE(agentAnswers(agent_->control(), 30)) << agent_->process().err();
    // The user is told where they look: standard error at start and agfctl status.
    EXPECT_TRUE(eventually(10, [] { return agent_->process().err().find("is not registered at the broker") != std::string::npos; }))
        << agent_->process().err();
    EXPECT_NE(agent_->process().err().find("no connection to the broker"), std::string::npos) << agent_->process().err();
    EXPECT_NE(hubLine().find(*hubAddr_ + " not registered: no connection to the broker"), std::string::npos) << hubLine();
    std::this_thread::sleep_for(std::chrono::seconds(3));
    auto ready = restartHub();
    std::ofstream(f("early.txt")) << "early\n";
    EXPECT_TRUE(eventually(kServesWithin, [] { return push(f("early.txt"), f("early.pushed")) == 0; })) << hubLine();
    EXPECT_LT(secondsSince(ready), kServesWithin);
    EXPECT_EQ(readFile(f("early.pushed")), "early\n");
    EXPECT_TRUE(eventually(5, [] { return hubLine().find("registered, renewed in") != std::string::npos; })) << hubLine();
}

TEST_F(HubRestart, APushCutByTheHubsEndLeavesNoTemporaryFile)
{
    std::ofstream(f("cut.bin"), std::ios::binary) << hubPattern(1u << 20);
    // The first round of a push of many: its temporary file is in the target's folder.
    HubReply first = call({"--op", "5", "--path", f("cut.out"), "--data-in", f("cut.bin"), "--data-offset", "0",
                           "--checksum", "auto", "--credential", "alice", "--temp-first", "1", "--max", "23"});
    ASSERT_EQ(first.status(), 0u) << first.json;
    ASSERT_NE(first.field("sent_state"), 2);
    std::string temp = first.text("name");
    ASSERT_EQ(access(temp.c_str(), F_OK), 0) << temp;
    // While the push's connection lasts (the hub keeps it for the next round) the file stays.
    std::this_thread::sleep_for(std::chrono::milliseconds(2500));
    EXPECT_EQ(access(temp.c_str(), F_OK), 0) << "a push between rounds keeps its file";
    hub_->signal(SIGKILL);
    hub_->wait(10);
    EXPECT_TRUE(eventually(6, [&] { return access(temp.c_str(), F_OK) != 0; })) << temp;
    EXPECT_NE(access(f("cut.out").c_str(), F_OK), 0);
    EXPECT_NE(readFile(*dir_ + "/trace.log").find("of a push whose connection ended removed"), std::string::npos);
}

// The hub checks its own certificate before it serves: one its agents refuse stops it with a
// message naming the setting; one that does not name its address is a warning (agents may
// reach it by another name).
TEST(HubCertificate, OneItsAgentsRefuseStopsTheHubAndAWrongNameIsAWarning)
{
    std::string dir = makeTempDir("hub-cert");
    mkdir((dir + "/pki").c_str(), 0700);
    mkdir((dir + "/other").c_str(), 0700);
    testca::Ca ca("Hub Cert CA", dir + "/pki"), other("Other CA", dir + "/other");
    ASSERT_TRUE(ca.ok() && other.ok());
    testca::Issued good = ca.issue("HUB", {"IP:127.0.0.1"}, "good"), foreign = other.issue("HUB", {"IP:127.0.0.1"}, "foreign"),
                   noName = ca.issue("HUB", {"DNS:hub.example"}, "noname");
    // A certificate whose validity ended as it was made.
    testca::Issued expired{dir + "/expired.pem", dir + "/expired.key"};
    ASSERT_TRUE(sh("openssl req -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout " + expired.key + " -out " + dir +
                   "/expired.csr -subj /CN=HUB 2>/dev/null && openssl x509 -req -in " + dir + "/expired.csr -CA " +
                   ca.caFile() + " -CAkey " + ca.caKey() + " -set_serial 77 -days 0 -out " + expired.cert + " 2>/dev/null"));
    std::this_thread::sleep_for(std::chrono::milliseconds(1100));
    struct Case {
        const char *what;
        std::string cert, key;
        bool serves;
        std::string says;
    } cases[] = {
        {"expired", expired.cert, expired.key, false, "the certificate in YRP_CERT_FILE " + expired.cert + " expired on"},
        {"another CA's", foreign.cert, foreign.key, false,
         "the certificate in YRP_CERT_FILE " + foreign.cert + " does not chain to the CA of YRP_CA_FILE " + ca.caFile()},
        {"another key", good.cert, foreign.key, false, "YRP_KEY_FILE " + foreign.key + " is not the key of the certificate"},
        {"another name", noName.cert, noName.key, true, "warning: the certificate in YRP_CERT_FILE " + noName.cert +
                                                           " does not name 127.0.0.1"},
        {"good", good.cert, good.key, true, ""},
    };
    int n = 0;
    for (const Case &c : cases) {
        std::string home = dir + "/home" + std::to_string(n++);
        mkdir(home.c_str(), 0700);
        Process hub({binDir() + "/qvxhub", "--home", home},
                    {{"YRP_CA_FILE", ca.caFile()}, {"YRP_CERT_FILE", c.cert}, {"YRP_KEY_FILE", c.key},
                     {"YRP_TRUSTED_PEERS", "agent"}},
                    dir);
        ASSERT_TRUE(eventually(20, [&] { return hub.out().find("ready") != std::string::npos || !hub.running(); })) << c.what;
        EXPECT_EQ(hub.running(), c.serves) << c.what << ": " << hub.err();
        if (c.serves) {
            hub.signal(SIGTERM);
            hub.wait(10);
        } else {
            Exit e = hub.wait(10);
            EXPECT_TRUE(e.exited && e.status == 1) << c.what;
            EXPECT_EQ(hub.out().find("ready"), std::string::npos) << c.what;
        }
        if (c.says.empty())
            EXPECT_EQ(hub.err().find("qvxhub:"), std::string::npos) << c.what << ": " << hub.err();
        else
            EXPECT_NE(hub.err().find("qvxhub: " + c.says), std::string::npos) << c.what << ": " << hub.err();
    }
}

} // namespace hubrelay
