// The host's services beyond the request loop: the display splitter, child values of an
// answer, the hub's version, servers and affinities, prompts, tables and ids.
#include "ycx_internal.h"

#include "ywn.h"
#include "ywn_quietterminal.h"

#include <expat.h>
#include <sys/random.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <optional>
#include <set>

namespace ycx {
namespace {

// Serves plug-ins with hub queries, values picked out of XML answers, terminal input, printed
// tables and random ids. The hub lookups send SQL through hubQuery, which turns a SOAP answer into
// rows of checked width, and then reduce those rows to a version, a name or a list. Input goes
// through readInputLine, whether secret or not. Ownership differs by function: texts made by
// newArrayText are released with delete[], those made by mallocText and the lists with free, so
// the two must not be swapped.
char *newArrayText(const std::string &s) {
    char *t = new (std::nothrow) char[s.size() + 1];
    if (t) std::memcpy(t, s.c_str(), s.size() + 1);
    return t;
}

// The memory comes from malloc because freeValuesList releases list entries with free. Null means
// that memory ran out.
char *mallocText(const std::string &s) {
    char *t = static_cast<char *>(std::malloc(s.size() + 1));
    if (t) std::memcpy(t, s.c_str(), s.size() + 1);
    return t;
}

// A value as a table shows it.
std::string forDisplay(const std::string &value) {
    std::string v = value;
    // Line breaks and tabs become spaces first, so the trimming below removes them at the ends
    // too: "\tA\nB " becomes "A B". Spaces inside the value stay.
    for (char &c : v)
        if (c == '\n' || c == '\r' || c == '\t') c = ' ';
    size_t first = v.find_first_not_of(' ');
    if (first == std::string::npos) return std::string();
    size_t last = v.find_last_not_of(' ');
    return v.substr(first, last - first + 1);
}

// Characters of UTF-8 text (continuation bytes not counted).
size_t displayWidth(const std::string &s) {
    size_t n = 0;
    // A byte of the form 10xxxxxx continues a character, so "Zürich" takes seven bytes and counts
    // six.
    for (unsigned char c : s)
        if ((c & 0xC0) != 0x80) ++n;
    return n;
}

// The first child element named child inside the first element named parent, within the
// first TABLE.
struct ChildReader {
    // Compared with element names after their namespace prefix has been cut off.
    std::string parent, child;
    int depth = 0;
    // inTable stays true after the table closes, so it also tells the caller that a table was
    // seen; tableDone is what stops the search.
    bool inTable = false, tableDone = false;
    int parentDepth = 0; // depth of the parent element, 0 outside it
    int childDepth = 0;  // depth of the child element, 0 outside it
    // found is set when the child opens and done when it closes, so an empty child still counts as
    // found.
    bool found = false, done = false;
    std::string text;
};

const char *localOf(const char *name) {
    // "ns:TABLE" and "TABLE" both yield "TABLE", so the prefix an answer uses does not matter.
    const char *colon = std::strrchr(name, ':');
    return colon ? colon + 1 : name;
}

void XMLCALL onChildStart(void *user, const XML_Char *name, const XML_Char **) {
    auto *r = static_cast<ChildReader *>(user);
    // The depth is counted before the early return, since onChildEnd lowers it for each element,
    // including those after the search is over.
    ++r->depth;
    if (r->done || r->tableDone) return;
    const char *local = localOf(name);
    if (!r->inTable) {
        if (std::strcmp(local, "TABLE") == 0) r->inTable = true;
    } else if (r->parentDepth == 0) {
        // The table element itself is not tried as the parent: it is taken by the branch above,
        // and matching starts with the elements inside it.
        if (r->parent == local) r->parentDepth = r->depth;
    } else if (r->childDepth == 0 && r->child == local) {
        // The child may lie at any level below the parent. Once its depth is set, an element of
        // the same name inside it does not restart the match.
        r->childDepth = r->depth;
        r->found = true;
    }
}

void XMLCALL onChildEnd(void *user, const XML_Char *name) {
    auto *r = static_cast<ChildReader *>(user);
    // The depth still includes the closing element here and is at least 1, so an unset depth of 0
    // cannot match.
    if (!r->done && r->childDepth == r->depth) {
        r->childDepth = 0;
        r->done = true;
    } else if (!r->done && r->parentDepth == r->depth) {
        r->parentDepth = 0; // no such child in this one: the search goes on
    } else if (r->inTable && std::strcmp(localOf(name), "TABLE") == 0) {
        r->tableDone = true;
    }
    --r->depth;
}

void XMLCALL onChildText(void *user, const XML_Char *s, int len) {
    auto *r = static_cast<ChildReader *>(user);
    // Expat may deliver one text in several pieces, so they are appended. Text of elements nested
    // in the child is gathered as well.
    if (!r->done && r->childDepth != 0) r->text.append(s, static_cast<size_t>(len));
}

// The hub's own node name (JQSRV.TNODELST's "*HUB" entry).
int hubName(subcmd_soap_request_params *params, std::string &name) {
    TRC1_FUNCTION();
    std::vector<std::vector<std::string>> rows;
    int st = hubQuery(params, "SELECT NODE FROM JQSRV.TNODELST WHERE NODELIST = " + sqlLiteral("*HUB"), 1, rows);
    if (st != 0) return st;
    // hubQuery has checked that each row has one cell, so rows[0][0] exists once rows is not
    // empty.
    if (rows.empty() || rows[0][0].empty()) {
        TRC1(TRC1_ERROR, "the hub names no node of its own");
        return 7;
    }
    name = rows[0][0];
    return 0;
}

// Takes two queries, as the status row is found by the hub's own node name. A blank version still
// returns 0 with an empty text, so callers test for that.
int hubVersion(subcmd_soap_request_params *params, std::string &version) {
    TRC1_FUNCTION();
    std::string name;
    int st = hubName(params, name);
    if (st != 0) return st;
    std::vector<std::vector<std::string>> rows;
    st = hubQuery(params, "SELECT VERSION FROM JQSRV.INODESTS WHERE NODE = " + sqlLiteral(name), 1, rows);
    if (st != 0) return st;
    if (rows.empty()) {
        TRC1(TRC1_ERROR, "the hub %s has no node status", name.c_str());
        return 7;
    }
    version = forDisplay(rows[0][0]);
    return 0;
}

// Replaces the list's contents by names.
int fillList(ycx_string_list *list, const std::vector<std::string> &names) {
    // The new array is completed before the old one is released, so a failed allocation returns 8
    // and leaves the list as it was. No names give a null array and a count of 0.
    char **values = nullptr;
    if (!names.empty()) {
        values = static_cast<char **>(std::calloc(names.size(), sizeof(char *)));
        if (!values) return 8;
        for (size_t i = 0; i < names.size(); ++i) {
            values[i] = mallocText(names[i]);
            if (!values[i]) {
                // Entries 0 to i - 1 are filled at this point, so i is the number to release.
                freeValuesList(&values, static_cast<int>(i));
                return 8;
            }
        }
    }
    // The old entries are released with free, so a list handed in must hold malloc memory or null.
    freeValuesList(&list->values, list->count);
    list->values = values;
    list->count = static_cast<int>(names.size());
    return 0;
}

// The cell at row r, column c of a row-major array, "" for a null one.
const char *cellAt(char **cells, int columns, int r, int c) {
    // With 3 columns, row 2 and column 1 is cell 2 * 3 + 1 = 7. The factors are widened first so
    // that a large table does not overflow int.
    const char *v = cells[static_cast<size_t>(r) * static_cast<size_t>(columns) + static_cast<size_t>(c)];
    return v ? v : "";
}

std::string padded(const std::string &s, size_t width) {
    // Padding goes by characters and not bytes, which keeps columns with accented text aligned. A
    // text already wide enough is returned uncut.
    size_t w = displayWidth(s);
    return w >= width ? s : s + std::string(width - w, ' ');
}

} // namespace

// Each quote is doubled on the raw value, O'Neil becoming 'O''Neil', and the finished literal is
// then XML-escaped for its place in the request. Callers must not escape it a second time.
std::string sqlLiteral(std::string_view value) {
    std::string quoted = "'";
    for (char c : value) {
        quoted += c;
        if (c == '\'') quoted += '\'';
    }
    quoted += '\'';
    return xmlEscape(quoted);
}

int hubQuery(subcmd_soap_request_params *params, const std::string &sql, int columns,
             std::vector<std::vector<std::string>> &rows) {
    TRC1_FUNCTION();
    // Cleared at the start and filled after the last check, so a failure leaves the caller with no
    // rows.
    rows.clear();
    char *answer = nullptr;
    int status = 0;
    // An unanswered request gives 4, an answer without a table 7, and one that is malformed or has
    // a row of the wrong width 8. An answer may be set even on failure, so it is freed there too.
    if (issueSoapRequest(params, sql.c_str(), 0, &answer, &status) != 0 || !answer) {
        std::free(answer);
        TRC1(TRC1_ERROR, "<%s> not answered: status 0x%08X", sql.c_str(), static_cast<unsigned>(status));
        return 4;
    }
    Table t = readTable(answer);
    std::free(answer);
    if (!t.wellFormed) return 8;
    if (!t.found) {
        TRC1(TRC1_ERROR, "<%s> answered without a table", sql.c_str());
        return 7;
    }
    // This check lets callers index row[0] up to the columns they asked for without testing. A
    // table with no rows passes and returns 0.
    for (const auto &row : t.rows)
        if (row.size() != static_cast<size_t>(columns)) return 8;
    rows = std::move(t.rows);
    return 0;
}

// Returns true for an empty line, which still had its newline, and false when input ends or fails
// before a byte came. Callers that need text must test line as well.
bool readInputLine(const char *prompt, bool secret, std::string &line) {
    bool terminal = isatty(STDIN_FILENO) != 0;
    // Echo goes off before the prompt shows, so nothing typed after it is echoed; it comes
    // back on every way the program pauses or ends at the prompt.
    std::optional<ywn::QuietTerminal> quiet;
    if (terminal) {
        if (secret) quiet.emplace(STDIN_FILENO, true);
        // The prompt goes to standard error and appears only on a terminal, so redirected output
        // and piped input stay free of it.
        if (prompt && *prompt) {
            std::fputs(prompt, stderr);
            std::fflush(stderr);
        }
    }
    line.clear();
    bool any = false;
    char c;
    ssize_t n;
    // One byte at a time: what follows the line stays for the next reader.  A signal (a pause
    // at the prompt) interrupts the read: it reads again.
    while ((n = read(STDIN_FILENO, &c, 1)) == 1 || (n < 0 && errno == EINTR)) {
        if (n < 0) {
            // A runtime that delivers signals late (ThreadSanitizer) runs the handler at a call
            // it watches.
            sigset_t current;
            // A null set changes nothing; the call just reads the current signal mask.
            sigprocmask(SIG_BLOCK, nullptr, &current);
            continue;
        }
        if (c == '\n') break;
        any = true;
        // Bytes beyond 4096 are read and dropped, so the rest of an overlong line is not taken for
        // the next answer.
        if (line.size() < 4096) line += c;
    }
    // Echo is restored first; the newline then stands in for the Enter key that was not echoed.
    if (quiet && quiet->active()) {
        quiet.reset();
        std::fputc('\n', stderr);
    }
    // Input with CRLF line ends would otherwise leave a '\r' at the end of the value.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    return any || n == 1;
}

} // namespace ycx

extern "C" {

// Returns 3 for unusable arguments and 1 for an answer that is malformed or has no table;
// otherwise the result is that of handOutTable.
int parseSoapResponseIntoArrayforDisplay(const char *response, int *rows, int columns, char ***values) {
    TRC1_FUNCTION();
    if (rows) *rows = 0;
    if (values) *values = nullptr;
    if (!response || !rows || !values || columns < 1) return 3;
    ycx::Table t = ycx::readTable(response);
    if (!t.wellFormed || !t.found) return 1;
    for (auto &row : t.rows)
        for (std::string &v : row) v = ycx::forDisplay(v);
    return ycx::handOutTable(t, columns, rows, values);
}

// count is the number of entries, so a table needs rows times columns. Null entries are harmless,
// and the pointer is set to null so that a second call does nothing.
void freeValuesList(char ***values, int count) {
    if (!values || !*values) return;
    for (int i = 0; i < count; ++i) {
        std::free((*values)[i]);
        (*values)[i] = nullptr;
    }
    std::free(*values);
    *values = nullptr;
}

// A table without the child returns 0 and leaves *value null, while an empty child returns 0 with
// an empty text. Bad arguments, malformed XML and a missing table return 1.
int parseChildValueFromSoapResponse(const char *parent, const char *child, const char *response, char **value) {
    TRC1_FUNCTION();
    if (value) *value = nullptr;
    if (!parent || !child || !response || !value || !*parent || !*child) return 1;
    size_t length = std::strlen(response);
    // XML_Parse takes the length as an int, so a longer answer is refused before the cast below
    // could change its value.
    if (length > static_cast<size_t>(INT32_MAX)) return 1;
    ycx::ChildReader reader;
    reader.parent = parent;
    reader.child = child;
    XML_Parser parser = XML_ParserCreate("UTF-8");
    if (!parser) return 1;
    XML_SetUserData(parser, &reader);
    XML_SetElementHandler(parser, ycx::onChildStart, ycx::onChildEnd);
    XML_SetCharacterDataHandler(parser, ycx::onChildText);
    bool wellFormed = XML_Parse(parser, response, static_cast<int>(length), 1) != XML_STATUS_ERROR;
    XML_ParserFree(parser);
    if (!wellFormed || !reader.inTable) return 1;
    if (!reader.found) return 0;
    *value = ycx::mallocText(reader.text);
    return *value ? 0 : 1;
}

int getHubrexVersion(subcmd_soap_request_params *params, char **, char *, char **version, int) {
    TRC1_FUNCTION();
    if (!version) return 8;
    *version = nullptr;
    if (!params) return 8;
    std::string v;
    int st = ycx::hubVersion(params, v);
    if (st != 0) return st;
    // Success with *version still null means that the hub gave a blank version.
    if (v.empty()) return 0;
    *version = ycx::newArrayText(v);
    TRC1(TRC1_STATE, "the hub's version is %s", v.c_str());
    return *version ? 0 : 8;
}

char *getUserName(int max, int) {
    // A limit outside 1 to 4096 becomes 50; readInputLine keeps no more than 4096 bytes in any
    // case. The limit counts bytes, without the closing zero.
    if (max < 1 || max > 4096) max = 50;
    std::string line;
    if (!ycx::readInputLine("User: ", false, line)) return nullptr;
    if (line.size() > static_cast<size_t>(max)) line.resize(static_cast<size_t>(max));
    return ycx::newArrayText(line);
}

// Null means that input ended; an empty line gives an empty text. The copy belongs to the caller
// and is released with delete[].
char *getPassword(int max) {
    if (max < 1 || max > 4096) max = 50;
    std::string line;
    if (!ycx::readInputLine("Password: ", true, line)) return nullptr;
    if (line.size() > static_cast<size_t>(max)) line.resize(static_cast<size_t>(max));
    char *text = ycx::newArrayText(line);
    std::fill(line.begin(), line.end(), '\0');
    return text;
}

char getUserReq(const char *parameter, const char *file, const char *id) {
    char *p = const_cast<char *>(parameter);
    // displayMsg prints the question itself, without a line break, and the text it returns is not
    // needed here. It takes an array of parameters, so the single one is passed by its address.
    delete[] displayMsg(id, parameter ? &p : nullptr, file, 1, parameter ? 1 : 0, 0);
    std::fputc(' ', stdout); // the answer is typed after the prompt
    std::fflush(stdout);
    std::string line;
    // The prompt is null because the question is already on the screen. An empty answer or the end
    // of input gives 0; "yes" gives 'y'.
    if (!ycx::readInputLine(nullptr, false, line) || line.empty()) return 0;
    return line[0];
}

char *displayCliXmlMsg(const char *id, char **parameters, const char *file, int count, int) {
    char *text = displayMsg(id, parameters, file, 1, count < 0 ? 0 : count, 1);
    if (!text) return nullptr;
    // displayMsg returns a new[] text, but this function's caller gets malloc memory, so the text
    // is copied and the first one released.
    char *out = ycx::mallocText(text);
    delete[] text;
    return out;
}

int outputResourceData(char ***headingIds, int columns, int showHeaders, int separator, const char *file,
                       char ***values, int layout, int rows) {
    TRC1_FUNCTION();
    if (columns < 1 || rows < 0 || (rows > 0 && (!values || !*values)) || (showHeaders && (!headingIds || !*headingIds)))
        return 1;
    std::vector<std::string> headers(static_cast<size_t>(columns));
    if (showHeaders)
        for (int c = 0; c < columns; ++c) {
            // Headings are message ids here, looked up in file without parameters and without
            // printing. An unknown id comes back as the id itself and serves as the heading.
            char *t = displayMsg((*headingIds)[c] ? (*headingIds)[c] : "", nullptr, file, 0, 0, 0);
            headers[static_cast<size_t>(c)] = t ? t : "";
            delete[] t;
        }
    // separator is a character code: 124 puts " | " between columns, 0 two spaces.
    std::string gap = separator ? std::string(" ") + static_cast<char>(separator) + " " : std::string("  ");
    std::string out;
    if (layout == 1) {
        // A column is as wide as its widest cell or shown heading: the heading "Name" over the
        // cells "a" and "abcdef" gives 6.
        std::vector<size_t> width(static_cast<size_t>(columns), 0);
        for (int c = 0; c < columns; ++c) {
            if (showHeaders) width[static_cast<size_t>(c)] = ycx::displayWidth(headers[static_cast<size_t>(c)]);
            for (int r = 0; r < rows; ++r)
                width[static_cast<size_t>(c)] =
                    std::max(width[static_cast<size_t>(c)], ycx::displayWidth(ycx::cellAt(*values, columns, r, c)));
        }
        auto line = [&](auto cell) {
            std::string l = "  ";
            for (int c = 0; c < columns; ++c) {
                if (c > 0) l += gap;
                // The last column is not padded, and spaces left at the end of a line are cut, so
                // lines carry no trailing blanks.
                l += c + 1 < columns ? ycx::padded(cell(c), width[static_cast<size_t>(c)]) : std::string(cell(c));
            }
            while (!l.empty() && l.back() == ' ') l.pop_back();
            out += l + "\n";
        };
        if (showHeaders) {
            line([&](int c) { return headers[static_cast<size_t>(c)]; });
            // The rule under the headings has one dash for each character of the column's width.
            line([&](int c) { return std::string(width[static_cast<size_t>(c)], '-'); });
        }
        for (int r = 0; r < rows; ++r) line([&](int c) { return std::string(ycx::cellAt(*values, columns, r, c)); });
    } else {
        // In the other layout each cell gets a line of its own, after its heading if shown, and a
        // blank line closes each row.
        for (int r = 0; r < rows; ++r) {
            for (int c = 0; c < columns; ++c)
                out += "  " + (showHeaders ? headers[static_cast<size_t>(c)] + ": " : std::string()) +
                       ycx::cellAt(*values, columns, r, c) + "\n";
            out += "\n";
        }
    }
    std::fputs(out.c_str(), stdout);
    std::fflush(stdout);
    return 0;
}

int vOutputResourceData(char ***values, const char *, int rows, int columns, char ***headings, int showHeaders) {
    // rows comes before columns here, the reverse of outputResourceData, and headings holds the
    // texts themselves and not message ids.
    if (columns < 1 || rows < 0 || (rows > 0 && (!values || !*values)) || (showHeaders && (!headings || !*headings)))
        return 1;
    std::string out;
    auto line = [&](char **cells, int r) {
        std::string l;
        for (int c = 0; c < columns; ++c) {
            if (c > 0) l += ' ';
            l += ycx::cellAt(cells, columns, r, c);
        }
        out += l + "\n";
    };
    // The headings are read as row 0 of an array with one row. Cells are joined by one space
    // without alignment.
    if (showHeaders) line(*headings, 0);
    for (int r = 0; r < rows; ++r) line(*values, r);
    std::fputs(out.c_str(), stdout);
    std::fflush(stdout);
    return 0;
}

// The buffer must hold YCX_UUID_SIZE bytes. On failure it returns 1 and leaves an empty string.
int getUUID(char *buffer) {
    if (!buffer) return 1;
    unsigned char b[16];
    size_t got = 0;
    // getrandom may return fewer bytes than asked for, so the loop goes on from where the last
    // call stopped.
    while (got < sizeof b) {
        ssize_t n = getrandom(b + got, sizeof b - got, 0);
        if (n <= 0) {
            buffer[0] = '\0';
            return 1;
        }
        got += static_cast<size_t>(n);
    }
    // These two lines mark a random UUID, version 4 with the standard variant: 0xAB in byte 6
    // becomes 0x4B, and 0xFF in byte 8 becomes 0xBF.
    b[6] = static_cast<unsigned char>((b[6] & 0x0F) | 0x40);
    b[8] = static_cast<unsigned char>((b[8] & 0x3F) | 0x80);
    std::snprintf(buffer, YCX_UUID_SIZE, "%02x%02x%02x%02x-%02x%02x-%02x%02x-%02x%02x-%02x%02x%02x%02x%02x%02x", b[0],
                  b[1], b[2], b[3], b[4], b[5], b[6], b[7], b[8], b[9], b[10], b[11], b[12], b[13], b[14], b[15]);
    return 0;
}

int getTextfrmPcode(subcmd_soap_request_params *params, const char *productCode, int, ycx_string_list *list) {
    TRC1_FUNCTION();
    if (!params || !productCode || !list) return 8;
    std::vector<std::vector<std::string>> rows;
    int st = ycx::hubQuery(params,
                           "SELECT AFFINITIES FROM JQSRV.INODESTS WHERE PRODUCT = " + ycx::sqlLiteral(productCode), 1,
                           rows);
    if (st != 0) return st;
    // A result of 1 means the product has no row or just blank affinities, and the list is then
    // left untouched.
    if (rows.empty()) return 1;
    std::vector<std::string> names;
    std::set<std::string> seen;
    for (const auto &row : rows) {
        std::string a = ycx::forDisplay(row[0]);
        // insert reports whether the text is new, so a repeated affinity is listed once, in the
        // order the hub first gave it.
        if (!a.empty() && seen.insert(a).second) names.push_back(a);
    }
    if (names.empty()) return 1;
    return ycx::fillList(list, names);
}

int supportsDynamicAffinitySQL(subcmd_soap_request_params *params, char **, char *) {
    TRC1_FUNCTION();
    if (!params) return 8;
    std::string v;
    int st = ycx::hubVersion(params, v);
    if (st != 0) return st;
    // 9 means yes and 0 no; failures return hubVersion's codes, so a caller must compare with 9
    // and not test for nonzero. The text comparison relies on two-digit fields: "06.22.09" is
    // below "06.23.00" and "06.30.00" above it.
    return !v.empty() && v.compare("06.23.00") >= 0 ? 9 : 0;
}

int getAllHubrexName(subcmd_soap_request_params *params, char **, char *, ycx_string_list *list) {
    TRC1_FUNCTION();
    if (!params || !list) return 8;
    std::vector<std::vector<std::string>> servers;
    int st = ycx::hubQuery(params,
                           "SELECT NODE, NODELIST FROM JQSRV.TNODELST WHERE NODELIST = " + ycx::sqlLiteral("*HUB") +
                               " OR NODELIST = " + ycx::sqlLiteral("*ALL_HBX"),
                           2, servers);
    if (st != 0) return st;
    std::string hub;
    std::vector<std::string> others;
    for (const auto &row : servers) {
        // The first *HUB row with a name supplies the hub; the *ALL_HBX rows become candidates for
        // the online check.
        if (row[1] == "*HUB" && hub.empty())
            hub = row[0];
        else if (row[1] == "*ALL_HBX" && !row[0].empty())
            others.push_back(row[0]);
    }
    if (hub.empty()) {
        TRC1(TRC1_ERROR, "the hub names no node of its own");
        return 7;
    }
    // Which of the others are online.
    std::set<std::string> online;
    // AND binds tighter than OR, so without the parenthesis JQONLINE would apply to the first name
    // alone. Starting with the hub keeps the group from being empty.
    std::string sql = "SELECT NODE FROM JQSRV.INODESTS WHERE JQONLINE = 'Y' AND (NODE = " + ycx::sqlLiteral(hub);
    for (const std::string &n : others)
        if (n != hub) sql += " OR NODE = " + ycx::sqlLiteral(n);
    sql += ")";
    std::vector<std::vector<std::string>> rows;
    st = ycx::hubQuery(params, sql, 1, rows);
    if (st != 0) return st;
    for (const auto &row : rows) online.insert(row[0]);
    std::vector<std::string> names{hub};
    // Starting the set with the hub keeps it from being listed twice. With hub H1, others H2, H3,
    // H2 and H3 offline, the list is H1, H2; the hub comes first whatever its online state.
    std::set<std::string> listed{hub};
    for (const std::string &n : others)
        if (online.count(n) && listed.insert(n).second) names.push_back(n);
    return ycx::fillList(list, names);
}

} // extern "C"
