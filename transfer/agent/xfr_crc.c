/* CRC-32 of the chunk checksums (see xfr_crc.h). */
#include "xfr_crc.h"

#include <zlib.h>

uint32_t xfr_crc32_plain(uint32_t crc, const uint8_t *data, size_t len)
{
    while (len > 0) {
        uInt n = len > 0x40000000u ? 0x40000000u : (uInt)len;
        crc = (uint32_t)crc32(crc, data, n);
        data += n;
        len -= n;
    }
    return crc;
}

#if defined(__x86_64__)
#include <immintrin.h>

/* Folding by carry-less multiplication over the bit-reflected polynomial 0x104C11DB7: four
 * 128-bit lanes folded 512 bits at a time, then into one lane, 128 bits at a time, then to 64
 * bits and a Barrett reduction to 32.  The constants are x^n mod P(x) for the fold distances
 * (512 +/- 32, 128 +/- 32, 64), the Barrett quotient x^64 / P(x) and P(x), all reflected.
 * len is at least 64 and a multiple of 16; crc and the result are the inverted register. */
__attribute__((target("pclmul,sse4.1"))) static uint32_t xfr_crc32_fold(uint32_t crc, const uint8_t *p, size_t len)
{
    const __m128i k512 = _mm_set_epi64x(0x01c6e41596LL, 0x0154442bd4LL);
    const __m128i k128 = _mm_set_epi64x(0x00ccaa009eLL, 0x01751997d0LL);
    const __m128i k64 = _mm_set_epi64x(0, 0x0163cd6124LL);
    const __m128i barrett = _mm_set_epi64x(0x01f7011641LL, 0x01db710641LL);
    const __m128i low32 = _mm_setr_epi32(-1, 0, -1, 0);

    __m128i a = _mm_loadu_si128((const __m128i *)(const void *)(p + 0));
    __m128i b = _mm_loadu_si128((const __m128i *)(const void *)(p + 16));
    __m128i c = _mm_loadu_si128((const __m128i *)(const void *)(p + 32));
    __m128i d = _mm_loadu_si128((const __m128i *)(const void *)(p + 48));
    a = _mm_xor_si128(a, _mm_cvtsi32_si128((int)crc));
    p += 64;
    len -= 64;
#define XFR_FOLD(x, k, next)                                                                               \
    (x) = _mm_xor_si128(_mm_xor_si128(_mm_clmulepi64_si128((x), (k), 0x00), _mm_clmulepi64_si128((x), (k), 0x11)), \
                        (next))
    while (len >= 64) {
        XFR_FOLD(a, k512, _mm_loadu_si128((const __m128i *)(const void *)(p + 0)));
        XFR_FOLD(b, k512, _mm_loadu_si128((const __m128i *)(const void *)(p + 16)));
        XFR_FOLD(c, k512, _mm_loadu_si128((const __m128i *)(const void *)(p + 32)));
        XFR_FOLD(d, k512, _mm_loadu_si128((const __m128i *)(const void *)(p + 48)));
        p += 64;
        len -= 64;
    }
    XFR_FOLD(a, k128, b);
    XFR_FOLD(a, k128, c);
    XFR_FOLD(a, k128, d);
    while (len >= 16) {
        XFR_FOLD(a, k128, _mm_loadu_si128((const __m128i *)(const void *)p));
        p += 16;
        len -= 16;
    }
#undef XFR_FOLD
    /* 128 bits to 64. */
    __m128i t = _mm_clmulepi64_si128(a, k128, 0x10);
    a = _mm_xor_si128(_mm_srli_si128(a, 8), t);
    t = _mm_srli_si128(a, 4);
    a = _mm_clmulepi64_si128(_mm_and_si128(a, low32), k64, 0x00);
    a = _mm_xor_si128(a, t);
    /* Barrett reduction to 32 bits. */
    t = _mm_clmulepi64_si128(_mm_and_si128(a, low32), barrett, 0x10);
    t = _mm_clmulepi64_si128(_mm_and_si128(t, low32), barrett, 0x00);
    a = _mm_xor_si128(a, t);
    return (uint32_t)_mm_extract_epi32(a, 1);
}

static int xfr_crc_folds(void)
{
    static int known = -1;
    int v = __atomic_load_n(&known, __ATOMIC_RELAXED);
    if (v < 0) {
        __builtin_cpu_init();
        v = __builtin_cpu_supports("pclmul") && __builtin_cpu_supports("sse4.1") ? 1 : 0;
        __atomic_store_n(&known, v, __ATOMIC_RELAXED);
    }
    return v;
}

uint32_t xfr_crc32(uint32_t crc, const uint8_t *data, size_t len)
{
    if (len >= 64 && xfr_crc_folds()) {
        size_t whole = len & ~(size_t)15;
        crc = ~xfr_crc32_fold(~crc, data, whole);
        data += whole;
        len -= whole;
    }
    return len > 0 ? xfr_crc32_plain(crc, data, len) : crc;
}
#else
uint32_t xfr_crc32(uint32_t crc, const uint8_t *data, size_t len) { return xfr_crc32_plain(crc, data, len); }
#endif
