#include "resultinstance.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "utf8string.h"

namespace {

std::unique_ptr<UTF8String> utf8(const char *text) {
    auto value = std::make_unique<UTF8String>();
    value->initFromUTF8String(text);
    return value;
}

// A small attribute set: a text key, a numeric key, a value and a mapped state.
struct RowFixture : ::testing::Test {
    RowFixture() {
        name.setPortrexName("Name");
        name.setMetricName("name");
        name.setRawMetricType(STRING_DATA);
        name.setIsKey(true);
        port.setPortrexName("Port");
        port.setMetricName("port");
        port.setIsKey(true);
        bytes.setPortrexName("Bytes");
        bytes.setMetricName("bytes");
        bytes.setIsCounter(true);
        state.setPortrexName("State");
        state.setMetricName("state");
        state.setMapSourceData("0 0 1 10");
    }
    Metric name, port, bytes, state;
};

std::vector<std::string> cellNames(const ResultInstance &row) {
    std::vector<std::string> names;
    ListCursor cursor = row.getResultMetricList();
    for (cursor.setToFirst(); cursor.hasMoreElements(); cursor.setToNext())
        names.emplace_back(static_cast<ResultMetric *>(cursor.getCurrentElement())->getPortrexMetricName());
    return names;
}

TEST(ResultInstanceTest, InstanceNamesFromKeyCells) {
    Metric textKey, keyOf;
    textKey.setPortrexName("T");
    textKey.setIsKey(true);
    keyOf.setPortrexName("N");
    keyOf.setIsKey(true);
    Metric plain;
    plain.setPortrexName("P");

    struct Case {
        const char *constructorName;
        std::function<void(ResultInstance &)> fill;
        std::string expected;
        uint32_t keys;
    };
    const std::string hundred(100, 'k');
    const std::vector<Case> cases = {
        {"x", [](ResultInstance &) {}, "x", 0},
        {"x", [&](ResultInstance &r) { r.addMetric(new ResultMetric(&plain, int32_t{3})); }, "x", 0},
        {"x", [&](ResultInstance &r) { r.addMetric(new ResultMetric(&keyOf, int32_t{7})); }, "7", 1},
        {"x",
         [&](ResultInstance &r) {
             r.addMetric(new ResultMetric(&textKey, "a"));
             r.addMetric(new ResultMetric(&plain, int32_t{1}));
             r.addMetric(new ResultMetric(&keyOf, int32_t{42}));
             r.addMetric(new ResultMetric(&textKey, "b"));
         },
         "a|42|b", 3},
        {"", [&](ResultInstance &r) { r.addMetric(new ResultMetric(&keyOf, 0.5)); }, "0.5", 1},
        {"", [&](ResultInstance &r) { r.addMetric(new ResultMetric(&keyOf, 1e20)); }, "1e+20", 1},
        {"", [&](ResultInstance &r) { r.addMetric(new ResultMetric(&keyOf, int64_t{-9000000000})); }, "-9000000000", 1},
        {"",
         [&](ResultInstance &r) { r.addMetric(new ResultMetric(&keyOf, uint64_t{18446744073709551615u})); },
         "18446744073709551615", 1},
        {"", [&](ResultInstance &r) { r.addMetric(new ResultMetric(&textKey, utf8("\xc3\xa9t\xc3\xa9"))); },
         "\xc3\xa9t\xc3\xa9", 1},
        // A long key grows the 64-byte buffer; the name is complete.
        {"old", [&](ResultInstance &r) { r.addMetric(new ResultMetric(&textKey, hundred.c_str())); }, hundred, 1},
        {"",
         [&](ResultInstance &r) {
             for (int i = 0; i < 5; ++i) r.addMetric(new ResultMetric(&textKey, hundred.c_str()));
         },
         hundred + "|" + hundred + "|" + hundred + "|" + hundred + "|" + hundred, 5},
        // A key cell made without a Metric is marked a key afterwards.
        {"x",
         [&](ResultInstance &r) {
             auto *cell = new ResultMetric("K", "k", STRING_DATA, "set");
             cell->setIsKey(true);
             r.addMetric(cell);
         },
         "set", 1},
    };
    for (const Case &c : cases) {
        ResultInstance row(c.constructorName, 4);
        c.fill(row);
        EXPECT_EQ(row.getInstanceName(), c.expected);
        EXPECT_EQ(row.getKeyCount(), c.keys);
        EXPECT_GE(row.getNameCapacity(), static_cast<int32_t>(c.expected.size() + 1));
    }
}

TEST(ResultInstanceTest, NameBufferIsAtLeast64Bytes) {
    EXPECT_EQ(ResultInstance("x", 0).getNameCapacity(), 64);
    EXPECT_EQ(ResultInstance(std::string(80, 'n').c_str(), 0).getNameCapacity(), 81);
    ResultInstance unnamed(nullptr, 0);
    EXPECT_STREQ(unnamed.getInstanceName(), "");
    EXPECT_EQ(ResultInstance().getInstanceName(), nullptr);

    // A key on a row without a name buffer still names it.
    Metric key;
    key.setIsKey(true);
    ResultInstance bare;
    bare.addMetric(new ResultMetric(&key, int32_t{12}));
    EXPECT_STREQ(bare.getInstanceName(), "12");
}

TEST_F(RowFixture, CellsKeepInsertionOrderAndCounts) {
    ResultInstance row("r", 4);
    row.addMetric(new ResultMetric(&name, "eth0"));
    row.addMetric(new ResultMetric(&port, int32_t{80}));
    row.addMetric(new ResultMetric(&bytes, int64_t{1000}));
    row.addMetric(new ResultMetric(&state, int32_t{1}));
    row.addMetric(nullptr);
    EXPECT_EQ(cellNames(row), (std::vector<std::string>{"Name", "Port", "Bytes", "State"}));
    EXPECT_EQ(row.getExpectedMetricCount(), 4);
    EXPECT_EQ(row.getActualMetricCount(), 4u);
    EXPECT_STREQ(row.getInstanceName(), "eth0|80");
    EXPECT_EQ(row.getMetric("State")->getMetricValue(), 10);
    EXPECT_EQ(row.getMetric("Missing"), nullptr);
    EXPECT_EQ(row.getMetric(nullptr), nullptr);
}

// Names are compared whole: a name that starts another, or ends where another goes on, is
// another name; a cell without a name matches nothing, not even the empty name.
TEST(ResultInstanceTest, GetMetricMatchesWholeNamesOnly) {
    ResultInstance row("r", 0);
    row.addMetric(new ResultMetric()); // no names
    const char *const names[] = {"Bytes", "BytesIn", "Byte", "", "bytes"};
    for (const char *name : names) row.addMetric(new ResultMetric(name, "m", STRING_DATA, name));
    row.addDerivedMetric(new ResultMetric("Rate", "m", STRING_DATA, "derived"));
    const struct {
        const char *name;
        const char *found; // the text of the cell found, null for none
    } cases[] = {
        {"Bytes", "Bytes"}, {"BytesIn", "BytesIn"}, {"Byte", "Byte"}, {"", ""},       {"bytes", "bytes"},
        {"By", nullptr},    {"BytesInOut", nullptr}, {"BYTES", nullptr}, {"Rate", "derived"}, {"Rat", nullptr},
    };
    for (const auto &c : cases) {
        ResultMetric *cell = row.getMetric(c.name);
        if (!c.found) {
            EXPECT_EQ(cell, nullptr) << c.name;
            continue;
        }
        ASSERT_NE(cell, nullptr) << c.name;
        EXPECT_STREQ(cell->getStringValue(), c.found) << c.name;
    }
}

TEST_F(RowFixture, CollectedCellsWinOverDerivedOnes) {
    ResultInstance row("r", 1);
    row.addMetric(new ResultMetric(&bytes, int32_t{1}));
    row.addDerivedMetric(new ResultMetric("Bytes", "bytes", NUMERIC_DATA, "derived twin"));
    row.addDerivedMetric(new ResultMetric("Rate", "rate", STRING_DATA, "derived only"));
    row.addDerivedMetric(nullptr);
    EXPECT_TRUE(row.getMetric("Bytes")->isNumber());
    EXPECT_STREQ(row.getMetric("Rate")->getStringValue(), "derived only");
    EXPECT_EQ(row.getDerivedMetricCount(), 2);

    int seen = 0;
    for (ListIterator it = row.getDerivedIterator(); it.hasNext(); it.next()) ++seen;
    EXPECT_EQ(seen, 2);

    row.clearDerivedMetrics();
    EXPECT_EQ(row.getDerivedMetricCount(), 0);
    EXPECT_EQ(row.getMetric("Rate"), nullptr);
    EXPECT_EQ(row.getActualMetricCount(), 1u);
}

TEST(ResultInstanceTest, EventFields) {
    ResultInstance row("e", 0);
    EXPECT_EQ(row.getTimestamp(), nullptr);
    EXPECT_EQ(row.getOccurrenceCount(), 0);
    EXPECT_FALSE(row.isSummary());
    EXPECT_TRUE(row.passesFilter());
    char stamp[] = "1250101120000000";
    row.setTimestamp(stamp);
    stamp[0] = '0';
    EXPECT_STREQ(row.getTimestamp(), "1250101120000000");
    row.setTimestamp("1250101120000001");
    EXPECT_STREQ(row.getTimestamp(), "1250101120000001");
    row.setTimestamp(nullptr);
    EXPECT_EQ(row.getTimestamp(), nullptr);
    // A text longer than a time stamp is kept whole, also through a copy and set again.
    const std::string longer(40, '7');
    row.setTimestamp(longer.c_str());
    EXPECT_EQ(row.getTimestamp(), longer);
    row.setTimestamp(row.getTimestamp());
    EXPECT_EQ(row.getTimestamp(), longer);
    std::unique_ptr<ResultInstance> copy(row.getDeepCopy());
    EXPECT_EQ(copy->getTimestamp(), longer);
    row.setTimestamp("1250101120000002");
    EXPECT_STREQ(row.getTimestamp(), "1250101120000002");
    row.setTimestamp("");
    EXPECT_STREQ(row.getTimestamp(), "");
    EXPECT_STREQ(copy->getTimestamp(), longer.c_str());
    // With the length given (the event road's stamps): a longer text set before goes.
    row.setTimestamp(longer.c_str(), longer.size());
    EXPECT_EQ(row.getTimestamp(), longer);
    row.setTimestamp("1250101120000003", 16);
    EXPECT_STREQ(row.getTimestamp(), "1250101120000003");
    EXPECT_EQ(row.incrementOccurences(), 1);
    EXPECT_EQ(row.incrementOccurences(), 2);
    row.setOccurrenceCount(9);
    EXPECT_EQ(row.getOccurrenceCount(), 9);
}

// A recycled row reads as a new one, keyed or not, and hands its cells back in their order
// with the values they held; cells it kept and nobody took go with the next recycle or the
// row (the sanitizer build catches a leak or a double release).
TEST_F(RowFixture, RecycledRowReadsAsANewOneAndHandsBackItsCells) {
    ResultInstance row("r", 3);
    row.addMetric(new ResultMetric(&name, utf8("a long enough key value to grow the name buffer beyond sixty-four")));
    row.addMetric(new ResultMetric(&port, int32_t{8080}));
    row.addMetric(new ResultMetric(&bytes, "text"));
    row.addDerivedMetric(new ResultMetric("Derived", "derived", STRING_DATA, "d"));
    row.setTimestamp(std::string(40, '7').c_str());
    row.incrementOccurences();
    row.setSummary(true);
    row.setPassesFilter(false);
    ResultInstance neighbour("n", 0);
    row.setNextElement(&neighbour);
    row.setPrevElement(&neighbour);

    row.recycle(2);
    const ResultInstance fresh("", 2);
    EXPECT_STREQ(row.getInstanceName(), fresh.getInstanceName());
    EXPECT_EQ(row.getNameCapacity(), fresh.getNameCapacity());
    EXPECT_EQ(row.getKeyCount(), 0u);
    EXPECT_EQ(row.getExpectedMetricCount(), 2);
    EXPECT_EQ(row.getActualMetricCount(), 0u);
    EXPECT_EQ(row.getFirstMetric(), nullptr);
    EXPECT_EQ(row.getDerivedMetricCount(), 0);
    EXPECT_EQ(row.getTimestamp(), nullptr);
    EXPECT_EQ(row.getOccurrenceCount(), 0);
    EXPECT_FALSE(row.isSummary());
    EXPECT_TRUE(row.passesFilter());
    EXPECT_EQ(row.getNextElement(), nullptr);
    EXPECT_EQ(row.getPrevElement(), nullptr);

    std::unique_ptr<ResultMetric> first(row.takeSpareCell());
    ASSERT_NE(first, nullptr);
    EXPECT_STREQ(first->getPortrexMetricName(), "Name");
    EXPECT_EQ(first->getNextElement(), nullptr);
    // A cell taken and filled again is the cell a new one would be; a key names the row.
    first->refillUTF8(&name, "eth1");
    EXPECT_EQ(first->getValueKind(), RESULT_METRIC_UTF8STRING);
    EXPECT_STREQ(first->getUTF8StringData()->getUTF8Value(), "eth1");
    EXPECT_TRUE(first->isKey());
    row.addMetric(first.release());
    EXPECT_STREQ(row.getInstanceName(), "eth1");
    std::unique_ptr<ResultMetric> second(row.takeSpareCell());
    ASSERT_NE(second, nullptr);
    EXPECT_EQ(second->getMetricValue(), 8080);
    // The text cell stays kept; recycled again, the row lets it go and keeps its own cell.
    row.recycle(1);
    std::unique_ptr<ResultMetric> again(row.takeSpareCell());
    ASSERT_NE(again, nullptr);
    EXPECT_STREQ(again->getUTF8StringData()->getUTF8Value(), "eth1");
    EXPECT_EQ(row.takeSpareCell(), nullptr);
    // A text cell filled as a string cell; a cell of another kind becomes one.
    second->refillUTF8(&bytes, nullptr);
    EXPECT_EQ(second->getValueKind(), RESULT_METRIC_UTF8STRING);
    EXPECT_STREQ(second->getUTF8StringData()->getUTF8Value(), "NULL");
    EXPECT_FALSE(second->isKey());
    row.addMetric(new ResultMetric(&bytes, "kept"));
    row.recycle(1); // destroyed with the row, never taken
}

// The copy shares nothing with the original: the original is destroyed first and the
// copy is read afterwards (the sanitizer build catches any shared or leaked part).
TEST_F(RowFixture, DeepCopyIsIndependent) {
    auto row = std::make_unique<ResultInstance>("r", 5);
    row->addMetric(new ResultMetric(&name, utf8("eth0")));
    row->addMetric(new ResultMetric(&port, int32_t{8080}));
    row->addMetric(new ResultMetric(&bytes, int64_t{123456789012}));
    row->addMetric(new ResultMetric(&state, int32_t{1}));
    row->addMetric(new ResultMetric(&bytes, "text"));
    row->addDerivedMetric(new ResultMetric("Derived", "derived", STRING_DATA, "d"));
    row->setTimestamp("1250101120000000");
    row->setOccurrenceCount(3);
    row->setSummary(true);
    row->setPassesFilter(false);

    std::unique_ptr<ResultInstance> copy(row->getDeepCopy());
    const int32_t capacity = row->getNameCapacity();
    row.reset();

    EXPECT_STREQ(copy->getInstanceName(), "eth0|8080");
    EXPECT_EQ(copy->getNameCapacity(), capacity);
    EXPECT_EQ(copy->getKeyCount(), 2u);
    EXPECT_EQ(copy->getExpectedMetricCount(), 5);
    EXPECT_EQ(copy->getActualMetricCount(), 5u);
    EXPECT_EQ(cellNames(*copy), (std::vector<std::string>{"Name", "Port", "Bytes", "State", "Bytes"}));
    EXPECT_STREQ(copy->getMetric("Name")->getUTF8StringData()->getUTF8Value(), "eth0");
    EXPECT_EQ(copy->getMetric("Bytes")->getMetricValue64(), 123456789012);
    EXPECT_FALSE(copy->getMetric("Bytes")->isCounter());
    EXPECT_EQ(copy->getMetric("State")->getMetricValue(), 10);
    EXPECT_FALSE(copy->getMetric("State")->isMappedData());
    EXPECT_STREQ(copy->getMetric("Derived")->getStringValue(), "d");
    EXPECT_EQ(copy->getDerivedMetricCount(), 1);
    EXPECT_STREQ(copy->getTimestamp(), "1250101120000000");
    EXPECT_EQ(copy->getOccurrenceCount(), 3);
    EXPECT_TRUE(copy->isSummary());
    EXPECT_TRUE(copy->passesFilter()); // a copy always passes

    // Keys added to the copy continue its name.
    copy->addMetric(new ResultMetric(&port, int32_t{1}));
    EXPECT_STREQ(copy->getInstanceName(), "eth0|8080|1");
}

TEST(ResultInstanceTest, DeepCopyOfARowWithoutNameOrCells) {
    ResultInstance bare;
    std::unique_ptr<ResultInstance> copy(bare.getDeepCopy());
    EXPECT_EQ(copy->getInstanceName(), nullptr);
    EXPECT_EQ(copy->getActualMetricCount(), 0u);
    EXPECT_EQ(copy->getTimestamp(), nullptr);
}

// Rows chain through ListElement, as result sets keep them.
TEST_F(RowFixture, RowsChainAndCompareByCells) {
    ResultInstance a("a", 1), b("b", 1);
    a.addMetric(new ResultMetric(&name, "same"));
    b.addMetric(new ResultMetric(&name, utf8("same")));
    a.setNextElement(&b);
    EXPECT_EQ(a.getNextElement(), &b);
    EXPECT_STREQ(a.getInstanceName(), b.getInstanceName());
    EXPECT_TRUE(a.getMetric("Name")->areValuesEqual(b.getMetric("Name")));
}

} // namespace
