/*
 * The "SQL-like" filter language of group filters and filter groups: a chain of comparisons
 * between attribute values, constants and the row count, joined by AND and OR, e.g.
 *
 *     Name EQ 'abc' AND Size GT 100 OR RowCount() LT 5
 *
 * FilterExpression parses the text once into a tree of FilterExpressionNodes and evaluates
 * that tree against one row at a time.  The chain is right-recursive and AND and OR have
 * the same rank: "a AND b OR c" is a AND (b OR c).  There are no parentheses and no NOT.
 *
 * Operands: a string constant in single quotes (a quote inside it written \' and a
 * backslash \\), an integer (leading digit or minus), a double (a leading period, or an
 * integer with a period, sign or exponent after its first character), the RowCount()
 * function, or an attribute name.  An unquoted operand runs to the next white space.
 * Comparison keywords: EQ NE GT GE LT LE; texts compare with EQ and NE only, numbers of
 * the same kind with all six, and integers never compare with doubles.
 *
 * Parsing keeps its whole state on the stack, so parses and evaluations on any number of
 * threads never disturb each other; a parsed tree is never changed by evaluation.
 */
#ifndef AGENT_EXPR_FILTEREXPRESSION_H
#define AGENT_EXPR_FILTEREXPRESSION_H

#include <cstdint>
#include <memory>

#include "returncode.h"

class ResultInstance;

enum FilterExpressionNodeType : int32_t {
    FILTER_NODE_BOOLEAN = 0,    // AND or OR of a comparison and the rest of the chain
    FILTER_NODE_COMPARISON = 1, // operand, comparison operator, operand
    FILTER_NODE_METRIC = 2,     // attribute reference
    FILTER_NODE_STRING = 3,     // string constant
    FILTER_NODE_INTEGER = 4,    // 64-bit signed integer constant
    FILTER_NODE_DOUBLE = 5,     // IEEE double constant
    FILTER_NODE_FUNCTION = 6,   // function call (name without parentheses)
};

enum FilterExpressionBooleanOpType : int32_t {
    FILTER_AND = 0,
    FILTER_OR = 1,
};

enum FilterExpressionComparisonOpType : int32_t {
    FILTER_EQ = 0,
    FILTER_NE = 1,
    FILTER_GT = 2,
    FILTER_GE = 3,
    FILTER_LT = 4,
    FILTER_LE = 5,
};

// An operand's value after resolution; which member holds it follows the resolved type
// (string: text, integer: integer, double: real).  A text is borrowed from the node or the
// row and stays valid while both are unchanged; it is null for a missing attribute or an
// unknown function.
union FilterExpressionValue {
    int64_t integer;
    double real;
    const char *text;
};

class FilterExpressionNode {
public:
    // An operand (types 2 to 6): attribute, string and function nodes keep a copy of the
    // text (null reads as empty), integers read it as decimal (leading sign, trailing
    // characters traced and ignored, no digits give 0), doubles as atof does.
    FilterExpressionNode(FilterExpressionNodeType type, const char *text);
    explicit FilterExpressionNode(FilterExpressionBooleanOpType op);
    explicit FilterExpressionNode(FilterExpressionComparisonOpType op);
    // Frees the node's text and destroys both children (a chain of any length, without
    // recursing along it).
    virtual ~FilterExpressionNode();

    FilterExpressionNode(const FilterExpressionNode &) = delete;
    FilterExpressionNode &operator=(const FilterExpressionNode &) = delete;

    // The node's verdict for the row.  Every node first sets *errorCode to OBJECT_ACTIVE,
    // so the code that reaches the caller is the one the last comparison left: 38
    // (FILTER_SYNTAX_ERROR) for a comparison that could not be evaluated (incompatible
    // types, a missing attribute, an unknown function, a malformed tree).  AND and OR
    // evaluate their second child only when the first does not decide.
    bool evaluate(const ResultInstance *row, PERF_OBJECT_ERROR_CODE *errorCode, int32_t rowCount) const;
    // The operand's value for the row: constants as they stand, an attribute from the row's
    // cell (texts and UTF-8 texts as string, doubles as double, integers of every width as
    // integer), RowCount() as rowCount.  See FilterExpressionValue for the text's lifetime.
    FilterExpressionValue resolveToConstant(const ResultInstance *row, FilterExpressionNodeType *resolvedType,
                                            int32_t rowCount) const;
    // True for string, integer and double constants.
    bool isConstant() const;
    // Traces the tree, one line per node indented by two blanks per level, whatever the
    // trace flags (callers decide whether to call it).  Below level 32 the indentation stays
    // that of level 32 and the line starts with its level, e.g. "[40] AND": each link of a
    // chain is a level, and the dump of a long chain stays linear in its length.
    void printTree(int depth) const;

    FilterExpressionNodeType getType() const { return type_; }
    void setType(FilterExpressionNodeType type) { type_ = type; }
    // Children are owned; a new child destroys the one it replaces.
    FilterExpressionNode *getFirstChild() const { return first_.get(); }
    void setFirstChild(std::unique_ptr<FilterExpressionNode> child);
    FilterExpressionNode *getSecondChild() const { return second_.get(); }
    void setSecondChild(std::unique_ptr<FilterExpressionNode> child);
    FilterExpressionBooleanOpType getBooleanOp() const { return booleanOp_; }
    void setBooleanOp(FilterExpressionBooleanOpType op) { booleanOp_ = op; }
    FilterExpressionComparisonOpType getComparisonOp() const { return comparisonOp_; }
    void setComparisonOp(FilterExpressionComparisonOpType op) { comparisonOp_ = op; }
    // The text of an attribute, string or function node (null for the other kinds); the
    // setters store a copy.
    const char *getMetric() const { return text_.get(); }
    void setMetric(const char *name);
    const char *getStringConstant() const { return text_.get(); }
    void setStringConstant(const char *text);

private:
    bool compare(const ResultInstance *row, PERF_OBJECT_ERROR_CODE *errorCode, int32_t rowCount) const;
    void traceLine(int depth) const;

    FilterExpressionNodeType type_;
    std::unique_ptr<FilterExpressionNode> first_;
    std::unique_ptr<FilterExpressionNode> second_;
    FilterExpressionBooleanOpType booleanOp_ = FILTER_AND;
    FilterExpressionComparisonOpType comparisonOp_ = FILTER_EQ;
    int64_t integer_ = 0;
    double real_ = 0.0;
    std::unique_ptr<char[]> text_;
};

class FilterExpression {
public:
    // Grammar name of the filter language ("SQL-like"); shared, never freed.
    static inline const char *const GRAMMAR = "SQL-like";

    // Parses the text (borrowed; a null text reads as empty).  A text that does not parse
    // traces the failing step's error and "parse() method returned NULL-- invalid
    // expression." and leaves the filter invalid, with no tree.
    explicit FilterExpression(const char *text);
    virtual ~FilterExpression();

    FilterExpression(const FilterExpression &) = delete;
    FilterExpression &operator=(const FilterExpression &) = delete;

    bool isValid() const { return valid_; }
    // False without a tree or without a row (the error code is then not touched);
    // otherwise the tree's verdict for the row (FilterExpressionNode::evaluate), with
    // rowCount standing for RowCount().  The caller initialises *errorCode to 0.
    bool evaluate(const ResultInstance *row, PERF_OBJECT_ERROR_CODE *errorCode, int32_t rowCount) const;

private:
    using NodePtr = std::unique_ptr<FilterExpressionNode>;

    static NodePtr parse(const char *&cursor);
    static NodePtr subExpressionParse(const char *&cursor);
    static void eatWhitespace(const char *&cursor);
    static NodePtr readMetricOrConstant(const char *&cursor);
    static NodePtr readCompareOp(const char *&cursor);
    static NodePtr readBooleanOp(const char *&cursor);

    NodePtr root_;
    bool valid_ = false;
};

#endif
