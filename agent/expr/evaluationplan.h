/*
 * The evaluation plan of a tree of operators and leaves: the same computation as the
 * node-by-node walk, laid out flat.  A pass reads each attribute the tree names once
 * (nodes with the same name share the first one's value) through the row's look-up by
 * name, then runs the operators' steps
 * in post-order, each from its operands' values into its own node.  The steps are those
 * the operators' rules give for the operand types, so the values, types and results are
 * the walk's.
 *
 * The steps are chosen for the types the attributes had in the pass that chose them; a pass
 * whose attributes have other types chooses again.  When no value is a text, the steps run
 * on the nodes' bare values: each node's type is set when the steps are chosen, operands
 * are converted to the operator's type by the getters' conversions (a literal once, when
 * chosen), and every step stores its result into its node's value.  Where a rule has no step for the
 * types (an operator that reports an error and takes its default), and whenever the detail
 * trace is on, the pass returns false and the tree is walked node by node, which traces
 * and reports as it always does.  Calls and conditionals are not planned: a tree that has
 * one is always walked.
 */
#ifndef AGENT_EXPR_EVALUATIONPLAN_H
#define AGENT_EXPR_EVALUATIONPLAN_H

#include <cstdint>
#include <memory>
#include <vector>

#include "expression.h"

class EvaluationPlan {
public:
    // The plan of the tree under root; null when the tree has a node the plan does not run
    // (a call, a conditional, a missing operand) or no operator at all.
    static std::unique_ptr<EvaluationPlan> build(Expression &root);

    // One pass: true when the root holds the result; false when the tree must be walked.
    // Runs inside the root's evaluation scope.
    bool run(Metric *metric, ResultInstance *row, void *storage, ExpressionData *data);

private:
    enum class Kind : uint8_t { LITERAL, ATTRIBUTE, BINARY, UNARY };
    // A node in post-order; operands are indices of earlier entries.
    struct Entry {
        Kind kind;
        Expression *node;
        int32_t left;  // BINARY, UNARY: the operand's entry; ATTRIBUTE: the lookup
        int32_t right; // BINARY: the right operand's entry; UNARY: the operand's again
    };
    // One distinct attribute name: the node that reads it, the name, and its type when chosen.
    struct Lookup {
        AttributeExpression *node;
        const char *name; // the node's own (never null)
        ExpressionType type;
    };
    struct Step {
        OperatorStep step;
        Expression *node;
        const Expression *left;
        const Expression *right;
    };
    struct ValueStepEntry {
        ValueStep step;
        ExpressionValue *result;
        const ExpressionValue *left;
        const ExpressionValue *right;
    };
    // The operand of entry index read as type, for a step on bare values: the holder's
    // value, a converted literal, or a conversion step's result.  Null when the type
    // has no conversion.
    const ExpressionValue *operandValue(size_t index, ExpressionType type);

    // Chooses the steps for the attribute types of this pass; false when a rule has none.
    bool choose();

    std::vector<Entry> entries_;
    std::vector<Lookup> lookups_;
    std::vector<Step> steps_;
    std::vector<ValueStepEntry> valueSteps_;
    // Converted literals and conversion results; reserved when built, so never moved.
    std::vector<ExpressionValue> values_;
    // Per entry while choosing: the type of its value and the node that holds it.
    std::vector<ExpressionType> types_;
    std::vector<const Expression *> holders_;
    std::vector<OperatorRule> rules_; // of the operator entries
    bool chosen_ = false; // the steps belong to the lookups' types
    bool usable_ = false; // every rule had a step for them
    bool bare_ = false;   // the value steps run
};

#endif
