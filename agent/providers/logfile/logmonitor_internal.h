/*
 * What the sources of the log-monitor query class (logmonitor*.cpp) share; not part of the
 * folder's interface.
 */
#ifndef AGENT_PROVIDERS_LOGFILE_LOGMONITOR_INTERNAL_H
#define AGENT_PROVIDERS_LOGFILE_LOGMONITOR_INTERNAL_H

#include "logmonitorqueryclass.h"
#include "vyclientclass.h"

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <string>

namespace logmonitor {

// Engine callbacks running now: shutdown waits for them after stopping the engine.
// The count changes atomically; only the callback that ends the last one takes the mutex
// to wake the waiter, which looks at the count under the mutex.
struct EngineCallbacksInFlight {
    std::mutex mutex;
    std::condition_variable done;
    std::atomic<int> count{0};
};
inline EngineCallbacksInFlight &engineCallbacksInFlight() {
    static auto *inFlight = new EngineCallbacksInFlight(); // never destroyed, as the hash
    return *inFlight;
}
class EngineCallbackScope {
public:
    EngineCallbackScope() { engineCallbacksInFlight().count.fetch_add(1); }
    ~EngineCallbackScope() {
        EngineCallbacksInFlight &inFlight = engineCallbacksInFlight();
        if (inFlight.count.fetch_sub(1) == 1) {
            std::lock_guard<std::mutex> guard(inFlight.mutex);
            inFlight.done.notify_all();
        }
    }
    EngineCallbackScope(const EngineCallbackScope &) = delete;
    EngineCallbackScope &operator=(const EngineCallbackScope &) = delete;
};

// "y"/"Y" first.
inline bool settingSaysYes(const char *value) { return value && (value[0] == 'y' || value[0] == 'Y'); }
inline bool settingSaysNo(const char *value) { return value && (value[0] == 'n' || value[0] == 'N'); }

inline bool isLineBlank(char c) { return c == ' ' || c == '\t'; }

// Past the blanks and the run of legal name characters that follow from.
inline size_t endOfNameRun(const std::string &text, size_t from) {
    while (from < text.size() && isLineBlank(text[from])) ++from;
    while (from < text.size() && isLegalNameChar(text[from])) ++from;
    return from;
}

inline int64_t wallSeconds() { return static_cast<int64_t>(queryClock().wallTime().tv_sec); }

inline bool startsWith(const char *text, const char *prefix) { return strncmp(text, prefix, strlen(prefix)) == 0; }

} // namespace logmonitor

#endif
