/* The local engine's identifier, built from the host's address and the start-up time, and the
 * hexadecimal-text converter of configured keys. */
#ifndef AGENT_SNMP_MANAGER_SNMPENGINEID_H
#define AGENT_SNMP_MANAGER_SNMPENGINEID_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* The system's private enterprise number (the documentation number of RFC 5612). */
#define SNMP_PRIVATE_ENTERPRISE_NUMBER 32473u
#define SNMP_ENGINE_ID_BUFFER 32

/* Builds the identifier into a 32-octet buffer (cleared first): 0, -4, -99 when the UDP
 * transport is not ready, or the result of sd_get_my_engineID. */
int get_my_engineID(uint8_t *engineID, uint8_t *length);
/* 0, or -75 when the host name or its address cannot be had.  On success the address becomes
 * the engine's agent address. */
int sd_get_my_engineID(uint8_t *engineID, uint8_t *length);
/* Reads n bytes of hex pairs, with ":", "-" or blanks between bytes: 0 when the text ends
 * after the n-th byte, 1 when it goes on, -1 when fewer came, -69 for no or an empty text. */
int snmp_convert_string_to_hex(uint8_t *out, const char *text, int n);

#ifdef __cplusplus
}
#endif

#endif
