// A running agent with filter, rollup and join groups over the process group, checked
// against pgrep, ps and Python's statistics module.
#include "process_helper.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

using namespace e2e;

namespace {

// The description: the process group and derived groups whose filters name the test's own
// process name.
std::string description(const std::string &name) {
    // Process and Process2 are both filled from the process list, which lets PQ and QP join the
    // same two groups in opposite order. Threads has size 8 in Mine, while the rollup's results
    // have size 4.
    std::string ag = R"(
    <ag name="Process" table="K07PROC">
      <attr name="Timestamp" type="1" size="16"/><attr name="Pid" type="0" size="4"/>
      <attr name="PPid" type="0" size="4"/><attr name="Name" type="1" size="64"/>
      <attr name="Threads" type="7" size="8"/>
    </ag>
    <ag name="Mine" table="K07MINE">
      <attr name="Timestamp" type="1" size="16"/><attr name="Pid" type="0" size="4"/>
      <attr name="Threads" type="7" size="8"/>
    </ag>
    <ag name="MineThreads" table="K07MTHR">
      <attr name="Timestamp" type="1" size="16"/><attr name="Minimum" type="0" size="4"/>
      <attr name="Maximum" type="0" size="4"/><attr name="Average" type="0" size="4"/>
      <attr name="Total" type="0" size="4"/><attr name="Standard_Deviation" type="0" size="4"/>
    </ag>
    <ag name="Parents" table="K07PARS">
      <attr name="Timestamp" type="1" size="16"/><attr name="Pid" type="0" size="4"/>
      <attr name="PPid" type="0" size="4"/>
    </ag>
    <ag name="MineWithProcess" table="K07MWP">
      <attr name="Timestamp" type="1" size="16"/><attr name="Pid" type="0" size="4"/>
      <attr name="PPid" type="0" size="4"/>
    </ag>
    <ag name="PQ" table="K07PQ"><attr name="Timestamp" type="1" size="16"/><attr name="Pid" type="0" size="4"/></ag>
    <ag name="QP" table="K07QP"><attr name="Timestamp" type="1" size="16"/><attr name="Pid" type="0" size="4"/></ag>
    <ag name="Process2" table="K07PROC2">
      <attr name="Timestamp" type="1" size="16"/><attr name="Pid" type="0" size="4"/>
    </ag>
    <ag name="BadSyntax" table="K07BADS"><attr name="Timestamp" type="1" size="16"/><attr name="Pid" type="0" size="4"/></ag>
    <ag name="Numeric" table="K07NUMR"><attr name="Timestamp" type="1" size="16"/><attr name="Pid" type="0" size="4"/></ag>
    <ag name="Nowhere" table="K07NOWH"><attr name="Timestamp" type="1" size="16"/><attr name="Pid" type="0" size="4"/></ag>
    <ag name="Nothing" table="K07NOTH"><attr name="Timestamp" type="1" size="16"/><attr name="Pid" type="0" size="4"/></ag>
)";
    // The name is placed between single quotes in the filter, so it must not contain a quote. The
    // last four filters are there for the status test: "Pid GT" lacks its right operand, "Pid + 1"
    // gives a number and not a truth value, NoSuchGroup is not declared, and "Pid LT 0" is well
    // formed but matches no process.
    return R"(<?xml version="1.0" encoding="UTF-8"?>
<agent>
  <appl name="K07" nodeType="K07" hostName="" hostType="" affinity="%K07.DYNAMIC" agentVersion="01.00.00" version="01.00.00" service="K07Agent" internalAgentVersion="1"/>
  <metadata>
    <ag name="Performance_Object_Status" table="K07POBJST">
      <attr name="Timestamp" type="1" size="16"/><attr name="ATTRGRP" type="1" size="64"/>
      <attr name="OBJNAME" type="1" size="64"/><attr name="OBJTYPE" type="0" size="4"/>
      <attr name="OBJSTTS" type="0" size="4"/><attr name="ERRCODE" type="0" size="4"/>
      <attr name="COLSTRT" type="1" size="16"/><attr name="COLFINI" type="1" size="16"/>
      <attr name="COLDURA" type="0" size="4"/><attr name="COLAVGD" type="0" size="4"/>
      <attr name="REFRINT" type="0" size="4"/><attr name="NUMCOLL" type="0" size="4"/>
      <attr name="CACHEHT" type="0" size="4"/><attr name="CACHEMS" type="0" size="4"/>
      <attr name="CACHPCT" type="0" size="4"/><attr name="INTSKIP" type="0" size="4"/>
    </ag>)" + ag + R"(
  </metadata>
  <process app="K07" ag="Process" name="Processes">
    <metric name="Pid" index="3" key="true" visible="true"/>
    <metric name="PPid" index="4" visible="true"/>
    <metric name="Name" index="0" type="STRING_DATA" size="64" visible="true"/>
    <metric name="Threads" index="13" type="NUMERIC_64BIT_DATA" size="8" visible="true"/>
  </process>
  <process app="K07" ag="Process2" name="Processes2">
    <metric name="Pid" index="3" key="true" visible="true"/>
  </process>
  <filter app="K07" ag="Mine" raw_attribute_group_name="Process" filter="Name EQ ')" + name + R"('">
    <metric name="Pid" metric_name="Pid" key="true" visible="true"/>
    <metric name="Threads" metric_name="Threads" type="NUMERIC_64BIT_DATA" size="8" visible="true"/>
  </filter>
  <rollup app="K07" ag="MineThreads" rollupAg="Mine" rollupAttr="Threads">
    <metric name="Minimum" visible="true"/><metric name="Maximum" visible="true"/>
    <metric name="Average" visible="true"/><metric name="Total" visible="true"/>
    <metric name="Standard_Deviation" visible="true"/>
  </rollup>
  <join app="K07" ag="Parents" class1="Process" class1Attr="PPid" class2="Process" class2Attr="Pid">
    <metric name="Pid" metricName="Pid" ag="Process" key="true" visible="true"/>
    <metric name="PPid" metricName="PPid" ag="Process" visible="true"/>
  </join>
  <join app="K07" ag="MineWithProcess" class1="Process" class1Attr="Pid" class2="Mine" class2Attr="Pid">
    <metric name="Pid" metricName="Pid" ag="Process" key="true" visible="true"/>
    <metric name="PPid" metricName="PPid" ag="Process" visible="true"/>
  </join>
  <join app="K07" ag="PQ" class1="Process" class1Attr="Pid" class2="Process2" class2Attr="Pid">
    <metric name="Pid" metricName="Pid" ag="Process" key="true" visible="true"/>
  </join>
  <join app="K07" ag="QP" class1="Process2" class1Attr="Pid" class2="Process" class2Attr="Pid">
    <metric name="Pid" metricName="Pid" ag="Process2" key="true" visible="true"/>
  </join>
  <filter app="K07" ag="BadSyntax" raw_attribute_group_name="Process" filter="Pid GT">
    <metric name="Pid" metric_name="Pid" key="true" visible="true"/>
  </filter>
  <filter app="K07" ag="Numeric" raw_attribute_group_name="Process" filter="Pid + 1" filter_expression_grammar="C-like">
    <metric name="Pid" metric_name="Pid" key="true" visible="true"/>
  </filter>
  <filter app="K07" ag="Nowhere" raw_attribute_group_name="NoSuchGroup" filter="Pid GT 0">
    <metric name="Pid" metric_name="Pid" key="true" visible="true"/>
  </filter>
  <filter app="K07" ag="Nothing" raw_attribute_group_name="Process" filter="Pid LT 0">
    <metric name="Pid" metric_name="Pid" key="true" visible="true"/>
  </filter>
</agent>
)";
}

// One agent and three Python children serve all the tests through static members. Threads started
// by a test can also use the static ctl without a fixture object.
class AgentDerived : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        dir_ = new std::string(makeTempDir("derived"));
        // A unique process name of at most 15 characters, so that pgrep -x sees it whole.
        name_ = new std::string("drv" + std::to_string(getpid() % 1000000));
        // On Linux a process takes its name from the last part of the path it was started with,
        // even when that is a symbolic link. Starting Python through this link therefore gives the
        // children a name that both pgrep and the agent's filter can select.
        const std::string link = *dir_ + "/" + *name_;
        ASSERT_EQ(symlink("/usr/bin/python3", link.c_str()), 0);
        // Children of 1, 3 and 6 threads under that name.
        for (int extra : {0, 2, 5}) {
            // Everything the child needs is made before the fork: it only calls exec.
            const std::string code = "import threading,time\nfor _ in range(" + std::to_string(extra) +
                                     "): threading.Thread(target=time.sleep,args=(120,),daemon=True).start()\n"
                                     "time.sleep(120)\n";
            // The child has its main thread plus the extra ones: 0, 2 and 5 extra give 1, 3 and 6
            // threads. They all sleep for 120 seconds, so the counts hold still while the tests
            // compare them.
            pid_t pid = fork();
            if (pid == 0) {
                // The path decides the process name that pgrep -x compares; the second argument
                // only sets argv[0].
                execl(link.c_str(), name_->c_str(), "-c", code.c_str(), static_cast<char *>(nullptr));
                // Reached only if execl fails. It ends the copy without running the parent's exit
                // handlers or the rest of the setup.
                _exit(127);
            }
            children_.push_back(pid);
        }
        // The description contains the process name in its filter, so it can be written only after
        // name_ is set, and it must be there before the agent starts.
        writeFile(*dir_ + "/agent.xml", description(*name_));
        // The short cache lifetime lets a repeated sample get newly collected rows soon, which the
        // retry at the end of the side by side test relies on.
        agent_ = new TestAgent(*dir_, "derived", *dir_ + "/agent.xml", {{"VEV_DP_CACHE_TTL", "1"}});
        ASSERT_TRUE(agentAnswers(agent_->control())) << agent_->process().err();
        // Every child runs with all its threads.
        ASSERT_TRUE(eventually(30, [] { return threadsOf(children_) == std::vector<int>{1, 3, 6}; }))
            << ::testing::PrintToString(threadsOf(children_));
    }
    // The exit status must be 0 here, so an agent that crashed or failed during the tests is
    // noticed even if every answer was right. The agent is deleted only after stop has returned.
    static void TearDownTestSuite() {
        killAll(children_);
        Exit e = agent_->stop();
        EXPECT_TRUE(e.exited);
        EXPECT_EQ(e.status, 0);
        delete agent_;
        delete name_;
        delete dir_;
    }
    static Result ctl(const std::vector<std::string> &args) { return agent_->ctl(args); }
    // Fails the test if the command fails but still returns the parsed rows, so callers have to
    // check the row count before they index into the result.
    static std::vector<Row> sample(const std::string &table) {
        Result r = ctl({"sample", table});
        EXPECT_EQ(r.exit.status, 0) << table << ": " << r.err;
        return parseRows(r.out);
    }
    // Thread counts of the processes from ps, sorted.
    static std::vector<int> threadsOf(const std::vector<pid_t> &pids) {
        std::string list;
        for (pid_t p : pids) list += (list.empty() ? "" : ",") + std::to_string(p);
        // The "=" leaves out the header, so the output holds numbers only. A process that has
        // ended has no line, which makes the list shorter; the setup's comparison with {1, 3, 6}
        // then fails and is tried again.
        Result r = run({"/usr/bin/ps", "-o", "nlwp=", "-p", list}, {}, 10);
        std::vector<int> counts;
        std::istringstream in(r.out);
        for (int n; in >> n;) counts.push_back(n);
        // Sorting makes the result independent of the order of the pids, so it can be compared
        // with a fixed list.
        std::sort(counts.begin(), counts.end());
        return counts;
    }

    static std::string *dir_, *name_;
    static TestAgent *agent_;
    static std::vector<pid_t> children_;
};

std::string *AgentDerived::dir_ = nullptr;
std::string *AgentDerived::name_ = nullptr;
TestAgent *AgentDerived::agent_ = nullptr;
std::vector<pid_t> AgentDerived::children_;

// The -x option makes pgrep match the whole name, as the EQ in the filter does, so both sides
// select by the same rule.
TEST_F(AgentDerived, FilterGroupKeepsExactlyThePidsOfPgrep) {
    Result pgrep = run({"/usr/bin/pgrep", "-x", *name_}, {}, 10);
    std::set<std::string> expected;
    std::istringstream in(pgrep.out);
    for (std::string pid; in >> pid;) expected.insert(pid);
    // Guards the comparison below, which would also hold if both sides had found nothing.
    EXPECT_EQ(expected.size(), 3u) << pgrep.out;
    std::set<std::string> got;
    for (Row &row : sample("K07MINE")) got.insert(row["Pid"]);
    EXPECT_EQ(got, expected);
}

TEST_F(AgentDerived, RollupOfThreadsOverTheFilterGroupMatchesStatistics) {
    std::vector<int> counts = threadsOf(children_);
    std::string values;
    // Each number is followed by a comma, giving "1,3,6,". Python accepts the last comma in a
    // list.
    for (int n : counts) values += std::to_string(n) + ",";
    // For 1, 3 and 6 this prints "1 6 3 10 2": the mean 3.33 and the standard deviation 2.52 are
    // cut to whole numbers, as the group's columns are integers. stdev is the sample form, which
    // divides by n - 1: the squared distances add up to 12.67, half of that is 6.33, and its root
    // is 2.52.
    Result py = run({"/usr/bin/python3", "-c",
                     "import statistics as s, math\nv=[" + values +
                         "]\nprint(min(v), max(v), math.trunc(s.mean(v)), sum(v), math.trunc(s.stdev(v)))"},
                    {}, 20);
    ASSERT_EQ(py.exit.status, 0) << py.err;
    std::vector<Row> rows = sample("K07MTHR");
    // The rollup turns the three rows of the filter group into one. The check also has to come
    // before rows[0] is used.
    ASSERT_EQ(rows.size(), 1u);
    // Joins the columns with blanks and a final newline, which is the form Python's print gives,
    // so the two strings can be compared directly.
    const std::string got = rows[0]["Minimum"] + " " + rows[0]["Maximum"] + " " + rows[0]["Average"] + " " +
                            rows[0]["Total"] + " " + rows[0]["Standard_Deviation"] + "\n";
    EXPECT_EQ(got, py.out);
}

// The group joins PPid on the first side with Pid on the second. The children's parent is this
// test process, which is itself in the process group, so each child must find a match. Pid has to
// come from the first side: taken from the second, it would be the parent's.
TEST_F(AgentDerived, SelfJoinHasARowPerChild) {
    std::set<std::string> pids;
    for (Row &row : sample("K07PARS")) pids.insert(row["Pid"]);
    for (pid_t child : children_) EXPECT_EQ(pids.count(std::to_string(child)), 1u) << child;
}

// Mine is made from Process and then joined with Process again, so one request needs the same
// group in two ways. Only the three filtered pids match, and the expected PPid is asked from ps
// for each row.
TEST_F(AgentDerived, JoinWithItsOwnFilterAgreesWithPs) {
    std::vector<Row> rows = sample("K07MWP");
    ASSERT_EQ(rows.size(), 3u);
    for (Row &row : rows) {
        Result ps = run({"/usr/bin/ps", "-o", "ppid=", "-p", row["Pid"]}, {}, 10);
        // Comparing numbers and not text ignores the padding and the newline in the output of ps.
        EXPECT_EQ(std::stoi(ps.out), std::stoi(row["PPid"])) << row["Pid"];
    }
}

// Joins over each other's groups, a self-join and a join over its own filter, sampled side
// by side: each answer comes in seconds.
TEST_F(AgentDerived, JoinsSampledSideBySideAllAnswer) {
    // The steady clock is used because a change of the system time during the run does not affect
    // it.
    const auto start = std::chrono::steady_clock::now();
    std::vector<std::thread> threads;
    std::atomic<int> failures{0};
    // PQ and QP need the same two groups in opposite order, which would show up a deadlock between
    // them. Both appear twice, so the same table is also requested by two threads at once. Six
    // threads with five rounds make 30 samples.
    for (const char *table : {"K07PQ", "K07QP", "K07PARS", "K07MWP", "K07PQ", "K07QP"})
        threads.emplace_back([table, &failures] {
            for (int i = 0; i < 5; ++i)
                if (ctl({"sample", table}).exit.status != 0) ++failures;
        });
    // The threads hold a reference to failures, so they must end before it is read for the check
    // and before it goes out of scope.
    for (auto &t : threads) t.join();
    EXPECT_EQ(failures.load(), 0);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(60));
    // A collection that found a side still being collected by another request has no rows
    // for that side; the next one, once the cached rows expire, has them.
    EXPECT_TRUE(eventually(10, [] { return !sample("K07PQ").empty(); }));
}

TEST_F(AgentDerived, PerformanceObjectStatusOfFilterGroups) {
    // The four groups are sampled first so that the agent has tried each filter before its status
    // is read. sample expects exit status 0, so a filter that cannot work must not make the
    // command fail; the error shows only in the status group.
    for (const char *table : {"K07BADS", "K07NUMR", "K07NOWH", "K07NOTH"}) sample(table);
    std::map<std::string, Row> byGroup;
    // Keyed by group name; if a group had two rows, the later one would replace the earlier.
    for (Row &row : sample("K07POBJST")) byGroup[row["ATTRGRP"]] = row;
    struct Case {
        const char *group;
        const char *status;
        const char *code;
    };
    // Nothing has a valid filter without a matching row, so it shares status 0 with Mine and
    // differs only in its code. The three filters that cannot work have status 1, and the unknown
    // source group has a different code from the two bad expressions.
    for (const Case &c : {Case{"BadSyntax", "1", "38"}, Case{"Numeric", "1", "38"}, Case{"Nowhere", "1", "2"},
                          Case{"Nothing", "0", "10"}, Case{"Mine", "0", "0"}}) {
        // The presence of the row is checked first because operator[] on the map would add an
        // empty row for a missing group, and the failure would then look like a wrong status.
        ASSERT_EQ(byGroup.count(c.group), 1u) << c.group;
        EXPECT_EQ(byGroup[c.group]["OBJSTTS"], c.status) << c.group;
        EXPECT_EQ(byGroup[c.group]["ERRCODE"], c.code) << c.group;
        EXPECT_EQ(byGroup[c.group]["OBJTYPE"], "15") << c.group;
    }
    // A join's object name is made from its two class names, here the same group twice, and a
    // rollup's from its source group and attribute joined by a colon.
    EXPECT_EQ(byGroup["Parents"]["OBJNAME"], "Joined Queries: Process and Process");
    EXPECT_EQ(byGroup["MineThreads"]["OBJNAME"], "Mine:Threads");
}

} // namespace
