// The Java commands' launch: the extra JVM options and the Java command itself, started with
// its whole command in the launcher's argument file on a pipe.
#include "ycx_internal.h"

#include "ywn.h"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <new>
#include <shared_mutex>

// Reads extra JVM options from the environment and runs a Java class as a child process, waiting
// for it to end. The command is first built in memory as quoted entries, then the child is spawned
// with the read end of a pipe as its fd 3, and only then is the text written. The child's own
// argument list therefore holds just the java path and the name of that descriptor. Closing the
// write end marks the end of the file, after which the child's end is turned into a result number.
extern char **environ;

namespace ycx {

// The fd the launcher reads its argument file from.
constexpr int kArgumentFileFd = 3;

// Each entry is one quoted line, so blanks inside it do not split it and an empty entry still
// keeps its place as "". For example, a"b becomes "a\"b" and a line end.
void appendArgumentFileEntry(std::string &file, std::string_view entry) {
    std::string &quoted = file;
    quoted += '"';
    for (char c : entry) {
        switch (c) {
        case '\\': quoted += "\\\\"; break;
        case '"': quoted += "\\\""; break;
        case '\n': quoted += "\\n"; break;
        case '\r': quoted += "\\r"; break;
        case '\t': quoted += "\\t"; break;
        case '\f': quoted += "\\f"; break;
        default: quoted += c;
        }
    }
    quoted += "\"\n";
}

namespace {

// Writes all of text to fd with SIGPIPE held back from this thread: a launcher that ended
// before it read the file gives EPIPE rather than ending the host.
void writeArgumentFile(int fd, const std::string &text) {
    TRC1_FUNCTION();
    sigset_t pipeSignal, old;
    sigemptyset(&pipeSignal);
    sigaddset(&pipeSignal, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipeSignal, &old);
    bool broken = false;
    size_t done = 0;
    while (done < text.size()) {
        ssize_t n = write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            broken = errno == EPIPE;
            TRC1(TRC1_ERROR, "the argument file was not read whole: %s", std::strerror(errno));
            break;
        }
        done += static_cast<size_t>(n);
    }
    // A SIGPIPE raised by the failed write is still pending here, and restoring the old mask would
    // deliver it. The zero timeout takes it without waiting. If the caller already had the signal
    // blocked, it is left pending.
    if (broken && !sigismember(&old, SIGPIPE)) {
        timespec none{};
        while (sigtimedwait(&pipeSignal, nullptr, &none) < 0 && errno == EINTR) {
        }
    }
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
}

} // namespace
} // namespace ycx

extern "C" {

// Returns 1 with a copy from new[] that the caller owns, or 0 with a null pointer when the
// variable is unset, blank or cannot be copied.
int getJavaParms(char **options) {
    if (!options) return 0;
    *options = nullptr;
    const char *text = SVC1_GetEnv("QVXCTL_JVM_OPTIONS", nullptr);
    if (!text || std::strspn(text, " \t") == std::strlen(text)) return 0;
    size_t n = std::strlen(text);
    *options = new (std::nothrow) char[n + 1];
    if (!*options) return 0;
    std::memcpy(*options, text, n + 1);
    return 1;
}

// lastIndex is the index of the last argument, not a count: 2 means three arguments, -1 none. The
// host's own failures give 8, which a command exiting with 8 gives too.
int executeJavaCommand(const char *javaHome, const char *className, const char *classPath, const char *jvmOptions,
                       char **arguments, int lastIndex) {
    TRC1_FUNCTION();
    if (!javaHome || !*javaHome || !className || !classPath || lastIndex < -1 || (lastIndex >= 0 && !arguments))
        return 8;
    for (int i = 0; i <= lastIndex; ++i)
        if (!arguments[i]) return 8;
    std::string java = std::string(javaHome) + "/bin/java";

    // The whole command, one quoted entry a line, in storage reserved once: the text holds the
    // password, and is wiped before it is freed.
    size_t room =
        64 + 2 * (std::strlen(className) + std::strlen(classPath) + (jvmOptions ? std::strlen(jvmOptions) : 0));
    // Escaping can double each byte, and the quotes and line end add 3: a"b reserves 9 and uses 7.
    for (int i = 0; i <= lastIndex; ++i) room += 2 * std::strlen(arguments[i]) + 3;
    std::string file;
    // Growing the string later would free an old block with the password still in it, out of reach
    // of the wipe below.
    file.reserve(room);
    ycx::appendArgumentFileEntry(file, "-XX:+PerfDisableSharedMem");
    if (jvmOptions) {
        std::string_view options(jvmOptions);
        size_t at = 0;
        // Splits at runs of blanks and tabs; quotes do not group. In "-Xmx1g  -Da=b" the first
        // entry is 0 to 6, and the next search starts at 6 and finds 8.
        while (at < options.size()) {
            size_t start = options.find_first_not_of(" \t", at);
            if (start == std::string_view::npos) break;
            size_t end = options.find_first_of(" \t", start);
            if (end == std::string_view::npos) end = options.size();
            ycx::appendArgumentFileEntry(file, options.substr(start, end - start));
            at = end;
        }
    }
    ycx::appendArgumentFileEntry(file, "-cp");
    ycx::appendArgumentFileEntry(file, classPath);
    ycx::appendArgumentFileEntry(file, className);
    // These must follow the class name, since the launcher takes what comes after it as the
    // program's arguments.
    for (int i = 0; i <= lastIndex; ++i) ycx::appendArgumentFileEntry(file, arguments[i]);

    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) {
        explicit_bzero(file.data(), file.size());
        std::fprintf(stderr, "qvxctl: no pipe for the Java command: %s\n", std::strerror(errno));
        return 8;
    }
    // The read end becomes fd 3 of the child; the child keeps 0, 1, 2 and 3 alone.
    int readEnd = fds[0];
    // A plain dup2 of 3 onto itself would leave close-on-exec set, so the read end is first moved
    // to 4 or above.
    if (readEnd == ycx::kArgumentFileFd) {
        readEnd = fcntl(fds[0], F_DUPFD_CLOEXEC, ycx::kArgumentFileFd + 1);
        close(fds[0]);
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (readEnd >= 0) posix_spawn_file_actions_adddup2(&actions, readEnd, ycx::kArgumentFileFd);
    posix_spawn_file_actions_addclosefrom_np(&actions, ycx::kArgumentFileFd + 1);
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    sigset_t none, all;
    sigemptyset(&none);
    sigfillset(&all);
    // A signal mask and ignored signals survive exec, so the child gets an empty mask and default
    // actions.
    posix_spawnattr_setsigmask(&attributes, &none);
    posix_spawnattr_setsigdefault(&attributes, &all);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    std::string fileArgument = "@/dev/fd/" + std::to_string(ycx::kArgumentFileFd);
    char *argv[] = {java.data(), fileArgument.data(), nullptr};
    // Text still buffered here would otherwise appear after the child's output.
    std::fflush(stdout);
    std::fflush(stderr);
    pid_t pid = -1;
    int st = readEnd < 0 ? errno : 0;
    if (st == 0) {
        // Held across the spawn because it reads environ.
        std::shared_lock<std::shared_mutex> lock(SVC1_EnvironmentLock());
        st = posix_spawn(&pid, java.c_str(), &actions, &attributes, argv, environ);
    }
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    // With the host's copy closed, a child that ends early makes the write fail instead of block
    // on a full pipe.
    if (readEnd >= 0) close(readEnd);
    if (st != 0) {
        close(fds[1]);
        explicit_bzero(file.data(), file.size());
        TRC1(TRC1_ERROR, "%s not started: %s", java.c_str(), std::strerror(st));
        std::fprintf(stderr, "qvxctl: %s cannot be started: %s\n", java.c_str(), std::strerror(st));
        return 8;
    }
    TRC1(TRC1_STATE, "%s started as %d with %d arguments for %s", java.c_str(), static_cast<int>(pid),
         lastIndex + 1, className);
    ycx::writeArgumentFile(fds[1], file);
    close(fds[1]);
    explicit_bzero(file.data(), file.size());
    int status = 0;
    while (waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) {
            TRC1(TRC1_ERROR, "the Java command %d is lost: %s", static_cast<int>(pid), std::strerror(errno));
            return 8;
        }
    }
    // A command killed by signal 9 gives 137.
    int result = WIFEXITED(status) ? WEXITSTATUS(status) : WIFSIGNALED(status) ? 128 + WTERMSIG(status) : 8;
    TRC1(TRC1_STATE, "the Java command %d ended with %d", static_cast<int>(pid), result);
    return result;
}

} // extern "C"
