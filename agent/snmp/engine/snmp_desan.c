/* DES as FIPS 46-3 describes it, and FIPS 81's cipher-block chaining over it.
 *
 * Bits are numbered as the standard numbers them: bit 1 is the most significant bit of the
 * first byte.  The permutation and S-box tables below are the standard's; at first use they
 * are turned into look-up tables: the initial and final permutations by input byte, each
 * S-box combined with the permutation P, and PC-2 by input nibble. */
#include "snmp_desan.h"

#include <pthread.h>
#include <string.h>

#include "snmp_secmem.h"

static const uint8_t ip_table[64] = {
    58, 50, 42, 34, 26, 18, 10, 2, 60, 52, 44, 36, 28, 20, 12, 4, 62, 54, 46, 38, 30, 22, 14, 6,
    64, 56, 48, 40, 32, 24, 16, 8, 57, 49, 41, 33, 25, 17, 9,  1, 59, 51, 43, 35, 27, 19, 11, 3,
    61, 53, 45, 37, 29, 21, 13, 5, 63, 55, 47, 39, 31, 23, 15, 7,
};

static const uint8_t p_table[32] = {
    16, 7, 20, 21, 29, 12, 28, 17, 1, 15, 23, 26, 5, 18, 31, 10,
    2,  8, 24, 14, 32, 27, 3,  9,  19, 13, 30, 6, 22, 11, 4, 25,
};

static const uint8_t pc1_table[56] = {
    57, 49, 41, 33, 25, 17, 9,  1,  58, 50, 42, 34, 26, 18, 10, 2,  59, 51, 43, 35, 27,
    19, 11, 3,  60, 52, 44, 36, 63, 55, 47, 39, 31, 23, 15, 7,  62, 54, 46, 38, 30, 22,
    14, 6,  61, 53, 45, 37, 29, 21, 13, 5,  28, 20, 12, 4,
};

static const uint8_t pc2_table[48] = {
    14, 17, 11, 24, 1,  5,  3,  28, 15, 6,  21, 10, 23, 19, 12, 4,  26, 8,  16, 7,  27, 20, 13, 2,
    41, 52, 31, 37, 47, 55, 30, 40, 51, 45, 33, 48, 44, 49, 39, 56, 34, 53, 46, 42, 50, 36, 29, 32,
};

static const uint8_t shifts[16] = {1, 1, 2, 2, 2, 2, 2, 2, 1, 2, 2, 2, 2, 2, 2, 1};

/* S-boxes: [box][row][column]. */
static const uint8_t s_boxes[8][4][16] = {
    {{14, 4, 13, 1, 2, 15, 11, 8, 3, 10, 6, 12, 5, 9, 0, 7},
     {0, 15, 7, 4, 14, 2, 13, 1, 10, 6, 12, 11, 9, 5, 3, 8},
     {4, 1, 14, 8, 13, 6, 2, 11, 15, 12, 9, 7, 3, 10, 5, 0},
     {15, 12, 8, 2, 4, 9, 1, 7, 5, 11, 3, 14, 10, 0, 6, 13}},
    {{15, 1, 8, 14, 6, 11, 3, 4, 9, 7, 2, 13, 12, 0, 5, 10},
     {3, 13, 4, 7, 15, 2, 8, 14, 12, 0, 1, 10, 6, 9, 11, 5},
     {0, 14, 7, 11, 10, 4, 13, 1, 5, 8, 12, 6, 9, 3, 2, 15},
     {13, 8, 10, 1, 3, 15, 4, 2, 11, 6, 7, 12, 0, 5, 14, 9}},
    {{10, 0, 9, 14, 6, 3, 15, 5, 1, 13, 12, 7, 11, 4, 2, 8},
     {13, 7, 0, 9, 3, 4, 6, 10, 2, 8, 5, 14, 12, 11, 15, 1},
     {13, 6, 4, 9, 8, 15, 3, 0, 11, 1, 2, 12, 5, 10, 14, 7},
     {1, 10, 13, 0, 6, 9, 8, 7, 4, 15, 14, 3, 11, 5, 2, 12}},
    {{7, 13, 14, 3, 0, 6, 9, 10, 1, 2, 8, 5, 11, 12, 4, 15},
     {13, 8, 11, 5, 6, 15, 0, 3, 4, 7, 2, 12, 1, 10, 14, 9},
     {10, 6, 9, 0, 12, 11, 7, 13, 15, 1, 3, 14, 5, 2, 8, 4},
     {3, 15, 0, 6, 10, 1, 13, 8, 9, 4, 5, 11, 12, 7, 2, 14}},
    {{2, 12, 4, 1, 7, 10, 11, 6, 8, 5, 3, 15, 13, 0, 14, 9},
     {14, 11, 2, 12, 4, 7, 13, 1, 5, 0, 15, 10, 3, 9, 8, 6},
     {4, 2, 1, 11, 10, 13, 7, 8, 15, 9, 12, 5, 6, 3, 0, 14},
     {11, 8, 12, 7, 1, 14, 2, 13, 6, 15, 0, 9, 10, 4, 5, 3}},
    {{12, 1, 10, 15, 9, 2, 6, 8, 0, 13, 3, 4, 14, 7, 5, 11},
     {10, 15, 4, 2, 7, 12, 9, 5, 6, 1, 13, 14, 0, 11, 3, 8},
     {9, 14, 15, 5, 2, 8, 12, 3, 7, 0, 4, 10, 1, 13, 11, 6},
     {4, 3, 2, 12, 9, 5, 15, 10, 11, 14, 1, 7, 6, 0, 8, 13}},
    {{4, 11, 2, 14, 15, 0, 8, 13, 3, 12, 9, 7, 5, 10, 6, 1},
     {13, 0, 11, 7, 4, 9, 1, 10, 14, 3, 5, 12, 2, 15, 8, 6},
     {1, 4, 11, 13, 12, 3, 7, 14, 10, 15, 6, 8, 0, 5, 9, 2},
     {6, 11, 13, 8, 1, 4, 10, 7, 9, 5, 0, 15, 14, 2, 3, 12}},
    {{13, 2, 8, 4, 6, 15, 11, 1, 10, 9, 3, 14, 5, 0, 12, 7},
     {1, 15, 13, 8, 10, 3, 7, 4, 12, 5, 6, 11, 0, 14, 9, 2},
     {7, 11, 4, 1, 9, 12, 14, 2, 0, 6, 10, 13, 15, 3, 5, 8},
     {2, 1, 14, 7, 4, 10, 8, 13, 15, 12, 9, 0, 3, 5, 6, 11}},
};

static uint64_t ip_by_byte[8][256]; /* the initial permutation of one input byte at its place */
static uint64_t fp_by_byte[8][256]; /* the final (inverse) permutation likewise */
static uint32_t sp[8][64];          /* P of S-box j's output for a 6-bit input, at its nibble */
static uint32_t pc2_c[7][16];       /* PC-2's first 24 bits from a nibble of C */
static uint32_t pc2_d[7][16];       /* PC-2's last 24 bits from a nibble of D */
static pthread_once_t tables_once = PTHREAD_ONCE_INIT;

/* Standard bit n (1-based, 1 the most significant) of a width-bit word, as a mask. */
#define BIT64(n) ((uint64_t)1 << (64 - (n)))
#define BIT32(n) ((uint32_t)1 << (32 - (n)))

static void build_tables(void) {
    uint8_t fp_table[64];
    for (int i = 0; i < 64; i++) fp_table[ip_table[i] - 1] = (uint8_t)(i + 1);
    for (int out = 1; out <= 64; out++) {
        int src = ip_table[out - 1] - 1, fsrc = fp_table[out - 1] - 1;
        for (int v = 0; v < 256; v++) {
            if (v & (0x80 >> (src % 8))) ip_by_byte[src / 8][v] |= BIT64(out);
            if (v & (0x80 >> (fsrc % 8))) fp_by_byte[fsrc / 8][v] |= BIT64(out);
        }
    }
    for (int box = 0; box < 8; box++)
        for (int v = 0; v < 64; v++) {
            int row = ((v >> 4) & 2) | (v & 1), col = (v >> 1) & 15;
            uint32_t s = (uint32_t)s_boxes[box][row][col] << (28 - 4 * box), p = 0;
            for (int out = 1; out <= 32; out++)
                if (s & BIT32(p_table[out - 1])) p |= BIT32(out);
            sp[box][v] = p;
        }
    /* C holds key bits 1-28 of the 56 after PC-1, D bits 29-56, each as a 28-bit number whose
     * most significant bit is the first.  PC-2's first 24 outputs come from C, the rest from D. */
    for (int out = 1; out <= 48; out++) {
        int src = pc2_table[out - 1];
        int from_c = src <= 28, pos = (from_c ? src : src - 28) - 1; /* 0-based within the half */
        int nib = pos / 4, bit = 3 - pos % 4;
        uint32_t mask = (uint32_t)1 << (from_c ? 48 - out - 24 : 48 - out);
        for (int v = 0; v < 16; v++)
            if (v & (1 << bit)) (from_c ? pc2_c : pc2_d)[nib][v] |= mask;
    }
}

void initktab(const uint8_t key[8], snmp_des_schedule *schedule) {
    pthread_once(&tables_once, build_tables);
    uint64_t k = 0;
    for (int i = 0; i < 8; i++) k = k << 8 | key[i];
    uint32_t c = 0, d = 0;
    for (int i = 0; i < 28; i++) {
        c = c << 1 | (uint32_t)((k & BIT64(pc1_table[i])) != 0);
        d = d << 1 | (uint32_t)((k & BIT64(pc1_table[28 + i])) != 0);
    }
    for (int round = 0; round < 16; round++) {
        unsigned s = shifts[round];
        c = ((c << s) | (c >> (28 - s))) & 0x0FFFFFFFu;
        d = ((d << s) | (d >> (28 - s))) & 0x0FFFFFFFu;
        uint32_t hi = 0, lo = 0;
        for (int nib = 0; nib < 7; nib++) {
            hi |= pc2_c[nib][(c >> (24 - 4 * nib)) & 15];
            lo |= pc2_d[nib][(d >> (24 - 4 * nib)) & 15];
        }
        for (int g = 0; g < 4; g++) {
            schedule->ks[round][g] = (uint8_t)((hi >> (18 - 6 * g)) & 63);
            schedule->ks[round][4 + g] = (uint8_t)((lo >> (18 - 6 * g)) & 63);
        }
    }
    k = 0;
    c = d = 0;
    snmp_cleanse(&k, sizeof k);
}

static inline uint32_t des_rotr(uint32_t x, unsigned s) { return (x >> s) | (x << ((32u - s) & 31u)); }

/* The cipher function f(R, K): E, the key, the S-boxes and P. */
static inline uint32_t des_f(uint32_t r, const uint8_t k[8]) {
    /* E's group g is bits 4g .. 4g+5 of R (bit 0 meaning bit 32), whose last bit sits
     * 27 - 4g places from the bottom. */
    return sp[0][(des_rotr(r, 27) & 63) ^ k[0]] ^ sp[1][(des_rotr(r, 23) & 63) ^ k[1]] ^ sp[2][(des_rotr(r, 19) & 63) ^ k[2]] ^
           sp[3][(des_rotr(r, 15) & 63) ^ k[3]] ^ sp[4][(des_rotr(r, 11) & 63) ^ k[4]] ^ sp[5][(des_rotr(r, 7) & 63) ^ k[5]] ^
           sp[6][(des_rotr(r, 3) & 63) ^ k[6]] ^ sp[7][(des_rotr(r, 31) & 63) ^ k[7]];
}

static uint64_t des_block(uint64_t in, const snmp_des_schedule *ks, int encrypt) {
    uint64_t x = 0;
    for (int i = 0; i < 8; i++) x |= ip_by_byte[i][(in >> (56 - 8 * i)) & 0xFF];
    uint32_t l = (uint32_t)(x >> 32), r = (uint32_t)x;
    for (int round = 0; round < 16; round++) {
        uint32_t t = l ^ des_f(r, ks->ks[encrypt ? round : 15 - round]);
        l = r;
        r = t;
    }
    uint64_t pre = (uint64_t)r << 32 | l, out = 0;
    for (int i = 0; i < 8; i++) out |= fp_by_byte[i][(pre >> (56 - 8 * i)) & 0xFF];
    return out;
}

static uint64_t load_be(const uint8_t *p) {
    uint64_t v = 0;
    for (int i = 0; i < 8; i++) v = v << 8 | p[i];
    return v;
}

static void store_be(uint8_t *p, uint64_t v) {
    for (int i = 7; i >= 0; i--, v >>= 8) p[i] = (uint8_t)v;
}

int encstring(int mode, const snmp_des_schedule *schedule, const uint32_t iv[2], uint32_t length, uint8_t *data) {
    if (length % 8 != 0 || !data || !schedule || !iv) return -1;
    pthread_once(&tables_once, build_tables);
    uint64_t chain = (uint64_t)iv[0] << 32 | iv[1];
    for (uint32_t off = 0; off < length; off += 8) {
        uint64_t block = load_be(data + off);
        if (mode) {
            chain = des_block(block ^ chain, schedule, 1);
            store_be(data + off, chain);
        } else {
            store_be(data + off, des_block(block, schedule, 0) ^ chain);
            chain = block;
        }
    }
    return 0;
}

uint32_t reverse_order(uint32_t w) {
    return (w >> 24) | ((w >> 8) & 0xFF00u) | ((w << 8) & 0xFF0000u) | (w << 24);
}

int is_swap(void) {
    const uint32_t one = 1;
    return *(const uint8_t *)&one == 1;
}
