// Fixtures of the function tests: a real query object of a test group, rows with typed
// cells, tree builders, and an evaluator that runs collections against one expression-data
// map the way the query core does.
#ifndef AGENT_EXPR_TEST_STATS_FIXTURE_H
#define AGENT_EXPR_TEST_STATS_FIXTURE_H

#include "expression.h"
#include "expression_fixture.h"
#include "functions.h"
#include "hashmap.h"
#include "list.h"
#include "metadata.h"
#include "metric.h"
#include "resultinstance.h"
#include "resultmetric.h"
#include "resultsmanager.h"
#include "startup.h"
#include "ywn.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <initializer_list>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <unistd.h>
#include <utility>
#include <variant>
#include <vector>

namespace fixture {

// A provider that collects nothing: the query core's settings are all the tests need.
class TestGroup : public ResultsManager {
public:
    explicit TestGroup(const char *group) : ResultsManager("K07", group, static_cast<VY_CLIENT_CLASS_TYPE>(5)) {}
    void internalCollectData(const char *) override {}
    const char *getPerfObjectName() override { return getAttributeGroup(); }
    PERF_OBJECT_STATUS getPerfObjectStatus() override { return PERF_OBJECT_ACTIVE; }
    PERF_OBJECT_ERROR_CODE getPerfErrorCode() override { return OBJECT_ACTIVE; }
    void printResults() override {}
};

// ---- tree builders (the parser's way: malloc'd names, owned argument lists)

inline Expression *attr(const char *name) { return new AttributeExpression(strdup(name)); }
inline Expression *num(int value) { return new NumberExpression(std::to_string(value).c_str()); }
inline Expression *dbl(double value) { return new NumberExpression(value); }
inline Expression *text(const char *value) { return new StringExpression((std::string("\"") + value + "\"").c_str()); }
inline Expression *call(const char *name, std::initializer_list<Expression *> arguments = {}) {
    auto *list = new List();
    for (Expression *argument : arguments) list->add(argument);
    return new FunctionExpression(strdup(name), list);
}

// ---- rows

using CellValue = std::variant<int32_t, int64_t, uint64_t, double, std::string>;

// Keeps the attribute definitions that cells are made from.
class RowFactory {
public:
    ResultInstance *make(const char *instance, const std::vector<std::pair<std::string, CellValue>> &cells) {
        auto *row = new ResultInstance(instance, static_cast<int32_t>(cells.size()));
        for (const auto &[name, value] : cells) {
            const Metric *metric = metricFor(name);
            if (const auto *v = std::get_if<int32_t>(&value)) row->addMetric(new ResultMetric(metric, *v));
            if (const auto *v = std::get_if<int64_t>(&value)) row->addMetric(new ResultMetric(metric, *v));
            if (const auto *v = std::get_if<uint64_t>(&value)) row->addMetric(new ResultMetric(metric, *v));
            if (const auto *v = std::get_if<double>(&value)) row->addMetric(new ResultMetric(metric, *v));
            if (const auto *v = std::get_if<std::string>(&value)) row->addMetric(new ResultMetric(metric, v->c_str()));
        }
        return row;
    }

private:
    const Metric *metricFor(const std::string &name) {
        auto &slot = metrics_[name];
        if (!slot) {
            slot = std::make_unique<Metric>();
            slot->setPortrexName(name.c_str());
            slot->setMetricName(name.c_str());
        }
        return slot.get();
    }
    std::map<std::string, std::unique_ptr<Metric>> metrics_;
};

// ---- evaluation

// One formula with its expression-data map, evaluated like a derived attribute.
class Formula {
public:
    explicit Formula(Expression *tree, ResultsManager *group = nullptr) : tree_(tree), storage_(new HashMap()) {
        data_.queryClass = group;
    }
    ~Formula() { ResultsManager::deleteMetricStorage(storage_); }
    Formula(const Formula &) = delete;
    Formula &operator=(const Formula &) = delete;

    // Evaluates the tree for the row under derivedCalculateLock.
    Expression *eval(ResultInstance *row, StorageBehavior behaviour = STORAGE_COLLECTION, int64_t time = 0,
                     const char *requestId = nullptr) {
        data_.sampleTime = time;
        data_.storageBehavior = behaviour;
        data_.requestId = requestId;
        if (!derivedCalculateLock.initialized) initGlobalDerivedLock();
        SVC1_GetLock(&derivedCalculateLock);
        tree_->calculate(nullptr, row, storage_, &data_);
        SVC1_ReleaseLock(&derivedCalculateLock);
        return tree_.get();
    }
    Expression *tree() const { return tree_.get(); }
    HashMap *storage() const { return storage_; }

private:
    std::unique_ptr<Expression> tree_;
    HashMap *storage_;
    ExpressionData data_;
};

// The samples of a list value, in list order.
inline std::vector<double> samplesOf(const Expression *node) {
    std::vector<double> out;
    const List *list = node->getList();
    if (!list) return out;
    for (int i = 0; i < list->getCount(); ++i) out.push_back(*static_cast<const double *>(list->get(i)));
    return out;
}

// Captures the whole trace of a block in a file and returns its text.
class TraceCapture : public exprtest::TraceCapture {
public:
    TraceCapture() : exprtest::TraceCapture("ALL") {}
};

} // namespace fixture

#endif
