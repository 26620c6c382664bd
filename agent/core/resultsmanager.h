/*
 * ResultsManager: the result manager from which every data provider and status group
 * derives.  It turns a provider's raw collection into published rows: two result sets (the
 * current rows that requests read and the new rows a collection fills), the collection
 * cycle (the provider's collection, rates and deltas against the previous samples, derived
 * attributes, publication by replacing or, for aggregating groups, merging by instance
 * name, and the group filter), the per-group settings, the pure-event cache with flood
 * control and its summary queue, and the packing of rows for the framework.
 *
 * A provider implements internalCollectData (rows appended with addResultInstance), the
 * status getters and printResults; event rows go to sendEventData.
 *
 * Locks, in the order they may nest:
 *   collection mutex (only try-locked: a second collector returns at once) -> results
 *   mutex -> new-results mutex; collection mutex -> pure-cache lock -> new-results mutex
 *   -> pure-derived mutex -> derivedCalculateLock.
 * The collection mutex is held until a collection's rows and times are published, so one
 * collection never publishes another's half-built rows.  An event of a pure-event group
 * holds the pure-cache lock for its whole road (then the table manager's lock, the subnode
 * lock), so a cached row is never released while the road still hands it on.  The filter,
 * statistics and outstanding-request locks are leaves.
 */
#ifndef AGENT_CORE_RESULTSMANAGER_H
#define AGENT_CORE_RESULTSMANAGER_H

#include "hashmap.h"
#include "list.h"
#include "resultinstance.h"
#include "returncode.h"
#include "vyclientclass.h"
#include "ywn.h"

#include <atomic>
#include <cstdint>
#include <ctime>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

class Expression;
class FilterExpression;
class GenericAgent;
class PrevResult;
class PrevResultInstance;
class ResultMetric;

// Status of a query object as Performance_Object_Status reports it.
enum PERF_OBJECT_STATUS : int32_t {
    PERF_OBJECT_ACTIVE = 0,
    PERF_OBJECT_INACTIVE = 1,
};

// How an evaluation treats the interval functions' history: 0 during a collection (the
// history advances), 1 recalculation for a request or a cached-event copy, 2 summary events.
enum StorageBehavior : int32_t {
    STORAGE_COLLECTION = 0,
    STORAGE_RECALCULATION = 1,
    STORAGE_SUMMARY = 2,
};

// Flood-control thresholds (the event threshold); a positive value N forwards every N-th
// occurrence.
inline constexpr int32_t EVENT_SEND_ALL = -3;
inline constexpr int32_t EVENT_SEND_FIRST = -2;
inline constexpr int32_t EVENT_SEND_NONE = -1;

// A flood-control threshold as written in a setting: send_all, send_none, send_first or a
// number of events.  An invalid text (0, a number below EVENT_SEND_ALL, no number) is traced
// and counts as its number, which sends none.
int32_t parseFloodThreshold(const char *value);

// A record of an expression storage map (row instance name -> record), made by the
// expression function library.  Every record begins with its kind; deleting one through
// this base releases what it owns (a sample-history record, kind 1, owns its List).
struct ExpressionStorageRecord {
    explicit ExpressionStorageRecord(int32_t recordKind) : kind(recordKind) {}
    virtual ~ExpressionStorageRecord();
    int32_t kind;
};

// Event rows gathered on one thread: while a batch is open there, the event rows that
// thread packs wait in it and go to their table manager together (in their order, one
// registry look-up and one hold of the manager's lock) when it flushes or closes, when a row
// of another table comes, or once kRows wait.  Its rows are packed into strings their
// consumers hand back.  Opened by a producer that knows when its stream
// of events pauses (the log engine's burst); a thread with no batch open hands each row on
// at once.
class EventBatch {
public:
    static constexpr size_t kRows = 1024;
    EventBatch();
    ~EventBatch(); // flushes
    EventBatch(const EventBatch &) = delete;
    EventBatch &operator=(const EventBatch &) = delete;
    // The batch open on this thread, or null.
    static EventBatch *current();
    void add(AttributeGroupMeta *meta, std::string row);
    void flush();
    // A row block of size zero bytes to pack a row into: a string the consumers handed back
    // (agf::RowPool, taken a batch at a time and kept by the thread), or a new one.
    std::string newRow(size_t size);
    // The metadata of the group (by its name's text, which its query object keeps), looked up
    // once per batch: the metadata stays while a batch is open.
    AttributeGroupMeta *metaOf(const char *group);
    // The time stamp text of the batch's events, read from the clock once per batch: a batch
    // holds one read's records, packed within moments of each other.
    const char *timeStamp();

private:
    EventBatch *outer_;
    bool stamped_ = false;
    char timeStamp_[17] = {};
    const char *lookedUpGroup_ = nullptr;
    AttributeGroupMeta *lookedUpMeta_ = nullptr;
    AttributeGroupMeta *meta_ = nullptr;
    std::vector<std::string> rows_;
};

// Held around every expression evaluation of the process.
extern SVC1_Lock derivedCalculateLock;
// Initialises derivedCalculateLock; run once per process by the first query object.
void initGlobalDerivedLock();

class ResultsManager : public VYClientClass {
public:
    // A master object of a group.
    ResultsManager(const char *application, const char *attributeGroup, VY_CLIENT_CLASS_TYPE type);
    // A subnode copy sharing the source's attribute lists.
    ResultsManager(const ResultsManager *source, const char *subnodeKey);
    // A subnode copy; without sharing it starts with empty attribute lists.
    ResultsManager(const ResultsManager *source, const char *subnodeKey, bool shareAttributeLists);
    // Releases both result sets, the previous samples and the event cache, and takes the
    // object out of the summary queue (waiting for a summary pass that runs on it).
    ~ResultsManager() override;

    ResultsManager(const ResultsManager &) = delete;
    ResultsManager &operator=(const ResultsManager &) = delete;

    // ---- slots of VYClientClass
    // Collects when isExpired says so (a cache miss), else counts a cache hit.
    void collectDataIfNeeded(const char *requestId) override;
    // One collection cycle; returns at once, leaving the rows as they are, while another
    // collection of this object runs.
    void collectData(const char *requestId) override;
    // Releases every current row (no lock taken: callers hold the results mutex or own the
    // object alone).
    void clearResultSet() override;
    void printResults() override = 0;
    // Traces that the provider has no subnode support and returns null.
    VYClientClass *subnodeCopy(const char *subnodeKey, VYClientClassList *list) override;
    // Registers an attribute: derived ones go to the derived list, the others to the
    // collected attributes; all to the ordered list.
    void addMetricObject(Metric *metric) override;
    // Packs the current rows that pass the filter for a request (row hand-over).
    bool sendDataToAFX(GenericAgent *request, const char *originNode) override;
    List *getQueryReferences() override;

    // ---- slots of its own
    // Publishes the new rows: replaces the current set, or merges by instance name when
    // aggregating.  Takes the results mutex, then the new-results mutex.
    virtual void updateResults();
    // Packs one event row and fans it out to the group's requests (row hand-over); for a
    // pure-event group with useCache the row first goes through updatePureCache.
    virtual bool sendEventDataToAFX(ResultInstance *row, bool useCache);
    // The provider's collection: appends rows with addResultInstance.
    virtual void internalCollectData(const char *requestId) = 0;
    virtual const char *getPerfObjectName() = 0;
    virtual PERF_OBJECT_STATUS getPerfObjectStatus() = 0;
    virtual PERF_OBJECT_ERROR_CODE getPerfErrorCode() = 0;
    // Re-reads flood control and the group filter from the group's metadata.
    virtual void reset();
    // The configuration property names that the flood-control and filter texts reference
    // (built on the first call; owned by this object).
    virtual List *getPropertyNames();

    // ---- result sets
    // The row belongs to the new set (a null row is ignored).
    void addResultInstance(ResultInstance *row);
    void addResultInstance(ResultInstance *row, bool lock);
    void addHeadResultInstance(ResultInstance *row);
    // Appends straight to the current set (results mutex).
    void addResultInstanceDirectly(ResultInstance *row);
    // Releases the row (found by identity) from the current set; absent rows change nothing.
    void removeResultInstance(ResultInstance *row);
    void removeNewResultInstance(ResultInstance *row, bool lock);
    void clearNewResultSet();
    void clearNewResultSet(bool lock);
    // Cursors from the head of each set; callers hold the set's mutex while they walk.
    ListCursor getResultInstanceListCursor() const { return ListCursor(resultsHead_); }
    ListCursor getNewResultInstanceListCursor() const { return ListCursor(newResultsHead_); }
    int32_t getResultInstanceCount() const { return resultCount_; }
    int32_t getNewResultInstanceCount() const { return newResultCount_; }
    void acquireResultsLock();
    void releaseResultsLock();
    // Traces every current row and cell (results mutex).
    void printResultInstances();
    // True while a collection (or a summary pass) runs on this object.
    bool isCollecting();

    // ---- settings and flags
    bool doResultsReturnInstName() const { return instanceNameColumn_; }
    bool doResultsReturnTimeStamp() const { return timeStampColumn_; }
    bool isCheckingCellCount() const { return checkCellCount_; }
    void setCheckCellCount(bool check) { checkCellCount_ = check; }
    // Rows and events reach the framework only while sending is enabled.
    bool isSendingEnabled() const { return sendingEnabled_.load(); }
    void setSendingEnabled(bool enabled) { sendingEnabled_.store(enabled); }
    ListIterator getOrderedMetricListIterator() const { return orderedMetrics_->iterator(); }
    List *getOrderedMetricList() const { return orderedMetrics_; }
    List *getDerivedMetricList() const { return derivedMetrics_; }
    bool isAggregatingData() const { return aggregate_; }
    bool isCollectionDisabled() const { return collectionDisabled_; }
    void setLastRequestWasHistorical() { lastRequestWasHistorical_.store(true); }
    bool getLastRequestWasHistorical() const { return lastRequestWasHistorical_.load(); }
    bool getIncludesIntervalBasedDerived() const { return includesIntervalBasedDerived_; }
    int32_t getSummaryInterval() const { return summaryInterval_.load(); }
    int32_t getEventThreshold() const { return eventThreshold_.load(); }
    int32_t getPureEventCacheSize() const { return pureEventCacheSize_; }
    // The hard cap of the event cache: however many unsummarised events wait for the next
    // summary pass, the cache never holds more (ten times its size).
    int32_t getPureEventCacheCap() const;
    // Events the cap dropped since the last summary pass (pure-cache lock).
    int64_t getPureCacheDropped();
    int32_t getCachedEventCount();
    PERF_OBJECT_ERROR_CODE getErrorCode() const { return errorCode_.load(); }
    // A stream of records sets the same status and code for each: an unchanged value is not
    // stored again (a store is a full barrier, and takes the line from the threads that read it).
    void setErrorCode(PERF_OBJECT_ERROR_CODE code) {
        if (errorCode_.load(std::memory_order_relaxed) != code) errorCode_.store(code);
    }
    PERF_OBJECT_STATUS getObjectStatus() const { return objectStatus_.load(); }
    void setObjectStatus(PERF_OBJECT_STATUS status) {
        if (objectStatus_.load(std::memory_order_relaxed) != status) objectStatus_.store(status);
    }
    bool getKeepUnchangedSamples() const { return keepUnchangedSamples_; }
    // The group filter's grammar ("SQL-like", "C-like"), or null without a usable filter.
    std::string getFilterGrammar();
    bool hasValidFilter();
    // Attribute names compared to detect duplicate events (name -> Metric, not owned), in
    // place of the key attributes; the map is owned by this object.
    void setDuplicateDetectionAttributes(HashMap *attributes);

    // ---- derived attributes and the group filter
    // Derived values of every new row (behaviour 0) or every current row (others).
    void calculateDerived(const char *requestId, StorageBehavior behavior);
    // Derived values of one row.
    void internalCalculateDerived(const char *requestId, ResultInstance *row, StorageBehavior behavior);
    // Sets the passes-filter flag of every current row (results mutex).
    void checkFilter();
    // The group filter's verdict; true without a usable filter or on an evaluation error.
    bool resultPassesFilter(ResultInstance *row);
    // Drops the interval functions' history and the current rows.
    void purgeOldInstancesFromExpressionData();
    void deleteDerivedMetricStorage();
    void deleteFilterMetricStorage();
    // Releases every key and record of one storage map, then the map.
    static void deleteMetricStorage(HashMap *storage);

    // ---- previous samples, rates and deltas
    // After a collection: replaces each rate/delta cell of the new rows by the value
    // computed from the instance's previous sample, and keeps the samples for next time.
    void processRatesDeltas();
    // Takes the instance's record out of the previous-sample chain, or null.
    PrevResultInstance *getPrevResultInstance(const char *instanceName);
    // The record's sample for the cell's attribute, created (from the cell) on first use.
    PrevResult *getPrevResult(ResultMetric *cell, PrevResultInstance *record);
    // Computes the cell's new value from the sample and updates the sample.
    void computeRateDelta(PrevResult *sample, ResultMetric *cell);
    void clearPrevResultList();
    void printPrevResults();
    PrevResultInstance *getPrevResultChain() const { return prevResults_; }

    // ---- pure events and flood control
    // The event road: counts, derives, filters, forwards and caches the row.  With useCache
    // the row belongs to this object from the call on (kept by the cache or released at the
    // end); without it the row stays the caller's.  Always true.
    bool sendEventData(ResultInstance *row, bool useCache, StorageBehavior behavior);
    // Hands an event row to the join groups that join this group (the row is only read):
    // every pure-event join group of the query-class list, or each of its subnode copies,
    // whose first or second side is this group gets processEventData.
    virtual void sendJoinedEventData(ResultInstance *row);
    // A join group names the groups of its two sides here (false, or a null side, when it
    // is not set up); other groups are no join.
    virtual bool getJoinSides(const char **firstGroup, const char **secondGroup);
    // A join group combines an event row of one of its sides and sends the result as its own
    // event; the row is only read.  Other groups ignore it.
    virtual void processEventData(ResultInstance *row);
    // Duplicate detection and the threshold decision: true to forward; *kept tells whether
    // the cache now holds the row.
    bool updatePureCache(ResultInstance *row, bool *kept);
    bool instancesMatch(ResultInstance *a, ResultInstance *b);
    void addToPureCache(ResultInstance *row);
    void clearPureCache();
    // One summary pass over the cached events.
    void sendSummaryEvents();
    // Puts the object on the summary queue.
    static void addSummarizationClass(ResultsManager *queryObject);
    // Next summary pass, in seconds of the monotonic clock (queryClock()).
    void setNextSummary(time_t when) { nextSummary_ = when; }
    time_t getNextSummary() const { return nextSummary_; }
    // The cursor walks the event cache from the newest row; hold the pure-cache lock.
    ListCursor getPureCacheCursor() const { return ListCursor(pureCacheHead_); }
    void acquirePureCacheLock();
    void releasePureCacheLock();

protected:
    // The storage map of a filter group's raw-row filter ("C-like"), made on first use;
    // callers hold derivedCalculateLock.
    HashMap *rawFilterStorage() {
        if (!filterProviderStorage_) filterProviderStorage_ = new HashMap();
        return filterProviderStorage_;
    }
    // Held around the evaluations of a pure-event group, before derivedCalculateLock.
    std::mutex &pureDerivedMutex() { return pureDerivedMutex_; }
    // The two result-set mutexes, for a provider that keeps its own bookkeeping under them
    // (results mutex first).
    std::mutex &resultsMutex() { return resultsMutex_; }
    std::mutex &newResultsMutex() { return newResultsMutex_; }
    // With both mutexes held by the caller: releases every current row that drop selects.
    void releaseCurrentRowsIf(const std::function<bool(const ResultInstance *)> &drop);
    // With both mutexes held by the caller: moves the new rows, in order, to the end of the
    // current rows and empties the new set.
    void appendNewRowsToCurrent();
    // With both mutexes held by the caller: what updateResults does.
    void updateResultsLocked();

    // Flood control set by a provider from its own settings (after reset read the metadata's).
    void setSummaryInterval(int32_t seconds) { summaryInterval_.store(seconds); }
    void setEventThreshold(int32_t threshold) { eventThreshold_.store(threshold); }

    // Set by the log-file provider: previous samples of the instances still in the current
    // set survive a collection.
    bool keepUnchangedSamples_ = false;

    // A row the pure-event cache let go (called with the cache lock held; nothing else holds
    // the row): destroyed here, or kept by a provider that makes its rows again from it.
    virtual void releaseEvictedRow(ResultInstance *row) { delete row; }

private:
    friend class FlowControlSummaryThread;
    friend struct EventPackingPlan;

    // Tells this object's event packing plans (rowhandover.cpp) from those of an object that
    // had its address before it.
    static uint64_t newSerial();
    const uint64_t serial_ = newSerial();

    // The parsed group filter and its grammar.  A replaced filter lives on while an
    // evaluation still holds it.
    struct GroupFilter {
        GroupFilter();
        ~GroupFilter();
        GroupFilter(const GroupFilter &) = delete;
        GroupFilter &operator=(const GroupFilter &) = delete;

        std::string grammar;
        std::unique_ptr<FilterExpression> sqlFilter;  // "SQL-like"
        std::unique_ptr<Expression> expressionFilter; // "C-like"
        std::atomic<bool> valid{false}; // cleared by an evaluation that finds the filter unusable
    };
    using GroupFilterPtr = std::shared_ptr<GroupFilter>;

    // Parses a "SQL-like" filter text into the filter; true when it is usable.
    static bool buildSqlFilter(GroupFilter &filter, const char *text);

    void constructorHelper();
    void readGroupSettings();
    // The filter in use; evaluations keep it alive while they use it.
    GroupFilterPtr currentFilter();
    void replaceFilter(GroupFilterPtr filter);
    void collectPureEventCache();
    void releaseChain(ResultInstance *head);
    bool isInPureCache(const ResultInstance *row) const;
    void evictFromPureCache(ResultInstance *row);
    // addToPureCache with the cache lock held by the caller.
    void addToPureCacheHeld(ResultInstance *row);

    ResultInstance *resultsHead_ = nullptr; // current rows, owned
    ResultInstance *resultsTail_ = nullptr;
    ResultInstance *newResultsHead_ = nullptr; // new rows, owned
    ResultInstance *newResultsTail_ = nullptr;
    PrevResultInstance *prevResults_ = nullptr; // owned chain
    int32_t resultCount_ = 0;
    int32_t newResultCount_ = 0;
    std::atomic<bool> sendingEnabled_{true};
    bool instanceNameColumn_ = false;
    bool timeStampColumn_ = true;
    bool checkCellCount_ = true;
    HashMap attributeNames_; // attribute name -> Metric (not owned)
    List *derivedMetrics_ = nullptr;  // owned (with the Metrics) by the master
    List *orderedMetrics_ = nullptr;  // owned by the master
    const bool sharesAttributeLists_;
    HashMap *derivedStorage_ = nullptr;        // derived attribute's own name -> storage map
    HashMap *filterStorage_ = nullptr;         // storage of a "C-like" filter
    HashMap *filterProviderStorage_ = nullptr; // storage of the filter provider's filter

    ResultInstance *pureCacheHead_ = nullptr; // newest, owned
    ResultInstance *pureCacheTail_ = nullptr; // oldest
    int32_t pureEventCacheSize_ = 100;
    int32_t cachedEvents_ = 0;
    int64_t pureCacheDropped_ = 0; // dropped by the cap since the last summary pass
    SVC1_Lock pureCacheLock_{};

    std::mutex resultsMutex_;
    std::mutex newResultsMutex_;
    std::mutex collectionMutex_;
    std::mutex pureDerivedMutex_;

    bool aggregate_ = false;
    bool collectionDisabled_ = false;
    std::atomic<PERF_OBJECT_ERROR_CODE> errorCode_{OBJECT_ACTIVE};
    std::atomic<PERF_OBJECT_STATUS> objectStatus_{PERF_OBJECT_ACTIVE};
    std::atomic<bool> lastRequestWasHistorical_{false};

    std::mutex filterMutex_; // guards filter_ (the pointer, not the filter)
    GroupFilterPtr filter_;
    // filter_ is set, written with it: a group without a filter passes its rows without the mutex.
    std::atomic<bool> hasFilter_{false};
    std::atomic<int32_t> summaryInterval_{0};
    std::atomic<int32_t> eventThreshold_{EVENT_SEND_ALL};
    HashMap *duplicateDetection_ = nullptr; // owned map, values not owned
    std::mutex propertyNamesMutex_;
    List *propertyNames_ = nullptr; // owned malloc'd texts
    time_t nextSummary_ = 0;        // guarded by the summary queue's mutex
    bool includesIntervalBasedDerived_ = false;
};

// The summary queue: query objects ordered by their next summary pass (earliest first)
// and the thread that runs the passes.  The one instance, summaryThread, starts its thread
// when the first query object is queued; the thread runs until stop() (the agent's shutdown).
class FlowControlSummaryThread {
public:
    // Starts the thread.
    FlowControlSummaryThread();
    // Leaves the thread and its queue alone: the thread may still wait on them at exit.
    ~FlowControlSummaryThread();

    FlowControlSummaryThread(const FlowControlSummaryThread &) = delete;
    FlowControlSummaryThread &operator=(const FlowControlSummaryThread &) = delete;

    // Queues the object (unless queued) for now + its summary interval.
    void add(ResultsManager *queryObject);
    // Removes and returns the earliest object, or null.
    ResultsManager *pop();
    // Takes the object out of the queue; when the thread is waiting on it the wait is
    // abandoned, and a summary pass running on it is waited for.  Called by ~ResultsManager.
    void remove(ResultsManager *queryObject);
    // Queued, or being waited on or summarised by the thread.
    bool isQueued(const ResultsManager *queryObject);
    // A summary pass runs on the object at this moment.
    bool isSummarising(const ResultsManager *queryObject);
    // The thread has taken the object from the queue and waits for its summary time.
    bool isWaitingOn(const ResultsManager *queryObject);

    // The thread body; returns after stop().
    void run();
    // Ends the thread at its next wake-up (at once when it waits) and joins it; a summary
    // pass that runs is finished first.  The agent's shutdown calls it before the query
    // objects go.  Idempotent.
    void stop();

private:
    struct Queue; // made once and never freed
    // Inserts by next summary time; the queue's mutex is held.
    void insertSorted(ResultsManager *queryObject);

    Queue *queue_;
};

extern FlowControlSummaryThread summaryThread;
// Thread entry: runs the summary thread object given as the argument.
void *flowControlSummaryMain(void *summaryThreadObject);

#endif
