// The log-monitor query class without an engine: names, per-source bookkeeping, rows from
// callbacks, status codes, the class hash and the metafile's property checks.
#include "logmonitor_test_util.h"

#include "logengine.h"
#include "logmonitor_internal.h"
#include "configmap.h"
#include "metadata.h"
#include "startup.h"
#include "subnodemanager.h"
#include "threadpool.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <barrier>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>

namespace logtest {

namespace {

const std::vector<Attribute> kLineAttributes = {
    {"Source", "Source", STRING_DATA}, {"Description", "Description", STRING_DATA},
    {"Message", "msg", STRING_DATA},   {"Level", "level", NUMERIC_DATA}};

AttributeGroupMeta *subnodeMeta(const char *group, const char *type) {
    auto *meta = new AttributeGroupMeta("ZRB", group);
    meta->setSubnodeType(strdup(type));
    return meta;
}

TEST(LogMonitorNames, LegalCharacters) {
    for (char c : std::string("AZaz09*-_")) EXPECT_TRUE(isLegalNameChar(c)) << c;
    for (char c : std::string(". /:'\t")) EXPECT_FALSE(isLegalNameChar(c)) << c;
    EXPECT_FALSE(isLegalNameChar(static_cast<char>(0xC3)));
}

TEST(LogMonitorNames, TableNamesAndApplicationLines) {
    struct Case {
        const char *group;
        const char *key; // null: top-level
        const char *table;
        const char *applFrom;
        const char *appl;
    } cases[] = {
        {"Log_Events", nullptr, "Log_Events", "  APP1 rest", "APP1"},
        {"A123456789012345678901234567890123456789", nullptr, "A1234567890123456789012345678901", "X", "X"},
        {"Log_Events", "node.7", "node7Log_Events", "APP", "APP_LOG_node.7"},
        {"G1234567890123456789", "K1234567890123456789", "K123456789012345G123456789012345", "  APP1 rest",
         "APP1_LOG_K1234567890123456789"},
        {"LogEvents", "sn7", "sn7LogEvents", "  APP1 rest", "APP1_LOG_sn7"},
    };
    for (const Case &c : cases) {
        auto master = makeGroup(c.group, "//SOURCE FILE '/x'", {}, true);
        std::unique_ptr<AttributeGroupMeta> meta(c.key ? subnodeMeta(c.group, "LOG") : nullptr);
        master->setAttributeGroupMeta(meta.get());
        master->start();
        std::unique_ptr<VYClientClass> copy;
        LogMonitorQueryClass *named = master.get();
        if (c.key) {
            copy.reset(master->subnodeCopy(c.key, nullptr));
            named = static_cast<LogMonitorQueryClass *>(copy.get());
        }
        EXPECT_EQ(named->getTableName(), std::string(c.table)) << c.group;
        EXPECT_EQ(named->getAppl(c.applFrom), c.appl) << c.group;
        copy.reset();
        master.reset();
    }
}

// Groups of sampled rows on a query clock that each test steps; the clock is the process's
// until the test ends, whatever it asserted.
class LogMonitorSources : public ::testing::Test {
protected:
    void SetUp() override { setQueryClock(&clock); }
    void TearDown() override { setQueryClock(nullptr); }
    std::unique_ptr<LogMonitorQueryClass> startedGroup(const char *name) {
        auto q = makeGroup(name, "m", kLineAttributes, false, "Source", "Description");
        q->start();
        return q;
    }
    SteppedClock clock;
};

TEST_F(LogMonitorSources, TwoSecondRuleOnTheQueryClock) {
    auto q = startedGroup("Lines");
    WPAP_Pair pairs[] = {{"msg", "one"}, {"level", "1"}};
    q->setInstanceData(pairs, 2, "A", "/var/log/a");
    struct Case {
        int after;
        bool complete;
    } cases[] = {{0, false}, {1, false}, {2, true}, {5, true}};
    const time_t start = clock.seconds.load();
    for (const Case &c : cases) {
        clock.seconds = start + c.after;
        EXPECT_EQ(q->isNewResultInstanceListComplete("A"), c.complete) << c.after;
    }
    EXPECT_TRUE(q->isNewResultInstanceListComplete("never seen"));

    // 1 second later the sample goes on; 2 seconds after its last record a new one begins.
    clock.seconds = start + 1;
    WPAP_Pair second[] = {{"msg", "two"}, {"level", "2"}};
    q->setInstanceData(second, 2, "A", "/var/log/a");
    EXPECT_EQ(q->getNewResultInstanceCount(), 2);
    clock.seconds = start + 3;
    WPAP_Pair third[] = {{"msg", "three"}, {"level", "3"}};
    q->setInstanceData(third, 2, "A", "/var/log/a");
    EXPECT_EQ(q->getNewResultInstanceCount(), 1);
}

// Fault: a collection that came while a sample's records were still arriving published the
// first of them, and the next collection replaced them by the rest, so the sample showed only
// its last part ever after.  A sample that goes on across collections keeps what was published
// of it; the next sample replaces it whole; another source's rows stay throughout.
TEST_F(LogMonitorSources, ASampleThatGoesOnAcrossACollectionKeepsItsFirstRows) {
    auto q = startedGroup("Split");
    const time_t start = clock.seconds.load();
    auto line = [&](const char *msg, const char *source) {
        WPAP_Pair pairs[] = {{"msg", msg}, {"level", "1"}};
        q->setInstanceData(pairs, 2, source, source);
    };
    line("b1", "B");
    line("a1", "A");
    q->collectDataIfNeeded(nullptr); // while A's sample is arriving
    EXPECT_EQ(published(*q, "Message"), (std::vector<std::string>{"b1", "a1"}));
    clock.seconds = start + 1;
    line("a2", "A"); // the same sample
    q->collectDataIfNeeded(nullptr);
    EXPECT_EQ(published(*q, "Message"), (std::vector<std::string>{"b1", "a1", "a2"}));
    clock.seconds = start + 2;
    line("a3", "A");
    q->collectDataIfNeeded(nullptr);
    q->collectDataIfNeeded(nullptr); // nothing new: nothing changes
    EXPECT_EQ(published(*q, "Message"), (std::vector<std::string>{"b1", "a1", "a2", "a3"}));

    clock.seconds = start + 5; // a pause of 2 s: A's next record begins its next sample
    line("a4", "A");
    q->collectDataIfNeeded(nullptr);
    EXPECT_EQ(published(*q, "Message"), (std::vector<std::string>{"b1", "a4"}));
    clock.seconds = start + 6;
    line("a5", "A");
    line("b2", "B"); // B's sample, begun 6 s after its last, replaces b1
    q->collectDataIfNeeded(nullptr);
    EXPECT_EQ(published(*q, "Message"), (std::vector<std::string>{"a4", "a5", "b2"}));
}

// Fault: sampled rows carried the time of the collection that published them.  They carry
// the time their newest sample began; the collection statistics keep the collection's end.
TEST_F(LogMonitorSources, RowsCarryTheTimeTheirSampleBegan) {
    auto q = startedGroup("Stamped");
    const time_t start = clock.seconds.load();
    WPAP_Pair one[] = {{"msg", "one"}, {"level", "1"}};
    WPAP_Pair two[] = {{"msg", "two"}, {"level", "2"}};
    q->setInstanceData(one, 2, "A", "/a");
    clock.seconds = start + 1;
    q->setInstanceData(two, 2, "A", "/a"); // the same sample
    clock.seconds = start + 5;
    q->collectData(nullptr); // its initialisation fails on the metafile: no time of its own
    EXPECT_EQ(published(*q, "Message"), (std::vector<std::string>{"one", "two"}));
    EXPECT_EQ(rowTimeStamp(*q), timeStampOf(start));
    EXPECT_EQ(q->getPerfstats().lastCollectionEnd.tv_sec, start + 5);

    clock.seconds = start + 10;
    q->setInstanceData(one, 2, "B", "/b"); // a new sample of another source
    clock.seconds = start + 12;
    q->collectDataIfNeeded(nullptr);
    EXPECT_EQ(published(*q, "Message"), (std::vector<std::string>{"one", "two", "one"}));
    EXPECT_EQ(rowTimeStamp(*q), timeStampOf(start + 10));
}

TEST_F(LogMonitorSources, BlankRecordEndsTheSampleAndChangedSourcesAreReplaced) {
    auto q = startedGroup("Lines");
    WPAP_Pair a1[] = {{"msg", "a1"}, {"level", "1"}};
    WPAP_Pair b1[] = {{"msg", "b1"}, {"level", "1"}};
    q->setInstanceData(a1, 2, "A", "/var/log/a");
    q->setInstanceData(b1, 2, "B", "/var/log/b");
    q->setInstanceData(nullptr, 0, "A", "/var/log/a");
    EXPECT_EQ(q->getSourceState("A").lastRecordTime, 0);
    EXPECT_NE(q->getSourceState("B").lastRecordTime, 0);
    publish(*q);
    EXPECT_EQ(published(*q, "Message"), (std::vector<std::string>{"a1", "b1"}));
    EXPECT_EQ(q->getSourceState("A").updateState, 0);

    // A sample ended by its blank record: A's next record (no time passed) starts a new one.
    WPAP_Pair a2[] = {{"msg", "a2"}, {"level", "2"}};
    q->setInstanceData(a2, 2, "A", "/var/log/a");
    publish(*q);
    EXPECT_EQ(published(*q, "Message"), (std::vector<std::string>{"b1", "a2"}));

    // Offline: the source's rows go at the next collection, the others stay.
    statusCallbackFunc("ZRB", "Lines", "B", WPAP_STATUS_SOURCE_OFFLINE); // not in the hash yet
    EXPECT_EQ(q->getPerfErrorCode(), OBJECT_ACTIVE);
    q->setQueryClass();
    statusCallbackFunc("ZRB", "Lines", "B", WPAP_STATUS_SOURCE_OFFLINE);
    EXPECT_EQ(q->getPerfErrorCode(), FILE_OFFLINE);
    publish(*q);
    EXPECT_EQ(published(*q, "Message"), (std::vector<std::string>{"a2"}));
}

// Fault: a record marked its source changed and then, under a second hold of the lock, added
// its row; a sample's collection between the two took the mark without the row, and the row
// then waited unseen for its source's next record (a file's last line never showed).  Each
// round a new sample's two records and a sample's collection start together, the collection a
// little later each round; the next sample then shows both records.
TEST_F(LogMonitorSources, ARecordKeptWhileASampleCollectsIsInTheNextSample) {
    auto q = startedGroup("Racing");
    q->collectDataIfNeeded(nullptr); // the first collection (its initialisation) done
    constexpr int kRounds = 20000;
    std::barrier<> start(2);
    std::thread collector([&] {
        for (int r = 0; r < kRounds; ++r) {
            start.arrive_and_wait();
            for (int spin = 0; spin < (r % 200) * 8; ++spin) std::atomic_signal_fence(std::memory_order_seq_cst);
            q->collectDataIfNeeded(nullptr);
            start.arrive_and_wait();
        }
    });
    int lost = 0, first = -1;
    for (int r = 0; r < kRounds; ++r) {
        // Ten sources in turn, each round's records a new sample of its source.
        const std::string source = "S" + std::to_string(r % 10);
        clock.seconds += 3;
        WPAP_Pair one[] = {{"msg", "one"}, {"level", "1"}};
        WPAP_Pair two[] = {{"msg", "two"}, {"level", "2"}};
        start.arrive_and_wait();
        q->setInstanceData(one, 2, source.c_str(), source.c_str());
        q->setInstanceData(two, 2, source.c_str(), source.c_str());
        start.arrive_and_wait();
        q->collectDataIfNeeded(nullptr); // the next sample
        const std::vector<std::string> sources = published(*q, "Source");
        if (std::count(sources.begin(), sources.end(), source) != 2) {
            if (first < 0) first = r;
            ++lost;
            q->collectData(nullptr); // published anyway, so that each round counts alone
        }
    }
    collector.join();
    EXPECT_EQ(lost, 0) << "first in round " << first;
    EXPECT_EQ(published(*q, "Source").size(), 20u);
}

TEST(LogMonitorRows, PureEventRowsWithSourceAndDescription) {
    for (bool basename : {false, true}) {
        if (basename)
            setenv("VEV_LOGNAME_IS_BASENAME", "Yes", 1);
        else
            unsetenv("VEV_LOGNAME_IS_BASENAME");
        auto q = makeGroup("Events", "m", kLineAttributes, true, "Source", "Description");
        q->start();
        q->setQueryClass();
        WPAP_Pair pairs[] = {{"msg", "hello"}, {"level", "7"}};
        dataCallbackFunc("ZRB", "Events", "/var/log/app/x.log", "/var/log/app/x.log", pairs, 2);
        EXPECT_EQ(cachedEvents(*q, "Message"), std::vector<std::string>{"hello"});
        EXPECT_EQ(cachedEvents(*q, "Level"), std::vector<std::string>{"7"});
        EXPECT_EQ(cachedEvents(*q, "Source"), std::vector<std::string>{"/var/log/app/x.log"});
        EXPECT_EQ(cachedEvents(*q, "Description"),
                  std::vector<std::string>{basename ? "x.log" : "/var/log/app/x.log"});
        EXPECT_EQ(q->getPerfErrorCode(), OBJECT_ACTIVE);
        // Another table's record is not this group's.
        dataCallbackFunc("ZRB", "Other", "s", "d", pairs, 2);
        EXPECT_EQ(q->getCachedEventCount(), 1);
    }
    unsetenv("VEV_LOGNAME_IS_BASENAME");
}

// The rows the event cache lets go are made again for the next records: past the cache's
// size every row kept holds its own record (values shorter and longer than the ones before,
// from two sources), and a sampled group on the same thread makes its rows from kept rows
// with their own source, which an offline source's rows are cleared by.
TEST(LogMonitorRows, RowsTheCacheLetsGoAreMadeAgainForTheNextRecords) {
    auto q = makeGroup("Recycled", "m", kLineAttributes, true, "Source", "Description");
    q->start();
    q->setQueryClass();
    std::vector<std::string> messages, levels, sources;
    for (int i = 0; i < 250; ++i) {
        const std::string msg = std::string(static_cast<size_t>(i * 7 % 23), 'm') + std::to_string(i);
        const std::string level = std::to_string(i % 9);
        const char *source = i % 50 < 25 ? "/var/log/one.log" : "/var/log/two.log";
        WPAP_Pair pairs[] = {{"msg", msg.c_str()}, {"level", level.c_str()}};
        if (i % 3 == 0)
            dataCallbackFunc("ZRB", "Recycled", source, source, pairs, 2);
        else
            burstDataCallbackFunc("ZRB", "Recycled", source, source, pairs, 2);
        if (i % 3 == 2) burstEndCallbackFunc("ZRB", "Recycled", source);
        messages.insert(messages.begin(), msg);
        levels.insert(levels.begin(), level);
        sources.insert(sources.begin(), source);
    }
    burstEndCallbackFunc("ZRB", "Recycled", "");
    ASSERT_EQ(q->getCachedEventCount(), 100);
    messages.resize(100);
    levels.resize(100);
    sources.resize(100);
    EXPECT_EQ(cachedEvents(*q, "Message"), messages);
    EXPECT_EQ(cachedEvents(*q, "Level"), levels);
    EXPECT_EQ(cachedEvents(*q, "Source"), sources);
    EXPECT_EQ(cachedEvents(*q, "Description"), sources);

    auto sampled = makeGroup("RecycledSamples", "m", kLineAttributes, false, "Source", "Description");
    sampled->start();
    sampled->setQueryClass();
    WPAP_Pair a[] = {{"msg", "a"}, {"level", "1"}};
    WPAP_Pair b[] = {{"msg", "b"}, {"level", "2"}};
    sampled->setInstanceData(a, 2, "A", "/var/log/a");
    sampled->setInstanceData(b, 2, "B", "/var/log/b");
    publish(*sampled);
    EXPECT_EQ(published(*sampled, "Message"), (std::vector<std::string>{"a", "b"}));
    statusCallbackFunc("ZRB", "RecycledSamples", "B", WPAP_STATUS_SOURCE_OFFLINE);
    publish(*sampled);
    EXPECT_EQ(published(*sampled, "Message"), std::vector<std::string>{"a"});
    EXPECT_EQ(published(*sampled, "Source"), std::vector<std::string>{"A"});
}

// The engine's bursts: a burst's records reach their group as single records do; the burst
// counts as a callback in flight from its first record to its end (shutdown waits for its
// rows), holds its group (a destruction waits for the end), and a record of another table
// ends the burst before it.
TEST(LogMonitorRows, ABurstsRecordsReachTheirGroupAndTheBurstIsInFlightUntilItsEnd) {
    // On an engine thread of its own, as the engine calls: a burst that follows a relayed one
    // of the same thread closely goes to the row thread from its first record.
    std::thread engine([&] {
        auto q = makeGroup("BurstEvents", "m", kLineAttributes, true, "Source", "Description");
        q->start();
        q->setQueryClass();
        auto other = makeGroup("OtherEvents", "m", kLineAttributes, true, "Source", "Description");
        other->start();
        other->setQueryClass();
        std::atomic<int> &inFlight = logmonitor::engineCallbacksInFlight().count;
        const int idle = inFlight.load();
        WPAP_Pair one[] = {{"msg", "one"}, {"level", "1"}};
        WPAP_Pair two[] = {{"msg", "two"}, {"level", "2"}};
        burstDataCallbackFunc("ZRB", "BurstEvents", "/a.log", "/a.log", one, 2);
        EXPECT_EQ(inFlight.load(), idle + 1) << "a burst is a callback in flight until its end";
        burstDataCallbackFunc("ZRB", "BurstEvents", "/a.log", "/a.log", two, 2);
        EXPECT_EQ(cachedEvents(*q, "Message"), (std::vector<std::string>{"two", "one"}));
        // A record of another table: the first burst ends, another begins.
        burstDataCallbackFunc("ZRB", "OtherEvents", "/b.log", "/b.log", one, 2);
        EXPECT_EQ(inFlight.load(), idle + 1);
        EXPECT_EQ(cachedEvents(*other, "Message"), std::vector<std::string>{"one"});
        // The burst holds its group: its destruction waits for the burst's end.
        std::atomic<bool> destroyed{false};
        std::thread destroyer([&] {
            other.reset();
            destroyed = true;
        });
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        EXPECT_FALSE(destroyed.load());
        burstEndCallbackFunc("ZRB", "OtherEvents", "/b.log");
        destroyer.join();
        EXPECT_EQ(inFlight.load(), idle);
        // A burst of an unknown table is ignored, and also ends.
        burstDataCallbackFunc("ZRB", "Nobody", "/c.log", "/c.log", one, 2);
        burstDataCallbackFunc("ZRB", "Nobody", "/c.log", "/c.log", two, 2);
        burstEndCallbackFunc("ZRB", "Nobody", "/c.log");
        EXPECT_EQ(inFlight.load(), idle);
        EXPECT_EQ(q->getCachedEventCount(), 2);
        // An end without a burst is harmless.
        burstEndCallbackFunc("ZRB", "BurstEvents", "/a.log");
        EXPECT_EQ(inFlight.load(), idle);
    });
    engine.join();
}

// A sampled group whose new rows' lock a test may hold, so that the thread making the rows
// waits in the middle of a burst as behind a slow consumer.
class HeldGroup : public LogMonitorQueryClass {
public:
    using LogMonitorQueryClass::LogMonitorQueryClass;
    using ResultsManager::newResultsMutex;
};

std::unique_ptr<HeldGroup> makeHeldGroup(const char *group) {
    auto q = std::make_unique<HeldGroup>("ZRB", group, "m", "Source", "Description", false, nullptr);
    addAttributes(*q, kLineAttributes);
    q->start();
    q->setQueryClass();
    return q;
}

// A burst far longer than the records held on their way to the rows: while the rows cannot be
// made the engine's thread waits once a bounded number of records is held (it goes no
// further, the burst does not end and stays a callback in flight); once they can, every
// record is a row exactly once and in order by the burst's end, a record handed over alone
// in the middle of the burst among them in its place.
TEST(LogMonitorRows, ALongBurstWaitsWhenItsRowsCannotBeMadeAndEndsWithEveryRowOnceInOrder) {
    auto q = makeHeldGroup("LongBurst");
    constexpr int kBefore = 40;
    constexpr int kRecords = 3000;
    constexpr int kAlone = 2000; // the record handed over alone comes after this one
    std::atomic<int> &inFlight = logmonitor::engineCallbacksInFlight().count;
    const int idle = inFlight.load();
    std::atomic<int> handedOver{0};
    std::atomic<bool> held{false};
    std::atomic<bool> ended{false};
    std::vector<std::string> expected;
    for (int i = 0; i < kRecords; ++i) {
        expected.push_back("m" + std::to_string(i));
        if (i == kAlone) expected.push_back("alone");
    }
    std::thread engine([&] {
        for (int i = 0; i < kRecords; ++i) {
            if (i == kBefore)
                while (!held.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
            const std::string msg = "m" + std::to_string(i);
            const std::string level = std::to_string(i % 7);
            WPAP_Pair pairs[] = {{"msg", msg.c_str()}, {"level", level.c_str()}};
            burstDataCallbackFunc("ZRB", "LongBurst", "/var/log/long.log", "/var/log/long.log", pairs, 2);
            if (i == kAlone) {
                WPAP_Pair alone[] = {{"msg", "alone"}, {"level", "9"}};
                dataCallbackFunc("ZRB", "LongBurst", "/var/log/long.log", "/var/log/long.log", alone, 2);
            }
            handedOver.fetch_add(1);
        }
        burstEndCallbackFunc("ZRB", "LongBurst", "/var/log/long.log");
        ended = true;
    });
    while (handedOver.load() < kBefore) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    {
        std::lock_guard<std::mutex> slow(q->newResultsMutex());
        held = true;
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        EXPECT_LT(handedOver.load(), kBefore + 1100) << "the records held on their way are bounded";
        EXPECT_FALSE(ended.load());
        EXPECT_EQ(inFlight.load(), idle + 1);
    }
    engine.join();
    EXPECT_EQ(inFlight.load(), idle);
    publish(*q);
    EXPECT_EQ(published(*q, "Message"), expected);
}

// Bursts one after another on one engine thread, each long enough for the row thread, each
// ended before the next and 2 s after it (a sample of its own): the sample a burst's end
// returns after holds that burst's rows, all of them in order, and a group made again under
// the table name between two bursts gets the next burst's rows.
TEST(LogMonitorRows, EachLongBurstsRowsAreThereWhenItsEndReturns) {
    SteppedClock clock;
    setQueryClock(&clock);
    auto q = makeHeldGroup("Bursts");
    int next = 0;
    for (int burst = 0; burst < 6; ++burst) {
        clock.seconds += 2;
        if (burst == 3) {
            q.reset();
            q = makeHeldGroup("Bursts");
        }
        const int records = 100 + burst * 150;
        std::vector<std::string> expected;
        for (int i = 0; i < records; ++i) {
            expected.push_back("m" + std::to_string(next++));
            WPAP_Pair pairs[] = {{"msg", expected.back().c_str()}, {"level", "1"}};
            burstDataCallbackFunc("ZRB", "Bursts", "/var/log/b.log", "/var/log/b.log", pairs, 2);
        }
        burstEndCallbackFunc("ZRB", "Bursts", "/var/log/b.log");
        publish(*q);
        EXPECT_EQ(published(*q, "Message"), expected) << "burst " << burst;
    }
    q.reset();
    setQueryClock(nullptr);
}

// Bursts of a few records right after a long one (a file read on and on: they go to the row
// thread from their first record) end with their rows there, in order, and a record handed over
// alone after them follows them.  Each burst and its lone record are a sample: 2 s apart from
// the one before.
TEST(LogMonitorRows, ShortBurstsRightAfterALongOneEndWithTheirRows) {
    SteppedClock clock;
    setQueryClock(&clock);
    auto q = makeHeldGroup("AfterLong");
    const auto burst = [&](int from, int count) {
        std::vector<std::string> sent;
        for (int i = from; i < from + count; ++i) {
            sent.push_back("m" + std::to_string(i));
            WPAP_Pair pairs[] = {{"msg", sent.back().c_str()}, {"level", "1"}};
            burstDataCallbackFunc("ZRB", "AfterLong", "/var/log/a.log", "/var/log/a.log", pairs, 2);
        }
        burstEndCallbackFunc("ZRB", "AfterLong", "/var/log/a.log");
        return sent;
    };
    burst(0, 300);
    publish(*q);
    for (int count : {1, 3, 9}) {
        clock.seconds += 2;
        std::vector<std::string> expected = burst(1000 * count, count);
        WPAP_Pair alone[] = {{"msg", "alone"}, {"level", "2"}};
        dataCallbackFunc("ZRB", "AfterLong", "/var/log/a.log", "/var/log/a.log", alone, 2);
        expected.push_back("alone");
        publish(*q);
        EXPECT_EQ(published(*q, "Message"), expected) << count << " records";
    }
    q.reset();
    setQueryClock(nullptr);
}

// A long burst's records on the row thread keep each its own texts: descriptions that change,
// come back and go missing, pair names that change (a record of a wrong name makes no row, the
// next of the right name does) and messages of every length, from none to far past a few
// kilobytes.
TEST(LogMonitorRows, ALongBurstsRowsKeepEachRecordsOwnTexts) {
    auto q = makeHeldGroup("BurstTexts");
    const char *descriptions[] = {"/var/log/d1.log", "/var/log/d1.log", "/var/log/d2.log", nullptr, "/var/log/d1.log"};
    std::vector<std::string> messages, expectedMessages, expectedDescriptions;
    for (int i = 0; i < 400; ++i) {
        const size_t lengths[] = {0, 5, 90, 300, 5000};
        std::string msg = "m" + std::to_string(i);
        msg.resize(std::max(msg.size(), lengths[i % 5]), static_cast<char>('a' + i % 26));
        if (i % 5 == 0) msg.clear();
        messages.push_back(msg);
    }
    for (int i = 0; i < 400; ++i) {
        const char *description = descriptions[(i / 3) % 5];
        const bool wrongName = i % 37 == 20;
        WPAP_Pair pairs[] = {{wrongName ? "message" : "msg", messages[i].c_str()}, {"level", "1"}};
        burstDataCallbackFunc("ZRB", "BurstTexts", "/var/log/t.log", description, pairs, 2);
        if (wrongName) continue;
        expectedMessages.push_back(messages[i]);
        expectedDescriptions.push_back(description ? description : "");
    }
    burstEndCallbackFunc("ZRB", "BurstTexts", "/var/log/t.log");
    publish(*q);
    EXPECT_EQ(published(*q, "Message"), expectedMessages);
    EXPECT_EQ(published(*q, "Description"), expectedDescriptions);
    EXPECT_EQ(published(*q, "Source"), std::vector<std::string>(expectedMessages.size(), "/var/log/t.log"));
}

// A status in the middle of a long burst comes after the burst's records before it: a source
// gone offline clears every row those made, and only the rows of the records after it stay.
TEST(LogMonitorRows, AStatusInALongBurstFollowsTheRecordsBeforeIt) {
    auto q = makeHeldGroup("StatusInBurst");
    std::vector<std::string> after;
    for (int i = 0; i < 510; ++i) {
        if (i == 500) statusCallbackFunc("ZRB", "StatusInBurst", "/var/log/s.log", WPAP_STATUS_SOURCE_OFFLINE);
        const std::string msg = "m" + std::to_string(i);
        if (i >= 500) after.push_back(msg);
        WPAP_Pair pairs[] = {{"msg", msg.c_str()}, {"level", "1"}};
        burstDataCallbackFunc("ZRB", "StatusInBurst", "/var/log/s.log", "/var/log/s.log", pairs, 2);
    }
    burstEndCallbackFunc("ZRB", "StatusInBurst", "/var/log/s.log");
    publish(*q);
    EXPECT_EQ(published(*q, "Message"), after);
}

TEST(LogMonitorRows, CountAndNameMismatchCodes) {
    WPAP_Pair fitting[] = {{"msg", "m"}, {"level", "1"}};
    WPAP_Pair tooFew[] = {{"msg", "m"}};
    WPAP_Pair wrongName[] = {{"message", "m"}, {"level", "1"}};
    struct Case {
        const char *what;
        bool pure;
        WPAP_Pair *pairs;
        int count;
        PERF_OBJECT_STATUS status;
        PERF_OBJECT_ERROR_CODE code;
        int rows; // cached events or new rows
    } cases[] = {
        {"fitting pure", true, fitting, 2, PERF_OBJECT_ACTIVE, OBJECT_ACTIVE, 1},
        {"too few pure", true, tooFew, 1, PERF_OBJECT_ACTIVE, ATTRIBUTE_COUNT_MISMATCH, 1},
        {"empty pure", true, nullptr, 0, PERF_OBJECT_INACTIVE, ATTRIBUTE_COUNT_MISMATCH, 0},
        {"wrong name pure", true, wrongName, 2, PERF_OBJECT_INACTIVE, ATTRIBUTE_NAME_MISMATCH, 0},
        {"too few sampled", false, tooFew, 1, PERF_OBJECT_ACTIVE, ATTRIBUTE_COUNT_MISMATCH, 1},
        {"blank sampled", false, nullptr, 0, PERF_OBJECT_INACTIVE, NOT_INITIALIZED, 0},
        {"wrong name sampled", false, wrongName, 2, PERF_OBJECT_INACTIVE, ATTRIBUTE_NAME_MISMATCH, 0},
    };
    for (const Case &c : cases) {
        auto q = makeGroup("Codes", "m", kLineAttributes, c.pure, "Source", "Description");
        q->start();
        q->setInstanceData(c.pairs, c.count, "S", "/d");
        EXPECT_EQ(q->getPerfObjectStatus(), c.status) << c.what;
        EXPECT_EQ(q->getPerfErrorCode(), c.code) << c.what;
        EXPECT_EQ(c.pure ? q->getCachedEventCount() : q->getNewResultInstanceCount(), c.rows) << c.what;
    }
    // A missing value is the empty text (strings) or 0 (numbers).
    auto q = makeGroup("Codes", "m", kLineAttributes, false, "Source", "Description");
    q->start();
    WPAP_Pair onlyMessage[] = {{"msg", "m"}};
    q->setInstanceData(onlyMessage, 1, "S", "/d");
    publish(*q);
    EXPECT_EQ(published(*q, "Level"), std::vector<std::string>{"0"});
}

TEST(LogMonitorStatus, StatusCallbackCodes) {
    struct Case {
        int status;
        PERF_OBJECT_STATUS objectStatus;
        PERF_OBJECT_ERROR_CODE code;
    } cases[] = {{WPAP_STATUS_SOURCE_OFFLINE, PERF_OBJECT_INACTIVE, FILE_OFFLINE},
                 {WPAP_STATUS_SOURCE_AVAILABLE, PERF_OBJECT_ACTIVE, OBJECT_ACTIVE},
                 {WPAP_STATUS_TABLE_OFFLINE, PERF_OBJECT_INACTIVE, FILE_OFFLINE},
                 {WPAP_STATUS_TABLE_ACTIVE, PERF_OBJECT_ACTIVE, OBJECT_ACTIVE},
                 {9, PERF_OBJECT_INACTIVE, NOT_INITIALIZED}};
    for (const Case &c : cases) {
        auto q = makeGroup("Stat", "m", kLineAttributes, false);
        q->start();
        q->setQueryClass();
        statusCallbackFunc("ZRB", "Stat", "src", c.status);
        EXPECT_EQ(q->getPerfObjectStatus(), c.objectStatus) << c.status;
        EXPECT_EQ(q->getPerfErrorCode(), c.code) << c.status;
        // A table offline without a pending reset starts nothing.
        EXPECT_FALSE(q->getResetPendingCompletion());
        EXPECT_FALSE(q->isOnQueue());
    }
    // Unknown tables are ignored.
    EXPECT_EQ(statusCallbackFunc("ZRB", "Nobody", nullptr, WPAP_STATUS_TABLE_OFFLINE), 0);
}

// Fault: hash keys were the objects' own texts and never removed, so a retired copy stayed
// findable and a copy made again for its subnode never loaded the library.
TEST(LogMonitorClassHash, ZombieLeavesAndACopyMadeAgainLoadsAndEnters) {
    // An application whose engine library exists nowhere: a library loaded by another test
    // of the process would be found by its bare name.
    std::unique_ptr<AttributeGroupMeta> meta(subnodeMeta("Lines", "LOG"));
    auto master = makeGroup("Lines", "//SOURCE FILE '/tmp/x'", kLineAttributes, false, "Source", "Description", "NOL");
    master->setAttributeGroupMeta(meta.get());
    master->start();
    std::unique_ptr<LogMonitorQueryClass> first(
        static_cast<LogMonitorQueryClass *>(master->subnodeCopy("sn1", nullptr)));
    const std::string table = first->getTableName();
    first->completeReset();
    EXPECT_EQ(first->getPerfErrorCode(), MISSING_LIBRARY);
    EXPECT_EQ(LogMonitorQueryClass::getQueryClass(table.c_str()), first.get());

    first->setZombie(true);
    EXPECT_EQ(LogMonitorQueryClass::getQueryClass(table.c_str()), nullptr);
    WPAP_Pair pairs[] = {{"msg", "late"}, {"level", "1"}};
    dataCallbackFunc("ZRB", table.c_str(), "A", "/a", pairs, 2);
    EXPECT_EQ(first->getNewResultInstanceCount(), 0);

    std::unique_ptr<LogMonitorQueryClass> again(
        static_cast<LogMonitorQueryClass *>(master->subnodeCopy("sn1", nullptr)));
    again->completeReset();
    EXPECT_EQ(again->getPerfErrorCode(), MISSING_LIBRARY); // it tried to load the library
    EXPECT_EQ(LogMonitorQueryClass::getQueryClass(table.c_str()), again.get());
    dataCallbackFunc("ZRB", table.c_str(), "A", "/a", pairs, 2);
    EXPECT_EQ(again->getNewResultInstanceCount(), 1);

    // The retired copy's destruction leaves the new copy's entry in place.
    first.reset();
    EXPECT_EQ(LogMonitorQueryClass::getQueryClass(table.c_str()), again.get());
    again.reset();
    EXPECT_EQ(LogMonitorQueryClass::getQueryClass(table.c_str()), nullptr);
    unsetenv("AGENT_LIB_DIR");
}

// Fault: a callback could reach a group freed under it.  The destructor now waits.
TEST(LogMonitorClassHash, DestructorWaitsForACallbackInFlight) {
    auto q = makeGroup("Held", "m", kLineAttributes, true);
    q->start();
    q->setQueryClass();
    LogMonitorQueryClass::Use use = LogMonitorQueryClass::findForCallback("Held");
    ASSERT_TRUE(use);
    std::atomic<bool> destroyed{false};
    std::thread destroyer([&] {
        q.reset();
        destroyed = true;
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_FALSE(destroyed.load());
    EXPECT_FALSE(LogMonitorQueryClass::findForCallback("Held")); // gone from the hash already
    use = LogMonitorQueryClass::Use();
    destroyer.join();
    EXPECT_TRUE(destroyed.load());
}

// Fault: the shutdown deleted the subnode copies under the subnode lock, while a copy's
// destructor waits for a callback in flight on it, and such a callback may need that lock (a
// joined group with a subnode type takes it for each event): the agent hung at shutdown.
TEST(LogMonitorClassHash, ShutdownEndsWhileACallbackOnACopyWaitsForTheSubnodeLock) {
    std::unique_ptr<AttributeGroupMeta> meta(subnodeMeta("Flight", "LOG"));
    auto master = makeGroup("Flight", "m", kLineAttributes, true);
    master->setAttributeGroupMeta(meta.get());
    master->start();
    auto discovery = makeGroup("Discovery", "m", {}, true); // stands for the discovery group
    queryClassList = new VYClientClassList();
    queryClassList->addClientClass(master.get());
    auto manager = std::make_unique<SubnodeManager>(false);
    manager->addSubnode("ZRB:sn1:LOG", "sn1", "LOG", "%K07.DYNAMIC", "01.00.00", discovery.get(), false, false,
                        nullptr, nullptr, nullptr);
    SubnodeManager::acquireLock();
    List *copies = manager->getAllSubnodeQueryClasses("Flight");
    auto *copy = copies && copies->getCount() == 1 ? static_cast<LogMonitorQueryClass *>(copies->get(0)) : nullptr;
    SubnodeManager::releaseLock();
    ASSERT_NE(copy, nullptr);
    copy->setQueryClass();
    const std::string table = copy->getTableName();

    std::atomic<bool> inFlight{false}, callbackDone{false};
    std::thread callback([&] {
        LogMonitorQueryClass::Use use = LogMonitorQueryClass::findForCallback(table.c_str());
        if (!use) return;
        inFlight = true;
        // Past the zombie check when the shutdown retires the copy, then wanting the lock.
        while (!use.get()->isZombie()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        SubnodeManager::acquireLock();
        SubnodeManager::releaseLock();
        callbackDone = true;
    });
    ASSERT_TRUE(eventually([&] { return inFlight.load(); }));
    std::atomic<bool> shutDown{false};
    std::thread shutdown([&] {
        manager->releaseAllSubnodes();
        shutDown = true;
    });
    if (!eventually([&] { return shutDown.load(); }, std::chrono::seconds(10))) {
        // Deadlocked: both threads are parked for good; leave without joining them.
        std::fprintf(stderr, "the shutdown of the subnode copies did not end\n");
        std::_Exit(1);
    }
    shutdown.join();
    callback.join();
    EXPECT_TRUE(callbackDone.load());
    EXPECT_FALSE(LogMonitorQueryClass::findForCallback(table.c_str()));
    manager.reset();
    queryClassList->removeClientClass(master.get());
    delete queryClassList;
    queryClassList = nullptr;
}

// Fault: ${NAME} values were spliced into the metafile unchecked.
TEST(LogMonitorMetafile, PropertyValuesThatWouldChangeTheMetafileAreRefused) {
    struct Case {
        const char *metafile;
        const char *value;
        PERF_OBJECT_ERROR_CODE code;
    } cases[] = {
        {"//SOURCE FILE '${LOGF}' TAIL", "/tmp/a\n//SOURCE FILE '/etc/shadow'", MDL_LOAD_ERROR},
        {"//SOURCE FILE '${LOGF}' TAIL", "/tmp/a\r", MDL_LOAD_ERROR},
        {"//SOURCE FILE '${LOGF}' TAIL", "/tmp/a' UNMATCHLOG='/tmp/out", MDL_LOAD_ERROR},
        {"//SOURCE FILE '/tmp/a' REGEX='${LOGF}'", "it's", MDL_LOAD_ERROR},
        // Accepted values go on to the library (absent here).
        {"//SOURCE FILE '${LOGF}' TAIL", "/tmp/a b", MISSING_LIBRARY},
        {"//SOURCE FILE '/tmp/a' TAIL ${LOGF}", "x'y", MISSING_LIBRARY},
    };
    configMap = new ConfigMapAgent();
    for (const Case &c : cases) {
        configMap->setEnvProperty("LOGF", c.value, true, false);
        auto q = makeGroup("Refuse", c.metafile, kLineAttributes, true, nullptr, nullptr, "NOL"); // no library
        q->start();
        q->completeReset();
        EXPECT_EQ(q->getPerfErrorCode(), c.code) << c.value;
        // Nothing reached the engine's loading step: the group never entered the hash.
        EXPECT_EQ(LogMonitorQueryClass::getQueryClass("Refuse") != nullptr, c.code != MDL_LOAD_ERROR) << c.value;
    }
    delete configMap;
    configMap = nullptr;
    unsetenv("AGENT_LIB_DIR");
}

TEST(LogMonitorMetafile, SourceChecks) {
    setenv("AGENT_LIB_DIR", "/nonexistent-lib-dir", 1);
    for (const char *metafile : {"//NAME T E\n", "//SOURCE FILE /tmp/a", "//SOURCE FILE '' TAIL"}) {
        auto q = makeGroup("Check", metafile, kLineAttributes, true);
        q->start();
        q->completeReset();
        EXPECT_EQ(q->getPerfErrorCode(), FILE_NAME_MISSING) << metafile;
    }
    unsetenv("AGENT_LIB_DIR");
}

TEST(LogMonitorMetafile, PropertyNamesIncludeTheMetafileReferences) {
    auto q = makeGroup("Props", "//SOURCE FILE '${LOGF}'\n//X ${OTHER}", kLineAttributes, true);
    List *names = q->getPropertyNames();
    ASSERT_NE(names, nullptr);
    std::vector<std::string> found;
    for (int i = 0; i < names->getCount(); ++i) found.emplace_back(static_cast<const char *>(names->get(i)));
    EXPECT_NE(std::find(found.begin(), found.end(), "LOGF"), found.end());
    EXPECT_NE(std::find(found.begin(), found.end(), "OTHER"), found.end());
    EXPECT_EQ(q->getPropertyNames(), names);
    EXPECT_EQ(names->getCount(), static_cast<int>(found.size()));
}

// Fault: without a pool, a reset completion waiting for a table that does not get ready held
// up the group's destruction for the rest of its wait.  The destructor now ends the wait.
TEST(LogMonitorReady, DestructionEndsTheReadinessWaitOfAResetCompletion) {
    unsetenv("VEV_DP_LOG_READY_TIMEOUT");
    LogMonitorQueryClass::setEngineWaits(std::chrono::milliseconds(0), std::chrono::seconds(20));
    // An application without an engine library anywhere: the group binds once and fails.
    auto q = std::make_unique<LogMonitorQueryClass>("NOL", "Unready", "//SOURCE FILE '/tmp/unready.log'", nullptr,
                                                    nullptr, false, nullptr);
    q->start();
    q->completeReset();
    ASSERT_EQ(q->getPerfErrorCode(), MISSING_LIBRARY);

    // An engine that takes the table and never reports it ready.
    static std::atomic<int> polls{0};
    static int engineHandle = 0;
    LogEngineEntryPoints entries;
    entries.loadMetafile = [](void *, const char *, int) { return 0; };
    entries.stop = [](void *) { return 0; };
    entries.areAllFileThreadsStartedTable = [](void *, const char *) {
        ++polls;
        return 0;
    };
    LogEngine::install(entries, &engineHandle);
    q->setSendingEnabled(true);
    ASSERT_EQ(threadPool, nullptr);
    q->scheduleResetCompletion(); // on a short-lived thread of its own
    ASSERT_TRUE(eventually([] { return polls.load() > 0; }));

    const auto began = std::chrono::steady_clock::now();
    q.reset();
    EXPECT_LT(std::chrono::steady_clock::now() - began, std::chrono::seconds(5));
    LogEngine::install(LogEngineEntryPoints(), nullptr);
    LogMonitorQueryClass::setEngineWaits(std::chrono::seconds(1), std::chrono::seconds(3));
}

TEST(LogMonitorReady, TimeoutSetting) {
    unsetenv("VEV_DP_LOG_READY_TIMEOUT");
    EXPECT_EQ(LogMonitorQueryClass::readyTimeout(), std::chrono::seconds(60));
    setenv("VEV_DP_LOG_READY_TIMEOUT", "5", 1);
    EXPECT_EQ(LogMonitorQueryClass::readyTimeout(), std::chrono::seconds(5));
    setenv("VEV_DP_LOG_READY_TIMEOUT", "-2", 1);
    EXPECT_EQ(LogMonitorQueryClass::readyTimeout(), std::chrono::seconds(60));
    unsetenv("VEV_DP_LOG_READY_TIMEOUT");
}

} // namespace

} // namespace logtest
