// Reply validation of the ICMP engine: any datagram read from a raw socket, as IPv4 (IP
// header of any length) and as ICMPv6, against one request the engine sent.
#include "ping.h"

#include <cstddef>
#include <cstdint>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 4) return 0;
    // The first four bytes choose the request that was sent; the rest is the message.
    const uint32_t sent = static_cast<uint32_t>(data[0]) << 24 | data[1] << 16 | data[2] << 8 | data[3];
    const unsigned char *message = data + 4;
    const size_t length = size - 4;
    const Ping::Message v4 = Ping::parseV4(message, length);
    const Ping::Message v6 = Ping::parseV6(message, length);
    const int a = Ping::validateV4Reply("10.0.0.1", message, length, "10.0.0.1", &sent, 1);
    const int b = Ping::validateV4Reply("127.0.0.1", message, length, "127.0.0.1", &sent, 1);
    const int c = Ping::validateV6Reply("fd00::1", message, length, "fd00::1", &sent, 1);
    // A valid answer always carries the identifier and sequence of the request sent.
    const uint32_t v4Key = static_cast<uint32_t>(v4.identifier) << 16 | v4.sequence;
    const uint32_t v6Key = static_cast<uint32_t>(v6.identifier) << 16 | v6.sequence;
    if ((a || b) && v4Key != sent) __builtin_trap();
    if (c && v6Key != sent) __builtin_trap();
    if (a && v4.kind != Ping::Kind::ECHO_REPLY) __builtin_trap();
    if (c && v6.kind != Ping::Kind::ECHO_REPLY) __builtin_trap();
    return 0;
}
