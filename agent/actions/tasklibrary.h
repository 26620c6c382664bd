/*
 * TaskLibrary: the take-action library.  Start-up creates the one instance, named "AFX",
 * before the agent description is read; shutdown asks the framework to stop through it
 * and deletes it.  Task definitions, handlers and dispatch grow on this class.
 */
#ifndef AGENT_ACTIONS_TASKLIBRARY_H
#define AGENT_ACTIONS_TASKLIBRARY_H

#include "ywn.h"

class TaskLibrary {
public:
    // Reads VEV_DP_ACTION_TIMEOUT: unset gives 20 seconds, a value below 11 (or no number) 10.
    explicit TaskLibrary(const char *name);
    virtual ~TaskLibrary();

    TaskLibrary(const TaskLibrary &) = delete;
    TaskLibrary &operator=(const TaskLibrary &) = delete;

    int getActionTimeout() const { return actionTimeout_; }
    // Asks the framework to stop the agent.
    void sendDownHeartBeat();

    static int task_id;

private:
    int actionTimeout_;
    static SVC1_Lock taskIDLock;
};

extern TaskLibrary *taskLibrary;

#endif
