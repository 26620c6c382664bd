// A running agent computes derived attributes on every row and keeps only the rows its group
// filter passes; formulas and filters of overlong operator chains are refused, not fatal.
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

// The operand joined n times by the operator.
std::string chainOf(const std::string &operand, const std::string &joiner, int n) {
    std::string text = operand;
    text.reserve((operand.size() + joiner.size()) * static_cast<size_t>(n));
    for (int i = 1; i < n; ++i) text += joiner + operand;
    return text;
}

// Formulas and C-like group filters of very long operator chains: those of up to 5000
// levels work, longer ones are refused as parse errors (a formula then gives -1, a filter
// passes every row), and the agent starts, samples and stops as usual.
TEST(AgentFormula, LongOperatorChainsAreRefusedAndTheAgentRunsOn) {
    const std::string dir = makeTempDir("chains");
    const std::string refusedFilter = chainOf("1", "||", 1000000);
    const std::string boundedFilter = chainOf("Number&gt;1", "&amp;&amp;", 4999); // 5000 levels
    const std::string description = R"(<?xml version="1.0" encoding="UTF-8"?>
<agent>
  <appl name="K07" nodeType="K07" hostName="" hostType="" affinity="x" agentVersion="1" version="01.00.00"
        service="K07Agent" internalAgentVersion="1"/>
  <metadata>
    <ag name="Chains" table="K07CHAIN" filter_expression_grammar="C-like" filter_expression=")" +
                                    boundedFilter + R"(">
      <attr name="Timestamp" type="1" size="16"/><attr name="Word" type="1" size="16"/>
      <attr name="Number" type="0" size="4"/><attr name="Refused" type="0" size="4"/>
      <attr name="Calls" type="0" size="4"/><attr name="AtBound" type="0" size="4"/>
    </ag>
    <ag name="Unfiltered" table="K07UNFLT" filter_expression_grammar="C-like" filter_expression=")" +
                                    refusedFilter + R"(">
      <attr name="Timestamp" type="1" size="16"/><attr name="Word" type="1" size="16"/>
      <attr name="Number" type="0" size="4"/>
    </ag>
  </metadata>
  <script app="K07" ag="Chains" name="chains" separator="," command="printf 'alpha,3\nbeta,1\n'">
    <metric name="Word" type="STRING_DATA" size="16" key="true" visible="true"/>
    <metric name="Number" type="NUMERIC_DATA" size="4" visible="true"/>
    <metric name="Refused" type="NUMERIC_DATA" size="4" visible="true" formula=")" +
                                    chainOf("1", "+", 1000000) + R"("/>
    <metric name="Calls" type="NUMERIC_DATA" size="4" visible="true" formula=")" +
                                    chainOf("abs(Number)", "+", 50000) + R"("/>
    <metric name="AtBound" type="NUMERIC_DATA" size="4" visible="true" formula=")" +
                                    "Number" + chainOf("-1", "", 4999) + R"("/>
  </script>
  <script app="K07" ag="Unfiltered" name="unfiltered" separator="," command="printf 'alpha,3\nbeta,1\n'">
    <metric name="Word" type="STRING_DATA" size="16" key="true" visible="true"/>
    <metric name="Number" type="NUMERIC_DATA" size="4" visible="true"/>
  </script>
</agent>
)";
    writeFile(dir + "/agent.xml", description);
    TestAgent agent(dir, "chains", dir + "/agent.xml");
    ASSERT_TRUE(agentAnswers(agent.control())) << agent.process().err();
    for (int pass = 0; pass < 2; ++pass) {
        Result chains = agent.ctl({"sample", "K07CHAIN"});
        ASSERT_EQ(chains.exit.status, 0) << chains.err;
        EXPECT_EQ(dataLines(chains.out), std::vector<std::string>{"alpha\t3\t-1\t-1\t-4996"}) << chains.out;
        Result unfiltered = agent.ctl({"sample", "K07UNFLT"});
        ASSERT_EQ(unfiltered.exit.status, 0) << unfiltered.err;
        EXPECT_EQ(dataLines(unfiltered.out), (std::vector<std::string>{"alpha\t3", "beta\t1"})) << unfiltered.out;
    }
    const Exit stopped = agent.stop();
    EXPECT_TRUE(stopped.exited && stopped.status == 0) << agent.process().err();
    EXPECT_NE(readFile(dir + "/trace.log").find("parser stack overflow"), std::string::npos);
    // The caret alone does not tell the bound was hit: the trace says so.
    EXPECT_NE(readFile(dir + "/trace.log").find("The expression nests deeper than 5000 levels"), std::string::npos);
}

} // namespace
