/* Wiping secrets and comparing digests without leaking their contents through timing. */
#ifndef AGENT_SNMP_ENGINE_SNMP_SECMEM_H
#define AGENT_SNMP_ENGINE_SNMP_SECMEM_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Clears len bytes at p; the compiler may not drop the stores. */
void snmp_cleanse(void *p, size_t len);
/* 1 when the len bytes at a and b are equal; the time taken does not depend on where they differ. */
int snmp_digest_equal(const void *a, const void *b, size_t len);

#ifdef __cplusplus
}
#endif

#endif
