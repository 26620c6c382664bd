/* SHA-1 (FIPS 180-1) for the user-based security model. */
#ifndef AGENT_SNMP_ENGINE_SNMP_SHA_H
#define AGENT_SNMP_ENGINE_SNMP_SHA_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* One computation with its own block buffer. */
typedef struct snmp_sha_ctx {
    uint32_t state[5];  /* chaining values H0-H4 */
    uint32_t count[2];  /* message length in bits: low, high */
    uint32_t waiting;   /* bytes in buffer */
    uint8_t buffer[64];
} snmp_sha_ctx;

snmp_sha_ctx *SHAInit(snmp_sha_ctx *ctx);
void SHAUpdate(snmp_sha_ctx *ctx, const void *bytes, unsigned length);
void SHAFinal(unsigned char digest[20], snmp_sha_ctx *ctx);

#ifdef __cplusplus
}
#endif

#endif
