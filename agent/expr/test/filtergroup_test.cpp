// Filter groups over in-process test providers.
#include "derivedgroups_fixture.h"
#include "filterqueryclass.h"

#include <atomic>
#include <thread>

namespace derivedtest {

namespace {

class FilterGroupTest : public DerivedGroupsTest {
protected:
    // A filter group whose attributes copy the raw attributes named in pairs (name, raw name).
    FilterQueryClass *filter(const char *rawNames, const char *text, const char *grammar,
                             std::vector<std::pair<const char *, const char *>> attributes, bool keyFirst = true) {
        auto *f = add(new FilterQueryClass("K07", "Filtered", rawNames, text, grammar));
        bool first = true;
        for (auto [name, raw] : attributes) {
            Metric *m = nullptr;
            // The raw name is the attribute read from the raw group, the other name is what the
            // filtered row shows: {"Key", "Id"} turns a raw Id of 2 into "Key=2". A null raw name
            // gives a plain Metric with no source to copy from.
            if (raw) {
                auto *fm = new FilterQueryMetric();
                fm->init(raw);
                m = fm;
            } else {
                m = new Metric();
            }
            m->setPortrexName(name);
            m->setMetricName(name);
            // At most one attribute becomes the key: the first one, unless keyFirst is false.
            m->setIsKey(keyFirst && first);
            first = false;
            f->addMetricObject(m);
        }
        return f;
    }
};

TEST_F(FilterGroupTest, RawGroupsInNameOrderWithCopiedNamesAndKeys) {
    provider("A", {"Id", "Size"}, {{"a1", {Cell::i32(1), Cell::i32(50)}}, {"a2", {Cell::i32(2), Cell::i32(500)}}});
    provider("B", {"Id", "Size"}, {{"b1", {Cell::i32(3), Cell::i32(700)}}});
    struct Case {
        const char *names;
        Rows expected;
    };
    // Row a1 with size 50 fails "Size GT 100" and is missing everywhere. The order follows the
    // name list, not the order in which the providers were made. In "A,,A" the empty entry is
    // skipped and the repeated group is read twice, so its row appears twice.
    const Case cases[] = {
        {"A,B", {{"Key=2", "Bytes=500"}, {"Key=3", "Bytes=700"}}},
        {"B,A", {{"Key=3", "Bytes=700"}, {"Key=2", "Bytes=500"}}},
        {"A,,A", {{"Key=2", "Bytes=500"}, {"Key=2", "Bytes=500"}}},
    };
    for (const Case &c : cases) {
        auto *f = own(new FilterQueryClass("K07", "Filtered", c.names, "Size GT 100", nullptr));
        for (auto [name, raw] : {std::pair{"Key", "Id"}, std::pair{"Bytes", "Size"}}) {
            auto *m = new FilterQueryMetric();
            m->init(raw);
            m->setPortrexName(name);
            m->setMetricName(name);
            m->setIsKey(std::string(name) == "Key");
            f->addMetricObject(m);
        }
        collect(f);
        EXPECT_EQ(rowsOf(f), c.expected) << c.names;
        EXPECT_EQ(f->getPerfErrorCode(), OBJECT_ACTIVE) << c.names;
        // The key cell names the row.
        const std::string firstKey = c.expected[0][0].substr(4);
        // The lock is held until after the comparison because the cursor and the name it reaches
        // belong to the group's result list.
        f->acquireResultsLock();
        ListCursor rows = f->getResultInstanceListCursor();
        rows.setToFirst();
        EXPECT_STREQ(static_cast<ResultInstance *>(rows.getCurrentElement())->getInstanceName(), firstKey.c_str());
        f->releaseResultsLock();
    }
}

TEST_F(FilterGroupTest, NamesThatResolveToNothing) {
    provider("A", {"Id"}, {{"a1", {Cell::i32(1)}}});
    // One name without a group is enough: for "A,Missing" the group A exists, yet the filter group
    // is inactive and offers no query references.
    for (const char *names : {"A, B", "A,Missing", ""}) {
        auto *f = own(new FilterQueryClass("K07", "Filtered", names, "Id GT 0", nullptr));
        collect(f);
        EXPECT_TRUE(rowsOf(f).empty()) << names;
        EXPECT_EQ(f->getPerfObjectStatus(), PERF_OBJECT_INACTIVE) << names;
        EXPECT_EQ(f->getPerfErrorCode(), OBJECT_NOT_FOUND) << names;
        EXPECT_EQ(f->getQueryReferences(), nullptr) << names;
    }
}

TEST_F(FilterGroupTest, PartialListIsResolvedAgainOnceTheGroupAppears) {
    provider("A", {"Id"}, {{"a1", {Cell::i32(1)}}});
    auto *f = filter("A,Late", "Id GT 0", nullptr, {{"Key", "Id"}});
    // The first collection has to run before Late exists, so that the name list fails once and the
    // second collection must resolve it again.
    collect(f);
    EXPECT_EQ(f->getPerfErrorCode(), OBJECT_NOT_FOUND);
    provider("Late", {"Id"}, {{"l1", {Cell::i32(9)}}});
    collect(f);
    EXPECT_EQ(rowsOf(f), (Rows{{"Key=1"}, {"Key=9"}}));
    // The caller owns the returned list, hence the unique_ptr. It holds one entry for each of the
    // two raw groups.
    std::unique_ptr<List> refs(f->getQueryReferences());
    ASSERT_TRUE(refs);
    EXPECT_EQ(refs->getCount(), 2);
    // Status and error code stay as set.
    EXPECT_EQ(f->getPerfErrorCode(), OBJECT_NOT_FOUND);
    EXPECT_EQ(f->getPerfObjectStatus(), PERF_OBJECT_INACTIVE);
}

TEST_F(FilterGroupTest, NoMatchSetsNoInstancesWhichStays) {
    auto *raw = provider("A", {"Id"}, {{"a1", {Cell::i32(1)}}});
    auto *f = filter("A", "Id GT 5", nullptr, {{"Key", "Id"}});
    collect(f);
    EXPECT_EQ(f->getPerfErrorCode(), NO_INSTANCES_RETURNED);
    // A filter that matches nothing leaves the group active, unlike a raw group that cannot be
    // found, which makes it inactive.
    EXPECT_EQ(f->getPerfObjectStatus(), PERF_OBJECT_ACTIVE);
    raw->setRows({{"a9", {Cell::i32(9)}}});
    collect(f);
    EXPECT_EQ(rowsOf(f), (Rows{{"Key=9"}}));
    // The code of the empty collection is not cleared by a later one that finds rows, so it does
    // not tell whether rows are present now.
    EXPECT_EQ(f->getPerfErrorCode(), NO_INSTANCES_RETURNED);
}

TEST_F(FilterGroupTest, RowsMissingARawAttributeAreSkipped) {
    auto *raw = provider("A", {"Id", "Size"}, {});
    // The second row carries only its first cell.
    raw->setRows({{"a1", {Cell::i32(1), Cell::i32(10)}}, {"a2", {Cell::i32(2)}}, {"a3", {Cell::i32(3), Cell::i32(30)}}});
    // Row a2 passes the filter with Id 2 but has no Size to copy, so the whole row is left out
    // rather than shown with one cell.
    auto *f = filter("A", "Id GT 0", nullptr, {{"Key", "Id"}, {"Bytes", "Size"}});
    collect(f);
    EXPECT_EQ(rowsOf(f), (Rows{{"Key=1", "Bytes=10"}, {"Key=3", "Bytes=30"}}));
    // An attribute without a raw name leaves every row a cell short.
    auto *short1 = own(new FilterQueryClass("K07", "Filtered", "A", "Id GT 0", nullptr));
    auto *m = new Metric();
    m->setPortrexName("Plain");
    short1->addMetricObject(m);
    collect(short1);
    EXPECT_TRUE(rowsOf(short1).empty());
}

TEST_F(FilterGroupTest, RowCountCountsRowsFailingTheRawFilter) {
    auto *raw = provider("A", {"Id"}, {{"a1", {Cell::i32(1)}}, {"a2", {Cell::i32(2)}}, {"a3", {Cell::i32(3)}}});
    querytest::ScopedGroupMeta meta("A");
    // The raw group's own filter removes a2, leaving two rows to choose from. RowCount() still has
    // to be 3, so the count includes the removed row; with a count of 2 the result would be empty.
    meta->setFilterExpression(strdup("Id NE 2"));
    meta->setFilterGrammar(strdup("SQL-like"));
    raw->reset();
    auto *f = filter("A", "RowCount() EQ 3", nullptr, {{"Key", "Id"}});
    collect(f);
    EXPECT_EQ(rowsOf(f), (Rows{{"Key=1"}, {"Key=3"}}));
}

TEST_F(FilterGroupTest, ExpressionGrammarAndSyntaxErrors) {
    provider("A", {"Id"}, {{"a1", {Cell::i32(1)}}, {"a2", {Cell::i32(7)}}});
    auto *c = filter("A", "Id > 5", "C-like", {{"Key", "Id"}});
    collect(c);
    EXPECT_EQ(rowsOf(c), (Rows{{"Key=7"}}));

    struct Case {
        const char *text;
        const char *grammar;
    };
    // "Id + 1" is complete but yields a number instead of a verdict, and it is reported like the
    // unfinished "Id +". Both grammars end in the same status and code.
    for (const Case &k : {Case{"Id +", "C-like"}, Case{"Id + 1", "C-like"}, Case{"Id GT", nullptr}, Case{"", nullptr}}) {
        auto *f = filter("A", k.text, k.grammar, {{"Key", "Id"}});
        collect(f);
        EXPECT_TRUE(rowsOf(f).empty()) << k.text;
        EXPECT_EQ(f->getPerfObjectStatus(), PERF_OBJECT_INACTIVE) << k.text;
        EXPECT_EQ(f->getPerfErrorCode(), FILTER_SYNTAX_ERROR) << k.text;
        // A second collection must not bring rows either: the syntax error lasts for the life of
        // the group.
        collect(f);
        EXPECT_TRUE(rowsOf(f).empty()) << k.text;
    }
    // An unknown grammar yields nothing and leaves status and code alone.
    auto *u = filter("A", "Id GT 0", "Lisp", {{"Key", "Id"}});
    collect(u);
    EXPECT_TRUE(rowsOf(u).empty());
    EXPECT_EQ(u->getPerfErrorCode(), OBJECT_ACTIVE);
}

TEST_F(FilterGroupTest, ThreadPoolEligibility) {
    // The last pair spells out its types because nullptr would otherwise deduce a different pair
    // type, and the list needs a single one. A null value stands for an unset variable, which
    // counts as not eligible.
    for (auto [value, eligible] : {std::pair{"yes", true}, std::pair{"Y", true}, std::pair{"no", false},
                                   std::pair{"", false}, std::pair<const char *, bool>{nullptr, false}}) {
        // Set before the group is created and kept until the check is done, so the value is in
        // place whenever the group reads it.
        querytest::ScopedEnv env("VEV_FILTER_CLASS_USE_THREAD_POOL", value);
        FilterQueryClass f("K07", "Filtered", "A", "Id GT 0", nullptr);
        EXPECT_EQ(f.isThreadPoolEligible(), eligible) << (value ? value : "unset");
    }
}

TEST_F(FilterGroupTest, ResetWhileCollectionsEvaluate) {
    std::vector<TestProvider::Row> rows;
    for (int i = 0; i < 50; ++i) rows.push_back({"r" + std::to_string(i), {Cell::i32(i)}});
    provider("A", {"Id"}, rows);
    auto *sql = filter("A", "Id GE 25", nullptr, {{"Key", "Id"}});
    auto *c = filter("A", "Id >= 25", "C-like", {{"Key", "Id"}});
    std::atomic<bool> stop{false};
    // The whole run is bounded, since a deadlock between reset() and a collection would otherwise
    // not return.
    finishesWithin(30, [&] {
        std::thread resetter([&] {
            while (!stop.load()) {
                sql->reset();
                c->reset();
            }
        });
        for (int i = 0; i < 200; ++i) {
            collect(sql);
            collect(c);
        }
        // The flag must be set before the join, or the resetting thread would keep looping and the
        // join would wait forever.
        stop.store(true);
        resetter.join();
    });
    // Ids 25 to 49 pass, which makes 25 rows in both grammars. A reset may have been the last call
    // to run, and the rows of the last collection are still expected.
    EXPECT_EQ(rowsOf(sql).size(), 25u);
    EXPECT_EQ(rowsOf(c).size(), 25u);
}

TEST_F(FilterGroupTest, SubnodeCopyReadsItsSubnodesRawGroup) {
    FakeDirectory directory;
    querytest::ScopedGroupMeta filterMeta("Filtered", "DB");
    querytest::ScopedGroupMeta rawMeta("A", "DB");
    querytest::ScopedGroupMeta otherMeta("Other", "WEB");
    auto *master = provider("A", {"Id"}, {{"m", {Cell::i32(1)}}});
    master->setAttributeGroupMeta(rawMeta.get());
    auto *copy1 = own(new TestProvider("A"));
    copy1->addAttribute("Id");
    copy1->setRows({{"c1", {Cell::i32(11)}}});
    copy1->setAttributeGroupMeta(rawMeta.get());
    // A provider copy with a key: made through the copy constructor of the test provider's base.
    struct KeyedProvider : TestProvider {
        // Sets the inherited subnode key directly, giving a provider for group A that belongs to
        // one subnode.
        KeyedProvider(const char *group, const char *key) : TestProvider(group) { subnodeKey_ = strdup(key); }
    };
    auto *k1 = own(new KeyedProvider("A", "db1"));
    k1->addAttribute("Id");
    k1->setRows({{"k1", {Cell::i32(21)}}});
    k1->setAttributeGroupMeta(rawMeta.get());
    // Of the three providers for A, this is the one entered in the directory, under the key db1.
    directory.add(k1);

    auto *f = filter("A", "Id GT 0", nullptr, {{"Key", "Id"}});
    // The caller owns the copies. They are collected directly, and the group they were made from
    // is not collected here.
    std::unique_ptr<VYClientClass> copyDb1(f->subnodeCopy("db1", nullptr));
    std::unique_ptr<VYClientClass> copyDb2(f->subnodeCopy("db2", nullptr));
    auto *f1 = static_cast<FilterQueryClass *>(copyDb1.get());
    auto *f2 = static_cast<FilterQueryClass *>(copyDb2.get());
    collect(f1);
    collect(f2);
    // The three providers for A carry the ids 1, 11 and 21, so the value tells which one was read:
    // 21 is the provider keyed db1, not the master or the copy without a key.
    EXPECT_EQ(rowsOf(f1), (Rows{{"Key=21"}}));
    // No copy for db2 and the raw group has subnodes: not found.
    EXPECT_EQ(f2->getPerfErrorCode(), OBJECT_NOT_FOUND);
    (void)copy1;
    (void)otherMeta;
}

} // namespace

} // namespace derivedtest
