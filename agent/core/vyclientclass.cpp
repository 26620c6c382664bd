/*
 * Gives query objects their common base: settings from the environment, the chain of attributes,
 * collection times and counters, pending request details and the writers that put values into row
 * columns. A collection is bracketed by updateStartTime and updateLastTime, whose times isExpired
 * later uses to judge the cached rows. Subnode copies borrow names and attributes from their
 * source, so the source must outlive them. Statistics have a mutex per object, request details a
 * lock per object, and the status enumerations one table for the process. The list class at the
 * end chains the objects and finds them by name without owning them.
 */
#include "vyclientclass.h"

#include "genericagent.h"
#include "loc2.h"
#include "metadata.h"
#include "metric.h"
#include "rowlayout.h"
#include "startup.h"
#include "utf8string.h"
#include "utilities.h"
#include "ywn.h"

#include <bit>
#include <cctype>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>

// ---- clocks

QueryClock::~QueryClock() = default;

namespace {

// Wall time serves for display and monotonic time for measuring, because the wall clock can be
// stepped while the monotonic one does not run backwards.
class SystemClock final : public QueryClock {
public:
    timespec wallTime() const override {
        timespec now{};
        clock_gettime(CLOCK_REALTIME, &now);
        return now;
    }
    timespec monotonicTime() const override {
        timespec now{};
        clock_gettime(CLOCK_MONOTONIC, &now);
        return now;
    }
};

const SystemClock systemClock;
// Holds a borrowed pointer, so an installed clock must live as long as it can still be used. Null
// selects the system clock.
std::atomic<const QueryClock *> installedClock{nullptr};

double secondsOf(const timespec &t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9; }

// The per-group and agent-wide setting as atoi reads it, or null when unset.
const char *settingText(const std::string &name) { return SVC1_GetEnv(name.c_str(), nullptr); }

// Guards the process-wide enumeration table, including its creation on first use and its deletion.
std::mutex perfEnumMutex;

// Callback for the request table, whose keys are strdup'd copies. The item lists stored as values
// are not freed through it.
void freeKeyOnly(const char *key, void *, void *) { free(const_cast<char *>(key)); }

} // namespace

// The acquire load pairs with the release store in setQueryClock, so a thread that sees a new
// clock also sees it fully built.
const QueryClock &queryClock() {
    const QueryClock *clock = installedClock.load(std::memory_order_acquire);
    return clock ? *clock : systemClock;
}

void setQueryClock(const QueryClock *clock) { installedClock.store(clock, std::memory_order_release); }

// ---- request information

RequestInfoItem::~RequestInfoItem() {
    free(name);
    free(value);
    free(oper);
    free(connective);
}

// ---- construction

HashMap *VYClientClass::agentDefPerfEnumHash = nullptr;

// Joins prefix, group and suffix and upper-cases the result: "Proc" with "_REFRESH_INTERVAL" gives
// "VEV_PROC_REFRESH_INTERVAL". The cast to unsigned char is needed because toupper is undefined
// for negative char values.
std::string VYClientClass::groupSettingName(const char *attributeGroupName, const char *suffix) {
    std::string name = "VEV_";
    name += attributeGroupName ? attributeGroupName : "";
    name += suffix ? suffix : "";
    for (char &c : name) c = static_cast<char>(toupper(static_cast<unsigned char>(c)));
    return name;
}

// Builds an original, which owns duplicates of both names and later frees them with its
// attributes. Null names become empty strings, so the name pointers can be used without a null
// test.
VYClientClass::VYClientClass(const char *applicationName, const char *attributeGroupName,
                             VY_CLIENT_CLASS_TYPE type)
    : applicationName_(strdup(applicationName ? applicationName : "")),
      attributeGroupName_(strdup(attributeGroupName ? attributeGroupName : "")), objectType_(type), isCopy_(false) {
    TRC1_SCOPE();
    SVC1_InitializeLock(&outstandingRequestLock_);
    readGroupSettings();
}

VYClientClass::VYClientClass(const VYClientClass *source, const char *subnodeKey)
    : VYClientClass(source, subnodeKey, true) {}

// Borrows the name pointers instead of duplicating them; isCopy_ tells the destructor to leave
// them alone. The environment is not read again, as the helper takes the settings from the source.
VYClientClass::VYClientClass(const VYClientClass *source, const char *subnodeKey, bool shareAttributes)
    : applicationName_(source->applicationName_), attributeGroupName_(source->attributeGroupName_),
      objectType_(source->objectType_), isCopy_(true) {
    TRC1_SCOPE();
    copyConstructorHelper(source, subnodeKey, shareAttributes);
}

// Works out three settings with atoi, which turns text without a leading number into 0. With the
// group's refresh interval at 60, the rows also live 60 seconds; without it VEV_DP_CACHE_TTL
// decides, and with neither set they live 30.
void VYClientClass::readGroupSettings() {
    TRC1_FUNCTION();
    const std::string refreshName = groupSettingName(attributeGroupName_, "_REFRESH_INTERVAL");
    const char *refresh = settingText(refreshName);
    if (refresh) {
        refreshInterval_ = atoi(refresh);
        TRC1(TRC1_DETAIL, "Attribute group %s using refresh interval %d", attributeGroupName_, refreshInterval_);
    } else {
        TRC1(TRC1_DETAIL, "%s not set, attribute group %s will use default refresh interval, if one is set",
             refreshName.c_str(), attributeGroupName_);
    }

    // The group's own setting wins over the agent-wide one, and 2 applies when both are unset.
    const char *fudge = settingText(groupSettingName(attributeGroupName_, "_RATE_DELTA_TIME_VARIATION"));
    if (!fudge) fudge = settingText("VEV_DP_RATE_DELTA_TIME_VARIATION");
    timeFudge_ = fudge ? atoi(fudge) : 2;

    // The group's own refresh interval doubles as its cache time-to-live.
    const char *ttl = refresh ? refresh : settingText("VEV_DP_CACHE_TTL");
    if (!ttl) {
        cacheTimeToLive_ = 30;
        TRC1(TRC1_STATE, "VYClientClass timeout interval for group %s is the default 30 seconds", attributeGroupName_);
        return;
    }
    TRC1(TRC1_DETAIL, "Attribute group %s configured cache ttl  %s", attributeGroupName_, ttl);
    const int value = atoi(ttl);
    // Anything below 2 becomes 1, including 0, negative numbers and text that atoi cannot read, so
    // a lifetime is at least one second.
    if (value < 2) {
        cacheTimeToLive_ = 1;
        TRC1(TRC1_STATE, "VYClientClass timeout interval for group %s is the default %d seconds", attributeGroupName_,
             cacheTimeToLive_);
    } else {
        cacheTimeToLive_ = value;
        TRC1(TRC1_STATE, "VYClientClass timeout interval for group %s is %d seconds", attributeGroupName_,
             cacheTimeToLive_);
    }
}

// Takes over settings and state flags, but not collection times, counters or the on-queue flag,
// since a subnode is collected separately from its source. The subnode key is duplicated and
// belongs to the copy, and the request lock is its own.
void VYClientClass::copyConstructorHelper(const VYClientClass *source, const char *subnodeKey, bool shareAttributes) {
    TRC1_FUNCTION();
    if (source->zombie_.load())
        TRC1_Printf(&trc1_fn_, __LINE__, "WARNING: Copying zombie object: %s/%s/%s", source->applicationName_,
                    source->attributeGroupName_, source->subnodeKey_ ? source->subnodeKey_ : "");
    subnodeKey_ = subnodeKey ? strdup(subnodeKey) : nullptr;
    SVC1_InitializeLock(&outstandingRequestLock_);
    cacheTimeToLive_ = source->cacheTimeToLive_;
    timeFudge_ = source->timeFudge_;
    zombie_.store(source->zombie_.load());
    hasRatesOrDeltas_ = source->hasRatesOrDeltas_;
    pureEventBased_ = source->pureEventBased_;
    attributeGroupMeta_ = source->attributeGroupMeta_;
    refreshInterval_ = source->refreshInterval_;
    threadPoolEligible_ = source->threadPoolEligible_;
    // Both objects now point at the same chain of metrics, which the source deletes. Attributes
    // therefore belong on the source before it is copied: one appended later would not update the
    // end pointer and count held by the other object.
    if (shareAttributes) {
        firstMetric_ = source->firstMetric_;
        lastMetric_ = source->lastMetric_;
        metricCount_ = source->metricCount_;
    }
}

// Frees what belongs to this object alone first, then stops for a copy, whose names and attributes
// still serve the source and its other copies.
VYClientClass::~VYClientClass() {
    TRC1_FUNCTION();
    if (outstandingRequests_) {
        SVC1_GetLock(&outstandingRequestLock_);
        outstandingRequests_->foreach(freeKeyOnly, nullptr);
        delete outstandingRequests_;
        outstandingRequests_ = nullptr;
        // The lock has to be released before it is destroyed below.
        SVC1_ReleaseLock(&outstandingRequestLock_);
    }
    SVC1_DestroyLock(&outstandingRequestLock_);
    free(subnodeKey_);
    if (isCopy_) {
        TRC1(TRC1_DETAIL, "We're a subnode");
        return;
    }
    free(applicationName_);
    free(attributeGroupName_);
    for (Metric *metric = firstMetric_; metric;) {
        // The next pointer is read before the delete, because it is stored inside the metric.
        auto *next = static_cast<Metric *>(metric->getNextElement());
        delete metric;
        metric = next;
    }
    std::lock_guard<std::mutex> guard(perfEnumMutex);
    if (agentDefPerfEnumHash) {
        agentDefPerfEnumHash->foreach(hashMapFreeKeyData, nullptr);
        delete agentDefPerfEnumHash;
        agentDefPerfEnumHash = nullptr;
    }
}

// ---- slots with no provider behind them

const char *VYClientClass::getSubnodeKey() { return subnodeKey_; }

void VYClientClass::collectDataIfNeeded(const char *) {}

void VYClientClass::collectData(const char *) {}

void VYClientClass::clearResultSet() {}

void VYClientClass::printResults() {}

void VYClientClass::start() {}

// Null tells the caller that no copy was made; this version builds none.
VYClientClass *VYClientClass::subnodeCopy(const char *, VYClientClassList *) { return nullptr; }

// Reports success although nothing is sent.
bool VYClientClass::sendDataToAFX(GenericAgent *, const char *) { return true; }

// The flag is atomic, so it can be set and read without the statistics mutex.
void VYClientClass::setZombie(bool zombie) { zombie_.store(zombie); }

List *VYClientClass::getQueryReferences() { return nullptr; }

void VYClientClass::shutdownExternalProcesses() {}

void VYClientClass::setPureEventBased(bool pure) {
    TRC1_FUNCTION();
    pureEventBased_ = pure;
    if (pure) TRC1(TRC1_DETAIL, "Attribute group is pure event based.");
}

// ---- attributes

void VYClientClass::addMetricObject(Metric *metric) {
    TRC1_SCOPE();
    if (!metric) return;
    // A 32-bit rate counts only with metric type 0.
    const RAW_METRIC_TYPE raw = metric->getRawMetricType();
    // The flag is raised and not lowered again here, so a single rate or delta attribute marks the
    // whole group. A RATE_DATA metric with a nonzero metric type leaves it as it was.
    if (isRateOrDeltaType(raw) && (raw != RATE_DATA || metric->getMetricType() == 0)) hasRatesOrDeltas_ = true;
    // Old links are overwritten so that the metric becomes the new tail. From here on it belongs
    // to the chain, which the destructor of an original deletes.
    metric->setNextElement(nullptr);
    metric->setPrevElement(lastMetric_);
    if (lastMetric_)
        lastMetric_->setNextElement(metric);
    else
        firstMetric_ = metric;
    lastMetric_ = metric;
    ++metricCount_;
}

ListCursor VYClientClass::getMetricCursor() const { return ListCursor(firstMetric_); }

// Compares names exactly, case included, from the head of the chain. The first match wins, metrics
// without a name are passed over, and null means not found.
Metric *VYClientClass::getMetricObject(const char *attributeName) const {
    TRC1_SCOPE();
    if (!attributeName) return nullptr;
    for (Metric *metric = firstMetric_; metric; metric = static_cast<Metric *>(metric->getNextElement())) {
        const char *name = metric->getPortrexMetricName();
        TRC1(TRC1_DETAIL, "Checking %s against %s", attributeName, name ? name : "");
        if (name && strcmp(name, attributeName) == 0) return metric;
    }
    return nullptr;
}

// ---- collection times and statistics

void VYClientClass::updateStartTime() {
    TRC1_SCOPE();
    // Both clocks are read before the mutex is taken and stored together under it, so a reader
    // does not see the wall time of one collection beside the monotonic time of another.
    const timespec wall = queryClock().wallTime();
    const timespec mono = queryClock().monotonicTime();
    std::lock_guard<std::mutex> guard(statsMutex_);
    lastStart_ = wall;
    lastStartMono_ = mono;
}

// Closes the collection opened by updateStartTime, which must have run first or the duration is
// measured from an older start. A start at 100.25 and an end at 102.75 on the monotonic clock give
// 2.5 seconds.
void VYClientClass::updateLastTime() {
    TRC1_SCOPE();
    const timespec wall = queryClock().wallTime();
    const timespec mono = queryClock().monotonicTime();
    std::lock_guard<std::mutex> guard(statsMutex_);
    lastEnd_ = wall;
    lastEndMono_ = mono;
    // Elapsed time on the monotonic clock: a clock step during the collection cannot make
    // the duration negative or huge.
    lastDuration_ = secondsOf(lastEndMono_) - secondsOf(lastStartMono_);
    // The average is given the number of collections before this one, so the count must go up
    // after this call.
    averageDuration_ = Utilities::calculateAverage(averageDuration_, lastDuration_, numberOfCollections_);
    ++numberOfCollections_;
}

// Tells whether the rows need collecting again. An object limited to forced collection is reported
// valid even before its first collection, because that test comes first.
bool VYClientClass::isExpired() {
    TRC1_SCOPE();
    if (onlyForcedCollection_) {
        TRC1(TRC1_DETAIL, "  onlyForcedCollections set, declaring the data valid");
        return false;
    }
    const timespec now = queryClock().monotonicTime();
    std::lock_guard<std::mutex> guard(statsMutex_);
    if (numberOfCollections_ == 0) return true;
    // Whole seconds are compared and the fractions dropped: with a lifetime of 30, an end at 100.9
    // and a check at 130.1 give 130 - 100 = 30, which counts as expired although 29.2 seconds have
    // passed.
    return static_cast<int64_t>(now.tv_sec) - static_cast<int64_t>(lastEndMono_.tv_sec) >= cacheTimeToLive_;
}

// Copies the figures under one lock, so times, duration and counters belong to the same moment.
QueryPerfStats VYClientClass::getPerfstats() {
    std::lock_guard<std::mutex> guard(statsMutex_);
    QueryPerfStats stats{};
    stats.lastCollectionStart = lastStart_;
    stats.lastCollectionEnd = lastEnd_;
    stats.lastCollectionDuration = lastDuration_;
    stats.numberOfCollections = numberOfCollections_;
    stats.averageCollectionDuration = averageDuration_;
    stats.cacheHits = cacheHits_;
    stats.cacheMisses = cacheMisses_;
    stats.intervalsSkipped = intervalsSkipped_;
    return stats;
}

bool VYClientClass::isOnQueue() {
    std::lock_guard<std::mutex> guard(statsMutex_);
    return onQueue_;
}

// The thread pool calls this with its queue mutex held when a job is queued, and without it once
// the job has run. Code holding the statistics mutex must therefore not call into the pool.
void VYClientClass::setOnQueue(bool onQueue) {
    std::lock_guard<std::mutex> guard(statsMutex_);
    onQueue_ = onQueue;
}

bool VYClientClass::genericAgentInUse() {
    std::lock_guard<std::mutex> guard(statsMutex_);
    return genericAgentInUse_;
}

// Testing the flag and then setting it are two separate lockings; a caller that needs both as one
// step has to provide its own exclusion.
void VYClientClass::setGenericAgentInUse(bool inUse) {
    std::lock_guard<std::mutex> guard(statsMutex_);
    genericAgentInUse_ = inUse;
}

void VYClientClass::countSkippedInterval() {
    std::lock_guard<std::mutex> guard(statsMutex_);
    ++intervalsSkipped_;
}

void VYClientClass::countCacheHit() {
    std::lock_guard<std::mutex> guard(statsMutex_);
    ++cacheHits_;
}

void VYClientClass::countCacheMiss() {
    std::lock_guard<std::mutex> guard(statsMutex_);
    ++cacheMisses_;
}

// ---- time stamps

void VYClientClass::formatTimeStamp(long seconds, char *buffer, size_t size) {
    if (!buffer || size == 0) return;
    // Zero does not go through the calendar conversion; it yields a fixed text of the same 16
    // characters as a real stamp.
    if (seconds == 0) {
        snprintf(buffer, size, "%s", "0000000000000001");
        return;
    }
    const time_t when = static_cast<time_t>(seconds);
    struct tm local {};
    localtime_r(&when, &local);
    // tm_year counts from 1900, so 5 March 2024, 14:07:09 local time, becomes 124 03 05 14 07 09
    // 000 written without the blanks: 16 characters. The milliseconds are fixed at 000.
    snprintf(buffer, size, "%03d%02d%02d%02d%02d%02d%03d", local.tm_year, local.tm_mon + 1, local.tm_mday,
             local.tm_hour, local.tm_min, local.tm_sec, 0);
}

// The buffer needs 17 bytes, 16 characters and the terminator. An explicit row time takes
// precedence over the end of the last collection, and the mutex is released before the formatting.
void VYClientClass::getTimeStamp(char *buffer) {
    long stamp = 0;
    {
        std::lock_guard<std::mutex> guard(statsMutex_);
        stamp = rowTimeStamp_ != 0 ? rowTimeStamp_ : static_cast<long>(lastEnd_.tv_sec);
    }
    formatTimeStamp(stamp, buffer, 17);
}

// Setting 0 drops the explicit time, so getTimeStamp goes back to the end of the last collection.
void VYClientClass::setRowTimeStamp(long wallSeconds) {
    std::lock_guard<std::mutex> guard(statsMutex_);
    rowTimeStamp_ = wallSeconds;
}

// ---- outstanding request information

void VYClientClass::setRequestInfo(const char *requestId, List *items) {
    TRC1_SCOPE();
    if (!requestId) return;
    // The items are walked just for the trace, so the loop is skipped when state tracing is off.
    if (items && TRC1_ON(TRC1_STATE)) {
        for (int i = 0; i < items->getCount(); ++i) {
            const auto *item = static_cast<const RequestInfoItem *>(items->get(i));
            if (!item) continue;
            TRC1(TRC1_STATE, "id=%s name=%s, value=%s", requestId, item->name ? item->name : "NULL",
                 item->value ? item->value : "NULL");
        }
    }
    SVC1_GetLock(&outstandingRequestLock_);
    if (!outstandingRequests_) outstandingRequests_ = new HashMap();
    // The table keeps the key pointer it is given, not a copy of the text. A new entry therefore
    // gets its own duplicate, while a known id is stored under the existing key, as a second
    // duplicate would leak.
    if (outstandingRequests_->contains(requestId))
        outstandingRequests_->put(requestId, items); // the stored key copy stays
    else
        outstandingRequests_->put(strdup(requestId), items);
    SVC1_ReleaseLock(&outstandingRequestLock_);
}

void VYClientClass::removeRequestInfo(const char *requestId) {
    TRC1_SCOPE();
    if (!requestId) return;
    TRC1(TRC1_STATE, "id=%s", requestId);
    SVC1_GetLock(&outstandingRequestLock_);
    if (outstandingRequests_ && outstandingRequests_->contains(requestId)) {
        // The table hands back the stored key, which is the strdup'd copy and not the caller's
        // requestId, so that it can be freed. The item list is not freed here.
        const char *storedKey = nullptr;
        outstandingRequests_->remove(requestId, &storedKey);
        free(const_cast<char *>(storedKey));
    }
    SVC1_ReleaseLock(&outstandingRequestLock_);
}

// Lets a caller hold the request table steady over several steps. It must be paired with
// unlockOutstandingRequestHash, since setRequestInfo and removeRequestInfo wait for the same lock.
void VYClientClass::lockOutstandingRequestHash() { SVC1_GetLock(&outstandingRequestLock_); }

void VYClientClass::unlockOutstandingRequestHash() { SVC1_ReleaseLock(&outstandingRequestLock_); }

// ---- agent-defined status enumerations

void VYClientClass::addPerfObjEnum(const char *enumeration, const char *errorCode) {
    TRC1_FUNCTION();
    if (!enumeration) return;
    TRC1(TRC1_DETAIL, "Adding perf obj enum - enum=%s, error_code=%s.", enumeration, errorCode ? errorCode : "");
    std::lock_guard<std::mutex> guard(perfEnumMutex);
    if (!agentDefPerfEnumHash) agentDefPerfEnumHash = new HashMap();
    // A missing error code is stored as an empty string, so an entry made here has a heap value
    // that can be freed when it is replaced.
    char *value = strdup(errorCode ? errorCode : "");
    // For a known enumeration the old value is freed and replaced under the key already stored; a
    // new one needs its own copy of the key.
    if (agentDefPerfEnumHash->contains(enumeration)) {
        free(agentDefPerfEnumHash->get(enumeration));
        agentDefPerfEnumHash->put(enumeration, value);
    } else {
        agentDefPerfEnumHash->put(strdup(enumeration), value);
    }
}

bool VYClientClass::isAgentPerfObjEnum(const char *enumeration) {
    TRC1_FUNCTION();
    if (!enumeration) return false;
    TRC1(TRC1_DETAIL, "looking for perf obj enum - enum=%s.", enumeration);
    std::lock_guard<std::mutex> guard(perfEnumMutex);
    // No table exists until an enumeration has been added, so an early lookup is traced as an
    // error and answers false.
    if (!agentDefPerfEnumHash) {
        TRC1(TRC1_ERROR, "no perf obj enum hashtable. Can't look up  %s.", enumeration);
        return false;
    }
    return agentDefPerfEnumHash->contains(enumeration);
}

namespace {

const char *nameOf(const AttributeMeta *attr) { return attr->name() ? attr->name() : ""; }

// The value clamped to the signed range of a column of width bytes (1 to 7), traced.
int64_t clampToWidth(const AttributeMeta *attr, int64_t value, int width) {
    TRC1_FUNCTION();
    // For width 3 the shift is 23 bits, giving 8388607 as maximum and -8388608 as minimum, so
    // 9000000 is stored as 8388607. Width 8 would shift into the sign bit, which is why the range
    // ends at 7.
    const int64_t maximum = (int64_t{1} << (8 * width - 1)) - 1;
    const int64_t minimum = -maximum - 1;
    if (value > maximum) {
        TRC1(TRC1_ERROR, "Metric %s value %lld exceeds maximum for a %d-byte integer", nameOf(attr),
             static_cast<long long>(value), width);
        return maximum;
    }
    if (value < minimum) {
        TRC1(TRC1_ERROR, "Metric %s value %lld exceeds minimum for a %d-byte integer", nameOf(attr),
             static_cast<long long>(value), width);
        return minimum;
    }
    return value;
}

// Writes the value into the column in its width and the host's byte order, clamped to what
// the width holds; wider than 8 bytes it is sign-extended.  The description only has
// widths 2, 4 and 8; the others are written by the same rule.
void writeInteger(char *column, const AttributeMeta *attr, int64_t value) {
    const int width = attr->size();
    switch (width) {
    case 2: {
        const auto v = static_cast<int16_t>(clampToWidth(attr, value, 2));
        // The bytes are copied because a column may start at an offset that is not aligned for an
        // integer access.
        memcpy(column, &v, sizeof v);
        return;
    }
    case 4: {
        const int32_t v = VYClientClass::getIntFromLong(attr, value);
        memcpy(column, &v, sizeof v);
        return;
    }
    case 8:
        memcpy(column, &value, sizeof value);
        return;
    default:
        break;
    }
    if (width <= 0) return;
    unsigned char bytes[8];
    if (width < 8) {
        const int64_t v = clampToWidth(attr, value, width);
        memcpy(bytes, &v, sizeof v);
        // Picks the low-order bytes, which come first on a little-endian host and last on a
        // big-endian one. The value 0x010203 in 3 bytes is stored as 03 02 01 or as 01 02 03.
        if constexpr (std::endian::native == std::endian::little)
            memcpy(column, bytes, static_cast<size_t>(width));
        else
            memcpy(column, bytes + (8 - width), static_cast<size_t>(width));
        return;
    }
    memcpy(bytes, &value, sizeof value);
    // The extra bytes repeat the sign: -1 in a 12-byte column becomes twelve bytes of 0xFF, while
    // 5 gets zeros.
    const int fill = value < 0 ? 0xFF : 0x00;
    const size_t extra = static_cast<size_t>(width) - 8;
    if constexpr (std::endian::native == std::endian::little) {
        memcpy(column, bytes, 8);
        memset(column + 8, fill, extra);
    } else {
        memset(column, fill, extra);
        memcpy(column + extra, bytes, 8);
    }
}

} // namespace

// Saturates instead of wrapping: 3000000000 comes back as 2147483647. The attribute supplies the
// name for the trace and must not be null when the value is out of range.
int32_t VYClientClass::getIntFromLong(const AttributeMeta *attr, int64_t value) {
    TRC1_FUNCTION();
    if (value > INT32_MAX) {
        TRC1(TRC1_ERROR, "Metric %s value %lld exceeds maximum for an integer", nameOf(attr),
             static_cast<long long>(value));
        return INT32_MAX;
    }
    if (value < INT32_MIN) {
        TRC1(TRC1_ERROR, "Metric %s value %lld exceeds minimum for an integer", nameOf(attr),
             static_cast<long long>(value));
        return INT32_MIN;
    }
    return static_cast<int32_t>(value);
}

void VYClientClass::putInt(char *row, const AttributeMeta *attr, int32_t value) {
    TRC1_FUNCTION();
    // An offset of -1 marks an attribute without a place in the row, so nothing is written.
    if (!row || !attr || attr->rowOffset() == -1) return;
    const int32_t type = attr->type();
    // A type mismatch is traced, but the value is still written in the width of the column.
    if (!(type == 0 || (type >= 3 && type <= 6)))
        TRC1(TRC1_ERROR, "ERROR: Attribute is not of 32-bit integer type '%s' (%d)\n", nameOf(attr), type);
    TRC1(TRC1_DETAIL, "%s = %d", nameOf(attr), value);
    writeInteger(row + attr->rowOffset(), attr, value);
}

// Applies the limits in order: a negative value for an unsigned type becomes 0, then a type that
// is not 64-bit is limited to the 32-bit range, then writeInteger limits it to the column width.
// For a 2-byte column of a 32-bit type, 5000000000 becomes 2147483647 and then 32767.
void VYClientClass::putInt64(char *row, const AttributeMeta *attr, int64_t value) {
    TRC1_FUNCTION();
    if (!row || !attr || attr->rowOffset() == -1) return;
    const int32_t type = attr->type();
    if (!RowLayout::isNumericType(type))
        TRC1(TRC1_ERROR, "ERROR: Attribute is not of a numeric type '%s' (%d)\n", nameOf(attr), type);
    TRC1(TRC1_DETAIL, "%s = %lld", nameOf(attr), static_cast<long long>(value));
    if (RowLayout::isUnsignedType(type) && value < 0) {
        TRC1(TRC1_ERROR, "Metric %s value %lld exceeds minimum for an unsigned 64 bit value", nameOf(attr),
             static_cast<long long>(value));
        value = 0;
    }
    if (RowLayout::is64BitType(type))
        writeInteger(row + attr->rowOffset(), attr, value);
    else
        writeInteger(row + attr->rowOffset(), attr, getIntFromLong(attr, value));
}

// A value above 9223372036854775807 survives whole in an 8-byte unsigned column alone. Elsewhere
// it is first cut to that maximum, because a plain cast would turn it negative, and putInt64 then
// applies the narrower limits.
void VYClientClass::putUInt64(char *row, const AttributeMeta *attr, uint64_t value) {
    TRC1_FUNCTION();
    if (!row || !attr || attr->rowOffset() == -1) return;
    if (RowLayout::isUnsignedType(attr->type()) && attr->size() == 8) {
        // The unsigned column holds every value whole.
        TRC1(TRC1_DETAIL, "%s = %llu", nameOf(attr), static_cast<unsigned long long>(value));
        memcpy(row + attr->rowOffset(), &value, sizeof value);
        return;
    }
    if (value > static_cast<uint64_t>(INT64_MAX)) {
        TRC1(TRC1_ERROR, "Metric %s value %llu exceeds maximum for a signed 64 bit value", nameOf(attr),
             static_cast<unsigned long long>(value));
        value = static_cast<uint64_t>(INT64_MAX);
    }
    putInt64(row, attr, static_cast<int64_t>(value));
}

// Fills the whole column with text and trailing blanks, without a terminator. Null text counts as
// empty and gives a blank column. With convert set, the text goes from the application locale to
// UTF-8, otherwise its bytes are copied as they are.
void VYClientClass::putString(char *row, const AttributeMeta *attr, const char *text, bool convert) {
    TRC1_FUNCTION();
    if (!row || !attr || attr->rowOffset() == -1) return;
    if (!RowLayout::isStringType(attr->type()))
        TRC1(TRC1_ERROR, "ERROR: Attribute is not of string type '%s' (%d)\n", nameOf(attr), attr->type());
    const int width = attr->size();
    if (width <= 0) return;
    char *column = row + attr->rowOffset();
    if (!text) text = "";
    if (!convert) {
        const int n = writeTextColumn(column, width, text);
        TRC1(TRC1_DETAIL, "%s = '%.*s' (%d bytes, %d blanks)", nameOf(attr), n, text, n, width - n);
        return;
    }
    const int n = static_cast<int>(strnlen(text, static_cast<size_t>(width)));
    int written = 0;
    if (n > 0) {
        int status = LOC2_OK;
        written = LOC2_toUTF8(applicationLocale, text, n, column, width, &status);
        // Overflow is not an error here: conversion can lengthen the text, and a full column is
        // checked for a cut character below.
        if (status != LOC2_OK && status != LOC2_ERR_OVERFLOW)
            TRC1(TRC1_ERROR, "Error in LOC2_toUTF8.  Error is %d", status);
        // The reported count is forced into 0 to width, because it sets the start and the length
        // of the blank fill.
        if (written < 0) written = 0;
        if (written > width) written = width;
    }
    if (written < width) {
        memset(column + written, ' ', static_cast<size_t>(width - written));
        TRC1(TRC1_DETAIL, "%s = '%.*s' (converted, %d blanks)", nameOf(attr), written, column, width - written);
    } else {
        fixUtf8Trucation(width, column);
        TRC1(TRC1_DETAIL, "%s = '%.*s' (converted, full column checked for a cut character)", nameOf(attr), width,
             column);
    }
}

// Takes text that is already UTF-8, so nothing is converted. A null value, or one without UTF-8
// bytes, is traced and leaves the column blank, and a negative length counts as 0.
void VYClientClass::putUTF8String(char *row, const AttributeMeta *attr, const UTF8String *value) {
    TRC1_FUNCTION();
    if (!row || !attr || attr->rowOffset() == -1) return;
    if (!RowLayout::isStringType(attr->type()))
        TRC1(TRC1_ERROR, "ERROR: Attribute is not of string type '%s' (%d)\n", nameOf(attr), attr->type());
    const int width = attr->size();
    if (width <= 0) return;
    char *column = row + attr->rowOffset();
    const char *utf8 = value ? value->getUTF8Value() : nullptr;
    int length = 0;
    if (!utf8) {
        TRC1(TRC1_ERROR, "ERROR: getUTF8 returned null '%s' (%d)\n", nameOf(attr), attr->type());
    } else {
        length = value->getLength() > 0 ? value->getLength() : 0;
    }
    const int n = writeUTF8Column(column, width, utf8, length);
    TRC1(TRC1_DETAIL, "%s = '%.*s' (%d bytes of %d, %s)", nameOf(attr), width, column, n, length,
         length > width ? "cut" : "padded");
}

// Copies up to width bytes and pads with blanks: "Proc" in a column of 8 is followed by four
// blanks and 4 is returned. The column must have width bytes and width must not be negative.
int VYClientClass::writeTextColumn(char *column, int width, const char *text) {
    if (!text) text = "";
    const int n = static_cast<int>(strnlen(text, static_cast<size_t>(width)));
    memcpy(column, text, static_cast<size_t>(n));
    memset(column + n, ' ', static_cast<size_t>(width - n));
    return n;
}

// The length must not be negative, since it sizes the copy and the fill; utf8 may be null when it
// is 0. The result counts the bytes copied, before a cut character is blanked.
int VYClientClass::writeUTF8Column(char *column, int width, const char *utf8, int length) {
    const int n = length < width ? length : width;
    if (n > 0) memcpy(column, utf8, static_cast<size_t>(n));
    memset(column + n, ' ', static_cast<size_t>(width - n));
    if (length > width) fixUtf8Trucation(width, column);
    return n;
}

// Looks back from the last byte, over continuation bytes, for the start of the final character. In
// a column of 5 holding "abc" and then E2 82, the lead byte at 3 announces 3 bytes; 3 + 3 exceeds
// 5, so both bytes become blanks. With "ab" and E2 82 AC the sum is exactly 5 and the character
// stays.
void VYClientClass::fixUtf8Trucation(int width, char *column) {
    TRC1_FUNCTION();
    if (!column || width <= 0) return;
    int lead = width - 1;
    for (; lead >= 0; --lead) {
        const auto byte = static_cast<unsigned char>(column[lead]);
        // An ASCII byte reached here means that no multi-byte character is open at the end.
        if (byte < 0x80) return;
        if (byte >= 0xC0) break;
    }
    // The column holds nothing but continuation bytes, so no character start can be found and it
    // is left as it is.
    if (lead < 0) return;
    const auto byte = static_cast<unsigned char>(column[lead]);
    // The lead byte gives the length of the character, including the older 5- and 6-byte forms.
    const int length = byte >= 0xFC ? 6 : byte >= 0xF8 ? 5 : byte >= 0xF0 ? 4 : byte >= 0xE0 ? 3 : 2;
    if (lead + length > width) {
        memset(column + lead, ' ', static_cast<size_t>(width - lead));
        TRC1(TRC1_DETAIL, "Blanked a UTF-8 character cut at byte %d of a %d-byte column", lead, width);
    }
}

AttributeGroupMeta *VYClientClass::getAttrGroupMeta(GenericAgent *request) {
    if (!request || !request->tableMgr()) return nullptr;
    return request->tableMgr()->attributeGroupMeta();
}

VYClientClassList::VYClientClassList() : index_(64) {}

// Unlinks the remaining objects without deleting them. It writes to their link fields, so they
// must still exist at this point.
VYClientClassList::~VYClientClassList() {
    while (first_) removeClientClass(first_);
}

// The links are stored in the object itself, so it must not be in a chain already. An older object
// of the same name stays in the chain, but lookups by name now find the new one.
void VYClientClassList::addClientClass(VYClientClass *queryObject) {
    if (!queryObject) return;
    chainAppend(first_, last_, queryObject);
    if (queryObject->getObjectType() == VY_JOIN) joins_.fetch_add(1, std::memory_order_relaxed);
    // The index keeps the key pointer it was first given: drop an entry of the same name so
    // that the key is this object's own name, which lives as long as the object.
    index_.remove(queryObject->getAttributeGroup());
    index_.put(queryObject->getAttributeGroup(), queryObject);
}

void VYClientClassList::removeClientClass(VYClientClass *queryObject) {
    if (!queryObject) return;
    auto *prev = static_cast<VYClientClass *>(queryObject->getPrevElement());
    auto *next = static_cast<VYClientClass *>(queryObject->getNextElement());
    // Worked out before the links change: a sole element has no neighbours but is the head, while
    // an object outside the chain has neither. That keeps a second removal from lowering the join
    // count again.
    const bool linked = prev || next || first_ == queryObject;
    if (linked && queryObject->getObjectType() == VY_JOIN) joins_.fetch_sub(1, std::memory_order_relaxed);
    if (prev)
        prev->setNextElement(next);
    else if (first_ == queryObject)
        first_ = next;
    if (next)
        next->setPrevElement(prev);
    else if (last_ == queryObject)
        last_ = prev;
    // Cleared links make the object count as unlinked if it is passed in once more, and let it be
    // added again.
    queryObject->setNextElement(nullptr);
    queryObject->setPrevElement(nullptr);
    // Only drop the index entry when it points at this object: a later object of the same
    // name may have taken it over.
    if (index_.get(queryObject->getAttributeGroup()) == queryObject) index_.remove(queryObject->getAttributeGroup());
}

ListCursor VYClientClassList::getClassListCursor() const { return ListCursor(first_); }

// Finds an object through the index without walking the chain; a null or unknown name gives null.
VYClientClass *VYClientClassList::getClientClass(const char *attributeGroupName) const {
    return attributeGroupName ? static_cast<VYClientClass *>(index_.get(attributeGroupName)) : nullptr;
}

// Takes ownership of the group. Without a list the group is destroyed on return; otherwise
// release() gives up ownership, and since the list does not delete its members, whoever shuts the
// agent down must.
void addToGlobalQueryClassList(std::unique_ptr<VYClientClass> group, const char *kind, TRC1_Descriptor &trc1_fn_) {
    VYClientClassList *list = getGlobalQueryClassList();
    if (!list) {
        TRC1(TRC1_ERROR, "No query-class list for %s group %s", kind, group->getAttributeGroup());
        return;
    }
    list->addClientClass(group.release());
}
