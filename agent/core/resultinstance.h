/*
 * ResultInstance: one row (one instance of an attribute group) — its collected cells in
 * insertion order, the derived cells attached by the derived-attribute step, and for event
 * rows the time stamp, the occurrence count and the summary flag.
 *
 * The row's instance name is built from its key cells as they are added: the first key
 * value replaces the name given at construction, later ones are appended after "|".
 * The row owns its name, every cell and its time stamp.  Rows have no lock; the result sets
 * that hold them are guarded by the query object.
 */
#ifndef AGENT_CORE_RESULTINSTANCE_H
#define AGENT_CORE_RESULTINSTANCE_H

#include <cstdint>
#include <memory>

#include "list.h"
#include "resultmetric.h"

class ResultInstance : public ListElement {
public:
    // A name buffer of max(strlen(name) + 1, 64) bytes holding a copy of name (null reads as
    // an empty name); counts 0; no cells.
    ResultInstance(const char *name, int32_t expectedMetricCount);
    // No name buffer (getInstanceName() is null); getDeepCopy installs one at once.
    ResultInstance();
    ~ResultInstance() override;

    ResultInstance(const ResultInstance &) = delete;
    ResultInstance &operator=(const ResultInstance &) = delete;

    // An empty name takes its buffer only once a key value is written into it.
    const char *getInstanceName() const { return name_ ? name_.get() : nameCapacity_ > 0 ? "" : nullptr; }
    // Bytes reserved for the instance name.
    int32_t getNameCapacity() const { return nameCapacity_; }
    uint32_t getKeyCount() const { return keyCount_; }
    int32_t getExpectedMetricCount() const { return expectedCount_; }
    uint32_t getActualMetricCount() const { return actualCount_; }

    // The collected cells in insertion order.
    ListCursor getResultMetricList() const;
    // Appends the cell (the row takes ownership; null is ignored); a key cell adds its value
    // to the instance name.
    void addMetric(ResultMetric *cell);
    // The first collected cell with that attribute name, else the first derived one, else null.
    // Inline, with a byte loop in place of strcmp (attribute names are short): formulas look
    // up every attribute they name on every row.
    ResultMetric *getMetric(const char *portrexName) const {
        if (!portrexName) return nullptr;
        for (ResultMetric *cell = first_; cell; cell = static_cast<ResultMetric *>(cell->getNextElement()))
            if (hasName(cell, portrexName)) return cell;
        for (int i = 0; i < derived_.getCount(); ++i) {
            auto *cell = static_cast<ResultMetric *>(derived_.get(i));
            if (hasName(cell, portrexName)) return cell;
        }
        return nullptr;
    }

    // The first collected cell (the next ones follow its chain), or null; the derived cell at
    // index (below getDerivedMetricCount()).
    const ResultMetric *getFirstMetric() const { return first_; }
    const ResultMetric *getDerivedMetric(int index) const { return static_cast<const ResultMetric *>(derived_.get(index)); }

    // Appends a derived cell (the row takes ownership; null is ignored).
    void addDerivedMetric(ResultMetric *cell);
    // Destroys every derived cell.
    void clearDerivedMetrics();
    ListIterator getDerivedIterator() const;
    int getDerivedMetricCount() const { return derived_.getCount(); }

    const char *getTimestamp() const {
        return longTimestamp_ ? longTimestamp_.get() : hasTimestamp_ ? shortTimestamp_ : nullptr;
    }
    // Stores a copy (null clears it) and releases the previous one.
    void setTimestamp(const char *timestamp);
    // The same with the text's length known (strlen(timestamp)).
    void setTimestamp(const char *timestamp, size_t length);
    bool isSummary() const { return summary_; }
    void setSummary(bool summary) { summary_ = summary; }
    bool passesFilter() const { return passesFilter_; }
    void setPassesFilter(bool passes) { passesFilter_ = passes; }
    int32_t getOccurrenceCount() const { return occurrenceCount_; }
    void setOccurrenceCount(int32_t count) { occurrenceCount_ = count; }
    // Adds 1 and returns the new count.
    int32_t incrementOccurences() { return ++occurrenceCount_; }

    // Makes the row again as ResultInstance("", expectedMetricCount) makes it, with its
    // collected cells kept aside for takeSpareCell in their order (the ones kept from an
    // earlier call and not taken are destroyed): a row made again costs no allocation for
    // the cells it gets back.
    void recycle(int32_t expectedMetricCount);
    // A cell kept by recycle (the caller owns it, with the value it held), or null.
    ResultMetric *takeSpareCell() {
        ResultMetric *cell = spare_;
        if (!cell) return nullptr;
        spare_ = static_cast<ResultMetric *>(cell->getNextElement());
        cell->setNextElement(nullptr);
        cell->setPrevElement(nullptr);
        return cell;
    }

    // An independent copy (the caller owns it): same name and capacity, key and expected
    // counts, copies of every cell (without mapped or counter flags) and derived cell, the
    // time stamp, occurrence count and summary flag; the copy always passes the filter.
    ResultInstance *getDeepCopy() const;

private:
    void addKeyToName(const ResultMetric *cell);
    static bool hasName(const ResultMetric *cell, const char *portrexName) {
        const char *name = cell->getPortrexMetricName();
        if (!name) return false;
        while (*name == *portrexName) {
            if (*name == '\0') return true;
            ++name;
            ++portrexName;
        }
        return false;
    }

    std::unique_ptr<char[]> name_;
    int32_t nameCapacity_ = 0;
    uint32_t keyCount_ = 0;
    ResultMetric *first_ = nullptr; // owned chain
    ResultMetric *last_ = nullptr;
    ResultMetric *spare_ = nullptr; // owned chain kept by recycle
    int32_t expectedCount_ = 0;
    uint32_t actualCount_ = 0;
    List derived_; // owned ResultMetric cells
    // The time stamp (16 characters as the agent writes them) in the row itself; a longer
    // text on the heap.
    static constexpr size_t kShortTimestamp = 24;
    char shortTimestamp_[kShortTimestamp] = {};
    bool hasTimestamp_ = false;
    std::unique_ptr<char[]> longTimestamp_;
    int32_t occurrenceCount_ = 0;
    bool summary_ = false;
    bool passesFilter_ = true;
};

#endif
