/*
 * Turns a filter text such as "Load GT 5 AND Name EQ 'cpu'" into a tree of nodes and tests rows
 * against that tree. Construction parses the whole text once: a cursor passed by reference moves
 * through operand, comparison keyword, operand and then AND or OR, and a failure at any step
 * discards the tree and leaves the filter invalid. Evaluation starts at the root, walks the chain
 * of boolean nodes, and at each comparison resolves both operands to typed values before comparing
 * them. Operands must resolve to the same kind, because nothing is converted between text, integer
 * and double. Evaluation does not change the tree; the result goes back as a bool with an error
 * code beside it.
 */
#include "filterexpression.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "resultinstance.h"
#include "utf8string.h"
#include "utilities.h"
#include "ywn.h"

namespace {

// Pairs an operator with its spelling in the filter text. The table serves both directions: the
// parser looks up by keyword, the trace by operator.
struct CompOperEntry {
    FilterExpressionComparisonOpType op;
    const char *keyword;
    // Characters of the keyword without the terminating NUL, so that strncmp matches it at the
    // front of a longer text.
    size_t length;
};

// Tried in this order; the row without a keyword ends the table.
const CompOperEntry compOperTable[] = {
    {FILTER_EQ, "EQ", 2}, {FILTER_NE, "NE", 2}, {FILTER_GT, "GT", 2}, {FILTER_GE, "GE", 2},
    {FILTER_LT, "LT", 2}, {FILTER_LE, "LE", 2}, {FILTER_EQ, nullptr, 0},
};

const char *comparisonKeyword(FilterExpressionComparisonOpType op) {
    for (const CompOperEntry *entry = compOperTable; entry->keyword; ++entry)
        if (entry->op == op) return entry->keyword;
    return "??";
}

// Never returns null: a null text becomes an empty string with its own buffer. The length + 1
// bytes copied include the terminating NUL.
std::unique_ptr<char[]> copyText(const char *text) {
    if (!text) text = "";
    size_t length = strlen(text);
    auto copy = std::make_unique<char[]>(length + 1);
    memcpy(copy.get(), text, length + 1);
    return copy;
}

// The cast matters: isspace is undefined for negative values, which a plain char holds for
// non-ASCII bytes where char is signed.
bool isBlank(char c) { return isspace(static_cast<unsigned char>(c)) != 0; }

bool isDigit(char c) { return isdigit(static_cast<unsigned char>(c)) != 0; }

// Tells whether a node can stand on either side of a comparison. A null child gives false, so
// compare can dereference both children once this has passed.
bool isOperandNode(const FilterExpressionNode *node) {
    if (!node) return false;
    switch (node->getType()) {
    case FILTER_NODE_METRIC:
    case FILTER_NODE_FUNCTION:
    case FILTER_NODE_STRING:
    case FILTER_NODE_INTEGER:
    case FILTER_NODE_DOUBLE:
        return true;
    default:
        return false;
    }
}

// Tells whether a node yields true or false and so can stand under AND or OR; null gives false.
bool isLogicalNode(const FilterExpressionNode *node) {
    return node && (node->getType() == FILTER_NODE_BOOLEAN || node->getType() == FILTER_NODE_COMPARISON);
}

// Used with two integers or two doubles, never a mix. With doubles the usual floating-point rules
// hold: equality is exact, and if either side is NaN every operator gives false except NE, which
// gives true.
template <typename T> bool compareNumbers(T left, T right, FilterExpressionComparisonOpType op) {
    switch (op) {
    case FILTER_EQ:
        return left == right;
    case FILTER_NE:
        return left != right;
    case FILTER_GT:
        return left > right;
    case FILTER_GE:
        return left >= right;
    case FILTER_LT:
        return left < right;
    case FILTER_LE:
        return left <= right;
    }
    return false;
}

} // namespace

// ---- nodes ------------------------------------------------------------------------------

FilterExpressionNode::FilterExpressionNode(FilterExpressionNodeType type, const char *text) : type_(type) {
    TRC1_FUNCTION();
    switch (type) {
    case FILTER_NODE_METRIC:
    case FILTER_NODE_STRING:
    case FILTER_NODE_FUNCTION:
        text_ = copyText(text);
        break;
    case FILTER_NODE_INTEGER:
        // The number is converted once, here, so evaluating a row does not parse text again. A
        // null text is read as an empty one.
        integer_ = factory_atoll(text ? text : "");
        break;
    case FILTER_NODE_DOUBLE:
        real_ = atof(text ? text : "");
        break;
    // Boolean and comparison nodes come from the constructors that take an operator. Here such a
    // type is traced and the node gets neither text nor number.
    default:
        TRC1(TRC1_ERROR, "Node type %d takes no text", static_cast<int>(type));
        break;
    }
}

// The node starts without children; the parser attaches them afterwards, and evaluate reports a
// syntax error if either is still absent.
FilterExpressionNode::FilterExpressionNode(FilterExpressionBooleanOpType op)
    : type_(FILTER_NODE_BOOLEAN), booleanOp_(op) {}

FilterExpressionNode::FilterExpressionNode(FilterExpressionComparisonOpType op)
    : type_(FILTER_NODE_COMPARISON), comparisonOp_(op) {}

FilterExpressionNode::~FilterExpressionNode() {
    // A long AND/OR chain hangs off the second children: unlink it node by node so that
    // destroying it does not recurse once per comparison.
    std::unique_ptr<FilterExpressionNode> next = std::move(second_);
    while (next) {
        // Detaching the rest first leaves the node with an empty second child, so the nested
        // destructor run by reset has no chain to follow.
        std::unique_ptr<FilterExpressionNode> after = std::move(next->second_);
        next.reset();
        next = std::move(after);
    }
}

// Takes ownership; a child already set is destroyed.
void FilterExpressionNode::setFirstChild(std::unique_ptr<FilterExpressionNode> child) { first_ = std::move(child); }

void FilterExpressionNode::setSecondChild(std::unique_ptr<FilterExpressionNode> child) { second_ = std::move(child); }

// Replaces the text but not the node's type, so how the text is used still depends on the type
// given at construction.
void FilterExpressionNode::setMetric(const char *name) { text_ = copyText(name); }

void FilterExpressionNode::setStringConstant(const char *text) { text_ = copyText(text); }

// True for literals alone: a metric depends on the row and a function on the evaluation's
// arguments, so neither has a fixed value.
bool FilterExpressionNode::isConstant() const {
    return type_ == FILTER_NODE_STRING || type_ == FILTER_NODE_INTEGER || type_ == FILTER_NODE_DOUBLE;
}

// Produces the operand's value for one row and reports its kind through resolvedType, which must
// not be null. The kind tells the caller which member of the value to read. A lookup that fails is
// not signalled separately: it comes back as a string with null text, which compare turns into a
// syntax error.
FilterExpressionValue FilterExpressionNode::resolveToConstant(const ResultInstance *row,
                                                              FilterExpressionNodeType *resolvedType,
                                                              int32_t rowCount) const {
    TRC1_FUNCTION();
    FilterExpressionValue value{};
    switch (type_) {
    case FILTER_NODE_STRING:
        *resolvedType = FILTER_NODE_STRING;
        // The text is not copied: the pointer refers to this node's own buffer and must not be
        // used after the node is destroyed or its text replaced.
        value.text = text_.get();
        return value;
    case FILTER_NODE_INTEGER:
        *resolvedType = FILTER_NODE_INTEGER;
        value.integer = integer_;
        return value;
    case FILTER_NODE_DOUBLE:
        *resolvedType = FILTER_NODE_DOUBLE;
        value.real = real_;
        return value;
    case FILTER_NODE_FUNCTION:
        // The name is matched exactly, including case. The count comes from the caller, not from
        // the row: with rowCount 8, "RowCount() GT 5" compares 8 with 5 and is true.
        if (text_ && strcmp(text_.get(), "RowCount") == 0) {
            *resolvedType = FILTER_NODE_INTEGER;
            value.integer = rowCount;
            TRC1(TRC1_DETAIL, "Function %s resolved to %lld", text_.get(), static_cast<long long>(value.integer));
        } else {
            *resolvedType = FILTER_NODE_STRING;
            // A null text makes the comparison fail whatever stands opposite: against a string
            // compare rejects the null, against a number the types differ.
            value.text = nullptr;
            TRC1(TRC1_ERROR, "Unknown function %s", text_ ? text_.get() : "");
        }
        return value;
    case FILTER_NODE_METRIC:
        break;
    default:
        // Operators are not operands: the comparison reports the unknown type.
        *resolvedType = type_;
        value.integer = 0;
        return value;
    }

    const char *name = text_ ? text_.get() : "";
    // A null row is treated like a row without the cell.
    const ResultMetric *cell = row ? row->getMetric(name) : nullptr;
    if (!cell) {
        const char *instance = row && row->getInstanceName() ? row->getInstanceName() : "";
        TRC1(TRC1_ERROR, "ERROR: metric %s not found in result instance %s", name, instance);
        *resolvedType = FILTER_NODE_STRING;
        value.text = nullptr;
        return value;
    }
    // Cell kinds are folded into the three kinds a literal can have. Integers of either width
    // become FILTER_NODE_INTEGER, so a 32-bit cell and a 64-bit cell both compare with the literal
    // 5.
    if (cell->isString() || cell->isUTF8String()) {
        *resolvedType = FILTER_NODE_STRING;
        if (cell->isString()) {
            value.text = cell->getStringValue();
        } else {
            const UTF8String *utf8 = cell->getUTF8StringData();
            value.text = utf8 ? utf8->getUTF8Value() : nullptr;
        }
        TRC1(TRC1_DETAIL, "Metric %s resolved to %s", name, value.text ? value.text : "");
    } else if (cell->isNumberDouble()) {
        *resolvedType = FILTER_NODE_DOUBLE;
        value.real = cell->getMetricValueDouble();
        TRC1(TRC1_DETAIL, "Metric %s resolved to %e", name, value.real);
    } else if (cell->isNumberU64() || cell->isNumber64()) {
        *resolvedType = FILTER_NODE_INTEGER;
        value.integer = cell->getMetricValue64();
        TRC1(TRC1_DETAIL, "Metric %s resolved to %lld", name, static_cast<long long>(value.integer));
    } else if (cell->isNumber()) {
        *resolvedType = FILTER_NODE_INTEGER;
        value.integer = cell->getMetricValue();
        TRC1(TRC1_DETAIL, "Metric %s resolved to %lld", name, static_cast<long long>(value.integer));
    } else {
        *resolvedType = FILTER_NODE_METRIC;
        // A cell of no handled kind keeps the type FILTER_NODE_METRIC, which compare rejects
        // either as a mismatch or as an unknown type.
        value.integer = 0;
    }
    return value;
}

// Resolves both children and compares them. errorCode must not be null, and it is written on
// errors only; evaluate guarantees the first and stores OBJECT_ACTIVE beforehand.
bool FilterExpressionNode::compare(const ResultInstance *row, PERF_OBJECT_ERROR_CODE *errorCode,
                                   int32_t rowCount) const {
    TRC1_FUNCTION();
    if (!isOperandNode(first_.get()) || !isOperandNode(second_.get())) {
        TRC1(TRC1_ERROR, "ERROR: comparison operator has a child which is not a metric, constant or function");
        *errorCode = FILTER_SYNTAX_ERROR;
        return false;
    }
    FilterExpressionNodeType leftType = FILTER_NODE_STRING;
    FilterExpressionNodeType rightType = FILTER_NODE_STRING;
    FilterExpressionValue left = first_->resolveToConstant(row, &leftType, rowCount);
    FilterExpressionValue right = second_->resolveToConstant(row, &rightType, rowCount);
    // There is no promotion from integer to double: for a cell holding a double, "Load GT 5" ends
    // here with a syntax error, while "Load GT 5.0" is compared.
    if (leftType != rightType) {
        TRC1(TRC1_ERROR, "ERROR: comparing incompatible types: %d != %d", static_cast<int>(leftType),
             static_cast<int>(rightType));
        *errorCode = FILTER_SYNTAX_ERROR;
        return false;
    }
    switch (leftType) {
    case FILTER_NODE_STRING: {
        // Null marks an operand that could not be resolved, and strcmp must not receive it.
        if (!left.text || !right.text) {
            *errorCode = FILTER_SYNTAX_ERROR;
            return false;
        }
        bool result;
        if (comparisonOp_ == FILTER_EQ) {
            // Texts are compared byte by byte, so case and trailing blanks count.
            result = strcmp(left.text, right.text) == 0;
        } else if (comparisonOp_ == FILTER_NE) {
            result = strcmp(left.text, right.text) != 0;
        } else {
            TRC1(TRC1_ERROR, "Invalid operator %d in string comparison.  Only EQ and NE are supported for strings",
                 static_cast<int>(comparisonOp_));
            return false;
        }
        TRC1(TRC1_DETAIL, "Subexpression \"%s %s %s\" is %s", left.text, comparisonOp_ == FILTER_EQ ? "EQ" : "NE",
             right.text, result ? "TRUE" : "FALSE");
        return result;
    }
    case FILTER_NODE_INTEGER:
        return compareNumbers(left.integer, right.integer, comparisonOp_);
    case FILTER_NODE_DOUBLE:
        return compareNumbers(left.real, right.real, comparisonOp_);
    default:
        TRC1(TRC1_ERROR, "ERROR: Unknown type %d", static_cast<int>(leftType));
        *errorCode = FILTER_SYNTAX_ERROR;
        return false;
    }
}

// AND and OR have no precedence over each other; the chain groups to the right. "A EQ 1 AND B EQ 2
// OR C EQ 3" means A && (B || C), so a row with A 0 and C 3 gives false.
bool FilterExpressionNode::evaluate(const ResultInstance *row, PERF_OBJECT_ERROR_CODE *errorCode,
                                    int32_t rowCount) const {
    TRC1_FUNCTION();
    PERF_OBJECT_ERROR_CODE ignored = OBJECT_ACTIVE;
    // Callers may pass null when they do not need the code; the local variable lets the rest write
    // without testing.
    if (!errorCode) errorCode = &ignored;
    // "c1 AND rest" is c1 && rest and "c1 OR rest" is c1 || rest, so the chain is walked
    // along its second children instead of recursing once per boolean node.
    const FilterExpressionNode *node = this;
    for (;;) {
        *errorCode = OBJECT_ACTIVE;
        if (node->type_ == FILTER_NODE_COMPARISON) return node->compare(row, errorCode, rowCount);
        if (node->type_ != FILTER_NODE_BOOLEAN) {
            TRC1(TRC1_ERROR, "ERROR: Can't evaluate metric or constant");
            *errorCode = FILTER_SYNTAX_ERROR;
            return false;
        }
        // Both children are checked before either is evaluated, so a malformed second child is
        // reported even when the first would decide the result. The check also guarantees that the
        // step to the second child below never reaches null.
        if (!isLogicalNode(node->first_.get()) || !isLogicalNode(node->second_.get())) {
            TRC1(TRC1_ERROR, "ERROR: boolean operator has a non-boolean, non-comparison child");
            *errorCode = FILTER_SYNTAX_ERROR;
            return false;
        }
        // In a parsed tree the first child is a comparison, so this call goes one level deep
        // however long the chain is.
        bool first = node->first_->evaluate(row, errorCode, rowCount);
        if (node->booleanOp_ == FILTER_AND) {
            // A false first operand settles AND, just as a true one settles OR; the rest of the
            // chain is not evaluated for this row. Otherwise the second child alone decides.
            if (!first) return false;
        } else if (first) {
            return true;
        }
        node = node->second_.get();
    }
}

void FilterExpressionNode::traceLine(int depth) const {
    TRC1_FUNCTION();
    constexpr int INDENTED_LEVELS = 32;
    // Two blanks per level up to 32 levels, which keeps lines of a long chain short. Deeper nodes
    // show their level as a number: depth 40 gives 64 blanks and "[40] ". The clamp also turns a
    // negative depth into 0 before the cast to an unsigned size.
    std::string line(static_cast<size_t>(std::clamp(depth, 0, INDENTED_LEVELS)) * 2, ' ');
    if (depth > INDENTED_LEVELS) line += "[" + std::to_string(depth) + "] ";
    char number[64];
    switch (type_) {
    case FILTER_NODE_BOOLEAN:
        line += booleanOp_ == FILTER_AND ? "AND" : "OR";
        break;
    case FILTER_NODE_COMPARISON:
        line += comparisonKeyword(comparisonOp_);
        break;
    case FILTER_NODE_METRIC:
        line += text_ ? text_.get() : "";
        break;
    case FILTER_NODE_STRING:
        line += '\'';
        line += text_ ? text_.get() : "";
        line += '\'';
        break;
    case FILTER_NODE_INTEGER:
        snprintf(number, sizeof number, "%lld", static_cast<long long>(integer_));
        line += number;
        break;
    case FILTER_NODE_DOUBLE:
        snprintf(number, sizeof number, "%e", real_);
        line += number;
        break;
    case FILTER_NODE_FUNCTION:
        line += text_ ? text_.get() : "";
        line += "()";
        break;
    }
    // The line carries filter text: it is an argument, never the format.
    TRC1_Printf(&trc1_fn_, __LINE__, "%s", line.c_str());
}

// Prints a node before its children, with both children one level deeper. "A EQ 1 AND B EQ 2"
// gives AND at level 0, each EQ at 1, and A, 1, B and 2 at level 2.
void FilterExpressionNode::printTree(int depth) const {
    // Same chain walk as evaluate: each second child is one level deeper.
    for (const FilterExpressionNode *node = this; node; node = node->second_.get(), ++depth) {
        node->traceLine(depth);
        if (node->first_) node->first_->printTree(depth + 1);
    }
}

// ---- the filter and its parser ------------------------------------------------------------

FilterExpression::FilterExpression(const char *text) {
    TRC1_SCOPE();
    // A null text is parsed as an empty one, and an empty text has no comparison, so both give an
    // invalid filter.
    const char *cursor = text ? text : "";
    root_ = parse(cursor);
    valid_ = root_ != nullptr;
    if (!valid_) {
        TRC1_Printf(&trc1_fn_, __LINE__, "parse() method returned NULL-- invalid expression.");
    } else if (TRC1_ON(TRC1_DETAIL)) {
        // The tree is walked only when detail tracing is on.
        root_->printTree(0);
    }
}

FilterExpression::~FilterExpression() = default;

// Without a parsed tree or a row the answer is false and errorCode is left as the caller set it.
bool FilterExpression::evaluate(const ResultInstance *row, PERF_OBJECT_ERROR_CODE *errorCode, int32_t rowCount) const {
    if (!root_ || !row) return false;
    return root_->evaluate(row, errorCode, rowCount);
}

void FilterExpression::eatWhitespace(const char *&cursor) {
    while (*cursor && isBlank(*cursor)) ++cursor;
}

// Returns the whole tree or null, never a partial one. "a AND b OR c", with a, b and c standing
// for comparisons, becomes AND(a, OR(b, c)).
FilterExpression::NodePtr FilterExpression::parse(const char *&cursor) {
    TRC1_FUNCTION();
    // comparison [AND|OR comparison]..., read left to right: each boolean operator takes the
    // comparison before it as its first child and becomes the second child of the operator
    // before it, so the tree is the right-recursive chain without a nested parse per operator.
    NodePtr root;
    FilterExpressionNode *lastBoolean = nullptr;
    for (;;) {
        NodePtr comparison = subExpressionParse(cursor);
        if (!comparison) break;
        eatWhitespace(cursor);
        // The one way to succeed is to reach the end of the text right after a complete
        // comparison. A text ending in AND fails on the next pass, when no operand is found.
        if (!*cursor) {
            if (!lastBoolean) return comparison;
            lastBoolean->setSecondChild(std::move(comparison));
            return root;
        }
        NodePtr op = readBooleanOp(cursor);
        if (!op) {
            TRC1(TRC1_ERROR, "ERROR: failed to parse expected boolean operator");
            break;
        }
        op->setFirstChild(std::move(comparison));
        // The plain pointer is taken before op is moved into the tree. The tree owns the node; the
        // pointer just marks where the next comparison or operator is to be attached.
        FilterExpressionNode *added = op.get();
        if (lastBoolean) lastBoolean->setSecondChild(std::move(op));
        else root = std::move(op);
        lastBoolean = added;
    }
    // Reported once for the whole chain, however many operators it had: a long filter text
    // must not flood the trace with one line per operator.  The nodes built go with root.
    if (lastBoolean) TRC1(TRC1_ERROR, "ERROR: right side of boolean expression missing");
    return nullptr;
}

// Reads operand, keyword and operand in that order. On failure the nodes already read are released
// and the cursor is not put back, since parse then gives up the whole text.
FilterExpression::NodePtr FilterExpression::subExpressionParse(const char *&cursor) {
    NodePtr left = readMetricOrConstant(cursor);
    if (!left) return nullptr;
    NodePtr comparison = readCompareOp(cursor);
    if (!comparison) return nullptr;
    NodePtr right = readMetricOrConstant(cursor);
    if (!right) return nullptr;
    comparison->setFirstChild(std::move(left));
    comparison->setSecondChild(std::move(right));
    return comparison;
}

// The first character picks the kind: a quote for a string, a minus or digit for an integer, a
// point for a double, anything else for a metric. Later characters can turn an integer into a
// double or a metric into a function.
FilterExpression::NodePtr FilterExpression::readMetricOrConstant(const char *&cursor) {
    TRC1_FUNCTION();
    eatWhitespace(cursor);
    if (!*cursor) {
        TRC1(TRC1_ERROR, "ERROR: Empty subexpression string");
        return nullptr;
    }

    FilterExpressionNodeType kind;
    if (*cursor == '\'') {
        kind = FILTER_NODE_STRING;
        ++cursor;
        TRC1(TRC1_DETAIL, "Found string constant in subexpression");
    } else if (*cursor == '-' || isDigit(*cursor)) {
        kind = FILTER_NODE_INTEGER;
        TRC1(TRC1_DETAIL, "Found numeric reference in subexpression");
    } else if (*cursor == '.') {
        kind = FILTER_NODE_DOUBLE;
        TRC1(TRC1_DETAIL, "Found double reference in subexpression");
    } else {
        kind = FILTER_NODE_METRIC;
        TRC1(TRC1_DETAIL, "Found metric or function reference in subexpression");
    }

    const char *start = cursor;
    const char *end = cursor;
    const char *textEnd = nullptr; // a function call's name stops before its parenthesis
    if (kind == FILTER_NODE_STRING) {
        // Escapes are read in pairs, so the quote of 'C:\\' closes the constant while the
        // one of 'it\'s' does not.
        while (*end && *end != '\'') {
            if (*end == '\\' && (end[1] == '\\' || end[1] == '\'')) end += 2;
            else ++end;
        }
    } else {
        // Scanning starts at the second character, so the minus of "-5" does not count as a sign
        // inside the number and the literal stays an integer. The token runs to the next blank, so
        // a name or number needs a blank before the keyword that follows.
        for (++end; *end && !isBlank(*end); ++end) {
            // "3.5" becomes a double at the point and "1e3" at the e. The loop condition keeps the
            // NUL away from strchr, which would otherwise match it against the end of the set.
            if (kind == FILTER_NODE_INTEGER && strchr(".-+eE", *end)) {
                kind = FILTER_NODE_DOUBLE;
                TRC1(TRC1_DETAIL, "Found double reference in subexpression");
            } else if (kind == FILTER_NODE_METRIC && *end == '(') {
                kind = FILTER_NODE_FUNCTION;
                textEnd = end;
                TRC1(TRC1_DETAIL, "Found function call in subexpression");
            }
        }
    }
    if (!textEnd) textEnd = end;

    std::string text;
    text.reserve(static_cast<size_t>(textEnd - start));
    for (const char *p = start; p < textEnd; ++p) {
        // Drops the backslash of each escaped pair, following the same pairs as the scan above:
        // 'it\'s' yields it's and 'C:\\' yields C:\. A backslash before any other character is
        // kept.
        if (kind == FILTER_NODE_STRING && *p == '\\' && p + 1 < textEnd && (p[1] == '\\' || p[1] == '\'')) ++p;
        text += *p;
    }
    TRC1(TRC1_DETAIL, "Creating node type = %d value = %s", static_cast<int>(kind), text.c_str());
    auto node = std::make_unique<FilterExpressionNode>(kind, text.c_str());
    // Continues from the end of the token, not of the name: for "RowCount() GT 5" the node holds
    // RowCount and the cursor stands on the blank before GT.
    cursor = end;
    // Steps over the closing quote; testing for it first keeps the cursor from moving beyond the
    // terminating NUL.
    if (kind == FILTER_NODE_STRING && *cursor == '\'') ++cursor;
    return node;
}

// Keywords are matched in upper case only. They all have two letters and differ, so at most one
// table row can match and the order does not affect the result.
FilterExpression::NodePtr FilterExpression::readCompareOp(const char *&cursor) {
    TRC1_FUNCTION();
    eatWhitespace(cursor);
    if (!*cursor) {
        TRC1(TRC1_ERROR, "ERROR: Empty subexpression string");
        return nullptr;
    }
    for (const CompOperEntry *entry = compOperTable; entry->keyword; ++entry) {
        if (strncmp(cursor, entry->keyword, entry->length) == 0) {
            cursor += entry->length;
            TRC1(TRC1_DETAIL, "Creating comparison node operator = %s", entry->keyword);
            return std::make_unique<FilterExpressionNode>(entry->op);
        }
    }
    TRC1(TRC1_ERROR, "ERROR: invalid comparison operator in expression: %s", cursor);
    return nullptr;
}

// Accepts AND or OR in upper case and moves the cursor past it. The node returned has no children
// yet; parse attaches the comparison before it at once and the part after it on a later pass.
FilterExpression::NodePtr FilterExpression::readBooleanOp(const char *&cursor) {
    TRC1_FUNCTION();
    eatWhitespace(cursor);
    if (!*cursor) {
        TRC1(TRC1_ERROR, "ERROR: Empty subexpression string");
        return nullptr;
    }
    if (strncmp(cursor, "AND", 3) == 0) {
        cursor += 3;
        TRC1(TRC1_DETAIL, "Creating boolean node operator = %s", "AND");
        return std::make_unique<FilterExpressionNode>(FILTER_AND);
    }
    if (strncmp(cursor, "OR", 2) == 0) {
        cursor += 2;
        TRC1(TRC1_DETAIL, "Creating boolean node operator = %s", "OR");
        return std::make_unique<FilterExpressionNode>(FILTER_OR);
    }
    TRC1(TRC1_ERROR, "ERROR: invalid boolean operator in expression, expected AND or OR, got: %s", cursor);
    return nullptr;
}
