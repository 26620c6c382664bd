/*
 * Handles SSHEXEC requests by building a connector for the subnode or the agent's own host and
 * passing it, with the unchanged request, to the task library.
 */
#include "sshtasks.h"

#include "shellqueryclass.h"
#include "sshconnector.h"
#include "ywn.h"

// The constructor registers the handler during static initialisation, before main runs.
SshTasks sshTasks;

SshTasks::SshTasks() { registerTaskHandler("SSHEXEC", this); }

int SshTasks::handleTaskRequest(TaskRequestInfo info, List *instances, List *output) {
    TRC1_FUNCTION();
    // These fallbacks serve the trace lines only; the task library receives info with its original
    // pointers.
    const char *command = info.command != nullptr ? info.command : "";
    const char *target = info.targetName != nullptr ? info.targetName : "";
    SshConnector *connector;
    ShellQueryClass::runOnceInit();
    SVC1_GetLock(&ShellQueryClass::sshLock);
    if (info.subnodeKey != nullptr) {
        TRC1(TRC1_DETAIL, "Received task request: %s for subnode %s origin node %s", command, info.subnodeKey, target);
        connector = new SshConnector(nullptr, info.subnodeType, info.subnodeKey);
    } else {
        TRC1(TRC1_DETAIL, "Received task request: %s origin node %s", command, target);
        connector = new SshConnector(nullptr);
    }
    SVC1_ReleaseLock(&ShellQueryClass::sshLock);
    if (taskLibrary == nullptr) {
        delete connector;
        return -1;
    }
    // The command object owns the connector from here on.
    return taskLibrary->handleTaskRequest(info, instances, output, connector);
}
