// Feeds arbitrary bytes as a configuration stream to the -g transformation.
#include "pxj_string.h"
#include "xc_stream.h"
#include "ywn.h"

#include <cstddef>
#include <cstdint>
#include <string>

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    TRC1_Set("NONE");
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    std::string text(reinterpret_cast<const char *>(data), size);
    transformStr(PXJ::String::fromUTF8(text));
    return 0;
}
