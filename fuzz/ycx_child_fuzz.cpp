// The host's reader of a child element's value over arbitrary answers: 0 with a text or none,
// any other result with none; a text only from an answer that names both elements.
#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <string>

#include "ycx61.h"

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    setenv("YWN_TRC1", "NONE", 1);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    std::string answer(reinterpret_cast<const char *>(data), size);
    char *value = reinterpret_cast<char *>(1);
    int result = parseChildValueFromSoapResponse("HOSTADDR", "NM", answer.c_str(), &value);
    if (result != 0) {
        if (value != nullptr) abort();
        return 0;
    }
    if (!value) return 0;
    // A child was found: the answer names both elements.
    free(value);
    if (answer.find("HOSTADDR") == std::string::npos || answer.find("NM") == std::string::npos) abort();
    return 0;
}
