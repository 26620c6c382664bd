/*
 * Keeps the typed value of an expression node, converts it between number types and fills it in
 * the leaves. A text lives in text_ while value_ holds only its buffer's capacity, so type, text
 * and value have to change together, through changeType and the setters. Literals get their value
 * when constructed and their calculate only traces it; attributes take theirs from the row's cell,
 * or a substitute when there is none. A tree may also carry an evaluation plan, which is built
 * from finished nodes and points into them.
 */
#include "expression.h"

#include <climits>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "metric.h"
#include "resultinstance.h"
#include "resultmetric.h"
#include "utf8string.h"
#include "evaluationplan.h"
#include "evaluationtrace.h"
#include "ywn.h"

TRC1_Descriptor leafEvaluationTrace = {"calculate", __FILE__, 0u, 0u};
__thread int evaluationDepth __attribute__((tls_model("initial-exec"))) = 0;

const char *const Expression::GRAMMAR = "C-like";

Expression::Expression(ExpressionClass expressionClass) : class_(expressionClass) { value_.u = 0; }

Expression::~Expression() { free(text_); }

void Expression::calculate(Metric *, ResultInstance *, void *, ExpressionData *) {}

// Lets go of what the old type held before setting the new one. Between number types value_ keeps
// its old bits, so the caller has to store a value afterwards.
void Expression::changeType(ExpressionType type) {
    if (type_ == EXPRESSION_TYPE_STRING) {
        free(text_);
        text_ = nullptr;
    } else if (type_ == EXPRESSION_TYPE_LIST) {
        value_.list = nullptr; // the list belongs to the interval history
    }
    type_ = type;
    if (type == EXPRESSION_TYPE_STRING) value_.capacity = 0; // no buffer yet
}

// The substitute depends on the metric's raw type: text kinds give an empty text, delta and rate a
// 64-bit 0, anything else a 32-bit 0.
void Expression::setDefaultValue(const Metric *metric) {
    TRC1_FUNCTION();
    if (!metric) {
        TRC1(TRC1_ERROR, "WARNING: NULL metric, defaulting to integer with value 0");
        setInt(0);
        TRC1(TRC1_DETAIL, "%d", 0);
        return;
    }
    switch (metric->getRawMetricType()) {
    case STRING_DATA:
    case PREVIOUS_STRING_DATA:
        setString("", 0);
        TRC1(TRC1_DETAIL, "'%s'", getString());
        break;
    case DELTA_DATA:
    case RATE_DATA:
        setInt64(0);
        TRC1(TRC1_DETAIL, "%lld", 0LL);
        break;
    default:
        setInt(0);
        TRC1(TRC1_DETAIL, "%d", 0);
        break;
    }
}

int32_t Expression::convertToInt(ExpressionType type, const ExpressionValue &value) {
    switch (type) {
    case EXPRESSION_TYPE_INT:
        return value.i;
    case EXPRESSION_TYPE_INT64:
    case EXPRESSION_TYPE_UINT64:
        // Out-of-range values wrap instead of stopping at a limit: 4294967301 gives 5, and an
        // INT64 -1 stays -1.
        return static_cast<int32_t>(static_cast<uint32_t>(value.u)); // the low 32 bits
    case EXPRESSION_TYPE_DOUBLE:
        return doubleToInt32(value.d);
    case EXPRESSION_TYPE_BOOLEAN:
        return value.b ? 1 : 0;
    default:
        return 0;
    }
}

int64_t Expression::convertToInt64(ExpressionType type, const ExpressionValue &value) {
    switch (type) {
    case EXPRESSION_TYPE_INT:
        return value.i;
    case EXPRESSION_TYPE_INT64:
        return value.l;
    case EXPRESSION_TYPE_UINT64:
        // Values above INT64_MAX come out negative: 18446744073709551615 reads as -1.
        return static_cast<int64_t>(value.u);
    case EXPRESSION_TYPE_DOUBLE:
        return doubleToInt64(value.d);
    case EXPRESSION_TYPE_BOOLEAN:
        return value.b ? 1 : 0;
    default:
        return 0;
    }
}

uint64_t Expression::convertToUInt64(ExpressionType type, const ExpressionValue &value) {
    switch (type) {
    case EXPRESSION_TYPE_INT:
        // Widening with the sign first gives an INT -1 the same 64 bits as an INT64 -1,
        // 18446744073709551615.
        return static_cast<uint64_t>(static_cast<int64_t>(value.i));
    case EXPRESSION_TYPE_INT64:
    case EXPRESSION_TYPE_UINT64:
        return value.u;
    case EXPRESSION_TYPE_DOUBLE:
        return doubleToUInt64(value.d);
    case EXPRESSION_TYPE_BOOLEAN:
        return value.b ? 1 : 0;
    default:
        return 0;
    }
}

double Expression::convertToDouble(ExpressionType type, const ExpressionValue &value) {
    switch (type) {
    case EXPRESSION_TYPE_INT:
        return value.i;
    case EXPRESSION_TYPE_INT64:
        // Above 2^53 not every integer has a double: 9007199254740993 becomes 9007199254740992.
        // The unsigned case below rounds the same way.
        return static_cast<double>(value.l);
    case EXPRESSION_TYPE_UINT64:
        return static_cast<double>(value.u);
    case EXPRESSION_TYPE_DOUBLE:
        return value.d;
    case EXPRESSION_TYPE_BOOLEAN:
        return value.b ? 1.0 : 0.0;
    default:
        return 0.0;
    }
}

void Expression::setString(const char *text) { setString(text ? text : "", text ? strlen(text) : 0); }

void Expression::setString(const char *text, size_t length) {
    if (!text) length = 0;
    // The capacity is a 32-bit count; a longer text is cut (no text of a row comes near).
    if (length > static_cast<size_t>(INT32_MAX) - 1) length = static_cast<size_t>(INT32_MAX) - 1;
    // The type is set before the capacity is read, since value_ holds a capacity only while the
    // node is a text.
    setType(EXPRESSION_TYPE_STRING);
    const int32_t needed = static_cast<int32_t>(length + 1);
    // Nothing is copied or grown here, so length must lie within the text already held; a smaller
    // one shortens it in place.
    if (text_ && text == text_) {
        text_[length] = '\0'; // the node's own text (a node copied onto itself)
        return;
    }
    // A buffer that is large enough is reused, so a node reading texts row after row allocates
    // only for a longer one than before.
    if (!text_ || value_.capacity < needed) {
        char *buffer = static_cast<char *>(malloc(static_cast<size_t>(needed)));
        if (!buffer) {
            TRC1_FUNCTION();
            TRC1(TRC1_ERROR, "No memory for a text of %zu bytes", length);
            // The old buffer is still owned at this point; emptying it keeps the previous text
            // from passing for the new value.
            if (text_) text_[0] = '\0';
            return;
        }
        free(text_);
        text_ = buffer;
        value_.capacity = needed;
    }
    // A null text arrives here with length 0, and memcpy must not be given a null pointer.
    if (length) memcpy(text_, text, length);
    text_[length] = '\0';
}

void Expression::copyValue(const Expression &other) {
    if (&other == this) return;
    // A text is copied into this node's own buffer, because the other's value_ describes a buffer
    // this node does not have. Other types copy the bits, so after copying a list both nodes point
    // to the same one.
    switch (other.type_) {
    case EXPRESSION_TYPE_STRING:
        setString(other.getString());
        break;
    case EXPRESSION_TYPE_UNSET:
        setType(EXPRESSION_TYPE_UNSET);
        break;
    default:
        setType(other.type_);
        value_ = other.value_;
        break;
    }
}

// A null plan is no error; the tree is then walked. The plan keeps plain pointers to the nodes and
// their names, so it has to be released or built again before the tree changes.
void Expression::prepareEvaluation() { plan_ = EvaluationPlan::build(*this); }

void Expression::releaseEvaluationPlan() { plan_.reset(); }


// Takes ownership of the child; a null one is ignored. The vector is made for the first child
// only, so a node without children holds just a null pointer.
void Expression::addChild(Expression *child) {
    if (!child) return;
    if (!children_) children_ = std::make_unique<std::vector<std::unique_ptr<Expression>>>();
    children_->emplace_back(child);
    deepenOver(child);
}

// ---- leaves

NumberExpression::NumberExpression(const char *text) : Expression(EXPRESSION_CLASS_NUMBER) {
    // atoi's reading, kept inside 32 bits: out-of-range literals stay at the nearest limit.
    long long value = text ? strtoll(text, nullptr, 10) : 0;
    // strtoll itself stops at the 64-bit limits, so these two tests catch literals of any length:
    // 9999999999 and a 30-digit number both become 2147483647.
    if (value > INT32_MAX) value = INT32_MAX;
    if (value < INT32_MIN) value = INT32_MIN;
    setInt(static_cast<int32_t>(value));
}

NumberExpression::NumberExpression(double value) : Expression(EXPRESSION_CLASS_NUMBER) { setDouble(value); }

void NumberExpression::calculate(Metric *, ResultInstance *, void *, ExpressionData *) {
    // Opened before the flags are tested, because an outermost scope is what refreshes them.
    const EvaluationScope scope;
    TRC1_Descriptor &trc1_fn_ = leafEvaluationTrace;
    if (!TRC1_ON(TRC1_DETAIL)) return;
    if (type_ == EXPRESSION_TYPE_DOUBLE)
        TRC1_Printf(&trc1_fn_, __LINE__, "%g", value_.d);
    else
        TRC1_Printf(&trc1_fn_, __LINE__, "%d", getInt());
}

AttributeExpression::AttributeExpression(char *name) : Expression(EXPRESSION_CLASS_ATTRIBUTE), name_(name) {}

void AttributeExpression::calculate(Metric *metric, ResultInstance *row, void *, ExpressionData *) {
    const EvaluationScope scope;
    load(metric, row);
}

void AttributeExpression::load(const Metric *metric, const ResultInstance *row) {
    // A missing row is handled like a row without the attribute: both pass a null cell.
    loadCell(metric, row ? row->getMetric(name_ ? name_.get() : "") : nullptr);
}

void AttributeExpression::loadAbsent(const Metric *metric) {
    TRC1_Descriptor &trc1_fn_ = leafEvaluationTrace;
    const char *name = name_ ? name_.get() : "";
    TRC1(TRC1_DETAIL, "instance->getMetric for %s returned NULL", name);
    // An absent attribute Status reads as 0 under a numeric metric, but as the text "Status" under
    // a STRING_DATA metric or without a metric.
    if (metric && metric->getRawMetricType() != STRING_DATA) {
        setInt(0);
    } else {
        // A filter or a text attribute reads an absent attribute as its own name.
        TRC1(TRC1_DETAIL, "setting result type to string");
        setString(name);
    }
}

// A cell that is not a number: a mapped value reads as its number, a text as a UTF-8 text.
void AttributeExpression::loadOther(const Metric *metric, const ResultMetric *cell) {
    // The order of the tests decides: a mapped cell gives its number before either text test is
    // asked.
    if (cell->isMappedData()) {
        setInt(cell->getMetricValue());
    } else if (cell->isUTF8String()) {
        const UTF8String *text = cell->getUTF8StringData();
        setString(text ? text->getUTF8Value() : "");
    } else if (cell->isString()) {
        UTF8String converted;
        converted.initFromASCIIString(cell->getStringValue());
        // setString copies the bytes, so the node does not depend on the local text that ends with
        // this block.
        setString(converted.getUTF8Value());
    } else {
        TRC1_Descriptor &trc1_fn_ = leafEvaluationTrace;
        const char *cellName = cell->getPortrexMetricName();
        TRC1(TRC1_ERROR, "Error: unknown metric type for metric %s", cellName ? cellName : "");
        setDefaultValue(metric);
        // Returns before the trace below, as setDefaultValue has already traced the value it
        // chose.
        return;
    }
    if ((leafEvaluationTrace.flags & TRC1_DETAIL) != 0u) traceLoaded();
}

void AttributeExpression::traceLoaded() const {
    TRC1_Descriptor &trc1_fn_ = leafEvaluationTrace;
    const char *name = name_ ? name_.get() : "";
    switch (type_) {
    case EXPRESSION_TYPE_UINT64:
        TRC1(TRC1_DETAIL, "%s = %llu", name, static_cast<unsigned long long>(value_.u));
        break;
    case EXPRESSION_TYPE_INT64:
        TRC1(TRC1_DETAIL, "%s = %lld", name, static_cast<long long>(value_.l));
        break;
    case EXPRESSION_TYPE_DOUBLE:
        TRC1(TRC1_DETAIL, "%s = %lf", name, value_.d);
        break;
    case EXPRESSION_TYPE_INT:
        TRC1(TRC1_DETAIL, "%s = %d", name, value_.i);
        break;
    default:
        TRC1(TRC1_DETAIL, "%s = '%s'", name, getString());
        break;
    }
}

StringExpression::StringExpression(const char *token) : Expression(EXPRESSION_CLASS_STRING) {
    if (!token) token = "";
    const size_t length = strlen(token);
    // Makes the node a text before its capacity is compared; should the larger buffer not be had,
    // the literal stays empty.
    setString("", 0);
    if (length + 1 > static_cast<size_t>(value_.capacity)) {
        // The buffer is sized by the token, quotes included.
        char *buffer = static_cast<char *>(malloc(length + 1));
        if (!buffer) return;
        free(text_);
        text_ = buffer;
        value_.capacity = static_cast<int32_t>(length + 1);
    }
    const char *begin = token[0] == '"' ? token + 1 : token;
    char *out = text_;
    // Without escapes the text is copied in one piece: for the token "abc" begin is past the
    // opening quote, count is 4 with the closing one, and 3 characters are kept.
    if (!strchr(begin, '\\')) {
        size_t count = strlen(begin);
        if (count && begin[count - 1] == '"') --count; // the closing quote
        memcpy(out, begin, count);
        out[count] = '\0';
        return;
    }
    // An escape reads two characters and writes one, so the output never outgrows the buffer sized
    // by the token: "a\tb" has 6 characters with its quotes and yields 3.
    for (const char *in = begin; *in; ++in) {
        if (*in == '"') continue; // only the closing quote occurs unescaped
        if (*in != '\\') {
            *out++ = *in;
            continue;
        }
        ++in;
        switch (*in) {
        case '\0':
            // Stepping back lets the loop's own increment land on the terminator instead of
            // passing it.
            --in; // a backslash at the very end stands for nothing
            break;
        case 'n':
            *out++ = '\n';
            break;
        case 'r':
            *out++ = '\r';
            break;
        case 't':
            *out++ = '\t';
            break;
        default:
            *out++ = *in; // \" gives ", \\ gives \, any other escaped character itself
            break;
        }
    }
    *out = '\0';
}

void StringExpression::calculate(Metric *, ResultInstance *, void *, ExpressionData *) {
    const EvaluationScope scope;
    TRC1_Descriptor &trc1_fn_ = leafEvaluationTrace;
    TRC1(TRC1_DETAIL, "'%s'", getString());
}

BinaryExpression::BinaryExpression(Expression *left, Expression *right) : left_(left), right_(right) {
    deepenOver(left);
    deepenOver(right);
}

UnaryExpression::UnaryExpression(Expression *operand) : operand_(operand) {
    deepenOver(operand);
}

// ---- parser state (the scanner and parser are in expression.l and expression.y)

const char *expression = nullptr;
// Unlike evaluationDepth, these are shared by all threads, so one parse has to finish and its
// result be taken before another starts.
int32_t expressionColumn = 0;
Expression *expressionResult = nullptr;
