/*
 * The expression language's tree and parser entry points as the rest of the agent sees
 * them: the Expression node base (a node owns its child nodes and destroys them with
 * itself), the numeric literal node, the grammar names of the two languages, and the
 * parser's global state.
 *
 * Parsing is not reentrant: yyparse reads and writes the globals below, so callers never
 * run two parses at the same time.
 */
#ifndef AGENT_EXPR_EXPRESSION_H
#define AGENT_EXPR_EXPRESSION_H

#include <cstdint>
#include <memory>
#include <vector>

// Type of the value a node holds after evaluation; 0 until a value is set.
enum ExpressionType : int32_t {
    EXPRESSION_TYPE_UNSET = 0,
    EXPRESSION_TYPE_INT = 1,
    EXPRESSION_TYPE_INT64 = 2,
    EXPRESSION_TYPE_UINT64 = 3,
    EXPRESSION_TYPE_STRING = 4,
    EXPRESSION_TYPE_DOUBLE = 5,
    EXPRESSION_TYPE_LIST = 6,
    EXPRESSION_TYPE_BOOLEAN = 7,
};

class Expression {
public:
    // Grammar name of the expression language ("C-like"); shared, never freed.
    static const char *const GRAMMAR;

    Expression() = default;
    // Destroys the node's children with it.
    virtual ~Expression();

    Expression(const Expression &) = delete;
    Expression &operator=(const Expression &) = delete;

    ExpressionType getType() const { return type_; }
    int32_t getInt() const { return intValue_; }

    // Takes ownership of a child node (null is ignored); children keep their order.
    void addChild(Expression *child);
    int getChildCount() const { return static_cast<int>(children_.size()); }
    Expression *getChild(int index) const { return children_[static_cast<size_t>(index)].get(); }

protected:
    ExpressionType type_ = EXPRESSION_TYPE_UNSET;
    int32_t intValue_ = 0;

private:
    std::vector<std::unique_ptr<Expression>> children_;
};

// A numeric literal: its value is the decimal value of the text (atoi rules: leading
// blanks, sign and digits; 0 when the text does not start with a number or is null).
class NumberExpression : public Expression {
public:
    explicit NumberExpression(const char *text);
};

class FilterExpression {
public:
    // Grammar name of the filter language ("SQL-like"); shared, never freed.
    static const char *const GRAMMAR;
};

// Input text of the next parse (borrowed, not copied).
extern const char *expression;
// Column the scanner has reached; after a failed parse, the failing column.
extern int32_t expressionColumn;
// Root of the last successfully parsed tree; the caller takes ownership.
extern Expression *expressionResult;

// Parses the text that expression points to: 0 on success with the tree in
// expressionResult, any other result a syntax error.
int yyparse();
// Drops the scanner's current input buffer so that the next parse starts afresh.
void expr_clean_buffer();

#endif
