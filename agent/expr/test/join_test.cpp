// Join groups over in-process test providers: pairing, singletons, statuses, lock order,
// pure-event joins and subnode copies.
#include "derivedgroups_fixture.h"
#include "filterqueryclass.h"
#include "joinqueryclass.h"

#include <atomic>
#include <thread>

namespace derivedtest {

namespace {

// Helpers shared by the join suites below. The tests register the side groups, build a join over
// them by name, add its attributes, collect and compare the rows as text.
class JoinTest : public DerivedGroupsTest {
protected:
    // The sides go in by name only, with list_ as the place to find them, so a join can be built
    // on a group that does not exist. s1 and s2 make side 1 or side 2 a singleton; pure makes the
    // join itself event driven.
    Join2VYClientClasses *join(const char *group, const char *c1, const char *a1, const char *c2, const char *a2,
                               bool s1 = false, bool s2 = false, bool pure = false) {
        return add(new Join2VYClientClasses("K07", group, c1, a1, c2, a2, s1, s2, &list_, pure));
    }
    // A join attribute taking attribute `metric` of side group `side`.
    static void attribute(Join2VYClientClasses *j, const char *name, const char *side, const char *metric) {
        // Three names meet here: init() takes the side group, the Portrex name is what the joined
        // row shows, and the metric name picks the column of the side. With ("LeftId", "L", "Id")
        // a row shows LeftId=1, read from L's Id.
        auto *m = new JoinQueryMetric();
        m->init(side);
        m->setPortrexName(name);
        m->setMetricName(metric);
        j->addMetricObject(m);
    }
    // Side groups L (Id, Tag) and R (Id, Label).
    void sides(std::vector<TestProvider::Row> left, std::vector<TestProvider::Row> right) {
        // Id is the join key in the tests below; Tag and Label tell which row of each side ended
        // up in a pair.
        provider("L", {"Id", "Tag"}, std::move(left));
        provider("R", {"Id", "Label"}, std::move(right));
    }
    Join2VYClientClasses *tagLabelJoin(bool s1 = false, bool s2 = false) {
        // Only Tag and Label are added, so the expected rows leave out the keys.
        auto *j = join("J", "L", "Id", "R", "Id", s1, s2);
        attribute(j, "Tag", "L", "Tag");
        attribute(j, "Label", "R", "Label");
        return j;
    }
};

TEST_F(JoinTest, InnerJoinFirstPartnerInSide1Order) {
    // Traced by key: a (2) takes y, b (9) has no partner and is dropped, c (1) takes x and not the
    // later x2, d (2) takes y again. A side 2 row can therefore serve several side 1 rows, while a
    // side 1 row gives at most one pair.
    sides({{"a", {Cell::i32(2), Cell::str("a")}}, {"b", {Cell::i32(9), Cell::str("b")}},
           {"c", {Cell::i32(1), Cell::str("c")}}, {"d", {Cell::i32(2), Cell::str("d")}}},
          {{"x", {Cell::i32(1), Cell::str("x")}}, {"y", {Cell::i32(2), Cell::str("y")}},
           {"x2", {Cell::i32(1), Cell::str("x2")}}});
    auto *j = tagLabelJoin();
    collect(j);
    EXPECT_EQ(rowsOf(j), (Rows{{"Tag=a", "Label=y"}, {"Tag=c", "Label=x"}, {"Tag=d", "Label=y"}}));
    EXPECT_EQ(j->getPerfErrorCode(), OBJECT_ACTIVE);
    EXPECT_STREQ(j->getPerfObjectName(), "Joined Queries: L and R");
}

TEST_F(JoinTest, SingletonForms) {
    // The singleton flags of both sides and the rows they must give over the same data.
    struct Case {
        bool s1, s2;
        Rows expected;
    };
    // A singleton side lends its first row to all rows of the other side. With only side 2 single,
    // a and b both get x; with only side 1 single, a goes with x, y and z. With both single the
    // first rows repeat once per side 2 row: three rows, although side 1 has two.
    const Case cases[] = {
        {false, true, {{"Tag=a", "Label=x"}, {"Tag=b", "Label=x"}}},
        {true, false, {{"Tag=a", "Label=x"}, {"Tag=a", "Label=y"}, {"Tag=a", "Label=z"}}},
        {true, true, {{"Tag=a", "Label=x"}, {"Tag=a", "Label=x"}, {"Tag=a", "Label=x"}}},
    };
    // No Id on the left (1, 2) equals one on the right (7, 8, 9), so a pair can come only from the
    // singleton rule and not from matching keys.
    sides({{"a", {Cell::i32(1), Cell::str("a")}}, {"b", {Cell::i32(2), Cell::str("b")}}},
          {{"x", {Cell::i32(7), Cell::str("x")}}, {"y", {Cell::i32(8), Cell::str("y")}},
           {"z", {Cell::i32(9), Cell::str("z")}}});
    for (const Case &c : cases) {
        auto *j = tagLabelJoin(c.s1, c.s2);
        collect(j);
        EXPECT_EQ(rowsOf(j), c.expected) << c.s1 << c.s2;
    }
}

TEST_F(JoinTest, Side1SingletonWhoseFirstRowFailsItsFilter) {
    // The filter set below rejects row a (Id 1) and accepts b (Id 2). The singleton is still the
    // first row, so b does not step in for a and the join stays empty.
    sides({{"a", {Cell::i32(1), Cell::str("a")}}, {"b", {Cell::i32(2), Cell::str("b")}}},
          {{"x", {Cell::i32(7), Cell::str("x")}}});
    querytest::ScopedGroupMeta meta("L");
    meta->setFilterExpression(strdup("Id NE 1"));
    meta->setFilterGrammar(strdup("SQL-like"));
    // sides() created this provider before the filter was set, so it is reset before the join
    // collects from it.
    static_cast<ResultsManager *>(list_.getClientClass("L"))->reset();
    auto *j = tagLabelJoin(true, false);
    collect(j);
    EXPECT_TRUE(rowsOf(j).empty());
}

TEST_F(JoinTest, KeysOfDifferentWidthsAndTextsCompareByValue) {
    provider("L", {"Id", "Tag"}, {{"a", {Cell::i32(5), Cell::str("a")}}, {"b", {Cell::i32(6), Cell::str("b")}}});
    // Key 5 is 32-bit on the left and signed 64-bit here; key 6 meets an unsigned 64-bit value.
    // Comparing types or raw widths would leave both rows without a partner.
    provider("R", {"Id", "Label"},
             {{"x", {Cell::i64(5), Cell::str("x")}}, {"y", {Cell::u64(6), Cell::str("y")}}});
    auto *j = tagLabelJoin();
    collect(j);
    EXPECT_EQ(rowsOf(j), (Rows{{"Tag=a", "Label=x"}, {"Tag=b", "Label=y"}}));

    provider("T1", {"Key", "V"}, {{"p", {Cell::str("k1"), Cell::i32(1)}}});
    // The same text in the other string cell type must still pair with T1's "k1".
    provider("T2", {"Key", "W"}, {{"q", {Cell::utf8("k1"), Cell::i32(2)}}});
    auto *t = join("JT", "T1", "Key", "T2", "Key");
    attribute(t, "V", "T1", "V");
    attribute(t, "W", "T2", "W");
    collect(t);
    EXPECT_EQ(rowsOf(t), (Rows{{"V=1", "W=2"}}));
}

TEST_F(JoinTest, WithoutAttributesTheSidesAttributesAreTaken) {
    sides({{"a", {Cell::i32(1), Cell::str("a")}}}, {{"x", {Cell::i32(1), Cell::str("x")}}});
    // With no attribute() call the row holds side 1's columns followed by side 2's, so Id appears
    // twice, once from each side.
    auto *j = join("J", "L", "Id", "R", "Id");
    collect(j);
    EXPECT_EQ(rowsOf(j), (Rows{{"Id=1", "Tag=a", "Id=1", "Label=x"}}));
}

TEST_F(JoinTest, JoinAttributeTranslatedToItsMetricName) {
    sides({{"a", {Cell::i32(1), Cell::str("a")}}}, {{"x", {Cell::i32(1), Cell::str("x")}}});
    // L has no column LeftId. The name leads to the key only through the join attribute added
    // next, whose metric name is Id, so the translation has to happen after construction.
    auto *j = join("J", "L", "LeftId", "R", "Id");
    attribute(j, "LeftId", "L", "Id");
    attribute(j, "Label", "R", "Label");
    collect(j);
    EXPECT_EQ(rowsOf(j), (Rows{{"LeftId=1", "Label=x"}}));
}

TEST_F(JoinTest, StatusesOfEmptyAndMissingSides) {
    // One join is collected three times while its sides change, which shows that the status is
    // worked out anew by each collection and an earlier error does not stick.
    auto *l = provider("L", {"Id", "Tag"}, {});
    provider("R", {"Id", "Label"}, {{"x", {Cell::i32(1), Cell::str("x")}}});
    auto *j = tagLabelJoin();
    collect(j);
    EXPECT_EQ(j->getPerfErrorCode(), NO_INSTANCES_RETURNED_IN_QUERY_1);
    // Now side 1 has a row and side 2 has none, so the code must name the second side.
    l->setRows({{"a", {Cell::i32(1), Cell::str("a")}}});
    static_cast<TestProvider *>(list_.getClientClass("R"))->setRows({});
    collect(j);
    EXPECT_EQ(j->getPerfErrorCode(), NO_INSTANCES_RETURNED_IN_QUERY_2);
    static_cast<TestProvider *>(list_.getClientClass("R"))->setRows({{"x", {Cell::i32(1), Cell::str("x")}}});
    collect(j);
    EXPECT_EQ(j->getPerfErrorCode(), OBJECT_ACTIVE);
    EXPECT_EQ(j->getPerfObjectStatus(), PERF_OBJECT_ACTIVE);

    auto *missing = join("M", "L", "Id", "Nowhere", "Id");
    collect(missing);
    EXPECT_EQ(missing->getPerfErrorCode(), CANNOT_FIND_JOINED_QUERY);
    EXPECT_EQ(missing->getPerfObjectStatus(), PERF_OBJECT_INACTIVE);
    // The caller owns the returned list. It has one entry because only one of the two named sides
    // exists.
    std::unique_ptr<List> refs(missing->getQueryReferences());
    ASSERT_TRUE(refs);
    EXPECT_EQ(refs->getCount(), 1);
    // Registering the group after the failed collection does not revive the join: the next
    // collection still reports the side as not found.
    provider("Nowhere", {"Id"}, {{"n", {Cell::i32(1)}}});
    collect(missing);
    EXPECT_EQ(missing->getPerfErrorCode(), CANNOT_FIND_JOINED_QUERY);
}

// A self-join, a join whose side 2 filters side 1 and two joins with swapped sides,
// collected side by side, all finish.
TEST_F(JoinTest, LockOrderSelfJoinDerivedSideAndSwappedSides) {
    std::vector<TestProvider::Row> procs;
    // Integer division gives parents 0 to 10: p1 has PPid 0, p2 and p3 have 1, p20 has 10. No row
    // has Pid 0, so p1 is the one row without a parent.
    for (int i = 1; i <= 20; ++i) procs.push_back({"p" + std::to_string(i), {Cell::i32(i), Cell::i32(i / 2)}});
    provider("P", {"Pid", "PPid"}, procs);
    provider("Q", {"Pid", "PPid"}, procs);
    // Both sides name the same group, so a collection that locked its two sides without noticing
    // this would meet its own lock.
    auto *self = join("Self", "P", "PPid", "P", "Pid");
    attribute(self, "Child", "P", "Pid");
    // PF reads its rows from P and keeps Pid 11 to 20. As side 2 of the next join it brings P in a
    // second time, indirectly.
    auto *f = add(new FilterQueryClass("K07", "PF", "P", "Pid GT 10", nullptr));
    auto *fm = new FilterQueryMetric();
    fm->init("Pid");
    fm->setPortrexName("Pid");
    fm->setMetricName("Pid");
    f->addMetricObject(fm);
    auto *overFilter = join("OverFilter", "P", "Pid", "PF", "Pid");
    attribute(overFilter, "Pid", "P", "Pid");
    // PQ and QP name the same two groups in opposite order. Locking them in the order given would
    // let one thread hold P and wait for Q while another holds Q and waits for P.
    auto *pq = join("PQ", "P", "Pid", "Q", "Pid");
    attribute(pq, "Pid", "P", "Pid");
    auto *qp = join("QP", "Q", "Pid", "P", "Pid");
    attribute(qp, "Pid", "Q", "Pid");
    // A deadlock would keep the thread joins from returning, so the whole run is placed under a
    // time limit.
    finishesWithin(40, [&] {
        std::vector<std::thread> threads;
        // Six threads over four joins: pq and qp are listed twice, so one join object is also
        // collected by two threads at once.
        for (Join2VYClientClasses *j : {self, overFilter, pq, qp, pq, qp})
            threads.emplace_back([j] {
                // The rows are not checked here, since what one collection sees depends on the
                // others running beside it. The lambda copies j because the loop variable moves on
                // while the thread runs.
                for (int i = 0; i < 100; ++i) j->collectData(nullptr);
            });
        for (auto &t : threads) t.join();
    });
    // Once nothing else collects: every child (PPid >= 1) has its parent among the rows;
    // both sides are one group, so a row shows the child's own values.
    for (Join2VYClientClasses *j : {self, overFilter, pq}) collect(j);
    // 20 children less p1, whose parent 0 does not exist.
    EXPECT_EQ(rowsOf(self).size(), 19u);
    // Only Pid 11 to 20 have a partner behind the filter.
    EXPECT_EQ(rowsOf(overFilter).size(), 10u);
    EXPECT_EQ(rowsOf(pq).size(), 20u);
}

// A sampled join reads a pure-event side while that side republishes its rows.
TEST_F(JoinTest, SampledJoinOverAPureEventSideThatRepublishes) {
    auto *events = provider("E", {"Id", "Tag"}, {});
    events->setPureEventBased(true);
    provider("R", {"Id", "Label"}, {{"x", {Cell::i32(1), Cell::str("x")}}});
    auto *j = join("J", "E", "Id", "R", "Id");
    attribute(j, "Tag", "E", "Tag");
    attribute(j, "Label", "R", "Label");
    // Keeps the join reading until the last event is published, however many collections that
    // takes.
    std::atomic<bool> published{false};
    finishesWithin(40, [&] {
        std::thread publisher([&] {
            for (int i = 0; i < 300; ++i) {
                // Each round adds the event and then collects E, which republishes its rows while
                // the join on the other thread may be reading them.
                events->sendEventData(events->makeRow({"e", {Cell::i32(1), Cell::str("ev")}}), true, STORAGE_COLLECTION);
                events->collectData(nullptr);
            }
            published.store(true);
        });
        while (!published.load()) j->collectData(nullptr);
        publisher.join();
    });
    // The publisher has been joined, so E no longer changes and this collection must find the
    // event with Id 1 and its partner x. During the overlap an empty result would have been
    // acceptable.
    collect(j);
    EXPECT_FALSE(rowsOf(j).empty()) << j->getPerfErrorCode() << " " << rowsOf(events).size();
}

// Joins that are fed by events: send() pushes an event into E and the join caches the joined
// event, with no collection needed in between.
class PureJoinTest : public JoinTest {
protected:
    // A pure-event group E joined with a singleton sampled side R.
    Join2VYClientClasses *pureJoin() {
        events_ = provider("E", {"Id", "Tag"}, {});
        events_->setPureEventBased(true);
        provider("R", {"Id", "Label"}, {{"x", {Cell::i32(100), Cell::str("x")}}});
        // Side 2 is the singleton and the last flag makes the join pure-event, so an event goes
        // with R's one row whatever its Id is.
        auto *j = join("PJ", "E", "Id", "R", "Id", false, true, true);
        attribute(j, "Tag", "E", "Tag");
        attribute(j, "Label", "R", "Label");
        return j;
    }
    // Call pureJoin() first, because it sets events_. The row name comes from the id, so sending
    // an id twice sends the same row name twice.
    void send(int id) {
        events_->sendEventData(events_->makeRow({"e" + std::to_string(id), {Cell::i32(id), Cell::str("t")}}), true,
                               STORAGE_COLLECTION);
    }
    TestProvider *events_ = nullptr;
};

TEST_F(PureJoinTest, EachEventGivesOneJoinedEvent) {
    auto *j = pureJoin();
    send(1);
    send(2);
    // R's Id is 100 and the events have 1 and 2, so both pairs come from the singleton rule.
    collect(j);
    // Newest first, as the event cache keeps them; the join values need not match.
    EXPECT_EQ(rowsOf(j), (Rows{{"Tag=t", "Label=x"}, {"Tag=t", "Label=x"}}));
    EXPECT_EQ(j->getCachedEventCount(), 2);
}

TEST_F(PureJoinTest, TwoThreadsSendingToOneJoin) {
    // Nothing here collects the join. Its cache is filled on the sending threads, which therefore
    // enter the same join at the same time.
    auto *j = pureJoin();
    finishesWithin(40, [&] {
        std::thread a([&] {
            for (int i = 0; i < 200; ++i) send(i);
        });
        std::thread b([&] {
            // The ids do not overlap with those of the first thread (0 to 199), so no event
            // repeats another's name.
            for (int i = 1000; i < 1200; ++i) send(i);
        });
        a.join();
        b.join();
    });
    EXPECT_EQ(j->getCachedEventCount(), 100); // the default cache size; 400 joined events arrived
}

TEST_F(PureJoinTest, ArrivalEvictingTheRowHandedToJoins) {
    for (const char *replace : {"N", "Y"}) {
        // With room for one event, an arrival pushes out the row before it, perhaps while the
        // other thread is still handing that row to the join. Both settings are in place before
        // pureJoin() creates E.
        querytest::ScopedEnv size("VEV_E_PURE_EVENT_CACHE_SIZE", "1");
        querytest::ScopedEnv latest("VEV_E_REPLACE_WITH_LATEST", replace);
        // The second round needs new groups, built under the other replace setting, so those of
        // the first are taken off the list.
        list_.removeClientClass(list_.getClientClass("E"));
        list_.removeClientClass(list_.getClientClass("R"));
        list_.removeClientClass(list_.getClientClass("PJ"));
        auto *j = pureJoin();
        finishesWithin(40, [&] {
            std::thread a([&] {
                // Only the names e0, e1 and e2 occur, so both threads keep sending rows of the
                // same name.
                for (int i = 0; i < 200; ++i) send(i % 3);
            });
            std::thread b([&] {
                for (int i = 0; i < 200; ++i) send(i % 3);
            });
            a.join();
            b.join();
        });
        // How many events remain is left open; the point is that both threads finish and the join
        // received something.
        EXPECT_GT(j->getCachedEventCount(), 0) << replace;
    }
}

class SubnodeJoinTest : public JoinTest {};

TEST_F(SubnodeJoinTest, CopiesShareTheFilledListsAndKeepThemWhenOneGoes) {
    // Declared first and so destroyed last, after the copies held in c1 and c2.
    FakeDirectory directory;
    querytest::ScopedGroupMeta joinMeta("J", "DB");
    sides({{"a", {Cell::i32(1), Cell::str("a")}}}, {{"x", {Cell::i32(1), Cell::str("x")}}});
    auto *l = static_cast<TestProvider *>(list_.getClientClass("L"));
    // A formula on side L, added before the join exists. The join declares no attributes, so it
    // takes this one over too: Id 1 gives Doubled=2.
    auto *doubled = new Metric();
    doubled->setPortrexName("Doubled");
    doubled->setMetricName("Doubled");
    doubled->setExpression(XMLConfigParser::parseExpression("Id * 2"));
    l->addMetricObject(doubled);
    auto *j = join("J", "L", "Id", "R", "Id");
    // The caller owns the copies; j remains the master whose attribute lists they share.
    std::unique_ptr<VYClientClass> c1(j->subnodeCopy("db1", nullptr));
    std::unique_ptr<VYClientClass> c2(j->subnodeCopy("db2", nullptr));
    auto *j1 = static_cast<Join2VYClientClasses *>(c1.get());
    auto *j2 = static_cast<Join2VYClientClasses *>(c2.get());
    // The first collections run together on purpose: both copies find the shared lists unfilled,
    // and they must be filled once.
    finishesWithin(30, [&] {
        std::thread a([&] { j1->collectData(nullptr); });
        std::thread b([&] { j2->collectData(nullptr); });
        a.join();
        b.join();
    });
    // A side that one copy is collecting answers the other copy's collection at once with the
    // rows it had (none, the first time): each copy collects once more on its own.
    collect(j1);
    collect(j2);
    // The side's formula comes after the plain columns of both sides, not next to the other
    // columns of L.
    const Rows expected{{"Id=1", "Tag=a", "Id=1", "Label=x", "Doubled=2"}};
    EXPECT_EQ(rowsOf(j1), expected);
    EXPECT_EQ(rowsOf(j2), expected);
    // Asked of the master, which has not collected itself: its lists were filled through the
    // copies. Id, Tag, Id, Label and Doubled make five; a second filling would raise the count.
    EXPECT_EQ(j->getOrderedMetricList()->getCount(), 5);
    // Removing one copy must leave the shared lists to the master and the other copy, so j2 has to
    // produce the same row again.
    c1.reset();
    collect(j2);
    EXPECT_EQ(rowsOf(j2), expected);
    EXPECT_EQ(j->getDerivedMetricList()->getCount(), 1);
}

TEST_F(SubnodeJoinTest, MasterKeepsItsOwnFormulasAndReturnsWhatItBorrowed) {
    sides({{"a", {Cell::i32(1), Cell::str("a")}}}, {{"x", {Cell::i32(1), Cell::str("x")}}});
    auto *j = join("J", "L", "Id", "R", "Id");
    attribute(j, "Tag", "L", "Tag");
    // A plain Metric and not a JoinQueryMetric, since the formula reads neither side. The join
    // computes it itself, and 1 + 1 shows as Plus=2.
    auto *own = new Metric();
    own->setPortrexName("Plus");
    own->setMetricName("Plus");
    own->setExpression(XMLConfigParser::parseExpression("1 + 1"));
    j->addMetricObject(own);
    collect(j);
    EXPECT_EQ(rowsOf(j), (Rows{{"Tag=a", "Plus=2"}}));
    // Deleting the join frees its formula (checked by the leak detector) and not the sides'.
}

// The collector asks retired copies for their sources under the subnode lock while other
// copies resolve theirs.
TEST_F(SubnodeJoinTest, CollectorAgainstCopiesResolving) {
    FakeDirectory directory;
    querytest::ScopedGroupMeta joinMeta("J", "DB");
    querytest::ScopedGroupMeta sideMeta("L", "DB");
    sides({{"a", {Cell::i32(1), Cell::str("a")}}}, {{"x", {Cell::i32(1), Cell::str("x")}}});
    auto *l = static_cast<TestProvider *>(list_.getClientClass("L"));
    l->setAttributeGroupMeta(sideMeta.get());
    auto *j = tagLabelJoin();
    std::vector<std::unique_ptr<VYClientClass>> copies;
    // Twenty copies with keys db0 to db19. None is made for side L, which has a subnode type of
    // its own here, so resolving it has to fail.
    for (int i = 0; i < 20; ++i) copies.emplace_back(j->subnodeCopy(("db" + std::to_string(i)).c_str(), nullptr));
    std::atomic<bool> stop{false};
    finishesWithin(40, [&] {
        std::thread collector([&] {
            while (!stop.load()) {
                // Taken anew in each round, so the lock is released between rounds and the workers
                // can get on with their collections.
                DerivedSubnodes::Guard subnodes;
                // The returned lists belong to the caller; only the act of asking matters here.
                for (auto &c : copies) delete c->getQueryReferences();
            }
        });
        std::vector<std::thread> workers;
        for (int w = 0; w < 2; ++w)
            workers.emplace_back([&, w] {
                // Worker 0 takes the even copies and worker 1 the odd ones, so a copy is collected
                // once, by one thread. The contention is between different copies and with the
                // collector.
                for (size_t i = static_cast<size_t>(w); i < copies.size(); i += 2) copies[i]->collectData(nullptr);
            });
        for (auto &t : workers) t.join();
        // Stopped only after both workers are done, so the collector competes with them to the
        // end. Joining it before setting the flag would wait forever.
        stop.store(true);
        collector.join();
    });
    // Side L has subnodes but no copy for these keys: not found.
    EXPECT_EQ(static_cast<Join2VYClientClasses *>(copies[0].get())->getPerfErrorCode(), CANNOT_FIND_JOINED_QUERY);
}

} // namespace

} // namespace derivedtest
