/*
 * Resolves and runs take actions and turns each outcome into a TaskResult. executeTaskRequest
 * takes the first word of the action text as the task name; the name picks the handler, whose kind
 * decides the quoting, and then the task whose template gives the command line. Without a
 * registered handler the library runs the line itself through CommandWithTimeout and fills two
 * parallel lists, entry numbers and texts. The return code then goes through the task's own codes
 * before the general success or error applies. Commands that time out are parked, and their number
 * limits further runs of the same line. The handler registry is shared between threads under its
 * own lock.
 */
#include "tasklibrary.h"

#include "afx.h"
#include "childenv.h"
#include "configfile.h"
#include "configupdates.h"
#include "numbersetting.h"
#include "takeactionstatus.h"
#include "utilities.h"

#include <strings.h>

#include <cctype>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <map>
#include <vector>

// Shared by all libraries of the process and changed only under taskIDLock; the first ID handed
// out is 1.
int TaskLibrary::task_id = 0;
SVC1_Lock TaskLibrary::taskIDLock;
TaskLibrary *taskLibrary = nullptr;

namespace {

// Also the start of a longer reply: executeTaskRequest appends the form the task takes when a
// parameter's delimiter is missing.
const char kInternalError[] = "YMM9999E There was an internal error with the task request.  The task will not be run.";
const char kNotSupported[] = "YMM9998E This task is not supported on this platform.  The task will not be run.";
// Marks a task that has no command on this platform. It is compared, ignoring case, with the
// finished command line, so it must be the whole line and not a part of it.
const char kNotDefined[] = "<TASK NOT DEFINED FOR INTERP>";
const char kTimedOut[] = "Take Action did not complete in allowed time.";
// Used when no return code of the task matches; a known reason follows it after a colon.
const char kErrorRunning[] = "Error running command";
// The longest line of a take action's output that is read whole.
constexpr int kTaskOutputLineLimit = 2048;

// Handlers are registered at static initialisation and by socket-server threads while take
// actions read them: the registry locks itself.
struct HandlerRegistry {
    std::mutex lock;
    // Looked up before the prefixes. Both maps hold plain pointers and delete nothing, so a
    // handler must stay alive for as long as it is registered.
    std::map<std::string, TaskHandler *> exact;
    std::map<std::string, TaskHandler *> prefixes;
};

// Built on first use, so a handler registered from another file's static initialisation finds the
// registry ready whatever the order of initialisation.
HandlerRegistry &registry() {
    static HandlerRegistry *r = new HandlerRegistry; // never destroyed: handlers may register late
    return *r;
}

// The text up to the first blank, or all of it when there is none. Null gives an empty name, and
// so does a text that starts with a blank.
std::string firstWord(const char *command) {
    std::string text = command ? command : "";
    return text.substr(0, text.find(' '));
}

// The lists' texts are released with free(), so they must come from malloc, as strdup's do, and
// not from new.
char *copyText(const std::string &text) { return strdup(text.c_str()); }

// The longest reason put beside "Error running command" in the reply; the status event's
// message column keeps its first 256 bytes.
constexpr size_t kReasonLimit = 480;

// A command's error output as one line of a reply: its lines joined by "; ", tabs as blanks,
// cut at limit bytes (never inside a UTF-8 character).
std::string oneLine(const char *text, size_t limit) {
    // Line ends are only remembered and written as "; " once another character follows. Runs of
    // them therefore count once, and leading and trailing ones vanish: "\na\r\n\nb\n" becomes "a;
    // b".
    std::string out;
    if (!text) return out;
    bool lineEnded = false;
    for (const char *p = text; *p; ++p) {
        const char c = *p;
        if (c == '\r' || c == '\n') {
            lineEnded = !out.empty();
            continue;
        }
        if (lineEnded) out += "; ";
        lineEnded = false;
        out += c == '\t' ? ' ' : c;
    }
    if (out.size() > limit) {
        // out[cut] is the first byte to be dropped. While it is a UTF-8 continuation byte
        // (10xxxxxx) the cut moves back, so that a character is dropped whole. The three dots come
        // on top, so the result can be limit + 3 bytes long.
        size_t cut = limit;
        while (cut > 0 && (static_cast<unsigned char>(out[cut]) & 0xC0) == 0x80) --cut;
        out.resize(cut);
        out += "...";
    }
    return out;
}

// Why a command that ran failed, in one line: its status (or the remote reason) and its own
// error output.
std::string failureOf(CommandWithTimeout &cmd, bool remote, int rc) {
    // Must be called while the command object still exists, since the remote reason and the error
    // output are read from it. The error text is cut first and the joined reason once more, so the
    // status at the front survives a long error output.
    std::string reason;
    if (remote) {
        reason = cmd.getFailureReason();
        if (reason.empty()) reason = "the SSH run ended with code " + std::to_string(rc);
    } else {
        reason = "the command ended with status " + std::to_string(rc);
        if (rc == 127) reason += " (no such command; check its name and PATH)";
        if (rc == 126) reason += " (the command cannot be run; check its rights)";
        // A shell reports a command ended by signal n as 128 + n. The range covers signals 1 to
        // 64: status 137 gives 137 - 128 = 9, the kill signal.
        if (rc > 128 && rc < 128 + 65) reason += std::string(" (ended by ") + SIG1_SignalName(rc - 128) + ")";
    }
    const std::string err = oneLine(cmd.getStderr(), kReasonLimit);
    if (!err.empty()) reason += ": " + err;
    return oneLine(reason.c_str(), kReasonLimit);
}

// The last entry of an output cut at its line limit.
std::string linesLeftOutText(long long leftOut, long long lines, int limit) {
    return "Output cut at " + std::to_string(limit) + " lines: " + std::to_string(leftOut) + " of " +
           std::to_string(lines) + " lines left out";
}

// Past the line limit: one entry more, numbered lineLimit + 1, names how many of the lines
// were left out, with an error trace.
void noteLinesLeftOut(const char *taskName, List *instances, List *output, long long lines, int lineLimit) {
    TRC1_FUNCTION();
    // With 1200 lines and a limit of 1000, leftOut is 200 and the extra entry has number 1001 and
    // the text "Output cut at 1000 lines: 200 of 1200 lines left out". Both lists get one entry,
    // so they stay in step.
    const long long leftOut = lines - lineLimit;
    TRC1(TRC1_ERROR,
         "The output of take action %s has %lld lines, more than its limit of %d (VEV_ACTION_OUTPUT_LINE_LIMIT): "
         "%lld lines were left out",
         taskName, lines, lineLimit, leftOut);
    if (instances) instances->add(copyText(std::to_string(lineLimit + 1)));
    output->add(copyText(linesLeftOutText(leftOut, lines, lineLimit)));
}

} // namespace

// A second registration of a name replaces the first, and a null handler removes the name.
void registerTaskHandler(const char *name, TaskHandler *handler) {
    if (!name) return;
    HandlerRegistry &r = registry();
    std::lock_guard<std::mutex> guard(r.lock);
    if (handler)
        r.exact[name] = handler;
    else
        r.exact.erase(name);
}

// Moves a handler from one prefix to another under a single lock, so a lookup never sees the state
// in between. The old prefix goes first; if both are the same, the new entry therefore remains.
void registerTaskHandlerPrefix(const char *prefix, TaskHandler *handler, const char *previousPrefix) {
    TRC1_SCOPE();
    HandlerRegistry &r = registry();
    std::lock_guard<std::mutex> guard(r.lock);
    if (previousPrefix) r.prefixes.erase(previousPrefix);
    // An empty prefix would match every task name, as comparing zero characters always succeeds,
    // and would take all actions without an exact handler away from the default one.
    if (prefix && *prefix && handler) {
        TRC1(TRC1_STATE, "Registering task prefix \"%s\".", prefix);
        r.prefixes[prefix] = handler;
    }
}

// An exact name wins over any prefix. Matching is case-sensitive, unlike findTaskElement. The lock
// covers the lookup only, not the later use of the returned handler.
TaskHandler *findTaskHandler(const char *taskName) {
    TRC1_SCOPE();
    if (!taskName) return nullptr;
    HandlerRegistry &r = registry();
    std::lock_guard<std::mutex> guard(r.lock);
    if (auto it = r.exact.find(taskName); it != r.exact.end()) return it->second;
    // The map is sorted, so of two matching prefixes the shorter one is met first: with "AB" and
    // "ABC" registered, the name "ABCD" goes to the handler of "AB".
    for (const auto &[prefix, handler] : r.prefixes) {
        if (strncmp(taskName, prefix.c_str(), prefix.size()) == 0) {
            TRC1(TRC1_DETAIL, "Found a handler for the task prefix: %s", prefix.c_str());
            return handler;
        }
    }
    return nullptr;
}

TaskLibrary::TaskLibrary(const char *name) {
    TRC1_SCOPE();
    (void)name;
    SVC1_InitializeLock(&taskIDLock);
    const char *value = SVC1_GetEnv("VEV_DP_ACTION_TIMEOUT", nullptr);
    if (!value) {
        actionTimeout_ = 20;
        TRC1(TRC1_STATE, "TaskLibrary timeout for Actions not set, setting to default %d\n", actionTimeout_);
    } else {
        // Seconds. An unset variable gives 20, while a value below 11 gives 10; that includes text
        // that is no number, which atoi turns into 0.
        int n = atoi(value);
        if (n < 11) {
            actionTimeout_ = 10;
            TRC1(TRC1_STATE, "TaskLibrary timeout set to minimum %d\n", actionTimeout_);
        } else {
            actionTimeout_ = n;
            TRC1(TRC1_STATE, "TaskLibrary timeout for actions set to %d\n", actionTimeout_);
        }
    }
}

TaskLibrary::~TaskLibrary() {
    while (taskHead_) {
        // The link is read before the delete, because it lives in the element being deleted.
        auto *next = static_cast<TaskElement *>(taskHead_->getNextElement());
        delete taskHead_;
        taskHead_ = next;
    }
    // Commands that ended go; those still running keep their objects, which their workers
    // still use.
    parked_.cleanupFinishedCommands();
    SVC1_DestroyLock(&taskIDLock);
}

void TaskLibrary::sendDownHeartBeat() {
    TRC1_SCOPE();
    AFX_Shutdown(1);
}

// The library owns the element from here on and deletes it in its destructor. The chain has no
// lock of its own, so adding must not overlap with take actions that search it.
void TaskLibrary::addTaskElement(TaskElement *element) {
    if (element) chainAppend(taskHead_, taskTail_, element);
}

// Ignores case. When two tasks share a name, the one nearer the head of the chain is found and the
// other is never reached.
TaskElement *TaskLibrary::findTaskElement(const char *taskName) const {
    if (!taskName) return nullptr;
    for (TaskElement *e = taskHead_; e; e = static_cast<TaskElement *>(e->getNextElement()))
        if (strcasecmp(e->getTaskName(), taskName) == 0) return e;
    return nullptr;
}

int TaskLibrary::outputLineLimitSetting() {
    // The last entry is numbered limit + 1.
    return static_cast<int>(
        positiveNumberSetting("VEV_ACTION_OUTPUT_LINE_LIMIT", defaultOutputLineLimit, INT_MAX - 1, "lines"));
}

long long TaskLibrary::capOutputEntries(const char *taskName, List *instances, List *output, int lineLimit) {
    // A list of lineLimit + 1 entries passes unchanged. That is the size this method leaves
    // behind, so a second call on the same lists does nothing.
    if (!output || output->getCount() <= lineLimit + 1) return 0;
    // Taken before the lists are shortened, as the note needs the full count. With 1200 entries
    // and a limit of 1000, both lists shrink to 1000, the note becomes entry 1001 and 200 is
    // returned.
    const long long entries = output->getCount();
    while (output->getCount() > lineLimit) free(output->pop());
    while (instances && instances->getCount() > lineLimit) free(instances->pop());
    noteLinesLeftOut(taskName, instances, output, entries, lineLimit);
    return entries - lineLimit;
}

// The new value is copied while the lock is held; reading task_id after the release could return
// another thread's number.
int TaskLibrary::nextTaskID() {
    SVC1_GetLock(&taskIDLock);
    int id = ++task_id;
    SVC1_ReleaseLock(&taskIDLock);
    return id;
}

int TaskLibrary::getOutstandingCommandCount() { return parked_.reapAndCount(); }

// Returns a new TaskResult that the caller deletes. The two early returns, for a line that cannot
// be built and for a task not defined here, run nothing and carry application code -1 and no
// lists. Every later path hands over both lists, which the caller releases with freeTaskLists.
TaskResult *TaskLibrary::executeTaskRequest(const char *command, const char *targetName, const char *subnodeKey,
                                            const char *subnodeType, const char *user, int taskId) {
    TRC1_SCOPE();
    const std::string taskName = firstWord(command);
    TRC1(TRC1_DETAIL, "taskInfo.name = %s\n", taskName.c_str());

    // The handler depends on the task name only; it decides how the line is quoted.
    TaskHandler *registered = findTaskHandler(taskName.c_str());
    TaskHandler *handler = registered ? registered : this;
    const QuoteFor receiver = handler->runsThroughShell() ? QuoteFor::Shell : QuoteFor::Handler;

    std::unique_ptr<TaskRequest> request;
    bool fromTask = false;
    if (TaskElement *task = findTaskElement(taskName.c_str())) {
        std::optional<std::string> line = task->buildCommand(command, receiver);
        if (!line) {
            TRC1(TRC1_ERROR, "Error attempting to run task '%s'.  This task will not be run.  Task buffer is '%s'.\n",
                 task->getTaskFriendlyName(), command);
            // The line lacks a parameter's delimiters, a mistake of whoever wrote it: the reply
            // says so and shows the form the task takes.
            std::string form = taskName;
            ListCursor params = task->getParameterList();
            for (params.setToFirst(); params.hasMoreElements(); params.setToNext()) {
                auto *p = static_cast<TaskParameter *>(params.getCurrentElement());
                std::string name = p->getParameterName();
                // Takes the dollar signs off for the reader: "$SVC$" has 5 characters and becomes
                // the 3 from position 1, "SVC". A name of just "$$" stays, as nothing would be
                // left of it.
                if (name.size() > 2 && name.front() == '$' && name.back() == '$') name = name.substr(1, name.size() - 2);
                form += " " + std::string(p->getStartDelimiter()) + name + p->getEndDelimiter();
            }
            const std::string reply = std::string(kInternalError) +
                                      "  The command gives fewer parameters than the task takes; write it as " + form;
            return new TaskResult(task->getTaskFriendlyName(), reply.c_str(), GENERAL_ERROR, -1);
        }
        if (strcasecmp(line->c_str(), kNotDefined) == 0) {
            TRC1(TRC1_ERROR,
                 "Error attempting to run task '%s'.  This task does not run on this platform. taskInfo.command is "
                 "'%s'.\n",
                 task->getTaskFriendlyName(), line->c_str());
            return new TaskResult(task->getTaskFriendlyName(), kNotSupported, GENERAL_ERROR, -1);
        }
        // The request copies the cursor, not the elements, which stay the task's; the task must
        // outlive the request.
        ListCursor codes = task->getReturnCodeList();
        request = std::make_unique<TaskRequest>(task->getTaskFriendlyName(), line->c_str(), &codes, nullptr);
        fromTask = true;
    } else {
        TRC1(TRC1_STATE, "Did not find Task name '%s'.  Going to run 'system' on the request %s.\n", taskName.c_str(),
             command ? command : "");
        // Without a task the whole text serves as both name and command, so the result carries the
        // full action text as its task name. There are no return codes to map either.
        request = std::make_unique<TaskRequest>(command, command, nullptr, nullptr);
    }

    // The action's own log, for the command's environment only.
    char stamp[32];
    snprintf(stamp, sizeof stamp, "%08lX", static_cast<unsigned long>(time(nullptr)));
    std::string taskLogName;
    {
        std::lock_guard<std::recursive_mutex> guard(childEnvLock());
        taskLogName = setTaskLogEnvVarsForBat(taskName.c_str(), stamp);
    }
    TRC1(TRC1_STATE, "Executing task %s", taskName.c_str());

    std::string line = request->getTaskCommand();
    bool sshRemoved = false;
    // The marker is 7 characters long and is cut off only for a registered handler; the library's
    // own handler would get the line with the marker still in place. sshRemoved later adds a
    // warning to the trace if the run fails.
    if (registered && strncmp(line.c_str(), "SSHEXEC", 7) == 0) {
        std::string remote = line.substr(7);
        TRC1(TRC1_DETAIL, "Doing ssh take action - command=<%s>, executing=<%s>", line.c_str(), remote.c_str());
        line = remote;
        sshRemoved = true;
    }

    auto *instances = new List();
    auto *output = new List();
    TaskRequestInfo info;
    // The texts in info point into local strings of this method, so they hold only during the
    // handler's call. A handler that keeps one for later must copy it, and line must not change
    // between here and the call.
    info.name = taskName.c_str();
    info.command = line.c_str();
    info.targetName = targetName;
    info.subnodeType = subnodeType;
    info.subnodeKey = subnodeKey;
    info.user = user;
    info.timeout = actionTimeout_;
    info.taskId = taskId;
    info.fromTask = fromTask;
    info.taskLogName = taskLogName.c_str();
    std::string failure;
    info.failure = &failure;
    // A steady clock, so that setting the system time during the run cannot make it look timed out
    // or hide a timeout.
    auto started = std::chrono::steady_clock::now();
    int rc = handler->handleTaskRequest(info, instances, output);
    // The default handler stops at the line limit as it reads; a client's handler fills the
    // lists itself, and each entry becomes an event all the same.
    if (handler != this) capOutputEntries(taskName.c_str(), instances, output, outputLineLimitSetting());
    long elapsed = static_cast<long>(
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - started).count());

    if (rc == 0) {
        TRC1(TRC1_STATE, "Finished Executing task \"%s\"; taskRC=%d", taskName.c_str(), rc);
    } else {
        TRC1(TRC1_STATE | TRC1_ERROR, "Finished Executing task \"%s\"; taskRC=%d", taskName.c_str(), rc);
        if (sshRemoved) TRC1(TRC1_ERROR, "WARNING: Runtime configuration not set for Secure Shell but SSHEXEC specified");
    }

    RETURN_CODE code = SUCCESS;
    std::string message;
    // The code -2 has two meanings: the command ran out of time, or it was refused because too
    // many earlier runs still hang. A refusal returns at once, so elapsed stays below the timeout
    // (0 against 20, say) and the result becomes a general error with the refusal's reason instead
    // of TIMED_OUT.
    if (rc == -2 && elapsed >= actionTimeout_) {
        code = TIMED_OUT;
        message = kTimedOut;
        TRC1(TRC1_ERROR, "The task \"%s\" timed out after %d seconds", taskName.c_str(), static_cast<int>(elapsed));
    } else {
        bool matched = false;
        ListCursor codes = request->getReturnCodeList();
        // The first element with this code decides, and it may map any code, 0 included, to any
        // result. Its message replaces the general one, so the handler's failure reason does not
        // appear in the reply.
        for (codes.setToFirst(); codes.hasMoreElements(); codes.setToNext()) {
            auto *element = static_cast<ReturnCodeListElement *>(codes.getCurrentElement());
            TRC1(TRC1_STATE, "comparing elem->getApplicationReturnCode()=%d to raskRC=%d",
                 element->getApplicationReturnCode(), rc);
            if (element->getApplicationReturnCode() == rc) {
                code = element->getMappedReturnCode();
                message = element->getMessage();
                matched = true;
                break;
            }
        }
        if (!matched) {
            code = rc == 0 ? SUCCESS : GENERAL_ERROR;
            message = rc == 0 ? "" : kErrorRunning;
            // The reason beside the reply's own text: the trace is not where a user looks.
            if (rc != 0 && !failure.empty()) message += ": " + failure;
            // The reply keeps its text; the trace says what the status means.
            if (rc == 127 || rc == 126)
                TRC1(TRC1_ERROR, "The command of task \"%s\" ended with status %d: %s", taskName.c_str(), rc,
                     rc == 127 ? "the shell found no such command (check its name and PATH)"
                               : "the command was found but cannot be run (check its rights)");
            else if (rc != 0)
                TRC1(TRC1_ERROR, "The command of task \"%s\" ended with status %d", taskName.c_str(), rc);
        }
    }
    return new TaskResult(request->getTaskName(), message.c_str(), code, rc, instances, output);
}

// No connector means that the command runs locally.
int TaskLibrary::handleTaskRequest(TaskRequestInfo info, List *instances, List *output) {
    return handleTaskRequest(info, instances, output, nullptr);
}

// Returns the command's own status, with these exceptions: -2 for a timeout or a refused run, -1
// when the command could not be started, the update's code for a configuration update, and 0 for
// status 10. The method takes over the connector, so each path that returns before the command
// object exists must delete it.
int TaskLibrary::handleTaskRequest(TaskRequestInfo info, List *instances, List *output, SshConnector *connector) {
    TRC1_SCOPE();
    const char *command = info.command ? info.command : "";
    const bool singleEvent = SVC1_GetEnv("VEV_ACTION_SINGLE_EVENT", nullptr) != nullptr;

    std::string line = command;
    // A line built from a task already had its references replaced in the template and defaults.
    // Doing it again here would also replace a ${NAME} that is part of a parameter's value, which
    // has to arrive as written.
    if (!info.fromTask && line.find("${") != std::string::npos) {
        char *replaced = Utilities::substituteEnvVars(command, nullptr, nullptr, false);
        if (replaced) {
            line = replaced;
            free(replaced);
        }
    }
    // Hung commands are counted by their text: every take action runs here, and ten hung ones
    // must not refuse the others, above all the one an operator sends to end them.
    const int outstanding = parked_.reapAndCount(line);
    if (outstanding >= CommandWithTimeoutList::maxOutstanding) {
        TRC1(TRC1_ERROR,
             "There are %d outstanding invocations of command \"%s\" which have not returned.  Disabling data "
             "collection for this instance.  Collection will resume if these commands eventually complete.",
             outstanding, line.c_str());
        if (info.failure)
            *info.failure = std::to_string(outstanding) +
                            " earlier runs of this command have not ended yet; end them or wait for them";
        CommandWithTimeout::deleteConnector(connector); // the connector was handed to us
        return -2;
    }

    // A status means the line was a configuration update and has been dealt with; no command is
    // started and the lists stay empty.
    if (ConfigOpStatus *status = handleConfigUpdates(line.c_str())) {
        int code = status->code;
        delete status;
        CommandWithTimeout::deleteConnector(connector);
        return code;
    }

    auto *cmd = connector ? new CommandWithTimeout(connector, line.c_str(), info.timeout, true)
                          : new CommandWithTimeout(line.c_str(), info.timeout);
    if (info.taskLogName) cmd->setChildEnvironment({std::string("TASKLOGNAME=") + info.taskLogName});
    int result = cmd->runCommand();
    if (result == 1) {
        TRC1(TRC1_ERROR, "Task thread failed with timeout error. Task was %s", line.c_str());
        // The object is parked and not deleted, because its worker may still be using it. Parked
        // commands are what reapAndCount counts when the same line comes again.
        parked_.park(cmd);
        return -2;
    }
    if (result != 0) {
        TRC1(TRC1_ERROR, "Task thread failed with general command error. Task was %s", line.c_str());
        if (info.failure) *info.failure = "the agent could not start the command; its trace tells why";
        delete cmd;
        return -1;
    }
    int rc = cmd->getRC();
    // The reason is taken before cmd is deleted on any path below. Status 10 is left out because
    // it ends as a success without data.
    if (rc != 0 && rc != 10 && info.failure) *info.failure = failureOf(*cmd, connector != nullptr, rc);
    if (rc == 10) {
        TRC1(TRC1_STATE, "Take Action returned NO_INSTANCES. no lines of data");
        delete cmd;
        return 0;
    }
    // Every line becomes an event, and an event costs far more than its line: past the line
    // limit the lines are only counted (the one event of VEV_ACTION_SINGLE_EVENT is bounded by
    // the command's output limit in bytes).
    const int lineLimit = singleEvent ? 0 : outputLineLimitSetting();
    std::vector<char> buffer(kTaskOutputLineLimit + 1);
    long long number = 0;
    std::string joined;
    // Runs to the end of the output even past the limit, since the note needs the full count. With
    // a limit of 2 and 5 lines, entries 1 and 2 hold text and entry 3 says that 3 of 5 lines were
    // left out. A command that failed has its output collected as well.
    while (char *text = cmd->getNextLineFromStdout(buffer.data(), kTaskOutputLineLimit)) {
        ++number;
        if (singleEvent) {
            TRC1(TRC1_DETAIL, "%04lld: %s", number, text);
            joined += text;
            joined += '\n';
        } else if (number <= lineLimit) {
            TRC1(TRC1_DETAIL, "%04lld: %s", number, text);
            instances->add(copyText(std::to_string(number)));
            output->add(copyText(text));
        }
    }
    delete cmd;
    if (singleEvent) {
        // The single entry is numbered with the count of lines: output "a" and "b" gives instance
        // "2" and the text "a\nb\n". A command without output still yields one entry, "0" with an
        // empty text.
        instances->add(copyText(std::to_string(number)));
        output->add(copyText(joined));
    } else if (number > lineLimit) {
        noteLinesLeftOut(line.c_str(), instances, output, number, lineLimit);
    }
    return rc;
}

// Without a status group or a result no event is sent, and the caller is not told.
void TaskLibrary::sendActionStatus(const char *command, TaskResult *result, int taskId, const char *targetName,
                                   const char *subnodeKey, const char *owner) {
    if (!statusGroup_ || !result) return;
    statusGroup_->sendTaskEvent(command, result, taskId, targetName, subnodeKey, owner);
}
