/*
 * Identity-manager audit records: one status and one context become at most one record of
 * the audit library, with the message key "GSVA" and the row number in four digits.
 */
#ifndef GSV_AUDIT_H
#define GSV_AUDIT_H

#include "gsv.h"
#include "gsv_identitydata.h"

#include <cstdint>

/* The context of one audit record; zero-filled by the caller, which fills what the event
 * knows.  The writer fills objectNameCopy. */
struct GSV_IM_AuditInfo {
    GSV_IdentityData *entity;
    GSV_IdentityData *related;
    int32_t recordIndex;
    const char *method;
    const char *objectName;
    const char *text1;
    const char *text2;
    const char *text3;
    const char *text4;
    const char *text5;
    int32_t detailStatus;
    char objectNameCopy[1024];
};

struct GSV_AuditRow {
    int32_t recordType;
    int32_t auditLevel;
    const char *verb;
    const char *text; /* null: reserved */
};
extern const GSV_AuditRow GSV_AUDIT_Rows[47];

/* Process-wide values set once by the identification manager. */
extern int GSV_Audit_Bypass;
/* GSV_OwnerProc, GSV_OwnProcessName and GSV_OwnHostName are exported (gsv.h). */
extern const char *const GSV_CDMobjectType[5];

#endif
