// The command showmfxstate: lists the MFX state and status of the hub and remote servers.
#include "props_domains.h"
#include "props_entry.h"

DP_PLUGIN_ENTRY(showmfxstate) {
    (void)response;
    (void)responseStatus;
    (void)responseGiven;
    (void)sendRequest;
    return propsRunCommand(argc, argv, request, processed, params, [](PropertyManager &m) {
        m.listDomain();
    });
}
