/* Key functions of the user-based security model (RFC 3414 sections 2.6, 5 and A.2). */
#include "snmp_secmem.h"
#include <string.h>
#include <sys/random.h>

#include "snmp_authv3.h"
#include "snmp_md5.h"
#include "snmp_sha.h"

/* Derives and uses the secrets that authenticate version 3 messages, with MD5 or SHA picked by the
   protocol number. A password becomes a key in snmp_keys_password_to_key, snmp_keys_localize_key
   binds that key to one engine ID, and snmp_keys_create_64K1K2 expands it into the two pads that
   the HMAC functions take. The KeyChange pair lets a new key travel masked by a hash of the old
   one. No state is shared between calls; the key functions refuse an unknown protocol through
   digest_len before they hash, because the hashing branches treat whatever is not MD5 as SHA. */
static int is_md5(int protocol) { return protocol == SNMP_AUTH_HMAC_MD5 || protocol == SNMP_AUTH_MD5_ALT; }

/* Digest length of the protocol's hash, 0 for another protocol. */
static uint32_t digest_len(int protocol) {
    if (is_md5(protocol)) return 16;
    if (protocol == SNMP_AUTH_HMAC_SHA) return 20;
    return 0;
}

/* H(a || b || c) into out (which may overlap the inputs). */
static void hash3(int protocol, const uint8_t *a, uint32_t alen, const uint8_t *b, uint32_t blen, const uint8_t *c,
                  uint32_t clen, uint8_t *out) {
    /* Sized for the longer digest, SHA's 20 bytes; MD5 fills the first 16. Collecting the result
       here first is what lets out overlap an input. */
    uint8_t d[20];
    if (is_md5(protocol)) {
        snmp_md5_ctx ctx;
        MD5Init(&ctx);
        MD5Update(&ctx, a, (int)alen);
        MD5Update(&ctx, b, (int)blen);
        MD5Update(&ctx, c, (int)clen);
        MD5Final(d, &ctx);
        memcpy(out, d, 16);
    } else {
        snmp_sha_ctx ctx;
        SHAInit(&ctx);
        SHAUpdate(&ctx, a, alen);
        SHAUpdate(&ctx, b, blen);
        SHAUpdate(&ctx, c, clen);
        SHAFinal(d, &ctx);
        memcpy(out, d, 20);
    }
    snmp_cleanse(d, sizeof d);
}

/* Computes H(k2 || H(k1 || data)), where k1 and k2 are the pads from snmp_keys_create_64K1K2. It
   writes the whole 16-byte digest; any truncation is up to the caller. */
void calculate_hmac_md5_digest(uint8_t digest[16], const uint8_t k1[64], const uint8_t k2[64], const uint8_t *data,
                               uint32_t len) {
    uint8_t inner[16];
    snmp_md5_ctx ctx;
    MD5Init(&ctx);
    MD5Update(&ctx, k1, 64);
    MD5Update(&ctx, data, (int)len);
    MD5Final(inner, &ctx);
    /* MD5Final wiped the context, so the outer hash must start with a fresh MD5Init. */
    MD5Init(&ctx);
    MD5Update(&ctx, k2, 64);
    MD5Update(&ctx, inner, 16);
    MD5Final(digest, &ctx);
}

/* The same nested construction over SHA, with a 20-byte inner and outer digest. */
void calculate_hmac_sha_digest(uint8_t digest[20], const uint8_t k1[64], const uint8_t k2[64], const uint8_t *data,
                               uint32_t len) {
    uint8_t inner[20];
    snmp_sha_ctx ctx;
    SHAInit(&ctx);
    SHAUpdate(&ctx, k1, 64);
    SHAUpdate(&ctx, data, len);
    SHAFinal(inner, &ctx);
    SHAInit(&ctx);
    SHAUpdate(&ctx, k2, 64);
    SHAUpdate(&ctx, inner, 20);
    SHAFinal(digest, &ctx);
}

int snmp_keys_create_64K1K2(int protocol, const uint8_t *key, uint32_t key_len, uint8_t k1[64], uint8_t k2[64]) {
    if (!key || !k1 || !k2) return SNMP_RC_NULL_PTR;
    uint32_t need = digest_len(protocol);
    if (need == 0) return SNMP_RC_NOK;
    /* The key must be exactly one digest long, so it always fits the 64-byte pads. */
    if (key_len != need) return SNMP_RC_INCORRECT_LENGTH;
    /* Bytes beyond the key keep the plain pad value, as if the key were padded with zeros to 64. A
       first key byte of 0x0b gives k1[0] = 0x3d and k2[0] = 0x57. */
    memset(k1, 0x36, 64);
    memset(k2, 0x5C, 64);
    for (uint32_t i = 0; i < key_len; i++) {
        k1[i] ^= key[i];
        k2[i] ^= key[i];
    }
    return 0;
}

int snmp_keys_password_to_key(int protocol, const uint8_t *password, uint32_t password_len, uint8_t *key,
                              uint32_t key_size) {
    if (!password || !key) return SNMP_RC_NULL_PTR;
    uint32_t dl = digest_len(protocol);
    if (dl == 0) return SNMP_RC_NOK;
    if (password_len < 8 || key_size < dl) return SNMP_RC_INCORRECT_LENGTH;
    /* 1,048,576 bytes of the endlessly repeated password, whatever its length. */
    uint8_t block[64];
    uint32_t index = 0;
    snmp_md5_ctx md5;
    snmp_sha_ctx sha;
    if (is_md5(protocol)) MD5Init(&md5);
    else SHAInit(&sha);
    /* This makes 16384 passes of 64 bytes. index carries over from block to block: with a 10-byte
       password the second block starts at password[4], because 64 mod 10 is 4. */
    for (uint32_t count = 0; count < 1048576u; count += 64) {
        for (int i = 0; i < 64; i++) {
            block[i] = password[index++];
            if (index == password_len) index = 0;
        }
        if (is_md5(protocol)) MD5Update(&md5, block, 64);
        else SHAUpdate(&sha, block, 64);
    }
    uint8_t d[20];
    if (is_md5(protocol)) MD5Final(d, &md5);
    else SHAFinal(d, &sha);
    memcpy(key, d, dl);
    snmp_cleanse(d, sizeof d);
    snmp_cleanse(block, sizeof block);
    return 0;
}

int snmp_keys_localize_key(int protocol, const uint8_t *key, uint32_t key_len, const uint8_t *engine_id,
                           uint32_t engine_id_len, uint8_t *out, uint32_t out_size) {
    if (!key || !engine_id || !out) return SNMP_RC_NULL_PTR;
    uint32_t dl = digest_len(protocol);
    if (dl == 0) return SNMP_RC_NOK;
    if (out_size < dl) return SNMP_RC_INCORRECT_LENGTH;
    uint8_t ku[64];
    if (key_len > sizeof ku) return SNMP_RC_INCORRECT_LENGTH;
    memcpy(ku, key, key_len);
    /* Hashes key, engine ID, key again. The key may be up to 64 bytes and need not be one digest
       long; out always receives dl bytes. */
    hash3(protocol, ku, key_len, engine_id, engine_id_len, ku, key_len, out);
    snmp_cleanse(ku, sizeof ku);
    return 0;
}

/* The KeyChange key length for the protocol and old key; 0 when the old key is too short. */
static uint32_t key_change_len(int protocol, uint32_t old_len) {
    if (is_md5(protocol)) return old_len >= 16 ? 16 : 0;
    /* For SHA a shorter old key shortens the exchange: 16 bytes give 16, 40 give 20, and 0 gives
       0, which callers reject. */
    return old_len < 20 ? old_len : 20;
}

int snmp_keys_getkey_from_key_change(int protocol, const uint8_t *old_key, uint32_t old_key_len, uint8_t *out,
                                     uint32_t out_size, const uint8_t *kc, uint32_t kc_len) {
    if (!old_key || !out || !kc) return SNMP_RC_NULL_PTR;
    if (digest_len(protocol) == 0) return SNMP_RC_NOK;
    uint32_t l = key_change_len(protocol, old_key_len);
    if (l == 0 || out_size < l || kc_len != 2 * l) return SNMP_RC_INCORRECT_LENGTH;
    uint8_t t[20];
    /* The first half of kc is the random part, hashed after the old key; the zero length leaves
       the third input out. */
    hash3(protocol, old_key, l, kc, l, kc, 0, t);
    /* The second half of kc is the new key masked with t. The old key was hashed before this first
       write, so out may be the old key's buffer. */
    for (uint32_t i = 0; i < l; i++) out[i] = (uint8_t)(kc[l + i] ^ t[i]);
    snmp_cleanse(t, sizeof t);
    return 0;
}

int snmp_keys_generate_key_change(int protocol, const uint8_t *old_key, uint32_t old_key_len, const uint8_t *new_key,
                                  uint32_t new_key_len, uint8_t *out, uint32_t out_size) {
    if (!old_key || !new_key || !out) return SNMP_RC_NULL_PTR;
    if (digest_len(protocol) == 0) return SNMP_RC_NOK;
    uint32_t l = key_change_len(protocol, old_key_len);
    if (l == 0 || new_key_len < l || out_size < 2 * l) return SNMP_RC_INCORRECT_LENGTH;
    uint8_t r[20], t[20];
    /* A failed or short read ends the call before out is touched. */
    if (getrandom(r, l, 0) != (ssize_t)l) return SNMP_RC_NOK;
    hash3(protocol, old_key, l, r, l, r, 0, t);
    memcpy(out, r, l);
    /* Receiver and sender compute the same t, so a second XOR restores the key: 0xA5 masked with
       0x3C is sent as 0x99, and 0x99 ^ 0x3C is 0xA5 again. */
    for (uint32_t i = 0; i < l; i++) out[l + i] = (uint8_t)(new_key[i] ^ t[i]);
    snmp_cleanse(t, sizeof t);
    return 0;
}
