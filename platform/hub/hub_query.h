// Statements of the hub's SOAP service run in SQLite: for each server of the AT clause (the hub
// without one) a connection of the statements' own (kept for the next statement on the same
// files and access) with DIR/jqsrv.db attached as JQSRV, DIR/pxj.db as
// PXJ and the server's application-property database as JQSRV_AT (read-only unless the user
// holds the admin right), an authorizer that passes SELECT of the hub's tables and the changes
// the deployment and option commands make, the literals bound, and the answer written as the
// clients read it.  The remote-command table JQSRV.CLACTRMT is a virtual table whose equalities
// form a command request.
#pragma once

#include "hub_sql.h"

#include <sqlite3.h>

#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <vector>

namespace hub {

// Request statuses of remote commands.
constexpr uint32_t kCmdUnexpected = 0x212F0000u, kCmdNotAuthorized = 0x212F0004u, kCmdNoMemory = 0x212F0007u,
                   kCmdNotExecuted = 0x212F0009u, kCmdDeleteFailed = 0x212F000Au, kCmdBadInput = 0x212F000Cu,
                   kCmdNoCwd = 0x212F000Du, kCmdHung = 0x212F000Eu, kCmdDirNotFound = 0x212F0002u,
                   kCmdDuplicate = 0x212F0003u, kCmdCwdNotFound = 0x212F0005u;

// A command request read from the equalities of a CLACTRMT query.
struct CommandRequest {
    std::string user;       // the logged-in user
    std::string at;         // the server the statement was addressed to
    std::string originNode; // ORIGINNODE: the agent that runs it
    std::string clcmd2;     // CLCMD2: a command for /bin/sh
    std::string clcmd;      // CLCMD: an action for the agent's take-action callback
    bool hasClcmd2 = false, hasClcmd = false;
    long long options = 0;  // OPTIONS
    std::string cwd, key, respfile, runAsUser, runAsPwd, actsecure;
    bool hasRunAsUser = false;
    int timeoutSeconds = 600; // SYSTEM.PARMA('TIMEOUT', ...)
};

struct CommandResult {
    uint32_t reqstatus = 0;
    long long result = 0;
    std::string respfile;
};

// Runs a command request on its agent (set by the hub; none: 0x212F0009).
using CommandRunner = std::function<CommandResult(const CommandRequest &)>;

struct QueryContext {
    std::string dbFile;     // DIR/jqsrv.db
    std::string home;       // DIR: pxj.db and the servers' databases (empty: dbFile's folder)
    std::string hubName = "HUB";
    std::string user;
    bool commandRight = false;
    bool adminRight = false; // changes of the group, distribution and property tables
    CommandRunner runner;
};

struct QueryAnswer {
    bool ok = false;
    std::string body;    // <TABLE>...</TABLE>, or the fault's reason
    std::string outcome; // for the statement log: "rows N" or "fault: ..."
    std::vector<std::pair<std::string, std::string>> runs; // each server run: its name and outcome
};

// The application-property database of a monitoring server ("" the hub): DIR/applprops/_hub.db,
// else DIR/applprops/NAME.db with every byte but letters, digits, '-', '_' and '.' (and a
// leading '_' or '.') written as %XX.
std::string serverDbFile(const std::string &home, const std::string &server);
// Creates (when missing) that database and its table TAPPLPROPS.
bool createServerDb(const std::string &file, std::string &error);

// The start of the fault a change meets when the row it would make is there already (the
// property tables' key): the clients may take it as the change made.
inline constexpr char kDuplicateRowFault[] = "duplicate row";

// Runs the rewritten statement.
QueryAnswer runStatement(const RewrittenSql &sql, const QueryContext &ctx);

// Declares the remote-command table in the hub's database (its own connection).
bool createCommandTable(sqlite3 *db, std::string &error);

// sqlite3_declare_vtab for the hub's virtual tables: the declaration passes the authorizer of
// a statement's connection (a table connects again when a statement reads a changed schema).
int declareVtab(sqlite3 *db, const char *schema);

// An element name for a column as selected: upper case, characters XML names lack as '_'.
std::string elementName(const char *column);

} // namespace hub
