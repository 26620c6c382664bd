/*
 * Metric: the definition of one attribute (column) of an attribute group — its names, raw
 * type, key and hidden flags, size, optional value map, optional derived-attribute
 * definition, counter/scale/precision settings and the field delimiters of text-parsing
 * providers.
 *
 * A Metric is filled once while the agent description is read (or a query object is
 * built) and is read-only afterwards; it has no lock.  It owns every text, its map entries
 * and its expression tree.  Provider-specific attribute classes derive from it.
 */
#ifndef AGENT_CORE_METRIC_H
#define AGENT_CORE_METRIC_H

#include <cstdint>
#include <memory>

#include "list.h"
#include "rowlayout.h"

class Expression;
class StringTokenizer;

// How the values of an attribute are collected and post-processed; 8 is not assigned.
enum RAW_METRIC_TYPE : int32_t {
    NUMERIC_DATA = 0,
    STRING_DATA = 1,
    DELTA_DATA = 2,
    RATE_DATA = 3,
    PERCENT_DELTA_DATA = 4,
    VALUE_CHANGED = 5,
    PREVIOUS_STRING_DATA = 6,
    PREVIOUS_NUMERIC_DATA = 7,
    NUMERIC_64BIT_DATA = 9,
    DELTA_64BIT_DATA = 10,
    RATE_64BIT_DATA = 11,
    PERCENT_DELTA_64BIT_DATA = 12,
};

// True for the types that need the previous sample (2-7, 10-12).
bool isRateOrDeltaType(RAW_METRIC_TYPE type);

// One value-map entry: a raw value v matches when "v (op) operand" holds.
struct map_value {
    int32_t op;      // comparison code 0-5, the index into Metric::comparisonFunctions
    int32_t operand;
    int32_t value;   // the mapped value
};

// Fatal codes with which a malformed value map ends the agent (exit_with_notification).
#define FATAL_MAP_NO_DEFAULT (-4191)
#define FATAL_MAP_MALFORMED (-4192)
#define FATAL_MAP_NO_MEMORY (-30)

class Metric : public ListElement {
public:
    typedef bool (*ComparisonFunction)(const map_value *entry, int32_t value);

    Metric();
    ~Metric() override;

    Metric(const Metric &) = delete;
    Metric &operator=(const Metric &) = delete;

    // A heap copy of text owned by the result (null for null).
    static std::unique_ptr<char[]> copyText(const char *text);

    // Attribute (column) name shown to users; null stores "Unknown Portrex Name".
    const char *setPortrexName(const char *name);
    const char *getPortrexMetricName() const { return portrexName_.get(); }
    // Provider-side name of the value; null stores "Unknown Metric Name".
    void setMetricName(const char *name);
    const char *getMetricName() const { return metricName_.get(); }
    // Always 0 (a plain attribute): callers look at the raw type.
    int32_t getMetricType() const { return metricType_; }

    void setRawMetricType(RAW_METRIC_TYPE type) { rawType_ = type; }
    RAW_METRIC_TYPE getRawMetricType() const { return rawType_; }
    void setIsKey(bool key) { key_ = key; }
    bool getIsKey() const { return key_; }
    void setIsHidden(bool hidden) {
        hidden_ = hidden;
        RowLayout::changed();
    }
    bool getIsHidden() const { return hidden_; }
    void setSize(int32_t size) { size_ = size; }
    int32_t getSize() const { return size_; }

    // Value map "default [op operand value]..." (space separated): kept and parsed only on
    // a NUMERIC_DATA attribute (otherwise an error trace and nothing is stored).  A map
    // with no default, an incomplete triple or an operator outside 0-5 ends the agent.
    void setMapSourceData(const char *text);
    // The kept map text; an attribute has a value map when this is not null.
    const char *getMapSourceData() const { return mapSource_.get(); }
    // The mapped value of the first entry that matches, else the default.
    int32_t findMappedValue(int32_t rawValue) const;
    void deleteMappedValues();
    int32_t getMappedValueCount() const { return mapCount_; }
    int32_t getDefaultMappedValue() const { return defaultMappedValue_; }
    // Entry index in 0 .. getMappedValueCount()-1.
    const map_value &getMappedValue(int32_t index) const { return mapEntries_[index]; }

    // True when an operator character is set or an expression is attached.
    bool isDerived() const;
    // Takes ownership of the tree (the previous one is destroyed).
    void setExpression(Expression *expression);
    Expression *getExpression() const { return expression_.get(); }
    void setExpressionFormula(const char *formula);
    const char *getExpressionFormula() const { return formula_.get(); }

    void setIsCounter(bool counter) { counter_ = counter; }
    bool isCounter() const { return counter_; }
    // Implied decimal places of floating values sent to the framework.
    void setScale(int32_t scale) { scale_ = scale; }
    int32_t getScale() const { return scale_; }
    // Integer values of a scaled attribute are stored as floating values.
    void setScaleTransparent(bool transparent) { scaleTransparent_ = transparent; }
    bool getScaleTransparent() const { return scaleTransparent_; }
    void setPrecision(int32_t precision) { precision_ = precision; }
    int32_t getPrecision() const { return precision_; }
    void setIntervalBased(bool intervalBased) { intervalBased_ = intervalBased; }
    bool isIntervalBased() const { return intervalBased_; }

    // One text: the end delimiter, and no begin delimiter.
    void setDelimiter(const char *endDelimiter);
    void setDelimiter(const char *beginDelimiter, const char *endDelimiter);
    const char *getBeginDelimiter() const { return beginDelimiter_.get(); }
    const char *getEndDelimiter() const { return endDelimiter_.get(); }
    void setRestOfRecord(bool rest) { restOfRecord_ = rest; }
    bool isRestOfRecord() const { return restOfRecord_; }
    // Maximum field length in characters; -1 = no limit.
    void setSizeLimit(int32_t limit) { sizeLimit_ = limit; }
    int32_t getSizeLimit() const { return sizeLimit_; }

    static bool eq(const map_value *entry, int32_t value);
    static bool ne(const map_value *entry, int32_t value);
    static bool lt(const map_value *entry, int32_t value);
    static bool gt(const map_value *entry, int32_t value);
    static bool lte(const map_value *entry, int32_t value);
    static bool gte(const map_value *entry, int32_t value);
    // Indexed by map_value::op: eq, ne, lt, gt, lte, gte.
    static const ComparisonFunction comparisonFunctions[6];

    // Parses a value map into the entries; called by setMapSourceData.
    void parseMapArgs(const char *text);

    // The two-operand derived attribute: written by the description reader (texts and
    // operator) and by the query object when it registers the attribute (the resolved
    // flags and constants), read by the derived-attribute code.
    std::unique_ptr<char[]> operand1_;
    std::unique_ptr<char[]> operand2_;
    char operator_ = 0;
    bool operand1IsMetric_ = false;
    bool operand2IsMetric_ = false;
    int32_t operand1Constant_ = 0;
    int32_t operand2Constant_ = 0;

private:
    void appendMappedValue(const map_value &entry, const char *text);

    std::unique_ptr<char[]> mapSource_;
    int32_t defaultMappedValue_ = 0;
    std::unique_ptr<map_value[]> mapEntries_;
    int32_t mapCount_ = 0;
    int32_t mapCapacity_ = 0;
    std::unique_ptr<char[]> portrexName_;
    std::unique_ptr<char[]> metricName_;
    int32_t metricType_ = 0;
    RAW_METRIC_TYPE rawType_ = NUMERIC_DATA;
    bool key_ = false;
    bool hidden_ = false;
    int32_t size_ = 0;
    std::unique_ptr<Expression> expression_;
    std::unique_ptr<char[]> formula_;
    bool counter_ = false;
    int32_t scale_ = 0;
    bool scaleTransparent_ = false;
    int32_t precision_ = 0;
    bool intervalBased_ = false;
    std::unique_ptr<char[]> beginDelimiter_;
    std::unique_ptr<char[]> endDelimiter_;
    bool restOfRecord_ = false;
    int32_t sizeLimit_ = -1;
};

// The next token of the tokenizer that is not empty (adjacent delimiters give empty
// tokens, which are skipped), or null at the end; valid until the tokenizer's next call.
const char *nextToken(StringTokenizer &tokenizer);

#endif
