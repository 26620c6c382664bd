// The trace facility: its specification (YWN_TRC1: class words, "(UNIT:prefix CLASS ...)"
// terms, "> path"), the flags each function's descriptor takes from it, and the TRC1_ entries
// that write lines.
#include "ywn_trace_internal.h"

#include <atomic>
#include <cctype>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <vector>

namespace ywn {

// Turns the trace specification into one shared configuration and decides which classes each
// function's descriptor may write. A configuration run parses the text, opens the output, marks
// the facility configured and then raises the generation, under the trace mutex. TRC1_Sync
// compares a descriptor's generation with the global one and works its flags out again when they
// differ. The writers build their text without the lock and take the mutex only to emit the
// finished line. TRC1_Set stacks the earlier specification as text, and TRC1_Restore parses it
// anew.
std::string traceVariable(const char *name) {
    std::shared_lock<std::shared_mutex> g(SVC1_EnvironmentLock());
    const char *v = getenv(name);
    return v ? v : "";
}

std::string &componentName() {
    static std::string name;
    return name;
}

std::mutex &traceMutex() {
    static std::mutex m;
    return m;
}
TraceConfig &config() {
    static TraceConfig c;
    return c;
}

namespace {

std::vector<std::string> &specStack() {
    static std::vector<std::string> s;
    return s;
}
// Set once the configuration and output are in place and never cleared, so ensureConfigured can
// skip the mutex from then on.
std::atomic<bool> configured{false};

} // namespace

// 0 means "no class word": parseSpec ignores such a word, while runtimeDebugOf takes it as a
// request for every class.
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

namespace {

// Parses a specification into cfg; the caller holds the trace mutex.
void parseSpec(const std::string &raw, TraceConfig &cfg) {
    // The reset drops units and path of the previous configuration. It would also empty raw if
    // that were cfg.spec itself, so callers pass a separate string.
    cfg = TraceConfig{};
    cfg.spec = raw;
    std::string spec = raw;
    // The first '>' ends the class words and the rest is the path, blanks inside included: "ERROR
    // > /tmp/a b" gives the path "/tmp/a b".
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
            // A term without its closing parenthesis runs to the end of the specification.
            size_t close = spec.find(')', i);
            std::string body = spec.substr(i + 1, close == std::string::npos ? std::string::npos : close - i - 1);
            i = close == std::string::npos ? spec.size() : close + 1;
            // UNIT:prefix CLASS ...
            size_t colon = body.find(':');
            if (colon == std::string::npos) continue;
            std::string rest = body.substr(colon + 1);
            size_t sp = rest.find_first_of(" \t");
            // "(UNIT:dp_ FLOW ERROR)" gives the prefix "dp_" and both classes. With a blank right
            // after the colon the prefix is empty, and flagsFor then matches every function.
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
            // NONE clears only the global classes named before it: "ERROR NONE FLOW" leaves FLOW,
            // and unit terms keep theirs.
            if (lower(word) == "none") {
                cfg.globalFlags = 0;
                any = true;
            } else if (unsigned c = classOf(word)) {
                cfg.globalFlags |= c;
                any = true;
            }
        }
    }
    // Only an empty specification falls back to errors; a lone "> path" leaves the global flags at
    // 0.
    if (!any && trim(spec).empty() && raw.empty()) cfg.globalFlags = TRC1_ERROR;
}

} // namespace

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
        // One unknown word outweighs the others: "flow y" gives every class, not just FLOW.
        if (c == 0) return TRC1_ALL;
        f |= c;
        j = k;
    }
    return f;
}

// The first call takes the initial ~0u to 0 and therefore adds once more, giving 1. The release
// order pairs with the acquire load in TRC1_Sync.
void bumpGeneration() {
    // 0 is reserved for "never synced".
    if (__atomic_add_fetch(&TRC1_Generation, 1u, __ATOMIC_RELEASE) == 0u)
        __atomic_add_fetch(&TRC1_Generation, 1u, __ATOMIC_RELEASE);
}

void configureLocked(const std::string &spec) {
    static bool runtimeDebugRead = false;
    // YRP_DEBUG is read at the first configuration only; later ones keep its flags.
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
    // Another thread may have configured while this one waited for the mutex. Relaxed order is
    // enough here, since the mutex already orders the two.
    if (configured.load(std::memory_order_relaxed)) return;
    configureLocked(traceVariable("YWN_TRC1"));
}

namespace {

unsigned flagsFor(const TRC1_Descriptor *d) {
    const TraceConfig &c = config();
    unsigned f = c.globalFlags;
    // Without unit terms or runtime flags the names cannot matter, so the lower-casing is skipped.
    if (c.units.empty() && runtimeDebugFlags() == 0) return f;
    std::string fn = lower(d->function ? d->function : "");
    std::string file = d->file ? d->file : "";
    if (size_t s = file.rfind('/'); s != std::string::npos) file = file.substr(s + 1);
    file = lower(file);
    // A unit matches by the start of the function name or of the file's base name, and only adds
    // to the global classes.
    for (const Unit &u : c.units)
        if (fn.compare(0, u.prefix.size(), u.prefix) == 0 || file.compare(0, u.prefix.size(), u.prefix) == 0)
            f |= u.flags;
    if (file.compare(0, 3, "yrp") == 0) f |= runtimeDebugFlags();
    return f;
}

void writeLine(const TRC1_Descriptor *d, int line, const char *text) {
    // Formatting stays outside the mutex to keep the lock short, so lines of different threads may
    // be written slightly out of time order.
    const std::string record = formatLine(d->function, line, text);
    std::lock_guard<std::mutex> g(traceMutex());
    emitLocked(record);
}

} // namespace

} // namespace ywn

using namespace ywn;

extern "C" {

// Before the first configuration it holds a value that no descriptor holds.
unsigned TRC1_Generation = ~0u;

void TRC1_Sync(TRC1_Descriptor *d) {
    ensureConfigured();
    // Read before the flags: if the configuration changes in between, newer flags get the older
    // generation and the next call syncs again. The other order could mark stale flags as current.
    unsigned g = __atomic_load_n(&TRC1_Generation, __ATOMIC_ACQUIRE);
    if (__atomic_load_n(&d->generation, __ATOMIC_ACQUIRE) == g) return;
    unsigned f;
    {
        std::lock_guard<std::mutex> lk(traceMutex());
        f = flagsFor(d);
    }
    __atomic_store_n(&d->flags, f, __ATOMIC_RELAXED);
    // Stored last with release order, so a thread that sees this generation also sees the flags.
    __atomic_store_n(&d->generation, g, __ATOMIC_RELEASE);
}

void TRC1_Printf(TRC1_Descriptor *d, int line, const char *fmt, ...) {
    char buf[2048];
    va_list ap;
    va_start(ap, fmt);
    int n = vsnprintf(buf, sizeof buf, fmt, ap);
    va_end(ap);
    if (n < 0) return;
    // n excludes the terminator: 2047 characters still fit, 2048 go to the heap copy.
    if (static_cast<size_t>(n) < sizeof buf) {
        writeLine(d, line, buf);
        return;
    }
    std::string big(static_cast<size_t>(n) + 1, '\0');
    // The first vsnprintf used up ap, so it has to be started again.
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
        // Each 16 bytes start a row with their offset: 20 bytes give rows 0000 and 0010, and a
        // length of 0 leaves the title line alone.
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
    // The caller owns the copy and releases it with free.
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
    // Copied before the pop, which destroys the stacked string.
    std::string prev = specStack().back();
    specStack().pop_back();
    configureLocked(prev);
    return 0;
}

// Leaves the stack alone, so a later TRC1_Restore still returns to the specification stacked last.
void TRC1_Reconfigure(void) {
    std::lock_guard<std::mutex> g(traceMutex());
    configureLocked(traceVariable("YWN_TRC1"));
}

int SVC1_Main(int *argc, char **argv, const char *component) {
    (void)argc;
    {
        // The name must be set before the reconfiguration, which may put it into the log file's
        // name. The block gives up the mutex first, because TRC1_Reconfigure locks it again.
        std::lock_guard<std::mutex> g(traceMutex());
        componentName() = component ? component : "";
        // The base name of argv[0] wins over component when there is one.
        if (argv && argv[0]) {
            const char *p = strrchr(argv[0], '/');
            componentName() = p ? p + 1 : argv[0];
        }
    }
    TRC1_Reconfigure();
    return 0;
}

const char *SVC1_ComponentName(void) { return componentName().c_str(); }

} // extern "C"
