#include "operators.h"

#include <cstdint>
#include <cstring>

#include "evaluationtrace.h"
#include "ywn.h"

TRC1_Descriptor operatorEvaluationTrace = {"calculate", __FILE__, 0u, 0u};

namespace {

// An absent operand reads as an unset value.
const Expression &unsetOperand() {
    static const Expression unset(EXPRESSION_CLASS_OPERATOR);
    return unset;
}

// Calculates the operand (when there is one) and returns it for reading.
inline const Expression &evaluate(Expression *operand, Metric *metric, ResultInstance *row, void *storage,
                                  ExpressionData *data) {
    if (!operand) return unsetOperand();
    // A literal keeps the value it was built with: calculating it would only trace it.
    const ExpressionClass kind = operand->getClass();
    if ((kind != EXPRESSION_CLASS_NUMBER && kind != EXPRESSION_CLASS_STRING) ||
        (leafEvaluationTrace.flags & TRC1_DETAIL) != 0u)
        operand->calculate(metric, row, storage, data);
    return *operand;
}

inline bool both(ExpressionType a, ExpressionType b, ExpressionType t) { return a == t && b == t; }
inline bool either(ExpressionType a, ExpressionType b, ExpressionType t) { return a == t || b == t; }

// The type an operator computes in; UNSET when no rule matches.
// Minus and percent: int, then double, uint64, int64.
ExpressionType arithmeticType(ExpressionType a, ExpressionType b) {
    if (both(a, b, EXPRESSION_TYPE_INT)) return EXPRESSION_TYPE_INT;
    if (either(a, b, EXPRESSION_TYPE_DOUBLE)) return EXPRESSION_TYPE_DOUBLE;
    if (either(a, b, EXPRESSION_TYPE_UINT64)) return EXPRESSION_TYPE_UINT64;
    if (either(a, b, EXPRESSION_TYPE_INT64)) return EXPRESSION_TYPE_INT64;
    return EXPRESSION_TYPE_UNSET;
}

// Plus (after the string rules) and asterisk: two ints widen to int64.
ExpressionType widenedArithmeticType(ExpressionType a, ExpressionType b) {
    if (both(a, b, EXPRESSION_TYPE_INT)) return EXPRESSION_TYPE_INT64;
    return arithmeticType(a, b);
}

// Comparison: int, then int64, uint64, double.
ExpressionType comparisonType(ExpressionType a, ExpressionType b) {
    if (both(a, b, EXPRESSION_TYPE_INT)) return EXPRESSION_TYPE_INT;
    if (either(a, b, EXPRESSION_TYPE_INT64)) return EXPRESSION_TYPE_INT64;
    if (either(a, b, EXPRESSION_TYPE_UINT64)) return EXPRESSION_TYPE_UINT64;
    if (either(a, b, EXPRESSION_TYPE_DOUBLE)) return EXPRESSION_TYPE_DOUBLE;
    return EXPRESSION_TYPE_UNSET;
}

// Equality: the comparison rules, then two booleans or two strings.
ExpressionType equalityType(ExpressionType a, ExpressionType b) {
    const ExpressionType type = comparisonType(a, b);
    if (type != EXPRESSION_TYPE_UNSET) return type;
    if (both(a, b, EXPRESSION_TYPE_BOOLEAN)) return EXPRESSION_TYPE_BOOLEAN;
    if (both(a, b, EXPRESSION_TYPE_STRING)) return EXPRESSION_TYPE_STRING;
    return EXPRESSION_TYPE_UNSET;
}

// And, or: two booleans, then int, int64, uint64, double.
ExpressionType logicalType(ExpressionType a, ExpressionType b) {
    if (both(a, b, EXPRESSION_TYPE_BOOLEAN)) return EXPRESSION_TYPE_BOOLEAN;
    if (both(a, b, EXPRESSION_TYPE_INT)) return EXPRESSION_TYPE_INT;
    if (either(a, b, EXPRESSION_TYPE_INT64)) return EXPRESSION_TYPE_INT64;
    if (either(a, b, EXPRESSION_TYPE_UINT64)) return EXPRESSION_TYPE_UINT64;
    if (either(a, b, EXPRESSION_TYPE_DOUBLE)) return EXPRESSION_TYPE_DOUBLE;
    return EXPRESSION_TYPE_UNSET;
}

// Two's complement arithmetic without signed overflow: computed on the unsigned forms.
inline int32_t wrapSub32(int32_t a, int32_t b) {
    return static_cast<int32_t>(static_cast<uint32_t>(a) - static_cast<uint32_t>(b));
}
inline int64_t wrapAdd64(int64_t a, int64_t b) {
    return static_cast<int64_t>(static_cast<uint64_t>(a) + static_cast<uint64_t>(b));
}
inline int64_t wrapSub64(int64_t a, int64_t b) {
    return static_cast<int64_t>(static_cast<uint64_t>(a) - static_cast<uint64_t>(b));
}
inline int64_t wrapMul64(int64_t a, int64_t b) {
    return static_cast<int64_t>(static_cast<uint64_t>(a) * static_cast<uint64_t>(b));
}

// left * 100 / right in double (0 for a zero right), with 0.5 added below 100 so that
// integer percentages round (toward zero they are truncated afterwards).
inline double integerPercentage(double left, double right) {
    double p = right == 0.0 ? 0.0 : left * 100.0 / right;
    if (p < 100.0) p += 0.5;
    return p;
}

enum class Comparison { LESS, LESS_EQUAL, GREATER, GREATER_EQUAL };

template <typename T>
inline bool compareValues(Comparison comparison, T a, T b) {
    switch (comparison) {
    case Comparison::LESS:
        return a < b;
    case Comparison::LESS_EQUAL:
        return a <= b;
    case Comparison::GREATER:
        return a > b;
    case Comparison::GREATER_EQUAL:
        return a >= b;
    }
    return false;
}

// The ordering operators share everything but the comparison.
template <Comparison comparison>
void calculateOrdering(Expression &node, Expression *leftOperand, Expression *rightOperand, Metric *metric,
                       ResultInstance *row, void *storage, ExpressionData *data, TRC1_Descriptor &trc1_fn_) {
    const Expression &left = evaluate(leftOperand, metric, row, storage, data);
    const Expression &right = evaluate(rightOperand, metric, row, storage, data);
    bool result;
    switch (comparisonType(left.getType(), right.getType())) {
    case EXPRESSION_TYPE_INT:
        result = compareValues(comparison, left.getInt(), right.getInt());
        break;
    case EXPRESSION_TYPE_INT64:
        result = compareValues(comparison, left.getInt64(), right.getInt64());
        break;
    case EXPRESSION_TYPE_UINT64:
        result = compareValues(comparison, left.getUInt64(), right.getUInt64());
        break;
    case EXPRESSION_TYPE_DOUBLE:
        result = compareValues(comparison, left.getDouble(), right.getDouble());
        break;
    default:
        TRC1(TRC1_ERROR, "Error: unsupported ExpressionType combination: exp1=%d exp2=%d", left.getType(),
             right.getType());
        node.setDefaultValue(nullptr);
        return;
    }
    node.setBoolean(result);
    TRC1(TRC1_DETAIL, "comparison of exp1=%d and exp2=%d is %s", left.getType(), right.getType(),
         result ? "true" : "false");
}

// Equality in the chosen type; false after a missing rule is reported by the caller.
bool valuesEqual(ExpressionType type, const Expression &left, const Expression &right) {
    switch (type) {
    case EXPRESSION_TYPE_INT:
        return left.getInt() == right.getInt();
    case EXPRESSION_TYPE_INT64:
        return left.getInt64() == right.getInt64();
    case EXPRESSION_TYPE_UINT64:
        return left.getUInt64() == right.getUInt64();
    case EXPRESSION_TYPE_DOUBLE:
        return left.getDouble() == right.getDouble();
    case EXPRESSION_TYPE_BOOLEAN:
        return left.getBoolean() == right.getBoolean();
    case EXPRESSION_TYPE_STRING:
        return strcmp(left.getString(), right.getString()) == 0;
    default:
        return false;
    }
}

template <bool negate>
void calculateEquality(Expression &node, Expression *leftOperand, Expression *rightOperand, Metric *metric,
                       ResultInstance *row, void *storage, ExpressionData *data, TRC1_Descriptor &trc1_fn_) {
    const Expression &left = evaluate(leftOperand, metric, row, storage, data);
    const Expression &right = evaluate(rightOperand, metric, row, storage, data);
    const ExpressionType type = equalityType(left.getType(), right.getType());
    if (type == EXPRESSION_TYPE_UNSET) {
        TRC1(TRC1_ERROR, "Error: unsupported ExpressionType combination: exp1=%d exp2=%d", left.getType(),
             right.getType());
        node.setDefaultValue(nullptr);
        return;
    }
    const bool result = valuesEqual(type, left, right) != negate;
    node.setBoolean(result);
    TRC1(TRC1_DETAIL, "%s of exp1=%d and exp2=%d is %s", negate ? "inequality" : "equality", left.getType(),
         right.getType(), result ? "true" : "false");
}

// The non-zero test of a logical operand in the chosen type (NaN counts as non-zero).
bool isTrue(ExpressionType type, const Expression &operand) {
    switch (type) {
    case EXPRESSION_TYPE_BOOLEAN:
        return operand.getBoolean();
    case EXPRESSION_TYPE_INT:
        return operand.getInt() != 0;
    case EXPRESSION_TYPE_INT64:
        return operand.getInt64() != 0;
    case EXPRESSION_TYPE_UINT64:
        return operand.getUInt64() != 0;
    case EXPRESSION_TYPE_DOUBLE:
        return operand.getDouble() != 0.0;
    default:
        return false;
    }
}

template <bool isAnd>
void calculateLogical(Expression &node, Expression *leftOperand, Expression *rightOperand, Metric *metric,
                      ResultInstance *row, void *storage, ExpressionData *data, TRC1_Descriptor &trc1_fn_) {
    // Both operands are always calculated: the language does not short-circuit.
    const Expression &left = evaluate(leftOperand, metric, row, storage, data);
    const Expression &right = evaluate(rightOperand, metric, row, storage, data);
    const ExpressionType type = logicalType(left.getType(), right.getType());
    if (type == EXPRESSION_TYPE_UNSET) {
        TRC1(TRC1_ERROR, "Error: unsupported ExpressionType combination: exp1=%d exp2=%d", left.getType(),
             right.getType());
        node.setDefaultValue(nullptr);
        return;
    }
    const bool a = isTrue(type, left);
    const bool b = isTrue(type, right);
    const bool result = isAnd ? (a && b) : (a || b);
    node.setBoolean(result);
    TRC1(TRC1_DETAIL, "%s of exp1=%d and exp2=%d is %s", isAnd ? "and" : "or", left.getType(), right.getType(),
         result ? "true" : "false");
}

void unsupportedCombination(Expression &node, const Expression &left, const Expression &right, const Metric *metric,
                            TRC1_Descriptor &trc1_fn_) {
    TRC1(TRC1_ERROR, "Error: unsupported ExpressionType combination: exp1=%d exp2=%d", left.getType(),
         right.getType());
    node.setDefaultValue(metric);
}

void unsupportedType(Expression &node, ExpressionType type, TRC1_Descriptor &trc1_fn_) {
    TRC1(TRC1_ERROR, "Error: unsupported ExpressionType: exp1=%d", type);
    node.setDefaultValue(nullptr);
}

// Detail trace of an arithmetic result.
void traceResult(const char *operation, const Expression &node, TRC1_Descriptor &trc1_fn_) {
    if (!TRC1_ON(TRC1_DETAIL)) return;
    switch (node.getType()) {
    case EXPRESSION_TYPE_INT:
        TRC1_Printf(&trc1_fn_, __LINE__, "%s result is %d", operation, node.getInt());
        break;
    case EXPRESSION_TYPE_INT64:
        TRC1_Printf(&trc1_fn_, __LINE__, "%s result is %lld", operation, static_cast<long long>(node.getInt64()));
        break;
    case EXPRESSION_TYPE_UINT64:
        TRC1_Printf(&trc1_fn_, __LINE__, "%s result is %llu", operation,
                    static_cast<unsigned long long>(node.getUInt64()));
        break;
    case EXPRESSION_TYPE_DOUBLE:
        TRC1_Printf(&trc1_fn_, __LINE__, "%s result is %g", operation, node.getDouble());
        break;
    case EXPRESSION_TYPE_BOOLEAN:
        TRC1_Printf(&trc1_fn_, __LINE__, "%s result is %s", operation, node.getBoolean() ? "true" : "false");
        break;
    default:
        TRC1_Printf(&trc1_fn_, __LINE__, "%s result is '%s'", operation, node.getString());
        break;
    }
}

} // namespace

// ---- arithmetic

void AddExpression::calculate(Metric *metric, ResultInstance *row, void *storage, ExpressionData *data) {
    const EvaluationScope scope;
    TRC1_Descriptor &trc1_fn_ = operatorEvaluationTrace;
    const Expression &left = evaluate(left_.get(), metric, row, storage, data);
    const Expression &right = evaluate(right_.get(), metric, row, storage, data);
    const ExpressionType a = left.getType();
    const ExpressionType b = right.getType();
    TRC1(TRC1_DETAIL, "Checking types: exp1=%d exp2=%d", a, b);
    if (both(a, b, EXPRESSION_TYPE_STRING)) {
        const char *l = left.getString();
        const char *r = right.getString();
        const size_t leftLength = strlen(l);
        const size_t rightLength = strlen(r);
        if (!text_ || leftLength + rightLength + 1 > static_cast<size_t>(getStringCapacity()) || text_ == l ||
            text_ == r) {
            // A new buffer of exactly the joined size; the operands' texts stay untouched.
            std::unique_ptr<char[]> joined(new char[leftLength + rightLength + 1]);
            memcpy(joined.get(), l, leftLength);
            memcpy(joined.get() + leftLength, r, rightLength + 1);
            setString(joined.get(), leftLength + rightLength);
        } else {
            setType(EXPRESSION_TYPE_STRING);
            memcpy(text_, l, leftLength);
            memcpy(text_ + leftLength, r, rightLength + 1);
        }
        traceResult("Add", *this, trc1_fn_);
        return;
    }
    if (either(a, b, EXPRESSION_TYPE_STRING)) {
        unsupportedCombination(*this, left, right, metric, trc1_fn_);
        return;
    }
    switch (widenedArithmeticType(a, b)) {
    case EXPRESSION_TYPE_INT64:
        setInt64(wrapAdd64(left.getInt64(), right.getInt64()));
        break;
    case EXPRESSION_TYPE_DOUBLE:
        setDouble(left.getDouble() + right.getDouble());
        break;
    case EXPRESSION_TYPE_UINT64:
        setUInt64(left.getUInt64() + right.getUInt64());
        break;
    default:
        if (either(a, b, EXPRESSION_TYPE_LIST)) {
            TRC1(TRC1_ERROR, "Error: cannot add a list: exp1=%d exp2=%d", a, b);
            setDefaultValue(metric);
        } else {
            unsupportedCombination(*this, left, right, metric, trc1_fn_);
        }
        return;
    }
    traceResult("Add", *this, trc1_fn_);
}

void SubtractExpression::calculate(Metric *metric, ResultInstance *row, void *storage, ExpressionData *data) {
    const EvaluationScope scope;
    TRC1_Descriptor &trc1_fn_ = operatorEvaluationTrace;
    const Expression &left = evaluate(left_.get(), metric, row, storage, data);
    const Expression &right = evaluate(right_.get(), metric, row, storage, data);
    switch (arithmeticType(left.getType(), right.getType())) {
    case EXPRESSION_TYPE_INT:
        setInt(wrapSub32(left.getInt(), right.getInt()));
        break;
    case EXPRESSION_TYPE_DOUBLE:
        setDouble(left.getDouble() - right.getDouble());
        break;
    case EXPRESSION_TYPE_UINT64:
        setUInt64(left.getUInt64() - right.getUInt64());
        break;
    case EXPRESSION_TYPE_INT64:
        setInt64(wrapSub64(left.getInt64(), right.getInt64()));
        break;
    default:
        unsupportedCombination(*this, left, right, metric, trc1_fn_);
        return;
    }
    traceResult("Subtract", *this, trc1_fn_);
}

void MultiplyExpression::calculate(Metric *metric, ResultInstance *row, void *storage, ExpressionData *data) {
    const EvaluationScope scope;
    TRC1_Descriptor &trc1_fn_ = operatorEvaluationTrace;
    const Expression &left = evaluate(left_.get(), metric, row, storage, data);
    const Expression &right = evaluate(right_.get(), metric, row, storage, data);
    switch (widenedArithmeticType(left.getType(), right.getType())) {
    case EXPRESSION_TYPE_INT64:
        setInt64(wrapMul64(left.getInt64(), right.getInt64()));
        break;
    case EXPRESSION_TYPE_DOUBLE:
        setDouble(left.getDouble() * right.getDouble());
        break;
    case EXPRESSION_TYPE_UINT64:
        setUInt64(left.getUInt64() * right.getUInt64());
        break;
    default:
        unsupportedCombination(*this, left, right, metric, trc1_fn_);
        return;
    }
    traceResult("Multiply", *this, trc1_fn_);
}

void DivideExpression::calculate(Metric *metric, ResultInstance *row, void *storage, ExpressionData *data) {
    const EvaluationScope scope;
    TRC1_Descriptor &trc1_fn_ = operatorEvaluationTrace;
    const Expression &left = evaluate(left_.get(), metric, row, storage, data);
    const Expression &right = evaluate(right_.get(), metric, row, storage, data);
    // Whatever the operand types: a double quotient, 0.0 for a zero divisor.
    const double divisor = right.getDouble();
    setDouble(divisor == 0.0 ? 0.0 : left.getDouble() / divisor);
    traceResult("Divide", *this, trc1_fn_);
}

void PercentageExpression::calculate(Metric *metric, ResultInstance *row, void *storage, ExpressionData *data) {
    const EvaluationScope scope;
    TRC1_Descriptor &trc1_fn_ = operatorEvaluationTrace;
    const Expression &left = evaluate(left_.get(), metric, row, storage, data);
    const Expression &right = evaluate(right_.get(), metric, row, storage, data);
    switch (arithmeticType(left.getType(), right.getType())) {
    case EXPRESSION_TYPE_INT:
        setInt(doubleToInt32(integerPercentage(left.getInt(), right.getInt())));
        break;
    case EXPRESSION_TYPE_INT64:
        setInt64(doubleToInt64(integerPercentage(static_cast<double>(left.getInt64()),
                                                 static_cast<double>(right.getInt64()))));
        break;
    case EXPRESSION_TYPE_UINT64:
        setUInt64(doubleToUInt64(integerPercentage(static_cast<double>(left.getUInt64()),
                                                   static_cast<double>(right.getUInt64()))));
        break;
    case EXPRESSION_TYPE_DOUBLE: {
        const double divisor = right.getDouble();
        setDouble(divisor == 0.0 ? 0.0 : left.getDouble() * 100.0 / divisor);
        break;
    }
    default:
        unsupportedCombination(*this, left, right, metric, trc1_fn_);
        return;
    }
    traceResult("Percentage", *this, trc1_fn_);
}

// ---- comparison, equality, logical

void LessThanExpression::calculate(Metric *metric, ResultInstance *row, void *storage, ExpressionData *data) {
    const EvaluationScope scope;
    TRC1_Descriptor &trc1_fn_ = operatorEvaluationTrace;
    calculateOrdering<Comparison::LESS>(*this, left_.get(), right_.get(), metric, row, storage, data, trc1_fn_);
}

void LessThanEqualExpression::calculate(Metric *metric, ResultInstance *row, void *storage, ExpressionData *data) {
    const EvaluationScope scope;
    TRC1_Descriptor &trc1_fn_ = operatorEvaluationTrace;
    calculateOrdering<Comparison::LESS_EQUAL>(*this, left_.get(), right_.get(), metric, row, storage, data,
                                              trc1_fn_);
}

void GreaterThanExpression::calculate(Metric *metric, ResultInstance *row, void *storage, ExpressionData *data) {
    const EvaluationScope scope;
    TRC1_Descriptor &trc1_fn_ = operatorEvaluationTrace;
    calculateOrdering<Comparison::GREATER>(*this, left_.get(), right_.get(), metric, row, storage, data, trc1_fn_);
}

void GreaterThanEqualExpression::calculate(Metric *metric, ResultInstance *row, void *storage,
                                           ExpressionData *data) {
    const EvaluationScope scope;
    TRC1_Descriptor &trc1_fn_ = operatorEvaluationTrace;
    calculateOrdering<Comparison::GREATER_EQUAL>(*this, left_.get(), right_.get(), metric, row, storage, data,
                                                 trc1_fn_);
}

void EqualsExpression::calculate(Metric *metric, ResultInstance *row, void *storage, ExpressionData *data) {
    const EvaluationScope scope;
    TRC1_Descriptor &trc1_fn_ = operatorEvaluationTrace;
    calculateEquality<false>(*this, left_.get(), right_.get(), metric, row, storage, data, trc1_fn_);
}

void NotEqualsExpression::calculate(Metric *metric, ResultInstance *row, void *storage, ExpressionData *data) {
    const EvaluationScope scope;
    TRC1_Descriptor &trc1_fn_ = operatorEvaluationTrace;
    calculateEquality<true>(*this, left_.get(), right_.get(), metric, row, storage, data, trc1_fn_);
}

void AndExpression::calculate(Metric *metric, ResultInstance *row, void *storage, ExpressionData *data) {
    const EvaluationScope scope;
    TRC1_Descriptor &trc1_fn_ = operatorEvaluationTrace;
    calculateLogical<true>(*this, left_.get(), right_.get(), metric, row, storage, data, trc1_fn_);
}

void OrExpression::calculate(Metric *metric, ResultInstance *row, void *storage, ExpressionData *data) {
    const EvaluationScope scope;
    TRC1_Descriptor &trc1_fn_ = operatorEvaluationTrace;
    calculateLogical<false>(*this, left_.get(), right_.get(), metric, row, storage, data, trc1_fn_);
}

// ---- one operand.  A list operand has no rule here (nor a boolean under tilde): the list
// is a reference into the interval history, not a number.

void NegateExpression::calculate(Metric *metric, ResultInstance *row, void *storage, ExpressionData *data) {
    const EvaluationScope scope;
    TRC1_Descriptor &trc1_fn_ = operatorEvaluationTrace;
    const Expression &operand = evaluate(operand_.get(), metric, row, storage, data);
    switch (operand.getType()) {
    case EXPRESSION_TYPE_INT:
        setInt(static_cast<int32_t>(0u - static_cast<uint32_t>(operand.getInt())));
        break;
    case EXPRESSION_TYPE_INT64:
        setInt64(static_cast<int64_t>(0u - static_cast<uint64_t>(operand.getInt64())));
        break;
    case EXPRESSION_TYPE_DOUBLE:
        setDouble(-operand.getDouble());
        break;
    default:
        unsupportedType(*this, operand.getType(), trc1_fn_);
        return;
    }
    traceResult("Negate", *this, trc1_fn_);
}

void ComplementExpression::calculate(Metric *metric, ResultInstance *row, void *storage, ExpressionData *data) {
    const EvaluationScope scope;
    TRC1_Descriptor &trc1_fn_ = operatorEvaluationTrace;
    const Expression &operand = evaluate(operand_.get(), metric, row, storage, data);
    switch (operand.getType()) {
    case EXPRESSION_TYPE_INT:
        setInt(~operand.getInt());
        break;
    case EXPRESSION_TYPE_INT64:
        setInt64(~operand.getInt64());
        break;
    case EXPRESSION_TYPE_UINT64:
        setUInt64(~operand.getUInt64());
        break;
    default:
        unsupportedType(*this, operand.getType(), trc1_fn_);
        return;
    }
    traceResult("Complement", *this, trc1_fn_);
}

void NotExpression::calculate(Metric *metric, ResultInstance *row, void *storage, ExpressionData *data) {
    const EvaluationScope scope;
    TRC1_Descriptor &trc1_fn_ = operatorEvaluationTrace;
    const Expression &operand = evaluate(operand_.get(), metric, row, storage, data);
    const ExpressionType type = operand.getType();
    switch (type) {
    case EXPRESSION_TYPE_INT:
    case EXPRESSION_TYPE_INT64:
    case EXPRESSION_TYPE_UINT64:
    case EXPRESSION_TYPE_DOUBLE:
    case EXPRESSION_TYPE_BOOLEAN:
        setBoolean(!isTrue(type, operand)); // a NaN is non-zero: !NaN is false
        break;
    default:
        unsupportedType(*this, type, trc1_fn_);
        return;
    }
    traceResult("Not", *this, trc1_fn_);
}

// ---- the conditional

IfExpression::IfExpression(Expression *condition, Expression *thenBranch, Expression *elseBranch)
    : Expression(EXPRESSION_CLASS_OPERATOR), condition_(condition), then_(thenBranch), else_(elseBranch) {}

void IfExpression::calculate(Metric *metric, ResultInstance *row, void *storage, ExpressionData *data) {
    const EvaluationScope scope;
    TRC1_Descriptor &trc1_fn_ = operatorEvaluationTrace;
    const Expression &condition = evaluate(condition_.get(), metric, row, storage, data);
    const ExpressionType type = condition.getType();
    bool chooseThen;
    switch (type) {
    case EXPRESSION_TYPE_INT:
    case EXPRESSION_TYPE_INT64:
    case EXPRESSION_TYPE_UINT64:
    case EXPRESSION_TYPE_DOUBLE: // NaN is non-zero: the then-branch
    case EXPRESSION_TYPE_BOOLEAN:
        chooseThen = isTrue(type, condition);
        break;
    case EXPRESSION_TYPE_LIST:
        TRC1(TRC1_ERROR, "Error: no expression");
        setDefaultValue(nullptr);
        return;
    default:
        unsupportedType(*this, type, trc1_fn_);
        return;
    }
    // Only the chosen branch is calculated, so the other keeps its history for this row.
    Expression *branch = chooseThen ? then_.get() : else_.get();
    copyValue(evaluate(branch, metric, row, storage, data));
    TRC1(TRC1_DETAIL, "condition chose the %s branch", chooseThen ? "then" : "else");
}
