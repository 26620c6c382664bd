// The command showmfxsetupprefs: lists the MFX install options of product types.
#include "props_domains.h"
#include "props_entry.h"

DP_PLUGIN_ENTRY(showmfxsetupprefs) {
    (void)response;
    (void)responseStatus;
    (void)responseGiven;
    (void)sendRequest;
    return propsRunCommand(argc, argv, request, processed, params, [](PropertyManager &m) {
        m.listDomain();
    });
}
