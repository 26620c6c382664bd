// The deployment library's UTF-16 string.
#include "pxj_string.h"

#include "loc2.h"

#include <unicode/locid.h>
#include <unicode/uchar.h>

#include <climits>
#include <cstring>
#include <vector>

namespace PXJ {
namespace {

// Wraps an ICU UnicodeString, text_, and converts between it, UTF-8 and the code page of the
// locale from LOC2_GetLocale. Text comes in through fromNative and goes out through c_str; both
// try the LOC2 conversion first and fall back on ICU with the locale's code page name. Positions
// and lengths count UTF-16 units, so a character stored as a surrogate pair counts as two. The
// editing methods change the string in place and return it, so calls can be chained.
bool isBlank(char16_t c) { return c <= 0x20 || u_isWhitespace(c); }

} // namespace

String::String(const char *text) {
    if (text) fromNative(text, static_cast<int>(strlen(text)));
}

// The text needs no terminator. Null or a length of zero or less gives an empty string.
String::String(const char *text, int length) {
    if (text && length > 0) fromNative(text, length);
}

String::String(const unsigned char *text) {
    if (text) {
        const char *t = reinterpret_cast<const char *>(text);
        fromNative(t, static_cast<int>(strlen(t)));
    }
}

void String::fromNative(const char *text, int length) {
    int status = LOC2_OK;
    const LOC2_Locale *locale = LOC2_GetLocale(0, 0, 0, &status);
    // Every byte gives at most one UTF-16 unit, and four bytes at most two.
    std::vector<uint16_t> wide(static_cast<size_t>(length) + 2);
    // Capacity and result are in bytes, two to a unit: a result of 6 bytes makes a string of
    // length 3.
    int bytes = LOC2_toUTF16(locale, text, length, wide.data(), static_cast<int>(wide.size() * 2), &status);
    if (status == LOC2_OK) {
        text_.setTo(reinterpret_cast<const char16_t *>(wide.data()), bytes / 2);
        return;
    }
    // Bytes the code page does not hold come in as U+FFFD rather than being lost.
    text_ = icu::UnicodeString(text, length, locale->codepageName);
}

String String::fromUTF8(const std::string &utf8) {
    String s;
    s.text_ = icu::UnicodeString::fromUTF8(icu::StringPiece(utf8.data(), static_cast<int32_t>(utf8.size())));
    return s;
}

std::string String::toUTF8() const {
    std::string out;
    text_.toUTF8String(out);
    return out;
}

// The pointer leads into native_, which each call rebuilds, so it holds only until the next c_str
// on this object or the object's end.
const char *String::c_str() const {
    std::string utf8 = toUTF8();
    int status = LOC2_OK;
    const LOC2_Locale *locale = LOC2_GetLocale(0, 0, 0, &status);
    // A first guess that the loop doubles on overflow: 10 bytes of UTF-8 start with 36, then 72.
    std::vector<char> out(utf8.size() * 2 + 16);
    for (;;) {
        int n = LOC2_fromUTF8(locale, utf8.data(), static_cast<int>(utf8.size()), out.data(),
                              static_cast<int>(out.size()), &status);
        if (status == LOC2_ERR_OVERFLOW) {
            out.resize(out.size() * 2);
            continue;
        }
        if (status == LOC2_OK) {
            native_.assign(out.data(), static_cast<size_t>(n));
        } else {
            // Characters the code page cannot hold become its substitution character.
            native_.clear();
            // With no buffer, extract only reports the length needed. The extra byte gives room
            // for the terminator and is cut off again afterwards.
            int32_t need = text_.extract(0, text_.length(), nullptr, 0, locale->codepageName);
            native_.resize(static_cast<size_t>(need) + 1);
            text_.extract(0, text_.length(), native_.data(), need + 1, locale->codepageName);
            native_.resize(static_cast<size_t>(need));
        }
        return native_.c_str();
    }
}

String &String::trim() {
    int start = 0, end = text_.length();
    while (start < end && isBlank(text_.charAt(start))) ++start;
    while (end > start && isBlank(text_.charAt(end - 1))) --end;
    // "  ab " gives start 2 and end 4, so two units are kept. An all-blank string ends with start
    // equal to end and becomes empty.
    if (start != 0 || end != text_.length()) text_ = icu::UnicodeString(text_, start, end - start);
    return *this;
}

String &String::toUpper() {
    // The root locale keeps the result independent of the user's language, such as Turkish with
    // its own rule for "i".
    text_.toUpper(icu::Locale::getRoot());
    return *this;
}

String &String::toLower() {
    text_.toLower(icu::Locale::getRoot());
    return *this;
}

int String::find(const String &what, int from) const {
    if (from < 0) from = 0;
    if (from > text_.length()) return -1;
    return text_.indexOf(what.text_, from);
}

int String::find(char16_t c, int from) const {
    if (from < 0) from = 0;
    if (from > text_.length()) return -1;
    return text_.indexOf(c, from);
}

int String::rfind(char16_t c) const { return text_.lastIndexOf(c); }

String String::substr(int pos, int len) const {
    String r;
    if (pos < 0) pos = 0;
    if (pos >= text_.length()) return r;
    // A negative len means up to the end. Comparing with what is left avoids adding pos and len,
    // which could overflow; "abcdef" with pos 4 and len 10 gives "ef".
    if (len < 0 || len > text_.length() - pos) len = text_.length() - pos;
    r.text_ = icu::UnicodeString(text_, pos, len);
    return r;
}

String &String::append(const String &text) {
    text_.append(text.text_);
    return *this;
}

String &String::append(char16_t c) {
    text_.append(c);
    return *this;
}

String &String::replace(const String &from, const String &to) {
    if (from.isEmpty()) return *this;
    icu::UnicodeString out;
    int pos = 0;
    for (;;) {
        int at = text_.indexOf(from.text_, pos);
        if (at < 0) break;
        out.append(text_, pos, at - pos);
        out.append(to.text_);
        // The search goes on after the match in the old text, so inserted text is not searched
        // again: "a" to "aa" turns "aa" into "aaaa".
        pos = at + from.length();
    }
    out.append(text_, pos, text_.length() - pos);
    // text_ stays unchanged until here, so from or to may be this very string.
    text_ = out;
    return *this;
}

bool String::isNumber() const {
    int ignored = 0;
    return convertToInt(ignored);
}

// Accepts an optional "-" and then digits only, so "+5", " 5" and "-" fail. value is left alone on
// failure.
bool String::convertToInt(int &value) const {
    int n = text_.length();
    int i = 0;
    bool negative = false;
    if (i < n && text_.charAt(i) == u'-') {
        negative = true;
        ++i;
    }
    if (i == n) return false;
    long long v = 0;
    for (; i < n; ++i) {
        char16_t c = text_.charAt(i);
        if (c < u'0' || c > u'9') return false;
        v = v * 10 + (c - u'0');
        // Checked at each digit, so v cannot overflow. The limit is one above INT_MAX to let the
        // digits of INT_MIN through; the last check refuses that number without its minus sign.
        if (v > static_cast<long long>(INT_MAX) + 1) return false;
    }
    if (negative) v = -v;
    if (v > INT_MAX || v < INT_MIN) return false;
    value = static_cast<int>(v);
    return true;
}

} // namespace PXJ
