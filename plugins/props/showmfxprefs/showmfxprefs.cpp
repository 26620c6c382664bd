// The command showmfxprefs: lists the MFX options of product types.
#include "props_domains.h"
#include "props_entry.h"

DP_PLUGIN_ENTRY(showmfxprefs) {
    (void)response;
    (void)responseStatus;
    (void)responseGiven;
    (void)sendRequest;
    return propsRunCommand(argc, argv, request, processed, params, [](PropertyManager &m) {
        m.listDomain();
    });
}
