/*
 * Exercises the library's C interface by calling it directly and comparing numeric statuses,
 * listings and log text with fixed expectations. Handle tests fill one handle step by step, so
 * each check sees what earlier calls left in it. Bodies that change the profile or the environment
 * are wrapped in IN_FRESH_PROCESS, because that state is shared by the whole process and would
 * alter what other tests see. The last tests go outside the API, passing the default policy to
 * xmllint and comparing the built library's exported symbols with a fixed set.
 */
#include "gsv.h"
#include "gsv_aagp.h"
#include "scratch_dir.h"
#include "ywn.h"

#include "fresh_process.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

// Returns only what the command writes to standard output. The exit status is not passed on, so
// callers judge a command by its text.
std::string shell(const std::string &command) {
    FILE *p = popen(command.c_str(), "r");
    std::string out;
    char buf[4096];
    // Appends exactly n bytes per read, so output longer than the 4096-byte buffer is joined
    // without needing a terminator. A read of zero bytes ends the loop.
    for (size_t n; (n = fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
    pclose(p);
    return out;
}

// The setter calls run while the cases array is being built, in the order written, and all act on
// the same handle unless they pass null. The loop afterwards only compares stored results, so
// moving a row changes the handle state that later rows meet.
TEST(GsvInterface, HandleSettersCheckTheirArguments) {
    GSV_AAGP_Handle *h = GSV_AAGP_GetHandle();
    ASSERT_NE(h, nullptr);
    // These lengths sit on either side of the limits: 256 is accepted and 257 refused for a user,
    // 32 accepted and 33 refused for a caller. The caller cases pass length 0, yet the
    // 33-character text is still refused, so there the length comes from the string itself. For a
    // user, length 0 is an error.
    std::string s257(257, 'c'), s33(33, 'i'), s32(32, 'i'), s256(256, 'u');
    struct Case {
        const char *what;
        int got, expected;
    } cases[] = {
        {"user null", GSV_AAGP_SetHandleUserID(h, nullptr, 3), 1012},
        {"user 0", GSV_AAGP_SetHandleUserID(h, "abc", 0), 1012},
        {"user 257", GSV_AAGP_SetHandleUserID(h, s257.c_str(), 257), 1012},
        {"user 256", GSV_AAGP_SetHandleUserID(h, s256.c_str(), 256), 1000},
        {"category 200 257", GSV_AAGP_SetHandleCategory(h, 200, s257.c_str(), 257), 1012},
        {"category 200 no text", GSV_AAGP_SetHandleCategory(h, 200, nullptr, 3), 1012},
        {"category 205", GSV_AAGP_SetHandleCategory(h, 205, nullptr, 0), 1008},
        {"category 199", GSV_AAGP_SetHandleCategory(h, 199, nullptr, 0), 1008},
        {"category 201", GSV_AAGP_SetHandleCategory(h, 201, nullptr, 0), 1000},
        {"service 5022", GSV_AAGP_SetHandleService(h, 5022, nullptr, 0), 1009},
        {"service 5000 0", GSV_AAGP_SetHandleService(h, 5000, "x", 0), 1012},
        {"service 5002", GSV_AAGP_SetHandleService(h, 5002, nullptr, 0), 1000},
        {"caller 33 by length 0", GSV_AAGP_SetHandleCallerID(h, s33.c_str(), 0), 1012},
        {"caller 32 by length 0", GSV_AAGP_SetHandleCallerID(h, s32.c_str(), 0), 1000},
        {"caller null", GSV_AAGP_SetHandleCallerID(h, nullptr, 4), 1012},
        {"null handle user", GSV_AAGP_SetHandleUserID(nullptr, "a", 1), 1002},
        {"null handle caller", GSV_AAGP_SetHandleCallerID(nullptr, "a", 1), 1002},
        {"null handle category", GSV_AAGP_SetHandleCategory(nullptr, 201, nullptr, 0), 1002},
        {"null release", GSV_AAGP_ReleaseHandle(nullptr), 1002},
        {"null reset", GSV_AAGP_ResetHandle(nullptr), 1002},
    };
    // All rows share this one comparison, so the label is what identifies a failing row.
    for (const Case &c : cases) EXPECT_EQ(c.got, c.expected) << c.what;
    // The starting 9s differ from the expected 1 and 0, which proves that the successful call
    // wrote both outputs.
    uint32_t major = 9, minor = 9;
    EXPECT_EQ(GSV_AAGP_GetAAGPversion(h, &major, nullptr), 1012);
    EXPECT_EQ(GSV_AAGP_GetAAGPversion(h, &major, &minor), 1000);
    EXPECT_EQ(major, 1u);
    EXPECT_EQ(minor, 0u);
    // Relies on the handle's layout: the second 16-bit word must stay the minor version. Setting
    // it to 1 turns version 1.0 into 1.1, which the getter answers with 1003.
    reinterpret_cast<uint16_t *>(h)[1] = 1; // the minor version field
    EXPECT_EQ(GSV_AAGP_GetAAGPversion(h, &major, &minor), 1003);
    // Reset has to restore the version word as well, or the next call would still give 1003.
    EXPECT_EQ(GSV_AAGP_ResetHandle(h), 1000);
    EXPECT_EQ(GSV_AAGP_GetAAGPversion(h, &major, &minor), 1000);
    EXPECT_EQ(GSV_AAGP_ReleaseHandle(h), 1000);
}

// The two checks answer in opposite senses. The handle check gives 1 for permitted and 0 for
// refused or incomplete, while the check by names gives 0 for permitted and 7 for refused.
TEST(GsvInterface, DecisionsThroughHandles) {
    GSV_AAGP_Handle *h = GSV_AAGP_GetHandle();
    EXPECT_EQ(GSV_AAGP_CheckAuthorization(h), 0); // incomplete: no profile asked
    EXPECT_EQ(GSV_AAGP_CheckAuthorization(nullptr), 0);
    GSV_AAGP_SetHandleUserID(h, "someone", 7);
    GSV_AAGP_SetHandleCategory(h, 201, nullptr, 0);
    EXPECT_EQ(GSV_AAGP_CheckAuthorization(h), 0); // no service
    GSV_AAGP_SetHandleService(h, 5002, nullptr, 0);
    EXPECT_EQ(GSV_AAGP_CheckAuthorization(h), 1);
    // Only the service changes here. User and category stay from the calls above, so the flip from
    // 1 to 0 is due to the service alone.
    GSV_AAGP_SetHandleService(h, 5012, nullptr, 0);
    EXPECT_EQ(GSV_AAGP_CheckAuthorization(h), 0);
    // Category 200 and service 5000 are the codes that carry a name as text, and both names here
    // are 10 characters long. The user is still the one set at the start.
    GSV_AAGP_SetHandleCategory(h, 200, "reflexauto", 10);
    GSV_AAGP_SetHandleService(h, 5000, "execaction", 10);
    EXPECT_EQ(GSV_AAGP_CheckAuthorization(h), 1);
    GSV_AAGP_ReleaseHandle(h);
    // Needs no handle. A null user gets the same 7 as a user without the permission.
    EXPECT_EQ(GSV_CheckAAGPaccessAuthorization("root", "SIAPI", "FileObj"), 0);
    EXPECT_EQ(GSV_CheckAAGPaccessAuthorization("someone", "SIAPI", "FileObj"), 7);
    EXPECT_EQ(GSV_CheckAAGPaccessAuthorization(nullptr, "SIAPI", "FileObj"), 7);
}

// Order matters. Adding op1 first gives 1000 and repeating it 1202; op1 then serves as a requester
// that is refused with 1013, and as the entry sought in the listing. The update time is still the
// 2010 value after that addition. Deleting the profile comes last, since later calls answer 1200
// or 7.
TEST(GsvInterface, AdditionsReplacementsListingsAndTheirStatuses) {
    IN_FRESH_PROCESS({
        EXPECT_EQ(GSV_AAGP_AddUser(99, "u", 1, "root"), 1004);
        EXPECT_EQ(GSV_AAGP_AddUser(100, nullptr, 1, "root"), 1006);
        EXPECT_EQ(GSV_AAGP_AddUser(100, "u", 0, "root"), 1006);
        EXPECT_EQ(GSV_AAGP_AddUser(100, "u", 1, nullptr), 1006);
        EXPECT_EQ(GSV_AAGP_AddUser(101, "op1", 3, "root"), 1000);
        EXPECT_EQ(GSV_AAGP_AddUser(101, "op1", 3, "root"), 1202);
        EXPECT_EQ(GSV_AAGP_AddUser(100, "u2", 2, "op1"), 1013);
        EXPECT_EQ(GSV_AAGP_AddUser(100, "bad\tid", 6, "root"), 1013);
        EXPECT_EQ(GSV_AAGP_AddUser(100, "ab", 2, "ab"), 1013);
        EXPECT_EQ(GSV_AAGP_ProcessAAGP(nullptr, 3, "root"), 1012);
        EXPECT_EQ(GSV_AAGP_ProcessAAGP("<AAGP/>", 0, "root"), 1012);
        EXPECT_EQ(GSV_AAGP_ProcessAAGP("<AAGP><", 7, "root"), 1100);
        EXPECT_EQ(GSV_AAGP_ProcessAAGP("<AAGP></AAGP>", 13, "op1"), 1013);
        char *text = nullptr;
        int length = 0;
        EXPECT_EQ(GSV_AAGP_ListAAGP(nullptr, &length, "root"), 1012);
        EXPECT_EQ(GSV_AAGP_ListAAGP(&text, &length, "op1"), 1013);
        ASSERT_EQ(GSV_AAGP_ListAAGP(&text, &length, "root"), 1000);
        EXPECT_NE(std::string(text, static_cast<size_t>(length)).find("<ID>op1</ID>\n<ASSIGN>OP</ASSIGN>"),
                  std::string::npos);
        free(text);
        char stamp[32], when[64];
        EXPECT_EQ(GSV_AAGP_GetLastUpdateTime(stamp, 0, when, sizeof when), 1012);
        EXPECT_EQ(GSV_AAGP_GetLastUpdateTime(stamp, sizeof stamp, nullptr, sizeof when), 1012);
        EXPECT_EQ(GSV_AAGP_GetLastUpdateTime(stamp, sizeof stamp, when, sizeof when), 1000);
        EXPECT_STREQ(stamp, "20100101000000GMT");
        // After the profile is deleted every call answers as unavailable.
        GSV_AAGP_DeleteProfile();
        EXPECT_EQ(GSV_CheckAAGPaccessAuthorization("root", "SIAPI", "FileObj"), 7);
        EXPECT_EQ(GSV_AAGP_AddUser(100, "u", 1, "root"), 1200);
        EXPECT_EQ(GSV_AAGP_ListAAGP(&text, &length, "root"), 1200);
        EXPECT_EQ(GSV_AAGP_GetLastUpdateTime(stamp, sizeof stamp, when, sizeof when), 1200);
    });
}

// No library call precedes the threads, so they compete over the first use, which a process that
// had already run other tests could not show. Thread 0 only checks, thread 1 also adds users, and
// thread 2 also submits policy text and lists the result.
TEST(GsvInterface, ConcurrentFirstCallsAndUseClean) {
    IN_FRESH_PROCESS({
        std::atomic<int> wrong{0};
        std::vector<std::thread> threads;
        for (int t = 0; t < 3; ++t)
            threads.emplace_back([&, t] {
                for (int i = 0; i < 100; ++i) {
                    // The answer must stay 0 while the other threads change the profile.
                    // Mismatches go into an atomic counter that is compared once, after all
                    // threads have joined.
                    if (GSV_CheckAAGPaccessAuthorization("nobody", "SIAPI", "AttrList") != 0) ++wrong;
                    if (t == 1) {
                        // Ids run from c0 to c99 without repeats, because adding an existing user
                        // gives 1202 and would be counted as wrong.
                        std::string id = "c" + std::to_string(i);
                        if (GSV_AAGP_AddUser(100, id.c_str(), static_cast<int>(id.size()), "root") != 1000) ++wrong;
                    }
                    // Runs at i = 0, 10, up to 90, so ten updates are spread among the checks.
                    if (t == 2 && i % 10 == 0) {
                        const char xml[] = "<AAGP><AAGROUP><GROUPNAME>Extra</GROUPNAME><CLI>X</CLI></AAGROUP></AAGP>";
                        if (GSV_AAGP_ProcessAAGP(xml, static_cast<int>(strlen(xml)), "root") != 1000) ++wrong;
                        // Each successful listing hands over a buffer that the caller must free.
                        // Starting from null keeps the free harmless if no buffer was set.
                        char *text = nullptr;
                        int n = 0;
                        if (GSV_AAGP_ListAAGP(&text, &n, "root") != 1000) ++wrong;
                        free(text);
                        char stamp[32], when[64];
                        // The status is not counted; the call is here to read the time while other
                        // threads update.
                        GSV_AAGP_GetLastUpdateTime(stamp, sizeof stamp, when, sizeof when);
                    }
                }
            });
        for (auto &t : threads) t.join();
        EXPECT_EQ(wrong.load(), 0);
    });
}

// The comparison is exact: names in the order of /etc/passwd, each followed by a newline, as awk
// prints them. The caller frees the list.
TEST(GsvInterface, SuperUsersAreTheUidZeroNames) {
    char *list = GSV_GetUnixRootUserList();
    ASSERT_NE(list, nullptr);
    EXPECT_EQ(std::string(list), shell("awk -F: '$3 == 0 {print $1}' /etc/passwd"));
    free(list);
}

TEST(GsvInterface, SelfTestRequestRunsTheIdentityManagersSelfTest) {
    // The key file and all three variables must be in place before GSV_GetAAGP, the call that sets
    // off the self-test. The stream writing the key is a temporary, so the file is closed by the
    // end of its statement.
    IN_FRESH_PROCESS({
        std::string dir = ::testing::TempDir() + "gsv_imtest_" + std::to_string(getpid());
        ASSERT_EQ(mkdir(dir.c_str(), 0700), 0);
        std::ofstream(dir + "/gmac.key") << "00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff";
        setenv("CRY_GMAC_KEY_FILE", (dir + "/gmac.key").c_str(), 1);
        setenv("GSV_IM_TEST", "y", 1);
        setenv("GSV_IM_TEST_LOG", (dir + "/imtest.log").c_str(), 1);
        GSV_GetAAGP(nullptr);
        std::ifstream in(dir + "/imtest.log");
        std::string first, last;
        int lines = 0;
        for (std::string l; std::getline(in, l); ++lines) {
            if (lines == 0) first = l;
            // Overwritten on every pass, so it ends up holding the log's final line.
            last = l;
        }
        EXPECT_EQ(lines, 45);
        EXPECT_EQ(first, "GSV Identity Manager Unit Test Begin " + std::string(82, '-'));
        EXPECT_EQ(last, "GSV Identity Manager Unit Test End " + std::string(87, '-'));
        for (const char *v : {"CRY_GMAC_KEY_FILE", "GSV_IM_TEST", "GSV_IM_TEST_LOG"}) unsetenv(v);
        EXPECT_EQ(system(("rm -rf '" + dir + "'").c_str()), 0);
    });
}

// With --noout and no schema, xmllint checks that the text is well-formed and prints no document.
TEST(GsvLibrary, DefaultPolicyIsValidXml) {
    const testsupport::ScratchDir dir(::testing::TempDir() + "gsv_default_policy_");
    const std::string path = dir / "policy.xml";
    // The unnamed stream closes at the semicolon, so the whole policy is on disk before xmllint
    // opens it.
    std::ofstream(path) << GSV_DEFAULT_AAGP;
    EXPECT_EQ(system(("xmllint --noout " + path).c_str()), 0);
}

// The sets must be equal, so a missing export fails as surely as an extra one. Adding or removing
// a public function means editing the expected list.
TEST(GsvLibrary, ExportsOnlyItsOwnNames) {
    // For defined symbols nm prints address, type and name, hence the third column.
    std::string names = shell("nm -D --defined-only " PROJECT_BINARY_DIR "/lib/libgsv.so | awk '{print $3}'");
    std::set<std::string> got;
    // Splits at newlines: "a\nbc\n" yields "a" from 0 to 1, then "bc" from 2 to 4, and the search
    // from 5 finds nothing and stops.
    for (size_t at = 0, nl; (nl = names.find('\n', at)) != std::string::npos; at = nl + 1)
        got.insert(names.substr(at, nl - at));
    // The entries starting with _Z are C++ names that encode parameter types, so changing one of
    // those signatures also changes the name expected here.
    std::set<std::string> expected = {
        "GSV_AAGP_AddUser", "GSV_AAGP_CheckAuthorization", "GSV_AAGP_GetAAGPversion", "GSV_AAGP_GetHandle",
        "GSV_AAGP_GetLastUpdateTime", "GSV_AAGP_ListAAGP", "GSV_AAGP_ProcessAAGP", "GSV_AAGP_ReleaseHandle",
        "GSV_AAGP_ResetHandle", "GSV_AAGP_SetHandleCallerID", "GSV_AAGP_SetHandleCategory",
        "GSV_AAGP_SetHandleService", "GSV_AAGP_SetHandleUserID", "GSV_CaseCompare", "GSV_CaseCompareASCII",
        "GSV_CaseCompareSize", "GSV_CaseCompareSizeASCII", "GSV_CheckAAGPaccessAuthorization",
        "GSV_ConvertASCIIToEBCDIC", "GSV_ConvertEBCDICToASCII", "GSV_ConvertToLower", "GSV_ConvertToUpper",
        "GSV_CreateAuditRecord", "GSV_DefaultPubKey", "GSV_DefaultPvtKey", "GSV_GetAAGP", "GSV_GetDefaultCodePage", "GSV_GetEnv", "GSV_GetGMTtimestamp",
        "GSV_GetObjTypeByProcess", "GSV_GetUnixRootUserList", "GSV_IM_ShutdownManager", "GSV_InitAccessAuthorizationGroupProfile",
        "GSV_SignMode", "GSV_IM_DIGEST_ALGORITHM_IN_EFFECT", "GSV_OwnProcessName", "GSV_OwnHostName", "GSV_OwnerProc",
        "GSV_IM_AddPermissionToEntity", "GSV_IM_AddPermitAuthorizedNames", "GSV_IM_ChangePermissionProperty",
        "GSV_IM_CheckPermissionAuthorized", "GSV_IM_CompatibilityProcessMode", "GSV_IM_CreateIdentityData",
        "GSV_IM_CreateMessageDigest", "GSV_IM_CreateSessionByEntity", "GSV_IM_CreateSessionByTransactionID",
        "GSV_IM_DeregisterEntity", "GSV_IM_EntityByTransactionID", "GSV_IM_GetAltSessionTransactionID",
        "GSV_IM_GetEntityDataType", "GSV_IM_GetIdentityDataParm", "GSV_IM_GetIdentityDataParmReference",
        "GSV_IM_GetIdentityVersion", "GSV_IM_GetSessionTransactionID", "GSV_IM_RegisterEntity",
        "GSV_IM_RegisterSession", "GSV_IM_ReleaseIdentityData", "GSV_IM_ReleasePermission",
        "GSV_IM_ReleaseSessionToken", "GSV_IM_RemovePermissionFromEntity", "GSV_IM_SetEntityMaxTokenSize",
        "GSV_IM_ShowTransaction", "GSV_IM_UpdateSQLwithSession", "GSV_IM_VerifyMessageDigest",
        "GSV_IM_UnitTest", "GSV_IM_InstallVerified", "runInstallVerify",
        "GSV_PrintI64", "GSV_ReadI64", "GSV_RemoveStringBlanks", "GSV_RemoveStringWhiteSpaces", "GSV_SetAuditBypass",
        "GSV_Set_DefaultCodepage", "GSV_TrimChars", "toupperASCII",
        "_Z23GSV_outputStatusMessagePKcS0_S0_S0_S0_S0_S0_", "_Z25GSV_outputAAGPOperMessage15AAGP_Status_MsgPKcS1_S1_",
        "_Z26GSV_outputXMLvalidationMsgPKc18XML_Validation_MsgS0_S0_S0_"};
    // Sanitizer builds add their runtime's entry points; only names of this library count.
    std::set<std::string> ours;
    // Searching backwards from position 0 tests for a prefix. Every _Z name counts as the
    // library's own, so a stray C++ symbol breaks the equality below.
    for (const std::string &n : got)
        if (n.rfind("GSV_", 0) == 0 || n.rfind("_Z", 0) == 0 || n == "toupperASCII" || n == "runInstallVerify")
            ours.insert(n);
    EXPECT_EQ(ours, expected);
    for (const std::string &n : got) {
        // A leftover name passes only if it contains "san" or starts with two underscores. A plain
        // helper name that became visible would fail and be printed.
        if (!ours.count(n)) {
            EXPECT_TRUE(n.find("san") != std::string::npos || n.rfind("__", 0) == 0) << n;
        }
    }
}

} // namespace
