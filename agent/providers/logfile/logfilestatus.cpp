/*
 * Turns the log engine's raw records into result rows, one kind for monitored files and one for
 * pattern filters. A collection starts in internalCollectData, which gives collectRecords a
 * matching get and release pair, a record size and a row maker. collectRecords asks the first log
 * monitor for a block, has the row maker decode each record, keeps the complete rows and hands the
 * block back. The row makers walk the group's metrics, look each name up in the column table and
 * switch on its position there, so table order, case numbers and record offsets have to change
 * together.
 */
#include "logfilestatus.h"

#include "logmonitorqueryclass.h"
#include "metric.h"
#include "resultinstance.h"
#include "resultmetric.h"
#include "startup.h"
#include "utf8string.h"
#include "ywn.h"

#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

// An entry's position is its case number in monitoredFileRow: Num_Records_Matched stands at index
// 5 and is filled by case 5. Moving or inserting an entry without renumbering the cases would put
// values under the wrong attributes.
const StatusColumn LogFileStatus::LFS_METRICS[] = {
    {"Table_Name", "TBLNAME", STRING_DATA, 16},
    {"File_Name", "FILNAME", STRING_DATA, 256},
    {"RegEx_Pattern", "REPATRN", STRING_DATA, 256},
    {"File_Type", "FILTYPE", NUMERIC_DATA, 4},
    {"File_Status", "FILSTAT", NUMERIC_DATA, 4},
    {"Num_Records_Matched", "RECMTCH", NUMERIC_DATA, 4},
    {"Num_Records_Not_Matched", "RECUNMT", NUMERIC_DATA, 4},
    {"Num_Records_Processed", "RECPROC", NUMERIC_DATA, 4},
    {"Current_File_Position", "OFFSET", NUMERIC_DATA, 8},
    {"Current_File_Size", "FILSIZE", NUMERIC_DATA, 8},
    {"Last_Modification_Time", "LASTMOD", STRING_DATA, 16},
    {"Codepage", "CODEPG", STRING_DATA, 32},
    {"Remote_Host", "REMHOST", STRING_DATA, 256},
};
// Taken from the array itself, so an added entry reaches both the name lookup and the attributes
// the constructor registers.
const int LogFileStatus::LFS_METRIC_COUNT = sizeof LFS_METRICS / sizeof LFS_METRICS[0];

// The same position rule ties this table to regExRow, up to Result_Type at index 13. The table
// does not follow the record's field order: Table_Name is read at offset 16 and Attrib_Name at
// offset 8.
const StatusColumn LogFileRegExStats::REGEX_METRICS[] = {
    {"Table_Name", "TBLNAME", STRING_DATA, 63},
    {"Attrib_Name", "ATRNAME", STRING_DATA, 63},
    {"Filter_Number", "FLTRNUM", NUMERIC_DATA, 4},
    {"Average_Processor_Time", "CPUTAVG", NUMERIC_DATA, 4},
    {"Total_Processor_Time", "CPUTIME", NUMERIC_DATA, 8},
    {"Max_Processor_Time", "CPUTMAX", NUMERIC_DATA, 4},
    {"Min_Processor_Time", "CPUTMIN", NUMERIC_DATA, 4},
    {"Filter_Count", "COUNT", NUMERIC_DATA, 8},
    {"Filter_Count_Matched", "COUNTMA", NUMERIC_DATA, 8},
    {"Filter_Count_Unmatched", "COUNTUN", NUMERIC_DATA, 8},
    {"RegEx_Pattern", "REGXPAT", STRING_DATA, 512},
    {"Last_Matched_Time", "LASTMAT", STRING_DATA, 16},
    {"Last_Unmatched_Time", "LASTUMA", STRING_DATA, 16},
    {"Result_Type", "RSTTYPE", NUMERIC_DATA, 4},
};
const int LogFileRegExStats::REGEX_METRIC_COUNT = sizeof REGEX_METRICS / sizeof REGEX_METRICS[0];

namespace {

constexpr int64_t kTicksPerUnit = 10000;

// Fields of an engine record, by byte offset (little-endian, 64-bit).
int32_t recordInt32(const unsigned char *record, size_t offset) {
    // Copying the bytes avoids the alignment and aliasing rules that a cast pointer would have to
    // meet. The caller must keep offset plus the field's size within the record.
    int32_t value;
    memcpy(&value, record + offset, sizeof value);
    return value;
}
int64_t recordInt64(const unsigned char *record, size_t offset) {
    int64_t value;
    memcpy(&value, record + offset, sizeof value);
    return value;
}
const char *recordText(const unsigned char *record, size_t offset) {
    // The record holds the address of the text, not its characters, so the result points outside
    // the record and can be null.
    uintptr_t address;
    memcpy(&address, record + offset, sizeof address);
    return reinterpret_cast<const char *>(address);
}

int logColumnIndex(const StatusColumn *table, int count, const char *attributeName) {
    // A null name fails the loop condition at once and gives -1, as an unknown name does; the row
    // makers' switches send -1 to their default case. The comparison is exact, including case.
    for (int i = 0; attributeName && i < count; ++i)
        if (strcmp(table[i].attributeName, attributeName) == 0) return i;
    return -1;
}

ResultMetric *utf8Cell(const Metric *metric, const char *text) {
    // The new value moves into the cell, and the caller owns the returned cell until addMetric
    // takes it.
    auto value = std::make_unique<UTF8String>();
    value->initFromUTF8String(text);
    return new ResultMetric(metric, std::move(value));
}

ResultMetric *stampCell(const Metric *metric, int64_t seconds) {
    // Room for 16 characters and the terminating null, which agrees with the 16 given for the time
    // columns in both tables.
    char stamp[17];
    VYClientClass::formatTimeStamp(static_cast<long>(seconds), stamp, sizeof stamp);
    return new ResultMetric(metric, stamp);
}

// The low 32 bits of a count, as a signed value.
int32_t low32(int64_t value) { return static_cast<int32_t>(static_cast<uint32_t>(static_cast<uint64_t>(value))); }

std::string remoteHostOf(const unsigned char *record) {
    std::string host;
    // The record's first integer tells whether the remote fields are there. It has to be tested
    // before offsets 112 to 128 are read as addresses.
    if (recordInt32(record, 0) <= 0) {
        TRC1_FUNCTION();
        TRC1(TRC1_ERROR, "WARNING: Outdated wpa library does not support remote info for monitored file status.");
        return "N/A";
    }
    const char *remoteHost = recordText(record, 112);
    const char *port = recordText(record, 120);
    const char *user = recordText(record, 128);
    // Each part is optional and brings its own separator: user root, host db1 and port 22 give
    // root@db1:22, while a host alone gives db1. With all three null or empty the cell shows N/A.
    if (user && *user) host += std::string(user) + "@";
    if (remoteHost && *remoteHost) host += remoteHost;
    if (port && *port) host += std::string(":") + port;
    return host.empty() ? "N/A" : host;
}

ResultInstance *monitoredFileRow(ResultsManager *group, const unsigned char *record) {
    auto row = std::make_unique<ResultInstance>("", group->getMetricCount());
    ListCursor metrics = group->getMetricCursor();
    for (metrics.setToFirst(); metrics.hasMoreElements(); metrics.setToNext()) {
        const auto *metric = static_cast<const Metric *>(metrics.getCurrentElement());
        // Metrics of another type get no cell here.
        if (metric->getMetricType() != 0) continue;
        const char *fileName = recordText(record, 16);
        const char *pattern = recordText(record, 24);
        const char *codepage = recordText(record, 104);
        ResultMetric *cell = nullptr;
        // A metric whose name is not in the table reaches the default case and gets no cell. Its
        // row then has fewer cells than the group's metric count, and collectRecords drops it.
        switch (logColumnIndex(LogFileStatus::LFS_METRICS, LogFileStatus::LFS_METRIC_COUNT,
                               metric->getPortrexMetricName())) {
        case 0: cell = new ResultMetric(metric, recordText(record, 8)); break;
        case 1: cell = utf8Cell(metric, fileName ? fileName : "N/A"); break;
        case 2: cell = utf8Cell(metric, pattern ? pattern : "N/A"); break;
        case 3: cell = new ResultMetric(metric, recordInt32(record, 32)); break;
        case 4: cell = new ResultMetric(metric, recordInt32(record, 36)); break;
        // The record counts in 64 bits but this column has 4 bytes, so the upper half is cut off:
        // 4294967301 is shown as 5, and 3000000000 turns negative.
        case 5: cell = new ResultMetric(metric, low32(recordInt64(record, 72))); break;
        case 6: cell = new ResultMetric(metric, low32(recordInt64(record, 80))); break;
        case 7: cell = new ResultMetric(metric, low32(recordInt64(record, 88))); break;
        case 8: cell = new ResultMetric(metric, recordInt64(record, 96)); break;
        case 9: cell = new ResultMetric(metric, recordInt64(record, 40)); break;
        case 10: cell = stampCell(metric, recordInt64(record, 56)); break;
        case 11: cell = new ResultMetric(metric, codepage ? codepage : "Unknown"); break;
        case 12: cell = utf8Cell(metric, remoteHostOf(record).c_str()); break;
        default: continue;
        }
        row->addMetric(cell);
    }
    return row.release();
}

ResultInstance *regExRow(ResultsManager *group, const unsigned char *record) {
    auto row = std::make_unique<ResultInstance>("", group->getMetricCount());
    // Both totals are read once, before the loop, because the average is computed from them as
    // well as each having a column of its own.
    const int64_t totalTicks = recordInt64(record, 40);
    const int64_t filterCount = recordInt64(record, 48);
    ListCursor metrics = group->getMetricCursor();
    for (metrics.setToFirst(); metrics.hasMoreElements(); metrics.setToNext()) {
        const auto *metric = static_cast<const Metric *>(metrics.getCurrentElement());
        if (metric->getMetricType() != 0) continue;
        const char *pattern = recordText(record, 96);
        ResultMetric *cell = nullptr;
        switch (logColumnIndex(LogFileRegExStats::REGEX_METRICS, LogFileRegExStats::REGEX_METRIC_COUNT,
                               metric->getPortrexMetricName())) {
        case 0: cell = new ResultMetric(metric, recordText(record, 16)); break;
        case 1: cell = new ResultMetric(metric, recordText(record, 8)); break;
        case 2: cell = new ResultMetric(metric, recordInt32(record, 24)); break;
        case 3:
            // Total ticks are divided by count and unit in one step, so rounding down happens
            // once: 5000000 ticks over 100 calls is 5000000 / 1000000 = 5. A filter that has not
            // run has count 0 and gets 0 instead of a division by zero.
            cell = filterCount != 0 ? new ResultMetric(metric, totalTicks / (filterCount * kTicksPerUnit))
                                    : new ResultMetric(metric, int32_t{0});
            break;
        case 4: cell = new ResultMetric(metric, totalTicks / kTicksPerUnit); break;
        // Maximum and minimum are 32-bit tick values in the record, unlike the 64-bit total.
        // Division drops the fraction, so anything under 10000 ticks shows as 0.
        case 5: cell = new ResultMetric(metric, static_cast<int32_t>(recordInt32(record, 88) / kTicksPerUnit)); break;
        case 6: cell = new ResultMetric(metric, static_cast<int32_t>(recordInt32(record, 92) / kTicksPerUnit)); break;
        case 7: cell = new ResultMetric(metric, filterCount); break;
        case 8: cell = new ResultMetric(metric, recordInt64(record, 56)); break;
        case 9: cell = new ResultMetric(metric, recordInt64(record, 64)); break;
        case 10: cell = utf8Cell(metric, pattern ? pattern : "N/A"); break;
        case 11: cell = stampCell(metric, recordInt64(record, 72)); break;
        case 12: cell = stampCell(metric, recordInt64(record, 80)); break;
        case 13: cell = new ResultMetric(metric, recordInt32(record, 32)); break;
        default: continue;
        }
        row->addMetric(cell);
    }
    return row.release();
}

} // namespace

std::vector<LogMonitorQueryClass *> findLogMonitors() {
    std::vector<LogMonitorQueryClass *> monitors;
    VYClientClassList *list = getGlobalQueryClassList();
    // Without a class list the result is empty, and collectRecords then returns without rows.
    if (!list) return monitors;
    ListCursor cursor = list->getClassListCursor();
    for (cursor.setToFirst(); cursor.hasMoreElements(); cursor.setToNext()) {
        auto *object = static_cast<VYClientClass *>(cursor.getCurrentElement());
        // The object type sorts out other query classes cheaply; the dynamic cast then confirms
        // the C++ type before the pointer is kept.
        if (object->getObjectType() != VY_LOG_MONITOR) continue;
        if (auto *monitor = dynamic_cast<LogMonitorQueryClass *>(object)) monitors.push_back(monitor);
    }
    return monitors;
}

// ---- both groups

LogEngineStatusGroup::LogEngineStatusGroup(const char *applicationName, const char *groupName,
                                           AttributeGroupMeta *meta, const StatusColumn *table, int count)
    : AgentStatusGroup(applicationName, groupName, VY_INTERNAL), logMonitors_(findLogMonitors()) {
    TRC1_SCOPE();
    setThreadPoolEligible(false);
    addStatusAttributes(this, table, count, meta, false, true);
}

LogEngineStatusGroup::~LogEngineStatusGroup() = default;

void LogEngineStatusGroup::printResults() {
    TRC1_FUNCTION();
    // Leaves before the instances are walked when state tracing is off.
    if (!TRC1_ON(TRC1_STATE)) return;
    TRC1(TRC1_STATE, "Instances and Values for %s class", getAttributeGroup());
    printResultInstances();
}

// get and release must belong together, and recordSize must be the engine's own distance between
// records, since it is used to step through the block.
template <typename Record>
void LogEngineStatusGroup::collectRecords(const char *call, int (LogMonitorQueryClass::*get)(unsigned *, Record **),
                                          void (LogMonitorQueryClass::*release)(Record **), size_t recordSize,
                                          RowMaker makeRow) {
    TRC1_FUNCTION();
    LogMonitorQueryClass *monitor = logMonitors_.empty() ? nullptr : logMonitors_.front();
    if (!monitor) return;
    // Both start empty because getMonitoredFileStatus returns 0 without touching them when there
    // is no engine. The null test below then ends the collection without rows.
    unsigned count = 0;
    Record *records = nullptr;
    const int rc = (monitor->*get)(&count, &records);
    if (rc != 0) {
        TRC1(TRC1_ERROR, "Error from %s %s() = %d", monitor->getPerfObjectName(), call, rc);
        free(records);
        return;
    }
    if (!records) return;
    // Records are addressed in bytes: with a size of 136 the third record, i = 2, starts at byte
    // 272.
    const auto *block = reinterpret_cast<const unsigned char *>(records);
    for (unsigned i = 0; i < count; ++i) {
        // The row stays owned here until addResultInstance receives it, so a row that is skipped
        // is deleted at the end of its turn and the following records are still handled.
        std::unique_ptr<ResultInstance> row(makeRow(this, block + i * recordSize));
        const int expected = row->getExpectedMetricCount();
        const int actual = static_cast<int>(row->getActualMetricCount());
        if (actual == expected)
            addResultInstance(row.release());
        else
            TRC1(TRC1_ERROR, "Missing metrics. Skipping row. expected %d tokens, parsed %d.", expected, actual);
    }
    (monitor->*release)(&records);
}

// ---- Log_File_Status

LogFileStatus::LogFileStatus(const char *applicationName, const char *groupName, AttributeGroupMeta *meta)
    : LogEngineStatusGroup(applicationName, groupName, meta, LFS_METRICS, LFS_METRIC_COUNT) {}

// The get function, the release function, the 136-byte size and the row maker all describe the
// same record layout and must be changed as a set.
void LogFileStatus::internalCollectData(const char * /*requestId*/) {
    TRC1_SCOPE();
    collectRecords("getMonitoredFileStatus", &LogMonitorQueryClass::getMonitoredFileStatus,
                   &LogMonitorQueryClass::freeMonitoredFileInfo, kRecordSize, monitoredFileRow);
}

// ---- Log_File_RegEx_Statistics

LogFileRegExStats::LogFileRegExStats(const char *applicationName, const char *groupName, AttributeGroupMeta *meta)
    : LogEngineStatusGroup(applicationName, groupName, meta, REGEX_METRICS, REGEX_METRIC_COUNT) {}

// Same path as the file status, with the 104-byte filter record and its own release function.
void LogFileRegExStats::internalCollectData(const char * /*requestId*/) {
    TRC1_SCOPE();
    collectRecords("getLogFileRegExStats", &LogMonitorQueryClass::getLogFileRegExStats,
                   &LogMonitorQueryClass::freeLogFileRegexStatistics, kRecordSize, regExRow);
}
