/* MD5 as RFC 1321 describes it: 64-byte blocks, four rounds of sixteen steps. */
#include "snmp_md5.h"
#include "snmp_hashblock.h"

#include <string.h>

#include "snmp_secmem.h"

/* T[i] = the integer part of 4294967296 * abs(sin(i + 1)), i in radians. */
static const uint32_t md5_t[64] = {
    0xd76aa478u, 0xe8c7b756u, 0x242070dbu, 0xc1bdceeeu, 0xf57c0fafu, 0x4787c62au, 0xa8304613u, 0xfd469501u,
    0x698098d8u, 0x8b44f7afu, 0xffff5bb1u, 0x895cd7beu, 0x6b901122u, 0xfd987193u, 0xa679438eu, 0x49b40821u,
    0xf61e2562u, 0xc040b340u, 0x265e5a51u, 0xe9b6c7aau, 0xd62f105du, 0x02441453u, 0xd8a1e681u, 0xe7d3fbc8u,
    0x21e1cde6u, 0xc33707d6u, 0xf4d50d87u, 0x455a14edu, 0xa9e3e905u, 0xfcefa3f8u, 0x676f02d9u, 0x8d2a4c8au,
    0xfffa3942u, 0x8771f681u, 0x6d9d6122u, 0xfde5380cu, 0xa4beea44u, 0x4bdecfa9u, 0xf6bb4b60u, 0xbebfbc70u,
    0x289b7ec6u, 0xeaa127fau, 0xd4ef3085u, 0x04881d05u, 0xd9d4d039u, 0xe6db99e5u, 0x1fa27cf8u, 0xc4ac5665u,
    0xf4292244u, 0x432aff97u, 0xab9423a7u, 0xfc93a039u, 0x655b59c3u, 0x8f0ccc92u, 0xffeff47du, 0x85845dd1u,
    0x6fa87e4fu, 0xfe2ce6e0u, 0xa3014314u, 0x4e0811a1u, 0xf7537e82u, 0xbd3af235u, 0x2ad7d2bbu, 0xeb86d391u,
};

/* s must lie between 1 and 31, since a shift by 32 is undefined; the rounds use 4 to 23. */
static inline uint32_t md5_rotl(uint32_t x, unsigned s) { return (x << s) | (x >> (32u - s)); }

/* Bitwise choice: takes y where x has a 1 bit and z where it has a 0. */
#define MD5_F(x, y, z) (((x) & (y)) | (~(x) & (z)))
/* The same choice steered by z: x where z has a 1 bit, y elsewhere. */
#define MD5_G(x, y, z) (((x) & (z)) | ((y) & ~(z)))
#define MD5_H(x, y, z) ((x) ^ (y) ^ (z))
#define MD5_I(x, y, z) ((y) ^ ((x) | ~(z)))

/* a = b + ((a + FUN(b,c,d) + X[k] + T[i]) <<< s), then the four words turn round. */
#define MD5_ROUND(FUN, K, S0, S1, S2, S3)                                          \
    _Pragma("GCC unroll 16") for (int i = 0; i < 16; i++) {                        \
        static const unsigned s[4] = {S0, S1, S2, S3};                             \
        uint32_t f = a + FUN(b, c, d) + x[(K) & 15] + t[i];                        \
        uint32_t n = b + md5_rotl(f, s[i & 3]);                                        \
        a = d;                                                                     \
        d = c;                                                                     \
        c = b;                                                                     \
        b = n;                                                                     \
    }

/* One 64-byte block into the chaining values. */
static void MD5Transform(uint32_t state[4], const uint8_t block[64]) {
    /* The block is read as little-endian words on any host: bytes 01 02 03 04 become 0x04030201. */
    uint32_t x[16];
    for (int i = 0; i < 16; i++)
        x[i] = (uint32_t)block[4 * i] | (uint32_t)block[4 * i + 1] << 8 | (uint32_t)block[4 * i + 2] << 16 |
               (uint32_t)block[4 * i + 3] << 24;
    /* The rounds work on copies, because the old chaining values are added back at the end. */
    uint32_t a = state[0], b = state[1], c = state[2], d = state[3];
    const uint32_t *t = md5_t;
    MD5_ROUND(MD5_F, i, 7, 12, 17, 22)
    t += 16;
    /* The K argument is an expression in the macro's own i and is masked to 0..15 there: this
       round takes words 1, 6, 11, 0 and so on, as 5 * 3 + 1 = 16 wraps to 0. */
    MD5_ROUND(MD5_G, 5 * i + 1, 5, 9, 14, 20)
    t += 16;
    MD5_ROUND(MD5_H, 3 * i + 5, 4, 11, 16, 23)
    t += 16;
    MD5_ROUND(MD5_I, 7 * i, 6, 10, 15, 21)
    state[0] += a;
    state[1] += b;
    state[2] += c;
    state[3] += d;
}

/* Must run before the first update and again after MD5Final. The buffer needs no clearing, since
   waiting says how much of it counts. */
snmp_md5_ctx *MD5Init(snmp_md5_ctx *ctx) {
    ctx->state[0] = 0x67452301u;
    ctx->state[1] = 0xefcdab89u;
    ctx->state[2] = 0x98badcfeu;
    ctx->state[3] = 0x10325476u;
    ctx->count[0] = ctx->count[1] = 0;
    ctx->waiting = 0;
    return ctx;
}

void MD5Update(snmp_md5_ctx *ctx, const void *bytes, int length) {
    /* Zero and negative lengths are ignored, which also keeps the cast to size_t from producing a
       huge value. */
    if (length <= 0) return;
    snmp_hash_blocks(ctx->state, ctx->count, &ctx->waiting, ctx->buffer, MD5Transform, bytes, (size_t)length);
}

void MD5Final(unsigned char digest[16], snmp_md5_ctx *ctx) {
    /* A 1 bit, zeros up to 56 bytes mod 64, then the bit length, low word first, little-endian. */
    uint8_t tail[8];
    /* For a 3-byte message the count is 24 bits, so tail starts with 0x18 and the rest is zero.
       Padding goes straight into the buffer, not through MD5Update, and so does not change the
       count. */
    for (int i = 0; i < 4; i++) {
        tail[i] = (uint8_t)(ctx->count[0] >> (8 * i));
        tail[4 + i] = (uint8_t)(ctx->count[1] >> (8 * i));
    }
    uint32_t w = ctx->waiting;
    ctx->buffer[w++] = 0x80;
    /* The length needs the last 8 bytes of a block. With 55 bytes waiting, w is 56 and everything
       fits; with 56 waiting, w is 57, so this block is zero-filled and hashed and the length goes
       into another one. */
    if (w > 56) {
        memset(ctx->buffer + w, 0, 64 - w);
        MD5Transform(ctx->state, ctx->buffer);
        w = 0;
    }
    memset(ctx->buffer + w, 0, 56 - w);
    memcpy(ctx->buffer + 56, tail, 8);
    MD5Transform(ctx->state, ctx->buffer);
    for (int i = 0; i < 4; i++)
        for (int j = 0; j < 4; j++) digest[4 * i + j] = (uint8_t)(ctx->state[i] >> (8 * j));
    /* Wipes message remains and chaining values once the digest is out; the context is unusable
       until the next MD5Init. */
    snmp_cleanse(ctx, sizeof *ctx);
}
