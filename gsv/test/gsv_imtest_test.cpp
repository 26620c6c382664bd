// Tests of the identity manager's self-test and the installation verification: the log of a
// passing run, where the log goes, the registry left as found, audit records off while it
// runs, the verification's audit row without a key and its bypass.  The verification runs once
// per process: its tests run in a process of their own.
#include "gsv.h"
#include "gsv_idmanager.h"
#include "ywn.h"

#include "fresh_process.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>
#include "scratch_dir.h"

namespace {

std::string logText(const std::string &path) {
    std::ifstream in(path);
    return std::string((std::istreambuf_iterator<char>(in)), {});
}

std::vector<std::string> linesOf(const std::string &path) {
    std::ifstream in(path);
    std::vector<std::string> lines;
    for (std::string l; std::getline(in, l);) lines.push_back(l);
    return lines;
}

class SelfTest : public ::testing::Test {
protected:
    void SetUp() override {
        scratch_ = testsupport::ScratchDir("gsv_imtest_test_");
        dir_ = scratch_.path();
        std::ofstream(dir_ + "/gmac.key") << "00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff";
        setenv("CRY_GMAC_KEY_FILE", (dir_ + "/gmac.key").c_str(), 1);
        audit_ = dir_ + "/audit.log";
        setenv("AUDIT_LOG_FILE", audit_.c_str(), 1);
        char here[4096];
        ASSERT_NE(getcwd(here, sizeof here), nullptr);
        cwd_ = here;
    }
    void TearDown() override {
        // Tests run the self-test in the folder they remove: the next test starts where this began.
        ASSERT_EQ(chdir(cwd_.c_str()), 0);
        TRC1_Restore();
        for (const char *v : {"CRY_GMAC_KEY_FILE", "AUDIT_LOG_FILE", "BRENLOWHOME", "GSV_IM_INSTALL_VERIFY_BYPASS"})
            unsetenv(v);
        scratch_.remove();
    }
    testsupport::ScratchDir scratch_;
    std::string dir_, audit_, cwd_;
};

TEST_F(SelfTest, APassingRunWritesItsLinesAndLeavesNoRegistration) {
    GSV_IdentificationManager *m = GSV_GetManager();
    ASSERT_NE(m, nullptr);
    const int before = m->registeredCount(); // other tests' registrations in this process
    std::string log = dir_ + "/unit.log";
    ASSERT_EQ(GSV_IM_UnitTest(log.c_str(), 0), 0);
    EXPECT_EQ(m->registeredCount(), before);
    std::vector<std::string> lines = linesOf(log);
    ASSERT_EQ(lines.size(), 45u) << logText(log);
    EXPECT_EQ(lines[0], "GSV Identity Manager Unit Test Begin " + std::string(82, '-'));
    EXPECT_EQ(lines[1], "Open GSV Unit Test log file <" + log + "> errno 0.");
    EXPECT_EQ(lines[3], "GSV_IM_GetIdentityVersion() --- Major 1 Minor 0");
    EXPECT_EQ(lines[4], "GSV_IM_GetEntityDataType()  --- Entity Type 1");
    // The parameter lines: the name's head brought to 71 characters, the length, the value.
    EXPECT_EQ(lines[5].substr(0, 71), "GSV_IM_GetIdentityDataParm (GSV_IM_DataParm_EntityName) " + std::string(15, '-'));
    EXPECT_EQ(lines[5].substr(71), " 0007 vtadmin");
    EXPECT_EQ(lines[15].substr(71), " 0000 ");
    EXPECT_NE(lines[17].find("TransactionID is "), std::string::npos);
    EXPECT_EQ(lines[21], "GSV_IM_GetSessionTransactionID() successful.");
    EXPECT_EQ(lines[22].rfind("GSV_IM_UpdateSQLwithSession() successful. Output SQL ", 0), 0u);
    EXPECT_EQ(lines[43], "Authorization TransactionID " + lines[37].substr(31, lines[37].size() - 32) +
                             " deregester successful.");
    EXPECT_EQ(lines[44], "GSV Identity Manager Unit Test End " + std::string(87, '-'));
    // No line holds a token (their Base64 begins with the encoded "{").
    EXPECT_EQ(logText(log).find("eyJ"), std::string::npos);
    // Audit records are off while it runs, on again after.
    EXPECT_EQ(logText(audit_), "");
    int64_t id = 0;
    int32_t status = 0;
    GSV_IM_IdentityData_t d = GSV_IM_CreateIdentityData(1, "after", nullptr, nullptr, nullptr, nullptr, nullptr,
                                                        nullptr, nullptr, nullptr, nullptr, 0, &status);
    GSV_IM_RegisterEntity(d, &id, &status);
    EXPECT_EQ(status, 2000);
    EXPECT_NE(logText(audit_).find("GSVA0020"), std::string::npos);
    GSV_IM_DeregisterEntity(id, &status);
    GSV_IM_ReleaseIdentityData(d);
}

TEST_F(SelfTest, TheLogGoesToTheGivenPathTheInstallationOrTheCurrentDirectory) {
    // A path is cut to its first 255 characters.
    std::string longPath = dir_ + "/" + std::string(255, 'x');
    EXPECT_EQ(GSV_IM_UnitTest(longPath.c_str(), 0), 0);
    EXPECT_EQ(linesOf(longPath.substr(0, 255)).size(), 45u);
    // The installation's logs folder.
    ASSERT_EQ(mkdir((dir_ + "/logs").c_str(), 0700), 0);
    setenv("BRENLOWHOME", dir_.c_str(), 1);
    EXPECT_EQ(GSV_IM_UnitTest(nullptr, 0), 0);
    EXPECT_EQ(linesOf(dir_ + "/logs/testgsv.log").size(), 45u);
    // Neither: the current directory.
    unsetenv("BRENLOWHOME");
    char here[4096];
    ASSERT_NE(getcwd(here, sizeof here), nullptr);
    ASSERT_EQ(mkdir((dir_ + "/cwd").c_str(), 0700), 0);
    ASSERT_EQ(chdir((dir_ + "/cwd").c_str()), 0);
    int rc = GSV_IM_UnitTest("", 0);
    std::vector<std::string> lines = linesOf("testgsv.log");
    ASSERT_EQ(chdir(here), 0);
    EXPECT_EQ(rc, 0);
    ASSERT_EQ(lines.size(), 45u);
    EXPECT_EQ(lines[1], "Open GSV Unit Test log file <./testgsv.log> errno 0.");
}

TEST_F(SelfTest, VerificationModeWritesOnlyToTheDetailTrace) {
    std::string trace = dir_ + "/trace.log";
    // Without the detail class: nothing, and no file.
    ASSERT_EQ(TRC1_Set(("ERROR > " + trace).c_str()), 0);
    ASSERT_EQ(chdir(dir_.c_str()), 0);
    EXPECT_EQ(GSV_IM_UnitTest("ignored.log", 1), 0);
    EXPECT_EQ(logText(trace).find("*GSVVLOG"), std::string::npos);
    EXPECT_NE(access((dir_ + "/ignored.log").c_str(), F_OK), 0);
    // With it: the 45 lines, and the result under the contents class; with every class on,
    // no line holds a token.
    TRC1_Restore();
    ASSERT_EQ(TRC1_Set(("ALL > " + trace).c_str()), 0);
    EXPECT_EQ(GSV_IM_UnitTest(nullptr, 2), 0);
    TRC1_Restore();
    std::string text = logText(trace);
    size_t n = 0;
    for (size_t at = 0; (at = text.find("*GSVVLOG ", at)) != std::string::npos; ++at) ++n;
    EXPECT_EQ(n, 46u) << text; // 45 lines and "Verification RC = 0"
    EXPECT_NE(text.find("*GSVVLOG Open GSV Unit Test log file <> errno "), std::string::npos);
    EXPECT_NE(text.find("*GSVVLOG Verification RC = 0"), std::string::npos);
    EXPECT_EQ(text.find("eyJ"), std::string::npos);
    // A log file that cannot be opened leaves the lines to the trace.
    ASSERT_EQ(TRC1_Set(("DETAIL > " + trace).c_str()), 0);
    std::string missing = dir_ + "/no/such/folder.log";
    EXPECT_EQ(GSV_IM_UnitTest(missing.c_str(), 0), 0);
    TRC1_Restore();
    EXPECT_NE(logText(trace).find("*GSVVLOG Open GSV Unit Test log file <" + missing + "> errno 2."), std::string::npos);
}

TEST_F(SelfTest, InstallationVerifiedOncePerProcess) {
    IN_FRESH_PROCESS({
        std::string trace = dir_ + "/trace.log";
        ASSERT_EQ(TRC1_Set(("CONTENTS > " + trace).c_str()), 0);
        EXPECT_EQ(GSV_IM_InstallVerified(), 1);
        EXPECT_EQ(GSV_IM_InstallVerified(), 1);
        TRC1_Restore();
        std::string text = logText(trace);
        size_t first = text.find("*GSV-INFO: Installation Verification Successful.");
        EXPECT_NE(first, std::string::npos) << text;
        EXPECT_EQ(text.find("*GSV-INFO: Installation Verification", first + 1), std::string::npos);
        EXPECT_EQ(logText(audit_), "");
    });
}

// Without a GMAC key the first token cannot be made: -6, audit row 19, not verified.
TEST_F(SelfTest, WithoutAKeyTheVerificationFailsWithItsRow) {
    IN_FRESH_PROCESS({
        unsetenv("CRY_GMAC_KEY_FILE");
        EXPECT_EQ(GSV_IM_UnitTest(nullptr, 1), -6);
        EXPECT_EQ(GSV_IM_InstallVerified(), 0);
        std::string audit = logText(audit_);
        EXPECT_NE(audit.find("GSVA0019"), std::string::npos) << audit;
        EXPECT_NE(audit.find("Status -6 key file unavailable!"), std::string::npos) << audit;
        // The registration A made before the failure stays, as after any failed action.
        EXPECT_GE(GSV_GetManager()->registeredCount(), 1);
    });
}

TEST_F(SelfTest, TheBypassCountsAFailedVerificationAsVerified) {
    IN_FRESH_PROCESS({
        unsetenv("CRY_GMAC_KEY_FILE");
        setenv("GSV_IM_INSTALL_VERIFY_BYPASS", "yes", 1);
        EXPECT_EQ(GSV_IM_InstallVerified(), 1);
        EXPECT_NE(logText(audit_).find("GSVA0019"), std::string::npos);
    });
}

// Runs beside other threads' registrations: none of theirs is touched, each run passes.
TEST_F(SelfTest, RunsBesideOtherThreads) {
    const int before = GSV_GetManager()->registeredCount();
    std::atomic<int> failed{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&failed, t] {
            for (int i = 0; i < 3; ++i) {
                if (t % 2 == 0) {
                    if (GSV_IM_UnitTest(nullptr, 1) != 0) ++failed;
                    continue;
                }
                int32_t status = 0;
                int64_t id = 0;
                GSV_IM_IdentityData_t d = GSV_IM_CreateIdentityData(1, "other", "n", nullptr, "h", nullptr, nullptr,
                                                                    nullptr, nullptr, nullptr, nullptr, 0, &status);
                GSV_IM_RegisterEntity(d, &id, &status);
                char *token = GSV_IM_CreateSessionByTransactionID(id, nullptr, &status);
                if (!token) ++failed;
                GSV_IM_ReleaseSessionToken(token);
                GSV_IM_DeregisterEntity(id, &status);
                if (status != 2000) ++failed;
                GSV_IM_ReleaseIdentityData(d);
            }
        });
    for (auto &t : threads) t.join();
    EXPECT_EQ(failed.load(), 0);
    EXPECT_EQ(GSV_GetManager()->registeredCount(), before);
}

} // namespace
