// Test doubles of the query-core tests: a clock the test steps, a provider whose rows and
// timing the test sets, and helpers for environment settings, group metadata, reading cells
// and waiting for other threads.
#ifndef AGENT_CORE_TEST_QUERYTEST_H
#define AGENT_CORE_TEST_QUERYTEST_H

#include "configxmlparser.h"
#include "metadata.h"
#include "metric.h"
#include "resultinstance.h"
#include "resultmetric.h"
#include "resultsmanager.h"
#include "startup.h"
#include "utf8string.h"
#include "vyclientclass.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace querytest {

// A clock whose wall and monotonic readings the test sets; installed for its lifetime.
class FakeClock : public QueryClock {
public:
    FakeClock() { setQueryClock(this); }
    ~FakeClock() override { setQueryClock(nullptr); }
    FakeClock(const FakeClock &) = delete;
    FakeClock &operator=(const FakeClock &) = delete;

    timespec wallTime() const override {
        std::lock_guard<std::mutex> guard(mutex_);
        return wall_;
    }
    timespec monotonicTime() const override {
        std::lock_guard<std::mutex> guard(mutex_);
        return mono_;
    }
    void set(time_t wallSeconds, time_t monoSeconds, long nanoseconds = 0) {
        std::lock_guard<std::mutex> guard(mutex_);
        wall_ = {wallSeconds, nanoseconds};
        mono_ = {monoSeconds, nanoseconds};
    }
    // Both clocks move on by the same time.
    void advance(time_t seconds, long nanoseconds = 0) {
        std::lock_guard<std::mutex> guard(mutex_);
        for (timespec *t : {&wall_, &mono_}) {
            t->tv_sec += seconds;
            t->tv_nsec += nanoseconds;
            if (t->tv_nsec >= 1000000000L) {
                t->tv_nsec -= 1000000000L;
                ++t->tv_sec;
            }
        }
    }
    // The system clock is stepped: only the wall clock jumps.
    void stepWall(time_t seconds) {
        std::lock_guard<std::mutex> guard(mutex_);
        wall_.tv_sec += seconds;
    }

private:
    mutable std::mutex mutex_;
    timespec wall_{1700000000, 0};
    timespec mono_{5000, 0};
};

// Sets an environment variable for the test's lifetime and restores it afterwards.
class ScopedEnv {
public:
    ScopedEnv(const char *name, const char *value) : name_(name) {
        if (const char *old = getenv(name)) old_ = std::make_unique<std::string>(old);
        if (value)
            setenv(name, value, 1);
        else
            unsetenv(name);
    }
    ~ScopedEnv() {
        if (old_)
            setenv(name_.c_str(), old_->c_str(), 1);
        else
            unsetenv(name_.c_str());
    }
    ScopedEnv(const ScopedEnv &) = delete;
    ScopedEnv &operator=(const ScopedEnv &) = delete;

private:
    std::string name_;
    std::unique_ptr<std::string> old_;
};

// Puts a group into metaMap for the test's lifetime (the group owns its texts), of the
// subnode type given, if any.
class ScopedGroupMeta {
public:
    explicit ScopedGroupMeta(const char *group, const char *subnodeType = nullptr)
        : key_(strdup(group)), meta_(new AttributeGroupMeta("K07", group)) {
        if (subnodeType) meta_->setSubnodeType(strdup(subnodeType));
        metaMap.put(key_, meta_);
    }
    ~ScopedGroupMeta() {
        const char *stored = nullptr;
        metaMap.remove(key_, &stored);
        free(const_cast<char *>(stored));
        if (stored != key_) free(key_);
        delete meta_;
    }
    ScopedGroupMeta(const ScopedGroupMeta &) = delete;
    ScopedGroupMeta &operator=(const ScopedGroupMeta &) = delete;
    AttributeGroupMeta *operator->() const { return meta_; }
    AttributeGroupMeta *get() const { return meta_; }

private:
    char *key_;
    AttributeGroupMeta *meta_;
};

// One cell a test row carries: the attribute's index and its value.
struct Cell {
    enum Kind { I32, I64, U64, DBL, TEXT, UTF8 };
    Kind kind = I32;
    int64_t i = 0;
    uint64_t u = 0;
    double d = 0.0;
    std::string text = {};
    static Cell i32(int32_t v) { return {.kind = I32, .i = v}; }
    static Cell i64(int64_t v) { return {.kind = I64, .i = v}; }
    static Cell u64(uint64_t v) { return {.kind = U64, .u = v}; }
    static Cell dbl(double v) { return {.kind = DBL, .d = v}; }
    static Cell str(const char *v) { return {.kind = TEXT, .text = v}; }
    static Cell utf8(const char *v) { return {.kind = UTF8, .text = v}; }
};

// A provider whose attributes, rows and collection behaviour the test decides.
class TestProvider : public ResultsManager {
public:
    explicit TestProvider(const char *group, VY_CLIENT_CLASS_TYPE type = VY_PROCESS)
        : ResultsManager("K07", group, type) {}
    ~TestProvider() override = default;

    // Adds a collected attribute; the provider owns it.
    Metric *addAttribute(const char *name, RAW_METRIC_TYPE raw = NUMERIC_DATA, bool counter = false) {
        auto *metric = new Metric();
        metric->setPortrexName(name);
        metric->setMetricName(name);
        metric->setRawMetricType(raw);
        metric->setIsCounter(counter);
        addMetricObject(metric);
        return metric;
    }

    // The rows the next collections produce: each call of internalCollectData adds one row
    // per entry, named by its first text, with the cells in attribute order.
    struct Row {
        std::string name;
        std::vector<Cell> cells;
    };
    void setRows(std::vector<Row> rows) {
        std::lock_guard<std::mutex> guard(rowsMutex_);
        rows_ = std::move(rows);
    }

    ResultInstance *makeRow(const Row &r) {
        auto *row = new ResultInstance(r.name.empty() ? nullptr : r.name.c_str(), static_cast<int32_t>(r.cells.size()));
        Metric *metric = getMetricList();
        for (const Cell &c : r.cells) {
            switch (c.kind) {
            case Cell::I32: row->addMetric(new ResultMetric(metric, static_cast<int32_t>(c.i))); break;
            case Cell::I64: row->addMetric(new ResultMetric(metric, static_cast<int64_t>(c.i))); break;
            case Cell::U64: row->addMetric(new ResultMetric(metric, c.u)); break;
            case Cell::DBL: row->addMetric(new ResultMetric(metric, c.d)); break;
            case Cell::TEXT: row->addMetric(new ResultMetric(metric, c.text.c_str())); break;
            case Cell::UTF8: {
                auto value = std::make_unique<UTF8String>();
                value->initFromUTF8String(c.text.c_str());
                row->addMetric(new ResultMetric(metric, std::move(value)));
                break;
            }
            }
            metric = metric ? static_cast<Metric *>(metric->getNextElement()) : nullptr;
        }
        return row;
    }

    void internalCollectData(const char *) override {
        ++collections;
        if (onCollect) onCollect(*this);
        std::vector<Row> rows;
        {
            std::lock_guard<std::mutex> guard(rowsMutex_);
            rows = rows_;
        }
        for (const Row &r : rows) addResultInstance(makeRow(r));
    }
    void updateLastTime() override {
        ResultsManager::updateLastTime();
        if (onLastTime) onLastTime(*this);
    }
    void printResults() override { printResultInstances(); }
    const char *getPerfObjectName() override { return getAttributeGroup(); }
    PERF_OBJECT_STATUS getPerfObjectStatus() override { return getObjectStatus(); }
    PERF_OBJECT_ERROR_CODE getPerfErrorCode() override { return getErrorCode(); }

    // Names of the current rows, in order (results mutex).
    std::vector<std::string> currentNames() {
        std::vector<std::string> names;
        acquireResultsLock();
        ListCursor c = getResultInstanceListCursor();
        for (c.setToFirst(); c.hasMoreElements(); c.setToNext()) {
            const char *n = static_cast<ResultInstance *>(c.getCurrentElement())->getInstanceName();
            names.push_back(n ? n : "");
        }
        releaseResultsLock();
        return names;
    }
    // The current row of that name, or null (caller holds no lock: single-threaded tests).
    ResultInstance *currentRow(const std::string &name) {
        ListCursor c = getResultInstanceListCursor();
        for (c.setToFirst(); c.hasMoreElements(); c.setToNext()) {
            auto *row = static_cast<ResultInstance *>(c.getCurrentElement());
            if (row->getInstanceName() && name == row->getInstanceName()) return row;
        }
        return nullptr;
    }
    void keepUnchangedSamples(bool keep) { keepUnchangedSamples_ = keep; }

    std::atomic<int> collections{0};
    std::function<void(TestProvider &)> onCollect;
    std::function<void(TestProvider &)> onLastTime;

private:
    std::mutex rowsMutex_;
    std::vector<Row> rows_;
};

// The n-th collected cell of a row.
inline ResultMetric *cellAt(ResultInstance *row, int n) {
    ListCursor c = row->getResultMetricList();
    c.setToFirst();
    for (int i = 0; i < n && c.hasMoreElements(); ++i) c.setToNext();
    return static_cast<ResultMetric *>(c.getCurrentElement());
}

// A cell's value as text: texts as they are, numbers in decimal.
inline std::string cellText(ResultMetric *cell) {
    if (cell->isUTF8String()) return cell->getUTF8StringData()->getUTF8Value();
    if (cell->isString()) return cell->getStringValue();
    return std::to_string(cell->getMetricValue());
}

// Polls until the condition holds or ten seconds passed.
inline bool waitFor(const std::function<bool()> &condition) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

// The query classes a description file makes, read the way the agent reads it but into a
// list of their own, so that the process's list is left as it was; the caller owns them.
inline std::vector<std::unique_ptr<VYClientClass>> readDescriptionFile(const std::string &path) {
    VYClientClassList list;
    VYClientClassList *saved = queryClassList;
    queryClassList = &list;
    const bool read = initFromFile(path.c_str());
    queryClassList = saved;
    EXPECT_TRUE(read) << path;
    std::vector<std::unique_ptr<VYClientClass>> classes;
    while (VYClientClass *first = list.getFirst()) {
        list.removeClientClass(first);
        classes.emplace_back(first);
    }
    return classes;
}

// The first query class of a description file as the kind the test expects; null when there
// is none or it is of another kind.
template <typename Group> std::unique_ptr<Group> firstGroupOf(const std::string &path) {
    std::vector<std::unique_ptr<VYClientClass>> classes = readDescriptionFile(path);
    if (classes.empty() || !dynamic_cast<Group *>(classes.front().get())) return nullptr;
    return std::unique_ptr<Group>(static_cast<Group *>(classes.front().release()));
}

// A one-shot gate: wait() blocks until open().
class Gate {
public:
    void open() {
        std::lock_guard<std::mutex> guard(mutex_);
        open_ = true;
        cv_.notify_all();
    }
    void wait() {
        std::unique_lock<std::mutex> guard(mutex_);
        cv_.wait(guard, [this] { return open_; });
    }

private:
    std::mutex mutex_;
    std::condition_variable cv_;
    bool open_ = false;
};

} // namespace querytest

#endif
