// The engine's readiness polls.  Kept apart from the engine's objects so that a test build of
// the engine whose polls never answer ready (WPALOG_NEVER_READY) links the same objects with
// this one file compiled again.
#include "logengine.h"
#include "wpaexport.h"
#include "wpap.h"

namespace {

int answer(void *handle, const char *tableName) {
    int rc = wpalog_engine::readiness(handle, tableName);
#ifdef WPALOG_NEVER_READY
    if (rc != WPAP_RC_INVALID_HANDLE) rc = 0;
#endif
    return rc;
}

} // namespace

WPA_EXPORT int WPAP_AreAllFileThreadsStarted(void *handle) { return answer(handle, nullptr); }

WPA_EXPORT int WPAP_AreAllFileThreadsStartedTable(void *handle, const char *tableName) {
    // No table named: only whether the handle is an engine's.
    if (!tableName)
        return wpalog_engine::readiness(handle, nullptr) == WPAP_RC_INVALID_HANDLE ? WPAP_RC_INVALID_HANDLE : 0;
    return answer(handle, tableName);
}
