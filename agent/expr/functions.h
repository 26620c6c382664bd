/*
 * Built-in functions of the expression language: the answer record FunctionResult, the
 * fixed table `functions` of the 42 names with their routines, and the routines.  The call
 * node FunctionExpression and the routine shape FunctionRoutine are declared with the tree
 * (expression.h); the node's body lives in functions.cpp.
 *
 * A routine receives its arguments already evaluated (each an Expression node whose type
 * and value it reads through the getters), the row, the expression-data map (a HashMap*,
 * null when the caller keeps none) and the evaluation context, and writes its answer into
 * the result.  The result arrives as kind double with value 0.0, so a routine that refuses
 * its arguments simply returns.  Routines never change their arguments and always run under
 * derivedCalculateLock.
 */
#ifndef AGENT_EXPR_FUNCTIONS_H
#define AGENT_EXPR_FUNCTIONS_H

#include "expression.h"
#include "list.h"
#include "zrbstring.h"

#include <cstdint>

class Metric;
class ResultInstance;

// The answer of one routine; only the field that belongs to the kind is read.
struct FunctionResult {
    enum Kind : int32_t {
        KIND_DOUBLE = 0,
        KIND_LIST = 1,
        KIND_INTEGER = 2,
        KIND_STRING = 3,
        KIND_BOOLEAN = 4,
    };

    FunctionResult();
    ~FunctionResult();
    FunctionResult(const FunctionResult &) = delete;
    FunctionResult &operator=(const FunctionResult &) = delete;

    int32_t kind = KIND_DOUBLE;
    // A list of pointers to double samples owned by a history record (not by the result).
    List *list = nullptr;
    double doubleValue = 0.0;
    int64_t integerValue = 0;
    // The string answer; routines build it here and the node copies it.
    ZRB::String text;
    bool flag = false;
};

struct FunctionTableEntry {
    const char *name;
    FunctionRoutine routine;
};

inline constexpr int FUNCTION_TABLE_SIZE = 42;
// The table, in its fixed order; names are matched exactly and case-sensitively.
extern const FunctionTableEntry functions[FUNCTION_TABLE_SIZE];

// Argument helpers for routines: the count (0 for a null list) and the node at index
// (null when out of range).
inline int functionArgumentCount(const List *arguments) {
    return arguments ? arguments->getCount() : 0;
}
inline Expression *functionArgument(const List *arguments, int index) {
    if (!arguments || index < 0 || index >= arguments->getCount()) return nullptr;
    return static_cast<Expression *>(arguments->get(index));
}

// The call site of the function node whose routine runs: the node's address, unique among
// live trees.  History-keeping routines key their records by it; 0 when a routine is
// called outside a node.
uint64_t currentFunctionCallSite();

// ---- routines of the statistical, interval and event functions (functions_stats.cpp)
void minFunction(FunctionResult &, List *, ResultInstance *, void *, ExpressionData *);
void maxFunction(FunctionResult &, List *, ResultInstance *, void *, ExpressionData *);
void averageFunction(FunctionResult &, List *, ResultInstance *, void *, ExpressionData *);
void stddevFunction(FunctionResult &, List *, ResultInstance *, void *, ExpressionData *);
void stddev100Function(FunctionResult &, List *, ResultInstance *, void *, ExpressionData *);
void lastFunction(FunctionResult &, List *, ResultInstance *, void *, ExpressionData *);
void roundFunction(FunctionResult &, List *, ResultInstance *, void *, ExpressionData *);
void floorFunction(FunctionResult &, List *, ResultInstance *, void *, ExpressionData *);
void deltaFunction(FunctionResult &, List *, ResultInstance *, void *, ExpressionData *);
void rateFunction(FunctionResult &, List *, ResultInstance *, void *, ExpressionData *);
void ceilingFunction(FunctionResult &, List *, ResultInstance *, void *, ExpressionData *);
void trendFunction(FunctionResult &, List *, ResultInstance *, void *, ExpressionData *);
void sumFunction(FunctionResult &, List *, ResultInstance *, void *, ExpressionData *);
void absFunction(FunctionResult &, List *, ResultInstance *, void *, ExpressionData *);
void sqrtFunction(FunctionResult &, List *, ResultInstance *, void *, ExpressionData *);
void countFunction(FunctionResult &, List *, ResultInstance *, void *, ExpressionData *);
void occurrenceCountFunction(FunctionResult &, List *, ResultInstance *, void *, ExpressionData *);
void isSummaryEventFunction(FunctionResult &, List *, ResultInstance *, void *, ExpressionData *);
void cumulativeSumFunction(FunctionResult &, List *, ResultInstance *, void *, ExpressionData *);
void summaryIntervalFunction(FunctionResult &, List *, ResultInstance *, void *, ExpressionData *);
void eventThresholdFunction(FunctionResult &, List *, ResultInstance *, void *, ExpressionData *);

// ---- routines of the conversion, text, time and address functions (functions_convert.cpp)
void atofFunction(FunctionResult &, List *, ResultInstance *, void *, ExpressionData *);
void atoiFunction(FunctionResult &, List *, ResultInstance *, void *, ExpressionData *);
void htoiFunction(FunctionResult &, List *, ResultInstance *, void *, ExpressionData *);
void itoaFunction(FunctionResult &, List *, ResultInstance *, void *, ExpressionData *);
void itorFunction(FunctionResult &, List *, ResultInstance *, void *, ExpressionData *);
void getenvFunction(FunctionResult &, List *, ResultInstance *, void *, ExpressionData *);
void tokenizeFunction(FunctionResult &, List *, ResultInstance *, void *, ExpressionData *);
void instanceNameFunction(FunctionResult &, List *, ResultInstance *, void *, ExpressionData *);
void UTCtoLocalTimeFunction(FunctionResult &, List *, ResultInstance *, void *, ExpressionData *);
void UTCtoGMTFunction(FunctionResult &, List *, ResultInstance *, void *, ExpressionData *);
void StringToVantrelTimestampFunction(FunctionResult &, List *, ResultInstance *, void *, ExpressionData *);
void VantrelLogTimeToVantrelTimestampFunction(FunctionResult &, List *, ResultInstance *, void *,
                                              ExpressionData *);
void NetWareTimeToVantrelTimestampFunction(FunctionResult &, List *, ResultInstance *, void *,
                                           ExpressionData *);
void ipAddressToNameFunction(FunctionResult &, List *, ResultInstance *, void *, ExpressionData *);
void nameToIpAddressFunction(FunctionResult &, List *, ResultInstance *, void *, ExpressionData *);
void replaceAllFunction(FunctionResult &, List *, ResultInstance *, void *, ExpressionData *);
void replaceFirstFunction(FunctionResult &, List *, ResultInstance *, void *, ExpressionData *);
void replaceAllOrClearFunction(FunctionResult &, List *, ResultInstance *, void *, ExpressionData *);
void replaceFirstOrClearFunction(FunctionResult &, List *, ResultInstance *, void *, ExpressionData *);
void QVXhostAddressFunction(FunctionResult &, List *, ResultInstance *, void *, ExpressionData *);
void matchesFunction(FunctionResult &, List *, ResultInstance *, void *, ExpressionData *);

#endif
