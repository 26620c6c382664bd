/*
 * ResultMetric: one typed cell of a row — a 32-bit, 64-bit or unsigned 64-bit integer, a
 * double, a text in the process code page or a UTF8String — with the attribute's raw type,
 * its names and its key, mapped and counter flags.
 *
 * A cell owns its text or UTF8String value and borrows its names: they point at the
 * Metric's names (or at texts the creator keeps alive), so a cell never outlives them.
 * Cells have no lock; the result sets that hold their rows are guarded by the query object.
 */
#ifndef AGENT_CORE_RESULTMETRIC_H
#define AGENT_CORE_RESULTMETRIC_H

#include <cstdint>
#include <cstring>
#include <memory>

#include "list.h"
#include "metric.h"

class UTF8String;

// Which member of a cell's value is in use; 5 is not used.
enum ResultMetricKind : int32_t {
    RESULT_METRIC_INT32 = 0,
    RESULT_METRIC_INT64 = 1,
    RESULT_METRIC_STRING = 2,
    RESULT_METRIC_UTF8STRING = 3,
    RESULT_METRIC_UINT64 = 4,
    RESULT_METRIC_DOUBLE = 6,
};

class ResultMetric : public ListElement {
public:
    // Value 0, no names, all flags false.
    ResultMetric();
    // Integer cells of an attribute: raw type, names, key and counter flags come from the
    // Metric.  A scaled, scale-transparent attribute without a value map stores a double;
    // an attribute with a value map stores its mapped value (of the low 32 bits) and sets
    // the mapped flag.
    ResultMetric(const Metric *metric, int32_t value);
    ResultMetric(const Metric *metric, int64_t value);
    ResultMetric(const Metric *metric, uint64_t value);
    // With a value map the value becomes the mapped value of the double truncated toward
    // zero (clamped into the 32-bit range, NaN as 0).
    ResultMetric(const Metric *metric, double value);
    // A copy of text ("No value" for null); the counter flag stays false.
    ResultMetric(const Metric *metric, const char *text);
    // Takes ownership of the string; the counter flag stays false.
    ResultMetric(const Metric *metric, std::unique_ptr<UTF8String> value);
    // Names borrowed as given; key, mapped and counter false.  A copy of text.
    ResultMetric(const char *portrexName, const char *metricName, RAW_METRIC_TYPE rawType, const char *text);
    ResultMetric(const char *portrexName, const char *metricName, RAW_METRIC_TYPE rawType,
                 std::unique_ptr<UTF8String> value);
    ~ResultMetric() override;

    ResultMetric(const ResultMetric &) = delete;
    ResultMetric &operator=(const ResultMetric &) = delete;

    // Releases an owned value and sets value, names and flags to zero (kind 0, raw type 0).
    void init();
    // The cell made again as ResultMetric(metric, a UTF8String of text) makes it, keeping its
    // own UTF8String (and its buffer, where the text fits) when it holds one.
    void refillUTF8(const Metric *metric, const char *text);

    RAW_METRIC_TYPE getRawMetricType() const { return rawType_; }
    ResultMetricKind getValueKind() const { return kind_; }
    const char *getPortrexMetricName() const { return portrexName_; }
    const char *getMetricName() const { return metricName_; }

    bool isNumber() const { return kind_ == RESULT_METRIC_INT32; }
    bool isNumber64() const { return kind_ == RESULT_METRIC_INT64; }
    bool isString() const { return kind_ == RESULT_METRIC_STRING; }
    bool isUTF8String() const { return kind_ == RESULT_METRIC_UTF8STRING; }
    bool isNumberU64() const { return kind_ == RESULT_METRIC_UINT64; }
    bool isNumberDouble() const { return kind_ == RESULT_METRIC_DOUBLE; }

    bool isKey() const { return key_; }
    void setIsKey(bool key) { key_ = key; }
    bool isMappedData() const { return mapped_; }
    bool isCounter() const { return counter_; }

    // The value read as the named member whatever the kind (callers test the kind first):
    // numeric reads reinterpret the 8-byte value (32-bit cells are kept sign-extended), and
    // read 0 on a text cell; the text reads are null unless the kind matches.
    // Inline: formulas read them for every cell they name.
    int32_t getMetricValue() const { return static_cast<int32_t>(static_cast<uint32_t>(bits_)); }
    int64_t getMetricValue64() const { return static_cast<int64_t>(bits_); }
    uint64_t getMetricValueU64() const { return bits_; }
    double getMetricValueDouble() const {
        double value;
        memcpy(&value, &bits_, sizeof value);
        return value;
    }
    const char *getStringValue() const;
    UTF8String *getUTF8StringData() const;
    // Kind 0 sign-extended, kinds 1 and 4 as stored, a double truncated toward zero (out of
    // the 64-bit range or NaN: INT64_MIN, the agent's one conversion rule), texts 0.
    int64_t getRawMetricValue() const;

    // Each releases an owned value first.  The number setters give kinds 0, 1 and 6.
    void setMetricValue(int32_t value);
    void setMetricValue(int64_t value);
    void setMetricValue(double value);
    // Takes ownership of the text (kind 2); a null text is stored as an empty one.
    void setMetricValue(std::unique_ptr<char[]> text);
    // Takes ownership of the string (kind 3); a null string is stored as an empty one.
    void setMetricValue(std::unique_ptr<UTF8String> value);

    // A new cell (the caller owns it) with the same kind, raw type, key flag and value (texts
    // copied); names are the given ones, or this cell's where a given one is null; the copy's
    // mapped and counter flags are false.
    ResultMetric *getDeepCopy() const;
    ResultMetric *getDeepCopy(const char *metricName, const char *portrexName) const;

    // Integers compare by value across their three kinds, doubles only with doubles (NaN
    // never equal), texts with texts and UTF8Strings byte-wise; numbers never equal texts.
    bool areValuesEqual(const ResultMetric *other) const;

    // The value as a UTF8String.  For a kind-3 cell this is the cell's own string, which the
    // caller must not destroy; otherwise a new string that the caller deletes.
    UTF8String *toUTF8String() const;

private:
    void releaseValue();
    void initFromMetric(const Metric *metric);
    void setIntegerFromMetric(const Metric *metric, int64_t value, ResultMetricKind kind);

    uint64_t bits_ = 0;                // numeric kinds: the value's 8-byte pattern
    std::unique_ptr<char[]> text_;     // kind 2
    std::unique_ptr<UTF8String> utf8_; // kind 3
    RAW_METRIC_TYPE rawType_ = NUMERIC_DATA;
    ResultMetricKind kind_ = RESULT_METRIC_INT32;
    const char *portrexName_ = nullptr; // borrowed
    const char *metricName_ = nullptr;  // borrowed
    bool key_ = false;
    bool mapped_ = false;
    bool counter_ = false;
};

#endif
