// Relative-path clean-up of the transfer service: any name from the wire.  The clean path is
// never longer than its input, never starts with a separator, and holds no "." or ".."
// component: it cannot leave the depot.
#include "xfr_buff.h"

#include <stdint.h>
#include <string.h>

#include <cstdlib>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size >= 4096) return 0;
    std::string in(reinterpret_cast<const char *>(data), size);
    in = in.c_str(); // as a routine reads it: up to the first NUL
    std::vector<char> out(4096, '\0');
    if (xfr_cleanup_rel_path(in.c_str(), out.data()) != 0) std::abort();
    std::string clean(out.data());
    if (clean.size() > in.size()) std::abort();
    if (!clean.empty() && clean[0] == '/') std::abort();
    size_t start = 0;
    while (start <= clean.size()) {
        size_t end = clean.find('/', start);
        if (end == std::string::npos) end = clean.size();
        std::string part = clean.substr(start, end - start);
        if (part == "." || part == "..") std::abort();
        if (part.find('\\') != std::string::npos) std::abort();
        start = end + 1;
    }
    return 0;
}
