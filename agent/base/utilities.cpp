/*
 * Gathers helpers for numbers, host names, configuration references, code pages, files and shared
 * libraries. The file search runs from findMatchingFilesInDirectoryTree through walkDirectory to
 * examineFile, which derives a key with checkRegexMatch, may replace it through
 * findKeyValueInFile, and then feeds the configuration map and the caller's list.
 * substituteEnvVars and addPropertyNames share one line splitter and one reference scanner, so
 * both see the same names. The configuration map is shared state, and the helpers here that
 * combine several look-ups hold its lock throughout. Converted, substituted and looked-up texts
 * come back in malloc memory that the caller frees.
 */
#include "utilities.h"

#include "configmap.h"
#include "list.h"
#include "loc2.h"
#include "metric.h"
#include "regexpattern.h"
#include "resultmetric.h"
#include "startup.h"
#include "utf8string.h"
#include "ywn.h"
#include "zrbstring.h"

#include <arpa/inet.h>
#include <arpa/nameser.h>
#include <dirent.h>
#include <dlfcn.h>
#include <netdb.h>
#include <resolv.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unicode/ustring.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace {

// Counts bytes without the NUL, so the output buffer given to getfqhostname must hold 256 bytes.
constexpr int kMaxHostName = 255;
constexpr int kCodepage932 = 932;
constexpr int kCodepage943 = 943;
// A line of a key=value file is read whole up to this length; a longer line is skipped.
constexpr size_t kMaxKeyFileLine = 1 << 20;
// A matching file may carry this key, and its value then replaces the key derived from the file
// name.
const char kSubnodeNameKey[] = "SubnodeName";

// The texts held this way come from malloc, strdup or strndup, so they must go back through free
// and not delete.
struct FreeDeleter {
    void operator()(void *p) const { free(p); }
};
using CText = std::unique_ptr<char, FreeDeleter>;

// A fixed set that does not depend on the locale, unlike isspace; vertical tab and form feed are
// kept.
bool isTrimmed(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// The locale of one conversion: the application locale, or with swap943 a copy of it that
// converts as 932 when its code page is 943.  Other threads keep converting as 943.
const LOC2_Locale *conversionLocale(bool swap943, LOC2_Locale &copy, bool &swapped) {
    swapped = false;
    int status = LOC2_OK;
    const LOC2_Locale *locale = applicationLocale ? applicationLocale : LOC2_GetLocale(0, 0, 0, &status);
    if (!swap943 || !locale || locale->codepage != kCodepage943) return locale;
    // The copy lives in the caller's storage, so the returned pointer is good only as long as that
    // variable is.
    copy = *locale;
    if (LOC2_GetCodepageName(kCodepage932, copy.codepageName, sizeof copy.codepageName, &status) != 0) return locale;
    copy.codepage = kCodepage932;
    swapped = true;
    return &copy;
}

// factor is the number of output bytes allowed per input byte. With factor 3 the limit is
// 536870911 / 3 = 178956970 bytes, which keeps 3 * n + 1 within an int. SIZE_MAX stands for a text
// that is too long.
size_t checkedLength(const char *text, size_t factor) {
    size_t n = strlen(text);
    // The output sizes below are ints.
    if (n > static_cast<size_t>(INT_MAX / 4) / factor) return SIZE_MAX;
    return n;
}

enum class Direction { ToUTF8, FromUTF8 };

// One native <-> UTF-8 conversion; *status gets the conversion status.  The result holds the
// text up to the first sequence that did not convert.
char *convertUTF8(const char *text, bool swap943, Direction direction, int *status) {
    // Null comes back only for a null text, one that is too long, or failed allocation. A
    // conversion that stops midway still returns the part done, so a caller that needs the whole
    // text must look at *status as well.
    TRC1_FUNCTION();
    *status = LOC2_ERR_ARGUMENT;
    if (!text) return nullptr;
    size_t n = checkedLength(text, 3);
    if (n == SIZE_MAX) return nullptr;
    int size = static_cast<int>(3 * n + 1);
    char *out = static_cast<char *>(malloc(static_cast<size_t>(size)));
    if (!out) return nullptr;
    out[0] = '\0';
    // Must stay in scope until the conversion is done, because locale may point to it.
    LOC2_Locale copy;
    bool swapped = false;
    const LOC2_Locale *locale = conversionLocale(swap943, copy, swapped);
    if (swapped)
        TRC1(TRC1_DETAIL, "Converting %s UTF-8 as code page 932, not 943, to map backslash to U+005C, not U+00A5",
             direction == Direction::ToUTF8 ? "to" : "from");
    *status = LOC2_OK;
    int written = 0;
    if (n > 0) {
        written = direction == Direction::ToUTF8
                      ? LOC2_toUTF8(locale, text, static_cast<int>(n), out, size, status)
                      : LOC2_fromUTF8(locale, text, static_cast<int>(n), out, size, status);
    }
    if (written < 0) written = 0;
    // Keeps the terminator inside the buffer whatever count the conversion reports.
    if (written >= size) written = size - 1;
    out[written] = '\0';
    if (*status != LOC2_OK)
        TRC1(TRC1_ERROR, "Conversion %s UTF8 stopped after %d bytes, err = %d",
             direction == Direction::ToUTF8 ? "to" : "from", written, *status);
    return out;
}

// A secret's value never reaches the trace: a masked or encrypted property shows as "xxx".
bool isSecretProperty(const char *name, const char *subnodeType, const char *subnodeKey) {
    if (!configMap) return false;
    // Held across all the look-ups, so the pointers from get are compared while no other holder of
    // the lock can change the map.
    configMap->lock();
    const char *raw = subnodeType && subnodeKey ? getSubnodeConfigurationPropertyInternal(name, subnodeType, subnodeKey)
                                                : configMap->get(name);
    // The second test compares pointers, not texts: getTraceableValue handing back anything other
    // than raw itself counts as masked.
    bool secret = (raw && configMap->isEncryptedValue(raw)) || configMap->getTraceableValue(name, raw) != raw;
    if (!secret && subnodeType && subnodeKey) {
        // A subnode's own or default value is masked under its own property name.
        const char *pc = configMap->get("ZRB_PRODUCT_CODE");
        char *index = pc ? configMap->getSubnodeIndex(pc, subnodeKey, subnodeType) : nullptr;
        // With product code P, type T, name N and index 2 this tries P_T_N_2 and then
        // P_T_N_DEFAULT. A subnode without an index skips the first and still has the default
        // checked.
        for (const char *suffix : {static_cast<const char *>(index), "DEFAULT"}) {
            if (!suffix || !pc) continue;
            std::string property = std::string(pc) + "_" + subnodeType + "_" + name + "_" + suffix;
            const char *value = configMap->get(property.c_str());
            if (value && configMap->getTraceableValue(property.c_str(), value) != value) secret = true;
        }
        free(index);
    }
    configMap->unlock();
    return secret;
}

// Calls back for every ${NAME} of one line with the name; appends the text around the
// references to out (when given).  A "${" without a "}" after it ends the scan: the rest of
// the line is ordinary text.
template <typename OnName>
void scanLine(const std::string &line, std::string *out, OnName onName) {
    // For "a${X}b${Y" this appends "a", calls onName with X, then appends "b${Y" as it stands,
    // because no "}" follows the second "${".
    size_t pos = 0;
    while (pos < line.size()) {
        size_t open = line.find("${", pos);
        size_t close = open == std::string::npos ? std::string::npos : line.find('}', open + 2);
        if (close == std::string::npos) {
            if (out) out->append(line, pos, std::string::npos);
            return;
        }
        // The preceding text goes out before the callback runs, so a callback that appends to the
        // same string puts its value in the right place.
        if (out) out->append(line, pos, open - pos);
        onName(line.substr(open + 2, close - open - 2));
        pos = close + 1;
    }
}

// Splits text at "\n": consecutive line ends give empty lines, a final one no extra line.
std::vector<std::string> splitLines(const char *text, bool &hadLineEnd) {
    // "a\n\nb" gives "a", "" and "b"; "a\n" gives just "a", with hadLineEnd telling the two forms
    // of "a" apart. An empty text gives one empty line.
    std::vector<std::string> lines;
    hadLineEnd = strchr(text, '\n') != nullptr;
    const char *start = text;
    for (const char *nl; (nl = strchr(start, '\n')) != nullptr; start = nl + 1) lines.emplace_back(start, nl);
    if (*start || !hadLineEnd) lines.emplace_back(start);
    return lines;
}

// The UTF-8 text of UTF-16 units [begin, end) of text16.
std::string utf8Of(const std::u16string &text16, int begin, int end) {
    std::string out;
    // Offsets outside the text give an empty string instead of a read past its end.
    if (begin < 0 || end < begin || static_cast<size_t>(end) > text16.size()) return out;
    int32_t needed = 0;
    UErrorCode e = U_ZERO_ERROR;
    const UChar *src = reinterpret_cast<const UChar *>(text16.data()) + begin;
    // The first call has no buffer and only measures, so the overflow error it reports is the
    // expected outcome and not a failure.
    u_strToUTF8(nullptr, 0, &needed, src, end - begin, &e);
    if (e != U_BUFFER_OVERFLOW_ERROR && U_FAILURE(e)) return out;
    out.resize(static_cast<size_t>(needed));
    // ICU functions return at once when handed a failure code, so the overflow from the measuring
    // call must be cleared before the real one.
    e = U_ZERO_ERROR;
    u_strToUTF8(out.data(), needed, &needed, src, end - begin, &e);
    if (U_FAILURE(e) && e != U_STRING_NOT_TERMINATED_WARNING) out.clear();
    return out;
}

// Measures first and converts second, as utf8Of does. False means the text is not valid UTF-8. The
// buffer has exactly the needed units, so the warning about a missing terminator is expected; the
// string keeps its own.
bool toUTF16(const char *text, std::u16string &out) {
    int32_t needed = 0;
    UErrorCode e = U_ZERO_ERROR;
    u_strFromUTF8(nullptr, 0, &needed, text, -1, &e);
    if (e != U_BUFFER_OVERFLOW_ERROR && U_FAILURE(e)) return false;
    out.resize(static_cast<size_t>(needed));
    e = U_ZERO_ERROR;
    u_strFromUTF8(reinterpret_cast<UChar *>(out.data()), needed, &needed, text, -1, &e);
    return U_SUCCESS(e) || e == U_STRING_NOT_TERMINATED_WARNING;
}

// Adds a section of subnodeType for key, with configVariable set to path, unless the type
// already has a subnode with that key.
void addDiscoveredSubnode(const char *subnodeType, const char *key, const char *configVariable, const char *path) {
    TRC1_FUNCTION();
    if (!configMap) return;
    // Look-up and addition happen under one lock, so two threads that find the same key cannot
    // both add a section for it.
    configMap->lock();
    char *index = configMap->getSubnodeIndex(configMap->get(kProductCodeProperty), key, subnodeType);
    if (!index) {
        int number = configMap->addSection(subnodeType, key);
        // An ID without one usable character gets no section; its properties would
        // otherwise land on the type's defaults.
        if (number > 0) {
            configMap->setSubnodeProperty(subnodeType, number, configVariable, path, false);
            TRC1(TRC1_DETAIL, "Adding to config map: type=%s, number=%d, var=%s, val=%s", subnodeType, number,
                 configVariable, path);
        }
    }
    free(index);
    configMap->unlock();
}

// One instance serves the whole recursion. The pattern and list are borrowed from the caller of
// the search, and path grows and shrinks with the depth of the walk.
struct WalkContext {
    RegExPattern *pattern;
    List *list;
    bool replace;
    const char *subnodeType;
    const char *configVariable;
    // Device and inode of every directory from the top of the walk down to the current one.
    std::vector<std::pair<dev_t, ino_t>> path;
    // The errno of the first directory that could not be opened. Later failures do not replace it
    // and the walk goes on, so 0 means that each opendir succeeded.
    int firstError = 0;
};

// Handles one regular file. The name must convert completely and match before the file is opened
// for its SubnodeName, so files that do not match are never read.
void examineFile(WalkContext &walk, const std::string &filePath, const char *entryName) {
    TRC1_FUNCTION();
    int status = LOC2_OK;
    CText name(convertUTF8(entryName, true, Direction::ToUTF8, &status));
    if (!name || status != LOC2_OK) {
        TRC1(TRC1_ERROR, "File name %s is not valid in the native code page, ignoring", filePath.c_str());
        return;
    }
    // The pattern sees the bare entry name, not the directories in front of it.
    std::unique_ptr<ZRB::String> key(checkRegexMatch(name.get(), walk.pattern, walk.replace));
    if (!key) {
        TRC1(TRC1_DETAIL, "file %s does not match, ignoring", name.get());
        return;
    }
    if (CText own{Utilities::findKeyValueInFile(kSubnodeNameKey, filePath.c_str())}) {
        TRC1(TRC1_DETAIL, "Overriding key %s with %s specified as SubnodeName in %s", key->c_str(), own.get(),
             filePath.c_str());
        key->copy(own.get());
    }
    if (walk.subnodeType && *walk.subnodeType && walk.configVariable && *walk.configVariable)
        addDiscoveredSubnode(walk.subnodeType, key->c_str(), walk.configVariable, filePath.c_str());
    // Ownership of the key passes to the list, so this has to follow the last use of key. The key
    // is added even when the configuration already had a subnode for it.
    walk.list->add(key.release());
}

// Searches depth first. The directory stream stays open while its subdirectories are walked, so
// each level of depth holds one descriptor.
void walkDirectory(WalkContext &walk, const std::string &directory) {
    TRC1_FUNCTION();
    DIR *dir = opendir(directory.c_str());
    if (!dir) {
        // Saved first, because tracing may change errno.
        int error = errno;
        TRC1(TRC1_ERROR, "Could not open %s, error = %d", directory.c_str(), error);
        if (walk.firstError == 0) walk.firstError = error;
        return;
    }
    struct stat self;
    // Asking the open descriptor identifies the directory actually being read, even if the path
    // has since been renamed. When this fails nothing is pushed, and the pop at the end must be
    // skipped too.
    const bool onPath = fstat(dirfd(dir), &self) == 0;
    if (onPath) walk.path.emplace_back(self.st_dev, self.st_ino);
    while (struct dirent *entry = readdir(dir)) {
        if (strcmp(entry->d_name, ".") == 0 || strcmp(entry->d_name, "..") == 0) continue;
        std::string entryPath = directory + "/" + entry->d_name;
        struct stat st;
        // stat follows symbolic links, so linked files and directories take part in the search;
        // that is what makes the loop check below necessary.
        if (stat(entryPath.c_str(), &st) != 0) {
            TRC1(TRC1_DETAIL, "Could not stat %s, error = %d, ignoring this file", entryPath.c_str(), errno);
            continue;
        }
        if (S_ISDIR(st.st_mode)) {
            bool loops = false;
            // Only the ancestors of this entry are compared. A link in /a/b that leads to /a is
            // skipped, while a directory reached through two sibling links is searched twice.
            for (const auto &[dev, ino] : walk.path) loops = loops || (dev == st.st_dev && ino == st.st_ino);
            if (loops) {
                TRC1(TRC1_ERROR, "%s leads back to a directory being searched, not searching it again",
                     entryPath.c_str());
                continue;
            }
            walkDirectory(walk, entryPath);
        } else if (S_ISREG(st.st_mode)) {
            examineFile(walk, entryPath, entry->d_name);
        } else {
            // A FIFO or device would block or mislead the key look-up.
            TRC1(TRC1_DETAIL, "%s is not a regular file, ignoring", entryPath.c_str());
        }
    }
    closedir(dir);
    if (onPath) walk.path.pop_back();
}

} // namespace

// ---- numbers and texts -----------------------------------------------------------------

int64_t factory_atoll(const char *text) {
    // Trailing characters are traced but do not void the number: "12abc" returns 12. A value out
    // of range returns the limit that strtoll clamps to.
    TRC1_FUNCTION();
    if (!text) {
        TRC1(TRC1_ERROR, "NULL string provided for numeric conversion");
        return 0;
    }
    char *end = nullptr;
    // strtoll sets errno only on failure, so an old value would look like an error of this call.
    errno = 0;
    long long value = strtoll(text, &end, 10);
    int error = errno;
    if (end && *end)
        TRC1(TRC1_ERROR, "Invalid characters %s found getting numeric value from %s, returning %lld", end, text, value);
    if (error == EINVAL) {
        TRC1(TRC1_ERROR, "Invalid value provided for numeric conversion: %s", text);
        return 0;
    }
    if (error == ERANGE) TRC1(TRC1_ERROR, "Out of range error for numeric conversion: %s", text);
    return value;
}

// Tries a whole number first and falls back to a double. For an unscaled metric "12" gives an
// int64 of 12, while "12.5" stops strtoll at the point and goes on to strtod. Null and unusable
// texts still give a result object holding zero, which the caller owns.
ResultMetric *parseNumericString(const Metric *metric, const char *text) {
    TRC1_FUNCTION();
    const char *name = metric && metric->getMetricName() ? metric->getMetricName() : "";
    if (!text) {
        TRC1(TRC1_ERROR, "NULL string provided for numeric conversion for metric %s", name);
        return new ResultMetric(metric, int32_t{0});
    }
    // A metric with a transparent scale skips the integer attempt, so even "12" becomes the double
    // 12.0.
    bool wantDouble = metric && metric->getScale() != 0 && metric->getScaleTransparent();
    // trim_string edits in place and the caller's text is const, so the work is done on a copy.
    CText copy(strdup(text));
    if (!copy) return new ResultMetric(metric, int32_t{0});
    trim_string(copy.get());
    const char *trimmed = copy.get();
    char *end = nullptr;
    if (!wantDouble) {
        errno = 0;
        long long value = strtoll(trimmed, &end, 10);
        int error = errno;
        // For 18446744073709551615 strtoll clamps to LLONG_MAX with ERANGE, and strtoull then
        // returns it whole. Checking end first ensures that nothing but the number is in the text.
        if (error == ERANGE && value == LLONG_MAX && end != trimmed && *end == '\0' && trimmed[0] != '-') {
            // Above the signed range: an unsigned 64-bit value (a CIM uint64 counter) stays whole.
            errno = 0;
            const unsigned long long unsignedValue = strtoull(trimmed, &end, 10);
            if (errno == 0 && *end == '\0') return new ResultMetric(metric, uint64_t{unsignedValue});
        }
        if (error == ERANGE) TRC1(TRC1_ERROR, "Metric %s Out of range error for numeric conversion: %s", name, trimmed);
        // ERANGE alone does not prevent this return: a whole number too large even for uint64
        // comes back as LLONG_MAX, after the trace above. A text without digits leaves end at the
        // start and falls through to strtod.
        if (error != EINVAL && end != trimmed && *end == '\0') return new ResultMetric(metric, int64_t{value});
    }
    errno = 0;
    double value = strtod(trimmed, &end);
    int error = errno;
    if (error == EINVAL) {
        TRC1(TRC1_ERROR, "Invalid value '%s' provided for numeric conversion of metric %s", trimmed, name);
        return new ResultMetric(metric, int32_t{0});
    }
    if (error == ERANGE) TRC1(TRC1_ERROR, "Metric %s Out of range error for numeric conversion: %s", name, trimmed);
    // A number followed by other text keeps its value: "12.5 MB" is traced and returned as 12.5.
    if (end && *end)
        TRC1(TRC1_ERROR, "Invalid characters %s found for metric %s getting numeric value from %s, returning %f", end,
             name, trimmed, value);
    return new ResultMetric(metric, value);
}

// Works in place and keeps inner blanks: "  a b \n" becomes "a b". A text of blanks alone becomes
// empty.
void trim_string(char *text) {
    if (!text || !*text) return;
    char *start = text;
    while (*start && isTrimmed(*start)) ++start;
    size_t length = strlen(start);
    while (length > 0 && isTrimmed(start[length - 1])) --length;
    // Source and destination overlap whenever leading characters are dropped, so memcpy would not
    // do.
    memmove(text, start, length);
    text[length] = '\0';
}

// ---- host name -------------------------------------------------------------------------

int getfqhostname(const char *shortName, char *output) {
    // Tries the host database's official name, then its aliases, then the name completed by DNS,
    // and settles for the short name. The return value is 0 in each case, so it does not tell
    // which source was used.
    TRC1_FUNCTION();
    if (!output) return 0;
    std::string name = shortName ? std::string(shortName).substr(0, kMaxHostName) : std::string();
    // A candidate must contain the name followed by a dot: for "host", "host.example.com"
    // qualifies and plain "host" does not.
    std::string pattern = name + ".";
    std::string candidate;
    if (!name.empty()) {
        struct hostent entry;
        struct hostent *result = nullptr;
        std::vector<char> buffer(8192);
        int hostError = 0;
        int rc;
        // ERANGE means the buffer is too small. It doubles from 8192 bytes up to 1 MiB, after
        // which the call counts as failed. The result points into this buffer, so the chosen name
        // is copied out before the buffer goes away.
        while ((rc = gethostbyname_r(name.c_str(), &entry, buffer.data(), buffer.size(), &result, &hostError)) ==
                   ERANGE &&
               buffer.size() < (1u << 20))
            buffer.resize(buffer.size() * 2);
        // Both tests are needed: a return code of 0 with a null result means that the name was not
        // found.
        if (rc != 0 || !result) {
            TRC1(TRC1_ERROR, "gethostbyname failed for %s.\n", name.c_str());
        } else if (result->h_name && strstr(result->h_name, pattern.c_str())) {
            candidate = result->h_name;
        } else {
            for (char **alias = result->h_aliases; alias && *alias; ++alias) {
                if (strstr(*alias, pattern.c_str())) {
                    candidate = *alias;
                    break;
                }
            }
        }
    }
    if (candidate.empty() && !name.empty()) {
        // The name the resolver's search list completed: the question of its answer.  A
        // resolver state of our own keeps concurrent calls apart.
        struct __res_state state;
        memset(&state, 0, sizeof state);
        if (res_ninit(&state) == 0) {
            unsigned char answer[512];
            int length = res_nsearch(&state, name.c_str(), ns_c_in, ns_t_a, answer, sizeof answer);
            if (length < 0) {
                TRC1(TRC1_ERROR, "res_search failed h_errno = %d\n", state.res_h_errno);
            } else {
                // The resolver reports the full length of the answer even when it was cut to fit,
                // so the length is limited to the 512 bytes really present.
                if (length > static_cast<int>(sizeof answer)) length = sizeof answer;
                if (length >= NS_HFIXEDSZ) {
                    // The question count is a big-endian 16-bit field at bytes 4 and 5 of the
                    // header: bytes 0 and 1 there give one question.
                    unsigned questions = (static_cast<unsigned>(answer[4]) << 8) | answer[5];
                    if (questions == 1) {
                        char expanded[NS_MAXDNAME];
                        // The question name starts right after the fixed header. Passing the end
                        // of the answer keeps dn_expand from following it beyond the received
                        // bytes.
                        if (dn_expand(answer, answer + length, answer + NS_HFIXEDSZ, expanded, sizeof expanded) > 0 &&
                            strstr(expanded, pattern.c_str()))
                            candidate = expanded;
                    } else {
                        TRC1(TRC1_ERROR, "res_search failed more than 1 question in query\n");
                    }
                }
            }
            res_nclose(&state);
        }
    }
    std::vector<char> trimmed(candidate.begin(), candidate.end());
    trimmed.push_back('\0');
    trim_string(trimmed.data());
    // An empty candidate means no source gave a longer name. A null short name therefore leaves an
    // empty output.
    const char *chosen = trimmed[0] ? trimmed.data() : name.c_str();
    snprintf(output, kMaxHostName + 1, "%s", chosen);
    return 0;
}

// ---- priority --------------------------------------------------------------------------

int Utilities::setPriority(int priority) {
    TRC1_FUNCTION();
    int rc = setpriority(PRIO_PROCESS, 0, priority);
    const int error = errno;
    if (rc == 0)
        TRC1(TRC1_DETAIL, "Successfully set process priority to %08x", static_cast<unsigned>(priority));
    else
        TRC1(TRC1_ERROR, "Could not set process priority to %08x, error was %d", static_cast<unsigned>(priority),
             error);
    // The caller may look at errno after a failure; the trace must not change it.
    errno = error;
    return rc;
}

// -1 is a legal priority as well as the failure code; a caller that must tell them apart clears
// errno before the call and looks at it afterwards.
int Utilities::getPriority() { return getpriority(PRIO_PROCESS, 0); }

// ---- configuration references ----------------------------------------------------------

bool isSubstituteAllowed(const char *name) {
    // Exact, case-sensitive comparison. These names are the ones substituted when the caller has
    // not set allowAll.
    if (!name) return false;
    for (const char *allowed : {"AGENT_BIN_DIR", "AGENT_ETC_DIR", "AGENT_LIB_DIR", "BRENLOW_HOME", "BRENLOWHOME"})
        if (strcmp(name, allowed) == 0) return true;
    return false;
}

char *Utilities::substituteEnvVars(const char *text, const char *subnodeType, const char *subnodeKey, bool allowAll) {
    return substituteEnvVars(text, subnodeType, subnodeKey, allowAll, SubstitutionCheck());
}

char *Utilities::substituteEnvVars(const char *text, const char *subnodeType, const char *subnodeKey, bool allowAll,
                                   const SubstitutionCheck &check) {
    TRC1_FUNCTION();
    if (!text) return nullptr;
    // Set by the first check that returns false. The scan still runs to its end, but check is not
    // called again and the result is dropped in favour of null.
    bool refused = false;
    TRC1(TRC1_DETAIL, "Prior to substituting variables: %s", text);
    const bool traced = TRC1_ON(TRC1_DETAIL);
    const bool bySubnode = subnodeType && subnodeKey;
    bool lineEnds = false;
    // Built side by side: result is what the caller gets, shown is the same text for the trace
    // with secret values replaced by "xxx".
    std::string result, shown;
    for (const std::string &line : splitLines(text, lineEnds)) {
        std::string out, outShown;
        // Marks how much of out the traced copy already covers. For "a${X}b" with the value 7, the
        // callback copies "a", adds the value or "xxx", and moves this to 2; the "b" is copied
        // after the scan.
        size_t before = 0;
        scanLine(line, &out, [&](const std::string &name) {
            // The text scanned up to this reference goes to the traced copy as well.
            if (traced) outShown.append(out, before, std::string::npos);
            if (allowAll || isSubstituteAllowed(name.c_str())) {
                CText value(bySubnode ? getSubnodeConfigurationProperty(name.c_str(), subnodeType, subnodeKey)
                                      : getConfigurationProperty(name.c_str()));
                // Runs before the value is appended, so check sees the line as built so far,
                // earlier values included. The value it gets is null when the property is not set.
                if (check && !refused && !check(name.c_str(), value.get(), out)) refused = true;
                if (value) {
                    out += value.get();
                    if (traced)
                        outShown += isSecretProperty(name.c_str(), subnodeType, subnodeKey) ? "xxx" : value.get();
                }
            } else {
                // The reference disappears from the result, just as one to an unset property does;
                // neither ends the substitution.
                TRC1(TRC1_ERROR, "Substitution of environment variable %s not allowed", name.c_str());
            }
            before = out.size();
        });
        if (traced) outShown.append(out, before, std::string::npos);
        result += out;
        shown += outShown;
        // Once the text has any line end, each line gets one: "a\nb" comes back as "a\nb\n". A
        // text without line ends gains none.
        if (lineEnds) {
            result += '\n';
            shown += '\n';
        }
    }
    if (refused) return nullptr;
    char *copy = strdup(result.c_str());
    if (!copy) {
        TRC1(TRC1_ERROR, "Unable to reallocate mdl %s\n", text);
        return nullptr;
    }
    TRC1(TRC1_DETAIL, "Result after substituting variables: %s", shown.c_str());
    return copy;
}

void Utilities::addPropertyNames(const char *text, List *list) {
    TRC1_FUNCTION();
    if (!text || !list) return;
    bool lineEnds = false;
    for (const std::string &line : splitLines(text, lineEnds)) {
        scanLine(line, nullptr, [&](const std::string &name) {
            TRC1(TRC1_DETAIL, "Adding property name '%s' to list.", name.c_str());
            // Each entry is a strdup copy that has to be freed with free. A name used twice in the
            // text is added twice.
            list->add(strdup(name.c_str()));
        });
    }
}

// Folds one sample into a mean of count earlier ones; -1.0 marks that there is no mean yet. The
// formula equals (count * previous + sample) / (count + 1): previous 10, sample 16 and count 2
// give (8 + 10) / 1.5 = 12.
double Utilities::calculateAverage(double previous, double sample, int count) {
    if (previous == -1.0 || count <= 0) return sample;
    const double n = count;
    return (sample / n + previous) / (1.0 + 1.0 / n);
}

// ---- code pages ------------------------------------------------------------------------

char *Utilities::nativeToUTF8(const char *text, bool swap943) {
    // The status stays here, so the caller cannot tell a text cut at a bad sequence from a
    // complete one; UTF8ToNative behaves the same way.
    int status = LOC2_OK;
    return convertUTF8(text, swap943, Direction::ToUTF8, &status);
}

char *Utilities::UTF8ToNative(const char *text, bool swap943) {
    int status = LOC2_OK;
    return convertUTF8(text, swap943, Direction::FromUTF8, &status);
}

char16_t *Utilities::nativeToUTF16(const char *text, bool swap943) {
    TRC1_FUNCTION();
    if (!text) return nullptr;
    size_t n = checkedLength(text, 2);
    if (n == SIZE_MAX) return nullptr;
    // In bytes: two per input byte and two for the terminator, so "abc" gets 8 bytes, or four
    // units.
    int size = static_cast<int>(2 * n + 2);
    auto *out = static_cast<char16_t *>(malloc(static_cast<size_t>(size)));
    if (!out) return nullptr;
    out[0] = 0;
    LOC2_Locale copy;
    bool swapped = false;
    const LOC2_Locale *locale = conversionLocale(swap943, copy, swapped);
    if (swapped) TRC1(TRC1_DETAIL, "Using code page 932 to map backslash to U+005C, not U+00A5 (Yen symbol)");
    int status = LOC2_OK;
    int written = 0;
    if (n > 0)
        written = LOC2_toUTF16(locale, text, static_cast<int>(n), reinterpret_cast<uint16_t *>(out), size, &status);
    if (written < 0) written = 0;
    // written counts bytes while out is indexed in units. The cap at n keeps the terminator within
    // the n + 1 units allocated.
    int units = written / 2;
    if (units > static_cast<int>(n)) units = static_cast<int>(n);
    out[units] = 0;
    if (status != LOC2_OK) TRC1(TRC1_ERROR, "Conversion to UTF16 stopped after %d bytes, err = %d", written, status);
    return out;
}

char *Utilities::codepageToUTF8(int codepage, const char *text) {
    // Reads the text in the given code page and ignores the application locale. Unlike
    // nativeToUTF8 it returns null on a conversion error and not the part converted.
    TRC1_FUNCTION();
    if (!text) return nullptr;
    size_t n = checkedLength(text, 3);
    if (n == SIZE_MAX) return nullptr;
    int size = static_cast<int>(3 * n + 3);
    char *out = static_cast<char *>(malloc(static_cast<size_t>(size)));
    if (!out) return nullptr;
    int status = LOC2_OK;
    int consumed = 0;
    int written = LOC2_TranslateString(kCodepageUTF8, out, size, codepage, text, static_cast<int>(n), &consumed, 0,
                                       &status);
    if (status != LOC2_OK) {
        TRC1(TRC1_ERROR, "Conversion from cp %d to UTF8 failed, err = %d", codepage, status);
        free(out);
        return nullptr;
    }
    out[written < size ? written : size - 1] = '\0';
    return out;
}

// ---- files -----------------------------------------------------------------------------

ZRB::String *checkRegexMatch(const char *text, RegExPattern *pattern, bool replace) {
    // Null means no match, whereas an empty string is a match with an empty key. Without replace
    // the key is the whole text.
    TRC1_FUNCTION();
    if (!text || !pattern) return nullptr;
    ZRB::String input(text);
    std::unique_ptr<RegExMatcher> matcher = pattern->matcher(input);
    if (!matcher || !matcher->find(0)) return nullptr;
    if (!replace) return new ZRB::String(text);
    if (matcher->groupCount() > 0) {
        // The key is the first capture group, whatever the pattern matches around it.
        int begin = matcher->start(1);
        int end = matcher->end(1);
        // The group's offsets count UTF-16 units, so the text is converted before it is cut. An
        // accented letter may take two bytes in UTF-8 but one unit here, and cutting by bytes
        // would land in the wrong place.
        std::u16string text16;
        // A negative start means the group took no part in the match, as an optional group may;
        // the match still counts.
        if (begin < 0 || !toUTF16(text, text16)) return new ZRB::String("");
        return new ZRB::String(utf8Of(text16, begin, end).c_str());
    }
    // Without groups the match is cut out of the text.
    return matcher->replaceFirst(ZRB::String("$1"), 0).release();
}

// Returns the value of the first "key = value" line in UTF-8, or null. Blanks around the key and
// before the value are skipped, but those after the value stay: "Key = abc \r\n" gives "abc ".
char *Utilities::findKeyValueInFile(const char *key, const char *path) {
    TRC1_FUNCTION();
    if (!key || !path) return nullptr;
    FILE *file = fopen(path, "rb");
    if (!file) {
        TRC1(TRC1_ERROR, "Could not open %s", path);
        return nullptr;
    }
    const size_t keyLength = strlen(key);
    char *found = nullptr;
    std::string line;
    bool atEnd = false;
    while (!found && !atEnd) {
        // One whole line, read byte by byte so that a NUL inside it cannot join it to the
        // next one; the line's text ends at such a NUL.
        line.clear();
        bool tooLong = false;
        for (;;) {
            // The unlocked form is enough because the stream belongs to this call alone, and it
            // avoids taking a lock for each byte.
            int c = getc_unlocked(file);
            if (c == EOF) {
                atEnd = true;
                break;
            }
            if (line.size() < kMaxKeyFileLine)
                line += static_cast<char>(c);
            else
                tooLong = true;
            // Reached for an overlong line too, which is read to its end so that the next round
            // starts on a fresh line.
            if (c == '\n') break;
        }
        // Even a blank line holds its "\n", so this happens only at the end of the file. A last
        // line without "\n" is still examined.
        if (line.empty()) continue;
        if (tooLong) {
            TRC1(TRC1_ERROR, "A line of %s is longer than %zu bytes, ignoring it", path, kMaxKeyFileLine);
            continue;
        }
        int status = LOC2_OK;
        CText utf8(convertUTF8(line.c_str(), true, Direction::ToUTF8, &status));
        // A partly converted line would yield a shortened key or value, so any error discards the
        // line.
        if (!utf8 || status != LOC2_OK) {
            TRC1(TRC1_ERROR, "A line of %s is not valid in the native code page, ignoring it", path);
            continue;
        }
        const char *p = utf8.get();
        while (*p == ' ' || *p == '\t') ++p;
        if (strncmp(p, key, keyLength) != 0) continue;
        p += keyLength;
        while (*p == ' ' || *p == '\t') ++p;
        // The key must stand alone before the "=".
        if (*p != '=') continue;
        ++p;
        while (*p == ' ' || *p == '\t') ++p;
        size_t length = strlen(p);
        while (length > 0 && (p[length - 1] == '\n' || p[length - 1] == '\r')) --length;
        // An empty value gives an empty string and not null, so it ends the search as well.
        found = strndup(p, length);
    }
    fclose(file);
    return found;
}

int Utilities::findMatchingFilesInDirectoryTree(const char *directory, RegExPattern *pattern, List *list,
                                                bool replace, const char *subnodeType, const char *configVariable) {
    TRC1_FUNCTION();
    // The directory name is expected in UTF-8. The return value is 0 or an errno code, and keys
    // found before or after a directory that failed to open remain in the list.
    if (!directory || !pattern || !list) return EINVAL;
    int status = LOC2_OK;
    CText native(convertUTF8(directory, true, Direction::FromUTF8, &status));
    if (!native || status != LOC2_OK) {
        // A cut name would name another directory.
        TRC1(TRC1_ERROR, "Could not convert directory name %s to the native code page, error = %d", directory, status);
        return EILSEQ;
    }
    WalkContext walk{pattern, list, replace, subnodeType, configVariable, {}, 0};
    walkDirectory(walk, native.get());
    return walk.firstError;
}

// ---- dynamic loading -------------------------------------------------------------------

void *Utilities::loadLibrary(const char *path) {
    TRC1_SCOPE();
    if (!path || !*path) {
        TRC1(TRC1_ERROR, "No library name given");
        return nullptr;
    }
    std::string name(path);
    // A name containing a slash goes to dlopen unchanged. A bare name that is not found in
    // AGENT_LIB_DIR is left to dlopen's own search.
    if (name.find('/') == std::string::npos) {
        // The agent's own libraries live in AGENT_LIB_DIR.  When the file is there, its load
        // error (a missing dependency, say) is the one to report, so there is no fallback.
        const char *dir = SVC1_GetEnv("AGENT_LIB_DIR", nullptr);
        if (dir && *dir) {
            std::string inDir = std::string(dir) + "/" + name;
            struct stat st;
            if (stat(inDir.c_str(), &st) == 0) name = inDir;
        }
    }
    // RTLD_NOW resolves the library's symbols at load time, so a missing one shows up as a null
    // handle here and not in the middle of a later call.
    void *handle = dlopen(name.c_str(), RTLD_NOW);
    TRC1(TRC1_DETAIL, "dlopen of %s gave %p", name.c_str(), handle);
    return handle;
}

const char *Utilities::getLoadMsg() {
    // dlerror clears the message as it returns it, so read it once, right after the failed call; a
    // second call gives "".
    const char *msg = dlerror();
    return msg ? msg : "";
}

void *Utilities::getLibSymbol(void *handle, const char *symbol) {
    // A null handle must not reach dlsym, where glibc takes it as RTLD_DEFAULT and searches the
    // libraries already loaded, which could return an unrelated symbol.
    if (!handle || !symbol) return nullptr;
    return dlsym(handle, symbol);
}
