// Feeds arbitrary bytes as a message catalogue: every text goes through the escapes and
// the message formatter, with the other texts as arguments.
#include "fuzz_scratch.h"
#include "pxj_util.h"
#include "xc_message.h"
#include "ywn.h"

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <unistd.h>
#include <vector>

namespace {
std::string path;
}

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    TRC1_Set("NONE");
    path = fuzzscratch::file("catalogue.properties");
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    FILE *f = fopen(path.c_str(), "wb");
    if (!f) return 0;
    fwrite(data, 1, size, f);
    fclose(f);
    PXJ::ResourceBundle bundle(PXJ::String(path.c_str()), '#');
    PXJ::Array<PXJ::String> keys = bundle.getKeys();
    std::vector<PXJ::String> texts;
    Message *m = Message::getInstance();
    for (unsigned i = 0; i < keys.getSize(); ++i) {
        PXJ::String text;
        bundle.getValue(keys[i], text);
        texts.push_back(m->handleSpecialChars(text));
    }
    for (const PXJ::String &t : texts) {
        std::vector<PXJ::String> args(texts);
        MessageFormat::format(t, args);
        (void)t.c_str();
    }
    unlink(path.c_str());
    return 0;
}
