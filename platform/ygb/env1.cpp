// Environment substitution in paths.
#include "env1.h"

#include "ywn.h"

#include <cstring>
#include <string>

namespace {

// Copies a text into a fixed-size buffer in one pass from left to right and puts a variable's
// value in place of each reference it meets. A value goes straight to the output and is not
// scanned again, so a '$' inside it stays as it is. The first failure ends the pass with its
// status word, and the text written up to then is still terminated.
constexpr uint32_t kNullParams = 0xF11E0001u;
constexpr uint32_t kTooLong = 0xF11E0003u;
constexpr uint32_t kNotFound = 0xF11E0032u;
constexpr uint32_t kInvalid = 0xF11E0033u;

bool nameStart(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_'; }
bool nameChar(char c) { return nameStart(c) || (c >= '0' && c <= '9'); }

const char *fromEnvironment(const char *name, void *) { return SVC1_GetEnv(name, nullptr); }

} // namespace

extern "C" uint32_t ENV1_substitute_env_str_with(const char *text, char *out, uint32_t size, ENV1_Lookup lookup,
                                                 void *context)
{
    if (text == nullptr || out == nullptr || size == 0 || lookup == nullptr) return kNullParams;
    uint32_t n = 0;
    uint32_t result = 0;
    auto put = [&](const char *s, size_t len) {
        for (size_t i = 0; i < len; ++i) {
            // Keeps one byte free for the final NUL: with size 4 three characters fit and the
            // fourth is refused at n = 3, so out[3] can take the NUL.
            if (n + 1 >= size) return false;
            out[n++] = s[i];
        }
        return true;
    };
    std::string name;
    for (const char *p = text; *p != '\0' && result == 0;) {
        // A '$' at the end of the text sees the NUL as p[1] and is copied like a plain character.
        if (p[0] != '$' || (p[1] != '{' && !nameStart(p[1]))) {
            if (!put(p, 1)) result = kTooLong;
            ++p;
            continue;
        }
        const char *end;
        if (p[1] == '{') {
            const char *close = std::strchr(p + 2, '}');
            if (close == nullptr || close == p + 2 || !nameStart(p[2])) {
                result = kInvalid;
                break;
            }
            // A name such as a-b passes the check of its first character and fails here.
            for (const char *q = p + 2; q < close; ++q)
                if (!nameChar(*q)) result = kInvalid;
            if (result != 0) break;
            name.assign(p + 2, close);
            end = close + 1;
        } else {
            end = p + 1;
            while (nameChar(*end)) ++end;
            name.assign(p + 1, end);
        }
        const char *value = lookup(name.c_str(), context);
        if (value == nullptr) {
            result = kNotFound;
            break;
        }
        if (!put(value, std::strlen(value))) result = kTooLong;
        p = end;
    }
    out[n] = '\0';
    return result;
}

extern "C" uint32_t ENV1_substitute_env_str(const char *text, char *out, uint32_t size)
{
    return ENV1_substitute_env_str_with(text, out, size, fromEnvironment, nullptr);
}
