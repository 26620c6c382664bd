/*
 * CommandWithTimeout: runs one command on a worker thread of its own and lets the caller wait
 * for it for at most a given number of seconds.  A local command runs as "/bin/sh -c TEXT"
 * (started through ChildProcess::spawn, so it has no signal blocked, default dispositions and
 * stays in the agent's process group); its standard output is captured as one text, and so is
 * its standard error (at most stderrLimit bytes of it), which owners show beside a failure.  A
 * command bound to an SshConnector runs remotely on the same worker thread through the remote
 * hooks below.
 *
 * A local command's output is read to its end, but at most VEV_DP_COMMAND_OUTPUT_LIMIT bytes
 * of it are kept (defaultOutputLimit unless set): the rest is dropped, with an error trace.
 * Once runCommand has stopped waiting for a command, none of its output is kept.
 *
 * A command that does not end in time keeps running: runCommand returns 1 and the caller must
 * park the object in a CommandWithTimeoutList, which deletes it once its worker has ended.
 *
 * Owner protocol (task library, script groups, functionality tests):
 *     if (list && list->reapAndCount(text) >= CommandWithTimeoutList::maxOutstanding) refuse;
 *     auto *cmd = new CommandWithTimeout(text, seconds);
 *     switch (cmd->runCommand()) {
 *     case 0:  read getRC() and the output; delete cmd; break;
 *     case 1:  list->park(cmd); break;           // never delete it here
 *     default: delete cmd;                        // could not run
 *     }
 */
#ifndef AGENT_ACTIONS_COMMANDWITHTIMEOUT_H
#define AGENT_ACTIONS_COMMANDWITHTIMEOUT_H

#include "list.h"

#include <sys/types.h>

#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

class SshConnector;
class HashMap;
namespace ZRB {
class String;
}

enum _CWTStatus {
    CWT_NOT_STARTED = 0,
    CWT_RUNNING = 1,
    CWT_FAILED = 3,        // the worker ended without a usable result
    CWT_LAUNCH_FAILED = 4, // the shell could not be started
    CWT_NOT_FOUND = 5,     // reserved
    CWT_ACCESS_DENIED = 6, // reserved
    CWT_COMPLETED = 7,     // ended; return code and output are stored
};

class CommandWithTimeout {
public:
    // The remote road.  executeScript runs the command on the connector's host and returns 0 or
    // an error code of the connector; it sets *stdoutText / *stderrText to malloc'd texts (or
    // leaves them null), which this class then owns, and on a failure *reason to what went
    // wrong, in words a user acts on.  deleteConnector destroys a connector that the object
    // owns.  The SSH module installs both once; until then a remote command
    // ends with status CWT_FAILED and runCommand returns -1.
    using RemoteExecuteFunction = int (*)(SshConnector *connector, const char *command,
                                          int timeoutSeconds, char **stdoutText,
                                          char **stderrText, std::string *reason);
    using ConnectorDeleteFunction = void (*)(SshConnector *connector);
    static void setRemoteHooks(RemoteExecuteFunction execute, ConnectorDeleteFunction destroy);
    // Destroys a connector through the installed hook (for an owner that took one and runs no
    // command with it); nothing without a hook or for null.
    static void deleteConnector(SshConnector *connector);

    // Local; environmentText (may be null) is put directly in front of the command.
    CommandWithTimeout(const char *command, int timeoutSeconds);
    CommandWithTimeout(const char *command, int timeoutSeconds, const char *environmentText);
    // Remote; the environment text is kept but not used here.
    CommandWithTimeout(SshConnector *connector, const char *command, int timeoutSeconds,
                       bool ownsConnector);
    CommandWithTimeout(SshConnector *connector, const char *command, int timeoutSeconds,
                       const char *environmentText, bool ownsConnector);
    // Neither joins nor stops the worker: never delete an object whose worker may still run.
    virtual ~CommandWithTimeout();

    CommandWithTimeout(const CommandWithTimeout &) = delete;
    CommandWithTimeout &operator=(const CommandWithTimeout &) = delete;

    // Variables ("NAME=value") added to the local child's own environment, replacing the
    // agent's variable of the same name; the agent's environment is not changed.  Call before
    // runCommand.
    void setChildEnvironment(std::vector<std::string> additions);

    // Starts the worker and waits.  0: a result came in time (read getRC); 1: the time-out
    // passed and the command still runs (park the object); -1: the worker could not start or
    // ended without a result.
    int runCommand();

    // The shell's exit status (128 + n for a command ended by signal n), -10 when it could not
    // be collected, on the remote road the result of executeScript; -1 while none is stored.
    int getRC() const { return rc_; }
    // The standard output up to the output limit, or null (also for a command whose caller
    // stopped waiting before it ended).
    const char *getStdout() const { return stdout_; }
    // The standard error up to stderrLimit bytes (remote: as the host sent it, also when the
    // command failed), or null when there was none.
    const char *getStderr() const { return stderr_; }
    // Why a remote run failed (host unreachable, login refused, exit status ...); empty
    // otherwise.
    const std::string &getFailureReason() const { return failureReason_; }
    // Bytes of a local command's standard error kept (or the output limit when smaller): it
    // is shown beside a failure and traced, never parsed.
    static constexpr size_t stderrLimit = 64 * 1024;

    // Bytes of a local command's output kept when VEV_DP_COMMAND_OUTPUT_LIMIT is not set.
    static constexpr size_t defaultOutputLimit = 4 * 1024 * 1024;
    // VEV_DP_COMMAND_OUTPUT_LIMIT: a positive number of bytes; unset or anything else gives
    // defaultOutputLimit.
    static size_t outputLimitSetting();
    // Copies the next line (without its line feed; a carriage return before it is kept) into
    // buffer, which holds at least limit + 1 characters, and returns buffer; null when no line
    // is left.  A line longer than limit comes back in pieces of limit characters.
    char *getNextLineFromStdout(char *buffer, int limit);

    _CWTStatus getStatus();
    void setStatus(_CWTStatus status);
    const char *getCmd() const { return command_.c_str(); }
    // The local child's process id once started (0 before, and on the remote road).
    pid_t getChildPid();

    void join();
    // Wakes the caller waiting in runCommand.
    void signal();
    static void *threadEntry(void *self);

    // An environment text from a map of names to values: NAME="value" export NAME; per entry,
    // in the map's order.  The caller frees the malloc'd result.
    static char *buildEnvString(HashMap *variables);

private:
    void ctorHelper(const char *command, int timeoutSeconds, const char *environmentText);
    void threadMain();
    void runLocal();
    void runRemote();
    void freeOutput();
    // Whether runCommand returned before the command ended (its output is no longer wanted).
    bool callerStoppedWaiting();
    // Signals the caller, then sets the final status (the worker's last touch of the object).
    void finish(_CWTStatus status);

    std::mutex statusMutex_;
    _CWTStatus status_ = CWT_NOT_STARTED;
    int rc_ = -1;
    int timeout_ = 0;
    size_t outputLimit_ = defaultOutputLimit; // bytes of a local command's output kept
    std::string command_;
    std::string failureReason_;
    char *stdout_ = nullptr;
    char *stderr_ = nullptr;
    const char *cursor_ = nullptr; // null: the start of the output
    bool ownsConnector_ = false;
    pthread_t worker_{};
    bool workerStarted_ = false;
    std::condition_variable completion_;
    std::mutex commandMutex_;
    bool signalled_ = false; // under commandMutex_
    bool abandoned_ = false; // under commandMutex_: runCommand stopped waiting
    bool detached_ = false;  // under commandMutex_: the worker detached itself
    bool hasEnvironmentText_ = false;
    std::string environmentText_;
    SshConnector *connector_ = nullptr;
    std::vector<std::string> childEnvironment_;
    pid_t childPid_ = 0; // under statusMutex_
};

// Appends one item (NAME="value") to an environment text, followed by " export NAME;".
void addVartoUNIXEnv(ZRB::String *environment, char *item);

// Commands whose callers stopped waiting.  The owner parks a command that runCommand left
// running and reaps the list before each new run.  The list locks itself, so one owner may
// use it from several threads; its destructor deletes none of the remaining commands.
class CommandWithTimeoutList : public List {
public:
    // An owner starts no new run while this many of its commands still run.
    static constexpr int maxOutstanding = 10;

    CommandWithTimeoutList() = default;

    void park(CommandWithTimeout *command);
    // Joins, removes and deletes every command whose worker has ended.
    void cleanupFinishedCommands();
    // cleanupFinishedCommands, then the number of commands still running.
    int reapAndCount();
    // cleanupFinishedCommands, then the number of those still running whose text is command:
    // the task library runs every take action's command, and ten hung commands of one text
    // must not refuse a different one (the one that would end them, say).
    int reapAndCount(const std::string &command);

private:
    void cleanupLocked();
    std::mutex lock_;
};

#endif // AGENT_ACTIONS_COMMANDWITHTIMEOUT_H
