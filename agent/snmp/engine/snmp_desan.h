/* DES (FIPS 46) in CBC mode (FIPS 81) for the privacy transform. */
#ifndef AGENT_SNMP_ENGINE_SNMP_DESAN_H
#define AGENT_SNMP_ENGINE_SNMP_DESAN_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* The sixteen 48-bit round keys of one 8-byte key, each as eight 6-bit groups (one a byte),
 * the group that meets S-box 1 first. */
typedef struct snmp_des_schedule {
    uint8_t ks[16][8];
} snmp_des_schedule;

/* The schedule of an 8-byte key; the parity bits are ignored. */
void initktab(const uint8_t key[8], snmp_des_schedule *schedule);
/* CBC over length bytes of data in place (a multiple of 8); mode 1 encrypts, 0 decrypts.
 * iv holds the IV's bytes 0-3 and 4-7 as big-endian words.  0, or -1 (data untouched) for a
 * length that is not a multiple of 8 or a null argument. */
int encstring(int mode, const snmp_des_schedule *schedule, const uint32_t iv[2], uint32_t length, uint8_t *data);
uint32_t reverse_order(uint32_t word);
/* 1 when the host stores words least significant byte first. */
int is_swap(void);

#ifdef __cplusplus
}
#endif

#endif
