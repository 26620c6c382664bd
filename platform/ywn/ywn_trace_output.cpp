// Where trace lines go: the trace file (YWN_TRC1's "> path", else YWN_TRC1_LOG's pattern),
// kept within its bound (YWN_TRC1_MAXBYTES), or standard error.
#include "ywn_trace_internal.h"

#include <cctype>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <string>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace ywn {

namespace {

// Where trace lines go: the trace file, or standard error without one.  The file is kept
// within bound bytes: a line that would take it past the bound first renames it to NAME.1
// (replacing the one before) and starts a new NAME.  Several processes may append to one file
// (a program started in the agent's environment, agfctl say): each line is one write in
// append mode, so lines never mix, and the process that renames a file holds its lock
// (flock) and finds it still under its name; the others follow to the new file.  The caller
// holds the trace mutex.  Allocated once and never freed, since threads may trace while the
// process ends.
constexpr long long kDefaultTraceBound = 32ll << 20;
constexpr long long kMinimumTraceBound = 4096;

struct TraceOutput {
    int fd = -1;      // the trace file, -1: standard error
    std::string path; // its name
    long long bound = kDefaultTraceBound;
    bool writeFailureSaid = false; // a failed write was reported for this file
};
TraceOutput &traceOutput() {
    static TraceOutput *out = new TraceOutput();
    return *out;
}
time_t startTime = time(nullptr);

// Replaces <prefix>(systask) and <prefix>(sysutcstart) in a log file pattern.
std::string expandLogPattern(std::string pattern, const std::string &prefix) {
    auto replace = [&](const std::string &var, const std::string &value) {
        const std::string key = prefix + var;
        for (size_t at = pattern.find(key); at != std::string::npos; at = pattern.find(key, at + value.size()))
            pattern.replace(at, key.size(), value);
    };
    std::string task = componentName().empty() ? std::string("agent") : componentName();
    if (const char *p = strrchr(task.c_str(), '/')) task = p + 1;
    char stamp[32];
    snprintf(stamp, sizeof stamp, "%08lx", static_cast<unsigned long>(startTime));
    replace("(systask)", task);
    replace("(sysutcstart)", stamp);
    if (pattern.size() >= 2 && pattern.front() == '"') pattern.erase(0, 1);
    if (!pattern.empty() && pattern.back() == '"') pattern.pop_back();
    return pattern;
}

} // namespace

std::string formatLine(const char *function, int line, const char *text) {
    struct timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    struct tm tmv;
    localtime_r(&ts.tv_sec, &tmv);
    char stamp[40];
    strftime(stamp, sizeof stamp, "%Y-%m-%d %H:%M:%S", &tmv);
    char head[160];
    snprintf(head, sizeof head, "%s.%03ld [%ld] %s:%d ", stamp, ts.tv_nsec / 1000000,
             static_cast<long>(syscall(SYS_gettid)), function ? function : "?", line);
    std::string out = head;
    out += text;
    if (out.back() != '\n') out += '\n';
    return out;
}

namespace {

// Writes the bytes whole (a write may take only part of them); false when the file refuses.
bool writeAll(int fd, const std::string &bytes) {
    size_t done = 0;
    while (done < bytes.size()) {
        ssize_t n = write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        done += static_cast<size_t>(n);
    }
    return true;
}

// A line of the trace facility's own, about its output, written where the trace goes now.
__attribute__((format(printf, 3, 4))) void sayLocked(const char *function, int line, const char *fmt, ...) {
    char buf[1024];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(buf, sizeof buf, fmt, ap);
    va_end(ap);
    emitLocked(formatLine(function, line, buf));
}

int openTraceFile(const std::string &path) {
    return open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
}

// Before a line of n bytes: when it would take the file past the bound, the file moves to
// NAME.1 and a new NAME starts.  A file another process renamed (or someone removed) is left
// for the one under the name.  A rename or open that fails sends the trace to standard error
// until the next configuration, said once.
void rotateIfFullLocked(TraceOutput &o, size_t n) {
    struct stat st;
    if (fstat(o.fd, &st) != 0) return;
    const bool removed = st.st_nlink == 0;
    if (!removed && (st.st_size == 0 || static_cast<long long>(st.st_size) + static_cast<long long>(n) <= o.bound))
        return;
    // Another process that traces into this file may be here too: whoever holds the lock and
    // still finds this file under its name renames it.
    while (flock(o.fd, LOCK_EX) != 0 && errno == EINTR) {
    }
    struct stat named;
    if (!removed && stat(o.path.c_str(), &named) == 0 && named.st_dev == st.st_dev && named.st_ino == st.st_ino) {
        const std::string older = o.path + ".1";
        if (rename(o.path.c_str(), older.c_str()) != 0) {
            const int e = errno;
            close(o.fd); // and with it the lock
            o.fd = -1;
            sayLocked(__func__, __LINE__, "cannot rename the trace file %s to %s (%s); tracing to standard error",
                      o.path.c_str(), older.c_str(), strerror(e));
            return;
        }
    }
    const int fd = openTraceFile(o.path);
    const int e = errno;
    close(o.fd);
    o.fd = fd;
    o.writeFailureSaid = false;
    if (fd < 0)
        sayLocked(__func__, __LINE__, "cannot open the trace file %s (%s); tracing to standard error",
                  o.path.c_str(), strerror(e));
}

} // namespace

// Writes one whole line (record ends in a line feed) to the trace file, else standard error.
void emitLocked(const std::string &record) {
    TraceOutput &o = traceOutput();
    if (o.fd >= 0) rotateIfFullLocked(o, record.size());
    if (o.fd >= 0) {
        if (writeAll(o.fd, record)) return;
        const int e = errno;
        if (!o.writeFailureSaid) {
            o.writeFailureSaid = true;
            const std::string said = "cannot write the trace file " + o.path + " (" + strerror(e) +
                                     "); lines it refuses go to standard error";
            writeAll(STDERR_FILENO, formatLine(__func__, __LINE__, said.c_str()));
        }
    }
    writeAll(STDERR_FILENO, record);
}

namespace {

// The bound of the trace file: YWN_TRC1_MAXBYTES, a whole number of bytes of at least 4096;
// unset or empty gives the default, anything else the default with an error line at each
// configuration.
long long traceBoundLocked(TraceOutput &o) {
    const std::string text = trim(traceVariable("YWN_TRC1_MAXBYTES"));
    if (text.empty()) return kDefaultTraceBound;
    errno = 0;
    char *end = nullptr;
    const long long v = strtoll(text.c_str(), &end, 10);
    if (errno == 0 && end != text.c_str() && *end == '\0' && isdigit(static_cast<unsigned char>(text[0])) &&
        v >= kMinimumTraceBound)
        return v;
    sayLocked(__func__, __LINE__,
              "YWN_TRC1_MAXBYTES=%s is no whole number of bytes of at least %lld; the trace file is kept within "
              "%lld bytes",
              text.c_str(), kMinimumTraceBound, kDefaultTraceBound);
    return kDefaultTraceBound;
}

} // namespace

void openOutput(TraceConfig &cfg) {
    TraceOutput &o = traceOutput();
    if (o.fd >= 0) {
        close(o.fd);
        o.fd = -1;
    }
    std::string path = cfg.path;
    if (path.empty()) {
        const std::string log = traceVariable("YWN_TRC1_LOG");
        if (!log.empty()) {
            std::string l = trim(log);
            std::string first;
            if (!l.empty() && l[0] == '"') {
                size_t q = l.find('"', 1);
                first = l.substr(0, q == std::string::npos ? std::string::npos : q + 1);
            } else {
                first = l.substr(0, l.find_first_of(" \t"));
            }
            const std::string pre = traceVariable("YWN_VARPREFIX");
            path = expandLogPattern(first, pre.empty() ? "$" : pre);
        }
    }
    o.path = path;
    o.writeFailureSaid = false;
    if (!path.empty()) {
        o.fd = openTraceFile(path);
        if (o.fd < 0)
            sayLocked(__func__, __LINE__, "cannot open the trace file %s (%s); tracing to standard error",
                      path.c_str(), strerror(errno));
    }
    // Read once the file is open, so that a malformed value is reported into it.
    o.bound = kDefaultTraceBound;
    o.bound = traceBoundLocked(o);
}

} // namespace ywn
