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
#include "snmpd_peer.h"
#include "snmpmgr.h"

namespace {
// Requests answered without an error: only those count.
std::atomic<long> answered{0};
}  // namespace

extern "C" int handle_snmp_response_async(int32_t, VarBinds *, SnmpDecodedPDU decoded, void *) {
    if (decoded && *decoded && (*decoded)->request && (*decoded)->request->error_status == 0)
        answered.fetch_add(1, std::memory_order_relaxed);
    return 0;
}

namespace {

snmppeer::Snmpd *peer() {
    static snmppeer::Snmpd *p = [] {
        setenv("VEV_SNMP_RESPONSE_TIMEOUT", "3600", 1);
        snmpInitialize(0, nullptr, nullptr);
        return new snmppeer::Snmpd();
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

}  // namespace

BENCHMARK_MAIN();
