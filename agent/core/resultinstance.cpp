/*
 * Builds, reuses and copies one row of cells. Each added cell joins an owned chain, and a key cell
 * also writes its value into the row's name, so the order in which keys are added decides the
 * name. Recycling moves the chain aside as spares, from which a collector can take cells back
 * before adding them again. Derived cells live in a separate list and never affect the name. A
 * deep copy duplicates name and cells separately, without building the name a second time.
 */
#include "resultinstance.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <new>

#include "utf8string.h"
#include "ywn.h"

namespace {

// Serves both as the smallest starting capacity and as the smallest step by which the name buffer
// grows.
const int32_t MINIMUM_NAME_CAPACITY = 64;

} // namespace

ResultInstance::ResultInstance(const char *name, int32_t expectedMetricCount) : expectedCount_(expectedMetricCount) {
    if (!name) name = "";
    size_t length = strlen(name);
    // A 10-character name reserves 64 bytes, a 100-character one 101. The capacity is recorded
    // even when no buffer is allocated, and addKeyToName() later allocates that many bytes.
    nameCapacity_ = static_cast<int32_t>(std::max<size_t>(length + 1, MINIMUM_NAME_CAPACITY));
    if (length == 0) return; // most event rows have no key: no buffer for them
    name_.reset(new char[static_cast<size_t>(nameCapacity_)]);
    memcpy(name_.get(), name, length + 1);
}

ResultInstance::ResultInstance() = default;

namespace {

void destroyCells(ResultMetric *cell) {
    while (cell) {
        // The link is read before the delete, as it lives in the cell itself.
        auto *next = static_cast<ResultMetric *>(cell->getNextElement());
        delete cell;
        cell = next;
    }
}

} // namespace

ResultInstance::~ResultInstance() {
    destroyCells(first_);
    destroyCells(spare_);
    first_ = last_ = spare_ = nullptr;
    clearDerivedMetrics();
}

void ResultInstance::recycle(int32_t expectedMetricCount) {
    // Spares left from an earlier call go first; overwriting spare_ without this would leak them.
    // The cells moved there keep their values and links until takeSpareCell() detaches them.
    destroyCells(spare_);
    spare_ = first_;
    first_ = last_ = nullptr;
    actualCount_ = 0;
    keyCount_ = 0;
    name_.reset();
    // A capacity without a buffer makes getInstanceName() return an empty string and not null.
    nameCapacity_ = MINIMUM_NAME_CAPACITY;
    expectedCount_ = expectedMetricCount;
    clearDerivedMetrics();
    if (longTimestamp_) longTimestamp_.reset();
    hasTimestamp_ = false;
    occurrenceCount_ = 0;
    summary_ = false;
    passesFilter_ = true;
    // Clears only this row's own links. Neighbours in a list are not relinked, so the row must
    // already be out of any list.
    setNextElement(nullptr);
    setPrevElement(nullptr);
}

ListCursor ResultInstance::getResultMetricList() const { return ListCursor(first_); }

void ResultInstance::addMetric(ResultMetric *cell) {
    if (!cell) return;
    chainAppend(first_, last_, cell);
    ++actualCount_;
    // The value is read at this moment: changing the cell afterwards does not change the name.
    if (cell->isKey()) addKeyToName(cell);
}

// Keys "web" and 8080 give "web|8080": the first needs 4 bytes, the second 3 + 1 + 4 + 1 = 9, and
// the separator overwrites the old terminator. An empty value still counts as a key, so "a", ""
// and "b" give "a||b".
void ResultInstance::addKeyToName(const ResultMetric *cell) {
    TRC1_FUNCTION();
    char number[64];
    const char *value = number;
    size_t valueLength = 0;
    switch (cell->getValueKind()) {
    case RESULT_METRIC_INT32:
        snprintf(number, sizeof number, "%d", cell->getMetricValue());
        break;
    case RESULT_METRIC_UINT64:
        snprintf(number, sizeof number, "%llu", static_cast<unsigned long long>(cell->getMetricValueU64()));
        break;
    case RESULT_METRIC_INT64:
        snprintf(number, sizeof number, "%lld", static_cast<long long>(cell->getMetricValue64()));
        break;
    case RESULT_METRIC_DOUBLE:
        snprintf(number, sizeof number, "%g", cell->getMetricValueDouble());
        break;
    case RESULT_METRIC_STRING:
        value = cell->getStringValue() ? cell->getStringValue() : "";
        break;
    case RESULT_METRIC_UTF8STRING: {
        const UTF8String *text = cell->getUTF8StringData();
        value = text && text->getUTF8Value() ? text->getUTF8Value() : "";
        break;
    }
    default: {
        const char *metricName = cell->getMetricName();
        TRC1(TRC1_ERROR, "Unknown metric type for metric %s", metricName ? metricName : "(null)");
        // The key is not counted, so the next key cell may still be treated as the first.
        return;
    }
    }
    valueLength = strlen(value);

    // The first key value replaces the constructor's name; later ones follow a "|".
    bool first = keyCount_ == 0;
    size_t currentLength = first || !name_ ? 0 : strlen(name_.get());
    size_t needed = currentLength + (first ? 0 : 1) + valueLength + 1;
    if (needed > static_cast<size_t>(nameCapacity_)) {
        // The extra 2 bytes cover the separator and the terminator. With 60 characters in a
        // 64-byte buffer and a value of 10, 72 bytes are needed; the growth is 64 and the new
        // capacity 128.
        size_t growth = std::max<size_t>(valueLength + 2, MINIMUM_NAME_CAPACITY);
        size_t capacity = static_cast<size_t>(nameCapacity_) + growth;
        std::unique_ptr<char[]> grown;
        if (capacity <= static_cast<size_t>(INT32_MAX)) grown.reset(new (std::nothrow) char[capacity]);
        if (!grown) {
            TRC1(TRC1_ERROR, "Unable to reallocate %s", name_ ? name_.get() : "(null)");
            // On a failed allocation or a capacity beyond INT32_MAX the name and the key count
            // stay as they were, though the cell remains in the row.
            return;
        }
        if (name_) memcpy(grown.get(), name_.get(), currentLength);
        grown[currentLength] = '\0';
        name_ = std::move(grown);
        nameCapacity_ = static_cast<int32_t>(capacity);
    }
    // Supplies the buffer that an empty name had put off; the test above has ensured that
    // nameCapacity_ is large enough.
    if (!name_) name_.reset(new char[static_cast<size_t>(nameCapacity_)]);
    char *end = name_.get() + currentLength;
    if (!first) *end++ = '|';
    memcpy(end, value, valueLength + 1);
    ++keyCount_;
}

void ResultInstance::addDerivedMetric(ResultMetric *cell) {
    if (cell) derived_.add(cell);
}

void ResultInstance::clearDerivedMetrics() {
    if (derived_.getCount() == 0) return; // a collected row's, mostly: nothing to clear
    // The list holds plain pointers, so the cells are deleted one by one before it is emptied.
    for (int i = 0; i < derived_.getCount(); ++i) delete static_cast<ResultMetric *>(derived_.get(i));
    derived_.clear();
}

ListIterator ResultInstance::getDerivedIterator() const { return derived_.iterator(); }

void ResultInstance::setTimestamp(const char *timestamp) {
    setTimestamp(timestamp, timestamp ? strlen(timestamp) : 0);
}

void ResultInstance::setTimestamp(const char *timestamp, size_t length) {
    // Setting the row's own time stamp again must stop here: the release below would free the text
    // that is about to be copied.
    if (timestamp && timestamp == getTimestamp()) return;
    if (longTimestamp_) longTimestamp_.reset();
    hasTimestamp_ = timestamp != nullptr;
    if (!timestamp) return;
    // Up to 23 characters and the terminator fit in the row; 24 or more go to the heap, where the
    // copy relies on the text being null-terminated.
    if (length < kShortTimestamp) {
        memcpy(shortTimestamp_, timestamp, length);
        shortTimestamp_[length] = '\0';
        return;
    }
    longTimestamp_ = Metric::copyText(timestamp);
}

// Spare cells are not copied, and the new row belongs to no list.
ResultInstance *ResultInstance::getDeepCopy() const {
    auto *copy = new ResultInstance();
    if (name_) {
        copy->name_.reset(new char[static_cast<size_t>(nameCapacity_)]);
        memcpy(copy->name_.get(), name_.get(), strlen(name_.get()) + 1);
    }
    copy->nameCapacity_ = nameCapacity_; // with no buffer: an empty name, or none
    copy->keyCount_ = keyCount_;
    copy->expectedCount_ = expectedCount_;
    // Copies are chained directly: the copied name already holds the key values.
    for (ResultMetric *cell = first_; cell; cell = static_cast<ResultMetric *>(cell->getNextElement())) {
        ResultMetric *cellCopy = cell->getDeepCopy();
        cellCopy->setPrevElement(copy->last_);
        if (copy->last_) {
            copy->last_->setNextElement(cellCopy);
        } else {
            copy->first_ = cellCopy;
        }
        copy->last_ = cellCopy;
        ++copy->actualCount_;
    }
    for (int i = 0; i < derived_.getCount(); ++i)
        copy->addDerivedMetric(static_cast<ResultMetric *>(derived_.get(i))->getDeepCopy());
    copy->setTimestamp(getTimestamp());
    copy->occurrenceCount_ = occurrenceCount_;
    copy->summary_ = summary_;
    copy->passesFilter_ = true;
    return copy;
}
