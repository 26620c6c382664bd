// The log engine's record matcher against pcre2grep, its statistics, and the record decoder.
#include "logmatch.h"

#ifndef PCRE2_CODE_UNIT_WIDTH
#define PCRE2_CODE_UNIT_WIDTH 8
#endif
#include <pcre2.h>

#include <gtest/gtest.h>

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

extern char **environ;

namespace {

using wpalog::FilterStatistics;
using wpalog::MatchScratch;
using wpalog::RecordMatcher;
using wpalog::TableSpec;
using wpalog::TextDecoder;

// Runs a program with its arguments and returns what it wrote on its standard output.
std::string outputOf(const std::vector<std::string> &arguments) {
    int pipeEnds[2];
    if (pipe(pipeEnds) != 0) throw std::runtime_error("pipe");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, pipeEnds[1], 1);
    posix_spawn_file_actions_addclose(&actions, pipeEnds[0]);
    std::vector<char *> argv;
    for (const std::string &argument : arguments) argv.push_back(const_cast<char *>(argument.c_str()));
    argv.push_back(nullptr);
    pid_t child = 0;
    const int spawned = posix_spawnp(&child, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    close(pipeEnds[1]);
    std::string output;
    char buffer[65536];
    for (ssize_t n; spawned == 0 && (n = read(pipeEnds[0], buffer, sizeof buffer)) > 0;) output.append(buffer, n);
    close(pipeEnds[0]);
    if (spawned != 0) throw std::runtime_error("cannot start " + arguments[0]);
    int status = 0;
    waitpid(child, &status, 0);
    // pcre2grep: 0 found, 1 nothing found; anything else is a failure of the oracle itself.
    if (!WIFEXITED(status) || WEXITSTATUS(status) > 1) throw std::runtime_error(arguments[0] + " failed");
    return output;
}

std::vector<std::string> linesOf(const std::string &text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        lines.push_back(line);
    }
    return lines;
}

std::unique_ptr<RecordMatcher> matcherFor(const std::string &metafile) {
    const wpalog::MetafileResult result = wpalog::readMetafile(metafile);
    if (!result.ok()) {
        ADD_FAILURE() << result.error;
        return nullptr;
    }
    std::string error;
    std::unique_ptr<RecordMatcher> matcher = RecordMatcher::build(*result.table, error);
    EXPECT_TRUE(matcher) << error;
    return matcher;
}

// One attribute "Value" whose only filter is pattern with the template.
std::string oneFilterMetafile(const std::string &pattern, const std::string &replacement) {
    return "//NAME T E\n//ATTRIBUTES NEWLINE\nValue S 256 +FILTER={MatchRegEx(0," + pattern + "),REPLACEFIRST(" +
           replacement + ")}\n";
}

class PcreGrepOracle : public ::testing::Test {
protected:
    void SetUp() override {
        directory_ = std::filesystem::temp_directory_path() /
                     ("logmatch_test." + std::to_string(getpid()) + "." +
                      ::testing::UnitTest::GetInstance()->current_test_info()->name());
        std::filesystem::create_directories(directory_);
    }
    void TearDown() override { std::filesystem::remove_all(directory_); }

    std::string write(const std::string &name, const std::string &bytes) {
        const std::string path = (directory_ / name).string();
        std::ofstream(path, std::ios::binary) << bytes;
        return path;
    }

    // What the matcher makes of each record of the file (read raw, split at LF, CR dropped,
    // decoded from codepage) must be what pcre2grep says of the UTF-8 file oraclePath:
    // matched lines, unmatched lines (-v), their count (-c) and the values (-o group).
    void expectAsPcre2grep(const std::string &pattern, int group, const std::string &path,
                           const std::string &oraclePath, const std::string &codepage = "") {
        SCOPED_TRACE("pattern " + pattern + " on " + path);
        std::unique_ptr<RecordMatcher> matcher = matcherFor(oneFilterMetafile(pattern, "$" + std::to_string(group)));
        ASSERT_TRUE(matcher);
        std::string error;
        std::unique_ptr<TextDecoder> decoder = TextDecoder::open(codepage, error);
        ASSERT_TRUE(decoder) << error;
        std::ifstream in(path, std::ios::binary);
        const std::string raw((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        std::vector<std::string> matched, unmatched;
        std::map<int, std::string> values;
        MatchScratch scratch;
        std::vector<std::string> record;
        std::string text;
        int lineNumber = 0;
        for (const std::string &line : linesOf(raw)) {
            ++lineNumber;
            EXPECT_FALSE(decoder->decode(line, text)) << line;
            if (matcher->match(text, record, scratch)) {
                matched.push_back(text);
                values[lineNumber] = record.at(0);
            } else {
                unmatched.push_back(text);
            }
        }
        const std::vector<std::string> grep = {"pcre2grep", "-u", "--newline=anycrlf"};
        auto with = [&grep](std::vector<std::string> more) {
            std::vector<std::string> all = grep;
            all.insert(all.end(), more.begin(), more.end());
            return all;
        };
        EXPECT_EQ(matched, linesOf(outputOf(with({"--", pattern, oraclePath}))));
        EXPECT_EQ(unmatched, linesOf(outputOf(with({"-v", "--", pattern, oraclePath}))));
        EXPECT_EQ(std::to_string(matched.size()) + "\n", outputOf(with({"-c", "--", pattern, oraclePath})));
        // -n -o prints every match of a line as "N:value": the first of each line is the value.
        std::map<int, std::string> grepValues;
        for (const std::string &line : linesOf(outputOf(with({"-n", "-o" + std::to_string(group), "--", pattern, oraclePath})))) {
            const size_t colon = line.find(':');
            grepValues.emplace(std::stoi(line.substr(0, colon)), line.substr(colon + 1));
        }
        EXPECT_EQ(values, grepValues);
    }

    std::filesystem::path directory_;
};

const char *const kSampleLines[] = {
    "ERROR disk full",
    "WARN  low memory",
    "ERROR  net down now",
    "error lowercase",
    "INFO ok",
    "ERRORS plural",
    "[2024-01-02 10:11:12] ERROR code=42 user=bob",
    "code=1234 user=al",
    "aaa bbb aaa ccc aaa",
    "",
    "caf\xC3\xA9 d\xC3\xA9j\xC3\xA0 vu ERROR \xC3\xBCn\xC3\xAF",
    "\xE6\x97\xA5\xE6\x9C\xAC\xE8\xAA\x9E ERROR \xE3\x83\x86\xE3\x82\xB9\xE3\x83\x88",
    "x",
    "tab\tseparated\tERROR\tfield",
    "trailing blank ERROR ",
};

struct OracleCase {
    const char *pattern;
    int group;
};
const OracleCase kOracleCases[] = {
    {"^ERROR", 0},
    {"ERROR$|now$", 0},
    {"^(ERROR|WARN) +(\\S+)", 2},
    {"ERROR +(\\S+)", 1},
    {"code=(\\d{1,3}) user=(\\w+?)$", 2},
    {"code=(\\d{1,3}) user=(\\w+?)", 2},
    {"a{3}(.*?)a{3}", 1},
    {"a{3}(.*)a{3}", 1},
    {"^(\\S+) (\\S+)", 2},
    {"\xC3\xA9(.)\xC3\xA0", 1},
    {"\\p{Han}+", 0},
    {"(?i)^error", 0},
    {"^.{1,3}$", 0},
    {"ERROR\\t(\\w+)", 1},
    {"(x)|(ok)", 2},
    {"^$", 0},
    {"(?<=ERROR )\\w+", 0},
    {"\\b(ERRORS?)\\b ", 1},
};

std::string sampleText(const char *lineEnd) {
    std::string text;
    for (const char *line : kSampleLines) text += std::string(line) + lineEnd;
    return text;
}

TEST_F(PcreGrepOracle, LinesAndValuesAsPcre2grep) {
    const std::string path = write("lines.log", sampleText("\n"));
    for (const OracleCase &c : kOracleCases) expectAsPcre2grep(c.pattern, c.group, path, path);
}

TEST_F(PcreGrepOracle, CrLfLinesAsPcre2grep) {
    const std::string path = write("crlf.log", sampleText("\r\n"));
    for (const OracleCase &c : kOracleCases) expectAsPcre2grep(c.pattern, c.group, path, path);
}

// A Latin-1 file (made by iconv from the UTF-8 one) read with codepage=ISO-8859-1 matches as
// the UTF-8 file does under pcre2grep.
TEST_F(PcreGrepOracle, Latin1FileThroughItsCodePage) {
    const std::string utf8 = write("utf8.log",
                                   "caf\xC3\xA9 ERROR d\xC3\xA9j\xC3\xA0\nna\xC3\xAFve INFO\n\xC3\xBC\xC3\xA9 WARN x\n"
                                   "\xC2\xA3 5 ERROR \xC3\xA7" "a\n");
    const std::string latin1 = (directory_ / "latin1.log").string();
    ASSERT_EQ(std::system(("iconv -f UTF-8 -t ISO-8859-1 " + utf8 + " > " + latin1).c_str()), 0);
    const std::pair<const char *, int> cases[] = {
        {"\xC3\xA9(.)\xC3\xA0", 1}, {"^(\\S+) ERROR", 1}, {"[\xC3\xA7\xC3\xBC]", 0}, {"^..\\s", 0}, {"ERROR (.)", 1}};
    for (const auto &[pattern, group] : cases) expectAsPcre2grep(pattern, group, latin1, utf8, "ISO-8859-1");
}

TEST(LogMatch, GeneratedExampleGivesTheTaggedEventText) {
    std::unique_ptr<RecordMatcher> matcher = matcherFor(
        "//NAME AppLog E MaximumAttributeSize=16384\n//ATTRIBUTES NEWLINE\n"
        "NVQEvent Z 16384 +FILTER={ScanRegEx(0,^()[ \t]*ERROR +(\\S+)[ \t]*()$),REPLACEFIRST(0#AppErr\x03\x01msg\x04\x02\x05$2\x05\x03)} @Generated Evrex Event\n"
        "RemoteHost H 64 @Name of host where event originated, if not local\n");
    ASSERT_TRUE(matcher);
    MatchScratch scratch;
    std::vector<std::string> values;
    ASSERT_TRUE(matcher->match("  ERROR  disk-full\t", values, scratch));
    EXPECT_EQ(values, (std::vector<std::string>{"0#AppErr\x03\x01msg\x04\x02\x05" "disk-full\x05\x03", ""}));
    EXPECT_FALSE(matcher->match("ERROR disk full", values, scratch));
    EXPECT_FALSE(matcher->match("", values, scratch));
}

TEST(LogMatch, TemplatesAndGroups) {
    struct Case {
        const char *replacement;
        const char *record;
        const char *value;
    } cases[] = {
        {"$1-$2", "k=v", "k-v"},
        {"$0", "xx k=v yy", "k=v"},
        {"$$1 costs $", "k=v", "$1 costs $"},
        {"$x$", "k=v", "$x$"},
        {"[$3][$12][$99999999999]", "k=v", "[][][]"},
        {"$01", "k=v", "k"},
        {"$2$1", "a=", "a"},
        {"", "k=v", ""},
        {"\x01$1\x05", "k=v", "\x01" "k\x05"},
    };
    for (const Case &c : cases) {
        std::unique_ptr<RecordMatcher> matcher = matcherFor(oneFilterMetafile("(\\w)=(\\w*)", c.replacement));
        ASSERT_TRUE(matcher);
        MatchScratch scratch;
        std::vector<std::string> values;
        ASSERT_TRUE(matcher->match(c.record, values, scratch)) << c.replacement;
        EXPECT_EQ(values.at(0), c.value) << c.replacement;
    }
}

// Several attribute lines: a record goes out only when each filtered one matches; the first
// matching filter of an OR list gives the value; the empty list matches nothing.
TEST(LogMatch, EveryFilteredAttributeMustMatch) {
    std::unique_ptr<RecordMatcher> matcher = matcherFor(
        "//NAME T E\n//ATTRIBUTES NEWLINE\n"
        "Level S 8 +FILTER={MatchRegEx(0,^(ERROR|WARN)\\b),REPLACEFIRST($1)}\n"
        "User S 8 +FILTER={MatchRegEx(0,user=(\\w+)),REPLACEFIRST(u:$1) OR ScanRegEx(0,uid=(\\d+)),REPLACEFIRST(id:$1)}\n"
        "Plain S 8\n");
    ASSERT_TRUE(matcher);
    struct Case {
        const char *record;
        bool matched;
        std::vector<std::string> values;
    } cases[] = {
        {"ERROR user=bob uid=7", true, {"ERROR", "u:bob", ""}},
        {"WARN uid=7", true, {"WARN", "id:7", ""}},
        {"INFO user=bob", false, {}},
        {"ERROR nobody", false, {}},
    };
    MatchScratch scratch;
    for (const Case &c : cases) {
        std::vector<std::string> values;
        EXPECT_EQ(matcher->match(c.record, values, scratch), c.matched) << c.record;
        if (c.matched) {
            EXPECT_EQ(values, c.values) << c.record;
        }
    }
    std::unique_ptr<RecordMatcher> none = matcherFor("//NAME T E\n//ATTRIBUTES NEWLINE\nE Z 8 +FILTER={}\n");
    ASSERT_TRUE(none);
    std::vector<std::string> values;
    EXPECT_FALSE(none->match("anything", values, scratch));
    std::unique_ptr<RecordMatcher> unfiltered = matcherFor("//NAME T E\n//ATTRIBUTES NEWLINE\nA S 8\nB S 8\n");
    ASSERT_TRUE(unfiltered);
    EXPECT_TRUE(unfiltered->match("anything", values, scratch));
    EXPECT_EQ(values, (std::vector<std::string>{"", ""}));
}

TEST(LogMatch, StatisticsCountEachFilter) {
    std::unique_ptr<RecordMatcher> matcher = matcherFor(
        "//NAME T E\n//ATTRIBUTES NEWLINE\n"
        "Level S 8 +FILTER={MatchRegEx(0,^ERROR),REPLACEFIRST(e) OR ScanRegEx(0,^WARN),REPLACEFIRST(w)}\n"
        "Code S 8 +FILTER={MatchRegEx(0,code=(\\d+)),REPLACEFIRST($1)}\n");
    ASSERT_TRUE(matcher);
    const std::vector<FilterStatistics> before = matcher->statistics();
    ASSERT_EQ(before.size(), 3u);
    for (const FilterStatistics &s : before) {
        EXPECT_EQ(s.tries, 0);
        EXPECT_EQ(s.minTicks, 0);
        EXPECT_EQ(s.lastMatched, 0);
        EXPECT_EQ(s.lastNotMatched, 0);
    }
    const time_t start = time(nullptr);
    const char *records[] = {"ERROR code=1", "ERROR x", "WARN code=2", "WARN y", "INFO code=3", "ERROR code=4"};
    MatchScratch scratch;
    std::vector<std::string> values;
    int matched = 0;
    for (const char *record : records) matched += matcher->match(record, values, scratch) ? 1 : 0;
    EXPECT_EQ(matched, 3);
    const std::vector<FilterStatistics> after = matcher->statistics();
    struct Expected {
        const char *attribute;
        int number;
        const char *pattern;
        int resultType;
        int tries, matched, notMatched;
    } expected[] = {
        {"Level", 0, "^ERROR", wpalog::kResultTypeMatchRegEx, 6, 3, 3},
        // Tried only when ^ERROR failed.
        {"Level", 1, "^WARN", wpalog::kResultTypeScanRegEx, 3, 2, 1},
        // Tried only when Level matched.
        {"Code", 0, "code=(\\d+)", wpalog::kResultTypeMatchRegEx, 5, 3, 2},
    };
    for (size_t i = 0; i < 3; ++i) {
        const FilterStatistics &s = after[i];
        const Expected &e = expected[i];
        EXPECT_EQ(s.attributeName, e.attribute);
        EXPECT_EQ(s.filterNumber, e.number);
        EXPECT_EQ(s.pattern, e.pattern);
        EXPECT_EQ(s.resultType, e.resultType);
        EXPECT_EQ(s.tries, e.tries) << e.pattern;
        EXPECT_EQ(s.matched, e.matched) << e.pattern;
        EXPECT_EQ(s.notMatched, e.notMatched) << e.pattern;
        EXPECT_LE(s.minTicks, s.maxTicks);
        EXPECT_GE(s.totalTicks, s.maxTicks);
        EXPECT_GE(s.lastMatched, start);
        EXPECT_GE(s.lastNotMatched, start);
        EXPECT_LE(s.lastMatched, time(nullptr));
    }
}

// Concurrent callers, each with its own scratch, get their own values and every try counted.
TEST(LogMatch, ConcurrentCallersWithTheirOwnScratch) {
    std::unique_ptr<RecordMatcher> matcher = matcherFor(oneFilterMetafile("n=(\\d+)", "$1"));
    ASSERT_TRUE(matcher);
    constexpr int kThreads = 4;
    constexpr int kRecords = 2000;
    std::vector<int> wrong(kThreads, 0);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            MatchScratch scratch;
            std::vector<std::string> values;
            for (int i = 0; i < kRecords; ++i) {
                const std::string number = std::to_string(t * kRecords + i);
                const bool odd = i % 2 == 1;
                const bool matched = matcher->match(odd ? "x" : "n=" + number, values, scratch);
                if (matched == odd || (matched && values.at(0) != number)) ++wrong[t];
            }
        });
    }
    for (std::thread &thread : threads) thread.join();
    EXPECT_EQ(wrong, std::vector<int>(kThreads, 0));
    const FilterStatistics s = matcher->statistics().at(0);
    EXPECT_EQ(s.tries, kThreads * kRecords);
    EXPECT_EQ(s.matched, kThreads * kRecords / 2);
}

// A filter with "." matches a record that holds no newline faster (see RecordMatcher), but must
// match every record as PCRE2 itself does without PCRE2_DOTALL: the oracle here.  The records
// hold each convention's newlines, and the patterns name each convention.
TEST(LogMatch, DotMatchesWhatPcre2MatchesAtEveryNewlineConvention) {
    const std::vector<std::string> patterns = {
        "^(.*)$",        "(.*) INFO +(.*)$", ".*served in (\\d+) ms", "^(.+)",         "a(.)b",
        "(?-s)^(.*)$",   "(?s)^(.*)$",       "(*CR)^(.*)$",            "(*CRLF)^(.*)$", "(*ANYCRLF)^(.*)$",
        "(*ANY)^(.*)$",  "(*NUL)^(.*)$",     "(*LF)a(.)b",             "(*ANY)a(.)b",   "\\.(.*)",
    };
    const std::vector<std::string> records = {
        "",     "abc",  "a b INFO  c d served in 12 ms", "a\nb", "ab\n", "a\rb", "a\r\nb", "a\vb",
        "a\fb", "a\xC2\x85" "b", "a\xE2\x80\xA8" "b", "a\xE2\x80\xA9" "b", std::string("a\0b", 3), "x.y\nz",
    };
    MatchScratch scratch;
    for (const std::string &pattern : patterns) {
        TableSpec table;
        table.name = "T";
        table.attributes.push_back({"A", 'S', 256, true, {{wpalog::FilterKind::MatchRegEx, pattern, "[$1]"}}, "", 1});
        std::string error;
        std::unique_ptr<RecordMatcher> matcher = RecordMatcher::build(table, error);
        ASSERT_TRUE(matcher) << error;
        int errorCode = 0;
        PCRE2_SIZE errorOffset = 0;
        pcre2_code *oracle = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern.data()), pattern.size(), PCRE2_UTF,
                                           &errorCode, &errorOffset, nullptr);
        ASSERT_TRUE(oracle) << pattern;
        pcre2_match_data *data = pcre2_match_data_create_from_pattern(oracle, nullptr);
        for (const std::string &record : records) {
            const int rc = pcre2_match(oracle, reinterpret_cast<PCRE2_SPTR>(record.data()), record.size(), 0, 0, data,
                                       nullptr);
            std::string want;
            if (rc > 1) {
                const PCRE2_SIZE *ovector = pcre2_get_ovector_pointer(data);
                if (ovector[2] != PCRE2_UNSET) want = record.substr(ovector[2], ovector[3] - ovector[2]);
            }
            std::vector<std::string> values;
            const bool matched = matcher->match(record, values, scratch);
            SCOPED_TRACE(pattern + " on \"" + record + "\"");
            EXPECT_EQ(matched, rc > 0);
            if (matched && rc > 0) {
                EXPECT_EQ(values.at(0), "[" + want + "]");
            }
        }
        pcre2_match_data_free(data);
        pcre2_code_free(oracle);
    }
}

TEST(LogMatch, BuildRefusesWhatPcre2Refuses) {
    TableSpec table;
    table.name = "T";
    table.attributes.push_back({"A", 'S', 8, true, {{wpalog::FilterKind::MatchRegEx, "a(", ""}}, "", 3});
    std::string error;
    EXPECT_FALSE(RecordMatcher::build(table, error));
    EXPECT_NE(error.find("PCRE2 refuses the expression \"a(\": missing closing parenthesis at offset 2"),
              std::string::npos)
        << error;
}

const std::string kReplacement = "\xEF\xBF\xBD";

TEST(LogDecoder, InvalidUtf8AndNulBecomeReplacementCharacters) {
    struct Case {
        std::string raw;
        std::string text;
        bool replaced;
    } cases[] = {
        {"plain", "plain", false},
        {"", "", false},
        {"caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80", "caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80", false},
        {std::string("a\0b", 3), "a" + kReplacement + "b", true},
        {"a\xC3", "a" + kReplacement, true},
        {"\xE2\x82" "A", kReplacement + "A", true},                           // cut short: one
        {"\xC0\xAF", kReplacement + kReplacement, true},                      // overlong
        {"\xED\xA0\x80", kReplacement + kReplacement + kReplacement, true},   // surrogate
        {"\xF4\x90\x80\x80", kReplacement + kReplacement + kReplacement + kReplacement, true},
        {"\xFF\xFE", kReplacement + kReplacement, true},
        {"\x80x", kReplacement + "x", true},
        {"\xF0\x9F\x98", kReplacement, true},
    };
    std::string error;
    std::unique_ptr<TextDecoder> utf8 = TextDecoder::open("UTF-8", error);
    // ICU's own UTF-8 converter (under another name) replaces the same bytes.
    std::unique_ptr<TextDecoder> icu = TextDecoder::open("ibm-1208", error);
    ASSERT_TRUE(utf8 && icu) << error;
    for (const Case &c : cases) {
        std::string text;
        EXPECT_EQ(utf8->decode(c.raw, text), c.replaced) << c.raw;
        EXPECT_EQ(text, c.text) << c.raw;
        EXPECT_EQ(icu->decode(c.raw, text), c.replaced) << c.raw;
        EXPECT_EQ(text, c.text) << c.raw;
    }
}

// The fast paths look at 16 or 8 bytes at a time: a byte that needs a look is found at every
// position of a longer record, in the copy and in the view, and the matcher takes the view as
// it takes the copy.
TEST(LogDecoder, OddBytesAtEveryPositionOfALongRecord) {
    struct Piece {
        std::string raw;
        std::string text;
        bool replaced;
    } pieces[] = {
        {"\xFF", kReplacement, true},
        {std::string(1, '\0'), kReplacement, true},
        {"\xC3\xA9", "\xC3\xA9", false},
        {"\xE2\x82", kReplacement, true}, // cut short by the next ASCII byte
    };
    std::string error;
    std::unique_ptr<TextDecoder> decoder = TextDecoder::open("", error);
    std::unique_ptr<RecordMatcher> matcher = matcherFor(oneFilterMetafile("^(.*)$", "$1"));
    ASSERT_TRUE(decoder && matcher) << error;
    MatchScratch scratch;
    std::vector<std::string> fromView, fromCopy;
    for (const size_t length : {7u, 15u, 16u, 17u, 24u, 33u, 40u}) {
        for (size_t at = 0; at < length; ++at) {
            for (const Piece &piece : pieces) {
                const std::string raw = std::string(at, 'a') + piece.raw + std::string(length - at, 'b');
                const std::string text = std::string(at, 'a') + piece.text + std::string(length - at, 'b');
                const std::string where = std::to_string(length) + "/" + std::to_string(at) + ": " + raw;
                std::string copy;
                EXPECT_EQ(decoder->decode(raw, copy), piece.replaced) << where;
                EXPECT_EQ(copy, text) << where;
                const wpalog::DecodedText view = decoder->decode(raw);
                EXPECT_EQ(view.replaced(), piece.replaced) << where;
                EXPECT_EQ(view.text(), text) << where;
                // Text that is valid as it stands is the raw bytes themselves, not a copy.
                EXPECT_EQ(view.text().data() == raw.data(), !piece.replaced) << where;
                ASSERT_TRUE(matcher->match(view, fromView, scratch)) << where;
                ASSERT_TRUE(matcher->match(copy, fromCopy, scratch)) << where;
                EXPECT_EQ(fromView, fromCopy) << where;
                EXPECT_EQ(matcher->match(raw, fromCopy, scratch), !piece.replaced || piece.raw[0] == '\0') << where;
            }
        }
    }
}

TEST(LogDecoder, CodePages) {
    struct Case {
        const char *codepage;
        std::string raw;
        std::string text;
        bool replaced;
    } cases[] = {
        {"", "\xC3\xA9", "\xC3\xA9", false},
        {"none", "\xC3\xA9", "\xC3\xA9", false},
        {"utf8", "\xC3\xA9", "\xC3\xA9", false},
        {"ISO-8859-1", "caf\xE9", "caf\xC3\xA9", false},
        {"ISO-8859-1", std::string("a\0b", 3), "a" + kReplacement + "b", true},
        {"windows-1252", "\x80 5", "\xE2\x82\xAC 5", false},
        {"US-ASCII", "caf\xE9", "caf" + kReplacement, true},
        {"Shift_JIS", "\x93\xFA\x96\x7B", "\xE6\x97\xA5\xE6\x9C\xAC", false},
        {"Shift_JIS", "\x93", kReplacement, true},
    };
    for (const Case &c : cases) {
        std::string error;
        std::unique_ptr<TextDecoder> decoder = TextDecoder::open(c.codepage, error);
        ASSERT_TRUE(decoder) << c.codepage << ": " << error;
        std::string text;
        EXPECT_EQ(decoder->decode(c.raw, text), c.replaced) << c.codepage << " " << c.raw;
        EXPECT_EQ(text, c.text) << c.codepage << " " << c.raw;
    }
    std::string error;
    EXPECT_FALSE(TextDecoder::open("no-such-codepage", error));
    EXPECT_NE(error.find("code page \"no-such-codepage\" is not known"), std::string::npos) << error;
}

TEST(LogDecoder, CutAtCharacterBoundary) {
    struct Case {
        std::string value;
        size_t maximum;
        std::string cut;
        bool wasCut;
    } cases[] = {
        {"abc", 3, "abc", false},
        {"abcd", 3, "abc", true},
        {"a\xC3\xA9", 2, "a", true},
        {"a\xC3\xA9", 3, "a\xC3\xA9", false},
        {"\xE2\x82\xAC\xE2\x82\xAC", 5, "\xE2\x82\xAC", true},
        {"\xF0\x9F\x98\x80", 3, "", true},
        {"abc", 0, "", true},
        // Not UTF-8: stray continuation bytes are cut where they stand.
        {"ab\x87\x87\x87\x87\x87", 4, "ab\x87\x87", true},
        {"\x87\x87\x87\x87\x87\x87", 5, "\x87\x87\x87\x87\x87", true},
    };
    for (const Case &c : cases) {
        std::string value = c.value;
        EXPECT_EQ(wpalog::cutToCharacterBoundary(value, c.maximum), c.wasCut) << c.value;
        EXPECT_EQ(value, c.cut) << c.value;
    }
}

// The texts one of which every matching line holds: literal runs of every alternative, joined
// across groups of few strings, never from what may match no time, none where a syntax is not
// followed; caseless k and s end a run (they also match characters outside ASCII).
TEST(LogMatch, RequiredTextOnlyWhereEveryMatchHoldsIt) {
    struct Case {
        const char *regex;
        std::vector<std::string> texts; // empty: none
        bool caseless;
    };
    const Case cases[] = {
        {"ERROR +(\\S+)", {"ERROR "}, false},
        {"(?i)error +(\\S+)", {"error "}, true},
        {"ERRORS+x", {"ERRORS"}, false},
        {"ERROR +?x", {"ERROR "}, false},
        {"ERROR*x", {"ERRO"}, false},
        {"E+RROR", {"RROR"}, false},
        {"(?i)dis+k", {"di"}, true},
        {"FATAL", {"FATAL"}, false},
        {"ERRORS?(.*)", {"ERROR"}, false},
        {"ERROR{2}", {"ERROR"}, false},
        {"ERROR{1}", {"ERROR"}, false},
        {"E*RROR", {"RROR"}, false},
        {"ERROR|INFO", {"ERROR", "INFO"}, false},
        {"(ERROR|FATAL) +(\\S+)", {"ERROR ", "FATAL "}, false},
        {"^\\S+ \\S+ \\S+ \\S+ ERROR +(\\S+)", {" ERROR "}, false},
        {"^\\S+ (ERROR|WARN) ", {" ERROR ", " WARN "}, false},
        {"ERR(?:OR|X) (.*)", {"ERROR ", "ERRX "}, false},
        {"x(ERROR|)y", {"xERRORy", "xy"}, false},
        {"(ERROR|) (\\S+)", {" "}, false},
        {"(ERROR|)", {}, false},
        {"(ERROR)?x(\\d+)", {"x"}, false},
        {"(ERROR)?", {}, false},
        {"(?:ERROR)+ x", {"ERROR"}, false},
        {"(ERROR|E)RR", {"ERR"}, false},
        {"ERR[|](.*)", {"ERR"}, false},
        {"ERR\\|x|y", {"ERR|x", "y"}, false},
        {"ERR[]|](.*)|y", {"ERR", "y"}, false},
        {"ERR[^]|](.*)", {"ERR"}, false},
        {"ERR[[:alpha:]|]x", {"ERR"}, false},
        {"ERR(x)|y", {"ERRx", "y"}, false},
        {"ERR(?<name>OR|X)", {"ERROR", "ERRX"}, false},
        {"ERR(?P<n>OR) (?'m'x)", {"ERROR x"}, false},
        {"ERR\\Q|\\E", {}, false},
        {"ERR(?#|)x", {}, false},
        {"ERR(x", {}, false},
        {"ERRx)", {}, false},
        {"^ERROR", {"ERROR"}, false},
        {"\\bERROR\\b", {"ERROR"}, false},
        {"\\bERROR\\b +(\\S+)", {"ERROR "}, false},
        {"^ERROR$", {"ERROR"}, false},
        {"x$y", {"xy"}, false},
        {"(?s)ERROR(.*)", {}, false},
        {"(?x)ERROR", {}, false},
        {"ERR(?i)OR", {}, false},
        {"(*CRLF)ERROR", {}, false},
        {"ERROR\\1", {}, false},
        {"ERROR x{a}", {}, false},
        {"ERROR$", {"ERROR"}, false},
        {"ERROR\\s+(.*)", {"ERROR"}, false},
        {"ERROR(?<=xERROR)", {"ERROR"}, false},
        {"ERR(?=OR)OR", {"ERROR"}, false},
        {"ERR(?=OR)?OR", {"ERROR"}, false},
        {"(?=ERROR)E", {"E"}, false},
        {"(?!ERROR)x", {"x"}, false},
        {"\\[(\\d+)\\]: ERROR", {"]: ERROR"}, false},
        {"caf\xC3\xA9 ok", {"caf"}, false},
        {"(?i)disk", {"di"}, true},
        {"(?i)kernel", {"ernel"}, true},
        {"(?i)(error|fatal) +(\\S+)", {"error ", "fatal "}, true},
        {"a.b", {"a"}, false},
        {"a|b|c|d|e|f|g|h|i", {}, false},
        {"ERROR\\n", {}, false},
        {"", {}, false},
    };
    for (const Case &c : cases) {
        const std::optional<wpalog::RequiredText> required = wpalog::requiredTextOf(c.regex);
        if (c.texts.empty()) {
            EXPECT_FALSE(required) << c.regex << " gave " << required->texts.front();
            continue;
        }
        ASSERT_TRUE(required) << c.regex;
        std::vector<std::string> texts = required->texts;
        std::sort(texts.begin(), texts.end());
        std::vector<std::string> expected = c.texts;
        std::sort(expected.begin(), expected.end());
        EXPECT_EQ(texts, expected) << c.regex;
        EXPECT_EQ(required->caseless, c.caseless) << c.regex;
    }
}

// What the texts promise, against PCRE2 itself: every line an expression matches holds one of
// its texts, over tricky lines (the texts in optional groups, either case, the Kelvin sign and
// the long s, anchors, word edges, several bytes a character).
TEST(LogMatch, EveryLineAnExpressionMatchesHoldsOneOfItsTexts) {
    const char *patterns[] = {
        "ERROR +(\\S+)", "(?i)error +(\\S+)", "(ERROR|FATAL) +(\\S+)", "^\\S+ \\S+ \\S+ \\S+ ERROR +(\\S+)",
        "^\\S+ (ERROR|WARN) ", "(ERROR)?x(\\d+)", "(ERROR|) (\\S+)", "x(ERROR|)y", "\\bERROR\\b(.*)$",
        "(?i)kernel (.*)", "(?i)(disk|sda)(\\d)", "(?i)ask", "ERR(?:OR|X)+ (.*)", "E*RROR", "^(ERROR|WARN)$",
        "(?:a|b)(?:c|d)(?:e|f)x", "caf\xC3\xA9 (\\w+)", "(?>ERROR|ERR)OR", "\\[(\\d+)\\]: (ERROR|FATAL) +(\\S+)$",
    };
    const char *lines[] = {
        "ERROR  disk-1 full", "error x", "ErRoR  y", "FATAL core", "a b c d ERROR  e", "a b c ERROR  e",
        "T ERROR x", "T WARN x", "T WARNING x", "x12", "ERRORx12", " y", "xy", "xERRORy", "xERRy", "ERROR",
        "ERRORS", "the ERROR- z", "\xE2\x84\xAA" "ernel panic", "KERNEL panic", "a\xC5\xBFk", "ASK",
        "ERRXERROR  q", "RROR", "EERROR", "WARN", "acex", "bdfx", "adex", "caf\xC3\xA9 ok", "CAF\xC3\x89 ok",
        "ERROROR", "app[12]: FATAL  x", "app[12]: ERROR  x", "", "sda1", "DISK9", "ERR OR",
    };
    for (const char *pattern : patterns) {
        SCOPED_TRACE(pattern);
        const std::optional<wpalog::RequiredText> required = wpalog::requiredTextOf(pattern);
        ASSERT_TRUE(required);
        const wpalog::MetafileResult spec = wpalog::readMetafile(std::string("//NAME T E\n//ATTRIBUTES NEWLINE\n") +
                                                                 "V S 256 +FILTER={MatchRegEx(0," + pattern +
                                                                 "),REPLACEFIRST($0)}\n");
        ASSERT_TRUE(spec.ok()) << spec.error;
        std::string error;
        std::unique_ptr<wpalog::RecordMatcher> matcher = wpalog::RecordMatcher::build(*spec.table, error);
        ASSERT_TRUE(matcher) << error;
        ASSERT_TRUE(matcher->requiredText());
        wpalog::MatchScratch scratch;
        std::vector<std::string> values;
        for (const char *line : lines) {
            if (!matcher->match(std::string_view(line), values, scratch)) continue;
            const wpalog::PassOver pass = wpalog::passOver(std::string(line) + "\n", *required);
            EXPECT_NE(pass.stop, std::string::npos) << "\"" << line << "\" matches, yet holds none of the texts";
        }
    }
}

// The same promise over expressions made at random from the syntax the look follows (texts in
// groups, alternatives, quantifiers, classes, assertions, (?i)) and lines made at random of
// their letters, the Kelvin sign and the long s: every line PCRE2 matches holds a text.
TEST(LogMatch, RandomExpressionsMatchOnlyLinesWithOneOfTheirTexts) {
    std::srand(11);
    const auto pick = [](const std::vector<std::string> &from) { return from[static_cast<size_t>(std::rand()) % from.size()]; };
    const std::vector<std::string> atoms = {"E", "R", "O", "a", "b", "k", "s", " ", "\\.", ".", "[a-c]", "\\s", "\\S",
                                            "\\b", "^", "$", "\\w", "(?=a)", "(?!b)"};
    const std::vector<std::string> quantifiers = {"", "", "", "?", "*", "+", "{2}", "{0,2}", "{1,}", "+?"};
    std::function<std::string(int)> expression = [&](int depth) {
        std::string out;
        const int items = 1 + std::rand() % 4;
        for (int i = 0; i < items; ++i) {
            if (depth < 2 && std::rand() % 4 == 0) {
                std::string group = std::rand() % 2 ? "(" : "(?:";
                group += expression(depth + 1);
                while (std::rand() % 2) group += "|" + expression(depth + 1);
                out += group + ")" + pick(quantifiers);
            } else {
                const std::string atom = pick(atoms);
                const bool assertion = atom == "\\b" || atom == "^" || atom == "$";
                out += atom + (assertion ? "" : pick(quantifiers));
            }
        }
        return out;
    };
    const std::vector<std::string> letters = {"E", "R", "O", "e", "r", "o", "a", "b", "k", "K", "s", "S", " ", ".",
                                              "\xE2\x84\xAA", "\xC5\xBF", "c"};
    int withTexts = 0, matchedLines = 0;
    for (int round = 0; round < 3000; ++round) {
        const std::string pattern = (std::rand() % 3 == 0 ? "(?i)" : "") + expression(0);
        const std::optional<wpalog::RequiredText> required = wpalog::requiredTextOf(pattern);
        if (!required) continue;
        ++withTexts;
        int code = 0;
        PCRE2_SIZE offset = 0;
        pcre2_code *compiled = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern.data()), pattern.size(),
                                             PCRE2_UTF | PCRE2_NEVER_BACKSLASH_C, &code, &offset, nullptr);
        if (!compiled) continue;
        pcre2_match_data *data = pcre2_match_data_create_from_pattern(compiled, nullptr);
        for (int n = 0; n < 40; ++n) {
            std::string line;
            for (int length = std::rand() % 12; length > 0; --length) line += pick(letters);
            if (pcre2_match(compiled, reinterpret_cast<PCRE2_SPTR>(line.data()), line.size(), 0, 0, data, nullptr) < 0)
                continue;
            ++matchedLines;
            EXPECT_NE(wpalog::passOver(line + "\n", *required).stop, std::string::npos)
                << "\"" << line << "\" matches " << pattern << ", yet holds none of its texts";
        }
        pcre2_match_data_free(data);
        pcre2_code_free(compiled);
    }
    // The draw gives texts and matches enough to mean something.
    EXPECT_GT(withTexts, 1000);
    EXPECT_GT(matchedLines, 5000);
}

// The first attribute line's OR list holds every filter's texts (a record it matches matches
// one of its filters); a record passed over without them counts as a try of each filter, as
// the line-by-line road counts it; a filter without texts leaves the line without any.
TEST(LogMatch, TheTextsOfAnOrListAreEveryFiltersAndEachCountsWhatIsPassedOver) {
    std::unique_ptr<RecordMatcher> matcher = matcherFor(
        "//NAME T E\n//ATTRIBUTES NEWLINE\n"
        "Level S 8 +FILTER={MatchRegEx(0,^ERROR),REPLACEFIRST(e) OR ScanRegEx(0,(WARN|FATAL):),REPLACEFIRST(w)}\n"
        "Code S 8 +FILTER={MatchRegEx(0,code=(\\d+)),REPLACEFIRST($1)}\n");
    ASSERT_TRUE(matcher);
    ASSERT_TRUE(matcher->requiredText());
    std::vector<std::string> texts = matcher->requiredText()->texts;
    std::sort(texts.begin(), texts.end());
    EXPECT_EQ(texts, (std::vector<std::string>{"ERROR", "FATAL:", "WARN:"}));
    matcher->countUnmatchedWithoutTry(4);
    MatchScratch scratch;
    std::vector<std::string> values;
    EXPECT_FALSE(matcher->match("INFO code=3", values, scratch)); // tried: each filter once more
    const std::vector<FilterStatistics> after = matcher->statistics();
    ASSERT_EQ(after.size(), 3u);
    for (size_t i = 0; i < 2; ++i) {
        EXPECT_EQ(after[i].tries, 5) << i;
        EXPECT_EQ(after[i].notMatched, 5) << i;
        EXPECT_EQ(after[i].minTicks, 0) << i;
    }
    EXPECT_EQ(after[2].tries, 0);
    for (const char *mixed : {"//NAME T E\n//ATTRIBUTES NEWLINE\nL S 8 +FILTER={MatchRegEx(0,ERROR),REPLACEFIRST(e) OR "
                              "MatchRegEx(0,.*),REPLACEFIRST(w)}\n",
                              "//NAME T E\n//ATTRIBUTES NEWLINE\nL S 8 +FILTER={MatchRegEx(0,ERROR),REPLACEFIRST(e) OR "
                              "MatchRegEx(0,(?i)warn),REPLACEFIRST(w)}\n"}) {
        std::unique_ptr<RecordMatcher> either = matcherFor(mixed);
        ASSERT_TRUE(either);
        EXPECT_FALSE(either->requiredText()) << mixed;
    }
}

// The pass over many lines stops where a byte-by-byte look stops (at the required text, a
// NUL byte or a byte that begins no valid UTF-8 character) and counts the line feeds before
// it alike: sixteen and thirty-two bytes at a time, at every alignment, with characters of
// several bytes across the blocks' bounds.
TEST(LogMatch, PassOverAsAPlainLook) {
    std::srand(7);
    struct Piece {
        const char *bytes;
        bool valid; // false: its first byte stops the pass
    };
    const Piece pieces[] = {
        {"e", true},  {"E", true},       {"r", true},     {"R", true},         {"o", true},
        {"O", true},  {" ", true},       {"\n", true},    {"x", true},         {"\xC3\xA9", true}, // é
        {"\xE2\x82\xAC", true}, // €
        {"\xF0\x9F\x98\x80", true}, // U+1F600
        {"\x80", false}, {"\xC3(", false}, {"\xED\xA0\x80", false}, // a stray continuation, a cut character, a surrogate
        {"\0", false},
    };
    for (const wpalog::RequiredText &required :
         {wpalog::RequiredText{{"ErRo"}, false, {}}, wpalog::RequiredText{{"error"}, true, {}}, wpalog::RequiredText{{"e"}, true, {}},
          wpalog::RequiredText{{"r\x80"}, false, {}}, wpalog::RequiredText{{"xxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxx"}, false, {}},
          wpalog::RequiredText{{"ErRo", "x \n", "O"}, false, {}}, wpalog::RequiredText{{"error", "r e", "xxxxxxxxxxxxxxxxxxxxx"}, true, {}},
          wpalog::RequiredText{{"a", "b", "c", "d", "e", "f", "g", "h", "x"}, false, {}}}) {
        const wpalog::RequiredText prepared = wpalog::withProbes(required);
        for (int round = 0; round < 3000; ++round) {
            // Mostly valid text, so that the pass goes on across many blocks.
            std::string bytes;
            size_t firstInvalid = std::string::npos;
            const int count = std::rand() % 160;
            for (int k = 0; k < count; ++k) {
                const size_t validPieces = std::size(pieces) - 4;
                const Piece &piece = std::rand() % 40 == 0 ? pieces[validPieces + static_cast<size_t>(std::rand()) % 4]
                                                           : pieces[static_cast<size_t>(std::rand()) % validPieces];
                if (!piece.valid && firstInvalid == std::string::npos) firstInvalid = bytes.size();
                bytes.append(piece.bytes, piece.bytes[0] == 0 ? 1 : strlen(piece.bytes));
            }
            size_t found = std::string::npos;
            for (size_t i = 0; found == std::string::npos && i < bytes.size(); ++i) {
                for (const std::string &text : required.texts) {
                    bool same = i + text.size() <= bytes.size();
                    for (size_t j = 0; same && j < text.size(); ++j) {
                        const char a = bytes[i + j], b = text[j];
                        same = required.caseless ? std::tolower(static_cast<unsigned char>(a)) ==
                                                       std::tolower(static_cast<unsigned char>(b))
                                                 : a == b;
                    }
                    if (same) found = i;
                }
            }
            const size_t stop = std::min(found, firstInvalid);
            const size_t feeds = static_cast<size_t>(
                std::count(bytes.begin(), stop == std::string::npos ? bytes.end() : bytes.begin() + stop, '\n'));
            for (const bool widest : {true, false}) {
                // With the probes made once (as the matcher has them) and made by the pass.
                for (const wpalog::RequiredText &texts : {required, prepared}) {
                    const wpalog::PassOver pass = wpalog::passOver(bytes, texts, widest);
                    EXPECT_EQ(pass.stop, stop) << (widest ? "widest: " : "sixteen: ") << bytes;
                    EXPECT_EQ(pass.lineFeeds, feeds) << (widest ? "widest: " : "sixteen: ") << bytes;
                }
            }
        }
    }
}

// Line feeds are counted alike over reads of any length: in a run of every byte a line feed
// (each counter full), around the 4,080-byte stretches counted at once, and at any offset.
TEST(LogMatch, LineFeedsCountedOverLongReads) {
    const wpalog::RequiredText absent{{"Q"}, false, {}};
    for (const size_t length : {size_t{0}, size_t{15}, size_t{16}, size_t{4079}, size_t{4080}, size_t{4081},
                                size_t{4096}, size_t{8161}, size_t{262144}}) {
        const std::string feeds(length, '\n');
        for (const bool widest : {true, false}) {
            EXPECT_EQ(wpalog::passOver(feeds, absent, widest).lineFeeds, length);
            EXPECT_EQ(wpalog::passOver(feeds, absent, widest).stop, std::string::npos);
        }
        std::string mixed(length, 'x');
        for (size_t i = 0; i < length; i += 1 + i % 7) mixed[i] = '\n';
        for (const size_t offset : {size_t{0}, size_t{1}, size_t{9}}) {
            if (offset > length) continue;
            const std::string_view part = std::string_view(mixed).substr(offset);
            for (const bool widest : {true, false})
                EXPECT_EQ(wpalog::passOver(part, absent, widest).lineFeeds,
                          static_cast<size_t>(std::count(part.begin(), part.end(), '\n')))
                    << length << " bytes from " << offset;
        }
    }
}

} // namespace
