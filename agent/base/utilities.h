/*
 * Utilities: stateless operations shared by the agent core and the data providers — text to
 * numbers, trimming, the fully qualified host name, the process priority, configuration
 * references in texts, running averages, code-page conversions, regular-expression matches
 * on file names, key=value look-ups in files, the discovery of subnode configuration files
 * and dynamic loading.
 *
 * Every text result is a new buffer the caller releases: malloc'd texts with free(),
 * ZRB::String objects with delete.  No operation keeps state between calls or takes a lock
 * of its own (the directory walk takes the configuration map's lock while it adds to it),
 * so all of them may run on any thread at the same time.
 *
 * Code-page conversions use the application locale (applicationLocale; the process locale
 * while that is null).  With the swap flag set and a locale of code page 943, that one
 * conversion runs as code page 932, which maps 0x5C to the backslash U+005C rather than the
 * yen sign U+00A5; the locale itself is not changed.  Input that is not valid in its code
 * page converts up to the first invalid sequence (the conversion stops there, as iconv(3)
 * does), and the failure goes to the error trace.
 */
#ifndef AGENT_BASE_UTILITIES_H
#define AGENT_BASE_UTILITIES_H

#include <cstdint>
#include <functional>
#include <string>

class List;
class Metric;
class RegExPattern;
class ResultMetric;
namespace ZRB {
class String;
}

// The decimal value of text (strtoll, base 10).  Null gives 0; characters after the number
// are traced and the number before them is returned; an out-of-range value is traced and
// clamped.
int64_t factory_atoll(const char *text);

// A new numeric cell for the attribute from text (the caller deletes it).  A scaled,
// scale-transparent attribute reads the text as a double; otherwise a text that is wholly
// an integer (after trimming) gives a 64-bit cell (unsigned above the signed range, up to
// 18446744073709551615; beyond that clamped and traced), and anything else is read as a double
// ("12abc" gives 12, a text without digits 0).  Null gives a 32-bit cell of 0.
ResultMetric *parseNumericString(const Metric *metric, const char *text);

// Removes leading and trailing blanks, tabs, CR and LF in place (the kept characters move
// to the start).  Null or empty: nothing.
void trim_string(char *text);

// Writes the fully qualified name of shortName into output, which holds at least 256 bytes:
// the resolver's canonical name or first alias that contains "shortName.", else the name the
// resolver's search list completed, else shortName itself.  Names are cut to 255 characters.
// Always returns 0.  Safe for concurrent calls.
int getfqhostname(const char *shortName, char *output);

// True exactly for the configuration references every text may use: "AGENT_BIN_DIR",
// "AGENT_ETC_DIR", "AGENT_LIB_DIR", "BRENLOW_HOME" and "BRENLOWHOME".
bool isSubstituteAllowed(const char *name);

// Whether pattern occurs anywhere in the UTF-8 text: null when it does not.  On a match, a
// new ZRB::String with the whole text, or with replace set the key the text gives: the text
// of the pattern's first capture group, or for a pattern without groups the text with the
// match removed.
ZRB::String *checkRegexMatch(const char *text, RegExPattern *pattern, bool replace);

class Utilities {
public:
    Utilities() = delete;

    // setpriority of this process; returns its result (0, or -1 with errno).
    static int setPriority(int priority);
    // getpriority of this process.
    static int getPriority();

    // A new malloc'd copy of text with every ${NAME} replaced by the configuration property
    // NAME — the subnode's value when both subnodeType and subnodeKey are given — or by
    // nothing when it is unset.  Without allowAll only the names of isSubstituteAllowed are
    // replaced; any other reference is dropped with an error trace.  Lines are handled one by
    // one: a text with any line end comes back with every line ended by "\n".  A reference
    // without "}" stays as written; references do not nest.  Null gives null.
    static char *substituteEnvVars(const char *text, const char *subnodeType, const char *subnodeKey,
                                   bool allowAll);
    // Asked before each value is put in: the property's name, its value and the line as
    // substituted so far; false refuses the value, and the substitution then gives null.
    using SubstitutionCheck = std::function<bool(const char *name, const char *value, const std::string &lineSoFar)>;
    static char *substituteEnvVars(const char *text, const char *subnodeType, const char *subnodeKey, bool allowAll,
                                   const SubstitutionCheck &check);
    // Appends to list a malloc'd copy of every NAME referenced as ${NAME} in text, in order,
    // duplicates kept; the caller frees them.
    static void addPropertyNames(const char *text, List *list);
    // The running mean over count + 1 values, given the mean of count values and one more
    // sample; the sample itself when previous is -1.0 or count is not positive.
    static double calculateAverage(double previous, double sample, int count);

    // New malloc'd, NUL-terminated conversions of a NUL-terminated text between the native
    // code page and UTF-8 / UTF-16 (host order); null for null.
    static char *nativeToUTF8(const char *text, bool swap943 = false);
    static char *UTF8ToNative(const char *text, bool swap943);
    static char16_t *nativeToUTF16(const char *text, bool swap943);
    // A new malloc'd UTF-8 copy of text in the given code page (1208 is UTF-8 itself); null,
    // with an error trace, when the text does not convert or the code page is unknown.
    static char *codepageToUTF8(int codepage, const char *text);

    // The value of the first line "key=value" of the file (blanks allowed around the key and
    // the "="; the key must be whole: "NameX=" does not match the key "Name"); leading blanks
    // of the value are skipped and its line end removed.  A new malloc'd text, or null when
    // the file cannot be opened or no line matches.
    static char *findKeyValueInFile(const char *key, const char *path);

    // Walks directory (UTF-8) and its sub-directories, links followed, and appends to list a
    // new ZRB::String key for every regular file whose name the pattern matches (the key of
    // checkRegexMatch, or the file's own "SubnodeName" value).  With subnodeType and
    // configVariable, a key with no configured subnode of that type becomes a new section of
    // the type whose configVariable is the file's path.  Returns 0, or the errno of the first
    // directory that could not be opened (the walk goes on with the others).  Entries that
    // cannot be examined (a dangling link) are skipped, and a link back to a directory on
    // the walk's own path is not followed again.
    static int findMatchingFilesInDirectoryTree(const char *directory, RegExPattern *pattern, List *list,
                                                bool replace, const char *subnodeType, const char *configVariable);

    // Opens a shared library with every symbol bound at once (dlopen RTLD_NOW); null on
    // failure, with the reason in getLoadMsg().  A name without "/" is looked for first in
    // the folder named by AGENT_LIB_DIR, when that variable is set, and otherwise by the
    // loader's own search (LD_LIBRARY_PATH, the run path, the system folders).
    static void *loadLibrary(const char *path);
    // The text of the last dynamic-loading error of this thread, "" when there was none.
    static const char *getLoadMsg();
    // The address of the symbol in the library, or null.
    static void *getLibSymbol(void *handle, const char *symbol);
};

#endif // AGENT_BASE_UTILITIES_H
