// The trap configuration file: statements, descriptions, built-in tables, look-ups, reloads
// that fail, hostile files, and reloads during look-ups.
#include "snmptrapcnfg.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

namespace trapcnfgtest {
namespace {

// Each test gets its own temporary directory, holding its configuration files and trace file. The
// loaded configuration and the environment are global to the process, so TearDown resets both and
// no test depends on the one before it.
class TrapCnfg : public ::testing::Test {
protected:
    void SetUp() override {
        char pattern[] = "/tmp/trapcnfg_XXXXXX";
        // mkdtemp writes the final name over the XXXXXX, so pattern has to be a writable array and
        // is copied to dir_ only afterwards.
        ASSERT_NE(mkdtemp(pattern), nullptr);
        dir_ = pattern;
        trace_ = dir_ + "/trace.log";
        // The trace must go to the file before the first load, because several tests search it for
        // the loader's messages.
        TRC1_Set(("ERROR DETAIL > " + trace_).c_str());
    }
    void TearDown() override {
        // The next test must start with TCB null; AFailedReloadKeepsTheLoadedConfiguration checks
        // that right after its first load.
        releaseTrapConfigurationArrays();
        // The trace is pointed elsewhere before the directory holding its file is removed.
        TRC1_Set("ERROR > /dev/null");
        for (const char *v : {"ZRB_SNMPEVENT_TRAPCNFG_FILE", "AGENT_BIN_DIR", "ZRB_SNMPEVENT_TRAPCNFG_SEVERITY"})
            unsetenv(v);
        std::string rm = "rm -rf '" + dir_ + "'";
        (void)!system(rm.c_str());
    }
    std::string file(const std::string &name, const std::string &content) {
        std::string path = dir_ + "/" + name;
        // Binary mode keeps CR and other odd bytes as given. The temporary stream is closed at the
        // end of this statement, so the content is on disk before the path reaches the loader.
        std::ofstream(path, std::ios::binary) << content;
        return path;
    }
    // Returns everything traced since SetUp, or an empty string if there is no trace file yet.
    // Messages of earlier loads in the same test are included.
    std::string trace() {
        std::ifstream in(trace_);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }
    std::string dir_, trace_;
};

// The texts of a definition, "-" for none.
struct TrapTexts {
    // The order matters: textsOf and the case tables fill these members by position. A name of
    // "none" means that no definition was found, while "-" means that a definition has no such
    // text.
    std::string name, description, source, severity, status, category, enterprise;
};

TrapTexts textsOf(const char *oid, int generic, int specific) {
    SVC1_Lock *lock = trapConfigurationLock();
    // The lock is held from the look-up until the last text is copied, since t is a pointer into
    // the configuration that a reload may replace. The returned strings are copies and stay valid
    // without the lock.
    SVC1_GetLock(lock);
    const TrapSpec *t = locateTrapSpec(oid, generic, specific);
    // Building a std::string from a null pointer is undefined, so null becomes "-" here.
    auto text = [](const char *s) { return std::string(s ? s : "-"); };
    TrapTexts out;
    if (t)
        out = {text(t->name),       text(t->description), text(t->sourceText),    text(t->severityText),
               text(t->statusText), text(t->categoryText), text(t->enterpriseName)};
    else out.name = "none";
    SVC1_ReleaseLock(lock);
    return out;
}

// A trap statement reads: name, {OID}, generic, specific, source code, severity number, status
// number, category text. So "N 2 1" in linkDown gives Network, Critical and Down. The last four
// may be missing in part, as in unnamed, which stops after the source code.
const char *const kFile = R"(# a comment line
ACTION 1.3.6.1.4.1.9 {ignored}
CATEGORY 0 "Threshold Events"
CATEGORY 1 "Status Events"
CATEGORY 2 "Error Events"
SEVERITY 0 "Cleared"
SEVERITY 1 "Warning"
SEVERITY 2 "Critical"
STATUS 0 "Up"
STATUS 1 "Down"
SOURCEID A "Application"
SOURCEID N "Network"
ciscoTraps {1.3.6.1.4.1.9}
mib2 {1.3.6.1.2.1.11}
coldStart {1.3.6.1.2.1.11} 0 0 N 1 0 "Status Events"
SDESC
The device restarted
with its configuration kept.
EDESC
linkDown {1.3.6.1.2.1.11} 2 0 N 2 1 "Error Events"
SDESC
EDESC
ciscoFan {1.3.6.1.4.1.9} 6 17 Z 9 7 "Fan Events"
SDESC
A fan failed.
EDESC
unnamed {1.3.6.1.4.1.77} 6 1 A
SDESC
Only an OID of no enterprise statement.
EDESC
firstOfTwo {1.3.6.1.4.1.9} 6 20 A 0 0 "Threshold Events"
SDESC
first
EDESC
secondOfTwo {1.3.6.1.4.1.9} 6 20 A 1 1 "Status Events"
SDESC
second
EDESC
)";

TEST_F(TrapCnfg, StatementsFillTheDefinitionsWithTheirTexts) {
    ASSERT_EQ(loadTrapConfigurationFile(file("trapcnfg", kFile).c_str()), 0);
    // Each description line is followed by a blank when joined, hence the blank at the end of the
    // wanted texts. A block with no lines, as for linkDown, gives "Description unavailable". The
    // enterprise is the one whose OID equals the trap's: 1.3.6.1.2.1.11 gives mib2.
    struct {
        const char *oid;
        int generic, specific;
        TrapTexts want;
    } cases[] = {
        {"1.3.6.1.2.1.11", 0, 0,
         {"coldStart", "The device restarted with its configuration kept. ", "Network", "Warning", "Up", "Status Events",
          "mib2"}},
        {"1.3.6.1.2.1.11", 2, 0, {"linkDown", "Description unavailable", "Network", "Critical", "Down", "Error Events", "mib2"}},
        // An unknown source code and numbers outside the tables: "Not Defined"; an unknown
        // category: the trap's own copy.
        {"1.3.6.1.4.1.9", 6, 17,
         {"ciscoFan", "A fan failed. ", "Not Defined", "Not Defined", "Not Defined", "Fan Events", "ciscoTraps"}},
        // No severity, status or category: none; no enterprise statement: "Not Defined".
        {"1.3.6.1.4.1.77", 6, 1, {"unnamed", "Only an OID of no enterprise statement. ", "Application", "-", "-", "-", "Not Defined"}},
        // Two definitions of one triple: the first in the file.
        {"1.3.6.1.4.1.9", 6, 20, {"firstOfTwo", "first ", "Application", "Cleared", "Up", "Threshold Events", "ciscoTraps"}},
    };
    // EXPECT rather than ASSERT lets the other fields and cases be checked after a mismatch; the
    // message says which case failed.
    for (const auto &c : cases) {
        TrapTexts got = textsOf(c.oid, c.generic, c.specific);
        EXPECT_EQ(got.name, c.want.name) << c.oid;
        EXPECT_EQ(got.description, c.want.description) << c.want.name;
        EXPECT_EQ(got.source, c.want.source) << c.want.name;
        EXPECT_EQ(got.severity, c.want.severity) << c.want.name;
        EXPECT_EQ(got.status, c.want.status) << c.want.name;
        EXPECT_EQ(got.category, c.want.category) << c.want.name;
        EXPECT_EQ(got.enterprise, c.want.enterprise) << c.want.name;
    }
    // The OID text must equal exactly; the generic and specific numbers too.
    EXPECT_EQ(textsOf("1.3.6.1.2.1.11.0", 0, 0).name, "none");
    // This OID is the leading part of 1.3.6.1.2.1.11, so a comparison by prefix would wrongly find
    // coldStart.
    EXPECT_EQ(textsOf("1.3.6.1.2.1.1", 0, 0).name, "none");
    EXPECT_EQ(textsOf("1.3.6.1.2.1.11", 0, 1).name, "none");
    // The latest hit is tried first, and a miss after it still scans.
    EXPECT_EQ(textsOf("1.3.6.1.2.1.11", 2, 0).name, "linkDown");
    EXPECT_EQ(textsOf("1.3.6.1.2.1.11", 2, 0).name, "linkDown");
    EXPECT_EQ(textsOf("1.3.6.1.2.1.11", 0, 0).name, "coldStart");
    // Both definitions of the triple 6/20 are counted, although a look-up only reaches the first.
    EXPECT_EQ(TCB->trapCount, 6);
    // Only ciscoTraps and mib2 count; the ACTION line has braces too but is no enterprise
    // statement.
    EXPECT_EQ(TCB->enterpriseCount, 2);
    // "Fan Events" matches none of the three CATEGORY texts, so the trap keeps a copy and the
    // loader traces that.
    EXPECT_NE(trace().find("Trap ciscoFan has the category <Fan Events> of its own"), std::string::npos);
    EXPECT_NE(trace().find("OID->[1.3.6.1.4.1.9] Name->[ciscoTraps]"), std::string::npos);
}

TEST_F(TrapCnfg, WithoutStatementsOfAKindTheBuiltInTablesServe) {
    // The file holds one enterprise and two traps but no CATEGORY, SEVERITY, SOURCEID or STATUS
    // line, so all four tables must come from the defaults.
    ASSERT_EQ(loadTrapConfigurationFile(file("t", "e {1.2.3}\n"
                                                  "t1 {1.2.3} 6 1 A 4 2 \"Map Events\"\nSDESC\nx\nEDESC\n"
                                                  "t2 {1.2.3} 6 2 ? 5 8 \"Ignore Events\"\nSDESC\nx\nEDESC\n")
                                            .c_str()),
              0);
    EXPECT_EQ(TCB->categoryCount, 10);
    EXPECT_EQ(TCB->severityCount, 6);
    EXPECT_EQ(TCB->sourceCount, 21);
    EXPECT_EQ(TCB->statusCount, 9);
    TrapTexts a = textsOf("1.2.3", 6, 1), b = textsOf("1.2.3", 6, 2);
    EXPECT_EQ(a.severity, "Critical");
    // Severity 5 is the last slot of the six built in, and status 8 below is the last of nine, so
    // these two check the upper end of the range.
    EXPECT_EQ(b.severity, "Major");
    EXPECT_EQ(a.status, "Up");
    EXPECT_EQ(b.status, "User2");
    EXPECT_EQ(a.source, "Application");
    // The code "?" has an entry of its own in the built-in table; a code missing from the table
    // would give "Not Defined".
    EXPECT_EQ(b.source, "Unknown Source");
    EXPECT_EQ(a.category, "Map Events");
    EXPECT_EQ(b.category, "Ignore Events");
    for (const char *t : {"-----Default trap category assumed", "-----Default trap severity assumed",
                          "-----Default source type assumed", "-----Default trap status assumed"})
        EXPECT_NE(trace().find(t), std::string::npos) << t;
}

TEST_F(TrapCnfg, NumberedStatementsAndTheirKeywords) {
    // The setting replaces the keyword SEVERITY with SEV, so the line with the old keyword below
    // no longer fills a slot. It must be set before the load.
    setenv("ZRB_SNMPEVENT_TRAPCNFG_SEVERITY", "SEV", 1);
    ASSERT_EQ(loadTrapConfigurationFile(file("t", "SEV 0 \"zero\"\n"
                                                  "SEV 1 \"one\"\n"
                                                  "SEV 1 \"one again\"\n"   // a later one replaces
                                                  "SEV 7 \"outside\"\n"     // outside 0..count-1
                                                  "SEV 2 no quote\n"        // no opening quote
                                                  "SEVERITY 2 \"old keyword\"\n"
                                                  "e {1.2}\n"
                                                  "t0 {1.2} 6 0 A 0 0 \"x\"\nSDESC\nd\nEDESC\n"
                                                  "t1 {1.2} 6 1 A 1 0 \"x\"\nSDESC\nd\nEDESC\n"
                                                  "t2 {1.2} 6 2 A 2 0 \"x\"\nSDESC\nd\nEDESC\n")
                                            .c_str()),
              0);
    // The count is the number of SEV lines, not of different slots: 0, 1, 1 again, 7 and 2 make
    // five. The valid numbers are therefore 0 to 4, which puts 7 outside.
    EXPECT_EQ(TCB->severityCount, 5);
    EXPECT_EQ(textsOf("1.2", 6, 0).severity, "zero");
    EXPECT_EQ(textsOf("1.2", 6, 1).severity, "one again");
    // Number 2 is within 0 to 4, but its SEV line has no quoted text. An empty slot reads the same
    // as a number outside the table.
    EXPECT_EQ(textsOf("1.2", 6, 2).severity, "Not Defined") << "slot 2 stays empty";
}

TEST_F(TrapCnfg, DescriptionsAreJoinedAndCutAt255) {
    std::string longLine(300, 'x');
    std::string exact(250, 'y');
    ASSERT_EQ(loadTrapConfigurationFile(
                  file("t", "e {1.9}\n"
                            "a {1.9} 6 1 A\nSDESC\n" + longLine + "\nEDESC\n"
                            "b {1.9} 6 2 A\nSDESC\nfirst\n\nafter the empty line\nEDESC\n"
                            "c {1.9} 6 3 A\nSDESC\nends with a blank \n" + exact + "\nmore\nEDESC\n"
                            "d {1.9} 6 4 A\nSDESC\ncr\rinside\nEDESC\n"
                            "f {1.9} 6 5 A\nskipped before the block\nSDESC\ntext\nEDESC\n")
                      .c_str()),
              0);
    // The 300 characters are cut to 255, which leaves no room for the joining blank.
    EXPECT_EQ(textsOf("1.9", 6, 1).description, std::string(255, 'x'));
    EXPECT_NE(trace().find("for TrapName <a>, description length is 300; it will be truncated. Maximum allowed Trap "
                           "Description length is 255"),
              std::string::npos);
    // An empty line ends the description; the rest of the block is passed over up to EDESC and the
    // next trap loads normally.
    EXPECT_EQ(textsOf("1.9", 6, 2).description, "first ");
    std::string c = textsOf("1.9", 6, 3).description;
    // The first line takes 18 characters with its own blank, so 237 of the 250 y's fit and "more"
    // is dropped.
    EXPECT_EQ(c.size(), 255u);
    EXPECT_EQ(c.substr(0, 19), "ends with a blank y") << "no second blank after a line ending in one";
    // The CR inside the line turns into a blank, and the usual joining blank follows the line.
    EXPECT_EQ(textsOf("1.9", 6, 4).description, "cr inside ");
    EXPECT_EQ(textsOf("1.9", 6, 5).description, "text ");
}

TEST_F(TrapCnfg, ATrapWithoutItsOwnBlockTakesTheNextAndTheStatementsBetweenAreLost) {
    // After orphan the loader looks for the next SDESC and passes over the statement of lost on
    // the way. Lost therefore never becomes a definition, and its description goes to orphan.
    ASSERT_EQ(loadTrapConfigurationFile(file("t", "e {1.5}\n"
                                                  "orphan {1.5} 6 1 A\n"
                                                  "lost {1.5} 6 2 A\n"
                                                  "SDESC\nfor lost\nEDESC\n"
                                                  "kept {1.5} 6 3 A\nSDESC\nk\nEDESC\n"
                                                  "last {1.5} 6 4 A\n")
                                            .c_str()),
              0);
    EXPECT_EQ(textsOf("1.5", 6, 1).description, "for lost ");
    EXPECT_EQ(textsOf("1.5", 6, 2).name, "none");
    EXPECT_EQ(textsOf("1.5", 6, 3).name, "kept");
    // With no block at all the description is null, unlike an empty block, which gives
    // "Description unavailable".
    EXPECT_EQ(textsOf("1.5", 6, 4).description, "-") << "the file ended before its block";
    EXPECT_EQ(TCB->trapCount, 3);
    // Four trap statements were counted and three definitions filled, so the warning reports a
    // difference of one.
    EXPECT_NE(trace().find("*****WARNING: 1 trap(s) not loaded or skipped: TrapNumb 3 TotalTrapSpec 4"),
              std::string::npos);
}

// A reload that fails, at the open or for want of statements, keeps the configuration loaded
// before; a first load that fails loads nothing.
TEST_F(TrapCnfg, AFailedReloadKeepsTheLoadedConfiguration) {
    EXPECT_EQ(loadTrapConfigurationFile(file("none", "no statements at all\n").c_str()), -1);
    EXPECT_EQ(TCB, nullptr);
    ASSERT_EQ(loadTrapConfigurationFile(file("good", kFile).c_str()), 0);
    // Three ways to fail: enterprises without traps, traps without enterprises, and a file that
    // cannot be opened. Each follows the previous failure without a good load between, so the
    // first configuration has to survive all three.
    for (const std::string &bad : {file("notraps", "e {1.2}\n"), file("noenterprise", "t {1.2} 6 1 A\nSDESC\nx\nEDESC\n"),
                                   dir_ + "/missing"}) {
        EXPECT_EQ(loadTrapConfigurationFile(bad.c_str()), -1) << bad;
        EXPECT_EQ(textsOf("1.3.6.1.2.1.11", 0, 0).name, "coldStart") << bad;
    }
    std::string t = trace();
    EXPECT_NE(t.find("***** No valid Record Type 3 Trap statements were found in configuration file <" + dir_ +
                     "/notraps>"),
              std::string::npos);
    EXPECT_NE(t.find("***** No valid Record Type 2 Enterprise statements were found"), std::string::npos);
    EXPECT_NE(t.find("****Error: Unable to allocate EnterpriseArray and TrapSpecArray."), std::string::npos);
    EXPECT_NE(t.find("***** SNMP Trap Configuration file " + dir_ + "/missing open failed, ErrorText <No such file"),
              std::string::npos);
    releaseTrapConfigurationArrays();
    EXPECT_EQ(TCB, nullptr);
    // A look-up with nothing loaded must report no definition; the lock remains usable after the
    // release.
    EXPECT_EQ(textsOf("1.3.6.1.2.1.11", 0, 0).name, "none");
}

TEST_F(TrapCnfg, TheFileNameComesFromTheSettings) {
    // With neither variable set there is no name, and the result is null rather than a default
    // path.
    EXPECT_EQ(getTrapConfigurationFilename(), nullptr);
    EXPECT_NE(trace().find("No trap configuration file name defined. Load trap configuration bypassed"), std::string::npos);
    setenv("AGENT_BIN_DIR", "/opt/agent/bin", 1);
    char *p = getTrapConfigurationFilename();
    EXPECT_STREQ(p, "/opt/agent/bin/trapcnfg");
    // The caller owns the returned name and releases it with free.
    free(p);
    setenv("ZRB_SNMPEVENT_TRAPCNFG_FILE", "", 1);
    p = getTrapConfigurationFilename();
    EXPECT_STREQ(p, "/opt/agent/bin/trapcnfg") << "an empty setting counts as none";
    free(p);
    // AGENT_BIN_DIR is still set here, so this also shows that the file setting takes precedence
    // over it.
    setenv("ZRB_SNMPEVENT_TRAPCNFG_FILE", "/etc/traps", 1);
    p = getTrapConfigurationFilename();
    EXPECT_STREQ(p, "/etc/traps");
    free(p);
}

TEST_F(TrapCnfg, LineEndsBecomeBlanksOrEndTheLine) {
    // Mode "B" handles CR and LF, "R" only CR, "F" only LF. A handled character at the end of the
    // line is cut, and one inside becomes a blank: "ab\ncd\r" gives "ab cd". Of two CRs in a row
    // the first becomes a blank and the second stays.
    struct {
        const char *in, *mode, *want;
    } cases[] = {
        {"abc\r\n", "B", "abc"}, {"ab\rcd\n", "B", "ab cd"}, {"ab\ncd\r", "B", "ab cd"},
        {"ab\rcd\n", "R", "ab cd\n"}, {"ab\rcd\n", "F", "ab\rcd"}, {"\n", "B", ""}, {"a\r\rb", "B", "a \rb"},
    };
    for (const auto &c : cases) {
        std::string line = c.in;
        // The function edits the buffer in place, so it works on a copy. The std::string keeps its
        // old size, which is why the result is compared as a C string.
        removeCRandLF(line.data(), c.mode);
        EXPECT_STREQ(line.c_str(), c.want) << c.mode;
    }
}

// Hostile files load what they can and never crash: long lines read in pieces, missing quotes
// and braces, numbers out of range, binary bytes.
TEST_F(TrapCnfg, HostileFilesLoadWhatTheyCan) {
    std::string binary("t9 {1.7} 6 9 A 0 0 \"bin\x01\xff\"\nSDESC\n\x7f\x80\xfe\nEDESC\n", 42);
    std::string content = "e {1.7\n"                                   // no closing brace
                          "CATEGORY 0 \"open ended\n"                   // no closing quote
                          "big {1.7} 99999999999 1 A\nSDESC\nx\nEDESC\n" // generic out of range
                          "neg {1.7} 6 -3 A -1 -1 \"q\"\nSDESC\nnegative\nEDESC\n" +
                          std::string(2000, 'L') + " {1.7} 6 5 A\nSDESC\nlong\nEDESC\n" + binary +
                          "SOURCEID\nSOURCEID onlycode\n" + std::string(1500, '{') + "\n";
    // A result of 0 needs at least one enterprise and one trap statement accepted from all this;
    // otherwise the load would return -1.
    EXPECT_EQ(loadTrapConfigurationFile(file("hostile", content).c_str()), 0);
    ASSERT_NE(TCB, nullptr);
    EXPECT_EQ(textsOf("1.7", 6, -3).description, "negative ");
    // Negative numbers are read as they stand: the specific number -3 can be looked up, while
    // severity -1 lies below the first slot.
    EXPECT_EQ(textsOf("1.7", 6, -3).severity, "Not Defined");
    // 99999999999 does not fit a 32-bit int; it must not be found under its first digits.
    EXPECT_EQ(textsOf("1.7", 99999, 1).name, "none");
    EXPECT_EQ(TCB->categoryCount, 1);
    EXPECT_EQ(std::string(TCB->categoryTexts[0]), "open ended\n") << "runs to the end of the line, line end included";
    // Bytes outside printable ASCII pass through unchanged in a category text.
    EXPECT_EQ(textsOf("1.7", 6, 9).category, "bin\x01\xff");
}

// Reloads while other threads look up and copy: each copy is whole (run under TSan).
TEST_F(TrapCnfg, ReloadsDuringLookUps) {
    std::string a = file("a", kFile);
    // The second file adds a seventh trap, so successive reloads differ in size, while coldStart
    // and mib2 are in both and every look-up must find them.
    std::string b = file("b", std::string(kFile) + "extra {1.3.6.1.2.1.11} 6 99 A\nSDESC\nx\nEDESC\n");
    // The first load must finish before the readers start, or they would count "none" as bad.
    ASSERT_EQ(loadTrapConfigurationFile(a.c_str()), 0);
    std::atomic<bool> stop{false};
    // The readers only count mismatches; the main thread checks the total after joining them.
    std::atomic<int> bad{0};
    std::vector<std::thread> readers;
    for (int r = 0; r < 3; ++r)
        readers.emplace_back([&] {
            while (!stop) {
                TrapTexts t = textsOf("1.3.6.1.2.1.11", 0, 0);
                if (t.name != "coldStart" || t.enterprise != "mib2") ++bad;
            }
        });
    // The loads alternate, beginning with b at i = 0 and ending with a at i = 199.
    for (int i = 0; i < 200; ++i) ASSERT_EQ(loadTrapConfigurationFile((i % 2 ? a : b).c_str()), 0);
    // The readers loop until this is set, so it has to come before the joins. They use stop and
    // bad by reference, so they must be joined before the test returns.
    stop = true;
    for (auto &t : readers) t.join();
    EXPECT_EQ(bad, 0);
}

} // namespace
} // namespace trapcnfgtest
