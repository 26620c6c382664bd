// What the log engine's threads cost beside tail -F over many files, and the open-file budget.
#include "logengine_fixture.h"

namespace {

using namespace logenginetest;

// ---- the cost of many files -----------------------------------------------------------------

// The processor time (ns) of each of the engine's threads in this process, by thread id, each
// read from the thread's own clock (exact, where /proc's ticks are 10 ms).
std::map<std::string, long long> engineThreadNanos() {
    std::map<std::string, long long> threads;
    DIR *tasks = opendir("/proc/self/task");
    if (!tasks) return threads;
    while (dirent *entry = readdir(tasks)) {
        if (entry->d_name[0] == '.') continue;
        std::ifstream in(std::string("/proc/self/task/") + entry->d_name + "/comm");
        std::string name;
        if (!std::getline(in, name) || name != "wpa-log") continue;
        // The clock of thread tid, as the kernel encodes it: ~tid << 3, per thread, scheduler time.
        const auto tid = static_cast<clockid_t>(std::stoi(entry->d_name));
        timespec used {};
        if (clock_gettime(static_cast<clockid_t>((~tid) * 8) | 6, &used) == 0)
            threads[entry->d_name] = used.tv_sec * 1000000000LL + used.tv_nsec;
    }
    closedir(tasks);
    return threads;
}

// What the engine's threads spent since the reading before: each thread from its own earlier
// reading, or from its start.  (A difference of totals went below zero when a thread ended
// meanwhile, taking its earlier time out, and passed any bound.)
long long engineNanosSince(const std::map<std::string, long long> &before) {
    long long nanos = 0;
    for (const auto &[tid, now] : engineThreadNanos()) {
        const auto earlier = before.find(tid);
        nanos += now - (earlier == before.end() ? 0 : std::min(earlier->second, now));
    }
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
    const std::map<std::string, long long> engineBefore = engineThreadNanos();
    const long long tailBefore = processNanos(tail.pid());
    write();
    const bool all = eventually(
        [&] { return tail.lines() >= tailSaw + lines && dataRecords() == engineSaw + static_cast<size_t>(lines); }, 90);
    costs.add(engineNanosSince(engineBefore), processNanos(tail.pid()) - tailBefore);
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

} // namespace
