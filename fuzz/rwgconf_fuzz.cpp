// The .conf road on arbitrary inputs: an input is a .conf text and a .fmt text, split at the
// first line "%%FMT%%".  Both are written to files; the test event-integration client reads
// the .conf for the emitter, RWGConfig reads its keys and the .fmt, and the generated
// metafile goes to the log engine's own reader.  Besides crashes it checks that a metafile the
// engine refuses is refused for a named line (a REGEX format PCRE2 refuses, say), never for a
// missing //NAME line, and that an accepted one names the group's table.
//
// A fuzzer stays off the network and its run bounded: the DEFAULT slot "origin" (host name
// look-up) and the keys NumAdditionalServers (a temporary .conf per server) and AutoInitSyslog
// are renamed before the files are written.
#include "fuzz_scratch.h"
#include "logmetafile.h"
#include "nvqemitter.h"
#include "rwgconfig.h"
#include "startup.h"
#include "ywn.h"

#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

namespace {

constexpr size_t kMaxInput = 8192;
std::string folder;

void writeText(const std::string &path, const std::string &text) {
    FILE *out = fopen(path.c_str(), "wb");
    if (!out) fuzzscratch::abortRun();
    fwrite(text.data(), 1, text.size(), out);
    fclose(out);
}

void rename(std::string &text, const std::string &word) {
    for (size_t at = text.find(word); at != std::string::npos; at = text.find(word, at + 1)) text[at] = 'X';
}

void fail(const char *what, const std::string &detail) {
    fprintf(stderr, "%s: %s\n", what, detail.c_str());
    fuzzscratch::abortRun();
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    // The format reader traces every error whatever the settings: keep them out of the output.
    TRC1_Set("ERROR > /dev/null");
    folder = fuzzscratch::folder();
    setenv("ZVAFX_LOG_PATH", folder.c_str(), 1);
    setenv("VEV_DP_NVQ_SHUTDOWN_WAIT_TIME", "5", 1);
    instanceName = ZRB::String("fuzz");
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size > kMaxInput) return 0;
    std::string input(reinterpret_cast<const char *>(data), size);
    std::string conf = input, fmt;
    const std::string marker = "%%FMT%%\n";
    if (const size_t at = input.find(marker); at != std::string::npos) {
        conf = input.substr(0, at);
        fmt = input.substr(at + marker.size());
    }
    rename(conf, "NumAdditionalServers");
    rename(conf, "AutoInitSyslog");
    rename(conf, "TestEventFile");
    rename(fmt, "origin");
    const std::string confPath = folder + "/fuzz.conf", fmtPath = folder + "/fuzz.fmt";
    writeText(confPath, conf);
    writeText(fmtPath, fmt);
    auto emitter = std::make_unique<NVQEmitter>(confPath.c_str());
    if (emitter->getError() != 0) return 0; // the client refused the .conf
    RWGConfig config(emitter.get(), confPath.c_str(), fmtPath.c_str(), "ZZ", "FuzzLog", 0);
    if (config.getError() != 0 && config.getError() != RWGConfig::kFormatFileNotOpened &&
        config.getError() != RWGConfig::kFormatFileNotParsed)
        fail("configuration error", std::to_string(config.getError()));
    for (int i = 0; i < config.getFormatCount(); ++i)
        if (!config.getFormat(i)) fail("format missing", std::to_string(i));
    char *text = config.mdlStream();
    if (!text) fail("no metafile", "");
    const std::string metafile = text;
    free(text);
    const wpalog::MetafileResult read = wpalog::readMetafile(metafile);
    if (!read.ok()) {
        if (read.error.rfind("line ", 0) != 0) fail("refusal names no line", read.error + "\n" + metafile);
        return 0;
    }
    if (read.table->name != "FuzzLog") fail("table name", read.table->name + "\n" + metafile);
    return 0;
}
