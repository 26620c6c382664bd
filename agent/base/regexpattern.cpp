/*
 * Compiles code-page patterns with ICU and searches or rewrites UTF-8 text with them. A pattern is
 * converted to UTF-16 and opened as an ICU handle; a matcher refers back to the pattern and holds
 * its own UTF-16 copy of the input. The handle carries the text and the last match, so matchers of
 * one pattern share that state: a search must come before positions are read, and a search by
 * another matcher replaces them. Replacing alternates between finding a match and extending a
 * separate result, which is converted back to UTF-8 at the end.
 */
#include "regexpattern.h"

#include "startup.h"

#include <loc2.h>
#include <ywn.h>

#include <unicode/uchar.h>
#include <unicode/ustring.h>
#include <unicode/utf16.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstring>

namespace {

// The text of a ZRB::String up to its first NUL, never null.
const char *textOf(const ZRB::String &s) { return s.c_str() != nullptr ? s.c_str() : ""; }
// Counts bytes, not characters, and stops at the first NUL in step with textOf, so a null string
// has length 0.
int32_t lengthOf(const ZRB::String &s) { return static_cast<int32_t>(strlen(textOf(s))); }

// Converts a pattern from the process code page.  Code page 943 is read as 932 for this
// conversion so that a backslash stays the regular-expression escape character.
bool nativeToUTF16(const ZRB::String &text, std::u16string &out) {
    TRC1_FUNCTION();
    int status = LOC2_OK;
    const LOC2_Locale *locale = applicationLocale != nullptr ? applicationLocale : LOC2_GetLocale(0, 0, 0, &status);
    // Declared outside the block because locale may still point to it during the conversion below.
    // Changing a copy leaves applicationLocale itself untouched.
    LOC2_Locale asCp932;
    if (locale != nullptr && locale->codepage == 943) {
        asCp932 = *locale;
        asCp932.codepage = 932;
        int nameStatus = LOC2_OK;
        // When the name lookup fails, locale keeps pointing to the 943 original and the conversion
        // goes on with that.
        if (LOC2_GetCodepageName(932, asCp932.codepageName, sizeof asCp932.codepageName, &nameStatus) == 0) {
            TRC1(TRC1_DETAIL, "Code page 943 converted as 932 to map backslash to U+005C, not U+00A5 (Yen symbol)");
            locale = &asCp932;
        }
    }
    const int32_t length = lengthOf(text);
    // No code page yields more UTF-16 units than it has bytes.
    out.assign(static_cast<size_t>(length) + 1, u'\0');
    status = LOC2_OK;
    const int bytes = LOC2_toUTF16(locale, textOf(text), length, reinterpret_cast<uint16_t *>(out.data()),
                                   (length + 1) * 2, &status);
    if (status != LOC2_OK) {
        out.clear();
        return false;
    }
    // The converter's result is a byte count: 6 bytes for "abc" leave 3 units, and the spare room
    // is cut off.
    out.resize(static_cast<size_t>(bytes) / 2);
    return true;
}

// Malformed UTF-8 makes ICU report a failure; out is then empty and status tells why. A two-byte
// "é" becomes one unit and a four-byte character two, so the byte count is enough room, with one
// unit more for ICU's terminating NUL.
bool utf8ToUTF16(const char *text, int32_t length, std::u16string &out, UErrorCode &status) {
    // One UTF-16 unit at most per UTF-8 byte.
    out.assign(static_cast<size_t>(length) + 1, u'\0');
    int32_t units = 0;
    status = U_ZERO_ERROR;
    u_strFromUTF8(out.data(), length + 1, &units, text, length, &status);
    if (U_FAILURE(status)) {
        out.clear();
        return false;
    }
    out.resize(static_cast<size_t>(units));
    return true;
}

bool utf16ToUTF8(const std::u16string &text, ZRB::String &out, UErrorCode &status) {
    status = U_ZERO_ERROR;
    int32_t bytes = 0;
    // This first call has no buffer and just measures. For non-empty text ICU answers with
    // U_BUFFER_OVERFLOW_ERROR, which is the expected outcome here and not a failure.
    u_strToUTF8(nullptr, 0, &bytes, text.data(), static_cast<int32_t>(text.size()), &status);
    if (status != U_BUFFER_OVERFLOW_ERROR && U_FAILURE(status)) return false;
    out.reserve(bytes);
    // A buffer that is still missing or too small after reserve is reported as an ICU status, so
    // the caller can trace it like a conversion error.
    if (out.data() == nullptr || out.capacity() < bytes) {
        status = U_MEMORY_ALLOCATION_ERROR;
        return false;
    }
    status = U_ZERO_ERROR;
    u_strToUTF8(out.data(), bytes + 1, &bytes, text.data(), static_cast<int32_t>(text.size()), &status);
    if (U_FAILURE(status)) {
        out.setLength(0);
        return false;
    }
    out.setLength(bytes);
    return true;
}

// The character-access callback of u_unescapeAt over the replacement text.
UChar unescape_charAt(int32_t offset, void *context) {
    // Offsets outside the text read as U+0000, which is no hexadecimal digit, so an escape cut
    // short at the end fails to decode instead of reading past the text.
    const std::u16string &text = *static_cast<const std::u16string *>(context);
    return offset >= 0 && static_cast<size_t>(offset) < text.size() ? text[static_cast<size_t>(offset)] : u'\0';
}

// Characters beyond U+FFFF need a surrogate pair: U+1F600 is appended as the units D83D and DE00.
void appendCodePoint(std::u16string &out, UChar32 c) {
    if (U_IS_BMP(c)) {
        out.push_back(static_cast<char16_t>(c));
    } else {
        out.push_back(static_cast<char16_t>(U16_LEAD(c)));
        out.push_back(static_cast<char16_t>(U16_TRAIL(c)));
    }
}

// Atomic because it is shared by the whole process. A negative limit is stored as 0, which ICU
// takes as no limit. OpenRegExPattern reads it while compiling, so a change does not reach
// patterns that are already open.
std::atomic<int32_t> currentMatchTimeLimit{RegExPattern::kDefaultMatchTimeLimit};

} // namespace

// ---- RegExPattern -----------------------------------------------------------------------

void RegExPattern::setMatchTimeLimit(int32_t limit) { currentMatchTimeLimit.store(std::max(limit, 0)); }

int32_t RegExPattern::matchTimeLimit() { return currentMatchTimeLimit.load(); }

RegExPattern::RegExPattern() : pattern_("") {}

// A pattern that cannot be compiled does not make construction fail. It leaves regex_ null, after
// which find returns false, groupCount returns 0 and the replace methods find nothing.
RegExPattern::RegExPattern(const ZRB::String &pattern) : pattern_(pattern) { OpenRegExPattern(); }

// Compiles the text afresh instead of sharing the ICU handle, so searches through the copy leave
// the match positions of the original alone.
RegExPattern::RegExPattern(const RegExPattern &other) : pattern_(other.pattern_) { OpenRegExPattern(); }

RegExPattern &RegExPattern::operator=(const RegExPattern &other) {
    if (this != &other) pattern_ = other.pattern_;
    // Runs on self-assignment too: the same text is compiled again, which drops the last match and
    // picks up the current match time limit.
    OpenRegExPattern();
    return *this;
}

RegExPattern::~RegExPattern() { CloseRegExPattern(); }

std::unique_ptr<RegExPattern> RegExPattern::clone() const { return std::make_unique<RegExPattern>(*this); }

void RegExPattern::OpenRegExPattern() {
    TRC1_FUNCTION();
    // Closing first means that an empty or invalid new pattern leaves no expression behind from
    // the earlier text.
    CloseRegExPattern();
    if (lengthOf(pattern_) == 0) {
        TRC1(TRC1_DETAIL, "Regular expression pattern was not provided");
        return;
    }
    if (!nativeToUTF16(pattern_, pattern16_)) {
        TRC1(TRC1_ERROR, "*****Error: pattern %s is not valid in the process code page\n", textOf(pattern_));
        return;
    }
    UParseError parseError;
    UErrorCode status = U_ZERO_ERROR;
    URegularExpression *regex =
        uregex_open(pattern16_.data(), static_cast<int32_t>(pattern16_.size()), 0, &parseError, &status);
    // Set before the handle is published in regex_, so no search can run without the limit. A
    // failure here is treated like a failed compilation.
    if (U_SUCCESS(status)) uregex_setTimeLimit(regex, matchTimeLimit(), &status);
    if (U_FAILURE(status) || regex == nullptr) {
        TRC1(TRC1_ERROR, "*****Error: uregex_openC failed for pattern %s pRegEx @%p status %d <%s>\n",
             textOf(pattern_), static_cast<void *>(regex), static_cast<int>(status), u_errorName(status));
        // regex_ takes the handle over only on success, so a handle that was opened but could not
        // be configured has to be closed by hand.
        if (regex != nullptr) uregex_close(regex);
        return;
    }
    regex_.reset(regex);
}

void RegExPattern::CloseRegExPattern() { regex_.reset(); }

// The matcher keeps a pointer to this pattern, not a copy, so the pattern must outlive it.
std::unique_ptr<RegExMatcher> RegExPattern::matcher(const ZRB::String &input) {
    return std::make_unique<RegExMatcher>(this, input);
}

// ---- RegExMatcher -----------------------------------------------------------------------

// What one replace operation carries from pass to pass.  Searches run over the source, the
// input as given; the result is assembled beside it.
struct RegExMatcher::ReplaceState {
    // ICU keeps a pointer to the searched text instead of copying it. The source therefore stays
    // unchanged during the whole operation, and offsets reported by ICU remain valid for it from
    // pass to pass.
    URegularExpression *regex;
    const std::u16string &source;
    std::u16string replacement;
    int32_t groups = 0;
    std::u16string result;
    int32_t copied = 0; // source units already handed to the result
    int32_t resume = 0; // where the next search begins; beyond the source: no further search
};

// Converts the input once for all later searches. If that fails, inputConverted_ remembers it,
// because the empty utf16Input_ would otherwise look like an empty input.
RegExMatcher::RegExMatcher(RegExPattern *pattern, const ZRB::String &input) : pattern_(pattern), input_(input) {
    TRC1_FUNCTION();
    UErrorCode status = U_ZERO_ERROR;
    inputConverted_ = utf8ToUTF16(textOf(input_), lengthOf(input_), utf16Input_, status);
    if (!inputConverted_) TRC1(TRC1_ERROR, "**** Error: u_strFromUTF8 failed for string %s", textOf(input_));
}

// The copy has its own text but the same pattern, and so the same ICU handle. Until one of them
// searches again, start() and end() on the copy report the last search made through that pattern.
RegExMatcher::RegExMatcher(const RegExMatcher &other)
    : pattern_(other.pattern_), input_(other.input_), utf16Input_(other.utf16Input_),
      inputConverted_(other.inputConverted_) {}

RegExMatcher::~RegExMatcher() = default;

std::unique_ptr<RegExMatcher> RegExMatcher::clone() const { return std::make_unique<RegExMatcher>(*this); }

bool RegExMatcher::find(int start) {
    TRC1_FUNCTION();
    URegularExpression *regex = pattern_ != nullptr ? pattern_->regex_.get() : nullptr;
    if (regex == nullptr) {
        TRC1(TRC1_ERROR, "*****Error: input string @%p URegularExpression @%p, not all parameters were supplied\n",
             static_cast<const void *>(textOf(input_)), static_cast<void *>(regex));
        return false;
    }
    // Covers a failed conversion as well as an empty input, as utf8ToUTF16 empties its output on
    // failure. An empty input has no match here, even for a pattern such as "a*".
    if (utf16Input_.empty()) return false;
    UErrorCode status = U_ZERO_ERROR;
    // Set again for each search because another matcher of the same pattern may have put its own
    // text into the shared handle. ICU refers to utf16Input_ from here on, so the matcher must
    // stay alive while positions are read.
    uregex_setText(regex, utf16Input_.data(), static_cast<int32_t>(utf16Input_.size()), &status);
    if (U_FAILURE(status)) {
        TRC1(TRC1_ERROR, "*****Error: uregex_setText failed for string <%s>, status %d <%s>\n", textOf(input_),
             static_cast<int>(status), u_errorName(status));
        return false;
    }
    // ICU reads a negative start as "go on from the last match"; every search here is fresh.
    if (start < 0) status = U_INDEX_OUTOFBOUNDS_ERROR;
    // A start beyond the end makes ICU report U_INDEX_OUTOFBOUNDS_ERROR. Together with the
    // negative case above, that counts as a plain "not found" and is not traced below.
    const bool found = U_SUCCESS(status) && uregex_find(regex, start, &status);
    if (U_FAILURE(status)) {
        if (status != U_INDEX_OUTOFBOUNDS_ERROR)
            TRC1(TRC1_ERROR,
                 "*****Error: uregex_find failed for pattern %s string <%s> starting offset %d, status %d <%s>\n",
                 textOf(pattern_->pattern_), textOf(input_), start, static_cast<int>(status), u_errorName(status));
        return false;
    }
    return found;
}

// Positions count UTF-16 units, not bytes of the UTF-8 input: searching "é1" for "1" gives 1,
// although the digit is at byte 2. The result is -1 without a current match, for an unknown group
// and for a group that took no part.
int RegExMatcher::start(int group) const {
    if (pattern_ == nullptr || pattern_->regex_ == nullptr) return -1;
    UErrorCode status = U_ZERO_ERROR;
    const int32_t at = uregex_start(pattern_->regex_.get(), group, &status);
    return U_SUCCESS(status) ? at : -1;
}

// Gives the index just past the group, so end minus start is its length in UTF-16 units; -1 arises
// as in start().
int RegExMatcher::end(int group) const {
    if (pattern_ == nullptr || pattern_->regex_ == nullptr) return -1;
    UErrorCode status = U_ZERO_ERROR;
    const int32_t at = uregex_end(pattern_->regex_.get(), group, &status);
    return U_SUCCESS(status) ? at : -1;
}

// Depends on the pattern alone, so no search is needed first. The whole match, group 0, is not
// counted: "(a)(b)" gives 2.
int RegExMatcher::groupCount() const {
    if (pattern_ == nullptr || pattern_->regex_ == nullptr) return 0;
    UErrorCode status = U_ZERO_ERROR;
    const int32_t count = uregex_groupCount(pattern_->regex_.get(), &status);
    return U_SUCCESS(status) ? count : 0;
}

// True for a match anywhere in the input, not just one that spans it: "b" matches "abc". The
// pattern is compiled on every call, so repeated tests are cheaper with a RegExPattern that is
// kept.
bool RegExMatcher::matches(const ZRB::String &pattern, const ZRB::String &input) {
    RegExPattern compiled(pattern);
    return compiled.matcher(input)->find(0);
}

std::unique_ptr<ZRB::String> RegExMatcher::replaceAll(const ZRB::String &replacement, int start) {
    return replace(replacement, start, REPLACE_ALL, false);
}

std::unique_ptr<ZRB::String> RegExMatcher::replaceFirst(const ZRB::String &replacement, int start) {
    return replace(replacement, start, REPLACE_FIRST, false);
}

std::unique_ptr<ZRB::String> RegExMatcher::replaceAllOrClear(const ZRB::String &replacement, int start) {
    return replace(replacement, start, REPLACE_ALL, true);
}

std::unique_ptr<ZRB::String> RegExMatcher::replaceFirstOrClear(const ZRB::String &replacement, int start) {
    return replace(replacement, start, REPLACE_FIRST, true);
}

// The orClear variants let a caller tell "nothing found" from "nothing changed". With pattern "x"
// and input "abc", replaceAll returns "abc" and replaceAllOrClear returns an empty string.
std::unique_ptr<ZRB::String> RegExMatcher::replace(const ZRB::String &replacement, int start, int replaceType,
                                                   bool orClear) {
    auto output = std::make_unique<ZRB::String>("");
    const bool found = RegExPatternReplace(start, replaceType, replacement, *output);
    if (orClear) {
        // Needed because RegExPatternReplace has already put the input into output when the search
        // ran without finding a match.
        if (!found) output->copy("");
    } else if (!found && output->empty()) {
        // Reached when RegExPatternReplace gave up before searching and left output empty. A match
        // whose removal empties the text has found set, so its empty result is kept.
        output->copy(textOf(input_));
    }
    return output;
}

// Returns whether a match was found. The early exits leave output empty, while a search without a
// match fills it with the input; replace() evens out the difference.
bool RegExMatcher::RegExPatternReplace(int start, int replaceType, const ZRB::String &replacement,
                                       ZRB::String &output) {
    TRC1_FUNCTION();
    output.copy("");
    URegularExpression *regex = pattern_ != nullptr ? pattern_->regex_.get() : nullptr;
    if (regex == nullptr) {
        if (pattern_ != nullptr && lengthOf(pattern_->pattern_) == 0)
            TRC1(TRC1_DETAIL, "Warning: no regex pattern was provided");
        else
            TRC1(TRC1_ERROR,
                 "*****Error: input string @%p replace outBuffer @%p URegularExpression @%p, not all parameters "
                 "were supplied\n",
                 static_cast<const void *>(textOf(input_)), static_cast<void *>(&output),
                 static_cast<void *>(regex));
        return false;
    }
    if (replaceType != REPLACE_FIRST && replaceType != REPLACE_ALL) {
        TRC1(TRC1_ERROR, "*****Error: received unsupported REPLACE type %d for input string <%s>\n", replaceType,
             textOf(input_));
        return false;
    }
    // An input that is not UTF-8 has no text to search: it stays as it is.
    if (!inputConverted_) {
        TRC1(TRC1_ERROR, "*****Error: u_strFromUTF8 failed for string %s pRegEx @%p status %d <%s>\n",
             textOf(input_), static_cast<void *>(regex), static_cast<int>(U_INVALID_CHAR_FOUND),
             u_errorName(U_INVALID_CHAR_FOUND));
        return false;
    }
    // The source is bound by reference to utf16Input_, and copied and resume start at 0. Text
    // before the start offset is thus not lost: it is copied unchanged with the first replacement.
    ReplaceState state{regex, utf16Input_, {}, 0, {}, 0, 0};
    UErrorCode status = U_ZERO_ERROR;
    if (!utf8ToUTF16(textOf(replacement), lengthOf(replacement), state.replacement, status)) {
        TRC1(TRC1_ERROR, "*****Error: u_strFromUTF8 failed for replacement %s status %d <%s>\n", textOf(replacement),
             static_cast<int>(status), u_errorName(status));
        return false;
    }
    status = U_ZERO_ERROR;
    state.groups = uregex_groupCount(regex, &status);
    status = U_ZERO_ERROR;
    uregex_setText(regex, utf16Input_.data(), static_cast<int32_t>(utf16Input_.size()), &status);
    if (U_FAILURE(status)) {
        TRC1(TRC1_ERROR, "*****Error: uregex_setText failed for pattern %s string <%s>, status %d <%s>\n",
             textOf(pattern_->pattern_), textOf(input_), static_cast<int>(status), u_errorName(status));
        return false;
    }
    // ICU would take -1 as a request to continue from the last match, so a negative start is
    // turned into an error before the search.
    if (start < 0) status = U_INDEX_OUTOFBOUNDS_ERROR;
    bool found = U_SUCCESS(status) && uregex_find(regex, start, &status);
    if (U_FAILURE(status)) {
        TRC1(TRC1_ERROR, "*****Error: uregex_find failed for pattern %s string <%s>, status %d <%s>\n",
             textOf(pattern_->pattern_), textOf(input_), static_cast<int>(status), u_errorName(status));
        found = false;
    }
    if (found) {
        // Replacing "([0-9]+)" by "<$1>" in "a1b22" goes as follows: the first pass appends "a<1>"
        // and sets copied and resume to 2, the second appends "b<22>" and sets both to 5, and the
        // search from 5 finds nothing. The result is "a<1>b<22>".
        const int32_t length = static_cast<int32_t>(state.source.size());
        bool more = true;
        while (more && PerformStringReplace(state)) {
            // A resume equal to length is still searched, since an empty match can sit at the very
            // end: "x*" replaced by "-" in "ab" gives "-a-b-".
            more = replaceType == REPLACE_ALL && state.resume <= length;
            if (more) {
                status = U_ZERO_ERROR;
                more = uregex_find(regex, state.resume, &status) && U_SUCCESS(status);
                if (U_FAILURE(status))
                    TRC1(TRC1_ERROR, "*****Error: uregex_find failed for pattern %s string <%s>, status %d <%s>\n",
                         textOf(pattern_->pattern_), textOf(input_), static_cast<int>(status), u_errorName(status));
            }
        }
        // Appends the text behind the last replacement. This also holds when a later search
        // failed, for instance at the time limit: replacements made so far stay and the rest
        // follows unchanged.
        state.result.append(state.source, static_cast<size_t>(state.copied));
        if (!utf16ToUTF8(state.result, output, status))
            TRC1(TRC1_ERROR, "*****Error: u_strToUTF8 returned <%s> replaceSize %d status %d <%s>\n",
                 textOf(output), static_cast<int>(state.result.size()), static_cast<int>(status),
                 u_errorName(status));
    }
    // An empty result from a non-empty replacement falls back to the input, although found stays
    // true. With "(a)|b" on "b" and the replacement "$1", group 1 adds nothing, so the output is
    // "b". An empty replacement may delete the whole text.
    if (!found || (output.empty() && lengthOf(replacement) > 0)) output.copy(textOf(input_));
    return found;
}

// Handles the current match of the handle: copies the untouched source before it, appends the
// expanded replacement and moves copied and resume forward. It must run before the next
// uregex_find, which overwrites the group positions.
bool RegExMatcher::PerformStringReplace(ReplaceState &state) {
    TRC1_FUNCTION();
    UErrorCode status = U_ZERO_ERROR;
    const int32_t matchStart = uregex_start(state.regex, 0, &status);
    const int32_t matchEnd = uregex_end(state.regex, 0, &status);
    if (U_FAILURE(status) || matchStart < 0 || matchEnd < matchStart) {
        TRC1(TRC1_ERROR, "*****Error: no match to replace in string <%s>, status %d <%s>\n", textOf(input_),
             static_cast<int>(status), u_errorName(status));
        return false;
    }
    // With capture groups only the span from the first to the last group that took part is
    // replaced; without any (or when none took part) the whole match.
    int32_t spanStart = matchStart, spanEnd = matchEnd;
    // For "a(b)c(d)e" on "abcde" the groups lie at 1 to 2 and 3 to 4, so the span is 1 to 4. The
    // replacement "X" gives "aXe": the "c" between the groups goes too, while "a" and "e" stay.
    bool anyGroup = false;
    for (int32_t g = 1; g <= state.groups; ++g) {
        const int32_t gs = uregex_start(state.regex, g, &status);
        const int32_t ge = uregex_end(state.regex, g, &status);
        if (U_FAILURE(status) || gs < 0) continue;
        if (!anyGroup) spanStart = gs;
        spanEnd = ge;
        anyGroup = true;
    }
    // Groups inside look-arounds may lie outside the match or before text already replaced.
    const int32_t length = static_cast<int32_t>(state.source.size());
    // Keeps copied <= spanStart <= spanEnd <= length. The unsigned lengths passed to append below
    // rely on it, as a negative difference would turn into a huge count.
    spanStart = std::clamp(spanStart, state.copied, length);
    spanEnd = std::clamp(spanEnd, spanStart, length);

    state.result.append(state.source, static_cast<size_t>(state.copied),
                        static_cast<size_t>(spanStart - state.copied));
    expandReplacement(state);
    state.copied = spanEnd;

    // The next search begins after this match, in the text as given, so that inserted text
    // is never searched again; after an empty match it begins one character further on.
    state.resume = std::max(matchEnd, spanEnd);
    // Without this step an empty match would be found again at the same place forever. It is not
    // needed when a look-ahead group already moved resume on: "(?=(b))" on "ab" matches empty at
    // 1, but its span ends at 2.
    if (matchStart == matchEnd && state.resume == matchEnd) {
        if (state.resume >= length) {
            // One past the length fails the caller's test resume <= length and so ends the loop
            // after an empty match at the end.
            state.resume = length + 1;
        } else {
            const char16_t unit = state.source[static_cast<size_t>(state.resume)];
            // Steps over both halves of a surrogate pair, so the next search does not begin inside
            // a character. The skipped character is not lost, because copied still lies before it.
            state.resume += (U16_IS_LEAD(unit) && state.resume + 1 < length &&
                             U16_IS_TRAIL(state.source[static_cast<size_t>(state.resume) + 1]))
                                ? 2
                                : 1;
        }
    }
    return true;
}

// Appends the replacement text to the result, resolving backslash escapes and group references on
// the way. It runs anew for every match, since the references depend on the current group
// positions.
void RegExMatcher::expandReplacement(ReplaceState &state) {
    const std::u16string &text = state.replacement;
    const char16_t *units = text.data();
    const int32_t length = static_cast<int32_t>(text.size());
    int32_t i = 0;
    while (i < length) {
        UChar32 c;
        U16_NEXT(units, i, length, c);
        if (c == '\\') {
            if (i >= length) return; // a final backslash ends the expansion
            int32_t after = i;
            UChar32 escaped;
            // The character after the backslash is read with a separate index, so that i still
            // points at the letter, where u_unescapeAt expects to begin.
            U16_NEXT(units, after, length, escaped);
            if (escaped == 'u' || escaped == 'U') {
                int32_t offset = i;
                const UChar32 decoded =
                    u_unescapeAt(unescape_charAt, &offset, length, const_cast<std::u16string *>(&text));
                // A lone surrogate is no character, and a NUL would end the agent's text:
                // for those the letter stays as written.
                if (decoded > 0 && decoded <= 0x10FFFF && !U_IS_SURROGATE(decoded)) {
                    appendCodePoint(state.result, decoded);
                    i = offset;
                    continue;
                }
            }
            appendCodePoint(state.result, escaped);
            i = after;
            continue;
        }
        if (c == '$') {
            // Reads ahead with j and leaves i behind the "$" until a digit has confirmed a
            // reference.
            int32_t j = i;
            UChar modifier = 0;
            if (j < length && (units[j] == u'#' || units[j] == u'@')) modifier = units[j++];
            int64_t number = 0;
            int digits = 0;
            while (j < length) {
                int32_t next = j;
                UChar32 d;
                U16_NEXT(units, next, length, d);
                if (!u_isdigit(d)) break;
                // Capping at INT32_MAX keeps the multiplication within 64 bits and the later cast
                // to int in range, however many digits are read.
                number = std::min<int64_t>(number * 10 + u_charDigitValue(d), INT32_MAX);
                j = next;
                // Reads at least one digit, but no more digits than the pattern has groups: with
                // one group, "$12" is group 1 followed by the character "2".
                if (++digits >= state.groups) break;
            }
            if (digits > 0) {
                appendGroupText(state, static_cast<int>(number), modifier);
                i = j;
                continue;
            }
            // No digits: the "$" stays, and the modifier is read as an ordinary character.
        }
        appendCodePoint(state.result, c);
    }
}

// Take "(x)|([0-9]+)" on "42": "$1" adds nothing because group 1 took no part, "$#1" adds "42"
// from the first group that did, and "$@1" adds that group's pattern text, "[0-9]+".
void RegExMatcher::appendGroupText(ReplaceState &state, int number, UChar modifier) {
    TRC1_FUNCTION();
    // Appends the matched text of a group; a group that took no part adds nothing.
    auto appendMatched = [&state](int32_t group, UErrorCode &status) {
        const int32_t groupStart = uregex_start(state.regex, group, &status);
        const int32_t groupEnd = uregex_end(state.regex, group, &status);
        if (U_SUCCESS(status) && groupStart >= 0 && groupEnd >= groupStart)
            state.result.append(state.source, static_cast<size_t>(groupStart),
                                static_cast<size_t>(groupEnd - groupStart));
    };
    UErrorCode status = U_ZERO_ERROR;
    if (modifier == 0) {
        // Number 0 is valid here and inserts the whole match. A number above the group count makes
        // ICU set an error, and nothing is appended.
        appendMatched(number, status);
        if (U_FAILURE(status))
            TRC1(TRC1_ERROR,
                 "Invalid capture group #%d supplied, unable to substitute for replacement text, status %d [%s]\n",
                 number, static_cast<int>(status), u_errorName(status));
        return;
    }
    // "#" and "@" count only the groups that took part in the match.
    int32_t group = 0;
    int taking = 0;
    // Counts in taking until it reaches number. Numbers start at 1 in this form, so "$#0" skips
    // the loop, leaves group at 0 and is traced as invalid.
    for (int32_t g = 1; g <= state.groups && number > 0; ++g) {
        status = U_ZERO_ERROR;
        if (uregex_start(state.regex, g, &status) >= 0 && U_SUCCESS(status) && ++taking == number) {
            group = g;
            break;
        }
    }
    if (group == 0) {
        TRC1(TRC1_ERROR, "Invalid capture group #%d supplied, unable to substitute for replacement text\n", number);
        return;
    }
    if (modifier == u'#') {
        status = U_ZERO_ERROR;
        appendMatched(group, status);
        return;
    }
    std::u16string patternText;
    if (!patternTextOfGroup(group, patternText)) {
        TRC1(TRC1_DETAIL, "Failed to retrive group #%d from pattern [%s]\n", group, textOf(pattern_->pattern_));
        return;
    }
    state.result += patternText;
}

// Works on the pattern's characters, not on ICU's groups. For "(a)(b+)" the pieces are "a)" and
// "b+)", so number 2 gives "b+". False means that the pattern has fewer non-empty pieces than
// number.
bool RegExMatcher::patternTextOfGroup(int number, std::u16string &text) const {
    // Each "(" opens a piece that runs to the next "("; empty pieces do not count.  The
    // group's text is its piece up to the first ")".
    const std::u16string &pattern = pattern_->pattern16_;
    size_t open = pattern.find(u'(');
    int count = 0;
    while (open != std::u16string::npos) {
        const size_t begin = open + 1;
        const size_t next = pattern.find(u'(', begin);
        const size_t pieceEnd = next == std::u16string::npos ? pattern.size() : next;
        if (pieceEnd > begin && ++count == number) {
            const size_t close = pattern.find(u')', begin);
            // The smaller of the two ends is taken because the next ")" may lie beyond this piece
            // or be absent; npos, the largest value, then yields to pieceEnd.
            text.assign(pattern, begin, std::min(close, pieceEnd) - begin);
            return true;
        }
        open = next;
    }
    return false;
}
