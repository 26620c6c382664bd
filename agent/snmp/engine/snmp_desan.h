/* DES (FIPS 46) in CBC mode (FIPS 81) for the privacy transform, on OpenSSL's libcrypto. */
#ifndef AGENT_SNMP_ENGINE_SNMP_DESAN_H
#define AGENT_SNMP_ENGINE_SNMP_DESAN_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* The sixteen round keys of one 8-byte key. */
typedef struct snmp_des_schedule {
    uint32_t ks[32];
} snmp_des_schedule;

void initktab(const uint8_t key[8], snmp_des_schedule *schedule);
/* CBC over length bytes of data in place (a multiple of 8); mode 1 encrypts, 0 decrypts.
 * iv holds the IV's bytes 0-3 and 4-7 as big-endian words.  0, or -1 for a length that is
 * not a multiple of 8. */
int encstring(int mode, const snmp_des_schedule *schedule, const uint32_t iv[2], uint32_t length, uint8_t *data);
uint32_t reverse_order(uint32_t word);
int is_swap(void);

#ifdef __cplusplus
}
#endif

#endif
