/*
 * The .fmt reader: builds one RWGFormatNode per definition of a format file into a
 * configuration (RWGFormatSink), in the order the file defines them.
 *
 * A definition is a header line ("FORMAT name [FOLLOWS earlier]" or "REGEX name ..."), a
 * pattern line or a regular expression (checked with ICU when read), slot lines and "END".
 * Every error is traced, whatever the trace settings, as
 *   Format file parse error in file PATH at line N: "TOKEN" error is: "MESSAGE"
 * and fails the read; after a syntax error the reader skips to the next definition so that
 * later errors are reported too.  Nodes added before an error stay in the configuration.
 *
 * Only regular files are read: the file is opened without blocking and checked with fstat,
 * so a directory or a FIFO is a failed read, not a hung or ended agent.
 */
#ifndef AGENT_PROVIDERS_LOGFILE_RWGFORMATREADER_H
#define AGENT_PROVIDERS_LOGFILE_RWGFORMATREADER_H

#include "rwgformat.h"

#include <mutex>
#include <string>
#include <vector>

// One error of a read, as traced.
struct FormatFileError {
    int line;
    std::string token;
    std::string message;
};

// The names a slot may be mapped to, in order, ended by an empty entry.
extern const char *const mappableQVXAttributes[];

// "$" followed by decimal digits only ("$", "$12"; not "$1a").
bool isVar(const char *text);

// Reads the format file into the configuration: 0 when read without any error, 1 when an
// error was reported (the file is no regular file, cannot be read, or its text is wrong),
// -1 when it cannot be opened.  The errors go to *errors as well when it is given.
int ReadFmt(const char *path, RWGFormatSink *config, RWGSettingSource *settings,
            std::vector<FormatFileError> *errors = nullptr);
// Reads from text in memory, named path in the messages (the fuzz target's road).
int ReadFmtText(const std::string &text, const char *path, RWGFormatSink *config, RWGSettingSource *settings,
                std::vector<FormatFileError> *errors = nullptr);

// Serialises every format-file read of the process.
extern std::mutex parserMtx;

// What the configuration's parse of a format file gets: ReadFmt's result, taken under
// parserMtx on a thread of its own with a 10 MB stack, or kFormatThreadFailed when that
// thread could not be started or joined (traced).
constexpr int kFormatThreadFailed = 2;
constexpr size_t kFormatParseStackSize = 10485760;
int parseFormatOnOwnThread(const char *path, RWGFormatSink *config, RWGSettingSource *settings,
                           std::vector<FormatFileError> *errors = nullptr);

#endif
