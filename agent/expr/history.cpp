/*
 * Remembers values between evaluations in two steps: the map is searched by instance name for a
 * RowHistory, and that entry is then searched by call site. findHistory only looks up and answers
 * null on a miss, while storeHistory creates the missing entry and hands it the new record.
 * LastHistory is a fixed ring whose list is rebuilt after every sample, so its readers see the
 * values oldest first.
 */
#include "history.h"

#include "resultinstance.h"
#include "ywn.h"

#include <cstdlib>
#include <cstring>
#include <new>

// The clamp turns 0 or a negative count into 1, so the modulo by capacity never divides by zero.
// capacity is declared before samples and is therefore set when the array is sized.
LastHistory::LastHistory(int32_t ringCapacity)
    : HistoryRecord(HISTORY_LAST),
      capacity(ringCapacity < 1 ? 1 : (ringCapacity > LAST_MAX_SAMPLES ? LAST_MAX_SAMPLES : ringCapacity)),
      samples(new LastSample[static_cast<size_t>(capacity)]()) {}

LastHistory::~LastHistory() = default;

void LastHistory::addSample(int64_t time, double value) {
    if (stored < capacity) {
        samples[stored] = {time, value};
        ++stored;
    } else {
        samples[next] = {time, value};
        // With capacity 3 and all slots full, a sample written at slot 0 moves next to 1, and the
        // list then reads slots 1, 2, 0.
        next = (next + 1) % capacity;
    }
    refillList();
}

void LastHistory::refillList() {
    list.clear();
    for (int32_t i = 0; i < stored; ++i) {
        int32_t slot = (next + i) % capacity;
        list.add(&samples[slot].value);
    }
}

int32_t LastHistory::newestSlot() const {
    if (stored == 0) return -1;
    if (stored < capacity) return stored - 1;
    // The slot before next was written last; with next at 0 and capacity 3 that is slot 2.
    return next == 0 ? capacity - 1 : next - 1;
}

void LastHistory::restart() {
    stored = 0;
    next = 0;
    list.clear();
}

RowHistory::~RowHistory() = default;

HistoryRecord *RowHistory::find(uint64_t callSite) const {
    for (const auto &entry : records_) {
        if (entry.first == callSite) return entry.second.get();
    }
    return nullptr;
}

HistoryRecord *RowHistory::put(uint64_t callSite, std::unique_ptr<HistoryRecord> record) {
    for (auto &entry : records_) {
        if (entry.first == callSite) {
            // This destroys the previous record, so pointers to it from an earlier find become
            // invalid.
            entry.second = std::move(record);
            return entry.second.get();
        }
    }
    records_.emplace_back(callSite, std::move(record));
    return records_.back().second.get();
}

const char *historyKey(const ResultInstance *row) {
    const char *name = row ? row->getInstanceName() : nullptr;
    return name ? name : "";
}

namespace {

RowHistory *findRow(HashMap *storage, const char *key) {
    auto *record = static_cast<ExpressionStorageRecord *>(storage->get(key));
    if (!record || record->kind != HISTORY_ROW) return nullptr;
    return static_cast<RowHistory *>(record);
}

} // namespace

HistoryRecord *findHistory(HashMap *storage, const ResultInstance *row, uint64_t callSite, int32_t kind) {
    if (!storage) return nullptr;
    RowHistory *entry = findRow(storage, historyKey(row));
    if (!entry) return nullptr;
    HistoryRecord *record = entry->find(callSite);
    if (!record || record->kind != kind) return nullptr;
    return record;
}

HistoryRecord *storeHistory(HashMap *storage, const ResultInstance *row, uint64_t callSite,
                            std::unique_ptr<HistoryRecord> record) {
    TRC1_FUNCTION();
    if (!storage || !record) return nullptr;
    const char *key = historyKey(row);
    RowHistory *entry = findRow(storage, key);
    if (!entry) {
        // Both allocations come before the remove below, so running out of memory leaves the map
        // as it was.
        char *keyCopy = strdup(key);
        if (!keyCopy) throw std::bad_alloc();
        auto fresh = std::make_unique<RowHistory>();
        // An entry of a foreign kind under this name is replaced (never seen in practice:
        // these maps hold only entries made here).
        const char *oldKey = nullptr;
        auto *old = static_cast<ExpressionStorageRecord *>(storage->remove(key, &oldKey));
        if (old) {
            TRC1(TRC1_ERROR, "Replacing history entry of kind %d for %s", old->kind, key);
            delete old;
            free(const_cast<char *>(oldKey));
        }
        entry = fresh.release();
        storage->put(keyCopy, entry);
    }
    return entry->put(callSite, std::move(record));
}
