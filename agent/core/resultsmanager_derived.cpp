// Derived attributes and the group filter of ResultsManager.
//
// A derived attribute is a formula of the expression language or a two-operand definition;
// its cell joins the row's derived cells in definition order, so a later formula may read an
// earlier derived value.  The group filter is a "SQL-like" FilterExpression or a "C-like"
// expression tree; filter errors never reject a row.
#include "resultsmanager.h"

#include "expression.h"
#include "filterexpression.h"
#include "metric.h"
#include "numconv.h"
#include "resultinstance.h"
#include "resultmetric.h"
#include "returncode.h"
#include "utf8string.h"
#include "ywn.h"
#include "zrbstring.h"

#include <cstring>
#include <memory>

namespace {

// Operand kinds of a two-operand computation.
enum OperandKind { KIND_INT = 0, KIND_STRING = 1, KIND_UTF8 = 2, KIND_INT64 = 3, KIND_DOUBLE = 4, KIND_UNSET = -1 };

// A missing cell maps to int, so a computation whose attribute is absent still runs and still
// yields a cell. Unsigned 64-bit values share the signed 64-bit kind; there is no unsigned
// computation here.
int mapMetricType(const ResultMetric *cell) {
    if (!cell) return KIND_INT;
    if (cell->isString()) return KIND_STRING;
    if (cell->isUTF8String()) return KIND_UTF8;
    if (cell->isNumber64() || cell->isNumberU64()) return KIND_INT64;
    if (cell->isNumberDouble()) return KIND_DOUBLE;
    return KIND_INT;
}

// Low 32 bits of the wider integers; doubles through the one conversion rule.
int32_t getIntValue(const ResultMetric *cell) {
    if (cell->isNumber()) return cell->getMetricValue();
    if (cell->isNumber64()) return static_cast<int32_t>(static_cast<uint32_t>(cell->getMetricValue64()));
    if (cell->isNumberU64()) return static_cast<int32_t>(static_cast<uint32_t>(cell->getMetricValueU64()));
    if (cell->isNumberDouble()) return doubleToInt32(cell->getMetricValueDouble());
    // Reached for text cells: when the first operand is an int and the second a string, the kind
    // stays int and the text counts as 0.
    return 0;
}

// An unsigned value above the signed maximum keeps its bits and turns negative, for example 2^64-1
// becomes -1. Sums, differences and products keep the right low 64 bits; division and percentages
// see the negative number.
int64_t getIntValue64(const ResultMetric *cell) {
    if (cell->isNumber()) return cell->getMetricValue();
    if (cell->isNumber64()) return cell->getMetricValue64();
    if (cell->isNumberU64()) return static_cast<int64_t>(cell->getMetricValueU64());
    if (cell->isNumberDouble()) return doubleToInt64(cell->getMetricValueDouble());
    return 0;
}

// 64-bit integers beyond 2^53 may be rounded here, since a double holds no more than 53
// significant bits.
double getDoubleValue(const ResultMetric *cell) {
    if (cell->isNumber()) return cell->getMetricValue();
    if (cell->isNumber64()) return static_cast<double>(cell->getMetricValue64());
    if (cell->isNumberU64()) return static_cast<double>(cell->getMetricValueU64());
    if (cell->isNumberDouble()) return cell->getMetricValueDouble();
    return 0.0;
}

// Two's-complement arithmetic without undefined behaviour: computed unsigned.
template <typename S, typename U> S integerResult(S a, S b, char op) {
    // The wrap is defined for unsigned types: for 32 bits, 2147483647 + 1 gives -2147483648.
    // Division stays signed, because an unsigned quotient would be wrong for negative operands.
    switch (op) {
    case '+': return static_cast<S>(static_cast<U>(a) + static_cast<U>(b));
    case '-': return static_cast<S>(static_cast<U>(a) - static_cast<U>(b));
    case '*': return static_cast<S>(static_cast<U>(a) * static_cast<U>(b));
    case '/':
        // A zero divisor gives 0 instead of a trap, the same rule integerPercent and the double
        // case follow.
        if (b == 0) return 0;
        if (b == -1) return static_cast<S>(U{0} - static_cast<U>(a)); // the most negative value / -1 wraps
        return a / b;
    default: break;
    }
    return 0;
}

// a as a percentage of b: truncated, plus one when the fraction exceeds .5; 0 when b is 0.
template <typename S> S integerPercent(S a, S b, S (*toInteger)(double)) {
    if (b == 0) return 0;
    // The product is formed in double because a * 100 could overflow the integer type.
    double p = static_cast<double>(a) * 100.0 / static_cast<double>(b);
    S whole = toInteger(p);
    // 2 of 3 is 66.67: whole is 66, the rest .67 exceeds .5, so the result is 67. 1 of 8 is 12.5
    // and stays 12, since exactly .5 does not round up. Negative percentages are only truncated:
    // -2 of 3 gives -66, as the rest is below zero.
    return p - static_cast<double>(whole) > 0.5 ? static_cast<S>(whole + 1) : whole;
}

// The fallback is the operand's text from the definition, which is what a constant operand
// contributes. The pointer returned belongs to the cell or the definition, so it must be copied
// before either goes away.
const char *textOf(const ResultMetric *cell, const char *fallback) {
    if (!cell) return fallback ? fallback : "";
    if (cell->isString()) return cell->getStringValue() ? cell->getStringValue() : "";
    if (cell->isUTF8String() && cell->getUTF8StringData()) return cell->getUTF8StringData()->getUTF8Value();
    return fallback ? fallback : "";
}

// Chooses one kind for the whole computation from the cells found, converts both operands to it
// and returns a new cell. Whatever the operands are, a cell comes back, so the caller can add the
// result without a null test.
ResultMetric *twoOperandCell(const Metric *metric, const ResultInstance *row) {
    TRC1_FUNCTION();
    const ResultMetric *cell1 = nullptr, *cell2 = nullptr;
    int kind = KIND_UNSET;
    if (metric->operand1IsMetric_) {
        cell1 = row->getMetric(metric->operand1_.get());
        if (!cell1) TRC1(TRC1_ERROR, "metric1 %s not found in result instance", metric->operand1_.get());
        kind = mapMetricType(cell1);
    }
    if (metric->operand2IsMetric_) {
        cell2 = row->getMetric(metric->operand2_.get());
        if (!cell2) TRC1(TRC1_ERROR, "metric2 %s not found in result instance", metric->operand2_.get());
        int second = mapMetricType(cell2);
        // The first attribute sets the kind and the second can only widen an int. An int 7 divided
        // by a double 2.0 is computed as doubles and gives 3.5, but an int64 7 divided by a double
        // 2.5 stays int64: the divisor becomes 2 and the result 3. A first operand that is text
        // stays text.
        if (kind == KIND_UNSET)
            kind = second;
        else if (kind == KIND_INT && (second == KIND_INT64 || second == KIND_DOUBLE))
            kind = second;
    }
    // Neither operand is an attribute, so two constants are computed as ints.
    if (kind == KIND_UNSET) kind = KIND_INT;
    const char op = metric->operator_;
    switch (kind) {
    case KIND_INT: {
        // The constant is used both for an operand defined as one and for an attribute the row
        // does not have. An unknown operator leaves the result at 0.
        int32_t a = cell1 ? getIntValue(cell1) : metric->operand1Constant_;
        int32_t b = cell2 ? getIntValue(cell2) : metric->operand2Constant_;
        int32_t r = 0;
        if (op == '%')
            r = integerPercent<int32_t>(a, b, doubleToInt32);
        else if (op == '+' || op == '-' || op == '*' || op == '/')
            r = integerResult<int32_t, uint32_t>(a, b, op);
        else
            TRC1(TRC1_DETAIL, "Unknown operation %c", op ? op : '?');
        TRC1(TRC1_DETAIL, "Int derived result %d %c %d = %d", a, op ? op : '?', b, r);
        return new ResultMetric(metric, r);
    }
    case KIND_INT64: {
        int64_t a = cell1 ? getIntValue64(cell1) : metric->operand1Constant_;
        int64_t b = cell2 ? getIntValue64(cell2) : metric->operand2Constant_;
        int64_t r = 0;
        if (op == '%')
            r = integerPercent<int64_t>(a, b, doubleToInt64);
        else if (op == '+' || op == '-' || op == '*' || op == '/')
            r = integerResult<int64_t, uint64_t>(a, b, op);
        else
            TRC1(TRC1_DETAIL, "Unknown operation %c", op ? op : '?');
        TRC1(TRC1_DETAIL, "Int64 derived result %lld %c %lld = %lld", static_cast<long long>(a), op ? op : '?',
             static_cast<long long>(b), static_cast<long long>(r));
        return new ResultMetric(metric, r);
    }
    case KIND_DOUBLE: {
        double a = cell1 ? getDoubleValue(cell1) : metric->operand1Constant_;
        double b = cell2 ? getDoubleValue(cell2) : metric->operand2Constant_;
        double r = 0.0;
        switch (op) {
        case '+': r = a + b; break;
        case '-': r = a - b; break;
        case '*': r = a * b; break;
        case '/': r = b == 0.0 ? 0.0 : a / b; break;
        case '%':
            if (b != 0.0) {
                // Same rounding as integerPercent, but the whole number stays a double: 2.0 of 3.0
                // gives 67.0. With a zero divisor the result keeps its initial 0.0.
                double p = 100.0 * a / b;
                double whole = static_cast<double>(doubleToInt64(p));
                r = p - whole > 0.5 ? whole + 1.0 : whole;
            }
            break;
        default: TRC1(TRC1_DETAIL, "Unknown operation %c", op ? op : '?'); break;
        }
        return new ResultMetric(metric, r);
    }
    default: break;
    }
    // Strings: the two operand texts joined with "@".
    const bool mixed = (kind == KIND_STRING && cell2 && cell2->isUTF8String()) ||
                       (kind == KIND_UTF8 && cell2 && cell2->isString());
    ZRB::String text;
    // The two text encodings are not converted into each other; the message itself becomes the
    // cell's value, so the row still gets its cell. Otherwise a cell "cpu" and a constant "total"
    // give "cpu@total".
    if (mixed) {
        text.copy("Cannot concatenate string and UTF8");
    } else {
        text.copy(textOf(cell1, metric->operand1_.get()));
        text.append("@");
        text.append(textOf(cell2, metric->operand2_.get()));
    }
    if (kind == KIND_STRING) return new ResultMetric(metric, text.c_str());
    auto value = std::make_unique<UTF8String>();
    value->initFromUTF8String(text.c_str());
    return new ResultMetric(metric, std::move(value));
}

// The cell of a formula's value.
ResultMetric *formulaCell(const Metric *metric, const Expression *tree) {
    // Reads the value the tree holds from its latest calculate, so the caller must still hold
    // derivedCalculateLock.
    TRC1_FUNCTION();
    switch (tree->getType()) {
    case EXPRESSION_TYPE_INT: return new ResultMetric(metric, tree->getInt());
    case EXPRESSION_TYPE_INT64: return new ResultMetric(metric, tree->getInt64());
    case EXPRESSION_TYPE_UINT64: return new ResultMetric(metric, tree->getUInt64());
    case EXPRESSION_TYPE_DOUBLE: return new ResultMetric(metric, tree->getDouble());
    case EXPRESSION_TYPE_STRING: {
        auto value = std::make_unique<UTF8String>();
        value->initFromUTF8String(tree->getString());
        return new ResultMetric(metric, std::move(value));
    }
    case EXPRESSION_TYPE_BOOLEAN: TRC1(TRC1_ERROR, "Boolean attributes are not supported"); break;
    default: TRC1(TRC1_ERROR, "Unknown result type: %d", static_cast<int>(tree->getType())); break;
    }
    // Boolean and unknown results become an int 0, so the attribute still has a cell in the row.
    return new ResultMetric(metric, int32_t{0});
}

// The attribute's storage map, keyed by the attribute's own name (the attribute outlives
// the map).
HashMap *storageMapOf(HashMap *&maps, const char *name) {
    // The reference lets the outer map, made on first use, be stored in the caller's own member,
    // so the history is found again at the next evaluation.
    if (!maps) maps = new HashMap();
    auto *map = static_cast<HashMap *>(maps->get(name));
    if (!map) {
        map = new HashMap();
        maps->put(name, map);
    }
    return map;
}

} // namespace

bool ResultsManager::buildSqlFilter(GroupFilter &filter, const char *text) {
    TRC1_FUNCTION();
    filter.sqlFilter = std::make_unique<FilterExpression>(text ? text : "");
    if (!filter.sqlFilter->isValid()) {
        // An invalid filter is dropped, so a null sqlFilter is what resultPassesFilter sees and it
        // never evaluates a filter that failed to parse.
        filter.sqlFilter.reset();
        return false;
    }
    return true;
}

void ResultsManager::calculateDerived(const char *requestId, StorageBehavior behavior) {
    TRC1_SCOPE();
    if (!derivedMetrics_ || derivedMetrics_->getCount() == 0) return;
    // updateResults takes this mutex too, so neither chain is published or replaced during the
    // walk, whichever one is chosen.
    std::lock_guard<std::mutex> guard(newResultsMutex_);
    ResultInstance *head = behavior == STORAGE_COLLECTION ? newResultsHead_ : resultsHead_;
    TRC1(TRC1_DETAIL, behavior == STORAGE_COLLECTION ? "Using the new list" : "Using the active list");
    for (ResultInstance *row = head; row; row = static_cast<ResultInstance *>(row->getNextElement())) {
        // A row with a wrong number of collected cells gets no derived values, unless
        // setCheckCellCount has switched the test off.
        if (checkCellCount_ && static_cast<int64_t>(row->getActualMetricCount()) != row->getExpectedMetricCount())
            continue;
        // Current rows may already carry derived cells from their collection; without this the
        // recalculated ones would be added behind them.
        if (behavior != STORAGE_COLLECTION) row->clearDerivedMetrics();
        internalCalculateDerived(requestId, row, behavior);
    }
}

void ResultsManager::internalCalculateDerived(const char *requestId, ResultInstance *row, StorageBehavior behavior) {
    TRC1_SCOPE();
    if (!row || !derivedMetrics_) return;
    ExpressionData data;
    // Formulas see the start of the last collection as their sample time, so all rows of one pass
    // share the same time.
    data.sampleTime = static_cast<int64_t>(getPerfstats().lastCollectionStart.tv_sec);
    data.requestId = requestId;
    data.storageBehavior = behavior;
    data.queryClass = this;
    for (int i = 0; i < derivedMetrics_->getCount(); ++i) {
        auto *metric = static_cast<Metric *>(derivedMetrics_->get(i));
        const char *name = metric->getPortrexMetricName() ? metric->getPortrexMetricName() : "";
        TRC1(TRC1_DETAIL, "Calculating derived attribute %s", name);
        ResultMetric *cell = nullptr;
        if (Expression *tree = metric->getExpression()) {
            // The lock is deferred because only pure-event groups need it. It must come before
            // derivedCalculateLock; the opposite order could deadlock with another evaluation.
            std::unique_lock<std::mutex> pure(pureDerivedMutex_, std::defer_lock);
            if (isPureEventBased()) pure.lock();
            TRC1(TRC1_DETAIL, "Calculating expression formula: %s",
                 metric->getExpressionFormula() ? metric->getExpressionFormula() : "");
            HashMap *storage = storageMapOf(derivedStorage_, name);
            SVC1_GetLock(&derivedCalculateLock);
            tree->calculate(metric, row, storage, &data);
            // The cell is built before the lock is released, because the result lives in the tree
            // and the next evaluation of that tree, perhaps for another row, overwrites it.
            cell = formulaCell(metric, tree);
            SVC1_ReleaseLock(&derivedCalculateLock);
        } else {
            cell = twoOperandCell(metric, row);
        }
        row->addDerivedMetric(cell);
    }
}

// Takes the results mutex itself, and that mutex is not recursive, so callers must not hold it.
void ResultsManager::checkFilter() {
    TRC1_SCOPE();
    std::lock_guard<std::mutex> guard(resultsMutex_);
    for (ResultInstance *row = resultsHead_; row; row = static_cast<ResultInstance *>(row->getNextElement()))
        row->setPassesFilter(resultPassesFilter(row));
}

bool ResultsManager::resultPassesFilter(ResultInstance *row) {
    TRC1_FUNCTION();
    // The flag lets a group without a filter answer without touching the filter mutex, which
    // matters on the event road where each row comes through here.
    if (!row || !hasFilter_.load(std::memory_order_acquire)) return true;
    // The filter stays alive while this evaluation holds it, even when reset replaces it.
    GroupFilterPtr filter = currentFilter();
    // Tested again because reset may have removed the filter after the flag was read, or an
    // earlier evaluation may have marked it unusable.
    if (!row || !filter || !filter->valid) return true;
    if (filter->sqlFilter) {
        PERF_OBJECT_ERROR_CODE code = OBJECT_ACTIVE;
        bool verdict = filter->sqlFilter->evaluate(row, &code, getResultInstanceCount());
        // An evaluation error overrides the verdict and lets the row through. The filter stays
        // valid here, so the next row is evaluated again.
        if (code != OBJECT_ACTIVE) {
            const char *codeName = code >= 0 && code < PERF_OBJECT_ERROR_CODE_COUNT ? PERF_OBJECT_ERROR_CODE_STRING[code] : "?";
            TRC1(TRC1_ERROR, "AG %s, error from filterExpression->evaluate: %s", getApplicationName(), codeName);
            return true;
        }
        return verdict;
    }
    if (!filter->expressionFilter) return true;
    ExpressionData data;
    data.sampleTime = static_cast<int64_t>(getPerfstats().lastCollectionStart.tv_sec);
    // With this behaviour the interval functions' history in filterStorage_ advances, so
    // evaluating one row twice counts as two samples.
    data.storageBehavior = STORAGE_COLLECTION;
    data.queryClass = this;
    std::unique_lock<std::mutex> pure(pureDerivedMutex_, std::defer_lock);
    if (isPureEventBased()) pure.lock();
    SVC1_GetLock(&derivedCalculateLock);
    if (!filterStorage_) filterStorage_ = new HashMap();
    filter->expressionFilter->calculate(nullptr, row, filterStorage_, &data);
    // Type and verdict are copied out under the lock, since another evaluation may change the tree
    // as soon as it is released.
    ExpressionType type = filter->expressionFilter->getType();
    bool verdict = filter->expressionFilter->getBoolean();
    SVC1_ReleaseLock(&derivedCalculateLock);
    if (type == EXPRESSION_TYPE_BOOLEAN) return verdict;
    TRC1(TRC1_ERROR,
         "Error:  filter should have returned a boolean (ExpressionType[%d]) but instead returned ExpressionType[%d]",
         static_cast<int>(EXPRESSION_TYPE_BOOLEAN), static_cast<int>(type));
    // Every later row passes until the next reset parses the filter again.
    filter->valid = false;
    return true;
}

void ResultsManager::purgeOldInstancesFromExpressionData() {
    TRC1_FUNCTION();
    if (derivedMetrics_) {
        for (int i = 0; i < derivedMetrics_->getCount(); ++i) {
            auto *metric = static_cast<Metric *>(derivedMetrics_->get(i));
            Expression *tree = metric->getExpression();
            // Only a formula whose outermost node is a function gets the cleanup call.
            if (tree && tree->getClass() == EXPRESSION_CLASS_FUNCTION)
                static_cast<FunctionExpression *>(tree)->cleanup(metric, nullptr);
        }
    }
    // Drops the history of the derived attributes only; the filter's storage is separate and is
    // released by deleteFilterMetricStorage.
    deleteDerivedMetricStorage();
    // This takes no lock, and neither does the purge, so the caller must hold the results mutex or
    // be the object's only user.
    clearResultSet();
}
