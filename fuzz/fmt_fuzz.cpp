// The .fmt reader on arbitrary file texts: every text is read into a fresh configuration, and
// each format built is walked (parts, joined pattern, effective slots, look-ups through the
// superclass chain) before it is freed.
//
// A fuzzer stays off the network: the DEFAULT slot "origin" resolves the host name, so the
// word is renamed before the read (it still builds an unknown DEFAULT slot), and no .conf
// settings are given (so "fqhostname" asks no resolver either).
#include "rwgformatreader.h"
#include "test/rwgformat_test_util.h"
#include "ywn.h"

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace {

size_t walk(const RWGFormatNode *node) {
    size_t seen = 0;
    for (int i = 0; i < node->getNumExpressionParts(); ++i) seen += strlen(node->getExpressionPart(i));
    char *joined = node->getExpressionString();
    seen += strlen(joined);
    free(joined);
    if (node->getRegex()) seen += strlen(node->getRegex());
    std::unique_ptr<List> slots(node->getSlots());
    for (int i = 0; i < slots->getCount(); ++i) {
        const auto *slot = static_cast<const RWGSlot *>(slots->get(i));
        if (node->getSlot(slot->getName()) == nullptr) __builtin_trap(); // an effective slot is found by name
        if (slot->getValue()) seen += strlen(slot->getValue());
        if (slot->getPrintfVars()) seen += static_cast<size_t>(slot->getPrintfVars()->getCount());
    }
    return seen;
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    // Every error of a read is traced whatever the settings: keep them out of the output.
    TRC1_Set("ERROR > /dev/null");
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    std::string text(reinterpret_cast<const char *>(data), size);
    for (size_t at = text.find("origin"); at != std::string::npos; at = text.find("origin", at + 1)) text[at] = 'O';
    CollectedFormats formats;
    std::vector<FormatFileError> errors;
    const int result = ReadFmtText(text, "fuzz.fmt", &formats, nullptr, &errors);
    if (result != (errors.empty() ? 0 : 1)) __builtin_trap(); // the result says whether an error was reported
    volatile size_t sink = 0;
    for (auto &node : formats.nodes) sink = sink + walk(node.get());
    return 0;
}
