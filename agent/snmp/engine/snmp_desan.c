/* DES-CBC on libcrypto's block cipher. */
#include "snmp_desan.h"

#include <openssl/des.h>
#include <string.h>

_Static_assert(sizeof(snmp_des_schedule) >= sizeof(DES_key_schedule), "DES schedule size");

void initktab(const uint8_t key[8], snmp_des_schedule *schedule) {
    DES_cblock k;
    memcpy(k, key, 8);
    DES_set_key_unchecked(&k, (DES_key_schedule *)(void *)schedule);
}

int encstring(int mode, const snmp_des_schedule *schedule, const uint32_t iv[2], uint32_t length, uint8_t *data) {
    if (length % 8 != 0 || !data || !schedule || !iv) return -1;
    DES_cblock ivec;
    for (int i = 0; i < 4; i++) {
        ivec[i] = (uint8_t)(iv[0] >> (24 - 8 * i));
        ivec[4 + i] = (uint8_t)(iv[1] >> (24 - 8 * i));
    }
    if (length)
        DES_ncbc_encrypt(data, data, (long)length, (DES_key_schedule *)(uintptr_t)schedule, &ivec,
                         mode ? DES_ENCRYPT : DES_DECRYPT);
    return 0;
}

uint32_t reverse_order(uint32_t w) {
    return (w >> 24) | ((w >> 8) & 0xFF00u) | ((w << 8) & 0xFF0000u) | (w << 24);
}

int is_swap(void) {
    const uint32_t one = 1;
    return *(const uint8_t *)&one == 1;
}
