// A log-monitor group's engine table: the first collection, the reset and its completion on
// the reset job, the metafile handed to the engine, the wait for the table to be ready, and
// the engine's status records.
#include "logmonitorqueryclass.h"

#include "configmap.h"
#include "cstringhelpers.h"
#include "logengine.h"
#include "logmonitor_internal.h"
#include "metadata.h"
#include "metric.h"
#include "nvqemitter.h"
#include "resultmetric.h"
#include "rwgconfig.h"
#include "rwgformat.h"
#include "threadstart.h"
#include "utf8string.h"
#include "utilities.h"
#include "ywn.h"

#include <dirent.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <unordered_map>
#include <vector>


using logmonitor::endOfNameRun;
using logmonitor::wallSeconds;

namespace {

// Shared by all log-monitor groups of the process and atomic, because setEngineWaits can change
// them while another thread is in a reset. This one is the pause before a metafile goes to an
// engine that was already running.
std::atomic<int64_t> engineStartedPauseMs{1000};
// Longest single pause between two readiness polls; waitUntilReady shortens it when less time is
// left.
std::atomic<int64_t> readyPollStageMs{3000};

constexpr int kDefaultReadyTimeoutSeconds = 60;

} // namespace

// ---- life cycle ------------------------------------------------------------------------------

void LogMonitorQueryClass::firstCollectDataInit() {
    TRC1_SCOPE();
    std::lock_guard<std::recursive_mutex> init(initLock_);
    // The exchange lets one caller through and turns later ones away. completeReset clears the
    // flag again when the table does not become ready, so the next collection makes a new attempt.
    if (firstCollectionDone_.exchange(true)) return;
    const AttributeGroupMeta *meta = getAttributeGroupMeta();
    // A subnode type's template is not a real source; its copies collect instead. The flag stays
    // set, so later collections of the template return at the test above.
    if (meta && meta->subnodeType() && !isSubnodeCopy()) {
        TRC1(TRC1_DETAIL, "not starting subnode type %s template for attribute group %s", meta->subnodeType(),
             perfObjectName_.c_str());
        return;
    }
    reset();
    if (getObjectStatus() != PERF_OBJECT_INACTIVE && !isPureEventBased()) setRowTimeStamp(wallSeconds());
}

// First half of a reset: it flushes the loaded table and leaves completeReset for later, when the
// flush has been accepted. With nothing loaded there is nothing to wait for, and completeReset
// runs directly from here.
void LogMonitorQueryClass::reset() {
    TRC1_SCOPE();
    shutdownExternalProcesses();
    std::lock_guard<std::recursive_mutex> init(initLock_);
    int rc = 0;
    {
        std::lock_guard<std::mutex> engine(LogEngine::lock());
        const LogEngineEntryPoints &entries = LogEngine::entries();
        // A table that went with the engine is not flushed: there is nothing left of it.
        const bool loaded = isMetafileLoaded();
        // The flush of a single table is preferred because it leaves other groups alone. With
        // neither flush available the method returns before any state changes, so the loaded table
        // goes on as it was.
        if (loaded && !entries.flushTable) {
            if (!entries.flushAll) {
                TRC1(TRC1_ERROR, "The log engine library supports neither flush: reset of %s ignored",
                     perfObjectName_.c_str());
                return;
            }
            TRC1(TRC1_ERROR, "WARNING: the log engine flushes all tables together: every log group restarts");
        }
        if (loaded) {
            rc = entries.flushTable ? entries.flushTable(LogEngine::handle(), tableName_.c_str())
                                    : LogEngine::flushAll();
            if (rc == 0) resetPendingCompletion_.store(true);
        }
    }
    // An unknown table is as good as flushed, so that code goes on to the completion below. Any
    // other failure leaves the group inactive, with its table still marked as loaded.
    if (rc != 0 && rc != WPAP_RC_NO_SUCH_TABLE) {
        TRC1(TRC1_ERROR, "Flush of table %s failed: %d", tableName_.c_str(), rc);
        setPerfObjectStatus(PERF_OBJECT_INACTIVE);
        setPerfErrorCode(COMMON_DATA_PROVIDER_NOT_STARTED);
        return;
    }
    if (rc == WPAP_RC_NO_SUCH_TABLE) TRC1(TRC1_ERROR, "WARNING: the log engine holds no table %s", tableName_.c_str());
    metafileLoaded_.store(false);
    // After an accepted flush the pending flag is set and the completion comes through the reset
    // job. Otherwise rc was 0 without a flush, or the engine had no such table, and the new load
    // can start now.
    if (!resetPendingCompletion_.load()) completeReset();
}

// Read afresh at every wait. A value of 90 gives 90 seconds; an unset variable, text without a
// leading number, zero or a negative value gives the default of 60.
std::chrono::milliseconds LogMonitorQueryClass::readyTimeout() {
    const char *value = SVC1_GetEnv("VEV_DP_LOG_READY_TIMEOUT", nullptr);
    const int seconds = value ? atoi(value) : 0;
    return std::chrono::seconds(seconds > 0 ? seconds : kDefaultReadyTimeoutSeconds);
}

void LogMonitorQueryClass::setEngineWaits(std::chrono::milliseconds startedPause, std::chrono::milliseconds pollStage) {
    engineStartedPauseMs.store(startedPause.count());
    readyPollStageMs.store(pollStage.count());
}

// Builds the text for the engine in three steps: substitute the properties, rename the table for a
// subnode copy, check the source file option. On failure the status and error code are already set
// and *text is unchanged.
bool LogMonitorQueryClass::prepareMetafile(std::string *text) {
    TRC1_FUNCTION();
    const AttributeGroupMeta *meta = getAttributeGroupMeta();
    const char *type = meta ? meta->subnodeType() : nullptr;
    const char *key = getSubnodeKey();
    // Properties come from outside (configuration updates, discovered names): a line end
    // would add directives, a quote inside a quoted option would change options.
    const std::string &group = perfObjectName_;
    // Sees each value together with the line built so far. An odd number of quotes means the value
    // lands inside a quoted option: after //SOURCE FILE '/logs/ the count is 1, so a value holding
    // a quote is refused. An absent value passes.
    auto check = [&group](const char *name, const char *value, const std::string &lineSoFar) {
        if (!value) return true;
        if (strpbrk(value, "\r\n")) {
            TRC1(TRC1_ERROR, "The value of configuration property %s holds a line end: metafile of %s refused",
                 name, group.c_str());
            return false;
        }
        const bool insideQuotes = std::count(lineSoFar.begin(), lineSoFar.end(), '\'') % 2 == 1;
        if (insideQuotes && strchr(value, '\'')) {
            TRC1(TRC1_ERROR,
                 "The value of configuration property %s holds a quote inside a quoted option: metafile of %s "
                 "refused",
                 name, group.c_str());
            return false;
        }
        return true;
    };
    // Type and key are passed as a pair or not at all, so half a subnode identity is never used.
    char *substituted = Utilities::substituteEnvVars(metafileSource_.c_str(), type && key ? type : nullptr,
                                                     type && key ? key : nullptr, true, check);
    if (!substituted) {
        setPerfObjectStatus(PERF_OBJECT_INACTIVE);
        setPerfErrorCode(MDL_LOAD_ERROR);
        return false;
    }
    std::string mdl = substituted;
    free(substituted);

    // Copies of one subnode type share the same source text, so each puts its own tableName_ after
    // //NAME, the name later used to flush and poll. If either directive is not found, the text
    // stays as it is.
    if (isSubnodeCopy()) {
        const size_t appl = mdl.find("//APPL ");
        const size_t name = appl == std::string::npos ? std::string::npos : mdl.find("//NAME ", appl + 7);
        if (name != std::string::npos) {
            // Both ends are offsets into the original text, so they are taken before anything is
            // rebuilt. With //APPL K07, a line end and //NAME TBL, the values start at 7 and 18
            // and end at 10 and 21; the middle piece is then 8 characters from 10, the line end
            // and the //NAME directive.
            const size_t applEnd = endOfNameRun(mdl, appl + 7);
            const size_t nameEnd = endOfNameRun(mdl, name + 7);
            std::string rewritten = mdl.substr(0, appl + 7) + getAppl(mdl.c_str() + appl + 7);
            rewritten += mdl.substr(applEnd, name + 7 - applEnd) + tableName_ + mdl.substr(nameEnd);
            mdl = std::move(rewritten);
        }
    }

    // Doubles as message and failure flag. The checks run after substitution, because a property
    // without a value can leave the file name empty, as in //SOURCE FILE ''.
    const char *problem = nullptr;
    const size_t marker = mdl.find("//SOURCE FILE ");
    if (marker == std::string::npos) {
        problem = "//SOURCE FILE , after configuration property substitution, cannot be found";
    } else {
        const size_t quote = mdl.find('\'', marker);
        if (quote == std::string::npos)
            problem = "//SOURCE FILE , after configuration property substitution, cannot find opening quote";
        else if (quote + 1 < mdl.size() && mdl[quote + 1] == '\'')
            problem = "The log file name, after configuration property substitution, is empty";
    }
    if (problem) {
        TRC1(TRC1_ERROR, "%s (attribute group %s)", problem, perfObjectName_.c_str());
        setPerfObjectStatus(PERF_OBJECT_INACTIVE);
        setPerfErrorCode(FILE_NAME_MISSING);
        return false;
    }
    *text = std::move(mdl);
    return true;
}

// Second half of a reset: clears old results, rebuilds the metafile, starts the engine if needed,
// loads the table and waits for it. Each way out clears the pending flag, because reset does not
// call this method while that flag is set.
void LogMonitorQueryClass::completeReset() {
    TRC1_SCOPE();
    // The lock is recursive: reset and the reset job can already hold it on this thread.
    std::lock_guard<std::recursive_mutex> init(initLock_);
    if (isZombie()) {
        // A retired copy never starts the engine again.
        resetPendingCompletion_.store(false);
        return;
    }
    // The base class is named on purpose; an unqualified call would enter this class's own reset
    // and begin another flush.
    ResultsManager::reset();
    if (!leavePureCacheOnReset_) clearPureCache();
    // The metafile source of such a group is generated from its configuration, so it is made again
    // before prepareMetafile reads it.
    if (rwg_) {
        initRWG(isSubnodeCopy() ? getSubnodeKey() : nullptr);
        if (!rwgConfig_) {
            TRC1(TRC1_ERROR, "%s has no usable .conf/.fmt configuration: not started", perfObjectName_.c_str());
            resetPendingCompletion_.store(false);
            return;
        }
        char *generated = rwgConfig_->mdlStream();
        metafileSource_ = orEmpty(generated);
        free(generated);
        initializeLogAgentDupDetection();
    }
    std::string text;
    // prepareMetafile has already set the status and error code, so what remains is to end the
    // pending state.
    if (!prepareMetafile(&text)) {
        resetPendingCompletion_.store(false);
        return;
    }
    metafileText_ = text;
    if (!isPureEventBased()) setRowTimeStamp(wallSeconds());

    // Filled under the engine lock and used after it is released, so that the pause and the load
    // below do not keep other groups from the engine.
    bool engineWasRunning = false;
    void *handle = nullptr;
    uint64_t start = 0;
    decltype(&WPAP_LoadMetafile) loadMetafile = nullptr;
    {
        std::lock_guard<std::mutex> engine(LogEngine::lock());
        if (!engineBound_) {
            // Once per object, told by its own flag: a copy made again for a subnode binds
            // and enters the hash although a retired copy of the same table did before.
            engineBound_ = true;
            // The outcome decides whether this group may send at all. The later steps test
            // isSendingEnabled, so after a failed bind no engine is started and no metafile is
            // loaded.
            const PERF_OBJECT_ERROR_CODE bound = LogEngine::bind(getApplicationName());
            setSendingEnabled(bound == OBJECT_ACTIVE);
            if (bound != OBJECT_ACTIVE) {
                setPerfObjectStatus(PERF_OBJECT_INACTIVE);
                setPerfErrorCode(bound);
            }
            setQueryClass();
        }
        const LogEngineEntryPoints &entries = LogEngine::entries();
        // The engine is process-wide, so the group that starts it also registers the callbacks,
        // before its own metafile is loaded. A group that finds a handle skips both.
        if (LogEngine::handle()) {
            engineWasRunning = true;
        } else if (isSendingEnabled()) {
            if (LogEngine::start() != 0) {
                TRC1(TRC1_ERROR, "The log engine did not start");
                setSendingEnabled(false);
                setPerfObjectStatus(PERF_OBJECT_INACTIVE);
                setPerfErrorCode(COMMON_DATA_PROVIDER_NOT_STARTED);
            }
            // A refused status callback is traced and the start goes on, whereas a refused data
            // callback below disables the group.
            if (isSendingEnabled() && entries.registerStatusCallback(LogEngine::handle(), statusCallbackFunc) != 0)
                TRC1(TRC1_ERROR, "The log engine refused the status callback");
            // With burst ends (registered first, so that every record has its burst's end) a
            // burst's rows go on together; without them each record's row goes on alone.
            const bool bursts = isSendingEnabled() && entries.registerBurstEndCallback &&
                                entries.registerBurstEndCallback(LogEngine::handle(), burstEndCallbackFunc) == 0;
            // The callback has to match the burst result: the burst version relies on a burst end
            // that would not arrive if its registration had failed.
            if (isSendingEnabled() &&
                entries.registerDataCallback(LogEngine::handle(), bursts ? burstDataCallbackFunc : dataCallbackFunc) !=
                    0) {
                TRC1(TRC1_ERROR, "The log engine refused the data callback");
                setSendingEnabled(false);
                setPerfObjectStatus(PERF_OBJECT_INACTIVE);
                setPerfErrorCode(CALLBACK_REGISTRATION_ERROR);
            }
        }
        handle = LogEngine::handle();
        // Identifies this run of the engine. waitUntilReady compares it later to notice that the
        // engine was stopped, or stopped and started again, since the load.
        start = LogEngine::startCount();
        loadMetafile = entries.loadMetafile;
    }
    if (engineWasRunning) std::this_thread::sleep_for(std::chrono::milliseconds(engineStartedPauseMs.load()));

    if (isSendingEnabled() && loadMetafile) {
        {
            // Cleared before the load, not after it: a reader can report its source while
            // loadMetafile is still running, and that report would be lost.
            std::lock_guard<std::mutex> guard(sourceStatusMutex_);
            sourceStatusSinceLoad_ = false;
        }
        // The length includes the terminating null, so a text of 500 characters is passed as 501.
        const int rc = loadMetafile(handle, text.c_str(), static_cast<int>(text.size()) + 1);
        if (rc != 0) {
            TRC1(TRC1_ERROR, "The log engine refused the metafile of %s: %d", perfObjectName_.c_str(), rc);
            setPerfObjectStatus(PERF_OBJECT_INACTIVE);
            setPerfErrorCode(MDL_LOAD_ERROR);
            metafileLoaded_.store(false);
        } else {
            // The start count is stored first, so a thread that sees the table as loaded also
            // finds the start it belongs to.
            loadedUnderStart_.store(start);
            metafileLoaded_.store(true);
            if (isZombie()) {
                // Retired while it loaded: setZombie may have found nothing to end yet.
                endTable();
                resetPendingCompletion_.store(false);
                return;
            }
        }
    }
    // The wait is skipped when nothing was loaded; both cases end in the branch that allows a new
    // first collection.
    const bool ready = metafileLoaded_.load() && waitUntilReady();
    if (ready) {
        // The readers report their sources as soon as the table is ready, often before the
        // poll sees it: a source found offline keeps the group offline.
        std::lock_guard<std::mutex> guard(sourceStatusMutex_);
        // When a source status has arrived since the load, the status it left is kept and not
        // overwritten with active.
        if (!sourceStatusSinceLoad_) {
            setPerfObjectStatus(PERF_OBJECT_ACTIVE);
            setPerfErrorCode(OBJECT_ACTIVE);
        }
    } else {
        // Lets firstCollectDataInit through again, so that the next collection repeats the whole
        // reset.
        firstCollectionDone_.store(false);
    }
    // Cleared last, after status and flags are settled.
    resetPendingCompletion_.store(false);
}

// Polls the engine until the table's file threads run, the time is up, the engine of the load is
// gone or the group is being destroyed. Only the first of these gives true, apart from an engine
// that has no readiness function, whose table is taken as ready.
bool LogMonitorQueryClass::waitUntilReady() {
    TRC1_FUNCTION();
    using Clock = std::chrono::steady_clock;
    // A steady clock keeps the limit right when the system time is changed.
    const auto bound = readyTimeout();
    const auto deadline = Clock::now() + bound;
    std::unique_lock<std::mutex> engine(LogEngine::lock());
    const LogEngineEntryPoints &entries = LogEngine::entries();
    if (!entries.areAllFileThreadsStartedTable && !entries.areAllFileThreadsStarted) {
        TRC1(TRC1_ERROR, "WARNING: the log engine cannot tell when table %s is ready", tableName_.c_str());
        return true;
    }
    for (int waits = 0;;) {
        void *handle = LogEngine::handle();
        // The table went with a stop (another group's): an engine started since never holds it.
        const bool engineOfTheLoad = LogEngine::holdsTablesOf(loadedUnderStart_.load());
        if (handle && !engineOfTheLoad)
            TRC1(TRC1_ERROR, "The log engine stopped while table %s was starting: loading it at the next collection",
                 tableName_.c_str());
        // The per-table question is preferred, because the general one also waits for other
        // groups' tables. A table of an earlier engine run is treated as an invalid handle without
        // asking the engine.
        const int state = !engineOfTheLoad ? WPAP_RC_INVALID_HANDLE
                          : entries.areAllFileThreadsStartedTable
                              ? entries.areAllFileThreadsStartedTable(handle, tableName_.c_str())
                              : entries.areAllFileThreadsStarted(handle);
        if (state == WPAP_RC_ALL_THREADS_STARTED) return true;
        const auto now = Clock::now();
        // The state is tested before the deadline, so a table that is ready at the last poll still
        // counts. An invalid handle ends the wait at once, since more polling could not bring the
        // table back.
        if (state == WPAP_RC_INVALID_HANDLE || now >= deadline) {
            if (state != WPAP_RC_INVALID_HANDLE)
                TRC1(TRC1_ERROR, "Table %s is not ready after %lld seconds: giving up until the next collection",
                     tableName_.c_str(),
                     static_cast<long long>(std::chrono::duration_cast<std::chrono::seconds>(bound).count()));
            setPerfObjectStatus(PERF_OBJECT_INACTIVE);
            setPerfErrorCode(COMMON_DATA_PROVIDER_NOT_STARTED);
            return false;
        }
        // With 2 seconds left and a stage of 3 seconds the pause is 2 seconds, so one last poll
        // falls at the deadline.
        const auto stage = std::min<Clock::duration>(std::chrono::milliseconds(readyPollStageMs.load()), deadline - now);
        // The engine lock is released for the pause, so that other groups and the status queries
        // can use the engine. The handle may change meanwhile, which is why each turn reads it
        // again.
        engine.unlock();
        // A group being destroyed returns false without touching its status or error code.
        if (!pauseUnlessDestroyed(stage)) {
            TRC1(TRC1_DETAIL, "%s is being destroyed: no longer waiting for table %s", perfObjectName_.c_str(),
                 tableName_.c_str());
            return false;
        }
        engine.lock();
        if (++waits % 10 == 0)
            TRC1(TRC1_ERROR, "Waiting for table %s: %d seconds", tableName_.c_str(), waits * 3);
    }
}

// Returns true after the full pause and false as soon as destroying_ is set. The predicate also
// covers a flag set before the wait began and wake-ups without cause.
bool LogMonitorQueryClass::pauseUnlessDestroyed(std::chrono::steady_clock::duration pause) {
    std::unique_lock<std::mutex> guard(useMutex_);
    return !destroyingWake_.wait_for(guard, pause, [this] { return destroying_; });
}

void LogMonitorQueryClass::scheduleResetCompletion() {
    TRC1_FUNCTION();
    auto job = std::make_unique<LogMonitorResetJob>(this);
    // The pool takes over ownership of the job.
    if (threadPool) {
        threadPool->submitJob(job.release());
        return;
    }
    // Without a pool the completion must still leave the engine's thread.
    job->setTimeOnQueue(queryClock().monotonicTime());
    std::thread completion = startThreadOrTrace("the thread that completes a log monitor's reset",
                                                [running = std::move(job)] { running->execute(); });
    if (completion.joinable()) {
        // A std::thread destroyed while joinable ends the process. The running function owns the
        // job, so nothing here is needed after the detach.
        completion.detach();
        return;
    }
    // The job went with the refused thread.  The table stays flushed: the group shows the
    // engine's start error, and its next collection loads the table again.
    std::lock_guard<std::recursive_mutex> init(initLock_);
    TRC1(TRC1_ERROR, "The reset of %s is not completed: its next collection starts it again", perfObjectName_.c_str());
    setPerfObjectStatus(PERF_OBJECT_INACTIVE);
    setPerfErrorCode(COMMON_DATA_PROVIDER_NOT_STARTED);
    // These three flags together open the way for a retry: firstCollectDataInit runs again, reset
    // finds nothing loaded and skips the flush, and with no completion pending it calls
    // completeReset directly.
    metafileLoaded_.store(false);
    firstCollectionDone_.store(false);
    resetPendingCompletion_.store(false);
}

// Modification time in whole seconds; 0 stands for a null path or a file that stat cannot read.
int64_t LogMonitorQueryClass::getLastModTime(const char *path) {
    struct stat info {};
    if (!path || stat(path, &info) != 0) return 0;
    return static_cast<int64_t>(info.st_mtime);
}

// ---- status wrappers ---------------------------------------------------------------------------

int LogMonitorQueryClass::getMonitoredFileStatus(unsigned *count, WPAP_MonitoredFileInfo_01 **records) {
    TRC1_FUNCTION();
    std::lock_guard<std::mutex> engine(LogEngine::lock());
    const LogEngineEntryPoints &entries = LogEngine::entries();
    // Without an engine this returns 0, as on success, and leaves count and records alone. Callers
    // must therefore set both to empty beforehand, as collectRecords does.
    if (!LogEngine::handle() || !entries.getMonitoredFileStatus) {
        TRC1(TRC1_ERROR, "No log engine to ask for the monitored files");
        return 0;
    }
    return entries.getMonitoredFileStatus(LogEngine::handle(), 1, count, records);
}

void LogMonitorQueryClass::freeMonitoredFileInfo(WPAP_MonitoredFileInfo_01 **records) {
    TRC1_FUNCTION();
    std::lock_guard<std::mutex> engine(LogEngine::lock());
    // Tests the entry point and not the handle, so records can still be given back after the
    // engine has stopped.
    if (LogEngine::entries().freeMonitoredFileInfo)
        LogEngine::entries().freeMonitoredFileInfo(records);
    else
        TRC1(TRC1_ERROR, "WARNING: the log engine cannot free monitored-file records");
}

// Clears both outputs before anything else, so a return without an engine reads as an empty block.
// The lock covers the call itself; the caller reads the records after it is released.
int LogMonitorQueryClass::getLogFileRegExStats(unsigned *count, WPAP_LogFileRegExStatistics_00 **records) {
    TRC1_FUNCTION();
    std::lock_guard<std::mutex> engine(LogEngine::lock());
    *count = 0;
    *records = nullptr;
    const LogEngineEntryPoints &entries = LogEngine::entries();
    if (!LogEngine::handle() || !entries.getLogFileRegExStatistics) {
        TRC1(TRC1_ERROR, "No log engine to ask for the pattern statistics");
        return 0;
    }
    return entries.getLogFileRegExStatistics(LogEngine::handle(), 0, count, records);
}

// Counterpart of getLogFileRegExStats; the two record kinds have separate release functions that
// must not be swapped.
void LogMonitorQueryClass::freeLogFileRegexStatistics(WPAP_LogFileRegExStatistics_00 **records) {
    TRC1_FUNCTION();
    std::lock_guard<std::mutex> engine(LogEngine::lock());
    if (LogEngine::entries().freeLogFileRegexStatistics)
        LogEngine::entries().freeLogFileRegexStatistics(records);
    else
        TRC1(TRC1_ERROR, "WARNING: the log engine cannot free pattern statistics");
}

// ---- the reset job -----------------------------------------------------------------------------

LogMonitorResetJob::LogMonitorResetJob(LogMonitorQueryClass *group) : use_(group) {}

// After a run execute has already taken the queue mark back, so ran_ keeps the destructor from
// clearing it a second time.
LogMonitorResetJob::~LogMonitorResetJob() {
    // A queued job the pool dropped unrun lets its group go.
    if (!ran_ && use_) use_.get()->setOnQueue(false);
}

// Being given a queue time is what marks the group as queued, so this call has to come before
// execute, which removes the mark.
void LogMonitorResetJob::setTimeOnQueue(timespec when) {
    IThreadPoolJob::setTimeOnQueue(when);
    if (use_) use_.get()->setOnQueue(true);
}

void LogMonitorResetJob::execute() {
    TRC1_SCOPE();
    LogMonitorQueryClass *group = use_.get();
    if (!group) return;
    // Taken around the whole completion; completeReset locks it again, which the recursive lock
    // allows. The queue mark is removed after the lock is released.
    group->getInitLock();
    group->completeReset();
    group->releaseInitLock();
    group->setOnQueue(false);
    ran_ = true;
}
