// The format model (slots, nodes, inheritance) and the .fmt reader: the example file's three
// formats, the language's edge cases with their errors, the files that are no regular file,
// and the parse on its own thread under the process-wide lock.
#include "rwgformat_test_util.h"
#include "rwgformatreader.h"
#include "fresh_process.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <future>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>
#include "scratch_dir.h"

namespace {

// .conf settings the slots read; each look-up notes the thread's stack size.
class FakeSettings : public RWGSettingSource {
public:
    // Returns null for a key that is not in the map, so a slot can tell "not set" from "set to an
    // empty text". The stack size is taken from the calling thread before the key is searched, so
    // a look-up of an unset key is noted too.
    const char *getenv(const char *key) override {
        pthread_attr_t attributes;
        // The call fills the attributes object for the running thread, so it needs destroying only
        // when the call succeeded; on failure lookupStackSize keeps its former value.
        if (pthread_getattr_np(pthread_self(), &attributes) == 0) {
            pthread_attr_getstacksize(&attributes, &lookupStackSize);
            pthread_attr_destroy(&attributes);
        }
        auto found = values.find(key);
        // The pointer belongs to the string in the map: it holds only until that entry is changed
        // or erased.
        return found == values.end() ? nullptr : found->second.c_str();
    }
    std::map<std::string, std::string> values;
    // Holds the size of the latest look-up only. Zero means that no look-up took place, so a
    // lower-bound check on it also proves that the slot asked its settings at all.
    size_t lookupStackSize = 0;
};

std::vector<std::string> partsOf(const RWGFormatNode *node) {
    std::vector<std::string> parts;
    for (int i = 0; i < node->getNumExpressionParts(); ++i) parts.emplace_back(node->getExpressionPart(i));
    return parts;
}

// Gives the effective slots, inherited ones included, in the node's order. The List from getSlots
// is the caller's to delete, hence the unique_ptr; the slots in it stay with their nodes, and the
// names are copied so that the result does not depend on either.
std::vector<std::string> slotNames(const RWGFormatNode *node) {
    std::unique_ptr<List> slots(node->getSlots());
    std::vector<std::string> names;
    for (int i = 0; i < slots->getCount(); ++i) names.emplace_back(static_cast<RWGSlot *>(slots->get(i))->getName());
    return names;
}

std::string hostName() {
    char host[256] = {};
    // One byte less than the buffer is offered, so the last zero byte survives and a name that was
    // cut off is still terminated.
    gethostname(host, sizeof host - 1);
    return host;
}

class FormatFileOnDisk : public ::testing::Test {
protected:
    void SetUp() override {
        scratch_ = testsupport::ScratchDir("rwgformat-");
        dir_ = scratch_.path();
    }
    void TearDown() override { scratch_.remove(); }
    // Returns the path by value; tests pass its c_str() straight into the reader, which is good
    // for that one full expression.
    std::string write(const std::string &name, const std::string &text) {
        const std::string path = dir_ + "/" + name;
        // The stream is a temporary: it is flushed and closed at the end of this statement, so the
        // file is complete before its path is handed out. Binary mode keeps carriage returns and
        // line feeds as the text has them.
        std::ofstream(path, std::ios::binary) << text;
        return path;
    }
    testsupport::ScratchDir scratch_;
    std::string dir_;
};

// A raw string, so the backslashes of the regular expression reach the reader unchanged. New text
// must not contain a closing parenthesis directly followed by a quotation mark, which would end
// the literal early.
const char kExample[] = R"(// Formats of the application log
FORMAT AppLine
%t %s %s*
severity $2
text $3 msg
hostname DEFAULT
origin DEFAULT CustomSlot1
-seq $1
END

FORMAT AppError FOLLOWS AppLine
%t ERROR: %s*
severity "Critical"
text $2 msg
summary PRINTF("Error on %s: %s", hostname, text) CustomSlot2
logfile FILENAME CustomSlot3
END

REGEX JavaTrace
^\s+at (\S+)\((\S+)\)$
method $1 CustomSlot4
where $2
matched REGEX
agent LABEL
END
)";

// What one slot must look like after reading, not as written in the file: a variable written $2 is
// expected as $3, and a name written -seq as seq with visible false.
struct SlotExpectation {
    const char *name;
    RWGSlotType type;
    const char *value; // null: not compared
    const char *custom; // null: unmapped
    bool visible;
};

// Finds the slot through getSlot, which also searches the superclass, so an inherited slot is
// checked like an own one. The ASSERT macros need a void function and leave only this helper:
// after a missing slot the calling test goes on with its next expectation.
void expectSlot(const RWGFormatNode *node, const SlotExpectation &want) {
    SCOPED_TRACE(std::string(node->getEvrexClass()) + "." + want.name);
    const RWGSlot *slot = node->getSlot(want.name);
    ASSERT_NE(slot, nullptr);
    EXPECT_EQ(slot->getType(), want.type);
    if (want.value) {
        ASSERT_NE(slot->getValue(), nullptr);
        EXPECT_STREQ(slot->getValue(), want.value);
    }
    // A null custom is a check of its own: a slot without a mapping must answer with a null
    // pointer, and an empty string would fail.
    if (want.custom)
        EXPECT_STREQ(slot->getQVXCustomSlot(), want.custom);
    else
        EXPECT_EQ(slot->getQVXCustomSlot(), nullptr);
    EXPECT_EQ(slot->isVisible(), want.visible);
}

// AppLine has five slots and AppError writes four, of which severity and text redefine inherited
// names, so the effective list has 5 + 4 - 2 = 7 entries. The variables show the shift by one: $2
// in AppLine's severity is read back as $3.
TEST_F(FormatFileOnDisk, ExampleFileGivesItsThreeFormats) {
    // ZVAFX_HOSTNAME is read when the process builds its first LABEL slot.
    IN_FRESH_PROCESS({
        setenv("ZVAFX_HOSTNAME", "agenthost", 1);
        const std::string host = hostName();
        CollectedFormats formats;
        std::vector<FormatFileError> errors;
        ASSERT_EQ(ReadFmt(write("app.fmt", kExample).c_str(), &formats, nullptr, &errors), 0);
        EXPECT_TRUE(errors.empty());
        ASSERT_EQ(formats.nodes.size(), 3u);
        const RWGFormatNode *line = formats.nodes[0].get();
        const RWGFormatNode *error = formats.nodes[1].get();
        const RWGFormatNode *trace = formats.nodes[2].get();

        EXPECT_STREQ(line->getEvrexClass(), "AppLine");
        EXPECT_EQ(partsOf(line), (std::vector<std::string>{"%t", " ", "%s", " ", "%s*"}));
        EXPECT_EQ(line->getRegex(), nullptr);
        EXPECT_EQ(line->getSuperclass(), nullptr);
        for (const SlotExpectation &want : {SlotExpectation{"severity", SLOT_VARIABLE, "$3", nullptr, true},
                                            SlotExpectation{"text", SLOT_VARIABLE, "$4", "msg", true},
                                            SlotExpectation{"hostname", SLOT_DEFAULT, host.c_str(), nullptr, true},
                                            SlotExpectation{"origin", SLOT_DEFAULT, nullptr, "CustomSlot1", true},
                                            SlotExpectation{"seq", SLOT_VARIABLE, "$2", nullptr, false}})
            expectSlot(line, want);
        EXPECT_EQ(slotNames(line).size(), 5u);

        EXPECT_STREQ(error->getEvrexClass(), "AppError");
        EXPECT_EQ(partsOf(error), (std::vector<std::string>{"%t", " ", "ERROR:", " ", "%s*"}));
        EXPECT_EQ(error->getSuperclass(), line);
        for (const SlotExpectation &want : {SlotExpectation{"severity", SLOT_LITERAL, "Critical", nullptr, true},
                                            SlotExpectation{"text", SLOT_VARIABLE, "$3", "msg", true},
                                            SlotExpectation{"summary", SLOT_PRINTF, "Error on %s: %s", "CustomSlot2", true},
                                            SlotExpectation{"logfile", SLOT_FILENAME, "%ZRB_FILENAME%", "CustomSlot3", true},
                                            SlotExpectation{"seq", SLOT_VARIABLE, "$2", nullptr, false}})
            expectSlot(error, want);
        const List *variables = error->getSlot("summary")->getPrintfVars();
        ASSERT_NE(variables, nullptr);
        ASSERT_EQ(variables->getCount(), 2);
        EXPECT_STREQ(static_cast<const char *>(variables->get(0)), "hostname");
        EXPECT_STREQ(static_cast<const char *>(variables->get(1)), "text");
        // Inherited hostname, origin and seq, each name once.
        const std::vector<std::string> effective = slotNames(error);
        EXPECT_EQ(std::set<std::string>(effective.begin(), effective.end()),
                  (std::set<std::string>{"severity", "text", "hostname", "origin", "seq", "summary", "logfile"}));
        EXPECT_EQ(effective.size(), 7u);

        EXPECT_STREQ(trace->getEvrexClass(), "JavaTrace");
        EXPECT_EQ(trace->getNumExpressionParts(), 0);
        EXPECT_STREQ(trace->getRegex(), R"(^\s+at (\S+)\((\S+)\)$)");
        for (const SlotExpectation &want : {SlotExpectation{"method", SLOT_VARIABLE, "$2", "CustomSlot4", true},
                                            SlotExpectation{"where", SLOT_VARIABLE, "$3", nullptr, true},
                                            SlotExpectation{"matched", SLOT_REGEX, "%ZRB_REGEX%", nullptr, true},
                                            SlotExpectation{"agent", SLOT_LABEL, "agenthost", nullptr, true}})
            expectSlot(trace, want);
    });
}

// ---- the model

struct SlotCase {
    // As written in a .fmt, with the leading minus that hides a slot; the minus is no part of the
    // resulting name.
    const char *name;
    const char *value;
    RWGSlotType type;
    const char *wantName;
    const char *wantValue;
    bool wantVisible;
};

// A variable's number is raised by one as decimal text: a bare $ counts as 0 and gives $1, $0099
// loses its zeros and gives $100, and twenty nines, too many for a 64-bit integer, still carry
// correctly. Literals lose a quotation mark at either end. A DEFAULT slot takes its value from its
// name, whose case matters: hostname gives the host, Hostname gives UNKNOWN, and the written value
// is ignored.
TEST(RWGSlotTest, ValuesAsWritten) {
    const std::string host = hostName();
    const SlotCase cases[] = {
        {"-seq", "$1", SLOT_VARIABLE, "seq", "$2", false},
        {"n", "$", SLOT_VARIABLE, "n", "$1", true},
        {"n", "$12", SLOT_VARIABLE, "n", "$13", true},
        {"n", "$0099", SLOT_VARIABLE, "n", "$100", true},
        {"n", "$99999999999999999999", SLOT_VARIABLE, "n", "$100000000000000000000", true},
        {"n", "'quoted'", SLOT_LITERAL, "n", "quoted", true},
        {"n", "\"double\"", SLOT_LITERAL, "n", "double", true},
        {"n", "\"$1\"", SLOT_LITERAL, "n", "$1", true},
        {"n", "'", SLOT_LITERAL, "n", "", true},
        {"n", "'open", SLOT_LITERAL, "n", "open", true},
        {"n", "close\"", SLOT_LITERAL, "n", "close", true},
        {"Hostname", "", SLOT_DEFAULT, "Hostname", "UNKNOWN", true},
        {"RemoteHost", "", SLOT_DEFAULT, "RemoteHost", "%ZRB_REMHOST%", true},
        {"hostname", "ignored", SLOT_DEFAULT, "hostname", host.c_str(), true},
        {"f", "%ZRB_FILENAME%", SLOT_FILENAME, "f", "%ZRB_FILENAME%", true},
    };
    for (const SlotCase &c : cases) {
        SCOPED_TRACE(std::string(c.name) + " " + c.value);
        // No settings source is passed, so this table can hold only cases whose value does not
        // come from the .conf; fqhostname has its own test.
        RWGSlot slot(c.name, c.value, c.type, "", nullptr, 1208);
        EXPECT_STREQ(slot.getName(), c.wantName);
        EXPECT_STREQ(slot.getValue(), c.wantValue);
        EXPECT_EQ(slot.isVisible(), c.wantVisible);
        // No case carries a mapping, and the empty text passed for it must read back as null.
        EXPECT_EQ(slot.getQVXCustomSlot(), nullptr);
    }
}

// The value is settled when the slot is built, so each step changes the setting first and then
// builds a new slot. Unset and NO both give an empty value, not a null one.
TEST(RWGSlotTest, FullyQualifiedHostNameFollowsFQDomain) {
    const std::string host = hostName();
    FakeSettings settings;
    EXPECT_STREQ(RWGSlot("fqhostname", "", SLOT_DEFAULT, "", &settings, 1208).getValue(), "");
    settings.values["FQDomain"] = "NO";
    EXPECT_STREQ(RWGSlot("fqhostname", "", SLOT_DEFAULT, "", &settings, 1208).getValue(), "");
    settings.values["FQDomain"] = "example.net";
    // A host name that already has a dot counts as fully qualified and gets no domain: "alpha"
    // becomes "alpha.example.net", while "alpha.lan" stays as it is.
    const std::string withDomain = host.find('.') != std::string::npos ? host : host + ".example.net";
    EXPECT_EQ(RWGSlot("fqhostname", "", SLOT_DEFAULT, "", &settings, 1208).getValue(), withDomain);
    // With "yes" the expected value is the host name itself, which this test can foretell only on
    // a machine whose name has a dot; elsewhere the step is left out.
    if (host.find('.') != std::string::npos) {
        settings.values["FQDomain"] = "yes";
        EXPECT_EQ(RWGSlot("fqhostname", "", SLOT_DEFAULT, "", &settings, 1208).getValue(), host);
    }
}

// The two ends need not match or both be quoted: 'a and a' both give a. A lone quotation mark is
// first and last character at once and must be removed only once, giving an empty text. A mark in
// the middle stays.
TEST(RWGSlotTest, StripValueQuotesJudgesEachEnd) {
    const std::pair<const char *, const char *> cases[] = {
        {"'a'", "a"}, {"\"a\"", "a"}, {"'a", "a"}, {"a'", "a"}, {"'", ""}, {"''", ""}, {"", ""}, {"a'b", "a'b"}};
    for (const auto &[text, want] : cases) {
        char *stripped = stripValueQuotes(text);
        EXPECT_STREQ(stripped, want) << text;
        // The result is a new C buffer even for an empty text, and the caller must release it with
        // free, not delete.
        free(stripped);
    }
}

// The base lists severity, onlyBase. The subclass's list drops the inherited severity and puts its
// own behind what is left, which gives onlyBase, severity.
TEST(RWGFormatNodeTest, SubclassRedefinitionMovesToTheEnd) {
    RWGFormatNode base("Base", 1208);
    // The node takes over the slot and deletes it, so slots are made with new and never released
    // here.
    base.addSlot(new RWGSlot("severity", "$1", SLOT_VARIABLE, "", nullptr, 1208));
    base.addSlot(new RWGSlot("onlyBase", "x", SLOT_LITERAL, "", nullptr, 1208));
    RWGFormatNode sub("Sub", 1208);
    // The subclass only points at its superclass. The base is declared first and so is destroyed
    // last, which keeps the pointer good for the subclass's whole life.
    sub.setSuperclass(&base);
    sub.addSlot(new RWGSlot("severity", "Critical", SLOT_LITERAL, "", nullptr, 1208));

    const std::vector<std::string> names = slotNames(&sub);
    ASSERT_EQ(names.size(), 2u);
    EXPECT_EQ(names.back(), "severity");
    EXPECT_EQ(names.front(), "onlyBase");
    EXPECT_STREQ(sub.getSlot("severity")->getValue(), "Critical");
    // Compares pointers: an inherited slot is the base's own object, not a copy.
    EXPECT_EQ(sub.getSlot("onlyBase"), base.getSlot("onlyBase"));
    EXPECT_EQ(sub.getSlot("nowhere"), nullptr);
}

// The slot map is keyed by the slot's own name text: the replaced slot's entry must go with
// it (under AddressSanitizer a key left pointing into the deleted slot, or the slot kept,
// fails this test).
TEST(RWGFormatNodeTest, SecondSlotOfOneNameReplacesTheFirst) {
    RWGFormatNode node("Twice", 1208);
    node.addSlot(new RWGSlot("severity", "first", SLOT_LITERAL, "", nullptr, 1208));
    node.addSlot(new RWGSlot("other", "o", SLOT_LITERAL, "", nullptr, 1208));
    node.addSlot(new RWGSlot("severity", "second", SLOT_LITERAL, "", nullptr, 1208));
    EXPECT_STREQ(node.getSlot("severity")->getValue(), "second");
    EXPECT_EQ(slotNames(&node).size(), 2u);

    // The same rule through the reader: a name written twice in one definition is no error, and
    // the later line wins.
    CollectedFormats formats;
    ASSERT_EQ(ReadFmtText("FORMAT A\n%s\nv first\nv second\nEND\n", "twice.fmt", &formats, nullptr), 0);
    EXPECT_STREQ(formats.nodes.at(0)->getSlot("v")->getValue(), "second");
}

// The parts are joined with nothing between them, because white space in a pattern is a part of
// its own. The joined text is a C buffer for the caller to free.
TEST(RWGFormatNodeTest, ExpressionStringJoinsTheParts) {
    RWGFormatNode node("P", 1208);
    for (const char *part : {"%t", " ", "x", "%s*"}) node.addToExpression(part);
    char *joined = node.getExpressionString();
    EXPECT_STREQ(joined, "%t x%s*");
    free(joined);
}

// ---- the language

struct ReadCase {
    const char *what;
    std::string text;
    // 0 when the text was read without an error, 1 as soon as there was one, even if other
    // definitions were read well.
    int result;
    std::vector<std::pair<int, std::string>> errors; // line, message (or its beginning)
    std::vector<std::string> firstParts;              // empty: not compared
};

TEST(ReadFmtTest, LanguageEdgeCases) {
    // A valid expression by its syntax; its length alone makes the reader refuse it.
    const std::string longRegex(2048, 'a');
    const ReadCase cases[] = {
        {"empty file", "", 0, {}, {}},
        {"comments and blank lines only", "// c\n\n  /* block\n comment */\n\n", 0, {}, {}},
        {"blank line inside a definition", "FORMAT A\n%s\n\nEND\n", 1, {{4, "parse error"}}, {}},
        {"blank line before the pattern", "FORMAT A\n\n%s\nEND\n", 1, {{3, "parse error"}}, {}},
        {"blank lines between definitions", "FORMAT A\n%s\nEND\n\n\nFORMAT B\n%s\nEND\n", 0, {}, {"%s"}},
        {"END without line feed", "FORMAT A\n%s\nEND", 1, {{3, "parse error"}}, {}},
        {"comment line inside a definition", "FORMAT A\n// note\n%s\nv $1\nEND\n", 0, {}, {"%s"}},
        {"comment behind a slot joins the next line", "FORMAT A\n%s\ntext $3 msg // note\nEND\n", 1,
         {{4, "parse error"}}, {}},
        {"comment behind END hides its line end", "FORMAT A\n%s\nEND // x\nFORMAT B\n%s\nEND\n", 1,
         {{4, "parse error"}}, {}},
        {"leading white space", "FORMAT A\n \t%s\nEND\n", 0, {}, {" ", "%s"}},
        {"carriage returns", "FORMAT A\r\n%s x\r\nv $1\r\nEND\r\n", 0, {}, {"%s", " ", "x", " "}},
        {"percent literals", "FORMAT A\n[%s] %% 100%\nEND\n", 0, {},
         {"[", "%s", "]", " ", "%", "%", " ", "100", "%"}},
        {"specifiers", "FORMAT A\n%12s%s+%3s*%t%n%5\nEND\n", 0, {}, {"%12s", "%s+", "%3s*", "%t", "%n", "%", "5"}},
        {"pattern literals", "FORMAT A\n\"(a,b)\"\nEND\n", 0, {}, {"\"", "(", "a", ",", "b", ")", "\""}},
        {"REGEX alone on a pattern line", "FORMAT A\nREGEX\nEND\n", 1, {{2, "parse error"}}, {}},
        {"FORMAT and FOLLOWS are words in a body", "FORMAT REGEX\nFORMAT FOLLOWS\nv FORMAT\nEND\n", 0, {},
         {"FORMAT", " ", "FOLLOWS"}},
        {"slot with only a name", "FORMAT A\n%s\nname\nEND\n", 1, {{4, "parse error"}}, {}},
        {"slot with four words", "FORMAT A\n%s\na b msg d\nEND\n", 1, {{3, "parse error"}}, {}},
        {"END as a slot name ends the definition", "FORMAT A\n%s\nEND $1\n", 1, {{3, "parse error"}}, {}},
        {"byte-order mark", "\xEF\xBB\xBF" "FORMAT A\n%s\nEND\n", 1, {{1, "parse error"}}, {}},
        {"unclosed block comment ends at the end", "FORMAT A\n%s\nEND\n/* open\n", 0, {}, {"%s"}},
        {"long regular expression", "REGEX R\n" + longRegex + "\nEND\n", 1,
         {{2, "Invalid regular expression at position: "}}, {}},
        {"invalid regular expression", "REGEX R\n(abc\nEND\n", 1,
         {{2, "Invalid regular expression at position: 4, ''"}}, {}},
        {"empty regular-expression line", "REGEX R\n\nEND\n", 1, {{3, "parse error"}}, {}},
        {"FOLLOWS a later definition", "FORMAT A FOLLOWS B\n%s\nEND\nFORMAT B\n%s\nEND\n", 1,
         {{1, "B is not defined"}}, {"%s"}},
        {"unknown mapping", "FORMAT A\n%s\nv $1 CustomSlot11\nEND\n", 1,
         {{3, "Invalid QVX attribute mapping: 'CustomSlot11'"}}, {}},
        {"lone quotation mark in a slot line", "FORMAT A\n%s\nv \"open\nEND\n", 1, {{3, "parse error"}}, {}},
        {"reading goes on after a syntax error", "FORMAT A\n%s\nx\nEND\nFORMAT B\n\nEND\nFORMAT C\n%s\nv $1\nEND\n", 1,
         {{4, "parse error"}, {7, "parse error"}}, {"%s"}},
        {"stray word at file level", "word\nFORMAT A\n%s\nEND\n", 1, {{1, "parse error"}}, {"%s"}},
    };
    for (const ReadCase &c : cases) {
        SCOPED_TRACE(c.what);
        CollectedFormats formats;
        std::vector<FormatFileError> errors;
        EXPECT_EQ(ReadFmtText(c.text, "case.fmt", &formats, nullptr, &errors), c.result);
        std::vector<std::pair<int, std::string>> seen;
        for (size_t i = 0; i < errors.size(); ++i) {
            // rfind from position 0 tests for a prefix. A message that begins as expected is
            // replaced by the expected text, so the single comparison below covers lines,
            // messages, number and order; any other message stays whole and shows up in the
            // failure. The index check lets surplus errors through to that comparison.
            const bool begins = i < c.errors.size() && errors[i].message.rfind(c.errors[i].second, 0) == 0;
            seen.emplace_back(errors[i].line, begins ? c.errors[i].second : errors[i].message);
        }
        EXPECT_EQ(seen, c.errors);
        if (!c.firstParts.empty()) {
            // Ends the whole test, not just this case, since the next line would otherwise read
            // the first element of an empty vector.
            ASSERT_FALSE(formats.nodes.empty());
            EXPECT_EQ(partsOf(formats.nodes[0].get()), c.firstParts);
        }
    }
}

// A variable is a $ followed by nothing but digits, or by nothing at all. $1a therefore stays a
// literal with its dollar sign, and quotation marks make a literal even of $1. A backslash keeps a
// quotation mark from ending the string but remains in the value.
TEST(ReadFmtTest, VariablesAndLiterals) {
    EXPECT_TRUE(isVar("$"));
    EXPECT_TRUE(isVar("$12"));
    EXPECT_FALSE(isVar("$1a"));
    EXPECT_FALSE(isVar("1"));
    CollectedFormats formats;
    ASSERT_EQ(ReadFmtText("FORMAT A\n%s\na $\nb $12\nc $1a\nd \"$1\"\ne \"x\\\"y\"\nEND\n", "v.fmt", &formats, nullptr),
              0);
    const RWGFormatNode *node = formats.nodes.at(0).get();
    expectSlot(node, {"a", SLOT_VARIABLE, "$1", nullptr, true});
    expectSlot(node, {"b", SLOT_VARIABLE, "$13", nullptr, true});
    expectSlot(node, {"c", SLOT_LITERAL, "$1a", nullptr, true});
    expectSlot(node, {"d", SLOT_LITERAL, "$1", nullptr, true});
    expectSlot(node, {"e", SLOT_LITERAL, "x\\\"y", nullptr, true});
}

// The blank shows that the expression is the whole line, not its first word. In a FORMAT pattern
// the carriage return turns into a blank part; kept here, it would stand behind the $ and spoil
// the match.
TEST(ReadFmtTest, RegexLineStopsBeforeItsCarriageReturn) {
    CollectedFormats formats;
    ASSERT_EQ(ReadFmtText("REGEX R\r\n^a b$\r\nv $1\r\nEND\r\n", "r.fmt", &formats, nullptr), 0);
    EXPECT_STREQ(formats.nodes.at(0)->getRegex(), "^a b$");
}

// ---- files that are no regular file

TEST_F(FormatFileOnDisk, MissingFileCannotBeOpened) {
    CollectedFormats formats;
    // -1 is kept for a file that cannot be opened; a file that opens but fails while being read or
    // parsed gives 1.
    EXPECT_EQ(ReadFmt((dir_ + "/missing.fmt").c_str(), &formats, nullptr), -1);
}

// A directory opens but fails at its first read: a failed read, and the next file reads well.
TEST_F(FormatFileOnDisk, DirectoryIsAFailedRead) {
    CollectedFormats formats;
    std::vector<FormatFileError> errors;
    EXPECT_EQ(ReadFmt(dir_.c_str(), &formats, nullptr, &errors), 1);
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(errors[0].message, "not a regular file");
    EXPECT_TRUE(formats.nodes.empty());

    // A second sink, so that the count of three shows only what this read added.
    CollectedFormats next;
    EXPECT_EQ(ReadFmt(write("good.fmt", kExample).c_str(), &next, nullptr), 0);
    EXPECT_EQ(next.nodes.size(), 3u);
}

// A FIFO without a writer would hold the read for ever; when the read has not returned
// within the limit the test opens the writing end itself, so that it never hangs.
TEST_F(FormatFileOnDisk, FifoIsAFailedReadAtOnce) {
    const std::string fifo = dir_ + "/pipe.fmt";
    // The owner needs write permission as well, because the test may have to open the writing end
    // itself.
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    CollectedFormats formats;
    // The future's destructor waits for the thread, so a read that never returned would hang the
    // test on leaving it. The lambda refers to fifo and formats, which are declared earlier and
    // outlive the future.
    auto read = std::async(std::launch::async, [&] { return parseFormatOnOwnThread(fifo.c_str(), &formats, nullptr); });
    const bool returned = read.wait_for(std::chrono::seconds(5)) == std::future_status::ready;
    // Opening the writing end releases a reader that is waiting for a writer, and closing it at
    // once gives that reader end of file. The verdict was stored before, so the late return still
    // fails the test.
    if (!returned) close(open(fifo.c_str(), O_WRONLY));
    EXPECT_TRUE(returned);
    EXPECT_EQ(read.get(), 1);

    // Also shows that the failed read gave the process-wide lock back: had it been kept, this
    // parse would wait for ever.
    CollectedFormats next;
    EXPECT_EQ(parseFormatOnOwnThread(write("good.fmt", kExample).c_str(), &next, nullptr), 0);
    EXPECT_EQ(next.nodes.size(), 3u);
}

// ---- the parse thread

TEST_F(FormatFileOnDisk, ParseRunsOnAThreadWithTenMegabytes) {
    // The fqhostname slot asks for FQDomain while it is built, which happens during the parse, so
    // the noted stack size is that of the parse thread.
    FakeSettings settings;
    CollectedFormats good;
    EXPECT_EQ(parseFormatOnOwnThread(write("fq2.fmt", "FORMAT A\n%s\nfqhostname DEFAULT\nEND\n").c_str(), &good,
                                     &settings),
              0);
    // Read only after the parse has returned, so the two threads do not touch the field at once. A
    // lower bound is enough: the system may give a thread more than was asked for.
    EXPECT_GE(settings.lookupStackSize, kFormatParseStackSize);
}

TEST_F(FormatFileOnDisk, ParsesAreSerialised) {
    const std::string path = write("good.fmt", kExample);
    std::vector<std::future<int>> reads;
    // Sized before the threads start, since each of them keeps a pointer to its own element and a
    // growing vector would move them.
    std::vector<CollectedFormats> formats(4);
    for (auto &f : formats)
        reads.push_back(std::async(std::launch::async, [&] { return parseFormatOnOwnThread(path.c_str(), &f, nullptr); }));
    // get waits for each thread, so all four are done before their formats are looked at. Parses
    // that ran into each other would show as a result other than 0 or a count other than three.
    for (auto &r : reads) EXPECT_EQ(r.get(), 0);
    for (auto &f : formats) EXPECT_EQ(f.nodes.size(), 3u);
}

} // namespace
