// A log-monitor group in RWG mode: its .conf and .fmt files, the emitter, the process
// priority, duplicate detection, and the texts and custom slots of its events.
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


using logmonitor::settingSaysYes;
using logmonitor::startsWith;

namespace {

// Held around the creation of a group's emitter.
std::mutex &nvqHandleLock() {
    // One lock for all groups: a function-local static is built on first use, and the language
    // makes that thread-safe.
    static std::mutex lock;
    return lock;
}

// A configuration property as a string; empty when unset.
std::string takeProperty(char *value) {
    // Takes ownership of the buffer, so it must come from malloc. The text is copied before the
    // free, and a null pointer is harmless to free.
    std::string out = orEmpty(value);
    free(value);
    return out;
}

} // namespace

// ---- RWG mode: the .conf and .fmt files ---------------------------------------------------------

bool LogMonitorQueryClass::rwgFilesChanged() const {
    // An empty path counts as time 0, the value initRWG resets the stored times to. Comparing for
    // inequality, not for newer, also catches an older file copied over the current one.
    const int64_t conf = rwgConfFile_.empty() ? 0 : getLastModTime(rwgConfFile_.c_str());
    const int64_t fmt = rwgFmtFile_.empty() ? 0 : getLastModTime(rwgFmtFile_.c_str());
    return conf != rwgConfModTime_ || fmt != rwgFmtModTime_;
}

// Null means either that no emitter exists or that the key is unset, so callers test the result
// before converting it.
const char *LogMonitorQueryClass::confValue(const char *key) const { return emitter_ ? emitter_->getenv(key) : nullptr; }

// The answer holds only while the shared lock is held: initRWG can drop or replace the
// configuration right after the return.
bool LogMonitorQueryClass::hasRWGConfig() {
    std::shared_lock<std::shared_mutex> use(rwgUseMutex_);
    return rwgConfig_ != nullptr;
}

// Loads or reloads the group. It settles the two paths, readies the emitter, builds the
// configuration from it, publishes that, then applies the settings. Each failure return leaves
// rwgConfig_ null, so hasRWGConfig() tells whether the load worked. initLock_ covers the whole
// load, while rwgUseMutex_ is taken only for the short moments when the shared pointers change.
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
    // Stays null for a top-level group and for one whose metadata gives no subnode type; both then
    // use the plain properties, and the later steps test this pointer again.
    const char *subnodeType = subnodeKey && meta ? meta->subnodeType() : nullptr;
    if (!subnodeKey || !subnodeType) {
        rwgConfFile_ = takeProperty(getConfigurationProperty(confProperty.c_str()));
        rwgFmtFile_ = takeProperty(getConfigurationProperty(fmtProperty.c_str()));
    } else {
        rwgConfFile_ = takeProperty(getSubnodeConfigurationProperty(confProperty.c_str(), subnodeType, subnodeKey, false));
        const char *topLevel = getConfigurationPropertyInternal(confProperty.c_str());
        // A subnode may not share the top-level .conf file. Clearing the path here makes the check
        // for empty paths below end the load.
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
            // The size test must come first: with a shorter path the subtraction would wrap around
            // and compare would throw. As an example, "/etc/web.conf" gives "/etc/web.fmt".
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
        // Only the configuration is dropped; an emitter from an earlier load stays and is reused
        // by the next one that succeeds.
        std::unique_lock<std::shared_mutex> use(rwgUseMutex_);
        rwgConfig_.reset();
        return;
    }
    // The times are taken before the files are read, so an edit made during the load still shows
    // up as a change in rwgFilesChanged().
    rwgConfModTime_ = getLastModTime(rwgConfFile_.c_str());
    rwgFmtModTime_ = getLastModTime(rwgFmtFile_.c_str());

    int32_t emitterError = 0;
    {
        // Exclusive, because users of the configuration also depend on the emitter it was built
        // with. A reset in place keeps the emitter's address, so the pointer held by the old
        // configuration stays valid until that is replaced.
        std::unique_lock<std::shared_mutex> use(rwgUseMutex_);
        if (emitter_) {
            emitter_->reset(rwgConfFile_.c_str());
        } else {
            std::lock_guard<std::mutex> creation(nvqHandleLock());
            emitter_ = std::make_unique<NVQEmitter>(rwgConfFile_.c_str());
        }
        // Copied to a local because the emitter is destroyed on failure, while the reporting below
        // happens after the lock is released.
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
    // A missing or non-numeric setting gives 0.
    const int32_t catchUpCount = catchUp ? atoi(catchUp) : 0;
    {
        // The old configuration goes before the new one is built. Until the new one is published,
        // other threads find none and must cope with that.
        std::unique_lock<std::shared_mutex> use(rwgUseMutex_);
        rwgConfig_.reset();
    }
    // Skips the first character of the application name, so "KAB" is passed on as "AB". The test
    // for empty keeps the pointer inside the string.
    const char *applName = application.empty() ? "" : application.c_str() + 1;
    // AutoInitSyslog: the syslog pipe is set up by RWGConfig's constructor (before it reads the
    // format file), which gets the subnode type and key for the pipe's name; the generated
    // metafile then reads the pipe and getSyslogPipeName() marks its events "SysLogD".
    auto config = std::make_unique<RWGConfig>(emitter_.get(), rwgConfFile_.c_str(), rwgFmtFile_.c_str(), applName,
                                              perfObjectName_.c_str(), catchUpCount, subnodeType,
                                              subnodeType ? subnodeKey : nullptr);
    // The new configuration is still local here, so a failed one is destroyed on return and never
    // becomes visible. An error other than the two named ones sets the status but leaves the error
    // code as it was.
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
        // Published only when complete, so a reader under the shared lock sees either no
        // configuration or a finished one.
        std::unique_lock<std::shared_mutex> use(rwgUseMutex_);
        rwgConfig_ = std::move(config);
    }
    // The priority belongs to the whole process, so a subnode's .conf file must not change it.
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
    // On Linux this directory has one entry per thread, named by its thread id.
    if (DIR *tasks = opendir("/proc/self/task")) {
        while (const dirent *entry = readdir(tasks)) {
            const long tid = atol(entry->d_name);
            // The entries "." and ".." convert to 0 and are skipped. ESRCH means the thread ended
            // after it was listed, which is no failure.
            if (tid > 0 && setpriority(PRIO_PROCESS, static_cast<id_t>(tid), priority) != 0 && errno != ESRCH) rc = -1;
        }
        closedir(tasks);
    }
    return rc;
}

} // namespace

// The configuration property wins; the .conf setting is used when the property is empty or
// explicitly defers to it.
void LogMonitorQueryClass::applyProcessPriority() {
    TRC1_FUNCTION();
    const int current = processPriority();
    std::string value =
        takeProperty(getConfigurationProperty((textOf(getApplicationName()) + "_PROCESS_PRIORITY_CLASS").c_str()));
    if (value.empty() || value == "USE_CONF_FILE_VALUE") value = orEmpty(confValue("ProcessPriorityClass"));
    if (value.empty()) {
        // With no setting at all the process goes back to 0, so removing the setting and reloading
        // undoes an earlier priority.
        if (current != 0) setProcessPriority(0);
        return;
    }
    int priority = 0;
    // Only the first letter counts, in either case. These are nice values: a higher number means
    // less processor time, and lowering the value normally needs privilege. The kernel limits 20
    // to 19.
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
    // The present values are the defaults, so a key absent from the .conf file leaves its setting
    // unchanged.
    int32_t summary = getSummaryInterval();
    int32_t threshold = getEventThreshold();
    if (const char *value = confValue("EventSummaryInterval")) summary = atoi(value);
    if (const char *value = confValue("EventFloodThreshold")) threshold = parseFloodThreshold(value);
    // The summary interval is what resets the flood counts. With interval 0 and a threshold of 5,
    // for instance, the threshold is replaced by sending everything.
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
    // An absent key counts as yes; the base name is turned off only by an explicit setting.
    logNameIsBasename_.store(!basename || settingSaysYes(basename));
    includeNVQEventAttribute_.store(settingSaysYes(confValue("IncludeNVQEventAttr")));
}

void LogMonitorQueryClass::initializeLogAgentDupDetection() {
    TRC1_FUNCTION();
    // Cleared first, so a reload without the key drops the attributes of the previous load.
    setDuplicateDetectionAttributes(nullptr);
    const char *value = confValue("DupDetectionKeyAttributes");
    if (!value) return;
    HashMap *keys = nullptr;
    const std::string list = value;
    // The loop runs up to and including the end, so the last name needs no comma after it. For
    // "a,b" it takes "a" from 0 and "b" from 2, then stops at 4. Names are not trimmed, and an
    // empty one is reported as unknown.
    for (size_t from = 0; from <= list.size();) {
        size_t comma = list.find(',', from);
        if (comma == std::string::npos) comma = list.size();
        const std::string name = list.substr(from, comma - from);
        Metric *metric = name.empty() ? nullptr : getMetricObject(name.c_str());
        if (metric) {
            // Created at the first valid name, so a null pointer after the loop means that none
            // was found.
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
    // Turns tagged text into readable name=value; pairs and, if asked, fills the slot map in the
    // same pass. A slot msg holding the quoted text it's comes out as msg='it''s'; while the map
    // receives plain it's.
    TRC1_FUNCTION();
    const char *scan = orEmpty(text);
    const RWGFormatNode *node = nullptr;
    if (isEvent) {
        // An event starts with its format number: "12#..." sets the format to 12 and scanning
        // begins after the hash. Without a hash the caller's format stays untouched and the whole
        // text is scanned.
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
        // Other texts carry no number, so the caller supplies the format; a negative one means
        // none.
        node = config.getFormat(*format);
    }
    const char *pipe = config.getSyslogPipeName();
    const char *description = orEmpty(sourceDescription);
    std::string fileValue;
    // Events read through the syslog pipe show a fixed source name instead of the pipe's path.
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
    // Characters outside a name or a value, such as those after an end tag, go to the output only.
    auto appendToCurrent = [&](const std::string &piece) {
        if (last == StartName) name += piece;
        else if (last == StartValue) value += piece;
    };
    for (const char *c = scan; *c;) {
        const char ch = *c;
        if (ch == config.getEndValTag()) {
            last = EndValue;
            if (!name.empty()) {
                // List elements were already added at their separators and end tag; a plain value
                // is added here as a list of one. A name that occurs twice keeps its later value.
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
            // Quotes go only to the output, so slot values stay unquoted.
            out += '\'';
        } else if (ch == '\'') {
            appendToCurrent("'");
            out += "''";
        } else if (ch == config.getStartListTag()) {
            listMode = true;
            out += '[';
        } else if (listMode && (ch == config.getEndListTag() || ch == config.getListSeparatorTag())) {
            // These two tags have meaning only inside a list; elsewhere the characters are
            // ordinary text. Elements a and b print as [a,b] and are stored separately.
            list.push_back(value);
            value.clear();
            out += ch == config.getListSeparatorTag() ? ',' : ']';
        } else if (startsWith(c, "%ZRB_FILENAME%")) {
            if (last == StartValue) value = fileValue;
            out += fileValue;
            // The step is the length of the placeholder, and continue skips the increment at the
            // loop's end. The other two placeholders work alike.
            c += 14;
            continue;
        } else if (startsWith(c, "%ZRB_REGEX%")) {
            std::string regex;
            if (node && node->getRegex()) {
                regex = node->getRegex();
            } else if (node) {
                // This string belongs to the caller and is freed after copying.
                char *expression = node->getExpressionString();
                regex = orEmpty(expression);
                free(expression);
            }
            if (last == StartValue) value = regex;
            // Apostrophes are doubled as in ordinary text, so the expression cannot end the quoted
            // value early.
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

// Works in two passes: the slots collected by expandForRWG are first renamed to their target
// attributes, then each matching cell of the row is filled. Without a format node or slot map the
// row is left untouched.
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
        // The slot msg maps to itself when it has no target; other slots without one are left out.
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
    // Set after the loop, so the event class wins over a slot mapped to the same name.
    if (slotMap->hasClass) mapped["Class"] = slotMap->eventClass;
    ListCursor metrics = getMetricCursor();
    for (metrics.setToFirst(); metrics.hasMoreElements(); metrics.setToNext()) {
        const auto *metric = static_cast<const Metric *>(metrics.getCurrentElement());
        if (metric->getMetricType() != 0 || !isRWGSpecialMetric(metric)) continue;
        ResultMetric *cell = row->getMetric(metric->getPortrexMetricName());
        if (!cell) continue;
        // An attribute with no slot in this event is still written, as empty text or 0, so the row
        // keeps no earlier value.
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
