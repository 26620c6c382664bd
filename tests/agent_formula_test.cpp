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
    std::string control = dir + "/agf.sock";
    Process agent({binDir() + "/cdpagent", "host_formula"},
                  {{"AGENT_REF_FILE", std::string(TEST_DATA_DIR) + "/formula_agent.xml"},
                   {"AGF_CONTROL", control},
                   {"BRENLOWHOME", dir},
                   {"ZRB_INSTANCE_NAME", "formula"},
                   {"YWN_TRC1", "ERROR > " + dir + "/trace.log"}},
                  dir);
    auto ctl = [&](const std::vector<std::string> &args) {
        return e2e::agfctl(control, args, 30);
    };
    ASSERT_TRUE(agentAnswers(control)) << agent.err();
    Result r = ctl({"sample", "K07PROC"});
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
    for (const auto &row : rows) agentRow |= row[2] == std::to_string(agent.pid());
    EXPECT_TRUE(agentRow) << r.out;
    agent.signal(SIGTERM);
    EXPECT_EQ(agent.wait(30).status, 0);
}

} // namespace
