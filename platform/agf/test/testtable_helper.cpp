/*
 * Gives the tests a table of fixed-width rows and the requests that sample it. A sample reads the
 * rows last set on the table and offers them to its request through AddData, while an arriving
 * event takes one row to the listed requests and dispatches it at once. Both paths meet in
 * AddData, which filters rows unless the request is on demand. One mutex guards the stored rows
 * and the record of samples; walks over the request list take the table's recursive lock instead.
 */
#include "testtable_helper.h"

#include <chrono>
#include <cstring>
#include <pthread.h>
#include <thread>

namespace agftest {

// The offsets are written out here while ColumnIsException reads by those in kColumns, so the two
// must agree. The integers are copied with memcpy because the layout is packed: the 8-byte one
// starts at 68, not a multiple of 8.
std::string packRow(const TestRow &row) {
    std::string out(kRowSize, '\0');
    // A value fills its column exactly: "abc" in 16 bytes gets 13 blanks, a longer value is cut,
    // and no NUL marks the end.
    auto text = [&](const std::string &value, int offset, int length) {
        std::string padded = value.substr(0, static_cast<size_t>(length));
        padded.resize(static_cast<size_t>(length), ' ');
        out.replace(static_cast<size_t>(offset), static_cast<size_t>(length), padded);
    };
    text(row.origin, 0, 32);
    text(row.timestamp, 32, 16);
    text(row.name, 48, 16);
    std::memcpy(&out[64], &row.count, 4);
    std::memcpy(&out[68], &row.big, 8);
    std::memcpy(&out[76], &row.small, 2);
    return out;
}

zvafx *TestTable::CreateZvafx(RequestDetail *detail, ContextInfo *context) {
    ++created;
    return new TestRequest(detail, context, this);
}

void TestTable::setRows(std::vector<std::string> rows) {
    std::lock_guard<std::mutex> g(mutex_);
    rows_ = std::move(rows);
}

// Returns a copy, so a sample can walk the rows without holding the mutex while a test sets new
// ones.
std::vector<std::string> TestTable::rows() {
    std::lock_guard<std::mutex> g(mutex_);
    return rows_;
}

int TestTable::EventArrived(const char *row, int length) {
    RemoteManager *registry = RemoteManager::GetManager();
    if (!registry) return 1;
    int status = 0;
    if (auto *manager = static_cast<TestTable *>(
            registry->FindTableManager(ApplicationName(), TableName())))
        status = manager->AddDataToEvent(row, length);
    // Pairs with GetManager and comes after the last use of the table found through the registry.
    // A table that is not found leaves the status at 0.
    registry->Drop();
    return status;
}

int TestTable::AddDataToEvent(const char *row, int length) {
    std::lock_guard<std::recursive_mutex> g(lock);
    int result = 0;
    LinkedListIter it(GetRequestList());
    while (auto *listed = static_cast<zvafx *>(it.Next())) {
        zvafx *request = zvafx::UseHandle(listed->Handle());
        if (!request) continue;
        request->AddData(row, length);
        // A failing request does not stop the others, and the last non-zero status wins: 0, 5, 0
        // returns 5.
        if (int status = request->Dispatch()) result = status;
        request->ClearCount();
        request->Drop();
    }
    return result;
}

int TestTable::activeRequests(int sampleType) {
    std::lock_guard<std::recursive_mutex> g(lock);
    int n = 0;
    LinkedListIter it(GetRequestList());
    while (auto *request = static_cast<zvafx *>(it.Next()))
        if (sampleType == 0 || request->_get_sampletype() == sampleType) ++n;
    return n;
}

bool TestTable::waitForActive(int sampleType, int n) {
    // 4000 sleeps of 5 ms make the wait at least 20 seconds before it gives up. The list's lock is
    // free between looks, so requests can come and go.
    for (int i = 0; i < 4000; ++i) {
        if (activeRequests(sampleType) >= n) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return false;
}

std::vector<SampleSeen> TestTable::samplesSeen() {
    std::lock_guard<std::mutex> g(mutex_);
    return seen_;
}

void TestTable::recordSample(SampleSeen seen) {
    std::lock_guard<std::mutex> g(mutex_);
    seen_.push_back(std::move(seen));
}

void TestRequest::TakeSample() {
    ++table_->samplesRunning;
    SampleSeen seen;
    seen.sampleType = _get_sampletype();
    seen.intervalMs = _get_interval();
    char name[16] = {};
    pthread_getname_np(pthread_self(), name, sizeof name);
    seen.threadName = name;
    ResetGetSubnode();
    for (const char *s = GetSubnode(); s && *s; s = GetSubnode()) seen.subnodes.emplace_back(s);
    for (std::string row : table_->rows()) {
        // A row for a subnode carries the subnode's name as its origin.
        if (!seen.subnodes.empty() && row.size() >= 32) {
            // Cutting or padding the name to 32 bytes keeps the row's length, so the later columns
            // stay at their offsets. Only the first subnode is used.
            std::string origin = seen.subnodes[0];
            origin.resize(32, ' ');
            row.replace(0, 32, origin);
        }
        AddData(row.data(), static_cast<int>(row.size()));
    }
    // Recorded before the running count falls, so a sample that is no longer counted is already in
    // the record.
    table_->recordSample(std::move(seen));
    --table_->samplesRunning;
}

int TestRequest::NumColumns() { return static_cast<int>(std::size(kColumns)); }

int TestRequest::GetColumnInfo(ColumnInfo *info, int column) {
    if (!info || column < 0 || column >= NumColumns()) return 554041351;
    const TestColumn &c = kColumns[column];
    std::strncpy(info->name, c.name, sizeof info->name - 1);
    info->type = c.type;
    info->offset = c.offset;
    info->length = c.length;
    return 0;
}

// Reads each column by its own width, as the agent must.
int TestRequest::ColumnIsException(const char *row, const char *column, _IntfOper oper,
                                   const char *threshold) {
    if (!column) return 0;
    for (const TestColumn &c : kColumns) {
        if (std::strcmp(c.name, column) != 0) continue;
        const char *at = row + c.offset;
        switch (c.type) {
        case ZVAFX_COLUMN_INT2: {
            int16_t v;
            std::memcpy(&v, at, 2);
            // Widening keeps the sign: the bytes of -1 compare as -1, not 65535.
            return IsException(oper, static_cast<int32_t>(v), threshold);
        }
        case ZVAFX_COLUMN_INT4: {
            int32_t v;
            std::memcpy(&v, at, 4);
            return IsException(oper, v, threshold);
        }
        case ZVAFX_COLUMN_INT8: {
            int64_t v;
            std::memcpy(&v, at, 8);
            return IsException(oper, v, threshold);
        }
        default:
            // The width goes along because a packed text has no NUL to end it.
            return IsException(oper, at, threshold, c.length);
        }
    }
    return 0;
}

int TestRequest::AddData(const char *row, int length) {
    // InsertRow is given no length, so the size is set first. A row the filter turns away returns
    // 2.
    SetRowSize(length);
    if (_get_sampletype() == ZVAFX_SAMPLE_DEMAND) return InsertRow(row);
    return CheckForException(row) ? InsertRow(row) : 2;
}

} // namespace agftest
