// Text services: case, comparison without case, tokens and Base64.
#include "ywn.h"

#include <cctype>
#include <cstdlib>
#include <cstring>

extern "C" {

void SVC1_ToLower(char *text, size_t len) {
    for (size_t i = 0; text && i < len && text[i]; ++i)
        text[i] = static_cast<char>(tolower(static_cast<unsigned char>(text[i])));
}

int SVC1_Match(const char *a, const char *b, int n) {
    if (!a || !b || n < 0) return 1;
    for (int i = 0; i < n; ++i) {
        unsigned char x = static_cast<unsigned char>(a[i]);
        unsigned char y = static_cast<unsigned char>(b[i]);
        if (x >= 'a' && x <= 'z') x = static_cast<unsigned char>(x - 0x20);
        if (y >= 'a' && y <= 'z') y = static_cast<unsigned char>(y - 0x20);
        if (x != y) return 1;
        if (x == 0) return 0;
    }
    return 0;
}

void SVC1_ToUpper(char *text, size_t len) {
    for (size_t i = 0; text && i < len && text[i]; ++i)
        text[i] = static_cast<char>(toupper(static_cast<unsigned char>(text[i])));
}

static constexpr char kB64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

char *SVC1_Encode64(const void *data, size_t len) {
    const unsigned char *p = static_cast<const unsigned char *>(data);
    size_t outLen = 4 * ((len + 2) / 3);
    char *out = static_cast<char *>(malloc(outLen + 1));
    if (!out) return nullptr;
    size_t o = 0;
    for (size_t i = 0; i < len; i += 3) {
        unsigned v = static_cast<unsigned>(p[i]) << 16;
        if (i + 1 < len) v |= static_cast<unsigned>(p[i + 1]) << 8;
        if (i + 2 < len) v |= p[i + 2];
        out[o++] = kB64[(v >> 18) & 63];
        out[o++] = kB64[(v >> 12) & 63];
        out[o++] = i + 1 < len ? kB64[(v >> 6) & 63] : '=';
        out[o++] = i + 2 < len ? kB64[v & 63] : '=';
    }
    out[o] = '\0';
    return out;
}

// The value of each byte as a Base64 digit, -1 for a byte outside the alphabet.
struct B64Values {
    signed char v[256];
    constexpr B64Values() : v() {
        for (int i = 0; i < 256; ++i) v[i] = -1;
        for (int i = 0; i < 64; ++i) v[static_cast<unsigned char>(kB64[i])] = static_cast<signed char>(i);
    }
};
static constexpr B64Values kB64Values;

unsigned char *SVC1_Decode64(const char *text, size_t *outLen) {
    if (!text) return nullptr;
    size_t len = strlen(text);
    if (len % 4 != 0) return nullptr;
    unsigned char *out = static_cast<unsigned char *>(malloc(len / 4 * 3 + 1));
    if (!out) return nullptr;
    size_t o = 0;
    for (size_t i = 0; i < len; i += 4) {
        const signed char *t = kB64Values.v;
        const auto *q = reinterpret_cast<const unsigned char *>(text + i);
        const int a = t[q[0]], b = t[q[1]], c = t[q[2]], d = t[q[3]];
        if ((a | b | c | d) >= 0) {
            // Four digits: three bytes.
            const unsigned w = static_cast<unsigned>(a << 18 | b << 12 | c << 6 | d);
            out[o++] = static_cast<unsigned char>(w >> 16);
            out[o++] = static_cast<unsigned char>(w >> 8);
            out[o++] = static_cast<unsigned char>(w);
            continue;
        }
        unsigned v = 0;
        int pad = 0;
        for (int k = 0; k < 4; ++k) {
            char c = text[i + k];
            const int digit = kB64Values.v[static_cast<unsigned char>(c)];
            if (c == '=' && i + 4 == len && k >= 2) {
                ++pad;
                v <<= 6;
                continue;
            }
            if (digit < 0 || pad) {
                free(out);
                return nullptr;
            }
            v = (v << 6) | static_cast<unsigned>(digit);
        }
        out[o++] = static_cast<unsigned char>(v >> 16);
        if (pad < 2) out[o++] = static_cast<unsigned char>(v >> 8);
        if (pad < 1) out[o++] = static_cast<unsigned char>(v);
    }
    if (outLen) *outLen = o;
    return out;
}

} // extern "C"

char *SVC1_Tokenize(char *text, const char *delimiters, char **state) {
    if (!delimiters || !state) return nullptr;
    return strtok_r(text, delimiters, state);
}
