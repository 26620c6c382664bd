/*
 * Lays an expression tree out as flat arrays once and then evaluates it by running over them. A
 * pass finds the cells, loads the attribute nodes and chooses operator steps again only when an
 * attribute's type has changed; results land in the tree's own nodes, so the root holds the
 * outcome just as after a walk. The state flags build on each other: chosen_ ties the steps to the
 * types, usable_ lets them run, bare_ replaces them by the value program, and byPlace_ lets the
 * next pass skip the look-up by name. Code that leaves other types in the nodes has to clear them,
 * as the traced walk does.
 */
#include "evaluationplan.h"

#include <algorithm>
#include <cstring>
#include <new>
#include <utility>

#include "evaluationtrace.h"
#include "resultinstance.h"
#include "resultmetric.h"

namespace {

// Booleans count as numbers because the conversions read them as 0 or 1; a text, a list or an
// unset value keeps the plan off bare values.
bool isNumber(ExpressionType type) {
    return type == EXPRESSION_TYPE_INT || type == EXPRESSION_TYPE_INT64 || type == EXPRESSION_TYPE_UINT64 ||
           type == EXPRESSION_TYPE_DOUBLE || type == EXPRESSION_TYPE_BOOLEAN;
}

// Only these kinds let the next pass copy a cell's 8 bytes straight into the attribute's value;
// any other kind keeps the plan loading by name.
bool isNumberCell(const ResultMetric *cell) {
    switch (cell->getValueKind()) {
    case RESULT_METRIC_INT32:
    case RESULT_METRIC_INT64:
    case RESULT_METRIC_UINT64:
    case RESULT_METRIC_DOUBLE:
        return true;
    default:
        return false;
    }
}

// The flags of both descriptors (another thread may be refreshing them).
unsigned detailTraceFlags() {
    // The flags are joined, so the detail trace on either descriptor is enough to send the pass to
    // the walk.
    return __atomic_load_n(&leafEvaluationTrace.flags, __ATOMIC_RELAXED) |
           __atomic_load_n(&operatorEvaluationTrace.flags, __ATOMIC_RELAXED);
}

const ResultMetric *nextCell(const ResultMetric *cell) {
    return static_cast<const ResultMetric *>(cell->getNextElement());
}

} // namespace

std::unique_ptr<EvaluationPlan> EvaluationPlan::build(Expression &root) {
    auto *top = dynamic_cast<OperatorExpression *>(&root);
    if (!top) return nullptr; // a leaf, a call or a conditional
    try {
        auto plan = std::unique_ptr<EvaluationPlan>(new EvaluationPlan());
        plan->root_ = top;
        // Post-order without recursion: a node is entered after its operands.
        struct Pending {
            Expression *node;
            bool expanded;
        };
        std::vector<Pending> pending{{&root, false}};
        std::vector<int32_t> done; // entry indices of finished operands, in order
        bool hasOperator = false;
        while (!pending.empty()) {
            Pending top = pending.back();
            pending.pop_back();
            Expression *node = top.node;
            if (!node) return nullptr;
            auto *binary = dynamic_cast<BinaryExpression *>(node);
            auto *unary = binary ? nullptr : dynamic_cast<UnaryExpression *>(node);
            if ((binary || unary) && !top.expanded) {
                // The node goes back under its operands, and the left one is pushed last so that
                // it finishes first. For a - b * c the entries come out as a, b, c, *, -.
                pending.push_back({node, true});
                if (binary) {
                    pending.push_back({binary->getRight(), false});
                    pending.push_back({binary->getLeft(), false});
                } else {
                    pending.push_back({unary->getOperand(), false});
                }
                continue;
            }
            Entry entry{Kind::LITERAL, node, -1, -1};
            if (binary) {
                entry.kind = Kind::BINARY;
                // The right operand finished last, so it is on top. In a - b * c the * (entry 3)
                // takes right 2 and left 1, and the - then takes right 3 and left 0.
                entry.right = done.back();
                done.pop_back();
                entry.left = done.back();
                done.pop_back();
                hasOperator = true;
            } else if (unary) {
                entry.kind = Kind::UNARY;
                entry.left = done.back();
                entry.right = entry.left; // a one-operand step reads its operand twice
                done.pop_back();
                hasOperator = true;
            } else if (auto *attribute = dynamic_cast<AttributeExpression *>(node)) {
                entry.kind = Kind::ATTRIBUTE;
                const char *name = attribute->getName() ? attribute->getName() : "";
                int32_t lookup = 0;
                const auto count = static_cast<int32_t>(plan->lookups_.size());
                // Nodes of the same name share one lookup: a + a makes two ATTRIBUTE entries, both
                // with lookup 0, and the cell is loaded once, into the first node.
                while (lookup < count) {
                    const char *known = plan->lookups_[static_cast<size_t>(lookup)].node->getName();
                    if (strcmp(known ? known : "", name) == 0) break;
                    ++lookup;
                }
                if (lookup == count)
                    plan->lookups_.push_back({attribute, name, EXPRESSION_TYPE_UNSET, nullptr});
                entry.left = lookup;
            } else if (node->getClass() != EXPRESSION_CLASS_NUMBER && node->getClass() != EXPRESSION_CLASS_STRING) {
                return nullptr; // a call or a conditional
            }
            done.push_back(static_cast<int32_t>(plan->entries_.size()));
            plan->entries_.push_back(entry);
        }
        if (!hasOperator) return nullptr;
        // Types, holders and rules are written by entry index, so they get their full size here;
        // the other arrays are appended to and only reserve room. For a + b, with 3 entries, that
        // is 10 operations and 6 values.
        plan->types_.resize(plan->entries_.size());
        plan->holders_.resize(plan->entries_.size());
        plan->rules_.resize(plan->entries_.size());
        plan->steps_.reserve(plan->entries_.size());
        // Every operator adds at most a conversion of each operand and itself; the end.
        plan->program_.reserve(plan->entries_.size() * 3 + 1);
        plan->values_.reserve(plan->entries_.size() * 2);
        return plan;
    } catch (const std::bad_alloc &) {
        return nullptr; // the tree is walked
    }
}

const ExpressionValue *EvaluationPlan::operandValue(size_t index, ExpressionType type) {
    const Expression *holder = holders_[index];
    const ExpressionType from = types_[index];
    // No conversion is needed, so the operation reads the holder's value in place and sees
    // whatever a later pass loads there.
    if (from == type) return &holder->value_;
    const OperatorRule convert = valueConversion(from, type);
    // A full values_ is refused like a missing conversion: growing it would move values that
    // operations already point to.
    if (!convert.valueStep || convert.code == 0 || values_.size() == values_.capacity()) return nullptr;
    values_.emplace_back();
    ExpressionValue *converted = &values_.back();
    // Where the rule wants doubles, a literal 2 becomes 2.0 here, once; an attribute or a computed
    // value gets an operation that converts it again in each pass.
    if (entries_[index].kind == Kind::LITERAL)
        convert.valueStep(*converted, holder->value_, holder->value_); // a literal keeps its value
    else
        program_.push_back({convert.code, converted, &holder->value_, &holder->value_});
    return converted;
}

bool EvaluationPlan::choose() {
    // Set even when a rule then has no step: the same types would fail again, so runByName does
    // not choose anew until a type changes.
    chosen_ = true;
    usable_ = false;
    bare_ = false;
    steps_.clear();
    program_.clear();
    values_.clear();
    for (Lookup &lookup : lookups_) lookup.type = lookup.node->getType();
    for (size_t i = 0; i < entries_.size(); ++i) {
        const Entry &entry = entries_[i];
        switch (entry.kind) {
        case Kind::LITERAL:
            holders_[i] = entry.node;
            types_[i] = entry.node->getType();
            break;
        case Kind::ATTRIBUTE:
            // The holder is the lookup's node, not this entry's own, because a planned pass loads
            // only the first node of each name.
            holders_[i] = lookups_[static_cast<size_t>(entry.left)].node;
            types_[i] = holders_[i]->getType();
            break;
        case Kind::BINARY:
        case Kind::UNARY: {
            const auto left = static_cast<size_t>(entry.left);
            const auto right = static_cast<size_t>(entry.right);
            OperatorRule &rule = rules_[i];
            rule = entry.kind == Kind::BINARY
                       ? static_cast<const BinaryExpression *>(entry.node)->rule(types_[left], types_[right])
                       : static_cast<const UnaryExpression *>(entry.node)->rule(types_[left]);
            // Steps gathered so far stay in steps_, but usable_ is still false, so none of them is
            // run.
            if (!rule.step) return false;
            steps_.push_back({rule.step, entry.node, holders_[left], holders_[right]});
            holders_[i] = entry.node;
            types_[i] = rule.result;
            break;
        }
        }
    }
    // From here on the types can be evaluated; failing to build the value program only leaves
    // bare_ false, and the pass runs steps_ instead.
    usable_ = true;

    // Without texts, the same steps on bare values.
    for (size_t i = 0; i < entries_.size(); ++i)
        if (!isNumber(types_[i])) return true;
    for (size_t i = 0; i < entries_.size(); ++i) {
        const Entry &entry = entries_[i];
        if (entry.kind != Kind::BINARY && entry.kind != Kind::UNARY) continue;
        const OperatorRule &rule = rules_[i];
        // Both operands are resolved before the operator's own operation is appended, because each
        // may append a conversion that has to run first. A unary operator reuses the one pointer,
        // which saves a second conversion.
        const ExpressionValue *left = operandValue(static_cast<size_t>(entry.left), rule.operands);
        const ExpressionValue *right =
            entry.kind == Kind::UNARY ? left : operandValue(static_cast<size_t>(entry.right), rule.operands);
        if (!rule.valueStep || rule.code == 0 || !left || !right) {
            program_.clear();
            return true;
        }
        // The program stores values, not types, so the node gets its result type here and must
        // keep it for as long as these steps stay chosen.
        entry.node->setType(rule.result);
        program_.push_back({rule.code, &entry.node->value_, left, right});
    }
    program_.push_back({VALUE_PROGRAM_END, nullptr, nullptr, nullptr});
    bare_ = true;
    return true;
}

void EvaluationPlan::findByName(const ResultInstance *row) {
    // Cleared first, so that running out of memory halfway leaves the layout unknown and rows are
    // looked up by name.
    layoutKnown_ = false;
    for (Lookup &lookup : lookups_) lookup.cell = row ? row->getMetric(lookup.name) : nullptr;
    layout_.clear();
    skipped_.clear();
    if (!row) {
        // Without a row only a formula of literals knows what it reads.
        layoutKnown_ = lookups_.empty();
        return;
    }
    try {
        // The collected cells up to the last one a lookup reads (each reads another: their
        // names differ).
        uint32_t skip = 0;
        for (const ResultMetric *cell = row->getFirstMetric(); cell && layout_.size() < lookups_.size();
             cell = nextCell(cell)) {
            const Lookup *reader = nullptr;
            for (const Lookup &lookup : lookups_)
                if (lookup.cell == cell) reader = &lookup;
            // With cells A, B, C, D and lookups of B and D, B is stored with skip 1 and D with
            // skip 1, while skipped_ holds A and C.
            if (!reader) {
                skipped_.push_back(cell->getPortrexMetricName());
                ++skip;
                continue;
            }
            layout_.push_back({skip, cell->getValueKind(), cell->getPortrexMetricName(), reader->name,
                               strlen(reader->name), &static_cast<Expression *>(reader->node)->value_});
            skip = 0;
        }
        // A lookup without a collected cell (a derived one, or none) needs every name of
        // the row: the row is then looked up by name each time.
        layoutKnown_ = layout_.size() == lookups_.size();
    } catch (const std::bad_alloc &) {
        layoutKnown_ = false;
    }
}

bool EvaluationPlan::runByName(Metric *metric, ResultInstance *row) {
    byPlace_ = false;
    findByName(row);
    bool sameTypes = chosen_;
    for (const Lookup &lookup : lookups_) {
        // Every lookup is loaded even after one type has differed, because choose reads the types
        // of them all.
        lookup.node->loadCell(metric, lookup.cell);
        sameTypes = sameTypes && lookup.node->getType() == lookup.type;
    }
    if (!sameTypes) choose();
    if (!usable_) return false;
    if (bare_) {
        // The next pass reads by place when every lookup read a number cell of the layout.
        bool numbers = layoutKnown_;
        for (const Lookup &lookup : lookups_) numbers = numbers && lookup.cell && isNumberCell(lookup.cell);
        byPlace_ = numbers;
        runValueProgram(program_.data());
        return true;
    }
    // Post-order guarantees that each operand's node has its value before the step that reads it.
    for (const Step &step : steps_) step.step(*step.node, *step.left, *step.right);
    return true;
}

void EvaluationPlan::evaluateSlowly(Metric *metric, ResultInstance *row, void *storage, ExpressionData *data) {
    bool planned;
    {
        const EvaluationScope scope;
        // Zero makes readsByPlace fail, so the root keeps coming here until a pass ends with all
        // the conditions met.
        quietGeneration_ = 0;
        // The walk traces every node's value (and may leave other types in the nodes).
        if ((detailTraceFlags() & TRC1_DETAIL) != 0u) {
            // The steps and node types no longer belong together after the walk, so the next
            // untraced pass loads by name and chooses again.
            chosen_ = false;
            bare_ = false;
            byPlace_ = false;
            planned = false;
        } else {
            // A row that fails partway may already have overwritten some attribute values;
            // runByName repairs that by loading every lookup again.
            if (byPlace_ && readByPlace(row)) {
                runValueProgram(program_.data());
                planned = true;
            } else {
                planned = runByName(metric, row);
            }
            // Both descriptors hold the flags of one configuration, without the detail trace:
            // while it stays the facility's, a pass's scope would find the same.
            const unsigned generation = __atomic_load_n(&operatorEvaluationTrace.generation, __ATOMIC_ACQUIRE);
            // readsByPlace compares a single generation, so one is kept only when both descriptors
            // hold the same.
            if (byPlace_ && generation == __atomic_load_n(&leafEvaluationTrace.generation, __ATOMIC_ACQUIRE))
                quietGeneration_ = generation;
        }
    }
    // The scope above has closed by now, so the walk starts at the nesting depth this call was
    // entered with.
    if (!planned) root_->walk(metric, row, storage, data);
}
