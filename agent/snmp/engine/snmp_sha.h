/* SHA-1 (FIPS 180-1) for the user-based security model, on OpenSSL's libcrypto. */
#ifndef AGENT_SNMP_ENGINE_SNMP_SHA_H
#define AGENT_SNMP_ENGINE_SNMP_SHA_H

#include <openssl/sha.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct snmp_sha_ctx {
    SHA_CTX c;
} snmp_sha_ctx;

snmp_sha_ctx *SHAInit(snmp_sha_ctx *ctx);
void SHAUpdate(snmp_sha_ctx *ctx, const void *bytes, unsigned length);
void SHAFinal(unsigned char digest[20], snmp_sha_ctx *ctx);

#ifdef __cplusplus
}
#endif

#endif
