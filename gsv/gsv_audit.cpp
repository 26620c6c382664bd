// Identity-manager audit records.
#include "gsv_audit.h"

#include "yopops.h"
#include "ywn.h"

#include <cstdio>
#include <cstring>

// Turns one status and one context into at most one audit record. GSV_CreateAuditRecord first
// collects who and where from the two identities in the context, then maps the status to a row of
// GSV_AUDIT_Rows and picks the parameters for that row's text, and finally hands everything to
// Audit_Record_V1. A status without a row, or an unusable recordIndex, ends the call with no
// record. The process name, host name and process kind are plain globals read without a lock, so
// they must be set before records are written; only the bypass flag is accessed atomically.
int GSV_Audit_Bypass = 0;
// Index into GSV_CDMobjectType; the initial 1 selects the portal server entry.
int GSV_OwnerProc = 1;
// Fills the first %s of the message texts, as parameter 0 of the record.
char GSV_OwnProcessName[256] = "";
// While this is empty, the localHost attribute stays null.
char GSV_OwnHostName[256] = "";
// Entry 0 is the fallback for an index out of range. nodeKind compares against the same spellings,
// so a changed name has to be changed there too.
const char *const GSV_CDMobjectType[5] = {"", "VantrelEnteprisePortalServer", "VantrelEntepriseMonitoringServer",
                                          "HVSAgent", "RuntimeProcess"};

// The position in this table is the row number, which callers pass as recordIndex and which
// becomes the number in the message key. Inserting or removing a row would renumber the messages
// after it. The count of %s in a text has to match the parameters the switch in
// GSV_CreateAuditRecord sets, with the process name first.
const GSV_AuditRow GSV_AUDIT_Rows[47] = {
    {2147483647, 4000, "Comment", nullptr}, // 0
    {32, 6000, "Create", "Process %s Identity Manager initialization unsuccessful."}, // 1
    {37, 5000, "Sign", "Process %s Identity Manager creating session token authentication signature failed with status %s using %s method."}, // 2
    {37, 5000, "Authenticate", "Process %s Identity Manager session token authentication signature verification failed with status %s using %s method."}, // 3
    {37, 5000, "Authenticate", "Process %s Identity Manager session token authentication failed. Authentication signature is not found in token."}, // 4
    {37, 5000, "Validate", "Process %s Identity Manager session token format validation failed. Session token format invalid."}, // 5
    {37, 5000, "Validate", "Process %s Identity Manager session token format validation failed. Session token contains unrecognized JSON element specification."}, // 6
    {37, 4000, "Exceed", "Process %s Identity Manager unable to create unique transaction ID. Retry count %s exhaused."}, // 7
    {32, 4000, "Add", "Process %s Identity Manager alternate session token registration failed for transaction %s token %s."}, // 8
    {32, 4000, "Add", "Process %s Identity Manager register transaction %s failed with status %s."}, // 9
    {37, 4000, "Sign", "Process %s Identity Manager create permission data authentication signature failed with status %s using %s method."}, // 10
    {37, 4000, "Sign", "Process %s Identity Manager permission data authentication verification failed with status %s using %s method."}, // 11
    {37, 4000, "Authenticate", "Process %s Identity Manager transaction ID %s registration failed. Session token already expired."}, // 12
    {37, 4000, "Comment", "Process %s Identity Manager transaction ID %s registration in wrong state potential token replay violation."}, // 13
    {32, 4000, "Comment", "Process %s Identity Manager transaction ID %s total instrumentation size %s exceeded maxmum supported SQL statement size 8000."}, // 14
    {2147483647, 4000, "Comment", nullptr}, // 15
    {2147483647, 4000, "Comment", nullptr}, // 16
    {32, 6000, "Validate", "Process %s Application Encryption Verification Procedure failed - Status %s. Authorization Verification and Extended Auditing disabled."}, // 17
    {32, 6000, "Validate", "Process %s Application Encryption Verification Procedure failed  - Status %s %s library inaccessable! Authorization Verification and Extended Auditing disabled."}, // 18
    {32, 6000, "Validate", "Process %s Application Encryption Verification Procedure failed  - Status %s key file unavailable!  Authorization Verification and Extended Auditing disabled."}, // 19
    {32, 4000, "Add", "Process %s Identity Manager entity %s name %s transaction ID %s registration successful."}, // 20
    {32, 4000, "Delete", "Process %s Identity Manager entity %s name %s transaction ID %s deregistration successful."}, // 21
    {32, 5000, "Delete", "Process %s Identity Manager entity %s name %s transaction ID %s deregistration failed."}, // 22
    {32, 4000, "Add", "Process %s Identity Manager entity %s name %s transaction ID %s registration by session successful."}, // 23
    {32, 4000, "Add", "Process %s Identity Manager add permission to transaction ID %s successful."}, // 24
    {32, 5000, "Add", "Process %s Identity Manager add permission failed. Transaction ID %s unregistered."}, // 25
    {32, 5000, "Add", "Process %s Identity Manager add permission to transaction ID %s failed. Duplicate permission."}, // 26
    {32, 4000, "Delete", "Process %s Identity Manager remove permission from transaction ID %s successful."}, // 27
    {32, 5000, "Delete", "Process %s Identity Manager remove permission failed. Transaction ID %s unregistered."}, // 28
    {32, 5000, "Delete", "Process %s Identity Manager remove permission failed. Permission unrelated to transaction ID %s."}, // 29
    {2147483647, 4000, "Comment", nullptr}, // 30
    {2147483647, 4000, "Comment", nullptr}, // 31
    {2147483647, 4000, "Comment", nullptr}, // 32
    {2147483647, 4000, "Comment", nullptr}, // 33
    {2147483647, 4000, "Comment", nullptr}, // 34
    {2147483647, 4000, "Comment", nullptr}, // 35
    {2147483647, 4000, "Comment", nullptr}, // 36
    {2147483647, 4000, "Comment", nullptr}, // 37
    {2147483647, 4000, "Comment", nullptr}, // 38
    {2147483647, 4000, "Comment", nullptr}, // 39
    {32, 5000, "Authorize", "Process %s Identity Manager user %s authorization allowed. Transaction ID %s type %s operation %s target %s."}, // 40
    {32, 6000, "Authorize", "Process %s Identity Manager user %s authorization denied. Transaction ID %s type %s operation %s target %s."}, // 41
    {32, 5000, "Authorize", "Process %s Identity Manager authorization denied. No user found in transaction ID %s."}, // 42
    {32, 5000, "Authorize", "Process %s Identity Manager authorization denied. Transaction ID %s unregistered."}, // 43
    {32, 5000, "Authorize", "Process %s Identity Manager authorization denied. No permission found in transaction ID %s."}, // 44
    {32, 5000, "Authorize", "Process %s Identity Manager authorization denied. Permission has expired for %s seconds. Instrumented expiration interval is %s seconds."}, // 45
    {32, 5000, "Validate", "Process %s Identity Manager security token %s rejected because it has already expired for %s seconds."}, // 46
};

// Set and read from any thread: the self-test switches it for the whole process.
void GSV_SetAuditBypass(int bypass) { __atomic_store_n(&GSV_Audit_Bypass, bypass, __ATOMIC_RELAXED); }

const char *GSV_GetObjTypeByProcess(void) {
    int kind = GSV_OwnerProc;
    // The range check comes before the lookup because GSV_OwnerProc is a plain writable int; a
    // value such as 5 yields the empty name instead of a read past the table.
    return kind >= 0 && kind <= 4 ? GSV_CDMobjectType[kind] : GSV_CDMobjectType[0];
}

namespace {

// Folds a missing identity and a failed lookup into null, so callers need one test. The text is
// not copied here, so it has to stay valid until the audit call has used it.
const char *parmOf(GSV_IdentityData *identity, GSV_IM_Data_Parm_t id) {
    if (!identity) return nullptr;
    const char *text = nullptr;
    return identity->getDataParm(id, &text) ? text : nullptr;
}

// Maps a component name to the number stored in sourceKind and targetKind: 3 for the two server
// types, 5 for the agent, and 7 for anything else, including null and the empty name.
int nodeKind(const char *componentType) {
    if (!componentType) return 7;
    if (strcmp(componentType, "VantrelEntepriseMonitoringServer") == 0 ||
        strcmp(componentType, "VantrelEnteprisePortalServer") == 0)
        return 3;
    if (strcmp(componentType, "HVSAgent") == 0) return 5;
    return 7;
}

// The range test has to come first, since it guards the table access. Row 0 counts as reserved, so
// a zero-filled context whose recordIndex was not set selects nothing.
bool reservedRow(int row) { return row < 1 || row > 46 || !GSV_AUDIT_Rows[row].text; }

} // namespace

// The context is a GSV_IM_AuditInfo or null. It is not read-only: the object name is copied into
// it, and the record refers to that copy, so the context must outlive the call.
void GSV_CreateAuditRecord(int status, void *context) {
    TRC1_FUNCTION();
    // Tested before any identity is read, so a bypassed call costs little. Relaxed order is enough
    // because no other data is published through the flag.
    if (__atomic_load_n(&GSV_Audit_Bypass, __ATOMIC_RELAXED)) {
        TRC1(TRC1_DETAIL, "GSV audit bypass in effect.");
        return;
    }
    GSV_IM_AuditInfo *info = static_cast<GSV_IM_AuditInfo *>(context);
    // Parameters start as "?" so that a %s the chosen case does not fill still gets a valid
    // string. Six entries suffice: the longest texts, rows 40 and 41, have six placeholders.
    const char *p[6] = {GSV_OwnProcessName, "?", "?", "?", "?", "?"};
    Audit_EventAttributes_V1 attributes;
    // Attributes that the context does not supply stay null or zero, so the code below sets only
    // what it knows.
    memset(&attributes, 0, sizeof attributes);
    attributes.recordVersion = 1;

    const char *userId = "User ID Unspecified";
    const char *runAs = nullptr;
    const char *sourceSystem = nullptr, *sourceAddress = nullptr;
    const char *targetSystem = nullptr, *targetAddress = nullptr;
    const char *objectName = nullptr;
    // Stays -1 when there is no subject or its transaction ID is 0.
    int64_t correlation = -1;
    char statusText[16] = "?";
    const char *ownType = GSV_GetObjTypeByProcess();

    if (info) {
        if (GSV_IdentityData *subject = info->entity) {
            // Starts at 0 because the result of getTransactionID is not tested; if the call leaves
            // id alone, correlation keeps its -1.
            int64_t id = 0;
            subject->getTransactionID(&id);
            if (id != 0) correlation = id;
            if (const char *name = parmOf(subject, GSV_IM_DataParm_EntityName)) userId = name;
            sourceSystem = parmOf(subject, GSV_IM_DataParm_SysIDSrcTgt);
            sourceAddress = parmOf(subject, GSV_IM_DataParm_AddrSrcTgt);
            attributes.sourceName = parmOf(subject, GSV_IM_DataParm_NameSrcTgt);
            attributes.sourceType =
                subject->getEntityType() == GSV_IM_Entity_ENTITY ? "MonitoringSituation" : subject->getEntityTypeText();
            attributes.sourceDomain = parmOf(subject, GSV_IM_DataParm_Domain);
            if (GSV_OwnHostName[0]) attributes.localHost = GSV_OwnHostName;
            const char *component = parmOf(subject, GSV_IM_DataParm_CDMIDSrcTgt);
            // A subject without a component type is taken to be of this process's own kind. With
            // GSV_OwnerProc at 1 that gives 3.
            attributes.sourceKind = nodeKind(component ? component : ownType);
            attributes.sourceHost = parmOf(subject, GSV_IM_DataParm_HostSrcTgt);
            if (const char *port = parmOf(subject, GSV_IM_DataParm_PortSrcTgt))
                attributes.sourcePort = static_cast<int32_t>(GSV_ReadI64(port));
        }
        if (GSV_IdentityData *related = info->related) {
            targetSystem = parmOf(related, GSV_IM_DataParm_NameSrcTgt);
            // The name is preferred and the system ID is only the fallback, unlike the source
            // side, which reports both separately.
            if (!targetSystem) targetSystem = parmOf(related, GSV_IM_DataParm_SysIDSrcTgt);
            targetAddress = parmOf(related, GSV_IM_DataParm_AddrSrcTgt);
            attributes.targetSystem = targetSystem;
            // The target's kind comes from this process's own type, not from the related identity.
            attributes.targetKind = nodeKind(ownType);
            attributes.targetHost = parmOf(related, GSV_IM_DataParm_HostSrcTgt);
            if (const char *port = parmOf(related, GSV_IM_DataParm_PortSrcTgt))
                attributes.targetPort = static_cast<int32_t>(GSV_ReadI64(port));
        }
        // Set whenever there is a context, even one without a subject; it is then the "User ID
        // Unspecified" text. Without a context it remains null.
        runAs = userId;
        if (info->objectName) {
            // Names longer than 1023 characters are cut to fit the copy, which is always
            // terminated.
            snprintf(info->objectNameCopy, sizeof info->objectNameCopy, "%s", info->objectName);
            objectName = info->objectNameCopy;
            attributes.objectName = objectName;
            attributes.resourceName = objectName;
        }
        // This is the detailStatus of the context, not the status argument. Rows about failed
        // signatures and registrations show it as their status parameter.
        snprintf(statusText, sizeof statusText, "%d", static_cast<int>(info->detailStatus));
    }
    TRC1(TRC1_DETAIL, "Processing audit for IM status code %d", status);

    // The row and its parameters.
    auto text = [info](const char *GSV_IM_AuditInfo::*field) -> const char * {
        // The member pointer lets one lambda serve the five text fields; a missing context and a
        // null field both become "?".
        const char *v = info ? info->*field : nullptr;
        return v ? v : "?";
    };
    const char *method = info && info->method ? info->method : "?";
    // Remains -1 unless a case picks a row, and that is how the cases signal that no record is to
    // be written.
    int row = -1;
    int index = info ? info->recordIndex : 0;
    switch (status) {
    case 1024:
    case 2037:
        row = status == 1024 ? 40 : 41;
        // Here text2 goes before text1, because the texts of rows 40 and 41 name the user first
        // and the transaction ID second, while text1 holds the transaction ID as in the other rows
        // about transactions.
        p[1] = text(&GSV_IM_AuditInfo::text2);
        p[2] = text(&GSV_IM_AuditInfo::text1);
        p[3] = text(&GSV_IM_AuditInfo::text3);
        p[4] = text(&GSV_IM_AuditInfo::text4);
        p[5] = text(&GSV_IM_AuditInfo::text5);
        break;
    case 2000:
    case 2009: {
        // These two statuses are shared by several messages, so the caller has to name the row in
        // recordIndex. Without a context or with a reserved row nothing is written.
        if (!info || reservedRow(index)) break;
        int parms = 0;
        if (status == 2000) {
            // The counts are the placeholders after the process name. Row 18, for instance, takes
            // a status and a library name, so 2. A new row reported with status 2000 has to be
            // added here, or it ends in the error trace below.
            if (index == 17 || index == 19 || index == 24 || index == 27) parms = 1;
            else if (index == 18 || index == 45 || index == 46) parms = 2;
            else if (index == 20 || index == 21 || index == 23) parms = 3;
        } else {
            // Failures have their own list, so a row accepted for 2000 is refused here: index 20
            // with status 2009 leaves parms at 0.
            if (index == 22) parms = 3;
            else if (index == 25 || index == 28 || index == 43) parms = 1;
        }
        if (parms == 0) {
            TRC1(TRC1_ERROR, "***GSV Audit input parameter unsupported. Status %d imAPI %d", status, index);
            break;
        }
        row = index;
        p[1] = text(&GSV_IM_AuditInfo::text1);
        if (parms >= 2) p[2] = text(&GSV_IM_AuditInfo::text2);
        if (parms >= 3) p[3] = text(&GSV_IM_AuditInfo::text3);
        break;
    }
    case 2008:
    case 2030:
        // Any row that is not reserved is accepted, without a list of permitted ones, and only
        // text1 is passed on.
        if (!info || reservedRow(index)) break;
        row = index;
        p[1] = text(&GSV_IM_AuditInfo::text1);
        break;
    // From here on the status alone decides the row and recordIndex is ignored. A null context
    // still gives a record, with "?" for the unknown parameters.
    case 2002: row = 1; break;
    case 2007:
        row = 9;
        p[1] = text(&GSV_IM_AuditInfo::text1);
        p[2] = statusText;
        break;
    case 2020: row = 7; p[1] = text(&GSV_IM_AuditInfo::text1); break;
    case 2025: row = 8; p[1] = text(&GSV_IM_AuditInfo::text1); break;
    case 2026: row = 6; break;
    case 2027: row = 5; break;
    case 2028: row = 4; break;
    case 2031:
    case 2032:
    case 2033:
    case 2034:
        // 2031 and 2032 are the signing and checking of the session token (rows 2 and 3), 2033 and
        // 2034 the same for permission data (rows 10 and 11). All four texts take the status, then
        // the method.
        row = status == 2031 ? 2 : status == 2032 ? 3 : status == 2033 ? 10 : 11;
        p[1] = statusText;
        p[2] = method;
        break;
    case 2035: row = 42; p[1] = text(&GSV_IM_AuditInfo::text1); break;
    case 2036: row = 44; p[1] = text(&GSV_IM_AuditInfo::text1); break;
    case 2038: row = 12; p[1] = text(&GSV_IM_AuditInfo::text1); break;
    case 2039: row = 13; p[1] = text(&GSV_IM_AuditInfo::text1); break;
    case 2040:
        row = 14;
        p[1] = text(&GSV_IM_AuditInfo::text1);
        p[2] = text(&GSV_IM_AuditInfo::text2);
        break;
    default:
        TRC1(TRC1_DETAIL, "No audit record required for status %d", status);
        break;
    }
    // Past this point the row has a text: the fixed cases name filled rows, and the others went
    // through reservedRow.
    if (row < 0) return;

    const GSV_AuditRow &r = GSV_AUDIT_Rows[row];
    char messageKey[16];
    // Row 7 gives "GSVA0007"; the key is therefore tied to the position in the table.
    snprintf(messageKey, sizeof messageKey, "GSVA%.4d", row);
    // Allowed authorization, 1024, is recorded as result 0; other statuses go through unchanged.
    int32_t result = status == 1024 ? 0 : status;
    if (TRC1_ON(TRC1_DETAIL)) {
        TRC1_ALWAYS("Audit Record input: AuditEvtType(%d) AuditEvtLevel(%d) AppComp(%s) Result(%d)",
                    static_cast<int>(r.recordType), static_cast<int>(r.auditLevel), "GSV", static_cast<int>(result));
        TRC1_ALWAYS("Audit Record input: UserID(%s) MsgKey(%s) OperType(%s) OperName(%s)", userId, messageKey, r.verb,
                    "Identity Manager");
        // Null strings are replaced only for the trace; the record itself receives the null
        // pointers.
        TRC1_ALWAYS("Audit Record input: ObjType(%s) ObjName(%s) SrcSys(%s) SrcAddr(%s) TgtSys(%s) TgtAddr(%s)",
                    ownType, objectName ? objectName : "(null)", sourceSystem ? sourceSystem : "(null)",
                    sourceAddress ? sourceAddress : "(null)", targetSystem ? targetSystem : "(null)",
                    targetAddress ? targetAddress : "(null)");
        TRC1_ALWAYS("Audit Record input: RunAs(%s) Correlation(%lld) P0(%s) P1(%s) P2(%s) P3(%s) P4(%s) P5(%s)",
                    runAs ? runAs : "(null)", static_cast<long long>(correlation), p[0], p[1], p[2], p[3], p[4], p[5]);
        // The identities are dumped only while detail tracing is on, and not for rows 20 to 40,
        // which include the routine registration and permission messages.
        if ((row < 20 || row > 40) && info) {
            if (info->entity) info->entity->printSelf();
            if (info->related) info->related->printSelf();
        }
    }
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
    // The format is taken from the table, so the compiler cannot check it against the arguments;
    // hence the warning is switched off around this call. All six parameters are passed every
    // time, whatever the number of placeholders in the row.
    Audit_Record_V1(r.recordType, r.auditLevel, "GSV", result, userId, messageKey, r.verb, "Identity Manager", r.text,
                    ownType, objectName, sourceSystem, sourceAddress, targetSystem, targetAddress, runAs,
                    0x8000000000000000ull, correlation, &attributes, nullptr, p[0], p[1], p[2], p[3], p[4], p[5]);
#pragma GCC diagnostic pop
}
