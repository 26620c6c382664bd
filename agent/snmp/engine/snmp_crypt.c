/* The CBC-DES privacy transform (RFC 3414 section 8). */
#include "snmp_secmem.h"
#include <pthread.h>
#include <string.h>
#include <sys/random.h>

#include "snmp_asn1.h"
#include "snmp_authv3.h"
#include "snmp_desan.h"
#include "snmp_fwrkmib.h"

/* The salt counter starts at a random value at each start, so that salts made under keys
 * localised with a remote engine's stable ID do not repeat after a restart. */
static uint32_t iv_counter;
static pthread_once_t iv_once = PTHREAD_ONCE_INIT;

static void iv_counter_init(void) {
    uint32_t r = 0;
    if (getrandom(&r, sizeof r, 0) != (ssize_t)sizeof r) r = (uint32_t)snmp_ipc_time_in_seconds() ^ (uint32_t)(uintptr_t)&r;
    __atomic_store_n(&iv_counter, r, __ATOMIC_RELAXED);
}

/* Reads the counter without using a value up. The once call ensures that a peek before the first
   encryption sees the seeded counter. */
uint32_t snmp_iv_counter_peek(void) {
    pthread_once(&iv_once, iv_counter_init);
    return __atomic_load_n(&iv_counter, __ATOMIC_RELAXED);
}

/* Key bytes 8 to 15 are the pre-IV, which is XORed with the salt; with a null salt the pre-IV
   itself is the IV. */
static void make_iv(const uint8_t *key, const uint8_t *salt, uint32_t iv[2]) {
    uint8_t b[8];
    for (int i = 0; i < 8; i++) b[i] = (uint8_t)(key[8 + i] ^ (salt ? salt[i] : 0));
    iv[0] = decode_snmp_mp_long(b);
    iv[1] = decode_snmp_mp_long(b + 4);
}

int snmp_encrypt_with_salt(const uint8_t *key, uint8_t *data, uint32_t *len, uint8_t *salt) {
    if (!key || !data || !len) return SNMP_RC_NULL_PTR;
    if (*len == 0) return SNMP_RC_INCORRECT_LENGTH;
    /* Rounds up to whole DES blocks: 45 becomes 48, and 48 stays. The buffer must have room for up
       to 7 bytes past *len, which are zeroed next. */
    uint32_t padded = *len % 8 ? (*len / 8) * 8 + 8 : *len;
    memset(data + *len, 0, padded - *len);
    if (salt) {
        pthread_once(&iv_once, iv_counter_init);
        /* The atomic add hands concurrent callers different values, so their salts differ until
           the 32-bit counter wraps. */
        uint32_t counter = __atomic_fetch_add(&iv_counter, 1u, __ATOMIC_RELAXED);
        uint32_t boots = (uint32_t)engine_boots;
        for (int i = 0; i < 4; i++) {
            salt[i] = (uint8_t)(boots >> (8 * i));
            salt[4 + i] = (uint8_t)(counter >> (8 * i));
        }
    }
    uint32_t iv[2];
    make_iv(key, salt, iv);
    snmp_des_schedule ks;
    initktab(key, &ks);
    int rc = encstring(1, &ks, iv, padded, data);
    snmp_cleanse(&ks, sizeof ks);
    if (rc) return SNMP_RC_OUT_OF_MEMORY;
    *len = padded;
    return 0;
}

int snmp_decrypt_with_salt(const uint8_t *key, uint8_t *data, uint32_t *len, const uint8_t *salt) {
    if (!key || !data || !len) return SNMP_RC_NULL_PTR;
    if (*len == 0 || *len % 8) return SNMP_RC_INCORRECT_LENGTH;
    uint32_t iv[2];
    make_iv(key, salt, iv);
    snmp_des_schedule ks;
    initktab(key, &ks);
    int rc = encstring(0, &ks, iv, *len, data);
    snmp_cleanse(&ks, sizeof ks);
    if (rc) return SNMP_RC_OUT_OF_MEMORY;
    uint32_t lol = 0;
    /* Byte 0 is the tag of the decrypted sequence, so its length field starts at byte 1. */
    int32_t l = asn_readlen(data + 1, *len - 1, &lol);
    /* The sequence's own length shows where the padding starts: 30 0A in a 16-byte block gives 1 +
       1 + 10 = 12 bytes. The 64-bit sum cannot wrap, and a length beyond the data, as a wrong key
       tends to give, is refused. */
    if (l < 0 || (uint64_t)1 + lol + (uint32_t)l > *len) return SNMP_RC_NOK;
    *len = 1 + lol + (uint32_t)l;
    return 0;
}
