// The hub's database (see hub_db.h).
#include "hub_db.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <fstream>
#include <set>
#include <sstream>

namespace hub {

namespace {

const char *const kSchema =
    "CREATE TABLE IF NOT EXISTS TNODELST (NODE TEXT NOT NULL, NODETYPE TEXT NOT NULL DEFAULT '',"
    " NODELIST TEXT NOT NULL, AFFINITIES TEXT NOT NULL DEFAULT '', PRIMARY KEY (NODE, NODELIST));"
    "CREATE TABLE IF NOT EXISTS TSYSVAR (NAME TEXT PRIMARY KEY, VALUE TEXT NOT NULL DEFAULT '');"
    "CREATE TABLE IF NOT EXISTS INODESTS (NODE TEXT PRIMARY KEY, THRUNODE TEXT NOT NULL DEFAULT '',"
    " NODETYPE TEXT NOT NULL DEFAULT '', PRODUCT TEXT NOT NULL DEFAULT '', VERSION TEXT NOT NULL DEFAULT '',"
    " AFFINITIES TEXT NOT NULL DEFAULT '', JQONLINE TEXT NOT NULL DEFAULT 'N');"
    "CREATE TABLE IF NOT EXISTS HUBUSERS (NAME TEXT PRIMARY KEY, SALT TEXT NOT NULL, HASH TEXT NOT NULL,"
    " RIGHTS TEXT NOT NULL DEFAULT '');";

struct Stmt {
    sqlite3_stmt *s = nullptr;
    Stmt(sqlite3 *db, const char *sql) { sqlite3_prepare_v2(db, sql, -1, &s, nullptr); }
    ~Stmt() { sqlite3_finalize(s); }
    Stmt &bind(int i, const std::string &v)
    {
        sqlite3_bind_text(s, i, v.data(), static_cast<int>(v.size()), SQLITE_TRANSIENT);
        return *this;
    }
    bool row() { return s != nullptr && sqlite3_step(s) == SQLITE_ROW; }
    bool done() { return s != nullptr && sqlite3_step(s) == SQLITE_DONE; }
    std::string text(int i)
    {
        const unsigned char *t = sqlite3_column_text(s, i);
        return t ? reinterpret_cast<const char *>(t) : "";
    }
};

std::string hex(const unsigned char *p, size_t n)
{
    static const char *d = "0123456789abcdef";
    std::string out;
    for (size_t i = 0; i < n; ++i) {
        out += d[p[i] >> 4];
        out += d[p[i] & 15];
    }
    return out;
}

} // namespace

std::string scryptHex(const std::string &password, const std::string &salt)
{
    unsigned char key[32];
    if (EVP_PBE_scrypt(password.data(), password.size(), reinterpret_cast<const unsigned char *>(salt.data()),
                       salt.size(), 16384, 8, 1, 64u * 1024 * 1024, key, sizeof key) != 1)
        return "";
    std::string out = hex(key, sizeof key);
    OPENSSL_cleanse(key, sizeof key);
    return out;
}

HubDb::HubDb(const std::string &home)
{
    std::string file = home + "/jqsrv.db";
    if (sqlite3_open_v2(file.c_str(), &db_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX,
                        nullptr) != SQLITE_OK) {
        error_ = db_ ? sqlite3_errmsg(db_) : "cannot open " + file;
        sqlite3_close(db_);
        db_ = nullptr;
        return;
    }
    sqlite3_busy_timeout(db_, 5000);
    if (!exec("PRAGMA journal_mode=WAL;") || !exec(kSchema)) {
        sqlite3_close(db_);
        db_ = nullptr;
    }
}

HubDb::~HubDb() { sqlite3_close(db_); }

bool HubDb::exec(const std::string &sql)
{
    char *err = nullptr;
    if (sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &err) == SQLITE_OK) return true;
    error_ = err ? err : "statement failed";
    sqlite3_free(err);
    return false;
}

bool HubDb::ownRows(const std::string &hubName, const std::string &affinities)
{
    std::lock_guard<std::mutex> lock(mutex_);
    bool ok = Stmt(db_, "INSERT OR REPLACE INTO TNODELST (NODE, NODETYPE, NODELIST, AFFINITIES) VALUES (?, '', '*HUB', ?)")
                  .bind(1, hubName).bind(2, affinities).done();
    ok = ok && Stmt(db_, "INSERT OR REPLACE INTO TNODELST (NODE, NODETYPE, NODELIST, AFFINITIES) VALUES (?, 'M', '*ALL_HBX', ?)")
                   .bind(1, hubName).bind(2, affinities).done();
    ok = ok && Stmt(db_, "INSERT OR IGNORE INTO TSYSVAR (NAME, VALUE) VALUES ('XFR_HUBREX_SECURE', 'Y')").done();
    return ok;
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
    return exec(ss.str());
}

bool HubDb::addUser(const std::string &name, const std::string &password, const std::string &rights)
{
    unsigned char raw[16];
    if (RAND_bytes(raw, sizeof raw) != 1) return false;
    std::string salt = hex(raw, sizeof raw);
    std::string hash = scryptHex(password, salt);
    if (hash.empty()) return false;
    std::lock_guard<std::mutex> lock(mutex_);
    return Stmt(db_, "INSERT OR REPLACE INTO HUBUSERS (NAME, SALT, HASH, RIGHTS) VALUES (?, ?, ?, ?)")
        .bind(1, name).bind(2, salt).bind(3, hash).bind(4, rights).done();
}

bool HubDb::checkLogin(const std::string &name, const std::string &password)
{
    std::string salt, hash;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        Stmt q(db_, "SELECT SALT, HASH FROM HUBUSERS WHERE NAME = ?");
        q.bind(1, name);
        if (!q.row()) return false;
        salt = q.text(0);
        hash = q.text(1);
    }
    std::string got = scryptHex(password, salt);
    return !got.empty() && got.size() == hash.size() && CRYPTO_memcmp(got.data(), hash.data(), got.size()) == 0;
}

bool HubDb::hasRight(const std::string &name, const std::string &right)
{
    std::lock_guard<std::mutex> lock(mutex_);
    Stmt q(db_, "SELECT RIGHTS FROM HUBUSERS WHERE NAME = ?");
    q.bind(1, name);
    if (!q.row()) return false;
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
    Stmt q(db_, "SELECT VALUE FROM TSYSVAR WHERE NAME = ?");
    q.bind(1, name);
    return q.row() ? q.text(0) : "";
}

void HubDb::nodeOnline(const std::string &node, const std::string &thru, const std::string &product,
                       const std::string &version, const std::string &affinities)
{
    std::lock_guard<std::mutex> lock(mutex_);
    Stmt(db_, "INSERT INTO INODESTS (NODE, THRUNODE, NODETYPE, PRODUCT, VERSION, AFFINITIES, JQONLINE)"
              " VALUES (?, ?, 'V', ?, ?, ?, 'Y') ON CONFLICT(NODE) DO UPDATE SET THRUNODE = excluded.THRUNODE,"
              " PRODUCT = excluded.PRODUCT, VERSION = excluded.VERSION, AFFINITIES = excluded.AFFINITIES,"
              " JQONLINE = 'Y' WHERE INODESTS.JQONLINE <> 'Y' OR INODESTS.THRUNODE <> excluded.THRUNODE")
        .bind(1, node).bind(2, thru).bind(3, product).bind(4, version).bind(5, affinities).done();
}

void HubDb::nodesOffline(const std::vector<std::string> &live, const std::string &thru)
{
    std::set<std::string> keep(live.begin(), live.end());
    std::vector<std::string> gone;
    std::lock_guard<std::mutex> lock(mutex_);
    {
        Stmt q(db_, "SELECT NODE FROM INODESTS WHERE THRUNODE = ? AND JQONLINE = 'Y' AND NODE <> ?");
        q.bind(1, thru).bind(2, thru);
        while (q.row())
            if (keep.count(q.text(0)) == 0) gone.push_back(q.text(0));
    }
    for (const std::string &n : gone) Stmt(db_, "UPDATE INODESTS SET JQONLINE = 'N' WHERE NODE = ?").bind(1, n).done();
}

} // namespace hub
