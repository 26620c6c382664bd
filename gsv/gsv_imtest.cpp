// The identity manager's self-test and the installation verification built on it.  The test
// drives the identity service through its own C interface only; it writes one log line per
// action and never a token.
#include "gsv.h"
#include "gsv_audit.h"
#include "gsv_idmanager.h"

#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

// Guards the one run of runInstallVerify() that GSV_IM_InstallVerified() starts, so later calls
// read the stored verdict instead of testing again.
SVC1_Once installVerifyOnce = PTHREAD_ONCE_INIT;
// 0 until a run succeeds or the configuration bypass applies, then 1. Nothing sets it back to 0,
// so a failing later run of the exported runInstallVerify() does not withdraw an earlier success.
std::atomic<int> GSV_InstallPreReqVerified{0};

// Fixtures: three hosts (short name, system type, host name, address, port).
struct Host {
    const char *name, *type, *host, *address, *port;
};
// User A and the authorization entity use hosts[0], user B hosts[1], and both permits target
// hosts[2]. systemIds follows the same index, so the two arrays must be changed together.
const Host hosts[3] = {{"vtsrv1", "Linux", "vtsrv1.example.com", "127.0.0.11", "1918"},
                       {"vtsrv2", "AIX", "vtsrv2.example.com", "127.0.0.12", "1920"},
                       {"vtsrv3", "Windows", "vtsrv3.example.com", "127.0.0.13", "3661"}};
const char *const userNames[2] = {"vtadmin", "vtoper"};
const char *const systemIds[3] = {"vtadmin:vtsrv1:UID", "vtoper:vtsrv2:UID", "vthub:vtsrv3:UID"};
const char *const componentId = "HVSAgent";
const char *const entityComponentId = "vtsrv1:LZ6";
const char *const domain = "QVX";
const char *const integrityName = "QVX-Administrator";
const char *const statement = "SELECT COLA,COLB,COLC,COLD FROM TABLEX;";

struct Permit {
    const char *operType, *operation, *objType, *object;
    int interval;
};
const Permit takeAction = {"TakeAction", "netstat -a -n >>stat.log", "COMMAND", "netstat", 0};
const Permit reflex = {"Reflex", "SNMP V1 Trap", "SNMP EMITTER", "TRAP", 2};

const struct {
    int id;
    const char *name;
} listedParms[] = {{GSV_IM_DataParm_EntityName, "EntityName"},   {GSV_IM_DataParm_NameSrcTgt, "NameSrcTgt"},
                   {GSV_IM_DataParm_TypeSrcTgt, "TypeSrcTgt"},   {GSV_IM_DataParm_AddrSrcTgt, "AddrSrcTgt"},
                   {GSV_IM_DataParm_PortSrcTgt, "PortSrcTgt"},   {GSV_IM_DataParm_HostSrcTgt, "HostSrcTgt"},
                   {GSV_IM_DataParm_Domain, "Domain"},           {GSV_IM_DataParm_CDMIDSrcTgt, "CDMIDSrcTgt"},
                   {GSV_IM_DataParm_SysIDSrcTgt, "SysIDSrcTgt"}, {GSV_IM_DataParm_Token, "Token"},
                   {GSV_IM_DataParm_AltToken, "AltToken"}};

// With no file, whether trace mode was asked for or fopen() failed, the line goes to the trace, so
// a bad log path does not stop the test. Callers end each line with a newline, which only the file
// needs; for the trace it is left out through the %.*s length.
void writeLog(FILE *file, const char *line) {
    TRC1_FUNCTION();
    if (file) {
        fputs(line, file);
        return;
    }
    size_t n = strlen(line);
    if (n && line[n - 1] == '\n') --n;
    TRC1(TRC1_DETAIL, "*GSVVLOG %.*s", static_cast<int>(n), line);
}

// One run of the test: its log, the handles and texts it holds, freed however it ends.
class SelfTest {
public:
    explicit SelfTest(FILE *file) : file_(file) {}
    // run() returns from many places, so whatever it still holds is released here. A handle or
    // token that run() releases itself must be set to nullptr in its member, or it would be
    // released twice.
    ~SelfTest() {
        for (GSV_IM_IdentityData_t h : {a_, b_, i_, e_, takePermit_}) GSV_IM_ReleaseIdentityData(h);
        for (char *t : {tokenA_, tokenI_, tokenE_}) GSV_IM_ReleaseSessionToken(t);
    }
    SelfTest(const SelfTest &) = delete;
    SelfTest &operator=(const SelfTest &) = delete;

    // Returns 0, or the negative code of the first check that fails; later actions are then not
    // run. The codes go from -1 to -30 and each belongs to one check. They do not always follow
    // the order of execution: a failed lookup is -4, the name mismatch tested after it -3.
    // runInstallVerify() singles out -2 and -6, so these two must keep their meaning.
    int run();

private:
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
    // The format attribute counts the hidden this as argument 1, hence 2 and 3. vsnprintf() gets
    // 1023 of the 1024 bytes: a longer line is cut to 1022 characters, which leaves room for the
    // newline and the terminating NUL.
    __attribute__((format(printf, 2, 3))) void log(const char *format, ...) {
        char line[1024];
        va_list args;
        va_start(args, format);
        vsnprintf(line, sizeof line - 1, format, args);
        va_end(args);
        strcat(line, "\n");
        writeLog(file_, line);
    }
#pragma GCC diagnostic pop
    // An id as "decimal(HEX)", in one of two buffers of the run.
    const char *id(int64_t value, int slot = 0) { return GSV_PrintI64(value, ids_[slot], 1); }

    GSV_IM_IdentityData_t create(int type, const char *name, const Host &h, const char *cdm, const char *sys,
                                 const char *dom, const char *alt, int interval, int32_t *status) {
        return GSV_IM_CreateIdentityData(type, name, h.name, h.type, h.host, h.address, h.port, cdm, sys, dom, alt,
                                         interval, status);
    }
    // Adds to the entity registered as idE_, so e_ must be registered first. The returned handle
    // is the caller's to release or remove.
    GSV_IM_IdentityData_t addPermit(const Permit &p, int32_t *status) {
        const Host &t = hosts[2];
        return GSV_IM_AddPermissionToEntity(idE_, t.name, t.type, t.host, t.address, t.port, componentId,
                                            systemIds[2], p.operType, p.operation, p.objType, p.object, p.interval,
                                            status);
    }
    // The three codes are given in the order create, mismatch, status, which is not the order of
    // the tests inside. mismatchFormat must hold exactly two %s, for the expected id and the id
    // found. The callers pass a member as *token, so a token made before a later failure is still
    // released by the destructor.
    int sessionOf(int64_t txn, const char *prefix, char **token, int failCreate, int failMismatch, int failStatus,
                  const char *mismatchFormat);

    FILE *file_;
    char ids_[2][48] = {};
    // Null means not held. b_ and takePermit_ are given back during a complete run; a_, i_ and e_
    // stay until the destructor.
    GSV_IM_IdentityData_t a_ = nullptr, b_ = nullptr, i_ = nullptr, e_ = nullptr, takePermit_ = nullptr;
    char *tokenA_ = nullptr, *tokenI_ = nullptr, *tokenE_ = nullptr;
    int64_t idA_ = 0, idB_ = 0, idI_ = 0, idE_ = 0;
};

// A token of the transaction and its id read back (actions 18-19 and 26-27).
int SelfTest::sessionOf(int64_t txn, const char *prefix, char **token, int failCreate, int failMismatch,
                        int failStatus, const char *mismatchFormat) {
    int32_t status = 0;
    uint64_t length = 0;
    *token = GSV_IM_CreateSessionByTransactionID(txn, &length, &status);
    if (status != GSV_IM_SUCCESS) {
        log("%s GSV_IM_CreateSessionByTransactionID() failed - status %d.", prefix, status);
        return failCreate;
    }
    log("%s GSV_IM_CreateSessionByTransactionID() successful.", prefix);
    int64_t found = 0;
    GSV_IM_GetSessionTransactionID(*token, &found, &status);
    if (status != GSV_IM_SUCCESS) {
        log("%s GSV_IM_GetSessionTransactionID() failed - status %d.", prefix, status);
        return failStatus;
    }
    if (found != txn) {
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
        char line[512];
        snprintf(line, sizeof line, mismatchFormat, id(txn, 0), id(found, 1));
#pragma GCC diagnostic pop
        log("%s %s", prefix, line);
        return failMismatch;
    }
    log("%s GSV_IM_GetSessionTransactionID() successful.", prefix);
    return 0;
}

int SelfTest::run() {
    int32_t status = 0;
    const Host &h1 = hosts[0];
    // 1-4: user A and what it holds.
    a_ = create(GSV_IM_Entity_USER, userNames[0], h1, componentId, systemIds[0], domain, nullptr, 0, &status);
    if (!a_) {
        log("GSV_IM_CreateIdentityData() failed - status %d.", status);
        return -1;
    }
    log("GSV_IM_CreateIdentityData() successful - <%p>.", a_);
    uint32_t major = 0, minor = 0;
    // A failed version or type query is logged but does not end the test; only the steps with a
    // return code decide the result.
    if ((status = GSV_IM_GetIdentityVersion(a_, &major, &minor)) == GSV_IM_SUCCESS)
        log("GSV_IM_GetIdentityVersion() --- Major %d Minor %d", static_cast<int>(major), static_cast<int>(minor));
    else
        log("GSV_IM_GetIdentityVersion() failed - status %d.", status);
    int type = 0;
    if ((status = GSV_IM_GetEntityDataType(a_, &type)) == GSV_IM_SUCCESS)
        log("GSV_IM_GetEntityDataType()  --- Entity Type %d", type);
    else
        log("GSV_IM_GetEntityDataType() failed - status %d.", status);
    // This listing, Token and AltToken included, is taken before A is registered and before a
    // token is created for it. Moved further down, it could put a token into the log.
    for (const auto &p : listedParms) {
        char value[256];
        uint64_t n = GSV_IM_GetIdentityDataParm(a_, p.id, value, sizeof value);
        // value is not initialised, so a length of 0 is turned into an empty text before it is
        // printed.
        if (n == 0) value[0] = '\0';
        std::string head = std::string("GSV_IM_GetIdentityDataParm (GSV_IM_DataParm_") + p.name + ") ";
        // Pads with dashes to 71 characters so that lengths and values line up. For EntityName the
        // head has 56 characters (44 before the name, 10 for it, 2 after) and gets 15 dashes; a
        // length of 7 then prints as 0007.
        if (head.size() < 71) head.append(71 - head.size(), '-');
        log("%s %.4d %s", head.c_str(), static_cast<int>(n), value);
    }
    // 5-7: registration, a copy back, its release.
    GSV_IM_RegisterEntity(a_, &idA_, &status);
    if (status != GSV_IM_SUCCESS) {
        log("GSV_IM_RegisterEntity() data %p failed - status %d.", a_, status);
        return -2;
    }
    log("GSV_IM_RegisterEntity() - status %d.", status);
    log("TransactionID is %s.", id(idA_));
    // The copy is a handle of its own, kept in a local, so each way out below must release it; the
    // destructor does not know it.
    GSV_IM_IdentityData_t copy = GSV_IM_EntityByTransactionID(idA_, &status);
    if (status != GSV_IM_SUCCESS || !copy) {
        log("GSV_IM_EntityByTransactionID() failed - status %d.", status);
        GSV_IM_ReleaseIdentityData(copy);
        return -4;
    }
    char name[256] = "";
    GSV_IM_GetIdentityDataParm(copy, GSV_IM_DataParm_EntityName, name, sizeof name);
    if (strcmp(name, userNames[0]) != 0) {
        log("GSV_IM_EntityByTransactionID() return GSV_IM_IdentityData_t name mismatch %s != %s.", userNames[0], name);
        GSV_IM_ReleaseIdentityData(copy);
        return -3;
    }
    log("GSV_IM_EntityByTransactionID() successful. New Entity Data %p.", copy);
    if ((status = GSV_IM_ReleaseIdentityData(copy)) != GSV_IM_SUCCESS) {
        log("GSV_IM_ReleaseIdentityData()   failed - status %d.", status);
        return -5;
    }
    log("GSV_IM_ReleaseIdentityData()   successful. New Entity Data %p released.", copy);
    // 8-10: A's token, its id read back, an SQL statement that carries it.
    uint64_t length = 0;
    tokenA_ = GSV_IM_CreateSessionByTransactionID(idA_, &length, &status);
    if (status != GSV_IM_SUCCESS || !tokenA_) {
        log("GSV_IM_CreateSessionByTransactionID() failed - status %d.", status);
        return -6;
    }
    log("GSV_IM_CreateSessionByTransactionID() successful.");
    int64_t found = 0;
    GSV_IM_GetSessionTransactionID(tokenA_, &found, &status);
    if (status != GSV_IM_SUCCESS) {
        log("GSV_IM_GetSessionTransactionID() failed - status %d.", status);
        return -8;
    }
    if (found != idA_) {
        // Each id is formatted into its own buffer; with the default slot for both, the line would
        // show the same id twice.
        log("GSV_IM_GetSessionTransactionID() failed. Transaction ID mismatch %s != %s.", id(idA_, 0), id(found, 1));
        return -7;
    }
    log("GSV_IM_GetSessionTransactionID() successful.");
    char *sql = nullptr;
    uint64_t sqlLength = 0;
    GSV_IM_UpdateSQLwithSession(idA_, statement, &sql, &sqlLength, 0, &status);
    // The rewritten statement carries the session, so only its length is logged. Freeing it before
    // the status test covers the failure return as well.
    free(sql);
    if (status != GSV_IM_SUCCESS) {
        log("GSV_IM_UpdateSQLwithSession() failed - status %d. Input SQL <%s>.", status, statement);
        return -9;
    }
    log("GSV_IM_UpdateSQLwithSession() successful. Output SQL %d", static_cast<int>(sqlLength));
    // 11-15: user B under A's token as its alternate token, found by it, both deregistered.
    b_ = create(GSV_IM_Entity_USER, userNames[1], hosts[1], nullptr, systemIds[1], domain, tokenA_, 0, &status);
    GSV_IM_RegisterEntity(b_, &idB_, &status);
    if (status != GSV_IM_SUCCESS) {
        log("GSV_IM_RegisterEntity() data %p failed - status %d.", b_, status);
        return -14;
    }
    log("GSV_IM_RegisterEntity() - status %d.", status);
    log("New Session TransactionID is %s.", id(idB_));
    // Looks for the session created with tokenA_ as its alternate token, which must be B. found
    // still holds A's id from the check above, so as long as the two ids differ, a call that left
    // it alone would show up as a mismatch.
    GSV_IM_GetAltSessionTransactionID(tokenA_, &found, &status);
    if (status != GSV_IM_SUCCESS) {
        log("GSV_IM_GetAltSessionTransactionID() failed - status %d.", status);
        return -11;
    }
    if (found != idB_) {
        log("GSV_IM_GetAltSessionTransactionID() failed - transaction ID mismatch %s != %s.", id(found, 0),
            id(idB_, 1));
        return -10;
    }
    log("GSV_IM_GetAltSessionTransactionID() successful. Transaction ID %s.", id(found));
    GSV_IM_DeregisterEntity(idB_, &status);
    if (status != GSV_IM_SUCCESS) {
        log("New Session TransactionID %s deregester failed - status. %d.", id(idB_), status);
        return -12;
    }
    log("New Session TransactionID %s deregester successful.", id(idB_));
    // The old pointer value is kept only for the log line. b_ is cleared before the status test,
    // so that even after a failed release the destructor does not release it again.
    GSV_IM_IdentityData_t released = b_;
    status = GSV_IM_ReleaseIdentityData(b_);
    b_ = nullptr;
    if (status != GSV_IM_SUCCESS) {
        log("GSV_IM_ReleaseIdentityData()   failed - status %d.", status);
        return -13;
    }
    log("GSV_IM_ReleaseIdentityData()   successful. New Entity Data %p released.", released);
    GSV_IM_DeregisterEntity(idA_, &status);
    if (status != GSV_IM_SUCCESS) {
        log("TransactionID %s deregester failed - status. %d.", id(idA_), status);
        return -15;
    }
    log("TransactionID %s deregester successful.", id(idA_));
    // 16-20: an integrity identity and its token.
    i_ = GSV_IM_CreateIdentityData(GSV_IM_Entity_INTEGRITY, integrityName, nullptr, nullptr, nullptr, nullptr, nullptr,
                                   nullptr, nullptr, nullptr, nullptr, 5, &status);
    if (!i_) {
        log("Integrity GSV_IM_CreateIdentityData() failed - status %d.", status);
        return -16;
    }
    log("Integrity GSV_IM_CreateIdentityData() successful - <%p>.", i_);
    GSV_IM_RegisterEntity(i_, &idI_, &status);
    if (status != GSV_IM_SUCCESS) {
        log("Integrity GSV_IM_RegisterEntity() failed - status %d.", status);
        return -17;
    }
    log("Integrity GSV_IM_RegisterEntity() - status %d.", status);
    log("Integrity TransactionID is %s.", id(idI_));
    // -18 means the token was not created, -19 that it led to another id, -20 that reading the id
    // failed.
    if (int rc = sessionOf(idI_, "Integrity", &tokenI_, -18, -19, -20,
                           "GSV_IM_GetSessionTransactionID() failed. Transaction ID mismatch %s != %s."))
        return rc;
    GSV_IM_ReleaseSessionToken(tokenI_);
    tokenI_ = nullptr;
    GSV_IM_DeregisterEntity(idI_, &status);
    if (status != GSV_IM_SUCCESS) {
        log("Integrity TransactionID %s deregester failed - status. %d.", id(idI_), status);
        return -21;
    }
    log("Integrity TransactionID %s deregester successful.", id(idI_));
    // 21-28: an entity with two permits, one removed again, and its token.
    e_ = create(GSV_IM_Entity_ENTITY, userNames[0], h1, entityComponentId, systemIds[0], domain, nullptr, 900,
                &status);
    if (!e_) {
        log("Authorization GSV_IM_CreateIdentityData() failed - status %d.", status);
        return -22;
    }
    log("Authorization GSV_IM_CreateIdentityData() successful - <%p>.", e_);
    GSV_IM_RegisterEntity(e_, &idE_, &status);
    if (status != GSV_IM_SUCCESS) {
        log("Authorization GSV_IM_RegisterEntity() failed - status %d.", status);
        return -23;
    }
    log("Authorization GSV_IM_RegisterEntity() - status %d.", status);
    log("Authorization TransactionID is %s.", id(idE_));
    takePermit_ = addPermit(takeAction, &status);
    if (status != GSV_IM_SUCCESS) {
        log("Authorization GSV_IM_AddPermissionToEntity() failed - status %d.", status);
        return -24;
    }
    log("Authorization GSV_IM_AddPermissionToEntity() successful. New permission <%p>.", takePermit_);
    // Kept in a local, not a member: a successful removal deletes the handle, and a copy left in
    // the object would then be released once more. Until then the two failure paths release it.
    GSV_IM_IdentityData_t reflexPermit = addPermit(reflex, &status);
    if (status != GSV_IM_SUCCESS) {
        log("Authorization GSV_IM_AddPermissionToEntity() failed - status %d.", status);
        GSV_IM_ReleasePermission(reflexPermit);
        return -25;
    }
    log("Authorization GSV_IM_AddPermissionToEntity() successful. New permission <%p>.", reflexPermit);
    // A removed permit's handle is deleted with it.
    if ((status = GSV_IM_RemovePermissionFromEntity(idE_, reflexPermit)) != GSV_IM_SUCCESS) {
        log("Authorization GSV_IM_RemovePermissionFromEntity() failed - status. %d.", status);
        GSV_IM_ReleasePermission(reflexPermit);
        return -26;
    }
    log("Authorization permission %p removed successfully.", reflexPermit);
    if (int rc = sessionOf(idE_, "Authorization", &tokenE_, -27, -28, -29,
                           "GSV_IM_GetSessionTransactionID() failed. Transaction ID mismatch Expect-%s != Output-%s."))
        return rc;
    GSV_IM_ReleasePermission(takePermit_);
    takePermit_ = nullptr;
    GSV_IM_ReleaseSessionToken(tokenE_);
    tokenE_ = nullptr;
    GSV_IM_DeregisterEntity(idE_, &status);
    if (status != GSV_IM_SUCCESS) {
        log("Authorization TransactionID %s deregester failed - status. %d.", id(idE_), status);
        return -30;
    }
    log("Authorization TransactionID %s deregester successful.", id(idE_));
    return 0;
}

// The log path of the log-file mode: the caller's (its first 255 characters), else
// testgsv.log in the installation's logs folder, else in the current directory.
std::string logPathOf(const char *given) {
    // An empty path counts as none. With BRENLOWHOME set to /opt/gsv and no path given, the result
    // is /opt/gsv/logs/testgsv.log; without the variable it is ./testgsv.log. The folder is not
    // created here.
    if (given && *given) return std::string(given, strnlen(given, 255));
    char path[512];
    if (const char *home = GSV_GetEnv("BRENLOWHOME", nullptr))
        snprintf(path, sizeof path, "%s%clogs%c%s", home, '/', '/', "testgsv.log");
    else
        snprintf(path, sizeof path, "%s%c%s", ".", '/', "testgsv.log");
    return path;
}

} // namespace

extern "C" {

// mode 0 writes to a file, any other value to the trace, and logPath is then not used. Returns
// what SelfTest::run() returns; a log file that cannot be opened does not change that result.
GSV_API int32_t GSV_IM_UnitTest(const char *logPath, int mode) {
    TRC1_FUNCTION();
    // Switched on before the first service call and set to 0, not to its former value, after the
    // last, so runInstallVerify() creates its own audit record with the bypass off.
    GSV_SetAuditBypass(1);
    std::string path;
    FILE *file = nullptr;
    if (mode == 0) {
        path = logPathOf(logPath);
        errno = 0;
        file = fopen(path.c_str(), "w");
    }
    // Taken at once, because the writeLog() call that follows may change errno.
    int openErrno = errno;
    writeLog(file, ("GSV Identity Manager Unit Test Begin " + std::string(82, '-') + "\n").c_str());
    // The longest path built above has 511 characters; with 29 before it, 8 after it, an errno of
    // at most 11 and 2 at the end that makes 561, which fits.
    char line[600];
    snprintf(line, sizeof line, "Open GSV Unit Test log file <%s> errno %d.\n", path.c_str(), openErrno);
    writeLog(file, line);
    int result;
    {
        // The block ends the object's life early: its destructor calls the service while the audit
        // bypass is still on, and before the file it refers to is closed.
        SelfTest test(file);
        result = test.run();
    }
    writeLog(file, ("GSV Identity Manager Unit Test End " + std::string(87, '-') + "\n").c_str());
    if (file) fclose(file);
    TRC1(TRC1_CONTENTS, "*GSVVLOG Verification RC = %d", result);
    GSV_SetAuditBypass(0);
    return result;
}

// Runs the test in trace mode, so no log file is written. Each direct call tests again; only
// GSV_IM_InstallVerified() goes through the once control.
GSV_API void runInstallVerify(void *unused) {
    TRC1_FUNCTION();
    (void)unused;
    int result = GSV_IM_UnitTest(nullptr, 1);
    if (result == 0) {
        GSV_InstallPreReqVerified.store(1);
        TRC1(TRC1_CONTENTS, "*GSV-INFO: Installation Verification Successful.");
        return;
    }
    TRC1(TRC1_CONTENTS, "*GSV-INFO: Installation Verification Failed - Status %d.", result);
    char text[16];
    snprintf(text, sizeof text, "%d", result);
    GSV_IM_AuditInfo info{};
    info.text1 = text;
    // Two failures have records of their own: -2, user A could not be registered, gives 18, and
    // -6, no token could be created for A, gives 19. Any other code, -5 for example, gives 17.
    // text1 holds the code in all three cases.
    if (result == -2) {
        info.recordIndex = 18;
        info.text2 = "Vaultix-ZKR";
    } else {
        info.recordIndex = result == -6 ? 19 : 17;
    }
    GSV_CreateAuditRecord(GSV_IM_SUCCESS, &info);
    // Read after the audit record is created, so a bypassed failure is still recorded. Only the
    // first letter counts: yes and Y both pass, 1 and true do not.
    const char *bypass = GSV_GetEnv("GSV_IM_INSTALL_VERIFY_BYPASS", "NO");
    if (bypass[0] == 'Y' || bypass[0] == 'y') {
        GSV_InstallPreReqVerified.store(1);
        TRC1(TRC1_CONTENTS, "*GSV_INFO: Installation Verified in effect per configuration bypass specification.");
    }
}

// The first call runs the self-test, later ones only read the flag. After a failure without bypass
// the answer stays 0 until runInstallVerify() is called directly and sets the flag.
GSV_API int GSV_IM_InstallVerified(void) {
    SVC1_InitializeOnce(&installVerifyOnce, [] { runInstallVerify(nullptr); }, __FILE__);
    return GSV_InstallPreReqVerified.load();
}

} // extern "C"
