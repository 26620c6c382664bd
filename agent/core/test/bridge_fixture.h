// What the request bridge and row hand-over tests share: the tables of bridge/agent.xml read
// by the real description reader, a test provider whose rows the test sets, and requests
// made the way the framework makes them (through the table manager, with a row sink), whose
// rows are read back through the framework's own column description and row text.
#ifndef AGENT_CORE_TEST_BRIDGE_FIXTURE_H
#define AGENT_CORE_TEST_BRIDGE_FIXTURE_H

#include "agf_framework.h"
#include "agf_requests.h"
#include "applparsers.h"
#include "configmap.h"
#include "configxmlparser.h"
#include "genericagent.h"
#include "metadata.h"
#include "metric.h"
#include "resultinstance.h"
#include "resultmetric.h"
#include "resultsmanager.h"
#include "startup.h"
#include "utf8string.h"
#include "xmlconfigparser.h"
#include "ywn.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <variant>
#include <vector>

// The element parsers register themselves before main; naming them here links them in (one
// copy however many source files of a test program include this header).
[[gnu::used]] inline XMLConfigParser *bridgeTestParsers[] = {&applicationXMLConfigParser, &metadataXMLConfigParser};

namespace bridgetest {

// One attribute of a test provider, in definition order.
struct AttributeSpec {
    const char *name;
    RAW_METRIC_TYPE type = NUMERIC_DATA;
    bool hidden = false;
    bool derived = false;
    int32_t scale = 0;
    const char *formula = nullptr; // a derived attribute with this formula
    bool intervalBased = false;
};

// One cell value: 32-bit, 64-bit, unsigned 64-bit, double, plain text or UTF-8 text.
struct Utf8 {
    std::string text;
};
using Value = std::variant<int32_t, int64_t, uint64_t, double, const char *, Utf8>;

// A provider whose collection appends the rows the test set.
class TestProvider : public ResultsManager {
public:
    TestProvider(const char *group, std::vector<AttributeSpec> attributes)
        : ResultsManager("K07", group, VY_INTERNAL) {
        for (const AttributeSpec &spec : attributes) {
            auto *metric = new Metric();
            metric->setPortrexName(spec.name);
            metric->setMetricName(spec.name);
            metric->setRawMetricType(spec.type);
            metric->setIsHidden(spec.hidden);
            metric->setScale(spec.scale);
            if (spec.formula) {
                metric->setExpression(XMLConfigParser::parseExpression(spec.formula));
                metric->setExpressionFormula(spec.formula);
                metric->setIntervalBased(spec.intervalBased);
            } else if (spec.derived) {
                metric->operator_ = '+';
            }
            addMetricObject(metric);
            (spec.derived || spec.formula ? derived_ : collected_).push_back(metric);
        }
    }

    // A row of collected cells (in order) and derived cells (in order), not yet anywhere.
    ResultInstance *makeRow(const std::vector<Value> &cells, const std::vector<Value> &derivedCells = {},
                            int expectedCells = -1) const {
        auto *row = new ResultInstance("row", expectedCells >= 0 ? expectedCells : static_cast<int32_t>(cells.size()));
        for (size_t i = 0; i < cells.size(); ++i) row->addMetric(cell(collected_.at(i), cells[i]));
        for (size_t i = 0; i < derivedCells.size(); ++i) row->addDerivedMetric(cell(derived_.at(i), derivedCells[i]));
        return row;
    }

    // Makes rows the current set, as a finished collection does.
    void publish(const std::vector<ResultInstance *> &rows) {
        for (ResultInstance *row : rows) addResultInstance(row);
        updateResults();
    }

    // Rows each collection appends (built anew for every collection).
    std::function<std::vector<ResultInstance *>(const TestProvider &)> rows;
    int collections = 0;

    void internalCollectData(const char *) override {
        ++collections;
        if (rows)
            for (ResultInstance *row : rows(*this)) addResultInstance(row);
    }
    const char *getPerfObjectName() override { return getAttributeGroup(); }
    PERF_OBJECT_STATUS getPerfObjectStatus() override { return PERF_OBJECT_ACTIVE; }
    PERF_OBJECT_ERROR_CODE getPerfErrorCode() override { return OBJECT_ACTIVE; }
    void printResults() override {}

private:
    static ResultMetric *cell(const Metric *metric, const Value &value) {
        if (auto *v = std::get_if<int32_t>(&value)) return new ResultMetric(metric, *v);
        if (auto *v = std::get_if<int64_t>(&value)) return new ResultMetric(metric, *v);
        if (auto *v = std::get_if<uint64_t>(&value)) return new ResultMetric(metric, *v);
        if (auto *v = std::get_if<double>(&value)) return new ResultMetric(metric, *v);
        if (auto *v = std::get_if<const char *>(&value)) return new ResultMetric(metric, *v);
        auto text = std::make_unique<UTF8String>();
        text->initFromUTF8String(std::get<Utf8>(value).text.c_str());
        return new ResultMetric(metric, std::move(text));
    }

    std::vector<const Metric *> collected_;
    std::vector<const Metric *> derived_;
};

// A wall clock standing still at a given time (the monotonic clock runs on).
class FixedWallClock : public QueryClock {
public:
    explicit FixedWallClock(time_t seconds) : seconds_(seconds) {}
    timespec wallTime() const override { return {seconds_, 0}; }
    timespec monotonicTime() const override {
        timespec now{};
        clock_gettime(CLOCK_MONOTONIC, &now);
        return now;
    }

private:
    time_t seconds_;
};

// A request made through a table manager as the framework makes it, in the manager's list of
// active requests until it is destroyed.
class TestRequest {
public:
    TestRequest(GenericAgentManager *manager, int sampleType,
                const std::function<void(RequestDetail &)> &setUp = {}, const std::string &name = "request")
        : sink_(std::make_unique<agf::RowSink>(agf::Framework::instance())) {
        auto detail = std::make_unique<RequestDetail>();
        detail->applicationName = manager->ApplicationName();
        detail->tableName = manager->TableName();
        detail->sampleType = sampleType;
        if (setUp) setUp(*detail);
        auto context = std::make_unique<ContextInfo>();
        context->name = name;
        context->sink = sink_.get();
        std::string error;
        active_ = agf::ActiveRequest::start(*manager, std::move(detail), std::move(context), error);
        EXPECT_TRUE(active_) << error;
        std::string describeError;
        EXPECT_TRUE(agf::describeTable(*manager, columns_, describeError)) << describeError;
    }

    GenericAgent &agent() { return dynamic_cast<GenericAgent &>(active_->request()); }
    // The rows sent to the consumer since the last call, as text lines (tab-separated).
    std::vector<std::string> received() {
        std::vector<std::string> lines;
        for (const std::string &row : sink_->takeAll()) {
            std::string line, error;
            EXPECT_TRUE(agf::formatRow(columns_, row, line, error)) << error;
            lines.push_back(line);
        }
        return lines;
    }
    // The rows sent to the consumer since the last call, as the request packed them.
    std::vector<std::string> receivedRows() { return sink_->takeAll(); }
    // Dispatches what the request holds and returns it as text lines.
    std::vector<std::string> dispatched() {
        agent().Dispatch();
        agent().ClearCount();
        return received();
    }
    // The consumer stops taking rows.
    void closeSink() { sink_->close(); }
    std::string header() const { return agf::headerLine(columns_); }

private:
    std::unique_ptr<agf::RowSink> sink_; // outlives the request
    std::unique_ptr<agf::ActiveRequest> active_;
    std::vector<agf::Column> columns_;
};

// Reads bridge/agent.xml for every test and frees its groups afterwards.
class BridgeTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(initFromFile(TEST_SOURCE_DIR "/bridge/agent.xml")); }
    void TearDown() override {
        setQueryClock(nullptr);
        deleteAllAttributeGroupMeta();
        delete configMap;
        configMap = nullptr;
    }

    static AttributeGroupMeta *group(const char *name) {
        return static_cast<AttributeGroupMeta *>(metaMap.get(name));
    }
    // Links the provider with its group and registers the group's table, as the loader does.
    static GenericAgentManager *link(TestProvider &provider) {
        AttributeGroupMeta *meta = group(provider.getAttributeGroup());
        EXPECT_NE(meta, nullptr) << provider.getAttributeGroup();
        if (!meta) return nullptr;
        meta->setQuery(&provider);
        provider.setAttributeGroupMeta(meta);
        return newGenericAgent(meta->applName(), meta->tableName(), meta);
    }
};

// The blank-padded text of a column, as the row holds it.
inline std::string padded(const std::string &text, size_t width) {
    std::string column = text.substr(0, width);
    column.resize(width, ' ');
    return column;
}

} // namespace bridgetest

#endif
