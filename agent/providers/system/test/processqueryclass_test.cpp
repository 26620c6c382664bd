// The process provider over the real process table, with child processes of this test whose
// properties are known, compared with what ps reports; rates over a clock the test steps.
#include "processqueryclass.h"

#include "childprocess.h"
#include "configxmlparser.h"
#include "prevresult.h"
#include "resultinstance.h"
#include "resultmetric.h"
#include "startup.h"
#include "vyclientclass.h"
#include "ywn.h"

#include "ps_helper.h"
#include "systemtest.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace fs = std::filesystem;

namespace {

// ---- helpers ---------------------------------------------------------------------------------

using systemtest::Children;
using systemtest::ScopedEnv;
using systemtest::startThreads;
using systemtest::SteppedClock;
using systemtest::TempDir;

// The trace goes to a file for the scope, so that lines written at every row stay out of the
// test's output (and can be read).
class TraceToFile {
public:
    // The spec has the form "ERROR > path": a level, then the file that takes the lines. The path
    // is kept as well, because text() opens the same file to read it back.
    explicit TraceToFile(const std::string &path) : path_(path) {
        std::string spec = "ERROR > " + path;
        TRC1_Set(spec.c_str());
    }
    ~TraceToFile() { TRC1_Restore(); }
    // Opens the file afresh on each call, so it gives what has been written up to that moment. The
    // index test calls it while the object still exists, and keeps the text in a string that
    // outlives the scope.
    std::string text() const {
        std::ifstream in(path_);
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
    }

private:
    std::string path_;
};

// Groups are made the way the agent makes them: from a description's "process" element.
std::vector<std::unique_ptr<ProcessQueryClass>> parseProcessDescription(const std::string &xml) {
    return systemtest::groupsOf<ProcessQueryClass>(systemtest::readDescription(xml));
}

// Wraps the metric elements in one process element and hands the caller the single group made from
// it. A function that returns a value cannot use the fatal ASSERT macros, so a wrong count is
// recorded with ADD_FAILURE and nullptr comes back; callers follow with ASSERT_NE before they use
// the group.
std::unique_ptr<ProcessQueryClass> parseGroup(const std::string &metrics, const char *ag = "Process_Test") {
    auto groups = parseProcessDescription(std::string("<agent><process app=\"QT\" ag=\"") + ag +
                                   "\" name=\"Processes\">" + metrics + "</process></agent>");
    if (groups.size() != 1) {
        ADD_FAILURE() << "expected one group, got " << groups.size();
        return nullptr;
    }
    return std::move(groups.front());
}

// One cell as the test reads it.
struct Cell {
    // The kind tells which of the other fields was filled; the rest keep their defaults. A test
    // must therefore read number for the signed kinds and unsignedNumber for RESULT_METRIC_UINT64,
    // since the wrong field reads as 0 whatever the provider reported.
    ResultMetricKind kind = RESULT_METRIC_INT32;
    int64_t number = 0; // signed kinds
    uint64_t unsignedNumber = 0;
    std::string text;
};
using ProcessRow = std::map<std::string, Cell>; // attribute name -> cell

// The current rows of the group, keyed by the value of the attribute "Pid".
std::map<int, ProcessRow> rowsByPid(ProcessQueryClass &group, size_t *rowCount = nullptr) {
    std::map<int, ProcessRow> rows;
    size_t count = 0;
    // The lock is held for the whole walk, because the cursors point into the group's own list.
    // Values are copied into Cells, so the returned map can be used after the release and after
    // later collections.
    group.acquireResultsLock();
    ListCursor cursor = group.getResultInstanceListCursor();
    for (cursor.setToFirst(); cursor.hasMoreElements(); cursor.setToNext()) {
        auto *instance = static_cast<ResultInstance *>(cursor.getCurrentElement());
        // Counted before the look at "Pid", so rowCount is the number of rows the group holds even
        // when a row has no such attribute and is left out of the map.
        ++count;
        ProcessRow row;
        ListCursor cells = instance->getResultMetricList();
        for (cells.setToFirst(); cells.hasMoreElements(); cells.setToNext()) {
            auto *m = static_cast<ResultMetric *>(cells.getCurrentElement());
            Cell c;
            c.kind = m->getValueKind();
            if (m->isString()) c.text = m->getStringValue();
            if (m->isNumber()) c.number = m->getMetricValue();
            if (m->isNumber64()) c.number = m->getMetricValue64();
            if (m->isNumberU64()) c.unsignedNumber = m->getMetricValueU64();
            // Cells are keyed by attribute name, so two attributes that share an index, like
            // "Written" and "WrittenAgain", stay apart as long as their names differ.
            row[m->getPortrexMetricName()] = c;
        }
        // The key is read from the signed field, which works because index 3 is an INT32
        // attribute. Groups passed here need an attribute named "Pid"; without it the map comes
        // back empty while the row count is still right.
        if (row.count("Pid")) rows[static_cast<int>(row["Pid"].number)] = row;
    }
    group.releaseResultsLock();
    if (rowCount) *rowCount = count;
    return rows;
}

// A shell started under another name, blocked reading its standard input until the object goes.
class NamedShell {
public:
    // The words after the command string become the shell's $0, $1 and so on. They do not change
    // what it runs, but they show in its command line, which is what the tests compare. The pipe
    // on standard input is what makes "read line" block.
    NamedShell(const std::string &programPath, std::vector<std::string> args) {
        SpawnOptions o;
        o.argv = {programPath, "-c", "read line"};
        o.argv.insert(o.argv.end(), args.begin(), args.end());
        o.stdinMode = StdioMode::Pipe;
        result_ = ChildProcess::spawn(o);
        // Wait for the exec: the process's name is then the program's file name.
        const std::string name = fs::path(programPath).filename().string().substr(0, 15);
        // Polls about once a millisecond for up to 2000 rounds, opening the file again each time
        // to see the current name. The name was cut to 15 characters above because the kernel
        // keeps no more than that in comm. When the rounds run out the constructor simply goes on.
        for (int i = 0; ok() && i < 2000; ++i) {
            std::ifstream comm("/proc/" + std::to_string(result_.pid) + "/comm");
            std::string line;
            std::getline(comm, line);
            if (line == name) break;
            usleep(1000);
        }
        // Then for the shell to sit in its read: before that the loader may still be mapping
        // libraries, and the sizes the test reads after a collection would be other ones.
        for (int i = 0; ok() && i < 5000; ++i) {
            std::ifstream syscall("/proc/" + std::to_string(result_.pid) + "/syscall");
            long number = -1;
            // The first word of this file is the number of the system call the process is blocked
            // in. While the process is running the word is "running", which does not parse as a
            // number, so the loop tries again.
            if (syscall >> number && number == SYS_read) break;
            usleep(1000);
        }
    }
    // The order matters: closing the pipe gives the shell end of file, its read returns and it
    // exits, and only then can the wait finish. Waiting with the pipe still open would block for
    // good.
    ~NamedShell() {
        if (!ok()) return;
        result_.stdinFd.reset();
        ChildProcess::wait(result_.pid);
    }
    bool ok() const { return result_.ok(); }
    pid_t pid() const { return result_.pid; }
    const std::string &error() const { return result_.errorText; }

private:
    SpawnResult result_;
};


// The "Pid" attribute is what rowsByPid() uses as its key, so each group built on this string can
// be read through that helper.
const std::string kCommonMetrics =
    "<metric name=\"Pid\" index=\"3\" key=\"true\"/>"
    "<metric name=\"Parent\" index=\"4\"/>"
    "<metric name=\"Command\" index=\"2\" type=\"STRING_DATA\"/>";

// ---- the rows against ps ---------------------------------------------------------------------

TEST(ProcessRows, AgreeWithPsForChildrenOfEveryKind) {
#ifdef CDP_THREAD_SANITIZER
    GTEST_SKIP() << "ThreadSanitizer cannot start threads in a child forked from a threaded process; "
                    "the other builds run this test";
#endif
    TempDir dir;
    // The blanks and parentheses are deliberate. The stat file puts the program name between
    // parentheses, so a reader that stops at the first blank or the first ')' would take the wrong
    // fields for this process.
    const std::string oddProgram = dir.path() + "/my (odd) prog";
    // A symbolic link gives the real shell an odd file name, since the process takes its name from
    // the path it was started by.
    fs::create_symlink("/bin/sh", oddProgram);
    NamedShell odd(oddProgram, {"arg with blanks", "(parens)"});
    ASSERT_TRUE(odd.ok()) << odd.error();
    Children children;
    pid_t threaded = children.fork([] { startThreads(24); }); // 25 with the main thread
    pid_t large = children.fork([] {
        // PROT_NONE with MAP_NORESERVE adds 5 GiB to the virtual size without using memory, so the
        // test can have a size beyond 32 bits on a small machine. A failed mapping ends the child,
        // and its row is then missing below.
        if (mmap(nullptr, size_t{5} << 30, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0) ==
            MAP_FAILED)
            _exit(4);
    });
    ASSERT_GT(threaded, 0);
    ASSERT_GT(large, 0);

    auto group = parseGroup(kCommonMetrics + "<metric name=\"Base\" index=\"0\" type=\"STRING_DATA\"/>"
                                             "<metric name=\"Full\" index=\"1\" type=\"STRING_DATA\"/>"
                                             "<metric name=\"Bytes\" index=\"5\"/>"
                                             "<metric name=\"VirtualKB\" index=\"6\" type=\"NUMERIC_64BIT_DATA\"/>"
                                             "<metric name=\"ResidentKB\" index=\"14\" type=\"NUMERIC_64BIT_DATA\"/>"
                                             "<metric name=\"Threads\" index=\"13\" type=\"NUMERIC_64BIT_DATA\"/>");
    ASSERT_NE(group, nullptr);
    const std::vector<pid_t> pids = {odd.pid(), threaded, large};
    // A child's sizes may still move (its new threads touching their stacks, a sanitizer's
    // runtime settling in it): a collection counts only when ps shows the same sizes just
    // before and just after it.
    std::map<int, PsRow> ps;
    // Up to 50 tries, 20 ms apart. If the sizes do not settle, the last collection and the last ps
    // output are used all the same, and the comparisons below decide.
    for (int attempt = 0; attempt < 50; ++attempt) {
        std::map<int, PsRow> before = runPs(pids);
        group->collectData(nullptr);
        ps = runPs(pids);
        bool settled = true;
        for (pid_t pid : pids)
            settled = settled && before.count(pid) && ps.count(pid) && before[pid].vsz == ps[pid].vsz &&
                      before[pid].rss == ps[pid].rss && before[pid].nlwp == ps[pid].nlwp;
        if (settled) break;
        usleep(20000);
    }
    auto rows = rowsByPid(*group);

    // The test process itself must be in the table too; its parent is checked against getppid(),
    // without ps.
    ASSERT_EQ(rows.count(getpid()), 1u);
    EXPECT_EQ(rows[getpid()]["Parent"].number, getppid());
    for (pid_t pid : pids) {
        SCOPED_TRACE("pid " + std::to_string(pid));
        ASSERT_EQ(rows.count(pid), 1u);
        ASSERT_EQ(ps.count(pid), 1u);
        ProcessRow &row = rows[pid];
        const PsRow &p = ps[pid];
        EXPECT_EQ(row["Parent"].number, p.ppid);
        EXPECT_EQ(row["Command"].text, p.args);
        EXPECT_EQ(row["VirtualKB"].unsignedNumber, p.vsz);
        EXPECT_EQ(row["ResidentKB"].unsignedNumber, p.rss);
        EXPECT_EQ(row["Threads"].unsignedNumber, p.nlwp);
        // The size in bytes is reported in 32 bits.
        EXPECT_EQ(row["Bytes"].number, static_cast<int32_t>(static_cast<uint32_t>(p.vsz * 1024)));
    }
    // The arguments are joined with single blanks and no quoting, so the boundaries between them
    // are no longer visible in the text.
    EXPECT_EQ(rows[odd.pid()]["Command"].text, oddProgram + " -c read line arg with blanks (parens)");
    // The full path is the command up to its first blank. For ".../my (odd) prog" that cuts inside
    // the file name and leaves ".../my"; the base name is then the part after the last slash,
    // "my".
    EXPECT_EQ(rows[odd.pid()]["Full"].text, dir.path() + "/my");
    EXPECT_EQ(rows[odd.pid()]["Base"].text, "my");
    EXPECT_EQ(rows[threaded]["Threads"].unsignedNumber, 25u);
    // A lower bound, because the child's own program and libraries come on top of the mapping: 5
    // GiB is 5242880 KB.
    EXPECT_GE(rows[large]["VirtualKB"].unsignedNumber, (uint64_t{5} << 30) / 1024);
    // The same size is reported in two widths. The 5 GiB mapping alone is 5368709120 bytes, which
    // in 32 bits wraps to 1073741824, while the figure in KB keeps its full value in 64 bits.
    EXPECT_EQ(rows[large]["Bytes"].kind, RESULT_METRIC_INT32);
    EXPECT_EQ(rows[large]["VirtualKB"].kind, RESULT_METRIC_UINT64);
}

// ---- CPU percentages -------------------------------------------------------------------------

// CPU time (user and system) the process has used, in clock ticks.
uint64_t cpuTicks(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    std::getline(in, line);
    // The program name, field 2, may itself hold blanks and parentheses, so the split starts after
    // the last ')'. Adding 2 skips that character and the blank behind it, which makes the first
    // word read field 3.
    std::istringstream fields(line.substr(line.rfind(')') + 2));
    std::string field;
    uint64_t utime = 0, stime = 0;
    // Counts the fields as the proc documentation does, from 1: utime is field 14 and stime is
    // field 15. Reading stops there.
    for (int n = 3; n <= 15 && fields >> field; ++n) {
        if (n == 14) utime = std::stoull(field);
        if (n == 15) stime = std::stoull(field);
    }
    return utime + stime;
}

// The ticks a collection can have seen: at least those between the end of the first
// collection and the start of the second, at most those from the start of the first to the
// end of the second.
struct TickBounds {
    uint64_t low, high;
};

TEST(ProcessCpu, BusyLoopIsOneProcessorAndIdleIsNothing) {
    Children children;
    pid_t busy = children.fork([] {}, true);
    pid_t idle = children.fork([] {});
    ASSERT_GT(busy, 0);
    ASSERT_GT(idle, 0);
    const std::string metrics = kCommonMetrics + "<metric name=\"Total\" index=\"8\"/>"
                                                 "<metric name=\"User\" index=\"9\" type=\"NUMERIC_64BIT_DATA\"/>"
                                                 "<metric name=\"System\" index=\"10\"/>";
    auto perProcessor = parseGroup(metrics, "Per_Processor");
    std::unique_ptr<ProcessQueryClass> activeOnly;
    {
        // The limit is read while the group is being made and then kept, so the variable has to be
        // set only around parseGroup(). The checks below still see -5 after the scope has put the
        // environment back.
        ScopedEnv limit("VEV_PROCESS_COUNT_LIMIT", "-5");
        activeOnly = parseGroup(metrics, "Active_Only");
    }
    ASSERT_NE(perProcessor, nullptr);
    ASSERT_NE(activeOnly, nullptr);
    EXPECT_FALSE(activeOnly->getReturnAll());
    EXPECT_EQ(activeOnly->getProcessLimit(), -5);

    // Collections a second apart in real time, exactly one second apart on the rates' clock.
    SteppedClock clock(time(nullptr), 10000);
    // The tick count is read on both sides of each collection, since the moment at which the
    // provider reads the process falls somewhere between the two.
    const uint64_t start1 = cpuTicks(busy);
    perProcessor->collectData(nullptr);
    const uint64_t end1 = cpuTicks(busy);
    activeOnly->collectData(nullptr);
    size_t activeFirst = 0;
    rowsByPid(*activeOnly, &activeFirst);
    EXPECT_EQ(activeFirst, 0u) << "the first collection has no CPU activity to show";
    // The sleep lets the loop really use CPU time, and the step gives the rates an interval of
    // exactly 1. How much longer than a second the sleep took shows in the ticks, not in the
    // divisor.
    std::this_thread::sleep_for(std::chrono::seconds(1));
    clock.advance(1);
    const uint64_t start2 = cpuTicks(busy);
    perProcessor->collectData(nullptr);
    const uint64_t end2 = cpuTicks(busy);
    activeOnly->collectData(nullptr);
    // Worked through: readings of 10 and 12 around the first collection and 110 and 113 around the
    // second give at least 110 - 12 = 98 ticks and at most 113 - 10 = 103.
    const TickBounds ticks{start2 - end1, end2 - start1};

    auto rows = rowsByPid(*perProcessor);
    ASSERT_EQ(rows.count(busy), 1u);
    ASSERT_EQ(rows.count(idle), 1u);
    // Ticks are hundredths of a second: per second, they are the percentage of one processor.
    const int64_t total = rows[busy]["Total"].number;
    EXPECT_GE(total, static_cast<int64_t>(ticks.low));
    EXPECT_LE(total, static_cast<int64_t>(ticks.high));
    // Near one processor whenever the machine gave the loop most of one (a loaded machine may
    // not; the bounds above hold all the same).
    if (ticks.low >= 60) {
        EXPECT_GT(total, 50);
    } else {
        std::cerr << "the busy loop got only " << ticks.low << " to " << ticks.high << " ticks in a second\n";
    }
    // User and system are separate rates of their own, so their sum is allowed to exceed the total
    // by one for rounding.
    EXPECT_LE(rows[busy]["User"].unsignedNumber + static_cast<uint64_t>(rows[busy]["System"].number),
              static_cast<uint64_t>(total) + 1);
    // The loop spends its time in user mode, so at least half of the total has to appear there.
    EXPECT_GE(rows[busy]["User"].unsignedNumber, static_cast<uint64_t>(total) / 2);
    EXPECT_LT(rows[idle]["Total"].number, 5);
    EXPECT_EQ(rows[busy]["Total"].kind, RESULT_METRIC_INT32);
    EXPECT_EQ(rows[busy]["User"].kind, RESULT_METRIC_UINT64);
    EXPECT_EQ(rows[busy]["System"].kind, RESULT_METRIC_INT32);

    // Only the CPU-active processes, whatever their number.
    auto active = rowsByPid(*activeOnly);
    EXPECT_EQ(active.count(busy), 1u);
    EXPECT_EQ(active.count(idle), 0u);
    // A process with a total of 0 does not count as active, so no row of this group may show it.
    for (auto &[pid, row] : active) EXPECT_GT(row["Total"].number, 0) << pid;

    // Percentages of the whole machine: a busy processor is 100 / processors.
    {
        // reset() reads the setting again, and the divisor it stores stays in force after the
        // variable is put back. getNumCpus() is static, so the divisor belongs to the class and
        // not to this one group.
        ScopedEnv whole("VEV_CPU_USAGE_AS_SYSTEM_PERCENT", "FALSE");
        perProcessor->reset();
    }
    const int32_t processors = ProcessQueryClass::getOnlineProcessors();
    EXPECT_EQ(ProcessQueryClass::getNumCpus(), processors);
    std::this_thread::sleep_for(std::chrono::seconds(1));
    clock.advance(1);
    const uint64_t start3 = cpuTicks(busy);
    perProcessor->collectData(nullptr);
    const uint64_t end3 = cpuTicks(busy);
    rows = rowsByPid(*perProcessor);
    ASSERT_EQ(rows.count(busy), 1u);
    // The same kind of bounds for the interval between the second and third collections, divided
    // as the provider does it: with 4 processors, 100 ticks become 25. The samples of the second
    // collection have to survive reset() for this to hold.
    EXPECT_GE(rows[busy]["Total"].number, static_cast<int64_t>((start3 - end2) / processors));
    EXPECT_LE(rows[busy]["Total"].number, static_cast<int64_t>((end3 - start2) / processors));
    // Puts the class-wide divisor back to 1, so that tests that run later in the same process are
    // not affected.
    perProcessor->reset(); // "TRUE" again (the variable is unset)
    EXPECT_EQ(ProcessQueryClass::getNumCpus(), 1);
}

// ---- rates -----------------------------------------------------------------------------------

TEST(ProcessRates, SamplesPerProcessAndName) {
    // The two arguments are separate clocks: the time of day, and the seconds counter that samples
    // are stamped with. The check of getTime() below counts from the second one, 1000.
    SteppedClock clock(1700000000, 1000);
    // No description and no collection here: the test feeds counter values straight into
    // getRateAsPercent(), so each expected result depends only on the steps before it.
    ProcessQueryClass group("QT", "Rates", "Rates");
    struct Step {
        const char *what;
        int32_t pid;
        const char *name;
        uint64_t value;
        time_t advance; // seconds before the step
        int64_t expected;
    };
    // The steps build on each other, so their order matters. 50 ticks in 9 seconds give 5.55, cut
    // to 5. The "same second" step gives 0 but still stores 1150: the next result is (2150 - 1150)
    // / 10 = 100, where the older value 1050 would give 110. A difference too large for a signed
    // 64-bit result is held at INT64_MAX. A counter that went back gives 0 and becomes the new
    // base, so 110 - 10 yields 100.
    const std::vector<Step> steps = {
        {"first sample", 7, "cpuTime", 1000, 0, 0},
        {"nine seconds, 0.5 s of CPU", 7, "cpuTime", 1050, 9, 5},
        {"same second", 7, "cpuTime", 1150, 0, 0},
        {"one processor for ten seconds", 7, "cpuTime", 2150, 10, 100},
        {"two processors", 7, "cpuTime", 2550, 2, 200},
        {"another name of the same process starts afresh", 7, "readIO", 4096, 0, 0},
        {"more than 2 GiB in a second", 7, "readIO", 4096 + (uint64_t{5} << 30), 1, int64_t{5} << 30},
        {"24 GiB over four seconds", 7, "readIO", 4096 + (uint64_t{29} << 30), 4, int64_t{6} << 30},
        {"another process starts afresh", 8, "cpuTime", 5000, 0, 0},
        {"a counter beyond 63 bits", 8, "cpuTime", UINT64_MAX, 1, INT64_MAX},
        {"a counter that went back (pid reused)", 7, "cpuTime", 10, 1, 0},
        {"measured from the younger process's value", 7, "cpuTime", 110, 1, 100},
    };
    for (const Step &s : steps) {
        SCOPED_TRACE(s.what);
        clock.advance(s.advance);
        EXPECT_EQ(group.getRateAsPercent(s.pid, s.name, s.value), s.expected);
    }
    // Records are counted by process, not by sample: processes 7 and 8 make two, although process
    // 7 has samples under two names.
    EXPECT_EQ(group.getPrevCpuResultCount(), 2u);
    PrevResult *sample = group.getPrevCpuResult(7, "readIO");
    ASSERT_NE(sample, nullptr);
    // The readIO sample was last stored at the "24 GiB" step, when the advances add up to 26
    // seconds, giving 1026. The later steps of process 7 touch only cpuTime and must leave this
    // stamp alone.
    EXPECT_EQ(sample->getTime(), 1000 + 9 + 10 + 2 + 1 + 4);
    // Asking for a name without a sample gives null.
    EXPECT_EQ(group.getPrevCpuResult(7, "writeIO"), nullptr);
    // The record carries the process id as its instance name; samples keep their order.
    PrevResultInstance *record = group.getPrevCpuResultInstance(7);
    EXPECT_STREQ(record->getInstanceName(), "7");
    ListCursor cursor = record->getPrevResultListCursor();
    cursor.setToFirst();
    // cpuTime comes first because it was stored first; its later updates did not move it behind
    // readIO.
    EXPECT_STREQ(static_cast<PrevResult *>(cursor.getCurrentElement())->getName(), "cpuTime");
}

// Reads one counter of a process's io file; 0 when it cannot be read.
uint64_t ioCounter(pid_t pid, const std::string &name) {
    std::ifstream io("/proc/" + std::to_string(pid) + "/io");
    std::string key;
    uint64_t value;
    // The file holds one "name: value" pair to a line, and the colon is part of the key, so
    // callers pass "write_bytes:". The whole key is compared, which keeps "cancelled_write_bytes:"
    // from matching.
    while (io >> key >> value)
        if (key == name) return value;
    return 0;
}

// A child that writes to storage between two collections, with a group that asks for the same
// rate twice: the first gets the rate, the second 0 (same process, same second).
TEST(ProcessRates, StorageWritesAndASecondAttributeOfTheSameRate) {
    TempDir dir;
    const std::string file = dir.path() + "/written";
    // Three pipes steer the child: a byte on go lets it start writing, a byte on done says it has
    // finished, and hold keeps it alive until the parent is through. Without hold it could be gone
    // before the second collection and have no row.
    int go[2], done[2], hold[2];
    ASSERT_EQ(pipe2(go, O_CLOEXEC), 0);
    ASSERT_EQ(pipe2(done, O_CLOEXEC), 0);
    ASSERT_EQ(pipe2(hold, O_CLOEXEC), 0);
    pid_t writer = fork();
    if (writer == 0) {
        // The child drops its copies of the parent's ends. If it kept go[1] or hold[1] open, its
        // own reads on those pipes would not see end of file when the parent closes them.
        close(go[1]);
        close(done[0]);
        close(hold[1]);
        char c;
        if (read(go[0], &c, 1) != 1) _exit(5);
        int fd = open(file.c_str(), O_WRONLY | O_CREAT, 0600);
        // Static, so that the 1 MiB block is not placed on the stack. Eight of them make the 8 MiB
        // the test looks for afterwards.
        static char block[1 << 20];
        memset(block, 'x', sizeof block);
        for (int i = 0; i < 8; ++i)
            if (write(fd, block, sizeof block) != static_cast<ssize_t>(sizeof block)) _exit(6);
        fsync(fd);
        close(fd);
        // Sent only after fsync and close, so the parent reads the counter when the child has no
        // more writing to do.
        if (write(done[1], &c, 1) != 1) _exit(7);
        if (read(hold[0], &c, 1) < 0) _exit(8); // until the test is done
        _exit(0);
    }
    close(go[0]);
    // With the parent's copy of this end closed, a child that fails early makes the read of done
    // return 0 and the assertion fail, where it would otherwise hang.
    close(done[1]);
    close(hold[0]);
    ASSERT_GT(writer, 0);
    // Cleans up however the test leaves, including a failed ASSERT or the skip below, both of
    // which return from the function. The kill comes before waitpid so that the wait cannot hang
    // on a child that is still blocked.
    struct Reap {
        pid_t pid;
        int fds[3];
        ~Reap() {
            for (int fd : fds) close(fd);
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
        }
    } reap{writer, {go[1], done[0], hold[1]}};

    auto group = parseGroup(kCommonMetrics + "<metric name=\"Written\" index=\"22\" type=\"NUMERIC_64BIT_DATA\"/>"
                                             "<metric name=\"WrittenAgain\" index=\"22\" type=\"NUMERIC_64BIT_DATA\"/>"
                                             "<metric name=\"AllIO\" index=\"11\" type=\"NUMERIC_64BIT_DATA\"/>");
    ASSERT_NE(group, nullptr);
    SteppedClock clock(1700000000, 5000);
    group->collectData(nullptr);
    auto first = rowsByPid(*group);
    ASSERT_EQ(first.count(writer), 1u);
    EXPECT_EQ(first[writer]["Written"].unsignedNumber, 0u);
    // The child is still blocked on go, so its counter has not moved since the collection above,
    // and the difference taken later is what the provider should see.
    const uint64_t before = ioCounter(writer, "write_bytes:");

    char c = 'w';
    ASSERT_EQ(write(go[1], &c, 1), 1);
    ASSERT_EQ(read(done[0], &c, 1), 1);
    const uint64_t written = ioCounter(writer, "write_bytes:") - before;
    // 8 << 20 is 8388608, the size of the eight blocks. A smaller count means the kernel did not
    // charge the writes to the process, and there is no rate to check.
    if (written < (8u << 20)) GTEST_SKIP() << "this file system does not account storage writes";

    clock.advance(2);
    group->collectData(nullptr);
    auto second = rowsByPid(*group);
    ASSERT_EQ(second.count(writer), 1u);
    // Two seconds on the stepped clock: 8388608 bytes written would be reported as 4194304 a
    // second.
    EXPECT_EQ(second[writer]["Written"].unsignedNumber, written / 2);
    EXPECT_EQ(second[writer]["WrittenAgain"].unsignedNumber, 0u);
    // Not 0 like "WrittenAgain", although it comes later in the same collection: this index keeps
    // a sample under a name of its own. It is a lower bound because the rate may include other
    // I/O.
    EXPECT_GE(second[writer]["AllIO"].unsignedNumber, written / 2);
}

// ---- processes that come and go --------------------------------------------------------------

TEST(ProcessSamples, AProcessThatEndsBetweenCollectionsLosesItsRowAndSamples) {
    Children children;
    pid_t leaving = children.fork([] {});
    pid_t staying = children.fork([] {});
    ASSERT_GT(leaving, 0);
    ASSERT_GT(staying, 0);
    // The CPU attribute is there so that collections take samples; the test then follows them
    // through the group's record count.
    auto group = parseGroup(kCommonMetrics + "<metric name=\"Total\" index=\"8\"/>");
    ASSERT_NE(group, nullptr);
    SteppedClock clock(1700000000, 100);
    group->collectData(nullptr);
    size_t firstCount = 0;
    auto first = rowsByPid(*group, &firstCount);
    EXPECT_EQ(first.count(leaving), 1u);
    // One record for each row, the departing process included.
    EXPECT_EQ(group->getPrevCpuResultCount(), firstCount);

    children.end(leaving);
    clock.advance(10);
    group->collectData(nullptr);
    size_t secondCount = 0;
    auto second = rowsByPid(*group, &secondCount);
    EXPECT_EQ(second.count(leaving), 0u);
    EXPECT_EQ(second.count(staying), 1u);
    // Only the processes of the last collection keep samples.
    EXPECT_EQ(group->getPrevCpuResultCount(), secondCount);
    // Stamped 100 + 10, so the surviving process got a new sample in the second collection and did
    // not just keep its old one.
    EXPECT_EQ(group->getPrevCpuResult(staying, "systemTime")->getTime(), 110);
}

// ---- the settings ----------------------------------------------------------------------------

TEST(ProcessSettings, CountLimit) {
    struct Case {
        const char *what;
        const char *limit; // null: unset
        bool withTotal;    // the group has an index-8 attribute
        bool returnAll;
        int32_t processLimit;
        bool rowsAtFirstCollection;
        PERF_OBJECT_ERROR_CODE error;
    };
    // The text is read as a leading number: blanks and a sign are accepted, "+7x" gives 7, text
    // without digits gives 0 and 99999999999 is held at INT32_MAX. Only an unset variable or the
    // exact word NO_LIMIT returns all processes. The limits 1 and 7 expect the machine to run more
    // processes than that.
    const std::vector<Case> cases = {
        {"unset", nullptr, true, true, -1, true, OBJECT_ACTIVE},
        {"NO_LIMIT", "NO_LIMIT", true, true, -1, true, OBJECT_ACTIVE},
        {"0 turns collection off", "0", true, false, 0, false, NO_INSTANCES_RETURNED},
        {"no_limit in lower case reads as 0", "no_limit", true, false, 0, false, NO_INSTANCES_RETURNED},
        {"text without a number", "many", false, false, 0, false, NO_INSTANCES_RETURNED},
        {"above the process count: every process", "100000000", true, false, 100000000, true, OBJECT_ACTIVE},
        {"not above the process count: the CPU-active ones", "1", true, false, 1, false, OBJECT_ACTIVE},
        {"negative: the CPU-active ones", "-5", true, false, -5, false, OBJECT_ACTIVE},
        {"without a CPU attribute every process counts as active", "1", false, false, 1, true, OBJECT_ACTIVE},
        {"leading blanks and a sign", "  +7x", true, false, 7, false, OBJECT_ACTIVE},
        {"beyond 32 bits", "99999999999", true, false, INT32_MAX, true, OBJECT_ACTIVE},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // Has to stand before parseGroup(), which reads the limit. A null value stands for an
        // unset variable.
        ScopedEnv limit("VEV_PROCESS_COUNT_LIMIT", c.limit);
        std::string metrics = kCommonMetrics;
        if (c.withTotal) metrics += "<metric name=\"Total\" index=\"8\"/>";
        auto group = parseGroup(metrics);
        ASSERT_NE(group, nullptr);
        EXPECT_EQ(group->getReturnAll(), c.returnAll);
        EXPECT_EQ(group->getProcessLimit(), c.processLimit);
        group->collectData(nullptr);
        size_t count = 0;
        auto rows = rowsByPid(*group, &count);
        // A first collection has no earlier sample, so CPU percentages are 0 and a group
        // restricted to active processes shows no rows. Without a CPU attribute there is nothing
        // to judge by, and the processes are kept.
        EXPECT_EQ(count > 0, c.rowsAtFirstCollection);
        if (c.rowsAtFirstCollection) {
            EXPECT_EQ(rows.count(getpid()), 1u);
        }
        // Having no rows is not an error in itself: when no process was active the code is still
        // OBJECT_ACTIVE. Only a limit of 0, which turns collection off, gives
        // NO_INSTANCES_RETURNED.
        EXPECT_EQ(group->getPerfErrorCode(), c.error);
        // No snapshot is taken without collection, so no samples either.
        if (c.processLimit == 0 && !c.returnAll) {
            EXPECT_EQ(group->getPrevCpuResultCount(), 0u);
        }
    }
}

TEST(ProcessSettings, RowsAfterACollectionThatWasOffClearTheError) {
    auto group = parseGroup(kCommonMetrics);
    ASSERT_NE(group, nullptr);
    {
        ScopedEnv limit("VEV_PROCESS_COUNT_LIMIT", "0");
        // Changes the limit of a group that already exists: reset() reads the variable again. The
        // scope then puts the environment back, but the group keeps 0 until its next reset().
        group->reset();
    }
    group->collectData(nullptr);
    EXPECT_EQ(group->getPerfErrorCode(), NO_INSTANCES_RETURNED);
    EXPECT_EQ(group->getResultInstanceCount(), 0);
    group->reset(); // back to every process
    // reset() changes the settings only. The error of the last collection stays until another
    // collection has run, which the checks below then show.
    EXPECT_EQ(group->getPerfErrorCode(), NO_INSTANCES_RETURNED);
    group->collectData(nullptr);
    EXPECT_GT(group->getResultInstanceCount(), 0);
    EXPECT_EQ(group->getPerfErrorCode(), OBJECT_ACTIVE);
    EXPECT_EQ(group->getPerfObjectStatus(), PERF_OBJECT_ACTIVE);
}

TEST(ProcessSettings, CpuDivisor) {
    struct Case {
        const char *value;
        int32_t numcpus;
    };
    const int32_t processors = ProcessQueryClass::getOnlineProcessors();
    EXPECT_GE(processors, 1);
    // The divisor is 1 for an unset variable and for "TRUE" in capitals. Anything else counts as a
    // request for the processor count, including "true" and a variable that is set but empty.
    const std::vector<Case> cases = {
        {nullptr, 1}, {"TRUE", 1}, {"true", processors}, {"FALSE", processors}, {"", processors},
    };
    ProcessQueryClass group("QT", "Divisor", "Divisor");
    for (const Case &c : cases) {
        SCOPED_TRACE(c.value ? c.value : "unset");
        ScopedEnv env("VEV_CPU_USAGE_AS_SYSTEM_PERCENT", c.value);
        group.reset();
        EXPECT_EQ(ProcessQueryClass::getNumCpus(), c.numcpus);
    }
    // The divisor is shared by the class, so it is put back for the tests that follow.
    group.reset();
    EXPECT_EQ(ProcessQueryClass::getNumCpus(), 1);
}

TEST(ProcessSettings, PropertyNamesAreTheBasesAndBothSettingsOnce) {
    ProcessQueryClass group("QT", "Names", "Names");
    List *names = group.getPropertyNames();
    ASSERT_NE(names, nullptr);
    // The second call must return the same list; were the names added again on each call, the
    // count at the end would find the limit's name twice.
    EXPECT_EQ(group.getPropertyNames(), names);
    std::vector<std::string> texts;
    for (int i = 0; i < names->getCount(); ++i) texts.emplace_back(static_cast<const char *>(names->get(i)));
    ASSERT_GE(texts.size(), 2u);
    // The two settings of this class come last, behind the names of its base classes, whose number
    // is left open.
    EXPECT_EQ(texts[texts.size() - 2], "VEV_PROCESS_COUNT_LIMIT");
    EXPECT_EQ(texts[texts.size() - 1], "VEV_CPU_USAGE_AS_SYSTEM_PERCENT");
    EXPECT_EQ(std::count(texts.begin(), texts.end(), "VEV_PROCESS_COUNT_LIMIT"), 1);
}

// ---- the index table -------------------------------------------------------------------------

TEST(ProcessIndexes, EveryIndexOfTheTable) {
    TempDir dir;
    NamedShell shell("/bin/sh", {"one", "two"});
    ASSERT_TRUE(shell.ok()) << shell.error();
    struct Case {
        int index;
        const char *type; // the attribute's type attribute, or null
        ResultMetricKind kind;
    };
    // The expected kind belongs to the index: 6 is unsigned 64-bit here without a type attribute,
    // and 8 is 32-bit. Indexes 30 and -1 are not in the provider's table but still yield a cell, a
    // string for the one and a number for the other.
    const std::vector<Case> cases = {
        {0, "STRING_DATA", RESULT_METRIC_STRING},  {1, "STRING_DATA", RESULT_METRIC_STRING},
        {2, "STRING_DATA", RESULT_METRIC_STRING},  {3, nullptr, RESULT_METRIC_INT32},
        {4, nullptr, RESULT_METRIC_INT32},         {5, nullptr, RESULT_METRIC_INT32},
        {6, nullptr, RESULT_METRIC_UINT64},        {7, nullptr, RESULT_METRIC_UINT64},
        {8, nullptr, RESULT_METRIC_INT32},         {9, nullptr, RESULT_METRIC_UINT64},
        {10, nullptr, RESULT_METRIC_INT32},        {11, nullptr, RESULT_METRIC_UINT64},
        {12, nullptr, RESULT_METRIC_UINT64},       {13, nullptr, RESULT_METRIC_UINT64},
        {14, nullptr, RESULT_METRIC_UINT64},       {15, nullptr, RESULT_METRIC_UINT64},
        {16, nullptr, RESULT_METRIC_INT32},        {19, "STRING_DATA", RESULT_METRIC_STRING},
        {20, nullptr, RESULT_METRIC_UINT64},       {21, nullptr, RESULT_METRIC_UINT64},
        {22, nullptr, RESULT_METRIC_UINT64},       {23, "STRING_DATA", RESULT_METRIC_STRING},
        {24, nullptr, RESULT_METRIC_UINT64},       {25, "STRING_DATA", RESULT_METRIC_STRING},
        {26, "STRING_DATA", RESULT_METRIC_STRING}, {27, nullptr, RESULT_METRIC_INT32},
        {29, "STRING_DATA", RESULT_METRIC_STRING}, {30, "STRING_DATA", RESULT_METRIC_STRING},
        {-1, nullptr, RESULT_METRIC_INT32},
    };
    std::string metrics = "<metric name=\"Pid\" index=\"3\" key=\"true\"/>";
    // Names each attribute after its index and whether it has a type, so index 0 becomes "I0s" and
    // index -1 becomes "I-1n". The checks below look the cells up by these names.
    auto nameOf = [](const Case &c) { return "I" + std::to_string(c.index) + (c.type ? "s" : "n"); };
    for (const Case &c : cases)
        metrics += "<metric name=\"" + nameOf(c) + "\" index=\"" + std::to_string(c.index) + "\"" +
                   (c.type ? std::string(" type=\"") + c.type + "\"" : std::string()) + "/>";
    // An attribute without an index is known to the group but produces no cell, which is why the
    // two counts below differ.
    metrics += "<metric name=\"NoIndex\"/>";
    auto group = parseGroup(metrics);
    ASSERT_NE(group, nullptr);
    // The 29 cases and "Pid" make 30 expected cells; "NoIndex" brings the number of attributes to
    // 31.
    EXPECT_EQ(group->getExpectedCellCount(), static_cast<int32_t>(cases.size()) + 1);
    EXPECT_EQ(group->getMetricCount(), static_cast<int>(cases.size()) + 2);

    SteppedClock clock(1709647629, 700); // 5 March 2024, 14:07:09 UTC
    std::map<int, ProcessRow> rows;
    std::string trace;
    {
        TraceToFile traced(dir.path() + "/trace.log");
        group->collectData(nullptr);
        rows = rowsByPid(*group);
        // Read inside the scope, while the trace still goes to this file.
        trace = traced.text();
    }
    ASSERT_EQ(rows.count(shell.pid()), 1u);
    ProcessRow &row = rows[shell.pid()];
    EXPECT_EQ(row.size(), cases.size() + 1); // no cell for the attribute without an index
    for (const Case &c : cases) {
        SCOPED_TRACE(nameOf(c));
        ASSERT_EQ(row.count(nameOf(c)), 1u);
        EXPECT_EQ(row[nameOf(c)].kind, c.kind);
    }

    // What the test reads itself from /proc.
    std::map<std::string, uint64_t> status;
    {
        std::ifstream in("/proc/" + std::to_string(shell.pid()) + "/status");
        std::string line;
        while (std::getline(in, line)) {
            std::istringstream fields(line);
            std::string key;
            uint64_t value;
            // Only lines whose second word is a number are kept, so "Name:" and its text are
            // passed over. The keys keep their colon, as in "VmSize:". Reading after the
            // collection works because the shell sits blocked and its sizes stay put.
            if (fields >> key >> value) status[key] = value;
        }
    }
    uint64_t programPages = 0;
    // The first number in statm is the total program size in pages, which is what index 7 reports.
    std::ifstream("/proc/" + std::to_string(shell.pid()) + "/statm") >> programPages;

    EXPECT_EQ(row["I0s"].text, "sh");
    EXPECT_EQ(row["I1s"].text, "/bin/sh");
    EXPECT_EQ(row["I2s"].text, "/bin/sh -c read line one two");
    EXPECT_EQ(row["I3n"].number, shell.pid());
    EXPECT_EQ(row["I4n"].number, getpid());
    EXPECT_EQ(row["I5n"].number, static_cast<int32_t>(static_cast<uint32_t>(status["VmSize:"] * 1024)));
    EXPECT_EQ(row["I6n"].unsignedNumber, status["VmSize:"]);
    EXPECT_EQ(row["I7n"].unsignedNumber, programPages);
    // First collection: every percentage and rate is 0.
    for (const char *name : {"I8n", "I10n", "I27n", "I16n", "I-1n"}) EXPECT_EQ(row[name].number, 0) << name;
    for (const char *name : {"I9n", "I11n", "I12n", "I15n", "I20n", "I21n", "I22n"})
        EXPECT_EQ(row[name].unsignedNumber, 0u) << name;
    // The shell has one thread.
    EXPECT_EQ(row["I13n"].unsignedNumber, 1u);
    EXPECT_EQ(row["I14n"].unsignedNumber, status["VmRSS:"]);
    EXPECT_EQ(row["I19s"].text, "NOT_COLLECTED");
    EXPECT_EQ(row["I30s"].text, "NOT_COLLECTED");
    EXPECT_EQ(row["I26s"].text, "NOT_AVAILABLE");
    EXPECT_EQ(row["I29s"].text, "NOT_AVAILABLE");
    // A child started just now.
    const uint64_t age = row["I24n"].unsignedNumber;
    // The shell was started moments before, but a second may turn over in between, so the exact
    // age is not fixed here.
    EXPECT_LE(age, 2u);
    char elapsed[16];
    // The expected texts are made from the age the provider reported. They therefore match
    // whichever second the collection fell in, and they prove that indexes 23, 24 and 25 describe
    // the same moment.
    ProcessQueryClass::formatElapsed(static_cast<int32_t>(age), elapsed, sizeof elapsed);
    EXPECT_EQ(row["I23s"].text, elapsed);
    char start[40];
    ProcessQueryClass::formatStartTime(1709647629 - static_cast<time_t>(age), start, sizeof start);
    EXPECT_EQ(row["I25s"].text, start);
    // One digit for the century, two each for year, month, day, hour, minute and second, and three
    // for milliseconds: 1 + 12 + 3 = 16.
    EXPECT_EQ(row["I25s"].text.size(), 16u);

    // The lines written at every row, whatever the trace level.
    EXPECT_NE(trace.find("Setting FD Count to 0!!!!!!!"), std::string::npos);
    EXPECT_NE(trace.find("Setting private bytes to 0!!!!!!!"), std::string::npos);
    // An unknown index is reported in the trace and still fills its cell: "I30s" reads
    // NOT_COLLECTED and "I-1n" reads 0, as checked above.
    EXPECT_NE(trace.find("Process metric I30s, index 30 does not exist"), std::string::npos);
    EXPECT_NE(trace.find("Process metric I-1n, index -1 does not exist"), std::string::npos);
}

TEST(ProcessIndexes, TimeTexts) {
    struct ElapsedCase {
        int32_t seconds;
        const char *text;
    };
    // Days are padded to three places and the other parts to two, which makes 12 characters. From
    // 1000 days on the text grows and is cut at 12: INT32_MAX seconds are 24855 days, 3:14:07, and
    // the seconds fall off the end.
    const std::vector<ElapsedCase> elapsed = {
        {0, "  0d 0: 0: 0"},
        {86400 + 2 * 3600 + 3 * 60 + 4, "  1d 2: 3: 4"},
        {59 * 60 + 59, "  0d 0:59:59"},
        {999 * 86400 + 23 * 3600 + 59 * 60 + 59, "999d23:59:59"},
        {1234 * 86400 + 5 * 3600 + 6 * 60 + 7, "1234d 5: 6: "}, // 13 characters: the seconds are lost
        {INT32_MAX, "24855d 3:14:"},
    };
    for (const ElapsedCase &c : elapsed) {
        char text[16];
        ProcessQueryClass::formatElapsed(c.seconds, text, sizeof text);
        EXPECT_STREQ(text, c.text) << c.seconds;
        // The limit is 12 characters even though the buffer has room for 15 and the terminator.
        EXPECT_EQ(strlen(text), 12u);
    }
    struct StartCase {
        time_t time;
        const char *text;
    };
    // The first digit is 0 for the years 1900 to 1999 and 1 for those from 2000, so 1999 begins
    // "099" and 2024 begins "124". The last three digits are 0 because the time is in whole
    // seconds.
    const std::vector<StartCase> starts = {
        {1709647629, "1240305140709000"}, // 5 March 2024 14:07:09
        {946684799, "0991231235959000"},  // 31 December 1999 23:59:59
        {0, "0700101000000000"},
    };
    {
        // The text is in local time, so the zone is fixed to UTC to make the expected strings hold
        // on any machine. tzset() makes the C library take up the change.
        ScopedEnv tz("TZ", "UTC0");
        tzset();
        for (const StartCase &c : starts) {
            char text[40];
            ProcessQueryClass::formatStartTime(c.time, text, sizeof text);
            EXPECT_STREQ(text, c.text) << c.time;
        }
    }
    // Runs after the scope has restored TZ, so that the C library goes back to the machine's own
    // zone for later tests.
    tzset();
}

// ---- the description element -----------------------------------------------------------------

TEST(ProcessElement, GroupsFromTheDescription) {
    // The index "7x" is read as 7. The unknown elements "note" and "other" are passed over, a
    // missing name is replaced by the attribute group, and a process element without an attribute
    // group makes no group, so three elements give two groups.
    auto groups = parseProcessDescription(
        "<agent>"
        "<process app=\"QT\" ag=\"First\" name=\"First processes\">"
        "<metric name=\"Pid\" index=\"3\" key=\"true\"/><metric name=\"Odd\" index=\"7x\"/>"
        "<metric name=\"Plain\"/><note/><metric name=\"Derived\" index=\"3\" formula=\"1\"/>"
        "</process>"
        "<process app=\"QT\" ag=\"NoName\"><metric name=\"Pid\" index=\"3\"/></process>"
        "<process app=\"QT\" name=\"no group\"><metric name=\"Pid\" index=\"3\"/></process>"
        "<other ag=\"x\"/>"
        "</agent>");
    ASSERT_EQ(groups.size(), 2u);
    ProcessQueryClass &first = *groups[0];
    EXPECT_STREQ(first.getAttributeGroup(), "First");
    EXPECT_STREQ(first.getApplicationName(), "QT");
    EXPECT_STREQ(first.getPerfObjectName(), "First processes");
    EXPECT_EQ(first.getObjectType(), VY_PROCESS);
    // "Pid" and "Odd" have an index and so give cells. "Plain" has none and adds only to the
    // number of attributes, and "Derived" adds to neither because it has a formula.
    EXPECT_EQ(first.getExpectedCellCount(), 2);
    EXPECT_EQ(first.getMetricCount(), 3); // the derived one is not collected
    auto *odd = dynamic_cast<ProcessQueryMetric *>(first.getMetricObject("Odd"));
    ASSERT_NE(odd, nullptr);
    EXPECT_EQ(odd->getIndex(), 7);
    EXPECT_STREQ(odd->getName(), "Odd");
    // An attribute without an index is not a ProcessQueryMetric, so the cast gives null. This is
    // how the group tells it from those it fills.
    EXPECT_EQ(dynamic_cast<ProcessQueryMetric *>(first.getMetricObject("Plain")), nullptr);
    EXPECT_STREQ(groups[1]->getPerfObjectName(), "NoName");
    EXPECT_EQ(groups[1]->getExpectedCellCount(), 1);
}

TEST(ProcessElement, SubnodeCopyCollectsWithItsOwnSamples) {
    auto master = parseGroup(kCommonMetrics + "<metric name=\"Total\" index=\"8\"/>");
    ASSERT_NE(master, nullptr);
    // The master collects first so that it has samples; otherwise the check that the copy starts
    // with none would prove nothing.
    master->collectData(nullptr);
    ASSERT_GT(master->getPrevCpuResultCount(), 0u);
    // subnodeCopy() hands over a raw pointer that the caller must delete, so it goes straight into
    // a unique_ptr. The cast below borrows from it.
    std::unique_ptr<VYClientClass> copy(master->subnodeCopy("QT:node1:SUB", nullptr));
    auto *subnode = dynamic_cast<ProcessQueryClass *>(copy.get());
    ASSERT_NE(subnode, nullptr);
    EXPECT_STREQ(subnode->getSubnodeKey(), "QT:node1:SUB");
    EXPECT_STREQ(subnode->getPerfObjectName(), "Processes");
    EXPECT_EQ(subnode->getExpectedCellCount(), master->getExpectedCellCount());
    EXPECT_EQ(subnode->getMetricCount(), master->getMetricCount());
    EXPECT_EQ(subnode->getPrevCpuResultCount(), 0u);
    subnode->collectData(nullptr);
    auto rows = rowsByPid(*subnode);
    EXPECT_EQ(rows.count(getpid()), 1u);
    EXPECT_GT(subnode->getPrevCpuResultCount(), 0u);
}

} // namespace

// A collection reads for each process only the files its attributes need: stat and cmdline
// give all but the resident size, from statm, and the storage counters, from io; status is
// never needed.
TEST(ProcessIndexes, TheFilesEachAttributeNeeds) {
    // The string lists the indexes of one group, and the flags say which extra files that group
    // needs. Index 7, the size in pages, needs no statm, since the sizes behind 5, 6 and 7 can be
    // had from stat. When indexes are mixed, one that needs a file is enough, as 14 is in "3 6 13
    // 14 2 8".
    const struct {
        const char *indexes;
        bool statm, io;
    } cases[] = {
        {"", false, false},  {"0 1 2 3 4 8 9 10 12 13 23 24 25 26", false, false},
        {"5", false, false}, {"6", false, false},
        {"7", false, false}, {"14", true, false},
        {"11", false, true}, {"21", false, true},
        {"22", false, true}, {"3 6 13 14 2 8", true, false},
        {"6 22", false, true},
    };
    for (const auto &c : cases) {
        // Present in each case, so the empty list still describes a group with an attribute, and
        // an attribute without an index is shown to ask for no file.
        std::string metrics = "<metric name=\"NoIndex\"/>";
        std::istringstream indexes(c.indexes);
        // Type attributes are left out even for the text indexes, because the choice of files
        // depends on the index alone.
        for (std::string index; indexes >> index;)
            metrics += "<metric name=\"I" + index + "\" index=\"" + index + "\"/>";
        auto group = parseGroup(metrics);
        ASSERT_NE(group, nullptr);
        // Worked out from the group's attributes; no collection is run here.
        const ProcList::Files files = group->filesForColumns();
        EXPECT_EQ(files.statm, c.statm) << c.indexes;
        EXPECT_EQ(files.io, c.io) << c.indexes;
        EXPECT_FALSE(files.status) << c.indexes;
    }
}
