// How deep a tree the parser hands out: long chains of left-associative operators (sums,
// && and || chains of C-like filters, chains of calls or conditionals) and the deepest
// nesting of calls, conditionals and one-operand operators parse, evaluate (by the plan and
// node by node, also with the detail trace on), are cleaned up and destroyed on a thread with
// half the stack the agent's threads get; a chain one operand longer, or of a million
// operands, fails as a parser stack overflow.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "expression_fixture.h"
#include "functions.h"

namespace {

using exprtest::Row;
using exprtest::TraceCapture;
using exprtest::valueOf;

// The agent's pool and refresh threads are std::threads with the default stack, which is
// RLIMIT_STACK's default of 8 MB.  The walks are run on half of that, so that they fit it with
// room to spare, also under AddressSanitizer.
constexpr size_t WALK_STACK = size_t{4} << 20;

// ThreadSanitizer keeps the stack of every allocation and lock it sees, and a walk at the
// bound with the detail trace on makes thousands of such stacks, each thousands of frames
// deep: about 10 GB that it never frees.  Its build traces walks of a tenth of the bound (the
// same shapes, checked against the untraced walk); the other builds trace at the bound.
#if defined(__SANITIZE_THREAD__)
constexpr int kTracedDepth = EXPRESSION_MAX_DEPTH / 10;
#else
constexpr int kTracedDepth = EXPRESSION_MAX_DEPTH;
#endif

// Evaluates the tree once and returns its value; with the detail trace on when traced.
std::string evaluated(Expression &tree, const Row &row, bool traced = false) {
    ExpressionData data;
    std::unique_ptr<TraceCapture> trace;
    if (traced) trace = std::make_unique<TraceCapture>("ERROR DETAIL");
    tree.calculate(nullptr, row.get(), nullptr, &data);
    return valueOf(tree);
}

// The plan's value, the walk's, the walk's with the detail trace on, and the cleanup of the
// calls, each of the same tree.
std::vector<std::string> everyEvaluation(Expression &tree, const Row &row) {
    std::vector<std::string> values;
    values.push_back(evaluated(tree, row));
    tree.releaseEvaluationPlan();
    values.push_back(evaluated(tree, row));
    values.push_back(tree.getDepth() <= kTracedDepth ? evaluated(tree, row, true) : values.back());
    if (tree.getClass() == EXPRESSION_CLASS_FUNCTION)
        static_cast<FunctionExpression &>(tree).cleanup(nullptr, row.get());
    return values;
}

// Where trees deeper than kTracedDepth are not traced: a tree of the same shape and that depth
// at most walks to the same value with the detail trace on as without.
void expectTracedWalkAgrees(const std::string &text, const Row &row, const std::string &what) {
    if (kTracedDepth == EXPRESSION_MAX_DEPTH) return;
    std::unique_ptr<Expression> tree = exprtest::parse(text.c_str());
    ASSERT_NE(tree, nullptr) << what;
    ASSERT_LE(tree->getDepth(), kTracedDepth) << what;
    tree->releaseEvaluationPlan();
    const std::string untraced = evaluated(*tree, row);
    EXPECT_EQ(evaluated(*tree, row, true), untraced) << what;
}

// A parse that fails as the parser's stack overflow, with one message and no tree.
void expectStackOverflow(const std::string &text, const std::string &what) {
    TraceCapture trace;
    EXPECT_EQ(exprtest::parse(text.c_str()), nullptr) << what;
    EXPECT_EQ(trace.messages("Error found: "), std::vector<std::string>{"parser stack overflow"}) << what;
}

struct Chain {
    const char *name;
    const char *first; // the first operand
    const char *next;  // an operator and the next operand
    int operandDepth;  // levels of the tree of one operand
    bool planned;      // the tree gets an evaluation plan
    // The value of the chain of n operands over Pid = 7.
    std::string (*value)(int n);
};

const Chain CHAINS[] = {
    {"sum", "1", " + 1", 1, true, [](int n) { return "int64 " + std::to_string(n); }},
    {"difference", "Pid", " - 1", 1, true, [](int n) { return "int " + std::to_string(7 - (n - 1)); }},
    {"&& filter", "Pid > 1", " && Pid > 1", 2, true, [](int) { return std::string("boolean true"); }},
    {"|| filter", "Pid < 1", " || Pid < 1", 2, true, [](int) { return std::string("boolean false"); }},
    {"calls", "abs(Pid)", " + abs(Pid)", 2, false, [](int n) { return "double " + std::to_string(7 * n); }},
    {"conditionals", "(Pid ? 2 : 3)", " * (Pid ? 1 : 3)", 2, false, [](int) { return std::string("int64 2"); }},
};

std::string chainOf(const Chain &chain, int operands) {
    std::string text = chain.first;
    for (int i = 1; i < operands; ++i) text += chain.next;
    return text;
}

// A chain as deep as the bound parses and evaluates to its value every way; one operand more
// and a million operands are refused.
TEST(TreeDepthTest, ChainsUpToTheBoundEvaluateAndLongerOnesAreRefused) {
    exprtest::runOnStack(WALK_STACK, [] {
        Row row;
        row.add("Pid", int32_t{7});
        for (const Chain &chain : CHAINS) {
            const int operands = EXPRESSION_MAX_DEPTH - chain.operandDepth + 1;
            {
                std::unique_ptr<Expression> tree = exprtest::parse(chainOf(chain, operands).c_str());
                ASSERT_NE(tree, nullptr) << chain.name;
                EXPECT_EQ(tree->getDepth(), EXPRESSION_MAX_DEPTH) << chain.name;
                EXPECT_EQ(tree->hasEvaluationPlan(), chain.planned) << chain.name;
                const std::string value = chain.value(operands);
                EXPECT_EQ(everyEvaluation(*tree, row), std::vector<std::string>(3, value)) << chain.name;
            }
            expectTracedWalkAgrees(chainOf(chain, kTracedDepth - chain.operandDepth + 1), row, chain.name);
            expectStackOverflow(chainOf(chain, operands + 1), chain.name);
            expectStackOverflow(chainOf(chain, 1000000), std::string(chain.name) + " of a million");
        }
    });
}

// Calls and conditionals nested about as deep as the parser's own stack allows, and
// one-operand operators as deep as the bound, evaluate every way; one operator more is refused.
TEST(TreeDepthTest, DeepestNestingEvaluates) {
    struct Nesting {
        const char *open;  // repeated before the innermost operand
        const char *close; // repeated after it
        int levels;
        const char *value;
    };
    const int unaryLevels = EXPRESSION_MAX_DEPTH - 1;
    const Nesting nestings[] = {
        {"abs(", ")", 4990, "double 7"},     {"Pid ? ", " : 0", 4990, "int 7"},
        {"Pid ? 1 : ", "", 2490, "int 1"},   {"1 + (", ")", 3320, "int64 3327"},
        {"-", "", unaryLevels, "int -7"},    {"!", "", unaryLevels, "boolean false"},
        {"~", "", unaryLevels, "int -8"},
    };
    auto nested = [](const Nesting &nesting, int levels) {
        std::string text;
        for (int i = 0; i < levels; ++i) text += nesting.open;
        text += "Pid";
        for (int i = 0; i < levels; ++i) text += nesting.close;
        return text;
    };
    exprtest::runOnStack(WALK_STACK, [&] {
        Row row;
        row.add("Pid", int32_t{7});
        for (const Nesting &nesting : nestings) {
            std::unique_ptr<Expression> tree = exprtest::parse(nested(nesting, nesting.levels).c_str());
            ASSERT_NE(tree, nullptr) << nesting.open;
            EXPECT_EQ(everyEvaluation(*tree, row), std::vector<std::string>(3, nesting.value)) << nesting.open;
            expectTracedWalkAgrees(nested(nesting, std::min(nesting.levels, kTracedDepth / 2)), row, nesting.open);
            if (nesting.levels == unaryLevels) {
                EXPECT_EQ(tree->getDepth(), EXPRESSION_MAX_DEPTH) << nesting.open;
                expectStackOverflow(nested(nesting, nesting.levels + 1), nesting.open);
            }
        }
    });
}

} // namespace
