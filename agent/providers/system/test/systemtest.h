// What the system provider tests share: a temporary folder, a clock the test steps, the
// environment for a scope (from the query-core tests), the query classes a description makes,
// and child processes of known shape.
#ifndef AGENT_PROVIDERS_SYSTEM_TEST_SYSTEMTEST_H
#define AGENT_PROVIDERS_SYSTEM_TEST_SYSTEMTEST_H

#include "../../../core/test/querytest.h"

#include "configxmlparser.h"
#include "startup.h"
#include "vyclientclass.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>

#include <filesystem>
#include <fstream>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace systemtest {

using querytest::ScopedEnv;

// A temporary folder (its name starts with prefix), removed with the object.
class TempDir {
public:
    explicit TempDir(const std::string &prefix = "systemtest") {
        std::string tmpl = (std::filesystem::temp_directory_path() / (prefix + "-XXXXXX")).string();
        if (!mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
        path_ = tmpl;
    }
    ~TempDir() {
        std::error_code ec;
        std::filesystem::remove_all(path_, ec);
    }
    TempDir(const TempDir &) = delete;
    TempDir &operator=(const TempDir &) = delete;

    const std::string &path() const { return path_; }
    // Writes a file below the folder, making the folders on its way; returns its path.
    std::string write(const std::string &rel, const std::string &content) const {
        std::filesystem::path p = std::filesystem::path(path_) / rel;
        std::filesystem::create_directories(p.parent_path());
        std::ofstream(p, std::ios::binary) << content;
        return p.string();
    }
    void mkdir(const std::string &rel) const { std::filesystem::create_directories(std::filesystem::path(path_) / rel); }

private:
    std::string path_;
};

// A clock the test steps, starting at the readings given; installed for the scope.
class SteppedClock : public querytest::FakeClock {
public:
    SteppedClock(time_t wall, time_t mono) { set(wall, mono); }
};

// The query classes a description makes, read the way the agent reads it (into a list of their
// own, so that the process's list is left as it was); the caller owns them.
inline std::vector<std::unique_ptr<VYClientClass>> readDescription(const std::string &xml) {
    TempDir dir("description");
    return querytest::readDescriptionFile(dir.write("agent.xml", xml));
}

// The classes of readDescription as the kind the test expects; one of another kind fails.
template <typename Group>
std::vector<std::unique_ptr<Group>> groupsOf(std::vector<std::unique_ptr<VYClientClass>> classes) {
    std::vector<std::unique_ptr<Group>> groups;
    for (std::unique_ptr<VYClientClass> &c : classes) {
        auto *group = dynamic_cast<Group *>(c.get());
        EXPECT_NE(group, nullptr);
        if (group) c.release();
        groups.emplace_back(group);
    }
    return groups;
}

// Children forked by the test that set themselves up, say so on a pipe, then block until the
// set is torn down (or, for those started with busy, spin until they are killed).
class Children {
public:
    Children() {
        if (pipe2(hold_, O_CLOEXEC) != 0) throw std::runtime_error("pipe2");
    }
    ~Children() { stop(); }
    Children(const Children &) = delete;
    Children &operator=(const Children &) = delete;

    // Forks a child that runs setup, then blocks (or spins); its pid once it is set up, or -1.
    template <typename Setup> pid_t fork(Setup setup, bool busy = false) {
        int ready[2];
        if (pipe2(ready, O_CLOEXEC) != 0) return -1;
        pid_t pid = ::fork();
        if (pid == 0) {
            ::close(hold_[1]);
            ::close(ready[0]);
            setup();
            char c = 'r';
            if (::write(ready[1], &c, 1) != 1) _exit(2);
            if (busy) {
                volatile uint64_t spin = 0;
                for (;;) spin = spin + 1;
            }
            if (::read(hold_[0], &c, 1) < 0) _exit(1); // returns when the set is torn down
            _exit(0);
        }
        ::close(ready[1]);
        char c;
        ssize_t n = ::read(ready[0], &c, 1);
        ::close(ready[0]);
        if (pid > 0) pids_.push_back(pid);
        return n == 1 ? pid : -1;
    }

    // Ends one child now and reaps it.
    void end(pid_t pid) {
        kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
        std::erase(pids_, pid);
    }

    void stop() {
        if (hold_[1] >= 0) ::close(hold_[1]);
        hold_[1] = -1;
        for (pid_t pid : pids_) {
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
        }
        pids_.clear();
        if (hold_[0] >= 0) ::close(hold_[0]);
        hold_[0] = -1;
    }

private:
    int hold_[2] = {-1, -1};
    std::vector<pid_t> pids_;
};

// Starts count threads in the calling process that sleep for good (in a child: exits with 3
// when one cannot be made).
inline void startThreads(int count) {
    for (int i = 0; i < count; ++i) {
        pthread_t t;
        if (pthread_create(&t, nullptr, [](void *) -> void * {
                for (;;) pause();
            }, nullptr) != 0)
            _exit(3);
    }
}

} // namespace systemtest

#endif
