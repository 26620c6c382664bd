/*
 * Finds an address of this host and turns an address into text that can serve as the host of a
 * URL. The two functions share no state: the caller takes the length and the address bytes from
 * the record filled by the first and passes them to the second. Address bytes stay in network
 * order throughout, so they are copied and never converted. The first falls back to loopback when
 * it finds no usable interface, while the second falls back to the numeric form when no name
 * resolves.
 */
#include "ydx.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstdio>
#include <cstring>
#include <string>

uint32_t YDX1_QueryProtseq(int protseq, void *record, int size) {
    if (!record || size < static_cast<int>(sizeof(YDX1_Protseq))) return YDX1_STC_BAD_ARGUMENT;
    auto *out = static_cast<YDX1_Protseq *>(record);
    // Clears the reserved field and the address bytes beyond the 4 or 16 that get filled.
    memset(out, 0, sizeof(*out));
    out->protseq = protseq;
    ifaddrs *list = nullptr;
    bool found = false;
    if (getifaddrs(&list) == 0) {
        // IPv4 is looked for in the whole list first, so an IPv6 entry that stands earlier cannot
        // win over it.
        for (int pass = 0; pass < 2 && !found; ++pass) {
            for (ifaddrs *i = list; i && !found; i = i->ifa_next) {
                // getifaddrs may list an interface without an address, so the pointer is tested
                // before its family is read.
                if (!i->ifa_addr || !(i->ifa_flags & IFF_UP) || (i->ifa_flags & IFF_LOOPBACK)) continue;
                if (pass == 0 && i->ifa_addr->sa_family == AF_INET) {
                    const auto *a = reinterpret_cast<const sockaddr_in *>(i->ifa_addr);
                    out->family = AF_INET;
                    out->length = 4;
                    memcpy(out->address, &a->sin_addr, 4);
                    found = true;
                } else if (pass == 1 && i->ifa_addr->sa_family == AF_INET6) {
                    const auto *a = reinterpret_cast<const sockaddr_in6 *>(i->ifa_addr);
                    if (IN6_IS_ADDR_LINKLOCAL(&a->sin6_addr) || IN6_IS_ADDR_LOOPBACK(&a->sin6_addr)) continue;
                    out->family = AF_INET6;
                    out->length = 16;
                    memcpy(out->address, &a->sin6_addr, 16);
                    found = true;
                }
            }
        }
        freeifaddrs(list);
    }
    // Reached also when getifaddrs itself fails, so a record of sufficient size is always filled
    // and the call returns OK.
    if (!found) {
        in_addr loopback{};
        loopback.s_addr = htonl(INADDR_LOOPBACK);
        out->family = AF_INET;
        out->length = 4;
        memcpy(out->address, &loopback, 4);
    }
    return YDX1_STC_OK;
}

uint32_t YDX1_AddressToName(const void *address, int length, char *name, int *size, int *) {
    if (!address || !name || !size || *size <= 0) return YDX1_STC_BAD_ARGUMENT;
    sockaddr_storage storage{};
    socklen_t socklen = 0;
    char numeric[INET6_ADDRSTRLEN] = "";
    bool v6 = false;
    if (length == 4) {
        auto *a = reinterpret_cast<sockaddr_in *>(&storage);
        a->sin_family = AF_INET;
        memcpy(&a->sin_addr, address, 4);
        socklen = sizeof(*a);
        inet_ntop(AF_INET, &a->sin_addr, numeric, sizeof(numeric));
    } else if (length == 16) {
        auto *a = reinterpret_cast<sockaddr_in6 *>(&storage);
        a->sin6_family = AF_INET6;
        memcpy(&a->sin6_addr, address, 16);
        socklen = sizeof(*a);
        inet_ntop(AF_INET6, &a->sin6_addr, numeric, sizeof(numeric));
        v6 = true;
    } else {
        return YDX1_STC_BAD_ARGUMENT;
    }
    char host[NI_MAXHOST] = "";
    std::string text = "ip:";
    // NI_NAMEREQD makes the lookup fail when there is no name, instead of returning a numeric
    // address without brackets. The lookup may ask a name server and so can take time.
    if (getnameinfo(reinterpret_cast<sockaddr *>(&storage), socklen, host, sizeof(host), nullptr, 0, NI_NAMEREQD) == 0)
        text += host;
    else
        text += v6 ? "[" + std::string(numeric) + "]" : std::string(numeric);
    if (static_cast<int>(text.size()) >= *size) return YDX1_STC_BUFFER;
    memcpy(name, text.c_str(), text.size() + 1);
    *size = static_cast<int>(text.size());
    return YDX1_STC_OK;
}
