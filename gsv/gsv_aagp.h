/*
 * The authorization-group profile: the policy of one process as one sorted table of units
 * (groups, users, categories, services), the decisions against it, user additions, policy
 * replacement with backup and restore, the enciphered local policy file and the audit
 * records of decisions and changes.
 *
 * Locks, outermost first: the file lock (one change at a time: a replacement with its file
 * write, a user addition), the policy lock (the table and its units; never held across the
 * file write), the work lock (the work text of a check), the ordered array's own lock.
 */
#ifndef GSV_AAGP_H
#define GSV_AAGP_H

#include "gsv_orderedarray.h"
#include "ywn.h"

#include <atomic>
#include <cstdint>
#include <ctime>

enum AAGP_ID_t { AAGP_GROUP = 1, AAGP_USER = 2, AAGP_CATEGORY = 3, AAGP_SERVICE = 4 };

/* One unit: this header, then name, key and detail texts in the same allocation. */
struct AAGP_Unit_t {
    AAGP_ID_t type;
    char *key;
    char *name;
    char *detail; /* null for a service */
    int32_t keyLength;
    int32_t nameLength;
    uint32_t unitSize;
};

/* The built-in default policy. */
extern const char GSV_DEFAULT_AAGP[];

/* The requester of the profile's own load: trusted, and equal to no text. */
extern const char *const GSV_AAGP_OWN_LOAD;

class AccessAuthorizationGroupProfile {
public:
    explicit AccessAuthorizationGroupProfile(const char *callerId);
    ~AccessAuthorizationGroupProfile();
    AccessAuthorizationGroupProfile(const AccessAuthorizationGroupProfile &) = delete;
    AccessAuthorizationGroupProfile &operator=(const AccessAuthorizationGroupProfile &) = delete;

    /* 0 granted, 7 denied. */
    int checkAccessAuthorization(const char *userId, int userLength, const char *category, int categoryLength,
                                 const char *service, int serviceLength);
    int isAdministrativeUser(const char *userId);
    /* The trusted requester: the profile's own load, or the deployment's trusted id. */
    static bool isTrustedRequester(const char *requester);
    /* 0 added, 2 group not defined, 3 present already, 7 missing or refused input, no storage. */
    int addUserToAADB(const char *userId, int length, const char *groupName);

    AAGP_Unit_t *addGroupNameToAADB(const char *name, int length);
    AAGP_Unit_t *addGroupCategoryToAADB(const char *name, int length, AAGP_Unit_t *group);
    AAGP_Unit_t *addServiceToAADB(const char *name, int length, AAGP_Unit_t *category);
    int addGroupToGroup(AAGP_Unit_t *group, const char *name, int length);

    /* 0 replaced (and, with a caller id, stored in the local policy file first); otherwise the
     * policy in force and the file are as before.  *policyChanged is 1 when the policy changed. */
    int processAccessAuthorizationBuffer(const char *xml, int length, const char *requester,
                                         int *policyChanged = nullptr);
    /* 1000 with a malloc'd text, 1001 no storage, 1204 a service line failed. */
    int outputAADB(char **text, int *length);
    void listAADB();
    void clearAADB();
    int isValidAADB();
    AAGP_Unit_t *isDefinedGroup(const char *groupName);
    const char *locateAADBuserGroup(const char *userId, int length);
    int calculateAADBkeyLength(AAGP_ID_t type, int categoryLength, int serviceLength, int userLength);
    char *formatAADBkey(AAGP_ID_t type, int keyLength, char *buffer, int bufferSize, const char *group,
                        const char *category, const char *service, const char *user);
    AAGP_Unit_t *createAADBunit(AAGP_ID_t type, const char *name, int nameLength, int keySize, uint32_t unitSize);
    int checkSameAAGPname(const char *name, AAGP_Unit_t *unit);
    static void deleteAADB(GSV_OrderedArray *table);

    void setAADBupdateTime();
    void GetLastAADBupdateTime(struct tm *out);
    void copyLastUpdateTime(char *timeBuffer, int timeSize, char *textBuffer, int textSize);

    int isDefaultUser(const char *id);
    int getDefaultUser(char **id);
    void resetDefaultUser();

    const char *getAAGPconfigFileName() const { return configFile_[0] ? configFile_ : nullptr; }
    const char *getCallerId() const { return callerId_; }
    unsigned GetMaxKeyLength() const { return maxKeyLength_; }
    void setMaxKeyLength(unsigned n) { maxKeyLength_ = n; }
    unsigned GetGroupCount() const { return groupCount_; }
    int GetUnitCount();
    unsigned GetUserCount() const { return userCount_; }
    void lockAADB() { SVC1_GetLock(&policyLock_); }
    void unlockAADB() { SVC1_ReleaseLock(&policyLock_); }
    void lockWork() { SVC1_GetLock(&workLock_); }
    /* Changes of the policy (replacements with their file write, user additions) one at a time:
     * an addition waits for a replacement's write, so that the stored table does not drop it. */
    void lockChanges() { SVC1_GetLock(&fileLock_); }
    void unlockChanges() { SVC1_ReleaseLock(&fileLock_); }
    void unlockWork() { SVC1_ReleaseLock(&workLock_); }
    int isLockedLocal() const { return localLock_.load(std::memory_order_acquire); }
    void setLocalLock() { localLock_.store(1, std::memory_order_release); }
    void releaseLocalLock() { localLock_.store(0, std::memory_order_release); }
    bool loaded() const { return loaded_; }
    /* Calls fn for every unit in key order, under the policy lock. */
    template <typename Fn>
    void walkUnits(Fn fn) {
        lockAADB();
        for (int i = 0; i < AADB_->Count(); ++i) fn(*static_cast<const AAGP_Unit_t *>((*AADB_)[i]));
        unlockAADB();
    }

private:
    AAGP_Unit_t *copyUnit(const AAGP_Unit_t *unit);
    /* The policy text of the local file, malloc'd, or null. */
    char *readLocalFile(int *length);
    /* 0, or a non-zero status when the file was not replaced. */
    int writeLocalFile(const char *cipher, int cipherLength);
    /* The policy in force as the local file's enciphered text (release with CRY_Free): 0, or
     * the writer's or the cipher's status. */
    int encipherPolicy(char **cipher, int *cipherLength);
    /* The six-digit length in front of the file's text names at most this many bytes. */
    static constexpr int kLocalFileLimit = 999999;
    void addSuperUsers();

    GSV_OrderedArray *AADB_ = nullptr;
    GSV_OrderedArray *backupAADB_ = nullptr;
    unsigned groupCount_ = 0;
    unsigned userCount_ = 0;
    unsigned maxKeyLength_ = 0;
    int defaultUserLength_ = 0;
    char defaultUserId_[257] = {};
    char callerId_[33] = {};
    char configFile_[512] = {};
    std::atomic<int> localLock_{0};
    SVC1_Lock policyLock_;
    SVC1_Lock workLock_;
    SVC1_Lock fileLock_;
    struct tm lastUpdate_ = {};
    char workText_[1024] = {};
    bool loaded_ = false;
};

/* The process-wide profile, or null. */
extern std::atomic<AccessAuthorizationGroupProfile *> GSV_AAGP_Profile;
/* The debug switch GSV_DEBUG_AAGP: the profile's lines whatever the trace flags. */
extern std::atomic<int> GSV_DEBUG_AAGP;
/* Deletes the process-wide profile (the identity manager's shutdown). */
void GSV_AAGP_DeleteProfile();

#endif
