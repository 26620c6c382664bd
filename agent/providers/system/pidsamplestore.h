/*
 * The previous samples of processes, kept per process id: one record per process (a
 * PrevResultInstance named after the pid) holding one PrevResult per counter name, with the
 * counter's value and the monotonic second it was taken.  Records form an owned chain,
 * newest first, and an index by pid so that a look-up never walks the chain.
 *
 * The store has no lock of its own: its owner's collection lock guards it.  The traces of
 * saving and purging are written on the owner's trace descriptor.
 */
#ifndef AGENT_PROVIDERS_SYSTEM_PIDSAMPLESTORE_H
#define AGENT_PROVIDERS_SYSTEM_PIDSAMPLESTORE_H

#include "ywn.h"

#include <cstddef>
#include <cstdint>
#include <unordered_map>

class PrevResult;
class PrevResultInstance;

class PidSampleStore {
public:
    PidSampleStore() = default;
    ~PidSampleStore();
    PidSampleStore(const PidSampleStore &) = delete;
    PidSampleStore &operator=(const PidSampleStore &) = delete;

    // The process's record of samples, created at the head of the chain when missing.
    PrevResultInstance *record(int32_t pid);
    // The process's sample of that name, or null (the record is created when missing).
    PrevResult *find(int32_t pid, const char *rateName);
    // Appends the sample (now owned by the record) to the process's record.
    void add(int32_t pid, PrevResult *sample);
    // Stores value and time as the process's sample of that name: into sample when given
    // (the one find returned), else into a new sample appended to the record.
    void save(TRC1_Descriptor &trc1_fn_, int32_t pid, const char *rateName, PrevResult *sample, int64_t now,
              uint64_t value);
    // Drops the records whose first sample is older than since (or that hold none).
    void purge(TRC1_Descriptor &trc1_fn_, int64_t since);
    // Number of processes with previous samples.
    size_t size() const { return index_.size(); }

private:
    void unlink(PrevResultInstance *record);

    PrevResultInstance *head_ = nullptr;
    std::unordered_map<int32_t, PrevResultInstance *> index_;
};

#endif // AGENT_PROVIDERS_SYSTEM_PIDSAMPLESTORE_H
