/*
 * CRC-32 of the chunk checksums (the polynomial and bit order of zlib's crc32): crc continues a
 * running sum as crc32() does.  On processors with carry-less multiplication whole 16-byte
 * blocks are folded with it, the rest summed by zlib.
 */
#ifndef XFR_CRC_H
#define XFR_CRC_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

uint32_t xfr_crc32(uint32_t crc, const uint8_t *data, size_t len);
/* The same with zlib alone (for tests and processors without the instructions). */
uint32_t xfr_crc32_plain(uint32_t crc, const uint8_t *data, size_t len);

#ifdef __cplusplus
}
#endif

#endif /* XFR_CRC_H */
