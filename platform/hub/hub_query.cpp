// The hub's statements in SQLite (see hub_query.h).
#include "hub_query.h"

#include "hub_request.h"

#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

namespace hub {

namespace {

// ---- the remote-command table ----------------------------------------------------------------

enum CmdColumn {
    kOriginNode, kClcmd2, kClcmd, kOptions, kCwd, kKey, kRespfile, kRunAsUser, kRunAsPwd, kActsecure, kInputs,
    kResult = kInputs, kReqstatus, kColumns
};

const char kCmdSchema[] = "CREATE TABLE x(ORIGINNODE TEXT, CLCMD2 TEXT, CLCMD TEXT, OPTIONS INTEGER, CWD TEXT,"
                          " KEY TEXT, RESPFILE TEXT, RUNASUSER TEXT, RUNASPWD TEXT, ACTSECURE TEXT,"
                          " RESULT INTEGER, REQSTATUS INTEGER)";

// What one statement's run shares with its table: the login and the PARMA values.
struct CmdShared {
    const QueryContext *ctx = nullptr;
    std::string at;
    int timeoutSeconds = 600;
    int commandsRun = 0;
    bool answered = false;     // a command request was answered (for the statement log)
    CommandResult last;
};

struct CmdTab {
    sqlite3_vtab base{};
    CmdShared *shared = nullptr; // none in the hub's own connection: no command runs there
};

struct CmdCursor {
    sqlite3_vtab_cursor base{};
    bool eof = true;
    CommandRequest req;
    CommandResult res;
};

int cmdConnect(sqlite3 *db, void *aux, int, const char *const *, sqlite3_vtab **out, char **)
{
    int rc = sqlite3_declare_vtab(db, kCmdSchema);
    if (rc != SQLITE_OK) return rc;
    // Only a statement's own FROM reaches it, never a view or trigger.
    sqlite3_vtab_config(db, SQLITE_VTAB_DIRECTONLY);
    auto *t = new (std::nothrow) CmdTab;
    if (t == nullptr) return SQLITE_NOMEM;
    t->shared = static_cast<CmdShared *>(aux);
    *out = &t->base;
    return SQLITE_OK;
}

int cmdDisconnect(sqlite3_vtab *v)
{
    delete reinterpret_cast<CmdTab *>(v);
    return SQLITE_OK;
}

// Every equality on an input column becomes an argument, in column order (idxNum: their bits).
int cmdBestIndex(sqlite3_vtab *, sqlite3_index_info *info)
{
    int mask = 0, next = 1;
    for (int col = 0; col < kInputs; ++col) {
        for (int i = 0; i < info->nConstraint; ++i) {
            const auto &c = info->aConstraint[i];
            if (c.iColumn != col || !c.usable || c.op != SQLITE_INDEX_CONSTRAINT_EQ) continue;
            if (info->aConstraintUsage[i].argvIndex != 0) continue;
            info->aConstraintUsage[i].argvIndex = next++;
            info->aConstraintUsage[i].omit = 1;
            mask |= 1 << col;
            break;
        }
    }
    info->idxNum = mask;
    // A plan with the request's equalities is always the one taken.
    info->estimatedCost = (mask & 1) ? 1.0 : 1e12;
    info->estimatedRows = 1;
    info->idxFlags = SQLITE_INDEX_SCAN_UNIQUE;
    return SQLITE_OK;
}

int cmdOpen(sqlite3_vtab *, sqlite3_vtab_cursor **out)
{
    auto *c = new (std::nothrow) CmdCursor;
    if (c == nullptr) return SQLITE_NOMEM;
    *out = &c->base;
    return SQLITE_OK;
}

int cmdClose(sqlite3_vtab_cursor *cur)
{
    CmdCursor *c = reinterpret_cast<CmdCursor *>(cur);
    std::fill(c->req.runAsPwd.begin(), c->req.runAsPwd.end(), '\0');
    delete c;
    return SQLITE_OK;
}

std::string valueText(sqlite3_value *v)
{
    const unsigned char *t = sqlite3_value_text(v);
    return t ? std::string(reinterpret_cast<const char *>(t), static_cast<size_t>(sqlite3_value_bytes(v))) : "";
}

int cmdFilter(sqlite3_vtab_cursor *cur, int idxNum, const char *, int argc, sqlite3_value **argv)
{
    CmdCursor *c = reinterpret_cast<CmdCursor *>(cur);
    CmdShared *shared = reinterpret_cast<CmdTab *>(cur->pVtab)->shared;
    if (shared == nullptr) return SQLITE_ERROR;
    c->req = CommandRequest{};
    c->res = CommandResult{};
    c->eof = false;
    int at = 0;
    CommandRequest &r = c->req;
    for (int col = 0; col < kInputs && at < argc; ++col) {
        if (!(idxNum & (1 << col))) continue;
        sqlite3_value *v = argv[at++];
        switch (col) {
        case kOriginNode: r.originNode = valueText(v); break;
        case kClcmd2: r.clcmd2 = valueText(v); r.hasClcmd2 = true; break;
        case kClcmd: r.clcmd = valueText(v); r.hasClcmd = true; break;
        case kOptions: r.options = sqlite3_value_int64(v); break;
        case kCwd: r.cwd = valueText(v); break;
        case kKey: r.key = valueText(v); break;
        case kRespfile: r.respfile = valueText(v); break;
        case kRunAsUser: r.runAsUser = valueText(v); r.hasRunAsUser = true; break;
        case kRunAsPwd: r.runAsPwd = valueText(v); break;
        case kActsecure: r.actsecure = valueText(v); break;
        }
    }
    r.user = shared->ctx->user;
    r.at = shared->at;
    r.timeoutSeconds = shared->timeoutSeconds;
    if (!shared->ctx->commandRight || r.hasRunAsUser) {
        // Without the command right nothing runs; running as another user is not offered.
        c->res.reqstatus = kCmdNotAuthorized;
    } else if (++shared->commandsRun > 1 || r.originNode.empty() || r.hasClcmd2 == r.hasClcmd ||
               (r.hasClcmd2 ? r.clcmd2.empty() : r.clcmd.empty())) {
        // One command per statement, on one named node.
        c->res.reqstatus = kCmdBadInput;
    } else if (!shared->ctx->runner) {
        c->res.reqstatus = kCmdNotExecuted;
    } else {
        c->res = shared->ctx->runner(r);
    }
    shared->answered = true;
    shared->last = c->res;
    return SQLITE_OK;
}

int cmdNext(sqlite3_vtab_cursor *cur)
{
    reinterpret_cast<CmdCursor *>(cur)->eof = true;
    return SQLITE_OK;
}

int cmdEof(sqlite3_vtab_cursor *cur) { return reinterpret_cast<CmdCursor *>(cur)->eof ? 1 : 0; }

int cmdColumn(sqlite3_vtab_cursor *cur, sqlite3_context *ctx, int col)
{
    CmdCursor *c = reinterpret_cast<CmdCursor *>(cur);
    auto text = [&](const std::string &s) { sqlite3_result_text(ctx, s.data(), static_cast<int>(s.size()), SQLITE_TRANSIENT); };
    const CommandRequest &r = c->req;
    switch (col) {
    case kOriginNode: text(r.originNode); break;
    case kClcmd2: text(r.clcmd2); break;
    case kClcmd: text(r.clcmd); break;
    case kOptions: sqlite3_result_int64(ctx, r.options); break;
    case kCwd: text(r.cwd); break;
    case kKey: text(r.key); break;
    case kRespfile: text(c->res.respfile); break;
    case kRunAsUser: text(r.runAsUser); break;
    case kRunAsPwd: sqlite3_result_null(ctx); break; // never answered
    case kActsecure: text(r.actsecure); break;
    case kResult: sqlite3_result_int64(ctx, c->res.result); break;
    case kReqstatus: sqlite3_result_int64(ctx, c->res.reqstatus); break;
    default: sqlite3_result_null(ctx);
    }
    return SQLITE_OK;
}

int cmdRowid(sqlite3_vtab_cursor *, sqlite3_int64 *rowid)
{
    *rowid = 1;
    return SQLITE_OK;
}

sqlite3_module makeCmdModule(bool create)
{
    sqlite3_module m{};
    m.iVersion = 0;
    m.xCreate = create ? cmdConnect : nullptr;
    m.xConnect = cmdConnect;
    m.xBestIndex = cmdBestIndex;
    m.xDisconnect = cmdDisconnect;
    m.xDestroy = cmdDisconnect;
    m.xOpen = cmdOpen;
    m.xClose = cmdClose;
    m.xFilter = cmdFilter;
    m.xNext = cmdNext;
    m.xEof = cmdEof;
    m.xColumn = cmdColumn;
    m.xRowid = cmdRowid;
    return m;
}

} // namespace

bool createCommandTable(sqlite3 *db, std::string &error)
{
    static const sqlite3_module module = makeCmdModule(true);
    char *err = nullptr;
    if (sqlite3_create_module_v2(db, "clactrmt", &module, nullptr, nullptr) == SQLITE_OK &&
        sqlite3_exec(db, "CREATE VIRTUAL TABLE IF NOT EXISTS CLACTRMT USING clactrmt", nullptr, nullptr, &err) ==
            SQLITE_OK)
        return true;
    error = err ? err : sqlite3_errmsg(db);
    sqlite3_free(err);
    return false;
}

std::string elementName(const char *column)
{
    std::string out;
    for (const char *p = column ? column : ""; *p; ++p) {
        unsigned char c = static_cast<unsigned char>(*p);
        out += std::isalnum(c) || c == '_' || c == '-' || c == '.' ? static_cast<char>(std::toupper(c)) : '_';
    }
    if (out.empty() || !(std::isalpha(static_cast<unsigned char>(out[0])) || out[0] == '_')) out.insert(0, "_");
    return out;
}

namespace {

bool sameName(const char *a, const char *b) { return a != nullptr && sqlite3_stricmp(a, b) == 0; }

// Only reading the hub's tables in JQSRV passes: no other schema, no writes, no PRAGMA, ATTACH,
// DETACH, transactions or schema changes, no recursive queries.
int authorize(void *, int action, const char *a1, const char *, const char *db, const char *)
{
    switch (action) {
    case SQLITE_SELECT:
    case SQLITE_FUNCTION: return SQLITE_OK;
    case SQLITE_READ:
        if (sameName(db, "JQSRV") && (sameName(a1, "TNODELST") || sameName(a1, "TSYSVAR") || sameName(a1, "INODESTS") ||
                                      sameName(a1, "CLACTRMT")))
            return SQLITE_OK;
        return SQLITE_DENY;
    default: return SQLITE_DENY;
    }
}

struct Db {
    sqlite3 *db = nullptr;
    ~Db() { sqlite3_close(db); }
};
struct Statement {
    sqlite3_stmt *s = nullptr;
    ~Statement() { sqlite3_finalize(s); }
};

QueryAnswer fault(const std::string &reason)
{
    QueryAnswer a;
    a.body = reason;
    a.outcome = "fault: " + reason;
    return a;
}

constexpr size_t kMaxAnswer = 8u * 1024 * 1024;
constexpr auto kMaxRunTime = std::chrono::seconds(30);

int tooLong(void *deadline)
{
    return std::chrono::steady_clock::now() > *static_cast<std::chrono::steady_clock::time_point *>(deadline) ? 1 : 0;
}

} // namespace

QueryAnswer runStatement(const RewrittenSql &sql, const QueryContext &ctx)
{
    CmdShared shared;
    shared.ctx = &ctx;
    shared.at = sql.at.empty() ? "" : sql.at.front();
    for (const auto &p : sql.parma) {
        if (sqlite3_stricmp(p.first.c_str(), "TIMEOUT") != 0) continue;
        char *end = nullptr;
        long v = std::strtol(p.second.c_str(), &end, 10);
        if (end == p.second.c_str() || *end != '\0' || v <= 0) return fault("TIMEOUT is no positive number of seconds");
        shared.timeoutSeconds = v > 32767 ? 32767 : static_cast<int>(v);
    }
    Db db;
    if (sqlite3_open_v2(":memory:", &db.db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX, nullptr) !=
        SQLITE_OK)
        return fault("the hub's database cannot be opened");
    sqlite3_db_config(db.db, SQLITE_DBCONFIG_DEFENSIVE, 1, nullptr);
    sqlite3_db_config(db.db, SQLITE_DBCONFIG_DQS_DML, 0, nullptr);
    sqlite3_db_config(db.db, SQLITE_DBCONFIG_DQS_DDL, 0, nullptr);
    sqlite3_db_config(db.db, SQLITE_DBCONFIG_TRUSTED_SCHEMA, 0, nullptr);
    sqlite3_db_config(db.db, SQLITE_DBCONFIG_ENABLE_TRIGGER, 0, nullptr);
    sqlite3_db_config(db.db, SQLITE_DBCONFIG_ENABLE_VIEW, 0, nullptr);
    sqlite3_busy_timeout(db.db, 5000);
    static const sqlite3_module module = makeCmdModule(false);
    sqlite3_create_module_v2(db.db, "clactrmt", &module, &shared, nullptr);
    {
        Statement attach;
        std::string uri = "file:" + ctx.dbFile + "?mode=ro";
        if (sqlite3_prepare_v2(db.db, "ATTACH DATABASE ? AS JQSRV", -1, &attach.s, nullptr) != SQLITE_OK ||
            sqlite3_bind_text(attach.s, 1, uri.c_str(), -1, SQLITE_TRANSIENT) != SQLITE_OK ||
            sqlite3_step(attach.s) != SQLITE_DONE)
            return fault("the hub's database cannot be attached");
    }
    {
        // The remote-command table connects here, before the authorizer (which would refuse
        // the declaration of its columns).
        Statement connect;
        if (sqlite3_prepare_v2(db.db, "SELECT 1 FROM JQSRV.CLACTRMT WHERE 0", -1, &connect.s, nullptr) != SQLITE_OK)
            return fault(std::string("the remote-command table cannot be used: ") + sqlite3_errmsg(db.db));
    }
    sqlite3_limit(db.db, SQLITE_LIMIT_ATTACHED, 0);
    sqlite3_limit(db.db, SQLITE_LIMIT_LENGTH, 1 << 20);
    sqlite3_set_authorizer(db.db, authorize, nullptr);
    auto deadline = std::chrono::steady_clock::now() + kMaxRunTime;
    sqlite3_progress_handler(db.db, 10000, tooLong, &deadline);

    Statement st;
    const char *tail = nullptr;
    if (sqlite3_prepare_v3(db.db, sql.sql.c_str(), static_cast<int>(sql.sql.size()), 0, &st.s, &tail) != SQLITE_OK)
        return fault(std::string("statement refused: ") + sqlite3_errmsg(db.db));
    if (st.s == nullptr) return fault("empty statement");
    for (; tail && *tail; ++tail)
        if (!std::isspace(static_cast<unsigned char>(*tail))) return fault("more than one statement");
    if (!sqlite3_stmt_readonly(st.s)) return fault("only SELECT statements are taken");
    if (sqlite3_bind_parameter_count(st.s) != static_cast<int>(sql.values.size()))
        return fault("the statement's parameters do not match its literals");
    for (size_t i = 0; i < sql.values.size(); ++i)
        sqlite3_bind_text(st.s, static_cast<int>(i + 1), sql.values[i].text.data(),
                          static_cast<int>(sql.values[i].text.size()), SQLITE_TRANSIENT);
    int cols = sqlite3_column_count(st.s);
    std::vector<std::string> names;
    for (int i = 0; i < cols; ++i) names.push_back(elementName(sqlite3_column_name(st.s, i)));
    std::string out = "<TABLE>";
    int rows = 0, rc;
    while ((rc = sqlite3_step(st.s)) == SQLITE_ROW) {
        ++rows;
        out += "<ROW>";
        for (int i = 0; i < cols; ++i) {
            const unsigned char *t = sqlite3_column_text(st.s, i);
            std::string v = t ? std::string(reinterpret_cast<const char *>(t), static_cast<size_t>(sqlite3_column_bytes(st.s, i))) : "";
            out += "<" + names[i] + (names[i] == "REQSTATUS" ? " dt=\"number\">" : ">") + xmlEscape(v) + "</" + names[i] + ">";
        }
        out += "</ROW>";
        if (out.size() > kMaxAnswer) return fault("the answer is too large");
    }
    if (rc != SQLITE_DONE) return fault(std::string("statement failed: ") + sqlite3_errmsg(db.db));
    out += "</TABLE>";
    QueryAnswer a;
    a.ok = true;
    a.body = std::move(out);
    a.outcome = "rows " + std::to_string(rows);
    if (shared.answered) {
        char st[64];
        std::snprintf(st, sizeof st, ", command status 0x%08X result %lld", shared.last.reqstatus, shared.last.result);
        a.outcome += st;
    }
    return a;
}

} // namespace hub
