// The hub relay's reading of request bodies of every version and operation in both integer
// orders and character sets: a body it takes is answered in its own reply without reading past
// it, and the reply's status word reads back as written.
#include "hub_relay.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 3) return 0;
    uint32_t version = data[0] % 5;
    uint32_t op = data[1] % 10;
    const uint8_t drep[4] = {static_cast<uint8_t>(data[2] & 0x11), 0, 0, 0};
    // The body in a block of its own size, so that any read past it is caught.
    std::vector<uint8_t> body(data + 3, data + size);
    hub::Route r;
    if (!hub::routeRequest(version, op, body.data(), static_cast<uint32_t>(body.size()), drep, r)) return 0;
    if (r.forwardLen > body.size() || r.node.size() > 33 || r.user.size() > 1024) std::abort();
    std::string reply = hub::relayReply(r, body.data(), static_cast<uint32_t>(body.size()), drep, 0xF11E0018u);
    if (hub::replyStatus(r, reinterpret_cast<const uint8_t *>(reply.data()), static_cast<uint32_t>(reply.size()), drep) !=
        0xF11E0018u)
        std::abort();
    return 0;
}
