/*
 * Binds the audit library's functions to atomic pointers and sends the agent's audit calls through
 * them. registerAuditLibrary fills the pointers and sets the status last; the record-object calls
 * test that status, while writeLifeCycleRecord tests only its own pointer. Results of life-cycle
 * records and of releases go on to noteResult, which reports losses by episode. Binding and loss
 * counting have separate locks.
 */
#include "auditlog.h"

#include "utilities.h"
#include "ywn.h"

#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>

std::atomic<int32_t> auditRegistrationStatus{0};
std::atomic<Audit_Record_V1_t> pAudit_Record_V1{nullptr};
std::atomic<setAuditRecordProperty_t> pSetAuditRecordProperty{nullptr};
std::atomic<newAuditRecord_t> pNewAuditRecord{nullptr};
std::atomic<releaseAuditRecord_t> pReleaseAuditRecord{nullptr};
std::atomic<AuditRecordBulkLoad_t> pAuditRecordBulkLoad{nullptr};

namespace {

// Binding is done once; the lock only keeps two first calls from binding at the same time.
std::mutex &bindMutex() {
    static std::mutex m;
    return m;
}

// Empty means the default library name. Read and written only under bindMutex.
std::string &libraryNameOverride() {
    static std::string name;
    return name;
}

// The slot changes only on success. Nothing checks the symbol's real signature: the cast takes its
// type from the slot, so that type must match the library.
template <typename Fn>
bool resolve(void *handle, const char *symbol, std::atomic<Fn> &slot) {
    void *addr = Utilities::getLibSymbol(handle, symbol);
    if (!addr) return false;
    slot = reinterpret_cast<Fn>(addr);
    return true;
}

} // namespace

void AuditLog::registerAuditLibrary() {
    TRC1_SCOPE();
    if (auditRegistrationStatus != 0) return;
    std::lock_guard<std::mutex> guard(bindMutex());
    // Tested again under the lock, because another thread may have finished binding while this one
    // waited.
    if (auditRegistrationStatus != 0) return;

    std::string name = libraryNameOverride();
    if (name.empty()) name = std::string("lib") + "yopops" + ".so";
    TRC1(TRC1_DETAIL, "Preparing to load shared library %s", name.c_str());
    // The pointers below lead into the loaded library, so closing it would leave them dangling.
    void *handle = Utilities::loadLibrary(name.c_str()); // never closed
    if (!handle) {
        TRC1(TRC1_ERROR, "Failed to load shared library %s : %s", name.c_str(),
             Utilities::getLoadMsg());
        auditRegistrationStatus = -1;
        return;
    }
    // Pointers found before a missing one keep their values: the agent's own records need only
    // Audit_Record_V1.
    bool bound = false;
    // The chain stops at the first missing symbol. If newAuditRecord is missing, the first two
    // pointers stay set, the status becomes -1, and life-cycle records are still written while the
    // record-object calls return -1.
    if (!resolve(handle, "Audit_Record_V1", pAudit_Record_V1))
        TRC1(TRC1_ERROR, "Failed to find Audit_Record_V1");
    else if (!resolve(handle, "setAuditRecordProperty", pSetAuditRecordProperty))
        TRC1(TRC1_ERROR, "Failed to find setAuditRecordProperty");
    else if (!resolve(handle, "newAuditRecord", pNewAuditRecord))
        TRC1(TRC1_ERROR, "Failed to find newAuditRecord");
    else if (!resolve(handle, "releaseAuditRecord", pReleaseAuditRecord))
        TRC1(TRC1_ERROR, "Failed to find releaseAuditRecord");
    else
        bound = true;
    // Tried only once the four required functions are bound; its absence leaves the status at 1.
    if (bound && !resolve(handle, "AuditRecordBulkLoad", pAuditRecordBulkLoad))
        TRC1(TRC1_ERROR, "The Agrex does not support the AuditRecordBulkLoad function.  Audit "
                         "logging from custom data providers is disabled.");
    // Stored after the pointers, so a thread that reads 1 here also sees the four required
    // pointers set.
    auditRegistrationStatus = bound ? 1 : -1;
}

// When the library is not bound, *record is left untouched. The library's result goes to the
// caller only, not to noteResult.
int32_t AuditLog::newAuditRecord(AuditRecord **record) {
    registerAuditLibrary();
    if (auditRegistrationStatus != 1) return -1;
    return pNewAuditRecord.load()(record);
}

int32_t AuditLog::releaseAuditRecord(AuditRecord *record) {
    // No binding is attempted here, and this early return is not counted as a lost record.
    if (auditRegistrationStatus != 1) return -1;
    const int32_t result = pReleaseAuditRecord.load()(record);
    noteResult(result);
    return result;
}

int32_t AuditLog::setAuditRecordProperty(AuditRecord *record, const char *name,
                                         const void *value, PROPVALUETYPE type,
                                         int32_t valueLength, int32_t reserved) {
    if (auditRegistrationStatus != 1) return -1;
    return pSetAuditRecordProperty.load()(record, name, value, type, valueLength, reserved);
}

void AuditLog::writeLifeCycleRecord(LifeCycle which, const char *applicationName,
                                    const char *productName) {
    TRC1_FUNCTION();
    // Read once into a local, so the test and the call use the same pointer. Nothing is bound
    // here: before registerAuditLibrary has run, the record is silently skipped.
    Audit_Record_V1_t record = pAudit_Record_V1;
    if (!record) return;
    const bool start = which == LifeCycle::Start;
    TRC1(TRC1_DETAIL, "Writing the %s audit record", start ? "start" : "stop");
    noteResult(record(36, 6000, applicationName, 0, nullptr, start ? "ZRB9000I" : "ZRB9001I",
           start ? "Start" : "Stop", start ? "Start-up" : "Shutdown",
           start ? "The agent has successfully completed startup processing."
                 : "The agent is shutting down.",
           "HVSAgent", productName, nullptr, nullptr, nullptr, nullptr, "",
           UINT64_C(0x8010000000000080), INT64_C(-1), nullptr, nullptr));
}

namespace {

std::mutex &episodeMutex() {
    static std::mutex m;
    return m;
}
bool failing = false; // under episodeMutex
// Zero whenever failing is false; also guarded by episodeMutex.
unsigned long long lostInEpisode = 0;

} // namespace

void AuditLog::noteResult(int32_t result) {
    TRC1_FUNCTION();
    // Held across the output too, so the loss and recovery messages of different threads come out
    // in order.
    std::lock_guard<std::mutex> guard(episodeMutex());
    if (result == YOPOPS_OK) {
        // With results fail, fail, fail, OK, the first failure prints the loss message, the next
        // two only count, and the OK reports 3 lost and resets the count.
        if (!failing) return;
        failing = false;
        TRC1(TRC1_ERROR, "Audit records are written again; %llu were lost", lostInEpisode);
        fprintf(stderr, "cdpagent: audit records are written again; %llu were lost\n", lostInEpisode);
        lostInEpisode = 0;
        return;
    }
    // Counted before the early return, so the failure that opens the episode is included in the
    // total.
    ++lostInEpisode;
    if (failing) return;
    failing = true;
    // Used only for the message; when the variable is unset the parentheses stay empty.
    const char *file = getenv("AUDIT_LOG_FILE");
    const char *why = result == YOPOPS_EIO ? "the audit log cannot be written (a full disk?)"
                      : result == YOPOPS_ENOMEM ? "memory ran out"
                                                : "the audit library refused it";
    TRC1(TRC1_ERROR, "An audit record was lost: %s (%s); later losses are counted until one is written again", why,
         file ? file : "");
    fprintf(stderr, "cdpagent: an audit record was lost: %s (%s); later losses are counted until one is written again\n",
            why, file ? file : "");
}

void AuditLog::resetForTest(const char *libraryName) {
    // Keeps a binding from running halfway through the reset. The failure episode is not touched,
    // so its count carries over.
    std::lock_guard<std::mutex> guard(bindMutex());
    libraryNameOverride() = libraryName ? libraryName : "";
    pAudit_Record_V1 = nullptr;
    pSetAuditRecordProperty = nullptr;
    pNewAuditRecord = nullptr;
    pReleaseAuditRecord = nullptr;
    pAuditRecordBulkLoad = nullptr;
    auditRegistrationStatus = 0;
}
