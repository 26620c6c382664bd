// The command putmfxsetupprefs: the MFX install options of product types: adds versions and install values.
#include "props_domains.h"
#include "props_entry.h"

DP_PLUGIN_ENTRY(putmfxsetupprefs) {
    (void)response;
    (void)responseStatus;
    (void)responseGiven;
    (void)sendRequest;
    return propsRunCommand(argc, argv, request, processed, params, [](PropertyManager &m) {
        int status = m.loadProperties();
        if (status != 0 && status != PROPS_NO_ROWS) return;
        if (status == 0) m.displayProperties();
        if (m.addOptions() != 0) return;
        m.displayProperties();
        if (m.actionConfirmed("ycxputmfxsetupprefsErr.xml", "002I")) m.save();
    });
}
