/*
 * Sends an audit record through the function pointer pAudit_Record_V1 and hands its result to
 * AuditLog, doing nothing while the pointer is null.
 */
#include "socketprovider_internal.h"

#include "afx.h"
#include "auditlog.h"
#include "startup.h"

#include <cstdint>

void socketprovider::writeAudit(const char *messageId, const char *action, const char *format, const char *argument,
                                int number) {
    Audit_Record_V1_t record = pAudit_Record_V1;
    if (!record) return;
    int32_t result;
    // The calls differ in the last variadic argument, whose type must match the conversion in
    // format. A null argument selects the number, so a format with %s needs a non-null text.
    if (argument != nullptr)
        result = record(36, 6000, applicationName.c_str(), 0, nullptr, messageId, action, "Custom Data Provider", format,
               "HVSAgent", AFX_GetProductName(), nullptr, nullptr, nullptr, nullptr, "", UINT64_C(0x8010000000000080),
               INT64_C(-1), nullptr, nullptr, argument);
    else
        result = record(36, 6000, applicationName.c_str(), 0, nullptr, messageId, action, "Custom Data Provider", format,
               "HVSAgent", AFX_GetProductName(), nullptr, nullptr, nullptr, nullptr, "", UINT64_C(0x8010000000000080),
               INT64_C(-1), nullptr, nullptr, number);
    AuditLog::noteResult(result);
}
