/*
 * Checks how a result cell picks its value kind from the type it is built with and from the
 * settings of a Metric, then how that value is read, replaced, compared, rendered and copied. The
 * fixture tests build cells from three Metrics that differ in value map and scale, because a map
 * or a transparent scale changes what the cell stores. The other tests mostly fill default-made
 * cells through setMetricValue, so no map or scale takes part. Cells borrow name pointers from
 * their Metric, so a Metric has to outlive the cells and the copies made from it. Strings handed
 * out by toUTF8String have an owner that depends on the cell's kind, which the rendering helper
 * takes care of.
 */
#include "resultmetric.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <memory>
#include <string>

#include "utf8string.h"

namespace {

// Returns the string in a unique_ptr because the cell constructors and setters that receive it
// take over ownership.
std::unique_ptr<UTF8String> utf8Value(const char *text) {
    auto value = std::make_unique<UTF8String>();
    value->initFromUTF8String(text);
    return value;
}

// Uses the byte length instead of stopping at a terminator, so "x\xc3\xa9" comes back as three
// bytes.
std::string rendered(const ResultMetric &cell) {
    UTF8String *text = cell.toUTF8String();
    if (!text) return "<none>";
    std::string result(text->getUTF8Value(), static_cast<size_t>(text->getLength()));
    // Only a cell of another kind creates a new string that the caller must free. A UTF8String
    // cell returns its own, and deleting that here would free it a second time when the cell is
    // destroyed.
    if (!cell.isUTF8String()) delete text;
    return result;
}

// The Metrics are members so that they outlive the cells a test body creates, whose names point
// into them. Each test gets a freshly built fixture, so a changed setting cannot leak into the
// next test.
struct MetricFixture : ::testing::Test {
    MetricFixture() {
        plain.setPortrexName("Used");
        plain.setMetricName("used_src");
        plain.setIsKey(true);
        plain.setIsCounter(true);

        mapped.setPortrexName("State");
        mapped.setMetricName("state_src");
        mapped.setIsCounter(true);
        // The first number is the default. The cases below show the rest at work: 1 becomes 10,
        // 101 becomes 20, while 7 and 100 match nothing and become -1.
        mapped.setMapSourceData("-1 0 1 10 3 100 20");

        scaled.setPortrexName("Load");
        scaled.setMetricName("load_src");
        // Scale and transparency are both needed to turn an integer into a double. The number
        // itself is not scaled: -12 is stored as -12.0.
        scaled.setScale(2);
        scaled.setScaleTransparent(true);
    }
    Metric plain, mapped, scaled;
};

// The braced types choose the constructor overload and with it the value kind. This Metric has
// neither map nor scale, so the values must arrive unchanged.
TEST_F(MetricFixture, IntegerCellsTakeTheAttributesSettings) {
    ResultMetric i32(&plain, int32_t{-5});
    ResultMetric i64(&plain, int64_t{-5000000000});
    ResultMetric u64(&plain, std::numeric_limits<uint64_t>::max());
    EXPECT_TRUE(i32.isNumber());
    EXPECT_TRUE(i64.isNumber64());
    EXPECT_TRUE(u64.isNumberU64());
    EXPECT_EQ(i32.getMetricValue(), -5);
    EXPECT_EQ(i32.getMetricValue64(), -5); // kept sign-extended
    EXPECT_EQ(i64.getMetricValue64(), -5000000000);
    EXPECT_EQ(u64.getMetricValueU64(), std::numeric_limits<uint64_t>::max());
    for (const ResultMetric *cell : {&i32, &i64, &u64}) {
        // EXPECT_EQ on char pointers compares addresses, which is what proves borrowing;
        // EXPECT_STREQ would also accept a copy.
        EXPECT_EQ(cell->getPortrexMetricName(), plain.getPortrexMetricName()); // borrowed, not copied
        EXPECT_EQ(cell->getMetricName(), plain.getMetricName());
        EXPECT_TRUE(cell->isKey());
        EXPECT_TRUE(cell->isCounter());
        EXPECT_FALSE(cell->isMappedData());
        EXPECT_EQ(cell->getRawMetricType(), NUMERIC_DATA);
    }
}

TEST_F(MetricFixture, ValueMapReplacesIntegersInTheirOwnKind) {
    struct Case {
        std::unique_ptr<ResultMetric> cell;
        ResultMetricKind kind;
        int64_t expected;
    };
    Case cases[] = {
        {std::make_unique<ResultMetric>(&mapped, int32_t{1}), RESULT_METRIC_INT32, 10},
        {std::make_unique<ResultMetric>(&mapped, int32_t{7}), RESULT_METRIC_INT32, -1},
        {std::make_unique<ResultMetric>(&mapped, int64_t{101}), RESULT_METRIC_INT64, 20},
        // The map reads the low 32 bits: 2^32 + 1 is 1.
        {std::make_unique<ResultMetric>(&mapped, int64_t{4294967297}), RESULT_METRIC_INT64, 10},
        {std::make_unique<ResultMetric>(&mapped, uint64_t{1}), RESULT_METRIC_UINT64, 10},
        // The default -1 is stored sign-extended in an unsigned cell.
        {std::make_unique<ResultMetric>(&mapped, uint64_t{2}), RESULT_METRIC_UINT64, -1},
    };
    // getMetricValue64 reads all three integer kinds, so one signed expected value serves the
    // whole table.
    for (const Case &c : cases) {
        EXPECT_EQ(c.cell->getValueKind(), c.kind);
        EXPECT_EQ(c.cell->getMetricValue64(), c.expected);
        EXPECT_TRUE(c.cell->isMappedData());
        EXPECT_TRUE(c.cell->isCounter());
    }
    // Index 5 is the unsigned cell built from 2, so this line depends on the order of the table.
    // Read as unsigned, the sign-extended -1 has all 64 bits set.
    EXPECT_EQ(cases[5].cell->getMetricValueU64(), std::numeric_limits<uint64_t>::max());
}

TEST_F(MetricFixture, DoublesAreMappedAfterTruncationTowardZero) {
    struct Case {
        double value;
        double expected;
    };
    // Truncation decides the near misses: -0.9 becomes 0, not -1, and falls to the default; 100.5
    // becomes 100, which is not above 100. A huge positive value still maps to 20, while NaN gets
    // the default.
    const Case cases[] = {
        {1.9, 10.0}, {-0.9, -1.0}, {100.5, -1.0}, {101.2, 20.0}, {1e20, 20.0}, {-1e20, -1.0}, {NAN, -1.0},
    };
    for (const Case &c : cases) {
        ResultMetric cell(&mapped, c.value);
        EXPECT_TRUE(cell.isNumberDouble());
        EXPECT_TRUE(cell.isMappedData());
        EXPECT_EQ(cell.getMetricValueDouble(), c.expected) << c.value;
    }
    // Without a map no truncation takes place, so the fraction survives.
    ResultMetric unmapped(&plain, 2.5);
    EXPECT_EQ(unmapped.getMetricValueDouble(), 2.5);
    EXPECT_FALSE(unmapped.isMappedData());
}

TEST_F(MetricFixture, ScaleTransparentIntegersBecomeDoubles) {
    ResultMetric i32(&scaled, int32_t{-12});
    ResultMetric u64(&scaled, std::numeric_limits<uint64_t>::max());
    EXPECT_TRUE(i32.isNumberDouble());
    EXPECT_EQ(i32.getMetricValueDouble(), -12.0);
    EXPECT_TRUE(u64.isNumberDouble());
    // The largest uint64_t has no exact double, so both the cell's value and this literal round to
    // 2^64. A conversion by way of a signed integer would give -1.0 instead.
    EXPECT_EQ(u64.getMetricValueDouble(), 18446744073709551615.0);

    // Not transparent, or no scale: integers stay integers.
    Metric opaque;
    opaque.setScale(2);
    EXPECT_TRUE(ResultMetric(&opaque, int32_t{3}).isNumber());
    Metric unscaled;
    unscaled.setScaleTransparent(true);
    EXPECT_TRUE(ResultMetric(&unscaled, int64_t{3}).isNumber64());

    // A value map wins over scale transparency.
    Metric both;
    both.setScale(1);
    both.setScaleTransparent(true);
    both.setMapSourceData("0 0 1 5");
    // The map turns 1 into 5 and the cell stays a 32-bit integer, although scale and transparency
    // are both set.
    ResultMetric cell(&both, int32_t{1});
    EXPECT_TRUE(cell.isNumber());
    EXPECT_EQ(cell.getMetricValue(), 5);
}

TEST_F(MetricFixture, TextCellsCopyTheirValue) {
    char text[] = "running";
    ResultMetric cell(&plain, static_cast<const char *>(text));
    text[0] = 'X';
    EXPECT_TRUE(cell.isString());
    EXPECT_STREQ(cell.getStringValue(), "running");
    EXPECT_TRUE(cell.isKey());
    EXPECT_FALSE(cell.isCounter()); // text cells never count
    // The cast gives the null pointer a type, so that the text constructor is chosen. Null text
    // reads as "No value" here, whereas a null text passed to setMetricValue reads as an empty
    // string.
    EXPECT_STREQ(ResultMetric(&plain, static_cast<const char *>(nullptr)).getStringValue(), "No value");

    ResultMetric named("Attr", "src", STRING_DATA, "v");
    EXPECT_STREQ(named.getPortrexMetricName(), "Attr");
    EXPECT_STREQ(named.getMetricName(), "src");
    EXPECT_EQ(named.getRawMetricType(), STRING_DATA);
    EXPECT_FALSE(named.isKey());

    ResultMetric wide(&plain, utf8Value("h\xc3\xa9llo"));
    EXPECT_TRUE(wide.isUTF8String());
    EXPECT_STREQ(wide.getUTF8StringData()->getUTF8Value(), "h\xc3\xa9llo");
    EXPECT_FALSE(wide.isCounter());
    // getStringValue serves plain text cells only; a UTF8String cell answers null, so callers have
    // to check the kind first.
    EXPECT_EQ(wide.getStringValue(), nullptr);
}

TEST(ResultMetricTest, RawValueByKind) {
    struct Case {
        std::unique_ptr<ResultMetric> cell;
        int64_t expected;
    };
    // Each setter lambda picks a setMetricValue overload by its argument type, which fixes the
    // kind of the cell.
    auto make = [](auto setter) {
        auto cell = std::make_unique<ResultMetric>();
        setter(*cell);
        return cell;
    };
    // Doubles truncate toward zero, so -2.9 gives -2. Text is not parsed: "12" yields 0 in both
    // text kinds.
    Case cases[] = {
        {make([](ResultMetric &c) { c.setMetricValue(int32_t{-7}); }), -7},
        {make([](ResultMetric &c) { c.setMetricValue(int64_t{-7000000000}); }), -7000000000},
        {make([](ResultMetric &c) { c.setMetricValue(-2.9); }), -2},
        {make([](ResultMetric &c) { c.setMetricValue(2.9); }), 2},
        // Out of range and NaN give the most negative value, as every double-to-integer step.
        {make([](ResultMetric &c) { c.setMetricValue(1e300); }), INT64_MIN},
        {make([](ResultMetric &c) { c.setMetricValue(NAN); }), INT64_MIN},
        {make([](ResultMetric &c) { c.setMetricValue(Metric::copyText("12")); }), 0},
        {make([](ResultMetric &c) { c.setMetricValue(utf8Value("12")); }), 0},
    };
    for (const Case &c : cases) EXPECT_EQ(c.cell->getRawMetricValue(), c.expected);

    Metric unsignedMetric;
    // The unsigned bits are reinterpreted as signed, not clamped: 2^63 has only the top bit set,
    // which is INT64_MIN.
    EXPECT_EQ(ResultMetric(&unsignedMetric, uint64_t{1} << 63).getRawMetricValue(), INT64_MIN);
}

// Replacing values releases what the cell owned (the sanitizer build shows leaks).
TEST(ResultMetricTest, SettersReleaseOwnedValues) {
    // The order alternates between owning and plain kinds, so text is replaced by a number, a
    // number by a UTF8String and a UTF8String by text. After a switch the getter of the former
    // kind must return null, not a stale pointer.
    ResultMetric cell("A", "a", STRING_DATA, "text");
    cell.setMetricValue(int32_t{4});
    EXPECT_TRUE(cell.isNumber());
    EXPECT_EQ(cell.getStringValue(), nullptr);
    cell.setMetricValue(utf8Value("u"));
    EXPECT_TRUE(cell.isUTF8String());
    cell.setMetricValue(Metric::copyText("t"));
    EXPECT_STREQ(cell.getStringValue(), "t");
    EXPECT_EQ(cell.getUTF8StringData(), nullptr);
    cell.setMetricValue(int64_t{9});
    EXPECT_TRUE(cell.isNumber64());
    cell.setMetricValue(0.25);
    EXPECT_TRUE(cell.isNumberDouble());
    // An empty pointer is accepted and stored as an empty string, so the cell keeps a readable
    // value; the UTF8String setter below does the same.
    cell.setMetricValue(std::unique_ptr<char[]>());
    EXPECT_STREQ(cell.getStringValue(), "");
    cell.setMetricValue(std::unique_ptr<UTF8String>());
    EXPECT_EQ(cell.getUTF8StringData()->getLength(), 0);
    // init returns the cell to a 32-bit zero and drops its names as well.
    cell.init();
    EXPECT_TRUE(cell.isNumber());
    EXPECT_EQ(cell.getMetricValue64(), 0);
    EXPECT_EQ(cell.getPortrexMetricName(), nullptr);
}

TEST(ResultMetricTest, CrossKindEquality) {
    // The value is moved because the text kinds come as unique_ptr, which cannot be copied.
    auto cellOf = [](auto value) {
        auto cell = std::make_unique<ResultMetric>();
        cell->setMetricValue(std::move(value));
        return cell;
    };
    Metric metric;
    auto u64max = std::make_unique<ResultMetric>(&metric, std::numeric_limits<uint64_t>::max());
    auto u64five = std::make_unique<ResultMetric>(&metric, uint64_t{5});
    auto i32minus1 = cellOf(int32_t{-1});
    auto i32five = cellOf(int32_t{5});
    auto i64five = cellOf(int64_t{5});
    auto i64minus1 = cellOf(int64_t{-1});
    auto dfive = cellOf(5.0);
    auto dfive2 = cellOf(5.0);
    auto dnan = cellOf(static_cast<double>(NAN));
    auto text = cellOf(Metric::copyText("abc"));
    auto text2 = cellOf(Metric::copyText("abc"));
    auto textOther = cellOf(Metric::copyText("abd"));
    auto textFive = cellOf(Metric::copyText("5"));
    auto wide = cellOf(utf8Value("abc"));
    auto wide2 = cellOf(utf8Value("abc"));
    auto wideShort = cellOf(utf8Value("ab"));

    struct Case {
        const ResultMetric *a, *b;
        bool equal;
    };
    // Integer kinds compare by their 64-bit pattern, so -1 equals the largest uint64_t. A double
    // equals only another double, even for 5 against 5.0, and NaN does not equal itself. The two
    // text kinds compare by content, text never equals a number, and a null argument gives false.
    // Mixed pairs mostly appear in both directions, since the left cell's kind could lead to a
    // different comparison.
    const Case cases[] = {
        {i32minus1.get(), u64max.get(), true},  {u64max.get(), i32minus1.get(), true},
        {i32five.get(), i64five.get(), true},   {i64five.get(), i32five.get(), true},
        {u64five.get(), i64five.get(), true},   {i64minus1.get(), u64max.get(), true},
        {i32five.get(), i32minus1.get(), false}, {i32five.get(), dfive.get(), false},
        {dfive.get(), i64five.get(), false},    {dfive.get(), dfive2.get(), true},
        {dnan.get(), dnan.get(), false},        {text.get(), text2.get(), true},
        {text.get(), textOther.get(), false},   {text.get(), wide.get(), true},
        {wide.get(), text.get(), true},         {wide.get(), wide2.get(), true},
        {wide.get(), wideShort.get(), false},   {textFive.get(), i32five.get(), false},
        {i32five.get(), textFive.get(), false}, {text.get(), nullptr, false},
    };
    for (size_t i = 0; i < sizeof cases / sizeof cases[0]; ++i)
        EXPECT_EQ(cases[i].a->areValuesEqual(cases[i].b), cases[i].equal) << "case " << i;
}

TEST(ResultMetricTest, RenderingAsUTF8) {
    struct Case {
        std::unique_ptr<ResultMetric> cell;
        const char *expected;
    };
    auto cellOf = [](auto value) {
        auto cell = std::make_unique<ResultMetric>();
        cell->setMetricValue(std::move(value));
        return cell;
    };
    Metric metric;
    // Doubles show up to 15 significant digits without trailing zeros: 3.0 gives "3" and a third
    // gives fifteen threes. The unsigned maximum must not print as -1.
    Case cases[] = {
        {cellOf(3.0), "3"},
        {cellOf(0.1), "0.1"},
        {cellOf(-2.5), "-2.5"},
        {cellOf(1.0 / 3.0), "0.333333333333333"},
        {cellOf(1e20), "1e+20"},
        {cellOf(int32_t{-42}), "-42"},
        {cellOf(int64_t{-9000000000}), "-9000000000"},
        {std::make_unique<ResultMetric>(&metric, std::numeric_limits<uint64_t>::max()), "18446744073709551615"},
        {cellOf(Metric::copyText("plain text")), "plain text"},
    };
    for (const Case &c : cases) EXPECT_EQ(rendered(*c.cell), c.expected);

    // A UTF8String cell hands out its own string.
    ResultMetric wide("A", "a", STRING_DATA, utf8Value("x\xc3\xa9"));
    // Compares addresses: the result is the cell's own object, so the caller must not delete it.
    EXPECT_EQ(wide.toUTF8String(), wide.getUTF8StringData());
    EXPECT_EQ(rendered(wide), "x\xc3\xa9");
}

TEST_F(MetricFixture, DeepCopyKeepsTheValueAndDropsMappedAndCounterFlags) {
    // The cell already holds the mapped 10, and the copy must take it as it is. Mapping it a
    // second time would give -1, as 10 is neither 1 nor above 100.
    ResultMetric mappedCell(&mapped, int32_t{1});
    std::unique_ptr<ResultMetric> copy(mappedCell.getDeepCopy());
    EXPECT_TRUE(copy->isNumber());
    EXPECT_EQ(copy->getMetricValue(), 10);
    EXPECT_EQ(copy->getPortrexMetricName(), mapped.getPortrexMetricName());
    EXPECT_FALSE(copy->isMappedData());
    EXPECT_FALSE(copy->isCounter());

    ResultMetric keyText(&plain, "abc");
    // The first argument replaces the metric name and the second the Portrex name; null keeps the
    // original's.
    std::unique_ptr<ResultMetric> renamed(keyText.getDeepCopy("other_src", nullptr));
    EXPECT_STREQ(renamed->getMetricName(), "other_src");
    EXPECT_EQ(renamed->getPortrexMetricName(), plain.getPortrexMetricName());
    EXPECT_TRUE(renamed->isKey());
    EXPECT_NE(renamed->getStringValue(), keyText.getStringValue()); // its own text
    EXPECT_STREQ(renamed->getStringValue(), "abc");

    auto wide = std::make_unique<ResultMetric>("A", "a", STRING_DATA, utf8Value("w"));
    std::unique_ptr<ResultMetric> wideCopy(wide->getDeepCopy(nullptr, "B"));
    // Destroying the original first means that a UTF8String shared with the copy would be read
    // after its release below.
    wide.reset(); // the copy outlives the original
    EXPECT_STREQ(wideCopy->getPortrexMetricName(), "B");
    EXPECT_STREQ(wideCopy->getMetricName(), "a");
    EXPECT_STREQ(wideCopy->getUTF8StringData()->getUTF8Value(), "w");
    EXPECT_EQ(wideCopy->getRawMetricType(), STRING_DATA);
}

} // namespace
