// The subnode manager: managed-system names, the discovery diff with the framework's subnode
// calls, subnode copies answering requests, collisions of cut names, and the garbage
// collector of retired copies.
#include "subnodemanager.h"

#include "bridge_fixture.h"
#include "queryclasses.h"
#include "refreshthread.h"
#include "subnodetest.h"
#include "threadpool.h"

#include "afx.h"
#include "agf_subnodes.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

using querytest::Cell;
using querytest::ScopedEnv;
using querytest::waitFor;
using subnodetest::SubnodeTestProvider;

namespace {

// The table pins a 32-character limit. With a type the name is two characters of product code, a
// colon, 25 of key, a colon and three of type: 2+1+25+1+3 = 32. Without the type the key may fill
// 29. A host prefix uses up the key's share, so "hostA_" leaves 19 characters of the key. The
// exclusion compares case, so "inst" is kept when "INST" is excluded. Of a longer product code the
// last two characters count, in upper case: "kxy" gives "XY".
TEST(SubnodeNames, ManagedSystemNamesFromProductCodeKeyAndType) {
    struct Case {
        const char *useHost, *host, *excluded;
        const char *appl, *key, *type;
        const char *msn;
    } cases[] = {
        {nullptr, nullptr, nullptr, "kxy", "db01", "INST", "XY:db01:INS"},
        {nullptr, nullptr, nullptr, "ab", "db01", "INST", "AB:db01:INS"},
        {nullptr, nullptr, nullptr, "k", "x", "T", "K:x:T"},
        {nullptr, nullptr, nullptr, "kxy", "abcdefghijklmnopqrstuvwxyz0123", "INST", "XY:abcdefghijklmnopqrstuvwxy:INS"},
        {"yes", "hostA", nullptr, "kxy", "db01", "INST", "XY:hostA_db01:INS"},
        {"Y", "hostA", nullptr, "kxy", "abcdefghijklmnopqrstuvwxyz", "INST", "XY:hostA_abcdefghijklmnopqrs:INS"},
        {"no", "hostA", nullptr, "kxy", "db01", "INST", "XY:db01:INS"},
        {nullptr, nullptr, "INST", "kxy", "db01", "INST", "XY:db01"},
        {nullptr, nullptr, "INST", "kxy", "abcdefghijklmnopqrstuvwxyz0123456", "INST",
         "XY:abcdefghijklmnopqrstuvwxyz012"},
        {nullptr, nullptr, "INST", "kxy", "db01", "inst", "XY:db01:ins"},
    };
    for (const Case &c : cases) {
        // The three variables are set before the manager is built, so the case holds whether it
        // reads them in its constructor or during the call.
        ScopedEnv useHost("VEV_DP_USE_HOSTNAME_IN_SUBNODE_MSN", c.useHost);
        ScopedEnv host("ZVAFX_HOSTNAME", c.host);
        ScopedEnv excluded("VEV_DP_EXCLUDE_SUBNODE_TYPE_FROM_MSN", c.excluded);
        SubnodeManager manager(false);
        // 32 characters of name plus the terminator.
        char buffer[33];
        ASSERT_NE(manager.generateSubnodeManagedSystemName(c.appl, c.key, c.type, buffer), nullptr) << c.msn;
        EXPECT_STREQ(buffer, c.msn);
        EXPECT_LE(strlen(buffer), 32u);
        // Given no buffer, the method allocates the name itself, and the caller must release it
        // with free().
        char *made = manager.generateSubnodeManagedSystemName(c.appl, c.key, c.type, nullptr);
        EXPECT_STREQ(made, c.msn);
        free(made);
    }
    SubnodeManager manager(false);
    // A null product code, key or client class yields null instead of a partial name.
    EXPECT_EQ(manager.generateSubnodeManagedSystemName(nullptr, "k", "t", nullptr), nullptr);
    EXPECT_EQ(manager.generateSubnodeManagedSystemName("a", nullptr, "t", nullptr), nullptr);
    EXPECT_EQ(manager.generateSubnodeManagedSystemName(static_cast<VYClientClass *>(nullptr), nullptr), nullptr);
}

// The product code ends at the first colon and the type starts after the last, so a key may itself
// hold colons: "XY:a:b:INS" gives the key "a:b". A name with fewer than two colons, or with
// nothing between them, returns -1. This means that names made with the type excluded, such as
// "XY:db01", cannot be split.
TEST(SubnodeNames, SplittingTakesTheFirstAndLastColon) {
    struct Case {
        const char *msn;
        int rc;
        const char *pc, *key, *type;
    } cases[] = {
        {"XY:db01:INS", 0, "XY", "db01", "INS"},
        {"XY:a:b:INS", 0, "XY", "a:b", "INS"},
        {"XY:db01", -1, "", "", ""},
        {"XYdb01", -1, "", "", ""},
        {"XY::INS", -1, "", "", ""},
    };
    for (const Case &c : cases) {
        // The buffers start empty, so a failed split must leave them with no text.
        char pc[40] = "", key[40] = "", type[40] = "";
        EXPECT_EQ(SubnodeManager::splitSubnodeManagedSystemName(c.msn, pc, key, type), c.rc) << c.msn;
        EXPECT_STREQ(pc, c.pc) << c.msn;
        EXPECT_STREQ(key, c.key) << c.msn;
        EXPECT_STREQ(type, c.type) << c.msn;
    }
    // Null outputs are allowed, which lets a caller test only whether a name is well formed.
    EXPECT_EQ(SubnodeManager::splitSubnodeManagedSystemName("XY:k:T", nullptr, nullptr, nullptr), 0);
}

// ---- the discovery diff on the agent's manager, with the framework's subnode records

struct Discovered {
    // One row that a discovery group will report. The defaults make it an online "DB" subnode, so
    // a test usually names just the key.
    std::string key;
    std::string type = "DB";
    std::string status = "ONLINE";
};

// A test edits rows_ or rows2_ and calls discover(); the manager then compares the new rows with
// the subnodes it holds. The framework's registry, its call log and the counters on tablespace_
// show the effect. Copies report their counts to the master they were made from, so copiesMade and
// copiesDeleted are read there.
class Subnodes : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(initFromFile(TEST_SOURCE_DIR "/subnodes/agent.xml"));
        // The registry is a singleton that outlives a single test, so entries left by an earlier
        // one are dropped before the first discovery.
        agf::SubnodeRegistry::instance().clear();
        queryClassList = new VYClientClassList();
        dag_ = discoveryGroup("Subnodes", &rows_);
        dag2_ = discoveryGroup("Other_Subnodes", &rows2_);
        tablespace_ = add(new SubnodeTestProvider("Tablespace"));
        tablespace_->addAttribute("Name", STRING_DATA);
        tablespace_->addAttribute("Used");
        // The row depends on the subnode key, which tells the copies apart: the copy for "db02"
        // returns "db02-ts" and the key's length, 4.
        tablespace_->setRows([](const std::string &key) {
            return std::vector<SubnodeTestProvider::Row>{
                {key + "-ts", {Cell::str((key + "-ts").c_str()), Cell::i32(static_cast<int32_t>(key.size()))}}};
        });
        // The type "db" matches ignoring case, but this group makes no copies.
        sessions_ = add(new SubnodeTestProvider("Sessions"));
        sessions_->makesCopies = false;
        manager_ = SubnodeManager::getSubnodeManager();
    }
    void TearDown() override {
        // The pool a test installs is a local of that test and is gone by now, even when an
        // assertion ended the test early, so the global pointer is cleared before anything else
        // runs.
        threadPool = nullptr;
        // Copies go first, while the masters and the group metadata they were made from still
        // exist.
        manager_->releaseAllSubnodes();
        agf::SubnodeRegistry::instance().clear();
        deleteAllQueryClasses();
        deleteAllAttributeGroupMeta();
        delete configMap;
        configMap = nullptr;
    }

    // Links a provider to the metadata record of its attribute group and to the list of query
    // classes. The record must already be in metaMap, because the lookup is dereferenced without a
    // check.
    SubnodeTestProvider *add(SubnodeTestProvider *object) {
        auto *meta = static_cast<AttributeGroupMeta *>(metaMap.get(object->getAttributeGroup()));
        meta->setQuery(object);
        object->setAttributeGroupMeta(meta);
        newGenericAgent(meta->applName(), meta->tableName(), meta);
        queryClassList->addClientClass(object);
        return object;
    }
    // The attributes are added in the same order as the cells of each row below, so the two lists
    // must change together.
    SubnodeTestProvider *discoveryGroup(const char *name, std::vector<Discovered> *rows) {
        SubnodeTestProvider *dag = add(new SubnodeTestProvider(name, VY_CONFIG_DISCOVERY));
        for (const char *a : {"Subnode_Key", "Subnode_Type", "Subnode_Affinity", "Subnode_Version", "Subnode_Status",
                              "Subnode_MSN"})
            dag->addAttribute(a, STRING_DATA);
        // The lambda keeps the pointer, not a copy of the rows: each collection reports what the
        // vector holds at that moment, and the vector must outlive the provider's use of it.
        dag->setRows([rows](const std::string &) {
            std::vector<SubnodeTestProvider::Row> out;
            for (const Discovered &d : *rows)
                out.push_back({"", {Cell::utf8(d.key.c_str()), Cell::utf8(d.type.c_str()), Cell::utf8("%K07.DYNAMIC"),
                                    Cell::utf8("01.00.00"), Cell::utf8(d.status.c_str()), Cell::utf8("")}});
            return out;
        });
        return dag;
    }
    // One update of the discovery group, as the discovery-update thread runs it.
    void discover(SubnodeTestProvider *dag) {
        // Collection comes before the lock is taken; the lock covers only the diff, which works on
        // the rows just collected.
        dag->collectData("test");
        SubnodeManager::acquireLock();
        manager_->discoveryAttributeGroupWasUpdated(dag);
        SubnodeManager::releaseLock();
    }
    // The list belongs to the manager, so it is read under the manager's lock. A group without a
    // list counts as zero copies.
    int copiesOf(const char *group) {
        SubnodeManager::acquireLock();
        List *copies = manager_->getAllSubnodeQueryClasses(group);
        const int n = copies ? copies->getCount() : 0;
        SubnodeManager::releaseLock();
        return n;
    }
    static bool registered(const char *msn) { return agf::SubnodeRegistry::instance().contains(msn); }
    // Matches only at the start of a recorded call, so a test can leave trailing arguments open.
    // The whole log is searched, newest entry first, so an earlier call counts too.
    static bool callRecorded(const std::string &prefix) {
        for (int i = AFX_GetCallCount() - 1; i >= 0; --i)
            if (std::string(AFX_GetCall(i)).rfind(prefix, 0) == 0) return true;
        return false;
    }
    GenericAgentManager *tableManager(const char *group) {
        return static_cast<AttributeGroupMeta *>(metaMap.get(group))->getManager();
    }

    std::vector<Discovered> rows_, rows2_;
    SubnodeTestProvider *dag_ = nullptr, *dag2_ = nullptr, *tablespace_ = nullptr, *sessions_ = nullptr;
    SubnodeManager *manager_ = nullptr;
};

TEST_F(Subnodes, DiscoveredSubnodesRegisterAndAnswerRequestsWithTheirOwnRows) {
    rows_ = {{"db01"}, {"db02"}};
    discover(dag_);
    EXPECT_TRUE(registered("07:db01:DB"));
    EXPECT_TRUE(registered("07:db02:DB"));
    EXPECT_TRUE(callRecorded("AFX_Subnode_RegisterEx(07:db01:DB,07,01.00.00,%K07.DYNAMIC,5,3,AFF_FEAT_DM_PARITY,"));
    EXPECT_TRUE(callRecorded("AFX_Subnode_SendRequest()"));
    EXPECT_EQ(tablespace_->copiesMade.load(), 2);
    EXPECT_EQ(copiesOf("Tablespace"), 2);
    EXPECT_EQ(copiesOf("Sessions"), 0);
    EXPECT_EQ(tablespace_->collections.load(), 0) << "copies are made, the master is not collected";
    // The diff wrote the names into the discovery rows.
    dag_->acquireResultsLock();
    // The cursor walks the group's stored rows, so the results lock is held until the value has
    // been checked. The provider itself reported an empty Subnode_MSN, so text found here came
    // from the diff.
    ListCursor rows = dag_->getResultInstanceListCursor();
    rows.setToFirst();
    auto *first = static_cast<ResultInstance *>(rows.getCurrentElement());
    UTF8String *msn = first->getMetric("Subnode_MSN")->toUTF8String();
    EXPECT_STREQ(msn->getUTF8Value(), "07:db01:DB");
    dag_->releaseResultsLock();

    // A request that targets one subnode gets that subnode's copy's rows, under its name.
    bridgetest::TestRequest request(tableManager("Tablespace"), ZVAFX_SAMPLE_DEMAND,
                                    [](RequestDetail &d) { d.subnodes = {"07:db02:DB"}; });
    request.agent().TakeSample();
    const std::vector<std::string> lines = request.dispatched();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].rfind("07:db02:DB", 0), 0u) << lines[0];
    EXPECT_NE(lines[0].find("db02-ts"), std::string::npos) << lines[0];
    // Still zero after the request: the answer came from the copy and did not make the master
    // collect.
    EXPECT_EQ(tablespace_->collections.load(), 0);
}

TEST_F(Subnodes, ACopyReportingItsSubnodeUnavailableMakesItsDiscoveryGroupCollectAgain) {
    rows_ = {{"db01"}};
    discover(dag_);
    // Taken after the first discovery, so the later check for one more counts only the collection
    // that the request sets off.
    const int before = dag_->collections.load();
    SubnodeManager::acquireLock();
    auto *copy = static_cast<SubnodeTestProvider *>(
        manager_->getSubnodeQueryClass("07:db01:DB", static_cast<AttributeGroupMeta *>(metaMap.get("Tablespace"))));
    SubnodeManager::releaseLock();
    ASSERT_NE(copy, nullptr);
    copy->setErrorCode(SUBNODE_UNAVAILABLE);
    rows_[0].status = "OFFLINE"; // what the discovery group reports now
    bridgetest::TestRequest request(tableManager("Tablespace"), ZVAFX_SAMPLE_DEMAND,
                                    [](RequestDetail &d) { d.subnodes = {"07:db01:DB"}; });
    // The test does not call discover() again; sampling the unavailable copy must itself lead to
    // the new collection and the diff.
    request.agent().TakeSample();
    EXPECT_EQ(dag_->collections.load(), before + 1);
    EXPECT_FALSE(registered("07:db01:DB")) << "the diff ran on the fresh rows";
}

TEST_F(Subnodes, OfflineDeregistersButKeepsTheCopiesAndARemovedSubnodeIsRetired) {
    rows_ = {{"db01"}, {"db02"}};
    discover(dag_);
    rows_[0].status = "OFFLINE";
    discover(dag_);
    SubnodeManager::acquireLock();
    // Managed and registered are separate states: an offline subnode leaves the framework's
    // registry but stays with the manager, copies included. Only a subnode whose row disappears is
    // retired.
    EXPECT_TRUE(manager_->isManagingSubnode("07:db01:DB"));
    EXPECT_FALSE(manager_->isRegistered("07:db01:DB"));
    SubnodeManager::releaseLock();
    EXPECT_FALSE(registered("07:db01:DB"));
    EXPECT_TRUE(callRecorded("AFX_Subnode_Deregister(07:db01:DB)"));
    EXPECT_EQ(copiesOf("Tablespace"), 2);

    rows_[0].status = "ONLINE";
    discover(dag_);
    EXPECT_TRUE(registered("07:db01:DB"));
    EXPECT_EQ(tablespace_->copiesMade.load(), 2) << "no new copies on the way back";

    // A status in lower case is not online.
    rows_[0].status = "online";
    discover(dag_);
    EXPECT_FALSE(registered("07:db01:DB"));

    rows_ = {{"db01"}};
    discover(dag_);
    EXPECT_FALSE(registered("07:db02:DB"));
    SubnodeManager::acquireLock();
    EXPECT_FALSE(manager_->isManagingSubnode("07:db02:DB"));
    SubnodeManager::releaseLock();
    EXPECT_EQ(copiesOf("Tablespace"), 1);
    // The removed subnode's copy is first parked as a zombie. collectGarbage() returns how many
    // zombies remain, so 0 means that this one was deleted.
    EXPECT_EQ(manager_->getZombieCount(), 1);
    EXPECT_EQ(manager_->collectGarbage(), 0);
    EXPECT_EQ(tablespace_->copiesDeleted.load(), 1);

    // No rows at all: every subnode the group reported goes.
    rows_.clear();
    discover(dag_);
    EXPECT_EQ(copiesOf("Tablespace"), 0);
    EXPECT_TRUE(agf::SubnodeRegistry::instance().list().empty());
}

TEST_F(Subnodes, ASubnodeWhoseCutNameCollidesIsRefused) {
    // The first 25 characters of both keys are the same.
    const std::string a = "production_database_0000_alpha";
    const std::string b = "production_database_0000_beta";
    rows_ = {{a}, {b}};
    discover(dag_);
    const char *msn = "07:production_database_0000_:DB";
    std::string key;
    SubnodeManager::acquireLock();
    ASSERT_TRUE(manager_->getSubnodeIdentity(msn, &key, nullptr));
    SubnodeManager::releaseLock();
    EXPECT_EQ(key, a);
    EXPECT_EQ(copiesOf("Tablespace"), 1) << "the second subnode does not share the first one's copies";

    // The first goes: its copies go with it, and the second takes the name afterwards.
    rows_ = {{b}};
    // In this run the name is still held by the first key, so it is only freed; the next run can
    // give it to the second.
    discover(dag_);
    EXPECT_EQ(copiesOf("Tablespace"), 0);
    discover(dag_);
    SubnodeManager::acquireLock();
    ASSERT_TRUE(manager_->getSubnodeIdentity(msn, &key, nullptr));
    SubnodeManager::releaseLock();
    EXPECT_EQ(key, b);
    EXPECT_EQ(copiesOf("Tablespace"), 1);

    // Another discovery group reporting the same subnode neither takes it over nor removes it.
    rows2_ = {{b}};
    // The second group is refused ownership, so its reported set stays empty and its later run
    // without rows has nothing to remove.
    discover(dag2_);
    rows2_.clear();
    discover(dag2_);
    EXPECT_TRUE(registered(msn));
    SubnodeManager::acquireLock();
    EXPECT_TRUE(manager_->isManagingSubnode(msn));
    EXPECT_TRUE(manager_->getReportedSubnodes(dag2_).empty());
    SubnodeManager::releaseLock();
    EXPECT_EQ(copiesOf("Tablespace"), 1);
}

TEST_F(Subnodes, TheSchedulerCollectsEachCopyAndNeverTheMaster) {
    rows_ = {{"db01"}, {"db02"}, {"db03"}};
    discover(dag_);
    // The copies exist already at this point, so the interval check further down shows that a
    // change on the master reaches them too.
    tablespace_->setRefreshInterval(1);
    ThreadPool pool(2);
    threadPool = &pool;
    ScopedEnv delay("VEV_DP_INITIAL_COLLECTION_DELAY", "0");
    RefreshThread scheduler(0);
    ASSERT_TRUE(scheduler.start());
    // The pointers are copied out under the lock, so the long waits below run without holding it.
    SubnodeManager::acquireLock();
    std::vector<SubnodeTestProvider *> copies;
    List *list = manager_->getAllSubnodeQueryClasses("Tablespace");
    for (int i = 0; i < list->getCount(); ++i) copies.push_back(static_cast<SubnodeTestProvider *>(list->get(i)));
    SubnodeManager::releaseLock();
    ASSERT_EQ(copies.size(), 3u);
    for (SubnodeTestProvider *copy : copies) {
        // Two collections show that a copy is scheduled again, not just collected once at the
        // start.
        EXPECT_TRUE(waitFor([&] { return copy->collections.load() >= 2; })) << copy->getSubnodeKey();
        EXPECT_EQ(copy->getRefreshInterval(), 1) << "copies take the master's interval";
    }
    // The scheduler stops before the pool, so it cannot hand work to a pool that is shutting down.
    // The global pointer is then cleared before the local pool is destroyed.
    scheduler.refreshShutdown();
    pool.shutdown();
    threadPool = nullptr;
    EXPECT_EQ(tablespace_->collections.load(), 0);
}

TEST_F(Subnodes, TheAgentsShutdownDeletesEveryCopy) {
    rows_ = {{"db01"}, {"db02"}};
    discover(dag_);
    rows_ = {{"db01"}};
    discover(dag_); // db02's copy is a zombie now
    manager_->releaseAllSubnodes();
    // The two deletions are db01's live copy and db02's zombie; no garbage collection pass is
    // needed in between.
    EXPECT_EQ(tablespace_->copiesDeleted.load(), 2);
    EXPECT_EQ(copiesOf("Tablespace"), 0);
    EXPECT_EQ(manager_->getZombieCount(), 0);
}

// ---- the garbage collector and the activity test, on a manager of the test's own

class Zombies : public Subnodes {
protected:
    // A managed subnode of the test's manager (not registered with the framework), and its
    // Tablespace copy.
    SubnodeTestProvider *subnode(SubnodeManager &m, const char *key) {
        char msn[33];
        m.generateSubnodeManagedSystemName("K07", key, "DB", msn);
        m.addSubnode(msn, key, "DB", "%K07.DYNAMIC", "01.00.00", dag_, false, false, nullptr, nullptr, nullptr);
        VYClientClassList *list = m.getAllSubnodeQueryClasses("K07", key, "DB");
        return list ? static_cast<SubnodeTestProvider *>(list->getClientClass("Tablespace")) : nullptr;
    }
    // Rebuilds the same name from the key and removes the subnode, which turns its copy into a
    // zombie but does not delete it.
    void retire(SubnodeManager &m, const char *key) {
        char msn[33];
        m.removeSubnode(m.generateSubnodeManagedSystemName("K07", key, "DB", msn), true);
    }
};

TEST_F(Zombies, ACopyInUseQueuedOrCollectingSurvivesAndAReferredOneGoesAfterItsReferrer) {
    SubnodeManager m(false);
    SubnodeTestProvider *a = subnode(m, "a");
    SubnodeTestProvider *b = subnode(m, "b");
    SubnodeTestProvider *c = subnode(m, "c");
    SubnodeTestProvider *d = subnode(m, "d");
    ASSERT_TRUE(a && b && c && d);
    a->references = {b}; // a join copy reading b: b goes in the pass after a
    c->setGenericAgentInUse(true);
    d->setOnQueue(true);
    for (const char *k : {"a", "b", "c", "d"}) retire(m, k);
    EXPECT_TRUE(a->isZombie());
    EXPECT_EQ(m.getZombieCount(), 4);
    // Of four zombies, c is in use and d is queued, so two remain. Once a is gone nothing refers
    // to b, and the same call deletes it as well.
    EXPECT_EQ(m.collectGarbage(), 2) << "a, then b in a later pass of the same interval";
    EXPECT_EQ(tablespace_->copiesDeleted.load(), 2);
    c->setGenericAgentInUse(false);
    EXPECT_EQ(m.collectGarbage(), 1) << "d is still on the pool's queue";
    d->setOnQueue(false);
    EXPECT_EQ(m.collectGarbage(), 0);
    EXPECT_EQ(tablespace_->copiesDeleted.load(), 4);

    // A copy whose collection runs stays until the collection is over.
    SubnodeTestProvider *e = subnode(m, "e");
    // The gates fix the order of the threads: "entered" proves that the collection is running
    // before the copy is retired, and "release" holds it there while the garbage collector is
    // tried.
    querytest::Gate entered, release;
    tablespace_->setOnCollect([&](SubnodeTestProvider &) {
        entered.open();
        release.wait();
    });
    std::thread collector([&] { e->collectData("slow"); });
    entered.wait();
    retire(m, "e");
    EXPECT_EQ(m.collectGarbage(), 1);
    release.open();
    // Joining first makes sure the collection has returned before the last pass expects the copy
    // to go.
    collector.join();
    // The hook refers to the local gates, so it is removed before they go out of scope.
    tablespace_->setOnCollect(nullptr);
    EXPECT_EQ(m.collectGarbage(), 0);
}

TEST_F(Zombies, ACopyInASummaryPassIsNotDeletedUnderTheSummaryThread) {
    // Copies of Tablespace go on the summary queue with a one-second interval.
    auto *meta = static_cast<AttributeGroupMeta *>(metaMap.get("Tablespace"));
    // Both settings go on the metadata before the subnode is added, because the copy takes its
    // summary interval when it is made.
    meta->setPureEventBased(true);
    meta->setEvtSummaryInterval(strdup("1"));
    SubnodeManager m(false);
    SubnodeTestProvider *copy = subnode(m, "s");
    ASSERT_NE(copy, nullptr);
    ASSERT_EQ(copy->getSummaryInterval(), 1);
    // Holding the copy's cache lock keeps its next summary pass inside sendSummaryEvents.
    copy->acquirePureCacheLock();
    // Retiring before the thread has entered its pass would test an idle copy, so the test waits
    // for the pass to begin.
    ASSERT_TRUE(waitFor([&] { return summaryThread.isSummarising(copy); }));
    retire(m, "s");
    EXPECT_EQ(m.collectGarbage(), 1) << "the summary thread still holds it";
    copy->releasePureCacheLock();
    // Releasing the lock only lets the pass continue; the copy can be deleted once the thread has
    // left it, hence the second wait.
    ASSERT_TRUE(waitFor([&] { return !summaryThread.isSummarising(copy); }));
    EXPECT_EQ(m.collectGarbage(), 0);
    EXPECT_EQ(tablespace_->copiesDeleted.load(), 1);
}

TEST_F(Zombies, WithTheInitialStateDownANewSubnodeIsActiveOnlyAfterACollection) {
    ScopedEnv down("VEV_DP_INITIAL_CONFIG_DISCOVERY_NODE_STATE", "down");
    SubnodeManager m(false);
    EXPECT_FALSE(m.subnodeIsActive("07:none:DB")) << "unmanaged: the initial state";
    SubnodeTestProvider *copy = subnode(m, "fresh");
    ASSERT_NE(copy, nullptr);
    // Being managed is not enough: the copy has not collected yet, so the initial state still
    // applies.
    EXPECT_FALSE(m.subnodeIsActive("07:fresh:DB"));
    copy->collectData("first");
    EXPECT_TRUE(m.subnodeIsActive("07:fresh:DB"));
    copy->setErrorCode(SUBNODE_UNAVAILABLE);
    EXPECT_FALSE(m.subnodeIsActive("07:fresh:DB")) << "no copy with an accepted error code";

    ScopedEnv up("VEV_DP_INITIAL_CONFIG_DISCOVERY_NODE_STATE", "UP");
    // A new manager is built after the variable changes, so the answer does not depend on when the
    // first one read it. The same unmanaged name is now active.
    SubnodeManager other(false);
    EXPECT_TRUE(other.subnodeIsActive("07:none:DB"));
}

} // namespace
