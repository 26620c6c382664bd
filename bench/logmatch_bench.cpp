// The log engine's record road on a 2-million-line file (145 MB), beside Debian grep -P -c
// counting the lines of the same pattern in the same file (a child process, UTF-8 locale,
// wall time), over a table of patterns users write (kCases): plain text at 10 % of the lines
// matching and at 0.1 %, caseless, alternations, fields anchored at the line's start, classes
// and a line end, word edges, and the example description's App_Log_Events group (its two
// filters, over a log in its own format).
//
// BM_WholeRoad: what a running agent does with a pure-event log group: the build's
// libzrbudp.so loaded by a log-monitor group (as the agent loads it) with TAILRESTARTFROMTOP
// over the file, each record matched and made a row, the row through the group's event road
// (pure-event cache, packed into the table's row layout) to the table manager and an event
// request's consumer, timed from the group's first collection (which loads the table) until
// the consumer has every matching row.
// BM_EngineBesideGrep: the engine alone, its data callback counting (read, split, decode,
// match, pairs, callback).
// BM_MatcherAlone: the matcher on lines held in memory.
//
// grep runs beside each of our runs, after it in even rounds and before it in odd ones
// (bench_interleaved.h), so that both see the machine alike; each round checks that grep
// counted the lines it counted first and that ours made a row of each of them.  Counters: the
// median of the runs (at least five) of both, in milliseconds, with their smallest and largest
// (ours_ms, ours_ms_min, ours_ms_max, grep_ms, ...), and the median of the rounds' ratios
// ours / grep with their smallest and largest (time_over_grep, time_over_grep_min,
// time_over_grep_max; the goal: at most 1.5 at 10 % matching, at most 2 for every pattern).
// Run on quiet cores: taskset -c 6,7 build/bin/logmatch_bench
#include "bench_interleaved.h"
#include "logmatch.h"
#include "logmetafile.h"
#include "wpap.h"

#include "agf_framework.h"
#include "agf_requests.h"
#include "applparsers.h"
#include "configmap.h"
#include "configxmlparser.h"
#include "genericagent.h"
#include "logmonitorqueryclass.h"
#include "metadata.h"
#include "metric.h"
#include "startup.h"
#include "xmlconfigparser.h"

#include <benchmark/benchmark.h>

#include <dlfcn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

// The description parsers register themselves before main; naming them links them in.
[[gnu::used]] XMLConfigParser *benchParsers[] = {&applicationXMLConfigParser, &metadataXMLConfigParser};

namespace {

constexpr int kLines = 2000000;
constexpr int kRuns = 7;

struct PatternCase {
    const char *name;
    const char *pattern; // what grep counts, and the first attribute line's filter
    const char *message; // the second attribute line's filter (nullptr: the line has none)
    int file;            // 0: the application log (logLine), 1: the example's format (exampleLine)
};
// The patterns, by the index a benchmark takes as its argument: each matches 10 % of its
// file's lines, but for the second (0.1 %) and the alternations with FATAL (10.1 %).
const PatternCase kCases[] = {
    {"10%", "ERROR +(\\S+)", nullptr, 0},
    {"0.1%", "FATAL +(\\S+)", nullptr, 0},
    {"(?i) 10%", "(?i)error +(\\S+)", nullptr, 0},
    {"alternation", "(ERROR|FATAL) +(\\S+)", nullptr, 0},
    {"fields from ^", "^\\S+ \\S+ \\S+ \\S+ ERROR +(\\S+)", nullptr, 0},
    {"class and $", "app\\[(\\d+)\\]: ERROR +(\\S+) full$", nullptr, 0},
    {"word edges", "\\bERROR\\b +(\\S+)", nullptr, 0},
    {"(?i) alternation", "(?i)(error|fatal) +(\\S+)", nullptr, 0},
    {"example App_Log_Events", "^\\S+ (ERROR|WARN) ", "^\\S+ \\S+ (.*)$", 1},
};
constexpr int kCaseCount = static_cast<int>(std::size(kCases));

// Line i of the file.  One line in ten is an ERROR line, one in a thousand a FATAL one; the
// rest look like ordinary log lines, some with "ERROR" where the pattern must look further.
std::string logLine(int i) {
    std::ostringstream line;
    line << "2024-05-01 12:00:" << i % 60 << " host app[" << i % 977 << "]: ";
    if (i % 10 == 0)
        line << "ERROR  disk-" << i << " full\n";
    else if (i % 10 == 5)
        line << "ERRORS counted: none\n";
    else if (i % 1000 == 3)
        line << "FATAL  core-" << i << " dumped\n";
    else
        line << "INFO request " << i << " served in 12 ms\n";
    return line.str();
}

// Line i of a log in the format of the example description's files: a time, a level, the
// message.  One line in twenty is an ERROR line and one a WARN line; some others name ERROR
// further on, where the example's level filter must look and refuse.
std::string exampleLine(int i) {
    std::ostringstream line;
    line << "2024-05-01T12:00:" << i % 60 << ".000Z ";
    if (i % 20 == 0)
        line << "ERROR disk-" << i << " full\n";
    else if (i % 20 == 10)
        line << "WARN queue " << i << " slow\n";
    else if (i % 20 == 7)
        line << "INFO retried after ERROR in worker " << i % 13 << "\n";
    else
        line << "INFO request " << i << " served in 12 ms\n";
    return line.str();
}

// Made at the first use and removed with what it holds when the program ends (by the
// object's end: a handler registered while the name was still being made would run only once
// the name is gone, and leave the directory and its log behind).
const std::string &benchDirectory() {
    struct Directory {
        std::string path = (std::filesystem::temp_directory_path() / "logmatch_bench.XXXXXX").string();
        Directory() {
            if (!mkdtemp(path.data())) path.clear();
        }
        Directory(const Directory &) = delete;
        Directory &operator=(const Directory &) = delete;
        ~Directory() {
            std::error_code ignored;
            if (!path.empty()) std::filesystem::remove_all(path, ignored);
        }
    };
    static const Directory directory;
    return directory.path;
}

// In a directory of its own, as logs are: the engine watches the file's directory, and adding
// a watch costs the kernel a walk over the directory's entries.
const std::string &logFile(int which = 0) {
    static const std::string paths[2] = {
        [] {
            const std::string file = benchDirectory() + "/app.log";
            std::ofstream out(file, std::ios::binary);
            for (int i = 0; i < kLines; ++i) out << logLine(i);
            return file;
        }(),
        [] {
            const std::string file = benchDirectory() + "/example/app.log";
            std::filesystem::create_directory(benchDirectory() + "/example");
            std::ofstream out(file, std::ios::binary);
            for (int i = 0; i < kLines; ++i) out << exampleLine(i);
            return file;
        }(),
    };
    return paths[which];
}

// grep -P -c on the case's file: wall seconds, or a negative value when grep failed.
double grepSeconds(const PatternCase &pattern, long &count) {
    const std::string &file = logFile(pattern.file); // written before the clock starts, never in the child
    int pipeEnds[2];
    if (pipe(pipeEnds) != 0) return -1;
    const auto start = std::chrono::steady_clock::now();
    const pid_t child = fork();
    if (child == 0) {
        dup2(pipeEnds[1], 1);
        close(pipeEnds[0]);
        setenv("LC_ALL", "C.UTF-8", 1);
        execlp("grep", "grep", "-P", "-c", "--", pattern.pattern, file.c_str(), static_cast<char *>(nullptr));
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

// The runs of one benchmark, ours beside grep's (seconds each): medians, extremes and the
// ratio.
class Runs {
public:
    void add(double ours, double grep) { rounds_.add(ours * 1e3, grep * 1e3); }
    void report(benchmark::State &state) const {
        if (rounds_.size() == 0) return;
        const bench::Interleaved result = rounds_.result();
        bench::report(state, result, "ours_ms", "grep_ms", static_cast<size_t>(kRuns), "time_over_grep");
        state.counters["lines_per_s"] = kLines / (result.ours.median / 1e3);
    }

private:
    bench::Rounds rounds_;
};

// The case's attribute lines: Value takes the pattern's first group, Message the second
// filter's (or nothing).
std::string attributesFor(const PatternCase &pattern) {
    std::string lines = std::string("Value Z 256 +FILTER={MatchRegEx(0,") + pattern.pattern + "),REPLACEFIRST($1)}\n";
    if (pattern.message)
        lines += std::string("Message Z 256 +FILTER={MatchRegEx(0,") + pattern.message + "),REPLACEFIRST($1)}\n";
    else
        lines += "Message Z 256\n";
    return lines;
}

std::string metafileFor(const std::string &table, const PatternCase &pattern) {
    return "//APPL ZRB\n//NAME " + table + " E\n//SOURCE FILE '" + logFile(pattern.file) +
           "' TAILRESTARTFROMTOP\n//ATTRIBUTES NEWLINE\n" + attributesFor(pattern);
}

// ---- the whole road ----------------------------------------------------------------------

constexpr int kGroups = 96; // one table name per run: a table loaded again resumes where it stood

// The agent description's tables: kGroups pure-event groups of one value, read once.
bool readDescription(std::string &error) {
    static const bool read = [] {
        const std::string file = benchDirectory() + "/agent.xml";
        std::ofstream x(file);
        x << "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<agent>\n"
             "  <appl name=\"K07\" nodeType=\"K07\" hostName=\"\" hostType=\"\" affinity=\"x\" agentVersion=\"1\" "
             "version=\"01.00.00\" service=\"K07Agent\" internalAgentVersion=\"1\"/>\n  <metadata>\n";
        for (int g = 0; g < kGroups; ++g)
            x << "    <ag name=\"Bench_Road_" << g << "\" table=\"K07BR" << g << "\" pure=\"true\">\n"
              << "      <attr name=\"Timestamp\" type=\"1\" size=\"16\"/>\n"
                 "      <attr name=\"Value\" type=\"1\" size=\"256\"/>\n"
                 "      <attr name=\"Message\" type=\"1\" size=\"256\"/>\n    </ag>\n";
        x << "  </metadata>\n</agent>\n";
        x.close();
        return initFromFile(file.c_str());
    }();
    if (!read) error = "the agent description is refused";
    return read;
}

// An event request's consumer: counts the rows dispatched to it and wakes the waiter once
// the target is reached.
class EventConsumer {
public:
    explicit EventConsumer(GenericAgentManager &manager, long wanted)
        : sink_(std::make_unique<agf::RowSink>(agf::Framework::instance())), wanted_(wanted) {
        auto detail = std::make_unique<RequestDetail>();
        detail->applicationName = manager.ApplicationName();
        detail->tableName = manager.TableName();
        detail->sampleType = ZVAFX_SAMPLE_EVENT;
        auto context = std::make_unique<ContextInfo>();
        context->name = "bench";
        context->sink = sink_.get();
        request_ = agf::ActiveRequest::start(manager, std::move(detail), std::move(context), error_);
        if (request_) thread_ = std::thread([this] { run(); });
    }
    ~EventConsumer() {
        stop_ = true;
        sink_->wake();
        if (thread_.joinable()) thread_.join();
        request_.reset();
    }
    const std::string &error() const { return error_; }
    bool ok() const { return request_ != nullptr; }
    long count() const { return count_.load(); }
    bool waitForAll(std::chrono::seconds bound) {
        std::unique_lock<std::mutex> lock(mutex_);
        return all_.wait_for(lock, bound, [&] { return count_.load() >= wanted_; });
    }

private:
    void run() {
        std::vector<std::string> rows;
        while (!stop_) {
            sink_->wait(rows, std::chrono::steady_clock::now() + std::chrono::milliseconds(100));
            if (rows.empty()) continue;
            benchmark::DoNotOptimize(rows.back().data());
            if (count_.fetch_add(static_cast<long>(rows.size())) + static_cast<long>(rows.size()) >= wanted_) {
                std::lock_guard<std::mutex> lock(mutex_);
                all_.notify_all();
            }
            agf::RowPool::giveBack(rows); // as the events verb does with the rows it wrote
        }
    }

    std::unique_ptr<agf::RowSink> sink_;
    std::unique_ptr<agf::ActiveRequest> request_;
    std::string error_;
    const long wanted_;
    std::atomic<long> count_{0};
    std::atomic<bool> stop_{false};
    std::mutex mutex_;
    std::condition_variable all_;
    std::thread thread_;
};

// Records processed over the group's monitored files, or -1.
long long processedBy(LogMonitorQueryClass &group) {
    unsigned count = 0;
    WPAP_MonitoredFileInfo_01 *records = nullptr;
    if (group.getMonitoredFileStatus(&count, &records) != 0) return -1;
    long long total = 0;
    for (unsigned i = 0; i < count; ++i) total += records[i].recordsProcessed;
    group.freeMonitoredFileInfo(&records);
    return total;
}

void BM_WholeRoad(benchmark::State &state) {
    const PatternCase &pattern = kCases[state.range(0)];
    state.SetLabel(pattern.name);
    std::string error;
    if (!readDescription(error)) {
        state.SkipWithError(error.c_str());
        return;
    }
    setenv("AGENT_LIB_DIR", PROJECT_BINARY_DIR "/lib", 1);
    // The readiness polls at a fine grain: they are waiting time, not the road's work.
    LogMonitorQueryClass::setEngineWaits(std::chrono::milliseconds(1), std::chrono::milliseconds(2));
    long grepCount = 0;
    if (grepSeconds(pattern, grepCount) < 0) { // also brings the file into the page cache
        state.SkipWithError("grep -P failed");
        return;
    }
    static int nextGroup = 0;
    Runs runs;
    int round = 0;
    for (auto _ : state) {
        double grepRun = -1;
        auto runGrep = [&] {
            long count = 0;
            grepRun = grepSeconds(pattern, count);
            return grepRun >= 0 && count == grepCount;
        };
        const bool grepFirst = !bench::oursFirst(round++);
        if (grepFirst && !runGrep()) {
            state.SkipWithError("grep -P failed");
            return;
        }
        if (nextGroup == kGroups) {
            state.SkipWithError("more runs than table names");
            return;
        }
        const std::string name = "Bench_Road_" + std::to_string(nextGroup++);
        auto *meta = static_cast<AttributeGroupMeta *>(metaMap.get(name.c_str()));
        const std::string metafile = metafileFor(name, pattern);
        auto group = std::make_unique<LogMonitorQueryClass>("ZRB", name.c_str(), metafile.c_str(), nullptr, nullptr,
                                                            false, nullptr);
        for (const char *column : {"Value", "Message"}) {
            auto *metric = new Metric();
            metric->setPortrexName(column);
            metric->setMetricName(column);
            metric->setRawMetricType(STRING_DATA);
            metric->setSize(256);
            group->addMetricObject(metric);
        }
        group->setPureEventBased(true);
        meta->setQuery(group.get());
        group->setAttributeGroupMeta(meta);
        GenericAgentManager *manager = meta->getManager();
        if (!manager) manager = newGenericAgent(meta->applName(), meta->tableName(), meta);
        if (!manager) {
            state.SkipWithError("no table manager");
            return;
        }
        bool arrived = false;
        double seconds = 0;
        long long processed = -1;
        long events = 0;
        {
            EventConsumer consumer(*manager, grepCount);
            if (!consumer.ok()) {
                state.SkipWithError(("no event request: " + consumer.error()).c_str());
                return;
            }
            const auto start = std::chrono::steady_clock::now();
            group->start();
            group->collectData(nullptr); // the first collection loads the table
            arrived = consumer.waitForAll(std::chrono::seconds(120));
            seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
            // Not timed: every line was looked at, and no row more than grep's came.
            for (int wait = 0; arrived && processedBy(*group) < kLines && wait < 1000; ++wait) usleep(10000);
            processed = processedBy(*group);
            usleep(20000);
            events = consumer.count();
        }
        meta->setQuery(nullptr);
        group.reset(); // ends the table and the engine
        if (!arrived || processed != kLines || events != grepCount) {
            state.SkipWithError(("rows " + std::to_string(events) + " of " + std::to_string(processed) +
                                 " lines, grep " + std::to_string(grepCount) + " of " + std::to_string(kLines))
                                    .c_str());
            return;
        }
        if (!grepFirst && !runGrep()) {
            state.SkipWithError("grep -P failed");
            return;
        }
        state.SetIterationTime(seconds);
        runs.add(seconds, grepRun);
    }
    runs.report(state);
}
BENCHMARK(BM_WholeRoad)->DenseRange(0, kCaseCount - 1)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(kRuns);

// The agent's part alone: records handed to the log-monitor group's data callback on this
// thread, as the engine hands them (row, event road, table manager, event request), each
// iteration 200,000 records; the group's table watches an empty file.  The argument: records
// per burst, each burst closed by the burst-end callback (360: what one 256 KiB read of the
// bench's file holds at 10 % matching; 1: lone events), or 0 for the callback without bursts.
void BM_AgentRoadAlone(benchmark::State &state) {
    std::string error;
    if (!readDescription(error)) {
        state.SkipWithError(error.c_str());
        return;
    }
    setenv("AGENT_LIB_DIR", PROJECT_BINARY_DIR "/lib", 1);
    LogMonitorQueryClass::setEngineWaits(std::chrono::milliseconds(1), std::chrono::milliseconds(2));
    static int nextFromTop = 0; // a table of its own per run, from the last one down
    const std::string name = "Bench_Road_" + std::to_string(kGroups - 1 - nextFromTop++);
    const std::string empty = benchDirectory() + "/empty.log";
    std::ofstream(empty).close();
    const std::string metafile = "//APPL ZRB\n//NAME " + name + " E\n//SOURCE FILE '" + empty +
                                 "' TAIL\n//ATTRIBUTES NEWLINE\nValue Z 256 +FILTER={MatchRegEx(0,(x)),REPLACEFIRST($1)}\n";
    auto *meta = static_cast<AttributeGroupMeta *>(metaMap.get(name.c_str()));
    auto group =
        std::make_unique<LogMonitorQueryClass>("ZRB", name.c_str(), metafile.c_str(), nullptr, nullptr, false, nullptr);
    auto *metric = new Metric();
    metric->setPortrexName("Value");
    metric->setMetricName("Value");
    metric->setRawMetricType(STRING_DATA);
    metric->setSize(256);
    group->addMetricObject(metric);
    group->setPureEventBased(true);
    meta->setQuery(group.get());
    group->setAttributeGroupMeta(meta);
    GenericAgentManager *manager = meta->getManager();
    if (!manager) manager = newGenericAgent(meta->applName(), meta->tableName(), meta);
    constexpr long kRecords = 200000;
    {
        EventConsumer consumer(*manager, kRecords * static_cast<long>(state.max_iterations));
        group->start();
        group->collectData(nullptr);
        const std::string value = "disk-1234560";
        WPAP_Pair pair{"Value", value.c_str()};
        double seconds = 0;
        const long perBurst = state.range(0);
        for (auto _ : state) {
            const auto start = std::chrono::steady_clock::now();
            if (perBurst == 0) {
                for (long i = 0; i < kRecords; ++i)
                    dataCallbackFunc("ZRB", name.c_str(), empty.c_str(), empty.c_str(), &pair, 1);
            } else {
                for (long i = 0; i < kRecords;) {
                    for (long end = std::min(kRecords, i + perBurst); i < end; ++i)
                        burstDataCallbackFunc("ZRB", name.c_str(), empty.c_str(), empty.c_str(), &pair, 1);
                    burstEndCallbackFunc("ZRB", name.c_str(), empty.c_str());
                }
            }
            seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        }
        if (!consumer.waitForAll(std::chrono::seconds(60))) state.SkipWithError("rows missing");
        state.counters["ns_per_record"] = seconds * 1e9 / static_cast<double>(state.iterations() * kRecords);
    }
    meta->setQuery(nullptr);
}
BENCHMARK(BM_AgentRoadAlone)->Arg(0)->Arg(1)->Arg(360)->Unit(benchmark::kMillisecond)->Iterations(5);

// ---- the engine alone ----------------------------------------------------------------------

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
    const PatternCase &pattern = kCases[state.range(0)];
    state.SetLabel(pattern.name);
    static Engine engine;
    if (!engine.error.empty()) {
        state.SkipWithError(("libzrbudp.so: " + engine.error).c_str());
        return;
    }
    long grepCount = 0;
    if (grepSeconds(pattern, grepCount) < 0) {
        state.SkipWithError("grep -P failed");
        return;
    }
    recordsWanted = grepCount;
    static int table = 0;
    Runs runs;
    int round = 0;
    for (auto _ : state) {
        double grepRun = -1;
        auto runGrep = [&] {
            long count = 0;
            grepRun = grepSeconds(pattern, count);
            return grepRun >= 0 && count == grepCount;
        };
        const bool grepFirst = !bench::oursFirst(round++);
        if (grepFirst && !runGrep()) {
            state.SkipWithError("grep -P failed");
            return;
        }
        void *handle = nullptr;
        if (engine.start(&handle, 2) != 0 || engine.registerData(handle, countRecord) != 0) {
            state.SkipWithError("the engine does not start");
            return;
        }
        const std::string metafile = metafileFor("Bench" + std::to_string(table++), pattern);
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
        if (!grepFirst && !runGrep()) {
            state.SkipWithError("grep -P failed");
            return;
        }
        state.SetIterationTime(seconds);
        runs.add(seconds, grepRun);
    }
    runs.report(state);
}
BENCHMARK(BM_EngineBesideGrep)->DenseRange(0, kCaseCount - 1)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(kRuns);

// The matcher alone (decode and match, no file, no engine) on 100,000 lines in memory.
void BM_MatcherAlone(benchmark::State &state) {
    const PatternCase &pattern = kCases[state.range(0)];
    state.SetLabel(pattern.name);
    const wpalog::MetafileResult spec =
        wpalog::readMetafile(std::string("//NAME Bench E\n//ATTRIBUTES NEWLINE\n") + attributesFor(pattern));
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
        lines.push_back(pattern.file == 0 ? logLine(i) : exampleLine(i));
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
BENCHMARK(BM_MatcherAlone)->DenseRange(0, kCaseCount - 1)->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
