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

#include <vector>

class AttributeGroupMeta;
class LogMonitorQueryClass;

// The log-monitor groups of the agent's query-class list, in list order.
std::vector<LogMonitorQueryClass *> findLogMonitors();

class LogFileStatus : public AgentStatusGroup {
public:
    static const StatusColumn LFS_METRICS[];
    static const int LFS_METRIC_COUNT;
    static constexpr size_t kRecordSize = 136;

    LogFileStatus(const char *applicationName, const char *groupName, AttributeGroupMeta *meta);
    ~LogFileStatus() override;

    void printResults() override;
    bool isExpired() override { return true; }
    void internalCollectData(const char *requestId) override;

private:
    std::vector<LogMonitorQueryClass *> logMonitors_; // not owned
};

class LogFileRegExStats : public AgentStatusGroup {
public:
    static const StatusColumn REGEX_METRICS[];
    static const int REGEX_METRIC_COUNT;
    static constexpr size_t kRecordSize = 104;

    LogFileRegExStats(const char *applicationName, const char *groupName, AttributeGroupMeta *meta);
    ~LogFileRegExStats() override;

    void printResults() override;
    bool isExpired() override { return true; }
    void internalCollectData(const char *requestId) override;

private:
    std::vector<LogMonitorQueryClass *> logMonitors_; // not owned
};

#endif
