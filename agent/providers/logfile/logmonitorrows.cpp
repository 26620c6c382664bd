// A log-monitor group's rows from the engine's records, and the engine's data and status
// callbacks that hand them over.
#include "logmonitorqueryclass.h"

#include "configmap.h"
#include "cstringhelpers.h"
#include "logengine.h"
#include "logmonitor_internal.h"
#include "metadata.h"
#include "metric.h"
#include "nvqemitter.h"
#include "resultmetric.h"
#include "rwgconfig.h"
#include "rwgformat.h"
#include "threadstart.h"
#include "utf8string.h"
#include "utilities.h"
#include "ywn.h"

#include <dirent.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <thread>
#include <typeinfo>
#include <unordered_map>
#include <vector>


using logmonitor::EngineCallbackScope;
using logmonitor::startsWith;
using logmonitor::wallSeconds;

namespace {

constexpr const char *kEventAttribute = "NVQEvent";
constexpr const char *kClassSlot = "__RWG_Class_Slot";
constexpr const char *kDiscardClass = "*DISCARD*";

} // namespace

// ---- rows from records ---------------------------------------------------------------------

const std::shared_ptr<const std::string> &LogMonitorResultInstance::sharedSource(const char *source) {
    thread_local std::shared_ptr<const std::string> last;
    const char *text = source ? source : "";
    // One pass over both texts (the source's text has no NUL).
    if (!last || strcmp(last->c_str(), text) != 0) last = std::make_shared<const std::string>(text);
    return last;
}

namespace {

// The rows a thread's event caches let go, for its next rows.
constexpr size_t kKeptRows = 4;
thread_local std::vector<std::unique_ptr<LogMonitorResultInstance>> keptRows;

} // namespace

std::unique_ptr<LogMonitorResultInstance> LogMonitorResultInstance::make(int32_t expectedMetricCount,
                                                                         const char *source) {
    if (keptRows.empty()) return std::make_unique<LogMonitorResultInstance>(expectedMetricCount, source);
    std::unique_ptr<LogMonitorResultInstance> row = std::move(keptRows.back());
    keptRows.pop_back();
    row->recycle(expectedMetricCount);
    const std::shared_ptr<const std::string> &shared = sharedSource(source);
    if (row->source_ != shared) row->source_ = shared;
    return row;
}

void LogMonitorResultInstance::keepForReuse(ResultInstance *row) {
    if (row && typeid(*row) == typeid(LogMonitorResultInstance) && keptRows.size() < kKeptRows) {
        keptRows.emplace_back(static_cast<LogMonitorResultInstance *>(row));
        return;
    }
    delete row;
}

void LogMonitorQueryClass::setInstanceData(const WPAP_Pair *pairs, int pairCount, const char *source,
                                           const char *sourceDescription) {
    TRC1_FUNCTION();
    if (isZombie()) return;
    // RWG mode: the configuration and emitter stay while this record uses them.
    std::shared_lock<std::shared_mutex> rwgUse(rwgUseMutex_, std::defer_lock);
    if (rwg_) rwgUse.lock();
    const RWGConfig *config = rwg_ ? rwgConfig_.get() : nullptr;
    NVQEmitter *emitter = rwg_ ? emitter_.get() : nullptr;
    const bool pure = isPureEventBased();
    const char *from = orEmpty(source);
    if (pairCount < 0 || !pairs) pairCount = 0;
    if (!pure) {
        std::lock_guard<std::mutex> guard(newResultsMutex());
        if (isNewResultInstanceListComplete(from)) {
            // A new sample begins: the rows carry the time it began.
            clearResultOfSource(from, false);
            setRowTimeStamp(wallSeconds());
        }
    }
    const int attributeCount = getMetricCount();
    std::unique_ptr<LogMonitorResultInstance> row = LogMonitorResultInstance::make(attributeCount, from);
    int expected = (sourceMapAttribute_.empty() ? 0 : 1) + (sourceDescMapAttribute_.empty() ? 0 : 1);
    if (config) {
        ListCursor metrics = getMetricCursor();
        for (metrics.setToFirst(); metrics.hasMoreElements(); metrics.setToNext())
            if (isRWGSpecialMetric(static_cast<const Metric *>(metrics.getCurrentElement()))) ++expected;
    }
    const bool countFits = expected + pairCount == attributeCount;
    bool reject = false;
    // The status this record gives, set once the record is kept (a discarded event changes nothing).
    bool setStatus = false;
    PERF_OBJECT_STATUS status = PERF_OBJECT_ACTIVE;
    bool setCode = false;
    PERF_OBJECT_ERROR_CODE code = OBJECT_ACTIVE;
    if (countFits) {
        setStatus = setCode = true;
    } else if (pure || pairCount > 0) {
        setCode = true;
        code = ATTRIBUTE_COUNT_MISMATCH;
        setStatus = true;
        if (pairCount == 0) {
            status = PERF_OBJECT_INACTIVE;
            reject = true;
        }
    }
    const char *remoteHost = nullptr;
    if (config)
        for (int i = 0; i < pairCount; ++i)
            if (sameText(pairs[i].name, "RemoteHost")) {
                remoteHost = pairs[i].value;
                break;
            }
    const char *pipe = config ? config->getSyslogPipeName() : nullptr;
    bool hasSpecial = false;
    int format = -1;
    std::unique_ptr<RWGSlotMap> slotMap;
    std::string eventText;
    bool hasEventText = false;
    if (!reject && (pairCount > 0 || countFits)) {
        int nextPair = 0;
        ListCursor metrics = getMetricCursor();
        for (metrics.setToFirst(); metrics.hasMoreElements(); metrics.setToNext()) {
            const auto *metric = static_cast<const Metric *>(metrics.getCurrentElement());
            if (metric->getMetricType() != 0) continue;
            const char *name = metric->getPortrexMetricName();
            const RAW_METRIC_TYPE type = metric->getRawMetricType();
            if (config && isRWGSpecialMetric(metric)) {
                // Filled from the event's slots below.
                hasSpecial = true;
                if (sendQVXEvents_) {
                    if (type == STRING_DATA) {
                        auto empty = std::make_unique<UTF8String>();
                        empty->initFromUTF8String("");
                        row->addMetric(new ResultMetric(metric, std::move(empty)));
                    } else {
                        row->addMetric(new ResultMetric(metric, static_cast<int64_t>(0)));
                    }
                }
                continue;
            }
            const char *value = nullptr;
            if (!sourceMapAttribute_.empty() && sameText(name, sourceMapAttribute_.c_str())) {
                value = faultlstLog_.empty() ? from : faultlstLog_.c_str();
            } else if (!sourceDescMapAttribute_.empty() && sameText(name, sourceDescMapAttribute_.c_str())) {
                value = orEmpty(sourceDescription);
                if (pipe && startsWith(value, pipe))
                    value = "SysLogD";
                else if (logNameIsBasename_.load())
                    if (const char *slash = strrchr(value, '/')) value = slash + 1;
            } else if (nextPair < pairCount) {
                const WPAP_Pair &pair = pairs[nextPair++];
                if (!sameText(pair.name, metric->getMetricName())) {
                    TRC1(TRC1_ERROR, "Value %s of table %s does not match attribute %s", orNullInParens(pair.name),
                         tableName_.c_str(), orNullInParens(metric->getMetricName()));
                    setCode = true;
                    code = ATTRIBUTE_NAME_MISMATCH;
                    reject = true;
                    break;
                }
                value = pair.value;
            } else {
                TRC1(TRC1_ERROR, "No value for attribute %s of table %s", orNullInParens(name), tableName_.c_str());
                value = "";
            }
            if (type == STRING_DATA || type == PREVIOUS_STRING_DATA || type == VALUE_CHANGED) {
                if (config) {
                    auto text = std::make_unique<UTF8String>();
                    const bool isEvent = sameText(name, kEventAttribute);
                    if (isEvent) slotMap = std::make_unique<RWGSlotMap>();
                    std::string expanded = expandForRWG(*config, orEmpty(value), sourceDescription, &format, isEvent,
                                                        remoteHost, isEvent ? slotMap.get() : nullptr);
                    if (isEvent) {
                        if (slotMap->hasClass && slotMap->eventClass == kDiscardClass) {
                            TRC1(TRC1_DETAIL, "Event of class %s dropped", kDiscardClass);
                            return;
                        }
                        eventText = expanded;
                        hasEventText = true;
                        if (!includeNVQEventAttribute_.load()) expanded.clear();
                    }
                    text->initFromUTF8String(expanded.c_str());
                    row->addMetric(new ResultMetric(metric, std::move(text)));
                } else if (ResultMetric *cell = row->takeSpareCell()) {
                    cell->refillUTF8(metric, orEmpty(value));
                    row->addMetric(cell);
                } else {
                    auto text = std::make_unique<UTF8String>();
                    text->initFromUTF8String(orEmpty(value));
                    row->addMetric(new ResultMetric(metric, std::move(text)));
                }
            } else {
                row->addMetric(parseNumericString(metric, value ? value : "0"));
            }
        }
    }
    if (setStatus) setObjectStatus(status);
    if (setCode) setPerfErrorCode(code);
    if (config && sendQVXEvents_ && hasSpecial) mapRWGCustomSlots(*config, row.get(), format, slotMap.get());
    if (!pure) updateReceivedForSource(from);
    if (reject) {
        setObjectStatus(PERF_OBJECT_INACTIVE);
        return;
    }
    if (pure) {
        if (emitter && sendNVQEvents_) {
            if (hasEventText)
                emitter->sendEvent(eventText.c_str());
            else
                TRC1(TRC1_ERROR, "Record of table %s carries no %s text to send", tableName_.c_str(), kEventAttribute);
        }
        if (sendQVXEvents_) sendEventData(row.release(), true, STORAGE_COLLECTION);
        return;
    }
    std::lock_guard<std::mutex> guard(newResultsMutex());
    if (pairCount == 0 && !countFits) {
        // A blank record ends the source's sample.
        sources_[from].lastRecordTime = 0;
        return;
    }
    sources_[from].lastRecordTime = wallSeconds();
    addResultInstance(row.release(), false);
    // A sample that never ends (a file written without a pause of 2 s) is bounded: its oldest
    // rows go first.
    while (getNewResultInstanceCount() > sampleRowLimit_) {
        ListCursor rows = getNewResultInstanceListCursor();
        rows.setToFirst();
        removeNewResultInstance(static_cast<ResultInstance *>(rows.getCurrentElement()), false);
        droppedSampleRows_.fetch_add(1);
    }
}

// ---- callbacks ---------------------------------------------------------------------------------

int dataCallbackFunc(const char * /*application*/, const char *tableName, const char *source,
                     const char *sourceDescription, const WPAP_Pair *pairs, int pairCount) {
    TRC1_FUNCTION();
    const EngineCallbackScope inFlight;
    if (TRC1_ON(TRC1_DETAIL)) {
        TRC1(TRC1_DETAIL, "Record of table %s from %s: %d values", orNullInParens(tableName), orNullInParens(source),
             pairCount);
        for (int i = 0; pairs && i < pairCount; ++i)
            if (pairs[i].name && pairs[i].value) TRC1(TRC1_DETAIL, "  %s=%s", pairs[i].name, pairs[i].value);
    }
    LogMonitorQueryClass::Use group = LogMonitorQueryClass::findForCallback(tableName);
    if (!group) {
        TRC1(TRC1_ERROR, "Didn't find a LogMonitorQueryClass for attribute group <%s>. Ignoring data.",
             orNullInParens(tableName));
        return 0;
    }
    group.get()->setInstanceData(pairs, pairCount, source, sourceDescription);
    return 0;
}

namespace {

// The burst of records the engine hands over on this thread: its group, found once, and its
// event rows, passed on together at the burst's end.  From its first record to its end the
// burst counts as one callback in flight, so that shutdown waits for its rows.
struct RecordBurst {
    bool open = false;
    std::string table;
    const char *tableText = nullptr; // the engine's text of the name, the same for each record
    std::optional<EngineCallbackScope> inFlight;
    LogMonitorQueryClass::Use group;
    std::optional<EventBatch> events;
};

RecordBurst &threadBurst() {
    thread_local RecordBurst burst;
    return burst;
}

void endRecordBurst(RecordBurst &burst) {
    if (!burst.open) return;
    burst.events.reset(); // the rows go on
    burst.group = LogMonitorQueryClass::Use();
    burst.table.clear();
    burst.tableText = nullptr;
    burst.open = false;
    burst.inFlight.reset();
}

} // namespace

int burstDataCallbackFunc(const char * /*application*/, const char *tableName, const char *source,
                          const char *sourceDescription, const WPAP_Pair *pairs, int pairCount) {
    TRC1_FUNCTION();
    RecordBurst &burst = threadBurst();
    if (burst.open && tableName != burst.tableText && burst.table != orEmpty(tableName)) endRecordBurst(burst);
    if (!burst.open) {
        burst.inFlight.emplace();
        burst.open = true;
        burst.table = orEmpty(tableName);
        burst.tableText = tableName;
        burst.group = LogMonitorQueryClass::findForCallback(tableName);
        if (!burst.group)
            TRC1(TRC1_ERROR, "Didn't find a LogMonitorQueryClass for attribute group <%s>. Ignoring data.",
                 orNullInParens(tableName));
        else
            burst.events.emplace();
    }
    if (TRC1_ON(TRC1_DETAIL)) {
        TRC1(TRC1_DETAIL, "Record of table %s from %s: %d values", orNullInParens(tableName), orNullInParens(source),
             pairCount);
        for (int i = 0; pairs && i < pairCount; ++i)
            if (pairs[i].name && pairs[i].value) TRC1(TRC1_DETAIL, "  %s=%s", pairs[i].name, pairs[i].value);
    }
    if (burst.group) burst.group.get()->setInstanceData(pairs, pairCount, source, sourceDescription);
    return 0;
}

int burstEndCallbackFunc(const char * /*application*/, const char * /*tableName*/, const char * /*source*/) {
    endRecordBurst(threadBurst());
    return 0;
}

int statusCallbackFunc(const char * /*application*/, const char *tableName, const char *source, int status) {
    TRC1_FUNCTION();
    const EngineCallbackScope inFlight;
    TRC1(TRC1_DETAIL, "Status %d of table %s, source %s", status, orNullInParens(tableName), orNullInParens(source));
    LogMonitorQueryClass::Use use = LogMonitorQueryClass::findForCallback(tableName);
    LogMonitorQueryClass *group = use.get();
    if (!group) {
        TRC1(TRC1_ERROR, "Didn't find a LogMonitorQueryClass for attribute group <%s>. Ignoring status update.",
             orNullInParens(tableName));
        return 0;
    }
    switch (status) {
    case WPAP_STATUS_SOURCE_OFFLINE:
        group->sourceStatusReported(PERF_OBJECT_INACTIVE, FILE_OFFLINE);
        if (!group->isPureEventBased()) {
            group->clearResultOfSource(source, true);
            group->updateReceivedForSource(source);
        }
        break;
    case WPAP_STATUS_SOURCE_AVAILABLE:
        group->sourceStatusReported(PERF_OBJECT_ACTIVE, OBJECT_ACTIVE);
        group->sourceFound(source);
        break;
    case WPAP_STATUS_TABLE_OFFLINE: {
        group->setPerfObjectStatus(PERF_OBJECT_INACTIVE);
        group->setPerfErrorCode(FILE_OFFLINE);
        // The init lock waits for a reset that is flushing this table, then sees its flag.
        group->getInitLock();
        const bool pending = group->getResetPendingCompletion();
        group->releaseInitLock();
        if (pending)
            group->scheduleResetCompletion();
        else
            TRC1(TRC1_ERROR, "WARNING: table %s is fully offline when not expecting reset", orNullInParens(tableName));
        break;
    }
    case WPAP_STATUS_TABLE_ACTIVE:
        group->setPerfObjectStatus(PERF_OBJECT_ACTIVE);
        group->setPerfErrorCode(OBJECT_ACTIVE);
        break;
    default:
        break;
    }
    return 0;
}
