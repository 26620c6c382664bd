// The Availability group: the process filters' matching, the two description elements and
// their category switches, and the process scan over fixture /proc trees (row order, the
// child pass, snapshot texts, CPU rates), with resets running against collections.
#include "availabilitylist.h"

#include "applicationpinglistelement.h"
#include "configmap.h"
#include "configxmlparser.h"
#include "proclist.h"
#include "resultinstance.h"
#include "resultmetric.h"
#include "startup.h"
#include "unixavailabilitylist.h"
#include "utf8string.h"
#include "vyclientclass.h"
#include "ywn.h"

#include "systemtest.h"

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <clocale>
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

// ---- helpers ---------------------------------------------------------------------------------

using systemtest::ScopedEnv;
using systemtest::SteppedClock;
using systemtest::TempDir;

// A configuration map for the scope, so that ${NAME} references have properties to read.
class ScopedConfigMap {
public:
    // The global configMap is swapped for a fresh local one and the old pointer kept, so
    // properties that a test sets do not reach other tests. Elements that expand ${NAME} texts, or
    // are reset, have to do so while this object lives.
    ScopedConfigMap() {
        saved_ = configMap;
        configMap = new ConfigMapAgent();
        configMap->initializeLocalMap();
    }
    // The test's own map is deleted before the saved pointer goes back. Nested scopes therefore
    // have to end in reverse order, which automatic variables do by themselves.
    ~ScopedConfigMap() {
        delete configMap;
        configMap = saved_;
    }
    void set(const char *name, const char *value) { configMap->setEnvProperty(name, value, true, false); }

private:
    ConfigMapAgent *saved_;
};

// One process directory of a fixture tree.
struct FixtureProcess {
    // The pid names the directory and is repeated inside stat and status, as are ppid and name, so
    // either file gives the same identity.
    int pid;
    int ppid;
    std::string name;    // the status file's Name: line
    std::string cmdline; // the raw cmdline bytes (NUL separated); empty for none
    // The defaults are chosen to be readable in a row: 2097152 kB is 2048 MB and 5120 kB is 5 MB.
    // utime and stime are clock ticks and start at 0, so a process shows no CPU use until a test
    // raises them.
    int threads = 3;
    uint64_t vmSizeKB = 2097152;
    uint64_t vmRssKB = 5120;
    uint64_t utime = 0, stime = 0;
};

// Writes all five files that a full snapshot reads for one process. Calling it again with the same
// pid replaces their contents, which is how the CPU test moves a process forward in time.
void writeProcess(const TempDir &tree, const FixtureProcess &p) {
    const std::string dir = std::to_string(p.pid) + "/";
    std::string stat = std::to_string(p.pid) + " (" + p.name + ") S " + std::to_string(p.ppid);
    // Fields 1 to 4 (pid, name, state, ppid) are already in the line, so the loop goes on at 5.
    // User and system ticks go into fields 14 and 15, where the snapshot looks for them. The start
    // time, field 22, stays 0.
    for (int n = 5; n <= 52; ++n) {
        uint64_t value = 0;
        if (n == 14 || n == 42) value = p.utime;
        if (n == 15 || n == 43) value = p.stime;
        stat += " " + std::to_string(value);
    }
    tree.write(dir + "stat", stat + "\n");
    // The same statm serves all fixture processes and does not agree with status on purpose-made
    // sizes: with 4 KB pages, 765 pages are about 3 MB, against 2048 MB in the default VmSize. A
    // Virtual_Size of 2048 in a row therefore comes from status.
    tree.write(dir + "statm", "765 436 408 5 0 123 0\n");
    const std::string id = std::to_string(p.pid);
    // Each key starts its own line and is followed by a tab, as in the kernel's file. Uid and Gid
    // carry four ids each (real, effective, saved, file system), all 0 here.
    tree.write(dir + "status", "Name:\t" + p.name + "\nUmask:\t0022\nState:\tS (sleeping)\nTgid:\t" + id +
                                   "\nNgid:\t0\nPid:\t" + id + "\nPPid:\t" + std::to_string(p.ppid) +
                                   "\nTracerPid:\t0\nUid:\t0\t0\t0\t0\nGid:\t0\t0\t0\t0\nVmPeak:\t 1 kB\nVmSize:\t" +
                                   std::to_string(p.vmSizeKB) + " kB\nVmLck:\t0 kB\nVmRSS:\t" +
                                   std::to_string(p.vmRssKB) +
                                   " kB\nVmData:\t1 kB\nVmStk:\t1 kB\nVmExe:\t1 kB\nVmLib:\t1 kB\nThreads:\t" +
                                   std::to_string(p.threads) + "\n");
    tree.write(dir + "io", "rchar: 1\nwchar: 1\nsyscr: 1\nsyscw: 1\nread_bytes: 0\nwrite_bytes: 0\n");
    // An empty cmdline still creates the file, but it holds no byte, which the snapshot records as
    // a process without a command line.
    tree.write(dir + "cmdline", p.cmdline);
}

// Builds the raw bytes of a cmdline file: each argument is followed by a NUL, the last one too, so
// {"a", "b"} gives the four bytes a NUL b NUL.
std::string argv(std::initializer_list<std::string> args) {
    std::string out;
    // The NUL is added as a character. Written as the string "\0" it would append nothing, because
    // a C string ends at its first NUL, and the arguments would run together.
    for (const std::string &a : args) out += a + '\0';
    return out;
}

// One row as the test reads it: texts and numbers by column name.
struct Row {
    // The tests read these maps with at(), which throws for a missing column, so an absent metric
    // fails the test instead of passing as 0 or an empty text.
    std::map<std::string, std::string> text;
    std::map<std::string, int64_t> number;
    std::string instance;
    // Counted apart from the maps, because two metrics with the same name would share one map
    // entry and a wrong column count would go unseen.
    int cells = 0;
};

// Copies the group's published rows into plain values. The results lock is held for the whole
// walk, and since nothing in a Row points back into the group, callers can go on to collect again
// and still compare the old rows.
std::vector<Row> rowsOf(ResultsManager &group) {
    std::vector<Row> rows;
    group.acquireResultsLock();
    ListCursor cursor = group.getResultInstanceListCursor();
    for (cursor.setToFirst(); cursor.hasMoreElements(); cursor.setToNext()) {
        auto *instance = static_cast<ResultInstance *>(cursor.getCurrentElement());
        Row row;
        // An instance without a name becomes the empty text, since building a std::string from a
        // null pointer is undefined.
        row.instance = instance->getInstanceName() ? instance->getInstanceName() : "";
        ListCursor cells = instance->getResultMetricList();
        for (cells.setToFirst(); cells.hasMoreElements(); cells.setToNext()) {
            auto *m = static_cast<ResultMetric *>(cells.getCurrentElement());
            ++row.cells;
            // The metric's own type decides which getter is used: text first, then 64-bit numbers,
            // and what is left is read through the plain getter. Both kinds of number end up in
            // the same 64-bit map, so a test need not know a column's width.
            if (m->isUTF8String())
                row.text[m->getPortrexMetricName()] = m->getUTF8StringData()->getUTF8Value();
            else if (m->isNumber64())
                row.number[m->getPortrexMetricName()] = m->getMetricValue64();
            else
                row.number[m->getPortrexMetricName()] = m->getMetricValue();
        }
        rows.push_back(row);
    }
    group.releaseResultsLock();
    return rows;
}

// The description's Availability group, made the way the agent makes it.
std::unique_ptr<AvailabilityList> parseDescription(const std::string &xml) {
    // The global is emptied before the description is read, so that the elements of this
    // description cannot join a group left there by an earlier test.
    availList = nullptr;
    auto groups = systemtest::groupsOf<AvailabilityList>(systemtest::readDescription(xml));
    // EXPECT is needed here, as ASSERT returns without a value and does not compile in a function
    // that returns one. With more than one group the failure is recorded and the last group is
    // returned.
    EXPECT_LE(groups.size(), 1u);
    // Emptied again, because the group now belongs to the returned pointer and the global would
    // otherwise keep pointing at it after the caller has destroyed it.
    availList = nullptr;
    // A description that made no group gives null, which callers check before they use the result.
    return groups.empty() ? nullptr : std::move(groups.back());
}

// Returns the group's filters in list order. The pointers are borrowed: they belong to the group
// and are valid only while it lives.
std::vector<ProcessListElement *> filtersOf(const AvailabilityList &group) {
    std::vector<ProcessListElement *> out;
    // There is no setToFirst here, so the loop relies on a freshly obtained cursor already
    // standing at the first element.
    for (ListCursor c = group.getProcessListCursor(); c.hasMoreElements(); c.setToNext())
        out.push_back(static_cast<ProcessListElement *>(c.getCurrentElement()));
    return out;
}

// The counterpart of filtersOf for the functionality tests, with the same borrowed pointers and
// the same reliance on a fresh cursor.
std::vector<ApplicationPingListElement *> testsOf(const AvailabilityList &group) {
    std::vector<ApplicationPingListElement *> out;
    for (ListCursor c = group.getFunctionalityTestCursor(); c.hasMoreElements(); c.setToNext())
        out.push_back(static_cast<ApplicationPingListElement *>(c.getCurrentElement()));
    return out;
}

// ---- matching --------------------------------------------------------------------------------

struct MatchCase {
    // One row of the matching table. procname, fullname, arg and value are the filter's texts and
    // the four switches say which of them count; base, full and cmd describe the process that is
    // offered to the filter.
    const char *what;
    const char *procname;
    const char *fullname, *arg, *value;
    bool useFullName, useArg, useFullArg, useArgWithValue;
    const char *base, *full, *cmd;
    bool matches;
};

// Runs isEqual over a table in which a filter matches when its procname equals the base name, or
// is "*", and each switched-on condition holds as well. A switch whose text is null makes the
// filter match nothing, rather than dropping the condition.
TEST(ProcessFilter, IsEqual) {
    // Two rows show how an argument and its value are paired. In "java -p -p 9" the second -p is
    // taken as the first one's value, so 9 is not compared with anything and the match fails. In
    // "java -port = 8080" the value ends at the blank after "=", so it is empty and differs from
    // 8080.
    const MatchCase cases[] = {
        {"plain procname", "java", nullptr, nullptr, nullptr, false, false, false, false, "java", "/usr/bin/java",
         "/usr/bin/java -jar x", true},
        {"other base name", "java", nullptr, nullptr, nullptr, false, false, false, false, "javac", "javac", "javac",
         false},
        {"base name in other case", "JAVA", nullptr, nullptr, nullptr, false, false, false, false, "java", "java",
         "java", true},
        {"wildcard ignores the switches", "*", "no such text", nullptr, nullptr, true, false, false, false, "sh",
         "/bin/sh", "/bin/sh", true},
        {"fullname substring, any case", "java", "BIN/JA", nullptr, nullptr, true, false, false, false, "java",
         "/usr/bin/java", "/usr/bin/java", true},
        {"fullname not contained", "java", "/opt/", nullptr, nullptr, true, false, false, false, "java",
         "/usr/bin/java", "/usr/bin/java", false},
        {"fullname switch without its text", "java", nullptr, nullptr, nullptr, true, false, false, false, "java",
         "/usr/bin/java", "/usr/bin/java", false},
        {"arg with value after =", "java", nullptr, "-port", "8080", false, false, false, true, "java", "java",
         "java -port=8080 -v", true},
        {"arg with value after a blank", "java", nullptr, "-port", "8080", false, false, false, true, "java", "java",
         "java -port 8080", true},
        {"blanks around = leave an empty value", "java", nullptr, "-port", "8080", false, false, false, true, "java",
         "java", "java -port = 8080", false},
        {"argument at the end", "java", nullptr, "-port", "8080", false, false, false, true, "java", "java",
         "java -v -port", false},
        {"a value candidate is never an argument", "java", nullptr, "-p", "9", false, false, false, true, "java",
         "java", "java -p -p 9", false},
        {"arg and value in other case", "java", nullptr, "-port", "ab", false, false, false, true, "java", "java",
         "java -PORT=AB", true},
        {"value switch without a value text", "java", nullptr, "-port", nullptr, false, false, false, true, "java",
         "java", "java -port 8080", false},
        {"full argument is whole", "java", nullptr, "-p", nullptr, false, false, true, false, "java", "java",
         "java -port", false},
        {"argument substring", "java", nullptr, "-p", nullptr, false, true, false, false, "java", "java", "java -port",
         true},
        {"full argument keeps =", "prog", nullptr, "x=1", nullptr, false, false, true, false, "prog", "prog",
         "prog x=1", true},
        {"full argument at a tab", "prog", nullptr, "-v", nullptr, false, false, true, false, "prog", "prog",
         "prog\t-v", true},
        {"argument switch without its text", "prog", nullptr, nullptr, nullptr, false, true, false, false, "prog",
         "prog", "prog -x", false},
        {"every set switch must pass", "prog", "prog", "-zz", nullptr, true, true, false, false, "prog", "prog",
         "prog -x", false},
        {"bytes above 127 are not folded", "\xC9t\xC9", nullptr, nullptr, nullptr, false, false, false, false,
         "\xE9t\xE9", "\xE9t\xE9", "\xE9t\xE9", false},
        {"bytes above 127 compare as they are", "\xC9t\xC9", nullptr, nullptr, nullptr, false, false, false, false,
         "\xC9T\xC9", "\xC9T\xC9", "\xC9T\xC9", true},
    };
    for (const MatchCase &c : cases) {
        // The constructor does not take its arguments in the order of the struct: each switch
        // follows the text it governs, and useArg and useFullArg both follow arg. Since the
        // switches are all bool, swapping two of them would still compile.
        ProcessListElement filter("App", c.procname, c.fullname, c.useFullName, c.arg, c.useArg, c.useFullArg,
                                  c.value, c.useArgWithValue, false, nullptr, nullptr);
        // The row's description is printed on failure, since all the cases share this one line.
        EXPECT_EQ(filter.isEqual(c.base, c.full, c.cmd), c.matches) << c.what;
    }
}

// Under a single-byte locale the C library folds é (0xE9) to É (0xC9); the filter must not.
TEST(ProcessFilter, Latin1LocaleFoldsNoByteAbove127) {
    TempDir dir;
    const std::string localeDir = dir.path() + "/locale";
    fs::create_directories(localeDir);
    // The locale is compiled into the test's temporary directory, so the case needs neither an
    // installed Latin-1 locale nor special rights. Where localedef or its sources are absent, the
    // test is skipped rather than failed.
    const std::string command = "localedef -i en_US -f ISO-8859-1 " + localeDir + "/en_US.ISO-8859-1 >/dev/null 2>&1";
    if (system(command.c_str()) != 0) GTEST_SKIP() << "no Latin-1 locale can be made here (localedef)";
    // LOCPATH tells the C library where to look for locales, so it has to be set before the
    // setlocale call that loads the new one.
    ScopedEnv locpath("LOCPATH", localeDir.c_str());
    // The name is copied into a string because a later setlocale call may overwrite the text that
    // the returned pointer refers to.
    const std::string saved = setlocale(LC_CTYPE, nullptr);
    if (!setlocale(LC_CTYPE, "en_US.ISO-8859-1")) GTEST_SKIP() << "the Latin-1 locale does not load";
    volatile int acuteE = 0xE9; // not a constant: the compiler would fold it in the C locale
    const bool libraryFolds = toupper(acuteE) == 0xC9;
    // Both filters are made while the Latin-1 locale is in force, so folding done at construction
    // would show up as well as folding done in isEqual. One puts the high byte in the process
    // name, the other in the argument.
    ProcessListElement byName("App", "caf\xC9", nullptr, false, nullptr, false, false, nullptr, false, false, nullptr,
                              nullptr);
    ProcessListElement byArg("App", "prog", nullptr, false, "\xC9T\xC9", true, false, nullptr, false, false, nullptr,
                             nullptr);
    // The results are gathered first and checked after the old locale is back, so neither the
    // checks nor their messages run under Latin-1.
    const bool nameMatched = byName.isEqual("caf\xE9", "caf\xE9", "caf\xE9");
    const bool argMatched = byArg.isEqual("prog", "prog", "prog \xE9t\xE9");
    // The control case: the high bytes are equal and only ASCII letters differ in case (prog and
    // PROG, T and t). Without it, a filter that had stopped folding altogether would pass the two
    // negative checks.
    const bool asciiStillFolds = byArg.isEqual("PROG", "PROG", "PROG \xC9t\xC9");
    setlocale(LC_CTYPE, saved.c_str());
    EXPECT_TRUE(libraryFolds) << "the locale should fold 0xE9 to 0xC9, or the case shows nothing";
    EXPECT_FALSE(nameMatched);
    EXPECT_FALSE(argMatched);
    EXPECT_TRUE(asciiStillFolds);
}

// Follows one filter through a change of configuration: the texts expanded at construction stay in
// use until resetListElement expands the ${NAME} references again.
TEST(ProcessFilter, TextsAreExpandedAgainAtReset) {
    ScopedConfigMap config;
    config.set("APP_PROC", "server");
    config.set("APP_PORT", "8080");
    // Of the switches, just the argument-with-value one is on, so the outcome turns on the
    // expanded APP_PORT as soon as the process name fits.
    ProcessListElement filter("Comp ${APP_PROC}", "${APP_PROC}", nullptr, false, "-port", false, false, "${APP_PORT}",
                              true, false, nullptr, nullptr);
    EXPECT_STREQ(filter.getProcessName(), "server");
    EXPECT_STREQ(filter.getApplicationComponent(), "Comp server");
    EXPECT_TRUE(filter.isEqual("server", "server", "server -port 8080"));
    config.set("APP_PORT", "9090");
    EXPECT_TRUE(filter.isEqual("server", "server", "server -port 8080")); // until the reset
    filter.resetListElement();
    EXPECT_FALSE(filter.isEqual("server", "server", "server -port 8080"));
    EXPECT_TRUE(filter.isEqual("server", "server", "server -port 9090"));

    List names;
    // Names come in the order process name, component, then the value text, and a name used twice
    // is reported twice: APP_PROC stands in both of the first two. The literal "-port" has no
    // reference and adds nothing.
    filter.addPropertyNames(&names);
    std::vector<std::string> got;
    for (int i = 0; i < names.getCount(); ++i) {
        got.emplace_back(static_cast<char *>(names.get(i)));
        // The names added to the list are heap copies that the caller has to free; they are copied
        // into strings first.
        free(names.get(i));
    }
    EXPECT_EQ(got, (std::vector<std::string>{"APP_PROC", "APP_PROC", "APP_PORT"}));
}

// ---- the description elements ----------------------------------------------------------------

TEST(AvailabilityElements, FiltersAndTestsFillOneGroupInDocumentOrder) {
    // A null value unsets the variable for the scope, so the timeout check at the end sees the
    // default of 30 seconds whatever the environment holds.
    ScopedEnv timeout("VEV_DP_PING_TIMEOUT", nullptr);
    // The description mixes usable and unusable elements. A process needs both name and procname,
    // and an app_ping needs a script. An rc may stand inside its test or after it as a sibling, so
    // "bad" joins T1. The rc before any test, the one without a type, and the one after the
    // skipped T2 are all dropped; the last must not fall back to T1.
    auto group = parseDescription(
        "<agent>"
        "<process_list><process name=\"A\" procname=\"a\" matchfullname=\"True\" fullname=\"zz\"/>"
        "<process procname=\"nameless\"/><process name=\"noproc\"/><other name=\"x\" procname=\"y\"/></process_list>"
        "<app_ping_list><rc rc=\"0\" msg=\"orphan\" type=\"OK\"/>"
        "<app_ping name=\"T1\" script=\"t1\"><rc rc=\"0\" msg=\"fine\" type=\"OK\"/></app_ping>"
        "<rc rc=\"1\" msg=\"bad\" type=\"WARNING\"/><rc rc=\"2\" msg=\"no type\"/>"
        "<app_ping name=\"T2\"/>"
        "<rc rc=\"3\" msg=\"after a skipped test\" type=\"OK\"/></app_ping_list>"
        "<process_list><process name=\"B\" procname=\"b\" includeChildProcesses=\"true\"/></process_list>"
        "</agent>");
    ASSERT_NE(group, nullptr);
    EXPECT_STREQ(group->getAttributeGroup(), "Availability");
    EXPECT_EQ(group->getObjectType(), VY_AVAILABILITY);
    EXPECT_EQ(group->getMetricCount(), AvailabilityList::COLUMN_COUNT);
    std::vector<ProcessListElement *> filters = filtersOf(*group);
    // This has to be an ASSERT, because the lines below index the vector.
    ASSERT_EQ(filters.size(), 2u);
    EXPECT_STREQ(filters[0]->getApplicationComponent(), "A");
    // "True" is not "true": the switch stays off and the base name alone decides.
    EXPECT_TRUE(filters[0]->isEqual("a", "/x/a", "/x/a"));
    EXPECT_STREQ(filters[1]->getApplicationComponent(), "B");
    EXPECT_TRUE(filters[1]->shouldIncludeChildProcesses());

    std::vector<ApplicationPingListElement *> tests = testsOf(*group);
    ASSERT_EQ(tests.size(), 1u);
    EXPECT_STREQ(tests[0]->getApplicationComponent(), "T1");
    std::vector<std::string> messages;
    for (ListCursor c = tests[0]->getReturnCodeListCursor(); c.hasMoreElements(); c.setToNext())
        messages.emplace_back(static_cast<ReturnCodeListElement *>(c.getCurrentElement())->getMessage());
    // "fine" is nested in T1 and "bad" follows it as a sibling; both arrive, in document order.
    EXPECT_EQ(messages, (std::vector<std::string>{"fine", "bad"}));
    EXPECT_EQ(tests[0]->getTimeout(), 30);
}

TEST(AvailabilityElements, EmptyListsMakeNoGroup) {
    // An rc needs a test before it, so it does not bring a group into being on its own.
    auto group = parseDescription("<agent><process_list/><app_ping_list><rc rc=\"0\" msg=\"m\" type=\"OK\"/>"
                                  "</app_ping_list></agent>");
    EXPECT_EQ(group, nullptr);
}

// A category adds an environment switch to an element: Web is upper-cased and looked up as
// VEV_WEB_MONITOR_PROCESS for filters and as VEV_WEB_MONITOR_AVAILABILITY_ELEMENT for filters and
// tests alike. The two read their values differently: "false" turns the second off but leaves the
// first on, while "no" turns off either. An unset or empty variable leaves the element on.
TEST(AvailabilityElements, CategorySwitches) {
    struct Case {
        const char *variable, *value;
        bool processPresent, testPresent;
    } cases[] = {
        {nullptr, nullptr, true, true},
        {"VEV_WEB_MONITOR_PROCESS", "false", true, true},
        {"VEV_WEB_MONITOR_PROCESS", "no", false, true},
        {"VEV_WEB_MONITOR_PROCESS", "No", false, true},
        {"VEV_WEB_MONITOR_PROCESS", "yes", true, true},
        {"VEV_WEB_MONITOR_AVAILABILITY_ELEMENT", "false", false, false},
        {"VEV_WEB_MONITOR_AVAILABILITY_ELEMENT", "no", false, false},
        {"VEV_WEB_MONITOR_AVAILABILITY_ELEMENT", "F", false, false},
        {"VEV_WEB_MONITOR_AVAILABILITY_ELEMENT", "true", true, true},
        {"VEV_WEB_MONITOR_AVAILABILITY_ELEMENT", "", true, true},
        {"VEV_Web_MONITOR_PROCESS", "no", true, true}, // the name is read upper-cased
    };
    for (const Case &c : cases) {
        // Both variables are unset first, so that a case depends on its own setting alone.
        ScopedEnv a("VEV_WEB_MONITOR_PROCESS", nullptr), b("VEV_WEB_MONITOR_AVAILABILITY_ELEMENT", nullptr);
        // Declared after a and b and so destroyed before them: the case's value is undone first,
        // and then the two outer objects put back what the environment held originally.
        std::unique_ptr<ScopedEnv> setting;
        if (c.variable) setting = std::make_unique<ScopedEnv>(c.variable, c.value);
        // The rc labelled "web" stands between the two tests. When WT is switched off, it has to
        // disappear with WT rather than attach to PT, which has no mapping of its own.
        auto group = parseDescription("<agent><process_list>"
                                      "<process name=\"W\" procname=\"w\" category=\"Web\"/>"
                                      "<process name=\"Plain\" procname=\"p\"/></process_list>"
                                      "<app_ping_list><app_ping name=\"WT\" script=\"t\" category=\"Web\"/>"
                                      "<rc rc=\"0\" msg=\"web\" type=\"OK\"/>"
                                      "<app_ping name=\"PT\" script=\"t\"/></app_ping_list></agent>");
        ASSERT_NE(group, nullptr);
        std::vector<std::string> filters, tests;
        for (ProcessListElement *f : filtersOf(*group)) filters.emplace_back(f->getApplicationComponent());
        for (ApplicationPingListElement *t : testsOf(*group)) tests.emplace_back(t->getApplicationComponent());
        const std::string label = std::string(c.variable ? c.variable : "none") + "=" + (c.value ? c.value : "");
        const std::vector<std::string> allFilters{"W", "Plain"}, plainFilter{"Plain"};
        const std::vector<std::string> allTests{"WT", "PT"}, plainTest{"PT"};
        EXPECT_EQ(filters, c.processPresent ? allFilters : plainFilter) << label;
        EXPECT_EQ(tests, c.testPresent ? allTests : plainTest) << label;
        // A switched-off test's mappings never reach another test.
        for (ApplicationPingListElement *t : testsOf(*group)) {
            if (strcmp(t->getApplicationComponent(), "PT") == 0) {
                EXPECT_FALSE(t->getReturnCodeListCursor().hasMoreElements()) << label;
            }
        }
    }
}

// At group level each property name is listed once, and the timeout variable comes first although
// no element mentions it. UNKEPT is absent because that filter's matchfullname switch is off,
// whereas ARG is kept because matcharg is on.
TEST(AvailabilityElements, PropertyNamesOnce) {
    auto group = parseDescription("<agent><process_list>"
                                  "<process name=\"${COMP}\" procname=\"${PROC}\" matcharg=\"true\" arg=\"${ARG}\"/>"
                                  "<process name=\"B\" procname=\"b\" fullname=\"${UNKEPT}\"/>"
                                  "</process_list></agent>");
    ASSERT_NE(group, nullptr);
    List *names = group->getPropertyNames();
    ASSERT_NE(names, nullptr);
    std::vector<std::string> got;
    for (int i = 0; i < names->getCount(); ++i) got.emplace_back(static_cast<char *>(names->get(i)));
    EXPECT_EQ(got, (std::vector<std::string>{"VEV_DP_PING_TIMEOUT", "PROC", "COMP", "ARG"}));
    // A second call returns the same list without adding the names again. The list stays with the
    // group, so unlike the names from a single filter's addPropertyNames, these are not freed
    // here.
    EXPECT_EQ(group->getPropertyNames(), names);
    EXPECT_EQ(names->getCount(), 4);
}

// ---- the scan over fixture trees -------------------------------------------------------------

class AvailabilityScan : public ::testing::Test {
protected:
    // The snapshot reads the seconds since boot before it walks the processes, so each fixture
    // tree needs an uptime file beside its process directories.
    void SetUp() override { tree_.write("uptime", "1000.00 10.00\n"); }

    // Makes a group whose scans read the fixture tree instead of the machine's /proc. The root is
    // set before any collection can run.
    std::unique_ptr<UnixAvailabilityList> group() {
        auto g = std::make_unique<UnixAvailabilityList>("K07");
        g->setProcRoot(tree_.path());
        return g;
    }
    // A shorthand for filters that match by process name alone: the full-name and argument texts
    // are null and their switches off.
    static void addFilter(AvailabilityList &g, const char *component, const char *procname, bool children = false,
                          const char *childComponent = nullptr) {
        g.addProcess(component, procname, nullptr, false, nullptr, false, false, nullptr, false, children,
                     childComponent, nullptr);
    }

    TempDir tree_;
};

// Checks the order and texts of a whole result table: first the rows of each filter in the order
// the filters were added, then one row for each direct child of a matched process that no filter
// has matched itself.
TEST_F(AvailabilityScan, RowsComeFiltersInOrderThenChildren) {
    // The tree covers the child rules. 101 and 103 are children of 100 and get child rows. 102 is
    // a grandchild and gets none, since the pass goes one level down. 104 is a child too, but it
    // matches the filters and so appears as their row. 200 is unrelated.
    writeProcess(tree_, {100, 1, "server", argv({"/opt/srv/server", "-port", "8080"}), 25, 2097152, 10240});
    writeProcess(tree_, {101, 100, "worker", argv({"worker-x", "a"})});
    writeProcess(tree_, {102, 101, "grandkid", argv({"grandkid"})});
    writeProcess(tree_, {103, 100, "zomb", ""}); // a child without a command line
    writeProcess(tree_, {104, 100, "server", argv({"/opt/srv/server", "-child"})});
    writeProcess(tree_, {200, 2, "kworker", ""});
    auto g = group();
    addFilter(*g, "App", "server", true);
    addFilter(*g, "Down", "nothing");
    // SERVER finds the same processes as server because case is ignored, but the Name column shows
    // the filter's own spelling.
    addFilter(*g, "App2", "SERVER", true, "Kids");
    g->collectData(nullptr);
    std::vector<Row> rows = rowsOf(*g);

    struct Expected {
        const char *component, *name;
        int pid;
        int status;
        const char *fullName, *commandLine;
    };
    // Written in pid order within each block; the sorting below then puts each block into
    // directory order, which the file system decides and the test cannot know in advance.
    std::vector<Expected> expected = {
        {"App", "server", 100, 1, "/opt/srv/server", "/opt/srv/server -port 8080"},
        {"App", "server", 104, 1, "/opt/srv/server", "/opt/srv/server -child"},
        {"Down", "nothing", 0, 0, "N/A", "N/A"},
        {"App2", "SERVER", 100, 1, "/opt/srv/server", "/opt/srv/server -port 8080"},
        {"App2", "SERVER", 104, 1, "/opt/srv/server", "/opt/srv/server -child"},
        // Both filters recorded 100 and 104: the last one decides their children's component.
        {"Kids", "worker", 101, 1, "worker-x", "worker-x a"},
        {"Kids", "zomb", 103, 1, "NULL", "NULL"},
    };
    // Within a filter (and among the children) rows follow the table's order, which is the
    // directory's.
    std::map<int, int> position;
    {
        // A second snapshot of the unchanged tree supplies the order. Each pid is mapped to the
        // number of pids stored before it, that is, to its place in the table.
        ProcList table(ProcList::ALL_FILES, tree_.path());
        while (procstat *entry = table.getNextEntry()) position.emplace(entry->pid, static_cast<int>(position.size()));
    }
    auto inTableOrder = [&](size_t from, size_t to) {
        std::stable_sort(expected.begin() + static_cast<long>(from), expected.begin() + static_cast<long>(to),
                         [&](const Expected &a, const Expected &b) { return position[a.pid] < position[b.pid]; });
    };
    // The ranges are half open and follow the blocks of the expected list: 0 and 1 are App's rows,
    // 3 and 4 App2's, 5 and 6 the children. Row 2, the filter without a process, keeps its place.
    inTableOrder(0, 2);
    inTableOrder(3, 5);
    inTableOrder(5, 7);
    // The count must be right before the loop indexes both vectors with the same i.
    ASSERT_EQ(rows.size(), expected.size());
    for (size_t i = 0; i < rows.size(); ++i) {
        const Row &r = rows[i];
        const Expected &e = expected[i];
        SCOPED_TRACE("row " + std::to_string(i));
        EXPECT_EQ(r.cells, AvailabilityList::COLUMN_COUNT);
        EXPECT_EQ(r.instance, e.component);
        EXPECT_EQ(r.text.at("Application_Component"), e.component);
        EXPECT_EQ(r.text.at("Name"), e.name);
        EXPECT_EQ(r.number.at("PID"), e.pid);
        EXPECT_EQ(r.number.at("Status"), e.status);
        EXPECT_EQ(r.text.at("Full_Name"), e.fullName);
        EXPECT_EQ(r.text.at("Command_Line"), e.commandLine);
        EXPECT_EQ(r.number.at("Type"), 0);
        // A process row fills the functionality columns with fixed values, status 1 and message
        // "N/A", so the columns are present in each kind of row.
        EXPECT_EQ(r.number.at("Functionality_Test_Status"), 1);
        EXPECT_EQ(r.text.at("Functionality_Test_Message"), "N/A");
        EXPECT_EQ(r.number.at("Page_Faults_per_Sec"), 0);
    }
    // Process 100 stands in row 0 or 1, depending on the directory order that was sorted in above.
    const Row &server = rows[expected[0].pid == 100 ? 0 : 1];
    EXPECT_EQ(server.number.at("Thread_Count"), 25);
    // The row shows megabytes where status gives kilobytes: 2097152 / 1024 is 2048, and below,
    // 10240 / 1024 is 10.
    EXPECT_EQ(server.number.at("Virtual_Size"), 2048);
    EXPECT_EQ(server.number.at("Working_Set_Size"), 10);
    // Row 2 belongs to the filter that found nothing, and its measurements are 0 rather than
    // missing.
    for (const char *column : {"Virtual_Size", "Working_Set_Size", "Thread_Count", "Percent_Processor_Time"})
        EXPECT_EQ(rows[2].number.at(column), 0) << column;
}

// A "*" filter takes each process that has a command line. Kernel threads have none, so 11 gives
// no row.
TEST_F(AvailabilityScan, WildcardSkipsProcessesWithoutCommandLine) {
    writeProcess(tree_, {10, 1, "a", argv({"a"})});
    writeProcess(tree_, {11, 2, "kworker", ""});
    // The file holds "/bin/b" NUL NUL "x" NUL. The NULs between arguments turn into blanks and the
    // last one is dropped.
    writeProcess(tree_, {12, 1, "b", argv({"/bin/b", "", "x"})});
    auto g = group();
    addFilter(*g, "All", "*");
    g->collectData(nullptr);
    std::vector<Row> rows = rowsOf(*g);
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[0].number.at("PID"), 10);
    // The Name column repeats the filter's text, even when that is the wildcard; the process is
    // identified by its PID.
    EXPECT_EQ(rows[0].text.at("Name"), "*");
    EXPECT_EQ(rows[1].number.at("PID"), 12);
    EXPECT_EQ(rows[1].text.at("Command_Line"), "/bin/b  x"); // an empty argument: two blanks
}

// The two processes differ in their arguments alone, so the filters can tell them apart only by
// the command line. Reading it again from the tree during the scan would give ModeA no process and
// ModeB process 300; the expected rows come from the snapshot's copy.
TEST_F(AvailabilityScan, RowsKeepTheSnapshotTextsWhenTheTableChangesDuringTheScan) {
    writeProcess(tree_, {300, 1, "app", argv({"/usr/bin/app", "--mode=a"})});
    writeProcess(tree_, {301, 1, "app", argv({"/usr/bin/app", "--mode=b"})});
    auto g = group();
    g->addProcess("ModeA", "app", nullptr, false, "--mode=a", true, false, nullptr, false, false, nullptr, nullptr);
    g->addProcess("ModeB", "app", nullptr, false, "--mode=b", true, false, nullptr, false, false, nullptr, nullptr);
    // The snapshot is made by hand and passed to processInfo, which gives the test a moment
    // between reading the table and scanning it.
    ProcList snapshot(ProcList::ALL_FILES, tree_.path());
    // After the snapshot: 300 execs into mode b, and 301 ends.
    tree_.write("300/cmdline", argv({"/usr/bin/app", "--mode=b"}));
    fs::remove_all(fs::path(tree_.path()) / "301");
    g->processInfo(snapshot);
    // Because the scan was called directly, its rows have to be published before rowsOf can see
    // them. The tests that go through collectData need no such step.
    g->updateResults();
    std::vector<Row> rows = rowsOf(*g);
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[0].text.at("Application_Component"), "ModeA");
    EXPECT_EQ(rows[0].number.at("PID"), 300);
    EXPECT_EQ(rows[0].text.at("Command_Line"), "/usr/bin/app --mode=a");
    EXPECT_EQ(rows[1].text.at("Application_Component"), "ModeB");
    EXPECT_EQ(rows[1].number.at("PID"), 301);
    EXPECT_EQ(rows[1].text.at("Command_Line"), "/usr/bin/app --mode=b");
    EXPECT_EQ(rows[1].text.at("Full_Name"), "/usr/bin/app");
}

TEST_F(AvailabilityScan, ArgumentPastTheRecordsCommandLineField) {
    // A 40,000-byte command line whose needle lies past the record's 2047 bytes, within the
    // 32767 that the scan matches on.
    writeProcess(tree_, {400, 1, "longprog",
                         argv({"/bin/longprog", std::string(3000, 'x'), "--needle", std::string(37000, 'y')})});
    // "/bin/longprog" and its NUL take 14 bytes and the x argument 3001, so the needle starts at
    // offset 3015: beyond the 2047 bytes of the short form, well inside the 32767 that are kept.
    // The whole line has 40025 bytes, so the cut falls in the run of y.
    auto g = group();
    g->addProcess("Long", "longprog", nullptr, false, "--needle", true, false, nullptr, false, false, nullptr,
                  nullptr);
    // The same needle is matched as a whole argument here and as a substring above, so both kinds
    // of search have to look past the short form.
    g->addProcess("Whole", "longprog", nullptr, false, "--needle", false, true, nullptr, false, false, nullptr,
                  nullptr);
    g->collectData(nullptr);
    std::vector<Row> rows = rowsOf(*g);
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[1].number.at("PID"), 400);
    EXPECT_EQ(rows[0].number.at("PID"), 400);
    EXPECT_EQ(rows[0].number.at("Status"), 1);
}

// Steps one process through several collections under a clock that the test moves itself. A
// percentage is the growth in ticks since the previous sample, divided by the elapsed time and the
// number of processors.
TEST_F(AvailabilityScan, CpuPercentagesArePerProcessAndAttribute) {
    SteppedClock clock(1700005000, 5000);
    FixtureProcess busy{500, 1, "busy", argv({"busy"})};
    writeProcess(tree_, busy);
    auto g = group();
    addFilter(*g, "First", "busy");
    addFilter(*g, "Second", "busy");
    g->collectData(nullptr);
    // The first collection has no earlier sample to compare with, so the rates are 0.
    for (const Row &r : rowsOf(*g)) EXPECT_EQ(r.number.at("Percent_Processor_Time"), 0);

    // 10 seconds on, 10 seconds of CPU time (1000 ticks): one processor, whole.
    clock.advance(10);
    // Together the two counters grow by 1000 ticks, which at 100 ticks a second is the whole 10
    // seconds: 800 give 80 percent user time and 200 give 20 percent system time.
    busy.utime = 800;
    busy.stime = 200;
    writeProcess(tree_, busy);
    g->collectData(nullptr);
    std::vector<Row> rows = rowsOf(*g);
    ASSERT_EQ(rows.size(), 2u);
    const int cpus = UnixAvailabilityList::getNumCpus();
    // Each figure is divided and truncated on its own, so the parts need not add up to the total:
    // with 3 processors they are 33, 26 and 6.
    EXPECT_EQ(rows[0].number.at("Percent_Processor_Time"), 100 / cpus);
    EXPECT_EQ(rows[0].number.at("Percent_User_Mode_Time"), 80 / cpus);
    EXPECT_EQ(rows[0].number.at("Percent_Privileged_Time"), 20 / cpus);
    // The second row of the same process in the same second finds the sample just stored.
    for (const char *column : {"Percent_Processor_Time", "Percent_User_Mode_Time", "Percent_Privileged_Time"})
        EXPECT_EQ(rows[1].number.at(column), 0) << column;

    // A reused pid: the counter went backwards, so 0, and the new value is the sample.
    clock.advance(10);
    // The total falls from 1000 to 10 ticks, as when a new process has taken over the pid.
    busy.utime = 10;
    busy.stime = 0;
    writeProcess(tree_, busy);
    g->collectData(nullptr);
    EXPECT_EQ(rowsOf(*g)[0].number.at("Percent_Processor_Time"), 0);
    clock.advance(10);
    // 510 less the stored 10 is 500 ticks, or 5 of the 10 seconds. Had the old sample of 1000 been
    // kept, the counter would still seem to run backwards and the rate would be 0.
    busy.utime = 510;
    writeProcess(tree_, busy);
    g->collectData(nullptr);
    EXPECT_EQ(rowsOf(*g)[0].number.at("Percent_Processor_Time"), 50 / cpus);

    // A process that produced no row loses its samples.
    EXPECT_EQ(g->getPrevCpuResultCount(), 1u);
    // There is one stored sample although two filters report the process. With the directory gone,
    // the next collection has no row for it and the sample goes too, so the store does not grow
    // with each process that ends.
    fs::remove_all(fs::path(tree_.path()) / "500");
    clock.advance(10);
    g->collectData(nullptr);
    EXPECT_EQ(g->getPrevCpuResultCount(), 0u);
    rows = rowsOf(*g);
    // Both filters still report, now with their rows for a process that is not running.
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[0].number.at("Status"), 0);
}

TEST_F(AvailabilityScan, UnreadableTableGivesEveryFilterItsDownRow) {
    auto g = group();
    // Replaces the root that group() has set with a directory that does not exist. The snapshot's
    // constructor does not throw for this but gives an empty table.
    g->setProcRoot(tree_.path() + "/missing");
    addFilter(*g, "A", "a");
    addFilter(*g, "B", "*");
    g->collectData(nullptr);
    std::vector<Row> rows = rowsOf(*g);
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[0].text.at("Name"), "a");
    EXPECT_EQ(rows[1].text.at("Name"), "*");
    // An unreadable table counts as one with nothing running, for the wildcard filter too.
    for (const Row &r : rows) EXPECT_EQ(r.number.at("Status"), 0);
}

// A reset re-expands the filters while collections read them: the scan lock keeps the two
// apart (ThreadSanitizer shows any overlap).
TEST_F(AvailabilityScan, ResetAgainstCollections) {
    ScopedConfigMap config;
    config.set("SCAN_PROC", "alpha");
    writeProcess(tree_, {600, 1, "alpha", argv({"alpha", "-x"})});
    writeProcess(tree_, {601, 1, "beta", argv({"beta", "-x"})});
    auto g = group();
    // Component and process name come from the same property, so a row shows which expansion it
    // was made with. The child switch is on, but neither process is the other's child, so no child
    // rows appear.
    g->addProcess("${SCAN_PROC}", "${SCAN_PROC}", nullptr, false, "-x", true, false, nullptr, false, true, nullptr,
                  nullptr);
    std::atomic<bool> stop{false};
    std::atomic<int> collections{0};
    // Collects without pause until told to stop, and counts finished collections so that the main
    // thread can tell that the two really ran side by side.
    std::thread collector([&] {
        while (!stop.load()) {
            g->collectData(nullptr);
            ++collections;
        }
    });
    // The value alternates with each reset, so that the filter's texts are really replaced while
    // the collector may be reading them. The last round, i = 199, leaves "alpha".
    for (int i = 0; i < 200; ++i) {
        config.set("SCAN_PROC", i % 2 ? "alpha" : "beta");
        g->reset();
    }
    while (collections.load() < 5) std::this_thread::yield();
    // At least five collections are complete at this point. Without that wait, all 200 resets
    // could finish before the collector had run once, and the test would show nothing.
    stop = true;
    // The collector is joined before the group is used again, so the checks below run on one
    // thread and have a single possible outcome.
    collector.join();
    config.set("SCAN_PROC", "beta");
    g->reset();
    g->collectData(nullptr);
    std::vector<Row> rows = rowsOf(*g);
    // One row, for the beta process, shows that the final reset left nothing of the alpha
    // expansion behind.
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].number.at("PID"), 601);
    EXPECT_EQ(rows[0].text.at("Application_Component"), "beta");
}

// Checks that the group reports itself active before any collection, and checks the columns that
// the two forms of addResult fill in, without running a scan or a script.
TEST(AvailabilityGroup, AlwaysActiveAndRowsOfTests) {
    UnixAvailabilityList g("K07");
    EXPECT_STREQ(g.getPerfObjectName(), "Availability");
    EXPECT_EQ(g.getPerfObjectStatus(), PERF_OBJECT_ACTIVE);
    EXPECT_EQ(g.getPerfErrorCode(), OBJECT_ACTIVE);
    // The form for a functionality test. It has no process, so the process columns get "N/A" or 0,
    // and WARNING becomes status code 3.
    g.addResult("Comp", "cmd", APPLICATION_TEST_FAILED, WARNING, "warned");
    // The form for a process, with the sizes in kilobytes. -3073 / 1024 gives -3, where rounding
    // down would give -4. The other size needs more than 32 bits; its final factor is LL, so the
    // product is formed in 64 bits, as 5242880 * 1024.
    g.addResult("Big", "n", "f", nullptr, 1, -3 * 1024 - 1, 0, 5 * 1024 * 1024 * 1024LL, 1, 0, 0, 0, 7);
    g.updateResults();
    std::vector<Row> rows = rowsOf(g);
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[0].text.at("Full_Name"), "N/A");
    EXPECT_EQ(rows[0].text.at("Command_Line"), "N/A");
    EXPECT_EQ(rows[0].number.at("Type"), 2);
    EXPECT_EQ(rows[0].number.at("Status"), 5);
    EXPECT_EQ(rows[0].number.at("Functionality_Test_Status"), 3);
    EXPECT_EQ(rows[0].text.at("Functionality_Test_Message"), "warned");
    EXPECT_EQ(rows[0].number.at("PID"), 0);
    // A null command line is shown as the text "NULL", unlike the "N/A" of rows that have no
    // process at all.
    EXPECT_EQ(rows[1].text.at("Command_Line"), "NULL");
    EXPECT_EQ(rows[1].number.at("Virtual_Size"), -3); // truncated toward zero
    EXPECT_EQ(rows[1].number.at("Working_Set_Size"), 5 * 1024 * 1024);
}

} // namespace

namespace {

// ---- functionality tests ---------------------------------------------------------------------

struct Mapping {
    // The three attributes of one rc element, kept as text because that is how
    // ReturnCodeListElement takes them.
    const char *rc, *msg, *type;
};

// One script with its mappings and the outcome expected at two levels: result is what the run
// returns, and status, code and message are what the row shows. In the table, result 1 goes with
// status 4, 0 with 5 and 2 with 3.
struct ScriptCase {
    const char *what;
    const char *script;
    std::vector<Mapping> mappings;
    int result;
    int status; // the row's Status
    int code;   // Functionality_Test_Status
    const char *message;
};

// Runs real scripts and follows their exit codes through the mappings. OK and SUCCESS, in any
// case, pass with code 0; an unknown type name fails with code 10; and a code without a mapping
// gives the fixed unexpected message, even when it is 0.
TEST(FunctionalityTests, ExitCodesThroughTheirMappings) {
    ScopedEnv timeout("VEV_DP_PING_TIMEOUT", nullptr);
    const char *unexpected = ApplicationPingListElement::UNEXPECTED_MESSAGE;
    // The last two cases rest on the shell convention that death by a signal counts as 128 plus
    // its number: SIGKILL is 9, so the code is 137. Unless 137 is mapped the result is unexpected,
    // and a mapping of 0 must not catch it. "$$" makes the script's shell kill itself.
    const std::vector<ScriptCase> cases = {
        {"mapped to OK", "exit 0", {{"0", "fine", "OK"}, {"1", "bad", "WARNING"}}, 1, 4, 0, "fine"},
        {"mapped to ok in lower case", "exit 0", {{"0", "fine", "ok"}}, 1, 4, 0, "fine"},
        {"mapped to SUCCESS", "exit 3", {{"3", "three", "SUCCESS"}}, 1, 4, 0, "three"},
        {"0 mapped to WARNING", "exit 0", {{"0", "warned", "WARNING"}}, 0, 5, 3, "warned"},
        {"a code mapped twice: the later decides", "exit 2", {{"2", "first", "OK"}, {"2", "second", "NOT_RUNNING"}},
         0, 5, 4, "second"},
        {"later mapping to OK wins", "exit 2", {{"2", "first", "WARNING"}, {"2", "second", "OK"}}, 1, 4, 0, "second"},
        {"unmapped", "exit 5", {{"0", "fine", "OK"}}, 2, 3, 2, unexpected},
        {"no mappings", "exit 0", {}, 2, 3, 2, unexpected},
        {"an unknown type name", "exit 0", {{"0", "odd", "SOMETHING"}}, 0, 5, 10, "odd"},
        {"a missing script", "/nonexistent-dir/no-such-test", {{"0", "fine", "OK"}}, 2, 3, 2, unexpected},
        {"killed by SIGKILL never passes through 0", "kill -KILL $$", {{"0", "fine", "OK"}}, 2, 3, 2, unexpected},
        {"a mapping of 137 decides", "kill -KILL $$", {{"0", "fine", "OK"}, {"137", "killed", "WARNING"}}, 0, 5, 3,
         "killed"},
    };
    // No fixture root is set, so this group's filter scans the machine's own process table, and
    // its process name has to be one that nothing there uses.
    UnixAvailabilityList group("K07");
    std::vector<ApplicationPingListElement *> tests;
    for (const ScriptCase &c : cases) {
        auto *test = new ApplicationPingListElement(c.what, c.script);
        for (const Mapping &m : c.mappings) test->addReturnCode(new ReturnCodeListElement(m.rc, m.msg, m.type));
        // The group takes the test, and the pointer is kept besides for the checks below, so the
        // group must outlive them.
        group.addFunctionalityTest(test);
        tests.push_back(test);
    }
    group.addProcess("Down", "no-such-process-name", nullptr, false, nullptr, false, false, nullptr, false, false,
                     nullptr, nullptr);
    group.collectData(nullptr);
    std::vector<Row> rows = rowsOf(group);
    // One row for each script and one for the filter that finds no process.
    ASSERT_EQ(rows.size(), cases.size() + 1);
    for (size_t i = 0; i < cases.size(); ++i) {
        const ScriptCase &c = cases[i];
        const Row &r = rows[i];
        EXPECT_EQ(r.text.at("Application_Component"), c.what);
        EXPECT_EQ(r.text.at("Name"), c.script) << c.what;
        EXPECT_EQ(r.number.at("Type"), 2) << c.what;
        EXPECT_EQ(r.number.at("Status"), c.status) << c.what;
        EXPECT_EQ(r.number.at("Functionality_Test_Status"), c.code) << c.what;
        EXPECT_EQ(r.text.at("Functionality_Test_Message"), c.message) << c.what;
        EXPECT_EQ(r.text.at("Full_Name"), "N/A");
        EXPECT_EQ(r.text.at("Command_Line"), "N/A");
        EXPECT_EQ(r.number.at("PID"), 0);
        // No run is left outstanding once collectData has returned, so the direct runs at the end
        // of this test start from a clean state.
        EXPECT_EQ(tests[i]->getOutstandingCount(), 0);
    }
    EXPECT_EQ(rows.back().text.at("Application_Component"), "Down"); // tests first, then filters

    // The run itself gives the result the row was made from.
    for (size_t i = 0; i < cases.size(); ++i) EXPECT_EQ(tests[i]->isApplicationAvailable(), cases[i].result) << cases[i].what;
}

// Unset means 30 seconds. A value that is set is held to a minimum of 10, so 5 and -4 become 10,
// and so does "abc", which is not a number and does not fall back to 30.
TEST(FunctionalityTests, TimeoutSetting) {
    struct Case {
        const char *value;
        int32_t seconds;
    } cases[] = {{nullptr, 30}, {"5", 10}, {"10", 10}, {"abc", 10}, {"-4", 10}, {"11", 11}, {"90", 90}};
    // This element lives through all the cases and picks up each value by a reset, while a new one
    // in each round reads it at construction. Both ways have to give the same result.
    ApplicationPingListElement test("T", "true");
    for (const Case &c : cases) {
        ScopedEnv setting("VEV_DP_PING_TIMEOUT", c.value);
        ApplicationPingListElement fresh("T", "true");
        EXPECT_EQ(fresh.getTimeout(), c.seconds) << (c.value ? c.value : "unset");
        test.resetListElement();
        EXPECT_EQ(test.getTimeout(), c.seconds) << (c.value ? c.value : "unset");
    }
}

TEST(FunctionalityTests, OnlyInstallationFoldersAreSubstitutedIntoTheCommand) {
    ScopedConfigMap config;
    config.set("AGENT_BIN_DIR", "/opt/k07/bin");
    // The property is defined, so its absence from the command below comes from the rule on which
    // names may be substituted, not from a missing value.
    config.set("SECRET_ARG", "leak");
    // The folder reference is replaced by its value and the other one by nothing, so "-x
    // ${SECRET_ARG}-y" becomes "-x -y".
    ApplicationPingListElement test("T", "${AGENT_BIN_DIR}/check.sh -x ${SECRET_ARG}-y");
    EXPECT_STREQ(test.getScriptName(), "/opt/k07/bin/check.sh -x -y");
    config.set("AGENT_BIN_DIR", "/elsewhere");
    test.resetListElement(); // the command keeps the substitution made at construction
    EXPECT_STREQ(test.getScriptName(), "/opt/k07/bin/check.sh -x -y");
}

} // namespace
