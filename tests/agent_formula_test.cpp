// A running agent computes derived attributes on every row and keeps only the rows its group
// filter passes.
#include "process_helper.h"

#include <gtest/gtest.h>

#include <csignal>
#include <sstream>
#include <string>
#include <vector>

using namespace e2e;

namespace {

std::vector<std::vector<std::string>> rowsOf(const std::string &text) {
    std::vector<std::vector<std::string>> rows;
    std::istringstream in(text);
    std::string line;
    std::getline(in, line); // header
    while (std::getline(in, line)) {
        std::vector<std::string> cells;
        std::istringstream s(line);
        std::string cell;
        while (std::getline(s, cell, '\t')) cells.push_back(cell);
        rows.push_back(cells);
    }
    return rows;
}

TEST(AgentFormula, DerivedValuesOnEveryRowAndOnlyRowsThatPass) {
    std::string dir = makeTempDir("formula");
    TestAgent agent(dir, "formula", std::string(TEST_DATA_DIR) + "/formula_agent.xml");
    ASSERT_TRUE(agentAnswers(agent.control())) << agent.process().err();
    Result r = agent.ctl({"sample", "K07PROC"});
    ASSERT_EQ(r.exit.status, 0) << r.err;
    std::vector<std::vector<std::string>> rows = rowsOf(r.out);
    ASSERT_FALSE(rows.empty()) << r.out;
    // Columns: ORIGINNODE Timestamp Pid Threads RssKB RssBytes PidPlusThreads
    for (const auto &row : rows) {
        ASSERT_EQ(row.size(), 7u) << r.out;
        long long pid = std::stoll(row[2]), threads = std::stoll(row[3]), rss = std::stoll(row[4]);
        EXPECT_GT(threads, 1) << "the filter keeps only processes with more than one thread";
        EXPECT_EQ(std::stoll(row[5]), rss * 1024);
        EXPECT_EQ(std::stoll(row[6]), pid + threads);
    }
    // The agent itself has more than one thread (main and signal threads at least).
    bool agentRow = false;
    for (const auto &row : rows) agentRow |= row[2] == std::to_string(agent.process().pid());
    EXPECT_TRUE(agentRow) << r.out;
    EXPECT_EQ(agent.stop().status, 0);
}

} // namespace
