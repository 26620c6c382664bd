// The log engine's traces: written through the host's trace facility when the host exports
// it (TRC1_Sync and TRC1_Printf, found by name at run time, never linked), else to standard
// error when WPAP_TRACE is set (errors; a value containing "DETAIL" adds detail traces).
#ifndef PLATFORM_WPA_LOGENGINETRACE_H
#define PLATFORM_WPA_LOGENGINETRACE_H

#include "../ywn/ywn.h"

namespace wpalog_engine {

void traceLine(TRC1_Descriptor &descriptor, unsigned traceClass, int line, const char *format, ...)
    __attribute__((format(printf, 4, 5)));

} // namespace wpalog_engine

// One descriptor per engine function, declared at its start.
#define WPALOG_TRACE_FUNCTION() static TRC1_Descriptor wpalog_trace_ = {__func__, __FILE__, 0u, 0u}
#define WPALOG_ERROR(...) ::wpalog_engine::traceLine(wpalog_trace_, TRC1_ERROR, __LINE__, __VA_ARGS__)
#define WPALOG_DETAIL(...) ::wpalog_engine::traceLine(wpalog_trace_, TRC1_DETAIL, __LINE__, __VA_ARGS__)

#endif
