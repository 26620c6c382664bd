// What log-file groups make of the lines they read, end to end: values against pcre2grep
// (anchors, alternation, lazy and bounded repeats, templates of capture groups, UTF-8, CR LF,
// a Latin-1 file), the unmatched lines against pcre2grep -v, the status groups' counts
// against pcre2grep -c; and bad input: refused metafiles, bytes that are no text, long
// lines, a file that cannot be read, a directory as source.
#include "logfile_agent.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

using namespace e2e;

namespace {

const char *CORPUS = "2024-01-02 ERROR disk full on /dev/sda1\n"
                     "2024-01-02 WARN  cpu at 95%\n"
                     "2024-01-03 INFO  started pid=4242\n"
                     "ERROR at the start\n"
                     "  leading blanks ERROR\n"
                     "user=alice id=17 role=admin\n"
                     "user=bob id=8 role=guest\n"
                     "<tag>a</tag><tag>bb</tag>\n"
                     "aaaa\n"
                     "aaaaaaa\n"
                     "a\n"
                     "Gr\xc3\xbc\xc3\x9f" "e aus K\xc3\xb6ln \xe2\x80\x94 end\n"
                     "na\xc3\xafve caf\xc3\xa9\n"
                     "\n"
                     "last line ERROR\n";

// One case: a sampled group over its own copy of a file, read from its start, whose one
// attribute is the template of the filter; pcre2grep's output for the same file is the oracle.
struct MatchCase {
    MatchCase(std::string name_, std::string regex_, std::string templ_, std::string grepOptions_,
              std::string content_ = CORPUS, std::string sourceOptions_ = "", std::string grepInput_ = "")
        : name(std::move(name_)), regex(std::move(regex_)), templ(std::move(templ_)),
          grepOptions(std::move(grepOptions_)), content(std::move(content_)), sourceOptions(std::move(sourceOptions_)),
          grepInput(std::move(grepInput_)) {}
    std::string name;
    std::string regex, templ;
    std::string grepOptions; // how pcre2grep prints the template: -o1, -O '...'
    std::string content;
    std::string sourceOptions; // more options of the source line
    std::string grepInput;     // the file pcre2grep reads, when not the same bytes
};

class AgentLogfileMatch : public ::testing::Test {
protected:
    void SetUp() override { dir_ = makeTempDir("logmatch"); }
    std::string path(const std::string &name) const { return dir_ + "/" + name; }
    std::string dir_;
};

TEST_F(AgentLogfileMatch, ValuesAndCountsAgreeWithPcre2grep) {
    if (access("/usr/bin/pcre2grep", X_OK) != 0) GTEST_SKIP() << "pcre2grep is not installed (scripts/deps.sh)";
    std::vector<MatchCase> cases = {
        {"anchors", "^(ERROR.*)$", "$1", "-o1"},
        {"alternation", "^\\S+ (ERROR|WARN)\\s+(\\S+)", "$1:$2", "-O '$1:$2'"},
        {"lazy", "^<tag>(.*?)</tag>", "$1", "-o1"},
        {"bounded", "^(a{2,5})", "$1", "-o1"},
        {"template", "^user=(\\w+) id=(\\d+) role=(\\w+)$", "$3/$1#$2", "-O '$3/$1#$2'"},
        {"utf8", "^Gr(.)(\\S*) aus (\\S+)", "$1|$3", "-u -O '$1|$3'"},
        {"crlf", "^(\\w+) end$", "$1", "-N CRLF -o1", "one end\r\ntwo end\r\nno\r\nthree end\r\n"},
    };
    // The Latin-1 file: the UTF-8 text's bytes converted by iconv; pcre2grep reads the UTF-8.
    writeFile(path("latin1.utf8"), "na\xc3\xafve caf\xc3\xa9\nGr\xc3\xbc\xc3\x9f" "e\ncaf\xc3\xa9 cr\xc3\xa8me\n");
    cases.push_back({"latin1", "^(\\S+) (caf.)$", "$2<$1", "-u -O '$2<$1'",
                     shellOutput("iconv -f UTF-8 -t ISO-8859-1 " + path("latin1.utf8")), " codepage=ISO-8859-1",
                     path("latin1.utf8")});
    ASSERT_NE(cases.back().content.find("caf\xe9"), std::string::npos) << "iconv did not convert";

    // Pure-event groups tailing empty files; each file gets its lines once the group's event
    // request is open and the group is ready, in one write (a sampled group would show only
    // the records since its last collection, and a collection may fall inside the burst).
    std::vector<LogGroup> groups;
    for (size_t i = 0; i < cases.size(); ++i) {
        MatchCase &c = cases[i];
        const std::string file = path(c.name + ".log");
        writeFile(file, "");
        if (c.grepInput.empty()) c.grepInput = file;
        const std::string group = "Match_" + c.name;
        groups.push_back({group, "K07MAT" + std::to_string(i), true,
                          logMetafile(group,
                                      sourceLine(file, "",
                                                 " UNMATCHLOG='" + path(c.name + ".unmatched") + "'" + c.sourceOptions),
                                      attributeLine("Msg", c.regex, c.templ))});
    }
    LogAgent agent(dir_, logAgentDescription(groups), {{"VEV_LOGNAME_IS_BASENAME", "Y"}});
    ASSERT_TRUE(agent.started()) << agent.process().err();
    std::vector<std::unique_ptr<EventWatch>> watches;
    for (const LogGroup &g : groups) {
        watches.push_back(std::make_unique<EventWatch>(agent.control(), dir_, g.table));
        ASSERT_TRUE(watches.back()->open()) << g.name << ": " << watches.back()->err();
    }
    for (size_t i = 0; i < cases.size(); ++i) {
        ASSERT_TRUE(agent.waitForCode(groups[i].name, "0")) << groups[i].name << ": " << agent.errorCode(groups[i].name);
        appendToFile(path(cases[i].name + ".log"), cases[i].content);
    }

    for (size_t i = 0; i < cases.size(); ++i) {
        const MatchCase &c = cases[i];
        SCOPED_TRACE(c.name);
        const std::string file = path(c.name + ".log");
        const std::string grep = "pcre2grep " + c.grepOptions + " " + shellQuote(c.regex) + " " + c.grepInput;
        const std::vector<std::string> expected = splitLines(shellOutput(grep));
        ASSERT_FALSE(expected.empty()) << grep;
        std::vector<std::string> values;
        EXPECT_TRUE(eventually(15, [&] {
            values = watches[i]->column("Msg");
            return values == expected;
        })) << grep << " gave " << expected.size() << " lines, the agent " << values.size()
            << (values.empty() ? "" : ", first [" + values[0] + "]") << "; group status "
            << agent.errorCode(groups[i].name);
        for (Row &r : watches[i]->rows()) {
            EXPECT_EQ(r["Log_Source"], file);
            EXPECT_EQ(r["Log_Name"], c.name + ".log"); // VEV_LOGNAME_IS_BASENAME
        }
        // Unmatched lines: pcre2grep -v; counts: pcre2grep -c.
        const std::string notOptions = c.grepOptions.find("CRLF") != std::string::npos ? "-N CRLF" : "-u";
        std::string unmatched = shellOutput("pcre2grep " + notOptions + " -v " + shellQuote(c.regex) + " " + c.grepInput);
        if (c.name == "crlf") unmatched = shellOutput("printf '%s' " + shellQuote(unmatched) + " | tr -d '\\r'");
        if (c.name == "latin1") unmatched = shellOutput("iconv -f UTF-8 -t ISO-8859-1 <<'EOF'\n" + unmatched + "EOF");
        EXPECT_TRUE(eventually(5, [&] { return readFile(path(c.name + ".unmatched")) == unmatched; }))
            << "UNMATCHLOG holds [" << readFile(path(c.name + ".unmatched")) << "], pcre2grep -v [" << unmatched << "]";
        const long matched = std::stol(shellOutput("pcre2grep " + notOptions + " -c " + shellQuote(c.regex) + " " + c.grepInput));
        const long total = static_cast<long>(splitLines(shellOutput("cat " + c.grepInput)).size());
        Row status = agent.fileStatus(file);
        EXPECT_EQ(status["RECMTCH"], std::to_string(matched));
        EXPECT_EQ(status["RECUNMT"], std::to_string(total - matched));
        EXPECT_EQ(status["RECPROC"], std::to_string(total));
        if (!c.sourceOptions.empty()) {
            EXPECT_EQ(status["CODEPG"], "ISO-8859-1");
        }
        Row stats;
        for (Row &r : agent.sample("K07LFREGX"))
            if (r["TBLNAME"] == groups[i].name && r["ATRNAME"] == "Msg") stats = r;
        EXPECT_EQ(stats["COUNTMA"], std::to_string(matched));
        EXPECT_EQ(stats["COUNTUN"], std::to_string(total - matched));
        EXPECT_EQ(stats["COUNT"], std::to_string(total));
        EXPECT_EQ(stats["REGXPAT"], c.regex);
    }
}

// Bad input, each named in the agent's trace: metafiles with an unknown directive, an
// unbalanced filter and a regex PCRE2 refuses give 30 while the other groups go on; lines of
// invalid UTF-8, with NUL bytes and over MaximumAttributeSize come out as the engine mends
// them, and later lines still arrive; a file that cannot be read shows 23 until it can; a
// directory as source shows 23.
TEST_F(AgentLogfileMatch, BadInputIsNamedAndTheRestGoesOn) {
    const std::string lines = path("bad-lines.log"), locked = path("locked.log"), directory = path("a-directory");
    writeFile(lines, "");
    writeFile(locked, "");
    ASSERT_EQ(chmod(locked.c_str(), 0), 0);
    ASSERT_EQ(mkdir(directory.c_str(), 0700), 0);
    // Root reads every file: the agent runs without the capabilities that let it.
    std::string launcher;
    if (geteuid() == 0) {
        if (access("/usr/bin/setpriv", X_OK) != 0) GTEST_SKIP() << "as root this needs setpriv (util-linux)";
        launcher = "/usr/bin/setpriv --bounding-set=-dac_override,-dac_read_search "
                   "--inh-caps=-dac_override,-dac_read_search --";
    }
    const std::string msg = attributeLine("Msg", "^(.*)$", "$1");
    const std::vector<LogGroup> groups = {
        {"Bad_Directive", "K07BADDIR", true, logMetafile("Bad_Directive", sourceLine(lines) + "//BOGUS here\n", msg)},
        {"Bad_Filter", "K07BADFLT", true,
         logMetafile("Bad_Filter", sourceLine(lines), "Msg Z 256 +FILTER={MatchRegEx(0,^(.*)$),REPLACEFIRST($1)\n")},
        {"Bad_Regex", "K07BADREX", true, logMetafile("Bad_Regex", sourceLine(lines), attributeLine("Msg", "^(abc", "$1"))},
        {"Bad_Lines", "K07BADLIN", true, logMetafile("Bad_Lines", sourceLine(lines), msg, 64)},
        {"Locked_File", "K07LOCKED", true, logMetafile("Locked_File", sourceLine(locked), msg)},
        {"Directory_Source", "K07DIRSRC", true, logMetafile("Directory_Source", sourceLine(directory), msg)},
    };
    LogAgent agent(dir_, logAgentDescription(groups), {}, launcher);
    ASSERT_TRUE(agent.started()) << agent.process().err();
    for (const char *refused : {"Bad_Directive", "Bad_Filter", "Bad_Regex"})
        EXPECT_TRUE(agent.waitForCode(refused, "30")) << refused << ": " << agent.errorCode(refused);
    // The engine names the line and the reason, the agent the group whose metafile it was.
    const std::string trace = agent.trace();
    for (const char *named : {"metafile refused: line 5: unknown directive \"//BOGUS\"",
                              "metafile refused: line 6: unbalanced filter 0: REPLACEFIRST( is not closed",
                              "metafile refused: line 6: PCRE2 refuses the expression \"^(abc\": missing closing parenthesis",
                              "The log engine refused the metafile of Bad_Directive",
                              "The log engine refused the metafile of Bad_Filter",
                              "The log engine refused the metafile of Bad_Regex"})
        EXPECT_NE(trace.find(named), std::string::npos) << "the trace lacks: " << named;

    ASSERT_TRUE(agent.waitForCode("Bad_Lines", "0"));
    EventWatch events(agent.control(), dir_, "K07BADLIN");
    ASSERT_TRUE(events.open()) << events.err();
    const std::string replacement = "\xef\xbf\xbd"; // U+FFFD
    appendToFile(lines, std::string("bad \xff\xfe end\n") + std::string("nul \0 inside\n", 13) + std::string(100, 'x') +
                            "\n" + std::string(63, 'y') + "\xc3\xa9" + "z\n" + "after the bad ones\n");
    const std::vector<std::string> expected = {"bad " + replacement + replacement + " end",
                                               "nul " + replacement + " inside", std::string(64, 'x'),
                                               std::string(63, 'y'), "after the bad ones"};
    EXPECT_TRUE(eventually(10, [&] { return events.column("Msg") == expected; })) << events.rows().size();
    EXPECT_TRUE(eventually(5, [&] {
        const std::string t = agent.trace();
        size_t named = 0;
        for (size_t at = t.find(lines); at != std::string::npos; at = t.find(lines, at + 1)) ++named;
        return named >= 3; // invalid UTF-8, a NUL byte, a value cut
    })) << agent.trace();

    EXPECT_TRUE(agent.waitForCode("Locked_File", "23"));
    EXPECT_NE(agent.trace().find(locked), std::string::npos) << "the unreadable file is named";
    EXPECT_TRUE(agent.waitForCode("Directory_Source", "23"));
    EXPECT_NE(agent.trace().find(directory), std::string::npos) << "the directory is named";
    // File_Status: 2 the file cannot be opened, 3 not a regular file.
    EXPECT_EQ(agent.fileStatus(locked)["FILSTAT"], "2");
    EXPECT_EQ(agent.fileStatus(directory)["FILSTAT"], "3");
    ASSERT_EQ(chmod(locked.c_str(), 0644), 0);
    EXPECT_TRUE(agent.waitForCode("Locked_File", "0"));
    EventWatch lockedEvents(agent.control(), dir_, "K07LOCKED");
    ASSERT_TRUE(lockedEvents.open());
    appendToFile(locked, "readable now\n");
    EXPECT_TRUE(eventually(10, [&] { return lockedEvents.column("Msg") == std::vector<std::string>{"readable now"}; }));
}

} // namespace
