// Row hand-over: which rows a request receives and how each is packed — origin node, time
// stamp, values in definition order by kind, hidden attributes skipped, display hints, scaled
// doubles, missing cells and rows skipped by cell count or by the group filter; interval
// requests with their own recalculated interval-based values.
#include "bridge_fixture.h"

#include "afx.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace bridgetest {

namespace {

// Disk_Usage: Name, Secret (hidden), Count, Total (derived), Big, Mac (display hint "1x:"),
// Ratio (scale 0), Fine (scale 1), Label, Small.
std::vector<AttributeSpec> diskAttributes() {
    return {{"Name", STRING_DATA},
            {"Secret", STRING_DATA, true},
            {"Count"},
            {"Total", NUMERIC_DATA, false, true},
            {"Big", NUMERIC_64BIT_DATA},
            {"Mac", STRING_DATA},
            {"Ratio", NUMERIC_DATA, false, false, 0},
            {"Fine", NUMERIC_DATA, false, false, 1},
            {"Label", STRING_DATA},
            {"Small"}};
}

class RowHandOver : public BridgeTest {
protected:
    void SetUp() override {
        BridgeTest::SetUp();
        manager_ = link(provider_);
        ASSERT_NE(manager_, nullptr);
    }
    // The collected cells of one Disk_Usage row (all but the derived Total).
    ResultInstance *diskRow(std::vector<Value> cells, int32_t total) {
        return provider_.makeRow(std::move(cells), {total});
    }

    // A packed row of the group with its time stamp column (the second) masked, for rows packed
    // at different moments to compare.
    static std::string stampMasked(const AttributeGroupMeta *meta, std::string row) {
        const AttributeMeta *stamp = meta->columnAt(1);
        const auto at = static_cast<size_t>(stamp->rowOffset()), width = static_cast<size_t>(stamp->size());
        if (at + width <= row.size()) row.replace(at, width, width, '-');
        return row;
    }

    TestProvider provider_{"Disk_Usage", diskAttributes()};
    GenericAgentManager *manager_ = nullptr;
};

TEST_F(RowHandOver, PacksOriginTimeStampAndValuesInDefinitionOrder) {
    provider_.publish({diskRow({"sda", "hush", int32_t{7}, int64_t{5000000000}, "0x0a1b2c", 2.5, 1.25,
                                Utf8{"gr\xc3\xbc\xc3\x9f"}, int32_t{-3}},
                               14)});
    TestRequest demand(manager_, ZVAFX_SAMPLE_DEMAND);
    ASSERT_TRUE(provider_.sendDataToAFX(&demand.agent(), "K7:node1:DB"));
    char stamp[17];
    provider_.getTimeStamp(stamp);
    EXPECT_EQ(demand.header(), "ORIGINNODE\tTimestamp\tName\tCount\tTotal\tBig\tMac\tRatio\tFine\tLabel\tSmall");
    EXPECT_EQ(demand.dispatched(), std::vector<std::string>{std::string("K7:node1:DB\t") + stamp +
                                                            "\tsda\t7\t14\t5000000000\t0a:1b:2c\t3\t13\tgr\xc3\xbc\xc3\x9f\t-3"});
}

TEST_F(RowHandOver, TheBlockHoldsEachColumnAtItsOffset) {
    provider_.publish({diskRow({"a-very-long-name", "hush", int32_t{1}, int64_t{-2}, "", -2.5, 0.0, "L", int32_t{40000}}, 0)});
    // A request whose AddData keeps the raw block.
    class Capture : public GenericAgent {
    public:
        using GenericAgent::GenericAgent;
        int AddData(const char *row, int length) override {
            blocks.emplace_back(row, static_cast<size_t>(length));
            return 0;
        }
        std::vector<std::string> blocks;
    };
    RequestDetail detail;
    Capture capture(&detail, nullptr, manager_);
    provider_.sendDataToAFX(&capture, "node");
    ASSERT_EQ(capture.blocks.size(), 1u);
    const std::string &b = capture.blocks[0];
    AttributeGroupMeta *meta = group("Disk_Usage");
    ASSERT_EQ(b.size(), static_cast<size_t>(meta->rowSize()));
    auto column = [&](const char *name) {
        const AttributeMeta *attr = meta->findColumn(name);
        return b.substr(static_cast<size_t>(attr->rowOffset()), static_cast<size_t>(attr->size()));
    };
    EXPECT_EQ(column("ORIGINNODE"), padded("node", 32));
    EXPECT_EQ(column("Name"), "a-very-long-") << "cut at the column width, no terminator";
    EXPECT_EQ(column("Mac"), padded("", 20)) << "an empty text is not formatted by its hint";
    int64_t ratio = 0;
    memcpy(&ratio, column("Ratio").data(), 8);
    EXPECT_EQ(ratio, -3) << "-2.5 rounds away from zero";
    int16_t small = 0;
    memcpy(&small, column("Small").data(), 2);
    EXPECT_EQ(small, 32767) << "clamped to the 2-byte column";
    // The hidden attribute takes no room: the bytes between Name and Count are its neighbours'.
    EXPECT_EQ(meta->findColumn("Count")->rowOffset(), 60);
    EXPECT_EQ(b.find("hush"), std::string::npos);
}

TEST_F(RowHandOver, ScaledDoublesRoundHalfAwayFromZeroAndOutOfRangeIsTheMostNegative) {
    struct Case {
        double ratio; // scale 0
        double fine;  // scale 1
        const char *expected;
    } cases[] = {
        {2.5, 1.25, "3\t13"}, {-2.5, -1.25, "-3\t-13"}, {0.4, 0.04, "0\t0"},
        // Beyond the 64-bit range and NaN: the most negative value, the agent's one rule.
        {1e30, -1e30, "-9223372036854775808\t-9223372036854775808"},
        {std::nan(""), 1e18, "-9223372036854775808\t-9223372036854775808"}, // 1e18 scaled by 10
        {9223372036854774784.0, -1e17, "9223372036854774784\t-1000000000000000000"}, // the largest in range
    };
    std::vector<ResultInstance *> rows;
    for (const Case &c : cases) rows.push_back(diskRow({"n", "s", int32_t{0}, int64_t{0}, "", c.ratio, c.fine, "", int32_t{0}}, 0));
    provider_.publish(rows);
    TestRequest demand(manager_, ZVAFX_SAMPLE_DEMAND);
    provider_.sendDataToAFX(&demand.agent(), "n");
    std::vector<std::string> lines = demand.dispatched();
    ASSERT_EQ(lines.size(), std::size(cases));
    for (size_t i = 0; i < lines.size(); ++i) {
        // Ratio and Fine are the 8th and 9th columns.
        size_t at = 0;
        for (int tab = 0; tab < 7; ++tab) at = lines[i].find('\t', at) + 1;
        const size_t end = lines[i].find('\t', lines[i].find('\t', at) + 1);
        EXPECT_EQ(lines[i].substr(at, end - at), cases[i].expected) << i;
    }
}

TEST_F(RowHandOver, SkipsRowsByCellCountAndByTheGroupFilter) {
    ResultInstance *good = diskRow({"good", "s", int32_t{1}, int64_t{1}, "", 0.0, 0.0, "", int32_t{1}}, 1);
    ResultInstance *short_ = provider_.makeRow({"short", "s", int32_t{2}}, {int32_t{2}}, 9); // expects 9, has 3
    ResultInstance *filtered = diskRow({"filtered", "s", int32_t{3}, int64_t{3}, "", 0.0, 0.0, "", int32_t{3}}, 3);
    provider_.publish({good, short_, filtered});
    filtered->setPassesFilter(false);

    TestRequest demand(manager_, ZVAFX_SAMPLE_DEMAND);
    provider_.sendDataToAFX(&demand.agent(), "n");
    std::vector<std::string> lines = demand.dispatched();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find("\tgood\t"), std::string::npos);
    EXPECT_EQ(provider_.getResultInstanceCount(), 3) << "a filtered row stays in the current set";

    // Without the cell-count check (join groups) the short row goes out: the attributes
    // without a cell are zero-filled and the others keep their columns.
    provider_.setCheckCellCount(false);
    provider_.sendDataToAFX(&demand.agent(), "n");
    lines = demand.dispatched();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_NE(lines[1].find("\tshort\t2\t2\t0\t\t0\t0\t\t0"), std::string::npos) << lines[1];

    // With sending disabled nothing goes out.
    provider_.setSendingEnabled(false);
    provider_.sendDataToAFX(&demand.agent(), "n");
    EXPECT_TRUE(demand.dispatched().empty());
}

TEST_F(RowHandOver, EventRowsOfAPureEventGroupKeepTheirArrivalTime) {
    TestProvider alerts("Alerts", {{"Message", STRING_DATA}, {"Level"}});
    GenericAgentManager *manager = link(alerts);
    ResultInstance *arrived = alerts.makeRow({"arrived", int32_t{1}});
    arrived->setTimestamp("1231114221320000");
    ResultInstance *summary = alerts.makeRow({"summary", int32_t{2}});
    summary->setTimestamp("1231114221500000");
    ResultInstance *unstamped = alerts.makeRow({"none", int32_t{3}});
    alerts.publish({arrived, summary, unstamped});

    TestRequest demand(manager, ZVAFX_SAMPLE_DEMAND);
    alerts.sendDataToAFX(&demand.agent(), AFX_GetOriginnode());
    char stamp[17];
    alerts.getTimeStamp(stamp);
    const std::string origin = AFX_GetOriginnode();
    EXPECT_EQ(demand.dispatched(), (std::vector<std::string>{origin + "\t1231114221320000\tarrived\t1",
                                                             origin + "\t1231114221500000\tsummary\t2",
                                                             origin + "\t" + stamp + "\tnone\t3"}));
}

TEST_F(RowHandOver, EventRowsAreNotFormattedByDisplayHints) {
    // A group that is not pure-event based still fans its events out, unformatted.
    TestRequest demand(manager_, ZVAFX_SAMPLE_DEMAND);
    std::unique_ptr<ResultInstance> event(diskRow({"ev", "s", int32_t{1}, int64_t{2}, "0x0a1b", 0.0, 0.0, "", int32_t{5}}, 3));
    EXPECT_TRUE(provider_.sendEventDataToAFX(event.get(), false));
    std::vector<std::string> lines = demand.received();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find("\tev\t1\t3\t2\t0x0a1b\t"), std::string::npos) << lines[0];
    EXPECT_EQ(event->getTimestamp(), nullptr) << "only pure-event rows are stamped";
}

// An event row's text columns hold what a sampled row's hold: blank-padded, cut at the
// column width, a UTF-8 character the width cuts short blanked, plain and UTF-8 texts alike.
TEST_F(RowHandOver, EventRowsPackTextColumnsAsSampledRowsDo) {
    const auto fields = [](const std::string &line) {
        std::vector<std::string> parts;
        size_t from = 0;
        for (size_t tab; (tab = line.find('\t', from)) != std::string::npos; from = tab + 1)
            parts.push_back(line.substr(from, tab - from));
        parts.push_back(line.substr(from));
        if (parts.size() > 1) parts.erase(parts.begin() + 1); // the time stamps differ
        return parts;
    };
    for (const char *name : {"", "ab", "abcdefghijkl", "abcdefghijklmno", "abcdefghijk\xc3\xa9", "\xe2\x82\xac\xe2\x82\xac\xe2\x82\xac\xe2\x82\xac\xe2\x82\xac"}) {
        for (const bool utf8 : {false, true}) {
            const auto text = [&](const char *value) { return utf8 ? Value(Utf8{value}) : Value(value); };
            const std::vector<Value> cells = {text(name), "s", int32_t{1}, int64_t{2}, "", 0.0, 0.0, text(name), int32_t{5}};
            TestRequest events(manager_, ZVAFX_SAMPLE_DEMAND);
            std::unique_ptr<ResultInstance> event(diskRow(cells, 3));
            EXPECT_TRUE(provider_.sendEventDataToAFX(event.get(), false));
            const std::vector<std::string> eventLines = events.received();
            provider_.publish({diskRow(cells, 3)});
            TestRequest sampled(manager_, ZVAFX_SAMPLE_DEMAND);
            provider_.sendDataToAFX(&sampled.agent(), AFX_GetOriginnode());
            const std::vector<std::string> sampledLines = sampled.dispatched();
            ASSERT_EQ(eventLines.size(), 1u);
            ASSERT_EQ(sampledLines.size(), 1u);
            EXPECT_EQ(fields(eventLines[0]), fields(sampledLines[0])) << name << (utf8 ? " (UTF-8)" : "");
        }
    }
}

// The event road packs by a plan it keeps per group: after an attribute is hidden or shown
// again, or a column's width changes, its rows hold what the sampled road packs from the same
// cells, byte for byte (the time stamp column aside).
TEST_F(RowHandOver, EventRowsAfterALayoutOrAttributeChangeArePackedAsSampledRows) {
    AttributeGroupMeta *meta = group("Disk_Usage");
    ASSERT_NE(meta, nullptr);
    Metric *label = provider_.getMetricObject("Label");
    ASSERT_NE(label, nullptr);
    AttributeMeta *name = meta->findColumn("Name");
    ASSERT_NE(name, nullptr);
    const std::vector<Value> cells = {"abcdefghijkl", "s", int32_t{1}, int64_t{2}, "", 0.5, 1.25, Utf8{"label"}, int32_t{5}};
    const auto withoutStamp = [meta](std::string row) { return stampMasked(meta, std::move(row)); };
    const auto check = [&](const char *change) {
        TestRequest events(manager_, ZVAFX_SAMPLE_DEMAND);
        for (int i = 0; i < 2; ++i) { // the first row makes the plan again, the second uses it
            std::unique_ptr<ResultInstance> event(diskRow(cells, 3));
            EXPECT_TRUE(provider_.sendEventDataToAFX(event.get(), false));
        }
        const std::vector<std::string> eventRows = events.receivedRows();
        provider_.publish({diskRow(cells, 3)});
        TestRequest sampled(manager_, ZVAFX_SAMPLE_DEMAND);
        provider_.sendDataToAFX(&sampled.agent(), AFX_GetOriginnode());
        sampled.agent().Dispatch();
        sampled.agent().ClearCount();
        const std::vector<std::string> sampledRows = sampled.receivedRows();
        ASSERT_EQ(eventRows.size(), 2u) << change;
        ASSERT_EQ(sampledRows.size(), 1u) << change;
        EXPECT_EQ(withoutStamp(eventRows[0]), withoutStamp(sampledRows[0])) << change;
        EXPECT_EQ(eventRows[0], eventRows[1]) << change;
    };
    check("none");
    label->setIsHidden(true);
    check("Label hidden");
    label->setIsHidden(false);
    check("Label shown again");
    const int32_t width = name->size();
    name->setSize(4);
    check("Name 4 bytes wide");
    name->setSize(width);
    check("Name as wide as before");
}

// The rows of an event batch are packed into the strings the consumers handed back, which hold
// what they held and may be of another size: each such row holds the bytes of a row packed into
// a cleared block (the time stamp column aside), text, numeric, hidden and missing cells alike.
TEST_F(RowHandOver, BatchedEventRowsInHandedBackStringsHoldWhatAClearedBlockHolds) {
    AttributeGroupMeta *meta = group("Disk_Usage");
    ASSERT_NE(meta, nullptr);
    const size_t rowSize = static_cast<size_t>(meta->rowSize());
    const auto withoutStamp = [meta](std::string row) { return stampMasked(meta, std::move(row)); };
    struct Event {
        std::vector<Value> cells;
        std::vector<Value> derived;
    };
    const std::vector<Event> events = {
        {{"sda", "hush", int32_t{7}, int64_t{5000000000}, "0x0a1b2c", 2.5, 1.25, Utf8{"gr\xc3\xbc\xc3\x9f"}, int32_t{-3}},
         {int32_t{14}}},
        {{Utf8{"abcdefghijk\xc3\xa9"}, "s", int32_t{1}, int64_t{2}, "", 0.0, -1.25, Utf8{""}, int32_t{40000}},
         {int32_t{3}}},
        {{"short", "s", int32_t{2}}, {}}, // every cell past Count missing, the derived one too
    };
    provider_.setCheckCellCount(false);
    const auto send = [&](const Event &event) {
        std::unique_ptr<ResultInstance> row(provider_.makeRow(event.cells, event.derived));
        EXPECT_TRUE(provider_.sendEventDataToAFX(row.get(), false));
    };

    std::vector<std::string> expected;
    {
        TestRequest unbatched(manager_, ZVAFX_SAMPLE_DEMAND);
        for (const Event &event : events) send(event);
        for (std::string &row : unbatched.receivedRows()) expected.push_back(withoutStamp(std::move(row)));
    }
    ASSERT_EQ(expected.size(), events.size());

    // The pool holds only strings of stale bytes: of the row's size, longer and shorter.
    std::vector<std::string> taken;
    while (agf::RowPool::take(taken, 4096) > 0) taken.clear();
    for (const size_t size : {rowSize, rowSize + 9, size_t{40}}) {
        std::vector<std::string> stale(512, std::string(size, '\xa5'));
        agf::RowPool::giveBack(stale);
    }
    ASSERT_EQ(agf::RowPool::kept(), 3u * 512);

    // More rows than the thread's own spare strings and the pool's hold together.
    constexpr size_t kRounds = (EventBatch::kRows + 3 * 512) / 3 + 10;
    TestRequest batched(manager_, ZVAFX_SAMPLE_DEMAND);
    {
        EventBatch batch;
        for (size_t round = 0; round < kRounds; ++round)
            for (const Event &event : events) send(event);
    }
    EXPECT_EQ(agf::RowPool::kept(), 0u) << "every stale string was packed into";
    const std::vector<std::string> rows = batched.receivedRows();
    ASSERT_EQ(rows.size(), kRounds * events.size());
    for (size_t i = 0; i < rows.size(); ++i) {
        ASSERT_EQ(rows[i].size(), rowSize) << i;
        ASSERT_EQ(withoutStamp(rows[i]), expected[i % events.size()]) << "row " << i;
    }
}

// A wall clock the test sets; the monotonic clock follows it.
class SetClock : public QueryClock {
public:
    explicit SetClock(time_t seconds) : seconds_(seconds) { setQueryClock(this); }
    ~SetClock() override { setQueryClock(nullptr); }
    SetClock(const SetClock &) = delete;
    SetClock &operator=(const SetClock &) = delete;
    timespec wallTime() const override { return {seconds_.load(), 0}; }
    timespec monotonicTime() const override { return {seconds_.load(), 0}; }
    void set(time_t seconds) { seconds_ = seconds; }

private:
    std::atomic<time_t> seconds_;
};

// The event rows of a stream each carry the time stamp of their own second and the first
// columns of their own group, whatever rows went before them on the thread.
TEST_F(RowHandOver, EventRowsInAStreamTakeTheirOwnSecondAndGroup) {
    SetClock clock(1000);
    TestProvider alerts("Alerts", {{"Message", STRING_DATA}, {"Level"}});
    GenericAgentManager *alertsManager = link(alerts);
    TestRequest alertRows(alertsManager, ZVAFX_SAMPLE_DEMAND);
    TestRequest diskRows(manager_, ZVAFX_SAMPLE_DEMAND);
    const auto stampOf = [](long seconds) {
        char stamp[17];
        VYClientClass::formatTimeStamp(seconds, stamp, sizeof stamp);
        return std::string(stamp);
    };
    const auto sendAlert = [&](const char *message, int32_t level) {
        std::unique_ptr<ResultInstance> row(alerts.makeRow({message, level}));
        EXPECT_TRUE(alerts.sendEventDataToAFX(row.get(), false));
    };
    sendAlert("first", 1);
    sendAlert("second", 2);
    clock.set(1001);
    sendAlert("third", 3);
    std::unique_ptr<ResultInstance> disk(diskRow({"ev", "s", int32_t{1}, int64_t{2}, "", 0.0, 0.0, "", int32_t{5}}, 3));
    EXPECT_TRUE(provider_.sendEventDataToAFX(disk.get(), false));
    clock.set(1002);
    sendAlert("fourth", 4);

    const std::string origin = AFX_GetOriginnode();
    EXPECT_EQ(alertRows.received(), (std::vector<std::string>{origin + "\t" + stampOf(1000) + "\tfirst\t1",
                                                              origin + "\t" + stampOf(1000) + "\tsecond\t2",
                                                              origin + "\t" + stampOf(1001) + "\tthird\t3",
                                                              origin + "\t" + stampOf(1002) + "\tfourth\t4"}));
    const std::vector<std::string> disks = diskRows.received();
    ASSERT_EQ(disks.size(), 1u);
    EXPECT_EQ(disks[0].rfind(origin + "\t" + stampOf(1001) + "\tev\t", 0), 0u) << disks[0];
}

// Disk_Usage with Total the interval-based change of Count: over the collections' samples
// it is the change since the previous collection; for a request with an interval, the
// change over that interval.
class IntervalRecalculation : public BridgeTest {
protected:
    void SetUp() override {
        BridgeTest::SetUp();
        manager_ = link(provider_);
        ASSERT_NE(manager_, nullptr);
        provider_.setRefreshInterval(60);
        provider_.rows = [this](const TestProvider &p) {
            return std::vector<ResultInstance *>{
                p.makeRow({"sda", "s", int32_t{count_}, int64_t{0}, "", 0.0, 0.0, "", int32_t{0}})};
        };
    }
    // One collection at that time with that Count.
    void collectAt(time_t seconds, int32_t count) {
        clock_.set(seconds);
        count_ = count;
        provider_.collectData(nullptr);
    }
    // The Total column of every row the request receives.
    static std::vector<std::string> totals(TestRequest &request, TestProvider &provider) {
        EXPECT_TRUE(provider.sendDataToAFX(&request.agent(), "node"));
        std::vector<std::string> values;
        for (const std::string &line : request.dispatched()) {
            size_t at = 0;
            for (int tab = 0; tab < 4; ++tab) at = line.find('\t', at) + 1; // the fifth column
            values.push_back(line.substr(at, line.find('\t', at) - at));
        }
        return values;
    }
    // Total of the current (shared) row.
    int32_t currentTotal() {
        provider_.acquireResultsLock();
        ListCursor rows = provider_.getResultInstanceListCursor();
        rows.setToFirst();
        auto *row = static_cast<ResultInstance *>(rows.getCurrentElement());
        const ResultMetric *total = row ? row->getMetric("Total") : nullptr;
        const int32_t value = total ? static_cast<int32_t>(total->getRawMetricValue()) : -1;
        provider_.releaseResultsLock();
        return value;
    }

    SetClock clock_{1000};
    int32_t count_ = 0;
    TestProvider provider_{"Disk_Usage",
                           {{"Name", STRING_DATA},
                            {"Secret", STRING_DATA, true},
                            {"Count"},
                            {"Total", NUMERIC_DATA, false, false, 0, "delta(last(Count, 10))", true},
                            {"Big", NUMERIC_64BIT_DATA},
                            {"Mac", STRING_DATA},
                            {"Ratio", NUMERIC_DATA, false, false, 0},
                            {"Fine", NUMERIC_DATA, false, false, 1},
                            {"Label", STRING_DATA},
                            {"Small"}}};
    GenericAgentManager *manager_ = nullptr;
};

TEST_F(IntervalRecalculation, EachIntervalRequestGetsItsOwnValuesAndTheCurrentRowsKeepTheirs) {
    // Count doubles every minute: 100 at 1000 s ... 1600 at 1240 s.
    int32_t count = 100;
    for (time_t t = 1000; t <= 1240; t += 60, count *= 2) collectAt(t, count);
    ASSERT_EQ(currentTotal(), 800) << "1600 - 800, the change since the previous collection";

    TestRequest twoMinutes(manager_, ZVAFX_SAMPLE_INTERVAL, [](RequestDetail &d) { d.intervalSeconds = 120; }, "two");
    TestRequest threeMinutes(manager_, ZVAFX_SAMPLE_INTERVAL, [](RequestDetail &d) { d.intervalSeconds = 180; }, "three");
    TestRequest demand(manager_, ZVAFX_SAMPLE_DEMAND, {}, "demand");
    // Each request in turn, and the first again after the second: no interval leaks into
    // another request's values or into the shared rows.
    EXPECT_EQ(totals(twoMinutes, provider_), std::vector<std::string>{"1200"}) << "1600 - 400 at 1120 s";
    EXPECT_EQ(totals(threeMinutes, provider_), std::vector<std::string>{"1400"}) << "1600 - 200 at 1060 s";
    EXPECT_EQ(totals(demand, provider_), std::vector<std::string>{"800"}) << "a demand has no interval";
    EXPECT_EQ(totals(twoMinutes, provider_), std::vector<std::string>{"1200"});
    EXPECT_EQ(currentTotal(), 800);

    // The next collection goes on from the collected samples, not from a request's.
    collectAt(1300, 3200);
    EXPECT_EQ(currentTotal(), 1600);
    EXPECT_EQ(totals(threeMinutes, provider_), std::vector<std::string>{"2800"}) << "3200 - 400 at 1120 s";
    EXPECT_EQ(totals(twoMinutes, provider_), std::vector<std::string>{"2400"}) << "3200 - 800 at 1180 s";
    EXPECT_EQ(currentTotal(), 1600);
}

} // namespace

} // namespace bridgetest
