// Tests of the catalogues, escapes and message formatting.
#include "xc_message.h"
#include "xc_test_support.h"
#include "xc_util.h"

#include <gtest/gtest.h>

namespace {

using PXJ::String;

// Exercises the message catalogues, the escape decoder, the $n formatter and the choice of locale
// folder. Message is a single shared object and XcUtil::configPath is static, so TearDown resets
// both; otherwise one test's catalogues would answer in the next. Tests that load twice call
// deleteInstance in between for the same reason. The locale test works differently: it starts this
// program again for each language and reads the answer from a file.
class XcMessage : public xctest::ScratchDir {
protected:
    void TearDown() override {
        Message::deleteInstance();
        XcUtil::configPath = String();
        xctest::ScratchDir::TearDown();
    }
};

TEST_F(XcMessage, CataloguesLoadOnceAndTheToolsAnswersFirst) {
    // K is in both files to show the order of the search. The doubled backslashes put the escapes
    // into the file undecoded, so the "A" and the line feed expected below come from the catalogue
    // code.
    write("xc_dd.properties", "K=from xc\nONLY=xc only \\u0041\\n\n");
    write("ab_dd.properties", "K=from ab\nLABEL=Agent label\n");
    // desc.xml is never written: the catalogues are found in the folder part of the path alone.
    XcUtil::setConfigPath(String((dir_ + "/desc.xml").c_str()));
    Message *m = Message::init(String("ab"));
    EXPECT_EQ(m->getString(String("K")), String("from xc"));
    EXPECT_EQ(m->getString(String("LABEL")), String("Agent label"));
    EXPECT_EQ(m->getString(String("ONLY")), String("xc only A\n"));
    EXPECT_EQ(m->getString(String("MISSING")), String(""));
    PXJ::NLSText t;
    t.setMsgKey(String("MISSING"));
    t.setDefaultText(String("Port"));
    // A key that no catalogue knows falls back to the default text, whereas the plain look-up
    // above gives an empty string.
    EXPECT_EQ(m->getString(&t), String("Port"));
    t.setMsgKey(String("LABEL"));
    EXPECT_EQ(m->getString(&t), String("Agent label"));
    // The cast selects the NLSText overload; a bare nullptr could also stand for a string.
    EXPECT_EQ(m->getString(static_cast<const PXJ::NLSText *>(nullptr)), String(""));
    // A second init is a no-op, even for another name.
    EXPECT_EQ(Message::init(String("zz")), m);
    m->setResourceBundle(String("ab"));
}

TEST_F(XcMessage, AMissingCatalogueThrowsTheReason) {
    XcUtil::setConfigPath(String((dir_ + "/desc.xml").c_str()));
    try {
        Message::init(String("ab"));
        FAIL() << "no throw";
    } catch (const String &why) {
        EXPECT_EQ(why, String("BRENLOWHOME not defined or the Config path does not exists"));
    }
    // Starts the second half afresh, so that init really tries to load again.
    Message::deleteInstance();
    write("xc_dd.properties", "K=v\n");
    std::string dirAsFile = dir_ + "/ab_dd.properties";
    ASSERT_EQ(xctest::run({"mkdir", dirAsFile}), 0); // exists, but cannot be read as a file
    try {
        Message::init(String("ab"));
        FAIL() << "no throw";
    } catch (const String &why) {
        // Here the reason must name the file, as the other catalogue is present and readable.
        EXPECT_NE(why.toUTF8().find("ab_dd.properties"), std::string::npos) << why.toUTF8();
    }
}

TEST_F(XcMessage, TheBatchCatalogueLiesBelowTheInstallationHome) {
    unsetenv("BRENLOWHOME");
    Message *m = Message::initBatchResourceBundle(); // no home: nothing loaded, no error
    EXPECT_EQ(m->getString(String("B1")), String(""));
    Message::deleteInstance();
    setenv("BRENLOWHOME", dir_.c_str(), 1);
    // getInstance creates the object before any batch catalogue is loaded, just to learn the
    // locale folder. The later init call must still load into that existing object.
    std::string folder = dir_ + "/InstallQVX/xmlconfig/nls/msg/" + Message::getInstance()->getLocaleDir().toUTF8();
    ASSERT_EQ(xctest::run({"mkdir", "-p", folder}), 0);
    // write() takes a path relative to the scratch folder, so the prefix and its slash are cut
    // off.
    write(folder.substr(dir_.size() + 1) + "/batch.txt", "B1=batch text\\n\n");
    m = Message::initBatchResourceBundle();
    EXPECT_EQ(m->getString(String("B1")), String("batch text\n"));
    Message::deleteInstance();
    ASSERT_EQ(unlink((folder + "/batch.txt").c_str()), 0);
    // A home that is set but lacks the file is an error, unlike having no home at all.
    EXPECT_THROW(Message::initBatchResourceBundle(), String);
}

TEST_F(XcMessage, SpecialCharacters) {
    Message *m = Message::getInstance();
    struct Case {
        const char *in, *out;
    } cases[] = {
        {"a\\nb", "a\nb"},   {"\\t\\r", "\t\r"},  {"\\\"\\'", "\"'"},     {"\\\\n", "\\n"},
        {"\\ x", " x"},      {"\\u0041B", "AB"},  {"\\u00e9", "\xc3\xa9"}, {"end\\u41", "end\\u41"},
        {"\\uZZZZ", "\\uZZZZ"}, {"\\x", "\\x"},   {"trail\\", "trail\\"}, {"", ""},
    };
    for (const Case &c : cases) EXPECT_EQ(m->handleSpecialChars(String(c.in)).toUTF8(), c.out) << c.in;
    int v = 7;
    EXPECT_TRUE(m->converToInt(String("00ff"), &v));
    EXPECT_EQ(v, 255);
    EXPECT_FALSE(m->converToInt(String("12g4"), &v));
    // A bad digit resets the result to 0; the 255 from the call before must not remain.
    EXPECT_EQ(v, 0);
}

TEST_F(XcMessage, FormatFillsPlaceholdersOrLeavesAMalformedFormat) {
    std::vector<String> two{String("A"), String("B")};
    // Placeholders count from 1, so $0 is no placeholder, and $3 has no value among two. In such
    // cases the format comes back unchanged.
    struct Case {
        const char *format, *out;
    } cases[] = {
        {"$1 and $2", "A and B"}, {"$1$1", "AA"},   {"$3 x", "$3 x"}, {"ends $", "ends $"},
        {"$x", "$x"},             {"$0", "$0"},     {"plain", "plain"}, {"", ""},
        {"cost $2$1", "cost BA"},
    };
    for (const Case &c : cases) EXPECT_EQ(MessageFormat::format(String(c.format), two), String(c.out)) << c.format;
    std::vector<String> nested{String("one"), String("[$1]")};
    // Inserted text is scanned again: $2 gives "[$1]", and its $1 then becomes "one". An argument
    // containing $ and a digit is therefore not literal.
    EXPECT_EQ(MessageFormat::format(String("$2"), nested), String("[one]"));
    std::vector<String> twelve;
    for (int i = 1; i <= 12; ++i) twelve.push_back(String(("a" + std::to_string(i)).c_str()));
    // All digits after the $ belong to the number: $12 is the twelfth value, not the first
    // followed by a 2.
    EXPECT_EQ(MessageFormat::format(String("$12|$1"), twelve), String("a12|a1"));
    // The position is that of the first digit, just after the $. In "x$42y" that is index 2, and
    // reading stops at y.
    EXPECT_EQ(MessageFormat::getIntStr(String("x$42y"), 2), 42);
    EXPECT_THROW(MessageFormat::getIntStr(String("x$y"), 2), String);
}

// The folder of the locale, in a child process per language (the process locale is read once).
TEST_F(XcMessage, LocaleFolders) {
    // The arguments in cmdline are separated by NUL, so the part before the first one is the path
    // of this test program.
    std::string self = xctest::readFile("/proc/self/cmdline");
    self = self.substr(0, self.find('\0'));
    // Most regions fall back to the bare language, but pt_BR and zh_TW have their own folders,
    // zh_HK shares zh_CN, and C means English.
    struct Case {
        const char *lang, *dir;
    } cases[] = {
        {"en_US.UTF-8", "en"}, {"de_DE", "de"}, {"zh_HK", "zh_CN"}, {"zh_TW", "zh_TW"},
        {"pt_PT", "pt"},       {"pt_BR", "pt_BR"}, {"fr_FR.UTF-8", "fr"}, {"C", "en"},
    };
    for (const Case &c : cases) {
        std::string out = dir_ + "/locale.txt";
        setenv("XC_LOCALE_PROBE_OUT", out.c_str(), 1);
        setenv("LC_ALL", c.lang, 1);
        // The probe is disabled so that normal runs pass over it; the child needs the extra flag
        // to run it.
        int rc = xctest::run({self, "--gtest_filter=XcMessageProbe.*", "--gtest_also_run_disabled_tests"});
        unsetenv("LC_ALL");
        unsetenv("XC_LOCALE_PROBE_OUT");
        ASSERT_EQ(rc, 0) << c.lang;
        EXPECT_EQ(xctest::readFile(out), c.dir) << c.lang;
    }
}

// The child's half of LocaleFolders. It skips unless the variable names an output file, so running
// the disabled tests by hand does no harm.
TEST(XcMessageProbe, DISABLED_WritesTheLocaleFolder) {
    const char *out = getenv("XC_LOCALE_PROBE_OUT");
    if (!out) GTEST_SKIP();
    std::ofstream(out) << Message::getInstance()->getLocaleDir().toUTF8();
    Message::deleteInstance();
}

} // namespace
