/*
 * Address utilities of the SNMP engine that other parts of the agent share.  Plain C: free
 * functions over caller-owned buffers, integer results (0 for success, negative codes).
 */
#ifndef SNMP_ENGINE_S_ADUTIL_H
#define SNMP_ENGINE_S_ADUTIL_H

#ifdef __cplusplus
extern "C" {
#endif

/* An argument that must be given was null. */
#define SNMP_RC_NULL_ARGUMENT (-69)

/* Resolves text to one address: an IPv4 literal, else an IPv6 literal, else the first IPv4
 * address the system resolver gives for the name, else its first IPv6 address.  On success
 * 0, the address bytes in network order in address (4 bytes for AF_INET, 16 for AF_INET6;
 * the buffer holds at least 16) and the family in *family.  -1 when nothing resolves,
 * SNMP_RC_NULL_ARGUMENT when an argument is null. */
int lookup_ipaddr(const char *text, unsigned char *address, int *family);

#ifdef __cplusplus
}
#endif

#endif
