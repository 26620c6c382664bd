// The authorization interface: request handles and the calls over the process-wide profile.
#include "gsv.h"
#include "gsv_aagp.h"
#include "gsv_helpers.h"
#include "yopops.h"
#include "ywn.h"

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <pwd.h>
#include <string>

// Answers authorization questions and policy changes against one process-wide profile. A caller
// either fills a handle with user, category and service through the setters and passes it to
// GSV_AAGP_CheckAuthorization, or hands plain texts to GSV_CheckAAGPaccessAuthorization; both end
// in the profile's checkAccessAuthorization. Adding a user, replacing the policy and listing it
// first require an administrative requester, and the first two write an audit record when
// something changed. The profile is built by the first call that reaches GSV_GetAAGP, so that call
// also bears the cost of loading the policy.
struct GSV_AAGP_Handle {
    uint16_t versionMajor;
    uint16_t versionMinor;
    // A length of 0 means not set. The category and service lengths count only with the codes 200
    // and 5000; for other codes the length comes from the tables below.
    uint16_t userIdLength;
    uint16_t categoryLength;
    uint16_t serviceLength;
    uint16_t callerIdLength;
    int32_t categoryCode;
    int32_t serviceCode;
    char category[257];
    char service[257];
    char userId[257];
    char callerId[33];
};


namespace {

// Indexed by category code minus 200, so the order is part of the interface: 202 gives entry 2,
// "CLI". Entry 0 only holds the place of code 200, whose text comes from the handle.
const char *const AAGP_CAT_Desc[] = {"In_Line", "SIAPI", "CLI", "TAKEACTION", "REFLEXAUTO"};
// Indexed by service code minus 5000, with 22 entries for 5000 to 5021: 5011 gives "ExecAction",
// 5021 gives "AAGP". A new entry goes at the end, and the range checks in the setter and in the
// check must grow with it.
const char *const AAGP_SRV_Desc[] = {"In-Line",     "AgentInfo",   "AttrList",
                                     "ReadAttr",    "ListSubnode", "TableSit",
                                     "ListTable",   "SitStats",    "SitSummary",
                                     "HistRead",    "Report",      "ExecAction",
                                     "PvtControl",  "CnfgControl", "CnfgCommand",
                                     "ConfigurationArtifact",      "PrivateConfiguration",
                                     "Overrides",   "XMSClientSpec", "ExecCommand",
                                     "FileObj",     "AAGP"};
// Indexed by group code minus 100: 100 is RESTRICTED, 102 is ADMINISTRATIVE. The names must match
// groups of the policy in force, else addUserToAADB answers that the group is not defined.
const char *const AAGP_GRP_Desc[] = {"RESTRICTED", "OPERATION", "ADMINISTRATIVE"};

SVC1_Once aagpOnce = SVC1_ONCE_INIT;
std::mutex startMutex;
std::atomic<bool> started{false};
// Carries the caller id into startProfile, since the once routine takes no argument. It is written
// under startMutex just before the once call reads it.
const char *pendingCallerId = nullptr;

void startProfile() { GSV_InitAccessAuthorizationGroupProfile(pendingCallerId); }

AccessAuthorizationGroupProfile *profile() { return GSV_AAGP_Profile.load(std::memory_order_acquire); }

void unavailable() {
    TRC1_FUNCTION();
    TRC1(TRC1_ERROR, "AAGP: AAGP unavailable or unable to initialize. Authorization disallowed");
}

// The text is a format whose %s places are filled from p1 to p3, so its number of places must
// match the values passed; an unused one is null. The warning is switched off because the format
// arrives as a parameter.
void auditChange(const char *key, const char *text, const char *p1, const char *p2, const char *p3) {
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
    Audit_Record_V1(36, 6000, "GSV", 1, "", key, "Modify", "AAGP Authorization", text,
                    "quorvex-prod-vantrel-qvx:MonitoringPolicy", "AAGP Services", nullptr, nullptr, nullptr, nullptr, "",
                    0x8000000000000000ull, -1, nullptr, nullptr, p1, p2, p3);
#pragma GCC diagnostic pop
}

void recordPolicyUpdate(const char *requester) {
    char stamp[64] = "";
    GSV_GetGMTtimestamp(stamp, sizeof stamp);
    auditChange("GSVAA003", "Authorization policy updated by USER \"%s\" at \"%s\".", requester, stamp, nullptr);
}

} // namespace

// The pointer is taken out before the object is deleted, so later lookups find null. The started
// flag stays set: after this, GSV_GetAAGP returns null and does not build a new profile.
void GSV_AAGP_DeleteProfile() { delete GSV_AAGP_Profile.exchange(nullptr); }

// The zeroed storage matters: user length 0 and codes 0 lie outside what
// GSV_AAGP_CheckAuthorization accepts, so a handle with a part left unset is refused. The caller
// releases it with GSV_AAGP_ReleaseHandle.
GSV_AAGP_Handle *GSV_AAGP_GetHandle(void) {
    TRC1_FUNCTION();
    GSV_AAGP_Handle *h = static_cast<GSV_AAGP_Handle *>(calloc(1, sizeof(GSV_AAGP_Handle)));
    if (!h) {
        TRC1(TRC1_ERROR, "AAGP: Unable to allocate new handle - Storage unavailable");
        return nullptr;
    }
    h->versionMajor = 1;
    return h;
}

int GSV_AAGP_ReleaseHandle(GSV_AAGP_Handle *handle) {
    if (!handle) return GSV_AAGP_NULL_HANDLE;
    free(handle);
    return GSV_AAGP_SUCCESS;
}

// Brings the handle back to the state GSV_AAGP_GetHandle returns, caller id included, so one
// handle can serve several unrelated requests without keeping parts of the last one.
int GSV_AAGP_ResetHandle(GSV_AAGP_Handle *handle) {
    if (!handle) return GSV_AAGP_NULL_HANDLE;
    memset(handle, 0, sizeof *handle);
    handle->versionMajor = 1;
    return GSV_AAGP_SUCCESS;
}

int GSV_AAGP_GetAAGPversion(GSV_AAGP_Handle *handle, uint32_t *major, uint32_t *minor) {
    TRC1_FUNCTION();
    if (!handle) return GSV_AAGP_NULL_HANDLE;
    if (!major || !minor) return GSV_AAGP_BAD_PARM;
    if (handle->versionMajor > 1 || handle->versionMinor != 0) {
        TRC1(TRC1_ERROR, "AAGP: Input application handle version Major<%d> Minor<%d> unsupport; Current Major<%d> Minor<%d>",
             handle->versionMajor, handle->versionMinor, 1, 0);
        return GSV_AAGP_BAD_VERSION;
    }
    *major = 1;
    *minor = 0;
    return GSV_AAGP_SUCCESS;
}

int GSV_AAGP_SetHandleUserID(GSV_AAGP_Handle *handle, const char *userId, int length) {
    if (!handle) return GSV_AAGP_NULL_HANDLE;
    // The limit of 256 leaves the last byte of the 257-byte field zero, so the text can also be
    // printed as a C string. A refused id leaves the previous one in place.
    if (!userId || length < 1 || length > 256) return GSV_AAGP_BAD_PARM;
    memset(handle->userId, 0, sizeof handle->userId);
    memcpy(handle->userId, userId, static_cast<size_t>(length));
    handle->userIdLength = static_cast<uint16_t>(length);
    return GSV_AAGP_SUCCESS;
}

int GSV_AAGP_SetHandleCategory(GSV_AAGP_Handle *handle, int code, const char *text, unsigned length) {
    TRC1_FUNCTION();
    if (!handle) return GSV_AAGP_NULL_HANDLE;
    // Only code 200 takes its text from the caller. For 201 to 204 the text and length are ignored
    // and an earlier text stays in the handle unused, because the check picks its source by the
    // code.
    if (code == 200) {
        if (!text || length < 1 || length > 256) return GSV_AAGP_BAD_PARM;
        memset(handle->category, 0, sizeof handle->category);
        memcpy(handle->category, text, length);
        handle->categoryLength = static_cast<uint16_t>(length);
    } else if (code < 201 || code > 204) {
        TRC1(TRC1_ERROR, "AAGP: Input category value %d out-of-range unrecognized", code);
        return GSV_AAGP_BAD_CATEGORY;
    }
    handle->categoryCode = code;
    return GSV_AAGP_SUCCESS;
}

int GSV_AAGP_SetHandleService(GSV_AAGP_Handle *handle, int code, const char *text, unsigned length) {
    TRC1_FUNCTION();
    if (!handle) return GSV_AAGP_NULL_HANDLE;
    // Same scheme as the category: 5000 brings its own text, 5001 to 5021 select a table entry.
    // The code is stored last, so a refused call leaves the handle as it was.
    if (code == 5000) {
        if (!text || length < 1 || length > 256) return GSV_AAGP_BAD_PARM;
        memset(handle->service, 0, sizeof handle->service);
        memcpy(handle->service, text, length);
        handle->serviceLength = static_cast<uint16_t>(length);
    } else if (code < 5001 || code > 5021) {
        TRC1(TRC1_ERROR, "AAGP: Input service value %d out-of-range unrecognized", code);
        return GSV_AAGP_BAD_SERVICE;
    }
    handle->serviceCode = code;
    return GSV_AAGP_SUCCESS;
}

int GSV_AAGP_SetHandleCallerID(GSV_AAGP_Handle *handle, const char *callerId, int length) {
    TRC1_FUNCTION();
    if (!handle) {
        TRC1(TRC1_ERROR, "AAGP: Input handle is NULL");
        return GSV_AAGP_NULL_HANDLE;
    }
    // Length 0 asks for the text to be measured. The scan stops at 64, beyond the limit of 32, so
    // an overlong id is refused and not silently cut.
    if (callerId && length == 0) length = static_cast<int>(strnlen(callerId, 64));
    if (!callerId || length < 1 || length > 32) return GSV_AAGP_BAD_PARM;
    memset(handle->callerId, 0, sizeof handle->callerId);
    memcpy(handle->callerId, callerId, static_cast<size_t>(length));
    handle->callerIdLength = static_cast<uint16_t>(length);
    return GSV_AAGP_SUCCESS;
}

// Returns 1 for granted and 0 for everything else, a null handle or missing profile included. This
// is the reverse of GSV_CheckAAGPaccessAuthorization, where 0 means granted.
int GSV_AAGP_CheckAuthorization(GSV_AAGP_Handle *handle) {
    TRC1_FUNCTION();
    if (!handle) return 0;
    // This range check also guards the table lookups below: a code outside 200 to 204 or 5000 to
    // 5021 would index past the arrays.
    if (handle->userIdLength == 0 || handle->categoryCode < 200 || handle->categoryCode > 204 ||
        handle->serviceCode < 5000 || handle->serviceCode > 5021) {
        TRC1(TRC1_ERROR,
             "AAGP: Handle %p authorization parameters incomplete. ID<%s> Length<%d> Category<%d><%s> Service<%d><%s>",
             static_cast<void *>(handle), handle->userId, handle->userIdLength, handle->categoryCode,
             handle->categoryCode == 200 ? handle->category : "pre-defined service", handle->serviceCode,
             handle->serviceCode == 5000 ? handle->service : "pre-defined service");
        return 0;
    }
    // The handle's caller id has an effect only if this very call builds the profile; once it
    // exists, the id passed here is ignored.
    AccessAuthorizationGroupProfile *p =
        static_cast<AccessAuthorizationGroupProfile *>(GSV_GetAAGP(handle->callerIdLength ? handle->callerId : nullptr));
    if (!p) {
        unavailable();
        return 0;
    }
    const char *category = handle->categoryCode == 200 ? handle->category : AAGP_CAT_Desc[handle->categoryCode - 200];
    int categoryLength =
        handle->categoryCode == 200 ? handle->categoryLength : static_cast<int>(strlen(category));
    const char *service = handle->serviceCode == 5000 ? handle->service : AAGP_SRV_Desc[handle->serviceCode - 5000];
    int serviceLength = handle->serviceCode == 5000 ? handle->serviceLength : static_cast<int>(strlen(service));
    int status = p->checkAccessAuthorization(handle->userId, handle->userIdLength, category, categoryLength, service,
                                             serviceLength) == 0
                     ? GSV_AAGP_SUCCESS
                     : GSV_AAGP_NOT_AUTHORIZED;
    TRC1(TRC1_DETAIL, "AAGP: Authorization status %d - User<%.*s> Category<%.*s> Service<%.*s>", status,
         handle->userIdLength, handle->userId, categoryLength, category, serviceLength, service);
    return status == GSV_AAGP_SUCCESS ? 1 : 0;
}

int GSV_AAGP_AddUser(int groupCode, const char *newUserId, int length, const char *requester) {
    TRC1_FUNCTION();
    if (groupCode < 100 || groupCode > 102) {
        TRC1(TRC1_ERROR, "AAGP: Input AAGP group specification %d invalid", groupCode);
        return GSV_AAGP_BAD_GROUP;
    }
    if (!newUserId || length <= 0 || !requester) {
        TRC1(TRC1_ERROR, "AAGP: Input AAGP new user ID<%p>, length<%d>, userID<%p> parameters required.",
             static_cast<const void *>(newUserId), length, static_cast<const void *>(requester));
        return GSV_AAGP_ADDUSER_PARMS;
    }
    AccessAuthorizationGroupProfile *p = static_cast<AccessAuthorizationGroupProfile *>(GSV_GetAAGP(nullptr));
    if (!p) {
        unavailable();
        return GSV_AAGP_UNAVAILABLE;
    }
    // Checked before the policy is touched, and against the policy in force, so only a member of
    // the administrative group can extend it.
    if (!p->isAdministrativeUser(requester)) {
        TRC1(TRC1_ERROR, "AAGP: Input UserID %s is not a member of Administrative group. Request rejected", requester);
        return GSV_AAGP_NOT_ADMIN;
    }
    // The length must be the exact length of the id. The bytes "ab", NUL, "cd" with length 5 give
    // a string of 2, and the request is refused rather than adding the user "ab".
    std::string id(newUserId, strnlen(newUserId, static_cast<size_t>(length)));
    if (static_cast<int>(id.size()) != length) return GSV_AAGP_NOT_ADMIN; // an id holding NUL
    // Held only around the table change; the audit record is written after the release, so other
    // changes do not wait for it.
    p->lockChanges();
    int rc = p->addUserToAADB(id.c_str(), length, AAGP_GRP_Desc[groupCode - 100]);
    p->unlockChanges();
    if (rc == 0) {
        char stamp[64] = "";
        GSV_GetGMTtimestamp(stamp, sizeof stamp);
        auditChange("GSVAA004", "New USER \"%s\" added to authorization policy by USER \"%s\" at \"%s\".", id.c_str(),
                    requester, stamp);
        return GSV_AAGP_SUCCESS;
    }
    // Only "present already" has a status of its own. An undefined group (2) and refused input or
    // no storage (7) both come back as GSV_AAGP_NOT_ADMIN, so that status does not prove the
    // requester lacked rights.
    return rc == 3 ? GSV_AAGP_USER_EXISTS : GSV_AAGP_NOT_ADMIN;
}

int GSV_AAGP_ProcessAAGP(const char *xml, int length, const char *requester) {
    TRC1_FUNCTION();
    if (!xml || length <= 0 || !requester) {
        TRC1(TRC1_ERROR, "AAGP: Input AAGP XML<%p>, length<%d>, userID<%p> parameters required.",
             static_cast<const void *>(xml), length, static_cast<const void *>(requester));
        return GSV_AAGP_BAD_PARM;
    }
    AccessAuthorizationGroupProfile *p = static_cast<AccessAuthorizationGroupProfile *>(GSV_GetAAGP(nullptr));
    if (!p) {
        unavailable();
        return GSV_AAGP_UNAVAILABLE;
    }
    if (!p->isAdministrativeUser(requester)) {
        TRC1(TRC1_ERROR, "AAGP: Input UserID %s is not a member of Administrative group. Request rejected", requester);
        return GSV_AAGP_NOT_ADMIN;
    }
    int changed = 0;
    int rc = p->processAccessAuthorizationBuffer(xml, length, requester, &changed);
    // The record depends on whether the policy changed, not on the return code, which is why the
    // two are reported separately.
    if (changed) recordPolicyUpdate(requester);
    return rc == 0 ? GSV_AAGP_SUCCESS : GSV_AAGP_REPLACE_FAILED;
}

int GSV_AAGP_ListAAGP(char **text, int *length, const char *requester) {
    TRC1_FUNCTION();
    if (!text || !length || !requester) {
        TRC1(TRC1_ERROR, "AAGP: Input outBuffer<%p>, BufferLength<%d>, userID<%p> parameters required.",
             static_cast<void *>(text), length ? *length : 0, static_cast<const void *>(requester));
        return GSV_AAGP_BAD_PARM;
    }
    AccessAuthorizationGroupProfile *p = static_cast<AccessAuthorizationGroupProfile *>(GSV_GetAAGP(nullptr));
    if (!p) {
        unavailable();
        return GSV_AAGP_UNAVAILABLE;
    }
    if (!p->isAdministrativeUser(requester)) {
        TRC1(TRC1_ERROR, "AAGP: Input UserID %s is not a member of Administrative group. Request rejected", requester);
        return GSV_AAGP_NOT_ADMIN;
    }
    // The 1000, 1001 or 1204 of outputAADB is passed on as it is. The text is malloc'd and belongs
    // to the caller.
    return p->outputAADB(text, length);
}

int GSV_AAGP_GetLastUpdateTime(char *timeBuffer, int timeBufferSize, char *textBuffer, int textBufferSize) {
    TRC1_FUNCTION();
    if (!timeBuffer || timeBufferSize <= 0 || !textBuffer || textBufferSize <= 0) {
        TRC1(TRC1_ERROR,
             "AAGP: Input timeBuffer<%p>, timeBufferSize<%d>, textBuffer<%p>, textBufferSize<%d> parameters required.",
             static_cast<void *>(timeBuffer), timeBufferSize, static_cast<void *>(textBuffer), textBufferSize);
        return GSV_AAGP_BAD_PARM;
    }
    AccessAuthorizationGroupProfile *p = static_cast<AccessAuthorizationGroupProfile *>(GSV_GetAAGP(nullptr));
    if (!p) {
        unavailable();
        return GSV_AAGP_UNAVAILABLE;
    }
    p->copyLastUpdateTime(timeBuffer, timeBufferSize, textBuffer, textBufferSize);
    return GSV_AAGP_SUCCESS;
}

// Returns 0 for granted and 7 for denied; missing input and a missing profile also count as
// denied. The texts must be NUL-terminated, as their lengths are measured here.
int GSV_CheckAAGPaccessAuthorization(const char *userId, const char *category, const char *service) {
    TRC1_FUNCTION();
    if (!userId || !category || !service) {
        TRC1(TRC1_ERROR, "%s Authorization failed - All required input parameters not present", "AAGP:");
        return 7;
    }
    AccessAuthorizationGroupProfile *p = static_cast<AccessAuthorizationGroupProfile *>(GSV_GetAAGP(nullptr));
    if (!p) {
        TRC1(TRC1_ERROR, "%s Authorization failed - AADP uninitialized", "AAGP:");
        return 7;
    }
    return p->checkAccessAuthorization(userId, static_cast<int>(strlen(userId)), category,
                                       static_cast<int>(strlen(category)), service, static_cast<int>(strlen(service)));
}

void *GSV_GetAAGP(const char *callerId) {
    // Once the profile has been started, callers take only this acquire load and no mutex. It
    // pairs with the release store below, so whoever sees true also sees the finished start.
    if (!started.load(std::memory_order_acquire)) {
        std::lock_guard<std::mutex> guard(startMutex);
        // Looked at again under the mutex, since another thread may have done the start while this
        // one waited. The caller id of the thread that gets here first is the one used.
        if (!started.load(std::memory_order_relaxed)) {
            pendingCallerId = callerId;
            SVC1_InitializeOnce(&aagpOnce, startProfile, __FILE__);
            // Set even when the start failed. A failed load is therefore not tried again, and each
            // later call gets null.
            started.store(true, std::memory_order_release);
        }
    }
    return profile();
}

void GSV_InitAccessAuthorizationGroupProfile(const char *callerId) {
    TRC1_FUNCTION();
    GSV_Set_DefaultCodepage();
    const char *debug = GSV_GetEnv("GSV_DEBUG_AAGP", "NO");
    // Stored before the profile is constructed, so that the switch already applies to the trace
    // lines of the load itself.
    GSV_DEBUG_AAGP.store(debug[0] == 'Y' || debug[0] == 'y', std::memory_order_relaxed);
    AccessAuthorizationGroupProfile *p = new AccessAuthorizationGroupProfile(callerId);
    // No store is made here: the test relies on the constructor having put itself into
    // GSV_AAGP_Profile. If it did not, the object is deleted and the failure message goes out.
    if (profile() == p) {
        GSV_outputAAGPOperMessage(static_cast<AAGP_Status_Msg>(0), nullptr, nullptr, nullptr);
        const char *test = GSV_GetEnv("GSV_IM_TEST", "N");
        if (test[0] == 'Y' || test[0] == 'y') {
            GSV_IM_UnitTest(GSV_GetEnv("GSV_IM_TEST_LOG", nullptr), 0);
        }
    } else {
        delete p;
        GSV_outputAAGPOperMessage(static_cast<AAGP_Status_Msg>(1), nullptr, nullptr, nullptr);
    }
}

// Returns the names of the users with uid 0, each followed by a line feed, in a zeroed buffer the
// caller must free. Null means the file could not be opened or there was no storage; an empty text
// means no such user was found.
char *GSV_GetUnixRootUserList(void) {
    TRC1_FUNCTION();
    FILE *f = fopen("/etc/passwd", "r");
    if (!f) return nullptr;
    const int size = 4096;
    char *list = static_cast<char *>(calloc(1, size));
    if (!list) {
        TRC1(TRC1_ERROR, "No storage for user list, size %d", size);
        fclose(f);
        return nullptr;
    }
    int used = 0, found = 0;
    char line[256];
    bool midLine = false;
    while (fgets(line, sizeof line, f)) {
        // A line is complete when it holds its line feed, or when it is the last one and the file
        // ends without one. Otherwise fgets filled the buffer, and the next read brings the rest
        // of the same line, which must not be taken for a new entry.
        bool whole = strchr(line, '\n') != nullptr || feof(f);
        bool skip = midLine; // the rest of a line longer than 255 characters
        midLine = !whole;
        if (skip) continue;
        char *colon = strchr(line, ':');
        if (!colon) continue;
        *colon = '\0';
        struct passwd entry;
        struct passwd *result = nullptr;
        char scratch[4096];
        // The uid comes from the system's user lookup by name, not from the fields of the line
        // read. A name the lookup fails on or does not know is left out.
        if (getpwnam_r(line, &entry, scratch, sizeof scratch, &result) != 0 || !result || result->pw_uid != 0) continue;
        int n = static_cast<int>(strlen(line));
        // Keeps one zero byte as the terminator and cuts only between names: with 4090 bytes used,
        // a name of 5 would bring it to 4096, so the list ends before it.
        if (used + n + 1 >= size) break;
        memcpy(list + used, line, static_cast<size_t>(n));
        list[used + n] = '\n';
        used += n + 1;
        ++found;
    }
    fclose(f);
    TRC1(TRC1_DETAIL, "Total %d user found\n%s", found, list);
    return list;
}
