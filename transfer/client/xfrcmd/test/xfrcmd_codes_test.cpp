// The request library in process: the checks of XFR_Request that need no hub, the escaping of
// the values it places into requests, the tag reader and the answer readers over canned
// answers, and the statuses of the SOAP library turned into request codes.
#include "xfrcmd_peer_helper.h"

#include "xfr_status.h"
#include "yss.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace xfrcmdcodes {

using namespace xfrcmdtest;

// Calls XFR_Request, validateCCB and the library's helpers directly and compares their return
// codes and output with tables of cases. SetUp puts the two hub variables back to a known state
// before each fixture test, because the environment test changes them and they belong to the whole
// process. The request tests are built to be refused before a query, so the exact code shows which
// check stopped them. The last test stands outside the fixture and inspects the built shared
// library with nm.
class XfrcmdCodes : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Set but empty is enough to pass the environment check, so tests get on to the later
        // checks.
        setenv("ZV_HBXLIST", "", 1);
        unsetenv("XFR_HBXHOST");
    }
    // No check here reaches the hub: the blocks name a port nobody listens on, so a request
    // that sent a query would end with 28.
};

TEST_F(XfrcmdCodes, TheEnvironmentNeedsAHubListOrHost)
{
    _xfr_requeststructexec b = execBlock(XFR_REQ_EXECUTE, "agent1", "ls");
    // This length is refused with 3, but only after the environment check. So 11 below means
    // neither variable was set, and 3 means the environment passed.
    b.common.length = 576;
    unsetenv("ZV_HBXLIST");
    EXPECT_EQ(XFR_Request(&b.common), 11u);
    setenv("XFR_HBXHOST", "", 1);
    EXPECT_EQ(XFR_Request(&b.common), 3u) << "a set but empty XFR_HBXHOST counts";
    unsetenv("XFR_HBXHOST");
    // XFR_HBXHOST has just been unset again, so this shows that the list alone is enough.
    setenv("ZV_HBXLIST", "", 1);
    EXPECT_EQ(XFR_Request(&b.common), 3u) << "a set but empty ZV_HBXLIST counts";
    EXPECT_EQ(XFR_Request(nullptr), 12u);
}

TEST_F(XfrcmdCodes, CommonChecksComeInTheirOrderBeforeAnyQuery)
{
    const std::string s49(49, 'u'), s50(50, 'u'), s64(64, 'r'), s65(65, 'r'), s128(128, 'p'), s129(129, 'p');
    const std::string m32(32, 'm'), m33(33, 'm');
    struct Case {
        const char *what;
        // A plain function pointer, so the lambdas cannot capture; they reach the long strings
        // through the second argument.
        void (*edit)(_xfr_requeststructtransfer &, const void *);
        uint32_t rc;
    };
    // Each case edits a fetch block that is valid up to its MSN; the strings live in ctx.
    struct Ctx {
        // Holds references, so the strings above must outlive ctx and each block whose pointers
        // are taken from it.
        const std::string &s49, &s50, &s64, &s65, &s128, &s129, &m32, &m33;
    } ctx{s49, s50, s64, s65, s128, s129, m32, m33};
    // Limits are tested from both sides. A user of 50 gives 31, while one of 49 passes and the
    // missing URL behind it gives 26. Cases with two faults fix the order: a wrong length wins
    // over a null user, and a null user is let through to the run-as check, which gives 8.
    const Case cases[] = {
        {"length 576, null user", [](auto &b, const void *) { b.common.length = 576, b.common.userID = nullptr; }, 3},
        {"null user, bad run-as", [](auto &b, const void *) { b.common.userID = nullptr, b.common.runAsUser = "x"; }, 8},
        {"empty user", [](auto &b, const void *) { b.common.userID = ""; }, 8},
        {"user of 50", [](auto &b, const void *c) { b.common.userID = static_cast<const Ctx *>(c)->s50.c_str(); }, 31},
        {"user of 49, no URL",
         [](auto &b, const void *c) { b.common.userID = static_cast<const Ctx *>(c)->s49.c_str(), b.common.soapURL = nullptr; },
         26},
        {"password of 50", [](auto &b, const void *c) { b.common.password = static_cast<const Ctx *>(c)->s50.c_str(); }, 30},
        {"empty URL", [](auto &b, const void *) { b.common.soapURL = ""; }, 26},
        {"run-as password alone", [](auto &b, const void *) { b.common.runAsPassword = "pw"; }, 8},
        {"run-as user alone", [](auto &b, const void *) { b.common.runAsUser = "root"; }, 9},
        {"run-as user of 65",
         [](auto &b, const void *c) { b.common.runAsUser = static_cast<const Ctx *>(c)->s65.c_str(), b.common.runAsPassword = "p"; },
         33},
        {"run-as password of 129",
         [](auto &b, const void *c) { b.common.runAsUser = "u", b.common.runAsPassword = static_cast<const Ctx *>(c)->s129.c_str(); },
         34},
        {"run-as of 64 and 128, empty MSN",
         [](auto &b, const void *c) {
             auto *x = static_cast<const Ctx *>(c);
             // Both run-as values sit exactly at their limits, so code 4 for the empty MSN proves
             // that they were accepted.
             b.common.runAsUser = x->s64.c_str(), b.common.runAsPassword = x->s128.c_str(), b.common.MSN = "";
         },
         4},
        {"null MSN", [](auto &b, const void *) { b.common.MSN = nullptr; }, 4},
        {"MSN of 33", [](auto &b, const void *c) { b.common.MSN = static_cast<const Ctx *>(c)->m33.c_str(); }, 4},
    };
    for (const Case &c : cases) {
        // A fresh block for each case, because edits would otherwise add up and the request itself
        // can write into the block.
        _xfr_requeststructtransfer b = transferBlock(XFR_REQ_FETCH, "agent1", "/a", "/b");
        c.edit(b, &ctx);
        EXPECT_EQ(XFR_Request(&b.common), c.rc) << c.what;
    }

    _xfr_requeststructtransfer b = transferBlock(XFR_REQ_FETCH, "", "/a", "/b");
    // The request replaces a null password in the caller's own block, and does so even though it
    // ends with 4 for the empty MSN.
    b.common.password = nullptr;
    EXPECT_EQ(XFR_Request(&b.common), 4u);
    ASSERT_NE(b.common.password, nullptr) << "a null password becomes an empty text";
    EXPECT_STREQ(b.common.password, "");
}

TEST_F(XfrcmdCodes, AnExecuteActionIsCheckedForItsFormAndAPlainOneNeedsNoQuery)
{
    _xfr_requeststructexec b = execBlock(XFR_REQ_ACTION, "agent1", "ls");
    // The transfer length on an execute block gives 3; with the right length, the unsupported
    // version gives 2.
    b.common.length = XFR_CCB_TRANSFER_LENGTH;
    EXPECT_EQ(validateCCB(&b.common), 3u);
    b.common.length = XFR_CCB_EXEC_LENGTH;
    b.common.version = 2;
    EXPECT_EQ(validateCCB(&b.common), 2u);
    b.common.version = 1;
    // Nonzero values are planted so that the zeros expected below prove that validateCCB resets
    // these fields.
    b.commandStatus = b.SQL1_status = 7;
    b.executePerformed = 1;
    EXPECT_EQ(validateCCB(&b.common), 0u);
    EXPECT_EQ(b.executeActionStatus, 1) << "plain";
    EXPECT_EQ(b.common.requestType, XFR_REQ_ACTION);
    EXPECT_EQ(b.commandStatus, 0);
    EXPECT_EQ(b.SQL1_status, 0);
    EXPECT_EQ(b.executePerformed, 0);
    // A plain action's command and MSN are checked when it runs.
    b.common.MSN = "";
    EXPECT_EQ(validateCCB(&b.common), 0u);
}

TEST_F(XfrcmdCodes, CommandsAreQuotedAsTheirQuotesAllow)
{
    struct Case {
        std::string command;
        size_t n;
        uint32_t rc;
        // The quote character chosen to enclose the command; the text itself comes back without
        // it.
        char quote;
        std::string text;
    };
    // Has both kinds of quote, so its two double quotes must be doubled: 2047 characters grow to
    // 2049, one over the limit of 2048, and the result is 21.
    const std::string dq2sq1 = "\"" + std::string(2043, 'a') + "\"'" + "b"; // 2047 characters
    // Without double quotes the text stays as it is and is enclosed in double quotes. With double
    // quotes it is enclosed in single quotes, unless it also holds a single quote or a closing
    // brace; then double quotes enclose it and the inner ones are doubled. The limit applies to
    // the escaped text: the last case fits its 256 because nothing is doubled.
    const Case cases[] = {
        {"ls -l /tmp", 2048, 0, '"', "ls -l /tmp"},
        {"echo 'a b'", 2048, 0, '"', "echo 'a b'"},
        {"echo \"a b\"", 2048, 0, '\'', "echo \"a b\""},
        {"echo \"a\" } x", 2048, 0, '"', "echo \"\"a\"\" } x"},
        {"echo \"it's\"", 2048, 0, '"', "echo \"\"it's\"\""},
        {"awk '{print $1}'", 2048, 0, '"', "awk '{print $1}'"},
        {"", 2048, 0, '"', ""},
        {std::string(2048, 'x'), 2048, 0, '"', std::string(2048, 'x')},
        {std::string(2049, 'x'), 2048, 21, 0, ""},
        {dq2sq1, 2048, 21, 0, ""},
        {std::string(257, 'x'), 256, 21, 0, ""},
        {"\"" + std::string(254, 'x') + "\"", 256, 0, '\'', "\"" + std::string(254, 'x') + "\""},
    };
    for (const Case &c : cases) {
        // One byte more than the limit passed on, for the terminator.
        std::string dest(c.n + 1, '\0');
        char quote = 0;
        ASSERT_EQ(escapeCommand(c.command.c_str(), dest.data(), c.n, &quote), c.rc) << c.command.substr(0, 40);
        // After a refusal neither the text nor the quote character is compared.
        if (c.rc != 0) continue;
        EXPECT_EQ(quote, c.quote) << c.command.substr(0, 40);
        EXPECT_EQ(std::string(dest.c_str()), c.text);
    }
    char dest[8], quote = 0;
    EXPECT_EQ(escapeCommand(nullptr, dest, 7, &quote), 15u);
}

TEST_F(XfrcmdCodes, ValuesAreEscapedForXmlCdataAndSql)
{
    struct Case {
        const char *in, *xml, *cdata, *literal;
    };
    // XML text escapes the ampersand and both angle brackets but leaves quotes alone. CDATA cannot
    // contain its own end mark, so the mark is split over two sections, after the brackets and
    // before the angle bracket. An SQL literal doubles single quotes: two of them become four, six
    // with the enclosing pair.
    const Case cases[] = {
        {"plain", "plain", "<![CDATA[plain]]>", "'plain'"},
        {"a&b<c>d", "a&amp;b&lt;c&gt;d", "<![CDATA[a&b<c>d]]>", "'a&b<c>d'"},
        {"it's \"q\"", "it's \"q\"", "<![CDATA[it's \"q\"]]>", "'it''s \"q\"'"},
        {"x]]>y", "x]]&gt;y", "<![CDATA[x]]]]><![CDATA[>y]]>", "'x]]>y'"},
        {"]]>]]>", "]]&gt;]]&gt;", "<![CDATA[]]]]><![CDATA[>]]]]><![CDATA[>]]>", "']]>]]>'"},
        {"''", "''", "<![CDATA['']]>", "''''''"},
        {"&apos;", "&amp;apos;", "<![CDATA[&apos;]]>", "'&apos;'"},
        {"", "", "<![CDATA[]]>", "''"},
    };
    for (const Case &c : cases) {
        xfrcmd_buf b;
        xfrcmd_buf_init(&b);
        xfrcmd_buf_add_xml(&b, c.in);
        // Adding an empty string may leave the buffer without any text, so its length is checked
        // first. The other two forms write at least their delimiters.
        EXPECT_STREQ(b.len ? b.text : "", c.xml) << c.in;
        // Rewinds the buffer for the next form; its storage is released once, at the end of the
        // case.
        b.len = 0;
        xfrcmd_buf_add_cdata(&b, c.in);
        EXPECT_STREQ(b.text, c.cdata) << c.in;
        b.len = 0;
        xfrcmd_buf_add_literal(&b, c.in);
        EXPECT_STREQ(b.text, c.literal) << c.in;
        xfrcmd_buf_free(&b);
    }
    // The request texts: user id and password as XML text; the SQL as text or in CDATA.
    _xfr_requeststruct c{};
    c.userID = "a&<b>";
    c.password = "p]]>&";
    xfrcmd_buf b;
    xfrcmd_buf_init(&b);
    // The last argument picks the form: 0 gives the SQL as XML text, 1 gives it in CDATA and wraps
    // the whole in a request element. User and password are escaped as XML text in both.
    xfrcmd_build_zvget(&b, &c, "SELECT 1 WHERE A < 'x&y'", 0);
    EXPECT_STREQ(b.text, "<ZV_Get><userid>a&amp;&lt;b&gt;</userid><password>p]]&gt;&amp;</password>"
                         "<table>JQSRV.UTCTIME</table><sql>SELECT 1 WHERE A &lt; 'x&amp;y'</sql></ZV_Get>");
    b.len = 0;
    xfrcmd_build_zvget(&b, &c, "SELECT ']]>'", 1);
    EXPECT_STREQ(b.text, "<request><ZV_Get><userid>a&amp;&lt;b&gt;</userid><password>p]]&gt;&amp;</password>"
                         "<table>JQSRV.UTCTIME</table><sql><![CDATA[SELECT ']]]]><![CDATA[>']]></sql></ZV_Get></request>");
    xfrcmd_buf_free(&b);
}

TEST_F(XfrcmdCodes, TheTagReaderTakesTheFirstValueDecodedAndCutToItsWidth)
{
    struct Case {
        const char *response;
        size_t size;
        uint32_t rc;
        const char *value;
    };
    // Code 27 means there is no opening tag, or no closing tag after it; a closing tag that comes
    // earlier does not count. References that are unknown, unfinished or beyond the last Unicode
    // code point stay as they were written, while 0xe9 becomes two UTF-8 bytes. The size includes
    // the terminator and counts decoded characters, so size 4 keeps three characters, the decoded
    // ampersand among them.
    const Case cases[] = {
        {"<ROW><NODE>HUB</NODE></ROW>", 33, 0, "HUB"},
        {"<NODE>first</NODE><NODE>second</NODE>", 33, 0, "first"},
        {"<NODE></NODE>", 33, 0, ""},
        {"<ROW></ROW>", 33, 27, ""},
        {"<NODE>no end", 33, 27, ""},
        {"</NODE><NODE>x", 33, 27, ""},
        {"<NODE>a&amp;b&lt;c&gt;&quot;&apos;</NODE>", 33, 0, "a&b<c>\"'"},
        {"<NODE>&#65;&#x42;&#xe9;</NODE>", 33, 0, "AB\xc3\xa9"},
        {"<NODE>&bogus; &amp &#; &#x110000;</NODE>", 64, 0, "&bogus; &amp &#; &#x110000;"},
        {"<NODE>0123456789</NODE>", 5, 0, "0123"},
        {"<NODE>ab&amp;cd</NODE>", 4, 0, "ab&"},
    };
    for (const Case &c : cases) {
        std::string dest(c.size, '\0');
        EXPECT_EQ(setValue(c.response, "<NODE>", "</NODE>", dest.data(), c.size), c.rc) << c.response;
        if (c.rc == 0) {
            EXPECT_EQ(std::string(dest.c_str()), c.value) << c.response;
        }
    }
    EXPECT_EQ(checkForRow("<TABLE><ROW><A>1</A></ROW></TABLE>"), 0u);
    EXPECT_EQ(checkForRow("<TABLE></TABLE>"), XFR_ERR_SQL_NO_ROWS);
    // A fault wins even though the same text also has a row tag.
    EXPECT_EQ(checkForRow("<Fault><faultstring>x</faultstring></Fault><ROW>"), 38u);
}

TEST_F(XfrcmdCodes, RemoteCommandAnswersGiveTheirCodes)
{
    const std::string big(800, 'f');
    struct Case {
        std::string response;
        // Whether a response file is asked for; if not, the parser gets a null pointer and a
        // missing RESPFILE is no error.
        bool file;
        uint32_t rc;
        int32_t command, request;
        std::string respfile;
    };
    auto row = [](const std::string &cols) { return "<TABLE><ROW>" + cols + "</ROW></TABLE>"; };
    const std::string ok0 = "<REQSTATUS dt=\"number\">0</REQSTATUS>";
    // A missing tag gives 36, and an empty or non-numeric value gives 37. REQSTATUS counts as
    // missing without its dt attribute. A nonzero REQSTATUS gives 10 and is handed back, with the
    // command result left at 0: 556728334 is 0x212F000E. Long values are cut and not refused, so
    // 12345 reads as 1234 and a file name of 800 characters keeps 768.
    const Case cases[] = {
        {row(ok0 + "<RESULT>1</RESULT><RESPFILE>/tmp/r</RESPFILE>"), true, 0, 1, 0, "/tmp/r"},
        {row(ok0 + "<RESULT>-1</RESULT>"), false, 0, -1, 0, ""},
        {row("<REQSTATUS dt=\"number\">3</REQSTATUS><RESULT>1</RESULT>"), false, 10, 0, 3, ""},
        {row("<REQSTATUS dt=\"number\">556728334</REQSTATUS><RESULT>0</RESULT>"), false, 10, 0, 0x212F000E, ""},
        {row("<REQSTATUS>0</REQSTATUS><RESULT>0</RESULT>"), false, 36, 0, 0, ""},
        {row("<REQSTATUS dt=\"number\"></REQSTATUS><RESULT>0</RESULT>"), false, 37, 0, 0, ""},
        {row("<REQSTATUS dt=\"number\">zero</REQSTATUS><RESULT>0</RESULT>"), false, 37, 0, 0, ""},
        {row(ok0), false, 36, 0, 0, ""},
        {row(ok0 + "<RESULT></RESULT>"), false, 37, 0, 0, ""},
        {row(ok0 + "<RESULT>12345</RESULT>"), false, 0, 1234, 0, ""},
        {row(ok0 + "<RESULT>0</RESULT>"), true, 36, 0, 0, ""},
        {row(ok0 + "<RESULT>0</RESULT><RESPFILE></RESPFILE>"), true, 37, 0, 0, ""},
        {row(ok0 + "<RESULT>0</RESULT><RESPFILE>/a&amp;b</RESPFILE>"), true, 0, 0, 0, "/a&b"},
        {row(ok0 + "<RESULT>0</RESULT><RESPFILE>" + big + "</RESPFILE>"), true, 0, 0, 0, std::string(768, 'f')},
        {"<TABLE></TABLE>", false, XFR_ERR_SQL_NO_ROWS, 0, 0, ""},
        {"<SOAP-ENV:Fault><faultstring>no</faultstring></SOAP-ENV:Fault>", false, 38, 0, 0, ""},
    };
    for (const Case &c : cases) {
        char *response = strdup(c.response.c_str());
        // Starts at 99 so that an expected 0 shows the parser sets both results even when it
        // fails.
        int32_t command = 99, request = 99;
        // Filled with a visible character, so a missing terminator would show up in the
        // comparison.
        std::string file(XFR_RESOLVED_PATH_SIZE, 'z');
        EXPECT_EQ(parseExecuteResult(response, &command, &request, c.file ? file.data() : nullptr), c.rc)
            << c.response.substr(0, 80);
        EXPECT_EQ(command, c.command) << c.response.substr(0, 80);
        EXPECT_EQ(request, c.request) << c.response.substr(0, 80);
        if (c.file && c.rc == 0) {
            EXPECT_EQ(std::string(file.c_str()), c.respfile);
        }
    }
}

TEST_F(XfrcmdCodes, OptionsMapOntoTheRemoteCommandsOptions)
{
    // Each mapped bit is translated on its own and the results are combined: 0x6701 gives 0x40,
    // 0x20, 4, 2 and 1, which is 0x67. The bits 0x0001, 0x0002 and 0x0800 add nothing. 0x8000
    // overrides the rest, so even 0xFFFF gives just 16.
    const std::pair<uint32_t, uint32_t> cases[] = {
        {0, 0},           {0x0001, 0},      {0x0100, 1},     {0x0200, 2},     {0x0400, 4},
        {0x1000, 8},      {0x2000, 0x20},   {0x4000, 0x40},  {0x0800, 0},     {0x0002, 0},
        {0x7F03, 0x6F},   {0x8000, 16},     {0x8100, 16},    {0xFFFF, 16},    {0x6701, 0x67},
    };
    for (auto [in, out] : cases) EXPECT_EQ(xfrcmd_exec_options(in), out) << std::hex << in;
}

TEST_F(XfrcmdCodes, SoapStatusesBecomeRequestCodes)
{
    // Refused connections, TLS errors and host errors become 28; other nonzero statuses here,
    // unknown ones included, become 27. The raw values show that the choice rests on certain bits
    // and not on whole constants.
    const std::pair<uint32_t, uint32_t> cases[] = {
        {0, 0},
        {YSS1_STC_TIMEOUT, 27},
        {YSS1_STC_REFUSED, 28},
        {YSS1_STC_TLS, 28},
        {YSS1_STC_HOST, 28},
        {YSS1_STC_FAILED, 27},
        {YSS1_STC_NO_STORAGE, 27},
        {0x0C4C804Eu, 28},  // only the bits that decide
        {0x7C4C7F4Eu, 27},  // 0x8000 missing
        {0x7C4C8036u, 27},
        {0x12345678u, 27},
    };
    for (auto [in, out] : cases) EXPECT_EQ(xfrcmd_soap_result(in), out) << std::hex << in;
}

TEST(XfrcmdLibrary, TheSharedLibraryExportsItsEntriesAndBindsTheClientsByVersion)
{
    // Returns the symbol names nm prints, one per line. It needs nm on the path and the library
    // already built; if nm cannot be started the text is empty and the expectations fail.
    auto symbols = [](const std::string &flags) {
        std::string cmd = "nm -D " + flags + " " + std::string(PROJECT_BINARY_DIR) + "/lib/libxfrcmd.so";
        std::string out;
        FILE *p = popen(cmd.c_str(), "r");
        char line[512];
        while (p && fgets(line, sizeof line, p)) {
            std::string l = line;
            // C library symbols and weak references depend on the toolchain, so they are left out.
            if (l.find("GLIBC") != std::string::npos || l.find(" w ") != std::string::npos) continue;
            // Takes what follows the last space, line end included, which is why the expected
            // names end in a newline.
            out += l.substr(l.rfind(' ') + 1);
        }
        if (p) pclose(p);
        return out;
    };
    // Compared as a whole, so an extra export fails the test just as a missing one does, and a new
    // entry has to be added here in nm's order.
    EXPECT_EQ(symbols("--defined-only"), "XFR_Request@@version_1.0\ndoExecuteAction@@version_1.0\n"
                                         "doExecuteRequest@@version_1.0\nisAgentXFRReady@@version_1.0\n"
                                         "isHubXFRReady@@version_1.0\nisThruNodeXFRReady@@version_1.0\n");
    std::string undefined = symbols("--undefined-only");
    // Only presence is checked here, so other undefined symbols do no harm. A reference carries
    // one @ before its version, where the default definitions above carry two.
    for (const char *name : {"FetchFileV3", "PushFileV3", "LocalFileValidV3", "AssignDiagRequest", "ShowDiagRequest"})
        EXPECT_NE(undefined.find(std::string(name) + "@version_1.0\n"), std::string::npos) << name << "\n" << undefined;
}

} // namespace xfrcmdcodes
