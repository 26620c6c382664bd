/*
 * The agent's own status groups, which report on the agent rather than on a monitored
 * resource:
 *   PerfObjectStatus  (Performance_Object_Status) one row per query object: names, kind,
 *                     status, error code, collection times and durations, refresh interval,
 *                     collections, cache hits and misses, skipped refresh intervals.  A
 *                     subnode copy reports the query objects of its own subnode.
 *   ThreadPoolStatus  (Thread_Pool_Status) one row with the thread pool's statistics, or -1
 *                     (-100 for the averages) when the agent runs without a pool.
 *
 * Both are internal query objects (type 23): never thread-pool eligible and always expired,
 * so every request collects them afresh on the requesting thread.  Each takes its attributes
 * from a fixed column table, keeping only the columns that the group's metadata defines.
 * Durations and averages are integers in hundredths.  Both, and the take-action status
 * group, are AgentStatusGroups: always active, named by their group.
 */
#ifndef AGENT_CORE_STATUSGROUPS_H
#define AGENT_CORE_STATUSGROUPS_H

#include "resultsmanager.h"

#include <cstdint>

class AttributeGroupMeta;
class ThreadPool;
class VYClientClassList;

// One row of a status group's column table: the attribute it makes, the short column name
// looked up in the group's metadata, its raw type and its size in bytes.
struct StatusColumn {
    const char *attributeName;
    const char *columnName;
    RAW_METRIC_TYPE rawType;
    int32_t size;
};

// Adds one attribute per table row whose column the group's metadata defines, in table order
// (the first one made the key when firstIsKey); a group without metadata gets none.  A column
// the metadata lacks is left out, with an error trace naming it when traceMissing is set.
void addStatusAttributes(ResultsManager *group, const StatusColumn *table, int count, const AttributeGroupMeta *meta,
                         bool firstIsKey, bool traceMissing = false);

// A group that reports on the agent itself: always active, under its group's name.
class AgentStatusGroup : public ResultsManager {
public:
    using ResultsManager::ResultsManager;

    const char *getPerfObjectName() override;
    PERF_OBJECT_STATUS getPerfObjectStatus() override;
    PERF_OBJECT_ERROR_CODE getPerfErrorCode() override;
};

// What a subnode copy of Performance_Object_Status needs from the subnode manager: its lock
// and the query list of one subnode, named by the parts of its managed-system name.  The
// subnode manager installs one; until then the agent manages no subnodes and a subnode copy
// reports no rows.
class SubnodeQuerySource {
public:
    virtual ~SubnodeQuerySource();
    virtual void acquireLock() = 0;
    virtual void releaseLock() = 0;
    // The subnode's query list, or null when the subnode is not (or no longer) managed.  Read
    // only while the lock is held.
    virtual VYClientClassList *getAllSubnodeQueryClasses(const char *applName, const char *subnodeKey,
                                                         const char *subnodeType) = 0;
};
// Installs the source (borrowed: it must outlive every collection), or none for null.
void setSubnodeQuerySource(SubnodeQuerySource *source);
SubnodeQuerySource *getSubnodeQuerySource();

class PerfObjectStatus : public AgentStatusGroup {
public:
    // The column table, in attribute order.
    static const StatusColumn PERF_METRICS[];
    static const int PERF_METRIC_COUNT;

    // The group's master object.  The list is not kept: a collection reports the global
    // query-class list, or for a subnode copy its subnode's list.  The metadata is read for
    // its columns only (it may be null: no attributes); the loader links it.
    PerfObjectStatus(const char *applicationName, const char *groupName, VYClientClassList *list,
                     AttributeGroupMeta *meta);
    // A subnode copy sharing the source's attributes.
    PerfObjectStatus(const PerfObjectStatus *source, const char *subnodeKey, VYClientClassList *list);
    ~PerfObjectStatus() override;

    PerfObjectStatus(const PerfObjectStatus &) = delete;
    PerfObjectStatus &operator=(const PerfObjectStatus &) = delete;

    void printResults() override;
    // A new copy for the subnode (the caller owns it).
    VYClientClass *subnodeCopy(const char *subnodeKey, VYClientClassList *list) override;
    // Always true: every request collects afresh.
    bool isExpired() override;
    // One row per reported query object, in list order.  Not reported: objects without
    // metadata, masters of subnode groups (their copies are reported by the subnode's own
    // copy of this group), and objects of types 21, 22 and 23.
    void internalCollectData(const char *requestId) override;

private:
    void reportObjects(VYClientClassList *list);
    ResultInstance *makeRow(VYClientClass *object);
};

class ThreadPoolStatus : public AgentStatusGroup {
public:
    // The column table, in attribute order; every column is a 4-byte number.
    static const StatusColumn TP_METRICS[];
    static const int TP_METRIC_COUNT;

    // The pool is borrowed and may be null (the agent runs without a pool).
    ThreadPoolStatus(const char *applicationName, const char *groupName, ThreadPool *pool,
                     AttributeGroupMeta *meta);
    ~ThreadPoolStatus() override;

    ThreadPoolStatus(const ThreadPoolStatus &) = delete;
    ThreadPoolStatus &operator=(const ThreadPoolStatus &) = delete;

    void printResults() override;
    // Always true: every request collects afresh.
    bool isExpired() override;
    // One row with the empty instance name, from one statistics copy.  A row that some
    // attribute leaves without a cell is discarded with an error trace.
    void internalCollectData(const char *requestId) override;

private:
    ThreadPool *pool_;
};

#endif
