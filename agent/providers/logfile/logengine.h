/*
 * LogEngine: the process's one log engine — the WPAP_ entry points of wpap.h bound
 * from the library file the ping provider loads (VYHelper::openLibrary), and the handle of
 * the started engine that every log-monitor group shares.
 *
 * The engine lock (lock()) guards the handle and every engine call made with it.  Besides
 * the handle the engine keeps a start count: each successful start adds one, so a group
 * that records the count under which its table was loaded can tell afterwards whether its
 * table still exists (the same start, and the engine still running) or went with a stop or
 * an all-tables flush.  Handle and count are also readable without the lock.
 */
#ifndef AGENT_PROVIDERS_LOGFILE_LOGENGINE_H
#define AGENT_PROVIDERS_LOGFILE_LOGENGINE_H

#include "returncode.h"
#include "wpap.h"

#include <atomic>
#include <cstdint>
#include <mutex>

struct LogEngineEntryPoints {
    // Required, in the order they are looked for.
    decltype(&WPAP_LoadMetafile) loadMetafile = nullptr;
    decltype(&WPAP_StartCommonProvider) start = nullptr;
    decltype(&WPAP_StopCommonProvider) stop = nullptr;
    decltype(&WPAP_RegisterStatusCallback) registerStatusCallback = nullptr;
    decltype(&WPAP_RegisterDataCallback) registerDataCallback = nullptr;
    // Optional.
    decltype(&WPAP_GetMonitoredFileStatus) getMonitoredFileStatus = nullptr;
    decltype(&WPAP_FreeMonitoredFileInfo) freeMonitoredFileInfo = nullptr;
    decltype(&WPAP_GetLogFileRegExStatistics) getLogFileRegExStatistics = nullptr;
    decltype(&WPAP_FreeLogFileRegexStatistics) freeLogFileRegexStatistics = nullptr;
    decltype(&WPAP_FlushCommonProvider) flushAll = nullptr;
    decltype(&WPAP_FlushCommonProviderTable) flushTable = nullptr;
    decltype(&WPAP_AreAllFileThreadsStarted) areAllFileThreadsStarted = nullptr;
    decltype(&WPAP_AreAllFileThreadsStartedTable) areAllFileThreadsStartedTable = nullptr;
    decltype(&WPAP_WakeUpAllFileThreads) wakeUpAllFileThreads = nullptr;
    decltype(&WPAP_WakeUpAllFileThreadsTable) wakeUpAllFileThreadsTable = nullptr;
    // Forgets where a table's readers stood (a group removed for good).
    decltype(&WPAP_ForgetTablePositions) forgetTablePositions = nullptr;
    // Ends each burst of records with a callback: the groups pass a burst's rows on together.
    decltype(&WPAP_RegisterBurstEndCallback) registerBurstEndCallback = nullptr;
};

class LogEngine {
public:
    LogEngine() = delete;

    // vevHandleLock: held around the handle and every call made with it.
    static std::mutex &lock();

    // Loads the application's engine library and resolves its entry points (engine lock
    // held): OBJECT_ACTIVE when the five required ones were found, MISSING_LIBRARY when the
    // library does not load, CALLBACK_REGISTRATION_ERROR at the first required one missing
    // (error traces name the library or the entry point).  Found entry points replace the
    // process's table only when all required ones are there, and not while an engine started
    // from another library runs (its handle goes with its own entry points).
    static PERF_OBJECT_ERROR_CODE bind(const char *applicationName);
    // The bound entry points (all null before a successful bind); read with the lock held.
    static const LogEngineEntryPoints &entries();

    // The running engine's handle, null when none runs.
    static void *handle() { return handle_.load(); }
    // Successful starts so far.
    static uint64_t startCount() { return starts_.load(); }
    // With the lock held: WPAP_StartCommonProvider (mode 2); a start that succeeds counts.
    static int start();
    // With the lock held: stops a running engine (result not used) and forgets its handle.
    static void stop();
    // With the lock held: the all-tables flush, which also ends the engine.
    static int flushAll();
    // For tests: an engine of the caller's own (entry points and a running handle) in place
    // of a loaded library; a running engine is stopped first.
    static void install(const LogEngineEntryPoints &entries, void *handle);
    // A table loaded under this start count is still in the engine.
    static bool holdsTablesOf(uint64_t start) { return handle() != nullptr && startCount() == start; }

private:
    static std::atomic<void *> handle_;
    static std::atomic<uint64_t> starts_;
};

#endif
