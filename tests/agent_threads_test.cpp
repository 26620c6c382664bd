// The agent under a limit of threads that the system enforces: it runs in a pids cgroup of
// its own (every thread and child process counts).  A pool asked for far more workers than
// the limit leaves room for the socket provider, and a limit so tight that the socket
// server's threads are refused leaves its groups with their error code while the agent
// serves on.
#include "process_helper.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fstream>
#include <memory>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

using namespace e2e;

namespace threadlimits {

// A child cgroup with the pids controller and a limit, removed with what still runs in it.
class PidsCgroup {
public:
    // Null, with why in reason, when no writable pids hierarchy is mounted here.
    static std::unique_ptr<PidsCgroup> make(int limit, std::string &reason) {
        static int made = 0;
        const std::string name = "cdp-e2e-threads-" + std::to_string(getpid()) + "-" + std::to_string(++made);
        // cgroup v1 has the controller's own hierarchy; v2 one for all, where the parent must
        // hand the controller to its children already (the test enables nothing).
        for (const char *hierarchy : {"/sys/fs/cgroup/pids", "/sys/fs/cgroup", "/sys/fs/cgroup/unified"}) {
            const std::string base = hierarchy;
            if (access((base + "/cgroup.procs").c_str(), F_OK) != 0) continue;
            const std::string path = base + "/" + name;
            if (mkdir(path.c_str(), 0755) != 0) {
                reason += base + ": cannot make a child cgroup (" + strerror(errno) + "); ";
                continue;
            }
            auto group = std::unique_ptr<PidsCgroup>(new PidsCgroup(path));
            if (access((path + "/pids.max").c_str(), F_OK) != 0) {
                reason += base + ": no pids controller in its children; ";
                continue;
            }
            if (!group->write("pids.max", std::to_string(limit))) {
                reason += base + ": pids.max cannot be written; ";
                continue;
            }
            return group;
        }
        if (reason.empty()) reason = "no cgroup hierarchy is mounted under /sys/fs/cgroup";
        return nullptr;
    }
    ~PidsCgroup() {
        // The agent ended its children; whatever is left goes, then the group.
        for (int attempt = 0; attempt < 100; ++attempt) {
            if (rmdir(path_.c_str()) == 0 || errno == ENOENT) return;
            std::ifstream procs(path_ + "/cgroup.procs");
            for (pid_t pid; procs >> pid;) kill(pid, SIGKILL);
            pause(0.05);
        }
    }
    PidsCgroup(const PidsCgroup &) = delete;
    PidsCgroup &operator=(const PidsCgroup &) = delete;

    // The agent's command line run inside the group: a shell that moves itself in, then
    // becomes the agent.
    std::vector<std::string> inside(const std::vector<std::string> &argv) const {
        std::vector<std::string> out{"/bin/sh", "-c", "echo $$ > '" + path_ + "/cgroup.procs' && exec \"$0\" \"$@\""};
        out.insert(out.end(), argv.begin(), argv.end());
        return out;
    }

private:
    explicit PidsCgroup(std::string path) : path_(std::move(path)) {}
    bool write(const std::string &file, const std::string &value) const {
        std::ofstream out(path_ + "/" + file);
        out << value;
        out.flush();
        return static_cast<bool>(out);
    }
    std::string path_;
};

// The threads of the process named name (comm).
int threadsNamed(pid_t pid, const std::string &name) {
    int count = 0;
    const std::string dir = "/proc/" + std::to_string(pid) + "/task";
    DIR *d = opendir(dir.c_str());
    if (!d) return 0;
    while (dirent *e = readdir(d)) {
        if (e->d_name[0] == '.') continue;
        std::string comm = readFile(dir + "/" + e->d_name + "/comm");
        while (!comm.empty() && comm.back() == '\n') comm.pop_back();
        if (comm == name) ++count;
    }
    closedir(d);
    return count;
}

// The socket agent of the socket tests (its client started by the agent serves Polled_Rows
// from rows.txt), run in a pids cgroup.
class LimitedAgent : public ::testing::Test {
protected:
    void SetUp() override { dir_ = makeTempDir("threads"); }
    void TearDown() override {
        if (agent_ && agent_->running()) {
            agent_->signal(SIGTERM);
            agent_->wait(30);
        }
        agent_.reset();
        group_.reset();
    }

    // False (the test is skipped) without a pids cgroup.
    bool start(int limit, const std::map<std::string, std::string> &extra) {
        std::string reason;
        group_ = PidsCgroup::make(limit, reason);
        if (!group_) return false;
        if (!sh("cp " + sourceDir() + "/examples/socketclient/rowclient.py " + dir_ + "/rowclient.py")) return false;
        writeFile(dir_ + "/rows.txt", "# name\tcount\nalpha\t1\nbeta\t2\n");
        // Each start reads only its own trace.
        unlink((dir_ + "/trace.log").c_str());
        unlink((dir_ + "/audit.log").c_str());
        instance_ = "thr" + std::to_string(getpid());
        std::map<std::string, std::string> env = extra;
        env.insert({"TMP", dir_});
        env.insert({"VEV_DP_CACHE_TTL", "1"});
        env.insert({"AUDIT_LOG_FILE", dir_ + "/audit.log"});
        agent_ = std::make_unique<Process>(group_->inside({binDir() + "/cdpagent", "host_" + instance_}),
                                           agentEnv(dir_, instance_, std::string(TEST_DATA_DIR) + "/socket_agent.xml", env),
                                           dir_);
        return true;
    }
    std::string skipReason() {
        std::string reason;
        std::unique_ptr<PidsCgroup> probe = PidsCgroup::make(100, reason);
        return probe ? "" : "no writable pids cgroup (" + reason + ")";
    }
    std::string control() const { return dir_ + "/agf.sock"; }
    // Under the tightest limit a control connection may find the thread of the one before
    // still ending: the agent refuses it (and says so), and it is asked again.
    Result ctl(const std::vector<std::string> &args) const {
        Result r;
        for (int attempt = 0; attempt < 50; ++attempt) {
            r = agfctl(control(), args);
            if (r.err.find("cannot serve more connections") == std::string::npos) break;
            pause(0.1);
        }
        return r;
    }
    std::string trace() const { return readFile(dir_ + "/trace.log"); }
    bool traced(const std::string &text) const { return trace().find(text) != std::string::npos; }
    Row status(const std::string &group) const {
        for (const Row &r : parseRows(ctl({"sample", "K07POBJST"}).out))
            if (r.at("ATTRGRP") == group) return r;
        return {};
    }
    bool statusIs(const std::string &group, const std::string &state, const std::string &code) const {
        Row r = status(group);
        return r.count("OBJSTTS") && r.at("OBJSTTS") == state && r.at("ERRCODE") == code;
    }
    std::vector<std::string> polledRows() const {
        std::vector<std::string> out;
        for (const Row &r : parseRows(ctl({"sample", "K07SPOLL"}).out)) out.push_back(r.at("Name") + "=" + r.at("Count"));
        return out;
    }
    // Ends the agent with SIGTERM: it ends with status 0.
    void stopAgent() {
        agent_->signal(SIGTERM);
        Exit e = agent_->wait(30);
        EXPECT_TRUE(e.exited) << "signal " << e.signal << "\n" << agent_->err();
        EXPECT_EQ(e.status, 0) << agent_->err();
    }

    std::string dir_, instance_;
    std::unique_ptr<PidsCgroup> group_;
    std::unique_ptr<Process> agent_;
};

// A pool of 100000 asked under a limit of 150: the pool stops at the first refusal and ends
// its last workers again, so that the socket server's threads and its client find room.
TEST_F(LimitedAgent, AHugePoolLeavesRoomForTheSocketProvider) {
    const int limit = 150, margin = 32;
    if (!start(limit, {{"VEV_DP_THREAD_POOL_SIZE", "100000"}})) GTEST_SKIP() << skipReason();
    ASSERT_TRUE(agentAnswers(control(), 30)) << agent_->err() << trace();
    EXPECT_TRUE(eventually(20, [&] { return polledRows() == std::vector<std::string>{"alpha=1", "beta=2"}; }))
        << trace();
    EXPECT_TRUE(statusIs("Polled_Rows", "0", "0"));
    Result action = ctl({"action", "ROWS_TASK a"});
    EXPECT_EQ(action.out, "0\t\nran: ROWS_TASK a\n") << action.err;
    EXPECT_TRUE(eventually(30, [&] { return traced("Failed to start pool thread #"); })) << trace();
    EXPECT_TRUE(traced("leaving " + std::to_string(margin) + " for the agent's other threads")) << trace();
    // The agent answers while its pool still starts workers: Thread_Pool_Status shows the 256
    // the setting was cut to until the pool has ended its last ones, then the workers that run.
    int workers = 0;
    std::vector<Row> pool;
    EXPECT_TRUE(eventually(30, [&] {
        pool = parseRows(ctl({"sample", "K07THPLST"}).out);
        workers = threadsNamed(agent_->pid(), "cdp-pool");
        return pool.size() == 1 && pool[0].at("THPSIZE") == std::to_string(workers);
    })) << workers << " workers; " << (pool.empty() ? "no row" : pool[0].at("THPSIZE"));
    EXPECT_GE(workers, 1);
    EXPECT_LE(workers, limit - margin) << "the pool left no room";
    ASSERT_EQ(pool.size(), 1u);
    for (const char *column : {"THPSIZE", "TPMAXSZ"}) EXPECT_EQ(pool[0].at(column), std::to_string(workers)) << column;
    EXPECT_LE(std::stoi(pool[0].at("TPMINAT")), workers);
    EXPECT_EQ(threadsNamed(agent_->pid(), "cdp-cps-listen"), 1);
    stopAgent();
}

// The tightest limit that lets the framework's loader run (main thread, signal thread, loader;
// one more under a sanitizer that runs a thread of its own): the pool gets no worker (the
// agent runs without one), the socket server's threads are refused, its polled group shows
// OBJECT_NOT_FOUND and its take action its cannotSendRC, no client is started; the agent
// answers its tables, samples and take actions all the same (a command's own thread refused
// fails that action).
TEST_F(LimitedAgent, ASocketServerThatGetsNoThreadsReportsItsErrorAndTheAgentServesOn) {
    bool refused = false;
    for (int limit = 3; limit <= 8 && !refused; ++limit) {
        if (!start(limit, {{"VEV_DP_THREAD_POOL_SIZE", "4"}})) GTEST_SKIP() << skipReason();
        bool loaderRefused = false;
        // No control request before the socket server started: agfctl's connection thread
        // would take the thread the loader needs.
        ASSERT_TRUE(eventually(20, [&] {
            refused = traced("Could not start the socket server's");
            loaderRefused = traced("cannot start the loader thread");
            return refused || loaderRefused || !agent_->running();
        })) << trace();
        if (refused) break;
        Exit e = agent_->wait(30);
        ASSERT_TRUE(loaderRefused && e.exited)
            << "limit " << limit << ": the agent ended " << (e.signaled ? "by signal " + std::to_string(e.signal) : "")
            << "\n" << agent_->err() << trace();
        agent_.reset();
        group_.reset();
    }
    ASSERT_TRUE(refused) << "no limit up to 8 refused the socket server's threads:\n" << trace();

    ASSERT_TRUE(agentAnswers(control(), 30)) << agent_->err() << trace();
    EXPECT_TRUE(traced("The system refused every pool thread: the agent runs without a thread pool")) << trace();
    EXPECT_TRUE(traced("The socket server cannot start: its attribute groups report error code 2 (OBJECT_NOT_FOUND)"))
        << trace();
    // Collected: no rows, and the group's error code.
    Result sample = ctl({"sample", "K07SPOLL"});
    EXPECT_EQ(sample.exit.status, 0) << sample.err;
    EXPECT_TRUE(parseRows(sample.out).empty()) << sample.out;
    EXPECT_TRUE(statusIs("Polled_Rows", "1", "2")) << ::testing::PrintToString(status("Polled_Rows"));
    EXPECT_TRUE(traced("Requested attribute group 'Polled_Rows' does not exist")) << trace();
    // The take action of the client answers its cannotSendRC.
    Result action = ctl({"action", "ROWS_TASK a"});
    EXPECT_EQ(action.out, "2\tError running command\n") << action.err;
    bool reported = false;
    for (const Row &r : parseRows(ctl({"sample", "K07TAKEACT"}).out))
        if (r.at("TSKNAME") == "ROWS_TASK a") reported = r.at("TSKAPRC") == "7";
    EXPECT_TRUE(reported) << ctl({"sample", "K07TAKEACT"}).out;
    // A command needs a thread of its own, which the connection serving the request took: the
    // action fails with -1.
    action = ctl({"action", "echo never"});
    EXPECT_EQ(action.out, "2\tError running command: the agent could not start the command; its trace tells why\n")
        << action.err;
    EXPECT_TRUE(traced("Thread creation failed due to insufficient resources")) << trace();
    reported = false;
    for (const Row &r : parseRows(ctl({"sample", "K07TAKEACT"}).out))
        if (r.at("TSKNAME") == "echo never") reported = r.at("TSKAPRC") == "-1";
    EXPECT_TRUE(reported) << ctl({"sample", "K07TAKEACT"}).out;
    // The agent's own process group collects on the requesting thread.
    bool ownProcess = false;
    for (const Row &r : parseRows(ctl({"sample", "K07PROC"}).out))
        if (r.at("Pid") == std::to_string(agent_->pid())) ownProcess = true;
    EXPECT_TRUE(ownProcess);
    // No client started, no port published.
    EXPECT_EQ(readFile(dir_ + "/audit.log").find("Starting the custom data provider client"), std::string::npos);
    EXPECT_NE(access((dir_ + "/k07_" + instance_ + "_cps.properties").c_str(), F_OK), 0);
    EXPECT_EQ(threadsNamed(agent_->pid(), "cdp-pool"), 0);
    stopAgent();
}

} // namespace threadlimits
