// The log engine's record matcher and record decoder.
//
// RecordMatcher compiles every filter of a table (PCRE2, UTF-8, JIT where available) and
// turns one record into the values of the table's attribute lines.  TextDecoder turns the raw
// bytes of one record into valid UTF-8 for it.
#ifndef PLATFORM_WPA_LOGMATCH_H
#define PLATFORM_WPA_LOGMATCH_H

#include "logmetafile.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace wpalog {

// Why PCRE2 refuses an expression ("<pcre2 message> at offset N"), or nothing when it compiles.
std::optional<std::string> expressionError(std::string_view regex);

// Result_Type of a filter's statistics: how the filter was written.
inline constexpr int32_t kResultTypeMatchRegEx = 0;
inline constexpr int32_t kResultTypeScanRegEx = 1;

// One filter's counters, as a snapshot.  Ticks are 100 ns of the time each try took on its
// thread (the time-stamp counter, else the monotonic clock).
struct FilterStatistics {
    std::string attributeName;
    int32_t filterNumber = 0; // 0-based position in its attribute's OR list
    std::string pattern;
    int32_t resultType = kResultTypeMatchRegEx;
    int64_t tries = 0;
    int64_t matched = 0;
    int64_t notMatched = 0;
    int64_t totalTicks = 0;
    int32_t minTicks = 0; // 0 before the first try
    int32_t maxTicks = 0;
    int64_t lastMatched = 0;    // seconds since the epoch, 0 never
    int64_t lastNotMatched = 0; // seconds since the epoch, 0 never
};

// Per-thread state of matching (PCRE2 match data).  One per calling thread; reusable for
// any matcher.
class MatchScratch {
public:
    MatchScratch();
    ~MatchScratch();
    MatchScratch(const MatchScratch &) = delete;
    MatchScratch &operator=(const MatchScratch &) = delete;

    struct Impl;
    Impl &impl() { return *impl_; }

private:
    std::unique_ptr<Impl> impl_;
};

// One record's text as TextDecoder gives it: valid UTF-8 without NUL bytes.  It views the raw
// bytes themselves when they needed no change, else the decoder's buffer, and lives until
// those bytes change or the decoder's next decode.
class DecodedText {
public:
    std::string_view text() const { return text_; }
    bool replaced() const { return replaced_; } // some bytes became U+FFFD

private:
    friend class TextDecoder;
    friend class RecordAssembler; // joins decoded lines, which stay valid
    DecodedText(std::string_view text, bool replaced) : text_(text), replaced_(replaced) {}
    std::string_view text_;
    bool replaced_;
};

// Texts one of which every line matching a filter holds, for a search over many lines at once:
// the expression's literal runs that every match holds (of each alternative; after a leading
// (?i): caseless in ASCII).
inline constexpr size_t kMostRequiredTexts = 8; // more are searched no faster than the expression
struct RequiredProbes;
struct RequiredText {
    std::vector<std::string> texts; // ASCII, no line end, at most kMostRequiredTexts
    bool caseless = false;
    // What the pass compares, made once for the texts (see withProbes); without it each pass
    // makes its own.
    std::shared_ptr<const RequiredProbes> probes;
};
// The texts with their probes made.
RequiredText withProbes(RequiredText required);
// The required texts of an expression, or nothing when none are known to be safe.
std::optional<RequiredText> requiredTextOf(std::string_view regex);
// One pass over bytes for the lines that can be passed over: where the first byte that needs
// a look stands (the start of a required text, a NUL byte, or a byte that begins no valid UTF-8
// character), npos when none does, and how many line feeds come before it.  The pass takes
// as many bytes at a time as the processor can (32 with AVX2); with widest false, sixteen
// whatever the processor, so that the tests hold both to the same answers.
struct PassOver {
    size_t stop = std::string_view::npos;
    size_t lineFeeds = 0;
};
PassOver passOver(std::string_view bytes, const RequiredText &required, bool widest = true);

class RecordMatcher {
public:
    // Compiles every filter of the table; nothing (and the reason in error) when PCRE2 refuses
    // one, which readMetafile has already refused.
    static std::unique_ptr<RecordMatcher> build(const TableSpec &table, std::string &error);
    ~RecordMatcher();
    RecordMatcher(const RecordMatcher &) = delete;
    RecordMatcher &operator=(const RecordMatcher &) = delete;

    // Matches one record (UTF-8, without its line end; one that is not valid UTF-8 matches
    // nothing and is counted nowhere: decode it first).  True when every attribute line
    // with a filter matched: values then holds one value per attribute line in order (the
    // template of the first matching filter; the empty text for a line without filter).
    // Attribute lines are tried in order and the first that fails ends the try.  Values are
    // not cut: the caller cuts each with cutToCharacterBoundary.  Safe for concurrent callers,
    // each with its own scratch.
    bool match(std::string_view utf8Record, std::vector<std::string> &values, MatchScratch &scratch);
    // The same for a decoded record, which needs no check.
    bool match(const DecodedText &record, std::vector<std::string> &values, MatchScratch &scratch);

    // The counters of every filter, attribute lines in order, then filters in order.
    std::vector<FilterStatistics> statistics() const;

    // Texts one of which every record that matches holds (each filter of the first attribute
    // line with filters has required texts); a record of valid UTF-8 without them matches
    // nothing.
    const std::optional<RequiredText> &requiredText() const { return required_; }
    // Counts records without the required texts as match would: unmatched by each filter of
    // the first attribute line with filters, tried in no time.
    void countUnmatchedWithoutTry(int64_t records);

    struct Filter;

private:
    RecordMatcher();
    bool matchValid(std::string_view utf8Record, std::vector<std::string> &values, MatchScratch &scratch);
    struct Attribute;
    std::vector<std::unique_ptr<Attribute>> attributes_;
    size_t largestOvector_ = 1;
    std::optional<RequiredText> required_;
    std::vector<Filter *> requiredFilters_; // the filters the required texts are of
};

// Cuts value to at most maximumBytes bytes at a UTF-8 character boundary; true when it cut.
bool cutToCharacterBoundary(std::string &value, size_t maximumBytes);

// Turns the raw bytes of a record of one source into valid UTF-8: invalid UTF-8 (a maximal
// invalid sequence each) and NUL bytes become U+FFFD.  Not thread-safe: one per source.
class TextDecoder {
public:
    // Empty, "none" (any case) or "UTF-8" / "UTF8" (any case) read UTF-8; any other name is an
    // ICU converter's.  Nothing, and the reason in error, for a name ICU does not know.
    static std::unique_ptr<TextDecoder> open(std::string_view codepage, std::string &error);
    ~TextDecoder();
    TextDecoder(const TextDecoder &) = delete;
    TextDecoder &operator=(const TextDecoder &) = delete;

    // Writes the UTF-8 text of raw into utf8; true when a byte had to be replaced.
    bool decode(std::string_view raw, std::string &utf8);
    // The UTF-8 text of raw, copied only when a byte had to be replaced or converted.
    DecodedText decode(std::string_view raw);
    // True when it reads UTF-8: valid text without NUL bytes is its own decoding.
    bool readsUtf8() const { return converter_ == nullptr; }

    struct Converter;

private:
    TextDecoder();
    std::unique_ptr<Converter> converter_; // null for UTF-8
    std::u16string units_;                 // ICU's UTF-16 between the two conversions
    std::string text_;                     // what decode(raw) gives, when it is not raw itself
};

} // namespace wpalog

#endif
