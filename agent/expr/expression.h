/*
 * The expression language's value model and tree: typed values with their getter
 * conversions, the node base with its ownership rules, the leaf nodes (numbers, attribute
 * references, string literals), the bases of the operator nodes, the function-call node,
 * the evaluation context, and the parser's process-wide state.
 *
 * A node owns its operands and destroys them with itself; a node of type string owns its
 * text buffer.  A list value is a reference into the interval history, never owned by a
 * node.  Evaluation never fails as a whole: a node that cannot use its operands traces an
 * error and takes a default value (setDefaultValue), and evaluation goes on.
 *
 * A tree keeps its values inside its nodes, so it is not re-entrant: the query core holds
 * derivedCalculateLock around every evaluation.  A parsed tree of operators and leaves
 * also gets an evaluation plan (evaluationplan.h) that its root runs in place of the
 * node-by-node walk; both compute every value by the same operator rules.  The scanner and parser keep their state in
 * globals: XMLConfigParser::parseExpression serialises every parse.
 */
#ifndef AGENT_EXPR_EXPRESSION_H
#define AGENT_EXPR_EXPRESSION_H

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <vector>

#include "evaluationtrace.h"
#include "filterexpression.h" // FilterExpression and its GRAMMAR, "SQL-like"
#include "numconv.h"
#include "resultmetric.h"

class EvaluationPlan;
class List;
class Metric;
class ResultInstance;
class ResultsManager;

// The query core defines the storage behaviours (agent/core/resultsmanager.h): 0 a
// collection produces new rows, 1 a recalculation on published rows or pure-event copies,
// 2 a summary event.
enum StorageBehavior : int32_t;

// The deepest tree a parse hands out.  Evaluation, destruction and the other walks of a tree
// recurse once per level, so a text whose tree would be deeper (a chain of more operands,
// or as deep a nesting) fails like nesting beyond the parser's stack, with the message
// "parser stack overflow".  The walks of a tree this deep take less than half the 8 MB
// stack of the agent's threads, also under AddressSanitizer.
inline constexpr int32_t EXPRESSION_MAX_DEPTH = 5000;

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

// Kind of a node, fixed at construction.
enum ExpressionClass : int32_t {
    EXPRESSION_CLASS_ATTRIBUTE = 0,
    EXPRESSION_CLASS_NUMBER = 1,
    EXPRESSION_CLASS_STRING = 2,
    EXPRESSION_CLASS_FUNCTION = 3,
    EXPRESSION_CLASS_OPERATOR = 4, // two- and one-operand operators and the conditional
};

// The value storage of a node: one kind at a time; while the type is string, the capacity
// of the text buffer.
union ExpressionValue {
    int32_t i;
    int64_t l;
    uint64_t u;
    double d;
    bool b;
    List *list;
    int32_t capacity;
};

// The context of one evaluation pass, filled by the caller and handed to every node.
struct ExpressionData {
    int64_t sampleTime = 0;               // seconds of the query class's collection start
    const char *requestId = nullptr;      // request being served, or null; not owned
    StorageBehavior storageBehavior{};    // 0, 1 or 2 (see above)
    ResultsManager *queryClass = nullptr; // the group whose rows are evaluated
};

class Expression {
public:
    // Grammar name of the expression language ("C-like"); shared, never freed.
    static const char *const GRAMMAR;

    // Type unset, value zero, no text.
    explicit Expression(ExpressionClass expressionClass);
    Expression() : Expression(EXPRESSION_CLASS_OPERATOR) {}
    // Releases the text buffer and every owned child.
    virtual ~Expression();

    Expression(const Expression &) = delete;
    Expression &operator=(const Expression &) = delete;

    // Evaluates the subtree against the row and leaves the result in this node.  metric is
    // the derived attribute being computed (null for a group filter), storage the
    // expression-data map (a HashMap the query class owns), data the evaluation context.
    // Every node class of the language overrides it; the base leaves the value as it is.
    virtual void calculate(Metric *metric, ResultInstance *row, void *storage, ExpressionData *data);

    ExpressionType getType() const { return type_; }
    ExpressionClass getClass() const { return class_; }

    // Changes the type: a string buffer is released (and forgotten) when the type leaves
    // string, a list reference dropped; the value storage is not cleared.  The same type
    // again changes nothing.
    void setType(ExpressionType type) {
        if (type != type_) changeType(type);
    }
    // The zero value of the attribute being computed: int 0 with a warning without one,
    // an empty string for STRING_DATA and PREVIOUS_STRING_DATA, int64 0 for DELTA_DATA and
    // RATE_DATA, int 0 for every other raw type.
    void setDefaultValue(const Metric *metric);

    // The value converted to one kind; they never fail (the table of the value model).
    inline int32_t getInt() const;
    inline int64_t getInt64() const;
    inline uint64_t getUInt64() const;
    inline double getDouble() const;
    bool getBoolean() const { return type_ == EXPRESSION_TYPE_BOOLEAN && value_.b; }
    // Never null; the text stays the node's and is valid until its next evaluation.
    const char *getString() const { return type_ == EXPRESSION_TYPE_STRING && text_ ? text_ : ""; }
    List *getList() const { return type_ == EXPRESSION_TYPE_LIST ? value_.list : nullptr; }

    // Set the type and store a value of that kind (what calculate does with its result).
    void setInt(int32_t value) { setType(EXPRESSION_TYPE_INT); value_.i = value; }
    void setInt64(int64_t value) { setType(EXPRESSION_TYPE_INT64); value_.l = value; }
    void setUInt64(uint64_t value) { setType(EXPRESSION_TYPE_UINT64); value_.u = value; }
    void setDouble(double value) { setType(EXPRESSION_TYPE_DOUBLE); value_.d = value; }
    void setBoolean(bool value) { setType(EXPRESSION_TYPE_BOOLEAN); value_.b = value; }
    void setList(List *list) { setType(EXPRESSION_TYPE_LIST); value_.list = list; }
    // Type string holding a copy of the text (null reads as empty): the buffer is allocated
    // at exactly length + 1, grown to exactly that when too small, else reused.
    void setString(const char *text);
    void setString(const char *text, size_t length);
    // Capacity in bytes of the text buffer while the type is string, else 0.
    int32_t getStringCapacity() const { return type_ == EXPRESSION_TYPE_STRING ? value_.capacity : 0; }
    // Copies another node's type and value (a text into this node's own buffer; a list
    // by reference; an unset node leaves this one unset).
    void copyValue(const Expression &other);

    // Extra owned children (null is ignored), kept in order and destroyed with the node.
    void addChild(Expression *child);

    // Makes this node the root of an evaluation plan when its tree can have one (operators
    // and leaves only); the tree must not change shape afterwards.  The parser prepares
    // every tree it hands out.
    void prepareEvaluation();
    // Drops the plan: the tree evaluates node by node.
    void releaseEvaluationPlan();
    bool hasEvaluationPlan() const { return plan_ != nullptr; }
    // Levels of the subtree under this node: 1 for a leaf, else one more than its deepest
    // operand or child; how deep a walk of the subtree recurses.
    int32_t getDepth() const { return depth_; }
    int getChildCount() const { return children_ ? static_cast<int>(children_->size()) : 0; }
    Expression *getChild(int index) const { return (*children_)[static_cast<size_t>(index)].get(); }

protected:
    friend class EvaluationPlan; // runs its steps on the nodes' values
    using Value = ExpressionValue;

    ExpressionType type_ = EXPRESSION_TYPE_UNSET;
    Value value_;
    char *text_ = nullptr; // string buffer, malloc'd, owned
    const ExpressionClass class_;
    int32_t depth_ = 1;
    std::unique_ptr<EvaluationPlan> plan_; // only on the root of a prepared tree

    // Makes this node at least one level deeper than the operand (null is ignored); every
    // node that takes an operand calls it.
    void deepenOver(const Expression *operand) {
        if (operand && operand->depth_ >= depth_) depth_ = operand->depth_ + 1;
    }

public:
    // The getters' conversions of a value of the type (the table of the value model).
    static int32_t convertToInt(ExpressionType type, const ExpressionValue &value);
    static int64_t convertToInt64(ExpressionType type, const ExpressionValue &value);
    static uint64_t convertToUInt64(ExpressionType type, const ExpressionValue &value);
    static double convertToDouble(ExpressionType type, const ExpressionValue &value);

private:
    void changeType(ExpressionType type);

    std::unique_ptr<std::vector<std::unique_ptr<Expression>>> children_;
};

// The getters are inline, with the common kinds first (no jump table): operators read
// their operands through them on every evaluation.  Other kinds convert out of line.
int32_t Expression::getInt() const {
    if (type_ == EXPRESSION_TYPE_INT) return value_.i;
    return convertToInt(type_, value_);
}

int64_t Expression::getInt64() const {
    if (type_ == EXPRESSION_TYPE_INT64) return value_.l;
    if (type_ == EXPRESSION_TYPE_INT) return value_.i;
    return convertToInt64(type_, value_);
}

uint64_t Expression::getUInt64() const {
    if (type_ == EXPRESSION_TYPE_UINT64) return value_.u;
    if (type_ == EXPRESSION_TYPE_INT) return static_cast<uint64_t>(static_cast<int64_t>(value_.i));
    return convertToUInt64(type_, value_);
}

double Expression::getDouble() const {
    if (type_ == EXPRESSION_TYPE_DOUBLE) return value_.d;
    if (type_ == EXPRESSION_TYPE_INT) return value_.i;
    return convertToDouble(type_, value_);
}

// Releases malloc'd texts held by unique_ptr.
struct FreeDeleter {
    void operator()(void *pointer) const { free(pointer); }
};

// A numeric literal.
class NumberExpression : public Expression {
public:
    // An int node: the text's decimal value (atoi's reading: leading blanks, sign, digits;
    // 0 for a null text or one without a number), kept at the nearest 32-bit limit when
    // the literal lies beyond that range.
    explicit NumberExpression(const char *text);
    // A double node.
    explicit NumberExpression(double value);
    // The value was set at construction.
    void calculate(Metric *metric, ResultInstance *row, void *storage, ExpressionData *data) override;
};

// A reference to a cell of the row, by exact attribute name.
class AttributeExpression : public Expression {
public:
    // Takes ownership of the name, which must come from malloc.
    explicit AttributeExpression(char *name);
    void calculate(Metric *metric, ResultInstance *row, void *storage, ExpressionData *data) override;
    const char *getName() const { return name_.get(); }
    // What calculate stores: the value of the row's cell of that name (the first collected
    // one, else the first derived one), or the absent attribute's value.
    void load(const Metric *metric, const ResultInstance *row);
    // The same from the cell the row's look-up found (null when it has none).  Inline for
    // the number cells, with one test of the trace: they are what formulas mostly read.
    void loadCell(const Metric *metric, const ResultMetric *cell) {
        if (!cell) {
            loadAbsent(metric);
            return;
        }
        switch (cell->getValueKind()) {
        case RESULT_METRIC_UINT64:
            setUInt64(cell->getMetricValueU64());
            break;
        case RESULT_METRIC_INT64:
            setInt64(cell->getMetricValue64());
            break;
        case RESULT_METRIC_DOUBLE:
            setDouble(cell->getMetricValueDouble());
            break;
        case RESULT_METRIC_INT32:
            setInt(cell->getMetricValue());
            break;
        default:
            loadOther(metric, cell);
            return;
        }
        if ((leafEvaluationTrace.flags & TRC1_DETAIL) != 0u) traceLoaded();
    }

private:
    // The cases besides a number cell, out of the way of the numbers.
    __attribute__((noinline)) void loadAbsent(const Metric *metric);
    __attribute__((noinline)) void loadOther(const Metric *metric, const ResultMetric *cell);
    // The detail trace of the value loaded.
    __attribute__((noinline)) void traceLoaded() const;

    std::unique_ptr<char, FreeDeleter> name_;
};

// A string literal.
class StringExpression : public Expression {
public:
    // From the token text as the scanner matched it, both double quotes included; escapes
    // \n \r \t \" and a backslash before any other character (that character) are decoded.
    explicit StringExpression(const char *token);
    // The value was set at construction.
    void calculate(Metric *metric, ResultInstance *row, void *storage, ExpressionData *data) override;
};

// One computation of an operator: stores into node the value of its operands, which are
// already evaluated (right is the operand itself for a one-operand operator).
typedef void (*OperatorStep)(Expression &node, const Expression &left, const Expression &right);
// The same computation on bare values: the operands already of the operator's type, the
// result of the rule's result type.
typedef void (*ValueStep)(ExpressionValue &result, const ExpressionValue &left, const ExpressionValue &right);
// What an operator does with operands of given types: the step, the type the operands are
// read as, and the type of its result; no step where the language has no rule (the operator
// then reports the error).  Steps on texts have no value step.
// code names the value step for the plan's dispatch loop (operators.h); 0 when the loop
// has none (a plan with such a step runs the node steps).
struct OperatorRule {
    OperatorStep step = nullptr;
    ValueStep valueStep = nullptr;
    ExpressionType operands = EXPRESSION_TYPE_UNSET;
    ExpressionType result = EXPRESSION_TYPE_UNSET;
    uint32_t code = 0;
};

// Base of the one- and two-operand operators: the root of an evaluation plan runs its plan,
// which walks the tree where it cannot run; any other node walks.
class OperatorExpression : public Expression {
public:
    OperatorExpression() : Expression(EXPRESSION_CLASS_OPERATOR) {}
    void calculate(Metric *metric, ResultInstance *row, void *storage, ExpressionData *data) final;
    // The node-by-node evaluation: the operands, then the operator's step (or its error).
    virtual void walk(Metric *metric, ResultInstance *row, void *storage, ExpressionData *data) = 0;
};

// Base of the two-operand operators; owns both operands (either may be null).
class BinaryExpression : public OperatorExpression {
public:
    BinaryExpression(Expression *left, Expression *right);
    virtual OperatorRule rule(ExpressionType left, ExpressionType right) const = 0;
    Expression *getLeft() const { return left_.get(); }
    Expression *getRight() const { return right_.get(); }

protected:
    std::unique_ptr<Expression> left_;
    std::unique_ptr<Expression> right_;
};

// Base of the one-operand operators; owns the operand.
class UnaryExpression : public OperatorExpression {
public:
    explicit UnaryExpression(Expression *operand);
    virtual OperatorRule rule(ExpressionType operand) const = 0;
    Expression *getOperand() const { return operand_.get(); }

protected:
    std::unique_ptr<Expression> operand_;
};

// ---- the function-call node.  The node and its routines are defined with the function
// table (functions.cpp / functions.h); the parser builds one for every call, whatever the
// name.

// The answer of a routine (functions.h).
struct FunctionResult;
// A routine: result, evaluated argument nodes (List of Expression*), row, expression-data
// map, evaluation context.
typedef void (*FunctionRoutine)(FunctionResult &result, List *arguments, ResultInstance *row, void *storage,
                                ExpressionData *data);

class FunctionExpression : public Expression {
public:
    // Takes ownership of the malloc'd name (released before the constructor returns; the
    // node keeps the table's own name, null when the name is unknown) and of the argument
    // list with its trees (the parser always passes a list, empty for f()).
    FunctionExpression(char *name, List *arguments);
    // Deletes every argument tree, then the list.
    ~FunctionExpression() override;
    void calculate(Metric *metric, ResultInstance *row, void *storage, ExpressionData *data) override;
    // Visits the function arguments depth first; releases nothing itself.
    void cleanup(Metric *metric, ResultInstance *row);
    // The table's own text of the name when it is one of the built-in functions, else null.
    static const char *isFunction(const char *name);

    const char *getName() const { return name_; }
    List *getArguments() const { return arguments_; }

protected:
    // The node's address identifies its call site: history is kept per call site.
    const char *name_ = nullptr; // the table's text, not owned
    List *arguments_ = nullptr;  // owned, with its trees
    FunctionRoutine routine_ = nullptr; // null when the name is unknown
};

// ---- scanner and parser state (process-wide; parses never overlap)

// Next character of the text to scan (borrowed, not copied); advanced as it is read.
extern const char *expression;
// Characters read from expression in this parse, the terminating NUL included; after a
// failed parse, the failing column.
extern int32_t expressionColumn;
// Root of the last successfully parsed tree; the caller takes ownership.
extern Expression *expressionResult;
// Non-zero: the parser traces its steps to standard error.
extern int yydebug;

// Parses the text that expression points to: 0 with the tree in expressionResult, 1 on a
// syntax error, 2 when nesting exceeds the parser's stack or the tree would be deeper than
// EXPRESSION_MAX_DEPTH.  Nodes of a failed parse are released.
int yyparse();
// Next token number, 0 at the end of the text.
int yylex();
// The error hook: traces "Error found: %s" with the message; keeps no state.  Other
// scanners report through it too.
int yyerror(const char *message);
// Drops the scanner's input buffer so that the next parse starts with an empty one.
void expr_clean_buffer();

#endif
