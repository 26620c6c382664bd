// The process table snapshot against ps over the same process table, in a PID namespace of
// the benchmark's own holding 500, 2,000 and 8,000 processes (the benchmark and children that
// block on one pipe): in CPU time, one snapshot of every process against one run of ps
// printing pid, ppid, vsz, rss, nlwp and args of every process.  Both are CPU time: the
// snapshot's own thread's for ours, the ps process's less its start-up for ps.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <string>
#include <vector>

#include "bench_interleaved.h"
#include "bench_processes.h"
#include "proclist.h"

namespace {

using bench::threadCpuSeconds;

// One snapshot beside one ps run in each round (bench::besidePs): the records' pid, parent,
// sizes, threads and command line against ps's.
void snapshotBesidePs(benchmark::State &state, const ProcList::Files &files) {
    bench::sizeProcessTable(static_cast<int>(state.range(0)));
    bench::besidePs(state, [&](bench::ProcessTable &ours) {
        const double before = threadCpuSeconds();
        ProcList list(files);
        const double took = threadCpuSeconds() - before;
        ours.clear();
        while (procstat *p = list.getNextEntry()) {
            if (bench::isKernelThread(p->pid, p->ppid)) continue;
            bench::ProcessRow &r = ours[p->pid];
            r.ppid = p->ppid;
            r.vszKb = p->vmSize;
            r.rssKb = p->vmRSS;
            r.threads = static_cast<unsigned long long>(p->threads);
            r.args = p->commandLine;
        }
        return took * 1e3;
    });
}

// The files the process provider reads for ps's columns: stat, statm and cmdline.
void BM_ProviderSnapshotBesidePs(benchmark::State &state) {
    ProcList::Files files;
    files.status = false;
    files.io = false;
    snapshotBesidePs(state, files);
}
BENCHMARK(BM_ProviderSnapshotBesidePs)->Arg(500)->Arg(2000)->Arg(8000)->Iterations(1)->Unit(benchmark::kMillisecond);

// All five files.
void BM_FullSnapshotBesidePs(benchmark::State &state) { snapshotBesidePs(state, ProcList::Files{}); }
BENCHMARK(BM_FullSnapshotBesidePs)->Arg(2000)->Iterations(1)->Unit(benchmark::kMillisecond);

// Finding every process of a snapshot by pid, as a provider matches its previous samples: a
// binary search of the snapshot's pid index per look-up.
void BM_FindEveryPid(benchmark::State &state) {
    bench::sizeProcessTable(2000);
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

int main(int argc, char **argv) { return bench::runInOwnPidNamespace(argc, argv); }
