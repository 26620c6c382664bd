/*
 * Checks how the audit module binds its library at run time and what reaches the audit file, plus
 * the library loader beneath it. The Audit fixture gives each test a new folder, points
 * AUDIT_LOG_FILE and AGENT_LIB_DIR at test locations and resets the binding, because the binding
 * result is process-wide and would otherwise carry over. Tests then bind, write records and read
 * the file back, either by counting lines or through the external jq program. The variant
 * libraries each leave out one function, so partial bindings can be told apart by status and
 * function pointers.
 */
#include "auditlog.h"
#include "childprocess.h"
#include "scratch_dir.h"
#include "utilities.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

namespace {

const std::string kLibDir = PROJECT_BINARY_DIR "/lib";
const std::string kVariantDir = PROJECT_BINARY_DIR "/lib/yopops-test";

// A file that cannot be opened gives an empty list, so the case with no library can expect 0 lines
// without the file existing.
std::vector<std::string> readLines(const std::string &path) {
    std::vector<std::string> lines;
    std::ifstream in(path);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

// jq's compact output for the filter over the file; jq judges the JSON on its own.
std::string jq(const std::string &filter, const std::string &file) {
    SpawnOptions o;
    o.argv = {"jq", "-c", filter, file};
    o.stdoutMode = StdioMode::Pipe;
    SpawnResult r = ChildProcess::spawn(o);
    // Failures come back as text instead of output, so the caller's comparison fails and shows the
    // reason.
    if (!r.ok()) return r.errorText;
    std::string out;
    // The pipe is drained before the wait: a child blocked on a full pipe would never exit, and
    // waiting first could hang.
    ChildProcess::readAll(r.stdoutFd.get(), out);
    ChildStatus s = ChildProcess::wait(r.pid);
    return s.state == ChildStatus::State::Exited && s.exitCode == 0 ? out : "jq: " + s.text();
}

bool exists(const std::string &path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0;
}

class Audit : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(exists(kLibDir + "/libyopops.so") && exists(kVariantDir + "/libyopops_nonew.so") &&
                    exists(kVariantDir + "/libyopops_nobulk.so"))
            << "build the targets yopops, yopops_nonew and yopops_nobulk first";
        // mkdtemp replaces the X characters in place, so the template must be a writable array,
        // not a string literal.
        char tmpl[] = "/tmp/auditlog_test.XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
        file_ = dir_ + "/audit.log";
        setenv("AUDIT_LOG_FILE", file_.c_str(), 1);
        setenv("AGENT_LIB_DIR", kLibDir.c_str(), 1);
        // The reset returns auditRegistrationStatus to 0, the "not tried yet" state that
        // NewAuditRecordBindsWhenNotTriedYet asserts at its start.
        AuditLog::resetForTest();
    }
    void TearDown() override {
        AuditLog::resetForTest();
        unsetenv("AUDIT_LOG_FILE");
        unsetenv("AGENT_LIB_DIR");
        // rmdir removes only an empty folder, so the log file has to go first.
        std::remove(file_.c_str());
        rmdir(dir_.c_str());
    }
    std::string dir_;
    std::string file_;
};

TEST_F(Audit, LifeCycleRecordsCarryTheirTwentyArguments) {
    AuditLog::registerAuditLibrary();
    ASSERT_EQ(auditRegistrationStatus, 1);
    // The quotes in the product name check the escaping: the file must hold valid JSON, and
    // objectName must come back with its quotes intact.
    AuditLog::writeLifeCycleRecord(AuditLog::LifeCycle::Start, "cdpagent_app", "Product \"X\"");
    AuditLog::writeLifeCycleRecord(AuditLog::LifeCycle::Stop, "cdpagent_app", "Product \"X\"");
    const std::string common =
        "\"eventType\":36,\"eventLevel\":6000,\"component\":\"cdpagent_app\",\"result\":0,"
        "\"userId\":null,";
    const std::string tail =
        "\"objectType\":\"HVSAgent\",\"objectName\":\"Product \\\"X\\\"\",\"sourceSystem\":null,"
        "\"sourceAddress\":null,\"targetSystem\":null,\"targetAddress\":null,\"runAsUser\":\"\","
        "\"flags\":\"0x8010000000000080\",\"correlation\":-1,";
    // The time changes on each run and is deleted before comparing. jq prints one line per record,
    // so the exact text also proves the order Start, Stop and that no third record exists.
    EXPECT_EQ(jq("del(.time)", file_),
              "{\"kind\":\"event\"," + common +
                  "\"messageId\":\"ZRB9000I\",\"operationType\":\"Start\","
                  "\"operationName\":\"Start-up\"," + tail +
                  "\"message\":\"The agent has successfully completed startup processing.\"}\n"
                  "{\"kind\":\"event\"," + common +
                  "\"messageId\":\"ZRB9001I\",\"operationType\":\"Stop\","
                  "\"operationName\":\"Shutdown\"," + tail +
                  "\"message\":\"The agent is shutting down.\"}\n");
}

// Binds each library form in turn within one process. A missing bulk function still counts as a
// whole binding with status 1, while a missing newAuditRecord gives -1 and also leaves the bulk
// pointer null.
TEST_F(Audit, BindingOfEachLibraryForm) {
    struct Case {
        const char *what;
        std::string library; // "" : the audit library by its own name, through AGENT_LIB_DIR
        int status;
        bool recordFn, newFn, bulkFn;
        size_t lifeCycleLines;
    } cases[] = {
        {"whole library", "", 1, true, true, true, 2},
        {"without AuditRecordBulkLoad", kVariantDir + "/libyopops_nobulk.so", 1, true, true, false, 2},
        // Status -1, yet the agent's own records still go through Audit_Record_V1.
        {"without newAuditRecord", kVariantDir + "/libyopops_nonew.so", -1, true, false, false, 2},
        {"library absent", "libyopops_absent_for_test.so", -1, false, false, false, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // Removing the old file makes the line count belong to this case alone; the reset then
        // lets the next registration bind again, which a process otherwise does once.
        std::remove(file_.c_str());
        AuditLog::resetForTest(c.library.empty() ? nullptr : c.library.c_str());
        AuditLog::registerAuditLibrary();
        EXPECT_EQ(auditRegistrationStatus, c.status);
        EXPECT_EQ(pAudit_Record_V1 != nullptr, c.recordFn);
        EXPECT_EQ(pNewAuditRecord != nullptr, c.newFn);
        EXPECT_EQ(pAuditRecordBulkLoad != nullptr, c.bulkFn);
        AuditLog::writeLifeCycleRecord(AuditLog::LifeCycle::Start, "app", "prod");
        AuditLog::writeLifeCycleRecord(AuditLog::LifeCycle::Stop, "app", "prod");
        // Counted before the record object below is used, since its own line would add to the
        // total.
        EXPECT_EQ(readLines(file_).size(), c.lifeCycleLines);

        // The record-object API answers only for a whole binding.
        AuditRecord *rec = nullptr;
        int32_t rc = AuditLog::newAuditRecord(&rec);
        if (c.status == 1) {
            ASSERT_EQ(rc, 0);
            EXPECT_EQ(AuditLog::setAuditRecordProperty(rec, "who", "me", PROPVALUE_STRING, -1, 0), 0);
            EXPECT_EQ(AuditLog::releaseAuditRecord(rec), 0);
            // The filter skips the two life-cycle lines, which are events, and leaves the one
            // record with its single property.
            EXPECT_EQ(jq("select(.kind == \"record\") | .properties", file_), "{\"who\":\"me\"}\n");
        } else {
            EXPECT_EQ(rc, -1);
            EXPECT_EQ(rec, nullptr);
            // After a failed binding there is no record to pass, so these calls show that the
            // wrappers answer -1 instead of calling through null function pointers.
            EXPECT_EQ(AuditLog::setAuditRecordProperty(nullptr, "who", "me", PROPVALUE_STRING, -1, 0), -1);
            EXPECT_EQ(AuditLog::releaseAuditRecord(nullptr), -1);
        }
    }
}

TEST_F(Audit, AFailedBindingIsNeverRetried) {
    AuditLog::resetForTest("libyopops_absent_for_test.so");
    AuditLog::registerAuditLibrary();
    ASSERT_EQ(auditRegistrationStatus, -1);
    // Even with the library now reachable under the name asked for, nothing changes.
    setenv("AGENT_LIB_DIR", kVariantDir.c_str(), 1);
    AuditLog::registerAuditLibrary();
    // newAuditRecord can start a binding by itself, so it is tried as well as the explicit
    // registration; both must keep the first result.
    AuditRecord *rec = nullptr;
    EXPECT_EQ(AuditLog::newAuditRecord(&rec), -1);
    EXPECT_EQ(auditRegistrationStatus, -1);
    EXPECT_EQ(pAudit_Record_V1, nullptr);
}

TEST_F(Audit, NewAuditRecordBindsWhenNotTriedYet) {
    ASSERT_EQ(auditRegistrationStatus, 0);
    AuditRecord *rec = nullptr;
    // No registerAuditLibrary call comes before this: asking for a record does the binding, and
    // the status moves from 0 to 1.
    ASSERT_EQ(AuditLog::newAuditRecord(&rec), 0);
    EXPECT_EQ(auditRegistrationStatus, 1);
    EXPECT_EQ(AuditLog::releaseAuditRecord(rec), 0);
}

TEST_F(Audit, WithoutTheAuditFileNothingIsWritten) {
    unsetenv("AUDIT_LOG_FILE");
    AuditLog::registerAuditLibrary();
    // Binding does not depend on the audit file: the status is 1 and the write is simply without
    // effect.
    ASSERT_EQ(auditRegistrationStatus, 1);
    AuditLog::writeLifeCycleRecord(AuditLog::LifeCycle::Start, "app", "prod");
    EXPECT_FALSE(exists(file_));
}

TEST(Utilities, LoadLibraryLooksInTheAgentLibraryFolderFirst) {
    const testsupport::ScratchDir scratch("/tmp/utilities_test.");
    const std::string dir = scratch.path();
    // A file that is not a library, found in AGENT_LIB_DIR: its own error is reported.
    const std::string broken = dir + "/libbroken_for_test.so";
    // The temporary stream is closed at the end of this statement, so the text is on disk before
    // the load is tried.
    std::ofstream(broken) << "not a library";

    setenv("AGENT_LIB_DIR", kVariantDir.c_str(), 1);
    void *h = Utilities::loadLibrary("libyopops_nobulk.so");
    ASSERT_NE(h, nullptr) << Utilities::getLoadMsg();
    EXPECT_NE(Utilities::getLibSymbol(h, "Audit_Record_V1"), nullptr);
    // A missing symbol gives null and leaves the handle usable, which is how an optional function
    // can be probed.
    EXPECT_EQ(Utilities::getLibSymbol(h, "AuditRecordBulkLoad"), nullptr);
    EXPECT_EQ(Utilities::getLibSymbol(h, "newAuditRecord_not_there"), nullptr);
    EXPECT_EQ(Utilities::getLibSymbol(nullptr, "x"), nullptr);

    setenv("AGENT_LIB_DIR", dir.c_str(), 1);
    // Not in the folder: the loader's own search still finds a system library.
    EXPECT_NE(Utilities::loadLibrary("libm.so.6"), nullptr) << Utilities::getLoadMsg();
    EXPECT_EQ(Utilities::loadLibrary("libbroken_for_test.so"), nullptr);
    // The message must hold the full path in the folder, not just the library name; an error from
    // a later general search would hide the real cause.
    EXPECT_NE(std::string(Utilities::getLoadMsg()).find(broken), std::string::npos);
    EXPECT_EQ(Utilities::loadLibrary("libno_such_library_for_test.so"), nullptr);
    EXPECT_NE(std::string(Utilities::getLoadMsg()).find("libno_such_library_for_test.so"),
              std::string::npos);
    // The check above already fetched the message, and fetching clears it, so a second read gives
    // an empty string.
    EXPECT_STREQ(Utilities::getLoadMsg(), "") << "the message is read once";
    EXPECT_EQ(Utilities::loadLibrary(nullptr), nullptr);

    unsetenv("AGENT_LIB_DIR");
}

} // namespace
