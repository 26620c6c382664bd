// What the option framework's tests share: a host that answers displayMsg from a table and
// keeps what is printed, the hub's reading of a request (XML decoded once, the routing
// clause taken off) and an SQLite copy of JQSRV.TAPPLPROPS.
#ifndef PROPS_TEST_HELPER_H
#define PROPS_TEST_HELPER_H

#include "props_host.h"

#include <sqlite3.h>

#include <map>
#include <string>
#include <vector>

namespace propstest {

class TableHost : public PropsHost {
public:
    std::map<std::string, std::string> messages; // id -> text; an id missing gives none
    std::string printed;
    int lookups = 0;

    std::optional<std::string> displayMsg(const std::string &id, const std::vector<std::string> &, const std::string &,
                                          bool, bool) override;
    void printText(std::string_view text) override { printed.append(text); }
};

/* The text of <sql>body</sql> as expat gives it; false when it does not parse. */
bool xmlDecodeOnce(const std::string &body, std::string &text);

/* The decoded statement for SQLite: an AT ("...") clause taken off (its server into at) and
 * each "..." literal written as '...'.  false when a literal is left open. */
bool hubStatementToSqlite(const std::string &sql, std::string &out, std::string &at);

/* JQSRV.TAPPLPROPS in memory (as TAPPLPROPS), PRODVER and IDVER defaulting to blanks. */
class PropsDb {
public:
    PropsDb();
    ~PropsDb();
    PropsDb(const PropsDb &) = delete;
    PropsDb &operator=(const PropsDb &) = delete;
    /* Runs a request body as the hub does; rows of every column joined with "|"; false
     * (error set) when it fails. */
    bool run(const std::string &body, std::vector<std::string> &rows, std::string &error, std::string *at = nullptr);
    /* Every row as PRODUCT|PRODVER|ID|IDVER|CONFIG, ordered by PRODUCT. */
    std::vector<std::string> dump();

private:
    sqlite3 *db_ = nullptr;
};

} // namespace propstest

#endif
