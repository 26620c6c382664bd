// Extension modules of the agent (AGF_EXTENSION_MODULES) and the transfer runtime they start.
#pragma once

#include <string>

namespace agf {

// After ZvInit: loads each module file named in AGF_EXTENSION_MODULES (commas or blanks
// between) from AGENT_LIB_DIR and calls its cnt1entd.  A missing file or a failing entry is
// traced and the agent runs on.  Unset: nothing is loaded.
void loadExtensionModules();
// Once the agent loader has run: each module's "XFRXINIT"; when one returned 0, the RPC
// runtime's server starts (YRP_LISTEN, else 127.0.0.1 on a free port) and, with
// AGF_HUB_HOST set, the node's entry is registered at that host's broker under its lease.
void startExtensionModules();
// The "hub" line of agfctl status: the broker AGF_HUB_HOST names and whether the node is
// registered there, or why not and when it tries again.
std::string hubRegistrationLine();
// At shutdown, before ZvTerminate: the broker entry is unregistered, each started module's
// "XFRXSTOP" runs and the server stops.
void stopExtensionModules();

} // namespace agf
