// What the process benchmarks share: the extra processes they run against, the CPU-time
// clocks they measure with, ps over the process table (kernel threads left out) as the benchmark to beat, its
// pids against ours, and the program's main.
#ifndef BENCH_BENCH_PROCESSES_H
#define BENCH_BENCH_PROCESSES_H

#include <sys/resource.h>
#include <sys/wait.h>
#include <fcntl.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <iterator>
#include <cstdio>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "childprocess.h"

namespace bench {

constexpr int kExtraProcesses = 2000;

// Extra processes: children that block on one pipe.  They end when stop() closes the pipe,
// or when the benchmark dies, since they hold no writing end.
class Blockers {
public:
    void start(int count) {
        if (pipe2(hold_, O_CLOEXEC) != 0) return;
        for (int i = 0; i < count; ++i) {
            pid_t pid = fork();
            if (pid < 0) {
                perror("fork");
                break;
            }
            if (pid == 0) {
                close(hold_[1]);
                char c;
                while (read(hold_[0], &c, 1) < 0 && errno == EINTR) {
                }
                _exit(0);
            }
            pids_.push_back(pid);
        }
    }
    void stop() {
        if (hold_[1] >= 0) close(hold_[1]);
        for (pid_t pid : pids_) waitpid(pid, nullptr, 0);
        if (hold_[0] >= 0) close(hold_[0]);
        hold_[0] = hold_[1] = -1;
        pids_.clear();
    }
    size_t count() const { return pids_.size(); }

private:
    int hold_[2] = {-1, -1};
    std::vector<pid_t> pids_;
};

// CPU time (user and system) of the calling thread.
inline double threadCpuSeconds() {
    timespec ts;
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

// CPU time (user and system) of every reaped child so far.
inline double childrenCpuSeconds() {
    rusage ru;
    getrusage(RUSAGE_CHILDREN, &ru);
    auto seconds = [](const timeval &tv) {
        return static_cast<double>(tv.tv_sec) + static_cast<double>(tv.tv_usec) * 1e-6;
    };
    return seconds(ru.ru_utime) + seconds(ru.ru_stime);
}

// The processes that are not kernel threads (kthreadd, pid 2, and its children): what the
// process provider gives rows for, and what ps is asked to print.
inline bool isKernelThread(int pid, int ppid) { return pid == 2 || ppid == 2; }

// Runs "ps --ppid 2 -p 2 --deselect -o pid,ppid,vsz,rss,nlwp,args" (every process but the
// kernel threads) to its end.  Returns the pids it printed, sorted, and adds the CPU time ps
// used to *cpuSeconds; false with errorText when ps could not be started or did not exit 0.
inline bool runPs(double *cpuSeconds, std::vector<int> *pids, std::string *errorText) {
    double before = childrenCpuSeconds();
    SpawnOptions options;
    options.argv = {"ps", "--ppid", "2", "-p", "2", "--deselect", "-o", "pid,ppid,vsz,rss,nlwp,args"};
    options.stdoutMode = StdioMode::Pipe;
    SpawnResult ps = ChildProcess::spawn(options);
    if (!ps.ok()) {
        *errorText = ps.errorText;
        return false;
    }
    std::string out;
    ChildProcess::readAll(ps.stdoutFd.get(), out);
    const ChildStatus status = ChildProcess::wait(ps.pid);
    *cpuSeconds += childrenCpuSeconds() - before;
    if (status.state != ChildStatus::State::Exited || status.exitCode != 0) {
        *errorText = "ps did not exit 0";
        return false;
    }
    pids->clear();
    size_t line = out.find('\n'); // after the header
    while (line != std::string::npos && line + 1 < out.size()) {
        const size_t next = out.find('\n', line + 1);
        pids->push_back(atoi(out.c_str() + line + 1));
        line = next;
    }
    std::sort(pids->begin(), pids->end());
    return true;
}

// How many of the pids both sides saw, and whether that is both sides' whole table but for the
// processes that started or ended between the two (at most 2 % of either).
struct SamePids {
    size_t ours = 0, theirs = 0, common = 0;
    bool same() const { return common * 50 >= ours * 49 && common * 50 >= theirs * 49; }
};

inline SamePids comparePids(std::vector<int> ours, const std::vector<int> &theirs) {
    std::sort(ours.begin(), ours.end());
    std::vector<int> common;
    std::set_intersection(ours.begin(), ours.end(), theirs.begin(), theirs.end(), std::back_inserter(common));
    return {ours.size(), theirs.size(), common.size()};
}

inline void reportPids(benchmark::State &state, const SamePids &pids) {
    state.counters["pids_ours"] = static_cast<double>(pids.ours);
    state.counters["pids_ps"] = static_cast<double>(pids.theirs);
    state.counters["pids_common"] = static_cast<double>(pids.common);
    if (!pids.same()) state.SkipWithError("the two sides saw different processes");
}

// A process benchmark program: its benchmarks run with the extra processes there.
inline int runWithExtraProcesses(int argc, char **argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    Blockers blockers;
    blockers.start(kExtraProcesses);
    fprintf(stderr, "started %zu extra processes\n", blockers.count());
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    blockers.stop();
    return 0;
}

} // namespace bench

#endif // BENCH_BENCH_PROCESSES_H
