// The hub's SOAP request reader (see hub_request.h).
#include "hub_request.h"

#include <expat.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

namespace hub {

namespace {

// An element's name without its namespace prefix.
std::string_view localName(const char *name)
{
    // The returned view points into expat's own string, so it holds only during the callback;
    // start() copies it into path. With "SOAP-ENV:Body" the result is "Body". Prefixes are dropped
    // without being checked against a namespace.
    const char *colon = std::strrchr(name, ':');
    return colon ? colon + 1 : name;
}

// State of one parse, driven by the expat callbacks below. The depth of path decides what an
// element may be: envelope 0, Header or Body 1, the request 2, its fields 3, or 4 when a request
// element wraps ZV_Get.
struct Reader {
    XML_Parser parser = nullptr;
    std::vector<std::string> path; // local names from the envelope down
    SoapRequest *out = nullptr;
    std::string reason;
    bool sawBodyChild = false;
    bool inRequestWrapper = false;
    std::string *field = nullptr; // the ZV_Get or login child whose text is read
    unsigned seen = 0;            // fields given, one bit each
    size_t headerDepth = 0;       // inside SOAP-ENV:Header: everything is skipped

    void fail(const std::string &why)
    {
        // The first reason wins: expat can still deliver some callbacks after XML_StopParser, and
        // a later complaint must not replace the real cause. XML_FALSE makes the stop final, so
        // XML_Parse returns an error.
        if (reason.empty()) reason = why;
        XML_StopParser(parser, XML_FALSE);
    }

    void start(const char *name)
    {
        std::string_view local = localName(name);
        size_t depth = path.size();
        // Pushed before any check, skipped header elements included, because end() pops once for
        // each closing tag.
        path.emplace_back(local);
        if (headerDepth != 0) return;
        if (depth == 0) {
            if (local != "Envelope") fail("the document is no SOAP envelope");
            return;
        }
        if (depth == 1) {
            if (local == "Header") {
                // The Header is already on path, so this is 2, and end() finds the same size when
                // the Header itself closes.
                headerDepth = path.size();
                return;
            }
            if (local != "Body") fail("unexpected element " + std::string(local) + " in the envelope");
            return;
        }
        if (depth == 2) {
            // The flag is kept for the whole document, so a second request is refused even when it
            // sits in another Body.
            if (sawBodyChild) return fail("more than one request in the body");
            sawBodyChild = true;
            if (local == "login") {
                out->kind = SoapKind::Login;
            } else if (local == "ZV_Get") {
                out->kind = SoapKind::Get;
            } else if (local == "request") {
                inRequestWrapper = true;
            } else {
                fail("unknown request " + std::string(local));
            }
            return;
        }
        if (depth == 3 && inRequestWrapper) {
            if (local != "ZV_Get") return fail("unexpected element " + std::string(local) + " in request");
            // Bit 0x100 marks the wrapped ZV_Get, clear of the field bits 1, 2, 4 and 8.
            // readSoapRequest tests it to refuse an empty wrapper.
            if (seen & 0x100) return fail("more than one ZV_Get in request");
            seen |= 0x100;
            out->kind = SoapKind::Get;
            return;
        }
        // An element inside a field is refused here too, so field text is plain character data.
        size_t fieldDepth = inRequestWrapper ? 4 : 3;
        if (depth != fieldDepth || field != nullptr) return fail("unexpected element " + std::string(local));
        static const char *const kGetFields[] = {"userid", "password", "table", "sql"};
        static const char *const kLoginFields[] = {"userid", "password"};
        bool login = out->kind == SoapKind::Login;
        // The order must match both name tables, since one index picks the name, the target and
        // the seen bit. The login names are the first two of the ZV_Get names, so userid is bit 1
        // and sql bit 8 in either case.
        std::string *targets[] = {&out->userid, &out->password, &out->table, &out->sql};
        size_t n = login ? 2 : 4;
        for (size_t i = 0; i < n; ++i) {
            if (local != (login ? kLoginFields[i] : kGetFields[i])) continue;
            if (seen & (1u << i)) return fail("element " + std::string(local) + " given twice");
            seen |= 1u << i;
            field = targets[i];
            return;
        }
        fail("unknown element " + std::string(local) + (login ? " in login" : " in ZV_Get"));
    }

    void end()
    {
        // Compared before the pop: nested header elements close at a greater depth and leave the
        // skipping on.
        if (headerDepth != 0 && path.size() == headerDepth) headerDepth = 0;
        path.pop_back();
        field = nullptr;
    }

    void text(const char *s, int len)
    {
        if (headerDepth != 0) return;
        if (field != nullptr) {
            // Appended, not assigned, because expat may hand over one run of text in several
            // calls, for instance around line ends and entities.
            field->append(s, static_cast<size_t>(len));
            return;
        }
        for (int i = 0; i < len; ++i)
            if (s[i] != ' ' && s[i] != '\t' && s[i] != '\r' && s[i] != '\n')
                return fail("text outside the request's fields");
    }
};

void XMLCALL onStart(void *user, const char *name, const char **) { static_cast<Reader *>(user)->start(name); }
void XMLCALL onEnd(void *user, const char *) { static_cast<Reader *>(user)->end(); }
void XMLCALL onText(void *user, const char *s, int len) { static_cast<Reader *>(user)->text(s, len); }
void XMLCALL onDoctype(void *user, const char *, const char *, const char *, int)
{
    // Expat calls this before it reads the internal subset, so parsing stops ahead of any entity
    // declarations.
    static_cast<Reader *>(user)->fail("a document type declaration is not taken");
}

struct ParserFree {
    void operator()(XML_Parser p) const { XML_ParserFree(p); }
};

} // namespace

// Returns true only for a complete request; on false, reason is set and out may be partly filled.
// Structure is checked during the parse, required fields after it.
bool readSoapRequest(std::string_view text, SoapRequest &out, std::string &reason)
{
    out = SoapRequest{};
    // The encoding named here overrides the one in the document's XML declaration.
    std::unique_ptr<std::remove_pointer_t<XML_Parser>, ParserFree> parser(XML_ParserCreate("UTF-8"));
    if (!parser) {
        reason = "no memory for the XML parser";
        return false;
    }
    Reader r;
    r.parser = parser.get();
    r.out = &out;
    XML_SetUserData(parser.get(), &r);
    XML_SetElementHandler(parser.get(), onStart, onEnd);
    XML_SetCharacterDataHandler(parser.get(), onText);
    XML_SetStartDoctypeDeclHandler(parser.get(), onDoctype);
    // The text is parsed in pieces that fit expat's int lengths.
    size_t at = 0;
    bool ok = true;
    // The body runs at least once, so an empty text still reaches expat as a final piece and is
    // reported as malformed. A text of 2^30 + 5 bytes goes in as 2^30 bytes, then 5 marked last.
    do {
        size_t n = text.size() - at < (1u << 30) ? text.size() - at : (1u << 30);
        bool last = at + n == text.size();
        if (XML_Parse(parser.get(), text.data() + at, static_cast<int>(n), last ? XML_TRUE : XML_FALSE) != XML_STATUS_OK) {
            ok = false;
            break;
        }
        at += n;
    } while (at < text.size());
    if (!ok) {
        // A stop made by fail() would show up in expat's code only as an aborted parse, so the
        // reader's own reason goes first.
        reason = !r.reason.empty() ? r.reason
                                   : std::string("malformed XML: ") + XML_ErrorString(XML_GetErrorCode(parser.get())) +
                                         " at line " + std::to_string(XML_GetCurrentLineNumber(parser.get()));
        return false;
    }
    if (!r.sawBodyChild) {
        reason = "the envelope holds no request";
        return false;
    }
    if (r.inRequestWrapper && !(r.seen & 0x100)) {
        reason = "request holds no ZV_Get";
        return false;
    }
    // The userid must be present and not empty. A missing password or table passes and leaves its
    // string empty.
    if (!(r.seen & 1) || out.userid.empty()) {
        reason = "no userid given";
        return false;
    }
    // Only the presence of sql is tested; an empty sql element passes.
    if (out.kind == SoapKind::Get && !(r.seen & 8)) {
        reason = "no sql given";
        return false;
    }
    return true;
}

namespace {

// The length of the character XML 1.0 carries at text[i], or 0.
size_t carriedLength(std::string_view text, size_t i)
{
    unsigned char c = static_cast<unsigned char>(text[i]);
    if (c < 0x80) return c >= 0x20 || c == '\t' || c == '\n' || c == '\r' ? 1 : 0;
    // Lead bytes 0xC0 and 0xC1 could only begin overlong two-byte forms, so they yield 0, as do
    // stray continuation bytes.
    size_t n = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC2 ? 2 : 0;
    if (n == 0 || c > 0xF4 || i + n > text.size()) return 0;
    // The mask keeps the payload bits of the lead byte: 0x1F, 0x0F or 0x07 for 2, 3 or 4 bytes. E2
    // 82 AC gives 0x2, then 0x82, then 0x20AC.
    uint32_t cp = c & (0x7F >> n);
    for (size_t k = 1; k < n; ++k) {
        unsigned char d = static_cast<unsigned char>(text[i + k]);
        if ((d & 0xC0) != 0x80) return 0;
        cp = (cp << 6) | (d & 0x3F);
    }
    // Overlong forms, surrogates, the two non-characters and beyond U+10FFFF.
    if ((n == 3 && cp < 0x800) || (n == 4 && (cp < 0x10000 || cp > 0x10FFFF))) return 0;
    if ((cp >= 0xD800 && cp <= 0xDFFF) || cp == 0xFFFE || cp == 0xFFFF) return 0;
    return n;
}

} // namespace

// Gives the offset of the first byte that xmlEscape would have to replace, or npos when the whole
// text can be carried. Both walk the text with carriedLength, so they agree.
size_t xmlUncarried(std::string_view text)
{
    for (size_t i = 0; i < text.size();) {
        size_t n = carriedLength(text, i);
        if (n == 0) return i;
        i += n;
    }
    return std::string_view::npos;
}

std::string xmlEscape(std::string_view text)
{
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size();) {
        size_t n = carriedLength(text, i);
        if (n == 0) {
            out += "\xEF\xBF\xBD"; // U+FFFD in place of the byte
            // Only one byte is skipped, so reading resumes at the very next one. A text ending in
            // the cut-off sequence E2 82 yields two replacement characters.
            ++i;
            continue;
        }
        // Multi-byte characters are copied whole; the characters that need escaping are all single
        // bytes.
        if (n > 1) {
            out.append(text.substr(i, n));
            i += n;
            continue;
        }
        char c = text[i++];
        switch (c) {
        case '&': out += "&amp;"; break;
        case '<': out += "&lt;"; break;
        case '>': out += "&gt;"; break;
        case '"': out += "&quot;"; break;
        case '\'': out += "&apos;"; break;
        case '\r': out += "&#13;"; break; // kept: a parser would read a bare one as a line feed
        default: out += c;
        }
    }
    return out;
}

} // namespace hub
