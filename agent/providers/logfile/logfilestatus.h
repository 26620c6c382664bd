/*
 * The two status groups of the log engine, internal query objects (type 23) that the loader
 * makes when the agent has a log-monitor group:
 *   LogFileStatus      (Log_File_Status) one row per file the engine monitors;
 *   LogFileRegExStats  (Log_File_RegEx_Statistics) one row per filter of an attribute.
 *
 * Each request collects afresh from the engine, through the first log-monitor group of the
 * agent's query-class list at construction (the engine is process-wide).  The engine's
 * records are read at the byte offsets of their fixed layouts (136 and 104 bytes), not
 * through a structure of ours.  Processor times are in units of 10,000 engine ticks.
 */
#ifndef AGENT_PROVIDERS_LOGFILE_LOGFILESTATUS_H
#define AGENT_PROVIDERS_LOGFILE_LOGFILESTATUS_H

#include "statusgroups.h"
#include "wpap.h"

#include <vector>

class AttributeGroupMeta;
class ResultInstance;
class LogMonitorQueryClass;

// The log-monitor groups of the agent's query-class list, in list order.
std::vector<LogMonitorQueryClass *> findLogMonitors();

// What both groups share: the column table kept to the metadata's columns (each one left
// out is named in an error trace), always expired, never in the pool, and the log monitors
// found at construction.
class LogEngineStatusGroup : public AgentStatusGroup {
public:
    LogEngineStatusGroup(const char *applicationName, const char *groupName, AttributeGroupMeta *meta,
                         const StatusColumn *table, int count);
    ~LogEngineStatusGroup() override;

    void printResults() override;
    bool isExpired() override { return true; }

protected:
    using RowMaker = ResultInstance *(*)(ResultsManager *, const unsigned char *);
    // One collection: asks the first log monitor for its block of records (get), adds one
    // row per record of recordSize bytes that got all its cells, and hands the block back.
    template <typename Record>
    void collectRecords(const char *call, int (LogMonitorQueryClass::*get)(unsigned *, Record **),
                        void (LogMonitorQueryClass::*release)(Record **), size_t recordSize, RowMaker makeRow);

private:
    std::vector<LogMonitorQueryClass *> logMonitors_; // not owned
};

class LogFileStatus : public LogEngineStatusGroup {
public:
    static const StatusColumn LFS_METRICS[];
    static const int LFS_METRIC_COUNT;
    static constexpr size_t kRecordSize = 136;

    LogFileStatus(const char *applicationName, const char *groupName, AttributeGroupMeta *meta);
    void internalCollectData(const char *requestId) override;
};

class LogFileRegExStats : public LogEngineStatusGroup {
public:
    static const StatusColumn REGEX_METRICS[];
    static const int REGEX_METRIC_COUNT;
    static constexpr size_t kRecordSize = 104;

    LogFileRegExStats(const char *applicationName, const char *groupName, AttributeGroupMeta *meta);
    void internalCollectData(const char *requestId) override;
};

#endif
