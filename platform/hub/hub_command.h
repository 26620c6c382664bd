// The hub's runner of remote commands: the agent of ORIGINNODE (its broker entry) is called on
// its remote-command interface, which it offers to the hub as a trusted peer.
#pragma once

#include "hub_query.h"

namespace hub {

// The command run on its agent: its request status, result and response file.  A node without
// a broker entry, or one that does not take the call: 0x212F0009.
CommandResult runOnAgent(const CommandRequest &request);

} // namespace hub
