// Escapes arbitrary texts as the agent writes attribute values and parses them back with the
// decoding parser: every escaped value parses, a second round gives the same value, and a
// text of valid UTF-8 without non-characters comes back unchanged.
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string>

#include "cpcxmlhandler.h"

namespace {

[[noreturn]] void broken(const char *what) {
    fprintf(stderr, "socketescape_fuzz: %s\n", what);
    abort();
}

// Valid UTF-8 (no overlong forms, surrogates or code points past U+10FFFF) without U+FFFE,
// U+FFFF and the code points that need more than one UTF-16 unit... these pass raw and
// come back too, so they are allowed.
bool plainUtf8(const std::string &text) {
    const unsigned char *p = reinterpret_cast<const unsigned char *>(text.data());
    const unsigned char *end = p + text.size();
    while (p < end) {
        unsigned c = *p, cp, min;
        int n;
        if (c < 0x80) {
            ++p;
            continue;
        } else if (c >= 0xC2 && c <= 0xDF) {
            n = 2, cp = c & 0x1F, min = 0x80;
        } else if (c >= 0xE0 && c <= 0xEF) {
            n = 3, cp = c & 0x0F, min = 0x800;
        } else if (c >= 0xF0 && c <= 0xF4) {
            n = 4, cp = c & 0x07, min = 0x10000;
        } else {
            return false;
        }
        if (end - p < n) return false;
        for (int i = 1; i < n; ++i) {
            if ((p[i] & 0xC0) != 0x80) return false;
            cp = (cp << 6) | (p[i] & 0x3F);
        }
        if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF) || cp == 0xFFFE || cp == 0xFFFF) return false;
        p += n;
    }
    return true;
}

// The value the decoding parser reads from the escaped text.
std::string roundTrip(const std::string &text, bool xml11) {
    std::string line = "<socketData><attrGroup name=\"G\"/><in><a v=\"";
    cpc::appendEscaped(line, text.c_str(), xml11);
    line += "\"/></in></socketData>";
    CPCDataResponseXMLHandler record;
    DecodingParser parser(&record);
    if (!parser.parse(line.data())) broken("an escaped value does not parse");
    List *rows = record.getInstanceList();
    if (rows->getCount() != 1) broken("not one row");
    auto *row = static_cast<instance *>(rows->get(0));
    if (row->values->getCount() != 1) broken("not one value");
    return static_cast<instanceValue *>(row->values->get(0))->text;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    // A C string ends at its first NUL, as every value the agent writes does.
    std::string text(reinterpret_cast<const char *>(data), size);
    text.resize(strlen(text.c_str()));
    for (bool xml11 : {false, true}) {
        const std::string once = roundTrip(text, xml11);
        if (!plainUtf8(once)) broken("the value read back is not plain UTF-8");
        if (roundTrip(once, xml11) != once) broken("a second round changes the value");
        if (plainUtf8(text) && once != text) broken("a plain UTF-8 value changed");
    }
    char *escaped = nullptr;
    const bool control = substituteEntities(text.c_str(), &escaped);
    if (control && escaped == nullptr) broken("a control reference reported without a copy");
    if (escaped != nullptr && strchr(escaped, '<') != nullptr) broken("a raw < in an escaped value");
    free(escaped);
    return 0;
}
