/*
 * Runs a shell or remote command on a worker thread while runCommand waits for it up to a
 * deadline. The worker stores output and return code first, then calls finish, which wakes the
 * caller and publishes the final status. A caller that was woken in time joins the worker and
 * reads the results; one that gave up sets abandoned_, whereupon the worker detaches itself at its
 * end and a CommandWithTimeoutList deletes the object later. commandMutex_ guards this handshake,
 * while statusMutex_ guards the status and child pid that other threads may ask for. The remote
 * hooks are shared by all objects and must be installed before a remote command runs.
 */
#include "commandwithtimeout.h"
#include "shellquote.h"

#include "childenv.h"
#include "childprocess.h"
#include "numbersetting.h"
#include "hashmap.h"
#include "ywn.h"
#include "zrbstring.h"

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <optional>

extern char **environ;

namespace {

std::atomic<CommandWithTimeout::RemoteExecuteFunction> remoteExecute{nullptr};
std::atomic<CommandWithTimeout::ConnectorDeleteFunction> remoteDelete{nullptr};

// First size of the output buffer, which doubles as output arrives, so that short outputs do not
// cost the full limit.
constexpr size_t initialOutputSize = 16384;

// The agent's environment with the additions in place of variables of the same name.  The
// walk holds the environment lock, which every writer (SVC1_PutEnv) takes exclusively.
std::vector<std::string> environmentWith(const std::vector<std::string> &additions) {
    std::vector<std::string> env;
    // An entry without "=" counts as a name in full.
    auto nameOf = [](const std::string &entry) { return entry.substr(0, entry.find('=')); };
    std::shared_lock<std::shared_mutex> envGuard(SVC1_EnvironmentLock());
    for (char **e = environ; e && *e; ++e) {
        std::string entry(*e);
        std::string name = nameOf(entry);
        bool replaced = false;
        // Whole names are compared: an addition "PATH=/a" drops "PATH=/usr/bin" but leaves
        // "PATHX=1" in place.
        for (const std::string &a : additions) replaced = replaced || nameOf(a) == name;
        if (!replaced) env.push_back(std::move(entry));
    }
    for (const std::string &a : additions) env.push_back(a);
    return env;
}

} // namespace

void CommandWithTimeout::setRemoteHooks(RemoteExecuteFunction execute,
                                        ConnectorDeleteFunction destroy) {
    remoteExecute.store(execute);
    remoteDelete.store(destroy);
}

void CommandWithTimeout::deleteConnector(SshConnector *connector) {
    // Loaded once, so the test and the call see the same hook.
    ConnectorDeleteFunction destroy = remoteDelete.load();
    if (connector && destroy) destroy(connector);
}

CommandWithTimeout::CommandWithTimeout(const char *command, int timeoutSeconds) {
    ctorHelper(command, timeoutSeconds, nullptr);
}

CommandWithTimeout::CommandWithTimeout(const char *command, int timeoutSeconds,
                                       const char *environmentText) {
    ctorHelper(command, timeoutSeconds, environmentText);
}

// threadMain picks the road by connector_, so a null connector makes this a local command. With
// ownsConnector the destructor destroys the connector, and the caller must not do so as well.
CommandWithTimeout::CommandWithTimeout(SshConnector *connector, const char *command,
                                       int timeoutSeconds, bool ownsConnector) {
    ctorHelper(command, timeoutSeconds, nullptr);
    connector_ = connector;
    ownsConnector_ = ownsConnector;
}

CommandWithTimeout::CommandWithTimeout(SshConnector *connector, const char *command,
                                       int timeoutSeconds, const char *environmentText,
                                       bool ownsConnector) {
    ctorHelper(command, timeoutSeconds, environmentText);
    connector_ = connector;
    ownsConnector_ = ownsConnector;
}

void CommandWithTimeout::ctorHelper(const char *command, int timeoutSeconds,
                                    const char *environmentText) {
    command_ = command ? command : "";
    timeout_ = timeoutSeconds;
    // Read once here, so a later change of the setting does not affect a command that already
    // exists.
    outputLimit_ = outputLimitSetting();
    if (environmentText) {
        hasEnvironmentText_ = true;
        environmentText_ = environmentText;
    }
    status_ = CWT_NOT_STARTED;
    rc_ = -1;
}

CommandWithTimeout::~CommandWithTimeout() {
    freeOutput();
    if (ownsConnector_) deleteConnector(connector_);
}

// The worker reads this vector without a lock that this method takes, which is why it has to be
// set before runCommand.
void CommandWithTimeout::setChildEnvironment(std::vector<std::string> additions) {
    childEnvironment_ = std::move(additions);
}

void CommandWithTimeout::freeOutput() {
    free(stdout_);
    free(stderr_);
    stdout_ = nullptr;
    stderr_ = nullptr;
    // cursor_ points into stdout_ and has to go with it, or the next getNextLineFromStdout would
    // read freed memory.
    cursor_ = nullptr;
    failureReason_.clear();
}

_CWTStatus CommandWithTimeout::getStatus() {
    std::lock_guard<std::mutex> guard(statusMutex_);
    return status_;
}

void CommandWithTimeout::setStatus(_CWTStatus status) {
    std::lock_guard<std::mutex> guard(statusMutex_);
    status_ = status;
}

pid_t CommandWithTimeout::getChildPid() {
    std::lock_guard<std::mutex> guard(statusMutex_);
    return childPid_;
}

bool CommandWithTimeout::callerStoppedWaiting() {
    std::lock_guard<std::mutex> guard(commandMutex_);
    return abandoned_;
}

size_t CommandWithTimeout::outputLimitSetting() {
    // The upper bound is one below the largest size_t because runLocal computes outputLimit_ + 1
    // for the NUL, which must not wrap to 0.
    return static_cast<size_t>(positiveNumberSetting("VEV_DP_COMMAND_OUTPUT_LIMIT", defaultOutputLimit,
                                                     std::numeric_limits<size_t>::max() - 1, "bytes"));
}

void CommandWithTimeout::signal() {
    std::lock_guard<std::mutex> guard(commandMutex_);
    // The wait in runCommand tests this flag; a notify without it would be treated as a spurious
    // wake-up.
    signalled_ = true;
    completion_.notify_all();
}

// signalled_ and abandoned_ are settled under one mutex, so exactly one side cleans up the thread:
// either the caller sees the signal and joins, or it has already given up and the worker detaches.
// Output, rc_ and failure reason must be stored before this call.
void CommandWithTimeout::finish(_CWTStatus status) {
    {
        std::lock_guard<std::mutex> guard(commandMutex_);
        signalled_ = true;
        completion_.notify_all();
        // Nobody waits for a parked command: its worker detaches, so that no ended thread is
        // left to join when the agent stops before the list is reaped.
        if (abandoned_) {
            detached_ = true;
            pthread_detach(pthread_self());
        }
    }
    // The last touch of the object: once a parked command shows its final status, its list
    // may delete it.
    setStatus(status);
}

void *CommandWithTimeout::threadEntry(void *self) {
    static_cast<CommandWithTimeout *>(self)->threadMain();
    return nullptr;
}

// Joining a detached thread is undefined, so detached_ is asked first. Clearing workerStarted_
// makes a second call do nothing.
void CommandWithTimeout::join() {
    if (!workerStarted_) return;
    bool detached;
    {
        std::lock_guard<std::mutex> guard(commandMutex_);
        detached = detached_;
    }
    if (!detached) pthread_join(worker_, nullptr);
    workerStarted_ = false;
}

// Returns 0 whenever a result was stored, not only on success: a shell that exits with 3 gives 0
// here and 3 from getRC. After a return of 1 the worker still uses the object, so the caller may
// only park it.
int CommandWithTimeout::runCommand() {
    TRC1_SCOPE();
    // Taken before the thread is created, so its start-up counts towards the time-out. The steady
    // clock keeps a change of the system time from stretching or cutting the wait.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(timeout_);
    std::unique_lock<std::mutex> lock(commandMutex_);
    signalled_ = false;
    // The command mutex is held from before the worker exists until the wait begins, so the
    // worker's signal cannot be lost however quickly the command ends.
    int rc = pthread_create(&worker_, nullptr, &CommandWithTimeout::threadEntry, this);
    if (rc != 0) {
        lock.unlock();
        if (rc == EAGAIN)
            TRC1(TRC1_ERROR, "Thread creation failed due to insufficient resources. The system "
                             "may be limiting the number of threads that can be created by this "
                             "process.");
        else
            TRC1(TRC1_ERROR, "Thread creation failed with return code: %d, reason: %s", rc,
                 strerror(rc));
        return -1;
    }
    workerStarted_ = true;
    bool done = completion_.wait_until(lock, deadline, [this] { return signalled_; });
    // Set before the lock is released; otherwise the worker could finish in between and stay
    // neither joined nor detached.
    if (!done) abandoned_ = true;
    lock.unlock();
    if (!done) {
        TRC1(TRC1_STATE, "Timeout waiting for command to complete");
        return 1;
    }
    join();
    // rc_ has no lock of its own; it may be read here because the join has ended the worker.
    return rc_ != -1 ? 0 : -1;
}

// Clears what an earlier run left, then takes one of two roads, each of which calls finish exactly
// once on every path.
void CommandWithTimeout::threadMain() {
    // A name of its own, not the one inherited from the thread that started the command.
    pthread_setname_np(pthread_self(), "cdp-command");
    rc_ = -1;
    setStatus(CWT_RUNNING);
    freeOutput();
    if (connector_)
        runRemote();
    else
        runLocal();
}

void CommandWithTimeout::runRemote() {
    TRC1_SCOPE();
    RemoteExecuteFunction execute = remoteExecute.load();
    if (!execute) {
        TRC1(TRC1_ERROR, "No remote command support is loaded for command: %s", command_.c_str());
        finish(CWT_FAILED);
        return;
    }
    char *out = nullptr;
    char *err = nullptr;
    std::string reason;
    // Blocks this worker, not the caller, who still gives up at its own deadline. Both texts
    // belong to this object from here on.
    int result = execute(connector_, command_.c_str(), timeout_, &out, &err, &reason);
    _CWTStatus status = CWT_COMPLETED;
    // A failed run keeps no output, but its error output and reason say why it failed.
    stderr_ = err;
    if (result == 0) {
        stdout_ = out;
        cursor_ = nullptr;
    } else {
        free(out);
        failureReason_ = std::move(reason);
        status = CWT_FAILED;
    }
    // An error code is stored like a result: with a code of 5 runCommand returns 0, so the caller
    // must look at getRC or the status to see the failure.
    rc_ = result;
    finish(status);
}

void CommandWithTimeout::runLocal() {
    TRC1_SCOPE();
    // One byte more than the limit, for the NUL: a limit of 100 starts with 101 bytes, the default
    // limit with 16384.
    size_t size = std::min(initialOutputSize, outputLimit_ + 1);
    char *buffer = static_cast<char *>(malloc(size));
    if (!buffer) {
        TRC1(TRC1_ERROR, "malloc failed");
        finish(CWT_FAILED);
        return;
    }
    buffer[0] = '\0';

    SpawnOptions options;
    std::string line = hasEnvironmentText_ ? environmentText_ + command_ : command_;
    // A null or empty command without environment text comes here; the shell gets an empty script
    // and exits with 0.
    if (line.empty())
        options.argv = {"/bin/sh", "-c", ""};
    else
        options.shellCommand = line;
    // A command that reads its standard input finds nothing there instead of waiting for input.
    options.stdinMode = StdioMode::Null;
    options.stdoutMode = StdioMode::Pipe;
    options.stderrMode = StdioMode::Pipe;
    SpawnResult child;
    {
        // The child variables a caller prepared (childenv.h) stay as they are until the child
        // has started; the environment itself is read under its own lock, in environmentWith
        // and in spawn.
        std::lock_guard<std::recursive_mutex> envGuard(childEnvLock());
        if (!childEnvironment_.empty()) options.environment = environmentWith(childEnvironment_);
        child = ChildProcess::spawn(options);
    }
    if (!child.ok()) {
        TRC1(TRC1_ERROR, "popen failed: %s", child.errorText.c_str());
        free(buffer);
        // rc_ is still -1, so runCommand reports -1 for a command that could not be launched.
        finish(CWT_LAUNCH_FAILED);
        return;
    }
    {
        std::lock_guard<std::mutex> guard(statusMutex_);
        childPid_ = child.pid;
    }

    // Both streams are read to their end, so the command never blocks on a full pipe (it runs
    // on as the time-out rules say), but only the first outputLimit_ bytes of the output and
    // the first errLimit bytes of the error output are kept, and nothing once the caller has
    // stopped waiting for them.
    size_t held = 0;
    size_t dropped = 0;
    bool readFailed = false;
    // Serves both as the landing place for output that is not kept and as the read buffer for the
    // error output.
    char discard[16384];
    std::string errText;
    bool keepErr = true;
    const size_t errLimit = std::min(stderrLimit, outputLimit_);
    // poll skips negative descriptors, so setting fd to -1 takes a stream out of the loop once it
    // has ended.
    pollfd fds[2] = {{child.stdoutFd.get(), POLLIN, 0}, {child.stderrFd.get(), POLLIN, 0}};
    // True only if bytes were read. An interrupted read returns false but leaves the stream open
    // for another pass.
    auto readErr = [&]() {
        ssize_t n = ::read(fds[1].fd, discard, sizeof discard);
        if (n > 0) {
            if (keepErr && errText.size() < errLimit)
                errText.append(discard, std::min(static_cast<size_t>(n), errLimit - errText.size()));
        } else if (n == 0 || errno != EINTR) {
            fds[1].fd = -1; // its end, or an error: the output still counts
        }
        return n > 0;
    };
    // Holds the status when tryWait has already collected the child; a second wait would find no
    // child and lose the exit code.
    std::optional<ChildStatus> endedEarly;
    for (;;) {
        // keepErr also marks that this has not been done yet, so the kept output is released once.
        // From then on buffer is null and all further output goes to discard.
        if (keepErr && callerStoppedWaiting()) {
            TRC1(TRC1_STATE, "Nobody waits for the output of command %s any more: it is no longer kept",
                 command_.c_str());
            free(buffer);
            buffer = nullptr;
            held = 0;
            keepErr = false;
            std::string().swap(errText);
        }
        if (fds[0].fd < 0 && fds[1].fd < 0) break;
        // While the output is open the wait has no limit. Once it has ended, poll returns after
        // 100 ms at the latest, so that tryWait can notice the end of the shell even if the error
        // pipe stays silent.
        if (::poll(fds, 2, fds[0].fd < 0 ? 100 : -1) < 0) {
            if (errno == EINTR) continue;
            int err = errno;
            TRC1(TRC1_ERROR, "Error on pipe read");
            TRC1(TRC1_ERROR, "errno = %d, \"%s\"", err, strerror(err));
            readFailed = true;
            break;
        }
        // Any event counts, not just POLLIN, since a closed pipe may report only POLLHUP.
        if (fds[1].fd >= 0 && fds[1].revents != 0) readErr();
        if (fds[0].fd < 0) {
            // The output has ended: the error output is read until the shell ends, not until
            // a background process it started, which holds the pipe, closes it.
            ChildStatus now = ChildProcess::tryWait(child.pid);
            if (now.state == ChildStatus::State::Running) continue;
            endedEarly = now;
            // Takes what the shell left in the error pipe without waiting for more: a poll time of
            // 0 ends the loop as soon as the pipe is empty.
            for (pollfd p{fds[1].fd, POLLIN, 0}; fds[1].fd >= 0 && ::poll(&p, 1, 0) > 0 && readErr();) {
            }
            break;
        }
        if (fds[0].revents == 0) continue;
        // Grows when only the byte for the NUL is left. With a limit of 20000, 16383 bytes held in
        // 16384 lead to min(32768, 20001) = 20001 bytes.
        if (buffer && held + 1 == size && held < outputLimit_) {
            size_t grownSize = std::min(size * 2, outputLimit_ + 1);
            char *grown = static_cast<char *>(realloc(buffer, grownSize));
            if (!grown) {
                TRC1(TRC1_ERROR, "realloc failed");
                // A failed realloc leaves the old buffer valid; it is freed after the loop with
                // the other read failures.
                readFailed = true;
                break;
            }
            buffer = grown;
            size = grownSize;
        }
        const bool keep = buffer && held < outputLimit_;
        char *into = keep ? buffer + held : discard;
        // Leaves a byte for the NUL. It cannot be 0 here, because a full buffer below the limit
        // has just grown; a read of 0 bytes would look like the end of the output.
        size_t want = keep ? size - held - 1 : sizeof discard;
        ssize_t n = ::read(fds[0].fd, into, want);
        if (n > 0) {
            if (keep) {
                held += static_cast<size_t>(n);
                buffer[held] = '\0';
            } else if (buffer) {
                if (dropped == 0)
                    TRC1(TRC1_ERROR, "The output of command %s passed its limit of %zu bytes "
                                     "(VEV_DP_COMMAND_OUTPUT_LIMIT): the rest is dropped",
                         command_.c_str(), outputLimit_);
                dropped += static_cast<size_t>(n);
            }
        } else if (n == 0) {
            fds[0].fd = -1;
        } else if (errno == EINTR) {
            TRC1(TRC1_DETAIL, "Received EINTR signal during fread, trying again");
        } else {
            int err = errno;
            TRC1(TRC1_ERROR, "Error on pipe read");
            TRC1(TRC1_ERROR, "errno = %d, \"%s\"", err, strerror(err));
            readFailed = true;
            break;
        }
    }
    if (dropped > 0)
        TRC1(TRC1_ERROR, "%zu bytes of the output of command %s were dropped", dropped, command_.c_str());
    // The pipes close before the wait: after a read failure, a command that is still writing gets
    // SIGPIPE or EPIPE instead of blocking on a full pipe, which would hold up the wait as well.
    child.stdoutFd.reset();
    child.stderrFd.reset();
    ChildStatus ended = endedEarly ? *endedEarly : ChildProcess::wait(child.pid);
    // The child has been collected by now, so no zombie remains. The partial output is dropped and
    // rc_ stays -1.
    if (readFailed) {
        free(buffer);
        finish(CWT_FAILED);
        return;
    }
    int rc;
    switch (ended.state) {
    case ChildStatus::State::Exited:
        rc = ended.exitCode;
        break;
    case ChildStatus::State::Signaled:
        // As shells report it: a command ended by a signal never reads as success.
        rc = 128 + ended.signal;
        TRC1(TRC1_STATE, "Command ended by signal %d (%s): %s", ended.signal,
             SIG1_SignalName(ended.signal), command_.c_str());
        break;
    default:
        if (ended.error == ECHILD) {
            TRC1(TRC1_ERROR, "Error: could not determine return code of command: %s",
                 command_.c_str());
            rc = -10;
        } else {
            rc = 255;
        }
        break;
    }
    // The object now owns the buffer. It is null if the caller stopped waiting, and an empty text
    // if the command printed nothing.
    stdout_ = buffer;
    if (!errText.empty()) {
        stderr_ = strdup(errText.c_str());
        TRC1(TRC1_STATE, "Command %s wrote to its error output: %s", command_.c_str(), errText.c_str());
    }
    cursor_ = nullptr;
    rc_ = rc;
    finish(CWT_COMPLETED);
}

// "a\n\nb\n" gives "a", an empty text, "b" and then null. With a limit of 3, "abcdef\n" gives
// "abc" and "def". An empty line returns buffer and only the end returns null, so callers must
// test the pointer, not the text.
char *CommandWithTimeout::getNextLineFromStdout(char *buffer, int limit) {
    if (!stdout_ || !buffer || limit < 1) return nullptr;
    const char *p = cursor_ ? cursor_ : stdout_;
    if (*p == '\r' || *p == '\n') {
        if (*p == '\r' && p[1] == '\n')
            p += 2;
        else
            ++p;
        cursor_ = p;
        buffer[0] = '\0';
        return buffer;
    }
    int copied = 0;
    while (*p && *p != '\n' && copied < limit) buffer[copied++] = *p++;
    buffer[copied] = '\0';
    // A line feed right after a piece that filled the limit ends that line; it does not
    // start an empty one.
    if (*p == '\n') ++p;
    // At the end this stays on the NUL, so further calls keep returning null.
    cursor_ = p;
    return copied > 0 ? buffer : nullptr;
}

// The item A="1" adds the text A="1" export A; to the environment. Without "=" the whole item is
// taken as the name. A null argument adds nothing.
void addVartoUNIXEnv(ZRB::String *environment, char *item) {
    if (!environment || !item) return;
    environment->append(item);
    environment->append(" export ");
    const char *equals = strchr(item, '=');
    int nameLength = equals ? static_cast<int>(equals - item) : static_cast<int>(strlen(item));
    environment->append(item, nameLength);
    environment->append(";");
}

char *CommandWithTimeout::buildEnvString(HashMap *variables) {
    TRC1_FUNCTION();
    ZRB::String text;
    if (variables) {
        HashMapIterator it(variables);
        while (it.hasNext()) {
            it.next();
            const char *value = static_cast<const char *>(it.getData());
            // A value reaches the command as written: it never ends the quoting or runs a
            // command; a name the shell cannot take is left out.
            if (!shellenv::isShellIdentifier(it.getKey())) {
                TRC1(TRC1_ERROR, "Variable name <%s> is no shell name; left out of the environment", it.getKey());
                continue;
            }
            std::string item = std::string(it.getKey()) + "=" + shellenv::doubleQuoted(value, false);
            addVartoUNIXEnv(&text, item.data());
        }
    }
    // A null or empty map gives an empty malloc'd text, so the caller has something to free in
    // that case too.
    return strdup(text.c_str() ? text.c_str() : "");
}

// The list owns the command from here on. Only park one for which runCommand returned 1.
void CommandWithTimeoutList::park(CommandWithTimeout *command) {
    std::lock_guard<std::mutex> guard(lock_);
    add(command);
}

void CommandWithTimeoutList::cleanupFinishedCommands() {
    std::lock_guard<std::mutex> guard(lock_);
    cleanupLocked();
}

int CommandWithTimeoutList::reapAndCount() {
    std::lock_guard<std::mutex> guard(lock_);
    cleanupLocked();
    return getCount();
}

// Texts are compared exactly, so a command that differs by one blank is counted separately.
int CommandWithTimeoutList::reapAndCount(const std::string &command) {
    std::lock_guard<std::mutex> guard(lock_);
    cleanupLocked();
    int running = 0;
    for (int index = 0; index < getCount(); ++index)
        if (command == static_cast<CommandWithTimeout *>(get(index))->getCmd()) ++running;
    return running;
}

// The caller must hold lock_. It is not recursive, so the public methods, which take it
// themselves, must not be called from here.
void CommandWithTimeoutList::cleanupLocked() {
    TRC1_SCOPE();
    TRC1(TRC1_DETAIL, "%d outstanding objects", getCount());
    int index = 0;
    while (index < getCount()) {
        auto *command = static_cast<CommandWithTimeout *>(get(index));
        _CWTStatus status = command->getStatus();
        // The worker sets one of these three as its last step, so its results are complete and the
        // object can go. Running commands stay in the list.
        if (status == CWT_FAILED || status == CWT_LAUNCH_FAILED || status == CWT_COMPLETED) {
            TRC1(TRC1_DETAIL,
                 "Cleaning up CommandWithTimeout object that completed after timeout, cmd = %s, "
                 "index = %d",
                 command->getCmd(), index);
            // A worker whose caller timed out has detached itself, and join then skips
            // pthread_join.
            command->join();
            // The index stays put, as the next entry moves into this place: in a list of ended,
            // running, ended, the entries are handled at index 0, 0 and 1.
            remove(index);
            delete command;
        } else {
            ++index;
        }
    }
}
