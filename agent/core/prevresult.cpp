/*
 * Turns raw values of newly collected rows into deltas, rates, percentages, change flags or
 * previous values by remembering the last raw value between cycles. The memory is a chain of
 * records, one per row name, and a record holds samples found by attribute name.
 * processRatesDeltas drives a cycle: it takes the row's record, has getPrevResult find or create
 * the sample, and lets computeRateDelta overwrite the cell while the sample takes the raw value.
 * Records used in the cycle move to a new chain, and what is left on the old one is deleted. A
 * cell must therefore pass through only once per collection.
 */
#include "prevresult.h"

#include "resultmetric.h"
#include "resultsmanager.h"
#include "utf8string.h"
#include "ywn.h"

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>

// ---- PrevResult, PrevResultInstance

void PrevResult::FreeText::operator()(char *text) const { free(text); }

PrevResult::PrevResult(const char *attributeName) : name_(strdup(attributeName ? attributeName : "")) {}

PrevResult::~PrevResult() = default;

// Takes ownership of a text that must come from malloc or strdup, because FreeText releases it
// with free. The text held before is released here, so a pointer got earlier from getValueString
// is invalid afterwards.
void PrevResult::setValue(char *text) { text_.reset(text); }

// Takes ownership as well and destroys the value held before; callers hand over a deep copy.
void PrevResult::setValue(UTF8String *value) { utf8_.reset(value); }

PrevResultInstance::PrevResultInstance(const char *instanceName) {
    const char *name = instanceName ? instanceName : "";
    const size_t length = strlen(name) + 1;
    name_ = std::make_unique<char[]>(length);
    memcpy(name_.get(), name, length);
}

// The record owns its samples. The next pointer is read before the delete, since it lives inside
// the sample.
PrevResultInstance::~PrevResultInstance() {
    for (PrevResult *sample = first_; sample;) {
        auto *next = static_cast<PrevResult *>(sample->getNextElement());
        delete sample;
        sample = next;
    }
}

// Ownership passes to the record, whose destructor deletes the sample; null is ignored.
void PrevResultInstance::addPrevResult(PrevResult *sample) {
    if (!sample) return;
    chainAppend(first_, last_, sample);
}

// ---- the rate and delta step of ResultsManager

namespace {

constexpr int64_t INT32_TOP = std::numeric_limits<int32_t>::max();
constexpr int64_t INT32_BOTTOM = std::numeric_limits<int32_t>::min();

// Every raw type but the three 64-bit ones keeps its results within 32 bits.
bool isNarrow(RAW_METRIC_TYPE type) {
    return type != DELTA_64BIT_DATA && type != RATE_64BIT_DATA && type != PERCENT_DELTA_64BIT_DATA;
}

// Saturates instead of cutting off the high bits: 3000000000 gives 2147483647, where a plain cast
// would give a negative number.
int32_t clampTo32(int64_t value) {
    if (value > INT32_TOP) return static_cast<int32_t>(INT32_TOP);
    if (value < INT32_BOTTOM) return static_cast<int32_t>(INT32_BOTTOM);
    return static_cast<int32_t>(value);
}

// A percentage truncated toward zero into the target width: out-of-range values stop at the
// nearest limit and a NaN gives 0.
int32_t percentTo32(double percent) {
    if (std::isnan(percent)) return 0;
    if (percent >= static_cast<double>(INT32_TOP)) return static_cast<int32_t>(INT32_TOP);
    if (percent <= static_cast<double>(INT32_BOTTOM)) return static_cast<int32_t>(INT32_BOTTOM);
    return static_cast<int32_t>(percent);
}

int64_t percentTo64(double percent) {
    if (std::isnan(percent)) return 0;
    // The literal rounds to 2^63 as a double, so the test catches the first value that int64_t
    // cannot hold, and the cast below stays defined.
    if (percent >= 9223372036854775807.0) return std::numeric_limits<int64_t>::max();
    if (percent <= -9223372036854775808.0) return std::numeric_limits<int64_t>::min();
    return static_cast<int64_t>(percent);
}

// Allocates with malloc because the result goes to PrevResult::setValue; ownedCopy below uses
// new[] because a cell takes a unique_ptr<char[]>. The two are not interchangeable. Null stays
// null here but becomes an empty text there.
char *copyText(const char *text) { return text ? strdup(text) : nullptr; }

std::unique_ptr<char[]> ownedCopy(const char *text) {
    const char *source = text ? text : "";
    const size_t length = strlen(source) + 1;
    auto copy = std::make_unique<char[]>(length);
    memcpy(copy.get(), source, length);
    return copy;
}

} // namespace

namespace {

// Unlinks and returns the first record of the chain with that instance name, or null.
PrevResultInstance *takeRecord(PrevResultInstance *&head, const char *instanceName) {
    if (!instanceName) return nullptr;
    PrevResultInstance *previous = nullptr;
    for (PrevResultInstance *record = head; record;
         record = static_cast<PrevResultInstance *>(record->getNextElement())) {
        if (strcmp(record->getInstanceName(), instanceName) == 0) {
            auto *next = static_cast<PrevResultInstance *>(record->getNextElement());
            if (previous)
                previous->setNextElement(next);
            else
                head = next;
            // Cutting the link lets the caller put the record on another chain without dragging
            // along the rest of this one.
            record->setNextElement(nullptr);
            return record;
        }
        previous = record;
    }
    return nullptr;
}

} // namespace

// Despite the name this is not a plain lookup: the record leaves prevResults_ and the caller
// becomes its owner. It must be put on a chain again or deleted, or it leaks.
PrevResultInstance *ResultsManager::getPrevResultInstance(const char *instanceName) {
    return takeRecord(prevResults_, instanceName);
}

// Finds the sample by attribute name, or creates one seeded with the cell's current value. The
// first sight of an attribute thus compares the value with itself: a first reading of 500 gives
// delta 0 and rate 0, not 500. The record owns the returned sample, and cells of one row with
// equal names share it.
PrevResult *ResultsManager::getPrevResult(ResultMetric *cell, PrevResultInstance *record) {
    TRC1_FUNCTION();
    const char *name = cell->getPortrexMetricName() ? cell->getPortrexMetricName() : "";
    ListCursor samples = record->getPrevResultListCursor();
    for (samples.setToFirst(); samples.hasMoreElements(); samples.setToNext()) {
        auto *sample = static_cast<PrevResult *>(samples.getCurrentElement());
        if (strcmp(sample->getName(), name) == 0) return sample;
    }
    auto *sample = new PrevResult(name);
    switch (cell->getValueKind()) {
    case RESULT_METRIC_INT32:
    case RESULT_METRIC_INT64:
        sample->setValue(cell->getMetricValue64());
        break;
    case RESULT_METRIC_UINT64:
        sample->setValue(cell->getMetricValueU64());
        break;
    case RESULT_METRIC_DOUBLE:
        sample->setValue(cell->getMetricValueDouble());
        break;
    case RESULT_METRIC_UTF8STRING:
        sample->setValue(cell->getUTF8StringData() ? cell->getUTF8StringData()->getDeepCopy() : nullptr);
        break;
    case RESULT_METRIC_STRING:
        sample->setValue(copyText(cell->getStringValue()));
        break;
    // The sample is still added without a value; computeRateDelta rejects such a kind too and
    // leaves the cell as it is.
    default:
        TRC1(TRC1_ERROR,
             "Expecting string/unicode/S64/U64 but did not find any, leaving previous metric for %s uninitialized\n",
             name);
        break;
    }
    sample->setTime(queryMonotonicSeconds());
    record->addPrevResult(sample);
    return sample;
}

// Replaces the cell's raw value with the computed one and stores the raw value in the sample for
// the next cycle. With DELTA_DATA and readings 100 and then 160, the cell ends as 60 and the
// sample as 160. The raw value must be read before the cell is written, otherwise the next cycle
// would compare against a delta.
void ResultsManager::computeRateDelta(PrevResult *sample, ResultMetric *cell) {
    TRC1_FUNCTION();
    const RAW_METRIC_TYPE type = cell->getRawMetricType();
    const char *name = cell->getPortrexMetricName() ? cell->getPortrexMetricName() : "";
    const ResultMetricKind kind = cell->getValueKind();

    if (kind == RESULT_METRIC_STRING) {
        // A sample that holds no text yet takes the current one, so this pass reports no change.
        if (!sample->getValueString()) sample->setValue(copyText(cell->getStringValue()));
        // Copied now because setMetricValue below replaces the cell's text.
        char *current = copyText(cell->getStringValue());
        if (type == PREVIOUS_STRING_DATA) {
            cell->setMetricValue(ownedCopy(sample->getValueString()));
        } else if (type == VALUE_CHANGED) {
            const char *previous = sample->getValueString();
            const bool changed = strcmp(current ? current : "", previous ? previous : "") != 0;
            cell->setMetricValue(static_cast<int32_t>(changed ? 1 : 0));
        } else {
            TRC1(TRC1_ERROR, "Expecting PREVIOUS_STRING_DATA or VALUE_CHANGED for %s\n", name);
        }
        // Must come last: it frees the previous text, which the branches above still read.
        sample->setValue(current);
        return;
    }
    if (kind == RESULT_METRIC_UTF8STRING) {
        if (!sample->getValueUTF8String() && cell->getUTF8StringData())
            sample->setValue(cell->getUTF8StringData()->getDeepCopy());
        UTF8String *current = cell->getUTF8StringData() ? cell->getUTF8StringData()->getDeepCopy() : nullptr;
        if (type == PREVIOUS_STRING_DATA) {
            UTF8String *previous = sample->getValueUTF8String();
            cell->setMetricValue(std::unique_ptr<UTF8String>(previous ? previous->getDeepCopy() : nullptr));
        } else if (type == VALUE_CHANGED) {
            const UTF8String *previous = sample->getValueUTF8String();
            bool changed = false;
            // Contents are compared only when both values exist. A value that disappeared counts
            // as changed, two missing ones do not.
            if (current && previous)
                changed = !current->isEqual(*previous);
            else
                changed = (current == nullptr) != (previous == nullptr);
            cell->setMetricValue(static_cast<int32_t>(changed ? 1 : 0));
        } else {
            TRC1(TRC1_ERROR, "Expecting PREVIOUS_STRING_DATA or VALUE_CHANGED for %s\n", name);
        }
        // As with plain texts, the sample is updated only after its old value has been used,
        // because this call destroys it.
        sample->setValue(current);
        return;
    }

    enum Mode { SIGNED, UNSIGNED, FLOATING } mode;
    int64_t currentSigned = 0, previousSigned = 0;
    uint64_t currentUnsigned = 0, previousUnsigned = 0;
    double currentDouble = 0.0, previousDouble = 0.0;
    // Each case reads the previous value before storing the current one; swapping these steps
    // would make every delta 0.
    switch (kind) {
    case RESULT_METRIC_INT32:
    case RESULT_METRIC_INT64:
        mode = SIGNED;
        currentSigned = cell->getMetricValue64();
        previousSigned = sample->getValue64();
        sample->setValue(currentSigned);
        break;
    case RESULT_METRIC_UINT64:
        mode = UNSIGNED;
        currentUnsigned = cell->getMetricValueU64();
        previousUnsigned = sample->getValueU64();
        sample->setValue(currentUnsigned);
        break;
    case RESULT_METRIC_DOUBLE:
        mode = FLOATING;
        currentDouble = cell->getMetricValueDouble();
        previousDouble = sample->getValueDouble();
        sample->setValue(currentDouble);
        break;
    default:
        TRC1(TRC1_ERROR, "Did not enounter a valid rate/delta for %s\n", name);
        return;
    }

    // The delta, with a counter that went down read as wrapped.
    bool wrapped = false;
    int64_t wide = 0;   // W
    int32_t narrow = 0; // N
    double floating = 0.0;
    if (mode == FLOATING) {
        floating = currentDouble - previousDouble;
        // For a counter, a drop gives no usable difference, so the delta is 0 and the rate below
        // is forced to 0. Without the counter flag the negative difference is kept.
        if (currentDouble < previousDouble && cell->isCounter()) {
            floating = 0.0;
            wrapped = true;
        } else if (isNarrow(type)) {
            if (floating > static_cast<double>(INT32_TOP)) floating = static_cast<double>(INT32_TOP);
            if (floating < static_cast<double>(INT32_BOTTOM)) floating = static_cast<double>(INT32_BOTTOM);
        }
    } else {
        const uint64_t c = mode == SIGNED ? static_cast<uint64_t>(currentSigned) : currentUnsigned;
        const uint64_t p = mode == SIGNED ? static_cast<uint64_t>(previousSigned) : previousUnsigned;
        // Subtracting as unsigned avoids signed overflow, and the cast restores the sign: 3 after
        // 5 gives 2^64 - 2, read as -2.
        wide = static_cast<int64_t>(c - p);
        const bool decreased = mode == SIGNED ? currentSigned < previousSigned : currentUnsigned < previousUnsigned;
        if (decreased && cell->isCounter()) {
            wide = 0;
            narrow = 0;
            wrapped = true;
        } else {
            // Only VALUE_CHANGED and DELTA_DATA read narrow, and both are narrow types, so the
            // cut-off value of the 64-bit types is not used. Clamping matters for VALUE_CHANGED: a
            // difference of 4294967296 cut to 32 bits would be 0 and look unchanged.
            narrow = isNarrow(type) ? clampTo32(wide) : static_cast<int32_t>(static_cast<uint32_t>(wide));
        }
    }

    switch (type) {
    case VALUE_CHANGED:
        cell->setMetricValue(static_cast<int32_t>((mode == FLOATING ? floating != 0.0 : narrow != 0) ? 1 : 0));
        return;
    case DELTA_DATA:
        if (mode == FLOATING)
            cell->setMetricValue(floating);
        else
            cell->setMetricValue(narrow);
        return;
    case DELTA_64BIT_DATA:
        if (mode == FLOATING)
            cell->setMetricValue(floating);
        else
            cell->setMetricValue(wide);
        return;
    case PERCENT_DELTA_DATA:
    case PERCENT_DELTA_64BIT_DATA: {
        // Stays 0 when the previous value is 0, which avoids a division by zero. Adding 0.5 before
        // the truncation rounds an increase to the nearest whole number: from 3 to 5 is 66.67,
        // plus 0.5 is 67.17, stored as 67.
        double percent = 0.0;
        if (mode == UNSIGNED && previousUnsigned != 0)
            percent = 100.0 * static_cast<double>(wide) / static_cast<double>(previousUnsigned) + 0.5;
        else if (mode == FLOATING && previousDouble != 0.0)
            percent = 100.0 * floating / previousDouble + 0.5;
        else if (mode == SIGNED && previousSigned != 0)
            percent = 100.0 * static_cast<double>(wide) / static_cast<double>(previousSigned) + 0.5;
        if (type == PERCENT_DELTA_DATA)
            cell->setMetricValue(percentTo32(percent));
        else
            cell->setMetricValue(percentTo64(percent));
        return;
    }
    // The previous integer is delivered as 32 bits whatever the cell's width, so a 64-bit
    // 3000000000 is stored as 2147483647. Floating values pass unchanged.
    case PREVIOUS_NUMERIC_DATA:
        if (kind == RESULT_METRIC_INT32)
            cell->setMetricValue(static_cast<int32_t>(previousSigned));
        else if (kind == RESULT_METRIC_INT64)
            cell->setMetricValue(clampTo32(previousSigned));
        else if (kind == RESULT_METRIC_UINT64)
            cell->setMetricValue(previousUnsigned > static_cast<uint64_t>(INT32_TOP)
                                     ? static_cast<int32_t>(INT32_TOP)
                                     : static_cast<int32_t>(previousUnsigned));
        else
            cell->setMetricValue(previousDouble);
        return;
    default:
        break;
    }

    // RATE_DATA, RATE_64BIT_DATA, and PREVIOUS_STRING_DATA on a number: the rate over the
    // elapsed time since the sample's last rate, at least one second.
    const int64_t now = queryMonotonicSeconds();
    int64_t interval = now - sample->getTime();
    // The clock counts whole seconds, so two passes within one second, or a sample just created,
    // give 0 and would divide by zero below.
    if (interval <= 0) interval = 1;
    TRC1(TRC1_STATE, "TimeInterval %llu;", static_cast<unsigned long long>(interval));
    // Only the rate path moves the time; the other types have returned by now.
    sample->setTime(now);
    if (mode == FLOATING) {
        cell->setMetricValue(wrapped ? 0.0 : floating / static_cast<double>(interval));
        return;
    }
    // Integer division drops the fraction: 125 over 60 seconds gives 2, and 59 gives 0. The full
    // 64-bit delta is divided before clamping, so 6000000000 over 60 seconds correctly gives
    // 100000000 even for RATE_DATA.
    const int64_t wideRate = wrapped ? 0 : wide / interval;
    if (type == RATE_64BIT_DATA)
        cell->setMetricValue(wideRate);
    else
        cell->setMetricValue(clampTo32(wideRate));
}

// Runs one cycle over the newly collected rows and rebuilds the record chain. A record is always
// on exactly one of prevResults_, carried and chain, which is what keeps it from being deleted
// twice or lost. The two result locks are taken one after the other, never nested.
void ResultsManager::processRatesDeltas() {
    TRC1_SCOPE();
    PrevResultInstance *chain = nullptr;
    auto pushFront = [&chain](PrevResultInstance *record) {
        record->setNextElement(chain);
        chain = record;
    };
    // Records carried over for the instances still in the current set.
    PrevResultInstance *carried = nullptr;
    // Without this flag, a published row that was not collected again loses its samples, and its
    // next reading starts from 0 again.
    if (keepUnchangedSamples_) {
        std::lock_guard<std::mutex> results(resultsMutex_);
        for (ListElement *e = resultsHead_; e; e = e->getNextElement()) {
            const char *name = static_cast<ResultInstance *>(e)->getInstanceName();
            if (PrevResultInstance *record = getPrevResultInstance(name)) {
                record->setNextElement(carried);
                carried = record;
            }
        }
    }
    {
        std::lock_guard<std::mutex> newResults(newResultsMutex_);
        for (ListElement *e = newResultsHead_; e; e = e->getNextElement()) {
            auto *row = static_cast<ResultInstance *>(e);
            const char *name = row->getInstanceName();
            if (!name) {
                // Without a name there is no key for a record, so the cells of this row keep their
                // raw values.
                TRC1(TRC1_DETAIL, "WARNING: Skipping ResultInstance with name == NULL");
                continue;
            }
            // An instance both still published and collected again keeps its samples.
            PrevResultInstance *record = getPrevResultInstance(name);
            // The first lookup misses records that the loop above moved to carried, so that chain
            // is searched before a new record is made.
            if (!record) record = takeRecord(carried, name);
            if (!record) record = new PrevResultInstance(name);
            pushFront(record);
            ListCursor cells = row->getResultMetricList();
            for (cells.setToFirst(); cells.hasMoreElements(); cells.setToNext()) {
                auto *cell = static_cast<ResultMetric *>(cells.getCurrentElement());
                // Other types keep their collected value and get no sample.
                if (!isRateOrDeltaType(cell->getRawMetricType())) continue;
                computeRateDelta(getPrevResult(cell, record), cell);
            }
        }
    }
    // Instances not seen in this cycle lose their samples; the carried ones stay.
    clearPrevResultList();
    // What remains here belongs to published rows that were not collected again.
    while (carried) {
        auto *next = static_cast<PrevResultInstance *>(carried->getNextElement());
        pushFront(carried);
        carried = next;
    }
    // Set only after the old chain has been cleared; assigning earlier would leak the old records
    // and delete the new ones.
    prevResults_ = chain;
}

// Deletes the records with their samples and leaves an empty chain, so a repeated call does
// nothing.
void ResultsManager::clearPrevResultList() {
    for (PrevResultInstance *record = prevResults_; record;) {
        auto *next = static_cast<PrevResultInstance *>(record->getNextElement());
        delete record;
        record = next;
    }
    prevResults_ = nullptr;
}

void ResultsManager::printPrevResults() {
    TRC1_FUNCTION();
    // Skips the walk over all samples when state tracing is off.
    if (!TRC1_ON(TRC1_STATE)) return;
    int number = 0;
    for (PrevResultInstance *record = prevResults_; record;
         record = static_cast<PrevResultInstance *>(record->getNextElement())) {
        TRC1(TRC1_STATE, "Prev Value Instance: #%d is %s", ++number, record->getInstanceName());
        ListCursor samples = record->getPrevResultListCursor();
        for (samples.setToFirst(); samples.hasMoreElements(); samples.setToNext()) {
            auto *sample = static_cast<PrevResult *>(samples.getCurrentElement());
            const UTF8String *utf8 = sample->getValueUTF8String();
            // NULL means the sample has no UTF-8 object, NULL_VALUE that the object exists but
            // holds no text.
            const char *utf8Text = !utf8 ? "NULL" : utf8->getUTF8Value() ? utf8->getUTF8Value() : "NULL_VALUE";
            TRC1(TRC1_STATE, "Prev Value for %s", sample->getName());
            TRC1(TRC1_STATE, "   unsigned %llu, signed %lld, floating %lf, text %s, UTF-8 %s, time %lld",
                 static_cast<unsigned long long>(sample->getValueU64()), static_cast<long long>(sample->getValue64()),
                 sample->getValueDouble(), sample->getValueString() ? sample->getValueString() : "NULL", utf8Text,
                 static_cast<long long>(sample->getTime()));
        }
    }
}
