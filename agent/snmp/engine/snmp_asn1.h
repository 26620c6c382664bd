/* BER primitives: single elements read from the front of a received message and written
 * into an output buffer from its end towards its start.  Every decoder is given the count of
 * bytes left in the enclosing content and never reads past it. */
#ifndef AGENT_SNMP_ENGINE_SNMP_ASN1_H
#define AGENT_SNMP_ENGINE_SNMP_ASN1_H

#include <stdint.h>

#include "snmp_container.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Length field at p with avail bytes readable from p: the length (-1 when refused or when the
 * field is longer than avail) and its length-of-length. */
int32_t asn_readlen(const uint8_t *p, uint32_t avail, uint32_t *lol);
const uint8_t *asn_decode_length(const uint8_t *p, uint32_t avail, int32_t *len);
const uint8_t *asn_decode_header(const uint8_t *p, uint32_t *remaining, uint8_t *tag);
const uint8_t *asn_decode_sub_header(const uint8_t *p, uint32_t *remaining, uint32_t *content_len, uint8_t *tag);
const uint8_t *asn_decode_NULL(const uint8_t *p, uint32_t *remaining, uint8_t *tag);
/* INTEGER; a positive value of more than 4 content bytes that fits 32 bits unsigned comes
 * back with the tag 0x42; one that fits neither is refused. */
const uint8_t *asn_decode_int(const uint8_t *p, uint32_t *remaining, uint8_t *tag, int32_t *value);
const uint8_t *asn_decode_u_int(const uint8_t *p, uint32_t *remaining, uint8_t *tag, uint32_t *value);
/* The content of an unsigned element (len bytes at c, header already read); 0 or -1. */
int asn_decode_u_int_content(const uint8_t *c, uint32_t len, uint32_t *value);
const uint8_t *asn_decode_u_int64(const uint8_t *p, uint32_t *remaining, uint8_t *tag, uint32_t *dest, uint32_t dest_size);
const uint8_t *asn_decode_string(const uint8_t *p, uint32_t *remaining, uint8_t *tag, uint8_t *dest, uint32_t *capacity);
const uint8_t *asn_decode_oid(const uint8_t *p, uint32_t *remaining, uint8_t *tag, uint32_t *dest, uint32_t *count);
/* The content of an OBJECT IDENTIFIER (len bytes at c, header already read) into dest, which
 * has room for *count arcs; *count becomes the arcs decoded.  0 or -1. */
int asn_decode_oid_content(const uint8_t *c, uint32_t len, uint32_t *dest, uint32_t *count);

int asn_encode_primitive_reverse(uint8_t **pos, uint32_t *free_count, const snmp_container *c);
uint8_t *asn_encode_len_reverse(uint8_t *pos, uint32_t *free_count, uint32_t length);
uint8_t *asn_encode_int_reverse(uint8_t *pos, uint32_t *free_count, uint8_t tag, int32_t value);
uint8_t *asn_encode_u_int_reverse(uint8_t *pos, uint32_t *free_count, uint8_t tag, uint32_t value);
uint8_t *asn_encode_string_reverse(uint8_t *pos, uint32_t *free_count, uint8_t tag, const uint8_t *bytes, uint32_t length);
uint8_t *asn_encode_header_reverse(uint8_t *pos, uint32_t *free_count, uint8_t tag, uint32_t content_len);

int encode_snmp_mp_long(uint8_t *buffer, uint32_t value);
uint32_t decode_snmp_mp_long(const uint8_t *bytes);
int encode_snmp_mp_short(uint8_t *buffer, uint16_t value);
short decode_snmp_mp_short(const uint8_t *bytes);
char *strdup_snmp(const char *text);

#ifdef __cplusplus
}
#endif

#endif
