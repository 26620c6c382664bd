// The process table reader, over fixture /proc trees made in a temporary folder and over the
// real /proc with child processes of this test, compared with what ps reports.
#include "proclist.h"

#include "childprocess.h"

#include "ps_helper.h"
#include "systemtest.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <pthread.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace fs = std::filesystem;

namespace {

// ---- fixture trees ---------------------------------------------------------------------------

// A temporary folder laid out like /proc, removed with the object.
using FixtureTree = systemtest::TempDir;

// A stat line of the current layout (52 fields) whose numeric field N holds 1000 + N, so that
// every field shows where it landed.  Fields may be replaced by number, and the line cut.
std::string statLine(int pid, const std::string &comm, std::map<int, std::string> set = {},
                     int fields = 52) {
    // The name goes between the parentheses unescaped, so a test can put blanks, a closing
    // parenthesis or a newline in it and shift where a naive reader would find the fields.
    std::string line = std::to_string(pid) + " (" + comm + ")";
    for (int n = 3; n <= fields; ++n) {
        // Field 3 is the state letter and the rest are numbers, so field 14 (utime) reads 1014
        // unless replaced. The loop starts at 3 because the pid and the name are fields 1 and 2.
        std::string value = n == 3 ? "S" : std::to_string(1000 + n);
        // A replacement numbered past the cut is never reached, so it has no effect.
        if (auto it = set.find(n); it != set.end()) value = it->second;
        line += " " + value;
    }
    return line + "\n";
}

// A status file of the current kernel's layout.
std::string modernStatus(int pid, const std::string &name, const std::string &groups = "0 4 24") {
    std::string p = std::to_string(pid);
    // The values differ on purpose from those of the other files: 7 threads here against 1020 in
    // stat, parent 1 against 1004, VmSize 9001 against stat's 1023. A test can thus tell which
    // file a record's value came from. The Groups line comes before the sizes and the thread
    // count, so a reader that loses its place in a long one would miss them.
    return "Name:\t" + name + "\nUmask:\t0022\nState:\tS (sleeping)\nTgid:\t" + p + "\nNgid:\t0\nPid:\t" + p +
           "\nPPid:\t1\nTracerPid:\t0\nUid:\t0\t0\t0\t0\nGid:\t0\t0\t0\t0\nFDSize:\t256\nGroups:\t" + groups +
           "\nNStgid:\t" + p + "\nNSpid:\t" + p + "\nNSpgid:\t" + p + "\nNSsid:\t" + p +
           "\nKthread:\t0\nVmPeak:\t   10000 kB\nVmSize:\t    9001 kB\nVmLck:\t       2 kB\nVmPin:\t       0 kB\n"
           "VmHWM:\t    1760 kB\nVmRSS:\t    1761 kB\nRssAnon:\t     112 kB\nRssFile:\t    1648 kB\n"
           "RssShmem:\t       0 kB\nVmData:\t     360 kB\nVmStk:\t     132 kB\nVmExe:\t      20 kB\n"
           "VmLib:\t    1528 kB\nVmPTE:\t      52 kB\nVmSwap:\t       0 kB\nHugetlbPages:\t       0 kB\n"
           "CoreDumping:\t0\nTHP_enabled:\t1\nuntag_mask:\t0xffffffffffffffff\nThreads:\t7\nSigQ:\t0/96347\n"
           "SigPnd:\t0000000000000000\nCpus_allowed_list:\t0-7\nvoluntary_ctxt_switches:\t3\n";
}

// The status layout of 2.6 kernels.
std::string oldStatus(int pid, const std::string &name) {
    std::string p = std::to_string(pid);
    // The sizes and the thread count equal those of modernStatus, so one set of expected numbers
    // serves both layouts, while lines such as Umask, Ngid and the NS ids are absent.
    return "Name:\t" + name + "\nState:\tS (sleeping)\nTgid:\t" + p + "\nPid:\t" + p +
           "\nPPid:\t1\nTracerPid:\t0\nUid:\t0\t0\t0\t0\nGid:\t0\t0\t0\t0\nFDSize:\t32\nGroups:\t0\n"
           "VmPeak:\t   10000 kB\nVmSize:\t    9001 kB\nVmLck:\t       2 kB\nVmHWM:\t    1760 kB\n"
           "VmRSS:\t    1761 kB\nVmData:\t     360 kB\nVmStk:\t     132 kB\nVmExe:\t      20 kB\n"
           "VmLib:\t    1528 kB\nVmPTE:\t      52 kB\nThreads:\t7\n";
}

// A kernel thread of the current layout: no memory lines, one thread.
std::string kernelThreadStatus(int pid, const std::string &name, bool withThreads) {
    std::string p = std::to_string(pid);
    std::string s = "Name:\t" + name + "\nUmask:\t0000\nState:\tI (idle)\nTgid:\t" + p + "\nNgid:\t0\nPid:\t" + p +
                    "\nPPid:\t2\nTracerPid:\t0\nUid:\t0\t0\t0\t0\nGid:\t0\t0\t0\t0\nFDSize:\t64\nGroups:\t \n"
                    "NStgid:\t" + p + "\nNSpid:\t" + p + "\nNSpgid:\t0\nNSsid:\t0\nKthread:\t1\n";
    // Without this line the thread count cannot be known from status, and the tests expect -1 for
    // it.
    if (withThreads) s += "Threads:\t1\n";
    return s + "SigQ:\t1/96347\nSigPnd:\t0000000000000000\n";
}

// The read and write counts are non-zero, so a record that shows 0 for them proves that io was not
// read or could not be read.
const std::string kIo = "rchar: 6976\nwchar: 12\nsyscr: 10\nsyscw: 3\nread_bytes: 4096\nwrite_bytes: 8192\n"
                        "cancelled_write_bytes: 77\n";

// One well-formed process directory; the texts given replace the defaults.
struct ProcFiles {
    // An empty stat, status or cmdline means "use the default for this pid", filled in by
    // writeProcess, since those depend on the pid or hold NUL bytes. A test that wants a file to
    // be really empty must write it after writeProcess. The member order matters too, because one
    // test sets stat and statm by position.
    std::string stat = {}, statm = "765 436 408 5 0 123 0\n", status = {}, io = kIo, cmdline = {};
};

void writeProcess(const FixtureTree &tree, int pid, ProcFiles f) {
    std::string dir = std::to_string(pid) + "/";
    if (f.stat.empty()) f.stat = statLine(pid, "prog");
    if (f.status.empty()) f.status = modernStatus(pid, "prog");
    // The length is given because the text holds NULs: 13 characters of path, a NUL, 2 of "-x" and
    // a final NUL make 17 bytes. Built from the bare literal, the string would stop at the first
    // NUL.
    if (f.cmdline.empty()) f.cmdline = std::string("/usr/bin/prog\0-x\0", 17);
    tree.write(dir + "stat", f.stat);
    tree.write(dir + "statm", f.statm);
    tree.write(dir + "status", f.status);
    tree.write(dir + "io", f.io);
    tree.write(dir + "cmdline", f.cmdline);
}

// Copies the records into a map ordered by pid, so a test can look them up and compare them
// whatever the order of the walk. The cursor is put back first, so an earlier walk does not
// matter, and it stands at the end afterwards.
std::map<int, procstat> byPid(ProcList &list) {
    std::map<int, procstat> out;
    list.resetCursor();
    while (procstat *p = list.getNextEntry()) out[p->pid] = *p;
    return out;
}

std::string commandLineOf(procstat &record) {
    // getCommandLine is given no length, so the buffer must hold the longest text the tests expect
    // from it: 32767 characters and the final NUL.
    std::vector<char> buffer(32768);
    char *text = getCommandLine(&record, buffer.data());
    // A null result becomes a text of its own, so that "no command line" cannot be confused with
    // an empty one and is never passed to std::string.
    return text ? std::string(text) : std::string("(null)");
}

// ---- stat ------------------------------------------------------------------------------------

TEST(ProcListStat, FieldsAreTakenAfterTheLastParenthesisAndLaterFieldsNeverReplaceTimes) {
    struct Case {
        const char *what;
        std::string stat;
        bool kept;
        int32_t processor;
    };
    // The pid of a case is 101 plus its position, and the pid inside each stat text must match it,
    // so a new case goes at the end. The name at 103 gives "103 (x) Z 1 2 3 (y) S 1004 ...": a
    // reader stopping at the first closing parenthesis would take state Z and parent 1. Field 39
    // is optional and gives -1 when absent or garbled, while damage at fields 14 or 30 drops the
    // process.
    const std::vector<Case> cases = {
        {"current 52-field layout", statLine(101, "prog"), true, 1039},
        {"name with blanks and parentheses", statLine(102, "my (odd) prog"), true, 1039},
        {"name that mimics fields", statLine(103, "x) Z 1 2 3 (y"), true, 1039},
        {"44 fields", statLine(104, "prog", {}, 44), true, 1039},
        {"45 fields", statLine(105, "prog", {}, 45), true, 1039},
        {"ends before field 39", statLine(106, "prog", {}, 38), true, -1},
        {"garbage at field 39", statLine(107, "prog", {{39, "cpu"}}), true, -1},
        {"cut at field 30", statLine(108, "prog", {}, 30), false, 0},
        {"garbage at field 14", statLine(109, "prog", {{14, "12abc"}}), false, 0},
        {"no closing parenthesis", "110 (prog S 1 2 3\n", false, 0},
        {"another process's pid", statLine(999, "prog"), false, 0},
        {"empty file", "", false, 0},
        {"binary garbage", std::string("\x01\x02\0\xff)", 5), false, 0},
        {"name with a newline", statLine(114, "ev\nil) (x"), true, 1039},
    };
    FixtureTree tree;
    for (size_t i = 0; i < cases.size(); ++i) {
        int pid = 101 + static_cast<int>(i);
        // The complete set of files is written first and stat replaced afterwards, so stat is the
        // one thing that can drop the process. Passing the text to writeProcess would not do for
        // the empty case, which it would replace by the default.
        writeProcess(tree, pid, {});
        tree.write(std::to_string(pid) + "/stat", cases[i].stat);
    }
    ProcList list(ProcList::ALL_FILES, tree.path());
    auto records = byPid(list);
    for (size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(cases[i].what);
        int pid = 101 + static_cast<int>(i);
        auto it = records.find(pid);
        // This must stop the test on a mismatch, because the lines below use the iterator.
        ASSERT_EQ(it != records.end(), cases[i].kept);
        if (!cases[i].kept) continue;
        const procstat &p = it->second;
        EXPECT_EQ(p.state, 'S');
        EXPECT_EQ(p.ppid, 1);        // "PPid:" of status follows stat 4
        EXPECT_EQ(p.pgrp, 1005);
        EXPECT_EQ(p.tpgid, 1008);
        EXPECT_EQ(p.flags, 1009u);
        EXPECT_EQ(p.majflt, 1012u);
        EXPECT_EQ(p.utime, 1014u);
        EXPECT_EQ(p.stime, 1015u);
        EXPECT_EQ(p.cutime, 1016);
        EXPECT_EQ(p.cstime, 1017);
        // This is the count from stat; the count from status is kept in a separate field, threads.
        EXPECT_EQ(p.statThreads, 1020);
        EXPECT_EQ(p.starttime, 1022u);
        EXPECT_EQ(p.vsize, 1023u);
        EXPECT_EQ(p.rssPages, 1024);
        EXPECT_EQ(p.kstkeip, 1030u);
        EXPECT_EQ(p.wchan, 1035u);
        EXPECT_EQ(p.cnswap, 1037u);
        EXPECT_EQ(p.processor, cases[i].processor);
    }
    // The cases at 101 to 107 and the one at 114 are kept, which makes 8. The count also shows
    // that no dropped process left a record behind.
    EXPECT_EQ(list.getCount(), 8);
}

TEST(ProcListStat, SignedAndLargeValues) {
    FixtureTree tree;
    // 4294967296000 is 1000 times 2^32, so its low 32 bits are all zero: a value squeezed through
    // 32 bits would come out as 0. The limit in field 25 is the largest 64-bit number, and the
    // three negative values belong to signed fields.
    writeProcess(tree, 7, {.stat = statLine(7, "prog", {{8, "-1"}, {18, "-100"}, {19, "-20"},
                                                       {25, "18446744073709551615"}, {14, "4294967296000"}})});
    ProcList list(ProcList::ALL_FILES, tree.path());
    procstat *p = list.findEntry(7);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(p->tpgid, -1);
    EXPECT_EQ(p->priority, -100);
    EXPECT_EQ(p->nice, -20);
    EXPECT_EQ(p->rsslim, UINT64_MAX);
    EXPECT_EQ(p->utime, 4294967296000u);
}

// Each number of the stat line is taken only whole and within its field's type: a value past
// its type, a sign an unsigned field cannot have, or a stray character ends the line there,
// and a line cut before field 37 leaves the process out.
TEST(ProcListStat, NumbersAreTakenWholeAndWithinTheirType) {
    // The expected value is not part of the case; the switch at the end derives it from the field
    // number.
    struct Case {
        int field;
        const char *value;
        bool kept;
        const char *what;
    };
    // The limits come in pairs, the last value that fits and the first that does not, such as
    // 2147483647 and 2147483648 for the parent pid. Each field has a single kept value, which lets
    // the switch below check by field alone; a second kept value for a field would need another
    // way to tell them apart.
    const std::vector<Case> cases = {
        {4, "2147483647", true, "ppid at INT32_MAX"},
        {4, "2147483648", false, "ppid past INT32_MAX"},
        {8, "-2147483648", true, "tpgid at INT32_MIN"},
        {8, "-2147483649", false, "tpgid below INT32_MIN"},
        {9, "-1", false, "an unsigned field with a sign"},
        {9, "+9", true, "a leading plus"},
        {14, "18446744073709551615", true, "utime at UINT64_MAX"},
        {14, "18446744073709551616", false, "utime past UINT64_MAX"},
        {16, "-9223372036854775808", true, "cutime at INT64_MIN"},
        {16, "9223372036854775808", false, "cutime past INT64_MAX"},
        {14, "12a", false, "a stray character"},
        {14, "-", false, "a sign alone"},
        {14, "+", false, "a plus alone"},
    };
    FixtureTree tree;
    for (size_t i = 0; i < cases.size(); ++i)
        writeProcess(tree, 301 + static_cast<int>(i), {.stat = statLine(301 + static_cast<int>(i), "prog",
                                                                         {{cases[i].field, cases[i].value}})});
    ProcList list(ProcList::ALL_FILES, tree.path());
    for (size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(cases[i].what);
        // Pids start at 301 in the order of the table, as in the loop that wrote the files.
        procstat *p = list.findEntry(301 + static_cast<int>(i));
        ASSERT_EQ(p != nullptr, cases[i].kept);
        if (!p) continue;
        switch (cases[i].field) {
        // The number at the limit proves just that the stat line was accepted, since the parent
        // finally stored is the 1 from status.
        case 4: EXPECT_EQ(p->ppid, 1); break; // status's "PPid:" follows stat's
        case 8: EXPECT_EQ(p->tpgid, INT32_MIN); break;
        case 9: EXPECT_EQ(p->flags, 9u); break;
        case 14: EXPECT_EQ(p->utime, UINT64_MAX); break;
        case 16: EXPECT_EQ(p->cutime, INT64_MIN); break;
        }
    }
}

// ---- statm, status ---------------------------------------------------------------------------

TEST(ProcListStatus, LinesAreTakenByKeyWhateverTheLayout) {
    struct Case {
        const char *what;
        std::string status;
        bool kept;
        bool memory; // the sizes of modernStatus, or all 0
        int64_t threads;
        const char *name;
    };
    // 700 numbers of five digits, each with a blank, make 4200 characters. The Vm and Threads
    // lines follow the Groups line, so they are found only if the reader gets past the whole of
    // it.
    const std::string longGroups = [] {
        std::string g;
        for (int i = 0; i < 700; ++i) g += std::to_string(10000 + i) + " ";
        return g;
    }();
    // The text is made for pid 206 and so must stay the sixth case. The erased stretch includes
    // the newline, which leaves no blank line behind.
    const std::string noThreads = [] {
        std::string s = modernStatus(206, "prog");
        size_t at = s.find("Threads:");
        return s.erase(at, s.find('\n', at) - at + 1);
    }();
    // Pids are 201 plus the position, and the texts carry them, so the order is fixed. A missing
    // Threads line gives -1 and missing sizes give 0, but a status that ends before the Gid line,
    // or names another pid, leaves the process out. A name is cut at its first blank: "my (odd)
    // prog" becomes "my".
    const std::vector<Case> cases = {
        {"current layout", modernStatus(201, "prog"), true, true, 7, "prog"},
        {"2.6 layout", oldStatus(202, "prog"), true, true, 7, "prog"},
        {"Groups line of 4200 characters", modernStatus(203, "prog", longGroups), true, true, 7, "prog"},
        {"kernel thread", kernelThreadStatus(204, "kworker/0:1", true), true, false, 1, "kworker/0:1"},
        {"kernel thread of an old kernel", kernelThreadStatus(205, "ksoftirqd/0", false), true, false, -1,
         "ksoftirqd/0"},
        {"no Threads line", noThreads, true, true, -1, "prog"},
        {"name with blanks", modernStatus(207, "my (odd) prog"), true, true, 7, "my"},
        {"no final newline", modernStatus(208, "prog").substr(0, modernStatus(208, "prog").size() - 1), true, true,
         7, "prog"},
        {"ends after its first lines", "Name:\tprog\nUmask:\t0022\nState:\tS (sleeping)\n", false, false, 0, ""},
        {"ends before Gid", modernStatus(210, "prog").substr(0, modernStatus(210, "prog").find("Gid:")), false,
         false, 0, ""},
        {"empty", "", false, false, 0, ""},
        {"another process's Pid", modernStatus(999, "prog"), false, false, 0, ""},
        {"garbage", std::string(3000, '\x7f'), false, false, 0, ""},
    };
    FixtureTree tree;
    for (size_t i = 0; i < cases.size(); ++i) {
        int pid = 201 + static_cast<int>(i);
        writeProcess(tree, pid, {});
        // Written over the good default, so the other files of the process cannot be the reason
        // for a drop, and an empty status really is empty.
        tree.write(std::to_string(pid) + "/status", cases[i].status);
    }
    ProcList list(ProcList::ALL_FILES, tree.path());
    auto records = byPid(list);
    for (size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(cases[i].what);
        int pid = 201 + static_cast<int>(i);
        auto it = records.find(pid);
        ASSERT_EQ(it != records.end(), cases[i].kept);
        if (!cases[i].kept) continue;
        const procstat &p = it->second;
        EXPECT_STREQ(p.name, cases[i].name);
        EXPECT_EQ(p.threads, cases[i].threads);
        // The neighbouring lines of the fixture hold other numbers: VmPeak is 10000 beside VmSize
        // 9001, and VmHWM is 1760 beside VmRSS 1761. Taking the wrong key therefore shows up.
        const uint64_t want[7] = {9001, 2, 1761, 360, 132, 20, 1528};
        const uint64_t got[7] = {p.vmSize, p.vmLck, p.vmRSS, p.vmData, p.vmStk, p.vmExe, p.vmLib};
        for (int k = 0; k < 7; ++k) EXPECT_EQ(got[k], cases[i].memory ? want[k] : 0u) << "size " << k;
        EXPECT_EQ(p.ruid, 0);
        EXPECT_EQ(p.fsgid, 0);
        EXPECT_STREQ(p.userNames[0], "root");
        EXPECT_STREQ(p.groupNames[3], "root");
        // These come from the default statm line, "765 436 408 5 0 123 0": the size is its first
        // number, data the sixth and dirty the seventh.
        EXPECT_EQ(p.size, 765); // statm
        EXPECT_EQ(p.dirty, 0);
        EXPECT_EQ(p.data, 123);
    }
}

TEST(ProcListStatus, IdsAndNamesOfEveryKind) {
    FixtureTree tree;
    std::string status = modernStatus(300, "prog");
    size_t uid = status.find("Uid:");
    // The four columns are the real, effective, saved and filesystem ids. The replaced stretch
    // stops before the newline, so the next line stays a line of its own. The test relies on the
    // machine having no accounts or groups with the large ids, as their names are expected to be
    // the numbers themselves.
    status.replace(uid, status.find('\n', uid) - uid, "Uid:\t0\t4000000\t4000001\t4294967294");
    size_t gid = status.find("Gid:");
    status.replace(gid, status.find('\n', gid) - gid, "Gid:\t0\t4000002\t0\t0");
    writeProcess(tree, 300, {.status = status});
    ProcList list(ProcList::ALL_FILES, tree.path());
    procstat *p = list.findEntry(300);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(p->euid, 4000000);
    EXPECT_EQ(p->suid, 4000001);
    // 4294967294 is 2^32 - 2, which a signed 32-bit field holds as -2.
    EXPECT_EQ(p->fsuid, static_cast<int32_t>(4294967294u));
    EXPECT_EQ(p->egid, 4000002);
    EXPECT_STREQ(p->userNames[0], "root");
    EXPECT_STREQ(p->userNames[1], "4000000");
    EXPECT_STREQ(p->userNames[2], "4000001");
    // The name is made from the unsigned id, so it reads 4294967294 although the field beside it
    // holds -2.
    EXPECT_STREQ(p->userNames[3], "4294967294");
    EXPECT_STREQ(p->groupNames[1], "4000002");
    EXPECT_STREQ(p->groupNames[2], "root");
}

TEST(ProcListStatM, ShortOrGarbledLineLeavesTheProcessOut) {
    FixtureTree tree;
    writeProcess(tree, 11, {});
    // Three numbers instead of the seven expected; the next process has seven, but one of them is
    // not a number.
    writeProcess(tree, 12, {.statm = "765 436 408\n"});
    writeProcess(tree, 13, {.statm = "765 436 x 5 0 123 0\n"});
    // Numbers after the seventh are ignored: resident is the second, 2, and dirty the seventh, 7,
    // while 8 and 9 go unused.
    writeProcess(tree, 14, {.statm = "1 2 3 4 5 6 7 8 9\n"});
    ProcList list(ProcList::ALL_FILES, tree.path());
    auto records = byPid(list);
    EXPECT_EQ(records.count(11), 1u);
    EXPECT_EQ(records.count(12), 0u);
    EXPECT_EQ(records.count(13), 0u);
    // The count is asserted before the lookups, because operator[] would insert an empty record
    // for a missing pid.
    ASSERT_EQ(records.count(14), 1u);
    EXPECT_EQ(records[14].resident, 2);
    EXPECT_EQ(records[14].dirty, 7);
}

// ---- io, cmdline -----------------------------------------------------------------------------

TEST(ProcListIo, CountersInFullAndUnreadableFilesGiveZeros) {
    FixtureTree tree;
    // The large counters do not fit in 32 bits, whose limit is 4294967295, so a narrower step on
    // the way would change them.
    writeProcess(tree, 21, {.io = "rchar: 123456789012345\nwchar: 1\nsyscr: 2\nsyscw: 3\n"
                                  "read_bytes: 5000000000\nwrite_bytes: 6000000000\ncancelled_write_bytes: 9\n"});
    writeProcess(tree, 22, {});
    fs::remove(tree.path() + "/22/io");
    writeProcess(tree, 23, {});
    fs::remove(tree.path() + "/23/io");
    // A directory under the file's name can be opened for reading but not read, so this fails at a
    // later point than the missing file of process 22.
    tree.mkdir("23/io");
    ProcList list(ProcList::ALL_FILES, tree.path());
    auto records = byPid(list);
    // Without this check, operator[] would create an empty record for a lost process and the
    // comparisons with 0 below would pass on it.
    ASSERT_EQ(records.size(), 3u);
    EXPECT_EQ(records[21].rchar, 123456789012345u);
    EXPECT_EQ(records[21].syscw, 3u);
    EXPECT_EQ(records[21].readBytes, 5000000000u);
    EXPECT_EQ(records[21].writeBytes, 6000000000u);
    // A failing io costs the process just its counters, unlike a failing stat, statm, status or
    // cmdline, which leaves the process out.
    for (int pid : {22, 23}) {
        EXPECT_EQ(records[pid].rchar, 0u);
        EXPECT_EQ(records[pid].writeBytes, 0u);
        EXPECT_EQ(records[pid].vmSize, 9001u) << "the rest of the record stays";
    }
}

TEST(ProcListCmdLine, RecordFieldAndCommandLineForms) {
    struct Case {
        const char *what;
        std::string cmdline;
        std::string field;       // shortCommandLine(): at most 2047 characters
        std::string commandLine; // what getCommandLine gives
    };
    std::string longArgs;
    // Each argument is four characters and a NUL, so 1000 of them make 5000 bytes.
    for (int i = 0; i < 1000; ++i) longArgs += std::string("arg") + std::to_string(i % 10) + '\0';
    // getCommandLine drops the final NUL and turns the others into blanks, which leaves 4999
    // characters of the 5000 bytes.
    std::string longText = longArgs.substr(0, longArgs.size() - 1);
    std::replace(longText.begin(), longText.end(), '\0', ' ');
    std::string hugeArgs(40000, 'y');
    // The two forms differ at the end: the record's field turns the final NUL into a blank ("a b
    // ") and is cut at 2047 characters, while getCommandLine leaves that blank out and is cut at
    // 32767. An empty argument still shows as two blanks in a row. With an empty cmdline the field
    // falls back to the name in brackets, and getCommandLine gives null.
    const std::vector<Case> cases = {
        {"two arguments", std::string("a\0b\0", 4), "a b ", "a b"},
        {"an empty argument", std::string("a\0\0b\0", 5), "a  b ", "a  b"},
        {"no final NUL (a rewritten title)", "server: idle", "server: idle", "server: idle"},
        {"5000 bytes", longArgs, std::string(longText + " ").substr(0, 2047), longText},
        {"more than 32767 bytes", hugeArgs, hugeArgs.substr(0, 2047), hugeArgs.substr(0, 32767)},
        {"kernel thread", "", "[prog]", "(null)"},
    };
    FixtureTree tree;
    for (size_t i = 0; i < cases.size(); ++i) {
        int pid = 401 + static_cast<int>(i);
        writeProcess(tree, pid, {});
        // The file is written again after writeProcess, which would take the empty text of the
        // kernel thread as a request for its default.
        tree.write(std::to_string(pid) + "/cmdline", cases[i].cmdline);
    }
    ProcList list(ProcList::ALL_FILES, tree.path());
    for (size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(cases[i].what);
        procstat *p = list.findEntry(401 + static_cast<int>(i));
        ASSERT_NE(p, nullptr);
        EXPECT_EQ(p->shortCommandLine(), cases[i].field);
        EXPECT_EQ(commandLineOf(*p), cases[i].commandLine);
    }
}

// ---- the walk --------------------------------------------------------------------------------

TEST(ProcListWalk, UnreadableFilesCostOnlyTheirOwnProcess) {
    FixtureTree tree;
    tree.write("uptime", "12345.67 2.5\n");
    // These all start out good; the lines below then spoil 50 to 56 one by one, each in a single
    // way, and add a stray file to 57.
    for (int pid : {1, 2, 3, 50, 51, 52, 53, 54, 55, 56, 57}) writeProcess(tree, pid, {});
    // A directory where a file should be, a missing file, a FIFO, an empty directory, a
    // directory whose name is not a pid, and entries that are no processes at all.
    fs::remove(tree.path() + "/50/stat");
    tree.mkdir("50/stat");
    fs::remove(tree.path() + "/51/status");
    fs::remove(tree.path() + "/52/cmdline");
    tree.mkdir("52/cmdline");
    // A missing cmdline drops the process, whereas an empty one is a valid answer, as for a kernel
    // thread.
    fs::remove(tree.path() + "/53/cmdline");
    fs::remove(tree.path() + "/54/statm");
    // A plain open of a FIFO for reading waits until somebody opens it for writing, and nobody
    // does here. A reader that opened it that way would hang the test instead of failing it.
    ASSERT_EQ(mkfifo((tree.path() + "/54/statm").c_str(), 0600), 0);
    fs::remove(tree.path() + "/55/status");
    ASSERT_EQ(mkfifo((tree.path() + "/55/status").c_str(), 0600), 0);
    fs::remove_all(tree.path() + "/56");
    tree.mkdir("56");
    tree.write("57/extra", "x"); // an extra file changes nothing
    // A number conversion that stops at the first letter would take this folder for pid 12.
    tree.mkdir("12ab");
    tree.write("60", "a file named like a process\n");
    tree.mkdir("self");
    tree.mkdir("sys/kernel");
    // The stat text here claims pid 1, so a walk that entered "self" could give a second record
    // for process 1.
    tree.write("self/stat", statLine(1, "self"));

    ProcList list(ProcList::ALL_FILES, tree.path());
    // The fraction of the uptime is cut off, not rounded: 12345.67 gives 12345.
    EXPECT_EQ(list.getSecondsSinceBoot(), 12345u);
    auto records = byPid(list);
    std::vector<int> pids;
    for (auto &[pid, rec] : records) pids.push_back(pid);
    // The map is ordered by pid, so this comparison does not depend on the order in which the
    // folder is read.
    EXPECT_EQ(pids, (std::vector<int>{1, 2, 3, 57}));
    for (auto &[pid, rec] : records) {
        EXPECT_EQ(rec.utime, 1014u);
        EXPECT_EQ(rec.vmRSS, 1761u);
        EXPECT_EQ(commandLineOf(rec), "/usr/bin/prog -x");
    }
}

TEST(ProcListWalk, KindsCursorAndIndex) {
    FixtureTree tree;
    // The pids are written out of order and differ in length, so lookups cannot pass by luck of
    // position.
    for (int pid : {30, 4, 1000, 17}) writeProcess(tree, pid, {});
    // Kind 1 needs only stat and status.
    tree.mkdir("77");
    tree.write("77/stat", statLine(77, "lean"));
    tree.write("77/status", modernStatus(77, "lean"));

    ProcList all(ProcList::ALL_FILES, tree.path());
    EXPECT_EQ(all.getCount(), 4);
    EXPECT_EQ(all.getSecondsSinceBoot(), 0u) << "no uptime file";
    int seen = 0;
    while (procstat *p = all.getNextEntry()) {
        // The pointers must be equal, not just the contents: the index and the cursor lead to the
        // same record.
        EXPECT_EQ(all.findEntry(p->pid), p);
        ++seen;
    }
    EXPECT_EQ(seen, 4);
    // Asking again after the end keeps giving null until the cursor is put back.
    EXPECT_EQ(all.getNextEntry(), nullptr);
    all.resetCursor();
    EXPECT_NE(all.getNextEntry(), nullptr);
    EXPECT_EQ(all.findEntry(5), nullptr);
    // Process 77 has no statm or cmdline, so the snapshot of all files leaves it out; the lean one
    // below, which needs neither, counts 4 + 1 = 5.
    EXPECT_EQ(all.findEntry(77), nullptr);
    ASSERT_NE(all.findEntry(1000), nullptr);
    EXPECT_EQ(all.findEntry(1000)->pid, 1000);

    ProcList lean(ProcList::STAT_AND_STATUS, tree.path());
    EXPECT_EQ(lean.getCount(), 5);
    procstat *p = lean.findEntry(77);
    ASSERT_NE(p, nullptr);
    EXPECT_STREQ(p->name, "lean");
    EXPECT_EQ(p->vmSize, 9001u);
    EXPECT_EQ(p->size, 0) << "statm is not read";
    EXPECT_EQ(commandLineOf(*p), "(null)") << "cmdline is not read";

    // 7 is the value of neither kind used above; the expected result is an empty snapshot, even
    // though the tree holds good processes.
    ProcList wrong(static_cast<ProcList::StatType>(7), tree.path());
    EXPECT_EQ(wrong.getCount(), 0);
    EXPECT_EQ(wrong.getNextEntry(), nullptr);
}

TEST(ProcListWalk, MissingRootGivesAnEmptySnapshot) {
    // The constructor has no way to report the failure except through an empty list and an uptime
    // of 0.
    ProcList list(ProcList::ALL_FILES, "/nonexistent/proc-root");
    EXPECT_EQ(list.getCount(), 0);
    EXPECT_EQ(list.getSecondsSinceBoot(), 0u);
    EXPECT_EQ(list.getNextEntry(), nullptr);
    EXPECT_EQ(list.findEntry(1), nullptr);
}

// ---- helpers ---------------------------------------------------------------------------------

TEST(ProcListHelpers, FullAndBaseNames) {
    struct Case {
        const char *text, *fullName, *baseName;
    };
    // The full name ends at the first blank, and the base name is what follows its last slash. A
    // text ending in a slash therefore has an empty base name, and one starting with a blank has
    // both empty.
    const Case cases[] = {
        {"/usr/bin/perl -w x.pl", "/usr/bin/perl", "perl"},
        {"perl", "perl", "perl"},
        {"/opt/app/", "/opt/app/", ""},
        {"./run.sh a/b", "./run.sh", "run.sh"},
        {"", "", ""},
        {" leading", "", ""},
    };
    char buffer[1024];
    for (const Case &c : cases) {
        SCOPED_TRACE(c.text);
        // This call also fills the buffer that the next line reads, so the two must stay in this
        // order.
        EXPECT_STREQ(getFullName(c.text, buffer), c.fullName);
        EXPECT_STREQ(getBaseName(buffer), c.baseName);
    }
    std::string longWord(3000, 'w');
    // 3000 characters are cut to 1023, which with the final NUL fill the 1024-byte buffer exactly.
    EXPECT_EQ(strlen(getFullName(longWord.c_str(), buffer)), 1023u);
    // The base name runs to the end of the text it is given.
    EXPECT_STREQ(getBaseName("/bin/sh -c x/y"), "sh -c x/y");
}

TEST(ProcListHelpers, FileLinesAreBounded) {
    FixtureTree tree;
    // The line of 1023 characters is the longest that fits in the 1024-byte buffer with its NUL;
    // the line of 1024 is one too long. "never" follows it to show that nothing is read after the
    // failure.
    tree.write("f", "one\n\n" + std::string(1023, 'a') + "\n" + std::string(1024, 'b') + "\nnever\n");
    tree.write("g", "last line without newline");
    char line[1024];
    FileProc f(tree.path() + "/f");
    EXPECT_TRUE(f.GetNextLine(line));
    EXPECT_STREQ(line, "one");
    // An empty line is still a line, so it returns true with an empty text; an empty buffer alone
    // does not mean the end.
    EXPECT_TRUE(f.GetNextLine(line));
    EXPECT_STREQ(line, "");
    EXPECT_TRUE(f.GetNextLine(line));
    EXPECT_EQ(strlen(line), 1023u);
    EXPECT_FALSE(f.GetNextLine(line)) << "a line of 1024 characters fails the stream";
    EXPECT_FALSE(f.GetNextLine(line));
    FileProc g(tree.path() + "/g");
    // A last line without a newline returns false but does leave its text in the buffer. A loop
    // that stops on false without looking at the buffer would lose that line.
    EXPECT_FALSE(g.GetNextLine(line));
    EXPECT_STREQ(line, "last line without newline");
    FileProc missing(tree.path() + "/missing");
    EXPECT_FALSE(missing.GetNextLine(line));
    // The buffer still held the last line of the file before, so this shows that a failed read
    // clears it.
    EXPECT_STREQ(line, "");
}

// ---- real processes --------------------------------------------------------------------------

using systemtest::Children;
using systemtest::startThreads;

// Compares one snapshot with ps for children chosen to be awkward: odd names, many threads, a
// large address space and a shell with odd arguments. The order is to let them settle, take the
// snapshot between two runs of ps, end the children, and then check the stored records.
TEST(ProcListRealProcesses, AgreeWithPs) {
    Children children;
    pid_t oddName = children.fork([] { prctl(PR_SET_NAME, "my (odd) prog"); });
    pid_t newline = children.fork([] { prctl(PR_SET_NAME, "x\n) Z 9 (y"); });
    pid_t threaded = children.fork([] { startThreads(24); }); // 25 with the main thread
    pid_t large = children.fork([] {
        // Five GiB of address space is more than 32 bits can count in bytes, yet with no access
        // rights and no reserve it takes up no memory to speak of. On failure the child leaves by
        // _exit, which skips the exit handlers it inherited from the test.
        if (mmap(nullptr, size_t{5} << 30, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0) ==
            MAP_FAILED)
            _exit(4);
    });
    ASSERT_GT(oddName, 0);
    ASSERT_GT(newline, 0);
    ASSERT_GT(threaded, 0);
    ASSERT_GT(large, 0);
    SpawnOptions shell;
    shell.argv = {"/bin/sh", "-c", "read line", "arg with blanks", "(parens)"};
    // The pipe keeps the shell waiting in its read for as long as this end stays open.
    shell.stdinMode = StdioMode::Pipe;
    SpawnResult sh = ChildProcess::spawn(shell);
    ASSERT_TRUE(sh.ok()) << sh.errorText;
    // The shell has exec'd once its name is sh, and has finished loading (its sizes settle)
    // once it sleeps in its read.
    auto statOf = [&](const char *file) {
        // Just the first line is taken, and a file that cannot be opened gives an empty text,
        // which matches none of the conditions for leaving the loop below.
        std::ifstream in("/proc/" + std::to_string(sh.pid) + "/" + file);
        std::string text;
        std::getline(in, text);
        return text;
    };
    std::string lastStatm;
    // At 2 ms a round this waits about 8 seconds at most, then goes on regardless and leaves the
    // verdict to the checks.
    for (int i = 0; i < 4000; ++i) {
        const std::string stat = statOf("stat");
        const size_t close = stat.rfind(')');
        // The state letter stands two places after the last closing parenthesis, past a blank; the
        // size test keeps the index inside the text.
        const bool sleeping = close != std::string::npos && close + 2 < stat.size() && stat[close + 2] == 'S';
        const std::string statm = statOf("statm");
        // The sizes must be the same in two readings in a row, so the first round, with nothing to
        // compare to, normally goes round again.
        if (statOf("comm") == "sh" && sleeping && statm == lastStatm) break;
        lastStatm = statm;
        usleep(2000);
    }

    const std::vector<pid_t> pids = {oddName, newline, threaded, large, sh.pid};
    // A child's sizes may still move (a sanitizer's runtime settling in it): the snapshot counts
    // only when ps shows the same sizes just before and just after it.
    std::unique_ptr<ProcList> snapshot;
    std::map<int, PsRow> ps;
    // At most 50 attempts, 20 ms apart. If none settles, the last snapshot and the last ps rows
    // are used, and the size checks below decide.
    for (int attempt = 0; attempt < 50; ++attempt) {
        std::map<int, PsRow> before = runPs(pids);
        snapshot = std::make_unique<ProcList>(ProcList::ALL_FILES);
        ps = runPs(pids);
        bool settled = true;
        for (pid_t pid : pids)
            settled = settled && before.count(pid) && ps.count(pid) && before[pid].vsz == ps[pid].vsz &&
                      before[pid].rss == ps[pid].rss;
        if (settled) break;
        usleep(20000);
    }
    ProcList &list = *snapshot;
    // Every child ends before its record is read: the command line is the snapshot's own.
    sh.stdinFd.reset();
    // The pipe has to be closed before this wait: the shell's read ends at the end of its input,
    // and otherwise the wait would not return.
    ChildProcess::wait(sh.pid);
    children.stop();

    EXPECT_GT(list.getSecondsSinceBoot(), 0u);
    // The snapshot includes the process that takes it.
    ASSERT_NE(list.findEntry(getpid()), nullptr);
    EXPECT_EQ(list.findEntry(getpid())->ppid, getppid());
    for (pid_t pid : pids) {
        SCOPED_TRACE("pid " + std::to_string(pid));
        procstat *p = list.findEntry(pid);
        ASSERT_NE(p, nullptr);
        ASSERT_EQ(ps.count(pid), 1u);
        const PsRow &row = ps[pid];
        EXPECT_EQ(p->pid, pid);
        EXPECT_EQ(p->ppid, row.ppid);
        EXPECT_EQ(p->ppid, getpid());
        EXPECT_EQ(commandLineOf(*p), row.args);
        EXPECT_EQ(p->vmSize, row.vsz);
        EXPECT_EQ(p->vmRSS, row.rss);
        // The same number must come from both sources, status for threads and stat for
        // statThreads.
        EXPECT_EQ(p->threads, row.nlwp);
        EXPECT_EQ(p->statThreads, row.nlwp);
        // vsize is stat's figure in bytes and vmSize is in kB, so they agree after the division.
        EXPECT_EQ(p->vsize / 1024, p->vmSize);
        EXPECT_GT(p->starttime, 0u);
    }
    EXPECT_STREQ(list.findEntry(oddName)->name, "my");
    EXPECT_EQ(list.findEntry(oddName)->state, 'S');
    // The name of this child holds a closing parenthesis followed by "Z 9", so a state of S shows
    // that the real field was read and not the one in the name.
    EXPECT_EQ(list.findEntry(newline)->state, 'S');
#ifdef CDP_THREAD_SANITIZER
    // ThreadSanitizer starts a thread of its own in every forked child.
    EXPECT_GE(list.findEntry(threaded)->threads, 25);
#else
    EXPECT_EQ(list.findEntry(threaded)->threads, 25);
#endif
    // 5 GiB is 5242880 kB; the child's own program and libraries come on top, hence "at least".
    EXPECT_GE(list.findEntry(large)->vmSize, (uint64_t{5} << 30) / 1024);
    EXPECT_EQ(commandLineOf(*list.findEntry(sh.pid)), "/bin/sh -c read line arg with blanks (parens)");
    EXPECT_EQ(list.findEntry(sh.pid)->shortCommandLine(), "/bin/sh -c read line arg with blanks (parens) ");
}

TEST(ProcListRealProcesses, ZombieHasNoCommandLine) {
    pid_t pid = fork();
    if (pid == 0) _exit(0);
    ASSERT_GT(pid, 0);
    siginfo_t info{};
    // WNOWAIT waits for the exit but leaves the child unreaped, so it is certainly a zombie while
    // the snapshot is taken. The waitpid below must come after the snapshot, or there would be no
    // entry left to find.
    ASSERT_EQ(waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT), 0); // exited, not reaped
    ProcList list(ProcList::ALL_FILES);
    procstat *p = list.findEntry(pid);
    ASSERT_NE(p, nullptr);
    waitpid(pid, nullptr, 0);
    EXPECT_EQ(p->state, 'Z');
    EXPECT_EQ(commandLineOf(*p), "(null)");
    // A zombie has given up its memory, so its cmdline is empty and the field falls back to the
    // name in brackets, as with a kernel thread.
    EXPECT_EQ(p->shortCommandLine()[0], '[');
    EXPECT_EQ(p->vmSize, 0u);
}

// Processes start and end throughout the walks: none of it may crash, lose a process that
// lives throughout, or give a record that its pid does not find.
TEST(ProcListRealProcesses, ProcessesEndingDuringTheWalk) {
    Children children;
    pid_t steady = children.fork([] {});
    ASSERT_GT(steady, 0);
    std::atomic<bool> done{false};
    std::atomic<int> started{0};
    std::thread churn([&] {
        // The flag ends the loop when the walks are over, and the cap of 5000 ends it even if they
        // take long.
        while (!done.load() && started.load() < 5000) {
            SpawnOptions o;
            o.argv = {"/bin/true"};
            SpawnResult r = ChildProcess::spawn(o);
            // Each child is reaped at once, so that entries really vanish from /proc during a walk
            // instead of piling up as zombies.
            if (r.ok()) ChildProcess::wait(r.pid);
            started.fetch_add(1);
        }
    });
    for (int round = 0; round < 20; ++round) {
        // The two kinds take turns, ten rounds each, because they read different files and so can
        // meet a vanishing process at different points.
        ProcList list(round % 2 ? ProcList::STAT_AND_STATUS : ProcList::ALL_FILES);
        int count = 0;
        while (procstat *p = list.getNextEntry()) {
            ++count;
            ASSERT_GT(p->pid, 0);
            ASSERT_EQ(list.findEntry(p->pid), p);
            ASSERT_NE(p->state, 0);
        }
        // The count must match what the cursor gave, so a process that ended halfway through its
        // files may not be counted without a record.
        ASSERT_EQ(count, list.getCount());
        procstat *s = list.findEntry(steady);
        ASSERT_NE(s, nullptr);
        EXPECT_EQ(s->ppid, getpid());
    }
    done = true;
    // The thread uses the flag and the counter by reference, so it has to finish before they go
    // out of scope.
    churn.join();
    // Had no process been started, the rounds above would have tested nothing.
    EXPECT_GT(started.load(), 0);
}

} // namespace

namespace {

// The fields the providers read, as text, so that two records compare at a glance.
// Without statm, the resident size (stat's) may lag behind: it is left out.
std::string providerFields(procstat &p, bool resident = true) {
    std::ostringstream out;
    out << "pid " << p.pid << " ppid " << p.ppid << " state " << p.state << " vmSize " << p.vmSize << " size "
        << p.size;
    // Both resident figures go together, as both follow from the same source when statm is not
    // read.
    if (resident) out << " vmRSS " << p.vmRSS << " resident " << p.resident;
    out << " threads " << p.threads << " majflt "
        << p.majflt << " utime " << p.utime << " stime " << p.stime << " start " << p.starttime << " read "
        << p.readBytes << " written " << p.writeBytes << " name " << p.name << " cmdline '" << p.shortCommandLine()
        << "' command '" << commandLineOf(p) << "'";
    return out.str();
}

} // namespace

// Snapshots that read fewer files (stat, statm, io and cmdline; stat, io and cmdline) give
// every field the providers read as the snapshot of all five files does, for processes of
// every kind (but the resident size without statm).
TEST(ProcListRealProcesses, FewerFilesGiveTheSameProviderFields) {
    Children children;
    pid_t oddName = children.fork([] { prctl(PR_SET_NAME, "my (odd) prog"); });
    pid_t threaded = children.fork([] { startThreads(9); });
    pid_t large = children.fork([] {
        if (mmap(nullptr, size_t{1} << 30, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0) ==
            MAP_FAILED)
            _exit(4);
    });
    ASSERT_GT(oddName, 0);
    ASSERT_GT(threaded, 0);
    ASSERT_GT(large, 0);
    const std::vector<pid_t> pids = {oddName, threaded, large};
    // The flags left alone keep their defaults; the second set is a copy of the first, so it has
    // status off as well as statm.
    ProcList::Files withStatm;
    withStatm.status = false;
    ProcList::Files statOnly = withStatm;
    statOnly.statm = false;
    // The children settle (a sanitizer's runtime may still move their sizes): the lean
    // snapshot counts when full snapshots just before and after it agree.
    bool compared = false;
    for (int attempt = 0; attempt < 100 && !compared; ++attempt) {
        // The two lean snapshots stand between the two full ones. If the full ones agree, a
        // difference in a lean one comes from how it was read and not from a change in the
        // process.
        ProcList before(ProcList::ALL_FILES);
        ProcList fewer(withStatm);
        ProcList fewest(statOnly);
        ProcList after(ProcList::ALL_FILES);
        bool settled = true;
        for (pid_t pid : pids) {
            procstat *b = before.findEntry(pid);
            procstat *a = after.findEntry(pid);
            // The pointers are tested first, so a child missing from either snapshot counts as not
            // settled and is not dereferenced.
            settled = settled && b && a && providerFields(*b) == providerFields(*a);
        }
        if (!settled) {
            usleep(20000);
            continue;
        }
        // Set before the comparisons, so a difference found in a settled attempt is a failure and
        // is not retried until it goes away.
        compared = true;
        for (pid_t pid : pids) {
            SCOPED_TRACE("pid " + std::to_string(pid));
            ASSERT_NE(fewer.findEntry(pid), nullptr);
            EXPECT_EQ(providerFields(*fewer.findEntry(pid)), providerFields(*before.findEntry(pid)));
            ASSERT_NE(fewest.findEntry(pid), nullptr);
            // The resident size is left out on both sides, or the texts could not match.
            EXPECT_EQ(providerFields(*fewest.findEntry(pid), false), providerFields(*before.findEntry(pid), false));
        }
        // The same processes with a command line (the rows' processes).
        auto withCommandLine = [](ProcList &list, const std::vector<pid_t> &wanted) {
            int n = 0;
            // The conditional covers the whole "found and has a command line" test, so a missing
            // process adds 0.
            for (pid_t pid : wanted) n += list.findEntry(pid) && list.findEntry(pid)->hasCommandLine ? 1 : 0;
            return n;
        };
        EXPECT_EQ(withCommandLine(fewer, pids), 3);
        EXPECT_EQ(withCommandLine(fewest, pids), 3);
    }
    // Without this the test would pass when every attempt was skipped and nothing had been
    // compared.
    EXPECT_TRUE(compared) << "the children never settled";
    children.stop();
}

// Without status and statm the sizes come from stat, the name and thread count too; the
// counters of io stay 0 without io.
TEST(ProcListWalk, FilesLeftOutAreTakenFromStat) {
    FixtureTree tree;
    // The texts are given by position, stat and then statm. Field 20 is the thread count, field 23
    // the size in bytes and field 24 the resident size in pages. statm and the default status and
    // io hold other numbers, so reading a file that was switched off would show.
    writeProcess(tree, 42, {statLine(42, "two words", {{20, "3"}, {23, "8192000"}, {24, "50"}}),
                            "765 436 408 5 0 123 0\n"});
    ProcList::Files bare;
    bare.statm = false;
    bare.status = false;
    bare.io = false;
    ProcList list(bare, tree.path());
    ASSERT_EQ(list.getCount(), 1);
    procstat &p = *list.findEntry(42);
    const uint64_t page = static_cast<uint64_t>(sysconf(_SC_PAGESIZE));
    // stat gives bytes and the record holds pages: with pages of 4096 bytes, 8192000 makes 2000.
    EXPECT_EQ(p.size, static_cast<int64_t>(8192000 / page));
    EXPECT_EQ(p.resident, 50);
    // Pages are turned into kB, so with 4096-byte pages this is 2000 * 4 = 8000 kB, and the
    // resident size below is 50 * 4 = 200 kB.
    EXPECT_EQ(p.vmSize, 8192000 / page * (page / 1024));
    EXPECT_EQ(p.vmRSS, 50 * (page / 1024));
    EXPECT_EQ(p.readBytes, 0u);
    EXPECT_EQ(p.threads, 3);
    // The name in stat is whole, but it is cut at the first blank to match what status gives.
    EXPECT_STREQ(p.name, "two");
    EXPECT_EQ(commandLineOf(p), "/usr/bin/prog -x");

    ProcList::Files sizes = bare;
    sizes.statm = true;
    sizes.io = true;
    ProcList withStatm(sizes, tree.path());
    // With statm on, its page counts win over stat's: at 4 kB a page the size is 765 * 4 = 3060 kB
    // instead of 8000.
    EXPECT_EQ(withStatm.findEntry(42)->vmSize, 765 * (page / 1024));
    EXPECT_EQ(withStatm.findEntry(42)->vmRSS, 436 * (page / 1024));
    EXPECT_EQ(withStatm.findEntry(42)->readBytes, 4096u);
}

// Without status, a process that started before the uptime read is read by paths under the
// root, one that started since (it may hold a reused pid) through its directory: both give
// the whole record, and a file that fails leaves the process out either way.
TEST(ProcListWalk, ProcessesStartedBeforeAndSinceTheWalkGiveTheSameRecords) {
    // The pid is part of the case here, so the order of the table does not matter.
    struct Case {
        const char *what;
        int pid;
        const char *starttime; // stat field 22, clock ticks; the walk starts at 10050
        bool statmGarbled;
        bool emptyCmdline;
        bool kept;
    };
    // The start times lie just around tick 10050, with 10049, 10050 and 10051 at the boundary. The
    // garbled and empty files appear once on each side, so both ways of reading a process meet the
    // same trouble and must give the same answer.
    const std::vector<Case> cases = {
        {"one tick before", 61, "10049", false, false, true},
        {"in the tick of the uptime read", 62, "10050", false, false, true},
        {"well after", 63, "99999", false, false, true},
        {"before, statm garbled", 64, "5", true, false, false},
        {"since, statm garbled", 65, "10051", true, false, false},
        {"before, no command line", 66, "5", false, true, true},
        {"since, no command line", 67, "10060", false, true, true},
    };
    // Both texts mean 100.5 seconds, which is tick 10050 at 100 ticks a second. Reading the lone
    // digit of the second as 5 hundredths would give 10005 instead.
    for (const char *uptime : {"100.50 3.00\n", "100.5 3.0\n"}) {
        SCOPED_TRACE(uptime);
        FixtureTree tree;
        tree.write("uptime", uptime);
        for (const Case &c : cases) {
            ProcFiles files;
            files.stat = statLine(c.pid, "two words", {{20, "3"}, {22, c.starttime}});
            if (c.statmGarbled) files.statm = "765 436\n";
            writeProcess(tree, c.pid, files);
            // Written after writeProcess, because an empty cmdline in the struct stands for the
            // default one.
            if (c.emptyCmdline) tree.write(std::to_string(c.pid) + "/cmdline", "");
        }
        ProcList::Files provider;
        provider.status = false;
        ProcList list(provider, tree.path());
        EXPECT_EQ(list.getSecondsSinceBoot(), 100u);
        const uint64_t kb = static_cast<uint64_t>(sysconf(_SC_PAGESIZE)) / 1024;
        for (const Case &c : cases) {
            SCOPED_TRACE(c.what);
            procstat *p = list.findEntry(c.pid);
            ASSERT_EQ(p != nullptr, c.kept);
            if (!p) continue;
            // With status off the parent stays the one from stat, 1004, and is not replaced by the
            // 1 of the status file that is present in the tree.
            EXPECT_EQ(p->ppid, 1004);
            EXPECT_EQ(p->utime, 1014u);
            EXPECT_EQ(p->starttime, std::stoull(c.starttime));
            // The sizes come from statm, not from fields 23 and 24 of stat, which hold 1023 and
            // 1024 here.
            EXPECT_EQ(p->vmSize, 765 * kb);
            EXPECT_EQ(p->vmRSS, 436 * kb);
            EXPECT_EQ(p->threads, 3);
            EXPECT_EQ(p->readBytes, 4096u);
            EXPECT_STREQ(p->name, "two");
            EXPECT_EQ(commandLineOf(*p), c.emptyCmdline ? "(null)" : "/usr/bin/prog -x");
            // The brackets hold the name as cut at its blank, "two" and not "two words".
            EXPECT_EQ(p->shortCommandLine(), c.emptyCmdline ? "[two]" : "/usr/bin/prog -x ");
        }
    }
}
