// Tests of the identity manager's C interface: argument edges of each entry, a whole round
// from identity to token to a received registration and an authorized, digest-checked object,
// and the answers once the manager is gone.  The process-wide manager lives on between tests;
// the one that shuts it down runs in a process of its own.
#include "gsv.h"
#include "gsv_identitydata.h"

#include "fresh_process.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include "scratch_dir.h"

namespace {

// Gives each test a scratch directory with the GMAC key and the audit log. Registrations are not
// undone here: they stay in the process-wide manager, so a test should rely only on ids it was
// given itself.
class ImApi : public ::testing::Test {
protected:
    void SetUp() override {
        scratch_ = testsupport::ScratchDir("gsv_imapi_test_");
        dir_ = scratch_.path();
        std::ofstream(dir_ + "/gmac.key") << "00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff";
        setenv("CRY_GMAC_KEY_FILE", (dir_ + "/gmac.key").c_str(), 1);
        setenv("AUDIT_LOG_FILE", (dir_ + "/audit.log").c_str(), 1);
    }
    void TearDown() override {
        unsetenv("CRY_GMAC_KEY_FILE");
        unsetenv("AUDIT_LOG_FILE");
        scratch_.remove();
    }
    // Fills in the source fields and the domain, and passes null for the alternate token and the
    // status. A failure therefore shows only as a null handle.
    static GSV_IM_IdentityData_t user(const char *name, int type = 1) {
        return GSV_IM_CreateIdentityData(type, name, "node1", "type1", "host1", "10.0.0.1", "1918", "cdm1", "sys1", "dom",
                                         nullptr, 0, nullptr);
    }
    testsupport::ScratchDir scratch_;
    std::string dir_;
};

TEST_F(ImApi, IdentityObjectsAndTheirParameters) {
    struct {
        int type;
        const char *name, *domain;
        int status;
    } refused[] = {{5, "u", nullptr, 2004}, {0, "u", nullptr, 2004}, {1, nullptr, nullptr, 2004},
                   {1, "", nullptr, 2006},  {1, "u", "", 2004}};
    // Types 0 and 5 are refused. A null name and an empty one give different codes, 2004 and 2006.
    // An empty domain is refused although a null one means simply that none is given.
    for (auto &c : refused) {
        int32_t status = 0;
        EXPECT_EQ(GSV_IM_CreateIdentityData(c.type, c.name, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                                            nullptr, c.domain, nullptr, 0, &status),
                  nullptr);
        EXPECT_EQ(status, c.status) << c.type << " " << (c.name ? c.name : "(null)");
    }
    int32_t status = 0;
    GSV_IM_IdentityData_t d = GSV_IM_CreateIdentityData(2, "an-entity-of-20-char", nullptr, nullptr, nullptr, nullptr,
                                                        nullptr, nullptr, nullptr, nullptr, nullptr, 0, &status);
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(status, GSV_IM_SUCCESS);
    char small[8];
    // Filled without any NUL, so the terminator that the string comparison needs must come from
    // the call.
    memset(small, 'x', sizeof small);
    // The result is the full length of the value, not the number of characters copied: 20 comes
    // back while the 8-byte buffer gets 7 characters and a NUL. A caller detects a cut value by a
    // result not below its buffer size.
    EXPECT_EQ(GSV_IM_GetIdentityDataParm(d, GSV_IM_DataParm_EntityName, small, sizeof small), 20u);
    EXPECT_STREQ(small, "an-enti");
    memset(small, 'x', sizeof small);
    // A parameter that was never set gives 0 and leaves the buffer as it was, so a caller must
    // look at the result before reading the buffer.
    EXPECT_EQ(GSV_IM_GetIdentityDataParm(d, GSV_IM_DataParm_Domain, small, sizeof small), 0u);
    EXPECT_EQ(small[0], 'x');
    EXPECT_EQ(GSV_IM_GetIdentityDataParm(d, GSV_IM_DataParm_EntityName, nullptr, 8), 0u);
    EXPECT_EQ(GSV_IM_GetIdentityDataParm(nullptr, GSV_IM_DataParm_EntityName, small, 8), 0u);
    const char *ref = "unchanged";
    // The reference form keeps the same rule: on 0 the caller's pointer is not touched.
    EXPECT_EQ(GSV_IM_GetIdentityDataParmReference(d, GSV_IM_DataParm_Domain, &ref), 0u);
    EXPECT_STREQ(ref, "unchanged");
    EXPECT_EQ(GSV_IM_GetIdentityDataParmReference(d, GSV_IM_DataParm_EntityName, &ref), 20u);
    EXPECT_STREQ(ref, "an-entity-of-20-char");
    int type = 0;
    EXPECT_EQ(GSV_IM_GetEntityDataType(d, &type), GSV_IM_SUCCESS);
    EXPECT_EQ(type, 2);
    EXPECT_EQ(GSV_IM_GetEntityDataType(d, nullptr), GSV_IM_NULL_INPUT);
    // Both start at 9, so the values below must have been written by the call.
    uint32_t major = 9, minor = 9;
    EXPECT_EQ(GSV_IM_GetIdentityVersion(d, &major, &minor), GSV_IM_SUCCESS);
    EXPECT_EQ(major, 1u);
    EXPECT_EQ(minor, 0u);
    EXPECT_EQ(GSV_IM_GetIdentityVersion(d, &major, nullptr), GSV_IM_NULL_INPUT);
    // The limit must be greater than 2048: 2048 itself is refused and 2049 is taken. The refusal
    // uses the same code as a null handle, so the status alone does not tell the two apart.
    EXPECT_EQ(GSV_IM_SetEntityMaxTokenSize(d, 2048), GSV_IM_NULL_INPUT);
    EXPECT_EQ(GSV_IM_SetEntityMaxTokenSize(d, 2049), GSV_IM_SUCCESS);
    EXPECT_EQ(GSV_IM_SetEntityMaxTokenSize(nullptr, 4096), GSV_IM_NULL_INPUT);
    EXPECT_EQ(GSV_IM_ReleaseIdentityData(d), GSV_IM_SUCCESS);
    // The release calls answer a null handle or token with a status and do not fail on it.
    EXPECT_EQ(GSV_IM_ReleaseIdentityData(nullptr), GSV_IM_NULL_INPUT);
    EXPECT_EQ(GSV_IM_ReleaseSessionToken(nullptr), GSV_IM_NULL_INPUT);
    EXPECT_EQ(GSV_IM_ReleasePermission(nullptr), GSV_IM_NULL_INPUT);
}

// Follows one identity the whole way: registered, given a permit, written to a token, removed,
// then registered again from that token alone. The steps build on each other, since the later
// counts and ids depend on the registrations before them.
TEST_F(ImApi, ARoundFromIdentityToAnAuthorizedObject) {
    // An authorization (entity) token carries its permits.
    GSV_IM_IdentityData_t u = user("operator", 2);
    ASSERT_NE(u, nullptr);
    int64_t id = 0;
    int32_t status = 0;
    GSV_IM_RegisterEntity(u, &id, &status);
    ASSERT_EQ(status, GSV_IM_SUCCESS);
    ASSERT_GT(id, 0);
    GSV_IM_IdentityData_t p = GSV_IM_AddPermissionToEntity(id, "hub1", nullptr, nullptr, nullptr, nullptr, nullptr,
                                                           nullptr, "TAKEACTION", "ExecAction", "Cmd",
                                                           "echo the object", 0, &status);
    ASSERT_NE(p, nullptr);
    ASSERT_EQ(status, GSV_IM_SUCCESS);
    // The object is kept as its digest.
    const char *object = nullptr;
    // A SHA-256 digest is 32 bytes, so its hex text has 64 characters, whereas the object text
    // passed in has 15.
    EXPECT_EQ(GSV_IM_GetIdentityDataParmReference(p, GSV_IM_DataParm_Object, &object), 64u);
    uint64_t length = 0;
    char *token = GSV_IM_CreateSessionByTransactionID(id, &length, &status);
    ASSERT_NE(token, nullptr);
    EXPECT_EQ(length, strlen(token));
    int64_t carried = 0;
    // Reads the id out of the token text, which must match the id that the registration returned.
    GSV_IM_GetSessionTransactionID(token, &carried, &status);
    EXPECT_EQ(status, GSV_IM_SUCCESS);
    EXPECT_EQ(carried, id);
    char *sql = nullptr;
    uint64_t sqlLength = 0;
    // The statement has no condition, so the token comes in with WHERE and the scope follows with
    // AND. The 3 passed here is the scope that appears in the result, which the caller frees.
    GSV_IM_UpdateSQLwithSession(id, "SELECT A FROM T", &sql, &sqlLength, 3, &status);
    ASSERT_EQ(status, GSV_IM_SUCCESS);
    EXPECT_EQ(sqlLength, strlen(sql));
    EXPECT_NE(std::string(sql).find(" WHERE  SYSTEM.PARMA(\"QVX_IDENTITY\", \""), std::string::npos);
    EXPECT_NE(std::string(sql).find(" AND  SYSTEM.PARMA(\"QVX_SCOPE\", \"3\", 1);"), std::string::npos);
    free(sql);
    // Text after the semicolon is refused, since the condition could not be added to the statement
    // as a whole.
    GSV_IM_UpdateSQLwithSession(id, "SELECT A; B", &sql, &sqlLength, 3, &status);
    EXPECT_EQ(status, GSV_IM_SQL_TRAILING_TEXT);

    // The same process receives its own token: one more registration.
    GSV_IM_RegisterSession(token, length, 1, &carried, &status);
    EXPECT_EQ(status, GSV_IM_ALREADY_REGISTERED);
    // Registrations of one id are counted. RegisterEntity and RegisterSession made two, so the
    // first removal only lowers the count and answers DELAYED, the second really removes the
    // identity, and the third finds nothing.
    GSV_IM_DeregisterEntity(id, &status);
    EXPECT_EQ(status, GSV_IM_DEREGISTER_DELAYED);
    GSV_IM_DeregisterEntity(id, &status);
    EXPECT_EQ(status, GSV_IM_SUCCESS);
    GSV_IM_DeregisterEntity(id, &status);
    EXPECT_EQ(status, GSV_IM_NOT_REGISTERED);
    EXPECT_EQ(GSV_IM_EntityByTransactionID(id, &status), nullptr);
    EXPECT_EQ(status, GSV_IM_NOTHING_REGISTERED);

    // Received afresh, the token registers the identity and its permit under the same id.
    carried = 0;
    GSV_IM_RegisterSession(token, length, 1, &carried, &status);
    ASSERT_EQ(status, GSV_IM_SUCCESS);
    EXPECT_EQ(carried, id);
    // The lookup hands the caller a handle to release. The permit checks below still work after
    // its release, so they depend on the registration and not on this handle.
    GSV_IM_IdentityData_t copy = GSV_IM_EntityByTransactionID(id, &status);
    ASSERT_NE(copy, nullptr);
    char name[32];
    EXPECT_EQ(GSV_IM_GetIdentityDataParm(copy, GSV_IM_DataParm_EntityName, name, sizeof name), 8u);
    EXPECT_STREQ(name, "operator");
    GSV_IM_ReleaseIdentityData(copy);
    EXPECT_EQ(GSV_IM_CheckPermissionAuthorized(0, 3, "hub1", nullptr), 0);
    // A check that fails on the target name does not spend the permit's single use, because the
    // check for hub1 that follows still succeeds.
    EXPECT_EQ(GSV_IM_CheckPermissionAuthorized(id, 3, "hub2", nullptr), 0);
    GSV_IM_PermitObj_Info *info = nullptr;
    // Success spends the one use and fills info, which is freed with free. Its permission handle
    // is needed for the digest checks, so the free comes after them.
    ASSERT_EQ(GSV_IM_CheckPermissionAuthorized(id, 3, "hub1", &info), 1);
    ASSERT_NE(info, nullptr);
    const char *text = "echo the object";
    // The permit holds only a digest, so the caller supplies the object's text and the two digests
    // are compared. Another text, a zero length or a null handle gives 0 and not an error code.
    EXPECT_EQ(GSV_IM_VerifyMessageDigest(info->permission, text, static_cast<int>(strlen(text))), 1);
    EXPECT_EQ(GSV_IM_VerifyMessageDigest(info->permission, "echo another", 12), 0);
    EXPECT_EQ(GSV_IM_VerifyMessageDigest(info->permission, text, 0), 0);
    EXPECT_EQ(GSV_IM_VerifyMessageDigest(nullptr, text, 3), 0);
    free(info);
    // Its single use is spent.
    EXPECT_EQ(GSV_IM_CheckPermissionAuthorized(id, 3, "hub1", nullptr), 0);
    // The token, the permit handle and the identity each need their own release; removing the
    // registration earlier did not do that for the caller.
    GSV_IM_ReleaseSessionToken(token);
    GSV_IM_ReleasePermission(p);
    GSV_IM_ReleaseIdentityData(u);
}

// Uses two registrations of one identity to show that a permit belongs to a single transaction,
// and that its handle has rules of its own on failure and on removal.
TEST_F(ImApi, PermissionHandlesAndProperties) {
    int64_t id = 0, other = 0;
    int32_t status = 0;
    GSV_IM_IdentityData_t u = user("one");
    GSV_IM_RegisterEntity(u, &id, &status);
    ASSERT_EQ(status, GSV_IM_SUCCESS);
    // Registering the same object again is allowed and gives a second, separate transaction: the
    // permit added to the first counts as unrelated to this one below.
    GSV_IM_RegisterEntity(u, &other, &status);
    ASSERT_EQ(status, GSV_IM_SUCCESS);
    // A failed registration also sets the id to 0, so the old value is lost and the next line has
    // to register again before the id can be used.
    GSV_IM_RegisterEntity(nullptr, &other, &status);
    EXPECT_EQ(status, GSV_IM_INVALID_INPUT);
    EXPECT_EQ(other, 0);
    GSV_IM_RegisterEntity(u, &other, &status);
    // Scope 9 checks as scope 0: the permit's own category and service.
    GSV_IM_IdentityData_t p = GSV_IM_AddPermissionToEntity(id, "hub1", nullptr, nullptr, nullptr, nullptr, nullptr,
                                                           nullptr, "REFLEXAUTO", "ExecAction", nullptr, nullptr, 0,
                                                           &status);
    ASSERT_EQ(status, GSV_IM_SUCCESS);
    // The same target, type and operation on the same transaction count as a duplicate. A handle
    // is still returned and has to be released.
    GSV_IM_IdentityData_t again = GSV_IM_AddPermissionToEntity(id, "hub1", nullptr, nullptr, nullptr, nullptr, nullptr,
                                                               nullptr, "REFLEXAUTO", "ExecAction", nullptr, nullptr,
                                                               0, &status);
    EXPECT_EQ(status, GSV_IM_DUPLICATE_PERMISSION);
    GSV_IM_ReleasePermission(again);
    // An empty target name is an error, while a null one is accepted further down and makes a
    // permit without a target.
    GSV_IM_IdentityData_t empty = GSV_IM_AddPermissionToEntity(id, "", nullptr, nullptr, nullptr, nullptr, nullptr,
                                                               nullptr, "REFLEXAUTO", "ExecAction", nullptr, nullptr,
                                                               0, &status);
    EXPECT_NE(empty, nullptr);
    EXPECT_EQ(status, GSV_IM_INVALID_INPUT);
    GSV_IM_ReleasePermission(empty);
    // The handle comes back with a failure too, and is the caller's to release.
    GSV_IM_IdentityData_t unattached = GSV_IM_AddPermissionToEntity(
        id + 77, "x", nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, "A", "B", nullptr, nullptr, 0, &status);
    EXPECT_EQ(status, GSV_IM_NOT_REGISTERED);
    EXPECT_EQ(GSV_IM_ReleasePermission(unattached), GSV_IM_SUCCESS);

    // A missing id or handle is reported before anything else is looked at. After that, the
    // property must be one that may be changed, which the entity name is not, and the permit must
    // belong to the given transaction.
    EXPECT_EQ(GSV_IM_ChangePermissionProperty(0, p, GSV_IM_DataParm_UseCount, nullptr, 2), GSV_IM_REQUIRED_INPUT);
    EXPECT_EQ(GSV_IM_ChangePermissionProperty(id, nullptr, GSV_IM_DataParm_UseCount, nullptr, 2),
              GSV_IM_REQUIRED_INPUT);
    EXPECT_EQ(GSV_IM_ChangePermissionProperty(id, p, GSV_IM_DataParm_EntityName, "x", 0), GSV_IM_INVALID_INPUT);
    EXPECT_EQ(GSV_IM_ChangePermissionProperty(other, p, GSV_IM_DataParm_UseCount, nullptr, 2),
              GSV_IM_PERMISSION_UNRELATED);
    // Raises the count from its single use to 2. The checks in scope 9 and scope 4 take one each,
    // 2 to 1 to 0, so the third is refused: the scopes share one count.
    EXPECT_EQ(GSV_IM_ChangePermissionProperty(id, p, GSV_IM_DataParm_UseCount, nullptr, 2), GSV_IM_SUCCESS);
    EXPECT_EQ(GSV_IM_CheckPermissionAuthorized(id, 9, "hub1", nullptr), 1);
    EXPECT_EQ(GSV_IM_CheckPermissionAuthorized(id, 4, "hub1", nullptr), 1);
    EXPECT_EQ(GSV_IM_CheckPermissionAuthorized(id, 4, "hub1", nullptr), 0);

    // Removing from another transaction leaves the handle; from its own deletes it.
    EXPECT_EQ(GSV_IM_RemovePermissionFromEntity(other, p), GSV_IM_PERMISSION_UNRELATED);
    // A null buffer gives 0, so this call cannot be used to ask for the length needed.
    EXPECT_EQ(GSV_IM_GetIdentityDataParm(p, GSV_IM_DataParm_OperType, nullptr, 0), 0u);
    char text[16];
    // Reading REFLEXAUTO, 10 characters, shows that the handle is still good after the refused
    // removal.
    EXPECT_EQ(GSV_IM_GetIdentityDataParm(p, GSV_IM_DataParm_OperType, text, sizeof text), 10u);
    EXPECT_EQ(GSV_IM_RemovePermissionFromEntity(id, nullptr), GSV_IM_NULL_INPUT);
    // This success ends the life of p, so unlike the other permit handles it must not be used or
    // released afterwards.
    EXPECT_EQ(GSV_IM_RemovePermissionFromEntity(id, p), GSV_IM_SUCCESS);

    // Target names copy the untargeted permits of an identity.
    GSV_IM_IdentityData_t anywhere = GSV_IM_AddPermissionToEntity(
        other, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, "CLI", "ExecCommand", nullptr, nullptr,
        0, &status);
    ASSERT_EQ(status, GSV_IM_SUCCESS);
    // The lookup's result carries the permit that was added to the registration, which is why
    // names can be added to it below.
    GSV_IM_IdentityData_t copy = GSV_IM_EntityByTransactionID(other, &status);
    ASSERT_NE(copy, nullptr);
    EXPECT_EQ(GSV_IM_AddPermitAuthorizedNames(copy, "hubA,hubB"), GSV_IM_SUCCESS);
    // The original object has no permits: they were added to the registration made from it, not to
    // the object itself.
    EXPECT_EQ(GSV_IM_AddPermitAuthorizedNames(u, "hubA"), GSV_IM_NO_TARGET_PERMISSION);
    EXPECT_EQ(GSV_IM_AddPermitAuthorizedNames(copy, nullptr), GSV_IM_REQUIRED_INPUT);
    GSV_IM_ReleaseIdentityData(copy);
    GSV_IM_ReleasePermission(anywhere);
    GSV_IM_ReleaseIdentityData(u);
}

// Covers the helpers around a transaction: the digest text and its buffer rules, the printed form
// of an id, and the lookup by alternate token.
TEST_F(ImApi, DigestsTransactionTextsAndCompatibility) {
    char buffer[128];
    int size = sizeof buffer;
    // size goes in as the room available and comes back as the length written without the NUL,
    // here 128 in and 64 out. It must be set again before each call.
    ASSERT_EQ(GSV_IM_CreateMessageDigest("abc", buffer, &size), GSV_IM_SUCCESS);
    // The well-known SHA-256 test value for abc, in lower-case hex.
    EXPECT_STREQ(buffer, "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    EXPECT_EQ(size, 64);
    // One byte short: 64 digits and a NUL need 65. The refusal leaves both the buffer and the size
    // as they were, and 65 is then just enough.
    size = 64;
    buffer[0] = '#';
    EXPECT_EQ(GSV_IM_CreateMessageDigest("abc", buffer, &size), GSV_IM_DIGEST_BUFFER_SMALL);
    EXPECT_EQ(buffer[0], '#');
    EXPECT_EQ(size, 64);
    size = 65;
    EXPECT_EQ(GSV_IM_CreateMessageDigest("abc", buffer, &size), GSV_IM_SUCCESS);
    EXPECT_EQ(GSV_IM_CreateMessageDigest(nullptr, buffer, &size), GSV_IM_REQUIRED_INPUT);
    EXPECT_EQ(GSV_IM_CreateMessageDigest("abc", buffer, nullptr), GSV_IM_REQUIRED_INPUT);

    char text[80];
    // With 1 as the last argument the id is followed by its 64 bits in hex, so -1 shows as sixteen
    // F digits. With 0 only the decimal text is given, and a null buffer still yields a readable
    // result.
    EXPECT_STREQ(GSV_IM_ShowTransaction(-1, text, 1), "-1(FFFFFFFFFFFFFFFF)");
    EXPECT_STREQ(GSV_IM_ShowTransaction(255, nullptr, 0), "255");
    EXPECT_EQ(GSV_IM_CompatibilityProcessMode(2), GSV_IM_COMPAT_UNSUPPORTED);
    EXPECT_EQ(GSV_IM_CompatibilityProcessMode(1), GSV_IM_SUCCESS);

    // Starts at 5 so that the 0 checked after the failed lookup must have been written by the
    // call.
    int64_t id = 5;
    int32_t status = 0;
    GSV_IM_GetAltSessionTransactionID(nullptr, &id, &status);
    EXPECT_EQ(status, GSV_IM_REQUIRED_INPUT);
    GSV_IM_GetAltSessionTransactionID("nobody", &id, &status);
    EXPECT_EQ(status, GSV_IM_NOTHING_REGISTERED);
    EXPECT_EQ(id, 0);
    // The alternate token is fixed when the identity is created, and registering the identity
    // makes it findable by that text.
    GSV_IM_IdentityData_t alt = GSV_IM_CreateIdentityData(3, "alt", nullptr, nullptr, nullptr, nullptr, nullptr,
                                                          nullptr, nullptr, nullptr, "alt-token-1", 0, &status);
    int64_t registered = 0;
    GSV_IM_RegisterEntity(alt, &registered, &status);
    ASSERT_EQ(status, GSV_IM_SUCCESS);
    GSV_IM_GetAltSessionTransactionID("alt-token-1", &id, &status);
    EXPECT_EQ(status, GSV_IM_SUCCESS);
    EXPECT_EQ(id, registered);
    GSV_IM_ReleaseIdentityData(alt);
    GSV_IM_DeregisterEntity(registered, &status); // its alternate token is free again for the next run
    EXPECT_EQ(status, GSV_IM_SUCCESS);
    // A null token is refused and also clears the id, which still held the registered value from
    // the lookup above.
    GSV_IM_GetSessionTransactionID(nullptr, &id, &status);
    EXPECT_EQ(status, GSV_IM_REQUIRED_INPUT);
    EXPECT_EQ(id, 0);
}

// After the shutdown most entries answer MANAGER_UNAVAILABLE and clear their id or length. Some
// differ, and callers must know it: changing a property or adding target names gives
// REQUIRED_INPUT, the compatibility call gives REGISTRY_ADD_FAILED, and the permission check just
// says 0.
TEST_F(ImApi, WithoutTheManagerEveryEntryAnswers) {
    // The identity is created before the shutdown and released after it, which shows that an
    // identity object does not need the manager in order to be freed. The separate process keeps
    // the shutdown from reaching the tests that share the manager.
    IN_FRESH_PROCESS({
        GSV_IM_IdentityData_t u = user("late");
        ASSERT_NE(u, nullptr);
        GSV_IM_ShutdownManager();
        int64_t id = 7;
        int32_t status = 0;
        GSV_IM_RegisterEntity(u, &id, &status);
        EXPECT_EQ(status, GSV_IM_MANAGER_UNAVAILABLE);
        EXPECT_EQ(id, 0);
        GSV_IM_DeregisterEntity(1, &status);
        EXPECT_EQ(status, GSV_IM_MANAGER_UNAVAILABLE);
        GSV_IM_RegisterSession("abcd", 4, 1, &id, &status);
        EXPECT_EQ(status, GSV_IM_MANAGER_UNAVAILABLE);
        EXPECT_EQ(GSV_IM_EntityByTransactionID(1, &status), nullptr);
        EXPECT_EQ(status, GSV_IM_MANAGER_UNAVAILABLE);
        uint64_t length = 9;
        EXPECT_EQ(GSV_IM_CreateSessionByEntity(u, &length, &status), nullptr);
        EXPECT_EQ(status, GSV_IM_MANAGER_UNAVAILABLE);
        EXPECT_EQ(length, 0u);
        EXPECT_EQ(GSV_IM_CreateSessionByTransactionID(1, &length, &status), nullptr);
        char *sql = nullptr;
        GSV_IM_UpdateSQLwithSession(1, "S;", &sql, nullptr, 0, &status);
        EXPECT_EQ(status, GSV_IM_MANAGER_UNAVAILABLE);
        EXPECT_EQ(GSV_IM_AddPermissionToEntity(1, "x", nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, "A", "B",
                                               nullptr, nullptr, 0, &status),
                  nullptr);
        EXPECT_EQ(status, GSV_IM_MANAGER_UNAVAILABLE);
        EXPECT_EQ(GSV_IM_RemovePermissionFromEntity(1, u), GSV_IM_MANAGER_UNAVAILABLE);
        EXPECT_EQ(GSV_IM_ChangePermissionProperty(1, u, GSV_IM_DataParm_UseCount, nullptr, 1), GSV_IM_REQUIRED_INPUT);
        EXPECT_EQ(GSV_IM_AddPermitAuthorizedNames(u, "a"), GSV_IM_REQUIRED_INPUT);
        EXPECT_EQ(GSV_IM_CheckPermissionAuthorized(1, 0, "a", nullptr), 0);
        EXPECT_EQ(GSV_IM_CompatibilityProcessMode(1), GSV_IM_REGISTRY_ADD_FAILED);
        GSV_IM_GetSessionTransactionID("abcd", &id, &status);
        EXPECT_EQ(status, GSV_IM_MANAGER_UNAVAILABLE);
        GSV_IM_GetAltSessionTransactionID("abcd", &id, &status);
        EXPECT_EQ(status, GSV_IM_MANAGER_UNAVAILABLE);
        EXPECT_EQ(GSV_IM_ReleaseIdentityData(u), GSV_IM_SUCCESS);
    });
}

} // namespace
