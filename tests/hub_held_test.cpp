// The transfer service under restarts, held connections and interruptions, end to end: qvxhub
// with its broker's default lease, an agent with XFRAGF, and qvxctl logged in at the hub.
#include "process_helper.h"
#include "slow_peer.h"
#include "test_ports.h"
#include "testca.h"
#include "yrp.h"
#include "yrp_internal.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <atomic>
#include <csignal>
#include <cstring>
#include <fstream>
#include <iostream>
#include <netinet/in.h>
#include <regex>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace hubheld {

using namespace e2e;

const std::string kHeldNode = "held1:heldhost:K07";

class HubHeld : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        dir_ = new std::string(makeTempDir("hub-held"));
        for (const char *sub : {"/pki", "/hub", "/files", "/resp", "/qvx", "/logs"}) mkdir((*dir_ + sub).c_str(), 0700);
        ca_ = new testca::Ca("Held Test CA", *dir_ + "/pki");
        ASSERT_TRUE(ca_->ok());
        testca::Issued hubCert = ca_->issue("HUB", {"IP:127.0.0.1"}, "hub");
        agentCert_ = new testca::Issued(ca_->issue(kHeldNode, {"IP:127.0.0.1"}, "agent"));
        client_ = new testca::Issued(ca_->issue("qvxctl", {}, "client"));
        ASSERT_TRUE(sh("echo alice-pw | QVXHUB_SCRYPT_LOG2N=10 " + binDir() + "/qvxhub user add --home " + *dir_ +
                       "/hub alice --rights transfer,trace,command"));
        ASSERT_TRUE(sh("echo bob-pw | QVXHUB_SCRYPT_LOG2N=10 " + binDir() + "/qvxhub user add --home " + *dir_ +
                       "/hub bob --rights transfer,trace"));
        // The broker's lease is the default five minutes: a killed agent's entry outlives the test.
        hub_ = new Process({binDir() + "/qvxhub", "--home", *dir_ + "/hub"},
                           {{"YRP_CA_FILE", ca_->caFile()}, {"YRP_CERT_FILE", hubCert.cert},
                            {"YRP_KEY_FILE", hubCert.key}, {"YRP_TRUSTED_PEERS", kHeldNode}, {"YRP_LB_LEASE", ""}},
                           *dir_);
        ASSERT_TRUE(eventually(20, [] { return hub_->out().find("]\n") != std::string::npos; })) << hub_->err();
        std::string out = hub_->out();
        size_t at = out.find("tls:");
        hubAddr_ = new std::string(out.substr(at, out.find(']', at) + 1 - at));
        startAgent();
        ASSERT_TRUE(eventually(20, [] {
            return shellOutput("sqlite3 " + *dir_ + "/hub/jqsrv.db \"SELECT JQONLINE FROM INODESTS WHERE NODE = '" +
                               kHeldNode + "'\"") == "Y\n";
        }));
        for (const char *user : {"alice", "bob"}) {
            std::string home = *dir_ + (std::string(user) == "alice" ? "/qvx" : "/qvxbob");
            mkdir(home.c_str(), 0700);
            ASSERT_TRUE(sh("echo " + std::string(user) + "-pw | env QVXCTL_HOME=" + home + " YSS_CA_FILE=" +
                           hubEnv("QVXHUB_CA_FILE") + " " + binDir() + "/qvxctl login -s " + hubEnv("QVXHUB_SOAP_URL") +
                           " -u " + user + " > /dev/null"));
        }
    }
    static void TearDownTestSuite()
    {
        if (agent_) agent_->stop();
        if (hub_) hub_->signal(SIGTERM), hub_->wait(10);
        delete agent_;
        delete hub_;
        delete client_;
        delete agentCert_;
        delete ca_;
        delete hubAddr_;
        delete dir_;
    }

    static void startAgent()
    {
        size_t before = registrations();
        // The agent's transfer endpoint on a port the tests know.
        agentPort_ = testports::freePort();
        agent_ = new TestAgent(*dir_, "held1", std::string(TEST_DATA_DIR) + "/transfer_agent.xml",
                               {{"YRP_LISTEN", "tls:#127.0.0.1[" + std::to_string(agentPort_) + "]"},
                                {"YRP_CA_FILE", ca_->caFile()}, {"YRP_CERT_FILE", agentCert_->cert},
                                {"YRP_KEY_FILE", agentCert_->key}, {"AGF_EXTENSION_MODULES", "XFRAGF"},
                                {"AGF_HUB_HOST", *hubAddr_}, {"YRP_TRUSTED_PEERS", "HUB"}, {"ZVAFX_HOSTNAME", "heldhost"},
                                {"AGF_OPLOG_FILE", *dir_ + "/oplog"}, {"AGF_RESPFILE_DIR", *dir_ + "/resp"}});
        ASSERT_TRUE(agentAnswers(agent_->control(), 30)) << readFile(*dir_ + "/trace.log");
        ASSERT_TRUE(eventually(30, [&] { return registrations() > before; })) << readFile(*dir_ + "/trace.log");
    }
    // The agents' registrations at the broker that the trace shows.
    static size_t registrations()
    {
        std::string trace = readFile(*dir_ + "/trace.log");
        size_t n = 0;
        for (size_t at = trace.find("is registered at the broker"); at != std::string::npos;
             at = trace.find("is registered at the broker", at + 1))
            ++n;
        return n;
    }

    static std::string hubEnv(const std::string &name)
    {
        std::string env = readFile(*dir_ + "/hub/hub.env");
        size_t at = env.find(name + "=");
        if (at == std::string::npos || (at > 0 && env[at - 1] != '\n')) return "";
        return env.substr(at + name.size() + 1, env.find('\n', at) - at - name.size() - 1);
    }
    static std::map<std::string, std::string> qvxEnv(const std::string &home = "qvx")
    {
        return {{"QVXCTL_HOME", *dir_ + "/" + home}, {"YSS_CA_FILE", hubEnv("QVXHUB_CA_FILE")},
                {"YRP_CA_FILE", ca_->caFile()},   {"YRP_CERT_FILE", client_->cert},
                {"YRP_KEY_FILE", client_->key},   {"BRENLOWHOME", *dir_},
                {"ZV_HBXLIST", ""},               {"XFR_HBXHOST", ""},
                {"YWN_TRC1", ""},                 {"QVXCTL_MSG_DIR", ""},
                {"QVXCTL_PLUGIN_DIR", ""}};
    }
    static std::vector<std::string> qvxArgv(const std::vector<std::string> &args)
    {
        std::vector<std::string> argv{binDir() + "/qvxctl"};
        argv.insert(argv.end(), args.begin(), args.end());
        return argv;
    }
    static Result qvx(const std::vector<std::string> &args, double seconds = 40)
    {
        return run(qvxArgv(args), qvxEnv(), seconds);
    }
    static std::string f(const std::string &name) { return *dir_ + "/files/" + name; }
    static int hubPort()
    {
        return std::stoi(hubAddr_->substr(hubAddr_->find('[') + 1));
    }
    static size_t tempFiles() { return std::stoul(shellOutput("ls " + *dir_ + "/files | grep -c cxp; true")); }

    // A command beside whatever the test holds open: a fetch and a remote command both succeed.
    static void expectCommandsServe(const std::string &tag)
    {
        writeFile(f("small-" + tag), "small\n");
        Result r = qvx({"fetchfile", "-m", kHeldNode, "-s", f("small-" + tag), "-d", f("small-" + tag + ".got")});
        EXPECT_FALSE(r.exit.timedOut) << tag;
        EXPECT_EQ(r.out, "QVXFF000I The file was fetched.\n") << tag << r.err;
        r = qvx({"runremote", "-m", kHeldNode, "-c", "echo hi", "-t", "20"});
        EXPECT_FALSE(r.exit.timedOut) << tag;
        EXPECT_EQ(r.out, "QVXRR000I The command ran; its status is 0.\n") << tag << r.err;
    }

    static inline int agentPort_ = 0;
    static inline std::string *dir_, *hubAddr_;
    static inline testca::Ca *ca_;
    static inline testca::Issued *client_, *agentCert_;
    static inline Process *hub_;
    static inline TestAgent *agent_;
};

TEST_F(HubHeld, AnAgentKilledAndStartedAgainIsReachedAtOnce)
{
    agent_->process().signal(SIGKILL);
    agent_->process().wait(10);
    delete agent_;
    agent_ = nullptr;
    startAgent();
    // The broker still holds the killed agent's entry under its lease: the new registration
    // takes its place, and the first calls reach the new agent.
    writeFile(f("restart.txt"), "restarted\n");
    Result r = qvx({"fetchfile", "-m", kHeldNode, "-s", f("restart.txt"), "-d", f("restart.got")});
    EXPECT_EQ(r.out, "QVXFF000I The file was fetched.\n") << r.err;
    EXPECT_EQ(readFile(f("restart.got")), "restarted\n");
    r = qvx({"runremote", "-m", kHeldNode, "-c", "echo hi"});
    EXPECT_EQ(r.out, "QVXRR000I The command ran; its status is 0.\n") << r.err;
}

TEST_F(HubHeld, HeldConnectionsTakeNoWorkerFromACommand)
{
    // Ten connections to the hub's RPC port that said hello and now idle...
    for (const auto &[k, v] : std::map<std::string, std::string>{
             {"YRP_CA_FILE", ca_->caFile()}, {"YRP_CERT_FILE", client_->cert}, {"YRP_KEY_FILE", client_->key}})
        setenv(k.c_str(), v.c_str(), 1);
    YRP_SockAddr sa;
    uint32_t len = 0, st = 0;
    socket__from_name(0, hubAddr_->c_str(), static_cast<uint32_t>(hubAddr_->size()), 0, &sa, &len, &st);
    ASSERT_EQ(st, 0u);
    static const YRP_IfSpec kNone = {1, {0}, 1, {0, 0}, {0x12345678u, 1, 2, 3, {4, 5, 6, 7, 8, 9, 10}}};
    std::vector<yrp_handle_t> held;
    for (int i = 0; i < 10; ++i) {
        yrp_handle_t h = nullptr;
        rpc__bind(&uuid__nil, &sa, len, &h, &st);
        ASSERT_EQ(st, 0u);
        uint8_t *req = rpc__alloc_pkt(4), offered[256], *out = nullptr, drep[4], mustFree = 0;
        uint32_t outLen = 0;
        // A call of an interface the hub does not offer: answered, and the connection stays.
        EXPECT_EQ(yrp__sar(h, 0, &kNone, 0, req, 4, offered, sizeof offered, &out, &outLen, drep, &mustFree, nullptr),
                  YRP_S_UNKNOWN_IF);
        rpc__free_pkt(req);
        held.push_back(h);
    }
    // ... and ten that began a handshake and never finish it, a byte now and then.
    std::vector<int> stalled;
    for (int i = 0; i < 10; ++i) {
        int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(static_cast<uint16_t>(hubPort()));
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ASSERT_EQ(connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a), 0);
        const unsigned char record[] = {0x16, 0x03, 0x01, 0x02, 0x00, 0x01};
        ASSERT_EQ(send(fd, record, sizeof record, MSG_NOSIGNAL), static_cast<ssize_t>(sizeof record));
        stalled.push_back(fd);
    }
    std::atomic<bool> done{false};
    std::thread trickle([&] {
        while (!done) {
            for (int fd : stalled) {
                const char zero = 0;
                (void)send(fd, &zero, 1, MSG_NOSIGNAL | MSG_DONTWAIT);
            }
            for (int i = 0; i < 10 && !done; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
    });
    expectCommandsServe("held");
    done = true;
    trickle.join();
    for (int fd : stalled) close(fd);
    for (yrp_handle_t h : held) rpc__free_handle(h, &st);
}

// The runtime's frames as a peer writes them: a hello without a login, and the header of a call
// of the transfer interface announcing a body of n bytes.
std::string helloFrame()
{
    std::string f(YRP_HEADER_SIZE + 4, '\0');
    std::memcpy(f.data(), "YRP1", 4);
    f[4] = YRP_FRAME_HELLO;
    f[39] = 4;
    return f;
}

std::string callHeader(uint32_t n)
{
    std::string f(YRP_HEADER_SIZE, '\0');
    std::memcpy(f.data(), "YRP1", 4);
    f[4] = YRP_FRAME_CALL;
    for (int i = 0; i < 4; ++i) f[36 + static_cast<size_t>(i)] = static_cast<char>(n >> (24 - 8 * i));
    return f;
}

// Slow senders at the hub's RPC port and at the agent's transfer endpoint, with the time-outs a
// user leaves: eight at the hub that trickle their hello after a handshake without a
// certificate, eight with a certificate of the CA (admitted for nobody) that trickle a call's
// body, eight at the agent that trickle their hello, a trickled ClientHello at each, and a
// hundred that trickle their headers at the SOAP service.  A
// push through the hub beside them, a fetch and a remote command succeed at once, and each
// trickled hello is closed by the handshake deadline (10 s from the connect) long before it
// would have ended.
TEST_F(HubHeld, TricklingPeersTakeNoWorkerFromAPush)
{
    using slowpeer::overTls;
    using slowpeer::SlowPeer;
    using slowpeer::trickling;
    const auto tick = std::chrono::milliseconds(500); // a hello of 48 bytes would take 24 s
    const std::string clientHello = {0x16, 0x03, 0x01, 0x02, 0x00, 0x01};
    std::vector<std::unique_ptr<SlowPeer>> hellos, calls;
    for (int i = 0; i < 8; ++i) {
        hellos.push_back(std::make_unique<SlowPeer>(overTls(trickling(hubPort(), "", helloFrame(), tick), "")));
        calls.push_back(std::make_unique<SlowPeer>(overTls(
            trickling(hubPort(), helloFrame() + callHeader(1000), std::string(1000, 'x'), tick), "", client_->cert,
            client_->key)));
        hellos.push_back(std::make_unique<SlowPeer>(
            overTls(trickling(agentPort_, "", helloFrame(), tick), "", client_->cert, client_->key)));
    }
    hellos.push_back(std::make_unique<SlowPeer>(trickling(hubPort(), clientHello, std::string(100, '\0'), tick)));
    hellos.push_back(std::make_unique<SlowPeer>(trickling(agentPort_, clientHello, std::string(100, '\0'), tick)));
    // And a hundred that trickle their request's headers at the hub's SOAP service, which the
    // remote command goes through: closed by its head deadline, 10 s from the connect.
    const int soapPort = std::stoi(hubEnv("QVXHUB_SOAP_PORT"));
    const std::string head = "POST /hbx/soap HTTP/1.1\r\nHost: x\r\nContent-Length: 1000\r\n\r\n";
    for (int i = 0; i < 100; ++i) hellos.push_back(std::make_unique<SlowPeer>(overTls(trickling(soapPort, "", head, tick), "")));
    for (auto *group : {&hellos, &calls})
        for (auto &p : *group) ASSERT_TRUE(p->connected() && p->sent(2));
    writeFile(f("trickle.src"), "pushed beside tricklers\n");
    Result r = qvx({"pushfile", "-m", kHeldNode, "-s", f("trickle.src"), "-d", f("trickle.push"), "-f"}, 30);
    EXPECT_FALSE(r.exit.timedOut);
    EXPECT_EQ(r.out, "QVXPF000I The file was pushed.\n") << r.err;
    EXPECT_EQ(readFile(f("trickle.push")), "pushed beside tricklers\n");
    expectCommandsServe("trickling");
    for (auto &p : hellos) {
        double after = p->closedAfter(std::chrono::seconds(20));
        EXPECT_GE(after, 9.0);
        EXPECT_LT(after, 14.0);
    }
    // The call tricklers still trickle (the idle time-out is five minutes), holding no worker.
    for (auto &p : calls) EXPECT_TRUE(p->open());
    expectCommandsServe("trickling-calls");
}

TEST_F(HubHeld, TenParallelFetchesLeaveWorkersForARemoteCommand)
{
    ASSERT_TRUE(sh("head -c 8388608 /dev/urandom > " + f("eight.bin")));
    std::vector<std::unique_ptr<Process>> fetches;
    for (int i = 0; i < 10; ++i)
        fetches.push_back(std::make_unique<Process>(
            qvxArgv({"fetchfile", "-m", kHeldNode, "-s", f("eight.bin"), "-d", f("eight." + std::to_string(i))}),
            qvxEnv(), *dir_));
    // The hub's eight workers take eight of the fetches at once. The other two wait for a worker
    // at most the handshake time-out: on a slow (sanitizer) build the first eight may outlast it,
    // and a fetch still waiting then ends with the hub's busy answer and no target, as it must.
    std::string sum = shellOutput("cd " + *dir_ + "/files && sha256sum eight.bin | cut -c1-64");
    int whole = 0;
    for (size_t i = 0; i < fetches.size(); ++i) {
        Process &p = *fetches[i];
        Exit e = p.wait(120);
        ASSERT_TRUE(e.exited) << p.out() << p.err();
        const std::string target = "eight." + std::to_string(i);
        if (e.status != 0) {
            EXPECT_NE((p.out() + p.err()).find("QVXFF111E"), std::string::npos) << p.out() << p.err();
            EXPECT_NE(access(f(target).c_str(), F_OK), 0) << target;
            continue;
        }
        ++whole;
        EXPECT_EQ(shellOutput("cd " + *dir_ + "/files && sha256sum " + target + " | cut -c1-64"), sum);
    }
    EXPECT_GE(whole, 8);
    // The hub keeps fewer idle bindings to the agent than the agent has workers, and those it
    // keeps take none of them.
    expectCommandsServe("after-fetches");
    ASSERT_TRUE(sh("rm -f " + *dir_ + "/files/eight.*"));
}

TEST_F(HubHeld, EightySoapClientsAtOnceAreAllAnswered)
{
    Result r = run({"/usr/bin/env", "python3", std::string(TEST_DATA_DIR) + "/soap_flood.py", hubEnv("QVXHUB_SOAP_PORT"),
                    hubEnv("QVXHUB_CA_FILE"), "80"},
                   {}, 120);
    EXPECT_TRUE(r.exit.exited && r.exit.status == 0) << r.out << r.err;
    EXPECT_EQ(r.out, "answered 80 of 80\n") << r.err;
}

TEST_F(HubHeld, AnInterruptedFetchLeavesNoTemporaryFileAndNoTarget)
{
    ASSERT_TRUE(sh("head -c 25165824 /dev/urandom | base64 > " + f("big.txt")));
    struct Case {
        int signal;
        bool text;
    } cases[] = {{SIGINT, false}, {SIGTERM, true}, {SIGHUP, false}, {SIGTERM, false}, {SIGINT, true}};
    for (const Case &c : cases) {
        std::string target = f("big.got");
        unlink(target.c_str());
        std::vector<std::string> args{"fetchfile", "-m", kHeldNode, "-s", f("big.txt"), "-d", target};
        if (c.text) args.insert(args.end(), {"-t", "text"});
        ASSERT_EQ(tempFiles(), 0u);
        Process fetch(qvxArgv(args), qvxEnv(), *dir_);
        // Once the temporary file is there, the command is interrupted.
        bool caught = eventually(60, [&] { return tempFiles() > 0 || !fetch.running(); });
        ASSERT_TRUE(caught);
        if (!fetch.running()) {
            // The whole fetch ran before the file was seen: nothing to interrupt this time.
            EXPECT_EQ(tempFiles(), 0u);
            continue;
        }
        fetch.signal(c.signal);
        Exit e = fetch.wait(30);
        EXPECT_TRUE(e.signaled && e.signal == c.signal) << c.signal << " " << fetch.out() << fetch.err();
        EXPECT_EQ(tempFiles(), 0u) << "signal " << c.signal << (c.text ? " text" : " binary");
        struct stat st;
        if (stat(target.c_str(), &st) == 0) {
            // A target is only ever there whole.
            EXPECT_EQ(static_cast<off_t>(readFile(f("big.txt")).size()), st.st_size);
        }
    }
    unlink(f("big.txt").c_str());
    unlink(f("big.got").c_str());
}

TEST_F(HubHeld, ADanglingLinkIsAnExistingTarget)
{
    writeFile(f("text.src"), "one\r\ntwo\r\n");
    const std::string nowhere = *dir_ + "/files/nowhere";
    for (const char *name : {"link.fetch", "link.push"}) ASSERT_EQ(symlink(nowhere.c_str(), f(name).c_str()), 0);
    struct Case {
        std::vector<std::string> args;
        std::string out;
    } cases[] = {
        {{"fetchfile", "-m", kHeldNode, "-s", f("text.src"), "-d", f("link.fetch"), "-t", "text"},
         "QVXFF105E The local file " + f("link.fetch") + " already exists; give -f to replace it.\n"},
        {{"fetchfile", "-m", kHeldNode, "-s", f("text.src"), "-d", f("link.fetch")},
         "QVXFF105E The local file " + f("link.fetch") + " already exists; give -f to replace it.\n"},
        {{"pushfile", "-m", kHeldNode, "-s", f("text.src"), "-d", f("link.push"), "-t", "text"},
         "QVXPF105E The target file " + f("link.push") + " already exists; give -f to replace it.\n"},
        {{"pushfile", "-m", kHeldNode, "-s", f("text.src"), "-d", f("link.push")},
         "QVXPF105E The target file " + f("link.push") + " already exists; give -f to replace it.\n"},
    };
    for (const Case &c : cases) {
        Result r = qvx(c.args);
        EXPECT_EQ(r.out, c.out) << r.err;
    }
    struct stat st;
    EXPECT_NE(stat(nowhere.c_str(), &st), 0) << "nothing was written through a link";
    for (const char *name : {"link.fetch", "link.push"}) {
        ASSERT_EQ(lstat(f(name).c_str(), &st), 0);
        EXPECT_TRUE(S_ISLNK(st.st_mode)) << name;
    }
    // With -f the link is replaced by the file; its destination stays untouched.
    Result r = qvx({"pushfile", "-m", kHeldNode, "-s", f("text.src"), "-d", f("link.push"), "-t", "text", "-f"});
    EXPECT_EQ(r.out, "QVXPF000I The file was pushed.\n") << r.err;
    ASSERT_EQ(lstat(f("link.push").c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(readFile(f("link.push")), "one\ntwo\n");
    EXPECT_NE(stat(nowhere.c_str(), &st), 0);
}

TEST_F(HubHeld, RefusalsInTheirOwnWordsAndTheErrorTraceInTheTraceFile)
{
    // A user without the command right is told so, not that running as another user is refused.
    Result r = run(qvxArgv({"runremote", "-m", kHeldNode, "-c", "echo hi"}), qvxEnv("qvxbob"), 40);
    EXPECT_EQ(r.out, "QVXRR504E The user may not run the command on the agent, or not as that user.\n"
                     "QVXRR400E The hub reported an error for the command.\n");
    // A failed command's error trace goes to the host's trace file, not beside its messages.
    r = qvx({"fetchfile", "-m", kHeldNode, "-s", f("no-such-file"), "-d", f("never.got")});
    EXPECT_EQ(r.out, "QVXFF201E The file " + f("no-such-file") + " cannot be read.\n");
    EXPECT_EQ(r.err, "");
    EXPECT_NE(readFile(*dir_ + "/qvx/qvxctl.trc"), "");
}

// Pushes of many rounds, where each round goes before the reply of the one ahead of it.
TEST_F(HubHeld, APushOfManyRoundsArrivesWholeWithOrWithoutRoundsSentAhead)
{
    ASSERT_TRUE(sh("head -c 5243977 /dev/urandom > " + f("rounds.src")));
    for (const char *ahead : {"", "0"}) {
        std::map<std::string, std::string> env = qvxEnv();
        env["XFR_PUSH_AHEAD"] = ahead;
        Result r = run(qvxArgv({"pushfile", "-m", kHeldNode, "-s", f("rounds.src"), "-d", f("rounds.push"), "-f"}),
                       env, 60);
        EXPECT_EQ(r.out, "QVXPF000I The file was pushed.\n") << ahead << r.err;
        EXPECT_EQ(shellOutput("sha256sum < " + f("rounds.src")), shellOutput("sha256sum < " + f("rounds.push")))
            << ahead;
        EXPECT_EQ(tempFiles(), 0u) << ahead;
    }
    unlink(f("rounds.src").c_str());
    unlink(f("rounds.push").c_str());
}

// Fetches of many rounds through the hub, where each round is asked for before the chunks of
// the one ahead of it arrived.
TEST_F(HubHeld, AFetchOfManyRoundsArrivesWholeWithOrWithoutRoundsAskedAhead)
{
    ASSERT_TRUE(sh("head -c 5243977 /dev/urandom > " + f("rounds.fetch.src")));
    for (const char *ahead : {"", "0"}) {
        std::map<std::string, std::string> env = qvxEnv();
        env["XFR_FETCH_AHEAD"] = ahead;
        Result r = run(qvxArgv({"fetchfile", "-m", kHeldNode, "-s", f("rounds.fetch.src"), "-d", f("rounds.got"), "-f"}),
                       env, 60);
        EXPECT_EQ(r.out, "QVXFF000I The file was fetched.\n") << ahead << r.err;
        EXPECT_EQ(shellOutput("sha256sum < " + f("rounds.fetch.src")), shellOutput("sha256sum < " + f("rounds.got")))
            << ahead;
        EXPECT_EQ(tempFiles(), 0u) << ahead;
    }
    unlink(f("rounds.fetch.src").c_str());
    unlink(f("rounds.got").c_str());
}

// A push whose agent can no longer write its temporary file, or that loses its agent, midway:
// the command fails, and no target appears.
TEST_F(HubHeld, APushFailingMidwayEndsFailedWithoutATarget)
{
    ASSERT_TRUE(sh("head -c 268435456 /dev/urandom > " + f("mid.src")));
    for (bool kill : {false, true}) {
        std::string target = f("mid.push");
        unlink(target.c_str());
        ASSERT_EQ(tempFiles(), 0u);
        Process push(qvxArgv({"pushfile", "-m", kHeldNode, "-s", f("mid.src"), "-d", target}), qvxEnv(), *dir_);
        ASSERT_TRUE(eventually(60, [&] { return tempFiles() > 0 || !push.running(); }));
        std::string temp = shellOutput("ls -d " + *dir_ + "/files/cxp* 2>/dev/null | head -1; true");
        if (!temp.empty()) temp.pop_back();
        if (!push.running() || temp.empty()) {
            // The whole push ran before its temporary file was seen: nothing to fail this time.
            std::cerr << "push ended before it could be failed midway (" << (kill ? "kill" : "chattr") << ")\n";
            push.wait(10);
            continue;
        }
        if (kill) {
            agent_->process().signal(SIGKILL);
        } else {
            // Root writes through a file's modes, not through the immutable flag.
            ASSERT_TRUE(sh("chattr +i " + temp));
        }
        Exit e = push.wait(120);
        EXPECT_FALSE(e.timedOut) << kill;
        EXPECT_TRUE(e.exited && e.status != 0) << kill << " " << push.out() << push.err();
        EXPECT_EQ(push.out().find("QVXPF000I"), std::string::npos) << kill << push.out();
        struct stat st;
        EXPECT_NE(stat(target.c_str(), &st), 0) << (kill ? "agent killed" : "temporary file not writable");
        if (!kill) {
            sh("chattr -i " + temp);
        } else {
            agent_->process().wait(10);
            delete agent_;
            agent_ = nullptr;
            startAgent();
        }
        sh("rm -f " + *dir_ + "/files/cxp*");
    }
    unlink(f("mid.src").c_str());
    // The agent serves pushes again.
    writeFile(f("after.src"), "after\n");
    Result r = qvx({"pushfile", "-m", kHeldNode, "-s", f("after.src"), "-d", f("after.push"), "-f"});
    EXPECT_EQ(r.out, "QVXPF000I The file was pushed.\n") << r.err;
}

} // namespace hubheld
