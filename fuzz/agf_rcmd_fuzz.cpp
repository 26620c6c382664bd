// The agent's reading of remote-command bodies from the hub: a body it takes writes back to
// the very same bytes, and a reply body reads back as written.
#include "agf_rcmd.h"

#include <cstdint>
#include <cstdlib>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    std::vector<uint8_t> body(data, data + size);
    agf::RemoteCommand c;
    if (agf::decodeRemoteCommand(body.data(), body.size(), c) && agf::encodeRemoteCommand(c) != body) std::abort();
    agf::RemoteCommandReply r;
    if (agf::decodeRemoteReply(body.data(), body.size(), r) && agf::encodeRemoteReply(r) != body) std::abort();
    return 0;
}
