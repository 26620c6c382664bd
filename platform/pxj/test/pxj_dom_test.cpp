// Tests of the DOM tree over expat, judged against xmllint where it is installed.
#include "pxj_dom.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace {

using PXJ::DOMElement;
using PXJ::DOMParser;
using PXJ::String;

// Parses small XML documents, from strings or from files, and checks the resulting tree, the error
// message, or which files the parser opened. Each fixture test gets its own temporary directory,
// removed afterwards, where write() puts the documents that xmllint() or the parser then reads.
// The strace test starts this same binary again, passing a document's path through an environment
// variable to a disabled probe test, and then searches the log of opened files.
class PxjDom : public testing::Test {
protected:
    void SetUp() override {
        // mkdtemp writes the chosen name over the X's, so this has to be a writable array and not
        // a pointer to a literal.
        char tmpl[] = "/tmp/pxjdomXXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
    }
    void TearDown() override { std::system(("rm -rf '" + dir_ + "'").c_str()); }

    std::string write(const std::string &name, const std::string &text) {
        std::string path = dir_ + "/" + name;
        // The temporary stream is destroyed at the end of this statement, so the file is flushed
        // and closed before the path is returned.
        std::ofstream(path, std::ios::binary) << text;
        return path;
    }
    // xmllint's verdict: 1 well-formed, 0 refused, -1 no xmllint here.
    int xmllint(const std::string &path) {
        if (system("command -v xmllint >/dev/null 2>&1") != 0) return -1;
        std::string cmd = "xmllint --noout --nonet '" + path + "' >/dev/null 2>&1";
        // Any non-zero exit status counts as a refusal, not just a syntax error.
        return system(cmd.c_str()) == 0 ? 1 : 0;
    }
    std::string dir_;
};

TEST_F(PxjDom, MalformedDocumentsAreRefusedByBothParsers) {
    // In the last case each entity holds ten of the one before: a is 10 characters, b 100, and so
    // on to i at 10^9, so the parser has to stop the expansion itself.
    struct Case {
        const char *name;
        std::string text;
    } cases[] = {
        {"unclosed", "<a><b></a>"},
        {"crossed", "<a><b><c></b></c></a>"},
        {"two roots", "<a/><b/>"},
        {"undefined entity", "<a>&nothere;</a>"},
        {"control byte", std::string("<a>x\x01y</a>")},
        {"invalid utf8", std::string("<a>\xc3\x28</a>")},
        {"empty", ""},
        {"billion laughs",
         "<?xml version=\"1.0\"?><!DOCTYPE l [<!ENTITY a \"aaaaaaaaaa\">"
         "<!ENTITY b \"&a;&a;&a;&a;&a;&a;&a;&a;&a;&a;\"><!ENTITY c \"&b;&b;&b;&b;&b;&b;&b;&b;&b;&b;\">"
         "<!ENTITY d \"&c;&c;&c;&c;&c;&c;&c;&c;&c;&c;\"><!ENTITY e \"&d;&d;&d;&d;&d;&d;&d;&d;&d;&d;\">"
         "<!ENTITY f \"&e;&e;&e;&e;&e;&e;&e;&e;&e;&e;\"><!ENTITY g \"&f;&f;&f;&f;&f;&f;&f;&f;&f;&f;\">"
         "<!ENTITY h \"&g;&g;&g;&g;&g;&g;&g;&g;&g;&g;\"><!ENTITY i \"&h;&h;&h;&h;&h;&h;&h;&h;&h;&h;\">"
         "]><l>&i;</l>"},
    };
    for (const Case &c : cases) {
        DOMParser parser;
        EXPECT_FALSE(parser.parse(c.text)) << c.name;
        EXPECT_FALSE(parser.getErrorMessage().empty()) << c.name;
        // Elements opened before the error must not survive as a partial tree.
        EXPECT_EQ(parser.getDocumentElement(), nullptr) << c.name;
        std::string path = write("case.xml", c.text);
        int verdict = xmllint(path);
        // A verdict of -1 means there is nothing to compare with, so only the parser's own result
        // counts.
        if (verdict >= 0) {
            EXPECT_EQ(verdict, 0) << c.name << " is taken by xmllint";
        }
    }
}

TEST_F(PxjDom, AnExternalEntitysFileIsNeverOpened) {
    std::string secret = write("secret.txt", "SECRET");
    // A file the parser would have to open to expand the entity: make it unreadable to
    // nobody but also check the text never reaches the tree.
    std::string doc = "<?xml version=\"1.0\"?><!DOCTYPE a [<!ENTITY x SYSTEM \"file://" + secret +
                      "\">]><a>&x;</a>";
    DOMParser parser;
    // Refusing the document is as acceptable as taking it; the text is checked only when there is
    // a tree.
    if (parser.parse(doc)) {
        String text;
        parser.getDocumentElement()->getElementText(text);
        EXPECT_EQ(text.toUTF8().find("SECRET"), std::string::npos);
    }
    // An external DTD is not fetched either: the document still parses without it.
    DOMParser p2;
    EXPECT_TRUE(p2.parse("<!DOCTYPE a SYSTEM \"" + dir_ + "/missing.dtd\"><a>ok</a>")) << p2.getErrorMessage();
}

// Under strace: a parse of a document naming an external entity and an external DTD opens
// neither file.
TEST_F(PxjDom, NoFileNamedByTheDocumentIsOpened) {
    // Tracing a trivial command shows both that strace is installed and that this environment lets
    // it attach.
    if (system("strace -o /dev/null true >/dev/null 2>&1") != 0) GTEST_SKIP() << "strace cannot trace here";
    std::string secret = write("secret.txt", "SECRET");
    std::string dtd = write("ext.dtd", "<!ENTITY y 'from dtd'>");
    std::string doc = write("doc.xml", "<?xml version=\"1.0\"?><!DOCTYPE a SYSTEM \"" + dtd +
                                           "\" [<!ENTITY x SYSTEM \"" + secret + "\">]><a>&x;</a>");
    // readlink adds no terminator, so the last byte of the zeroed buffer is kept out of its reach.
    char self[4096] = {};
    ASSERT_GT(readlink("/proc/self/exe", self, sizeof self - 1), 0);
    std::string log = dir_ + "/strace.log";
    // Leak checking does not work under ptrace and would fail the child, so it is switched off
    // after whatever options the caller already set.
    const char *asan = getenv("ASAN_OPTIONS");
    std::string cmd = "ASAN_OPTIONS='" + std::string(asan ? asan : "") + ":detect_leaks=0' PXJ_DOM_PROBE='" + doc +
                      "' strace -f -qq -e trace=open,openat -o '" + log + "' '" + self +
                      "' --gtest_filter=PxjDomProbe.* --gtest_also_run_disabled_tests >/dev/null 2>&1";
    ASSERT_EQ(system(cmd.c_str()), 0);
    std::ifstream in(log);
    std::string trace((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // The document itself has to show up in the log; otherwise a probe that never parsed would
    // satisfy the two checks below.
    EXPECT_NE(trace.find(doc), std::string::npos) << trace;
    EXPECT_EQ(trace.find(secret), std::string::npos) << trace;
    EXPECT_EQ(trace.find(dtd), std::string::npos) << trace;
}

// Runs only as the traced child. The parse result is ignored because the parent judges the opened
// files alone.
TEST(PxjDomProbe, DISABLED_ParsesTheFile) {
    const char *doc = getenv("PXJ_DOM_PROBE");
    if (!doc) GTEST_SKIP();
    DOMParser parser;
    parser.parseFile(String(doc));
}

TEST_F(PxjDom, TreeKeepsTextNodesAndSearchesAllDescendants) {
    std::string doc = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
                      "<agent a=\"1\" b='x &amp; y'>\n  <label>L<![CDATA[<raw>]]>&#x41;</label>\n"
                      "  <!-- comment --><section><label>inner</label></section>\n</agent>";
    std::string path = write("ok.xml", doc);
    if (xmllint(path) >= 0) {
        EXPECT_EQ(xmllint(path), 1);
    }
    DOMParser parser;
    ASSERT_TRUE(parser.parseFile(String(path.c_str()))) << parser.getErrorMessage();
    DOMElement *root = parser.getDocumentElement();
    EXPECT_EQ(root->getTagName(), String("agent"));
    ASSERT_NE(root->getAttribute(String("b")), nullptr);
    EXPECT_EQ(*root->getAttribute(String("b")), String("x & y"));
    EXPECT_EQ(root->getAttribute(String("c")), nullptr);
    // Children: text, label, text, section, text (the comment is dropped, the texts around
    // it join).
    PXJ::DOMNodeList kids = root->getChildren();
    ASSERT_EQ(kids.getLength(), 5);
    EXPECT_EQ(kids.item(0)->getNodeType(), PXJ::DOMNode::TEXT_NODE);
    EXPECT_EQ(kids.item(1)->asElement()->getTagName(), String("label"));
    EXPECT_EQ(kids.item(5), nullptr);
    String text("unchanged");
    EXPECT_TRUE(kids.item(1)->asElement()->getElementText(text));
    // Plain text, the CDATA section and the character reference (0x41 is A) come back as one
    // string.
    EXPECT_EQ(text, String("L<raw>A"));
    PXJ::DOMNodeList labels = root->getElementsByTagName(String("label"));
    ASSERT_EQ(labels.getLength(), 2);
    String inner;
    labels.item(1)->asElement()->getElementText(inner);
    EXPECT_EQ(inner, String("inner"));
    String none("kept");
    DOMParser empty;
    ASSERT_TRUE(empty.parse("<a/>"));
    // With no text the call returns false and leaves its argument as it was.
    EXPECT_FALSE(empty.getDocumentElement()->getElementText(none));
    EXPECT_EQ(none, String("kept"));
    // The search covers descendants only, so the element it starts from is not counted.
    EXPECT_EQ(empty.getDocumentElement()->getElementsByTagName(String("a")).getLength(), 0);
}

TEST_F(PxjDom, DeepNestingIsRefused) {
    std::string deep;
    for (int i = 0; i < 5000; ++i) deep += "<a>";
    for (int i = 0; i < 5000; ++i) deep += "</a>";
    DOMParser parser;
    // The 5000 tags are balanced, so only the depth limit can refuse this; the message check below
    // confirms that reason.
    EXPECT_FALSE(parser.parse(deep));
    EXPECT_NE(parser.getErrorMessage().find("nested"), std::string::npos);
    EXPECT_FALSE(parser.parseFile(String((dir_ + "/none.xml").c_str())));
}

} // namespace
