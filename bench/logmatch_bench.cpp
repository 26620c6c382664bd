// The log engine's whole record road on a 2-million-line file, beside Debian grep -P counting
// the lines of the same pattern in the same file (a child process, UTF-8 locale, wall time).
// The engine is the built libzrbudp.so, loaded as the agent loads it: a metafile with
// TAILRESTARTFROMTOP over the file and one filtered attribute line, timed from the load until
// the data callback has seen every matching record (read, split, decode, match, pairs,
// callback).  Counters: lines per second of both (the best of the runs, grep's beside each of
// ours), and our time over grep's (the goal: at most 2).  A small second benchmark times the matcher alone on lines held in memory.
// Run on a quiet core: taskset -c 7 build/bin/logmatch_bench
#include "logmatch.h"
#include "logmetafile.h"
#include "wpap.h"

#include <benchmark/benchmark.h>

#include <dlfcn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

namespace {

constexpr int kLines = 2000000;
constexpr const char *kPattern = "ERROR +(\\S+)";

// Line i of the file.  One line in ten is an ERROR line; the rest look like ordinary log
// lines, some with "ERROR" where the pattern must look further.
std::string logLine(int i) {
    std::ostringstream line;
    line << "2024-05-01 12:00:" << i % 60 << " host app[" << i % 977 << "]: ";
    if (i % 10 == 0)
        line << "ERROR  disk-" << i << " full\n";
    else if (i % 10 == 5)
        line << "ERRORS counted: none\n";
    else
        line << "INFO request " << i << " served in 12 ms\n";
    return line.str();
}

// In a directory of its own, as logs are: the engine watches the file's directory, and adding
// a watch costs the kernel a walk over the directory's entries.
const std::string &logFile() {
    static const std::string directory = [] {
        std::string pattern = (std::filesystem::temp_directory_path() / "logmatch_bench.XXXXXX").string();
        if (!mkdtemp(pattern.data())) pattern.clear();
        std::atexit([] { std::filesystem::remove_all(directory); });
        return pattern;
    }();
    static const std::string path = [] {
        const std::string file = directory + "/app.log";
        std::ofstream out(file, std::ios::binary);
        for (int i = 0; i < kLines; ++i) out << logLine(i);
        return file;
    }();
    return path;
}

// grep -P -c on the file: wall seconds, or a negative value when grep failed.
double grepSeconds(long &count) {
    const std::string &file = logFile(); // written before the clock starts, never in the child
    int pipeEnds[2];
    if (pipe(pipeEnds) != 0) return -1;
    const auto start = std::chrono::steady_clock::now();
    const pid_t child = fork();
    if (child == 0) {
        dup2(pipeEnds[1], 1);
        close(pipeEnds[0]);
        setenv("LC_ALL", "C.UTF-8", 1);
        execlp("grep", "grep", "-P", "-c", "--", kPattern, file.c_str(), static_cast<char *>(nullptr));
        _exit(127);
    }
    close(pipeEnds[1]);
    char buffer[64] = {};
    const ssize_t n = read(pipeEnds[0], buffer, sizeof buffer - 1);
    close(pipeEnds[0]);
    int status = 0;
    waitpid(child, &status, 0);
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    count = n > 0 ? std::atol(buffer) : -1;
    return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? seconds : -1;
}

// The engine's entry points, resolved by name as the agent resolves them.
struct Engine {
    decltype(&WPAP_StartCommonProvider) start = nullptr;
    decltype(&WPAP_StopCommonProvider) stop = nullptr;
    decltype(&WPAP_RegisterDataCallback) registerData = nullptr;
    decltype(&WPAP_LoadMetafile) loadMetafile = nullptr;
    decltype(&WPAP_GetMonitoredFileStatus) fileStatus = nullptr;
    decltype(&WPAP_FreeMonitoredFileInfo) freeFileStatus = nullptr;
    std::string error;

    Engine() {
        const std::string path = std::string(PROJECT_BINARY_DIR) + "/lib/libzrbudp.so";
        void *library = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL); // never closed, as by the agent
        if (!library) {
            error = dlerror();
            return;
        }
        resolve(library, start, "WPAP_StartCommonProvider");
        resolve(library, stop, "WPAP_StopCommonProvider");
        resolve(library, registerData, "WPAP_RegisterDataCallback");
        resolve(library, loadMetafile, "WPAP_LoadMetafile");
        resolve(library, fileStatus, "WPAP_GetMonitoredFileStatus");
        resolve(library, freeFileStatus, "WPAP_FreeMonitoredFileInfo");
    }
    template <typename F> void resolve(void *library, F &slot, const char *name) {
        slot = reinterpret_cast<F>(dlsym(library, name));
        if (!slot) error += std::string(" ") + name + " missing";
    }

    // Records processed so far over all monitored files, or -1.
    long long processed(void *handle) const {
        unsigned count = 0;
        WPAP_MonitoredFileInfo_01 *records = nullptr;
        if (fileStatus(handle, 1, &count, &records) != 0) return -1;
        long long total = 0;
        for (unsigned i = 0; i < count; ++i) total += records[i].recordsProcessed;
        freeFileStatus(&records);
        return total;
    }
};

// What the data callback counts; the waiter is woken when the count reaches the target.
std::atomic<long> recordsSeen{0};
std::atomic<long> recordsWanted{-1};
std::mutex &seenMutex = *new std::mutex;
std::condition_variable &seenAll = *new std::condition_variable;

int countRecord(const char *, const char *, const char *, const char *, const WPAP_Pair *pairs, int pairCount) {
    benchmark::DoNotOptimize(pairCount > 0 ? pairs[0].value : nullptr);
    if (recordsSeen.fetch_add(1, std::memory_order_relaxed) + 1 == recordsWanted.load(std::memory_order_relaxed)) {
        std::lock_guard<std::mutex> lock(seenMutex);
        seenAll.notify_all();
    }
    return 0;
}

void BM_EngineBesideGrep(benchmark::State &state) {
    static Engine engine;
    if (!engine.error.empty()) {
        state.SkipWithError(("libzrbudp.so: " + engine.error).c_str());
        return;
    }
    long grepCount = 0;
    if (grepSeconds(grepCount) < 0) { // also brings the file into the page cache
        state.SkipWithError("grep -P failed");
        return;
    }
    recordsWanted = grepCount;
    double grepBest = 1e9;
    double oursBest = 1e9;
    int table = 0;
    for (auto _ : state) {
        // grep runs beside each of our runs, so that both see the machine alike.
        long count = 0;
        const double grepRun = grepSeconds(count);
        if (grepRun < 0 || count != grepCount) {
            state.SkipWithError("grep -P failed");
            return;
        }
        grepBest = std::min(grepBest, grepRun);
        void *handle = nullptr;
        if (engine.start(&handle, 2) != 0 || engine.registerData(handle, countRecord) != 0) {
            state.SkipWithError("the engine does not start");
            return;
        }
        const std::string metafile = "//APPL BEN\n//NAME Bench" + std::to_string(table++) + " E\n//SOURCE FILE '" +
                                     logFile() + "' TAILRESTARTFROMTOP\n//ATTRIBUTES NEWLINE\n" +
                                     "Value S 256 +FILTER={MatchRegEx(0," + kPattern + "),REPLACEFIRST($1)}\n";
        recordsSeen = 0;
        const auto start = std::chrono::steady_clock::now();
        if (engine.loadMetafile(handle, metafile.c_str(), static_cast<int>(metafile.size() + 1)) != 0) {
            state.SkipWithError("the engine refuses the metafile");
            return;
        }
        bool arrived = false;
        {
            std::unique_lock<std::mutex> lock(seenMutex);
            arrived = seenAll.wait_for(lock, std::chrono::seconds(60),
                                       [] { return recordsSeen.load() >= recordsWanted.load(); });
        }
        const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        // Not timed: every line was looked at, and no record more than grep's came.
        for (int wait = 0; arrived && engine.processed(handle) < kLines && wait < 1000; ++wait) usleep(10000);
        const long long processed = engine.processed(handle);
        engine.stop(handle);
        if (!arrived || processed != kLines || recordsSeen.load() != grepCount) {
            state.SkipWithError(("records " + std::to_string(recordsSeen.load()) + " of " + std::to_string(processed) +
                                 " lines, grep " + std::to_string(grepCount) + " of " + std::to_string(kLines))
                                    .c_str());
            return;
        }
        state.SetIterationTime(seconds);
        oursBest = std::min(oursBest, seconds);
    }
    state.counters["lines_per_s"] = kLines / oursBest;
    state.counters["grep_lines_per_s"] = kLines / grepBest;
    state.counters["time_over_grep"] = oursBest / grepBest;
}
BENCHMARK(BM_EngineBesideGrep)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(7);

// The matcher alone (decode and match, no file, no engine) on 100,000 lines in memory.
void BM_MatcherAlone(benchmark::State &state) {
    const wpalog::MetafileResult spec = wpalog::readMetafile(
        std::string("//NAME Bench E\n//ATTRIBUTES NEWLINE\nValue S 256 +FILTER={MatchRegEx(0,") + kPattern +
        "),REPLACEFIRST($1)}\n");
    std::string error;
    std::unique_ptr<wpalog::RecordMatcher> matcher =
        spec.ok() ? wpalog::RecordMatcher::build(*spec.table, error) : nullptr;
    std::unique_ptr<wpalog::TextDecoder> decoder = wpalog::TextDecoder::open("", error);
    if (!matcher || !decoder) {
        state.SkipWithError((spec.error + error).c_str());
        return;
    }
    std::vector<std::string> lines;
    for (int i = 0; i < 100000; ++i) {
        lines.push_back(logLine(i));
        lines.back().pop_back();
    }
    wpalog::MatchScratch scratch;
    std::vector<std::string> values;
    std::string record;
    for (auto _ : state)
        for (const std::string &line : lines) {
            decoder->decode(line, record);
            benchmark::DoNotOptimize(matcher->match(record, values, scratch));
        }
    state.counters["lines_per_s"] =
        benchmark::Counter(static_cast<double>(state.iterations() * lines.size()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_MatcherAlone)->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
