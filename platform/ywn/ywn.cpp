// libywn: basic services and the trace facility.
#include "ywn.h"

#include <atomic>
#include <cctype>
#include <cerrno>
#include <csignal>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <algorithm>
#include <deque>
#include <memory>
#include <mutex>
#include <new>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <strings.h>
#include <unordered_map>
#include <pwd.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <fcntl.h>
#include <unistd.h>
#include <vector>

extern char **environ;

namespace {

// ---- environment --------------------------------------------------------------------
// getenv and putenv race when called together; every agent access goes through here.
std::shared_mutex &envMutex() { return SVC1_EnvironmentLock(); }

// A variable of the trace facility's, read under the environment lock; a copy, since the
// facility keeps what it read beyond the lock.
std::string traceVariable(const char *name) {
    std::shared_lock<std::shared_mutex> g(envMutex());
    const char *v = getenv(name);
    return v ? v : "";
}

// The environment array SVC1_PutEnv publishes as environ, with an index of its entries by
// name: glibc's putenv compares the name with every entry, so N exports cost O(N^2), while a
// slot found here is replaced in O(1) and a new name appended in amortised O(1).  Everything
// runs under the exclusive environment lock.
class OwnedEnvironment {
public:
    // text is "NAME=value"; the environment keeps the pointer, as putenv does.
    void put(char *text) {
        if (!stillPublished()) adopt(environ);
        const std::string_view name(text, static_cast<size_t>(strchr(text, '=') - text));
        if (auto found = slotOf_.find(name); found != slotOf_.end()) {
            bytes_ = bytes_ - costOf(slots_[found->second]) + costOf(text);
            slots_[found->second] = text;
            return;
        }
        if (count_ + 1 >= capacity_) moveTo(std::max<size_t>(2 * capacity_, kMinimumCapacity));
        slotOf_.emplace(std::string(name), count_);
        // The slot after it is null already: a reader sees the old list or the longer one.
        slots_[count_++] = text;
        bytes_ += costOf(text);
    }

    // Takes every entry of the name out, in O(1) for a name the index holds: the last entry
    // moves into its slot.  A reader walking without the lock may meet that entry twice or
    // the removed one still; it never meets a slot that holds no entry before the end.
    void remove(std::string_view name) {
        if (!stillPublished()) adopt(environ);
        if (auto found = slotOf_.find(name); found != slotOf_.end()) {
            const size_t slot = found->second;
            slotOf_.erase(found);
            removeSlot(slot);
        }
        // Names the environment held more than once before it was adopted: getenv finds the
        // next one once the first has gone, so they go too.
        for (size_t slot = 0; duplicates_ && slot < count_;) {
            if (nameOf(slots_[slot]) == name)
                removeSlot(slot);
            else
                ++slot;
        }
    }

    // The value of the name as getenv finds it, in O(1) while the array published last is
    // still the environment; may run under the shared lock (it changes nothing).
    const char *get(const char *name) const {
        if (!stillPublished()) return getenv(name);
        auto found = slotOf_.find(std::string_view(name));
        return found != slotOf_.end() ? slots_[found->second] + found->first.size() + 1 : nullptr;
    }

    // What the entries cost a child's exec: each text, its NUL and its pointer.
    size_t bytes() {
        if (!stillPublished()) adopt(environ);
        return bytes_;
    }

private:
    static constexpr size_t kMinimumCapacity = 64;

    static size_t costOf(const char *entry) { return strlen(entry) + 1 + sizeof(char *); }

    static std::string_view nameOf(const char *entry) {
        const char *equals = strchr(entry, '=');
        return equals != nullptr ? std::string_view(entry, static_cast<size_t>(equals - entry))
                                 : std::string_view(entry);
    }

    // The last entry takes the slot's place and the array ends one earlier.
    void removeSlot(size_t slot) {
        bytes_ -= costOf(slots_[slot]);
        const size_t last = count_ - 1;
        if (slot != last) {
            slots_[slot] = slots_[last];
            if (auto moved = slotOf_.find(nameOf(slots_[slot])); moved != slotOf_.end() && moved->second == last)
                moved->second = slot;
        }
        slots_[last] = nullptr;
        count_ = last;
    }

    // environ is still the array published last, and nobody removed an entry from it in
    // place (unsetenv shifts the later entries down, which moves the terminating null).  A
    // value replaced in place keeps its name in its slot, so the index stays right.
    bool stillPublished() const {
        return slots_ != nullptr && environ == slots_ && slots_[count_] == nullptr &&
               (count_ == 0 || slots_[count_ - 1] != nullptr);
    }

    // Takes over the environment someone else set up (the start-up one, or one that setenv,
    // unsetenv or an assignment to environ made), in O(N).  Nothing changes when memory runs
    // out, so the next call adopts again.
    void adopt(char **current) {
        decltype(slotOf_) slotOf;
        size_t count = 0;
        size_t bytes = 0;
        bool duplicates = false;
        for (; current != nullptr && current[count] != nullptr; ++count) {
            const char *entry = current[count];
            bytes += costOf(entry);
            // getenv finds the first of two equal names, so the index keeps the first.
            if (const char *equals = strchr(entry, '='); equals != nullptr)
                duplicates = !slotOf.emplace(std::string(entry, static_cast<size_t>(equals - entry)), count).second ||
                             duplicates;
        }
        moveTo(std::max<size_t>(2 * (count + 1), kMinimumCapacity), current, count);
        slotOf_.swap(slotOf);
        bytes_ = bytes;
        duplicates_ = duplicates;
    }

    void moveTo(size_t capacity) { moveTo(capacity, slots_, count_); }

    // Copies the count entries of from into a new array of the capacity and publishes it.
    // The array before is kept, never freed: getenv called without the lock (by a library)
    // may still be walking it.  With doubling they add up to less than the current one, plus
    // one for each adoption, which only a change made elsewhere brings about.
    void moveTo(size_t capacity, char **from, size_t count) {
        auto array = std::make_unique<char *[]>(capacity); // all null
        if (count > 0) std::memcpy(array.get(), from, count * sizeof(char *));
        arrays_.push_back(std::move(array));
        slots_ = arrays_.back().get();
        capacity_ = capacity;
        count_ = count;
        environ = slots_;
    }

    struct NameHash {
        using is_transparent = void;
        size_t operator()(std::string_view name) const { return std::hash<std::string_view>()(name); }
    };

    char **slots_ = nullptr;
    size_t capacity_ = 0;
    size_t count_ = 0;
    size_t bytes_ = 0;        // the sum of costOf over the entries
    bool duplicates_ = false; // the adopted environment held a name twice
    std::unordered_map<std::string, size_t, NameHash, std::equal_to<>> slotOf_;
    // Every array published so far, the current one last.
    std::vector<std::unique_ptr<char *[]>> arrays_;
};

OwnedEnvironment &ownedEnvironment() {
    static OwnedEnvironment *environment = new OwnedEnvironment(); // outlives static destructors
    return *environment;
}

std::string &componentName() {
    static std::string name;
    return name;
}

// ---- trace configuration ------------------------------------------------------------
struct Unit {
    std::string prefix; // lower-cased
    unsigned flags;
};

struct TraceConfig {
    std::string spec;
    unsigned globalFlags = TRC1_ERROR;
    std::vector<Unit> units;
    std::string path; // empty: standard error
};

std::mutex &traceMutex() {
    static std::mutex m;
    return m;
}
TraceConfig &config() {
    static TraceConfig c;
    return c;
}
std::vector<std::string> &specStack() {
    static std::vector<std::string> s;
    return s;
}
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
std::atomic<bool> configured{false};
time_t startTime = time(nullptr);

unsigned classOf(const std::string &word) {
    std::string w;
    for (char c : word) w += static_cast<char>(toupper(static_cast<unsigned char>(c)));
    if (w == "ERROR") return TRC1_ERROR;
    if (w == "FLOW") return TRC1_FLOW;
    if (w == "STATE") return TRC1_STATE;
    if (w == "DETAIL") return TRC1_DETAIL;
    if (w == "DATA") return TRC1_DATA;
    if (w == "DUMP") return TRC1_DUMP;
    if (w == "SITUATION") return TRC1_SITUATION;
    if (w == "CONTENTS") return TRC1_CONTENTS;
    if (w == "ALL") return TRC1_ALL;
    return 0;
}

std::string lower(std::string s) {
    for (char &c : s) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
    return s;
}

std::string trim(const std::string &s) {
    size_t b = s.find_first_not_of(" \t\r\n");
    if (b == std::string::npos) return "";
    size_t e = s.find_last_not_of(" \t\r\n");
    return s.substr(b, e - b + 1);
}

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

// Parses a specification into cfg; the caller holds the trace mutex.
void parseSpec(const std::string &raw, TraceConfig &cfg) {
    cfg = TraceConfig{};
    cfg.spec = raw;
    std::string spec = raw;
    size_t gt = spec.find('>');
    if (gt != std::string::npos) {
        cfg.path = trim(spec.substr(gt + 1));
        spec.erase(gt);
    }
    cfg.globalFlags = 0;
    bool any = false;
    size_t i = 0;
    while (i < spec.size()) {
        while (i < spec.size() && isspace(static_cast<unsigned char>(spec[i]))) ++i;
        if (i >= spec.size()) break;
        if (spec[i] == '(') {
            size_t close = spec.find(')', i);
            std::string body = spec.substr(i + 1, close == std::string::npos ? std::string::npos : close - i - 1);
            i = close == std::string::npos ? spec.size() : close + 1;
            // UNIT:prefix CLASS ...
            size_t colon = body.find(':');
            if (colon == std::string::npos) continue;
            std::string rest = body.substr(colon + 1);
            size_t sp = rest.find_first_of(" \t");
            Unit u{lower(rest.substr(0, sp)), 0};
            std::string classes = sp == std::string::npos ? "" : rest.substr(sp);
            size_t j = 0;
            while (j < classes.size()) {
                while (j < classes.size() && isspace(static_cast<unsigned char>(classes[j]))) ++j;
                size_t k = j;
                while (k < classes.size() && !isspace(static_cast<unsigned char>(classes[k]))) ++k;
                if (k > j) u.flags |= classOf(classes.substr(j, k - j));
                j = k;
            }
            cfg.units.push_back(u);
            any = true;
        } else {
            size_t k = i;
            while (k < spec.size() && !isspace(static_cast<unsigned char>(spec[k])) && spec[k] != '(') ++k;
            std::string word = spec.substr(i, k - i);
            i = k;
            if (lower(word) == "none") {
                cfg.globalFlags = 0;
                any = true;
            } else if (unsigned c = classOf(word)) {
                cfg.globalFlags |= c;
                any = true;
            }
        }
    }
    if (!any && trim(spec).empty() && raw.empty()) cfg.globalFlags = TRC1_ERROR;
}

// One trace line as written: time, thread, function, line number and text, ending in a line
// feed.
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

void emitLocked(const std::string &record);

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

// The classes YRP_DEBUG adds to the runtime's functions (its source files yrp*): none for an
// empty value or N, NO, OFF, 0, NONE; the classes a value of class words names; every class for
// any other value (Y).  The caller holds the trace mutex.
unsigned &runtimeDebugFlags() {
    static unsigned flags = 0;
    return flags;
}
unsigned runtimeDebugOf(const std::string &value) {
    const std::string v = lower(trim(value));
    if (v.empty() || v == "n" || v == "no" || v == "off" || v == "0" || v == "none") return 0;
    unsigned f = 0;
    size_t j = 0;
    while (j < v.size()) {
        while (j < v.size() && isspace(static_cast<unsigned char>(v[j]))) ++j;
        size_t k = j;
        while (k < v.size() && !isspace(static_cast<unsigned char>(v[k]))) ++k;
        if (k == j) break;
        unsigned c = classOf(v.substr(j, k - j));
        if (c == 0) return TRC1_ALL;
        f |= c;
        j = k;
    }
    return f;
}

void bumpGeneration() {
    // 0 is reserved for "never synced".
    if (__atomic_add_fetch(&TRC1_Generation, 1u, __ATOMIC_RELEASE) == 0u)
        __atomic_add_fetch(&TRC1_Generation, 1u, __ATOMIC_RELEASE);
}

void configureLocked(const std::string &spec) {
    static bool runtimeDebugRead = false;
    if (!runtimeDebugRead) {
        runtimeDebugFlags() = runtimeDebugOf(traceVariable("YRP_DEBUG"));
        runtimeDebugRead = true;
    }
    parseSpec(spec, config());
    openOutput(config());
    configured.store(true, std::memory_order_release);
    bumpGeneration();
}

void ensureConfigured() {
    if (configured.load(std::memory_order_acquire)) return;
    std::lock_guard<std::mutex> g(traceMutex());
    if (configured.load(std::memory_order_relaxed)) return;
    configureLocked(traceVariable("YWN_TRC1"));
}

unsigned flagsFor(const TRC1_Descriptor *d) {
    const TraceConfig &c = config();
    unsigned f = c.globalFlags;
    if (c.units.empty() && runtimeDebugFlags() == 0) return f;
    std::string fn = lower(d->function ? d->function : "");
    std::string file = d->file ? d->file : "";
    if (size_t s = file.rfind('/'); s != std::string::npos) file = file.substr(s + 1);
    file = lower(file);
    for (const Unit &u : c.units)
        if (fn.compare(0, u.prefix.size(), u.prefix) == 0 || file.compare(0, u.prefix.size(), u.prefix) == 0)
            f |= u.flags;
    if (file.compare(0, 3, "yrp") == 0) f |= runtimeDebugFlags();
    return f;
}

void writeLine(const TRC1_Descriptor *d, int line, const char *text) {
    const std::string record = formatLine(d->function, line, text);
    std::lock_guard<std::mutex> g(traceMutex());
    emitLocked(record);
}

} // namespace

std::shared_mutex &SVC1_EnvironmentLock() {
    static std::shared_mutex lock;
    return lock;
}

extern "C" {

// Before the first configuration it holds a value that no descriptor holds.
unsigned TRC1_Generation = ~0u;

void TRC1_Sync(TRC1_Descriptor *d) {
    ensureConfigured();
    unsigned g = __atomic_load_n(&TRC1_Generation, __ATOMIC_ACQUIRE);
    if (__atomic_load_n(&d->generation, __ATOMIC_ACQUIRE) == g) return;
    unsigned f;
    {
        std::lock_guard<std::mutex> lk(traceMutex());
        f = flagsFor(d);
    }
    __atomic_store_n(&d->flags, f, __ATOMIC_RELAXED);
    __atomic_store_n(&d->generation, g, __ATOMIC_RELEASE);
}

void TRC1_Printf(TRC1_Descriptor *d, int line, const char *fmt, ...) {
    char buf[2048];
    va_list ap;
    va_start(ap, fmt);
    int n = vsnprintf(buf, sizeof buf, fmt, ap);
    va_end(ap);
    if (n < 0) return;
    if (static_cast<size_t>(n) < sizeof buf) {
        writeLine(d, line, buf);
        return;
    }
    std::string big(static_cast<size_t>(n) + 1, '\0');
    va_start(ap, fmt);
    vsnprintf(big.data(), big.size(), fmt, ap);
    va_end(ap);
    writeLine(d, line, big.c_str());
}

void TRC1_Event(TRC1_Descriptor *d, int line, int event) {
    writeLine(d, line, event == TRC1_EVENT_ENTRY ? "Entry" : "Exit");
}

void TRC1_Dump(TRC1_Descriptor *d, int line, const char *title, const void *data, size_t len) {
    std::string out = title ? title : "";
    out += " (" + std::to_string(len) + " bytes)";
    const unsigned char *p = static_cast<const unsigned char *>(data);
    char hex[24];
    for (size_t i = 0; i < len; ++i) {
        if (i % 16 == 0) {
            snprintf(hex, sizeof hex, "\n%04zx:", i);
            out += hex;
        }
        snprintf(hex, sizeof hex, " %02x", p[i]);
        out += hex;
    }
    writeLine(d, line, out.c_str());
}

char *TRC1_Query(void) {
    ensureConfigured();
    std::lock_guard<std::mutex> g(traceMutex());
    return strdup(config().spec.c_str());
}

int TRC1_Set(const char *spec) {
    ensureConfigured();
    std::lock_guard<std::mutex> g(traceMutex());
    specStack().push_back(config().spec);
    configureLocked(spec ? spec : "");
    return 0;
}

int TRC1_Restore(void) {
    ensureConfigured();
    std::lock_guard<std::mutex> g(traceMutex());
    if (specStack().empty()) return -1;
    std::string prev = specStack().back();
    specStack().pop_back();
    configureLocked(prev);
    return 0;
}

} // extern "C"

namespace {

// The dynamic trace settings: eight names, each with its value at process start (from the
// environment) and its current value.  Texts handed out stay valid until the process ends.
const char *const kDynamicNames[] = {"YWN_TRC1",  "YRP_DEBUG", "YDX_DEBUG", "YHT_DEBUG",
                                     "YJT_DEBUG", "YFM_DEBUG", "YUW_DEBUG", "QVX_DEBUG"};
constexpr int kDynamicCount = 8;

struct DynamicSetting {
    const char *start = nullptr;
    const char *current = nullptr;
};

std::mutex &dynamicMutex() {
    static std::mutex m;
    return m;
}
std::deque<std::string> &dynamicTexts() {
    static auto *texts = new std::deque<std::string>; // never freed: handed-out texts live on
    return *texts;
}
DynamicSetting *dynamicSettings() {
    static DynamicSetting settings[kDynamicCount];
    static bool filled = false;
    if (!filled) {
        for (int i = 0; i < kDynamicCount; ++i) {
            const char *v = SVC1_GetEnv(kDynamicNames[i], "");
            dynamicTexts().emplace_back(v ? v : "");
            settings[i].start = settings[i].current = dynamicTexts().back().c_str();
        }
        filled = true;
    }
    return settings;
}

int dynamicIndex(const char *name) {
    if (name == nullptr) return -1;
    for (int i = 0; i < kDynamicCount; ++i)
        if (strcasecmp(name, kDynamicNames[i]) == 0) return i;
    return -1;
}

// A trace specification as the facility's grammar has it: class words, "(UNIT:prefix CLASS
// ...)" terms and an optional "> path".
bool specWellFormed(const std::string &raw) {
    std::string spec = raw;
    size_t gt = spec.find('>');
    if (gt != std::string::npos) {
        if (trim(spec.substr(gt + 1)).empty()) return false;
        spec.erase(gt);
    }
    size_t i = 0;
    auto classes = [](const std::string &text) {
        size_t j = 0;
        while (j < text.size()) {
            while (j < text.size() && isspace(static_cast<unsigned char>(text[j]))) ++j;
            size_t k = j;
            while (k < text.size() && !isspace(static_cast<unsigned char>(text[k]))) ++k;
            if (k > j && classOf(text.substr(j, k - j)) == 0 && lower(text.substr(j, k - j)) != "none") return false;
            j = k;
        }
        return true;
    };
    while (i < spec.size()) {
        while (i < spec.size() && isspace(static_cast<unsigned char>(spec[i]))) ++i;
        if (i >= spec.size()) break;
        if (spec[i] == '(') {
            size_t close = spec.find(')', i);
            if (close == std::string::npos) return false;
            std::string body = spec.substr(i + 1, close - i - 1);
            i = close + 1;
            size_t colon = body.find(':');
            if (colon == std::string::npos || lower(trim(body.substr(0, colon))) != "unit") return false;
            std::string rest = body.substr(colon + 1);
            size_t sp = rest.find_first_of(" \t");
            if (sp == 0 || rest.empty()) return false;
            if (sp != std::string::npos && !classes(rest.substr(sp))) return false;
        } else {
            size_t k = i;
            while (k < spec.size() && !isspace(static_cast<unsigned char>(spec[k])) && spec[k] != '(') ++k;
            if (!classes(spec.substr(i, k - i))) return false;
            i = k;
        }
    }
    return true;
}

// Applies the value of setting i where it has an effect in this library.
void applyDynamic(int i, const char *value) {
    if (i == 0) {
        std::lock_guard<std::mutex> g(traceMutex());
        configureLocked(value);
    } else if (i == 1) {
        ensureConfigured();
        std::lock_guard<std::mutex> g(traceMutex());
        runtimeDebugFlags() = runtimeDebugOf(value);
        bumpGeneration();
    }
}

} // namespace

extern "C" {

int TRC1_SetDynamicTrace(const char *name, const char *value, const char *desc, int flags) {
    (void)desc;
    (void)flags;
    int i = dynamicIndex(name);
    if (i < 0) return 1;
    if (value == nullptr) return 2;
    if (i == 0 && !specWellFormed(value)) return 3;
    {
        std::lock_guard<std::mutex> g(dynamicMutex());
        DynamicSetting *s = dynamicSettings();
        dynamicTexts().emplace_back(value);
        s[i].current = dynamicTexts().back().c_str();
    }
    applyDynamic(i, value);
    return 0;
}

int TRC1_RestoreOriginalTrace(const char *name) {
    int i = dynamicIndex(name);
    if (i < 0) return 1;
    const char *start;
    {
        std::lock_guard<std::mutex> g(dynamicMutex());
        DynamicSetting *s = dynamicSettings();
        s[i].current = s[i].start;
        start = s[i].start;
    }
    applyDynamic(i, start);
    return 0;
}

int TRC1_QueryDynamicTrace(const char *name, int size, void *record) {
    int i = dynamicIndex(name);
    if (i < 0) return 1;
    if (record == nullptr || size < 32) return 2;
    std::lock_guard<std::mutex> g(dynamicMutex());
    DynamicSetting *s = dynamicSettings();
    auto *bytes = static_cast<unsigned char *>(record);
    std::memcpy(bytes + 16, &s[i].start, sizeof(const char *));
    std::memcpy(bytes + 24, &s[i].current, sizeof(const char *));
    return 0;
}

void TRC1_Reconfigure(void) {
    std::lock_guard<std::mutex> g(traceMutex());
    configureLocked(traceVariable("YWN_TRC1"));
}

int SVC1_Main(int *argc, char **argv, const char *component) {
    (void)argc;
    {
        std::lock_guard<std::mutex> g(traceMutex());
        componentName() = component ? component : "";
        if (argv && argv[0]) {
            const char *p = strrchr(argv[0], '/');
            componentName() = p ? p + 1 : argv[0];
        }
    }
    TRC1_Reconfigure();
    return 0;
}

const char *SVC1_ComponentName(void) { return componentName().c_str(); }

const char *SVC1_GetEnv(const char *name, const char *dflt) {
    if (!name || !*name) return dflt;
    std::shared_lock<std::shared_mutex> g(envMutex());
    // A name holding '=' names no entry (getenv's answer for it).
    const char *v = strchr(name, '=') ? getenv(name) : ownedEnvironment().get(name);
    return v ? v : dflt;
}

int SVC1_PutEnv(char *text) {
    if (!text || !strchr(text, '=')) return -1;
    std::unique_lock<std::shared_mutex> g(envMutex());
    try {
        ownedEnvironment().put(text);
    } catch (const std::bad_alloc &) {
        errno = ENOMEM;
        return -1;
    }
    return 0;
}

int SVC1_UnsetEnv(const char *name) {
    if (!name || !*name || strchr(name, '=')) return -1;
    std::unique_lock<std::shared_mutex> g(envMutex());
    try {
        ownedEnvironment().remove(name);
    } catch (const std::bad_alloc &) {
        errno = ENOMEM;
        return -1;
    }
    return 0;
}

size_t SVC1_EnvironmentSize(void) {
    std::unique_lock<std::shared_mutex> g(envMutex());
    try {
        return ownedEnvironment().bytes();
    } catch (const std::bad_alloc &) {
        // Not adopted: the environment as it stands, counted here.
        size_t bytes = 0;
        for (char **e = environ; e != nullptr && *e != nullptr; ++e) bytes += strlen(*e) + 1 + sizeof(char *);
        return bytes;
    }
}

int SVC1_SetEnv(const char *name, int nameLength, const char *value, int valueLength) {
    if (!name || nameLength <= 0 || valueLength < 0 || (valueLength > 0 && !value)) return 0;
    if (memchr(name, '=', static_cast<size_t>(nameLength)) || memchr(name, '\0', static_cast<size_t>(nameLength)))
        return 0;
    if (valueLength > 0 && memchr(value, '\0', static_cast<size_t>(valueLength))) return 0;
    size_t n = static_cast<size_t>(nameLength), v = static_cast<size_t>(valueLength);
    char *text = static_cast<char *>(malloc(n + v + 2));
    if (!text) return 0;
    memcpy(text, name, n);
    text[n] = '=';
    if (v) memcpy(text + n + 1, value, v);
    text[n + 1 + v] = '\0';
    // Every text stays reachable, also once a later value replaced it in the environment.
    static std::mutex keptMutex;
    static std::vector<char *> *kept = new std::vector<char *>;
    {
        std::lock_guard<std::mutex> g(keptMutex);
        try {
            kept->push_back(text);
        } catch (const std::bad_alloc &) {
            free(text);
            return 0;
        }
    }
    return SVC1_PutEnv(text) == 0 ? 1 : 0;
}

void SVC1_ToLower(char *text, size_t len) {
    for (size_t i = 0; text && i < len && text[i]; ++i)
        text[i] = static_cast<char>(tolower(static_cast<unsigned char>(text[i])));
}

int SVC1_Match(const char *a, const char *b, int n) {
    if (!a || !b || n < 0) return 1;
    for (int i = 0; i < n; ++i) {
        unsigned char x = static_cast<unsigned char>(a[i]);
        unsigned char y = static_cast<unsigned char>(b[i]);
        if (x >= 'a' && x <= 'z') x = static_cast<unsigned char>(x - 0x20);
        if (y >= 'a' && y <= 'z') y = static_cast<unsigned char>(y - 0x20);
        if (x != y) return 1;
        if (x == 0) return 0;
    }
    return 0;
}

void SVC1_ToUpper(char *text, size_t len) {
    for (size_t i = 0; text && i < len && text[i]; ++i)
        text[i] = static_cast<char>(toupper(static_cast<unsigned char>(text[i])));
}

int SVC1_InitializeLock(SVC1_Lock *lock) {
    pthread_mutexattr_t a;
    pthread_mutexattr_init(&a);
    pthread_mutexattr_settype(&a, PTHREAD_MUTEX_RECURSIVE);
    int rc = pthread_mutex_init(&lock->mutex, &a);
    pthread_mutexattr_destroy(&a);
    lock->initialized = rc == 0;
    return rc;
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
    t->milliseconds = static_cast<int32_t>(ts.tv_nsec / 1000000);
    return 0;
}

static std::atomic<void (*)(int32_t)> g_sleepHook{nullptr};

void SVC1_SetSleepHook(void (*hook)(int32_t seconds)) { g_sleepHook.store(hook); }

void SVC1_Sleep(int32_t seconds) {
    if (void (*hook)(int32_t) = g_sleepHook.load()) {
        hook(seconds);
        return;
    }
    if (seconds > 0) SVC1_MilliSleep(seconds > 2000000 ? 2000000000 : seconds * 1000);
}

void SVC1_MilliSleep(int32_t milliseconds) {
    if (milliseconds <= 0) return;
    struct timespec ts{milliseconds / 1000, (milliseconds % 1000) * 1000000L};
    while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
    }
}

static constexpr char kB64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

char *SVC1_Encode64(const void *data, size_t len) {
    const unsigned char *p = static_cast<const unsigned char *>(data);
    size_t outLen = 4 * ((len + 2) / 3);
    char *out = static_cast<char *>(malloc(outLen + 1));
    if (!out) return nullptr;
    size_t o = 0;
    for (size_t i = 0; i < len; i += 3) {
        unsigned v = static_cast<unsigned>(p[i]) << 16;
        if (i + 1 < len) v |= static_cast<unsigned>(p[i + 1]) << 8;
        if (i + 2 < len) v |= p[i + 2];
        out[o++] = kB64[(v >> 18) & 63];
        out[o++] = kB64[(v >> 12) & 63];
        out[o++] = i + 1 < len ? kB64[(v >> 6) & 63] : '=';
        out[o++] = i + 2 < len ? kB64[v & 63] : '=';
    }
    out[o] = '\0';
    return out;
}

// The value of each byte as a Base64 digit, -1 for a byte outside the alphabet.
struct B64Values {
    signed char v[256];
    constexpr B64Values() : v() {
        for (int i = 0; i < 256; ++i) v[i] = -1;
        for (int i = 0; i < 64; ++i) v[static_cast<unsigned char>(kB64[i])] = static_cast<signed char>(i);
    }
};
static constexpr B64Values kB64Values;

unsigned char *SVC1_Decode64(const char *text, size_t *outLen) {
    if (!text) return nullptr;
    size_t len = strlen(text);
    if (len % 4 != 0) return nullptr;
    unsigned char *out = static_cast<unsigned char *>(malloc(len / 4 * 3 + 1));
    if (!out) return nullptr;
    size_t o = 0;
    for (size_t i = 0; i < len; i += 4) {
        const signed char *t = kB64Values.v;
        const auto *q = reinterpret_cast<const unsigned char *>(text + i);
        const int a = t[q[0]], b = t[q[1]], c = t[q[2]], d = t[q[3]];
        if ((a | b | c | d) >= 0) {
            // Four digits: three bytes.
            const unsigned w = static_cast<unsigned>(a << 18 | b << 12 | c << 6 | d);
            out[o++] = static_cast<unsigned char>(w >> 16);
            out[o++] = static_cast<unsigned char>(w >> 8);
            out[o++] = static_cast<unsigned char>(w);
            continue;
        }
        unsigned v = 0;
        int pad = 0;
        for (int k = 0; k < 4; ++k) {
            char c = text[i + k];
            const int digit = kB64Values.v[static_cast<unsigned char>(c)];
            if (c == '=' && i + 4 == len && k >= 2) {
                ++pad;
                v <<= 6;
                continue;
            }
            if (digit < 0 || pad) {
                free(out);
                return nullptr;
            }
            v = (v << 6) | static_cast<unsigned>(digit);
        }
        out[o++] = static_cast<unsigned char>(v >> 16);
        if (pad < 2) out[o++] = static_cast<unsigned char>(v >> 8);
        if (pad < 1) out[o++] = static_cast<unsigned char>(v);
    }
    if (outLen) *outLen = o;
    return out;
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
    static thread_local char buf[24];
    snprintf(buf, sizeof buf, "SIG%d", signo);
    return buf;
}

} // extern "C"

char *SVC1_Tokenize(char *text, const char *delimiters, char **state) {
    if (!delimiters || !state) return nullptr;
    return strtok_r(text, delimiters, state);
}

int SVC1_Info(int item, char *buffer, size_t size) {
    if (!buffer || size == 0) return -1;
    std::string value;
    if (item == 5) {
        uid_t uid = geteuid();
        struct passwd entry;
        struct passwd *found = nullptr;
        char scratch[4096];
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
        for (char &c : value)
            if (!isalnum(static_cast<unsigned char>(c)) && c != '-' && c != '_' && c != '.') c = '_';
    } else {
        return -1;
    }
    size_t n = value.size() < size - 1 ? value.size() : size - 1;
    memcpy(buffer, value.data(), n);
    buffer[n] = '\0';
    return 0;
}
