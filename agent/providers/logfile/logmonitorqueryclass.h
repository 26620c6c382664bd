/*
 * The log-monitor provider: one LogMonitorQueryClass per "log_monitor" group (object type
 * 11), plus one copy per subnode for a group with a subnode type (its top-level object is a
 * template that never talks to the engine).  Rows come from the log engine (logengine.h):
 * its data callback hands over one record per matched log line, its status callback the
 * state of sources and tables; both find their group by table name in the class hash.
 *
 * Plain mode: the text of the element's mdl_stream is the metafile, with every ${NAME}
 * replaced by the configuration property NAME (a subnode copy's own value).  A value that
 * holds a line end, or a "'" where it lands inside a quoted option, is refused: the group
 * shows MDL_LOAD_ERROR and nothing reaches the engine.
 *
 * RWG mode (use_rwg="true"): the metafile is generated from the .conf file named by
 * <app>_CONF_FILE and the .fmt file named by <app>_FORMAT_FILE (a subnode's own values; its
 * .fmt defaults to the .conf name ending in ".fmt"), both read at each initialisation through
 * the group's event emitter (nvqemitter.h) and RWGConfig (rwgconfig.h); a changed modification
 * time of either file reinitialises the group at its next collection.  The engine delivers each
 * event as a tagged text that the group expands into name='value'; pairs (NVQEvent), whose
 * slots fill the attributes Class, msg, CustomSlot* and CustomInteger*; a format of class
 * "*DISCARD*" drops its events.  With <app>_SEND_NVQ_EVENTS=Y each event text goes once to the
 * emitter.  Codes: 54/55/56/57 the emitter found the .conf missing, unreadable, rejected or
 * failed otherwise (57 for every readable file with the stub client), 58/59 the .fmt cannot be
 * opened or has errors, 71 a subnode names the top-level .conf.
 *
 * Pure-event groups send each record as an event; sampled groups collect each source's
 * records as that source's next sample (a record 2 seconds or more after the previous one
 * of its source, or after a blank record, starts a new sample).  A collection replaces the
 * published rows of the sources that changed and keeps the others.  A sampled group's rows
 * carry the time (whole seconds) its newest sample began, or its last initialisation when
 * that came later, not the time of the collection that published them.
 *
 * Life cycle: the first collection loads the engine library (once per object), starts the
 * engine when no group has, loads the metafile and waits until the engine reports the
 * table's readers running, polling in 3000 ms stages for at most VEV_DP_LOG_READY_TIMEOUT
 * seconds (default 60; at the bound COMMON_DATA_PROVIDER_NOT_STARTED and the next
 * collection retries).  A reset flushes the group's table; the engine's table-offline
 * status then completes it through a LogMonitorResetJob on the thread pool (without a pool
 * on a short-lived thread of its own).
 *
 * Shared engine: a stop (a zombie or destroyed group) or an all-tables flush ends every
 * group's table.  Each group records the engine start its table was loaded under; a group
 * whose table went reads as not loaded, shows COMMON_DATA_PROVIDER_NOT_STARTED and loads
 * again at its next collection.
 *
 * Class hash: keys are copies of the table names; an object leaves it when it turns
 * zombie or is destroyed (an entry that a later object of the same table took over stays).
 * A callback holds a use of the group it found; the destructor waits until no use is left.
 *
 * Locks, outermost first: the init lock of a group, the engine lock, the class hash's lock;
 * the results and new-rows locks are never held while those are taken.
 */
#ifndef AGENT_PROVIDERS_LOGFILE_LOGMONITORQUERYCLASS_H
#define AGENT_PROVIDERS_LOGFILE_LOGMONITORQUERYCLASS_H

#include "resultinstance.h"
#include "resultsmanager.h"
#include "threadpool.h"
#include "wpap.h"
#include "xmlconfigparser.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <vector>

class Metric;
class NVQEmitter;
class RWGConfig;

// A row of a log-monitor group: no instance name, and the source it came from.
class LogMonitorResultInstance : public ResultInstance {
public:
    LogMonitorResultInstance(int32_t expectedMetricCount, const char *source)
        : ResultInstance("", expectedMetricCount), source_(sharedSource(source)) {}
    const char *getSource() const { return source_->c_str(); }

    // A row as the constructor makes it: a row the thread kept (see keepForReuse), made
    // again with its cells aside for takeSpareCell, or a new one.
    static std::unique_ptr<LogMonitorResultInstance> make(int32_t expectedMetricCount, const char *source);
    // Keeps a row that nothing else holds for the thread's next make (a few at most), or
    // destroys it; rows of other types are destroyed.
    static void keepForReuse(ResultInstance *row);

private:
    // The source's text, shared by the rows a thread makes in a row from one source.
    static const std::shared_ptr<const std::string> &sharedSource(const char *source);
    std::shared_ptr<const std::string> source_;
};

// The per-source state of a sampled group.
struct SourceMapValue {
    int32_t updateState = 0;    // > 0: changed since the last collection
    int64_t lastRecordTime = 0; // seconds; 0: no sample in progress
    // Since the last collection a new sample began (or the source went offline): its
    // published rows go at the next one.  A sample that goes on across a collection keeps the
    // rows published of it and adds the rest.
    bool replacePublished = false;
};

// The map's order: byte-wise, as strcmp.
struct StrcmpSource {
    bool operator()(const std::string &a, const std::string &b) const { return a.compare(b) < 0; }
};

// True for 'A'-'Z', 'a'-'z', '0'-'9', '*', '-' and '_'.
bool isLegalNameChar(char c);

// The slots of one RWG event: its class (when the text named a format) and each slot's values
// (one for a plain slot, several for a list), by slot name.
struct RWGSlotMap {
    bool hasClass = false;
    std::string eventClass;
    std::map<std::string, std::vector<std::string>> slots;
};

// "msg", "Class", or a name beginning with "CustomSlot" or "CustomInteger": attributes that
// RWG mode fills from the event's slots.
bool isRWGSpecialMetric(const Metric *metric);

class LogMonitorQueryClass : public ResultsManager {
public:
    // A top-level group (plain mode unless rwg).
    LogMonitorQueryClass(const char *application, const char *attributeGroup, const char *metafile,
                         const char *sourceMapAttribute, const char *sourceDescriptionMapAttribute, bool rwg,
                         const char *faultlstCommand);
    // A started copy for one subnode.
    LogMonitorQueryClass(const LogMonitorQueryClass *source, const char *subnodeKey);
    // Leaves the class hash, stops the engine (for every group) and waits for the callbacks
    // and reset jobs that still use this object; a reset job waiting for the engine's
    // readiness gives up at once.
    ~LogMonitorQueryClass() override;

    LogMonitorQueryClass(const LogMonitorQueryClass &) = delete;
    LogMonitorQueryClass &operator=(const LogMonitorQueryClass &) = delete;

    // ---- slots
    void collectDataIfNeeded(const char *requestId) override;
    void collectData(const char *requestId) override;
    void printResults() override;
    void start() override;
    VYClientClass *subnodeCopy(const char *subnodeKey, VYClientClassList *list) override;
    bool isExpired() override;
    void setZombie(bool zombie) override;
    void shutdownExternalProcesses() override {}
    void updateResults() override;
    void internalCollectData(const char *) override {}
    const char *getPerfObjectName() override { return perfObjectName_.c_str(); }
    PERF_OBJECT_STATUS getPerfObjectStatus() override;
    PERF_OBJECT_ERROR_CODE getPerfErrorCode() override;
    void reset() override;
    List *getPropertyNames() override;
    virtual void firstCollectDataInit();

    void setPerfObjectStatus(PERF_OBJECT_STATUS status);
    void setPerfErrorCode(PERF_OBJECT_ERROR_CODE code);
    // A source's status from the engine (0 offline, 1 available): the group's status and code.
    void sourceStatusReported(PERF_OBJECT_STATUS status, PERF_OBJECT_ERROR_CODE code);

    // ---- class hash
    // The group entered under the table name, or null (then the hash is traced).
    static LogMonitorQueryClass *getQueryClass(const char *tableName);
    static void printQueryClasses();
    // Enters this object under its table name (replacing an earlier entry of that name).
    void setQueryClass();

    // A use of a group: while it lives the group is not destroyed.
    class Use {
    public:
        Use() = default;
        explicit Use(LogMonitorQueryClass *group); // begins a use of a live group
        Use(Use &&other) noexcept : group_(other.group_) { other.group_ = nullptr; }
        Use &operator=(Use &&other) noexcept;
        ~Use();
        LogMonitorQueryClass *get() const { return group_; }
        explicit operator bool() const { return group_ != nullptr; }

    private:
        LogMonitorQueryClass *group_ = nullptr;
    };
    // The group of the table with a use held, or an empty use.
    static Use findForCallback(const char *tableName);

    // ---- engine records
    void setInstanceData(const WPAP_Pair *pairs, int pairCount, const char *source, const char *sourceDescription);

    // ---- per-source bookkeeping (each takes the new-rows lock unless said otherwise)
    void sourceFound(const char *source);
    void updateReceivedForSource(const char *source);
    // The caller holds the new-rows lock.
    bool isNewResultInstanceListComplete(const char *source);
    void clearResultOfSource(const char *source, bool lock);
    // The caller holds the results lock and the new-rows lock: drops the published rows of the
    // sources whose new sample replaces them, and takes every source's mark.
    void clearResultSetOfChangedSources();
    // A copy of a source's state (zeros when unknown), for tests and traces.
    SourceMapValue getSourceState(const char *source);

    // ---- names
    std::string getMdlName() const;
    std::string getAppl(const char *text) const;
    const char *getTableName() const { return tableName_.c_str(); }

    // ---- status wrappers (engine lock)
    int getMonitoredFileStatus(unsigned *count, WPAP_MonitoredFileInfo_01 **records);
    void freeMonitoredFileInfo(WPAP_MonitoredFileInfo_01 **records);
    int getLogFileRegExStats(unsigned *count, WPAP_LogFileRegExStatistics_00 **records);
    void freeLogFileRegexStatistics(WPAP_LogFileRegExStatistics_00 **records);

    // ---- life cycle
    void getInitLock() { initLock_.lock(); }
    void releaseInitLock() { initLock_.unlock(); }
    bool getResetPendingCompletion() const { return resetPendingCompletion_.load(); }
    void completeReset();
    // The table this group loaded is in the running engine.
    bool isMetafileLoaded() const;
    bool isFirstCollectionDone() const { return firstCollectionDone_.load(); }
    // Hands the reset completion to the pool (without a pool to a short-lived thread).
    void scheduleResetCompletion();

    static int64_t getLastModTime(const char *path);

    // The readiness bound, VEV_DP_LOG_READY_TIMEOUT seconds (60 when unset or not a positive
    // number), read at each wait.
    static std::chrono::milliseconds readyTimeout();
    // The most rows a sampled group holds, new and published each:
    // VEV_DP_LOG_SAMPLE_ROW_LIMIT (10000 when unset or not a positive number), read when the
    // group is made.
    static int sampleRowLimitSetting();
    // Rows a sampled group dropped (the oldest first) to stay within its limit, since it was made.
    uint64_t getDroppedSampleRows() const { return droppedSampleRows_.load(); }
    // At the agent's stop, before the query classes are freed: stops the engine and waits for
    // the callbacks still running, so that no engine thread reaches a query class afterwards.
    static void stopEngineForShutdown();
    // Tests shorten the pause after finding the engine started (1 s) and the poll stage (3 s).
    static void setEngineWaits(std::chrono::milliseconds startedPause, std::chrono::milliseconds pollStage);

    bool isLogNameBasename() const { return logNameIsBasename_.load(); }
    bool isRWG() const { return rwg_; }

    // ---- RWG mode
    // Reads the group's .conf and .fmt files (subnodeKey: a copy's key, else null): on success
    // the group has an emitter and an RWG configuration, otherwise neither and the code says why.
    void initRWG(const char *subnodeKey);
    // The duplicate-detection keys named by the .conf's DupDetectionKeyAttributes.
    void initializeLogAgentDupDetection();
    // Expands one tagged text of an RWG event into name='value'; pairs.  For the event
    // attribute (isEvent) the text begins with the format index and "#", which sets *format;
    // slots go to the map when one is given.
    std::string expandForRWG(const RWGConfig &config, const char *text, const char *sourceDescription, int *format,
                             bool isEvent, const char *remoteHost, RWGSlotMap *slotMap) const;
    // Fills the row's special attributes from the event's slots.
    void mapRWGCustomSlots(const RWGConfig &config, ResultInstance *row, int format, const RWGSlotMap *slotMap) const;
    bool hasRWGConfig();
    bool isIncludeNVQEventAttribute() const { return includeNVQEventAttribute_.load(); }
    bool isSendNVQEvents() const { return sendNVQEvents_; }

protected:
    // The rows the event cache lets go are made again for the next records.
    void releaseEvictedRow(ResultInstance *row) override { LogMonitorResultInstance::keepForReuse(row); }

private:
    // Process priority from <app>_PROCESS_PRIORITY_CLASS or the .conf's ProcessPriorityClass.
    void applyProcessPriority();
    // Flood control and source naming from the .conf (after a successful initRWG).
    void readRWGEventSettings();
    // The RWG files' modification times differ from those recorded.
    bool rwgFilesChanged() const;
    // The .conf value of a key through the emitter, or null.
    const char *confValue(const char *key) const;
    void readFlagSettings();
    void setUpFaultlst(const char *command);
    // Completion steps 4-6: the metafile text to load, or empty with status and code set.
    bool prepareMetafile(std::string *text);
    // Waits for the engine to run the table's readers; true when ready.
    bool waitUntilReady();
    // Sleeps for the pause; false (at once) when the destructor has begun.
    bool pauseUnlessDestroyed(std::chrono::steady_clock::duration pause);
    // Drops this object's class-hash entry when it is still this object's.
    void leaveClassHash();
    void beginUse();
    void endUse();
    void stopEngine();
    // A table lost with the engine: loaded, but not in the running engine.
    // Ends this group's table in the engine: only that table where the engine flushes one
    // (the other groups read on), else the whole engine stops (the others load their tables
    // again at their next collection and resume where their readers stood).  Its positions
    // are forgotten.
    void endTable();
    bool tableLost() const;

    std::string perfObjectName_;
    std::string metafileText_;
    std::string metafileSource_;
    std::string tableName_;
    std::string sourceMapAttribute_;      // empty: none
    std::string sourceDescMapAttribute_;  // empty: none
    std::map<std::string, SourceMapValue, StrcmpSource> sources_; // under the new-rows lock
    bool rwg_ = false;
    // RWG files: names (empty: unset) and modification times (0: unreadable); init lock.
    std::string rwgConfFile_;
    std::string rwgFmtFile_;
    int64_t rwgConfModTime_ = 0;
    int64_t rwgFmtModTime_ = 0;
    // The emitter and configuration: replaced under rwgUseMutex_ (exclusive, with the init
    // lock held); the engine's callbacks hold it shared while they use them.
    std::shared_mutex rwgUseMutex_;
    std::unique_ptr<NVQEmitter> emitter_;
    std::unique_ptr<RWGConfig> rwgConfig_;
    std::string faultlstCommand_;
    std::string faultlstLog_; // empty: none
    bool sendQVXEvents_ = true;
    bool sendNVQEvents_ = false;
    std::atomic<bool> includeNVQEventAttribute_{false}; // RWG: set by initRWG
    bool leavePureCacheOnReset_ = false;
    int sampleRowLimit_ = 0;                    // the most new (and published) rows of a sampled group
    std::atomic<uint64_t> droppedSampleRows_{0}; // rows dropped to stay within it
    uint64_t droppedSampleRowsTraced_ = 0;      // of them, reported by a collection (new-rows lock)
    std::atomic<bool> logNameIsBasename_{false}; // RWG: set by initRWG

    std::atomic<bool> firstCollectionDone_{false};
    std::atomic<bool> metafileLoaded_{false};
    // A source reported its status since the last load: readiness then leaves the group's
    // status as that source made it (a file unreadable from the start shows offline).
    std::mutex sourceStatusMutex_;
    bool sourceStatusSinceLoad_ = false;
    std::atomic<uint64_t> loadedUnderStart_{0}; // the engine start the table was loaded under
    std::atomic<bool> resetPendingCompletion_{false};
    bool engineBound_ = false; // the library was loaded for this object (init lock)
    std::recursive_mutex initLock_;
    std::once_flag propertyNamesOnce_;

    std::mutex useMutex_;
    std::condition_variable usesDone_;
    int uses_ = 0;
    std::condition_variable destroyingWake_;
    bool destroying_ = false; // under useMutex_
};

// Runs a group's reset completion under its init lock.  Sets the group's on-queue flag when
// queued (as CollectDataJob does), so the subnode collector keeps the copy, and clears it
// after running; holds a use of the group for its whole life.
class LogMonitorResetJob : public IThreadPoolJob {
public:
    explicit LogMonitorResetJob(LogMonitorQueryClass *group);
    ~LogMonitorResetJob() override;
    void execute() override;
    void setTimeOnQueue(timespec when) override;

private:
    LogMonitorQueryClass::Use use_;
    bool ran_ = false;
};

// The engine's callbacks.  dataCallbackFunc passes each record's row on at once;
// burstDataCallbackFunc gathers the rows of a burst (one group look-up, one hand-over per table
// manager and burst), which burstEndCallbackFunc passes on and returns after.  With two
// processors or more, a long burst's later rows are made on a row thread of the calling
// thread's own; a record or status handed over on its own comes after them.
int dataCallbackFunc(const char *application, const char *tableName, const char *source,
                     const char *sourceDescription, const WPAP_Pair *pairs, int pairCount);
int burstDataCallbackFunc(const char *application, const char *tableName, const char *source,
                          const char *sourceDescription, const WPAP_Pair *pairs, int pairCount);
int burstEndCallbackFunc(const char *application, const char *tableName, const char *source);
int statusCallbackFunc(const char *application, const char *tableName, const char *source, int status);

// The parser of the "log_monitor" element.
class LogMonitorXMLConfigParser : public XMLConfigParser {
public:
    LogMonitorXMLConfigParser();
    ~LogMonitorXMLConfigParser() override;

    void startElement(const char *name, HashMap *attributes) override;
    void endElement(const char *name) override;
    void characters(const char *text) override;

private:
    std::unique_ptr<LogMonitorQueryClass> current_;
    std::string application_;
    std::string group_;
    bool hasApplication_ = false;
    bool hasGroup_ = false;
    std::string sourceMapAttribute_;
    std::string sourceDescMapAttribute_;
    std::string faultlstCommand_;
    bool rwg_ = false;
    bool inMdlStream_ = false;
    bool inLogMonitor_ = false;
};

extern LogMonitorXMLConfigParser logMonitorXMLParser;

#endif
