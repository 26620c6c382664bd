// The host's message-spec reader and renderer over arbitrary texts, with the escaping's round
// trip: parameters (lines of the input) escaped with escapeStringForMSN and written into a
// spec come back whole, so long as none but the first begins with '@' and none is empty.
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>

#include <string>
#include <vector>

#include "ycx_internal.h"

namespace {

[[noreturn]] void broken(const char *what, const std::string &spec) {
    fprintf(stderr, "ycx_spec_fuzz: %s: %s\n", what, spec.c_str());
    abort();
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    setenv("QVXCTL_MSG_DIR", PROJECT_SOURCE_DIR "/platform/ycx/msg", 1);
    setenv("YWN_TRC1", "NONE", 1);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    std::string text(reinterpret_cast<const char *>(data), size);
    ycx::Spec spec;
    ycx::parseSpec(text, spec);
    ycx::renderSpec(text, "runremote");

    std::vector<std::string> values;
    size_t start = 0;
    while (start <= text.size() && values.size() < 12) {
        size_t end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        values.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    std::string built = "000I@S@" + std::to_string(values.size());
    bool roundTrip = true;
    for (size_t i = 0; i < values.size(); ++i) {
        const std::string &v = values[i];
        if (v.find('\0') != std::string::npos) return 0;
        if (v.empty() || (i > 0 && v[0] == '@')) roundTrip = false;
        std::vector<char> buffer(2 * v.size() + 10);
        char *out = buffer.data();
        if (escapeStringForMSN(v.c_str(), &out) != 0) broken("escape failed", v);
        built += "@" + std::string(out);
    }
    if (values.size() == 1) built += "@";
    if (!ycx::parseSpec(built, spec)) broken("a built spec does not parse", built);
    if (roundTrip && spec.parameters != values) broken("parameters changed", built);
    return 0;
}
