// The process provider's whole collection against ps over the same process table: the
// benchmark starts about 2,000 extra processes (children that block on one pipe) and times,
// in CPU time, one collection cycle of a process group (the snapshot, one row per process
// with the columns of ps, the CPU rates against the previous samples, publication) against
// one run of ps printing the same columns of every process but the kernel threads.  Both are
// CPU time: the collecting thread's for ours, the ps process's for ps.
//
// A third benchmark looks up every process of a previous-sample chain of N processes by pid,
// as each collection does three times per process: the cost per look-up must not grow with N.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <memory>
#include <string>

#include "bench_interleaved.h"
#include "bench_processes.h"
#include "hashmap.h"
#include "metric.h"
#include "processqueryclass.h"
#include "resultinstance.h"
#include "resultmetric.h"

namespace {

// A process group with the columns ps prints, and the total CPU percentage.
std::unique_ptr<ProcessQueryClass> makeGroup() {
    auto group = std::make_unique<ProcessQueryClass>("BE", "Process_Bench", "Process_Bench");
    struct Column {
        const char *name;
        const char *index;
        const char *type;
    };
    const Column columns[] = {
        {"Pid", "3", nullptr},
        {"Parent", "4", nullptr},
        {"VirtualKB", "6", "NUMERIC_64BIT_DATA"},
        {"ResidentKB", "14", "NUMERIC_64BIT_DATA"},
        {"Threads", "13", "NUMERIC_64BIT_DATA"},
        {"Command", "2", "STRING_DATA"},
        {"Total", "8", nullptr},
    };
    for (const Column &c : columns) {
        HashMap attributes;
        attributes.put("name", c.name);
        attributes.put("index", c.index);
        if (c.type) attributes.put("type", c.type);
        auto *metric = new ProcessQueryMetric(c.name, c.index);
        XMLConfigParser::initializeMetric(metric, &attributes);
        group->incrementExpectedCellCount();
        group->addMetricObject(metric);
    }
    return group;
}

// One collection and one ps run in each round, interleaved (bench_interleaved.h): counters
// ours_ms and ps_ms (CPU time, medians with least and greatest), ratio (goal <= 0.5), and the
// pids each side saw (the rows' against ps's, kernel threads left out of both): a round whose
// sides saw different tables fails the benchmark.
void BM_CollectionBesidePs(benchmark::State &state) {
    auto group = makeGroup();
    group->collectData(nullptr); // the previous samples of every process exist from here on
    bench::Interleaved result;
    bench::SamePids worst;
    bool first = true;
    std::string error;
    for (auto _ : state) {
        std::vector<int> ours, theirs;
        result = bench::interleave(
            bench::kInterleavedRounds,
            [&] {
                const double before = bench::threadCpuSeconds();
                group->collectData(nullptr);
                const double took = bench::threadCpuSeconds() - before;
                ours.clear();
                ListCursor rows = group->getResultInstanceListCursor();
                for (rows.setToFirst(); rows.hasMoreElements(); rows.setToNext()) {
                    auto *row = static_cast<ResultInstance *>(rows.getCurrentElement());
                    if (ResultMetric *pid = row->getMetric("Pid")) ours.push_back(pid->getMetricValue());
                }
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
BENCHMARK(BM_CollectionBesidePs)->Iterations(1)->Unit(benchmark::kMillisecond);

void BM_PreviousSampleLookUp(benchmark::State &state) {
    ProcessQueryClass group("BE", "Lookup_Bench", "Lookup_Bench");
    const int32_t processes = static_cast<int32_t>(state.range(0));
    // Pids spread like a busy machine's, each with the three CPU samples of a collection.
    for (int32_t i = 0; i < processes; ++i) {
        const int32_t pid = 1 + i * 7;
        group.getRateAsPercent(pid, "systemTime", 1);
        group.getRateAsPercent(pid, "userTime", 1);
        group.getRateAsPercent(pid, "cpuTime", 1);
    }
    for (auto _ : state) {
        for (int32_t i = 0; i < processes; ++i) benchmark::DoNotOptimize(group.getPrevCpuResult(1 + i * 7, "cpuTime"));
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * processes);
    state.SetComplexityN(processes);
}
BENCHMARK(BM_PreviousSampleLookUp)->RangeMultiplier(10)->Range(100, 100000)->Complexity(benchmark::oN);

} // namespace

int main(int argc, char **argv) { return bench::runWithExtraProcesses(argc, argv); }
