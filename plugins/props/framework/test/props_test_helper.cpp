// The table host, the hub's reading of a request and the SQLite table of the framework's tests.
#include "props_test_helper.h"

#include <expat.h>

namespace propstest {

std::optional<std::string> TableHost::displayMsg(const std::string &id, const std::vector<std::string> &,
                                                 const std::string &, bool, bool) {
    // Counted before the search, so a lookup of an unknown id shows up in the tests as well. Such
    // an id gives nullopt, which is how the table tests produce a missing header.
    ++lookups;
    auto it = messages.find(id);
    if (it == messages.end()) return std::nullopt;
    return it->second;
}

namespace {

void XMLCALL collectPropsText(void *data, const XML_Char *s, int len) {
    // Expat may deliver one text in several pieces and does not end them with a null byte, so each
    // is appended by its length.
    static_cast<std::string *>(data)->append(s, static_cast<size_t>(len));
}

/* Reads the literal quoted by sql[i] into value; i then follows it.  false when open. */
bool readLiteral(const std::string &sql, size_t &i, std::string &value) {
    const char q = sql[i];
    value.clear();
    for (size_t j = i + 1; j < sql.size(); ++j) {
        if (sql[j] != q) {
            value += sql[j];
            continue;
        }
        // A doubled quote stands for one quote inside the literal: 'a''b' reads as a'b. A quote
        // followed by anything else, or by the end of the text, closes it.
        if (j + 1 < sql.size() && sql[j + 1] == q) {
            value += q;
            ++j;
            continue;
        }
        i = j + 1;
        return true;
    }
    return false;
}

} // namespace

// Decodes exactly one level of entities: "&amp;lt;" becomes "&lt;" and not "<".
bool xmlDecodeOnce(const std::string &body, std::string &text) {
    text.clear();
    XML_Parser parser = XML_ParserCreate("UTF-8");
    XML_SetUserData(parser, &text);
    XML_SetCharacterDataHandler(parser, collectPropsText);
    // XML needs a single root element, which the bare body does not have.
    const std::string doc = "<sql>" + body + "</sql>";
    bool ok = XML_Parse(parser, doc.data(), static_cast<int>(doc.size()), 1) == XML_STATUS_OK;
    XML_ParserFree(parser);
    return ok;
}

bool hubStatementToSqlite(const std::string &sql, std::string &out, std::string &at) {
    out.clear();
    at.clear();
    for (size_t i = 0; i < sql.size();) {
        const char c = sql[i];
        // Literals are consumed whole further down, so this test sees only text outside quotes,
        // and the same characters inside a value are kept. The clause is dropped from the
        // statement and its name handed back in at.
        if (c == ' ' && sql.compare(i, 6, " AT (\"") == 0) {
            // Five characters precede the opening quote. After the read j stands behind the
            // closing one, where the bracket must follow.
            size_t j = i + 5;
            if (!readLiteral(sql, j, at) || j >= sql.size() || sql[j] != ')') return false;
            i = j + 1;
            continue;
        }
        if (c != '\'' && c != '"') {
            out += c;
            ++i;
            continue;
        }
        std::string value;
        if (!readLiteral(sql, i, value)) return false;
        // Both kinds of literal come out in single quotes, since SQLite reads double quotes as an
        // identifier first. Quotes inside are doubled again: "it's" becomes 'it''s'.
        out += '\'';
        for (char v : value) {
            out += v;
            if (v == '\'') out += v;
        }
        out += '\'';
    }
    return true;
}

PropsDb::PropsDb() {
    sqlite3_open(":memory:", &db_);
    // Attaching a second in-memory database as JQSRV lets statements use the qualified table name
    // unchanged.
    sqlite3_exec(db_,
                 "ATTACH ':memory:' AS JQSRV;"
                 "CREATE TABLE JQSRV.TAPPLPROPS (GRPID TEXT NOT NULL, PRODUCT TEXT NOT NULL,"
                 " PRODVER TEXT NOT NULL DEFAULT '        ', ID TEXT NOT NULL,"
                 " IDVER TEXT NOT NULL DEFAULT '                ', CONFIG TEXT)",
                 nullptr, nullptr, nullptr);
}

PropsDb::~PropsDb() { sqlite3_close(db_); }

bool PropsDb::run(const std::string &body, std::vector<std::string> &rows, std::string &error, std::string *at) {
    rows.clear();
    std::string decoded, sql, server;
    if (!xmlDecodeOnce(body, decoded)) {
        error = "the body does not parse";
        return false;
    }
    if (!hubStatementToSqlite(decoded, sql, server)) {
        error = "an open literal";
        return false;
    }
    if (at) *at = server;
    sqlite3_stmt *st = nullptr;
    const char *tail = nullptr;
    if (sqlite3_prepare_v2(db_, sql.c_str(), static_cast<int>(sql.size()), &st, &tail) != SQLITE_OK) {
        error = sqlite3_errmsg(db_);
        return false;
    }
    // SQLite prepares only the first statement and points tail at the rest. Any remainder is
    // refused before the first step, so nothing has been executed by then.
    if (tail && *tail) {
        sqlite3_finalize(st);
        error = "more than one statement";
        return false;
    }
    int rc;
    while ((rc = sqlite3_step(st)) == SQLITE_ROW) {
        std::string row;
        for (int c = 0; c < sqlite3_column_count(st); ++c) {
            if (c) row += '|';
            const unsigned char *t = sqlite3_column_text(st, c);
            // A NULL column adds nothing between its bars and so looks like an empty text.
            if (t) row.append(reinterpret_cast<const char *>(t), static_cast<size_t>(sqlite3_column_bytes(st, c)));
        }
        rows.push_back(row);
    }
    sqlite3_finalize(st);
    // The loop ends on any code but SQLITE_ROW, and only SQLITE_DONE means that the statement ran
    // to its end.
    if (rc != SQLITE_DONE) {
        error = sqlite3_errmsg(db_);
        return false;
    }
    return true;
}

std::vector<std::string> PropsDb::dump() {
    std::vector<std::string> rows;
    std::string error;
    // Sorted by PRODUCT so that the rows can be compared whatever order they were inserted in.
    run("SELECT PRODUCT, PRODVER, ID, IDVER, CONFIG FROM JQSRV.TAPPLPROPS ORDER BY PRODUCT", rows, error);
    return rows;
}

} // namespace propstest
