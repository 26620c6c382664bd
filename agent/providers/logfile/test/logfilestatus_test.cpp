// The log engine's status groups over record blocks made by hand, byte by byte at the
// records' offsets, and handed out by an engine of the test's own.
#include "logfilestatus.h"

#include "logengine.h"
#include "logmonitor_test_util.h"
#include "metadata.h"
#include "startup.h"
#include "ywn.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace logtest {

namespace {

// The blocks the fake engine hands out; freed by the test.
std::vector<unsigned char> fileBlock, regExBlock;
// Each test sets the counts together with the blocks, since the fakes hand out both as they stand
// at the call. A count must not exceed the records its block holds.
unsigned fileCount = 0, regExCount = 0;
int freedFile = 0, freedRegEx = 0;

// Leaves both outputs unset and returns 99 unless asked for version 1, so a caller asking for
// another record layout gets no rows. The regex fake below holds its caller to version 0 in the
// same way.
int fakeFileStatus(void *, int version, unsigned *count, WPAP_MonitoredFileInfo_01 **records) {
    if (version != 1) return 99;
    *count = fileCount;
    *records = reinterpret_cast<WPAP_MonitoredFileInfo_01 *>(fileBlock.data());
    return 0;
}
// Counts the call and clears the caller's pointer. The memory stays with fileBlock, so a test can
// collect again from the same block.
void fakeFreeFile(WPAP_MonitoredFileInfo_01 **records) {
    ++freedFile;
    *records = nullptr;
}
int fakeRegEx(void *, int version, unsigned *count, WPAP_LogFileRegExStatistics_00 **records) {
    if (version != 0) return 99;
    *count = regExCount;
    *records = reinterpret_cast<WPAP_LogFileRegExStatistics_00 *>(regExBlock.data());
    return 0;
}
void fakeFreeRegEx(WPAP_LogFileRegExStatistics_00 **records) {
    ++freedRegEx;
    *records = nullptr;
}

// Copies the bytes of the value, so the offset needs no alignment for T. Nothing checks bounds:
// the block must already reach offset + sizeof(T). Callers name T where the width matters, as in
// put<int32_t>, because a bare literal would take its own type.
template <typename T> void put(std::vector<unsigned char> &block, size_t offset, T value) {
    memcpy(block.data() + offset, &value, sizeof value);
}
// Stores the address and not the characters, as the engine's records do, so the text must outlive
// the collection. String literals do, and a null pointer is stored as a null field.
void putText(std::vector<unsigned char> &block, size_t offset, const char *text) {
    put(block, offset, reinterpret_cast<uintptr_t>(text));
}

// Builds metadata that defines just the first count entries of the table, each at its own 8-byte
// row offset. The caller owns the result. Passing a shorter table is how a test leaves columns
// undefined.
AttributeGroupMeta *metaWithColumns(const char *group, const StatusColumn *table, int count) {
    auto *meta = new AttributeGroupMeta("YZF", group);
    List attributes;
    for (int i = 0; i < count; ++i) {
        auto *attribute = new AttributeMeta();
        attribute->setName(strdup(table[i].columnName));
        attribute->setRowOffset(i * 8);
        attributes.add(attribute);
    }
    meta->updateColumns(&attributes);
    return meta;
}

std::string cell(ResultsManager &group, int row, const char *attribute) {
    group.acquireResultsLock();
    ListCursor rows = group.getResultInstanceListCursor();
    rows.setToFirst();
    for (int i = 0; i < row && rows.hasMoreElements(); ++i) rows.setToNext();
    std::string text = rows.hasMoreElements()
                           ? cellText(static_cast<ResultInstance *>(rows.getCurrentElement())->getMetric(attribute))
                           : "<no row>";
    group.releaseResultsLock();
    return text;
}

// Puts a log monitor group into the global class list and installs the fakes as the engine, so
// that collectData in the tests reads the hand-made blocks.
class LogStatusGroups : public ::testing::Test {
protected:
    void SetUp() override {
        queryClassList = new VYClientClassList();
        monitor_ = makeGroup("Lines", "m", {}, true);
        queryClassList->addClientClass(monitor_.get());
        LogEngineEntryPoints entries;
        entries.getMonitoredFileStatus = fakeFileStatus;
        entries.freeMonitoredFileInfo = fakeFreeFile;
        entries.getLogFileRegExStatistics = fakeRegEx;
        entries.freeLogFileRegexStatistics = fakeFreeRegEx;
        // The handle only has to be a valid address, as the fakes ignore it. It is a member so
        // that it lives until TearDown has replaced the engine.
        LogEngine::install(entries, &fakeHandle_);
    }
    // Takes things down so that nothing is left pointing at a dead object: the engine goes first,
    // then the group leaves the list before it is destroyed, and the list itself is deleted last
    // and its global cleared.
    void TearDown() override {
        LogEngine::install(LogEngineEntryPoints(), nullptr);
        queryClassList->removeClientClass(monitor_.get());
        monitor_.reset();
        delete queryClassList;
        queryClassList = nullptr;
    }

    int fakeHandle_ = 0;
    std::unique_ptr<LogMonitorQueryClass> monitor_;
};

// Gives each field a value that would show up wrong if it were read at another offset or width,
// then compares the cells as text.
TEST_F(LogStatusGroups, MonitoredFileRowsReadAtTheRecordOffsets) {
    std::unique_ptr<AttributeGroupMeta> meta(
        metaWithColumns("Log_File_Status", LogFileStatus::LFS_METRICS, LogFileStatus::LFS_METRIC_COUNT));
    LogFileStatus status("YZF", "Log_File_Status", meta.get());
    ASSERT_EQ(status.getMetricCount(), LogFileStatus::LFS_METRIC_COUNT);

    // One row per way of building Remote_Host. Marker 0 gives "N/A" even with host, port and user
    // present, and marker 1 does so when all three are empty. Otherwise the parts that exist are
    // joined: only a port gives ":2222", only a host gives "host", and all three give
    // "me@host:22".
    struct Remote {
        int32_t marker;
        const char *host, *port, *user;
        const char *shown;
    } remotes[] = {{0, "h", "22", "u", "N/A"},          {1, "", "", "", "N/A"},
                   {1, nullptr, "2222", nullptr, ":2222"}, {1, "host", nullptr, nullptr, "host"},
                   {1, "host", "22", "me", "me@host:22"}};
    fileCount = sizeof remotes / sizeof remotes[0];
    // Zero-filled first, so the fields not written below read as zero or null.
    fileBlock.assign(LogFileStatus::kRecordSize * fileCount, 0);
    for (unsigned i = 0; i < fileCount; ++i) {
        const size_t r = i * LogFileStatus::kRecordSize;
        put<int32_t>(fileBlock, r + 0, remotes[i].marker);
        putText(fileBlock, r + 8, "Lines");
        // Row 0 carries the text and the later rows a null pointer, so one collection covers both
        // the value and its "N/A" replacement.
        putText(fileBlock, r + 16, i == 0 ? "/var/log/a" : nullptr);
        putText(fileBlock, r + 24, nullptr);
        put<int32_t>(fileBlock, r + 32, 3);
        put<int32_t>(fileBlock, r + 36, 4);
        // Larger than 32 bits can hold, so the size cell is right only if the whole 64-bit field
        // is read.
        put<int64_t>(fileBlock, r + 40, 5000000000LL);
        // Row 0 has no modification time, which is shown as the fixed text "0000000000000001". The
        // other rows have a real time.
        put<int64_t>(fileBlock, r + 56, i == 0 ? 0 : 1700000000);
        // The three counters are 64 bits wide in the record but are shown as signed 32-bit
        // numbers. 0x100000005 loses its upper half and leaves 5, and 0xFFFFFFFF becomes -1
        // because all 32 remaining bits are set.
        put<int64_t>(fileBlock, r + 72, 0x100000005LL);        // low 32 bits: 5
        put<int64_t>(fileBlock, r + 80, 0xFFFFFFFFLL);         // low 32 bits: -1
        put<int64_t>(fileBlock, r + 88, 2147483648LL);         // low 32 bits: INT_MIN
        put<int64_t>(fileBlock, r + 96, 123);
        putText(fileBlock, r + 104, i == 0 ? "UTF-8" : nullptr);
        putText(fileBlock, r + 112, remotes[i].host);
        putText(fileBlock, r + 120, remotes[i].port);
        putText(fileBlock, r + 128, remotes[i].user);
    }
    // The counter is a global that other tests also raise, so it is reset just before the
    // collection being measured.
    freedFile = 0;
    status.collectData(nullptr);
    EXPECT_EQ(status.getResultInstanceCount(), static_cast<int>(fileCount));
    // The records are given back exactly once per collection, however many rows were made.
    EXPECT_EQ(freedFile, 1);
    EXPECT_EQ(cell(status, 0, "Table_Name"), "Lines");
    EXPECT_EQ(cell(status, 0, "File_Name"), "/var/log/a");
    EXPECT_EQ(cell(status, 1, "File_Name"), "N/A");
    EXPECT_EQ(cell(status, 0, "RegEx_Pattern"), "N/A");
    EXPECT_EQ(cell(status, 0, "File_Type"), "3");
    EXPECT_EQ(cell(status, 0, "File_Status"), "4");
    EXPECT_EQ(cell(status, 0, "Current_File_Size"), "5000000000");
    EXPECT_EQ(cell(status, 0, "Current_File_Position"), "123");
    EXPECT_EQ(cell(status, 0, "Num_Records_Matched"), "5");
    EXPECT_EQ(cell(status, 0, "Num_Records_Not_Matched"), "-1");
    EXPECT_EQ(cell(status, 0, "Num_Records_Processed"), "-2147483648");
    EXPECT_EQ(cell(status, 0, "Last_Modification_Time"), "0000000000000001");
    // Only the length is compared for a real time; the exact text is left open.
    EXPECT_EQ(cell(status, 1, "Last_Modification_Time").size(), 16u);
    EXPECT_EQ(cell(status, 0, "Codepage"), "UTF-8");
    EXPECT_EQ(cell(status, 1, "Codepage"), "Unknown");
    for (unsigned i = 0; i < fileCount; ++i) EXPECT_EQ(cell(status, i, "Remote_Host"), remotes[i].shown) << i;

    // No files: no rows.
    fileCount = 0;
    // The same object collects again, so this also shows that the five earlier rows are dropped
    // and not kept beside the new result.
    status.collectData(nullptr);
    EXPECT_EQ(status.getResultInstanceCount(), 0);
}

// Processor times arrive in ticks and are shown divided by 10000, rounded down. In the first case
// 25000000 / 50 is 500000 ticks, shown as 50, the total is shown as 2500, and a maximum of 39999
// as 3. A count of 0 gives an average of 0 without dividing, and 9999 ticks are still shown as 0.
TEST_F(LogStatusGroups, RegExRowsWithTicksInUnitsOfTenThousand) {
    std::unique_ptr<AttributeGroupMeta> meta(metaWithColumns(
        "Log_File_RegEx_Statistics", LogFileRegExStats::REGEX_METRICS, LogFileRegExStats::REGEX_METRIC_COUNT));
    LogFileRegExStats stats("YZF", "Log_File_RegEx_Statistics", meta.get());
    struct Case {
        int64_t total, count;
        int32_t maxTicks, minTicks;
        const char *average, *totalShown, *maxShown, *minShown;
    } cases[] = {{25000000, 50, 39999, 10000, "50", "2500", "3", "1"},
                 {25000000, 0, 0, 0, "0", "2500", "0", "0"},
                 {9999, 1, 9999, 9999, "0", "0", "0", "0"}};
    regExCount = sizeof cases / sizeof cases[0];
    regExBlock.assign(LogFileRegExStats::kRecordSize * regExCount, 0);
    for (unsigned i = 0; i < regExCount; ++i) {
        const size_t r = i * LogFileRegExStats::kRecordSize;
        putText(regExBlock, r + 8, "Line");
        putText(regExBlock, r + 16, "Lines");
        put<int32_t>(regExBlock, r + 24, 7);
        put<int32_t>(regExBlock, r + 32, 2);
        put<int64_t>(regExBlock, r + 40, cases[i].total);
        // This count is the divisor for the average, not the sum of the matched and unmatched
        // counts below. Those stay at 40 and 10 in each row, yet the second row must show an
        // average of 0.
        put<int64_t>(regExBlock, r + 48, cases[i].count);
        put<int64_t>(regExBlock, r + 56, 40);
        put<int64_t>(regExBlock, r + 64, 10);
        put<int64_t>(regExBlock, r + 72, 0);
        put<int64_t>(regExBlock, r + 80, 0);
        put<int32_t>(regExBlock, r + 88, cases[i].maxTicks);
        put<int32_t>(regExBlock, r + 92, cases[i].minTicks);
        putText(regExBlock, r + 96, i == 0 ? "^(.*)$" : nullptr);
    }
    stats.collectData(nullptr);
    // An assertion that stops the test, since the cell checks below make sense only when each case
    // has its row.
    ASSERT_EQ(stats.getResultInstanceCount(), static_cast<int>(regExCount));
    for (unsigned i = 0; i < regExCount; ++i) {
        EXPECT_EQ(cell(stats, i, "Average_Processor_Time"), cases[i].average) << i;
        EXPECT_EQ(cell(stats, i, "Total_Processor_Time"), cases[i].totalShown) << i;
        EXPECT_EQ(cell(stats, i, "Max_Processor_Time"), cases[i].maxShown) << i;
        EXPECT_EQ(cell(stats, i, "Min_Processor_Time"), cases[i].minShown) << i;
    }
    EXPECT_EQ(cell(stats, 0, "Attrib_Name"), "Line");
    EXPECT_EQ(cell(stats, 0, "Table_Name"), "Lines");
    EXPECT_EQ(cell(stats, 0, "Filter_Number"), "7");
    EXPECT_EQ(cell(stats, 0, "Result_Type"), "2");
    EXPECT_EQ(cell(stats, 0, "Filter_Count_Matched"), "40");
    EXPECT_EQ(cell(stats, 0, "Filter_Count_Unmatched"), "10");
    EXPECT_EQ(cell(stats, 0, "RegEx_Pattern"), "^(.*)$");
    EXPECT_EQ(cell(stats, 1, "RegEx_Pattern"), "N/A");
    EXPECT_EQ(cell(stats, 0, "Last_Matched_Time"), "0000000000000001");
}

// Fault: a column the metadata does not define was left out silently; now an error trace
// names it.
TEST_F(LogStatusGroups, OnlyTheColumnsTheMetadataDefines) {
    static const StatusColumn some[] = {{"Table_Name", "TBLNAME", STRING_DATA, 16},
                                        {"File_Status", "FILSTAT", NUMERIC_DATA, 4}};
    std::unique_ptr<AttributeGroupMeta> meta(metaWithColumns("Log_File_Status", some, 2));
    // mkstemp writes the chosen name over the X characters, so this must be a writable array and
    // not a pointer to a literal.
    char tracePath[] = "/tmp/logfilestatus-trace-XXXXXX";
    const int traceFd = mkstemp(tracePath);
    ASSERT_GE(traceFd, 0);
    close(traceFd);
    // Tracing goes to the file only while the group is constructed, because that is when columns
    // are matched against the metadata. It is restored before the file is read.
    TRC1_Set((std::string("ERROR > ") + tracePath).c_str());
    LogFileStatus status("YZF", "Log_File_Status", meta.get());
    TRC1_Restore();
    std::stringstream trace;
    trace << std::ifstream(tracePath).rdbuf();
    unlink(tracePath);
    EXPECT_EQ(status.getMetricCount(), 2);
    // The trace uses the short column names, such as FILNAME, while cells are looked up by
    // attribute names, such as File_Name.
    for (const char *missing : {"FILNAME", "REPATRN", "CODEPG", "REMHOST"})
        EXPECT_NE(trace.str().find(std::string("Attribute not found on table Log_File_Status: ") + missing),
                  std::string::npos)
            << missing << " in\n" << trace.str();
    // A column that the metadata does define must not be reported.
    EXPECT_EQ(trace.str().find("TBLNAME"), std::string::npos) << trace.str();
    fileCount = 1;
    fileBlock.assign(LogFileStatus::kRecordSize, 0);
    putText(fileBlock, 8, "T");
    put<int32_t>(fileBlock, 36, 9);
    status.collectData(nullptr);
    EXPECT_EQ(cell(status, 0, "File_Status"), "9");
    EXPECT_EQ(cell(status, 0, "File_Name"), "<none>");
}

// With no entry points installed both calls still return 0, so the return value alone does not
// tell a caller that there was no engine.
TEST_F(LogStatusGroups, NoEngineGivesNoRecords) {
    LogEngine::install(LogEngineEntryPoints(), nullptr);
    unsigned count = 7;
    // Any non-null address will do as a starting value; it is never read through.
    WPAP_MonitoredFileInfo_01 *files = reinterpret_cast<WPAP_MonitoredFileInfo_01 *>(&count);
    EXPECT_EQ(monitor_->getMonitoredFileStatus(&count, &files), 0);
    EXPECT_EQ(count, 7u); // left as it was
    WPAP_LogFileRegExStatistics_00 *patterns = nullptr;
    // The count is still 7 here, so the 0 below shows that this call clears it, unlike the file
    // status call, whose callers must set the count beforehand.
    EXPECT_EQ(monitor_->getLogFileRegExStats(&count, &patterns), 0);
    EXPECT_EQ(count, 0u);
    EXPECT_EQ(patterns, nullptr);
}

} // namespace

} // namespace logtest
