// An asynchronous sweep of the 1,000 loopback addresses 127.0.0.1 ... 127.0.3.232 against
// fping on the same addresses: one attempt, the same time-out (500 ms) and the same request
// rate (one request a millisecond), in wall time.  The goal: no slower than fping.  The
// receiver ends as soon as every target has answered.  Runs in a network namespace of its own
// when it may (root), so nothing leaves the machine either way; needs raw sockets.
#include "ping.h"
#include "vyhelper.h"

#include <benchmark/benchmark.h>

#include <sched.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

namespace {

constexpr int kTimeoutMs = 500;

std::vector<std::string> loopbackAddresses() {
    std::vector<std::string> out;
    for (int third = 0; third <= 3 && out.size() < 1000; ++third)
        for (int fourth = third == 0 ? 1 : 0; fourth <= 255 && out.size() < 1000; ++fourth)
            out.push_back("127.0." + std::to_string(third) + "." + std::to_string(fourth));
    return out;
}

void BM_AsyncSweep(benchmark::State &state) {
    if (VYHelper::isVYLibraryRegistered("ZRB") != 1) {
        state.SkipWithError("the log engine library does not load (AGENT_LIB_DIR)");
        return;
    }
    const std::vector<std::string> addresses = loopbackAddresses();
    Ping pinger;
    if (!pinger.initV4()) {
        state.SkipWithError("raw sockets need root or CAP_NET_RAW");
        return;
    }
    int answered = 0;
    for (auto _ : state) {
        std::vector<std::unique_ptr<AsyncPingTarget>> owned;
        List list;
        for (const std::string &a : addresses) {
            owned.push_back(std::make_unique<AsyncPingTarget>(a.c_str()));
            list.add(owned.back().get());
        }
        pinger.start(&list, kTimeoutMs, 1, 1);
        answered = 0;
        for (auto &t : owned) answered += t->state.load() == AsyncPingTarget::ANSWERED;
    }
    state.counters["answered"] = answered;
}

void BM_Fping(benchmark::State &state) {
    const std::vector<std::string> addresses = loopbackAddresses();
    char path[] = "/tmp/pingbench-XXXXXX";
    int fd = mkstemp(path);
    if (fd < 0) {
        state.SkipWithError("no temporary file");
        return;
    }
    close(fd);
    {
        std::ofstream out(path);
        for (const std::string &a : addresses) out << a << "\n";
    }
    const std::string command = "fping -q -C 1 -r 0 -i 1 -t " + std::to_string(kTimeoutMs) + " -f " + path + " 2>/dev/null";
    if (std::system("command -v fping >/dev/null") != 0) {
        state.SkipWithError("fping is not installed");
        unlink(path);
        return;
    }
    for (auto _ : state) std::system(command.c_str());
    unlink(path);
}

BENCHMARK(BM_AsyncSweep)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_Fping)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

} // namespace

int main(int argc, char **argv) {
    if (unshare(CLONE_NEWNET) == 0) std::system("ip link set lo up");
    if (!getenv("AGENT_LIB_DIR")) setenv("AGENT_LIB_DIR", PROJECT_BINARY_DIR "/lib", 1);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
