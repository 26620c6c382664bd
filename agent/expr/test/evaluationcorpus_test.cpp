// The evaluation plan against the node-by-node walk on the fuzzer's formulas: every seed of
// the expression fuzzer's corpus, and every operator of its dictionary between every pair of
// its operands (literals and the attribute names of the fuzzer's row), evaluated for each kind
// of derived attribute over rows that keep their layout, change the kinds of their cells, move
// them, and lose them.  The plan must give the walk's value and type in every pass.

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "expression_fixture.h"

namespace {

using exprtest::valueOf;

const std::string kCorpus = std::string(TEST_SOURCE_DIR) + "/../../../fuzz/seeds/expression_fuzz";

// Rows of one group: their cells borrow the names of the same attribute definitions, as a
// group's rows do.
class Group {
public:
    Group() {
        const char *const names[] = {"a", "b", "big", "u", "d", "nan", "s", "w", "neg"};
        for (const char *name : names) attributes_.emplace_back(std::make_unique<Metric>())->setPortrexName(name);
    }
    ResultInstance &row() { return *rows_.emplace_back(std::make_unique<ResultInstance>("row", 9)); }
    Group &add(ResultInstance &row, int index, ResultMetric *(*make)(Metric *)) {
        row.addMetric(make(attributes_[static_cast<size_t>(index)].get()));
        return *this;
    }
    const std::vector<std::unique_ptr<ResultInstance>> &rows() const { return rows_; }

private:
    std::vector<std::unique_ptr<Metric>> attributes_;
    std::vector<std::unique_ptr<ResultInstance>> rows_;
};

enum { A, B, BIG, U, D, NAN_, S, W, NEG };

// The fuzzer's row (every cell kind) several times, with other values, the same names with
// other kinds, the same cells in another order, a row that lacks half of them, and rows of
// another group (the same names from other definitions).
void fillRows(Group &group, Group &other) {
    auto fuzzerRow = [](Group &g, ResultInstance &row, double scale) {
        static double factor;
        factor = scale;
        g.add(row, A, [](Metric *m) { return new ResultMetric(m, static_cast<int32_t>(7 * factor)); });
        g.add(row, B, [](Metric *m) { return new ResultMetric(m, int32_t{INT32_MIN}); });
        g.add(row, BIG, [](Metric *m) { return new ResultMetric(m, int64_t{INT64_MAX}); });
        g.add(row, U, [](Metric *m) { return new ResultMetric(m, uint64_t{UINT64_MAX}); });
        g.add(row, D, [](Metric *m) { return new ResultMetric(m, 1e300 * factor); });
        g.add(row, NAN_, [](Metric *m) { return new ResultMetric(m, std::nan("")); });
        g.add(row, S, [](Metric *m) { return new ResultMetric(m, "text 12"); });
        g.add(row, W, [](Metric *m) {
            auto utf8 = std::make_unique<UTF8String>();
            utf8->initFromUTF8String("gr\xc3\xbc\xc3\x9f");
            return new ResultMetric(m, std::move(utf8));
        });
        g.add(row, NEG, [](Metric *m) { return new ResultMetric(m, -2.5 * factor); });
    };
    fuzzerRow(group, group.row(), 1);
    fuzzerRow(group, group.row(), 3); // the same layout, other values
    fuzzerRow(group, group.row(), -1);
    ResultInstance &kinds = group.row();
    group.add(kinds, A, [](Metric *m) { return new ResultMetric(m, 2.5); })
        .add(kinds, B, [](Metric *m) { return new ResultMetric(m, int64_t{-3}); })
        .add(kinds, BIG, [](Metric *m) { return new ResultMetric(m, uint64_t{1}); })
        .add(kinds, U, [](Metric *m) { return new ResultMetric(m, int32_t{0}); })
        .add(kinds, D, [](Metric *m) { return new ResultMetric(m, int32_t{-1}); });
    ResultInstance &moved = group.row();
    group.add(moved, NEG, [](Metric *m) { return new ResultMetric(m, int32_t{4}); })
        .add(moved, D, [](Metric *m) { return new ResultMetric(m, -0.0); })
        .add(moved, U, [](Metric *m) { return new ResultMetric(m, uint64_t{3}); })
        .add(moved, A, [](Metric *m) { return new ResultMetric(m, int64_t{9}); })
        .add(moved, B, [](Metric *m) { return new ResultMetric(m, "12"); });
    ResultInstance &half = group.row();
    group.add(half, A, [](Metric *m) { return new ResultMetric(m, int32_t{1}); })
        .add(half, S, [](Metric *m) { return new ResultMetric(m, ""); });
    fuzzerRow(group, group.row(), 0.5);
    fuzzerRow(other, other.row(), 2);
    fuzzerRow(group, group.row(), 5);
}

// The value and type, a double to its last bit.
std::string exactly(const Expression &node) {
    std::string text = valueOf(node);
    if (node.getType() == EXPRESSION_TYPE_DOUBLE) {
        std::ostringstream bits;
        bits << std::hexfloat << node.getDouble();
        text += " " + bits.str();
    }
    return text;
}

std::vector<std::string> formulas() {
    std::vector<std::string> all;
    for (const auto &entry : std::filesystem::directory_iterator(kCorpus)) {
        std::ifstream in(entry.path(), std::ios::binary);
        std::stringstream text;
        text << in.rdbuf();
        all.push_back(text.str());
    }
    const char *const binary[] = {"+", "-", "*", "/", "%", "<", ">", "<=", ">=", "==", "!=", "&&", "||"};
    const char *const unary[] = {"-", "~", "!"};
    const char *const operands[] = {"1.5e3", "2147483647", "9999999999", "0", "\"q\"", "a",  "b",
                                    "big",   "u",          "d",          "nan", "s",  "w", "neg"};
    for (const char *op : binary)
        for (const char *left : operands)
            for (const char *right : operands) all.push_back(std::string(left) + " " + op + " " + right);
    for (const char *op : unary)
        for (const char *operand : operands) {
            all.push_back(std::string(op) + operand);
            all.push_back(std::string(op) + "(" + operand + " * a + b) > " + operand);
        }
    return all;
}

TEST(EvaluationCorpusTest, ThePlanGivesTheWalksResultsOnTheFuzzerFormulas) {
    ASSERT_TRUE(std::filesystem::is_directory(kCorpus)) << kCorpus;
    TRC1_Set("ERROR > /dev/null");
    Group group, other;
    fillRows(group, other);
    std::vector<ResultInstance *> table;
    for (const auto &row : group.rows()) table.push_back(row.get());
    table.insert(table.end() - 1, other.rows().front().get());
    std::unique_ptr<Metric> attributes[] = {nullptr, exprtest::attributeOfType(NUMERIC_DATA),
                                            exprtest::attributeOfType(STRING_DATA),
                                            exprtest::attributeOfType(RATE_DATA)};
    int planned = 0;
    for (const std::string &formula : formulas()) {
        std::unique_ptr<Expression> plan = exprtest::parse(formula.c_str());
        std::unique_ptr<Expression> walk = exprtest::parse(formula.c_str());
        if (!plan || !walk) continue; // a text of the corpus that does not parse
        walk->releaseEvaluationPlan();
        if (!plan->hasEvaluationPlan()) continue; // walked either way
        ++planned;
        for (const std::unique_ptr<Metric> &attribute : attributes) {
            for (int round = 0; round < 2; ++round) {
                for (size_t r = 0; r < table.size(); ++r) {
                    ExpressionData data;
                    plan->calculate(attribute.get(), table[r], nullptr, &data);
                    walk->calculate(attribute.get(), table[r], nullptr, &data);
                    ASSERT_EQ(exactly(*plan), exactly(*walk)) << formula << " row " << r;
                }
            }
        }
    }
    EXPECT_GT(planned, 2000); // the dictionary's formulas are planned
}

} // namespace
