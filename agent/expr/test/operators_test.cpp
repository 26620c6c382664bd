// The operators' type rules and computations: every rule of every operator, the errors and
// default values where no rule matches, wrapping integer arithmetic, percentages, and list
// operands.

#include "operators.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include "expression_fixture.h"
#include "list.h"

namespace {

using exprtest::Row;
using exprtest::TraceCapture;
using exprtest::valueOf;

// The row every formula below reads.
const Row &fixtureRow() {
    // Built on the first call and then shared by all cases. The columns cover the operand types:
    // i, n and z are 32-bit, l2, l10, big and min64 signed 64-bit, u and umax unsigned 64-bit, d
    // and nan double, s and t text.
    static const Row row = [] {
        Row r;
        r.add("i", static_cast<int32_t>(7))
            .add("n", static_cast<int32_t>(-1))
            .add("z", static_cast<int32_t>(0))
            .add("l2", static_cast<int64_t>(2))
            .add("l10", static_cast<int64_t>(10))
            .add("big", static_cast<int64_t>(INT64_MAX))
            .add("min64", static_cast<int64_t>(INT64_MIN))
            .add("u", static_cast<uint64_t>(5))
            .add("umax", static_cast<uint64_t>(UINT64_MAX))
            .add("d", 2.5)
            .add("nan", std::nan(""))
            .add("s", "ab")
            .add("t", "cd");
        return r;
    }();
    return row;
}

// The kind of attribute a formula is evaluated for. It matters when no rule matches, because it
// can choose the default: s + 1 gives int 0 with no attribute, an empty string for a text
// attribute and int64 0 for a rate.
enum class Attribute { NONE, NUMERIC, STRING, RATE };

// One formula with its expected outcome. The value is written as type name and value, so "int 5"
// and "int64 5" are different results. In the error texts the operand types appear as numbers: 0
// unset, 1 int, 3 uint64, 4 string, 5 double, 6 list, 7 boolean.
struct Case {
    const char *formula;
    const char *value;
    const char *error = ""; // the error trace, when no rule matches
    Attribute attribute = Attribute::NONE;
};

// Evaluates the formula over the fixture row, then compares both the typed value and the trace. A
// failed ASSERT leaves only this function, so the caller's loop goes on with the next case.
void check(const Case &c) {
    std::unique_ptr<Metric> metric;
    // The pointer stays null for NONE, and the formula is then evaluated without an attribute.
    if (c.attribute == Attribute::NUMERIC) metric = exprtest::attributeOfType(NUMERIC_DATA);
    if (c.attribute == Attribute::STRING) metric = exprtest::attributeOfType(STRING_DATA);
    if (c.attribute == Attribute::RATE) metric = exprtest::attributeOfType(RATE_DATA);
    // Has to exist before the evaluation, or the errors traced there would be missed.
    TraceCapture trace;
    std::unique_ptr<Expression> tree = exprtest::evaluate(c.formula, fixtureRow(), metric.get());
    ASSERT_NE(tree, nullptr) << c.formula;
    EXPECT_EQ(valueOf(*tree), c.value) << c.formula;
    // The messages come back without the prefix they were searched by, which is why it is put back
    // before comparing with the full text in the case.
    const std::vector<std::string> errors = trace.messages("Error: ");
    if (*c.error) {
        // Exactly one error, so an operator that reported the same mismatch twice would fail too.
        // The ASSERT also guards the access to errors[0].
        ASSERT_EQ(errors.size(), 1u) << c.formula << "\n" << trace.text();
        EXPECT_EQ("Error: " + errors[0], c.error) << c.formula;
    } else {
        EXPECT_TRUE(errors.empty()) << c.formula << "\n" << trace.text();
    }
}

TEST(OperatorsTest, Plus) {
    // Two ints add up as int64, so 2147483647 + 2147483647 does not wrap; only 64-bit sums do.
    // Beside a uint64 the signed operand is converted: n + u is -1 + 5, which gives 4 modulo 2^64.
    // A boolean has a rule next to an int64 but none next to an int or another boolean, hence the
    // errors at the end.
    const Case cases[] = {
        {"7 + 2", "int64 9"},
        {"2147483647 + 2147483647", "int64 4294967294"},
        {"big + 1", "int64 -9223372036854775808"},  // wraps modulo 2^64
        {"min64 + min64", "int64 0"},
        {"l2 + 2.5", "double 4.5"},                 // int64 and double: double
        {"u + d", "double 7.5"},
        {"l2 + u", "uint64 7"},                     // uint64 before int64
        {"umax + 1", "uint64 0"},
        {"n + u", "uint64 4"},
        {"s + t", "string 'abcd'"},
        {"s + \"\" + t + s", "string 'abcdab'"},
        {"(1 < 2) + l2", "int64 3"},                 // a boolean reads 1 beside an int64
        {"s + 1", "int 0", "Error: unsupported ExpressionType combination: exp1=4 exp2=1"},
        {"1.5 + s", "int 0", "Error: unsupported ExpressionType combination: exp1=5 exp2=4"},
        {"s + 1", "string ''", "Error: unsupported ExpressionType combination: exp1=4 exp2=1", Attribute::STRING},
        {"s + 1", "int64 0", "Error: unsupported ExpressionType combination: exp1=4 exp2=1", Attribute::RATE},
        {"(1 < 2) + 1", "int 0", "Error: unsupported ExpressionType combination: exp1=7 exp2=1"},
        {"(1 < 2) + (1 < 2)", "int 0", "Error: unsupported ExpressionType combination: exp1=7 exp2=7"},
    };
    for (const Case &c : cases) check(c);
}

TEST(OperatorsTest, MinusAndAsterisk) {
    // Minus keeps two ints at 32 bits where plus and asterisk widen to int64. So -2147483647 - 2
    // is -2147483649, and adding 2^32 gives 2147483647, while 2147483647 * 2147483647 comes out in
    // full. With an unsigned operand a negative difference wraps: l2 - u is -3, shown as 2^64 - 3.
    // Text has a rule for minus beside a double but not beside an int.
    const Case cases[] = {
        {"7 - 2", "int 5"},
        {"-2147483647 - 2", "int 2147483647"},     // wraps modulo 2^32
        {"n - 2147483647 - 2147483647", "int 1"},
        {"l10 - i", "int64 3"},
        {"min64 - 1", "int64 9223372036854775807"},
        {"u - 6", "uint64 18446744073709551615"},
        {"l2 - u", "uint64 18446744073709551613"},
        {"d - 1", "double 1.5"},
        {"s - 1.5", "double -1.5"},                // the string reads 0.0
        {"(1 < 2) - 1.5", "double -0.5"},
        {"s - 1", "int 0", "Error: unsupported ExpressionType combination: exp1=4 exp2=1"},
        {"s - t", "int 0", "Error: unsupported ExpressionType combination: exp1=4 exp2=4"},
        {"7 * 2", "int64 14"},
        {"2147483647 * 2147483647", "int64 4611686014132420609"},
        {"-2147483647 * 2147483647", "int64 -4611686014132420609"},
        {"big * 2", "int64 -2"},
        {"min64 * n", "int64 -9223372036854775808"},
        {"umax * 2", "uint64 18446744073709551614"},
        {"u * l2", "uint64 10"},
        {"d * 2", "double 5"},
        {"l2 * 0.25", "double 0.5"},
        {"s * 2", "int 0", "Error: unsupported ExpressionType combination: exp1=4 exp2=1"},
        {"(1 < 2) * 2", "int 0", "Error: unsupported ExpressionType combination: exp1=7 exp2=1"},
    };
    for (const Case &c : cases) check(c);
}

TEST(OperatorsTest, SlashAndPercent) {
    // Slash gives a double even for two ints, and a zero divisor gives 0 with no error. Percent is
    // not a remainder but the left operand as a percentage of the right: 100 * a / b. Integer
    // results below 100 get 0.5 added and are then cut off, so 2 % 3 is 66.67 + 0.5, giving 67,
    // and 1 % 3 is 33.83, giving 33. The double rule does not round: 1.0 % 3 stays 33.3333.
    const Case cases[] = {
        {"7 / 2", "double 3.5"},
        {"7 / 0", "double 0"},
        {"l10 / u", "double 2"},
        {"s / 2", "double 0"},                      // slash has a rule for every pair
        {"(1 < 2) / 2", "double 0.5"},
        {"d / 0.0", "double 0"},
        {"1 % 3", "int 33"},
        {"2 % 3", "int 67"},
        {"3 % 2", "int 150"},
        {"5 % 4", "int 125"},                       // no rounding at or above 100
        {"5 % 0", "int 0"},
        {"-1 % 2", "int -49"},                      // -50 + 0.5, truncated toward zero
        {"2147483647 % 1", "int -2147483648"},      // beyond the int range: its most negative value
        {"l10 % 4", "int64 250"},
        {"l2 % 3", "int64 67"},
        {"big % 1", "int64 -9223372036854775808"},
        {"u % 2", "uint64 250"},
        {"umax % 1", "uint64 0"},                   // 2^64 * 100: no unsigned value
        {"1.0 % 3", "double 33.3333"},
        {"d % 0", "double 0"},
        {"s % 2", "int 0", "Error: unsupported ExpressionType combination: exp1=4 exp2=1"},
    };
    for (const Case &c : cases) check(c);
}

TEST(OperatorsTest, Comparisons) {
    // The order of the type rules decides mixed cases and is not the one plus uses: here int64
    // comes before both double and uint64. So l2 < 2.5 compares 2 with 2 and is false, and umax,
    // read as int64, is -1 and not above big. An int beside a uint64 goes the other way: -1
    // becomes the largest unsigned value. NaN makes both < and >= false, so one is not the
    // negation of the other.
    const Case cases[] = {
        {"1 < 2", "boolean true"},
        {"2 <= 2", "boolean true"},
        {"3 > 2", "boolean true"},
        {"2 >= 3", "boolean false"},
        {"i < d", "boolean false"},                 // int and double: double
        {"l2 < 2.5", "boolean false"},              // int64 and double: int64, 2.5 reads 2
        {"l2 <= 2.9", "boolean true"},
        {"n > u", "boolean true"},                  // int and uint64: uint64, -1 is the larger
        {"n < 5", "boolean true"},
        {"umax > big", "boolean false"},             // int64 before uint64: umax reads -1
        {"u >= 5", "boolean true"},
        {"nan < 1.0", "boolean false"},
        {"nan >= 1.0", "boolean false"},
        {"s < 1", "int 0", "Error: unsupported ExpressionType combination: exp1=4 exp2=1"},
        {"s < t", "int 0", "Error: unsupported ExpressionType combination: exp1=4 exp2=4"},
        {"(1 < 2) > 0", "int 0", "Error: unsupported ExpressionType combination: exp1=7 exp2=1"},
        // comparisons pass no attribute to the default: int 0 even for a text attribute
        {"s <= 1", "int 0", "Error: unsupported ExpressionType combination: exp1=4 exp2=1", Attribute::STRING},
        {"s > l2", "boolean false"},                // int64 rule: the text reads 0
    };
    for (const Case &c : cases) check(c);
}

TEST(OperatorsTest, Equality) {
    // Equality follows the same conversions, so values that differ can be equal: l2 == 2.7 cuts
    // 2.7 to 2, and umax == n holds because -1 extended to 64 bits has all bits set. Unlike the
    // ordering operators, it has rules for two strings and for two booleans. A boolean beside an
    // int or a string still has none.
    const Case cases[] = {
        {"7 == 7", "boolean true"},
        {"7 != 7", "boolean false"},
        {"l2 == 2.7", "boolean true"},              // int64 comparison
        {"i == 7.0", "boolean true"},
        {"n == u", "boolean false"},
        {"umax == n", "boolean true"},              // uint64: -1 sign-extended
        {"nan == nan", "boolean false"},
        {"nan != nan", "boolean true"},
        {"(1 < 2) == (2 > 1)", "boolean true"},
        {"(1 < 2) != (2 < 1)", "boolean true"},
        {"s == \"ab\"", "boolean true"},
        {"s == \"AB\"", "boolean false"},           // byte-wise, case-sensitive
        {"s != t", "boolean true"},
        {"s == \"ab\\0\"", "boolean false"},
        {"s == 1", "int 0", "Error: unsupported ExpressionType combination: exp1=4 exp2=1"},
        {"(1 < 2) == 1", "int 0", "Error: unsupported ExpressionType combination: exp1=7 exp2=1"},
        {"(1 < 2) != s", "int 0", "Error: unsupported ExpressionType combination: exp1=7 exp2=4"},
        {"s == l2", "boolean false"},               // int64 rule first: the text reads 0
    };
    for (const Case &c : cases) check(c);
}

TEST(OperatorsTest, AndOr) {
    // Numbers count as true when they are not zero, and the result is a boolean whatever the
    // operand types were. Two ints, two booleans and a boolean beside an int64 have rules; a
    // boolean beside an int does not, so (1 < 2) && 1 is an error although (1 < 2) && l2 is not.
    // In s || 1.5 the double alone is enough for true.
    const Case cases[] = {
        {"(1 < 2) && (2 < 3)", "boolean true"},
        {"(1 < 2) && (3 < 2)", "boolean false"},
        {"(1 > 2) || (2 < 3)", "boolean true"},
        {"0 || 0", "boolean false"},
        {"0 || 3", "boolean true"},
        {"2 && n", "boolean true"},
        {"(1 < 2) && l2", "boolean true"},          // a boolean reads 1 beside an int64
        {"(2 < 1) || l2", "boolean true"},
        {"z && u", "boolean false"},
        {"nan && 1", "boolean true"},               // NaN counts as non-zero
        {"0.0 || 0", "boolean false"},
        {"s || 1.5", "boolean true"},
        {"(1 < 2) && 1", "int 0", "Error: unsupported ExpressionType combination: exp1=7 exp2=1"},
        {"s && 1", "int 0", "Error: unsupported ExpressionType combination: exp1=4 exp2=1"},
        {"s || t", "int 0", "Error: unsupported ExpressionType combination: exp1=4 exp2=4"},
    };
    for (const Case &c : cases) check(c);
}

TEST(OperatorsTest, OneOperand) {
    // Negation has no rule for uint64, while complement does: ~u flips the bits of 5 and gives
    // 2^64 - 6. The lowest 32-bit and 64-bit values negate to themselves, because their positive
    // counterparts do not fit. The not operator also takes doubles and compares with zero, so !nan
    // is false. The error default ignores the attribute: -u gives int 0 even for a text attribute.
    const Case cases[] = {
        {"-d", "double -2.5"},
        {"-l2", "int64 -2"},
        {"-i", "int -7"},
        {"-(-2147483647 - 1)", "int -2147483648"},  // negation modulo 2^32
        {"-min64", "int64 -9223372036854775808"},
        {"-u", "int 0", "Error: unsupported ExpressionType: exp1=3"},
        {"-s", "int 0", "Error: unsupported ExpressionType: exp1=4"},
        {"-(1 < 2)", "int 0", "Error: unsupported ExpressionType: exp1=7"},
        {"-u", "int 0", "Error: unsupported ExpressionType: exp1=3", Attribute::STRING},
        {"~1", "int -2"},
        {"~l2", "int64 -3"},
        {"~u", "uint64 18446744073709551610"},
        {"~1.5", "int 0", "Error: unsupported ExpressionType: exp1=5"},
        {"~s", "int 0", "Error: unsupported ExpressionType: exp1=4"},
        {"~(1 < 2)", "int 0", "Error: unsupported ExpressionType: exp1=7"},
        {"!0", "boolean true"},
        {"!0.0", "boolean true"},
        {"!5", "boolean false"},
        {"!z", "boolean true"},
        {"!u", "boolean false"},
        {"!nan", "boolean false"},
        {"!(1 < 2)", "boolean false"},
        {"!!(1 < 2)", "boolean true"},
        {"!s", "int 0", "Error: unsupported ExpressionType: exp1=4"},
    };
    for (const Case &c : cases) check(c);
}

TEST(OperatorsTest, Conditional) {
    // The result takes the type of the chosen branch and the two branches need not agree: z ? 1 :
    // (1 < 2) gives a boolean. The condition can be a number of any width or a boolean; l2 - 2 is
    // an int64 0 and so picks the second branch. Text as a condition is an error, and then neither
    // branch is used.
    const Case cases[] = {
        {"i ? 1 : 2", "int 1"},
        {"z ? 1 : 2", "int 2"},
        {"u ? s : t", "string 'ab'"},
        {"l2 - 2 ? s : t", "string 'cd'"},
        {"nan ? 1 : 2", "int 1"},                   // NaN is non-zero
        {"0.0 ? 1 : 2", "int 2"},
        {"(1 < 2) ? 2.5 : 1", "double 2.5"},
        {"z ? 1 : (1 < 2)", "boolean true"},
        {"(2 < 1) ? 1 : umax", "uint64 18446744073709551615"},
        {"s ? 1 : 2", "int 0", "Error: unsupported ExpressionType: exp1=4"},
        {"Missing ? 1 : 2", "int 0", "Error: unsupported ExpressionType: exp1=4"}, // a filter reads the name
    };
    for (const Case &c : cases) check(c);
}

// A node whose value is a list (what the interval functions yield), or stays unset.
class ListLeaf : public Expression {
public:
    // The list is borrowed: the leaf keeps the pointer and does not delete it, so several leaves
    // may share one list. Null makes a leaf that stays unset.
    explicit ListLeaf(List *list) : list_(list) {}
    // Ignores the row and the metric. Without a list it sets nothing, so the operator above it
    // sees operand type 0.
    void calculate(Metric *, ResultInstance *, void *, ExpressionData *) override {
        if (list_) setList(list_);
    }

private:
    List *list_;
};

TEST(OperatorsTest, ListOperands) {
    // Declared before the trees, so it outlives the leaves that point to it.
    List samples;
    // The helpers make a new node on each call, because a node belongs to one place in one tree
    // and goes when that tree is deleted.
    auto list = [&samples] { return new ListLeaf(&samples); };
    auto unset = [] { return new ListLeaf(nullptr); };
    auto one = [] { return new NumberExpression("1"); };
    struct ListCase {
        // Only a label for failure messages. The trees are put together by hand, and this text is
        // not parsed.
        const char *what;
        // A raw pointer until the loop below wraps it in a unique_ptr, which then deletes the
        // tree.
        Expression *tree;
        std::string value;
        const char *error;
    };
    // Plus reports lists with a message of its own, while minus, the comparisons and the
    // one-operand operators use their general type error. The conditional rejects a list as its
    // condition with a third text, but a list or an unset node as the chosen branch is passed on
    // as the result with no error.
    ListCase cases[] = {
        {"list + 1", new AddExpression(list(), one()), "int 0", "Error: cannot add a list: exp1=6 exp2=1"},
        {"1 + list", new AddExpression(one(), list()), "int 0", "Error: cannot add a list: exp1=1 exp2=6"},
        {"list + list", new AddExpression(list(), list()), "int 0", "Error: cannot add a list: exp1=6 exp2=6"},
        {"list - 1", new SubtractExpression(list(), one()), "int 0",
         "Error: unsupported ExpressionType combination: exp1=6 exp2=1"},
        {"list < 1", new LessThanExpression(list(), one()), "int 0",
         "Error: unsupported ExpressionType combination: exp1=6 exp2=1"},
        {"list == list", new EqualsExpression(list(), list()), "int 0",
         "Error: unsupported ExpressionType combination: exp1=6 exp2=6"},
        {"-list", new NegateExpression(list()), "int 0", "Error: unsupported ExpressionType: exp1=6"},
        {"~list", new ComplementExpression(list()), "int 0", "Error: unsupported ExpressionType: exp1=6"},
        {"!list", new NotExpression(list()), "int 0", "Error: unsupported ExpressionType: exp1=6"},
        {"list ? 1 : 1", new IfExpression(list(), one(), one()), "int 0", "Error: no expression"},
        {"1 ? list : 1", new IfExpression(one(), list(), one()), "list", ""},
        {"1 ? unset : 1", new IfExpression(one(), unset(), one()), "unset", ""},
        {"unset + 1", new AddExpression(unset(), one()), "int 0",
         "Error: unsupported ExpressionType combination: exp1=0 exp2=1"},
        {"-unset", new NegateExpression(unset()), "int 0", "Error: unsupported ExpressionType: exp1=0"},
        {"unset ? 1 : 1", new IfExpression(unset(), one(), one()), "int 0",
         "Error: unsupported ExpressionType: exp1=0"},
    };
    for (ListCase &c : cases) {
        std::unique_ptr<Expression> tree(c.tree);
        TraceCapture trace;
        ExpressionData data;
        // The metric is null, so the operators that fail have no attribute to choose a default by
        // and fall back to int 0.
        tree->calculate(nullptr, fixtureRow().get(), nullptr, &data);
        EXPECT_EQ(valueOf(*tree), c.value) << c.what;
        if (tree->getType() == EXPRESSION_TYPE_LIST) {
            // The same list object, not a copy, has to come through the conditional.
            EXPECT_EQ(tree->getList(), &samples);
        }
        const std::vector<std::string> errors = trace.messages("Error: ");
        if (*c.error) {
            ASSERT_EQ(errors.size(), 1u) << c.what;
            EXPECT_EQ("Error: " + errors[0], c.error) << c.what;
            // The fallback to int 0 is traced as well, as a warning beside the one error.
            EXPECT_TRUE(trace.contains("WARNING: NULL metric, defaulting to integer with value 0")) << c.what;
        } else {
            EXPECT_TRUE(errors.empty()) << c.what;
        }
    }
}

// A tree evaluated again with other values reuses its nodes; a string result of plus or of
// the conditional grows its buffer only when it must.
TEST(OperatorsTest, ResultsAreRecomputedInPlace) {
    // Parsed once and evaluated four times below, so whatever a node keeps from one evaluation is
    // there at the next.
    std::unique_ptr<Expression> tree = exprtest::parse("a + b");
    ASSERT_NE(tree, nullptr);
    struct Step {
        const char *a;
        const char *b;
        const char *value;
        // Size of the result buffer after this step, counting the terminating zero.
        int32_t capacity;
    };
    // "hello world" has 11 characters and needs 12 bytes. "xy" would fit in 3, but the buffer
    // stays at 12. The last text has 22 characters, so the buffer grows to 23, just what is
    // needed.
    const Step steps[] = {
        {"hello ", "world", "string 'hello world'", 12},
        {"x", "y", "string 'xy'", 12},
        {"a somewhat ", "longer text", "string 'a somewhat longer text'", 23},
    };
    // The steps must run in this order on the one tree, since the expected capacity depends on the
    // texts before it.
    for (const Step &s : steps) {
        Row row;
        row.add("a", s.a).add("b", s.b);
        ExpressionData data;
        tree->calculate(nullptr, row.get(), nullptr, &data);
        EXPECT_EQ(valueOf(*tree), s.value);
        EXPECT_EQ(tree->getStringCapacity(), s.capacity);
    }
    // The same nodes now change from strings to numbers: an int and a double add up as a double, 2
    // + 0.5 = 2.5, with nothing left of the earlier text.
    Row numbers;
    numbers.add("a", static_cast<int32_t>(2)).add("b", 0.5);
    ExpressionData data;
    tree->calculate(nullptr, numbers.get(), nullptr, &data);
    EXPECT_EQ(valueOf(*tree), "double 2.5");
}

} // namespace
