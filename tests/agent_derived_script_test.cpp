// Joins over script groups: fixture files joined in every singleton form, compared with the
// same join in sqlite3, and a script listing the test's child pids joined with the process
// group, compared with ps.
#include "process_helper.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <map>
#include <memory>
#include <set>
#include <thread>
#include <sstream>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

using namespace e2e;

namespace {

// Splits text at newlines. A newline at the end adds no empty last element, so "a\nb\n" gives two
// lines and empty text gives none. Blank lines in the middle stay as empty strings and count in
// comparisons.
std::vector<std::string> linesOf(const std::string &text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

// Id 2 stands twice with different words, and ids 3 and 9 have no partner in RIGHT. Matched on id,
// only alpha, beta and delta can therefore appear in the result. The first row, "1,alpha", is what
// a singleton left side supplies.
const char *LEFT = "1,alpha\n2,beta\n3,gamma\n2,delta\n9,omega\n";
// Id 2 stands twice, so a join that took the last match or every match would show "deux". The file
// starts with id 2 and not id 1, so a singleton right side must supply "two", which tells the
// first row apart from the row matching id 1. Id 7 has no left partner.
const char *RIGHT = "2,two\n1,one\n2,deux\n7,seven\n";

// The singletons text is pasted into the start tag straight after the class2Attr value, so it must
// be empty or begin with a space. All four forms share the same metrics, which lets one set of
// columns (id, word, label) be compared with each sqlite query.
std::string joinElement(const std::string &group, const std::string &singletons) {
    return "  <join app=\"K07\" ag=\"" + group + "\" class1=\"Left\" class1Attr=\"Id\" class2=\"Right\" class2Attr=\"Id\"" +
           singletons + ">\n"
           "    <metric name=\"LeftId\" metricName=\"Id\" ag=\"Left\" visible=\"true\"/>\n"
           "    <metric name=\"Word\" metricName=\"Word\" ag=\"Left\" type=\"STRING_DATA\" size=\"16\" visible=\"true\"/>\n"
           "    <metric name=\"Label\" metricName=\"Label\" ag=\"Right\" type=\"STRING_DATA\" size=\"16\" visible=\"true\"/>\n"
           "  </join>\n";
}

// The attribute names and their order must match the metrics in joinElement. Timestamp comes first
// and has no metric there.
std::string joinMeta(const std::string &group, const std::string &table) {
    return "    <ag name=\"" + group + "\" table=\"" + table +
           "\"><attr name=\"Timestamp\" type=\"1\" size=\"16\"/><attr name=\"LeftId\" type=\"0\" size=\"4\"/>"
           "<attr name=\"Word\" type=\"1\" size=\"16\"/><attr name=\"Label\" type=\"1\" size=\"16\"/></ag>\n";
}

// The directory name goes unescaped into XML attributes and shell commands, so it must not contain
// blanks or characters special to either. The fixture has to write left.csv, right.csv and pids
// under that directory, because the cat commands read them there.
std::string scriptDescription(const std::string &dir) {
    // Pid has size 8 in Pids and size 4 in Process, so the PidProcess join has to match keys of
    // different widths. The task's printf has one %s for two arguments, and the shell's printf
    // reuses its format until the arguments run out: [a0] and [b] print "<a0>" and "<b>" on two
    // lines. The "\n" stays two characters in this raw string and is turned into a newline by
    // printf.
    return R"(<?xml version="1.0" encoding="UTF-8"?>
<agent>
  <appl name="K07" nodeType="K07" hostName="" hostType="" affinity="%K07.DYNAMIC" agentVersion="01.00.00" version="01.00.00" service="K07Agent" internalAgentVersion="1"/>
  <metadata>
    <ag name="Left" table="K07LEFT"><attr name="Timestamp" type="1" size="16"/><attr name="Id" type="0" size="4"/><attr name="Word" type="1" size="16"/></ag>
    <ag name="Right" table="K07RIGHT"><attr name="Timestamp" type="1" size="16"/><attr name="Id" type="0" size="4"/><attr name="Label" type="1" size="16"/></ag>
    <ag name="Pids" table="K07PIDS"><attr name="Timestamp" type="1" size="16"/><attr name="Pid" type="7" size="8"/></ag>
    <ag name="Process" table="K07PROC">
      <attr name="Timestamp" type="1" size="16"/><attr name="Pid" type="0" size="4"/>
      <attr name="PPid" type="0" size="4"/><attr name="Threads" type="7" size="8"/>
    </ag>
    <ag name="Take_Action_Status" table="K07TAKEACT" pure="true">
      <attr name="Timestamp" type="1" size="16"/><attr name="TSKNAME" type="1" size="256"/>
      <attr name="TSKSTAT" type="0" size="4"/><attr name="TSKAPRC" type="0" size="4"/>
      <attr name="TSKMSGE" type="1" size="256"/><attr name="TSKINST" type="1" size="1024"/>
      <attr name="TSKOUTP" type="1" size="1024"/><attr name="TSKCMND" type="1" size="512"/>
      <attr name="TSKORGN" type="1" size="32"/><attr name="TSKSBND" type="1" size="28"/>
      <attr name="TSKID" type="0" size="4"/><attr name="TSKTYPE" type="0" size="4"/>
      <attr name="TSKOWNR" type="1" size="256"/>
    </ag>
    <ag name="Site" table="K07SITE"><attr name="Timestamp" type="1" size="16"/><attr name="SiteName" type="1" size="16"/></ag>
    <ag name="ActionSites" table="K07ACTS">
      <attr name="Timestamp" type="1" size="16"/><attr name="Action" type="1" size="256"/>
      <attr name="Output" type="1" size="1024"/><attr name="SiteName" type="1" size="16"/>
    </ag>
    <ag name="PidProcess" table="K07PIDP">
      <attr name="Timestamp" type="1" size="16"/><attr name="Pid" type="7" size="8"/>
      <attr name="PPid" type="0" size="4"/><attr name="Threads" type="7" size="8"/>
    </ag>
)" + joinMeta("Inner", "K07JIN") +
           joinMeta("Single2", "K07JS2") + joinMeta("Single1", "K07JS1") + joinMeta("Both", "K07JBO") + R"(  </metadata>
  <process app="K07" ag="Process" name="Processes">
    <metric name="Pid" index="3" key="true" visible="true"/>
    <metric name="PPid" index="4" visible="true"/>
    <metric name="Threads" index="13" type="NUMERIC_64BIT_DATA" size="8" visible="true"/>
  </process>
  <script app="K07" ag="Left" name="Left" separator="," command="cat )" + dir + R"(/left.csv">
    <metric name="Id" type="NUMERIC_DATA" size="4" visible="true"/>
    <metric name="Word" type="STRING_DATA" size="16" visible="true"/>
  </script>
  <script app="K07" ag="Right" name="Right" separator="," command="cat )" + dir + R"(/right.csv">
    <metric name="Id" type="NUMERIC_DATA" size="4" visible="true"/>
    <metric name="Label" type="STRING_DATA" size="16" visible="true"/>
  </script>
  <script app="K07" ag="Pids" name="Pids" separator="," command="cat )" + dir + R"(/pids">
    <metric name="Pid" type="NUMERIC_64BIT_DATA" size="8" visible="true" key="true"/>
  </script>
  <task name="Print_Arguments" key="PRINTARGS" command="printf '&lt;%s&gt;\n' $FIRST$ $SECOND$">
    <param name="$FIRST$" default="x" startDelim="[" endDelim="]"/>
    <param name="$SECOND$" default="y" startDelim="[" endDelim="]"/>
  </task>
  <script app="K07" ag="Site" name="Site" separator="," command="echo lab-one">
    <metric name="SiteName" type="STRING_DATA" size="16" visible="true"/>
  </script>
  <join app="K07" ag="ActionSites" class1="Take_Action_Status" class1Attr="Action_Name" class2="Site" class2Singleton="true" pure="true">
    <metric name="Action" metricName="Action_Name" ag="Take_Action_Status" type="STRING_DATA" size="256" visible="true"/>
    <metric name="Output" metricName="Action_Results" ag="Take_Action_Status" type="STRING_DATA" size="1024" visible="true"/>
    <metric name="SiteName" metricName="SiteName" ag="Site" type="STRING_DATA" size="16" visible="true"/>
  </join>
  <join app="K07" ag="PidProcess" class1="Pids" class1Attr="Pid" class2="Process" class2Attr="Pid">
    <metric name="Pid" metricName="Pid" ag="Pids" type="NUMERIC_64BIT_DATA" size="8" key="true" visible="true"/>
    <metric name="PPid" metricName="PPid" ag="Process" visible="true"/>
    <metric name="Threads" metricName="Threads" ag="Process" type="NUMERIC_64BIT_DATA" size="8" visible="true"/>
  </join>
)" + joinElement("Inner", "") +
           joinElement("Single2", " class2Singleton=\"true\"") + joinElement("Single1", " class1Singleton=\"true\"") +
           joinElement("Both", " singleton=\"true\"") + "</agent>\n";
}

// The tests share one agent, one directory and three sleeping children through static members,
// because gtest's suite setup runs without a fixture object. A test that changed the files or
// ended a child would change what the later ones see.
class AgentDerivedScripts : public ::testing::Test {
protected:
    // The order matters: the pids file needs the children's pids, and the description must be on
    // disk before the agent is started with its path. The final check keeps the tests from
    // starting against an agent that does not answer yet.
    static void SetUpTestSuite() {
        dir_ = new std::string(makeTempDir("derivedscripts"));
        writeFile(*dir_ + "/left.csv", LEFT);
        writeFile(*dir_ + "/right.csv", RIGHT);
        for (int i = 0; i < 3; ++i) {
            // The child's parent is this test process, so the joined PPid is the same for all
            // three. The sleep of 120 seconds limits how long a child can outlive a run that never
            // reaches the teardown.
            pid_t pid = fork();
            if (pid == 0) {
                execl("/bin/sleep", "sleep", "120", static_cast<char *>(nullptr));
                // Reached only if execl fails. _exit ends the copy at once, so that it does not
                // carry on with the loop and the tests, and does not flush output buffers
                // inherited from the parent.
                _exit(127);
            }
            children_.push_back(pid);
        }
        std::string pids;
        for (pid_t p : children_) pids += std::to_string(p) + "\n";
        writeFile(*dir_ + "/pids", pids);
        writeFile(*dir_ + "/agent.xml", scriptDescription(*dir_));
        agent_ = new TestAgent(*dir_, "dscripts", *dir_ + "/agent.xml");
        ASSERT_TRUE(agentAnswers(agent_->control())) << agent_->process().err();
    }
    static void TearDownTestSuite() {
        // The agent object is needed until stop has returned its exit state, so it is deleted
        // after that. Deleting dir_ frees the string and leaves the directory on disk.
        killAll(children_);
        Exit e = agent_->stop();
        EXPECT_TRUE(e.exited);
        delete agent_;
        delete dir_;
    }
    static Result ctl(const std::vector<std::string> &args) { return agent_->ctl(args); }
    // The query's rows, tab-separated, from sqlite3 over the two fixture files.
    static std::vector<std::string> sqlite(const std::string &query) {
        // The tables are created before the import because sqlite3 then treats the first CSV line
        // as data; without them it would take "1,alpha" as column names. Rows are inserted in file
        // order, so ordering by rowid in the queries means file order. Tab mode gives the same
        // column separator as the agent's lines.
        const std::string script = "CREATE TABLE l(id INTEGER, word TEXT);\nCREATE TABLE r(id INTEGER, label TEXT);\n"
                                   ".import --csv " + *dir_ + "/left.csv l\n.import --csv " + *dir_ +
                                   "/right.csv r\n.mode tabs\n" + query + "\n";
        // Each call overwrites the same query.sql, so calls must follow one another and not
        // overlap.
        writeFile(*dir_ + "/query.sql", script);
        Result r = run({"/bin/sh", "-c", "sqlite3 :memory: < " + *dir_ + "/query.sql"}, {}, 20);
        // A method that returns a value cannot use ASSERT, so a failure is recorded and whatever
        // was printed is still returned.
        EXPECT_EQ(r.exit.status, 0) << r.err;
        return linesOf(r.out);
    }

    static std::string *dir_;
    static TestAgent *agent_;
    static std::vector<pid_t> children_;
};

std::string *AgentDerivedScripts::dir_ = nullptr;
TestAgent *AgentDerivedScripts::agent_ = nullptr;
std::vector<pid_t> AgentDerivedScripts::children_;

// With the fixture rows, the inner form gives "1 alpha one", "2 beta two" and "2 delta two". A
// singleton right side gives all five left rows with "two". A singleton left side gives "1 alpha"
// with two, one, deux and seven. Both together give "1 alpha two" four times, once per right row.
TEST_F(AgentDerivedScripts, JoinsInEverySingletonFormEqualSqlite) {
    const std::string left = "l", right = "r";
    struct Case {
        const char *table;
        std::string query;
    };
    // In the inner query the subselect takes the first matching right row, and ids 3 and 9 get
    // NULL, which the WHERE on the alias label removes. A plain SQL join would instead pair id 2
    // with both "two" and "deux". Each query sets its order, since the results are compared as
    // ordered lists.
    const Case cases[] = {
        {"K07JIN", "SELECT a.id, a.word, (SELECT b.label FROM " + right +
                       " b WHERE b.id = a.id ORDER BY b.rowid LIMIT 1) AS label FROM " + left +
                       " a WHERE label IS NOT NULL ORDER BY a.rowid;"},
        {"K07JS2", "SELECT a.id, a.word, (SELECT b.label FROM " + right + " b ORDER BY b.rowid LIMIT 1) FROM " + left +
                       " a ORDER BY a.rowid;"},
        {"K07JS1", "SELECT (SELECT id FROM " + left + " ORDER BY rowid LIMIT 1), (SELECT word FROM " + left +
                       " ORDER BY rowid LIMIT 1), b.label FROM " + right + " b ORDER BY b.rowid;"},
        {"K07JBO", "SELECT (SELECT id FROM " + left + " ORDER BY rowid LIMIT 1), (SELECT word FROM " + left +
                       " ORDER BY rowid LIMIT 1), (SELECT label FROM " + right + " ORDER BY rowid LIMIT 1) FROM " + right +
                       " b ORDER BY b.rowid;"},
    };
    for (const Case &c : cases) {
        Result r = ctl({"sample", c.table});
        ASSERT_EQ(r.exit.status, 0) << c.table << r.err;
        std::vector<std::string> expected = sqlite(c.query);
        // Without this check, two empty results would compare as equal and the case would pass
        // without testing anything.
        EXPECT_FALSE(expected.empty()) << c.table;
        // Each agent line starts with the time stamp.
        EXPECT_EQ(dataLines(r.out), expected) << c.table;
    }
}

TEST_F(AgentDerivedScripts, ScriptPidsJoinedWithTheProcessGroupAgreeWithPs) {
    Result r = ctl({"sample", "K07PIDP"});
    ASSERT_EQ(r.exit.status, 0) << r.err;
    std::vector<std::string> got = dataLines(r.out);
    std::string pids;
    for (pid_t p : children_) pids += (pids.empty() ? "" : ",") + std::to_string(p);
    // The "=" after each column name removes the header line. awk replaces the padding of ps with
    // tabs, so a line has the form pid, ppid, threads, in the order of the PidProcess metrics.
    Result ps = run({"/bin/sh", "-c", "ps -o pid=,ppid=,nlwp= -p " + pids + " | awk '{print $1\"\\t\"$2\"\\t\"$3}'"}, {}, 10);
    // ps lists by pid, the agent in the script's order: the same order only until pids wrap.
    std::vector<std::string> listed = linesOf(ps.out);
    // Both lists are sorted as text, which puts "1000" before "999". That does no harm, as the
    // same rule applies to both sides.
    std::sort(got.begin(), got.end());
    std::sort(listed.begin(), listed.end());
    EXPECT_EQ(got, listed);
}

// Each Take_Action_Status event of a take action, also of actions side by side, gives one
// event of the pure-event join with the singleton script side.
TEST_F(AgentDerivedScripts, PureEventJoinOfTakeActionStatus) {
    const int actions = 6; // each prints two lines: two status events
    // Starts an event client for one table, set to twelve events (two per action) and a timeout of
    // 60. It returns once the client has printed something, or after 20 seconds with a failure
    // recorded, so the actions start after both clients have been waited for.
    auto watch = [](const char *table) {
        auto p = std::make_unique<Process>(
            std::vector<std::string>{binDir() + "/agfctl", "events", table, "--count", std::to_string(2 * actions),
                                     "--timeout", "60"},
            std::map<std::string, std::string>{{"AGF_CONTROL", agent_->control()}}, *dir_);
        EXPECT_TRUE(eventually(20, [&] { return !p->out().empty(); })) << table << p->err();
        return p;
    };
    std::unique_ptr<Process> status = watch("K07TAKEACT");
    std::unique_ptr<Process> joined = watch("K07ACTS");
    // Actions 0 and 1 run one after the other; actions 2 to 5 then run in four threads at once.
    // The assertion can leave the test here without harm, because no thread has been started yet.
    for (int i = 0; i < 2; ++i) ASSERT_EQ(ctl({"action", "PRINTARGS [a" + std::to_string(i) + "] [b]"}).exit.status, 0);
    std::vector<std::thread> sideBySide;
    for (int i = 2; i < actions; ++i)
        sideBySide.emplace_back([i] { ctl({"action", "PRINTARGS [a" + std::to_string(i) + "] [b]"}); });
    // Every thread must be joined before the vector is destroyed, since destroying a joinable
    // std::thread ends the program. The threads drop their results; an action that failed would
    // show up as missing events below.
    for (auto &t : sideBySide) t.join();
    Exit se = status->wait(60);
    Exit je = joined->wait(60);
    ASSERT_TRUE(se.exited && se.status == 0) << status->err();
    ASSERT_TRUE(je.exited && je.status == 0) << joined->err();
    // A multiset, because "<b>" is printed by all six actions and a plain set would merge those
    // copies into one.
    std::multiset<std::string> joinedOutputs;
    std::vector<std::string> joinedLines = dataLines(joined->out());
    ASSERT_EQ(dataLines(status->out()).size(), static_cast<size_t>(2 * actions)) << status->out();
    ASSERT_EQ(joinedLines.size(), static_cast<size_t>(2 * actions)) << joined->out();
    for (const std::string &line : joinedLines) {
        // Searching backwards from position 0 can only match at the start, so this is a prefix
        // test.
        EXPECT_EQ(line.rfind("Print_Arguments\t", 0), 0u) << line;
        // The suffix is eight characters long, the tab and "lab-one", and comes from the singleton
        // Site side.
        EXPECT_EQ(line.substr(line.size() - 8), "\tlab-one") << line;
        // Cuts out the middle column, between the first and the last tab. In
        // "Print_Arguments\t<a0>\tlab-one" the tabs are at 15 and 20, so substr(16, 4) gives
        // "<a0>".
        joinedOutputs.insert(line.substr(line.find('\t') + 1, line.rfind('\t') - line.find('\t') - 1));
    }
    // Every output line of the actions appears once in each stream.
    std::multiset<std::string> expected;
    // Builds twelve entries: "<a0>" to "<a5>" once each and "<b>" six times. Order is left out of
    // the comparison because the actions side by side may finish in any order.
    for (int i = 0; i < actions; ++i) {
        expected.insert("<a" + std::to_string(i) + ">");
        expected.insert("<b>");
    }
    EXPECT_EQ(joinedOutputs, expected);
}

} // namespace
