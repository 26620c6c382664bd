// The hub's reading of a request body, SQLite and the trace capture of the helpers' tests.
#include "dp_test_helper.h"

#include "ywn.h"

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

} // namespace dptest
