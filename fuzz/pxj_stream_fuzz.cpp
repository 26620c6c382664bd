// Feeds arbitrary bytes to the configuration stream reader.  A stream that reads must
// write back to a stream that reads to the same model and the same text.
#include "pxj_config.h"
#include "ywn.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

// Faults are traced as errors; a trace line per input would only slow the run.
extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    TRC1_Set("NONE");
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    const std::string input(reinterpret_cast<const char *>(data), size);
    PXJ::AgentConfig config;
    if (!PXJ::ConfigParser::parseConfigFromStream(input, &config)) return 0;

    std::string written;
    if (!PXJ::ConfigWriter(true).writeStream(&config, written)) abort();
    PXJ::AgentConfig again;
    std::string error;
    if (!PXJ::ConfigParser::parseConfigFromStream(written, &again, &error)) abort();
    std::string rewritten;
    PXJ::ConfigWriter(true).writeStream(&again, rewritten);
    if (rewritten != written) abort();
    return 0;
}
