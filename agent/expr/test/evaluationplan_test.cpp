// The evaluation plan against the node-by-node walk: every operator over rows whose cells
// change type from pass to pass (so the plan chooses its steps again), absent attributes
// under each kind of derived attribute, texts, rules without a step; the same values, types
// and error traces from both.  Also which trees get a plan, that the detail trace still
// shows every node, and that rows of changing layouts (cells moved, renamed in place,
// missing, doubled or only derived) give each attribute the cell of its name.

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "expression_fixture.h"

namespace {

using exprtest::Row;
using exprtest::TraceCapture;
using exprtest::valueOf;

// Rows whose x, y and s cells have other types in every row; the last has none of them.
std::vector<std::unique_ptr<Row>> typeChangingRows() {
    std::vector<std::unique_ptr<Row>> rows;
    auto add = [&rows]() -> Row & { return *rows.emplace_back(std::make_unique<Row>()); };
    add().add("x", static_cast<int32_t>(7)).add("y", static_cast<int32_t>(-3)).add("s", "ab");
    add().add("x", static_cast<int32_t>(7)).add("y", static_cast<int32_t>(2)).add("s", "ab"); // same types again
    add().add("x", static_cast<int64_t>(INT64_MAX)).add("y", 2.5).add("s", "cd");
    add().add("x", static_cast<uint64_t>(5)).add("y", static_cast<uint64_t>(UINT64_MAX)).add("s", static_cast<int32_t>(1));
    add().add("x", std::nan("")).add("y", static_cast<int32_t>(0)).add("s", -0.5);
    add().add("x", static_cast<int32_t>(INT32_MIN)).add("y", static_cast<int64_t>(-1)).add("s", "");
    add().add("x", "12").add("y", "ab").add("s", "ab");
    add().add("x", 1e300).add("y", static_cast<int64_t>(3)).add("s", static_cast<uint64_t>(9));
    add(); // every attribute absent
    return rows;
}

TEST(EvaluationPlanTest, GivesTheWalksValuesTypesAndErrors) {
    const char *const formulas[] = {
        "x + y", "x - y", "x * y", "x / y", "x % y", "x < y", "x <= y", "x > y", "x >= y", "x == y", "x != y",
        "x && y", "x || y", "-x", "~x", "!x", "-y * ~x", "!(x > y) || x == 7",
        "(x + 2) * (y - 3) - x * 4 > (x - y) * 2", // attributes named twice
        "x + y + s", "s + s", "s + \"z\" == \"abz\"", "s == \"ab\"", "x * 2.5 + y % 3", "x % 0", "y / 0",
        "2147483647 + x", "x - 1.5 > y", "(x < y) == (y < x)", "(x && y) + 1", "x + 1 == y + 1", "~(x - y)",
        "!s", "-s", "s < 1", "1 - 2 * 3 % 4",
    };
    const RAW_METRIC_TYPE kinds[] = {NUMERIC_DATA, STRING_DATA, RATE_DATA};
    const std::vector<std::unique_ptr<Row>> rows = typeChangingRows();
    for (const char *formula : formulas) {
        for (int kind = -1; kind < 3; ++kind) {
            std::unique_ptr<Metric> metric;
            if (kind >= 0) metric = exprtest::attributeOfType(kinds[kind]);
            std::unique_ptr<Expression> planned = exprtest::parse(formula);
            std::unique_ptr<Expression> walked = exprtest::parse(formula);
            ASSERT_TRUE(planned && walked) << formula;
            ASSERT_TRUE(planned->hasEvaluationPlan()) << formula;
            walked->releaseEvaluationPlan();
            // Twice over the rows: the second round finds steps chosen for other types.
            for (int round = 0; round < 2; ++round) {
                for (size_t r = 0; r < rows.size(); ++r) {
                    ExpressionData data;
                    std::vector<std::string> plannedErrors, walkedErrors;
                    {
                        TraceCapture trace;
                        planned->calculate(metric.get(), rows[r]->get(), nullptr, &data);
                        plannedErrors = trace.messages("Error");
                    }
                    {
                        TraceCapture trace;
                        walked->calculate(metric.get(), rows[r]->get(), nullptr, &data);
                        walkedErrors = trace.messages("Error");
                    }
                    const std::string where =
                        std::string(formula) + " row " + std::to_string(r) + " attribute kind " + std::to_string(kind);
                    EXPECT_EQ(valueOf(*planned), valueOf(*walked)) << where;
                    EXPECT_EQ(plannedErrors, walkedErrors) << where;
                }
            }
        }
    }
}

TEST(EvaluationPlanTest, OnlyTreesOfOperatorsAndLeavesHaveOne) {
    const struct {
        const char *formula;
        bool planned;
    } cases[] = {
        {"x + 1", true},          {"-x", true},           {"\"a\" + s", true},  {"x", false},
        {"1", false},             {"\"text\"", false},    {"x ? 1 : 2", false}, {"x + (y ? 1 : 2)", false},
        {"abs(x) + 1", false},    {"x * abs(y)", false},
    };
    for (const auto &c : cases) {
        std::unique_ptr<Expression> tree = exprtest::parse(c.formula);
        ASSERT_NE(tree, nullptr) << c.formula;
        EXPECT_EQ(tree->hasEvaluationPlan(), c.planned) << c.formula;
    }
}

TEST(EvaluationPlanTest, TheDetailTraceStillShowsEveryNode) {
    Row row;
    row.add("x", 2.5).add("y", static_cast<int32_t>(4));
    std::unique_ptr<Expression> tree = exprtest::parse("(x + 1) * y > x");
    ASSERT_NE(tree, nullptr);
    ExpressionData data;
    tree->calculate(nullptr, row.get(), nullptr, &data); // steps chosen without the trace
    {
        TraceCapture trace("ERROR DETAIL");
        tree->calculate(nullptr, row.get(), nullptr, &data);
        EXPECT_TRUE(trace.contains("x = 2.500000")) << trace.text();
        EXPECT_TRUE(trace.contains("y = 4")) << trace.text();
        EXPECT_TRUE(trace.contains("Add result is 3.5")) << trace.text();
        EXPECT_TRUE(trace.contains("Multiply result is 14")) << trace.text();
        EXPECT_TRUE(trace.contains("comparison of exp1=5 and exp2=5 is true")) << trace.text();
    }
    EXPECT_EQ(valueOf(*tree), "boolean true");
    // Without the trace again, the next pass is planned and still right.
    row.get()->getMetric("x")->setMetricValue(-20.0); // (-19) * 4 > -20 is false
    tree->calculate(nullptr, row.get(), nullptr, &data);
    EXPECT_EQ(valueOf(*tree), "boolean false");
}

// A cell whose name is a buffer the test owns (cells borrow their names) and rewrites in place.
ResultMetric *namedCell(const char *name, int32_t value) {
    auto *cell = new ResultMetric(name, "m", NUMERIC_DATA, "");
    cell->setMetricValue(value);
    return cell;
}

// One prepared tree (an int64 sum: products widen) over rows whose layouts differ from pass to pass: every attribute reads
// the first collected cell of its name, else the first derived one, else the absent value,
// wherever the cell stands and whatever stood there in the previous pass.
TEST(EvaluationPlanTest, ReadsTheCellOfItsNameWhateverTheRowLayout) {
    std::unique_ptr<Expression> planned = exprtest::parse("a * 100 + b * 10 + c");
    std::unique_ptr<Expression> walked = exprtest::parse("a * 100 + b * 10 + c");
    ASSERT_TRUE(planned && walked);
    ASSERT_TRUE(planned->hasEvaluationPlan());
    walked->releaseEvaluationPlan();
    std::unique_ptr<Metric> numeric = exprtest::attributeOfType(NUMERIC_DATA);

    struct Cell {
        const char *name;
        int32_t value;
        bool derived;
    };
    const struct {
        const char *layout;
        std::vector<Cell> cells;
        int32_t expected;
    } cases[] = {
        {"in order", {{"a", 1, false}, {"b", 2, false}, {"c", 3, false}}, 123},
        {"reversed", {{"c", 3, false}, {"b", 2, false}, {"a", 1, false}}, 123},
        {"names that share a first part", {{"ab", 9, false}, {"bb", 9, false}, {"c2", 9, false}, {"a", 1, false},
                                           {"b", 2, false}, {"c", 3, false}, {"", 9, false}}, 123},
        {"shorter names first", {{"", 9, false}, {"cc", 9, false}, {"c", 4, false}, {"b", 5, false}, {"a", 6, false}},
         654},
        {"b missing", {{"a", 1, false}, {"c", 3, false}}, 103},
        {"first of two wins", {{"a", 1, false}, {"b", 2, false}, {"a", 7, false}, {"c", 3, false}, {"b", 8, false}},
         123},
        {"c only derived", {{"a", 1, false}, {"b", 2, false}, {"c", 5, true}}, 125},
        {"collected before derived", {{"c", 9, true}, {"a", 1, false}, {"b", 2, false}, {"c", 3, false}}, 123},
        {"none", {}, 0},
        {"in order again", {{"a", 1, false}, {"b", 2, false}, {"c", 3, false}}, 123},
    };
    for (int round = 0; round < 2; ++round) {
        for (const auto &c : cases) {
            ResultInstance row("row", 0);
            for (const Cell &cell : c.cells) {
                if (cell.derived)
                    row.addDerivedMetric(namedCell(cell.name, cell.value));
                else
                    row.addMetric(namedCell(cell.name, cell.value));
            }
            ExpressionData data;
            planned->calculate(numeric.get(), &row, nullptr, &data);
            walked->calculate(numeric.get(), &row, nullptr, &data);
            EXPECT_EQ(valueOf(*planned), "int64 " + std::to_string(c.expected)) << c.layout;
            EXPECT_EQ(valueOf(*planned), valueOf(*walked)) << c.layout;
        }
    }

    // The same row and the same cells, renamed in place between passes: a cell that stood
    // where a name was found before is read only while it still carries that name.
    char first[] = "a", second[] = "b", third[] = "c";
    ResultInstance row("row", 0);
    row.addMetric(namedCell(first, 1));
    row.addMetric(namedCell(second, 2));
    row.addMetric(namedCell(third, 3));
    ExpressionData data;
    planned->calculate(numeric.get(), &row, nullptr, &data);
    EXPECT_EQ(valueOf(*planned), "int64 123");
    first[0] = 'b'; // b b c: the first b wins, a is absent
    planned->calculate(numeric.get(), &row, nullptr, &data);
    EXPECT_EQ(valueOf(*planned), "int64 13");
    first[0] = 'c';
    second[0] = 'a'; // c a c
    planned->calculate(numeric.get(), &row, nullptr, &data);
    EXPECT_EQ(valueOf(*planned), "int64 201");
    walked->calculate(numeric.get(), &row, nullptr, &data);
    EXPECT_EQ(valueOf(*walked), "int64 201");
    third[0] = 'x'; // c a x
    planned->calculate(numeric.get(), &row, nullptr, &data);
    EXPECT_EQ(valueOf(*planned), "int64 201");
    first[0] = 'x'; // x a x: nothing for b or c
    planned->calculate(numeric.get(), &row, nullptr, &data);
    EXPECT_EQ(valueOf(*planned), "int64 200");
    // Without a row every attribute is absent.
    planned->calculate(numeric.get(), nullptr, nullptr, &data);
    EXPECT_EQ(valueOf(*planned), "int64 0");
}

} // namespace
