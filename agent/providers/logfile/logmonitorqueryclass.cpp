#include "logmonitorqueryclass.h"

#include "configmap.h"
#include "cstringhelpers.h"
#include "logengine.h"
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

LogMonitorXMLConfigParser logMonitorXMLParser;

namespace {

// The class hash: table name (a copy) -> the group entered under it.
std::mutex &logMonitorHashMutex() {
    static std::mutex mutex;
    return mutex;
}
std::unordered_map<std::string, LogMonitorQueryClass *> &logMonitorHash() {
    // Never destroyed: engine threads may still look a name up while the process exits.
    static auto *hash = new std::unordered_map<std::string, LogMonitorQueryClass *>();
    return *hash;
}

// Engine callbacks running now: shutdown waits for them after stopping the engine.
// The count changes atomically; only the callback that ends the last one takes the mutex
// to wake the waiter, which looks at the count under the mutex.
struct EngineCallbacksInFlight {
    std::mutex mutex;
    std::condition_variable done;
    std::atomic<int> count{0};
};
EngineCallbacksInFlight &engineCallbacksInFlight() {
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

std::atomic<int64_t> engineStartedPauseMs{1000};
std::atomic<int64_t> readyPollStageMs{3000};

constexpr int kDefaultReadyTimeoutSeconds = 60;
constexpr int kDefaultSampleRowLimit = 10000;
constexpr const char *kFaultlstLog = "/var/adm/ras/errlog";

// "y"/"Y" first.
bool settingSaysYes(const char *value) { return value && (value[0] == 'y' || value[0] == 'Y'); }
bool settingSaysNo(const char *value) { return value && (value[0] == 'n' || value[0] == 'N'); }

bool isLineBlank(char c) { return c == ' ' || c == '\t'; }

// Past the blanks and the run of legal name characters that follow from.
size_t endOfNameRun(const std::string &text, size_t from) {
    while (from < text.size() && isLineBlank(text[from])) ++from;
    while (from < text.size() && isLegalNameChar(text[from])) ++from;
    return from;
}

int64_t wallSeconds() { return static_cast<int64_t>(queryClock().wallTime().tv_sec); }

// Held around the creation of a group's emitter.
std::mutex &nvqHandleLock() {
    static std::mutex lock;
    return lock;
}

constexpr const char *kEventAttribute = "NVQEvent";
constexpr const char *kClassSlot = "__RWG_Class_Slot";
constexpr const char *kDiscardClass = "*DISCARD*";

bool startsWith(const char *text, const char *prefix) { return strncmp(text, prefix, strlen(prefix)) == 0; }

// A configuration property as a string; empty when unset.
std::string takeProperty(char *value) {
    std::string out = orEmpty(value);
    free(value);
    return out;
}

} // namespace

bool isRWGSpecialMetric(const Metric *metric) {
    const char *name = metric ? metric->getPortrexMetricName() : nullptr;
    if (!name) return false;
    return strcmp(name, "msg") == 0 || strcmp(name, "Class") == 0 || startsWith(name, "CustomSlot") ||
           startsWith(name, "CustomInteger");
}

bool isLegalNameChar(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '*' || c == '-' ||
           c == '_';
}

// ---- construction ---------------------------------------------------------------------------

LogMonitorQueryClass::LogMonitorQueryClass(const char *application, const char *attributeGroup, const char *metafile,
                                           const char *sourceMapAttribute, const char *sourceDescriptionMapAttribute,
                                           bool rwg, const char *faultlstCommand)
    : ResultsManager(application, attributeGroup, VY_LOG_MONITOR), perfObjectName_(orEmpty(attributeGroup)),
      metafileSource_(orEmpty(metafile)), sourceMapAttribute_(orEmpty(sourceMapAttribute)),
      sourceDescMapAttribute_(orEmpty(sourceDescriptionMapAttribute)), rwg_(rwg) {
    TRC1_SCOPE();
    setObjectStatus(PERF_OBJECT_INACTIVE);
    setErrorCode(NOT_INITIALIZED);
    keepUnchangedSamples_ = true;
    readFlagSettings();
    leavePureCacheOnReset_ = settingSaysYes(SVC1_GetEnv("VEV_DP_LEAVE_PURE_CACHE_ON_RESET", nullptr));
    setUpFaultlst(faultlstCommand);
    if (!rwg_) logNameIsBasename_ = settingSaysYes(SVC1_GetEnv("VEV_LOGNAME_IS_BASENAME", nullptr));
}

LogMonitorQueryClass::LogMonitorQueryClass(const LogMonitorQueryClass *source, const char *subnodeKey)
    : ResultsManager(source, subnodeKey), perfObjectName_(source->perfObjectName_),
      metafileSource_(source->metafileSource_), sourceMapAttribute_(source->sourceMapAttribute_),
      sourceDescMapAttribute_(source->sourceDescMapAttribute_), rwg_(source->rwg_),
      includeNVQEventAttribute_(source->includeNVQEventAttribute_.load()),
      leavePureCacheOnReset_(source->leavePureCacheOnReset_), logNameIsBasename_(source->logNameIsBasename_.load()) {
    TRC1_SCOPE();
    setObjectStatus(PERF_OBJECT_INACTIVE);
    setErrorCode(NOT_INITIALIZED);
    keepUnchangedSamples_ = true;
    readFlagSettings();
    if (!source->faultlstCommand_.empty()) setUpFaultlst(source->faultlstCommand_.c_str());
}

LogMonitorQueryClass::~LogMonitorQueryClass() {
    TRC1_SCOPE();
    leaveClassHash();
    {
        // Callbacks that found this group before it left the hash, and reset jobs, still use
        // it; a reset job's readiness wait ends now rather than at its bound.
        std::unique_lock<std::mutex> guard(useMutex_);
        destroying_ = true;
        destroyingWake_.notify_all();
        usesDone_.wait(guard, [this] { return uses_ == 0; });
    }
    endTable(); // nobody else uses the group now
}

int LogMonitorQueryClass::sampleRowLimitSetting() {
    const char *value = SVC1_GetEnv("VEV_DP_LOG_SAMPLE_ROW_LIMIT", nullptr);
    const long limit = value ? strtol(value, nullptr, 10) : 0;
    return limit > 0 && limit <= INT32_MAX ? static_cast<int>(limit) : kDefaultSampleRowLimit;
}

void LogMonitorQueryClass::readFlagSettings() {
    sampleRowLimit_ = sampleRowLimitSetting();
    const std::string qvx = textOf(getApplicationName()) + "_SEND_QVX_EVENTS";
    const std::string nvq = textOf(getApplicationName()) + "_SEND_NVQ_EVENTS";
    const AttributeGroupMeta *meta = getAttributeGroupMeta();
    if (isSubnodeCopy() && meta && meta->subnodeType()) {
        char *value = getSubnodeConfigurationProperty(qvx.c_str(), meta->subnodeType(), getSubnodeKey());
        sendQVXEvents_ = !settingSaysNo(value);
        free(value);
        value = getSubnodeConfigurationProperty(nvq.c_str(), meta->subnodeType(), getSubnodeKey());
        sendNVQEvents_ = settingSaysYes(value);
        free(value);
    } else {
        sendQVXEvents_ = !settingSaysNo(SVC1_GetEnv(qvx.c_str(), nullptr));
        sendNVQEvents_ = settingSaysYes(SVC1_GetEnv(nvq.c_str(), nullptr));
    }
}

void LogMonitorQueryClass::setUpFaultlst(const char *command) {
    if (!hasText(command)) return;
    const AttributeGroupMeta *meta = getAttributeGroupMeta();
    const char *type = meta ? meta->subnodeType() : nullptr;
    if (type && !isSubnodeCopy()) {
        // A template keeps the command as written; its copies expand it for their subnode.
        faultlstCommand_ = command;
        return;
    }
    char *expanded = Utilities::substituteEnvVars(command, type, getSubnodeKey(), true);
    faultlstCommand_ = orEmpty(expanded);
    free(expanded);
    faultlstLog_ = kFaultlstLog;
}

VYClientClass *LogMonitorQueryClass::subnodeCopy(const char *subnodeKey, VYClientClassList * /*list*/) {
    TRC1_SCOPE();
    auto *copy = new LogMonitorQueryClass(this, subnodeKey);
    copy->start();
    return copy;
}

void LogMonitorQueryClass::start() {
    TRC1_SCOPE();
    printQueryClasses();
    tableName_ = getMdlName();
    setThreadPoolEligible(true);
}

// ---- names --------------------------------------------------------------------------------

std::string LogMonitorQueryClass::getMdlName() const {
    constexpr size_t kMaxTableName = 32;
    std::string name;
    const char *group = orEmpty(getAttributeGroup());
    const char *key = const_cast<LogMonitorQueryClass *>(this)->getSubnodeKey();
    if (isSubnodeCopy() && key) {
        const size_t groupLength = strlen(group);
        const size_t keyRoom = std::max<size_t>(16, groupLength < kMaxTableName ? kMaxTableName - groupLength : 0);
        for (const char *c = key; *c && name.size() < keyRoom; ++c)
            if (isLegalNameChar(*c)) name += *c;
    }
    for (const char *c = group; *c && name.size() < kMaxTableName; ++c) name += *c;
    return name;
}

std::string LogMonitorQueryClass::getAppl(const char *text) const {
    std::string appl;
    const char *c = orEmpty(text);
    while (isLineBlank(*c)) ++c;
    while (*c && isLegalNameChar(*c)) appl += *c++;
    const AttributeGroupMeta *meta = getAttributeGroupMeta();
    const char *key = const_cast<LogMonitorQueryClass *>(this)->getSubnodeKey();
    if (meta && meta->subnodeType() && isSubnodeCopy() && key)
        appl += std::string("_") + meta->subnodeType() + "_" + key;
    return appl;
}

// ---- class hash ----------------------------------------------------------------------------

LogMonitorQueryClass::Use::Use(LogMonitorQueryClass *group) : group_(group) {
    if (group_) group_->beginUse();
}

LogMonitorQueryClass::Use &LogMonitorQueryClass::Use::operator=(Use &&other) noexcept {
    if (this != &other) {
        if (group_) group_->endUse();
        group_ = other.group_;
        other.group_ = nullptr;
    }
    return *this;
}

LogMonitorQueryClass::Use::~Use() {
    if (group_) group_->endUse();
}

void LogMonitorQueryClass::beginUse() {
    std::lock_guard<std::mutex> guard(useMutex_);
    ++uses_;
}

void LogMonitorQueryClass::endUse() {
    std::lock_guard<std::mutex> guard(useMutex_);
    if (--uses_ == 0) usesDone_.notify_all();
}

LogMonitorQueryClass *LogMonitorQueryClass::getQueryClass(const char *tableName) {
    {
        std::lock_guard<std::mutex> guard(logMonitorHashMutex());
        auto found = logMonitorHash().find(orEmpty(tableName));
        if (found != logMonitorHash().end()) return found->second;
    }
    printQueryClasses();
    return nullptr;
}

LogMonitorQueryClass::Use LogMonitorQueryClass::findForCallback(const char *tableName) {
    {
        // The use begins under the hash lock: a group that has left the hash gets none.
        std::lock_guard<std::mutex> guard(logMonitorHashMutex());
        auto found = logMonitorHash().find(orEmpty(tableName));
        if (found != logMonitorHash().end()) return Use(found->second);
    }
    printQueryClasses();
    return Use();
}

void LogMonitorQueryClass::printQueryClasses() {
    TRC1_FUNCTION();
    if (!TRC1_ON(TRC1_DETAIL)) return;
    std::lock_guard<std::mutex> guard(logMonitorHashMutex());
    TRC1(TRC1_DETAIL, "Log monitor class hash: %d entries", static_cast<int>(logMonitorHash().size()));
    for (const auto &[table, group] : logMonitorHash())
        TRC1(TRC1_DETAIL, "  %s: table %s", group->getPerfObjectName(), table.c_str());
}

void LogMonitorQueryClass::setQueryClass() {
    std::lock_guard<std::mutex> guard(logMonitorHashMutex());
    logMonitorHash()[tableName_] = this;
}

void LogMonitorQueryClass::leaveClassHash() {
    std::lock_guard<std::mutex> guard(logMonitorHashMutex());
    auto found = logMonitorHash().find(tableName_);
    if (found != logMonitorHash().end() && found->second == this) logMonitorHash().erase(found);
}

// ---- status --------------------------------------------------------------------------------

void LogMonitorQueryClass::setPerfObjectStatus(PERF_OBJECT_STATUS status) {
    TRC1_FUNCTION();
    TRC1(TRC1_DETAIL, "%s: status %d", perfObjectName_.c_str(), static_cast<int>(status));
    setObjectStatus(status);
}

void LogMonitorQueryClass::setPerfErrorCode(PERF_OBJECT_ERROR_CODE code) {
    TRC1_FUNCTION();
    TRC1(TRC1_DETAIL, "%s: error code %d", perfObjectName_.c_str(), static_cast<int>(code));
    setErrorCode(code);
}

void LogMonitorQueryClass::sourceStatusReported(PERF_OBJECT_STATUS status, PERF_OBJECT_ERROR_CODE code) {
    std::lock_guard<std::mutex> guard(sourceStatusMutex_);
    setPerfObjectStatus(status);
    setPerfErrorCode(code);
    sourceStatusSinceLoad_ = true;
}

bool LogMonitorQueryClass::tableLost() const {
    return metafileLoaded_.load() && !LogEngine::holdsTablesOf(loadedUnderStart_.load());
}

bool LogMonitorQueryClass::isMetafileLoaded() const {
    return metafileLoaded_.load() && LogEngine::holdsTablesOf(loadedUnderStart_.load());
}

PERF_OBJECT_STATUS LogMonitorQueryClass::getPerfObjectStatus() {
    return tableLost() ? PERF_OBJECT_INACTIVE : getObjectStatus();
}

PERF_OBJECT_ERROR_CODE LogMonitorQueryClass::getPerfErrorCode() {
    return tableLost() ? COMMON_DATA_PROVIDER_NOT_STARTED : getErrorCode();
}

void LogMonitorQueryClass::printResults() {
    TRC1_FUNCTION();
    if (!TRC1_ON(TRC1_STATE)) return;
    TRC1(TRC1_STATE, "Instances and Values for %s class", perfObjectName_.c_str());
    printResultInstances();
}

bool LogMonitorQueryClass::isExpired() { return isPureEventBased(); }

void LogMonitorQueryClass::setZombie(bool zombie) {
    TRC1_SCOPE();
    ResultsManager::setZombie(zombie);
    if (!zombie) return;
    leaveClassHash();
    // A completion loading the table meanwhile ends it itself once loaded (it sees the zombie).
    endTable();
}

void LogMonitorQueryClass::endTable() {
    TRC1_FUNCTION();
    std::lock_guard<std::mutex> engine(LogEngine::lock());
    const LogEngineEntryPoints &entries = LogEngine::entries();
    if (entries.flushTable) {
        if (isMetafileLoaded()) {
            const int rc = entries.flushTable(LogEngine::handle(), tableName_.c_str());
            if (rc != 0 && rc != WPAP_RC_NO_SUCH_TABLE)
                TRC1(TRC1_ERROR, "Flush of table %s failed: %d", tableName_.c_str(), rc);
        }
        metafileLoaded_.store(false);
    } else {
        LogEngine::stop();
    }
    // A group made again under this table name starts as a first load does.
    if (entries.forgetTablePositions && !tableName_.empty()) entries.forgetTablePositions(tableName_.c_str());
}

void LogMonitorQueryClass::stopEngine() {
    std::lock_guard<std::mutex> engine(LogEngine::lock());
    LogEngine::stop();
}

void LogMonitorQueryClass::stopEngineForShutdown() {
    TRC1_FUNCTION();
    {
        std::lock_guard<std::mutex> engine(LogEngine::lock());
        LogEngine::stop();
    }
    // After the stop no callback begins; those already running may still walk query classes.
    std::unique_lock<std::mutex> guard(engineCallbacksInFlight().mutex);
    engineCallbacksInFlight().done.wait(guard, [] { return engineCallbacksInFlight().count.load() == 0; });
}

List *LogMonitorQueryClass::getPropertyNames() {
    TRC1_SCOPE();
    List *names = ResultsManager::getPropertyNames();
    if (!names) return names;
    // The base builds its list once; the metafile's references join it on the first call.
    std::call_once(propertyNamesOnce_, [this, names] { Utilities::addPropertyNames(metafileSource_.c_str(), names); });
    return names;
}

// ---- per-source bookkeeping ---------------------------------------------------------------

void LogMonitorQueryClass::sourceFound(const char *source) {
    std::lock_guard<std::mutex> guard(newResultsMutex());
    sources_.try_emplace(orEmpty(source));
}

void LogMonitorQueryClass::updateReceivedForSource(const char *source) {
    std::lock_guard<std::mutex> guard(newResultsMutex());
    sources_[orEmpty(source)].updateState = 1;
}

bool LogMonitorQueryClass::isNewResultInstanceListComplete(const char *source) {
    auto found = sources_.find(orEmpty(source));
    if (found == sources_.end() || found->second.lastRecordTime == 0) return true;
    return wallSeconds() - found->second.lastRecordTime >= 2;
}

void LogMonitorQueryClass::clearResultOfSource(const char *source, bool lock) {
    std::unique_lock<std::mutex> guard(newResultsMutex(), std::defer_lock);
    if (lock) guard.lock();
    std::vector<ResultInstance *> dropped;
    ListCursor rows = getNewResultInstanceListCursor();
    for (rows.setToFirst(); rows.hasMoreElements(); rows.setToNext()) {
        auto *row = dynamic_cast<LogMonitorResultInstance *>(static_cast<ResultInstance *>(rows.getCurrentElement()));
        if (row && strcmp(row->getSource(), orEmpty(source)) == 0) dropped.push_back(row);
    }
    for (ResultInstance *row : dropped) removeNewResultInstance(row, false);
}

void LogMonitorQueryClass::clearResultSetOfChangedSources(bool lock) {
    std::unique_lock<std::mutex> results(resultsMutex(), std::defer_lock);
    std::unique_lock<std::mutex> newRows(newResultsMutex(), std::defer_lock);
    if (lock) {
        results.lock();
        newRows.lock();
    }
    releaseCurrentRowsIf([this](const ResultInstance *row) {
        const auto *logRow = dynamic_cast<const LogMonitorResultInstance *>(row);
        if (!logRow) return false;
        auto found = sources_.find(logRow->getSource());
        return found != sources_.end() && found->second.updateState > 0;
    });
    for (auto &entry : sources_) entry.second.updateState = 0;
}

SourceMapValue LogMonitorQueryClass::getSourceState(const char *source) {
    std::lock_guard<std::mutex> guard(newResultsMutex());
    auto found = sources_.find(orEmpty(source));
    return found == sources_.end() ? SourceMapValue{} : found->second;
}

// ---- collection ------------------------------------------------------------------------------

void LogMonitorQueryClass::collectDataIfNeeded(const char *requestId) {
    TRC1_SCOPE();
    if (isPureEventBased()) {
        ResultsManager::collectDataIfNeeded(requestId);
        return;
    }
    bool changed = false;
    {
        std::lock_guard<std::mutex> guard(newResultsMutex());
        for (const auto &entry : sources_)
            if (entry.second.updateState > 0) {
                changed = true;
                break;
            }
    }
    if (changed) collectData(requestId);
}

void LogMonitorQueryClass::collectData(const char *requestId) {
    TRC1_SCOPE();
    {
        std::lock_guard<std::recursive_mutex> init(initLock_);
        if (resetPendingCompletion_.load()) {
            TRC1(TRC1_DETAIL, "%s waits for its reset to complete: nothing collected", perfObjectName_.c_str());
            return;
        }
        if (tableLost()) {
            // Another group's stop or all-tables flush ended this table: load it again.
            TRC1(TRC1_ERROR, "The log engine no longer holds table %s: loading it again", tableName_.c_str());
            metafileLoaded_.store(false);
            firstCollectionDone_.store(false);
        }
        if (rwg_ && rwgFilesChanged()) {
            TRC1(TRC1_DETAIL, "The .conf or .fmt file of %s changed: initialising again", perfObjectName_.c_str());
            firstCollectionDone_.store(false);
        }
        firstCollectDataInit();
    }
    if (isPureEventBased()) {
        ResultsManager::collectData(requestId);
        return;
    }
    clearResultSetOfChangedSources(true);
    ResultsManager::collectData(requestId);
    printResults();
}

void LogMonitorQueryClass::updateResults() {
    TRC1_SCOPE();
    if (isAggregatingData() || isPureEventBased()) {
        ResultsManager::updateResults();
        return;
    }
    std::lock_guard<std::mutex> results(resultsMutex());
    std::lock_guard<std::mutex> newRows(newResultsMutex());
    appendNewRowsToCurrent();
    // The rows of unchanged sources stay: with the new ones they stay within the limit, the
    // oldest going first.
    int excess = getResultInstanceCount() - sampleRowLimit_;
    if (excess > 0) {
        droppedSampleRows_.fetch_add(static_cast<uint64_t>(excess));
        releaseCurrentRowsIf([&excess](const ResultInstance *) { return excess-- > 0; });
    }
    const uint64_t dropped = droppedSampleRows_.load();
    if (dropped != droppedSampleRowsTraced_) {
        TRC1(TRC1_ERROR,
             "%s held more than VEV_DP_LOG_SAMPLE_ROW_LIMIT=%d rows: %llu of the oldest dropped since the last "
             "collection, %llu in all",
             perfObjectName_.c_str(), sampleRowLimit_,
             static_cast<unsigned long long>(dropped - droppedSampleRowsTraced_),
             static_cast<unsigned long long>(dropped));
        droppedSampleRowsTraced_ = dropped;
    }
}

// ---- life cycle ------------------------------------------------------------------------------

void LogMonitorQueryClass::firstCollectDataInit() {
    TRC1_SCOPE();
    std::lock_guard<std::recursive_mutex> init(initLock_);
    if (firstCollectionDone_.exchange(true)) return;
    const AttributeGroupMeta *meta = getAttributeGroupMeta();
    if (meta && meta->subnodeType() && !isSubnodeCopy()) {
        TRC1(TRC1_DETAIL, "not starting subnode type %s template for attribute group %s", meta->subnodeType(),
             perfObjectName_.c_str());
        return;
    }
    reset();
    if (getObjectStatus() != PERF_OBJECT_INACTIVE && !isPureEventBased()) setRowTimeStamp(wallSeconds());
}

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
    if (rc != 0 && rc != WPAP_RC_NO_SUCH_TABLE) {
        TRC1(TRC1_ERROR, "Flush of table %s failed: %d", tableName_.c_str(), rc);
        setPerfObjectStatus(PERF_OBJECT_INACTIVE);
        setPerfErrorCode(COMMON_DATA_PROVIDER_NOT_STARTED);
        return;
    }
    if (rc == WPAP_RC_NO_SUCH_TABLE) TRC1(TRC1_ERROR, "WARNING: the log engine holds no table %s", tableName_.c_str());
    metafileLoaded_.store(false);
    if (!resetPendingCompletion_.load()) completeReset();
}

std::chrono::milliseconds LogMonitorQueryClass::readyTimeout() {
    const char *value = SVC1_GetEnv("VEV_DP_LOG_READY_TIMEOUT", nullptr);
    const int seconds = value ? atoi(value) : 0;
    return std::chrono::seconds(seconds > 0 ? seconds : kDefaultReadyTimeoutSeconds);
}

void LogMonitorQueryClass::setEngineWaits(std::chrono::milliseconds startedPause, std::chrono::milliseconds pollStage) {
    engineStartedPauseMs.store(startedPause.count());
    readyPollStageMs.store(pollStage.count());
}

bool LogMonitorQueryClass::prepareMetafile(std::string *text) {
    TRC1_FUNCTION();
    const AttributeGroupMeta *meta = getAttributeGroupMeta();
    const char *type = meta ? meta->subnodeType() : nullptr;
    const char *key = getSubnodeKey();
    // Properties come from outside (configuration updates, discovered names): a line end
    // would add directives, a quote inside a quoted option would change options.
    const std::string &group = perfObjectName_;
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
    char *substituted = Utilities::substituteEnvVars(metafileSource_.c_str(), type && key ? type : nullptr,
                                                     type && key ? key : nullptr, true, check);
    if (!substituted) {
        setPerfObjectStatus(PERF_OBJECT_INACTIVE);
        setPerfErrorCode(MDL_LOAD_ERROR);
        return false;
    }
    std::string mdl = substituted;
    free(substituted);

    if (isSubnodeCopy()) {
        const size_t appl = mdl.find("//APPL ");
        const size_t name = appl == std::string::npos ? std::string::npos : mdl.find("//NAME ", appl + 7);
        if (name != std::string::npos) {
            const size_t applEnd = endOfNameRun(mdl, appl + 7);
            const size_t nameEnd = endOfNameRun(mdl, name + 7);
            std::string rewritten = mdl.substr(0, appl + 7) + getAppl(mdl.c_str() + appl + 7);
            rewritten += mdl.substr(applEnd, name + 7 - applEnd) + tableName_ + mdl.substr(nameEnd);
            mdl = std::move(rewritten);
        }
    }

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

void LogMonitorQueryClass::completeReset() {
    TRC1_SCOPE();
    std::lock_guard<std::recursive_mutex> init(initLock_);
    if (isZombie()) {
        // A retired copy never starts the engine again.
        resetPendingCompletion_.store(false);
        return;
    }
    ResultsManager::reset();
    if (!leavePureCacheOnReset_) clearPureCache();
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
    if (!prepareMetafile(&text)) {
        resetPendingCompletion_.store(false);
        return;
    }
    metafileText_ = text;
    if (!isPureEventBased()) setRowTimeStamp(wallSeconds());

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
            const PERF_OBJECT_ERROR_CODE bound = LogEngine::bind(getApplicationName());
            setSendingEnabled(bound == OBJECT_ACTIVE);
            if (bound != OBJECT_ACTIVE) {
                setPerfObjectStatus(PERF_OBJECT_INACTIVE);
                setPerfErrorCode(bound);
            }
            setQueryClass();
        }
        const LogEngineEntryPoints &entries = LogEngine::entries();
        if (LogEngine::handle()) {
            engineWasRunning = true;
        } else if (isSendingEnabled()) {
            if (LogEngine::start() != 0) {
                TRC1(TRC1_ERROR, "The log engine did not start");
                setSendingEnabled(false);
                setPerfObjectStatus(PERF_OBJECT_INACTIVE);
                setPerfErrorCode(COMMON_DATA_PROVIDER_NOT_STARTED);
            }
            if (isSendingEnabled() && entries.registerStatusCallback(LogEngine::handle(), statusCallbackFunc) != 0)
                TRC1(TRC1_ERROR, "The log engine refused the status callback");
            if (isSendingEnabled() && entries.registerDataCallback(LogEngine::handle(), dataCallbackFunc) != 0) {
                TRC1(TRC1_ERROR, "The log engine refused the data callback");
                setSendingEnabled(false);
                setPerfObjectStatus(PERF_OBJECT_INACTIVE);
                setPerfErrorCode(CALLBACK_REGISTRATION_ERROR);
            }
        }
        handle = LogEngine::handle();
        start = LogEngine::startCount();
        loadMetafile = entries.loadMetafile;
    }
    if (engineWasRunning) std::this_thread::sleep_for(std::chrono::milliseconds(engineStartedPauseMs.load()));

    if (isSendingEnabled() && loadMetafile) {
        {
            std::lock_guard<std::mutex> guard(sourceStatusMutex_);
            sourceStatusSinceLoad_ = false;
        }
        const int rc = loadMetafile(handle, text.c_str(), static_cast<int>(text.size()) + 1);
        if (rc != 0) {
            TRC1(TRC1_ERROR, "The log engine refused the metafile of %s: %d", perfObjectName_.c_str(), rc);
            setPerfObjectStatus(PERF_OBJECT_INACTIVE);
            setPerfErrorCode(MDL_LOAD_ERROR);
            metafileLoaded_.store(false);
        } else {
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
    const bool ready = metafileLoaded_.load() && waitUntilReady();
    if (ready) {
        // The readers report their sources as soon as the table is ready, often before the
        // poll sees it: a source found offline keeps the group offline.
        std::lock_guard<std::mutex> guard(sourceStatusMutex_);
        if (!sourceStatusSinceLoad_) {
            setPerfObjectStatus(PERF_OBJECT_ACTIVE);
            setPerfErrorCode(OBJECT_ACTIVE);
        }
    } else {
        firstCollectionDone_.store(false);
    }
    resetPendingCompletion_.store(false);
}

bool LogMonitorQueryClass::waitUntilReady() {
    TRC1_FUNCTION();
    using Clock = std::chrono::steady_clock;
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
        const int state = !engineOfTheLoad ? WPAP_RC_INVALID_HANDLE
                          : entries.areAllFileThreadsStartedTable
                              ? entries.areAllFileThreadsStartedTable(handle, tableName_.c_str())
                              : entries.areAllFileThreadsStarted(handle);
        if (state == WPAP_RC_ALL_THREADS_STARTED) return true;
        const auto now = Clock::now();
        if (state == WPAP_RC_INVALID_HANDLE || now >= deadline) {
            if (state != WPAP_RC_INVALID_HANDLE)
                TRC1(TRC1_ERROR, "Table %s is not ready after %lld seconds: giving up until the next collection",
                     tableName_.c_str(),
                     static_cast<long long>(std::chrono::duration_cast<std::chrono::seconds>(bound).count()));
            setPerfObjectStatus(PERF_OBJECT_INACTIVE);
            setPerfErrorCode(COMMON_DATA_PROVIDER_NOT_STARTED);
            return false;
        }
        const auto stage = std::min<Clock::duration>(std::chrono::milliseconds(readyPollStageMs.load()), deadline - now);
        engine.unlock();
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

bool LogMonitorQueryClass::pauseUnlessDestroyed(std::chrono::steady_clock::duration pause) {
    std::unique_lock<std::mutex> guard(useMutex_);
    return !destroyingWake_.wait_for(guard, pause, [this] { return destroying_; });
}

void LogMonitorQueryClass::scheduleResetCompletion() {
    TRC1_FUNCTION();
    auto job = std::make_unique<LogMonitorResetJob>(this);
    if (threadPool) {
        threadPool->submitJob(job.release());
        return;
    }
    // Without a pool the completion must still leave the engine's thread.
    job->setTimeOnQueue(queryClock().monotonicTime());
    std::thread completion = startThreadOrTrace("the thread that completes a log monitor's reset",
                                                [running = std::move(job)] { running->execute(); });
    if (completion.joinable()) {
        completion.detach();
        return;
    }
    // The job went with the refused thread.  The table stays flushed: the group shows the
    // engine's start error, and its next collection loads the table again.
    std::lock_guard<std::recursive_mutex> init(initLock_);
    TRC1(TRC1_ERROR, "The reset of %s is not completed: its next collection starts it again", perfObjectName_.c_str());
    setPerfObjectStatus(PERF_OBJECT_INACTIVE);
    setPerfErrorCode(COMMON_DATA_PROVIDER_NOT_STARTED);
    metafileLoaded_.store(false);
    firstCollectionDone_.store(false);
    resetPendingCompletion_.store(false);
}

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
    if (!LogEngine::handle() || !entries.getMonitoredFileStatus) {
        TRC1(TRC1_ERROR, "No log engine to ask for the monitored files");
        return 0;
    }
    return entries.getMonitoredFileStatus(LogEngine::handle(), 1, count, records);
}

void LogMonitorQueryClass::freeMonitoredFileInfo(WPAP_MonitoredFileInfo_01 **records) {
    TRC1_FUNCTION();
    std::lock_guard<std::mutex> engine(LogEngine::lock());
    if (LogEngine::entries().freeMonitoredFileInfo)
        LogEngine::entries().freeMonitoredFileInfo(records);
    else
        TRC1(TRC1_ERROR, "WARNING: the log engine cannot free monitored-file records");
}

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

void LogMonitorQueryClass::freeLogFileRegexStatistics(WPAP_LogFileRegExStatistics_00 **records) {
    TRC1_FUNCTION();
    std::lock_guard<std::mutex> engine(LogEngine::lock());
    if (LogEngine::entries().freeLogFileRegexStatistics)
        LogEngine::entries().freeLogFileRegexStatistics(records);
    else
        TRC1(TRC1_ERROR, "WARNING: the log engine cannot free pattern statistics");
}

// ---- RWG mode: the .conf and .fmt files ---------------------------------------------------------

bool LogMonitorQueryClass::rwgFilesChanged() const {
    const int64_t conf = rwgConfFile_.empty() ? 0 : getLastModTime(rwgConfFile_.c_str());
    const int64_t fmt = rwgFmtFile_.empty() ? 0 : getLastModTime(rwgFmtFile_.c_str());
    return conf != rwgConfModTime_ || fmt != rwgFmtModTime_;
}

const char *LogMonitorQueryClass::confValue(const char *key) const { return emitter_ ? emitter_->getenv(key) : nullptr; }

bool LogMonitorQueryClass::hasRWGConfig() {
    std::shared_lock<std::shared_mutex> use(rwgUseMutex_);
    return rwgConfig_ != nullptr;
}

void LogMonitorQueryClass::initRWG(const char *subnodeKey) {
    TRC1_SCOPE();
    std::lock_guard<std::recursive_mutex> init(initLock_);
    rwgConfFile_.clear();
    rwgFmtFile_.clear();
    rwgConfModTime_ = rwgFmtModTime_ = 0;
    const std::string application = textOf(getApplicationName());
    const std::string confProperty = application + "_CONF_FILE";
    const std::string fmtProperty = application + "_FORMAT_FILE";
    const AttributeGroupMeta *meta = getAttributeGroupMeta();
    const char *subnodeType = subnodeKey && meta ? meta->subnodeType() : nullptr;
    if (!subnodeKey || !subnodeType) {
        rwgConfFile_ = takeProperty(getConfigurationProperty(confProperty.c_str()));
        rwgFmtFile_ = takeProperty(getConfigurationProperty(fmtProperty.c_str()));
    } else {
        rwgConfFile_ = takeProperty(getSubnodeConfigurationProperty(confProperty.c_str(), subnodeType, subnodeKey, false));
        const char *topLevel = getConfigurationPropertyInternal(confProperty.c_str());
        if (!rwgConfFile_.empty() && hasText(topLevel) && rwgConfFile_ == topLevel) {
            TRC1(TRC1_ERROR, "Subnode %s of %s names the top-level .conf file %s: not started", subnodeKey,
                 perfObjectName_.c_str(), rwgConfFile_.c_str());
            setPerfObjectStatus(PERF_OBJECT_INACTIVE);
            setPerfErrorCode(DUPLICATE_CONF_FILE);
            rwgConfFile_.clear();
        }
        rwgFmtFile_ = takeProperty(getSubnodeConfigurationProperty(fmtProperty.c_str(), subnodeType, subnodeKey, false));
        if (!rwgConfFile_.empty() && rwgFmtFile_.empty()) {
            constexpr size_t kEndingLength = 5; // ".conf"
            if (rwgConfFile_.size() >= kEndingLength &&
                rwgConfFile_.compare(rwgConfFile_.size() - kEndingLength, kEndingLength, ".conf") == 0)
                rwgFmtFile_ = rwgConfFile_.substr(0, rwgConfFile_.size() - kEndingLength) + ".fmt";
            else
                TRC1(TRC1_ERROR, "No .fmt file for subnode %s of %s, and %s does not end in .conf", subnodeKey,
                     perfObjectName_.c_str(), rwgConfFile_.c_str());
        }
    }
    if (rwgConfFile_.empty() || rwgFmtFile_.empty()) {
        TRC1(TRC1_ERROR, "No .conf and .fmt configuration is present for %s%s%s", perfObjectName_.c_str(),
             subnodeKey ? ", subnode " : "", subnodeKey ? subnodeKey : "");
        std::unique_lock<std::shared_mutex> use(rwgUseMutex_);
        rwgConfig_.reset();
        return;
    }
    rwgConfModTime_ = getLastModTime(rwgConfFile_.c_str());
    rwgFmtModTime_ = getLastModTime(rwgFmtFile_.c_str());

    int32_t emitterError = 0;
    {
        std::unique_lock<std::shared_mutex> use(rwgUseMutex_);
        if (emitter_) {
            emitter_->reset(rwgConfFile_.c_str());
        } else {
            std::lock_guard<std::mutex> creation(nvqHandleLock());
            emitter_ = std::make_unique<NVQEmitter>(rwgConfFile_.c_str());
        }
        emitterError = emitter_->getError();
        if (emitterError != 0) {
            emitter_.reset();
            rwgConfig_.reset();
        }
    }
    if (emitterError != 0) {
        const PERF_OBJECT_ERROR_CODE code = emitterError == 1   ? CONF_FILE_DOES_NOT_EXIST
                                            : emitterError == 2 ? INVALID_CONF_FILE
                                            : emitterError == 3 ? CONF_FILE_ACCESS_DENIED
                                                                : NVQ_INITIALIZATION_FAILED;
        TRC1(TRC1_ERROR, "The event emitter of %s failed on %s (error %d): not started", perfObjectName_.c_str(),
             rwgConfFile_.c_str(), emitterError);
        setPerfObjectStatus(PERF_OBJECT_INACTIVE);
        setPerfErrorCode(code);
        return;
    }

    // The emitter stays while the init lock is held: only this thread replaces it.
    const char *catchUp = confValue("NumEventsToCatchUp");
    const int32_t catchUpCount = catchUp ? atoi(catchUp) : 0;
    {
        std::unique_lock<std::shared_mutex> use(rwgUseMutex_);
        rwgConfig_.reset();
    }
    const char *applName = application.empty() ? "" : application.c_str() + 1;
    // AutoInitSyslog: the syslog pipe is set up by RWGConfig's constructor (before it reads the
    // format file), which gets the subnode type and key for the pipe's name; the generated
    // metafile then reads the pipe and getSyslogPipeName() marks its events "SysLogD".
    auto config = std::make_unique<RWGConfig>(emitter_.get(), rwgConfFile_.c_str(), rwgFmtFile_.c_str(), applName,
                                              perfObjectName_.c_str(), catchUpCount, subnodeType,
                                              subnodeType ? subnodeKey : nullptr);
    if (const int32_t error = config->getError(); error != 0) {
        TRC1(TRC1_ERROR, "The format file %s of %s failed (error %d): not started", config->getErrorFile(),
             perfObjectName_.c_str(), error);
        setPerfObjectStatus(PERF_OBJECT_INACTIVE);
        if (error == RWGConfig::kFormatFileNotOpened)
            setPerfErrorCode(CANNOT_OPEN_FORMAT_FILE);
        else if (error == RWGConfig::kFormatFileNotParsed)
            setPerfErrorCode(FORMAT_FILE_SYNTAX_ERROR);
        return;
    }
    {
        std::unique_lock<std::shared_mutex> use(rwgUseMutex_);
        rwgConfig_ = std::move(config);
    }
    if (!subnodeType) applyProcessPriority();
    readRWGEventSettings();
}

namespace {

// The priority of the process: of its main thread (a nice value belongs to one thread here).
int processPriority() {
    errno = 0;
    return getpriority(PRIO_PROCESS, static_cast<id_t>(getpid()));
}

// Sets the priority of every thread of the process, so that the whole agent, the log engine's
// readers included, runs at it (threads started later take their creator's).
int setProcessPriority(int priority) {
    int rc = Utilities::setPriority(priority);
    if (DIR *tasks = opendir("/proc/self/task")) {
        while (const dirent *entry = readdir(tasks)) {
            const long tid = atol(entry->d_name);
            if (tid > 0 && setpriority(PRIO_PROCESS, static_cast<id_t>(tid), priority) != 0 && errno != ESRCH) rc = -1;
        }
        closedir(tasks);
    }
    return rc;
}

} // namespace

void LogMonitorQueryClass::applyProcessPriority() {
    TRC1_FUNCTION();
    const int current = processPriority();
    std::string value =
        takeProperty(getConfigurationProperty((textOf(getApplicationName()) + "_PROCESS_PRIORITY_CLASS").c_str()));
    if (value.empty() || value == "USE_CONF_FILE_VALUE") value = orEmpty(confValue("ProcessPriorityClass"));
    if (value.empty()) {
        if (current != 0) setProcessPriority(0);
        return;
    }
    int priority = 0;
    switch (value[0]) {
    case 'A': case 'a': priority = 20; break;
    case 'B': case 'b': priority = 10; break;
    case 'C': case 'c': priority = 0; break;
    case 'D': case 'd': priority = -5; break;
    case 'E': case 'e': priority = -10; break;
    case 'F': case 'f': priority = -20; break;
    default:
        // The priority stays as it is.
        TRC1(TRC1_ERROR, "Invalid ProcessPriorityClass value %c.  Valid values are A-F.", value[0]);
        return;
    }
    if (setProcessPriority(priority) != 0)
        TRC1(TRC1_ERROR, "Could not set the process priority to %d: %s", priority, strerror(errno));
}

void LogMonitorQueryClass::readRWGEventSettings() {
    TRC1_FUNCTION();
    int32_t summary = getSummaryInterval();
    int32_t threshold = getEventThreshold();
    if (const char *value = confValue("EventSummaryInterval")) summary = atoi(value);
    if (const char *value = confValue("EventFloodThreshold")) threshold = parseFloodThreshold(value);
    if (summary == 0 && threshold != EVENT_SEND_ALL) {
        TRC1(TRC1_ERROR, "WARNING: %s has a flood control threshold without a summary interval: thresholds would "
                         "never reset, sending all",
             perfObjectName_.c_str());
        threshold = EVENT_SEND_ALL;
    }
    setSummaryInterval(summary);
    setEventThreshold(threshold);
    if (summary > 0) addSummarizationClass(this);
    const char *basename = confValue("LognameIsBasename");
    logNameIsBasename_.store(!basename || settingSaysYes(basename));
    includeNVQEventAttribute_.store(settingSaysYes(confValue("IncludeNVQEventAttr")));
}

void LogMonitorQueryClass::initializeLogAgentDupDetection() {
    TRC1_FUNCTION();
    setDuplicateDetectionAttributes(nullptr);
    const char *value = confValue("DupDetectionKeyAttributes");
    if (!value) return;
    HashMap *keys = nullptr;
    const std::string list = value;
    for (size_t from = 0; from <= list.size();) {
        size_t comma = list.find(',', from);
        if (comma == std::string::npos) comma = list.size();
        const std::string name = list.substr(from, comma - from);
        Metric *metric = name.empty() ? nullptr : getMetricObject(name.c_str());
        if (metric) {
            if (!keys) keys = new HashMap();
            // The key text is the attribute's own name, which lives as long as the group.
            keys->put(metric->getPortrexMetricName(), metric);
        } else {
            TRC1(TRC1_ERROR, "ERROR: Ignoring unknown metric: %s", name.c_str());
        }
        from = comma + 1;
    }
    if (!keys) TRC1(TRC1_ERROR, "DupDetectionKeyAttributes contained no valid attribute names, defaulting to built-in keys");
    setDuplicateDetectionAttributes(keys);
}

// ---- RWG mode: event texts -------------------------------------------------------------------

std::string LogMonitorQueryClass::expandForRWG(const RWGConfig &config, const char *text, const char *sourceDescription,
                                               int *format, bool isEvent, const char *remoteHost,
                                               RWGSlotMap *slotMap) const {
    TRC1_FUNCTION();
    const char *scan = orEmpty(text);
    const RWGFormatNode *node = nullptr;
    if (isEvent) {
        if (const char *hash = strchr(scan, '#')) {
            *format = atoi(std::string(scan, hash).c_str());
            node = config.getFormat(*format);
            if (slotMap) {
                slotMap->hasClass = true;
                slotMap->eventClass = node ? orEmpty(node->getEvrexClass()) : "";
            }
            scan = hash + 1;
        } else {
            TRC1(TRC1_ERROR, "Malformed event: %s", scan);
            TRC1(TRC1_ERROR, "The event names no format: its custom attributes cannot be used");
        }
    } else if (*format >= 0) {
        node = config.getFormat(*format);
    }
    const char *pipe = config.getSyslogPipeName();
    const char *description = orEmpty(sourceDescription);
    std::string fileValue;
    if (pipe && startsWith(description, pipe)) {
        fileValue = "SysLogD";
    } else {
        char *converted = Utilities::nativeToUTF8(description);
        fileValue = orEmpty(converted);
        free(converted);
    }
    enum Tag { None, StartName, EndName, StartValue, EndValue };
    Tag last = None;
    std::string out, name, value;
    std::vector<std::string> list;
    bool listMode = false;
    auto appendToCurrent = [&](const std::string &piece) {
        if (last == StartName) name += piece;
        else if (last == StartValue) value += piece;
    };
    for (const char *c = scan; *c;) {
        const char ch = *c;
        if (ch == config.getEndValTag()) {
            last = EndValue;
            if (!name.empty()) {
                if (!listMode) list.push_back(value);
                if (slotMap) slotMap->slots[name] = list;
            }
            list.clear();
            listMode = false;
            out += ';';
        } else if (ch == config.getStartNameTag()) {
            last = StartName;
            name.clear();
        } else if (ch == config.getStartValTag()) {
            last = StartValue;
            list.clear();
            value.clear();
        } else if (ch == config.getEndNameTag()) {
            last = EndName;
            out += '=';
        } else if (ch == config.getQuoteTag()) {
            out += '\'';
        } else if (ch == '\'') {
            appendToCurrent("'");
            out += "''";
        } else if (ch == config.getStartListTag()) {
            listMode = true;
            out += '[';
        } else if (listMode && (ch == config.getEndListTag() || ch == config.getListSeparatorTag())) {
            list.push_back(value);
            value.clear();
            out += ch == config.getListSeparatorTag() ? ',' : ']';
        } else if (startsWith(c, "%ZRB_FILENAME%")) {
            if (last == StartValue) value = fileValue;
            out += fileValue;
            c += 14;
            continue;
        } else if (startsWith(c, "%ZRB_REGEX%")) {
            std::string regex;
            if (node && node->getRegex()) {
                regex = node->getRegex();
            } else if (node) {
                char *expression = node->getExpressionString();
                regex = orEmpty(expression);
                free(expression);
            }
            if (last == StartValue) value = regex;
            for (char r : regex) out += r == '\'' ? std::string("''") : std::string(1, r);
            c += 11;
            continue;
        } else if (startsWith(c, "%ZRB_REMHOST%")) {
            const std::string host = orEmpty(remoteHost);
            if (last == StartValue) value = host;
            out += host;
            c += 13;
            continue;
        } else {
            appendToCurrent(std::string(1, ch));
            out += ch;
        }
        ++c;
    }
    return out;
}

void LogMonitorQueryClass::mapRWGCustomSlots(const RWGConfig &config, ResultInstance *row, int format,
                                             const RWGSlotMap *slotMap) const {
    TRC1_FUNCTION();
    const RWGFormatNode *node = format >= 0 ? config.getFormat(format) : nullptr;
    if (!node || !slotMap) return;
    std::map<std::string, std::string> mapped;
    for (const auto &[slotName, values] : slotMap->slots) {
        const RWGSlot *slot = node->getSlot(slotName.c_str());
        if (!slot) {
            TRC1(TRC1_ERROR, "Error: slot %s does not exist", slotName.c_str());
            continue;
        }
        std::string target = orEmpty(slot->getQVXCustomSlot());
        if (target.empty() && slotName == "msg") target = "msg";
        if (target.empty()) continue;
        std::string text;
        if (values.size() == 1) {
            text = values[0];
        } else {
            text = "[";
            for (size_t i = 0; i < values.size(); ++i) text += (i ? "," : "") + values[i];
            text += "]";
        }
        mapped[target] = text;
    }
    if (slotMap->hasClass) mapped["Class"] = slotMap->eventClass;
    ListCursor metrics = getMetricCursor();
    for (metrics.setToFirst(); metrics.hasMoreElements(); metrics.setToNext()) {
        const auto *metric = static_cast<const Metric *>(metrics.getCurrentElement());
        if (metric->getMetricType() != 0 || !isRWGSpecialMetric(metric)) continue;
        ResultMetric *cell = row->getMetric(metric->getPortrexMetricName());
        if (!cell) continue;
        auto found = mapped.find(metric->getPortrexMetricName());
        if (metric->getRawMetricType() == STRING_DATA) {
            auto text = std::make_unique<UTF8String>();
            text->initFromUTF8String(found == mapped.end() ? "" : found->second.c_str());
            cell->setMetricValue(std::move(text));
        } else {
            cell->setMetricValue(static_cast<int64_t>(found == mapped.end() ? 0 : factory_atoll(found->second.c_str())));
        }
    }
}

// ---- rows from records ---------------------------------------------------------------------

void LogMonitorQueryClass::setInstanceData(const WPAP_Pair *pairs, int pairCount, const char *source,
                                           const char *sourceDescription) {
    TRC1_FUNCTION();
    if (isZombie()) return;
    // RWG mode: the configuration and emitter stay while this record uses them.
    std::shared_lock<std::shared_mutex> rwgUse(rwgUseMutex_, std::defer_lock);
    if (rwg_) rwgUse.lock();
    const RWGConfig *config = rwg_ ? rwgConfig_.get() : nullptr;
    NVQEmitter *emitter = rwg_ ? emitter_.get() : nullptr;
    const bool pure = isPureEventBased();
    const char *from = orEmpty(source);
    if (pairCount < 0 || !pairs) pairCount = 0;
    if (!pure) {
        std::lock_guard<std::mutex> guard(newResultsMutex());
        if (isNewResultInstanceListComplete(from)) {
            // A new sample begins: the rows carry the time it began.
            clearResultOfSource(from, false);
            setRowTimeStamp(wallSeconds());
        }
    }
    const int attributeCount = getMetricCount();
    auto row = std::make_unique<LogMonitorResultInstance>(attributeCount, from);
    int expected = (sourceMapAttribute_.empty() ? 0 : 1) + (sourceDescMapAttribute_.empty() ? 0 : 1);
    if (config) {
        ListCursor metrics = getMetricCursor();
        for (metrics.setToFirst(); metrics.hasMoreElements(); metrics.setToNext())
            if (isRWGSpecialMetric(static_cast<const Metric *>(metrics.getCurrentElement()))) ++expected;
    }
    const bool countFits = expected + pairCount == attributeCount;
    bool reject = false;
    // The status this record gives, set once the record is kept (a discarded event changes nothing).
    bool setStatus = false;
    PERF_OBJECT_STATUS status = PERF_OBJECT_ACTIVE;
    bool setCode = false;
    PERF_OBJECT_ERROR_CODE code = OBJECT_ACTIVE;
    if (countFits) {
        setStatus = setCode = true;
    } else if (pure || pairCount > 0) {
        setCode = true;
        code = ATTRIBUTE_COUNT_MISMATCH;
        setStatus = true;
        if (pairCount == 0) {
            status = PERF_OBJECT_INACTIVE;
            reject = true;
        }
    }
    const char *remoteHost = nullptr;
    if (config)
        for (int i = 0; i < pairCount; ++i)
            if (sameText(pairs[i].name, "RemoteHost")) {
                remoteHost = pairs[i].value;
                break;
            }
    const char *pipe = config ? config->getSyslogPipeName() : nullptr;
    bool hasSpecial = false;
    int format = -1;
    std::unique_ptr<RWGSlotMap> slotMap;
    std::string eventText;
    bool hasEventText = false;
    if (!reject && (pairCount > 0 || countFits)) {
        int nextPair = 0;
        ListCursor metrics = getMetricCursor();
        for (metrics.setToFirst(); metrics.hasMoreElements(); metrics.setToNext()) {
            const auto *metric = static_cast<const Metric *>(metrics.getCurrentElement());
            if (metric->getMetricType() != 0) continue;
            const char *name = metric->getPortrexMetricName();
            const RAW_METRIC_TYPE type = metric->getRawMetricType();
            if (config && isRWGSpecialMetric(metric)) {
                // Filled from the event's slots below.
                hasSpecial = true;
                if (sendQVXEvents_) {
                    if (type == STRING_DATA) {
                        auto empty = std::make_unique<UTF8String>();
                        empty->initFromUTF8String("");
                        row->addMetric(new ResultMetric(metric, std::move(empty)));
                    } else {
                        row->addMetric(new ResultMetric(metric, static_cast<int64_t>(0)));
                    }
                }
                continue;
            }
            const char *value = nullptr;
            if (!sourceMapAttribute_.empty() && sameText(name, sourceMapAttribute_.c_str())) {
                value = faultlstLog_.empty() ? from : faultlstLog_.c_str();
            } else if (!sourceDescMapAttribute_.empty() && sameText(name, sourceDescMapAttribute_.c_str())) {
                value = orEmpty(sourceDescription);
                if (pipe && startsWith(value, pipe))
                    value = "SysLogD";
                else if (logNameIsBasename_.load())
                    if (const char *slash = strrchr(value, '/')) value = slash + 1;
            } else if (nextPair < pairCount) {
                const WPAP_Pair &pair = pairs[nextPair++];
                if (!sameText(pair.name, metric->getMetricName())) {
                    TRC1(TRC1_ERROR, "Value %s of table %s does not match attribute %s", orNullInParens(pair.name),
                         tableName_.c_str(), orNullInParens(metric->getMetricName()));
                    setCode = true;
                    code = ATTRIBUTE_NAME_MISMATCH;
                    reject = true;
                    break;
                }
                value = pair.value;
            } else {
                TRC1(TRC1_ERROR, "No value for attribute %s of table %s", orNullInParens(name), tableName_.c_str());
                value = "";
            }
            if (type == STRING_DATA || type == PREVIOUS_STRING_DATA || type == VALUE_CHANGED) {
                auto text = std::make_unique<UTF8String>();
                if (config) {
                    const bool isEvent = sameText(name, kEventAttribute);
                    if (isEvent) slotMap = std::make_unique<RWGSlotMap>();
                    std::string expanded = expandForRWG(*config, orEmpty(value), sourceDescription, &format, isEvent,
                                                        remoteHost, isEvent ? slotMap.get() : nullptr);
                    if (isEvent) {
                        if (slotMap->hasClass && slotMap->eventClass == kDiscardClass) {
                            TRC1(TRC1_DETAIL, "Event of class %s dropped", kDiscardClass);
                            return;
                        }
                        eventText = expanded;
                        hasEventText = true;
                        if (!includeNVQEventAttribute_.load()) expanded.clear();
                    }
                    text->initFromUTF8String(expanded.c_str());
                } else {
                    text->initFromUTF8String(orEmpty(value));
                }
                row->addMetric(new ResultMetric(metric, std::move(text)));
            } else {
                row->addMetric(parseNumericString(metric, value ? value : "0"));
            }
        }
    }
    if (setStatus) setObjectStatus(status);
    if (setCode) setPerfErrorCode(code);
    if (config && sendQVXEvents_ && hasSpecial) mapRWGCustomSlots(*config, row.get(), format, slotMap.get());
    if (!pure) updateReceivedForSource(from);
    if (reject) {
        setObjectStatus(PERF_OBJECT_INACTIVE);
        return;
    }
    if (pure) {
        if (emitter && sendNVQEvents_) {
            if (hasEventText)
                emitter->sendEvent(eventText.c_str());
            else
                TRC1(TRC1_ERROR, "Record of table %s carries no %s text to send", tableName_.c_str(), kEventAttribute);
        }
        if (sendQVXEvents_) sendEventData(row.release(), true, STORAGE_COLLECTION);
        return;
    }
    std::lock_guard<std::mutex> guard(newResultsMutex());
    if (pairCount == 0 && !countFits) {
        // A blank record ends the source's sample.
        sources_[from].lastRecordTime = 0;
        return;
    }
    sources_[from].lastRecordTime = wallSeconds();
    addResultInstance(row.release(), false);
    // A sample that never ends (a file written without a pause of 2 s) is bounded: its oldest
    // rows go first.
    while (getNewResultInstanceCount() > sampleRowLimit_) {
        ListCursor rows = getNewResultInstanceListCursor();
        rows.setToFirst();
        removeNewResultInstance(static_cast<ResultInstance *>(rows.getCurrentElement()), false);
        droppedSampleRows_.fetch_add(1);
    }
}

// ---- callbacks ---------------------------------------------------------------------------------

int dataCallbackFunc(const char * /*application*/, const char *tableName, const char *source,
                     const char *sourceDescription, const WPAP_Pair *pairs, int pairCount) {
    TRC1_FUNCTION();
    const EngineCallbackScope inFlight;
    if (TRC1_ON(TRC1_DETAIL)) {
        TRC1(TRC1_DETAIL, "Record of table %s from %s: %d values", orNullInParens(tableName), orNullInParens(source),
             pairCount);
        for (int i = 0; pairs && i < pairCount; ++i)
            if (pairs[i].name && pairs[i].value) TRC1(TRC1_DETAIL, "  %s=%s", pairs[i].name, pairs[i].value);
    }
    LogMonitorQueryClass::Use group = LogMonitorQueryClass::findForCallback(tableName);
    if (!group) {
        TRC1(TRC1_ERROR, "Didn't find a LogMonitorQueryClass for attribute group <%s>. Ignoring data.",
             orNullInParens(tableName));
        return 0;
    }
    group.get()->setInstanceData(pairs, pairCount, source, sourceDescription);
    return 0;
}

int statusCallbackFunc(const char * /*application*/, const char *tableName, const char *source, int status) {
    TRC1_FUNCTION();
    const EngineCallbackScope inFlight;
    TRC1(TRC1_DETAIL, "Status %d of table %s, source %s", status, orNullInParens(tableName), orNullInParens(source));
    LogMonitorQueryClass::Use use = LogMonitorQueryClass::findForCallback(tableName);
    LogMonitorQueryClass *group = use.get();
    if (!group) {
        TRC1(TRC1_ERROR, "Didn't find a LogMonitorQueryClass for attribute group <%s>. Ignoring status update.",
             orNullInParens(tableName));
        return 0;
    }
    switch (status) {
    case WPAP_STATUS_SOURCE_OFFLINE:
        group->sourceStatusReported(PERF_OBJECT_INACTIVE, FILE_OFFLINE);
        if (!group->isPureEventBased()) {
            group->clearResultOfSource(source, true);
            group->updateReceivedForSource(source);
        }
        break;
    case WPAP_STATUS_SOURCE_AVAILABLE:
        group->sourceStatusReported(PERF_OBJECT_ACTIVE, OBJECT_ACTIVE);
        group->sourceFound(source);
        break;
    case WPAP_STATUS_TABLE_OFFLINE: {
        group->setPerfObjectStatus(PERF_OBJECT_INACTIVE);
        group->setPerfErrorCode(FILE_OFFLINE);
        // The init lock waits for a reset that is flushing this table, then sees its flag.
        group->getInitLock();
        const bool pending = group->getResetPendingCompletion();
        group->releaseInitLock();
        if (pending)
            group->scheduleResetCompletion();
        else
            TRC1(TRC1_ERROR, "WARNING: table %s is fully offline when not expecting reset", orNullInParens(tableName));
        break;
    }
    case WPAP_STATUS_TABLE_ACTIVE:
        group->setPerfObjectStatus(PERF_OBJECT_ACTIVE);
        group->setPerfErrorCode(OBJECT_ACTIVE);
        break;
    default:
        break;
    }
    return 0;
}

// ---- the reset job -----------------------------------------------------------------------------

LogMonitorResetJob::LogMonitorResetJob(LogMonitorQueryClass *group) : use_(group) {}

LogMonitorResetJob::~LogMonitorResetJob() {
    // A queued job the pool dropped unrun lets its group go.
    if (!ran_ && use_) use_.get()->setOnQueue(false);
}

void LogMonitorResetJob::setTimeOnQueue(timespec when) {
    IThreadPoolJob::setTimeOnQueue(when);
    if (use_) use_.get()->setOnQueue(true);
}

void LogMonitorResetJob::execute() {
    TRC1_SCOPE();
    LogMonitorQueryClass *group = use_.get();
    if (!group) return;
    group->getInitLock();
    group->completeReset();
    group->releaseInitLock();
    group->setOnQueue(false);
    ran_ = true;
}

// ---- the "log_monitor" element ------------------------------------------------------------

LogMonitorXMLConfigParser::LogMonitorXMLConfigParser() { registerXMLConfigParser("log_monitor", this); }

LogMonitorXMLConfigParser::~LogMonitorXMLConfigParser() = default;

void LogMonitorXMLConfigParser::startElement(const char *name, HashMap *attributes) {
    TRC1_SCOPE();
    if (strcmp(name, "log_monitor") == 0) {
        current_.reset();
        inLogMonitor_ = true;
        inMdlStream_ = false;
        const char *application = attributeOf(attributes, "app");
        const char *group = attributeOf(attributes, "ag");
        hasApplication_ = application != nullptr;
        hasGroup_ = group != nullptr;
        application_ = orEmpty(application);
        group_ = orEmpty(group);
        rwg_ = sameText(attributeOf(attributes, "use_rwg"), "true");
        sourceMapAttribute_ = hasGroup_ ? textOf(attributeOf(attributes, "sourceMapAttr")) : "";
        sourceDescMapAttribute_ = hasGroup_ ? textOf(attributeOf(attributes, "sourceDescMapAttr")) : "";
        faultlstCommand_ = textOf(attributeOf(attributes, "faultlst_command"));
        return;
    }
    if (!inLogMonitor_) return;
    if (strcmp(name, "mdl_stream") == 0) {
        inMdlStream_ = true;
    } else if (strcmp(name, "metric") == 0 && current_) {
        auto *metric = new Metric();
        XMLConfigParser::initializeMetric(metric, attributes);
        current_->addMetricObject(metric);
    }
}

void LogMonitorXMLConfigParser::characters(const char *text) {
    TRC1_SCOPE();
    if (!inMdlStream_ || current_) return;
    if (!hasApplication_ || !hasGroup_ || !hasText(text)) {
        TRC1(TRC1_ERROR, "Do not have all the needed information to create the Log Monitor Class.");
        return;
    }
    current_ = std::make_unique<LogMonitorQueryClass>(application_.c_str(), group_.c_str(), text,
                                                      sourceMapAttribute_.c_str(), sourceDescMapAttribute_.c_str(),
                                                      rwg_, faultlstCommand_.c_str());
}

void LogMonitorXMLConfigParser::endElement(const char *name) {
    TRC1_SCOPE();
    if (strcmp(name, "mdl_stream") == 0) {
        inMdlStream_ = false;
        return;
    }
    if (strcmp(name, "log_monitor") != 0) return;
    inLogMonitor_ = false;
    if (current_) addToGlobalQueryClassList(std::move(current_), "log_monitor", trc1_fn_);
}
