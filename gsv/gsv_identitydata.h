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

#include "ywn.h"

#include <cstdint>
#include <vector>

enum GSV_IM_EntityType_t {
    GSV_IM_Entity_USER = 1,
    GSV_IM_Entity_ENTITY = 2,
    GSV_IM_Entity_INTEGRITY = 3,
    GSV_IM_Entity_PERMISSION = 4,
};

enum GSV_IM_Data_Parm_t {
    GSV_IM_DataParm_EntityType = 0,
    GSV_IM_DataParm_EntityName = 1,
    GSV_IM_DataParm_NameSrcTgt = 2,
    GSV_IM_DataParm_TypeSrcTgt = 3,
    GSV_IM_DataParm_HostSrcTgt = 4,
    GSV_IM_DataParm_AddrSrcTgt = 5,
    GSV_IM_DataParm_PortSrcTgt = 6,
    GSV_IM_DataParm_CDMIDSrcTgt = 7,
    GSV_IM_DataParm_SysIDSrcTgt = 8,
    GSV_IM_DataParm_Domain = 9,
    GSV_IM_DataParm_Token = 10,
    GSV_IM_DataParm_AltToken = 11,
    GSV_IM_DataParm_OperType = 12,
    GSV_IM_DataParm_Operation = 13,
    GSV_IM_DataParm_ObjType = 14,
    GSV_IM_DataParm_Object = 15,
    GSV_IM_DataParm_AuthSigned = 16,
    GSV_IM_DataParm_ExpireInterval = 17,
    GSV_IM_DataParm_UseCount = 18,
};

/* Statuses of the identity manager. */
enum GSV_IM_Status_t {
    GSV_IM_PERMIT_AUTHORIZED = 1024,
    GSV_IM_SUCCESS = 2000,
    GSV_IM_NO_STORAGE = 2001,
    GSV_IM_MANAGER_UNAVAILABLE = 2002,
    GSV_IM_NULL_INPUT = 2003,
    GSV_IM_INVALID_INPUT = 2004,
    GSV_IM_REQUIRED_INPUT = 2006,
    GSV_IM_REGISTRY_ADD_FAILED = 2007,
    GSV_IM_DUPLICATE_PERMISSION = 2008,
    GSV_IM_NOT_REGISTERED = 2009,
    GSV_IM_NOTHING_REGISTERED = 2010,
    GSV_IM_NO_TARGET_PERMISSION = 2011,
    GSV_IM_ALREADY_REGISTERED = 2012,
    GSV_IM_DEREGISTER_DELAYED = 2013,
    GSV_IM_DIGEST_BUFFER_SMALL = 2014,
    GSV_IM_COMPAT_UNSUPPORTED = 2015,
    GSV_IM_NO_UNIQUE_ID = 2020,
    GSV_IM_TO_UTF8_FAILED = 2021,
    GSV_IM_FROM_UTF8_FAILED = 2022,
    GSV_IM_BASE64_ENCODE_FAILED = 2023,
    GSV_IM_BASE64_DECODE_FAILED = 2024,
    GSV_IM_ALTTOKEN_FAILED = 2025,
    GSV_IM_TOKEN_UNRECOGNIZED = 2026,
    GSV_IM_TOKEN_FORMAT = 2027,
    GSV_IM_TOKEN_UNSIGNED = 2028,
    GSV_IM_SQL_TRAILING_TEXT = 2029,
    GSV_IM_PERMISSION_UNRELATED = 2030,
    GSV_IM_TOKEN_SIGN_FAILED = 2031,
    GSV_IM_TOKEN_VERIFY_FAILED = 2032,
    GSV_IM_PERMIT_SIGN_FAILED = 2033,
    GSV_IM_PERMIT_VERIFY_FAILED = 2034,
    GSV_IM_DENIED_NO_USER = 2035,
    GSV_IM_DENIED_NO_PERMISSION = 2036,
    GSV_IM_DENIED_NO_MATCH = 2037,
    GSV_IM_TOKEN_EXPIRED = 2038,
    GSV_IM_TOKEN_WRONG_STATE = 2039,
    GSV_IM_SQL_TOO_LONG = 2040,
    GSV_IM_TOKEN_TOO_BIG = 2041,
    GSV_IM_NO_INTEGRITY = 2042,
    GSV_IM_INTEGRITY_NO_MODE = 2043,
    GSV_IM_INTEGRITY_NOT_ARRAY = 2044,
};

extern const char *const entityTypeText[5];
extern const char *const dataParmText[19];

/* Default expiry intervals in seconds. */
extern int GSV_IM_ExpireInterval_User;
extern int GSV_IM_ExpireInterval_Entity;
extern int GSV_IM_ExpireInterval_Permit;
extern int GSV_IM_ExpireInterval_Integrity;

#define GSV_IM_STATE_CREATED 0x00000001u
#define GSV_IM_STATE_EXPIRY_ENFORCED 0x01000000u

class GSV_IdentityData {
public:
    GSV_IdentityData();
    ~GSV_IdentityData();
    GSV_IdentityData(const GSV_IdentityData &) = delete;
    GSV_IdentityData &operator=(const GSV_IdentityData &) = delete;

    /* 0; 5 for a null or empty text or an id not stored as text; 12 without storage. */
    int setDataParm(GSV_IM_Data_Parm_t id, const char *text, uint64_t length, int record);
    /* The stored text (not a copy) and its length; 0 and null when unset. */
    uint64_t getDataParm(GSV_IM_Data_Parm_t id, const char **text);

    void setEntityType(GSV_IM_EntityType_t type, int interval);
    GSV_IM_EntityType_t getEntityType() const { return entityType_; }
    const char *getEntityTypeText() const;
    int getExpInterval() const { return expireInterval_; }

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

    void LockEntry() { SVC1_GetLock(&entryLock_); }
    void UnlockEntry() { SVC1_ReleaseLock(&entryLock_); }
    void LockList() { SVC1_GetLock(&listLock_); }
    void UnlockList() { SVC1_ReleaseLock(&listLock_); }

private:
    /* The slot of a text parameter (ids 1-15), or null. */
    bool slotOf(GSV_IM_Data_Parm_t id, char ***text, uint64_t **length);
    bool inPool(const char *p) const { return p >= pool_ && p < pool_ + sizeof pool_; }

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
    uint32_t state_ = 0;
    char *signature_ = nullptr;
    uint64_t signatureLength_ = 0;
    uint32_t poolUsed_ = 0;
    int32_t poolRoom_ = 2048;
    char pool_[2048] = {};
    SVC1_Lock entryLock_;
    SVC1_Lock listLock_;
    std::vector<char *> retired_; /* earlier own allocations of parameters set again */
};

#endif
