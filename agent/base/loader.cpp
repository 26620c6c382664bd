// The agent loader: the framework calls it once, on one of its threads, when it is ready to
// take the agent's tables.  Built into the cdpagent program.
#include "afx.h"
#include "auditlog.h"
#include "startup.h"
#include "vyclientclass.h"
#include "ywn.h"

#include <cerrno>
#include <clocale>

int load_agents() {
    TRC1_SCOPE();
    AuditLog::registerAuditLibrary();
    if (!setlocale(LC_ALL, ""))
        TRC1(TRC1_ERROR,
             "ERROR: setlocale() failed, some locale-dependent functions may not work correctly, errno = %d", errno);

    AFX_SetAffinity("AFF_FEAT_DM_PARITY");
    AFX_SetAffinity("AFF_FEAT_AGENT_MGMT");
    AFX_SetAffinity("AFF_FEAT_INTERNATIONALIZATION");

    // Link each query class with its metadata and table, then start it.  Until the metadata
    // element is read, no class has metadata: each one is reported and left unstarted.
    if (queryClassList) {
        ListCursor cursor = queryClassList->getClassListCursor();
        for (cursor.setToFirst(); cursor.hasMoreElements(); cursor.setToNext()) {
            auto *queryClass = static_cast<VYClientClass *>(cursor.getCurrentElement());
            if (!metaMap.get(queryClass->getAttributeGroup())) {
                TRC1(TRC1_ERROR, "ERROR: no metadata for attribute group: %s\n", queryClass->getAttributeGroup());
                continue;
            }
        }
    }
    AuditLog::writeLifeCycleRecord(AuditLog::LifeCycle::Start, applicationName.c_str(), AFX_GetProductName());
    return 0;
}
