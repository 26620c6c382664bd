// The command unpausemfx: resumes MFX processing on the hub.
#include "props_domains.h"
#include "props_entry.h"

// Gives propsRunCommand a callback in which a failed step returns before save.
DP_PLUGIN_ENTRY(unpausemfx) {
    (void)response;
    (void)responseStatus;
    (void)responseGiven;
    (void)sendRequest;
    return propsRunCommand(argc, argv, request, processed, params, [](PropertyManager &m) {
        int status = m.loadProperties();
        if (status != 0 && status != PROPS_NO_ROWS) return;
        // Runs even after a load without rows, and here PROPS_NO_ROWS would stop the command too.
        if (m.preValidateChanges() != 0) return;
        if (m.addOptions() != 0) return;
        if (m.actionConfirmed("ycxunpausemfxErr.xml", "002I")) m.save();
    });
}
