/*
 * GSV_IdentityData: one identity of the identity manager (a user, an entity, an integrity
 * identity or a permission).  This is the part the audit records read: the parameter pool,
 * the entity type, the transaction id and its texts, the entry lock and the contents trace.
 *
 * Parameter texts are copied, with a terminating zero, into the 2048-byte pool while they
 * fit, else into an allocation of their own; a stored text never moves.  Every stored copy
 * has '[' replaced by '(' and ']' by ')'.
 */
#ifndef GSV_IDENTITYDATA_H
#define GSV_IDENTITYDATA_H

#include "gsv.h"
#include "ywn.h"

#include <pthread.h>

#include <cstdint>
#include <ctime>
#include <string>
#include <vector>

/* GSV_IM_EntityType_t, GSV_IM_Data_Parm_t and GSV_IM_Status_t are the exported ones (gsv.h). */

extern const char *const entityTypeText[5];
extern const char *const dataParmText[19];

/* Default expiry intervals in seconds. */
extern int GSV_IM_ExpireInterval_User;
extern int GSV_IM_ExpireInterval_Entity;
extern int GSV_IM_ExpireInterval_Permit;
extern int GSV_IM_ExpireInterval_Integrity;

#define GSV_IM_STATE_CREATED 0x00000001u
#define GSV_IM_STATE_REGISTERED 0x00000002u
#define GSV_IM_STATE_SESSION_REGISTERED 0x00000004u
#define GSV_IM_STATE_REGISTER_FAILED 0x00000008u
#define GSV_IM_STATE_DEREGISTER_DELAYED 0x00000010u
#define GSV_IM_STATE_EXPIRY_PENDING 0x00000020u
#define GSV_IM_STATE_EXPIRY_ENFORCED 0x01000000u
#define GSV_IM_STATE_SIGNED_GCM 0x10000000u
#define GSV_IM_STATE_SIGNED_KEY 0x20000000u
#define GSV_IM_STATE_SIGNED_MAC 0x40000000u

/* GSV_IM_DIGEST_ALGORITHM_IN_EFFECT, the digest algorithm of the process, is exported (gsv.h). */
extern const char *const GSV_IM_DIGEST_ALGORITHM_LIST[5];
/* GSV_SignMode, the sign mode of tokens and data-store signatures, is exported (gsv.h). */

/* The largest expiry setting: 365 days in minutes. */
#define GSV_IM_EXPIRE_MINUTES_MAX 525600

/* Reads the GSV_EXPIRE_INTERVAL_* settings (whole minutes, 1 to GSV_IM_EXPIRE_MINUTES_MAX)
 * into the default intervals; another value keeps the default, traced. */
void GSV_LoadCustomExpiration();

/* Time stamps of identities: the UTC fields "YYYMMDDhhmmss000" (years since 1900). */
void GSV_FormatTimeStamp(time_t t, char *stamp32);

class GSV_IdentityData {
public:
    GSV_IdentityData();
    ~GSV_IdentityData();
    /* A copy: every set text (current values), the signature, times, counters, state and
     * a copy of each permission; not the parent. */
    explicit GSV_IdentityData(const GSV_IdentityData *source);
    GSV_IdentityData(const GSV_IdentityData &) = delete;
    GSV_IdentityData &operator=(const GSV_IdentityData &) = delete;

    /* 0; 5 for a null or empty text or an id not stored as text; 12 without storage. */
    int setDataParm(GSV_IM_Data_Parm_t id, const char *text, uint64_t length, int record);
    /* The stored text (not a copy) and its length; 0 and null when unset. */
    uint64_t getDataParm(GSV_IM_Data_Parm_t id, const char **text);
    /* 0 when the stored text has exactly these bytes, -1 for another length, else the
     * memcmp difference. */
    int compareDataParm(GSV_IM_Data_Parm_t id, const char *bytes, uint64_t length);

    void setEntityType(GSV_IM_EntityType_t type, int interval);
    GSV_IM_EntityType_t getEntityType() const { return entityType_; }
    const char *getEntityTypeText() const;
    int getExpInterval() const { return expireInterval_; }
    void setExpireInterval(int seconds) { expireInterval_ = seconds; }

    void setCreateTime();
    void setExpiration();
    /* setExpiration, answering the new stamp as it was set (threads may write tokens for the
     * same object together). */
    std::string renewExpiration();
    void setCreateTimeStamp(const char *stamp, int length);
    void setExpireTimeStamp(const char *stamp, int length);
    /* setExpireTimeStamp for a stamp that has not passed, or one whose passing is not
     * enforced: false, leaving the expiry to setExpireTimeStamp, where it would write an
     * audit record (which a caller holding the entry lock may not do under it). */
    bool setLiveExpireTimeStamp(const char *stamp, int length);
    const char *getCreateTimeStamp() const { return createStamp_; }
    const char *getExpireTimeStamp() const { return expireStamp_; }
    time_t getExpireTime() const { return expireTime_; }
    time_t getCreateTime() const { return createTime_; }
    /* 1 when now is at or after the expiry time and expiry is enforced or force is 1. */
    int isExpired(int *seconds, int force);

    void setState(uint32_t bits);
    void clearState(uint32_t bits);
    void clearModeFlags();
    int queryState(uint32_t bits);
    uint32_t getState();

    int getRegisterCount();
    void increaseRegisterCount();
    void decreaseRegisterCount();
    void setUseCount(int count);
    int getUseCount();
    void decreaseUseCount();
    void setMaxTokenSize(int size);
    int getMaxTokenSize();
    const char *getMDalgorithm() const { return mdAlgorithm_; }
    void setMDalgorithm(const char *name) { mdAlgorithm_ = name; }
    uint64_t getObjectSize();
    uint32_t getMajorVersion() const { return majorVersion_; }
    uint32_t getMinorVersion() const { return minorVersion_; }
    void setParentEntity(GSV_IdentityData *parent) { parent_ = parent; }
    GSV_IdentityData *getParentEntity() const { return parent_; }
    uint32_t getPermissionCount() const { return permissionCount_; }
    GSV_IdentityData *getFirstPermission() const { return firstPermission_; }
    GSV_IdentityData *getNextPermission() const { return next_; }

    /* 2000; 2008 when an equal permission is listed; 2001 when no copy can be made. */
    int addPermission(GSV_IdentityData *permission);
    /* 2000; 2030 when none matches; 2006 for null. */
    int removePermission(GSV_IdentityData *permission);
    GSV_IdentityData *locatePermission(GSV_IdentityData *permission);
    static int comparePermission(GSV_IdentityData *a, GSV_IdentityData *b);
    /* 2000; 2030 when none matches; 2004 for a parameter that cannot change or a bad value. */
    int updatePermission(GSV_IdentityData *permission, GSV_IM_Data_Parm_t id, const char *text, int value);
    /* Copies of the untargeted permissions aimed at the named target; their number. */
    int addAuthorizedPermissions(const char *target, int length);

    /* The bytes a data-store signature covers: a permission's current texts each with its
     * NUL, in the order the C interface stores them; for other identities the pool. */
    std::string signedBytes();
    /* 2000, or the crypto service's status (2001 when the signature cannot be stored). */
    int createDataStoreSignature();
    /* 2000, or the crypto service's answer. */
    int verifyDataStoreSignature();

    void setTransactionID(int64_t id);
    void getTransactionID(int64_t *id);
    const char *getTransactionIDdispStr() const { return transactionDisp_; }
    const char *getTransactionIDstr() const { return transactionText_; }
    const int64_t *getTransactionIDref() const { return &transactionId_; }

    uint32_t getPoolUsed() const { return poolUsed_; }
    const char *getPool() const { return pool_; }
    int getSetListCount() const { return setListCount_; }

    /* With trace class CONTENTS, every field between two marker lines; tokens by length. */
    void printSelf();

    /* The entry lock is recursive: a thread that holds it already only counts one more hold
     * (filling an identity under one hold costs no lock call per field).  Only the holder
     * finds its own id as the owner, and only the holder touches the depth. */
    void LockEntry() {
        const uintptr_t self = static_cast<uintptr_t>(pthread_self());
        if (__atomic_load_n(&entryOwner_, __ATOMIC_RELAXED) == self) {
            ++entryDepth_;
            return;
        }
        SVC1_GetLock(&entryLock_);
        __atomic_store_n(&entryOwner_, self, __ATOMIC_RELAXED);
        entryDepth_ = 1;
    }
    void UnlockEntry() {
        if (--entryDepth_ > 0) return;
        __atomic_store_n(&entryOwner_, uintptr_t{0}, __ATOMIC_RELAXED);
        SVC1_ReleaseLock(&entryLock_);
    }
    void LockList() { SVC1_GetLock(&listLock_); }
    void UnlockList() { SVC1_ReleaseLock(&listLock_); }

private:
    /* The slot of a text parameter (ids 1-15), or null. */
    bool slotOf(GSV_IM_Data_Parm_t id, char ***text, uint64_t **length);
    bool inPool(const char *p) const { return p >= pool_ && p < pool_ + sizeof pool_; }
    void initialise();
    void dropSignature();
    time_t stampToTime(const char *stamp, int length, char *field);
    bool applyExpireTimeStamp(const char *stamp, int length, bool mayAudit);
    // The creation time and its stamp set to now (the caller holds the entry lock, or no other
    // thread can see the identity yet).
    void stampCreateTime();

    uint32_t majorVersion_ = 1;
    uint32_t minorVersion_ = 0;
    GSV_IM_EntityType_t entityType_ = GSV_IM_Entity_USER;
    char *text_[13] = {};
    uint64_t textLength_[13] = {};
    int32_t setListCount_ = 0;
    int32_t setList_[32] = {};
    char *token_[2] = {};
    uint64_t tokenLength_[2] = {};
    int64_t transactionId_ = 0;
    char transactionDisp_[64] = {};
    char transactionText_[64] = {};
    int32_t expireInterval_ = 0;
    time_t expireTime_ = 0;
    char expireStamp_[32] = {};
    time_t createTime_ = 0;
    char createStamp_[32] = {};
    int32_t registerCount_ = 0;
    int32_t useCount_ = 1;
    int32_t maxTokenSize_ = 2048;
    uint32_t state_ = 0;
    const char *mdAlgorithm_ = nullptr;
    char *signature_ = nullptr;
    uint64_t signatureLength_ = 0;
    GSV_IdentityData *firstPermission_ = nullptr;
    GSV_IdentityData *lastPermission_ = nullptr;
    GSV_IdentityData *next_ = nullptr;
    GSV_IdentityData *prev_ = nullptr;
    uint32_t permissionCount_ = 0;
    uint32_t poolUsed_ = 0;
    int32_t poolRoom_ = 2048;
    /* Read only up to poolUsed_ (every text is stored with its NUL): left unset, as making an
     * identity would otherwise clear 2 KB each time. */
    char pool_[2048];
    GSV_IdentityData *parent_ = nullptr;
    SVC1_Lock entryLock_;
    uintptr_t entryOwner_ = 0; /* the holding thread, 0 when none */
    int32_t entryDepth_ = 0;   /* its holds */
    SVC1_Lock listLock_;
    std::vector<char *> retired_; /* earlier own allocations of parameters set again */
};

#endif
