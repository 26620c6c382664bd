/* MD5 (RFC 1321) for the user-based security model. */
#ifndef AGENT_SNMP_ENGINE_SNMP_MD5_H
#define AGENT_SNMP_ENGINE_SNMP_MD5_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* One computation: each context holds its own block buffer, so several may run at once. */
typedef struct snmp_md5_ctx {
    uint32_t state[4];  /* chaining values A, B, C, D */
    uint32_t count[2];  /* message length in bits: low, high */
    uint32_t waiting;   /* bytes in buffer */
    uint8_t buffer[64];
} snmp_md5_ctx;

snmp_md5_ctx *MD5Init(snmp_md5_ctx *ctx);
void MD5Update(snmp_md5_ctx *ctx, const void *bytes, int length);
void MD5Final(unsigned char digest[16], snmp_md5_ctx *ctx);

#ifdef __cplusplus
}
#endif

#endif
