/*
 * VYClientClass: the query object of one attribute group, the base of every data provider
 * and status group (through ResultsManager); VYClientClassList: the agent's list of query
 * objects in insertion order, indexed by attribute-group name.
 *
 * A query object carries what every group needs whatever its source of data: its names and
 * kind, the per-group settings read from the environment when it is built (cache
 * time-to-live, refresh interval, rate/delta time variation), its collected attributes,
 * its collection times and statistics, the coordination flags of the refresh scheduler,
 * the thread pool and the request bridge, and the outstanding request information.
 *
 * A group that reports per subnode has one master object and one copy per subnode; a copy
 * shares its master's names (and, as a rule, its attributes) and never outlives it.
 *
 * Clocks: collection times and row time stamps are wall-clock times; the age of the cached
 * rows is measured on the monotonic clock, so a stepped system clock neither keeps stale
 * rows "fresh" nor expires fresh ones.  Both come from queryClock(), which tests replace.
 */
#ifndef AGENT_CORE_VYCLIENTCLASS_H
#define AGENT_CORE_VYCLIENTCLASS_H

#include "hashmap.h"
#include "list.h"
#include "ywn.h"

#include <atomic>
#include <cstdint>
#include <ctime>
#include <memory>
#include <mutex>
#include <string>

// Kind of query object (the constructor's third argument).
enum VY_CLIENT_CLASS_TYPE {
    VY_PROCESS = 1,
    VY_SNMP = 4,
    VY_SHELL = 5,
    VY_JOIN = 6,
    VY_CIM = 7,
    VY_CUSTOM = 8,
    VY_ROLLUP = 9,
    VY_LOG_MONITOR = 11,
    VY_CONFIG_DISCOVERY = 13,
    VY_EVENT_LOG = 14,
    VY_FILTER = 15,
    VY_SNMP_EVENT = 16,
    VY_PING = 17,
    VY_SSH_SHELL = 20,
    VY_UNUSED = 21,
    VY_AVAILABILITY = 22,
    VY_INTERNAL = 23,
};

class AttributeGroupMeta;
class AttributeMeta;
class GenericAgent;
class Metric;
class UTF8String;
class VYClientClassList;

// The clocks the query core reads.  The default reads CLOCK_REALTIME and CLOCK_MONOTONIC;
// a test installs its own to step either clock.
class QueryClock {
public:
    virtual ~QueryClock();
    // Calendar time: collection times, time stamps of rows and events.
    virtual timespec wallTime() const = 0;
    // Elapsed time only: cache age, rate intervals, summary passes.
    virtual timespec monotonicTime() const = 0;
};
// The clock in use.
const QueryClock &queryClock();
// Installs a clock (borrowed: it must outlive every use), or the system clocks again for null.
void setQueryClock(const QueryClock *clock);
// Whole seconds of the monotonic clock in use.
inline int64_t queryMonotonicSeconds() { return static_cast<int64_t>(queryClock().monotonicTime().tv_sec); }

// A copy of a query object's collection statistics (getPerfstats).  Times are wall-clock
// times; both are zero until the first collection.
struct QueryPerfStats {
    timespec lastCollectionStart;
    timespec lastCollectionEnd;
    double lastCollectionDuration;    // seconds
    int32_t numberOfCollections;      // collections finished
    double averageCollectionDuration; // seconds; -1.0 until the first collection
    int32_t cacheHits;
    int32_t cacheMisses;
    int32_t intervalsSkipped;
};

// One parameter of a framework request handed to a query object as request information:
// four malloc'd texts owned by the record (any may be null), freed when it is deleted.
struct RequestInfoItem {
    RequestInfoItem() = default;
    ~RequestInfoItem();
    RequestInfoItem(const RequestInfoItem &) = delete;
    RequestInfoItem &operator=(const RequestInfoItem &) = delete;

    char *name = nullptr;       // "_REQ_TYPE", "_FILTER" or an attribute name
    char *value = nullptr;
    char *oper = nullptr;       // comparison operator name ("EQ", ...), or null
    char *connective = nullptr; // connective name ("AND", "OR", ...), or null
};

class VYClientClass : public ListElement {
public:
    // A master: copies both names and reads the group's settings from the environment
    // (VEV_<GROUP>_REFRESH_INTERVAL, VEV_<GROUP>_RATE_DELTA_TIME_VARIATION,
    // VEV_DP_RATE_DELTA_TIME_VARIATION, VEV_DP_CACHE_TTL; the group name upper-cased).
    VYClientClass(const char *applicationName, const char *attributeGroupName, VY_CLIENT_CLASS_TYPE type);
    // A subnode copy sharing the source's names and attribute list.
    VYClientClass(const VYClientClass *source, const char *subnodeKey);
    // A subnode copy; without sharing it starts with no attributes.
    VYClientClass(const VYClientClass *source, const char *subnodeKey, bool shareAttributes);
    // A master frees its names, its attributes and the status enumeration table; a copy
    // frees only its subnode key.
    ~VYClientClass() override;

    VYClientClass(const VYClientClass &) = delete;
    VYClientClass &operator=(const VYClientClass &) = delete;

    // ---- the query object's operations; ResultsManager and the providers implement them.
    // The bodies here are what a query object without a provider does: nothing.

    // Null for a master; the subnode's key for a subnode copy.
    virtual const char *getSubnodeKey();
    // Collects when the cached rows have expired (ResultsManager).
    virtual void collectDataIfNeeded(const char *requestId);
    // One collection cycle (ResultsManager).
    virtual void collectData(const char *requestId);
    virtual void clearResultSet();
    virtual void printResults();
    // Providers start their threads or connections here; called once by the loader.
    virtual void start();
    // A group whose rows come from outside peers (clients that connect, senders of traps or
    // indications) admits them here: the loader calls it once every group of the agent is
    // linked to its metadata and started, so that nothing a peer sends meets a group half set.
    virtual void openToPeers() {}
    // Keeps the request's information list (borrowed: it stays the request's) under a copy
    // of the id; a second list under the same id replaces the first.
    virtual void setRequestInfo(const char *requestId, List *items);
    // Forgets the id's list (the list itself is not freed).
    virtual void removeRequestInfo(const char *requestId);
    // A new copy of this object for the subnode, or null when the provider has none.
    virtual VYClientClass *subnodeCopy(const char *subnodeKey, VYClientClassList *list);
    // Appends a collected attribute (the chain owns it: a master deletes it).
    virtual void addMetricObject(Metric *metric);
    // End of a collection: end time, duration, average, count (under the statistics mutex).
    virtual void updateLastTime();
    // Start of a collection.
    virtual void updateStartTime();
    // Writes the 16-character time stamp of the rows and a NUL into buffer, which holds at
    // least 17 bytes: the last collection end, or the row time set by setRowTimeStamp.
    virtual void getTimeStamp(char *buffer);
    // Packs the current rows for a request (ResultsManager); always true.
    virtual bool sendDataToAFX(GenericAgent *request, const char *originNode);
    // True when the cached rows are as old as the cache time-to-live or older (monotonic
    // clock), or no collection has finished yet; never with only-forced collection.
    virtual bool isExpired();
    virtual void setZombie(bool zombie);
    // A new List of the query objects this one reads (the caller deletes the list, not the
    // elements), or null.
    virtual List *getQueryReferences();
    // Providers stop the outside processes they started here.
    virtual void shutdownExternalProcesses();

    // ---- names, kind and settings
    const char *getApplicationName() const { return applicationName_; }
    const char *getAttributeGroup() const { return attributeGroupName_; }
    VY_CLIENT_CLASS_TYPE getObjectType() const { return objectType_; }
    bool isZombie() const { return zombie_.load(); }
    // Made by a copy constructor (shares its master's names).
    bool isSubnodeCopy() const { return isCopy_; }
    int32_t getCacheTimeToLive() const { return cacheTimeToLive_; }
    int getRefreshInterval() const { return refreshInterval_; }
    void setRefreshInterval(int seconds) { refreshInterval_ = seconds; }
    int getTimeFudge() const { return timeFudge_; }
    long getNextRefresh() const { return nextRefresh_; }
    void setNextRefresh(long seconds) { nextRefresh_ = seconds; }
    bool isOnlyForcedCollection() const { return onlyForcedCollection_; }
    bool isReplaceWithLatest() const { return replaceWithLatest_; }

    // The group's metadata, linked by the loader (before any peer or request reaches the group);
    // null until then.
    AttributeGroupMeta *getAttributeGroupMeta() const { return attributeGroupMeta_; }
    void setAttributeGroupMeta(AttributeGroupMeta *meta) { attributeGroupMeta_ = meta; }
    // Rows of the group only arrive as events.
    bool isPureEventBased() const { return pureEventBased_; }
    // Whether rows of the group ever arrive as events: pure-event groups, and providers that
    // push events into a sampled group.
    virtual bool emitsEvents() const { return isPureEventBased(); }
    void setPureEventBased(bool pure);
    bool isThreadPoolEligible() const { return threadPoolEligible_; }
    void setThreadPoolEligible(bool eligible) { threadPoolEligible_ = eligible; }

    // ---- collected attributes (a chain of Metric in definition order)
    int getMetricCount() const { return metricCount_; }
    ListCursor getMetricCursor() const;
    Metric *getMetricList() const { return firstMetric_; }
    // The first collected attribute of that attribute name, or null.
    Metric *getMetricObject(const char *attributeName) const;
    bool doesMetricListContainRatesOrDeltas() const { return hasRatesOrDeltas_; }

    // ---- statistics and coordination flags (all under the statistics mutex)
    QueryPerfStats getPerfstats();
    // A collection job for this object is queued or running in the thread pool.
    bool isOnQueue();
    void setOnQueue(bool onQueue);
    // A framework request is collecting from this object.
    bool genericAgentInUse();
    void setGenericAgentInUse(bool inUse);
    void countSkippedInterval();
    // For a provider whose samples arrive between collections (the log monitor): from now on
    // the rows carry this wall-clock time (seconds) instead of the collection end, which the
    // collection cycle goes on recording for the statistics and the cache age.
    void setRowTimeStamp(long wallSeconds);

    // ---- outstanding request information
    // Null before the first setRequestInfo; read it with the lock held.
    HashMap *getOutstandingRequests() const { return outstandingRequests_; }
    void lockOutstandingRequestHash();
    void unlockOutstandingRequestHash();

    // Writes the time stamp CYYMMDDhhmmssmmm of a wall-clock time in local time (at most
    // size bytes with the NUL); the time 0 gives "0000000000000001".
    static void formatTimeStamp(long seconds, char *buffer, size_t size);

    // The agent-defined status enumeration table ("perf_object_enum" elements).
    static void addPerfObjEnum(const char *enumeration, const char *errorCode);
    static bool isAgentPerfObjEnum(const char *enumeration);

    // The environment variable of a per-group setting: "VEV_" + group + suffix, upper-cased.
    static std::string groupSettingName(const char *attributeGroupName, const char *suffix);

    // ---- row writers
    // Each writes one value into its column of a framework row block (the layout of
    // rowlayout.h), directly and without a terminator.  A column whose row offset is -1
    // (hidden) is left untouched.  A write to a column of the wrong type code is traced and
    // still carried out.
    //
    // Texts are cut at the column width and blank-padded; with convert set, the text is
    // first converted from the agent's code page to UTF-8.  A null text leaves the column
    // blank.  A UTF-8 character cut at the end of a full column is blanked.
    static void putString(char *row, const AttributeMeta *attr, const char *text, bool convert);
    static void putUTF8String(char *row, const AttributeMeta *attr, const UTF8String *value);
    // Their untraced core, for a string column of width (> 0) bytes at column: text (null:
    // none) cut at the width and blank-padded, or length UTF-8 bytes likewise with a character
    // cut at the column's end blanked.  Each returns the bytes of the value written.
    static int writeTextColumn(char *column, int width, const char *text);
    static int writeUTF8Column(char *column, int width, const char *utf8, int length);
    // Integers are written in the column's width in host byte order, clamped to the range
    // the width holds (2 bytes 16 bits, 4 bytes 32 bits); an 8-byte column receives the
    // value sign-extended.  putInt64 clamps to 32 bits first for type codes other than 6-9;
    // putUInt64 clamps to the signed 64-bit range first.
    static void putInt(char *row, const AttributeMeta *attr, int32_t value);
    static void putInt64(char *row, const AttributeMeta *attr, int64_t value);
    static void putUInt64(char *row, const AttributeMeta *attr, uint64_t value);
    // Blanks a UTF-8 character that the column's end (width bytes from column) cut short.
    static void fixUtf8Trucation(int width, char *column);
    // The value clamped to the 32-bit range, with an error trace when it did not fit.
    static int32_t getIntFromLong(const AttributeMeta *attr, int64_t value);
    // The metadata of the request's table, through its table manager; null without one.
    static AttributeGroupMeta *getAttrGroupMeta(GenericAgent *request);

protected:
    // Cache hits and misses of collectDataIfNeeded.
    void countCacheHit();
    void countCacheMiss();

    char *applicationName_;    // owned by a master, borrowed from it by a copy
    char *attributeGroupName_; // as above
    VY_CLIENT_CLASS_TYPE objectType_;
    char *subnodeKey_ = nullptr; // owned; null for a master
    AttributeGroupMeta *attributeGroupMeta_ = nullptr;
    bool pureEventBased_ = false;
    bool threadPoolEligible_ = true;
    // Set from the group's settings by ResultsManager.
    bool onlyForcedCollection_ = false;
    bool replaceWithLatest_ = false;

private:
    void readGroupSettings();
    void copyConstructorHelper(const VYClientClass *source, const char *subnodeKey, bool shareAttributes);

    const bool isCopy_;
    std::mutex statsMutex_;
    int32_t cacheTimeToLive_ = 30;
    timespec lastStart_{};    // wall clock
    timespec lastEnd_{};      // wall clock
    timespec lastStartMono_{};
    timespec lastEndMono_{};
    long rowTimeStamp_ = 0; // wall-clock seconds; 0: the rows carry the collection end
    double lastDuration_ = 0.0;
    int32_t numberOfCollections_ = 0;
    double averageDuration_ = -1.0;
    int32_t cacheHits_ = 0;
    int32_t cacheMisses_ = 0;
    int32_t intervalsSkipped_ = 0;
    bool onQueue_ = false;
    bool genericAgentInUse_ = false;
    std::atomic<bool> zombie_{false};

    Metric *firstMetric_ = nullptr; // chain owned by the master
    Metric *lastMetric_ = nullptr;
    int metricCount_ = 0;
    bool hasRatesOrDeltas_ = false;

    int refreshInterval_ = 0;
    long nextRefresh_ = 0;
    int timeFudge_ = 2;

    HashMap *outstandingRequests_ = nullptr; // owns its key copies, not the lists
    SVC1_Lock outstandingRequestLock_{};

    static HashMap *agentDefPerfEnumHash;
};

class VYClientClassList {
public:
    VYClientClassList();
    // Unlinks every object from the front; the objects are not deleted.
    ~VYClientClassList();

    VYClientClassList(const VYClientClassList &) = delete;
    VYClientClassList &operator=(const VYClientClassList &) = delete;

    // Appends and indexes under the group name (a later object of the same name takes the
    // index entry over).
    void addClientClass(VYClientClass *queryObject);
    // Unlinks and drops the name from the index; null does nothing.
    void removeClientClass(VYClientClass *queryObject);
    ListCursor getClassListCursor() const;
    VYClientClass *getClientClass(const char *attributeGroupName) const;
    VYClientClass *getFirst() const { return first_; }
    // Some object of the list is a join group (the event road looks for joins only then).
    bool hasJoins() const { return joins_.load(std::memory_order_relaxed) > 0; }

private:
    VYClientClass *first_ = nullptr;
    VYClientClass *last_ = nullptr;
    HashMap index_;
    std::atomic<int> joins_{0}; // join groups linked in the list
};

// Hands a group whose element the loader has read to the agent's query-class list.  Without
// a list the group is deleted, with the error trace "No query-class list for <kind> group
// <name>" under the caller's descriptor.
void addToGlobalQueryClassList(std::unique_ptr<VYClientClass> group, const char *kind, TRC1_Descriptor &trc1_fn_);

#endif
