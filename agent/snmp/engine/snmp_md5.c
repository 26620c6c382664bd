/* MD5 on libcrypto's block function. */
#include "snmp_md5.h"

#include <openssl/crypto.h>

snmp_md5_ctx *MD5Init(snmp_md5_ctx *ctx) {
    MD5_Init(&ctx->c);
    return ctx;
}

void MD5Update(snmp_md5_ctx *ctx, const void *bytes, int length) {
    if (length > 0) MD5_Update(&ctx->c, bytes, (size_t)length);
}

void MD5Final(unsigned char digest[16], snmp_md5_ctx *ctx) {
    MD5_Final(digest, &ctx->c);
    OPENSSL_cleanse(ctx, sizeof *ctx);
}
