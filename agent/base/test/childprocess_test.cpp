/*
 * Runs real child processes through ChildProcess and checks what they receive and how their end is
 * reported. Most tests fill a SpawnOptions with argvOf or shellOf and hand it to run, which
 * spawns, drains both pipes, waits and returns a Finished. Tests that need a pid, an open pipe end
 * or a refused start call spawn themselves and do their own reading and waiting. The signal tests
 * spawn from inside onBlockedThread and read the resulting masks from /proc. Some tests change
 * process-wide state (the SIGPIPE action, the environment, descriptors 0 and 100) and put it back,
 * so they must not run at the same time in one process.
 */
#include "childprocess.h"
#include "scratch_dir.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

extern char **environ;

namespace {

struct Finished {
    std::string out;
    std::string err;
    ChildStatus status;
};

// Starts the child with its output on pipes and waits for it.
Finished run(SpawnOptions options) {
    // These two modes replace whatever the caller set, so a test of StdioMode::Null on an output
    // has to call spawn itself. The options are a copy, and the caller's object keeps its own
    // modes.
    options.stdoutMode = StdioMode::Pipe;
    options.stderrMode = StdioMode::Pipe;
    SpawnResult r = ChildProcess::spawn(options);
    Finished out;
    if (!r.ok()) {
        // ASSERT_* returns without a value, which a function returning Finished cannot do. The
        // failure is recorded and an empty result goes back.
        ADD_FAILURE() << r.errorText;
        return out;
    }
    // Reading comes before waiting, because a child blocked on a full pipe would never exit.
    // Stdout is read to its end first, so the child's stderr has to fit in the pipe's buffer
    // meanwhile.
    EXPECT_TRUE(ChildProcess::readAll(r.stdoutFd.get(), out.out));
    EXPECT_TRUE(ChildProcess::readAll(r.stderrFd.get(), out.err));
    out.status = ChildProcess::wait(r.pid);
    return out;
}

SpawnOptions argvOf(std::vector<std::string> argv) {
    SpawnOptions o;
    o.argv = std::move(argv);
    return o;
}

// Fills shellCommand and leaves argv empty, just as argvOf does the reverse: spawn refuses options
// with both or neither.
SpawnOptions shellOf(std::string command) {
    SpawnOptions o;
    o.shellCommand = std::move(command);
    return o;
}

// The named mask line ("SigBlk", "SigIgn") of a /proc/<pid>/status text.
std::string maskLine(const std::string &status, const std::string &name) {
    // The leading newline ties the match to the start of a line. For "SigBlk" the value is then
    // looked for from at + 8: the newline, six letters and the colon.
    size_t at = status.find("\n" + name + ":");
    if (at == std::string::npos) return "(missing)";
    size_t begin = status.find_first_not_of(" \t", at + name.size() + 2);
    return status.substr(begin, status.find('\n', begin) - begin);
}

// Waits for the child to end, at most about five seconds, then kills it.
ChildStatus waitBounded(pid_t pid) {
    for (int i = 0; i < 500; ++i) {
        ChildStatus s = ChildProcess::tryWait(pid);
        if (s.state != ChildStatus::State::Running) return s;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    kill(pid, SIGKILL);
    // Collects the killed child so that no zombie is left behind.
    ChildProcess::wait(pid);
    // Reports Running instead of the SIGKILL just sent, so a caller expecting a signal sees that
    // the child did not end by itself.
    return ChildStatus{ChildStatus::State::Running, -1, 0, 0};
}

// Runs fn on a thread that looks like an agent worker: SIGHUP, SIGINT, SIGPIPE and SIGTERM
// blocked, and SIGPIPE ignored for the process.
template <typename Fn>
void onBlockedThread(Fn fn) {
    struct sigaction ignore {}, before {};
    ignore.sa_handler = SIG_IGN;
    ASSERT_EQ(sigaction(SIGPIPE, &ignore, &before), 0);
    // The signal mask belongs to a thread and goes away with it, while the SIGPIPE action belongs
    // to the whole process. The old action is therefore put back after the join, once fn has
    // finished. A failed ASSERT inside fn leaves just that lambda, so callers must check their
    // results afterwards.
    std::thread t([&] {
        sigset_t set;
        sigemptyset(&set);
        for (int s : {SIGHUP, SIGINT, SIGPIPE, SIGTERM}) sigaddset(&set, s);
        ASSERT_EQ(pthread_sigmask(SIG_BLOCK, &set, nullptr), 0);
        fn();
    });
    t.join();
    sigaction(SIGPIPE, &before, nullptr);
}

TEST(ChildProcess, ChildStartsWithNoSignalBlockedOrIgnored) {
    std::string viaSpawn, viaPlainSpawn;
    onBlockedThread([&] {
        Finished r = run(argvOf({"cat", "/proc/self/status"}));
        EXPECT_EQ(r.status.state, ChildStatus::State::Exited) << r.status.text();
        viaSpawn = r.out;
        // What a spawn without the agent's attributes hands its child from the same thread,
        // to show that the thread's state would otherwise reach the child.
        const char *argv[] = {"cat", "/proc/self/status", nullptr};
        int fds[2];
        ASSERT_EQ(pipe(fds), 0);
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_adddup2(&fa, fds[1], 1);
        pid_t pid = -1;
        // With null attributes the child keeps the calling thread's mask and the ignored signals,
        // both of which survive exec.
        ASSERT_EQ(posix_spawnp(&pid, "cat", &fa, nullptr, const_cast<char **>(argv), environ), 0);
        posix_spawn_file_actions_destroy(&fa);
        // The parent's write end must be closed first, or readAll would never see the end of the
        // pipe.
        close(fds[1]);
        ChildProcess::readAll(fds[0], viaPlainSpawn);
        close(fds[0]);
        ChildProcess::wait(pid);
    });
    // The masks are hexadecimal with signal n at bit n - 1. Blocking 1, 2, 13 and 15 alone would
    // show 0000000000005003, and ignoring SIGPIPE alone 0000000000001000.
    EXPECT_EQ(maskLine(viaSpawn, "SigBlk"), "0000000000000000");
    EXPECT_EQ(maskLine(viaSpawn, "SigIgn"), "0000000000000000");
    EXPECT_NE(maskLine(viaPlainSpawn, "SigBlk"), "0000000000000000") << "the mask did not hold";
    EXPECT_NE(maskLine(viaPlainSpawn, "SigIgn"), "0000000000000000") << "SIGPIPE was not ignored";
}

TEST(ChildProcess, SigtermEndsAChildStartedFromABlockedThread) {
    pid_t pid = -1;
    onBlockedThread([&] {
        SpawnResult r = ChildProcess::spawn(argvOf({"sleep", "30"}));
        ASSERT_TRUE(r.ok()) << r.errorText;
        pid = r.pid;
    });
    // Also guards the kill below: a pid still at -1 would send SIGTERM to every process the test
    // may signal.
    ASSERT_GT(pid, 0);
    EXPECT_EQ(ChildProcess::tryWait(pid).state, ChildStatus::State::Running);
    // The child stays in the agent's process group, which the agent signals at shutdown.
    EXPECT_EQ(getpgid(pid), getpgrp());
    std::string childStatus;
    {
        FILE *f = fopen(("/proc/" + std::to_string(pid) + "/status").c_str(), "r");
        ASSERT_NE(f, nullptr);
        char buf[4096];
        for (size_t n; (n = fread(buf, 1, sizeof buf, f)) > 0;) childStatus.append(buf, n);
        fclose(f);
    }
    EXPECT_EQ(maskLine(childStatus, "SigBlk"), "0000000000000000");
    EXPECT_EQ(maskLine(childStatus, "SigIgn"), "0000000000000000");
    ASSERT_EQ(kill(pid, SIGTERM), 0);
    // A blocked or ignored SIGTERM would leave sleep running for its 30 seconds, well past the
    // five allowed here, and the state would come back as Running.
    ChildStatus s = waitBounded(pid);
    EXPECT_EQ(s.state, ChildStatus::State::Signaled) << s.text();
    EXPECT_EQ(s.signal, SIGTERM);
    EXPECT_EQ(s.text(), "signal 15 (SIGTERM)");
}

TEST(ChildProcess, ArgumentsArePassedUnchanged) {
    const std::vector<std::string> args = {"a b", "it's", "\"q\"", "", "$HOME", "*", "back\\slash",
                                           "new\nline", "  lead"};
    // printf repeats its format for each remaining argument, so each one appears in brackets on
    // its own line and the empty one as <>. The doubled backslash leaves \n for printf to
    // interpret.
    std::vector<std::string> argv = {"printf", "<%s>\\n"};
    argv.insert(argv.end(), args.begin(), args.end());
    Finished r = run(argvOf(argv));
    std::string expected;
    for (const std::string &a : args) expected += "<" + a + ">\n";
    EXPECT_EQ(r.out, expected);
    EXPECT_EQ(r.status.state, ChildStatus::State::Exited);
    EXPECT_EQ(r.status.exitCode, 0);
}

TEST(ChildProcess, ShellCommandsReportTheirEnd) {
    // A command the shell cannot find is a normal exit with 127, not a failed spawn. Its message
    // goes to /dev/null because the wording depends on the shell. In the last case $0 expands
    // inside double quotes, while '$1' stays literal.
    struct Case {
        const char *command;
        ChildStatus::State state;
        int code; // exit status or signal
        const char *out;
        const char *err;
    } cases[] = {
        {"printf out; printf err >&2", ChildStatus::State::Exited, 0, "out", "err"},
        {"echo a; exit 3", ChildStatus::State::Exited, 3, "a\n", ""},
        {"kill -TERM $$", ChildStatus::State::Signaled, SIGTERM, "", ""},
        {"kill -PIPE $$", ChildStatus::State::Signaled, SIGPIPE, "", ""},
        {"no_such_command_for_spawn_test 2>/dev/null", ChildStatus::State::Exited, 127, "", ""},
        {"echo \"$0\" '$1'", ChildStatus::State::Exited, 0, "/bin/sh $1\n", ""},
    };
    for (const Case &c : cases) {
        Finished r = run(shellOf(c.command));
        EXPECT_EQ(r.status.state, c.state) << c.command << ": " << r.status.text();
        EXPECT_EQ(c.state == ChildStatus::State::Exited ? r.status.exitCode : r.status.signal, c.code)
            << c.command;
        EXPECT_EQ(r.out, c.out) << c.command;
        EXPECT_EQ(r.err, c.err) << c.command;
    }
}

TEST(ChildProcess, ProgramsThatCannotStartAreReportedWithTheirReason) {
    const testsupport::ScratchDir scratch("/tmp/childprocess_test.");
    const std::string dir = scratch.path();
    const std::string notExecutable = dir + "/plain.txt";
    // fopen creates the file without execute permission, which is what makes exec answer EACCES.
    FILE *f = fopen(notExecutable.c_str(), "w");
    ASSERT_NE(f, nullptr);
    fclose(f);
    // A missing working directory and a missing program both give ENOENT, so the text has to name
    // the directory. The last case passes a length of 3 to keep the zero byte in the string; as a
    // C string the argument would be cut to "a".
    struct Case {
        SpawnOptions options;
        int error;
        std::string text;
    } cases[] = {
        {argvOf({"/nonexistent/prog", "x"}), ENOENT,
         "cannot start \"/nonexistent/prog\": No such file or directory"},
        {argvOf({"no-such-program-for-spawn-test"}), ENOENT,
         "cannot start \"no-such-program-for-spawn-test\": No such file or directory"},
        {argvOf({notExecutable}), EACCES, "cannot start \"" + notExecutable + "\": Permission denied"},
        {[&] {
             SpawnOptions o = argvOf({"pwd"});
             o.workingDirectory = dir + "/missing";
             return o;
         }(),
         ENOENT, "cannot start \"pwd\" in \"" + dir + "/missing\": No such file or directory"},
        {[] {
             SpawnOptions o = argvOf({"true"});
             o.searchPath = false; // "true" is then a file in the current folder
             return o;
         }(),
         ENOENT, "cannot start \"true\": No such file or directory"},
        {SpawnOptions{}, EINVAL, "give either an argument vector or a shell command"},
        {[] {
             SpawnOptions o = argvOf({"true"});
             o.shellCommand = "true";
             return o;
         }(),
         EINVAL, "give either an argument vector or a shell command"},
        {argvOf({"printf", std::string("a\0b", 3)}), EINVAL,
         "cannot start \"printf\": invalid program, argument or environment"},
    };
    for (Case &c : cases) {
        // A pipe is requested so that the descriptor check below has something to prove.
        c.options.stdoutMode = StdioMode::Pipe;
        SpawnResult r = ChildProcess::spawn(c.options);
        EXPECT_FALSE(r.ok()) << c.text;
        EXPECT_EQ(r.pid, -1);
        EXPECT_EQ(r.error, c.error) << c.text;
        EXPECT_EQ(r.errorText, c.text);
        EXPECT_FALSE(r.stdoutFd.valid()) << "a failed start leaves no pipe behind";
    }
}

TEST(ChildProcess, WorkingDirectoryAndEnvironment) {
    {
        const testsupport::ScratchDir scratch("/tmp/childprocess_test.");
        SpawnOptions inDir = argvOf({"pwd"});
        inDir.workingDirectory = scratch.path();
        EXPECT_EQ(run(inDir).out, scratch.path() + "\n");
    }

    // The full path avoids a PATH lookup, and the exact output shows that the given list replaces
    // the inherited environment instead of adding to it.
    SpawnOptions ownEnv = argvOf({"/usr/bin/env"});
    ownEnv.environment = std::vector<std::string>{"ONLY=1", "SECOND=a b"};
    EXPECT_EQ(run(ownEnv).out, "ONLY=1\nSECOND=a b\n");

    setenv("CHILDPROCESS_TEST_INHERITED", "yes", 1);
    Finished inherited = run(shellOf("echo \"$CHILDPROCESS_TEST_INHERITED\""));
    unsetenv("CHILDPROCESS_TEST_INHERITED");
    EXPECT_EQ(inherited.out, "yes\n");

    SpawnOptions badEnv = argvOf({"/usr/bin/env"});
    badEnv.environment = std::vector<std::string>{"NO_EQUALS_SIGN"};
    EXPECT_EQ(ChildProcess::spawn(badEnv).error, EINVAL);
}

TEST(ChildProcess, StandardInputFromAPipeOrDevNull) {
    SpawnOptions o = argvOf({"cat"});
    o.stdinMode = StdioMode::Pipe;
    o.stdoutMode = StdioMode::Pipe;
    SpawnResult r = ChildProcess::spawn(o);
    ASSERT_TRUE(r.ok()) << r.errorText;
    const std::string text = "hello\nworld";
    // The 11 bytes fit in the pipe, so this write cannot block although nobody reads cat's output
    // yet.
    ASSERT_EQ(write(r.stdinFd.get(), text.data(), text.size()), ssize_t(text.size()));
    // cat ends when its input does, which requires closing this write end. Reading first would
    // leave both sides waiting for each other.
    r.stdinFd.reset();
    std::string out;
    EXPECT_TRUE(ChildProcess::readAll(r.stdoutFd.get(), out));
    EXPECT_EQ(out, text);
    EXPECT_EQ(ChildProcess::wait(r.pid).text(), "exit status 0");

    SpawnOptions fromNull = argvOf({"cat"});
    fromNull.stdinMode = StdioMode::Null;
    Finished n = run(fromNull);
    EXPECT_EQ(n.out, "");
    EXPECT_EQ(n.status.text(), "exit status 0");

    SpawnOptions toNull = shellOf("echo gone; echo gone >&2; echo kept >&2");
    toNull.stdoutMode = StdioMode::Null;
    toNull.stderrMode = StdioMode::Pipe;
    SpawnResult t = ChildProcess::spawn(toNull);
    ASSERT_TRUE(t.ok());
    EXPECT_FALSE(t.stdoutFd.valid());
    std::string err;
    ChildProcess::readAll(t.stderrFd.get(), err);
    EXPECT_EQ(err, "gone\nkept\n");
    ChildProcess::wait(t.pid);
}

TEST(ChildProcess, ChildGetsOnlyTheStandardDescriptorsAndParentEndsAreCloseOnExec) {
    // A descriptor the agent opened without close-on-exec, as a socket may be.
    int fd = open("/dev/null", O_RDONLY);
    ASSERT_GE(fd, 0);
    // dup2 leaves close-on-exec off on the copy, and the fixed number lets the shell command look
    // for it by name.
    ASSERT_EQ(dup2(fd, 100), 100);
    close(fd);
    SpawnOptions o = shellOf("test -e /proc/self/fd/100 && echo inherited || echo closed");
    o.stdinMode = StdioMode::Pipe;
    o.stdoutMode = StdioMode::Pipe;
    o.stderrMode = StdioMode::Pipe;
    SpawnResult r = ChildProcess::spawn(o);
    ASSERT_TRUE(r.ok()) << r.errorText;
    for (int pfd : {r.stdinFd.get(), r.stdoutFd.get(), r.stderrFd.get()}) {
        ASSERT_GE(pfd, 0);
        // Without the flag, a program started later by other means could inherit a pipe end and
        // delay the end of file its reader waits for.
        EXPECT_TRUE(fcntl(pfd, F_GETFD) & FD_CLOEXEC) << pfd;
    }
    r.stdinFd.reset();
    std::string out;
    ChildProcess::readAll(r.stdoutFd.get(), out);
    EXPECT_EQ(out, "closed\n");
    ChildProcess::wait(r.pid);
    close(100);
}

TEST(ChildProcess, PipesWorkWhenTheStandardDescriptorsAreClosed) {
    // With stdin closed, pipe2 hands out descriptor 0; the child must still get its pipe.
    int savedIn = dup(STDIN_FILENO);
    ASSERT_GE(savedIn, 0);
    close(STDIN_FILENO);
    SpawnOptions o = argvOf({"echo", "through"});
    Finished r = run(o);
    // Stdin is restored before the check, so the later tests have it whatever the result.
    dup2(savedIn, STDIN_FILENO);
    close(savedIn);
    EXPECT_EQ(r.out, "through\n");
}

TEST(ChildProcess, WaitOnSomethingThatIsNotAChild) {
    // Process 1 is never a child of this test, so waitpid fails at once with ECHILD instead of
    // blocking.
    ChildStatus s = ChildProcess::wait(1);
    EXPECT_EQ(s.state, ChildStatus::State::Failed);
    EXPECT_EQ(s.error, ECHILD);
    EXPECT_EQ(s.text(), "waitpid failed: No child processes");
    EXPECT_EQ(ChildProcess::tryWait(1).state, ChildStatus::State::Failed);
}

} // namespace
