// The hub requests of the plug-ins and the reading of their answers.
#include "ycx_internal.h"

#include "loc2.h"
#include "yss.h"
#include "ywn.h"

#include <expat.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>

namespace ycx {

// Works in one pass over the input, so the "&" of an entity just written is not escaped again:
// "a<b&c" becomes "a&lt;b&amp;c". Quotes stay as they are, which suits element text but not
// attribute values.
std::string xmlEscape(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        switch (c) {
        case '&': out += "&amp;"; break;
        case '<': out += "&lt;"; break;
        case '>': out += "&gt;"; break;
        default: out += c;
        }
    }
    return out;
}

namespace {

// The local name of an element: "SOAP-ENV:Body" is "Body".
const char *localName(const char *name) {
    const char *colon = std::strrchr(name, ':');
    return colon ? colon + 1 : name;
}

// Rows of the first TABLE element; each child of a ROW is a column whose value is the text
// inside it (markup inside a column counts as its text's parts).
struct TableReader {
    // Number of elements open now; the root element is at depth 1.
    int depth = 0;
    int tableDepth = 0; // depth of the TABLE, 0 before it
    bool tableDone = false;
    bool inRow = false;
    // Depth of the column being read, 0 between columns; text is collected only while it is set.
    int columnDepth = 0;
    std::vector<std::vector<std::string>> rows;
};

// Places elements by their depth relative to the TABLE: with TABLE at depth 3, a ROW counts only
// at 4 and a column only at 5, while deeper markup opens nothing. Once tableDone is set only the
// depth is tracked, so a second TABLE adds no rows.
void XMLCALL onTableStart(void *user, const XML_Char *name, const XML_Char **) {
    auto *r = static_cast<TableReader *>(user);
    ++r->depth;
    if (r->tableDone) return;
    if (r->tableDepth == 0) {
        if (std::strcmp(localName(name), "TABLE") == 0) r->tableDepth = r->depth;
    } else if (r->depth == r->tableDepth + 1) {
        r->inRow = std::strcmp(localName(name), "ROW") == 0;
        if (r->inRow) r->rows.emplace_back();
    } else if (r->inRow && r->depth == r->tableDepth + 2) {
        // The string is added at the start tag, so an empty column still counts towards the row's
        // width.
        r->rows.back().emplace_back();
        r->columnDepth = r->depth;
    }
}

// The depth is lowered last, so an end tag is compared at the same depth as its start tag.
void XMLCALL onTableEnd(void *user, const XML_Char *) {
    auto *r = static_cast<TableReader *>(user);
    if (r->tableDepth != 0 && !r->tableDone) {
        if (r->depth == r->tableDepth)
            r->tableDone = true;
        else if (r->depth == r->tableDepth + 1)
            r->inRow = false;
        else if (r->depth == r->columnDepth)
            r->columnDepth = 0;
    }
    --r->depth;
}

// Expat may deliver the text of one element in several calls, hence the append. White space
// between columns falls outside columnDepth and is dropped.
void XMLCALL onTableText(void *user, const XML_Char *s, int len) {
    auto *r = static_cast<TableReader *>(user);
    if (!r->tableDone && r->inRow && r->columnDepth != 0) r->rows.back().back().append(s, static_cast<size_t>(len));
}

} // namespace

// Rows read before a syntax error stay in the result, so wellFormed and found have to be checked
// before the rows are used.
Table readTable(const char *response) {
    TRC1_FUNCTION();
    Table t;
    size_t length = std::strlen(response);
    // XML_Parse takes the length as an int.
    if (length > static_cast<size_t>(INT32_MAX)) return t;
    TableReader reader;
    // The encoding named here overrides the one in the answer's own XML declaration.
    XML_Parser parser = XML_ParserCreate("UTF-8");
    if (!parser) return t;
    XML_SetUserData(parser, &reader);
    XML_SetElementHandler(parser, onTableStart, onTableEnd);
    XML_SetCharacterDataHandler(parser, onTableText);
    t.wellFormed = XML_Parse(parser, response, static_cast<int>(length), 1) != XML_STATUS_ERROR;
    // The error position and code are read from the parser, so this must come before
    // XML_ParserFree.
    if (!t.wellFormed)
        TRC1(TRC1_ERROR, "answer not well-formed at line %lu: %s",
             static_cast<unsigned long>(XML_GetCurrentLineNumber(parser)), XML_ErrorString(XML_GetErrorCode(parser)));
    XML_ParserFree(parser);
    t.found = reader.tableDone;
    t.rows = std::move(reader.rows);
    return t;
}

// Returns 0 on success, 2 for a row of the wrong width and 4 when memory runs out. The values lie
// row after row in one array: with 3 columns, row 1, column 2 is at index 1 * 3 + 2 = 5. The
// caller frees each string and then the array with free().
int handOutTable(const Table &t, int columns, int *rows, char ***values) {
    TRC1_FUNCTION();
    for (const auto &row : t.rows)
        if (row.size() != static_cast<size_t>(columns)) {
            TRC1(TRC1_ERROR, "a row of %zu columns where %d were asked for", row.size(), columns);
            return 2;
        }
    size_t count = t.rows.size() * static_cast<size_t>(columns);
    // An empty table succeeds without setting the outputs, so the caller must have cleared them,
    // as parseSoapResponseIntoArray does.
    if (count == 0) return 0;
    char **out = static_cast<char **>(std::calloc(count, sizeof(char *)));
    if (!out) return 4;
    size_t k = 0;
    for (const auto &row : t.rows)
        for (const std::string &v : row) {
            out[k] = static_cast<char *>(std::malloc(v.size() + 1));
            if (!out[k]) {
                // Slot k has just failed, so only the strings before it are released.
                for (size_t j = 0; j < k; ++j) std::free(out[j]);
                std::free(out);
                return 4;
            }
            std::memcpy(out[k++], v.c_str(), v.size() + 1);
        }
    *rows = static_cast<int>(t.rows.size());
    *values = out;
    return 0;
}

} // namespace ycx

extern "C" {

// Returns the request's status and copies it to *status when that is given. *response is null
// unless the status is 0; then the caller owns the answer, which is released with free().
int issueSoapRequest(subcmd_soap_request_params *params, const char *sql, int flags, char **response, int *status) {
    TRC1_FUNCTION();
    if (response) *response = nullptr;
    int result = static_cast<int>(YSS1_STC_FAILED);
    if (!params || !sql || !response || !params->urlPrefix || !params->hostName || !params->port) {
        TRC1(TRC1_ERROR, "bad arguments");
        if (status) *status = result;
        return result;
    }
    std::string url = std::string(params->urlPrefix) + params->hostName + ":" + params->port + "///hbx/soap";
    std::string body = "<ZV_Get><userid>" + ycx::xmlEscape(params->userId ? params->userId : "") +
                       "</userid><password>" + ycx::xmlEscape(params->password ? params->password : "") +
                       "</password><table>JQSRV.UTCTIME</table><sql>" + sql + "</sql></ZV_Get>";
    const char *timeout = SVC1_GetEnv("QVXCTL_SOAP_TIMEOUT", nullptr);
    YSS1_ClientOptions options{};
    options.version = 100;
    // An unset, non-numeric, zero or negative setting falls back to 120 seconds.
    options.timeoutSeconds = timeout && std::atoi(timeout) > 0 ? std::atoi(timeout) : 120;
    char *answer = nullptr;
    int32_t length = 0;
    uint32_t st =
        YSS1_HTTPRequest(url.c_str(), body.data(), static_cast<int32_t>(body.size()), &answer, &length, &options);
    if (st == YSS1_STC_TIMEOUT) st = YSS1_STC_REFUSED; // a hub that does not answer in time is unreachable
    result = static_cast<int>(st);
    if (st == 0)
        *response = answer;
    else
        std::free(answer);
    // Traces the URL and the status but not the body, which carries the password.
    TRC1(TRC1_STATE, "request to %s: status 0x%08X, %d bytes answered", url.c_str(), st, st == 0 ? length : 0);
    if (status) *status = result;
    return result;
}

// Returns 3 for bad arguments and 1 when the answer is malformed or has no TABLE, else the result
// of handOutTable. The outputs are cleared before the arguments are checked, so a failed call
// leaves 0 rows and null values.
int parseSoapResponseIntoArray(const char *response, int *rows, int columns, char ***values) {
    TRC1_FUNCTION();
    if (rows) *rows = 0;
    if (values) *values = nullptr;
    if (!response || !rows || !values || columns < 1) return 3;
    ycx::Table t = ycx::readTable(response);
    if (!t.wellFormed || !t.found) return 1;
    return ycx::handOutTable(t, columns, rows, values);
}

// The result is allocated with new[], so the caller releases it with delete[], unlike the strings
// of handOutTable. Null comes back for a null text and for each failure.
char *convertToUTF8(const char *text) {
    TRC1_FUNCTION();
    if (!text) return nullptr;
    int status = 0;
    LOC2_Locale *locale = LOC2_GetLocale(0, 0, 0, &status);
    if (!locale || status != LOC2_OK) return nullptr;
    size_t bytes = std::strlen(text);
    // The limit keeps the size computed below within an int: 67108864 * 4 + 1 = 268435457.
    if (bytes > 64u * 1024u * 1024u) return nullptr;
    int length = static_cast<int>(bytes);
    // A character of any code page takes at most four bytes of UTF-8.
    int size = length * 4 + 1;
    char *out = new (std::nothrow) char[static_cast<size_t>(size)];
    if (!out) return nullptr;
    int written = LOC2_toUTF8(locale, text, length, out, size, &status);
    // written must stay below size, because the terminating NUL goes to out[written].
    if (status != LOC2_OK || written < 0 || written >= size) {
        TRC1(TRC1_ERROR, "text not valid in code page %d", locale->codepage);
        delete[] out;
        return nullptr;
    }
    out[written] = '\0';
    return out;
}

} // extern "C"
