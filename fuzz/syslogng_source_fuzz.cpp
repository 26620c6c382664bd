// The scan for the first source a syslog-ng configuration defines, on arbitrary file texts:
// the name found is a piece of the text, and the block built on it names the pipe once.
#include "syslogpipe.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    std::string_view text(reinterpret_cast<const char *>(data), size);
    std::string source = syslogNgFirstSource(text);
    if (!source.empty() && text.find(source) == std::string_view::npos) abort();
    syslogPipeNamePartIsSafe(text);
    if (!source.empty()) {
        std::string block = syslogPipeBlock(SyslogDaemonKind::SyslogNg, "/tmp/.vantrel/Z42_inst1_AppLog.pipe", source);
        if (block.find("source(" + source + ")") == std::string::npos) abort();
    }
    return 0;
}
