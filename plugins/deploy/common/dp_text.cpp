// Option names, keywords and texts compared and upper-cased without regard to case; versions
// without their dots; UTF-8 texts counted.
#include "dp_text.h"

#include <cctype>

namespace deploy {

bool equalsIgnoringCase(std::string_view a, std::string_view b) {
    const auto fold = [](char c) {
        return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
    };
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i)
        if (fold(a[i]) != fold(b[i])) return false;
    return true;
}

bool isOption(const char *arg, std::initializer_list<const char *> names) {
    if (!arg) return false;
    for (const char *n : names)
        if (n && equalsIgnoringCase(arg, n)) return true;
    return false;
}

std::string upper(std::string s) {
    for (char &c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return s;
}

std::string withoutDots(const std::string &v) {
    std::string out;
    for (char c : v)
        if (c != '.') out += c;
    return out;
}

size_t characters(const std::string &s) {
    size_t n = 0;
    for (unsigned char c : s) n += (c & 0xC0) != 0x80;
    return n;
}

} // namespace deploy
