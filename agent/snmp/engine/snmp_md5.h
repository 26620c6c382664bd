/* MD5 (RFC 1321) for the user-based security model, on OpenSSL's libcrypto. */
#ifndef AGENT_SNMP_ENGINE_SNMP_MD5_H
#define AGENT_SNMP_ENGINE_SNMP_MD5_H

#include <openssl/md5.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct snmp_md5_ctx {
    MD5_CTX c;
} snmp_md5_ctx;

snmp_md5_ctx *MD5Init(snmp_md5_ctx *ctx);
void MD5Update(snmp_md5_ctx *ctx, const void *bytes, int length);
void MD5Final(unsigned char digest[16], snmp_md5_ctx *ctx);

#ifdef __cplusplus
}
#endif

#endif
