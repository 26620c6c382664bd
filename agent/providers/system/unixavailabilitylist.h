/*
 * The Linux form of the Availability group.  Each collection runs the functionality tests,
 * then takes one snapshot of the process table and scans it once per process filter: one
 * row per matching process, one Status 0 row for a filter that matches nothing, then one
 * row per direct child of a process whose filter asks for children.
 *
 * Every text of a row (matching, Full_Name, Command_Line) comes from the snapshot, so a
 * process that changes its command line or ends during the scan shows what it was matched
 * on.  CPU percentages are rates of the process's CPU time against its previous sample
 * (kept per process id and attribute), as shares of the whole machine.
 */
#ifndef AGENT_PROVIDERS_SYSTEM_UNIXAVAILABILITYLIST_H
#define AGENT_PROVIDERS_SYSTEM_UNIXAVAILABILITYLIST_H

#include "availabilitylist.h"
#include "pidsamplestore.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <unordered_map>

class PrevResult;
class PrevResultInstance;
class ProcList;
struct procstat;

class UnixAvailabilityList : public AvailabilityList {
public:
    // Clock ticks per second of the process times.
    static constexpr uint64_t hertz = 100;

    explicit UnixAvailabilityList(const char *application);
    ~UnixAvailabilityList() override;

    // The tests, then the process scan when there are process filters.
    void internalCollectData(const char *requestId) override;
    void processInfo();
    // The scan over a snapshot already taken: reads nothing more from the process table.
    void processInfo(ProcList &snapshot);
    // One row of a process: texts from the snapshot, status 1.
    void generateRow(procstat *entry, const char *component, const char *name);

    // The rate of the counter since the process's previous sample of that name, per second
    // (0 for a first sample, a counter that went backwards or no elapsed second); stores
    // the value and the time as the new sample.
    int32_t getRateAsPercent(int32_t pid, const char *rateName, uint64_t value);
    // The process's record of samples, created at the head of the chain when missing.
    PrevResultInstance *getPrevCpuResultInstance(int32_t pid);
    // The process's sample of that name, or null.
    PrevResult *getPrevCpuResult(int32_t pid, const char *rateName);
    void addPrevCpuResult(int32_t pid, PrevResult *sample);
    // Drops the records of processes that produced no row in the last scan.
    void purgePreviousCpuResults();
    size_t getPrevCpuResultCount() const { return samples_.size(); }

    // The divisor of the percentages: the online processors (1 when unreadable or 0).
    static int32_t getNumCpus();
    // Where the scan reads the process table; tests point it at a fixture tree.
    void setProcRoot(const std::string &root) { procRoot_ = root; }

private:
    PidSampleStore samples_; // guarded by the scan lock
    int64_t scanStart_ = 0; // monotonic seconds
    // Pid of a matching parent -> the component of its children; lives within one scan.
    std::unordered_map<int32_t, std::string> parents_;
    std::string procRoot_ = "/proc";
};

#endif // AGENT_PROVIDERS_SYSTEM_UNIXAVAILABILITYLIST_H
