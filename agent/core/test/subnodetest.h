// A provider with subnode copies for the tests: the master makes a copy per subnode
// (subnodeCopy), and every copy produces the rows and takes the time the test sets for its
// subnode key.
#ifndef AGENT_CORE_TEST_SUBNODETEST_H
#define AGENT_CORE_TEST_SUBNODETEST_H

#include "querytest.h"

#include <atomic>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

namespace subnodetest {

using querytest::Cell;

class SubnodeTestProvider : public ResultsManager {
public:
    using Row = querytest::TestProvider::Row;

    explicit SubnodeTestProvider(const char *group, VY_CLIENT_CLASS_TYPE type = VY_SHELL)
        : ResultsManager("K07", group, type), master_(this) {}
    // A copy for the subnode: shares the master's attributes and behaviour.
    SubnodeTestProvider(SubnodeTestProvider *master, const char *subnodeKey)
        : ResultsManager(master, subnodeKey), master_(master) {}
    ~SubnodeTestProvider() override {
        if (master_ != this) ++master_->copiesDeleted;
    }

    VYClientClass *subnodeCopy(const char *subnodeKey, VYClientClassList *) override {
        if (!makesCopies) return nullptr;
        ++copiesMade;
        return new SubnodeTestProvider(this, subnodeKey);
    }

    Metric *addAttribute(const char *name, RAW_METRIC_TYPE raw = NUMERIC_DATA) {
        auto *metric = new Metric();
        metric->setPortrexName(name);
        metric->setMetricName(name);
        metric->setRawMetricType(raw);
        addMetricObject(metric);
        return metric;
    }

    // The rows of one subnode (the master collects with an empty key).
    void setRows(std::function<std::vector<Row>(const std::string &key)> rows) {
        std::lock_guard<std::mutex> guard(master_->mutex_);
        master_->rowsFor_ = std::move(rows);
    }
    // Runs at the start of every collection of the master or a copy (timing, gates).
    void setOnCollect(std::function<void(SubnodeTestProvider &)> hook) {
        std::lock_guard<std::mutex> guard(master_->mutex_);
        master_->onCollect_ = std::move(hook);
    }

    ResultInstance *makeRow(const Row &r) {
        auto *row = new ResultInstance(r.name.empty() ? nullptr : r.name.c_str(), static_cast<int32_t>(r.cells.size()));
        Metric *metric = getMetricList();
        for (const Cell &c : r.cells) {
            if (c.kind == Cell::TEXT) {
                row->addMetric(new ResultMetric(metric, c.text.c_str()));
            } else if (c.kind == Cell::UTF8) {
                auto value = std::make_unique<UTF8String>();
                value->initFromUTF8String(c.text.c_str());
                row->addMetric(new ResultMetric(metric, std::move(value)));
            } else {
                row->addMetric(new ResultMetric(metric, static_cast<int32_t>(c.i)));
            }
            metric = metric ? static_cast<Metric *>(metric->getNextElement()) : nullptr;
        }
        return row;
    }

    void internalCollectData(const char *) override {
        ++collections;
        std::function<std::vector<Row>(const std::string &)> rows;
        std::function<void(SubnodeTestProvider &)> hook;
        {
            std::lock_guard<std::mutex> guard(master_->mutex_);
            rows = master_->rowsFor_;
            hook = master_->onCollect_;
        }
        if (hook) hook(*this);
        if (!rows) return;
        for (const Row &r : rows(getSubnodeKey() ? getSubnodeKey() : "")) addResultInstance(makeRow(r));
    }
    List *getQueryReferences() override {
        if (references.empty()) return nullptr;
        auto *list = new List();
        for (VYClientClass *q : references) list->add(q);
        return list;
    }
    void printResults() override { printResultInstances(); }
    const char *getPerfObjectName() override { return getAttributeGroup(); }
    PERF_OBJECT_STATUS getPerfObjectStatus() override { return getObjectStatus(); }
    PERF_OBJECT_ERROR_CODE getPerfErrorCode() override { return getErrorCode(); }

    SubnodeTestProvider *master() const { return master_; }

    std::atomic<int> collections{0};
    std::atomic<int> copiesMade{0};    // on the master
    std::atomic<int> copiesDeleted{0}; // on the master
    bool makesCopies = true;
    std::vector<VYClientClass *> references; // what getQueryReferences reports

private:
    SubnodeTestProvider *master_;
    std::mutex mutex_;
    std::function<std::vector<Row>(const std::string &)> rowsFor_;
    std::function<void(SubnodeTestProvider &)> onCollect_;
};

} // namespace subnodetest

#endif
