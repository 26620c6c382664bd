// Feeds arbitrary bytes, split at NUL bytes into arguments, to the tool's option scan.
#include "xc_options.h"
#include "xc_util.h"
#include "ywn.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

// Each run turns the input into an argument vector behind a fixed program name and scans it into
// fresh options.
extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    TRC1_Set("NONE");
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    std::vector<std::string> args{"xmlconfigtool"};
    std::string current;
    for (size_t i = 0; i < size; ++i) {
        if (data[i] == 0) {
            args.push_back(current);
            current.clear();
        } else {
            current.push_back(static_cast<char>(data[i]));
        }
    }
    args.push_back(current);
    // The program name counts towards the 16, leaving at most 15 arguments from the input.
    if (args.size() > 16) args.resize(16);
    std::vector<char *> argv;
    // These pointers go into the strings of args, which must not change from here on.
    for (std::string &a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    XcOptions options;
    std::string message;
    xcScanOptions(static_cast<int>(args.size()), argv.data(), options, message);
    // This static outlives the run, so it is reset for the next input.
    XcUtil::configPath = PXJ::String();
    return 0;
}
