// Rollup groups over in-process test providers.
#include "derivedgroups_fixture.h"
#include "rollupclass.h"

#include <climits>
#include <cmath>
#include <limits>

namespace derivedtest {

namespace {

// These tests run a rollup group over in-process providers and check the one row of statistics it
// makes from a single source attribute. A test registers a provider with fixed rows, builds the
// rollup over it by group and attribute name, collects, then compares the "name=value" cells and
// the error code. Both sides meet through the fixture's list_, so the provider has to be
// registered before the first collection. Later cases cover filtered rows, computed attributes,
// absent sources and copies made for one subnode.
class RollupTest : public DerivedGroupsTest {
protected:
    // Each name becomes one Metric carrying it as both of its names, and the order given here is
    // the order of the cells in the resulting row.
    RollupClass *rollup(const char *source, const char *attribute,
                        std::vector<const char *> statistics = {"Minimum", "Maximum", "Average", "Total",
                                                                "Standard_Deviation"}) {
        auto *r = add(new RollupClass("K07", "Summary", source, attribute, &list_));
        for (const char *name : statistics) {
            auto *m = new Metric();
            m->setPortrexName(name);
            m->setMetricName(name);
            r->addMetricObject(m);
        }
        return r;
    }
};

// Builds rows r0, r1 and so on with one cell each, so the provider must declare exactly one
// attribute. An empty vector gives no rows.
std::vector<TestProvider::Row> valueRows(std::vector<Cell> values) {
    std::vector<TestProvider::Row> rows;
    int i = 0;
    for (const Cell &v : values) rows.push_back({"r" + std::to_string(i++), {v}});
    return rows;
}

// Fractions are cut toward zero: -1 and -4 average -2.5, reported as -2. The deviation divides by
// n - 1: the squares around -2.5 sum to 4.5, over 1, and the root 2.12 becomes 2, where dividing
// by n would give 1. A single value yields 0.
TEST_F(RollupTest, StatisticsTruncatedAndClamped) {
    struct Case {
        const char *what;
        std::vector<Cell> values;
        std::vector<std::string> expected; // min, max, average, total, stdev
    };
    // Lies above the int32 range, so four statistics clamp to 2147483647 while the deviation is
    // still 4. That holds only if clamping happens on output: clamped inputs would all be equal
    // and deviate by 0.
    const int64_t big = 5000000000LL;
    const Case cases[] = {
        {"1..4", {Cell::i32(1), Cell::i32(2), Cell::i32(3), Cell::i32(4)}, {"1", "4", "2", "10", "1"}},
        {"single", {Cell::i32(7)}, {"7", "7", "7", "7", "0"}},
        {"negative", {Cell::i32(-1), Cell::i32(-4)}, {"-4", "-1", "-2", "-5", "2"}},
        {"near 5e9",
         {Cell::i64(big), Cell::i64(big + 3), Cell::i64(big + 7), Cell::i64(big + 11), Cell::i64(big + 2)},
         {"2147483647", "2147483647", "2147483647", "2147483647", "4"}},
        {"mixed widths", {Cell::u64(10), Cell::dbl(2.5), Cell::i64(-30)}, {"-30", "10", "-5", "-17", "21"}},
        {"below range", {Cell::i64(-3000000000LL), Cell::i64(-3000000000LL)},
         {"-2147483648", "-2147483648", "-2147483648", "-2147483648", "0"}},
    };
    for (const Case &c : cases) {
        // Every case reuses the name "Values", so the previous provider leaves the list first and
        // the lookup by name can only meet this case's rows.
        list_.removeClientClass(list_.getClientClass("Values"));
        provider("Values", {"V"}, valueRows(c.values));
        auto *r = rollup("Values", "V");
        collect(r);
        Rows rows = rowsOf(r);
        // Must stop the test on failure, because rows[0] is read below.
        ASSERT_EQ(rows.size(), 1u) << c.what;
        const char *names[] = {"Minimum", "Maximum", "Average", "Total", "Standard_Deviation"};
        std::vector<std::string> expected;
        for (int i = 0; i < 5; ++i) expected.push_back(std::string(names[i]) + "=" + c.expected[i]);
        EXPECT_EQ(rows[0], expected) << c.what;
        EXPECT_EQ(r->getPerfErrorCode(), OBJECT_ACTIVE) << c.what;
    }
}

TEST_F(RollupTest, StandardDeviationIndependentOfAttributeOrder) {
    provider("Values", {"V"}, valueRows({Cell::i32(1), Cell::i32(2), Cell::i32(3), Cell::i32(4)}));
    // The deviation needs the mean, so it is requested without the average, before it and after
    // it.
    for (auto order : {std::vector<const char *>{"Standard_Deviation"},
                       std::vector<const char *>{"Standard_Deviation", "Average"},
                       std::vector<const char *>{"Average", "Standard_Deviation", "Other"}}) {
        auto *r = rollup("Values", "V", order);
        collect(r);
        Rows rows = rowsOf(r);
        ASSERT_EQ(rows.size(), 1u);
        bool found = false;
        // Searched by content because the cell's position changes with the order.
        for (const std::string &cell : rows[0])
            if (cell == "Standard_Deviation=1") found = true;
        EXPECT_TRUE(found);
        // A name outside the five gives no cell.
        EXPECT_EQ(rows[0].size(), order.size() - (order.size() == 3 ? 1 : 0));
    }
}

TEST_F(RollupTest, GetIntFromDouble) {
    const double inf = std::numeric_limits<double>::infinity();
    struct Case {
        double value;
        int32_t expected;
    };
    // The values straddle both limits: 2147483647.9 still truncates into range, while 2147483648.0
    // has to be clamped. NaN is expected to end at the lower limit.
    for (const Case &c : {Case{2.9, 2}, Case{-2.9, -2}, Case{2147483647.9, 2147483647}, Case{2147483648.0, INT32_MAX},
                          Case{1e300, INT32_MAX}, Case{inf, INT32_MAX}, Case{-2147483648.5, -2147483648},
                          Case{-2147483649.0, INT32_MIN}, Case{-inf, INT32_MIN},
                          Case{std::nan(""), INT32_MIN}})
        EXPECT_EQ(getIntFromDouble(nullptr, c.value), c.expected) << c.value;
}

TEST_F(RollupTest, FilteredRowsDerivedValuesAndMissingAttributes) {
    auto *values = provider("Values", {"V"}, valueRows({Cell::i32(1), Cell::i32(100), Cell::i32(3)}));
    querytest::ScopedGroupMeta meta("Values");
    // Drops the 100, leaving 1 and 3: total 4 and maximum 3 instead of 104 and 100.
    meta->setFilterExpression(strdup("V LT 50"));
    meta->setFilterGrammar(strdup("SQL-like"));
    values->reset();
    auto *r = rollup("Values", "V", {"Total", "Maximum"});
    collect(r);
    EXPECT_EQ(rowsOf(r), (Rows{{"Total=4", "Maximum=3"}}));

    // The last passing row lacks the attribute: no row.
    values->setRows({{"a", {Cell::i32(1)}}, {"b", {}}});
    // Row "a" has a usable 1, yet no partial total is published.
    collect(r);
    EXPECT_TRUE(rowsOf(r).empty());
    EXPECT_EQ(r->getPerfErrorCode(), CANNOT_FIND_ROLLUP_ATTRIBUTE);
    // No passing row at all.
    values->setRows({{"a", {Cell::i32(99)}}});
    collect(r);
    EXPECT_TRUE(rowsOf(r).empty());
    EXPECT_EQ(r->getPerfErrorCode(), NO_INSTANCES_RETURNED);
    // An empty result sets an error code but keeps the group active, unlike a missing source.
    EXPECT_EQ(r->getPerfObjectStatus(), PERF_OBJECT_ACTIVE);
    // Rows again: the code goes back to active.
    values->setRows({{"a", {Cell::i32(5)}}});
    // The total is 5, so nothing carries over from the earlier collections of the same object.
    collect(r);
    EXPECT_EQ(rowsOf(r), (Rows{{"Total=5", "Maximum=5"}}));
    EXPECT_EQ(r->getPerfErrorCode(), OBJECT_ACTIVE);
}

TEST_F(RollupTest, DerivedSourceAttribute) {
    auto *values = provider("Values", {"V"}, valueRows({Cell::i32(1), Cell::i32(2)}));
    auto *twice = new Metric();
    twice->setPortrexName("Twice");
    twice->setMetricName("Twice");
    // The rows hold only V; Twice is computed as 2 and 4, hence the total 6. Summing V itself
    // would give 3.
    twice->setExpression(XMLConfigParser::parseExpression("V * 2"));
    values->addMetricObject(twice);
    auto *r = rollup("Values", "Twice", {"Total"});
    collect(r);
    EXPECT_EQ(rowsOf(r), (Rows{{"Total=6"}}));
}

TEST_F(RollupTest, MissingSourceIsInactiveForGood) {
    auto *r = rollup("Nowhere", "V");
    collect(r);
    EXPECT_EQ(r->getPerfErrorCode(), CANNOT_FIND_ROLLUP_AG);
    EXPECT_EQ(r->getPerfObjectStatus(), PERF_OBJECT_INACTIVE);
    EXPECT_EQ(r->getQueryReferences(), nullptr);
    // Registering the source after the failed collection changes nothing: the first lookup's
    // outcome sticks.
    provider("Nowhere", {"V"}, valueRows({Cell::i32(1)}));
    collect(r);
    EXPECT_TRUE(rowsOf(r).empty());
    EXPECT_EQ(r->getPerfErrorCode(), CANNOT_FIND_ROLLUP_AG);
}

TEST_F(RollupTest, SubnodeCopySummarisesItsSubnodesSource) {
    FakeDirectory directory;
    querytest::ScopedGroupMeta meta("Values", "DB");
    auto *master = provider("Values", {"V"}, valueRows({Cell::i32(1)}));
    master->setAttributeGroupMeta(meta.get());
    struct KeyedProvider : TestProvider {
        KeyedProvider(const char *group, const char *key) : TestProvider(group) { subnodeKey_ = strdup(key); }
    };
    auto *k1 = own(new KeyedProvider("Values", "db1"));
    k1->addAttribute("V");
    k1->setRows(valueRows({Cell::i32(10), Cell::i32(20)}));
    k1->setAttributeGroupMeta(meta.get());
    directory.add(k1);
    auto *r = rollup("Values", "V", {"Total"});
    // The caller owns the copies. Only db1 has a provider in the directory.
    std::unique_ptr<VYClientClass> c1(r->subnodeCopy("db1", &list_));
    std::unique_ptr<VYClientClass> c2(r->subnodeCopy("db2", &list_));
    auto *r1 = static_cast<RollupClass *>(c1.get());
    auto *r2 = static_cast<RollupClass *>(c2.get());
    collect(r1);
    collect(r2);
    // 10 + 20 from the db1 provider, not the 1 held by the provider in the list.
    EXPECT_EQ(rowsOf(r1), (Rows{{"Total=30"}}));
    std::unique_ptr<List> refs(r1->getQueryReferences());
    ASSERT_TRUE(refs);
    EXPECT_EQ(refs->get(0), k1);
    // With no provider for db2 the copy reports a missing source rather than falling back to the
    // master's rows.
    EXPECT_EQ(r2->getPerfErrorCode(), CANNOT_FIND_ROLLUP_AG);
}

} // namespace

} // namespace derivedtest
