// Tests of the tool's helpers on real files, real programs and the crypto service.
#include "xc_test_support.h"
#include "xc_util.h"

#include <cerrno>
#include <cstdlib>
#include <sys/stat.h>

namespace {

using PXJ::String;

class XcUtilTest : public xctest::ScratchDir {};

TEST_F(XcUtilTest, PasswordsRoundTripAndMeetAnIndependentImplementation) {
    // cipher starts out non-empty so that the prefix check proves it was overwritten. The escape
    // \xa9 ends at the t, which is no hex digit; a letter from a to f there would be read as part
    // of it.
    String cipher("unchanged"), plain;
    ASSERT_EQ(XcUtil::encryptPassword(String("s3cr\xc3\xa9t pw"), cipher), 0);
    EXPECT_TRUE(cipher.startsWith(String("{AES256:keyfile:a}")));
    ASSERT_EQ(XcUtil::decryptPassword(cipher, plain), 0);
    EXPECT_EQ(plain, String("s3cr\xc3\xa9t pw"));
    // A round trip alone would pass if both directions shared one mistake, so each direction is
    // also checked against Python, where its crypto support is present.
    if (xctest::havePythonCrypto()) {
        std::string clear;
        ASSERT_TRUE(pythonDecrypt(cipher.toUTF8(), clear));
        EXPECT_EQ(clear, std::string(String("s3cr\xc3\xa9t pw").c_str()));
        std::string theirs;
        ASSERT_TRUE(pythonEncrypt("from python", theirs));
        ASSERT_EQ(XcUtil::decryptPassword(String(theirs.c_str()), plain), 0);
        EXPECT_EQ(plain, String("from python"));
    }
    // Without a key: 112 and 113, the out texts untouched.
    unsetenv("CRY_KEY_FILE");
    String out("kept");
    EXPECT_EQ(XcUtil::encryptPassword(String("x"), out), 112);
    EXPECT_EQ(XcUtil::decryptPassword(cipher, out), 113);
    EXPECT_EQ(out, String("kept"));
    // With the key file back in place, this 113 comes from the malformed text and not from the
    // missing key.
    setenv("CRY_KEY_FILE", keyFile_.c_str(), 1);
    EXPECT_EQ(XcUtil::decryptPassword(String("not a cipher"), out), 113);
}

TEST_F(XcUtilTest, DirectoryPartsAndTheConfigurationPath) {
    String out("kept");
    EXPECT_TRUE(XcUtil::getDirectoryFromPath(String("/opt/app/bin/tool"), out));
    EXPECT_EQ(out, String("/opt/app/bin"));
    // The success above overwrote the marker, so it is set again before the two failing calls. A
    // path whose only slash is its first character counts as having no directory.
    out = String("kept");
    EXPECT_FALSE(XcUtil::getDirectoryFromPath(String("tool"), out));
    EXPECT_FALSE(XcUtil::getDirectoryFromPath(String("/tool"), out));
    EXPECT_EQ(out, String("kept"));
    // Unlike getDirectoryFromPath, the result ends in a slash, and it is a forward one even after
    // a backslash path: C:\app\abc.xml gives C:\app/. A name without a directory gives an empty
    // text.
    struct Case {
        const char *in, *out;
    } cases[] = {
        {"/opt/app/config/abc.xml", "/opt/app/config/"},
        {"C:\\app\\abc.xml", "C:\\app/"},
        {"abc.xml", ""},
        {"/abc.xml", ""},
        {"rel/dir/abc.xml", "rel/dir/"},
        {"//x", "/"},
    };
    for (const Case &c : cases) {
        XcUtil::setConfigPath(String(c.in));
        EXPECT_EQ(XcUtil::configPath, String(c.out)) << c.in;
    }
    // configPath is static and outlives this test, so the last case's "/" must not stay behind for
    // later tests in the same process.
    XcUtil::configPath = String();
}

TEST_F(XcUtilTest, WholeFilesAreReadAndWritten) {
    // A non-null start value shows that readRspFile clears the pointer even when it rejects the
    // file name. The value is only compared, not dereferenced or freed.
    char *buf = reinterpret_cast<char *>(1);
    EXPECT_EQ(XcUtil::readRspFile(nullptr, &buf), EINVAL);
    EXPECT_EQ(buf, nullptr);
    EXPECT_EQ(XcUtil::readRspFile((dir_ + "/missing").c_str(), &buf), ENOENT);
    EXPECT_EQ(buf, nullptr);
    // An empty file is a success with a null buffer, so a return of 0 alone does not mean there is
    // text to read.
    EXPECT_EQ(XcUtil::readRspFile(write("empty", "").c_str(), &buf), 0);
    EXPECT_EQ(buf, nullptr);
    ASSERT_EQ(XcUtil::readRspFile(write("full", "a=b\n").c_str(), &buf), 0);
    EXPECT_STREQ(buf, "a=b\n");
    // The caller owns the buffer and releases it with free(), not delete[].
    free(buf);

    std::string path = dir_ + "/out.txt";
    EXPECT_EQ(XcUtil::writeToFile(String(path.c_str()), String("")), 0);
    EXPECT_EQ(xctest::readFile(path), "");
    EXPECT_EQ(XcUtil::writeToFile(String(path.c_str()), String("text\n")), 0);
    EXPECT_EQ(xctest::readFile(path), "text\n");
    EXPECT_EQ(XcUtil::writeToFile(String((dir_ + "/no/such/dir/f").c_str()), String("x")), 114);
    EXPECT_EQ(XcUtil::writeToFileOwnerOnly(String((dir_ + "/no/such/dir/f").c_str()), String("x")), 114);
}

TEST_F(XcUtilTest, OwnerOnlyFilesFollowNoLinkAndAreNeverReadableByOthers) {
    // Under mask 022 a file created with the usual 0666 would end up as 0644, so finding 0600
    // below shows that the function narrows the mode itself.
    mode_t old = umask(022);
    std::string fresh = dir_ + "/fresh.tmp";
    EXPECT_EQ(XcUtil::writeToFileOwnerOnly(String(fresh.c_str()), String("pw=clear\n")), 0);
    struct stat st;
    ASSERT_EQ(stat(fresh.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(xctest::readFile(fresh), "pw=clear\n");

    // The old content is 16 bytes and the new one 4, so leftovers would show if the file were not
    // cut to length. The 0644 set next must also be tightened to 0600, as a creation mode has no
    // effect on an existing file.
    std::string existing = write("existing.tmp", "old old old old\n");
    chmod(existing.c_str(), 0644);
    EXPECT_EQ(XcUtil::writeToFileOwnerOnly(String(existing.c_str()), String("new\n")), 0);
    ASSERT_EQ(stat(existing.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(xctest::readFile(existing), "new\n");

    std::string target = write("target", "precious\n");
    std::string link = dir_ + "/link.tmp";
    ASSERT_EQ(symlink(target.c_str(), link.c_str()), 0);
    EXPECT_EQ(XcUtil::writeToFileOwnerOnly(String(link.c_str()), String("pw\n")), 114);
    EXPECT_EQ(xctest::readFile(target), "precious\n");
    // Opening a FIFO for writing normally blocks until a reader appears, and there is none here.
    // The call has to come back with 114 instead of hanging the test.
    std::string fifo = dir_ + "/fifo.tmp";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    EXPECT_EQ(XcUtil::writeToFileOwnerOnly(String(fifo.c_str()), String("pw\n")), 114);
    umask(old);
}

TEST_F(XcUtilTest, AgentDirectoriesFromTheIniFileOrTheInventoryTool) {
    std::string home = dir_ + "/home";
    ASSERT_EQ(xctest::run({"mkdir", "-p", home + "/config", home + "/bin", home + "/archx/ab/bin"}), 0);
    setenv("BRENLOWHOME", home.c_str(), 1);
    String out;
    // No ini file, no inventory tool.
    EXPECT_FALSE(XcUtil::getAgentBinDir(String("ab"), out));
    write("home/bin/envdump", "#!/bin/sh\necho \"header line\"\n[ \"$1\" = -p ] && echo \"archx Product $2\"\nexit 3\n");
    chmod((home + "/bin/envdump").c_str(), 0755);
    ASSERT_TRUE(XcUtil::getAgentBinDir(String("ab"), out));
    EXPECT_EQ(out, String((home + "/archx/ab/bin/").c_str()));
    EXPECT_TRUE(XcUtil::getProgramDir("ab", out));
    ASSERT_TRUE(XcUtil::getAgentDir(String("ab"), out));
    EXPECT_EQ(out, String((home + "/archx/ab/").c_str()));

    // envdump is still in place, so this shows that COMMANDPATH from the ini file takes
    // precedence. Its value comes back as written, with no slash added.
    write("home/config/ab.ini", "# ini\nCOMMANDPATH=/opt/app/archx/ab/bin\n");
    ASSERT_TRUE(XcUtil::getAgentBinDir(String("ab"), out));
    EXPECT_EQ(out, String("/opt/app/archx/ab/bin"));
    EXPECT_FALSE(XcUtil::getProgramDir("ab", out)); // that directory is not there

    // The ini file still exists, yet getAgentDir fails once the tool's output has no usable
    // product line: first without the word Product, then with that word alone.
    write("home/bin/envdump", "#!/bin/sh\necho nothing here\n");
    EXPECT_FALSE(XcUtil::getAgentDir(String("ab"), out));
    write("home/bin/envdump", "#!/bin/sh\necho Product\n");
    EXPECT_FALSE(XcUtil::getAgentDir(String("ab"), out));
    unsetenv("BRENLOWHOME");
    EXPECT_FALSE(XcUtil::getAgentDir(String("ab"), out));
    EXPECT_FALSE(XcUtil::getAgentConfigEnv(String("ab"), String("X"), out));
}

TEST_F(XcUtilTest, EnvironmentFileLookupFindsOnlyTheNamesOwnLines) {
    std::string home = dir_ + "/home";
    ASSERT_EQ(xctest::run({"mkdir", "-p", home + "/config"}), 0);
    setenv("BRENLOWHOME", home.c_str(), 1);
    // Most lines are near misses for LD_LIBRARY_PATH: a longer name ending in it, a comment, a
    // mention inside a value and a name with an extra X. AxB would match A.B if the dot were taken
    // as a pattern character.
    write("home/config/ab.config",
          "KEEP_LD_LIBRARY_PATH=0\n"
          "# LD_LIBRARY_PATH=/commented\n"
          "OTHER=has LD_LIBRARY_PATH=inside\n"
          "LD_LIBRARY_PATH=/first\n"
          "  LD_LIBRARY_PATH  =  /second  \n"
          "LD_LIBRARY_PATHX=/longer\n"
          "A.B=dot\n"
          "AxB=not a dot\n");
    // Several matches come back joined by a newline, with leading blanks kept and the blanks at
    // the very end removed. The name -v must be looked up as a name; read as a grep option it
    // would invert the match.
    struct Case {
        const char *name;
        bool found;
        const char *out;
    } cases[] = {
        {"LD_LIBRARY_PATH", true, "LD_LIBRARY_PATH=/first\n  LD_LIBRARY_PATH  =  /second"},
        {"KEEP_LD_LIBRARY_PATH", true, "KEEP_LD_LIBRARY_PATH=0"},
        {"A.B", true, "A.B=dot"},
        {"SHLIB_PATH", false, "kept"},
        {"-v", false, "kept"},
    };
    for (const Case &c : cases) {
        String out("kept");
        EXPECT_EQ(XcUtil::getAgentConfigEnv(String("ab"), String(c.name), out), c.found) << c.name;
        EXPECT_EQ(out, String(c.out)) << c.name;
    }
    String out("kept");
    EXPECT_FALSE(XcUtil::getAgentConfigEnv(String("zz"), String("X"), out));
}

TEST_F(XcUtilTest, ProgramsStartWithOneExecveAndTheirArgumentsIntact) {
    if (xctest::run({"strace", "-o", "/dev/null", "true"}) != 0) GTEST_SKIP() << "strace cannot trace here";
    // A home holding a blank, a quote, ";" and "$(id)".
    std::string home = dir_ + "/ho me'\";$(id)";
    ASSERT_EQ(xctest::run({"mkdir", "-p", home + "/config", home + "/bin"}), 0);
    write("ho me'\";$(id)/bin/envdump", "#!/bin/sh\necho \"archx Product $2\"\n");
    chmod((home + "/bin/envdump").c_str(), 0755);
    write("ho me'\";$(id)/config/ab.config", "LD_LIBRARY_PATH=/x\n");
    // strace -f follows a fresh run of this test program, filtered to the one case that
    // makes the two calls.
    std::string self = xctest::readFile("/proc/self/cmdline");
    // The arguments in /proc/self/cmdline are separated by NUL bytes, so the text before the first
    // one is the path this program was started with.
    self = self.substr(0, self.find('\0'));
    std::string log = dir_ + "/strace.log";
    setenv("XC_EXECVE_PROBE_HOME", home.c_str(), 1);
    // LeakSanitizer cannot run under ptrace: the traced run goes without it.
    saveEnv("ASAN_OPTIONS");
    const char *asan = getenv("ASAN_OPTIONS");
    setenv("ASAN_OPTIONS", (std::string(asan ? asan : "") + ":detect_leaks=0").c_str(), 1);
    // -s 4096 lifts strace's default limit of 32 characters per string, which would cut off the
    // paths searched for below. The probe's DISABLED_ prefix keeps it out of normal runs, hence
    // the last flag.
    int rc = xctest::run({"strace", "-f", "-qq", "-e", "trace=execve", "-s", "4096", "-o", log, self,
                          "--gtest_filter=XcUtilProbe.*", "--gtest_also_run_disabled_tests"});
    unsetenv("XC_EXECVE_PROBE_HOME");
    // strace passes on the exit status of the traced program, so a failed expectation inside the
    // probe also shows up here.
    ASSERT_EQ(rc, 0);
    std::string trace = xctest::readFile(log);
    auto count = [&](const std::string &what) {
        size_t n = 0;
        for (size_t at = trace.find(what); at != std::string::npos; at = trace.find(what, at + 1)) ++n;
        return n;
    };
    // strace prints the quote as \".
    auto escaped = [](std::string s) {
        std::string out;
        for (char c : s) {
            if (c == '"') out += '\\';
            out += c;
        }
        return out;
    };
    // The closing quote and opening bracket tie each match to the program path of an execve line.
    // A count of one for grep also rules out a search through PATH, whose failed attempts would be
    // logged too.
    EXPECT_EQ(count(escaped(home) + "/bin/envdump\", [\""), 1u) << trace;
    EXPECT_EQ(count("/grep\", [\""), 1u) << trace;
    // The file path must arrive as one argument, blank and quotes included, and the bracket shows
    // it is the last one.
    EXPECT_NE(trace.find("\"--\", \"" + escaped(home) + "/config/ab.config\"]"), std::string::npos) << trace;
    EXPECT_EQ(count("/sh\", [\"sh\""), 0u) << trace;
    // envdump is itself a /bin/sh script, but the kernel loads its interpreter within the same
    // execve, so this count stays zero unless a shell is started explicitly.
    EXPECT_EQ(count("execve(\"/bin/sh\""), 0u) << trace;
}

// Run only by the case above, under strace.
TEST(XcUtilProbe, DISABLED_RunsEnvdumpAndGrep) {
    const char *home = getenv("XC_EXECVE_PROBE_HOME");
    if (!home) GTEST_SKIP();
    // The probe uses no fixture and works on the files the tracing test has prepared. getAgentDir
    // then accounts for the one envdump start and getAgentConfigEnv for the one grep, so further
    // calls here would upset the counts above.
    setenv("BRENLOWHOME", home, 1);
    String out;
    EXPECT_TRUE(XcUtil::getAgentDir(String("ab"), out));
    EXPECT_TRUE(XcUtil::getAgentConfigEnv(String("ab"), String("LD_LIBRARY_PATH"), out));
    EXPECT_EQ(out, String("LD_LIBRARY_PATH=/x"));
}

} // namespace
