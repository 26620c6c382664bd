/*
 * Collects the rows of an attribute group and publishes them. Rows gather in a new chain under
 * newResultsMutex_; once rates, deltas and derived values have been worked out, they move into the
 * current chain, guarded by resultsMutex_, either replacing it or, when aggregating, merging into
 * it by instance name. Some settings are read from environment variables at construction, others
 * from the group's metadata in reset(), which also builds the filter and swaps it in whole. Code
 * that needs both row locks takes resultsMutex_ first. Several helpers take no lock and rely on
 * the caller to hold the right one.
 */
#include "resultsmanager.h"

#include "expression.h"
#include "metadata.h"
#include "metric.h"
#include "prevresult.h"
#include "resultmetric.h"
#include "startup.h"
#include "utf8string.h"
#include "utilities.h"
#include "xmlconfigparser.h"
#include "ywn.h"

#include <cstdlib>
#include <cstring>
#include <string>

SVC1_Lock derivedCalculateLock;

namespace {

// One control for the whole process: every constructor passes it, and the first one to arrive
// initialises derivedCalculateLock.
SVC1_Once derivedLockOnce = SVC1_ONCE_INIT;

// Looks at the first character alone, so "yes" and "Y" turn a setting on, while "1", "true", an
// empty text and an unset variable leave it off.
bool flagIsOn(const char *value) { return value && (value[0] == 'y' || value[0] == 'Y'); }

// The group's metadata by name, or null.
AttributeGroupMeta *findGroupMeta(const char *group) {
    return group ? static_cast<AttributeGroupMeta *>(metaMap.get(group)) : nullptr;
}

} // namespace

void initGlobalDerivedLock() { SVC1_InitializeLock(&derivedCalculateLock); }

ExpressionStorageRecord::~ExpressionStorageRecord() = default;

ResultsManager::GroupFilter::GroupFilter() = default;
ResultsManager::GroupFilter::~GroupFilter() = default;

// ---- construction and destruction

ResultsManager::ResultsManager(const char *application, const char *attributeGroup, VY_CLIENT_CLASS_TYPE type)
    : VYClientClass(application, attributeGroup, type), sharesAttributeLists_(false) {
    TRC1_SCOPE();
    keepUnchangedSamples_ = false;
    constructorHelper();
    derivedMetrics_ = new List();
    orderedMetrics_ = new List();
}

// Delegates with sharing on, so the copy points at the source's own attribute lists.
ResultsManager::ResultsManager(const ResultsManager *source, const char *subnodeKey)
    : ResultsManager(source, subnodeKey, true) {}

ResultsManager::ResultsManager(const ResultsManager *source, const char *subnodeKey, bool shareAttributeLists)
    : VYClientClass(source, subnodeKey, shareAttributeLists), sharesAttributeLists_(shareAttributeLists) {
    TRC1_SCOPE();
    keepUnchangedSamples_ = false;
    constructorHelper();
    // Shared lists are borrowed, so the source must outlive the copy, and sharesAttributeLists_
    // stops the destructor from deleting them. The interval flag is copied by value, so attributes
    // belong on the source before copies are made.
    if (shareAttributeLists) {
        derivedMetrics_ = source->derivedMetrics_;
        orderedMetrics_ = source->orderedMetrics_;
        includesIntervalBasedDerived_ = source->includesIntervalBasedDerived_;
    } else {
        derivedMetrics_ = new List();
        orderedMetrics_ = new List();
    }
    // The destructor deletes this map, so a copy must start without one instead of holding the
    // source's pointer, which would be deleted twice.
    duplicateDetection_ = nullptr;
}

// Common part of the constructors. The order matters: reset() fills summaryInterval_, which the
// last line tests to decide whether the summary thread is to serve this object.
void ResultsManager::constructorHelper() {
    TRC1_FUNCTION();
    SVC1_InitializeLock(&pureCacheLock_);
    reset();
    SVC1_InitializeOnce(&derivedLockOnce, initGlobalDerivedLock, "ResultsManager");
    readGroupSettings();
    lastRequestWasHistorical_.store(false);
    if (summaryInterval_.load() > 0) summaryThread.add(this);
}

void ResultsManager::readGroupSettings() {
    TRC1_FUNCTION();
    const char *group = getAttributeGroup();

    // The group's own variable wins over VEV_PURE_EVENT_CACHE_SIZE, which wins over the default of
    // 100. The default applies when neither is set; a value that is set but does not begin with a
    // number becomes 0 through atoi.
    const char *cacheSize = SVC1_GetEnv(groupSettingName(group, "_PURE_EVENT_CACHE_SIZE").c_str(), nullptr);
    if (cacheSize) {
        pureEventCacheSize_ = atoi(cacheSize);
        TRC1(TRC1_DETAIL, "Attribute group %s will have custom event cache size of %d", group, pureEventCacheSize_);
    } else if ((cacheSize = SVC1_GetEnv("VEV_PURE_EVENT_CACHE_SIZE", nullptr)) != nullptr) {
        pureEventCacheSize_ = atoi(cacheSize);
        TRC1(TRC1_DETAIL, "Setting the pure event cache size for attribute group %s to global value %d", group,
             pureEventCacheSize_);
    } else {
        pureEventCacheSize_ = 100;
    }

    const std::string aggregateName = groupSettingName(group, "_AGGREGATE_RESULTS");
    aggregate_ = flagIsOn(SVC1_GetEnv(aggregateName.c_str(), nullptr));
    if (aggregate_)
        TRC1(TRC1_DETAIL, "Attribute group %s will aggregate data", group);
    else
        TRC1(TRC1_DETAIL, "%s not set, attribute group %s will not aggregate data", aggregateName.c_str(), group);

    const std::string disableName = groupSettingName(group, "_DISABLE_COLLECTION");
    collectionDisabled_ = flagIsOn(SVC1_GetEnv(disableName.c_str(), nullptr));
    // The flag does not stop the cycle: for a group that is not event based, collectData skips the
    // gathering but still records its times and publishes. Without aggregation that leaves an
    // empty current set.
    if (collectionDisabled_) {
        errorCode_.store(DISABLED);
        objectStatus_.store(PERF_OBJECT_INACTIVE);
        TRC1(TRC1_ERROR, "Attribute group %s will not collect data", group);
    } else {
        errorCode_.store(OBJECT_ACTIVE);
        objectStatus_.store(PERF_OBJECT_ACTIVE);
        TRC1(TRC1_DETAIL, "%s not set, attribute group %s will collect data", disableName.c_str(), group);
    }

    onlyForcedCollection_ = flagIsOn(SVC1_GetEnv(groupSettingName(group, "_ONLY_FORCED_COLLECTION").c_str(), nullptr));
    if (onlyForcedCollection_)
        TRC1(TRC1_ERROR, "Attribute group %s will only collect data when forced through a client request", group);

    replaceWithLatest_ = flagIsOn(SVC1_GetEnv(groupSettingName(group, "_REPLACE_WITH_LATEST").c_str(), nullptr));
    if (replaceWithLatest_)
        TRC1(TRC1_ERROR,
             "Attribute group %s will store its pure event cache using the latest matching event, not the first "
             "matching event.",
             group);
}

ResultsManager::~ResultsManager() {
    TRC1_FUNCTION();
    // First of all: the summary thread must not reach this object once it starts to go.
    summaryThread.remove(this);
    // Rows go before the attributes, because their cells borrow names that belong to the Metric
    // objects deleted further down. No lock is taken here, so no other thread may still be using
    // the object.
    clearResultSet();
    releaseChain(newResultsHead_);
    newResultsHead_ = newResultsTail_ = nullptr;
    newResultCount_ = 0;
    clearPrevResultList();
    clearPureCache();
    SVC1_DestroyLock(&pureCacheLock_);
    if (propertyNames_) {
        // The list does not own its texts; they are released with free, so whatever adds a name
        // has to allocate it with malloc or strdup.
        for (int i = 0; i < propertyNames_->getCount(); ++i) free(propertyNames_->get(i));
        delete propertyNames_;
        propertyNames_ = nullptr;
    }
    // Three cases: a sharing copy deletes nothing, a copy with its own lists deletes the lists but
    // not the attributes in them, and a master deletes its derived attributes as well.
    // orderedMetrics_ names the same objects again, so its elements are not deleted through it.
    if (!sharesAttributeLists_) {
        // The master owns its derived attributes; the collected ones go with VYClientClass.
        if (!isSubnodeCopy() && derivedMetrics_) {
            for (int i = 0; i < derivedMetrics_->getCount(); ++i) delete static_cast<Metric *>(derivedMetrics_->get(i));
        }
        delete derivedMetrics_;
        delete orderedMetrics_;
    }
    derivedMetrics_ = orderedMetrics_ = nullptr;
    deleteDerivedMetricStorage();
    deleteFilterMetricStorage();
    delete duplicateDetection_;
    duplicateDetection_ = nullptr;
}

// ---- settings from the metadata

int32_t parseFloodThreshold(const char *value) {
    TRC1_FUNCTION();
    // The three words are matched exactly, lower case included; anything else goes through atoi.
    // So "10" gives 10, while "SEND_ALL", "abc" and an empty text give 0 and draw the warning. The
    // text must not be null, which is why reset() passes an empty one instead.
    int32_t threshold;
    if (strcmp(value, "send_all") == 0)
        threshold = EVENT_SEND_ALL;
    else if (strcmp(value, "send_none") == 0)
        threshold = EVENT_SEND_NONE;
    else if (strcmp(value, "send_first") == 0)
        threshold = EVENT_SEND_FIRST;
    else
        threshold = atoi(value);
    if (threshold == 0 || threshold < EVENT_SEND_ALL)
        TRC1_ALWAYS("WARNING: invalid flood control threshold '%s', treating as SEND_NONE", value);
    return threshold;
}

// Works the flood control values and the filter out again from the metadata. A group without
// metadata, or one that is not event based, gets interval 0 and EVENT_SEND_ALL. The values are
// computed in locals and stored at the end, so other threads do not see the uncorrected threshold.
void ResultsManager::reset() {
    TRC1_SCOPE();
    AttributeGroupMeta *meta = findGroupMeta(getAttributeGroup());
    int32_t summary = 0;
    int32_t threshold = EVENT_SEND_ALL;
    const char *key = subnodeKey_;

    if (meta && meta->pureEventBased()) {
        if (meta->evtSummaryInterval()) {
            // The expanded text belongs to the caller and is released with free; a null result
            // counts as interval 0.
            char *text = Utilities::substituteEnvVars(meta->evtSummaryInterval(), meta->subnodeType(), key, true);
            summary = text ? atoi(text) : 0;
            free(text);
        }
        if (meta->evtFloodThreshold()) {
            char *text = Utilities::substituteEnvVars(meta->evtFloodThreshold(), meta->subnodeType(), key, true);
            threshold = parseFloodThreshold(text ? text : "");
            free(text);
        }
        TRC1_ALWAYS("%s:%s Flood control: summary interval = %d, threshold = %d", getAttributeGroup(),
                    key ? key : "none", summary, threshold);
        // With no interval configured and a threshold of "5", summary is 0 and threshold 5, so the
        // threshold falls back to EVENT_SEND_ALL here. A threshold of 5 with an interval of 60 is
        // kept.
        if (summary == 0 && threshold != EVENT_SEND_ALL) {
            TRC1_ALWAYS("WARNING: flood control threshold set without summary interval.  Thresholds would never "
                        "reset; disabling flood control");
            threshold = EVENT_SEND_ALL;
        }
    }
    summaryInterval_.store(summary);
    eventThreshold_.store(threshold);

    // A filter needs both an expression and a grammar. If either is missing, a filter left from an
    // earlier reset is removed too.
    if (!meta || !meta->getFilterExpression() || !meta->getFilterGrammar()) {
        replaceFilter(nullptr);
        return;
    }
    // Built completely before replaceFilter publishes it, so a thread that asks for the filter
    // gets the old one or the finished new one, never a half-built one.
    auto filter = std::make_shared<GroupFilter>();
    filter->grammar = meta->getFilterGrammar();
    if (filter->grammar == FilterExpression::GRAMMAR) {
        char *text = Utilities::substituteEnvVars(meta->getFilterExpression(), key ? meta->subnodeType() : nullptr,
                                                  key, true);
        TRC1(TRC1_DETAIL, "Found filter expression, expanded to %s", text ? text : "");
        filter->valid = buildSqlFilter(*filter, text ? text : "");
        free(text);
    } else if (filter->grammar == Expression::GRAMMAR) {
        TRC1(TRC1_DETAIL, "Found filter expression %s", meta->getFilterExpression());
        // The filter takes ownership of the parsed expression; a null result marks the filter as
        // not valid.
        filter->expressionFilter.reset(XMLConfigParser::parseExpression(meta->getFilterExpression()));
        filter->valid = filter->expressionFilter != nullptr;
    } else {
        filter.reset(); // an unknown grammar: no filter at all
    }
    // Two outcomes share this message. A filter that failed to parse is still installed, with
    // valid false, so getFilterGrammar() answers while hasValidFilter() says no; an unknown
    // grammar leaves no filter installed.
    if (!filter || !filter->valid) TRC1(TRC1_ERROR, "AG %s, error parsing filters", getApplicationName());
    replaceFilter(filter);
}

// Built on the first call and cached under the mutex; later calls return the same list. It stays
// the property of this object, so callers must not delete it. If the metadata is missing at the
// first call, the empty list is what stays cached.
List *ResultsManager::getPropertyNames() {
    TRC1_SCOPE();
    std::lock_guard<std::mutex> guard(propertyNamesMutex_);
    if (propertyNames_) return propertyNames_;
    propertyNames_ = new List();
    AttributeGroupMeta *meta = findGroupMeta(getAttributeGroup());
    if (!meta) return propertyNames_;
    if (meta->pureEventBased()) {
        if (meta->evtSummaryInterval()) Utilities::addPropertyNames(meta->evtSummaryInterval(), propertyNames_);
        if (meta->evtFloodThreshold()) Utilities::addPropertyNames(meta->evtFloodThreshold(), propertyNames_);
    }
    if (meta->getFilterExpression()) Utilities::addPropertyNames(meta->getFilterExpression(), propertyNames_);
    return propertyNames_;
}

// Returns a counted reference, so the caller can go on using the filter without the lock even if
// reset() replaces it meanwhile.
ResultsManager::GroupFilterPtr ResultsManager::currentFilter() {
    std::lock_guard<std::mutex> guard(filterMutex_);
    return filter_;
}

void ResultsManager::replaceFilter(GroupFilterPtr filter) {
    // Declared outside the locked block so that the old filter, if this is its last reference, is
    // destroyed after the mutex is released.
    GroupFilterPtr old;
    {
        std::lock_guard<std::mutex> guard(filterMutex_);
        old = std::move(filter_);
        filter_ = std::move(filter);
        // Kept in step with filter_ under the same lock, so that whether a filter exists can be
        // tested without taking the mutex.
        hasFilter_.store(filter_ != nullptr, std::memory_order_release);
    }
    // old goes here, or with the last evaluation that still holds it.
}

// Returns a copy, since the filter may be gone once the local reference ends; with no filter the
// text is empty.
std::string ResultsManager::getFilterGrammar() {
    GroupFilterPtr filter = currentFilter();
    return filter ? filter->grammar : std::string();
}

bool ResultsManager::hasValidFilter() {
    GroupFilterPtr filter = currentFilter();
    return filter && filter->valid;
}

// Takes ownership of the map and deletes the previous one, so it must not be given the map it
// already holds. Null switches back to having none.
void ResultsManager::setDuplicateDetectionAttributes(HashMap *attributes) {
    delete duplicateDetection_;
    duplicateDetection_ = attributes;
}

// ---- attributes

void ResultsManager::addMetricObject(Metric *metric) {
    TRC1_SCOPE();
    if (!metric) return;
    if (metric->getPortrexMetricName()) attributeNames_.put(metric->getPortrexMetricName(), metric);
    if (metric->isDerived()) {
        derivedMetrics_->add(metric);
        if (!metric->getExpression()) {
            // A two-operand definition: each operand is a constant or an earlier attribute.
            auto resolve = [this](const char *text, bool &isMetric, int32_t &constant) {
                // A missing or empty operand leaves the flag and the constant as they were, and so
                // does a name that is not known.
                if (!text || !*text) return;
                // The first character decides: "100" and "-5" become constants, and so would an
                // attribute name that begins with a digit. Constants are narrowed to 32 bits.
                if ((text[0] >= '0' && text[0] <= '9') || text[0] == '-' || text[0] == '+')
                    constant = static_cast<int32_t>(factory_atoll(text));
                else if (attributeNames_.contains(text))
                    isMetric = true;
            };
            resolve(metric->operand1_.get(), metric->operand1IsMetric_, metric->operand1Constant_);
            resolve(metric->operand2_.get(), metric->operand2IsMetric_, metric->operand2Constant_);
        }
        if (metric->isIntervalBased()) includesIntervalBasedDerived_ = true;
    } else {
        VYClientClass::addMetricObject(metric);
    }
    // Collected and derived attributes both go in here, so this list keeps the order in which they
    // were added across the two kinds.
    orderedMetrics_->add(metric);
}

// Fallback for a query class that does not supply its own copy: it logs and returns null, so a
// group that uses subnodes has to override it.
VYClientClass *ResultsManager::subnodeCopy(const char *, VYClientClassList *) {
    TRC1_FUNCTION();
    TRC1_ALWAYS("This is an unimplemented feature for your QueryClass, your agent WILL not work properly");
    return nullptr;
}

List *ResultsManager::getQueryReferences() { return nullptr; }

// ---- result sets

void ResultsManager::releaseChain(ResultInstance *head) {
    // The link is read before the row is deleted. The caller still has to reset its head, tail and
    // count, which point at freed rows afterwards.
    while (head) {
        auto *next = static_cast<ResultInstance *>(head->getNextElement());
        delete head;
        head = next;
    }
}

void ResultsManager::addResultInstance(ResultInstance *row) { addResultInstance(row, true); }

// Takes ownership of the row; null is ignored. Pass lock as false when already holding
// newResultsMutex_, because a std::mutex cannot be locked twice by one thread.
void ResultsManager::addResultInstance(ResultInstance *row, bool lock) {
    if (!row) return;
    std::unique_lock<std::mutex> guard(newResultsMutex_, std::defer_lock);
    if (lock) guard.lock();
    chainAppend(newResultsHead_, newResultsTail_, row);
    ++newResultCount_;
}

void ResultsManager::addHeadResultInstance(ResultInstance *row) {
    if (!row) return;
    std::lock_guard<std::mutex> guard(newResultsMutex_);
    chainPrepend(newResultsHead_, newResultsTail_, row);
    ++newResultCount_;
}

// Puts the row straight into the current set, past the new one. Without aggregation the next
// updateResults() releases it along with the other current rows.
void ResultsManager::addResultInstanceDirectly(ResultInstance *row) {
    if (!row) return;
    std::lock_guard<std::mutex> guard(resultsMutex_);
    chainAppend(resultsHead_, resultsTail_, row);
    ++resultCount_;
}

namespace {

// Unlinks row from the chain (head, tail, count) when it is in it; true when it was.
bool unlinkRow(ResultInstance *&head, ResultInstance *&tail, int32_t &count, ResultInstance *row) {
    // The walk proves membership first: a pointer that is not in the chain is compared but never
    // followed. Taking A out of A, B, C finds no previous row, so head becomes B, B's back link
    // becomes null and the count drops from 3 to 2.
    for (ResultInstance *r = head; r; r = static_cast<ResultInstance *>(r->getNextElement())) {
        if (r != row) continue;
        auto *prev = static_cast<ResultInstance *>(r->getPrevElement());
        auto *next = static_cast<ResultInstance *>(r->getNextElement());
        if (prev)
            prev->setNextElement(next);
        else
            head = next;
        if (next)
            next->setPrevElement(prev);
        else
            tail = prev;
        // Cleared so that the row can be appended to another chain, as appendNewRowsToCurrent
        // does, without dragging its old neighbours along.
        r->setNextElement(nullptr);
        r->setPrevElement(nullptr);
        --count;
        return true;
    }
    return false;
}

} // namespace

// Deletes the row if it is in the current set and otherwise leaves it alone. It locks for itself,
// so it must not be called between acquireResultsLock() and releaseResultsLock().
void ResultsManager::removeResultInstance(ResultInstance *row) {
    if (!row) return;
    std::lock_guard<std::mutex> guard(resultsMutex_);
    if (unlinkRow(resultsHead_, resultsTail_, resultCount_, row)) delete row;
}

// Takes no lock: the caller must hold resultsMutex_. The test should only inspect the row, since
// the next row is remembered before it runs. Each removal searches from the head again, so
// dropping many rows of a long chain is slow.
void ResultsManager::releaseCurrentRowsIf(const std::function<bool(const ResultInstance *)> &drop) {
    for (ResultInstance *row = resultsHead_; row;) {
        auto *next = static_cast<ResultInstance *>(row->getNextElement());
        if (drop(row) && unlinkRow(resultsHead_, resultsTail_, resultCount_, row)) delete row;
        row = next;
    }
}

// Moves the rows without copying, in their order, behind the current ones, and unlike the
// aggregating merge does not match instance names. The caller must hold both row locks. Each pass
// takes the head off the new chain, which ends the loop.
void ResultsManager::appendNewRowsToCurrent() {
    while (ResultInstance *row = newResultsHead_) {
        unlinkRow(newResultsHead_, newResultsTail_, newResultCount_, row);
        chainAppend(resultsHead_, resultsTail_, row);
        ++resultCount_;
    }
}

void ResultsManager::removeNewResultInstance(ResultInstance *row, bool lock) {
    if (!row) return;
    std::unique_lock<std::mutex> guard(newResultsMutex_, std::defer_lock);
    if (lock) guard.lock();
    if (unlinkRow(newResultsHead_, newResultsTail_, newResultCount_, row)) delete row;
}

// The short form does not lock, the opposite of addResultInstance(row), which does.
void ResultsManager::clearNewResultSet() { clearNewResultSet(false); }

void ResultsManager::clearNewResultSet(bool lock) {
    std::unique_lock<std::mutex> guard(newResultsMutex_, std::defer_lock);
    if (lock) guard.lock();
    releaseChain(newResultsHead_);
    newResultsHead_ = newResultsTail_ = nullptr;
    newResultCount_ = 0;
}

void ResultsManager::clearResultSet() {
    releaseChain(resultsHead_);
    resultsHead_ = resultsTail_ = nullptr;
    resultCount_ = 0;
}

// Must be paired with releaseResultsLock() on the same thread. In between, calls that lock
// resultsMutex_ themselves, such as updateResults, addResultInstanceDirectly and
// printResultInstances, would block for good.
void ResultsManager::acquireResultsLock() {
    TRC1_FUNCTION();
    TRC1(TRC1_DETAIL, "Acquiring the Results lock");
    resultsMutex_.lock();
}

void ResultsManager::releaseResultsLock() {
    TRC1_FUNCTION();
    TRC1(TRC1_DETAIL, "Releasing the Results lock");
    resultsMutex_.unlock();
}

void ResultsManager::printResultInstances() {
    TRC1_FUNCTION();
    // Tested before the lock, so with state tracing off no thread is held up.
    if (!TRC1_ON(TRC1_STATE)) return;
    std::lock_guard<std::mutex> guard(resultsMutex_);
    int number = 0;
    auto printCell = [&](const ResultMetric *cell) {
        const char *name = cell->getPortrexMetricName() ? cell->getPortrexMetricName() : "";
        // The accessor must match the kind, because numeric reads simply reinterpret the stored
        // bits: a double read as an integer would print its bit pattern. Null names and texts are
        // printed as empty, since %s must not be given null.
        switch (cell->getValueKind()) {
        case RESULT_METRIC_INT32:
            TRC1(TRC1_STATE, "   %-30s = %d", name, cell->getMetricValue());
            break;
        case RESULT_METRIC_INT64:
            TRC1(TRC1_STATE, "   %-30s = %lld", name, static_cast<long long>(cell->getMetricValue64()));
            break;
        case RESULT_METRIC_UINT64:
            TRC1(TRC1_STATE, "   %-30s = %llu", name, static_cast<unsigned long long>(cell->getMetricValueU64()));
            break;
        case RESULT_METRIC_DOUBLE:
            TRC1(TRC1_STATE, "   %-30s = %lf", name, cell->getMetricValueDouble());
            break;
        case RESULT_METRIC_UTF8STRING: {
            const UTF8String *value = cell->getUTF8StringData();
            const char *text = value ? value->getUTF8Value() : nullptr;
            TRC1(TRC1_STATE, "   %-30s = %s", name, text ? text : "");
            break;
        }
        case RESULT_METRIC_STRING:
            TRC1(TRC1_STATE, "   %-30s = %s", name, cell->getStringValue() ? cell->getStringValue() : "");
            break;
        }
    };
    for (ResultInstance *row = resultsHead_; row; row = static_cast<ResultInstance *>(row->getNextElement())) {
        TRC1(TRC1_STATE, "Instance: #%d ", ++number);
        ListCursor cells = row->getResultMetricList();
        for (cells.setToFirst(); cells.hasMoreElements(); cells.setToNext())
            printCell(static_cast<const ResultMetric *>(cells.getCurrentElement()));
        ListIterator derived = row->getDerivedIterator();
        while (derived.hasNext()) printCell(static_cast<const ResultMetric *>(derived.next()));
    }
}

bool ResultsManager::isCollecting() {
    // A failed try means a collection holds the mutex, so the answer is a snapshot that may be out
    // of date at once. It must not be called from inside the collection itself, as the same thread
    // may not try a std::mutex it already owns.
    if (!collectionMutex_.try_lock()) return true;
    collectionMutex_.unlock();
    return summaryThread.isSummarising(this);
}

// ---- the collection cycle

void ResultsManager::collectDataIfNeeded(const char *requestId) {
    TRC1_SCOPE();
    if (isExpired()) {
        TRC1(TRC1_DETAIL, "Data for %s is expired", getAttributeGroup());
        TRC1(TRC1_DETAIL, "Calling collectData on %s\n", getAttributeGroup());
        // Counted before the attempt, so a miss is recorded even when collectData returns because
        // another collection is running.
        countCacheMiss();
        collectData(requestId);
        if (TRC1_ON(TRC1_STATE)) printResults();
    } else {
        TRC1(TRC1_DETAIL, "Cached data for %s is still current, using that", getAttributeGroup());
        countCacheHit();
    }
}

void ResultsManager::collectData(const char *requestId) {
    TRC1_SCOPE();
    // One collection at a time; the lock is held until this collection's rows and times are
    // published, so a second collection can neither add to nor publish this one's rows.
    std::unique_lock<std::mutex> collecting(collectionMutex_, std::try_to_lock);
    if (!collecting.owns_lock()) {
        TRC1(TRC1_DETAIL, "Data collection already in progress for %s, returning", getAttributeGroup());
        return;
    }
    if (isPureEventBased()) {
        // Cached events passed the filter when they arrived; no times are recorded.
        collectPureEventCache();
        // The event path ends here: it skips the rate, derived and filter steps below and does not
        // test collectionDisabled_.
        updateResults();
        return;
    }
    updateStartTime();
    if (!collectionDisabled_) {
        internalCollectData(requestId);
        const VY_CLIENT_CLASS_TYPE type = getObjectType();
        if (type != VY_FILTER && type != VY_ROLLUP && type != VY_JOIN && doesMetricListContainRatesOrDeltas())
            processRatesDeltas();
        // Comes after the rates and deltas so that derived attributes can be calculated from
        // finished values, and before updateResults() so that readers do not meet rows lacking
        // them.
        if (derivedMetrics_->getCount() > 0) calculateDerived(nullptr, STORAGE_COLLECTION);
    } else {
        TRC1(TRC1_DETAIL, "Data collection for %s is disabled, not collecting data.", getAttributeGroup());
    }
    updateLastTime();
    updateResults();
    checkFilter();
}

// Locks the current set first, then the new one. Code that takes both must keep this order, or two
// threads could each wait for the other.
void ResultsManager::updateResults() {
    std::lock_guard<std::mutex> results(resultsMutex_);
    std::lock_guard<std::mutex> newResults(newResultsMutex_);
    updateResultsLocked();
}

// The caller must hold both row locks.
void ResultsManager::updateResultsLocked() {
    TRC1_SCOPE();
    if (!aggregate_) {
        TRC1(TRC1_DETAIL, "Aggregate is off, replacing old results with new ones");
        // The new chain is taken over as it is, so a collection that found nothing leaves the
        // current set empty.
        releaseChain(resultsHead_);
        resultsHead_ = newResultsHead_;
        resultsTail_ = newResultsTail_;
        resultCount_ = newResultCount_;
    } else {
        TRC1(TRC1_DETAIL, "Aggregate is on, updating result instance list.");
        if (lastRequestWasHistorical_.load()) {
            TRC1(TRC1_DETAIL, "Previous request was historical, purging dead results");
            purgeOldInstancesFromExpressionData();
        }
        // Current rows A, B and new rows B, C give A, B (new), C: the match takes the old row's
        // place and the count stays, while C is appended and the count goes from 2 to 3. Rows not
        // collected again stay. A row without a name matches nothing and is appended each time; of
        // two new rows with one name, the later replaces the earlier.
        for (ResultInstance *row = newResultsHead_; row;) {
            // Read now, because replacing or appending relinks the row into the current chain.
            auto *nextNew = static_cast<ResultInstance *>(row->getNextElement());
            ResultInstance *match = nullptr;
            const char *name = row->getInstanceName();
            for (ResultInstance *old = resultsHead_; old && name;
                 old = static_cast<ResultInstance *>(old->getNextElement())) {
                if (!old->getInstanceName()) {
                    TRC1(TRC1_DETAIL, "old result instance with null name!?");
                    continue;
                }
                if (strcmp(old->getInstanceName(), name) == 0) {
                    match = old;
                    break;
                }
            }
            if (match) {
                chainReplace(resultsHead_, resultsTail_, match, row);
                delete match;
            } else {
                chainAppend(resultsHead_, resultsTail_, row);
                ++resultCount_;
            }
            row = nextNew;
        }
    }
    // The new chain is forgotten, not released: its rows now belong to the current set.
    newResultsHead_ = newResultsTail_ = nullptr;
    newResultCount_ = 0;
    lastRequestWasHistorical_.store(false);
}

// ---- expression storage

void ResultsManager::deleteMetricStorage(HashMap *storage) {
    // Frees what the map merely points to, the malloc-allocated keys and the records, before the
    // map itself goes. Null is accepted, so storage that was never created needs no test by the
    // caller.
    if (!storage) return;
    HashMapIterator entries = storage->iterator();
    while (entries.hasNext()) {
        entries.next();
        free(const_cast<char *>(entries.getKey()));
        delete static_cast<ExpressionStorageRecord *>(entries.getData());
    }
    delete storage;
}

// Two levels deep: each entry holds a storage map of its own, which goes through
// deleteMetricStorage before the outer map is deleted.
void ResultsManager::deleteDerivedMetricStorage() {
    if (!derivedStorage_) return;
    HashMapIterator entries = derivedStorage_->iterator();
    while (entries.hasNext()) {
        entries.next();
        deleteMetricStorage(static_cast<HashMap *>(entries.getData()));
    }
    delete derivedStorage_;
    derivedStorage_ = nullptr;
}

// Both pointers are set to null, so a second call does nothing.
void ResultsManager::deleteFilterMetricStorage() {
    deleteMetricStorage(filterStorage_);
    filterStorage_ = nullptr;
    deleteMetricStorage(filterProviderStorage_);
    filterProviderStorage_ = nullptr;
}
