// Tests of resource bundles, the installation directories and the program runner.
#include "pxj_util.h"
#include "ywn.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace {

using PXJ::Array;
using PXJ::String;
using PXJ::Util;

// Gives each test a directory of its own and puts BRENLOWHOME back afterwards, so a test may set
// or unset the variable freely without changing what a later test sees.
class PxjUtil : public testing::Test {
protected:
    void SetUp() override {
        char tmpl[] = "/tmp/pxjutilXXXXXX";
        // mkdtemp overwrites the X characters in place, so the template has to be a writable
        // array, not a pointer to a literal. A failure here is fatal and skips the test body.
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
        const char *old = getenv("BRENLOWHOME");
        hadHome_ = old != nullptr;
        // The value is copied because the pointer from getenv may stop being valid once a test
        // calls setenv or unsetenv.
        if (old) oldHome_ = old;
    }
    void TearDown() override {
        // A variable that was not set must be removed again, not set to empty: the two cases are
        // told apart by hadHome_, since oldHome_ is empty in both.
        if (hadHome_) setenv("BRENLOWHOME", oldHome_.c_str(), 1);
        else unsetenv("BRENLOWHOME");
        std::system(("rm -rf '" + dir_ + "'").c_str());
    }
    std::string write(const std::string &name, const std::string &text) {
        std::string path = dir_ + "/" + name;
        // The stream is a temporary, destroyed at the end of this statement: the text is flushed
        // and the file closed before the path is handed to the code under test.
        std::ofstream(path, std::ios::binary) << text;
        return path;
    }
    static Array<String> args(std::initializer_list<const char *> list) {
        Array<String> a;
        for (const char *s : list) a.append(String(s));
        return a;
    }
    std::string dir_, oldHome_;
    bool hadHome_ = false;
};

// One file holds each line form the reader must tell apart; the missing file at the end must throw
// instead of giving an empty bundle.
TEST_F(PxjUtil, BundleReadsKeyTextLinesWithoutEscapes) {
    std::string path = write("b.properties",
                             "# a comment=not a key\n"
                             "  ! also kept? no: only the given character\n"
                             "YRR1=Hello $1\\n world\r\n"
                             " spaced key =  text with = sign # not a comment\n"
                             "utf8=gr\xc3\xbc\xc3\x9f\n"
                             "twice=first\n"
                             "twice=second\n"
                             "noequals\n"
                             "=empty key\n"
                             "empty=");
    PXJ::ResourceBundle b(String(path.c_str()), '#');
    String v;
    EXPECT_TRUE(b.getValue(String("YRR1"), v));
    // The backslash and n stay two characters, and the carriage return before the line feed is not
    // part of the value.
    EXPECT_EQ(v, String("Hello $1\\n world"));
    EXPECT_TRUE(b.getValue(String("spaced key"), v));
    // The line splits at its first equals sign, and blanks around key and value go. The comment
    // character counts only where it begins a line, so the later one stays in the text.
    EXPECT_EQ(v, String("text with = sign # not a comment"));
    EXPECT_TRUE(b.getValue(String("utf8"), v));
    EXPECT_EQ(v.toUTF8(), "gr\xc3\xbc\xc3\x9f");
    EXPECT_TRUE(b.getValue(String("twice"), v));
    EXPECT_EQ(v, String("second"));
    EXPECT_TRUE(b.getValue(String("empty"), v));
    EXPECT_EQ(v, String(""));
    v = String("kept");
    EXPECT_FALSE(b.getValue(String("# a comment"), v));
    EXPECT_FALSE(b.getValue(String("noequals"), v));
    // A failed lookup must leave the caller's string alone, so a default put there beforehand
    // survives.
    EXPECT_EQ(v, String("kept"));
    EXPECT_THROW(PXJ::ResourceBundle(String((dir_ + "/missing").c_str()), '#'), PXJ::ResourceBundleException);
}

TEST_F(PxjUtil, HomeAndConfigDirectoriesEndInASlash) {
    String out("x");
    unsetenv("BRENLOWHOME");
    // With the variable unset the call fails; it does not fall back to some default directory.
    EXPECT_FALSE(Util::getBrenlowHomeDir(out));
    setenv("BRENLOWHOME", "/opt/app", 1);
    ASSERT_TRUE(Util::getBrenlowHomeDir(out));
    // The slash is added when missing and, as the next case shows, not doubled when already there:
    // both spellings of the variable lead to the same prefix.
    EXPECT_EQ(out, String("/opt/app/"));
    setenv("BRENLOWHOME", "/opt/app/", 1);
    ASSERT_TRUE(Util::getBrenlowConfigDir(out));
    EXPECT_EQ(out, String("/opt/app/config/"));
    String host;
    ASSERT_TRUE(Util::getHostName(host));
    EXPECT_EQ(host.find(u'.'), -1);
}

TEST_F(PxjUtil, FilesExistAndAreDeleted) {
    String f(write("f", "x").c_str());
    EXPECT_TRUE(Util::pathExists(f));
    EXPECT_TRUE(Util::pathExists(String(dir_.c_str())));
    EXPECT_FALSE(Util::pathExists(String("")));
    EXPECT_TRUE(Util::deleteFile(f));
    EXPECT_FALSE(Util::pathExists(f));
    // The file is gone by now, and deleting it again still counts as success: the result tells
    // that no file is left, not that this call removed one.
    EXPECT_TRUE(Util::deleteFile(f));
}

TEST_F(PxjUtil, RunCommandPassesArgumentsUnchangedWithoutAShell) {
    String out, err;
    int code = 0;
    const char *tricky = "a b'\"; $(id) `id` *";
    // The doubled backslash hands printf a backslash and an n, which printf itself turns into a
    // line feed. It reuses its format while arguments remain, so two arguments give two bracketed
    // lines, and the empty one shows that empty arguments are not dropped.
    ASSERT_TRUE(Util::runCommand(args({"printf", "[%s]\\n", tricky, ""}), String(""), out, err, code));
    EXPECT_EQ(code, 0);
    EXPECT_EQ(out.toUTF8(), std::string("[") + tricky + "]\n[]\n");
    ASSERT_TRUE(Util::runCommand(args({"sh", "-c", "echo oops >&2; exit 3"}), String(""), out, err, code));
    // A program that ran and failed is still a successful run: the call returns true and the
    // status is in the code. False is kept for a program that could not be started, with code -1.
    EXPECT_EQ(code, 3);
    EXPECT_EQ(err, String("oops\n"));
    EXPECT_FALSE(Util::runCommand(args({"/nonexistent/program"}), String(""), out, err, code));
    EXPECT_EQ(code, -1);
    EXPECT_FALSE(Util::runCommand(Array<String>(), String(""), out, err, code));
}

TEST_F(PxjUtil, RunCommandFeedsInputWhileDrainingBothOutputs) {
    // More than a pipe holds in each direction: a runner that wrote all input before
    // reading would block forever.
    std::string big(1 << 20, 'x');
    for (size_t i = 0; i < big.size(); i += 100) big[i] = '\n';
    String out, err;
    int code = -5;
    ASSERT_TRUE(Util::runCommand(args({"sh", "-c", "tee /dev/stderr"}), String(big.c_str()), out, err, code));
    EXPECT_EQ(code, 0);
    // Both outputs must come back complete: 1 << 20 is 1048576 bytes, and tee copies its input to
    // each of the two.
    EXPECT_EQ(out.length(), static_cast<int>(big.size()));
    EXPECT_EQ(err.length(), static_cast<int>(big.size()));
    // A child that reads nothing and ends: the rest of the input is dropped, no SIGPIPE.
    ASSERT_TRUE(Util::runCommand(args({"true"}), String(big.c_str()), out, err, code));
    EXPECT_EQ(code, 0);
    ASSERT_TRUE(Util::runCommand(args({"sh", "-c", "kill -TERM $$"}), String(""), out, err, code));
    // A child ended by a signal is reported as a shell does it, 128 plus the signal number:
    // SIGTERM is 15, so 143.
    EXPECT_EQ(code, 128 + 15);
}

TEST_F(PxjUtil, AnEnvironmentGivenIsTheChildsWholeEnvironment) {
    Array<String> env;
    env.append(String("ONLY=this one")).append(String("PATH=/usr/bin:/bin"));
    String out, err;
    int code = 0;
    ASSERT_TRUE(Util::runCommandEnv(args({"/usr/bin/env"}), &env, String(""), out, err, code));
    // The comparison is exact, so a variable added by the runner or leaked from the test process
    // would fail it.
    EXPECT_EQ(out, String("ONLY=this one\nPATH=/usr/bin:/bin\n"));
    // A null environment means the child inherits the caller's, which differs from a list that is
    // given but empty.
    ASSERT_TRUE(Util::runCommandEnv(args({"/usr/bin/env"}), nullptr, String(""), out, err, code));
    EXPECT_NE(out.find(String("PATH=")), -1);
}

// The kinds are 0 folder, 1 file, 2 absent and 3 anything else. Links are followed, so a link
// counts as what it leads to and a dangling one as absent; a path below a plain file is absent
// too.
TEST_F(PxjUtil, FsoTestTellsFolderFileAbsentAndOther) {
    std::string file = write("f.txt", "x");
    std::string fifo = dir_ + "/pipe";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    ASSERT_EQ(symlink((dir_ + "/nowhere").c_str(), (dir_ + "/dangling").c_str()), 0);
    ASSERT_EQ(symlink(dir_.c_str(), (dir_ + "/dirlink").c_str()), 0);
    ASSERT_EQ(symlink(file.c_str(), (dir_ + "/filelink").c_str()), 0);
    struct {
        std::string path;
        int kind;
    } cases[] = {
        {dir_, 0},          {dir_ + "/dirlink", 0}, {file, 1},          {dir_ + "/filelink", 1},
        {dir_ + "/no", 2},  {dir_ + "/dangling", 2}, {file + "/under", 2}, {"", 2},
        {fifo, 3},          {"/dev/null", 3},
    };
    for (const auto &c : cases) EXPECT_EQ(Util::fso_test(String(c.path.c_str())), c.kind) << c.path;
}

TEST(PxjJavaHome, IsJavaHomeElseDebiansDefaultJava) {
    String home;
    setenv("JAVA_HOME", "/opt/some jdk", 1);
    ASSERT_TRUE(Util::getJavaHome(String("/opt/inst"), home));
    EXPECT_EQ(home, String("/opt/some jdk"));
    // Unset or empty: the default JDK when it is installed, else none.
    for (bool set : {false, true}) {
        if (set)
            setenv("JAVA_HOME", "", 1);
        else
            unsetenv("JAVA_HOME");
        // A known value is put in before each round, so the last check can tell an untouched
        // output from an emptied one.
        home = String("unchanged");
        bool installed = access("/usr/lib/jvm/default-java", F_OK) == 0;
        EXPECT_EQ(Util::getJavaHome(String("/opt/inst"), home), installed);
        EXPECT_EQ(home, String(installed ? "/usr/lib/jvm/default-java" : "unchanged"));
    }
    unsetenv("JAVA_HOME");
}

// The result tells whether a usable FP was given. Without one the fix level is still filled in, as
// "00", so a caller can use it unchecked.
TEST(PxjReserved, ParseReservedReadsTheDocumentedFields) {
    struct {
        const char *text, *fix, *interim, *build, *os, *rest;
        bool gaveFix;
    } cases[] = {
        {"FP=03;IF=0002;BLD=d6125a;OS=Linux", "03", "0002", "d6125a", "Linux", "", true},
        {" fp = 7 ; os = AIX ;", "07", "", "", "AIX", "", true},
        {"", "00", "", "", "", "", false},
        {"IF=1", "00", "1", "", "", "", false},
        {"FP=123", "00", "", "", "", "", false},
        {"FP=x1", "00", "", "", "", "", false},
        {"FP=", "00", "", "", "", "", false},
        {"FP=-1", "00", "", "", "", "", false},
        {"FP=04;FP=05;BLD=a;BLD=b", "04", "", "a", "", "", true},
        {"FP=x;FP=05", "00", "", "", "", "", false}, // the first FP counts, even a bad one
        {"ZZ=1;;noequals;FP=12;Q=a=b", "12", "", "", "", "ZZ=1;noequals;Q=a=b", true},
    };
    for (const auto &c : cases) {
        // Each output starts as junk, so a field missing from the text must be cleared and not
        // merely skipped.
        String fix("junk"), interim("junk"), build("junk"), os("junk"), rest("junk");
        EXPECT_EQ(Util::parseReserved(String(c.text), fix, interim, build, os, rest), c.gaveFix) << c.text;
        EXPECT_EQ(fix.toUTF8(), c.fix) << c.text;
        EXPECT_EQ(interim.toUTF8(), c.interim) << c.text;
        EXPECT_EQ(build.toUTF8(), c.build) << c.text;
        EXPECT_EQ(os.toUTF8(), c.os) << c.text;
        // Unknown parts are kept in order and joined with semicolons, the empty part between two
        // semicolons being dropped. "Q=a=b" stays whole.
        EXPECT_EQ(rest.toUTF8(), c.rest) << c.text;
    }
    // The version a command compares: the dotless version and the fix level.
    String fix, a, b, c, d;
    Util::parseReserved(String("FP=0"), fix, a, b, c, d);
    // FP=0 is padded to "00", so the joined text always has eight digits here and compares digit
    // by digit with another of that form.
    EXPECT_EQ((String("062300") + fix).toUTF8(), "06230000");
}

} // namespace
