// The log engine's metafile reader on any text; every metafile it accepts is built into a
// matcher and run over a few fixed records, each decoded first as the engine decodes it.
// Besides crashes it checks that an accepted table has a name of at most 32 bytes, that a
// refusal names a line or the missing //NAME, and that a match gives one value per attribute.
#include "logmatch.h"
#include "logmetafile.h"

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

namespace {

// Longer texts only make the expressions slower, not the reader's paths richer.
constexpr size_t kMaxMetafile = 4096;

const std::string_view kRecords[] = {
    "ERROR disk full",
    "  WARN code=42 user=bob\t",
    "",
    "caf\xC3\xA9 \xE6\x97\xA5\xE6\x9C\xAC ERROR",
    std::string_view("nul\0byte \xFF\xC3", 11),
};

void fail(const char *what, const std::string &detail) {
    fprintf(stderr, "%s: %s\n", what, detail.c_str());
    abort();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size > kMaxMetafile) return 0;
    const std::string_view text(reinterpret_cast<const char *>(data), size);
    const wpalog::MetafileResult result = wpalog::readMetafile(text);
    if (!result.ok()) {
        if (result.error.rfind("line ", 0) != 0 && result.error.rfind("no //NAME line", 0) != 0)
            fail("refusal names no line", result.error);
        return 0;
    }
    const wpalog::TableSpec &table = *result.table;
    if (table.name.empty() || table.name.size() > wpalog::kTableNameLimit) fail("table name", table.name);
    std::string error;
    std::unique_ptr<wpalog::RecordMatcher> matcher = wpalog::RecordMatcher::build(table, error);
    if (!matcher) fail("accepted metafile does not build", error);
    std::unique_ptr<wpalog::TextDecoder> decoder = wpalog::TextDecoder::open("", error);
    wpalog::MatchScratch scratch;
    std::vector<std::string> values;
    std::string record;
    for (std::string_view raw : kRecords) {
        decoder->decode(raw, record);
        if (matcher->match(record, values, scratch)) {
            if (values.size() != table.attributes.size()) fail("value count", std::to_string(values.size()));
            for (std::string &value : values) wpalog::cutToCharacterBoundary(value, table.maximumAttributeSize);
        }
    }
    if (matcher->statistics().size() > 0 && matcher->statistics()[0].tries == 0 && !table.attributes.empty() &&
        table.attributes[0].hasFilter && !table.attributes[0].filters.empty())
        fail("first filter never tried", table.attributes[0].filters[0].regex);
    return 0;
}
