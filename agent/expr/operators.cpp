/*
 * Calculates the operator nodes of an expression tree, from arithmetic and comparison to the
 * conditional. A node's rule maps its operand types to an OperatorRule, which holds a step on
 * nodes, a step on bare values, the type computed in, the result type and a dispatch code. The
 * walk calculates the operands first, then asks the rule and runs the node step, or traces an
 * error and sets a default value when there is none. A node with an evaluation plan instead runs a
 * program of value operations in a threaded loop, falling back when the row cannot be read by
 * place. Both roads call the same apply functions, so a change to a computation reaches both.
 */
#include "operators.h"

#include <cstdint>
#include <cstring>
#include <memory>
#include <type_traits>

#include "evaluationplan.h"
#include "evaluationtrace.h"
#include "ywn.h"

// Shared by the walks and the conditional. Functions that trace bind it to, or receive it as, the
// name trc1_fn_, because the TRC1 macro is not handed a descriptor and finds it by that name.
TRC1_Descriptor operatorEvaluationTrace = {"calculate", __FILE__, 0u, 0u};

namespace {

// An absent operand reads as an unset value.
const Expression &unsetOperand() {
    // Built once, on first use, and shared as const by all callers afterwards. Its type takes part
    // in the rules like any other: beside an int, a subtraction finds no rule, while beside a
    // double it computes in double.
    static const Expression unset(EXPRESSION_CLASS_OPERATOR);
    return unset;
}

// Calculates the operand (when there is one) and returns it for reading.
inline const Expression &evaluate(Expression *operand, Metric *metric, ResultInstance *row, void *storage,
                                  ExpressionData *data) {
    // A null operand is not an error here; whether the operator can work with the unset value is
    // left to its rule.
    if (!operand) return unsetOperand();
    // A literal keeps the value it was built with: calculating it would only trace it.
    const ExpressionClass kind = operand->getClass();
    // The flag tested is the one of the leaf trace, not of the operator trace, so a literal is
    // calculated only while leaf details are wanted.
    if ((kind != EXPRESSION_CLASS_NUMBER && kind != EXPRESSION_CLASS_STRING) ||
        (leafEvaluationTrace.flags & TRC1_DETAIL) != 0u)
        operand->calculate(metric, row, storage, data);
    // The operand node holds its own result, so the caller gets a reference to it and reads its
    // type only after this call.
    return *operand;
}

// Both operands must have type t: INT with INT64 fails for INT as well as for INT64.
inline bool both(ExpressionType a, ExpressionType b, ExpressionType t) { return a == t && b == t; }
// One operand of type t is enough, whatever the other one is; the order of such tests in the rules
// below therefore decides every mixed pair.
inline bool either(ExpressionType a, ExpressionType b, ExpressionType t) { return a == t || b == t; }

// The type an operator computes in; UNSET when no rule matches.
// Minus and percent: int, then double, uint64, int64.
ExpressionType arithmeticType(ExpressionType a, ExpressionType b) {
    // Int is chosen only when neither side is wider, so int with boolean falls through to UNSET.
    if (both(a, b, EXPRESSION_TYPE_INT)) return EXPRESSION_TYPE_INT;
    // One double decides at once, even beside a string or an unset operand, which is then read
    // with getDouble.
    if (either(a, b, EXPRESSION_TYPE_DOUBLE)) return EXPRESSION_TYPE_DOUBLE;
    // Tested before int64, so a mix of the two computes unsigned: int64 3 minus uint64 5 gives
    // 18446744073709551614, not -2.
    if (either(a, b, EXPRESSION_TYPE_UINT64)) return EXPRESSION_TYPE_UINT64;
    if (either(a, b, EXPRESSION_TYPE_INT64)) return EXPRESSION_TYPE_INT64;
    return EXPRESSION_TYPE_UNSET;
}

// Plus (after the string rules) and asterisk: two ints widen to int64.
ExpressionType widenedArithmeticType(ExpressionType a, ExpressionType b) {
    // Widening keeps sums and products of two ints exact: 2000000000 + 2000000000 is 4000000000,
    // which does not fit in 32 bits. Since this pair is caught here, the call below cannot return
    // INT, and the rules of plus and asterisk do not list it.
    if (both(a, b, EXPRESSION_TYPE_INT)) return EXPRESSION_TYPE_INT64;
    return arithmeticType(a, b);
}

// Comparison: int, then int64, uint64, double.
ExpressionType comparisonType(ExpressionType a, ExpressionType b) {
    if (both(a, b, EXPRESSION_TYPE_INT)) return EXPRESSION_TYPE_INT;
    // The order differs from arithmeticType on purpose of the result: int64 with double compares
    // as int64 here but computes as double there. Merging the two functions would change the
    // answers for mixed operands.
    if (either(a, b, EXPRESSION_TYPE_INT64)) return EXPRESSION_TYPE_INT64;
    if (either(a, b, EXPRESSION_TYPE_UINT64)) return EXPRESSION_TYPE_UINT64;
    if (either(a, b, EXPRESSION_TYPE_DOUBLE)) return EXPRESSION_TYPE_DOUBLE;
    // Reached by pairs such as boolean with int or string with string; the ordering operators then
    // have no step, while equality goes on to its own two cases.
    return EXPRESSION_TYPE_UNSET;
}

// Equality: the comparison rules, then two booleans or two strings.
ExpressionType equalityType(ExpressionType a, ExpressionType b) {
    const ExpressionType type = comparisonType(a, b);
    // The number rules win over the two cases below, so a string beside an int64 is compared as an
    // int64 and not as text.
    if (type != EXPRESSION_TYPE_UNSET) return type;
    if (both(a, b, EXPRESSION_TYPE_BOOLEAN)) return EXPRESSION_TYPE_BOOLEAN;
    // Both sides must be strings; a string beside a boolean or an int ends as UNSET.
    if (both(a, b, EXPRESSION_TYPE_STRING)) return EXPRESSION_TYPE_STRING;
    return EXPRESSION_TYPE_UNSET;
}

// And, or: two booleans, then int, int64, uint64, double.
ExpressionType logicalType(ExpressionType a, ExpressionType b) {
    // A boolean beside an int matches nothing here, but a boolean beside an int64, uint64 or
    // double is read as that number by the later tests.
    if (both(a, b, EXPRESSION_TYPE_BOOLEAN)) return EXPRESSION_TYPE_BOOLEAN;
    if (both(a, b, EXPRESSION_TYPE_INT)) return EXPRESSION_TYPE_INT;
    if (either(a, b, EXPRESSION_TYPE_INT64)) return EXPRESSION_TYPE_INT64;
    if (either(a, b, EXPRESSION_TYPE_UINT64)) return EXPRESSION_TYPE_UINT64;
    if (either(a, b, EXPRESSION_TYPE_DOUBLE)) return EXPRESSION_TYPE_DOUBLE;
    return EXPRESSION_TYPE_UNSET;
}

// Two's complement arithmetic without signed overflow: computed on the unsigned forms.
inline int32_t wrapSub32(int32_t a, int32_t b) {
    // Signed overflow is undefined in C++, unsigned arithmetic wraps: -2147483648 - 1 becomes
    // 2147483647 instead of letting the optimizer assume it cannot happen.
    return static_cast<int32_t>(static_cast<uint32_t>(a) - static_cast<uint32_t>(b));
}
inline int64_t wrapAdd64(int64_t a, int64_t b) {
    // The largest int64 plus 1 wraps to the smallest one.
    return static_cast<int64_t>(static_cast<uint64_t>(a) + static_cast<uint64_t>(b));
}
inline int64_t wrapSub64(int64_t a, int64_t b) {
    return static_cast<int64_t>(static_cast<uint64_t>(a) - static_cast<uint64_t>(b));
}
inline int64_t wrapMul64(int64_t a, int64_t b) {
    // Keeps the low 64 bits of the product, which are the same for signed and unsigned factors.
    return static_cast<int64_t>(static_cast<uint64_t>(a) * static_cast<uint64_t>(b));
}

// left * 100 / right in double (0 for a zero right), with 0.5 added below 100 so that
// integer percentages round (toward zero they are truncated afterwards).
inline double integerPercentage(double left, double right) {
    // The test comes before the division because a zero divisor would give infinity or NaN, which
    // must not reach the integer conversions. Negative zero equals 0.0 and is caught too.
    double p = right == 0.0 ? 0.0 : left * 100.0 / right;
    // 2 of 3 is 66.67, becomes 67.17 and is cut to 67; 1 of 3 is 33.33, becomes 33.83 and is cut
    // to 33. From 100 up nothing is added: 5 of 3 is 166.67 and is cut to 166. A zero divisor
    // gives 0.5, which is cut to 0.
    if (p < 100.0) p += 0.5;
    return p;
}

// Used as a template argument of Ordering, so the choice of the operator is fixed at compile time.
enum class Comparison { LESS, LESS_EQUAL, GREATER, GREATER_EQUAL };

template <typename T>
inline bool compareValues(Comparison comparison, T a, T b) {
    // With a NaN on either side all four comparisons are false, so a >= b cannot be replaced by
    // the negation of a < b.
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
    // Not reached for the four enumerators; it gives the function a result on the path after the
    // switch.
    return false;
}

// A language type's C++ type, its getter and its member of a bare value.
template <ExpressionType T>
struct Kind;
// In each specialization read goes through a node's getter, which converts from the node's own
// type. The member reached by in is raw: a bare value must already hold this type, which is why a
// plan needs separate conversion steps.
template <>
struct Kind<EXPRESSION_TYPE_INT> {
    using type = int32_t;
    static int32_t read(const Expression &operand) { return operand.getInt(); }
    // Returns a reference so that one function serves both for reading an operand and for storing
    // a result.
    static int32_t &in(ExpressionValue &value) { return value.i; }
};
template <>
struct Kind<EXPRESSION_TYPE_INT64> {
    using type = int64_t;
    static int64_t read(const Expression &operand) { return operand.getInt64(); }
    static int64_t &in(ExpressionValue &value) { return value.l; }
};
template <>
struct Kind<EXPRESSION_TYPE_UINT64> {
    using type = uint64_t;
    static uint64_t read(const Expression &operand) { return operand.getUInt64(); }
    static uint64_t &in(ExpressionValue &value) { return value.u; }
};
template <>
struct Kind<EXPRESSION_TYPE_DOUBLE> {
    using type = double;
    static double read(const Expression &operand) { return operand.getDouble(); }
    static double &in(ExpressionValue &value) { return value.d; }
};
template <>
struct Kind<EXPRESSION_TYPE_BOOLEAN> {
    using type = bool;
    static bool read(const Expression &operand) { return operand.getBoolean(); }
    static bool &in(ExpressionValue &value) { return value.b; }
};
// Has no member of a bare value, so a value step cannot be instantiated for strings; rules on text
// supply a node step only.
template <>
struct Kind<EXPRESSION_TYPE_STRING> {
    using type = const char *;
    static const char *read(const Expression &operand) { return operand.getString(); }
};

// The language type of a computation's C++ result, and its store into a node.
template <typename C>
constexpr ExpressionType resultType() {
    // A computation with a new C++ result type needs a line here, an overload of storeResult below
    // and a Kind with that member. Text is not listed because joinStep stores its result itself.
    if constexpr (std::is_same_v<C, int32_t>) return EXPRESSION_TYPE_INT;
    if constexpr (std::is_same_v<C, int64_t>) return EXPRESSION_TYPE_INT64;
    if constexpr (std::is_same_v<C, uint64_t>) return EXPRESSION_TYPE_UINT64;
    if constexpr (std::is_same_v<C, double>) return EXPRESSION_TYPE_DOUBLE;
    if constexpr (std::is_same_v<C, bool>) return EXPRESSION_TYPE_BOOLEAN;
}
// The return type of apply picks the overload by exact match, so the type stored in the node
// agrees with what resultType reports to the rule.
inline void storeResult(Expression &node, int32_t value) { node.setInt(value); }
inline void storeResult(Expression &node, int64_t value) { node.setInt64(value); }
inline void storeResult(Expression &node, uint64_t value) { node.setUInt64(value); }
inline void storeResult(Expression &node, double value) { node.setDouble(value); }
inline void storeResult(Expression &node, bool value) { node.setBoolean(value); }

// The non-zero test of a logical operand (NaN counts as non-zero).
template <typename C>
inline bool truth(C value) {
    // Negative zero compares equal to 0 and is therefore false.
    return value != 0;
}

// ---- the computations, once each: an operator's apply for every type its rule chooses
// (the operands already read as that type).

struct Add {
    // There is no int32 version, since widenedArithmeticType turns two ints into int64 before this
    // is chosen.
    static int64_t apply(int64_t a, int64_t b) { return wrapAdd64(a, b); }
    // Unsigned addition wraps modulo 2 to the power 64 by the language's own rules, so it needs no
    // helper.
    static uint64_t apply(uint64_t a, uint64_t b) { return a + b; }
    static double apply(double a, double b) { return a + b; }
};
struct Subtract {
    // Unlike plus, two ints stay 32 bits wide, so a difference outside that range wraps.
    static int32_t apply(int32_t a, int32_t b) { return wrapSub32(a, b); }
    static int64_t apply(int64_t a, int64_t b) { return wrapSub64(a, b); }
    static uint64_t apply(uint64_t a, uint64_t b) { return a - b; }
    static double apply(double a, double b) { return a - b; }
};
struct Multiply {
    // Two ints arrive here already widened: 50000 * 50000 gives 2500000000, which 32 bits could
    // not hold.
    static int64_t apply(int64_t a, int64_t b) { return wrapMul64(a, b); }
    static uint64_t apply(uint64_t a, uint64_t b) { return a * b; }
    static double apply(double a, double b) { return a * b; }
};
// 0.0 for a zero divisor.
struct Divide {
    // Double is the single version because the divide rule reads both operands as double, ints
    // included.
    static double apply(double a, double b) { return b == 0.0 ? 0.0 : a / b; }
};
struct Percentage {
    // The 32-bit operands are exact in double, so precision is lost only in the division itself.
    static int32_t apply(int32_t a, int32_t b) { return doubleToInt32(integerPercentage(a, b)); }
    static int64_t apply(int64_t a, int64_t b) {
        // Integers beyond 2 to the power 53 may be rounded when they become double, so the
        // percentage of very large counters is approximate.
        return doubleToInt64(integerPercentage(static_cast<double>(a), static_cast<double>(b)));
    }
    static uint64_t apply(uint64_t a, uint64_t b) {
        return doubleToUInt64(integerPercentage(static_cast<double>(a), static_cast<double>(b)));
    }
    // Keeps the fraction and adds no 0.5, as there is no truncation to prepare for: 1 of 3 stays
    // 33.33 and so on.
    static double apply(double a, double b) { return b == 0.0 ? 0.0 : a * 100.0 / b; }
};
template <Comparison comparison>
struct Ordering {
    template <typename C>
    static bool apply(C a, C b) {
        return compareValues(comparison, a, b);
    }
};
template <bool negate>
struct Equality {
    template <typename C>
    static bool apply(C a, C b) {
        // Comparing with negate flips the answer for the unequal form: 4 and 4 give true != false,
        // so true for Equal, and true != true, so false for NotEqual. A NaN is unequal to itself
        // under both.
        return (a == b) != negate;
    }
    // Being a plain function, it is preferred to the template for text. Without it the template
    // would compare the two addresses. The match is exact, byte by byte, and neither pointer may
    // be null.
    static bool apply(const char *a, const char *b) { return (strcmp(a, b) == 0) != negate; }
};
template <bool isAnd>
struct Logical {
    template <typename C>
    static bool apply(C a, C b) {
        // Both operands were already calculated by the caller, so the short form of the operators
        // below saves no evaluation and skips no side effect.
        const bool x = truth(a);
        const bool y = truth(b);
        return isAnd ? (x && y) : (x || y);
    }
};
struct Negate {
    // Subtracting on the unsigned form keeps the smallest int defined: -2147483648 has no positive
    // counterpart and stays itself. There is no uint64 version, and the rule of the negation lists
    // none.
    static int32_t apply(int32_t a) { return static_cast<int32_t>(0u - static_cast<uint32_t>(a)); }
    static int64_t apply(int64_t a) { return static_cast<int64_t>(0u - static_cast<uint64_t>(a)); }
    static double apply(double a) { return -a; }
};
struct Complement {
    // Flips all bits of the 32-bit value, so 5 becomes -6; a wider operand has its own version so
    // that its upper bits are flipped as well.
    static int32_t apply(int32_t a) { return ~a; }
    static int64_t apply(int64_t a) { return ~a; }
    static uint64_t apply(uint64_t a) { return ~a; }
};
struct Not {
    template <typename C>
    static bool apply(C a) {
        return !truth(a); // a NaN is non-zero: !NaN is false
    }
};

// ---- the steps of a computation: on nodes (the walk) and on bare values (the plan).

template <class Op, ExpressionType T>
void nodeStep(Expression &node, const Expression &left, const Expression &right) {
    // Both operands are read in type T before the result is stored; the stored type follows from
    // apply and can differ, as a comparison of two doubles stores a boolean.
    storeResult(node, Op::apply(Kind<T>::read(left), Kind<T>::read(right)));
}
template <class Op, ExpressionType T>
void valueStep(ExpressionValue &result, const ExpressionValue &left, const ExpressionValue &right) {
    using C = typename Kind<T>::type;
    using R = decltype(Op::apply(C{}, C{}));
    // The member written follows the result type, the members read follow T: Less on DOUBLE reads
    // d twice and writes b. The casts only satisfy the signature of in; the operands are not
    // written through them.
    Kind<resultType<R>()>::in(result) =
        Op::apply(Kind<T>::in(const_cast<ExpressionValue &>(left)), Kind<T>::in(const_cast<ExpressionValue &>(right)));
}
template <class Op, ExpressionType T>
void unaryNodeStep(Expression &node, const Expression &operand, const Expression &) {
    // The unused third parameter gives one-operand steps the same signature as two-operand ones,
    // so OperatorRule needs one pointer type for both.
    storeResult(node, Op::apply(Kind<T>::read(operand)));
}
template <class Op, ExpressionType T>
void unaryValueStep(ExpressionValue &result, const ExpressionValue &operand, const ExpressionValue &) {
    using C = typename Kind<T>::type;
    using R = decltype(Op::apply(C{}));
    Kind<resultType<R>()>::in(result) = Op::apply(Kind<T>::in(const_cast<ExpressionValue &>(operand)));
}

// A value of type From read as To, as the getters read it.
template <ExpressionType From, ExpressionType To>
void convertStep(ExpressionValue &result, const ExpressionValue &value, const ExpressionValue &) {
    // Exactly one of these lines is compiled in for a number type. Another target would leave the
    // result untouched, so conversionFrom instantiates only the four shown here.
    if constexpr (To == EXPRESSION_TYPE_INT) result.i = Expression::convertToInt(From, value);
    if constexpr (To == EXPRESSION_TYPE_INT64) result.l = Expression::convertToInt64(From, value);
    if constexpr (To == EXPRESSION_TYPE_UINT64) result.u = Expression::convertToUInt64(From, value);
    if constexpr (To == EXPRESSION_TYPE_DOUBLE) result.d = Expression::convertToDouble(From, value);
}

// ---- the codes of the dispatch loop: one per value step the rules give.

using Less = Ordering<Comparison::LESS>;
using LessEqual = Ordering<Comparison::LESS_EQUAL>;
using Greater = Ordering<Comparison::GREATER>;
using GreaterEqual = Ordering<Comparison::GREATER_EQUAL>;
using Equal = Equality<false>;
using NotEqual = Equality<true>;
using And = Logical<true>;
using Or = Logical<false>;

// The lists below are the one source of the codes, their lookup constants, the loop's labels and
// its jump table. Expanding the same lists in the same order everywhere keeps code n on entry n of
// the table.
#define NUMBER_TYPES(X, op) X(op, INT) X(op, INT64) X(op, UINT64) X(op, DOUBLE)
// A pair belongs here when an operator's rule can choose it and it has a value step. A rule on a
// pair left out would still work, but its code would stay CODE_NONE.
#define BINARY_VALUE_STEPS(X)                                                                      \
    X(Add, INT64) X(Add, UINT64) X(Add, DOUBLE) NUMBER_TYPES(X, Subtract) X(Multiply, INT64)       \
    X(Multiply, UINT64) X(Multiply, DOUBLE) X(Divide, DOUBLE) NUMBER_TYPES(X, Percentage)          \
    NUMBER_TYPES(X, Less) NUMBER_TYPES(X, LessEqual) NUMBER_TYPES(X, Greater)                      \
    NUMBER_TYPES(X, GreaterEqual) NUMBER_TYPES(X, Equal) X(Equal, BOOLEAN) NUMBER_TYPES(X, NotEqual) \
    X(NotEqual, BOOLEAN) NUMBER_TYPES(X, And) X(And, BOOLEAN) NUMBER_TYPES(X, Or) X(Or, BOOLEAN)
// The pairs match the overloads of the three structs: negation has no UINT64 entry and complement
// no DOUBLE entry, since there is no apply to call.
#define UNARY_VALUE_STEPS(X)                                                                       \
    X(Negate, INT) X(Negate, INT64) X(Negate, DOUBLE) X(Complement, INT) X(Complement, INT64)      \
    X(Complement, UINT64) NUMBER_TYPES(X, Not) X(Not, BOOLEAN)
// Five source types times four targets make 20 conversions, those from a type to itself included.
#define CONVERSIONS_FROM(X, from) X(from, INT) X(from, INT64) X(from, UINT64) X(from, DOUBLE)
#define CONVERSIONS(X)                                                                             \
    CONVERSIONS_FROM(X, INT) CONVERSIONS_FROM(X, INT64) CONVERSIONS_FROM(X, UINT64)                \
    CONVERSIONS_FROM(X, DOUBLE) CONVERSIONS_FROM(X, BOOLEAN)

// The lists give 51 two-operand steps, 11 one-operand steps and 20 conversions, so the steps are
// numbered 1 to 82 and CODE_END is 83.
enum ValueCode : uint32_t {
    CODE_NONE = 0, // not in the loop: a plan with such a step runs the node steps
// Pastes names such as CODE_Add_INT64 for a computation and CODE_INT_DOUBLE for a conversion.
#define CODE_NAME(op, type) CODE_##op##_##type,
    BINARY_VALUE_STEPS(CODE_NAME) UNARY_VALUE_STEPS(CODE_NAME) CONVERSIONS(CODE_NAME)
#undef CODE_NAME
    CODE_END // ends a program
};

// The general case answers CODE_NONE; the specializations made from the lists below override it
// for each listed pair.
template <class Op, ExpressionType T>
constexpr uint32_t binaryCode = CODE_NONE;
template <class Op, ExpressionType T>
constexpr uint32_t unaryCode = CODE_NONE;
template <ExpressionType From, ExpressionType To>
constexpr uint32_t conversionCode = CODE_NONE;
#define BINARY_CODE(op, type) \
    template <>               \
    constexpr uint32_t binaryCode<op, EXPRESSION_TYPE_##type> = CODE_##op##_##type;
#define UNARY_CODE(op, type) \
    template <>              \
    constexpr uint32_t unaryCode<op, EXPRESSION_TYPE_##type> = CODE_##op##_##type;
#define CONVERSION_CODE(from, to) \
    template <>                   \
    constexpr uint32_t conversionCode<EXPRESSION_TYPE_##from, EXPRESSION_TYPE_##to> = CODE_##from##_##to;
// These expansions must stand before the rule functions that use the constants, because a
// specialization may not follow the first use of the general template for the same arguments.
BINARY_VALUE_STEPS(BINARY_CODE)
UNARY_VALUE_STEPS(UNARY_CODE)
CONVERSIONS(CONVERSION_CODE)
#undef BINARY_CODE
#undef UNARY_CODE
#undef CONVERSION_CODE

// The rule's answer for an operator computing in type T.
template <class Op, ExpressionType T>
OperatorRule binaryRule() {
    using C = typename Kind<T>::type;
    // For Less on DOUBLE this gives operands read as DOUBLE, a BOOLEAN result and
    // CODE_Less_DOUBLE. The call inside decltype is not executed; it only names the result type.
    return {nodeStep<Op, T>, valueStep<Op, T>, T, resultType<decltype(Op::apply(C{}, C{}))>(), binaryCode<Op, T>};
}
template <class Op, ExpressionType T>
OperatorRule unaryRule() {
    using C = typename Kind<T>::type;
    return {unaryNodeStep<Op, T>, unaryValueStep<Op, T>, T, resultType<decltype(Op::apply(C{}))>(), unaryCode<Op, T>};
}

template <ExpressionType From>
OperatorRule conversionFrom(ExpressionType to) {
    // Turns the run-time target into a template argument. The node step is null in each case, as
    // nodes are converted by their getters and need no separate step.
    switch (to) {
    case EXPRESSION_TYPE_INT:
        return {nullptr, convertStep<From, EXPRESSION_TYPE_INT>, From, to, conversionCode<From, EXPRESSION_TYPE_INT>};
    case EXPRESSION_TYPE_INT64:
        return {nullptr, convertStep<From, EXPRESSION_TYPE_INT64>, From, to, conversionCode<From, EXPRESSION_TYPE_INT64>};
    case EXPRESSION_TYPE_UINT64:
        return {nullptr, convertStep<From, EXPRESSION_TYPE_UINT64>, From, to,
                conversionCode<From, EXPRESSION_TYPE_UINT64>};
    case EXPRESSION_TYPE_DOUBLE:
        return {nullptr, convertStep<From, EXPRESSION_TYPE_DOUBLE>, From, to,
                conversionCode<From, EXPRESSION_TYPE_DOUBLE>};
    default:
        return {}; // a boolean is read only from a boolean
    }
}

// The types an operator may compute in, as its rule lists them.
constexpr ExpressionType AS_INT = EXPRESSION_TYPE_INT;
constexpr ExpressionType AS_INT64 = EXPRESSION_TYPE_INT64;
constexpr ExpressionType AS_UINT64 = EXPRESSION_TYPE_UINT64;
constexpr ExpressionType AS_DOUBLE = EXPRESSION_TYPE_DOUBLE;
constexpr ExpressionType AS_BOOLEAN = EXPRESSION_TYPE_BOOLEAN;

// The rule of an operator whose type choice gave type: its computation in that type when
// type is one of Types, else no step.
template <class Op, ExpressionType... Types>
OperatorRule binaryRuleFor(ExpressionType type) {
    // Stays as constructed when no type matches, UNSET included; its null step is what the walks
    // test for an unsupported combination.
    OperatorRule rule;
    // The fold tries the types from left to right and stops at the first match, because the comma
    // expression yields true after the assignment. With INT64, DOUBLE, UINT64 listed and DOUBLE
    // given, the second assigns and the third is not tested. Only listed types are instantiated,
    // so an operator needs no apply for the others.
    static_cast<void>(((type == Types ? (rule = binaryRule<Op, Types>(), true) : false) || ...));
    return rule;
}
template <class Op, ExpressionType... Types>
OperatorRule unaryRuleFor(ExpressionType type) {
    OperatorRule rule;
    // Works like the fold of binaryRuleFor, with one-operand rules.
    static_cast<void>(((type == Types ? (rule = unaryRule<Op, Types>(), true) : false) || ...));
    return rule;
}

// The same test with the type known only at run time (the conditional's condition).
bool isTrue(ExpressionType type, const Expression &operand) {
    // Each case reads the operand in its own type, so nothing is converted before the test; a
    // double of 0.3 is true, which a detour through int could lose.
    switch (type) {
    case EXPRESSION_TYPE_BOOLEAN:
        return truth(operand.getBoolean());
    case EXPRESSION_TYPE_INT:
        return truth(operand.getInt());
    case EXPRESSION_TYPE_INT64:
        return truth(operand.getInt64());
    case EXPRESSION_TYPE_UINT64:
        return truth(operand.getUInt64());
    case EXPRESSION_TYPE_DOUBLE:
        return truth(operand.getDouble());
    // The conditional sorts out the other types with an error before it calls this.
    default:
        return false;
    }
}

// Plus of two strings: the joined text, in the node's own buffer when it has room.
void joinStep(Expression &node, const Expression &left, const Expression &right) {
    // The operands' pointers and lengths are taken before the node is changed.
    const char *l = left.getString();
    const char *r = right.getString();
    const size_t leftLength = strlen(l);
    const size_t rightLength = strlen(r);
    // The node has a buffer of its own only if it already holds a string, as after an earlier row;
    // in any other type its text must not be written to.
    char *own = node.getType() == EXPRESSION_TYPE_STRING ? const_cast<char *>(node.getString()) : nullptr;
    if (!own || leftLength + rightLength + 1 > static_cast<size_t>(node.getStringCapacity()) || own == l ||
        own == r) {
        // A new buffer of exactly the joined size; the operands' texts stay untouched.
        std::unique_ptr<char[]> joined(new char[leftLength + rightLength + 1]);
        // For "ab" and "cde" the buffer has 6 bytes: 2, then 3, then the terminator, which the
        // extra byte of the second copy brings along.
        memcpy(joined.get(), l, leftLength);
        memcpy(joined.get() + leftLength, r, rightLength + 1);
        // The unique_ptr keeps its ownership and frees this text at the end of the block, also
        // when setString throws.
        node.setString(joined.get(), leftLength + rightLength);
    } else {
        // The test above guarantees room for both texts and the terminator, and that neither
        // operand starts at this buffer; memcpy does not allow overlapping ranges.
        memcpy(own, l, leftLength);
        memcpy(own + leftLength, r, rightLength + 1);
    }
}

template <Comparison comparison>
OperatorRule orderingRule(ExpressionType a, ExpressionType b) {
    using Op = Ordering<comparison>;
    // An UNSET answer matches none of the listed types and so becomes a rule without a step.
    return binaryRuleFor<Op, AS_INT, AS_INT64, AS_UINT64, AS_DOUBLE>(comparisonType(a, b));
}

template <bool negate>
OperatorRule equalityRule(ExpressionType a, ExpressionType b) {
    using Op = Equality<negate>;
    const ExpressionType type = equalityType(a, b);
    // Text is compared on nodes only: the value step is null and no dispatch code is given, yet
    // the result is an ordinary boolean.
    if (type == EXPRESSION_TYPE_STRING)
        return {nodeStep<Op, EXPRESSION_TYPE_STRING>, nullptr, EXPRESSION_TYPE_STRING, EXPRESSION_TYPE_BOOLEAN};
    return binaryRuleFor<Op, AS_INT, AS_INT64, AS_UINT64, AS_DOUBLE, AS_BOOLEAN>(type);
}

template <bool isAnd>
OperatorRule logicalRule(ExpressionType a, ExpressionType b) {
    using Op = Logical<isAnd>;
    return binaryRuleFor<Op, AS_BOOLEAN, AS_INT, AS_INT64, AS_UINT64, AS_DOUBLE>(logicalType(a, b));
}

void unsupportedCombination(Expression &node, const Expression &left, const Expression &right, const Metric *metric,
                            TRC1_Descriptor &trc1_fn_) {
    // Traces the type numbers and not the values, since operands of these types may have no common
    // way to be printed.
    TRC1(TRC1_ERROR, "Error: unsupported ExpressionType combination: exp1=%d exp2=%d", left.getType(),
         right.getType());
    // A null metric is passed on as it is: walkBinary gives the attribute for arithmetic operators
    // and null for the truth-valued ones.
    node.setDefaultValue(metric);
}

void unsupportedType(Expression &node, ExpressionType type, TRC1_Descriptor &trc1_fn_) {
    TRC1(TRC1_ERROR, "Error: unsupported ExpressionType: exp1=%d", type);
    node.setDefaultValue(nullptr);
}

// Detail trace of an arithmetic or one-operand result.
void traceResult(const char *operation, const Expression &node, TRC1_Descriptor &trc1_fn_) {
    // Callers trace after every result without asking, so this test spares them the switch and the
    // formatting while details are off.
    if (!TRC1_ON(TRC1_DETAIL)) return;
    switch (node.getType()) {
    case EXPRESSION_TYPE_INT:
        TRC1_Printf(&trc1_fn_, __LINE__, "%s result is %d", operation, node.getInt());
        break;
    case EXPRESSION_TYPE_INT64:
        // int64_t may be long on some platforms, while the format asks for long long; the cast
        // makes both agree.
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
    // Takes the joined text of a string addition, the result that is not a number or a boolean.
    default:
        TRC1_Printf(&trc1_fn_, __LINE__, "%s result is '%s'", operation, node.getString());
        break;
    }
}

// How a two-operand operator traces: arithmetic ones their result ("Add result is 9"),
// the others their truth value ("comparison of exp1=1 and exp2=1 is true").
struct OperatorTrace {
    const char *label;
    bool arithmetic; // also: operand types without a rule give the attribute's zero
};

// The walk of a two-operand node: both operands (always: && and || do not short-circuit),
// then the step the rule chooses, else the error and the default value.
__attribute__((noinline)) void walkBinary(BinaryExpression &node, const OperatorTrace &texts, Metric *metric,
                                          ResultInstance *row, void *storage, ExpressionData *data) {
    TRC1_Descriptor &trc1_fn_ = operatorEvaluationTrace;
    // The left operand is calculated completely before the right one, and both before the rule is
    // asked: the type of a node is known only once it has its value.
    const Expression &left = evaluate(node.getLeft(), metric, row, storage, data);
    const Expression &right = evaluate(node.getRight(), metric, row, storage, data);
    const OperatorRule rule = node.rule(left.getType(), right.getType());
    // The operands have been calculated even when the combination fails, so their own state has
    // moved on for this row as usual.
    if (!rule.step) {
        unsupportedCombination(node, left, right, texts.arithmetic ? metric : nullptr, trc1_fn_);
        return;
    }
    // The step stores value and type into the node, which is why the traces below read the result
    // back from it.
    rule.step(node, left, right);
    if (texts.arithmetic)
        traceResult(texts.label, node, trc1_fn_);
    else
        TRC1(TRC1_DETAIL, "%s of exp1=%d and exp2=%d is %s", texts.label, left.getType(), right.getType(),
             node.getBoolean() ? "true" : "false");
}

void calculateBinary(BinaryExpression &node, const OperatorTrace &texts, Metric *metric, ResultInstance *row,
                     void *storage, ExpressionData *data) {
    // Lives until the walk returns, so the scopes of nested operator nodes open and close inside
    // this one.
    const EvaluationScope scope;
    walkBinary(node, texts, metric, row, storage, data);
}

// The walk of a one-operand node.  A list operand has no rule (nor a boolean under tilde):
// the list is a reference into the interval history, not a number.
void calculateUnary(UnaryExpression &node, const char *label, Metric *metric, ResultInstance *row, void *storage,
                    ExpressionData *data) {
    const EvaluationScope scope;
    TRC1_Descriptor &trc1_fn_ = operatorEvaluationTrace;
    const Expression &operand = evaluate(node.getOperand(), metric, row, storage, data);
    const OperatorRule rule = node.rule(operand.getType());
    if (!rule.step) {
        // A missing operand also arrives here, as its unset type is in none of the one-operand
        // rules.
        unsupportedType(node, operand.getType(), trc1_fn_);
        return;
    }
    // The operand is passed twice only to fill the third parameter, which one-operand steps
    // ignore.
    rule.step(node, operand, operand);
    traceResult(label, node, trc1_fn_);
}


} // namespace

OperatorRule valueConversion(ExpressionType from, ExpressionType to) {
    // Together with the switch in conversionFrom this maps two run-time types to one template
    // instance: INT and DOUBLE give the step that reads i and writes d. Strings, lists and unset
    // values as source give an empty rule.
    switch (from) {
    case EXPRESSION_TYPE_INT:
        return conversionFrom<EXPRESSION_TYPE_INT>(to);
    case EXPRESSION_TYPE_INT64:
        return conversionFrom<EXPRESSION_TYPE_INT64>(to);
    case EXPRESSION_TYPE_UINT64:
        return conversionFrom<EXPRESSION_TYPE_UINT64>(to);
    case EXPRESSION_TYPE_DOUBLE:
        return conversionFrom<EXPRESSION_TYPE_DOUBLE>(to);
    case EXPRESSION_TYPE_BOOLEAN:
        return conversionFrom<EXPRESSION_TYPE_BOOLEAN>(to);
    default:
        return {};
    }
}

// The codes have internal linkage, so code that builds a program takes its end marker from this
// constant.
const uint32_t VALUE_PROGRAM_END = CODE_END;

// The computations are the steps' own templates, so the loop computes what the steps compute.
// Threaded: every computation ends in its own jump to the next one, which the processor
// predicts far better than one shared jump; the program's last operation jumps to done.  The
// loop is written once here and put in the two functions that run it.
#define NEXT_COMPUTATION()            \
    do {                              \
        ++in;                         \
        goto *computations[in->code]; \
    } while (false)
// Makes the label and the body of one computation, for example Add_INT64. Operands and result are
// reached through the pointers of the operation, so each must point to a cell that already holds
// the type computed in.
#define BINARY_LABEL(op, type)                                                               \
    op##_##type : valueStep<op, EXPRESSION_TYPE_##type>(*in->result, *in->left, *in->right); \
    NEXT_COMPUTATION();
// Passes the left cell twice, so the right pointer of a one-operand operation is not followed.
#define UNARY_LABEL(op, type)                                                                   \
    op##_##type : unaryValueStep<op, EXPRESSION_TYPE_##type>(*in->result, *in->left, *in->left); \
    NEXT_COMPUTATION();
#define CONVERSION_LABEL(from, to)                                                             \
    from##_##to : convertStep<EXPRESSION_TYPE_##from, EXPRESSION_TYPE_##to>(*in->result, *in->left, \
                                                                           *in->left);        \
    NEXT_COMPUTATION();
// The double ampersand takes the address of a label, an extension of GCC and Clang; the comma at
// the end lets the lists expand straight into the table.
#define LABEL_OF(op, type) &&op##_##type,
// done: the label after the loop in the function that runs it.
#define RUN_VALUE_PROGRAM(program, done)                                                          \
    do {                                                                                          \
        static const void *const computations[] = {&&done, BINARY_VALUE_STEPS(LABEL_OF)           \
                                                       UNARY_VALUE_STEPS(LABEL_OF)                \
                                                           CONVERSIONS(LABEL_OF) &&done};         \
        static_assert(sizeof computations / sizeof computations[0] == CODE_END + 1,               \
                      "a computation for every code");                                            \
        const ValueOperation *in = (program);                                                     \
        goto *computations[in->code];                                                             \
        BINARY_VALUE_STEPS(BINARY_LABEL)                                                          \
        UNARY_VALUE_STEPS(UNARY_LABEL)                                                            \
        CONVERSIONS(CONVERSION_LABEL)                                                             \
    } while (false)

// The program must not be null and must end with CODE_END, since the loop has no other bound. The
// operations run in array order, so an operation has to follow those whose results it reads.
void runValueProgram(const ValueOperation *program) {
    // Code 0 also jumps to done, so a CODE_NONE operation would end the run early; programs may
    // contain only codes that have a computation.
    RUN_VALUE_PROGRAM(program, done);
done:
    return;
}

// The root of a plan: the common pass reads the cells by place and runs the program here, any
// other is the plan's slow one (which walks where the plan cannot run).
void OperatorExpression::calculate(Metric *metric, ResultInstance *row, void *storage, ExpressionData *data) {
    EvaluationPlan *plan = plan_.get();
    // Without a plan the tree is walked for each row, with types and rules looked up anew.
    if (!plan) {
        walk(metric, row, storage, data);
        return;
    }
    // This test must precede the run: the program works on cells and has no check of its own that
    // they fit the row.
    if (!plan->readsByPlace(row)) {
        plan->evaluateSlowly(metric, row, storage, data);
        return;
    }
    // Expanded here instead of calling runValueProgram, which saves a call per row. Label
    // addresses are valid only inside their own function, so each expansion has its own table and
    // its own done label.
    RUN_VALUE_PROGRAM(plan->program(), done);
done:
    return;
}

#undef RUN_VALUE_PROGRAM
#undef LABEL_OF
#undef BINARY_LABEL
#undef UNARY_LABEL
#undef CONVERSION_LABEL
#undef NEXT_COMPUTATION

// ---- arithmetic

OperatorRule AddExpression::rule(ExpressionType a, ExpressionType b) const {
    // Joining has no value step and no dispatch code, as bare values have no string member.
    if (both(a, b, EXPRESSION_TYPE_STRING)) return {joinStep, nullptr, EXPRESSION_TYPE_STRING, EXPRESSION_TYPE_STRING};
    // Must come before the number rules: a string beside a double would otherwise be added as a
    // double, because one double is enough there.
    if (either(a, b, EXPRESSION_TYPE_STRING)) return {};
    return binaryRuleFor<Add, AS_INT64, AS_DOUBLE, AS_UINT64>(widenedArithmeticType(a, b));
}

void AddExpression::walk(Metric *metric, ResultInstance *row, void *storage, ExpressionData *data) {
    // The steps of walkBinary are repeated here because plus traces the operand types before
    // choosing and has its own message for lists.
    const EvaluationScope scope;
    TRC1_Descriptor &trc1_fn_ = operatorEvaluationTrace;
    const Expression &left = evaluate(left_.get(), metric, row, storage, data);
    const Expression &right = evaluate(right_.get(), metric, row, storage, data);
    const ExpressionType a = left.getType();
    const ExpressionType b = right.getType();
    TRC1(TRC1_DETAIL, "Checking types: exp1=%d exp2=%d", a, b);
    const OperatorRule chosen = rule(a, b);
    if (chosen.step) {
        chosen.step(*this, left, right);
        traceResult("Add", *this, trc1_fn_);
    } else if (!either(a, b, EXPRESSION_TYPE_STRING) && either(a, b, EXPRESSION_TYPE_LIST)) {
        // Reached when no rule matched, for instance with a list beside an int or another list. A
        // list beside a string goes to the general message below.
        TRC1(TRC1_ERROR, "Error: cannot add a list: exp1=%d exp2=%d", a, b);
        setDefaultValue(metric);
    } else {
        unsupportedCombination(*this, left, right, metric, trc1_fn_);
    }
}

OperatorRule SubtractExpression::rule(ExpressionType a, ExpressionType b) const {
    // INT is listed here but not for plus and asterisk, as arithmeticType does not widen two ints.
    return binaryRuleFor<Subtract, AS_INT, AS_DOUBLE, AS_UINT64, AS_INT64>(arithmeticType(a, b));
}

void SubtractExpression::walk(Metric *metric, ResultInstance *row, void *storage, ExpressionData *data) {
    // The true marks the operator as arithmetic: its number is traced, and a failed combination
    // gets the default of the metric.
    calculateBinary(*this, {"Subtract", true}, metric, row, storage, data);
}

OperatorRule MultiplyExpression::rule(ExpressionType a, ExpressionType b) const {
    return binaryRuleFor<Multiply, AS_INT64, AS_DOUBLE, AS_UINT64>(widenedArithmeticType(a, b));
}

void MultiplyExpression::walk(Metric *metric, ResultInstance *row, void *storage, ExpressionData *data) {
    calculateBinary(*this, {"Multiply", true}, metric, row, storage, data);
}

// Whatever the operand types: a double quotient.
OperatorRule DivideExpression::rule(ExpressionType, ExpressionType) const {
    // Ignoring the types means 7 / 2 on ints gives 3.5, and that a step exists for any pair, so
    // the error branch of the walk is not taken for a division.
    return binaryRule<Divide, EXPRESSION_TYPE_DOUBLE>();
}

void DivideExpression::walk(Metric *metric, ResultInstance *row, void *storage, ExpressionData *data) {
    calculateBinary(*this, {"Divide", true}, metric, row, storage, data);
}

OperatorRule PercentageExpression::rule(ExpressionType a, ExpressionType b) const {
    // The integer versions round while the double version keeps its fraction, so one double
    // operand changes the result of 2 of 3 from 67 to 66.67 and so on.
    return binaryRuleFor<Percentage, AS_INT, AS_INT64, AS_UINT64, AS_DOUBLE>(arithmeticType(a, b));
}

void PercentageExpression::walk(Metric *metric, ResultInstance *row, void *storage, ExpressionData *data) {
    calculateBinary(*this, {"Percentage", true}, metric, row, storage, data);
}

// ---- comparison, equality, logical

OperatorRule LessThanExpression::rule(ExpressionType a, ExpressionType b) const {
    return orderingRule<Comparison::LESS>(a, b);
}
void LessThanExpression::walk(Metric *metric, ResultInstance *row, void *storage, ExpressionData *data) {
    // The false makes the walk trace a truth value and use a null metric for the default; the
    // other comparison, equality and logical operators below do the same.
    calculateBinary(*this, {"comparison", false}, metric, row, storage, data);
}

OperatorRule LessThanEqualExpression::rule(ExpressionType a, ExpressionType b) const {
    return orderingRule<Comparison::LESS_EQUAL>(a, b);
}
void LessThanEqualExpression::walk(Metric *metric, ResultInstance *row, void *storage, ExpressionData *data) {
    calculateBinary(*this, {"comparison", false}, metric, row, storage, data);
}

OperatorRule GreaterThanExpression::rule(ExpressionType a, ExpressionType b) const {
    return orderingRule<Comparison::GREATER>(a, b);
}
void GreaterThanExpression::walk(Metric *metric, ResultInstance *row, void *storage, ExpressionData *data) {
    calculateBinary(*this, {"comparison", false}, metric, row, storage, data);
}

OperatorRule GreaterThanEqualExpression::rule(ExpressionType a, ExpressionType b) const {
    return orderingRule<Comparison::GREATER_EQUAL>(a, b);
}
void GreaterThanEqualExpression::walk(Metric *metric, ResultInstance *row, void *storage,
                                           ExpressionData *data) {
    calculateBinary(*this, {"comparison", false}, metric, row, storage, data);
}

OperatorRule EqualsExpression::rule(ExpressionType a, ExpressionType b) const { return equalityRule<false>(a, b); }
void EqualsExpression::walk(Metric *metric, ResultInstance *row, void *storage, ExpressionData *data) {
    calculateBinary(*this, {"equality", false}, metric, row, storage, data);
}

OperatorRule NotEqualsExpression::rule(ExpressionType a, ExpressionType b) const { return equalityRule<true>(a, b); }
void NotEqualsExpression::walk(Metric *metric, ResultInstance *row, void *storage, ExpressionData *data) {
    calculateBinary(*this, {"inequality", false}, metric, row, storage, data);
}

// Gives a step without short circuit: when the left side is false, the right side has still been
// calculated for this row.
OperatorRule AndExpression::rule(ExpressionType a, ExpressionType b) const { return logicalRule<true>(a, b); }
void AndExpression::walk(Metric *metric, ResultInstance *row, void *storage, ExpressionData *data) {
    calculateBinary(*this, {"and", false}, metric, row, storage, data);
}

OperatorRule OrExpression::rule(ExpressionType a, ExpressionType b) const { return logicalRule<false>(a, b); }
void OrExpression::walk(Metric *metric, ResultInstance *row, void *storage, ExpressionData *data) {
    calculateBinary(*this, {"or", false}, metric, row, storage, data);
}

// ---- one operand

OperatorRule NegateExpression::rule(ExpressionType type) const {
    // A uint64 operand has no entry, so negating one ends in the type error and the default value.
    return unaryRuleFor<Negate, AS_INT, AS_INT64, AS_DOUBLE>(type);
}

void NegateExpression::walk(Metric *metric, ResultInstance *row, void *storage, ExpressionData *data) {
    calculateUnary(*this, "Negate", metric, row, storage, data);
}

OperatorRule ComplementExpression::rule(ExpressionType type) const {
    // Bitwise only, so double is left out along with boolean.
    return unaryRuleFor<Complement, AS_INT, AS_INT64, AS_UINT64>(type);
}

void ComplementExpression::walk(Metric *metric, ResultInstance *row, void *storage, ExpressionData *data) {
    calculateUnary(*this, "Complement", metric, row, storage, data);
}

OperatorRule NotExpression::rule(ExpressionType type) const {
    // Accepts the same five types as the conditional's condition; the result is a boolean for
    // each.
    return unaryRuleFor<Not, AS_INT, AS_INT64, AS_UINT64, AS_DOUBLE, AS_BOOLEAN>(type);
}

void NotExpression::walk(Metric *metric, ResultInstance *row, void *storage, ExpressionData *data) {
    calculateUnary(*this, "Not", metric, row, storage, data);
}

// ---- the conditional

IfExpression::IfExpression(Expression *condition, Expression *thenBranch, Expression *elseBranch)
    : Expression(EXPRESSION_CLASS_OPERATOR), condition_(condition), then_(thenBranch), else_(elseBranch) {
    // All three children are passed, the branches too, since which branch runs is decided only for
    // each row.
    deepenOver(condition);
    deepenOver(thenBranch);
    deepenOver(elseBranch);
}

void IfExpression::calculate(Metric *metric, ResultInstance *row, void *storage, ExpressionData *data) {
    const EvaluationScope scope;
    TRC1_Descriptor &trc1_fn_ = operatorEvaluationTrace;
    // Calculated before either branch; a missing condition has the unset type and ends in the
    // default case below.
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
        // Both error cases return before a branch is calculated and leave the node with the
        // default of a null metric.
        TRC1(TRC1_ERROR, "Error: no expression");
        setDefaultValue(nullptr);
        return;
    default:
        unsupportedType(*this, type, trc1_fn_);
        return;
    }
    // Only the chosen branch is calculated, so the other keeps its history for this row.
    Expression *branch = chooseThen ? then_.get() : else_.get();
    // The node takes over the branch's value, so its type can change from row to row when the two
    // branches differ. A missing branch hands over the unset value.
    copyValue(evaluate(branch, metric, row, storage, data));
    TRC1(TRC1_DETAIL, "condition chose the %s branch", chooseThen ? "then" : "else");
}
