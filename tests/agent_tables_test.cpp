// A running agent on the example description answers requests with real rows: its tables,
// the status groups, the process group against ps, and predicates of interval requests.
#include "process_helper.h"

#include <gtest/gtest.h>

#include <csignal>
#include <map>
#include <sstream>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

using namespace e2e;

namespace {

// Runs one agent on the example description for the whole suite and checks what it answers over
// its control socket. The suite setup starts it and keeps its folder and handle in static members,
// which the tests share; the suite teardown stops it, reads its audit log and frees both. Tests
// send commands through ctl and compare the parsed rows with fixed values, with ps, or with the
// outcome a predicate must have. The process tests fork a sleeping child and first wait until a
// fresh collection shows it, because the agent answers from cached rows. Since the agent is
// shared, counters may already include the collections of other tests.
class AgentTables : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        dir_ = new std::string(makeTempDir("tables"));
        agent_ = new TestAgent(*dir_, "tables", sourceDir() + "/examples/agent.xml",
                               // No pool although the example has event groups (its log groups).
                               {{"VEV_DP_CACHE_TTL", "1"},
                                {"VEV_DP_THREAD_POOL_SIZE", "0"},
                                {"AUDIT_LOG_FILE", *dir_ + "/audit.log"}});
        ASSERT_TRUE(agentAnswers(agent_->control())) << agent_->process().err();
    }
    static void TearDownTestSuite() {
        // The log is read only after the agent has ended, so that what it writes while stopping is
        // in it too.
        Exit e = agent_->stop();
        EXPECT_TRUE(e.exited);
        EXPECT_EQ(e.status, 0);
        std::string audit = readFile(*dir_ + "/audit.log");
        EXPECT_NE(audit.find("ZRB9000I"), std::string::npos);
        EXPECT_NE(audit.find("ZRB9001I"), std::string::npos);
        delete agent_;
        delete dir_;
    }
public:
    // Public because waitForRowOf is a free function and cannot reach the protected ctl.
    static Result ctlFor(const std::vector<std::string> &args) { return ctl(args); }

protected:
    static Result ctl(const std::vector<std::string> &args) { return agent_->ctl(args); }

    static std::string *dir_;
    static TestAgent *agent_;
};

std::string *AgentTables::dir_ = nullptr;
TestAgent *AgentTables::agent_ = nullptr;

TEST_F(AgentTables, OneTablePerGroup) {
    Result r = ctl({"tables"});
    ASSERT_EQ(r.exit.status, 0) << r.err;
    for (const char *t : {"K07POBJST", "K07THPLST", "K07PROC", "K07AVAIL"}) EXPECT_NE(r.out.find(t), std::string::npos) << r.out;
    // An unknown table must fail with status 1 and a message on the error output, not pass as a
    // table without rows.
    Result bad = ctl({"sample", "NOSUCHTABLE"});
    EXPECT_EQ(bad.exit.status, 1);
    EXPECT_FALSE(bad.err.empty());
}

TEST_F(AgentTables, PerformanceObjectStatusReportsEveryQueryObjectButTheStatusGroups) {
    ASSERT_EQ(ctl({"sample", "K07PROC"}).exit.status, 0); // one collection of the process group
    Result r = ctl({"sample", "K07POBJST"});
    ASSERT_EQ(r.exit.status, 0) << r.err;
    // Keyed by group name, so the names come out in byte order: SNMP_Traps stands before
    // Script_Count_Summary because 'N' sorts below 'c'. Two rows for one group would collapse into
    // the later one.
    std::map<std::string, Row> byGroup;
    for (const Row &row : parseRows(r.out)) byGroup[row.at("ATTRGRP")] = row;
    // Every query object of the example, derived groups too, but the status groups and the
    // Availability group, which the status group leaves out by their type (the ping group's
    // configuration file is not given here, so it reports a file error).
    std::vector<std::string> groups;
    for (const auto &[name, row] : byGroup) groups.push_back(name);
    // The comparison is exact: a query object added to the example description needs its name
    // here, at its sorted place.
    EXPECT_EQ(groups, (std::vector<std::string>{"App_Log_Events", "App_Log_Latest", "Client_Events", "Client_Pushed",
                                                  "Client_Rows", "Java_Rows", "Multithreaded_Processes", "Ping",
                                                  "Process", "Process_Parents",
                                                  "Process_Threads_Summary", "SNMP_Traps", "Script_Count_Summary",
                                                  "Script_Fields", "Script_Spaces", "Script_Words", "Snmp_Interfaces",
                                                  "Snmp_System"}))
        << r.out;
    Row process = byGroup["Process"];
    EXPECT_EQ(process["OBJNAME"], "Processes");
    EXPECT_EQ(process["OBJTYPE"], "1");
    EXPECT_EQ(process["OBJSTTS"], "0");
    EXPECT_EQ(process["ERRCODE"], "0");
    // A lower bound, because other tests on the same agent may have collected the group as well.
    EXPECT_GE(std::stoi(process["NUMCOLL"]), 1);
    EXPECT_EQ(byGroup["Ping"]["OBJTYPE"], "17");
    EXPECT_EQ(byGroup["Script_Spaces"]["OBJTYPE"], "5");
}

TEST_F(AgentTables, ThreadPoolStatusWithoutAPool) {
    Result r = ctl({"sample", "K07THPLST"});
    ASSERT_EQ(r.exit.status, 0) << r.err;
    std::vector<Row> rows = parseRows(r.out);
    ASSERT_EQ(rows.size(), 1u) << r.out;
    // Without a pool the table still has one row, with -1 as the size and -100 in these averages
    // instead of 0.
    EXPECT_EQ(rows[0]["THPSIZE"], "-1");
    EXPECT_EQ(rows[0]["TPAVGAT"], "-100");
    EXPECT_EQ(rows[0]["TPAVJBW"], "-100");
}

// A child of the test, alive during the sample and the ps run.
struct Sleeper {
    pid_t pid = -1;
    Sleeper() {
        pid = fork();
        // In the child, execl returns only when it fails; _exit then ends the copy without running
        // the test program's exit handlers or flushing its copied output buffers.
        if (pid == 0) {
            execl("/bin/sleep", "sleep", "30", static_cast<char *>(nullptr));
            _exit(127);
        }
    }
    ~Sleeper() {
        // A failed fork leaves -1 here, and kill with -1 would signal every process the test is
        // allowed to signal.
        if (pid <= 0) return; // no child was made
        kill(pid, SIGKILL);
        // Reaps the child, so that no zombie stays in the process table that later samples read.
        waitpid(pid, nullptr, 0);
    }
};

// Until the cached rows (time-to-live 1 second here) are replaced by a collection that saw
// the process running sleep.
bool waitForRowOf(pid_t pid) {
    // The name is checked along with the pid: between fork and exec the child still carries the
    // test program's name and sizes.
    return eventually(15, [&] {
        Result r = AgentTables::ctlFor({"sample", "K07PROC"});
        for (Row &row : parseRows(r.out))
            if (row["Pid"] == std::to_string(pid) && row["Name"] == "sleep") return true;
        return false;
    });
}

TEST_F(AgentTables, ProcessGroupAgreesWithPs) {
    Sleeper sleeper;
    ASSERT_TRUE(waitForRowOf(sleeper.pid));
    // The row and ps read the process at different moments: right after its start its sizes
    // may still grow, so the two are compared until a collection and ps agree.
    struct Reading {
        Row row;
        std::string ppid, vsz, rss, nlwp, args;
        size_t rows = 0;
    };
    // Takes one sample and one ps run back to back and returns both as text. If either finds no
    // such process, its fields stay empty.
    auto read = [&] {
        Reading reading;
        Result r = ctl({"sample", "K07PROC"});
        std::vector<Row> rows = parseRows(r.out);
        reading.rows = rows.size();
        for (Row &row : rows)
            if (row["Pid"] == std::to_string(sleeper.pid)) reading.row = row;
        // The equals sign after each column name gives it an empty header, so ps prints the data
        // line alone.
        Result ps = run({"/bin/ps", "-o", "pid=,ppid=,vsz=,rss=,nlwp=,args=", "-p", std::to_string(sleeper.pid)}, {}, 10);
        std::istringstream in(ps.out);
        std::string pid;
        in >> pid >> reading.ppid >> reading.vsz >> reading.rss >> reading.nlwp;
        // The command line contains blanks ("sleep 30"), so it is taken as the rest of the line
        // and only its leading blanks are cut.
        std::getline(in, reading.args);
        const size_t first = reading.args.find_first_not_of(' ');
        reading.args = first == std::string::npos ? "" : reading.args.substr(first);
        return reading;
    };
    // Compares text with text, as ps gives vsz and rss in units of 1024 bytes like the KB columns.
    // The test for the name also rejects a missing row, whose empty fields would equal those of an
    // empty ps output.
    auto agrees = [](Reading &r) {
        return r.row["PPid"] == r.ppid && r.row["VmSizeKB"] == r.vsz && r.row["RssKB"] == r.rss &&
               r.row["Threads"] == r.nlwp && r.row["CommandLine"] == r.args && r.row["Name"] == "sleep";
    };
    // Declared outside the polling lambda so that the failure message can show the last attempt.
    Reading last;
    EXPECT_TRUE(eventually(20, [&] {
        last = read();
        return agrees(last);
    })) << "row: PPid " << last.row["PPid"] << " VmSizeKB " << last.row["VmSizeKB"] << " RssKB " << last.row["RssKB"]
        << " Threads " << last.row["Threads"] << " CommandLine " << last.row["CommandLine"] << " Name "
        << last.row["Name"] << "; ps: " << last.ppid << " " << last.vsz << " " << last.rss << " " << last.nlwp << " "
        << last.args;
    EXPECT_GT(last.rows, 3u);
}

TEST_F(AgentTables, WatchKeepsOnlyRowsThatPassAndSampleKeepsAll) {
    Sleeper sleeper;
    ASSERT_TRUE(waitForRowOf(sleeper.pid));
    const std::string pid = std::to_string(sleeper.pid);
    // The predicates of a case must all hold for a row to pass: "Pid GE" with the child's pid may
    // let other processes through, but "Name EQ sleep" beside it still has to match.
    struct Case {
        std::vector<std::string> wheres;
        bool sleeperPasses;
    } cases[] = {
        {{"Pid EQ " + pid}, true},
        {{"Pid NE " + pid}, false},
        {{"Pid GT 0", "Pid LE " + pid}, true},
        {{"Pid GT 0"}, true},
        {{"Pid LT " + pid}, false},
        {{"Pid GE " + pid, "Name EQ sleep"}, true},
        {{"Name EQ 'sleep'", "Pid EQ " + pid}, true},
        {{"Name LIKE 'sl*'", "Pid EQ " + pid}, true},
        {{"Name LIKE 'x*'", "Pid EQ " + pid}, false},
        {{"VmSizeKB GT 0", "Pid EQ " + pid}, true},
        {{"VmSizeKB GT 4000000000000", "Pid EQ " + pid}, false},
        {{"CommandLine EQ 'sleep 30'", "Pid EQ " + pid}, true},
    };
    for (const Case &c : cases) {
        std::vector<std::string> watch = {"watch", "K07PROC", "--interval", "1", "--count", "1"};
        std::vector<std::string> sample = {"sample", "K07PROC"};
        std::string shown;
        for (const std::string &w : c.wheres) {
            watch.insert(watch.end(), {"--where", w});
            sample.insert(sample.end(), {"--where", w});
            shown += " [" + w + "]";
        }
        SCOPED_TRACE(shown);
        Result w = ctl(watch);
        ASSERT_EQ(w.exit.status, 0) << w.err;
        std::vector<Row> passed = parseRows(w.out);
        bool sleeperIn = false;
        for (Row &row : passed) sleeperIn |= row["Pid"] == pid;
        EXPECT_EQ(sleeperIn, c.sleeperPasses) << w.out;
        bool onePid = false;
        // rfind from position 0 is a prefix test. A case with a "Pid EQ" predicate can leave one
        // row at most, whatever its other predicates are.
        for (const std::string &w : c.wheres) onePid |= w.rfind("Pid EQ", 0) == 0;
        if (onePid) {
            EXPECT_LE(passed.size(), 1u);
        }
        Result s = ctl(sample);
        ASSERT_EQ(s.exit.status, 0) << s.err;
        // The same predicates go to sample, which must return the full table even where watch
        // returned one row or none.
        EXPECT_GT(parseRows(s.out).size(), 3u);
    }
}

} // namespace
