// Clients of the agent's control socket that are slow, stalled or trickle, against the real
// agent on the example description: a client that stops reading an event stream costs the
// agent no more than the bound of one request (and the memory comes back), a client that
// reads too slowly or trickles its request line holds its connection only until the
// deadline, and the clients beside them are served all the while.
#include "process_helper.h"
#include "control_client.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

using namespace e2e;

// Named, since the end-to-end tests are compiled together (one translation unit).
namespace controlclients {

using Clock = std::chrono::steady_clock;

// A figure of /proc/<pid>/status in kB ("VmRSS", "VmHWM"), or -1.
long statusKb(pid_t pid, const std::string &field) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(in, line))
        if (line.compare(0, field.size() + 1, field + ":") == 0) return std::atol(line.c_str() + field.size() + 1);
    return -1;
}

class ControlClients : public ::testing::Test {
protected:
    explicit ControlClients(std::map<std::string, std::string> extra = {}) : extra_(std::move(extra)) {}
    void SetUp() override {
        dir_ = makeTempDir("control");
        mkdir((dir_ + "/logs").c_str(), 0700);
        writeFile(dir_ + "/logs/app.log", "");
        control_ = dir_ + "/agf.sock";
        instance_ = "ctl" + std::to_string(getpid());
        mkdir((dir_ + "/config").c_str(), 0700);
        writeFile(dir_ + "/config/" + shortHost() + "_07_" + instance_ + ".cfg",
                  "instance=" + instance_ + "[\nsection=DB:base[{HOST=b}]\n]\n");
        // "{dir}" in a setting stands for the agent's folder.
        for (auto &[name, value] : extra_)
            if (size_t at = value.find("{dir}"); at != std::string::npos) value.replace(at, 5, dir_);
        agent_ = std::make_unique<Process>(std::vector<std::string>{binDir() + "/cdpagent", instance_},
                                           agentEnv(dir_, instance_, sourceDir() + "/examples/agent.xml", extra_),
                                           dir_);
        ASSERT_TRUE(agentAnswers(control_, 30)) << agent_->err();
    }
    void TearDown() override {
        if (agent_ && agent_->running()) {
            agent_->signal(SIGTERM);
            agent_->wait(30);
        }
    }
    std::string trace() const { return readFile(dir_ + "/trace.log"); }
    long rssKb() const { return statusKb(agent_->pid(), "VmRSS"); }

    std::map<std::string, std::string> extra_;
    std::string dir_, control_, instance_;
    std::unique_ptr<Process> agent_;
};

// A client that asks for the take-action events and never reads, while actions of 5,000
// output lines (some 17 MB of events each) run: with the default bound of 64 MiB its
// request ends, the trace names it, and the agent's memory comes back down.
TEST_F(ControlClients, AStalledEventsClientCostsNoMoreThanTheBoundAndTheMemoryComesBack) {
    const long baseline = rssKb();
    ASSERT_GT(baseline, 0);
    ControlClient stalled = ControlClient::unixSocket(control_);
    ASSERT_TRUE(stalled.connected());
    ASSERT_TRUE(stalled.sendNow("events\tK07TAKEACT\n"));
    ASSERT_TRUE(eventually(20, [&] { return stalled.readSome(0, 0).find("TSKNAME") != std::string::npos; }));

    // The bound (64 MiB), one action's own rows (17 MB), and the allocator's slack; without
    // the bound ten actions hold 170 MB.
    const long boundKb = baseline + 100 * 1024;
    const std::string marker = "request <agfctl events K07TAKEACT";
    bool ended = false;
    for (int i = 0; i < 10; ++i) {
        Result r = agfctl(control_, {"action", "seq 1 5000"}, 60);
        ASSERT_EQ(r.exit.status, 0) << r.err;
        ASSERT_EQ(std::count(r.out.begin(), r.out.end(), '\n'), 5001) << "action " << i;
        if (!kSanitizerBuild) {
            EXPECT_LT(rssKb(), boundKb) << "after action " << i;
        }
        ended = trace().find(marker) != std::string::npos;
    }
    ASSERT_TRUE(ended) << trace();
    if (!kSanitizerBuild) {
        EXPECT_LT(statusKb(agent_->pid(), "VmHWM"), boundKb);
    }
    // The trace names the client (this process) and the bound.
    const std::string text = trace();
    const size_t at = text.find(marker);
    const std::string line = text.substr(text.rfind('\n', at) + 1, text.find('\n', at) - text.rfind('\n', at) - 1);
    EXPECT_NE(line.find("control client pid " + std::to_string(getpid()) + " ("), std::string::npos) << line;
    EXPECT_NE(line.find("past the bound of 100000 rows or 67108864 bytes"), std::string::npos) << line;

    // The memory went back while the client still holds its connection, and after it closes.
    if (!kSanitizerBuild) {
        EXPECT_TRUE(eventually(10, [&] { return rssKb() < baseline + 30 * 1024; })) << rssKb() << " kB";
    }
    { ControlClient gone = std::move(stalled); }
    Result r = agfctl(control_, {"action", "seq 1 5000"}, 60);
    EXPECT_EQ(r.exit.status, 0) << r.err;
    if (!kSanitizerBuild) {
        EXPECT_TRUE(eventually(10, [&] { return rssKb() < baseline + 30 * 1024; })) << rssKb() << " kB";
    }
    EXPECT_EQ(agfctl(control_, {"tables"}).exit.status, 0);
}

// Opens n event requests on the take-action table, each holding a thread of the agent until
// its client goes; true once every one has its header.
bool holdEventRequests(const std::string &control, std::vector<ControlClient> &held, int n) {
    for (int i = 0; i < n; ++i) {
        held.push_back(ControlClient::unixSocket(control));
        if (!held.back().connected() || !held.back().sendNow("events\tK07TAKEACT\n")) return false;
    }
    for (ControlClient &p : held)
        if (!eventually(20, [&] { return p.readSome(0, 0).find("TSKNAME") != std::string::npos; })) return false;
    return true;
}

// Times agfctl status: its exit and how long it took.
std::pair<int, double> timedStatus(const std::string &control) {
    const auto started = Clock::now();
    Result r = agfctl(control, {"status"});
    return {r.exit.status, std::chrono::duration<double>(Clock::now() - started).count()};
}

// A flood of requests past the 64 served at once is refused with one trace line for the
// first and one with the count of the others, not a line each.
TEST_F(ControlClients, AFloodOfRefusedConnectionsIsTracedOnceWithACount) {
    std::vector<ControlClient> held;
    ASSERT_TRUE(holdEventRequests(control_, held, 64));
    int refused = 0;
    for (int i = 0; i < 300; ++i) {
        ControlClient p = ControlClient::unixSocket(control_);
        p.sendNow("status\n");
        if (p.readToEnd(10) == "ERROR too many control connections\n") ++refused;
    }
    EXPECT_EQ(refused, 300);
    held.clear();
    EXPECT_TRUE(eventually(20, [&] { return agfctl(control_, {"status"}).exit.status == 0; }));
    const std::string text = trace();
    size_t lines = 0;
    for (size_t at = 0; (at = text.find("refused ", at)) != std::string::npos; ++at) ++lines;
    EXPECT_EQ(lines, 2u) << text;
    EXPECT_NE(text.find("refused a control connection: 64 are open"), std::string::npos) << text;
    // The 299 others, and those of the statuses above refused while the event requests ended.
    const size_t count = text.find("refused ", text.find("refused a control connection") + 1);
    ASSERT_NE(count, std::string::npos) << text;
    EXPECT_GE(std::atol(text.c_str() + count + 8), 299) << text;
    EXPECT_NE(text.find(" more control connections in ", count), std::string::npos) << text;
}

// A hundred clients that trickle their request lines a byte a second, or connect and send
// nothing, at the default settings: they take no thread of the 64 that serve requests, so an
// operator's agfctl is answered at once all the while, and they keep their connections (until
// their deadline, 30 s from their connects).
TEST_F(ControlClients, TricklingAndSilentClientsHoldNoThreadOfTheRequestsServed) {
    std::vector<ControlClient> tricklers, silent;
    for (int i = 0; i < 50; ++i) {
        tricklers.push_back(ControlClient::unixSocket(control_));
        silent.push_back(ControlClient::unixSocket(control_));
        ASSERT_TRUE(tricklers.back().connected() && silent.back().connected());
    }
    std::atomic<bool> quit{false};
    std::thread trickle([&] {
        const std::string request = "sample\tK07TAKEACT\t--where\tTSKNAME EQ 'one byte a second'\n";
        for (size_t at = 0; !quit && at < request.size(); ++at) {
            for (ControlClient &p : tricklers) send(p.fd(), &request[at], 1, MSG_NOSIGNAL);
            for (int i = 0; i < 20 && !quit; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
    });
    for (int i = 0; i < 4; ++i) {
        auto [status, took] = timedStatus(control_);
        EXPECT_EQ(status, 0) << "status " << i;
        EXPECT_LT(took, 3) << "status " << i;
        Result r = agfctl(control_, {"sample", "K07TAKEACT"});
        EXPECT_EQ(r.exit.status, 0) << r.err;
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
    }
    quit = true;
    trickle.join();
    for (ControlClient &p : tricklers) EXPECT_EQ(p.readSome(0, 0), "");
    for (ControlClient &p : silent) EXPECT_EQ(p.readSome(0, 0), "");
    for (ControlClient &p : tricklers) EXPECT_FALSE(p.ended());
    for (ControlClient &p : silent) EXPECT_FALSE(p.ended());
}

// Past the 256 connections that may wait for their request line, the one waiting longest is
// closed with the reason, once traced with the count of the others; the requests beside them
// are answered.
TEST_F(ControlClients, PastTheWaitingBoundTheLongestWaitingGoesAndIsTracedOnce) {
    std::vector<ControlClient> silent;
    for (int i = 0; i < 300; ++i) {
        silent.push_back(ControlClient::unixSocket(control_));
        ASSERT_TRUE(silent.back().connected());
    }
    auto [status, took] = timedStatus(control_);
    EXPECT_EQ(status, 0);
    EXPECT_LT(took, 3);
    size_t closed = 0;
    for (size_t i = 0; i < silent.size(); ++i) {
        // Those closed were closed before agfctl's connection was taken.
        std::string reply = silent[i].readSome(0, i < 40 ? 5000 : 0);
        if (reply.empty()) continue;
        reply += silent[i].readToEnd(2);
        EXPECT_EQ(reply, "ERROR too many control connections wait for their request line: this one waited longest\n");
        EXPECT_LT(i, 50u);
        ++closed;
    }
    EXPECT_GE(closed, 44u);
    // The count is traced once the while is over, or at the stop.
    agent_->signal(SIGTERM);
    agent_->wait(30);
    const std::string text = trace();
    size_t lines = 0;
    for (size_t at = 0; (at = text.find("closed the control connection of ", at)) != std::string::npos; ++at) ++lines;
    EXPECT_EQ(lines, 1u) << text;
    EXPECT_NE(text.find("closed the control connection of pid " + std::to_string(getpid()) +
                        " (e2e_tests): 256 connections wait for their request line"),
              std::string::npos)
        << text;
    EXPECT_NE(text.find("closed " + std::to_string(closed - 1) +
                        " more control connections in "),
              std::string::npos)
        << text;
}

// The sanitizer builds, which do not judge the memory and make each row some fifty times more
// slowly, meet a bound of 8 MiB (some 10,000 rows) where the others meet the default 64 MiB.
std::map<std::string, std::string> overALog() {
    std::map<std::string, std::string> settings{{"ZRB_EXAMPLE_LOG_DIR", "{dir}/logs"}};
    if (kSanitizerBuild) settings["AGF_REQUEST_MAX_BYTES"] = std::to_string(8 << 20);
    return settings;
}

class ControlClientsOverALog : public ControlClients {
protected:
    ControlClientsOverALog() : ControlClients(overALog()) {}
};

// The same on the log road: a client that never reads the events of a pure-event log group
// while 250,000 matching lines (some 210 MB of rows; under the sanitizers 30,000 lines, 25 MB)
// are appended costs at most the bound.
TEST_F(ControlClientsOverALog, AStalledClientOfAPureEventLogGroupCostsNoMoreThanTheBound) {
    const std::string log = dir_ + "/logs/app.log";
    // A demand request starts the group; an event request alone starts nothing.
    ASSERT_EQ(agfctl(control_, {"sample", "K07LOGEV"}).exit.status, 0);
    const long baseline = rssKb();
    ControlClient stalled = ControlClient::unixSocket(control_);
    ASSERT_TRUE(stalled.connected());
    ASSERT_TRUE(stalled.sendNow("events\tK07LOGEV\n"));
    ASSERT_TRUE(eventually(20, [&] { return stalled.readSome(0, 0).find("Message") != std::string::npos; }));

    std::string lines;
    for (int i = 0; i < (kSanitizerBuild ? 30000 : 250000); ++i)
        lines += "2026-12-24T10:00:00 ERROR line " + std::to_string(i) + " of a burst that nobody reads\n";
    {
        std::ofstream out(log, std::ios::app);
        out << lines;
    }
    const std::string marker = "request <agfctl events K07LOGEV";
    EXPECT_TRUE(eventually(60, [&] { return trace().find(marker) != std::string::npos; })) << trace();
    // A reader beside it is served.
    Result r = agfctl(control_, {"tables"});
    EXPECT_EQ(r.exit.status, 0) << r.err;
    if (!kSanitizerBuild) {
        EXPECT_LT(statusKb(agent_->pid(), "VmHWM"), baseline + 100 * 1024);
        EXPECT_TRUE(eventually(10, [&] { return rssKb() < baseline + 30 * 1024; })) << rssKb() << " kB";
    }
}

class ControlClientsWithATwoSecondDeadline : public ControlClients {
protected:
    ControlClientsWithATwoSecondDeadline() : ControlClients({{"AGF_CLIENT_TIMEOUT", "2"}}) {}
};

// Clients that trickle their request lines hold no thread that serves requests: agfctl is
// answered while they trickle, and at the deadline each gets its answer and its connection goes,
// while they trickle on; the flood of late lines is traced once with the count.
TEST_F(ControlClientsWithATwoSecondDeadline, TricklingRequestsHoldNoConnectionPastTheDeadline) {
    constexpr int kConnections = 100; // more than the 64 served at once
    std::vector<ControlClient> tricklers;
    for (int i = 0; i < kConnections; ++i) {
        tricklers.push_back(ControlClient::unixSocket(control_));
        ASSERT_TRUE(tricklers.back().connected());
    }
    std::atomic<bool> quit{false};
    std::thread trickle([&] {
        const std::string request = "sample\tK07TAKEACT\t--where\tTSKNAME EQ 'one byte at a time'\n";
        for (size_t at = 0; !quit && at < request.size(); ++at) {
            for (ControlClient &p : tricklers) send(p.fd(), &request[at], 1, MSG_NOSIGNAL);
            std::this_thread::sleep_for(std::chrono::milliseconds(250));
        }
    });
    const auto started = Clock::now();
    auto [status, took] = timedStatus(control_);
    EXPECT_EQ(status, 0);
    EXPECT_LT(took, 1.5);
    for (ControlClient &p : tricklers)
        EXPECT_EQ(p.readToEnd(5), "ERROR no whole request line within 2 seconds (AGF_CLIENT_TIMEOUT)\n");
    EXPECT_LT(std::chrono::duration<double>(Clock::now() - started).count(), 8);
    quit = true;
    trickle.join();
    EXPECT_EQ(agfctl(control_, {"status"}).exit.status, 0);
    agent_->signal(SIGTERM);
    agent_->wait(30);
    const std::string text = trace();
    size_t lines = 0;
    for (size_t at = 0; (at = text.find("sent no whole request line within 2 seconds", at)) != std::string::npos; ++at)
        ++lines;
    EXPECT_EQ(lines, 1u) << text;
    EXPECT_NE(text.find("closed 99 more control connections in "), std::string::npos) << text;
}

// A client that reads its event stream a little now and then (each read would restart a
// time-out of the writes) is ended once a piece of its reply is not taken within the
// deadline; an action's output meanwhile is whole.
TEST_F(ControlClientsWithATwoSecondDeadline, AClientThatReadsTooSlowlyIsEndedAtTheDeadline) {
    ControlClient slow = ControlClient::unixSocket(control_);
    ASSERT_TRUE(slow.connected());
    ASSERT_TRUE(slow.sendNow("events\tK07TAKEACT\n"));
    ASSERT_TRUE(eventually(20, [&] { return slow.readSome(0, 0).find("TSKNAME") != std::string::npos; }));
    Result r = agfctl(control_, {"action", "seq 1 5000"}, 60);
    ASSERT_EQ(r.exit.status, 0) << r.err;
    EXPECT_EQ(std::count(r.out.begin(), r.out.end(), '\n'), 5001);
    const auto started = Clock::now();
    const std::string marker = "control client pid " + std::to_string(getpid());
    bool ended = false;
    while (!ended && Clock::now() - started < std::chrono::seconds(10)) {
        slow.readSome(64, 50); // about 1.3 KB a second
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        const std::string text = trace();
        ended = text.find(marker) != std::string::npos && text.find("within 2 seconds") != std::string::npos;
    }
    EXPECT_TRUE(ended) << trace();
    EXPECT_NE(trace().find("(AGF_CLIENT_TIMEOUT): it is not reading"), std::string::npos) << trace();
}

} // namespace controlclients
