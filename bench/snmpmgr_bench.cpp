// GETNEXTs to an snmpd of the benchmark's own through the manager's request queue, beside
// snmpwalk, in CPU time per request answered (ours: the whole process with its receiver
// thread; snmpwalk's: the child's user and system time of a long walk less that of one
// snmpget, so that its start and end are not spread over the requests).  Counters:
// cpu_us_per_request and failed; for the walk beside snmpwalk the medians and the ratio ours /
// snmpwalk's (goal <= 1).  The pending variants first queue 1,000 requests towards a silent
// port (they stay pending for the run: the response time-out is an hour): their cost against
// none should be near 1.
#include <sys/resource.h>
#include <sys/wait.h>

#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bench_interleaved.h"
#include "snmp_ed.h"
#include "snmpasync.h"
#include "resultinstance.h"
#include "resultmetric.h"
#include "snmpd_peer.h"
#include "snmpmgr.h"
#include "snmpquerymetric.h"
#include "snmpqueryclass.h"

namespace {
// Requests answered without an error: only those count.
std::atomic<long> answered{0};
}  // namespace

extern "C" int handle_snmp_response_async(int32_t id, VarBinds *varbinds, SnmpDecodedPDU decoded, void *caller) {
    // The polling group's requests carry the group; the benchmark's own carry nothing.
    if (caller) return snmpPollingGroupResponse(id, varbinds, decoded, caller);
    if (decoded && *decoded && (*decoded)->request && (*decoded)->request->error_status == 0)
        answered.fetch_add(1, std::memory_order_relaxed);
    return 0;
}

namespace {

constexpr int kTableRows = 10000;

snmppeer::Snmpd *peer() {
    static snmppeer::Snmpd *p = [] {
        setenv("VEV_SNMP_RESPONSE_TIMEOUT", "3600", 1);
        snmpInitialize(0, nullptr, nullptr);
        // nsExtendOutput2Table holds one row per line of the command's output: a table of
        // kTableRows rows that stays the same (and one of "hello", the peer's own).
        return new snmppeer::Snmpd({}, 0, "extend big /usr/bin/seq 1 " + std::to_string(kTableRows) + "\n");
    }();
    return p;
}

double cpuSeconds(int who) {
    rusage u{};
    getrusage(who, &u);
    return u.ru_utime.tv_sec + u.ru_utime.tv_usec / 1e6 + u.ru_stime.tv_sec + u.ru_stime.tv_usec / 1e6;
}

SnmpConfigEntry v2c(uint16_t port) {
    SnmpConfigEntry e{};
    e.version = SNMP_MGR_V2C;
    e.addressFamily = 1;
    e.address[0] = 127;
    e.address[3] = 1;
    e.port = port;
    e.hostName = "127.0.0.1";
    strcpy(e.u.community, "public");
    return e;
}

std::atomic<int32_t> nextId{1};

// One GETNEXT through the queue, waited for.
void getNext(SnmpSessionHandle h, const char *oid) {
    int32_t id = nextId++;
    VarBinds *vb = nullptr;
    snmpCreateVarBinds(&vb, 1, oid, nullptr);
    SnmpPDU *pdu = nullptr;
    snmpBuildPDU(&pdu, h, SNMP_PDU_GETNEXT, vb, 0, 0, &id);
    if (snmpAsyncSendRequest(h, pdu, vb, nullptr) != 0) {
        snmpAsyncRemoveRequest(id, 1);
        return;
    }
    snmpWaitForResponse(id);
}

// Requests towards a port nobody reads: they stay pending.
struct Pending {
    int fd = -1;
    SnmpSessionHandle h = nullptr;
    explicit Pending(int n) {
        if (n == 0) return;
        fd = socket(AF_INET, SOCK_DGRAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a);
        socklen_t l = sizeof a;
        getsockname(fd, reinterpret_cast<sockaddr *>(&a), &l);
        SnmpConfigEntry e = v2c(ntohs(a.sin_port));
        snmpBuildSession(&e, &h);
        for (int i = 0; i < n; i++) {
            int32_t id = 1000000000 + i;
            VarBinds *vb = nullptr;
            snmpCreateVarBinds(&vb, 1, "1.3.6.1.2.1.1.1.0", nullptr);
            SnmpPDU *pdu = nullptr;
            snmpBuildPDU(&pdu, h, SNMP_PDU_GET, vb, 0, 0, &id);
            snmpAsyncSendRequest(h, pdu, vb, nullptr);
        }
    }
    ~Pending() {
        if (fd < 0) return;
        for (int i = 0; i < 1000; i++) snmpAsyncRemoveRequest(1000000000 + i, 1);
        close(fd);
    }
};

// The number of GETNEXTs snmpwalk sends for the subtree (a line per object, and the one past
// its end), and its CPU seconds; 0 requests when it failed.
std::pair<int, double> walk(const char *subtree, const char *end) {
    double before = cpuSeconds(RUSAGE_CHILDREN);
    std::string text =
        peer()->tool({"snmpwalk", "-v2c", "-c", "public", "-On", "-CE", end, peer()->target(false), subtree});
    int lines = 0;
    for (char c : text) lines += c == '\n';
    return {text.empty() ? 0 : lines + 1, cpuSeconds(RUSAGE_CHILDREN) - before};
}

// snmpwalk's CPU per GETNEXT without its start and end: a long walk less one snmpget (one
// request with the same start), over the requests beyond the first; 0 when either failed.
int walkRequests = 0;

double snmpwalkCpuPerRequest() {
    // MIB-2 from the system group to the end of ip.
    auto [requests, walkCpu] = walk("1.3.6.1.2.1", "1.3.6.1.2.1.5");
    walkRequests = requests;
    double before = cpuSeconds(RUSAGE_CHILDREN);
    std::string got = peer()->tool({"snmpget", "-v2c", "-c", "public", "-On", peer()->target(false), "1.3.6.1.2.1.1.1.0"});
    double getCpu = cpuSeconds(RUSAGE_CHILDREN) - before;
    if (requests < 2 || got.empty()) return 0;
    return (walkCpu - getCpu) / (requests - 1);
}

void BM_QueueGetNext(benchmark::State &state) {
    snmppeer::Snmpd *p = peer();
    if (!p->up()) {
        state.SkipWithError("snmpd does not answer");
        return;
    }
    int sessions = static_cast<int>(state.range(0));
    Pending pending(static_cast<int>(state.range(1)));
    std::vector<SnmpSessionHandle> hs(static_cast<size_t>(sessions));
    SnmpConfigEntry e = v2c(p->port());
    for (auto &h : hs) snmpBuildSession(&e, &h);
    const long answeredBefore = answered.load();
    long requests = 0;
    double before = cpuSeconds(RUSAGE_SELF);
    for (auto _ : state) {
        if (sessions == 1) {
            getNext(hs[0], "1.3.6.1.2.1.1");
        } else {
            // each session's thread sends 20 in a row: the threads' start is not what is measured
            std::vector<std::thread> threads;
            for (auto h : hs)
                threads.emplace_back([h] {
                    for (int i = 0; i < 20; i++) getNext(h, "1.3.6.1.2.1.1");
                });
            for (auto &t : threads) t.join();
        }
        requests += sessions == 1 ? 1 : sessions * 20;
    }
    const double cpu = cpuSeconds(RUSAGE_SELF) - before;
    const long succeeded = answered.load() - answeredBefore;
    state.counters["cpu_us_per_request"] = succeeded > 0 ? cpu / static_cast<double>(succeeded) * 1e6 : 0;
    state.counters["failed"] = static_cast<double>(requests - succeeded);
    if (succeeded < requests) state.SkipWithError("requests failed");
    for (auto h : hs) snmpTerminateSession(h);
}
BENCHMARK(BM_QueueGetNext)->Args({1, 0})->Args({1, 1000})->Args({50, 0})->Args({50, 1000})->UseRealTime();

// One session's GETNEXTs beside snmpwalk's, in interleaved rounds (bench_interleaved.h): a
// round of ours is 300 requests waited for one by one, in the process's CPU time per request
// answered; a round of snmpwalk's is its CPU per request as above.  Counters ours_us and
// snmpwalk_us (medians with least and greatest) and ratio (goal <= 1); a round with a failed
// request or walk is left out, and any fails the benchmark.
void BM_GetNextBesideSnmpwalk(benchmark::State &state) {
    snmppeer::Snmpd *p = peer();
    if (!p->up()) {
        state.SkipWithError("snmpd does not answer");
        return;
    }
    SnmpSessionHandle h = nullptr;
    SnmpConfigEntry e = v2c(p->port());
    snmpBuildSession(&e, &h);
    constexpr int kRequests = 300;
    bool failed = false;
    bench::Interleaved result;
    for (auto _ : state) {
        result = bench::interleave(
            bench::kInterleavedRounds,
            [&] {
                const long answeredBefore = answered.load();
                const double before = cpuSeconds(RUSAGE_SELF);
                for (int i = 0; i < kRequests; ++i) getNext(h, "1.3.6.1.2.1.1");
                const double cpu = cpuSeconds(RUSAGE_SELF) - before;
                const long succeeded = answered.load() - answeredBefore;
                if (succeeded != kRequests) failed = true;
                return succeeded == kRequests ? cpu / kRequests * 1e6 : 0.0;
            },
            [&] {
                const double perRequest = snmpwalkCpuPerRequest();
                if (perRequest <= 0) failed = true;
                return perRequest * 1e6;
            });
    }
    snmpTerminateSession(h);
    bench::report(state, result, "ours_us", "snmpwalk_us", bench::kInterleavedRounds);
    state.counters["snmpwalk_requests"] = walkRequests;
    if (failed) state.SkipWithError("a request or a walk failed");
}
BENCHMARK(BM_GetNextBesideSnmpwalk)->Iterations(1)->Unit(benchmark::kMillisecond);


// nsExtendOutLine, the column of the table walked.
const char kOutLine[] = "1.3.6.1.4.1.8072.1.3.2.4.1.2";

// A polling group of the column with its two index components (the extend's name and the
// line number) as a user would declare it, over SNMPv2c.
std::unique_ptr<SNMPQueryClass> tableGroup(uint16_t port) {
    setenv("SNMP_HOST", "127.0.0.1", 1);
    setenv("SNMP_PORT", std::to_string(port).c_str(), 1);
    setenv("SNMP_VERSION", "snmpV2", 1);
    setenv("SNMP_COMMUNITY", "public", 1);
    auto group = std::make_unique<SNMPQueryClass>("BEN", "EXTENDLINES", "nsExtendOutput2Table", true);
    group->addIndexObject(new SNMPIndex(0, "VARIABLE_STRING", nullptr));
    group->addIndexObject(new SNMPIndex(1, "INTEGER", nullptr));
    const struct {
        const char *name;
        const char *oid;
        int index;
    } columns[] = {{"Name", nullptr, 0}, {"Line", nullptr, 1}, {"Text", kOutLine, -1}};
    for (const auto &c : columns) {
        auto *metric = new SNMPQueryMetric();
        metric->setPortrexName(c.name);
        metric->setMetricName(c.name);
        metric->setRawMetricType(STRING_DATA);
        if (c.oid) metric->init(c.oid);
        else metric->init(c.index);
        group->addMetricObject(metric);
    }
    return group;
}

// The group's rows as "name|line|text".
std::vector<std::string> groupRows(const SNMPQueryClass &group) {
    std::vector<std::string> rows;
    ListCursor cursor = group.getNewResultInstanceListCursor();
    for (cursor.setToFirst(); cursor.hasMoreElements(); cursor.setToNext()) {
        auto *row = static_cast<ResultInstance *>(cursor.getCurrentElement());
        std::string text;
        for (const char *name : {"Name", "Line", "Text"}) {
            ResultMetric *cell = row->getMetric(name);
            if (name[0] != 'N') text += "|";
            text += cell && cell->getStringValue() ? cell->getStringValue() : "?";
        }
        rows.push_back(text);
    }
    return rows;
}

// snmpwalk's lines of the column (-On -Oq: ".OID value") as "name|line|text": the instance
// is the name's length, its bytes and the line number.
std::vector<std::string> walkRows(const std::string &out) {
    std::vector<std::string> rows;
    const std::string prefix = std::string(".") + kOutLine + ".";
    size_t at = 0;
    while (at < out.size()) {
        size_t end = out.find('\n', at);
        if (end == std::string::npos) end = out.size();
        const std::string line = out.substr(at, end - at);
        at = end + 1;
        if (line.compare(0, prefix.size(), prefix) != 0) continue;
        const size_t space = line.find(' ');
        std::vector<unsigned long> ids;
        for (const char *p = line.c_str() + prefix.size(); p < line.c_str() + space;) {
            char *next = nullptr;
            ids.push_back(strtoul(p, &next, 10));
            p = *next == '.' ? next + 1 : next;
        }
        if (ids.empty() || ids.size() != ids[0] + 2) continue;
        std::string name;
        for (size_t i = 1; i <= ids[0]; ++i) name += static_cast<char>(ids[i]);
        std::string value = space == std::string::npos ? "" : line.substr(space + 1);
        if (value.size() >= 2 && value.front() == '"' && value.back() == '"') value = value.substr(1, value.size() - 2);
        rows.push_back(name + "|" + std::to_string(ids.back()) + "|" + value);
    }
    return rows;
}

// A polling group's walk of a table of 10,000 rows, one GETNEXT per row, beside snmpwalk of
// the same column, in interleaved rounds (bench_interleaved.h), CPU time per request: ours the
// whole process's (the collecting thread and the receiver), snmpwalk's its own less that of
// one snmpget (its start and end).  Counters ours_us and snmpwalk_us (medians with least and
// greatest), ratio (goal <= 1), rows and requests; both sides must give the same rows, in the
// same order, every round.
void BM_TableWalkBesideSnmpwalk(benchmark::State &state) {
    snmppeer::Snmpd *p = peer();
    if (!p->up()) {
        state.SkipWithError("snmpd does not answer");
        return;
    }
    auto group = tableGroup(p->port());
    group->internalCollectData(nullptr); // the session and the table's first rows
    bool failed = false;
    std::string why;
    size_t rows = 0;
    bench::Interleaved result;
    // Rounds of a third of a second each: more of them than the default, for a steadier median.
    constexpr int kRounds = 11;
    for (auto _ : state) {
        std::vector<std::string> ours, theirs;
        result = bench::interleave(
            kRounds,
            [&] {
                const double before = cpuSeconds(RUSAGE_SELF);
                group->internalCollectData(nullptr);
                const double cpu = cpuSeconds(RUSAGE_SELF) - before;
                ours = groupRows(*group);
                if (ours.size() < static_cast<size_t>(kTableRows) || group->getErrorCode() != OBJECT_ACTIVE) {
                    failed = true;
                    why = "the group collected " + std::to_string(ours.size()) + " rows";
                    return 0.0;
                }
                return cpu / static_cast<double>(ours.size() + 1) * 1e6;
            },
            [&] {
                const double before = cpuSeconds(RUSAGE_CHILDREN);
                const std::string out =
                    p->tool({"snmpwalk", "-v2c", "-c", "public", "-On", "-Oq", p->target(false), kOutLine});
                const double walkCpu = cpuSeconds(RUSAGE_CHILDREN) - before;
                const double getBefore = cpuSeconds(RUSAGE_CHILDREN);
                const std::string got = p->tool({"snmpget", "-v2c", "-c", "public", "-On", p->target(false), "1.3.6.1.2.1.1.1.0"});
                const double getCpu = cpuSeconds(RUSAGE_CHILDREN) - getBefore;
                theirs = walkRows(out);
                if (theirs.empty() || got.empty()) {
                    failed = true;
                    why = "snmpwalk or snmpget failed";
                    return 0.0;
                }
                if (!ours.empty() && ours != theirs) {
                    failed = true;
                    why = "the group's rows differ from snmpwalk's";
                    return 0.0;
                }
                rows = theirs.size();
                // its requests: one per row and the one past the column's end
                return (walkCpu - getCpu) / static_cast<double>(theirs.size()) * 1e6;
            });
    }
    bench::report(state, result, "ours_us", "snmpwalk_us", kRounds);
    state.counters["rows"] = static_cast<double>(rows);
    state.counters["requests"] = static_cast<double>(rows + 1);
    if (failed) state.SkipWithError(why.c_str());
}
BENCHMARK(BM_TableWalkBesideSnmpwalk)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
