/*
 * The process provider: one row per operating-system process that has a command line.
 *
 * The agent description declares it with a "process" element (one attribute group); each
 * "metric" child names a process property by its numeric index:
 *
 *   0 base name          1 full name (first word)   2 command line      3 process id
 *   4 parent process id  5 VmSize x 1024, low 32 bits (signed 32-bit)  6 VmSize, KB
 *   7 program size, pages (statm)   8 total CPU %   9 user CPU %   10 system CPU %
 *   11 storage bytes read + written per second   12 major page faults per second
 *   13 thread count (none: the largest unsigned 64-bit value)   14 VmRSS, KB
 *   15 file descriptors (always 0)   20 private bytes (always 0)
 *   21 storage bytes read per second   22 storage bytes written per second
 *   23 elapsed time "%3dd%2d:%2d:%2d" (12 characters)   24 elapsed seconds
 *   25 start time CYYMMDDhhmmss000   26-29 "NOT_AVAILABLE" (text) or 0
 *   any other: "NOT_COLLECTED" (text) or 0
 * An attribute declared without an index has no source here and gets no cell; rows expect
 * one cell per collected attribute with an index.
 *
 * CPU percentages and rates compare each process with its previous sample (by process id)
 * from the last collection; the first collection of a process gives 0.  Rates are computed
 * in 64 bits, per second of the monotonic clock (queryClock()).
 *
 * Settings, read at every reset: VEV_PROCESS_COUNT_LIMIT ("NO_LIMIT": every process; 0:
 * no collection; N: every process while the table holds fewer than N, else only the
 * CPU-active ones) and VEV_CPU_USAGE_AS_SYSTEM_PERCENT ("TRUE": 100 = one processor; any
 * other value: 100 = the whole machine).
 *
 * Collections of every process group (and subnode copy) are serialised by processLock.
 */
#ifndef AGENT_PROVIDERS_SYSTEM_PROCESSQUERYCLASS_H
#define AGENT_PROVIDERS_SYSTEM_PROCESSQUERYCLASS_H

#include "metric.h"
#include "pidsamplestore.h"
#include "proclist.h"
#include "resultsmanager.h"
#include "xmlconfigparser.h"

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <ctime>
#include <memory>
#include <mutex>

class PrevResult;
class PrevResultInstance;

// One attribute of a process group: the property index it reports.
class ProcessQueryMetric : public Metric {
public:
    // name: the element's name attribute (null reads as empty); index: its index attribute,
    // read like atoi (null or no number gives 0; out-of-range values saturate).
    ProcessQueryMetric(const char *name, const char *index);
    ~ProcessQueryMetric() override;

    const char *getName() const { return name_.get(); }
    int32_t getIndex() const { return index_; }

private:
    std::unique_ptr<char[]> name_;
    int32_t index_ = 0;
};

class ProcessQueryClass : public ResultsManager {
public:
    // The clock ticks per second of the process times, fixed by the kernel interface.
    static constexpr uint64_t hertz = 100;

    ProcessQueryClass(const char *application, const char *attributeGroup, const char *perfObjectName);
    // A subnode copy: shares the source's attributes, with its own previous samples.
    ProcessQueryClass(const ProcessQueryClass *source, const char *subnodeKey);
    ~ProcessQueryClass() override;

    void printResults() override;
    VYClientClass *subnodeCopy(const char *subnodeKey, VYClientClassList *list) override;
    // One collection: a snapshot of the process table turned into rows.  The snapshot reads
    // for each process only the files that the group's attributes need.
    void internalCollectData(const char *requestId) override;
    // The files of each process that the group's attributes need besides stat and cmdline.
    ProcList::Files filesForColumns();
    const char *getPerfObjectName() override { return perfObjectName_.get(); }
    PERF_OBJECT_STATUS getPerfObjectStatus() override { return getObjectStatus(); }
    PERF_OBJECT_ERROR_CODE getPerfErrorCode() override { return getErrorCode(); }
    // The base's reset, then the two settings above.
    void reset() override;
    // The base's names and the two settings' names.
    List *getPropertyNames() override;

    // End of the element: nothing left to set up.
    void completeInit();
    // Called for every attribute declared with an index: each row expects one cell per such
    // attribute.
    void incrementExpectedCellCount() { ++expectedCellCount_; }
    int32_t getExpectedCellCount() const { return expectedCellCount_; }

    // The rate of the counter since the process's previous sample of that name, per second:
    // 0 for a first sample, a counter that went backwards or two samples within one second.
    // Stores the value and the time as the new sample either way.
    int64_t getRateAsPercent(int32_t pid, const char *rateName, uint64_t value);
    // The process's record of samples, created at the head of the chain when missing.
    PrevResultInstance *getPrevCpuResultInstance(int32_t pid);
    // The process's sample of that name, or null (the record is created when missing).
    PrevResult *getPrevCpuResult(int32_t pid, const char *rateName);
    // Appends the sample (now owned by the record) to the process's record.
    void addPrevCpuResult(int32_t pid, PrevResult *sample);
    // Drops the records of processes that the last collection did not refresh.
    void purgePreviousCpuResults();
    // Number of processes with previous samples.
    size_t getPrevCpuResultCount() const { return samples_.size(); }

    bool getReturnAll() const { return returnAll_.load(); }
    int32_t getProcessLimit() const { return processLimit_.load(); }
    // The divisor of the CPU percentages: 1, or the number of online processors.
    static int32_t getNumCpus() { return numcpus_.load(); }
    // The number of online processors (at least 1), read once.
    static int32_t getOnlineProcessors();

    // The age of a process as "%3dd%2d:%2d:%2d" (days, hours, minutes, seconds), cut to its
    // first 12 characters; size is at least 13.
    static void formatElapsed(int32_t elapsed, char *text, size_t size);
    // The agent's time stamp CYYMMDDhhmmss000 of a wall-clock time in local time; size is at
    // least 17.
    static void formatStartTime(time_t start, char *text, size_t size);

private:
    void initSharedValues();
    // getRateAsPercent on the process's record of samples, at the monotonic second now: a
    // collection looks the record up once per process for all its rates.
    int64_t rateOf(PrevResultInstance *record, int32_t pid, const char *rateName, uint64_t value, int64_t now);

    std::unique_ptr<char[]> perfObjectName_;
    PidSampleStore samples_; // guarded by processLock
    // The monotonic second at which the last collection started (0 before the first) and
    // its wall-clock time, from which start times are reported.
    int64_t collectionStart_ = 0;
    time_t collectionStartWall_ = 0;
    std::atomic<bool> returnAll_{true};
    std::atomic<int32_t> processLimit_{-1};
    int32_t expectedCellCount_ = 0;
    std::once_flag propertyNamesOnce_;

    static std::atomic<int32_t> numcpus_;
};

// The parser of the "process" element: one ProcessQueryClass per element, listed in the
// agent's query-class list at the end tag.
class ProcXMLConfigParser : public XMLConfigParser {
public:
    ProcXMLConfigParser();
    ~ProcXMLConfigParser() override;

    void startElement(const char *name, HashMap *attributes) override;
    void endElement(const char *name) override;

private:
    std::unique_ptr<ProcessQueryClass> current_; // the class under construction
};

extern ProcXMLConfigParser processXMLParser;

#endif // AGENT_PROVIDERS_SYSTEM_PROCESSQUERYCLASS_H
