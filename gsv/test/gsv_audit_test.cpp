/*
 * Checks how identity data stores and prints its texts, and how audit records are built from it.
 * The plain tests work on GSV_IdentityData directly. The tests on the GsvAudit fixture fill a
 * GSV_IM_AuditInfo, pass it with a status to GSV_CreateAuditRecord and read the JSON back from the
 * file that AUDIT_LOG_FILE names, through the jq program. The log variable, the bypass switch and
 * the trace target belong to the whole process, so each has to be put back after use.
 */
#include "gsv_audit.h"
#include "gsv_identitydata.h"
#include "scratch_dir.h"
#include "ywn.h"

#include "fresh_process.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <sys/wait.h>
#include <unistd.h>

namespace {

// The filter and the path are pasted between single quotes for the shell, so neither may hold a
// single quote. Errors from jq are folded into the result, so a bad filter or a missing file shows
// up as a text that does not match. With -c each result is one compact line, which is why expected
// values end in a newline.
std::string jqOf(const std::string &filter, const std::string &file) {
    std::string cmd = "jq -c '" + filter + "' '" + file + "' 2>&1";
    FILE *p = popen(cmd.c_str(), "r");
    std::string out;
    char buf[4096];
    // fread may return a short block, so the count is what gets appended, and a count of zero ends
    // the loop.
    for (size_t n; (n = fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
    pclose(p);
    return out;
}

// Gives each audit test a log file of its own in a scratch directory, with the bypass off.
class GsvAudit : public ::testing::Test {
protected:
    // The directory must exist before the path is built from it, and the variable must be set
    // before the first audit call of the test.
    void SetUp() override {
        scratch_ = testsupport::ScratchDir("gsv_audit_");
        path_ = scratch_ / "audit.log";
        setenv("AUDIT_LOG_FILE", path_.c_str(), 1);
        GSV_SetAuditBypass(0);
    }
    // The variable goes first, so that it does not name a file in a directory that is gone.
    void TearDown() override {
        unsetenv("AUDIT_LOG_FILE");
        scratch_.remove();
    }
    // select(true) lets every record through, so the answer has one line for each record in the
    // log. A comparison with a single line therefore also fails when a second record was written.
    std::string last(const std::string &filter) { return jqOf("select(true) | " + filter, path_); }
    // A log that was not created fails to open and counts as 0 lines, the same as an empty one.
    size_t lines() {
        std::ifstream in(path_);
        size_t n = 0;
        for (std::string l; std::getline(in, l);) ++n;
        return n;
    }
    testsupport::ScratchDir scratch_;
    std::string path_;
};

// Follows one 2048-byte pool to its last byte. "a[1]" is stored as "a(1)" and takes 5 bytes, four
// characters and a terminator.
TEST(GsvIdentityData, PoolBracketsAndOwnAllocations) {
    GSV_IdentityData d;
    EXPECT_EQ(d.setDataParm(GSV_IM_DataParm_EntityName, "a[1]", 0, 1), 0);
    const char *t = nullptr;
    EXPECT_EQ(d.getDataParm(GSV_IM_DataParm_EntityName, &t), 4u);
    EXPECT_STREQ(t, "a(1)");
    // Refused calls return 5 and must leave the pool alone: an empty text, two ids that take no
    // text here, and id 19. The pool still stands at 5 bytes afterwards.
    EXPECT_EQ(d.setDataParm(GSV_IM_DataParm_EntityName, "", 0, 1), 5);
    EXPECT_EQ(d.setDataParm(GSV_IM_DataParm_EntityType, "x", 0, 1), 5);
    EXPECT_EQ(d.setDataParm(GSV_IM_DataParm_ExpireInterval, "x", 0, 1), 5);
    EXPECT_EQ(d.setDataParm(static_cast<GSV_IM_Data_Parm_t>(19), "x", 0, 1), 5);
    EXPECT_EQ(d.getPoolUsed(), 5u);
    // Exactly the room left does not fit (its terminator needs one byte more).
    std::string big(2048 - 5, 'b');
    // 2043 characters need 2044 bytes and only 2043 are left. The call still succeeds, but neither
    // the pool nor the set list grows, because the text gets an allocation of its own.
    EXPECT_EQ(d.setDataParm(GSV_IM_DataParm_Domain, big.c_str(), 0, 1), 0);
    EXPECT_EQ(d.getPoolUsed(), 5u);
    EXPECT_EQ(d.getSetListCount(), 1);
    std::string fits(2048 - 6, 'c');
    // 2042 characters and a terminator are exactly the 2043 bytes left, so the pool ends at 2048
    // and the list gains its second entry.
    EXPECT_EQ(d.setDataParm(GSV_IM_DataParm_HostSrcTgt, fits.c_str(), 0, 1), 0);
    EXPECT_EQ(d.getPoolUsed(), 2048u);
    EXPECT_EQ(d.getSetListCount(), 2);
    // Setting again keeps the old text where a caller may still point.
    const char *before = nullptr;
    d.getDataParm(GSV_IM_DataParm_Domain, &before);
    // The pool is full by now, so the new text has to live outside it, as the old one does.
    EXPECT_EQ(d.setDataParm(GSV_IM_DataParm_Domain, "other", 0, 1), 0);
    EXPECT_EQ(before[0], 'b');
    // t still points at the entity name from above, so the null below shows that an unset
    // parameter overwrites the caller's pointer.
    EXPECT_EQ(d.getDataParm(GSV_IM_DataParm_Object, &t), 0u);
    EXPECT_EQ(t, nullptr);
    d.setTransactionID(-1);
    // The display form adds the 64-bit pattern in hex, and -1 has all 64 bits set, hence sixteen F
    // digits.
    EXPECT_STREQ(d.getTransactionIDdispStr(), "-1(FFFFFFFFFFFFFFFF)");
    EXPECT_STREQ(d.getTransactionIDstr(), "-1");
}

// The name and the token length are looked for as well as the missing secret, since an empty trace
// would pass the last check alone.
TEST(GsvIdentityData, PrintSelfShowsTokensByLengthOnly) {
    const testsupport::ScratchDir dir(::testing::TempDir() + "gsv_printself_");
    const std::string path = dir / "trace.log";
    std::remove(path.c_str());
    GSV_IdentityData d;
    d.setDataParm(GSV_IM_DataParm_EntityName, "user1", 0, 1);
    d.setDataParm(GSV_IM_DataParm_Token, "SECRETTOKEN", 0, 1);
    // Both token texts begin with SECRET, so one search covers the two of them.
    d.setDataParm(GSV_IM_DataParm_AltToken, "SECRETALT", 0, 1);
    ASSERT_EQ(TRC1_Set(("CONTENTS > " + path).c_str()), 0);
    d.printSelf();
    // Tracing is put back before the file is read and before an expectation can fail.
    TRC1_Restore();
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    EXPECT_NE(s.str().find("<user1>"), std::string::npos) << s.str();
    EXPECT_NE(s.str().find("GSV_IM_DataParm_Token       length 11"), std::string::npos) << s.str();
    EXPECT_EQ(s.str().find("SECRET"), std::string::npos) << s.str();
}

// Runs one subject and one related entity through a table of statuses and record indexes, and
// compares the whole record for each row that is written.
TEST_F(GsvAudit, StatusesAndContextsChooseRowsAndParameters) {
    IN_FRESH_PROCESS({
        GSV_IdentityData subject, related;
        subject.setDataParm(GSV_IM_DataParm_EntityName, "alice", 0, 1);
        subject.setDataParm(GSV_IM_DataParm_NameSrcTgt, "node1", 0, 1);
        subject.setDataParm(GSV_IM_DataParm_HostSrcTgt, "host1", 0, 1);
        subject.setDataParm(GSV_IM_DataParm_PortSrcTgt, "1918", 0, 1);
        subject.setDataParm(GSV_IM_DataParm_CDMIDSrcTgt, "HVSAgent", 0, 1);
        subject.setDataParm(GSV_IM_DataParm_SysIDSrcTgt, "sys1", 0, 1);
        subject.setDataParm(GSV_IM_DataParm_AddrSrcTgt, "10.0.0.1", 0, 1);
        subject.setTransactionID(77);
        related.setDataParm(GSV_IM_DataParm_SysIDSrcTgt, "sys2", 0, 1);
        related.setDataParm(GSV_IM_DataParm_PortSrcTgt, "15001", 0, 1);
        struct Case {
            int status;
            // Zero leaves the choice to the status, as 2037 gives GSVA0041. Another index names
            // the row, and the status decides whether that row is written: 22 is written under
            // 2009 but not under 2000.
            int index;
            // False passes a null pointer. Status 2002 is still written then, while 2000 with
            // index 20 is not.
            bool context;
            const char *key;  // null: nothing written
            // The result repeats the status, except that 1024 is written as 0.
            int result;
            // t1 to t5 are the values of text1 to text5, so the message shows which field lands in
            // which place. A question mark stands where no value was available.
            const char *message;
        } cases[] = {
            {1024, 0, true, "GSVA0040", 0, "Process  Identity Manager user t2 authorization allowed. Transaction ID t1 type t3 operation t4 target t5."},
            {2037, 0, true, "GSVA0041", 2037, "Process  Identity Manager user t2 authorization denied. Transaction ID t1 type t3 operation t4 target t5."},
            {2000, 17, true, "GSVA0017", 2000, "Process  Application Encryption Verification Procedure failed - Status t1. Authorization Verification and Extended Auditing disabled."},
            {2000, 45, true, "GSVA0045", 2000, "Process  Identity Manager authorization denied. Permission has expired for t1 seconds. Instrumented expiration interval is t2 seconds."},
            {2000, 20, true, "GSVA0020", 2000, "Process  Identity Manager entity t1 name t2 transaction ID t3 registration successful."},
            {2000, 22, true, nullptr, 0, nullptr},
            {2009, 22, true, "GSVA0022", 2009, "Process  Identity Manager entity t1 name t2 transaction ID t3 deregistration failed."},
            {2009, 43, true, "GSVA0043", 2009, "Process  Identity Manager authorization denied. Transaction ID t1 unregistered."},
            {2008, 26, true, "GSVA0026", 2008, "Process  Identity Manager add permission to transaction ID t1 failed. Duplicate permission."},
            {2030, 29, true, "GSVA0029", 2030, "Process  Identity Manager remove permission failed. Permission unrelated to transaction ID t1."},
            {2030, 15, true, nullptr, 0, nullptr},
            {2008, 47, true, nullptr, 0, nullptr},
            {2000, 20, false, nullptr, 0, nullptr},
            {2007, 0, true, "GSVA0009", 2007, "Process  Identity Manager register transaction t1 failed with status -5."},
            {2025, 0, true, "GSVA0008", 2025, "Process  Identity Manager alternate session token registration failed for transaction t1 token ?."},
            {2031, 0, true, "GSVA0002", 2031, "Process  Identity Manager creating session token authentication signature failed with status -5 using GCM method."},
            {2034, 0, true, "GSVA0011", 2034, "Process  Identity Manager permission data authentication verification failed with status -5 using GCM method."},
            {2040, 0, true, "GSVA0014", 2040, "Process  Identity Manager transaction ID t1 total instrumentation size t2 exceeded maxmum supported SQL statement size 8000."},
            {2001, 0, true, nullptr, 0, nullptr},
            {2002, 0, false, "GSVA0001", 2002, "Process  Identity Manager initialization unsuccessful."},
            {2020, 0, false, "GSVA0007", 2020, "Process  Identity Manager unable to create unique transaction ID. Retry count ? exhaused."},
        };
        for (const Case &c : cases) {
            // Starting from no file makes the line count, and whatever jq prints, belong to this
            // case alone.
            std::remove(path_.c_str());
            GSV_IM_AuditInfo info;
            // Fields that are not set below, such as objectName, have to be null or zero.
            memset(&info, 0, sizeof info);
            info.entity = &subject;
            info.related = &related;
            info.recordIndex = c.index;
            info.method = "GCM";
            info.text1 = "t1";
            info.text2 = "t2";
            info.text3 = "t3";
            info.text4 = "t4";
            info.text5 = "t5";
            // Comes back in the messages that quote a status, such as GSVA0009.
            info.detailStatus = -5;
            GSV_CreateAuditRecord(c.status, c.context ? &info : nullptr);
            std::string label = std::to_string(c.status) + "/" + std::to_string(c.index);
            if (!c.key) {
                EXPECT_EQ(lines(), 0u) << label;
                continue;
            }
            // Stops here if the count is wrong, as the comparisons below expect the output of a
            // single record.
            ASSERT_EQ(lines(), 1u) << label;
            EXPECT_EQ(last(".messageId"), std::string("\"") + c.key + "\"\n") << label;
            EXPECT_EQ(last(".result"), std::to_string(c.result) + "\n") << label;
            EXPECT_EQ(last(".message"), std::string("\"") + c.message + "\"\n") << label;
            EXPECT_EQ(last(".component + \"|\" + .operationName + \"|\" + .objectType + \"|\" + .flags"),
                      "\"GSV|Identity Manager|VantrelEnteprisePortalServer|0x8000000000000000\"\n");
            if (c.context) {
                // The user and the source come from the subject, 77 is its transaction ID, and
                // sys2 is the system ID of the related entity.
                EXPECT_EQ(last("[.userId, .runAsUser, .correlation, .sourceSystem, .sourceAddress, .targetSystem]"),
                          "[\"alice\",\"alice\",77,\"sys1\",\"10.0.0.1\",\"sys2\"]\n")
                    << label;
                // Ports are stored as text but written as numbers. jq keeps the order of the keys,
                // so this also fixes the order in which they are written.
                EXPECT_EQ(last(".attributes"),
                          "{\"sourceName\":\"node1\",\"sourceType\":\"USER\",\"sourceHost\":\"host1\","
                          "\"targetSystem\":\"sys2\",\"sourceKind\":5,\"sourcePort\":1918,\"targetKind\":3,"
                          "\"targetPort\":15001,\"recordVersion\":1}\n")
                    << label;
            } else {
                // Without a context the user is a fixed text and the correlation is -1. jq gives
                // null for a field that is absent.
                EXPECT_EQ(last("[.userId, .runAsUser, .correlation, .attributes]"),
                          "[\"User ID Unspecified\",null,-1,{\"recordVersion\":1}]\n");
            }
        }
    });
}

// No transaction ID is set on the subject, and the record then carries -1. The 2000-character name
// is cut to 1023 in all three places where it appears.
TEST_F(GsvAudit, ObjectNameIsCutAndZeroIdHasNoCorrelation) {
    GSV_IdentityData subject;
    subject.setEntityType(GSV_IM_Entity_ENTITY, 0);
    std::string name(2000, 'o');
    GSV_IM_AuditInfo info;
    memset(&info, 0, sizeof info);
    info.entity = &subject;
    info.objectName = name.c_str();
    info.text1 = "x";
    GSV_CreateAuditRecord(2035, &info);
    EXPECT_EQ(last(".objectName | length"), "1023\n");
    EXPECT_EQ(last(".attributes.objectName | length"), "1023\n");
    EXPECT_EQ(last(".attributes.resourceName | length"), "1023\n");
    EXPECT_EQ(last(".attributes.sourceType"), "\"MonitoringSituation\"\n");
    EXPECT_EQ(last("[.correlation, .userId, .messageId]"), "[-1,\"User ID Unspecified\",\"GSVA0042\"]\n");
}

TEST_F(GsvAudit, UnsupportedIndexIsTracedAndDropped) {
    const testsupport::ScratchDir dir(::testing::TempDir() + "gsv_audit_trace_");
    const std::string path = dir / "trace.log";
    std::remove(path.c_str());
    GSV_IM_AuditInfo info;
    memset(&info, 0, sizeof info);
    info.recordIndex = 22;
    ASSERT_EQ(TRC1_Set(("ERROR > " + path).c_str()), 0);
    // Row 22 exists but does not go with status 2000, so it is dropped with an error line in the
    // trace. Index 99 below is dropped without one.
    GSV_CreateAuditRecord(2000, &info);
    info.recordIndex = 99;
    GSV_CreateAuditRecord(2000, &info);
    TRC1_Restore();
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    EXPECT_NE(s.str().find("***GSV Audit input parameter unsupported. Status 2000 imAPI 22"), std::string::npos);
    EXPECT_EQ(s.str().find("imAPI 99"), std::string::npos);
    EXPECT_EQ(lines(), 0u);
}

TEST_F(GsvAudit, BypassWritesNothing) {
    GSV_SetAuditBypass(1);
    for (int status : {1024, 2002, 2027, 2037}) GSV_CreateAuditRecord(status, nullptr);
    GSV_SetAuditBypass(0);
    EXPECT_EQ(lines(), 0u);
    // The same status was silent under the bypass, so this record shows that the switch, and not
    // the status, held it back.
    GSV_CreateAuditRecord(2027, nullptr);
    EXPECT_EQ(lines(), 1u);
}

} // namespace
