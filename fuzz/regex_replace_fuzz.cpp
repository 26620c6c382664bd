// Regular-expression replacement with pattern, replacement and input from the fuzz bytes:
//   byte 0     bits 0-1 the operation (replaceFirst, replaceAll, and their OrClear forms),
//              bits 2-3 the start index
//   then       pattern NUL replacement NUL input
// Pattern and replacement are cut at 64 bytes, the input at 256, and every search runs under
// a small ICU time limit, so that no pattern can keep one run going.  Besides crashes it
// checks that a result is UTF-8 whenever the input is, that a pattern that did not compile
// changes nothing, and that a literal replace-all without groups gives what ICU's gives.
#include "regexpattern.h"
#include "startup.h"

#include <loc2.h>
#include <ywn.h>

#include <unicode/uregex.h>
#include <unicode/ustring.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

namespace {

constexpr size_t kMaxPattern = 64;
constexpr size_t kMaxReplacement = 64;
constexpr size_t kMaxInput = 256;
// ICU counts this limit in steps of its match engine, not in milliseconds; the tested class and
// the ICU comparison run under the same value.
constexpr int32_t kTimeLimit = 5;

// File scope keeps the object alive for the whole run, since applicationLocale is set to its
// address.
LOC2_Locale utf8Locale = {1, 1208, "UTF-8", "en"};

// Takes the bytes up to the next NUL, or all that is left when there is none, and moves data and
// size past them. The whole field is consumed even when the copy is cut: 70 pattern bytes and a
// NUL return 64 bytes but advance by 71, so the next field still starts in the right place. The
// cut may split a UTF-8 character.
std::string nextField(const uint8_t *&data, size_t &size, size_t maximum) {
    const void *nul = memchr(data, 0, size);
    const size_t length = nul != nullptr ? static_cast<size_t>(static_cast<const uint8_t *>(nul) - data) : size;
    std::string field(reinterpret_cast<const char *>(data), std::min(length, maximum));
    const size_t used = nul != nullptr ? length + 1 : length;
    data += used;
    size -= used;
    return field;
}

// Doubles as the UTF-8 check: ICU reports malformed bytes as an error, which gives false and an
// empty out. One unit per byte is enough room, because no UTF-8 sequence yields more UTF-16 units
// than it has bytes.
bool toUTF16(const std::string &text, std::u16string &out) {
    out.assign(text.size() + 1, u'\0');
    int32_t units = 0;
    UErrorCode status = U_ZERO_ERROR;
    u_strFromUTF8(out.data(), static_cast<int32_t>(out.size()), &units, text.data(),
                  static_cast<int32_t>(text.size()), &status);
    out.resize(U_SUCCESS(status) ? static_cast<size_t>(units) : 0);
    return U_SUCCESS(status);
}

[[noreturn]] void fail(const char *what, const std::string &pattern, const std::string &replacement,
                       const std::string &input, const std::string &result) {
    fprintf(stderr, "%s: pattern <%s> replacement <%s> input <%s> result <%s>\n", what, pattern.c_str(),
            replacement.c_str(), input.c_str(), result.c_str());
    __builtin_trap();
}

// ICU's replace-all of a replacement without "$" and "\", or false when ICU gave up.
bool icuReplaceAll(const std::string &pattern, const std::u16string &input, const std::u16string &replacement,
                   std::string &result) {
    std::u16string pattern16;
    if (!toUTF16(pattern, pattern16)) return false;
    UParseError parseError;
    UErrorCode status = U_ZERO_ERROR;
    // ICU calls do nothing once status holds a failure, so a pattern that does not compile passes
    // through the calls below and is caught by the single check after the close.
    URegularExpression *regex =
        uregex_open(pattern16.data(), static_cast<int32_t>(pattern16.size()), 0, &parseError, &status);
    uregex_setTimeLimit(regex, kTimeLimit, &status);
    uregex_setText(regex, input.data(), static_cast<int32_t>(input.size()), &status);
    // An input of n units has at most n + 1 matches, counting empty ones, each adding one
    // replacement. For n = 3 and a replacement of 2 units the result needs at most 4 * 2 + 3 = 11
    // units, and this reserves 16.
    std::u16string out((input.size() + 1) * (replacement.size() + 1) + input.size() + 1, u'\0');
    const int32_t length = uregex_replaceAll(regex, replacement.data(), static_cast<int32_t>(replacement.size()),
                                             out.data(), static_cast<int32_t>(out.size()), &status);
    uregex_close(regex);
    // Running into the time limit also ends here, so the caller skips the comparison.
    if (U_FAILURE(status)) return false;
    // A UTF-16 unit takes at most three UTF-8 bytes; a surrogate pair takes four for its two
    // units.
    std::string utf8(static_cast<size_t>(length) * 3 + 1, '\0');
    int32_t bytes = 0;
    u_strToUTF8(utf8.data(), static_cast<int32_t>(utf8.size()), &bytes, out.data(), length, &status);
    if (U_FAILURE(status)) return false;
    utf8.resize(static_cast<size_t>(bytes));
    result = utf8;
    return true;
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    static char quiet[] = "YWN_TRC1=NONE";
    SVC1_PutEnv(quiet);
    TRC1_Reconfigure();
    applicationLocale = &utf8Locale;
    RegExPattern::setMatchTimeLimit(kTimeLimit);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 1) return 0;
    const uint8_t mode = data[0];
    ++data;
    --size;
    const std::string pattern = nextField(data, size, kMaxPattern);
    const std::string replacement = nextField(data, size, kMaxReplacement);
    const std::string input = nextField(data, size, kMaxInput);
    // For example, mode 13 (binary 1101) gives operation 1, replaceAll, and start 3. The upper
    // four bits are ignored.
    const int operation = mode & 3;
    const int start = (mode >> 2) & 3;

    // An invalid pattern is not turned away here: the matcher is still built and run, and the
    // outcome is judged further down.
    RegExPattern compiled{ZRB::String(pattern.c_str())};
    std::unique_ptr<RegExMatcher> matcher = compiled.matcher(ZRB::String(input.c_str()));
    (void)matcher->find(start);
    const ZRB::String text(replacement.c_str());
    std::unique_ptr<ZRB::String> out;
    switch (operation) {
    case 0: out = matcher->replaceFirst(text, start); break;
    case 1: out = matcher->replaceAll(text, start); break;
    case 2: out = matcher->replaceFirstOrClear(text, start); break;
    default: out = matcher->replaceAllOrClear(text, start); break;
    }
    if (!out || out->c_str() == nullptr) fail("no result", pattern, replacement, input, "");
    const std::string result(out->c_str(), static_cast<size_t>(out->size()));
    // Catches a NUL inside the result as well as a size that disagrees with the text.
    if (strlen(out->c_str()) != result.size()) fail("length differs from text", pattern, replacement, input, result);

    std::u16string input16, replacement16, result16;
    const bool inputIsUTF8 = toUTF16(input, input16);
    // Holds the result to UTF-8 even when the replacement itself is malformed or was cut inside a
    // character.
    if (inputIsUTF8 && !toUTF16(result, result16)) fail("result is not UTF-8", pattern, replacement, input, result);
    if (!compiled.isValid()) {
        // The plain forms must hand back the input, the OrClear forms an empty text.
        const std::string expected = operation < 2 ? input : std::string();
        if (result != expected) fail("an invalid pattern changed the text", pattern, replacement, input, result);
        return 0;
    }
    const bool literal = replacement.find_first_of("$\\") == std::string::npos;
    // ICU's replace-all starts at the beginning of the text, hence start 0 only. The conversion
    // comes last because it also fills replacement16 for the call below.
    if (operation == 1 && start == 0 && literal && matcher->groupCount() == 0 && inputIsUTF8 &&
        toUTF16(replacement, replacement16)) {
        std::string expected;
        if (icuReplaceAll(pattern, input16, replacement16, expected) && expected != result)
            fail("differs from ICU's replace-all", pattern, replacement, input, result + "> ICU <" + expected);
    }
    return 0;
}
