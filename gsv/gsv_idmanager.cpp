// The identification manager: the registry of identities under transaction ids.
#include "gsv_idmanager.h"

#include "cry.h"
#include "gsv.h"
#include "gsv_aagp.h"
#include "gsv_audit.h"
#include "gsv_idkeys.h"

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <new>

// Keeps copies of identities in a registry reached by two indexes: the transaction id, and the
// alternate token where an identity has one. Registering draws a fresh id, copies the caller's
// identity and enters that copy; lookups hand out another copy or just the id, so registered
// objects stay inside the registry. Deregistering either deletes the object at once or leaves it
// marked, and a sweep run on each registration and deregistration deletes marked objects once they
// expire. The manager lock is taken before a list lock and covers changes to both indexes. One
// manager serves the process, made on first use and not made again after shutdown.
const char *const GSV_IM_MODE_TEXT[4] = {"", "GCM", "KEY", "MAC"};

namespace {
std::atomic<GSV_IdentificationManager *> ID_MGR_ANCHOR{nullptr};
// Set by shutdown and not cleared again here, so a late call gets null instead of a new manager.
std::atomic<bool> managerShutDown{false};
SVC1_Once ID_MGR_Init_once = PTHREAD_ONCE_INIT;

// Answers an empty string for an unset name, so the result can go straight to a %s. The pointer is
// to the identity's own storage and must not be used after the identity is deleted.
const char *nameOf(GSV_IdentityData *d) {
    const char *t = nullptr;
    d->getDataParm(GSV_IM_DataParm_EntityName, &t);
    return t ? t : "";
}
} // namespace

// Compares instead of subtracting, because the difference of two 64-bit ids can overflow and would
// not fit the int result.
int GSV_IM_TransCmp(const void *a, const void *b) {
    int64_t x = *static_cast<const int64_t *>(a), y = *static_cast<const int64_t *>(b);
    return x > y ? 1 : x < y ? -1 : 0;
}

int GSV_GetSignMode() { return GSV_SignMode; }
int GSV_CheckSignMode(int mode) { return mode == GSV_SignMode ? 1 : 0; }
const char *GSV_GetSignModeStr() {
    // A mode outside 1 to 3 gives the empty text at index 0, so the table is not read out of
    // bounds.
    return GSV_SignMode >= 1 && GSV_SignMode <= 3 ? GSV_IM_MODE_TEXT[GSV_SignMode] : GSV_IM_MODE_TEXT[0];
}

// Puts the seconds in the upper half and 32 bits of random magnitude in the lower, then shifts
// right once so the sign bit is clear. With seconds 1 and r 0x0000000200000000 the sum is
// 0x100000002 and the id 0x80000001; r 0xFFFFFFFE00000000 has the same magnitude and gives the
// same id.
int64_t GSV_IM_ComposeTransactionID(int64_t seconds, const unsigned char random[8]) {
    uint64_t r = 0;
    for (int i = 0; i < 8; ++i) r = (r << 8) | random[i];
    // The magnitude of r as a signed number, its upper 32 bits.
    uint64_t magnitude = (r >> 63) ? (~r + 1) : r;
    // The magnitude is at most 2^63, so its upper half is at most 2^31 and cannot carry into the
    // seconds. The shift drops the lowest random bit.
    uint64_t id = ((static_cast<uint64_t>(seconds) << 32) + (magnitude >> 32)) >> 1;
    return static_cast<int64_t>(id);
}

GSV_IdentificationManager::GSV_IdentificationManager()
    : entityList_(GSV_IM_TransCmp, 50), entityCustomList_(GSV_strcmp, 50) {
    TRC1_FUNCTION();
    SVC1_InitializeLock(&managerLock_);
    GSV_SignMode = 1;
    TRC1(TRC1_STATE, "Identity Manager authentication sign mode is %s", GSV_GetSignModeStr());
    const char *algorithm = GSV_GetEnv("GSV_IM_DIGEST_ALGORITHM", nullptr);
    if (algorithm && *algorithm) {
        // The list ends with a null pointer. A setting that matches no entry leaves the algorithm
        // in effect as it was.
        for (int i = 0; GSV_IM_DIGEST_ALGORITHM_LIST[i]; ++i)
            if (SVC1_Match(GSV_IM_DIGEST_ALGORITHM_LIST[i], algorithm, static_cast<int>(strlen(algorithm))) == 0) {
                GSV_IM_DIGEST_ALGORITHM_IN_EFFECT = GSV_IM_DIGEST_ALGORITHM_LIST[i];
                break;
            }
    }
    TRC1(TRC1_STATE, "Message Digest Algorithm in effect is <%s>", GSV_IM_DIGEST_ALGORITHM_IN_EFFECT);
    // Cleared first, so a query that writes nothing leaves an empty name; the test below then
    // skips the classification and GSV_OwnerProc keeps its value.
    memset(GSV_OwnProcessName, 0, sizeof GSV_OwnProcessName);
    SVC1_Info(4, GSV_OwnProcessName, sizeof GSV_OwnProcessName);
    if (GSV_OwnProcessName[0]) {
        if (SVC1_Match(GSV_OwnProcessName, "YSQ", 3) == 0) GSV_OwnerProc = 2;
        else if (SVC1_Match(GSV_OwnProcessName, "YPX", 3) == 0) GSV_OwnerProc = 1;
        else if (toupper(static_cast<unsigned char>(GSV_OwnProcessName[0])) == 'K') GSV_OwnerProc = 3;
        else GSV_OwnerProc = 4;
        TRC1(TRC1_STATE, "Owner process %s type %d", GSV_OwnProcessName, GSV_OwnerProc);
    }
    memset(GSV_OwnHostName, 0, sizeof GSV_OwnHostName);
    SVC1_Info(0, GSV_OwnHostName, sizeof GSV_OwnHostName);
    if (!GSV_OwnHostName[0]) TRC1(TRC1_ERROR, "***GSV Unable to obtain local host name specification");
    // Paired with GSV_IM_DeleteKeyHandle in the destructor. Without a key the manager is still
    // made.
    GSV_IM_CreateKeyHandle();
    srand(static_cast<unsigned>(time(nullptr)));
}

GSV_IdentificationManager::~GSV_IdentificationManager() {
    TRC1_FUNCTION();
    // Takes the key lock exclusively, so it waits until threads holding the handle have released
    // it.
    GSV_IM_DeleteKeyHandle();
    Lock();
    entityList_.Lock();
    while (entityList_.Count() > 0) {
        auto *d = static_cast<GSV_IdentityData *>(entityList_.GetEntry(0));
        // The key passed is the address of the id inside the object, so the entry has to leave the
        // list before the object is deleted.
        entityList_.RemoveEntry(d->getTransactionIDref());
        TRC1(TRC1_DETAIL, "Entry %p removed and deleted from entityList", static_cast<void *>(d));
        delete d;
    }
    entityList_.Unlock();
    entityCustomList_.Lock();
    while (entityCustomList_.Count() > 0) {
        auto *c = static_cast<GSV_IM_CustomEntity *>(entityCustomList_.GetEntry(0));
        entityCustomList_.RemoveEntry(c->name);
        TRC1(TRC1_DETAIL, "Entry %p removed and deleted from entityCustomList", static_cast<void *>(c));
        // The record and its name are one malloc block made by registerEntity, so a single free
        // releases both, and only after the removal that used the name as key.
        free(c);
    }
    entityCustomList_.Unlock();
    Unlock();
    SVC1_DestroyLock(&managerLock_);
    GSV_IdentificationManager *self = this;
    // Clears the anchor only if it still points to this object. GSV_IM_ShutdownManager has already
    // exchanged it for null, and then nothing changes.
    ID_MGR_ANCHOR.compare_exchange_strong(self, nullptr);
}

void GSV_IdentificationManager::setCompOptions(uint32_t bits) {
    TRC1_FUNCTION();
    // Bits are only added, atomically, so options set by several threads at once are all kept.
    __atomic_fetch_or(&compOptions_, bits, __ATOMIC_RELAXED);
    TRC1(TRC1_STATE, "*Identity Manager compatibility operation set to %8.8X", queryCompOptions(0xFFFFFFFFu));
}

uint32_t GSV_IdentificationManager::queryCompOptions(uint32_t bits) {
    return __atomic_load_n(&compOptions_, __ATOMIC_RELAXED) & bits;
}

int GSV_IdentificationManager::setCompatibilityMode(uint32_t option) {
    TRC1_FUNCTION();
    // Compares the whole value, so the bypass bit combined with any other bit is refused too.
    if (option != GSV_IM_COMPAT_EXPIRY_BYPASS) return GSV_IM_COMPAT_UNSUPPORTED;
    __atomic_fetch_or(&compOptions_, option, __ATOMIC_RELAXED);
    TRC1(TRC1_STATE, "Identity Manager Compatibility Option set to %8.8X", queryCompOptions(0xFFFFFFFFu));
    return GSV_IM_SUCCESS;
}

// Stores 0 when no random bytes can be had; registerEntity takes 0 as failure and stops drawing.
void GSV_IdentificationManager::generateTransactionID(int64_t *id) {
    TRC1_FUNCTION();
    if (!id) return;
    unsigned char random[8];
    if (!CRY_RANDX(random, 8)) {
        TRC1(TRC1_ERROR, "Random number generation failed");
        *id = 0;
        return;
    }
    *id = GSV_IM_ComposeTransactionID(static_cast<int64_t>(time(nullptr)), random);
    char text[64];
    TRC1(TRC1_DETAIL, "New Transaction ID %s", GSV_PrintI64(*id, text, 1));
}

// Registers a copy, so the caller still owns the identity passed in. Both objects receive the new
// id, and id may be null if the caller does not want it returned separately.
int GSV_IdentificationManager::registerEntity(GSV_IdentityData *identity, int64_t *id) {
    TRC1_FUNCTION();
    if (!identity) return GSV_IM_REQUIRED_INPUT;
    auto *copy = new (std::nothrow) GSV_IdentityData(identity);
    if (!copy) {
        TRC1(TRC1_ERROR, "***GSV Unable to obtain Identity Manager entity data storage. Name %s registration failed",
             nameOf(identity));
        return GSV_IM_NO_STORAGE;
    }
    // Up to 100 ids are drawn. The hundredth brings the counter to 0 and is given up without a
    // lookup, which is why the test below treats a counter under 1 as failure.
    int retries = 100;
    int64_t tid = 0;
    for (;;) {
        generateTransactionID(&tid);
        if (tid == 0) break;
        if (--retries < 1) break;
        entityList_.Lock();
        bool used = entityList_.FindEntry(&tid) != nullptr;
        entityList_.Unlock();
        if (!used) break;
    }
    if (retries < 1 || tid <= 0) {
        TRC1(TRC1_ERROR,
             "***GSV Unable to add Entity Type %s Name %s Data %p to Identity Manager registry - cannot generate unique "
             "Transaction ID.",
             copy->getEntityTypeText(), nameOf(copy), static_cast<void *>(copy));
        // Audited before the delete, as the record is built from the copy.
        GSV_IM_Audit(GSV_IM_NO_UNIQUE_ID, copy, 0, "100", nullptr, nullptr);
        delete copy;
        return GSV_IM_NO_UNIQUE_ID;
    }
    copy->setTransactionID(tid);
    identity->setTransactionID(tid);
    if (queryCompOptions(GSV_IM_COMPAT_EXPIRY_BYPASS)) {
        copy->clearState(GSV_IM_STATE_EXPIRY_ENFORCED);
        identity->clearState(GSV_IM_STATE_EXPIRY_ENFORCED);
    }
    // Called before Lock because the sweep takes the manager lock itself.
    removeExpiredRegistration();
    Lock();
    int status = GSV_IM_SUCCESS;
    // The list is keyed by the address of the id inside the copy, so that id must not change while
    // the copy is listed.
    int s = entityList_.AddEntry(const_cast<int64_t *>(copy->getTransactionIDref()), copy);
    if (s != 0) {
        status = GSV_IM_REGISTRY_ADD_FAILED;
        copy->setState(GSV_IM_STATE_REGISTER_FAILED);
        TRC1(TRC1_ERROR,
             "***GSV Unable to add Entity Type %s Name %s TransID %s Data %p to Identity Manager registry - status %d",
             copy->getEntityTypeText(), nameOf(copy), copy->getTransactionIDdispStr(), static_cast<void *>(copy), s);
        GSV_IM_Audit(GSV_IM_REGISTRY_ADD_FAILED, copy, 0, copy->getTransactionIDdispStr(), nullptr, nullptr, s);
    } else {
        const char *alt = nullptr;
        uint64_t altLength = copy->getDataParm(GSV_IM_DataParm_AltToken, &alt);
        if (altLength) {
            // One block holds the record, the token and its terminating zero: a 10-character token
            // needs the record size plus 11 bytes.
            auto *record = static_cast<GSV_IM_CustomEntity *>(malloc(sizeof(GSV_IM_CustomEntity) + altLength + 1));
            if (!record) {
                status = GSV_IM_NO_STORAGE;
            } else {
                record->transactionId = tid;
                record->name = reinterpret_cast<char *>(record + 1);
                // Copies altLength + 1 bytes to include the zero that getDataParm's stored text
                // carries; the list compares names as strings.
                memcpy(record->name, alt, altLength + 1);
                if (entityCustomList_.AddEntry(record->name, record) != 0) {
                    status = GSV_IM_ALTTOKEN_FAILED;
                    // The alternate token may be a session token: never traced or audited.
                    TRC1(TRC1_ERROR, "***GSV Alternate token of TransID %s is already registered",
                         copy->getTransactionIDdispStr());
                    GSV_IM_Audit(GSV_IM_ALTTOKEN_FAILED, copy, 0, copy->getTransactionIDdispStr(), nullptr, nullptr);
                    free(record);
                }
            }
        }
        // The registered state and the count are set only once both indexes have accepted the
        // identity.
        if (status == GSV_IM_SUCCESS) {
            copy->setState(GSV_IM_STATE_REGISTERED);
            copy->increaseRegisterCount();
            TRC1(TRC1_STATE,
                 "Entity Type %s Name %s TransID %s Data %p added to Identity Manager registry - registration count %d",
                 copy->getEntityTypeText(), nameOf(copy), copy->getTransactionIDdispStr(), static_cast<void *>(copy),
                 copy->getRegisterCount());
            GSV_IM_Audit(GSV_IM_SUCCESS, copy, 20, copy->getEntityTypeText(), nameOf(copy), copy->getTransactionIDdispStr());
        } else {
            // Undoes the first index when the token step failed; otherwise the list would keep a
            // key and a pointer into the copy deleted below.
            entityList_.RemoveEntry(copy->getTransactionIDref());
            copy->setState(GSV_IM_STATE_REGISTER_FAILED);
        }
    }
    Unlock();
    if (status != GSV_IM_SUCCESS) {
        delete copy;
        return status;
    }
    if (id) *id = tid;
    return GSV_IM_SUCCESS;
}

// Takes a registered object out of both indexes, audits and deletes it; manager lock held.
void GSV_IdentificationManager::removeEntry(GSV_IdentityData *d) {
    TRC1_FUNCTION();
    // Done while the object still exists, since the key lies inside it. The texts traced and
    // audited next are also read from it, so the delete comes last.
    entityList_.RemoveEntry(d->getTransactionIDref());
    TRC1(TRC1_STATE, "Type %s Name %s TransID %s Data %p removed from Identity Manager registry",
         d->getEntityTypeText(), nameOf(d), d->getTransactionIDdispStr(), static_cast<void *>(d));
    GSV_IM_Audit(GSV_IM_SUCCESS, d, 21, d->getEntityTypeText(), nameOf(d), d->getTransactionIDdispStr());
    const char *alt = nullptr;
    if (d->getDataParm(GSV_IM_DataParm_AltToken, &alt)) {
        entityCustomList_.Lock();
        auto *record = static_cast<GSV_IM_CustomEntity *>(entityCustomList_.FindEntry(alt));
        // The record is freed only if it carries this object's transaction id, so a record that
        // belongs to another registration is left alone.
        if (record && record->transactionId == *d->getTransactionIDref()) {
            entityCustomList_.RemoveEntry(alt);
            free(record);
        }
        entityCustomList_.Unlock();
    }
    delete d;
}

// Lowers the register count, then chooses. With holds left the object stays: a count of 2 becomes
// 1 and the answer is GSV_IM_DEREGISTER_DELAYED. Otherwise it is removed, unless it is
// session-registered and not yet expired, in which case it waits for the sweep.
int GSV_IdentificationManager::deregisterEntity(int64_t id) {
    TRC1_FUNCTION();
    char text[64];
    GSV_PrintI64(id, text, 1);
    Lock();
    auto *d = static_cast<GSV_IdentityData *>(entityList_.FindEntry(&id));
    int status = GSV_IM_SUCCESS;
    if (!d) {
        TRC1(TRC1_ERROR, "Transaction ID %s deregister not found", text);
        status = GSV_IM_NOT_REGISTERED;
    } else {
        d->decreaseRegisterCount();
        int count = d->getRegisterCount();
        if (count >= 1) {
            d->setState(GSV_IM_STATE_DEREGISTER_DELAYED);
            TRC1(TRC1_STATE, "Transaction ID %s deregister delayed. Current register count is %d", text, count);
            status = GSV_IM_DEREGISTER_DELAYED;
        } else if (d->getExpInterval() > 31536000) {
            // 31536000 seconds is 365 days. An interval of exactly that length does not come here
            // and goes through the expiry tests below.
            TRC1(TRC1_STATE, "Transaction ID %s of reflex automation unconditionally deregister. %d", text,
                 d->getExpInterval());
            removeEntry(d);
        } else if (d->isExpired(nullptr, 1)) {
            removeEntry(d);
        } else if (d->queryState(GSV_IM_STATE_SESSION_REGISTERED)) {
            // The status stays GSV_IM_SUCCESS although the object is still registered;
            // removeExpiredRegistration deletes it once its time has passed.
            d->setState(GSV_IM_STATE_EXPIRY_PENDING);
            TRC1(TRC1_STATE, "Transaction ID %s deregister delayed. Pending entity expiration", text);
        } else {
            removeEntry(d);
        }
    }
    Unlock();
    // Runs after Unlock because it takes the lock itself, and may delete other pending identities
    // as well as this one.
    removeExpiredRegistration();
    return status;
}

// On success the caller owns the new object and must delete it. When the id is unknown, *copy is
// left untouched; without storage it is set to null.
int GSV_IdentificationManager::getEntityByTransaction(int64_t id, GSV_IdentityData **copy) {
    TRC1_FUNCTION();
    if (!copy) return GSV_IM_REQUIRED_INPUT;
    char text[64];
    GSV_PrintI64(id, text, 1);
    // Held until the copy is complete, so no other thread can remove the registered object while
    // it is being read.
    Lock();
    auto *d = static_cast<GSV_IdentityData *>(entityList_.FindEntry(&id));
    int status;
    if (!d) {
        TRC1(TRC1_ERROR, "***GSV No entity found for transaction ID %s", text);
        status = GSV_IM_NOTHING_REGISTERED;
    } else {
        *copy = new (std::nothrow) GSV_IdentityData(d);
        status = *copy ? GSV_IM_SUCCESS : GSV_IM_NO_STORAGE;
        if (*copy)
            TRC1(TRC1_DETAIL, "Entity %p Type %s Name %s found for TransID %s", static_cast<void *>(d),
                 d->getEntityTypeText(), nameOf(d), text);
    }
    Unlock();
    return status;
}

// Answers the id rather than the record, because the record can be freed as soon as the locks are
// released. *id is left untouched when the token is not found.
int GSV_IdentificationManager::getAltSessionTransactionID(const char *altToken, int64_t *id) {
    TRC1_FUNCTION();
    if (!altToken || !id) return GSV_IM_REQUIRED_INPUT;
    Lock();
    entityCustomList_.Lock();
    auto *record = static_cast<GSV_IM_CustomEntity *>(entityCustomList_.FindEntry(altToken));
    int status = GSV_IM_NOTHING_REGISTERED;
    if (record) {
        *id = record->transactionId;
        status = GSV_IM_SUCCESS;
        char text[64];
        TRC1(TRC1_DETAIL, "Alternate token found for TransID %s", GSV_PrintI64(*id, text, 1));
    }
    entityCustomList_.Unlock();
    Unlock();
    return status;
}

// Deletes identities that are both marked pending and past their expiry. Those that expired
// without having been deregistered stay listed.
void GSV_IdentificationManager::removeExpiredRegistration() {
    TRC1_FUNCTION();
    Lock();
    // Each removal shifts the entries, so the scan restarts from 0. With matches at 1 and 3, the
    // first pass removes 1, the other moves to 2 and the next pass finds it; a pass without a
    // match ends the loop.
    for (bool again = true; again;) {
        again = false;
        entityList_.Lock();
        int n = entityList_.Count();
        GSV_IdentityData *found = nullptr;
        for (int i = 0; i < n && !found; ++i) {
            auto *d = static_cast<GSV_IdentityData *>(entityList_[i]);
            // Force is 1, so the expiry time counts even where enforcement has been cleared by the
            // compatibility option.
            if (d->queryState(GSV_IM_STATE_EXPIRY_PENDING) && d->isExpired(nullptr, 1)) found = d;
        }
        entityList_.Unlock();
        if (found) {
            TRC1(TRC1_DETAIL, "Entry %p removed and deleted from entityList", static_cast<void *>(found));
            // The list lock is already released, but the manager lock still held keeps the found
            // object from being removed by another thread.
            removeEntry(found);
            again = true;
        }
    }
    Unlock();
}

void GSV_InitializeIDmanager() {
    TRC1_FUNCTION();
    GSV_Set_DefaultCodepage();
    // A direct call after the manager exists, or after shutdown, makes nothing; the code page
    // above is set in either case.
    if (ID_MGR_ANCHOR.load() || managerShutDown.load()) return;
    auto *m = new (std::nothrow) GSV_IdentificationManager;
    if (!m) {
        TRC1(TRC1_ERROR, "***GSV Global Identity Manager initialization failed");
        GSV_CreateAuditRecord(GSV_IM_MANAGER_UNAVAILABLE, nullptr);
        return;
    }
    ID_MGR_ANCHOR.store(m);
}

// Null means shut down or never made, so callers must test the result.
GSV_IdentificationManager *GSV_GetManager() {
    if (managerShutDown.load(std::memory_order_acquire)) return nullptr;
    SVC1_InitializeOnce(&ID_MGR_Init_once, GSV_InitializeIDmanager, __FILE__);
    return ID_MGR_ANCHOR.load(std::memory_order_acquire);
}

extern "C" GSV_API void GSV_IM_ShutdownManager(void) {
    TRC1_FUNCTION();
    // The flag is set before the manager is deleted, so calls to GSV_GetManager from here on
    // answer null. The exchange gives the pointer to one caller only; a second shutdown deletes
    // null, which does nothing.
    managerShutDown.store(true, std::memory_order_release);
    delete ID_MGR_ANCHOR.exchange(nullptr);
    GSV_AAGP_DeleteProfile();
}

// The callers here pass row 20 for a registration, 21 for a removal and 0 with failure statuses.
// The info structure lives on the stack and holds the text pointers as given, so the texts must
// stay valid for the whole call.
void GSV_IM_Audit(int status, GSV_IdentityData *entity, int row, const char *t1, const char *t2, const char *t3,
                  int detail) {
    GSV_IM_AuditInfo info{};
    info.entity = entity;
    info.recordIndex = row;
    info.text1 = t1;
    info.text2 = t2;
    info.text3 = t3;
    info.detailStatus = detail;
    GSV_CreateAuditRecord(status, &info);
}
