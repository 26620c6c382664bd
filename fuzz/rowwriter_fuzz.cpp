// Feeds arbitrary values to the framework row writers: texts from data providers, in the
// agent's code page or in UTF-8, and integers of any size, into columns of every type code
// and width.  Checks that a write never leaves its column and that a text column never ends
// in a UTF-8 character that the column cut short.
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string>

#include "metadata.h"
#include "utf8string.h"
#include "vyclientclass.h"

namespace {

constexpr int MARGIN = 16;
constexpr unsigned char CANARY = 0xA5;

[[noreturn]] void broken(const char *what) {
    fprintf(stderr, "rowwriter_fuzz: %s\n", what);
    abort();
}

// True when the column's last character is complete (or there are no multi-byte bytes at
// its end to judge).
bool endsWithACompleteCharacter(const unsigned char *column, int width) {
    int lead = width - 1;
    for (; lead >= 0; --lead) {
        if (column[lead] < 0x80) return true;
        if (column[lead] >= 0xC0) break;
    }
    if (lead < 0) return true;
    const unsigned char b = column[lead];
    const int length = b >= 0xFC ? 6 : b >= 0xF8 ? 5 : b >= 0xF0 ? 4 : b >= 0xE0 ? 3 : 2;
    return lead + length <= width;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 3) return 0;
    const int type = data[0] % 12;
    const int width = 1 + data[1] % 48;
    const int mode = data[2] % 6;
    data += 3;
    size -= 3;

    AttributeMeta attr;
    attr.setName(strdup("Fuzzed"));
    attr.setType(type);
    attr.setSize(width);
    attr.setRowOffset(MARGIN);

    unsigned char row[MARGIN + 48 + MARGIN];
    memset(row, CANARY, sizeof row);
    char *r = reinterpret_cast<char *>(row);

    int64_t number = 0;
    memcpy(&number, data, size < sizeof number ? size : sizeof number);
    const std::string text(reinterpret_cast<const char *>(data), size);
    bool checkUtf8End = false;
    switch (mode) {
    case 0:
        VYClientClass::putString(r, &attr, text.c_str(), false);
        break;
    case 1:
        VYClientClass::putString(r, &attr, text.c_str(), true);
        checkUtf8End = true;
        break;
    case 2: {
        UTF8String value;
        value.initFromUTF8String(text.data(), static_cast<int>(text.size()));
        VYClientClass::putUTF8String(r, &attr, &value);
        checkUtf8End = value.getLength() > width;
        break;
    }
    case 3:
        VYClientClass::putInt(r, &attr, static_cast<int32_t>(number));
        break;
    case 4:
        VYClientClass::putInt64(r, &attr, number);
        break;
    default:
        VYClientClass::putUInt64(r, &attr, static_cast<uint64_t>(number));
        break;
    }

    for (int i = 0; i < static_cast<int>(sizeof row); ++i) {
        if (i >= MARGIN && i < MARGIN + width) continue;
        if (row[i] != CANARY) broken("a write left its column");
    }
    if (checkUtf8End && !endsWithACompleteCharacter(row + MARGIN, width))
        broken("a text column ends in a cut UTF-8 character");
    return 0;
}
