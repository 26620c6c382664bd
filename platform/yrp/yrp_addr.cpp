// Addresses: the runtime's socket address, its text forms ("tls:#host[port]") and the
// socket__ entries.
#include "yrp_runtime.h"
#include "ywn.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace yrp {

namespace {

uint32_t lbPort()
{
    const char *v = SVC1_GetEnv("YRP_LB_PORT", "1918");
    long p = std::strtol(v, nullptr, 10);
    // strtol gives 0 for text without a leading number, so "abc", "0" and "70000" all fall back to
    // 1918.
    return (p > 0 && p < 65536) ? static_cast<uint32_t>(p) : 1918u;
}

} // namespace

// Layout of the record: family at byte 0, port at 2, 16 address bytes at 4, host text at
// kAddrHostOff. Family and port are copied in host byte order; toSockaddr does the conversion to
// network order.
Addr decodeAddr(const YRP_SockAddr &sa)
{
    Addr a;
    std::memcpy(&a.family, sa.bytes, 2);
    std::memcpy(&a.port, sa.bytes + 2, 2);
    std::memcpy(a.addr, sa.bytes + 4, 16);
    // strnlen bounds the read, so a host that fills its field needs no terminating zero.
    a.host.assign(reinterpret_cast<const char *>(sa.bytes + kAddrHostOff),
                  strnlen(reinterpret_cast<const char *>(sa.bytes + kAddrHostOff), kAddrHostMax));
    return a;
}

void encodeAddr(const Addr &a, YRP_SockAddr &sa)
{
    // Clearing first zero-fills the host field after a shorter name, which is where decodeAddr
    // finds its end.
    std::memset(sa.bytes, 0, sizeof sa.bytes);
    std::memcpy(sa.bytes, &a.family, 2);
    std::memcpy(sa.bytes + 2, &a.port, 2);
    std::memcpy(sa.bytes + 4, a.addr, 16);
    std::memcpy(sa.bytes + kAddrHostOff, a.host.data(), std::min(a.host.size(), kAddrHostMax));
}

bool parseAddress(std::string text, std::string &host, uint32_t &port, bool *numeric)
{
    port = 0;
    if (text.rfind("tls:", 0) == 0) text.erase(0, 4);
    bool hash = !text.empty() && text[0] == '#';
    if (hash) text.erase(0, 1);
    if (numeric != nullptr) *numeric = hash;
    size_t open = text.find('[');
    if (open != std::string::npos) {
        if (text.back() != ']') return false;
        // The closing bracket checked above lies after the opening one, so the length cannot wrap
        // below zero.
        std::string digits = text.substr(open + 1, text.size() - open - 2);
        // At most five digits keeps stoul from throwing; 99999 gets this far and fails the range
        // test below.
        if (digits.empty() || digits.size() > 5 || digits.find_first_not_of("0123456789") != std::string::npos)
            return false;
        port = static_cast<uint32_t>(std::stoul(digits));
        if (port > 65535) return false;
        text.erase(open);
    }
    host = text;
    return !host.empty() && host.find_first_of(" []") == std::string::npos;
}

// Returns the length of the structure for the address's family, as socket calls expect; any family
// but AF_INET6 is written as IPv4.
socklen_t toSockaddr(const Addr &a, sockaddr_storage &ss)
{
    ss = {};
    if (a.family == AF_INET6) {
        auto *s6 = reinterpret_cast<sockaddr_in6 *>(&ss);
        s6->sin6_family = AF_INET6;
        s6->sin6_port = htons(a.port);
        std::memcpy(&s6->sin6_addr, a.addr, 16);
        return sizeof *s6;
    }
    auto *s4 = reinterpret_cast<sockaddr_in *>(&ss);
    s4->sin_family = AF_INET;
    s4->sin_port = htons(a.port);
    std::memcpy(&s4->sin_addr, a.addr, 4);
    return sizeof *s4;
}

} // namespace yrp

using namespace yrp;

extern "C" {

void socket__from_name(int family, const char *name, uint32_t name_len, uint32_t port, YRP_SockAddr *addr,
                       uint32_t *addr_len, uint32_t *status)
{
    TRC1_FUNCTION();
    *status = YRP_S_BAD_ADDRESS;
    // The status is preset to failure, so each early return reports it and leaves addr untouched.
    if (name == nullptr || addr == nullptr) return;
    std::string host;
    uint32_t textPort = 0;
    bool numeric = false;
    if (!parseAddress(std::string(name, strnlen(name, name_len)), host, textPort, &numeric)) return;
    if (host.size() > kAddrHostMax) return;
    // A port in the text wins over the caller's, and the broker's port comes last.
    uint32_t usePort = textPort != 0 ? textPort : (port != 0 ? port : lbPort());
    addrinfo hints{};
    hints.ai_family = family == AF_INET || family == AF_INET6 ? family : AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    if (numeric) hints.ai_flags = AI_NUMERICHOST; // the "#" form names an address, never a host
    addrinfo *res = nullptr;
    if (getaddrinfo(host.c_str(), nullptr, &hints, &res) != 0 || res == nullptr) {
        TRC1(TRC1_ERROR, "cannot resolve <%s>", host.c_str());
        return;
    }
    Addr a;
    a.family = static_cast<uint16_t>(res->ai_family);
    if (res->ai_family == AF_INET6)
        std::memcpy(a.addr, &reinterpret_cast<sockaddr_in6 *>(res->ai_addr)->sin6_addr, 16);
    else
        std::memcpy(a.addr, &reinterpret_cast<sockaddr_in *>(res->ai_addr)->sin_addr, 4);
    freeaddrinfo(res);
    a.port = static_cast<uint16_t>(usePort);
    // The host is kept as the text named it, beside the resolved address bytes.
    a.host = host;
    encodeAddr(a, *addr);
    if (addr_len != nullptr) *addr_len = sizeof(YRP_SockAddr);
    *status = 0;
}

void socket__to_name(const YRP_SockAddr *addr, uint32_t addr_len, char *name, uint32_t name_size, uint32_t *status)
{
    Addr a = decodeAddr(*addr);
    char text[INET6_ADDRSTRLEN] = "";
    inet_ntop(a.family == AF_INET6 ? AF_INET6 : AF_INET, a.addr, text, sizeof text);
    int n = std::snprintf(name, name_size, "tls:#%s[%u]", text, a.port);
    *status = (n > 0 && static_cast<uint32_t>(n) < name_size) ? 0 : YRP_S_BAD_ADDRESS;
}

// The answer is the return value alone; the status is 0 for a refused family too.
int socket__valid_family(int family, uint32_t *status)
{
    *status = 0;
    return family == AF_INET || family == AF_INET6;
}

uint16_t socket__inq_port(const YRP_SockAddr *addr) { return decodeAddr(*addr).port; }

void socket__set_port(YRP_SockAddr *addr, uint16_t port)
{
    // Decoding and encoding again carries family, address bytes and host over unchanged.
    Addr a = decodeAddr(*addr);
    a.port = port;
    encodeAddr(a, *addr);
}

} // extern "C"
