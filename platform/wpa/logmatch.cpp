// The record matcher (PCRE2) and the record decoder (ICU): see logmatch.h.
#ifndef PCRE2_CODE_UNIT_WIDTH
#define PCRE2_CODE_UNIT_WIDTH 8
#endif
#include "logmatch.h"

#include <pcre2.h>
#if defined(__x86_64__)
#include <x86intrin.h>
#endif
#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#if defined(__x86_64__) && defined(__GNUC__)
#include <immintrin.h>
#endif
#include <unicode/ucnv.h>
#include <unicode/ucnv_cb.h>
#include <unicode/ustring.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstring>
#include <climits>
#include <ctime>
#include <new>

namespace wpalog {
// Types that RecordMatcher's members use: named, as members' types must be.
namespace matchdetail {

struct CompiledExpressionDeleter {
    void operator()(pcre2_code *code) const { pcre2_code_free(code); }
};
using CompiledExpression = std::unique_ptr<pcre2_code, CompiledExpressionDeleter>;

// One piece of a REPLACEFIRST template: literal text, or a capture group when group >= 0.
struct TemplatePiece {
    std::string literal;
    int group = -1;
};

} // namespace matchdetail
using matchdetail::CompiledExpression;
using matchdetail::TemplatePiece;

namespace {

// Records are UTF-8 (TextDecoder sees to it); match checks each once, and one that is not
// fails every filter.  Not PCRE2_MATCH_INVALID_UTF: under JIT, PCRE2 10.42 then lets \S+ fail on
// non-ASCII characters.  \C (one code unit) is refused: it can split a UTF-8 character, and a
// record rule holding it cuts multi-line records short, where a partial match would hold lines.
constexpr uint32_t kFilterCompileOptions = PCRE2_UTF | PCRE2_NEVER_BACKSLASH_C;
constexpr std::string_view kReplacementCharacter = "\xEF\xBF\xBD";
// The JIT stack grows to this for deeply nested expressions; past it a try counts as unmatched.
constexpr size_t kJitStackStart = 32 * 1024;
constexpr size_t kJitStackLimit = 1024 * 1024;

CompiledExpression compileFilterExpression(std::string_view regex, std::string &error, uint32_t options = 0) {
    int errorCode = 0;
    PCRE2_SIZE errorOffset = 0;
    CompiledExpression code(pcre2_compile(reinterpret_cast<PCRE2_SPTR>(regex.data()), regex.size(),
                                          kFilterCompileOptions | options, &errorCode, &errorOffset, nullptr));
    if (!code) {
        PCRE2_UCHAR message[256];
        pcre2_get_error_message(errorCode, message, sizeof message);
        error = reinterpret_cast<const char *>(message);
        error += " at offset " + std::to_string(errorOffset);
    }
    return code;
}

// A try's processor time, in ticks of 100 ns, is the time it takes on its thread.  Read from
// the processor's time-stamp counter where there is one: a thread's CPU clock costs a system
// call per reading and even the monotonic clock costs more than a short match.  Tries are
// counted in the counter's own units and turned into ticks only for a snapshot.
#if defined(__x86_64__)
double timeStampCountsPerTick() {
    static const double perTick = [] {
        timespec start{}, now{};
        clock_gettime(CLOCK_MONOTONIC, &start);
        const uint64_t startCount = __rdtsc();
        int64_t elapsed = 0;
        do {
            clock_gettime(CLOCK_MONOTONIC, &now);
            elapsed = (now.tv_sec - start.tv_sec) * 1000000000 + (now.tv_nsec - start.tv_nsec);
        } while (elapsed < 2000000);
        return static_cast<double>(__rdtsc() - startCount) / (static_cast<double>(elapsed) / 100.0);
    }();
    return perTick;
}
int64_t processorCounts() { return static_cast<int64_t>(__rdtsc()); }
int64_t countsToTicks(int64_t counts) { return static_cast<int64_t>(static_cast<double>(counts) / timeStampCountsPerTick()); }
#else
int64_t processorCounts() {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<int64_t>(now.tv_sec) * 10000000 + now.tv_nsec / 100;
}
int64_t countsToTicks(int64_t counts) { return counts; }
#endif

// Whether the text holds a character that the newline convention counts as a newline (the
// conventions of PCRE2_INFO_NEWLINE; CRLF and ANYCRLF: any CR or LF, alone or paired).
bool holdsNewline(std::string_view text, uint32_t convention) {
    const auto holds = [text](char c) { return !text.empty() && std::memchr(text.data(), c, text.size()) != nullptr; };
    switch (convention) {
    case PCRE2_NEWLINE_LF: return holds('\n');
    case PCRE2_NEWLINE_CR: return holds('\r');
    case PCRE2_NEWLINE_NUL: return holds('\0');
    case PCRE2_NEWLINE_CRLF:
    case PCRE2_NEWLINE_ANYCRLF: return holds('\r') || holds('\n');
    default: // ANY: LF, VT, FF, CR, and in UTF-8 NEL (C2 85), LS (E2 80 A8) and PS (E2 80 A9)
        return holds('\n') || holds('\v') || holds('\f') || holds('\r') ||
               text.find("\xC2\x85") != std::string_view::npos || text.find("\xE2\x80\xA8") != std::string_view::npos ||
               text.find("\xE2\x80\xA9") != std::string_view::npos;
    }
}

std::vector<TemplatePiece> parseReplacementTemplate(std::string_view text) {
    std::vector<TemplatePiece> pieces;
    auto literal = [&pieces]() -> std::string & {
        if (pieces.empty() || pieces.back().group >= 0) pieces.emplace_back();
        return pieces.back().literal;
    };
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '$' || i + 1 == text.size()) {
            literal() += text[i];
        } else if (text[i + 1] == '$') {
            literal() += '$';
            ++i;
        } else if (text[i + 1] >= '0' && text[i + 1] <= '9') {
            // Every digit belongs to the number; a number past any group gives the empty text.
            long group = 0;
            size_t j = i + 1;
            for (; j < text.size() && text[j] >= '0' && text[j] <= '9'; ++j)
                group = std::min<long>(group * 10 + (text[j] - '0'), INT_MAX);
            pieces.push_back(TemplatePiece{{}, static_cast<int>(group)});
            i = j - 1;
        } else {
            literal() += '$';
        }
    }
    return pieces;
}

size_t validUtf8End(std::string_view text, size_t from, bool stopAtNul);

} // namespace

std::optional<std::string> expressionError(std::string_view regex) {
    std::string error;
    if (compileFilterExpression(regex, error)) return std::nullopt;
    return error;
}

struct MatchScratch::Impl {
    pcre2_match_data *data = nullptr;
    pcre2_match_context *context = nullptr;
    pcre2_jit_stack *jitStack = nullptr;

    // Match data for at least pairs capture pairs.
    pcre2_match_data *dataFor(size_t pairs) {
        if (data == nullptr || pcre2_get_ovector_count(data) < pairs) {
            pcre2_match_data_free(data);
            data = pcre2_match_data_create(static_cast<uint32_t>(pairs), nullptr);
            if (data == nullptr) throw std::bad_alloc();
        }
        return data;
    }
    ~Impl() {
        pcre2_match_data_free(data);
        pcre2_match_context_free(context);
        pcre2_jit_stack_free(jitStack);
    }
};

MatchScratch::MatchScratch() : impl_(std::make_unique<Impl>()) {
    impl_->context = pcre2_match_context_create(nullptr);
    impl_->jitStack = pcre2_jit_stack_create(kJitStackStart, kJitStackLimit, nullptr);
    if (impl_->context == nullptr || impl_->jitStack == nullptr) throw std::bad_alloc();
    pcre2_jit_stack_assign(impl_->context, nullptr, impl_->jitStack);
}
MatchScratch::~MatchScratch() = default;

struct RecordMatcher::Filter {
    CompiledExpression code;
    std::vector<TemplatePiece> replacement;
    std::string attributeName;
    int32_t number = 0;
    std::string pattern;
    int32_t resultType = kResultTypeMatchRegEx;
    std::atomic<int64_t> matched{0};
    std::atomic<int64_t> notMatched{0};
    bool jitCompiled = false;
    // In processor counts (see processorCounts).
    std::atomic<int64_t> totalCounts{0};
    std::atomic<int64_t> minCounts{INT64_MAX};
    std::atomic<int64_t> maxCounts{0};
    std::atomic<int64_t> lastMatched{0};
    std::atomic<int64_t> lastNotMatched{0};

    // The expression compiled again with PCRE2_DOTALL, for records that hold no newline of its
    // convention (newline): there "." matches the same characters either way, and the JIT takes a
    // ".*" to the record's end in one step instead of testing each character for a newline on
    // its way.  Null when the expression has no "." (the two would be one) or would not compile so.
    CompiledExpression dotAll;
    bool dotAllJitCompiled = false;
    uint32_t newline = PCRE2_NEWLINE_LF;

    int tryMatch(PCRE2_SPTR subject, size_t length, bool newlineFree, pcre2_match_data *data,
                 pcre2_match_context *context) const {
        const bool twin = newlineFree && dotAll;
        const pcre2_code *compiled = twin ? dotAll.get() : code.get();
        // The subject is valid UTF-8 already; the JIT's own entry skips pcre2_match's checks.
        return (twin ? dotAllJitCompiled : jitCompiled)
                   ? pcre2_jit_match(compiled, subject, length, 0, 0, data, context)
                   : pcre2_match(compiled, subject, length, 0, PCRE2_NO_UTF_CHECK, data, context);
    }

    void count(bool wasMatched, int64_t counts) {
        (wasMatched ? matched : notMatched).fetch_add(1, std::memory_order_relaxed);
        (wasMatched ? lastMatched : lastNotMatched).store(time(nullptr), std::memory_order_relaxed);
        totalCounts.fetch_add(counts, std::memory_order_relaxed);
        for (int64_t seen = minCounts.load(std::memory_order_relaxed); counts < seen;)
            if (minCounts.compare_exchange_weak(seen, counts, std::memory_order_relaxed)) break;
        for (int64_t seen = maxCounts.load(std::memory_order_relaxed); counts > seen;)
            if (maxCounts.compare_exchange_weak(seen, counts, std::memory_order_relaxed)) break;
    }

    void expand(std::string_view record, const PCRE2_SIZE *ovector, int setPairs, std::string &value) const {
        value.clear();
        for (const TemplatePiece &piece : replacement) {
            if (piece.group < 0) {
                value += piece.literal;
            } else if (piece.group < setPairs && ovector[2 * piece.group] != PCRE2_UNSET) {
                const PCRE2_SIZE start = ovector[2 * piece.group];
                value.append(record.substr(start, ovector[2 * piece.group + 1] - start));
            }
        }
    }
};

struct RecordMatcher::Attribute {
    bool hasFilter = false;
    std::vector<std::unique_ptr<Filter>> filters;
};

RecordMatcher::RecordMatcher() = default;
RecordMatcher::~RecordMatcher() = default;

std::unique_ptr<RecordMatcher> RecordMatcher::build(const TableSpec &table, std::string &error) {
    std::unique_ptr<RecordMatcher> matcher(new RecordMatcher());
    countsToTicks(0); // calibrates the counter once, before any record waits for it
    for (const AttributeSpec &spec : table.attributes) {
        auto attribute = std::make_unique<Attribute>();
        attribute->hasFilter = spec.hasFilter;
        for (const FilterSpec &filterSpec : spec.filters) {
            auto filter = std::make_unique<Filter>();
            std::string reason;
            filter->code = compileFilterExpression(filterSpec.regex, reason);
            if (!filter->code) {
                error = "attribute \"" + spec.name + "\" filter " + std::to_string(attribute->filters.size()) +
                        ": PCRE2 refuses the expression \"" + filterSpec.regex + "\": " + reason;
                return nullptr;
            }
            // Without JIT (not built in, or no executable memory) the interpreter matches.
            filter->jitCompiled = pcre2_jit_compile(filter->code.get(), PCRE2_JIT_COMPLETE) == 0;
            pcre2_pattern_info(filter->code.get(), PCRE2_INFO_NEWLINE, &filter->newline);
            if (filterSpec.regex.find('.') != std::string::npos) {
                filter->dotAll = compileFilterExpression(filterSpec.regex, reason, PCRE2_DOTALL);
                if (filter->dotAll)
                    filter->dotAllJitCompiled = pcre2_jit_compile(filter->dotAll.get(), PCRE2_JIT_COMPLETE) == 0;
            }
            uint32_t captures = 0;
            pcre2_pattern_info(filter->code.get(), PCRE2_INFO_CAPTURECOUNT, &captures);
            matcher->largestOvector_ = std::max<size_t>(matcher->largestOvector_, captures + 1);
            filter->replacement = parseReplacementTemplate(filterSpec.replacement);
            filter->attributeName = spec.name;
            filter->number = static_cast<int32_t>(attribute->filters.size());
            filter->pattern = filterSpec.regex;
            filter->resultType =
                filterSpec.kind == FilterKind::ScanRegEx ? kResultTypeScanRegEx : kResultTypeMatchRegEx;
            attribute->filters.push_back(std::move(filter));
        }
        matcher->attributes_.push_back(std::move(attribute));
    }
    // Only the first attribute line with filters is tried on every record: a record it matches
    // matches one of its filters, and so holds one of that filter's required texts.
    for (size_t a = 0; a < matcher->attributes_.size(); ++a) {
        Attribute &attribute = *matcher->attributes_[a];
        if (!attribute.hasFilter) continue;
        RequiredText all;
        bool known = !attribute.filters.empty();
        for (size_t f = 0; known && f < attribute.filters.size(); ++f) {
            const std::optional<RequiredText> texts = requiredTextOf(table.attributes[a].filters[f].regex);
            known = texts && (f == 0 || texts->caseless == all.caseless);
            if (!known) break;
            all.caseless = texts->caseless;
            for (const std::string &text : texts->texts)
                if (std::find(all.texts.begin(), all.texts.end(), text) == all.texts.end()) all.texts.push_back(text);
            known = all.texts.size() <= kMostRequiredTexts;
        }
        if (known) {
            matcher->required_ = withProbes(std::move(all));
            for (const std::unique_ptr<Filter> &filter : attribute.filters)
                matcher->requiredFilters_.push_back(filter.get());
        }
        break;
    }
    return matcher;
}

void RecordMatcher::countUnmatchedWithoutTry(int64_t records) {
    if (records <= 0) return;
    for (Filter *filter : requiredFilters_) {
        filter->notMatched.fetch_add(records, std::memory_order_relaxed);
        filter->lastNotMatched.store(time(nullptr), std::memory_order_relaxed);
        filter->minCounts.store(0, std::memory_order_relaxed);
    }
}

bool RecordMatcher::match(std::string_view utf8Record, std::vector<std::string> &values, MatchScratch &scratch) {
    values.resize(attributes_.size());
    // Checked once here rather than by PCRE2 for every filter.
    if (validUtf8End(utf8Record, 0, false) != utf8Record.size()) return false;
    return matchValid(utf8Record, values, scratch);
}

bool RecordMatcher::match(const DecodedText &record, std::vector<std::string> &values, MatchScratch &scratch) {
    values.resize(attributes_.size());
    return matchValid(record.text(), values, scratch);
}

bool RecordMatcher::matchValid(std::string_view utf8Record, std::vector<std::string> &values, MatchScratch &scratch) {
    pcre2_match_data *data = scratch.impl().dataFor(largestOvector_);
    pcre2_match_context *context = scratch.impl().context;
    const auto subject = reinterpret_cast<PCRE2_SPTR>(utf8Record.data());
    // Whether the record holds no LF (the usual convention), looked for once, when first asked.
    int withoutLf = -1;
    const auto newlineFree = [&](const Filter &filter) {
        if (!filter.dotAll) return false;
        if (filter.newline != PCRE2_NEWLINE_LF) return !holdsNewline(utf8Record, filter.newline);
        if (withoutLf < 0) withoutLf = holdsNewline(utf8Record, PCRE2_NEWLINE_LF) ? 0 : 1;
        return withoutLf == 1;
    };
    for (size_t a = 0; a < attributes_.size(); ++a) {
        const Attribute &attribute = *attributes_[a];
        values[a].clear();
        if (!attribute.hasFilter) continue;
        bool found = false;
        for (const std::unique_ptr<Filter> &filter : attribute.filters) {
            const int64_t before = processorCounts();
            const int rc = filter->tryMatch(subject, utf8Record.size(), newlineFree(*filter), data, context);
            filter->count(rc >= 0, processorCounts() - before);
            // A failure other than "no match" (a match limit) counts as unmatched.
            if (rc < 0) continue;
            filter->expand(utf8Record, pcre2_get_ovector_pointer(data), rc, values[a]);
            found = true;
            break;
        }
        if (!found) return false;
    }
    return true;
}

namespace {

bool asciiLetter(unsigned char c) { return (c | 0x20) >= 'a' && (c | 0x20) <= 'z'; }

// Whether one of the required texts starts at bytes[at] (caseless: ASCII letters of either case).
bool requiredAt(std::string_view bytes, size_t at, const RequiredText &required) {
    for (const std::string &text : required.texts) {
        if (at + text.size() > bytes.size()) continue;
        bool same = true;
        for (size_t j = 0; same && j < text.size(); ++j) {
            const auto c = static_cast<unsigned char>(bytes[at + j]);
            const auto want = static_cast<unsigned char>(text[j]);
            same = required.caseless && asciiLetter(want) ? (c | 0x20) == (want | 0x20) : c == want;
        }
        if (same) return true;
    }
    return false;
}

} // namespace

std::vector<FilterStatistics> RecordMatcher::statistics() const {
    std::vector<FilterStatistics> snapshot;
    for (const std::unique_ptr<Attribute> &attribute : attributes_) {
        for (const std::unique_ptr<Filter> &filter : attribute->filters) {
            FilterStatistics s;
            s.attributeName = filter->attributeName;
            s.filterNumber = filter->number;
            s.pattern = filter->pattern;
            s.resultType = filter->resultType;
            s.matched = filter->matched.load(std::memory_order_relaxed);
            s.notMatched = filter->notMatched.load(std::memory_order_relaxed);
            s.tries = s.matched + s.notMatched;
            const auto ticks32 = [](int64_t counts) {
                return static_cast<int32_t>(std::min<int64_t>(countsToTicks(counts), INT32_MAX));
            };
            s.totalTicks = countsToTicks(filter->totalCounts.load(std::memory_order_relaxed));
            s.maxTicks = ticks32(filter->maxCounts.load(std::memory_order_relaxed));
            s.minTicks = s.tries == 0 ? 0 : ticks32(filter->minCounts.load(std::memory_order_relaxed));
            s.lastMatched = filter->lastMatched.load(std::memory_order_relaxed);
            s.lastNotMatched = filter->lastNotMatched.load(std::memory_order_relaxed);
            snapshot.push_back(std::move(s));
        }
    }
    return snapshot;
}

bool cutToCharacterBoundary(std::string &value, size_t maximumBytes) {
    if (value.size() <= maximumBytes) return false;
    const auto byteAt = [&value](size_t i) { return static_cast<unsigned char>(value[i]); };
    // Only a character whose lead byte lies within the last three bytes kept is left out
    // whole: a run of stray continuation bytes (not UTF-8 at all) is cut where it stands.
    size_t end = maximumBytes;
    if ((byteAt(end) & 0xC0) == 0x80) {
        for (size_t lead = end; lead-- > 0 && end - lead <= 3;) {
            const unsigned char c = byteAt(lead);
            if ((c & 0xC0) == 0x80) continue;
            const size_t length = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 1;
            if (lead + length > end) end = lead;
            break;
        }
    }
    value.resize(end);
    return true;
}

namespace {

// Where the run of bytes from i on that need no further look ends: ASCII, and with stopAtNul
// not NUL.  Sixteen or eight bytes at a time: log lines are mostly ASCII.
size_t plainRunEnd(std::string_view raw, size_t i, bool stopAtNul) {
#if defined(__SSE2__)
    // One bit per byte of the 16 from at on that needs a look.
    const auto specialBytes = [&raw, stopAtNul](size_t at) {
        const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i *>(raw.data() + at));
        unsigned special = static_cast<unsigned>(_mm_movemask_epi8(bytes)); // the high bits
        if (stopAtNul) special |= static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(bytes, _mm_setzero_si128())));
        return special;
    };
    for (; i + 16 <= raw.size(); i += 16)
        if (const unsigned special = specialBytes(i)) return i + static_cast<size_t>(__builtin_ctz(special));
    if (i < raw.size() && raw.size() >= 16) {
        // The last 16 bytes, without those before i, which were looked at already.
        const size_t start = raw.size() - 16;
        const unsigned special = specialBytes(start) >> (i - start);
        return special != 0 ? i + static_cast<size_t>(__builtin_ctz(special)) : raw.size();
    }
#endif
    constexpr uint64_t kHighBits = 0x8080808080808080ull;
    constexpr uint64_t kLowBits = 0x0101010101010101ull;
    for (uint64_t word; i + 8 <= raw.size(); i += 8) {
        memcpy(&word, raw.data() + i, 8);
        uint64_t special = word & kHighBits;
        if (stopAtNul) special |= (word - kLowBits) & ~word & kHighBits; // a zero byte
        if (special != 0) break;
    }
    while (i < raw.size() && static_cast<unsigned char>(raw[i]) < 0x80 && !(stopAtNul && raw[i] == 0)) ++i;
    return i;
}

// The length of the UTF-8 character that starts with the non-ASCII byte at i, or 0 when it is
// not one; valid then tells how many of its bytes were right (at least 1 to skip).
size_t utf8CharacterAt(std::string_view raw, size_t i, size_t &valid) {
    const auto byteAt = [&raw](size_t at) { return static_cast<unsigned char>(raw[at]); };
    const unsigned char lead = byteAt(i);
    size_t length = 0;
    unsigned char low = 0x80, high = 0xBF; // the second byte's range
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        if (lead == 0xE0) low = 0xA0;
        if (lead == 0xED) high = 0x9F; // no surrogates
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        if (lead == 0xF0) low = 0x90;
        if (lead == 0xF4) high = 0x8F; // nothing past U+10FFFF
    }
    valid = 1;
    if (length == 0) return 0;
    while (valid < length && i + valid < raw.size()) {
        const unsigned char next = byteAt(i + valid);
        const bool inRange = valid == 1 ? next >= low && next <= high : next >= 0x80 && next <= 0xBF;
        if (!inRange) break;
        ++valid;
    }
    return valid == length ? length : 0;
}

// Where the valid UTF-8 from `from` on ends (with stopAtNul, also at a NUL byte): the size of
// text when all of it is.
size_t validUtf8End(std::string_view text, size_t from, bool stopAtNul) {
    size_t valid = 0;
    for (size_t i = plainRunEnd(text, from, stopAtNul); i < text.size(); i = plainRunEnd(text, i, stopAtNul)) {
        const size_t length = text[i] == 0 ? 0 : utf8CharacterAt(text, i, valid);
        if (length == 0) return i;
        i += length;
    }
    return text.size();
}

// Copies raw into utf8 with each maximal invalid UTF-8 sequence and each NUL byte replaced by
// U+FFFD; true when something was replaced.
bool copyValidUtf8(std::string_view raw, std::string &utf8) {
    utf8.clear();
    bool replaced = false;
    for (size_t i = 0;;) {
        const size_t end = validUtf8End(raw, i, true);
        utf8.append(raw.substr(i, end - i));
        if (end == raw.size()) return replaced;
        size_t invalid = 1;
        if (raw[end] != 0) utf8CharacterAt(raw, end, invalid);
        utf8 += kReplacementCharacter;
        replaced = true;
        i = end + invalid;
    }
}

bool isUtf8CodepageName(std::string_view name) {
    std::string lower;
    for (char c : name) lower += static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
    return lower.empty() || lower == "none" || lower == "utf-8" || lower == "utf8";
}

// ICU's substitution would give U+001A for some single-byte code pages: write U+FFFD and
// note that something was replaced.
void substituteReplacementCharacter(const void *context, UConverterToUnicodeArgs *args, const char *, int32_t,
                                    UConverterCallbackReason reason, UErrorCode *status) {
    if (reason > UCNV_IRREGULAR) return;
    *static_cast<bool *>(const_cast<void *>(context)) = true;
    *status = U_ZERO_ERROR;
    const UChar replacement = 0xFFFD;
    ucnv_cbToUWriteUChars(args, &replacement, 1, 0, status);
}

} // namespace

namespace {

// The byte at `at` stops a pass over lines when a required text starts there (candidate)
// or when it is NUL or begins no valid UTF-8 character (special); skip: how many bytes the
// pass takes next (a valid character's length).
inline bool stopsAt(std::string_view bytes, const RequiredText &required, size_t at, bool candidate, bool special,
                    size_t &skip) {
    skip = 1;
    if (candidate && requiredAt(bytes, at, required)) return true;
    if (!special) return false;
    size_t valid = 0;
    skip = bytes[at] == 0 ? 0 : utf8CharacterAt(bytes, at, valid);
    return skip == 0;
}

// The look into one block of `width` bytes at i, given one bit per byte for the candidates,
// the bytes that are not ASCII or are NUL, and the line feeds: true when the pass stops in
// it (result.stop set, the block's line feeds before it counted); else next: where the next
// block starts (past the block, or past a character that ends beyond it).
inline bool lookIntoBlock(std::string_view bytes, const RequiredText &required, size_t i, unsigned width,
                          uint32_t candidates, uint32_t special, uint32_t feeds, PassOver &result, size_t &next) {
    next = i + width;
    for (uint32_t look = candidates | special; look != 0;) {
        const auto bit = static_cast<unsigned>(__builtin_ctz(look));
        size_t skip = 1;
        if (stopsAt(bytes, required, i + bit, (candidates >> bit) & 1, (special >> bit) & 1, skip)) {
            result.lineFeeds += static_cast<size_t>(__builtin_popcount(feeds & ((1u << bit) - 1)));
            result.stop = i + bit;
            return true;
        }
        // The rest of a character is not looked at again; it may end past this block.
        if (bit + skip >= width) {
            next = i + bit + skip;
            break;
        }
        look &= ~0u << (bit + skip);
    }
    return false;
}

// Where the blocks end: the rest is looked at byte by byte.
inline PassOver passRest(std::string_view bytes, const RequiredText &required, size_t i, PassOver result) {
    for (size_t skip = 1; i < bytes.size(); i += skip) {
        const auto c = static_cast<unsigned char>(bytes[i]);
        if (stopsAt(bytes, required, i, true, c >= 0x80 || c == 0, skip)) {
            result.stop = i;
            return result;
        }
        result.lineFeeds += c == '\n';
    }
    return result;
}

// A caseless letter is compared with its 0x20 bit set (a candidate only: requiredAt decides).
char foldBitOf(const RequiredText &required, char c) { return required.caseless && asciiLetter(c) ? 0x20 : 0; }

// How often a byte is seen in log text, roughly (higher: more often): the blocks compare a
// text's two rarest bytes, so that spaces and lower-case letters, which are everywhere, make
// few candidates.
int commonness(char c) {
    static const auto table = [] {
        std::array<unsigned char, 256> t{};
        for (int b = 0; b < 256; ++b) {
            const char x = static_cast<char>(b);
            t[static_cast<size_t>(b)] =
                x == ' '                                                                   ? 100
                : std::string_view("etaoinsrhl").find(x) != std::string_view::npos         ? 60
                : x >= '0' && x <= '9'                                                     ? 55
                : x >= 'a' && x <= 'z'                                                     ? 50
                : x != 0 && std::string_view(".:-/=,_").find(x) != std::string_view::npos  ? 45
                : x >= 'A' && x <= 'Z'                                                     ? 20
                                                                                           : 25;
        }
        return t;
    }();
    return table[static_cast<unsigned char>(c)];
}

} // namespace

// What the blocks compare for each required text: two of its bytes (its rarest, each with its
// fold bit) at their places in it, so that a block's candidates are one AND per text.
struct RequiredProbes {
    size_t count = 0;
    size_t longest = 1;
    char one[kMostRequiredTexts] = {}, two[kMostRequiredTexts] = {};
    char oneFold[kMostRequiredTexts] = {}, twoFold[kMostRequiredTexts] = {};
    size_t oneAt[kMostRequiredTexts] = {}, twoAt[kMostRequiredTexts] = {};
};
namespace {
using Probes = RequiredProbes;

Probes probesOf(const RequiredText &required) {
    Probes p;
    p.count = required.texts.size();
    for (size_t t = 0; t < p.count; ++t) {
        const std::string &text = required.texts[t];
        // Caseless letters are compared folded: their commonness is the lower case's.
        const auto rank = [&](size_t at) {
            const char c = text[at];
            return commonness(required.caseless && asciiLetter(c) ? static_cast<char>(c | 0x20) : c);
        };
        size_t first = 0;
        for (size_t at = 1; at < text.size(); ++at)
            if (rank(at) < rank(first)) first = at;
        size_t second = first;
        for (size_t at = 0; at < text.size(); ++at)
            if (at != first && (second == first || rank(at) < rank(second))) second = at;
        p.oneAt[t] = first;
        p.twoAt[t] = second;
        p.oneFold[t] = foldBitOf(required, text[first]);
        p.twoFold[t] = foldBitOf(required, text[second]);
        p.one[t] = static_cast<char>(text[first] | p.oneFold[t]);
        p.two[t] = static_cast<char>(text[second] | p.twoFold[t]);
        p.longest = std::max(p.longest, text.size());
    }
    return p;
}

#if defined(__SSE2__)
// Sixteen places at a time: where a text's two compared bytes fit (a candidate), the bytes
// that need a look, and the line feeds, counted per byte lane for up to 255 blocks before the
// lanes are summed (without POPCNT a bit count per block is a call).
PassOver passOverSse2(std::string_view bytes, const RequiredText &required) {
    PassOver result;
    const Probes p = required.probes ? *required.probes : probesOf(required);
    __m128i one[kMostRequiredTexts], two[kMostRequiredTexts], oneBit[kMostRequiredTexts], twoBit[kMostRequiredTexts];
    for (size_t t = 0; t < p.count; ++t) {
        one[t] = _mm_set1_epi8(p.one[t]);
        two[t] = _mm_set1_epi8(p.two[t]);
        oneBit[t] = _mm_set1_epi8(p.oneFold[t]);
        twoBit[t] = _mm_set1_epi8(p.twoFold[t]);
    }
    const __m128i lineFeed = _mm_set1_epi8('\n'), zero = _mm_setzero_si128();
    __m128i lanes = zero;
    int blocks = 0;
    size_t i = 0;
    const auto sumLanes = [&] {
        const __m128i sums = _mm_sad_epu8(lanes, zero);
        result.lineFeeds +=
            static_cast<size_t>(_mm_cvtsi128_si32(sums)) + static_cast<size_t>(_mm_extract_epi16(sums, 4));
        lanes = zero;
        blocks = 0;
    };
    while (i + p.longest - 1 + 16 <= bytes.size()) {
        const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i *>(bytes.data() + i));
        const __m128i feeds = _mm_cmpeq_epi8(a, lineFeed);
        __m128i hits = zero;
        for (size_t t = 0; t < p.count; ++t) {
            const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i *>(bytes.data() + i + p.oneAt[t]));
            const __m128i y = _mm_loadu_si128(reinterpret_cast<const __m128i *>(bytes.data() + i + p.twoAt[t]));
            hits = _mm_or_si128(hits, _mm_and_si128(_mm_cmpeq_epi8(_mm_or_si128(x, oneBit[t]), one[t]),
                                                    _mm_cmpeq_epi8(_mm_or_si128(y, twoBit[t]), two[t])));
        }
        const auto candidates = static_cast<uint32_t>(_mm_movemask_epi8(hits));
        const auto special = static_cast<uint32_t>(_mm_movemask_epi8(a) | _mm_movemask_epi8(_mm_cmpeq_epi8(a, zero)));
        size_t next = i + 16;
        if ((candidates | special) != 0 &&
            lookIntoBlock(bytes, required, i, 16, candidates, special,
                          static_cast<uint32_t>(_mm_movemask_epi8(feeds)), result, next)) {
            sumLanes();
            return result;
        }
        lanes = _mm_sub_epi8(lanes, feeds);
        if (++blocks == 255) sumLanes();
        i = next;
    }
    sumLanes();
    return passRest(bytes, required, i, result);
}
#endif

#if defined(__x86_64__) && defined(__GNUC__)
// The same, thirty-two places at a time, on processors with AVX2.
[[gnu::target("avx2,popcnt")]] PassOver passOverAvx2(std::string_view bytes, const RequiredText &required) {
    PassOver result;
    const Probes p = required.probes ? *required.probes : probesOf(required);
    __m256i one[kMostRequiredTexts], two[kMostRequiredTexts], oneBit[kMostRequiredTexts], twoBit[kMostRequiredTexts];
    for (size_t t = 0; t < p.count; ++t) {
        one[t] = _mm256_set1_epi8(p.one[t]);
        two[t] = _mm256_set1_epi8(p.two[t]);
        oneBit[t] = _mm256_set1_epi8(p.oneFold[t]);
        twoBit[t] = _mm256_set1_epi8(p.twoFold[t]);
    }
    const __m256i lineFeed = _mm256_set1_epi8('\n'), zero = _mm256_setzero_si256();
    size_t i = 0;
    while (i + p.longest - 1 + 32 <= bytes.size()) {
        const __m256i a = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(bytes.data() + i));
        const auto feeds = static_cast<uint32_t>(_mm256_movemask_epi8(_mm256_cmpeq_epi8(a, lineFeed)));
        __m256i hits = zero;
        for (size_t t = 0; t < p.count; ++t) {
            const __m256i x = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(bytes.data() + i + p.oneAt[t]));
            const __m256i y = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(bytes.data() + i + p.twoAt[t]));
            hits = _mm256_or_si256(hits, _mm256_and_si256(_mm256_cmpeq_epi8(_mm256_or_si256(x, oneBit[t]), one[t]),
                                                          _mm256_cmpeq_epi8(_mm256_or_si256(y, twoBit[t]), two[t])));
        }
        const auto candidates = static_cast<uint32_t>(_mm256_movemask_epi8(hits));
        const auto special =
            static_cast<uint32_t>(_mm256_movemask_epi8(a) | _mm256_movemask_epi8(_mm256_cmpeq_epi8(a, zero)));
        size_t next = i + 32;
        if ((candidates | special) != 0 &&
            lookIntoBlock(bytes, required, i, 32, candidates, special, feeds, result, next))
            return result;
        result.lineFeeds += static_cast<size_t>(__builtin_popcount(feeds));
        i = next;
    }
    return passRest(bytes, required, i, result);
}
#endif

using PassOverFunction = PassOver (*)(std::string_view, const RequiredText &);

// The widest pass this processor runs.
PassOverFunction widestPassOver() {
#if defined(__x86_64__) && defined(__GNUC__)
    __builtin_cpu_init();
    if (__builtin_cpu_supports("avx2") && __builtin_cpu_supports("popcnt")) return passOverAvx2;
#endif
#if defined(__SSE2__)
    return passOverSse2;
#else
    return [](std::string_view bytes, const RequiredText &required) { return passRest(bytes, required, 0, {}); };
#endif
}

} // namespace

RequiredText withProbes(RequiredText required) {
    if (!required.texts.empty() && required.texts.size() <= kMostRequiredTexts &&
        std::none_of(required.texts.begin(), required.texts.end(), [](const std::string &t) { return t.empty(); }))
        required.probes = std::make_shared<const RequiredProbes>(probesOf(required));
    return required;
}

PassOver passOver(std::string_view bytes, const RequiredText &required, bool widest) {
    if (required.texts.empty() ||
        std::any_of(required.texts.begin(), required.texts.end(), [](const std::string &t) { return t.empty(); }))
        return {0, 0};
    // More texts than the blocks compare are looked for byte by byte.
    if (required.texts.size() > kMostRequiredTexts) return passRest(bytes, required, 0, {});
    static const PassOverFunction widestPass = widestPassOver();
#if defined(__SSE2__)
    if (!widest) return passOverSse2(bytes, required);
#endif
    return widestPass(bytes, required);
}

struct TextDecoder::Converter {
    UConverter *converter = nullptr;
    bool replaced = false;
    ~Converter() { ucnv_close(converter); }
};

TextDecoder::TextDecoder() = default;
TextDecoder::~TextDecoder() = default;

std::unique_ptr<TextDecoder> TextDecoder::open(std::string_view codepage, std::string &error) {
    std::unique_ptr<TextDecoder> decoder(new TextDecoder());
    if (isUtf8CodepageName(codepage)) return decoder;
    auto converter = std::make_unique<Converter>();
    UErrorCode status = U_ZERO_ERROR;
    converter->converter = ucnv_open(std::string(codepage).c_str(), &status);
    if (U_FAILURE(status)) {
        error = "code page \"" + std::string(codepage) + "\" is not known: " + u_errorName(status);
        return nullptr;
    }
    ucnv_setToUCallBack(converter->converter, substituteReplacementCharacter, &converter->replaced, nullptr,
                        nullptr, &status);
    if (U_FAILURE(status)) {
        error = "code page \"" + std::string(codepage) + "\": " + u_errorName(status);
        return nullptr;
    }
    decoder->converter_ = std::move(converter);
    return decoder;
}

DecodedText TextDecoder::decode(std::string_view raw) {
    if (!converter_ && validUtf8End(raw, 0, true) == raw.size()) return DecodedText(raw, false);
    const bool replaced = decode(raw, text_);
    return DecodedText(text_, replaced);
}

bool TextDecoder::decode(std::string_view raw, std::string &utf8) {
    if (!converter_) return copyValidUtf8(raw, utf8);
    converter_->replaced = false;
    UErrorCode status = U_ZERO_ERROR;
    // Every byte gives at most two UTF-16 units.
    units_.resize(raw.size() * 2 + 1);
    const int32_t length = ucnv_toUChars(converter_->converter, units_.data(), static_cast<int32_t>(units_.size()),
                                         raw.data(), static_cast<int32_t>(raw.size()), &status);
    bool replaced = converter_->replaced;
    utf8.clear();
    if (U_FAILURE(status)) {
        // Not expected with the substituting callback: hand on what can be read of it.
        copyValidUtf8(raw, utf8);
        return true;
    }
    units_.resize(static_cast<size_t>(length));
    for (char16_t &unit : units_) {
        if (unit == 0) {
            unit = 0xFFFD;
            replaced = true;
        }
    }
    int32_t bytes = 0;
    status = U_ZERO_ERROR;
    u_strToUTF8WithSub(nullptr, 0, &bytes, units_.data(), length, 0xFFFD, nullptr, &status);
    utf8.resize(static_cast<size_t>(bytes));
    status = U_ZERO_ERROR;
    u_strToUTF8WithSub(utf8.data(), bytes, &bytes, units_.data(), length, 0xFFFD, nullptr, &status);
    return replaced;
}

} // namespace wpalog
