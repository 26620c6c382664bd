// An SNMP polling group's collection of five hrSWRunTable columns from an snmpd of the
// benchmark's own, with about 2,000 extra processes in the table, beside five snmpwalks of
// the same columns and one snmpbulkwalk of the table (its every column), in wall time.  Each iteration runs all three; the
// iteration time is the group's.  Counters: rows (the group's), walk_rows (snmpwalk's of the
// first column; the two agree), ratio_walks = ours / the five walks' (goal <= 1) and
// ratio_bulkwalk = ours / snmpbulkwalk's (a figure: one GetBulk carries many rows).
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "bench_processes.h"
#include "snmpasync.h"
#include "snmpd_peer.h"
#include "snmpquerymetric.h"
#include "snmpqueryclass.h"

extern "C" int handle_snmp_response_async(int32_t requestId, VarBinds *varbinds, SnmpDecodedPDU decodedPDU,
                                          void *caller) {
    return snmpPollingGroupResponse(requestId, varbinds, decodedPDU, caller);
}

namespace {

const char *const kRunColumns[] = {"1.3.6.1.2.1.25.4.2.1.1", "1.3.6.1.2.1.25.4.2.1.2", "1.3.6.1.2.1.25.4.2.1.4",
                                   "1.3.6.1.2.1.25.4.2.1.5", "1.3.6.1.2.1.25.4.2.1.7"};

using WallClock = std::chrono::steady_clock;

double secondsSince(WallClock::time_point start) {
    return std::chrono::duration<double>(WallClock::now() - start).count();
}

size_t lines(const std::string &text) {
    size_t n = 0;
    for (char c : text) n += c == '\n';
    return n;
}

void BM_PollingGroupBesideWalks(benchmark::State &state) {
    snmppeer::Snmpd peer;
    if (!peer.up()) {
        state.SkipWithError("snmpd does not answer");
        return;
    }
    setenv("SNMP_HOST", "127.0.0.1", 1);
    setenv("SNMP_PORT", std::to_string(peer.port()).c_str(), 1);
    setenv("SNMP_VERSION", "snmpV2", 1);
    setenv("SNMP_COMMUNITY", "public", 1);
    SNMPQueryClass group("BEN", "HRSWRUN", "hrSWRunTable", true);
    group.addIndexObject(new SNMPIndex(0, "INTEGER", nullptr));
    auto *index = new SNMPQueryMetric();
    index->setPortrexName("Index");
    index->setMetricName("Index");
    index->init(0);
    group.addMetricObject(index);
    for (const char *oid : kRunColumns) {
        auto *metric = new SNMPQueryMetric();
        metric->setPortrexName(oid);
        metric->setMetricName(oid);
        metric->setRawMetricType(STRING_DATA);
        metric->init(oid);
        group.addMetricObject(metric);
    }
    const std::string target = peer.target(false);
    double ours = 0, walks = 0, bulk = 0;
    size_t rows = 0, walkRows = 0;
    for (auto _ : state) {
        auto start = WallClock::now();
        group.internalCollectData(nullptr);
        const double took = secondsSince(start);
        rows = static_cast<size_t>(group.getNewResultInstanceCount());
        start = WallClock::now();
        for (const char *oid : kRunColumns) {
            const std::string out = peer.tool({"snmpwalk", "-v2c", "-c", "public", "-On", "-Oq", target, oid});
            if (oid == kRunColumns[0]) walkRows = lines(out);
        }
        walks += secondsSince(start);
        start = WallClock::now();
        peer.tool({"snmpbulkwalk", "-v2c", "-c", "public", "-On", "-Oq", "-Cr50", target, "1.3.6.1.2.1.25.4.2.1"});
        bulk += secondsSince(start);
        ours += took;
        state.SetIterationTime(took);
    }
    if (rows == 0 || group.getPerfErrorCode() != OBJECT_ACTIVE) state.SkipWithError("the group collected no rows");
    state.counters["rows"] = static_cast<double>(rows);
    state.counters["walk_rows"] = static_cast<double>(walkRows);
    state.counters["ratio_walks"] = walks > 0 ? ours / walks : 0;
    state.counters["ratio_bulkwalk"] = bulk > 0 ? ours / bulk : 0;
}
BENCHMARK(BM_PollingGroupBesideWalks)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);

} // namespace

int main(int argc, char **argv) { return bench::runWithExtraProcesses(argc, argv); }
