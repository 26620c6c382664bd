/*
 * The block buffering MD5 and SHA-1 share: both hash 64-byte blocks and count the message
 * length in bits as two 32-bit words.  Inline, so that each digest's own transform is called
 * directly.
 */
#ifndef SNMP_HASHBLOCK_H
#define SNMP_HASHBLOCK_H

#include <stddef.h>
#include <stdint.h>
#include <string.h>

typedef void (*snmp_block_transform)(uint32_t *state, const uint8_t block[64]);

/* Adds n bytes: full blocks go to transform, the rest waits in buffer. */
static inline void snmp_hash_blocks(uint32_t *state, uint32_t count[2], uint32_t *waiting, uint8_t buffer[64],
                                    snmp_block_transform transform, const uint8_t *p, size_t n) {
    uint32_t bits_lo = (uint32_t)n << 3;
    count[1] += (uint32_t)(n >> 29);
    if ((count[0] += bits_lo) < bits_lo) count[1]++;
    if (*waiting) {
        size_t take = 64 - *waiting;
        if (take > n) take = n;
        memcpy(buffer + *waiting, p, take);
        *waiting += (uint32_t)take;
        p += take;
        n -= take;
        if (*waiting < 64) return;
        transform(state, buffer);
        *waiting = 0;
    }
    for (; n >= 64; p += 64, n -= 64) transform(state, p);
    memcpy(buffer, p, n);
    *waiting = (uint32_t)n;
}

#endif
