// The statistical, interval and event functions of the expression language.
#include "functions.h"

#include "hashmap.h"
#include "history.h"
#include "list.h"
#include "metadata.h"
#include "numconv.h"
#include "resultinstance.h"
#include "resultsmanager.h"
#include "ywn.h"

#include <cmath>
#include <cstdint>
#include <memory>
#include <optional>

namespace {

// Decides which branch the history functions take. Without a context an evaluation counts as a
// collection, so it adds to the history rather than just reading it.
StorageBehavior behaviourOf(const ExpressionData *context) {
    return context ? context->storageBehavior : STORAGE_COLLECTION;
}

// Calls visit(value) for every input of the aggregates: a value argument's getDouble, a
// list argument's samples in list order (nothing for a list without a reference).
template <typename Visit> void forEachInput(const List *arguments, Visit visit) {
    const int count = functionArgumentCount(arguments);
    for (int i = 0; i < count; ++i) {
        const Expression *argument = functionArgument(arguments, i);
        // A missing argument is skipped, not visited as 0, so it doesn't add to the counts that
        // average() and the standard deviation divide by.
        if (!argument) continue;
        if (argument->getType() == EXPRESSION_TYPE_LIST) {
            const List *samples = argument->getList();
            if (!samples) continue;
            // List elements are untyped pointers, so a list reaching this point must hold doubles.
            // Each sample is a separate input: a list of three weighs as much as three value
            // arguments.
            for (int k = 0; k < samples->getCount(); ++k) visit(*static_cast<const double *>(samples->get(k)));
        } else {
            visit(argument->getDouble());
        }
    }
}

// The request interval of the evaluation in whole seconds: the group's interval map holds
// milliseconds per request id; 0 without a request or an entry.
int32_t requestIntervalMs(const ExpressionData *context) {
    if (!context || !context->requestId || !context->queryClass) return 0;
    AttributeGroupMeta *meta = context->queryClass->getAttributeGroupMeta();
    if (!meta) return 0;
    HashMap *intervals = meta->getIntervalMap();
    if (!intervals) return 0;
    // The map keeps the number itself in the pointer slot, not the address of a number, so the
    // pointer is converted and never dereferenced. A null entry therefore reads as 0.
    const intptr_t ms = reinterpret_cast<intptr_t>(intervals->get(context->requestId));
    // A value that doesn't fit the return type counts as no interval instead of being cut to its
    // low 32 bits.
    if (ms < 0 || ms > INT32_MAX) return 0;
    // The result is still in milliseconds. The callers divide by 1000 in integer arithmetic, so
    // 1500 becomes 1 second and 999 becomes 0, which they treat as no interval.
    return static_cast<int32_t>(ms);
}

// Seconds, as the interval arithmetic of intervalLookup() and rate() needs. 0 means unknown:
// intervalLookup() then leaves the list alone, and rate() has no fallback divisor.
int32_t refreshIntervalOf(const ExpressionData *context) {
    return context && context->queryClass ? context->queryClass->getRefreshInterval() : 0;
}

// Tolerance in seconds on either side of the time intervalLookup() searches for. The 2 given
// without a query class only reaches the trace, because the lookup itself stops when there is no
// query class.
int32_t timeFudgeOf(const ExpressionData *context) {
    return context && context->queryClass ? context->queryClass->getTimeFudge() : 2;
}

// Used only as a %s argument of the traces, which must not receive a null pointer.
const char *requestIdText(const ExpressionData *context) {
    return context && context->requestId ? context->requestId : "";
}

// Sample standard deviation by Welford's method; n receives the input count.
double sampleStddev(const List *arguments, int *countOut, TRC1_Descriptor &trace) {
    int n = 0;
    double mean = 0.0;
    double squares = 0.0;
    // One pass, without storing the inputs. For 2, 4, 6 the mean goes 2, 3, 4 and squares goes 0,
    // 2, 8, so the answer is sqrt(8 / 2) = 2.
    forEachInput(arguments, [&](double x) {
        ++n;
        if (n == 1) {
            mean = x;
            return;
        }
        // The update of squares multiplies the distance from the old mean by the distance from the
        // new one, so the old mean must be saved before it is overwritten.
        const double previousMean = mean;
        mean = mean + (x - mean) / n;
        squares = squares + (x - previousMean) * (x - mean);
    });
    *countOut = n;
    if (n == 0) return 0.0;
    // A single input has no spread, and n - 1 would be a division by zero, so it gives 0.
    const double answer = n > 1 ? std::sqrt(squares / (n - 1)) : 0.0;
    if (trace.flags & TRC1_DETAIL) {
        TRC1_Printf(&trace, __LINE__, "mean = %g\n", mean);
        TRC1_Printf(&trace, __LINE__, "squares = %g\n", squares);
        TRC1_Printf(&trace, __LINE__, "n = %d\n", n);
        TRC1_Printf(&trace, __LINE__, "stddev = %g\n", answer);
    }
    return answer;
}

// The one-value functions' checks: exactly one argument, not a list.
const Expression *singleValue(const List *arguments, const char *functionName, TRC1_Descriptor &trace) {
    // Each null return below makes oneValueFunction() leave the result as its caller set it up; no
    // error value is produced.
    if (functionArgumentCount(arguments) != 1) {
        if (trace.flags & TRC1_STATE)
            TRC1_Printf(&trace, __LINE__, "Wrong number of arguments for %s() function", functionName);
        return nullptr;
    }
    const Expression *argument = functionArgument(arguments, 0);
    if (!argument) return nullptr;
    if (argument->getType() == EXPRESSION_TYPE_LIST) {
        if (trace.flags & TRC1_STATE) TRC1_Printf(&trace, __LINE__, "List result is not supported");
        return nullptr;
    }
    return argument;
}

// A double is whole when it survives the trip to a 64-bit integer and back.
bool isWhole(double x) { return static_cast<double>(doubleToInt64(x)) == x; }

void traceSamples(const LastHistory &record, TRC1_Descriptor &trace) {
    if (!(trace.flags & TRC1_DETAIL)) return;
    for (int32_t i = 0; i < record.stored; ++i) {
        // The samples sit in a ring, so the walk starts at next and wraps at the capacity: with
        // capacity 10 and next 8, the fourth step (i = 3) reads slot 1. The printed index is
        // mirrored, slot 0 of 10 showing as [9].
        const int32_t slot = (record.next + i) % record.capacity;
        TRC1_Printf(&trace, __LINE__, "[%d] %g", record.capacity - slot - 1, record.samples[slot].value);
    }
}

// last()'s answer for a request whose interval spans several refresh intervals: the
// sample one request interval before the newest, and the newest.
void intervalLookup(LastHistory &record, const ExpressionData *context, TRC1_Descriptor &trace) {
    const int32_t intervalMs = requestIntervalMs(context);
    // Sample times, refresh interval and tolerance are compared in seconds, so the milliseconds
    // are converted once here.
    const int32_t interval = intervalMs / 1000;
    const int32_t refresh = refreshIntervalOf(context);
    const int32_t fudge = timeFudgeOf(context);
    const bool detail = (trace.flags & TRC1_DETAIL) != 0;
    if (detail)
        TRC1_Printf(&trace, __LINE__, "interval=%d for reqID=%s, using timeFudge=%d", intervalMs,
                    requestIdText(context), fudge);
    const bool intervalBased = context && context->queryClass && context->queryClass->getIncludesIntervalBasedDerived();
    // The lookup needs a request interval that is a whole multiple of the refresh interval, for
    // example 300 with 60 but not 90 with 60. Otherwise the record's list stays as it is and
    // becomes the answer. Testing refresh <= 0 first also keeps the remainder from dividing by
    // zero.
    if (!intervalBased || refresh <= 0 || interval <= 0 || interval % refresh != 0) {
        if (detail) TRC1_Printf(&trace, __LINE__, "last - running in normal mode");
        traceSamples(record, trace);
        return;
    }

    // This list is the one lastFunction() has already put into the result, so it is rebuilt in
    // place. If no sample is stored or none matches, the answer is an empty list.
    record.list.clear();
    const int32_t newest = record.newestSlot();
    if (newest < 0) return;
    // Counted back from the newest sample, not from the present time. With the newest at 1000, an
    // interval of 300 and a tolerance of 2, samples from 698 to 702 match.
    const int64_t target = record.samples[newest].time - interval;
    int32_t earlier = -1;
    for (int32_t i = 0; i < record.stored; ++i) {
        const int32_t slot = (record.next + i) % record.capacity;
        const LastSample &sample = record.samples[slot];
        if (detail)
            TRC1_Printf(&trace, __LINE__, "[%d] %g from time %ld - first is %d, count is %d", slot, sample.value,
                        static_cast<long>(sample.time), record.next, record.stored);
        // Both ends are inclusive and the loop doesn't stop at a match, so the last match in walk
        // order wins.
        if (sample.time >= target - fudge && sample.time <= target + fudge) earlier = slot;
    }
    if (earlier >= 0) {
        // Older value first, newest second: runningDifference() takes the last element as the
        // newest and the one before it as the previous. Both are added or neither, so that delta()
        // never works on half a pair.
        record.list.add(&record.samples[earlier].value);
        record.list.add(&record.samples[newest].value);
    }
    if (detail)
        TRC1_Printf(&trace, __LINE__, "previous=%g, last=%g, prevIndex=%d, lastIndex=%d",
                    earlier >= 0 ? record.samples[earlier].value : 0.0, record.samples[newest].value, earlier,
                    newest);
}

// The common road of delta() and rate(): the running difference of the arguments.
struct Difference {
    double d = 0.0;
    // These two outlive the argument they were read from: a later list with fewer than two samples
    // leaves them unchanged.
    double newest = 0.0;
    double previous = 0.0;
    int count = 0;         // samples of the last list read
    bool listOfTwo = false; // a list of two samples or more was read
};

Difference runningDifference(const List *arguments, TRC1_Descriptor &trace) {
    Difference result;
    bool valueSeen = false;
    const bool detail = (trace.flags & TRC1_DETAIL) != 0;
    const int count = functionArgumentCount(arguments);
    for (int i = 0; i < count; ++i) {
        const Expression *argument = functionArgument(arguments, i);
        if (!argument) continue;
        if (argument->getType() != EXPRESSION_TYPE_LIST) {
            const double value = argument->getDouble();
            // Each further value has the running result subtracted from it. The values 3, 10, 12
            // give 3, then 10 - 3 = 7, then 12 - 7 = 5; for two values this is second minus first.
            result.d = valueSeen ? value - result.d : value;
            valueSeen = true;
            continue;
        }
        const List *samples = argument->getList();
        // A list argument without a list counts as having no samples, which also keeps the trace
        // loop and the reads below off a null pointer.
        const int n = samples ? samples->getCount() : 0;
        result.count = n;
        if (detail) {
            TRC1_Printf(&trace, __LINE__, "working on a list");
            TRC1_Printf(&trace, __LINE__, "the list has %d elements", n);
            for (int k = 0; k < n; ++k)
                TRC1_Printf(&trace, __LINE__, "[%d] %g", k, *static_cast<const double *>(samples->get(k)));
        }
        // Just the last two samples matter, however long the list is, so the list must run from
        // oldest to newest.
        if (n >= 2) {
            if (detail) TRC1_Printf(&trace, __LINE__, "using last 2 values");
            result.newest = *static_cast<const double *>(samples->get(n - 1));
            result.previous = *static_cast<const double *>(samples->get(n - 2));
            result.listOfTwo = true;
        }
        // A list replaces what earlier arguments accumulated. With fewer than two samples and no
        // earlier list pair this is 0 - 0 = 0. Lists don't set valueSeen, so the first plain value
        // after a list replaces d again.
        result.d = result.newest - result.previous;
    }
    return result;
}

// Text for the traces only; it has no effect on the computed value.
const char *differenceLabel(const Difference &difference, int32_t interval) {
    if (!difference.listOfTwo) return "";
    return interval != 0 ? "interval-using last 2" : "demand";
}

// Adds in unsigned arithmetic: a running total wraps instead of overflowing.
int64_t wrappingAdd(int64_t a, int64_t b) {
    // Signed overflow is undefined behaviour, unsigned overflow is not. INT64_MAX plus 1 comes out
    // as INT64_MIN.
    return static_cast<int64_t>(static_cast<uint64_t>(a) + static_cast<uint64_t>(b));
}

} // namespace

// ---- aggregates

namespace {

// The input that no later input replaces (replaces(current, x) says when x does), the first
// input seeding it; false without inputs.  A NaN compares false, so it never replaces.
template <typename Replaces>
bool extremeOf(const List *arguments, Replaces replaces, double &extreme) {
    bool seeded = false;
    forEachInput(arguments, [&](double x) {
        // The first input is taken without a comparison, so the starting value of extreme never
        // competes with the inputs. A NaN in first place stays, since every comparison against it
        // is false as well.
        if (!seeded || replaces(extreme, x)) extreme = x;
        seeded = true;
    });
    return seeded;
}

} // namespace

void minFunction(FunctionResult &result, List *arguments, ResultInstance *, void *, ExpressionData *) {
    TRC1_FUNCTION();
    double minimum = 0.0;
    // With no inputs the function returns before touching the result, so an empty list doesn't
    // pass for a minimum of 0.
    if (!extremeOf(arguments, [](double current, double x) { return current > x; }, minimum)) return;
    TRC1(TRC1_DETAIL, "min = %g", minimum);
    result.doubleValue = minimum;
}

void maxFunction(FunctionResult &result, List *arguments, ResultInstance *, void *, ExpressionData *) {
    TRC1_FUNCTION();
    double maximum = 0.0;
    // The mirror image of minFunction(): the comparison is strict, so equal inputs leave the first
    // one in place.
    if (!extremeOf(arguments, [](double current, double x) { return current < x; }, maximum)) return;
    TRC1(TRC1_DETAIL, "max = %g", maximum);
    result.doubleValue = maximum;
}

namespace {

// The sum of every input of sum() and average(); n receives the input count.
double totalOf(const List *arguments, int &n) {
    // Reset here, so callers may pass in a variable with any content.
    n = 0;
    double total = 0.0;
    forEachInput(arguments, [&](double x) {
        total += x;
        ++n;
    });
    return total;
}

} // namespace

void sumFunction(FunctionResult &result, List *arguments, ResultInstance *, void *, ExpressionData *) {
    TRC1_FUNCTION();
    int n = 0;
    const double total = totalOf(arguments, n);
    // The count, not the total, tells an empty input from inputs that add up to 0; only the empty
    // one leaves the result unset.
    if (n == 0) return;
    TRC1(TRC1_DETAIL, "sum = %g", total);
    result.doubleValue = total;
}

void averageFunction(FunctionResult &result, List *arguments, ResultInstance *, void *, ExpressionData *) {
    TRC1_FUNCTION();
    int n = 0;
    const double total = totalOf(arguments, n);
    if (n == 0) return;
    // Divides by the number of samples, not of arguments: a list of 2 and 4 plus the value 9 gives
    // 15 / 3 = 5. The check above keeps n from being 0 here.
    const double average = total / n;
    TRC1(TRC1_DETAIL, "sum = %g", total);
    TRC1(TRC1_DETAIL, "n = %d", n);
    TRC1(TRC1_DETAIL, "average = %g", average);
    result.doubleValue = average;
}

void stddevFunction(FunctionResult &result, List *arguments, ResultInstance *, void *, ExpressionData *) {
    TRC1_FUNCTION();
    int n = 0;
    // Unlike the other aggregates, this one assigns a result even without inputs: sampleStddev()
    // then returns 0.
    result.doubleValue = sampleStddev(arguments, &n, trc1_fn_);
}

void stddev100Function(FunctionResult &result, List *arguments, ResultInstance *, void *, ExpressionData *) {
    TRC1_FUNCTION();
    int n = 0;
    // The same deviation scaled by 100, so 0.25 is reported as 25. No inputs, or just one, give 0
    // here too.
    result.doubleValue = 100.0 * sampleStddev(arguments, &n, trc1_fn_);
}

// ---- the sample history

void lastFunction(FunctionResult &result, List *arguments, ResultInstance *row, void *storage,
                  ExpressionData *context) {
    TRC1_FUNCTION();
    // Without storage there is nowhere to keep samples between evaluations, so the result stays
    // untouched, as it does for a wrong argument count.
    if (functionArgumentCount(arguments) != 2 || !storage) return;
    auto *map = static_cast<HashMap *>(storage);
    const Expression *value = functionArgument(arguments, 0);
    const Expression *countArgument = functionArgument(arguments, 1);

    // Only a literal count is read; an invalid one (1 or less, or beyond the maximum a
    // record may hold) gives the default.
    int32_t capacity = LAST_DEFAULT_SAMPLES;
    // A count that isn't a number literal is not evaluated at all; the default capacity stands.
    // This keeps the capacity of a call site constant between evaluations, which the comparison
    // with the stored record below relies on.
    if (countArgument && countArgument->getClass() == EXPRESSION_CLASS_NUMBER) {
        const int32_t requested = countArgument->getInt();
        if (requested <= 1 || requested > LAST_MAX_SAMPLES) {
            TRC1(TRC1_DETAIL, "Error on last function: invalid number of samples passed %d, using 10 instead",
                 requested);
        } else {
            capacity = requested;
        }
    }

    // Row, call site and kind together select the record, so two last() calls in one expression
    // pass different sites and don't share samples.
    const uint64_t site = currentFunctionCallSite();
    auto *record = static_cast<LastHistory *>(findHistory(map, row, site, HISTORY_LAST));
    // A record of another capacity belongs to an earlier tree whose node stood at this address.
    if (record && record->capacity != capacity) record = nullptr;
    if (!record) {
        TRC1(TRC1_DETAIL, " No prior storage for %s", historyKey(row));
        // The storage takes over ownership through the unique_ptr; the returned raw pointer is
        // only borrowed.
        record = static_cast<LastHistory *>(storeHistory(map, row, site, std::make_unique<LastHistory>(capacity)));
    } else {
        TRC1(TRC1_DETAIL, "Found prior storage for %s (%p)", historyKey(row), static_cast<void *>(record));
    }

    result.kind = FunctionResult::KIND_LIST;
    // The result refers to the list inside the record and is set before the switch, which then
    // changes that same list in place. The record must therefore outlive the reading of the
    // result.
    result.list = &record->list;

    switch (behaviourOf(context)) {
    case STORAGE_COLLECTION:
        TRC1(TRC1_DETAIL, "Last for STORAGE_NEW_DATA");
        // The restart is put off from the summary to the next collection. The summary can thus
        // still report the samples gathered so far, and the first sample of the new period starts
        // an empty record.
        if (record->resetPending) {
            record->restart();
            record->resetPending = false;
        }
        // A missing value expression is recorded as 0.0, so the evaluation still takes up a
        // sample.
        record->addSample(context ? context->sampleTime : 0, value ? value->getDouble() : 0.0);
        traceSamples(*record, trc1_fn_);
        break;
    case STORAGE_SUMMARY:
        TRC1(TRC1_DETAIL, "Last for STORAGE_RESET");
        // Only marks the record. Clearing it here would empty the list this very result points to.
        record->resetPending = true;
        break;
    default:
        TRC1(TRC1_DETAIL, "Last for STORAGE_something else");
        // Neither a collection nor a summary: no sample is added, but the list may be rebuilt for
        // the interval of the request.
        intervalLookup(*record, context, trc1_fn_);
        break;
    }
}

void deltaFunction(FunctionResult &result, List *arguments, ResultInstance *, void *, ExpressionData *context) {
    TRC1_FUNCTION();
    if (functionArgumentCount(arguments) == 0) return;
    // The interval only picks the trace label here and doesn't scale the answer. Matching the
    // samples to the request interval has already happened in last(), whose list arrives as an
    // argument.
    const int32_t interval = requestIntervalMs(context) / 1000;
    TRC1(TRC1_DETAIL, "Delta over interval reqID=%s - interval=%d, refreshInterval=%d", requestIdText(context),
         interval, refreshIntervalOf(context));
    const Difference difference = runningDifference(arguments, trc1_fn_);
    TRC1(TRC1_STATE, "%s delta = %g for count=%d, latest=%g, previous=%g", differenceLabel(difference, interval),
         difference.d, difference.count, difference.newest, difference.previous);
    result.doubleValue = difference.d;
}

void rateFunction(FunctionResult &result, List *arguments, ResultInstance *, void *, ExpressionData *context) {
    TRC1_FUNCTION();
    if (functionArgumentCount(arguments) == 0) return;
    const int32_t interval = requestIntervalMs(context) / 1000;
    const int32_t refresh = refreshIntervalOf(context);
    TRC1(TRC1_DETAIL, "Rate over interval reqID=%s - interval=%d, refreshInterval=%d", requestIdText(context),
         interval, refresh);
    // The request's own interval goes first, the refresh interval is the fallback. A difference of
    // 300 gives 1 per second over an interval of 300, and 5 per second when only a refresh
    // interval of 60 is known.
    const int32_t divisor = interval != 0 ? interval : refresh;
    // Checked before the arguments are read: without a positive divisor the result stays unset
    // rather than becoming infinite or NaN.
    if (divisor <= 0) {
        TRC1(TRC1_STATE, "Can't calculate rate without an interval.");
        return;
    }
    const Difference difference = runningDifference(arguments, trc1_fn_);
    const double rate = difference.d / divisor;
    TRC1(TRC1_STATE, "%s rate = %g for count=%d, latest=%g, previous=%g, interval=%d",
         differenceLabel(difference, interval), rate, difference.count, difference.newest, difference.previous,
         divisor);
    result.doubleValue = rate;
}

void trendFunction(FunctionResult &result, List *arguments, ResultInstance *, void *, ExpressionData *) {
    TRC1_FUNCTION();
    const int argumentCount = functionArgumentCount(arguments);
    if (argumentCount == 0 || argumentCount > 2) return;
    const Expression *second = argumentCount == 2 ? functionArgument(arguments, 1) : nullptr;
    // Number of sample steps past the newest one to predict; one step when the argument is absent.
    const int32_t lookahead = second ? second->getInt() : 1;
    const Expression *first = functionArgument(arguments, 0);
    if (!first || first->getType() != EXPRESSION_TYPE_LIST) {
        TRC1(TRC1_STATE, "First argument to trend() is not of list type");
        return;
    }
    const List *samples = first->getList();
    const int n = samples ? samples->getCount() : 0;
    double sumX = 0.0, sumY = 0.0, sumXY = 0.0, sumXX = 0.0, sumYY = 0.0, newest = 0.0;
    for (int i = 0; i < n; ++i) {
        // x is the position 1 to n, not the sample time, so the fit treats the samples as evenly
        // spaced.
        const double x = i + 1;
        const double y = *static_cast<const double *>(samples->get(i));
        sumX += x;
        sumY += y;
        sumXY += x * y;
        sumXX += x * x;
        // Needed for the trace only; neither slope nor trend uses it.
        sumYY += y * y;
        newest = y;
    }
    const double count = n;
    // Denominator of the least-squares slope. It is 0 for no sample and for a single one (1 * 1 -
    // 1 * 1), and 3 * 14 - 6 * 6 = 6 for three samples.
    const double div = count * sumXX - sumX * sumX;
    TRC1(TRC1_DETAIL, "lookahead = %d", lookahead);
    TRC1(TRC1_DETAIL, "sumX = %g", sumX);
    TRC1(TRC1_DETAIL, "sumY = %g", sumY);
    TRC1(TRC1_DETAIL, "sumXY = %g", sumXY);
    TRC1(TRC1_DETAIL, "sumX^2 = %g", sumXX);
    TRC1(TRC1_DETAIL, "sumY^2 = %g", sumYY);
    TRC1(TRC1_DETAIL, "X = %g", count + 1);
    TRC1(TRC1_DETAIL, "n = %g", count);
    TRC1(TRC1_DETAIL, "div = %g", div);
    // Fewer than two samples define no slope, so the result stays unset instead of dividing by
    // zero.
    if (div == 0.0 || n <= 0) return;
    const double slope = (count * sumXY - sumX * sumY) / div;
    // The fitted slope is laid through the newest sample rather than through the mean, which
    // amounts to newest + lookahead * slope. For 1, 2, 6 the slope is (3 * 23 - 6 * 9) / 6 = 2.5,
    // and one step ahead gives 4 * 2.5 + (6 - 7.5) = 8.5.
    const double trend = (lookahead + count) * slope + (newest - slope * count);
    TRC1(TRC1_DETAIL, "trend = %g", trend);
    result.doubleValue = trend;
}

// ---- one-value functions

namespace {

// The road of the one-value functions: singleValue's checks, then compute(x), whose empty
// answer leaves the result unset; an answer is traced as "<name> = <answer>".
template <typename Compute>
void oneValueFunction(FunctionResult &result, const List *arguments, const char *functionName,
                      TRC1_Descriptor &trc1_fn_, Compute compute) {
    const Expression *argument = singleValue(arguments, functionName, trc1_fn_);
    if (!argument) return;
    const std::optional<double> answer = compute(argument->getDouble());
    if (!answer) return;
    TRC1(TRC1_DETAIL, "%s = %g", functionName, *answer);
    result.doubleValue = *answer;
}

} // namespace

void roundFunction(FunctionResult &result, List *arguments, ResultInstance *, void *, ExpressionData *) {
    TRC1_FUNCTION();
    oneValueFunction(result, arguments, "round", trc1_fn_, [](double x) -> std::optional<double> {
        // Halves go away from zero because the 0.5 takes the sign of x: 2.5 becomes 3 and -2.5
        // becomes -3. The conversion goes through 32 bits, a narrower range than floor() and
        // ceiling() use.
        return static_cast<double>(doubleToInt32(x < 0 ? x - 0.5 : x + 0.5));
    });
}

void floorFunction(FunctionResult &result, List *arguments, ResultInstance *, void *, ExpressionData *) {
    TRC1_FUNCTION();
    oneValueFunction(result, arguments, "floor", trc1_fn_, [](double x) -> std::optional<double> {
        // The conversion drops the fraction, which for negative numbers moves up, so fractional
        // negatives are lowered by one first: -2.5 becomes -3.5 and then -3. A whole -3 must skip
        // this step or it would end up as -4.
        return static_cast<double>(x < 0 && !isWhole(x) ? doubleToInt64(x - 1) : doubleToInt64(x));
    });
}

void ceilingFunction(FunctionResult &result, List *arguments, ResultInstance *, void *, ExpressionData *) {
    TRC1_FUNCTION();
    oneValueFunction(result, arguments, "ceiling", trc1_fn_, [](double x) -> std::optional<double> {
        // For negative numbers dropping the fraction already rounds up: -2.5 gives -2.
        if (x < 0) return static_cast<double>(doubleToInt64(x));
        // Positive fractions are raised by one before the fraction is dropped: 2.1 becomes 3.1 and
        // then 3. Whole numbers skip this, otherwise 2 would become 3.
        if (!isWhole(x)) return static_cast<double>(doubleToInt64(x + 1));
        return x;
    });
}

void absFunction(FunctionResult &result, List *arguments, ResultInstance *, void *, ExpressionData *) {
    TRC1_FUNCTION();
    oneValueFunction(result, arguments, "abs", trc1_fn_,
                     [](double x) -> std::optional<double> { return std::fabs(x); });
}

void sqrtFunction(FunctionResult &result, List *arguments, ResultInstance *, void *, ExpressionData *) {
    TRC1_FUNCTION();
    oneValueFunction(result, arguments, "sqrt", trc1_fn_, [](double x) -> std::optional<double> {
        if (!(x >= 0)) { // NaN included
            TRC1(TRC1_DETAIL, "sqrt() called on negative number %g", x);
            // The empty answer makes oneValueFunction() leave the result unset, so no NaN gets
            // into it.
            return std::nullopt;
        }
        return std::sqrt(x);
    });
}

// ---- event functions with memory

void countFunction(FunctionResult &result, List *, ResultInstance *row, void *storage, ExpressionData *context) {
    TRC1_FUNCTION();
    if (!storage) return;
    auto *map = static_cast<HashMap *>(storage);
    const uint64_t site = currentFunctionCallSite();
    auto *record = static_cast<CountHistory *>(findHistory(map, row, site, HISTORY_COUNT));
    // A new record answers with its initial counter whatever the storage behaviour is; the switch
    // below runs only for a record that was found.
    if (!record) {
        record = static_cast<CountHistory *>(storeHistory(map, row, site, std::make_unique<CountHistory>()));
    } else {
        switch (behaviourOf(context)) {
        case STORAGE_COLLECTION:
            if (record->resetPending) {
                // The collection that carries out the pending reset is itself the first event of
                // the new period, hence 1 and not 0.
                record->counter = 1;
                record->resetPending = false;
            } else {
                record->counter = wrappingAdd(record->counter, 1);
            }
            break;
        case STORAGE_SUMMARY:
            // The counter is left alone so that the summary still reports the full count; the next
            // collection starts over.
            record->resetPending = true;
            break;
        default:
            break;
        }
    }
    result.kind = FunctionResult::KIND_INTEGER;
    result.integerValue = record->counter;
}

void cumulativeSumFunction(FunctionResult &result, List *arguments, ResultInstance *row, void *storage,
                           ExpressionData *context) {
    TRC1_FUNCTION();
    if (functionArgumentCount(arguments) != 1) return;
    const Expression *argument = functionArgument(arguments, 0);
    if (!argument) return;
    bool doubleMode;
    // The mode follows the type of the argument at this evaluation. Other types, lists included,
    // are turned away before any record is looked up or created.
    switch (argument->getType()) {
    case EXPRESSION_TYPE_INT:
    case EXPRESSION_TYPE_INT64:
    case EXPRESSION_TYPE_UINT64:
        doubleMode = false;
        break;
    case EXPRESSION_TYPE_DOUBLE:
        doubleMode = true;
        break;
    default:
        TRC1(TRC1_ERROR, "ERROR: Non-numeric type passed to cumulativeSum function");
        return;
    }
    if (!storage) return;
    auto *map = static_cast<HashMap *>(storage);
    // Only the representation that matches the type is read. Integers thus never pass through a
    // double, which can't hold every integer beyond 2^53.
    const int64_t integerValue = doubleMode ? 0 : argument->getInt64();
    const double doubleValue = doubleMode ? argument->getDouble() : 0.0;

    const uint64_t site = currentFunctionCallSite();
    auto *record = static_cast<CumulativeSumHistory *>(findHistory(map, row, site, HISTORY_CUMULATIVE_SUM));
    if (!record) {
        record = static_cast<CumulativeSumHistory *>(
            storeHistory(map, row, site, std::make_unique<CumulativeSumHistory>()));
        // The first value seeds the total whatever the storage behaviour is, so it must not be
        // added again by the switch.
        record->doubleMode = doubleMode;
        record->integerTotal = integerValue;
        record->doubleTotal = doubleValue;
    } else {
        // An attribute whose type changes between samples carries its total over into the
        // new mode rather than reading one representation as the other.
        if (record->doubleMode != doubleMode) {
            // Has to happen before the switch, which adds to the total of the new mode. An integer
            // total of 7 becomes 7.0, and a collected 0.5 then makes it 7.5.
            if (doubleMode)
                record->doubleTotal = static_cast<double>(record->integerTotal);
            else
                record->integerTotal = doubleToInt64(record->doubleTotal);
            record->doubleMode = doubleMode;
        }
        switch (behaviourOf(context)) {
        case STORAGE_COLLECTION:
            if (record->resetPending) {
                // The period starts with the current value, not with 0, because this event belongs
                // to it. Both totals are replaced so that nothing of the old period remains in the
                // unused one.
                record->integerTotal = integerValue;
                record->doubleTotal = doubleValue;
                record->resetPending = false;
            } else if (doubleMode) {
                record->doubleTotal += doubleValue;
            } else {
                record->integerTotal = wrappingAdd(record->integerTotal, integerValue);
            }
            break;
        case STORAGE_SUMMARY:
            // As in countFunction(), the total survives this evaluation and is replaced at the
            // next collection.
            record->resetPending = true;
            break;
        default:
            break;
        }
    }
    // The result kind follows the argument's type, which at this point equals the mode of the
    // record, so the total read is the one just maintained.
    if (doubleMode) {
        result.kind = FunctionResult::KIND_DOUBLE;
        result.doubleValue = record->doubleTotal;
    } else {
        result.kind = FunctionResult::KIND_INTEGER;
        result.integerValue = record->integerTotal;
    }
}

// ---- event functions without memory

void occurrenceCountFunction(FunctionResult &result, List *, ResultInstance *row, void *, ExpressionData *) {
    result.kind = FunctionResult::KIND_INTEGER;
    // Going through uint32_t keeps a count with its top bit set positive: 0xFFFFFFFF is reported
    // as 4294967295, not as -1. Without a row the answer is 0.
    result.integerValue = row ? static_cast<int64_t>(static_cast<uint32_t>(row->getOccurrenceCount())) : 0;
}

void isSummaryEventFunction(FunctionResult &result, List *, ResultInstance *row, void *, ExpressionData *) {
    result.kind = FunctionResult::KIND_INTEGER;
    // Without a row the answer is 0, the same as for an event that is not a summary.
    result.integerValue = row && row->isSummary() ? 1 : 0;
}

void summaryIntervalFunction(FunctionResult &result, List *, ResultInstance *, void *, ExpressionData *context) {
    result.kind = FunctionResult::KIND_INTEGER;
    // An integer is returned in every case; 0 stands in when the evaluation has no query class.
    result.integerValue = context && context->queryClass ? context->queryClass->getSummaryInterval() : 0;
}

void eventThresholdFunction(FunctionResult &result, List *, ResultInstance *, void *, ExpressionData *context) {
    result.kind = FunctionResult::KIND_INTEGER;
    // Falls back to EVENT_SEND_ALL rather than 0 when the evaluation has no query class to ask.
    result.integerValue = context && context->queryClass ? context->queryClass->getEventThreshold() : EVENT_SEND_ALL;
}
