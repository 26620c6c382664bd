/*
 * TakeActionStatus (Take_Action_Status): the pure-event status group of take actions.  Every
 * take-action result becomes one event per output entry (one event when there is no output)
 * carrying the action's name, status, return code, message, output line, command, target,
 * subnode, id and owner.  Only the columns that the group's metadata defines are collected.
 * The loader creates the group when the metadata defines it and hands it to the task library.
 */
#ifndef AGENT_ACTIONS_TAKEACTIONSTATUS_H
#define AGENT_ACTIONS_TAKEACTIONSTATUS_H

#include "resultsmanager.h"
#include "statusgroups.h"

class AttributeGroupMeta;
class TaskResult;

class TakeActionStatus : public AgentStatusGroup {
public:
    // The column table, in attribute order.
    static const StatusColumn TS_METRICS[];
    static const int TS_METRIC_COUNT;

    TakeActionStatus(const char *applicationName, const char *groupName, AttributeGroupMeta *meta);
    ~TakeActionStatus() override;

    TakeActionStatus(const TakeActionStatus &) = delete;
    TakeActionStatus &operator=(const TakeActionStatus &) = delete;

    // The group stays pure-event based whatever its metadata says (linking the metadata sets
    // the flag from the description).
    void start() override;
    void printResults() override;
    // Collects nothing: the group's rows exist only as events.
    void internalCollectData(const char *requestId) override;

    // The events of one result.  subnodeKey null: the target is no subnode.
    void sendTaskEvent(const char *command, TaskResult *result, int taskId, const char *targetName,
                       const char *subnodeKey, const char *owner);
    void sendTaskEventWithOutput(const char *command, TaskResult *result, const char *instanceName,
                                 const char *output, int taskId, const char *targetName, const char *subnodeKey,
                                 const char *owner);
};

#endif // AGENT_ACTIONS_TAKEACTIONSTATUS_H
