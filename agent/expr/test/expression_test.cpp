#include "expression.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstring>

namespace {

class CountingExpression : public Expression {
public:
    explicit CountingExpression(int *destroyed) : destroyed_(destroyed) {}
    ~CountingExpression() override { ++*destroyed_; }

private:
    int *destroyed_;
};

TEST(ExpressionTest, GrammarNames) {
    EXPECT_STREQ(Expression::GRAMMAR, "C-like");
    EXPECT_STREQ(FilterExpression::GRAMMAR, "SQL-like");
}

TEST(ExpressionTest, NumberLiteralReadsLikeAtoi) {
    struct Case {
        const char *text;
        int32_t value;
    };
    const Case cases[] = {
        {"-1", -1}, {"42", 42}, {"+8", 8}, {"  7x", 7}, {"abc", 0}, {"", 0}, {nullptr, 0},
        {"2147483647", INT32_MAX}, {"99999999999", INT32_MAX}, {"-99999999999", INT32_MIN},
    };
    for (const Case &c : cases) {
        NumberExpression number(c.text);
        EXPECT_EQ(number.getType(), EXPRESSION_TYPE_INT);
        EXPECT_EQ(number.getInt(), c.value) << (c.text ? c.text : "(null)");
        EXPECT_EQ(number.getChildCount(), 0);
    }
}

// A node owns its children: deleting the root through the base pointer destroys them all.
TEST(ExpressionTest, NodesOwnTheirChildren) {
    int destroyed = 0;
    Expression *root = new CountingExpression(&destroyed);
    auto *inner = new CountingExpression(&destroyed);
    inner->addChild(new CountingExpression(&destroyed));
    root->addChild(inner);
    root->addChild(new NumberExpression("5"));
    root->addChild(nullptr);
    ASSERT_EQ(root->getChildCount(), 2);
    EXPECT_EQ(root->getChild(0), inner);
    EXPECT_EQ(static_cast<NumberExpression *>(root->getChild(1))->getInt(), 5);
    delete root;
    EXPECT_EQ(destroyed, 3);
}

TEST(ExpressionTest, ParserReportsASyntaxErrorForNow) {
    const char *const formulas[] = {"1 + 2", "", "Used / Total * 100"};
    for (const char *formula : formulas) {
        expression = formula;
        expressionColumn = 0;
        expressionResult = reinterpret_cast<Expression *>(&expressionColumn); // stale value
        EXPECT_NE(yyparse(), 0) << formula;
        EXPECT_EQ(expressionResult, nullptr);
        EXPECT_EQ(expression, formula); // the input is borrowed, not copied
        expr_clean_buffer();
    }
}

} // namespace
