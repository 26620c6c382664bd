// The value model of the expression language: getter conversions (with the one
// double-to-integer rule), type changes and string buffers, default values, the literal and
// attribute-reference nodes, and ownership of subtrees.

#include "expression.h"

#include <gtest/gtest.h>

#include <climits>
#include <cmath>
#include <cstring>
#include <limits>

#include "expression_fixture.h"
#include "list.h"

namespace {

using exprtest::CountingExpression;
using exprtest::Row;
using exprtest::TraceCapture;
using exprtest::valueOf;

TEST(ExpressionTest, GrammarNames) {
    EXPECT_STREQ(Expression::GRAMMAR, "C-like");
    EXPECT_STREQ(FilterExpression::GRAMMAR, "SQL-like");
}

// Both constants are powers of two and so exact as doubles. They are the first values beyond the
// int64 and the uint64 range, which makes them the edges of the conversion cases below.
constexpr double two63 = 9223372036854775808.0;
constexpr double two64 = 18446744073709551616.0;

TEST(ExpressionTest, GettersConvertByTheValueTable) {
    List list;
    struct Case {
        const char *what;
        // Stores the case's value in a fresh node. The list parameter is there for the list case;
        // the lambdas capture nothing, so they fit a plain function pointer.
        void (*set)(Expression &, List *);
        int32_t asInt;
        int64_t asInt64;
        uint64_t asUInt64;
        double asDouble;
        bool asBoolean;
    };
    // Integers narrow by dropping high bits: 2^32+1 reads as int 1. Doubles are cut toward zero,
    // and one outside the target's range gives that type's minimum for the signed getters, so 1e10
    // reads as INT32_MIN but is exact as int64. UINT64_MAX as a double rounds up to 2^64. The
    // boolean getter is true for a boolean true alone; int 1 reads as false.
    const Case cases[] = {
        {"int -1", [](Expression &e, List *) { e.setInt(-1); }, -1, -1, UINT64_MAX, -1.0, false},
        {"int 1", [](Expression &e, List *) { e.setInt(1); }, 1, 1, 1, 1.0, false},
        {"int64 2^32+1", [](Expression &e, List *) { e.setInt64(4294967297LL); }, 1, 4294967297LL, 4294967297ULL,
         4294967297.0, false},
        {"int64 -1", [](Expression &e, List *) { e.setInt64(-1); }, -1, -1, UINT64_MAX, -1.0, false},
        {"uint64 max", [](Expression &e, List *) { e.setUInt64(UINT64_MAX); }, -1, -1, UINT64_MAX, two64, false},
        {"uint64 2^63", [](Expression &e, List *) { e.setUInt64(1ULL << 63); }, 0, INT64_MIN, 1ULL << 63, two63,
         false},
        {"double -2.7", [](Expression &e, List *) { e.setDouble(-2.7); }, -2, -2, static_cast<uint64_t>(-2LL), -2.7,
         false},
        {"double 2.7", [](Expression &e, List *) { e.setDouble(2.7); }, 2, 2, 2, 2.7, false},
        {"double 1e10", [](Expression &e, List *) { e.setDouble(1e10); }, INT32_MIN, 10000000000LL, 10000000000ULL,
         1e10, false},
        {"double -2147483648.9", [](Expression &e, List *) { e.setDouble(-2147483648.9); }, INT32_MIN, -2147483648LL,
         static_cast<uint64_t>(-2147483648LL), -2147483648.9, false},
        {"double 2147483648", [](Expression &e, List *) { e.setDouble(2147483648.0); }, INT32_MIN, 2147483648LL,
         2147483648ULL, 2147483648.0, false},
        {"double NaN", [](Expression &e, List *) { e.setDouble(std::nan("")); }, INT32_MIN, INT64_MIN, 1ULL << 63,
         std::nan(""), false},
        {"double 2^63", [](Expression &e, List *) { e.setDouble(two63); }, INT32_MIN, INT64_MIN, 1ULL << 63, two63,
         false},
        {"double 1e19", [](Expression &e, List *) { e.setDouble(1e19); }, INT32_MIN, INT64_MIN,
         10000000000000000000ULL, 1e19, false},
        {"double 2^64", [](Expression &e, List *) { e.setDouble(two64); }, INT32_MIN, INT64_MIN, 0, two64, false},
        {"double -1e19", [](Expression &e, List *) { e.setDouble(-1e19); }, INT32_MIN, INT64_MIN, 1ULL << 63, -1e19,
         false},
        {"double -2^63", [](Expression &e, List *) { e.setDouble(-two63); }, INT32_MIN, INT64_MIN, 1ULL << 63,
         -two63, false},
        {"double -inf", [](Expression &e, List *) { e.setDouble(-INFINITY); }, INT32_MIN, INT64_MIN, 1ULL << 63,
         -INFINITY, false},
        {"boolean true", [](Expression &e, List *) { e.setBoolean(true); }, 1, 1, 1, 1.0, true},
        {"boolean false", [](Expression &e, List *) { e.setBoolean(false); }, 0, 0, 0, 0.0, false},
        {"string 12", [](Expression &e, List *) { e.setString("12"); }, 0, 0, 0, 0.0, false},
        {"list", [](Expression &e, List *l) { e.setList(l); }, 0, 0, 0, 0.0, false},
        {"unset", [](Expression &, List *) {}, 0, 0, 0, 0.0, false},
    };
    for (const Case &c : cases) {
        // A new node per case, so no type, buffer or list reference is carried over from the case
        // before.
        Expression node(EXPRESSION_CLASS_OPERATOR);
        c.set(node, &list);
        EXPECT_EQ(node.getInt(), c.asInt) << c.what;
        EXPECT_EQ(node.getInt64(), c.asInt64) << c.what;
        EXPECT_EQ(node.getUInt64(), c.asUInt64) << c.what;
        // NaN is unequal to itself, so this case needs its own check.
        if (std::isnan(c.asDouble)) {
            EXPECT_TRUE(std::isnan(node.getDouble())) << c.what;
        } else {
            EXPECT_EQ(node.getDouble(), c.asDouble) << c.what;
        }
        EXPECT_EQ(node.getBoolean(), c.asBoolean) << c.what;
        // The getter never yields null here: a node of another type gives an empty string. The
        // list getter differs, giving null unless the node holds a list.
        EXPECT_STREQ(node.getString(), node.getType() == EXPRESSION_TYPE_STRING ? "12" : "") << c.what;
        EXPECT_EQ(node.getList(), node.getType() == EXPRESSION_TYPE_LIST ? &list : nullptr) << c.what;
    }
}

// The conversion every double-to-integer step shares.
TEST(ExpressionTest, DoubleToIntegerRule) {
    struct Case {
        double value;
        int32_t int32;
        int64_t int64;
        uint64_t uint64;
    };
    // The large values are the last doubles below a limit: 9223372036854774784 is 2^63 - 1024 and
    // still fits int64, and 18446744073709549568 is 2^64 - 2048 and still fits uint64. The
    // fraction goes before the range counts, so 2147483647.9 gives INT32_MAX. For uint64, a
    // negative value wraps through int64, positive infinity gives 0 and NaN gives 2^63.
    const Case cases[] = {
        {0.0, 0, 0, 0},
        {-0.9, 0, 0, 0},
        {2147483647.9, INT32_MAX, 2147483647, 2147483647},
        {-2147483649.0, INT32_MIN, -2147483649LL, static_cast<uint64_t>(-2147483649LL)},
        {9223372036854774784.0, INT32_MIN, 9223372036854774784LL, 9223372036854774784ULL},
        {std::numeric_limits<double>::infinity(), INT32_MIN, INT64_MIN, 0},
        {std::nan(""), INT32_MIN, INT64_MIN, 1ULL << 63},
        {18446744073709549568.0, INT32_MIN, INT64_MIN, 18446744073709549568ULL},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(doubleToInt32(c.value), c.int32) << c.value;
        EXPECT_EQ(doubleToInt64(c.value), c.int64) << c.value;
        EXPECT_EQ(doubleToUInt64(c.value), c.uint64) << c.value;
    }
}

TEST(ExpressionTest, StringBuffersGrowExactlyAndNeverShrink) {
    Expression node(EXPRESSION_CLASS_OPERATOR);
    node.setString("hello world");
    // Eleven characters plus the terminator.
    EXPECT_EQ(node.getStringCapacity(), 12);
    // The address is kept to prove below that the shorter text went into the same buffer; equal
    // capacity alone would not show that.
    const char *buffer = node.getString();
    node.setString("hi");
    EXPECT_STREQ(node.getString(), "hi");
    EXPECT_EQ(node.getStringCapacity(), 12); // reused
    EXPECT_EQ(node.getString(), buffer);
    node.setString("a text longer than before");
    EXPECT_STREQ(node.getString(), "a text longer than before");
    // The text has 25 characters, so with the terminator 26 is the exact need, with no spare room
    // added.
    EXPECT_EQ(node.getStringCapacity(), 26); // grown to exactly the size needed

    // Leaving the string type releases the buffer: the next string gets a new one.
    node.setInt(5);
    EXPECT_EQ(node.getType(), EXPRESSION_TYPE_INT);
    EXPECT_STREQ(node.getString(), "");
    EXPECT_EQ(node.getStringCapacity(), 0);
    node.setString("ab");
    // A capacity of 3 rather than 26 shows that the change to int really gave up the old buffer.
    EXPECT_EQ(node.getStringCapacity(), 3);
    EXPECT_STREQ(node.getString(), "ab");

    // The same type again changes nothing; a string type without a buffer reads empty.
    node.setType(EXPRESSION_TYPE_STRING);
    EXPECT_STREQ(node.getString(), "ab");
    // Setting the type allocates nothing, so the capacity is 0, yet the getter must still return a
    // readable empty string.
    Expression empty(EXPRESSION_CLASS_OPERATOR);
    empty.setType(EXPRESSION_TYPE_STRING);
    EXPECT_STREQ(empty.getString(), "");
    EXPECT_EQ(empty.getStringCapacity(), 0);
}

TEST(ExpressionTest, LeavingAListDropsTheReference) {
    // The list is on the stack and the node merely refers to it; a node that deleted its list
    // would break this test.
    List list;
    Expression node(EXPRESSION_CLASS_FUNCTION);
    node.setList(&list);
    EXPECT_EQ(node.getList(), &list);
    // The detour through another type matters, because setting the same type again changes
    // nothing. Coming back to the list type must find no list.
    node.setType(EXPRESSION_TYPE_DOUBLE);
    node.setType(EXPRESSION_TYPE_LIST);
    EXPECT_EQ(node.getList(), nullptr); // never a stale reference
    // The class is fixed at construction and is independent of the value type, which has changed
    // three times by now.
    EXPECT_EQ(node.getClass(), EXPRESSION_CLASS_FUNCTION);
}

TEST(ExpressionTest, DefaultValuesFollowTheAttributeRawType) {
    struct Case {
        bool withMetric;
        RAW_METRIC_TYPE type;
        const char *value;
    };
    // Both string types default to an empty string, and DELTA_DATA and RATE_DATA to an int64 zero.
    // The types with 64BIT in their names give a plain int zero, as do the remaining ones here. In
    // the first case the raw type is not used, because no metric is passed.
    const Case cases[] = {
        {false, NUMERIC_DATA, "int 0"},         {true, STRING_DATA, "string ''"},
        {true, PREVIOUS_STRING_DATA, "string ''"}, {true, DELTA_DATA, "int64 0"},
        {true, RATE_DATA, "int64 0"},            {true, NUMERIC_DATA, "int 0"},
        {true, NUMERIC_64BIT_DATA, "int 0"},     {true, DELTA_64BIT_DATA, "int 0"},
        {true, RATE_64BIT_DATA, "int 0"},        {true, PERCENT_DELTA_DATA, "int 0"},
    };
    for (const Case &c : cases) {
        // One capture per case, so a warning from the case without a metric cannot be found in the
        // trace of a later one.
        TraceCapture trace;
        Expression node(EXPRESSION_CLASS_OPERATOR);
        // Starts from a double that is not zero, so the check fails if either the old type or the
        // old value survives.
        node.setDouble(3.5);
        std::unique_ptr<Metric> metric = exprtest::attributeOfType(c.type);
        node.setDefaultValue(c.withMetric ? metric.get() : nullptr);
        EXPECT_EQ(valueOf(node), c.value) << c.type;
        EXPECT_EQ(trace.contains("WARNING: NULL metric, defaulting to integer with value 0"), !c.withMetric);
        if (node.getType() == EXPRESSION_TYPE_STRING) {
            // A default string has a real buffer with room for the terminator, unlike a node that
            // was merely given the string type.
            EXPECT_GE(node.getStringCapacity(), 1);
        }
    }
}

TEST(ExpressionTest, NumberLiteralReadsLikeAtoi) {
    struct Case {
        const char *text;
        int32_t value;
    };
    // Leading blanks are skipped and reading stops at the first character that is no digit, so "
    // 7x" gives 7. Text without a number, empty text and null give 0. Values beyond the range stop
    // at its limits instead of wrapping.
    const Case cases[] = {
        {"-1", -1}, {"42", 42}, {"+8", 8}, {"  7x", 7}, {"abc", 0}, {"", 0}, {nullptr, 0},
        {"2147483647", INT32_MAX}, {"99999999999", INT32_MAX}, {"-99999999999", INT32_MIN},
    };
    for (const Case &c : cases) {
        NumberExpression number(c.text);
        EXPECT_EQ(number.getType(), EXPRESSION_TYPE_INT);
        EXPECT_EQ(number.getInt(), c.value) << (c.text ? c.text : "(null)");
        EXPECT_EQ(number.getClass(), EXPRESSION_CLASS_NUMBER);
        // A literal needs none of the arguments, so nulls are accepted, and its value is the same
        // after the pass.
        number.calculate(nullptr, nullptr, nullptr, nullptr); // changes nothing
        EXPECT_EQ(number.getInt(), c.value);
    }
    // The double constructor sets the double type; the text constructor above gives an int for
    // each of its cases.
    NumberExpression real(0.25);
    EXPECT_EQ(valueOf(real), "double 0.25");
}

TEST(ExpressionTest, StringLiteralsDecodeTheirEscapes) {
    struct Case {
        const char *token;
        const char *text;
    };
    // Tokens keep their surrounding quotes, and the C++ source escapes them once more: the third
    // token is "a\"b" as the parser would see it. An escape with no special meaning yields the
    // character itself, so \q becomes q, and a raw line break passes through unchanged.
    const Case cases[] = {
        {"\"\"", ""},
        {"\"plain\"", "plain"},
        {"\"a\\\"b\"", "a\"b"},
        {"\"\\q\"", "q"},
        {"\"two\\\\one\"", "two\\one"},
        {"\"\\n\\r\\t\"", "\n\r\t"},
        {"\"raw\nline\"", "raw\nline"},
    };
    for (const Case &c : cases) {
        StringExpression literal(c.token);
        EXPECT_EQ(literal.getType(), EXPRESSION_TYPE_STRING);
        EXPECT_EQ(literal.getClass(), EXPRESSION_CLASS_STRING);
        EXPECT_STREQ(literal.getString(), c.text) << c.token;
        // The buffer is sized by the undecoded token, quotes included, since decoding can only
        // shorten it. "plain" in quotes has 7 characters, so the capacity is 8 although the text
        // needs 6.
        EXPECT_EQ(literal.getStringCapacity(), static_cast<int32_t>(strlen(c.token) + 1)) << c.token;
        // Evaluating must not decode again: a second round over two\one would lose the backslash.
        literal.calculate(nullptr, nullptr, nullptr, nullptr);
        EXPECT_STREQ(literal.getString(), c.text);
    }
}

TEST(ExpressionTest, AttributeReferencesReadTheCellByItsKind) {
    Row row;
    row.add("I32", static_cast<int32_t>(-7))
        .add("I64", static_cast<int64_t>(-5000000000LL))
        .add("U64", static_cast<uint64_t>(18446744073709551615ULL))
        .add("Dbl", 2.5)
        .add("Text", "abc")
        .addUTF8("Utf", "gr\xc3\xbc\xc3\x9f");
    struct Case {
        const char *formula;
        const char *value;
    };
    // A bare name parses to a single attribute node, so the root shows directly which value type
    // each kind of cell produces. The widths are kept: a 32-bit cell reads as int, and both 64-bit
    // kinds keep their signedness.
    const Case cases[] = {
        {"I32", "int -7"},        {"I64", "int64 -5000000000"}, {"U64", "uint64 18446744073709551615"},
        {"Dbl", "double 2.5"},    {"Text", "string 'abc'"},     {"Utf", "string 'gr\xc3\xbc\xc3\x9f'"},
    };
    for (const Case &c : cases) {
        std::unique_ptr<Expression> tree = exprtest::evaluate(c.formula, row);
        ASSERT_NE(tree, nullptr);
        EXPECT_EQ(tree->getClass(), EXPRESSION_CLASS_ATTRIBUTE);
        EXPECT_EQ(valueOf(*tree), c.value) << c.formula;
    }
}

// A name the row lacks reads as int 0 for a numeric attribute, and as the name itself in a
// filter or for a STRING_DATA attribute.
TEST(ExpressionTest, AnAbsentAttributeReadsByTheAttributeBeingComputed) {
    Row row;
    row.add("Present", 1);
    struct Case {
        bool withMetric;
        RAW_METRIC_TYPE type;
        const char *value;
    };
    // PREVIOUS_STRING_DATA counts as numeric here and gives int 0, although setDefaultValue gives
    // an empty string for it. The name stands in for the value just for STRING_DATA and when there
    // is no metric.
    const Case cases[] = {
        {false, NUMERIC_DATA, "string 'Missing'"}, {true, STRING_DATA, "string 'Missing'"},
        {true, NUMERIC_DATA, "int 0"},             {true, PREVIOUS_STRING_DATA, "int 0"},
        {true, RATE_DATA, "int 0"},
    };
    for (const Case &c : cases) {
        std::unique_ptr<Metric> metric = exprtest::attributeOfType(c.type);
        // Parsed anew for each case, so that no string from the previous case can hide a missing
        // assignment.
        std::unique_ptr<Expression> tree = exprtest::parse("Missing");
        ASSERT_NE(tree, nullptr);
        // Starts after parsing and before the evaluation, so the captured text covers the lookup
        // being tested.
        TraceCapture trace("DETAIL");
        ExpressionData data;
        tree->calculate(c.withMetric ? metric.get() : nullptr, row.get(), nullptr, &data);
        EXPECT_EQ(valueOf(*tree), c.value) << c.type;
        EXPECT_TRUE(trace.contains("instance->getMetric for Missing returned NULL"));
    }
    // Names are compared exactly.
    std::unique_ptr<Metric> numeric = exprtest::attributeOfType(NUMERIC_DATA);
    // The name differs from the cell's in the case of one letter, which is enough to make it
    // absent. The numeric metric turns that into int 0; without it the result would be the name as
    // a string.
    EXPECT_EQ(valueOf(*exprtest::evaluate("present", row, numeric.get())), "int 0");
    EXPECT_EQ(valueOf(*exprtest::evaluate("Present", row, numeric.get())), "int 1");
}

// Derived cells already added to the row are found after the collected ones.
TEST(ExpressionTest, AttributeReferencesSeeEarlierDerivedCells) {
    Row row;
    row.add("Base", 4);
    auto derived = exprtest::attributeOfType(NUMERIC_DATA);
    // Replaces the fixture's default name, because the formula finds the cell by its attribute's
    // name.
    derived->setPortrexName("Twice");
    row.get()->addDerivedMetric(new ResultMetric(derived.get(), static_cast<int32_t>(8)));
    // The derived cell supplies 8 and the collected one 4. The difference of two int cells stays
    // an int.
    EXPECT_EQ(valueOf(*exprtest::evaluate("Twice - Base", row)), "int 4");
}

TEST(ExpressionTest, AValueChangeFromStringToIntAndBackAllocatesAgain) {
    Row text;
    text.add("V", "a long text value");
    Row number;
    number.add("V", 3);
    Row shorter;
    shorter.add("V", "xy");
    // The same tree serves all the passes below, since the buffer being measured belongs to its
    // node.
    std::unique_ptr<Expression> tree = exprtest::parse("V");
    ASSERT_NE(tree, nullptr);
    ExpressionData data;
    tree->calculate(nullptr, text.get(), nullptr, &data);
    // Seventeen characters plus the terminator.
    EXPECT_EQ(tree->getStringCapacity(), 18);
    tree->calculate(nullptr, shorter.get(), nullptr, &data);
    EXPECT_EQ(tree->getStringCapacity(), 18); // reused
    // The int cell changes the node's type, which releases the 18-byte buffer. Without this pass
    // the next check would still see 18.
    tree->calculate(nullptr, number.get(), nullptr, &data);
    EXPECT_EQ(valueOf(*tree), "int 3");
    tree->calculate(nullptr, shorter.get(), nullptr, &data);
    EXPECT_EQ(tree->getStringCapacity(), 3); // a new buffer
    EXPECT_EQ(valueOf(*tree), "string 'xy'");
}

// Deleting a root deletes every operand; absent operands are allowed.
TEST(ExpressionTest, NodesOwnTheirOperands) {
    int destroyed = 0;
    delete new AddExpression(new CountingExpression(&destroyed), new CountingExpression(&destroyed));
    EXPECT_EQ(destroyed, 2);
    // Set back to zero so that the next count covers the following tree alone.
    destroyed = 0;
    // One counting node sits below a NotExpression, so reaching 3 requires the deletion to pass
    // through the inner operator as well.
    delete new IfExpression(new CountingExpression(&destroyed), new NotExpression(new CountingExpression(&destroyed)),
                            new CountingExpression(&destroyed));
    EXPECT_EQ(destroyed, 3);
    // Operators built without operands must be deletable, so the destructors have to cope with
    // null.
    delete new SubtractExpression(nullptr, nullptr);
    delete new NegateExpression(nullptr);
    delete new IfExpression(nullptr, nullptr, nullptr);

    destroyed = 0;
    Expression *root = new CountingExpression(&destroyed);
    auto *inner = new CountingExpression(&destroyed);
    inner->addChild(new CountingExpression(&destroyed));
    root->addChild(inner);
    root->addChild(new NumberExpression("5"));
    root->addChild(nullptr);
    // Three calls but two children: the null child is ignored and takes no place. The others keep
    // the order in which they were added.
    ASSERT_EQ(root->getChildCount(), 2);
    EXPECT_EQ(root->getChild(0), inner);
    delete root;
    // The root, the inner node and its child are counted. The number literal is deleted with them
    // but does not count.
    EXPECT_EQ(destroyed, 3);
}

} // namespace
