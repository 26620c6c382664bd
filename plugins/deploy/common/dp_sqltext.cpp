// SQL literals and statements for the hub's XML request body.
#include "dp_sqltext.h"

#include <cstdint>

namespace deploy {

// Checks, quotes and encodes SQL for the XML body. A value is first quoted as an SQL literal and
// joins the raw statement; str() then encodes the whole statement once, so literals must not be
// XML-encoded beforehand.
bool xmlCarries(std::string_view text) {
    const auto *p = reinterpret_cast<const unsigned char *>(text.data());
    const unsigned char *end = p + text.size();
    while (p < end) {
        unsigned c = *p;
        if (c < 0x80) {
            if (c < 0x20 && c != '\t' && c != '\n' && c != '\r') return false;
            ++p;
            continue;
        }
        int more;
        uint32_t cp, min;
        if (c >= 0xC2 && c <= 0xDF) {
            more = 1, cp = c & 0x1F, min = 0x80;
        } else if (c >= 0xE0 && c <= 0xEF) {
            more = 2, cp = c & 0x0F, min = 0x800;
        } else if (c >= 0xF0 && c <= 0xF4) {
            more = 3, cp = c & 0x07, min = 0x10000;
        } else {
            return false;
        }
        // The distance to the end includes the lead byte, so a sequence with two continuation
        // bytes needs at least 3 bytes left; this check keeps the loop below inside the text.
        if (end - p <= more) return false;
        for (int i = 1; i <= more; ++i) {
            if ((p[i] & 0xC0) != 0x80) return false;
            cp = (cp << 6) | (p[i] & 0x3F);
        }
        // min rejects overlong forms: E0 80 80 decodes to 0, below 0x800. ED A0 80 decodes to the
        // surrogate D800 and is refused too.
        if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF) || cp == 0xFFFE || cp == 0xFFFF)
            return false;
        p += more + 1;
    }
    return true;
}

std::string sqlQuote(std::string_view value, char quote) {
    std::string out;
    out.reserve(value.size() + 2);
    out += quote;
    for (char c : value) {
        out += c;
        if (c == quote) out += c;
    }
    out += quote;
    return out;
}

bool xmlEncodeStatement(std::string_view statement, XmlPlace place, std::string &out) {
    // Checking before the first append is what leaves out unchanged on failure.
    if (!xmlCarries(statement)) return false;
    if (place == XmlPlace::Text) {
        for (char c : statement) {
            switch (c) {
            case '&': out += "&amp;"; break;
            case '<': out += "&lt;"; break;
            case '>': out += "&gt;"; break;
            case '\r': out += "&#13;"; break;
            default: out += c;
            }
        }
        return true;
    }
    out += "<![CDATA[";
    for (size_t i = 0; i < statement.size(); ++i) {
        char c = statement[i];
        // A character reference is not recognised inside CDATA, so the section is closed around it
        // and reopened.
        if (c == '\r') {
            // "a]]>b" ends up as "<![CDATA[a]]]]><![CDATA[>b]]>", which a parser joins back into
            // the original text.
            out += "]]>&#13;<![CDATA[";
        } else if (c == '>' && i >= 2 && statement[i - 1] == ']' && statement[i - 2] == ']') {
            // "]]" stays in the section it began in, ">" opens the next.
            out += "]]><![CDATA[>";
        } else {
            out += c;
        }
    }
    out += "]]>";
    return true;
}

std::string SqlStatement::str() const {
    std::string out;
    if (!xmlEncodeStatement(raw_, place_, out)) out.clear();
    return out;
}

} // namespace deploy
