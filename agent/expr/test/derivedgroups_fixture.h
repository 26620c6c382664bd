// Shared by the filter, rollup and join tests: a query-class list with test providers, a
// subnode directory of the test's own copies, and readers of published rows.
#ifndef AGENT_EXPR_TEST_DERIVEDGROUPS_FIXTURE_H
#define AGENT_EXPR_TEST_DERIVEDGROUPS_FIXTURE_H

#include "../../core/test/querytest.h"
#include "derivedsubnodes.h"
#include "utf8string.h"

#include <chrono>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace derivedtest {

using querytest::Cell;
using querytest::TestProvider;
using Rows = std::vector<std::vector<std::string>>;

inline std::string cellText(const ResultMetric *cell) {
    switch (cell->getValueKind()) {
    case RESULT_METRIC_INT32: return std::to_string(cell->getMetricValue());
    case RESULT_METRIC_INT64: return std::to_string(cell->getMetricValue64());
    case RESULT_METRIC_UINT64: return std::to_string(cell->getMetricValueU64());
    case RESULT_METRIC_DOUBLE: return std::to_string(cell->getMetricValueDouble());
    case RESULT_METRIC_STRING: return cell->getStringValue() ? cell->getStringValue() : "";
    case RESULT_METRIC_UTF8STRING: {
        const UTF8String *v = cell->getUTF8StringData();
        return v && v->getUTF8Value() ? v->getUTF8Value() : "";
    }
    }
    return "?";
}

// Every current row as "name=value" texts, collected cells then derived ones.
inline Rows rowsOf(ResultsManager *group) {
    Rows rows;
    group->acquireResultsLock();
    ListCursor c = group->getResultInstanceListCursor();
    for (c.setToFirst(); c.hasMoreElements(); c.setToNext()) {
        auto *row = static_cast<ResultInstance *>(c.getCurrentElement());
        std::vector<std::string> cells;
        ListCursor m = row->getResultMetricList();
        for (m.setToFirst(); m.hasMoreElements(); m.setToNext()) {
            auto *cell = static_cast<ResultMetric *>(m.getCurrentElement());
            cells.push_back(std::string(cell->getPortrexMetricName() ? cell->getPortrexMetricName() : "") + "=" +
                            cellText(cell));
        }
        ListIterator d = row->getDerivedIterator();
        while (d.hasNext()) {
            auto *cell = static_cast<ResultMetric *>(d.next());
            cells.push_back(std::string(cell->getPortrexMetricName() ? cell->getPortrexMetricName() : "") + "=" +
                            cellText(cell));
        }
        rows.push_back(cells);
    }
    group->releaseResultsLock();
    return rows;
}

// A subnode directory of the test's own copies, keyed by group and subnode key.
class FakeDirectory : public DerivedSubnodes::Directory {
public:
    FakeDirectory() { DerivedSubnodes::setDirectory(this); }
    ~FakeDirectory() override { DerivedSubnodes::setDirectory(nullptr); }
    void acquireLock() override { lock.lock(); }
    void releaseLock() override { lock.unlock(); }
    VYClientClass *getSubnodeQueryClassByKey(const char *key, AttributeGroupMeta *meta) override {
        if (!key || !meta || !meta->subnodeType()) return nullptr;
        for (auto &[group, copies] : copies_)
            if (group == meta->tableName())
                for (VYClientClass *copy : copies)
                    if (copy->getSubnodeKey() && std::string(copy->getSubnodeKey()) == key) return copy;
        return nullptr;
    }
    List *getAllSubnodeQueryClasses(const char *group) override {
        auto it = copies_.find(group ? group : "");
        if (it == copies_.end() || it->second.empty()) return nullptr;
        auto *list = new List();
        for (VYClientClass *copy : it->second) list->add(copy);
        return list;
    }
    // Call with the lock held when other threads run.
    void add(VYClientClass *copy) { copies_[copy->getAttributeGroup()].push_back(copy); }
    void remove(VYClientClass *copy) {
        auto &v = copies_[copy->getAttributeGroup()];
        for (auto it = v.begin(); it != v.end(); ++it)
            if (*it == copy) {
                v.erase(it);
                break;
            }
    }
    std::recursive_mutex lock;

private:
    std::map<std::string, std::vector<VYClientClass *>> copies_;
};

// A query-class list installed as the agent's for the test, and a clock that collect()
// moves past the sources' cache time-to-live.
class DerivedGroupsTest : public ::testing::Test {
protected:
    void SetUp() override {
        oldList_ = queryClassList;
        queryClassList = &list_;
    }
    void TearDown() override {
        while (list_.getFirst()) list_.removeClientClass(list_.getFirst());
        owned_.clear();
        queryClassList = oldList_;
    }
    template <typename T> T *own(T *queryObject) {
        owned_.emplace_back(queryObject);
        return queryObject;
    }
    template <typename T> T *add(T *queryObject) {
        list_.addClientClass(own(queryObject));
        return queryObject;
    }
    TestProvider *provider(const char *group, std::vector<const char *> attributes,
                           std::vector<TestProvider::Row> rows, VY_CLIENT_CLASS_TYPE type = VY_PROCESS) {
        auto *p = add(new TestProvider(group, type));
        for (const char *a : attributes) p->addAttribute(a);
        p->setRows(std::move(rows));
        return p;
    }
    // One collection with the cached rows of every source stale.
    void collect(VYClientClass *group) {
        clock_.advance(60);
        group->collectData(nullptr);
    }
    // Runs f on a thread and fails (instead of hanging) when it does not end in time.
    static void finishesWithin(double seconds, std::function<void()> f) {
        auto done = std::async(std::launch::async, std::move(f));
        ASSERT_EQ(done.wait_for(std::chrono::duration<double>(seconds)), std::future_status::ready)
            << "deadlocked";
        done.get();
    }

    querytest::FakeClock clock_;
    VYClientClassList list_;
    VYClientClassList *oldList_ = nullptr;
    std::vector<std::unique_ptr<VYClientClass>> owned_;
};

} // namespace derivedtest

#endif
