// The hub's deployment tables (see hub_deploy.h).
#include "hub_deploy.h"

#include "hub_query.h"

#include <new>
#include <vector>

namespace hub {

// What a run's connection shares with its tables: the statement that runs now (a connection
// runs one statement after another), its login and its count of deployment requests.
struct DeployShared {
    // Borrowed, and set by beginDeployStatement. While it is null, dply_filter answers with an
    // error.
    const QueryContext *ctx = nullptr;
    std::string home;
    // Counts PXJDPLY requests within the current statement; dply_filterDply refuses the second
    // one.
    int requests = 0;
};

namespace {

// The modules pxjdply and pxjnox must be registered before this runs, because CREATE VIRTUAL TABLE
// looks them up. PXJDYST holds the recorded deployments, and PXJSCRIPT holds prepared answers
// found by COMMAND and NODE. The side connections of dply_openSide register no modules, so their
// SQL must keep to the ordinary tables.
const char *const kDeploySchema =
    "CREATE TABLE IF NOT EXISTS PXJ.PXJDYST (GTRANSID TEXT NOT NULL DEFAULT '', STATUS TEXT NOT NULL DEFAULT '',"
    " COMMAND TEXT NOT NULL DEFAULT '', TARGETMSN TEXT NOT NULL DEFAULT '', NODEID TEXT NOT NULL DEFAULT '',"
    " PRODUCT TEXT NOT NULL DEFAULT '', VERSION TEXT NOT NULL DEFAULT '', CONTEXT TEXT NOT NULL DEFAULT '',"
    " CMDOPTIONS TEXT NOT NULL DEFAULT '', NODELIST TEXT NOT NULL DEFAULT '', BUNDLEGRP TEXT NOT NULL DEFAULT '',"
    " USERID TEXT NOT NULL DEFAULT '', SYSTEM TEXT NOT NULL DEFAULT '');"
    "CREATE TABLE IF NOT EXISTS PXJ.PXJSCRIPT (COMMAND TEXT NOT NULL DEFAULT '', NODE TEXT NOT NULL DEFAULT '',"
    " RETVAL TEXT NOT NULL DEFAULT '0', RETMSGID TEXT NOT NULL DEFAULT '', RETMSGPARM TEXT NOT NULL DEFAULT '',"
    " CONTEXT TEXT NOT NULL DEFAULT '', CMDOPTIONS TEXT NOT NULL DEFAULT '');"
    "CREATE VIRTUAL TABLE IF NOT EXISTS PXJ.PXJDPLY USING pxjdply;"
    "CREATE VIRTUAL TABLE IF NOT EXISTS PXJ.PXJNOX USING pxjnox;";

// The request columns of PXJDPLY (also PXJDYST's), then its answer; GTRANSID is also a filter
// of the restart request.
const char *const kDplyInputs[] = {"TARGETMSN", "NODEID", "PRODUCT", "VERSION", "CONTEXT",
                                   "CMDOPTIONS", "NODELIST", "BUNDLEGRP", "COMMAND", "SYSTEM", "GTRANSID"};
// These are positions in kDplyInputs, which must match the column order of kDplySchema. The first
// ten columns are copied into a new deployment; the eleventh, GTRANSID, can be given as a filter
// but is generated for a new entry. A column moved in one place has to move in all three.
constexpr int kDplyInputCount = 10, kDplyFilterCount = 11, kDplyCommand = 8, kDplyNodeId = 1, kDplyNodeList = 6;
const char kDplySchema[] = "CREATE TABLE x(TARGETMSN TEXT, NODEID TEXT, PRODUCT TEXT, VERSION TEXT, CONTEXT TEXT,"
                           " CMDOPTIONS TEXT, NODELIST TEXT, BUNDLEGRP TEXT, COMMAND TEXT, SYSTEM TEXT, GTRANSID TEXT,"
                           " RETVAL TEXT, RETMSGID TEXT, RETMSGPARM TEXT)";
// PXJNOX: DEPLOYGRP, BUNDLEGRP, COMMAND, then the row.
constexpr int kNoxInputCount = 3, kNoxDeployGrp = 0, kNoxCommand = 2;
// dply_filterNox fills its rows by position, so a change of column order here needs the same
// change in its insert list.
const char kNoxSchema[] = "CREATE TABLE x(DEPLOYGRP TEXT, BUNDLEGRP TEXT, COMMAND TEXT, RETVAL TEXT, RETMSGID TEXT,"
                          " RETMSGPARM TEXT, NODEID TEXT, SYSTEM TEXT, PLATFORM TEXT, PRODUCT TEXT, VERSION TEXT,"
                          " HBXNAME TEXT, CONTEXT TEXT, CMDOPTIONS TEXT)";
constexpr int kNoxColumns = 14;

struct DeployTab {
    // Must stay the first member: SQLite holds a pointer to base, and the callbacks cast it back
    // to DeployTab.
    sqlite3_vtab base{};
    DeployShared *shared = nullptr; // none in the hub's own connection
    bool nox = false;
};

struct DeployCursor {
    // First member for the same reason as in DeployTab; SQLite fills in its pVtab after
    // dply_openCursor returns.
    sqlite3_vtab_cursor base{};
    // dply_filter computes the whole answer at once, and the cursor then just steps an index
    // through it.
    std::vector<std::vector<std::string>> rows; // every dply_column of each row
    size_t at = 0;
};

// Closes the connection on every way out of a function. Declare it before the statements that use
// it: locals are destroyed in reverse order, and sqlite3_close refuses a connection with
// statements still open.
struct DplyConn {
    sqlite3 *db = nullptr;
    ~DplyConn() { sqlite3_close(db); }
};
struct DplyStmt {
    sqlite3_stmt *s = nullptr;
    DplyStmt(sqlite3 *db, const char *sql) { sqlite3_prepare_v2(db, sql, -1, &s, nullptr); }
    ~DplyStmt() { sqlite3_finalize(s); }
    DplyStmt &bind(int i, const std::string &v) {
        sqlite3_bind_text(s, i, v.data(), static_cast<int>(v.size()), SQLITE_TRANSIENT);
        return *this;
    }
    // A statement that did not prepare steps to SQLITE_ERROR, so callers find that failure in the
    // same check as a failed run.
    int step() { return s ? sqlite3_step(s) : SQLITE_ERROR; }
    std::string text(int i) {
        const unsigned char *t = sqlite3_column_text(s, i);
        // The byte count is asked for after the text, so it fits the converted value, and text
        // with embedded zero bytes keeps its full length.
        return t ? std::string(reinterpret_cast<const char *>(t), static_cast<size_t>(sqlite3_column_bytes(s, i))) : "";
    }
};

std::string dplyValueText(sqlite3_value *v) {
    const unsigned char *t = sqlite3_value_text(v);
    return t ? std::string(reinterpret_cast<const char *>(t), static_cast<size_t>(sqlite3_value_bytes(v))) : "";
}

int dply_connectTab(sqlite3 *db, void *aux, int, const char *const *argv, sqlite3_vtab **out, char **) {
    // argv[0] is the name of the module, which lets one callback serve both tables.
    bool nox = sqlite3_stricmp(argv[0], "pxjnox") == 0;
    int rc = declareVtab(db, nox ? kNoxSchema : kDplySchema);
    if (rc != SQLITE_OK) return rc;
    // Reading PXJDPLY queues deployments, so a read has side effects. DIRECTONLY keeps these
    // tables out of views and triggers, where such a read would be hidden from whoever runs the
    // statement.
    sqlite3_vtab_config(db, SQLITE_VTAB_DIRECTONLY);
    auto *t = new (std::nothrow) DeployTab;
    if (t == nullptr) return SQLITE_NOMEM;
    t->shared = static_cast<DeployShared *>(aux);
    t->nox = nox;
    *out = &t->base;
    return SQLITE_OK;
}

int dply_disconnectTab(sqlite3_vtab *v) {
    delete reinterpret_cast<DeployTab *>(v);
    return SQLITE_OK;
}

// Every equality on an input dply_column becomes an argument, in dply_column order (idxNum: their bits).
int dply_bestIndex(sqlite3_vtab *v, sqlite3_index_info *info) {
    int inputs = reinterpret_cast<DeployTab *>(v)->nox ? kNoxInputCount : kDplyFilterCount;
    int mask = 0, nextArg = 1;
    // Going by column first gives the arguments in column order, and the filter functions rely on
    // this to unpack argv. For NODEID = ? AND COMMAND = ? the mask is 2 + 256 = 258, argv[0] is
    // the node and argv[1] the command, whatever their order in the SQL.
    for (int col = 0; col < inputs; ++col) {
        for (int i = 0; i < info->nConstraint; ++i) {
            const auto &c = info->aConstraint[i];
            if (c.iColumn != col || !c.usable || c.op != SQLITE_INDEX_CONSTRAINT_EQ) continue;
            if (info->aConstraintUsage[i].argvIndex != 0) continue;
            info->aConstraintUsage[i].argvIndex = nextArg++;
            // With omit set, SQLite is told it need not test the condition again on the returned
            // rows. A second equality on the same column gets no argument and is left to SQLite to
            // check.
            info->aConstraintUsage[i].omit = 1;
            mask |= 1 << col;
            break;
        }
    }
    info->idxNum = mask;
    // More given inputs make a plan cheaper: two give about 3.3e11, none gives 1e12. In a join
    // this steers the planner to an order in which the inputs are already known; without COMMAND
    // the tables return no rows.
    info->estimatedCost = 1e12 / (1.0 + __builtin_popcount(static_cast<unsigned>(mask)));
    info->estimatedRows = 1;
    return SQLITE_OK;
}

int dply_openCursor(sqlite3_vtab *, sqlite3_vtab_cursor **out) {
    auto *c = new (std::nothrow) DeployCursor;
    if (c == nullptr) return SQLITE_NOMEM;
    *out = &c->base;
    return SQLITE_OK;
}

int dply_closeCursor(sqlite3_vtab_cursor *cur) {
    delete reinterpret_cast<DeployCursor *>(cur);
    return SQLITE_OK;
}

int dply_failTab(sqlite3_vtab *v, const std::string &reason) {
    // SQLite releases zErrMsg with sqlite3_free, so the text must come from sqlite3_mprintf. The
    // "%s" keeps percent signs in reason from being read as formats.
    sqlite3_free(v->zErrMsg);
    v->zErrMsg = sqlite3_mprintf("%s", reason.c_str());
    return SQLITE_ERROR;
}

// Opens a separate connection to the statement's database with pxj.db attached, writable on
// request. When it returns false, c may already hold a handle, which c's destructor closes. A
// locked file is waited for up to 10 seconds.
bool dply_openSide(const DeployShared &shared, bool write, DplyConn &c) {
    std::string file = shared.ctx->dbFile;
    int flags = (write ? SQLITE_OPEN_READWRITE : SQLITE_OPEN_READONLY) | SQLITE_OPEN_NOMUTEX;
    if (sqlite3_open_v2(file.c_str(), &c.db, flags, nullptr) != SQLITE_OK) return false;
    sqlite3_busy_timeout(c.db, 10000);
    DplyStmt a(c.db, "ATTACH DATABASE ? AS PXJ");
    a.bind(1, shared.home + "/pxj.db");
    return a.step() == SQLITE_DONE;
}

// The host name of a HOSTADDR value (its first <NM>...</NM>), and a field of RESERVED.
std::string dply_hostOf(const std::string &hostaddr) {
    size_t open = hostaddr.find("<NM>");
    // The search for the end tag starts after the four characters of "<NM>". In "<NM>web1</NM>"
    // open is 0 and close is 8, so 8 - 0 - 4 = 4 characters are taken: "web1". If either tag is
    // missing, the result is empty.
    size_t close = open == std::string::npos ? open : hostaddr.find("</NM>", open + 4);
    return close == std::string::npos ? "" : hostaddr.substr(open + 4, close - open - 4);
}

std::string dply_trimmed(const std::string &s) {
    size_t b = s.find_first_not_of(" \t");
    if (b == std::string::npos) return "";
    return s.substr(b, s.find_last_not_of(" \t") - b + 1);
}

std::string dply_reservedField(const std::string &reserved, const std::string &name) {
    size_t i = 0;
    // Fields are separated by semicolons, and the first one with the name wins, in any letter
    // case. From "A=1; OS = Linux ;" the name "OS" gives "Linux". At the last field j becomes the
    // text's length, so i passes the end and the loop stops; a field without '=' is skipped.
    while (i <= reserved.size()) {
        size_t j = reserved.find(';', i);
        if (j == std::string::npos) j = reserved.size();
        std::string field = reserved.substr(i, j - i);
        size_t eq = field.find('=');
        if (eq != std::string::npos && sqlite3_stricmp(dply_trimmed(field.substr(0, eq)).c_str(), name.c_str()) == 0)
            return dply_trimmed(field.substr(eq + 1));
        i = j + 1;
    }
    return "";
}

// The restart request: the failed deployments (STATUS "1") that every given column matches
// become queued ("3"), one answer row per entry (RETVAL "0", RETMSGPARM its GTRANSID).
int dply_retry(DeployTab *tab, DeployCursor *c, DplyConn &side, const std::vector<std::string> &in,
               const std::vector<bool> &given) {
    std::string where = " WHERE STATUS = '1'";
    std::vector<std::string> values;
    for (int col = 0; col < kDplyFilterCount; ++col) {
        // COMMAND is left out because it holds "ROLLOUTRETRY" itself, not the command of the
        // stored entry. With NODEID and GTRANSID given, the text becomes WHERE STATUS = '1' AND
        // NODEID = ?1 AND GTRANSID = ?2. With no other column given, every failed deployment is
        // queued again.
        if (!given[col] || col == kDplyCommand) continue;
        where += std::string(" AND ") + kDplyInputs[col] + " = ?" + std::to_string(values.size() + 1);
        values.push_back(in[col]);
    }
    // IMMEDIATE takes the write lock before the select, so no other connection can change the
    // entries between reading their ids and updating them.
    if (sqlite3_exec(side.db, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr) != SQLITE_OK)
        return dply_failTab(&tab->base, std::string("the restart failed: ") + sqlite3_errmsg(side.db));
    std::vector<std::string> ids;
    {
        DplyStmt q(side.db, ("SELECT GTRANSID FROM PXJ.PXJDYST" + where + " ORDER BY rowid").c_str());
        for (size_t i = 0; i < values.size(); ++i) q.bind(static_cast<int>(i + 1), values[i]);
        int rc;
        while ((rc = q.step()) == SQLITE_ROW) ids.push_back(q.text(0));
        DplyStmt u(side.db, ("UPDATE PXJ.PXJDYST SET STATUS = '3'" + where).c_str());
        for (size_t i = 0; i < values.size(); ++i) u.bind(static_cast<int>(i + 1), values[i]);
        if (rc != SQLITE_DONE || u.step() != SQLITE_DONE) {
            // The message is copied first, because the ROLLBACK would replace it.
            std::string reason = sqlite3_errmsg(side.db);
            sqlite3_exec(side.db, "ROLLBACK", nullptr, nullptr, nullptr);
            return dply_failTab(&tab->base, "the restart failed: " + reason);
        }
    }
    if (sqlite3_exec(side.db, "COMMIT", nullptr, nullptr, nullptr) != SQLITE_OK)
        return dply_failTab(&tab->base, std::string("the restart failed: ") + sqlite3_errmsg(side.db));
    // Rows are added after the commit, so a restart that failed returns none. No matching entry
    // gives an empty answer, not an error.
    for (const std::string &id : ids) {
        std::vector<std::string> row(in.begin(), in.begin() + kDplyInputCount);
        // The ten inputs and these four values make the 14 columns of kDplySchema: GTRANSID,
        // RETVAL, RETMSGID and RETMSGPARM.
        row.insert(row.end(), {id, "0", "", id});
        c->rows.push_back(std::move(row));
    }
    return SQLITE_OK;
}

int dply_filterDply(DeployTab *tab, DeployCursor *c, int idxNum, int argc, sqlite3_value **argv) {
    std::vector<std::string> in(kDplyFilterCount);
    std::vector<bool> given(kDplyFilterCount, false);
    for (int col = 0, a = 0; col < kDplyFilterCount && a < argc; ++col) {
        // Bit col of idxNum tells whether the column was given; a moves on just for those, which
        // undoes the packing of dply_bestIndex. given keeps an absent column apart from one
        // compared with an empty text.
        if (!(idxNum & (1 << col))) continue;
        in[col] = dplyValueText(argv[a++]);
        given[col] = true;
    }
    if (!given[kDplyCommand]) return SQLITE_OK; // no request: no row
    DeployShared &shared = *tab->shared;
    if (!shared.ctx->adminRight) return dply_failTab(&tab->base, "deployment requests take the admin right");
    // SQLite may call the filter several times in one statement, for example for a join or an IN
    // list. Without this count each call could queue another deployment.
    if (++shared.requests > 1) return dply_failTab(&tab->base, "one deployment request per statement");
    DplyConn side;
    if (!dply_openSide(shared, true, side)) return dply_failTab(&tab->base, "the deployment tables cannot be opened");
    if (in[kDplyCommand] == "ROLLOUTRETRY") return dply_retry(tab, c, side, in, given);
    // The node list stands in for the node when no NODEID was given, and the result is the key for
    // the prepared answer.
    std::string node = given[kDplyNodeId] ? in[kDplyNodeId] : in[kDplyNodeList];
    std::string retval = "0", msgid, msgparm;
    {
        DplyStmt q(side.db, "SELECT RETVAL, RETMSGID, RETMSGPARM FROM PXJ.PXJSCRIPT WHERE COMMAND = ? AND NODE = ?"
                        " ORDER BY rowid LIMIT 1");
        q.bind(1, in[kDplyCommand]).bind(2, node);
        if (q.step() == SQLITE_ROW) {
            retval = q.text(0);
            msgid = q.text(1);
            msgparm = q.text(2);
        }
    }
    std::string transId;
    // Without a prepared answer retval stays "0" and the deployment is recorded. Any other value
    // is returned as the answer with an empty GTRANSID, and nothing is stored.
    if (retval == "0") {
        // The new number is one above the highest stored one, and at least 100001: an empty table
        // gives max(0, 100000) + 1 = 100001, and a highest number of 100007 gives 100008. Finding
        // the number and inserting the row are one statement, so two writers cannot take the same
        // number.
        DplyStmt put(side.db, "INSERT INTO PXJ.PXJDYST (GTRANSID, STATUS, TARGETMSN, NODEID, PRODUCT, VERSION, CONTEXT,"
                          " CMDOPTIONS, NODELIST, BUNDLEGRP, COMMAND, SYSTEM, USERID)"
                          " SELECT CAST(MAX(COALESCE(MAX(CAST(GTRANSID AS INTEGER)), 0), 100000) + 1 AS TEXT), '3',"
                          " ?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11 FROM PXJ.PXJDYST WHERE GTRANSID GLOB '[0-9]*'");
        // Parameters 1 to 10 follow the order of kDplyInputs. An input that was not given is bound
        // as an empty text, not as NULL, which the NOT NULL columns would refuse.
        for (int i = 0; i < kDplyInputCount; ++i) put.bind(i + 1, in[i]);
        put.bind(11, shared.ctx->user);
        if (put.step() != SQLITE_DONE)
            return dply_failTab(&tab->base, std::string("the deployment was not recorded: ") + sqlite3_errmsg(side.db));
        // The number was made inside the SQL, so it is read back through the rowid of the insert.
        DplyStmt id(side.db, "SELECT GTRANSID FROM PXJ.PXJDYST WHERE rowid = ?");
        sqlite3_bind_int64(id.s, 1, sqlite3_last_insert_rowid(side.db));
        if (id.step() == SQLITE_ROW) transId = id.text(0);
    }
    std::vector<std::string> row(in.begin(), in.begin() + kDplyInputCount);
    row.insert(row.end(), {transId, retval, msgid, msgparm});
    c->rows.push_back(std::move(row));
    return SQLITE_OK;
}

int dply_filterNox(DeployTab *tab, DeployCursor *c, int idxNum, int argc, sqlite3_value **argv) {
    std::vector<std::string> in(kNoxInputCount);
    std::vector<bool> given(kNoxInputCount, false);
    for (int col = 0, a = 0; col < kNoxInputCount && a < argc; ++col) {
        if (!(idxNum & (1 << col))) continue;
        in[col] = dplyValueText(argv[a++]);
        given[col] = true;
    }
    // Both the group and the command are needed; with one missing the table is simply empty.
    // BUNDLEGRP does not narrow the rows and is just repeated in them.
    if (!given[kNoxCommand] || !given[kNoxDeployGrp]) return SQLITE_OK;
    DplyConn side;
    if (!dply_openSide(*tab->shared, false, side)) return dply_failTab(&tab->base, "the deployment tables cannot be opened");
    // The LEFT JOIN keeps group members that have no INODESTS row; their fields come out as empty
    // texts. The sub-selects take the first PXJSCRIPT row for the command and member, and RETVAL
    // is "0" when there is none.
    DplyStmt q(side.db, "SELECT m.OBJNAME, COALESCE(n.HOSTADDR, ''), COALESCE(n.RESERVED, ''), COALESCE(n.PRODUCT, ''),"
                    " COALESCE(n.VERSION, ''), COALESCE(n.THRUNODE, ''),"
                    " COALESCE((SELECT RETVAL FROM PXJ.PXJSCRIPT s WHERE s.COMMAND = ?1 AND s.NODE = m.OBJNAME"
                    " ORDER BY rowid LIMIT 1), '0'),"
                    " COALESCE((SELECT RETMSGID FROM PXJ.PXJSCRIPT s WHERE s.COMMAND = ?1 AND s.NODE = m.OBJNAME"
                    " ORDER BY rowid LIMIT 1), ''),"
                    " COALESCE((SELECT RETMSGPARM FROM PXJ.PXJSCRIPT s WHERE s.COMMAND = ?1 AND s.NODE = m.OBJNAME"
                    " ORDER BY rowid LIMIT 1), ''),"
                    " COALESCE((SELECT CONTEXT FROM PXJ.PXJSCRIPT s WHERE s.COMMAND = ?1 AND s.NODE = m.OBJNAME"
                    " ORDER BY rowid LIMIT 1), ''),"
                    " COALESCE((SELECT CMDOPTIONS FROM PXJ.PXJSCRIPT s WHERE s.COMMAND = ?1 AND s.NODE = m.OBJNAME"
                    " ORDER BY rowid LIMIT 1), '')"
                    " FROM PXJ.TGROUPI m LEFT JOIN INODESTS n ON n.NODE = m.OBJNAME WHERE m.ID = ?2 ORDER BY m.rowid");
    q.bind(1, in[kNoxCommand]).bind(2, in[kNoxDeployGrp]);
    int rc;
    while ((rc = q.step()) == SQLITE_ROW) {
        std::vector<std::string> row = in;
        // The order follows kNoxSchema, not the select: the three answer fields come first, then
        // the member, its host name from HOSTADDR and the OS field of RESERVED.
        row.insert(row.end(), {q.text(6), q.text(7), q.text(8), q.text(0), dply_hostOf(q.text(1)),
                               dply_reservedField(q.text(2), "OS"), q.text(3), q.text(4), q.text(5), q.text(9), q.text(10)});
        c->rows.push_back(std::move(row));
    }
    if (rc != SQLITE_DONE) return dply_failTab(&tab->base, std::string("the preview failed: ") + sqlite3_errmsg(side.db));
    return SQLITE_OK;
}

int dply_filter(sqlite3_vtab_cursor *cur, int idxNum, const char *, int argc, sqlite3_value **argv) {
    DeployCursor *c = reinterpret_cast<DeployCursor *>(cur);
    DeployTab *tab = reinterpret_cast<DeployTab *>(cur->pVtab);
    // SQLite may filter the same cursor again, so the rows of the previous run are dropped.
    c->rows.clear();
    c->at = 0;
    // The hub's own connection registers the modules without a shared part, so reading the tables
    // there ends in this error.
    if (tab->shared == nullptr || tab->shared->ctx == nullptr) return SQLITE_ERROR;
    return tab->nox ? dply_filterNox(tab, c, idxNum, argc, argv) : dply_filterDply(tab, c, idxNum, argc, argv);
}

int dply_next(sqlite3_vtab_cursor *cur) {
    ++reinterpret_cast<DeployCursor *>(cur)->at;
    return SQLITE_OK;
}

int dply_eof(sqlite3_vtab_cursor *cur) {
    DeployCursor *c = reinterpret_cast<DeployCursor *>(cur);
    return c->at >= c->rows.size() ? 1 : 0;
}

int dply_column(sqlite3_vtab_cursor *cur, sqlite3_context *ctx, int col) {
    DeployCursor *c = reinterpret_cast<DeployCursor *>(cur);
    if (c->at >= c->rows.size() || col < 0 || static_cast<size_t>(col) >= c->rows[c->at].size()) {
        sqlite3_result_null(ctx);
        return SQLITE_OK;
    }
    const std::string &s = c->rows[c->at][static_cast<size_t>(col)];
    // SQLite copies the text, because the rows can be cleared while it still uses the value.
    sqlite3_result_text(ctx, s.data(), static_cast<int>(s.size()), SQLITE_TRANSIENT);
    return SQLITE_OK;
}

int dply_rowid(sqlite3_vtab_cursor *cur, sqlite3_int64 *out) {
    *out = static_cast<sqlite3_int64>(reinterpret_cast<DeployCursor *>(cur)->at + 1);
    return SQLITE_OK;
}

sqlite3_module dply_makeModule(bool create) {
    sqlite3_module m{};
    // With a null xCreate SQLite refuses CREATE VIRTUAL TABLE for the module but still connects
    // tables that exist. The hub's connection passes true because it creates them.
    m.xCreate = create ? dply_connectTab : nullptr;
    m.xConnect = dply_connectTab;
    m.xBestIndex = dply_bestIndex;
    m.xDisconnect = dply_disconnectTab;
    m.xDestroy = dply_disconnectTab;
    m.xOpen = dply_openCursor;
    m.xClose = dply_closeCursor;
    m.xFilter = dply_filter;
    m.xNext = dply_next;
    m.xEof = dply_eof;
    m.xColumn = dply_column;
    m.xRowid = dply_rowid;
    return m;
}

void dply_freeShared(void *p) { delete static_cast<DeployShared *>(p); }

} // namespace

bool createDeployTables(sqlite3 *db, std::string &error) {
    // Static because SQLite keeps the pointer to the module for as long as the connection lives.
    static const sqlite3_module module = dply_makeModule(true);
    char *err = nullptr;
    if (sqlite3_create_module_v2(db, "pxjdply", &module, nullptr, nullptr) == SQLITE_OK &&
        sqlite3_create_module_v2(db, "pxjnox", &module, nullptr, nullptr) == SQLITE_OK &&
        sqlite3_exec(db, kDeploySchema, nullptr, nullptr, &err) == SQLITE_OK) {
        // A table of an older hub gains the SYSTEM column.
        DplyStmt has(db, "SELECT 1 FROM pragma_table_info('PXJDYST', 'PXJ') WHERE name = 'SYSTEM'");
        if (has.step() == SQLITE_ROW ||
            sqlite3_exec(db, "ALTER TABLE PXJ.PXJDYST ADD COLUMN SYSTEM TEXT NOT NULL DEFAULT ''", nullptr, nullptr, &err) ==
                SQLITE_OK)
            return true;
    }
    // err is set when sqlite3_exec fails; a failed registration leaves it null, and the message
    // then comes from the connection.
    error = err ? err : sqlite3_errmsg(db);
    sqlite3_free(err);
    return false;
}

DeployShared *connectDeployTables(sqlite3 *db, const std::string &home, std::string &error) {
    static const sqlite3_module module = dply_makeModule(false);
    auto *shared = new (std::nothrow) DeployShared;
    if (shared == nullptr) {
        error = "out of memory";
        return nullptr;
    }
    shared->home = home;
    // The connection frees the shared part when it closes (once, with the second module).
    if (sqlite3_create_module_v2(db, "pxjdply", &module, shared, nullptr) != SQLITE_OK) {
        error = sqlite3_errmsg(db);
        // This registration has no destructor, so shared is still owned here and must be deleted.
        delete shared;
        return nullptr;
    }
    if (sqlite3_create_module_v2(db, "pxjnox", &module, shared, dply_freeShared) != SQLITE_OK) {
        error = sqlite3_errmsg(db);
        // No delete here: SQLite calls dply_freeShared itself when this registration fails. From
        // here on shared belongs to the connection, also when a probe below fails.
        return nullptr;
    }
    // Preparing these statements makes SQLite connect both tables, so a missing table shows up
    // here and not in a client's first statement. They are never stepped, which is why ctx may
    // still be null.
    for (const char *probe : {"SELECT 1 FROM PXJ.PXJDPLY WHERE 0", "SELECT 1 FROM PXJ.PXJNOX WHERE 0"}) {
        sqlite3_stmt *st = nullptr;
        if (sqlite3_prepare_v2(db, probe, -1, &st, nullptr) != SQLITE_OK) {
            error = sqlite3_errmsg(db);
            sqlite3_finalize(st);
            return nullptr;
        }
        sqlite3_finalize(st);
    }
    return shared;
}

// Call it before each statement on the connection: without the reset, a second statement's
// deployment request would count as the first one's repeat and be refused. ctx is not copied, so
// it must stay valid until the statement has finished.
void beginDeployStatement(DeployShared *shared, const QueryContext *ctx) {
    shared->ctx = ctx;
    shared->requests = 0;
}

} // namespace hub
