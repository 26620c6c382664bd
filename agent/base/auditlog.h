// AuditLog: the agent's binding to the audit-record library, loaded at run time.
//
// The agent does not link the library.  registerAuditLibrary opens it once and keeps the
// addresses of its functions in the globals below; when the library or a function is missing
// the agent runs without auditing.  Every audit record of the agent goes through
// pAudit_Record_V1, and writers test only that pointer.  The pointers are atomic so that a
// record written on any thread sees a binding made on another.
#ifndef AGENT_BASE_AUDITLOG_H
#define AGENT_BASE_AUDITLOG_H

// The library's own header gives the argument layout of each function.
#include "yopops.h"

#include <atomic>
#include <cstdint>

// 0 not tried yet, 1 bound, -1 binding failed (never retried).
extern std::atomic<int32_t> auditRegistrationStatus;
extern std::atomic<Audit_Record_V1_t> pAudit_Record_V1;
extern std::atomic<setAuditRecordProperty_t> pSetAuditRecordProperty;
extern std::atomic<newAuditRecord_t> pNewAuditRecord;
extern std::atomic<releaseAuditRecord_t> pReleaseAuditRecord;
// Optional: audit records that data providers send over the socket protocol.
extern std::atomic<AuditRecordBulkLoad_t> pAuditRecordBulkLoad;

class AuditLog {
public:
    AuditLog() = delete;

    enum class LifeCycle { Start, Stop };

    // Binds the library once; later calls return at once.
    static void registerAuditLibrary();

    // The record-object API.  Each returns the library's result, or -1 when the library is
    // not bound (status other than 1).  newAuditRecord binds first when that was not tried.
    static int32_t newAuditRecord(AuditRecord **record);
    static int32_t releaseAuditRecord(AuditRecord *record);
    static int32_t setAuditRecordProperty(AuditRecord *record, const char *name,
                                          const void *value, PROPVALUETYPE type,
                                          int32_t valueLength, int32_t reserved);

    // Writes the start ("ZRB9000I", at the end of loading) or stop ("ZRB9001I") record when
    // pAudit_Record_V1 is set.  applicationName is the agent's application name, productName
    // the framework's product name.
    static void writeLifeCycleRecord(LifeCycle which, const char *applicationName,
                                     const char *productName);

    // Every writer hands the library's result here.  The first failure of an episode says so
    // once, in the trace and on standard error; later failures are counted, and the first
    // record written again says how many were lost (the library also puts a "gap" line with
    // the count into the audit log).
    static void noteResult(int32_t result);

    // Tests only: forgets the binding (the library stays loaded) and makes the next
    // registerAuditLibrary open libraryName instead of the audit library (null: the audit
    // library again).
    static void resetForTest(const char *libraryName = nullptr);
};

#endif // AGENT_BASE_AUDITLOG_H
