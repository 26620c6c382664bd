#include "evaluationplan.h"

#include <cstring>
#include <new>
#include <utility>

#include "evaluationtrace.h"
#include "resultinstance.h"

namespace {

// A value of type From read as To, as the getters read it.
template <ExpressionType From, ExpressionType To>
void convertStep(ExpressionValue &result, const ExpressionValue &value, const ExpressionValue &) {
    if constexpr (To == EXPRESSION_TYPE_INT) result.i = Expression::convertToInt(From, value);
    if constexpr (To == EXPRESSION_TYPE_INT64) result.l = Expression::convertToInt64(From, value);
    if constexpr (To == EXPRESSION_TYPE_UINT64) result.u = Expression::convertToUInt64(From, value);
    if constexpr (To == EXPRESSION_TYPE_DOUBLE) result.d = Expression::convertToDouble(From, value);
}

template <ExpressionType From>
ValueStep conversionFrom(ExpressionType to) {
    switch (to) {
    case EXPRESSION_TYPE_INT:
        return convertStep<From, EXPRESSION_TYPE_INT>;
    case EXPRESSION_TYPE_INT64:
        return convertStep<From, EXPRESSION_TYPE_INT64>;
    case EXPRESSION_TYPE_UINT64:
        return convertStep<From, EXPRESSION_TYPE_UINT64>;
    case EXPRESSION_TYPE_DOUBLE:
        return convertStep<From, EXPRESSION_TYPE_DOUBLE>;
    default:
        return nullptr; // a boolean is read only from a boolean
    }
}

ValueStep conversion(ExpressionType from, ExpressionType to) {
    switch (from) {
    case EXPRESSION_TYPE_INT:
        return conversionFrom<EXPRESSION_TYPE_INT>(to);
    case EXPRESSION_TYPE_INT64:
        return conversionFrom<EXPRESSION_TYPE_INT64>(to);
    case EXPRESSION_TYPE_UINT64:
        return conversionFrom<EXPRESSION_TYPE_UINT64>(to);
    case EXPRESSION_TYPE_DOUBLE:
        return conversionFrom<EXPRESSION_TYPE_DOUBLE>(to);
    case EXPRESSION_TYPE_BOOLEAN:
        return conversionFrom<EXPRESSION_TYPE_BOOLEAN>(to);
    default:
        return nullptr;
    }
}

bool isNumber(ExpressionType type) {
    return type == EXPRESSION_TYPE_INT || type == EXPRESSION_TYPE_INT64 || type == EXPRESSION_TYPE_UINT64 ||
           type == EXPRESSION_TYPE_DOUBLE || type == EXPRESSION_TYPE_BOOLEAN;
}

} // namespace

std::unique_ptr<EvaluationPlan> EvaluationPlan::build(Expression &root) {
    try {
        auto plan = std::unique_ptr<EvaluationPlan>(new EvaluationPlan());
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
                while (lookup < count) {
                    const char *known = plan->lookups_[static_cast<size_t>(lookup)].node->getName();
                    if (strcmp(known ? known : "", name) == 0) break;
                    ++lookup;
                }
                if (lookup == count) plan->lookups_.push_back({attribute, name, EXPRESSION_TYPE_UNSET});
                entry.left = lookup;
            } else if (node->getClass() != EXPRESSION_CLASS_NUMBER && node->getClass() != EXPRESSION_CLASS_STRING) {
                return nullptr; // a call or a conditional
            }
            done.push_back(static_cast<int32_t>(plan->entries_.size()));
            plan->entries_.push_back(entry);
        }
        if (!hasOperator) return nullptr;
        plan->types_.resize(plan->entries_.size());
        plan->holders_.resize(plan->entries_.size());
        plan->rules_.resize(plan->entries_.size());
        plan->steps_.reserve(plan->entries_.size());
        plan->valueSteps_.reserve(plan->entries_.size() * 3);
        plan->values_.reserve(plan->entries_.size() * 2);
        return plan;
    } catch (const std::bad_alloc &) {
        return nullptr; // the tree is walked
    }
}

const ExpressionValue *EvaluationPlan::operandValue(size_t index, ExpressionType type) {
    const Expression *holder = holders_[index];
    const ExpressionType from = types_[index];
    if (from == type) return &holder->value_;
    const ValueStep convert = conversion(from, type);
    if (!convert || values_.size() == values_.capacity()) return nullptr;
    values_.emplace_back();
    ExpressionValue *converted = &values_.back();
    if (entries_[index].kind == Kind::LITERAL)
        convert(*converted, holder->value_, holder->value_); // a literal keeps its value
    else
        valueSteps_.push_back({convert, converted, &holder->value_, &holder->value_});
    return converted;
}

bool EvaluationPlan::choose() {
    chosen_ = true;
    usable_ = false;
    bare_ = false;
    steps_.clear();
    valueSteps_.clear();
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
            if (!rule.step) return false;
            steps_.push_back({rule.step, entry.node, holders_[left], holders_[right]});
            holders_[i] = entry.node;
            types_[i] = rule.result;
            break;
        }
        }
    }
    usable_ = true;

    // Without texts, the same steps on bare values.
    for (size_t i = 0; i < entries_.size(); ++i)
        if (!isNumber(types_[i])) return true;
    for (size_t i = 0; i < entries_.size(); ++i) {
        const Entry &entry = entries_[i];
        if (entry.kind != Kind::BINARY && entry.kind != Kind::UNARY) continue;
        const OperatorRule &rule = rules_[i];
        const ExpressionValue *leftValue = operandValue(static_cast<size_t>(entry.left), rule.operands);
        const ExpressionValue *rightValue = operandValue(static_cast<size_t>(entry.right), rule.operands);
        if (!rule.valueStep || !leftValue || !rightValue) {
            valueSteps_.clear();
            return true;
        }
        entry.node->setType(rule.result);
        valueSteps_.push_back({rule.valueStep, &entry.node->value_, leftValue, rightValue});
    }
    bare_ = true;
    return true;
}

bool EvaluationPlan::run(Metric *metric, ResultInstance *row, void *, ExpressionData *) {
    // The walk traces every node's value (and may leave other types in the nodes).
    if (((leafEvaluationTrace.flags | operatorEvaluationTrace.flags) & TRC1_DETAIL) != 0u) {
        chosen_ = false;
        return false;
    }
    bool sameTypes = chosen_;
    for (const Lookup &lookup : lookups_) {
        lookup.node->loadCell(metric, row ? row->getMetric(lookup.name) : nullptr);
        sameTypes = sameTypes && lookup.node->getType() == lookup.type;
    }
    if (!sameTypes) choose();
    if (!usable_) return false;
    if (bare_) {
        for (const ValueStepEntry &step : valueSteps_) step.step(*step.result, *step.left, *step.right);
        return true;
    }
    for (const Step &step : steps_) step.step(*step.node, *step.left, *step.right);
    return true;
}
