// The hub's data-server context: a monitoring-server process, the hub answers the
// query-information operation with its node name and its addresses, so that the transfer
// clients running in it bind in server mode (to its own address for its own node).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace hub {

// Sets the process's data-server context (_ctx1ab) to one whose server information carries
// flags (bits 31 and 30: version-4 bindings through the broker; bit 29: the hub address looked
// up on every binding), node as the node id (at most 64 characters kept) and the first 8
// addresses as its socket entries (at most 128 characters each kept).  Call it before any
// transfer client binds: the binding reads the context once per process.
void setServerContext(const std::string &node, const std::vector<std::string> &addresses, uint32_t flags);

} // namespace hub
