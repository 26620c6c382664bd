// The identity manager's C interface: thin entries over the process's identification
// manager and its identity objects.
#include "gsv.h"
#include "gsv_idmanager.h"

#include "cry.h"

#include <cstdlib>
#include <cstring>
#include <new>
#include <string>

namespace {

// Lets C callers hold identities and permits as handles and turns their calls into manager and
// object calls, fetching the manager anew on each call that needs it. A caller creates an
// identity, registers it to get a transaction ID, then uses that ID to add permits, make session
// tokens and deregister. Outcomes come back as a return code or through an optional status
// pointer. Identities and tokens handed out last until the caller gives them to the matching
// release call. The flag here guards the loading of the custom expiration, which
// GSV_IM_CreateIdentityData triggers.
SVC1_Once customExpiryOnce = PTHREAD_ONCE_INIT;

// The cast checks nothing, so null has to be ruled out before a member is called. Identities and
// permits are the same class, so one cast serves both.
GSV_IdentityData *asData(GSV_IM_IdentityData_t handle) { return static_cast<GSV_IdentityData *>(handle); }

void setStatus(int32_t *status, int value) {
    if (status) *status = value;
}

// The digest text of bytes by the named algorithm, a trailing newline removed; the crypto
// status (0 success).
int digestOf(const char *bytes, int length, const char *algorithm, std::string &digest) {
    // The buffer has one byte more than the crypto call is told about, so even a digest of the
    // full 512 bytes is followed by a zero.
    std::string work(513, '\0');
    int n = 512;
    int rc = CRY_CreateMessageDigest(bytes, length, algorithm, work.data(), &n);
    if (rc != 0) return rc;
    // Only one newline is dropped: 45 bytes ending in a newline become 44. Creating and verifying
    // a digest both pass through here, so both compare text in the same form. The test of n keeps
    // an empty result from indexing before the buffer.
    if (n > 0 && work[static_cast<size_t>(n) - 1] == '\n') --n;
    digest.assign(work.data(), static_cast<size_t>(n));
    return 0;
}

// A session token the manager makes with `make`, handed to the caller with its length; null
// with the status when there is no manager or making it fails.
template <typename Make> char *sessionToken(uint64_t *length, int32_t *status, Make make) {
    if (length) *length = 0;
    GSV_IdentificationManager *m = GSV_GetManager();
    if (!m) {
        setStatus(status, GSV_IM_MANAGER_UNAVAILABLE);
        return nullptr;
    }
    // A failed make can leave its outputs untouched, as generateTransactionSessionToken does when
    // the lookup fails, so both start out at null and 0.
    char *token = nullptr;
    uint32_t n = 0;
    int rc = make(m, &token, &n);
    setStatus(status, rc);
    if (rc != GSV_IM_SUCCESS) {
        // Freeing null does nothing, so this serves failures with and without a block. The caller
        // gets null and has nothing to release.
        free(token);
        return nullptr;
    }
    if (length) *length = n;
    return token;
}

} // namespace

extern "C" {

// Builds an unregistered identity owned by the caller. Only the type and the entity name are
// required. On every failure the result is null and a partly filled object has been deleted, so
// the caller releases only a non-null result.
GSV_API GSV_IM_IdentityData_t GSV_IM_CreateIdentityData(int entityType, const char *entityName, const char *name,
                                                        const char *type, const char *host, const char *address,
                                                        const char *port, const char *cdmId, const char *sysId,
                                                        const char *domain, const char *altToken, int interval,
                                                        int32_t *status) {
    TRC1_FUNCTION();
    // Runs before the object is built and its interval is set, so that the custom expiration is
    // loaded by then. Later calls find the flag used and skip the load.
    SVC1_InitializeOnce(&customExpiryOnce, GSV_LoadCustomExpiration, __FILE__);
    // The range is tested on the plain int, before it is cast to the enumeration. The two traces
    // tell a bad type from a missing name, which the shared status does not.
    if (entityType < 1 || entityType > 4 || !entityName) {
        if (entityName) TRC1(TRC1_ERROR, "Input GSV_IM_EntityType_t %d is invalid", entityType);
        else TRC1(TRC1_ERROR, "Input Entity Name is required");
        setStatus(status, GSV_IM_INVALID_INPUT);
        return nullptr;
    }
    auto *d = new (std::nothrow) GSV_IdentityData;
    if (!d) {
        TRC1(TRC1_ERROR, "Unable to obtain storage for Identity Manager data container");
        setStatus(status, GSV_IM_NO_STORAGE);
        return nullptr;
    }
    d->setEntityType(static_cast<GSV_IM_EntityType_t>(entityType), interval);
    if (d->setDataParm(GSV_IM_DataParm_EntityName, entityName, 0, 1) != 0) {
        TRC1(TRC1_ERROR, "Create IM Identity Data failed - required GSV_IM_DataParm_EntityName parameter not provided");
        delete d;
        setStatus(status, GSV_IM_REQUIRED_INPUT);
        return nullptr;
    }
    const struct {
        GSV_IM_Data_Parm_t id;
        const char *text;
    } texts[] = {{GSV_IM_DataParm_NameSrcTgt, name},   {GSV_IM_DataParm_TypeSrcTgt, type},
                 {GSV_IM_DataParm_HostSrcTgt, host},   {GSV_IM_DataParm_AddrSrcTgt, address},
                 {GSV_IM_DataParm_PortSrcTgt, port},   {GSV_IM_DataParm_CDMIDSrcTgt, cdmId},
                 {GSV_IM_DataParm_SysIDSrcTgt, sysId}, {GSV_IM_DataParm_Domain, domain},
                 {GSV_IM_DataParm_AltToken, altToken}};
    for (auto &t : texts) {
        // A null argument is skipped and leaves its parameter unset, while a text that cannot be
        // stored ends the creation.
        if (t.text && d->setDataParm(t.id, t.text, 0, 1) != 0) {
            // The alternate token may be a session token: the trace names only the parameter.
            TRC1(TRC1_ERROR, "Create IM Identity Data failed - parameter %s not stored", dataParmText[t.id]);
            delete d;
            setStatus(status, GSV_IM_INVALID_INPUT);
            return nullptr;
        }
    }
    setStatus(status, GSV_IM_SUCCESS);
    return d;
}

// Takes the handles that GSV_IM_CreateIdentityData and GSV_IM_EntityByTransactionID return. The
// handle is dead afterwards and must not be passed to another entry.
GSV_API int GSV_IM_ReleaseIdentityData(GSV_IM_IdentityData_t data) {
    if (!data) return GSV_IM_NULL_INPUT;
    delete asData(data);
    return GSV_IM_SUCCESS;
}

// Returns the full length of the value even when the copy was cut, so a result of size or more
// tells the caller to come back with a larger buffer. When the parameter has no text, the buffer
// is left as it was.
GSV_API uint64_t GSV_IM_GetIdentityDataParm(GSV_IM_IdentityData_t data, int parm, char *buffer, uint64_t size) {
    TRC1_FUNCTION();
    if (!data || !buffer) {
        TRC1(TRC1_ERROR, "Input GSV_IM_IdentityData_t %p or inParm %p invalid", data, static_cast<void *>(buffer));
        return 0;
    }
    const char *text = nullptr;
    uint64_t n = asData(data)->getDataParm(static_cast<GSV_IM_Data_Parm_t>(parm), &text);
    if (n && text && size > 0) {
        memset(buffer, 0, size);
        // At most size - 1 bytes are copied into the zeroed buffer, which keeps the text
        // terminated: a value of 10 bytes with size 8 copies 7 and still returns 10.
        memcpy(buffer, text, n < size - 1 ? n : size - 1);
    }
    return n;
}

// Hands on the pointer getDataParm gives without making a copy, so the caller must not free it.
// When the length is 0, *text is not written; test the return value before using it.
GSV_API uint64_t GSV_IM_GetIdentityDataParmReference(GSV_IM_IdentityData_t data, int parm, const char **text) {
    if (!data) return 0;
    const char *t = nullptr;
    uint64_t n = asData(data)->getDataParm(static_cast<GSV_IM_Data_Parm_t>(parm), &t);
    if (n && text) *text = t;
    return n;
}

GSV_API int GSV_IM_GetEntityDataType(GSV_IM_IdentityData_t data, int *type) {
    if (!data || !type) return GSV_IM_NULL_INPUT;
    *type = asData(data)->getEntityType();
    return GSV_IM_SUCCESS;
}

GSV_API int GSV_IM_GetIdentityVersion(GSV_IM_IdentityData_t data, uint32_t *major, uint32_t *minor) {
    if (!data || !major || !minor) return GSV_IM_NULL_INPUT;
    *major = asData(data)->getMajorVersion();
    *minor = asData(data)->getMinorVersion();
    return GSV_IM_SUCCESS;
}

// Sets the limit that generateEntitySessionToken holds against the Base64 length. A size of 2048
// is refused and 2049 is the smallest accepted; a refusal keeps the former limit and returns the
// same code as a null handle.
GSV_API int GSV_IM_SetEntityMaxTokenSize(GSV_IM_IdentityData_t data, int size) {
    TRC1_FUNCTION();
    if (!data) return GSV_IM_NULL_INPUT;
    if (size <= 2048) {
        TRC1(TRC1_ERROR, "Input maximum token size %d too small. Maximum token size unchanged.", size);
        return GSV_IM_NULL_INPUT;
    }
    asData(data)->setMaxTokenSize(size);
    return GSV_IM_SUCCESS;
}

GSV_API void GSV_IM_RegisterEntity(GSV_IM_IdentityData_t data, int64_t *transactionId, int32_t *status) {
    TRC1_FUNCTION();
    // Cleared before the first check, so a caller that ignores the status does not go on with an
    // old ID.
    if (transactionId) *transactionId = 0;
    GSV_IdentificationManager *m = GSV_GetManager();
    if (!m) return setStatus(status, GSV_IM_MANAGER_UNAVAILABLE);
    if (!data) return setStatus(status, GSV_IM_INVALID_INPUT);
    int rc = m->registerEntity(asData(data), transactionId);
    // The object is printed after registration, and only when state tracing is on.
    if (rc == GSV_IM_SUCCESS && TRC1_ON(TRC1_STATE)) asData(data)->printSelf();
    setStatus(status, rc);
}

GSV_API void GSV_IM_DeregisterEntity(int64_t transactionId, int32_t *status) {
    GSV_IdentificationManager *m = GSV_GetManager();
    setStatus(status, m ? m->deregisterEntity(transactionId) : GSV_IM_MANAGER_UNAVAILABLE);
}

GSV_API void GSV_IM_RegisterSession(const char *token, uint64_t length, int enforceExpiry, int64_t *transactionId,
                                    int32_t *status) {
    if (transactionId) *transactionId = 0;
    GSV_IdentificationManager *m = GSV_GetManager();
    if (!m) return setStatus(status, GSV_IM_MANAGER_UNAVAILABLE);
    // The manager takes the length as an int. Without this test a length of 0x100000010 would be
    // narrowed to 16 and the token read as that short.
    if (length > 0x7FFFFFFFu) return setStatus(status, GSV_IM_INVALID_INPUT);
    setStatus(status, m->registerEntityBySession(token, static_cast<int>(length), enforceExpiry, transactionId));
}

GSV_API GSV_IM_IdentityData_t GSV_IM_EntityByTransactionID(int64_t transactionId, int32_t *status) {
    GSV_IdentificationManager *m = GSV_GetManager();
    if (!m) {
        setStatus(status, GSV_IM_MANAGER_UNAVAILABLE);
        return nullptr;
    }
    // The object received here passes to the caller, who ends it with GSV_IM_ReleaseIdentityData.
    GSV_IdentityData *copy = nullptr;
    int rc = m->getEntityByTransaction(transactionId, &copy);
    setStatus(status, rc);
    return rc == GSV_IM_SUCCESS ? copy : nullptr;
}

GSV_API char *GSV_IM_CreateSessionByTransactionID(int64_t transactionId, uint64_t *length, int32_t *status) {
    return sessionToken(length, status, [transactionId](GSV_IdentificationManager *m, char **token, uint32_t *n) {
        return m->generateTransactionSessionToken(transactionId, token, n);
    });
}

// A null data is not tested here: generateEntitySessionToken answers it with
// GSV_IM_REQUIRED_INPUT, which reaches the caller as the status and a null token.
GSV_API char *GSV_IM_CreateSessionByEntity(GSV_IM_IdentityData_t data, uint64_t *length, int32_t *status) {
    return sessionToken(length, status, [data](GSV_IdentificationManager *m, char **token, uint32_t *n) {
        return m->generateEntitySessionToken(asData(data), token, n);
    });
}

// Uses free because the token text was allocated with malloc. It must not be given to delete or
// released twice.
GSV_API int GSV_IM_ReleaseSessionToken(char *token) {
    if (!token) return GSV_IM_NULL_INPUT;
    free(token);
    return GSV_IM_SUCCESS;
}

GSV_API void GSV_IM_GetSessionTransactionID(const char *token, int64_t *transactionId, int32_t *status) {
    if (transactionId) *transactionId = 0;
    GSV_IdentificationManager *m = GSV_GetManager();
    if (!m) return setStatus(status, GSV_IM_MANAGER_UNAVAILABLE);
    setStatus(status, m->extractTransactionFromSession(token, transactionId));
}

GSV_API void GSV_IM_GetAltSessionTransactionID(const char *altToken, int64_t *transactionId, int32_t *status) {
    if (transactionId) *transactionId = 0;
    GSV_IdentificationManager *m = GSV_GetManager();
    if (!m) return setStatus(status, GSV_IM_MANAGER_UNAVAILABLE);
    // The lookup writes to a local, and the caller's ID is set only on success; after a failure it
    // stays 0.
    int64_t id = 0;
    int rc = m->getAltSessionTransactionID(altToken, &id);
    if (rc == GSV_IM_SUCCESS && transactionId) *transactionId = id;
    setStatus(status, rc);
}

GSV_API void GSV_IM_UpdateSQLwithSession(int64_t transactionId, const char *sql, char **newSql, uint64_t *newLength,
                                         int scope, int32_t *status) {
    if (newLength) *newLength = 0;
    GSV_IdentificationManager *m = GSV_GetManager();
    if (!m) return setStatus(status, GSV_IM_MANAGER_UNAVAILABLE);
    // The manager counts in 32 bits while the interface reports 64, so the length passes through a
    // local and is widened only on success.
    int32_t n = 0;
    int rc = m->updateSQLwithSession(transactionId, sql, newSql, &n, scope);
    if (rc == GSV_IM_SUCCESS && newLength) *newLength = static_cast<uint64_t>(n);
    setStatus(status, rc);
}

// Creates a permit, fills it and adds it to the entity registered under the transaction ID. Once
// the object exists it is returned even if a later step fails, so callers must judge by the status
// and not by a non-null result.
GSV_API GSV_IM_IdentityData_t GSV_IM_AddPermissionToEntity(int64_t transactionId, const char *name, const char *type,
                                                           const char *host, const char *address, const char *port,
                                                           const char *cdmId, const char *sysId, const char *operType,
                                                           const char *operation, const char *objType,
                                                           const char *object, int interval, int32_t *status) {
    TRC1_FUNCTION();
    GSV_IdentificationManager *m = GSV_GetManager();
    if (!m) {
        setStatus(status, GSV_IM_MANAGER_UNAVAILABLE);
        return nullptr;
    }
    auto *p = new (std::nothrow) GSV_IdentityData;
    if (!p) {
        TRC1(TRC1_ERROR, "Unable to obtain storage for Identity Manager permission data container");
        setStatus(status, GSV_IM_NO_STORAGE);
        return nullptr;
    }
    p->setEntityType(GSV_IM_Entity_PERMISSION, interval);
    // encodeJSONpermission writes USE only for counts above 0, so a permit made with a negative
    // interval travels without one.
    if (interval < 0) p->setUseCount(-1);
    // Declared outside the block below because storedObject may point into it until the parameters
    // have been stored.
    std::string digest;
    const char *storedObject = object;
    if (object) {
        char buffer[512];
        int size = sizeof buffer;
        int rc = GSV_IM_CreateMessageDigest(object, buffer, &size);
        if (rc == GSV_IM_SUCCESS) {
            digest.assign(buffer, static_cast<size_t>(size));
            // From here on the digest stands in for the object text; GSV_IM_VerifyMessageDigest
            // later digests a candidate and compares it with this stored value.
            storedObject = digest.c_str();
            TRC1(TRC1_DETAIL, "Message digest created for object <%s> length %d <%s>", object, size, buffer);
        } else {
            TRC1(TRC1_ERROR, "Create message digest failed with status %d for operation <%s>", rc,
                 operation ? operation : "");
        }
    }
    // Each text with the position of its argument.
    const struct {
        GSV_IM_Data_Parm_t id;
        const char *text;
        // Counts the arguments of this function from 1, with transactionId as 1, so the trace can
        // name the failing one: sysId is argument 8 although it is stored fifth.
        int position;
    } texts[] = {{GSV_IM_DataParm_OperType, operType, 9},   {GSV_IM_DataParm_Operation, operation, 10},
                 {GSV_IM_DataParm_ObjType, objType, 11},    {GSV_IM_DataParm_Object, storedObject, 12},
                 {GSV_IM_DataParm_SysIDSrcTgt, sysId, 8},   {GSV_IM_DataParm_NameSrcTgt, name, 2},
                 {GSV_IM_DataParm_TypeSrcTgt, type, 3},     {GSV_IM_DataParm_HostSrcTgt, host, 4},
                 {GSV_IM_DataParm_AddrSrcTgt, address, 5},  {GSV_IM_DataParm_PortSrcTgt, port, 6},
                 {GSV_IM_DataParm_CDMIDSrcTgt, cdmId, 7}};
    for (auto &t : texts) {
        if (t.text && p->setDataParm(t.id, t.text, 0, 1) != 0) {
            TRC1(TRC1_ERROR, "Create IM Permission Data failed - set input parameter %d unsuccessful", t.position);
            setStatus(status, GSV_IM_INVALID_INPUT);
            return p;
        }
    }
    setStatus(status, m->addPermissionToEntity(transactionId, p));
    return p;
}

GSV_API int GSV_IM_RemovePermissionFromEntity(int64_t transactionId, GSV_IM_IdentityData_t permission) {
    GSV_IdentificationManager *m = GSV_GetManager();
    if (!m) return GSV_IM_MANAGER_UNAVAILABLE;
    if (!permission) return GSV_IM_NULL_INPUT;
    int rc = m->removePermissionFromEntity(transactionId, asData(permission));
    // The permit is deleted only after the manager has let go of it. On failure the object still
    // exists and the handle stays valid; on success it is dead.
    if (rc == GSV_IM_SUCCESS) delete asData(permission);
    return rc;
}

GSV_API int GSV_IM_ChangePermissionProperty(int64_t transactionId, GSV_IM_IdentityData_t permission, int parm,
                                            const char *text, int value) {
    TRC1_FUNCTION();
    GSV_IdentificationManager *m = GSV_GetManager();
    // A missing manager gives GSV_IM_REQUIRED_INPUT here, not the GSV_IM_MANAGER_UNAVAILABLE of
    // GSV_IM_RemovePermissionFromEntity, so callers cannot tell it from bad arguments.
    if (!m) return GSV_IM_REQUIRED_INPUT;
    if (transactionId <= 0 || !permission) {
        TRC1(TRC1_ERROR, "Input transaction ID and permission are required");
        return GSV_IM_REQUIRED_INPUT;
    }
    return m->updatePermissionProperty(transactionId, asData(permission), static_cast<GSV_IM_Data_Parm_t>(parm), text,
                                       value);
}

// Deletes the object without calling the manager. For a permit that belongs to a registered
// entity, GSV_IM_RemovePermissionFromEntity does the removal and the delete together.
GSV_API int GSV_IM_ReleasePermission(GSV_IM_IdentityData_t permission) {
    if (!permission) return GSV_IM_NULL_INPUT;
    delete asData(permission);
    return GSV_IM_SUCCESS;
}

GSV_API int GSV_IM_AddPermitAuthorizedNames(GSV_IM_IdentityData_t data, const char *names) {
    TRC1_FUNCTION();
    GSV_IdentificationManager *m = GSV_GetManager();
    if (!m || !data || !names) {
        TRC1(TRC1_ERROR, "Input entity and permission target name list required");
        return GSV_IM_REQUIRED_INPUT;
    }
    return m->addPermissionAuthorizedName(asData(data), names);
}

// Returns 1 only when the manager answers GSV_IM_PERMIT_AUTHORIZED. A missing manager, an ID below
// 1 and every other answer all give 0, so 0 does not say why.
GSV_API int GSV_IM_CheckPermissionAuthorized(int64_t transactionId, int scope, const char *target,
                                             GSV_IM_PermitObj_Info **info) {
    TRC1_FUNCTION();
    GSV_IdentificationManager *m = GSV_GetManager();
    if (!m) return 0;
    if (scope < 0 || scope > 4) {
        TRC1(TRC1_STATE, "Invalid permist scope %d. GSV_IM_Permit_ANY in effect", scope);
        // A scope outside 0 to 4 does not fail the call; it is checked as scope 0.
        scope = 0;
    }
    if (transactionId < 1) {
        TRC1(TRC1_ERROR, "Input transaction ID required");
        return 0;
    }
    return m->checkPermissionAuthorization(transactionId, scope, target, info) == GSV_IM_PERMIT_AUTHORIZED ? 1 : 0;
}

// size carries the buffer's room in and the digest's length out, without the terminator. A failing
// crypto status appears only in the trace, and the caller gets GSV_IM_REGISTRY_ADD_FAILED.
GSV_API int GSV_IM_CreateMessageDigest(const char *text, char *buffer, int *size) {
    TRC1_FUNCTION();
    if (!text || !buffer || !size) return GSV_IM_REQUIRED_INPUT;
    std::string digest;
    int rc = digestOf(text, static_cast<int>(strlen(text)), GSV_IM_DIGEST_ALGORITHM_IN_EFFECT, digest);
    if (rc != 0) {
        TRC1(TRC1_ERROR, "Create message digest failed - status %d for input data <%s>", rc, text);
        return GSV_IM_REGISTRY_ADD_FAILED;
    }
    const int n = static_cast<int>(digest.size());
    // Equality is refused too, because the terminator needs a byte: a digest of 44 characters
    // needs a size of at least 45. On refusal neither buffer nor *size is changed.
    if (n >= *size) {
        TRC1(TRC1_ERROR, "Input digest buffer size %d too small for digest size %d", *size, n);
        return GSV_IM_DIGEST_BUFFER_SMALL;
    }
    memcpy(buffer, digest.data(), digest.size());
    buffer[n] = '\0';
    *size = n;
    return GSV_IM_SUCCESS;
}

// Returns 1 when the object's digest equals the one stored in the permit, and 0 for a mismatch,
// bad input or a failed digest. The length is explicit, so the object need not be null-terminated.
GSV_API int GSV_IM_VerifyMessageDigest(GSV_IM_IdentityData_t permission, const char *object, int length) {
    TRC1_FUNCTION();
    if (!permission || !object || length <= 0) {
        TRC1(TRC1_ERROR, "Input parameter invalid. inData %p inObject %p inObjectLength %d", permission,
             static_cast<const void *>(object), length);
        return 0;
    }
    GSV_IdentityData *p = asData(permission);
    std::string digest;
    // The algorithm comes from the permit, not from the one in effect here, so the comparison uses
    // the method the permit names.
    if (digestOf(object, length, p->getMDalgorithm(), digest) != 0) return 0;
    return p->compareDataParm(GSV_IM_DataParm_Object, digest.data(), digest.size()) == 0 ? 1 : 0;
}

GSV_API char *GSV_IM_ShowTransaction(int64_t transactionId, char *buffer, int flag) {
    // Used when the caller brings no buffer. The next such call, on whatever thread, writes over
    // the text, so callers that keep it or run in parallel must pass their own.
    static char shared[80];
    return GSV_PrintI64(transactionId, buffer ? buffer : shared, flag);
}

GSV_API int GSV_IM_CompatibilityProcessMode(uint32_t options) {
    GSV_IdentificationManager *m = GSV_GetManager();
    // Without a manager there is nowhere to set the options, and the call reports
    // GSV_IM_REGISTRY_ADD_FAILED.
    return m ? m->setCompatibilityMode(options) : GSV_IM_REGISTRY_ADD_FAILED;
}

} // extern "C"
