/*
 * GSV_IdentificationManager: the one identity manager of a process.  It registers copies
 * of identities under 64-bit transaction ids it generates (the second of creation in the
 * upper bits, 31 random bits below), indexes them by alternate token, and owns the
 * process-wide settings of the identity service (sign mode, digest algorithm, kind, name
 * and host of the process, the KEY-mode key handle).
 */
#ifndef GSV_IDMANAGER_H
#define GSV_IDMANAGER_H

#include "gsv.h"
#include "gsv_identitydata.h"
#include "gsv_orderedarray.h"

#include <cstdint>
#include <string>

/* The allocation of an alternate-token record: the id, the text pointer, the text. */
struct GSV_IM_CustomEntity {
    int64_t transactionId;
    char *name;
};

extern const char *const GSV_IM_SESSIONTOKEN_ELEMENT_STR[35];
extern const char *const GSV_IM_PERMISSION_SCOPE_STR[5];
extern const char *const GSV_IM_PERMISSION_SCOPE_NAME[5];

class GSV_IdentificationManager {
public:
    GSV_IdentificationManager();
    ~GSV_IdentificationManager();
    GSV_IdentificationManager(const GSV_IdentificationManager &) = delete;
    GSV_IdentificationManager &operator=(const GSV_IdentificationManager &) = delete;

    void Lock() { SVC1_GetLock(&managerLock_); }
    void Unlock() { SVC1_ReleaseLock(&managerLock_); }

    void setCompOptions(uint32_t bits);
    uint32_t queryCompOptions(uint32_t bits);
    int setCompatibilityMode(uint32_t option);

    void generateTransactionID(int64_t *id);
    int registerEntity(GSV_IdentityData *identity, int64_t *id);
    int deregisterEntity(int64_t id);
    int getEntityByTransaction(int64_t id, GSV_IdentityData **copy);
    int getAltSessionTransactionID(const char *altToken, int64_t *id);
    void removeExpiredRegistration();
    int registeredCount() { return entityList_.Count(); }

    /* Permits. */
    int generatePermissionAuthSignature(GSV_IdentityData *permission);
    int addPermissionToEntity(int64_t id, GSV_IdentityData *permission);
    int removePermissionFromEntity(int64_t id, GSV_IdentityData *permission);
    int updatePermissionProperty(int64_t id, GSV_IdentityData *permission, GSV_IM_Data_Parm_t parm,
                                 const char *value, int32_t length);
    int addPermissionAuthorizedName(GSV_IdentityData *identity, const char *names);
    int checkPermissionAuthorization(int64_t id, int scope, const char *target, GSV_IM_PermitObj_Info **info);

    /* Session tokens: the Base64 text of the signed token, allocated for the caller (free). */
    int generateEntitySessionToken(GSV_IdentityData *identity, char **token, uint32_t *length);
    int generateTransactionSessionToken(int64_t id, char **token, uint32_t *length);
    /* Characters written, 0 when nothing was (a value holding a double quote, a brace or
     * unbalanced parentheses is never written). */
    int encodeJSONelement(int index, const char *value, int length);
    int encodeJSONnodeArray(GSV_IdentityData *identity);
    int encodeJSONpermission(GSV_IdentityData *permit);
    int encodeJSONpermissionArray(GSV_IdentityData *identity);

    /* Received tokens: parse and verify into an identity, read only the transaction id,
     * register the identity under the token's id, attach a transaction's token to SQL (the
     * statement allocated for the caller, free). */
    int parseSessionToken(const char *token, GSV_IdentityData *identity);
    int extractTransactionFromSession(const char *token, int64_t *id);
    int registerEntityBySession(const char *token, int length, int enforce, int64_t *id);
    int updateSQLwithSession(int64_t id, const char *sql, char **out, int32_t *outLength, int scope);
    /* The element index of the next element between start and end (34 when none); the value
     * (a quoted value without its quotes, an array with its parentheses) when not empty. */
    int extractJSONelement(const char *start, const char *end, const char **value, int *length);
    void loadNodeDataFromToken(const char *start, const char *end, GSV_IdentityData *identity);

private:
    /* false when a permit carries an expiry stamp that is no time (the token is malformed). */
    bool loadPermissionsFromToken(const char *start, const char *end, GSV_IdentityData *identity);
    void removeEntry(GSV_IdentityData *identity);
    template <size_t N> void put(const char (&text)[N]) { token_.append(text, N - 1); }
    /* The text of the token being written and of the token being read: one of each per
     * thread, so that threads make and read tokens side by side; both only grow. */
    static thread_local std::string token_;
    static thread_local std::string received_;

    GSV_OrderedArray entityList_;
    GSV_OrderedArray entityCustomList_;
    SVC1_Lock managerLock_;
    uint32_t compOptions_ = 0;
};

/* The id of a registration made at the given second from 8 random bytes (read as a
 * big-endian 64-bit number): computed unsigned, the top bit always clear. */
int64_t GSV_IM_ComposeTransactionID(int64_t seconds, const unsigned char random[8]);

int GSV_IM_TransCmp(const void *a, const void *b);

/* Writes the identity manager's audit record of a status: the entity, the record's row and
 * up to three texts and a detail status. */
void GSV_IM_Audit(int status, GSV_IdentityData *entity, int row, const char *t1, const char *t2, const char *t3,
                  int detail = 0);
#define GSV_IS_JSON_ARRAY_BEGIN(c) ((c) == '(')
#define GSV_IS_JSON_ARRAY_END(c) ((c) == ')')
const char *GSV_LOCATE_JSON_ARRAY_BEGIN(const char *text);
const char *GSV_LOCATE_JSON_ARRAY_END(const char *text);
GSV_IdentificationManager *GSV_GetManager();
void GSV_InitializeIDmanager();
int GSV_GetSignMode();
int GSV_CheckSignMode(int mode);
const char *GSV_GetSignModeStr();
extern const char *const GSV_IM_MODE_TEXT[4];

#ifdef GSV_FUZZ_BUILD
/* Fuzz builds only: while set, the body of every received token passes its credential check. */
extern bool GSV_FuzzPassVerification;
#endif

#endif
