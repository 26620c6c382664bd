// Identity data: the parameter pool, type and transaction id of an identity.
#include "gsv_identitydata.h"

#include "gsv.h"

#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>

const char *const entityTypeText[5] = {"UNKNOWN", "USER", "ENTITY", "INTEGRITY", "PERMISSION"};

const char *const dataParmText[19] = {
    "GSV_IM_DataParm_EntityType ", "GSV_IM_DataParm_EntityName ", "GSV_IM_DataParm_NameSrcTgt ",
    "GSV_IM_DataParm_TypeSrcTgt ", "GSV_IM_DataParm_HostSrcTgt ", "GSV_IM_DataParm_AddrSrcTgt ",
    "GSV_IM_DataParm_PortSrcTgt ", "GSV_IM_DataParm_CDMIDSrcTgt", "GSV_IM_DataParm_SysIDSrcTgt",
    "GSV_IM_DataParm_Domain     ", "GSV_IM_DataParm_Token      ", "GSV_IM_DataParm_AltToken   ",
    "GSV_IM_DataParm_OperType   ", "GSV_IM_DataParm_Operation  ", "GSV_IM_DataParm_ObjType    ",
    "GSV_IM_DataParm_Object     ", "GSV_IM_DataParm_AuthSigned ", "GSV_IM_DataParm_ExpireInterval",
    "GSV_IM_DataParm_UseCount",
};

int GSV_IM_ExpireInterval_User = 4500;
int GSV_IM_ExpireInterval_Entity = 4500;
int GSV_IM_ExpireInterval_Permit = 4500;
int GSV_IM_ExpireInterval_Integrity = 60;

namespace {
// Text slots in field order: parameters 1-9, then 12-15.
int textSlot(int id) {
    if (id >= 1 && id <= 9) return id - 1;
    if (id >= 12 && id <= 15) return id - 3;
    return -1;
}
void replaceBrackets(char *p, uint64_t n) {
    for (uint64_t i = 0; i < n; ++i) {
        if (p[i] == '[') p[i] = '(';
        else if (p[i] == ']') p[i] = ')';
    }
}
} // namespace

GSV_IdentityData::GSV_IdentityData() {
    TRC1_FUNCTION();
    SVC1_InitializeLock(&entryLock_);
    SVC1_InitializeLock(&listLock_);
    expireInterval_ = GSV_IM_ExpireInterval_Entity;
    state_ = GSV_IM_STATE_CREATED | GSV_IM_STATE_EXPIRY_ENFORCED;
    TRC1(TRC1_DATA, "Identity Data %p created", static_cast<void *>(this));
}

GSV_IdentityData::~GSV_IdentityData() {
    LockEntry();
    for (char *t : text_)
        if (t && !inPool(t)) free(t);
    for (char *t : token_)
        if (t && !inPool(t)) free(t);
    for (char *t : retired_) free(t);
    free(signature_);
    UnlockEntry();
    SVC1_DestroyLock(&entryLock_);
    SVC1_DestroyLock(&listLock_);
}

bool GSV_IdentityData::slotOf(GSV_IM_Data_Parm_t id, char ***text, uint64_t **length) {
    int slot = textSlot(id);
    if (slot >= 0) {
        *text = &text_[slot];
        *length = &textLength_[slot];
        return true;
    }
    if (id == GSV_IM_DataParm_Token || id == GSV_IM_DataParm_AltToken) {
        *text = &token_[id - GSV_IM_DataParm_Token];
        *length = &tokenLength_[id - GSV_IM_DataParm_Token];
        return true;
    }
    return false;
}

int GSV_IdentityData::setDataParm(GSV_IM_Data_Parm_t id, const char *text, uint64_t length, int record) {
    TRC1_FUNCTION();
    if (!text) return 5;
    if (length == 0) length = strlen(text);
    if (length == 0) return 5;
    if (id == GSV_IM_DataParm_AuthSigned) {
        LockEntry();
        free(signature_);
        signature_ = static_cast<char *>(malloc(length + 1));
        signatureLength_ = 0;
        if (signature_) {
            memcpy(signature_, text, length);
            signature_[length] = '\0';
            replaceBrackets(signature_, length);
            signatureLength_ = length;
        }
        UnlockEntry();
        return 0;
    }
    char **slot = nullptr;
    uint64_t *slotLength = nullptr;
    if (!slotOf(id, &slot, &slotLength)) {
        TRC1(TRC1_ERROR, "Input parameter %d invalid", static_cast<int>(id));
        return 5;
    }
    LockEntry();
    char *target;
    bool pooled = length + 1 <= static_cast<uint64_t>(poolRoom_) && poolRoom_ > 0;
    if (pooled) {
        target = pool_ + poolUsed_;
    } else {
        target = static_cast<char *>(calloc(1, length + 1));
        if (!target) {
            UnlockEntry();
            TRC1(TRC1_ERROR, "Unable to obtain storage for input parameter %d length %d", static_cast<int>(id),
                 static_cast<int>(length));
            return 12;
        }
    }
    memcpy(target, text, length);
    target[length] = '\0';
    replaceBrackets(target, length);
    // A stored text never moves: an earlier own allocation lives on until destruction, for
    // callers that still hold a reference to it.
    if (*slot && !inPool(*slot)) retired_.push_back(*slot);
    *slot = target;
    *slotLength = length;
    if (pooled) {
        poolUsed_ += static_cast<uint32_t>(length + 1);
        poolRoom_ -= static_cast<int32_t>(length + 1);
        if (record && setListCount_ < 32) setList_[setListCount_++] = id;
    }
    UnlockEntry();
    return 0;
}

uint64_t GSV_IdentityData::getDataParm(GSV_IM_Data_Parm_t id, const char **text) {
    if (!text) return 0;
    *text = nullptr;
    LockEntry();
    uint64_t length = 0;
    if (id == GSV_IM_DataParm_AuthSigned) {
        if (signatureLength_) *text = signature_, length = signatureLength_;
    } else {
        char **slot = nullptr;
        uint64_t *slotLength = nullptr;
        if (slotOf(id, &slot, &slotLength) && *slot) *text = *slot, length = *slotLength;
    }
    UnlockEntry();
    return length;
}

void GSV_IdentityData::setEntityType(GSV_IM_EntityType_t type, int interval) {
    TRC1_FUNCTION();
    entityType_ = type;
    if (interval == 0) {
        switch (type) {
        case GSV_IM_Entity_USER: interval = GSV_IM_ExpireInterval_User; break;
        case GSV_IM_Entity_INTEGRITY: interval = GSV_IM_ExpireInterval_Integrity; break;
        case GSV_IM_Entity_PERMISSION: interval = GSV_IM_ExpireInterval_Permit; break;
        default: interval = GSV_IM_ExpireInterval_Entity; break;
        }
    } else if (interval < 0) {
        interval = 315360000;
    }
    expireInterval_ = interval;
    TRC1(TRC1_DETAIL, "Entity expiration interval for type %s(%d) set to %d", getEntityTypeText(),
         static_cast<int>(type), interval);
}

const char *GSV_IdentityData::getEntityTypeText() const {
    int t = static_cast<int>(entityType_);
    return t >= 1 && t <= 4 ? entityTypeText[t] : entityTypeText[0];
}

void GSV_IdentityData::setTransactionID(int64_t id) {
    LockEntry();
    transactionId_ = id;
    GSV_PrintI64(id, transactionDisp_, 1);
    GSV_PrintI64(id, transactionText_, 0);
    UnlockEntry();
}

void GSV_IdentityData::getTransactionID(int64_t *id) {
    if (!id) return;
    LockEntry();
    *id = transactionId_;
    UnlockEntry();
}

void GSV_IdentityData::printSelf() {
    TRC1_FUNCTION();
    if (!TRC1_ON(TRC1_CONTENTS)) return;
    LockEntry();
    TRC1_ALWAYS("---- Identity Data %p begin ----", static_cast<void *>(this));
    TRC1_ALWAYS("Version %u.%u Type %s(%d) State 0x%08X Interval %d", majorVersion_, minorVersion_,
                getEntityTypeText(), static_cast<int>(entityType_), state_, expireInterval_);
    TRC1_ALWAYS("Transaction ID %s", transactionDisp_[0] ? transactionDisp_ : "0");
    for (int id = 1; id <= 15; ++id) {
        char **slot = nullptr;
        uint64_t *length = nullptr;
        if (!slotOf(static_cast<GSV_IM_Data_Parm_t>(id), &slot, &length) || !*slot) continue;
        if (id == GSV_IM_DataParm_Token || id == GSV_IM_DataParm_AltToken)
            TRC1_ALWAYS("%s length %" PRIu64, dataParmText[id], *length); // never the token itself
        else
            TRC1_ALWAYS("%s <%s>", dataParmText[id], *slot);
    }
    TRC1_ALWAYS("%s length %" PRIu64, dataParmText[GSV_IM_DataParm_AuthSigned], signatureLength_);
    TRC1_ALWAYS("Pool used %u room %d set list %d", poolUsed_, poolRoom_, setListCount_);
    TRC1_ALWAYS("---- Identity Data %p end ----", static_cast<void *>(this));
    UnlockEntry();
}
