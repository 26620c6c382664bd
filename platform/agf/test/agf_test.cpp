// The framework's main loop driven from outside with the real agfctl.
#include "afx.h"
#include "afx_capsule.h"
#include "agf_tables.h"
#include "agfctl_helper.h"
#include "fresh_process.h"
#include "slow_peer.h"
#include "test_ports.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <filesystem>
#include <fcntl.h>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <poll.h>
#include <spawn.h>
#include <sstream>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>
#include "scratch_dir.h"

namespace {

// ---- what the agent under test saw ---------------------------------------------------------

std::mutex agentMutex;
// One condition variable serves several different waits: a loader run, agfmain's return, a running
// action, the count of held actions, the stop callback. Notifiers therefore use notify_all; waking
// a single waiter could pick one whose predicate is still false and leave the right one asleep.
std::condition_variable agentChanged;
// Under agentMutex, as the two below. SetUp clears it, and Agent compares it with the value it
// found at its own start, so that a later agent in the same test waits for its own load.
int loaderCalls = 0;
std::thread::id loaderThread;
bool loaderSignalsBlocked = false;
// Atomic because ZvTerminate raises it without taking agentMutex, while the test's thread and
// testStopCallback read it.
std::atomic<int> terminateCalls{0};
// Set before an Agent starts, so that its load asks for the stop from inside the loader.
std::atomic<bool> shutdownFromLoader{false};

// With a null set pthread_sigmask changes nothing and just reports the mask of the calling thread,
// so this has to run on the thread in question; testLoader calls it for that reason.
bool signalsBlocked() {
    sigset_t mask;
    pthread_sigmask(SIG_BLOCK, nullptr, &mask);
    for (int s : {SIGHUP, SIGINT, SIGPIPE, SIGTERM})
        if (!sigismember(&mask, s)) return false;
    return true;
}

// The stop is asked for before agentMutex is taken, so no call into the framework is made with the
// lock held. The load is counted even then, which lets waitLoaded succeed in the round where the
// loader itself ends the run. The returned 0 is what the status verb shows as "called, result 0".
int testLoader() {
    if (shutdownFromLoader) AFX_Shutdown(1);
    std::lock_guard<std::mutex> g(agentMutex);
    ++loaderCalls;
    loaderThread = std::this_thread::get_id();
    loaderSignalsBlocked = signalsBlocked();
    agentChanged.notify_all();
    return 0;
}

// The capsule's result 3 differs from the returned 0, so a test can tell the result of the action
// from the callback's own return value.
int testCommand(ZvafxAutomationCapsule *capsule) {
    capsule->SetResults(3);
    capsule->SetMessage((std::string("done: ") + capsule->Command()).c_str());
    return 0;
}

// Besides being a second callback with another address than testCommand's, it takes the place of
// the blocking callbacks after their tests: a registration outlasts the test and a null callback
// is refused.
int otherCommand(ZvafxAutomationCapsule *) { return 0; }

// A take action that runs until the stop callback has run (at most 20 seconds), as a command
// of the agent runs until the agent ends it.
int stopCallbackCalls = 0; // under agentMutex, as the two below
// Taken at the moment the stop callback runs; true would mean that ZvTerminate had come first.
bool terminatedBeforeStopCallback = false;
bool actionRunning = false;

// The count changes under the mutex that commandUntilStopped waits with, so the wake-up cannot
// fall between its check and its sleep.
void testStopCallback() {
    std::lock_guard<std::mutex> g(agentMutex);
    ++stopCallbackCalls;
    terminatedBeforeStopCallback = terminateCalls.load() > 0;
    agentChanged.notify_all();
}

// The wait gives up agentMutex, so testStopCallback can get in. If the framework waited for
// running actions before it called the stop callback, the 20 seconds would pass and the output
// would be result 8 with "timed out" instead of 0 with "ended by the stop".
int commandUntilStopped(ZvafxAutomationCapsule *capsule) {
    std::unique_lock<std::mutex> g(agentMutex);
    actionRunning = true;
    agentChanged.notify_all();
    bool ended = agentChanged.wait_for(g, std::chrono::seconds(20), [] { return stopCallbackCalls > 0; });
    capsule->SetResults(ended ? 0 : 8);
    capsule->SetMessage(ended ? "ended by the stop" : "timed out");
    return 0;
}

// A take action that runs until the test lets it go (at most 20 seconds): each holds one of
// the threads that serve requests.
int holding = 0; // under agentMutex, as the one below
// Once set it stays set: actions already waiting end, and later ones return at once, until the
// next SetUp of AgfHeldTest clears it.
bool letGo = false;

// The count covers the time from entry until the wait is over, so hold can wait until exactly as
// many actions run as it has sent. The mutex is free during the wait, which lets many of these
// wait side by side.
int commandHeld(ZvafxAutomationCapsule *capsule) {
    std::unique_lock<std::mutex> g(agentMutex);
    ++holding;
    agentChanged.notify_all();
    agentChanged.wait_for(g, std::chrono::seconds(20), [] { return letGo; });
    --holding;
    capsule->SetResults(0);
    capsule->SetMessage("let go");
    return 0;
}

} // namespace

// The agent's shutdown routine, reached by name; like the agent's, it asks the framework
// to stop once more.
extern "C" void ZvTerminate() {
    // Tests expect exactly one call per run although this routine asks for a stop again; that
    // request must not lead to a second round of termination.
    ++terminateCalls;
    AFX_Shutdown(1);
}

namespace {

// ---- running agfctl ------------------------------------------------------------------------

using agftest::agfctl;
using agftest::CtlRun;
using agftest::readFile;
using agftest::runProgram;

// Returns a connected descriptor that the caller closes, or -1. The address starts out zeroed and
// at most its size less one is copied, so the path stays terminated; a longer path would be cut.
// If socket fails, connect fails on -1 too and the result is the same.
int connectUnix(const std::string &path) {
    int fd = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un sun{};
    sun.sun_family = AF_UNIX;
    std::strncpy(sun.sun_path, path.c_str(), sizeof sun.sun_path - 1);
    if (connect(fd, reinterpret_cast<sockaddr *>(&sun), sizeof sun) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

// Sends raw request bytes, half-closes and reads the whole reply.
std::string rawRequest(const std::string &path, const std::string &bytes) {
    // A failed connection comes back as text, so the caller's comparison with the expected reply
    // fails and shows the reason.
    int fd = connectUnix(path);
    if (fd < 0) return "connect failed";
    // The agent may answer and close before it has taken an overlong request; MSG_NOSIGNAL turns
    // that into an error return in place of SIGPIPE. The result is not looked at because the reply
    // is what the tests compare.
    send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    // Ends the sending direction alone. The agent sees the end of the request, which a line
    // without its newline needs to be recognised as cut short, while the reply can still be
    // received.
    shutdown(fd, SHUT_WR);
    std::string reply;
    char buf[4096];
    ssize_t n;
    while ((n = recv(fd, buf, sizeof buf, 0)) > 0) reply.append(buf, static_cast<size_t>(n));
    close(fd);
    return reply;
}

// ---- the agent on a thread of the test ----------------------------------------------------

class Agent {
public:
    // control: the value of AGF_CONTROL, or nullopt to leave it unset.
    explicit Agent(const std::optional<std::string> &control) {
        // agfmain is called without arguments, so the environment carries the address. It is set
        // before the thread starts; the thread would otherwise race with the change.
        if (control) setenv("AGF_CONTROL", control->c_str(), 1);
        else unsetenv("AGF_CONTROL");
        {
            // A test may start agents one after the other: this one's load is the next.
            std::lock_guard<std::mutex> g(agentMutex);
            // Read before the thread starts. Read afterwards, a quick load could already be in the
            // number, and waitLoaded would wait for one more that does not come.
            loadsBefore_ = loaderCalls;
        }
        thread_ = std::thread([this] {
            // Written before agfmain is entered and thus before its loader can run; tests read it
            // once waitLoaded has succeeded.
            mainThread_ = std::this_thread::get_id();
            result_ = agfmain(0, nullptr);
            std::lock_guard<std::mutex> g(agentMutex);
            returned_ = true;
            agentChanged.notify_all();
        });
    }
    // A failed ASSERT leaves the test body early with the framework still running, and destroying
    // a joinable std::thread ends the process. So the stop is asked for and awaited here. After
    // join the thread is no longer joinable and no further AFX_Shutdown is recorded.
    ~Agent() {
        if (thread_.joinable()) {
            AFX_Shutdown(1);
            thread_.join();
        }
    }

    // Waits until the loader ran (the control socket is open by then) or agfmain returned.
    bool waitLoaded() {
        // A return of agfmain also ends the wait, so a failed start is reported without using up
        // the 20 seconds; the second comparison then makes the result false. With loadsBefore_ at
        // 1, a load takes loaderCalls to 2 and gives true, while a return without one leaves 1 >
        // 1, false.
        std::unique_lock<std::mutex> g(agentMutex);
        return agentChanged.wait_for(g, std::chrono::seconds(20),
                                     [this] { return loaderCalls > loadsBefore_ || returned_; }) &&
               loaderCalls > loadsBefore_;
    }
    // To be called once, as joining a second time throws. The end of the thread orders its write
    // of result_ before this read, so no lock is needed.
    int join() {
        thread_.join();
        return result_;
    }
    std::thread::id mainThread() const { return mainThread_; }

private:
    // Started in the constructor's body, when the members below already have their initial values.
    // Started from the initialiser list it could write to them before they are initialised, and
    // lose what it wrote.
    std::thread thread_;
    std::thread::id mainThread_;
    int result_ = -1;
    bool returned_ = false;
    int loadsBefore_ = 0;
};

// Gives each test a fresh directory and socket path and puts the shared counters back to zero. The
// callbacks are registered with the process, not with an Agent, so they are in place before a test
// starts one, and a test that registers further ones replaces them itself at its end.
class AgfTest : public ::testing::Test {
protected:
    void SetUp() override {
        scratch_ = testsupport::ScratchDir("agf-test-");
        dir_ = scratch_.path();
        socket_ = dir_ + "/ctl.sock";
        ASSERT_EQ(AFX_RegisterAgentLoader(testLoader), 0);
        ASSERT_EQ(AFX_RegisterCommandCallback("*", testCommand), 0);
        std::lock_guard<std::mutex> g(agentMutex);
        loaderCalls = 0;
        terminateCalls = 0;
        shutdownFromLoader = false;
    }
    void TearDown() override {
        // Agent's constructor and some tests set the variable for the whole process; left in place
        // it would give a later test an address in a directory that is gone.
        unsetenv("AGF_CONTROL");
        scratch_.remove();
    }
    // The record of calls may already hold entries from before the test, so a caller takes the
    // difference of two counts, not the number itself.
    int shutdownCalls() {
        int n = 0;
        for (int i = 0; i < AFX_GetCallCount(); ++i)
            if (std::string(AFX_GetCall(i)) == "AFX_Shutdown(1)") ++n;
        return n;
    }

    testsupport::ScratchDir scratch_;
    std::string dir_;
    std::string socket_;
};

// ---- tests -------------------------------------------------------------------------------

TEST_F(AgfTest, ServesUntilShutdownVerbThenTerminatesOnce) {
    ASSERT_EQ(AFX_SetNodeType("LZ"), 0);
    Agent agent(socket_);
    ASSERT_TRUE(agent.waitLoaded());
    {
        std::lock_guard<std::mutex> g(agentMutex);
        EXPECT_EQ(loaderCalls, 1);
        // The load has a thread of its own, neither the one in agfmain nor the test's.
        EXPECT_NE(loaderThread, agent.mainThread());
        EXPECT_NE(loaderThread, std::this_thread::get_id());
        EXPECT_TRUE(loaderSignalsBlocked);
    }
    struct stat st {};
    // lstat looks at the name itself, so a symbolic link to a socket would not pass the check
    // below.
    ASSERT_EQ(lstat(socket_.c_str(), &st), 0);
    EXPECT_TRUE(S_ISSOCK(st.st_mode));
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    CtlRun status = agfctl({"status"}, socket_);
    EXPECT_EQ(status.status, 0) << status.err;
    EXPECT_NE(status.out.find("state\tserving\n"), std::string::npos) << status.out;
    EXPECT_NE(status.out.find("node type\tLZ\n"), std::string::npos) << status.out;
    EXPECT_NE(status.out.find("loader\tcalled, result 0\n"), std::string::npos) << status.out;

    CtlRun tables = agfctl({"tables"}, socket_);
    EXPECT_EQ(tables.status, 0) << tables.err;
    EXPECT_EQ(tables.out, "");

    // The verb stops the framework without an AFX_Shutdown of its own in the record, so across the
    // stop the count grows by one, not two.
    int shutdownsBefore = shutdownCalls();
    CtlRun stop = agfctl({"shutdown"}, socket_);
    EXPECT_EQ(stop.status, 0) << stop.err;
    // The reply comes after the agent has stopped: ZvTerminate ran, the socket is gone.
    EXPECT_EQ(terminateCalls.load(), 1);
    EXPECT_NE(lstat(socket_.c_str(), &st), 0);
    EXPECT_EQ(agent.join(), 0);
    EXPECT_EQ(terminateCalls.load(), 1);
    EXPECT_EQ(shutdownCalls(), shutdownsBefore + 1); // ZvTerminate's own call
    std::lock_guard<std::mutex> g(agentMutex);
    EXPECT_EQ(loaderCalls, 1);
}

// The stop callback runs once per stop, before the framework waits for running take actions
// and before ZvTerminate: what it ends lets those actions finish.
TEST_F(AgfTest, StopCallbackRunsBeforeTheWaitForRunningActions) {
    ASSERT_EQ(AFX_RegisterStopCallback(testStopCallback), 0);
    ASSERT_EQ(AFX_RegisterCommandCallback("RUNUNTILSTOP", commandUntilStopped), 0);
    {
        std::lock_guard<std::mutex> g(agentMutex);
        // SetUp leaves these three alone. A count left over from an earlier stop would let
        // commandUntilStopped return at once and the test would show nothing, so they are cleared
        // before the agent starts.
        stopCallbackCalls = 0;
        terminatedBeforeStopCallback = false;
        actionRunning = false;
    }
    Agent agent(socket_);
    ASSERT_TRUE(agent.waitLoaded());
    CtlRun running;
    // agfctl returns when the action has ended, which takes the stop asked for below; hence the
    // second thread. Its result is read after the join.
    std::thread action([&] { running = agfctl({"action", "RUNUNTILSTOP"}, socket_); });
    {
        std::unique_lock<std::mutex> g(agentMutex);
        // A stop asked for before the action runs could end the agent with nothing to wait for.
        ASSERT_TRUE(agentChanged.wait_for(g, std::chrono::seconds(20), [] { return actionRunning; }));
    }
    // From this thread, not through agfctl: the helper runs one program at a time.
    auto asked = std::chrono::steady_clock::now();
    EXPECT_EQ(AFX_Shutdown(1), 0);
    EXPECT_EQ(agent.join(), 0);
    // The limit lies well below the action's own 20 seconds, so a stop that came through just
    // because the action timed out fails here.
    EXPECT_LT(std::chrono::steady_clock::now() - asked, std::chrono::seconds(10));
    action.join();
    EXPECT_EQ(running.out, "0\tended by the stop\n") << running.err;
    ASSERT_EQ(AFX_RegisterStopCallback(nullptr), 0);
    ASSERT_EQ(AFX_RegisterCommandCallback("RUNUNTILSTOP", otherCommand), 0);
    std::lock_guard<std::mutex> g(agentMutex);
    EXPECT_EQ(stopCallbackCalls, 1);
    EXPECT_FALSE(terminatedBeforeStopCallback);
}

// A manager that serves no requests: enough for the registry.
class NoRequests : public TableManager {
public:
    NoRequests(const char *application, const char *table) : TableManager(application, table) {}
    zvafx *CreateZvafx(RequestDetail *, ContextInfo *) override { return nullptr; }
};

TEST_F(AgfTest, TablesListsRegisteredTablesInOrder) {
    // The registry gets plain pointers and the test keeps ownership throughout. The twin has the
    // same application and table name as the second; the nameless one has an empty table name,
    // which counts as a bad argument just as a null manager does.
    auto first = std::make_unique<NoRequests>("LZ", "Process_Table");
    auto second = std::make_unique<NoRequests>("LZ", "Disk_Usage");
    auto twin = std::make_unique<NoRequests>("LZ", "Disk_Usage");
    auto nameless = std::make_unique<NoRequests>("LZ", "");
    RemoteManager *registry = RemoteManager::GetManager();
    ASSERT_NE(registry, nullptr);
    EXPECT_EQ(registry->RegisterClass(first.get()), RemoteManager::REGISTERED);
    EXPECT_EQ(registry->RegisterClass(second.get()), RemoteManager::REGISTERED);
    EXPECT_EQ(registry->RegisterClass(twin.get()), RemoteManager::DUPLICATE_TABLE);
    EXPECT_EQ(registry->RegisterClass(nameless.get()), RemoteManager::BAD_ARGUMENT);
    EXPECT_EQ(registry->RegisterClass(nullptr), RemoteManager::BAD_ARGUMENT);
    EXPECT_EQ(registry->FindTableManager("LZ", "Disk_Usage"), second.get());
    // Application and table together are the key: the table name alone finds nothing under another
    // application.
    EXPECT_EQ(registry->FindTableManager("XX", "Disk_Usage"), nullptr);
    EXPECT_EQ(second->Owner(), registry);
    EXPECT_EQ(twin->Owner(), nullptr);
    // Pairs with GetManager above. The registrations stay: the agent started next lists them in
    // the order they were made.
    registry->Drop();

    Agent agent(socket_);
    ASSERT_TRUE(agent.waitLoaded());
    CtlRun tables = agfctl({"tables"}, socket_);
    EXPECT_EQ(tables.status, 0) << tables.err;
    EXPECT_EQ(tables.out, "Process_Table\nDisk_Usage\n");
    first->Shutdown(); // no longer served
    EXPECT_EQ(first->Owner(), nullptr);
    tables = agfctl({"tables"}, socket_);
    EXPECT_EQ(tables.out, "Disk_Usage\n");
    {
        // The name of a table no longer served is free again; a manager refused as a twin,
        // when it goes, takes nothing of the one registered under that name.
        RemoteManager *again = RemoteManager::GetManager();
        ASSERT_NE(again, nullptr);
        auto successor = std::make_unique<NoRequests>("LZ", "Process_Table");
        EXPECT_EQ(again->RegisterClass(successor.get()), RemoteManager::REGISTERED);
        EXPECT_EQ(again->FindTableManager("LZ", "Process_Table"), successor.get());
        // The twin was refused and has no owner. If its destructor removed an entry by name, it
        // would take away the second manager, which is registered under that same name.
        twin.reset();
        EXPECT_EQ(again->FindTableManager("LZ", "Disk_Usage"), second.get());
        // Registering the same manager again is a duplicate as well, not a silent success.
        EXPECT_EQ(again->RegisterClass(second.get()), RemoteManager::DUPLICATE_TABLE);
        // Destroying a registered manager removes its entry, so the registry keeps no pointer to a
        // dead object.
        successor.reset();
        EXPECT_EQ(again->FindTableManager("LZ", "Process_Table"), nullptr);
        again->Drop();
    }
    EXPECT_EQ(agfctl({"shutdown"}, socket_).status, 0);
    EXPECT_EQ(agent.join(), 0);
    // The framework forgets the managers when it stops; they stay the agent's.
    EXPECT_EQ(second->Owner(), nullptr);
    EXPECT_TRUE(RemoteManager::instance().tables().empty());
}

TEST_F(AgfTest, AfxShutdownFromAnyThreadEndsTheLoop) {
    enum class From { OtherThread, TwoThreadsAtOnce, Loader };
    // Three runs one after the other in one process, so each round also shows that the stop before
    // it left the framework fit to start again. The counters are cleared per round because SetUp
    // runs once for the test.
    for (From from : {From::OtherThread, From::TwoThreadsAtOnce, From::Loader}) {
        SCOPED_TRACE(static_cast<int>(from));
        {
            std::lock_guard<std::mutex> g(agentMutex);
            loaderCalls = 0;
        }
        terminateCalls = 0;
        shutdownFromLoader = from == From::Loader;
        Agent agent(socket_);
        ASSERT_TRUE(agent.waitLoaded());
        if (from != From::Loader) {
            std::thread t1([] { AFX_Shutdown(1); });
            std::thread t2([from] {
                // In the round with one other thread this one ends without asking, so both rounds
                // share the code. With two requests at once ZvTerminate must still run a single
                // time.
                if (from == From::TwoThreadsAtOnce) AFX_Shutdown(1);
            });
            t1.join();
            t2.join();
        }
        EXPECT_EQ(agent.join(), 0);
        EXPECT_EQ(terminateCalls.load(), 1);
        struct stat st {};
        EXPECT_NE(lstat(socket_.c_str(), &st), 0);
    }
}

// The answer is the process's: 0 until its framework's stop, 1 from then on.
TEST_F(AgfTest, QueryShutdownIsOneFromTheStopOn) {
    // Other tests in this program stop a framework, after which the first answer could no longer
    // be 0; the order of the tests would decide the result without a process of its own.
    IN_FRESH_PROCESS({
        EXPECT_EQ(AFX_QueryShutdown(), 0);
        Agent agent(socket_);
        ASSERT_TRUE(agent.waitLoaded());
        EXPECT_EQ(AFX_QueryShutdown(), 0);
        EXPECT_EQ(AFX_Shutdown(1), 0);
        EXPECT_EQ(agent.join(), 0);
        EXPECT_EQ(AFX_QueryShutdown(), 1);
    });
}

// With no agfmain running, the request succeeds and is not remembered: the run started afterwards
// serves until its own shutdown verb.
TEST_F(AgfTest, ShutdownOutsideARunDoesNotStopTheNextOne) {
    EXPECT_EQ(AFX_Shutdown(1), 0);
    Agent agent(socket_);
    ASSERT_TRUE(agent.waitLoaded());
    EXPECT_EQ(agfctl({"status"}, socket_).status, 0);
    EXPECT_EQ(agfctl({"shutdown"}, socket_).status, 0);
    EXPECT_EQ(agent.join(), 0);
}

TEST_F(AgfTest, BadRequestsGetAnErrorReply) {
    Agent agent(socket_);
    ASSERT_TRUE(agent.waitLoaded());

    CtlRun unknown = agfctl({"frobnicate", "x"}, socket_);
    EXPECT_EQ(unknown.status, 1);
    EXPECT_NE(unknown.err.find("unknown verb 'frobnicate'"), std::string::npos) << unknown.err;
    CtlRun extra = agfctl({"tables", "Disk_Usage"}, socket_);
    EXPECT_EQ(extra.status, 1);
    EXPECT_NE(extra.err.find("tables takes no arguments"), std::string::npos) << extra.err;
    // The argument makes the agent refuse the verb and go on running; the raw requests below rely
    // on that.
    CtlRun noStop = agfctl({"shutdown", "now"}, socket_);
    EXPECT_EQ(noStop.status, 1);

    // Byte positions in the replies count from 1 and name the byte at fault: in "stat%zzs" the
    // percent sign is the 5th, in "status%4" the 7th, and the control byte follows three letters.
    // An overlong line gets the length error whether or not its newline comes.
    struct Case {
        const char *name;
        std::string request;
        const char *reply;
    } cases[] = {
        {"empty line", "\n", "ERROR empty request\n"},
        {"no verb", "\tstatus\n", "ERROR request without a verb\n"},
        {"bad escape", "stat%zzs\n", "ERROR malformed escape at byte 5 of the request\n"},
        {"cut escape", "status%4\n", "ERROR malformed escape at byte 7 of the request\n"},
        {"control byte", std::string("sta\x01tus\n"), "ERROR control character at byte 4 of the request\n"},
        {"no newline", "status", "ERROR request not ended by a newline\n"},
        {"too long", std::string(70000, 'a') + "\n", "ERROR request line longer than 65536 bytes\n"},
        {"too long, no newline", std::string(200000, 'a'), "ERROR request line longer than 65536 bytes\n"},
    };
    for (const Case &c : cases) EXPECT_EQ(rawRequest(socket_, c.request), c.reply) << c.name;
    // An escaped verb is decoded; a CR before the newline is dropped.
    std::string escaped = rawRequest(socket_, "t%61bles\r\n");
    // %61 is the letter a, so the verb is tables; with no table registered the reply has no data
    // lines before its OK.
    EXPECT_EQ(escaped, "OK\n");

    EXPECT_EQ(agfctl({"shutdown"}, socket_).status, 0);
    EXPECT_EQ(agent.join(), 0);
}

TEST_F(AgfTest, NoAgentRunningNamesTheAddress) {
    std::string path = dir_ + "/nobody.sock";
    CtlRun r = agfctl({"status"}, path);
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("no agent is running at " + path), std::string::npos) << r.err;

    std::string tcp = "127.0.0.1:" + std::to_string(testports::freePort());
    r = agfctl({"tables"}, tcp);
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("no agent is running at " + tcp), std::string::npos) << r.err;
}

TEST_F(AgfTest, TcpOnLoopbackWithAGivenPort) {
    std::string control = "127.0.0.1:" + std::to_string(testports::freePort());
    Agent agent(control);
    ASSERT_TRUE(agent.waitLoaded());
    CtlRun status = agfctl({"status"}, control);
    EXPECT_EQ(status.status, 0) << status.err;
    EXPECT_NE(status.out.find("address\t" + control + "\n"), std::string::npos) << status.out;
    EXPECT_EQ(agfctl({"shutdown"}, control).status, 0);
    EXPECT_EQ(agent.join(), 0);
    EXPECT_EQ(terminateCalls.load(), 1);
    EXPECT_EQ(agfctl({"status"}, control).status, 1);
}

// The same refusal is expected from both ends: agfctl before it connects anywhere useful, and
// agfmain, which may be called on this thread because it returns instead of serving. 65536 is one
// past the largest 16-bit port, "80x" has a digit string with something after it, and localhost is
// refused although it commonly means loopback.
TEST_F(AgfTest, AddressesOutsideLoopbackOrWithoutAPortAreRefused) {
    struct Case {
        const char *control;
        const char *message;
    } cases[] = {
        {"127.0.0.1:0", "port '0' is not allowed"},
        {"127.0.0.1:65536", "port '65536' is not allowed"},
        {"127.0.0.1:", "port '' is not allowed"},
        {"127.0.0.1:80x", "port '80x' is not allowed"},
        {"10.1.2.3:4000", "host '10.1.2.3' is not allowed"},
        {"0.0.0.0:4000", "host '0.0.0.0' is not allowed"},
        {"localhost:4000", "host 'localhost' is not allowed"},
        {"[::1]:4000", "host '[::1]' is not allowed"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.control);
        CtlRun r = agfctl({"status"}, c.control);
        EXPECT_EQ(r.status, 1);
        EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;

        setenv("AGF_CONTROL", c.control, 1);
        testing::internal::CaptureStderr();
        int rc = agfmain(0, nullptr);
        std::string err = testing::internal::GetCapturedStderr();
        EXPECT_EQ(rc, 1);
        EXPECT_NE(err.find(c.message), std::string::npos) << err;
    }
    std::lock_guard<std::mutex> g(agentMutex);
    // The address is checked before the loader is started, and a start that fails there does not
    // go through ZvTerminate either.
    EXPECT_EQ(loaderCalls, 0);
    EXPECT_EQ(terminateCalls.load(), 0);
}

TEST_F(AgfTest, StaleSocketIsReplacedLiveOneAndOtherFilesAreKept) {
    // Stale: bound, then its owner went away without removing it.
    int stale = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un sun{};
    sun.sun_family = AF_UNIX;
    std::strncpy(sun.sun_path, socket_.c_str(), sizeof sun.sun_path - 1);
    ASSERT_EQ(bind(stale, reinterpret_cast<sockaddr *>(&sun), sizeof sun), 0);
    // Closing a bound Unix socket leaves its name in the file system, where a connection attempt
    // is now refused. The agent has to replace such a leftover to be able to bind.
    close(stale);
    {
        Agent agent(socket_);
        ASSERT_TRUE(agent.waitLoaded());
        EXPECT_EQ(agfctl({"status"}, socket_).status, 0);
        EXPECT_EQ(agfctl({"shutdown"}, socket_).status, 0);
        EXPECT_EQ(agent.join(), 0);
    }

    // Live: somebody answers on it.
    int live = socket(AF_UNIX, SOCK_STREAM, 0);
    ASSERT_EQ(bind(live, reinterpret_cast<sockaddr *>(&sun), sizeof sun), 0);
    // Listening is enough to look alive: the kernel completes connections into the backlog without
    // an accept.
    ASSERT_EQ(listen(live, 4), 0);
    setenv("AGF_CONTROL", socket_.c_str(), 1);
    testing::internal::CaptureStderr();
    EXPECT_EQ(agfmain(0, nullptr), 1);
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("another agent already serves " + socket_), std::string::npos) << err;
    struct stat st {};
    // The failed start must not have removed the name that the other listener is still using.
    EXPECT_EQ(lstat(socket_.c_str(), &st), 0);
    close(live);
    // An ordinary file is created at the same path next, and opening a socket's name as a file
    // fails.
    unlink(socket_.c_str());

    // Not a socket at all.
    std::ofstream(socket_) << "keep me\n";
    testing::internal::CaptureStderr();
    EXPECT_EQ(agfmain(0, nullptr), 1);
    err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("exists and is not a socket"), std::string::npos) << err;
    EXPECT_EQ(readFile(socket_), "keep me\n");
    std::lock_guard<std::mutex> g(agentMutex);
    // One load in total, that of the first agent; neither refused start got as far as its loader.
    EXPECT_EQ(loaderCalls, 1);
}

TEST_F(AgfTest, DefaultAddressFollowsTheInstanceName) {
    // The process id keeps test runs side by side on one machine from meeting at the same default
    // path.
    std::string instance = "agftest-" + std::to_string(getpid());
    std::string dir = "/tmp/agf-" + std::to_string(geteuid());
    std::string path = dir + "/" + instance + ".sock";
    setenv("ZVAFX_SUBSYSTEM_ID", instance.c_str(), 1);
    Agent agent(std::nullopt);
    ASSERT_TRUE(agent.waitLoaded());
    // The agent has its socket open by now, and the variable must not reach the programs run
    // below, which are to find the path by option or by ZRB_INSTANCE_NAME.
    unsetenv("ZVAFX_SUBSYSTEM_ID");
    struct stat st {};
    ASSERT_EQ(lstat(dir.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    ASSERT_EQ(lstat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    // nullopt removes a variable from the program's environment, so a value set where the tests
    // run cannot decide the address.
    std::map<std::string, std::optional<std::string>> noControl = {{"AGF_CONTROL", std::nullopt},
                                                                    {"ZRB_INSTANCE_NAME", std::nullopt}};
    CtlRun byOption = runProgram({"--instance", instance, "status"}, noControl);
    EXPECT_EQ(byOption.status, 0) << byOption.err;
    EXPECT_NE(byOption.out.find("address\t" + path + "\n"), std::string::npos) << byOption.out;
    auto byEnv = noControl;
    byEnv["ZRB_INSTANCE_NAME"] = instance;
    CtlRun viaEnv = runProgram({"tables"}, byEnv);
    EXPECT_EQ(viaEnv.status, 0) << viaEnv.err;
    // The option wins over the variable.
    CtlRun other = runProgram({"--instance", instance + "-other", "status"}, byEnv);
    EXPECT_EQ(other.status, 1);
    // Failing with the other instance's path proves the precedence: had the variable won, the
    // running agent would have answered.
    EXPECT_NE(other.err.find(dir + "/" + instance + "-other.sock"), std::string::npos) << other.err;

    for (const char *bad : {"../escape", "a/b", "", "..", "sp ace"}) {
        if (!*bad) continue; // empty means "default", not an error
        CtlRun r = runProgram({"--instance", bad, "status"}, noControl);
        EXPECT_EQ(r.status, 1) << bad;
        EXPECT_NE(r.err.find("is not allowed in a socket path"), std::string::npos) << r.err;
    }

    EXPECT_EQ(runProgram({"--instance", instance, "shutdown"}, noControl).status, 0);
    EXPECT_EQ(agent.join(), 0);
    EXPECT_NE(lstat(path.c_str(), &st), 0);
}

TEST_F(AgfTest, OtherUsersAreRefused) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to run agfctl as another user";
    if (access("/usr/bin/setpriv", X_OK) != 0) GTEST_SKIP() << "needs setpriv";
    const std::vector<std::string> asNobody = {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534",
                                               "--clear-groups"};
    // Open the path to everyone, so that only the agent's own check stands in the way.
    ASSERT_EQ(chmod(dir_.c_str(), 0755), 0);
    for (bool tcp : {false, true}) {
        SCOPED_TRACE(tcp ? "tcp" : "unix");
        std::string control = tcp ? "127.0.0.1:" + std::to_string(testports::freePort()) : socket_;
        Agent agent(control);
        ASSERT_TRUE(agent.waitLoaded());
        if (!tcp) {
            // The socket's own mode of 0600 would already stop the other user in connect. Opened
            // up, the connection reaches the agent and the refusal comes from there; over TCP
            // there is no file mode to begin with.
            ASSERT_EQ(chmod(socket_.c_str(), 0666), 0);
        }
        CtlRun refused = runProgram({"shutdown"}, {{"AGF_CONTROL", control}}, asNobody);
        EXPECT_EQ(refused.status, 1);
        EXPECT_NE(refused.err.find("connection refused: not the agent's user"), std::string::npos)
            << refused.err;
        // The refused shutdown must have had no effect on the agent, which still answers its own
        // user.
        EXPECT_EQ(agfctl({"status"}, control).status, 0);
        EXPECT_EQ(agfctl({"shutdown"}, control).status, 0);
        EXPECT_EQ(agent.join(), 0);
    }
}

// The signal mask of the framework's thread named name, from /proc.
std::optional<unsigned long long> blockedSignalsOf(const std::string &name) {
    DIR *tasks = opendir("/proc/self/task");
    if (!tasks) return std::nullopt;
    std::optional<unsigned long long> mask;
    while (dirent *e = readdir(tasks)) {
        std::string task = std::string("/proc/self/task/") + e->d_name;
        // The kernel ends the name in comm with a newline, hence the comparison with one. A thread
        // that ends while the directory is being read gives no matching text and is passed over.
        if (readFile(task + "/comm") != name + "\n") continue;
        std::istringstream status(readFile(task + "/status"));
        std::string line;
        // SigBlk holds the blocked signals as one hexadecimal number. The label is 7 characters
        // long, and stoull skips the blank space after it. With several threads of that name the
        // last one read decides.
        while (std::getline(status, line))
            if (line.rfind("SigBlk:", 0) == 0) mask = std::stoull(line.substr(7), nullptr, 16);
    }
    closedir(tasks);
    return mask;
}

// Requests that each hold a serving thread (a take action the test lets go), sent on raw
// connections that stay open until the fixture ends.
class AgfHeldTest : public AgfTest {
protected:
    void SetUp() override {
        AgfTest::SetUp();
        ASSERT_EQ(AFX_RegisterCommandCallback("HOLD", commandHeld), 0);
        std::lock_guard<std::mutex> g(agentMutex);
        holding = 0;
        letGo = false;
    }
    // The Agent is local to the test body, so it has been joined by now, even after a failed
    // ASSERT. Putting another callback in place keeps a later test from blocking on HOLD.
    void TearDown() override {
        release();
        for (int fd : held_) close(fd);
        ASSERT_EQ(AFX_RegisterCommandCallback("HOLD", otherCommand), 0);
        AgfTest::TearDown();
    }
    // Sends n held actions; true once all of them run.
    bool hold(int n) {
        for (int i = 0; i < n; ++i) {
            int fd = connectUnix(socket_);
            if (fd < 0) return false;
            // Kept before the request is sent, so TearDown closes the descriptor even when the
            // send fails.
            held_.push_back(fd);
            const std::string request = "action\tHOLD\n";
            if (send(fd, request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size()))
                return false;
        }
        std::unique_lock<std::mutex> g(agentMutex);
        // Counts the connections of earlier calls too, since their actions are still waiting. If
        // some request were not given a thread, the number would not be reached and the wait would
        // end false after 20 seconds.
        const int want = static_cast<int>(held_.size());
        return agentChanged.wait_for(g, std::chrono::seconds(20), [want] { return holding == want; });
    }
    void release() {
        std::lock_guard<std::mutex> g(agentMutex);
        letGo = true;
        agentChanged.notify_all();
    }
    std::vector<int> held_;
};

TEST_F(AgfHeldTest, ConnectionThreadsHaveTheAgentsSignalsBlocked) {
    Agent agent(socket_);
    ASSERT_TRUE(agent.waitLoaded());
    ASSERT_TRUE(hold(1)); // a request being served keeps its thread
    std::optional<unsigned long long> mask = blockedSignalsOf("agf-conn");
    ASSERT_TRUE(mask.has_value());
    // Signal s is bit s - 1 of the mask: SIGHUP, number 1, is bit 0, and SIGTERM, number 15, is
    // bit 14, or 0x4000.
    for (int s : {SIGHUP, SIGINT, SIGPIPE, SIGTERM}) EXPECT_TRUE(*mask & (1ull << (s - 1))) << s;
    // Comes before the shutdown, because the stop waits for running actions and would be held up
    // until their 20 seconds are over.
    release();
    EXPECT_EQ(agfctl({"shutdown"}, socket_).status, 0);
    EXPECT_EQ(agent.join(), 0);
}

// 64 requests are served at once: the next whole request is refused until one ends.
TEST_F(AgfHeldTest, RequestsServedAtOnceAreBoundedAndReaped) {
    Agent agent(socket_);
    ASSERT_TRUE(agent.waitLoaded());
    ASSERT_TRUE(hold(64));
    CtlRun refused = agfctl({"status"}, socket_);
    EXPECT_EQ(refused.status, 1);
    EXPECT_NE(refused.err.find("too many control connections"), std::string::npos) << refused.err;
    release();
    // Once their threads have ended, requests are served again.
    bool served = false;
    // Letting the actions go just starts the end of their threads, so an early try may still be
    // refused. The pauses between up to 2000 tries add up to about 10 seconds.
    for (int i = 0; i < 2000 && !served; ++i) {
        served = agfctl({"status"}, socket_).status == 0;
        if (!served) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    EXPECT_TRUE(served);
    EXPECT_EQ(agfctl({"shutdown"}, socket_).status, 0);
    EXPECT_EQ(agent.join(), 0);
}

// Connections whose request line has not come hold no serving thread: past the 64 served at
// once, and past the 256 that may wait (the one waiting longest is closed with the reason),
// a whole request is answered at once.
TEST_F(AgfHeldTest, ConnectionsWithoutTheirRequestLineHoldNoThread) {
    Agent agent(socket_);
    ASSERT_TRUE(agent.waitLoaded());
    ASSERT_TRUE(hold(10));
    std::vector<int> idle;
    for (int i = 0; i < 300; ++i) {
        idle.push_back(connectUnix(socket_));
        ASSERT_GE(idle.back(), 0);
        // Every eighth connection, 38 of the 300, sends the start of a line: an unfinished line
        // must count as waiting just as silence does.
        if (i % 8 == 0) send(idle.back(), "sta", 3, MSG_NOSIGNAL); // part of a line
    }
    CtlRun status = agfctl({"status"}, socket_);
    EXPECT_EQ(status.status, 0) << status.err;
    // The first connected went to make room, each told why; the last are still open.
    size_t closed = 0;
    for (size_t i = 0; i < idle.size(); ++i) {
        pollfd p{idle[i], POLLIN, 0};
        // A closed connection is readable because of the message sent to it; one still waiting is
        // not. The first 40 are certain to be among those closed and get time for the message to
        // arrive, the rest are looked at without waiting.
        if (poll(&p, 1, i < 40 ? 5000 : 0) != 1) continue;
        char buf[256] = {};
        ssize_t n = recv(idle[i], buf, sizeof buf - 1, MSG_DONTWAIT);
        EXPECT_GT(n, 0) << i;
        EXPECT_EQ(std::string(buf), "ERROR too many control connections wait for their request line: this one "
                                    "waited longest\n") << i;
        ++closed;
    }
    // 300 and agfctl's own connection, less the 256 that may wait; never one of the last.
    EXPECT_GE(closed, 44u);
    EXPECT_LE(closed, 46u);
    for (int fd : idle) close(fd);
    release();
    EXPECT_EQ(agfctl({"shutdown"}, socket_).status, 0);
    EXPECT_EQ(agent.join(), 0);
}

// A refused peer that keeps sending does not hold the listening loop, which reads away a
// bounded part of what it sent before closing it: the next connection gets its answer.
TEST_F(AgfHeldTest, ARefusedPeerThatKeepsSendingDoesNotHoldTheListener) {
    Agent agent(socket_);
    ASSERT_TRUE(agent.waitLoaded());
    ASSERT_TRUE(hold(64));
    std::atomic<bool> quit{false};
    std::thread blaster([&] {
        // The whole request line at the front gets the peer refused at once; the 64 KiB after it
        // are what the agent has to get rid of before it closes.
        const std::string chunk = "status\n" + std::string(65536, 'x');
        while (!quit) {
            int fd = connectUnix(socket_);
            if (fd < 0) break;
            // Sends until the agent closes the connection (or the test ends).
            while (!quit && send(fd, chunk.data(), chunk.size(), MSG_NOSIGNAL) > 0) {
            }
            close(fd);
        }
    });
    // Gives the sender time to be in the middle of its flood when the measured request arrives.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    const auto started = std::chrono::steady_clock::now();
    // Run under timeout, so a listener that is held up ends the program after 20 seconds and fails
    // the checks, where the test would otherwise hang.
    CtlRun refused = runProgram({"status"}, {{"AGF_CONTROL", socket_}}, {"/usr/bin/timeout", "20"});
    const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    quit = true;
    blaster.join();
    EXPECT_EQ(refused.status, 1) << refused.err;
    EXPECT_NE(refused.err.find("too many control connections"), std::string::npos) << refused.err;
    EXPECT_LT(took, 10);
    release();
    EXPECT_EQ(agfctl({"shutdown"}, socket_).status, 0);
    EXPECT_EQ(agent.join(), 0);
}

// The shared slow peer against the control address over TCP: a hundred peers that trickle
// their request a byte a second, or connect and send nothing: agfctl is
// answered at once, and they keep their connections until their deadline (30 s).  The
// trickled request is longer than that deadline, so that none is whole (and answered and
// closed) however long the checks take on a loaded machine.
TEST_F(AgfTest, SlowPeersOverTcpHoldNoThread) {
    // The request is 40 bytes with its newline, so at a byte a second it needs 40 seconds, past
    // the 30 of the deadline.
    const uint16_t port = testports::freePort();
    const std::string control = "127.0.0.1:" + std::to_string(port);
    Agent agent(control);
    ASSERT_TRUE(agent.waitLoaded());
    const std::string request = "sample Performance_Object_Status_Of_All\n";
    std::vector<std::unique_ptr<slowpeer::SlowPeer>> slow;
    // Odd numbers trickle the request and even ones send nothing, 50 of each.
    for (int i = 0; i < 100; ++i)
        slow.push_back(std::make_unique<slowpeer::SlowPeer>(
            i % 2 ? slowpeer::trickling(port, "", request) : slowpeer::trickling(port, "", "")));
    for (auto &p : slow) ASSERT_TRUE(p->connected());
    for (int i = 0; i < 3; ++i) {
        const auto started = std::chrono::steady_clock::now();
        CtlRun status = agfctl({"status"}, control);
        EXPECT_EQ(status.status, 0) << status.err;
        EXPECT_LT(std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count(), 5) << i;
    }
    for (size_t i = 0; i < slow.size(); ++i) EXPECT_TRUE(slow[i]->open()) << i;
    // The peers go before the agent is stopped, so the shutdown does not meet a hundred open
    // connections.
    slow.clear();
    EXPECT_EQ(agfctl({"shutdown"}, control).status, 0);
    EXPECT_EQ(agent.join(), 0);
}

// Needs no agent: help succeeds with its text on the standard output, while a usage mistake gives
// status 1 and its message on the standard error.
TEST(AgfCtl, HelpAndUsageErrors) {
    CtlRun help = runProgram({"--help"});
    EXPECT_EQ(help.status, 0);
    for (const char *verb : {"status", "tables", "sample TABLE", "watch TABLE --interval S",
                             "events TABLE", "action 'COMMAND'", "subnodes", "shutdown",
                             "AGF_CONTROL", "--instance", "LIKE"})
        EXPECT_NE(help.out.find(verb), std::string::npos) << verb;
    struct Case {
        std::vector<std::string> args;
        const char *message;
    } cases[] = {
        {{}, "no verb given"},
        {{"--instance"}, "--instance needs a NAME"},
        {{"--bogus", "status"}, "unknown option '--bogus'"},
    };
    for (const Case &c : cases) {
        CtlRun r = runProgram(c.args);
        EXPECT_EQ(r.status, 1);
        EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
    }
}

TEST(Afx, SettersKeepWhatTheAgentSetAndRecordEachCall) {
    // The record of calls belongs to the process, so the comparison at the end starts from this
    // index.
    int before = AFX_GetCallCount();
    char version[9] = {};
    EXPECT_EQ(AFX_SetVersionUsingProduct("LZ", version, sizeof version), 0);
    EXPECT_STREQ(version, "01.00.00");
    // Too small a buffer is an error, yet it is filled as far as it goes: three characters and the
    // terminating zero.
    char small[4] = {};
    EXPECT_EQ(AFX_SetVersionUsingProduct("LZ", small, sizeof small), AFX_BAD_ARGUMENT);
    EXPECT_STREQ(small, "01.");
    EXPECT_EQ(AFX_SetVersionUsingProduct(nullptr, version, 9), AFX_BAD_ARGUMENT);
    EXPECT_EQ(AFX_SetVersionUsingProduct("LZ", nullptr, 9), AFX_BAD_ARGUMENT);
    EXPECT_STREQ(AFX_GetProductName(), "LZ");

    setenv("ZVAFX_HOSTNAME", "myhost", 1);
    setenv("ZVAFX_SUBSYSTEM_ID", "inst", 1);
    EXPECT_EQ(AFX_SetNodeType("LZ"), 0);
    EXPECT_STREQ(AFX_GetNodeType(), "LZ");
    EXPECT_STREQ(AFX_GetOriginnode(), "inst:myhost:LZ");
    // The name is put together when the node type is set, so the new host shows after another
    // call. In full it would be 5 + 33 + 3 = 41 characters; cut to 32 it loses the node type and
    // part of the host.
    setenv("ZVAFX_HOSTNAME", "a-very-long-host-name.example.com", 1);
    EXPECT_EQ(AFX_SetNodeType("LZ"), 0);
    EXPECT_STREQ(AFX_GetOriginnode(), "inst:a-very-long-host-name.examp"); // 32 characters
    unsetenv("ZVAFX_HOSTNAME");
    unsetenv("ZVAFX_SUBSYSTEM_ID");
    EXPECT_EQ(AFX_SetNodeType(nullptr), AFX_BAD_ARGUMENT);
    EXPECT_STREQ(AFX_GetNodeType(), "LZ");

    // Affinities set earlier in the process stay in the list, so positions are taken relative to
    // this count. Of the four calls below two are refused and add nothing.
    int affinities = AFX_GetAffinityCount();
    EXPECT_EQ(AFX_SetAffinity("%XYZ.LZ"), 0);
    EXPECT_EQ(AFX_SetAffinity("AFF_V12"), 0);
    EXPECT_EQ(AFX_SetAffinity(std::string(2000, 'x').c_str()), AFX_BAD_ARGUMENT);
    EXPECT_EQ(AFX_SetAffinity(nullptr), AFX_BAD_ARGUMENT);
    ASSERT_EQ(AFX_GetAffinityCount(), affinities + 2);
    EXPECT_STREQ(AFX_GetAffinity(affinities), "%XYZ.LZ");
    EXPECT_STREQ(AFX_GetAffinity(affinities + 1), "AFF_V12");
    EXPECT_EQ(AFX_GetAffinity(affinities + 2), nullptr);
    EXPECT_EQ(AFX_GetAffinity(-1), nullptr);
    EXPECT_EQ(AFX_SetAffinityVersion(13), 0);
    EXPECT_EQ(AFX_GetAffinityVersion(), 13);

    EXPECT_EQ(AFX_RegisterAgentLoader(nullptr), AFX_BAD_ARGUMENT);
    EXPECT_EQ(AFX_RegisterCommandCallback("*", testCommand), 0);
    EXPECT_EQ(AFX_RegisterCommandCallback("RESTART", otherCommand), 0);
    EXPECT_EQ(AFX_RegisterCommandCallback(nullptr, testCommand), AFX_BAD_ARGUMENT);
    EXPECT_EQ(AFX_RegisterCommandCallback("X", nullptr), AFX_BAD_ARGUMENT);
    EXPECT_EQ(AFX_GetCommandCallback("RESTART"), &otherCommand);
    // No callback is registered under this command, so the one for "*" answers; RESTART, which has
    // its own, does not fall back to it.
    EXPECT_EQ(AFX_GetCommandCallback("ping -c 1 host"), &testCommand);
    ZvafxAutomationCapsule capsule("echo hi", nullptr);
    EXPECT_EQ(capsule.User(), nullptr);
    EXPECT_EQ(AFX_GetCommandCallback(capsule.Command())(&capsule), 0);
    EXPECT_EQ(capsule.Results(), 3);
    EXPECT_STREQ(capsule.Message(), "done: echo hi");
    ZvafxAutomationCapsule withUser("x", "sysadmin");
    EXPECT_STREQ(withUser.User(), "sysadmin");

    std::vector<std::string> calls;
    // Refused calls are in the record as well, with their arguments as given, while the getters
    // used above leave no entry.
    for (int i = before; i < AFX_GetCallCount(); ++i) calls.push_back(AFX_GetCall(i));
    std::vector<std::string> expected = {
        "AFX_SetVersionUsingProduct(LZ,9)", "AFX_SetVersionUsingProduct(LZ,4)",
        "AFX_SetVersionUsingProduct((null),9)", "AFX_SetVersionUsingProduct(LZ,9)",
        "AFX_SetNodeType(LZ)", "AFX_SetNodeType(LZ)", "AFX_SetNodeType((null))",
        "AFX_SetAffinity(%XYZ.LZ)", "AFX_SetAffinity(AFF_V12)",
        "AFX_SetAffinity(" + std::string(2000, 'x') + ")", "AFX_SetAffinity((null))",
        "AFX_SetAffinityVersion(13)", "AFX_RegisterAgentLoader(null)",
        "AFX_RegisterCommandCallback(*)", "AFX_RegisterCommandCallback(RESTART)",
        "AFX_RegisterCommandCallback((null))", "AFX_RegisterCommandCallback(X)",
    };
    EXPECT_EQ(calls, expected);
    EXPECT_EQ(AFX_GetCall(-1), nullptr);
}

} // namespace
