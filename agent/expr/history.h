/*
 * History records of the functions with memory (count, last, cumulativeSum), kept in an
 * expression-data map from one evaluation to the next.
 *
 * The map holds one entry per row instance name (key: a malloc'd copy of the name), so two
 * rows with one instance name share their history.  The entry is a RowHistory that keeps
 * one record per call site: every history-keeping call of a formula has its own record,
 * so rate(last(a, 2)) + rate(last(b, 2)) never mixes samples and last beside count never
 * reads one kind of record as another.  Deleting the entry through its base
 * (ResultsManager::deleteMetricStorage) releases every record and every list it owns.
 *
 * Not synchronised: records are read and written only under derivedCalculateLock.
 */
#ifndef AGENT_EXPR_HISTORY_H
#define AGENT_EXPR_HISTORY_H

#include "hashmap.h"
#include "list.h"
#include "resultsmanager.h"

#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

// Kinds of the records; every record begins with its kind.
enum HistoryKind : int32_t {
    HISTORY_COUNT = 0,
    HISTORY_LAST = 1,
    HISTORY_CUMULATIVE_SUM = 2,
    // The map entry of one instance name, holding the records of each call site.
    HISTORY_ROW = 3,
};

// Largest sample count a last() call may keep; a larger count is invalid like 0 or 1.
inline constexpr int32_t LAST_MAX_SAMPLES = 100000;
// The sample count of last() when its count is missing or invalid.
inline constexpr int32_t LAST_DEFAULT_SAMPLES = 10;

// The state all three kinds share.
struct HistoryRecord : ExpressionStorageRecord {
    explicit HistoryRecord(int32_t recordKind) : ExpressionStorageRecord(recordKind) {}
    // Set by a summary; the next new-data evaluation starts the history over.
    bool resetPending = false;
};

struct CountHistory : HistoryRecord {
    CountHistory() : HistoryRecord(HISTORY_COUNT) {}
    // New-data evaluations since creation or the last restart.
    int64_t counter = 1;
};

struct CumulativeSumHistory : HistoryRecord {
    CumulativeSumHistory() : HistoryRecord(HISTORY_CUMULATIVE_SUM) {}
    // The mode of the last value summed: the total is held in the field of that mode.
    bool doubleMode = false;
    int64_t integerTotal = 0;
    double doubleTotal = 0.0;
};

struct LastSample {
    int64_t time; // seconds
    double value;
};

// A ring of the row's last samples.  While stored is below the capacity the samples
// occupy slots 0..stored-1 and next is 0; once full, next is the oldest sample's slot.
struct LastHistory : HistoryRecord {
    // capacity must lie in 1..LAST_MAX_SAMPLES.
    explicit LastHistory(int32_t ringCapacity);
    ~LastHistory() override;

    // Writes one sample (overwriting the oldest once full) and refills the list.
    void addSample(int64_t time, double value);
    // Makes the list point at the stored values, oldest first.
    void refillList();
    // Slot of the newest sample, or -1 with none stored.
    int32_t newestSlot() const;
    // Forgets every sample (a restart after a summary).
    void restart();

    int32_t capacity;
    int32_t stored = 0;
    int32_t next = 0;
    // The function's list answer: pointers to values inside samples.
    List list;
    std::unique_ptr<LastSample[]> samples;
};

// The map entry of one instance name.
class RowHistory : public ExpressionStorageRecord {
public:
    RowHistory() : ExpressionStorageRecord(HISTORY_ROW) {}
    ~RowHistory() override;

    // The record of that call site, or null.
    HistoryRecord *find(uint64_t callSite) const;
    // Stores the record for the call site (replacing and releasing one already there).
    HistoryRecord *put(uint64_t callSite, std::unique_ptr<HistoryRecord> record);
    int size() const { return static_cast<int>(records_.size()); }

private:
    std::vector<std::pair<uint64_t, std::unique_ptr<HistoryRecord>>> records_;
};

// The key a row is kept under: its instance name, or "" for a row without one.
const char *historyKey(const ResultInstance *row);

// The record of the call site for the row's instance name in the map, or null when there
// is none or the one there is of another kind.
HistoryRecord *findHistory(HashMap *storage, const ResultInstance *row, uint64_t callSite, int32_t kind);

// Stores a new record; the map entry of the name is made on first use, under a malloc'd
// copy of the name.  Returns the stored record.
HistoryRecord *storeHistory(HashMap *storage, const ResultInstance *row, uint64_t callSite,
                            std::unique_ptr<HistoryRecord> record);

#endif
