// The statistical, interval and event functions on fixture rows over several collections.
// Aggregates and trends are checked against Python's statistics module run on the same
// samples; interval functions run over simulated collection times against a real query
// object of a test group; the event functions against that object's flood-control settings.
#include "stats_fixture.h"

#include <cmath>
#include <limits>

namespace fixture {

namespace {

// ---- Python's answers

struct Reference {
    // The same order in which the script prints its six answers after the set name; the reading
    // loop depends on it. stdev is the sample deviation, divided by n - 1, and slope is the
    // regression of the samples against 1..n.
    double min, max, mean, sum, stdev, slope;
};

// Runs Debian's python3 on the sample sets (one line each) and reads its answers.
std::map<std::string, Reference> pythonStatistics(const std::map<std::string, std::vector<double>> &sets) {
    // The samples and a small script go into two temporary files, python3 runs over them, and its
    // printed lines are read back through a pipe. Set names are split on whitespace on both sides,
    // so a name must not contain a space.
    const std::string dir = ::testing::TempDir();
    // The process id keeps test processes running at the same time apart. Tests of one process
    // reuse the names, which works because each call rewrites the files before it runs the script.
    const std::string samplesPath = dir + "expr-samples-" + std::to_string(getpid()) + ".txt";
    const std::string scriptPath = dir + "expr-stats-" + std::to_string(getpid()) + ".py";
    {
        // Both streams live in this inner block so that their destructors flush and close the
        // files before python3 opens them.
        std::ofstream samples(samplesPath);
        // Seventeen significant digits carry a double through text unchanged. With the default of
        // six, 1e12 + 1 and 1e12 + 2 would both be written as 1e+12 and the "offset" set would
        // lose its spread.
        samples.precision(17);
        for (const auto &[name, values] : sets) {
            samples << name;
            for (double v : values) samples << ' ' << v;
            samples << '\n';
        }
        std::ofstream script(scriptPath);
        // stdev and linear_regression raise an error on fewer than two points, so a single sample
        // gets 0.0 for both. repr prints digits that read back as the same double, so nothing is
        // lost on the return path either.
        script << "import statistics, sys\n"
                  "for line in open(sys.argv[1]):\n"
                  "    name, *rest = line.split()\n"
                  "    ys = [float(v) for v in rest]\n"
                  "    sd = statistics.stdev(ys) if len(ys) > 1 else 0.0\n"
                  "    slope = statistics.linear_regression(range(1, len(ys) + 1), ys).slope if len(ys) > 1 else 0.0\n"
                  "    print(name, *(repr(v) for v in (min(ys), max(ys), statistics.fmean(ys), sum(ys), sd, slope)))\n";
    }
    std::map<std::string, Reference> out;
    const std::string command = "/usr/bin/python3 " + scriptPath + " " + samplesPath;
    FILE *pipe = popen(command.c_str(), "r");
    // The empty map makes the callers' size check fail, which stops the test before it looks up a
    // reference.
    if (!pipe) return out;
    char line[4096];
    while (fgets(line, sizeof line, pipe)) {
        std::istringstream in(line);
        std::string name;
        Reference r{};
        in >> name >> r.min >> r.max >> r.mean >> r.sum >> r.stdev >> r.slope;
        out[name] = r;
    }
    // A script that raised an error leaves a non-zero exit status. EXPECT reports it but lets the
    // function go on to remove both files.
    EXPECT_EQ(pclose(pipe), 0);
    unlink(samplesPath.c_str());
    unlink(scriptPath.c_str());
    return out;
}

void expectClose(double actual, double expected, const std::string &what) {
    // Relative for large answers and absolute below 1: an expected 40 allows 4e-8, an expected
    // 0.001 still allows 1e-9. A purely relative bound would shrink to nothing around 0.
    const double tolerance = 1e-9 * std::max(1.0, std::fabs(expected));
    EXPECT_NEAR(actual, expected, tolerance) << what;
}

std::map<std::string, std::vector<double>> sampleSets() {
    // Each set strains something different. "textbook" has mean 5 and a squared deviation sum of
    // 32; "mixed" spans nine orders of magnitude; "offset" has a deviation of about 1.7 on values
    // near 1e12, which a formula subtracting squares near 1e24 would lose; "pair" is the smallest
    // size with a deviation and a slope.
    std::map<std::string, std::vector<double>> sets = {
        {"textbook", {2, 4, 4, 4, 5, 5, 7, 9}},
        {"mixed", {1.5, -3.25, 1000000, 7, 0.001}},
        {"negative", {-10, -20, -5, -40}},
        {"offset", {1e12 + 1, 1e12 + 2, 1e12 + 3, 1e12 + 5}},
        {"pair", {3, 11}},
    };
    std::vector<double> generated;
    // Scattered but repeatable: i * 37 % 101 jumps about within 0..100, so the scaled part lies
    // between -20 and 55 before the sine adds up to 3 either way. With i = 1 this is 27.75 - 20 +
    // 2.52, about 10.27.
    for (int i = 0; i < 40; ++i) generated.push_back((i * 37 % 101) * 0.75 - 20 + std::sin(i) * 3);
    sets["generated"] = generated;
    return sets;
}

// One derived attribute of the fixture: its formula and what it answers from Python's values.
struct AggregateCase {
    const char *function;
    // A plain function pointer is enough because the lambdas in the table capture nothing.
    double (*expected)(const Reference &);
};

const AggregateCase aggregateCases[] = {
    {"min", [](const Reference &r) { return r.min; }},
    {"max", [](const Reference &r) { return r.max; }},
    {"average", [](const Reference &r) { return r.mean; }},
    {"sum", [](const Reference &r) { return r.sum; }},
    {"stddev", [](const Reference &r) { return r.stdev; }},
    {"stddev100", [](const Reference &r) { return 100 * r.stdev; }},
};

// Aggregates over the history of x: every set is one row of the group, all rows collected
// together collection after collection, each formula with its own map.
TEST(StatisticsFunctionsTest, AggregatesOverCollectionsMatchPython) {
    const auto sets = sampleSets();
    const auto reference = pythonStatistics(sets);
    // This has to be an ASSERT: reference.at() below throws for a set that python3 did not answer.
    ASSERT_EQ(reference.size(), sets.size()) << "python3 gave no answers";

    RowFactory rows;
    size_t longest = 0;
    for (const auto &[name, values] : sets) longest = std::max(longest, values.size());
    for (const AggregateCase &c : aggregateCases) {
        // The ring of 64 is larger than the longest set, 40 samples, so no sample drops out and
        // the aggregate covers the same values as Python's.
        Formula formula(call(c.function, {call("last", {attr("x"), num(64)})}));
        std::map<std::string, double> answers;
        // Collection by collection on the outside, rows on the inside: the samples of all sets
        // arrive interleaved in one formula. If the rows shared a history, each answer would mix
        // the sets.
        for (size_t k = 0; k < longest; ++k) {
            for (const auto &[name, values] : sets) {
                // Shorter sets stop early; their last answer stays in the map while the longer
                // ones go on.
                if (k >= values.size()) continue;
                std::unique_ptr<ResultInstance> row(rows.make(name.c_str(), {{"x", values[k]}}));
                // Collections lie 60 seconds apart from 1000 on, so k = 2 is collected at 1120.
                Expression *node = formula.eval(row.get(), STORAGE_COLLECTION, 1000 + 60 * static_cast<int64_t>(k));
                ASSERT_EQ(node->getType(), EXPRESSION_TYPE_DOUBLE);
                // Overwritten at each collection, so what remains is the answer given once the
                // whole set had been stored.
                answers[name] = node->getDouble();
            }
        }
        // One map entry per row instance.
        EXPECT_EQ(formula.storage()->getCount(), static_cast<int>(sets.size()));
        for (const auto &[name, values] : sets)
            expectClose(answers[name], c.expected(reference.at(name)), std::string(c.function) + " of " + name);
    }
}

// The same samples as value arguments, and as a list followed by values, answer alike.
TEST(StatisticsFunctionsTest, AggregatesOfValuesAndListsMatchPython) {
    const auto sets = sampleSets();
    const auto reference = pythonStatistics(sets);
    ASSERT_EQ(reference.size(), sets.size());
    RowFactory rows;
    for (const AggregateCase &c : aggregateCases) {
        for (const auto &[name, values] : sets) {
            Formula asValues(call(c.function));
            // The number of samples is known only at run time, so the value arguments are appended
            // to the tree after it has been built.
            auto *arguments = static_cast<FunctionExpression *>(asValues.tree())->getArguments();
            for (double v : values) arguments->add(dbl(v));
            std::unique_ptr<ResultInstance> row(rows.make("r", {}));
            expectClose(asValues.eval(row.get())->getDouble(), c.expected(reference.at(name)),
                        std::string(c.function) + " of the values of " + name);

            // The first half through last(), the rest as values.
            const size_t half = values.size() / 2;
            Formula mixed(call(c.function, {call("last", {attr("x"), num(64)})}));
            auto *mixedArguments = static_cast<FunctionExpression *>(mixed.tree())->getArguments();
            for (size_t k = half; k < values.size(); ++k) mixedArguments->add(dbl(values[k]));
            double answer = 0;
            // The list grows by one sample per evaluation while the value arguments stay the same,
            // so the last evaluation is the one that covers the whole set. "mixed" with five
            // samples puts two through last() and passes three as values.
            for (size_t k = 0; k < std::max<size_t>(half, 1); ++k) {
                std::unique_ptr<ResultInstance> sample(rows.make("r", {{"x", values[k]}}));
                answer = mixed.eval(sample.get())->getDouble();
            }
            if (half == 0) continue; // nothing went through the list
            expectClose(answer, c.expected(reference.at(name)), std::string(c.function) + " list+values of " + name);
        }
    }
}

// Covers what Python has no answer for or treats differently: no arguments at all, a deviation of
// a single value, NaN among the arguments and text where a number is expected.
TEST(StatisticsFunctionsTest, AggregateEdges) {
    RowFactory rows;
    std::unique_ptr<ResultInstance> row(rows.make("r", {{"x", 1.0}}));
    const double nan = std::numeric_limits<double>::quiet_NaN();
    struct Case {
        const char *name;
        Expression *tree;
        double expected; // NaN: the answer must be NaN
    };
    // The two NaN rules are those of a running extreme that starts with the first argument: a
    // comparison with NaN is false, so a NaN in first place stays and a later one is passed over.
    // For the textbook deviation the mean is 40 / 8 = 5, the squared deviations add up to 32, and
    // the division is by 8 - 1.
    const Case cases[] = {
        {"average()", call("average"), 0.0},
        {"sum()", call("sum"), 0.0},
        {"min()", call("min"), 0.0},
        {"stddev(5)", call("stddev", {num(5)}), 0.0},
        {"stddev100(5)", call("stddev100", {num(5)}), 0.0},
        {"average(2,4,9)", call("average", {num(2), num(4), num(9)}), 5.0},
        {"stddev textbook", call("stddev", {num(2), num(4), num(4), num(4), num(5), num(5), num(7), num(9)}),
         std::sqrt(32.0 / 7.0)},
        {"min seeded by NaN", call("min", {dbl(nan), num(3), num(-1)}), nan},
        {"min passes a later NaN", call("min", {num(3), dbl(nan), num(-1)}), -1.0},
        {"max passes a later NaN", call("max", {num(3), dbl(nan), num(8)}), 8.0},
        {"text reads as 0", call("max", {text("12"), num(-1)}), 0.0},
    };
    for (const Case &c : cases) {
        Formula formula(c.tree);
        Expression *node = formula.eval(row.get());
        EXPECT_EQ(node->getType(), EXPRESSION_TYPE_DOUBLE) << c.name;
        // NaN compares unequal even to itself, so EXPECT_DOUBLE_EQ could not confirm it.
        if (std::isnan(c.expected)) {
            EXPECT_TRUE(std::isnan(node->getDouble())) << c.name;
        } else {
            EXPECT_DOUBLE_EQ(node->getDouble(), c.expected) << c.name;
        }
    }

    // max(3, last(x, 5)) over the samples 1, 7, 2.
    Formula formula(call("max", {num(3), call("last", {attr("x"), num(5)})}));
    double answer = 0;
    // The three evaluations answer 3, 7 and 7. The last sample is 2, but the ring of five still
    // holds the 7, and the constant 3 takes part each time.
    for (double v : {1.0, 7.0, 2.0}) {
        std::unique_ptr<ResultInstance> sample(rows.make("r", {{"x", v}}));
        answer = formula.eval(sample.get())->getDouble();
    }
    EXPECT_DOUBLE_EQ(answer, 7.0);
}

// ---- last

std::vector<double> runLast(Expression *countArgument, const std::vector<double> &values) {
    RowFactory rows;
    Formula formula(call("last", {attr("x"), countArgument}));
    std::vector<double> list;
    int64_t time = 1000;
    for (double v : values) {
        // y holds 3, which would be a valid ring size. The case that passes y as the count
        // therefore shows that an attribute is refused as such, not because of its value.
        std::unique_ptr<ResultInstance> row(rows.make("r", {{"x", v}, {"y", int32_t{3}}}));
        Expression *node = formula.eval(row.get(), STORAGE_COLLECTION, time += 60);
        EXPECT_EQ(node->getType(), EXPRESSION_TYPE_LIST);
        // Replaced at each collection; the caller gets the list as it stood after the last sample.
        list = samplesOf(node);
    }
    return list;
}

// A count is honoured only as a constant from 2 to 100000. Anything else, including an expression
// that would yield 3, falls back to a ring of ten, which the twelve samples overflow by two so
// that the fallback becomes visible.
TEST(LastFunctionTest, SampleCountsAndRing) {
    std::vector<double> twelve;
    for (int i = 1; i <= 12; ++i) twelve.push_back(i);
    // The samples 3 to 12: a ring of ten has lost 1 and 2 by then.
    const std::vector<double> lastTen(twelve.begin() + 2, twelve.end());
    struct Case {
        const char *name;
        Expression *count;
        std::vector<double> values;
        std::vector<double> expected;
    };
    const Case cases[] = {
        {"ring of 3", num(3), {1, 2, 3, 4}, {2, 3, 4}},
        {"not yet full", num(5), {1, 2}, {1, 2}},
        {"count 1 is invalid", num(1), twelve, lastTen},
        {"count 0 is invalid", num(0), twelve, lastTen},
        {"negative count", num(-4), twelve, lastTen},
        {"count above the maximum", num(100001), twelve, lastTen},
        {"count at the maximum", num(100000), twelve, twelve},
        {"attribute count", attr("y"), twelve, lastTen},
        {"expression count", call("abs", {num(3)}), twelve, lastTen},
    };
    for (const Case &c : cases) EXPECT_EQ(runLast(c.count, c.values), c.expected) << c.name;
}

TEST(LastFunctionTest, SummaryRestartsAndRecalculationKeeps) {
    RowFactory rows;
    Formula formula(call("last", {attr("x"), num(3)}));
    // Each step uses the same instance name, so all of them reach one map entry. The time stays at
    // 100 because the order of the samples comes from the calls, not from the clock.
    auto step = [&](double v, StorageBehavior behaviour) {
        std::unique_ptr<ResultInstance> row(rows.make("r", {{"x", v}}));
        return samplesOf(formula.eval(row.get(), behaviour, 100));
    };
    for (double v : {1.0, 2.0, 3.0}) step(v, STORAGE_COLLECTION);
    EXPECT_EQ(step(4, STORAGE_COLLECTION), (std::vector<double>{2, 3, 4}));
    EXPECT_EQ(step(50, STORAGE_SUMMARY), (std::vector<double>{2, 3, 4}));       // marks only
    EXPECT_EQ(step(60, STORAGE_RECALCULATION), (std::vector<double>{2, 3, 4})); // no interval group
    // The summary marked the history, and the first collection after it starts a new one. The 50
    // and 60 appear nowhere because neither a summary nor a recalculation stores its sample.
    EXPECT_EQ(step(9, STORAGE_COLLECTION), (std::vector<double>{9}));
    EXPECT_EQ(step(10, STORAGE_COLLECTION), (std::vector<double>{9, 10}));

    // Wrong argument counts and a missing map answer the default.
    std::unique_ptr<ResultInstance> row(rows.make("r", {{"x", 1.0}}));
    // The zero map count shows that the argument check comes before anything is stored.
    for (Expression *tree : {call("last", {attr("x")}), call("last", {attr("x"), num(2), num(3)})}) {
        Formula bad(tree);
        Expression *node = bad.eval(row.get());
        EXPECT_EQ(node->getType(), EXPRESSION_TYPE_DOUBLE);
        EXPECT_EQ(node->getDouble(), 0.0);
        EXPECT_EQ(bad.storage()->getCount(), 0);
    }
    // calculate() is called directly here because a Formula brings its own map; the first null
    // stands for the missing one.
    std::unique_ptr<Expression> tree(call("last", {attr("x"), num(2)}));
    ExpressionData data;
    tree->calculate(nullptr, row.get(), nullptr, &data);
    EXPECT_EQ(tree->getType(), EXPRESSION_TYPE_DOUBLE);
}

// A query object of an interval-based group: refresh interval, request intervals and the
// time variation as the query core holds them.
class IntervalGroupTest : public ::testing::Test {
protected:
    void SetUp() override {
        meta_ = std::make_unique<AttributeGroupMeta>("K07", "IntervalGroup");
        group_ = std::make_unique<TestGroup>("IntervalGroup");
        // The group keeps a plain pointer to the metadata, which the fixture owns.
        group_->setAttributeGroupMeta(meta_.get());
        group_->setRefreshInterval(60);
        auto *derived = new Metric(); // owned by the group from here on
        derived->setPortrexName("Rate");
        derived->setIntervalBased(true);
        // The formula's value plays no part; what counts is that the group now holds an
        // interval-based attribute.
        derived->setExpression(new NumberExpression("0"));
        group_->addMetricObject(derived);
        // Both checks guard the cases below: without an interval-based attribute last() would
        // answer its whole history, and the samples at 998 and 1003 are chosen for a variation of
        // exactly 2 seconds.
        ASSERT_TRUE(group_->getIncludesIntervalBasedDerived());
        ASSERT_EQ(group_->getTimeFudge(), 2);
    }
    // The group goes first because it refers to meta_. The member order leads to the same
    // sequence, so keep group_ declared after meta_.
    void TearDown() override { group_.reset(); }

    void setRequest(const char *id, intptr_t milliseconds) {
        // The map holds the milliseconds themselves in the pointer value, not an address, so there
        // is nothing to allocate or free and the value must not be dereferenced.
        meta_->getIntervalMap()->put(id, reinterpret_cast<void *>(milliseconds));
    }

    // Collections at the given times (value = time / 10), then one recalculation.
    std::vector<double> lookUp(int capacity, const std::vector<int64_t> &times, const char *requestId) {
        Formula formula(call("last", {attr("x"), num(capacity)}), group_.get());
        for (int64_t t : times) {
            // The value tells the time of its collection: 1300 is stored as 130 and 998 as 99.8,
            // so an expected list shows directly which collections were found.
            std::unique_ptr<ResultInstance> row(rows_.make("r", {{"x", t / 10.0}}));
            formula.eval(row.get(), STORAGE_COLLECTION, t);
        }
        // The -1 must not turn up in a result, since a recalculation reads the history without
        // adding to it.
        std::unique_ptr<ResultInstance> row(rows_.make("r", {{"x", -1.0}}));
        // The time 99999 is far from the stored ones on purpose. The lookup counts back from the
        // newest stored collection, so the answers do not depend on it.
        return samplesOf(formula.eval(row.get(), STORAGE_RECALCULATION, 99999, requestId));
    }

    RowFactory rows_;
    std::unique_ptr<AttributeGroupMeta> meta_;
    std::unique_ptr<TestGroup> group_;
};

TEST_F(IntervalGroupTest, LastLooksUpOneRequestIntervalBack) {
    // Against the refresh interval of 60 seconds, 300 is five collections and 120 is two, while 90
    // falls between two collections.
    setRequest("req-300", 300000);
    setRequest("req-90", 90000);
    setRequest("req-120", 120000);
    // The newest sample is at 1300, so a 300-second request looks for one at 1000. The three
    // series put the oldest sample exactly there, 3 seconds off and 2 seconds off; with a
    // variation of 2 only the middle one misses.
    const std::vector<int64_t> regular = {1000, 1060, 1120, 1180, 1240, 1300};
    const std::vector<int64_t> late = {1003, 1060, 1120, 1180, 1240, 1300};
    const std::vector<int64_t> early = {998, 1060, 1120, 1180, 1240, 1300};
    struct Case {
        const char *name;
        int capacity;
        std::vector<int64_t> times;
        const char *request;
        std::vector<double> expected;
    };
    // Two kinds of miss differ. A request that gives no usable interval gets the whole history,
    // while a usable interval with no sample at the wanted time gets an empty list. In the ring of
    // four only 1120 to 1300 survive, so 300 seconds back is gone, but 120 seconds back finds 1180
    // and answers 118 and 130.
    const Case cases[] = {
        {"one request interval back", 10, regular, "req-300", {100, 130}},
        {"outside the time variation", 10, late, "req-300", {}},
        {"at the edge of the time variation", 10, early, "req-300", {99.8, 130}},
        {"not a multiple of the refresh interval", 10, regular, "req-90", {100, 106, 112, 118, 124, 130}},
        {"unknown request", 10, regular, "req-none", {100, 106, 112, 118, 124, 130}},
        {"no request", 10, regular, nullptr, {100, 106, 112, 118, 124, 130}},
        {"full ring with next at 0: newest in the last slot", 6, regular, "req-300", {100, 130}},
        {"wrapped ring lost the old sample", 4, regular, "req-300", {}},
        {"wrapped ring, shorter interval", 4, regular, "req-120", {118, 130}},
        {"nothing stored", 4, {}, "req-300", {}},
    };
    for (const Case &c : cases) EXPECT_EQ(lookUp(c.capacity, c.times, c.request), c.expected) << c.name;
}

TEST_F(IntervalGroupTest, RateAndDeltaOverTheRequestInterval) {
    setRequest("req-300", 300000);
    // Two formulas, so rate and delta each keep a history of their own, fed with the same rows.
    Formula rate(call("rate", {call("last", {attr("x"), num(10)})}), group_.get());
    Formula delta(call("delta", {call("last", {attr("x"), num(10)})}), group_.get());
    const double values[] = {10, 25, 31, 70, 75, 130};
    for (int i = 0; i < 6; ++i) {
        std::unique_ptr<ResultInstance> row(rows_.make("disk", {{"x", values[i]}}));
        const double r = rate.eval(row.get(), STORAGE_COLLECTION, 1000 + 60 * i)->getDouble();
        const double d = delta.eval(row.get(), STORAGE_COLLECTION, 1000 + 60 * i)->getDouble();
        // The first collection leaves one sample in the list, and a difference needs two.
        if (i > 0) {
            EXPECT_DOUBLE_EQ(d, values[i] - values[i - 1]) << i;
            // Without a request id the divisor is the group's 60 seconds: for i = 1 it is (25 -
            // 10) / 60 = 0.25.
            EXPECT_DOUBLE_EQ(r, (values[i] - values[i - 1]) / 60.0) << i; // refresh interval
        }
    }
    // The recalculation for the five-minute request spans the whole history.
    std::unique_ptr<ResultInstance> row(rows_.make("disk", {{"x", 0.0}}));
    // The lookup yields the samples from 1000 and 1300, 10 and 130, hence 120. Rate then divides
    // by the 300 seconds of the request instead of the refresh interval and gives 0.4. The row's
    // own 0.0 is not part of either answer.
    EXPECT_DOUBLE_EQ(delta.eval(row.get(), STORAGE_RECALCULATION, 0, "req-300")->getDouble(), 120.0);
    EXPECT_DOUBLE_EQ(rate.eval(row.get(), STORAGE_RECALCULATION, 0, "req-300")->getDouble(), 120.0 / 300.0);
}

TEST(DeltaRateFunctionTest, Answers) {
    RowFactory rows;
    TestGroup refresh60("RateGroup60");
    refresh60.setRefreshInterval(60);
    // Left without a refresh interval, so that rate has a group but nothing to divide by.
    TestGroup noRefresh("RateGroup0");
    struct Case {
        const char *name;
        Expression *tree;
        ResultsManager *group;
        // Also sets how often the formula is evaluated; cases that work on value arguments use a
        // single dummy sample.
        std::vector<double> samples; // one collection each
        double expected;
    };
    // A list gives the newest sample minus the one before it: the ring of five ends with 16 and
    // 32, hence 16. Value arguments are worked through in turn, and 5, 8, 10 expects 7, which is 8
    // - 5 = 3 followed by 10 - 3. The last case is (90 - 30) / 60.
    const Case cases[] = {
        {"delta of the last two", call("delta", {call("last", {attr("x"), num(2)})}), nullptr, {10, 25}, 15.0},
        {"rate per refresh interval", call("rate", {call("last", {attr("x"), num(2)})}), &refresh60, {10, 25}, 0.25},
        {"rate without an interval", call("rate", {call("last", {attr("x"), num(2)})}), &noRefresh, {10, 25}, 0.0},
        {"rate without a group", call("rate", {call("last", {attr("x"), num(2)})}), nullptr, {10, 25}, 0.0},
        {"delta of values", call("delta", {num(5), num(8)}), nullptr, {1}, 3.0},
        {"delta of three values", call("delta", {num(5), num(8), num(10)}), nullptr, {1}, 7.0},
        {"delta of a single sample", call("delta", {call("last", {attr("x"), num(5)})}), nullptr, {7}, 0.0},
        {"delta of the newest pair of five", call("delta", {call("last", {attr("x"), num(5)})}), nullptr,
         {1, 2, 4, 8, 16, 32}, 16.0},
        {"delta()", call("delta"), nullptr, {1}, 0.0},
        {"rate of values", call("rate", {num(30), num(90)}), &refresh60, {1}, 1.0},
    };
    for (const Case &c : cases) {
        Formula formula(c.tree, c.group);
        // No case expects -99, so a formula that was not evaluated cannot pass for one that
        // answers 0.
        double answer = -99;
        int64_t time = 0;
        for (double v : c.samples) {
            std::unique_ptr<ResultInstance> row(rows.make("r", {{"x", v}}));
            Expression *node = formula.eval(row.get(), STORAGE_COLLECTION, time += 60);
            EXPECT_EQ(node->getType(), EXPRESSION_TYPE_DOUBLE) << c.name;
            answer = node->getDouble();
        }
        EXPECT_DOUBLE_EQ(answer, c.expected) << c.name;
    }

    // Set up ahead of the evaluation whose message it is to catch.
    TraceCapture trace;
    Formula formula(call("rate", {num(1), num(2)}), &noRefresh);
    std::unique_ptr<ResultInstance> row(rows.make("r", {}));
    formula.eval(row.get());
    EXPECT_NE(trace.text().find("Can't calculate rate without an interval."), std::string::npos);
}

// ---- trend

TEST(TrendFunctionTest, MatchesPythonRegression) {
    const auto sets = sampleSets();
    const auto reference = pythonStatistics(sets);
    ASSERT_EQ(reference.size(), sets.size());
    RowFactory rows;
    // A lookahead of 1 goes through the one-argument form and so checks the default; 0 must give
    // back the newest sample itself.
    for (int lookahead : {1, 3, 0}) {
        for (const auto &[name, values] : sets) {
            Expression *history = call("last", {attr("x"), num(64)});
            // Just one branch of the conditional runs, so the history node ends up in a single
            // tree.
            Formula formula(lookahead == 1 ? call("trend", {history}) : call("trend", {history, num(lookahead)}));
            double answer = 0;
            for (double v : values) {
                std::unique_ptr<ResultInstance> row(rows.make(name.c_str(), {{"x", v}}));
                answer = formula.eval(row.get())->getDouble();
            }
            // The projection starts from the newest sample, not from the fitted line. For 1, 2, 4
            // the slope is 1.5 and the answer 4 + 1.5 = 5.5, where the line itself would give
            // about 5.33 at the next position.
            const double expected = values.back() + reference.at(name).slope * lookahead;
            expectClose(answer, expected, "trend of " + name + " ahead " + std::to_string(lookahead));
        }
    }
}

TEST(TrendFunctionTest, Edges) {
    RowFactory rows;
    struct Case {
        const char *name;
        Expression *tree;
        std::vector<double> samples;
        double expected;
    };
    // A single sample has no slope and answers 0.0 rather than its own value. The flat line also
    // shows that the ring need not be full: three samples in four places, slope 0, and so 3
    // however far ahead.
    const Case cases[] = {
        {"the worked example", call("trend", {call("last", {attr("x"), num(3)})}), {1, 2, 4}, 5.5},
        {"a single sample", call("trend", {call("last", {attr("x"), num(3)})}), {4}, 0.0},
        {"not a list", call("trend", {num(5)}), {4}, 0.0},
        {"no argument", call("trend"), {4}, 0.0},
        {"three arguments", call("trend", {call("last", {attr("x"), num(3)}), num(1), num(1)}), {1, 2, 4}, 0.0},
        {"flat line", call("trend", {call("last", {attr("x"), num(4)}), num(10)}), {3, 3, 3}, 3.0},
    };
    for (const Case &c : cases) {
        Formula formula(c.tree);
        double answer = -99;
        for (double v : c.samples) {
            std::unique_ptr<ResultInstance> row(rows.make("r", {{"x", v}}));
            answer = formula.eval(row.get())->getDouble();
        }
        EXPECT_DOUBLE_EQ(answer, c.expected) << c.name;
    }
    TraceCapture trace;
    Formula formula(call("trend", {num(5)}));
    std::unique_ptr<ResultInstance> row(rows.make("r", {}));
    formula.eval(row.get());
    EXPECT_NE(trace.text().find("First argument to trend() is not of list type"), std::string::npos);
}

// ---- one-value functions

TEST(OneValueFunctionTest, Answers) {
    RowFactory rows;
    std::unique_ptr<ResultInstance> row(rows.make("r", {{"x", 1.0}}));
    const double nan = std::numeric_limits<double>::quiet_NaN();
    // Both limits are powers of two and therefore exact as doubles.
    const double int32Min = -2147483648.0;
    const double int64Min = -9223372036854775808.0;
    struct Case {
        const char *function;
        double x;
        double expected;
    };
    // Halves round away from zero, so 2.5 gives 3 and -2.5 gives -3. The range of round is 32
    // bits: 2147483646.7 still fits as 2147483647, while 2147483647.5 would round to 2147483648
    // and does not. Floor and ceiling have a 64-bit range with its own most negative value. The
    // square root answers 0 for NaN as well as for negative numbers.
    const Case cases[] = {
        {"round", 2.5, 3.0},
        {"round", -2.5, -3.0},
        {"round", 0.49, 0.0},
        {"round", -0.49, 0.0},
        {"round", 2147483646.7, 2147483647.0},
        // Beyond 32 bits and NaN: the agent's one rule, the most negative value.
        {"round", 2147483647.5, int32Min},
        {"round", 3e9, int32Min},
        {"round", -3e9, int32Min},
        {"round", nan, int32Min},
        {"floor", -2.5, -3.0},
        {"floor", -2.0, -2.0},
        {"floor", 2.9, 2.0},
        {"floor", 0.0, 0.0},
        {"floor", 1e300, int64Min},
        {"floor", -1e300, int64Min},
        {"floor", nan, int64Min},
        {"ceiling", 2.1, 3.0},
        {"ceiling", -2.9, -2.0},
        {"ceiling", 4.0, 4.0},
        {"ceiling", 1e300, int64Min},
        {"ceiling", -1e300, int64Min},
        {"ceiling", nan, int64Min},
        {"abs", -7.25, 7.25},
        {"abs", 3.0, 3.0},
        {"sqrt", 16.0, 4.0},
        {"sqrt", 2.0, std::sqrt(2.0)},
        {"sqrt", -4.0, 0.0},
        {"sqrt", nan, 0.0},
    };
    for (const Case &c : cases) {
        Formula formula(call(c.function, {dbl(c.x)}));
        Expression *node = formula.eval(row.get());
        EXPECT_EQ(node->getType(), EXPRESSION_TYPE_DOUBLE);
        EXPECT_DOUBLE_EQ(node->getDouble(), c.expected) << c.function << "(" << c.x << ")";
    }

    // Integer arguments read through getDouble; refusals answer 0.0.
    struct Refusal {
        const char *name;
        Expression *tree;
        double expected;
        // Null where the call is valid and no message is looked for.
        const char *message;
    };
    const Refusal refusals[] = {
        {"round of an int", call("round", {num(-7)}), -7.0, nullptr},
        {"two arguments", call("round", {num(1), num(2)}), 0.0, "Wrong number of arguments for round() function"},
        {"no argument", call("floor"), 0.0, "Wrong number of arguments for floor() function"},
        {"ceiling pair", call("ceiling", {num(1), num(2)}), 0.0, "Wrong number of arguments for ceiling() function"},
        {"abs pair", call("abs", {num(1), num(2)}), 0.0, "Wrong number of arguments for abs() function"},
        {"sqrt pair", call("sqrt", {num(1), num(2)}), 0.0, "Wrong number of arguments for sqrt() function"},
        {"a list", call("abs", {call("last", {attr("x"), num(3)})}), 0.0, "List result is not supported"},
        {"negative root", call("sqrt", {num(-4)}), 0.0, "sqrt() called on negative number -4"},
    };
    for (const Refusal &r : refusals) {
        // A new capture for each case, so a message left by an earlier refusal cannot satisfy a
        // later check.
        TraceCapture trace;
        Formula formula(r.tree);
        EXPECT_DOUBLE_EQ(formula.eval(row.get())->getDouble(), r.expected) << r.name;
        if (r.message) {
            EXPECT_NE(trace.text().find(r.message), std::string::npos) << r.name;
        }
    }
}

// ---- the event road: count, cumulativeSum and the flood-control functions

TEST(EventFunctionTest, CountOverEventsAndSummaries) {
    RowFactory rows;
    Formula formula(call("count", {attr("x")}));
    // All events go through the one formula, so the instance name alone decides which counter they
    // reach.
    auto event = [&](const char *instance, StorageBehavior behaviour) {
        std::unique_ptr<ResultInstance> row(rows.make(instance, {{"x", int32_t{1}}}));
        Expression *node = formula.eval(row.get(), behaviour);
        EXPECT_EQ(node->getType(), EXPRESSION_TYPE_INT64);
        return node->getInt64();
    };
    EXPECT_EQ(event("a", STORAGE_COLLECTION), 1);
    EXPECT_EQ(event("a", STORAGE_COLLECTION), 2);
    EXPECT_EQ(event("b", STORAGE_COLLECTION), 1);
    EXPECT_EQ(event("a", STORAGE_COLLECTION), 3);
    EXPECT_EQ(event("a", STORAGE_RECALCULATION), 3);
    // Recalculation and summary both answer the current 3 without counting. The summary also marks
    // the counter, so the next event of "a" starts again at 1, while "b" had no summary and moves
    // on to 2.
    EXPECT_EQ(event("a", STORAGE_SUMMARY), 3);
    EXPECT_EQ(event("a", STORAGE_COLLECTION), 1);
    EXPECT_EQ(event("b", STORAGE_COLLECTION), 2);

    // Without a map: the default double 0.0.
    std::unique_ptr<Expression> tree(call("count"));
    std::unique_ptr<ResultInstance> row(rows.make("a", {}));
    ExpressionData data;
    // The first null leaves out the map in which the counter would be kept.
    tree->calculate(nullptr, row.get(), nullptr, &data);
    EXPECT_EQ(tree->getType(), EXPRESSION_TYPE_DOUBLE);
    EXPECT_EQ(tree->getDouble(), 0.0);
}

TEST(EventFunctionTest, CumulativeSum) {
    RowFactory rows;
    // The type is checked at each step because it follows the incoming value: integers of either
    // width answer as INT64, doubles and refused text as DOUBLE. The expected total is a double in
    // both cases, as it is read through getDouble().
    struct Step {
        CellValue value;
        StorageBehavior behaviour;
        ExpressionType type;
        double expected;
    };
    struct Case {
        const char *name;
        std::vector<Step> steps;
    };
    const int64_t big = std::numeric_limits<int64_t>::max();
    // In the changing-type case the total goes 5, 5.5, 6: it survives the switch to double, but
    // back in integers the half is dropped instead of giving 6.5. In the summary case neither 100
    // is added, and the 3 after the summary replaces the 5. The wrap goes from the largest 64-bit
    // value plus 1 to the smallest.
    const Case cases[] = {
        {"int",
         {{int32_t{5}, STORAGE_COLLECTION, EXPRESSION_TYPE_INT64, 5},
          {int32_t{7}, STORAGE_COLLECTION, EXPRESSION_TYPE_INT64, 12},
          {int32_t{-2}, STORAGE_COLLECTION, EXPRESSION_TYPE_INT64, 10}}},
        {"double",
         {{2.5, STORAGE_COLLECTION, EXPRESSION_TYPE_DOUBLE, 2.5},
          {0.25, STORAGE_COLLECTION, EXPRESSION_TYPE_DOUBLE, 2.75}}},
        {"int64 and uint64",
         {{int64_t{1} << 40, STORAGE_COLLECTION, EXPRESSION_TYPE_INT64, 1099511627776.0},
          {uint64_t{4}, STORAGE_COLLECTION, EXPRESSION_TYPE_INT64, 1099511627780.0}}},
        {"summary restarts at the next event",
         {{int32_t{5}, STORAGE_COLLECTION, EXPRESSION_TYPE_INT64, 5},
          {int32_t{100}, STORAGE_RECALCULATION, EXPRESSION_TYPE_INT64, 5},
          {int32_t{100}, STORAGE_SUMMARY, EXPRESSION_TYPE_INT64, 5},
          {int32_t{3}, STORAGE_COLLECTION, EXPRESSION_TYPE_INT64, 3},
          {int32_t{4}, STORAGE_COLLECTION, EXPRESSION_TYPE_INT64, 7}}},
        {"a changing type carries the total",
         {{int32_t{5}, STORAGE_COLLECTION, EXPRESSION_TYPE_INT64, 5},
          {0.5, STORAGE_COLLECTION, EXPRESSION_TYPE_DOUBLE, 5.5},
          {int32_t{1}, STORAGE_COLLECTION, EXPRESSION_TYPE_INT64, 6}}},
        // 64-bit totals wrap instead of overflowing.
        {"wraps",
         {{big, STORAGE_COLLECTION, EXPRESSION_TYPE_INT64, static_cast<double>(big)},
          {int64_t{1}, STORAGE_COLLECTION, EXPRESSION_TYPE_INT64, -9223372036854775808.0}}},
        {"text", {{std::string("12"), STORAGE_COLLECTION, EXPRESSION_TYPE_DOUBLE, 0.0}}},
    };
    for (const Case &c : cases) {
        Formula formula(call("cumulativeSum", {attr("x")}));
        int i = 0;
        for (const Step &s : c.steps) {
            std::unique_ptr<ResultInstance> row(rows.make("ev", {{"x", s.value}}));
            Expression *node = formula.eval(row.get(), s.behaviour);
            EXPECT_EQ(node->getType(), s.type) << c.name << " step " << i;
            EXPECT_DOUBLE_EQ(node->getDouble(), s.expected) << c.name << " step " << i;
            ++i;
        }
    }

    TraceCapture trace;
    Formula formula(call("cumulativeSum", {text("abc")}));
    std::unique_ptr<ResultInstance> row(rows.make("ev", {}));
    formula.eval(row.get());
    EXPECT_NE(trace.text().find("ERROR: Non-numeric type passed to cumulativeSum function"), std::string::npos);
    // A refused argument must not leave an entry in the map.
    EXPECT_EQ(formula.storage()->getCount(), 0);
    Formula pair(call("cumulativeSum", {num(1), num(2)}));
    EXPECT_EQ(pair.eval(row.get())->getDouble(), 0.0);
}

// The flood-control functions read the settings the query object took from its metadata.
TEST(EventFunctionTest, RowAndGroupSettings) {
    struct Group {
        const char *name;
        const char *summary;   // event_summary_interval, or null
        const char *threshold; // event_flood_threshold, or null
        int64_t expectedSummary;
        int64_t expectedThreshold;
    };
    // The two keywords map to the negative codes -2 and -1, a numeric threshold stands for itself,
    // and a threshold that is not set reads as -3. A missing summary interval reads as 0.
    const Group groups[] = {
        {"FloodFirst", "30", "send_first", 30, -2},
        {"FloodNone", "45", "send_none", 45, -1},
        {"FloodEvery", "60", "5", 60, 5},
        {"FloodOff", nullptr, nullptr, 0, -3},
    };
    RowFactory rows;
    for (const Group &g : groups) {
        auto *meta = new AttributeGroupMeta("K07", g.name);
        meta->setPureEventBased(true);
        if (g.summary) meta->setEvtSummaryInterval(strdup(g.summary));
        if (g.threshold) meta->setEvtFloodThreshold(strdup(g.threshold));
        char *key = strdup(g.name);
        // The metadata has to be registered before the group is constructed, because the query
        // object takes its settings from there under the group's name.
        metaMap.put(key, meta);
        {
            // The inner block ends the life of the group and its formulas before the metadata is
            // unregistered and deleted.
            TestGroup group(g.name);
            Formula summary(call("summaryInterval"), &group);
            Formula threshold(call("eventThreshold"), &group);
            std::unique_ptr<ResultInstance> row(rows.make("e", {}));
            EXPECT_EQ(summary.eval(row.get())->getType(), EXPRESSION_TYPE_INT64);
            EXPECT_EQ(summary.eval(row.get())->getInt64(), g.expectedSummary) << g.name;
            EXPECT_EQ(threshold.eval(row.get())->getInt64(), g.expectedThreshold) << g.name;
        }
        const char *stored = nullptr;
        // The entry is found by the text of the name. The call hands back the key stored by put(),
        // a strdup copy that is freed here. Without the removal, metaMap would keep a pointer to
        // deleted metadata.
        metaMap.remove(g.name, &stored);
        free(const_cast<char *>(stored));
        delete meta;
    }

    Formula noGroup(call("eventThreshold"));
    std::unique_ptr<ResultInstance> plain(rows.make("e", {}));
    // No group at all answers the same -3 as a group without a threshold.
    EXPECT_EQ(noGroup.eval(plain.get())->getInt64(), -3);

    struct RowCase {
        int32_t occurrences;
        bool summary;
        int64_t expectedOccurrences;
    };
    // The count is widened as an unsigned 32-bit number, so -1 becomes 2^32 - 1 = 4294967295
    // instead of staying negative.
    const RowCase rowCases[] = {{0, false, 0}, {7, true, 7}, {-1, true, 4294967295LL}};
    for (const RowCase &r : rowCases) {
        std::unique_ptr<ResultInstance> row(rows.make("e", {}));
        row->setOccurrenceCount(r.occurrences);
        row->setSummary(r.summary);
        Formula occurrences(call("occurrenceCount"));
        Formula isSummary(call("isSummaryEvent"));
        EXPECT_EQ(occurrences.eval(row.get())->getInt64(), r.expectedOccurrences);
        EXPECT_EQ(isSummary.eval(row.get())->getInt64(), r.summary ? 1 : 0);
    }
}

} // namespace

} // namespace fixture
