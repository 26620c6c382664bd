// Permits of registered transactions and the authorization check.
#include "gsv_aagp.h"
#include "gsv_audit.h"
#include "gsv_idmanager.h"

#include "gsv.h"

#include <cstdlib>
#include <cstring>
#include <string>

// Attaches permits to registered transactions, changes and removes them, and decides whether a
// transaction may run an operation. The methods that take a transaction id find the registered
// identity under the manager lock and work on that object itself, not on a copy. A permit is
// signed before it joins the identity's list; a later check walks that list, and the first permit
// that passes every test loses one use. Most outcomes leave an audit record whose row number tells
// which case occurred.
const char *const GSV_IM_PERMISSION_SCOPE_STR[5] = {"PERMIT_SCOPE_ANY", "PERMIT_SCOPE_ASI", "PERMIT_SCOPE_CLI",
                                                    "PERMIT_SCOPE_TakeAction", "PERMIT_SCOPE_AutoReflex"};
// Indexed by scope like the texts above and the two tables in checkPermissionAuthorization: index
// 2 stands for CLI in each. A new scope needs an entry at the same index in all of them, and the
// upper bound of 4 in that method raised.
const char *const GSV_IM_PERMISSION_SCOPE_NAME[5] = {"Undefined", "AgentServiceInterface", "CLI", "TakeAction",
                                                     "ReflexAutomation"};

namespace {

// An audit record together with the text of its transaction id. text1 points into the object's own
// idText, so a copy would still refer to the first object's buffer: use it in place. The other
// texts are borrowed and must live until write() returns.
struct Audit {
    GSV_IM_AuditInfo info{};
    char idText[32] = {};
    Audit(int64_t id, GSV_IdentityData *entity, GSV_IdentityData *related, int row) {
        snprintf(idText, sizeof idText, "%lld", static_cast<long long>(id));
        info.entity = entity;
        info.related = related;
        info.recordIndex = row;
        info.text1 = idText;
    }
    void write(int status) { GSV_CreateAuditRecord(status, &info); }
};

// Returns the registered object itself, or null when the id is unknown. The caller holds the
// manager lock for as long as it uses the pointer.
GSV_IdentityData *lookUp(GSV_OrderedArray &list, int64_t id) {
    return static_cast<GSV_IdentityData *>(list.FindEntry(&id));
}

} // namespace

// Only a failure is audited here, with the signing status as detail; the caller gets that same
// status back, not GSV_IM_PERMIT_SIGN_FAILED.
int GSV_IdentificationManager::generatePermissionAuthSignature(GSV_IdentityData *permission) {
    TRC1_FUNCTION();
    int rc = permission->createDataStoreSignature();
    if (rc != GSV_IM_SUCCESS) {
        GSV_IM_AuditInfo info{};
        info.related = permission;
        info.detailStatus = rc;
        info.method = GSV_GetSignModeStr();
        GSV_CreateAuditRecord(GSV_IM_PERMIT_SIGN_FAILED, &info);
    }
    return rc;
}

// The expiry is settled first, then the permit is signed, then added, so a permit that cannot be
// signed never reaches the list. The permit receives the transaction id only after it was added.
int GSV_IdentificationManager::addPermissionToEntity(int64_t id, GSV_IdentityData *permission) {
    TRC1_FUNCTION();
    if (id == 0 || !permission) return GSV_IM_REQUIRED_INPUT;
    Lock();
    GSV_IdentityData *d = lookUp(entityList_, id);
    int rc;
    if (!d) {
        Audit(id, nullptr, permission, 25).write(GSV_IM_NOT_REGISTERED);
        rc = GSV_IM_NOT_REGISTERED;
    } else {
        // A permit never given an expiry time would count as expired from the epoch on: its
        // interval starts when it is attached.
        if (permission->getExpireTime() == 0) permission->setExpiration();
        rc = generatePermissionAuthSignature(permission);
        if (rc == GSV_IM_SUCCESS) {
            rc = d->addPermission(permission);
            if (rc == GSV_IM_SUCCESS) {
                permission->setTransactionID(id);
                Audit(id, d, permission, 24).write(GSV_IM_SUCCESS);
            } else if (rc == GSV_IM_DUPLICATE_PERMISSION) {
                // Row 26 marks a duplicate; another failure of addPermission is reported by the
                // return code alone.
                Audit(id, d, permission, 26).write(GSV_IM_DUPLICATE_PERMISSION);
            }
        }
    }
    Unlock();
    return rc;
}

int GSV_IdentificationManager::removePermissionFromEntity(int64_t id, GSV_IdentityData *permission) {
    TRC1_FUNCTION();
    if (!permission) return GSV_IM_REQUIRED_INPUT;
    Lock();
    GSV_IdentityData *d = lookUp(entityList_, id);
    int rc;
    if (!d) {
        Audit(id, nullptr, permission, 28).write(GSV_IM_NOT_REGISTERED);
        rc = GSV_IM_NOT_REGISTERED;
    } else {
        rc = d->removePermission(permission);
        Audit(id, d, permission, rc == GSV_IM_SUCCESS ? 27 : 29).write(rc);
    }
    Unlock();
    return rc;
}

// Judges only the id; the other arguments go straight to the identity's updatePermission, whose
// status is returned. No audit record is written here.
int GSV_IdentificationManager::updatePermissionProperty(int64_t id, GSV_IdentityData *permission,
                                                        GSV_IM_Data_Parm_t parm, const char *value, int32_t length) {
    TRC1_FUNCTION();
    Lock();
    GSV_IdentityData *d = lookUp(entityList_, id);
    int rc = d ? d->updatePermission(permission, parm, value, length) : GSV_IM_NOT_REGISTERED;
    Unlock();
    return rc;
}

// Works on the identity passed in and takes no manager lock. Success means the permit count rose:
// with names "A,B" where only B adds a permit, the count goes from 0 to 1 and the call succeeds.
// Null names add nothing and give GSV_IM_NO_TARGET_PERMISSION.
int GSV_IdentificationManager::addPermissionAuthorizedName(GSV_IdentityData *identity, const char *names) {
    TRC1_FUNCTION();
    if (!identity) return GSV_IM_NOT_REGISTERED;
    uint32_t before = identity->getPermissionCount();
    if (names) {
        // The tokenizer gets a writable copy, as the caller's text is const.
        std::string list = names;
        char *state = nullptr;
        for (char *name = SVC1_Tokenize(list.data(), ",", &state); name; name = SVC1_Tokenize(nullptr, ",", &state)) {
            int added = identity->addAuthorizedPermissions(name, static_cast<int>(strlen(name)));
            TRC1(TRC1_DETAIL, "Total %d permission added for target MSN <%s>", added, name);
        }
    }
    return identity->getPermissionCount() > before ? GSV_IM_SUCCESS : GSV_IM_NO_TARGET_PERMISSION;
}

int GSV_IdentificationManager::checkPermissionAuthorization(int64_t id, int scope, const char *target,
                                                            GSV_IM_PermitObj_Info **info) {
    TRC1_FUNCTION();
    // Cleared before the first return, so a caller finds null after every refusal.
    if (info) *info = nullptr;
    if (id == 0) return GSV_IM_DENIED_NO_MATCH;
    auto *profile = static_cast<AccessAuthorizationGroupProfile *>(GSV_GetAAGP(nullptr));
    Lock();
    GSV_IdentityData *d = lookUp(entityList_, id);
    Audit record(id, d, nullptr, 0);
    record.info.text5 = target;
    int status;
    GSV_AAGP_Handle *handle = nullptr;
    // Declared outside the loop because the audit record keeps pointers to their text until it is
    // written at the end.
    std::string category, service;
    if (!d) {
        status = GSV_IM_NOT_REGISTERED;
        record.info.recordIndex = 43;
    } else {
        handle = GSV_AAGP_GetHandle();
        const char *userName = nullptr;
        uint64_t userLength = d->getDataParm(GSV_IM_DataParm_EntityName, &userName);
        record.info.text2 = userName;
        char *defaultUser = nullptr;
        int defaultLength = profile ? profile->getDefaultUser(&defaultUser) : 0;
        // A default user of the profile takes precedence over the identity's own name in the
        // check, while the audit record still shows the identity's name.
        std::string user = defaultLength > 0 ? std::string(defaultUser, static_cast<size_t>(defaultLength))
                                             : std::string(userName ? userName : "", userLength);
        TRC1(TRC1_DETAIL, "Permit check for user %s", defaultLength > 0 ? "default" : user.c_str());
        if (user.empty()) {
            status = GSV_IM_DENIED_NO_USER;
            record.info.recordIndex = 42;
        } else if (d->getPermissionCount() == 0) {
            status = GSV_IM_DENIED_NO_PERMISSION;
            record.info.recordIndex = 44;
        } else {
            // Holds if every permit is used up or expired, as those cases leave the status alone.
            // A mismatch changes it to GSV_IM_DENIED_NO_MATCH, and a later expired permit does not
            // change it back.
            status = GSV_IM_DENIED_NO_PERMISSION;
            d->LockList();
            for (GSV_IdentityData *p = d->getFirstPermission(); p; p = p->getNextPermission()) {
                if (p->getUseCount() <= 0) {
                    TRC1(TRC1_DETAIL, "Permit already used!");
                    continue;
                }
                int since = 0;
                if (p->isExpired(&since, 0)) {
                    TRC1(TRC1_DETAIL, "Permit already expired!");
                    if (p->getExpInterval() > 0) {
                        char t1[16], t2[16];
                        snprintf(t1, sizeof t1, "%d", since);
                        snprintf(t2, sizeof t2, "%d", p->getExpInterval());
                        GSV_IM_AuditInfo expired{};
                        expired.entity = d;
                        expired.related = p;
                        expired.recordIndex = 45;
                        expired.text1 = t1;
                        expired.text2 = t2;
                        // Notes the expiry only; the outcome of the whole check goes into the
                        // record written at the end.
                        GSV_CreateAuditRecord(GSV_IM_SUCCESS, &expired);
                    }
                    continue;
                }
                const char *operType = nullptr, *operation = nullptr;
                uint64_t operTypeLength = p->getDataParm(GSV_IM_DataParm_OperType, &operType);
                uint64_t operationLength = p->getDataParm(GSV_IM_DataParm_Operation, &operation);
                static const char *const categories[5] = {nullptr, "SIAPI", "CLI", "TAKEACTION", "REFLEXAUTO"};
                static const char *const services[5] = {nullptr, nullptr, "ExecCommand", "ExecAction", "ExecAction"};
                // A scope outside 0 to 4 is treated as 0, where category and service come from the
                // permit itself and so match it. Scope 1 fixes only the category, "SIAPI"; scope 2
                // requires "CLI" and "ExecCommand".
                int s = scope >= 0 && scope <= 4 ? scope : 0;
                category = categories[s] ? categories[s] : std::string(operType ? operType : "", operTypeLength);
                service = services[s] ? services[s] : std::string(operation ? operation : "", operationLength);
                record.info.related = p;
                record.info.text3 = category.c_str();
                record.info.text4 = service.c_str();
                // Lengths are compared first, which keeps each memcmp within both texts; a zero
                // length skips it, since the pointer may then be null.
                if (category.size() != operTypeLength || service.size() != operationLength ||
                    (operTypeLength && memcmp(category.data(), operType, operTypeLength) != 0) ||
                    (operationLength && memcmp(service.data(), operation, operationLength) != 0)) {
                    TRC1(TRC1_DETAIL, "Permission mismatch scope specification");
                    status = GSV_IM_DENIED_NO_MATCH;
                    continue;
                }
                const char *permitTarget = nullptr;
                p->getDataParm(GSV_IM_DataParm_NameSrcTgt, &permitTarget);
                // Targets are compared only when both the permit and the caller name one.
                if (permitTarget && target && GSV_CaseCompare(permitTarget, target) != 0) {
                    status = GSV_IM_DENIED_NO_MATCH;
                    continue;
                }
                GSV_AAGP_SetHandleUserID(handle, user.c_str(), static_cast<int>(user.size()));
                GSV_AAGP_SetHandleCategory(handle, 200, category.c_str(), static_cast<unsigned>(category.size()));
                GSV_AAGP_SetHandleService(handle, 5000, service.c_str(), static_cast<unsigned>(service.size()));
                // Only an answer of exactly 1 authorizes. The handle serves the next permit too,
                // so it is reset after a refusal.
                if (GSV_AAGP_CheckAuthorization(handle) != 1) {
                    status = GSV_IM_DENIED_NO_MATCH;
                    GSV_AAGP_ResetHandle(handle);
                    continue;
                }
                status = GSV_IM_PERMIT_AUTHORIZED;
                // The use is spent before the object information is built: if that allocation
                // fails, the caller still gets GSV_IM_PERMIT_AUTHORIZED, with a null info.
                p->decreaseUseCount();
                const char *object = nullptr;
                uint64_t objectLength = p->getDataParm(GSV_IM_DataParm_Object, &object);
                const char *mda = p->getMDalgorithm();
                if (info && objectLength > 0 && mda && *mda) {
                    size_t mdaLength = strlen(mda);
                    // One block holds the structure and both texts, each with a terminator that
                    // calloc has already zeroed. An object of 10 bytes and an algorithm name of 7
                    // need 19 bytes behind the structure, the name starting at offset 11.
                    size_t size = sizeof(GSV_IM_PermitObj_Info) + objectLength + 1 + mdaLength + 1;
                    auto *out = static_cast<GSV_IM_PermitObj_Info *>(calloc(1, size));
                    if (!out) {
                        TRC1(TRC1_ERROR, "Unable to obtain storage for GSV_IM_PermitObj_Info size %d",
                             static_cast<int>(size));
                    } else {
                        // Points at the permit in the identity's list, not at a copy.
                        out->permission = p;
                        out->objectLength = static_cast<int32_t>(objectLength);
                        out->mdaLength = static_cast<int32_t>(mdaLength);
                        out->object = reinterpret_cast<char *>(out + 1);
                        memcpy(out->object, object, objectLength);
                        out->mda = out->object + objectLength + 1;
                        memcpy(out->mda, mda, mdaLength);
                        *info = out;
                    }
                }
                // Stops at the first permit that passes, so one check spends at most one use.
                break;
            }
            d->UnlockList();
        }
    }
    if (handle) GSV_AAGP_ReleaseHandle(handle);
    // Written before the manager lock is released, because the record points to the registered
    // identity, its name and its permit.
    record.write(status);
    Unlock();
    return status;
}
