// "tail -q -F -n0" on files, as the oracle of what following files costs: its output counted
// in lines, and the processor time of a process read from its clock.
#ifndef TESTS_SUPPORT_TAIL_FOLLOWER_H
#define TESTS_SUPPORT_TAIL_FOLLOWER_H

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <string>
#include <thread>
#include <utility>
#include <vector>

extern char **environ;

namespace testsupport {

// The processor time (ns) of a process, from its clock; -1 when it cannot be read.
inline long long processNanos(pid_t pid) {
    clockid_t clock {};
    timespec used {};
    if (clock_getcpuclockid(pid, &clock) != 0 || clock_gettime(clock, &used) != 0) return -1;
    return used.tv_sec * 1000000000LL + used.tv_nsec;
}

// What the code under test and tail paid for the same lines, in some windows of writing.
// Where the writer, tail and the threads under test run decides much of a wake-up's price on a
// virtual machine (a wake-up on another processor costs several times one on the same): the
// windows' median is judged, so that one window of ill luck neither fails nor passes a test.
class CostWindows {
public:
    static constexpr int kWindows = 5;
    explicit CostWindows(std::string name) : name_(std::move(name)) {}
    void add(long long nanos, long long tailNanos) { windows_.emplace_back(nanos, tailNanos); }
    // True when the median window shows the cost within factor of tail's.
    bool within(double factor) const {
        if (windows_.empty()) return false;
        std::vector<double> ratios;
        for (const auto &[nanos, tail] : windows_)
            ratios.push_back(tail > 0 ? static_cast<double>(nanos) / static_cast<double>(tail) : 1e300);
        std::nth_element(ratios.begin(), ratios.begin() + ratios.size() / 2, ratios.end());
        return ratios[ratios.size() / 2] <= factor;
    }
    std::string shown() const {
        std::string out;
        for (const auto &[nanos, tail] : windows_)
            out += (out.empty() ? "" : "; ") + name_ + " " + std::to_string(nanos / 1000) + " us, tail " +
                   std::to_string(tail / 1000) + " us";
        return out;
    }

private:
    std::string name_;
    std::vector<std::pair<long long, long long>> windows_;
};

class TailOfFiles {
public:
    explicit TailOfFiles(const std::vector<std::string> &files) {
        int out[2];
        if (pipe(out) != 0) return;
        std::vector<std::string> words = {"/usr/bin/tail", "-q", "-F", "-n0"};
        words.insert(words.end(), files.begin(), files.end());
        std::vector<char *> argv;
        for (std::string &word : words) argv.push_back(word.data());
        argv.push_back(nullptr);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, out[1], 1);
        posix_spawn_file_actions_addclose(&actions, out[0]);
        if (posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environ) != 0) pid_ = -1;
        posix_spawn_file_actions_destroy(&actions);
        close(out[1]);
        reader_ = std::thread([this, fd = out[0]] {
            char buffer[4096];
            ssize_t got;
            while ((got = read(fd, buffer, sizeof buffer)) > 0)
                lines_.fetch_add(std::count(buffer, buffer + got, '\n'), std::memory_order_relaxed);
            close(fd);
        });
    }
    ~TailOfFiles() {
        if (pid_ > 0) {
            kill(pid_, SIGTERM);
            waitpid(pid_, nullptr, 0);
        }
        if (reader_.joinable()) reader_.join();
    }
    TailOfFiles(const TailOfFiles &) = delete;
    TailOfFiles &operator=(const TailOfFiles &) = delete;
    pid_t pid() const { return pid_; }
    long long lines() const { return lines_.load(std::memory_order_relaxed); }

private:
    pid_t pid_ = -1;
    std::atomic<long long> lines_{0};
    std::thread reader_;
};

} // namespace testsupport

#endif
