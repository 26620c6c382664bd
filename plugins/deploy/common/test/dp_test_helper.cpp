// The hub's reading of a request body, SQLite and the trace capture of the helpers' tests.
#include "dp_test_helper.h"

#include "soap_peer.h"
#include "testca.h"
#include "ycx_internal.h"
#include "ywn.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <ctime>

#include <expat.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <unistd.h>

namespace dptest {

namespace {
void XMLCALL collectText(void *data, const XML_Char *s, int len) {
    static_cast<std::string *>(data)->append(s, static_cast<size_t>(len));
}
} // namespace

bool xmlDecodeOnce(const std::string &body, std::string &text) {
    text.clear();
    XML_Parser parser = XML_ParserCreate("UTF-8");
    XML_SetUserData(parser, &text);
    XML_SetCharacterDataHandler(parser, collectText);
    const std::string doc = "<sql>" + body + "</sql>";
    bool ok = XML_Parse(parser, doc.data(), static_cast<int>(doc.size()), 1) == XML_STATUS_OK;
    XML_ParserFree(parser);
    return ok;
}

bool hubToSqlite(const std::string &sql, std::string &out) {
    out.clear();
    for (size_t i = 0; i < sql.size();) {
        char c = sql[i];
        if (c != '\'' && c != '"') {
            out += c;
            ++i;
            continue;
        }
        std::string value;
        size_t j = i + 1;
        for (;;) {
            if (j >= sql.size()) return false;
            if (sql[j] == c) {
                if (j + 1 < sql.size() && sql[j + 1] == c) {
                    value += c;
                    j += 2;
                    continue;
                }
                break;
            }
            value += sql[j++];
        }
        out += '\'';
        for (char v : value) {
            out += v;
            if (v == '\'') out += v;
        }
        out += '\'';
        i = j + 1;
    }
    return true;
}

Db::Db(const std::vector<std::string> &values) {
    sqlite3_open(":memory:", &db_);
    sqlite3_exec(db_, "CREATE TABLE T (ID INTEGER, V TEXT)", nullptr, nullptr, nullptr);
    sqlite3_stmt *st = nullptr;
    sqlite3_prepare_v2(db_, "INSERT INTO T VALUES (?, ?)", -1, &st, nullptr);
    for (size_t i = 0; i < values.size(); ++i) {
        sqlite3_bind_int(st, 1, static_cast<int>(i));
        sqlite3_bind_text(st, 2, values[i].data(), static_cast<int>(values[i].size()), SQLITE_TRANSIENT);
        sqlite3_step(st);
        sqlite3_reset(st);
    }
    sqlite3_finalize(st);
}

Db::~Db() { sqlite3_close(db_); }

bool Db::query(const std::string &sql, std::vector<std::string> &rows, std::string &error) {
    rows.clear();
    sqlite3_stmt *st = nullptr;
    const char *tail = nullptr;
    if (sqlite3_prepare_v2(db_, sql.c_str(), static_cast<int>(sql.size()), &st, &tail) != SQLITE_OK) {
        error = sqlite3_errmsg(db_);
        return false;
    }
    if (tail && *tail) { // a second statement would mean the literal did not hold
        sqlite3_finalize(st);
        error = std::string("text after the statement: ") + tail;
        return false;
    }
    int rc;
    while ((rc = sqlite3_step(st)) == SQLITE_ROW) {
        const auto *t = reinterpret_cast<const char *>(sqlite3_column_text(st, 0));
        rows.emplace_back(t ? std::string(t, static_cast<size_t>(sqlite3_column_bytes(st, 0))) : "<null>");
    }
    sqlite3_finalize(st);
    if (rc != SQLITE_DONE) {
        error = sqlite3_errmsg(db_);
        return false;
    }
    return true;
}

TraceCapture::TraceCapture() {
    char tmpl[] = "/tmp/dptraceXXXXXX";
    int fd = mkstemp(tmpl);
    if (fd >= 0) close(fd);
    path_ = tmpl;
    TRC1_Set(("ALL > " + path_).c_str());
}

TraceCapture::~TraceCapture() {
    TRC1_Set("ERROR");
    unlink(path_.c_str());
}

std::string TraceCapture::text() const {
    std::ifstream in(path_, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

void withInput(const std::string &input, const std::function<void()> &fn) {
    char path[] = "/tmp/dpin-XXXXXX";
    int fd = mkstemp(path);
    if (fd < 0) return;
    if (write(fd, input.data(), input.size()) != static_cast<ssize_t>(input.size())) {
        close(fd);
        return;
    }
    lseek(fd, 0, SEEK_SET);
    int saved = dup(0);
    dup2(fd, 0);
    fn();
    dup2(saved, 0);
    close(saved);
    close(fd);
    unlink(path);
}

std::string capturedStdout(const std::function<void()> &fn) {
    std::fflush(stdout);
    char path[] = "/tmp/dpout-XXXXXX";
    int fd = mkstemp(path);
    int saved = dup(1);
    dup2(fd, 1);
    fn();
    std::fflush(stdout);
    dup2(saved, 1);
    close(saved);
    close(fd);
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    unlink(path);
    return s.str();
}

TempDir::TempDir(const std::string &tag) {
    std::string pattern = "/tmp/dp-" + tag + "-XXXXXX";
    char *made = mkdtemp(pattern.data());
    if (made) path_ = made;
}

TempDir::~TempDir() {
    if (path_.empty()) return;
    std::string cmd = "rm -rf '" + path_ + "'";
    if (std::system(cmd.c_str()) != 0) std::fprintf(stderr, "%s not removed\n", path_.c_str());
}

HubLogin::HubLogin(int port) : home_("home") {
    setenv("QVXCTL_HOME", home_.path().c_str(), 1);
    ycx::Session s;
    s.prefix = "https://";
    s.host = "127.0.0.1";
    s.port = std::to_string(port);
    s.user = "alice";
    s.token = std::string(43, 'k');
    s.expires = static_cast<long long>(std::time(nullptr)) + 600;
    s.hubs = "tls:#127.0.0.1[1918]";
    std::string error;
    ycx::writeSession(s, error);
    ycx::resetSession();
}

HubLogin::~HubLogin() {
    setenv("QVXCTL_HOME", "/nonexistent/qvxctl-home", 1); // no login at all, whatever $HOME holds
    ycx::resetSession();
}

namespace {
const char *const kJqsrvTables[] = {
    "CREATE TABLE TGROUP (ID TEXT, GRPNAME TEXT, GRPCLASS TEXT)",
    "CREATE TABLE TGROUPI (ID TEXT, GRPCLASS TEXT, OBJNAME TEXT, OBJCLASS TEXT, LSTUSRPRF TEXT, ZTBCLASSID TEXT)",
    "CREATE TABLE TCONFPROPS (GRPID TEXT, ID TEXT, CONFIG TEXT, ZTBDUP TEXT)",
    "CREATE TABLE TOBJACCL (ACTIVATION TEXT, HUB TEXT, LOCFLAG TEXT, LSTDATE TEXT, LSTRELEASE TEXT, LSTUSRPRF TEXT,"
    " NETID TEXT, NODEL TEXT, OBJCLASS TEXT, OBJECTLOCK TEXT, OBJNAME TEXT, PATHNAME TEXT, PERCOLATE TEXT,"
    " SOURCE TEXT, ZTBCLASSID TEXT)",
    "CREATE TABLE TNODELST (NODE TEXT, NODETYPE TEXT, NODELIST TEXT, AFFINITIES TEXT)",
    "CREATE TABLE INODESTS (NODE TEXT, THRUNODE TEXT, NODETYPE TEXT, PRODUCT TEXT, VERSION TEXT, AFFINITIES TEXT,"
    " JQONLINE TEXT, RESERVED TEXT, HOSTADDR TEXT)",
    "CREATE TABLE TSYSINFO (NAME TEXT, VALUE TEXT)",
};
const char *const kPxjTables[] = {
    "CREATE TABLE TGROUP (ID TEXT, GRPNAME TEXT, GRPCLASS TEXT)",
    "CREATE TABLE TGROUPI (ID TEXT, GRPCLASS TEXT, OBJNAME TEXT, OBJCLASS TEXT, LSTUSRPRF TEXT, TABLENAME TEXT)",
};
} // namespace

SqlHub::SqlHub() : dir_("hub") {
    for (const char *t : kJqsrvTables) exec("JQSRV", t);
    for (const char *t : kPxjTables) exec("PXJ", t);
    setenv("SOAP_PEER_DB", dir_.path().c_str(), 1);
    auto *ca = new testca::Ca("Deploy Test CA");
    ca_ = ca;
    testca::Issued hub = ca->issue("hub", {"DNS:localhost", "IP:127.0.0.1"});
    peer_ = new soappeer::SoapPeer(DP_PEER_SCRIPT, hub.cert, hub.key, {"hub", user_, password_});
    unsetenv("SOAP_PEER_DB");
    setenv("YSS_CA_FILE", ca->caFile().c_str(), 1);
    setenv("QVXCTL_MSG_DIR", DP_TEST_MSG_DIR, 1);
    port_ = std::to_string(static_cast<soappeer::SoapPeer *>(peer_)->port());
    params_ = {prefix_.data(), port_.data(), host_.data(), user_.data(), password_.data()};
}

SqlHub::~SqlHub() {
    delete static_cast<soappeer::SoapPeer *>(peer_);
    delete static_cast<testca::Ca *>(ca_);
    unsetenv("YSS_CA_FILE");
}

bool SqlHub::ok() const { return static_cast<soappeer::SoapPeer *>(peer_)->port() > 0; }

std::vector<std::string> SqlHub::rows(const std::string &schema, const std::string &sql) {
    std::vector<std::string> out;
    sqlite3 *db = nullptr;
    std::string file = dir_.path() + (schema == "PXJ" ? "/pxj.db" : "/jqsrv.db");
    if (sqlite3_open(file.c_str(), &db) != SQLITE_OK) return out;
    sqlite3_stmt *st = nullptr;
    if (sqlite3_prepare_v2(db, sql.c_str(), -1, &st, nullptr) == SQLITE_OK) {
        while (sqlite3_step(st) == SQLITE_ROW) {
            std::string row;
            for (int c = 0; c < sqlite3_column_count(st); ++c) {
                if (c) row += "|";
                const auto *t = reinterpret_cast<const char *>(sqlite3_column_text(st, c));
                row += t ? std::string(t, static_cast<size_t>(sqlite3_column_bytes(st, c))) : "<null>";
            }
            out.push_back(row);
        }
    }
    sqlite3_finalize(st);
    sqlite3_close(db);
    return out;
}

void SqlHub::exec(const std::string &schema, const std::string &sql) {
    sqlite3 *db = nullptr;
    std::string file = dir_.path() + (schema == "PXJ" ? "/pxj.db" : "/jqsrv.db");
    if (sqlite3_open(file.c_str(), &db) == SQLITE_OK) sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr);
    sqlite3_close(db);
}

std::vector<std::string> SqlHub::statements() const {
    std::vector<std::string> out;
    std::ifstream in(dir_.path() + "/statements.jsonl", std::ios::binary);
    std::string line;
    // Each line is a JSON string: read back its escapes.
    while (std::getline(in, line)) {
        std::string text;
        for (size_t i = 1; i + 1 < line.size(); ++i) {
            if (line[i] != '\\') {
                text += line[i];
                continue;
            }
            char e = line[++i];
            if (e == 'n') text += '\n';
            else if (e == 'r') text += '\r';
            else if (e == 't') text += '\t';
            else if (e == 'u') {
                unsigned cp = static_cast<unsigned>(std::stoul(line.substr(i + 1, 4), nullptr, 16));
                i += 4;
                if (cp >= 0xD800 && cp <= 0xDBFF && line.compare(i + 1, 2, "\\u") == 0) {
                    unsigned lo = static_cast<unsigned>(std::stoul(line.substr(i + 3, 4), nullptr, 16));
                    cp = 0x10000 + ((cp - 0xD800) << 10) + (lo - 0xDC00);
                    i += 6;
                }
                if (cp < 0x80) text += static_cast<char>(cp);
                else if (cp < 0x800) text += static_cast<char>(0xC0 | (cp >> 6)), text += static_cast<char>(0x80 | (cp & 0x3F));
                else if (cp < 0x10000)
                    text += static_cast<char>(0xE0 | (cp >> 12)), text += static_cast<char>(0x80 | ((cp >> 6) & 0x3F)),
                        text += static_cast<char>(0x80 | (cp & 0x3F));
                else
                    text += static_cast<char>(0xF0 | (cp >> 18)), text += static_cast<char>(0x80 | ((cp >> 12) & 0x3F)),
                        text += static_cast<char>(0x80 | ((cp >> 6) & 0x3F)), text += static_cast<char>(0x80 | (cp & 0x3F));
            } else text += e;
        }
        out.push_back(text);
    }
    return out;
}

void SqlHub::clearStatements() { unlink((dir_.path() + "/statements.jsonl").c_str()); }

} // namespace dptest
