/*
 * Trace descriptors of the node evaluations.  A tree is evaluated node by node many times a
 * collection, so the nodes do not refresh their trace flags each: the outermost calculate
 * of a pass (the root, or an argument of a function call) refreshes them once, and the
 * nodes below read the flags as they stand.  A change of the trace configuration takes
 * effect from the next pass.
 */
#ifndef AGENT_EXPR_EVALUATIONTRACE_H
#define AGENT_EXPR_EVALUATIONTRACE_H

#include "ywn.h"

// Descriptors of the leaf nodes (expression.cpp) and of the operators (operators.cpp).
extern TRC1_Descriptor leafEvaluationTrace;
extern TRC1_Descriptor operatorEvaluationTrace;
// Depth of nested calculate calls on this thread.
extern __thread int evaluationDepth __attribute__((tls_model("initial-exec")));

// Marks one calculate call; the outermost one refreshes the descriptors.
class EvaluationScope {
public:
    EvaluationScope() {
        if (evaluationDepth++ == 0) {
            // The facility counts its configurations: once one descriptor holds the current
            // count, the other needs a refresh only when it holds another.
            TRC1_SYNC_IF_STALE(operatorEvaluationTrace);
            if (__atomic_load_n(&leafEvaluationTrace.generation, __ATOMIC_ACQUIRE) !=
                __atomic_load_n(&operatorEvaluationTrace.generation, __ATOMIC_ACQUIRE))
                TRC1_Sync(&leafEvaluationTrace);
        }
    }
    ~EvaluationScope() { --evaluationDepth; }
    EvaluationScope(const EvaluationScope &) = delete;
    EvaluationScope &operator=(const EvaluationScope &) = delete;
};

#endif
