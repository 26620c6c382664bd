/*
 * libydx: the network addressing library (the host's own address and its name).
 */
#ifndef PLATFORM_YDX_YDX_H
#define PLATFORM_YDX_YDX_H

#include <cstddef>
#include <cstdint>

#define YDX1_STC_OK 0u
#define YDX1_STC_BAD_ARGUMENT 0x7C4D0002u
#define YDX1_STC_NO_ADDRESS 0x7C4D0003u
#define YDX1_STC_BUFFER 0x7C4D0004u

// A local address: the protocol sequence asked for, the address family, the address length
// at byte offset 12 and the address bytes (4 for IPv4, 16 for IPv6) from byte offset 16.
struct YDX1_Protseq {
    int32_t protseq;
    int32_t family; // AF_INET or AF_INET6
    int32_t reserved;
    int32_t length;
    unsigned char address[260];
};
static_assert(sizeof(YDX1_Protseq) == 276, "record layout");

// Fills the record with an address of this host: the first IPv4 address of an interface that
// is up and not loopback, else such an IPv6 address (not link-local), else 127.0.0.1.
// size is the record's size (at least 276); protseq is kept in the record.
uint32_t YDX1_QueryProtseq(int protseq, void *record, int size);

// Writes "ip:" and the address's host name into name (NUL-terminated, *size bytes at most;
// *size gets the length written).  Without a name the numeric address is written, an IPv6
// one in brackets, so the text after the first ":" serves as the host of a URL.  *flags is
// not looked at.
uint32_t YDX1_AddressToName(const void *address, int length, char *name, int *size, int *flags);

#endif
