// The log engine's life cycle as the agent drives it: status records, flushes and stops, its
// threads, the test builds that each lack one thing, and bursts.
#include "logengine_fixture.h"

namespace {

using namespace logenginetest;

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
    // the engine's own threads are the ones to look at.  Every engine thread names itself
    // ("wpa-log", "wpa-thread") as it starts; a thread of another part of the process (the
    // sanitizer's, the test runner's) is not the engine's to judge.
    auto engines = [](const std::string &id) {
        const std::string name = threadName(id);
        return name == "wpa-log" || name == "wpa-thread";
    };
    std::map<std::string, bool> started;
    EXPECT_TRUE(eventually([&] {
        started.clear();
        for (const auto &thread : threadsBlockingTheAgentsSignals())
            if (engines(thread.first)) started.insert(thread);
        return !started.empty();
    }));
    for (const auto &thread : started) EXPECT_TRUE(thread.second) << "thread " << thread.first << " " << threadName(thread.first);
    for (const auto &thread : threadsBlockingTheAgentsSignals())
        if (!before.count(thread.first) && !engines(thread.first) && !thread.second)
            std::fprintf(stderr, "not the engine's: thread %s (%s) leaves the agent's signals open\n", thread.first.c_str(),
                         threadName(thread.first).c_str());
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
