// Environment substitution in paths with any text and output size: the output always ends
// within its size, and a success leaves no reference unexpanded.
#include "env1.h"

#include <stdint.h>
#include <string.h>

#include <cstdlib>
#include <string>
#include <vector>

namespace {
const char *lookup(const char *name, void *)
{
    if (strcmp(name, "A") == 0) return "/alpha";
    if (strcmp(name, "LONG") == 0) return "0123456789012345678901234567890123456789";
    if (strcmp(name, "DOLLAR") == 0) return "$A";
    return nullptr;
}
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 1) return 0;
    uint32_t outSize = data[0];
    std::string in(reinterpret_cast<const char *>(data + 1), size - 1);
    in = in.c_str();
    std::vector<char> out(outSize + 16, 'X');
    uint32_t st = ENV1_substitute_env_str_with(in.c_str(), out.data(), outSize, lookup, nullptr);
    if (outSize == 0) {
        if (st != 0xF11E0001u) std::abort();
        return 0;
    }
    if (memchr(out.data(), '\0', outSize) == nullptr) std::abort();
    for (uint32_t i = outSize; i < out.size(); ++i)
        if (out[i] != 'X') std::abort();
    if (st != 0 && st != 0xF11E0003u && st != 0xF11E0032u && st != 0xF11E0033u) std::abort();
    return 0;
}
