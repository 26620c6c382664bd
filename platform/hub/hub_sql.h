// The hub's SQL dialect rewritten for SQLite.  Statements come as the clients write them, after
// the request's XML is decoded: an AT clause naming the servers the statement is addressed to
// ("FROM JQSRV.CLACTRMT AT ('HUB')", "AT (\"a\",\"b\")"), SYSTEM.PARMA(name, value, n)
// conditions carrying request parameters, string literals in single or double quotes, N'...'
// and N"..." (each quote inside doubled), the hub function $NODENAME().  The rewrite drops the
// AT clause and the PARMA conditions (recording their values), puts a numbered parameter in
// place of every string literal, so that no value from a request ever becomes SQL text, writes
// $NODENAME() as the function hub_nodename() and JQSRV.TAPPLPROPS as JQSRV_AT.TAPPLPROPS (the
// table of the server a run is addressed to).  A pure function, fuzzed.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace hub {

struct SqlValue {
    std::string text;
    bool secret = false; // compared with a password column: masked wherever it is shown
    bool user = false;   // the literal "&ZTBUSER": the session's user is bound in its place
};

// The schema under which a run sees the application-property table of its server.
constexpr const char *kServerSchema = "JQSRV_AT";
// The function $NODENAME() becomes, and the column name SQLite gives it when not aliased.
constexpr const char *kNodeNameFunction = "hub_nodename";
constexpr const char *kNodeNameColumn = "hub_nodename()";

struct RewrittenSql {
    std::string sql;                 // for SQLite, with ?1, ?2 ... in place of the literals
    std::vector<SqlValue> values;    // bound to ?1, ?2 ...
    std::vector<std::string> at;     // the AT clause's servers
    std::vector<std::pair<std::string, std::string>> parma; // SYSTEM.PARMA name and value
    std::string masked;              // the statement as received, secret literals masked
    bool remoteCommand = false;      // it names JQSRV.CLACTRMT: AT names the command's route
};

// The columns whose values are secrets (upper case).
bool isSecretColumn(std::string_view name);

// False with reason for a text that is no single statement of the dialect: an unterminated
// literal, quoted identifier or comment, parameters of its own, more than one statement, a
// malformed AT clause or PARMA condition, NUL or characters the dialect has no use for.
bool rewriteStatement(std::string_view in, RewrittenSql &out, std::string &reason);

} // namespace hub
