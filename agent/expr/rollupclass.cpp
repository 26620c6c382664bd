/*
 * Turns one attribute of a source group's rows into a single row of statistics, and builds such
 * groups from XML configuration. The parser opens a RollupClass at the start tag, gives it a
 * metric for each nested element and passes it to the global query class list at the closing tag.
 * On collection the rollup looks up its source if it has none yet, lets it collect if needed, and
 * feeds the matching numeric cells of rows that pass the filter into a RollupStatistics local to
 * that call. The metrics declared in the XML then decide which statistics become cells.
 */
#include "rollupclass.h"

#include "derivedgroups.h"
#include "derivedsubnodes.h"
#include "metric.h"
#include "resultinstance.h"
#include "resultmetric.h"
#include "startup.h"
#include "ywn.h"

#include <climits>
#include <cmath>
#include <cstring>

// Defining this object is what makes the element known: its constructor registers it as the
// "rollup" parser during static initialization.
RollupXMLConfigParser rollupXMLParser;

namespace {

// A double for a trace's integer conversion: never outside the target's range.
long long traceableLongLong(double value) {
    // NaN needs its own test because every ordered comparison with it is false, so it would slip
    // past both bounds into the cast, which is undefined for it.
    if (std::isnan(value)) return 0;
    // The bound is the largest double below 2^63. LLONG_MAX itself has no exact double and would
    // round up to 2^63, which no longer fits.
    if (value >= 9.2233720368547748e18) return LLONG_MAX;
    if (value <= -9.2233720368547758e18) return LLONG_MIN;
    return static_cast<long long>(value);
}

int traceableInt(double value) {
    if (std::isnan(value)) return 0;
    if (value >= 2147483647.0) return INT_MAX;
    if (value <= -2147483648.0) return INT_MIN;
    return static_cast<int>(value);
}

// The cell's value as a double; false for a text cell, which gives no value.
bool numericValue(const ResultMetric *cell, double &value) {
    switch (cell->getValueKind()) {
    case RESULT_METRIC_INT32: value = cell->getMetricValue(); return true;
    // A double holds integers exactly only up to 2^53, so larger 64-bit cells are rounded:
    // 9007199254740993 becomes 9007199254740992.
    case RESULT_METRIC_INT64: value = static_cast<double>(cell->getMetricValue64()); return true;
    case RESULT_METRIC_UINT64: value = static_cast<double>(cell->getMetricValueU64()); return true;
    case RESULT_METRIC_DOUBLE: value = cell->getMetricValueDouble(); return true;
    default: return false;
    }
}

} // namespace

int32_t getIntFromDouble(const Metric *metric, double value) {
    TRC1_FUNCTION();
    const char *name = metric ? orEmpty(metric->getPortrexMetricName()) : "";
    if (std::isnan(value)) return INT32_MIN;
    // The test runs before truncation, so 2147483647.5 is already reported and clamped although
    // its whole part would fit.
    if (value > 2147483647.0) {
        TRC1(TRC1_ERROR, "Metric %s value %lld exceeds maximum for an integer", name, traceableLongLong(value));
        return INT32_MAX;
    }
    if (value < -2147483648.0) {
        TRC1(TRC1_ERROR, "Metric %s value %lld exceeds minimum for an integer", name, traceableLongLong(value));
        return INT32_MIN;
    }
    return static_cast<int32_t>(value); // truncates toward zero
}

void RollupStatistics::add(double value) {
    // The first value seeds both extremes. Starting from the 0.0 defaults would give a minimum of
    // 0 for the values 5 and 8.
    if (count == 0) {
        minimum = maximum = value;
    } else {
        if (value > maximum) maximum = value;
        if (value < minimum) minimum = value;
    }
    ++count;
    total += value;
    // The order matters: delta uses the old mean, count already includes this value, and the last
    // line uses the new mean. For 2, 4, 9 the mean goes 2, 3, 5 and squaredDeviations goes 0, 2,
    // 26.
    const double delta = value - mean;
    mean += delta / static_cast<double>(count);
    squaredDeviations += delta * (value - mean);
}

double RollupStatistics::standardDeviation() const {
    // Two values are the least that leave a non-zero divisor. For 2, 4, 9 the variance is 26 / 2 =
    // 13 and the result about 3.61.
    if (count < 2) return 0.0;
    const double variance = squaredDeviations / static_cast<double>(count - 1);
    return variance > 0.0 ? std::sqrt(variance) : 0.0;
}

// ---- construction

RollupClass::RollupClass(const char *application, const char *group, const char *sourceGroup,
                         const char *sourceAttribute, VYClientClassList *classList)
    : ResultsManager(application, group, VY_ROLLUP), classList_(classList) {
    sourceGroup_ = orEmpty(sourceGroup);
    sourceAttribute_ = orEmpty(sourceAttribute);
    // Set only in the constructors, so the pointer getPerfObjectName returns stays valid for the
    // life of the rollup.
    objectName_ = sourceGroup_ + ":" + sourceAttribute_;
    setThreadPoolEligible(false);
}

// Copies the names but not the prototype's source_, so the copy looks up the source for its own
// subnode at its first collection. Its error and inactive state start fresh as well.
RollupClass::RollupClass(const RollupClass *prototype, const char *subnodeKey, VYClientClassList *classList)
    : ResultsManager(prototype, subnodeKey), classList_(classList) {
    sourceGroup_ = prototype->sourceGroup_;
    sourceAttribute_ = prototype->sourceAttribute_;
    objectName_ = prototype->objectName_;
    setThreadPoolEligible(false);
}

RollupClass::~RollupClass() = default;

VYClientClass *RollupClass::subnodeCopy(const char *subnodeKey, VYClientClassList *list) {
    return new RollupClass(this, subnodeKey, list);
}

void RollupClass::printResults() {
    TRC1_FUNCTION();
    if (!TRC1_ON(TRC1_STATE)) return;
    TRC1(TRC1_STATE, "Instances and Values for class \"%s\"", getAttributeGroup());
    printResultInstances();
}

ResultsManager *RollupClass::getSource() {
    std::lock_guard<std::mutex> guard(lock_);
    return source_;
}

List *RollupClass::getQueryReferences() {
    std::lock_guard<std::mutex> guard(lock_);
    // Null until a collection has resolved the source. Otherwise each call builds a new list, and
    // the rollup keeps no pointer to it.
    if (!source_) return nullptr;
    auto *list = new List();
    list->add(source_);
    return list;
}

void RollupClass::resolveSource() {
    TRC1_FUNCTION();
    TRC1(TRC1_DETAIL, "Looking up client class for rollup.");
    VYClientClass *prototype = classList_ ? classList_->getClientClass(sourceGroup_.c_str()) : nullptr;
    const char *key = getSubnodeKey();
    if (key) {
        TRC1(TRC1_DETAIL, "got subnode key.");
        if (!prototype) {
            TRC1(TRC1_ERROR, "Prototype for subnode %s query class %s lookup failed", key, sourceGroup_.c_str());
            return;
        }
        // Taken before lock_ and held until source_ is stored, so the lookup and the assignment
        // happen under one hold of the subnode lock. Keep this order to avoid a deadlock.
        DerivedSubnodes::Guard subnodes;
        std::lock_guard<std::mutex> guard(lock_);
        source_ = derivedgroups::subnodeSource(prototype, key);
        if (!source_)
            TRC1(TRC1_ERROR, "Prototype for subnode %s query class %s lookup failed probably during subnode remove", key,
                 sourceGroup_.c_str());
        return;
    }
    std::lock_guard<std::mutex> guard(lock_);
    // Gives null both when the lookup found nothing and when the class found is not a
    // ResultsManager; internalCollectData treats the two alike.
    source_ = dynamic_cast<ResultsManager *>(prototype);
}

// ---- the collection

void RollupClass::internalCollectData(const char *requestId) {
    TRC1_SCOPE();
    if (inactive_.load()) return;
    // Clears the error of an earlier collection, so a rollup that had no rows last time recovers.
    // The inactive check comes first, which keeps the lookup error in place for good.
    error_.store(OBJECT_ACTIVE);
    // Only collections write the source, and they never overlap.
    if (!source_) resolveSource();
    ResultsManager *source = source_;
    if (!source) {
        error_.store(CANNOT_FIND_ROLLUP_AG);
        inactive_.store(true);
        return;
    }
    const char *group = sourceGroup_.c_str();
    const char *attribute = sourceAttribute_.c_str();
    TRC1(TRC1_STATE, "We have our Rollup source attribute group %s", group);
    source->collectDataIfNeeded(requestId);
    TRC1(TRC1_STATE, "Beginning rollup of %s", group);

    RollupStatistics stats;
    bool passingRow = false;
    bool lastHeldAttribute = false;
    // Held for the whole scan because row and found point into the source's own lists. The release
    // below is an explicit call, so a return added inside the loop would leave the source locked.
    source->acquireResultsLock();
    ListCursor rows = source->getResultInstanceListCursor();
    for (rows.setToFirst(); rows.hasMoreElements(); rows.setToNext()) {
        auto *row = static_cast<ResultInstance *>(rows.getCurrentElement());
        TRC1(TRC1_STATE, "Looping through %s", group);
        if (!row->passesFilter()) continue;
        passingRow = true;
        const ResultMetric *found = nullptr;
        int number = 0;
        ListCursor cells = row->getResultMetricList();
        for (cells.setToFirst(); cells.hasMoreElements() && !found; cells.setToNext()) {
            auto *cell = static_cast<const ResultMetric *>(cells.getCurrentElement());
            const char *name = orEmpty(cell->getPortrexMetricName());
            TRC1(TRC1_STATE, "Looking metric #%d: %s", ++number, name);
            if (strcmp(name, attribute) == 0) {
                TRC1(TRC1_STATE, "Matched metric %s, doing math", name);
                found = cell;
            } else {
                TRC1(TRC1_DETAIL, "metric %s did not match rollup metric %s", name, attribute);
            }
        }
        // Derived cells are searched only when no collected cell matched, so a collected attribute
        // wins over a derived one of the same name.
        if (!found) {
            ListIterator derived = row->getDerivedIterator();
            while (derived.hasNext() && !found) {
                auto *cell = static_cast<const ResultMetric *>(derived.next());
                if (cell->getPortrexMetricName() && strcmp(cell->getPortrexMetricName(), attribute) == 0) {
                    TRC1(TRC1_STATE, "Matched derived metric %s, doing math", attribute);
                    found = cell;
                }
            }
        }
        double value = 0.0;
        // A row without the attribute, or with text in it, is left out of the statistics instead
        // of counting as 0, which would distort the average and minimum.
        lastHeldAttribute = found && numericValue(found, value);
        if (!lastHeldAttribute) continue;
        stats.add(value);
        TRC1(TRC1_STATE, "currentValue=%d, minValue=%d, maxValue=%d, countValue=%d, total=%d", traceableInt(value),
             traceableInt(stats.minimum), traceableInt(stats.maximum), static_cast<int>(stats.count),
             traceableInt(stats.total));
    }
    source->releaseResultsLock();
    TRC1(TRC1_STATE, "Finished with all instances of %s", group);

    if (!passingRow || !lastHeldAttribute) {
        TRC1(TRC1_ERROR, "Instances of \"%s\" do not have metric %s", group, attribute);
        // NO_INSTANCES_RETURNED covers an empty source as well as one whose rows were all filtered
        // out. Neither code sets inactive_, so the next collection tries again.
        error_.store(passingRow ? CANNOT_FIND_ROLLUP_ATTRIBUTE : NO_INSTANCES_RETURNED);
        return;
    }
    TRC1(TRC1_STATE, "Building result Instance with %d metrics", getMetricCount());
    auto *summary = new ResultInstance("", getMetricCount());
    ListCursor attributes = getMetricCursor();
    for (attributes.setToFirst(); attributes.hasMoreElements(); attributes.setToNext()) {
        auto *metric = static_cast<Metric *>(attributes.getCurrentElement());
        const char *name = orEmpty(metric->getPortrexMetricName());
        double statistic = 0.0;
        if (strcmp(name, "Minimum") == 0)
            statistic = stats.minimum;
        else if (strcmp(name, "Maximum") == 0)
            statistic = stats.maximum;
        else if (strcmp(name, "Average") == 0)
            statistic = stats.average();
        else if (strcmp(name, "Total") == 0)
            statistic = stats.total;
        else if (strcmp(name, "Standard_Deviation") == 0)
            statistic = stats.standardDeviation();
        else {
            TRC1(TRC1_STATE, "FAILED to matched metric %s", name);
            // An unrecognised name gets no cell, so the row can hold fewer cells than there are
            // metrics. The mismatch is only traced below and the row is still added.
            continue;
        }
        // For source values 2, 4, 9 the cells are Minimum 2, Maximum 9, Average 5, Total 15 and
        // Standard_Deviation 3, cut from about 3.61.
        const int32_t value = getIntFromDouble(metric, statistic);
        TRC1(TRC1_STATE, "matched metric %s=%d", name, value);
        summary->addMetric(new ResultMetric(metric, value));
    }
    if (static_cast<int>(summary->getActualMetricCount()) != getMetricCount())
        TRC1(TRC1_STATE, "Metric countValues don't match expected %d != %d", getMetricCount(),
             static_cast<int>(summary->getActualMetricCount()));
    addResultInstance(summary);
}

// ---- the "rollup" element

RollupXMLConfigParser::RollupXMLConfigParser() { registerXMLConfigParser("rollup", this); }

RollupXMLConfigParser::~RollupXMLConfigParser() = default;

void RollupXMLConfigParser::startElement(const char *name, HashMap *attributes) {
    TRC1_SCOPE();
    if (strcmp(name, "rollup") == 0) {
        const char *group =
            newGroupName(attributes, "rollup", current_ ? current_->getAttributeGroup() : nullptr, trc1_fn_);
        // No rollup is started without a group name. While current_ is empty, metric elements and
        // the closing tag do nothing.
        if (!group) return;
        current_ = std::make_unique<RollupClass>(attributeOf(attributes, "app"), group,
                                                 attributeOf(attributes, "rollupAg"),
                                                 attributeOf(attributes, "rollupAttr"), getGlobalQueryClassList());
        return;
    }
    if (strcmp(name, "metric") == 0 && current_) {
        auto *metric = new Metric();
        XMLConfigParser::initializeMetric(metric, attributes);
        current_->addMetricObject(metric);
    }
}

void RollupXMLConfigParser::endElement(const char *name) {
    TRC1_SCOPE();
    // Closing tags of nested elements such as "metric" arrive here too and must leave the open
    // rollup alone.
    if (strcmp(name, "rollup") != 0 || !current_) return;
    addToGlobalQueryClassList(std::move(current_), "rollup", trc1_fn_);
}
