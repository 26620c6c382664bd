// Feeds arbitrary bytes to the date-text converters.  The whole input is read as a free-form
// date; when it holds a newline, the bytes before the first one are also a pattern for the
// bytes after it.  Every text lies in a heap block of exactly its size, so any read outside
// it is caught, and every stamp must be 16 digits: no field may grow past its places.
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <memory>
#include <string>

#include "datetime.h"

namespace {

[[noreturn]] void broken(const char *what, const char *stamp) {
    fprintf(stderr, "datetime_fuzz: %s [%s]\n", what, stamp ? stamp : "(null)");
    abort();
}

// A NUL-terminated copy of bytes up to the first NUL, in a block of exactly that size.
std::unique_ptr<char[]> heapText(const uint8_t *data, size_t size) {
    const void *nul = memchr(data, 0, size);
    const size_t length = nul ? static_cast<size_t>(static_cast<const uint8_t *>(nul) - data) : size;
    std::unique_ptr<char[]> text(new char[length + 1]);
    memcpy(text.get(), data, length);
    text[length] = '\0';
    return text;
}

void check(char *stamp) {
    std::unique_ptr<char[]> owned(stamp);
    if (stamp == nullptr) broken("no stamp for a text", stamp);
    for (int i = 0; i < 16; ++i) {
        if (stamp[i] < '0' || stamp[i] > '9') broken("stamp is not 16 digits", stamp);
    }
    if (stamp[16] != '\0') broken("stamp is longer than 16 characters", stamp);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    const std::unique_ptr<char[]> whole = heapText(data, size);
    check(DateTimeText::ConvertStringToBrenlowTime(whole.get()));
    const int month = DateTimeText::LookUpMonthByString(whole.get());
    if (month < 0 || month > 12) broken("month number out of range", whole.get());

    const void *newline = memchr(data, '\n', size);
    if (newline != nullptr) {
        const size_t patternLength = static_cast<size_t>(static_cast<const uint8_t *>(newline) - data);
        const std::unique_ptr<char[]> pattern = heapText(data, patternLength);
        const std::unique_ptr<char[]> text = heapText(data + patternLength + 1, size - patternLength - 1);
        const std::string before(text.get());
        check(DateTimeText::ConvertFormattedStringToBrenlowTime(text.get(), pattern.get()));
        if (before != text.get()) broken("the caller's text was changed", text.get());
    }
    return 0;
}
