#include "rwgconfig.h"

#include "configmap.h"
#include "loc2.h"
#include "nvqemitter.h"
#include "rwgformatreader.h"
#include "startup.h"
#include "utilities.h"
#include "ywn.h"

#include <cstdlib>
#include <cstring>
#include <memory>
#include <string_view>

namespace {

// The format reader looks slot settings up through the monitor's emitter.
class EmitterSettings final : public RWGSettingSource {
public:
    explicit EmitterSettings(NVQEmitter *emitter) : emitter_(emitter) {}
    const char *getenv(const char *key) override { return emitter_ != nullptr ? emitter_->getenv(key) : nullptr; }

private:
    NVQEmitter *emitter_;
};

bool rwgFlagIsOn(const char *value) { return value != nullptr && (value[0] == 'y' || value[0] == 'Y'); }

int rwgDecimal(const char *value) { return value != nullptr ? atoi(value) : 0; }

bool rwgHasValue(const char *value) { return value != nullptr && value[0] != '\0'; }

// A value written between ' in the metafile must not hold one: it would end the quoting and
// the rest would be read as options.
bool rwgQuotable(const char *key, const char *value) {
    if (value == nullptr || strchr(value, '\'') == nullptr) return true;
    TRC1_FUNCTION();
    TRC1(TRC1_ERROR, "The value of %s holds a quotation mark ('), which the metafile cannot quote; leaving it out",
         key);
    return false;
}

constexpr std::string_view kRegexEscapeSet = "*?+[(){}^$|\\./";
constexpr std::string_view kReplaceFirst = "),REPLACEFIRST(";
const char *const kComparisonModes[] = {"CompareByLastUpdate", "CompareByAllMatches", "CompareBySize",
                                        "CompareByCreationTime"};

} // namespace

RWGConfig::RWGConfig(NVQEmitter *emitter, const char *confFile, const char *fmtFile, const char *applName,
                     const char *groupName, int32_t catchUpCount, const char *subnodeType,
                     const char *subnodeKey)
    : applName_(applName), groupName_(groupName), emitter_(emitter), confFile_(confFile ? confFile : ""),
      fmtFile_(fmtFile ? fmtFile : "") {
    TRC1_FUNCTION();
    restartFromTop_ = catchUpCount == -1;
    restartFromEnd_ = catchUpCount == -2;
    strictCompat_ = rwgFlagIsOn(getenv("ENFORCE_STRICT_EVREX_COMPATIBILITY"));
    if (strictCompat_)
        TRC1(TRC1_DETAIL, "RWG enforcing strict EVREX compatibility-- TABs will be treated as spaces.  Note "
                          "performance penalty");
    struct TagKey {
        const char *key;
        char *tag;
    };
    const TagKey tags[] = {{"RWG_START_NAME", &startNameTag_}, {"RWG_START_VAL", &startValTag_},
                           {"RWG_END_VAL", &endValTag_},       {"RWG_END_NAME", &endNameTag_},
                           {"RWG_QUOTE", &quoteTag_},          {"RWG_LIST_SEPARATOR", &listSeparatorTag_},
                           {"RWG_START_LIST", &startListTag_}, {"RWG_END_LIST", &endListTag_}};
    for (const TagKey &tag : tags) {
        const char *value = getenv(tag.key);
        if (value != nullptr) *tag.tag = value[0];
    }
    const char *poll = getenv("PollInterval");
    if (poll != nullptr) pollInterval_ = rwgDecimal(poll);
    char *cpu = getConfigFromXMLOrConf("PROCESS_MAX_CPU_PCT", "ProcessMaxCpuPct");
    processMax_ = rwgDecimal(cpu);
    free(cpu);
    if (processMax_ < 0 || (processMax_ > 0 && processMax_ < 5)) {
        TRC1(TRC1_ERROR, "CPU throttling percent below the minimum value, using 5");
        processMax_ = 5;
    } else if (processMax_ > 100) {
        TRC1(TRC1_ERROR, "CPU throttling percent greater than 100, using 100");
        processMax_ = 100;
    }
    determineCodepage();
    configFilesAreUTF8_ = rwgFlagIsOn(getenv("ConfigFilesAreUTF8"));
    setupSyslogPipe(groupName_, subnodeType, subnodeKey);
    parseFormat(fmtFile_.c_str(), emitter_);
}

RWGConfig::~RWGConfig() {
    while (formats_.getCount() > 0) delete static_cast<RWGFormatNode *>(formats_.remove(0));
}

const char *RWGConfig::getenv(const char *key) { return emitter_ != nullptr ? emitter_->getenv(key) : nullptr; }

void RWGConfig::determineCodepage() {
    TRC1_FUNCTION();
    codepage_ = -1;
    codepageName_.clear();
    bool hasName = false;
    const char *named = getenv("codepage");
    const char *noConversion = getenv("NO_UTF8_CONVERSION");
    bool noUtf8Conversion = noConversion != nullptr && strcmp(noConversion, "YES") == 0;
    if (named != nullptr) {
        codepageName_ = named;
        hasName = true;
        int status = 0;
        codepage_ = LOC2_GetCodepageId(named, &status);
        if (!noUtf8Conversion)
            TRC1(TRC1_ERROR, "WARNING: native codepage is overridden without also setting NO_UTF8_CONVERSION.  This "
                             "is fine for QVX event destination, but for NVQ, NO_UTF8_CONVERSION must be set to YES "
                             "when codepage setting in .conf file is used or events may be corrupted.");
        if (codepage_ < 1)
            TRC1(TRC1_ERROR, "Error: invalid codepage id: %d from: %s.  Defaulting to native encoding.", codepage_,
                 named);
    } else if (noUtf8Conversion) {
        codepage_ = 1208;
        codepageName_ = "UTF-8";
        hasName = true;
    }
    if (codepage_ >= 1 && hasName) return;
    int status = 0;
    LOC2_Locale *locale = LOC2_GetThreadLocale(&status);
    if (locale == nullptr) {
        TRC1(TRC1_ERROR, "Couldn't determine native locale, leaving native code page unset in MDL");
        codepage_ = -1;
        codepageName_.clear();
        return;
    }
    codepage_ = LOC2_GetLocaleNumInfo(locale, 9, &status);
    LOC2_ReleaseLocale(locale);
    if (codepage_ == 943) {
        TRC1(TRC1_ERROR, "Detected codepage CP943, using CP932 instead to map backslash to U+005C, not U+00A5 (Yen "
                         "symbol)");
        codepage_ = 932;
    }
    char name[256] = {};
    LOC2_GetCodepageName(codepage_, name, sizeof name, &status);
    codepageName_ = name;
}

char *RWGConfig::getConfigFromXMLOrConf(const char *property, const char *key) {
    std::string name = std::string(applicationName.c_str()) + "_" + property;
    const char *fromMap = getConfigurationPropertyInternal(name.c_str());
    if (rwgHasValue(fromMap)) return strdup(fromMap);
    const char *fromConf = getenv(key);
    return fromConf != nullptr ? strdup(fromConf) : nullptr;
}

void RWGConfig::parseFormat(const char *fmtFile, NVQEmitter *emitter) {
    TRC1_FUNCTION();
    errorFile_ = fmtFile != nullptr ? fmtFile : "";
    EmitterSettings settings(emitter);
    int result = parseFormatOnOwnThread(errorFile_.c_str(), this, &settings);
    if (result == -1) {
        error_ = kFormatFileNotOpened;
        TRC1(TRC1_ERROR, "Could not open format file %s", errorFile_.c_str());
    } else if (result != 0) {
        error_ = kFormatFileNotParsed;
        TRC1(TRC1_ERROR, "Parsing of format file %s failed", errorFile_.c_str());
    }
}

void RWGConfig::addFormat(RWGFormatNode *node) { formats_.add(node); }

RWGFormatNode *RWGConfig::getFormat(const char *className) {
    for (int i = 0; i < formats_.getCount(); i++) {
        auto *format = static_cast<RWGFormatNode *>(formats_.get(i));
        if (className != nullptr && strcmp(format->getEvrexClass(), className) == 0) return format;
    }
    return nullptr;
}

RWGFormatNode *RWGConfig::getFormat(int index) const {
    if (index < 0 || index >= formats_.getCount()) return nullptr;
    return static_cast<RWGFormatNode *>(formats_.get(index));
}

std::string RWGConfig::escapeRegexChars(const std::string &text) {
    std::string out;
    for (char c : text) {
        if (kRegexEscapeSet.find(c) != std::string_view::npos) out += '\\';
        out += c;
    }
    return out;
}

std::string RWGConfig::generateFilenameRegex(const std::string &entry) {
    size_t wildcard = entry.find_first_of("?*");
    std::string before = entry.substr(0, wildcard);
    std::string out;
    size_t slash = before.rfind('/');
    if (slash != std::string::npos)
        out = before.substr(0, slash) + "/^" + escapeRegexChars(before.substr(slash + 1));
    else
        out = escapeRegexChars(before);
    for (size_t i = wildcard; i < entry.size(); i++) {
        char c = entry[i];
        if (c == '?')
            out += '.';
        else if (c == '*')
            out += ".*";
        else {
            if (kRegexEscapeSet.find(c) != std::string_view::npos) out += '\\';
            out += c;
        }
    }
    return out + "$";
}

std::string RWGConfig::quoteSlotValue(const char *value) const {
    std::string_view text(value != nullptr ? value : "");
    std::string_view trimmed = text;
    auto isSpace = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
    while (!trimmed.empty() && isSpace(trimmed.front())) trimmed.remove_prefix(1);
    while (!trimmed.empty() && isSpace(trimmed.back())) trimmed.remove_suffix(1);
    std::string out;
    if (trimmed.size() >= 2 && trimmed.front() == '[' && trimmed.back() == ']') {
        out += startListTag_;
        std::string_view items = trimmed.substr(1, trimmed.size() - 2);
        if (items.empty()) return out;
        for (;;) {
            size_t comma = items.find(',');
            out += quoteTag_;
            out += items.substr(0, comma);
            out += quoteTag_;
            if (comma == std::string_view::npos) {
                out += endListTag_;
                break;
            }
            out += listSeparatorTag_;
            items.remove_prefix(comma + 1);
        }
        return out;
    }
    out += quoteTag_;
    out += text;
    out += quoteTag_;
    return out;
}

std::string RWGConfig::slotValueText(const RWGFormatNode *format, const RWGSlot *slot) const {
    TRC1_FUNCTION();
    switch (slot->getType()) {
    case SLOT_VARIABLE:
    case SLOT_LITERAL:
    case SLOT_DEFAULT:
    case SLOT_LABEL:
        return slot->getValue() != nullptr ? slot->getValue() : "";
    case SLOT_FILENAME:
        return "%ZRB_FILENAME%";
    case SLOT_REGEX:
        return "%ZRB_REGEX%";
    case SLOT_PRINTF:
        break;
    default:
        return "";
    }
    std::vector<std::string> contributions;
    List *variables = slot->getPrintfVars();
    for (int i = 0; variables != nullptr && i < variables->getCount(); i++) {
        const char *name = static_cast<const char *>(variables->get(i));
        const RWGSlot *named = format->getSlot(name);
        if (named != nullptr) {
            contributions.emplace_back(named->getValue() != nullptr ? named->getValue() : "");
        } else {
            TRC1(TRC1_ERROR, "WARNING: undefined slot %s in printf, continuing with literal value", name);
            contributions.emplace_back(name);
        }
    }
    std::string out;
    size_t next = 0;
    const char *control = slot->getValue() != nullptr ? slot->getValue() : "";
    for (const char *c = control; *c != '\0'; c++) {
        if (c[0] == '%' && c[1] == 's') {
            if (next < contributions.size())
                out += contributions[next++];
            else
                TRC1(TRC1_ERROR, "Invalid PRINTF in format %s, slot %s.  There are not enough variables to satisfy "
                                 "all the '%%s' controls in the format string",
                     format->getEvrexClass(), slot->getName());
            c++;
        } else {
            out += *c;
        }
    }
    return out;
}

int RWGConfig::generateRegexFilter(const RWGFormatNode *format, std::string &out) {
    std::string_view regex(format->getRegex() != nullptr ? format->getRegex() : "");
    out += "MatchRegEx(0,()";
    out += regex;
    out += "()";
    int lines = 1;
    for (size_t at = regex.find("\\n"); at != std::string_view::npos; at = regex.find("\\n", at + 2)) lines++;
    return lines;
}

int RWGConfig::generateFormatFilter(const RWGFormatNode *format, std::string &out) {
    TRC1_FUNCTION();
    std::string text = "ScanRegEx(0,^()[ \t]*";
    int lines = 1;
    bool valid = true;
    bool variableAllowed = true;
    const char *previous = "";
    std::unique_ptr<char, decltype(&free)> whole(format->getExpressionString(), &free);
    for (int i = 0; i < format->getNumExpressionParts(); i++) {
        const char *part = format->getExpressionPart(i);
        if (part[0] == '%' && part[1] != '\0') {
            const char *letter = part + 1;
            while (*letter >= '0' && *letter <= '9') letter++;
            if (*letter == 'n') {
                text += "\\r?\\n";
                lines++;
                variableAllowed = true;
            } else if (*letter == 's' || *letter == 't') {
                if (!variableAllowed) {
                    TRC1(TRC1_ERROR, "WARNING: Invalid construct \"%s%s\" in expression \"%s\".  This can never "
                                     "match; discarding",
                         previous, part, whole.get());
                    valid = false;
                } else if (*letter == 't') {
                    text += "(\\S+ +\\S+ +\\S+)";
                } else if (letter[1] == '\0') {
                    int width = atoi(part + 1);
                    if (!strictCompat_)
                        text += "(\\S+)";
                    else if (width == 0)
                        text += "(\\S+?)";
                    else
                        text += "(\\S{1," + std::to_string(width) + "})\\S*?";
                } else if (letter[1] == '*') {
                    text += "(.*)";
                } else if (letter[1] == '+') {
                    text += "(\\S.*)";
                } else {
                    TRC1(TRC1_ERROR, "Format for class %s contains illegal variable \"%s\" in format expression \"%s\"",
                         format->getEvrexClass(), part, whole.get());
                    TRC1(TRC1_ERROR, "Repeat signifier %c not recognized-- only '+' and '*' are allowed", letter[1]);
                }
                variableAllowed = false;
            } else {
                TRC1(TRC1_ERROR, "Format for class %s contains illegal variable \"%s\" in format expression \"%s\"",
                     format->getEvrexClass(), part, whole.get());
                TRC1(TRC1_ERROR, "Variable of type %c not recognized", *letter);
            }
        } else if (part[0] == ' ') {
            text += strictCompat_ ? "[ \t\\t\\r\\f\\v]+" : " +";
            variableAllowed = true;
        } else {
            text += escapeRegexChars(part);
            variableAllowed = true;
        }
        previous = part;
    }
    if (!valid) return 0;
    text += strictCompat_ ? "[ \t\\t\\r\\f\\v]*()$" : "[ \t]*()$";
    out += text;
    return lines;
}

std::string RWGConfig::generateMdlFilter(int index) {
    const RWGFormatNode *format = getFormat(index);
    if (format == nullptr) return "";
    std::string filter;
    int lines = format->getNumExpressionParts() > 0 ? generateFormatFilter(format, filter)
                                                   : generateRegexFilter(format, filter);
    if (lines > maxLines_) maxLines_ = lines;
    if (lines < 1) return "";
    filter += kReplaceFirst;
    filter += std::to_string(index) + "#" + format->getEvrexClass();
    filter += endValTag_;
    std::unique_ptr<List> slots(format->getSlots());
    for (int i = 0; slots != nullptr && i < slots->getCount(); i++) {
        const auto *slot = static_cast<const RWGSlot *>(slots->get(i));
        if (!slot->isVisible()) continue;
        filter += startNameTag_;
        filter += slot->getName();
        filter += endNameTag_;
        filter += startValTag_;
        filter += quoteSlotValue(slotValueText(format, slot).c_str());
        filter += endValTag_;
    }
    return filter + ")";
}

std::string RWGConfig::generateMdlFilters(std::string &recordSets) {
    std::string joined;
    for (int i = formats_.getCount() - 1; i >= 0; i--) {
        std::string filter = generateMdlFilter(i);
        if (filter.empty()) continue;
        if (!joined.empty()) joined += " OR ";
        joined += filter;
        if (filter.find("\\n") == std::string::npos) continue;
        size_t begin = filter.find(',') + 1;
        size_t end = filter.find(kReplaceFirst);
        std::string_view body = std::string_view(filter).substr(begin, end - begin);
        std::string expression;
        bool keepParentheses = getFormat(i)->getNumExpressionParts() == 0;
        for (char c : body) {
            if (!keepParentheses && (c == '(' || c == ')') && (expression.empty() || expression.back() != '\\'))
                continue;
            expression += c;
        }
        if (!expression.empty() && expression.back() == '$') expression.replace(expression.size() - 1, 1, "\\r?\\n");
        recordSets += expression + "|";
    }
    return joined;
}

void RWGConfig::addSshParam(const char *key, const char *option, std::string &out) {
    TRC1_FUNCTION();
    const char *value = getenv(key);
    if (!rwgHasValue(value) || !rwgQuotable(key, value)) return;
    bool secret = strcmp(key, "SshPassword") == 0;
    TRC1(TRC1_DETAIL, "Found SSH parameter %s=%s", key, secret ? "********" : value);
    out += std::string(" ") + option + "='" + value + "'";
}

void RWGConfig::processLogSources(const std::string &sources, bool wildcardsAllowed, const char *unmatchLog,
                                  int32_t newFilePollInterval, std::string &out) {
    TRC1_FUNCTION();
    const char *listKey = wildcardsAllowed ? "LogSources" : "RegexLogSources";
    const char *hostList = getenv("SshHostList");
    std::vector<std::string> hosts;
    std::string host;
    for (const char *c = hostList != nullptr ? hostList : "";; c++) {
        if (*c == ',' || *c == '\0') {
            if (!host.empty() && rwgQuotable("SshHostList", host.c_str())) hosts.push_back(host);
            host.clear();
            if (*c == '\0') break;
        } else {
            host += *c;
        }
    }
    if (hosts.empty()) hosts.emplace_back();
    std::vector<std::string> entries;
    std::string entry;
    for (size_t i = 0; i <= sources.size(); i++) {
        if (i == sources.size() || sources[i] == ',') {
            if (i < sources.size() && !entry.empty() && entry.back() == '\\') {
                entry.back() = ',';
                continue;
            }
            if (!entry.empty() && rwgQuotable(listKey, entry.c_str())) entries.push_back(entry);
            entry.clear();
        } else {
            entry += sources[i];
        }
    }
    for (const std::string &file : entries) {
        for (const std::string &hostName : hosts) {
            bool pattern = !wildcardsAllowed || file.find_first_of("?*") != std::string::npos;
            out += "//SOURCE FILE ";
            if (!wildcardsAllowed)
                out += "REGEXSTRICT='" + file;
            else if (pattern)
                out += "REGEX='" + generateFilenameRegex(file);
            else
                out += "'" + file;
            out += "' TAIL";
            if (restartFromTop_)
                out += "RESTARTFROMTOP";
            else if (restartFromEnd_)
                out += "RESTARTFROMEND EraseRestart=Y";
            else
                out += " EraseRestart=Y";
            if (unmatchLog != nullptr) out += std::string(" UNMATCHLOG='") + unmatchLog + "'";
            const char *mode = getenv("FileComparisonMode");
            const char *known = "CompareByAllMatches";
            if (mode != nullptr) {
                bool found = false;
                for (const char *candidate : kComparisonModes)
                    if (strcmp(mode, candidate) == 0) known = candidate, found = true;
                if (!found)
                    TRC1(TRC1_ERROR, "Unknown FileComparisonMode setting \"%s\", using CompareByAllMatches", mode);
            }
            out += std::string(" ") + known;
            if (!codepageName_.empty()) out += " codepage=" + codepageName_;
            out += " FileMonitorFrequency=" + std::to_string(pollInterval_);
            if (newFilePollInterval != 0 && pattern)
                out += " FileExistTimeToWait=" + std::to_string(newFilePollInterval);
            if (!hostName.empty() && hostName != "localhost") {
                out += " RemoteLog=Y SSH_HOSTNAME='" + hostName + "'";
                addSshParam("SshPort", "SSH_PORT", out);
                addSshParam("SshUserid", "SSH_USERID", out);
                addSshParam("SshPassword", "SSH_PASSWORD", out);
                addSshParam("SshAuthType", "SSH_AUTH_TYPE", out);
                addSshParam("SshPubKeyfile", "SSH_PUB_KEYFILE", out);
                addSshParam("SshPrivKeyfile", "SSH_PRIV_KEYFILE", out);
            }
            out += "\n";
        }
    }
}

char *RWGConfig::mdlStream() {
    TRC1_FUNCTION();
    int32_t eventMaxSize = 16384;
    const char *maxSize = getenv("EventMaxSize");
    if (maxSize != nullptr) eventMaxSize = rwgDecimal(maxSize);
    if (eventMaxSize < 1024) {
        TRC1(TRC1_ERROR, "EventMaxSize of %d is too small, resetting to minimum value of 1024", eventMaxSize);
        eventMaxSize = 1024;
    } else if (eventMaxSize > 100000) {
        TRC1(TRC1_ERROR, "EventMaxSize of %d exceeds maximum, resetting to 100000", eventMaxSize);
        eventMaxSize = 100000;
    }
    std::string out = std::string("//APPL ") + (applName_ != nullptr ? applName_ : "") + "_" +
                      (instanceName.c_str() != nullptr && instanceName.c_str()[0] != '\0' ? instanceName.c_str()
                                                                                          : "none");
    if (processMax_ != 0) out += " ProcessMax=" + std::to_string(processMax_);
    out += "\n//NAME " + std::string(groupName_ != nullptr ? groupName_ : "") +
           " E MaximumAttributeSize=" + std::to_string(eventMaxSize) + "\n";

    const char *unmatchLog = getenv("UnmatchLog");
    if (unmatchLog != nullptr && !rwgQuotable("UnmatchLog", unmatchLog)) unmatchLog = nullptr;
    const char *logSources = getenv("LogSources");
    const char *regexLogSources = getenv("RegexLogSources");
    int32_t newFilePollInterval = rwgDecimal(getenv("NewFilePollInterval"));
    if (newFilePollInterval != 0 && newFilePollInterval < 30) {
        TRC1(TRC1_DETAIL, "NewFilePollInterval of %d is too low, using 30", newFilePollInterval);
        newFilePollInterval = 30;
    } else if (newFilePollInterval > 32767) {
        TRC1(TRC1_DETAIL, "NewFilePollInterval of %d is too high, using 32767", newFilePollInterval);
        newFilePollInterval = 32767;
    }
    if (logSources == nullptr && regexLogSources == nullptr && syslogPipeName_.empty())
        TRC1(TRC1_ERROR, "No LogSources found in conf file %s, and syslog not configured, nothing to monitor",
             confFile_.c_str());
    const char *lists[] = {logSources, regexLogSources};
    for (int i = 0; i < 2; i++) {
        if (lists[i] == nullptr) continue;
        char *converted = configFilesAreUTF8_ ? strdup(lists[i]) : Utilities::codepageToUTF8(codepage_, lists[i]);
        if (converted == nullptr) continue;
        processLogSources(converted, i == 0, unmatchLog, newFilePollInterval, out);
        free(converted);
    }
    if (!syslogPipeName_.empty()) {
        out += "//SOURCE FILE '" + syslogPipeName_;
        if (unmatchLog != nullptr) out += std::string("' UNMATCHLOG='") + unmatchLog;
        out += "' codepage=" + codepageName_ + " CompareByAllMatches FileMonitorFrequency=" +
               std::to_string(pollInterval_) + "\n";
    }
    std::string recordSets;
    std::string filters = generateMdlFilters(recordSets);
    if (!recordSets.empty())
        out += "//RECORDSET " + std::to_string(maxLines_) + " END(0,regex,(?m)" + recordSets + "\\r?\\n)\n";
    out += "//ATTRIBUTES NEWLINE\n";
    out += "NVQEvent Z " + std::to_string(eventMaxSize) + " +FILTER={" + filters + "} @Generated Evrex Event\n";
    out += "RemoteHost H 64 @Name of host where event originated, if not local\n";
    if (TRC1_ON(TRC1_DETAIL)) {
        // The trace never shows a password: each SSH_PASSWORD option's value is masked.
        std::string shown = out;
        for (size_t at = shown.find("SSH_PASSWORD='"); at != std::string::npos;
             at = shown.find("SSH_PASSWORD='", at + 1)) {
            size_t begin = at + strlen("SSH_PASSWORD='");
            size_t end = shown.find('\'', begin);
            shown.replace(begin, end - begin, "********");
        }
        TRC1(TRC1_DETAIL, "Generated MDL:\n%s", shown.c_str());
    }
    return strdup(out.c_str());
}
