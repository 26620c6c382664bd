// libycx61 in process: message specs and their rendering, the '@' escaping, the hub answer
// reader, the session file, command names and hub URLs.
#include "ycx_internal.h"

#include "ycxtest.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstring>
#include <ctime>

namespace ycx {
namespace {

// Points the renderer at the test catalogues in YCX_TEST_MSG_DIR through the environment, which
// the whole process shares. TearDown removes the variable whatever its value is by then, so a test
// may set another folder midway and need not restore the first.
class YcxMessages : public ::testing::Test {
protected:
    void SetUp() override { setenv("QVXCTL_MSG_DIR", YCX_TEST_MSG_DIR, 1); }
    void TearDown() override { unsetenv("QVXCTL_MSG_DIR"); }
};

// One spec and what parseSpec should make of it. The fields after parses are compared only when
// parses is true.
struct SpecCase {
    const char *spec;
    bool parses;
    const char *id;
    char catalogue;
    // The number written in the spec, not the number of parameters found. "201E@S@3" gives count 3
    // and no parameters.
    int count;
    std::vector<std::string> parameters;
};

// A final '@' ends the last parameter only when the parameters before it already match the count;
// otherwise it separates off one more, empty one. So "1@agent1@" gives one parameter, "2@only@"
// gives "only" and "", and "1@a@b@" gives "a", "b" and "". Pairs are taken from the left: "a@@@"
// is "a", an '@' of the text, then the terminator.
TEST(YcxSpec, TakesTheFormsThePlugInsWrite) {
    const SpecCase cases[] = {
        {"002E@S", true, "002E", 'S', 0, {}},
        {"014E@C", true, "014E", 'C', 0, {}},
        {"014E@C@", true, "014E", 'C', 0, {}},
        {"099E@S@", true, "099E", 'S', 0, {}},
        {"028I@S@1@12345", true, "028I", 'S', 1, {"12345"}},
        {"101E@S@1@agent1@", true, "101E", 'S', 1, {"agent1"}},
        {"043E@S@2@*HUB@06220300", true, "043E", 'S', 2, {"*HUB", "06220300"}},
        {"026E@S@2@grp@HP", true, "026E", 'S', 2, {"grp", "HP"}},
        {"097E@C@2@assignprobelink@ ", true, "097E", 'C', 2, {"assignprobelink", " "}},
        {"106E@C@5@kw@06.20@06.23@ @ ", true, "106E", 'C', 5, {"kw", "06.20", "06.23", " ", " "}},
        {"304E@S@9@a@b@c@d@e@ @ @ @ ", true, "304E", 'S', 9, {"a", "b", "c", "d", "e", " ", " ", " ", " "}},
        {"000I@S@3@VAR@node@value", true, "000I", 'S', 3, {"VAR", "node", "value"}},
        // "@@" is an '@' of the parameter, also first, last and beside the terminator.
        {"201E@S@1@/tmp/a@@b.log@", true, "201E", 'S', 1, {"/tmp/a@b.log"}},
        {"201E@S@1@@@a@", true, "201E", 'S', 1, {"@a"}},
        {"201E@S@1@a@@@", true, "201E", 'S', 1, {"a@"}},
        {"201E@S@1@@@@@@", true, "201E", 'S', 1, {"@@"}},
        {"243E@S@2@v@@1@name", true, "243E", 'S', 2, {"v@1", "name"}},
        {"201E@S@1@@", true, "201E", 'S', 1, {""}},
        // Counts that disagree parse, as they are: the renderer shows them.
        {"201E@S@2@only@", true, "201E", 'S', 2, {"only", ""}},
        {"201E@S@1@a@b", true, "201E", 'S', 1, {"a", "b"}},
        {"201E@S@1@a@b@", true, "201E", 'S', 1, {"a", "b", ""}},
        {"201E@S@3", true, "201E", 'S', 3, {}},
        // Not specs.
        {"", false, "", 0, 0, {}},
        {"01E@S", false, "", 0, 0, {}},
        {"001X@S", false, "", 0, 0, {}},
        {"001E@X", false, "", 0, 0, {}},
        {"001E-S", false, "", 0, 0, {}},
        {"001E@Sx", false, "", 0, 0, {}},
        {"001E@S@x@a", false, "", 0, 0, {}},
        {"001E@S@1a", false, "", 0, 0, {}},
        {"SELECT NODE FROM JQSRV.INODESTS", false, "", 0, 0, {}},
    };
    for (const SpecCase &c : cases) {
        Spec s;
        // A wrong verdict ends the whole test here, because the fields of a Spec that was not
        // parsed as expected say nothing. The field checks below only record a failure and go on
        // to the next row.
        ASSERT_EQ(parseSpec(c.spec, s), c.parses) << c.spec;
        if (!c.parses) continue;
        EXPECT_EQ(s.id, c.id) << c.spec;
        EXPECT_EQ(s.catalogue, c.catalogue) << c.spec;
        EXPECT_EQ(s.count, c.count) << c.spec;
        EXPECT_EQ(s.parameters, c.parameters) << c.spec;
    }
}

// Round trip: each value is escaped, put into specs of one, two and three parameters, and must
// come out of parseSpec as it went in.
TEST(YcxSpec, EscapedParametersComeBackWhole) {
    // (An empty parameter beside others would read as an escaped '@': specs give a blank.)
    const char *values[] = {"@", "@@", "a@b", "@start", "end@", "x@@@y", "blank here", "agent1"};
    for (const char *v : values) {
        size_t n = std::strlen(v);
        // The caller supplies the storage, at least twice the length plus 10 bytes, since a text
        // of nothing but '@' doubles. "@@" has length 2, gets 14 bytes and needs 4 characters and
        // the NUL.
        char *buffer = new char[2 * n + 10];
        ASSERT_EQ(escapeStringForMSN(v, &buffer), 0);
        std::string escaped = buffer;
        delete[] buffer;
        size_t ats = static_cast<size_t>(std::count(v, v + n, '@'));
        // Each '@' adds exactly one character: "x@@@y" has 5 characters, 3 of them '@', and
        // becomes 8.
        EXPECT_EQ(escaped.size(), n + ats) << v;
        // One parameter with its terminator; two and three.  A parameter after the first that
        // begins with '@' cannot be told from an '@' ending the one before it (the renderer
        // gives the '@' to the earlier one), so only the first may begin with one.
        std::vector<std::string> specs{"101E@S@1@" + escaped + "@", "243E@S@2@" + escaped + "@x",
                                       "000I@S@3@" + escaped + "@x@y"};
        // With "@start" in both places the text would be "@@start@@@start". Read in pairs from the
        // left, that gives "@start@" and "start", so such values are left out of the repeated
        // forms.
        if (v[0] != '@') {
            specs.push_back("243E@S@2@" + escaped + "@" + escaped);
            specs.push_back("000I@S@3@" + escaped + "@" + escaped + "@" + escaped);
        }
        for (const std::string &spec : specs) {
            Spec s;
            ASSERT_TRUE(parseSpec(spec, s)) << spec;
            // Must hold before parameters[0] is read below. It also shows that no '@' of the value
            // was taken for a separator, which would raise the number of parameters.
            ASSERT_EQ(s.parameters.size(), static_cast<size_t>(s.count)) << spec;
            EXPECT_EQ(s.parameters[0], v) << spec;
            if (v[0] == '@') continue;
            for (const std::string &p : s.parameters) EXPECT_TRUE(p == v || p == "x" || p == "y") << spec;
        }
    }
    char *none = nullptr;
    // A pointer to a null buffer is refused, not filled in: the function does not allocate for its
    // caller.
    EXPECT_EQ(escapeStringForMSN("x", &none), -1);
    EXPECT_EQ(escapeStringForMSN(nullptr, &none), -1);
}

TEST_F(YcxMessages, RendersTextsOfBothCataloguesAndShowsWhatTheyLack) {
    const struct {
        const char *spec;
        const char *line;
    } cases[] = {
        {"002E@S", "QVXDM002E No login."},
        {"014E@C", "QVXCTL014E The hub cannot be reached; check that it runs and that the login's address is right."},
        {"014E@C@", "QVXCTL014E The hub cannot be reached; check that it runs and that the login's address is right."},
        {"004I@S@1@a@@b;c@", "QVXDM004I Hubs a@b;c"},
        {"010I@S@2@x@y", "QVXDM010I One x and two y."},
        {"220E@C@2@demo@ ", "QVXCTL220E The command demo needs a login: run qvxctl login -s URL -u USER."},
        {"001I@S@4@0@<b>&@@@u@token", "QVXDM001I Status 0: the hub saw <<b>&@> from u by token."},
        // An id neither catalogue has, a count other than the message's, a count other than
        // the spec's own parameters: the id and the parameters.
        {"404E@S@1@a@@b@", "404E [a@b] (no text in ycxdemoErr.xml)"},
        {"404E@C", "404E (no text in qvxctlErr.xml)"},
        {"004I@S@2@p@q", "004I [p] [q] (no text for 2 parameters in ycxdemoErr.xml)"},
        {"002E@S@1@extra@", "002E [extra] (no text for 1 parameter in ycxdemoErr.xml)"},
        {"010I@S@2@x@", "QVXDM010I One x and two ."},
        {"010I@S@3@x@y", "010I@S [x] [y] (the spec names 3 parameters and gives 2)"},
        {"010I@S@1@x@y", "010I@S [x] [y] (the spec names 1 parameter and gives 2)"},
        {"not a spec", "qvxctl: the command demo left no message spec: not a spec"},
    };
    for (const auto &c : cases) EXPECT_EQ(renderSpec(c.spec, "demo"), c.line) << c.spec;
    // A command without a catalogue, a catalogue that is no XML.
    EXPECT_EQ(renderSpec("001I@S", "nosuch"), "001I (no text in ycxnosuchErr.xml)");
    std::string dir = ycxtest::tempDir("msg");
    // The message element is left open, so the file is not well-formed. The expected line is the
    // same as for a catalogue without the id.
    ycxtest::spill(dir + "/ycxbrokenErr.xml", "<catalogue><message id=\"001I\">text</catalogue>");
    setenv("QVXCTL_MSG_DIR", dir.c_str(), 1);
    EXPECT_EQ(renderSpec("001I@S", "broken"), "001I (no text in ycxbrokenErr.xml)");
    // The file goes first, as rmdir removes only an empty folder.
    unlink((dir + "/ycxbrokenErr.xml").c_str());
    rmdir(dir.c_str());
}

// displayMsg takes its parameters directly and not from a spec, so the single '@' in "se@cond" is
// shown as it is and needs no doubling.
TEST_F(YcxMessages, DisplayMsgFormatsAndPrints) {
    char p1[] = "first", p2[] = "se@cond";
    char *params[] = {p1, p2};
    // Capturing spans all five calls, so the output also shows their order and that the two calls
    // with print 0 wrote nothing.
    testing::internal::CaptureStdout();
    char *text = displayMsg("010I", params, "ycxdemoErr.xml", 1, 2, 1);
    char *quiet = displayMsg("011U", params, "ycxdemoErr.xml", 0, 1, 1);
    // params + 1 makes the second text the only parameter. With lineBreak 0 the output stays on
    // its line, so the next message follows directly after "Label se@cond" in the expected text.
    char *prompt = displayMsg("011U", params + 1, "ycxdemoErr.xml", 1, 1, 0);
    // The returned text holds just the id and the bracketed parameters; the remark about the
    // missing text appears only in the printed line.
    char *unknown = displayMsg("999E", params, "ycxdemoErr.xml", 1, 2, 1);
    // A file name with a folder in it is answered like an id without a text: the id and its
    // parameters.
    char *pathName = displayMsg("010I", params, "../testmsg/ycxdemoErr.xml", 0, 2, 1);
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_STREQ(text, "One first and two se@cond.");
    EXPECT_STREQ(quiet, "Label first");
    EXPECT_STREQ(prompt, "Label se@cond");
    EXPECT_STREQ(unknown, "999E [first] [se@cond]");
    EXPECT_STREQ(pathName, "010I [first] [se@cond]");
    EXPECT_EQ(out, "QVXDM010I One first and two se@cond.\nLabel se@cond"
                   "999E [first] [se@cond] (no text in ycxdemoErr.xml)\n");
    // The texts are allocated with new[], so free() would be wrong here.
    for (char *t : {text, quiet, prompt, unknown, pathName}) delete[] t;
}

// Every message the five transfer commands name has a text taking as many parameters as their
// specs give it.
TEST(YcxCatalogues, HoldEveryMessageOfTheTransferCommands) {
    // Set by hand, as this test has no fixture. It reads the catalogues of the build folder, not
    // the small test ones used above.
    setenv("QVXCTL_MSG_DIR", PROJECT_BINARY_DIR "/msg", 1);
    std::vector<int> plain{1,   10,  11,  12,  13,  14,  18,  19,  20,  21,  22,  23,  24,
                           38,  99,  100, 103, 104, 106, 107, 108, 109, 110, 111, 112, 119,
                           120, 121, 122, 123, 124, 125, 128, 203, 232, 233, 234, 235, 400};
    // Only found is checked, not the wording, so a text can be reworded freely while its id and
    // number of parameters stay.
    auto check = [](const std::string &command, const std::string &id, size_t count) {
        std::vector<std::string> parameters(count, "p");
        EXPECT_TRUE(renderMessage(id, parameters, "ycx" + command + "Err.xml").found)
            << command << " " << id << " " << count;
    };
    char id[8];
    for (const char *command : {"fetchfile", "pushfile", "runremote"}) {
        for (int n : plain) {
            // Pads the number to three digits: 1 becomes "001E". The buffer can be reused in each
            // round because check receives its own std::string.
            std::snprintf(id, sizeof id, "%03dE", n);
            check(command, id, 0);
        }
        for (const char *one : {"101E", "102E", "105E", "201E", "202E"}) check(command, one, 1);
    }
    check("fetchfile", "000I", 0);
    check("pushfile", "000I", 0);
    check("runremote", "000I", 1);
    for (const char *one : {"001I", "002I", "401I"}) check("runremote", one, 1);
    for (int n = 500; n <= 509; ++n) {
        std::snprintf(id, sizeof id, "%03dE", n);
        check("runremote", id, 0);
    }
    for (const char *command : {"assigndiag", "showdiag"}) {
        for (int n : {1, 10, 15, 38, 40, 41, 45, 46, 99, 100, 103, 106, 111, 112, 123, 124, 125, 128, 233}) {
            std::snprintf(id, sizeof id, "%03dE", n);
            check(command, id, 0);
        }
        for (const char *one : {"042E", "043E", "044E", "049E", "101E", "102E", "241E", "242E", "244E", "251E", "252E"})
            check(command, one, 1);
        check(command, "232E", 2);
        check(command, "243E", 2);
        check(command, "245W", 0);
        check(command, "246W", 0);
    }
    check("assigndiag", "000I", 0);
    check("showdiag", "000I", 3);
    for (const char *common : {"013E", "014E", "098E", "100E", "250I", "504W"})
        EXPECT_TRUE(renderMessage(common, {}, "qvxctlErr.xml").found);
    EXPECT_TRUE(renderMessage("102E", {"6.2.3"}, "qvxctlErr.xml").found);
    for (const char *two : {"097E", "099E", "220E"}) EXPECT_TRUE(renderMessage(two, {"k", " "}, "qvxctlErr.xml").found);
    // Unused parameters are still passed, as blanks, because the message is looked up with all
    // five.
    EXPECT_TRUE(renderMessage("106E", {"k", "1", "2", " ", " "}, "qvxctlErr.xml").found);
    EXPECT_TRUE(renderMessage("251E", {"a, b", "k", " "}, "qvxctlErr.xml").found);
    EXPECT_TRUE(renderMessage("252I", {"a, b", "k", " "}, "qvxctlErr.xml").found);
    // The group tables' labels and the removal prompt, shown as their texts alone.
    for (const char *label : {"004U", "016U", "022U", "024U", "025U", "036U", "037U"}) {
        Rendered r = renderMessage(label, {}, "ycxgroupsUsg.xml");
        EXPECT_TRUE(r.found) << label;
        EXPECT_EQ(r.line, r.text) << label;
    }
    // This line is always reached, since the checks above are EXPECTs and do not leave the test.
    unsetenv("QVXCTL_MSG_DIR");
}

// Frees what parseSoapResponseIntoArray handed out.
void freeYcxValues(char **values, int count) {
    // The texts go before the array, which holds the pointers to them. With count 0 and a null
    // array nothing happens, as free() accepts NULL.
    for (int i = 0; i < count; ++i) std::free(values[i]);
    std::free(values);
}

const char kYcxEnvelopeHead[] = "<?xml version=\"1.0\" encoding=\"UTF-8\"?><SOAP-ENV:Envelope "
                                "xmlns:SOAP-ENV=\"http://schemas.xmlsoap.org/soap/envelope/\"><SOAP-ENV:Body>";
const char kYcxEnvelopeTail[] = "</SOAP-ENV:Body></SOAP-ENV:Envelope>";

// Results: 0 for a table, 1 for an answer without one or not well-formed, 2 for a row with the
// wrong number of columns, 3 for bad arguments. Row r, column c is at r * columns + c: in the
// first case "UX" is row 1, column 0 of 2, so index 2. An empty element keeps its place as "", and
// an element nested in a column adds its text to that column, not a new one.
TEST(YcxResponse, SplitsTablesRowMajor) {
    const struct {
        std::string answer;
        int columns;
        int result;
        std::vector<std::string> values;
    } cases[] = {
        {std::string(kYcxEnvelopeHead) +
             "<TABLE><ROW><PRODUCT>LZ</PRODUCT><VERSION>06.23.00</VERSION></ROW>"
             "<ROW><PRODUCT>UX</PRODUCT><VERSION></VERSION></ROW></TABLE>" +
             kYcxEnvelopeTail,
         2,
         0,
         {"LZ", "06.23.00", "UX", ""}},
        {"<TABLE>\n <ROW>\n  <NODE>a&amp;b &lt;c&gt; &apos;d&apos;</NODE>\n </ROW>\n</TABLE>", 1, 0, {"a&b <c> 'd'"}},
        {"<TABLE><ROW><V><![CDATA[x]]>y<![CDATA[<&]]></V></ROW></TABLE>", 1, 0, {"xy<&"}},
        {"<TABLE><ROW><V>caf\xC3\xA9 @</V></ROW></TABLE>", 1, 0, {"caf\xC3\xA9 @"}},
        {"<TABLE><ROW><HOSTADDR><NM>ip.pipe:#1.2.3.4</NM></HOSTADDR></ROW></TABLE>", 1, 0, {"ip.pipe:#1.2.3.4"}},
        {std::string(kYcxEnvelopeHead) + "<TABLE></TABLE>" + kYcxEnvelopeTail, 3, 0, {}},
        {"<TABLE/>", 1, 0, {}},
        {"<REQSTATUS dt=\"number\">0</REQSTATUS>", 1, 1, {}},
        {std::string(kYcxEnvelopeHead) + "<SOAP-ENV:Fault><faultstring>no such table</faultstring></SOAP-ENV:Fault>" +
             kYcxEnvelopeTail,
         1,
         1,
         {}},
        {"<TABLE><ROW><A>1</A></ROW>", 1, 1, {}},
        {"<TABLE><ROW><A>1</B></ROW></TABLE>", 1, 1, {}},
        {"", 1, 1, {}},
        {"<TABLE><ROW><A>1</A><B>2</B></ROW></TABLE>", 1, 2, {}},
        {"<TABLE><ROW><A>1</A></ROW><ROW><A>1</A><B>2</B></ROW></TABLE>", 2, 2, {}},
        {"<TABLE><ROW><A>1</A></ROW></TABLE>", 0, 3, {}},
    };
    for (const auto &c : cases) {
        int rows = -1;
        // Deliberately not NULL, as rows is deliberately not 0: a failing call must set both
        // itself, and one that leaves them alone is noticed.
        char **values = reinterpret_cast<char **>(1);
        ASSERT_EQ(parseSoapResponseIntoArray(c.answer.c_str(), &rows, c.columns, &values), c.result) << c.answer;
        if (c.result != 0) {
            EXPECT_EQ(rows, 0);
            EXPECT_EQ(values, nullptr);
            continue;
        }
        // Guards the loop below, which indexes values by the expected size.
        ASSERT_EQ(static_cast<size_t>(rows) * static_cast<size_t>(c.columns), c.values.size()) << c.answer;
        for (size_t i = 0; i < c.values.size(); ++i) EXPECT_EQ(values[i], c.values[i]) << c.answer;
        // An empty table succeeds with a null array, so callers must not take NULL for a failure.
        if (c.values.empty()) {
            EXPECT_EQ(values, nullptr);
        }
        freeYcxValues(values, rows * c.columns);
    }
    int rows = 0;
    char **values = nullptr;
    // A null answer is a bad argument, 3, while the empty text in the table above is an answer
    // without a TABLE, 1.
    EXPECT_EQ(parseSoapResponseIntoArray(nullptr, &rows, 1, &values), 3);
}

TEST(YcxText, ConvertsToUtf8AndEscapesXml) {
    char *utf8 = convertToUTF8("caf\xC3\xA9 & <x>");
    ASSERT_NE(utf8, nullptr);
    EXPECT_STREQ(utf8, "caf\xC3\xA9 & <x>");
    delete[] utf8;
    EXPECT_EQ(convertToUTF8(nullptr), nullptr);
    // Quotes stay as they are, so the result suits the text of an element but not a quoted
    // attribute value.
    EXPECT_EQ(xmlEscape("a&b<c>d'\"e"), "a&amp;b&lt;c&gt;d'\"e");
}

// The keyword names the shared object to load and the function in it, so path characters and dots
// must not pass. The two long names mark the limit: 64 characters are accepted, 65 are not.
TEST(YcxNames, TakesLowerCaseLettersAndDigitsOnly) {
    for (const char *good : {"fetchfile", "runremote", "a", "x1", "123",
                             "abcdefghijklmnopqrstuvwxyzabcdefghijklmnopqrstuvwxyzabcdefghijkl"})
        EXPECT_TRUE(validKeyword(good)) << good;
    for (const char *bad :
         {"", "FetchFile", "fetch-file", "fetch_file", "../fetchfile", "a/b", "fetch file", ".", "libdemo.so",
          "caf\xC3\xA9", "abcdefghijklmnopqrstuvwxyzabcdefghijklmnopqrstuvwxyzabcdefghijklm"})
        EXPECT_FALSE(validKeyword(bad)) << bad;
}

// The prefix comes back in lower case, slashes at the end are dropped, and an https URL without a
// port gets 443. Ports run from 1 to 65535. An IPv6 host keeps its brackets, so host, ":" and port
// can be joined again. A path or a user name in the URL is refused.
TEST(YcxUrl, SplitsPrefixHostAndPort) {
    const struct {
        const char *url;
        bool ok;
        const char *prefix, *host, *port;
    } cases[] = {
        {"https://127.0.0.1:8443", true, "https://", "127.0.0.1", "8443"},
        {"HTTPS://localhost:1/", true, "https://", "localhost", "1"},
        {"https://[::1]:65535", true, "https://", "[::1]", "65535"},
        {"https://hub.example", true, "https://", "hub.example", "443"},
        {"http://hub:80///", true, "http://", "hub", "80"},
        {"ftp://hub:21", false, "", "", ""},
        {"127.0.0.1:8443", false, "", "", ""},
        {"https://:8443", false, "", "", ""},
        {"https://hub:0", false, "", "", ""},
        {"https://hub:65536", false, "", "", ""},
        {"https://hub:12a", false, "", "", ""},
        {"https://hub:8443/hbx/soap", false, "", "", ""},
        {"https://user@hub:8443", false, "", "", ""},
        {"https://[::1", false, "", "", ""},
    };
    for (const auto &c : cases) {
        Session s;
        std::string error;
        ASSERT_EQ(parseUrl(c.url, s, error), c.ok) << c.url << ": " << error;
        if (!c.ok) {
            EXPECT_FALSE(error.empty());
            continue;
        }
        EXPECT_EQ(s.prefix, c.prefix);
        EXPECT_EQ(s.host, c.host);
        EXPECT_EQ(s.port, c.port);
    }
}

// Gives each test its own QVXCTL_HOME, and calls resetSession after each change of that variable.
class YcxSessionFile : public ::testing::Test {
protected:
    void SetUp() override {
        // Only the parent folder exists at this point. The "qvx" folder is left for writeSession
        // to create, so that its mode can be checked.
        home_ = ycxtest::tempDir("home") + "/qvx";
        setenv("QVXCTL_HOME", home_.c_str(), 1);
        resetSession();
    }
    void TearDown() override {
        std::string error;
        // Needs QVXCTL_HOME still set to find the file. The order then runs from the inside out,
        // file, home, parent, as each rmdir needs an empty folder.
        removeSession(error);
        rmdir(home_.c_str());
        rmdir(home_.substr(0, home_.rfind('/')).c_str());
        unsetenv("QVXCTL_HOME");
        resetSession();
    }
    // A complete session in which only the expiry varies, so a test decides by that one value
    // whether the login is live.
    static Session sample(long long expires) {
        Session s;
        s.prefix = "https://";
        s.host = "127.0.0.1";
        s.port = "8443";
        s.user = "alice";
        s.token = std::string(43, 'T');
        s.expires = expires;
        s.hubs = "tls:#127.0.0.1[1918];tls:#127.0.0.1[1919]";
        return s;
    }
    std::string home_;
};

TEST_F(YcxSessionFile, IsWrittenOwnerOnlyAndReadBack) {
    // Ten minutes ahead, far longer than the test runs, so the token cannot expire between writing
    // and checking.
    long long later = static_cast<long long>(std::time(nullptr)) + 600;
    std::string error;
    EXPECT_EQ(getUserAuthorization(), 0);
    EXPECT_EQ(getZv_hbxhosts(), nullptr);
    ASSERT_TRUE(writeSession(sample(later), error)) << error;
    struct stat st {};
    ASSERT_EQ(stat(home_.c_str(), &st), 0);
    // The mask leaves just the permission bits; st_mode also holds the file type.
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    ASSERT_EQ(stat(sessionPath().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    // Pins the file format: a first line with its version, then one NAME=value line per field in
    // this order.
    EXPECT_EQ(
        ycxtest::slurp(sessionPath()),
        "QVXCTL_SESSION 1\nPREFIX=https://\nHOST=127.0.0.1\nPORT=8443\nUSER=alice\nTOKEN=" + std::string(43, 'T') +
            "\nEXPIRES=" + std::to_string(later) + "\nHUBS=tls:#127.0.0.1[1918];tls:#127.0.0.1[1919]\n");
    Session back;
    ASSERT_TRUE(readSession(back, error)) << error;
    EXPECT_EQ(back.host, "127.0.0.1");
    EXPECT_EQ(back.token, std::string(43, 'T'));
    EXPECT_EQ(back.expires, later);
    EXPECT_EQ(getUserAuthorization(), 1);
    ASSERT_NE(getZv_hbxhosts(), nullptr);
    EXPECT_STREQ(getZv_hbxhosts(), "tls:#127.0.0.1[1918];tls:#127.0.0.1[1919]");
    // An expired token is no login; its hub list stays readable.
    ASSERT_TRUE(writeSession(sample(static_cast<long long>(std::time(nullptr)) - 1), error));
    // There is no resetSession before this call, so writing the new session must by itself change
    // the answer from 1 to 0.
    EXPECT_EQ(getUserAuthorization(), 0);
    // Line breaks in a value are refused, the file kept.
    Session broken = sample(later);
    // Written as it is, this value would put a second TOKEN line into the file.
    broken.hubs = "a\nTOKEN=x";
    EXPECT_FALSE(writeSession(broken, error));
    // The file on disk is still the expired one, and reading it succeeds: readSession does not
    // judge the expiry, getUserAuthorization does.
    ASSERT_TRUE(readSession(back, error));
    EXPECT_EQ(back.token, std::string(43, 'T'));
}

TEST_F(YcxSessionFile, RefusesFilesOthersCouldReadOrPlant) {
    long long later = static_cast<long long>(std::time(nullptr)) + 600;
    std::string error;
    ASSERT_TRUE(writeSession(sample(later), error)) << error;
    std::string text = ycxtest::slurp(sessionPath());
    Session back;
    // Adds read permission for the group and leaves the content alone, so the mode is the only
    // reason to refuse.
    ASSERT_EQ(chmod(sessionPath().c_str(), 0640), 0);
    EXPECT_FALSE(readSession(back, error));
    resetSession();
    EXPECT_EQ(getUserAuthorization(), 0);
    // A link to a file of good mode.
    std::string target = home_ + "/elsewhere";
    // The target holds a valid session with mode 0600, which leaves the link itself as the only
    // thing to refuse.
    ycxtest::spill(target, text);
    chmod(target.c_str(), 0600);
    // symlink() fails when the name exists, so the real file has to go first.
    unlink(sessionPath().c_str());
    ASSERT_EQ(symlink(target.c_str(), sessionPath().c_str()), 0);
    EXPECT_FALSE(readSession(back, error));
    // Anything left in the folder would make the rmdir in TearDown fail. The second unlink removes
    // the link itself, which by then points nowhere.
    unlink(target.c_str());
    unlink(sessionPath().c_str());
    // A field missing, an expiry that is no number, another file altogether.
    for (const std::string &bad : {text.substr(0, text.find("HUBS=")), std::string("QVXCTL_SESSION 1\nEXPIRES=soon\n"),
                                   std::string("PREFIX=https://\nHOST=h\n")}) {
        // Opened by hand to create the file with mode 0600; with wider permissions the mode could
        // cause the refusal and the content would go untested.
        int fd = open(sessionPath().c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(write(fd, bad.data(), bad.size()), static_cast<ssize_t>(bad.size()));
        close(fd);
        EXPECT_FALSE(readSession(back, error)) << bad;
    }
    ASSERT_TRUE(removeSession(error));
    EXPECT_FALSE(readSession(back, error));
    EXPECT_TRUE(removeSession(error)); // none left: still done
}

} // namespace
} // namespace ycx
