// The command dropmfxprefs: the MFX options of product types: removes their rows.
#include "props_domains.h"
#include "props_entry.h"

DP_PLUGIN_ENTRY(dropmfxprefs) {
    (void)response;
    (void)responseStatus;
    (void)responseGiven;
    (void)sendRequest;
    return propsRunCommand(argc, argv, request, processed, params, [](PropertyManager &m) {
        if (m.loadProperties() != 0) return;
        m.deleteAllRows();
        m.displayProperties();
        if (m.actionConfirmed("ycxdropmfxprefsErr.xml", "002I")) m.save();
    });
}
