// The hub's database (see hub_db.h).
#include "hub_db.h"

#include "hub_deploy.h"
#include "hub_query.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <cctype>
#include <ctime>

#include <sys/utsname.h>
#include <fstream>
#include <set>
#include <sstream>

namespace hub {

namespace {

// Keeps the hub's node, group and user data in SQLite and answers logins and look-ups from it. The
// constructor opens two connections, creates the tables and adds columns that older databases
// lack; when a step fails it closes both and leaves db_ null, so ok() has to be checked before
// other calls. Later statements on these connections run through Stmt while mutex_ is held, which
// also guards the list of kept statements. A login is tried as a token first and then as a
// password, with the slow scrypt run outside the lock.
const char *const kSchema =
    "CREATE TABLE IF NOT EXISTS TNODELST (NODE TEXT NOT NULL, NODETYPE TEXT NOT NULL DEFAULT '',"
    " NODELIST TEXT NOT NULL, AFFINITIES TEXT NOT NULL DEFAULT '', PRIMARY KEY (NODE, NODELIST));"
    "CREATE TABLE IF NOT EXISTS TSYSVAR (NAME TEXT PRIMARY KEY, VALUE TEXT NOT NULL DEFAULT '');"
    "CREATE TABLE IF NOT EXISTS INODESTS (NODE TEXT PRIMARY KEY, THRUNODE TEXT NOT NULL DEFAULT '',"
    " NODETYPE TEXT NOT NULL DEFAULT '', PRODUCT TEXT NOT NULL DEFAULT '', VERSION TEXT NOT NULL DEFAULT '',"
    " AFFINITIES TEXT NOT NULL DEFAULT '', JQONLINE TEXT NOT NULL DEFAULT 'N', RESERVED TEXT NOT NULL DEFAULT '',"
    " HOSTADDR TEXT NOT NULL DEFAULT '');"
    "CREATE TABLE IF NOT EXISTS TGROUP (ID TEXT PRIMARY KEY, GRPNAME TEXT NOT NULL DEFAULT '',"
    " GRPCLASS TEXT NOT NULL DEFAULT '', TEXT TEXT NOT NULL DEFAULT '', LSTUSRPRF TEXT NOT NULL DEFAULT '');"
    "CREATE TABLE IF NOT EXISTS TGROUPI (ID TEXT NOT NULL DEFAULT '', GRPCLASS TEXT NOT NULL DEFAULT '',"
    " OBJNAME TEXT NOT NULL DEFAULT '', OBJCLASS TEXT NOT NULL DEFAULT '', LSTUSRPRF TEXT NOT NULL DEFAULT '',"
    " ZTBCLASSID TEXT NOT NULL DEFAULT '');"
    "CREATE TABLE IF NOT EXISTS TCONFPROPS (GRPID TEXT NOT NULL DEFAULT '', ID TEXT NOT NULL DEFAULT '',"
    " CONFIG TEXT NOT NULL DEFAULT '', ZTBDUP TEXT NOT NULL DEFAULT '');"
    "CREATE TABLE IF NOT EXISTS TOBJACCL (ACTIVATION TEXT NOT NULL DEFAULT '', HUB TEXT NOT NULL DEFAULT '',"
    " LOCFLAG TEXT NOT NULL DEFAULT '', LSTDATE TEXT NOT NULL DEFAULT '', LSTRELEASE TEXT NOT NULL DEFAULT '',"
    " LSTUSRPRF TEXT NOT NULL DEFAULT '', NETID TEXT NOT NULL DEFAULT '', NODEL TEXT NOT NULL DEFAULT '',"
    " OBJCLASS TEXT NOT NULL DEFAULT '', OBJECTLOCK TEXT NOT NULL DEFAULT '', OBJNAME TEXT NOT NULL DEFAULT '',"
    " PATHNAME TEXT NOT NULL DEFAULT '', PERCOLATE TEXT NOT NULL DEFAULT '', SOURCE TEXT NOT NULL DEFAULT '',"
    " ZTBCLASSID TEXT NOT NULL DEFAULT '');"
    "CREATE TABLE IF NOT EXISTS TSYSINFO (NAME TEXT PRIMARY KEY, VALUE TEXT NOT NULL DEFAULT '');";

// The deployment tables' groups, in DIR/pxj.db (attached as PXJ).
const char *const kPxjSchema =
    "CREATE TABLE IF NOT EXISTS PXJ.TGROUP (ID TEXT PRIMARY KEY, GRPNAME TEXT NOT NULL DEFAULT '',"
    " GRPCLASS TEXT NOT NULL DEFAULT '', TEXT TEXT NOT NULL DEFAULT '', LSTUSRPRF TEXT NOT NULL DEFAULT '');"
    "CREATE TABLE IF NOT EXISTS PXJ.TGROUPI (ID TEXT NOT NULL DEFAULT '', GRPCLASS TEXT NOT NULL DEFAULT '',"
    " OBJNAME TEXT NOT NULL DEFAULT '', OBJCLASS TEXT NOT NULL DEFAULT '', LSTUSRPRF TEXT NOT NULL DEFAULT '',"
    " TABLENAME TEXT NOT NULL DEFAULT '');"
    "CREATE TABLE IF NOT EXISTS PXJ.TDPLYBUNDL (GRPID TEXT NOT NULL DEFAULT '', OBJNAME TEXT NOT NULL DEFAULT '',"
    " TYPE TEXT NOT NULL DEFAULT '', VERSION TEXT NOT NULL DEFAULT '', PLATFORM TEXT NOT NULL DEFAULT '',"
    " CONFIGID TEXT NOT NULL DEFAULT '');";

// Columns that hub databases made before them lack.
const char *const kAddedColumns[][2] = {{"INODESTS", "RESERVED"}, {"INODESTS", "HOSTADDR"}};

// HUBTOKENS is keyed by the token's hash, so a look-up hashes the presented token and the table
// does not need its text. EXPIRES is in seconds since the epoch.
const char *const kUsersSchema =
    "CREATE TABLE IF NOT EXISTS HUBUSERS (NAME TEXT PRIMARY KEY, SALT TEXT NOT NULL, HASH TEXT NOT NULL,"
    " RIGHTS TEXT NOT NULL DEFAULT '');"
    "CREATE TABLE IF NOT EXISTS HUBTOKENS (HASH TEXT PRIMARY KEY, NAME TEXT NOT NULL, EXPIRES INTEGER NOT NULL);";

// Opens file for reading and writing and creates it when absent. After a failure *db is null and
// error holds the reason, so a caller may still pass the handle to sqlite3_close.
bool openDb(const std::string &file, sqlite3 **db, std::string &error)
{
    if (sqlite3_open_v2(file.c_str(), db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX, nullptr) !=
        SQLITE_OK) {
        // The message belongs to the connection, so it is copied before the close. SQLite usually
        // hands out a handle even when the open fails, and that handle must be closed too.
        error = *db ? sqlite3_errmsg(*db) : "cannot open " + file;
        sqlite3_close(*db);
        *db = nullptr;
        return false;
    }
    // Another connection can hold the file's lock, for example users_ when it is on the same
    // jqsrv.db. A statement then waits up to 5000 ms before it fails as busy.
    sqlite3_busy_timeout(*db, 5000);
    return true;
}

// One prepared statement, used as a local or as a temporary in a chain of bind calls. When the SQL
// does not prepare, s stays null and row() and done() return false, so checking the last step also
// covers a failed prepare.
struct Stmt {
    sqlite3_stmt *s = nullptr;
    bool owned = true;
    Stmt(sqlite3 *db, const char *sql) { sqlite3_prepare_v2(db, sql, -1, &s, nullptr); }
    // A statement the database keeps prepared: reset and its values cleared when done.
    explicit Stmt(sqlite3_stmt *kept) : s(kept), owned(false) {}
    ~Stmt()
    {
        // An owned statement is finalized here. A kept one goes back reset and without values;
        // otherwise it would stay active on the database and carry old values into its next use.
        if (owned) {
            sqlite3_finalize(s);
        } else if (s != nullptr) {
            sqlite3_reset(s);
            sqlite3_clear_bindings(s);
        }
    }
    Stmt(const Stmt &) = delete;
    Stmt &operator=(const Stmt &) = delete;
    Stmt &bind(int i, const std::string &v)
    {
        // SQLITE_TRANSIENT makes SQLite copy the text at once, so v may be a temporary, as in
        // bind(1, sha256Hex(token)).
        sqlite3_bind_text(s, i, v.data(), static_cast<int>(v.size()), SQLITE_TRANSIENT);
        return *this;
    }
    bool row() { return s != nullptr && sqlite3_step(s) == SQLITE_ROW; }
    bool done() { return s != nullptr && sqlite3_step(s) == SQLITE_DONE; }
    std::string text(int i)
    {
        // The pointer is null for an SQL NULL and becomes invalid with the next step or reset,
        // hence the copy into a string.
        const unsigned char *t = sqlite3_column_text(s, i);
        return t ? reinterpret_cast<const char *>(t) : "";
    }
};

std::string hex(const unsigned char *p, size_t n)
{
    static const char *d = "0123456789abcdef";
    std::string out;
    for (size_t i = 0; i < n; ++i) {
        // The high half of the byte comes first: 0x3F gives '3' and then 'f'.
        out += d[p[i] >> 4];
        out += d[p[i] & 15];
    }
    return out;
}

// The cost a stored salt names ("n10$..."), else the default.
int saltCost(const std::string &salt)
{
    // For "n12$ab..." the digits give 1 * 10 + 2 = 12. A salt at the default cost is plain
    // hexadecimal, which cannot start with 'n', so the two forms do not collide.
    if (salt.size() > 4 && salt[0] == 'n' && salt[3] == '$' && std::isdigit(static_cast<unsigned char>(salt[1])) &&
        std::isdigit(static_cast<unsigned char>(salt[2])))
        return (salt[1] - '0') * 10 + (salt[2] - '0');
    return kScryptLog2N;
}

} // namespace

std::string scryptHex(const std::string &password, const std::string &salt, int log2n)
{
    // At the upper bound scrypt needs about 128 * 8 * 2^15 bytes = 32 MiB, which fits the 64 MiB
    // limit passed below. A stored salt that names a cost outside the range, such as "n99$...",
    // ends here too, and the empty result makes checkPassword refuse the login.
    if (log2n < 10 || log2n > 15) return "";
    unsigned char key[32];
    if (EVP_PBE_scrypt(password.data(), password.size(), reinterpret_cast<const unsigned char *>(salt.data()),
                       salt.size(), uint64_t{1} << log2n, 8, 1, 64u * 1024 * 1024, key, sizeof key) != 1)
        return "";
    std::string out = hex(key, sizeof key);
    // The key is wiped with OPENSSL_cleanse because the compiler may drop a plain memset on a
    // buffer that is not read again.
    OPENSSL_cleanse(key, sizeof key);
    return out;
}

std::string sha256Hex(const std::string &text)
{
    unsigned char md[32];
    unsigned int n = 0;
    EVP_Digest(text.data(), text.size(), md, &n, EVP_sha256(), nullptr);
    return hex(md, n);
}

std::string base64url(const unsigned char *p, size_t n)
{
    static const char *a = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
    std::string out;
    // Three bytes become four characters, and a shorter last group gives one character more than
    // it has bytes. A token of 32 bytes is ten full groups and two bytes left: 40 + 3 = 43
    // characters, the length checkLogin looks for.
    for (size_t i = 0; i < n; i += 3) {
        uint32_t v = static_cast<uint32_t>(p[i]) << 16;
        if (i + 1 < n) v |= static_cast<uint32_t>(p[i + 1]) << 8;
        if (i + 2 < n) v |= p[i + 2];
        out += a[(v >> 18) & 63];
        out += a[(v >> 12) & 63];
        if (i + 1 < n) out += a[(v >> 6) & 63];
        if (i + 2 < n) out += a[v & 63];
    }
    return out;
}

HubDb::HubDb(const std::string &home, const std::string &usersFile) : home_(home), file_(home + "/jqsrv.db")
{
    // Without a users file, users_ is a second connection to the same jqsrv.db, not a copy of db_.
    std::string users = usersFile.empty() ? file_ : usersFile;
    bool ok = openDb(file_, &db_, error_) && openDb(users, &users_, error_) && exec(db_, "PRAGMA journal_mode=WAL;") &&
              exec(db_, kSchema);
    // CREATE TABLE IF NOT EXISTS leaves an existing table as it is, so columns added later need
    // this pass. Table and column names cannot be bound in ALTER TABLE; the ones joined into the
    // text come from the constant kAddedColumns.
    for (const auto &c : kAddedColumns) {
        if (!ok) break;
        Stmt q(db_, "SELECT 1 FROM pragma_table_info(?) WHERE name = ?");
        q.bind(1, c[0]).bind(2, c[1]);
        if (!q.row())
            ok = exec(db_, std::string("ALTER TABLE ") + c[0] + " ADD COLUMN " + c[1] + " TEXT NOT NULL DEFAULT ''");
    }
    if (ok) {
        // The attach has to come before the statements that name PXJ. Binding the file name keeps
        // a quote in the home path from breaking the SQL.
        Stmt a(db_, "ATTACH DATABASE ? AS PXJ");
        a.bind(1, home + "/pxj.db");
        ok = a.done() || (error_ = sqlite3_errmsg(db_), false);
    }
    ok = ok && exec(db_, "PRAGMA PXJ.journal_mode=WAL;") && exec(db_, kPxjSchema) && createDeployTables(db_, error_);
    std::string serverError;
    if (ok && !createServerDb(serverDbFile(home, ""), serverError)) {
        error_ = serverError;
        ok = false;
    }
    // A failure in an earlier step skips the rest and ends here as well. Both handles become null,
    // so the destructor has nothing left to close, and sqlite3_close accepts a null handle when an
    // open had failed.
    if (!ok || !createCommandTable(db_, error_) || !exec(users_, "PRAGMA journal_mode=WAL;") ||
        !exec(users_, kUsersSchema)) {
        sqlite3_close(db_);
        sqlite3_close(users_);
        db_ = users_ = nullptr;
    }
}

HubDb::~HubDb()
{
    // sqlite3_close refuses a connection that still has unfinalized statements, so the kept ones
    // go first.
    for (const Kept &k : kept_) sqlite3_finalize(k.stmt);
    sqlite3_close(db_);
    sqlite3_close(users_);
}

// Callers wrap the result in the non-owning Stmt, whose destructor makes it ready for the next
// caller. As there is one statement object per text, two threads must not use it at once; mutex_
// has to stay held until that Stmt is gone.
sqlite3_stmt *HubDb::kept(sqlite3 *db, const char *sql)
{
    // The pointers are compared, not the characters. Passing the c_str() of a temporary would
    // store an address that may later hold other text and then match the wrong statement.
    for (const Kept &k : kept_)
        if (k.db == db && k.sql == sql) return k.stmt;
    sqlite3_stmt *stmt = nullptr;
    if (sqlite3_prepare_v3(db, sql, -1, SQLITE_PREPARE_PERSISTENT, &stmt, nullptr) != SQLITE_OK) {
        sqlite3_finalize(stmt);
        return nullptr;
    }
    kept_.push_back(Kept{db, sql, stmt});
    return stmt;
}

bool HubDb::exec(sqlite3 *db, const std::string &sql)
{
    char *err = nullptr;
    if (sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &err) == SQLITE_OK) return true;
    // SQLite allocates err, so it is copied into error_ and released with sqlite3_free.
    error_ = err ? err : "statement failed";
    sqlite3_free(err);
    return false;
}

bool HubDb::ownRows(const std::string &hubName, const std::string &affinities)
{
    std::lock_guard<std::mutex> lock(mutex_);
    // The two node list rows are replaced on every call, so changed affinities take effect, while
    // the XFR_HUBREX_SECURE row uses OR IGNORE and keeps a value already there. After a failure
    // the && chain skips the remaining statements.
    bool ok = Stmt(db_, "INSERT OR REPLACE INTO TNODELST (NODE, NODETYPE, NODELIST, AFFINITIES) VALUES (?, '', '*HUB', ?)")
                  .bind(1, hubName).bind(2, affinities).done();
    ok = ok && Stmt(db_, "INSERT OR REPLACE INTO TNODELST (NODE, NODETYPE, NODELIST, AFFINITIES) VALUES (?, 'M', '*ALL_HBX', ?)")
                   .bind(1, hubName).bind(2, affinities).done();
    ok = ok && Stmt(db_, "INSERT OR IGNORE INTO TSYSVAR (NAME, VALUE) VALUES ('XFR_HUBREX_SECURE', 'Y')").done();
    return ok;
}

bool HubDb::ownStatus(const std::string &hubName, const std::string &affinities, const std::string &version)
{
    std::lock_guard<std::mutex> lock(mutex_);
    struct utsname u {};
    ::uname(&u);
    // OR IGNORE ends in SQLITE_DONE whether the row was added or was already there, so an existing
    // row does not count as a failure.
    if (!Stmt(db_, "INSERT OR IGNORE INTO TSYSINFO (NAME, VALUE) VALUES ('System Type', ?)")
             .bind(1, std::string(u.sysname) + " " + u.release)
             .done())
        return false;
    if (!Stmt(db_, "INSERT OR IGNORE INTO INODESTS (NODE, THRUNODE, NODETYPE, PRODUCT, VERSION, AFFINITIES, JQONLINE)"
                   " VALUES (?, ?, 'M', ?, ?, ?, 'Y')")
             .bind(1, hubName).bind(2, hubName).bind(3, kHubProduct).bind(4, version).bind(5, affinities).done())
        return false;
    // Hubs before this one wrote "HUB", which no command finds the servers by.
    return Stmt(db_, "UPDATE INODESTS SET PRODUCT = ? WHERE NODE = ? AND PRODUCT = 'HUB'")
        .bind(1, kHubProduct).bind(2, hubName).done();
}

bool HubDb::seed(const std::string &file)
{
    std::ifstream in(file);
    if (!in) {
        error_ = "cannot read " + file;
        return false;
    }
    std::stringstream ss;
    ss << in.rdbuf();
    std::lock_guard<std::mutex> lock(mutex_);
    // sqlite3_exec stops at the first statement that fails, and statements already committed stay.
    // An empty file runs nothing and succeeds.
    return exec(db_, ss.str());
}

bool HubDb::seedServer(const std::string &server, const std::string &file)
{
    std::ifstream in(file);
    if (!in) {
        error_ = "cannot read " + file;
        return false;
    }
    std::stringstream ss;
    ss << in.rdbuf();
    std::string dbFile = serverDbFile(home_, server);
    // The tables are created before the seed runs, so its statements find them. The connection
    // opened next lives for this call and is closed on success and on failure.
    if (!createServerDb(dbFile, error_)) return false;
    sqlite3 *db = nullptr;
    bool ok = openDb(dbFile, &db, error_) && exec(db, ss.str());
    sqlite3_close(db);
    return ok;
}

std::string unknownRight(const std::string &rights)
{
    if (rights.empty()) return "";
    size_t i = 0;
    // Walks the items between commas. "trace,,admin" returns "(empty)" for the middle item, and so
    // does "trace," because the text after the last comma counts as an item. Spaces are not
    // trimmed, so " admin" is reported as unknown.
    while (true) {
        size_t j = rights.find(',', i);
        std::string right = rights.substr(i, j == std::string::npos ? std::string::npos : j - i);
        bool known = false;
        for (const char *k : {"transfer", "trace", "command", "admin"}) known = known || right == k;
        if (!known) return right.empty() ? std::string("(empty)") : right;
        if (j == std::string::npos) return "";
        i = j + 1;
    }
}

bool HubDb::addUser(const std::string &name, const std::string &password, const std::string &rights, int log2n)
{
    if (log2n < 10 || log2n > 15) {
        error_ = "the scrypt cost must be 10 to 15";
        return false;
    }
    // An empty password would let anyone log in as the user; a misspelt right would be
    // stored and never granted: both are refused before anything is stored.
    if (password.empty()) {
        error_ = "the password is empty: give a password on standard input";
        return false;
    }
    if (std::string bad = unknownRight(rights); !bad.empty()) {
        error_ = "the right \"" + bad + "\" in --rights \"" + rights + "\" is unknown: give rights from " + kKnownRights;
        return false;
    }
    unsigned char raw[16];
    if (RAND_bytes(raw, sizeof raw) != 1) return false;
    std::string salt = hex(raw, sizeof raw);
    // The prefix becomes part of the salt before hashing. checkPassword passes the stored salt to
    // scrypt unchanged, so both sides must include it or the hashes would differ.
    if (log2n != kScryptLog2N) salt = "n" + std::to_string(log2n) + "$" + salt;
    std::string hash = scryptHex(password, salt, log2n);
    if (hash.empty()) return false;
    // The lock is taken after the hashing, so other threads' look-ups do not wait for scrypt.
    std::lock_guard<std::mutex> lock(mutex_);
    return Stmt(users_, "INSERT OR REPLACE INTO HUBUSERS (NAME, SALT, HASH, RIGHTS) VALUES (?, ?, ?, ?)")
        .bind(1, name).bind(2, salt).bind(3, hash).bind(4, rights).done();
}

bool HubDb::checkLogin(const std::string &name, const std::string &password)
{
    // 43 is the length of a token from issueToken; shorter or longer texts skip the token look-up.
    if (password.size() == 43) {
        std::string owner = tokenUser(password);
        // A live token decides alone: if it belongs to another user, the login fails without a
        // password check. A 43-character text that is no live token goes on to checkPassword,
        // since a password may have that length too.
        if (!owner.empty()) return owner == name;
    }
    return checkPassword(name, password);
}

std::string HubDb::issueToken(const std::string &name, long ttlSeconds, long long *expires)
{
    unsigned char raw[32];
    if (RAND_bytes(raw, sizeof raw) != 1) return "";
    std::string token = base64url(raw, sizeof raw);
    OPENSSL_cleanse(raw, sizeof raw);
    long long now = static_cast<long long>(std::time(nullptr));
    *expires = now + ttlSeconds;
    std::lock_guard<std::mutex> lock(mutex_);
    // The limits here and in tokenUser fit together: a token is live while EXPIRES > now and is
    // dropped once EXPIRES <= now. Issued at 1000 for 3600 seconds, it works up to 4599 and is
    // dead at 4600.
    Stmt drop(users_, "DELETE FROM HUBTOKENS WHERE EXPIRES <= ?");
    sqlite3_bind_int64(drop.s, 1, now);
    drop.done();
    Stmt put(users_, "INSERT INTO HUBTOKENS (HASH, NAME, EXPIRES) VALUES (?, ?, ?)");
    put.bind(1, sha256Hex(token)).bind(2, name);
    sqlite3_bind_int64(put.s, 3, *expires);
    // The plain token leaves the function just once, as this result. *expires was set before the
    // insert, so it means something only when the result is not empty.
    return put.done() ? token : "";
}

std::string HubDb::tokenUser(const std::string &token)
{
    std::lock_guard<std::mutex> lock(mutex_);
    // q is declared after the lock and so is destroyed before it: the kept statement is reset
    // while mutex_ is still held.
    Stmt q(kept(users_, "SELECT NAME FROM HUBTOKENS WHERE HASH = ? AND EXPIRES > ?"));
    q.bind(1, sha256Hex(token));
    sqlite3_bind_int64(q.s, 2, static_cast<long long>(std::time(nullptr)));
    return q.row() ? q.text(0) : "";
}

bool HubDb::checkPassword(const std::string &name, const std::string &password)
{
    // No login by an empty password, also for a user a hub before this one stored with one.
    if (password.empty()) return false;
    std::string salt, hash;
    {
        // The inner block releases the lock once salt and hash are copied; scrypt below then runs
        // without blocking the relayed calls' look-ups.
        std::lock_guard<std::mutex> lock(mutex_);
        Stmt q(users_, "SELECT SALT, HASH FROM HUBUSERS WHERE NAME = ?");
        q.bind(1, name);
        if (!q.row()) return false;
        salt = q.text(0);
        hash = q.text(1);
    }
    std::string got = scryptHex(password, salt, saltCost(salt));
    // CRYPTO_memcmp takes the same time wherever the first difference is. It needs equal lengths,
    // which is checked before it.
    return !got.empty() && got.size() == hash.size() && CRYPTO_memcmp(got.data(), hash.data(), got.size()) == 0;
}

bool HubDb::hasRight(const std::string &name, const std::string &right)
{
    std::lock_guard<std::mutex> lock(mutex_);
    Stmt q(kept(users_, "SELECT RIGHTS FROM HUBUSERS WHERE NAME = ?"));
    q.bind(1, name);
    if (!q.row()) return false;
    // The added comma ends the last item like the others, so find succeeds on every pass. With
    // "transfer,trace" and right "trace", the first item spans 0 to 8 and differs, and the second
    // spans 9 to 14 and matches as a whole item, not as a part of one.
    std::string list = q.text(0) + ",";
    size_t i = 0;
    while (i < list.size()) {
        size_t j = list.find(',', i);
        if (list.compare(i, j - i, right) == 0) return true;
        i = j + 1;
    }
    return false;
}

std::string HubDb::sysvar(const std::string &name)
{
    std::lock_guard<std::mutex> lock(mutex_);
    Stmt q(kept(db_, "SELECT VALUE FROM TSYSVAR WHERE NAME = ?"));
    q.bind(1, name);
    return q.row() ? q.text(0) : "";
}

void HubDb::nodeOnline(const std::string &node, const std::string &thru, const std::string &product,
                       const std::string &version, const std::string &affinities)
{
    std::lock_guard<std::mutex> lock(mutex_);
    // The WHERE on the update leaves a node that is already online through the same thru node
    // untouched, so repeated registrations do not rewrite the row. A node that was offline or came
    // through another thru node gets all the new values. NODETYPE is set on insert and is not
    // updated.
    Stmt(db_, "INSERT INTO INODESTS (NODE, THRUNODE, NODETYPE, PRODUCT, VERSION, AFFINITIES, JQONLINE)"
              " VALUES (?, ?, 'V', ?, ?, ?, 'Y') ON CONFLICT(NODE) DO UPDATE SET THRUNODE = excluded.THRUNODE,"
              " PRODUCT = excluded.PRODUCT, VERSION = excluded.VERSION, AFFINITIES = excluded.AFFINITIES,"
              " JQONLINE = 'Y' WHERE INODESTS.JQONLINE <> 'Y' OR INODESTS.THRUNODE <> excluded.THRUNODE")
        .bind(1, node).bind(2, thru).bind(3, product).bind(4, version).bind(5, affinities).done();
}

bool HubDb::nodesOfflineAtStart(const std::string &thru)
{
    std::lock_guard<std::mutex> lock(mutex_);
    // The row whose NODE is thru itself is left out, since that is the hub's own entry. An update
    // that matches no row still counts as success.
    bool ok = Stmt(db_, "UPDATE INODESTS SET JQONLINE = 'N' WHERE THRUNODE = ? AND NODE <> ? AND JQONLINE <> 'N'")
                  .bind(1, thru).bind(2, thru).done();
    if (!ok) error_ = sqlite3_errmsg(db_);
    return ok;
}

void HubDb::nodesOffline(const std::vector<std::string> &gone, const std::string &thru)
{
    std::lock_guard<std::mutex> lock(mutex_);
    // The THRUNODE condition matters when a node has moved: its row then names the new thru node,
    // and a late report from the old one does not mark it offline.
    for (const std::string &n : gone)
        Stmt(db_, "UPDATE INODESTS SET JQONLINE = 'N' WHERE NODE = ? AND THRUNODE = ?").bind(1, n).bind(2, thru).done();
}

} // namespace hub
