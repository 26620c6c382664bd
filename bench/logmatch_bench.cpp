// The log engine's record path (split a file into lines, decode each to UTF-8, match one
// filter and build its value) on a 2-million-line file, beside Debian grep -P counting the
// lines of the same pattern in the same file (a child process, UTF-8 locale, in wall time).
// Counters: lines per second of both, and our time over grep's (the goal: at most 2).
// Run on a quiet core: taskset -c 7 build/bin/logmatch_bench
#include "logmatch.h"
#include "logmetafile.h"

#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace {

constexpr int kLines = 2000000;
constexpr const char *kPattern = "ERROR +(\\S+)";

// One line in ten is an ERROR line; the rest look like ordinary log lines, some with "ERROR"
// where the pattern must look further.
const std::string &logFile() {
    static const std::string path = [] {
        const std::string file = (std::filesystem::temp_directory_path() /
                                  ("logmatch_bench." + std::to_string(getpid()) + ".log")).string();
        std::ofstream out(file, std::ios::binary);
        for (int i = 0; i < kLines; ++i) {
            if (i % 10 == 0)
                out << "2024-05-01 12:00:" << i % 60 << " host app[" << i % 977 << "]: ERROR  disk-" << i << " full\n";
            else if (i % 10 == 5)
                out << "2024-05-01 12:00:" << i % 60 << " host app[" << i % 977 << "]: ERRORS counted: none\n";
            else
                out << "2024-05-01 12:00:" << i % 60 << " host app[" << i % 977 << "]: INFO request " << i
                    << " served in 12 ms\n";
        }
        std::atexit([] { std::filesystem::remove(path); });
        return file;
    }();
    return path;
}

// grep -P -c on the file: wall seconds, or a negative value when grep failed.
double grepSeconds(long &count) {
    int pipeEnds[2];
    if (pipe(pipeEnds) != 0) return -1;
    const auto start = std::chrono::steady_clock::now();
    const pid_t child = fork();
    if (child == 0) {
        dup2(pipeEnds[1], 1);
        close(pipeEnds[0]);
        setenv("LC_ALL", "C.UTF-8", 1);
        execlp("grep", "grep", "-P", "-c", "--", kPattern, logFile().c_str(), static_cast<char *>(nullptr));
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

void BM_MatcherBesideGrep(benchmark::State &state) {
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
    const std::string &path = logFile();
    long grepCount = 0;
    double grepBest = 1e9;
    for (int i = 0; i < 3; ++i) {
        const double seconds = grepSeconds(grepCount);
        if (seconds < 0) {
            state.SkipWithError("grep -P failed");
            return;
        }
        grepBest = std::min(grepBest, seconds);
    }
    wpalog::MatchScratch scratch;
    std::vector<std::string> values;
    std::string record;
    std::vector<char> buffer(1 << 20);
    long matched = 0;
    double oursBest = 1e9;
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        matched = 0;
        const int fd = open(path.c_str(), O_RDONLY);
        std::string pending;
        for (ssize_t n; (n = read(fd, buffer.data(), buffer.size())) > 0;) {
            std::string_view chunk(buffer.data(), static_cast<size_t>(n));
            for (size_t end; (end = chunk.find('\n')) != std::string_view::npos; chunk.remove_prefix(end + 1)) {
                std::string_view line = chunk.substr(0, end);
                if (!pending.empty()) {
                    pending.append(line);
                    line = pending;
                }
                if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
                decoder->decode(line, record);
                if (matcher->match(record, values, scratch)) ++matched;
                pending.clear();
            }
            pending.append(chunk);
        }
        close(fd);
        const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        state.SetIterationTime(seconds);
        oursBest = std::min(oursBest, seconds);
    }
    if (matched != grepCount) {
        state.SkipWithError(("matched " + std::to_string(matched) + " lines, grep " + std::to_string(grepCount)).c_str());
        return;
    }
    state.counters["lines_per_s"] = kLines / oursBest;
    state.counters["grep_lines_per_s"] = kLines / grepBest;
    state.counters["time_over_grep"] = oursBest / grepBest;
}
BENCHMARK(BM_MatcherBesideGrep)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);

} // namespace

BENCHMARK_MAIN();
