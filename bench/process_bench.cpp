// The process provider's whole collection against ps over the same process table, in a PID
// namespace of the benchmark's own holding 500, 2,000 and 8,000 processes (the benchmark and
// children that block on one pipe): in CPU time, one collection cycle of a process group (the
// snapshot, one row per process with the columns of ps, the CPU rates against the previous
// samples, publication) against one run of ps printing the same columns of every process.
// Both are CPU time: the collecting thread's for ours, the ps process's for ps, less ps's
// start-up (its CPU over the table of the benchmark alone).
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

// One collection beside one ps run in each round (bench::besidePs) over a table of N
// processes: ratio goal <= 0.45; the rows' pid, parent, sizes, threads and command line
// against ps's.
void BM_CollectionBesidePs(benchmark::State &state) {
    bench::sizeProcessTable(static_cast<int>(state.range(0)));
    auto group = makeGroup();
    group->collectData(nullptr); // the previous samples of every process exist from here on
    bench::besidePs(state, [&](bench::ProcessTable &ours) {
        const double before = bench::threadCpuSeconds();
        group->collectData(nullptr);
        const double took = bench::threadCpuSeconds() - before;
        ours.clear();
        ListCursor rows = group->getResultInstanceListCursor();
        for (rows.setToFirst(); rows.hasMoreElements(); rows.setToNext()) {
            auto *row = static_cast<ResultInstance *>(rows.getCurrentElement());
            ResultMetric *pid = row->getMetric("Pid");
            if (!pid) continue;
            bench::ProcessRow &r = ours[pid->getMetricValue()];
            if (ResultMetric *c = row->getMetric("Parent")) r.ppid = c->getMetricValue();
            if (ResultMetric *c = row->getMetric("VirtualKB")) r.vszKb = c->getMetricValueU64();
            if (ResultMetric *c = row->getMetric("ResidentKB")) r.rssKb = c->getMetricValueU64();
            if (ResultMetric *c = row->getMetric("Threads")) r.threads = c->getMetricValueU64();
            if (ResultMetric *c = row->getMetric("Command"); c && c->getStringValue()) r.args = c->getStringValue();
        }
        return took * 1e3;
    });
}
BENCHMARK(BM_CollectionBesidePs)->Arg(500)->Arg(2000)->Arg(8000)->Iterations(1)->Unit(benchmark::kMillisecond);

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

int main(int argc, char **argv) { return bench::runInOwnPidNamespace(argc, argv); }
