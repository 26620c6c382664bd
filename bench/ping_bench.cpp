// An asynchronous sweep of the 1,000 loopback addresses 127.0.0.1 ... 127.0.3.232 against
// fping on the same addresses: one attempt, the same time-out (500 ms) and the same request
// rate (one request a millisecond), in wall time.  The goal: no slower than fping.  The
// receiver ends as soon as every target has answered.  Runs in a network namespace of its own
// when it may (root), so nothing leaves the machine either way; needs raw sockets.
// BM_SweepBesideFping runs both in interleaved rounds and reports the medians (ours_ms,
// fping_ms), their ratio (goal <= 1) and what each side saw answer: a round counts only when
// every address answered both (fping's per-address results read, and its exit status 0).
#include "bench_interleaved.h"
#include "ping.h"
#include "vyhelper.h"

#include <benchmark/benchmark.h>

#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <chrono>
#include <cstdlib>
#include <cstring>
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

int runFping(const std::string &listPath);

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
    if (std::system("command -v fping >/dev/null") != 0) {
        state.SkipWithError("fping is not installed");
        unlink(path);
        return;
    }
    int answered = 0;
    for (auto _ : state) {
        answered = runFping(path);
        if (answered != static_cast<int>(addresses.size())) {
            state.SkipWithError("fping did not see every address answer");
            break;
        }
    }
    state.counters["answered"] = answered;
    unlink(path);
}

// The addresses fping reported an answer from ("address : 0.05"; "address : -" for none), or
// -1 when it did not exit 0 (some address did not answer, or it failed).
int runFping(const std::string &listPath) {
    const std::string command =
        "fping -q -C 1 -r 0 -i 1 -t " + std::to_string(kTimeoutMs) + " -f " + listPath + " 2>&1 >/dev/null";
    FILE *out = popen(command.c_str(), "r");
    if (!out) return -1;
    int answered = 0;
    char line[256];
    while (fgets(line, sizeof line, out)) {
        const char *colon = strstr(line, " : ");
        if (colon && colon[3] != '-' && colon[3] != '\n' && colon[3] != '\0') ++answered;
    }
    const int status = pclose(out);
    return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? answered : -1;
}

void BM_SweepBesideFping(benchmark::State &state) {
    if (VYHelper::isVYLibraryRegistered("ZRB") != 1) {
        state.SkipWithError("the log engine library does not load (AGENT_LIB_DIR)");
        return;
    }
    if (std::system("command -v fping >/dev/null") != 0) {
        state.SkipWithError("fping is not installed");
        return;
    }
    const std::vector<std::string> addresses = loopbackAddresses();
    Ping pinger;
    if (!pinger.initV4()) {
        state.SkipWithError("raw sockets need root or CAP_NET_RAW");
        return;
    }
    char path[] = "/tmp/pingbench-XXXXXX";
    const int fd = mkstemp(path);
    if (fd < 0) {
        state.SkipWithError("no temporary file");
        return;
    }
    close(fd);
    {
        std::ofstream out(path);
        for (const std::string &a : addresses) out << a << "\n";
    }
    using Clock = std::chrono::steady_clock;
    int oursAnswered = 0, fpingAnswered = 0;
    bool short_ = false;
    bench::Interleaved result;
    for (auto _ : state) {
        result = bench::interleave(
            bench::kInterleavedRounds,
            [&] {
                std::vector<std::unique_ptr<AsyncPingTarget>> owned;
                List list;
                for (const std::string &a : addresses) {
                    owned.push_back(std::make_unique<AsyncPingTarget>(a.c_str()));
                    list.add(owned.back().get());
                }
                const auto start = Clock::now();
                pinger.start(&list, kTimeoutMs, 1, 1);
                const double ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
                oursAnswered = 0;
                for (auto &t : owned) oursAnswered += t->state.load() == AsyncPingTarget::ANSWERED;
                if (oursAnswered != static_cast<int>(addresses.size())) short_ = true;
                return oursAnswered == static_cast<int>(addresses.size()) ? ms : 0.0;
            },
            [&] {
                const auto start = Clock::now();
                fpingAnswered = runFping(path);
                const double ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
                if (fpingAnswered != static_cast<int>(addresses.size())) short_ = true;
                return fpingAnswered == static_cast<int>(addresses.size()) ? ms : 0.0;
            });
    }
    unlink(path);
    bench::report(state, result, "ours_ms", "fping_ms", bench::kInterleavedRounds);
    state.counters["answered"] = oursAnswered;
    state.counters["fping_answered"] = fpingAnswered;
    if (short_) state.SkipWithError("not every address answered in every round");
}

BENCHMARK(BM_AsyncSweep)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_SweepBesideFping)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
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
