/*
 * SshTasks: the handler of the take action "SSHEXEC <command>", which runs the command on the
 * host of the SSH settings (a subnode's own settings for a subnode target) through a connector
 * of its own and returns the command's output lines.
 */
#ifndef AGENT_ACTIONS_SSHTASKS_H
#define AGENT_ACTIONS_SSHTASKS_H

#include "tasklibrary.h"

class SshTasks : public TaskHandler {
public:
    // Registers the handler for the task name "SSHEXEC".
    SshTasks();
    // The command arrives without its leading "SSHEXEC".
    int handleTaskRequest(TaskRequestInfo info, List *instances, List *output) override;
    bool runsThroughShell() const override { return true; }
};

extern SshTasks sshTasks;

#endif
