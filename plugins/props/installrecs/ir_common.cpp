// The install-record commands' shared checks, answers and display.
#include "ir_common.h"

#include "dp_plugin.h"
#include "dp_settings.h"
#include "dp_spec.h"
#include "ywn.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <strings.h>

namespace installrecs {

std::vector<OptionSeen> scanOptions(int argc, char **argv, const std::vector<OptionSpec> &specs) {
    std::vector<OptionSeen> seen(specs.size());
    // The scan starts at 2 because the first two arguments are the program and the command name.
    for (int i = 2; i < argc; ++i) {
        const char *arg = argv[i];
        if (!arg) continue;
        size_t k = 0;
        while (k < specs.size() && strcasecmp(arg, specs[k].shortName) != 0 && strcasecmp(arg, specs[k].longName) != 0)
            ++k;
        if (k == specs.size()) continue; // not an option of the command
        OptionSeen &o = seen[k];
        switch (specs[k].kind) {
        case OptionKind::Flag: o.given = true; break;
        case OptionKind::Value:
            // The next argument is taken as the value even when it begins with "-", and the scan
            // then steps over it: "-t -f" gives the type "-f" and no force flag.
            if (i + 1 < argc && argv[i + 1]) {
                o.given = true;
                o.value = argv[++i];
            }
            break;
        case OptionKind::List:
            // Given even when no name follows, so a caller must look at values as well. For "-n A
            // B -f" the list takes A and B, and the scan goes on with -f.
            o.given = true;
            while (i + 1 < argc && argv[i + 1] && argv[i + 1][0] != '-') o.values.emplace_back(argv[++i]);
            break;
        }
    }
    return seen;
}

std::string cutText(std::string_view text, size_t max) {
    if (text.size() <= max) return std::string(text);
    // text[n] is the first byte to be dropped; it exists because the text is longer than max. With
    // max 4, "abc" followed by a two-byte letter has 5 bytes: byte 4 continues the letter, so n
    // moves back to 3 and "abc" remains.
    size_t n = max;
    // Back off to the first byte of the sequence the cut would split.
    while (n > 0 && (static_cast<unsigned char>(text[n]) & 0xC0) == 0x80) --n;
    return std::string(text.substr(0, n));
}

std::string upperCut(std::string_view text, size_t max) {
    std::string up(text);
    // Only a to z change, whatever the locale. Bytes of multi-byte letters stay as they are, so
    // the length is the same and cutText still sees valid sequences.
    for (char &c : up)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    return cutText(up, max);
}

bool carriable(const std::vector<std::string> &texts) {
    return std::all_of(texts.begin(), texts.end(), [](const std::string &t) { return deploy::xmlCarries(t); });
}

// Each call overwrites the host's buffer. The answer is emptied first, so it holds text only when
// the result is Answered.
Sent send(HubCall &call, const deploy::SqlStatement &statement, std::string &answer) {
    TRC1_FUNCTION();
    answer.clear();
    if (!deploy::writeRequest(call.request, statement)) return Sent::NotSent;
    TRC1(TRC1_DETAIL, "request = [%s]", statement.raw().c_str());
    char *text = nullptr;
    int status = 0;
    int rc = issueSoapRequest(call.params, *call.request, 0, &text, &status);
    // A zero status without a text counts as no answer too. The text is released on both paths,
    // and freeing a null pointer does nothing.
    if (rc != 0 || !text) {
        TRC1(TRC1_ERROR, "the request was not answered: status %d (0x%X)", rc, static_cast<unsigned>(status));
        std::free(text);
        return Sent::Failed;
    }
    answer = text;
    std::free(text);
    TRC1(TRC1_DETAIL, "answer = [%s]", answer.c_str());
    return Sent::Answered;
}

Outcome classify(const std::string &answer) {
    // Rows are looked for first, because a table with rows has the closing tag as well and would
    // otherwise be taken for an empty one.
    if (answer.find("<ROW>") != std::string::npos) return Outcome::Rows;
    if (answer.find("</TABLE>") != std::string::npos) return Outcome::Empty;
    return Outcome::Fault;
}

// For the servers A and B this adds AT ("A","B"). It belongs between the table name and WHERE, and
// an empty list would leave empty parentheses, so callers pass at least one server.
void appendAt(deploy::SqlStatement &statement, const std::vector<std::string> &servers, size_t max) {
    statement.sql(" AT (");
    for (size_t i = 0; i < servers.size(); ++i) {
        if (i) statement.sql(",");
        statement.literal(cutText(servers[i], max), '"');
    }
    statement.sql(")");
}

bool loggedIn() { return getUserAuthorization() != 0; }

int checkHubrexVersion(HubCall &call, int older, int &code) {
    TRC1_FUNCTION();
    char *version = nullptr;
    int st = getHubrexVersion(call.params, call.request, call.response, &version, 0);
    int rc = 0;
    if (st == 0) {
        // A text comparison of the first five characters, which works because the numbers have
        // leading zeros: "06.22" is refused, "06.23" and "06.30" pass.
        if (version && std::strncmp(version, kLeastHubVersion, 5) < 0) {
            TRC1(TRC1_ERROR, "the hub server is at version %s", version);
            code = 102;
            rc = older;
        }
    } else {
        TRC1(TRC1_ERROR, "the hub's version was not read: status %d", st);
        code = st == 8 ? 99 : st == 7 ? 97 : st == 4 ? 14 : 0;
        rc = st;
    }
    delete[] version;
    return rc;
}

std::string lookupFailure(int status) {
    switch (status) {
    case 4: return "the hub did not answer";
    case 7: return "the hub answered with a server exception";
    case 8: return "the hub's answer cannot be read";
    default: return "status " + std::to_string(status);
    }
}

// Builds one query for all names, reads the nodes it returns, then compares them with what was
// asked. The result is 0 as soon as one name is found; the missing ones only go into the error
// list, and the caller carries on with valid.
int validateHubrexName(HubCall &call, const std::vector<std::string> &named, std::vector<std::string> &valid) {
    TRC1_FUNCTION();
    // The names in parentheses: AND binds before OR, and every name must meet the product and
    // the online conditions.
    deploy::SqlStatement q;
    q.sql("SELECT NODE FROM JQSRV.INODESTS WHERE (");
    bool first = true;
    for (const std::string &name : named) {
        // A name that is too long is left out instead of being cut, since the shortened text could
        // be the name of another server. The length is counted in bytes.
        if (name.size() > kServerNameMax) {
            call.errors.push_back(name + " :: the server name is longer than 32 characters");
            continue;
        }
        // first tells whether a condition has been written yet, so OR appears only between two
        // names, also when the leading names were skipped.
        q.sql(first ? "NODE = " : " OR NODE = ").literal(name, '"');
        first = false;
    }
    if (first) q.sql("NODE ="); // no name left: the hub refuses the statement
    q.sql(") AND PRODUCT = ").literal(deploy::hubServerProduct(), '"').sql(" AND JQONLINE = 'Y'");
    std::string answer;
    Sent sent = send(call, q, answer);
    int result;
    if (sent != Sent::Answered) {
        result = sent == Sent::Failed ? 4 : 8;
    } else if (answer.find("<ROW>") != std::string::npos) {
        int rows = 0;
        char **values = nullptr;
        int st = parseSoapResponseIntoArray(answer.c_str(), &rows, 1, &values);
        if (st != 0 || rows < 1) {
            TRC1(TRC1_ERROR, "the server list was not understood: status %d, %d rows", st, rows);
            result = 8;
        } else {
            for (int r = 0; r < rows; ++r) valid.emplace_back(values[r] ? values[r] : "");
            result = 0;
        }
        // After a failed parse the count passed is 0, so the rows value is not relied on.
        freeValuesList(&values, st == 0 ? rows : 0);
    } else if (answer.find("</TABLE>") != std::string::npos) {
        result = 9;
    } else {
        result = 7;
    }
    // After these failures nothing is known about the names, so none may be reported as missing.
    // Result 9 goes on, because there the hub did answer and every name is missing.
    if (result == 4 || result == 7 || result == 8) return result;
    // Both unique and the binary search below need the sorted order.
    std::sort(valid.begin(), valid.end());
    valid.erase(std::unique(valid.begin(), valid.end()), valid.end());
    // Repeated names also lead into the loop, but harmlessly: for A, A, B with A and B valid, 2 is
    // less than 3, yet each name is found and nothing is added.
    if (valid.size() < named.size())
        for (const std::string &name : named)
            if (!std::binary_search(valid.begin(), valid.end(), name))
                call.errors.push_back(name + " : the server does not exist or is offline");
    return result;
}

// Walks the answer once and changes single characters in place, so positions and length stay
// valid. "<$NODENAME>$5</$NODENAME>" becomes "<DNODENAME>$5</DNODENAME>": both tags change, the
// text between them does not.
std::string markupDollars(std::string_view answer) {
    std::string out(answer);
    size_t i = 0;
    const size_t n = out.size();
    // Gives the position just after the end mark, or the end of the answer when the mark is
    // missing, which ends the outer loop.
    auto skipTo = [&](size_t from, const char *end) {
        size_t at = out.find(end, from);
        return at == std::string::npos ? n : at + std::strlen(end);
    };
    while (i < n) {
        if (out[i] != '<') {
            ++i;
            continue;
        }
        // CDATA and comments begin with "<" too, so they must be recognised before the tag loop,
        // which would change a "$" in them.
        if (out.compare(i, 9, "<![CDATA[") == 0) {
            i = skipTo(i + 9, "]]>");
            continue;
        }
        if (out.compare(i, 4, "<!--") == 0) {
            i = skipTo(i + 4, "-->");
            continue;
        }
        // Inside a tag up to its ">"; quoted attribute values are values.
        for (++i; i < n && out[i] != '>'; ++i) {
            char c = out[i];
            if (c == '$') {
                out[i] = 'D';
            } else if (c == '"' || c == '\'') {
                // Jumps to the closing quote, so that a "$" or ">" within the value is neither
                // changed nor taken for the end of the tag. An unclosed quote moves to the last
                // character, and the loop ends after it.
                size_t close = out.find(c, i + 1);
                i = close == std::string::npos ? n - 1 : close;
            }
        }
        if (i < n) ++i;
    }
    return out;
}

int processResponse(const std::string &answer, int columns, ProductCell product, std::vector<std::string> &cells) {
    TRC1_FUNCTION();
    std::string readable = markupDollars(answer);
    int rows = 0;
    char **values = nullptr;
    int st = parseSoapResponseIntoArrayforDisplay(readable.c_str(), &rows, columns, &values);
    if (st != 0) {
        TRC1(TRC1_ERROR, "the display answer was not understood: status %d", st);
        return 9;
    }
    size_t before = cells.size();
    // The parser gives one flat array, row after row, so i % columns is the column of a value.
    for (int i = 0; i < rows * columns; ++i) {
        std::string v = values[i] ? values[i] : "";
        // Column 1 is the second one, counted from 0. "ABC" is shown as "BC", while values of any
        // other length stay whole.
        if (product == ProductCell::DropFirstOfThree && i % columns == 1 && v.size() == 3) v.erase(0, 1);
        cells.push_back(std::move(v));
    }
    freeValuesList(&values, rows * columns);
    // Compared with the count before the call, since cells may already hold earlier rows.
    return cells.size() > before ? 0 : 9;
}

void displayRecordList(const std::vector<const char *> &headingIds, std::vector<std::string> &cells, int flag) {
    TRC1_FUNCTION();
    int columns = static_cast<int>(headingIds.size());
    std::vector<char *> ids;
    for (const char *id : headingIds) ids.push_back(const_cast<char *>(id));
    std::vector<char *> values;
    // These are pointers into the strings of cells, not copies, so cells must not change until the
    // table has been printed; it is cleared last for that reason.
    for (std::string &c : cells) values.push_back(c.data());
    char **idp = ids.data();
    char **vp = values.empty() ? nullptr : values.data();
    // Whole rows only: 14 cells under 7 headings make 2 rows.
    int rows = columns > 0 ? static_cast<int>(cells.size()) / columns : 0;
    outputResourceData(&idp, columns, flag, 0, kUsageFile, &vp, 1, rows);
    std::fflush(stdout);
    cells.clear();
}

void writeErrListToLog(const char *header, const std::vector<std::string> &errors) {
    TRC1_FUNCTION();
    TRC1(TRC1_ERROR, "%s", header);
    // Each text goes in as an argument and not as the format, since it can contain names from the
    // command line with a "%" in them.
    for (const std::string &e : errors) TRC1(TRC1_ERROR, "[%s]", e.c_str());
}

std::string joined(const std::vector<std::string> &texts, const char *sep) {
    std::string out;
    for (size_t i = 0; i < texts.size(); ++i) {
        if (i) out += sep;
        out += texts[i];
    }
    return out;
}

// Turns one change into a return status and a message code. The texts added to the call's errors
// are not shown here; the command writes them to the trace when it ends.
int sendChange(HubCall &call, const deploy::SqlStatement &statement, const std::string &server, const char *sending,
               const char *doing, int &code) {
    std::string answer;
    Sent sent = send(call, statement, answer);
    if (sent != Sent::Answered) {
        call.errors.push_back(server + "::Communication error occurred, SOAP query failed while " + sending);
        code = sent == Sent::Failed ? 14 : 99;
        return sent == Sent::Failed ? 4 : 8;
    }
    // Any table counts as success, with or without rows, so the two cases that classify separates
    // are not told apart here.
    if (answer.find("</TABLE>") != std::string::npos) {
        code = 5;
        return 0;
    }
    call.errors.push_back(server + "::Server exception occurred while " + doing);
    code = 97;
    return 7;
}

// A failure does not stop the loop: the remaining servers are still tried. The caller enters with
// rc 0, because among several servers rc is only changed by a failure and the final code depends
// on it.
void changeEachServer(const std::vector<std::string> &servers, const std::function<int(const std::string &)> &change,
                      std::vector<std::string> &failed, int &rc, int &code) {
    int result = 0;
    for (const std::string &server : servers) {
        result = change(server);
        if (servers.size() > 1 && result != 0) {
            failed.push_back(server);
            rc = 11;
        }
    }
    // A single server keeps the code that change set. For several, that code is replaced by a
    // summary: one failure among three gives rc 11 and code 16. An empty list leaves both values
    // as they were.
    if (servers.size() == 1) rc = result;
    else if (servers.size() > 1) code = rc == 0 ? 5 : failed.size() == servers.size() ? 15 : 16;
}

} // namespace installrecs
