/*
 * The deployment library's string: UTF-16 text over ICU.
 *
 * Byte texts (char and unsigned char constructors, c_str) are in the process code page as
 * libylcloc2 names it from the environment (LC_ALL, LC_CTYPE, LANG); bytes that are not
 * valid in it come in as U+FFFD.  fromUTF8/toUTF8 convert UTF-8 whatever the code page.
 * Case mapping is ICU's root-locale mapping, so it is the same in every locale.
 * Positions and lengths count UTF-16 code units.
 */
#ifndef PXJ_STRING_H
#define PXJ_STRING_H

#include <unicode/unistr.h>

#include <string>

namespace PXJ {

class String {
public:
    String() = default;
    String(const char *text);                          // NOLINT: texts convert freely
    String(const char *text, int length);
    explicit String(const unsigned char *text);
    String(const String &) = default;
    String(String &&) noexcept = default;
    String &operator=(const String &) = default;
    String &operator=(String &&) noexcept = default;
    ~String() = default;

    static String fromUTF8(const std::string &utf8);
    std::string toUTF8() const;

    /* The text in the process code page; valid until the string changes or is destroyed. */
    const char *c_str() const;

    int length() const { return text_.length(); }
    int size() const { return text_.length(); }
    bool isEmpty() const { return text_.isEmpty(); }
    char16_t charAt(int i) const { return text_.charAt(i); }

    /* Removes white space (Unicode white space and control characters up to U+0020) at both
     * ends; returns the string itself. */
    String &trim();
    String &toUpper();
    String &toLower();

    /* <0, 0, >0 as this text sorts before, equal to or after the other (code unit order). */
    int compare(const String &other) const { return text_.compare(other.text_); }
    /* Position of the first occurrence at or after from, or -1. */
    int find(const String &what, int from = 0) const;
    int find(char16_t c, int from = 0) const;
    int rfind(char16_t c) const;
    bool startsWith(const String &prefix) const { return text_.startsWith(prefix.text_); }
    /* The text from pos of at most len code units (the rest when len is negative). */
    String substr(int pos, int len = -1) const;
    String &append(const String &text);
    String &append(char16_t c);
    /* Replaces every occurrence of from, left to right, by to (the inserted text is not
     * scanned again); an empty from changes nothing.  Returns the string itself. */
    String &replace(const String &from, const String &to);

    /* An optional "-" followed by one or more ASCII digits, within 32 bits. */
    bool isNumber() const;
    /* The value under isNumber's rule; false (value unchanged) otherwise. */
    bool convertToInt(int &value) const;

    const icu::UnicodeString &unicode() const { return text_; }

    String &operator+=(const String &text) { return append(text); }
    friend bool operator==(const String &a, const String &b) { return a.text_ == b.text_; }
    friend bool operator!=(const String &a, const String &b) { return a.text_ != b.text_; }
    friend bool operator<(const String &a, const String &b) { return a.text_ < b.text_; }
    friend String operator+(const String &a, const String &b) {
        String r(a);
        r.append(b);
        return r;
    }

private:
    void fromNative(const char *text, int length);

    icu::UnicodeString text_;
    mutable std::string native_;
};

} // namespace PXJ

#endif
