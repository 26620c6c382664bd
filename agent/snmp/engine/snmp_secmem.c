/* Wiping secrets and comparing digests in constant time. */
#include "snmp_secmem.h"

#include <string.h>

void snmp_cleanse(void *p, size_t len) {
    explicit_bzero(p, len);
}

int snmp_digest_equal(const void *a, const void *b, size_t len) {
    const volatile uint8_t *x = a, *y = b;
    uint8_t diff = 0;
    for (size_t i = 0; i < len; i++) diff |= (uint8_t)(x[i] ^ y[i]);
    return diff == 0;
}
