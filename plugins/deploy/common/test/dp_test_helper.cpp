// The hub's reading of a request body, SQLite and the trace capture of the helpers' tests.
#include "dp_test_helper.h"

#include "testca.h"
#include "ycx_internal.h"
#include "ywn.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <sys/types.h>
#include <sys/stat.h>

#include <cctype>
#include <ctime>

#include <expat.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <unistd.h>

namespace dptest {

namespace {
// Expat may deliver one run of text in several calls and does not end it with a NUL, so each piece
// is appended by its length.
void XMLCALL collectText(void *data, const XML_Char *s, int len) {
    static_cast<std::string *>(data)->append(s, static_cast<size_t>(len));
}
} // namespace

// Only character data is collected, so a tag left unescaped in the body would parse but be missing
// from the text, and a comparison with the original statement would show it.
bool xmlDecodeOnce(const std::string &body, std::string &text) {
    text.clear();
    XML_Parser parser = XML_ParserCreate("UTF-8");
    XML_SetUserData(parser, &text);
    XML_SetCharacterDataHandler(parser, collectText);
    // The body is a fragment, and XML needs a single root element around it.
    const std::string doc = "<sql>" + body + "</sql>";
    bool ok = XML_Parse(parser, doc.data(), static_cast<int>(doc.size()), 1) == XML_STATUS_OK;
    XML_ParserFree(parser);
    return ok;
}

// Copies everything outside literals and rebuilds each literal in two steps: undouble its own
// quote, then double the apostrophes. For example "a""b'c" is read as a"b'c and written as
// 'a"b''c'.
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
                // Two quotes of the opening kind stand for one character of the value; a single
                // one closes the literal. The other kind of quote is ordinary text here.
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
        // j stands on the closing quote, so scanning goes on just after it.
        i = j + 1;
    }
    return true;
}

// The values are bound, not written into SQL text, so the table's contents do not depend on the
// literal writer that the tests check against it.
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
    // SQLite compiles just the first statement of the text and points tail at whatever follows it.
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
        // The text is fetched before its byte count, because the count then refers to the
        // converted text. Using the length keeps embedded NULs, and "<null>" keeps NULL apart from
        // an empty string.
        rows.emplace_back(t ? std::string(t, static_cast<size_t>(sqlite3_column_bytes(st, 0))) : "<null>");
    }
    sqlite3_finalize(st);
    if (rc != SQLITE_DONE) {
        error = sqlite3_errmsg(db_);
        return false;
    }
    return true;
}

// mkstemp creates the file and fills in its unique name. The descriptor is closed at once, since
// the trace facility is given the path and not the descriptor.
TraceCapture::TraceCapture() {
    char tmpl[] = "/tmp/dptraceXXXXXX";
    int fd = mkstemp(tmpl);
    if (fd >= 0) close(fd);
    path_ = tmpl;
    TRC1_Set(("ALL > " + path_).c_str());
}

// The trace is given a new setting before its file is unlinked. The level becomes ERROR, whatever
// it was before the capture.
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

// Swaps descriptor 0 itself, so processes that fn starts inherit the same input. fn is not called
// at all when the temporary file cannot be created or filled.
void withInput(const std::string &input, const std::function<void()> &fn) {
    char path[] = "/tmp/dpin-XXXXXX";
    int fd = mkstemp(path);
    if (fd < 0) return;
    if (write(fd, input.data(), input.size()) != static_cast<ssize_t>(input.size())) {
        close(fd);
        return;
    }
    // Writing left the offset at the end of the file; without the rewind fn would meet end of
    // input at once.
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
    // Empties the stdio buffer into the real output first; otherwise text printed earlier would
    // land in the capture.
    std::fflush(stdout);
    char path[] = "/tmp/dpout-XXXXXX";
    int fd = mkstemp(path);
    int saved = dup(1);
    dup2(fd, 1);
    fn();
    // Must come before descriptor 1 is restored, or text of fn still in the buffer would go to the
    // real output and be missing from the result.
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

// mkdtemp replaces the X characters in the string's own buffer. If it fails, path_ stays empty and
// the destructor has nothing to remove.
TempDir::TempDir(const std::string &tag) {
    std::string pattern = "/tmp/dp-" + tag + "-XXXXXX";
    char *made = mkdtemp(pattern.data());
    if (made) path_ = made;
}

TempDir::~TempDir() {
    if (path_.empty()) return;
    // The path stands between apostrophes in a shell command, so a tag must not contain one.
    std::string cmd = "rm -rf '" + path_ + "'";
    if (std::system(cmd.c_str()) != 0) std::fprintf(stderr, "%s not removed\n", path_.c_str());
}

// Builds the session directly, without contacting a hub. The home is set first because the session
// is to be kept there.
HubLogin::HubLogin(int port) : home_("home") {
    setenv("QVXCTL_HOME", home_.path().c_str(), 1);
    ycx::Session s;
    s.prefix = "https://";
    s.host = "127.0.0.1";
    s.port = std::to_string(port);
    s.user = "alice";
    s.token = std::string(43, 'k');
    // Ten minutes ahead, so the session does not expire while a test runs.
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
// Reads the JSON string at line[i] (a '"'), i past it; UTF-8 passes as it is.
std::string jsonString(const std::string &line, size_t &i) {
    // On return i is just past the closing quote. If line[i] is not a quote, the result is empty
    // and i does not move.
    std::string text;
    if (i >= line.size() || line[i] != '"') return text;
    for (++i; i < line.size() && line[i] != '"'; ++i) {
        if (line[i] != '\\') {
            text += line[i];
            continue;
        }
        char e = line[++i];
        if (e == 'n') text += '\n';
        else if (e == 'r') text += '\r';
        else if (e == 't') text += '\t';
        else if (e == 'u') {
            text += static_cast<char>(std::stoul(line.substr(i + 1, 4), nullptr, 16)); // the hub escapes bytes below 0x20
            i += 4;
        } else text += e;
    }
    ++i;
    return text;
}

// The value of "key": a string or an array of strings.
bool jsonField(const std::string &line, const std::string &key, std::vector<std::string> &out) {
    out.clear();
    // Expects no space before the colon. Inside a JSON string a quote is preceded by a backslash,
    // so statement text that mentions the key in quotes does not match this pattern.
    size_t at = line.find("\"" + key + "\":");
    if (at == std::string::npos) return false;
    // Skips the key, its two quotes and the colon: for "at" that is 2 + 3 = 5 characters.
    size_t i = at + key.size() + 3;
    if (i < line.size() && line[i] == '[') {
        ++i;
        while (i < line.size() && line[i] != ']') {
            if (line[i] == ',') ++i;
            out.push_back(jsonString(line, i));
        }
        return true;
    }
    out.push_back(jsonString(line, i));
    return true;
}

// A missing field and an empty array both give an empty string.
std::string firstField(const std::string &line, const std::string &key) {
    std::vector<std::string> v;
    return jsonField(line, key, v) && !v.empty() ? v[0] : std::string();
}

std::string readAll(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// Runs a shell command with input on its standard input: its exit status.
int feed(const std::string &command, const std::string &input) {
    // The input goes through a pipe, so a password does not appear on the command line.
    FILE *p = popen(command.c_str(), "w");
    if (!p) return -1;
    std::fwrite(input.data(), 1, input.size(), p);
    // pclose waits for the command to end, so its effects are complete when the caller goes on.
    // The result is a wait status, in which 0 still means success; callers should compare it with
    // 0 only.
    return pclose(p);
}

bool copyDb(const std::string &from, const std::string &to) {
    sqlite3 *db = nullptr;
    bool ok = sqlite3_open_v2(from.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK;
    if (ok) {
        sqlite3_busy_timeout(db, 10000);
        std::string q;
        for (char c : to) q += c == '\'' ? std::string("''") : std::string(1, c);
        // VACUUM INTO writes one consistent snapshot even while the hub has the database open;
        // copying the file could catch a change half written. The target must not already hold
        // data.
        ok = sqlite3_exec(db, ("VACUUM INTO '" + q + "'").c_str(), nullptr, nullptr, nullptr) == SQLITE_OK;
    }
    // SQLite normally hands out a handle even when opening fails, so it is closed in both cases.
    sqlite3_close(db);
    return ok;
}
} // namespace

// Escapes a byte as % and two hex digits unless it is a letter, digit or hyphen, or a dot or
// underscore after the first position. "#a.b" becomes "%23a.b.db". As a leading underscore is
// escaped, a server called "_hub" gives "%5Fhub.db" and cannot collide with the file for the empty
// name.
std::string serverDbFile(const std::string &server) {
    if (server.empty()) return "_hub.db";
    static const char *hexd = "0123456789ABCDEF";
    std::string name;
    for (size_t i = 0; i < server.size(); ++i) {
        // The unsigned type is needed for isalnum and for the two hex digit indexes, which would
        // be negative for bytes above 0x7F.
        auto c = static_cast<unsigned char>(server[i]);
        if (std::isalnum(c) || c == '-' || ((c == '_' || c == '.') && i > 0)) name += static_cast<char>(c);
        else name += std::string("%") + hexd[c >> 4] + hexd[c & 15];
    }
    return name + ".db";
}

// Each failing step sets error_ and returns. port_ is filled only at the very end, so ok() is true
// only after every step has worked. The order matters: the user is added before the hub starts,
// and the login needs the port that the running hub has written down.
SqlHub::SqlHub(const std::string &seed, const std::vector<SeedAt> &seedAt) : dir_("hub") {
    home_ = dir_.path() + "/hub";
    mkdir(home_.c_str(), 0700);
    // The stream is a temporary, so the file is flushed and closed at the end of this statement,
    // before the hub reads it.
    std::ofstream(dir_.path() + "/seed.sql", std::ios::binary) << seed;
    std::vector<std::string> args{DP_QVXHUB, "--home", home_, "--seed", dir_.path() + "/seed.sql"};
    for (size_t i = 0; i < seedAt.size(); ++i) {
        std::string file = dir_.path() + "/at" + std::to_string(i) + ".sql";
        std::ofstream(file, std::ios::binary) << seedAt[i].sql;
        args.insert(args.end(), {"--seed-at", seedAt[i].server, file});
    }
    if (feed("QVXHUB_SCRYPT_LOG2N=10 " + std::string(DP_QVXHUB) + " user add --home '" + home_ + "' " + user_ + " --rights admin >/dev/null",
             password_ + "\n") != 0) {
        error_ = "qvxhub user add failed";
        return;
    }
    // The hub's RPC runtime serves with a certificate of a CA of the test's.
    mkdir((dir_.path() + "/pki").c_str(), 0700);
    auto *ca = new testca::Ca("Deploy Hub CA", dir_.path() + "/pki");
    // Kept as an untyped pointer, so the header needs no declaration of the CA class; the
    // destructor casts it back to delete it.
    ca_ = ca;
    testca::Issued cert = ca->issue("HUB", {"IP:127.0.0.1"}, "hub");
    std::string out = dir_.path() + "/hub.out";
    // Everything the child needs is made before the fork: it only redirects and execs.
    std::vector<std::string> childEnv{"YRP_CA_FILE=" + ca->caFile(), "YRP_CERT_FILE=" + cert.cert, "YRP_KEY_FILE=" + cert.key};
    // Inherited YRP_ variables are dropped, so the three set above are the only ones of that
    // prefix the hub sees.
    for (char **e = environ; *e; ++e)
        if (std::strncmp(*e, "YRP_", 4) != 0) childEnv.emplace_back(*e);
    // Pointers are taken only once both string lists are complete: a later insertion could move
    // the strings and leave the pointers dangling. execve needs each array to end with a null
    // pointer.
    std::vector<char *> argv, envp;
    for (std::string &a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    for (std::string &e : childEnv) envp.push_back(e.data());
    envp.push_back(nullptr);
    // The flag closes this descriptor at exec, while the copies made by dup2 on 1 and 2 do not
    // inherit it and stay open for the hub.
    int fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    pid_ = fork();
    if (pid_ == 0) {
        dup2(fd, 1);
        dup2(fd, 2);
        execve(argv[0], argv.data(), envp.data());
        // Reached only when execve fails. _exit skips the exit handlers and stdio buffers copied
        // from the test process.
        _exit(127);
    }
    if (fd >= 0) close(fd);
    // Ready once it says so (generous: CI runs under load and sanitizers).
    for (int i = 0; i < 6000 && readAll(out).find("qvxhub ready") == std::string::npos; ++i) {
        // Notices a hub that has ended instead of waiting out the loop. The call has already
        // reaped the child, so pid_ is set to -1 to keep the destructor from signalling a number
        // that may since belong to another process.
        if (waitpid(pid_, nullptr, WNOHANG) == pid_) {
            pid_ = -1;
            error_ = "qvxhub ended: " + readAll(out);
            return;
        }
        // 6000 rounds of 10 ms allow about a minute. When they run out, the code goes on, and a
        // missing port below is reported as the failure.
        usleep(10000);
    }
    std::string env = readAll(home_ + "/hub.env");
    // Takes the text between "name=" and the end of the line, or an empty string if the name is
    // absent. For "A=12" and a newline at offset 4, the length is 4 - 0 - 1 - 1 = 2.
    auto value = [&](const std::string &name) {
        size_t at = env.find(name + "=");
        if (at == std::string::npos) return std::string();
        return env.substr(at + name.size() + 1, env.find('\n', at) - at - name.size() - 1);
    };
    std::string soapPort = value("QVXHUB_SOAP_PORT"), caFile = value("QVXHUB_CA_FILE");
    if (soapPort.empty()) {
        error_ = "qvxhub did not start: " + readAll(out);
        return;
    }
    // Set in this process and so inherited by the login command started below.
    setenv("YSS_CA_FILE", caFile.c_str(), 1);
    setenv("QVXCTL_MSG_DIR", DP_TEST_MSG_DIR, 1);
    // The host's login, then its session as the host reads it.
    std::string sessionHome = dir_.path() + "/qvxctl";
    // Set before the login, so the command and the session read afterwards in this process use the
    // same home.
    setenv("QVXCTL_HOME", sessionHome.c_str(), 1);
    if (feed(std::string(DP_QVXCTL) + " login -s https://127.0.0.1:" + soapPort + " -u " + user_ + " >/dev/null",
             password_ + "\n") != 0) {
        error_ = "qvxctl login failed";
        return;
    }
    ycx::resetSession();
    ycx::Session session;
    std::string error;
    if (!ycx::readSession(session, error)) {
        error_ = "no session: " + error;
        return;
    }
    prefix_ = session.prefix;
    host_ = session.host;
    user_ = session.user;
    token_ = session.token;
    port_ = session.port;
    // The record holds pointers into the member strings, not copies. Those strings must not be
    // changed while it is in use, and the class cannot be copied, which would leave the pointers
    // aimed at the first object.
    params_ = {prefix_.data(), port_.data(), host_.data(), user_.data(), token_.data()};
}

// Waits for the hub to end before the members are destroyed, so it is no longer using the folder
// when dir_ removes it.
SqlHub::~SqlHub() {
    if (pid_ > 0) {
        kill(pid_, SIGTERM);
        waitpid(pid_, nullptr, 0);
    }
    delete static_cast<testca::Ca *>(ca_);
    unsetenv("YSS_CA_FILE");
    ycx::resetSession();
}

// Reads the database file directly, beside the running hub, and waits up to ten seconds for a
// lock. Any schema other than "PXJ" means jqsrv.db. If the SQL does not compile, the message comes
// back as a row, so a comparison in a test shows it.
std::vector<std::string> SqlHub::rows(const std::string &schema, const std::string &sql) {
    std::vector<std::string> out;
    sqlite3 *db = nullptr;
    std::string file = home_ + (schema == "PXJ" ? "/pxj.db" : "/jqsrv.db");
    if (sqlite3_open(file.c_str(), &db) != SQLITE_OK) return out;
    sqlite3_busy_timeout(db, 10000);
    sqlite3_stmt *st = nullptr;
    if (sqlite3_prepare_v2(db, sql.c_str(), -1, &st, nullptr) == SQLITE_OK) {
        while (sqlite3_step(st) == SQLITE_ROW) {
            std::string row;
            for (int c = 0; c < sqlite3_column_count(st); ++c) {
                if (c) row += "|";
                const auto *t = reinterpret_cast<const char *>(sqlite3_column_text(st, c));
                // NULL is written as "<null>" to tell it from an empty column, as in 1||<null>.
                row += t ? std::string(t, static_cast<size_t>(sqlite3_column_bytes(st, c))) : "<null>";
            }
            out.push_back(row);
        }
    } else {
        out.push_back(std::string("error: ") + sqlite3_errmsg(db));
    }
    sqlite3_finalize(st);
    sqlite3_close(db);
    return out;
}

// An SQL error is only printed on standard error and not returned, so a test that depends on the
// change should check it with rows().
void SqlHub::exec(const std::string &schema, const std::string &sql) {
    sqlite3 *db = nullptr;
    std::string file = home_ + (schema == "PXJ" ? "/pxj.db" : "/jqsrv.db");
    if (sqlite3_open(file.c_str(), &db) == SQLITE_OK) {
        sqlite3_busy_timeout(db, 10000);
        char *err = nullptr;
        if (sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &err) != SQLITE_OK)
            std::fprintf(stderr, "%s: %s\n", sql.c_str(), err ? err : "?");
        sqlite3_free(err);
    }
    sqlite3_close(db);
}

// Reads the log from its start on each call. Without a log file the list is empty, and a field
// absent from a line stays empty.
std::vector<LoggedStatement> SqlHub::logged() const {
    std::vector<LoggedStatement> out;
    std::ifstream in(home_ + "/statements.jsonl", std::ios::binary);
    std::string line;
    while (std::getline(in, line)) {
        LoggedStatement s;
        s.received = firstField(line, "received");
        s.rewritten = firstField(line, "rewritten");
        s.outcome = firstField(line, "outcome");
        jsonField(line, "bound", s.bound);
        jsonField(line, "at", s.at);
        out.push_back(s);
    }
    return out;
}

std::vector<std::string> SqlHub::statements() const {
    std::vector<std::string> out;
    for (const LoggedStatement &s : logged()) out.push_back(s.received);
    return out;
}

void SqlHub::clearStatements() {
    // The hub keeps the log open for appending: cut it rather than remove it.
    if (truncate((home_ + "/statements.jsonl").c_str(), 0) != 0) unlink((home_ + "/statements.jsonl").c_str());
}

// Works on snapshots in a folder of its own, so a logged INSERT or DELETE can be run again without
// changing the hub's data.
std::string SqlHub::replay(const LoggedStatement &s, const std::string &atFile) const {
    TempDir copy("replay");
    if (!copyDb(home_ + "/jqsrv.db", copy.path() + "/jqsrv.db") || !copyDb(home_ + "/pxj.db", copy.path() + "/pxj.db") ||
        !copyDb(home_ + "/applprops/" + atFile, copy.path() + "/at.db"))
        return "error: the databases were not copied";
    // The attached names have to be the schema names the rewritten statement uses. The parameter
    // table is created here, before the values are set.
    std::string script = "ATTACH '" + copy.path() + "/jqsrv.db' AS JQSRV;\nATTACH '" + copy.path() +
                         "/pxj.db' AS PXJ;\nATTACH '" + copy.path() + "/at.db' AS JQSRV_AT;\n.parameter init\n";
    static const char *hexd = "0123456789ABCDEF";
    for (size_t i = 0; i < s.bound.size(); ++i) {
        // Each value as the bytes it holds, whatever they are.
        std::string hex;
        for (unsigned char c : s.bound[i]) hex += std::string(1, hexd[c >> 4]) + hexd[c & 15];
        // The shell evaluates the value as an SQL expression, so hex avoids any quoting. "O'B"
        // gives CAST(X'4F2742' AS TEXT); without the cast it would be a blob, which never equals a
        // text in SQLite. Parameters count from 1, the list from 0.
        script += ".parameter set ?" + std::to_string(i + 1) + " \"CAST(X'" + hex + "' AS TEXT)\"\n";
    }
    script += s.rewritten + ";\n";
    std::ofstream(copy.path() + "/replay.sql", std::ios::binary) << script;
    std::string outFile = copy.path() + "/replay.out";
    // -bail stops at the first error with a failing exit status. Error output goes to the same
    // file as the rows, so the returned "error: " text includes the shell's message.
    std::string cmd = "sqlite3 -bail -batch :memory: < '" + copy.path() + "/replay.sql' > '" + outFile + "' 2>&1";
    int rc = std::system(cmd.c_str());
    std::string printed = readAll(outFile);
    return rc == 0 ? printed : "error: " + printed;
}

} // namespace dptest
