/*
 * Keeps one table of engine functions and one engine handle for the whole process and changes them
 * together. bind fills a local table from a library and publishes it only when it is complete;
 * start, stop and flushAll then call through that table and store the resulting handle. Nothing
 * here takes the engine lock itself, so callers hold lock() around these calls. Without a bound
 * table start returns an error and stop does nothing. Handle and start count are atomics, so they
 * can also be read without the lock.
 */
#include "logengine.h"

#include "utilities.h"
#include "vyhelper.h"
#include "ywn.h"

std::atomic<void *> LogEngine::handle_{nullptr};
std::atomic<uint64_t> LogEngine::starts_{0};

namespace {

LogEngineEntryPoints boundEntries;
// The library the entry points came from (null for an engine a test installed).
void *boundLibrary = nullptr;

// The slot's own type picks the cast, so the pointer gets the signature declared for that entry. A
// missing symbol leaves null in the slot.
template <typename F> bool resolveEntry(void *library, const char *name, F &slot) {
    slot = reinterpret_cast<F>(Utilities::getLibSymbol(library, name));
    return slot != nullptr;
}

} // namespace

std::mutex &LogEngine::lock() {
    static std::mutex vevHandleLock;
    return vevHandleLock;
}

const LogEngineEntryPoints &LogEngine::entries() { return boundEntries; }

PERF_OBJECT_ERROR_CODE LogEngine::bind(const char *applicationName) {
    TRC1_FUNCTION();
    void *library = VYHelper::openLibrary(applicationName);
    if (!library) return MISSING_LIBRARY;
    // Collected locally, so an early return for a missing required entry leaves the table in use
    // untouched.
    LogEngineEntryPoints found;
// The symbol is turned into text for both the lookup and the trace. The return inside leaves bind
// itself, so the first missing entry ends the search.
#define LOGENGINE_REQUIRE(field, symbol)                                                                         \
    if (!resolveEntry(library, #symbol, found.field)) {                                                        \
        TRC1(TRC1_ERROR, "Failed to find " #symbol " in %s", VYHelper::libraryName(applicationName).c_str()); \
        return CALLBACK_REGISTRATION_ERROR;                                                                    \
    }
    LOGENGINE_REQUIRE(loadMetafile, WPAP_LoadMetafile)
    LOGENGINE_REQUIRE(start, WPAP_StartCommonProvider)
    LOGENGINE_REQUIRE(stop, WPAP_StopCommonProvider)
    LOGENGINE_REQUIRE(registerStatusCallback, WPAP_RegisterStatusCallback)
    LOGENGINE_REQUIRE(registerDataCallback, WPAP_RegisterDataCallback)
#undef LOGENGINE_REQUIRE
    resolveEntry(library, "WPAP_GetMonitoredFileStatus", found.getMonitoredFileStatus);
    // Results are ignored for the optional entries, so users must test a pointer for null before
    // calling it, as flushAll does.
    resolveEntry(library, "WPAP_FreeMonitoredFileInfo", found.freeMonitoredFileInfo);
    resolveEntry(library, "WPAP_GetLogFileRegExStatistics", found.getLogFileRegExStatistics);
    resolveEntry(library, "WPAP_FreeLogFileRegexStatistics", found.freeLogFileRegexStatistics);
    resolveEntry(library, "WPAP_FlushCommonProvider", found.flushAll);
    resolveEntry(library, "WPAP_FlushCommonProviderTable", found.flushTable);
    resolveEntry(library, "WPAP_AreAllFileThreadsStarted", found.areAllFileThreadsStarted);
    resolveEntry(library, "WPAP_AreAllFileThreadsStartedTable", found.areAllFileThreadsStartedTable);
    resolveEntry(library, "WPAP_WakeUpAllFileThreads", found.wakeUpAllFileThreads);
    resolveEntry(library, "WPAP_WakeUpAllFileThreadsTable", found.wakeUpAllFileThreadsTable);
    resolveEntry(library, "WPAP_ForgetTablePositions", found.forgetTablePositions);
    resolveEntry(library, "WPAP_RegisterBurstEndCallback", found.registerBurstEndCallback);
    // A running engine's handle is only good with its own library's entry points: a group of
    // another application's library loads into the running engine until it stops.
    if (handle_.load() != nullptr && library != boundLibrary) {
        TRC1(TRC1_ERROR, "The log engine of another library runs: %s is not bound while it runs",
             VYHelper::libraryName(applicationName).c_str());
        // Reported as success although nothing was replaced: the caller goes on with the running
        // engine and its table.
        return OBJECT_ACTIVE;
    }
    // The library stays loaded for the life of the process.
    boundEntries = found;
    boundLibrary = library;
    return OBJECT_ACTIVE;
}

int LogEngine::start() {
    if (!boundEntries.start) return WPAP_RC_ERROR;
    void *started = nullptr;
    const int rc = boundEntries.start(&started, 2);
    if (rc == 0 && started) {
        handle_.store(started);
        starts_.fetch_add(1);
    }
    // A return code of 0 without a handle counts as an error. On failure the stored handle and the
    // count stay as they were.
    return rc == 0 && !started ? WPAP_RC_ERROR : rc;
}

void LogEngine::stop() {
    TRC1_FUNCTION();
    void *running = handle_.load();
    if (!running || !boundEntries.stop) return;
    TRC1(TRC1_DETAIL, "Stopping the log engine");
    boundEntries.stop(running);
    // The count stays unchanged; the null handle alone makes holdsTablesOf false. A table loaded
    // under count 3 stays invalid after the next start, which makes the count 4.
    handle_.store(nullptr);
}

int LogEngine::flushAll() {
    // The entry takes the address of a plain pointer, so it gets a local copy. If the entry is
    // missing, the same handle is stored back and an error returned.
    void *running = handle_.load();
    const int rc = boundEntries.flushAll ? boundEntries.flushAll(&running) : WPAP_RC_ERROR;
    // The all-tables flush ends the engine and clears the handle it was given.
    handle_.store(running);
    return rc;
}

void LogEngine::install(const LogEngineEntryPoints &entries, void *handle) {
    // A running engine goes first: its threads would otherwise go on calling back.
    if (void *running = handle_.load(); running != nullptr && boundEntries.stop) boundEntries.stop(running);
    boundEntries = entries;
    // Null matches no loaded library, so bind leaves the installed entries in place while this
    // engine's handle is set.
    boundLibrary = nullptr;
    handle_.store(handle);
    // Counted like a start, so tables recorded under an earlier count are not taken for tables of
    // this engine.
    starts_.fetch_add(1);
}
