/*
 * Remembers, for each process id, the last sample of each named counter, and drops processes that
 * have gone quiet. A caller hands save() the sample that find() returned, so a known counter is
 * overwritten in place and a new one is appended. Each record sits both in the chain from head_
 * and in index_. The chain owns it and the index holds a plain pointer, so whatever adds or
 * removes a record must do both.
 */
#include "pidsamplestore.h"

#include "prevresult.h"

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

PidSampleStore::~PidSampleStore() {
    while (head_) {
        PrevResultInstance *record = head_;
        head_ = static_cast<PrevResultInstance *>(record->getNextElement());
        delete record;
    }
    index_.clear();
}

// Finds or creates, so even a bare find() for an unknown pid leaves an empty record behind until
// purge() drops it.
PrevResultInstance *PidSampleStore::record(int32_t pid) {
    auto found = index_.find(pid);
    if (found != index_.end()) return found->second;
    // The longest text, "-2147483648", takes 12 bytes with its terminator.
    char name[16];
    snprintf(name, sizeof name, "%d", pid);
    auto *record = new PrevResultInstance(name);
    record->setPrevElement(nullptr);
    record->setNextElement(head_);
    if (head_) head_->setPrevElement(record);
    head_ = record;
    index_.emplace(pid, record);
    return record;
}

PrevResult *PidSampleStore::find(int32_t pid, const char *rateName) {
    ListCursor samples = record(pid)->getPrevResultListCursor();
    for (samples.setToFirst(); samples.hasMoreElements(); samples.setToNext()) {
        auto *sample = static_cast<PrevResult *>(samples.getCurrentElement());
        if (strcmp(sample->getName(), rateName) == 0) return sample;
    }
    return nullptr;
}

void PidSampleStore::add(int32_t pid, PrevResult *sample) { record(pid)->addPrevResult(sample); }

void PidSampleStore::save(TRC1_Descriptor &trc1_fn_, int32_t pid, const char *rateName, PrevResult *sample,
                          int64_t now, uint64_t value) {
    if (!sample) {
        sample = new PrevResult(rateName);
        add(pid, sample);
    }
    TRC1(TRC1_DETAIL, "Saving Previous: %d/%s: time=%lld, val=%lld\n", pid, rateName, static_cast<long long>(now),
         static_cast<long long>(value));
    sample->setTime(now);
    sample->setValue(static_cast<int64_t>(value));
}

// Takes the record out of the chain only; the caller still has to erase it from index_ and delete
// it.
void PidSampleStore::unlink(PrevResultInstance *record) {
    auto *prev = static_cast<PrevResultInstance *>(record->getPrevElement());
    auto *next = static_cast<PrevResultInstance *>(record->getNextElement());
    if (prev)
        prev->setNextElement(next);
    else
        head_ = next;
    if (next) next->setPrevElement(prev);
    record->setNextElement(nullptr);
    record->setPrevElement(nullptr);
}

void PidSampleStore::purge(TRC1_Descriptor &trc1_fn_, int64_t since) {
    TRC1(TRC1_DETAIL, "Previous run time is %lld\n", static_cast<long long>(since));
    for (PrevResultInstance *record = head_; record;) {
        // Read before the record may be deleted below.
        auto *next = static_cast<PrevResultInstance *>(record->getNextElement());
        // The first sample is refreshed whenever the process is sampled at all; an older one
        // means the process was not seen since.
        ListCursor samples = record->getPrevResultListCursor();
        samples.setToFirst();
        auto *first = static_cast<PrevResult *>(samples.getCurrentElement());
        // An empty record counts as infinitely old. With since = 500, a first sample from 480 is
        // purged and one from 500 stays.
        const int64_t updated = first ? first->getTime() : INT64_MIN;
        if (updated < since) {
            TRC1(TRC1_DETAIL, "Purging previous results for process %s, last updated %lld\n",
                 record->getInstanceName(), static_cast<long long>(updated));
            unlink(record);
            // The pid is recovered from the record's name, so this has to precede the delete.
            index_.erase(static_cast<int32_t>(strtol(record->getInstanceName(), nullptr, 10)));
            delete record;
        }
        record = next;
    }
}
