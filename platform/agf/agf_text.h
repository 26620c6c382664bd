// Checks of the texts that callers hand to the framework's setters.
#ifndef PLATFORM_AGF_AGF_TEXT_H
#define PLATFORM_AGF_AGF_TEXT_H

#include <cstddef>
#include <cstring>
#include <string>

namespace agf {

constexpr size_t kMaxText = 1024; // longest text an AFX_ setter takes

inline bool usableText(const char *text) {
    return text && strnlen(text, kMaxText + 1) <= kMaxText;
}

// A text for the trace: "(null)" for a null pointer.
inline std::string show(const char *text) { return text ? text : "(null)"; }

} // namespace agf

#endif
