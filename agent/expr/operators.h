/*
 * Operator nodes of the expression language: arithmetic, comparison, equality, logical and
 * bitwise operators and the conditional.  Each evaluates its operands (both of a two-operand
 * node, always: && and || do not short-circuit; only the chosen branch of the conditional),
 * chooses its type from the operand types by its own rule and stores the result in itself.
 *
 * The rules differ between operators: plus joins strings and adds two ints as int64,
 * slash always divides as double, percent is a percentage (left * 100 / right, rounded
 * below 100), and the order of int64, uint64 and double is reversed between arithmetic
 * (double wins) and comparison (int64 wins).  Integer arithmetic wraps (two's complement)
 * without a message; division and percentage by zero give 0.  Operand types without a rule
 * give an error trace and a default value (setDefaultValue: the attribute's zero for
 * arithmetic, int 0 for the others).
 *
 * Each operator states its rule once (rule(): the step and result type for the operand
 * types); the node-by-node evaluation and the evaluation plan (evaluationplan.h) both run
 * the step the rule gives.
 */
#ifndef AGENT_EXPR_OPERATORS_H
#define AGENT_EXPR_OPERATORS_H

#include <cstdint>
#include <memory>

#include "expression.h"

// One computation of an evaluation plan's pass on bare values: the value step the rule's code
// names, from the values at left and right into the one at result (right is left again for a
// one-operand step).  A program is a sequence of them ended by one of code VALUE_PROGRAM_END.
struct ValueOperation {
    uint32_t code;
    ExpressionValue *result;
    const ExpressionValue *left;
    const ExpressionValue *right;
};
extern const uint32_t VALUE_PROGRAM_END;

// Runs the program in order: one threaded loop with every computation of the language inline.
void runValueProgram(const ValueOperation *program);

// The getters' conversion of a value of type from read as type to, as a value step with its
// code (operands from, result to); no step when to is not a number type or from has none.
OperatorRule valueConversion(ExpressionType from, ExpressionType to);

#define EXPRESSION_BINARY_OPERATOR(Name)                                                         \
    class Name : public BinaryExpression {                                                       \
    public:                                                                                      \
        Name(Expression *left, Expression *right) : BinaryExpression(left, right) {}             \
        void walk(Metric *metric, ResultInstance *row, void *storage, ExpressionData *data)      \
            override;                                                                            \
        OperatorRule rule(ExpressionType left, ExpressionType right) const override;             \
    }

#define EXPRESSION_UNARY_OPERATOR(Name)                                                          \
    class Name : public UnaryExpression {                                                        \
    public:                                                                                      \
        explicit Name(Expression *operand) : UnaryExpression(operand) {}                         \
        void walk(Metric *metric, ResultInstance *row, void *storage, ExpressionData *data)      \
            override;                                                                            \
        OperatorRule rule(ExpressionType operand) const override;                                \
    }

EXPRESSION_BINARY_OPERATOR(AddExpression);
EXPRESSION_BINARY_OPERATOR(SubtractExpression);
EXPRESSION_BINARY_OPERATOR(MultiplyExpression);
EXPRESSION_BINARY_OPERATOR(DivideExpression);
EXPRESSION_BINARY_OPERATOR(PercentageExpression);
EXPRESSION_BINARY_OPERATOR(LessThanExpression);
EXPRESSION_BINARY_OPERATOR(LessThanEqualExpression);
EXPRESSION_BINARY_OPERATOR(GreaterThanExpression);
EXPRESSION_BINARY_OPERATOR(GreaterThanEqualExpression);
EXPRESSION_BINARY_OPERATOR(EqualsExpression);
EXPRESSION_BINARY_OPERATOR(NotEqualsExpression);
EXPRESSION_BINARY_OPERATOR(AndExpression);
EXPRESSION_BINARY_OPERATOR(OrExpression);

EXPRESSION_UNARY_OPERATOR(NegateExpression);
EXPRESSION_UNARY_OPERATOR(ComplementExpression);
EXPRESSION_UNARY_OPERATOR(NotExpression);

#undef EXPRESSION_BINARY_OPERATOR
#undef EXPRESSION_UNARY_OPERATOR

// cond ? then : else.  Owns its three operands (each may be null).
class IfExpression : public Expression {
public:
    IfExpression(Expression *condition, Expression *thenBranch, Expression *elseBranch);
    void calculate(Metric *metric, ResultInstance *row, void *storage, ExpressionData *data) override;
    Expression *getCondition() const { return condition_.get(); }
    Expression *getThen() const { return then_.get(); }
    Expression *getElse() const { return else_.get(); }

private:
    std::unique_ptr<Expression> condition_;
    std::unique_ptr<Expression> then_;
    std::unique_ptr<Expression> else_;
};

#endif
