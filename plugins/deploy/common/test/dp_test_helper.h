// What the deployment helpers' tests share: the hub's reading of a request body (XML
// decoded once, the dialect's "..." literals), SQLite to run the result, a trace capture.
#ifndef DP_TEST_HELPER_H
#define DP_TEST_HELPER_H

#include <sqlite3.h>

#include "ycx61.h"

#include <functional>

#include <string>
#include <vector>

namespace dptest {

/* The text of <sql>body</sql> as an XML parser gives it (expat); false when the body
 * does not parse. */
bool xmlDecodeOnce(const std::string &body, std::string &text);

/* The hub dialect's SQL in SQLite's: each "..." literal ("" doubled inside) becomes a '...'
 * literal; '...' literals and the rest stay.  false on an unclosed literal. */
bool hubToSqlite(const std::string &sql, std::string &out);

/* A database in memory with T (ID INTEGER, V TEXT), one row per value (ID = index). */
class Db {
public:
    explicit Db(const std::vector<std::string> &values);
    ~Db();
    Db(const Db &) = delete;
    Db &operator=(const Db &) = delete;
    /* Runs sql; rows of the first column as texts; false (error set) when it fails. */
    bool query(const std::string &sql, std::vector<std::string> &rows, std::string &error);
    sqlite3 *handle() const { return db_; }

private:
    sqlite3 *db_ = nullptr;
};

/* Routes the trace facility, every class on, to a fresh file while alive. */
class TraceCapture {
public:
    TraceCapture();
    ~TraceCapture();
    TraceCapture(const TraceCapture &) = delete;
    TraceCapture &operator=(const TraceCapture &) = delete;
    std::string text() const;

private:
    std::string path_;
};

/* Runs fn with input as standard input (a file: no terminal). */
void withInput(const std::string &input, const std::function<void()> &fn);
/* What fn prints on standard output. */
std::string capturedStdout(const std::function<void()> &fn);

/* A folder of the test's own (removed with what it holds when the object ends). */
class TempDir {
public:
    explicit TempDir(const std::string &tag);
    ~TempDir();
    TempDir(const TempDir &) = delete;
    TempDir &operator=(const TempDir &) = delete;
    const std::string &path() const { return path_; }

private:
    std::string path_;
};

/* A hub login for the process: a session in a QVXCTL_HOME of its own while alive (a port
 * that answers nothing unless given). */
class HubLogin {
public:
    explicit HubLogin(int port = 1);
    ~HubLogin();
    HubLogin(const HubLogin &) = delete;
    HubLogin &operator=(const HubLogin &) = delete;

private:
    TempDir home_;
};

/* One statement of the hub's statements.jsonl. */
struct LoggedStatement {
    std::string received;           // after the XML decoding
    std::string rewritten;          // the SQL SQLite ran, ?1, ?2 ... for the literals
    std::vector<std::string> bound; // the values bound to ?1, ?2 ...
    std::vector<std::string> at;    // the AT clause's servers
    std::string outcome;
};

/* The real hub, `qvxhub --home DIR/hub --seed FILE` (seed-at files too), with its user admin
 * (the admin right) logged in by `qvxctl login` and the request record built from that session
 * as the host builds it; YSS_CA_FILE and QVXCTL_MSG_DIR set while it lives. */
class SqlHub {
public:
    struct SeedAt {
        std::string server, sql;
    };
    explicit SqlHub(const std::string &seed = "", const std::vector<SeedAt> &seedAt = {});
    ~SqlHub();
    SqlHub(const SqlHub &) = delete;
    SqlHub &operator=(const SqlHub &) = delete;
    bool ok() const { return !port_.empty(); }
    const std::string &error() const { return error_; }
    subcmd_soap_request_params *params() { return &params_; }
    const std::string &user() const { return user_; }
    /* Runs SQL on the schema's file ("JQSRV" or "PXJ"); the rows' columns joined by "|". */
    std::vector<std::string> rows(const std::string &schema, const std::string &sql);
    void exec(const std::string &schema, const std::string &sql);
    /* The statements the hub read (received, decoded), in order; cleared by clearStatements. */
    std::vector<std::string> statements() const;
    std::vector<LoggedStatement> logged() const;
    void clearStatements();
    /* Runs a logged statement with the sqlite3 program on a copy of the hub's databases
     * (JQSRV, PXJ, and JQSRV_AT the property database of the file given, relative to the
     * hub's applprops folder), its values set with .parameter set: what it prints (list mode,
     * a row a line), or "error: ..." */
    std::string replay(const LoggedStatement &s, const std::string &atFile = "_hub.db") const;
    const std::string &home() const { return home_; }

private:
    TempDir dir_;
    std::string home_, error_;
    int pid_ = -1;
    void *ca_ = nullptr;
    std::string prefix_, port_, host_, user_ = "admin", token_, password_ = "dp-admin-secret";
    subcmd_soap_request_params params_{};
};

/* The file name of a monitoring server's property database in the hub's applprops folder. */
std::string serverDbFile(const std::string &server);

} // namespace dptest

#endif
