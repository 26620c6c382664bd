/*
 * Filters each trace by its class, formats it into a stack buffer, and passes the finished text to
 * the host's printf or to standard error. The choice between the two is made once per process and
 * shared by all later calls.
 */
#include "logenginetrace.h"

#include <dlfcn.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace wpalog_engine {
namespace {

using TraceSyncFunction = void (*)(TRC1_Descriptor *);
using TracePrintfFunction = void (*)(TRC1_Descriptor *, int, const char *, ...);

struct HostTrace {
    TraceSyncFunction sync = nullptr;
    TracePrintfFunction printf = nullptr;
    unsigned stderrClasses = 0; // without the host's facility: what goes to standard error
};

// Resolved once, on the first trace: the host has exported its facility by then or never.
const HostTrace &hostTrace() {
    static const HostTrace resolved = [] {
        HostTrace found;
        found.sync = reinterpret_cast<TraceSyncFunction>(dlsym(RTLD_DEFAULT, "TRC1_Sync"));
        found.printf = reinterpret_cast<TracePrintfFunction>(dlsym(RTLD_DEFAULT, "TRC1_Printf"));
        // One function without the other counts as neither, so a non-null printf also vouches for
        // sync.
        if (!found.sync || !found.printf) {
            found.sync = nullptr;
            found.printf = nullptr;
            // An empty value still counts as set and enables errors.
            if (const char *setting = getenv("WPAP_TRACE")) {
                found.stderrClasses = TRC1_ERROR;
                if (strstr(setting, "DETAIL")) found.stderrClasses |= TRC1_DETAIL;
            }
        }
        return found;
    }();
    return resolved;
}

} // namespace

void traceLine(TRC1_Descriptor &descriptor, unsigned traceClass, int line, const char *format, ...) {
    const HostTrace &host = hostTrace();
    if (host.printf) {
        // Sync runs before the flags are read, so the test sees whatever it stored there; a
        // disabled class returns before any formatting.
        host.sync(&descriptor);
        if ((__atomic_load_n(&descriptor.flags, __ATOMIC_RELAXED) & traceClass) == 0u) return;
    } else if ((host.stderrClasses & traceClass) == 0u) {
        return;
    }
    // Longer text is cut to 2047 bytes plus the terminating NUL.
    char text[2048];
    va_list arguments;
    va_start(arguments, format);
    vsnprintf(text, sizeof text, format, arguments);
    va_end(arguments);
    // The text goes through "%s" so that a percent sign in it is not read as a conversion.
    if (host.printf)
        host.printf(&descriptor, line, "%s", text);
    else
        fprintf(stderr, "wpap %s:%d %s\n", descriptor.function, line, text);
}

} // namespace wpalog_engine
