// Evaluation of one formula by the agent's expression evaluator and by muparser, side by
// side.  The formula uses what both languages share: numbers, + - *, parentheses and a
// comparison, over three values.  The agent reads the values as attribute cells of a row
// (as a derived attribute does); muparser reads them as bound variables.  Both trees are
// parsed once, outside the timed loop.
#include <benchmark/benchmark.h>
#include <muParser.h>

#include <time.h>

#include <chrono>

#include <cstdio>
#include <cstdlib>
#include <memory>

#include "bench_interleaved.h"
#include "expression.h"
#include "metric.h"
#include "resultinstance.h"
#include "resultmetric.h"
#include "xmlconfigparser.h"

namespace {

const char *const FORMULA = "(a + 2) * (b - 3) - c * 4 > (a - b) * 2";
constexpr double A = 7.5;
constexpr double B = 5.25;
constexpr double C = 3.0;

// The row the agent's tree reads: three double cells a, b and c.
struct AgentFixture {
    AgentFixture() : row("row", 3) {
        const char *names[] = {"a", "b", "c"};
        const double values[] = {A, B, C};
        for (int i = 0; i < 3; ++i) {
            metrics[i].setPortrexName(names[i]);
            row.addMetric(new ResultMetric(&metrics[i], values[i]));
        }
        tree.reset(XMLConfigParser::parseExpression(FORMULA));
        if (!tree) {
            fprintf(stderr, "the formula does not parse: %s\n", FORMULA);
            abort();
        }
    }
    Metric metrics[3];
    ResultInstance row;
    std::unique_ptr<Expression> tree;
};

bool agentResult(AgentFixture &fixture) {
    ExpressionData data;
    fixture.tree->calculate(nullptr, &fixture.row, nullptr, &data);
    return fixture.tree->getBoolean();
}

void BM_AgentEvaluator(benchmark::State &state) {
    AgentFixture fixture;
    ExpressionData data;
    for (auto _ : state) {
        fixture.tree->calculate(nullptr, &fixture.row, nullptr, &data);
        benchmark::DoNotOptimize(fixture.tree->getBoolean());
    }
}
BENCHMARK(BM_AgentEvaluator);

// The same shape over literals only: the agent evaluator's own work without the look-up
// of the three values by name among the row's cells (muparser reads bound variables, and
// folds a formula of literals to one constant, so it has no counterpart here).
const char *const LITERAL_FORMULA = "(7.5 + 2) * (5.25 - 3) - 3.0 * 4 > (7.5 - 5.25) * 2";

void BM_AgentEvaluatorLiterals(benchmark::State &state) {
    std::unique_ptr<Expression> tree(XMLConfigParser::parseExpression(LITERAL_FORMULA));
    ExpressionData data;
    for (auto _ : state) {
        tree->calculate(nullptr, nullptr, nullptr, &data);
        benchmark::DoNotOptimize(tree->getBoolean());
    }
}
BENCHMARK(BM_AgentEvaluatorLiterals);

// muparser with the formula and its three values bound as variables.
struct MuparserFixture {
    MuparserFixture() {
        parser.DefineVar("a", &a);
        parser.DefineVar("b", &b);
        parser.DefineVar("c", &c);
        parser.SetExpr(FORMULA);
    }
    MuparserFixture(const MuparserFixture &) = delete;
    MuparserFixture &operator=(const MuparserFixture &) = delete;
    double a = A, b = B, c = C;
    mu::Parser parser;
};

void BM_Muparser(benchmark::State &state) {
    MuparserFixture fixture;
    for (auto _ : state) {
        benchmark::DoNotOptimize(fixture.parser.Eval());
        benchmark::ClobberMemory();
    }
}
BENCHMARK(BM_Muparser);

// Both side by side: 31 rounds of a batch of evaluations each, interleaved, in the thread's CPU
// time (a loaded machine's preemptions are not counted); counters agent_ns and muparser_ns
// (medians per evaluation, with their least and greatest) and ratio, the median of the
// rounds' agent / muparser (goal <= 1).
double threadNanoseconds() {
    timespec ts;
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) * 1e9 + static_cast<double>(ts.tv_nsec);
}

void BM_AgentBesideMuparser(benchmark::State &state) {
    AgentFixture agent;
    MuparserFixture mu;
    constexpr int kBatch = 50000;
    constexpr int kRounds = 31;
    bench::Interleaved result;
    for (auto _ : state) {
        ExpressionData data;
        result = bench::interleave(
            kRounds,
            [&] {
                const double start = threadNanoseconds();
                for (int i = 0; i < kBatch; ++i) {
                    agent.tree->calculate(nullptr, &agent.row, nullptr, &data);
                    benchmark::DoNotOptimize(agent.tree->getBoolean());
                }
                return (threadNanoseconds() - start) / kBatch;
            },
            [&] {
                const double start = threadNanoseconds();
                for (int i = 0; i < kBatch; ++i) {
                    benchmark::DoNotOptimize(mu.parser.Eval());
                    benchmark::ClobberMemory();
                }
                return (threadNanoseconds() - start) / kBatch;
            });
    }
    bench::report(state, result, "agent_ns", "muparser_ns", kRounds);
}
BENCHMARK(BM_AgentBesideMuparser)->Iterations(1)->Unit(benchmark::kMillisecond);

// Both evaluators agree on the formula before anything is timed.
bool checkAgreement() {
    AgentFixture fixture;
    MuparserFixture mu;
    const bool agent = agentResult(fixture);
    const bool muparser = mu.parser.Eval() != 0.0;
    if (agent != muparser) fprintf(stderr, "the evaluators disagree: agent %d, muparser %d\n", agent, muparser);
    return agent == muparser;
}

} // namespace

int main(int argc, char **argv) {
    if (!checkAgreement()) return 1;
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
