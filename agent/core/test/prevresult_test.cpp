// Rates and deltas against the previous samples, over a test provider whose values and
// clocks the test sets; each collection goes through the real collection cycle.
#include "prevresult.h"

#include "querytest.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>
#include <vector>

namespace {

using querytest::Cell;
using querytest::FakeClock;
using querytest::TestProvider;

// What one cell reads as after the step: its kind and value.
struct Result {
    ResultMetricKind kind;
    int64_t value;     // integer kinds
    double floating;   // RESULT_METRIC_DOUBLE
};

Result readCell(ResultMetric *cell) {
    Result r{cell->getValueKind(), 0, 0.0};
    if (r.kind == RESULT_METRIC_DOUBLE)
        r.floating = cell->getMetricValueDouble();
    else if (r.kind == RESULT_METRIC_INT32)
        r.value = cell->getMetricValue();
    else
        r.value = cell->getMetricValue64();
    return r;
}

// Collects the values one after the other, secondsApart on both clocks, and returns what
// the single attribute's cell of instance "i" held after each collection.
std::vector<Result> run(RAW_METRIC_TYPE raw, bool counter, const std::vector<Cell> &values, time_t secondsApart,
                        VY_CLIENT_CLASS_TYPE type = VY_PROCESS) {
    FakeClock clock;
    TestProvider provider("Rates", type);
    provider.addAttribute("V", raw, counter);
    std::vector<Result> results;
    for (size_t i = 0; i < values.size(); ++i) {
        if (i > 0) clock.advance(secondsApart);
        provider.setRows({{"i", {values[i]}}});
        provider.collectData(nullptr);
        ResultInstance *row = provider.currentRow("i");
        EXPECT_NE(row, nullptr);
        if (!row) break;
        results.push_back(readCell(querytest::cellAt(row, 0)));
    }
    return results;
}

std::vector<int64_t> integers(const std::vector<Result> &results) {
    std::vector<int64_t> out;
    for (const Result &r : results) out.push_back(r.value);
    return out;
}

TEST(RatesAndDeltas, IntegerCasesGiveTheirValueAndWidth) {
    constexpr int64_t MAX32 = std::numeric_limits<int32_t>::max();
    constexpr int64_t MIN32 = std::numeric_limits<int32_t>::min();
    struct Case {
        const char *what;
        RAW_METRIC_TYPE raw;
        bool counter;
        std::vector<Cell> values;
        time_t apart;
        std::vector<int64_t> expected;
        ResultMetricKind kind; // of the last result
    } cases[] = {
        // 64-bit counter: first cycle 0, 3000 / 60, then the wrap gives 0.
        {"rate, 64-bit counter", RATE_DATA, true, {Cell::i64(1000), Cell::i64(4000), Cell::i64(100)}, 60,
         {0, 50, 0}, RESULT_METRIC_INT32},
        {"rate, 64-bit gauge", RATE_DATA, false, {Cell::i64(1000), Cell::i64(4000), Cell::i64(100)}, 60,
         {0, 50, -65}, RESULT_METRIC_INT32},
        // 32-bit counter that wraps: every form reads 0, a gauge goes negative.
        {"delta, 32-bit counter wraps", DELTA_DATA, true,
         {Cell::i32(2147483000), Cell::i32(2147483600), Cell::i32(-2147483000)}, 10, {0, 600, 0}, RESULT_METRIC_INT32},
        {"rate, 32-bit counter wraps", RATE_DATA, true, {Cell::i32(100), Cell::i32(700), Cell::i32(5)}, 60,
         {0, 10, 0}, RESULT_METRIC_INT32},
        {"percent, 32-bit counter wraps", PERCENT_DELTA_DATA, true, {Cell::i32(100), Cell::i32(150), Cell::i32(7)},
         10, {0, 50, 0}, RESULT_METRIC_INT32},
        {"changed, 32-bit counter wraps", VALUE_CHANGED, true, {Cell::i32(5), Cell::i32(6), Cell::i32(1)}, 10,
         {0, 1, 0}, RESULT_METRIC_INT32},
        {"delta, 32-bit gauge falls", DELTA_DATA, false, {Cell::i32(50), Cell::i32(20)}, 10, {0, -30},
         RESULT_METRIC_INT32},
        // Unsigned 64-bit counter wrapping through the top of its range.
        {"delta64, unsigned counter wraps", DELTA_64BIT_DATA, true,
         {Cell::u64(18446744073709551000ULL), Cell::u64(18446744073709551600ULL), Cell::u64(400)}, 10, {0, 600, 0},
         RESULT_METRIC_INT64},
        {"rate64, unsigned counter wraps", RATE_64BIT_DATA, true,
         {Cell::u64(10000000000ULL), Cell::u64(16000000000ULL), Cell::u64(1)}, 60, {0, 100000000, 0},
         RESULT_METRIC_INT64},
        // Narrow deltas clamp, the 64-bit form keeps the exact value.
        {"delta of 3e9 clamps", DELTA_DATA, false, {Cell::i64(0), Cell::i64(3000000000LL)}, 10, {0, MAX32},
         RESULT_METRIC_INT32},
        {"delta of -3e9 clamps", DELTA_DATA, false, {Cell::i64(3000000000LL), Cell::i64(0)}, 10, {0, MIN32},
         RESULT_METRIC_INT32},
        {"delta64 is exact", DELTA_64BIT_DATA, false, {Cell::i64(0), Cell::i64(3000000000LL)}, 10,
         {0, 3000000000LL}, RESULT_METRIC_INT64},
        {"rate64 of a large delta", RATE_64BIT_DATA, false, {Cell::i64(0), Cell::i64(600000000000LL)}, 60,
         {0, 10000000000LL}, RESULT_METRIC_INT64},
        {"rate of a large delta clamps", RATE_DATA, false, {Cell::i64(0), Cell::i64(600000000000LL)}, 60,
         {0, MAX32}, RESULT_METRIC_INT32},
        // Percentages: no previous value, a fall (-25 % is stored as -24), a rise, a half.
        {"percent from 0", PERCENT_DELTA_DATA, false, {Cell::i32(0), Cell::i32(50)}, 10, {0, 0}, RESULT_METRIC_INT32},
        {"percent 200 to 150", PERCENT_DELTA_DATA, false, {Cell::i32(200), Cell::i32(150)}, 10, {0, -24},
         RESULT_METRIC_INT32},
        {"percent 100 to 150", PERCENT_DELTA_DATA, false, {Cell::i32(100), Cell::i32(150)}, 10, {0, 50},
         RESULT_METRIC_INT32},
        {"percent 8 to 9 rounds up", PERCENT_DELTA_DATA, false, {Cell::i32(8), Cell::i32(9)}, 10, {0, 13},
         RESULT_METRIC_INT32},
        {"percent64", PERCENT_DELTA_64BIT_DATA, false, {Cell::i64(200), Cell::i64(150)}, 10, {0, -24},
         RESULT_METRIC_INT64},
        {"percent beyond 32 bits clamps", PERCENT_DELTA_DATA, false, {Cell::i64(1), Cell::i64(100000000000LL)}, 10,
         {0, MAX32}, RESULT_METRIC_INT32},
        // Previous values: the first cycle gives the current value; 5e9 reads as MAX32.
        {"previous of a 64-bit cell", PREVIOUS_NUMERIC_DATA, false, {Cell::i64(5000000000LL), Cell::i64(7)}, 10,
         {MAX32, MAX32}, RESULT_METRIC_INT32},
        {"previous of a 32-bit cell", PREVIOUS_NUMERIC_DATA, false, {Cell::i32(-4), Cell::i32(9), Cell::i32(1)}, 10,
         {-4, -4, 9}, RESULT_METRIC_INT32},
        {"previous of an unsigned cell", PREVIOUS_NUMERIC_DATA, false, {Cell::u64(5000000000ULL), Cell::u64(3)},
         10, {MAX32, MAX32}, RESULT_METRIC_INT32},
        {"changed on numbers", VALUE_CHANGED, false, {Cell::i32(3), Cell::i32(3), Cell::i32(4)}, 10, {0, 0, 1},
         RESULT_METRIC_INT32},
    };
    for (const Case &c : cases) {
        const std::vector<Result> results = run(c.raw, c.counter, c.values, c.apart);
        EXPECT_EQ(integers(results), c.expected) << c.what;
        ASSERT_FALSE(results.empty()) << c.what;
        EXPECT_EQ(results.back().kind, c.kind) << c.what;
    }
}

TEST(RatesAndDeltas, FloatingCellsStayFloating) {
    struct Case {
        const char *what;
        RAW_METRIC_TYPE raw;
        bool counter;
        std::vector<double> values;
        std::vector<double> expected;
    } cases[] = {
        {"rate", RATE_DATA, false, {10.0, 40.0, 25.0}, {0.0, 3.0, -1.5}},
        {"rate of a counter that falls", RATE_DATA, true, {10.0, 40.0, 25.0}, {0.0, 3.0, 0.0}},
        {"delta", DELTA_DATA, false, {1.5, 4.0}, {0.0, 2.5}},
        {"narrow delta clamps", DELTA_DATA, false, {0.0, 5e9}, {0.0, 2147483647.0}},
        {"wide delta is exact", DELTA_64BIT_DATA, false, {0.0, 5e9}, {0.0, 5e9}},
        {"previous", PREVIOUS_NUMERIC_DATA, false, {1.25, 2.5}, {1.25, 1.25}},
    };
    for (const Case &c : cases) {
        std::vector<Cell> cells;
        for (double v : c.values) cells.push_back(Cell::dbl(v));
        const std::vector<Result> results = run(c.raw, c.counter, cells, 10);
        ASSERT_EQ(results.size(), c.expected.size()) << c.what;
        for (size_t i = 0; i < results.size(); ++i) {
            EXPECT_EQ(results[i].kind, RESULT_METRIC_DOUBLE) << c.what;
            EXPECT_DOUBLE_EQ(results[i].floating, c.expected[i]) << c.what << " #" << i;
        }
    }
}

TEST(RatesAndDeltas, TextAttributesCompareWithTheirPreviousText) {
    struct Case {
        const char *what;
        RAW_METRIC_TYPE raw;
        bool utf8;
        std::vector<const char *> texts;
        std::vector<std::string> expected; // the cell as text, or "=N" for an int32 N
    } cases[] = {
        {"changed", VALUE_CHANGED, false, {"a", "a", "b"}, {"=0", "=0", "=1"}},
        {"changed, UTF-8", VALUE_CHANGED, true, {"\xc3\xa9", "\xc3\xa9", "e"}, {"=0", "=0", "=1"}},
        {"previous", PREVIOUS_STRING_DATA, false, {"one", "two", "three"}, {"one", "one", "two"}},
        {"previous, UTF-8", PREVIOUS_STRING_DATA, true, {"x\xc3\xa9", "y", "z"}, {"x\xc3\xa9", "x\xc3\xa9", "y"}},
        {"a delta of a text stays as collected", DELTA_DATA, false, {"p", "q"}, {"p", "q"}},
    };
    for (const Case &c : cases) {
        FakeClock clock;
        TestProvider provider("Texts");
        provider.addAttribute("T", c.raw);
        for (size_t i = 0; i < c.texts.size(); ++i) {
            clock.advance(5);
            provider.setRows({{"i", {c.utf8 ? Cell::utf8(c.texts[i]) : Cell::str(c.texts[i])}}});
            provider.collectData(nullptr);
            ResultMetric *cell = querytest::cellAt(provider.currentRow("i"), 0);
            std::string got;
            if (cell->isNumber())
                got = "=" + std::to_string(cell->getMetricValue());
            else if (cell->isUTF8String())
                got = cell->getUTF8StringData()->getUTF8Value();
            else
                got = cell->getStringValue();
            EXPECT_EQ(got, c.expected[i]) << c.what << " #" << i;
        }
    }
}

TEST(RatesAndDeltas, IntervalsAreElapsedTimeWhateverTheWallClockDoes) {
    FakeClock clock;
    TestProvider provider("Clock");
    provider.addAttribute("R", RATE_DATA, true);
    auto collect = [&](int64_t value) {
        provider.setRows({{"i", {Cell::i64(value)}}});
        provider.collectData(nullptr);
        return querytest::cellAt(provider.currentRow("i"), 0)->getMetricValue();
    };
    EXPECT_EQ(collect(0), 0);
    // 60 seconds pass, but the system clock was stepped back an hour meanwhile: the rate
    // still divides by the 60 seconds that passed, not by a one-second "interval".
    clock.advance(60);
    clock.stepWall(-3600);
    EXPECT_EQ(collect(6000), 100);
    // A step forward of a day does not flatten the next rate either.
    clock.advance(30);
    clock.stepWall(86400);
    EXPECT_EQ(collect(9000), 100);
    // Two collections within one second divide by 1.
    clock.advance(0, 400000000);
    EXPECT_EQ(collect(9250), 250);
    // Row time stamps stay wall-clock: the last end is the stepped wall time.
    EXPECT_EQ(provider.getPerfstats().lastCollectionEnd.tv_sec, clock.wallTime().tv_sec);
}

TEST(RatesAndDeltas, SamplesLiveAsLongAsTheirInstance) {
    FakeClock clock;
    TestProvider provider("Life");
    provider.addAttribute("D", DELTA_DATA);
    auto collect = [&](std::vector<TestProvider::Row> rows) {
        clock.advance(10);
        provider.setRows(std::move(rows));
        provider.collectData(nullptr);
    };
    auto delta = [&](const char *name) { return querytest::cellAt(provider.currentRow(name), 0)->getMetricValue(); };

    collect({{"a", {Cell::i32(10)}}, {"b", {Cell::i32(100)}}});
    collect({{"a", {Cell::i32(15)}}});
    EXPECT_EQ(delta("a"), 5);
    // b was missing for a cycle: it starts over.
    collect({{"a", {Cell::i32(16)}}, {"b", {Cell::i32(130)}}});
    EXPECT_EQ(delta("a"), 1);
    EXPECT_EQ(delta("b"), 0);

    // Two rows of one name in one set: the second starts afresh and is the one kept.
    collect({{"b", {Cell::i32(140)}}, {"b", {Cell::i32(500)}}});
    {
        ListCursor rows = provider.getResultInstanceListCursor();
        rows.setToFirst();
        EXPECT_EQ(querytest::cellAt(static_cast<ResultInstance *>(rows.getCurrentElement()), 0)->getMetricValue(), 10);
        rows.setToNext();
        EXPECT_EQ(querytest::cellAt(static_cast<ResultInstance *>(rows.getCurrentElement()), 0)->getMetricValue(), 0);
    }
    collect({{"b", {Cell::i32(510)}}});
    EXPECT_EQ(delta("b"), 10);
}

TEST(RatesAndDeltas, KeptSamplesSurviveForInstancesStillPublished) {
    // The log-file provider keeps the samples of the instances still in the current set:
    // here b is published by the first collection and missing from the second.
    struct Case {
        bool keep;
        int32_t bAfterGap; // b's delta when it returns
    } cases[] = {{false, 0}, {true, 30}};
    for (const Case &c : cases) {
        FakeClock clock;
        TestProvider provider("Keep");
        provider.keepUnchangedSamples(c.keep);
        provider.addAttribute("D", DELTA_DATA);
        auto collect = [&](std::vector<TestProvider::Row> rows) {
            clock.advance(10);
            provider.setRows(std::move(rows));
            provider.collectData(nullptr);
        };
        collect({{"a", {Cell::i32(10)}}, {"b", {Cell::i32(100)}}});
        collect({{"a", {Cell::i32(15)}}});
        // a was both still published and collected again: its samples are used either way.
        EXPECT_EQ(querytest::cellAt(provider.currentRow("a"), 0)->getMetricValue(), 5) << c.keep;
        collect({{"a", {Cell::i32(16)}}, {"b", {Cell::i32(130)}}});
        EXPECT_EQ(querytest::cellAt(provider.currentRow("b"), 0)->getMetricValue(), c.bAfterGap) << c.keep;
        EXPECT_EQ(querytest::cellAt(provider.currentRow("a"), 0)->getMetricValue(), 1) << c.keep;
    }
}

TEST(RatesAndDeltas, CombiningGroupsLeaveCellsAsCollected) {
    for (VY_CLIENT_CLASS_TYPE type : {VY_JOIN, VY_ROLLUP, VY_FILTER}) {
        const std::vector<Result> results =
            run(DELTA_DATA, false, {Cell::i32(10), Cell::i32(25)}, 10, type);
        EXPECT_EQ(integers(results), (std::vector<int64_t>{10, 25})) << type;
    }
}

} // namespace
