// The process table snapshot against ps over the same process table: the benchmark starts
// about 2,000 extra processes (children that block on one pipe) and times, in CPU time, one
// snapshot of every process against one run of "ps -eo pid,ppid,vsz,rss,nlwp,args".  The
// "Time" column of both is CPU time (user and system): the snapshot's own thread's for ours,
// the ps process's for ps.  The children end when the benchmark closes the pipe, or when it
// dies, since they hold no writing end.
#include <benchmark/benchmark.h>

#include <sys/resource.h>
#include <sys/wait.h>
#include <fcntl.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <string>
#include <vector>

#include "childprocess.h"
#include "proclist.h"

namespace {

constexpr int kExtraProcesses = 2000;

// The extra processes, started before the benchmarks run and ended after them.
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

Blockers blockers;

double threadCpuSeconds() {
    timespec ts;
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

double childrenCpuSeconds() {
    rusage ru;
    getrusage(RUSAGE_CHILDREN, &ru);
    auto seconds = [](const timeval &tv) { return static_cast<double>(tv.tv_sec) + static_cast<double>(tv.tv_usec) * 1e-6; };
    return seconds(ru.ru_utime) + seconds(ru.ru_stime);
}

void BM_ProcListSnapshot(benchmark::State &state) {
    int processes = 0;
    for (auto _ : state) {
        double before = threadCpuSeconds();
        ProcList list(ProcList::ALL_FILES);
        double after = threadCpuSeconds();
        processes = list.getCount();
        benchmark::DoNotOptimize(list.getSecondsSinceBoot());
        state.SetIterationTime(after - before);
    }
    state.counters["processes"] = processes;
}
BENCHMARK(BM_ProcListSnapshot)->UseManualTime()->Unit(benchmark::kMillisecond);

void BM_Ps(benchmark::State &state) {
    int rows = 0;
    for (auto _ : state) {
        double before = childrenCpuSeconds();
        SpawnOptions options;
        options.argv = {"ps", "-eo", "pid,ppid,vsz,rss,nlwp,args"};
        options.stdoutMode = StdioMode::Pipe;
        SpawnResult ps = ChildProcess::spawn(options);
        if (!ps.ok()) {
            state.SkipWithError(ps.errorText.c_str());
            return;
        }
        std::string out;
        ChildProcess::readAll(ps.stdoutFd.get(), out);
        ChildProcess::wait(ps.pid);
        double after = childrenCpuSeconds();
        rows = 0;
        for (char c : out) rows += c == '\n';
        state.SetIterationTime(after - before);
    }
    state.counters["processes"] = rows - 1; // less the header
}
BENCHMARK(BM_Ps)->UseManualTime()->Unit(benchmark::kMillisecond);

// Finding every process of a snapshot by pid, as a provider matches its previous samples: a
// binary search of the snapshot's pid index per look-up.
void BM_FindEveryPid(benchmark::State &state) {
    ProcList list(ProcList::ALL_FILES);
    std::vector<int32_t> pids;
    while (procstat *p = list.getNextEntry()) pids.push_back(p->pid);
    for (auto _ : state) {
        for (int32_t pid : pids) benchmark::DoNotOptimize(list.findEntry(pid));
    }
    state.counters["processes"] = static_cast<double>(pids.size());
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(pids.size()));
}
BENCHMARK(BM_FindEveryPid)->Unit(benchmark::kMicrosecond);

} // namespace

int main(int argc, char **argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    blockers.start(kExtraProcesses);
    fprintf(stderr, "started %zu extra processes\n", blockers.count());
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    blockers.stop();
    return 0;
}
