// The process table snapshot against ps over the same process table: the benchmark starts
// about 2,000 extra processes (children that block on one pipe) and times, in CPU time, one
// snapshot of every process against one run of ps printing pid, ppid, vsz, rss, nlwp and args
// of every process but the kernel threads.  The
// "Time" column of both is CPU time (user and system): the snapshot's own thread's for ours,
// the ps process's for ps.  The children end when the benchmark closes the pipe, or when it
// dies, since they hold no writing end.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <string>
#include <vector>

#include "bench_interleaved.h"
#include "bench_processes.h"
#include "proclist.h"

namespace {

using bench::threadCpuSeconds;

// One snapshot of the files the process provider reads for ps's columns (stat, statm and
// cmdline), and one snapshot of all five files, each beside a ps run in interleaved rounds:
// counters ours_ms and ps_ms (CPU time, medians with least and greatest), ratio, and the pids
// each side saw (kernel threads left out of both; different tables fail the benchmark).
void snapshotBesidePs(benchmark::State &state, const ProcList::Files &files) {
    bench::Interleaved result;
    bench::SamePids worst;
    bool first = true;
    std::string error;
    for (auto _ : state) {
        std::vector<int> ours, theirs;
        result = bench::interleave(
            bench::kInterleavedRounds,
            [&] {
                const double before = threadCpuSeconds();
                ProcList list(files);
                const double took = threadCpuSeconds() - before;
                ours.clear();
                while (procstat *p = list.getNextEntry())
                    if (!bench::isKernelThread(p->pid, p->ppid)) ours.push_back(p->pid);
                return took * 1e3;
            },
            [&] {
                double cpu = 0;
                if (!bench::runPs(&cpu, &theirs, &error)) return 0.0;
                const bench::SamePids pids = bench::comparePids(ours, theirs);
                if (first || pids.common < worst.common) worst = pids;
                first = false;
                return cpu * 1e3;
            });
    }
    if (!error.empty()) state.SkipWithError(error.c_str());
    bench::report(state, result, "ours_ms", "ps_ms", bench::kInterleavedRounds);
    bench::reportPids(state, worst);
}

void BM_ProviderSnapshotBesidePs(benchmark::State &state) {
    ProcList::Files files;
    files.status = false;
    files.io = false;
    snapshotBesidePs(state, files);
}
BENCHMARK(BM_ProviderSnapshotBesidePs)->Iterations(1)->Unit(benchmark::kMillisecond);

void BM_FullSnapshotBesidePs(benchmark::State &state) { snapshotBesidePs(state, ProcList::Files{}); }
BENCHMARK(BM_FullSnapshotBesidePs)->Iterations(1)->Unit(benchmark::kMillisecond);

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
