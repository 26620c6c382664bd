// Text services: case, comparison without case, tokens and Base64.
#include "ywn.h"
#include "ywn_base64_paths.h"

#include <atomic>
#include <cctype>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#include <immintrin.h>
#define SVC1_B64_SSSE3 1
#endif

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

} // extern "C"

#ifdef SVC1_B64_SSSE3
namespace {
// The vector paths in use: those the processor has, fewer where a test asks for fewer.
std::atomic<bool> &useAvx2() {
    static std::atomic<bool> on{__builtin_cpu_supports("avx2") != 0};
    return on;
}
std::atomic<bool> &useSsse3() {
    static std::atomic<bool> on{__builtin_cpu_supports("ssse3") != 0};
    return on;
}
} // namespace
#endif

extern "C" {

int svc1Base64Paths(int widest) {
#ifdef SVC1_B64_SSSE3
    useAvx2().store(widest >= 2 && __builtin_cpu_supports("avx2"));
    useSsse3().store(widest >= 1 && __builtin_cpu_supports("ssse3"));
    return useAvx2().load() ? 2 : useSsse3().load() ? 1 : 0;
#else
    (void)widest;
    return 0;
#endif
}

static constexpr char kB64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

#ifdef SVC1_B64_SSSE3
// Sixteen digits from the twelve bytes at the start of each 128-bit lane: each group of three
// bytes is spread over four, its four six-bit values are cut out and moved to the low bits of
// a byte each by two multiplications, then each value is moved into its range of the alphabet
// (capitals, small letters, digits, '+', '/') by an offset looked up from its range.
__attribute__((target("ssse3"))) static inline __m128i encodeLane(__m128i bytes) {
    const __m128i in = _mm_shuffle_epi8(bytes, _mm_setr_epi8(1, 0, 2, 1, 4, 3, 5, 4, 7, 6, 8, 7, 10, 9, 11, 10));
    const __m128i high = _mm_mulhi_epu16(_mm_and_si128(in, _mm_set1_epi32(0x0fc0fc00)), _mm_set1_epi32(0x04000040));
    const __m128i low = _mm_mullo_epi16(_mm_and_si128(in, _mm_set1_epi32(0x003f03f0)), _mm_set1_epi32(0x01000010));
    const __m128i values = _mm_or_si128(high, low);
    // 0 for A-Z, 1 for a-z, 2 to 11 for the digits, 12 for '+', 13 for '/'.
    const __m128i range = _mm_sub_epi8(_mm_subs_epu8(values, _mm_set1_epi8(51)),
                                       _mm_cmpgt_epi8(values, _mm_set1_epi8(25)));
    const __m128i offsets = _mm_setr_epi8(65, 71, -4, -4, -4, -4, -4, -4, -4, -4, -4, -4, -19, -16, 0, 0);
    return _mm_add_epi8(values, _mm_shuffle_epi8(offsets, range));
}

__attribute__((target("avx2"))) static inline __m256i encodeLanes(__m256i bytes) {
    const __m256i in = _mm256_shuffle_epi8(bytes, _mm256_setr_epi8(1, 0, 2, 1, 4, 3, 5, 4, 7, 6, 8, 7, 10, 9, 11, 10, 1,
                                                                   0, 2, 1, 4, 3, 5, 4, 7, 6, 8, 7, 10, 9, 11, 10));
    const __m256i high =
        _mm256_mulhi_epu16(_mm256_and_si256(in, _mm256_set1_epi32(0x0fc0fc00)), _mm256_set1_epi32(0x04000040));
    const __m256i low =
        _mm256_mullo_epi16(_mm256_and_si256(in, _mm256_set1_epi32(0x003f03f0)), _mm256_set1_epi32(0x01000010));
    const __m256i values = _mm256_or_si256(high, low);
    const __m256i range = _mm256_sub_epi8(_mm256_subs_epu8(values, _mm256_set1_epi8(51)),
                                          _mm256_cmpgt_epi8(values, _mm256_set1_epi8(25)));
    const __m256i offsets = _mm256_setr_epi8(65, 71, -4, -4, -4, -4, -4, -4, -4, -4, -4, -4, -19, -16, 0, 0, 65, 71, -4,
                                             -4, -4, -4, -4, -4, -4, -4, -4, -4, -19, -16, 0, 0);
    return _mm256_add_epi8(values, _mm256_shuffle_epi8(offsets, range));
}

// Twenty-four bytes into 32 digits at a time while 28 can be read (each half loads sixteen
// bytes and uses twelve); answers the bytes done.
__attribute__((target("avx2"))) static size_t encodeWideBlocks(const unsigned char *in, size_t len, char *out) {
    size_t i = 0;
    for (; i + 28 <= len; i += 24, out += 32) {
        const __m128i first = _mm_loadu_si128(reinterpret_cast<const __m128i *>(in + i));
        const __m128i second = _mm_loadu_si128(reinterpret_cast<const __m128i *>(in + i + 12));
        const __m256i bytes = _mm256_inserti128_si256(_mm256_castsi128_si256(first), second, 1);
        _mm256_storeu_si256(reinterpret_cast<__m256i *>(out), encodeLanes(bytes));
    }
    return i;
}

// Twelve bytes into sixteen digits at a time while sixteen can be read; answers the bytes done.
__attribute__((target("ssse3"))) static size_t encodeBlocks(const unsigned char *in, size_t len, char *out) {
    size_t i = 0;
    for (; i + 16 <= len; i += 12, out += 16)
        _mm_storeu_si128(reinterpret_cast<__m128i *>(out),
                         encodeLane(_mm_loadu_si128(reinterpret_cast<const __m128i *>(in + i))));
    return i;
}
#endif

size_t SVC1_Encode64To(const void *data, size_t len, char *out) {
    const unsigned char *p = static_cast<const unsigned char *>(data);
    size_t o = 0, i = 0;
#ifdef SVC1_B64_SSSE3
    const bool ssse3 = useSsse3().load(std::memory_order_relaxed), avx2 = useAvx2().load(std::memory_order_relaxed);
    if (avx2 && len >= 28) i = encodeWideBlocks(p, len, out);
    if (ssse3 && len >= i + 16) i += encodeBlocks(p + i, len - i, out + i / 3 * 4);
    o = i / 3 * 4;
#endif
    // Whole groups of three bytes without a test per byte, then the padded rest.
    for (; i + 3 <= len; i += 3, o += 4) {
        const unsigned v = static_cast<unsigned>(p[i]) << 16 | static_cast<unsigned>(p[i + 1]) << 8 | p[i + 2];
        out[o] = kB64[v >> 18];
        out[o + 1] = kB64[(v >> 12) & 63];
        out[o + 2] = kB64[(v >> 6) & 63];
        out[o + 3] = kB64[v & 63];
    }
    if (i < len) {
        unsigned v = static_cast<unsigned>(p[i]) << 16;
        if (i + 1 < len) v |= static_cast<unsigned>(p[i + 1]) << 8;
        out[o++] = kB64[(v >> 18) & 63];
        out[o++] = kB64[(v >> 12) & 63];
        out[o++] = i + 1 < len ? kB64[(v >> 6) & 63] : '=';
        out[o++] = '=';
    }
    out[o] = '\0';
    return o;
}

char *SVC1_Encode64(const void *data, size_t len) {
    char *out = static_cast<char *>(malloc(4 * ((len + 2) / 3) + 1));
    if (!out) return nullptr;
    SVC1_Encode64To(data, len, out);
    return out;
}

// The value of each byte as a Base64 digit, -1 for a byte outside the alphabet; and the same
// values put in place for each of the four digits of a group, kBad for a byte outside it.
constexpr uint32_t kBad = 0x80000000u;
struct B64Values {
    signed char v[256];
    uint32_t at[4][256];
    constexpr B64Values() : v(), at() {
        for (int i = 0; i < 256; ++i) v[i] = -1;
        for (int i = 0; i < 64; ++i) v[static_cast<unsigned char>(kB64[i])] = static_cast<signed char>(i);
        for (int k = 0; k < 4; ++k)
            for (int i = 0; i < 256; ++i)
                at[k][i] = v[i] < 0 ? kBad : static_cast<uint32_t>(v[i]) << (18 - 6 * k);
    }
};
static constexpr B64Values kB64Values;

#ifdef SVC1_B64_SSSE3
// Sixteen digits at a time while eight or more follow them (so that the sixteen bytes each
// step stores end inside what the later digits write): the digits are checked and turned
// into their values by ranges, then packed into twelve bytes.  Stops at a block holding
// anything but the 64 digits; answers the characters done.
__attribute__((target("ssse3"))) static size_t decodeBlocks(const unsigned char *in, size_t len, unsigned char *out) {
    size_t i = 0;
    const __m128i order = _mm_setr_epi8(2, 1, 0, 6, 5, 4, 10, 9, 8, 14, 13, 12, -1, -1, -1, -1);
    for (; i + 16 + 8 <= len; i += 16, out += 12) {
        const __m128i c = _mm_loadu_si128(reinterpret_cast<const __m128i *>(in + i));
        auto within = [&c](char low, char high) {
            return _mm_and_si128(_mm_cmpgt_epi8(c, _mm_set1_epi8(static_cast<char>(low - 1))),
                                 _mm_cmplt_epi8(c, _mm_set1_epi8(static_cast<char>(high + 1))));
        };
        const __m128i upper = within('A', 'Z'), lower = within('a', 'z'), digit = within('0', '9');
        const __m128i plus = _mm_cmpeq_epi8(c, _mm_set1_epi8('+')), slash = _mm_cmpeq_epi8(c, _mm_set1_epi8('/'));
        const __m128i valid = _mm_or_si128(_mm_or_si128(_mm_or_si128(upper, lower), _mm_or_si128(digit, plus)), slash);
        if (_mm_movemask_epi8(valid) != 0xFFFF) break;
        const __m128i shift = _mm_or_si128(
            _mm_or_si128(_mm_and_si128(upper, _mm_set1_epi8(-65)), _mm_and_si128(lower, _mm_set1_epi8(-71))),
            _mm_or_si128(_mm_or_si128(_mm_and_si128(digit, _mm_set1_epi8(4)), _mm_and_si128(plus, _mm_set1_epi8(19))),
                         _mm_and_si128(slash, _mm_set1_epi8(16))));
        const __m128i values = _mm_add_epi8(c, shift);
        // Two digits into twelve bits, two of those into 24, each 24 in three bytes first-high.
        const __m128i pairs = _mm_maddubs_epi16(values, _mm_set1_epi32(0x01400140));
        const __m128i words = _mm_madd_epi16(pairs, _mm_set1_epi32(0x00011000));
        _mm_storeu_si128(reinterpret_cast<__m128i *>(out), _mm_shuffle_epi8(words, order));
    }
    return i;
}

// Thirty-two digits at a time while sixteen or more follow them (the 32 bytes each step
// stores end inside what those write, padding or not): a byte's high and low halves look up
// whether it is a digit and what to add to it, then the values are packed as above, the
// 24 bytes of both halves moved together.  Stops as decodeBlocks does.
__attribute__((target("avx2"))) static size_t decodeWideBlocks(const unsigned char *in, size_t len,
                                                               unsigned char *out) {
    size_t i = 0;
    const __m256i lowBits = _mm256_setr_epi8(0x15, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x13, 0x1A,
                                             0x1B, 0x1B, 0x1B, 0x1A, 0x15, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11,
                                             0x11, 0x11, 0x13, 0x1A, 0x1B, 0x1B, 0x1B, 0x1A);
    const __m256i highBits = _mm256_setr_epi8(0x10, 0x10, 0x01, 0x02, 0x04, 0x08, 0x04, 0x08, 0x10, 0x10, 0x10, 0x10,
                                              0x10, 0x10, 0x10, 0x10, 0x10, 0x10, 0x01, 0x02, 0x04, 0x08, 0x04, 0x08,
                                              0x10, 0x10, 0x10, 0x10, 0x10, 0x10, 0x10, 0x10);
    const __m256i shifts = _mm256_setr_epi8(0, 16, 19, 4, -65, -65, -71, -71, 0, 0, 0, 0, 0, 0, 0, 0, 0, 16, 19, 4,
                                            -65, -65, -71, -71, 0, 0, 0, 0, 0, 0, 0, 0);
    const __m256i slash = _mm256_set1_epi8(0x2F);
    const __m256i order = _mm256_setr_epi8(2, 1, 0, 6, 5, 4, 10, 9, 8, 14, 13, 12, -1, -1, -1, -1, 2, 1, 0, 6, 5, 4,
                                           10, 9, 8, 14, 13, 12, -1, -1, -1, -1);
    const __m256i lanes = _mm256_setr_epi32(0, 1, 2, 4, 5, 6, 7, 7);
    for (; i + 32 + 16 <= len; i += 32, out += 24) {
        const __m256i c = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(in + i));
        // Only the four low bits of an index count (and a high bit, never set here).
        const __m256i high = _mm256_and_si256(_mm256_srli_epi32(c, 4), slash);
        const __m256i low = _mm256_and_si256(c, slash);
        if (!_mm256_testz_si256(_mm256_shuffle_epi8(lowBits, low), _mm256_shuffle_epi8(highBits, high))) break;
        const __m256i shift = _mm256_shuffle_epi8(shifts, _mm256_add_epi8(_mm256_cmpeq_epi8(c, slash), high));
        const __m256i values = _mm256_add_epi8(c, shift);
        const __m256i pairs = _mm256_maddubs_epi16(values, _mm256_set1_epi32(0x01400140));
        const __m256i words = _mm256_madd_epi16(pairs, _mm256_set1_epi32(0x00011000));
        const __m256i packed = _mm256_permutevar8x32_epi32(_mm256_shuffle_epi8(words, order), lanes);
        _mm256_storeu_si256(reinterpret_cast<__m256i *>(out), packed);
    }
    return i;
}
#endif

int SVC1_Decode64To(const char *text, size_t len, unsigned char *out, size_t *outLen) {
    if (!text || !out || len % 4 != 0) return 0;
    const auto &at = kB64Values.at;
    const auto *q = reinterpret_cast<const unsigned char *>(text);
    size_t o = 0, i = 0;
#ifdef SVC1_B64_SSSE3
    const bool ssse3 = useSsse3().load(std::memory_order_relaxed), avx2 = useAvx2().load(std::memory_order_relaxed);
    if (avx2 && len >= 48) i = decodeWideBlocks(q, len, out);
    if (ssse3 && len >= i + 24) i += decodeBlocks(q + i, len - i, out + i / 4 * 3);
    o = i / 4 * 3;
#endif
    // Four digits, three bytes; while another group follows, the three go out in one store
    // whose fourth byte the next group overwrites.
    for (; i + 4 < len; i += 4, o += 3) {
        const uint32_t w = at[0][q[i]] | at[1][q[i + 1]] | at[2][q[i + 2]] | at[3][q[i + 3]];
        if (w & kBad) break;
        const uint32_t bytes = __builtin_bswap32(w << 8);
        memcpy(out + o, &bytes, 4);
    }
    for (; i < len; i += 4) {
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
            if (digit < 0 || pad) return 0;
            v = (v << 6) | static_cast<unsigned>(digit);
        }
        out[o++] = static_cast<unsigned char>(v >> 16);
        if (pad < 2) out[o++] = static_cast<unsigned char>(v >> 8);
        if (pad < 1) out[o++] = static_cast<unsigned char>(v);
    }
    if (outLen) *outLen = o;
    return 1;
}

unsigned char *SVC1_Decode64(const char *text, size_t *outLen) {
    if (!text) return nullptr;
    size_t len = strlen(text);
    if (len % 4 != 0) return nullptr;
    unsigned char *out = static_cast<unsigned char *>(malloc(len / 4 * 3 + 1));
    if (!out) return nullptr;
    size_t n = 0;
    if (!SVC1_Decode64To(text, len, out, &n)) {
        free(out);
        return nullptr;
    }
    if (outLen) *outLen = n;
    return out;
}

} // extern "C"

char *SVC1_Tokenize(char *text, const char *delimiters, char **state) {
    if (!delimiters || !state) return nullptr;
    return strtok_r(text, delimiters, state);
}
