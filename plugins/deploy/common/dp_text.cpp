// Option names, keywords and texts compared and upper-cased without regard to case.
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

} // namespace deploy
