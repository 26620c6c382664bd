/*
 * The evaluation plan of a tree of operators and leaves: the same computation as the
 * node-by-node walk, laid out flat.  A pass reads each attribute the tree names once
 * (nodes with the same name share the first one's value), then runs the operators' steps
 * in post-order, each from its operands' values into its own node.  The steps are those
 * the operators' rules give for the operand types, so the values, types and results are
 * the walk's.
 *
 * Cells are found by their place in the row: the plan keeps the names of the row's collected
 * cells up to the last one it reads, and a row whose cells carry the same names (the same
 * texts, as the attributes' definitions lend them to their cells) in the same places, and whose
 * cells read still carry their attributes' names, gives each attribute the cell at the place
 * found for the first such row.  Any other row, and every row when an attribute has no
 * collected cell, is looked up by name, so every attribute gets the first cell of its name as
 * the row's look-up gives it.
 *
 * The steps are chosen for the types the attributes had in the pass that chose them; a pass
 * whose attributes have other types chooses again.  When no value is a text, the steps run
 * on the nodes' bare values: each node's type is set when the steps are chosen, operands
 * are converted to the operator's type by the getters' conversions (a literal once, when
 * chosen), and a program of value operations (operators.h), ended by an end operation, stores
 * every step's result into its node's value.  After a pass whose cells were numbers of a
 * layout found, the next passes, while the trace configuration is the one that pass found
 * without the detail trace, only check the layout, copy each cell's 8 bytes into its attribute
 * node and run the program, all in the root's calculate.  Where a rule has no step for the
 * types (an operator that reports an error and takes its default), and whenever the detail
 * trace is on, the tree is walked node by node, which traces and reports as it always does.
 * Calls and conditionals are not planned: a tree that has one is always walked.
 */
#ifndef AGENT_EXPR_EVALUATIONPLAN_H
#define AGENT_EXPR_EVALUATIONPLAN_H

#include <bit>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "evaluationtrace.h"
#include "expression.h"
#include "operators.h"
#include "resultinstance.h"
#include "resultmetric.h"

class EvaluationPlan {
public:
    // The plan of the tree under root; null when the tree has a node the plan does not run
    // (a call, a conditional, a missing operand) or no operator at all.
    static std::unique_ptr<EvaluationPlan> build(Expression &root);

    // The root's calculate runs the common pass itself (operators.cpp): while the trace
    // configuration is the one that the last pass, which read by place, found without the detail
    // trace, it reads the cells by place and runs the program, calling nothing else (it would
    // trace nothing, and its scope would refresh nothing).  True when the cells are read.
    bool readsByPlace(const ResultInstance *row) {
        return __atomic_load_n(&TRC1_Generation, __ATOMIC_ACQUIRE) == quietGeneration_ && readByPlace(row);
    }
    const ValueOperation *program() const { return program_.data(); }
    // Any other pass, in its own evaluation scope, then the walk when the plan cannot run.
    __attribute__((noinline)) void evaluateSlowly(Metric *metric, ResultInstance *row, void *storage,
                                                  ExpressionData *data);

private:
    enum class Kind : uint8_t { LITERAL, ATTRIBUTE, BINARY, UNARY };
    // A node in post-order; operands are indices of earlier entries.
    struct Entry {
        Kind kind;
        Expression *node;
        int32_t left;  // BINARY, UNARY: the operand's entry; ATTRIBUTE: the lookup
        int32_t right; // BINARY: the right operand's entry; UNARY: the operand's again
    };
    // One distinct attribute name: the node that reads it, the name, its type when chosen,
    // and the cell of this pass.
    struct Lookup {
        AttributeExpression *node;
        const char *name; // the node's own (never null)
        ExpressionType type;
        const ResultMetric *cell; // the last pass's by name
    };
    struct Step {
        OperatorStep step;
        Expression *node;
        const Expression *left;
        const Expression *right;
    };
    // A collected cell of the row layout that a lookup reads: how many cells stand before it
    // since the one read before (their names in skipped_), the cell's name and kind, the
    // attribute's name and its length, and the attribute node's value.
    struct Place {
        uint32_t skip;
        int32_t kind;
        const char *name;
        const char *attribute;
        size_t length;
        ExpressionValue *value;
    };

    // The operand of entry index read as type, for a step on bare values: the holder's
    // value, a converted literal, or a conversion step's result.  Null when the type
    // has no conversion.
    const ExpressionValue *operandValue(size_t index, ExpressionType type);
    // Chooses the steps for the attribute types of this pass; false when a rule has none.
    bool choose();
    // Finds every lookup's cell by name, and the row's layout up to the last of them.
    void findByName(const ResultInstance *row);
    // Reads the cells into the attribute nodes when the row has the layout kept and its cells
    // are numbers of the kinds the steps were chosen for; false otherwise (the result untouched).
    inline bool readByPlace(const ResultInstance *row);
    // A pass that looks every attribute up by name (and chooses the steps again when their
    // types changed); false when the tree must be walked.  Inside the root's evaluation scope.
    bool runByName(Metric *metric, ResultInstance *row);
    // A cell's name against an attribute's of length bytes.
    static bool sameText(const char *name, const char *attribute, size_t length);

    OperatorExpression *root_ = nullptr;

    std::vector<Entry> entries_;
    std::vector<Lookup> lookups_;
    std::vector<Step> steps_;
    // The pass on bare values: the program over the nodes' values, the converted literals and
    // the conversion results (values_).  Reserved when built: choosing never allocates, and
    // the values never move.
    std::vector<ValueOperation> program_;
    std::vector<ExpressionValue> values_;
    // Per entry while choosing: the type of its value and the node that holds it.
    std::vector<ExpressionType> types_;
    std::vector<const Expression *> holders_;
    std::vector<OperatorRule> rules_; // of the operator entries
    // The row layout up to the last cell a lookup reads: the cells read, and the names of the
    // others in order.  Known only when every lookup found a collected cell.
    std::vector<Place> layout_;
    std::vector<const char *> skipped_;
    bool layoutKnown_ = false;
    bool chosen_ = false; // the steps belong to the lookups' types
    bool usable_ = false; // every rule had a step for them
    bool bare_ = false;   // the program runs
    // The layout is known, every lookup read a number cell and the program runs: the next
    // pass reads the cells by place.
    bool byPlace_ = false;
    // While byPlace_: the trace configuration (its generation) whose flags the last pass found
    // without the detail trace in both descriptors; else 0, which no configuration has.
    unsigned quietGeneration_ = 0;
};

// Each byte of the name is read only after the one before matched a byte of the attribute's
// that is not its end.
inline bool EvaluationPlan::sameText(const char *name, const char *attribute, size_t length) {
    for (size_t i = 0; i < length; ++i)
        if (name[i] != attribute[i]) return false;
    return name[length] == '\0';
}

bool EvaluationPlan::readByPlace(const ResultInstance *row) {
    // Every cell up to the last one read must carry the name it had, and every cell read must
    // still carry its attribute's name and be a number of the kind the steps were chosen for:
    // its 8 bytes are then the value of the attribute's type (a 32-bit cell keeps its value in
    // the low half, which is the int of a value).
    static_assert(std::endian::native == std::endian::little, "an int value is the low half of the 8 bytes");
    if (!row) return layout_.empty(); // a formula of literals
    const ResultMetric *cell = row->getFirstMetric();
    const char *const *skipped = skipped_.data();
    for (const Place *place = layout_.data(), *end = place + layout_.size(); place != end; ++place) {
        for (uint32_t n = place->skip; n != 0; --n, ++skipped) {
            if (!cell || cell->getPortrexMetricName() != *skipped) return false;
            cell = static_cast<const ResultMetric *>(cell->getNextElement());
        }
        if (!cell || cell->getPortrexMetricName() != place->name || cell->getValueKind() != place->kind ||
            !sameText(place->name, place->attribute, place->length))
            return false;
        place->value->u = cell->getMetricValueU64();
        cell = static_cast<const ResultMetric *>(cell->getNextElement());
    }
    return true;
}

#endif
