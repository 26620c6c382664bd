// A table the tests serve as the agent would: a manager that makes requests, a request
// class that packs the rows the test sets and compares single columns by their width, and
// the event fan-out through the registry.
#ifndef AGF_TEST_TESTTABLE_HELPER_H
#define AGF_TEST_TESTTABLE_HELPER_H

#include "zvafx.h"

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

namespace agftest {

struct TestColumn {
    const char *name;
    int16_t type;
    int16_t offset;
    int16_t length;
};

// Several column types, a 2-byte integer last.
inline constexpr TestColumn kColumns[] = {
    {"ORIGINNODE", ZVAFX_COLUMN_TEXT9, 0, 32}, {"Timestamp", ZVAFX_COLUMN_TEXT, 32, 16},
    {"Name", ZVAFX_COLUMN_TEXT, 48, 16},       {"Count", ZVAFX_COLUMN_INT4, 64, 4},
    {"Big", ZVAFX_COLUMN_INT8, 68, 8},         {"Small", ZVAFX_COLUMN_INT2, 76, 2},
};
inline constexpr int kRowSize = 78;

struct TestRow {
    std::string origin;
    std::string timestamp;
    std::string name;
    int32_t count = 0;
    int64_t big = 0;
    int16_t small = 0;
};

// The packed row: texts blank-padded, integers in the host's byte order.
std::string packRow(const TestRow &row);

// What one request saw of itself while it sampled.
struct SampleSeen {
    int sampleType = 0;
    int64_t intervalMs = 0;
    std::vector<std::string> subnodes;
    std::string threadName;
};

class TestTable : public TableManager {
public:
    TestTable(const char *application, const char *table) : TableManager(application, table) {}
    // The test thread set the rows; the framework thread deletes the table.  Taking the lock
    // orders the two (their real ordering goes through agfctl, a process of its own).
    ~TestTable() override {
        std::lock_guard<std::mutex> guard(mutex_);
        rows_.clear();
        seen_.clear();
    }

    zvafx *CreateZvafx(RequestDetail *detail, ContextInfo *context) override;

    // The rows each sample inserts (through AddData, as the agent's packing does).
    void setRows(std::vector<std::string> rows);
    std::vector<std::string> rows();

    // The agent's event path: registry, manager, then every active request.
    int EventArrived(const char *row, int length);
    int AddDataToEvent(const char *row, int length);

    // Active requests of this sample type (0: any), read under the lock.
    int activeRequests(int sampleType = 0);
    // Waits (bounded) until at least n such requests are active.
    bool waitForActive(int sampleType, int n);
    std::vector<SampleSeen> samplesSeen();

    std::atomic<int> created{0};
    std::atomic<int> deleted{0};
    std::atomic<int> samplesRunning{0};

private:
    friend class TestRequest;
    void recordSample(SampleSeen seen);

    std::mutex mutex_;
    std::vector<std::string> rows_;
    std::vector<SampleSeen> seen_;
};

class TestRequest : public zvafx {
public:
    TestRequest(RequestDetail *detail, ContextInfo *context, TestTable *table)
        : zvafx(detail, context, table), table_(table) {}
    ~TestRequest() override { ++table_->deleted; }

    void TakeSample() override;
    int NumColumns() override;
    int GetColumnInfo(ColumnInfo *info, int column) override;
    int ColumnIsException(const char *row, const char *column, _IntfOper oper,
                          const char *threshold) override;
    int AddData(const char *row, int length) override;

private:
    TestTable *table_;
};

} // namespace agftest

#endif // AGF_TEST_TESTTABLE_HELPER_H
