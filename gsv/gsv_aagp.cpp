// The authorization-group profile.
#include "gsv_aagp.h"

#include "cry.h"
#include "gsv.h"
#include "gsv_aagpxml.h"
#include "gsv_helpers.h"
#include "yopops.h"

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

// Holds the access policy in one ordered table of groups, users, categories and services, and
// decides a request by whether a key such as OP#SIAPI#AAGP is in it. Construction fills the table
// from the caller's enciphered local file or, without a readable one, from the text below, and
// publishes the profile once the load succeeds. A replacement is built in a copy of the table,
// enciphered and written to the file before it takes over. The change lock is taken before the
// policy lock, and the work lock inside the policy lock. addGroupToGroup refuses a group not yet
// defined, so the text below defines groups before including them.
const char GSV_DEFAULT_AAGP[] =
    "<AAGP><AAGROUP><GROUPNAME>Restricted</GROUPNAME><SIAPI>AgentInfo</SIAPI><SIAPI>AttrList</SIAPI><SIAPI>ReadAttr</SIAPI><SIAPI>ListSubnode</SIAPI><SIAPI>TableSit</SIAPI><SIAPI>ListTable</SIAPI><SIAPI>SitStats</SIAPI><SIAPI>SitSummary</SIAPI><SIAPI>HistRead</SIAPI><SIAPI>Report</SIAPI><REFLEXAUTO>ExecAction</REFLEXAUTO></AAGROUP><AAGROUP><GROUPNAME>Operation</GROUPNAME><INCLUDE>Restricted</INCLUDE><SIAPI>PvtControl</SIAPI><SIAPI>CnfgControl</SIAPI><SIAPI>CnfgCommand</SIAPI><SIAPI>ConfigurationArtifact</SIAPI><SIAPI>PrivateConfiguration</SIAPI><SIAPI>Overrides</SIAPI><SIAPI>XMSClientSpec</SIAPI><SIAPI>ListAAGP</SIAPI><CLI>ExecCommand</CLI><TAKEACTION>ExecAction</TAKEACTION></AAGROUP><AAGROUP><GROUPNAME>Administrative</GROUPNAME><INCLUDE>Operation</INCLUDE><SIAPI>FileObj</SIAPI><SIAPI>AAGP</SIAPI></AAGROUP><AAUSER><ID>default</ID><ASSIGN>OP</ASSIGN></AAUSER></AAGP>";

namespace {
// A named array, so that it has an address of its own: the profile's own load is recognised by
// this address and not by the text.
const char ownLoadMark[] = "";
const char kPrefix[] = "*AAGP-INFO:";

// The profile's trace lines: the class asked for, or every line under GSV_DEBUG_AAGP.
#define AAGP_TRC(cls, ...)                                                                         \
    do {                                                                                           \
        if (TRC1_ON(cls) || GSV_DEBUG_AAGP.load(std::memory_order_relaxed))                         \
            TRC1_Printf(&trc1_fn_, __LINE__, __VA_ARGS__);                                          \
    } while (0)

// Writes one policy audit record. The text is a format whose %s places are filled by p1 to p3 in
// order, so it must be a fixed text with no more places than values given; a text without places
// goes with null values.
void auditPolicy(const char *key, int level, int result, const char *verb, const char *text, const char *p1,
                 const char *p2, const char *p3) {
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
    Audit_Record_V1(36, level, "GSV", result, "", key, verb, "AAGP Authorization", text,
                    "quorvex-prod-vantrel-qvx:MonitoringPolicy", "AAGP Services", nullptr, nullptr, nullptr, nullptr, "",
                    0x8000000000000000ull, -1, nullptr, nullptr, p1, p2, p3);
#pragma GCC diagnostic pop
}

AAGP_Unit_t *unitAt(GSV_OrderedArray &table, int i) { return static_cast<AAGP_Unit_t *>(table[i]); }

// Group keys end in '#', so a group key used as the prefix matches that group's own entries and no
// other group's.
bool startsWith(const char *text, const char *prefix) { return strncmp(text, prefix, strlen(prefix)) == 0; }
} // namespace

const char *const GSV_AAGP_OWN_LOAD = ownLoadMark;
// Set by the constructor after a complete load and cleared by the destructor, so a profile whose
// load failed is not published here.
std::atomic<AccessAuthorizationGroupProfile *> GSV_AAGP_Profile{nullptr};
// When not 0, the AAGP_TRC lines come out whatever trace class they ask for.
std::atomic<int> GSV_DEBUG_AAGP{0};

void GSV_AAGP_RecordPolicyUpdate(const char *requester);

// Accepts two requesters: the profile's own load, and the id the deployment names in its
// environment. The second is compared exactly, case included.
bool AccessAuthorizationGroupProfile::isTrustedRequester(const char *requester) {
    if (!requester) return false;
    // A comparison of pointers: a requester's text cannot match here, whatever it contains.
    if (requester == GSV_AAGP_OWN_LOAD) return true;
    // The deployment's trusted id, read once; never traced.
    static const std::string trusted = [] {
        const char *v = SVC1_GetEnv("GSV_AAGP_TRUSTED_ID", nullptr);
        return std::string(v ? v : "");
    }();
    // With the variable unset or empty no requester matches, not even one with an empty id.
    return !trusted.empty() && trusted == requester;
}

// Names the local file from the caller id, loads the policy, adds the uid-0 accounts and publishes
// the profile. When processing the policy text fails, loaded_ is not set and the profile is not
// published, so whoever constructs it must check for that.
AccessAuthorizationGroupProfile::AccessAuthorizationGroupProfile(const char *callerId) {
    TRC1_FUNCTION();
    SVC1_InitializeLock(&policyLock_);
    SVC1_InitializeLock(&workLock_);
    SVC1_InitializeLock(&fileLock_);
    AADB_ = new GSV_OrderedArray(GSV_strcmp, 50);
    if (callerId && *callerId) {
        snprintf(callerId_, sizeof callerId_, "%s", callerId);
        GSV_ConvertToLower(callerId_);
        AAGP_TRC(TRC1_STATE, "%s AAGP Caller ID set to <%s>", kPrefix, callerId_);
        if (strchr(callerId_, '/') || strcmp(callerId_, ".") == 0 || strcmp(callerId_, "..") == 0) {
            // The id names a file and a folder: one that leaves localconfig gets none.
            AAGP_TRC(TRC1_ERROR, "%s AAGP Caller ID <%s> cannot name a local configuration file", kPrefix, callerId_);
        } else {
            // Caller id HUB1 becomes hub1 and gives
            // $BRENLOWHOME/localconfig/hub1/hub1_aagpcnfg.txt; without BRENLOWHOME the file is
            // ./hub1_aagpcnfg.txt in the working directory.
            const char *home = SVC1_GetEnv("BRENLOWHOME", nullptr);
            std::string dir = home ? std::string(home) + "/localconfig/" + callerId_ : std::string("./");
            std::string path = dir;
            if (path.empty() || path.back() != '/') path += '/';
            path += std::string(callerId_) + "_aagpcnfg.txt";
            snprintf(configFile_, sizeof configFile_, "%s", path.c_str());
            AAGP_TRC(TRC1_STATE, "%s AAGP local configuration file is <%s>", kPrefix, configFile_);
        }
    }
    int length = 0;
    // A null result covers a missing, short or undecipherable file as well as having no file name;
    // each of these leads to the built-in policy.
    char *fromFile = configFile_[0] ? readLocalFile(&length) : nullptr;
    const char *text = fromFile;
    if (fromFile) {
        AAGP_TRC(TRC1_STATE, "%s Using local AAGP configuration file definition", kPrefix);
    } else {
        AAGP_TRC(TRC1_STATE, "%s Using default AAGP configuration definition", kPrefix);
        text = GSV_DEFAULT_AAGP;
        length = static_cast<int>(strlen(GSV_DEFAULT_AAGP));
    }
    GSV_XMLreq_t *req = static_cast<GSV_XMLreq_t *>(calloc(1, sizeof(GSV_XMLreq_t)));
    // This failure value stands when the request block cannot be allocated, so the profile then
    // stays unpublished.
    int status = 7;
    if (req) {
        req->xmlText = text;
        req->xmlLength = length;
        // At this point the table holds no users, so no ordinary id could pass
        // isAdministrativeUser; this pointer does.
        req->requester = GSV_AAGP_OWN_LOAD;
        req->profile = this;
        status = GSV_AccessAuthorizationGroupPolicyProcessor(req);
        free(req);
    }
    // text may point at the built-in constant, so what is released is fromFile, and only after the
    // processor has finished reading it.
    if (fromFile) CRY_Free(fromFile);
    if (status == 0) {
        // Must follow the load: addUserToAADB answers 2 until the group with key AD# exists.
        addSuperUsers();
        // tm_year counts from 1900 and tm_mon from 0, so a freshly loaded policy reports Friday, 1
        // January 2010 until a replacement sets the real time.
        lastUpdate_.tm_year = 110;
        lastUpdate_.tm_mon = 0;
        lastUpdate_.tm_mday = 1;
        lastUpdate_.tm_wday = 5;
        lastUpdate_.tm_yday = 0;
        loaded_ = true;
        // The release order lets a thread that loads the pointer with acquire see the filled table
        // and not a half-built one.
        GSV_AAGP_Profile.store(this, std::memory_order_release);
        if (TRC1_ON(TRC1_STATE)) listAADB();
    }
}

// Frees both tables under the policy lock and gives that lock up before destroying it. No other
// thread may still be using the profile when this runs.
AccessAuthorizationGroupProfile::~AccessAuthorizationGroupProfile() {
    lockAADB();
    deleteAADB(AADB_);
    AADB_ = nullptr;
    deleteAADB(backupAADB_);
    backupAADB_ = nullptr;
    unlockAADB();
    SVC1_DestroyLock(&policyLock_);
    SVC1_DestroyLock(&workLock_);
    SVC1_DestroyLock(&fileLock_);
    GSV_outputAAGPOperMessage(static_cast<AAGP_Status_Msg>(2), nullptr, nullptr, nullptr);
    AccessAuthorizationGroupProfile *self = this;
    // Clears the global pointer only if it still names this object, so destroying a profile that
    // was not published leaves the published one in place.
    GSV_AAGP_Profile.compare_exchange_strong(self, nullptr);
}

// Puts the uid-0 accounts and root into the group AD. The results are ignored on purpose of the
// flow: a name the policy already defines answers 3 and keeps the assignment it has.
void AccessAuthorizationGroupProfile::addSuperUsers() {
    if (char *list = GSV_GetUnixRootUserList()) {
        // The list has a line feed after each name. It is cut in place, the line feed becoming the
        // terminator, and the scan goes on one past it; "root\nadm\n" gives root, then adm, then
        // stops at the final terminator.
        for (char *name = list, *end; *name; name = end + 1) {
            end = strchr(name, '\n');
            if (!end) break;
            *end = '\0';
            addUserToAADB(name, static_cast<int>(strlen(name)), "AD");
        }
        free(list);
    }
    addUserToAADB("root", 4, "AD");
}

// Reads a file made of a six-digit decimal length followed by that many enciphered bytes, the form
// writeLocalFile produces. Returns the deciphered text, which the caller releases with CRY_Free,
// or null on failure; *length is set only on success.
char *AccessAuthorizationGroupProfile::readLocalFile(int *length) {
    TRC1_FUNCTION();
    FILE *f = fopen(configFile_, "rb");
    if (!f) return nullptr;
    char prefix[7] = {};
    size_t got = fread(prefix, 1, 6, f);
    int size = 0;
    // All six characters must be digits before atoi sees them, so a shorter header, a sign or a
    // blank is refused. "004210" gives 4210, while "000000" gives 0 and fails the size test below.
    bool numeric = got == 6;
    for (size_t i = 0; numeric && i < 6; ++i) numeric = isdigit(static_cast<unsigned char>(prefix[i])) != 0;
    if (numeric) size = atoi(prefix);
    char *plain = nullptr;
    if (size <= 0) {
        AAGP_TRC(TRC1_ERROR, "%s Unable to determine AAGP configuration file record size - status %s", kPrefix,
                 numeric ? "0" : strerror(ferror(f) ? errno : EINVAL));
    } else if (char *record = static_cast<char *>(malloc(static_cast<size_t>(size) + 1))) {
        size_t n = fread(record, 1, static_cast<size_t>(size), f);
        // A file cut short is refused whole; no part of a record is handed to the decipher step.
        if (n < static_cast<size_t>(size)) {
            AAGP_TRC(TRC1_ERROR, "%s Unable to read AAGP configuration file record - status %s", kPrefix,
                     ferror(f) ? strerror(errno) : "end of file");
        } else {
            record[size] = '\0';
            int outLength = 0;
            int rc = CRY_Decrypt(record, size, &plain, &outLength);
            if (rc == 0) {
                *length = outLength;
            } else {
                AAGP_TRC(TRC1_ERROR, "%s Unable to decode input AAGP configuration data - status %d", kPrefix, rc);
                TRC1_DUMP_BYTES("AAGP configuration record", record, static_cast<size_t>(size));
                plain = nullptr;
            }
        }
        free(record);
    } else {
        AAGP_TRC(TRC1_ERROR, "%s Unable to obtain AAGP input record storage size %d", kPrefix, size);
    }
    fclose(f);
    return plain;
}

// Must agree with the formats in formatAADBkey, which checks its result against this number. Group
// "OP#" is 3, user "#bob" is 3+1=4, category "OP#SIAPI" is 5+3=8, and service "OP#SIAPI#AAGP" is
// 5+4+4=13. Neither length counts the terminator.
int AccessAuthorizationGroupProfile::calculateAADBkeyLength(AAGP_ID_t type, int categoryLength, int serviceLength,
                                                            int userLength) {
    switch (type) {
    case AAGP_GROUP: return 3;
    case AAGP_USER: return userLength + 1;
    case AAGP_CATEGORY: return categoryLength + 3;
    case AAGP_SERVICE: return categoryLength + serviceLength + 4;
    }
    return 0;
}

// Writes the key into the caller's buffer and returns that buffer, or null when the key does not
// come out at exactly keyLength characters. The buffer needs room for one more byte than the key.
// Callers hold the policy lock because maxKeyLength_ may be raised here.
char *AccessAuthorizationGroupProfile::formatAADBkey(AAGP_ID_t type, int keyLength, char *buffer, int bufferSize,
                                                     const char *group, const char *category, const char *service,
                                                     const char *user) {
    TRC1_FUNCTION();
    if (!buffer || bufferSize <= keyLength) return nullptr;
    int n = 0;
    switch (type) {
    // Two characters stand for the group, so Operation, OP and even a whole category key starting
    // OP# give the same group part.
    case AAGP_GROUP: n = snprintf(buffer, static_cast<size_t>(bufferSize), "%.2s#", group ? group : ""); break;
    case AAGP_USER: n = snprintf(buffer, static_cast<size_t>(bufferSize), "#%s", user ? user : ""); break;
    case AAGP_CATEGORY:
        n = snprintf(buffer, static_cast<size_t>(bufferSize), "%.2s#%s", group ? group : "", category ? category : "");
        break;
    case AAGP_SERVICE:
        n = snprintf(buffer, static_cast<size_t>(bufferSize), "%.2s#%s#%s", group ? group : "",
                     category ? category : "", service ? service : "");
        break;
    }
    // Group, category and service keys ignore case because they are stored and looked up in upper
    // case; user keys keep their case, so Bob and bob are different users.
    if (type != AAGP_USER) GSV_ConvertToUpper(buffer);
    // Catches a group name of one character, whose key would be shorter than the fixed part counts
    // on, and lengths that do not match the text.
    if (n != keyLength || static_cast<int>(strlen(buffer)) != keyLength) {
        AAGP_TRC(TRC1_ERROR, "%s Formatted key <%s> Length <%d> mismatch input keyLength <%d>", kPrefix, buffer,
                 static_cast<int>(strlen(buffer)), keyLength);
        return nullptr;
    }
    // Kept with the terminator counted, so a 13-character key records 14.
    if (static_cast<unsigned>(keyLength) + 1 > maxKeyLength_) maxKeyLength_ = static_cast<unsigned>(keyLength) + 1;
    return buffer;
}

// Lays a unit out in one block: the header, the name with its terminator, keySize bytes for the
// key, then the detail. unitSize must cover all of it. The zeroed block supplies the terminators,
// the caller fills key and detail, and a single free() releases everything.
AAGP_Unit_t *AccessAuthorizationGroupProfile::createAADBunit(AAGP_ID_t type, const char *name, int nameLength,
                                                             int keySize, uint32_t unitSize) {
    AAGP_Unit_t *unit = static_cast<AAGP_Unit_t *>(calloc(1, unitSize));
    if (!unit) return nullptr;
    unit->type = type;
    unit->unitSize = unitSize;
    unit->name = reinterpret_cast<char *>(unit + 1);
    memcpy(unit->name, name, static_cast<size_t>(nameLength));
    unit->nameLength = nameLength;
    unit->key = unit->name + nameLength + 1;
    // Services carry no detail, so their size leaves no room for one and the pointer must stay
    // null.
    unit->detail = type == AAGP_SERVICE ? nullptr : unit->key + keySize;
    return unit;
}

// Copies the block and moves its inner pointers to the same offsets in the copy. Without that the
// copy would point into the original and dangle once the original is freed.
AAGP_Unit_t *AccessAuthorizationGroupProfile::copyUnit(const AAGP_Unit_t *unit) {
    AAGP_Unit_t *copy = static_cast<AAGP_Unit_t *>(malloc(unit->unitSize));
    if (!copy) return nullptr;
    memcpy(copy, unit, unit->unitSize);
    const char *base = reinterpret_cast<const char *>(unit);
    char *to = reinterpret_cast<char *>(copy);
    copy->name = to + (unit->name - base);
    copy->key = to + (unit->key - base);
    copy->detail = unit->detail ? to + (unit->detail - base) : nullptr;
    return copy;
}

// Frees the units along with the table; a null table is allowed.
void AccessAuthorizationGroupProfile::deleteAADB(GSV_OrderedArray *table) {
    if (!table) return;
    table->Lock();
    while (table->Count() > 0) {
        AAGP_Unit_t *unit = static_cast<AAGP_Unit_t *>(table->GetEntry(table->Count() - 1));
        // The key lies inside the unit, so the entry has to leave the table before the unit is
        // freed.
        table->RemoveEntry(unit->key);
        free(unit);
    }
    // The lock belongs to the table object and must be given up before the object is deleted.
    table->Unlock();
    delete table;
}

// Puts an empty table in place of the current one, which invalidates unit pointers obtained
// earlier. The default user is left alone; resetDefaultUser clears that.
void AccessAuthorizationGroupProfile::clearAADB() {
    lockAADB();
    deleteAADB(AADB_);
    AADB_ = new GSV_OrderedArray(GSV_strcmp, 50);
    groupCount_ = 0;
    userCount_ = 0;
    unlockAADB();
}

// A table counts as valid once it holds at least one group; users alone are not enough.
int AccessAuthorizationGroupProfile::isValidAADB() {
    lockAADB();
    int valid = AADB_ && AADB_->Count() >= 1 && groupCount_ > 0;
    unlockAADB();
    return valid;
}

int AccessAuthorizationGroupProfile::GetUnitCount() {
    lockAADB();
    int n = AADB_ ? AADB_->Count() : 0;
    unlockAADB();
    return n;
}

// Looks a group up by its first two characters in upper case, so "op", "OP" and "Operation" all
// find OP#. The unit still belongs to the table: a caller that goes on using it must hold the
// policy lock around the call, as addUserToAADB does.
AAGP_Unit_t *AccessAuthorizationGroupProfile::isDefinedGroup(const char *groupName) {
    if (!groupName || strlen(groupName) < 2) return nullptr;
    char key[4];
    snprintf(key, sizeof key, "%.2s#", groupName);
    GSV_ConvertToUpper(key);
    lockAADB();
    AAGP_Unit_t *unit = static_cast<AAGP_Unit_t *>(AADB_->FindEntry(key));
    unlockAADB();
    return unit && unit->type == AAGP_GROUP ? unit : nullptr;
}

// Returns the user's two-letter group code, or the word Restricted for an unknown user;
// formatAADBkey reduces both to two letters. The code points into the unit, so callers hold the
// policy lock until they have copied or compared it. userId must not be null, and length bounds
// it.
const char *AccessAuthorizationGroupProfile::locateAADBuserGroup(const char *userId, int length) {
    TRC1_FUNCTION();
    std::string key = "#" + std::string(userId, static_cast<size_t>(length));
    lockAADB();
    AAGP_Unit_t *unit = static_cast<AAGP_Unit_t *>(AADB_->FindEntry(key.c_str()));
    unlockAADB();
    if (unit && unit->type == AAGP_USER) return unit->detail;
    AAGP_TRC(TRC1_DETAIL, "%s UserID %.*s unknown. Restricted access group assigned", kPrefix, length, userId);
    return "Restricted";
}

int AccessAuthorizationGroupProfile::checkSameAAGPname(const char *name, AAGP_Unit_t *unit) {
    return name && unit && GSV_CaseCompare(name, unit->name) == 0 ? 1 : 0;
}

// Answers 0 when granted and 7 otherwise, bad arguments and lack of storage included. Inclusion
// was resolved when the groups were built, since addGroupToGroup copies entries, so one lookup
// decides. User bob in OP asking for SIAPI and AAGP is granted exactly when OP#SIAPI#AAGP is in
// the table.
int AccessAuthorizationGroupProfile::checkAccessAuthorization(const char *userId, int userLength, const char *category,
                                                              int categoryLength, const char *service,
                                                              int serviceLength) {
    TRC1_FUNCTION();
    if (!userId || !category || !service || userLength <= 0 || categoryLength < 0 || serviceLength < 0) return 7;
    // Held from finding the group to the lookup, so both come from the same policy even while a
    // replacement is waiting.
    lockAADB();
    char group[16];
    // A copy, because the returned text may lie inside a table unit. The longest value,
    // Restricted, needs 11 of the 16 bytes.
    snprintf(group, sizeof group, "%s", locateAADBuserGroup(userId, userLength));
    int keyLength = calculateAADBkeyLength(AAGP_SERVICE, categoryLength, serviceLength, 0);
    char *keyBuffer = static_cast<char *>(malloc(static_cast<size_t>(keyLength) + 1));
    std::string user(userId, static_cast<size_t>(userLength));
    std::string cat(category, static_cast<size_t>(categoryLength));
    std::string svc(service, static_cast<size_t>(serviceLength));
    if (!keyBuffer) {
        unlockAADB();
        AAGP_TRC(TRC1_ERROR, "%s Authorization failed - Insufficient working storage to process request", kPrefix);
        return 7;
    }
    char *key = formatAADBkey(AAGP_SERVICE, keyLength, keyBuffer, keyLength + 1, group, cat.c_str(), svc.c_str(),
                              nullptr);
    // A key that could not be formed counts as a denial.
    bool granted = key && AADB_->FindEntry(key) != nullptr;
    if (!key)
        AAGP_TRC(TRC1_ERROR, "%s Authorization failed - AADB key format error for Group %s Category %s Service %s",
                 kPrefix, group, cat.c_str(), svc.c_str());
    // workText_ is shared by the threads, so the work lock is kept until the audit record that
    // reads it has been written.
    lockWork();
    size_t groupLength = strlen(group);
    // The text needs user, group, category, service and three colons. keyLength already includes
    // four more than category and service, so the test errs on the large side. A longer text is
    // left out of the record, and the decision stands.
    if (groupLength + static_cast<size_t>(userLength) + static_cast<size_t>(keyLength) + 4 <= 1023)
        snprintf(workText_, sizeof workText_, "%s:%s:%.*s:%.*s", user.c_str(), group, categoryLength, category,
                 serviceLength, service);
    else
        workText_[0] = '\0';
    // The default user's generated id is shown as "default" in the trace line for a grant.
    bool isDefault = isDefaultUser(user.c_str());
    if (granted) {
        if (TRC1_ON(TRC1_STATE) || GSV_DEBUG_AAGP.load(std::memory_order_relaxed))
            GSV_outputAAGPOperMessage(static_cast<AAGP_Status_Msg>(3), isDefault ? "default" : user.c_str(),
                                      cat.c_str(), svc.c_str());
        auditPolicy("GSVAA002", 4000, 1, "Authorize", "Authorization for USER \"%s\" ROLE \"%s\" ELEMENT \"%s\" granted.",
                    user.c_str(), group, workText_);
    } else {
        auditPolicy("GSVAA001", 6000, 7, "Policyviolation",
                    "Authorization for USER \"%s\" ROLE \"%s\" ELEMENT \"%s\" denied.", user.c_str(), group, workText_);
        if (TRC1_ON(TRC1_STATE) || GSV_DEBUG_AAGP.load(std::memory_order_relaxed))
            GSV_outputAAGPOperMessage(static_cast<AAGP_Status_Msg>(4), user.c_str(), cat.c_str(), svc.c_str());
    }
    unlockWork();
    unlockAADB();
    free(keyBuffer);
    return granted ? 0 : 7;
}

// Answers 1 for a requester accepted by isTrustedRequester or a user assigned to group AD. An
// unknown user gets the word Restricted, which cannot equal AD.
int AccessAuthorizationGroupProfile::isAdministrativeUser(const char *userId) {
    if (!userId) return 0;
    if (isTrustedRequester(userId)) return 1;
    lockAADB();
    const char *group = locateAADBuserGroup(userId, static_cast<int>(strlen(userId)));
    int admin = strcmp(group, "AD") == 0;
    // Released after the comparison because group may point into a unit of the table.
    unlockAADB();
    return admin;
}

// Compares with the generated id and not with the word "default", which addUserToAADB replaces
// before storing. Without a default user the answer is 0.
int AccessAuthorizationGroupProfile::isDefaultUser(const char *id) {
    return id && defaultUserLength_ > 0 && strcmp(id, defaultUserId_) == 0;
}

// Returns the length of the default user's id, 0 when there is none. The text handed out is the
// profile's own buffer, not to be freed, and it changes with the policy. Pass null to ask for the
// length alone.
int AccessAuthorizationGroupProfile::getDefaultUser(char **id) {
    if (id) *id = defaultUserLength_ > 0 ? defaultUserId_ : nullptr;
    return defaultUserLength_;
}

void AccessAuthorizationGroupProfile::resetDefaultUser() {
    defaultUserLength_ = 0;
    defaultUserId_[0] = '\0';
}

// Adds a user with an assignment to an existing group. Answers 0, 2 for an unknown group, 3 for a
// user or default that already exists, and 7 for bad input, an id that would not survive the
// policy file, or lack of storage.
int AccessAuthorizationGroupProfile::addUserToAADB(const char *userId, int length, const char *groupName) {
    TRC1_FUNCTION();
    if (!userId || length <= 0 || !groupName) {
        AAGP_TRC(TRC1_ERROR, "%s AAGP User ID add failed - Input User ID and group assignment required", kPrefix);
        return 7;
    }
    // An addition is a change of the policy: it waits for a replacement being written, which
    // would otherwise put in force a table made before it (the locks are recursive, and every
    // change takes the change lock before the policy lock).
    lockChanges();
    lockAADB();
    std::string id(userId, static_cast<size_t>(length));
    AAGP_Unit_t *group = isDefinedGroup(groupName);
    int rc = 0;
    if (!group) {
        AAGP_TRC(TRC1_ERROR, "%s AAGP User %s Assignment %s invalid", kPrefix, id.c_str(), groupName);
        rc = 2;
    } else if (id == "default") {
        // One default user is allowed. A second is refused here, before the first one's id could
        // be overwritten.
        if (defaultUserLength_ > 0) {
            AAGP_TRC(TRC1_ERROR, "%s Default user ID already defined.", kPrefix);
            rc = 3;
        } else {
            // The table holds the default user under a generated id of the form GSV, a number, DU,
            // so a user who presents the plain word "default" does not match this entry.
            snprintf(defaultUserId_, sizeof defaultUserId_, "GSV%dDU", CRY_RAND());
            defaultUserLength_ = static_cast<int>(strlen(defaultUserId_));
            id = defaultUserId_;
        }
    } else if (strlen(id.c_str()) != id.size() || !gsvReadsBackAsItself(id.c_str(), static_cast<int>(id.size()))) {
        // The policy file would name another user, or none, at the next start.
        AAGP_TRC(TRC1_ERROR, "%s AAGP User ID add failed - User ID would not read back as itself", kPrefix);
        rc = 7;
    }
    if (rc == 0) {
        int keyLength = calculateAADBkeyLength(AAGP_USER, 0, 0, static_cast<int>(id.size()));
        // Header, name and terminator, key and terminator, then three bytes for the two-letter
        // group code and its terminator.
        uint32_t size = static_cast<uint32_t>(sizeof(AAGP_Unit_t) + id.size() + 1 + static_cast<size_t>(keyLength) + 1 + 3);
        AAGP_Unit_t *unit = createAADBunit(AAGP_USER, id.c_str(), static_cast<int>(id.size()), keyLength + 1, size);
        if (!unit) {
            AAGP_TRC(TRC1_ERROR, "%s AAGP User %s add failed - Insufficient storage", kPrefix, id.c_str());
            rc = 7;
        } else {
            formatAADBkey(AAGP_USER, keyLength, unit->key, keyLength + 1, nullptr, nullptr, nullptr, id.c_str());
            unit->keyLength = keyLength;
            // The group's detail is its upper-case two-letter code, so the strcmp with AD in
            // isAdministrativeUser works however the policy spelled the group.
            snprintf(unit->detail, 3, "%.2s", group->detail);
            // On success the table owns the unit; in the other cases it is still ours to free.
            int added = AADB_->AddEntry(unit->key, unit);
            if (added == 3) {
                AAGP_TRC(TRC1_ERROR, "%s AAGP User %s already exist", kPrefix, id.c_str());
                free(unit);
                rc = 3;
            } else if (added != 0) {
                free(unit);
                rc = 7;
            } else {
                ++userCount_;
            }
        }
        // A default user that did not get into the table gives up its id, or later attempts would
        // be refused as a second default. The refusal of a second default does not pass through
        // here and leaves the first intact.
        if (rc != 0 && id == defaultUserId_) resetDefaultUser();
    }
    unlockAADB();
    unlockChanges();
    return rc;
}

// Returns the new unit, or null for a name under two characters, an existing group or lack of
// storage. Two letters identify a group, so after Operation a group called Operators is a
// duplicate: both give OP#.
AAGP_Unit_t *AccessAuthorizationGroupProfile::addGroupNameToAADB(const char *name, int length) {
    TRC1_FUNCTION();
    if (!name || length <= 0) return nullptr;
    std::string text(name, static_cast<size_t>(length));
    char key[8];
    lockAADB(); // formatting raises the maximum key length
    AAGP_Unit_t *result = nullptr;
    if (!formatAADBkey(AAGP_GROUP, 3, key, sizeof key, text.c_str(), nullptr, nullptr, nullptr)) {
        unlockAADB();
        return nullptr;
    }
    if (AADB_->FindEntry(key)) {
        AAGP_TRC(TRC1_ERROR, "%s AAGP Group %s already exist", kPrefix, text.c_str());
    } else {
        uint32_t size = static_cast<uint32_t>(sizeof(AAGP_Unit_t) + text.size() + 1 + 4 + 3);
        AAGP_Unit_t *unit = createAADBunit(AAGP_GROUP, text.c_str(), length, 4, size);
        if (!unit) {
            AAGP_TRC(TRC1_ERROR, "%s AAGP Group %s add failed - Insufficient storage", kPrefix, text.c_str());
        } else {
            memcpy(unit->key, key, 4);
            unit->keyLength = 3;
            // Copies the two letters in upper case; the third byte is already zero from the
            // allocation.
            memcpy(unit->detail, key, 2);
            if (AADB_->AddEntry(unit->key, unit) == 0) {
                ++groupCount_;
                result = unit;
            } else {
                free(unit);
            }
        }
    }
    unlockAADB();
    return result;
}

// Returns the category's unit for this group, creating it on first use. Unlike groups and
// services, a category that already exists is returned and not refused, so services can be added
// to it in several steps.
AAGP_Unit_t *AccessAuthorizationGroupProfile::addGroupCategoryToAADB(const char *name, int length, AAGP_Unit_t *group) {
    TRC1_FUNCTION();
    if (!name || length <= 0 || !group || group->type != AAGP_GROUP) return nullptr;
    std::string text(name, static_cast<size_t>(length));
    int keyLength = calculateAADBkeyLength(AAGP_CATEGORY, length, 0, 0);
    std::string key(static_cast<size_t>(keyLength) + 1, '\0');
    lockAADB();
    if (!formatAADBkey(AAGP_CATEGORY, keyLength, key.data(), keyLength + 1, group->detail, text.c_str(), nullptr,
                       nullptr)) {
        unlockAADB();
        return nullptr;
    }
    AAGP_Unit_t *result = static_cast<AAGP_Unit_t *>(AADB_->FindEntry(key.c_str()));
    if (!result) {
        uint32_t size = static_cast<uint32_t>(sizeof(AAGP_Unit_t) + text.size() + 1 + static_cast<size_t>(keyLength) +
                                              1 + static_cast<size_t>(group->nameLength) + 1);
        AAGP_Unit_t *unit = createAADBunit(AAGP_CATEGORY, text.c_str(), length, keyLength + 1, size);
        if (!unit) {
            AAGP_TRC(TRC1_ERROR, "%s AAGP Category %s add failed - Insufficient storage", kPrefix, text.c_str());
        } else {
            memcpy(unit->key, key.c_str(), static_cast<size_t>(keyLength) + 1);
            unit->keyLength = keyLength;
            // A category's detail is the full name of its group, which is why its size depends on
            // that name.
            memcpy(unit->detail, group->name, static_cast<size_t>(group->nameLength) + 1);
            if (AADB_->AddEntry(unit->key, unit) == 0)
                result = unit;
            else
                free(unit);
        }
    }
    unlockAADB();
    return result;
}

// Grants one service to the group that owns the category. Null means bad input, lack of storage or
// a service that is already there, so a caller cannot take null alone as a storage failure.
AAGP_Unit_t *AccessAuthorizationGroupProfile::addServiceToAADB(const char *name, int length, AAGP_Unit_t *category) {
    TRC1_FUNCTION();
    if (!name || length <= 0 || !category || category->type != AAGP_CATEGORY) return nullptr;
    std::string text(name, static_cast<size_t>(length));
    int keyLength = calculateAADBkeyLength(AAGP_SERVICE, category->nameLength, length, 0);
    std::string key(static_cast<size_t>(keyLength) + 1, '\0');
    lockAADB();
    // The category's key begins with the two letters of its group, and formatAADBkey takes no more
    // than those from the group argument.
    if (!formatAADBkey(AAGP_SERVICE, keyLength, key.data(), keyLength + 1, category->key, category->name, text.c_str(),
                       nullptr)) {
        unlockAADB();
        return nullptr;
    }
    AAGP_Unit_t *result = nullptr;
    if (!AADB_->FindEntry(key.c_str())) {
        uint32_t size =
            static_cast<uint32_t>(sizeof(AAGP_Unit_t) + text.size() + 1 + static_cast<size_t>(keyLength) + 1);
        AAGP_Unit_t *unit = createAADBunit(AAGP_SERVICE, text.c_str(), length, keyLength + 1, size);
        if (!unit) {
            AAGP_TRC(TRC1_ERROR, "%s AAGP Service %s add failed - Insufficient storage", kPrefix, text.c_str());
        } else {
            memcpy(unit->key, key.c_str(), static_cast<size_t>(keyLength) + 1);
            unit->keyLength = keyLength;
            if (AADB_->AddEntry(unit->key, unit) == 0)
                result = unit;
            else
                free(unit);
        }
    }
    unlockAADB();
    return result;
}

// Gives group its own copies of the categories and services of the named group. Answers 0, 5 when
// group is not a group unit, or 2 when the named group is not defined. What the named group gains
// later is not passed on, so it must be complete first; what it took in by an earlier inclusion is
// passed on.
int AccessAuthorizationGroupProfile::addGroupToGroup(AAGP_Unit_t *group, const char *name, int length) {
    TRC1_FUNCTION();
    if (!group || group->type != AAGP_GROUP) return 5;
    std::string text(name ? std::string(name, static_cast<size_t>(length > 0 ? length : 0)) : std::string());
    lockAADB();
    AAGP_Unit_t *included = isDefinedGroup(text.c_str());
    if (!included) {
        unlockAADB();
        return 2;
    }
    // Copies are gathered in a second table because adding to AADB_ during the walk would move the
    // entries being indexed.
    GSV_OrderedArray copies(GSV_strcmp, 50);
    int created = 0, added = 0;
    AADB_->Lock();
    int position = 0;
    int at = AADB_->Match(included->key, &position);
    // The table is ordered by key, so the entries sharing the prefix RE# lie next to each other
    // and the walk ends at the first other prefix. The group's own unit, also RE#, is passed over
    // by the type test.
    for (int i = at >= 0 ? at : position; i < AADB_->Count(); ++i) {
        AAGP_Unit_t *unit = unitAt(*AADB_, i);
        if (!startsWith(unit->key, included->key)) break;
        if (unit->type != AAGP_CATEGORY && unit->type != AAGP_SERVICE) continue;
        AAGP_Unit_t *copy = copyUnit(unit);
        if (!copy) continue;
        // Replaces the two letters and the '#', so RE#SIAPI#REPORT becomes OP#SIAPI#REPORT. Both
        // prefixes are three bytes long, which keeps the key length and the unit's layout valid.
        memcpy(copy->key, group->key, 3);
        if (copies.AddEntry(copy->key, copy) != 0) {
            AAGP_TRC(TRC1_ERROR, "%s create duplicate group unit %s failed", kPrefix, copy->key);
            free(copy);
        } else {
            ++created;
        }
    }
    AADB_->Unlock();
    AAGP_TRC(TRC1_DETAIL, "%s %d new group units created", kPrefix, created);
    while (copies.Count() > 0) {
        AAGP_Unit_t *copy = static_cast<AAGP_Unit_t *>(copies.GetEntry(0));
        // Each copy leaves this table before it is handed to AADB_ or freed, so it has one owner
        // and nothing remains when copies goes out of scope.
        copies.RemoveEntry(copy->key);
        // An entry the group already has stays as it is and the copy is dropped; a group that
        // includes itself therefore gains nothing.
        if (AADB_->AddEntry(copy->key, copy) == 0)
            ++added;
        else
            free(copy);
    }
    AAGP_TRC(TRC1_DETAIL, "%s %d new group units added to AADB", kPrefix, added);
    unlockAADB();
    return 0;
}

// Records the present time in GMT as the time of the last change. The conversion uses a local
// structure, so the policy lock is held only for the assignment.
void AccessAuthorizationGroupProfile::setAADBupdateTime() {
    TRC1_FUNCTION();
    SVC1_Time now;
    SVC1_GetTime(&now);
    time_t seconds = static_cast<time_t>(now.seconds);
    struct tm tm;
    if (!gmtime_r(&seconds, &tm)) {
        AAGP_TRC(TRC1_ERROR, "%s Error returned from C-lib gmtime() routine", kPrefix);
        memset(&tm, 0, sizeof tm);
    }
    lockAADB();
    lastUpdate_ = tm;
    unlockAADB();
}

void AccessAuthorizationGroupProfile::GetLastAADBupdateTime(struct tm *out) {
    if (!out) return;
    lockAADB();
    *out = lastUpdate_;
    unlockAADB();
}

// Works from a copy of the time, so formatting needs no lock. Either buffer may be null and is
// then skipped.
void AccessAuthorizationGroupProfile::copyLastUpdateTime(char *timeBuffer, int timeSize, char *textBuffer,
                                                         int textSize) {
    struct tm t;
    GetLastAADBupdateTime(&t);
    // Fourteen digits and GMT make 17 characters, as in 20261217185409GMT, so 18 bytes are needed;
    // a smaller buffer is left untouched.
    if (timeBuffer && timeSize > 17)
        snprintf(timeBuffer, static_cast<size_t>(timeSize), "%04d%02d%02d%02d%02d%02dGMT", t.tm_year + 1900,
                 t.tm_mon + 1, t.tm_mday, t.tm_hour, t.tm_min, t.tm_sec);
    if (textBuffer && textSize > 0) {
        // strftime leaves the buffer's contents undefined when the text does not fit, so it is
        // made an empty text.
        if (strftime(textBuffer, static_cast<size_t>(textSize), "%a, %d %b %Y %H:%M:%S GMT", &t) == 0)
            textBuffer[0] = '\0';
    }
}

// Traces the whole table under the contents class and returns at once otherwise. The policy lock
// is held throughout so that counts and entries belong together.
void AccessAuthorizationGroupProfile::listAADB() {
    TRC1_FUNCTION();
    if (!TRC1_ON(TRC1_CONTENTS)) return;
    lockAADB();
    TRC1_ALWAYS("%s Access Authorization Group Profile Contents:", kPrefix);
    TRC1_ALWAYS("%s Total %d units %d Groups and %d UserID defined", kPrefix, AADB_->Count(),
                static_cast<int>(groupCount_), static_cast<int>(userCount_));
    TRC1_ALWAYS("%s Maximum Key Length %d", kPrefix, static_cast<int>(maxKeyLength_));
    for (int i = 0; i < AADB_->Count(); ++i) {
        AAGP_Unit_t *u = unitAt(*AADB_, i);
        switch (u->type) {
        case AAGP_GROUP: TRC1_ALWAYS("%s AAGP Group %s Key<%s>", kPrefix, u->name, u->key); break;
        case AAGP_USER:
            // The generated id and its key are kept out of the trace for the default user.
            if (isDefaultUser(u->name))
                TRC1_ALWAYS("%s AAGP UserID default Assignment<%s>", kPrefix, u->detail);
            else
                TRC1_ALWAYS("%s AAGP UserID %s Assignment<%s> Key<%s>", kPrefix, u->name, u->detail, u->key);
            break;
        case AAGP_CATEGORY: TRC1_ALWAYS("%s      AAGP Category %s Key<%s>", kPrefix, u->name, u->key); break;
        case AAGP_SERVICE: TRC1_ALWAYS("%s          AAGP Service %s Key<%s>", kPrefix, u->name, u->key); break;
        }
    }
    if (isLockedLocal()) TRC1_ALWAYS("%s AAGP Local configuration is LOCKED for update.", kPrefix);
    unlockAADB();
}

// Replaces the policy from XML text in three stages: build and encipher the new table under the
// policy lock, write the file with that lock released, then put the table in force. Answers 0 or
// the code of the stage that failed, after which the old policy and file still stand.
// policyChanged may be null and becomes 1 only once the new table is in force.
int AccessAuthorizationGroupProfile::processAccessAuthorizationBuffer(const char *xml, int length,
                                                                      const char *requester, int *policyChanged) {
    TRC1_FUNCTION();
    if (policyChanged) *policyChanged = 0;
    if (!xml || length <= 0) return 7;
    // One change of the policy at a time, its file write included; checks take only the
    // policy lock, which no file write holds.
    SVC1_GetLock(&fileLock_);
    lockAADB();
    // Remembered so that a local lock requested by the new policy can be told from one that was
    // already in effect.
    const int lockedBefore = isLockedLocal();
    int result = 0;
    // The processor works on AADB_ itself, so it gets a full copy of the table there while the
    // real one waits in backupAADB_. The policy lock keeps checks from seeing the copy.
    GSV_OrderedArray *fresh = new GSV_OrderedArray(GSV_strcmp, 50);
    for (int i = 0; i < AADB_->Count(); ++i) {
        AAGP_Unit_t *copy = copyUnit(unitAt(*AADB_, i));
        if (!copy || fresh->AddEntry(copy->key, copy) != 0) {
            free(copy);
            AAGP_TRC(TRC1_ERROR, "%s No storage to create backup AADB for update", kPrefix);
            result = 7;
            break;
        }
    }
    // The counters, the longest key and the default user belong to the table and must move back
    // and forth with it.
    unsigned savedGroups = groupCount_, savedUsers = userCount_, savedMaxKey = maxKeyLength_;
    int savedDefaultLength = defaultUserLength_;
    char savedDefault[sizeof defaultUserId_];
    memcpy(savedDefault, defaultUserId_, sizeof savedDefault);
    backupAADB_ = AADB_;
    AADB_ = fresh;
    if (result != 0) {
        AAGP_TRC(TRC1_ERROR, "%s Create duplicate AADB failed. New AAGP definition processing bypassed", kPrefix);
    } else {
        GSV_XMLreq_t *req = static_cast<GSV_XMLreq_t *>(calloc(1, sizeof(GSV_XMLreq_t)));
        if (!req) {
            result = 7;
        } else {
            req->xmlText = xml;
            req->xmlLength = length;
            req->requester = requester;
            req->profile = this;
            result = GSV_AccessAuthorizationGroupPolicyProcessor(req);
            free(req);
        }
        // Keeps root an administrator when the new policy does not mention it. A policy that does
        // define root makes this answer 3, which is ignored.
        if (result == 0) addUserToAADB("root", 4, "AD");
    }
    // The file's text is made from the new table: a policy that cannot be enciphered, or
    // that the file cannot hold, is refused here and never put in force.
    char *cipher = nullptr;
    int cipherLength = 0;
    if (result == 0 && configFile_[0]) {
        // Has to run while AADB_ is still the new table, because encipherPolicy writes out
        // whatever AADB_ holds.
        result = encipherPolicy(&cipher, &cipherLength);
        if (result != 0) {
            AAGP_TRC(TRC1_ERROR,
                     "%s AAGP policy not replaced: its enciphered text for the local policy file %s could not be "
                     "made - status %d; the policy in force and the file are unchanged. Check the key that "
                     "CRY_KEY_FILE names and process the policy again",
                     kPrefix, configFile_, result);
        } else if (cipherLength > kLocalFileLimit) {
            AAGP_TRC(TRC1_ERROR,
                     "%s AAGP policy refused: the local policy file %s holds at most %d enciphered bytes and this "
                     "policy needs %d; the policy in force is unchanged. Remove users or services and process it "
                     "again",
                     kPrefix, configFile_, kLocalFileLimit, cipherLength);
            CRY_Free(cipher);
            cipher = nullptr;
            result = 1100;
        }
    }
    // The new table waits beside the one in force until the file holds it: the old policy
    // (and its lock) answers checks meanwhile, and stays when the write fails.
    GSV_OrderedArray *next = AADB_;
    const unsigned nextGroups = groupCount_, nextUsers = userCount_, nextMaxKey = maxKeyLength_;
    const int nextDefaultLength = defaultUserLength_;
    char nextDefault[sizeof defaultUserId_];
    memcpy(nextDefault, defaultUserId_, sizeof nextDefault);
    const bool locks = !lockedBefore && isLockedLocal();
    // A lock the new policy asks for is lifted until the policy is in force; otherwise a failed
    // write would leave the old policy locked by a replacement that did not happen.
    if (locks) releaseLocalLock();
    AADB_ = backupAADB_;
    backupAADB_ = nullptr;
    groupCount_ = savedGroups;
    userCount_ = savedUsers;
    maxKeyLength_ = savedMaxKey;
    defaultUserLength_ = savedDefaultLength;
    memcpy(defaultUserId_, savedDefault, sizeof savedDefault);
    // Released before the disk is touched, so authorization checks do not wait for the write. The
    // change lock is still held and keeps other replacements out.
    unlockAADB();
    // A profile without a file name skips the write, and its replacement lasts no longer than the
    // process.
    if (result == 0 && configFile_[0]) result = writeLocalFile(cipher, cipherLength);
    if (cipher) CRY_Free(cipher);
    if (result != 0) {
        deleteAADB(next); // never visible to another thread
        SVC1_ReleaseLock(&fileLock_);
        return result;
    }
    // From here nothing can fail: the table and the values that go with it are exchanged in one
    // hold of the policy lock, so a check sees either the old policy or the new one.
    lockAADB();
    deleteAADB(AADB_);
    AADB_ = next;
    groupCount_ = nextGroups;
    userCount_ = nextUsers;
    // Checks meanwhile may have raised the old table's longest key.
    maxKeyLength_ = nextMaxKey > maxKeyLength_ ? nextMaxKey : maxKeyLength_;
    defaultUserLength_ = nextDefaultLength;
    memcpy(defaultUserId_, nextDefault, sizeof nextDefault);
    if (locks) setLocalLock();
    setAADBupdateTime();
    unlockAADB();
    if (policyChanged) *policyChanged = 1;
    listAADB();
    lockAADB();
    bool noDefaultUser = getDefaultUser(nullptr) == 0;
    unlockAADB();
    // A policy without a default user gets an audit record of its own, written after the
    // replacement and not counted as a failure.
    if (noDefaultUser) {
        auditPolicy("GSVAA005", 6000, 0, "Configalert",
                    "Local authorization in effect per custom defined AAGP configuration.", nullptr, nullptr, nullptr);
        AAGP_TRC(TRC1_CONTENTS, "%s Local authorization in effect per custom AAGP configuration", kPrefix);
    }
    SVC1_ReleaseLock(&fileLock_);
    return 0;
}

// Turns the current table into text and enciphers it. Answers 0 on success, unlike outputAADB,
// whose success is 1000; another status from it is passed on as it is. On success the caller
// releases the result with CRY_Free. Call it under the policy lock.
int AccessAuthorizationGroupProfile::encipherPolicy(char **cipher, int *cipherLength) {
    TRC1_FUNCTION();
    char *text = nullptr;
    int length = 0;
    int rc = outputAADB(&text, &length);
    if (rc != 1000) {
        free(text);
        return rc;
    }
    int status = CRY_Encrypt(text, length, cipher, cipherLength, "default", "default");
    free(text);
    if (status != 0) {
        AAGP_TRC(TRC1_ERROR, "%s AAGP configuration output encryption failed - status %d (%s)", kPrefix, status,
                 CRY_LastError());
        *cipher = nullptr;
    }
    return status;
}

// Answers 0, or 1100 when the file could not be replaced. Callers hold the change lock and not the
// policy lock, since the disk may be slow.
int AccessAuthorizationGroupProfile::writeLocalFile(const char *cipher, int cipherLength) {
    TRC1_FUNCTION();
    // A temporary file in the same folder, renamed over the old one: a failed write leaves
    // the old file whole.
    std::string temp = std::string(configFile_) + ".XXXXXX";
    // mkstemp writes the chosen name into temp, which is why the later rename and unlink use that
    // string.
    int fd = mkstemp(temp.data());
    if (fd < 0 && errno == ENOENT) {
        // The caller's folder (and localconfig above it) is made on the first replacement,
        // owner-only; the installation folder itself must exist.
        std::string folder(configFile_);
        // For .../localconfig/hub1/hub1_aagpcnfg.txt the folder is .../localconfig/hub1 and its
        // parent .../localconfig. For ./hub1_aagpcnfg.txt the folder is "." and there is no parent
        // to make.
        folder.erase(folder.rfind('/'));
        const size_t up = folder.rfind('/');
        if (up != std::string::npos && up > 0) {
            const std::string parent = folder.substr(0, up);
            // EEXIST is no error, as another process may have made the folder first. Other
            // failures are only traced, because the second mkstemp decides the outcome.
            if (mkdir(parent.c_str(), 0700) != 0 && errno != EEXIST)
                AAGP_TRC(TRC1_ERROR, "%s Unable to make the folder %s - %s.", kPrefix, parent.c_str(), strerror(errno));
        }
        if (mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST)
            AAGP_TRC(TRC1_ERROR, "%s Unable to make the folder %s - %s.", kPrefix, folder.c_str(), strerror(errno));
        // The template is built afresh because a failed mkstemp may have changed its last six
        // characters.
        temp = std::string(configFile_) + ".XXXXXX";
        fd = mkstemp(temp.data());
    }
    if (fd < 0) {
        AAGP_TRC(TRC1_ERROR,
                 "%s Unable to open AAGP output file %s - status - %s. AAGP policy not replaced: the policy in force "
                 "and the file are unchanged; fix the folder and process the policy again.",
                 kPrefix, configFile_, strerror(errno));
        return 1100;
    }
    struct stat old;
    // The rename would otherwise replace the old file's permissions with those of the temporary
    // one. Without an old file the new one is readable and writable by its owner alone.
    mode_t mode = stat(configFile_, &old) == 0 ? (old.st_mode & 07777) : 0600;
    fchmod(fd, mode);
    char prefix[8];
    // Six digits with leading zeros, as readLocalFile expects: 4210 bytes give "004210" and a file
    // of 4216 bytes.
    snprintf(prefix, sizeof prefix, "%06d", cipherLength);
    std::string content = std::string(prefix, 6) + std::string(cipher, static_cast<size_t>(cipherLength));
    size_t done = 0;
    int error = 0;
    // write may take fewer bytes than offered, so the loop goes on from done; an interrupted call
    // is repeated.
    while (done < content.size()) {
        ssize_t n = write(fd, content.data() + done, content.size() - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            error = errno;
            break;
        }
        done += static_cast<size_t>(n);
    }
    // Flushed before the rename, so that after a crash the file's name does not lead to contents
    // that had not reached the disk.
    if (!error && fsync(fd) != 0) error = errno;
    if (close(fd) != 0 && !error) error = errno;
    // Within one folder rename replaces the file in a single step, so a reader opens either the
    // old policy or the new one. It is skipped after an earlier error, and the first error is the
    // one reported.
    if (!error && rename(temp.c_str(), configFile_) != 0) error = errno;
    if (error) {
        unlink(temp.c_str());
        AAGP_TRC(TRC1_ERROR,
                 "%s Write AAGP configuration file failed - byteWritten %d status %s. AAGP policy not replaced: the "
                 "local policy file %s and the policy in force are unchanged; make room and process the policy again.",
                 kPrefix, static_cast<int>(done), strerror(error), configFile_);
        return 1100;
    }
    AAGP_TRC(TRC1_STATE, "%s Write AAGP configuration file successful - byteWritten %d", kPrefix,
             static_cast<int>(done));
    return 0;
}
