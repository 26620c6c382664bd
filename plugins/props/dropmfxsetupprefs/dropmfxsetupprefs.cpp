// The command dropmfxsetupprefs: the MFX install options of product types: removes versions and install values, or rows.
#include "props_domains.h"
#include "props_entry.h"

DP_PLUGIN_ENTRY(dropmfxsetupprefs) {
    (void)response;
    (void)responseStatus;
    (void)responseGiven;
    (void)sendRequest;
    return propsRunCommand(argc, argv, request, processed, params, [](PropertyManager &m) {
        if (m.loadProperties() != 0) return;
        if (m.hasKeyValues()) m.displayProperties();
        if (m.deleteOptions() != 0) return;
        m.displayProperties();
        if (m.actionConfirmed("ycxdropmfxsetupprefsErr.xml", "002I")) m.save();
    });
}
