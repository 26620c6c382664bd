// The ping group of a running agent, with the agent, fping and the peers in network
// namespaces this test creates (nothing leaves them): the loopback sweep of 1,000 addresses
// against fping, a host that ignores echoes, the status codes of the file cases, missing
// privileges and libraries, standard input closed, and edits of the files.
#include "netns.h"
#include "process_helper.h"

#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

using namespace e2e;

namespace {

// Files the agent watches are replaced whole, so that a worker never reads one half written
// within the same clock tick as its last change.
void writeWatched(const std::string &path, const std::string &content) {
    writeFile(path + ".new", content);
    std::rename((path + ".new").c_str(), path.c_str());
}

// A link between a0 in one namespace and b0 in another that delays every frame, both ways,
// by the given milliseconds (this kernel has no netem): in a namespace of its own, each end's
// veth peer shares a bridge with a tap device, a VDE hub holds one tap and a wirefilter joins
// the hub to the other tap with the delay.  The hub and the filter end with the object.
class DelayedLink {
public:
    DelayedLink(const NetNs &a, const NetNs &b, int delayMs, const std::string &dir) {
        if (!wire_.ok()) return;
        if (access("/usr/bin/vde_switch", X_OK) != 0 || access("/usr/bin/wirefilter", X_OK) != 0) {
            missing_ = "vde_switch and wirefilter are not installed (scripts/deps.sh installs them)";
            return;
        }
        const std::string hub = dir + "/vde-hub";
        ok_ = sh("ip link add a0 netns " + a.name() + " type veth peer name wa netns " + wire_.name()) &&
              sh("ip link add b0 netns " + b.name() + " type veth peer name wb netns " + wire_.name()) &&
              sh(wire_.exec("sh -c 'ip link add bra type bridge && ip link add brb type bridge && "
                            "ip tuntap add tapa mode tap && ip tuntap add tapb mode tap && "
                            "ip link set wa master bra && ip link set tapa master bra && "
                            "ip link set wb master brb && ip link set tapb master brb && "
                            "for d in wa wb tapa tapb bra brb; do ip link set $d up || exit 1; done'")) &&
              sh(wire_.exec("vde_switch --daemon --hub --tap tapa --sock " + hub + " </dev/null >" + dir +
                            "/vde-hub.log 2>&1")) &&
              sh(wire_.exec("setsid -f sh -c 'sleep infinity | wirefilter -v " + hub + ":tap://tapb -d " +
                            std::to_string(delayMs) + "' </dev/null >" + dir + "/wirefilter.log 2>&1"));
    }
    ~DelayedLink() { sh("ip netns pids " + wire_.name() + " 2>/dev/null | xargs -r kill -9"); }
    bool ok() const { return ok_; }
    const std::string &missing() const { return missing_; }

private:
    NetNs wire_{"cdpping"};
    bool ok_ = false;
    std::string missing_;
};

bool haveFping() { return access("/usr/bin/fping", X_OK) == 0 || access("/usr/sbin/fping", X_OK) == 0; }

// Raw sockets need root too, and the sweeps compare with fping.
#define SKIP_WITHOUT_PING_NAMESPACES(ns)                                                           \
    do {                                                                                           \
        SKIP_WITHOUT_NAMESPACES(ns);                                                               \
        if (!haveFping()) GTEST_SKIP() << "fping is not installed (scripts/deps.sh installs it)"; \
    } while (0)

// One agent with the ping group, in the namespace (or outside it with an empty namespace).
class PingAgent {
public:
    PingAgent(const NetNs *ns, const std::string &dir, const std::string &config,
              std::map<std::string, std::string> extraEnv = {}, const std::string &app = "ZRB",
              const std::string &launcherPrefix = "")
        : control_(dir + "/agf.sock") {
        std::string xml = readFile(std::string(TEST_DATA_DIR) + "/ping_agent.xml");
        xml.replace(xml.find("app=\"APP\""), 9, "app=\"" + app + "\"");
        writeFile(dir + "/agent.xml", xml);
        // The settings given win over these.
        extraEnv.insert({{"ZRB_NETMAN_HOTLIST_CONFIG_FILE", config},
                         {"VEV_DP_CACHE_TTL", "1"},
                         {"VEV_ICMP_PING_REFRESH_INTERVAL", "1"},
                         {"VEV_ICMP_PING_MIN_INTERVAL_DELAY", "1"},
                         {"VEV_ICMP_PING_TIMEOUT", "500"},
                         {"VEV_ICMP_PING_RETRIES", "1"}});
        const std::map<std::string, std::string> env = agentEnv(dir, "ping", dir + "/agent.xml", extraEnv);
        std::string command = launcherPrefix + (ns ? ns->exec("") : "") + binDir() + "/cdpagent ping";
        agent_ = std::make_unique<Process>(std::vector<std::string>{"/bin/sh", "-c", "exec " + command}, env, dir);
        started_ = agentAnswers(control_);
    }
    ~PingAgent() {
        // A shutdown through the framework deletes the query classes, which stop and join
        // every ping worker.
        ctl({"shutdown"});
        Exit e = agent_->wait(30);
        EXPECT_TRUE(e.exited && e.status == 0) << "the agent ended badly: " << agent_->err();
    }
    bool started() const { return started_; }
    Result ctl(const std::vector<std::string> &args) const {
        return e2e::agfctl(control_, args, 30);
    }
    std::vector<Row> rows() const { return parseRows(ctl({"sample", "K07PING"}).out); }
    Row status() const {
        for (Row &r : parseRows(ctl({"sample", "K07POBJST"}).out))
            if (r["ATTRGRP"] == "Ping") return r;
        return {};
    }
    // Polls until the ping status has the code (after a sample of the group).
    bool waitForStatus(const std::string &code, double seconds = 20) const {
        return eventually(seconds, [&] {
            rows();
            return status()["ERRCODE"] == code;
        });
    }
    Process &process() { return *agent_; }

private:
    std::string control_;
    std::unique_ptr<Process> agent_;
    bool started_ = false;
};

std::map<std::string, Row> byEntry(const std::vector<Row> &rows) {
    std::map<std::string, Row> out;
    for (const Row &r : rows) out[r.at("Device_Entry")] = r;
    return out;
}

class AgentPing : public ::testing::Test {
protected:
    void SetUp() override { dir_ = makeTempDir("ping"); }
    std::string dir_;
};

// 127.0.0.1 ... 127.0.3.232 and ::1: what fping finds alive is up with a time between 1 and
// 200 ms and the name getent gives; the six addresses ending in 0 or 255 give -2.
TEST_F(AgentPing, LoopbackSweepAgreesWithFping) {
    NetNs ns("cdpping");
    SKIP_WITHOUT_PING_NAMESPACES(ns);
    std::vector<std::string> addresses;
    for (int third = 0; third <= 3; ++third)
        for (int fourth = 0; fourth <= 255; ++fourth) {
            if (third == 0 && fourth == 0) continue;
            if (third == 3 && fourth > 232) break;
            addresses.push_back("127.0." + std::to_string(third) + "." + std::to_string(fourth));
        }
    ASSERT_EQ(addresses.size(), 1000u);
    addresses.push_back("::1");
    std::string list, all;
    for (size_t i = 0; i < addresses.size(); ++i) {
        list += addresses[i] + (i % 10 == 9 ? "\n" : " ");
        all += addresses[i] + "\n";
    }
    writeWatched(dir_ + "/loopback.lst", "LISTNAME=Loopback\n" + list + "\n");
    writeWatched(dir_ + "/hotlist", "loopback.lst\n");
    writeFile(dir_ + "/all", all);

    // fping's verdict, and the names getent gives, in the same namespace.
    const std::string fping = shellOutput(ns.exec("fping -q -C 1 -t 500 -f " + dir_ + "/all 2>&1"));
    std::set<std::string> alive;
    std::istringstream lines(fping);
    for (std::string line; std::getline(lines, line);) {
        std::istringstream words(line);
        std::string address, colon, time;
        words >> address >> colon >> time;
        if (!time.empty() && time != "-") alive.insert(address);
    }
    std::map<std::string, std::string> names;
    std::istringstream hosts(shellOutput(ns.exec("getent hosts 127.0.0.1 ::1 127.0.1.1 127.0.2.7")));
    for (std::string line; std::getline(hosts, line);) {
        std::istringstream words(line);
        std::string address, name;
        words >> address >> name;
        names[address] = name;
    }

    for (const char *async : {"true", "false"}) {
        SCOPED_TRACE(std::string("VEV_ICMP_PING_ASYNC=") + async);
        std::string run = dir_ + "/" + async;
        mkdir(run.c_str(), 0700);
        PingAgent agent(&ns, run, dir_ + "/hotlist", {{"VEV_ICMP_PING_ASYNC", async}});
        ASSERT_TRUE(agent.started()) << agent.process().err();
        std::map<std::string, Row> rows;
        ASSERT_TRUE(eventually(40, [&] {
            rows = byEntry(agent.rows());
            if (rows.size() != addresses.size()) return false;
            for (auto &[entry, row] : rows)
                if (row["Node_Status"] == "-1") return false;
            return true;
        })) << rows.size();
        int invalid = 0;
        for (const std::string &address : addresses) {
            Row &row = rows[address];
            if (row["Node_Status"] == "-2") {
                ++invalid;
                const std::string last = address.substr(address.rfind('.') + 1);
                EXPECT_TRUE(last == "0" || last == "255") << address;
                continue;
            }
            EXPECT_TRUE(alive.count(address)) << address << " is up for the agent but not for fping";
            EXPECT_EQ(row["Node_Status"], "1") << address;
            const long long time = std::stoll(row["Current_Response_Time"]);
            EXPECT_GE(time, 1) << address;
            EXPECT_LE(time, 200) << address;
            EXPECT_EQ(row["Node_Description"], "Loopback");
            const std::string expectedName = names.count(address) ? names[address] : address;
            EXPECT_EQ(row["Name"], expectedName) << address;
        }
        EXPECT_EQ(invalid, 6); // 127.0.0.255, 127.0.1.0, 127.0.1.255, 127.0.2.0, 127.0.2.255, 127.0.3.0
        EXPECT_EQ(agent.status()["ERRCODE"], "0");
    }
}

// A peer namespace whose host ignores echoes (IPv4 and IPv6) reads as down, and fping agrees;
// a synchronous sweep takes about retries x time-out for it.
TEST_F(AgentPing, AHostIgnoringEchoesReadsAsDown) {
    NetNs ns("cdpping"), peer("cdpping");
    SKIP_WITHOUT_PING_NAMESPACES(ns);
    ASSERT_TRUE(peer.ok());
    ASSERT_TRUE(sh("ip link add a0 netns " + ns.name() + " type veth peer name b0 netns " + peer.name()));
    ASSERT_TRUE(sh(ns.exec("sh -c 'ip addr add 10.79.0.1/24 dev a0 && ip -6 addr add fd79::1/64 dev a0 nodad && "
                           "ip link set a0 up'")));
    ASSERT_TRUE(sh(peer.exec("sh -c 'ip addr add 10.79.0.2/24 dev b0 && ip -6 addr add fd79::2/64 dev b0 nodad && "
                             "ip link set b0 up && sysctl -q -w net.ipv4.icmp_echo_ignore_all=1 "
                             "net.ipv6.icmp.echo_ignore_all=1'")));
    // Both ends answer before the peer goes silent: the link works.
    EXPECT_TRUE(sh(peer.exec("fping -q -t 500 -r 2 10.79.0.1 fd79::1")));
    EXPECT_FALSE(sh(ns.exec("fping -q -t 300 -r 0 10.79.0.2 2>/dev/null")));
    EXPECT_FALSE(sh(ns.exec("fping -q -t 300 -r 0 fd79::2 2>/dev/null")));

    writeWatched(dir_ + "/peer.lst", "10.79.0.2 fd79::2 10.79.0.1\n");
    writeWatched(dir_ + "/hotlist", "peer.lst\n");
    PingAgent agent(&ns, dir_, dir_ + "/hotlist",
                    {{"VEV_ICMP_PING_ASYNC", "false"}, {"VEV_ICMP_PING_RETRIES", "3"}, {"VEV_ICMP_PING_TIMEOUT", "400"}});
    ASSERT_TRUE(agent.started()) << agent.process().err();
    std::map<std::string, Row> rows;
    ASSERT_TRUE(eventually(30, [&] {
        rows = byEntry(agent.rows());
        return rows.size() == 3 && rows["10.79.0.2"]["Node_Status"] == "0" && rows["fd79::2"]["Node_Status"] == "0" &&
               rows["10.79.0.1"]["Node_Status"] == "1";
    }));
    for (const char *silent : {"10.79.0.2", "fd79::2"}) EXPECT_EQ(rows[silent]["Current_Response_Time"], "-1");
    // One node after the other (10.79.0.1, 10.79.0.2, fd79::2), each stamped as its pings
    // begin: the silent 10.79.0.2 took about retries x time-out = 1200 ms.
    auto msOfDay = [](const std::string &stamp) {
        return ((std::stoll(stamp.substr(7, 2)) * 60 + std::stoll(stamp.substr(9, 2))) * 60 +
                std::stoll(stamp.substr(11, 2))) * 1000 + std::stoll(stamp.substr(13, 3));
    };
    ASSERT_EQ(rows["10.79.0.2"]["Status_Timestamp"].size(), 16u);
    ASSERT_EQ(rows["fd79::2"]["Status_Timestamp"].size(), 16u);
    const long long took = msOfDay(rows["fd79::2"]["Status_Timestamp"]) - msOfDay(rows["10.79.0.2"]["Status_Timestamp"]);
    if (took >= 0) { // not across midnight
        EXPECT_GE(took, 1150);
        EXPECT_LE(took, 2500);
    }
}

// Two agents sweep the same list at the same time (each raw socket sees the other's replies):
// neither changes the other's results, and a silent peer stays down for both.
TEST_F(AgentPing, ASecondAgentOnTheSameListChangesNothing) {
    NetNs ns("cdpping"), peer("cdpping");
    SKIP_WITHOUT_PING_NAMESPACES(ns);
    ASSERT_TRUE(peer.ok());
    ASSERT_TRUE(sh("ip link add a0 netns " + ns.name() + " type veth peer name b0 netns " + peer.name()));
    ASSERT_TRUE(sh(ns.exec("sh -c 'ip addr add 10.79.0.1/24 dev a0 && ip link set a0 up'")));
    ASSERT_TRUE(sh(peer.exec("sh -c 'ip addr add 10.79.0.2/24 dev b0 && ip link set b0 up && "
                             "sysctl -q -w net.ipv4.icmp_echo_ignore_all=1'")));
    writeWatched(dir_ + "/nodes.lst", "10.79.0.2 10.79.0.1 127.0.0.1 ::1\n");
    writeWatched(dir_ + "/hotlist", "nodes.lst\n");
    std::vector<std::unique_ptr<PingAgent>> agents;
    for (const char *name : {"first", "second"}) {
        std::string home = dir_ + "/" + name;
        mkdir(home.c_str(), 0700);
        agents.push_back(std::make_unique<PingAgent>(&ns, home, dir_ + "/hotlist"));
        ASSERT_TRUE(agents.back()->started()) << agents.back()->process().err();
    }
    for (auto &agent : agents) {
        // Two sweeps' worth of results, each checked.
        std::string firstStamp;
        ASSERT_TRUE(eventually(20, [&] {
            auto rows = byEntry(agent->rows());
            if (rows.size() != 4 || rows["10.79.0.2"]["Node_Status"] == "-1") return false;
            EXPECT_EQ(rows["10.79.0.2"]["Node_Status"], "0");
            EXPECT_EQ(rows["10.79.0.2"]["Current_Response_Time"], "-1");
            for (const char *alive : {"10.79.0.1", "127.0.0.1", "::1"}) EXPECT_EQ(rows[alive]["Node_Status"], "1") << alive;
            if (firstStamp.empty()) firstStamp = rows["10.79.0.2"]["Status_Timestamp"];
            return rows["10.79.0.2"]["Status_Timestamp"] != firstStamp;
        }));
    }
}

// A host whose answers come later than retries x time-out (and sooner than the pause between
// sweeps) stays down while fping pings it all along: its late replies, and fping's, never
// count.  The link delays each way by 750 ms, so an answer comes 1.5 s after its request.
TEST_F(AgentPing, LateRepliesAndAnotherPingersRepliesDoNotCount) {
    NetNs ns("cdpping"), peer("cdpping");
    SKIP_WITHOUT_PING_NAMESPACES(ns);
    ASSERT_TRUE(peer.ok());
    DelayedLink link(ns, peer, 750, dir_);
    if (!link.missing().empty()) GTEST_SKIP() << link.missing();
    ASSERT_TRUE(link.ok());
    ASSERT_TRUE(sh(ns.exec("sh -c 'ip addr add 10.79.0.1/24 dev a0 && ip link set a0 up'")));
    ASSERT_TRUE(sh(peer.exec("sh -c 'ip addr add 10.79.0.2/24 dev b0 && ip link set b0 up'")));
    // The delay is in place before the agent starts: fping's first answer takes the whole trip.
    ASSERT_TRUE(sh(ns.exec("fping -q -c 1 -t 5000 10.79.0.2 2>/dev/null")));
    writeWatched(dir_ + "/peer.lst", "10.79.0.2 127.0.0.1\n");
    writeWatched(dir_ + "/hotlist", "peer.lst\n");
    Process fping({"/bin/sh", "-c", "exec " + ns.exec("fping -l -p 100 -t 5000 10.79.0.2")}, {}, dir_);
    PingAgent agent(&ns, dir_, dir_ + "/hotlist", {{"VEV_ICMP_PING_RETRIES", "2"}, {"VEV_ICMP_PING_TIMEOUT", "300"}});
    ASSERT_TRUE(agent.started()) << agent.process().err();
    // Several sweeps (one every 3 seconds): the delayed host never reads as up.
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    int sweepsSeen = 0;
    std::string lastStamp;
    while (std::chrono::steady_clock::now() < end) {
        auto rows = byEntry(agent.rows());
        if (rows.count("10.79.0.2") && rows["10.79.0.2"]["Node_Status"] != "-1") {
            EXPECT_EQ(rows["10.79.0.2"]["Node_Status"], "0");
            EXPECT_EQ(rows["10.79.0.2"]["Current_Response_Time"], "-1");
            if (rows["10.79.0.2"]["Status_Timestamp"] != lastStamp) ++sweepsSeen;
            lastStamp = rows["10.79.0.2"]["Status_Timestamp"];
        }
        usleep(200000);
    }
    EXPECT_GE(sweepsSeen, 2);
    EXPECT_NE(fping.out().find("10.79.0.2"), std::string::npos); // fping got its late replies
}

// The status codes of the file cases, end to end: no configuration file (62), none of its
// files (63), one of two (64), all (0); and a list file created later.
TEST_F(AgentPing, StatusCodesOfTheFileCases) {
    NetNs ns("cdpping");
    SKIP_WITHOUT_PING_NAMESPACES(ns);
    PingAgent agent(&ns, dir_, dir_ + "/hotlist");
    ASSERT_TRUE(agent.started()) << agent.process().err();
    ASSERT_TRUE(agent.waitForStatus("62"));
    EXPECT_EQ(agent.status()["OBJSTTS"], "1");
    EXPECT_TRUE(agent.rows().empty());
    writeWatched(dir_ + "/hotlist", "a.lst\nb.lst\n");
    ASSERT_TRUE(agent.waitForStatus("63"));
    EXPECT_EQ(agent.status()["OBJSTTS"], "1");
    writeWatched(dir_ + "/a.lst", "127.0.0.1 LISTNAME=x\n");
    ASSERT_TRUE(agent.waitForStatus("64"));
    EXPECT_EQ(agent.status()["OBJSTTS"], "0");
    writeWatched(dir_ + "/b.lst", "::1\n");
    ASSERT_TRUE(agent.waitForStatus("0"));
    ASSERT_TRUE(eventually(20, [&] { return agent.rows().size() == 1; })); // a.lst is a label line only
}

// Files the agent refuses to read (a device that never ends, a FIFO, a directory), as its
// configuration file or as list files: the agent comes up, samples of the group answer with
// the code of the files not read, and a shutdown returns.  No node is named and nothing is
// pinged, so the agent runs without a namespace; it still needs raw sockets (else 70).
TEST_F(AgentPing, FilesThatCannotBeReadAreRefused) {
    const int raw = socket(AF_INET, SOCK_RAW | SOCK_CLOEXEC, IPPROTO_ICMP);
    if (raw < 0) GTEST_SKIP() << "needs raw ICMP sockets (root or CAP_NET_RAW), else the group reports 70";
    close(raw);
    ASSERT_EQ(mkfifo((dir_ + "/fifo").c_str(), 0600), 0);
    ASSERT_EQ(mkdir((dir_ + "/directory").c_str(), 0700), 0);
    writeWatched(dir_ + "/refused", "/dev/zero\nfifo\ndirectory\n");
    struct Case {
        std::string config;
        const char *code;
    } cases[] = {{"/dev/zero", "62"}, {dir_ + "/fifo", "62"}, {dir_ + "/refused", "63"}};
    int run = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.config);
        const std::string home = dir_ + "/run" + std::to_string(run++);
        mkdir(home.c_str(), 0700);
        PingAgent agent(nullptr, home, c.config);
        ASSERT_TRUE(agent.started()) << agent.process().err();
        ASSERT_TRUE(agent.waitForStatus(c.code)) << agent.status()["ERRCODE"];
        EXPECT_EQ(agent.status()["OBJSTTS"], "1");
        const Result sample = agent.ctl({"sample", "K07PING"});
        EXPECT_TRUE(sample.exit.exited && sample.exit.status == 0) << sample.err;
        EXPECT_TRUE(parseRows(sample.out).empty());
        if (c.code == std::string("63")) {
            // A regular list file besides the refused ones: some were read.
            writeWatched(dir_ + "/good.lst", "LISTNAME=good\n");
            writeWatched(c.config, "/dev/zero\nfifo\ndirectory\ngood.lst\n");
            ASSERT_TRUE(agent.waitForStatus("64")) << agent.status()["ERRCODE"];
            EXPECT_EQ(agent.status()["OBJSTTS"], "0");
        }
        const Result shutdown = agent.ctl({"shutdown"});
        EXPECT_TRUE(shutdown.exit.exited && shutdown.exit.status == 0) << shutdown.err;
        const Exit ended = agent.process().wait(30);
        EXPECT_TRUE(ended.exited && ended.status == 0) << agent.process().err();
    }
}

// Edits are picked up: nodes added and removed, a label, list files dropped from and added to
// the configuration, two edits within one second (the same second, later nanoseconds).
TEST_F(AgentPing, EditsArePickedUp) {
    NetNs ns("cdpping");
    SKIP_WITHOUT_PING_NAMESPACES(ns);
    writeWatched(dir_ + "/one.lst", "127.0.0.1 127.0.0.2\n");
    writeWatched(dir_ + "/two.lst", "127.0.0.3\n");
    writeWatched(dir_ + "/hotlist", "one.lst\n");
    PingAgent agent(&ns, dir_, dir_ + "/hotlist");
    ASSERT_TRUE(agent.started()) << agent.process().err();
    auto entries = [&] {
        std::set<std::string> out;
        for (const Row &r : agent.rows()) out.insert(r.at("Device_Entry") + "|" + r.at("Node_Description"));
        return out;
    };
    ASSERT_TRUE(eventually(20, [&] { return entries() == std::set<std::string>{"127.0.0.1|one", "127.0.0.2|one"}; }));

    // Two edits within one second: the second carries a later time in the same second.
    writeWatched(dir_ + "/one.lst", "127.0.0.1 127.0.0.4\n");
    ASSERT_TRUE(sh("touch -d '2030-01-01 10:00:00.100000000' " + dir_ + "/one.lst"));
    ASSERT_TRUE(eventually(20, [&] { return entries() == std::set<std::string>{"127.0.0.1|one", "127.0.0.4|one"}; }));
    writeWatched(dir_ + "/one.lst", "LISTNAME=First list\n127.0.0.4 127.0.0.5\n");
    ASSERT_TRUE(sh("touch -d '2030-01-01 10:00:00.900000000' " + dir_ + "/one.lst"));
    ASSERT_TRUE(eventually(
        20, [&] { return entries() == std::set<std::string>{"127.0.0.4|First list", "127.0.0.5|First list"}; }));

    // The configuration drops one list file and adds another.
    writeWatched(dir_ + "/hotlist", "two.lst\n");
    ASSERT_TRUE(eventually(20, [&] { return entries() == std::set<std::string>{"127.0.0.3|two"}; }));
}

// No raw-socket privilege (CAP_NET_RAW dropped): 70 and no rows.
TEST_F(AgentPing, WithoutRawSocketsTheGroupReports70) {
    NetNs ns("cdpping");
    SKIP_WITHOUT_PING_NAMESPACES(ns);
    if (access("/usr/bin/setpriv", X_OK) != 0) GTEST_SKIP() << "setpriv (util-linux) is not installed";
    writeWatched(dir_ + "/nodes.lst", "127.0.0.1\n");
    writeWatched(dir_ + "/hotlist", "nodes.lst\n");
    PingAgent agent(&ns, dir_, dir_ + "/hotlist", {}, "ZRB",
                    "/usr/bin/setpriv --bounding-set=-net_raw --inh-caps=-net_raw -- ");
    ASSERT_TRUE(agent.started()) << agent.process().err();
    ASSERT_TRUE(agent.waitForStatus("70"));
    EXPECT_EQ(agent.status()["OBJSTTS"], "1");
    EXPECT_TRUE(agent.rows().empty());
}

// An application whose log engine library does not exist: 25.
TEST_F(AgentPing, AMissingLibraryReports25) {
    NetNs ns("cdpping");
    SKIP_WITHOUT_PING_NAMESPACES(ns);
    writeWatched(dir_ + "/nodes.lst", "127.0.0.1\n");
    writeWatched(dir_ + "/hotlist", "nodes.lst\n");
    PingAgent agent(&ns, dir_, dir_ + "/hotlist", {}, "QQQ");
    ASSERT_TRUE(agent.started()) << agent.process().err();
    ASSERT_TRUE(agent.waitForStatus("25"));
    EXPECT_EQ(agent.status()["OBJSTTS"], "1");
    EXPECT_TRUE(agent.rows().empty());
}

// Started with standard input closed, the agent still pings (descriptor 0 may be a socket).
TEST_F(AgentPing, PingsWithStandardInputClosed) {
    NetNs ns("cdpping");
    SKIP_WITHOUT_PING_NAMESPACES(ns);
    writeWatched(dir_ + "/nodes.lst", "127.0.0.1 ::1\n");
    writeWatched(dir_ + "/hotlist", "nodes.lst\n");
    PingAgent agent(&ns, dir_, dir_ + "/hotlist", {}, "ZRB", "0<&- ");
    ASSERT_TRUE(agent.started()) << agent.process().err();
    ASSERT_TRUE(eventually(20, [&] {
        auto rows = byEntry(agent.rows());
        return rows.size() == 2 && rows["127.0.0.1"]["Node_Status"] == "1" && rows["::1"]["Node_Status"] == "1";
    }));
    // A raw socket did take descriptor 0 or another: none of them is inherited by children
    // (close-on-exec), which the agent's descriptors show.
    const std::string fdinfo = shellOutput("for f in /proc/" + std::to_string(agent.process().pid()) +
                                        "/fd/*; do readlink $f; done | grep -c socket");
    EXPECT_GE(std::stoi(fdinfo.empty() ? "0" : fdinfo), 2);
}

} // namespace
