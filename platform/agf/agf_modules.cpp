// Extension modules and the operations log.
#include "agf_modules.h"

#include "afx.h"
#include "agf_framework.h"
#include "agf_rcmd.h"
#include "ygb_module.h"
#include "yrp.h"
#include "ywn.h"
#include "ywn_files.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <mutex>
#include <string>
#include <vector>

namespace agf {
namespace {

// A module gets a record here only after it was loaded, its cnt1entd returned 0 and it was found
// under its listed name.
struct Module {
    std::string name;
    // The stop does not close this handle, so the module's code stays mapped after XFRXSTOP.
    void *handle = nullptr;
    // True only after XFRXINIT returned 0; the stop calls XFRXSTOP for such modules alone.
    bool started = false;
};

// Guards all the state below and is held for the whole of load, start and stop, so a status query
// waits while a registration is in progress. It is not recursive: module code called under it must
// not call back into these functions on the same thread.
std::mutex g_mutex;
std::vector<Module> g_modules;
bool g_serverStarted = false;
bool g_registered = false;
// The registration, the state query and the unregistering all pass this same address and g_entry,
// so neither may change while the node is registered.
YRP_SockAddr g_broker{};
uint32_t g_brokerLen = 0;
YRP_LbEntry g_entry{};
bool g_remoteCommands = false;
std::string g_hub; // AGF_HUB_HOST once the node's registration began

// What a failed registration's status means to the user, and what to do.
std::string registrationProblem(uint32_t st)
{
    // Ten characters and the terminating null need 11 bytes.
    char hex[16];
    std::snprintf(hex, sizeof hex, "0x%08X", st);
    const char *why = "";
    switch (st) {
    case YRP_S_COMM_FAILURE: why = "no connection to the broker (is the hub up at that address?)"; break;
    case YRP_S_TLS: why = "the TLS handshake failed (check YRP_CA_FILE, YRP_CERT_FILE, YRP_KEY_FILE and the hub's certificate)"; break;
    case YRP_S_NOT_TRUSTED: why = "the broker refused this node (its certificate's CN must be the node's name and be in the hub's YRP_TRUSTED_PEERS)"; break;
    case YRP_S_SERVER_BUSY: why = "the broker took no connection in time"; break;
    case YRP_S_BAD_ADDRESS: why = "the address cannot be resolved"; break;
    default: why = "the registration failed"; break;
    }
    return std::string(why) + ", status " + hex;
}
// The transfer feature and the remote-command feature (the hub's remote-command table).
constexpr char kTransferAffinity[] = "0000000000000000000000000000000000000300000";

std::vector<std::string> moduleNames(const char *list)
{
    // The loop has no end condition because the terminating null must first act as a separator and
    // flush the last name. Empty names are dropped, so "a, b,,c" gives a, b and c.
    std::vector<std::string> names;
    std::string cur;
    for (const char *p = list;; ++p) {
        if (*p == '\0' || *p == ',' || *p == ' ' || *p == '\t') {
            if (!cur.empty()) names.push_back(cur);
            cur.clear();
            if (*p == '\0') break;
        } else {
            cur += *p;
        }
    }
    return names;
}

// The runtime's server and, with a hub host, the node's entry at its broker.
void startRuntime()
{
    // The caller holds g_mutex. Each step that succeeds sets its own flag, so an early return
    // leaves exactly what stopExtensionModules has to undo.
    TRC1_FUNCTION();
    char bound[128] = {0};
    uint32_t st = 0;
    const char *listen = SVC1_GetEnv("YRP_LISTEN", nullptr);
    // A certificate the hub refuses leaves the node unregistered: said at start, not only in
    // the trace (the agent's own tables still serve).
    char certError[1024] = "";
    if (YRP_CheckOwnCertificate(nullptr, certError, sizeof certError, nullptr, 0) != 0) {
        TRC1(TRC1_ERROR, "the transfer runtime's certificate: %s", certError);
        std::fprintf(stderr, "the transfer runtime's certificate: %s\n", certError);
    }
    // bound receives the address actually in use, which is later turned into the address of the
    // node's entry at the broker.
    YRP_ServerStart(listen ? listen : "tls:#127.0.0.1[0]", bound, sizeof bound, &st);
    if (st != 0) {
        TRC1(TRC1_ERROR, "the RPC server cannot start: status 0x%08X", st);
        return;
    }
    // Set before the hub is looked at, so that the server is stopped later even when no hub is set
    // or its address is bad.
    g_serverStarted = true;
    TRC1_ALWAYS("the RPC server listens at %s", bound);
    char hub[256] = {0};
    AFX_GetCurrentHBXHost(hub, sizeof hub);
    if (hub[0] == '\0') return;
    socket__from_name(0, hub, static_cast<uint32_t>(std::strlen(hub)), 0, &g_broker, &g_brokerLen, &st);
    if (st != 0) {
        TRC1(TRC1_ERROR, "AGF_HUB_HOST <%s> is no broker address: status 0x%08X", hub, st);
        return;
    }
    // Remote commands, for the runtime's trusted peers (the hub), while a hub is set.
    registerRemoteCommands(&st);
    // A failure here does not end the start: the node still registers, and the clear flag keeps
    // the stop from unregistering an interface that was never there.
    if (st != 0) TRC1(TRC1_ERROR, "the remote-command interface cannot be registered: status 0x%08X", st);
    g_remoteCommands = st == 0;
    // Clears what an earlier start left in the entry.
    std::memset(&g_entry, 0, sizeof g_entry);
    socket__from_name(0, bound, static_cast<uint32_t>(std::strlen(bound)), 0, &g_entry.addr, &g_entry.addr_len, &st);
    std::snprintf(g_entry.annotation, sizeof g_entry.annotation, "%s", AFX_GetOriginnode());
    // The node's product, version and an affinity mask holding the transfer and remote-command
    // features.
    std::snprintf(g_entry.attributes, sizeof g_entry.attributes, "PRODUCT=%s;VERSION=%s;AFFINITY=%s",
                  AFX_GetProductName(), kFrameworkVersion, kTransferAffinity);
    lb__register(&g_broker, g_brokerLen, &g_entry, 1, &st);
    YRP_LbRegistration state{};
    // A failed first attempt may still be repeated in the background, so the result of
    // lb__register alone does not tell whether the entry is in use.
    bool renewing = YRP_LbRegistrationState(&g_broker, &g_entry, &state) == 1;
    // Also true while a failed registration is being retried, so that the stop unregisters that
    // entry too.
    g_registered = renewing || st == 0;
    // Set whether or not the registration worked: from here on the status line reports this hub
    // instead of none.
    g_hub = hub;
    if (st != 0) {
        TRC1(TRC1_ERROR, "the node %s cannot register at the broker %s: status 0x%08X", g_entry.annotation, hub, st);
        // Standard error too: an agent started before its hub must say why it is not reachable.
        std::fprintf(stderr,
                     "the node %s is not registered at the broker %s (AGF_HUB_HOST): %s; %s (agfctl status shows "
                     "its state)\n",
                     g_entry.annotation, hub, registrationProblem(st).c_str(),
                     renewing ? "it tries again, pausing at most 5 s between attempts"
                                  : "it does not try again: no thread for the renewal");
        return;
    }
    TRC1_ALWAYS("the node %s is registered at the broker %s", g_entry.annotation, hub);
}

} // namespace

std::string hubRegistrationLine()
{
    // The answer is one key, a tab and a value, as the status verb expects. It comes from the live
    // renewal state if there is one, otherwise from what the start recorded.
    std::lock_guard<std::mutex> g(g_mutex);
    if (g_hub.empty()) return "hub\tnone (AGF_HUB_HOST unset or no transfer module started)";
    YRP_LbRegistration state{};
    if (YRP_LbRegistrationState(&g_broker, &g_entry, &state) != 1)
        return "hub\t" + g_hub + (g_registered ? " registered once, not renewed" : " not registered, not renewed");
    char line[512];
    // The renewal time is rounded up to whole seconds, so 1500 ms shows as 2 s and 1 ms as 1 s;
    // the retry time keeps tenths, so 1500 ms shows as 1.5 s.
    if (state.registered)
        std::snprintf(line, sizeof line, "hub\t%s registered, renewed in %u s", g_hub.c_str(), (state.next_ms + 999) / 1000);
    else
        std::snprintf(line, sizeof line, "hub\t%s not registered: %s after %u attempts, next in %.1f s", g_hub.c_str(),
                      registrationProblem(state.status).c_str(), state.failures, state.next_ms / 1000.0);
    return line;
}

// Must run before startExtensionModules, which walks the list filled here. A module that fails any
// step is traced and skipped, and the rest are still tried.
void loadExtensionModules()
{
    TRC1_FUNCTION();
    const char *list = SVC1_GetEnv("AGF_EXTENSION_MODULES", nullptr);
    if (list == nullptr) return;
    const char *dir = SVC1_GetEnv("AGENT_LIB_DIR", nullptr);
    std::lock_guard<std::mutex> g(g_mutex);
    for (const std::string &name : moduleNames(list)) {
        // A slash would let the name lead out of AGENT_LIB_DIR, or make dlopen take it as a path
        // when that directory is unset.
        if (name.find('/') != std::string::npos) {
            TRC1(TRC1_ERROR, "extension module <%s> is not a file name in AGENT_LIB_DIR", name.c_str());
            continue;
        }
        // Without AGENT_LIB_DIR the bare name goes to dlopen, which then searches the system's
        // library paths.
        std::string file = (dir ? std::string(dir) + "/" : std::string()) + name;
        // RTLD_NOW makes an unresolved function fail here rather than at its first call, and
        // RTLD_LOCAL keeps one module's symbols from satisfying another's.
        void *handle = dlopen(file.c_str(), RTLD_NOW | RTLD_LOCAL);
        if (handle == nullptr) {
            // dlerror clears its message when read, so it is called once and the result kept.
            const char *why = dlerror();
            TRC1_ALWAYS("extension module %s cannot be loaded: %s", file.c_str(), why ? why : "");
            continue;
        }
        auto entry = reinterpret_cast<int (*)()>(dlsym(handle, "cnt1entd"));
        if (entry == nullptr) {
            TRC1_ALWAYS("extension module %s has no cnt1entd", file.c_str());
            continue;
        }
        int rc = entry();
        if (rc != 0) {
            TRC1_ALWAYS("cnt1entd of extension module %s failed with %d", file.c_str(), rc);
            continue;
        }
        // The start and stop look the module up by this same name, so a record under any other
        // name would be useless to them.
        if (YGB1_FindModule(name.c_str()) == nullptr) {
            TRC1_ALWAYS("extension module %s registered no record of its name", file.c_str());
            continue;
        }
        TRC1_ALWAYS("extension module %s loaded", name.c_str());
        g_modules.push_back(Module{name, handle, false});
    }
}

void startExtensionModules()
{
    TRC1_FUNCTION();
    std::lock_guard<std::mutex> g(g_mutex);
    bool any = false;
    for (Module &m : g_modules) {
        YGB_ModuleFunction init = YGB1_FindEntry(YGB1_FindModule(m.name.c_str()), "XFRXINIT");
        // A module without XFRXINIT stays loaded but never counts as started.
        if (init == nullptr) continue;
        uint32_t rc = init();
        TRC1_ALWAYS("XFRXINIT of %s returned %u", m.name.c_str(), rc);
        m.started = rc == 0;
        any = any || m.started;
    }
    // The runtime starts once, after every module had its XFRXINIT, and not at all if none
    // returned 0.
    if (any) startRuntime();
}

void stopExtensionModules()
{
    TRC1_FUNCTION();
    std::lock_guard<std::mutex> g(g_mutex);
    // The node leaves the broker first and the server stops last, so the modules stop while the
    // server is still up. Each flag is cleared on the way, so a second call finds nothing left to
    // do.
    if (g_registered) {
        uint32_t st = 0;
        lb__unregister(&g_broker, g_brokerLen, &g_entry, &st);
        if (st != 0) TRC1(TRC1_ERROR, "unregistering the node at the broker failed: status 0x%08X", st);
        g_registered = false;
    }
    g_hub.clear();
    if (g_remoteCommands) {
        unregisterRemoteCommands();
        g_remoteCommands = false;
    }
    for (Module &m : g_modules) {
        if (!m.started) continue;
        YGB_ModuleFunction stop = YGB1_FindEntry(YGB1_FindModule(m.name.c_str()), "XFRXSTOP");
        // XFRXSTOP runs as an argument of the trace statement: removing the trace would remove the
        // call. A module without this entry is merely marked as stopped.
        if (stop != nullptr) TRC1_ALWAYS("XFRXSTOP of %s returned %u", m.name.c_str(), stop());
        m.started = false;
    }
    if (g_serverStarted) {
        YRP_ServerStop();
        g_serverStarted = false;
    }
}

} // namespace agf

namespace {

void appendJson(std::string &out, const char *text)
{
    out += '"';
    // Read as unsigned, because a signed char would make bytes from 0x80 up negative and send them
    // to the control-character branch; they are copied unchanged. The text must not be null, which
    // the caller checks.
    for (const unsigned char *p = reinterpret_cast<const unsigned char *>(text); *p; ++p) {
        switch (*p) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        default:
            if (*p < 0x20) {
                char u[8];
                std::snprintf(u, sizeof u, "\\u%04x", *p);
                out += u;
            } else {
                out += static_cast<char>(*p);
            }
        }
    }
    out += '"';
}

} // namespace

extern "C" int ZVAFX_insert_log(const char *msgId, const char *text, const char *component)
{
    TRC1_FUNCTION();
    // Returns 0 only when the whole line was appended; a null argument, an unset log file and a
    // failed write all give -1.
    if (msgId == nullptr || text == nullptr || component == nullptr) return -1;
    const char *file = SVC1_GetEnv("AGF_OPLOG_FILE", nullptr);
    if (file == nullptr || *file == '\0') return -1;
    SVC1_Time now{};
    SVC1_GetTime(&now);
    time_t secs = static_cast<time_t>(now.seconds);
    struct tm tm{};
    // The reentrant form, since many threads may log at once; it gives UTC, which the Z in the
    // stamp states.
    gmtime_r(&secs, &tm);
    char stamp[64];
    std::snprintf(stamp, sizeof stamp, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", tm.tm_year + 1900, tm.tm_mon + 1,
                  tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, static_cast<int>(now.milliseconds));
    // One JSON object per line: appendJson escapes newlines, so a message cannot spread over two
    // records.
    std::string line = "{\"id\":";
    appendJson(line, msgId);
    line += ",\"text\":";
    appendJson(line, text);
    line += ",\"component\":";
    appendJson(line, component);
    line += ",\"time\":\"";
    line += stamp;
    line += "\"}\n";
    // O_NOFOLLOW makes the open fail if the file itself is a symbolic link, and mode 0600 applies
    // only when the file is created here.
    int fd = open(file, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) {
        TRC1(TRC1_ERROR, "the operations log %s cannot be opened: %s", file, std::strerror(errno));
        return -1;
    }
    // The whole line in one write (lines of many threads and processes never mix), or
    // none of it: a line a full disk cut short is taken back.
    const int err = ywn::appendRecord(fd, line);
    close(fd);
    if (err) TRC1(TRC1_ERROR, "the operations log %s: message %s not written: %s", file, msgId, std::strerror(err));
    return err ? -1 : 0;
}

extern "C" int AFX_GetCurrentHBXHost(char *buffer, int size)
{
    // An unset AGF_HUB_HOST is no error: it gives an empty string and 0, which startRuntime reads
    // as no hub.
    if (buffer == nullptr || size <= 0) return -1;
    const char *hub = SVC1_GetEnv("AGF_HUB_HOST", nullptr);
    std::string value = hub ? hub : "";
    // A longer value is cut without notice to leave room for the null: with size 4, "hubhost"
    // gives n = 3 and the buffer holds "hub".
    size_t n = value.size() < static_cast<size_t>(size) ? value.size() : static_cast<size_t>(size) - 1;
    std::memcpy(buffer, value.data(), n);
    buffer[n] = '\0';
    return 0;
}
