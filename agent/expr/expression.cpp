#include "expression.h"

#include <cstdint>
#include <cstdlib>

const char *const Expression::GRAMMAR = "C-like";
const char *const FilterExpression::GRAMMAR = "SQL-like";

const char *expression = nullptr;
int32_t expressionColumn = 0;
Expression *expressionResult = nullptr;

Expression::~Expression() = default;

void Expression::addChild(Expression *child) {
    if (child) children_.emplace_back(child);
}

NumberExpression::NumberExpression(const char *text) {
    // atoi's reading, kept inside 32 bits: out-of-range literals stay at the nearest limit.
    long long value = text ? strtoll(text, nullptr, 10) : 0;
    if (value > INT32_MAX) value = INT32_MAX;
    if (value < INT32_MIN) value = INT32_MIN;
    type_ = EXPRESSION_TYPE_INT;
    intValue_ = static_cast<int32_t>(value);
}

// Every formula is a syntax error until the expression grammar arrives in a later step.
int yyparse() {
    expressionResult = nullptr;
    return 1;
}

void expr_clean_buffer() {}
