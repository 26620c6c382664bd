// The log-monitor query class: construction and settings, names, the class hash the
// engine's callbacks look groups up in, status, per-source bookkeeping and collection.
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


using logmonitor::engineCallbacksInFlight;
using logmonitor::isLineBlank;
using logmonitor::settingSaysNo;
using logmonitor::settingSaysYes;
using logmonitor::startsWith;
using logmonitor::wallSeconds;

LogMonitorXMLConfigParser logMonitorXMLParser;

namespace {

// The class hash: table name (a copy) -> the group entered under it.
std::mutex &logMonitorHashMutex() {
    // Built on first use, so code running before main() can take this lock whatever order the
    // globals are initialised in.
    static std::mutex mutex;
    return mutex;
}
// The reference comes back unlocked: a caller holds logMonitorHashMutex() for as long as it uses
// the map or an iterator into it. The pointers are not owned; a group takes its own entry out in
// leaveClassHash().
std::unordered_map<std::string, LogMonitorQueryClass *> &logMonitorHash() {
    // Never destroyed: engine threads may still look a name up while the process exits.
    static auto *hash = new std::unordered_map<std::string, LogMonitorQueryClass *>();
    return *hash;
}

constexpr int kDefaultSampleRowLimit = 10000;
constexpr const char *kFaultlstLog = "/var/adm/ras/errlog";

} // namespace

bool isRWGSpecialMetric(const Metric *metric) {
    // A null metric and a metric without a name both give false.
    const char *name = metric ? metric->getPortrexMetricName() : nullptr;
    if (!name) return false;
    // The first two names must match whole, the others only at the start: "CustomSlot7" is
    // special, "msg2" is not.
    return strcmp(name, "msg") == 0 || strcmp(name, "Class") == 0 || startsWith(name, "CustomSlot") ||
           startsWith(name, "CustomInteger");
}

// Plain ASCII ranges, so the answer does not change with the locale. A blank, a '.', a byte of a
// multi-byte character and the terminating zero are all refused.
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
    // The base class is already built here, so the application name and the subnode identity this
    // reads are available.
    readFlagSettings();
    leavePureCacheOnReset_ = settingSaysYes(SVC1_GetEnv("VEV_DP_LEAVE_PURE_CACHE_ON_RESET", nullptr));
    setUpFaultlst(faultlstCommand);
    // An RWG group keeps the default false here, because initRWG() sets the value for it.
    if (!rwg_) logNameIsBasename_ = settingSaysYes(SVC1_GetEnv("VEV_LOGNAME_IS_BASENAME", nullptr));
}

// Takes over the definition but no running state: the table name, the sources, the loaded flags
// and the drop counters start afresh. The table name stays empty until start().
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
    // Read again rather than copied, because a subnode can have its own values for the two event
    // switches.
    readFlagSettings();
    // A template holds the command unexpanded, so each copy expands it here with its own subnode
    // key.
    if (!source->faultlstCommand_.empty()) setUpFaultlst(source->faultlstCommand_.c_str());
}

LogMonitorQueryClass::~LogMonitorQueryClass() {
    TRC1_SCOPE();
    // Must come before the wait: once the entry is gone, findForCallback() can begin no further
    // use of this object, so the count can run down.
    leaveClassHash();
    {
        // Callbacks that found this group before it left the hash, and reset jobs, still use
        // it; a reset job's readiness wait ends now rather than at its bound.
        std::unique_lock<std::mutex> guard(useMutex_);
        // Set under the mutex the waiters check it with, so a waiter cannot test the flag, miss
        // the notification and sleep on.
        destroying_ = true;
        destroyingWake_.notify_all();
        // This wait has no time bound: a use that is never ended keeps the destructor here.
        usesDone_.wait(guard, [this] { return uses_ == 0; });
    }
    endTable(); // nobody else uses the group now
}

// Text that is not a number, zero, a negative number and a value above INT32_MAX all give the
// default. Parsing stops at the first non-digit, so "500 rows" counts as 500.
int LogMonitorQueryClass::sampleRowLimitSetting() {
    const char *value = SVC1_GetEnv("VEV_DP_LOG_SAMPLE_ROW_LIMIT", nullptr);
    const long limit = value ? strtol(value, nullptr, 10) : 0;
    return limit > 0 && limit <= INT32_MAX ? static_cast<int>(limit) : kDefaultSampleRowLimit;
}

void LogMonitorQueryClass::readFlagSettings() {
    sampleRowLimit_ = sampleRowLimitSetting();
    // The application name is the prefix: application "ABC" reads ABC_SEND_QVX_EVENTS and
    // ABC_SEND_NVQ_EVENTS.
    const std::string qvx = textOf(getApplicationName()) + "_SEND_QVX_EVENTS";
    const std::string nvq = textOf(getApplicationName()) + "_SEND_NVQ_EVENTS";
    const AttributeGroupMeta *meta = getAttributeGroupMeta();
    // Only a copy made for a subnode reads the subnode's own properties. A template or a group
    // without a subnode type reads the agent-wide setting.
    if (isSubnodeCopy() && meta && meta->subnodeType()) {
        char *value = getSubnodeConfigurationProperty(qvx.c_str(), meta->subnodeType(), getSubnodeKey());
        // The two switches lean opposite ways: QVX events are sent unless the value says no, NVQ
        // events only when it says yes.
        sendQVXEvents_ = !settingSaysNo(value);
        // The property text belongs to this method and is freed after each reading, unlike the
        // SVC1_GetEnv() results below.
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
    // Without a command both fields stay empty, which means the group has none.
    if (!hasText(command)) return;
    const AttributeGroupMeta *meta = getAttributeGroupMeta();
    const char *type = meta ? meta->subnodeType() : nullptr;
    // Returning early also leaves faultlstLog_ empty, so the template names no log of its own.
    if (type && !isSubnodeCopy()) {
        // A template keeps the command as written; its copies expand it for their subnode.
        faultlstCommand_ = command;
        return;
    }
    char *expanded = Utilities::substituteEnvVars(command, type, getSubnodeKey(), true);
    // Copied into the string before the buffer is freed; a null result becomes an empty command.
    faultlstCommand_ = orEmpty(expanded);
    free(expanded);
    faultlstLog_ = kFaultlstLog;
}

VYClientClass *LogMonitorQueryClass::subnodeCopy(const char *subnodeKey, VYClientClassList * /*list*/) {
    TRC1_SCOPE();
    auto *copy = new LogMonitorQueryClass(this, subnodeKey);
    // The constructor leaves the table name empty, so the copy is started before anybody gets to
    // see it.
    copy->start();
    return copy;
}

void LogMonitorQueryClass::start() {
    TRC1_SCOPE();
    printQueryClasses();
    // Fixed here once. The class hash and the engine calls use this stored name, so it must not
    // change while the group is entered or loaded.
    tableName_ = getMdlName();
    setThreadPoolEligible(true);
}

// ---- names --------------------------------------------------------------------------------

std::string LogMonitorQueryClass::getMdlName() const {
    // The name is the legal characters of the subnode key followed by the group name, cut at 32
    // characters in all. A group that is not a copy uses the group name alone.
    constexpr size_t kMaxTableName = 32;
    std::string name;
    const char *group = orEmpty(getAttributeGroup());
    // The cast is needed only because getSubnodeKey() is not a const method.
    const char *key = const_cast<LogMonitorQueryClass *>(this)->getSubnodeKey();
    if (isSubnodeCopy() && key) {
        const size_t groupLength = strlen(group);
        // The key gets what the group name leaves free, but at least 16 characters. A group name
        // of 10 leaves 22 for the key; one of 20 would leave 12, so the key gets 16 and the group
        // name is cut to fit. The comparison keeps the unsigned subtraction from wrapping when the
        // group name is longer than the limit.
        const size_t keyRoom = std::max<size_t>(16, groupLength < kMaxTableName ? kMaxTableName - groupLength : 0);
        for (const char *c = key; *c && name.size() < keyRoom; ++c)
            if (isLegalNameChar(*c)) name += *c;
    }
    // Unlike the key, the group name is taken as it is, without dropping characters.
    for (const char *c = group; *c && name.size() < kMaxTableName; ++c) name += *c;
    return name;
}

// Takes the first run of legal characters after any leading blanks, so " abc.def" gives "abc". For
// a copy of subnode type "ins" and key "db1" the result is "abc_ins_db1".
std::string LogMonitorQueryClass::getAppl(const char *text) const {
    std::string appl;
    const char *c = orEmpty(text);
    while (isLineBlank(*c)) ++c;
    while (*c && isLegalNameChar(*c)) appl += *c++;
    const AttributeGroupMeta *meta = getAttributeGroupMeta();
    const char *key = const_cast<LogMonitorQueryClass *>(this)->getSubnodeKey();
    // All four conditions are needed: a template has a subnode type too, but gets no suffix.
    if (meta && meta->subnodeType() && isSubnodeCopy() && key)
        appl += std::string("_") + meta->subnodeType() + "_" + key;
    return appl;
}

// ---- class hash ----------------------------------------------------------------------------

LogMonitorQueryClass::Use::Use(LogMonitorQueryClass *group) : group_(group) {
    // A null group makes an empty use, which counts nothing and ends nothing.
    if (group_) group_->beginUse();
}

LogMonitorQueryClass::Use &LogMonitorQueryClass::Use::operator=(Use &&other) noexcept {
    // Assigning a use to itself must not end it, or the group could be destroyed while still in
    // use.
    if (this != &other) {
        if (group_) group_->endUse();
        // The use changes hands without touching the count: the other side's share becomes this
        // one's, and clearing its pointer keeps it from being ended twice.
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
    // Notified with the mutex held: the destructor cannot get past its wait, and so free
    // usesDone_, until this thread lets go.
    if (--uses_ == 0) usesDone_.notify_all();
}

// Begins no use, so nothing here keeps the returned group alive after the lock is released.
// Callers that can run beside its destruction need findForCallback().
LogMonitorQueryClass *LogMonitorQueryClass::getQueryClass(const char *tableName) {
    {
        std::lock_guard<std::mutex> guard(logMonitorHashMutex());
        auto found = logMonitorHash().find(orEmpty(tableName));
        if (found != logMonitorHash().end()) return found->second;
    }
    // Called after the inner block has released the hash lock, because printQueryClasses() takes
    // the same non-recursive mutex and would otherwise deadlock.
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
    // The hash lock is free again here, as the trace takes it itself.
    printQueryClasses();
    return Use();
}

void LogMonitorQueryClass::printQueryClasses() {
    TRC1_FUNCTION();
    // Leaves before locking, so a failed look-up costs little when detail tracing is off.
    if (!TRC1_ON(TRC1_DETAIL)) return;
    std::lock_guard<std::mutex> guard(logMonitorHashMutex());
    TRC1(TRC1_DETAIL, "Log monitor class hash: %d entries", static_cast<int>(logMonitorHash().size()));
    // The pointers can be followed under the lock, since a group's destructor removes its entry
    // before anything else goes.
    for (const auto &[table, group] : logMonitorHash())
        TRC1(TRC1_DETAIL, "  %s: table %s", group->getPerfObjectName(), table.c_str());
}

void LogMonitorQueryClass::setQueryClass() {
    std::lock_guard<std::mutex> guard(logMonitorHashMutex());
    // The last object to enter a name owns it. The earlier one is not told and finds out only in
    // leaveClassHash().
    logMonitorHash()[tableName_] = this;
}

void LogMonitorQueryClass::leaveClassHash() {
    std::lock_guard<std::mutex> guard(logMonitorHashMutex());
    auto found = logMonitorHash().find(tableName_);
    // The pointer is compared because a newer object may have taken over the name: when the old
    // one is destroyed afterwards, the newer entry stays. A second call, from the destructor after
    // setZombie(), finds nothing and does no harm.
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
    // Status, code and flag change as one step for whoever else takes this mutex.
    std::lock_guard<std::mutex> guard(sourceStatusMutex_);
    setPerfObjectStatus(status);
    setPerfErrorCode(code);
    sourceStatusSinceLoad_ = true;
}

// Not the opposite of isMetafileLoaded(): before a first load both are false. They differ once a
// load has happened, when the engine start recorded with it decides which one holds.
bool LogMonitorQueryClass::tableLost() const {
    return metafileLoaded_.load() && !LogEngine::holdsTablesOf(loadedUnderStart_.load());
}

bool LogMonitorQueryClass::isMetafileLoaded() const {
    return metafileLoaded_.load() && LogEngine::holdsTablesOf(loadedUnderStart_.load());
}

PERF_OBJECT_STATUS LogMonitorQueryClass::getPerfObjectStatus() {
    // Worked out at each reading. The stored status is left alone, because a stop caused by
    // another group does not visit this one.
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

// Depends only on the kind of group: a pure-event group reads as expired at every check, a sampled
// one at none.
bool LogMonitorQueryClass::isExpired() { return isPureEventBased(); }

void LogMonitorQueryClass::setZombie(bool zombie) {
    TRC1_SCOPE();
    ResultsManager::setZombie(zombie);
    // Turning the flag off only reaches the base class; the hash entry and the table are not
    // brought back.
    if (!zombie) return;
    // Out of the hash first, so callbacks arriving while the table is being ended no longer find
    // this group.
    leaveClassHash();
    // A completion loading the table meanwhile ends it itself once loaded (it sees the zombie).
    endTable();
}

void LogMonitorQueryClass::endTable() {
    TRC1_FUNCTION();
    // Held for the whole method, so no other group can start, load or stop the engine between the
    // check and the flush. The mutex is not recursive: a caller must not hold it already.
    std::lock_guard<std::mutex> engine(LogEngine::lock());
    const LogEngineEntryPoints &entries = LogEngine::entries();
    if (entries.flushTable) {
        // A table that was never loaded, or that went with an earlier engine, needs no flush.
        if (isMetafileLoaded()) {
            const int rc = entries.flushTable(LogEngine::handle(), tableName_.c_str());
            // An unknown table counts as success, since the table being gone is what was wanted.
            if (rc != 0 && rc != WPAP_RC_NO_SUCH_TABLE)
                TRC1(TRC1_ERROR, "Flush of table %s failed: %d", tableName_.c_str(), rc);
        }
        // Cleared even when the flush failed, so the group does not go on reading as loaded.
        metafileLoaded_.store(false);
    } else {
        // The loaded flag stays set on this path; the table reads as lost because the engine start
        // it was loaded under has ended.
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
        // The lock covers only the stop and is released before the wait, so a running callback
        // that needs it can still finish.
        std::lock_guard<std::mutex> engine(LogEngine::lock());
        LogEngine::stop();
    }
    // After the stop no callback begins; those already running may still walk query classes.
    std::unique_lock<std::mutex> guard(engineCallbacksInFlight().mutex);
    // The count is read again at each wake-up, and there is no time bound: one callback that hangs
    // holds up the shutdown.
    engineCallbacksInFlight().done.wait(guard, [] { return engineCallbacksInFlight().count.load() == 0; });
}

List *LogMonitorQueryClass::getPropertyNames() {
    TRC1_SCOPE();
    List *names = ResultsManager::getPropertyNames();
    // Leaving before the call_once keeps the flag unspent, so a later call that does get a list
    // can still add the names.
    if (!names) return names;
    // The base builds its list once; the metafile's references join it on the first call.
    std::call_once(propertyNamesOnce_, [this, names] { Utilities::addPropertyNames(metafileSource_.c_str(), names); });
    return names;
}

// ---- per-source bookkeeping ---------------------------------------------------------------

void LogMonitorQueryClass::sourceFound(const char *source) {
    std::lock_guard<std::mutex> guard(newResultsMutex());
    // A source already known keeps its state: finding it again must not wipe its marks or its last
    // record time.
    sources_.try_emplace(orEmpty(source));
}

void LogMonitorQueryClass::updateReceivedForSource(const char *source) {
    std::lock_guard<std::mutex> guard(newResultsMutex());
    // Creates the entry when the source is new. Only the change mark is set: without
    // replacePublished the rows already published stay and the new ones join them.
    sources_[orEmpty(source)].updateState = 1;
}

bool LogMonitorQueryClass::isNewResultInstanceListComplete(const char *source) {
    auto found = sources_.find(orEmpty(source));
    // An unknown source and one with no sample in progress both count as complete, so the next
    // record begins a new sample.
    if (found == sources_.end() || found->second.lastRecordTime == 0) return true;
    // With a last record at second 100, a record at 101 still belongs to the sample and one at 102
    // starts the next.
    return wallSeconds() - found->second.lastRecordTime >= 2;
}

void LogMonitorQueryClass::clearResultOfSource(const char *source, bool lock) {
    std::unique_lock<std::mutex> guard(newResultsMutex(), std::defer_lock);
    // Pass false when the new-rows lock is already held; locking it twice in one thread would
    // deadlock.
    if (lock) guard.lock();
    // Rows are gathered first and removed after the walk, so the list does not change under the
    // cursor.
    std::vector<ResultInstance *> dropped;
    ListCursor rows = getNewResultInstanceListCursor();
    for (rows.setToFirst(); rows.hasMoreElements(); rows.setToNext()) {
        // Rows of another type carry no source and are passed over.
        auto *row = dynamic_cast<LogMonitorResultInstance *>(static_cast<ResultInstance *>(rows.getCurrentElement()));
        if (row && strcmp(row->getSource(), orEmpty(source)) == 0) dropped.push_back(row);
    }
    for (ResultInstance *row : dropped) removeNewResultInstance(row, false);
    // An unknown source gets an entry here, so its mark is not lost.
    SourceMapValue &state = sources_[orEmpty(source)];
    state.replacePublished = true;
    state.updateState = 1; // with its mark: the next collection drops the published rows
}

void LogMonitorQueryClass::clearResultSetOfChangedSources() {
    // Both conditions are needed. A source with a change and replacePublished loses its published
    // rows; one with a change alone keeps them, as its sample goes on; an unchanged one keeps them
    // too.
    releaseCurrentRowsIf([this](const ResultInstance *row) {
        const auto *logRow = dynamic_cast<const LogMonitorResultInstance *>(row);
        if (!logRow) return false;
        auto found = sources_.find(logRow->getSource());
        return found != sources_.end() && found->second.updateState > 0 && found->second.replacePublished;
    });
    // Each source's marks are cleared, even where no row was dropped, so one change is acted on by
    // one collection.
    for (auto &entry : sources_) {
        entry.second.updateState = 0;
        entry.second.replacePublished = false;
    }
}

// Returns a copy, so the caller needs no lock afterwards, and looks up with find() so that asking
// about a source does not create it.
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
    // A group not started yet (or whose table went with the engine) starts on a demand
    // request, as a pure-event group does: it need not wait for the refresh thread's first
    // round, a minute after the start by default, to read the lines written from then on.
    bool changed = !firstCollectionDone_.load() || tableLost();
    if (!changed) {
        // Held only for the scan: collectData() takes the init lock and then this one again, so it
        // must be free by then.
        std::lock_guard<std::mutex> guard(newResultsMutex());
        for (const auto &entry : sources_)
            if (entry.second.updateState > 0) {
                changed = true;
                break;
            }
    }
    // With no change nothing runs and the published rows are served as they are.
    if (changed) collectData(requestId);
}

void LogMonitorQueryClass::collectData(const char *requestId) {
    TRC1_SCOPE();
    {
        // Makes the checks and the initialisation one step, so two collections cannot both begin a
        // load. It is released before the rows are collected.
        std::lock_guard<std::recursive_mutex> init(initLock_);
        if (resetPendingCompletion_.load()) {
            TRC1(TRC1_DETAIL, "%s waits for its reset to complete: nothing collected", perfObjectName_.c_str());
            return;
        }
        if (tableLost()) {
            // Another group's stop or all-tables flush ended this table: load it again.
            TRC1(TRC1_ERROR, "The log engine no longer holds table %s: loading it again", tableName_.c_str());
            // Clearing this flag also ends tableLost(), so the status getters show the stored
            // status again.
            metafileLoaded_.store(false);
            firstCollectionDone_.store(false);
        }
        if (rwg_ && rwgFilesChanged()) {
            TRC1(TRC1_DETAIL, "The .conf or .fmt file of %s changed: initialising again", perfObjectName_.c_str());
            // Only this flag is cleared: unlike a lost table, the one loaded from the old files is
            // still in the engine.
            firstCollectionDone_.store(false);
        }
        // Reached on each collection that passes the reset check, not just the first.
        firstCollectDataInit();
    }
    if (isPureEventBased()) {
        ResultsManager::collectData(requestId);
        return;
    }
    ResultsManager::collectData(requestId);
    printResults();
}

void LogMonitorQueryClass::updateResults() {
    TRC1_SCOPE();
    if (isPureEventBased()) {
        ResultsManager::updateResults();
        return;
    }
    // Results lock first, then the new-rows lock; code that needs both must keep this order. The
    // rows move from one list to the other under both, so no reader sees them half moved.
    std::lock_guard<std::mutex> results(resultsMutex());
    std::lock_guard<std::mutex> newRows(newResultsMutex());
    // The sources' marks are taken with the rows they mark, under the same locks: a record
    // kept meanwhile is either published now or marks its source for the next collection (and
    // a collection that did not run, another one being in progress, takes no marks).
    clearResultSetOfChangedSources();
    // Aggregation is left to the base class with both locks already held, and the row limit below
    // is not applied to it.
    if (isAggregatingData()) {
        updateResultsLocked();
        return;
    }
    // Comes after the clearing above; the other way round, the new rows of a changed source would
    // be dropped with its old ones.
    appendNewRowsToCurrent();
    // The rows of unchanged sources stay: with the new ones they stay within the limit, the
    // oldest going first.
    int excess = getResultInstanceCount() - sampleRowLimit_;
    // With a limit of 10000, 9990 kept rows and 30 new ones give an excess of 20.
    if (excess > 0) {
        droppedSampleRows_.fetch_add(static_cast<uint64_t>(excess));
        // The shared counter falls with each row visited, so exactly the first 20 of that example
        // go; after that it is zero or below and the rest stay.
        releaseCurrentRowsIf([&excess](const ResultInstance *) { return excess-- > 0; });
    }
    const uint64_t dropped = droppedSampleRows_.load();
    // Traced only when the total has moved. If 20 were dropped and then 5 more, the lines say 20
    // of 20 and 5 of 25, and a collection without drops is silent.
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
