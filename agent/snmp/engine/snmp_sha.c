/* SHA-1 on libcrypto's block function. */
#include "snmp_sha.h"

#include <openssl/crypto.h>

snmp_sha_ctx *SHAInit(snmp_sha_ctx *ctx) {
    SHA1_Init(&ctx->c);
    return ctx;
}

void SHAUpdate(snmp_sha_ctx *ctx, const void *bytes, unsigned length) {
    if (length > 0) SHA1_Update(&ctx->c, bytes, length);
}

void SHAFinal(unsigned char digest[20], snmp_sha_ctx *ctx) {
    SHA1_Final(digest, &ctx->c);
    OPENSSL_cleanse(ctx, sizeof *ctx);
}
