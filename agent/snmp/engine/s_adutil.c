/* Address utilities. */
#include "s_adutil.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>

#include "ywn.h"

/* Each function that returns text reuses its own buffer, so a result lasts only until the next
   call that writes it; copy it to keep it. 46 bytes hold the longest IPv6 text with its
   terminator. */
static SNMP_THREAD_LOCAL char lookup_text[46];
static SNMP_THREAD_LOCAL char ipaddress_text[46];
static SNMP_THREAD_LOCAL char net_addr_text[160];

/* Uses only the first address the resolver returns. Writes 4 or 16 bytes in network order on
   success and leaves out alone on failure. */
static int resolve(const char *text, int family, void *out) {
    struct addrinfo hints, *res = NULL;
    memset(&hints, 0, sizeof hints);
    hints.ai_family = family;
    /* Naming one socket type keeps getaddrinfo from listing the same address once per type. */
    hints.ai_socktype = SOCK_DGRAM;
    if (getaddrinfo(text, NULL, &hints, &res) != 0 || !res) return -1;
    int rc = -1;
    if (family == AF_INET && res->ai_family == AF_INET) {
        memcpy(out, &((struct sockaddr_in *)(void *)res->ai_addr)->sin_addr, 4);
        rc = 0;
    } else if (family == AF_INET6 && res->ai_family == AF_INET6) {
        memcpy(out, &((struct sockaddr_in6 *)(void *)res->ai_addr)->sin6_addr, 16);
        rc = 0;
    }
    freeaddrinfo(res);
    return rc;
}

/* Numeric forms are tried first, so a literal address never waits for the resolver. For a name,
   IPv4 wins over IPv6. out needs room for 16 bytes whatever the caller expects, and af is set only
   on success. */
int lookup_ipaddr(const char *text, void *out, int *af) {
    if (!text || !out || !af) return SNMP_RC_NULL_PTR;
    if (inet_pton(AF_INET, text, out) == 1) { *af = AF_INET; return 0; }
    if (inet_pton(AF_INET6, text, out) == 1) { *af = AF_INET6; return 0; }
    if (resolve(text, AF_INET, out) == 0) { *af = AF_INET; return 0; }
    if (resolve(text, AF_INET6, out) == 0) { *af = AF_INET6; return 0; }
    return -1;
}

/* Gives the numeric text of a name or address in its standard form, so "::0001" comes back as
   "::1". Anything that can't be resolved, null included, gives an empty string. */
const char *lookup_ipaddr_string(const char *text) {
    uint8_t a[16];
    int af;
    lookup_text[0] = '\0';
    if (lookup_ipaddr(text, a, &af) == 0 && !inet_ntop(af, a, lookup_text, sizeof lookup_text))
        lookup_text[0] = '\0';
    return lookup_text;
}

snmp_IPaddress lookup_snmp_IPaddress(const char *text) {
    snmp_IPaddress r;
    memset(&r, 0, sizeof r);
    int af;
    if (lookup_ipaddr(text, r.address, &af) != 0) {
        memset(&r, 0, sizeof r);
        return r;
    }
    /* Family 1 goes with 4 address bytes and family 2 with 16; a failed lookup returns family 0,
       which is_valid_snmp_IPaddress rejects. */
    r.family = af == AF_INET ? 1u : 2u;
    return r;
}

snmp_IPaddress get_snmp_IPaddress(const char *text, int resolve_flag) {
    /* Only the value 1 allows name lookup; with any other, a host name gives the zeroed, invalid
       result. */
    if (resolve_flag == 1) return lookup_snmp_IPaddress(text);
    snmp_IPaddress r;
    memset(&r, 0, sizeof r);
    if (!text) return r;
    if (inet_pton(AF_INET, text, r.address) == 1) r.family = 1;
    else if (inet_pton(AF_INET6, text, r.address) == 1) r.family = 2;
    else memset(&r, 0, sizeof r);
    return r;
}

int is_valid_ip_addr(const char *text, int af) {
    if (!text) return SNMP_RC_NULL_PTR;
    if (af != AF_INET && af != AF_INET6) return SNMP_RC_UNKNOWN_FAMILY;
    uint8_t a[16];
    return inet_pton(af, text, a) == 1;
}

int is_valid_hostname(const char *text) {
    if (!text) return SNMP_RC_NULL_PTR;
    /* getaddrinfo accepts numeric addresses as well, so they are ruled out before resolving. A
       name counts as valid only if it resolves at the time of the call. */
    if (is_valid_ip_addr(text, AF_INET) == 1 || is_valid_ip_addr(text, AF_INET6) == 1) return 0;
    uint8_t a[16];
    return resolve(text, AF_INET, a) == 0 || resolve(text, AF_INET6, a) == 0;
}

int is_valid_snmp_IPaddress(const snmp_IPaddress *a) {
    if (!a) return SNMP_RC_NULL_PTR;
    return a->family == 1 || a->family == 2;
}

int is_ipv6_addr_ipv4_mapped(const uint8_t *address) {
    static const uint8_t prefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF};
    if (!address) return SNMP_RC_NULL_PTR;
    return memcmp(address, prefix, 12) == 0;
}

int ipv4_map_to_ipv6(uint8_t *out16, const uint8_t *ipv4) {
    if (!out16 || !ipv4) return SNMP_RC_NULL_PTR;
    /* The copy lets ipv4 point into out16, whose first bytes are overwritten before the address is
       stored. */
    uint8_t v4[4];
    memcpy(v4, ipv4, 4);
    memset(out16, 0, 10);
    out16[10] = 0xFF;
    out16[11] = 0xFF;
    memcpy(out16 + 12, v4, 4);
    return 0;
}

int generate_ip_mask(uint8_t *out, int af, int prefix) {
    if (!out) return SNMP_RC_NULL_PTR;
    int size;
    if (af == AF_INET) size = 4;
    else if (af == AF_INET6) size = 16;
    else return SNMP_RC_UNKNOWN_FAMILY;
    if (prefix < 0 || prefix > size * 8) return SNMP_RC_INVALID_VALUE;
    for (int i = 0; i < size; i++) {
        int ones = prefix > 8 ? 8 : prefix;
        /* The low byte of the shifted value has its top bits set. An IPv4 prefix of 20 takes 8, 8,
           4 and 0 ones, giving FF FF F0 00. */
        out[i] = (uint8_t)(0xFF00u >> ones);
        prefix -= ones;
    }
    return 0;
}

/* Counts the leading one bits and stops at the first zero, so FF FF F0 00 gives 20. Ones after a
   gap are ignored: FF 00 FF 00 gives 8. */
int get_ip_prefix(const uint8_t *mask, int af) {
    if (!mask) return SNMP_RC_NULL_PTR;
    int size;
    if (af == AF_INET) size = 4;
    else if (af == AF_INET6) size = 16;
    else return SNMP_RC_UNKNOWN_FAMILY;
    int n = 0;
    for (int i = 0; i < size; i++) {
        if (mask[i] == 0xFF) { n += 8; continue; }
        for (uint8_t b = mask[i]; b & 0x80; b = (uint8_t)(b << 1)) n++;
        break;
    }
    return n;
}

int ip_address_AND_with_mask(uint8_t *out, const uint8_t *address, const uint8_t *mask, int size) {
    if (!out || !address || !mask) return SNMP_RC_NULL_PTR;
    if (size <= 0) return SNMP_RC_INCORRECT_LENGTH;
    for (int i = 0; i < size; i++) out[i] = address[i] & mask[i];
    return 0;
}

/* Returns 0 when the masked bytes agree, the reverse of the yes/no functions here, which return 1. */
int do_AND_and_compare(const uint8_t *a, const uint8_t *b, const uint8_t *mask, int size) {
    if (!a || !b || !mask) return SNMP_RC_NULL_PTR;
    if (size <= 0) return SNMP_RC_INCORRECT_LENGTH;
    for (int i = 0; i < size; i++)
        if ((a[i] & mask[i]) != (b[i] & mask[i])) return SNMP_RC_NOT_FOUND;
    return 0;
}

/* text needs 16 bytes for IPv4 and 46 for IPv6. The port stays in network byte order, as
   snmp_net_addr_to_string expects. */
int get_address_string_and_port(const struct sockaddr *sa, char *text, uint16_t *port) {
    if (!sa || !text || !port) return SNMP_RC_NULL_PTR;
    if (sa->sa_family == AF_INET) {
        const struct sockaddr_in *in = (const struct sockaddr_in *)(const void *)sa;
        if (!inet_ntop(AF_INET, &in->sin_addr, text, 16)) return -1;
        *port = in->sin_port;
        return 0;
    }
    if (sa->sa_family == AF_INET6) {
        const struct sockaddr_in6 *in6 = (const struct sockaddr_in6 *)(const void *)sa;
        if (!inet_ntop(AF_INET6, &in6->sin6_addr, text, 46)) return -1;
        *port = in6->sin6_port;
        return 0;
    }
    return SNMP_RC_UNKNOWN_FAMILY;
}

int are_equal_snmp_IPaddresses(const snmp_IPaddress *a, const snmp_IPaddress *b) {
    if (!a || !b) return SNMP_RC_NULL_PTR;
    if (a->family != b->family) return 0;
    /* Only the first 4 bytes count for IPv4, so leftovers in the other 12 can't make equal
       addresses differ. */
    if (a->family == 1) return memcmp(a->address, b->address, 4) == 0;
    if (a->family == 2) return memcmp(a->address, b->address, 16) == 0;
    return SNMP_RC_UNKNOWN_FAMILY;
}

int are_equivalent_snmp_domains(uint32_t a, uint32_t b) {
    if (a == b) return 1;
    return (a == 1 && b == 14) || (a == 14 && b == 1);
}

/* Returns 0 for equal, -1 for different, and -2 for a null pointer or a domain it can't compare.
   It gives no ordering, so it can't serve for sorting. */
int snmp_compare_net_addr(const snmp_net_addr *a, const snmp_net_addr *b) {
    if (!a || !b) return -2;
    /* Stricter than are_equivalent_snmp_domains: domains 1 and 14 count as different here. */
    if (a->domain != b->domain) return -1;
    switch (a->domain) {
    case 1: case 6: case 14: case 15:
        /* Tested against 1 because the comparison can also return an error code, which must not
           pass for equality. */
        return are_equal_snmp_IPaddresses(&a->address, &b->address) == 1 && a->port == b->port ? 0 : -1;
    case 11: case 13:
        /* These domains are compared by 4 bytes alone; family and port play no part. */
        return memcmp(a->address.address, b->address.address, 4) == 0 ? 0 : -1;
    default: return -2;
    }
}

const char *snmp_IPaddress_to_string(const snmp_IPaddress *a) {
    ipaddress_text[0] = '\0';
    if (!a) return ipaddress_text;
    if (a->family == 1) inet_ntop(AF_INET, a->address, ipaddress_text, sizeof ipaddress_text);
    else if (a->family == 2) inet_ntop(AF_INET6, a->address, ipaddress_text, sizeof ipaddress_text);
    else snprintf(ipaddress_text, sizeof ipaddress_text, "<invalid>");
    return ipaddress_text;
}

const char *snmp_net_addr_to_string(const snmp_net_addr *a) {
    if (!a) {
        snprintf(net_addr_text, sizeof net_addr_text, "Null ptr");
        return net_addr_text;
    }
    switch (a->domain) {
    case 1: case 14: case 15:
        /* This goes through ipaddress_text, so it also replaces the text of an earlier
           snmp_IPaddress_to_string call. */
        snprintf(net_addr_text, sizeof net_addr_text, "%s %s port %hu", "UDP", snmp_IPaddress_to_string(&a->address),
                 (unsigned short)ntohs(a->port));
        break;
    case 6:
        snprintf(net_addr_text, sizeof net_addr_text, "TCP %s port %hu", snmp_IPaddress_to_string(&a->address),
                 (unsigned short)ntohs(a->port));
        break;
    case 13: {
        uint32_t h;
        memcpy(&h, a->address.address, 4);
        snprintf(net_addr_text, sizeof net_addr_text, "UNIX handle %ld.", (long)h);
        break;
    }
    default: snprintf(net_addr_text, sizeof net_addr_text, "Unknown domain");
    }
    return net_addr_text;
}

/* Accepts printable characters, zero and the control codes 7 to 12; a carriage return passes only
   before a line feed or a zero. Null bytes are accepted only with length 0. report affects the
   trace of the offending byte, not the result. */
int snmp_is_nvt_ascii(const uint8_t *bytes, uint32_t length, int report) {
    TRC1_FUNCTION();
    if (!bytes) return length == 0;
    if (TRC1_ON(TRC1_DETAIL)) TRC1_Dump(&trc1_fn_, __LINE__, "Checking buffer for ASCII", bytes, length);
    for (uint32_t i = 0; i < length; i++) {
        uint8_t b = bytes[i];
        if ((b >= 32 && b <= 126) || b == 0 || (b >= 7 && b <= 12)) continue;
        /* The length test comes first so that a final carriage return is rejected without reading
           past the buffer. */
        if (b == 13 && i + 1 < length && (bytes[i + 1] == 10 || bytes[i + 1] == 0)) {
            i++;
            continue;
        }
        if (report) TRC1(TRC1_DETAIL, "Found non-ascii character %x at index %d", b, (int)i);
        return 0;
    }
    return 1;
}

/* The caller frees the copy, which is null when malloc fails. Zero bytes inside the data are kept,
   so strlen may give less than length. */
char *snmp_get_native_copy(const uint8_t *bytes, uint32_t length) {
    char *c = (char *)malloc(length + 1u);
    if (!c) return NULL;
    if (length && bytes) memcpy(c, bytes, length);
    c[length] = '\0';
    return c;
}
