// The log engine as the agent drives it: loaded with dlopen, its callbacks on its own threads.
#include "wpap.h"
#include "logmatch.h"
#include "logmetafile.h"
#include "sshd_helper.h"
#include "tail_follower.h"
#include "../../ywn/ywn.h"

#include <gtest/gtest.h>

#include <dirent.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdarg>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace {

// ---- the library, resolved by name as the agent does ----------------------------------------

struct EngineLibrary {
    void *library = nullptr;
    decltype(&WPAP_LoadMetafile) loadMetafile = nullptr;
    decltype(&WPAP_StartCommonProvider) start = nullptr;
    decltype(&WPAP_StopCommonProvider) stop = nullptr;
    decltype(&WPAP_RegisterStatusCallback) registerStatus = nullptr;
    decltype(&WPAP_RegisterDataCallback) registerData = nullptr;
    decltype(&WPAP_GetMonitoredFileStatus) fileStatus = nullptr;
    decltype(&WPAP_FreeMonitoredFileInfo) freeFileStatus = nullptr;
    decltype(&WPAP_GetLogFileRegExStatistics) regexStatistics = nullptr;
    decltype(&WPAP_FreeLogFileRegexStatistics) freeRegexStatistics = nullptr;
    decltype(&WPAP_FlushCommonProvider) flushAll = nullptr;
    decltype(&WPAP_FlushCommonProviderTable) flushTable = nullptr;
    decltype(&WPAP_AreAllFileThreadsStarted) allStarted = nullptr;
    decltype(&WPAP_AreAllFileThreadsStartedTable) tableStarted = nullptr;
    decltype(&WPAP_WakeUpAllFileThreads) wakeAll = nullptr;
    decltype(&WPAP_WakeUpAllFileThreadsTable) wakeTable = nullptr;
    decltype(&WPAP_RegisterBurstEndCallback) registerBurstEnd = nullptr;

    // A library of the build by its file name; the test builds sit in lib/wpa-test.
    explicit EngineLibrary(const std::string &file) {
        const std::string path = std::string(PROJECT_BINARY_DIR) + "/lib/" + file;
        library = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
        EXPECT_NE(library, nullptr) << dlerror();
        if (!library) return;
        resolve(loadMetafile, "WPAP_LoadMetafile");
        resolve(start, "WPAP_StartCommonProvider");
        resolve(stop, "WPAP_StopCommonProvider");
        resolve(registerStatus, "WPAP_RegisterStatusCallback");
        resolve(registerData, "WPAP_RegisterDataCallback");
        resolve(fileStatus, "WPAP_GetMonitoredFileStatus");
        resolve(freeFileStatus, "WPAP_FreeMonitoredFileInfo");
        resolve(regexStatistics, "WPAP_GetLogFileRegExStatistics");
        resolve(freeRegexStatistics, "WPAP_FreeLogFileRegexStatistics");
        resolve(flushAll, "WPAP_FlushCommonProvider");
        resolve(flushTable, "WPAP_FlushCommonProviderTable");
        resolve(allStarted, "WPAP_AreAllFileThreadsStarted");
        resolve(tableStarted, "WPAP_AreAllFileThreadsStartedTable");
        resolve(wakeAll, "WPAP_WakeUpAllFileThreads");
        resolve(wakeTable, "WPAP_WakeUpAllFileThreadsTable");
        resolve(registerBurstEnd, "WPAP_RegisterBurstEndCallback");
    }
    // Never closed: the agent never unloads it, and its threads may still be ending.

    template <typename F> void resolve(F &slot, const char *name) {
        slot = reinterpret_cast<F>(dlsym(library, name));
    }
};

EngineLibrary &mainLibrary() {
    static EngineLibrary library("libzrbudp.so");
    return library;
}

// ---- the host's trace facility, as the agent exports it ------------------------------------

std::mutex &traceMutex = *new std::mutex;
std::vector<std::string> &traceLines = *new std::vector<std::string>;

bool traced(const std::vector<std::string> &parts) {
    std::lock_guard<std::mutex> lock(traceMutex);
    return std::any_of(traceLines.begin(), traceLines.end(), [&](const std::string &line) {
        return std::all_of(parts.begin(), parts.end(),
                           [&](const std::string &part) { return line.find(part) != std::string::npos; });
    });
}

size_t tracedCount(const std::string &part) {
    std::lock_guard<std::mutex> lock(traceMutex);
    return static_cast<size_t>(std::count_if(traceLines.begin(), traceLines.end(), [&](const std::string &line) {
        return line.find(part) != std::string::npos;
    }));
}

} // namespace

// The engine finds these in the program by name (the test program exports them).
extern "C" void TRC1_Sync(TRC1_Descriptor *descriptor) {
    __atomic_store_n(&descriptor->flags, TRC1_ERROR, __ATOMIC_RELAXED);
}

extern "C" void TRC1_Printf(TRC1_Descriptor *descriptor, int line, const char *format, ...) {
    char text[4096];
    va_list arguments;
    va_start(arguments, format);
    vsnprintf(text, sizeof text, format, arguments);
    va_end(arguments);
    std::lock_guard<std::mutex> lock(traceMutex);
    traceLines.push_back(std::string(descriptor->function) + ":" + std::to_string(line) + " " + text);
}

namespace {

// ---- what the callbacks saw -----------------------------------------------------------------

struct Seen {
    bool isData = false;
    std::thread::id thread = std::this_thread::get_id();
    std::string table;
    std::string source;
    std::string description;
    int status = -1;
    std::vector<std::pair<std::string, std::string>> pairs;
};

class Recorder {
public:
    void add(Seen seen) {
        std::lock_guard<std::mutex> lock(mutex_);
        seen_.push_back(std::move(seen));
        changed_.notify_all();
    }
    std::vector<Seen> all() {
        std::lock_guard<std::mutex> lock(mutex_);
        return seen_;
    }
    void clear() {
        std::lock_guard<std::mutex> lock(mutex_);
        seen_.clear();
    }
    // Waits (up to 10 s) until the predicate holds over what was seen.
    bool waitFor(const std::function<bool(const std::vector<Seen> &)> &predicate, double seconds = 10) {
        std::unique_lock<std::mutex> lock(mutex_);
        return changed_.wait_for(lock, std::chrono::duration<double>(seconds), [&] { return predicate(seen_); });
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<Seen> seen_;
};

// Never destroyed: an engine thread may still report while the program ends.
Recorder &recorder = *new Recorder;

// A hook the flush tests use: called at the start of every callback (before it is recorded).
std::function<void(bool isData, int status)> &callbackHook = *new std::function<void(bool, int)>;
std::mutex &hookMutex = *new std::mutex;

void runHook(bool isData, int status) {
    std::function<void(bool, int)> hook;
    {
        std::lock_guard<std::mutex> lock(hookMutex);
        hook = callbackHook;
    }
    if (hook) hook(isData, status);
}

int recordData(const char *, const char *table, const char *source, const char *description, const WPAP_Pair *pairs,
               int count) {
    runHook(true, -1);
    Seen seen;
    seen.isData = true;
    seen.table = table ? table : "";
    seen.source = source ? source : "";
    seen.description = description ? description : "";
    for (int i = 0; i < count; ++i)
        seen.pairs.emplace_back(pairs[i].name ? pairs[i].name : "", pairs[i].value ? pairs[i].value : "");
    recorder.add(std::move(seen));
    return 0;
}

int recordStatus(const char *, const char *table, const char *source, int status) {
    runHook(false, status);
    Seen seen;
    seen.table = table ? table : "";
    seen.source = source ? source : "";
    seen.status = status;
    recorder.add(std::move(seen));
    return 0;
}

// A burst's end, as the recorder keeps it: a status of its own.
constexpr int kBurstEnd = 100;

int recordBurstEnd(const char *, const char *table, const char *source) {
    runHook(false, kBurstEnd);
    Seen seen;
    seen.table = table ? table : "";
    seen.source = source ? source : "";
    seen.status = kBurstEnd;
    recorder.add(std::move(seen));
    return 0;
}

// The first value of each data record of a table, in order.
std::vector<std::string> lines(const std::vector<Seen> &seen, const std::string &source = "") {
    std::vector<std::string> values;
    for (const Seen &s : seen)
        if (s.isData && (source.empty() || s.source == source) && !s.pairs.empty()) values.push_back(s.pairs[0].second);
    return values;
}

std::vector<int> statuses(const std::vector<Seen> &seen, const std::string &source) {
    std::vector<int> found;
    for (const Seen &s : seen)
        if (!s.isData && s.source == source) found.push_back(s.status);
    return found;
}

bool eventually(const std::function<bool()> &predicate, double seconds = 10) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    while (std::chrono::steady_clock::now() < deadline) {
        if (predicate()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return predicate();
}

int threadCount() {
    int count = 0;
    if (DIR *tasks = opendir("/proc/self/task")) {
        while (dirent *entry = readdir(tasks))
            if (entry->d_name[0] != '.') ++count;
        closedir(tasks);
    }
    return count;
}

void append(const std::string &path, const std::string &text) {
    std::ofstream out(path, std::ios::app | std::ios::binary);
    out << text;
}

void writeFile(const std::string &path, const std::string &text) {
    std::ofstream out(path, std::ios::trunc | std::ios::binary);
    out << text;
}

// A metafile of one table whose one attribute takes every line (the line itself).
std::string metafileFor(const std::string &table, const std::string &sourceLine, const std::string &filter = "^(.*)$",
                        int maximumSize = 16384) {
    return "//APPL TST\n//NAME " + table + " E MaximumAttributeSize=" + std::to_string(maximumSize) + "\n" +
           sourceLine + "\n//ATTRIBUTES NEWLINE\nLine Z 256 +FILTER={MatchRegEx(0," + filter +
           "),REPLACEFIRST($1)}\nRemoteHost H 64\n";
}

class LogEngine : public ::testing::Test {
protected:
    void SetUp() override {
        char pattern[] = "/tmp/logengine-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        dir_ = pattern;
        recorder.clear();
        {
            std::lock_guard<std::mutex> lock(traceMutex);
            traceLines.clear();
        }
        ASSERT_NE(api().start, nullptr);
        ASSERT_EQ(api().start(&handle_, 2), 0);
        ASSERT_EQ(api().registerStatus(handle_, recordStatus), 0);
        ASSERT_EQ(api().registerData(handle_, recordData), 0);
    }
    void TearDown() override {
        if (handle_) api().stop(handle_);
        {
            std::lock_guard<std::mutex> lock(hookMutex);
            callbackHook = nullptr;
        }
        std::string command = "rm -rf '" + dir_ + "'";
        EXPECT_EQ(system(command.c_str()), 0);
    }
    virtual EngineLibrary &api() { return mainLibrary(); }

    std::string path(const std::string &name) const { return dir_ + "/" + name; }
    int load(const std::string &metafile) {
        return api().loadMetafile(handle_, metafile.c_str(), static_cast<int>(metafile.size() + 1));
    }
    // (A table of many files starts a reader each: under the sanitizers on a loaded machine that
    // takes far longer than the usual bound.)
    void loadReady(const std::string &metafile, const std::string &table, double seconds = 10) {
        ASSERT_EQ(load(metafile), 0) << metafile;
        ASSERT_TRUE(eventually([&] { return api().tableStarted(handle_, table.c_str()) == 18; }, seconds));
    }
    // The reader has read the file under the name to its end (a quiet point: what a change
    // does next cannot depend on how far the reader had come).
    bool caughtUp(const std::string &file) {
        return eventually([&] {
            struct stat info {};
            unsigned count = 0;
            WPAP_MonitoredFileInfo_01 *records = nullptr;
            if (stat(file.c_str(), &info) != 0 || api().fileStatus(handle_, 1, &count, &records) != 0) return false;
            bool done = false;
            for (unsigned i = 0; i < count; ++i)
                done = done || (records[i].fileName == file && records[i].position == info.st_size);
            api().freeFileStatus(&records);
            return done;
        });
    }
    // The 32-bit field at the offset of the one monitored-file record.
    int32_t onlyFileRecordInt(size_t offset) {
        unsigned count = 0;
        WPAP_MonitoredFileInfo_01 *records = nullptr;
        EXPECT_EQ(api().fileStatus(handle_, 1, &count, &records), 0);
        EXPECT_EQ(count, 1u);
        int32_t value = -1;
        if (count == 1) memcpy(&value, reinterpret_cast<char *>(records) + offset, sizeof value);
        api().freeFileStatus(&records);
        return value;
    }
    // The lines of source (every source: empty) are expected, within seconds; what came instead
    // is named.
    ::testing::AssertionResult seesLines(const std::vector<std::string> &expected, const std::string &source = "",
                                         double seconds = 10) {
        if (recorder.waitFor([&](const std::vector<Seen> &seen) { return lines(seen, source) == expected; }, seconds))
            return ::testing::AssertionSuccess();
        std::string shown;
        for (const std::string &line : lines(recorder.all(), source)) shown += "\"" + line + "\" ";
        return ::testing::AssertionFailure() << "the lines seen: " << shown;
    }

    std::string dir_;
    void *handle_ = nullptr;
};

// ---- readiness, start positions, statuses ----------------------------------------------------

TEST_F(LogEngine, ReadyOnceItsReadersRunAndTheSourcesFirstStatusesFollowStatusThree) {
    const std::string file = path("a.log");
    const std::string missing = path("missing.log");
    writeFile(file, "one\n");
    writeFile(path("b.log"), "");
    EXPECT_EQ(api().tableStarted(handle_, "Nothing"), 0);
    loadReady("//APPL TST\n//NAME Ready E\n//SOURCE FILE '" + file + "' TAIL FileMonitorFrequency=1\n" +
                  "//SOURCE FILE '" + missing + "' FileMonitorFrequency=1\n//SOURCE FILE REGEX='" + dir_ +
                  "/^b\\.' TAIL FileMonitorFrequency=1\n//SOURCE FILE '/far.log' RemoteLog=Y SSH_HOSTNAME='127.0.0.1' SSH_PORT='1'\n" +
                  "//ATTRIBUTES NEWLINE\nLine Z 256 +FILTER={MatchRegEx(0,^(.*)$),REPLACEFIRST($1)}\n" +
                  "RemoteHost H 64\n",
              "Ready");
    EXPECT_EQ(api().allStarted(handle_), 18);
    // 3, then the file, the missing one, the pattern's file and the remote one: the last
    // status of a source is its own, so the agent shows a source offline since the load.
    ASSERT_TRUE(recorder.waitFor([](const std::vector<Seen> &seen) { return seen.size() >= 5; }));
    const std::vector<Seen> first = recorder.all();
    ASSERT_EQ(first.size(), 5u);
    EXPECT_EQ(first[0].status, WPAP_STATUS_TABLE_ACTIVE);
    EXPECT_EQ(first[0].source, "");
    EXPECT_EQ(statuses(first, file), std::vector<int>{WPAP_STATUS_SOURCE_AVAILABLE});
    EXPECT_EQ(statuses(first, missing), std::vector<int>{WPAP_STATUS_SOURCE_OFFLINE});
    EXPECT_EQ(statuses(first, path("b.log")), std::vector<int>{WPAP_STATUS_SOURCE_AVAILABLE});
    EXPECT_EQ(statuses(first, "/far.log"), std::vector<int>{WPAP_STATUS_SOURCE_OFFLINE});
    recorder.clear();
    // TAIL: only lines written after the load.
    append(file, "two\n");
    EXPECT_TRUE(seesLines({"two"}));
    const Seen record = recorder.all().back();
    EXPECT_EQ(record.table, "Ready");
    EXPECT_EQ(record.source, file);
    EXPECT_EQ(record.description, file);
    ASSERT_EQ(record.pairs.size(), 2u);
    EXPECT_EQ(record.pairs[0].first, "Line");
    EXPECT_EQ(record.pairs[1], std::make_pair(std::string("RemoteHost"), std::string()));
}

TEST_F(LogEngine, StartPositionsOfAFileThereAtLoad) {
    struct Case {
        const char *option;
        std::vector<std::string> expected;
    } cases[] = {{"TAIL", {"new"}},
                 {"TAILRESTARTFROMTOP", {"old", "new"}},
                 {"TAILRESTARTFROMEND EraseRestart=Y", {"new"}},
                 {"EraseRestart=Y", {"old", "new"}}};
    int index = 0;
    for (const Case &c : cases) {
        recorder.clear();
        const std::string table = "Start" + std::to_string(index);
        const std::string file = path("start" + std::to_string(index++) + ".log");
        writeFile(file, "old\n");
        loadReady(metafileFor(table, "//SOURCE FILE '" + file + "' " + c.option + " FileMonitorFrequency=1"), table);
        append(file, "new\n");
        EXPECT_TRUE(seesLines(c.expected)) << c.option;
        ASSERT_EQ(api().flushTable(handle_, table.c_str()), 0);
    }
}

TEST_F(LogEngine, AFileMissingAtLoadIsWaitedForAndReadFromItsStart) {
    const std::string file = path("late.log");
    loadReady(metafileFor("Late", "//SOURCE FILE '" + file + "' TAIL FileMonitorFrequency=1"), "Late");
    ASSERT_TRUE(recorder.waitFor([&](const std::vector<Seen> &seen) { return statuses(seen, file).size() == 1; }));
    writeFile(file, "first\nsecond\n");
    EXPECT_TRUE(seesLines({"first", "second"}));
    EXPECT_EQ(statuses(recorder.all(), file), (std::vector<int>{WPAP_STATUS_SOURCE_OFFLINE, WPAP_STATUS_SOURCE_AVAILABLE}));
}

TEST_F(LogEngine, ADeletionReportsOfflineAndTheReturnAvailable) {
    const std::string file = path("gone.log");
    writeFile(file, "");
    loadReady(metafileFor("Gone", "//SOURCE FILE '" + file + "' TAIL FileMonitorFrequency=1"), "Gone");
    append(file, "before\n");
    ASSERT_TRUE(seesLines({"before"}));
    ASSERT_EQ(unlink(file.c_str()), 0);
    ASSERT_TRUE(recorder.waitFor([&](const std::vector<Seen> &seen) { return statuses(seen, file).size() == 2; }));
    writeFile(file, "after\n");
    EXPECT_TRUE(seesLines({"before", "after"}));
    EXPECT_EQ(statuses(recorder.all(), file),
              (std::vector<int>{WPAP_STATUS_SOURCE_AVAILABLE, WPAP_STATUS_SOURCE_OFFLINE, WPAP_STATUS_SOURCE_AVAILABLE}));
}

// ---- following by name ----------------------------------------------------------------------

TEST_F(LogEngine, FollowsTheNameThroughRenamesTruncationsAndHeldLastLines) {
    const std::string file = path("app.log");
    writeFile(file, "");
    loadReady(metafileFor("Follow", "//SOURCE FILE '" + file + "' TAIL FileMonitorFrequency=1"), "Follow");
    std::vector<std::string> expected;
    auto step = [&](const std::function<void()> &change, std::vector<std::string> more, const char *what) {
        change();
        expected.insert(expected.end(), more.begin(), more.end());
        ASSERT_TRUE(seesLines(expected)) << what << ": " << ::testing::PrintToString(lines(recorder.all()));
        ASSERT_TRUE(caughtUp(file)) << what;
    };
    step([&] { append(file, "a1\r\na2\n"); }, {"a1", "a2"}, "CR LF and LF");
    step([&] { append(file, "a3 held"); }, {}, "a last line without LF waits");
    step([&] { append(file, " and done\n"); }, {"a3 held and done"}, "completed");
    // mv, the writer still appends to the old file, then a new file under the name.
    step(
        [&] {
            ASSERT_EQ(rename(file.c_str(), path("app.log.1").c_str()), 0);
            append(path("app.log.1"), "a4 rest\n");
            writeFile(file, "b1\n");
        },
        {"a4 rest", "b1"}, "mv then a new file");
    step([&] { append(file, "b2 unfinished"); }, {}, "held");
    // copytruncate: the held line goes out, reading restarts at 0.
    step(
        [&] {
            ASSERT_EQ(truncate(file.c_str(), 0), 0);
            append(file, "c1\n");
        },
        {"b2 unfinished", "c1"}, "truncate");
    // rm and re-create under the name.
    step(
        [&] {
            ASSERT_EQ(unlink(file.c_str()), 0);
            writeFile(file, "d1\n");
        },
        {"d1"}, "rm and re-create");
}

// Writes through a hard link in another directory raise no inotify event where the reader
// watches: the poll interval, or a wake, brings them in.
TEST_F(LogEngine, ThePollAndAWakeSeeWhatInotifyDoesNot) {
    const std::string other = path("other");
    ASSERT_EQ(mkdir(other.c_str(), 0700), 0);
    struct Case {
        const char *table;
        int frequency;
        bool wake;
    } cases[] = {{"Polled", 1, false}, {"Woken", 3600, true}};
    for (const Case &c : cases) {
        recorder.clear();
        const std::string file = path(std::string(c.table) + ".log");
        const std::string link = other + "/" + c.table + ".log";
        writeFile(file, "");
        ASSERT_EQ(::link(file.c_str(), link.c_str()), 0);
        loadReady(metafileFor(c.table, "//SOURCE FILE '" + file + "' TAIL FileMonitorFrequency=" +
                                           std::to_string(c.frequency)),
                  c.table);
        // The reader reported its file and went on to wait (its first read follows the report).
        ASSERT_TRUE(recorder.waitFor([&](const std::vector<Seen> &seen) {
            return statuses(seen, file) == std::vector<int>{WPAP_STATUS_SOURCE_AVAILABLE};
        }));
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        append(link, "through the link\n");
        if (c.wake) {
            std::this_thread::sleep_for(std::chrono::milliseconds(300));
            EXPECT_TRUE(lines(recorder.all()).empty()) << "inotify saw the write after all";
            EXPECT_EQ(api().wakeTable(handle_, c.table), 0);
        }
        EXPECT_TRUE(seesLines({"through the link"})) << c.table;
        ASSERT_EQ(api().flushTable(handle_, c.table), 0);
    }
    EXPECT_EQ(api().wakeTable(handle_, "NoSuchTable"), WPAP_RC_NO_SUCH_TABLE);
    EXPECT_EQ(api().wakeAll(handle_), 0);
}

TEST_F(LogEngine, AFifoIsReadWithoutBlocking) {
    const std::string fifo = path("pipe");
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    // No writer: the reader must still start.
    loadReady(metafileFor("Fifo", "//SOURCE FILE '" + fifo + "' FileMonitorFrequency=1"), "Fifo");
    for (const char *text : {"w1\nw2\n", "w3\n"}) {
        const int writer = open(fifo.c_str(), O_WRONLY | O_NONBLOCK);
        ASSERT_GE(writer, 0) << strerror(errno);
        ASSERT_EQ(write(writer, text, strlen(text)), static_cast<ssize_t>(strlen(text)));
        close(writer);
    }
    EXPECT_TRUE(seesLines({"w1", "w2", "w3"}));
    EXPECT_EQ(onlyFileRecordInt(32), 3); // File_Type: a FIFO
}

// A name that gives no file to read is offline with an error trace naming it, and is looked at
// again until a file takes the name.
TEST_F(LogEngine, ANameWithoutAReadableFileIsOfflineUntilAFileTakesIt) {
    struct Case {
        const char *name;
        std::function<void(const std::string &)> make;
        std::function<void(const std::string &)> unmake;
        int32_t fileStatus;
        const char *reason;
    } cases[] = {{"dir.log", [](const std::string &p) { ASSERT_EQ(mkdir(p.c_str(), 0700), 0); },
                  [](const std::string &p) { ASSERT_EQ(rmdir(p.c_str()), 0); }, 3, "is a directory"},
                 {"loop.log", [](const std::string &p) { ASSERT_EQ(symlink(p.c_str(), p.c_str()), 0); },
                  [](const std::string &p) { ASSERT_EQ(unlink(p.c_str()), 0); }, 2, strerror(ELOOP)}};
    int index = 0;
    for (const Case &c : cases) {
        recorder.clear();
        const std::string name = path(c.name);
        const std::string table = "Unreadable" + std::to_string(index++);
        c.make(name);
        loadReady(metafileFor(table, "//SOURCE FILE '" + name + "' FileMonitorFrequency=1"), table);
        ASSERT_TRUE(recorder.waitFor([&](const std::vector<Seen> &seen) { return statuses(seen, name).size() == 1; }));
        EXPECT_EQ(statuses(recorder.all(), name)[0], WPAP_STATUS_SOURCE_OFFLINE) << c.name;
        EXPECT_EQ(onlyFileRecordInt(36), c.fileStatus) << c.name;
        EXPECT_TRUE(traced({table, name, c.reason})) << c.name;
        c.unmake(name);
        writeFile(name, "now a file\n");
        EXPECT_TRUE(seesLines({"now a file"})) << c.name;
        EXPECT_EQ(statuses(recorder.all(), name),
                  (std::vector<int>{WPAP_STATUS_SOURCE_OFFLINE, WPAP_STATUS_SOURCE_AVAILABLE}))
            << c.name;
        ASSERT_EQ(api().flushTable(handle_, table.c_str()), 0);
    }
}

TEST_F(LogEngine, PatternSourcesReadEveryMatchingFileAsASourceOfItsOwn) {
    writeFile(path("app1.log"), "x1\n");
    writeFile(path("other.txt"), "no\n");
    loadReady(metafileFor("Pattern", "//SOURCE FILE REGEX='" + dir_ + "/^app.*\\.log$' TAILRESTARTFROMTOP "
                                     "FileMonitorFrequency=1"),
              "Pattern");
    EXPECT_TRUE(seesLines({"x1"}, path("app1.log")));
    writeFile(path("app2.log"), "y1\n");
    EXPECT_TRUE(seesLines({"y1"}, path("app2.log")));
    EXPECT_EQ(lines(recorder.all()).size(), 2u);
}

TEST_F(LogEngine, APatternsDirectoryMissingAtLoadIsWaitedFor) {
    const std::string later = path("later");
    loadReady(metafileFor("LaterDir", "//SOURCE FILE REGEX='" + later + "/^app' FileMonitorFrequency=1"), "LaterDir");
    ASSERT_EQ(mkdir(later.c_str(), 0700), 0);
    writeFile(later + "/app.log", "z1\n");
    EXPECT_TRUE(seesLines({"z1"}, later + "/app.log"));
}

TEST_F(LogEngine, UnmatchedLinesGoToTheUnmatchLog) {
    const std::string file = path("mixed.log");
    const std::string unmatched = path("unmatched.log");
    writeFile(file, "ERR one\nfine\nERR two\r\nalso fine\r\n");
    loadReady(metafileFor("Unmatched", "//SOURCE FILE '" + file + "' TAILRESTARTFROMTOP UNMATCHLOG='" + unmatched +
                                           "' FileMonitorFrequency=1",
                          "^ERR (.*)$"),
              "Unmatched");
    EXPECT_TRUE(seesLines({"one", "two"}));
    ASSERT_TRUE(eventually([&] {
        std::ifstream in(unmatched, std::ios::binary);
        std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        return text == "fine\nalso fine\n";
    }));
}

TEST_F(LogEngine, BadBytesAndLongValuesAreMendedAndLaterLinesStillDelivered) {
    const std::string file = path("bad.log");
    writeFile(file, std::string("a\xff" "b\n") + std::string("n\0ul\n", 5) + "0123456789\n" + "after\n");
    loadReady(metafileFor("Bad", "//SOURCE FILE '" + file + "' TAILRESTARTFROMTOP FileMonitorFrequency=1", "^(.*)$", 4),
              "Bad");
    EXPECT_TRUE(seesLines({"a\xEF\xBF\xBD", "n\xEF\xBF\xBD", "0123", "afte"}));
    // One error trace per kind and file, naming the file and the line.
    EXPECT_TRUE(traced({file, "line 1", "no valid text"}));
    EXPECT_TRUE(traced({file, "line 2", "NUL bytes"}));
    EXPECT_TRUE(traced({file, "line 1", "cut to MaximumAttributeSize"}));
    EXPECT_EQ(tracedCount("cut to MaximumAttributeSize"), 1u);
}

// Lines passed over by one search of a read for the text every match holds give what the
// line-by-line road gives: the same values in order, the same counts and tries, the traces of
// bad bytes with their line numbers; over CR LF, invalid UTF-8, NUL, lines and the text cut at
// read edges (256 KiB), and a last line whose end comes later.
TEST_F(LogEngine, LinesPassedOverByTheRequiredTextGiveWhatEachLinesMatchGives) {
    constexpr size_t kReadEdge = 256 * 1024;
    // Filler up to at, then a line that starts before and holds the rest.
    auto fillTo = [](std::string &bytes, size_t at) {
        for (int i = 0; bytes.size() + 40 < at; ++i) bytes += "INFO filler " + std::to_string(i) + " error-free\n";
        bytes += std::string(at - bytes.size() - 1, '.') + "\n";
    };
    using namespace std::string_literals;
    std::string bytes = "ERROR first\r\nINFO one\r\nERRORS x\nerror lower case\nERROR\n"
                        "INFO \xff bad ERROR-free\nERROR \xfe bad value\nE\0RROR nul\nERROR n\0ul\n"
                        "xA\xE2\x84\xAA" "ER kelvin\nINFO\tERROR\ttab\nERRORERROR double\n"
                        "ERROR \xE2\x82\xAC euro\n"s;
    bytes += std::string("INFO \0 nul ahead\n", 17);
    fillTo(bytes, kReadEdge - 3);
    bytes += "ERROR cut mid-text\n"; // "ERR" before the edge, "OR" after
    fillTo(bytes, 2 * kReadEdge - 20);
    bytes += "INFO a line cut at the edge, then ERROR after it\n";
    fillTo(bytes, 3 * kReadEdge);
    bytes += "ERROR at the edge\r\n";
    for (int i = 0; i < 3000; ++i) bytes += i % 7 ? "plain line " + std::to_string(i) + "\n" : "ERROR " + std::to_string(i) + "\n";
    bytes += "ERROR last";
    const char *patterns[] = {
        "ERROR +(\\S+)", "(?i)error +(\\S+)", "ERROR(.*)", "ERROR\\s+(\\S*)", "ERROR$()", "ERROR[^x](.)",
        "ERR(?=OR )(.*)", "ERROR(?<=ERROR)(.)", "(?i)ak(.*)", "ERRORS?(.*)", "(?s)ERROR(.*)", "^ERROR (.*)$",
        "FATAL|ERROR (.*)",
    };
    int table = 0;
    for (const char *pattern : patterns) {
        SCOPED_TRACE(pattern);
        const std::string name = "Pass" + std::to_string(table++);
        const std::string file = path(name + ".log");
        writeFile(file, bytes);
        const std::string metafile =
            metafileFor(name, "//SOURCE FILE '" + file + "' TAILRESTARTFROMTOP FileMonitorFrequency=1", pattern);
        // Each line on its own, as the ordinary road takes it.
        const wpalog::MetafileResult spec = wpalog::readMetafile(metafile);
        ASSERT_TRUE(spec.ok()) << spec.error;
        std::string error;
        std::unique_ptr<wpalog::RecordMatcher> matcher = wpalog::RecordMatcher::build(*spec.table, error);
        std::unique_ptr<wpalog::TextDecoder> decoder = wpalog::TextDecoder::open("", error);
        ASSERT_TRUE(matcher && decoder) << error;
        wpalog::MatchScratch scratch;
        std::vector<std::string> expected, values;
        int32_t lineCount = 0;
        for (size_t at = 0, end; (end = bytes.find('\n', at)) != std::string::npos; at = end + 1) {
            std::string_view line(bytes.data() + at, end - at);
            if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
            ++lineCount;
            if (matcher->match(decoder->decode(line), values, scratch)) expected.push_back(values.at(0));
        }
        {
            std::lock_guard<std::mutex> lock(traceMutex);
            traceLines.clear();
        }
        recorder.clear();
        loadReady(metafile, name);
        EXPECT_TRUE(seesLines(expected, file)) << lines(recorder.all(), file).size() << " of " << expected.size();
        ASSERT_TRUE(caughtUp(file));
        EXPECT_EQ(onlyFileRecordInt(72), static_cast<int32_t>(expected.size())); // matched
        EXPECT_EQ(onlyFileRecordInt(80), lineCount - static_cast<int32_t>(expected.size())); // not matched
        EXPECT_EQ(onlyFileRecordInt(88), lineCount); // processed
        unsigned count = 0;
        WPAP_LogFileRegExStatistics_00 *filters = nullptr;
        ASSERT_EQ(api().regexStatistics(handle_, 0, &count, &filters), 0);
        int64_t tries = -1;
        for (unsigned i = 0; i < count; ++i)
            if (filters[i].tableName == name) tries = filters[i].filterCount;
        api().freeRegexStatistics(&filters);
        EXPECT_EQ(tries, lineCount);
        EXPECT_TRUE(traced({file, "line 6", "no valid text"}));
        EXPECT_TRUE(traced({file, "line 8", "NUL bytes"}));
        // The last line is a record once its end comes.
        append(file, " more\n");
        matcher->match(decoder->decode(std::string_view("ERROR last more")), values, scratch) ? expected.push_back(values.at(0))
                                                                                              : void();
        EXPECT_TRUE(seesLines(expected, file));
        ASSERT_EQ(api().flushTable(handle_, name.c_str()), 0);
    }
}

// ---- records of several lines ---------------------------------------------------------------

// The end expression the agent writes for a three-line format (a word, "ERROR:", two lines of
// anything) and a two-line one (BEGIN and a word); the filters tell which took the record and
// show the whole of it.
const std::string kRecordSet = "//RECORDSET 3 END(0,regex,(?m)^[ \t]*\\S+ +ERROR:\\r?\\n.*\\r?\\n.*[ \t]*\\r?\\n|"
                               "^[ \t]*BEGIN\\r?\\n\\S+[ \t]*\\r?\\n|\\r?\\n)\n";
const std::string kRecordFilters = "Record Z 256 +FILTER={ScanRegEx(0,^()[ \t]*(\\S+) +ERROR:\\r?\\n(.*)\\r?\\n(.*)[ \t]*()$),"
                                   "REPLACEFIRST(T:$0) OR ScanRegEx(0,^()[ \t]*BEGIN\\r?\\n(\\S+)[ \t]*()$),"
                                   "REPLACEFIRST(B:$0) OR MatchRegEx(0,(?s)^(.*)$),REPLACEFIRST(L:$1)}\n";

std::string recordMetafile(const std::string &table, const std::string &sourceLine,
                           const std::string &recordSet = kRecordSet, const std::string &filters = kRecordFilters) {
    return "//APPL TST\n//NAME " + table + " E\n" + sourceLine + "\n" + recordSet + "//ATTRIBUTES NEWLINE\n" + filters;
}

std::string readAll(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// One file through changes; after each the records so far.  The poll interval is long: a held
// record waits for its next lines here, and only the end of its file's data lets it go.
TEST_F(LogEngine, LinesJoinIntoRecordsAsTheRecordSetSays) {
    const std::string file = path("multi.log");
    writeFile(file, "");
    loadReady(recordMetafile("Multi", "//SOURCE FILE '" + file + "' TAILRESTARTFROMTOP FileMonitorFrequency=60"),
              "Multi");
    std::vector<std::string> expected;
    struct Step {
        const char *what;
        std::function<void()> change;
        std::vector<std::string> more;
    };
    const Step steps[] = {
        {"a two-line record and a line", [&] { append(file, "BEGIN\nw1\nplain\n"); }, {"B:BEGIN\nw1", "L:plain"}},
        {"a three-line record", [&] { append(file, "x ERROR:\none\ntwo three\n"); }, {"T:x ERROR:\none\ntwo three"}},
        {"records back to back", [&] { append(file, "BEGIN\nw2\nBEGIN\nw3\n"); }, {"B:BEGIN\nw2", "B:BEGIN\nw3"}},
        {"a first line is held", [&] { append(file, "BEGIN\n"); }, {}},
        {"and joined by the line appended later", [&] { append(file, "w4\n"); }, {"B:BEGIN\nw4"}},
        {"a held line that the next does not continue", [&] { append(file, "BEGIN\nnot one\n"); },
         {"L:BEGIN", "L:not one"}},
        {"a record in two writes, the second line's end last",
         [&] {
             append(file, "y ERROR:\nmid");
             std::this_thread::sleep_for(std::chrono::milliseconds(50));
             append(file, "dle\nend");
             std::this_thread::sleep_for(std::chrono::milliseconds(50));
             append(file, "\n");
         },
         {"T:y ERROR:\nmiddle\nend"}},
        {"CR LF", [&] { append(file, "BEGIN\r\nw5\r\nz\r\n"); }, {"B:BEGIN\nw5", "L:z"}},
        {"a record held when the file is truncated goes out as it is",
         [&] {
             append(file, "t ERROR:\nonly\n");
             ASSERT_TRUE(caughtUp(file));
             std::this_thread::sleep_for(std::chrono::milliseconds(100));
             EXPECT_EQ(lines(recorder.all()).size(), expected.size()) << "held";
             ASSERT_EQ(truncate(file.c_str(), 0), 0);
             append(file, "w6\n");
         },
         {"L:t ERROR:", "L:only", "L:w6"}},
        {"no record joins lines of two files",
         [&] {
             append(file, "BEGIN\n");
             ASSERT_TRUE(caughtUp(file));
             ASSERT_EQ(rename(file.c_str(), path("multi.log.1").c_str()), 0);
             writeFile(file, "w7\n");
         },
         {"L:BEGIN", "L:w7"}},
        {"a last line without LF, held, then the file deleted",
         [&] {
             append(file, "BEGIN\nw8");
             ASSERT_TRUE(caughtUp(file));
             ASSERT_EQ(unlink(file.c_str()), 0);
         },
         {"B:BEGIN\nw8"}},
    };
    for (const Step &step : steps) {
        SCOPED_TRACE(step.what);
        step.change();
        expected.insert(expected.end(), step.more.begin(), step.more.end());
        ASSERT_TRUE(seesLines(expected)) << ::testing::PrintToString(lines(recorder.all()));
        if (access(file.c_str(), F_OK) == 0) {
            ASSERT_TRUE(caughtUp(file));
        }
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_EQ(lines(recorder.all()), expected) << "nothing twice";
}

// A record of complete lines held while its file does not grow goes out after one poll
// interval; a line that comes later is a record of its own.
TEST_F(LogEngine, AHeldRecordGoesOutOncePollIntervalAfterItsFileLastGrew) {
    const std::string file = path("settle.log");
    writeFile(file, "");
    loadReady(recordMetafile("Settle", "//SOURCE FILE '" + file + "' TAIL FileMonitorFrequency=1"), "Settle");
    append(file, "BEGIN\n");
    const auto written = std::chrono::steady_clock::now();
    ASSERT_TRUE(seesLines({"L:BEGIN"}));
    EXPECT_GE(std::chrono::steady_clock::now() - written, std::chrono::milliseconds(900));
    append(file, "w1\n");
    EXPECT_TRUE(seesLines({"L:BEGIN", "L:w1"}));
    // A last line without LF is not complete: it waits, and the record with it.
    append(file, "BEGIN\nw2");
    ASSERT_TRUE(caughtUp(file));
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    EXPECT_EQ(lines(recorder.all()).size(), 2u);
    append(file, "\n");
    EXPECT_TRUE(seesLines({"L:BEGIN", "L:w1", "B:BEGIN\nw2"}));
}

// Records, not lines, are counted and tried; a record that matches no filter goes to the
// UNMATCHLOG as read (CR LF inside kept), ended by one LF.
TEST_F(LogEngine, RecordsAreCountedTriedAndWrittenUnmatchedWhole) {
    const std::string file = path("count.log");
    const std::string unmatched = path("count.unmatched");
    writeFile(file, "BEGIN\r\nw1\r\nx ERROR:\nl1\nl2\nBEGIN\nw2\n");
    loadReady(recordMetafile("Count",
                             "//SOURCE FILE '" + file + "' TAILRESTARTFROMTOP UNMATCHLOG='" + unmatched +
                                 "' FileMonitorFrequency=60",
                             kRecordSet, "Record Z 256 +FILTER={ScanRegEx(0,^()[ \t]*BEGIN\\r?\\n(w2)[ \t]*()$),REPLACEFIRST($2)}\n"),
              "Count");
    ASSERT_TRUE(seesLines({"w2"}));
    ASSERT_TRUE(caughtUp(file));
    EXPECT_TRUE(eventually([&] { return readAll(unmatched) == "BEGIN\r\nw1\nx ERROR:\nl1\nl2\n"; })) << readAll(unmatched);
    EXPECT_EQ(onlyFileRecordInt(72), 1); // matched
    EXPECT_EQ(onlyFileRecordInt(80), 2); // not matched
    EXPECT_EQ(onlyFileRecordInt(88), 3); // processed
    unsigned count = 0;
    WPAP_LogFileRegExStatistics_00 *filters = nullptr;
    ASSERT_EQ(api().regexStatistics(handle_, 0, &count, &filters), 0);
    ASSERT_EQ(count, 1u);
    int64_t tries = 0;
    memcpy(&tries, reinterpret_cast<char *>(filters) + 48, sizeof tries);
    EXPECT_EQ(tries, 3);
    api().freeRegexStatistics(&filters);
}

// A line of more than 1 MiB before its LF is cut there and its rest skipped, with records of
// one line or of several; a record stops short of 1 MiB, the next line starting the next.
TEST_F(LogEngine, ALineOrRecordOverTheBoundIsCutAndLaterLinesStillCome) {
    constexpr size_t kBound = 1024 * 1024;
    const std::string none = "Record Z 256 +FILTER={MatchRegEx(0,^next),REPLACEFIRST(next)}\n";
    struct Case {
        const char *table;
        std::string recordSet;
        std::string text;
        std::string unmatched;
    } cases[] = {
        {"LongLine", "", std::string(kBound + 100, 'a') + "\nnext\n", std::string(kBound, 'a') + "\n"},
        {"LongLineInRecords", kRecordSet, "BEGIN\n" + std::string(kBound + 100, 'a') + "\nnext\n",
         "BEGIN\n" + std::string(kBound, 'a') + "\n"},
        {"LongRecord", "//RECORDSET 3 END(0,regex,(?m)^END$)\n",
         std::string(600000, 'a') + "\n" + std::string(600000, 'b') + "\nEND\nnext\nEND\n",
         std::string(600000, 'a') + "\n" + std::string(600000, 'b') + "\nEND\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.table);
        recorder.clear();
        const std::string file = path(std::string(c.table) + ".log");
        const std::string unmatched = path(std::string(c.table) + ".unmatched");
        writeFile(file, c.text);
        loadReady(recordMetafile(c.table,
                                 "//SOURCE FILE '" + file + "' TAILRESTARTFROMTOP UNMATCHLOG='" + unmatched +
                                     "' FileMonitorFrequency=60",
                                 c.recordSet, none),
                  c.table);
        EXPECT_TRUE(seesLines({"next"}));
        EXPECT_TRUE(eventually([&] { return readAll(unmatched).size() == c.unmatched.size(); }));
        EXPECT_TRUE(readAll(unmatched) == c.unmatched);
        ASSERT_EQ(api().flushTable(handle_, c.table), 0);
    }
    EXPECT_EQ(tracedCount("is longer than 1048576 bytes"), 2u);
}

// ---- tables, handles, results ---------------------------------------------------------------

TEST_F(LogEngine, ASecondTableOfALoadedNameIsRefusedUntilItIsFlushed) {
    const std::string metafile = metafileFor("Twice", "//SOURCE FILE '" + path("t.log") + "'");
    ASSERT_EQ(load(metafile), 0);
    EXPECT_EQ(load(metafile), WPAP_RC_ERROR);
    // The first 32 characters name the table.
    const std::string longName(40, 'L');
    ASSERT_EQ(load(metafileFor(longName, "//SOURCE FILE '" + path("u.log") + "'")), 0);
    EXPECT_EQ(load(metafileFor(longName.substr(0, 32) + "other", "//SOURCE FILE '" + path("v.log") + "'")), 1);
    EXPECT_TRUE(traced({"Twice", "loaded already"}));
    EXPECT_EQ(load("//APPL X\n//NAME Broken E\n//NOSUCH thing\n"), WPAP_RC_ERROR);
    EXPECT_TRUE(traced({"metafile refused", "line 3"}));
    EXPECT_EQ(load(metafileFor("Codepage", "//SOURCE FILE '" + path("w.log") + "' codepage=NO-SUCH-PAGE")), 1);
    EXPECT_EQ(api().flushTable(handle_, "Twice"), 0);
    EXPECT_EQ(api().flushTable(handle_, "Twice"), WPAP_RC_NO_SUCH_TABLE);
    EXPECT_EQ(load(metafile), 0);
}

TEST_F(LogEngine, AStaleOrForeignHandleAnswersSixEverywhere) {
    void *stale = handle_;
    ASSERT_EQ(api().stop(handle_), 0);
    handle_ = nullptr;
    int foreign = 0;
    const std::string metafile = metafileFor("Stale", "//SOURCE FILE '/tmp/x'");
    for (void *handle : {stale, static_cast<void *>(&foreign), static_cast<void *>(nullptr)}) {
        unsigned count = 0;
        WPAP_MonitoredFileInfo_01 *files = nullptr;
        WPAP_LogFileRegExStatistics_00 *filters = nullptr;
        EXPECT_EQ(api().loadMetafile(handle, metafile.c_str(), static_cast<int>(metafile.size() + 1)), 6);
        EXPECT_EQ(api().stop(handle), 6);
        EXPECT_EQ(api().registerStatus(handle, recordStatus), 6);
        EXPECT_EQ(api().registerData(handle, recordData), 6);
        EXPECT_EQ(api().fileStatus(handle, 1, &count, &files), 6);
        EXPECT_EQ(api().regexStatistics(handle, 0, &count, &filters), 6);
        EXPECT_EQ(api().flushTable(handle, "Stale"), 6);
        EXPECT_EQ(api().allStarted(handle), 6);
        EXPECT_EQ(api().tableStarted(handle, "Stale"), 6);
        EXPECT_EQ(api().wakeAll(handle), 6);
        void *copy = handle;
        EXPECT_EQ(api().flushAll(&copy), 6);
    }
    // A later engine never takes an earlier one's handle.
    void *later = nullptr;
    ASSERT_EQ(api().start(&later, 2), 0);
    EXPECT_NE(later, stale);
    EXPECT_EQ(api().allStarted(stale), 6);
    EXPECT_EQ(api().flushAll(&later), 0);
    EXPECT_EQ(later, nullptr);
}

template <typename T> T at(const void *record, size_t offset) {
    T value;
    memcpy(&value, static_cast<const char *>(record) + offset, sizeof value);
    return value;
}

std::string textAt(const void *record, size_t offset) {
    const char *text = at<const char *>(record, offset);
    return text ? text : "<null>";
}

TEST_F(LogEngine, StatusRecordsReadAtTheirByteOffsets) {
    const std::string file = path("rec.log");
    writeFile(file, "ERR 1\nok\nERR 2\n");
    loadReady("//APPL TST\n//NAME Records E\n//SOURCE FILE '" + file +
                  "' TAILRESTARTFROMTOP codepage=ISO-8859-1 FileMonitorFrequency=1\n"
                  "//SOURCE FILE '/var/log/far.log' RemoteLog=Y SSH_HOSTNAME='127.0.0.1' SSH_PORT='1' "
                  "SSH_USERID='bob' SSH_PASSWORD='secret'\n"
                  "//ATTRIBUTES NEWLINE\n"
                  "Code Z 16 +FILTER={MatchRegEx(0,^ERR (1)$),REPLACEFIRST(one) OR MatchRegEx(0,^ERR (\\d)$),"
                  "REPLACEFIRST($1)}\n",
              "Records");
    ASSERT_TRUE(seesLines({"one", "2"}));
    struct stat info {};
    ASSERT_EQ(stat(file.c_str(), &info), 0);
    unsigned count = 0;
    WPAP_MonitoredFileInfo_01 *records = nullptr;
    ASSERT_TRUE(eventually([&] {
        EXPECT_EQ(api().fileStatus(handle_, 1, &count, &records), 0);
        const bool caughtUp = count == 2 && at<int64_t>(records, 96) == info.st_size;
        if (!caughtUp) api().freeFileStatus(&records);
        return caughtUp;
    }));
    const char *local = reinterpret_cast<const char *>(records);
    const char *remote = local + 136;
    EXPECT_EQ(at<int32_t>(local, 0), 1);
    EXPECT_EQ(textAt(local, 8), "Records");
    EXPECT_EQ(textAt(local, 16), file);
    EXPECT_EQ(textAt(local, 24), "<null>");
    EXPECT_EQ(at<int32_t>(local, 32), 1);
    EXPECT_EQ(at<int32_t>(local, 36), 0);
    EXPECT_EQ(at<int64_t>(local, 40), info.st_size);
    EXPECT_EQ(at<int64_t>(local, 56), info.st_mtime);
    EXPECT_EQ(at<int64_t>(local, 72), 2);
    EXPECT_EQ(at<int64_t>(local, 80), 1);
    EXPECT_EQ(at<int64_t>(local, 88), 3);
    EXPECT_EQ(textAt(local, 104), "ISO-8859-1");
    EXPECT_EQ(textAt(local, 112), "");
    // The remote source, whose host refuses the connection: listed, offline, nothing read.
    EXPECT_EQ(at<int32_t>(remote, 0), 1);
    EXPECT_EQ(textAt(remote, 16), "/var/log/far.log");
    EXPECT_EQ(at<int32_t>(remote, 32), 4);
    EXPECT_EQ(at<int32_t>(remote, 36), 4);
    EXPECT_EQ(at<int64_t>(remote, 88), 0);
    EXPECT_EQ(textAt(remote, 112), "127.0.0.1");
    EXPECT_EQ(textAt(remote, 120), "1");
    EXPECT_EQ(textAt(remote, 128), "bob");
    api().freeFileStatus(&records);
    EXPECT_EQ(records, nullptr);
    EXPECT_TRUE(recorder.waitFor([](const std::vector<Seen> &seen) {
        return statuses(seen, "/var/log/far.log") == std::vector<int>{WPAP_STATUS_SOURCE_OFFLINE};
    })) << "a remote source is reported offline once";

    WPAP_LogFileRegExStatistics_00 *filters = nullptr;
    ASSERT_EQ(api().regexStatistics(handle_, 0, &count, &filters), 0);
    ASSERT_EQ(count, 2u);
    const char *first = reinterpret_cast<const char *>(filters);
    const char *second = first + 104;
    EXPECT_EQ(textAt(first, 8), "Code");
    EXPECT_EQ(textAt(first, 16), "Records");
    EXPECT_EQ(at<int32_t>(first, 24), 0);
    EXPECT_EQ(at<int32_t>(second, 24), 1);
    EXPECT_EQ(at<int64_t>(first, 48), 3);  // tried on every line
    EXPECT_EQ(at<int64_t>(first, 56), 1);
    EXPECT_EQ(at<int64_t>(first, 64), 2);
    EXPECT_EQ(at<int64_t>(second, 48), 2); // tried where the first failed
    EXPECT_EQ(at<int64_t>(second, 56), 1);
    EXPECT_GT(at<int64_t>(first, 72), 0);
    EXPECT_GE(at<int64_t>(first, 40), 0);
    EXPECT_GE(at<int32_t>(first, 88), at<int32_t>(first, 92));
    EXPECT_EQ(textAt(first, 96), "^ERR (1)$");
    EXPECT_EQ(textAt(second, 96), "^ERR (\\d)$");
    api().freeRegexStatistics(&filters);
    EXPECT_EQ(filters, nullptr);
}

// ---- flush and stop under concurrent callbacks ------------------------------------------------

// The agent flushes under a lock its callbacks take: a callback blocked on it must not hold the
// flush up, no callback may begin once the flush returned, and status 2 comes last.
TEST_F(LogEngine, FlushNeverWaitsForACallbackAndStatusTwoComesLast) {
    for (bool all : {false, true}) {
        recorder.clear();
        const std::string file = path(all ? "busy-all.log" : "busy.log");
        writeFile(file, "");
        std::mutex agentLock;
        std::atomic<bool> flushReturned{false};
        std::atomic<int> inFlight{0};
        std::atomic<int> begunAfterFlush{0};
        std::atomic<int> endReports{0};
        std::atomic<bool> endReportSawCallbacksInFlight{false};
        {
            std::lock_guard<std::mutex> lock(hookMutex);
            callbackHook = [&](bool isData, int status) {
                if (!isData && status == WPAP_STATUS_TABLE_OFFLINE) {
                    ++endReports;
                    if (inFlight.load() != 0) endReportSawCallbacksInFlight = true;
                    return;
                }
                if (flushReturned) ++begunAfterFlush;
                ++inFlight;
                std::lock_guard<std::mutex> hold(agentLock);
                --inFlight;
            };
        }
        loadReady(metafileFor("Busy", "//SOURCE FILE '" + file + "' FileMonitorFrequency=1"), "Busy");
        std::atomic<bool> writing{true};
        std::thread writer([&] {
            for (int i = 0; writing; ++i) append(file, "line " + std::to_string(i) + "\n");
        });
        ASSERT_TRUE(recorder.waitFor([](const std::vector<Seen> &seen) { return lines(seen).size() > 50; }));
        {
            std::unique_lock<std::mutex> lock(agentLock);
            ASSERT_TRUE(eventually([&] { return inFlight.load() > 0; })); // a callback waits for us
            if (all) {
                ASSERT_EQ(api().flushAll(&handle_), 0);
                EXPECT_EQ(handle_, nullptr);
            } else {
                ASSERT_EQ(api().flushTable(handle_, "Busy"), 0);
            }
            flushReturned = true;
        }
        EXPECT_TRUE(recorder.waitFor([](const std::vector<Seen> &seen) {
            return !seen.empty() && !seen.back().isData && seen.back().status == WPAP_STATUS_TABLE_OFFLINE;
        }));
        writing = false;
        writer.join();
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        EXPECT_EQ(begunAfterFlush.load(), 0);
        EXPECT_EQ(endReports.load(), 1);
        EXPECT_FALSE(endReportSawCallbacksInFlight.load());
        const std::vector<Seen> seen = recorder.all();
        EXPECT_TRUE(!seen.back().isData && seen.back().status == WPAP_STATUS_TABLE_OFFLINE);
        EXPECT_EQ(seen.back().table, "Busy");
        {
            std::lock_guard<std::mutex> lock(hookMutex);
            callbackHook = nullptr;
        }
        if (!all) continue;
        ASSERT_EQ(api().start(&handle_, 2), 0);
        ASSERT_EQ(api().registerStatus(handle_, recordStatus), 0);
        ASSERT_EQ(api().registerData(handle_, recordData), 0);
    }
}

// After a stop the threads end on their own, calling nothing more.
TEST_F(LogEngine, AfterAStopNoCallbackComesAndTheThreadsEnd) {
    std::thread([] {}).join(); // a sanitizer's own thread starts with the first thread
    const int before = threadCount();
    const std::string file = path("stop.log");
    writeFile(file, "");
    std::mutex agentLock;
    std::atomic<bool> stopped{false};
    std::atomic<int> begunAfterStop{0};
    {
        std::lock_guard<std::mutex> lock(hookMutex);
        callbackHook = [&](bool, int) {
            if (stopped) ++begunAfterStop;
            std::lock_guard<std::mutex> hold(agentLock);
        };
    }
    loadReady(metafileFor("StopA", "//SOURCE FILE '" + file + "' FileMonitorFrequency=1"), "StopA");
    loadReady(metafileFor("StopB", "//SOURCE FILE REGEX='" + dir_ + "/^stop' FileMonitorFrequency=1"), "StopB");
    std::atomic<bool> writing{true};
    std::thread writer([&] {
        for (int i = 0; writing; ++i) append(file, "line " + std::to_string(i) + "\n");
    });
    ASSERT_TRUE(recorder.waitFor([](const std::vector<Seen> &seen) { return lines(seen).size() > 50; }));
    {
        std::lock_guard<std::mutex> lock(agentLock);
        ASSERT_EQ(api().stop(handle_), 0);
        stopped = true;
    }
    handle_ = nullptr;
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    writing = false;
    writer.join();
    // A callback the engine began just before the stop may reach the hook only after it, at
    // most one per reader (two here); an engine that went on calling back would count the
    // writer's lines of 300 ms.
    EXPECT_LE(begunAfterStop.load(), 2);
    // (At most as many as before: a thread that was ending when they were counted may be gone.)
    EXPECT_TRUE(eventually([&] { return threadCount() <= before; })) << threadCount() << " threads, " << before
                                                                     << " before";
}

// The process's threads, each with whether it has SIGHUP, SIGINT, SIGPIPE and SIGTERM blocked.
// The name a thread of this process gave itself.
std::string threadName(const std::string &tid) {
    std::ifstream in("/proc/self/task/" + tid + "/comm");
    std::string name;
    std::getline(in, name);
    return name;
}

std::map<std::string, bool> threadsBlockingTheAgentsSignals() {
    const unsigned long long wanted = (1ull << (SIGHUP - 1)) | (1ull << (SIGINT - 1)) | (1ull << (SIGPIPE - 1)) |
                                      (1ull << (SIGTERM - 1));
    std::map<std::string, bool> threads;
    DIR *tasks = opendir("/proc/self/task");
    if (!tasks) return threads;
    while (dirent *entry = readdir(tasks)) {
        if (entry->d_name[0] == '.') continue;
        std::ifstream status(std::string("/proc/self/task/") + entry->d_name + "/status");
        std::string line;
        while (std::getline(status, line))
            if (line.rfind("SigBlk:", 0) == 0)
                threads[entry->d_name] = (std::stoull(line.substr(7), nullptr, 16) & wanted) == wanted;
    }
    closedir(tasks);
    return threads;
}

// A stop right after a flush (the agent stops the engine of a deleted group): the flushed
// table's status 2, held back by a callback in flight, never comes.
TEST_F(LogEngine, AStopCallsOffTheEndReportOfATableFlushedBefore) {
    const std::string file = path("flushstop.log");
    writeFile(file, "");
    std::mutex agentLock;
    std::atomic<int> inFlight{0};
    std::atomic<int> endReports{0};
    {
        std::lock_guard<std::mutex> lock(hookMutex);
        callbackHook = [&](bool isData, int status) {
            if (!isData && status == WPAP_STATUS_TABLE_OFFLINE) {
                ++endReports;
                return;
            }
            ++inFlight;
            std::lock_guard<std::mutex> hold(agentLock);
            --inFlight;
        };
    }
    loadReady(metafileFor("FlushStop", "//SOURCE FILE '" + file + "' FileMonitorFrequency=1"), "FlushStop");
    {
        std::unique_lock<std::mutex> lock(agentLock);
        append(file, "held\n");
        ASSERT_TRUE(eventually([&] { return inFlight.load() > 0; }));
        ASSERT_EQ(api().flushTable(handle_, "FlushStop"), 0);
        ASSERT_EQ(api().stop(handle_), 0);
        handle_ = nullptr;
    }
    ASSERT_TRUE(eventually([&] { return inFlight.load() == 0; }));
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_EQ(endReports.load(), 0);
}

TEST_F(LogEngine, ReaderThreadsBlockTheSignalsTheAgentHandles) {
    const std::string file = path("mask.log");
    writeFile(file, "");
    const std::map<std::string, bool> before = threadsBlockingTheAgentsSignals();
    loadReady(metafileFor("Mask", "//SOURCE FILE '" + file + "'"), "Mask");
    // The reader (a busy machine may start it after the table was reported ready).  Where an
    // earlier test of the process left the engine's reader threads running, none starts: then
    // the engine's own threads (named "wpa-log") are the ones to look at.
    std::map<std::string, bool> started;
    EXPECT_TRUE(eventually([&] {
        started.clear();
        for (const auto &thread : threadsBlockingTheAgentsSignals())
            if (!before.count(thread.first) || threadName(thread.first) == "wpa-log") started.insert(thread);
        return !started.empty();
    }));
    for (const auto &thread : started) EXPECT_TRUE(thread.second) << "thread " << thread.first;
}

// ---- the cost of many files -----------------------------------------------------------------

// The processor time (ns) of the engine's threads in this process, each read from the thread's
// own clock (exact, where /proc's ticks are 10 ms).  A thread that ended is no longer counted.
long long engineThreadNanos() {
    long long nanos = 0;
    DIR *tasks = opendir("/proc/self/task");
    if (!tasks) return -1;
    while (dirent *entry = readdir(tasks)) {
        if (entry->d_name[0] == '.') continue;
        std::ifstream in(std::string("/proc/self/task/") + entry->d_name + "/comm");
        std::string name;
        if (!std::getline(in, name) || name != "wpa-log") continue;
        // The clock of thread tid, as the kernel encodes it: ~tid << 3, per thread, scheduler time.
        const auto tid = static_cast<clockid_t>(std::stoi(entry->d_name));
        timespec used {};
        if (clock_gettime(static_cast<clockid_t>((~tid) * 8) | 6, &used) == 0)
            nanos += used.tv_sec * 1000000000LL + used.tv_nsec;
    }
    closedir(tasks);
    return nanos;
}

using testsupport::processNanos;
using testsupport::TailOfFiles;

// The consumer of the cost tests: it counts records and keeps nothing, as tail's output is
// only counted, so that what the engine's threads pay is the engine's.
std::atomic<size_t> countedRecords{0};
int countData(const char *, const char *, const char *, const char *, const WPAP_Pair *, int) {
    countedRecords.fetch_add(1, std::memory_order_relaxed);
    return 0;
}
size_t dataRecords() { return countedRecords.load(std::memory_order_relaxed); }

using testsupport::CostWindows;

// Writes with write() and measures the engine's threads and tail over it: false when the
// lines (how many the writes give) did not all come to both.  A test measures three windows
// and judges their median (see CostWindows).
bool measureWindow(CostWindows &costs, const TailOfFiles &tail, const std::function<void()> &write, long long lines) {
    const long long tailSaw = tail.lines();
    const size_t engineSaw = dataRecords();
    const long long engineBefore = engineThreadNanos(), tailBefore = processNanos(tail.pid());
    write();
    const bool all = eventually(
        [&] { return tail.lines() >= tailSaw + lines && dataRecords() == engineSaw + static_cast<size_t>(lines); }, 90);
    costs.add(engineThreadNanos() - engineBefore, processNanos(tail.pid()) - tailBefore);
    return all;
}

// tail -F and the engine (a pattern source over files, its records counted) both follow every
// file once a marker line into first came out of both.
void awaitBothFollowing(TailOfFiles &tail, const std::string &first) {
    int markers = 0;
    ASSERT_TRUE(eventually(
        [&] {
            if (tail.lines() > 0) return true;
            append(first, "ready\n");
            ++markers;
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
            return false;
        },
        30));
    ASSERT_TRUE(eventually([&] { return dataRecords() == size_t(markers); }, 30)) << dataRecords() << " of " << markers;
}

// Files of one folder, made empty.
std::vector<std::string> emptyFiles(const std::string &folder, const char *prefix, int count) {
    EXPECT_EQ(mkdir(folder.c_str(), 0700), 0);
    std::vector<std::string> files;
    for (int i = 0; i < count; ++i) {
        char name[32];
        snprintf(name, sizeof name, "/%s%04d.log", prefix, i);
        files.push_back(folder + name);
        writeFile(files.back(), "");
    }
    return files;
}

// A write to one file wakes its reader alone, and the readers of many files share a few
// threads: a line into each of a thousand files of one folder costs the engine's threads
// (measured exactly, with their own clocks) at most 3x what it costs tail -F.
TEST_F(LogEngine, ALineIntoEachOfAThousandFilesCostsAboutWhatTailPays) {
    if (access("/usr/bin/tail", X_OK) != 0) GTEST_SKIP() << "tail is not installed";
    constexpr int kFiles = 1000;
    const std::vector<std::string> files = emptyFiles(path("many"), "f", kFiles);
    countedRecords = 0;
    ASSERT_EQ(api().registerData(handle_, countData), 0);
    loadReady(metafileFor("Many", "//SOURCE FILE REGEX='" + path("many") + "/^f.*\\.log$' TAIL"), "Many", 90);
    TailOfFiles tail(files);
    ASSERT_GT(tail.pid(), 0);
    ASSERT_NO_FATAL_FAILURE(awaitBothFollowing(tail, files[0]));
    CostWindows costs("engine");
    for (int round = 0; round < CostWindows::kWindows; ++round) {
        const std::string line = "line " + std::to_string(round) + "\n";
        ASSERT_TRUE(measureWindow(costs, tail, [&] { for (const std::string &file : files) append(file, line); }, kFiles))
            << "tail " << tail.lines() << " lines, engine " << dataRecords() << " records";
    }
    std::printf("%s for %d lines\n", costs.shown().c_str(), kFiles);
    RecordProperty("costs", costs.shown());
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__) // the engine alone is instrumented there
    EXPECT_TRUE(costs.within(3)) << costs.shown();
#endif
}

// One busy file beside a thousand quiet ones in its folder: its reader alone works for its
// lines, so 200 lines a second cost the engine at most 3x what they cost tail -F (a reader
// woken by every write of the folder paid a second of processor time per second).
TEST_F(LogEngine, ABusyFileBesideAThousandQuietOnesCostsAboutWhatTailPays) {
    if (access("/usr/bin/tail", X_OK) != 0) GTEST_SKIP() << "tail is not installed";
    constexpr int kFiles = 1000;
    const std::vector<std::string> files = emptyFiles(path("quiet"), "q", kFiles);
    const std::string busy = files[kFiles / 2];
    countedRecords = 0;
    ASSERT_EQ(api().registerData(handle_, countData), 0);
    loadReady(metafileFor("Busy", "//SOURCE FILE REGEX='" + path("quiet") + "/^q.*\\.log$' TAIL"), "Busy", 90);
    TailOfFiles tail(files);
    ASSERT_GT(tail.pid(), 0);
    ASSERT_NO_FATAL_FAILURE(awaitBothFollowing(tail, busy));
    // 200 lines a second for two seconds, each written on its own.
    constexpr int kLines = 400;
    CostWindows costs("engine");
    for (int round = 0; round < CostWindows::kWindows; ++round) {
        ASSERT_TRUE(measureWindow(
            costs, tail,
            [&] {
                const auto start = std::chrono::steady_clock::now();
                for (int i = 0; i < kLines; ++i) {
                    std::this_thread::sleep_until(start + std::chrono::milliseconds(5 * i));
                    append(busy, "busy " + std::to_string(i) + "\n");
                }
            },
            kLines))
            << "tail " << tail.lines() << " lines, engine " << dataRecords() << " records";
    }
    std::printf("%s for %d lines of one file beside %d\n", costs.shown().c_str(), kLines, kFiles - 1);
    RecordProperty("costs", costs.shown());
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__) // the engine alone is instrumented there
    EXPECT_TRUE(costs.within(3)) << costs.shown();
#endif
}

// The data callback of the next test: records counted by source, and one source's records
// held (the consumer is slow) from a count on until another source's first record came.
std::mutex heldMutex;
std::condition_variable heldChanged;
std::map<std::string, int> recordsOf;
std::string heldSource;
int holdFrom = 0;
bool heldWaitedTooLong = false;
int holdingData(const char *, const char *, const char *source, const char *, const WPAP_Pair *, int) {
    std::unique_lock<std::mutex> lock(heldMutex);
    const std::string name = source ? source : "";
    const int count = ++recordsOf[name];
    heldChanged.notify_all();
    if (name == heldSource && count == holdFrom &&
        !heldChanged.wait_for(lock, std::chrono::seconds(10), [&] { return recordsOf.size() > 1; }))
        heldWaitedTooLong = true;
    return 0;
}

// A file that grew by much is read on by one of the pool's threads while another waits for the
// watch: a line into a second file comes while the first one's read still goes on (here held
// up by a slow consumer), not only after it.
TEST_F(LogEngine, ALongReadOfOneFileDoesNotHoldUpTheLinesOfAnother) {
    const std::string big = path("big.log"), small = path("small.log");
    writeFile(big, "");
    writeFile(small, "");
    {
        std::lock_guard<std::mutex> lock(heldMutex);
        recordsOf.clear();
        heldSource = big;
        holdFrom = 30000; // in the read's second chunk at least (20 bytes a line, 256 KiB a chunk)
        heldWaitedTooLong = false;
    }
    ASSERT_EQ(api().registerData(handle_, holdingData), 0);
    loadReady(metafileFor("Long", "//SOURCE FILE REGEX='" + dir_ + "/^(big|small)\\.log$' TAIL"), "Long");
    std::string lines;
    for (int i = 0; i < 40000; ++i) lines += "big line " + std::to_string(100000 + i) + "\n";
    append(big, lines);
    {
        std::unique_lock<std::mutex> lock(heldMutex);
        ASSERT_TRUE(heldChanged.wait_for(lock, std::chrono::seconds(30), [&] { return recordsOf[big] >= holdFrom; }))
            << recordsOf[big] << " records of the big file";
    }
    append(small, "small line\n");
    std::unique_lock<std::mutex> lock(heldMutex);
    EXPECT_TRUE(heldChanged.wait_for(lock, std::chrono::seconds(30), [&] { return recordsOf[big] == 40000; }));
    EXPECT_FALSE(heldWaitedTooLong) << "the small file's line came only after the big file's read";
    EXPECT_EQ(recordsOf[small], 1);
}

// Over the open-file budget a file is not opened: it shows unreadable (2) until a place is free.
TEST_F(LogEngine, FilesOverTheOpenFileBudgetAreRefusedUntilAPlaceIsFree) {
    setenv("WPAP_MAX_OPEN_FILES", "3", 1);
    struct Unset {
        ~Unset() { unsetenv("WPAP_MAX_OPEN_FILES"); }
    } unset;
    for (int i = 0; i < 5; ++i) writeFile(path("b" + std::to_string(i) + ".log"), "");
    loadReady(metafileFor("Budget", "//SOURCE FILE REGEX='" + dir_ + "/^b.*\\.log$' FileMonitorFrequency=1"), "Budget");
    auto byStatus = [&] {
        std::map<int32_t, std::vector<std::string>> found;
        unsigned count = 0;
        WPAP_MonitoredFileInfo_01 *records = nullptr;
        if (api().fileStatus(handle_, 1, &count, &records) != 0) return found;
        for (unsigned i = 0; i < count; ++i) found[records[i].fileStatus].push_back(records[i].fileName);
        api().freeFileStatus(&records);
        return found;
    };
    constexpr int32_t kOverBudget = 5; // the File_Status of a file not opened for the budget
    std::map<int32_t, std::vector<std::string>> seen;
    ASSERT_TRUE(eventually([&] {
        seen = byStatus();
        return seen[0].size() == 3 && seen[kOverBudget].size() == 2;
    })) << seen[0].size() << " open, " << seen[kOverBudget].size() << " over the budget";
    {
        std::lock_guard<std::mutex> lock(traceMutex);
        EXPECT_TRUE(std::any_of(traceLines.begin(), traceLines.end(), [](const std::string &line) {
            return line.find("files open already (WPAP_MAX_OPEN_FILES)") != std::string::npos;
        }));
    }
    // Files let go free their places: the refused ones are opened and read.
    ASSERT_EQ(unlink(seen[0][0].c_str()), 0);
    ASSERT_EQ(unlink(seen[0][1].c_str()), 0);
    for (const std::string &refused : seen[kOverBudget]) append(refused, "now read\n");
    for (const std::string &refused : seen[kOverBudget]) EXPECT_TRUE(seesLines({"now read"}, refused)) << refused;
}

// ---- resuming where the readers stood ------------------------------------------------------

// A writer that appends "<prefix><n>" lines every few milliseconds, opening the file by name for
// each line (so that it follows a rotation at once) without creating it: a line waits while
// the name is missing, so none is lost.
class ContinuousWriter {
public:
    ContinuousWriter(std::string file, std::string prefix, int pauseMilliseconds = 2)
        : file_(std::move(file)), prefix_(std::move(prefix)), pause_(pauseMilliseconds),
          thread_([this] { run(); }) {}
    ~ContinuousWriter() { stop(); }
    int stop() {
        stop_ = true;
        if (thread_.joinable()) thread_.join();
        return written_;
    }
    int written() const { return written_; }

private:
    void run() {
        while (!stop_) {
            const std::string line = prefix_ + std::to_string(written_.load()) + "\n";
            const int fd = open(file_.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
            if (fd < 0) {
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
                continue;
            }
            const bool whole = write(fd, line.data(), line.size()) == static_cast<ssize_t>(line.size());
            close(fd);
            if (whole) ++written_;
            std::this_thread::sleep_for(std::chrono::milliseconds(pause_));
        }
    }
    const std::string file_;
    const std::string prefix_;
    const int pause_;
    std::atomic<bool> stop_{false};
    std::atomic<int> written_{0};
    std::thread thread_;
};

// How often each number after the prefix came, over every source of the records seen.
std::map<int, int> countsOf(const std::vector<Seen> &seen, const std::string &prefix) {
    std::map<int, int> counts;
    for (const std::string &line : lines(seen))
        if (line.rfind(prefix, 0) == 0) ++counts[atoi(line.c_str() + prefix.size())];
    return counts;
}

// Every number from first to written-1 came once, no other: what is wrong, else empty.
std::string onceEach(const std::map<int, int> &counts, int first, int written) {
    std::string wrong;
    int lost = 0, doubled = 0;
    for (int n = first; n < written; ++n) {
        auto found = counts.find(n);
        if (found == counts.end()) ++lost;
        else if (found->second > 1) ++doubled;
    }
    for (const auto &entry : counts)
        if (entry.first < first || entry.first >= written) ++doubled;
    if (lost || doubled)
        wrong = std::to_string(lost) + " lost, " + std::to_string(doubled) + " doubled or foreign of " +
                std::to_string(written - first);
    return wrong;
}

class LogEngineResume : public LogEngine {
protected:
    // Waits until every line the writer wrote came (or the bound passed); what is wrong.
    std::string allOnce(const std::string &prefix, int first, int written) {
        recorder.waitFor(
            [&](const std::vector<Seen> &seen) {
                return static_cast<int>(countsOf(seen, prefix).size()) >= written - first;
            },
            10);
        std::this_thread::sleep_for(std::chrono::milliseconds(300)); // a doubled line would come by now
        return onceEach(countsOf(recorder.all(), prefix), first, written);
    }
    void restartEngine() {
        ASSERT_EQ(api().stop(handle_), 0);
        ASSERT_EQ(api().start(&handle_, 2), 0);
        ASSERT_EQ(api().registerStatus(handle_, recordStatus), 0);
        ASSERT_EQ(api().registerData(handle_, recordData), 0);
    }
};

// A table flushed and loaded again, or whose engine was stopped and started again, goes on
// where its reader stood: none of a continuous writer's lines is lost, none comes twice, with
// each start rule (from the end, as TAIL; from the top, as a catch-up of the whole file).
TEST_F(LogEngineResume, AReloadedTableGoesOnWhereItsReaderStood) {
    for (const char *option : {"TAIL", "TAILRESTARTFROMTOP"}) {
        SCOPED_TRACE(option);
        recorder.clear();
        const std::string table = std::string("Resume") + option;
        const std::string file = path(table + ".log");
        writeFile(file, "before the load\n");
        const std::string metafile = metafileFor(table, "//SOURCE FILE '" + file + "' " + option);
        loadReady(metafile, table);
        ContinuousWriter writer(file, "n");
        for (int round = 0; round < 4; ++round) {
            std::this_thread::sleep_for(std::chrono::milliseconds(300));
            if (round == 2) {
                restartEngine();
            } else {
                ASSERT_EQ(api().flushTable(handle_, table.c_str()), 0);
                std::this_thread::sleep_for(std::chrono::milliseconds(100)); // lines go on meanwhile
            }
            loadReady(metafile, table);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        const int written = writer.stop();
        EXPECT_EQ(allOnce("n", 0, written), "");
        const std::vector<std::string> all = lines(recorder.all());
        const long before = std::count(all.begin(), all.end(), std::string("before the load"));
        EXPECT_EQ(before, option == std::string("TAIL") ? 0 : 1);
        ASSERT_EQ(api().flushTable(handle_, table.c_str()), 0);
    }
}

// A file that is new under the name, or shorter than where the reader stood, is read from its
// start at the next load; a table whose positions were forgotten starts as a first load does.
TEST_F(LogEngineResume, ANewOrTruncatedFileIsReadFromItsStartAndForgottenPositionsStartAnew) {
    ASSERT_NE(dlsym(mainLibrary().library, "WPAP_ForgetTablePositions"), nullptr);
    auto forget = reinterpret_cast<decltype(&WPAP_ForgetTablePositions)>(
        dlsym(mainLibrary().library, "WPAP_ForgetTablePositions"));
    const std::string file = path("again.log");
    writeFile(file, "old\n");
    const std::string metafile = metafileFor("Again", "//SOURCE FILE '" + file + "' TAIL");
    loadReady(metafile, "Again");
    append(file, "one\n");
    ASSERT_TRUE(seesLines({"one"}));
    ASSERT_TRUE(caughtUp(file));

    ASSERT_EQ(api().flushTable(handle_, "Again"), 0);
    append(file, "meanwhile\n");
    loadReady(metafile, "Again");
    EXPECT_TRUE(seesLines({"one", "meanwhile"}));
    ASSERT_TRUE(caughtUp(file));

    ASSERT_EQ(api().flushTable(handle_, "Again"), 0);
    writeFile(path("new.log"), "new first\n");
    ASSERT_EQ(rename(path("new.log").c_str(), file.c_str()), 0);
    loadReady(metafile, "Again");
    EXPECT_TRUE(seesLines({"one", "meanwhile", "new first"}));
    ASSERT_TRUE(caughtUp(file));

    ASSERT_EQ(api().flushTable(handle_, "Again"), 0);
    ASSERT_EQ(truncate(file.c_str(), 0), 0);
    append(file, "short\n");
    loadReady(metafile, "Again");
    EXPECT_TRUE(seesLines({"one", "meanwhile", "new first", "short"}));
    ASSERT_TRUE(caughtUp(file));

    ASSERT_EQ(api().flushTable(handle_, "Again"), 0);
    append(file, "while removed\n");
    // The reader of the flushed table lets its file go as it ends; then nothing is known.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    ASSERT_EQ(forget("Again"), 0);
    loadReady(metafile, "Again");
    append(file, "after\n");
    EXPECT_TRUE(seesLines({"one", "meanwhile", "new first", "short", "after"}));
    EXPECT_EQ(forget(nullptr), WPAP_RC_ERROR);
}

// A file that a named source and a pattern source of one table both follow is read by each, also
// after the table was loaded again.
TEST_F(LogEngineResume, AFileOfTwoSourcesIsReadByEach) {
    const std::string file = path("dup.log");
    writeFile(file, "");
    const std::string metafile = "//APPL TST\n//NAME Dup E\n//SOURCE FILE '" + file + "' TAIL\n//SOURCE FILE REGEX='" +
                                 dir_ + "/^dup' TAIL\n//ATTRIBUTES NEWLINE\nLine Z 256 +FILTER={MatchRegEx(0,^(.*)$),"
                                 "REPLACEFIRST($1)}\nRemoteHost H 64\n";
    loadReady(metafile, "Dup");
    append(file, "x\n");
    EXPECT_TRUE(seesLines({"x", "x"}));
    ASSERT_TRUE(caughtUp(file));
    ASSERT_EQ(api().flushTable(handle_, "Dup"), 0);
    append(file, "y\n");
    loadReady(metafile, "Dup");
    EXPECT_TRUE(seesLines({"x", "x", "y", "y"}));
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_EQ(lines(recorder.all()).size(), 4u);
}

// A file renamed away and back is the file being read: it shows open again at once, without
// waiting for a record.
TEST_F(LogEngine, AFileRenamedAwayAndBackShowsOpenAgainAtOnce) {
    const std::string file = path("back.log");
    const std::string away = path("away.log");
    writeFile(file, "");
    loadReady(metafileFor("Back", "//SOURCE FILE '" + file + "' TAIL FileMonitorFrequency=1"), "Back");
    append(file, "one\n");
    ASSERT_TRUE(seesLines({"one"}));
    ASSERT_EQ(rename(file.c_str(), away.c_str()), 0);
    ASSERT_TRUE(recorder.waitFor([&](const std::vector<Seen> &seen) { return statuses(seen, file).size() == 2; }));
    EXPECT_TRUE(eventually([&] { return onlyFileRecordInt(offsetof(WPAP_MonitoredFileInfo_01, fileStatus)) == 1; }));
    ASSERT_EQ(rename(away.c_str(), file.c_str()), 0);
    EXPECT_TRUE(recorder.waitFor([&](const std::vector<Seen> &seen) { return statuses(seen, file).size() == 3; }, 5));
    EXPECT_EQ(statuses(recorder.all(), file),
              (std::vector<int>{WPAP_STATUS_SOURCE_AVAILABLE, WPAP_STATUS_SOURCE_OFFLINE, WPAP_STATUS_SOURCE_AVAILABLE}));
    EXPECT_EQ(onlyFileRecordInt(offsetof(WPAP_MonitoredFileInfo_01, fileStatus)), 0);
    append(file, "two\n");
    EXPECT_TRUE(seesLines({"one", "two"}));
}

// A file renamed away is still read: a write to it under its new name wakes its reader (the
// poll interval here is far longer than the wait).
TEST_F(LogEngine, AWriteToAFileRenamedAwayWakesItsReader) {
    const std::string file = path("moved.log");
    const std::string away = path("moved.log.1");
    writeFile(file, "");
    loadReady(metafileFor("Moved", "//SOURCE FILE '" + file + "' TAIL FileMonitorFrequency=60"), "Moved");
    ASSERT_EQ(rename(file.c_str(), away.c_str()), 0);
    ASSERT_TRUE(recorder.waitFor([&](const std::vector<Seen> &seen) { return statuses(seen, file).size() == 2; }, 5));
    append(away, "after the move\n");
    EXPECT_TRUE(seesLines({"after the move"}, file));
}

// logrotate's create with a dated name that the pattern still matches: the renamed file is the
// file that was read, known by device and inode, so no line of a continuous writer comes twice
// (nor is lost) over two rotations.
TEST_F(LogEngineResume, APatternSourceReadsEveryLineOnceThroughLogrotateCreateWithDateext) {
    if (access("/usr/sbin/logrotate", X_OK) != 0) GTEST_SKIP() << "logrotate is not installed";
    const std::string file = path("app.log");
    writeFile(file, "");
    const std::string config = path("rotate.conf");
    writeFile(config, file + " {\n  create\n  dateext\n  dateformat -%Y%m%d-%s\n  extension .log\n  rotate 5\n"
                             "  missingok\n}\n");
    loadReady(metafileFor("Rotated", "//SOURCE FILE REGEX='" + dir_ + "/^app.*\\.log$' TAIL FileMonitorFrequency=1"),
              "Rotated");
    ContinuousWriter writer(file, "r");
    for (int round = 0; round < 2; ++round) {
        std::this_thread::sleep_for(std::chrono::milliseconds(700));
        const std::string command = "logrotate -f -s '" + path("rotate.state") + "' '" + config + "' 2>&1";
        ASSERT_EQ(system(command.c_str()), 0) << command;
        std::this_thread::sleep_for(std::chrono::milliseconds(1100)); // the names differ by their second
    }
    const int written = writer.stop();
    EXPECT_EQ(allOnce("r", 0, written), "");
    int rotated = 0;
    if (DIR *listing = opendir(dir_.c_str())) {
        while (dirent *entry = readdir(listing))
            if (std::string(entry->d_name).rfind("app-", 0) == 0) ++rotated;
        closedir(listing);
    }
    EXPECT_EQ(rotated, 2);
}

// The numbers after prefix in the lines of the files of dir whose names begin with name.
std::set<int> numbersInFiles(const std::string &dir, const std::string &name, const std::string &prefix) {
    std::set<int> numbers;
    if (DIR *listing = opendir(dir.c_str())) {
        while (dirent *entry = readdir(listing)) {
            if (std::string(entry->d_name).rfind(name, 0) != 0) continue;
            std::ifstream in(dir + "/" + entry->d_name, std::ios::binary);
            for (std::string line; std::getline(in, line);)
                if (line.rfind(prefix, 0) == 0) numbers.insert(atoi(line.c_str() + prefix.size()));
        }
        closedir(listing);
    }
    return numbers;
}

// Under copytruncate: every number that the files (the copies and the file) hold came once; a
// line written between the copy and the truncation is in no file (logrotate lost it) and came
// at most once, as the reader of the file read it or not; nothing else came.
std::string onceEachUnderCopytruncate(const std::map<int, int> &counts, const std::set<int> &inFiles, int written) {
    int lost = 0, doubled = 0, foreign = 0;
    for (const int n : inFiles) {
        const auto found = counts.find(n);
        if (found == counts.end()) ++lost;
    }
    for (const auto &[n, count] : counts) {
        if (n < 0 || n >= written) ++foreign;
        else if (count > 1) ++doubled;
    }
    if (!lost && !doubled && !foreign) return "";
    return std::to_string(lost) + " lost, " + std::to_string(doubled) + " doubled, " + std::to_string(foreign) +
           " foreign of " + std::to_string(written) + " (" + std::to_string(inFiles.size()) + " in the files)";
}

// logrotate's copytruncate under a pattern source that matches the copies too: each copy is a
// new file holding lines the reader of the original read already; it is known by its first
// bytes and read on from where the original's reader stood, so no line of a continuous writer
// comes twice, nor is one the files hold lost, over several rotations, the copies renamed on
// each time.
TEST_F(LogEngineResume, APatternSourceReadsEveryLineOnceThroughLogrotateCopytruncate) {
    if (access("/usr/sbin/logrotate", X_OK) != 0) GTEST_SKIP() << "logrotate is not installed";
    constexpr int kRotations = 5;
    const std::string file = path("app.log");
    writeFile(file, "");
    const std::string config = path("rotate.conf");
    writeFile(config, file + " {\n  copytruncate\n  rotate 10\n  nocompress\n  missingok\n}\n");
    loadReady(metafileFor("Copied", "//SOURCE FILE REGEX='" + dir_ + "/^app\\.log' TAIL FileMonitorFrequency=1"),
              "Copied");
    ContinuousWriter writer(file, "c");
    for (int round = 0; round < kRotations; ++round) {
        std::this_thread::sleep_for(std::chrono::milliseconds(400));
        const std::string command = "logrotate -f -s '" + path("rotate.state") + "' '" + config + "' 2>&1";
        ASSERT_EQ(system(command.c_str()), 0) << command;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(400));
    const int written = writer.stop();
    ASSERT_EQ(access(path("app.log." + std::to_string(kRotations)).c_str(), F_OK), 0);
    const std::set<int> inFiles = numbersInFiles(dir_, "app.log", "c");
    ASSERT_GT(inFiles.size(), static_cast<size_t>(written - kRotations * 10)); // a few lost by logrotate at most
    recorder.waitFor(
        [&](const std::vector<Seen> &seen) { return countsOf(seen, "c").size() >= inFiles.size(); }, 10);
    std::this_thread::sleep_for(std::chrono::milliseconds(1500)); // a copy read again would come by now
    EXPECT_EQ(onceEachUnderCopytruncate(countsOf(recorder.all(), "c"), inFiles, written), "");
}

// ---- copies of a pattern source's files (logrotate's copytruncate) -----------------------------

// A pattern source over f.log*, with a hard link to f.log in another folder: a write or a
// truncation through the link raises no event where the reader watches, and the poll is an
// hour away, so the lines written so stay unread until a write by name wakes the reader (as
// lines written just before logrotate's copy and truncation can be).
class LogEngineCopies : public LogEngine {
protected:
    void SetUp() override {
        LogEngine::SetUp();
        file_ = path("f.log");
        link_ = path("other/f.log");
        writeFile(file_, "");
        ASSERT_EQ(mkdir(path("other").c_str(), 0700), 0);
        ASSERT_EQ(link(file_.c_str(), link_.c_str()), 0);
        const std::string table = ::testing::UnitTest::GetInstance()->current_test_info()->name();
        loadReady(metafileFor(table.substr(0, 32), "//SOURCE FILE REGEX='" + dir_ +
                                                       "/^f\\.log' TAIL FileMonitorFrequency=3600"),
                  table.substr(0, 32));
    }
    // count lines "<prefix><n> ..." of 25 bytes each.
    static std::string linesOf(const std::string &prefix, int count) {
        std::string text;
        for (int i = 0; i < count; ++i) {
            std::string line = prefix + std::to_string(i) + " of a followed file";
            text += line + std::string(24 - std::min<size_t>(line.size(), 24), '.') + "\n";
        }
        return text;
    }
    // Lines A (read by the original's reader), then lines U written through the link (unread).
    void readThenUnread(const std::string &read, const std::string &unread) {
        append(file_, read);
        ASSERT_TRUE(caughtUp(file_));
        append(link_, unread);
    }
    // Truncated through the link (unseen), then a line by name, which shows the truncation.
    void truncateThenWrite(const std::string &after) {
        ASSERT_EQ(truncate(link_.c_str(), 0), 0);
        append(file_, after);
    }
    // Every line of texts came once, from any source, and no more within 2.5 s (a copy is
    // decided within 2 s).
    ::testing::AssertionResult seesEachOnce(const std::vector<std::string> &texts) {
        std::vector<std::string> expected;
        for (const std::string &text : texts)
            for (size_t at = 0; at < text.size();) {
                const size_t end = text.find('\n', at);
                expected.push_back(text.substr(at, end - at));
                at = end + 1;
            }
        std::sort(expected.begin(), expected.end());
        auto sorted = [](const std::vector<Seen> &seen) {
            std::vector<std::string> all = lines(seen);
            std::sort(all.begin(), all.end());
            return all;
        };
        recorder.waitFor([&](const std::vector<Seen> &seen) { return sorted(seen) == expected; });
        std::this_thread::sleep_for(std::chrono::milliseconds(2500));
        const std::vector<std::string> got = sorted(recorder.all());
        if (got == expected) return ::testing::AssertionSuccess();
        std::map<std::string, int> difference;
        for (const std::string &line : got) ++difference[line];
        for (const std::string &line : expected) --difference[line];
        std::string shown;
        int over = 0, missing = 0;
        for (const auto &[line, count] : difference) {
            if (count == 0) continue;
            (count > 0 ? over : missing) += std::abs(count);
            if (over + missing <= 8) shown += "\"" + line + "\" " + (count > 0 ? "+" : "") + std::to_string(count) + "; ";
        }
        return ::testing::AssertionFailure() << over << " lines over, " << missing << " missing: " << shown;
    }
    std::string copyOfFile() {
        std::ifstream in(file_, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }
    std::string file_;
    std::string link_;
};

// The copy appears while its original is still read (and not yet truncated): it waits for the
// truncation, then is read from where the original's reader stood: the lines the original's
// reader never read come from the copy, the others not again.
TEST_F(LogEngineCopies, ACopySeenBeforeTheTruncationIsReadOnFromWhereTheOriginalStood) {
    const std::string read = linesOf("a", 80), unread = linesOf("u", 3);
    readThenUnread(read, unread);
    writeFile(path("f.log.1"), copyOfFile());
    std::this_thread::sleep_for(std::chrono::milliseconds(300)); // the copy's reader looked at it
    truncateThenWrite("after\n");
    EXPECT_TRUE(seesEachOnce({read, unread, "after\n"}));
    append(path("f.log.1"), "appended to the copy\n"); // read on as any file
    EXPECT_TRUE(seesEachOnce({read, unread, "after\n", "appended to the copy\n"}));
}

// The copy is seen only after its original's reader saw the truncation (and read on in the
// truncated file): it is known by the original's first bytes as they were before.
TEST_F(LogEngineCopies, ACopySeenAfterTheTruncationIsKnownByTheOriginalAsItWas) {
    const std::string read = linesOf("a", 80), unread = linesOf("u", 3);
    readThenUnread(read, unread);
    writeFile(path("other/f.log.1"), copyOfFile());
    truncateThenWrite("after 1\nafter 2\n");
    ASSERT_TRUE(recorder.waitFor([&](const std::vector<Seen> &seen) { return lines(seen, file_).size() == 82; }));
    ASSERT_EQ(rename(path("other/f.log.1").c_str(), path("f.log.1").c_str()), 0);
    EXPECT_TRUE(seesEachOnce({read, unread, "after 1\nafter 2\n"}));
}

// A copy seen while it is being written (empty, then shorter than the original's print, then
// shorter than where the original's reader stands) is decided once it is whole.
TEST_F(LogEngineCopies, ACopyBeingWrittenIsDecidedOnceItHoldsEnough) {
    const std::string read = linesOf("a", 80), unread = linesOf("u", 3);
    readThenUnread(read, unread);
    const std::string copy = copyOfFile();
    const int fd = open(path("f.log.1").c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0);
    size_t at = 0;
    for (const size_t end : {size_t{0}, size_t{10}, size_t{600}, size_t{1500}, copy.size()}) {
        ASSERT_EQ(write(fd, copy.data() + at, end - at), static_cast<ssize_t>(end - at));
        at = end;
        std::this_thread::sleep_for(std::chrono::milliseconds(250));
    }
    close(fd);
    truncateThenWrite("after\n");
    EXPECT_TRUE(seesEachOnce({read, unread, "after\n"}));
}

// New files that are no copies are read from their start, at once: other bytes, the original's
// first 40 bytes and then others, an empty file whose first line comes later; and two new files
// of the same short line, neither truncated (within the two seconds a copy is waited for).
TEST_F(LogEngineCopies, ANewFileThatIsNoCopyIsReadFromItsStart) {
    const std::string read = linesOf("a", 80);
    append(file_, read);
    ASSERT_TRUE(caughtUp(file_));
    writeFile(path("f.log.other"), "other 1\nother 2\n");
    writeFile(path("f.log.same40"), read.substr(0, 40) + " and then other bytes\n");
    writeFile(path("f.log.empty"), "");
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    append(path("f.log.empty"), "late first line\n");
    EXPECT_TRUE(seesLines({"other 1", "other 2"}, path("f.log.other"), 1.5));
    EXPECT_TRUE(seesLines({read.substr(0, 25 - 1), read.substr(25, 40 - 25) + " and then other bytes"},
                          path("f.log.same40"), 1.5));
    EXPECT_TRUE(seesLines({"late first line"}, path("f.log.empty"), 1.5));
    writeFile(path("f.log.twin1"), "started\n");
    writeFile(path("f.log.twin2"), "started\n");
    EXPECT_TRUE(seesLines({"started"}, path("f.log.twin1"), 3));
    EXPECT_TRUE(seesLines({"started"}, path("f.log.twin2"), 3));
}

// A file shorter than the least print (64 bytes) is known only by a copy equal to it: that copy
// is not read again, a new file of its bytes and more is read from its start.
TEST_F(LogEngineCopies, AShortFilesCopyIsOnlyAFileEqualToIt) {
    append(file_, "s1\ns2\n");
    ASSERT_TRUE(caughtUp(file_));
    writeFile(path("f.log.1"), "s1\ns2\n");
    writeFile(path("f.log.more"), "s1\ns2\nmore\n");
    ASSERT_EQ(truncate(file_.c_str(), 0), 0);
    append(file_, "s3\n");
    EXPECT_TRUE(seesEachOnce({"s1\ns2\n", "s3\n", "s1\ns2\nmore\n"}));
    EXPECT_EQ(lines(recorder.all(), path("f.log.1")), std::vector<std::string>{});
}

// ---- remote sources over SSH ------------------------------------------------------------------

// A file on the loopback OpenSSH server, followed over SSH with the server's own test user.
class LogEngineRemote : public LogEngineResume {
protected:
    void SetUp() override {
        const std::string why = sshtest::whyNoServer();
        if (!why.empty()) GTEST_SKIP() << why;
        LogEngineResume::SetUp();
        server_ = std::make_unique<sshtest::SshServer>();
        ASSERT_TRUE(server_->start()) << server_->error();
        setenv("SSH_KNOWN_HOSTS_FILE", path("known_hosts").c_str(), 1);
        file_ = server_->home() + "/app.log";
    }
    void TearDown() override {
        LogEngineResume::TearDown();
        server_.reset();
        unsetenv("SSH_KNOWN_HOSTS_FILE");
    }
    std::string remoteSource(const std::string &start) const {
        return "//SOURCE FILE '" + file_ + "' " + start +
               " FileMonitorFrequency=1 RemoteLog=Y SSH_HOSTNAME='127.0.0.1' SSH_PORT='" +
               std::to_string(server_->port()) + "' SSH_USERID='" + server_->user() + "' SSH_PUB_KEYFILE='" +
               server_->publicKeyFile() + "' SSH_PRIV_KEYFILE='" + server_->privateKeyFile() + "'";
    }
    // The one monitored-file record: file type, status, position, size and the remote texts.
    struct Record {
        int32_t type = -1, status = -1;
        int64_t position = -1, size = -1;
        std::string host, port, user;
    };
    Record onlyRecord() {
        Record found;
        unsigned count = 0;
        WPAP_MonitoredFileInfo_01 *records = nullptr;
        if (api().fileStatus(handle_, 1, &count, &records) != 0 || count != 1) return found;
        found = {records[0].fileType, records[0].fileStatus, records[0].position, records[0].fileSize,
                 records[0].remoteHost ? records[0].remoteHost : "", records[0].remotePort ? records[0].remotePort : "",
                 records[0].remoteUser ? records[0].remoteUser : ""};
        api().freeFileStatus(&records);
        return found;
    }
    size_t linesSeen(const std::string &prefix) { return countsOf(recorder.all(), prefix).size(); }
    // The lines of a remote source: each look runs a command on the host, which a loaded host
    // makes slow, so the wait is longer than for a local file.
    ::testing::AssertionResult seesRemote(const std::vector<std::string> &expected, const std::string &source = "") {
        return seesLines(expected, source, 30);
    }

    std::unique_ptr<sshtest::SshServer> server_;
    std::string file_;
};

// A continuous writer on the remote file, a rotation by rename and create, a connection the
// server drops and a restart of the server: every line comes once, the source goes offline
// and comes back, and the status record shows the remote file.
TEST_F(LogEngineRemote, AFileFollowedOverSshThroughRotationAndLostConnectionsGivesEveryLineOnce) {
    writeFile(file_, "");
    loadReady(metafileFor("Remote", remoteSource("TAILRESTARTFROMTOP")), "Remote");
    ContinuousWriter writer(file_, "s", 5);
    auto more = [&](size_t by) {
        const size_t now = linesSeen("s");
        return eventually([&] { return linesSeen("s") >= now + by; }, 30);
    };
    ASSERT_TRUE(more(20)) << "no line came over SSH";
    // Rotation as logrotate's create does it: the name moves away and a new file takes it.
    ASSERT_EQ(rename(file_.c_str(), (file_ + ".1").c_str()), 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(20)); // the writer waits for the name meanwhile
    writeFile(file_ + ".new", "");
    ASSERT_EQ(rename((file_ + ".new").c_str(), file_.c_str()), 0);
    ASSERT_TRUE(more(20));
    // The server ends the connection; then it is stopped and started again.
    EXPECT_GT(server_->dropConnections(), 0);
    ASSERT_TRUE(more(20)) << "no line after the dropped connection";
    server_->dropConnections();
    server_->stop();
    std::this_thread::sleep_for(std::chrono::milliseconds(1500)); // at least one look finds no server
    ASSERT_TRUE(server_->restart()) << server_->error();
    ASSERT_TRUE(more(20)) << "no line after the server's restart";
    const int written = writer.stop();
    EXPECT_EQ(allOnce("s", 0, written), "");
    const std::vector<int> seen = statuses(recorder.all(), file_);
    std::string shown;
    for (int status : seen) shown += std::to_string(status) + " ";
    EXPECT_GE(std::count(seen.begin(), seen.end(), 0), 2) << "offline at each lost connection: " << shown;
    ASSERT_FALSE(seen.empty());
    EXPECT_EQ(seen.back(), 1);
    EXPECT_TRUE(eventually([&] {
        const Record r = onlyRecord();
        struct stat info {};
        return stat(file_.c_str(), &info) == 0 && r.position == info.st_size && r.size == info.st_size;
    }));
    const Record r = onlyRecord();
    EXPECT_EQ(r.type, 4);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.host, "127.0.0.1");
    EXPECT_EQ(r.port, std::to_string(server_->port()));
    EXPECT_EQ(r.user, server_->user());
    // Each record names its host.
    for (const Seen &s : recorder.all()) {
        if (!s.isData) continue;
        ASSERT_EQ(s.pairs.at(1), std::make_pair(std::string("RemoteHost"), std::string("127.0.0.1")));
    }
}

// A file that appears late is read from its start, a truncated one from its start again; a
// server whose host key changed is refused (and named in the trace) until its line is removed.
TEST_F(LogEngineRemote, ALateFileATruncationAndAChangedHostKey) {
    loadReady(metafileFor("RemoteLate", remoteSource("TAIL")), "RemoteLate");
    ASSERT_TRUE(eventually([&] { return onlyRecord().status == 1; }, 30)) << "missing, once the host answered";
    writeFile(file_, "a1\na2\n");
    ASSERT_TRUE(seesRemote({"a1", "a2"}));
    ASSERT_TRUE(caughtUp(file_));
    writeFile(file_, "b1\n");
    ASSERT_TRUE(seesRemote({"a1", "a2", "b1"}));
    server_->dropConnections();
    ASSERT_TRUE(server_->restartWithNewHostKey()) << server_->error();
    append(file_, "c1\n");
    ASSERT_TRUE(eventually([&] { return traced({"differs from the one recorded"}); }, 30));
    EXPECT_EQ(onlyRecord().status, 4);
    EXPECT_EQ(lines(recorder.all()), (std::vector<std::string>{"a1", "a2", "b1"}));
    // The operator removes the line: the new key is recorded and the reading goes on.
    ASSERT_EQ(unlink(path("known_hosts").c_str()), 0);
    EXPECT_TRUE(seesRemote({"a1", "a2", "b1", "c1"}));
}

// A remote pattern source: the files of the server's directory whose names match, each read
// over one connection as a source of its own.
class LogEngineRemotePattern : public LogEngineRemote {
protected:
    std::string remotePatternSource(const std::string &expression, const std::string &start,
                                    const std::string &port = "") const {
        return "//SOURCE FILE REGEX='" + server_->home() + "/" + expression + "' " + start +
               " FileMonitorFrequency=1 RemoteLog=Y SSH_HOSTNAME='127.0.0.1' SSH_PORT='" +
               (port.empty() ? std::to_string(server_->port()) : port) + "' SSH_USERID='" + server_->user() +
               "' SSH_PUB_KEYFILE='" + server_->publicKeyFile() + "' SSH_PRIV_KEYFILE='" + server_->privateKeyFile() +
               "'";
    }
    std::string remote(const std::string &name) const { return server_->home() + "/" + name; }
    // The monitored-file records by file name.
    std::map<std::string, Record> records() {
        std::map<std::string, Record> found;
        unsigned count = 0;
        WPAP_MonitoredFileInfo_01 *all = nullptr;
        if (api().fileStatus(handle_, 1, &count, &all) != 0) return found;
        for (unsigned i = 0; i < count; ++i)
            found[all[i].fileName] = {all[i].fileType, all[i].fileStatus, all[i].position, all[i].fileSize,
                                      all[i].remoteHost ? all[i].remoteHost : "",
                                      all[i].remotePort ? all[i].remotePort : "",
                                      all[i].remoteUser ? all[i].remoteUser : ""};
        api().freeFileStatus(&all);
        return found;
    }
};

// Two matching files, each with a continuous writer; one is rotated as logrotate's create with
// a dated name that the pattern still matches does it (renamed, a new file under the name), and
// the server drops the connection twice: every line comes once, none of a file the pattern does
// not match, and each file found shows as a remote source.
TEST_F(LogEngineRemotePattern, EveryMatchingFileIsFollowedThroughADatedRotationAndLostConnectionsEveryLineOnce) {
    const std::string app = remote("app.log");
    const std::string web = remote("app-web.log");
    const std::string other = remote("app.txt");
    writeFile(app, "");
    writeFile(web, "web before the load\n");
    writeFile(other, "");
    const std::string pattern = server_->home() + "/^app.*\\.log$";
    loadReady(metafileFor("RemotePattern", "//SOURCE FILE REGEX='" + pattern + "' TAIL FileMonitorFrequency=1 "
                                           "RemoteLog=Y SSH_HOSTNAME='127.0.0.1' SSH_PORT='" +
                                               std::to_string(server_->port()) + "' SSH_USERID='" + server_->user() +
                                               "' SSH_PUB_KEYFILE='" + server_->publicKeyFile() +
                                               "' SSH_PRIV_KEYFILE='" + server_->privateKeyFile() + "'"),
              "RemotePattern");
    // TAIL: both files were there when the host was first reached, so they are read from their end.
    ASSERT_TRUE(eventually([&] {
        auto all = records();
        return all[app].status == 0 && all[web].status == 0 && all[web].position == all[web].size;
    }, 30)) << "both files open";
    ContinuousWriter appWriter(app, "a", 5);
    ContinuousWriter webWriter(web, "w", 7);
    ContinuousWriter otherWriter(other, "o", 5);
    auto more = [&](size_t by) {
        const size_t now = linesSeen("a");
        return eventually([&] { return linesSeen("a") >= now + by; }, 30);
    };
    ASSERT_TRUE(more(20)) << "no line came over SSH";
    const std::string dated = remote("app-20240101-1.log");
    ASSERT_EQ(rename(app.c_str(), dated.c_str()), 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(20)); // the writer waits for the name meanwhile
    writeFile(app + ".new", "");
    ASSERT_EQ(rename((app + ".new").c_str(), app.c_str()), 0);
    ASSERT_TRUE(more(20));
    EXPECT_GT(server_->dropConnections(), 0);
    ASSERT_TRUE(more(20)) << "no line after the dropped connection";
    // A line written to the rotated file after its dated name was found is read on there.
    append(dated, "late in the rotated file\n");
    server_->dropConnections();
    ASSERT_TRUE(more(20)) << "no line after the second dropped connection";
    const int appWritten = appWriter.stop();
    const int webWritten = webWriter.stop();
    otherWriter.stop();
    EXPECT_EQ(allOnce("a", 0, appWritten), "");
    EXPECT_EQ(allOnce("w", 0, webWritten), "");
    const std::vector<Seen> seen = recorder.all();
    EXPECT_TRUE(countsOf(seen, "o").empty()) << "lines of a file the pattern does not match";
    const std::vector<std::string> all = lines(seen);
    EXPECT_EQ(std::count(all.begin(), all.end(), std::string("web before the load")), 0);
    EXPECT_EQ(std::count(all.begin(), all.end(), std::string("late in the rotated file")), 1);
    // Each record comes from its file, under its path, and names its host.
    for (const Seen &s : seen) {
        if (!s.isData) continue;
        ASSERT_EQ(s.pairs.at(1), std::make_pair(std::string("RemoteHost"), std::string("127.0.0.1")));
        const std::string &line = s.pairs.at(0).second;
        if (line[0] == 'w') {
            EXPECT_EQ(s.source, web);
        } else if (line[0] == 'a') {
            EXPECT_TRUE(s.source == app || s.source == dated) << s.source;
        }
    }
    // (Which reader hears of a dropped connection first depends on the moment: the connection is
    // shared, and the next command logs in again.)
    for (const std::string &file : {app, web, dated}) {
        const std::vector<int> reported = statuses(seen, file);
        ASSERT_FALSE(reported.empty()) << file;
        EXPECT_EQ(reported.back(), WPAP_STATUS_SOURCE_AVAILABLE) << file;
    }
    const std::map<std::string, Record> shown = records();
    EXPECT_EQ(shown.count(other), 0u);
    ASSERT_EQ(shown.count(pattern), 1u);
    EXPECT_EQ(shown.at(pattern).type, 4);
    EXPECT_EQ(shown.at(pattern).status, 0);
    for (const std::string &file : {app, web, dated}) {
        SCOPED_TRACE(file);
        ASSERT_EQ(shown.count(file), 1u);
        const Record &r = shown.at(file);
        EXPECT_EQ(r.type, 4);
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.host, "127.0.0.1");
        EXPECT_EQ(r.port, std::to_string(server_->port()));
        EXPECT_EQ(r.user, server_->user());
    }
    EXPECT_EQ(shown.size(), 4u);
    EXPECT_FALSE(traced({"not followed"}));
}

// Names with a blank, a quote, a line end and shell syntax are taken whole (the pattern lets "."
// match a line end); a file that comes late is read from its start; one that does not match is
// left alone.
TEST_F(LogEngineRemotePattern, OddNamesALateFileAndOneThatDoesNotMatch) {
    const std::string quoted = remote("it's a.log");
    const std::string broken = remote("two\nlines.log");
    writeFile(quoted, "q before\n");
    writeFile(broken, "");
    writeFile(remote("ignored.txt"), "");
    loadReady(metafileFor("RemoteOdd", remotePatternSource("(?s)^[^.].*\\.log$", "TAILRESTARTFROMTOP")), "RemoteOdd");
    ASSERT_TRUE(seesRemote({"q before"}, quoted));
    append(quoted, "q after\n");
    append(broken, "b one\n");
    append(remote("ignored.txt"), "never\n");
    EXPECT_TRUE(seesRemote({"q before", "q after"}, quoted));
    EXPECT_TRUE(seesRemote({"b one"}, broken));
    // A late file, and a rename of the quoted file to a name that matches: it is read on there.
    const std::string late = remote("late $(touch x) `id`.log");
    writeFile(late, "l first\nl second\n");
    const std::string renamed = remote("it's a\n2.log");
    ASSERT_TRUE(caughtUp(quoted));
    ASSERT_EQ(rename(quoted.c_str(), renamed.c_str()), 0);
    append(renamed, "q renamed\n");
    EXPECT_TRUE(seesRemote({"l first", "l second"}, late));
    EXPECT_TRUE(recorder.waitFor([&](const std::vector<Seen> &seen) {
        const std::vector<std::string> got = lines(seen);
        return std::count(got.begin(), got.end(), std::string("q renamed")) == 1;
    }));
    std::this_thread::sleep_for(std::chrono::milliseconds(1500)); // a doubled line would come by now
    const std::vector<std::string> got = lines(recorder.all());
    EXPECT_EQ(std::count(got.begin(), got.end(), std::string("q before")), 1);
    EXPECT_EQ(std::count(got.begin(), got.end(), std::string("q after")), 1);
    EXPECT_EQ(std::count(got.begin(), got.end(), std::string("q renamed")), 1);
    EXPECT_EQ(std::count(got.begin(), got.end(), std::string("never")), 0);
    EXPECT_NE(access(remote("x").c_str(), F_OK), 0) << "a name ran as a command";
    const std::map<std::string, Record> shown = records();
    for (const std::string &file : {quoted, broken, late, renamed}) {
        SCOPED_TRACE(file);
        ASSERT_EQ(shown.count(file), 1u);
        EXPECT_EQ(shown.at(file).type, 4);
    }
    EXPECT_EQ(shown.count(remote("ignored.txt")), 0u);
}

// A host that is not reached: the pattern's record is a remote source offline, reported once,
// and the table is ready without it.
TEST_F(LogEngineRemotePattern, AHostNotReachedShowsThePatternOffline) {
    loadReady(metafileFor("RemoteAway", remotePatternSource("^app.*\\.log$", "TAIL", "1")), "RemoteAway");
    const std::string pattern = server_->home() + "/^app.*\\.log$";
    ASSERT_TRUE(recorder.waitFor([&](const std::vector<Seen> &seen) { return !statuses(seen, pattern).empty(); }));
    std::this_thread::sleep_for(std::chrono::milliseconds(2500)); // more polls
    EXPECT_EQ(statuses(recorder.all(), pattern), std::vector<int>{WPAP_STATUS_SOURCE_OFFLINE});
    const std::map<std::string, Record> shown = records();
    ASSERT_EQ(shown.size(), 1u);
    ASSERT_EQ(shown.count(pattern), 1u);
    EXPECT_EQ(shown.at(pattern).type, 4);
    EXPECT_EQ(shown.at(pattern).status, 4);
    EXPECT_EQ(shown.at(pattern).port, "1");
    EXPECT_TRUE(traced({"cannot be reached"}));
    EXPECT_EQ(tracedCount("cannot be reached"), 1u);
}

// A pattern whose remote directory is not there yet: the pattern's record shows it missing
// until it comes, and the files in it are then read from their start.
TEST_F(LogEngineRemotePattern, ADirectoryThatComesLateIsListedOnceItIsThere) {
    const std::string directory = remote("later");
    const std::string pattern = directory + "/^x.*\\.log$";
    loadReady(metafileFor("RemoteLater", "//SOURCE FILE REGEX='" + pattern + "' TAIL FileMonitorFrequency=1 "
                                         "RemoteLog=Y SSH_HOSTNAME='127.0.0.1' SSH_PORT='" +
                                             std::to_string(server_->port()) + "' SSH_USERID='" + server_->user() +
                                             "' SSH_PUB_KEYFILE='" + server_->publicKeyFile() +
                                             "' SSH_PRIV_KEYFILE='" + server_->privateKeyFile() + "'"),
              "RemoteLater");
    ASSERT_TRUE(eventually([&] { return records()[pattern].status == 1; }, 30)) << "missing, once the host answered";
    EXPECT_TRUE(traced({"directory " + directory, "cannot be read"}));
    ASSERT_EQ(mkdir(directory.c_str(), 0755), 0);
    writeFile(directory + "/x1.log", "x first\n");
    EXPECT_TRUE(seesRemote({"x first"}, directory + "/x1.log"));
    EXPECT_EQ(records()[pattern].status, 0);
    EXPECT_EQ(records()[directory + "/x1.log"].type, 4);
}

// ---- the test builds ------------------------------------------------------------------------

TEST(LogEngineTestBuilds, EachLacksWhatItsNameSays) {
    EngineLibrary noFlush("wpa-test/libnfludp.so");
    EXPECT_EQ(noFlush.flushTable, nullptr);
    EXPECT_NE(noFlush.flushAll, nullptr);
    EXPECT_NE(noFlush.registerData, nullptr);
    EngineLibrary noData("wpa-test/libnrqudp.so");
    EXPECT_EQ(noData.registerData, nullptr);
    EXPECT_NE(noData.loadMetafile, nullptr);
    EXPECT_NE(noData.flushTable, nullptr);

    // Never ready: the readers run (status 3 comes), the polls answer 0.
    EngineLibrary neverReady("wpa-test/libnrdudp.so");
    ASSERT_NE(neverReady.start, nullptr);
    void *handle = nullptr;
    ASSERT_EQ(neverReady.start(&handle, 2), 0);
    recorder.clear();
    ASSERT_EQ(neverReady.registerStatus(handle, recordStatus), 0);
    const std::string metafile = metafileFor("Never", "//SOURCE FILE '/tmp/never-there.log'");
    ASSERT_EQ(neverReady.loadMetafile(handle, metafile.c_str(), static_cast<int>(metafile.size() + 1)), 0);
    ASSERT_TRUE(recorder.waitFor([](const std::vector<Seen> &seen) {
        for (const Seen &s : seen)
            if (s.status == WPAP_STATUS_TABLE_ACTIVE) return true;
        return false;
    }));
    EXPECT_EQ(neverReady.allStarted(handle), 0);
    EXPECT_EQ(neverReady.tableStarted(handle, "Never"), 0);
    EXPECT_EQ(neverReady.stop(handle), 0);
    EXPECT_EQ(neverReady.allStarted(handle), 6);
}

// ---- bursts ---------------------------------------------------------------------------------

// An engine whose consumer registered a burst end: each burst's records come one after another
// on one thread, then its end; no status, wait or other table's record in between.
class LogEngineBursts : public LogEngine {
protected:
    void SetUp() override {
        LogEngine::SetUp();
        ASSERT_NE(api().registerBurstEnd, nullptr);
        ASSERT_EQ(api().registerBurstEnd(handle_, recordBurstEnd), 0);
    }

    // The callbacks of one source, split into bursts (the records before each end); false (with
    // the reason) when a record is not followed by its burst's end before a status of the
    // source, a burst ends without records, or a burst's records come on another thread.
    static bool splitIntoBursts(const std::vector<Seen> &seen, const std::string &source,
                                std::vector<std::vector<std::string>> &bursts, std::string &why) {
        std::vector<std::string> open;
        std::thread::id thread{};
        for (const Seen &s : seen) {
            if (s.source != source) continue;
            if (s.isData) {
                if (!open.empty() && s.thread != thread) {
                    why = "a burst's records on two threads";
                    return false;
                }
                thread = s.thread;
                open.push_back(s.pairs.empty() ? "" : s.pairs[0].second);
            } else if (s.status == kBurstEnd) {
                if (open.empty()) {
                    why = "a burst end without records";
                    return false;
                }
                if (s.thread != thread) {
                    why = "a burst's end on another thread than its records";
                    return false;
                }
                bursts.push_back(std::move(open));
                open.clear();
            } else if (!open.empty()) {
                why = "status " + std::to_string(s.status) + " inside a burst";
                return false;
            }
        }
        if (!open.empty()) {
            why = std::to_string(open.size()) + " records without their burst's end";
            return false;
        }
        return true;
    }
};

// A file of several reads is several bursts, a line cut by a read's end whole in the next one;
// a line appended alone is a burst of one, ended before the reader waits; a truncation's held
// last line ends its burst before the source's status.
TEST_F(LogEngineBursts, EachReadIsABurstEndedBeforeTheReaderWaitsOrReportsAndNothingIsLostOrDoubled) {
    const std::string file = path("bursts.log");
    std::string text;
    std::vector<std::string> expected;
    // About 900 KiB: four reads of 256 KiB, lines of 77 bytes cut at every read's end.
    for (int i = 0; i < 12000; ++i) {
        char line[96];
        snprintf(line, sizeof line, "line %06d of a file read in bursts: %040d", i, i);
        expected.emplace_back(line);
        text += line;
        text += '\n';
    }
    writeFile(file, text);
    loadReady(metafileFor("Bursts", "//SOURCE FILE '" + file + "' TAILRESTARTFROMTOP FileMonitorFrequency=1"), "Bursts");
    auto burstsNow = [&](std::vector<std::vector<std::string>> &bursts, std::string &why) {
        bursts.clear();
        return splitIntoBursts(recorder.all(), file, bursts, why);
    };
    auto recordsOf = [](const std::vector<std::vector<std::string>> &bursts) {
        std::vector<std::string> all;
        for (const auto &burst : bursts) all.insert(all.end(), burst.begin(), burst.end());
        return all;
    };
    std::vector<std::vector<std::string>> bursts;
    std::string why;
    ASSERT_TRUE(eventually([&] { return burstsNow(bursts, why) && recordsOf(bursts).size() >= expected.size(); }))
        << why << ", " << recordsOf(bursts).size() << " records";
    EXPECT_EQ(recordsOf(bursts), expected);
    EXPECT_GE(bursts.size(), (text.size() + 256 * 1024 - 1) / (256 * 1024));

    // One line alone: a burst of one, ended at once.
    const size_t before = bursts.size();
    append(file, "alone\n");
    ASSERT_TRUE(eventually([&] { return burstsNow(bursts, why) && bursts.size() == before + 1; })) << why;
    EXPECT_EQ(bursts.back(), std::vector<std::string>{"alone"});

    // A last line without its line end goes out when the file is truncated: its burst ends
    // before anything else the reader does.
    append(file, "held last line");
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    writeFile(file, "after\n");
    ASSERT_TRUE(eventually([&] { return burstsNow(bursts, why) && recordsOf(bursts).size() == expected.size() + 3; }))
        << why;
    const std::vector<std::string> all = recordsOf(bursts);
    EXPECT_EQ(std::vector<std::string>(all.end() - 2, all.end()), (std::vector<std::string>{"held last line", "after"}));

    // Deleted: the source's status follows the end of its last burst.
    ASSERT_EQ(unlink(file.c_str()), 0);
    ASSERT_TRUE(recorder.waitFor([&](const std::vector<Seen> &seen) {
        return statuses(seen, file).size() >= 2 && statuses(seen, file).back() == WPAP_STATUS_SOURCE_OFFLINE;
    }));
    EXPECT_TRUE(burstsNow(bursts, why)) << why;
}

// A flush during a burst: no record begins once the flush returned, the burst that was open
// still ends (its records were handed on), and status 2 comes after that end, last.
TEST_F(LogEngineBursts, AFlushDuringABurstStillEndsItBeforeStatusTwo) {
    const std::string file = path("flushed-burst.log");
    writeFile(file, "");
    std::mutex agentLock;
    std::atomic<bool> flushReturned{false};
    std::atomic<int> inFlight{0};
    std::atomic<int> recordsAfterFlush{0};
    std::atomic<int> endsAfterFlush{0};
    {
        std::lock_guard<std::mutex> lock(hookMutex);
        callbackHook = [&](bool isData, int status) {
            if (!isData && status == kBurstEnd && flushReturned) ++endsAfterFlush;
            if (!isData) return;
            if (flushReturned) ++recordsAfterFlush;
            ++inFlight;
            std::lock_guard<std::mutex> hold(agentLock);
            --inFlight;
        };
    }
    loadReady(metafileFor("FlushedBurst", "//SOURCE FILE '" + file + "' FileMonitorFrequency=1"), "FlushedBurst");
    std::string lines;
    for (int i = 0; i < 2000; ++i) lines += "line " + std::to_string(i) + "\n";
    {
        std::unique_lock<std::mutex> lock(agentLock);
        append(file, lines);
        ASSERT_TRUE(eventually([&] { return inFlight.load() > 0; })); // a record of the burst waits for us
        ASSERT_EQ(api().flushTable(handle_, "FlushedBurst"), 0);
        flushReturned = true;
    }
    ASSERT_TRUE(recorder.waitFor([](const std::vector<Seen> &seen) {
        return !seen.empty() && seen.back().status == WPAP_STATUS_TABLE_OFFLINE;
    }));
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    const std::vector<Seen> seen = recorder.all();
    EXPECT_EQ(recordsAfterFlush.load(), 0);
    EXPECT_EQ(endsAfterFlush.load(), 1);
    ASSERT_GE(seen.size(), 3u);
    EXPECT_EQ(seen.back().status, WPAP_STATUS_TABLE_OFFLINE);
    EXPECT_EQ(seen[seen.size() - 2].status, kBurstEnd);
    EXPECT_TRUE(seen[seen.size() - 3].isData);
    std::vector<std::vector<std::string>> bursts;
    std::string why;
    EXPECT_TRUE(splitIntoBursts(seen, file, bursts, why)) << why;
    {
        std::lock_guard<std::mutex> lock(hookMutex);
        callbackHook = nullptr;
    }
}

} // namespace
