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

/* The four lanes of xfr_crc32_fold after len bytes from p, 256 bytes at a time in four 512-bit
 * registers of four lanes each, folded 2048 bits at a time (x^(2048 +/- 32) mod P), then into
 * one register 512 bits at a time; the lanes it ends with stand for the last 64 bytes read.
 * len is at least 256 and a multiple of 64. */
__attribute__((target("avx512f,avx512vl,vpclmulqdq,pclmul,sse4.1"))) static void
xfr_crc32_fold_wide(uint32_t crc, const uint8_t *p, size_t len, __m128i lanes[4])
{
    const __m512i k2048 = _mm512_broadcast_i32x4(_mm_set_epi64x(0x01322d1430LL, 0x011542778aLL));
    const __m512i k512 = _mm512_broadcast_i32x4(_mm_set_epi64x(0x01c6e41596LL, 0x0154442bd4LL));
    __m512i z0 = _mm512_loadu_si512((const void *)(p + 0));
    __m512i z1 = _mm512_loadu_si512((const void *)(p + 64));
    __m512i z2 = _mm512_loadu_si512((const void *)(p + 128));
    __m512i z3 = _mm512_loadu_si512((const void *)(p + 192));
    z0 = _mm512_xor_si512(z0, _mm512_zextsi128_si512(_mm_cvtsi32_si128((int)crc)));
    p += 256;
    len -= 256;
    /* x = x.lo * k.lo ^ x.hi * k.hi ^ next, lane by lane (0x96: the three-way xor). */
#define XFR_FOLD_WIDE(x, k, next)                                                                           \
    (x) = _mm512_ternarylogic_epi64(_mm512_clmulepi64_epi128((x), (k), 0x00), _mm512_clmulepi64_epi128((x), (k), 0x11), \
                                    (next), 0x96)
    while (len >= 256) {
        XFR_FOLD_WIDE(z0, k2048, _mm512_loadu_si512((const void *)(p + 0)));
        XFR_FOLD_WIDE(z1, k2048, _mm512_loadu_si512((const void *)(p + 64)));
        XFR_FOLD_WIDE(z2, k2048, _mm512_loadu_si512((const void *)(p + 128)));
        XFR_FOLD_WIDE(z3, k2048, _mm512_loadu_si512((const void *)(p + 192)));
        p += 256;
        len -= 256;
    }
    XFR_FOLD_WIDE(z0, k512, z1);
    XFR_FOLD_WIDE(z0, k512, z2);
    XFR_FOLD_WIDE(z0, k512, z3);
    while (len >= 64) {
        XFR_FOLD_WIDE(z0, k512, _mm512_loadu_si512((const void *)p));
        p += 64;
        len -= 64;
    }
#undef XFR_FOLD_WIDE
    lanes[0] = _mm512_extracti32x4_epi32(z0, 0);
    lanes[1] = _mm512_extracti32x4_epi32(z0, 1);
    lanes[2] = _mm512_extracti32x4_epi32(z0, 2);
    lanes[3] = _mm512_extracti32x4_epi32(z0, 3);
}

static int xfr_crc_wide(void)
{
    static int known = -1;
    int v = __atomic_load_n(&known, __ATOMIC_RELAXED);
    if (v < 0) {
        __builtin_cpu_init();
        v = __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512vl") &&
                    __builtin_cpu_supports("vpclmulqdq")
                ? 1
                : 0;
        __atomic_store_n(&known, v, __ATOMIC_RELAXED);
    }
    return v;
}

/* Folding by carry-less multiplication over the bit-reflected polynomial 0x104C11DB7: four
 * 128-bit lanes folded 512 bits at a time (where the processor has 512-bit carry-less
 * multiplication, sixteen lanes 2048 bits at a time first: xfr_crc32_fold_wide), then into one
 * lane, 128 bits at a time, then to 64 bits and a Barrett reduction to 32.  The constants are
 * x^n mod P(x) for the fold distances (2048 +/- 32, 512 +/- 32, 128 +/- 32, 64), the Barrett
 * quotient x^64 / P(x) and P(x), all reflected.  len is at least 64 and a multiple of 16; crc
 * and the result are the inverted register. */
__attribute__((target("pclmul,sse4.1"))) static uint32_t xfr_crc32_fold(uint32_t crc, const uint8_t *p, size_t len)
{
    const __m128i k512 = _mm_set_epi64x(0x01c6e41596LL, 0x0154442bd4LL);
    const __m128i k128 = _mm_set_epi64x(0x00ccaa009eLL, 0x01751997d0LL);
    const __m128i k64 = _mm_set_epi64x(0, 0x0163cd6124LL);
    const __m128i barrett = _mm_set_epi64x(0x01f7011641LL, 0x01db710641LL);
    const __m128i low32 = _mm_setr_epi32(-1, 0, -1, 0);

    __m128i a, b, c, d;
    if (len >= 256 && xfr_crc_wide()) {
        /* The whole 64-byte blocks in the wide registers, the rest below. */
        size_t wide = len & ~(size_t)63;
        __m128i lanes[4];
        xfr_crc32_fold_wide(crc, p, wide, lanes);
        a = lanes[0], b = lanes[1], c = lanes[2], d = lanes[3];
        p += wide;
        len -= wide;
    } else {
        a = _mm_loadu_si128((const __m128i *)(const void *)(p + 0));
        b = _mm_loadu_si128((const __m128i *)(const void *)(p + 16));
        c = _mm_loadu_si128((const __m128i *)(const void *)(p + 32));
        d = _mm_loadu_si128((const __m128i *)(const void *)(p + 48));
        a = _mm_xor_si128(a, _mm_cvtsi32_si128((int)crc));
        p += 64;
        len -= 64;
    }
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
