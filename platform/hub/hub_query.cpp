// The hub's statements in SQLite (see hub_query.h).
#include "hub_query.h"

#include "hub_deploy.h"
#include "hub_request.h"

#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstdint>
#include <cstring>
#include <memory>
#include <mutex>
#include <set>
#include <vector>

#include <sys/stat.h>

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

// The statement that runs now on a statements' connection (nullptr between statements).
struct CmdSlot {
    CmdShared *current = nullptr;
};

struct CmdTab {
    sqlite3_vtab base{};
    CmdSlot *slot = nullptr; // none in the hub's own connection: no command runs there
};

struct CmdCursor {
    sqlite3_vtab_cursor base{};
    bool eof = true;
    CommandRequest req;
    CommandResult res;
};

int cmdConnect(sqlite3 *db, void *aux, int, const char *const *, sqlite3_vtab **out, char **)
{
    int rc = declareVtab(db, kCmdSchema);
    if (rc != SQLITE_OK) return rc;
    // Only a statement's own FROM reaches it, never a view or trigger.
    sqlite3_vtab_config(db, SQLITE_VTAB_DIRECTONLY);
    auto *t = new (std::nothrow) CmdTab;
    if (t == nullptr) return SQLITE_NOMEM;
    t->slot = static_cast<CmdSlot *>(aux);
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
    CmdSlot *slot = reinterpret_cast<CmdTab *>(cur->pVtab)->slot;
    CmdShared *shared = slot != nullptr ? slot->current : nullptr;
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

namespace {
// Within a virtual table's declaration of its columns on this thread.
thread_local int g_declaringVtab = 0;
} // namespace

int declareVtab(sqlite3 *db, const char *schema)
{
    ++g_declaringVtab;
    const int rc = sqlite3_declare_vtab(db, schema);
    --g_declaringVtab;
    return rc;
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

struct TableName {
    const char *schema, *table;
};

// What a statement reads: the hub's tables in JQSRV and PXJ, the server's properties.
const TableName kReadable[] = {
    {"JQSRV", "TNODELST"}, {"JQSRV", "TSYSVAR"},    {"JQSRV", "INODESTS"},  {"JQSRV", "CLACTRMT"},
    {"JQSRV", "TGROUP"},   {"JQSRV", "TGROUPI"},    {"JQSRV", "TCONFPROPS"}, {"JQSRV", "TOBJACCL"},
    {"JQSRV", "TSYSINFO"}, {"PXJ", "TGROUP"},       {"PXJ", "TGROUPI"},     {"PXJ", "TDPLYBUNDL"},
    {kServerSchema, "TAPPLPROPS"}, {"PXJ", "PXJDPLY"}, {"PXJ", "PXJNOX"}, {"PXJ", "PXJDYST"},
};
// What a user with the admin right changes: the tables the deployment and option commands write.
const TableName kWritable[] = {
    {"PXJ", "TGROUP"},       {"PXJ", "TGROUPI"},     {"PXJ", "TDPLYBUNDL"},         {"JQSRV", "TGROUPI"},
    {"JQSRV", "TCONFPROPS"}, {"JQSRV", "TOBJACCL"},  {kServerSchema, "TAPPLPROPS"},
};

bool listed(const TableName *list, size_t n, const char *db, const char *table)
{
    for (size_t i = 0; i < n; ++i)
        if (sameName(db, list[i].schema) && sameName(table, list[i].table)) return true;
    return false;
}

struct AuthState {
    bool admin = false;
    std::string deniedWrite; // a table the user may not change, for the fault
};

// Reading the hub's tables passes, and changing the writable ones for the admin right: no other
// schema, no PRAGMA, ATTACH, DETACH, transactions or schema changes, no recursive queries.
int authorize(void *state, int action, const char *a1, const char *, const char *db, const char *)
{
    // A virtual table's declaration of its own columns (its connection, which a schema read
    // again during a statement repeats) is no part of the statement.
    if (g_declaringVtab > 0) return SQLITE_OK;
    AuthState *auth = static_cast<AuthState *>(state);
    switch (action) {
    case SQLITE_SELECT:
    case SQLITE_FUNCTION: return SQLITE_OK;
    case SQLITE_READ:
        return listed(kReadable, sizeof kReadable / sizeof kReadable[0], db, a1) ? SQLITE_OK : SQLITE_DENY;
    case SQLITE_INSERT:
    case SQLITE_UPDATE:
    case SQLITE_DELETE:
        if (!listed(kWritable, sizeof kWritable / sizeof kWritable[0], db, a1)) return SQLITE_DENY;
        if (auth->admin) return SQLITE_OK;
        auth->deniedWrite = std::string(sameName(db, kServerSchema) ? "JQSRV" : db) + "." + a1;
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
constexpr size_t kMaxPattern = 4096;
constexpr auto kMaxRunTime = std::chrono::seconds(30);

int tooLong(void *deadline)
{
    return std::chrono::steady_clock::now() > *static_cast<std::chrono::steady_clock::time_point *>(deadline) ? 1 : 0;
}

// The hub's LIKE: '*' any run of characters, every other character itself, letter case kept.
bool starMatch(const unsigned char *p, size_t pn, const unsigned char *s, size_t sn)
{
    size_t pi = 0, si = 0, star = SIZE_MAX, mark = 0;
    while (si < sn) {
        if (pi < pn && p[pi] == '*') {
            star = pi++;
            mark = si;
        } else if (pi < pn && p[pi] == s[si]) {
            ++pi;
            ++si;
        } else if (star != SIZE_MAX) {
            pi = star + 1;
            si = ++mark;
        } else {
            return false;
        }
    }
    while (pi < pn && p[pi] == '*') ++pi;
    return pi == pn;
}

void likeFunction(sqlite3_context *ctx, int argc, sqlite3_value **argv)
{
    if (argc != 2) {
        sqlite3_result_error(ctx, "LIKE takes no ESCAPE", -1);
        return;
    }
    if (sqlite3_value_type(argv[0]) == SQLITE_NULL || sqlite3_value_type(argv[1]) == SQLITE_NULL) return;
    const unsigned char *p = sqlite3_value_text(argv[0]);
    size_t pn = static_cast<size_t>(sqlite3_value_bytes(argv[0]));
    const unsigned char *s = sqlite3_value_text(argv[1]);
    size_t sn = static_cast<size_t>(sqlite3_value_bytes(argv[1]));
    if (pn > kMaxPattern) {
        sqlite3_result_error(ctx, "LIKE pattern too long", -1);
        return;
    }
    sqlite3_result_int(ctx, p != nullptr && s != nullptr && starMatch(p, pn, s, sn) ? 1 : 0);
}

// STRSCAN(a, b): 1 when b occurs in a.
void strscanFunction(sqlite3_context *ctx, int, sqlite3_value **argv)
{
    if (sqlite3_value_type(argv[0]) == SQLITE_NULL || sqlite3_value_type(argv[1]) == SQLITE_NULL) return;
    std::string a = valueText(argv[0]), b = valueText(argv[1]);
    sqlite3_result_int(ctx, a.find(b) != std::string::npos ? 1 : 0);
}

void nodeNameFunction(sqlite3_context *ctx, int, sqlite3_value **)
{
    const std::string *name = static_cast<const std::string *>(sqlite3_user_data(ctx));
    sqlite3_result_text(ctx, name->data(), static_cast<int>(name->size()), SQLITE_TRANSIENT);
}

// A HOSTADDR value: its first <NM>...</NM> stays an element, the rest is text.
std::string hostAddrXml(const std::string &v)
{
    size_t open = v.find("<NM>");
    size_t close = open == std::string::npos ? open : v.find("</NM>", open + 4);
    if (close == std::string::npos) return xmlEscape(v);
    return xmlEscape(v.substr(0, open)) + "<NM>" + xmlEscape(v.substr(open + 4, close - open - 4)) + "</NM>" +
           xmlEscape(v.substr(close + 5));
}

// The width of a fixed-width column (declared CHAR(n)), 0 for others.
size_t fixedWidth(const char *decltype_)
{
    if (decltype_ == nullptr || sqlite3_strnicmp(decltype_, "CHAR(", 5) != 0) return 0;
    long n = std::strtol(decltype_ + 5, nullptr, 10);
    return n > 0 && n < 256 ? static_cast<size_t>(n) : 0;
}

std::string folderOf(const std::string &file)
{
    size_t slash = file.rfind('/');
    return slash == std::string::npos ? "." : file.substr(0, slash);
}

// A path as a URI filename: every byte but letters, digits and "/-_.~" as %XX, so that the
// '%' of an encoded server name, a '?' or a '#' in the path name the file they spell.
std::string uriPath(const std::string &file)
{
    static const char *hexd = "0123456789ABCDEF";
    std::string out;
    for (unsigned char c : file) {
        if (std::isalnum(c) || c == '/' || c == '-' || c == '_' || c == '.' || c == '~') {
            out += static_cast<char>(c);
        } else {
            out += '%';
            out += hexd[c >> 4];
            out += hexd[c & 15];
        }
    }
    return out;
}

bool attach(sqlite3 *db, const std::string &file, const char *schema, bool writable)
{
    Statement st;
    std::string uri = "file:" + uriPath(file) + (writable ? "?mode=rw" : "?mode=ro");
    std::string sql = std::string("ATTACH DATABASE ? AS ") + schema;
    return sqlite3_prepare_v2(db, sql.c_str(), -1, &st.s, nullptr) == SQLITE_OK &&
           sqlite3_bind_text(st.s, 1, uri.c_str(), -1, SQLITE_TRANSIENT) == SQLITE_OK && sqlite3_step(st.s) == SQLITE_DONE;
}

// What a file is: its device and inode (zero when it is not there).  A connection that holds a
// database open keeps its inode from being given to another file.
struct FileId {
    dev_t dev = 0;
    ino_t ino = 0;
    bool operator==(const FileId &o) const { return dev == o.dev && ino == o.ino; }
};

FileId fileId(const std::string &file)
{
    struct stat st {};
    if (::stat(file.c_str(), &st) != 0) return {};
    return {st.st_dev, st.st_ino};
}

// A connection of the statements' own: the hub's databases and the server's attached (read-only
// unless for the admin right), the tables connected, the functions and limits set.  Making one
// reads the schema of each database (most of a short statement's time), so a connection serves
// one statement after another on the same files: each statement sets its own authorizer,
// deadline and shared parts, and a file removed or replaced since gets a new connection.
struct RunDb {
    sqlite3 *db = nullptr;
    std::string key;           // the files, the server and the access
    std::vector<FileId> files; // what each attached file was before it was attached
    std::string server;        // $NODENAME()
    CmdSlot cmd;
    DeployShared *deploy = nullptr; // freed with the connection
    ~RunDb() { sqlite3_close(db); }
};

// Idle connections, the most recently used last; at most kIdleRunDbs are kept.
constexpr size_t kIdleRunDbs = 4;
std::mutex g_runDbMutex;
std::vector<std::unique_ptr<RunDb>> g_idleRunDbs;

// An idle connection of that key whose files are still the ones it attached (nullptr: none).
std::unique_ptr<RunDb> takeRunDb(const std::string &key, const std::vector<FileId> &files)
{
    std::unique_ptr<RunDb> stale; // closed outside the lock
    std::lock_guard<std::mutex> lock(g_runDbMutex);
    for (size_t i = g_idleRunDbs.size(); i-- > 0;) {
        if (g_idleRunDbs[i]->key != key) continue;
        std::unique_ptr<RunDb> found = std::move(g_idleRunDbs[i]);
        g_idleRunDbs.erase(g_idleRunDbs.begin() + static_cast<std::ptrdiff_t>(i));
        if (found->files == files) return found;
        stale = std::move(found);
        break;
    }
    return nullptr;
}

void keepRunDb(std::unique_ptr<RunDb> run)
{
    std::unique_ptr<RunDb> oldest; // closed outside the lock
    std::lock_guard<std::mutex> lock(g_runDbMutex);
    g_idleRunDbs.push_back(std::move(run));
    if (g_idleRunDbs.size() > kIdleRunDbs) {
        oldest = std::move(g_idleRunDbs.front());
        g_idleRunDbs.erase(g_idleRunDbs.begin());
    }
}

// A new connection for the files (stat'ed before they are attached); "" or the fault's reason.
std::string openRunDb(RunDb &run, const std::string &dbFile, const std::string &home, const std::string &serverFile,
                      bool writable)
{
    if (sqlite3_open_v2(":memory:", &run.db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX, nullptr) !=
        SQLITE_OK)
        return "the hub's database cannot be opened";
    sqlite3 *db = run.db;
    sqlite3_db_config(db, SQLITE_DBCONFIG_DEFENSIVE, 1, nullptr);
    sqlite3_db_config(db, SQLITE_DBCONFIG_DQS_DML, 0, nullptr);
    sqlite3_db_config(db, SQLITE_DBCONFIG_DQS_DDL, 0, nullptr);
    sqlite3_db_config(db, SQLITE_DBCONFIG_TRUSTED_SCHEMA, 0, nullptr);
    sqlite3_db_config(db, SQLITE_DBCONFIG_ENABLE_TRIGGER, 0, nullptr);
    sqlite3_db_config(db, SQLITE_DBCONFIG_ENABLE_VIEW, 0, nullptr);
    sqlite3_busy_timeout(db, 5000);
    static const sqlite3_module module = makeCmdModule(false);
    sqlite3_create_module_v2(db, "clactrmt", &module, &run.cmd, nullptr);
    const int flags = SQLITE_UTF8 | SQLITE_DETERMINISTIC | SQLITE_DIRECTONLY;
    sqlite3_create_function(db, "like", 2, flags, nullptr, likeFunction, nullptr, nullptr);
    sqlite3_create_function(db, "like", 3, flags, nullptr, likeFunction, nullptr, nullptr);
    sqlite3_create_function(db, "strscan", 2, flags, nullptr, strscanFunction, nullptr, nullptr);
    sqlite3_create_function(db, kNodeNameFunction, 0, flags, &run.server, nodeNameFunction, nullptr, nullptr);
    if (!attach(db, dbFile, "JQSRV", writable) || !attach(db, home + "/pxj.db", "PXJ", writable) ||
        !attach(db, serverFile, kServerSchema, writable))
        return "the hub's database cannot be attached";
    {
        // The remote-command and deployment tables connect here: one that cannot be used is
        // named in the fault.
        Statement connect;
        if (sqlite3_prepare_v2(db, "SELECT 1 FROM JQSRV.CLACTRMT WHERE 0", -1, &connect.s, nullptr) != SQLITE_OK)
            return std::string("the remote-command table cannot be used: ") + sqlite3_errmsg(db);
        std::string deployError;
        if ((run.deploy = connectDeployTables(db, home, deployError)) == nullptr)
            return "the deployment tables cannot be used: " + deployError;
    }
    sqlite3_limit(db, SQLITE_LIMIT_ATTACHED, 0);
    sqlite3_limit(db, SQLITE_LIMIT_LENGTH, 1 << 20);
    return "";
}

// The statement's hold on a connection: the connection goes back to the idle ones when the
// statement is done with it, unless its setup failed or a transaction stayed open.
struct RunLease {
    std::unique_ptr<RunDb> run;
    bool reusable = false;
    ~RunLease()
    {
        if (!run || run->db == nullptr) return;
        sqlite3_set_authorizer(run->db, nullptr, nullptr);
        sqlite3_progress_handler(run->db, 0, nullptr, nullptr);
        run->cmd.current = nullptr;
        if (run->deploy != nullptr) beginDeployStatement(run->deploy, nullptr);
        if (reusable && sqlite3_get_autocommit(run->db) != 0 && sqlite3_next_stmt(run->db, nullptr) == nullptr)
            keepRunDb(std::move(run));
    }
};

// One run of the statement on one server: rows appended to out.
QueryAnswer runOn(const RewrittenSql &sql, const QueryContext &ctx, CmdShared &shared, const std::string &home,
                  const std::string &server, const std::string &serverFile, std::string &out, int &rows)
{
    const bool writable = ctx.adminRight;
    const std::string pxjFile = home + "/pxj.db";
    std::string key = ctx.dbFile;
    for (const std::string *part : {&pxjFile, &serverFile, &server}) key += std::string(1, '\0') + *part;
    key += writable ? "\nrw" : "\nro";
    const std::vector<FileId> files{fileId(ctx.dbFile), fileId(pxjFile), fileId(serverFile)};
    const bool known = !(files[0] == FileId{}) && !(files[1] == FileId{}) && !(files[2] == FileId{});

    RunLease lease;
    if (known) lease.run = takeRunDb(key, files);
    if (!lease.run) {
        lease.run = std::make_unique<RunDb>();
        lease.run->key = key;
        lease.run->files = files;
        lease.run->server = server;
        const std::string failed = openRunDb(*lease.run, ctx.dbFile, home, serverFile, writable);
        if (!failed.empty()) return fault(failed);
    }
    lease.reusable = known;
    sqlite3 *db = lease.run->db;
    lease.run->cmd.current = &shared;
    beginDeployStatement(lease.run->deploy, &ctx);
    AuthState auth;
    auth.admin = ctx.adminRight;
    sqlite3_set_authorizer(db, authorize, &auth);
    auto deadline = std::chrono::steady_clock::now() + kMaxRunTime;
    sqlite3_progress_handler(db, 10000, tooLong, &deadline);

    Statement st;
    const char *tail = nullptr;
    if (sqlite3_prepare_v3(db, sql.sql.c_str(), static_cast<int>(sql.sql.size()), 0, &st.s, &tail) != SQLITE_OK) {
        if (!auth.deniedWrite.empty()) return fault("changing " + auth.deniedWrite + " takes the admin right");
        return fault(std::string("statement refused: ") + sqlite3_errmsg(db));
    }
    if (st.s == nullptr) return fault("empty statement");
    for (; tail && *tail; ++tail)
        if (!std::isspace(static_cast<unsigned char>(*tail))) return fault("more than one statement");
    if (!sqlite3_stmt_readonly(st.s) && !ctx.adminRight) return fault("only SELECT statements are taken");
    if (sqlite3_bind_parameter_count(st.s) != static_cast<int>(sql.values.size()))
        return fault("the statement's parameters do not match its literals");
    for (size_t i = 0; i < sql.values.size(); ++i) {
        const std::string &v = sql.values[i].user ? ctx.user : sql.values[i].text;
        sqlite3_bind_text(st.s, static_cast<int>(i + 1), v.data(), static_cast<int>(v.size()), SQLITE_TRANSIENT);
    }
    int cols = sqlite3_column_count(st.s);
    std::vector<std::string> names;
    std::vector<size_t> widths;
    for (int i = 0; i < cols; ++i) {
        const char *name = sqlite3_column_name(st.s, i);
        names.push_back(name != nullptr && std::strcmp(name, kNodeNameColumn) == 0 ? "$NODENAME" : elementName(name));
        widths.push_back(fixedWidth(sqlite3_column_decltype(st.s, i)));
    }
    int rc;
    while ((rc = sqlite3_step(st.s)) == SQLITE_ROW) {
        ++rows;
        out += "<ROW>";
        for (int i = 0; i < cols; ++i) {
            const unsigned char *t = sqlite3_column_text(st.s, i);
            std::string v = t ? std::string(reinterpret_cast<const char *>(t), static_cast<size_t>(sqlite3_column_bytes(st.s, i))) : "";
            if (v.size() < widths[i]) v.append(widths[i] - v.size(), ' ');
            // A value XML 1.0 cannot carry would make the whole answer unreadable: the row is
            // refused, named, rather than sent so or changed on the way.
            size_t bad = xmlUncarried(v);
            if (bad != std::string::npos) {
                char code[8];
                std::snprintf(code, sizeof code, "0x%02X", static_cast<unsigned char>(v[bad]));
                return fault("row " + std::to_string(rows) + " holds in " + names[i] + " the byte " + code +
                             ", which XML 1.0 cannot carry");
            }
            out += "<" + names[i] + (names[i] == "REQSTATUS" ? " dt=\"number\">" : ">") +
                   (names[i] == "HOSTADDR" ? hostAddrXml(v) : xmlEscape(v)) + "</" + names[i] + ">";
        }
        out += "</ROW>";
        if (out.size() > kMaxAnswer) return fault("the answer is too large");
    }
    if (rc == SQLITE_CONSTRAINT && sqlite3_extended_errcode(db) == SQLITE_CONSTRAINT_UNIQUE)
        return fault(std::string(kDuplicateRowFault) + ": " + sqlite3_errmsg(db));
    if (rc != SQLITE_DONE) return fault(std::string("statement failed: ") + sqlite3_errmsg(db));
    QueryAnswer a;
    a.ok = true;
    return a;
}

// The servers a statement runs on, in order: their names ($NODENAME()) and databases.
bool resolveServers(const RewrittenSql &sql, const QueryContext &ctx, const std::string &home,
                    std::vector<std::pair<std::string, std::string>> &servers, std::string &reason)
{
    servers.clear();
    if (sql.at.empty() || sql.remoteCommand) {
        // The remote-command table's AT names the route of the command, which runs once.
        servers.emplace_back(ctx.hubName, serverDbFile(home, ""));
        return true;
    }
    Db db;
    if (sqlite3_open_v2(ctx.dbFile.c_str(), &db.db, SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX, nullptr) != SQLITE_OK) {
        reason = "the hub's database cannot be opened";
        return false;
    }
    sqlite3_busy_timeout(db.db, 5000);
    std::string product = kHubProduct;
    {
        Statement q;
        sqlite3_prepare_v2(db.db, "SELECT PRODUCT FROM INODESTS WHERE NODE = ?", -1, &q.s, nullptr);
        sqlite3_bind_text(q.s, 1, ctx.hubName.data(), static_cast<int>(ctx.hubName.size()), SQLITE_TRANSIENT);
        if (q.s != nullptr && sqlite3_step(q.s) == SQLITE_ROW && sqlite3_column_bytes(q.s, 0) > 0)
            product = reinterpret_cast<const char *>(sqlite3_column_text(q.s, 0));
    }
    for (const std::string &name : sql.at) {
        if (sqlite3_stricmp(name.c_str(), "*HUB") == 0 || name == ctx.hubName) {
            servers.emplace_back(ctx.hubName, serverDbFile(home, ""));
            continue;
        }
        Statement q;
        sqlite3_prepare_v2(db.db, "SELECT JQONLINE FROM INODESTS WHERE NODE = ? AND PRODUCT = ?", -1, &q.s, nullptr);
        sqlite3_bind_text(q.s, 1, name.data(), static_cast<int>(name.size()), SQLITE_TRANSIENT);
        sqlite3_bind_text(q.s, 2, product.data(), static_cast<int>(product.size()), SQLITE_TRANSIENT);
        int rc = q.s == nullptr ? SQLITE_ERROR : sqlite3_step(q.s);
        if (rc != SQLITE_ROW) {
            reason = rc == SQLITE_DONE ? "no monitoring server " + name : "the hub's database cannot be read";
            return false;
        }
        const unsigned char *online = sqlite3_column_text(q.s, 0);
        if (online == nullptr || std::strcmp(reinterpret_cast<const char *>(online), "Y") != 0) {
            reason = "the monitoring server " + name + " is offline";
            return false;
        }
        servers.emplace_back(name, serverDbFile(home, name));
    }
    return true;
}

} // namespace

std::string serverDbFile(const std::string &home, const std::string &server)
{
    if (server.empty()) return home + "/applprops/_hub.db";
    static const char *hexd = "0123456789ABCDEF";
    std::string name;
    for (size_t i = 0; i < server.size(); ++i) {
        unsigned char c = static_cast<unsigned char>(server[i]);
        bool keep = std::isalnum(c) || c == '-' || ((c == '_' || c == '.') && i > 0);
        if (keep) {
            name += static_cast<char>(c);
        } else {
            name += '%';
            name += hexd[c >> 4];
            name += hexd[c & 15];
        }
    }
    return home + "/applprops/" + name + ".db";
}

namespace {

// The file's name with its device, inode, size and change time ("" when it is not there): a
// file put in the place of a removed one may get its inode and, within the clock's tick, its
// change time too, but not also the size of the database made before.
std::string fileIdentity(const std::string &file)
{
    struct stat st {};
    if (::stat(file.c_str(), &st) != 0) return "";
    return file + "\n" + std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino) + ":" +
           std::to_string(st.st_size) + ":" + std::to_string(st.st_ctim.tv_sec) + "." +
           std::to_string(st.st_ctim.tv_nsec);
}

// The server databases this process made or found whole, as fileIdentity names them: no
// statement through the hub changes a table's definition, so one unchanged since is not made
// again (a file removed, replaced or written since is looked at again).
std::mutex g_madeMutex;
std::set<std::string> g_made;

bool makeServerDb(const std::string &file, std::string &error);

} // namespace

bool createServerDb(const std::string &file, std::string &error)
{
    if (const std::string id = fileIdentity(file); !id.empty()) {
        std::lock_guard<std::mutex> lock(g_madeMutex);
        if (g_made.count(id) != 0) return true;
    }
    if (!makeServerDb(file, error)) return false;
    if (const std::string id = fileIdentity(file); !id.empty()) {
        std::lock_guard<std::mutex> lock(g_madeMutex);
        g_made.insert(id);
    }
    return true;
}

namespace {

bool makeServerDb(const std::string &file, std::string &error)
{
    ::mkdir(folderOf(file).c_str(), 0700);
    Db db;
    char *err = nullptr;
    if (sqlite3_open_v2(file.c_str(), &db.db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX, nullptr) !=
            SQLITE_OK ||
        sqlite3_busy_timeout(db.db, 5000) != SQLITE_OK ||
        sqlite3_exec(db.db,
                     "CREATE TABLE IF NOT EXISTS TAPPLPROPS (GRPID TEXT NOT NULL DEFAULT '', PRODUCT TEXT NOT NULL DEFAULT '',"
                     " PRODVER CHAR(8) NOT NULL DEFAULT '        ' COLLATE RTRIM CHECK (length(PRODVER) <= 8),"
                     " ID TEXT NOT NULL DEFAULT '',"
                     " IDVER CHAR(16) NOT NULL DEFAULT '                ' COLLATE RTRIM CHECK (length(IDVER) <= 16),"
                     " CONFIG TEXT NOT NULL DEFAULT '', SEEDSTATE TEXT NOT NULL DEFAULT '', STATE TEXT NOT NULL DEFAULT '',"
                     " STATUS TEXT NOT NULL DEFAULT '', GBLTMSTMP TEXT NOT NULL DEFAULT '', RESOURCE TEXT NOT NULL DEFAULT '',"
                     " ZTBDUP TEXT NOT NULL DEFAULT '', LSTDATE TEXT NOT NULL DEFAULT '', LOCFLAG TEXT NOT NULL DEFAULT '',"
                     " CATINSTMP TEXT NOT NULL DEFAULT '', CATINSVER TEXT NOT NULL DEFAULT '',"
                     " MANUALINST TEXT NOT NULL DEFAULT '', CATMFX TEXT NOT NULL DEFAULT '');",
                     nullptr, nullptr, &err) != SQLITE_OK) {
        error = err ? err : db.db ? sqlite3_errmsg(db.db) : "cannot open " + file;
        sqlite3_free(err);
        return false;
    }
    // A row is the group, the type and its version, the record id and its version: a second
    // insert of the same row is refused (commands that read before they insert may race).  The
    // key's first column is an expression, so that no query is planned through it and a
    // select without ORDER BY still gives the rows as they were written.  A table that already
    // holds such twins keeps them, without the key.
    if (sqlite3_exec(db.db,
                     "CREATE UNIQUE INDEX IF NOT EXISTS TAPPLPROPS_ROW ON TAPPLPROPS (GRPID || '', PRODUCT, PRODVER, ID, IDVER);",
                     nullptr, nullptr, &err) != SQLITE_OK &&
        sqlite3_errcode(db.db) != SQLITE_CONSTRAINT) {
        error = err ? err : sqlite3_errmsg(db.db);
        sqlite3_free(err);
        return false;
    }
    sqlite3_free(err);
    return true;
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
    std::string home = ctx.home.empty() ? folderOf(ctx.dbFile) : ctx.home;
    std::vector<std::pair<std::string, std::string>> servers;
    std::string reason;
    if (!resolveServers(sql, ctx, home, servers, reason)) return fault(reason);
    std::string out = "<TABLE>";
    int rows = 0;
    QueryAnswer a;
    for (const auto &server : servers) {
        int before = rows;
        std::string error;
        QueryAnswer run = createServerDb(server.second, error)
                              ? runOn(sql, ctx, shared, home, server.first, server.second, out, rows)
                              : fault("the database of " + server.first + " cannot be made: " + error);
        a.runs.emplace_back(server.first, run.ok ? "rows " + std::to_string(rows - before) : run.outcome);
        if (!run.ok) {
            run.runs = std::move(a.runs);
            return run;
        }
    }
    out += "</TABLE>";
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
