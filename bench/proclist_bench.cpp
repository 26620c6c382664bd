// The process table snapshot against ps over the same process table: the benchmark starts
// about 2,000 extra processes (children that block on one pipe) and times, in CPU time, one
// snapshot of every process against one run of "ps -eo pid,ppid,vsz,rss,nlwp,args".  The
// "Time" column of both is CPU time (user and system): the snapshot's own thread's for ours,
// the ps process's for ps.  The children end when the benchmark closes the pipe, or when it
// dies, since they hold no writing end.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <string>
#include <vector>

#include "bench_processes.h"
#include "proclist.h"

namespace {

using bench::threadCpuSeconds;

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

using bench::BM_Ps;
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

int main(int argc, char **argv) { return bench::runWithExtraProcesses(argc, argv); }
