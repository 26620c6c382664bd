// The result manager: per-group settings, publication (replace and aggregate), the
// collection cycle under concurrent collectors and readers, the group filter and the
// summary queue.
#include "resultsmanager.h"

#include "querytest.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

namespace {

using querytest::Cell;
using querytest::FakeClock;
using querytest::Gate;
using querytest::ScopedEnv;
using querytest::ScopedGroupMeta;
using querytest::TestProvider;

// The variable name is built from the group name in upper case, so Disk_Usage and disk_usage both
// read VEV_DISK_USAGE_ variables. Aggregation is switched on by "yes", "Y" or "y"; "1", "no" and
// an unset variable leave it off. For the cache size the group's own variable wins over the global
// one, even when it is 0 (0 against a global 50 gives 0), and with neither set the size is 100.
TEST(ResultsManagerSettings, PerGroupVariables) {
    struct Case {
        const char *group;
        const char *variable; // set to value for this case
        const char *value;
        const char *globalCacheSize; // VEV_PURE_EVENT_CACHE_SIZE
        bool aggregate;
        int cacheSize;
    } cases[] = {
        {"Disk_Usage", "VEV_DISK_USAGE_AGGREGATE_RESULTS", "yes", nullptr, true, 100},
        {"Disk_Usage", "VEV_DISK_USAGE_AGGREGATE_RESULTS", "Y", nullptr, true, 100},
        {"Disk_Usage", "VEV_DISK_USAGE_AGGREGATE_RESULTS", "no", nullptr, false, 100},
        {"Disk_Usage", "VEV_DISK_USAGE_AGGREGATE_RESULTS", "1", nullptr, false, 100},
        {"Disk_Usage", "VEV_DISK_USAGE_AGGREGATE_RESULTS", nullptr, nullptr, false, 100},
        {"disk_usage", "VEV_DISK_USAGE_AGGREGATE_RESULTS", "y", nullptr, true, 100},
        {"Disk_Usage", "VEV_DISK_USAGE_PURE_EVENT_CACHE_SIZE", "0", "50", false, 0},
        {"Disk_Usage", "VEV_DISK_USAGE_PURE_EVENT_CACHE_SIZE", nullptr, "50", false, 50},
        {"Disk_Usage", "VEV_DISK_USAGE_PURE_EVENT_CACHE_SIZE", "7", nullptr, false, 7},
        {"Disk_Usage", "VEV_DISK_USAGE_PURE_EVENT_CACHE_SIZE", nullptr, nullptr, false, 100},
    };
    for (const Case &c : cases) {
        // Both variables are in place before the provider is constructed, so the case holds
        // whether a setting is read in the constructor or on first use.
        ScopedEnv variable(c.variable, c.value);
        ScopedEnv global("VEV_PURE_EVENT_CACHE_SIZE", c.globalCacheSize);
        TestProvider provider(c.group);
        // A null value cannot be appended to a std::string, so it is spelled out as (unset) in the
        // failure text.
        const std::string what = std::string(c.group) + " " + c.variable + "=" + (c.value ? c.value : "(unset)");
        EXPECT_EQ(provider.isAggregatingData(), c.aggregate) << what;
        EXPECT_EQ(provider.getPureEventCacheSize(), c.cacheSize) << what;
    }
}

// Switching collection off stops the collecting step but not the cycle around it: the row
// configured here stays unpublished and the collection hook count stays 0, while the statistics
// still count one cycle. The group reports itself as inactive with error code DISABLED, so an
// empty result can be told from a group that merely has no rows.
TEST(ResultsManagerSettings, DisabledCollectionPublishesNothingAndReportsIt) {
    ScopedEnv disabled("VEV_OFF_DISABLE_COLLECTION", "Yes");
    TestProvider provider("Off");
    provider.addAttribute("V");
    provider.setRows({{"a", {Cell::i32(1)}}});
    provider.collectData(nullptr);
    EXPECT_EQ(provider.collections, 0);
    EXPECT_TRUE(provider.currentNames().empty());
    EXPECT_EQ(provider.getPerfErrorCode(), DISABLED);
    EXPECT_EQ(provider.getPerfObjectStatus(), PERF_OBJECT_INACTIVE);
    EXPECT_EQ(provider.getPerfstats().numberOfCollections, 1) << "the cycle still ran";
}

// Two collections in a row, the first giving b and c with value 1, the second a and b with value
// 2. Without aggregation the second set replaces the first. With it, rows are matched by instance
// name, so an existing row keeps its position and a new name goes to the end.
TEST(ResultsManagerPublication, ReplacesOrMergesByInstanceName) {
    struct Case {
        bool aggregate;
        bool historical;
        std::vector<std::string> expected;
    } cases[] = {
        {false, false, {"a", "b"}},
        // New a and b over current b and c: b is replaced in place, c stays, a is appended.
        {true, false, {"b", "c", "a"}},
        // After a history request the old rows are purged first.
        {true, true, {"a", "b"}},
    };
    for (const Case &c : cases) {
        // A null value leaves the variable unset, which means plain replacement.
        ScopedEnv aggregate("VEV_MERGE_AGGREGATE_RESULTS", c.aggregate ? "y" : nullptr);
        TestProvider provider("Merge");
        provider.addAttribute("V");
        provider.setRows({{"b", {Cell::i32(1)}}, {"c", {Cell::i32(1)}}});
        provider.collectData(nullptr);
        // The flag has to be raised between the two collections, because a finished cycle clears
        // it again, as checked below. It affects one publication only.
        if (c.historical) provider.setLastRequestWasHistorical();
        provider.setRows({{"a", {Cell::i32(2)}}, {"b", {Cell::i32(2)}}});
        provider.collectData(nullptr);
        EXPECT_EQ(provider.currentNames(), c.expected) << c.aggregate << c.historical;
        EXPECT_EQ(provider.getResultInstanceCount(), static_cast<int32_t>(c.expected.size()));
        // b occurs in both collections, so its value shows which copy survived: 2 is the second
        // one. This must hold in the replacing and the merging cases alike.
        EXPECT_EQ(querytest::cellAt(provider.currentRow("b"), 0)->getMetricValue(), 2) << "b is the new row";
        EXPECT_FALSE(provider.getLastRequestWasHistorical());
        // Publishing moves the pending rows out, so the new set must be empty again; rows left
        // there would be published a second time by the next cycle.
        EXPECT_EQ(provider.getNewResultInstanceCount(), 0);
    }
}

// A row without a name has no key to merge on, so each cycle adds one more. The first cycle
// publishes "" and x; the second replaces x in place and appends its own nameless row, which gives
// "", x, "" and a count of 3.
TEST(ResultsManagerPublication, RowsWithoutNamesAreAppendedWhenAggregating) {
    ScopedEnv aggregate("VEV_NONAME_AGGREGATE_RESULTS", "y");
    TestProvider provider("NoName");
    provider.addAttribute("V");
    provider.setRows({{"x", {Cell::i32(1)}}});
    // The hook's row comes ahead of the configured ones in the published order, so the hook runs
    // before the rows from setRows are added.
    provider.onCollect = [](TestProvider &p) { p.addResultInstance(new ResultInstance()); };
    provider.collectData(nullptr);
    provider.collectData(nullptr);
    // The nameless rows match nothing (and are passed over when matching); x is replaced.
    EXPECT_EQ(provider.currentNames(), (std::vector<std::string>{"", "x", ""}));
    EXPECT_EQ(provider.getResultInstanceCount(), 3);
}

// Rows first gather in a new set and become visible only through updateResults; the direct
// operations bypass that step and change the published set at once. The test walks through both
// ways and checks the counts and order after each.
TEST(ResultsManagerResultSets, DirectAndNewSetOperations) {
    TestProvider provider("Sets");
    provider.addAttribute("V");
    auto *first = provider.makeRow({"one", {Cell::i32(1)}});
    auto *second = provider.makeRow({"two", {Cell::i32(2)}});
    auto *head = provider.makeRow({"zero", {Cell::i32(0)}});
    provider.addResultInstance(first);
    provider.addResultInstance(second);
    // Adding at the head puts zero before the two rows added earlier, which is why it leads the
    // published names below.
    provider.addHeadResultInstance(head);
    // A null row is ignored and not counted: three real rows were added and the count stays 3.
    provider.addResultInstance(nullptr);
    EXPECT_EQ(provider.getNewResultInstanceCount(), 3);
    // Removing a row before publication keeps it out of the results altogether. The pointer is not
    // used again after this call.
    provider.removeNewResultInstance(first, true);
    EXPECT_EQ(provider.getNewResultInstanceCount(), 2);
    provider.updateResults();
    EXPECT_EQ(provider.currentNames(), (std::vector<std::string>{"zero", "two"}));
    auto *direct = provider.makeRow({"direct", {Cell::i32(3)}});
    // This row is appended to the published set without another updateResults.
    provider.addResultInstanceDirectly(direct);
    auto *stranger = provider.makeRow({"stranger", {Cell::i32(4)}});
    provider.removeResultInstance(stranger); // not in the set: nothing happens
    // The stranger was not taken over by the provider, so it still belongs to the test and has to
    // be deleted here.
    delete stranger;
    provider.removeResultInstance(second);
    EXPECT_EQ(provider.currentNames(), (std::vector<std::string>{"zero", "direct"}));
    EXPECT_EQ(provider.getResultInstanceCount(), 2);
    provider.addResultInstance(provider.makeRow({"pending", {Cell::i32(5)}}));
    // Pending rows can be dropped without publishing them; the row made just above is reached
    // through no other pointer in the test.
    provider.clearNewResultSet(true);
    EXPECT_EQ(provider.getNewResultInstanceCount(), 0);
}

// A collection is held open in its hook by one thread while the test thread tries to collect too.
// The late caller must neither wait nor collect: it goes on with the rows of the last finished
// collection, and the new row shows up only after the first thread publishes.
TEST(ResultsManagerCollection, ASecondCollectorReturnsAtOnceWithThePreviousRows) {
    TestProvider provider("Busy");
    provider.addAttribute("V");
    provider.setRows({{"old", {Cell::i32(1)}}});
    provider.collectData(nullptr);

    Gate inside, release;
    // The hook runs on the collecting thread. Opening inside tells the test that the collection is
    // under way, and waiting on release keeps it there until the checks are done.
    provider.onCollect = [&](TestProvider &) {
        inside.open();
        release.wait();
    };
    provider.setRows({{"new", {Cell::i32(2)}}});
    std::thread first([&] { provider.collectData(nullptr); });
    // Without this wait the test thread could get in first, run the collection itself and block in
    // the hook on a gate that only it opens.
    inside.wait();
    EXPECT_TRUE(provider.isCollecting());
    provider.collectData(nullptr); // returns at once: no deadlock, no second collection
    provider.collectDataIfNeeded(nullptr);
    // One collection before the thread started and one still in progress make 2; the two calls
    // just above add nothing.
    EXPECT_EQ(provider.collections, 2);
    EXPECT_EQ(provider.currentNames(), (std::vector<std::string>{"old"}));
    release.open();
    first.join();
    EXPECT_EQ(provider.currentNames(), (std::vector<std::string>{"new"}));
    EXPECT_FALSE(provider.isCollecting()) << "an idle object is not collecting";
    provider.onCollect = nullptr;
    // If isCollecting tested the lock by taking it and then kept it, this call would return at
    // once and the count would stay at 2.
    provider.collectData(nullptr);
    EXPECT_EQ(provider.collections, 3) << "isCollecting left the lock free";
}

// The busy state has to last until the rows are published, not just until the data is gathered.
// The test stops the first collector in the gap between the two and sends in a second one.
TEST(ResultsManagerCollection, ACollectionPublishesOnlyItsOwnRowsAndTimes) {
    // The first collection stops right after its end time is taken, before it publishes.
    // A collector arriving then must not run: it would add its rows to the set the first
    // one is about to publish, and interleave its start time with the first one's end.
    FakeClock clock;
    TestProvider provider("Publish");
    provider.addAttribute("Collection");
    Gate ended, release;
    std::atomic<int> stops{0};
    // Only the first call stops at the gates; a later call passes straight through, so a second
    // collector that wrongly got in would fail the checks and not hang the test.
    provider.onLastTime = [&](TestProvider &) {
        if (stops++ == 0) {
            ended.open();
            release.wait();
        }
    };
    provider.onCollect = [&](TestProvider &p) {
        // The count already includes the running collection when the hook is called, so the first
        // collection produces row1a and row1b.
        const int n = p.collections.load();
        p.setRows({{"row" + std::to_string(n) + "a", {Cell::i32(n)}}, {"row" + std::to_string(n) + "b", {Cell::i32(n)}}});
        // Collecting takes ten seconds on the fake clock, which makes the start 1700000000 and the
        // end 1700000010.
        clock.advance(10);
    };
    std::thread first([&] { provider.collectData(nullptr); });
    ended.wait();
    // A second collection that ran now would start at 1700000110, so mixed-up times would show in
    // the statistics checked at the end.
    clock.advance(100);
    provider.collectData(nullptr);
    EXPECT_EQ(provider.collections, 1) << "the second collector ran inside the first one's publication";
    release.open();
    first.join();

    EXPECT_EQ(provider.currentNames(), (std::vector<std::string>{"row1a", "row1b"}));
    const QueryPerfStats stats = provider.getPerfstats();
    EXPECT_EQ(stats.lastCollectionStart.tv_sec, 1700000000);
    EXPECT_EQ(stats.lastCollectionEnd.tv_sec, 1700000010);
    EXPECT_EQ(stats.numberOfCollections, 1);
}

// Each row carries the number of the collection that made it, so a reader can tell a mixed set
// from a whole one. Four collectors make 300 calls each while two readers walk the published rows.
TEST(ResultsManagerCollection, ConcurrentCollectorsAndReadersSeeWholeCollections) {
    // Every published set holds exactly the rows of one collection; readers hold the
    // results lock, as the row hand-over does.  Run under ThreadSanitizer as well.
    constexpr int rowsPerCollection = 5;
    TestProvider provider("Concurrent");
    provider.addAttribute("Collection");
    provider.addAttribute("Count", DELTA_DATA, true);
    provider.onCollect = [&](TestProvider &p) {
        const int n = p.collections.load();
        std::vector<TestProvider::Row> rows;
        for (int i = 0; i < rowsPerCollection; ++i)
            rows.push_back({"r" + std::to_string(i), {Cell::i32(n), Cell::i64(n * 10)}});
        p.setRows(rows);
    };
    // Tells the readers to finish; it is raised only after the collectors have been joined, so
    // reading goes on for as long as rows can change.
    std::atomic<bool> stop{false};
    std::atomic<int> torn{0}, reads{0};
    std::vector<std::thread> threads;
    for (int c = 0; c < 4; ++c)
        threads.emplace_back([&] {
            for (int i = 0; i < 300; ++i) {
                // One call in three takes the conditional way in, so that both entry points
                // compete with each other.
                if (i % 3 == 0)
                    provider.collectDataIfNeeded(nullptr);
                else
                    provider.collectData(nullptr);
            }
        });
    for (int r = 0; r < 2; ++r)
        threads.emplace_back([&] {
            // At least one read, however fast the collectors finish.
            do {
                // The lock is held from getting the cursor to reading the last cell, because a
                // publication in between could change the set under the walk.
                provider.acquireResultsLock();
                ListCursor rows = provider.getResultInstanceListCursor();
                // Collection numbers start at 1, so -1 can stand for "no row seen yet"; the first
                // row then sets the number the others must share.
                int count = 0, collection = -1;
                for (rows.setToFirst(); rows.hasMoreElements(); rows.setToNext(), ++count) {
                    auto *row = static_cast<ResultInstance *>(rows.getCurrentElement());
                    const int n = querytest::cellAt(row, 0)->getMetricValue();
                    if (collection == -1) collection = n;
                    if (n != collection || !row->passesFilter()) ++torn;
                }
                // An empty set is allowed, since a reader may come before the first publication.
                // Other sizes than 5 mean part of a collection was seen.
                if (count != 0 && count != rowsPerCollection) ++torn;
                provider.releaseResultsLock();
                (void)provider.getPerfstats();
                (void)provider.isExpired();
                (void)provider.isCollecting();
                ++reads;
            } while (!stop.load());
        });
    // The first four threads are the collectors. They must be joined before stop is set and the
    // readers after it: a reader joined earlier would loop forever.
    for (int c = 0; c < 4; ++c) threads[static_cast<size_t>(c)].join();
    stop.store(true);
    for (size_t t = 4; t < threads.size(); ++t) threads[t].join();
    EXPECT_EQ(torn, 0);
    EXPECT_GT(reads, 0);
    EXPECT_GE(provider.getPerfstats().numberOfCollections, 1);
    // A call that was turned away counts in neither number, so of the 1200 calls only those that
    // really collected appear, and they appear equally in both.
    EXPECT_EQ(provider.getPerfstats().numberOfCollections, provider.collections.load());
}

// A metric with an operator is calculated from others, so it goes into the derived list and not
// among the collected ones. Adding it also sorts out its operands: each is the name of a known
// attribute, a signed number, or neither.
TEST(ResultsManagerAttributes, DerivedAttributesGetTheirOwnListAndCells) {
    TestProvider provider("Derived");
    provider.addAttribute("A");
    auto *sum = new Metric();
    sum->setPortrexName("Sum");
    sum->operator_ = '+';
    sum->operand1_ = Metric::copyText("A");
    sum->operand2_ = Metric::copyText("-12");
    // The operands are set beforehand because this call resolves them. "A" is found since that
    // attribute was added earlier, while "-12" becomes the constant -12. The test does not delete
    // the metric afterwards.
    provider.addMetricObject(sum);
    auto *later = new Metric();
    later->setPortrexName("Later");
    later->operator_ = '*';
    later->operand1_ = Metric::copyText("Nothing");
    later->operand2_ = Metric::copyText("+3");
    // One interval-based derived attribute is enough to set the flag for the whole provider, which
    // is checked below.
    later->setIntervalBased(true);
    provider.addMetricObject(later);

    EXPECT_EQ(provider.getMetricCount(), 1) << "derived attributes are not collected";
    EXPECT_EQ(provider.getDerivedMetricList()->getCount(), 2);
    // The ordered list holds both kinds: one collected and two derived attributes make 3.
    EXPECT_EQ(provider.getOrderedMetricList()->getCount(), 3);
    EXPECT_TRUE(sum->operand1IsMetric_);
    EXPECT_FALSE(sum->operand2IsMetric_);
    EXPECT_EQ(sum->operand2Constant_, -12);
    EXPECT_FALSE(later->operand1IsMetric_) << "an unknown name is neither attribute nor constant";
    EXPECT_EQ(later->operand2Constant_, 3);
    EXPECT_TRUE(provider.getIncludesIntervalBasedDerived());

    provider.setRows({{"x", {Cell::i32(5)}}});
    provider.collectData(nullptr);
    EXPECT_EQ(provider.currentRow("x")->getDerivedMetricCount(), 2) << "one derived cell per derived attribute";
}

// A subnode copy with shared lists releases neither them nor the derived attributes
// (AddressSanitizer reports a double release); the master does.
TEST(ResultsManagerCopies, SharedListsBelongToTheMaster) {
    // The smallest concrete subclass: it fills in the functions the base leaves open, so that the
    // copying constructor of the base can be tested alone.
    struct Copy : ResultsManager {
        Copy(const ResultsManager *source, const char *key, bool share) : ResultsManager(source, key, share) {}
        void internalCollectData(const char *) override {}
        void printResults() override {}
        const char *getPerfObjectName() override { return "copy"; }
        PERF_OBJECT_STATUS getPerfObjectStatus() override { return PERF_OBJECT_ACTIVE; }
        PERF_OBJECT_ERROR_CODE getPerfErrorCode() override { return OBJECT_ACTIVE; }
    };
    TestProvider master("Master");
    master.addAttribute("A");
    auto *derived = new Metric();
    derived->setPortrexName("D");
    derived->operator_ = '+';
    master.addMetricObject(derived);
    // With sharing, the copy uses the master's own list objects and sees its 2 attributes, 1 of
    // them collected. Without it, the copy starts with empty lists of its own.
    for (bool share : {true, false}) {
        // Each copy is destroyed at the end of its round, so the checks after the loop look at the
        // master once both copies are gone.
        auto copy = std::make_unique<Copy>(&master, "node", share);
        EXPECT_EQ(copy->getDerivedMetricList() == master.getDerivedMetricList(), share);
        EXPECT_EQ(copy->getOrderedMetricList()->getCount(), share ? 2 : 0);
        EXPECT_EQ(copy->getMetricCount(), share ? 1 : 0);
    }
    // Reading the derived metric and its name here would touch freed memory if a copy had released
    // what it shared.
    EXPECT_EQ(master.getDerivedMetricList()->get(0), derived);
    EXPECT_STREQ(derived->getPortrexMetricName(), "D");
    VYClientClass *none = master.subnodeCopy("node", nullptr);
    EXPECT_EQ(none, nullptr) << "the base has no subnode support";
    EXPECT_EQ(master.getQueryReferences(), nullptr);
}

// A filter that cannot be used must not hide data. Two cases have a known grammar but a broken
// expression, one names an unknown grammar and one has none; in the last two the grammar reads as
// empty. In each case the filter is invalid and both rows pass.
TEST(ResultsManagerFilter, UnparsableFiltersLetEveryRowPass) {
    struct Case {
        const char *grammar;
        const char *expression;
        bool hasGrammar;
    } cases[] = {
        {"SQL-like", "A > > 3", true},
        {"C-like", "A > > 3", true},
        {"Prolog", "x :- y", false},
        {nullptr, "A > 3", false},
    };
    for (const Case &c : cases) {
        ScopedGroupMeta meta("Filtered");
        // The metadata is given heap copies, which the test does not free itself.
        meta->setFilterExpression(strdup(c.expression));
        if (c.grammar) meta->setFilterGrammar(strdup(c.grammar));
        TestProvider provider("Filtered");
        provider.addAttribute("A");
        EXPECT_EQ(!provider.getFilterGrammar().empty(), c.hasGrammar) << (c.grammar ? c.grammar : "none");
        EXPECT_FALSE(provider.hasValidFilter());
        // Under a working "A > 3", x with 1 would be held back and y with 9 let through, so it is
        // x that shows the filter is not applied.
        provider.setRows({{"x", {Cell::i32(1)}}, {"y", {Cell::i32(9)}}});
        provider.collectData(nullptr);
        for (const char *name : {"x", "y"}) EXPECT_TRUE(provider.currentRow(name)->passesFilter()) << name;
    }
}

// One thread keeps collecting, which checks rows against the filter, while this one resets the
// provider 50 times. The placeholder ${LIMIT} in the expression must come out as the property name
// LIMIT.
TEST(ResultsManagerFilter, ReplacingTheFilterWhileRowsAreCheckedIsSafe) {
    ScopedGroupMeta meta("Refiltered");
    meta->setFilterExpression(strdup("A > ${LIMIT}"));
    meta->setFilterGrammar(strdup("SQL-like"));
    TestProvider provider("Refiltered");
    provider.addAttribute("A");
    provider.setRows({{"x", {Cell::i32(1)}}});
    std::atomic<bool> stop{false};
    std::thread checker([&] {
        while (!stop.load()) provider.collectData(nullptr);
    });
    for (int i = 0; i < 50; ++i) provider.reset();
    stop.store(true);
    checker.join();
    List *names = provider.getPropertyNames();
    // The name is listed once in spite of the 50 resets, so rebuilding the filter does not pile up
    // duplicates.
    ASSERT_EQ(names->getCount(), 1);
    EXPECT_STREQ(static_cast<const char *>(names->get(0)), "LIMIT");
    EXPECT_EQ(provider.getPropertyNames(), names) << "built once";
}

// The threshold text is either a keyword or a number, and it counts only when there is a summary
// interval. Without one, "send_none" and "5" both end as EVENT_SEND_ALL, because suppressed events
// would have no summary to report them.
TEST(ResultsManagerFloodControl, SettingsFromThePureEventMetadata) {
    struct Case {
        const char *interval;
        const char *threshold;
        int32_t summary;
        int32_t expectedThreshold;
    } cases[] = {
        {"60", "send_first", 60, EVENT_SEND_FIRST},
        {"60", "send_none", 60, EVENT_SEND_NONE},
        {"60", "send_all", 60, EVENT_SEND_ALL},
        {"60", "3", 60, 3},
        {"60", "0", 60, 0},     // invalid: kept, and treated as send_none
        {"0", "send_none", 0, EVENT_SEND_ALL}, // no summary interval: flood control off
        {nullptr, "5", 0, EVENT_SEND_ALL},
    };
    for (const Case &c : cases) {
        // The metadata must exist before the provider, which takes its settings and joins the
        // queue without a further call from the test.
        ScopedGroupMeta meta("Events");
        meta->setPureEventBased(true);
        if (c.interval) meta->setEvtSummaryInterval(strdup(c.interval));
        meta->setEvtFloodThreshold(strdup(c.threshold));
        TestProvider provider("Events");
        EXPECT_EQ(provider.getSummaryInterval(), c.summary) << c.threshold;
        EXPECT_EQ(provider.getEventThreshold(), c.expectedThreshold) << c.threshold;
        // Only an object with an interval above 0 has summaries to send, so only such an object is
        // queued.
        EXPECT_EQ(summaryThread.isQueued(&provider), c.summary > 0) << c.threshold;
    }
}

// The summary thread works with plain pointers to providers, so a provider has to withdraw itself
// when destroyed. Three objects cover the cases: one being waited on, one queued and one that must
// be served afterwards.
TEST(ResultsManagerFloodControl, ADestroyedObjectLeavesTheSummaryQueue) {
    ScopedGroupMeta meta("Summarised");
    meta->setPureEventBased(true);
    meta->setEvtSummaryInterval(strdup("3600"));
    auto waitedOn = std::make_unique<TestProvider>("Summarised");
    // The thread takes the first object from the queue and waits an hour for its summary.
    for (int i = 0; i < 2000 && !summaryThread.isWaitingOn(waitedOn.get()); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    // The rest of the test makes sense only if the thread is really waiting on this object, so it
    // stops here otherwise. The loop above allows about two seconds for that.
    ASSERT_TRUE(summaryThread.isWaitingOn(waitedOn.get()));
    // These have the same hour's interval but were created later, so neither is due before the
    // object waited on and both stay in the queue.
    auto queued = std::make_unique<TestProvider>("Summarised");
    auto other = std::make_unique<TestProvider>("Summarised");
    EXPECT_TRUE(summaryThread.isQueued(queued.get()));
    EXPECT_FALSE(summaryThread.isWaitingOn(queued.get()));

    // Destroying the waited-on object abandons the wait at once (no hour, no dangling
    // pointer for the thread); destroying a queued one takes it out of the queue.
    const ResultsManager *waitedAddress = waitedOn.get();
    const ResultsManager *queuedAddress = queued.get();
    waitedOn.reset();
    queued.reset();
    EXPECT_FALSE(summaryThread.isQueued(waitedAddress));
    EXPECT_FALSE(summaryThread.isQueued(queuedAddress));
    EXPECT_TRUE(summaryThread.isQueued(other.get()));
    // The thread goes on with the next object.
    for (int i = 0; i < 2000 && !summaryThread.isWaitingOn(other.get()); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    EXPECT_TRUE(summaryThread.isWaitingOn(other.get()));
    const ResultsManager *otherAddress = other.get();
    other.reset();
    EXPECT_FALSE(summaryThread.isQueued(otherAddress));
}

// The thread is already waiting out an hour for one object when another with a one-second interval
// arrives. The wait has to be cut short in favour of the newcomer, and the slow object must keep
// its place in the queue.
TEST(ResultsManagerFloodControl, AnObjectDueSoonerIsServedBeforeTheOneWaitedOn) {
    ScopedGroupMeta hourly("Hourly");
    hourly->setPureEventBased(true);
    hourly->setEvtSummaryInterval(strdup("3600"));
    ScopedGroupMeta everySecond("EverySecond");
    everySecond->setPureEventBased(true);
    everySecond->setEvtSummaryInterval(strdup("1"));
    auto slow = std::make_unique<TestProvider>("Hourly");
    for (int i = 0; i < 2000 && !summaryThread.isWaitingOn(slow.get()); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    ASSERT_TRUE(summaryThread.isWaitingOn(slow.get()));
    // Queued behind an hour's wait, the second object would get no summary for an hour.
    auto fast = std::make_unique<TestProvider>("EverySecond");
    // Either state counts as served, since the thread may move from waiting to summarising between
    // two polls. Three seconds of polling leave room for the one-second interval.
    bool served = false;
    for (int i = 0; i < 3000 && !served; ++i) {
        served = summaryThread.isWaitingOn(fast.get()) || summaryThread.isSummarising(fast.get());
        if (!served) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    EXPECT_TRUE(served);
    // Being overtaken must not cost the slow object its own summary.
    EXPECT_TRUE(summaryThread.isQueued(slow.get()));
    fast.reset();
    slow.reset();
}

// For a pure-event group the events arrive on their own, so a collection only publishes what the
// cache holds. With room for 2, events e1, e2 and e3 leave e3 and e2, newest first.
TEST(ResultsManagerPureEvents, ACollectionCopiesTheEventCache) {
    ScopedGroupMeta meta("Cached");
    meta->setPureEventBased(true);
    ScopedEnv size("VEV_CACHED_PURE_EVENT_CACHE_SIZE", "2");
    TestProvider provider("Cached");
    provider.setPureEventBased(true);
    provider.addAttribute("V");
    for (int i = 1; i <= 3; ++i) {
        ResultInstance *row = provider.makeRow({"e" + std::to_string(i), {Cell::i32(i)}});
        // Reports whether the cache took the row. A kept row belongs to the cache, so the test
        // does not delete it.
        bool kept = false;
        EXPECT_TRUE(provider.updatePureCache(row, &kept)) << "without flood control every event is forwarded";
        EXPECT_TRUE(kept);
    }
    EXPECT_EQ(provider.getCachedEventCount(), 2) << "the oldest event was evicted";
    provider.collectData(nullptr);
    EXPECT_EQ(provider.collections, 0) << "a pure-event group does not collect";
    EXPECT_EQ(provider.currentNames(), (std::vector<std::string>{"e3", "e2"}));
    // Had the rows been moved instead of copied, the cache would be empty now and the next
    // collection would publish nothing.
    EXPECT_EQ(provider.getCachedEventCount(), 2) << "the published rows are copies";
    provider.clearPureCache();
    EXPECT_EQ(provider.getCachedEventCount(), 0);
}

// With flood control on, rows equal apart from the value of V count as the same event: 1, 2, 3
// become one entry with count 3. It keeps value 1, or value 3 when the latest copy replaces it.
// Without an interval each event gets its own entry, and the size limit leaves 2 of the 3.
TEST(ResultsManagerPureEvents, TheEventRoadKeepsOrReleasesEachRow) {
    // Rows the cache does not keep are released by the road (LeakSanitizer checks), kept
    // ones belong to the cache.
    struct Case {
        const char *what;
        const char *interval;
        const char *threshold;
        const char *replaceWithLatest;
        bool pure;
        std::vector<int> values; // one event each, identical apart from this value
        int cached;
        int newestCount; // occurrence count of the newest cached event
        int newestValue;
    } cases[] = {
        {"send_first counts duplicates", "60", "send_first", nullptr, true, {1, 2, 3}, 1, 3, 1},
        {"replace with latest keeps the newest copy", "60", "send_first", "Y", true, {1, 2, 3}, 1, 3, 3},
        {"no summaries: every event is new", nullptr, nullptr, nullptr, true, {1, 2, 3}, 2, 1, 3},
        {"not pure-event based: nothing is cached", nullptr, nullptr, nullptr, false, {1, 2}, 0, 0, 0},
    };
    for (const Case &c : cases) {
        ScopedGroupMeta meta("Road");
        meta->setPureEventBased(c.pure);
        if (c.interval) meta->setEvtSummaryInterval(strdup(c.interval));
        if (c.threshold) meta->setEvtFloodThreshold(strdup(c.threshold));
        ScopedEnv size("VEV_ROAD_PURE_EVENT_CACHE_SIZE", "2");
        ScopedEnv latest("VEV_ROAD_REPLACE_WITH_LATEST", c.replaceWithLatest);
        TestProvider provider("Road");
        provider.setSendingEnabled(false); // no framework here: the cache still counts
        provider.setPureEventBased(c.pure);
        provider.addAttribute("V");
        // The row is handed over with the call, whatever happens to it, so the test must not use
        // or delete it later. The call succeeds even with sending disabled.
        for (int v : c.values) EXPECT_TRUE(provider.sendEventData(provider.makeRow({"e", {Cell::i32(v)}}), true,
                                                                  STORAGE_COLLECTION));
        EXPECT_EQ(provider.getCachedEventCount(), c.cached) << c.what;
        // The case that is not pure-event based has no newest entry to look at.
        if (c.cached == 0) continue;
        // The entry belongs to the cache, so the lock is held until the last check on it is done.
        provider.acquirePureCacheLock();
        ListCursor cache = provider.getPureCacheCursor();
        // New events go in at the front, so the first element is the newest.
        cache.setToFirst();
        auto *newest = static_cast<ResultInstance *>(cache.getCurrentElement());
        EXPECT_EQ(newest->getOccurrenceCount(), c.newestCount) << c.what;
        EXPECT_EQ(querytest::cellAt(newest, 0)->getMetricValue(), c.newestValue) << c.what;
        EXPECT_NE(newest->getTimestamp(), nullptr) << "stamped on arrival";
        provider.releasePureCacheLock();
    }
}

// Once an entry has been summarised its count is final. Three equal events make one entry with
// count 3; after the summary pass a fourth starts an entry of its own with count 1, where
// otherwise the old one would have gone to 4.
TEST(ResultsManagerPureEvents, ASummaryPassStartsNewEntries) {
    ScopedGroupMeta meta("Summaries");
    meta->setPureEventBased(true);
    // With an hour's interval the background thread has no summary due during the test, so the
    // direct call below is the only pass.
    meta->setEvtSummaryInterval(strdup("3600"));
    meta->setEvtFloodThreshold(strdup("send_first"));
    TestProvider provider("Summaries");
    provider.setSendingEnabled(false);
    provider.setPureEventBased(true);
    provider.addAttribute("V");
    for (int i = 0; i < 3; ++i) provider.sendEventData(provider.makeRow({"e", {Cell::i32(i)}}), true, STORAGE_COLLECTION);
    EXPECT_EQ(provider.getCachedEventCount(), 1);
    provider.sendSummaryEvents();
    provider.sendEventData(provider.makeRow({"e", {Cell::i32(9)}}), true, STORAGE_COLLECTION);
    EXPECT_EQ(provider.getCachedEventCount(), 2) << "the summarised entry no longer matches";
    // Publishing copies the cache newest first, so the fresh entry comes before the summarised
    // one, and the counts and summary flags checked below have to survive the copying.
    provider.collectData(nullptr);
    provider.acquireResultsLock();
    ListCursor rows = provider.getResultInstanceListCursor();
    rows.setToFirst();
    auto *fresh = static_cast<ResultInstance *>(rows.getCurrentElement());
    rows.setToNext();
    auto *summary = static_cast<ResultInstance *>(rows.getCurrentElement());
    EXPECT_EQ(fresh->getOccurrenceCount(), 1);
    EXPECT_FALSE(fresh->isSummary());
    EXPECT_EQ(summary->getOccurrenceCount(), 3);
    EXPECT_TRUE(summary->isSummary());
    provider.releaseResultsLock();
}

// Three threads send 200 events each while this one collects, so the cache is copied as it is
// being filled and trimmed. No summary interval is set, so equal events are not folded together,
// and the 600 events must end as exactly the 5 the cache can hold.
TEST(ResultsManagerPureEvents, EventsArriveWhileTheGroupIsCollected) {
    ScopedGroupMeta meta("Arrivals");
    meta->setPureEventBased(true);
    ScopedEnv size("VEV_ARRIVALS_PURE_EVENT_CACHE_SIZE", "5");
    TestProvider provider("Arrivals");
    provider.setSendingEnabled(false);
    provider.setPureEventBased(true);
    provider.addAttribute("V");
    std::vector<std::thread> threads;
    // Each thread uses its own number in the row name, and so takes a copy of t; a reference would
    // change with the loop.
    for (int t = 0; t < 3; ++t)
        threads.emplace_back([&, t] {
            for (int i = 0; i < 200; ++i)
                provider.sendEventData(provider.makeRow({"e" + std::to_string(t), {Cell::i32(i)}}), true,
                                       STORAGE_COLLECTION);
        });
    for (int i = 0; i < 200; ++i) {
        provider.collectData(nullptr);
        // A copy made in the middle of an insertion could show more rows than the limit.
        EXPECT_LE(provider.getResultInstanceCount(), 5);
    }
    for (std::thread &t : threads) t.join();
    EXPECT_EQ(provider.getCachedEventCount(), 5);
}

} // namespace
