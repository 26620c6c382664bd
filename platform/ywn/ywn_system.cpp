// System services: recursive locks, once-only calls, the clock and sleeps, signal names and
// the facts SVC1_Info gives about the process.
#include "ywn.h"

#include <atomic>
#include <cctype>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <pthread.h>
#include <pwd.h>
#include <string>
#include <unistd.h>

extern "C" {

// Puts POSIX locks, clocks and process facts behind plain functions, most of which return 0 on
// success. Locks are recursive, so a thread must release one as often as it took it, and each must
// be initialized before use. Sleeps in seconds go to a process-wide hook if one is set, otherwise
// through the millisecond sleep. The process facts are built as a string per item number, then
// copied into the caller's buffer.
int SVC1_InitializeLock(SVC1_Lock *lock) {
#ifdef PTHREAD_RECURSIVE_MUTEX_INITIALIZER_NP
    // What pthread_mutex_init makes of a recursive attribute, without building the attribute
    // (identity objects make two locks each).
    static const pthread_mutex_t recursive = PTHREAD_RECURSIVE_MUTEX_INITIALIZER_NP;
    lock->mutex = recursive;
    lock->initialized = 1;
    return 0;
#else
    pthread_mutexattr_t a;
    pthread_mutexattr_init(&a);
    pthread_mutexattr_settype(&a, PTHREAD_MUTEX_RECURSIVE);
    int rc = pthread_mutex_init(&lock->mutex, &a);
    pthread_mutexattr_destroy(&a);
    // Set only when the mutex was made, so that SVC1_DestroyLock passes over one that failed.
    lock->initialized = rc == 0;
    return rc;
#endif
}

int SVC1_GetLock(SVC1_Lock *lock) { return pthread_mutex_lock(&lock->mutex); }
int SVC1_ReleaseLock(SVC1_Lock *lock) { return pthread_mutex_unlock(&lock->mutex); }

int SVC1_DestroyLock(SVC1_Lock *lock) {
    if (!lock->initialized) return 0;
    lock->initialized = 0;
    return pthread_mutex_destroy(&lock->mutex);
}

int SVC1_InitializeOnce(SVC1_Once *once, void (*fn)(void), const char *source) {
    (void)source;
    return pthread_once(once, fn);
}

int SVC1_GetTime(SVC1_Time *t) {
    struct timespec ts;
    if (clock_gettime(CLOCK_REALTIME, &ts) != 0) return -1;
    t->seconds = ts.tv_sec;
    // Cut, not rounded: 1,999,999 ns gives 1 ms.
    t->milliseconds = static_cast<int32_t>(ts.tv_nsec / 1000000);
    return 0;
}

static std::atomic<void (*)(int32_t)> g_sleepHook{nullptr};

void SVC1_SetSleepHook(void (*hook)(int32_t seconds)) { g_sleepHook.store(hook); }

void SVC1_Sleep(int32_t seconds) {
    // Loaded once, so that a hook cleared meanwhile cannot be null at the call. The hook also gets
    // zero and negative seconds.
    if (void (*hook)(int32_t) = g_sleepHook.load()) {
        hook(seconds);
        return;
    }
    // The cap keeps the product within int32_t: 3,000,000 seconds would overflow, and sleeps
    // 2,000,000,000 ms instead.
    if (seconds > 0) SVC1_MilliSleep(seconds > 2000000 ? 2000000000 : seconds * 1000);
}

void SVC1_MilliSleep(int32_t milliseconds) {
    if (milliseconds <= 0) return;
    struct timespec ts{milliseconds / 1000, (milliseconds % 1000) * 1000000L};
    // nanosleep leaves the unslept time in ts, so a signal does not shorten or restart the sleep.
    while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
    }
}

const char *SIG1_SignalName(int signo) {
    switch (signo) {
    case SIGHUP: return "SIGHUP";
    case SIGINT: return "SIGINT";
    case SIGQUIT: return "SIGQUIT";
    case SIGILL: return "SIGILL";
    case SIGABRT: return "SIGABRT";
    case SIGBUS: return "SIGBUS";
    case SIGFPE: return "SIGFPE";
    case SIGKILL: return "SIGKILL";
    case SIGUSR1: return "SIGUSR1";
    case SIGSEGV: return "SIGSEGV";
    case SIGUSR2: return "SIGUSR2";
    case SIGPIPE: return "SIGPIPE";
    case SIGALRM: return "SIGALRM";
    case SIGTERM: return "SIGTERM";
    case SIGCHLD: return "SIGCHLD";
    case SIGCONT: return "SIGCONT";
    case SIGSTOP: return "SIGSTOP";
    default: break;
    }
    // One buffer per thread: the next unlisted number named on the same thread overwrites the text
    // returned here.
    static thread_local char buf[24];
    snprintf(buf, sizeof buf, "SIG%d", signo);
    return buf;
}

} // extern "C"

// An unknown item returns -1 with the buffer untouched; a host or process name that cannot be read
// gives an empty string and 0.
int SVC1_Info(int item, char *buffer, size_t size) {
    if (!buffer || size == 0) return -1;
    std::string value;
    if (item == 5) {
        uid_t uid = geteuid();
        struct passwd entry;
        struct passwd *found = nullptr;
        char scratch[4096];
        // A user without an entry gives 0 with found null, hence both tests; the numeric id then
        // stands in.
        if (getpwuid_r(uid, &entry, scratch, sizeof(scratch), &found) == 0 && found && found->pw_name)
            value = found->pw_name;
        else
            value = std::to_string(static_cast<unsigned long>(uid));
    } else if (item == 0) {
        char host[256] = {};
        if (gethostname(host, sizeof host - 1) == 0) value = host;
    } else if (item == 4) {
        // The kernel's name of the process: its program's file name, at most 15 bytes.
        char comm[64] = {};
        int fd = open("/proc/self/comm", O_RDONLY | O_CLOEXEC);
        if (fd >= 0) {
            ssize_t n = read(fd, comm, sizeof comm - 1);
            close(fd);
            if (n > 0) value.assign(comm, static_cast<size_t>(n));
            if (!value.empty() && value.back() == '\n') value.pop_back();
        }
    } else if (item == 25) {
        value = SVC1_ComponentName();
        if (value.empty()) value = "agent";
        // For example, "my agent/1" becomes "my_agent_1".
        for (char &c : value)
            if (!isalnum(static_cast<unsigned char>(c)) && c != '-' && c != '_' && c != '.') c = '_';
    } else {
        return -1;
    }
    // A longer value is cut without notice: size 8 keeps 7 bytes and the terminator. Size is at
    // least 1 here, so size - 1 cannot wrap.
    size_t n = value.size() < size - 1 ? value.size() : size - 1;
    memcpy(buffer, value.data(), n);
    buffer[n] = '\0';
    return 0;
}
