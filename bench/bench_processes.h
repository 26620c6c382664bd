// What the process benchmarks share: the extra processes they run against, the CPU-time
// clocks they measure with, ps over the whole process table as the benchmark to beat, and
// the program's main.
#ifndef BENCH_BENCH_PROCESSES_H
#define BENCH_BENCH_PROCESSES_H

#include <sys/resource.h>
#include <sys/wait.h>
#include <fcntl.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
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

// Runs "ps -eo pid,ppid,vsz,rss,nlwp,args" to its end.  Returns the rows it printed (less
// the header) and adds the CPU time ps used to *cpuSeconds; -1 with errorText when ps could
// not be started.
inline int runPs(double *cpuSeconds, std::string *errorText) {
    double before = childrenCpuSeconds();
    SpawnOptions options;
    options.argv = {"ps", "-eo", "pid,ppid,vsz,rss,nlwp,args"};
    options.stdoutMode = StdioMode::Pipe;
    SpawnResult ps = ChildProcess::spawn(options);
    if (!ps.ok()) {
        *errorText = ps.errorText;
        return -1;
    }
    std::string out;
    ChildProcess::readAll(ps.stdoutFd.get(), out);
    ChildProcess::wait(ps.pid);
    *cpuSeconds += childrenCpuSeconds() - before;
    int rows = 0;
    for (char c : out) rows += c == '\n';
    return rows - 1;
}

// One run of ps per iteration, in the CPU time ps used.
inline void BM_Ps(benchmark::State &state) {
    int rows = 0;
    for (auto _ : state) {
        double cpu = 0;
        std::string error;
        rows = runPs(&cpu, &error);
        if (rows < 0) {
            state.SkipWithError(error.c_str());
            return;
        }
        state.SetIterationTime(cpu);
    }
    state.counters["processes"] = rows;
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
