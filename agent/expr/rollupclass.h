/*
 * Rollup groups: RollupClass (object type 9) summarises one numeric attribute over the rows
 * of a source group in a single row: "Minimum", "Maximum", "Average", "Total" and
 * "Standard_Deviation" (the sample standard deviation, 0 for one value), each stored as a
 * 32-bit integer truncated toward zero and clamped to the 32-bit range.  The "rollup"
 * element declares it.
 *
 * The source is resolved at the first collection and kept; a source that cannot be found
 * makes the rollup inactive for good (CANNOT_FIND_ROLLUP_AG).  A subnode copy summarises
 * the source group's copy for its subnode, or the source's single object when the source
 * has no subnodes.
 *
 * Locks: the subnode lock, then the rollup's own lock (which guards only the source
 * pointer, read by getQueryReferences on the collector's thread); the source's results
 * lock only while its rows are scanned, released before the summary row is added.
 */
#ifndef AGENT_EXPR_ROLLUPCLASS_H
#define AGENT_EXPR_ROLLUPCLASS_H

#include "resultsmanager.h"
#include "xmlconfigparser.h"

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

// The statistic as the 32-bit integer a rollup cell stores: truncated toward zero;
// 2147483647 (with an error trace) above the range, -2147483648 below it (with an error
// trace) and for a value that is not a number (without one).
int32_t getIntFromDouble(const Metric *metric, double value);

// The running statistics of one collection.  The variance is kept with Welford's update,
// so values far from zero (5e9 and a few units around it) keep their spread.
struct RollupStatistics {
    void add(double value);
    int64_t count = 0;
    double minimum = 0.0;
    double maximum = 0.0;
    double total = 0.0;
    double mean = 0.0;
    double squaredDeviations = 0.0; // sum of squared deviations from the running mean
    double average() const { return count > 0 ? total / static_cast<double>(count) : 0.0; }
    // Never below 0; 0 for fewer than two values.
    double standardDeviation() const;
};

class RollupClass : public ResultsManager {
public:
    RollupClass(const char *application, const char *group, const char *sourceGroup, const char *sourceAttribute,
                VYClientClassList *classList);
    RollupClass(const RollupClass *prototype, const char *subnodeKey, VYClientClassList *classList);
    ~RollupClass() override;

    void printResults() override;
    VYClientClass *subnodeCopy(const char *subnodeKey, VYClientClassList *list) override;
    List *getQueryReferences() override;
    void internalCollectData(const char *requestId) override;
    const char *getPerfObjectName() override { return objectName_.c_str(); }
    PERF_OBJECT_STATUS getPerfObjectStatus() override {
        return inactive_.load() ? PERF_OBJECT_INACTIVE : PERF_OBJECT_ACTIVE;
    }
    PERF_OBJECT_ERROR_CODE getPerfErrorCode() override { return error_.load(); }

    ResultsManager *getSource();

private:
    void resolveSource();

    std::mutex lock_;                   // guards source_
    ResultsManager *source_ = nullptr;  // not owned
    std::atomic<bool> inactive_{false};
    std::atomic<PERF_OBJECT_ERROR_CODE> error_{OBJECT_ACTIVE};
    VYClientClassList *classList_;
    std::string objectName_;
    std::string sourceGroup_;
    std::string sourceAttribute_;
};

// The "rollup" element.
class RollupXMLConfigParser : public XMLConfigParser {
public:
    RollupXMLConfigParser();
    ~RollupXMLConfigParser() override;
    void startElement(const char *name, HashMap *attributes) override;
    void endElement(const char *name) override;

private:
    std::unique_ptr<RollupClass> current_;
};

#endif
