// The command pausemfx: suspends MFX processing on the hub.
#include "props_domains.h"
#include "props_entry.h"

// Passes propsRunCommand a callback whose steps run in order, saving only after confirmation.
DP_PLUGIN_ENTRY(pausemfx) {
    (void)response;
    (void)responseStatus;
    (void)responseGiven;
    (void)sendRequest;
    return propsRunCommand(argc, argv, request, processed, params, [](PropertyManager &m) {
        int status = m.loadProperties();
        if (status == 0) status = m.preValidateChanges();
        // PROPS_NO_ROWS from either call is accepted, so an empty load skips validation yet
        // continues.
        if (status != 0 && status != PROPS_NO_ROWS) return;
        if (m.addOptions() != 0) return;
        if (m.actionConfirmed("ycxpausemfxErr.xml", "002I")) m.save();
    });
}
