// Evaluation of one formula by the agent's expression evaluator and by muparser, side by
// side.  The formula uses what both languages share: numbers, + - *, parentheses and a
// comparison, over three values.  The agent reads the values as attribute cells of a row
// (as a derived attribute does); muparser reads them as bound variables.  Both trees are
// parsed once, outside the timed loop; the values change before every evaluation (a table of
// triples, the same for both), and the side-by-side benchmark checks every result of one side
// against the other's.
#include <benchmark/benchmark.h>
#include <muParser.h>

#include <time.h>

#include <algorithm>
#include <chrono>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <vector>

#include "bench_interleaved.h"
#include "expression.h"
#include "metric.h"
#include "resultinstance.h"
#include "resultmetric.h"
#include "xmlconfigparser.h"

namespace {

const char *const FORMULA = "(a + 2) * (b - 3) - c * 4 > (a - b) * 2";
struct Values {
    double a, b, c;
};

// The values of successive evaluations: quarters from -16 to 16, so that every sum and product
// of the formula is exact in a double and both sides must reach the same answer; about half
// of them make the comparison true.
constexpr size_t kValueCount = 1024; // a power of two: an evaluation's triple is i & (count - 1)
const std::vector<Values> &valueTable() {
    static const std::vector<Values> table = [] {
        std::vector<Values> t(kValueCount);
        uint32_t x = 2463534242u;
        auto next = [&x] {
            x ^= x << 13;
            x ^= x >> 17;
            x ^= x << 5;
            return static_cast<double>(static_cast<int>(x % 129) - 64) / 4;
        };
        for (Values &v : t) v = {next(), next(), next()};
        return t;
    }();
    return table;
}

// The row the agent's tree reads: three double cells a, b and c.
struct AgentFixture {
    AgentFixture() : row("row", 3) {
        const char *names[] = {"a", "b", "c"};
        for (int i = 0; i < 3; ++i) {
            metrics[i].setPortrexName(names[i]);
            cells[i] = new ResultMetric(&metrics[i], 0.0);
            row.addMetric(cells[i]);
        }
        tree.reset(XMLConfigParser::parseExpression(FORMULA));
        if (!tree) {
            fprintf(stderr, "the formula does not parse: %s\n", FORMULA);
            abort();
        }
    }
    // The row's cells take the values, then the tree is evaluated over the row.
    bool evaluate(const Values &v) {
        cells[0]->setMetricValue(v.a);
        cells[1]->setMetricValue(v.b);
        cells[2]->setMetricValue(v.c);
        tree->calculate(nullptr, &row, nullptr, &data);
        return tree->getBoolean();
    }
    Metric metrics[3];
    ResultMetric *cells[3] = {};
    ResultInstance row;
    std::unique_ptr<Expression> tree;
    ExpressionData data;
};

void BM_AgentEvaluator(benchmark::State &state) {
    AgentFixture fixture;
    const std::vector<Values> &values = valueTable();
    size_t i = 0;
    for (auto _ : state) benchmark::DoNotOptimize(fixture.evaluate(values[i++ & (kValueCount - 1)]));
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
    bool evaluate(const Values &v) {
        a = v.a;
        b = v.b;
        c = v.c;
        return parser.Eval() != 0.0;
    }
    MuparserFixture(const MuparserFixture &) = delete;
    MuparserFixture &operator=(const MuparserFixture &) = delete;
    double a = 0, b = 0, c = 0;
    mu::Parser parser;
};

void BM_Muparser(benchmark::State &state) {
    MuparserFixture fixture;
    const std::vector<Values> &values = valueTable();
    size_t i = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(fixture.evaluate(values[i++ & (kValueCount - 1)]));
        benchmark::ClobberMemory();
    }
}
BENCHMARK(BM_Muparser);

// Both side by side: 31 rounds of a batch of evaluations each, interleaved, in the thread's CPU
// time (a loaded machine's preemptions are not counted); each batch keeps its results, and a
// round whose results differ between the two sides fails the benchmark.  Counters agent_ns and
// muparser_ns (medians per evaluation, with their least and greatest) and ratio, the median of
// the rounds' agent / muparser (goal <= 1).
double threadNanoseconds() {
    timespec ts;
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) * 1e9 + static_cast<double>(ts.tv_nsec);
}

// A batch of evaluations over the value table from its start, each result kept: nanoseconds
// per evaluation.
template <class Evaluate>
double batch(Evaluate &&evaluate, std::vector<uint8_t> &results) {
    const std::vector<Values> &values = valueTable();
    const double start = threadNanoseconds();
    for (size_t i = 0; i < results.size(); ++i) results[i] = evaluate(values[i & (kValueCount - 1)]);
    return (threadNanoseconds() - start) / static_cast<double>(results.size());
}

// The first evaluation whose results differ, or -1.
long firstDifference(const std::vector<uint8_t> &ours, const std::vector<uint8_t> &theirs) {
    for (size_t i = 0; i < ours.size(); ++i)
        if (ours[i] != theirs[i]) return static_cast<long>(i);
    return -1;
}

void BM_AgentBesideMuparser(benchmark::State &state) {
    AgentFixture agent;
    MuparserFixture mu;
    constexpr size_t kBatch = 50000;
    constexpr int kRounds = 31;
    std::vector<uint8_t> ours(kBatch), theirs(kBatch);
    bench::Rounds rounds;
    for (auto _ : state) {
        for (int round = 0; round < kRounds; ++round) {
            std::fill(ours.begin(), ours.end(), 2);
            std::fill(theirs.begin(), theirs.end(), 3);
            auto runOurs = [&] { return batch([&](const Values &v) { return agent.evaluate(v); }, ours); };
            auto runTheirs = [&] { return batch([&](const Values &v) { return mu.evaluate(v); }, theirs); };
            double x, y;
            if (bench::oursFirst(round)) {
                x = runOurs();
                y = runTheirs();
            } else {
                y = runTheirs();
                x = runOurs();
            }
            const long at = firstDifference(ours, theirs);
            if (at >= 0) {
                const Values &v = valueTable()[static_cast<size_t>(at) & (kValueCount - 1)];
                char why[160];
                snprintf(why, sizeof why, "the evaluators disagree at a=%g b=%g c=%g: agent %d, muparser %d", v.a,
                         v.b, v.c, ours[static_cast<size_t>(at)], theirs[static_cast<size_t>(at)]);
                state.SkipWithError(why);
                return;
            }
            rounds.add(x, y);
        }
    }
    long trues = 0;
    for (uint8_t r : ours) trues += r;
    state.counters["true_share"] = static_cast<double>(trues) / kBatch;
    bench::report(state, rounds.result(), "agent_ns", "muparser_ns", kRounds);
}
BENCHMARK(BM_AgentBesideMuparser)->Iterations(1)->Unit(benchmark::kMillisecond);

// Both evaluators agree on every triple of the table before anything is timed.
bool checkAgreement() {
    AgentFixture fixture;
    MuparserFixture mu;
    int trues = 0;
    for (const Values &v : valueTable()) {
        const bool agent = fixture.evaluate(v);
        const bool muparser = mu.evaluate(v);
        if (agent != muparser) {
            fprintf(stderr, "the evaluators disagree at a=%g b=%g c=%g: agent %d, muparser %d\n", v.a, v.b, v.c,
                    agent, muparser);
            return false;
        }
        trues += agent;
    }
    // A table on which the formula is always true (or always false) would check nothing.
    if (trues == 0 || trues == static_cast<int>(kValueCount)) {
        fprintf(stderr, "the formula gives one answer for every triple of the table\n");
        return false;
    }
    return true;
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
