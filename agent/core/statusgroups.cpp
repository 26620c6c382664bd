/*
 * Builds the agent's two self-monitoring tables, one with a row per query object and one with a
 * single row for the thread pool. Each table is driven by a static column list: the constructors
 * turn the columns found in the metadata into attributes, and collection finds each attribute's
 * position in the same list by name and fills its cell through a switch on that position. List
 * order and switch cases must therefore change together. For a subnode the query objects come from
 * a registered source and are walked under its lock; otherwise they come from the global list.
 * Durations, averages and percentages travel as integer hundredths.
 */
#include "statusgroups.h"

#include "metadata.h"
#include "metric.h"
#include "resultinstance.h"
#include "resultmetric.h"
#include "startup.h"
#include "threadpool.h"
#include "utf8string.h"
#include "ywn.h"

#include <atomic>
#include <cmath>
#include <cstring>
#include <limits>
#include <memory>

// A row's position here is its case number in makeRow, so a column inserted in the middle shifts
// the cases after it. The two time columns are 16 wide, the length of the text timeStampCell
// writes without its terminator.
const StatusColumn PerfObjectStatus::PERF_METRICS[] = {
    {"Query_Name", "ATTRGRP", STRING_DATA, 100},
    {"Object_Name", "OBJNAME", STRING_DATA, 100},
    {"Object_Type", "OBJTYPE", NUMERIC_DATA, 4},
    {"Object_Status", "OBJSTTS", NUMERIC_DATA, 4},
    {"Error_Code", "ERRCODE", NUMERIC_DATA, 4},
    {"Last_Collection_Start", "COLSTRT", STRING_DATA, 16},
    {"Last_Collection_Finished", "COLFINI", STRING_DATA, 16},
    {"Last_Collection_Duration", "COLDURA", NUMERIC_DATA, 4},
    {"Average_Collection_Duration", "COLAVGD", NUMERIC_DATA, 4},
    {"Refresh_Interval", "REFRINT", NUMERIC_DATA, 4},
    {"Number_of_Collections", "NUMCOLL", NUMERIC_DATA, 4},
    {"Cache_Hits", "CACHEHT", NUMERIC_DATA, 4},
    {"Cache_Misses", "CACHEMS", NUMERIC_DATA, 4},
    {"Cache_Hit_Percent", "CACHPCT", NUMERIC_DATA, 4},
    {"Intervals_Skipped", "INTSKIP", NUMERIC_DATA, 4},
};
// Follows the table by itself when a row is added; the switch that fills the cells does not.
const int PerfObjectStatus::PERF_METRIC_COUNT = sizeof PERF_METRICS / sizeof PERF_METRICS[0];

// Positions in this table are the case numbers in ThreadPoolStatus::internalCollectData. The
// averages are declared as plain 4-byte numbers like the rest, so that they are in hundredths is
// known only to the code that fills them.
const StatusColumn ThreadPoolStatus::TP_METRICS[] = {
    {"Thread_Pool_Size", "THPSIZE", NUMERIC_DATA, 4},
    {"Thread_Pool_Max_Size", "TPMAXSZ", NUMERIC_DATA, 4},
    {"Thread_Pool_Active_Threads", "TPACTTH", NUMERIC_DATA, 4},
    {"Thread_Pool_Avg_Active_Threads", "TPAVGAT", NUMERIC_DATA, 4},
    {"Thread_Pool_Min_Active_Threads", "TPMINAT", NUMERIC_DATA, 4},
    {"Thread_Pool_Max_Active_Threads", "TPMAXAT", NUMERIC_DATA, 4},
    {"Thread_Pool_Queue_Length", "TPQLGTH", NUMERIC_DATA, 4},
    {"Thread_Pool_Avg_Queue_Length", "TPAVGQL", NUMERIC_DATA, 4},
    {"Thread_Pool_Min_Queue_Length", "TPMINQL", NUMERIC_DATA, 4},
    {"Thread_Pool_Max_Queue_Length", "TPMAXQL", NUMERIC_DATA, 4},
    {"Thread_Pool_Avg_Job_Wait", "TPAVJBW", NUMERIC_DATA, 4},
    {"Thread_Pool_Total_Jobs", "TPTJOBS", NUMERIC_DATA, 4},
};
const int ThreadPoolStatus::TP_METRIC_COUNT = sizeof TP_METRICS / sizeof TP_METRICS[0];

namespace {

// The pointer is swapped and read atomically, but the object behind it is not owned or kept alive
// here: whoever registers a source must keep it valid while a collection may still use it.
std::atomic<SubnodeQuerySource *> subnodeQuerySource{nullptr};

} // namespace

// Adds one attribute per table row that the metadata also defines, in table order. With null
// metadata the group stays without attributes, and its rows would have no cells.
void addStatusAttributes(ResultsManager *group, const StatusColumn *table, int count, const AttributeGroupMeta *meta,
                         bool firstIsKey, bool traceMissing) {
    TRC1_FUNCTION();
    if (!meta) {
        TRC1(TRC1_ERROR, "No metadata for status group %s: it has no attributes", group->getAttributeGroup());
        return;
    }
    // The key goes to the first column that is actually added, not strictly to table row 0: if the
    // metadata lacks row 0, row 1 becomes the key.
    bool keySet = false;
    for (int i = 0; i < count; ++i) {
        // A group may define only some of the columns: the others are left out.
        if (!meta->findAttribute(table[i].columnName, traceMissing)) continue;
        // Held by the smart pointer until fully set up, then released to the group as a raw
        // pointer.
        auto metric = std::make_unique<Metric>();
        metric->setPortrexName(table[i].attributeName);
        metric->setMetricName(table[i].attributeName);
        // The attribute name set above is what columnIndex later matches on, while the column name
        // serves only for the metadata lookup.
        metric->setRawMetricType(table[i].rawType);
        metric->setSize(table[i].size);
        if (firstIsKey && !keySet) {
            metric->setIsKey(true);
            keySet = true;
        }
        group->addMetricObject(metric.release());
    }
}

namespace {

// The table row of an attribute name, or -1.
int columnIndex(const StatusColumn *table, int count, const char *attributeName) {
    // strcmp must not be given a null pointer; an attribute without a name is treated like an
    // unknown one.
    if (!attributeName) return -1;
    for (int i = 0; i < count; ++i)
        if (strcmp(table[i].attributeName, attributeName) == 0) return i;
    return -1;
}

// A value in seconds (or a plain average) as hundredths, truncated toward zero.  Durations
// are differences of epoch times in doubles, which lose some 10^-7 s: within a microsecond
// of a hundredth the value counts as that hundredth (10 ms is 1, not 0).  Values outside
// the 32-bit range are clamped so that no conversion is undefined.
int32_t hundredths(double value) {
    constexpr double TOLERANCE = 1e-4; // one microsecond, in hundredths of a second
    double scaled = value * 100.0;
    // NaN would fail both range comparisons below and reach the cast, which is undefined for it.
    if (std::isnan(scaled)) return 0;
    // The nudge goes away from zero because the cast cuts toward zero. For example 0.0099999 s
    // scales to 0.99999, becomes 1.00009 and gives 1, while 0.0099 s becomes 0.9901 and still
    // gives 0.
    scaled += scaled < 0 ? -TOLERANCE : TOLERANCE;
    // The limits are tested on the double, before the cast. The upper one is reached at about
    // 21,474,836 seconds, some 248 days.
    if (scaled >= static_cast<double>(std::numeric_limits<int32_t>::max())) return std::numeric_limits<int32_t>::max();
    if (scaled <= static_cast<double>(std::numeric_limits<int32_t>::min())) return std::numeric_limits<int32_t>::min();
    return static_cast<int32_t>(scaled);
}

// Hits over hits and misses in hundredths of a percent; 0 before any request.  Computed in
// 64 bits: hits × 10000 outgrows 32 bits after some 200,000 hits.
int32_t hitPercent(int32_t hits, int32_t misses) {
    // One operand is widened before the addition, so the sum cannot overflow either. With 3 hits
    // and 1 miss the result is 30000 / 4 = 7500, meaning 75.00 %; 1 hit and 2 misses give 3333,
    // the remainder being dropped.
    const int64_t total = static_cast<int64_t>(hits) + misses;
    if (total <= 0) return 0;
    return static_cast<int32_t>(static_cast<int64_t>(hits) * 10000 / total);
}

// A null text gives an empty cell, so callers can pass an object's name without checking it. The
// new cell is the caller's to hand on to a row.
ResultMetric *textCell(const Metric *metric, const char *text) {
    auto value = std::make_unique<UTF8String>();
    value->initFromASCIIString(text ? text : "");
    return new ResultMetric(metric, std::move(value));
}

// Only whole seconds are passed on; the nanoseconds of the time are ignored. The buffer holds the
// 16 characters and the terminator.
ResultMetric *timeStampCell(const Metric *metric, const timespec &when) {
    char stamp[17];
    VYClientClass::formatTimeStamp(static_cast<long>(when.tv_sec), stamp, sizeof stamp);
    return new ResultMetric(metric, stamp);
}

} // namespace

// A status group answers the questions about its own state with constants: its group name, active,
// and no error, whatever its last collection did.
const char *AgentStatusGroup::getPerfObjectName() { return getAttributeGroup(); }

PERF_OBJECT_STATUS AgentStatusGroup::getPerfObjectStatus() { return PERF_OBJECT_ACTIVE; }

PERF_OBJECT_ERROR_CODE AgentStatusGroup::getPerfErrorCode() { return OBJECT_ACTIVE; }

SubnodeQuerySource::~SubnodeQuerySource() = default;

// Replaces the previous source without releasing it. Passing null unregisters it, after which
// subnode collections report no rows.
void setSubnodeQuerySource(SubnodeQuerySource *source) { subnodeQuerySource.store(source); }

SubnodeQuerySource *getSubnodeQuerySource() { return subnodeQuerySource.load(); }

// ---- Performance_Object_Status

PerfObjectStatus::PerfObjectStatus(const char *applicationName, const char *groupName, VYClientClassList * /*list*/,
                                   AttributeGroupMeta *meta)
    : AgentStatusGroup(applicationName, groupName, VY_INTERNAL) {
    TRC1_SCOPE();
    // Set in both constructors, so that a subnode copy is kept off the thread pool just like the
    // group it was made from.
    setThreadPoolEligible(false);
    // The key is wanted here because the table has many rows: Query_Name, when the metadata
    // defines it, tells them apart.
    addStatusAttributes(this, PERF_METRICS, PERF_METRIC_COUNT, meta, true);
}

// Unlike the first constructor this one adds no attributes itself; it relies on the base
// constructor, which is given the source object.
PerfObjectStatus::PerfObjectStatus(const PerfObjectStatus *source, const char *subnodeKey,
                                   VYClientClassList * /*list*/)
    : AgentStatusGroup(source, subnodeKey) {
    TRC1_SCOPE();
    setThreadPoolEligible(false);
}

PerfObjectStatus::~PerfObjectStatus() = default;

void PerfObjectStatus::printResults() {
    TRC1_FUNCTION();
    TRC1(TRC1_STATE, "Instances and Values for Performance_Object_Status class");
    printResultInstances();
}

VYClientClass *PerfObjectStatus::subnodeCopy(const char *subnodeKey, VYClientClassList *list) {
    TRC1_SCOPE();
    return new PerfObjectStatus(this, subnodeKey, list);
}

// Holds whatever the refresh interval, as the figures reported here change with every collection
// of the other objects.
bool PerfObjectStatus::isExpired() { return true; }

// Picks the list of objects to report by whether this object is bound to a subnode key. Having no
// source, no metadata or no list is not an error: the collection then simply ends without rows.
void PerfObjectStatus::internalCollectData(const char * /*requestId*/) {
    TRC1_SCOPE();
    const char *key = getSubnodeKey();
    if (key) {
        // The subnode's list is only read under the subnode manager's lock, held for the
        // whole walk so that the subnode's objects cannot change meanwhile.
        SubnodeQuerySource *source = getSubnodeQuerySource();
        // The metadata supplies the application name and subnode type for the lookup, so both
        // pointers are tested before the lock is taken.
        const AttributeGroupMeta *meta = getAttributeGroupMeta();
        if (!source || !meta) {
            TRC1(TRC1_DETAIL, "No query objects known for subnode %s of %s", key, getAttributeGroup());
        } else {
            // Lock and release are explicit calls, so a return added between them would leave the
            // subnode manager locked. The lookup itself must also stay inside, since the list it
            // returns is valid to read only under this lock.
            source->acquireLock();
            VYClientClassList *list = source->getAllSubnodeQueryClasses(meta->applName(), key, meta->subnodeType());
            if (list)
                reportObjects(list);
            else
                TRC1(TRC1_DETAIL, "Subnode %s of %s is not managed: no rows", key, getAttributeGroup());
            source->releaseLock();
        }
    } else if (VYClientClassList *list = getGlobalQueryClassList()) {
        reportObjects(list);
    }
    printResults();
}

// Adds a row for each object that passes the filters below. It takes no lock itself; for a
// subnode's list the caller must hold the source's lock.
void PerfObjectStatus::reportObjects(VYClientClassList *list) {
    TRC1_FUNCTION();
    ListCursor cursor = list->getClassListCursor();
    for (cursor.setToFirst(); cursor.hasMoreElements(); cursor.setToNext()) {
        auto *object = static_cast<VYClientClass *>(cursor.getCurrentElement());
        const AttributeGroupMeta *meta = object->getAttributeGroupMeta();
        // The loader leaves a class without metadata in the list, unstarted: nothing to report.
        if (!meta) {
            TRC1(TRC1_DETAIL, "Skipping %s: it has no metadata", object->getAttributeGroup());
            continue;
        }
        // An object whose table belongs to a subnode type gets a row only if it is bound to a
        // particular subnode.
        if (meta->subnodeType() && !object->getSubnodeKey()) continue;
        const VY_CLIENT_CLASS_TYPE type = object->getObjectType();
        // Leaving out VY_INTERNAL also keeps the status groups themselves, which are constructed
        // with that type, from appearing as rows.
        if (type == VY_UNUSED || type == VY_AVAILABILITY || type == VY_INTERNAL) continue;
        if (ResultInstance *row = makeRow(object)) addResultInstance(row);
    }
}

// Builds the row by walking this group's attributes rather than the column table, so the cells
// come in attribute order even when the metadata defines only some columns. Returns null when the
// object cannot supply its status; otherwise the caller takes over the row.
ResultInstance *PerfObjectStatus::makeRow(VYClientClass *object) {
    TRC1_FUNCTION();
    // The name, status and error code are asked for through ResultsManager, which a list entry is
    // not guaranteed to be.
    auto *reported = dynamic_cast<ResultsManager *>(object);
    if (!reported) {
        TRC1(TRC1_ERROR, "Query object %s has no result manager: not reported", object->getAttributeGroup());
        return nullptr;
    }
    // Taken once as a copy, so that the cells of a row are filled from the same set of figures
    // instead of being read again one by one.
    const QueryPerfStats stats = object->getPerfstats();
    auto row = std::make_unique<ResultInstance>(object->getAttributeGroup(), getMetricCount());
    ListCursor metrics = getMetricCursor();
    for (metrics.setToFirst(); metrics.hasMoreElements(); metrics.setToNext()) {
        const auto *metric = static_cast<const Metric *>(metrics.getCurrentElement());
        ResultMetric *cell = nullptr;
        switch (columnIndex(PERF_METRICS, PERF_METRIC_COUNT, metric->getPortrexMetricName())) {
        case 0: cell = textCell(metric, object->getAttributeGroup()); break;
        case 1: cell = textCell(metric, reported->getPerfObjectName()); break;
        case 2: cell = new ResultMetric(metric, static_cast<int32_t>(object->getObjectType())); break;
        case 3: cell = new ResultMetric(metric, static_cast<int32_t>(reported->getPerfObjectStatus())); break;
        case 4: cell = new ResultMetric(metric, static_cast<int32_t>(reported->getPerfErrorCode())); break;
        case 5: cell = timeStampCell(metric, stats.lastCollectionStart); break;
        case 6: cell = timeStampCell(metric, stats.lastCollectionEnd); break;
        // A collection of 2.5 seconds is reported as 250; the refresh interval two cases below is
        // passed on unscaled.
        case 7: cell = new ResultMetric(metric, hundredths(stats.lastCollectionDuration)); break;
        case 8: cell = new ResultMetric(metric, hundredths(stats.averageCollectionDuration)); break;
        case 9: cell = new ResultMetric(metric, static_cast<int32_t>(object->getRefreshInterval())); break;
        case 10: cell = new ResultMetric(metric, stats.numberOfCollections); break;
        case 11: cell = new ResultMetric(metric, stats.cacheHits); break;
        case 12: cell = new ResultMetric(metric, stats.cacheMisses); break;
        case 13: cell = new ResultMetric(metric, hitPercent(stats.cacheHits, stats.cacheMisses)); break;
        case 14: cell = new ResultMetric(metric, stats.intervalsSkipped); break;
        default:
            TRC1(TRC1_ERROR, "Attribute %s is not a Performance_Object_Status column",
                 metric->getPortrexMetricName() ? metric->getPortrexMetricName() : "(null)");
            break;
        }
        row->addMetric(cell);
    }
    return row.release();
}

// ---- Thread_Pool_Status

ThreadPoolStatus::ThreadPoolStatus(const char *applicationName, const char *groupName, ThreadPool *pool,
                                   AttributeGroupMeta *meta)
    : AgentStatusGroup(applicationName, groupName, VY_INTERNAL), pool_(pool) {
    TRC1_SCOPE();
    setThreadPoolEligible(false);
    // No attribute is marked as key, as this table has just one row.
    addStatusAttributes(this, TP_METRICS, TP_METRIC_COUNT, meta, false);
}

ThreadPoolStatus::~ThreadPoolStatus() = default;

void ThreadPoolStatus::printResults() {
    TRC1_FUNCTION();
    TRC1(TRC1_STATE, "Instances and Values for Thread_Pool_Status class");
    printResultInstances();
}

bool ThreadPoolStatus::isExpired() { return true; }

// Produces one row with an empty instance name, and publishes it only if every attribute of the
// group received a cell.
void ThreadPoolStatus::internalCollectData(const char * /*requestId*/) {
    TRC1_SCOPE();
    const int expected = getMetricCount();
    auto row = std::make_unique<ResultInstance>("", expected);
    // Zeroed because it stays unfilled without a pool; the two lambdas below then replace each
    // figure, so these zeros are not reported.
    ThreadPoolStatistics stats{};
    if (pool_) stats = pool_->getTPStatistics();
    // Without a pool every value is -1, and -100 for the averages (-1 in hundredths).
    const bool noPool = pool_ == nullptr;
    auto plain = [noPool](int32_t value) { return noPool ? -1 : value; };
    // An average of 2.5 active threads becomes 250. The -100 is written directly so that it reads
    // as -1.00 on the same scale.
    auto average = [noPool](double value) { return noPool ? -100 : hundredths(value); };

    ListCursor metrics = getMetricCursor();
    for (metrics.setToFirst(); metrics.hasMoreElements(); metrics.setToNext()) {
        const auto *metric = static_cast<const Metric *>(metrics.getCurrentElement());
        // An attribute of another metric type gets no cell, which leaves the row short and makes
        // the count check below reject it.
        if (metric->getMetricType() != 0) continue;
        int32_t value = 0;
        switch (columnIndex(TP_METRICS, TP_METRIC_COUNT, metric->getPortrexMetricName())) {
        case 0: value = plain(stats.threadCount); break;
        case 1: value = plain(stats.threadCount); break;
        case 2: value = plain(stats.activeThreads); break;
        case 3: value = average(stats.averageActiveThreads); break;
        case 4: value = plain(stats.minimumActiveThreads); break;
        case 5: value = plain(stats.maximumActiveThreads); break;
        case 6: value = plain(stats.queueLength); break;
        case 7: value = average(stats.averageQueueLength); break;
        case 8: value = plain(stats.minimumQueueLength); break;
        case 9: value = plain(stats.maximumQueueLength); break;
        case 10: value = average(stats.averageJobWait); break;
        case 11: value = plain(stats.totalJobs); break;
        // This continues the attribute loop, skipping addMetric, so an unknown name also ends in
        // the row being dropped rather than in a misleading 0.
        default: continue;
        }
        row->addMetric(new ResultMetric(metric, value));
    }
    // Cells are matched to attributes by position when a row is packed, so a missing one would
    // shift those after it into the wrong columns. A short row is therefore not added, and the
    // smart pointer frees it.
    const int actual = static_cast<int>(row->getActualMetricCount());
    if (actual == expected) {
        addResultInstance(row.release());
    } else {
        TRC1(TRC1_ERROR, "Missing metrics. Skipping row. expected %d tokens, parsed %d.", expected, actual);
    }
}
