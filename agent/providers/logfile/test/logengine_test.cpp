// The log-monitor life cycle with the build's log engine: first initialisation and its error
// codes, the shared engine's stop, the readiness bound, and resets while records, collections
// and status reads run.
#include "logmonitor_test_util.h"
#include "linecount_test_util.h"
#include "scratch_dir.h"

#include "logengine.h"
#include "threadpool.h"

#include <gtest/gtest.h>

#include <dlfcn.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <map>
#include <thread>

namespace logtest {

namespace {

const std::vector<Attribute> kEngineAttributes = {
    {"Source", "Source", STRING_DATA}, {"Description", "Description", STRING_DATA}, {"Line", "Line", STRING_DATA}};

class LogEngineLifeCycle : public ::testing::Test {
protected:
    void SetUp() override {
        char pattern[] = "/tmp/logmonitor-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        dir_ = pattern;
        setenv("AGENT_LIB_DIR", PROJECT_BINARY_DIR "/lib", 1);
        LogMonitorQueryClass::setEngineWaits(std::chrono::milliseconds(20), std::chrono::milliseconds(100));
    }
    void TearDown() override {
        groups_.clear();
        // The process's engine outlives its groups: the next test starts as a process does,
        // with none running.
        {
            std::lock_guard<std::mutex> engine(LogEngine::lock());
            LogEngine::stop();
        }
        std::system(("rm -rf " + dir_).c_str());
        unsetenv("AGENT_LIB_DIR");
        unsetenv("VEV_DP_LOG_READY_TIMEOUT");
    }

    std::string file(const std::string &name) {
        const std::string path = dir_ + "/" + name;
        std::ofstream(path, std::ios::app).flush();
        return path;
    }
    static void append(const std::string &path, const std::string &text) {
        std::ofstream(path, std::ios::app) << text;
    }
    static std::string metafile(const std::string &table, const std::string &sourceLine) {
        return "//APPL ZRB\n//NAME " + table + " E\n" + sourceLine +
               "\n//ATTRIBUTES NEWLINE\nLine Z 256 +FILTER={MatchRegEx(0,^(.*)$),REPLACEFIRST($1)}\n";
    }
    LogMonitorQueryClass *group(const std::string &table, const std::string &mdl, bool pure,
                                const char *application = "ZRB") {
        auto q = std::make_unique<LogMonitorQueryClass>(application, table.c_str(), mdl.c_str(), "Source",
                                                        "Description", false, nullptr);
        addAttributes(*q, kEngineAttributes, 256);
        q->setPureEventBased(pure);
        q->start();
        groups_.push_back(std::move(q));
        return groups_.back().get();
    }

    std::string dir_;
    std::vector<std::unique_ptr<LogMonitorQueryClass>> groups_;
};

TEST_F(LogEngineLifeCycle, FirstCollectionLoadsTheTableAndLinesArrive) {
    const std::string log = file("a.log");
    LogMonitorQueryClass *q = group("Lines", metafile("Lines", "//SOURCE FILE '" + log + "' TAIL"), true);
    EXPECT_EQ(q->getPerfErrorCode(), NOT_INITIALIZED);
    q->collectData(nullptr);
    EXPECT_EQ(q->getPerfErrorCode(), OBJECT_ACTIVE);
    EXPECT_EQ(q->getPerfObjectStatus(), PERF_OBJECT_ACTIVE);
    EXPECT_TRUE(q->isMetafileLoaded());
    append(log, "first\nsecond\n");
    ASSERT_TRUE(eventually([&] { return q->getCachedEventCount() == 2; }));
    EXPECT_EQ(cachedEvents(*q, "Line"), (std::vector<std::string>{"second", "first"}));
    EXPECT_EQ(cachedEvents(*q, "Description"), (std::vector<std::string>{log, log}));

    unsigned count = 0;
    WPAP_MonitoredFileInfo_01 *records = nullptr;
    ASSERT_EQ(q->getMonitoredFileStatus(&count, &records), 0);
    EXPECT_EQ(count, 1u);
    q->freeMonitoredFileInfo(&records);
}

// Fault: a group whose application names another engine library bound that library's entry
// points while the engine of the first ran, and handed its metafile to them with the running
// engine's handle ("refused the metafile: 6"); a stop then called the other library's stop.
// While an engine runs its own entry points stay: the group's table goes into it.
TEST_F(LogEngineLifeCycle, AGroupOfAnotherLibraryLoadsIntoTheRunningEngine) {
    const std::string library = PROJECT_BINARY_DIR "/lib/wpa-test/libnfludp.so";
    struct stat info {};
    if (stat(library.c_str(), &info) != 0) GTEST_SKIP() << "no " << library;
    const std::string logA = file("a.log"), logB = file("b.log");
    LogMonitorQueryClass *a = group("First", metafile("First", "//SOURCE FILE '" + logA + "' TAIL"), true);
    a->collectData(nullptr);
    ASSERT_EQ(a->getPerfErrorCode(), OBJECT_ACTIVE);
    setenv("AGENT_LIB_DIR", PROJECT_BINARY_DIR "/lib/wpa-test", 1);
    LogMonitorQueryClass *b = group("Second", metafile("Second", "//SOURCE FILE '" + logB + "' TAIL"), true, "NFL");
    b->collectData(nullptr);
    EXPECT_EQ(b->getPerfErrorCode(), OBJECT_ACTIVE);
    EXPECT_TRUE(b->isMetafileLoaded());
    append(logA, "to the first\n");
    append(logB, "to the second\n");
    EXPECT_TRUE(eventually([&] { return a->getCachedEventCount() == 1 && b->getCachedEventCount() == 1; }));
}

TEST_F(LogEngineLifeCycle, NoLibraryInTheLibraryFolder) {
    // dlopen by bare name finds a library this process already holds, wherever it looks.
    if (void *held = dlopen("libzrbudp.so", RTLD_NOW | RTLD_NOLOAD)) {
        dlclose(held);
        GTEST_SKIP() << "the engine library is already loaded in this process";
    }
    const testsupport::ScratchDir empty("/tmp/logmonitor-nolib-");
    setenv("AGENT_LIB_DIR", empty.c_str(), 1);
    LogMonitorQueryClass *q = group("T1", metafile("T1", "//SOURCE FILE '" + file("a.log") + "'"), true);
    q->collectData(nullptr);
    EXPECT_EQ(q->getPerfErrorCode(), MISSING_LIBRARY);
    EXPECT_EQ(q->getPerfObjectStatus(), PERF_OBJECT_INACTIVE);
    EXPECT_FALSE(q->isSendingEnabled());
}

TEST_F(LogEngineLifeCycle, ErrorCodesOfTheFirstInitialisation) {
    const std::string log = file("a.log");
    struct Case {
        const char *table;
        std::string mdl;
        PERF_OBJECT_ERROR_CODE code;
    } cases[] = {
        {"T2", "//APPL ZRB\n//NAME T2 E\n", FILE_NAME_MISSING},
        {"T3", metafile("T3", "//SOURCE FILE " + log), FILE_NAME_MISSING},
        {"T4", metafile("T4", "//SOURCE FILE ''"), FILE_NAME_MISSING},
        {"T5", metafile("T5", "//SOURCE FILE '" + log + "'") + "//UNKNOWN directive\n", MDL_LOAD_ERROR},
        {"T6", metafile("T6", "//SOURCE FILE '" + log + "'"), OBJECT_ACTIVE},
    };
    for (const Case &c : cases) {
        LogMonitorQueryClass *q = group(c.table, c.mdl, true);
        q->collectData(nullptr);
        EXPECT_EQ(q->getPerfErrorCode(), c.code) << c.table;
        EXPECT_EQ(q->getPerfObjectStatus(), c.code == OBJECT_ACTIVE ? PERF_OBJECT_ACTIVE : PERF_OBJECT_INACTIVE)
            << c.table;
    }
}

TEST_F(LogEngineLifeCycle, MissingDataCallbackEntry) {
    const std::string library = PROJECT_BINARY_DIR "/lib/wpa-test/libnrqudp.so";
    struct stat info {};
    if (stat(library.c_str(), &info) != 0) GTEST_SKIP() << "no " << library;
    setenv("AGENT_LIB_DIR", PROJECT_BINARY_DIR "/lib/wpa-test", 1);
    const std::string log = file("a.log");
    LogMonitorQueryClass *q = group("Nrq", metafile("Nrq", "//SOURCE FILE '" + log + "'"), true, "NRQ");
    q->collectData(nullptr);
    EXPECT_EQ(q->getPerfErrorCode(), CALLBACK_REGISTRATION_ERROR);
}

// Fault: the readiness poll had no bound.  With the bound at 1 second a never-ready engine
// gives 28 within a few seconds, and the next collection tries again.
TEST_F(LogEngineLifeCycle, NeverReadyEngineEndsAtTheBound) {
    const std::string library = PROJECT_BINARY_DIR "/lib/wpa-test/libnrdudp.so";
    struct stat info {};
    if (stat(library.c_str(), &info) != 0) GTEST_SKIP() << "no " << library;
    setenv("AGENT_LIB_DIR", PROJECT_BINARY_DIR "/lib/wpa-test", 1);
    setenv("VEV_DP_LOG_READY_TIMEOUT", "1", 1);
    const std::string log = file("a.log");
    LogMonitorQueryClass *q = group("Nrd", metafile("Nrd", "//SOURCE FILE '" + log + "'"), true, "NRD");
    std::atomic<bool> done{false};
    std::thread collector([&] {
        q->collectData(nullptr);
        done = true;
    });
    const bool ended = eventually([&] { return done.load(); }, std::chrono::seconds(4));
    if (!ended) {
        // Unbounded: the thread is parked; leave the process without joining it.
        std::fprintf(stderr, "the readiness wait did not end\n");
        std::_Exit(1);
    }
    collector.join();
    EXPECT_EQ(q->getPerfErrorCode(), COMMON_DATA_PROVIDER_NOT_STARTED);
    EXPECT_FALSE(q->isFirstCollectionDone()); // the next collection repeats the initialisation
}

// Fault: the readiness poll had no bound.  The engine answers "starting" for ever for a
// table it does not hold (the metafile names another), as a never-ready engine does: with
// the bound at 1 second the completion ends with 28 instead of waiting for good.
TEST_F(LogEngineLifeCycle, ReadinessWaitEndsAtTheBound) {
    setenv("VEV_DP_LOG_READY_TIMEOUT", "1", 1);
    const std::string log = file("a.log");
    LogMonitorQueryClass *q = group("Waiting", metafile("NotWaiting", "//SOURCE FILE '" + log + "'"), true);
    std::atomic<bool> done{false};
    const auto started = std::chrono::steady_clock::now();
    std::thread collector([&] {
        q->collectData(nullptr);
        done = true;
    });
    if (!eventually([&] { return done.load(); }, std::chrono::seconds(4))) {
        std::fprintf(stderr, "the readiness wait did not end at its bound\n");
        std::_Exit(1); // the collector is parked for good: leave without joining it
    }
    collector.join();
    EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(900));
    EXPECT_EQ(q->getPerfErrorCode(), COMMON_DATA_PROVIDER_NOT_STARTED);
    EXPECT_EQ(q->getPerfObjectStatus(), PERF_OBJECT_INACTIVE);
    EXPECT_FALSE(q->isFirstCollectionDone()); // the next collection repeats the initialisation
}

// Fault: the readiness poll asked whatever engine ran at the time, so a table that went with
// another group's stop (a retired subnode copy's) was waited for in the engine started after
// it, which never holds it: the group sat in the wait until the bound.  Now the wait ends
// with 28 as soon as the engine it loaded into is gone, and the next collection loads again.
TEST_F(LogEngineLifeCycle, ReadinessWaitEndsWhenTheEngineItLoadedIntoStops) {
    setenv("VEV_DP_LOG_READY_TIMEOUT", "30", 1);
    const std::string log = file("a.log");
    // The metafile names another table: the engine answers "starting" for ever.
    LogMonitorQueryClass *q = group("Restarted", metafile("NotRestarted", "//SOURCE FILE '" + log + "'"), true);
    std::atomic<bool> done{false};
    std::thread collector([&] {
        q->collectData(nullptr);
        done = true;
    });
    ASSERT_TRUE(eventually([&] { return q->isMetafileLoaded(); }));
    std::this_thread::sleep_for(std::chrono::milliseconds(200)); // the poll is waiting
    {
        std::lock_guard<std::mutex> engine(LogEngine::lock());
        LogEngine::stop();
        ASSERT_EQ(LogEngine::start(), 0); // another group's collection starts a new engine
    }
    if (!eventually([&] { return done.load(); }, std::chrono::seconds(4))) {
        std::fprintf(stderr, "the readiness wait went on in the new engine\n");
        std::_Exit(1); // the collector waits out the bound: leave without joining it
    }
    collector.join();
    EXPECT_EQ(q->getPerfErrorCode(), COMMON_DATA_PROVIDER_NOT_STARTED);
    EXPECT_FALSE(q->isFirstCollectionDone()); // the next collection repeats the initialisation
}

// Fault: a zombie's stop ended every group's table, and the lines written until the others
// loaded again were lost.  Where the engine flushes one table only the zombie's goes; without
// the table flush the engine stops, the others show 28, load again at their next collection
// and resume where their readers stood.
TEST_F(LogEngineLifeCycle, AZombiesTableGoesAloneOrTheOthersResumeAfterTheStop) {
    const std::string logA = file("a.log"), logB = file("b.log");
    LogMonitorQueryClass *a = group("GroupA", metafile("GroupA", "//SOURCE FILE '" + logA + "' TAIL"), true);
    LogMonitorQueryClass *b = group("GroupB", metafile("GroupB", "//SOURCE FILE '" + logB + "' TAIL"), true);
    a->collectData(nullptr);
    b->collectData(nullptr);
    ASSERT_EQ(a->getPerfErrorCode(), OBJECT_ACTIVE);
    ASSERT_EQ(b->getPerfErrorCode(), OBJECT_ACTIVE);

    a->setZombie(true); // its table goes, B's stays
    EXPECT_FALSE(a->isMetafileLoaded());
    EXPECT_EQ(b->getPerfErrorCode(), OBJECT_ACTIVE);
    EXPECT_TRUE(b->isMetafileLoaded());
    append(logB, "after the removal\n");
    EXPECT_TRUE(eventually([&] { return b->getCachedEventCount() == 1; }));

    // A reset after a stop completes instead of flushing a dead handle, and reads on where
    // the reader stood.
    {
        std::lock_guard<std::mutex> engine(LogEngine::lock());
        LogEngine::stop();
    }
    append(logB, "while stopped\n");
    b->reset(); // the completion empties the event cache
    EXPECT_EQ(b->getPerfErrorCode(), OBJECT_ACTIVE);
    EXPECT_TRUE(b->isMetafileLoaded());
    EXPECT_TRUE(eventually([&] { return b->getCachedEventCount() == 1; }));
}

TEST_F(LogEngineLifeCycle, WithoutTheTableFlushAZombieStopsTheEngineAndTheOthersResume) {
    const std::string library = PROJECT_BINARY_DIR "/lib/wpa-test/libnfludp.so";
    struct stat info {};
    if (stat(library.c_str(), &info) != 0) GTEST_SKIP() << "no " << library;
    setenv("AGENT_LIB_DIR", PROJECT_BINARY_DIR "/lib/wpa-test", 1);
    const std::string logA = file("a.log"), logB = file("b.log");
    LogMonitorQueryClass *a = group("StopA", metafile("StopA", "//SOURCE FILE '" + logA + "' TAIL"), true, "NFL");
    LogMonitorQueryClass *b = group("StopB", metafile("StopB", "//SOURCE FILE '" + logB + "' TAIL"), true, "NFL");
    a->collectData(nullptr);
    b->collectData(nullptr);
    ASSERT_EQ(b->getPerfErrorCode(), OBJECT_ACTIVE);

    a->setZombie(true); // stops the engine for every group
    EXPECT_EQ(b->getPerfErrorCode(), COMMON_DATA_PROVIDER_NOT_STARTED);
    EXPECT_EQ(b->getPerfObjectStatus(), PERF_OBJECT_INACTIVE);
    EXPECT_FALSE(b->isMetafileLoaded());
    append(logB, "while stopped\n");

    b->collectData(nullptr);
    EXPECT_EQ(b->getPerfErrorCode(), OBJECT_ACTIVE);
    EXPECT_TRUE(b->isMetafileLoaded());
    append(logB, "after the stop\n");
    EXPECT_TRUE(eventually([&] { return b->getCachedEventCount() == 2; }));
}

// Fault: a reset (as a configuration update that names one of the group's properties makes
// it) flushed the table and loaded it again from the file's end, losing the lines written
// meanwhile.  Now the reloaded table reads on where its reader stood: every line of a
// continuous writer comes once.
// Resets while a writer writes, a line at a time and in runs of lines long enough that the
// records of one read are still on their way to rows when a reset flushes the table: no line
// is lost or doubled.
TEST_F(LogEngineLifeCycle, ResetsWhileAWriterWritesLoseAndDoubleNoLine) {
    setenv("VEV_DP_LEAVE_PURE_CACHE_ON_RESET", "Y", 1);
    setenv("VEV_PURE_EVENT_CACHE_SIZE", "100000", 1);
    const struct {
        int linesPerWrite;
        int pauseMs;
    } cases[] = {{1, 3}, {150, 8}};
    for (const auto &c : cases) {
        SCOPED_TRACE(std::to_string(c.linesPerWrite) + " lines per write");
        const std::string table = "ResetFlow" + std::to_string(c.linesPerWrite);
        const std::string log = file(table + ".log");
        LogMonitorQueryClass *q = group(table, metafile(table, "//SOURCE FILE '" + log + "' TAIL"), true);
        q->collectData(nullptr);
        ASSERT_EQ(q->getPerfErrorCode(), OBJECT_ACTIVE);
        std::atomic<bool> stop{false};
        std::atomic<int> written{0};
        std::thread writer([&] {
            while (!stop.load()) {
                std::string lines;
                for (int i = 0; i < c.linesPerWrite; ++i) lines += "n" + std::to_string(written.load() + i) + "\n";
                append(log, lines);
                written += c.linesPerWrite;
                std::this_thread::sleep_for(std::chrono::milliseconds(c.pauseMs));
            }
        });
        for (int round = 0; round < 3; ++round) {
            std::this_thread::sleep_for(std::chrono::milliseconds(300));
            q->reset();
            EXPECT_TRUE(eventually(
                [&] { return !q->getResetPendingCompletion() && q->getPerfErrorCode() == OBJECT_ACTIVE; }));
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        stop.store(true);
        writer.join();
        EXPECT_TRUE(eventually([&] { return q->getCachedEventCount() >= written.load(); }));
        std::this_thread::sleep_for(std::chrono::milliseconds(300)); // a doubled line would be there by now
        std::map<int, int> seen;
        for (const std::string &line : cachedEvents(*q, "Line")) ++seen[atoi(line.c_str() + 1)];
        const linecount::Tally t = linecount::tally(seen, written.load());
        EXPECT_EQ(t.lost, 0) << "of " << written.load();
        EXPECT_EQ(t.doubled, 0) << "of " << written.load();
        EXPECT_EQ(q->getCachedEventCount(), written.load());
    }
    unsetenv("VEV_DP_LEAVE_PURE_CACHE_ON_RESET");
    unsetenv("VEV_PURE_EVENT_CACHE_SIZE");
}

// Fault: a sampled group kept every line of a sample that never ended (a file written without
// a pause) until the next collection: a busy file took its memory without bound.  Now it holds
// at most VEV_DP_LOG_SAMPLE_ROW_LIMIT new rows and as many published ones, the oldest going
// first, counted.
TEST_F(LogEngineLifeCycle, ASampledGroupHoldsAtMostItsRowLimit) {
    setenv("VEV_DP_LOG_SAMPLE_ROW_LIMIT", "500", 1);
    const std::string logA = file("a.log"), logB = file("b.log");
    LogMonitorQueryClass *q = group("Bounded", "//APPL ZRB\n//NAME Bounded E\n//SOURCE FILE '" + logA +
                                                   "' TAIL\n//SOURCE FILE '" + logB + "' TAIL\n" +
                                                   "//ATTRIBUTES NEWLINE\nLine Z 256 +FILTER={MatchRegEx(0,^(.*)$),"
                                                   "REPLACEFIRST($1)}\n",
                                    false);
    unsetenv("VEV_DP_LOG_SAMPLE_ROW_LIMIT");
    q->collectData(nullptr);
    ASSERT_EQ(q->getPerfErrorCode(), OBJECT_ACTIVE);
    std::string lines;
    for (int n = 0; n < 300; ++n) lines += "b" + std::to_string(n) + "\n";
    append(logB, lines);
    // The engine counts a record just before its callback: once all are counted, a moment more.
    ASSERT_TRUE(eventually([&] {
        unsigned count = 0;
        WPAP_MonitoredFileInfo_01 *records = nullptr;
        if (q->getMonitoredFileStatus(&count, &records) != 0) return false;
        bool all = false;
        for (unsigned i = 0; i < count; ++i) all = all || (records[i].fileName == logB && records[i].recordsMatched == 300);
        q->freeMonitoredFileInfo(&records);
        return all;
    }));
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    q->collectData(nullptr);
    EXPECT_EQ(published(*q, "Line").size(), 300u);
    EXPECT_EQ(q->getDroppedSampleRows(), 0u);

    // 2,000 lines in one sample: the group holds the last 500 of them.
    lines.clear();
    for (int n = 0; n < 2000; ++n) lines += "a" + std::to_string(n) + "\n";
    append(logA, lines);
    ASSERT_TRUE(eventually([&] { return q->getDroppedSampleRows() == 1500; })) << q->getDroppedSampleRows();
    EXPECT_EQ(q->getNewResultInstanceCount(), 500);
    // Published: B's 300 unchanged rows and A's 500 new ones, the oldest 300 (B's) dropped.
    q->collectData(nullptr);
    const std::vector<std::string> rows = published(*q, "Line");
    ASSERT_EQ(rows.size(), 500u);
    EXPECT_EQ(rows.front(), "a1500");
    EXPECT_EQ(rows.back(), "a1999");
    EXPECT_EQ(q->getDroppedSampleRows(), 1800u);
    EXPECT_EQ(LogMonitorQueryClass::sampleRowLimitSetting(), 10000);
}

// Fault: an engine without the table flush flushes all tables at one group's reset; the
// other groups stayed "loaded" and active with nothing arriving.  Now they show 28 and load
// again at their next collection.
TEST_F(LogEngineLifeCycle, GroupsWhoseTableWentWithAnAllTablesFlushReload) {
    const std::string library = PROJECT_BINARY_DIR "/lib/wpa-test/libnfludp.so";
    struct stat info {};
    if (stat(library.c_str(), &info) != 0) GTEST_SKIP() << "no " << library;
    setenv("AGENT_LIB_DIR", PROJECT_BINARY_DIR "/lib/wpa-test", 1);
    const std::string logA = file("a.log"), logB = file("b.log");
    LogMonitorQueryClass *a = group("FlushA", metafile("FlushA", "//SOURCE FILE '" + logA + "' TAIL"), true, "NFL");
    LogMonitorQueryClass *b = group("FlushB", metafile("FlushB", "//SOURCE FILE '" + logB + "' TAIL"), true, "NFL");
    a->collectData(nullptr);
    b->collectData(nullptr);
    ASSERT_EQ(b->getPerfErrorCode(), OBJECT_ACTIVE);

    a->reset(); // all tables go; A completes on its table-offline status
    EXPECT_TRUE(eventually([&] { return !a->getResetPendingCompletion() && a->getPerfErrorCode() == OBJECT_ACTIVE; }));
    EXPECT_EQ(b->getPerfErrorCode(), COMMON_DATA_PROVIDER_NOT_STARTED);
    b->collectData(nullptr);
    EXPECT_EQ(b->getPerfErrorCode(), OBJECT_ACTIVE);
    append(logB, "after the flush\n");
    EXPECT_TRUE(eventually([&] { return b->getCachedEventCount() == 1; }));
}

// A demand request (collectDataIfNeeded) of a sampled group collects when the group has not
// loaded its table yet, and when its table went with an all-tables flush, though no source
// changed: the group needs no refresh round to start or to come back.
TEST_F(LogEngineLifeCycle, ASampledGroupStartsAndReloadsAtADemandRequest) {
    const std::string library = PROJECT_BINARY_DIR "/lib/wpa-test/libnfludp.so";
    struct stat info {};
    if (stat(library.c_str(), &info) != 0) GTEST_SKIP() << "no " << library;
    setenv("AGENT_LIB_DIR", PROJECT_BINARY_DIR "/lib/wpa-test", 1);
    const std::string logA = file("a.log"), logB = file("b.log");
    LogMonitorQueryClass *a = group("DemandA", metafile("DemandA", "//SOURCE FILE '" + logA + "' TAIL"), false, "NFL");
    LogMonitorQueryClass *b = group("DemandB", metafile("DemandB", "//SOURCE FILE '" + logB + "' TAIL"), false, "NFL");
    a->collectDataIfNeeded(nullptr);
    b->collectDataIfNeeded(nullptr);
    ASSERT_EQ(a->getPerfErrorCode(), OBJECT_ACTIVE);
    ASSERT_EQ(b->getPerfErrorCode(), OBJECT_ACTIVE);

    a->reset(); // all tables go; A completes on its table-offline status
    EXPECT_TRUE(eventually([&] { return !a->getResetPendingCompletion() && a->getPerfErrorCode() == OBJECT_ACTIVE; }));
    ASSERT_EQ(b->getPerfErrorCode(), COMMON_DATA_PROVIDER_NOT_STARTED);
    b->collectDataIfNeeded(nullptr);
    EXPECT_EQ(b->getPerfErrorCode(), OBJECT_ACTIVE);
    EXPECT_TRUE(b->isMetafileLoaded());
}

// Fault: a sampled group's rows carried only collection times.  Its first initialisation and
// each reset's completion set the time its rows carry.
TEST_F(LogEngineLifeCycle, SampledRowsCarryTheTimeOfTheInitialisationAndOfEachResetCompletion) {
    static SteppedClock clock; // engine threads may read the clock until the test ends
    setQueryClock(&clock);
    const std::string log = file("a.log");
    LogMonitorQueryClass *q = group("Stamps", metafile("Stamps", "//SOURCE FILE '" + log + "' TAIL"), false);
    const time_t start = clock.seconds.load();
    q->firstCollectDataInit();
    ASSERT_EQ(q->getPerfErrorCode(), OBJECT_ACTIVE);
    EXPECT_EQ(rowTimeStamp(*q), timeStampOf(start));

    clock.seconds = start + 30;
    q->reset(); // completes on the table-offline status, on a thread of its own
    ASSERT_TRUE(eventually([&] { return !q->getResetPendingCompletion() && !q->isOnQueue(); }));
    EXPECT_EQ(q->getPerfErrorCode(), OBJECT_ACTIVE);
    EXPECT_EQ(rowTimeStamp(*q), timeStampOf(start + 30));
    groups_.clear();
    setQueryClock(nullptr);
}

// Resets complete through the engine's table-offline status while lines arrive, collections
// run and the status records are read; with a pool and without (a short-lived thread).
TEST_F(LogEngineLifeCycle, ResetsCompleteWhileRecordsCollectionsAndStatusReadsRun) {
    for (bool withPool : {false, true}) {
        std::unique_ptr<ThreadPool> pool(withPool ? new ThreadPool(2) : nullptr);
        threadPool = pool.get();
        const std::string log = file(withPool ? "pool.log" : "nopool.log");
        const std::string table = withPool ? "ResetPool" : "ResetThread";
        LogMonitorQueryClass *q = group(table, metafile(table, "//SOURCE FILE '" + log + "' TAIL"), false);
        q->collectData(nullptr);
        ASSERT_EQ(q->getPerfErrorCode(), OBJECT_ACTIVE);

        std::atomic<bool> stop{false};
        std::thread writer([&] {
            for (int i = 0; !stop; ++i) {
                append(log, "line " + std::to_string(i) + "\n");
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
            }
        });
        std::thread collector([&] {
            while (!stop) {
                q->collectDataIfNeeded(nullptr);
                std::this_thread::sleep_for(std::chrono::milliseconds(3));
            }
        });
        std::thread reader([&] {
            while (!stop) {
                unsigned count = 0;
                WPAP_LogFileRegExStatistics_00 *records = nullptr;
                if (q->getLogFileRegExStats(&count, &records) == 0 && records) q->freeLogFileRegexStatistics(&records);
                (void)q->getPerfErrorCode();
                std::this_thread::sleep_for(std::chrono::milliseconds(3));
            }
        });
        for (int round = 0; round < 3; ++round) {
            q->reset();
            EXPECT_TRUE(eventually([&] { return !q->getResetPendingCompletion() && !q->isOnQueue(); }))
                << "round " << round;
            EXPECT_EQ(q->getPerfErrorCode(), OBJECT_ACTIVE) << "round " << round;
        }
        stop = true;
        writer.join();
        collector.join();
        reader.join();
        // The last reset starts at the file's end again: a line written after it arrives.
        append(log, "after the resets\n");
        EXPECT_TRUE(eventually([&] {
            q->collectData(nullptr);
            return !published(*q, "Line").empty();
        }));
        groups_.clear();
        if (pool) pool->shutdown();
        threadPool = nullptr;
    }
}

} // namespace

} // namespace logtest
