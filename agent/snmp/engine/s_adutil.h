/* Address records of the SNMP engine and the helpers around them. */
#ifndef AGENT_SNMP_ENGINE_S_ADUTIL_H
#define AGENT_SNMP_ENGINE_S_ADUTIL_H

#include <stdint.h>

#include "snmp_container.h"

#ifdef __cplusplus
extern "C" {
#endif

struct sockaddr;

/* family: 1 IPv4, 2 IPv6, 0 none.  The address is in network byte order. */
typedef struct snmp_IPaddress {
    uint32_t family;
    uint8_t address[16];
} snmp_IPaddress;

enum { SNMP_DOMAIN_UDP = 1, SNMP_DOMAIN_TCP = 6, SNMP_DOMAIN_LOCAL11 = 11, SNMP_DOMAIN_LOCAL13 = 13,
       SNMP_DOMAIN_UDP14 = 14, SNMP_DOMAIN_UDP15 = 15 };

typedef struct snmp_net_addr {
    uint32_t domain;
    snmp_IPaddress address; /* for the local handle domains the first 32 bits hold the handle */
    uint16_t port;          /* network byte order */
} snmp_net_addr;

int lookup_ipaddr(const char *text, void *out, int *af);
const char *lookup_ipaddr_string(const char *text);
snmp_IPaddress lookup_snmp_IPaddress(const char *text);
snmp_IPaddress get_snmp_IPaddress(const char *text, int resolve);

int is_valid_ip_addr(const char *text, int af);
int is_valid_hostname(const char *text);
int is_valid_snmp_IPaddress(const snmp_IPaddress *a);
int is_ipv6_addr_ipv4_mapped(const uint8_t *address);

int ipv4_map_to_ipv6(uint8_t *out16, const uint8_t *ipv4);
int generate_ip_mask(uint8_t *out, int af, int prefix);
int get_ip_prefix(const uint8_t *mask, int af);
int ip_address_AND_with_mask(uint8_t *out, const uint8_t *address, const uint8_t *mask, int size);
int do_AND_and_compare(const uint8_t *a, const uint8_t *b, const uint8_t *mask, int size);
int get_address_string_and_port(const struct sockaddr *sa, char *text, uint16_t *port);

int are_equal_snmp_IPaddresses(const snmp_IPaddress *a, const snmp_IPaddress *b);
int are_equivalent_snmp_domains(uint32_t a, uint32_t b);
int snmp_compare_net_addr(const snmp_net_addr *a, const snmp_net_addr *b);
/* The three text functions return a buffer of the calling thread, valid until its next call
 * of the same function on that thread. */
const char *snmp_IPaddress_to_string(const snmp_IPaddress *a);
const char *snmp_net_addr_to_string(const snmp_net_addr *a);

int snmp_is_nvt_ascii(const uint8_t *bytes, uint32_t length, int report);
char *snmp_get_native_copy(const uint8_t *bytes, uint32_t length);

#ifdef __cplusplus
}
#endif

#endif
