/*
 * Stores one attribute value of a row as a kind plus either a 64-bit pattern or an owned text.
 * Constructors given a metric take its names and key flag, and for numbers also apply its value
 * map or switch scaled integers to double. The setters replace value and kind only, without map or
 * scale. Since integers are widened to 64 bits before they are stored, comparison and copying can
 * work on the pattern directly. Texts are compared by their bytes, whichever of the two text kinds
 * holds them.
 */
#include "resultmetric.h"

#include "numconv.h"

#include <cmath>
#include <cstdio>
#include <cstring>

#include "utf8string.h"
#include "ywn.h"

namespace {

// Stands in for a null text in the constructors; the text setter stores an empty string instead.
const char *const NO_VALUE = "No value";

uint64_t bitsOf(int64_t value) {
    uint64_t bits;
    memcpy(&bits, &value, sizeof bits);
    return bits;
}

// Keeps the bit pattern and does not convert the number: 1.0 becomes 0x3FF0000000000000, not 1.
uint64_t bitsOf(double value) {
    uint64_t bits;
    memcpy(&bits, &value, sizeof bits);
    return bits;
}

// A double truncated toward zero into [low, high]; NaN gives 0 (a plain cast would be
// undefined for those values).
template <typename Int> Int truncateClamped(double value, Int low, Int high) {
    // Tested first, because every comparison with NaN is false and the value would otherwise reach
    // the cast. For a 32-bit range, 3.9 gives 3, -3.9 gives -3 and 5e9 gives 2147483647.
    if (std::isnan(value)) return 0;
    if (value <= static_cast<double>(low)) return low;
    if (value >= static_cast<double>(high)) return high;
    return static_cast<Int>(value);
}

std::unique_ptr<UTF8String> utf8FromNative(const char *text) {
    auto result = std::make_unique<UTF8String>();
    result->initFromASCIIString(text);
    return result;
}

} // namespace

ResultMetric::ResultMetric() = default;

// Defined where utf8string.h is included, as destroying the owned UTF8String needs its complete
// type.
ResultMetric::~ResultMetric() = default;

void ResultMetric::init() {
    releaseValue();
    bits_ = 0;
    rawType_ = NUMERIC_DATA;
    kind_ = RESULT_METRIC_INT32;
    portrexName_ = nullptr;
    metricName_ = nullptr;
    key_ = false;
    mapped_ = false;
    counter_ = false;
}

// Refills a used cell and keeps its UTF8String object, which init() would free. For that reason
// every other field is set here by hand; a field left out would carry over from the cell's
// previous use.
void ResultMetric::refillUTF8(const Metric *metric, const char *text) {
    text_.reset();
    if (!utf8_) utf8_ = std::make_unique<UTF8String>();
    utf8_->initFromUTF8String(text);
    bits_ = 0;
    kind_ = RESULT_METRIC_UTF8STRING;
    rawType_ = metric ? metric->getRawMetricType() : NUMERIC_DATA;
    portrexName_ = metric ? metric->getPortrexMetricName() : nullptr;
    metricName_ = metric ? metric->getMetricName() : nullptr;
    key_ = metric && metric->getIsKey();
    mapped_ = false;
    counter_ = false;
}

void ResultMetric::releaseValue() {
    text_.reset();
    utf8_.reset();
}

// The name pointers are borrowed, not copied, so the metric's names must outlive the cell. The
// counter flag stays false here; only the numeric constructors set it.
void ResultMetric::initFromMetric(const Metric *metric) {
    init();
    if (!metric) return;
    rawType_ = metric->getRawMetricType();
    portrexName_ = metric->getPortrexMetricName();
    metricName_ = metric->getMetricName();
    key_ = metric->getIsKey();
}

void ResultMetric::setIntegerFromMetric(const Metric *metric, int64_t value, ResultMetricKind kind) {
    initFromMetric(metric);
    kind_ = kind;
    bits_ = bitsOf(value);
    // Without a metric the cell keeps the plain value and has no names.
    if (!metric) return;
    counter_ = metric->isCounter();
    // A map takes precedence: when there is one, the scale is not looked at. Only the low 32 bits
    // are looked up, so 4294967297 is looked up as 1.
    bool hasMap = metric->getMapSourceData() != nullptr;
    if (hasMap) {
        // The map works on the low 32 bits as a signed value; the result is kept
        // sign-extended in the cell's own kind.
        int32_t mapped = metric->findMappedValue(static_cast<int32_t>(static_cast<uint32_t>(bits_)));
        bits_ = bitsOf(static_cast<int64_t>(mapped));
        mapped_ = true;
    } else if (metric->getScale() != 0 && metric->getScaleTransparent()) {
        // An unsigned value arrives cast to signed, so it is converted from its pattern:
        // 18446744073709551615 arrives as -1 but becomes about 1.8e19. The scale is not applied
        // here; only the kind changes.
        double asDouble = kind == RESULT_METRIC_UINT64 ? static_cast<double>(bits_) : static_cast<double>(value);
        kind_ = RESULT_METRIC_DOUBLE;
        bits_ = bitsOf(asDouble);
    }
}

ResultMetric::ResultMetric(const Metric *metric, int32_t value) {
    setIntegerFromMetric(metric, value, RESULT_METRIC_INT32);
}

ResultMetric::ResultMetric(const Metric *metric, int64_t value) {
    setIntegerFromMetric(metric, value, RESULT_METRIC_INT64);
}

ResultMetric::ResultMetric(const Metric *metric, uint64_t value) {
    // The cast keeps all 64 bits, and the kind passed along records that they are unsigned.
    setIntegerFromMetric(metric, static_cast<int64_t>(value), RESULT_METRIC_UINT64);
}

ResultMetric::ResultMetric(const Metric *metric, double value) {
    initFromMetric(metric);
    kind_ = RESULT_METRIC_DOUBLE;
    if (metric) {
        counter_ = metric->isCounter();
        if (metric->getMapSourceData()) {
            // The map takes 32-bit integers, so 3.9 is looked up as 3. The result is turned back
            // into a double and the cell's kind stays double.
            value = static_cast<double>(metric->findMappedValue(truncateClamped<int32_t>(value, INT32_MIN, INT32_MAX)));
            mapped_ = true;
        }
    }
    bits_ = bitsOf(value);
}

ResultMetric::ResultMetric(const Metric *metric, const char *text) {
    initFromMetric(metric);
    kind_ = RESULT_METRIC_STRING;
    text_ = Metric::copyText(text ? text : NO_VALUE);
}

ResultMetric::ResultMetric(const Metric *metric, std::unique_ptr<UTF8String> value) {
    initFromMetric(metric);
    // Changes only value and kind, so the names and the key flag just set remain. A null string
    // becomes an empty one, not the "No value" text.
    setMetricValue(std::move(value));
}

// For cells without a metric. Both names are kept as borrowed pointers and must outlive the cell,
// while the text is copied.
ResultMetric::ResultMetric(const char *portrexName, const char *metricName, RAW_METRIC_TYPE rawType,
                           const char *text) {
    rawType_ = rawType;
    portrexName_ = portrexName;
    metricName_ = metricName;
    kind_ = RESULT_METRIC_STRING;
    text_ = Metric::copyText(text ? text : NO_VALUE);
}

ResultMetric::ResultMetric(const char *portrexName, const char *metricName, RAW_METRIC_TYPE rawType,
                           std::unique_ptr<UTF8String> value) {
    rawType_ = rawType;
    portrexName_ = portrexName;
    metricName_ = metricName;
    setMetricValue(std::move(value));
}

const char *ResultMetric::getStringValue() const { return kind_ == RESULT_METRIC_STRING ? text_.get() : nullptr; }

UTF8String *ResultMetric::getUTF8StringData() const {
    return kind_ == RESULT_METRIC_UTF8STRING ? utf8_.get() : nullptr;
}

int64_t ResultMetric::getRawMetricValue() const {
    switch (kind_) {
    case RESULT_METRIC_INT32:
        return getMetricValue();
    case RESULT_METRIC_INT64:
    case RESULT_METRIC_UINT64:
        return getMetricValue64();
    case RESULT_METRIC_DOUBLE:
        // The agent's one double-to-integer rule: out of range or NaN is the most negative.
        return doubleToInt64(getMetricValueDouble());
    default:
        // Text cells give 0, which the caller cannot tell from a numeric zero.
        return 0;
    }
}

void ResultMetric::setMetricValue(int32_t value) {
    releaseValue();
    kind_ = RESULT_METRIC_INT32;
    // Widened with its sign, so that -1 has the same pattern as a 64-bit -1; areValuesEqual()
    // depends on this.
    bits_ = bitsOf(static_cast<int64_t>(value));
}

void ResultMetric::setMetricValue(int64_t value) {
    releaseValue();
    kind_ = RESULT_METRIC_INT64;
    bits_ = bitsOf(value);
}

void ResultMetric::setMetricValue(double value) {
    releaseValue();
    kind_ = RESULT_METRIC_DOUBLE;
    bits_ = bitsOf(value);
}

void ResultMetric::setMetricValue(std::unique_ptr<char[]> text) {
    releaseValue();
    kind_ = RESULT_METRIC_STRING;
    bits_ = 0;
    // Takes over the caller's buffer without copying; null becomes an empty string, so the cell
    // still has a text.
    text_ = text ? std::move(text) : Metric::copyText("");
}

void ResultMetric::setMetricValue(std::unique_ptr<UTF8String> value) {
    releaseValue();
    kind_ = RESULT_METRIC_UTF8STRING;
    bits_ = 0;
    // Null is replaced by an empty string object, so a cell set here has one to return.
    if (!value) {
        value = std::make_unique<UTF8String>();
        value->initFromUTF8String("", 0);
    }
    utf8_ = std::move(value);
}

ResultMetric *ResultMetric::getDeepCopy() const { return getDeepCopy(nullptr, nullptr); }

// A name passed as null keeps the source's name; either way the copy borrows the pointer. The
// stored pattern is copied as it is and not passed through a metric constructor, so a mapped value
// is not mapped a second time.
ResultMetric *ResultMetric::getDeepCopy(const char *metricName, const char *portrexName) const {
    auto *copy = new ResultMetric();
    copy->kind_ = kind_;
    copy->rawType_ = rawType_;
    copy->key_ = key_;
    copy->bits_ = bits_;
    copy->metricName_ = metricName ? metricName : metricName_;
    copy->portrexName_ = portrexName ? portrexName : portrexName_;
    if (kind_ == RESULT_METRIC_STRING) copy->text_ = Metric::copyText(text_.get());
    if (kind_ == RESULT_METRIC_UTF8STRING && utf8_) copy->utf8_.reset(utf8_->getDeepCopy());
    return copy;
}

// An integer never equals a double, not even 5 and 5.0: such a pair passes both numeric tests and
// is refused by the text step.
bool ResultMetric::areValuesEqual(const ResultMetric *other) const {
    if (!other) return false;
    auto isInteger = [](ResultMetricKind kind) {
        return kind == RESULT_METRIC_INT32 || kind == RESULT_METRIC_INT64 || kind == RESULT_METRIC_UINT64;
    };
    // 32-bit values are kept sign-extended, so every integer pair compares its 64-bit patterns.
    if (isInteger(kind_) && isInteger(other->kind_)) return bits_ == other->bits_;
    // Compared as numbers and not as patterns, so 0.0 equals -0.0 and NaN does not equal itself.
    if (kind_ == RESULT_METRIC_DOUBLE && other->kind_ == RESULT_METRIC_DOUBLE)
        return getMetricValueDouble() == other->getMetricValueDouble();

    // Points at the cell's own bytes without copying them, so the result is valid only while the
    // cell is unchanged. Numeric cells return false.
    auto textBytes = [](const ResultMetric *cell, const char **bytes, size_t *length) {
        if (cell->kind_ == RESULT_METRIC_STRING) {
            *bytes = cell->text_ ? cell->text_.get() : "";
            *length = strlen(*bytes);
            return true;
        }
        if (cell->kind_ == RESULT_METRIC_UTF8STRING) {
            const char *value = cell->utf8_ ? cell->utf8_->getUTF8Value() : nullptr;
            *bytes = value ? value : "";
            *length = value ? static_cast<size_t>(cell->utf8_->getLength()) : 0;
            return true;
        }
        return false;
    };
    const char *mine, *theirs;
    size_t myLength, theirLength;
    if (!textBytes(this, &mine, &myLength) || !textBytes(other, &theirs, &theirLength)) return false;
    // The lengths are compared first, which keeps memcmp within both texts.
    return myLength == theirLength && memcmp(mine, theirs, myLength) == 0;
}

UTF8String *ResultMetric::toUTF8String() const {
    TRC1_FUNCTION();
    char buffer[64];
    switch (kind_) {
    case RESULT_METRIC_INT64:
        snprintf(buffer, sizeof buffer, "%lld", static_cast<long long>(getMetricValue64()));
        break;
    case RESULT_METRIC_UINT64:
        snprintf(buffer, sizeof buffer, "%llu", static_cast<unsigned long long>(getMetricValueU64()));
        break;
    case RESULT_METRIC_DOUBLE: {
        // The width of 15 pads short numbers on the left, and the loop below skips the padding:
        // 2.5 is printed after 12 spaces and returned as "2.5". Fifteen significant digits let 0.1
        // print as 0.1.
        snprintf(buffer, sizeof buffer, "%15.15g", getMetricValueDouble());
        const char *start = buffer;
        while (*start == ' ') ++start;
        return utf8FromNative(start).release();
    }
    case RESULT_METRIC_INT32:
        snprintf(buffer, sizeof buffer, "%d", getMetricValue());
        break;
    case RESULT_METRIC_STRING:
        return utf8FromNative(text_ ? text_.get() : "").release();
    case RESULT_METRIC_UTF8STRING:
        return utf8_.get();
    default:
        TRC1(TRC1_ERROR, "Unknown value kind %d for metric %s", static_cast<int>(kind_),
             metricName_ ? metricName_ : "(null)");
        return nullptr;
    }
    return utf8FromNative(buffer).release();
}
