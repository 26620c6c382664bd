// Table requests driven from outside with the real agfctl: the framework makes requests
// through the test's table managers, samples them and prints what they kept.
#include "afx.h"
#include "afx_capsule.h"
#include "agfctl_helper.h"
#include "testtable_helper.h"
#include "zvafx.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <mutex>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <sys/un.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

using agftest::agfctl;
using agftest::Child;
using agftest::CtlRun;
using agftest::packRow;
using agftest::TestRow;
using agftest::TestTable;

// ---- the agent under test ------------------------------------------------------------------

std::mutex agentMutex;
// Protects no data. stop() locks and releases it before asking for the shutdown, and ZvTerminate
// does the same before the deletes. That gives the two threads an order the memory model can see,
// where the real signal goes through another process.
std::mutex terminateOrder;
std::condition_variable agentChanged;
// Guarded by agentMutex and waited for through agentChanged. SetUp clears it before the agent
// thread starts; left true from an earlier test, it would let SetUp go on with table pointers that
// are still null.
bool loaded = false;
TestTable *processTable = nullptr; // made by the loader, deleted by ZvTerminate
TestTable *eventTable = nullptr;

// What ZvTerminate found when it began.
struct AtTerminate {
    bool called = false;
    // True when GetManager gave null inside ZvTerminate.
    bool registryClosed = false;
    size_t registered = 0;
    int activeRequests = 0;
    int samplesRunning = 0;
    // Requests created minus requests deleted, summed over both tables; 0 means each one that was
    // made has been destroyed.
    int liveRequests = 0;
} atTerminate;

// The tables are made anew for each agent run, because ZvTerminate deletes them at the end of the
// run. The order of registration here is the order in which the tables verb lists them.
int loader() {
    processTable = new TestTable("LZ", "Process_Table");
    eventTable = new TestTable("LZ", "Event_Table");
    RemoteManager *registry = RemoteManager::GetManager();
    registry->RegisterClass(processTable);
    registry->RegisterClass(eventTable);
    // Gives back what GetManager handed out; a non-null result of GetManager is paired with one
    // Drop throughout these tests.
    registry->Drop();
    // The flag goes up last and under the mutex, so a thread that sees it true under the same
    // mutex also sees both table pointers set and registered.
    std::lock_guard<std::mutex> g(agentMutex);
    loaded = true;
    agentChanged.notify_all();
    return 0;
}

// Answers commands whose first word has no callback of its own. Reply code 3 makes agfctl exit
// with 1, and the message repeats the whole command, so "echo hi there" comes back as "done: echo
// hi there".
int commandCallback(ZvafxAutomationCapsule *capsule) {
    capsule->SetResults(3);
    capsule->SetMessage((std::string("done: ") + capsule->Command()).c_str());
    capsule->AddOutputLine("line 1");
    // The line break inside the text is deliberate: agfctl is expected to print it as a blank,
    // "second line", so that one output line stays one line.
    capsule->AddOutputLine("second\nline");
    return 0;
}

// What the CAPTURE command saw of its request.
std::mutex capturedMutex;
// Overwritten by each CAPTURE command. A test reads them after agfctl has returned, under
// capturedMutex because the callback runs on a thread of the agent.
std::string capturedTable, capturedDestination, capturedNode;
bool capturedFinished = false;

// Declared ahead of their definitions because captureCallback needs the two rows, which are
// defined only further down, after ZvTerminate.
const TestRow *kBashRow();
const TestRow *kSshdRow();

// Sends one event of the action's own and one from another thread, then finishes.
int captureCallback(ZvafxAutomationCapsule *capsule) {
    // May be null, so each use below tests it first; the strings then record "<no request>" or
    // "<no row>" instead of crashing the agent.
    zvafx *request = capsule->Request();
    {
        std::lock_guard<std::mutex> g(capturedMutex);
        capturedTable = request ? request->TableName() : "<no request>";
        capturedDestination = request ? request->DestinationNode() : "";
        // Filled by GetColumnInfoByName and used by substr only if both calls in the condition
        // succeed. The field is cut out at its full fixed width, padding included, which is why
        // the test compares against a name padded to 32 characters.
        ColumnInfo info{};
        std::string row;
        capturedNode = request && request->GetColumnInfoByName("ORIGINNODE", &info) == 0 &&
                               request->GetRowData(capsule->DataRowNum(), row)
                           ? row.substr(static_cast<size_t>(info.offset), static_cast<size_t>(info.length))
                           : "<no row>";
    }
    // Sent on the command's own thread, so its Name, "bash shell", is expected among the results
    // agfctl prints.
    std::string own = packRow(*kBashRow());
    eventTable->EventArrived(own.data(), static_cast<int>(own.size()));
    // The same table gets a row from a foreign thread, which must not show up in the command's
    // output. The join makes sure this row has arrived before the command finishes; otherwise its
    // absence would prove nothing.
    std::thread([] {
        std::string other = packRow(*kSshdRow());
        eventTable->EventArrived(other.data(), static_cast<int>(other.size()));
    }).join();
    capsule->SetResults(0);
    capsule->SetMessage("captured");
    if (request) request->FinishedAutomationCommand(capsule);
    // The mutex is not held while rows are sent and the command is finished; it is taken again
    // just to store what the capsule reports afterwards.
    std::lock_guard<std::mutex> g(capturedMutex);
    capturedFinished = capsule->Finished();
    return 0;
}

// Sets no reply code, and the test expects 0 for it. That also tells it apart from the "*"
// callback, which replies 3.
int restartCallback(ZvafxAutomationCapsule *capsule) {
    capsule->SetMessage("restarting");
    return 0;
}

} // namespace

// Like the agent's: deletes the table managers with the rest of the agent.
extern "C" void ZvTerminate() {
    // Everything is gathered before the tables are deleted, since the counters live inside them.
    AtTerminate seen;
    seen.called = true;
    RemoteManager *registry = RemoteManager::GetManager();
    // During a shutdown GetManager is expected to give null here, so the number of registered
    // tables is read through instance() instead.
    seen.registryClosed = registry == nullptr;
    if (registry) registry->Drop();
    seen.registered = RemoteManager::instance().tables().size();
    for (TestTable *t : {processTable, eventTable}) {
        seen.activeRequests += t->activeRequests();
        seen.samplesRunning += t->samplesRunning;
        seen.liveRequests += t->created - t->deleted;
    }
    // Needs no mutex: SetUp resets it before the agent thread starts, and the tests read it only
    // after stop() has joined that thread.
    atTerminate = seen;
    {
        // Orders the test thread's last reads of the tables before their deletion (the
        // shutdown itself travels through agfctl, a process of its own).
        std::lock_guard<std::mutex> order(terminateOrder);
    }
    delete processTable;
    delete eventTable;
    // From here on a test must not touch either table. Once stop() has returned, only atTerminate
    // and the framework's own functions are left to check.
    processTable = eventTable = nullptr;
    AFX_Shutdown(1);
}

namespace {

const std::string kHeader = "ORIGINNODE\tTimestamp\tName\tCount\tBig\tSmall\n";

// The values are picked to expose wrong widths and signs. 5000000000 does not fit 32 bits: cut to
// them it would be 705032704 and no longer greater than 3000000000. 3000000000 is too large for a
// signed 32-bit integer, and 32767 is the largest signed 2-byte one. The timestamps rise by one,
// so they can be ordered.
const TestRow kInit{"LZ:host:LZ", "1240101123456000", "init", 1, 5000000000, -2};
const TestRow kBash{"LZ:host:LZ", "1240101123456001", "bash shell", 300, 3000000000, 7};
const TestRow kSshd{"LZ:host:LZ", "1240101123456002", "sshd", -40, -1, 32767};

const TestRow *kBashRow() { return &kBash; }
const TestRow *kSshdRow() { return &kSshd; }

// The expected lines are written out instead of being built from the rows, so packing, decoding
// and printing are all checked against fixed text. A change to a row above needs the same change
// here.
const std::string kInitLine = "LZ:host:LZ\t1240101123456000\tinit\t1\t5000000000\t-2\n";
const std::string kBashLine = "LZ:host:LZ\t1240101123456001\tbash shell\t300\t3000000000\t7\n";
const std::string kSshdLine = "LZ:host:LZ\t1240101123456002\tsshd\t-40\t-1\t32767\n";

// Runs a whole agent inside the test process, on a thread of its own, and drives it through agfctl
// child processes over a socket. Each test gets a new directory, new tables and a new agent run,
// while the test thread can still reach the tables directly to set rows, send events and read
// counters.
class RequestsTest : public ::testing::Test {
protected:
    void SetUp() override {
        // mkdtemp writes the chosen name over the X characters, so this has to be a writable array
        // and not a pointer to a literal. A directory per test keeps the socket paths of tests
        // that run side by side apart.
        char tmpl[] = "/tmp/agf-requests-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
        socket_ = dir_ + "/ctl.sock";
        // agfmain gets no arguments, so the socket path travels in the environment. It is set
        // before the agent thread exists, because changing the environment beside a thread that
        // reads it is a data race.
        setenv("AGF_CONTROL", socket_.c_str(), 1);
        // The loader and the callbacks are registered before agfmain starts, so the first command
        // to arrive already finds its handler.
        ASSERT_EQ(AFX_RegisterAgentLoader(loader), 0);
        ASSERT_EQ(AFX_RegisterCommandCallback("*", commandCallback), 0);
        ASSERT_EQ(AFX_RegisterCommandCallback("RESTART", restartCallback), 0);
        ASSERT_EQ(AFX_RegisterCommandCallback("CAPTURE", captureCallback), 0);
        {
            std::lock_guard<std::mutex> g(agentMutex);
            loaded = false;
        }
        atTerminate = {};
        agent_ = std::thread([] { agfmain(0, nullptr); });
        std::unique_lock<std::mutex> g(agentMutex);
        // The predicate covers a loader that finished before the wait began as well as spurious
        // wake-ups. If the 20 seconds pass, the assertion ends SetUp, and TearDown still stops and
        // joins the agent.
        ASSERT_TRUE(agentChanged.wait_for(g, std::chrono::seconds(20), [] { return loaded; }));
        // Possible only after the wait, since the loader makes the table. Event_Table gets no rows
        // of its own: the tests feed it through EventArrived.
        processTable->setRows({packRow(kInit), packRow(kBash), packRow(kSshd)});
    }
    void TearDown() override {
        // A test that has called stop() itself leaves the thread not joinable, so the agent is not
        // shut down twice. In the other cases the join is a must: destroying a joinable
        // std::thread ends the process.
        if (agent_.joinable()) stop();
        unsetenv("AGF_CONTROL");
        std::filesystem::remove_all(dir_);
    }
    // Blocks until agfctl has ended. background() below returns while the child is still running,
    // for tests that have to act during a watch or an event stream.
    CtlRun ctl(const std::vector<std::string> &args) { return agfctl(args, socket_); }
    Child background(const std::vector<std::string> &args) {
        return Child(args, {{"AGF_CONTROL", socket_}});
    }
    // Asks for the shutdown from outside and returns only when agfmain has ended, hence after
    // ZvTerminate has deleted the tables. Checks on the tables belong before this call.
    void stop() {
        { std::lock_guard<std::mutex> order(terminateOrder); }
        CtlRun r = ctl({"shutdown"});
        EXPECT_EQ(r.status, 0) << r.err;
        // Besides waiting for the end, the join makes what the agent thread wrote, such as
        // atTerminate, visible to the test thread.
        agent_.join();
    }

    std::string dir_;
    std::string socket_;
    std::thread agent_;
};

TEST_F(RequestsTest, TablesListsTheRegisteredTables) {
    CtlRun r = ctl({"tables"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "Process_Table\nEvent_Table\n");
}

TEST_F(RequestsTest, SampleDecodesEveryColumnOfEveryRow) {
    CtlRun r = ctl({"sample", "Process_Table"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, kHeader + kInitLine + kBashLine + kSshdLine);
    EXPECT_EQ(r.err, "");
    std::vector<agftest::SampleSeen> seen = processTable->samplesSeen();
    // One sample verb asks the table for rows exactly once. Reading the layout makes a second
    // request, but not a second sample.
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].sampleType, ZVAFX_SAMPLE_DEMAND);
    EXPECT_EQ(seen[0].intervalMs, 0);
    EXPECT_TRUE(seen[0].subnodes.empty());
    // The request (and the one that read the layout) ended with the verb.
    EXPECT_EQ(processTable->created.load(), 2);
    EXPECT_EQ(processTable->deleted.load(), 2);
    EXPECT_EQ(processTable->activeRequests(), 0);

    // A table without rows still answers its header.
    processTable->setRows({});
    r = ctl({"sample", "Process_Table"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, kHeader);
}

TEST_F(RequestsTest, SampleReturnsEveryRowWhateverItsPredicates) {
    // No row meets both predicates, as Count 1 belongs to init and not to sshd. If sample
    // filtered, only the header would come out; the filtering is left to the table manager, and
    // the one used here returns all its rows.
    CtlRun r = ctl({"sample", "Process_Table", "--where", "Count EQ 1", "--where", "Name EQ sshd"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, kHeader + kInitLine + kBashLine + kSshdLine);
}

TEST_F(RequestsTest, WatchWhereKeepsTheRowsThatMeetEveryPredicate) {
    // One set of --where arguments and the lines it should leave. Integers compare by value and
    // LIKE works on their text, so 3* finds 300. "Count LT 3000000000" has to match all rows: cut
    // to 32 bits the literal would be -1294967296 and match none. Names order as bash shell, init,
    // sshd.
    struct Case {
        std::vector<std::string> wheres;
        // In table order and without the header; an empty string means that the header alone is
        // printed.
        std::string rows;
    } cases[] = {
        // 4-byte integers
        {{"Count EQ 1"}, kInitLine},
        {{"Count NE 1"}, kBashLine + kSshdLine},
        {{"Count GT 1"}, kBashLine},
        {{"Count GE 1"}, kInitLine + kBashLine},
        {{"Count LT 1"}, kSshdLine},
        {{"Count LE 1"}, kInitLine + kSshdLine},
        {{"Count LIKE 3*"}, kBashLine},
        {{"Count LIKE -*"}, kSshdLine},
        {{"Count EQ '300'"}, kBashLine},
        {{"Count LT 3000000000"}, kInitLine + kBashLine + kSshdLine},
        // 8-byte integers: 5e9 GT 3e9
        {{"Big GT 3000000000"}, kInitLine},
        {{"Big GE 3000000000"}, kInitLine + kBashLine},
        {{"Big EQ 5000000000"}, kInitLine},
        {{"Big NE 5000000000"}, kBashLine + kSshdLine},
        {{"Big LT 0"}, kSshdLine},
        {{"Big LE 3000000000"}, kBashLine + kSshdLine},
        {{"Big LIKE 5*"}, kInitLine},
        // 2-byte integers, the last column of the row
        {{"Small EQ -2"}, kInitLine},
        {{"Small NE 32767"}, kInitLine + kBashLine},
        {{"Small GT 7"}, kSshdLine},
        {{"Small GE 7"}, kBashLine + kSshdLine},
        {{"Small LT 7"}, kInitLine},
        {{"Small LE 7"}, kInitLine + kBashLine},
        {{"Small LIKE 32*"}, kSshdLine},
        // texts, quoted or not
        {{"Name EQ sshd"}, kSshdLine},
        {{"Name EQ 'bash shell'"}, kBashLine},
        {{"Name NE 'bash shell'"}, kInitLine + kSshdLine},
        {{"Name GT init"}, kSshdLine},
        {{"Name GE init"}, kInitLine + kSshdLine},
        {{"Name LT init"}, kBashLine},
        {{"Name LE init"}, kInitLine + kBashLine},
        {{"Name LIKE '*sh*'"}, kBashLine + kSshdLine},
        {{"Name LIKE s*"}, kSshdLine},
        {{"Name LIKE *"}, kInitLine + kBashLine + kSshdLine},
        {{"Name LIKE '* *'"}, kBashLine},
        {{"Name EQ ''"}, ""},
        {{"Timestamp GE 1240101123456001"}, kBashLine + kSshdLine},
        {{"ORIGINNODE EQ LZ:host:LZ"}, kInitLine + kBashLine + kSshdLine},
        // several predicates must all be met
        {{"Name LIKE 'bash*'", "Count GT 100"}, kBashLine},
        {{"Name LIKE 'bash*'", "Count GT 1000"}, ""},
        {{"Count GE -40", "Small LT 100", "Big GT 0"}, kInitLine + kBashLine},
        {{"  Count   GT   1  "}, kBashLine},
    };
    for (const Case &c : cases) {
        // With a count of 1 the watch ends after its first sample, so its output is one header and
        // the rows that passed.
        std::vector<std::string> args = {"watch", "Process_Table", "--interval", "1", "--count", "1"};
        std::string shown;
        for (const std::string &w : c.wheres) {
            args.push_back("--where");
            args.push_back(w);
            // Collected for the trace, so that a failure names the predicates of its case; the
            // brackets make blanks at the ends visible.
            shown += " [" + w + "]";
        }
        SCOPED_TRACE(shown);
        CtlRun r = ctl(args);
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.out, kHeader + c.rows);
    }
}

TEST_F(RequestsTest, BadRequestsAreErrorsNotEmptyAnswers) {
    // The arguments, and a part of the message expected on stderr. Column names and operators are
    // case-sensitive, so count and eq are refused although Count and EQ exist.
    struct Case {
        std::vector<std::string> args;
        const char *message;
    } cases[] = {
        {{"sample"}, "sample needs a TABLE"},
        {{"sample", "No_Such_Table"}, "unknown table 'No_Such_Table'"},
        {{"sample", "Process_Table", "--where", "Nope EQ 1"},
         "table 'Process_Table' has no column 'Nope'"},
        {{"sample", "Process_Table", "--where", "count EQ 1"},
         "table 'Process_Table' has no column 'count'"},
        {{"sample", "Process_Table", "--where", "Count EQUALS 1"}, "unknown operator 'EQUALS'"},
        {{"sample", "Process_Table", "--where", "Count eq 1"}, "unknown operator 'eq'"},
        {{"sample", "Process_Table", "--where", "Count EQ abc"}, "VALUE 'abc' is not an integer"},
        {{"sample", "Process_Table", "--where", "Big GT 1e9"}, "VALUE '1e9' is not an integer"},
        {{"sample", "Process_Table", "--where", "Small EQ ''"}, "VALUE '' is not an integer"},
        {{"sample", "Process_Table", "--where", "Name EQ 'abc"}, "has no closing quote"},
        {{"sample", "Process_Table", "--where", "Name EQ '"}, "has no closing quote"},
        {{"sample", "Process_Table", "--where", "Name EQ a b"}, "must be quoted with single quotes"},
        {{"sample", "Process_Table", "--where", "Count GT"}, "expected 'COLUMN OP VALUE'"},
        {{"sample", "Process_Table", "--where", ""}, "expected 'COLUMN OP VALUE'"},
        {{"sample", "Process_Table", "--where"}, "--where needs a value"},
        {{"sample", "Process_Table", "--bogus", "x"}, "sample: unknown option '--bogus'"},
        {{"sample", "Process_Table", "Event_Table"}, "sample takes one TABLE"},
        {{"sample", "Process_Table", "--subnode", "LZ:nobody:SUB"},
         "no subnode 'LZ:nobody:SUB' is registered"},
        {{"watch", "Process_Table"}, "watch needs --interval S"},
        {{"watch", "No_Such_Table", "--interval", "1"}, "unknown table 'No_Such_Table'"},
        {{"watch", "Process_Table", "--interval", "0"},
         "--interval '0' is not a whole number from 1 to 86400"},
        {{"watch", "Process_Table", "--interval", "1", "--count", "x"},
         "--count 'x' is not a whole number from 1 to 1000000"},
        {{"watch", "Process_Table", "--interval", "1", "--interval", "2"}, "--interval given twice"},
        {{"watch", "Process_Table", "--interval", "1", "--subnode", "x"},
         "watch: unknown option '--subnode'"},
        {{"watch", "Process_Table", "--interval", "1", "--where", "Nope GT 1"},
         "has no column 'Nope'"},
        {{"events", "No_Such_Table"}, "unknown table 'No_Such_Table'"},
        {{"events", "Event_Table", "--where", "Count EQ 1"}, "events: unknown option '--where'"},
        {{"events", "Event_Table", "--timeout", "-1"}, "--timeout '-1' is not a whole number"},
        {{"action"}, "action takes one COMMAND"},
        {{"action", "a", "b"}, "action takes one COMMAND"},
        {{"action", "  "}, "action: empty COMMAND"},
        {{"subnodes", "x"}, "subnodes takes no arguments"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.message);
        CtlRun r = ctl(c.args);
        EXPECT_EQ(r.status, 1);
        // Not even the header may appear: a script reading stdout must not take a refused request
        // for a table without rows.
        EXPECT_EQ(r.out, "");
        EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
    }
    // No request outlived its verb.
    EXPECT_EQ(processTable->created.load(), processTable->deleted.load());
    EXPECT_EQ(processTable->activeRequests() + eventTable->activeRequests(), 0);
    // The refusals come before the table is asked for any row, even where the table is known and
    // only a predicate or an option is wrong.
    EXPECT_TRUE(processTable->samplesSeen().empty());
}

// Tells two kinds of bad row apart. The empty one is turned down on insertion and the rows around
// it are still printed; the short one is accepted, fails when its columns are decoded, and takes
// the whole answer with it.
TEST_F(RequestsTest, RowsTheAgentGetsWrongNeverReachTheOutput) {
    // A row InsertRow refuses is not printed.
    processTable->setRows({packRow(kInit), "", packRow(kSshd)});
    CtlRun r = ctl({"sample", "Process_Table"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, kHeader + kInitLine + kSshdLine);

    // A row shorter than the columns it describes is an error, with no half answer.
    processTable->setRows({packRow(kInit), packRow(kBash).substr(0, 77)});
    r = ctl({"sample", "Process_Table"});
    // Small takes the two bytes at offsets 76 and 77, so a row must have at least 78 bytes; cut to
    // 77, it lacks the second byte. The sound init row ahead of it is not printed either, because
    // sample gives all rows or none.
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_NE(r.err.find("a row of 77 bytes is too short for column 'Small' (bytes 76 to 77)"),
              std::string::npos)
        << r.err;
}

TEST_F(RequestsTest, SampleForASubnodeTargetsIt) {
    const char *features[] = {"AFF_FEAT_DM_PARITY", "AFF_FEAT_AGENT_MGMT",
                              "AFF_FEAT_INTERNATIONALIZATION"};
    // The subnode must be registered before the sample, or agfctl refuses the name. The 3 is the
    // number of entries in features and has to match the array.
    ASSERT_EQ(AFX_Subnode_RegisterEx("LZ:sub1:SUB", "Z", "06.30", "%IBM.LZ", 13, 3, features),
              AFX_SUBNODE_OK);
    CtlRun r = ctl({"sample", "Process_Table", "--subnode", "LZ:sub1:SUB", "--where", "Count GT 0"});
    EXPECT_EQ(r.status, 0) << r.err;
    // The origin node of each row is now the subnode's name. The sshd row stays although its Count
    // of -40 does not meet the predicate, as sample does not filter.
    EXPECT_EQ(r.out, kHeader + "LZ:sub1:SUB\t1240101123456000\tinit\t1\t5000000000\t-2\n" +
                         "LZ:sub1:SUB\t1240101123456001\tbash shell\t300\t3000000000\t7\n" +
                         "LZ:sub1:SUB\t1240101123456002\tsshd\t-40\t-1\t32767\n");
    std::vector<agftest::SampleSeen> seen = processTable->samplesSeen();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].subnodes, std::vector<std::string>{"LZ:sub1:SUB"});
}

TEST_F(RequestsTest, WatchSamplesAtTheIntervalOnAThreadOfItsOwn) {
    CtlRun r = ctl({"watch", "Process_Table", "--interval", "1", "--count", "2", "--where",
                    "Count GT 1"});
    EXPECT_EQ(r.status, 0) << r.err;
    // The header comes once for the whole watch, not once per sample. Each of the two samples
    // yields all three rows, and Count GT 1 leaves bash shell from each.
    EXPECT_EQ(r.out, kHeader + kBashLine + kBashLine);
    std::vector<agftest::SampleSeen> seen = processTable->samplesSeen();
    ASSERT_EQ(seen.size(), 2u);
    for (const agftest::SampleSeen &s : seen) {
        // The sample type tells the table that it is asked on a schedule and not on demand, and
        // the interval reaches it in milliseconds: 1 second becomes 1000.
        EXPECT_EQ(s.sampleType, ZVAFX_SAMPLE_INTERVAL);
        EXPECT_EQ(s.intervalMs, 1000);
        EXPECT_EQ(s.threadName, "agf-watch");
    }
    EXPECT_EQ(processTable->activeRequests(), 0);
    EXPECT_EQ(processTable->created.load(), processTable->deleted.load());
}

TEST_F(RequestsTest, EventsPrintsFanOutRowsAsTheyArrive) {
    // Nobody waits for events yet: the row is dropped.
    std::string row = packRow(kInit);
    // A status of 0 means the row was accepted, not that somebody received it.
    EXPECT_EQ(eventTable->EventArrived(row.data(), static_cast<int>(row.size())), 0);

    Child events = background({"events", "Event_Table", "--count", "2", "--timeout", "60"});
    // The event must wait for the request. Sent earlier it would be dropped, and the child, short
    // of its second row, would run into its time-out.
    ASSERT_TRUE(eventTable->waitForActive(ZVAFX_SAMPLE_EVENT, 1));
    EXPECT_EQ(eventTable->EventArrived(row.data(), static_cast<int>(row.size())), 0);
    // The first row is out before the second arrives.
    bool printed = false;
    // Looks every 5 milliseconds for up to about 20 seconds. The output is compared as a whole
    // while the child still waits for a second row, which shows that rows are not held back until
    // the stream ends.
    for (int i = 0; i < 4000 && !printed; ++i) {
        printed = events.outputSoFar() == kHeader + kInitLine;
        if (!printed) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    EXPECT_TRUE(printed) << events.outputSoFar();
    row = packRow(kSshd);
    EXPECT_EQ(eventTable->EventArrived(row.data(), static_cast<int>(row.size())), 0);
    CtlRun r = events.wait();
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, kHeader + kInitLine + kSshdLine);
    EXPECT_EQ(eventTable->activeRequests(), 0);
    EXPECT_EQ(eventTable->created.load(), eventTable->deleted.load());

    // With no event within the time-out, only the header.
    r = ctl({"events", "Event_Table", "--timeout", "1"});
    // Running into the time-out is a normal end with status 0. The rows sent earlier are not
    // repeated to this new request either.
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, kHeader);
}

// A stream of events goes to the client many rows a send: every row comes once, in order,
// and the count stops the output at its row even within one send.
TEST_F(RequestsTest, AStreamOfEventsArrivesWholeInOrderAndStopsAtTheCount) {
    constexpr int kWanted = 3000;
    Child events = background({"events", "Event_Table", "--count", std::to_string(kWanted), "--timeout", "60"});
    ASSERT_TRUE(eventTable->waitForActive(ZVAFX_SAMPLE_EVENT, 1));
    std::string expected = kHeader;
    // Sends 100 rows more than wanted, so that a stream which overran its count would show extra
    // lines.
    for (int i = 0; i < kWanted + 100; ++i) {
        // Each row carries its number in three columns, so a lost, doubled or swapped row shows:
        // for i = 7 they read "row 7", 7 and -7.
        const TestRow row{"LZ:host:LZ", "1240101123456000", "row " + std::to_string(i), i, -i, 1};
        const std::string packed = packRow(row);
        // Once the count is out, the request ends: the rows after it may find none.
        const int status = eventTable->EventArrived(packed.data(), static_cast<int>(packed.size()));
        if (i >= kWanted) continue;
        EXPECT_EQ(status, 0) << "row " << i;
        expected += "LZ:host:LZ\t1240101123456000\trow " + std::to_string(i) + "\t" + std::to_string(i) + "\t" +
                    std::to_string(-i) + "\t1\n";
    }
    CtlRun r = events.wait();
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, expected);
}

// A streamed row shorter than its columns ends the stream: the rows before it are printed,
// then the reason, and the rows after it are not taken.
TEST_F(RequestsTest, AMalformedEventRowEndsTheStreamAfterTheRowsBeforeIt) {
    // A count of 10 is more than the three rows sent, so neither the count nor a quick time-out
    // can end the stream; only the short row does.
    Child events = background({"events", "Event_Table", "--count", "10", "--timeout", "60"});
    ASSERT_TRUE(eventTable->waitForActive(ZVAFX_SAMPLE_EVENT, 1));
    const std::string good = packRow(kInit), shortRow = packRow(kBash).substr(0, 77), later = packRow(kSshd);
    EXPECT_EQ(eventTable->EventArrived(good.data(), static_cast<int>(good.size())), 0);
    eventTable->EventArrived(shortRow.data(), static_cast<int>(shortRow.size()));
    // This row is whole and would be printed if the stream went on after the error, so its absence
    // below shows that the stream stopped.
    eventTable->EventArrived(later.data(), static_cast<int>(later.size()));
    CtlRun r = events.wait();
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, kHeader + kInitLine);
    EXPECT_NE(r.err.find("table 'Event_Table': a row of 77 bytes is too short for column 'Small' (bytes 76 to 77)"),
              std::string::npos)
        << r.err;
    EXPECT_EQ(eventTable->activeRequests(), 0);
}

TEST_F(RequestsTest, EventsReachEveryActiveRequestOfTheTable) {
    Child first = background({"events", "Event_Table", "--count", "1", "--timeout", "60"});
    Child second = background({"events", "Event_Table", "--count", "1", "--timeout", "60"});
    // Waits for both requests, because a single row is sent: a client that joined later would miss
    // it and time out.
    ASSERT_TRUE(eventTable->waitForActive(ZVAFX_SAMPLE_EVENT, 2));
    std::string row = packRow(kBash);
    // One call serves both clients; each then has its one row and ends by its count.
    EXPECT_EQ(eventTable->EventArrived(row.data(), static_cast<int>(row.size())), 0);
    for (Child *c : {&first, &second}) {
        CtlRun r = c->wait();
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.out, kHeader + kBashLine);
    }
}

TEST_F(RequestsTest, ActionPrintsReplyCodeMessageAndOutput) {
    CtlRun r = ctl({"action", "echo hi there"});
    // A reply code other than 0 fails agfctl, after the reply and the output.
    EXPECT_EQ(r.status, 1) << r.err;
    // The reply code and the callback's message are repeated in the error, so stderr alone tells
    // what failed. The reply itself still goes to stdout.
    EXPECT_EQ(r.err, "agfctl: action: the command failed with reply code 3 (done: echo hi there); the agent's trace "
                     "tells why\n");
    EXPECT_EQ(r.out, "3\tdone: echo hi there\nline 1\nsecond line\n");
    // The callback registered for the command's first word wins over "*".
    r = ctl({"action", "RESTART now"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "0\trestarting\n");
}

// The command's request names the agent's own node, or with --node a remote-action request
// for that node; the results printed are the rows of the result table that the command's own
// thread sent.
TEST_F(RequestsTest, ActionRequestAndItsResultRows) {
    // Names the table whose rows count as results of a command, the column with the node and the
    // column whose text is printed. With Name chosen, the bash row appears as "bash shell".
    ASSERT_EQ(AFX_SetActionStatusTable("LZ", "Event_Table", "ORIGINNODE", "Name"), AFX_OK);
    CtlRun r = ctl({"action", "CAPTURE now"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "0\tcaptured\nbash shell\n");
    {
        std::lock_guard<std::mutex> g(capturedMutex);
        EXPECT_EQ(capturedTable, "");
        EXPECT_EQ(capturedDestination, "");
        std::string origin = AFX_GetOriginnode();
        // The field is 32 characters wide and filled up with blanks: a name of 10 characters is
        // followed by 22 of them.
        EXPECT_EQ(capturedNode, origin + std::string(32 - origin.size(), ' '));
        EXPECT_TRUE(capturedFinished);
    }
    r = ctl({"action", "CAPTURE there", "--node", "Other:host:LZ"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "0\tcaptured\nbash shell\n");
    {
        std::lock_guard<std::mutex> g(capturedMutex);
        EXPECT_EQ(capturedTable, "CLACTRMT");
        EXPECT_EQ(capturedDestination, "Other:host:LZ");
        // The request for another node has no row to take ORIGINNODE from, so the callback
        // recorded its fallback text.
        EXPECT_EQ(capturedNode, "<no row>");
    }
    // An option without its value, an empty node name, and one of 33 characters, one more than the
    // 32 an ORIGINNODE field holds.
    for (const std::vector<std::string> &args :
         {std::vector<std::string>{"action", "CAPTURE", "--node"}, {"action", "CAPTURE", "--node", ""},
          {"action", "CAPTURE", "--node", std::string(33, 'n')}}) {
        r = ctl(args);
        EXPECT_EQ(r.status, 1) << args.back();
    }
    // Four nulls take the result table away again. CAPTURE still sends its rows, but agfctl prints
    // only the reply.
    ASSERT_EQ(AFX_SetActionStatusTable(nullptr, nullptr, nullptr, nullptr), AFX_OK);
    r = ctl({"action", "CAPTURE again"});
    EXPECT_EQ(r.out, "0\tcaptured\n");
    EXPECT_EQ(eventTable->activeRequests(), 0);
}

TEST_F(RequestsTest, SubnodesListsWhatIsRegistered) {
    const char *features[] = {"AFF_FEAT_DM_PARITY", "AFF_FEAT_AGENT_MGMT",
                              "AFF_FEAT_INTERNATIONALIZATION"};
    // The call record may already hold entries, so the calls made below are looked up relative to
    // this count and not from 0.
    int calls = AFX_GetCallCount();
    EXPECT_EQ(AFX_Subnode_RegisterEx("LZ:sub1:SUB", "Z", "06.30", "%IBM.LZ_SUB", 13, 3, features),
              AFX_SUBNODE_OK);
    // The 5 counts the strings that follow it: affinity, version and three features. With variable
    // arguments the callee cannot find this out itself, so the number must match the list.
    EXPECT_EQ(AFX_Subnode_Register_nAff("LZ:sub2:SUB", "Z", "06.30", 5, "AFF_LZ", "13",
                                        "AFF_FEAT_DM_PARITY", "AFF_FEAT_AGENT_MGMT",
                                        "AFF_FEAT_INTERNATIONALIZATION"),
              AFX_SUBNODE_OK);
    // Works only for a subnode that is already registered; the table of refusals below has the
    // same call for an unknown name.
    EXPECT_EQ(AFX_SubnodeRegisterHost("LZ:sub2:SUB", "Linux~6.1", "Rack 3", "#127.0.0.1"),
              AFX_SUBNODE_OK);
    EXPECT_EQ(AFX_Subnode_SendRequest(), AFX_SUBNODE_OK);

    // A label and the status of one refused call. The calls themselves run in order while the
    // array is being filled, not in the loop that checks them. The 33-character name is built from
    // 3 + 26 + 4 characters.
    struct Refused {
        const char *name;
        int status;
    } refused[] = {
        {"null name", AFX_Subnode_RegisterEx(nullptr, "Z", "1", "A", 1, 0, nullptr)},
        {"empty name", AFX_Subnode_RegisterEx("", "Z", "1", "A", 1, 0, nullptr)},
        {"33 characters", AFX_Subnode_RegisterEx("LZ:abcdefghijklmnopqrstuvwxyz:SUB", "Z", "1", "A", 1, 0, nullptr)},
        {"features missing", AFX_Subnode_RegisterEx("LZ:x:SUB", "Z", "1", "A", 1, 3, nullptr)},
        {"null affinity", AFX_Subnode_RegisterEx("LZ:x:SUB", "Z", "1", nullptr, 1, 0, nullptr)},
        {"count too small", AFX_Subnode_Register_nAff("LZ:x:SUB", "Z", "1", 1, "A")},
        {"null text", AFX_Subnode_Register_nAff("LZ:x:SUB", "Z", "1", 2, "A", static_cast<const char *>(nullptr))},
        {"host of unknown", AFX_SubnodeRegisterHost("LZ:x:SUB", "a", "b", "c")},
        {"null host text", AFX_SubnodeRegisterHost("LZ:sub2:SUB", nullptr, "b", "c")},
        {"deregister null", AFX_Subnode_Deregister(nullptr)},
    };
    for (const Refused &c : refused) EXPECT_EQ(c.status, AFX_SUBNODE_NOT_DONE) << c.name;
    // A subnode that is not registered needs no deregistration.
    EXPECT_EQ(AFX_Subnode_Deregister("LZ:x:SUB"), AFX_SUBNODE_OK);

    CtlRun r = ctl({"subnodes"});
    EXPECT_EQ(r.status, 0) << r.err;
    // A subnode without host data still gets its three empty fields, so each line has the same
    // number of tabs.
    EXPECT_EQ(r.out, "LZ:sub1:SUB\tZ\t06.30\t%IBM.LZ_SUB\t\t\t\n"
                     "LZ:sub2:SUB\tZ\t06.30\tAFF_LZ\tLinux~6.1\tRack 3\t#127.0.0.1\n");
    // Registering again replaces the registration and keeps the host data.
    EXPECT_EQ(AFX_Subnode_Register_nAff("LZ:sub2:SUB", "Z", "06.40", 2, "AFF_LZ", "14"), AFX_SUBNODE_OK);
    EXPECT_EQ(AFX_Subnode_Deregister("LZ:sub1:SUB"), AFX_SUBNODE_OK);
    r = ctl({"subnodes"});
    // The version went from 06.30 to 06.40 while the host fields stayed. The other subnode is gone
    // after its deregistration.
    EXPECT_EQ(r.out, "LZ:sub2:SUB\tZ\t06.40\tAFF_LZ\tLinux~6.1\tRack 3\t#127.0.0.1\n");

    std::vector<std::string> recorded;
    // Covers the first four calls of the test; the refused ones were made later and are not looked
    // at. Each text is copied into the vector.
    for (int i = calls; i < calls + 4; ++i) recorded.emplace_back(AFX_GetCall(i));
    EXPECT_EQ(recorded, (std::vector<std::string>{
                            "AFX_Subnode_RegisterEx(LZ:sub1:SUB,Z,06.30,%IBM.LZ_SUB,13,3,"
                            "AFF_FEAT_DM_PARITY,AFF_FEAT_AGENT_MGMT,AFF_FEAT_INTERNATIONALIZATION)",
                            "AFX_Subnode_Register_nAff(LZ:sub2:SUB,Z,06.30,5,AFF_LZ,13,"
                            "AFF_FEAT_DM_PARITY,AFF_FEAT_AGENT_MGMT,AFF_FEAT_INTERNATIONALIZATION)",
                            "AFX_SubnodeRegisterHost(LZ:sub2:SUB,Linux~6.1,Rack 3,#127.0.0.1)",
                            "AFX_Subnode_SendRequest()",
                        }));

    // The registrations end with the run.
    stop();
    // The same kind of call succeeded earlier for this name, so the refusal shows that the end of
    // the run removed the subnode.
    EXPECT_EQ(AFX_SubnodeRegisterHost("LZ:sub2:SUB", "a", "b", "c"), AFX_SUBNODE_NOT_DONE);
}

TEST_F(RequestsTest, ShutdownEndsEveryRequestAndForgetsTheManagersBeforeZvTerminate) {
    // Neither child has a count or a time-out, so nothing but the shutdown is expected to end
    // them.
    Child watch = background({"watch", "Process_Table", "--interval", "1"});
    Child events = background({"events", "Event_Table"});
    // Both requests have to be running before the stop, otherwise the zero counts checked below
    // would be reached without ending anything.
    ASSERT_TRUE(processTable->waitForActive(ZVAFX_SAMPLE_INTERVAL, 1));
    ASSERT_TRUE(eventTable->waitForActive(ZVAFX_SAMPLE_EVENT, 1));

    stop();
    // ZvTerminate found no request, no sample running and no manager in the registry; then
    // it deleted the managers, which nothing touched afterwards (AddressSanitizer).
    EXPECT_TRUE(atTerminate.called);
    EXPECT_TRUE(atTerminate.registryClosed);
    EXPECT_EQ(atTerminate.registered, 0u);
    EXPECT_EQ(atTerminate.activeRequests, 0);
    EXPECT_EQ(atTerminate.samplesRunning, 0);
    EXPECT_EQ(atTerminate.liveRequests, 0);
    for (Child *c : {&watch, &events}) {
        CtlRun r = c->wait();
        EXPECT_EQ(r.status, 1);
        // A search that may only match at position 0 is a prefix test. The watch may have printed
        // any number of samples by then, so just the header at the front is certain.
        EXPECT_TRUE(r.out.rfind(kHeader, 0) == 0) << r.out;
        EXPECT_NE(r.err.find("the agent is stopping"), std::string::npos) << r.err;
    }
    // After the run the registry works again, and knows no table.
    RemoteManager *registry = RemoteManager::GetManager();
    ASSERT_NE(registry, nullptr);
    // The registry no longer holds a pointer to the table deleted in ZvTerminate, so a later run
    // can register its own under the same name.
    EXPECT_EQ(registry->FindTableManager("LZ", "Process_Table"), nullptr);
    registry->Drop();
}

TEST_F(RequestsTest, AClientThatGoesAwayEndsItsRequest) {
    {
        // The inner scope sets the moment of the kill. The request must be active first, or there
        // would be nothing for the agent to clean up.
        Child watch = background({"watch", "Process_Table", "--interval", "1"});
        ASSERT_TRUE(processTable->waitForActive(ZVAFX_SAMPLE_INTERVAL, 1));
        // The child is killed when it goes out of scope.
    }
    bool ended = false;
    // The agent notices the lost client in its own time, so the count is polled for up to about 20
    // seconds. The sample afterwards shows that it still serves others.
    for (int i = 0; i < 4000 && !ended; ++i) {
        ended = processTable->activeRequests() == 0;
        if (!ended) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    EXPECT_TRUE(ended);
    CtlRun r = ctl({"sample", "Process_Table"});
    EXPECT_EQ(r.out, kHeader + kInitLine + kBashLine + kSshdLine);
}

} // namespace

namespace {

// ---- what one request may hold, and how long a client has ----------------------------------

// Sends count rows of the action status table on the command's thread, named "flood N".
int floodCallback(ZvafxAutomationCapsule *capsule) {
    // Skips the six characters "FLOOD " and reads the number behind them, so "FLOOD 5" sends five
    // rows. The command must have that prefix, since the pointer is moved without a check.
    const int count = std::atoi(capsule->Command() + std::strlen("FLOOD "));
    for (int i = 0; i < count; ++i) {
        const std::string row = packRow({"LZ:host:LZ", "1240101123456000", "flood " + std::to_string(i), i, 0, 0});
        eventTable->EventArrived(row.data(), static_cast<int>(row.size()));
    }
    capsule->SetResults(0);
    capsule->SetMessage("flooded");
    return 0;
}

// Goes together with numberedLine(), which gives the printed form of the same row; the two must
// change together.
TestRow numbered(int i) { return {"LZ:host:LZ", "1240101123456000", "row " + std::to_string(i), i, -i, 1}; }
// Ends without a line break, to match what linesOf() returns; a caller that builds whole output
// adds it.
std::string numberedLine(int i) {
    return "LZ:host:LZ\t1240101123456000\trow " + std::to_string(i) + "\t" + std::to_string(i) + "\t" +
           std::to_string(-i) + "\t1";
}

// A raw client of the control socket with a small receive buffer: it sends its request and
// reads only when told.
class RawClient {
public:
    RawClient(const std::string &path, const std::string &request) {
        fd_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        int small = 4096;
        setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::snprintf(address.sun_path, sizeof address.sun_path, "%s", path.c_str());
        // True only if the connection stands and the whole request went out in one send.
        // MSG_NOSIGNAL turns a closed peer into an error result; without it SIGPIPE would end the
        // test process.
        connected_ = connect(fd_, reinterpret_cast<sockaddr *>(&address), sizeof address) == 0 &&
                     send(fd_, request.data(), request.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(request.size());
    }
    ~RawClient() { close(fd_); }
    bool connected() const { return connected_; }
    void sendMore(const std::string &bytes) { send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL); }
    // Reads at most n bytes (0: what is there), waiting at most ms for the first.
    std::string read(size_t n, int ms) {
        pollfd p{fd_, POLLIN, 0};
        // Nothing readable within the time gives an empty string and leaves eof_ alone, so the
        // caller can tell a quiet agent from a closed connection.
        if (poll(&p, 1, ms) != 1) return "";
        std::string buf(n ? n : 65536, '\0');
        // Does not block: poll has done the waiting, so ms stays the limit for the whole call.
        ssize_t got = recv(fd_, buf.data(), buf.size(), MSG_DONTWAIT);
        buf.resize(got > 0 ? static_cast<size_t>(got) : 0);
        // recv gives 0 when the peer has closed. An error gives -1, which also returns an empty
        // string but does not count as the end.
        if (got == 0) eof_ = true;
        return buf;
    }
    // Everything until the agent closes (at most seconds).
    std::string readToEnd(double seconds) {
        std::string all;
        // The loop below reads in waits of at most 100 milliseconds, so it passes this deadline by
        // little more than that, and stops early once eof_ is set.
        const auto until = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
        while (!eof_ && std::chrono::steady_clock::now() < until) all += read(0, 100);
        return all;
    }
    bool eof() const { return eof_; }

private:
    int fd_ = -1;
    bool connected_ = false;
    bool eof_ = false;
};

// Splits at line breaks and drops them: "a\nb\n" and "a\nb" both give a and b, with no empty line
// for a final break.
std::vector<std::string> linesOf(const std::string &text) {
    std::vector<std::string> lines;
    size_t from = 0;
    for (size_t nl; (nl = text.find('\n', from)) != std::string::npos; from = nl + 1)
        lines.push_back(text.substr(from, nl - from));
    if (from < text.size()) lines.push_back(text.substr(from)); // a line cut short
    return lines;
}

// An agent run whose control settings are the test's.
class BoundedRequestsTest : public RequestsTest {
protected:
    explicit BoundedRequestsTest(std::map<std::string, std::string> settings) : settings_(std::move(settings)) {}
    void SetUp() override {
        // Set before the base SetUp, which starts the agent thread; changed later, the settings
        // could miss the agent and would race with its reads.
        for (const auto &[name, value] : settings_) setenv(name.c_str(), value.c_str(), 1);
        ASSERT_EQ(AFX_RegisterCommandCallback("FLOOD", floodCallback), 0);
        RequestsTest::SetUp();
    }
    void TearDown() override {
        // The base goes first, so the agent has ended before the environment changes. The result
        // table is cleared here too, which covers a test that an assertion ended early.
        RequestsTest::TearDown();
        for (const auto &[name, value] : settings_) unsetenv(name.c_str());
        AFX_SetActionStatusTable(nullptr, nullptr, nullptr, nullptr);
    }
    std::map<std::string, std::string> settings_;
};

class RequestsOfTwoThousandRows : public BoundedRequestsTest {
protected:
    RequestsOfTwoThousandRows() : BoundedRequestsTest({{"AGF_REQUEST_MAX_ROWS", "2000"}, {"AGF_CLIENT_TIMEOUT", "10"}}) {}
};

// A client that stops reading costs only itself: its request ends once its rows pass the
// bound, in whole lines and with the reason; a client beside it reading the same table gets
// every row.
TEST_F(RequestsOfTwoThousandRows, AStalledEventsClientIsEndedAtTheBoundAndAReaderGetsEveryRow) {
    // The rows are ten times the bound of 2000, so a client that reads nothing must pass it. A
    // chunk is a quarter of the bound, which leaves a reader at most about one chunk behind well
    // inside it.
    constexpr int kRows = 20000, kChunk = 500;
    // On the socket a request is one line, the verb and its arguments separated by tabs. agfctl is
    // bypassed because it would read the rows as they come.
    RawClient stalled(socket_, "events\tEvent_Table\n");
    ASSERT_TRUE(stalled.connected());
    Child reader = background({"events", "Event_Table", "--count", std::to_string(kRows), "--timeout", "120"});
    // Both clients have to be active before row 0, since both are checked from the first row on.
    ASSERT_TRUE(eventTable->waitForActive(ZVAFX_SAMPLE_EVENT, 2));
    std::string expected = kHeader;
    for (int i = 0; i < kRows; ++i) expected += numberedLine(i) + "\n";

    bool stalledEnded = false;
    // Has no step of its own: the inner loop moves sent forward by one chunk.
    for (int sent = 0; sent < kRows;) {
        for (int end = sent + kChunk; sent < end; ++sent) {
            const std::string row = packRow(numbered(sent));
            eventTable->EventArrived(row.data(), static_cast<int>(row.size()));
        }
        // The reader keeps up: no more than a chunk waits for it.
        const std::string prefix = expected.substr(0, expected.find("\trow " + std::to_string(sent) + "\t"));
        // After 500 rows the prefix ends 27 characters into the line of row 500, behind its node
        // and timestamp. Taking off 32 puts the mark just before the end of row 499, so the wait
        // ends when the chunk is practically out. After the last chunk the search finds nothing
        // and the prefix is the whole text.
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (reader.outputSoFar().size() < prefix.size() - 32 && std::chrono::steady_clock::now() < until)
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        // Kept once seen, because the reader may have ended too by the last look, and the count
        // would then be 0. A count of 1 means that the stalled request has gone while the reader
        // goes on.
        stalledEnded = stalledEnded || eventTable->activeRequests(ZVAFX_SAMPLE_EVENT) == 1;
    }
    CtlRun r = reader.wait();
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, expected);
    EXPECT_TRUE(stalledEnded);

    // The stalled client finds the rows it did not read, whole and in order, then the reason.
    std::vector<std::string> lines = linesOf(stalled.readToEnd(20));
    ASSERT_GE(lines.size(), 2u);
    // Seen raw, each line of output carries the prefix "DATA ", which agfctl takes off; the reason
    // comes as a line with "ERROR ".
    EXPECT_EQ(lines.front() + "\n", "DATA " + kHeader);
    for (size_t i = 1; i + 1 < lines.size(); ++i)
        ASSERT_EQ(lines[i], "DATA " + numberedLine(static_cast<int>(i - 1))) << "line " << i;
    EXPECT_GT(lines.size(), 100u);
    EXPECT_LT(lines.size(), static_cast<size_t>(kRows));
    // Matches the start of the line only, so further text may follow. The second bound, 67108864
    // bytes, is 64 MiB and is not set by this test; the rows here stay far below it.
    EXPECT_EQ(lines.back().rfind("ERROR table 'Event_Table': the request ended: its rows passed the bound of "
                                 "2000 rows or 67108864 bytes",
                                 0),
              0u)
        << lines.back();
    EXPECT_TRUE(stalled.eof());
    EXPECT_EQ(eventTable->activeRequests(), 0);
}

// A client that stopped reading holds up neither the stop of the agent nor its end.
TEST_F(RequestsTest, AStalledClientDoesNotHoldUpTheStop) {
    RawClient stalled(socket_, "events\tEvent_Table\n");
    ASSERT_TRUE(stalled.connected());
    ASSERT_TRUE(eventTable->waitForActive(ZVAFX_SAMPLE_EVENT, 1));
    for (int i = 0; i < 20000; ++i) { // more than the two sockets hold
        const std::string row = packRow(numbered(i));
        eventTable->EventArrived(row.data(), static_cast<int>(row.size()));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(200)); // its connection is writing
    // The time covers the shutdown verb, the end of the requests and the join of the agent thread,
    // so a connection stuck in a write would show here.
    const auto started = std::chrono::steady_clock::now();
    stop();
    EXPECT_LT(std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count(), 10);
    EXPECT_TRUE(atTerminate.called);
}

class RequestsOfTwoRows : public BoundedRequestsTest {
protected:
    RequestsOfTwoRows() : BoundedRequestsTest({{"AGF_REQUEST_MAX_ROWS", "2"}}) {}
};

// Every verb that makes a request keeps to the bound and says so when it is passed.
TEST_F(RequestsOfTwoRows, EachVerbEndsWithTheReasonPastTheBound) {
    // Without a result table the rows that FLOOD sends would not belong to the command, and the
    // bound could not be passed.
    ASSERT_EQ(AFX_SetActionStatusTable("LZ", "Event_Table", "ORIGINNODE", "Name"), AFX_OK);
    const std::string bound = "the request ended: its rows passed the bound of 2 rows or 67108864 bytes";
    struct Case {
        std::vector<std::string> args;
        int status;
        // What is out before the bound is passed differs by verb: sample prints nothing, watch has
        // already sent its header, and an action shows its reply and the two rows it kept.
        std::string out;
        std::string err; // a part of it
    } cases[] = {
        {{"sample", "Process_Table"}, 1, "", "table 'Process_Table': " + bound},
        {{"watch", "Process_Table", "--interval", "1", "--count", "1"}, 1, kHeader, "table 'Process_Table': " + bound},
        {{"action", "FLOOD 2"}, 0, "0\tflooded\nflood 0\nflood 1\n", ""},
        // The command ran to its end: the rows held are shown, then the reason.
        {{"action", "FLOOD 5"}, 1, "0\tflooded\nflood 0\nflood 1\n", bound},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.args[0] + " " + c.args[1]);
        CtlRun r = ctl(c.args);
        EXPECT_EQ(r.status, c.status) << r.err;
        EXPECT_EQ(r.out, c.out);
        // An empty err is found at position 0, so for the case that succeeds this check passes
        // whatever stderr holds.
        EXPECT_NE(r.err.find(c.err), std::string::npos) << r.err;
    }
    // Exactly two rows are still answered in full: the bound is the largest number allowed, and
    // only the third row passes it.
    processTable->setRows({packRow(kInit), packRow(kBash)});
    CtlRun r = ctl({"sample", "Process_Table"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, kHeader + kInitLine + kBashLine);
}

class RequestsWithAOneSecondClient : public BoundedRequestsTest {
protected:
    RequestsWithAOneSecondClient() : BoundedRequestsTest({{"AGF_CLIENT_TIMEOUT", "1"}}) {}
};

// A client that reads a little now and then (each read would restart a time-out of its
// writes) is ended once a piece of its reply is not taken whole within the time-out.
TEST_F(RequestsWithAOneSecondClient, AClientThatReadsTooSlowlyIsEndedAtTheDeadline) {
    RawClient slow(socket_, "events\tEvent_Table\n");
    ASSERT_TRUE(slow.connected());
    ASSERT_TRUE(eventTable->waitForActive(ZVAFX_SAMPLE_EVENT, 1));
    // About 55 bytes a line make some 500 KB, while the client takes only about 10 KB in its 8
    // seconds, so it cannot end the request by catching up.
    for (int i = 0; i < 10000; ++i) {
        const std::string row = packRow(numbered(i));
        eventTable->EventArrived(row.data(), static_cast<int>(row.size()));
    }
    const auto started = std::chrono::steady_clock::now();
    bool ended = false;
    // 8 seconds leave ample room for a time-out of 1 second. Reading goes on all the while, so the
    // client is slow and not stalled.
    while (!ended && std::chrono::steady_clock::now() - started < std::chrono::seconds(8)) {
        slow.read(64, 50); // about 1.3 KB a second
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        ended = eventTable->activeRequests() == 0;
    }
    EXPECT_TRUE(ended) << "the request of a client reading 1.3 KB a second still runs";
    // And a client that trickles its request line gets the reason at the deadline.
    RawClient trickler(socket_, "t");
    ASSERT_TRUE(trickler.connected());
    // The six characters come 250 milliseconds apart, 1.5 seconds in all. Each gap is shorter than
    // the time-out, so only a deadline for the whole line catches this client.
    for (char c : std::string("ables\n")) {
        std::this_thread::sleep_for(std::chrono::milliseconds(250));
        trickler.sendMore(std::string(1, c));
    }
    // The finished line would have been a valid request for the tables, so getting the reason
    // instead shows that the deadline came first.
    EXPECT_EQ(trickler.readToEnd(5), "ERROR no whole request line within 1 seconds (AGF_CLIENT_TIMEOUT)\n");
}

} // namespace
