/*
 * What the sources of the socket server (cps_*.cpp) and of the provider server
 * (customprovider*.cpp) share; not part of the folder's interface.
 */
#ifndef AGENT_PROVIDERS_SOCKET_SOCKETPROVIDER_INTERNAL_H
#define AGENT_PROVIDERS_SOCKET_SOCKETPROVIDER_INTERNAL_H

#include "cps_socket.h"

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <string>

namespace socketprovider {

inline bool startsWith(const char *text, const char *prefix) { return strncmp(text, prefix, strlen(prefix)) == 0; }

inline const char *textOr(const char *text, const char *fallback) { return text != nullptr ? text : fallback; }

constexpr size_t TRACE_LIMIT = 4096;

// A trace-sized, masked view of received text.
inline std::string traceText(const char *text, size_t length) {
    std::string masked = maskForTrace(text, std::min(length, TRACE_LIMIT));
    if (length > TRACE_LIMIT) masked += "...";
    return masked;
}

// Writes an audit record of the custom data provider when the audit library is loaded: the
// format's one argument is the text when given, else the number.
void writeAudit(const char *messageId, const char *action, const char *format, const char *argument, int number = 0);

} // namespace socketprovider

#endif
