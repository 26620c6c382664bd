// The Availability table of a running agent, read with agfctl: process filters over trees of
// helper processes this test starts (compared with pgrep and ps), CPU percentages, odd and
// short-lived processes, functionality tests with their exit-code mappings, a test that never
// ends, and the category switches.
#include "process_helper.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

using namespace e2e;
namespace fs = std::filesystem;

namespace {

// The table description that AvailAgent pastes into every agent.xml ahead of the test's own body.
// The text sizes are relied on elsewhere: ProcessRowsAgreeWithPs cuts what ps prints to 1000
// characters for Full_Name and 1500 for Command_Line, so a changed size has to be changed there
// too.
const char *kMetadata = R"(
  <appl name="K07" nodeType="K07" hostName="" hostType="" affinity="x" agentVersion="1" version="01.00.00" service="K07Agent" internalAgentVersion="1"/>
  <metadata>
    <ag name="Availability" table="K07AVAIL">
      <attr name="Timestamp" type="1" size="16"/>
      <attr name="Application_Component" type="1" size="52"/>
      <attr name="Name" type="1" size="100"/>
      <attr name="Status" type="0" size="4"/>
      <attr name="Full_Name" type="1" size="1000"/>
      <attr name="Type" type="0" size="4"/>
      <attr name="Virtual_Size" type="0" size="4"/>
      <attr name="Page_Faults_per_Sec" type="0" size="4"/>
      <attr name="Working_Set_Size" type="0" size="4"/>
      <attr name="Thread_Count" type="0" size="4"/>
      <attr name="PID" type="0" size="4"/>
      <attr name="Percent_Privileged_Time" type="0" size="4"/>
      <attr name="Percent_User_Mode_Time" type="0" size="4"/>
      <attr name="Percent_Processor_Time" type="0" size="4"/>
      <attr name="Command_Line" type="1" size="1500"/>
      <attr name="Functionality_Test_Status" type="0" size="4"/>
      <attr name="Functionality_Test_Message" type="1" size="500"/>
    </ag>
  </metadata>
)";

// One agent on a description of its own, in a private folder.
class AvailAgent {
public:
    // Writes the configuration before starting the agent on it, then waits for the control socket
    // to answer. An agent that does not answer in time leaves started_ false instead of failing
    // here, because the ASSERT macros cannot be used in a constructor. Each test therefore asserts
    // started() first and prints the agent's error output.
    AvailAgent(const std::string &tag, const std::string &body, std::map<std::string, std::string> env = {})
        : dir_(makeTempDir(tag)), control_(dir_ + "/agf.sock") {
        writeFile(dir_ + "/agent.xml", std::string("<agent>") + kMetadata + body + "</agent>");
        // insert() leaves keys that are already there alone, so a value passed by the test wins
        // over these defaults. The cache time of 1 is the one-second life of collected rows that
        // the hung-test case waits out with its 1200 ms pause.
        env.insert({{"VEV_DP_CACHE_TTL", "1"}, {"VEV_DP_THREAD_POOL_SIZE", ""}}); // unless given
        const std::map<std::string, std::string> all = agentEnv(dir_, tag, dir_ + "/agent.xml", env);
        agent_ = std::make_unique<Process>(std::vector<std::string>{binDir() + "/cdpagent", "host_" + tag}, all, dir_);
        started_ = agentAnswers(control_, 30);
    }
    // Ends the agent also when a failed ASSERT returns early from the test.
    ~AvailAgent() { stop(); }

    bool started() const { return started_; }
    const std::string &dir() const { return dir_; }
    Process &process() { return *agent_; }
    Result ctl(const std::vector<std::string> &args, double seconds = 60) const {
        return e2e::agfctl(control_, args, seconds);
    }
    // Takes one sample of the table through agfctl. A failed command is only recorded, since
    // ASSERT cannot return from a function with a result, and parsing goes on with whatever was
    // printed. Callers that index the rows check their number or presence first.
    std::vector<Row> sample(double seconds = 60) const {
        Result r = ctl({"sample", "K07AVAIL"}, seconds);
        EXPECT_EQ(r.exit.status, 0) << r.err;
        return parseRows(r.out, true);
    }
    // Sends SIGTERM once and remembers the exit. Later calls return the stored result, so a test
    // can call it to check the exit status and the destructor can call it again without signalling
    // or waiting a second time.
    Exit stop() {
        if (!agent_ || stopped_) return stopExit_;
        stopped_ = true;
        agent_->signal(SIGTERM);
        stopExit_ = agent_->wait(30);
        return stopExit_;
    }

private:
    // The order matters: members are initialised as declared, and control_ is built from dir_.
    std::string dir_, control_;
    std::unique_ptr<Process> agent_;
    bool started_ = false, stopped_ = false;
    Exit stopExit_;
};

// Copies of the helper program under short names of this test's own (at most 15 characters,
// the kernel's limit for a process name), started by their path.
class Helpers {
public:
    // The pid is cut to at most five digits to keep names short: pid 1234567 gives the prefix
    // "av34567", and name("a") is then "av34567a", 8 characters of the 15 allowed. The longest tag
    // used here, "none", makes 11. The alt folder is for a second program of the same name under
    // another path.
    explicit Helpers(const std::string &dir) : dir_(dir) {
        prefix_ = "av" + std::to_string(getpid() % 100000);
        fs::create_directories(dir_ + "/alt");
    }
    std::string name(const std::string &tag) const { return prefix_ + tag; }
    // Installs the helper as dir/name (or dir/sub/name) and returns its path.
    std::string install(const std::string &name, const std::string &sub = "") {
        std::string path = dir_ + (sub.empty() ? "" : "/" + sub) + "/" + name;
        // copy_file without options fails on an existing target, so a program that is already
        // installed is used again as it is.
        if (!fs::exists(path)) fs::copy_file(binDir() + "/avail_child", path);
        return path;
    }
    // Starts argv (argv[0] the path) and waits until it has set itself up.
    pid_t start(const std::vector<std::string> &argv) {
        // The helper prints "ready" after its set-up, so on return the threads of a "threads"
        // helper exist and the pages of a "map" helper are touched. For a "parent" helper it only
        // means that the forks were made: its children may not have reached their exec yet, and a
        // test that needs them has to wait for them itself.
        procs_.push_back(std::make_unique<Process>(argv, std::map<std::string, std::string>{}, dir_));
        Process &p = *procs_.back();
        EXPECT_TRUE(eventually(20, [&] { return p.out().find("ready") != std::string::npos; })) << argv[0];
        return p.pid();
    }
    void stop(pid_t pid) {
        for (auto it = procs_.begin(); it != procs_.end(); ++it)
            if ((*it)->pid() == pid) {
                procs_.erase(it);
                return;
            }
    }

private:
    std::string dir_, prefix_;
    std::vector<std::unique_ptr<Process>> procs_;
};

// The command line as one string, as the Command_Line column is expected to show it. The kernel
// ends each argument with a NUL; only the last one is dropped and the others become spaces, so an
// empty argument stays visible: "x", "sleep", "", "y" gives "x sleep  y" with two spaces.
std::string readCmdline(pid_t pid) {
    std::string raw = readFile("/proc/" + std::to_string(pid) + "/cmdline");
    if (!raw.empty() && raw.back() == '\0') raw.pop_back();
    std::replace(raw.begin(), raw.end(), '\0', ' ');
    return raw;
}

// Direct children only, as ps lists them; grandchildren need a second call on each child. The
// "pid=" form prints no header, so the output is bare numbers, and a parent without children gives
// an empty list.
std::vector<pid_t> childrenOf(pid_t parent) {
    Result r = run({"/bin/ps", "--ppid", std::to_string(parent), "-o", "pid="}, {}, 10);
    std::vector<pid_t> out;
    std::istringstream in(r.out);
    pid_t pid;
    while (in >> pid) out.push_back(pid);
    return out;
}

// The exit status is not looked at, since pgrep also reports "no match" through it; no match is
// simply an empty set.
std::set<pid_t> pgrep(const std::vector<std::string> &args) {
    std::vector<std::string> argv = {"/usr/bin/pgrep"};
    argv.insert(argv.end(), args.begin(), args.end());
    Result r = run(argv, {}, 10);
    std::set<pid_t> out;
    std::istringstream in(r.out);
    pid_t pid;
    while (in >> pid) out.insert(pid);
    return out;
}

// The pids a component's rows carry, with repeats folded together. The row of a filter that
// matched nothing has PID 0, so such a component gives {0} and not an empty set.
std::set<pid_t> pidsOf(const std::vector<Row> &rows, const std::string &component) {
    std::set<pid_t> out;
    for (const Row &r : rows)
        if (r.at("Application_Component") == component) out.insert(std::stoi(r.at("PID")));
    return out;
}

// The cast to unsigned char is needed because toupper is undefined for negative values other than
// EOF, which a plain char can hold.
std::string upper(std::string s) {
    for (char &c : s) c = static_cast<char>(toupper(static_cast<unsigned char>(c)));
    return s;
}

// ---- process filters -------------------------------------------------------------------------

TEST(AvailabilityAgent, FiltersMatchTheTreeTheTestStarted) {
    // The helpers are started before the agent, so that its first sample already finds the whole
    // tree. The test then compares that one sample with the pids it knows, with pgrep and with ps.
    const std::string dir = makeTempDir("availtree");
    Helpers h(dir);
    const std::string a = h.name("a"), b = h.name("b"), l = h.name("l"), p = h.name("p"), q = h.name("q"),
                      k = h.name("k"), g = h.name("g");
    // The pid in the needle keeps the "long" filter from matching the helper of another run.
    const std::string needle = "needle" + std::to_string(getpid());
    // Program b is installed twice under one name, so the process name cannot tell the two apart;
    // only the path, with or without /alt/, does.
    const std::string pathA = h.install(a), pathB = h.install(b), pathB2 = h.install(b, "alt"),
                      pathL = h.install(l), pathP = h.install(p), pathQ = h.install(q), pathK = h.install(k),
                      pathG = h.install(g);
    struct Filter {
        const char *component;
        std::string attributes;
    };
    // What the less plain filters pin down: "/ALT/" has to match the folder alt whatever the case;
    // "= 8" matches across arguments joined by spaces, as in "-port = 8080"; "-p" as a full
    // argument must not match "-port"; the value filter takes "-port=8080" and "-port 8080" but
    // not "-port = 8080"; and "True" does not switch matchfullname on, so trueB finds both copies
    // of b although its fullname matches neither.
    const std::vector<Filter> filters = {
        {"plainA", "procname=\"" + a + "\""},
        {"upperA", "procname=\"" + upper(a) + "\""},
        {"fullB", "procname=\"" + b + "\" matchfullname=\"true\" fullname=\"/ALT/\""},
        {"argA", "procname=\"" + a + "\" matcharg=\"true\" arg=\"= 8\""},
        {"fullargB", "procname=\"" + b + "\" matchfullarg=\"true\" arg=\"-p\""},
        {"valA", "procname=\"" + a + "\" matchargwithvalue=\"true\" arg=\"-port\" value=\"8080\""},
        {"trueB", "procname=\"" + b + "\" matchfullname=\"True\" fullname=\"nomatch\""},
        {"long", "procname=\"" + l + "\" matcharg=\"true\" arg=\"" + needle + "\""},
        {"star", "procname=\"*\""},
        {"none", "procname=\"" + h.name("none") + "\""},
        {"parent", "procname=\"" + p + "\" includeChildProcesses=\"true\""},
        {"parent2", "procname=\"" + q + "\" includeChildProcesses=\"true\" childApplicationCompName=\"Kids\""},
    };
    // The functionality test comes first in the body; the order check at the end expects its row
    // first as well.
    std::string body = "<app_ping_list><app_ping name=\"ping\" script=\"exit 0\"/>"
                       "<rc rc=\"0\" msg=\"up\" type=\"OK\"/></app_ping_list><process_list>";
    for (const Filter &f : filters) body += std::string("<process name=\"") + f.component + "\" " + f.attributes + "/>";
    body += "</process_list>";

    const pid_t pa1 = h.start({pathA, "sleep", "-port=8080", "-v"});
    const pid_t pa2 = h.start({pathA, "sleep", "-port", "8080"});
    const pid_t pa3 = h.start({pathA, "sleep", "-port", "=", "8080"});
    const pid_t pb1 = h.start({pathB, "sleep", "-p", "x=1"});
    const pid_t pb2 = h.start({pathB2, "sleep", "-port"});
    // The needle stands behind 3000 characters, beyond the 1500 that Command_Line holds, and is
    // followed by 37000 more. The filter can find it only by searching the full command line, not
    // the shortened column.
    const pid_t pl = h.start({pathL, "sleep", std::string(3000, 'x'), needle, std::string(37000, 'y')});
    // This parent gets two children, both copies of k, and the first of them starts g. That makes
    // one grandchild, which includeChildProcesses must leave out. The second parent below gets a
    // single k.
    const pid_t pp = h.start({pathP, "parent", pathK + "+" + pathG, pathK, "--"});
    const pid_t pq = h.start({pathQ, "parent", pathK, "--"});
    // The parents' children and grandchild have set themselves up.
    ASSERT_TRUE(eventually(20, [&] { return childrenOf(pp).size() == 2 && childrenOf(pq).size() == 1; }));
    std::vector<pid_t> grandchildren;
    for (pid_t c : childrenOf(pp))
        for (pid_t gc : childrenOf(c)) grandchildren.push_back(gc);
    // ps lists a child from the moment of the fork, when it still carries its parent's command
    // line, here one that begins with pathK. Waiting until it begins with pathG makes sure the
    // grandchild has passed its exec. The list is rebuilt on every try because an earlier one may
    // be incomplete.
    ASSERT_TRUE(eventually(20, [&] {
        grandchildren.clear();
        for (pid_t c : childrenOf(pp))
            for (pid_t gc : childrenOf(c)) grandchildren.push_back(gc);
        return grandchildren.size() == 1 && readCmdline(grandchildren[0]).rfind(pathG, 0) == 0;
    }));
    // Only the processes started directly by the test; the k and g processes below the two parents
    // are checked separately.
    const std::set<pid_t> tree = {pa1, pa2, pa3, pb1, pb2, pl, pp, pq};

    AvailAgent agent("availtree", body);
    ASSERT_TRUE(agent.started()) << agent.process().err();
    std::vector<Row> rows = agent.sample();
    ASSERT_FALSE(rows.empty());

    // The sets are compared for equality, so one match too many fails just as a missing one does.
    // "star" and "none" are absent because they need checks of their own.
    const std::map<std::string, std::set<pid_t>> declared = {
        {"plainA", {pa1, pa2, pa3}}, {"upperA", {pa1, pa2, pa3}}, {"fullB", {pb2}},      {"argA", {pa3}},
        {"fullargB", {pb1}},         {"valA", {pa1, pa2}},        {"trueB", {pb1, pb2}}, {"long", {pl}},
        {"parent", {pp}},            {"parent2", {pq}},
    };
    for (const auto &[component, pids] : declared) EXPECT_EQ(pidsOf(rows, component), pids) << component;
    // pgrep agrees on the plain filters, within the tree.
    auto inTree = [&](std::set<pid_t> s) {
        std::set<pid_t> out;
        for (pid_t pid : s)
            if (tree.count(pid)) out.insert(pid);
        return out;
    };
    // pgrep looks at the whole machine, so its answer is cut down to the tree before the
    // comparison. With -x the whole process name has to match, and -i ignores case.
    EXPECT_EQ(inTree(pgrep({"-x", a})), pidsOf(rows, "plainA"));
    EXPECT_EQ(inTree(pgrep({"-x", "-i", upper(a)})), pidsOf(rows, "upperA"));

    // "*": the whole tree, and never a process without a command line.
    const std::set<pid_t> star = pidsOf(rows, "star");
    for (pid_t pid : tree) EXPECT_TRUE(star.count(pid)) << pid;
    EXPECT_FALSE(star.count(2)) << "kthreadd has no command line";
    for (const Row &r : rows)
        if (r.at("Application_Component") == "star") {
            EXPECT_FALSE(r.at("Command_Line").empty()) << r.at("PID");
        }

    // A filter that matches nothing: one Status 0 row with N/A texts and zeros.
    int noneRows = 0;
    // Name repeats the procname of the filter, as there is no process to take it from.
    // Functionality_Test_Status is the exception to the zeros: it is 1 on this row.
    for (const Row &r : rows) {
        if (r.at("Application_Component") != "none") continue;
        ++noneRows;
        EXPECT_EQ(r.at("Status"), "0");
        EXPECT_EQ(r.at("Name"), h.name("none"));
        EXPECT_EQ(r.at("Full_Name"), "N/A");
        EXPECT_EQ(r.at("Command_Line"), "N/A");
        EXPECT_EQ(r.at("Type"), "0");
        EXPECT_EQ(r.at("Functionality_Test_Status"), "1");
        for (const char *column : {"PID", "Virtual_Size", "Working_Set_Size", "Thread_Count", "Percent_Processor_Time"})
            EXPECT_EQ(r.at(column), "0") << column;
    }
    EXPECT_EQ(noneRows, 1);

    // Children: those ps lists for the matched parents; no grandchild.
    std::map<pid_t, std::string> expectedChildren;
    // The expected component of a child depends on the filter that matched its parent:
    // childApplicationCompName where it is given, otherwise "Subprocess of " followed by the
    // filter's own name.
    for (pid_t c : childrenOf(pp)) expectedChildren[c] = "Subprocess of parent";
    for (pid_t c : childrenOf(pq)) expectedChildren[c] = "Kids";
    std::map<pid_t, std::string> children;
    for (const Row &r : rows) {
        const std::string &component = r.at("Application_Component");
        if (component != "Kids" && component != "Subprocess of parent") continue;
        children[std::stoi(r.at("PID"))] = component;
        EXPECT_EQ(r.at("Name"), k);
        EXPECT_EQ(r.at("Status"), "1");
    }
    EXPECT_EQ(children, expectedChildren);
    EXPECT_FALSE(children.count(grandchildren[0]));

    // Order: the test first, then the filters in order, then the children.
    std::vector<std::string> order;
    // Neighbouring rows of the same component count once: ping, plainA, plainA, plainA, upperA
    // becomes ping, plainA, upperA. A component that came back later would appear twice and break
    // the comparison.
    for (const Row &r : rows)
        if (order.empty() || order.back() != r.at("Application_Component")) order.push_back(r.at("Application_Component"));
    std::vector<std::string> expectedOrder = {"ping"};
    for (const Filter &f : filters) expectedOrder.push_back(f.component);
    // Has to stop the test when it fails: the next statement steps expectedOrder.size() elements
    // into order, which would run past the end of a shorter list.
    ASSERT_GE(order.size(), expectedOrder.size());
    EXPECT_EQ(std::vector<std::string>(order.begin(), order.begin() + static_cast<long>(expectedOrder.size())),
              expectedOrder);
    for (size_t i = expectedOrder.size(); i < order.size(); ++i)
        EXPECT_TRUE(order[i] == "Kids" || order[i] == "Subprocess of parent") << order[i];
    // The first row belongs to the ping test: Type 2 marks a functionality test, and Status 4 is
    // what a return code mapped to OK gives.
    EXPECT_EQ(rows[0].at("Type"), "2");
    EXPECT_EQ(rows[0].at("Status"), "4");

    Exit e = agent.stop();
    EXPECT_TRUE(e.exited && e.status == 0);
}

// What ps reports about one process. The sizes are in KiB, while the table's are compared in MiB.
// If ps prints nothing, the numbers stay 0 and args stays empty.
struct PsRow {
    long vsz = 0, rss = 0, nlwp = 0;
    std::string args;
};

PsRow psOf(pid_t pid) {
    // "ww" stops ps from cutting the command line to a screen width, and the "=" after each column
    // removes the header. args has to come last because it holds spaces and is read as the rest of
    // the line.
    Result r = run({"/bin/ps", "ww", "-o", "vsz=,rss=,nlwp=,args=", "-p", std::to_string(pid)}, {}, 10);
    PsRow row;
    std::istringstream in(r.out);
    in >> row.vsz >> row.rss >> row.nlwp;
    std::getline(in >> std::ws, row.args);
    return row;
}

TEST(AvailabilityAgent, ProcessRowsAgreeWithPs) {
    const std::string dir = makeTempDir("availps");
    Helpers h(dir);
    const std::string t = h.name("t"), m = h.name("m"), s = h.name("s");
    const std::string body = "<process_list><process name=\"threads\" procname=\"" + t +
                             "\"/><process name=\"mapped\" procname=\"" + m + "\"/><process name=\"long\" procname=\"" +
                             s + "\"/></process_list>";
    // Each helper stretches one column: 25 threads counting the main one, 3072 MiB mapped with
    // only the first 4 MiB touched, so that virtual and resident size differ widely, and arguments
    // of 1200 and 600 characters, which exceed the 1500 of Command_Line.
    const pid_t pt = h.start({h.install(t), "threads", "25"});
    const pid_t pm = h.start({h.install(m), "map", "3072"});
    const pid_t ps = h.start({h.install(s), "sleep", std::string(1200, 'q'), std::string(600, 'r')});
    AvailAgent agent("availps", body);
    ASSERT_TRUE(agent.started()) << agent.process().err();
    std::vector<Row> rows = agent.sample();
    std::map<pid_t, Row> byPid;
    for (const Row &r : rows) byPid[std::stoi(r.at("PID"))] = r;
    for (pid_t pid : {pt, pm, ps}) {
        SCOPED_TRACE(pid);
        ASSERT_TRUE(byPid.count(pid));
        const Row &r = byPid[pid];
        const PsRow p = psOf(pid);
        // ps gives the full text, so it is cut to the column's size here. The line below takes
        // everything up to the first space as the program's path, which works because the
        // installed names have no spaces.
        EXPECT_EQ(r.at("Command_Line"), p.args.substr(0, 1500));
        EXPECT_EQ(r.at("Full_Name"), p.args.substr(0, p.args.find(' ')).substr(0, 1000));
        EXPECT_EQ(std::stol(r.at("Thread_Count")), p.nlwp);
        // KiB to whole MiB, rounded down: a mapping of 3145728 KiB counts as 3072. The resident
        // size on the next line gets a margin of 1, since it can change between the agent's
        // reading and the one by ps.
        EXPECT_EQ(std::stol(r.at("Virtual_Size")), p.vsz / 1024);
        EXPECT_NEAR(std::stol(r.at("Working_Set_Size")), p.rss / 1024, 1);
        EXPECT_EQ(r.at("Status"), "1");
    }
    // 25 of its own; a sanitizer's runtime may add one.
    EXPECT_GE(std::stol(byPid[pt].at("Thread_Count")), 25);
    EXPECT_LE(std::stol(byPid[pt].at("Thread_Count")), 26);
    EXPECT_GE(std::stol(byPid[pm].at("Virtual_Size")), 3072);
    // The two long arguments alone are 1800 characters, so the column must be filled to exactly
    // its limit.
    EXPECT_EQ(byPid[ps].at("Command_Line").size(), 1500u);
}

TEST(AvailabilityAgent, BusyLoopIsItsShareOfTheMachine) {
    const std::string dir = makeTempDir("availcpu");
    Helpers h(dir);
    const std::string u = h.name("u"), i = h.name("i");
    AvailAgent agent("availcpu", "<process_list><process name=\"busy\" procname=\"" + u +
                                     "\"/><process name=\"idle\" procname=\"" + i + "\"/></process_list>");
    ASSERT_TRUE(agent.started()) << agent.process().err();
    const pid_t busy = h.start({h.install(u), "busy"});
    const pid_t idle = h.start({h.install(i), "sleep"});
    // Gives an empty Row when the pid is not in the sample. at() would throw on that, which is why
    // the first sample is checked for the busy row before its column is read.
    auto rowOf = [](const std::vector<Row> &rows, pid_t pid) {
        for (const Row &r : rows)
            if (r.at("PID") == std::to_string(pid)) return r;
        return Row{};
    };
    // The loop's own CPU time, read around both samples: a loaded machine gives it less than a
    // whole processor, and the band follows what it really got.
    auto cpuTicks = [](pid_t pid) {
        std::string stat = readFile("/proc/" + std::to_string(pid) + "/stat");
        // The second field of stat is the process name in parentheses, and it may itself contain
        // spaces or parentheses. Starting two characters after the last ")" lands on field 3: "12
        // (a b) R 1" leaves "R 1".
        std::istringstream in(stat.substr(stat.rfind(')') + 2));
        std::string field;
        unsigned long long utime = 0, stime = 0;
        // The counter follows the field numbers of proc(5), beginning at 3 for the state; 14 is
        // user time and 15 system time, both in clock ticks.
        for (int n = 3; n <= 15 && in >> field; ++n) {
            if (n == 14) utime = std::stoull(field);
            if (n == 15) stime = std::stoull(field);
        }
        return utime + stime;
    };
    // The clock and the ticks are read before the first sample and again after the second, so the
    // measured span encloses the one between the agent's two collections.
    const auto first = std::chrono::steady_clock::now();
    const unsigned long long ticksBefore = cpuTicks(busy);
    std::vector<Row> rows = agent.sample();
    ASSERT_FALSE(rowOf(rows, busy).empty());
    EXPECT_EQ(rowOf(rows, busy).at("Percent_Processor_Time"), "0"); // its first collection
    // Counted from the start, so the time the first sample took is part of the 11 seconds and not
    // added to them.
    std::this_thread::sleep_until(first + std::chrono::seconds(11));
    rows = agent.sample();
    const unsigned long long ticksAfter = cpuTicks(busy);
    const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - first).count();
    const long processors = sysconf(_SC_NPROCESSORS_ONLN);
    // One processor's part of the machine in whole per cent, rounded down: 8 processors give 12.
    // The upper bound below adds 1 to make up for the rounding. A sysconf failure returns -1 and
    // is treated as one processor.
    const long share = 100 / (processors > 0 ? processors : 1);
    // Ticks to seconds, then to a share of the whole machine: 1100 ticks at 100 per second are 11
    // s; over 11 s of wall time on 4 processors that is 25 per cent. The lower bound is half of
    // this, here 12.
    const double measured = static_cast<double>(ticksAfter - ticksBefore) / static_cast<double>(sysconf(_SC_CLK_TCK)) /
                            wall * 100.0 / static_cast<double>(processors > 0 ? processors : 1);
    const long busyPercent = std::stol(rowOf(rows, busy).at("Percent_Processor_Time"));
    // (A loop starved below two per cent may round to nothing.)
    EXPECT_GE(busyPercent, static_cast<long>(measured / 2)) << "processors " << processors
                                                                           << ", measured " << measured;
    EXPECT_LE(busyPercent, share + 1) << "processors " << processors; // never more than one processor
    EXPECT_LE(std::stol(rowOf(rows, idle).at("Percent_Processor_Time")), 1);
}

TEST(AvailabilityAgent, OddAndShortLivedProcessesDuringAWatch) {
    const std::string dir = makeTempDir("availodd");
    Helpers h(dir);
    // Spaces and parentheses in a process name upset a reader that splits /proc/PID/stat at spaces
    // or at the first ")". With at most five digits the name has 11 characters, so the kernel does
    // not shorten it.
    const std::string odd = "x (y) " + std::to_string(getpid() % 100000);
    const std::string z = h.name("z");
    AvailAgent agent("availodd", "<process_list><process name=\"all\" procname=\"*\"/></process_list>");
    ASSERT_TRUE(agent.started()) << agent.process().err();
    // A multimap, because the kernel may hand out the same pid again after one of the short-lived
    // processes has been collected; every command line seen under that pid must be kept.
    std::multimap<pid_t, std::string> started;
    const pid_t oddPid = h.start({h.install(odd), "sleep", "", "\xff\xfe bad utf-8"});
    // start() has waited for "ready", so the exec is over and the command line read here is the
    // helper's own.
    started.emplace(oddPid, readCmdline(oddPid));

    std::atomic<bool> stop{false};
    std::mutex startedMutex;
    const std::string pathZ = h.install(z);
    // Starts a process about every 20 ms and kills it again, so that processes appear and vanish
    // while the agent is reading them. It ends when the watch is over, or after 400 processes if
    // that comes first.
    std::thread spawner([&] {
        for (int n = 0; !stop.load() && n < 400; ++n) {
            pid_t pid = fork();
            if (pid == 0) {
                std::string arg = "short" + std::to_string(n);
                execl(pathZ.c_str(), pathZ.c_str(), "sleep", arg.c_str(), static_cast<char *>(nullptr));
                _exit(127);
            }
            if (pid < 0) continue; // no child: nothing to note or end (kill(-1) would end every process)
            {
                std::lock_guard<std::mutex> guard(startedMutex);
                // The text is written as the command line will read after the exec, with spaces
                // between the arguments, so that it can be compared directly with the Command_Line
                // column.
                started.emplace(pid, pathZ + " sleep short" + std::to_string(n));
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            kill(pid, SIGKILL);
            // Collects the killed child so that no zombies pile up; from here on its pid is free
            // to be given out again.
            waitpid(pid, nullptr, 0);
        }
    });
    Result w = agent.ctl({"watch", "K07AVAIL", "--interval", "1", "--count", "3"}, 90);
    // The flag has to be set before join(), or the join would last until the spawner has gone
    // through all its rounds. The join has to come before the ASSERT lines: returning from the
    // test with a joinable thread would terminate the program. It also means that started is read
    // only after the last write.
    stop = true;
    spawner.join();
    ASSERT_EQ(w.exit.status, 0) << w.err;
    ASSERT_TRUE(agent.process().running()) << agent.process().err();

    int oddRows = 0, shortRows = 0;
    for (const Row &r : parseRows(w.out, true)) {
        const pid_t pid = std::stoi(r.at("PID"));
        auto range = started.equal_range(pid);
        if (range.first == range.second) continue; // not started by this test
        // A pid of ours that ended may be given to another test's process meanwhile: only rows
        // of this test's programs (all under its folder) are paired.
        if (r.at("Command_Line").rfind(dir + "/", 0) != 0) continue;
        bool paired = false;
        // One match among the commands recorded for this pid is enough. A child caught between
        // fork and exec still shows the test program's command line, not one under the test's
        // folder, so the check above has already skipped it.
        for (auto it = range.first; it != range.second; ++it) paired |= it->second == r.at("Command_Line");
        EXPECT_TRUE(paired) << pid << " [" << r.at("Command_Line") << "]";
        (pid == oddPid ? oddRows : shortRows)++;
    }
    // Only the odd process must be seen, as it lives through the whole watch. The short ones may
    // fall between two collections, so their number is not checked.
    EXPECT_GE(oddRows, 1);
    // The empty argument leaves two spaces and the invalid bytes stay as they are. Together with
    // the pairing above this shows that the agent passes on the same bytes.
    EXPECT_EQ(started.find(oddPid)->second, dir + "/" + odd + " sleep  \xff\xfe bad utf-8");
    Exit e = agent.stop();
    EXPECT_TRUE(e.exited && e.status == 0);
}

// ---- functionality tests ---------------------------------------------------------------------

TEST(AvailabilityAgent, FunctionalityTestsThroughTheirMappings) {
    // Holds t3.sh only. The script missing.sh, which one of the cases names, is deliberately not
    // there.
    const std::string bin = makeTempDir("ft");
    writeFile(bin + "/t3.sh", "exit 3\n");
    const char *unexpected = "There was an unexpected return code received from the functionality test.";
    // One functionality test and the row it must give. script and rcs go into the configuration;
    // status, code, message and name are the expected texts of Status, Functionality_Test_Status,
    // Functionality_Test_Message and Name.
    struct Case {
        const char *component;
        std::string script, rcs;
        const char *status, *code, *message;
        std::string name;
    };
    // The rules behind the cases: the type of a mapping is read without regard to case; of two
    // mappings for one code the later wins; a code without a mapping gives Status 3 with the fixed
    // message; and a command killed by a signal counts as 128 plus its number, so SIGKILL is 137
    // and can be mapped. In "script", ${NOT_ALLOWED} has to expand to nothing although the
    // variable is set to "-x".
    const std::vector<Case> cases = {
        {"ok", "exit 0", "<rc rc=\"0\" msg=\"fine\" type=\"OK\"/>", "4", "0", "fine", "exit 0"},
        {"lower", "exit 0", "<rc rc=\"0\" msg=\"fine\" type=\"ok\"/>", "4", "0", "fine", "exit 0"},
        {"warn0", "exit 0", "<rc rc=\"0\" msg=\"warned\" type=\"WARNING\"/>", "5", "3", "warned", "exit 0"},
        {"twice", "exit 2", "<rc rc=\"2\" msg=\"first\" type=\"OK\"/><rc rc=\"2\" msg=\"second\" type=\"DOESNT_EXIST\"/>",
         "5", "9", "second", "exit 2"},
        {"unmapped", "exit 5", "<rc rc=\"0\" msg=\"fine\" type=\"OK\"/>", "3", "2", unexpected, "exit 5"},
        {"nomap", "exit 0", "", "3", "2", unexpected, "exit 0"},
        {"missing", "${AGENT_BIN_DIR}/missing.sh", "<rc rc=\"0\" msg=\"fine\" type=\"OK\"/>", "3", "2", unexpected,
         bin + "/missing.sh"},
        {"script", "sh ${AGENT_BIN_DIR}/t3.sh${NOT_ALLOWED}", "<rc rc=\"3\" msg=\"three\" type=\"NOT_RUNNING\"/>", "5",
         "4", "three", "sh " + bin + "/t3.sh"},
        {"killed", "kill -KILL $$", "<rc rc=\"0\" msg=\"fine\" type=\"OK\"/>", "3", "2", unexpected, "kill -KILL $$"},
        {"killed137", "kill -KILL $$", "<rc rc=\"0\" msg=\"fine\" type=\"OK\"/><rc rc=\"137\" msg=\"crash\" type=\"OK\"/>",
         "4", "0", "crash", "kill -KILL $$"},
    };
    // The installation folder reaches the configuration as the agent's other variables do.
    std::string body = "<env_variable name=\"AGENT_BIN_DIR\"/><env_variable name=\"NOT_ALLOWED\"/><app_ping_list>";
    // The rc elements are siblings that follow their app_ping, so position alone ties them
    // together. "nomap" has none and is followed directly by the next app_ping, whose mappings
    // must not be taken for its own.
    for (const Case &c : cases)
        body += std::string("<app_ping name=\"") + c.component + "\" script=\"" + c.script + "\"/>" + c.rcs;
    body += "</app_ping_list>";
    AvailAgent agent("availft", body, {{"AGENT_BIN_DIR", bin}, {"NOT_ALLOWED", "-x"}});
    ASSERT_TRUE(agent.started()) << agent.process().err();
    std::vector<Row> rows = agent.sample();
    // Stops the test on a wrong count, because the loop below pairs rows and cases by index and
    // relies on the rows coming in the order of the configuration.
    ASSERT_EQ(rows.size(), cases.size());
    for (size_t i = 0; i < cases.size(); ++i) {
        const Case &c = cases[i];
        const Row &r = rows[i];
        SCOPED_TRACE(c.component);
        EXPECT_EQ(r.at("Application_Component"), c.component);
        EXPECT_EQ(r.at("Name"), c.name);
        EXPECT_EQ(r.at("Type"), "2");
        EXPECT_EQ(r.at("Status"), c.status);
        EXPECT_EQ(r.at("Functionality_Test_Status"), c.code);
        EXPECT_EQ(r.at("Functionality_Test_Message"), c.message);
        if (c.component == std::string("killed")) {
            EXPECT_NE(r.at("Status"), "4");
        }
    }
}

// Processes whose command line holds the marker.
int copiesOf(const std::string &marker) {
    int count = 0;
    for (const auto &entry : fs::directory_iterator("/proc")) {
        const std::string name = entry.path().filename();
        if (name.empty() || !isdigit(static_cast<unsigned char>(name[0]))) continue;
        std::string raw = readFile(entry.path().string() + "/cmdline");
        std::replace(raw.begin(), raw.end(), '\0', ' ');
        if (raw.find(marker) != std::string::npos && raw.find("avail_child") == std::string::npos) ++count;
    }
    return count;
}

// The same search as in copiesOf, but giving the pids, in the order in which /proc lists them.
std::vector<pid_t> copyPids(const std::string &marker) {
    std::vector<pid_t> out;
    for (const auto &entry : fs::directory_iterator("/proc")) {
        const std::string name = entry.path().filename();
        if (name.empty() || !isdigit(static_cast<unsigned char>(name[0]))) continue;
        std::string raw = readFile(entry.path().string() + "/cmdline");
        std::replace(raw.begin(), raw.end(), '\0', ' ');
        if (raw.find(marker) != std::string::npos) out.push_back(std::stoi(name));
    }
    return out;
}

// The agent ends on SIGTERM at once, while the workers of its parked commands may still be
// ending: under ThreadSanitizer that is reported as a thread leak, which here is the design.
std::string agentTsanOptions() {
    // Appends to the options already set instead of replacing them; the colon is added only when
    // there is something before it, as in "a=1:report_thread_leaks=0".
    const char *options = getenv("TSAN_OPTIONS");
    return std::string(options ? options : "") + (options && *options ? ":" : "") + "report_thread_leaks=0";
}

TEST(AvailabilityAgent, AHungTestParksTenCopiesThenWaitsForOneToEnd) {
    const std::string dir = makeTempDir("availhang");
    Helpers h(dir);
    const std::string path = h.install(h.name("h"));
    const std::string marker = "hangmark" + std::to_string(getpid());
    // "exec" makes the shell replace itself with the helper, so each copy is a single process
    // whose command line holds the marker. The hang mode does not ask to be killed with its
    // parent, so a copy stays after its time-out until something ends it.
    AvailAgent agent("availhang",
                     "<app_ping_list><app_ping name=\"hung\" script=\"exec " + path + " hang " + marker +
                         "\"/><rc rc=\"0\" msg=\"fine\" type=\"OK\"/></app_ping_list>",
                     {{"VEV_DP_PING_TIMEOUT", "5"}, {"TSAN_OPTIONS", agentTsanOptions()}});
    ASSERT_TRUE(agent.started()) << agent.process().err();
    // The pause comes before the clock starts, so *seconds holds only the time of the sample
    // itself. That time tells a collection that ran the command (about ten seconds) from one that
    // did not.
    auto timedSample = [&](double *seconds) {
        // The rows of the last collection stay current for a second after it ended: wait that
        // out, so that every sample is a collection of its own.
        std::this_thread::sleep_for(std::chrono::milliseconds(1200));
        const auto begin = std::chrono::steady_clock::now();
        std::vector<Row> rows = agent.sample(120);
        *seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
        return rows;
    };
    // An ASSERT in a lambda leaves only the lambda, so the test goes on after a wrong row count;
    // the return merely keeps rows[0] from being read when there is no row.
    auto expectTimedOut = [](const std::vector<Row> &rows) {
        ASSERT_EQ(rows.size(), 1u);
        EXPECT_EQ(rows[0].at("Status"), "3");
        EXPECT_EQ(rows[0].at("Functionality_Test_Status"), "8");
    };
    // Every round waits for a time-out and leaves one more copy behind, so after round n there are
    // n of them. The ten rounds together take more than 100 seconds.
    for (int n = 1; n <= 10; ++n) {
        SCOPED_TRACE("collection " + std::to_string(n));
        double seconds = 0;
        std::vector<Row> rows = timedSample(&seconds);
        expectTimedOut(rows);
        EXPECT_GE(seconds, 9.5); // the time-out of 5 counts as the minimum of 10
        EXPECT_LT(seconds, 60);
        EXPECT_EQ(copiesOf(marker), n);
    }
    // Ten outstanding: the test is not run, the row repeats the time-out at once.
    double seconds = 0;
    std::vector<Row> rows = timedSample(&seconds);
    expectTimedOut(rows);
    EXPECT_LT(seconds, 5);
    EXPECT_EQ(copiesOf(marker), 10);
    // One copy ends: the next collection runs the command again.
    std::vector<pid_t> pids = copyPids(marker);
    ASSERT_FALSE(pids.empty());
    kill(pids[0], SIGKILL);
    // Gone: ended and collected by the runner that started it.
    ASSERT_TRUE(eventually(10, [&] { return !fs::exists("/proc/" + std::to_string(pids[0])); }));
    // A killed process that has not been collected has an empty command line and would no longer
    // be counted, so this number alone would not prove that it was collected; the wait for its
    // /proc entry to vanish does.
    EXPECT_EQ(copiesOf(marker), 9);
    rows = timedSample(&seconds);
    expectTimedOut(rows);
    EXPECT_GE(seconds, 9.5);
    EXPECT_EQ(copiesOf(marker), 10);
    // Each copy is the command itself: no shell in between, no children.
    for (pid_t pid : copyPids(marker)) EXPECT_TRUE(childrenOf(pid).empty()) << pid;
    // The agent's SIGTERM reaches its process group, so no copy outlives it.
    Exit e = agent.stop();
    EXPECT_TRUE(e.exited && e.status == 0);
    EXPECT_TRUE(eventually(10, [&] { return copiesOf(marker) == 0; }));
}

// ---- category switches -----------------------------------------------------------------------

TEST(AvailabilityAgent, CategorySwitches) {
    // filter and test say whether the row of the Web filter and of the Web test is expected. The
    // cases show that the two variables read their values differently: "false" leaves
    // VEV_WEB_MONITOR_PROCESS on and only "no" turns it off, while either value turns
    // VEV_WEB_MONITOR_AVAILABILITY_ELEMENT off, and with it both rows.
    struct Case {
        const char *variable, *value;
        bool filter, test;
    } cases[] = {
        {nullptr, nullptr, true, true},
        {"VEV_WEB_MONITOR_PROCESS", "false", true, true},
        {"VEV_WEB_MONITOR_PROCESS", "no", false, true},
        {"VEV_WEB_MONITOR_AVAILABILITY_ELEMENT", "false", false, false},
        {"VEV_WEB_MONITOR_AVAILABILITY_ELEMENT", "no", false, false},
    };
    // No process is called nothing-here, so each enabled filter gives exactly one row, that of a
    // filter without a match. This makes the component list predictable. The filter without a
    // category must appear in every case.
    const std::string body = "<process_list><process name=\"webfilter\" procname=\"nothing-here\" category=\"Web\"/>"
                             "<process name=\"plain\" procname=\"nothing-here\"/></process_list>"
                             "<app_ping_list><app_ping name=\"webtest\" script=\"exit 0\" category=\"Web\"/>"
                             "<rc rc=\"0\" msg=\"fine\" type=\"OK\"/></app_ping_list>";
    for (const Case &c : cases) {
        // The null checks are needed because building a std::string from a null pointer is
        // undefined; the first case has neither variable nor value.
        const std::string label = std::string(c.variable ? c.variable : "none") + "=" + (c.value ? c.value : "");
        SCOPED_TRACE(label);
        // Both variables are given as empty, and the case then overwrites one of them. The first
        // case leaves both empty and expects both Web rows, so an empty value must count as
        // switched on.
        std::map<std::string, std::string> env = {{"VEV_WEB_MONITOR_PROCESS", ""},
                                                  {"VEV_WEB_MONITOR_AVAILABILITY_ELEMENT", ""}};
        if (c.variable) env[c.variable] = c.value;
        // Lives for one pass of the loop, so its destructor has stopped this agent before the next
        // case starts one with the same tag.
        AvailAgent agent("availcat", body, env);
        ASSERT_TRUE(agent.started()) << agent.process().err();
        std::vector<std::string> components;
        for (const Row &r : agent.sample()) components.push_back(r.at("Application_Component"));
        // Built in the order of the table, tests before filters, although the body above lists the
        // processes first.
        std::vector<std::string> expected;
        if (c.test) expected.push_back("webtest");
        if (c.filter) expected.push_back("webfilter");
        expected.push_back("plain");
        EXPECT_EQ(components, expected);
    }
}

} // namespace
