// The command altermfxsetupprefs: the MFX install options of product types: replaces versions, or sets the default row.
#include "props_domains.h"
#include "props_entry.h"

DP_PLUGIN_ENTRY(altermfxsetupprefs) {
    (void)response;
    (void)responseStatus;
    (void)responseGiven;
    (void)sendRequest;
    return propsRunCommand(argc, argv, request, processed, params, [](PropertyManager &m) {
        int status = m.loadProperties();
        if (status != 0 && !m.isDefaultRequest()) return;
        if (status != 0) m.setStatus(0, 0);
        m.displayProperties();
        if (m.replaceOptions() != 0) return;
        m.displayProperties();
        if (m.actionConfirmed("ycxaltermfxsetupprefsErr.xml", "002I")) m.save();
    });
}
