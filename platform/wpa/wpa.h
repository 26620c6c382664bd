/*
 * libzrbudp: the log engine's network entry points, as the ping provider uses them.
 *
 * The agent loads the library at run time (by name: "lib" + the first three letters of the
 * application name, lower-cased, + "udp.so") and resolves the twelve entry points below by
 * name; it never links it.  Texts the library hands out ("owned by the library") live in
 * storage of the calling thread and stay valid until that thread's next call of the same
 * entry point.
 */
#ifndef PLATFORM_WPA_WPA_H
#define PLATFORM_WPA_WPA_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* A socket address laid out as the system's IPv4 or IPv6 socket address, family first:
 * family (0 none, 2 IPv4, 10 IPv6), port (network order), the IPv4 address at offset 4 or
 * the IPv6 address at offset 8.  Its length is 16 for IPv4 and 28 for IPv6. */
typedef struct WPA_SockAddr {
    uint16_t family;
    uint16_t port;
    unsigned char rest[24];
} WPA_SockAddr;

typedef void (*WPA_ThreadFunction)(void *argument);

/* Non-zero when the name is a full path (begins with "/"). */
int WPA0_IsThisFullyQualifiedName(const char *name);
/* 3 for a numeric IPv4 address text, 7 for a numeric IPv6 address text, 0 otherwise. */
int WPA0_IsThisAddressString(const char *text);
/* The family tried first when a name is resolved: 2 (IPv4). */
int WPA0_UseDefaultIPfamily(void);
/* Non-zero: IPv4 is available. */
int WPA0_IsIPv4Available(void);
/* Resolves host (a name or numeric text) in the family (2 or 10) into *out with the port;
 * non-zero on success.  The protocol, socket type and the two flags only narrow the
 * resolver's search. */
int WPA0_InitializeSocketAddress(const char *host, int family, int port, int protocol, int socketType, int flags1,
                                 int flags2, WPA_SockAddr *out);
/* The numeric text of the IPv6 loopback address, "::1". */
const char *WPA0_LocalHostNameString(void);
/* The numeric text of the address (IPv6 loopback as WPA0_LocalHostNameString), or null for
 * a family other than 2 or 10. */
const char *WPA0_ntoa(const WPA_SockAddr *address);
/* Writes "::" (no source address is chosen here) into a buffer of at least 3 bytes. */
void WPA0_GetSourceIPv6Address(char *buffer);
/* As WPA0_InitializeSocketAddress with port 0; non-zero on success. */
int WPA0_ConvertNameToAddr(const char *name, int family, int flags, WPA_SockAddr *out);
/* Starts a joinable POSIX thread running function(argument) with the signals the agent
 * handles on a thread of its own (SIGHUP, SIGINT, SIGPIPE, SIGTERM) blocked from its first
 * instruction; the caller's own mask is left alone.  0 on success with the thread id in *id,
 * below 0 on failure (errno tells why). */
int WPA0_CreateThread(WPA_ThreadFunction function, void *argument, int flags, unsigned long *id);
/* The host name of the address from a reverse look-up, in *name as a malloc'd text the
 * caller frees; *name stays null when there is none. */
void WPA0_ConvertAddrToName(const WPA_SockAddr *address, char **name, int flags);
/* The local time as the 16-character stamp CYYMMDDhhmmssmmm and a terminating zero
 * (C is 1 for the years 2000 to 2099). */
void WPA0_GetBrenlowTime(char *buffer);

#ifdef __cplusplus
}
#endif

#endif
