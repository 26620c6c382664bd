/*
 * Resolves function names of the expression language to routines and evaluates call nodes. A name
 * is looked up once, when the node is built, and the node keeps the table's routine pointer. Each
 * evaluation calculates the argument nodes first, then runs the routine with this node recorded as
 * the thread's call site, and finally stores the answer as the node's own value. That call site is
 * the state shared with the routines, which read it to find their history records.
 */
#include "functions.h"

#include "list.h"
#include "ywn.h"

#include <cinttypes>
#include <cstdlib>
#include <cstring>

// The size is given explicitly, so a missing row would still compile and leave a null name at the
// end, which the lookup would pass to strcmp. Change FUNCTION_TABLE_SIZE together with the rows.
const FunctionTableEntry functions[FUNCTION_TABLE_SIZE] = {
    {"min", minFunction},
    {"max", maxFunction},
    {"average", averageFunction},
    {"stddev", stddevFunction},
    {"stddev100", stddev100Function},
    {"last", lastFunction},
    {"round", roundFunction},
    {"floor", floorFunction},
    {"delta", deltaFunction},
    {"rate", rateFunction},
    {"ceiling", ceilingFunction},
    {"trend", trendFunction},
    {"sum", sumFunction},
    {"abs", absFunction},
    {"sqrt", sqrtFunction},
    {"atof", atofFunction},
    {"atoi", atoiFunction},
    {"htoi", htoiFunction},
    {"itoa", itoaFunction},
    {"itor", itorFunction},
    {"getenv", getenvFunction},
    {"tokenize", tokenizeFunction},
    {"count", countFunction},
    {"instanceName", instanceNameFunction},
    {"UTCtoLocalTime", UTCtoLocalTimeFunction},
    {"UTCtoGMT", UTCtoGMTFunction},
    {"StringToVantrelTimestamp", StringToVantrelTimestampFunction},
    {"VantrelLogTimeToVantrelTimestamp", VantrelLogTimeToVantrelTimestampFunction},
    {"NetWareTimeToVantrelTimestamp", NetWareTimeToVantrelTimestampFunction},
    {"ipAddressToName", ipAddressToNameFunction},
    {"nameToIpAddress", nameToIpAddressFunction},
    {"replaceAll", replaceAllFunction},
    {"replaceFirst", replaceFirstFunction},
    {"replaceAllOrClear", replaceAllOrClearFunction},
    {"replaceFirstOrClear", replaceFirstOrClearFunction},
    {"occurrenceCount", occurrenceCountFunction},
    {"isSummaryEvent", isSummaryEventFunction},
    {"cumulativeSum", cumulativeSumFunction},
    {"summaryInterval", summaryIntervalFunction},
    {"eventThreshold", eventThresholdFunction},
    {"QVXhostAddress", QVXhostAddressFunction},
    {"matches", matchesFunction},
};

FunctionResult::FunctionResult() = default;
FunctionResult::~FunctionResult() = default;

namespace {

// The node whose routine runs on this thread (evaluations are serialised, but a thread-local
// keeps a routine called from another thread from seeing a foreign node).
thread_local uint64_t runningCallSite = 0;

// Marks the node as the running call site while its routine runs.
class CallSiteScope {
public:
    // Remembers the outer node so that scopes can nest: when an inner routine ends, the outer one
    // sees its own call site again. At the outermost level the restored value is 0.
    explicit CallSiteScope(const FunctionExpression *node)
        : outer_(runningCallSite) {
        runningCallSite = static_cast<uint64_t>(reinterpret_cast<uintptr_t>(node));
    }
    ~CallSiteScope() { runningCallSite = outer_; }
    CallSiteScope(const CallSiteScope &) = delete;
    CallSiteScope &operator=(const CallSiteScope &) = delete;

private:
    uint64_t outer_;
};

// Linear search with an exact match, so "Min" does not find "min". A null name gives null.
const FunctionTableEntry *findEntry(const char *name) {
    if (!name) return nullptr;
    for (const FunctionTableEntry &entry : functions) {
        if (strcmp(entry.name, name) == 0) return &entry;
    }
    return nullptr;
}

} // namespace

uint64_t currentFunctionCallSite() { return runningCallSite; }

// Returns the table's own string, not the caller's, so the pointer stays valid after the caller's
// buffer is gone.
const char *FunctionExpression::isFunction(const char *name) {
    const FunctionTableEntry *entry = findEntry(name);
    return entry ? entry->name : nullptr;
}

// Takes over both parameters: the name must come from malloc, because it is freed here, and the
// list is deleted by the destructor. A null list becomes an empty one. An unknown name is only
// traced, and calculate later finds no routine to run.
FunctionExpression::FunctionExpression(char *name, List *arguments)
    : Expression(EXPRESSION_CLASS_FUNCTION), arguments_(arguments ? arguments : new List()) {
    TRC1_FUNCTION();
    const FunctionTableEntry *entry = findEntry(name);
    if (entry) {
        name_ = entry->name;
        routine_ = entry->routine;
    } else {
        TRC1(TRC1_ERROR, "Unknown function %s", name ? name : "");
    }
    TRC1(TRC1_DETAIL, "%s points to %p", name ? name : "", static_cast<const void *>(name_));
    // Must follow the last trace that prints the name. The node itself keeps only the table's
    // pointer.
    free(name);
    for (int i = 0; i < arguments_->getCount(); ++i) deepenOver(static_cast<const Expression *>(arguments_->get(i)));
}

// The node owns its argument trees. They are deleted before the list, which is the only way to
// reach them.
FunctionExpression::~FunctionExpression() {
    for (int i = 0; i < arguments_->getCount(); ++i) delete static_cast<Expression *>(arguments_->get(i));
    delete arguments_;
}

// Works bottom-up: for max(abs(a), b) the abs node stores its value first, and the max routine
// then reads it from that node. A null argument is skipped here but stays in the list the routine
// receives.
void FunctionExpression::calculate(Metric *metric, ResultInstance *row, void *storage, ExpressionData *data) {
    TRC1_FUNCTION();
    if (!arguments_) return;
    // Every argument first, also those the routine then refuses, so nested history advances.
    for (int i = 0; i < arguments_->getCount(); ++i) {
        auto *argument = static_cast<Expression *>(arguments_->get(i));
        if (argument) argument->calculate(metric, row, storage, data);
    }
    if (!routine_) return; // an unknown name keeps the node's value as it was

    FunctionResult result;
    result.kind = FunctionResult::KIND_DOUBLE;
    result.doubleValue = 0.0;
    {
        // Opened only after the arguments are calculated, so a nested function has already run
        // under its own address and this routine sees this node's address.
        CallSiteScope site(this);
        routine_(result, arguments_, row, storage, data);
    }

    switch (result.kind) {
    case FunctionResult::KIND_DOUBLE:
        setDouble(result.doubleValue);
        TRC1(TRC1_DETAIL, "Double result is %g", result.doubleValue);
        break;
    case FunctionResult::KIND_INTEGER:
        setInt64(result.integerValue);
        TRC1(TRC1_DETAIL, "Integer result is %lld", static_cast<long long>(result.integerValue));
        break;
    case FunctionResult::KIND_STRING:
        if (result.text.c_str())
            setString(result.text.c_str(), static_cast<size_t>(result.text.size()));
        else
            setString("", 0); // the text could not be built (no memory)
        break;
    case FunctionResult::KIND_BOOLEAN:
        setBoolean(result.flag);
        TRC1(TRC1_DETAIL, "Boolean result is %s", result.flag ? "true" : "false");
        break;
    // Takes KIND_LIST and any kind not named above. Only the pointer is passed on; the samples
    // belong to a history record, so nothing is freed here.
    default:
        setList(result.list);
        TRC1(TRC1_DETAIL, "List result is %p", static_cast<void *>(result.list));
        break;
    }
}

// Passes the call down through arguments that are themselves function nodes and stops at any other
// class. It releases nothing of its own.
void FunctionExpression::cleanup(Metric *metric, ResultInstance *row) {
    if (!arguments_) return;
    for (int i = 0; i < arguments_->getCount(); ++i) {
        auto *argument = static_cast<Expression *>(arguments_->get(i));
        // The class check must come before the static_cast, which is valid only for a real
        // function node.
        if (argument && argument->getClass() == EXPRESSION_CLASS_FUNCTION)
            static_cast<FunctionExpression *>(argument)->cleanup(metric, row);
    }
}
