// The host's own pieces behind libycx61 and qvxctl: the session file, the message catalogues
// and spec rendering, the hub answer reader.  Open to the tests.
#pragma once

#include "ycx61.h"

#include <string>
#include <string_view>
#include <vector>

namespace ycx {

// The login kept in QVXCTL_HOME/session.
struct Session {
    std::string prefix; // "https://" or "http://"
    std::string host;   // a name, an IPv4 address or a bracketed IPv6 one
    std::string port;
    std::string user;
    std::string token;
    long long expires = 0; // seconds since the epoch
    std::string hubs;      // the hub list, the form ZV_HBXLIST takes
};

// Splits "https://HOST[:PORT][/]" into prefix, host and port (443 or 80 without one).
bool parseUrl(const std::string &url, Session &session, std::string &error);
// QVXCTL_HOME, else $HOME/.qvxctl.
std::string homeDir();
std::string sessionPath();
// Writes the session as a new owner-only file renamed over the old one.
bool writeSession(const Session &session, std::string &error);
// Reads the session file; refuses one that is not a regular file of this user closed to
// group and others, or that lacks a field.
bool readSession(Session &session, std::string &error);
bool removeSession(std::string &error);
// An owner-only file of QVXCTL_HOME (the folder made 0700): the text written to a new 0600
// file renamed over the old one; read back only from a regular file (not a link) of this
// user closed to group and others (at most 64 KiB).
bool writePrivateFile(const std::string &path, const std::string &text, std::string &error);
bool readPrivateFile(const std::string &path, std::string &text, std::string &error);
// The process's session as getUserAuthorization sees it (read once; reset re-reads it).
const Session *liveSession();
void resetSession();

// Lower-case letters and digits only, 1 to 64 of them.
bool validKeyword(std::string_view keyword);

// '&', '<' and '>' as entities.
std::string xmlEscape(std::string_view text);

// A message spec taken apart: "NNNK@C[@count@p1@p2...]".
struct Spec {
    std::string id;                      // "101E"
    char catalogue = 0;                  // 'C' or 'S'
    int count = 0;                       // as the spec states it
    std::vector<std::string> parameters; // with "@@" read as '@'
};
// False for a text that is no spec; a spec whose count differs from its parameters parses
// (the renderer shows it as it is).
bool parseSpec(std::string_view text, Spec &spec);

// The catalogue file of a spec's letter: "qvxctlErr.xml" (C) or "ycx" keyword "Err.xml" (S).
std::string catalogueFile(char letter, const std::string &keyword);
// The text of message id of a catalogue file in QVXCTL_MSG_DIR with its parameters, and
// whether the catalogue had it for that many; line is the printed form (the catalogue's
// prefix and the id first, but for usage texts).
struct Rendered {
    bool found = false;
    std::string text;
    std::string line;
};
Rendered renderMessage(const std::string &id, const std::vector<std::string> &parameters, const std::string &file);
// The line a finished command's spec prints.
std::string renderSpec(std::string_view spec, const std::string &keyword);

// The first TABLE of a hub answer: its ROWs, each child of a ROW a column whose value is its
// text (markup inside a column counts as its text's parts).
struct Table {
    bool wellFormed = false; // the answer is well-formed XML
    bool found = false;      // it holds a TABLE
    std::vector<std::vector<std::string>> rows;
};
Table readTable(const char *response);
// The rows as parseSoapResponseIntoArray hands them out (malloc); 0, 2 for a row of another
// width, 4 without storage.
int handOutTable(const Table &table, int columns, int *rows, char ***values);

// The hub's answer to one of the host's own statements (the statement's values already
// written for the XML body).  0 with the rows; 4 no answer (the request failed); 7 an answer
// without a TABLE (a fault); 8 an answer that is not well-formed or has a row of another
// width than columns.
int hubQuery(subcmd_soap_request_params *params, const std::string &sql, int columns,
             std::vector<std::vector<std::string>> &rows);
// A value as a single-quoted SQL literal written for the request's XML body: quotes doubled,
// '&', '<', '>' as entities.
std::string sqlLiteral(std::string_view value);

// A line of standard input (the line end removed), unechoed on a terminal when secret;
// false at the end of input.  prompt goes to standard error first when input is a terminal.
bool readInputLine(const char *prompt, bool secret, std::string &line);

// `qvxctl portal login -s [PREFIX]HOST[:PORT] -u USER [-Z]` (argv[1] "portal"): stores the
// portal credentials, the password read from standard input.  Its exit status.
int portalLogin(int argc, char **argv);
std::string portalPath();
// Appends entry to a launcher argument file: in double quotes, with backslash, double quote,
// line feed, carriage return, tab and form feed escaped, and a line end.
void appendArgumentFileEntry(std::string &file, std::string_view entry);

// qvxctl itself.
int hostMain(int argc, char **argv);

} // namespace ycx
