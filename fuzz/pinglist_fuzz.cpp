// The line rules of the ping list files: any bytes, read as the files are read (pieces of at
// most 1023 characters, comments, carriage returns and line feeds, labels, node names with
// bracketed parts), and the configuration file's name resolution.
#include "pingfile.h"

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    std::string text(reinterpret_cast<const char *>(data), size);
    size_t at = 0;
    while (at < text.size()) {
        // fgets: up to a line feed or 1023 characters, stopping at nothing else.
        size_t end = text.find('\n', at);
        size_t length = end == std::string::npos ? text.size() - at : end - at + 1;
        if (length > 1023) length = 1023;
        char line[1024];
        memcpy(line, text.data() + at, length);
        line[length] = '\0';
        at += length;
        if (line[0] == '*') continue;
        removeCRandLF(line, 'B');
        if (!line[0]) continue;
        std::string path = createPathFromFile(line);
        if (path.size() > strlen(line)) __builtin_trap();
        std::vector<std::string> names;
        std::string label;
        if (PingDeviceFile::splitLine(line, names, &label)) {
            if (label.size() > 256) __builtin_trap();
        } else {
            for (const std::string &n : names)
                if (n.empty() || n.find(' ') != std::string::npos) __builtin_trap();
        }
    }
    return 0;
}
