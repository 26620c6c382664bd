/*
 * What the three install-record commands (wipeappprimestate, showappsetuprecs,
 * dropappsetuprecs) share, compiled into each of them: the option scan, the login and hub
 * version gates, the check of named monitoring servers, the reading of the hub's answers, the
 * display cells and their table, and the error list written to the trace.
 *
 * Install records are the rows of JQSRV.TAPPLPROPS with GRPID '5655' that every monitoring
 * server keeps; a statement reaches one server's copy (or several, in order) through the hub
 * with an AT clause of double-quoted names.  Every value of the command line or of a server
 * list goes into a statement as a literal through deploy::SqlStatement (its quote doubled,
 * the XML layer applied); constant conditions are written as they are.
 */
#ifndef IR_COMMON_H
#define IR_COMMON_H

#include "dp_sqltext.h"
#include "ycx61.h"

#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace installrecs {

/* The usage catalogue of the listing's column headers. */
inline constexpr const char kUsageFile[] = "ycxshowappsetuprecsUsg.xml";
/* The hub's reading of a server's version: older than this is refused. */
inline constexpr const char kLeastHubVersion[] = "06.23";
/* The version named in the message of a hub that is too old. */
inline constexpr const char kLeastHubRelease[] = "6.2.3";
/* Server names go into the validation, check, display and change statements at most this long. */
inline constexpr size_t kServerNameMax = 32;

/* ---- options ---------------------------------------------------------------------------- */

enum class OptionKind {
    Flag,  // no value
    Value, // the next argument; standing last, the option counts as not given
    List,  // every following argument up to the next one beginning with "-"
};

struct OptionSpec {
    const char *shortName; // "-t"
    const char *longName;  // "--type"
    OptionKind kind;
};

struct OptionSeen {
    bool given = false;              // the option stood on the command line (a Value: with its value)
    std::string value;               // a Value's (the last occurrence's)
    std::vector<std::string> values; // a List's, every occurrence's in order
};

/* Scans argv[2] .. argv[argc - 1], names matched without regard to case; other arguments
 * are ignored.  One entry per spec, in the specs' order. */
std::vector<OptionSeen> scanOptions(int argc, char **argv, const std::vector<OptionSpec> &specs);

/* At most max bytes of text, never ending inside a UTF-8 sequence. */
std::string cutText(std::string_view text, size_t max);
/* The text with its ASCII letters in upper case, then cut as cutText does. */
std::string upperCut(std::string_view text, size_t max);
/* true when every text can travel in the hub's XML request body. */
bool carriable(const std::vector<std::string> &texts);

/* ---- the hub ---------------------------------------------------------------------------- */

/* What one command holds of its dealings with the hub: the host's context and buffer, and
 * the error list written to the trace at the end. */
struct HubCall {
    subcmd_soap_request_params *params = nullptr;
    char **request = nullptr; // the host's buffer: each statement is written there, then sent
    char *response = nullptr;
    std::vector<std::string> errors;
};

enum class Sent {
    Answered, // an answer came (a table or a fault)
    Failed,   // no answer: the hub was not reached, or answered nothing
    NotSent,  // the statement did not fit the host's buffer
};

/* Writes the statement into the host's buffer and sends it with issueSoapRequest. */
Sent send(HubCall &call, const deploy::SqlStatement &statement, std::string &answer);

/* What an answer holds: rows; a table without a row; anything else (a SOAP fault, a mirror's
 * refusal, an answer cut short) is a server exception. */
enum class Outcome { Rows, Empty, Fault };
Outcome classify(const std::string &answer);

/* Sends one server's change statement: 0 (code 5) when the hub answered with a table; 4 (code
 * 14) when it could not be sent or answered, 8 (code 99) for a statement the request cannot
 * carry, 7 (code 97) for anything else.  A failure adds "SERVER::..." to the call's errors,
 * naming what was being done: sending for a communication failure, doing for a server
 * exception (the commands word the two apart, "deleting the install record" and "...records"). */
int sendChange(HubCall &call, const deploy::SqlStatement &statement, const std::string &server, const char *sending,
               const char *doing, int &code);

/* Runs change on each server in order.  With one server the result is its status; with
 * several, each failing one joins failed and the result is 11, the code 5 when every server
 * took the change, 15 when none did and 16 otherwise.  rc is left as it was when no server
 * fails among several. */
void changeEachServer(const std::vector<std::string> &servers, const std::function<int(const std::string &)> &change,
                      std::vector<std::string> &failed, int &rc, int &code);

/* " AT (" with each server as a "..." literal, cut to max, "," between them, and ")". */
void appendAt(deploy::SqlStatement &statement, const std::vector<std::string> &servers, size_t max);

/* Non-zero login of the host. */
bool loggedIn();

/* The hub's version gate: 0 to go on; otherwise the return value, with code set: a hub older
 * than 06.23 gives `older` and code 102; the host's statuses 8, 7, 4 themselves with codes 99,
 * 97, 14; any other status itself with code 0. */
int checkHubrexVersion(HubCall &call, int older, int &code);

/* Checks the named servers (command-line order) against JQSRV.INODESTS: names of at most 32
 * characters as literals, the hub server's product code and JQONLINE 'Y'.  valid gets the
 * answered names sorted and without duplicates.  0; 4 no answer; 7 a server exception; 8 an
 * answer not understood; 9 no valid server.  Names left out of the query and named servers
 * not found add error-list texts. */
int validateHubrexName(HubCall &call, const std::vector<std::string> &named, std::vector<std::string> &valid);

/* What went wrong in one of the host's own look-ups at the hub (its name, version or server
 * list), by the status it returned: 4 no answer, 7 a server exception, 8 an answer that cannot
 * be read; for a message that names it. */
std::string lookupFailure(int status);

/* ---- display ---------------------------------------------------------------------------- */

/* The answer with every "$" inside markup (element names: "<$NODENAME>") as "D", so that an
 * XML parser reads it; text, attribute values, comments and CDATA keep theirs. */
std::string markupDollars(std::string_view answer);

enum class ProductCell {
    Copy,            // every value as it is
    DropFirstOfThree // the second column's value of exactly three characters without its first
};

/* The display cells of a display answer of `columns` columns, appended row by row: 0, or 9
 * when the answer cannot be split or gives no cell. */
int processResponse(const std::string &answer, int columns, ProductCell product, std::vector<std::string> &cells);

/* Prints the cells as a table (the host's outputResourceData, layout 1) under the headers of
 * the usage catalogue's ids; `flag` is its header switch.  The cells are cleared. */
void displayRecordList(const std::vector<const char *> &headingIds, std::vector<std::string> &cells, int flag);

/* Writes the header and then each text in brackets to the trace (error class). */
void writeErrListToLog(const char *header, const std::vector<std::string> &errors);

/* The texts joined by sep. */
std::string joined(const std::vector<std::string> &texts, const char *sep);

} // namespace installrecs

#endif
