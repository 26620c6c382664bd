/* SHA-1 as FIPS 180-1 describes it: 64-byte blocks, eighty steps in four rounds. */
#include "snmp_sha.h"
#include "snmp_hashblock.h"

#include <string.h>

#include "snmp_secmem.h"

/* Hashes a message given in any number of pieces into a 20-byte digest. SHAInit sets the chaining
   values, SHAUpdate passes each piece to snmp_hash_blocks with SHATransform as the block function,
   and SHAFinal pads, runs the last one or two blocks and writes the digest. Progress is kept in
   the caller's context, which SHAFinal wipes, so SHAInit must run again before the context is
   reused. */
static inline uint32_t sha_rotl(uint32_t x, unsigned s) { return (x << s) | (x >> (32u - s)); }

/* One 64-byte block into the chaining values; W is kept as a ring of sixteen words. */
static void SHATransform(uint32_t state[5], const uint8_t block[64]) {
    uint32_t w[16];
    for (int i = 0; i < 16; i++)
        w[i] = (uint32_t)block[4 * i] << 24 | (uint32_t)block[4 * i + 1] << 16 | (uint32_t)block[4 * i + 2] << 8 |
               (uint32_t)block[4 * i + 3];
    uint32_t a = state[0], b = state[1], c = state[2], d = state[3], e = state[4];
/* W(t) replaces W(t-16) in its slot; +13, +8 and +2 mod 16 reach W(t-3), W(t-8) and W(t-14). Step
   16 rotates w[13]^w[8]^w[2]^w[0] into w[0]. Because it stores, it must be evaluated once a step,
   with t rising. */
#define SHA_W(t) ((t) < 16 ? w[(t)] : (w[(t) & 15] = sha_rotl(w[((t) + 13) & 15] ^ w[((t) + 8) & 15] ^ w[((t) + 2) & 15] ^ w[(t) & 15], 1)))
#define SHA_STEPS(FROM, F, K)                                                     \
    _Pragma("GCC unroll 20") for (int t = (FROM); t < (FROM) + 20; t++) {         \
        uint32_t tmp = sha_rotl(a, 5) + (F) + e + SHA_W(t) + (K);                     \
        e = d;                                                                    \
        d = c;                                                                    \
        c = sha_rotl(b, 30);                                                          \
        b = a;                                                                    \
        a = tmp;                                                                  \
    }
    SHA_STEPS(0, (b & c) | (~b & d), 0x5a827999u)
    SHA_STEPS(20, b ^ c ^ d, 0x6ed9eba1u)
    SHA_STEPS(40, (b & c) | (b & d) | (c & d), 0x8f1bbcdcu)
    SHA_STEPS(60, b ^ c ^ d, 0xca62c1d6u)
#undef SHA_STEPS
#undef SHA_W
    state[0] += a;
    state[1] += b;
    state[2] += c;
    state[3] += d;
    state[4] += e;
}

snmp_sha_ctx *SHAInit(snmp_sha_ctx *ctx) {
    ctx->state[0] = 0x67452301u;
    ctx->state[1] = 0xefcdab89u;
    ctx->state[2] = 0x98badcfeu;
    ctx->state[3] = 0x10325476u;
    ctx->state[4] = 0xc3d2e1f0u;
    ctx->count[0] = ctx->count[1] = 0;
    ctx->waiting = 0;
    return ctx;
}

void SHAUpdate(snmp_sha_ctx *ctx, const void *bytes, unsigned length) {
    if (length == 0) return;
    snmp_hash_blocks(ctx->state, ctx->count, &ctx->waiting, ctx->buffer, SHATransform, bytes, length);
}

void SHAFinal(unsigned char digest[20], snmp_sha_ctx *ctx) {
    /* A 1 bit, zeros up to 56 bytes mod 64, then the 64-bit bit length, big-endian. */
    uint8_t tail[8];
    /* count[1] is the high word and goes first: "abc" is 24 bits, which gives seven zero bytes and
       0x18. */
    for (int i = 0; i < 4; i++) {
        tail[i] = (uint8_t)(ctx->count[1] >> (24 - 8 * i));
        tail[4 + i] = (uint8_t)(ctx->count[0] >> (24 - 8 * i));
    }
    uint32_t w = ctx->waiting;
    ctx->buffer[w++] = 0x80;
    /* With 55 bytes waiting the marker makes w 56 and the length still fits this block; with 56 it
       makes 57, so this block is zero-filled and hashed, and the length goes into a further one. */
    if (w > 56) {
        memset(ctx->buffer + w, 0, 64 - w);
        SHATransform(ctx->state, ctx->buffer);
        w = 0;
    }
    memset(ctx->buffer + w, 0, 56 - w);
    memcpy(ctx->buffer + 56, tail, 8);
    SHATransform(ctx->state, ctx->buffer);
    for (int i = 0; i < 5; i++)
        for (int j = 0; j < 4; j++) digest[4 * i + j] = (uint8_t)(ctx->state[i] >> (24 - 8 * j));
    snmp_cleanse(ctx, sizeof *ctx);
}
