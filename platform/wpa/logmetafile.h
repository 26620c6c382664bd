// The log engine's metafile reader: turns the text handed to WPAP_LoadMetafile into a
// TableSpec, or refuses it with the line and the reason.
//
// The metafile this engine accepts (one directive or attribute per line):
//
//   metafile    := { line LF }            lines end at LF; a CR before the LF is dropped;
//                                         blanks (space, TAB) around a line are ignored and
//                                         blank lines skipped, so the text may sit indented
//   line        := appl | name | source | recordset | attributes | attribute
//   appl        := "//APPL " application [ " ProcessMax=" N ]
//   name        := "//NAME " table kind-letter [ " MaximumAttributeSize=" N ]
//                  the table is named by the first 32 bytes of its name (cut at a character
//                  boundary); MaximumAttributeSize defaults to 16384
//   source      := "//SOURCE FILE " file { " " option }
//   file        := "'" path "'"                          one file
//                | "REGEX='" pattern "'"                 files whose names the pattern matches
//                | "REGEXSTRICT='" pattern "'"           the same, the pattern taken as written
//   option      := "TAIL" | "TAILRESTARTFROMTOP" | "TAILRESTARTFROMEND" | "EraseRestart=" (Y|N)
//                | "UNMATCHLOG='" path "'"
//                | "CompareByAllMatches" | "CompareByLastUpdate" | "CompareBySize"
//                | "CompareByCreationTime"
//                | "codepage=" [ name ]                  empty, "none" or "UTF-8": UTF-8
//                | "FileMonitorFrequency=" N             seconds between polls, default 5
//                | "FileExistTimeToWait=" N              seconds, default 0
//                | "RemoteLog=" (Y|N)
//                | ("SSH_HOSTNAME" | "SSH_PORT" | "SSH_USERID" | "SSH_PASSWORD" | "SSH_AUTH_TYPE"
//                   | "SSH_PUB_KEYFILE" | "SSH_PRIV_KEYFILE") "='" text "'"
//                a quoted text runs to the next "'"; no message ever shows SSH_PASSWORD's value
//   recordset   := "//RECORDSET " N " END(0,regex," regex ")"   the regex runs to the line's
//                                                              last ")"; how lines then make
//                                                              records: logrecords.h
//   attributes  := "//ATTRIBUTES NEWLINE"      attribute lines may only follow this line
//   attribute   := attr-name " " type-letter " " N [ " +FILTER={" [ filter { " OR " filter } ] "}" ]
//                  [ " @" description ]
//   filter      := ("MatchRegEx(0," | "ScanRegEx(0,") regex "),REPLACEFIRST(" template ")"
//                  the regex runs to the first "),REPLACEFIRST("; the template to the first ")"
//                  followed by " OR MatchRegEx(0,", " OR ScanRegEx(0," or by "}" and the
//                  line's end or " @"
//   template    := text in which "$N" (N decimal digits, all of them) is capture group N
//                  (empty when the expression has no such group or it did not take part),
//                  "$$" is one "$", and every other byte, a "$" before anything else
//                  included, stands for itself
//   N           := decimal digits
//
// MatchRegEx and ScanRegEx both search the record (PCRE2, UTF-8) for the expression anywhere;
// an anchored search is written with "^". "+FILTER={}" is a filter list that matches no record.
// Refused, naming the line: an unknown directive, a second //APPL or //NAME, a missing //NAME,
// a //SOURCE line without a quoted name or with an unterminated quote or an unknown option,
// an unbalanced filter, an expression PCRE2 refuses, an attribute line before //ATTRIBUTES,
// a bad number.
#ifndef PLATFORM_WPA_LOGMETAFILE_H
#define PLATFORM_WPA_LOGMETAFILE_H

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace wpalog {

inline constexpr int kDefaultMonitorFrequencySeconds = 5;
inline constexpr int kDefaultMaximumAttributeSize = 16384;
inline constexpr size_t kTableNameLimit = 32;

enum class SourceKind {
    File,        // '<path>': one file
    Regex,       // REGEX='<pattern>'
    RegexStrict, // REGEXSTRICT='<pattern>'
};

enum class CompareMode { AllMatches, LastUpdate, Size, CreationTime };

// The SSH options of a remote source, kept as written.  Never put them in a message.
struct SshOptions {
    std::string hostName;
    std::string port;
    std::string userId;
    std::string password;
    std::string authType;
    std::string publicKeyFile;
    std::string privateKeyFile;
};

struct SourceSpec {
    SourceKind kind = SourceKind::File;
    std::string path; // the file's path, or the pattern of a REGEX / REGEXSTRICT source
    bool tail = false;
    bool restartFromTop = false;
    bool restartFromEnd = false;
    bool eraseRestart = false;
    std::string unmatchLog; // empty: records that fail are dropped
    CompareMode compare = CompareMode::AllMatches;
    std::string codepage; // as written; TextDecoder takes it
    int monitorFrequencySeconds = kDefaultMonitorFrequencySeconds;
    int existTimeToWaitSeconds = 0;
    bool remote = false;
    SshOptions ssh;
    int lineNumber = 0;
};

enum class FilterKind { MatchRegEx, ScanRegEx };

struct FilterSpec {
    FilterKind kind = FilterKind::MatchRegEx;
    std::string regex;
    std::string replacement; // the REPLACEFIRST template
};

struct AttributeSpec {
    std::string name;
    char type = 0;
    int size = 0;
    bool hasFilter = false;          // a +FILTER={...} was written (possibly empty)
    std::vector<FilterSpec> filters; // the OR list, in order
    std::string description;
    int lineNumber = 0;
};

struct TableSpec {
    std::string application;
    int processMax = 0;
    std::string name; // at most kTableNameLimit bytes
    char kind = 0;
    int maximumAttributeSize = kDefaultMaximumAttributeSize;
    std::vector<SourceSpec> sources;
    int recordSetLines = 0;     // 0: no //RECORDSET line
    std::string recordSetEnd;   // the END expression
    std::vector<AttributeSpec> attributes;
};

// Either the table or the reason it was refused ("line 3: unknown directive \"//FOO\"").
struct MetafileResult {
    std::optional<TableSpec> table;
    std::string error;
    bool ok() const { return table.has_value(); }
};

MetafileResult readMetafile(std::string_view text);

} // namespace wpalog

#endif
