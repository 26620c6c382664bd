// ChildProcess: the one way the agent starts a child process.
//
// The agent takes SIGHUP, SIGINT, SIGPIPE and SIGTERM on one thread and blocks them in every
// other thread.  A blocked mask and ignored dispositions survive exec, so a child started
// with fork/exec or popen from an agent thread could not be stopped by SIGTERM and would
// ignore what the agent ignores.  spawn() starts every child with no signal blocked and every
// disposition at its default, in the agent's process group (the agent signals that group at
// shutdown), without any descriptor of the agent but the three standard ones.
#ifndef AGENT_BASE_CHILDPROCESS_H
#define AGENT_BASE_CHILDPROCESS_H

#include <sys/types.h>

#include <optional>
#include <string>
#include <vector>

// An owned file descriptor, closed when it goes.
class UniqueFd {
public:
    UniqueFd() = default;
    explicit UniqueFd(int fd) : fd_(fd) {}
    UniqueFd(UniqueFd &&other) noexcept : fd_(other.release()) {}
    UniqueFd &operator=(UniqueFd &&other) noexcept;
    UniqueFd(const UniqueFd &) = delete;
    UniqueFd &operator=(const UniqueFd &) = delete;
    ~UniqueFd() { reset(); }

    int get() const { return fd_; }
    bool valid() const { return fd_ >= 0; }
    int release();
    void reset(int fd = -1);

private:
    int fd_ = -1;
};

// What a standard stream of the child is connected to.
enum class StdioMode {
    Inherit, // the agent's own stream
    Null,    // /dev/null
    Pipe,    // a pipe whose other end the parent gets
};

struct SpawnOptions {
    // Either argv (the program and its arguments, passed unchanged) or shellCommand (a command
    // line run as /bin/sh -c shellCommand); exactly one of them is given.
    std::vector<std::string> argv;
    std::string shellCommand;
    // An argv[0] without "/" is looked up in PATH.
    bool searchPath = true;
    // The child's working directory; empty: the agent's.
    std::string workingDirectory;
    // The child's whole environment as NAME=value texts; unset: the agent's environment.
    std::optional<std::vector<std::string>> environment;
    StdioMode stdinMode = StdioMode::Inherit;
    StdioMode stdoutMode = StdioMode::Inherit;
    StdioMode stderrMode = StdioMode::Inherit;
};

struct SpawnResult {
    pid_t pid = -1; // the child, or -1 when it could not be started
    // The parent ends of the pipes asked for (close-on-exec); invalid otherwise.  stdinFd is
    // for writing, stdoutFd and stderrFd for reading.
    UniqueFd stdinFd;
    UniqueFd stdoutFd;
    UniqueFd stderrFd;
    int error = 0;         // errno when the child could not be started
    std::string errorText; // e.g. "cannot start \"prog\": No such file or directory"

    bool ok() const { return pid > 0; }
};

struct ChildStatus {
    enum class State {
        Running,  // tryWait only: the child has not ended yet
        Exited,   // exitCode holds its exit status
        Signaled, // signal holds the signal that ended it
        Failed,   // waitpid failed; error holds errno (ECHILD: not a child, or already reaped)
    };
    State state = State::Failed;
    int exitCode = -1;
    int signal = 0;
    int error = 0;

    // "exit status 3", "signal 15 (SIGTERM)", "running" or "waitpid failed: ...".
    std::string text() const;
};

class ChildProcess {
public:
    ChildProcess() = delete;

    // Starts the child.  A program that cannot be run is reported here (error ENOENT, EACCES,
    // ...); through /bin/sh it is the shell's exit status 127 instead.  Options that make no
    // sense (no command, both forms, a NUL byte in a text) give EINVAL.
    static SpawnResult spawn(const SpawnOptions &options);

    // Waits for the child to end (retrying on EINTR) and reaps it.
    static ChildStatus wait(pid_t pid);
    // Reaps the child when it has ended; Running when it has not.
    static ChildStatus tryWait(pid_t pid);

    // Reads fd to its end into out (appending).  False on a read error, with errno in *error.
    // Read the pipes of a child that writes to more than one in turn or with poll, or the
    // child may block on a full pipe.
    static bool readAll(int fd, std::string &out, int *error = nullptr);
};

#endif // AGENT_BASE_CHILDPROCESS_H
