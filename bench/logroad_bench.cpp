// What a running cdpagent pays to follow a log file, beside coreutils' tail -F following the
// same file at the same time: processor time per line of both, under four write patterns
// (1, 9, 20 and 100 lines a write), with and without an "agfctl events" client reading the
// group's table.
//
// One agent (a pure-event log group over one file in a folder of its own, the intervals a
// user leaves) and one "tail -q -F -n0" of that file run for the whole program.  A window
// writes one second of the pattern with a writer's pace (write() at a fixed rate into the
// file opened O_APPEND); both processes' clocks are read before the window and once both have
// every line of it: tail's output counted, the agent's events counted (with a client) or its
// Log_File_Status count of records processed (without).  The rounds are windows: both sides
// follow the same writes, so the machine's load falls on both alike.  Each window checks that
// the agent had every line (and, with a client, that the client's last row is the window's
// last line); a window that does not is an error.
//
// Counters: agent_ns_per_line and tail_ns_per_line (medians of the windows, with _min and
// _max), ratio (the median of the windows' agent / tail, with _min and _max; goal: at most 3).
// Run on two cores: taskset -c 2,3 build/bin/logroad_bench
#include "bench_interleaved.h"
#include "logfile_agent.h"
#include "process_helper.h"
#include "tail_follower.h"

#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

extern char **environ;

namespace {

// Windows of each case (LOGROAD_BENCH_WINDOWS, at least five make a median).
int windows() {
    const char *v = getenv("LOGROAD_BENCH_WINDOWS");
    const int n = v ? atoi(v) : 7;
    return n >= 5 ? n : 7;
}
constexpr const char *kTable = "K07LOGBN";
constexpr const char *kGroup = "Log_Bench";

struct Pattern {
    int linesPerWrite;
    int writesPerSecond;
};
// By the benchmark's first argument: a line a write at 2,000 a second; nine lines a write a
// thousand times a second; dense writes of 20 and 100 lines at a moderate rate.
const Pattern kPatterns[] = {{1, 2000}, {9, 1000}, {20, 200}, {100, 50}};

// What the agent is started through (LOGROAD_BENCH_LAUNCHER, e.g. "valgrind --tool=callgrind"):
// none unless set.
std::string launcher() {
    const char *v = getenv("LOGROAD_BENCH_LAUNCHER");
    return v ? v : "";
}

// A program's standard output counted in lines as it comes, its last whole line kept.
class LineCounter {
public:
    explicit LineCounter(std::vector<std::string> words, const std::vector<std::string> &env = {}) {
        int out[2];
        if (pipe(out) != 0) return;
        std::vector<char *> argv;
        for (std::string &word : words) argv.push_back(word.data());
        argv.push_back(nullptr);
        std::vector<std::string> envWords;
        for (char **e = environ; *e; ++e) envWords.emplace_back(*e);
        envWords.insert(envWords.end(), env.begin(), env.end());
        std::vector<char *> envp;
        for (std::string &word : envWords) envp.push_back(word.data());
        envp.push_back(nullptr);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, out[1], 1);
        posix_spawn_file_actions_addclose(&actions, out[0]);
        if (posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), envp.data()) != 0) pid_ = -1;
        posix_spawn_file_actions_destroy(&actions);
        close(out[1]);
        reader_ = std::thread([this, fd = out[0]] {
            char buffer[65536];
            std::string partial; // the line being read
            ssize_t got;
            while ((got = read(fd, buffer, sizeof buffer)) > 0) {
                const char *from = buffer, *end = buffer + got;
                long long n = 0;
                std::string last;
                while (const char *nl = static_cast<const char *>(memchr(from, '\n', static_cast<size_t>(end - from)))) {
                    partial.append(from, nl);
                    last.swap(partial);
                    partial.clear();
                    ++n;
                    from = nl + 1;
                }
                partial.append(from, end);
                if (n > 0) {
                    std::lock_guard<std::mutex> g(mutex_);
                    last_ = std::move(last);
                }
                lines_.fetch_add(n, std::memory_order_release);
            }
            close(fd);
        });
    }
    ~LineCounter() {
        if (pid_ > 0) {
            kill(pid_, SIGTERM);
            waitpid(pid_, nullptr, 0);
        }
        if (reader_.joinable()) reader_.join();
    }
    LineCounter(const LineCounter &) = delete;
    LineCounter &operator=(const LineCounter &) = delete;
    pid_t pid() const { return pid_; }
    long long lines() const { return lines_.load(std::memory_order_acquire); }
    std::string last() const {
        std::lock_guard<std::mutex> g(mutex_);
        return last_;
    }

private:
    pid_t pid_ = -1;
    std::atomic<long long> lines_{0};
    mutable std::mutex mutex_;
    std::string last_;
    std::thread reader_;
};

// The agent, tail and the file they follow, for the whole program.
class Road {
public:
    Road() {
        dir_ = e2e::makeTempDir("logroad_bench");
        if (mkdir((dir_ + "/logs").c_str(), 0700) != 0) return;
        file_ = dir_ + "/logs/app.log";
        e2e::writeFile(file_, "");
        e2e::LogGroup g{kGroup, kTable, true,
                        e2e::logMetafile(kGroup, e2e::sourceLine(file_), e2e::attributeLine("Msg", "^(.*)$", "$1"))};
        agent_ = std::make_unique<e2e::LogAgent>(dir_, e2e::logAgentDescription({g}),
                                                 std::map<std::string, std::string>{}, launcher(), true);
        if (!agent_->started()) {
            error_ = "the agent did not start: " + agent_->process().err();
            return;
        }
        if (!agent_->waitForCode(kGroup, "0", 180)) {
            error_ = "the group did not become active: " + agent_->errorCode(kGroup);
            return;
        }
        tail_ = std::make_unique<LineCounter>(std::vector<std::string>{"/usr/bin/tail", "-q", "-F", "-n0", file_});
        fd_ = open(file_.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
        // Both follow the file once a line written to it came out of both.
        long long markers = 0;
        if (!e2e::eventually(60, [&] {
                if (tail_->lines() > 0 && processed() > 0) return true;
                put("ready " + std::to_string(markers) + "\n");
                ++markers;
                e2e::pause(0.2);
                return false;
            })) {
            error_ = "tail or the agent never saw the file's lines";
            return;
        }
        if (!e2e::eventually(30, [&] { return processed() == markers; })) {
            error_ = "the agent processed " + std::to_string(processed()) + " of " + std::to_string(markers);
            return;
        }
        written_ = markers;
        ready_ = true;
    }
    ~Road() {
        if (fd_ >= 0) close(fd_);
        tail_.reset();
        agent_.reset();
        if (!getenv("LOGROAD_BENCH_KEEP")) e2e::sh("rm -rf " + e2e::shellQuote(dir_));
    }
    bool ready() const { return ready_; }
    const std::string &error() const { return error_; }
    pid_t agentPid() { return agent_->process().pid(); }
    pid_t tailPid() const { return tail_->pid(); }
    long long tailLines() const { return tail_->lines(); }
    const std::string &control() const { return agent_->control(); }
    const std::string &dir() const { return dir_; }
    long long written() const { return written_; }
    // Log_File_Status's count of the records the agent processed from the file.
    long long processed() {
        for (e2e::Row &r : agent_->sample("K07LFSTAT"))
            if (r["FILNAME"] == file_) return std::atoll(r["RECPROC"].c_str());
        return -1;
    }
    bool put(const std::string &bytes) {
        const bool ok = write(fd_, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size());
        if (ok) written_ += std::count(bytes.begin(), bytes.end(), '\n');
        return ok;
    }

private:
    std::string dir_, file_, error_;
    std::unique_ptr<e2e::LogAgent> agent_;
    std::unique_ptr<LineCounter> tail_;
    int fd_ = -1;
    long long written_ = 0;
    bool ready_ = false;
};

Road &road() {
    static Road *const r = new Road; // ended by the program's end (atexit below)
    return *r;
}

// A log line of an ordinary length, numbered.
std::string logLine(long long n) {
    char text[160];
    snprintf(text, sizeof text, "2026-12-25 00:%02lld:%02lld.%03lld INFO  worker-%lld request %lld served in %lld ms\n",
             n / 60000 % 60, n / 1000 % 60, n % 1000, n % 8, n, n % 97);
    return text;
}

void BM_AgentBesideTailF(benchmark::State &state) {
    const Pattern p = kPatterns[state.range(0)];
    const bool withClient = state.range(1) != 0;
    Road &r = road();
    if (!r.ready()) {
        state.SkipWithError(r.error().c_str());
        return;
    }
    std::unique_ptr<LineCounter> client;
    if (withClient) {
        client = std::make_unique<LineCounter>(
            std::vector<std::string>{e2e::binDir() + "/agfctl", "events", kTable, "--timeout", "86400"},
            std::vector<std::string>{"AGF_CONTROL=" + r.control()});
        // The header line comes once the request is open.
        if (!e2e::eventually(20, [&] { return client->lines() > 0; })) {
            state.SkipWithError("the events client got no header");
            return;
        }
    }
    bench::Rounds rounds;
    const long long lines = static_cast<long long>(p.linesPerWrite) * p.writesPerSecond;
    const auto every = std::chrono::nanoseconds(1000000000LL / p.writesPerSecond);
    for (auto _ : state) {
        for (int window = 0, n = windows(); window < n; ++window) {
            const long long first = r.written();
            std::vector<std::string> writes;
            for (int w = 0; w < p.writesPerSecond; ++w) {
                std::string bytes;
                for (int i = 0; i < p.linesPerWrite; ++i) bytes += logLine(first + w * p.linesPerWrite + i);
                writes.push_back(std::move(bytes));
            }
            const long long tailSaw = r.tailLines();
            const long long clientSaw = client ? client->lines() : 0;
            const long long processedBefore = client ? 0 : r.processed();
            const long long agentBefore = testsupport::processNanos(r.agentPid());
            const long long tailBefore = testsupport::processNanos(r.tailPid());
            const auto start = std::chrono::steady_clock::now();
            for (int w = 0; w < p.writesPerSecond; ++w) {
                std::this_thread::sleep_until(start + w * every);
                if (!r.put(writes[static_cast<size_t>(w)])) {
                    state.SkipWithError("a write to the log failed");
                    return;
                }
            }
            const bool tailHasAll = e2e::eventually(30, [&] { return r.tailLines() >= tailSaw + lines; });
            // The agent's last wake-ups come after tail's; with a client its rows are counted.
            bool agentHasAll = true;
            if (client) agentHasAll = e2e::eventually(30, [&] { return client->lines() >= clientSaw + lines; });
            else e2e::pause(0.1);
            const long long agentNanos = testsupport::processNanos(r.agentPid()) - agentBefore;
            const long long tailNanos = testsupport::processNanos(r.tailPid()) - tailBefore;
            if (!client) agentHasAll = e2e::eventually(30, [&] { return r.processed() >= processedBefore + lines; });
            if (!tailHasAll || !agentHasAll) {
                state.SkipWithError(!tailHasAll ? "tail did not show every line" : "the agent did not have every line");
                return;
            }
            if (client) {
                std::string want = logLine(first + lines - 1);
                want.pop_back();
                const std::string last = client->last();
                if (last.size() < want.size() || last.compare(last.size() - want.size(), want.size(), want) != 0) {
                    state.SkipWithError(("the client's last row is not the last line written: " + last).c_str());
                    return;
                }
            }
            rounds.add(static_cast<double>(agentNanos) / static_cast<double>(lines),
                       static_cast<double>(tailNanos) / static_cast<double>(lines));
        }
    }
    bench::report(state, rounds.result(), "agent_ns_per_line", "tail_ns_per_line", rounds.size());
    state.counters["lines_per_write"] = p.linesPerWrite;
    state.counters["writes_per_s"] = p.writesPerSecond;
    state.SetLabel(withClient ? "with an events client" : "no client");
}

BENCHMARK(BM_AgentBesideTailF)
    ->ArgsProduct({{0, 1, 2, 3}, {0, 1}})
    ->ArgNames({"pattern", "client"})
    ->Iterations(1)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

} // namespace

int main(int argc, char **argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    delete &road();
    return 0;
}
