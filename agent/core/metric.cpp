/*
 * Holds what the agent knows about one attribute: its names, delimiters, expression and an
 * optional map from raw numbers to reported ones. The text members are private copies, so a caller
 * may free its strings after a setter returns. A map goes from setMapSourceData through
 * parseMapArgs and appendMappedValue into an array of entries, which findMappedValue then searches
 * with the comparison functions. The raw type must already be NUMERIC_DATA when the map text is
 * set. A map that cannot be parsed ends the agent instead of being skipped.
 */
#include "metric.h"

#include "configxmlparser.h"

#include <cstdio>
#include <cstring>
#include <new>

#include "cstringhelpers.h"
#include "expression.h"
#include "fatal.h"
#include "leadingdecimal.h"
#include "stringtokenizer.h"
#include "ywn.h"

namespace {

const char *const UNKNOWN_PORTREX_NAME = "Unknown Portrex Name";
const char *const UNKNOWN_METRIC_NAME = "Unknown Metric Name";
// Counted in entries: the eleventh triple of a map makes the array grow from 10 to 20.
const int32_t MAP_GROWTH = 10;

} // namespace

bool isRateOrDeltaType(RAW_METRIC_TYPE type) {
    switch (type) {
    case DELTA_DATA:
    case RATE_DATA:
    case PERCENT_DELTA_DATA:
    case VALUE_CHANGED:
    case PREVIOUS_STRING_DATA:
    case PREVIOUS_NUMERIC_DATA:
    case DELTA_64BIT_DATA:
    case RATE_64BIT_DATA:
    case PERCENT_DELTA_64BIT_DATA:
        return true;
    default:
        return false;
    }
}

// The position is the operator code written in the map text, 0 for eq up to 5 for gte. Reordering
// the table would change the meaning of existing maps, and its size must agree with the range
// check in parseMapArgs.
const Metric::ComparisonFunction Metric::comparisonFunctions[6] = {
    &Metric::eq, &Metric::ne, &Metric::lt, &Metric::gt, &Metric::lte, &Metric::gte,
};

Metric::Metric() = default;

// The expression tree is destroyed here, through its virtual destructor.
Metric::~Metric() { deleteMappedValues(); }

std::unique_ptr<char[]> Metric::copyText(const char *text) {
    if (!text) return nullptr;
    size_t length = strlen(text) + 1;
    std::unique_ptr<char[]> copy(new char[length]);
    memcpy(copy.get(), text, length);
    return copy;
}

// The returned pointer is the stored copy and lasts until the next call or the end of the object.
const char *Metric::setPortrexName(const char *name) {
    TRC1_FUNCTION();
    if (!name) {
        TRC1(TRC1_ERROR, "Attribute without a name; using \"%s\"", UNKNOWN_PORTREX_NAME);
        name = UNKNOWN_PORTREX_NAME;
    }
    portrexName_ = copyText(name);
    return portrexName_.get();
}

void Metric::setMetricName(const char *name) {
    TRC1_FUNCTION();
    if (!name) {
        TRC1(TRC1_ERROR, "Attribute without a source metric name; using \"%s\"", UNKNOWN_METRIC_NAME);
        name = UNKNOWN_METRIC_NAME;
    }
    metricName_ = copyText(name);
}

void Metric::setMapSourceData(const char *text) {
    TRC1_SCOPE();
    // On any other type the call changes nothing, so a map set earlier stays as it was.
    if (rawType_ != NUMERIC_DATA) {
        TRC1(TRC1_ERROR, "Error: metric is not of numeric type: %s %d\n", orNullInParens(metricName_.get()),
             static_cast<int>(rawType_));
        return;
    }
    deleteMappedValues();
    mapSource_ = copyText(text ? text : "");
    defaultMappedValue_ = 0;
    parseMapArgs(mapSource_.get());
}

namespace {

// A malformed "map" ends the agent: standard error says where and why.
void reportMapError(const char *why, const char *text) {
    const std::string where = descriptionPosition();
    fprintf(stderr, "%s%sAgent description error: the attribute's map \"%s\" %s\n", where.c_str(),
            where.empty() ? "" : ": ", text, why);
}

} // namespace

// The text is a default followed by triples of operator, operand and value. With "0 0 5 50 3 10
// 100" the default is 0, a raw 5 gives 50 (eq 5), a raw 20 gives 100 (gt 10) and a raw 7 falls
// back to 0.
void Metric::parseMapArgs(const char *text) {
    TRC1_SCOPE();
    if (!text) text = "";
    StringTokenizer tokenizer(text, " ", true);

    const char *token = nextToken(tokenizer);
    if (!token) {
        TRC1(TRC1_ERROR, "Error in reading Mapped Data input: %s", text);
        reportMapError("has no default value", text);
        exit_with_notification(FATAL_MAP_NO_DEFAULT);
    }
    // Numbers are held to 32 bits, so 3000000000 becomes 2147483647. A default with no triples
    // after it is a valid map that answers the default for every raw value.
    defaultMappedValue_ = readLeadingDecimal32(token);
    TRC1(TRC1_DETAIL, "Default mapped value %d", defaultMappedValue_);

    mapEntries_.reset(new (std::nothrow) map_value[MAP_GROWTH]);
    if (!mapEntries_) {
        TRC1(TRC1_ERROR, "Could not allocate memory for mapped values");
        exit_with_notification(FATAL_MAP_NO_MEMORY);
    }
    mapCapacity_ = MAP_GROWTH;
    mapCount_ = 0;

    while ((token = nextToken(tokenizer)) != nullptr) {
        map_value entry{};
        entry.op = readLeadingDecimal32(token);
        const char *operand = nextToken(tokenizer);
        const char *value = nullptr;
        if (operand) {
            entry.operand = readLeadingDecimal32(operand);
            value = nextToken(tokenizer);
            if (value) entry.value = readLeadingDecimal32(value);
        }
        // findMappedValue indexes the function table with op unchecked, so this test is what keeps
        // that index in range. A triple cut short by the end of the text is refused too.
        if (!operand || !value || entry.op < 0 || entry.op > 5) {
            TRC1(TRC1_ERROR, "Error in converting map data input: %s", text);
            reportMapError("is not a list of operator, operand and value triples after the default", text);
            exit_with_notification(FATAL_MAP_MALFORMED);
        }
        appendMappedValue(entry, text);
    }
}

void Metric::appendMappedValue(const map_value &entry, const char *text) {
    TRC1_FUNCTION();
    if (mapCount_ == mapCapacity_) {
        std::unique_ptr<map_value[]> grown(new (std::nothrow) map_value[mapCapacity_ + MAP_GROWTH]);
        if (!grown) {
            deleteMappedValues();
            TRC1(TRC1_ERROR, "Could not reallocate memory for mapped values");
            exit_with_notification(FATAL_MAP_NO_MEMORY);
        }
        // The bytewise copy requires map_value to stay trivially copyable. It must come before the
        // move below, which frees the old array.
        memcpy(grown.get(), mapEntries_.get(), sizeof(map_value) * static_cast<size_t>(mapCount_));
        mapEntries_ = std::move(grown);
        mapCapacity_ += MAP_GROWTH;
    }
    mapEntries_[mapCount_++] = entry;
    TRC1(TRC1_DETAIL, "Map entry %d of %s: op %d operand %d value %d", mapCount_, text, entry.op, entry.operand,
         entry.value);
}

int32_t Metric::findMappedValue(int32_t rawValue) const {
    TRC1_FUNCTION();
    if (rawType_ != NUMERIC_DATA || !mapSource_) {
        TRC1(TRC1_ERROR, "error: calling findMappedValue on a non-MAP_DATA item\n");
        return defaultMappedValue_;
    }
    // The first match wins, so the order of the triples matters: with gt 10 giving 100 ahead of gt
    // 20 giving 200, a raw 25 yields 100.
    for (int32_t i = 0; i < mapCount_; ++i) {
        const map_value &entry = mapEntries_[i];
        if (comparisonFunctions[entry.op](&entry, rawValue)) {
            TRC1(TRC1_DETAIL, "Raw value %d matches map entry %d: %d", rawValue, i + 1, entry.value);
            return entry.value;
        }
    }
    TRC1(TRC1_DETAIL, "Raw value %d matches no map entry: default %d", rawValue, defaultMappedValue_);
    return defaultMappedValue_;
}

// Clears only the entries; the source text and the default stay, so a lookup made now answers the
// default.
void Metric::deleteMappedValues() {
    mapEntries_.reset();
    mapCount_ = 0;
    mapCapacity_ = 0;
}

bool Metric::isDerived() const { return operator_ != 0 || expression_ != nullptr; }

// Takes ownership of the tree and deletes the previous one; null removes it. The layout is
// notified only once the new tree is in place, because isDerived may now answer differently.
void Metric::setExpression(Expression *expression) {
    expression_.reset(expression);
    RowLayout::changed();
}

void Metric::setExpressionFormula(const char *formula) { formula_ = copyText(formula); }

void Metric::setDelimiter(const char *endDelimiter) {
    endDelimiter_ = copyText(endDelimiter);
    // Drops a begin delimiter left by an earlier call of the two-argument form.
    beginDelimiter_.reset();
}

void Metric::setDelimiter(const char *beginDelimiter, const char *endDelimiter) {
    beginDelimiter_ = copyText(beginDelimiter);
    endDelimiter_ = copyText(endDelimiter);
}

// In all six functions the raw value stands on the left and the operand on the right: lt with
// operand 10 accepts 9 but not 10.
bool Metric::eq(const map_value *entry, int32_t value) { return value == entry->operand; }
bool Metric::ne(const map_value *entry, int32_t value) { return value != entry->operand; }
bool Metric::lt(const map_value *entry, int32_t value) { return value < entry->operand; }
bool Metric::gt(const map_value *entry, int32_t value) { return value > entry->operand; }
bool Metric::lte(const map_value *entry, int32_t value) { return value <= entry->operand; }
bool Metric::gte(const map_value *entry, int32_t value) { return value >= entry->operand; }

// Empty tokens are passed over so that they never count as a member of a triple; null means the
// text is used up.
const char *nextToken(StringTokenizer &tokenizer) {
    const char *token;
    while ((token = tokenizer.next()) != nullptr && *token == '\0') {
    }
    return token;
}
