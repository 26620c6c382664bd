/*
 * TaskLibrary: the take-action library.  Start-up creates the one instance, named "AFX",
 * before the agent description is read; shutdown asks the framework to stop through it and
 * deletes it.
 *
 * executeTaskRequest runs one take-action command: it finds the task whose key is the
 * command's first word (without regard to case) and builds the command line from it, or
 * takes the whole command as it is; it chooses a handler by exact task name, then by task
 * name prefix, else runs the line through the shell itself with the action time-out; and it
 * maps the return code to a RETURN_CODE and a message.  It is also the process-wide registry
 * of handlers (registerTaskHandler, registerTaskHandlerPrefix).
 *
 * Commands that match no task run through the shell as they stand: a take action is a
 * command the operator chose.  Values that a task cuts out of the action text, on the other
 * hand, reach the command as the very text they were when the parameter quotes them.
 */
#ifndef AGENT_ACTIONS_TASKLIBRARY_H
#define AGENT_ACTIONS_TASKLIBRARY_H

#include "commandwithtimeout.h"
#include "taskelement.h"
#include "ywn.h"

#include <memory>
#include <mutex>
#include <string>

class List;
class SshConnector;
class TakeActionStatus;

// What a handler receives for one take action.  The texts belong to the task library and
// are valid during the handler call only.
struct TaskRequestInfo {
    const char *name = nullptr;        // first word of the command
    const char *command = nullptr;     // the command line to run
    const char *targetName = nullptr;  // managed-system name the command was sent to
    const char *subnodeType = nullptr; // type part of a subnode target, or null
    const char *subnodeKey = nullptr;  // key part of a subnode target, or null
    const char *user = nullptr;        // who issued the command, or null
    int timeout = 0;                   // seconds: the action time-out
    int taskId = 0;
    // The line was built from a task definition, whose ${NAME} references are already
    // replaced (a handler must not replace references in it again: they may be values).
    bool fromTask = false;
    // The path of the action's own log (TASKLOGNAME for the command's environment), or null.
    const char *taskLogName = nullptr;
    // Where a handler may say why the command failed (one line: exit status, the command's
    // own error output, the host that refused it); null when nobody asks.
    std::string *failure = nullptr;
};

// A take-action handler.  It appends one instance name and one output text (malloc'd) per
// piece of output, and returns the command's return code: -2 when the command did not end in
// time or was not started because too many earlier commands still run, -1 on failure.
// Handlers are process-wide objects, never deleted through this interface.
class TaskHandler {
public:
    virtual int handleTaskRequest(TaskRequestInfo info, List *instances, List *output) = 0;
    // True for a handler that hands the command line to a shell: its lines are built with
    // shell quoting (QuoteFor::Shell).
    virtual bool runsThroughShell() const { return false; }

protected:
    ~TaskHandler() = default;
};

// A later registration of the same name replaces the handler; null removes it.  The name is
// copied.
void registerTaskHandler(const char *name, TaskHandler *handler);
// Removes previousPrefix when given; then, when prefix is not empty and a handler is given,
// registers the handler for every task name that begins with prefix.
void registerTaskHandlerPrefix(const char *prefix, TaskHandler *handler, const char *previousPrefix);
// The handler registered for the task name (exact first, then the first matching prefix in
// the registry's order), or null.  Case is respected.
TaskHandler *findTaskHandler(const char *taskName);

class TaskLibrary : public TaskHandler {
public:
    // Reads VEV_DP_ACTION_TIMEOUT: unset gives 20 seconds, a value below 11 (or no number) 10.
    explicit TaskLibrary(const char *name);
    virtual ~TaskLibrary();

    TaskLibrary(const TaskLibrary &) = delete;
    TaskLibrary &operator=(const TaskLibrary &) = delete;

    int getActionTimeout() const { return actionTimeout_; }
    // Asks the framework to stop the agent.
    void sendDownHeartBeat();

    // Appends a task definition (the library owns it).
    void addTaskElement(TaskElement *element);
    // The first task whose key equals taskName without regard to case, or null.
    TaskElement *findTaskElement(const char *taskName) const;

    // Runs one take action, whose id (from nextTaskID) its handler gets; never null.  The
    // caller frees the result's lists (TaskResult::freeTaskLists) and deletes it.
    TaskResult *executeTaskRequest(const char *command, const char *targetName, const char *subnodeKey,
                                   const char *subnodeType, const char *user, int taskId);

    // The default handler: runs the line through the shell with the action time-out; one
    // entry per line of its output, up to outputLineLimitSetting() lines (with
    // VEV_ACTION_SINGLE_EVENT one entry holding every line).
    int handleTaskRequest(TaskRequestInfo info, List *instances, List *output) override;
    // The same, remotely through the connector when one is given (the command object then
    // owns it).
    int handleTaskRequest(TaskRequestInfo info, List *instances, List *output, SshConnector *connector);
    bool runsThroughShell() const override { return true; }

    // Lines of a command's output that become output entries (one Take_Action_Status event
    // each) when VEV_ACTION_OUTPUT_LINE_LIMIT is not set.  An event costs a few kilobytes
    // wherever it is held (the packed row of each request it goes to), so this keeps what one
    // action's events hold in the tens of megabytes, while it is more lines than a reader of
    // an action's result takes in.
    static constexpr int defaultOutputLineLimit = 5000;
    // VEV_ACTION_OUTPUT_LINE_LIMIT: a positive number of lines; unset gives
    // defaultOutputLineLimit, anything else too, with an error trace.  Past the limit the
    // default handler only counts the lines, and one entry more (numbered limit + 1) names
    // how many were left out.
    static int outputLineLimitSetting();
    // Cuts lists that another handler filled past lineLimit + 1 entries to lineLimit entries
    // and one naming how many were left out (traced); returns how many were left out.
    static long long capOutputEntries(const char *taskName, List *instances, List *output, int lineLimit);

    // One Take_Action_Status event per output entry (one without output) when a status group
    // is set, each carrying the action's own id.
    void sendActionStatus(const char *command, TaskResult *result, int taskId, const char *targetName,
                          const char *subnodeKey, const char *owner);
    // A new action id, one higher than the last one given; an action keeps its id from start
    // to its last event, however many actions start meanwhile.
    int nextTaskID();
    void setTakeActionStatus(TakeActionStatus *group) { statusGroup_ = group; }
    TakeActionStatus *getTakeActionStatus() const { return statusGroup_; }

    // Commands that outlived the action time-out and still run.
    int getOutstandingCommandCount();

    static int task_id;

private:
    TaskElement *taskHead_ = nullptr;
    TaskElement *taskTail_ = nullptr;
    int actionTimeout_;
    TakeActionStatus *statusGroup_ = nullptr;
    CommandWithTimeoutList parked_;
    static SVC1_Lock taskIDLock;
};

extern TaskLibrary *taskLibrary;

#endif
