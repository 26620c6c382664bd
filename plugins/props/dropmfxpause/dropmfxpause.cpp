// The command dropmfxpause: removes the hub's suspension row.
#include "props_domains.h"
#include "props_entry.h"

// Loads the stored rows, marks them deleted in memory and saves after confirmation; when none is
// stored, it sets a nothing-to-do status and returns before anything is marked or asked.
DP_PLUGIN_ENTRY(dropmfxpause) {
    (void)response;
    (void)responseStatus;
    (void)responseGiven;
    (void)sendRequest;
    return propsRunCommand(argc, argv, request, processed, params, [](PropertyManager &m) {
        int status = m.loadProperties();
        if (status == PROPS_NO_ROWS) {
            m.setStatus(PROPS_NOTHING_TO_DO, kPropsSuspendUnchanged);
            return;
        }
        if (status != 0) return;
        m.deleteAllRows();
        if (m.actionConfirmed("ycxdropmfxpauseErr.xml", "002I")) m.save();
    });
}
