// GETNEXTs to an snmpd of the benchmark's own through the manager's request queue, beside
// snmpwalk sending as many GETNEXTs, in CPU time per request (ours: the whole process with
// its receiver thread; snmpwalk's: the child's user and system time).  Counters:
// cpu_us_per_request, and for the walk the ratio ours / snmpwalk's (goal <= 1).  The
// pending variants first queue 1,000 requests towards a silent port (they stay pending for the
// run: the response time-out is an hour): their cost against none should be near 1.
#include <sys/resource.h>
#include <sys/wait.h>

#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "snmp_ed.h"
#include "snmpasync.h"
#include "snmpd_peer.h"
#include "snmpmgr.h"

extern "C" int handle_snmp_response_async(int32_t, VarBinds *, SnmpDecodedPDU, void *) { return 0; }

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

// The number of GETNEXTs snmpwalk sends for the system group, and its CPU seconds.
std::pair<int, double> walk() {
    double before = cpuSeconds(RUSAGE_CHILDREN);
    std::string text = peer()->tool({"snmpwalk", "-v2c", "-c", "public", "-On", peer()->target(false), "1.3.6.1.2.1.1"});
    int lines = 0;
    for (char c : text) lines += c == '\n';
    return {lines + 1, cpuSeconds(RUSAGE_CHILDREN) - before};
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
    auto [walkRequests, walkCpu] = walk();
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
    double ours = (cpuSeconds(RUSAGE_SELF) - before) / static_cast<double>(requests);
    state.counters["cpu_us_per_request"] = ours * 1e6;
    state.counters["snmpwalk_cpu_us_per_request"] = walkCpu / walkRequests * 1e6;
    state.counters["ours_over_snmpwalk"] = ours / (walkCpu / walkRequests);
    for (auto h : hs) snmpTerminateSession(h);
}
BENCHMARK(BM_QueueGetNext)->Args({1, 0})->Args({1, 1000})->Args({50, 0})->Args({50, 1000})->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
