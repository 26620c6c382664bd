// The agent's status groups over a real agent description: Performance_Object_Status rows
// for a list of test providers (names, kinds, statuses, error codes, collection counts,
// times and cache figures), the objects it leaves out, its subnode copies, a group with a
// subset of the columns, and Thread_Pool_Status with and without a pool.
#include "applparsers.h"
#include "configmap.h"
#include "configxmlparser.h"
#include "metadata.h"
#include "metric.h"
#include "queryclasses.h"
#include "querytest.h"
#include "resultinstance.h"
#include "resultmetric.h"
#include "resultsmanager.h"
#include "startup.h"
#include "statusgroups.h"
#include "threadpool.h"
#include "utf8string.h"
#include "vyclientclass.h"
#include "ywn.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <unistd.h>
#include <utility>
#include <vector>

// The element parsers register themselves before main; naming them here links them in.
XMLConfigParser *statusGroupTestParsers[] = {&applicationXMLConfigParser, &metadataXMLConfigParser};

namespace {

constexpr int64_t NANOS = 1000000000;
// 14 December 2026, 19:42:12 UTC.
constexpr int64_t T0 = 1797277332;

// Both clocks advance together; the wall clock can be set on its own.
class TestClock : public QueryClock {
public:
    timespec wallTime() const override { return split(wallBase_.load() + offset_.load()); }
    timespec monotonicTime() const override { return split(monoBase_ + offset_.load()); }
    void advance(int64_t nanos) { offset_ += nanos; }
    void setWallSeconds(int64_t seconds) { wallBase_ = seconds * NANOS - offset_.load(); }

private:
    static timespec split(int64_t nanos) {
        timespec t{};
        t.tv_sec = static_cast<time_t>(nanos / NANOS);
        t.tv_nsec = static_cast<long>(nanos % NANOS);
        return t;
    }
    std::atomic<int64_t> wallBase_{(T0 - 100000) * NANOS};
    const int64_t monoBase_ = 5000000 * NANOS;
    std::atomic<int64_t> offset_{0};
};

// A provider whose status, error code and collection time the test sets; it adds no rows.
class StatusProvider : public ResultsManager {
public:
    StatusProvider(const char *group, VY_CLIENT_CLASS_TYPE type, TestClock *clock)
        : ResultsManager("K07", group, type), clock_(clock), objectName_(std::string("obj-") + group) {}
    StatusProvider(const StatusProvider *source, const char *key)
        : ResultsManager(source, key), clock_(source->clock_), objectName_(source->objectName_ + "@" + key) {}

    void internalCollectData(const char *) override {
        if (clock_) clock_->advance(collectionNanos_);
    }
    const char *getPerfObjectName() override { return objectName_.c_str(); }
    PERF_OBJECT_STATUS getPerfObjectStatus() override { return status_; }
    PERF_OBJECT_ERROR_CODE getPerfErrorCode() override { return error_; }
    void printResults() override {}
    VYClientClass *subnodeCopy(const char *key, VYClientClassList *) override { return new StatusProvider(this, key); }

    TestClock *clock_;
    std::string objectName_;
    int64_t collectionNanos_ = 0;
    PERF_OBJECT_STATUS status_ = PERF_OBJECT_ACTIVE;
    PERF_OBJECT_ERROR_CODE error_ = OBJECT_ACTIVE;
};

// The subnode manager's side, with one query list per subnode key.
class TestSubnodes : public SubnodeQuerySource {
public:
    void acquireLock() override { ++lockDepth_; }
    void releaseLock() override { --lockDepth_; }
    VYClientClassList *getAllSubnodeQueryClasses(const char *appl, const char *key, const char *type) override {
        lookups_.push_back(std::string(appl ? appl : "(null)") + ":" + (key ? key : "(null)") + ":" +
                           (type ? type : "(null)"));
        lockHeldAtLookup_ = lockDepth_ > 0;
        auto found = lists_.find(key ? key : "");
        return found == lists_.end() ? nullptr : found->second.get();
    }

    std::map<std::string, std::unique_ptr<VYClientClassList>> lists_;
    std::vector<std::string> lookups_;
    int lockDepth_ = 0;
    bool lockHeldAtLookup_ = false;
};

// One published row: its instance name and its cells in order, each as text (numbers in
// decimal) with its kind.
struct StatusRow {
    std::string instance;
    std::vector<std::string> names;
    std::map<std::string, std::string> values;
    std::map<std::string, ResultMetricKind> kinds;
};

std::vector<StatusRow> currentRows(ResultsManager *group) {
    std::vector<StatusRow> rows;
    group->acquireResultsLock();
    ListCursor cursor = group->getResultInstanceListCursor();
    for (cursor.setToFirst(); cursor.hasMoreElements(); cursor.setToNext()) {
        auto *instance = static_cast<ResultInstance *>(cursor.getCurrentElement());
        StatusRow row;
        row.instance = instance->getInstanceName() ? instance->getInstanceName() : "";
        ListCursor cells = instance->getResultMetricList();
        for (cells.setToFirst(); cells.hasMoreElements(); cells.setToNext()) {
            auto *cell = static_cast<ResultMetric *>(cells.getCurrentElement());
            const std::string name = cell->getPortrexMetricName();
            row.names.push_back(name);
            row.values[name] = querytest::cellText(cell);
            row.kinds[name] = cell->getValueKind();
        }
        rows.push_back(std::move(row));
    }
    group->releaseResultsLock();
    return rows;
}

// The row's cells of those names hold those texts.
void expectCells(const StatusRow &row, const std::vector<std::pair<std::string, std::string>> &cells) {
    for (const auto &[name, value] : cells) {
        ASSERT_TRUE(row.values.count(name)) << row.instance << ": no cell " << name;
        EXPECT_EQ(row.values.at(name), value) << row.instance << ": " << name;
    }
}

std::vector<std::string> instances(const std::vector<StatusRow> &rows) {
    std::vector<std::string> names;
    for (const StatusRow &row : rows) names.push_back(row.instance);
    return names;
}

AttributeGroupMeta *meta(const char *group) { return static_cast<AttributeGroupMeta *>(metaMap.get(group)); }

class StatusGroups : public ::testing::Test {
protected:
    void SetUp() override {
        setenv("TZ", "UTC0", 1);
        tzset();
        setQueryClock(&clock_);
        queryClassList = new VYClientClassList();
        ASSERT_TRUE(initFromFile(TEST_SOURCE_DIR "/statusgroups/agent.xml"));
    }

    void TearDown() override {
        setSubnodeQuerySource(nullptr);
        // Copies share their masters' names and attributes: they go first, after the
        // subnode lists that link them.
        subnodes_.lists_.clear();
        copies_.clear();
        deleteAllQueryClasses();
        deleteAllAttributeGroupMeta();
        pool_.reset();
        delete configMap;
        configMap = nullptr;
        setQueryClock(nullptr);
    }
    std::unique_ptr<ThreadPool> pool_;

    // Links the object with its group's metadata as the loader does, and lists it.
    template <typename T> T *add(T *object) {
        if (AttributeGroupMeta *m = meta(object->getAttributeGroup())) {
            if (!m->query()) m->setQuery(object);
            object->setAttributeGroupMeta(m);
        }
        queryClassList->addClientClass(object);
        return object;
    }

    StatusProvider *provider(const char *group, VY_CLIENT_CLASS_TYPE type) {
        return add(new StatusProvider(group, type, &clock_));
    }

    PerfObjectStatus *perfObjectStatus() {
        return add(new PerfObjectStatus("YZF", "Performance_Object_Status", queryClassList,
                                        meta("Performance_Object_Status")));
    }

    // A subnode copy of the master, kept in the subnode's list.
    template <typename T> T *copyFor(T *master, const char *key) {
        std::unique_ptr<VYClientClassList> &list = subnodes_.lists_[key];
        if (!list) list = std::make_unique<VYClientClassList>();
        auto *copy = static_cast<T *>(master->subnodeCopy(key, list.get()));
        list->addClientClass(copy);
        copies_.emplace_back(copy);
        return copy;
    }

    TestClock clock_;
    TestSubnodes subnodes_;
    std::vector<std::unique_ptr<VYClientClass>> copies_;
};

TEST_F(StatusGroups, OneRowPerReportedQueryObjectWithItsFigures) {
    // Objects without metadata, of the left-out kinds, masters of subnode groups and the
    // status groups themselves stand between the reported ones.
    provider("Orphan", VY_PROCESS);
    PerfObjectStatus *status = perfObjectStatus();
    StatusProvider *disk = provider("Disk", VY_PROCESS);
    provider("Database", VY_CUSTOM);
    provider("Availability", VY_AVAILABILITY);
    StatusProvider *network = provider("Network", VY_SNMP);
    provider("Unused", VY_UNUSED);
    add(new ThreadPoolStatus("YZF", "Thread_Pool_Status", nullptr, meta("Thread_Pool_Status")));
    // Tablespace is a subnode group in the description: its master is not reported either.
    provider("Tablespace", VY_SHELL);
    StatusProvider *shell = provider("Script", VY_SHELL);
    shell->objectName_ = "shell";

    // Disk: one miss and three hits, then two forced collections of 1.234 s each, the last
    // one starting at T0; a refresh interval of 60 and two skipped intervals.
    disk->collectionNanos_ = 1234000000;
    for (int i = 0; i < 4; ++i) disk->collectDataIfNeeded("r");
    disk->collectData("r");
    clock_.setWallSeconds(T0);
    disk->collectData("r");
    disk->setRefreshInterval(60);
    disk->countSkippedInterval();
    disk->countSkippedInterval();
    // Network: inactive with an error code; five misses and no hit.
    network->status_ = PERF_OBJECT_INACTIVE;
    network->error_ = NO_INSTANCES_RETURNED;
    for (int i = 0; i < 5; ++i) {
        clock_.advance(31 * NANOS);
        network->collectDataIfNeeded("r");
    }

    status->collectData("req");
    const std::vector<StatusRow> rows = currentRows(status);
    ASSERT_EQ(instances(rows), (std::vector<std::string>{"Disk", "Network", "Script"}));

    const std::map<std::string, std::string> diskRow = {
        {"Query_Name", "Disk"},
        {"Object_Name", "obj-Disk"},
        {"Object_Type", "1"},
        {"Object_Status", "0"},
        {"Error_Code", "0"},
        {"Last_Collection_Start", "1261214194212000"},
        {"Last_Collection_Finished", "1261214194213000"},
        {"Last_Collection_Duration", "123"},
        {"Average_Collection_Duration", "123"},
        {"Refresh_Interval", "60"},
        {"Number_of_Collections", "3"},
        {"Cache_Hits", "3"},
        {"Cache_Misses", "1"},
        {"Cache_Hit_Percent", "7500"},
        {"Intervals_Skipped", "2"},
    };
    EXPECT_EQ(rows[0].values, diskRow);
    // Every column, in the table's order.
    std::vector<std::string> order;
    for (int i = 0; i < PerfObjectStatus::PERF_METRIC_COUNT; ++i)
        order.push_back(PerfObjectStatus::PERF_METRICS[i].attributeName);
    EXPECT_EQ(rows[0].names, order);
    // Names are UTF-8 cells, time stamps text cells, the rest 32-bit numbers.
    for (const auto &[name, kind] : rows[0].kinds) {
        ResultMetricKind expected = RESULT_METRIC_INT32;
        if (name == "Query_Name" || name == "Object_Name") expected = RESULT_METRIC_UTF8STRING;
        if (name == "Last_Collection_Start" || name == "Last_Collection_Finished") expected = RESULT_METRIC_STRING;
        EXPECT_EQ(kind, expected) << name;
    }

    expectCells(rows[1], {{"Object_Name", "obj-Network"},
                          {"Object_Type", "4"},
                          {"Object_Status", "1"},
                          {"Error_Code", "10"},
                          {"Number_of_Collections", "5"},
                          {"Cache_Hits", "0"},
                          {"Cache_Misses", "5"},
                          {"Cache_Hit_Percent", "0"},
                          {"Last_Collection_Duration", "0"},
                          {"Refresh_Interval", "0"}});

    // Never collected: zero counters, the time-0 stamps and an average of -100.
    expectCells(rows[2], {{"Object_Name", "shell"},
                          {"Object_Type", "5"},
                          {"Last_Collection_Start", "0000000000000001"},
                          {"Last_Collection_Finished", "0000000000000001"},
                          {"Last_Collection_Duration", "0"},
                          {"Average_Collection_Duration", "-100"},
                          {"Number_of_Collections", "0"},
                          {"Cache_Hit_Percent", "0"}});
}

TEST_F(StatusGroups, EachCollectionReportsAfreshOnTheRequestingThread) {
    PerfObjectStatus *status = perfObjectStatus();
    auto *pool = add(new ThreadPoolStatus("YZF", "Thread_Pool_Status", nullptr, meta("Thread_Pool_Status")));
    StatusProvider *disk = provider("Disk", VY_PROCESS);
    EXPECT_FALSE(status->isThreadPoolEligible());
    EXPECT_FALSE(pool->isThreadPoolEligible());

    status->collectDataIfNeeded("a");
    ASSERT_EQ(currentRows(status).size(), 1u);
    EXPECT_EQ(currentRows(status)[0].values.at("Number_of_Collections"), "0");
    // Still expired right after a collection: the next request sees the new count.
    EXPECT_TRUE(status->isExpired());
    EXPECT_TRUE(pool->isExpired());
    disk->collectData("x");
    status->collectDataIfNeeded("b");
    ASSERT_EQ(currentRows(status).size(), 1u);
    EXPECT_EQ(currentRows(status)[0].values.at("Number_of_Collections"), "1");
    EXPECT_EQ(status->getPerfstats().cacheMisses, 2);
    EXPECT_EQ(status->getPerfstats().cacheHits, 0);
}

TEST_F(StatusGroups, HitPercentAndDurationsInHundredths) {
    struct Case {
        int hits, misses;
        int64_t collectionNanos;
        const char *percent, *duration;
    };
    const Case cases[] = {
        {3, 1, 1234000000, "7500", "123"}, {0, 0, 0, "0", "0"},          {0, 5, 0, "0", "0"},
        {1, 2, 10000000, "3333", "1"},     {2, 1, 999000000, "6666", "99"}, {1, 1, 290000000, "5000", "29"},
    };
    PerfObjectStatus *status = perfObjectStatus();
    StatusProvider *disk = provider("Disk", VY_PROCESS);
    for (const Case &c : cases) {
        // A fresh object each time: the figures are its own.
        queryClassList->removeClientClass(disk);
        meta("Disk")->setQuery(nullptr);
        delete disk;
        disk = provider("Disk", VY_PROCESS);
        disk->collectionNanos_ = c.collectionNanos;
        // Each miss collects (the cache has aged past its 30 s); the hits follow the last one.
        for (int i = 0; i < c.misses; ++i) {
            clock_.advance(31 * NANOS);
            disk->collectDataIfNeeded("m");
        }
        for (int i = 0; i < c.hits; ++i) disk->collectDataIfNeeded("h");

        status->collectData("req");
        const std::vector<StatusRow> rows = currentRows(status);
        ASSERT_EQ(rows.size(), 1u);
        EXPECT_EQ(rows[0].values.at("Cache_Hit_Percent"), c.percent) << c.hits << "/" << c.misses;
        EXPECT_EQ(rows[0].values.at("Last_Collection_Duration"), c.duration) << c.collectionNanos;
    }
}

TEST_F(StatusGroups, OnlyTheColumnsTheMetadataDefines) {
    // Made while the description was read, from the group's metadata: ERRCODE and ATTRGRP
    // (and a column of no status group), so two attributes in the table's order, the first
    // one the key.
    auto *subset = static_cast<ResultsManager *>(queryClassList->getClientClass("K07_Performance_Object_Status"));
    ASSERT_NE(subset, nullptr);
    EXPECT_EQ(subset->getObjectType(), VY_INTERNAL);
    EXPECT_STREQ(subset->getApplicationName(), "YZF");
    EXPECT_EQ(subset->getAttributeGroupMeta(), meta("K07_Performance_Object_Status"));
    EXPECT_EQ(meta("K07_Performance_Object_Status")->query(), subset);
    ASSERT_EQ(subset->getMetricCount(), 2);
    const Metric *first = subset->getMetricList();
    EXPECT_STREQ(first->getPortrexMetricName(), "Query_Name");
    EXPECT_STREQ(first->getMetricName(), "Query_Name");
    EXPECT_EQ(first->getRawMetricType(), STRING_DATA);
    EXPECT_EQ(first->getSize(), 100);
    EXPECT_TRUE(first->getIsKey());
    const auto *second = static_cast<const Metric *>(first->getNextElement());
    ASSERT_NE(second, nullptr);
    EXPECT_STREQ(second->getPortrexMetricName(), "Error_Code");
    EXPECT_EQ(second->getRawMetricType(), NUMERIC_DATA);
    EXPECT_EQ(second->getSize(), 4);
    EXPECT_FALSE(second->getIsKey());

    StatusProvider *network = provider("Network", VY_SNMP);
    network->error_ = OBJECT_NOT_FOUND;
    subset->collectData("req");
    const std::vector<StatusRow> rows = currentRows(subset);
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].names, (std::vector<std::string>{"Query_Name", "Error_Code"}));
    EXPECT_EQ(rows[0].values.at("Error_Code"), "2");
    // The key cell names the row.
    EXPECT_EQ(rows[0].instance, "Network");

    // Thread_Pool_Status keeps its three columns, in its table's order, and has no key.
    auto *averages = add(new ThreadPoolStatus("YZF", "Pool_Averages", nullptr, meta("Pool_Averages")));
    averages->collectData("req");
    const std::vector<StatusRow> poolRows = currentRows(averages);
    ASSERT_EQ(poolRows.size(), 1u);
    EXPECT_EQ(poolRows[0].names, (std::vector<std::string>{"Thread_Pool_Size", "Thread_Pool_Avg_Active_Threads",
                                                           "Thread_Pool_Avg_Job_Wait"}));
    EXPECT_EQ(poolRows[0].values, (std::map<std::string, std::string>{{"Thread_Pool_Size", "-1"},
                                                                      {"Thread_Pool_Avg_Active_Threads", "-100"},
                                                                      {"Thread_Pool_Avg_Job_Wait", "-100"}}));
    EXPECT_EQ(poolRows[0].instance, "");
}

TEST_F(StatusGroups, OnlyNamesWithAnUnderscoreBeforeTheGroupNameMakeAStatusGroup) {
    // The description holds Performance_Object_Status, K07_Performance_Object_Status and
    // DB_Performance_Object_Status: the last two are made while it is read.
    std::vector<std::string> listed;
    ListCursor cursor = queryClassList->getClassListCursor();
    for (cursor.setToFirst(); cursor.hasMoreElements(); cursor.setToNext())
        listed.push_back(static_cast<VYClientClass *>(cursor.getCurrentElement())->getAttributeGroup());
    EXPECT_EQ(listed, (std::vector<std::string>{"K07_Performance_Object_Status", "DB_Performance_Object_Status"}));
    EXPECT_EQ(meta("Performance_Object_Status")->query(), nullptr);
}

TEST_F(StatusGroups, ASubnodeCopyReportsItsOwnSubnode) {
    setSubnodeQuerySource(&subnodes_);
    perfObjectStatus();
    StatusProvider *disk = provider("Disk", VY_PROCESS);
    StatusProvider *database = provider("Database", VY_CUSTOM);
    StatusProvider *tablespace = provider("Tablespace", VY_CUSTOM);
    auto *subnodeStatus =
        static_cast<PerfObjectStatus *>(queryClassList->getClientClass("DB_Performance_Object_Status"));
    ASSERT_NE(subnodeStatus, nullptr);

    // db1 has copies of both subnode groups and of the status group, db2 of one group.
    StatusProvider *db1 = copyFor(database, "db1");
    copyFor(tablespace, "db1");
    auto *status1 = copyFor(subnodeStatus, "db1");
    StatusProvider *db2 = copyFor(database, "db2");
    auto *status2 = copyFor(subnodeStatus, "db2");
    auto *status3 = copyFor(subnodeStatus, "db3");
    subnodes_.lists_.erase("db3"); // its subnode is being removed
    ASSERT_NE(status1, nullptr);
    EXPECT_STREQ(status1->getSubnodeKey(), "db1");
    EXPECT_FALSE(status1->isThreadPoolEligible());
    EXPECT_EQ(status1->getMetricCount(), 3) << "attributes are shared with the master";
    db1->collectData("a");
    db1->collectData("b");
    db2->collectData("c");
    disk->collectData("d");

    status1->collectData("req");
    EXPECT_EQ(subnodes_.lockDepth_, 0) << "the lock is released after the walk";
    EXPECT_TRUE(subnodes_.lockHeldAtLookup_);
    std::vector<StatusRow> rows = currentRows(status1);
    ASSERT_EQ(instances(rows), (std::vector<std::string>{"Database", "Tablespace"}));
    EXPECT_EQ(rows[0].values.at("Object_Name"), "obj-Database@db1");
    EXPECT_EQ(rows[0].values.at("Number_of_Collections"), "2");
    EXPECT_EQ(rows[1].values.at("Object_Name"), "obj-Tablespace@db1");

    status2->collectData("req");
    rows = currentRows(status2);
    ASSERT_EQ(instances(rows), (std::vector<std::string>{"Database"}));
    EXPECT_EQ(rows[0].values.at("Object_Name"), "obj-Database@db2");
    EXPECT_EQ(rows[0].values.at("Number_of_Collections"), "1");
    EXPECT_EQ(subnodes_.lookups_, (std::vector<std::string>{"K07:db1:DB", "K07:db2:DB"}));

    // A subnode no longer managed: no rows, and the lock is released.
    status3->collectData("req");
    EXPECT_TRUE(currentRows(status3).empty());
    EXPECT_EQ(subnodes_.lockDepth_, 0);

    // Without a subnode manager a copy reports nothing; the master reports the global list,
    // where subnode groups have only their masters (left out).
    setSubnodeQuerySource(nullptr);
    status1->collectData("again");
    EXPECT_TRUE(currentRows(status1).empty());
    auto *master = static_cast<PerfObjectStatus *>(queryClassList->getClientClass("Performance_Object_Status"));
    master->collectData("req");
    EXPECT_EQ(instances(currentRows(master)), (std::vector<std::string>{"Disk"}));
}

TEST_F(StatusGroups, ThreadPoolStatusWithoutAPool) {
    auto *pool = add(new ThreadPoolStatus("YZF", "Thread_Pool_Status", nullptr, meta("Thread_Pool_Status")));
    ASSERT_EQ(pool->getMetricCount(), ThreadPoolStatus::TP_METRIC_COUNT);
    EXPECT_FALSE(pool->getMetricList()->getIsKey());
    for (int round = 0; round < 2; ++round) {
        pool->collectData("req");
        const std::vector<StatusRow> rows = currentRows(pool);
        ASSERT_EQ(rows.size(), 1u) << "one row each time";
        EXPECT_EQ(rows[0].instance, "");
        ASSERT_EQ(rows[0].names.size(), static_cast<size_t>(ThreadPoolStatus::TP_METRIC_COUNT));
        for (int i = 0; i < ThreadPoolStatus::TP_METRIC_COUNT; ++i) {
            const std::string name = ThreadPoolStatus::TP_METRICS[i].attributeName;
            EXPECT_EQ(rows[0].names[static_cast<size_t>(i)], name);
            const bool average = name.find("_Avg_") != std::string::npos;
            EXPECT_EQ(rows[0].values.at(name), average ? "-100" : "-1") << name;
            EXPECT_EQ(rows[0].kinds.at(name), RESULT_METRIC_INT32) << name;
        }
    }
}

TEST_F(StatusGroups, ThreadPoolStatusOfANewPool) {
    // The test's own pool, ended after the groups that read it: no job is submitted to it.
    pool_ = std::make_unique<ThreadPool>(5);
    auto *pool = add(new ThreadPoolStatus("YZF", "Thread_Pool_Status", pool_.get(), meta("Thread_Pool_Status")));
    pool->collectData("req");
    const std::vector<StatusRow> rows = currentRows(pool);
    ASSERT_EQ(rows.size(), 1u);
    const std::map<std::string, std::string> expected = {
        {"Thread_Pool_Size", "5"},
        {"Thread_Pool_Max_Size", "5"},
        {"Thread_Pool_Active_Threads", "0"},
        {"Thread_Pool_Avg_Active_Threads", "-100"},
        {"Thread_Pool_Min_Active_Threads", "5"},
        {"Thread_Pool_Max_Active_Threads", "0"},
        {"Thread_Pool_Queue_Length", "0"},
        {"Thread_Pool_Avg_Queue_Length", "-100"},
        {"Thread_Pool_Min_Queue_Length", "5"},
        {"Thread_Pool_Max_Queue_Length", "0"},
        {"Thread_Pool_Avg_Job_Wait", "-100"},
        {"Thread_Pool_Total_Jobs", "0"},
    };
    EXPECT_EQ(rows[0].values, expected);
}

TEST_F(StatusGroups, AThreadPoolRowWithAnUnfilledAttributeIsDiscarded) {
    char pattern[] = "/tmp/statusgroups_trace.XXXXXX";
    const int fd = mkstemp(pattern);
    ASSERT_GE(fd, 0);
    close(fd);
    const std::string spec = std::string("ERROR > ") + pattern;
    ASSERT_EQ(TRC1_Set(spec.c_str()), 0);

    auto *pool = add(new ThreadPoolStatus("YZF", "Thread_Pool_Status", nullptr, meta("Thread_Pool_Status")));
    auto extra = std::make_unique<Metric>();
    extra->setPortrexName("Thread_Pool_Colour");
    extra->setMetricName("Thread_Pool_Colour");
    pool->addMetricObject(extra.release());
    pool->collectData("req");
    TRC1_Restore();

    EXPECT_TRUE(currentRows(pool).empty());
    std::ifstream in(pattern);
    std::stringstream text;
    text << in.rdbuf();
    unlink(pattern);
    EXPECT_NE(text.str().find("Missing metrics. Skipping row. expected 13 tokens, parsed 12."), std::string::npos)
        << text.str();
}

} // namespace
