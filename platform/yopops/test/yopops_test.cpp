/*
 * Checks the audit functions by calling them and then reading back the log file they write, mostly
 * through the external jq program, which must be on the PATH. The AuditFile fixture gives each
 * test its own directory and points AUDIT_LOG_FILE at a log in it. Tests change that variable
 * between calls and expect the next call to follow it, so it is process-wide shared state and
 * these tests cannot run in parallel threads. Two tests fork children that write to the same log
 * and report back through their exit status, after which the parent judges the file.
 */
#include "yopops.h"

#include <gtest/gtest.h>

#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

// A missing file gives an empty string, which suits its use in failure messages.
std::string readFile(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// A last line without a newline still counts as a line, so a cut-off record shows up in the
// counts. A missing file gives no lines.
std::vector<std::string> readLines(const std::string &path) {
    std::vector<std::string> lines;
    std::ifstream in(path, std::ios::binary);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

// Runs jq with the filter over the file (one JSON value per line); its output, or
// "jq failed" when jq rejects the input.  jq is the independent judge of the JSON.
std::string jq(const std::string &filter, const std::string &file) {
    // The filter and path sit inside single quotes for the shell, so neither may contain one.
    // Error output is merged into the result so that a failed comparison shows what jq complained
    // about.
    std::string cmd = "jq -c -e '" + filter + "' '" + file + "' 2>&1";
    FILE *p = popen(cmd.c_str(), "r");
    if (!p) return "popen failed";
    std::string out;
    char buf[4096];
    for (size_t n; (n = fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
    int status = pclose(p);
    // With -e, jq also exits non-zero when its last output is null or false, or when there is no
    // output. A filter must therefore end in a truthy value, for example an array around fields
    // that may be null.
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return "jq failed: " + out;
    return out;
}

class AuditFile : public ::testing::Test {
protected:
    // The path is only chosen here and the log does not exist yet, so a test can prove that
    // nothing was written by finding no file.
    void SetUp() override {
        char tmpl[] = "/tmp/yopops_test.XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
        path_ = dir_ + "/audit.log";
        setenv("AUDIT_LOG_FILE", path_.c_str(), 1);
    }
    // rmdir removes only an empty directory, so a test that makes files other than the log must
    // delete them itself.
    void TearDown() override {
        unsetenv("AUDIT_LOG_FILE");
        std::remove(path_.c_str());
        rmdir(dir_.c_str());
    }
    std::string dir_;
    std::string path_;
};

// Sends one ordinary event in which only the format and its single insert vary. The format may use
// at most one %s, and a null insert goes only with a format that has none.
int lifeCycleLike(const char *format, const char *insert) {
    return Audit_Record_V1(36, 6000, "cdpagent", 0, nullptr, "ZRB9002I", "Execute",
                           "Automation Command", format, "HVSAgent", "Product", nullptr, nullptr,
                           nullptr, nullptr, "", 0x8010000000000080ull, -1, nullptr, nullptr,
                           insert);
}

TEST_F(AuditFile, EventRecordCarriesEveryFixedArgumentAndTheFormattedMessage) {
    ASSERT_EQ(Audit_Record_V1(35, 4000, "XFR", 7, "user1", "XFRA0001", "Set",
                              "Dynamic Tracing Change", "cmd \"%s=%s\" by %s, rc %d", "objtype",
                              "TRC1", "srcsys", "srcaddr", "tgtsys", "tgtaddr", "runas",
                              0x8000000000000000ull, INT64_C(42), nullptr, nullptr, "VAR", "val",
                              "user1", -3),
              YOPOPS_OK);
    // The time changes with each run and is checked separately below. jq keeps the order of the
    // keys, so this comparison also fixes the order of the fields. The flags are expected as a hex
    // string of 16 digits, while the correlation is a plain number.
    EXPECT_EQ(jq("del(.time)", path_),
              "{\"kind\":\"event\",\"eventType\":35,\"eventLevel\":4000,\"component\":\"XFR\","
              "\"result\":7,\"userId\":\"user1\",\"messageId\":\"XFRA0001\","
              "\"operationType\":\"Set\",\"operationName\":\"Dynamic Tracing Change\","
              "\"objectType\":\"objtype\",\"objectName\":\"TRC1\",\"sourceSystem\":\"srcsys\","
              "\"sourceAddress\":\"srcaddr\",\"targetSystem\":\"tgtsys\","
              "\"targetAddress\":\"tgtaddr\",\"runAsUser\":\"runas\","
              "\"flags\":\"0x8000000000000000\",\"correlation\":42,"
              "\"message\":\"cmd \\\"VAR=val\\\" by user1, rc -3\"}\n");
    // jq prints the string with its quotes and a newline, so the pattern includes both. The time
    // must be UTC with exactly three digits of milliseconds.
    std::string time = jq(".time", path_);
    EXPECT_TRUE(std::regex_match(time, std::regex("\"\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\d\\.\\d{3}Z\"\n")))
        << time;
}

TEST_F(AuditFile, NullTextsBecomeNullAndNullFormatAnEmptyMessage) {
    ASSERT_EQ(Audit_Record_V1(36, 6000, nullptr, 0, nullptr, nullptr, nullptr, nullptr, nullptr,
                              nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, 0, -1,
                              nullptr, nullptr),
              YOPOPS_OK);
    EXPECT_EQ(jq("[.component, .userId, .messageId, .runAsUser, .message, .flags, .correlation]",
                 path_),
              "[null,null,null,null,\"\",\"0x0000000000000000\",-1]\n");
}

TEST_F(AuditFile, EveryTextIsEscapedSoThatAJsonReaderGetsItBack) {
    // Valid UTF-8 comes back unchanged, and each byte that is not part of a valid sequence becomes
    // one U+FFFD (ef bf bd). The truncated e2 82 thus gives two replacements and the encoded
    // surrogate ed a0 80 gives three. The control case passes its length of 6: three letters and
    // three control bytes.
    struct Case {
        std::string in;
        std::string out; // as jq gives it back
    } cases[] = {
        {"plain", "plain"},
        {"quote \" and backslash \\", "quote \" and backslash \\"},
        {"line\nbreak\rcr\ttab", "line\nbreak\rcr\ttab"},
        {std::string("ctl\x01\x1f\x7f", 6), std::string("ctl\x01\x1f\x7f", 6)},
        {"utf8 \xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80", "utf8 \xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80"},
        {"bad \xff byte", "bad \xef\xbf\xbd byte"},
        {"overlong \xc0\xaf", "overlong \xef\xbf\xbd\xef\xbf\xbd"},
        {"cut \xe2\x82", "cut \xef\xbf\xbd\xef\xbf\xbd"},
        {"surrogate \xed\xa0\x80", "surrogate \xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd"},
    };
    for (const Case &c : cases) {
        // Starts each case with no file, so that the output of jq below belongs to one record
        // only.
        std::remove(path_.c_str());
        // The text goes in as message insert and as a plain field.
        ASSERT_EQ(Audit_Record_V1(36, 6000, "app", 0, c.in.c_str(), "ID", "op", "name", "<%s>",
                                  "type", c.in.c_str(), nullptr, nullptr, nullptr, nullptr, "", 0,
                                  -1, nullptr, nullptr, c.in.c_str()),
                  YOPOPS_OK);
        // jq -j writes the decoded texts raw, so the comparison is on the texts themselves.
        std::string cmd = "jq -j '.userId, \"|\", .objectName, \"|\", .message' '" + path_ + "'";
        FILE *p = popen(cmd.c_str(), "r");
        ASSERT_NE(p, nullptr);
        std::string out;
        char buf[512];
        for (size_t n; (n = fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
        ASSERT_EQ(pclose(p), 0) << c.in << " gave " << readFile(path_);
        EXPECT_EQ(out, c.out + "|" + c.out + "|<" + c.out + ">") << readFile(path_);
    }
}

TEST_F(AuditFile, WithoutTheVariableNothingIsWritten) {
    // An unset variable and an empty one both turn logging off, and the caller still gets success.
    unsetenv("AUDIT_LOG_FILE");
    EXPECT_EQ(lifeCycleLike("text %s", "x"), YOPOPS_OK);
    setenv("AUDIT_LOG_FILE", "", 1);
    EXPECT_EQ(lifeCycleLike("text %s", "x"), YOPOPS_OK);
    struct stat st;
    EXPECT_NE(stat(path_.c_str(), &st), 0);
}

TEST_F(AuditFile, AFileThatCannotBeOpenedIsReported) {
    setenv("AUDIT_LOG_FILE", dir_.c_str(), 1); // a directory
    EXPECT_EQ(lifeCycleLike("x", nullptr), YOPOPS_EIO);
    // Missing parent directories are not created; the call fails just as it does for a directory.
    std::string missing = dir_ + "/no/such/dir/audit.log";
    setenv("AUDIT_LOG_FILE", missing.c_str(), 1);
    EXPECT_EQ(lifeCycleLike("x", nullptr), YOPOPS_EIO);
}

TEST_F(AuditFile, ConcurrentWritersInSeveralProcessesLeaveWholeLines) {
    // 4 processes, 4 threads and 50 records make 800 lines of more than 3000 bytes. All must end
    // up in this one file, since only it is counted.
    constexpr int kProcesses = 4, kThreads = 4, kRecords = 50;
    const std::string big(3000, 'x'); // several records exceed a pipe-sized write
    std::vector<pid_t> children;
    for (int p = 0; p < kProcesses; ++p) {
        pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            // The threads start after the fork, so the child begins with a single thread and
            // contention arises both within and between processes.
            std::vector<std::thread> threads;
            // The thread takes its own copy of t, because the loop changes it while earlier
            // threads run. p can be shared, as it no longer changes in this child.
            for (int t = 0; t < kThreads; ++t)
                threads.emplace_back([&, t] {
                    for (int r = 0; r < kRecords; ++r) {
                        std::string insert = std::to_string(p) + "/" + std::to_string(t) + "/" +
                                             std::to_string(r) + "/" + big;
                        // The result is not checked here; a lost record shows up in the line count
                        // of the parent.
                        lifeCycleLike("%s", insert.c_str());
                    }
                });
            for (auto &th : threads) th.join();
            // Leaves without returning into the test framework, which would otherwise run TearDown
            // in the child and delete the log under the other writers. The join above is needed
            // because _exit ends any thread still running.
            _exit(0);
        }
        children.push_back(pid);
    }
    for (pid_t pid : children) {
        int status = 0;
        ASSERT_EQ(waitpid(pid, &status, 0), pid);
        ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
    std::vector<std::string> lines = readLines(path_);
    ASSERT_EQ(lines.size(), size_t(kProcesses * kThreads * kRecords));
    // Every line is one whole record: jq reads each, and every message is complete.
    std::string counted = jq("select(.message | endswith(\"/" + big + "\")) | 1", path_);
    EXPECT_EQ(counted.size(), size_t(2 * kProcesses * kThreads * kRecords)); // "1\n" per line
}

TEST_F(AuditFile, RecordObjectKeepsPropertiesInOrderAndWritesThemOnRelease) {
    AuditRecord *rec = nullptr;
    ASSERT_EQ(newAuditRecord(&rec), YOPOPS_OK);
    ASSERT_NE(rec, nullptr);
    int32_t i32 = -5;
    int64_t i64 = INT64_MIN;
    uint64_t u64 = UINT64_MAX;
    // For strings, a length of -1 takes the text up to its terminating null, while a length of 3
    // further down takes only "abc" from "abcdef".
    EXPECT_EQ(setAuditRecordProperty(rec, "text", "first", PROPVALUE_STRING, -1, 0), YOPOPS_OK);
    EXPECT_EQ(setAuditRecordProperty(rec, "i32", &i32, PROPVALUE_INT32, 0, 0), YOPOPS_OK);
    EXPECT_EQ(setAuditRecordProperty(rec, "i64", &i64, PROPVALUE_INT64, 0, 0), YOPOPS_OK);
    EXPECT_EQ(setAuditRecordProperty(rec, "u64", &u64, PROPVALUE_UINT64, 0, 0), YOPOPS_OK);
    EXPECT_EQ(setAuditRecordProperty(rec, "part", "abcdef", PROPVALUE_STRING, 3, 0), YOPOPS_OK);
    // A null string is a valid value and is written as JSON null, unlike a null pointer for a
    // number, which is refused.
    EXPECT_EQ(setAuditRecordProperty(rec, "none", nullptr, PROPVALUE_STRING, -1, 0), YOPOPS_OK);
    // Setting a name again replaces its value but keeps its first position: "text" stays ahead of
    // "i32" in the expected line.
    EXPECT_EQ(setAuditRecordProperty(rec, "text", "se\"cond", PROPVALUE_STRING, -1, 0), YOPOPS_OK);
    struct stat st;
    EXPECT_NE(stat(path_.c_str(), &st), 0) << "nothing is written before the release";
    EXPECT_EQ(releaseAuditRecord(rec), YOPOPS_OK);
    // jq reads numbers as doubles, so the 64-bit values are checked in the line itself.
    ASSERT_NE(jq(".", path_).rfind("jq failed", 0), 0u);
    std::vector<std::string> lines = readLines(path_);
    ASSERT_EQ(lines.size(), 1u);
    // The pattern matches only when the time is the first key. Otherwise the line stays as it is
    // and the comparison fails, so the position of the time is checked too.
    EXPECT_EQ(std::regex_replace(lines[0], std::regex("^\\{\"time\":\"[^\"]*\","), "{"),
              "{\"kind\":\"record\",\"properties\":{\"text\":\"se\\\"cond\",\"i32\":-5,"
              "\"i64\":-9223372036854775808,\"u64\":18446744073709551615,\"part\":\"abc\","
              "\"none\":null}}");
}

TEST_F(AuditFile, RecordObjectRefusesMissingArguments) {
    EXPECT_EQ(newAuditRecord(nullptr), YOPOPS_EINVAL);
    AuditRecord *rec = nullptr;
    ASSERT_EQ(newAuditRecord(&rec), YOPOPS_OK);
    int32_t v = 1;
    EXPECT_EQ(setAuditRecordProperty(nullptr, "a", &v, PROPVALUE_INT32, 0, 0), YOPOPS_EINVAL);
    EXPECT_EQ(setAuditRecordProperty(rec, nullptr, &v, PROPVALUE_INT32, 0, 0), YOPOPS_EINVAL);
    EXPECT_EQ(setAuditRecordProperty(rec, "", &v, PROPVALUE_INT32, 0, 0), YOPOPS_EINVAL);
    EXPECT_EQ(setAuditRecordProperty(rec, "a", nullptr, PROPVALUE_INT32, 0, 0), YOPOPS_EINVAL);
    // -1 is the only negative length shown to be accepted; -2 is refused.
    EXPECT_EQ(setAuditRecordProperty(rec, "a", "x", PROPVALUE_STRING, -2, 0), YOPOPS_EINVAL);
    EXPECT_EQ(setAuditRecordProperty(rec, "a", &v, static_cast<PROPVALUETYPE>(99), 0, 0),
              YOPOPS_EINVAL);
    EXPECT_EQ(releaseAuditRecord(nullptr), YOPOPS_EINVAL);
    // The refused calls leave the record usable and add nothing to it, so its release writes an
    // empty set of properties.
    EXPECT_EQ(releaseAuditRecord(rec), YOPOPS_OK);
    EXPECT_EQ(jq("del(.time)", path_), "{\"kind\":\"record\",\"properties\":{}}\n");
}

TEST_F(AuditFile, BulkLoadWritesThePairsInOrder) {
    const char *names[] = {"user", "action", "empty"};
    const char *values[] = {"bob", "line\nbreak", nullptr};
    ASSERT_EQ(AuditRecordBulkLoad(names, values, 3, 0x8010000000000080ull, 1), YOPOPS_OK);
    EXPECT_EQ(jq("del(.time)", path_),
              "{\"kind\":\"bulk\",\"flags\":\"0x8010000000000080\",\"option\":1,"
              "\"properties\":{\"user\":\"bob\",\"action\":\"line\\nbreak\",\"empty\":null}}\n");
    // A null name is refused although a null value was accepted above. The valid pair before it
    // must not be written either, which the final count of one line confirms.
    const char *withNull[] = {"a", nullptr};
    EXPECT_EQ(AuditRecordBulkLoad(withNull, values, 2, 0, 1), YOPOPS_EINVAL);
    EXPECT_EQ(AuditRecordBulkLoad(nullptr, nullptr, 1, 0, 1), YOPOPS_EINVAL);
    EXPECT_EQ(AuditRecordBulkLoad(names, values, -1, 0, 1), YOPOPS_EINVAL);
    EXPECT_EQ(readLines(path_).size(), 1u);
}

} // namespace

namespace {
TEST_F(AuditFile, AttributeRecordWritesItsSetFields) {
    Audit_EventAttributes_V1 a;
    // Zeroing the struct marks every member as not set: null texts and zero numbers are left out
    // of the output.
    memset(&a, 0, sizeof a);
    a.sourceName = "node1";
    a.sourceType = "USER";
    a.localHost = "host\"1";
    a.sourceKind = 7;
    a.sourcePort = 1918;
    a.targetSystem = "sys2";
    a.objectName = "obj";
    a.resourceName = "obj";
    a.recordVersion = 1;
    ASSERT_EQ(Audit_Record_V1(32, 4000, "GSV", 0, "u", "GSVA0020", "Add", "Identity Manager", "m",
                              "t", nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, 0, -1, &a,
                              nullptr),
              YOPOPS_OK);
    // The output order is fixed and does not follow the assignments above: texts come first, then
    // numbers, so sourceKind follows resourceName. Equal values are not merged, as the two "obj"
    // entries show.
    EXPECT_EQ(jq(".attributes", path_),
              "{\"sourceName\":\"node1\",\"sourceType\":\"USER\",\"localHost\":\"host\\\"1\","
              "\"targetSystem\":\"sys2\",\"objectName\":\"obj\",\"resourceName\":\"obj\","
              "\"sourceKind\":7,\"sourcePort\":1918,\"recordVersion\":1}\n");
}

TEST_F(AuditFile, WithoutAttributeRecordNoAttributesAppear) {
    ASSERT_EQ(lifeCycleLike("x", nullptr), YOPOPS_OK);
    // Without attributes the key is absent altogether, rather than present with null.
    EXPECT_EQ(jq("has(\"attributes\") | not", path_), "true\n");
}

// A file the disk refuses (RLIMIT_FSIZE stands in for a full disk): the records are lost, the
// file keeps only whole lines, and the first record written again follows a "gap" line with
// the count.  Run in a child, whose limit the test's process does not share.
TEST_F(AuditFile, RecordsLostOnAFullDiskLeaveAGapLineAndNoHalfLine) {
    // Written before the fork so that the file size is known and the limit can be set relative to
    // it.
    ASSERT_EQ(lifeCycleLike("first %s", "record"), YOPOPS_OK);
    struct stat st;
    ASSERT_EQ(stat(path_.c_str(), &st), 0);
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        // The default action of SIGXFSZ would kill the child. With the signal ignored, the write
        // fails with an error that the call can report.
        signal(SIGXFSZ, SIG_IGN);
        // Room for part of the next record only: its write is cut short.  The soft limit
        // alone, which the process may raise again.
        struct rlimit limit;
        getrlimit(RLIMIT_FSIZE, &limit);
        // Holds the earlier soft limit despite its name, to be restored once the losses have been
        // counted.
        const rlim_t hard = limit.rlim_cur;
        limit.rlim_cur = static_cast<rlim_t>(st.st_size + 40);
        if (setrlimit(RLIMIT_FSIZE, &limit) != 0) _exit(5);
        int failed = 0;
        // Adds 1 for each call that returns YOPOPS_EIO, so all three must fail. The losses and the
        // later success happen in the same process, which lets the gap line report them together.
        for (int i = 0; i < 3; ++i) failed += lifeCycleLike("lost %s", "record") == YOPOPS_EIO;
        if (failed != 3) _exit(2);
        limit.rlim_cur = hard;
        if (setrlimit(RLIMIT_FSIZE, &limit) != 0) _exit(3);
        // Each failing step has its own exit code, from 2 to 5, so the status seen by the parent
        // tells which one it was.
        _exit(lifeCycleLike("after %s", "space") == YOPOPS_OK ? 0 : 4);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status)) << status;
    ASSERT_EQ(WEXITSTATUS(status), 0);
    // Fields that a line lacks read as null: the gap line has no message and the events have no
    // lost count. Exactly three lines in this order show that the cut-off write left nothing
    // behind and that the gap comes before the new record.
    EXPECT_EQ(jq("[.kind, .message, .lost] | tostring", path_),
              "\"[\\\"event\\\",\\\"first record\\\",null]\"\n"
              "\"[\\\"gap\\\",null,3]\"\n"
              "\"[\\\"event\\\",\\\"after space\\\",null]\"\n");
}

// The audit file is kept within AUDIT_LOG_MAXBYTES: a record that would pass it moves the file
// to NAME.1 and starts a new one.
TEST_F(AuditFile, TheFileIsKeptWithinItsBound) {
    setenv("AUDIT_LOG_MAXBYTES", "4096", 1);
    const std::string big(1000, 'b');
    // At about 1400 bytes each, two records take 2800 bytes and a third would reach 4200, past the
    // bound of 4096, so the file has to be moved several times during the 12 calls.
    for (int i = 0; i < 12; ++i) ASSERT_EQ(lifeCycleLike("%s", big.c_str()), YOPOPS_OK);
    // TearDown unsets only AUDIT_LOG_FILE, so without this the bound would also apply to later
    // tests in the same process.
    unsetenv("AUDIT_LOG_MAXBYTES");
    struct stat now, older;
    ASSERT_EQ(stat(path_.c_str(), &now), 0);
    ASSERT_EQ(stat((path_ + ".1").c_str(), &older), 0);
    EXPECT_LE(now.st_size, 4096);
    EXPECT_LE(older.st_size, 4096);
    EXPECT_GT(older.st_size, 2000); // two whole records of about 1400 bytes
    // Only the current file and the one moved last are counted. With two records in each that
    // makes 4, the least accepted below; the older ones need not survive.
    const size_t kept = readLines(path_).size() + readLines(path_ + ".1").size();
    EXPECT_GE(kept, 4u);
    // TearDown does not know this file, and its rmdir would fail while the file is there.
    std::remove((path_ + ".1").c_str());
}

} // namespace
