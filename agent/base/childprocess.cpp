/*
 * Starts child processes through posix_spawn and collects how they ended. spawn() turns the
 * options into an argument vector, signal attributes and an ordered list of file actions, and
 * hands back a result that owns the parent's pipe ends. A step that fails goes through failure(),
 * which closes those ends and carries the error number. wait() and tryWait() share statusOf(); a
 * caller with pipes reads them before it waits, since a child blocked on a full pipe does not end.
 */
#include "childprocess.h"

#include "ywn.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

extern char **environ;

UniqueFd &UniqueFd::operator=(UniqueFd &&other) noexcept {
    if (this != &other) reset(other.release());
    return *this;
}

int UniqueFd::release() {
    int fd = fd_;
    fd_ = -1;
    return fd;
}

// Closes the descriptor held before it takes the new one, so fd must not be the one already held:
// its number would be kept after the close.
void UniqueFd::reset(int fd) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
}

namespace {

std::string errnoText(int err) {
    const char *desc = strerrordesc_np(err);
    return desc ? desc : "error " + std::to_string(err);
}

// The exec interface takes NUL-terminated texts: one with a NUL inside would reach the child cut
// short there.
bool hasNul(const std::string &s) { return s.find('\0') != std::string::npos; }

// A pipe whose both ends are close-on-exec and above the standard descriptors, so that the
// child's dup2 onto 0, 1 or 2 never meets its own source.
bool makePipe(UniqueFd &readEnd, UniqueFd &writeEnd, int &err) {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) {
        err = errno;
        return false;
    }
    // pipe2 gives the lowest free numbers, so an agent with stdin closed can get 0 here. That end
    // is duplicated to the lowest free number from 3 up and the low one closed; fd is a reference,
    // so fds holds the numbers in use when the error path closes both.
    for (int &fd : fds) {
        if (fd > STDERR_FILENO) continue;
        int moved = fcntl(fd, F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
        if (moved < 0) {
            err = errno;
            ::close(fds[0]);
            ::close(fds[1]);
            return false;
        }
        ::close(fd);
        fd = moved;
    }
    readEnd.reset(fds[0]);
    writeEnd.reset(fds[1]);
    return true;
}

// posix_spawn's attribute and file-action objects, released on every road.
struct SpawnSetup {
    posix_spawnattr_t attr;
    posix_spawn_file_actions_t actions;
    // Each flag is set only after its init succeeded, since destroying an uninitialised object is
    // undefined.
    bool attrReady = false;
    bool actionsReady = false;
    ~SpawnSetup() {
        if (actionsReady) posix_spawn_file_actions_destroy(&actions);
        if (attrReady) posix_spawnattr_destroy(&attr);
    }
};

// Takes over the half-built result, so that pipe ends made before the failed step are closed, and
// pid -1 makes ok() false.
SpawnResult failure(SpawnResult result, int err, std::string text) {
    result.pid = -1;
    result.stdinFd.reset();
    result.stdoutFd.reset();
    result.stderrFd.reset();
    result.error = err;
    result.errorText = std::move(text);
    return result;
}

} // namespace

SpawnResult ChildProcess::spawn(const SpawnOptions &options) {
    TRC1_SCOPE();
    SpawnResult result;

    const bool useShell = !options.shellCommand.empty();
    // The two sides are equal when both forms are given or neither is; past this check argv[0]
    // exists.
    if (useShell == !options.argv.empty()) {
        TRC1(TRC1_ERROR, "A child needs either an argument vector or a shell command");
        return failure(std::move(result), EINVAL,
                       "give either an argument vector or a shell command");
    }
    std::vector<std::string> argv =
        useShell ? std::vector<std::string>{"/bin/sh", "-c", options.shellCommand} : options.argv;
    const std::string &program = argv[0];
    const std::string where =
        options.workingDirectory.empty() ? "" : " in \"" + options.workingDirectory + "\"";
    bool badText = program.empty() || hasNul(options.workingDirectory);
    for (const std::string &a : argv) badText = badText || hasNul(a);
    if (options.environment)
        for (const std::string &e : *options.environment)
            badText = badText || hasNul(e) || e.find('=') == std::string::npos;
    if (badText) {
        TRC1(TRC1_ERROR, "Child options for \"%s\" hold an empty program, a NUL byte or an "
                         "environment entry without '='", program.c_str());
        return failure(std::move(result), EINVAL,
                       "cannot start \"" + program + "\": invalid program, argument or environment");
    }

    std::vector<char *> argvPtrs;
    for (const std::string &a : argv) argvPtrs.push_back(const_cast<char *>(a.c_str()));
    argvPtrs.push_back(nullptr);
    std::vector<char *> envPtrs;
    // An environment that is given but empty leaves just the closing null: the child starts
    // without variables, whereas an unset one means the agent's.
    if (options.environment) {
        for (const std::string &e : *options.environment)
            envPtrs.push_back(const_cast<char *>(e.c_str()));
        envPtrs.push_back(nullptr);
    }

    SpawnSetup setup;
    // From here each step runs only while rc is 0, so the first failure is the one reported below.
    int rc = posix_spawnattr_init(&setup.attr);
    setup.attrReady = rc == 0;
    if (rc == 0) rc = posix_spawn_file_actions_init(&setup.actions);
    setup.actionsReady = setup.attrReady && rc == 0;

    // No signal blocked and every signal at its default action in the child.  Without
    // POSIX_SPAWN_SETPGROUP the child stays in the agent's process group.
    sigset_t none, all;
    sigemptyset(&none);
    // Every bit, not sigfillset: that leaves out the C library's two internal signals, which
    // its posix_spawn then leaves ignored in the child (where the ignoring survives exec).
    std::memset(&all, 0xff, sizeof all);
    if (rc == 0) rc = posix_spawnattr_setsigmask(&setup.attr, &none);
    if (rc == 0) rc = posix_spawnattr_setsigdefault(&setup.attr, &all);
    // The mask and the set stored above take effect only through these two flags.
    if (rc == 0)
        rc = posix_spawnattr_setflags(&setup.attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

    // The child's ends of the pipes; the parent closes them once the child has them.
    UniqueFd childEnds[3];
    UniqueFd *parentEnds[3] = {&result.stdinFd, &result.stdoutFd, &result.stderrFd};
    const StdioMode modes[3] = {options.stdinMode, options.stdoutMode, options.stderrMode};
    for (int target = 0; target < 3 && rc == 0; ++target) {
        switch (modes[target]) {
        case StdioMode::Inherit:
            break;
        case StdioMode::Null:
            rc = posix_spawn_file_actions_addopen(&setup.actions, target, "/dev/null",
                                                  target == 0 ? O_RDONLY : O_WRONLY, 0);
            break;
        case StdioMode::Pipe: {
            UniqueFd readEnd, writeEnd;
            if (!makePipe(readEnd, writeEnd, rc)) break;
            *parentEnds[target] = target == 0 ? std::move(writeEnd) : std::move(readEnd);
            childEnds[target] = target == 0 ? std::move(readEnd) : std::move(writeEnd);
            // The copy made by dup2 is not close-on-exec, so the stream stays open in the started
            // program.
            rc = posix_spawn_file_actions_adddup2(&setup.actions, childEnds[target].get(), target);
            break;
        }
        }
    }
    // Descriptors the agent opened without close-on-exec (sockets, log files) stay with it.
    if (rc == 0) rc = posix_spawn_file_actions_addclosefrom_np(&setup.actions, STDERR_FILENO + 1);
    // File actions run in the order they were added: the pipe ends, all 3 or higher, are
    // duplicated before closefrom closes them. The folder changes last, before the exec, so a
    // relative program path holding "/" is resolved from the new folder.
    if (rc == 0 && !options.workingDirectory.empty())
        rc = posix_spawn_file_actions_addchdir_np(&setup.actions, options.workingDirectory.c_str());
    if (rc != 0) {
        TRC1(TRC1_ERROR, "Could not prepare child \"%s\": %s", program.c_str(),
             errnoText(rc).c_str());
        return failure(std::move(result), rc,
                       "cannot start \"" + program + "\"" + where + ": " + errnoText(rc));
    }

    pid_t pid = -1;
    const bool search = !useShell && options.searchPath;
    {
        // The child copies the agent's environment (and the search reads PATH) while it starts:
        // no writer may move environ meanwhile.
        std::shared_lock<std::shared_mutex> envGuard(SVC1_EnvironmentLock());
        // environ is read under the guard, since a writer may replace the array it points to.
        char **envp = options.environment ? envPtrs.data() : environ;
        rc = search ? posix_spawnp(&pid, program.c_str(), &setup.actions, &setup.attr,
                                   argvPtrs.data(), envp)
                    : posix_spawn(&pid, program.c_str(), &setup.actions, &setup.attr,
                                  argvPtrs.data(), envp);
    }
    if (rc != 0) {
        TRC1(TRC1_ERROR, "Could not start child \"%s\"%s: %s", program.c_str(), where.c_str(),
             errnoText(rc).c_str());
        return failure(std::move(result), rc,
                       "cannot start \"" + program + "\"" + where + ": " + errnoText(rc));
    }
    // Only the program is traced: arguments may carry credentials.
    TRC1(TRC1_DETAIL, "Started child %d: %s", static_cast<int>(pid), program.c_str());
    // On return childEnds closes the parent's copies. A write end left open here would keep
    // readAll() from seeing the end of the child's output.
    result.pid = pid;
    return result;
}

namespace {

// With flags 0 waitpid blocks until the child ends; with WNOHANG it returns 0 for one still
// running. raw is read only when a child was reaped.
ChildStatus statusOf(pid_t pid, int flags) {
    ChildStatus s;
    int raw = 0;
    pid_t got;
    do {
        got = waitpid(pid, &raw, flags);
    } while (got < 0 && errno == EINTR);
    if (got < 0) {
        s.state = ChildStatus::State::Failed;
        s.error = errno;
    } else if (got == 0) {
        s.state = ChildStatus::State::Running;
    } else if (WIFEXITED(raw)) {
        s.state = ChildStatus::State::Exited;
        s.exitCode = WEXITSTATUS(raw);
    } else {
        // Neither caller asks for stopped or continued children, so what did not exit was ended by
        // a signal.
        s.state = ChildStatus::State::Signaled;
        s.signal = WTERMSIG(raw);
    }
    return s;
}

} // namespace

ChildStatus ChildProcess::wait(pid_t pid) { return statusOf(pid, 0); }

ChildStatus ChildProcess::tryWait(pid_t pid) { return statusOf(pid, WNOHANG); }

std::string ChildStatus::text() const {
    switch (state) {
    case State::Running: return "running";
    case State::Exited: return "exit status " + std::to_string(exitCode);
    case State::Signaled:
        return "signal " + std::to_string(signal) + " (" + SIG1_SignalName(signal) + ")";
    case State::Failed: break;
    }
    return "waitpid failed: " + errnoText(error);
}

// Leaves fd open for its owner. What was read before an error stays in out, and a non-blocking fd
// with no data yet counts as an error (EAGAIN).
bool ChildProcess::readAll(int fd, std::string &out, int *error) {
    char buf[8192];
    for (;;) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n > 0) {
            out.append(buf, static_cast<size_t>(n));
        } else if (n == 0) {
            return true;
        } else if (errno != EINTR) {
            if (error) *error = errno;
            return false;
        }
    }
}
