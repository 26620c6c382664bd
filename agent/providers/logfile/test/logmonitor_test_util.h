// Groups and cells for the log-monitor tests.
#ifndef AGENT_PROVIDERS_LOGFILE_TEST_LOGMONITOR_TEST_UTIL_H
#define AGENT_PROVIDERS_LOGFILE_TEST_LOGMONITOR_TEST_UTIL_H

#include "logmonitorqueryclass.h"
#include "metric.h"
#include "resultmetric.h"
#include "utf8string.h"

#include <atomic>
#include <chrono>
#include <ctime>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace logtest {

// Polls until done or the limit; true when done.
inline bool eventually(const std::function<bool()> &done,
                       std::chrono::milliseconds limit = std::chrono::seconds(5)) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
        if (done()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return done();
}

// Both clocks at the same second, stepped by the test.
class SteppedClock : public QueryClock {
public:
    timespec wallTime() const override { return timespec{seconds.load(), 0}; }
    timespec monotonicTime() const override { return timespec{seconds.load(), 0}; }
    std::atomic<time_t> seconds{1700000000};
};

inline std::string timeStampOf(time_t seconds) {
    char stamp[17];
    VYClientClass::formatTimeStamp(static_cast<long>(seconds), stamp, sizeof stamp);
    return stamp;
}

// The time stamp the group's published rows carry.
inline std::string rowTimeStamp(VYClientClass &q) {
    char stamp[17];
    q.getTimeStamp(stamp);
    return stamp;
}

struct Attribute {
    const char *name;       // attribute name
    const char *metricName; // source-side name
    RAW_METRIC_TYPE type;
};

// The group's attributes, each size bytes wide.
inline void addAttributes(LogMonitorQueryClass &q, const std::vector<Attribute> &attributes, int size = 64) {
    for (const Attribute &a : attributes) {
        auto *m = new Metric();
        m->setPortrexName(a.name);
        m->setMetricName(a.metricName);
        m->setRawMetricType(a.type);
        m->setSize(size);
        q.addMetricObject(m);
    }
}

inline std::unique_ptr<LogMonitorQueryClass> makeGroup(const char *group, const char *metafile,
                                                       const std::vector<Attribute> &attributes, bool pure,
                                                       const char *sourceAttribute = nullptr,
                                                       const char *descriptionAttribute = nullptr,
                                                       const char *application = "ZRB") {
    auto q = std::make_unique<LogMonitorQueryClass>(application, group, metafile, sourceAttribute, descriptionAttribute,
                                                    false, nullptr);
    addAttributes(*q, attributes);
    q->setPureEventBased(pure);
    return q;
}

inline std::string cellText(const ResultMetric *cell) {
    if (!cell) return "<none>";
    if (cell->isUTF8String()) return cell->getUTF8StringData()->getUTF8Value();
    if (cell->isString()) return cell->getStringValue();
    return std::to_string(cell->getRawMetricValue());
}

// The published rows' cells of one attribute, in order (the caller may hold no lock).
inline std::vector<std::string> published(LogMonitorQueryClass &q, const char *attribute) {
    std::vector<std::string> values;
    q.acquireResultsLock();
    ListCursor rows = q.getResultInstanceListCursor();
    for (rows.setToFirst(); rows.hasMoreElements(); rows.setToNext())
        values.push_back(cellText(static_cast<ResultInstance *>(rows.getCurrentElement())->getMetric(attribute)));
    q.releaseResultsLock();
    return values;
}

// The cached events' cells of one attribute, newest first.
inline std::vector<std::string> cachedEvents(LogMonitorQueryClass &q, const char *attribute) {
    std::vector<std::string> values;
    q.acquirePureCacheLock();
    ListCursor rows = q.getPureCacheCursor();
    for (rows.setToFirst(); rows.hasMoreElements(); rows.setToNext())
        values.push_back(cellText(static_cast<ResultInstance *>(rows.getCurrentElement())->getMetric(attribute)));
    q.releasePureCacheLock();
    return values;
}

// Publishes the new rows as a collection does, without its life-cycle step.
inline void publish(LogMonitorQueryClass &q) { q.updateResults(); }

} // namespace logtest

#endif
