// What the deployment helpers' tests share: the hub's reading of a request body (XML
// decoded once, the dialect's "..." literals), SQLite to run the result, a trace capture.
#ifndef DP_TEST_HELPER_H
#define DP_TEST_HELPER_H

#include <sqlite3.h>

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

} // namespace dptest

#endif
