// The log engine's metafile reader on any text; every metafile it accepts is built into a
// matcher and run over a few fixed records, each decoded first as the engine decodes it.
// Besides crashes it checks that an accepted table has a name of at most 32 bytes, that a
// refusal names a line or the missing //NAME, and that a match gives one value per attribute.
//
// A table with a //RECORDSET line also joins log lines into records: the bytes after the
// input's first NUL (else a fixed text) are split into lines as the reader splits them and fed
// to the record assembler one by one.  Every line must go out in exactly one record, in order,
// within the line and byte bounds, and the records must be those the rule gives when every
// line is known from the start (the end expression matched without partial matching over each
// record's whole window): what the assembler decided early, it decided right.
#include "logmatch.h"
#include "logmetafile.h"
#include "logrecords.h"

#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <algorithm>
#include <string>
#include <string_view>
#include <vector>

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

constexpr std::string_view kLog = "BEGIN\nw1\nplain\r\nx ERROR:\none\ntwo\nBEGIN\r\nBEGIN\nw2 \n"
                                  "at A.b\n  line 3\nEND\n\n caf\xC3\xA9\xFF\nBEGIN\nlast";
// Small, so that the byte bound is reached.
constexpr size_t kFuzzRecordBytes = 96;

struct Line {
    std::string raw;     // without its line end
    std::string lineEnd; // "\n", "\r\n" or "" for the last
    std::string text;    // decoded
};

// The lines as the reader makes them: split at LF, a CR before it part of the line end, each
// cut to the byte bound.
std::vector<Line> splitLog(std::string_view log, wpalog::TextDecoder &decoder) {
    std::vector<Line> lines;
    while (!log.empty()) {
        const size_t end = log.find('\n');
        Line line;
        line.raw = std::string(log.substr(0, end));
        line.lineEnd = end == std::string_view::npos ? "" : "\n";
        log.remove_prefix(end == std::string_view::npos ? log.size() : end + 1);
        if (!line.raw.empty() && line.raw.back() == '\r') {
            line.raw.pop_back();
            if (!line.lineEnd.empty()) line.lineEnd = "\r\n";
        }
        wpalog::cutToCharacterBoundary(line.raw, kFuzzRecordBytes - line.lineEnd.size());
        decoder.decode(line.raw, line.text);
        lines.push_back(std::move(line));
    }
    return lines;
}

struct Out {
    std::string raw;
    int lines;
    bool failed;
};

// How many lines the record that starts at line `from` takes when every line is known: the
// end expression over the record's whole window, without partial matching.  0 when PCRE2
// fails (a match limit): the comparison is then left out.
size_t recordAt(pcre2_code *code, pcre2_match_data *data, const std::vector<Line> &lines, size_t from,
                size_t maximumLines) {
    std::string text;
    std::vector<size_t> ends;
    size_t bytes = 0;
    for (size_t i = from; i < lines.size() && ends.size() < maximumLines; ++i) {
        const size_t lineBytes = lines[i].raw.size() + lines[i].lineEnd.size();
        if (!ends.empty() && bytes + lineBytes > kFuzzRecordBytes) break;
        bytes += lineBytes;
        text += lines[i].text + "\n";
        ends.push_back(text.size());
    }
    const int rc = pcre2_match(code, reinterpret_cast<PCRE2_SPTR>(text.data()), text.size(), 0, 0, data, nullptr);
    if (rc == PCRE2_ERROR_NOMATCH) return ends.size();
    if (rc < 0) return 0;
    const PCRE2_SIZE *ovector = pcre2_get_ovector_pointer(data);
    const size_t end = std::max(ovector[0], ovector[1]);
    const size_t where = end > ovector[0] ? end - 1 : end;
    const size_t line = static_cast<size_t>(std::upper_bound(ends.begin(), ends.end(), where) - ends.begin());
    return std::min(line + 1, ends.size());
}

void checkRecords(const wpalog::TableSpec &table, std::string_view log, wpalog::TextDecoder &decoder,
                  wpalog::RecordMatcher &matcher, wpalog::MatchScratch &scratch) {
    std::vector<Out> out;
    std::vector<std::string> values;
    std::string error;
    auto assembler = wpalog::RecordAssembler::open(
        table.recordSetEnd, table.recordSetLines, kFuzzRecordBytes,
        [&](const wpalog::AssembledRecord &record) {
            out.push_back({std::string(record.raw), record.lines, record.endError != nullptr});
            matcher.match(record.text, values, scratch);
        },
        error);
    if (!assembler) fail("accepted //RECORDSET expression does not compile", error);
    const std::vector<Line> lines = splitLog(log, decoder);
    for (size_t i = 0; i < lines.size(); ++i)
        assembler->addLine(lines[i].raw, decoder.decode(lines[i].raw), lines[i].lineEnd, static_cast<long long>(i + 1));
    assembler->finish();
    if (assembler->holding()) fail("lines held after finish", std::to_string(lines.size()));
    const size_t maximumLines = static_cast<size_t>(std::clamp(table.recordSetLines, 1, wpalog::kRecordLineLimit));
    pcre2_match_data *data = nullptr;
    int compileError = 0;
    PCRE2_SIZE offset = 0;
    pcre2_code *code = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(table.recordSetEnd.data()), table.recordSetEnd.size(),
                                     PCRE2_UTF | PCRE2_ALT_CIRCUMFLEX, // as the assembler compiles it
                         &compileError, &offset, nullptr);
    if (code) {
        pcre2_jit_compile(code, PCRE2_JIT_COMPLETE);
        data = pcre2_match_data_create_from_pattern(code, nullptr);
    }
    bool compare = code != nullptr && data != nullptr;
    size_t next = 0;
    for (const Out &record : out) {
        if (record.lines < 1 || static_cast<size_t>(record.lines) > maximumLines || next + record.lines > lines.size())
            fail("record line count", std::to_string(record.lines));
        std::string raw;
        for (int i = 0; i < record.lines; ++i) raw += lines[next + i].raw + lines[next + i].lineEnd;
        raw.resize(raw.size() - lines[next + record.lines - 1].lineEnd.size());
        if (record.raw != raw) fail("record bytes are not its lines", record.raw);
        if (raw.size() > kFuzzRecordBytes) fail("record past the byte bound", raw);
        if (record.failed) compare = false;
        if (compare) {
            const size_t wanted = recordAt(code, data, lines, next, maximumLines);
            if (wanted == 0) compare = false;
            else if (wanted != static_cast<size_t>(record.lines))
                fail("record differs from the whole-data rule",
                     "line " + std::to_string(next + 1) + ": " + std::to_string(record.lines) + " lines, not " +
                         std::to_string(wanted));
        }
        next += record.lines;
    }
    if (next != lines.size()) fail("lines lost", std::to_string(lines.size() - next));
    pcre2_match_data_free(data);
    pcre2_code_free(code);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size > kMaxMetafile) return 0;
    std::string_view text(reinterpret_cast<const char *>(data), size);
    std::string_view log = kLog;
    if (const size_t nul = text.find('\0'); nul != std::string_view::npos) {
        log = text.substr(nul + 1);
        text = text.substr(0, nul);
    }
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
    if (table.recordSetLines > 0) checkRecords(table, log, *decoder, *matcher, scratch);
    if (matcher->statistics().size() > 0 && matcher->statistics()[0].tries == 0 && !table.attributes.empty() &&
        table.attributes[0].hasFilter && !table.attributes[0].filters.empty())
        fail("first filter never tried", table.attributes[0].filters[0].regex);
    return 0;
}
