// Formats arbitrary values by arbitrary DISPLAY-HINTs.  The input is the hint, a NUL, then
// the value; the value is handed over in a buffer of exactly its length, without a NUL, as
// a cell of a packed row would be, so any read past its length is caught.
#include "displayhint.h"
#include "ywn.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

// Malformed hints are traced as errors; a trace line per input would only slow the run.
extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    TRC1_Set("NONE");
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    const auto *text = reinterpret_cast<const char *>(data);
    const void *nul = memchr(text, '\0', size);
    const size_t hintSize = nul ? static_cast<size_t>(static_cast<const char *>(nul) - text) : size;
    const std::string hint(text, hintSize);
    const size_t valueSize = nul ? size - hintSize - 1 : 0;

    std::unique_ptr<char[]> value(new char[valueSize ? valueSize : 1]);
    if (valueSize) memcpy(value.get(), text + hintSize + 1, valueSize);

    char *formatted = DisplayHint::stringFromHint(hint.c_str(), value.get(), static_cast<int>(valueSize));
    if (formatted == nullptr) abort();
    free(formatted);

    int number = 0;
    memcpy(&number, value.get(), valueSize < sizeof number ? valueSize : sizeof number);
    formatted = DisplayHint::stringFromHint(hint.c_str(), number);
    if (formatted == nullptr) abort();
    free(formatted);
    return 0;
}
