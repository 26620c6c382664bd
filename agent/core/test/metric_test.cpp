/*
 * Tests how a Metric stores its texts, parses a value map, owns its expression tree and classifies
 * raw types. The central path runs from setMapSourceData, which turns a text into a default and an
 * ordered list of entries, to findMappedValue, which returns the value of the first matching entry
 * or else the default. The raw type matters at both ends, so it has to be set before the map text.
 * Malformed maps end the process and are therefore tested in a child process. Each test builds its
 * own Metric objects, so no test depends on another having run.
 */
#include "metric.h"

#include <gtest/gtest.h>

#include <csignal>
#include <cstring>
#include <ostream>
#include <string>
#include <vector>

#include "expression.h"
#include "../../expr/test/expression_fixture.h"
#include "stringtokenizer.h"

namespace {

using exprtest::CountingExpression;

TEST(MetricTest, FreshMetricHasItsInitialValues) {
    Metric metric;
    EXPECT_EQ(metric.getSizeLimit(), -1);
    EXPECT_EQ(metric.getMetricType(), 0);
    EXPECT_EQ(metric.getRawMetricType(), NUMERIC_DATA);
    EXPECT_EQ(metric.getPortrexMetricName(), nullptr);
    EXPECT_EQ(metric.getMetricName(), nullptr);
    EXPECT_EQ(metric.getMapSourceData(), nullptr);
    EXPECT_EQ(metric.getExpression(), nullptr);
    EXPECT_EQ(metric.getExpressionFormula(), nullptr);
    EXPECT_EQ(metric.getBeginDelimiter(), nullptr);
    EXPECT_EQ(metric.getEndDelimiter(), nullptr);
    EXPECT_EQ(metric.getSize(), 0);
    EXPECT_EQ(metric.getScale(), 0);
    EXPECT_EQ(metric.getPrecision(), 0);
    EXPECT_FALSE(metric.getIsKey());
    EXPECT_FALSE(metric.getIsHidden());
    EXPECT_FALSE(metric.isCounter());
    EXPECT_FALSE(metric.getScaleTransparent());
    EXPECT_FALSE(metric.isIntervalBased());
    EXPECT_FALSE(metric.isRestOfRecord());
    EXPECT_FALSE(metric.isDerived());
    // With no map set, a lookup falls through to the initial default of 0 rather than returning
    // its argument.
    EXPECT_EQ(metric.findMappedValue(12), 0);
}

TEST(MetricTest, NamesAreCopiedAndNullNamesGetFixedTexts) {
    Metric metric;
    char name[] = "Disk_Used";
    const char *stored = metric.setPortrexName(name);
    metric.setMetricName(name);
    // Changing the caller's buffer after both setters shows that the metric holds its own copies.
    // Had it kept the pointer, the checks below would read "Xisk_Used".
    name[0] = 'X';
    EXPECT_STREQ(stored, "Disk_Used");
    // Compares addresses, not texts: the setter returns the stored copy itself.
    EXPECT_EQ(stored, metric.getPortrexMetricName());
    EXPECT_STREQ(metric.getMetricName(), "Disk_Used");

    Metric unnamed;
    EXPECT_STREQ(unnamed.setPortrexName(nullptr), "Unknown Portrex Name");
    unnamed.setMetricName(nullptr);
    EXPECT_STREQ(unnamed.getMetricName(), "Unknown Metric Name");
}

// One valid map text with the results expected from it. entryCount leaves out the default, so a
// text holding just a default has 0 entries.
struct GoodMap {
    const char *text;
    int32_t defaultValue;
    int32_t entryCount;
    std::vector<std::pair<int32_t, int32_t>> lookups; // raw value -> mapped value
};

// GoogleTest finds this overload through the parameter's type and prints the map text in failure
// messages instead of the raw bytes of the struct.
void PrintTo(const GoodMap &map, std::ostream *out) { *out << '"' << map.text << '"'; }

class ValueMapTest : public ::testing::TestWithParam<GoodMap> {};

TEST_P(ValueMapTest, ParsesAndLooksUp) {
    const GoodMap &map = GetParam();
    Metric metric;
    metric.setMetricName("m");
    metric.setMapSourceData(map.text);
    // Has to be an ASSERT: with no text stored, the map was not accepted and the remaining checks
    // would say nothing useful.
    ASSERT_NE(metric.getMapSourceData(), nullptr);
    EXPECT_STREQ(metric.getMapSourceData(), map.text);
    EXPECT_EQ(metric.getDefaultMappedValue(), map.defaultValue);
    EXPECT_EQ(metric.getMappedValueCount(), map.entryCount);
    for (const auto &[raw, mapped] : map.lookups) EXPECT_EQ(metric.findMappedValue(raw), mapped) << "raw " << raw;
}

// A map text is a default followed by triples of operator code, operand and result. "0 0 1 10 3
// 100 20" reads as default 0, then code 0 (equal) with 1 giving 10, then code 3 (greater) with 100
// giving 20. So 101 gives 20, while 100 matches neither entry and gives 0.
INSTANTIATE_TEST_SUITE_P(
    Maps, ValueMapTest,
    ::testing::Values(
        // Default only: everything maps to it.
        GoodMap{"5", 5, 0, {{0, 5}, {-7, 5}, {INT32_MAX, 5}}},
        // 1 -> 10, above 100 -> 20, anything else the default.
        GoodMap{"0 0 1 10 3 100 20", 0, 2, {{1, 10}, {101, 20}, {100, 0}, {50, 0}}},
        // Overlapping entries: the first match wins.
        GoodMap{"0 5 10 1 3 100 2", 0, 2, {{50, 1}, {200, 1}, {10, 1}, {5, 0}}},
        // Each operator code once, each as the only entry so that its result shows.
        GoodMap{"-1 0 7 1", -1, 1, {{7, 1}, {6, -1}}},
        GoodMap{"-1 1 7 1", -1, 1, {{7, -1}, {6, 1}}},
        GoodMap{"-1 2 7 1", -1, 1, {{6, 1}, {7, -1}}},
        GoodMap{"-1 3 7 1", -1, 1, {{8, 1}, {7, -1}}},
        GoodMap{"-1 4 7 1", -1, 1, {{7, 1}, {8, -1}}},
        GoodMap{"-1 5 7 1", -1, 1, {{7, 1}, {6, -1}}},
        // Runs of spaces, leading and trailing, are one separator.
        GoodMap{"   7    0   1  2   ", 7, 1, {{1, 2}, {0, 7}}},
        // Negative operands and values; signs are read.
        GoodMap{"+3 2 -5 -9", 3, 1, {{-6, -9}, {-5, 3}}},
        // Tokens are read from their leading digits; a token without a number is 0.
        GoodMap{"x 0 y 3z", 0, 1, {{0, 3}, {1, 0}}},
        GoodMap{"4abc 0 12kg 8", 4, 1, {{12, 8}}},
        // Values beyond 32 bits stay at the nearest limit.
        GoodMap{"99999999999 0 -99999999999 1", INT32_MAX, 1, {{INT32_MIN, 1}, {0, INT32_MAX}}}));

// Eleven and more entries: the array grows and every entry is tested in order.
TEST(MetricTest, ManyEntriesAreAllStoredAndTestedInOrder) {
    std::string text = "-1";
    // Appends one equality triple per pass, so the text starts "-1 0 1 101 0 2 102" and i maps to
    // 100 + i.
    for (int i = 1; i <= 25; ++i) text += " 0 " + std::to_string(i) + " " + std::to_string(100 + i);
    text += " 5 0 999"; // last entry: everything at or above 0 not matched before
    Metric metric;
    metric.setMapSourceData(text.c_str());
    ASSERT_EQ(metric.getMappedValueCount(), 26);
    // The values 1 to 25 also satisfy the final "at or above 0" entry, so getting 100 + i rather
    // than 999 proves that the order of entries is kept.
    for (int i = 1; i <= 25; ++i) EXPECT_EQ(metric.findMappedValue(i), 100 + i);
    EXPECT_EQ(metric.findMappedValue(0), 999);
    EXPECT_EQ(metric.findMappedValue(26), 999);
    // -3 equals none of the operands and is below 0, so not even the last entry matches and the
    // default is left.
    EXPECT_EQ(metric.findMappedValue(-3), -1);
    EXPECT_EQ(metric.getMappedValue(25).op, 5);
}

TEST(MetricTest, MapOnANonNumericAttributeIsIgnored) {
    for (RAW_METRIC_TYPE type : {STRING_DATA, DELTA_DATA, NUMERIC_64BIT_DATA}) {
        Metric metric;
        // The type must be set before the map, because setMapSourceData checks it and keeps
        // neither text nor entries for these types.
        metric.setRawMetricType(type);
        metric.setMapSourceData("9 0 1 2");
        EXPECT_EQ(metric.getMapSourceData(), nullptr) << type;
        EXPECT_EQ(metric.getMappedValueCount(), 0);
        EXPECT_EQ(metric.findMappedValue(1), 0);
    }
}

TEST(MetricTest, LookUpAfterTheTypeChangedReturnsTheDefault) {
    Metric metric;
    metric.setMapSourceData("4 0 1 2");
    // The entries were parsed while the type was numeric, yet the lookup checks the type again: 1
    // gives the default 4, not the mapped 2.
    metric.setRawMetricType(STRING_DATA);
    EXPECT_EQ(metric.findMappedValue(1), 4);
}

TEST(MetricTest, DeleteMappedValuesKeepsTheDefault) {
    Metric metric;
    metric.setMapSourceData("4 0 1 2");
    metric.deleteMappedValues();
    EXPECT_EQ(metric.getMappedValueCount(), 0);
    EXPECT_EQ(metric.findMappedValue(1), 4);
}

TEST(MetricTest, SecondMapReplacesTheFirst) {
    Metric metric;
    metric.setMapSourceData("4 0 1 2 0 2 3");
    // Entries are replaced, not appended. The first map's 1 -> 2 is gone, so 1 now gives the new
    // default 6.
    metric.setMapSourceData("6 0 9 1");
    EXPECT_EQ(metric.getMappedValueCount(), 1);
    EXPECT_EQ(metric.findMappedValue(1), 6);
    EXPECT_EQ(metric.findMappedValue(9), 1);
}

struct BadMap {
    const char *text;
    int code;
};

// One of the cases has a null text, which must not be streamed as a C string, hence the
// substitute.
void PrintTo(const BadMap &map, std::ostream *out) { *out << '"' << (map.text ? map.text : "(null)") << '"'; }

class MalformedMapTest : public ::testing::TestWithParam<BadMap> {};

TEST_P(MalformedMapTest, EndsTheAgent) {
    // In this style the child process runs the test binary anew up to the death statement, instead
    // of continuing from a plain fork, which is unreliable once threads exist.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const BadMap &bad = GetParam();
    Metric metric;
    // The pattern is a regular expression matched against the child's stderr, so the literal
    // parentheses around the code need escaping.
    std::string pattern = "Fatal Error \\(" + std::to_string(bad.code) + "\\) Detected";
    EXPECT_EXIT(metric.setMapSourceData(bad.text), ::testing::KilledBySignal(SIGTERM), pattern);
}

// The last case has a valid first triple and operator 9 in its second, so one good entry does not
// save a map. In "0 x 1 2 0 2" the x reads as operator 0, which makes the first triple valid, and
// the error comes from the missing value of the second.
INSTANTIATE_TEST_SUITE_P(Maps, MalformedMapTest,
                         ::testing::Values(BadMap{"", FATAL_MAP_NO_DEFAULT},       // no default
                                           BadMap{"    ", FATAL_MAP_NO_DEFAULT},   // spaces only
                                           BadMap{nullptr, FATAL_MAP_NO_DEFAULT},  // no text
                                           BadMap{"0 1", FATAL_MAP_MALFORMED},     // operator only
                                           BadMap{"0 1 2", FATAL_MAP_MALFORMED},   // no value
                                           BadMap{"0 6 1 2", FATAL_MAP_MALFORMED}, // operator 6
                                           BadMap{"0 -1 1 2", FATAL_MAP_MALFORMED},
                                           BadMap{"0 x 1 2 0 2", FATAL_MAP_MALFORMED}, // 2nd incomplete
                                           BadMap{"0 0 1 2 9 1 2", FATAL_MAP_MALFORMED}));

TEST(MetricTest, ComparisonTableFollowsTheOperatorCodes) {
    // The operand is 10, and the entry's operator code stays 0 throughout. The table index alone
    // selects the comparison, with the looked-up value on the left: 9 is "lt" 10.
    const map_value entry{0, 10, 1};
    struct Case {
        int value;
        bool expected[6]; // eq ne lt gt lte gte
    };
    const Case cases[] = {
        {9, {false, true, true, false, true, false}},
        {10, {true, false, false, false, true, true}},
        {11, {false, true, false, true, false, true}},
    };
    for (const Case &c : cases) {
        for (int op = 0; op < 6; ++op)
            EXPECT_EQ(Metric::comparisonFunctions[op](&entry, c.value), c.expected[op]) << "op " << op << " v " << c.value;
    }
    EXPECT_EQ(Metric::comparisonFunctions[0], &Metric::eq);
    EXPECT_EQ(Metric::comparisonFunctions[5], &Metric::gte);
}

TEST(MetricTest, MetricOwnsAndDestroysItsExpression) {
    int destroyed = 0;
    {
        // The inner scope makes the metric's destructor run before the final count is checked.
        Metric metric;
        metric.setExpression(new CountingExpression(&destroyed));
        EXPECT_TRUE(metric.isDerived());
        // A replaced tree is destroyed at once.
        metric.setExpression(new CountingExpression(&destroyed));
        EXPECT_EQ(destroyed, 1);
    }
    EXPECT_EQ(destroyed, 2);

    // Children go with their root.
    destroyed = 0;
    {
        Metric metric;
        auto *root = new CountingExpression(&destroyed);
        root->addChild(new CountingExpression(&destroyed));
        root->addChild(new NumberExpression("3"));
        metric.setExpression(root);
    }
    // Root and counting child make 2; the NumberExpression does not report to the counter.
    EXPECT_EQ(destroyed, 2);
}

TEST(MetricTest, TwoOperandDefinitionMakesTheAttributeDerived) {
    Metric metric;
    // The fields are set directly, with copyText supplying heap copies rather than string
    // literals.
    metric.operand1_ = Metric::copyText("Used");
    metric.operand2_ = Metric::copyText("100");
    EXPECT_FALSE(metric.isDerived()); // operands alone, no operator
    metric.operator_ = '%';
    EXPECT_TRUE(metric.isDerived());
}

TEST(MetricTest, DelimitersAndFormulaAreCopies) {
    Metric metric;
    char begin[] = "<", end[] = ">";
    metric.setDelimiter(begin, end);
    begin[0] = end[0] = '#';
    EXPECT_STREQ(metric.getBeginDelimiter(), "<");
    EXPECT_STREQ(metric.getEndDelimiter(), ">");
    // One text: end delimiter only, the begin delimiter goes.
    metric.setDelimiter(";");
    // The one-argument form clears the begin delimiter left by the earlier call instead of keeping
    // "<".
    EXPECT_EQ(metric.getBeginDelimiter(), nullptr);
    EXPECT_STREQ(metric.getEndDelimiter(), ";");

    char formula[] = "a + b";
    metric.setExpressionFormula(formula);
    formula[0] = 'z';
    EXPECT_STREQ(metric.getExpressionFormula(), "a + b");
}

TEST(MetricTest, RateAndDeltaTypes) {
    const RAW_METRIC_TYPE rates[] = {DELTA_DATA,          RATE_DATA,        PERCENT_DELTA_DATA,
                                     VALUE_CHANGED,       PREVIOUS_STRING_DATA, PREVIOUS_NUMERIC_DATA,
                                     DELTA_64BIT_DATA,    RATE_64BIT_DATA,  PERCENT_DELTA_64BIT_DATA};
    for (RAW_METRIC_TYPE t : rates) EXPECT_TRUE(isRateOrDeltaType(t)) << t;
    for (RAW_METRIC_TYPE t : {NUMERIC_DATA, STRING_DATA, NUMERIC_64BIT_DATA}) EXPECT_FALSE(isRateOrDeltaType(t)) << t;
    // Pins the numeric values of two enumerators, so inserting or reordering types ahead of them
    // fails here.
    EXPECT_EQ(PERCENT_DELTA_64BIT_DATA, 12);
    EXPECT_EQ(NUMERIC_64BIT_DATA, 9);
}

TEST(MetricTest, NextTokenSkipsEmptyTokens) {
    StringTokenizer tokenizer("  a  b c ", " ", true);
    std::vector<std::string> tokens;
    while (const char *token = nextToken(tokenizer)) tokens.emplace_back(token);
    // Leading, doubled and trailing spaces produce no empty strings, and the loop above ends when
    // nextToken returns null.
    EXPECT_EQ(tokens, (std::vector<std::string>{"a", "b", "c"}));
}

} // namespace
