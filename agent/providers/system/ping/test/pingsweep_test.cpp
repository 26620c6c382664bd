// Sweeps of a device list, both modes, over addresses of a network namespace of the test's
// own: what each kind of node stores, and the time-out rules.
#include "ping.h"
#include "pingfile.h"
#include "ping_test_env.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

double secondsSince(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

class PingSweepTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        pingtest::isolateNetwork();
        ASSERT_TRUE(pingtest::bindLibrary());
    }
    void SetUp() override {
        char pattern[] = "/tmp/pingsweep-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        dir_ = pattern;
    }
    void TearDown() override {
        pingtest::ignoreEchoes(false);
        for (const char *n : {"VEV_ICMP_PING_TIMEOUT", "VEV_ICMP_PING_RETRIES", "VEV_ICMP_PING_ASYNC",
                              "VEV_ICMP_PING_BURST", "VEV_ICMP_PING_BURST_DELAY"})
            unsetenv(n);
        std::system(("rm -rf '" + dir_ + "'").c_str());
    }
    std::unique_ptr<PingDeviceFile> deviceFile(const std::string &nodes) {
        const std::string path = dir_ + "/nodes.lst";
        std::ofstream(path) << nodes << "\n";
        auto file = std::make_unique<PingDeviceFile>("nodes.lst", path.c_str());
        file->update();
        return file;
    }
    std::string dir_;
};

struct Stored {
    int status;
    long long time;
    std::string stamp;
};

std::map<std::string, Stored> stored(PingDeviceFile &file) {
    std::map<std::string, Stored> out;
    std::lock_guard<std::recursive_mutex> guard(file.getMapUpdateLock());
    for (auto &[name, e] : *file.getEntryMap())
        out[name] = {e->getStatus(), static_cast<long long>(e->getCurrRespTime()), e->getTimeStamp()};
    return out;
}

TEST_F(PingSweepTest, WhatEachKindOfNodeStores) {
    SKIP_WITHOUT_TEST_ADDRESSES();
    setenv("VEV_ICMP_PING_TIMEOUT", "300", 1);
    setenv("VEV_ICMP_PING_RETRIES", "2", 1);
    for (bool async : {false, true}) {
        SCOPED_TRACE(async ? "asynchronous" : "synchronous");
        auto file = deviceFile("127.0.0.1 ::1 10.77.0.1 fd77::1 10.77.0.5 fd77::5 10.99.0.1 10.1.2.0");
        const auto started = Clock::now();
        if (async)
            file->issuePingsAsynchronously();
        else
            file->issuePingsSynchronously();
        const double took = secondsSince(started);
        auto s = stored(*file);
        for (const char *alive : {"127.0.0.1", "::1", "10.77.0.1", "fd77::1"}) {
            EXPECT_EQ(s[alive].status, 1) << alive;
            EXPECT_GE(s[alive].time, 1) << alive;
            EXPECT_LT(s[alive].time, 200) << alive;
            EXPECT_EQ(s[alive].stamp.size(), 16u) << alive;
        }
        for (const char *silent : {"10.77.0.5", "fd77::5"}) {
            EXPECT_EQ(s[silent].status, 0) << silent;
            EXPECT_EQ(s[silent].time, -1) << silent; // two full time-outs exceed 1.5 time-outs
            EXPECT_EQ(s[silent].stamp.size(), 16u) << silent;
        }
        // No route: the request cannot be sent.
        if (async) {
            EXPECT_EQ(s["10.99.0.1"].status, -1);
            EXPECT_EQ(s["10.99.0.1"].time, -2);
        } else {
            EXPECT_EQ(s["10.99.0.1"].status, 0);
            EXPECT_GE(s["10.99.0.1"].time, 0);
            EXPECT_LT(s["10.99.0.1"].time, 300); // failed early: the short elapsed time
        }
        EXPECT_EQ(s["10.1.2.0"].status, -2);
        EXPECT_EQ(s["10.1.2.0"].time, 0);
        EXPECT_EQ(s["10.1.2.0"].stamp, "");
        // Synchronous: the two silent nodes take two time-outs each; asynchronous: about two
        // attempts of one wait time each, whatever the number of nodes.
        if (async) {
            EXPECT_GE(took, 0.55);
            EXPECT_LT(took, 3.0);
        } else {
            EXPECT_GE(took, 4 * 0.3 - 0.05);
            EXPECT_LT(took, 6.0);
        }
    }
}

TEST_F(PingSweepTest, AHostIgnoringEchoesReadsAsDown) {
    SKIP_WITHOUT_TEST_ADDRESSES();
    setenv("VEV_ICMP_PING_TIMEOUT", "250", 1);
    setenv("VEV_ICMP_PING_RETRIES", "3", 1);
    pingtest::ignoreEchoes(true);
    for (bool async : {false, true}) {
        SCOPED_TRACE(async ? "asynchronous" : "synchronous");
        auto file = deviceFile("10.77.0.1 fd77::1");
        const auto started = Clock::now();
        async ? file->issuePingsAsynchronously() : file->issuePingsSynchronously();
        const double took = secondsSince(started);
        auto s = stored(*file);
        for (const char *node : {"10.77.0.1", "fd77::1"}) {
            EXPECT_EQ(s[node].status, 0) << node;
            EXPECT_EQ(s[node].time, -1) << node;
        }
        // Synchronous: retries x time-out for each node.
        if (!async) {
            EXPECT_GE(took, 2 * 3 * 0.25 - 0.05);
            EXPECT_LT(took, 2 * 3 * 0.25 + 2.0);
        }
    }
}

// A node that answers only from the second attempt on: its response time counts from before
// the first attempt (synchronous), or adds one wait time per unanswered earlier request
// (asynchronous), so it is about one time-out plus the answer's own time.
TEST_F(PingSweepTest, AnAnswerToTheSecondAttemptIncludesTheFirstTimeOut) {
    SKIP_WITHOUT_TEST_ADDRESSES();
    setenv("VEV_ICMP_PING_TIMEOUT", "600", 1);
    setenv("VEV_ICMP_PING_RETRIES", "2", 1);
    for (bool async : {false, true}) {
        SCOPED_TRACE(async ? "asynchronous" : "synchronous");
        auto file = deviceFile("10.77.0.1");
        pingtest::ignoreEchoes(true);
        std::thread wake([] {
            std::this_thread::sleep_for(std::chrono::milliseconds(250));
            pingtest::ignoreEchoes(false);
        });
        async ? file->issuePingsAsynchronously() : file->issuePingsSynchronously();
        wake.join();
        auto s = stored(*file);
        EXPECT_EQ(s["10.77.0.1"].status, 1);
        EXPECT_GE(s["10.77.0.1"].time, 600);
        EXPECT_LT(s["10.77.0.1"].time, 900);
    }
}

// Other ICMP traffic does not cut a synchronous wait short: the time-out counts from the send.
TEST_F(PingSweepTest, SynchronousWaitLastsItsTimeOutUnderOtherTraffic) {
    SKIP_WITHOUT_TEST_ADDRESSES();
    std::atomic<bool> done{false};
    std::thread noise([&] {
        Ping other;
        while (!done.load()) {
            other.ping("127.0.0.1", 0, 200);
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
    });
    Ping pinger;
    const auto started = Clock::now();
    const int answered = pinger.ping("10.77.0.5", 0, 1000);
    const double took = secondsSince(started);
    done.store(true);
    noise.join();
    EXPECT_EQ(answered, 0);
    EXPECT_GE(took, 0.95);
    EXPECT_LT(took, 2.5);
}

// A long send phase (one request per burst, long pauses) with silent nodes first and a small
// wait time: the receiver keeps going until the sends are over, so the last node's answer is
// recorded.
TEST_F(PingSweepTest, AnswersAfterALongSendPhaseAreRecorded) {
    SKIP_WITHOUT_TEST_ADDRESSES();
    Ping pinger;
    std::vector<std::unique_ptr<AsyncPingTarget>> owned;
    List list;
    for (const char *t : {"10.77.0.5", "10.77.0.6", "10.77.0.7", "10.77.0.8", "127.0.0.1", "::1"}) {
        owned.push_back(std::make_unique<AsyncPingTarget>(t));
        list.add(owned.back().get());
    }
    pinger.start(&list, 150, 1, 120); // sends last about 700 ms, far beyond the wait time
    for (int i = 0; i < 4; ++i) EXPECT_EQ(owned[i]->state.load(), AsyncPingTarget::WAITING) << owned[i]->addressText;
    EXPECT_EQ(owned[4]->state.load(), AsyncPingTarget::ANSWERED);
    EXPECT_EQ(owned[5]->state.load(), AsyncPingTarget::ANSWERED);
}

// A peer namespace beside the test's own, joined by a veth pair: 10.78.0.1 and fd78::1 here,
// 10.78.0.2 and fd78::2 there, where echoes are ignored (a silent host).  Deleted with the
// object.
class SilentPeer {
public:
    SilentPeer() : name_("pingpeer" + std::to_string(getpid())) {
        const std::string n = name_;
        ok_ = std::system(("ip netns add " + n + " && ip link add h0 type veth peer name h1 netns " + n +
                           " && ip addr add 10.78.0.1/24 dev h0 && ip -6 addr add fd78::1/64 dev h0 nodad && "
                           "ip link set h0 up && ip netns exec " + n + " sh -c 'ip link set lo up && "
                           "ip addr add 10.78.0.2/24 dev h1 && ip -6 addr add fd78::2/64 dev h1 nodad && "
                           "ip link set h1 up && sysctl -q -w net.ipv4.icmp_echo_ignore_all=1 "
                           "net.ipv6.icmp.echo_ignore_all=1'")
                               .c_str()) == 0;
    }
    ~SilentPeer() {
        if (forger_ > 0) {
            kill(forger_, SIGKILL);
            waitpid(forger_, nullptr, 0);
        }
        std::system(("ip netns del " + name_ + " 2>/dev/null").c_str());
    }
    bool ok() const { return ok_; }

    // Starts a process in the peer namespace that answers each echo request it sees from us
    // with three messages meant to fool a pinger: a reply with the identifier XOR 1, a reply
    // with a sequence number never sent, and an echo request carrying our identifier and
    // sequence number.
    void startForger() {
        forger_ = fork();
        if (forger_ != 0) return;
        int ns = open(("/run/netns/" + name_).c_str(), O_RDONLY | O_CLOEXEC);
        if (ns < 0 || setns(ns, CLONE_NEWNET) != 0) _exit(2);
        int v4 = socket(AF_INET, SOCK_RAW, IPPROTO_ICMP);
        int v6 = socket(AF_INET6, SOCK_RAW, IPPROTO_ICMPV6);
        if (v4 < 0 || v6 < 0) _exit(3);
        for (;;) {
            pollfd fds[2] = {{v4, POLLIN, 0}, {v6, POLLIN, 0}};
            if (poll(fds, 2, 1000) <= 0) continue;
            for (int i = 0; i < 2; ++i) {
                if (!(fds[i].revents & POLLIN)) continue;
                unsigned char in[1600];
                sockaddr_storage from{};
                socklen_t fromLength = sizeof from;
                ssize_t n = recvfrom(fds[i].fd, in, sizeof in, 0, reinterpret_cast<sockaddr *>(&from), &fromLength);
                if (n <= 0) continue;
                const unsigned char *icmp = in;
                size_t length = static_cast<size_t>(n);
                if (i == 0) {
                    size_t header = static_cast<size_t>(in[0] & 0x0f) * 4;
                    if (length < header + 8) continue;
                    icmp += header;
                    length -= header;
                }
                if (icmp[0] != (i == 0 ? 8 : 128)) continue;
                for (int variant = 0; variant < 3; ++variant) {
                    unsigned char out[1600];
                    memcpy(out, icmp, length);
                    out[2] = out[3] = 0;
                    if (variant == 0) {
                        out[0] = i == 0 ? 0 : 129;
                        out[5] ^= 1;
                    } else if (variant == 1) {
                        out[0] = i == 0 ? 0 : 129;
                        out[6] ^= 0x80;
                    }
                    if (i == 0) {
                        const uint16_t sum = Ping::computeIpCheckSum(out, length);
                        out[2] = static_cast<unsigned char>(sum >> 8);
                        out[3] = static_cast<unsigned char>(sum);
                    }
                    sendto(fds[i].fd, out, length, 0, reinterpret_cast<sockaddr *>(&from), fromLength);
                }
            }
        }
    }

    // Starts a process in the peer namespace that answers each echo request it sees with a
    // true reply, delayMs late (a slow path, a loaded host).
    void startLateReplier(int delayMs) {
        forger_ = fork();
        if (forger_ != 0) return;
        int ns = open(("/run/netns/" + name_).c_str(), O_RDONLY | O_CLOEXEC);
        if (ns < 0 || setns(ns, CLONE_NEWNET) != 0) _exit(2);
        int v4 = socket(AF_INET, SOCK_RAW, IPPROTO_ICMP);
        if (v4 < 0) _exit(3);
        for (;;) {
            unsigned char in[1600];
            sockaddr_storage from{};
            socklen_t fromLength = sizeof from;
            ssize_t n = recvfrom(v4, in, sizeof in, 0, reinterpret_cast<sockaddr *>(&from), &fromLength);
            if (n <= 0) continue;
            const size_t header = static_cast<size_t>(in[0] & 0x0f) * 4;
            if (static_cast<size_t>(n) < header + 8 || in[header] != 8) continue;
            const size_t length = static_cast<size_t>(n) - header;
            unsigned char out[1600];
            memcpy(out, in + header, length);
            out[0] = 0;
            out[2] = out[3] = 0;
            const uint16_t sum = Ping::computeIpCheckSum(out, length);
            out[2] = static_cast<unsigned char>(sum >> 8);
            out[3] = static_cast<unsigned char>(sum);
            std::this_thread::sleep_for(std::chrono::milliseconds(delayMs));
            sendto(v4, out, length, 0, reinterpret_cast<sockaddr *>(&from), fromLength);
        }
    }

private:
    std::string name_;
    bool ok_ = false;
    pid_t forger_ = -1;
};

// A reply that comes after the wait time is no answer: the node reads as down, as fping and
// ping -W read it, even while the receiver is still up for later requests.
TEST_F(PingSweepTest, AReplyAfterTheWaitTimeIsNoAnswer) {
    SKIP_WITHOUT_TEST_ADDRESSES();
    SilentPeer peer;
    if (!peer.ok()) GTEST_SKIP() << "cannot create a peer network namespace (ip netns, veth)";
    peer.startLateReplier(400);
    Ping pinger;
    std::vector<std::unique_ptr<AsyncPingTarget>> owned;
    List list;
    for (const char *t : {"10.78.0.2", "10.77.0.5", "10.77.0.6", "10.77.0.7", "10.77.0.8", "127.0.0.1"}) {
        owned.push_back(std::make_unique<AsyncPingTarget>(t));
        list.add(owned.back().get());
    }
    // One request a burst and 120 ms pauses: the sends last about 600 ms, so the receiver is
    // still reading when the late reply comes 400 ms after its request; the wait is 150 ms.
    pinger.start(&list, 150, 1, 120);
    EXPECT_EQ(owned[0]->state.load(), AsyncPingTarget::WAITING) << "a reply 400 ms late against a 150 ms wait";
    EXPECT_EQ(owned[5]->state.load(), AsyncPingTarget::ANSWERED);
    EXPECT_LT(owned[5]->responseTime.load(), 150);
}

// Replies meant for another pinger, or forged from our own requests, never make a silent
// host read as up.
TEST_F(PingSweepTest, RepliesForAnotherPingerDoNotCount) {
    SKIP_WITHOUT_TEST_ADDRESSES();
    SilentPeer peer;
    if (!peer.ok()) GTEST_SKIP() << "cannot create a peer network namespace (ip netns, veth)";
    peer.startForger();
    setenv("VEV_ICMP_PING_TIMEOUT", "300", 1);
    setenv("VEV_ICMP_PING_RETRIES", "2", 1);
    for (bool async : {false, true}) {
        SCOPED_TRACE(async ? "asynchronous" : "synchronous");
        auto file = deviceFile("10.78.0.2 fd78::2 10.78.0.1 fd78::1");
        async ? file->issuePingsAsynchronously() : file->issuePingsSynchronously();
        auto s = stored(*file);
        for (const char *silent : {"10.78.0.2", "fd78::2"}) {
            EXPECT_EQ(s[silent].status, 0) << silent;
            EXPECT_EQ(s[silent].time, -1) << silent;
        }
        for (const char *alive : {"10.78.0.1", "fd78::1"}) EXPECT_EQ(s[alive].status, 1) << alive;
    }
}

// A second process pinging the same nodes with its own engine (its replies reach our raw
// sockets too) changes none of our results.
TEST_F(PingSweepTest, ASecondEngineOnTheSameNodesChangesNothing) {
    SKIP_WITHOUT_TEST_ADDRESSES();
#ifdef CDP_THREAD_SANITIZER
    GTEST_SKIP() << "ThreadSanitizer cannot run the engine in a forked child";
#endif
    pingtest::ignoreEchoes(false);
    const char *nodes[] = {"127.0.0.1", "::1", "10.77.0.1", "10.77.0.5", "fd77::5"};
    pid_t other = fork();
    if (other == 0) {
        Ping engine;
        for (int round = 0; round < 200; ++round)
            for (const char *n : nodes) engine.ping(n, 0, 20);
        _exit(0);
    }
    ASSERT_GT(other, 0);
    setenv("VEV_ICMP_PING_TIMEOUT", "300", 1);
    setenv("VEV_ICMP_PING_RETRIES", "2", 1);
    for (bool async : {true, false}) {
        SCOPED_TRACE(async ? "asynchronous" : "synchronous");
        auto file = deviceFile("127.0.0.1 ::1 10.77.0.1 10.77.0.5 fd77::5");
        async ? file->issuePingsAsynchronously() : file->issuePingsSynchronously();
        auto s = stored(*file);
        for (const char *alive : {"127.0.0.1", "::1", "10.77.0.1"}) EXPECT_EQ(s[alive].status, 1) << alive;
        for (const char *silent : {"10.77.0.5", "fd77::5"}) {
            EXPECT_EQ(s[silent].status, 0) << silent;
            EXPECT_EQ(s[silent].time, -1) << silent;
        }
    }
    kill(other, SIGKILL);
    waitpid(other, nullptr, 0);
}

} // namespace
