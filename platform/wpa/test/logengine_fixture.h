// What the log engine's tests share: the library resolved by name as the agent resolves it, the
// host's trace facility, the callbacks' recorder, the fixture that starts an engine, and the
// continuous writer of the resume tests.
#ifndef PLATFORM_WPA_TEST_LOGENGINE_FIXTURE_H
#define PLATFORM_WPA_TEST_LOGENGINE_FIXTURE_H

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

namespace logenginetest {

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

inline EngineLibrary &mainLibrary() {
    static EngineLibrary library("libzrbudp.so");
    return library;
}

// ---- the host's trace facility, as the agent exports it ------------------------------------

inline std::mutex &traceMutex = *new std::mutex;
inline std::vector<std::string> &traceLines = *new std::vector<std::string>;

inline bool traced(const std::vector<std::string> &parts) {
    std::lock_guard<std::mutex> lock(traceMutex);
    return std::any_of(traceLines.begin(), traceLines.end(), [&](const std::string &line) {
        return std::all_of(parts.begin(), parts.end(),
                           [&](const std::string &part) { return line.find(part) != std::string::npos; });
    });
}

inline size_t tracedCount(const std::string &part) {
    std::lock_guard<std::mutex> lock(traceMutex);
    return static_cast<size_t>(std::count_if(traceLines.begin(), traceLines.end(), [&](const std::string &line) {
        return line.find(part) != std::string::npos;
    }));
}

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
inline Recorder &recorder = *new Recorder;

// A hook the flush tests use: called at the start of every callback (before it is recorded).
inline std::function<void(bool isData, int status)> &callbackHook = *new std::function<void(bool, int)>;
inline std::mutex &hookMutex = *new std::mutex;

inline void runHook(bool isData, int status) {
    std::function<void(bool, int)> hook;
    {
        std::lock_guard<std::mutex> lock(hookMutex);
        hook = callbackHook;
    }
    if (hook) hook(isData, status);
}

inline int recordData(const char *, const char *table, const char *source, const char *description, const WPAP_Pair *pairs,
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

inline int recordStatus(const char *, const char *table, const char *source, int status) {
    runHook(false, status);
    Seen seen;
    seen.table = table ? table : "";
    seen.source = source ? source : "";
    seen.status = status;
    recorder.add(std::move(seen));
    return 0;
}

// A burst's end, as the recorder keeps it: a status of its own.
inline constexpr int kBurstEnd = 100;

inline int recordBurstEnd(const char *, const char *table, const char *source) {
    runHook(false, kBurstEnd);
    Seen seen;
    seen.table = table ? table : "";
    seen.source = source ? source : "";
    seen.status = kBurstEnd;
    recorder.add(std::move(seen));
    return 0;
}

// The first value of each data record of a table, in order.
inline std::vector<std::string> lines(const std::vector<Seen> &seen, const std::string &source = "") {
    std::vector<std::string> values;
    for (const Seen &s : seen)
        if (s.isData && (source.empty() || s.source == source) && !s.pairs.empty()) values.push_back(s.pairs[0].second);
    return values;
}

inline std::vector<int> statuses(const std::vector<Seen> &seen, const std::string &source) {
    std::vector<int> found;
    for (const Seen &s : seen)
        if (!s.isData && s.source == source) found.push_back(s.status);
    return found;
}

inline bool eventually(const std::function<bool()> &predicate, double seconds = 10) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    while (std::chrono::steady_clock::now() < deadline) {
        if (predicate()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return predicate();
}

inline int threadCount() {
    int count = 0;
    if (DIR *tasks = opendir("/proc/self/task")) {
        while (dirent *entry = readdir(tasks))
            if (entry->d_name[0] != '.') ++count;
        closedir(tasks);
    }
    return count;
}

inline void append(const std::string &path, const std::string &text) {
    std::ofstream out(path, std::ios::app | std::ios::binary);
    out << text;
}

inline void writeFile(const std::string &path, const std::string &text) {
    std::ofstream out(path, std::ios::trunc | std::ios::binary);
    out << text;
}

// A metafile of one table whose one attribute takes every line (the line itself).
inline std::string metafileFor(const std::string &table, const std::string &sourceLine, const std::string &filter = "^(.*)$",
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
inline std::map<int, int> countsOf(const std::vector<Seen> &seen, const std::string &prefix) {
    std::map<int, int> counts;
    for (const std::string &line : lines(seen))
        if (line.rfind(prefix, 0) == 0) ++counts[atoi(line.c_str() + prefix.size())];
    return counts;
}

// Every number from first to written-1 came once, no other: what is wrong, else empty.
inline std::string onceEach(const std::map<int, int> &counts, int first, int written) {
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

} // namespace logenginetest

#endif
