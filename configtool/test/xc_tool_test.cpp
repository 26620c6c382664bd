// The tool's command line end to end: exit codes with their standard output byte for
// byte, the password mode, silent runs and the -g stream over a scratch installation home.
#include "pxj_config.h"
#include "pxj_util.h"
#include "xc_console_helper.h"
#include "xc_test_support.h"

#include <cerrno>
#include <locale.h>
#include <cstring>
#include <fcntl.h>
#include <map>
#include <regex>
#include <sys/stat.h>

namespace {

struct Result {
    int code = -1;
    std::string out;
};

// Runs argv (no shell) with standard input from the file; its exit code and output.
Result runWithInput(const std::vector<std::string> &args, const std::string &input);

// Runs the tool with args (no shell) and standard input from /dev/null.
Result tool(const std::vector<std::string> &args) {
    std::vector<std::string> copies{std::string(PROJECT_BINARY_DIR) + "/bin/xmlconfigtool"};
    copies.insert(copies.end(), args.begin(), args.end());
    return runWithInput(copies, "/dev/null");
}

// Starts argv (no shell) with standard input from the file and standard output into a pipe
// whose reading end lands in *out; the child's pid, or -1.
pid_t spawnWithInput(const std::vector<std::string> &args, const std::string &input, int *out,
                     const std::string &errPath = "") {
    std::vector<std::string> copies(args);
    std::vector<char *> argv;
    for (std::string &a : copies) argv.push_back(a.data());
    argv.push_back(nullptr);
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) return -1;
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, input.c_str(), O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&fa, fds[1], 1);
    if (!errPath.empty()) posix_spawn_file_actions_addopen(&fa, 2, errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    pid_t pid = 0;
    int rc = posix_spawnp(&pid, argv[0], &fa, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    close(fds[1]);
    if (rc != 0) {
        close(fds[0]);
        return -1;
    }
    *out = fds[0];
    return pid;
}

// The started child's output to its end and its exit code.
Result finish(pid_t pid, int out) {
    Result r;
    char buf[4096];
    ssize_t n;
    while ((n = read(out, buf, sizeof buf)) > 0) r.out.append(buf, static_cast<size_t>(n));
    close(out);
    int status = 0;
    waitpid(pid, &status, 0);
    r.code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return r;
}

Result runWithInput(const std::vector<std::string> &args, const std::string &input) {
    int out = -1;
    pid_t pid = spawnWithInput(args, input, &out);
    return pid < 0 ? Result{} : finish(pid, out);
}

const char *kAgent = "<agent><id>07</id><productName>P</productName>"
                     "<section name='A'><property name='HOST' type='string' defaultValue='h0'/>"
                     "<property name='PASS' type='password' defaultValue='dpw'/>"
                     "<property name='NOTE' type='string' required='true'/></section>"
                     "<section name='R'><repeatable><sectionLabel>R</sectionLabel><idLabel>Id</idLabel></repeatable>"
                     "<property name='port' type='numeric'/></section></agent>";

class XcTool : public xctest::ScratchDir {
protected:
    void SetUp() override {
        ScratchDir::SetUp();
        ASSERT_EQ(xctest::run({"mkdir", "-p", dir_ + "/config"}), 0);
        setenv("BRENLOWHOME", dir_.c_str(), 1);
        desc_ = write("config/07.xml", kAgent);
        std::ifstream in(std::string(PROJECT_SOURCE_DIR) + "/configtool/nls/xc_dd.properties", std::ios::binary);
        std::ofstream(dir_ + "/config/xc_dd.properties", std::ios::binary) << in.rdbuf();
        write("config/07_dd.properties", "X=y\n");
        PXJ::String host;
        ASSERT_TRUE(PXJ::Util::getHostName(host));
        stored_ = dir_ + "/config/" + host.toUTF8() + "_07_inst1.cfg";
    }
    std::string desc_, stored_;
};

std::string usageText() { return xctest::readFile(std::string(TEST_SOURCE_DIR) + "/data/usage.txt"); }

TEST_F(XcTool, ExitCodesAndMessages) {
    std::string bad = write("config/bad.xml", "<agent><id>07</id><section/></agent>");
    struct Case {
        std::vector<std::string> args;
        int code;
        std::string out;
    } cases[] = {
        {{"-p", "07", "-c"}, 101, ""},
        {{"-a", "b", "-c", "d", "-e", "f", "-i", "h", "-s", "j", "-v", "l", "-x", "n", "-r"}, 101, ""},
        {{"-p", "abc", "-c", desc_}, 104,
         "The parameter -p value abc can not be null and it is formed by exactly two characters.\n"},
        {{"-p", "07", "-c", "", "-i", "x"}, 103, "The parameter -c value  can not be null.\n"},
        {{"-p", "07", "-c", desc_, "-a", "lx1"}, 117,
         "The parameter -a value lx1 can not be null and it is formed by 4-6 characters.\n"},
        {{"-p", "07", "-c", desc_, "-i", "inst1"}, 101, "XML Config Tool requires the parameter -a \n"},
        {{"-c", desc_, "-i", "inst1", "-a", "lx8266"}, 101, "XML Config Tool requires the parameter -p \n"},
        {{"-p", "07", "-i", "inst1", "-a", "lx8266"}, 101, "XML Config Tool requires the parameter -c \n"},
        {{"-p", "07", "-z", "v", "-c", desc_}, 101, "The parameter z is not correct! \n" + usageText()},
        {{"-g", "x", "-p", "07", "-c", desc_}, 101, "The parameter g is not correct! \n" + usageText()},
        {{"-c", desc_, "-i", "inst1", "-g"}, 101, "Get config stream requires the parameter -p \n"},
        {{"-p", "07", "-c", desc_, "-s", ""}, 101, "The parameter -s <SILENT_RESPONSE_FILE> can not be null.\n"},
        {{"-p", "07", "-c", desc_, "-i", "a/../../x", "-s", "r"}, 101,
         "The parameter -i value a/../../x can not hold \"/\".\n"},
        {{"-p", "07", "-c", desc_, "-i", "inst1", "-s", dir_ + "/missing"}, 110, ""},
        {{"-p", "07", "-c", bad, "-i", "inst1", "-s", dir_ + "/missing"}, 108, ""},
        {{"-p", "07", "-c", bad, "-i", "inst1", "-a", "lx8266"}, 108, "\n"},
        {{"-p", "07", "-c", desc_, "-i", "inst1", "-g"}, 103, ""},
        {{"-p", "07", "-c", bad, "-i", "inst1", "-g"}, 101, "XML Config Tool requires the parameter -a \n"},
        {{"-p", "07", "-c", bad, "-i", "inst1", "-g", "-s", dir_ + "/missing"}, 108, ""},
        {{"-P", "pw", "-F", dir_ + "/no/such/dir/f", "-g"}, 114, ""},
        // Standard input ends before the required NOTE is answered.
        {{"-p", "07", "-c", desc_, "-i", "inst1", "-a", "lx8266"}, 115, "*"},
    };
    for (const Case &c : cases) {
        Result r = tool(c.args);
        std::string line;
        for (const std::string &a : c.args) line += "'" + a + "' ";
        EXPECT_EQ(r.code, c.code) << line;
        if (c.out != "*") {
            EXPECT_EQ(r.out, c.out) << line;
        }
    }
    // Nothing was written under the configuration directory but what the test put there.
    EXPECT_FALSE(xctest::run({"test", "-e", stored_}) == 0);
    EXPECT_FALSE(xctest::run({"test", "-e", dir_ + "/x"}) == 0);

    // A catalogue that cannot be loaded: 118 after the empty line.
    unlink((dir_ + "/config/xc_dd.properties").c_str());
    Result r = tool({"-p", "07", "-c", desc_, "-i", "inst1", "-a", "lx8266"});
    EXPECT_EQ(r.code, 118);
    EXPECT_EQ(r.out, "\n");
}

// A response-file line the run ignores, leaving its property at the default, is said with its
// line as a warning (the file's grammar makes such lines legal); an empty number, which the
// console never gives, refuses the file: 110, nothing written.
TEST_F(XcTool, ASilentRunSaysWhichLinesItIgnoresAndRefusesAnEmptyNumber) {
    struct Case {
        const char *text, *said;
        int code;
    } cases[] = {
        {"[A]\nNOTE=n\nHOST 1234\n", "warning: the response file", 0},
        {"[A]\nNOTE=n\nHOST 1234\n", "line 3: \"HOST 1234\" is neither a [SECTION] line, a comment nor KEY=VALUE, and is ignored", 0},
        {"[A]\nNOTE=n\nHOST: 1234\n", "line 3: \"HOST: 1234\" is neither", 0},
        {"[A]\nNOTE=n\n=1234\n", "line 3: \"=1234\" has no key before its \"=\", and is ignored", 0},
        {"[A]\nNOTE=n\nHOST.=1234\n", "line 3: \"HOST.=1234\" gives an empty instance id", 0},
        {"[A]\nNOTE=n\nHOST.x=1234\n", "line 3: HOST.x gives an instance id, but the section A is not repeatable: the entry is ignored", 0},
        {"NOTE=n\n[NOPE]\nHOST=1234\n", "line 3: the section [NOPE] names no section of the description, so its entries are ignored", 0},
        {"NOTE=n\n[a]\nHOST=1234\n", "line 3: the section [a] names no section of the description", 0},
        {"NOTE=n\n[R]\nport.2=\n", "line 3: port.2 is empty; the property takes a number", 110},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.text);
        std::string rsp = write("bad.rsp", c.text);
        const std::string errors = dir_ + "/errors.txt";
        const std::string stored = std::string(stored_).replace(stored_.rfind("inst1"), 5, "inst9");
        unlink(stored.c_str());
        int out = -1;
        const pid_t pid = spawnWithInput({std::string(PROJECT_BINARY_DIR) + "/bin/xmlconfigtool", "-p", "07", "-c", desc_,
                                          "-i", "inst9", "-s", rsp},
                                         "/dev/null", &out, errors);
        ASSERT_GT(pid, 0);
        Result r = finish(pid, out);
        const std::string said = xctest::readFile(errors);
        EXPECT_EQ(r.code, c.code) << said;
        EXPECT_NE(said.find(c.said), std::string::npos) << said;
        if (c.code != 0) {
            EXPECT_NE(said.find("nothing was written"), std::string::npos) << said;
            EXPECT_NE(xctest::run({"test", "-e", stored}), 0);
        }
        unlink(stored.c_str());
    }
}

TEST_F(XcTool, SilentRunsStreamsAndPasswords) {
    if (!xctest::havePythonCrypto()) GTEST_SKIP() << "python3-cryptography is not installed";
    std::string rsp = write("in.rsp", "[A]\r\nNOTE=n;1\r\nPASS=s3cret\r\n[R]\r\nport.2=20\r\nport.3=30\r\n");
    saveEnv("YWN_TRC1");
    std::string traceFile = dir_ + "/trace.log";
    setenv("YWN_TRC1", ("ALL > " + traceFile).c_str(), 1);
    Result r = tool({"-p", "07", "-c", desc_, "-i", "inst1", "-s", rsp});
    ASSERT_EQ(r.code, 0) << r.out;
    std::string stored = xctest::readFile(stored_);
    EXPECT_EQ(stored.find("s3cret"), std::string::npos) << stored;
    EXPECT_EQ(stored.find("dpw"), std::string::npos) << stored;

    // A blank response file keeps the configured instance (inode and bytes).
    struct stat before, after;
    ASSERT_EQ(stat(stored_.c_str(), &before), 0);
    std::string blank = write("blank.rsp", "\n  \n");
    EXPECT_EQ(tool({"-p", "07", "-c", desc_, "-i", "inst1", "-s", blank}).code, 0);
    ASSERT_EQ(stat(stored_.c_str(), &after), 0);
    EXPECT_EQ(before.st_ino, after.st_ino);
    EXPECT_EQ(xctest::readFile(stored_), stored);
    EXPECT_EQ(tool({"-p", "07", "-c", desc_, "-i", "inst1", "-s", write("empty.rsp", "")}).code, 110);

    // -g: the stream file is owner-only with clear passwords.
    std::string stream = dir_ + "/config/07_inst1.tmp";
    write("config/07_inst1.tmp", "old");
    chmod(stream.c_str(), 0644);
    mode_t old = umask(022);
    EXPECT_EQ(tool({"-p", "07", "-c", desc_, "-i", "inst1", "-g"}).code, 0);
    umask(old);
    struct stat st;
    ASSERT_EQ(stat(stream.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    std::string lines = xctest::readFile(stream);
    EXPECT_EQ(lines, "[A]\nHOST=h0\nPASS=s3cret\nNOTE=n;1\n[R]\nport.2=20\nport.3=30\n");

    // The stream, run silently into another instance, comes back the same.
    EXPECT_EQ(tool({"-p", "07", "-c", desc_, "-i", "inst2", "-s", stream}).code, 0);
    EXPECT_EQ(tool({"-p", "07", "-c", desc_, "-i", "inst2", "-g"}).code, 0);
    EXPECT_EQ(xctest::readFile(dir_ + "/config/07_inst2.tmp"), lines);
    // Neither the silent runs nor -g traced a password.
    std::string trace = xctest::readFile(traceFile);
    EXPECT_FALSE(trace.empty());
    EXPECT_EQ(trace.find("s3cret"), std::string::npos);
    EXPECT_EQ(trace.find("dpw"), std::string::npos);

    // With -r only the agent's block counts; its entries apply to every section.
    std::string ext = write("ext.rsp", "HOST=outside\r\n[K07_AGENT_CONFIG]\r\nNOTE=blk\r\nport.4=40\r\n[Other]\r\n"
                                       "NOTE=no\r\n");
    EXPECT_EQ(tool({"-p", "07", "-c", desc_, "-i", "inst3", "-s", ext, "-r"}).code, 0);
    EXPECT_EQ(tool({"-p", "07", "-c", desc_, "-i", "inst3", "-g"}).code, 0);
    EXPECT_EQ(xctest::readFile(dir_ + "/config/07_inst3.tmp"), "[A]\nHOST=h0\nPASS=dpw\nNOTE=blk\n[R]\nport.4=40\n");

    // A link planted at the stream's path: 114, its target unchanged.
    std::string target = write("target", "keep");
    unlink(stream.c_str());
    ASSERT_EQ(symlink(target.c_str(), stream.c_str()), 0);
    EXPECT_EQ(tool({"-p", "07", "-c", desc_, "-i", "inst1", "-g"}).code, 114);
    EXPECT_EQ(xctest::readFile(target), "keep");

    // The stored file's path is a directory: 106.
    unlink(stored_.c_str());
    ASSERT_EQ(mkdir(stored_.c_str(), 0700), 0);
    EXPECT_EQ(tool({"-p", "07", "-c", desc_, "-i", "inst1", "-s", rsp}).code, 106);
}

TEST_F(XcTool, PasswordModeKeepsThePasswordOffTheCommandLine) {
    if (!xctest::havePythonCrypto()) GTEST_SKIP() << "python3-cryptography is not installed";
    std::string out = dir_ + "/pw.txt";
    saveEnv("YWN_TRC1");
    std::string traceFile = dir_ + "/trace.log";
    setenv("YWN_TRC1", ("ALL > " + traceFile).c_str(), 1);
    Result r = tool({"-P", "pa ss", "-F", out, "-p", "07"});
    ASSERT_EQ(r.code, 0) << r.out;
    std::string plain;
    ASSERT_TRUE(pythonDecrypt(xctest::readFile(out), plain));
    EXPECT_EQ(plain, "pa ss");

    setenv("XC_PASSWORD", "from env", 1);
    ASSERT_EQ(tool({"-F", out, "-p", "07", "-v", "1"}).code, 0);
    unsetenv("XC_PASSWORD");
    ASSERT_TRUE(pythonDecrypt(xctest::readFile(out), plain));
    EXPECT_EQ(plain, "from env");

    // While the tool waits on a FIFO, its command line holds no password.
    std::string fifo = dir_ + "/fifo";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    int toolOut = -1;
    const pid_t pid = spawnWithInput(
        {std::string(PROJECT_BINARY_DIR) + "/bin/xmlconfigtool", "-P", "hidden-pw", "-F", fifo, "-p", "07"}, "/dev/null",
        &toolOut);
    ASSERT_GT(pid, 0);
    // The tool blocks opening the FIFO until a reader comes: look at its command line first,
    // once it waits in openat (257), when its scan has surely run. Only the tool's own /proc
    // files are read: another process's may block its reader for as long as that one is busy.
    const std::string proc = "/proc/" + std::to_string(pid);
    std::string cmdlines;
    for (int i = 0; i < 3000 && cmdlines.empty(); ++i) {
        if (xctest::readFile(proc + "/syscall").rfind("257 ", 0) == 0) cmdlines = xctest::readFile(proc + "/cmdline");
        else usleep(10000);
    }
    // A reader that never blocks: the tool's open then goes through, its few bytes wait in the
    // FIFO until it ended, and a tool that ended without opening it fails the test, not hangs it.
    int fd = open(fifo.c_str(), O_RDONLY | O_NONBLOCK);
    EXPECT_GE(fd, 0) << strerror(errno);
    Result waiting = finish(pid, toolOut);
    std::string got;
    char buf[512];
    for (ssize_t n; fd >= 0 && (n = read(fd, buf, sizeof buf)) > 0;) got.append(buf, static_cast<size_t>(n));
    if (fd >= 0) close(fd);
    EXPECT_EQ(waiting.code, 0);
    EXPECT_FALSE(cmdlines.empty());
    EXPECT_EQ(cmdlines.find("hidden-pw"), std::string::npos);
    ASSERT_TRUE(pythonDecrypt(got, plain)) << got;
    EXPECT_EQ(plain, "hidden-pw");
    std::string trace = xctest::readFile(traceFile);
    EXPECT_FALSE(trace.empty());
    for (const char *pw : {"pa ss", "from env", "hidden-pw"}) EXPECT_EQ(trace.find(pw), std::string::npos) << pw;
}

// A password file the disk cannot take (a size limit, a full disk) is kept as it was, the run
// says it failed, and nothing is left beside it; with room the next run replaces it.
TEST_F(XcTool, APasswordFileThatCannotBeWrittenIsKept) {
    const std::string folder = dir_ + "/secrets", out = folder + "/pw.txt";
    ASSERT_EQ(mkdir(folder.c_str(), 0700), 0);
    ASSERT_EQ(tool({"-P", "old-pw", "-F", out, "-p", "07"}).code, 0);
    const std::string xc = std::string(PROJECT_BINARY_DIR) + "/bin/xmlconfigtool -P new-pw -F " + out + " -p 07";
    struct Case {
        const char *name;
        bool needsRoot;
        std::string setUp;
    } cases[] = {
        {"file size limit", false, "trap '' XFSZ; /usr/bin/prlimit --fsize=16 "},
        {"full disk", true,
         "cp -a " + folder + " " + dir_ + "/copy && mount -t tmpfs -o size=64k tmpfs " + folder + " && cp -a " + dir_ +
             "/copy/. " + folder + " && rm -r " + dir_ + "/copy && { cat /dev/zero > " + folder +
             "/fill 2>/dev/null; test -s " + folder + "/fill; } && "},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        if (c.needsRoot && geteuid() != 0) {
            std::printf("skipped: a tmpfs in a mount namespace needs root\n");
            continue;
        }
        const std::string before = xctest::readFile(out);
        ASSERT_FALSE(before.empty());
        // The run and the file as they are in the test's mount namespace; then, with room, a
        // second run.
        const std::string script = c.setUp + xc + " > /dev/null 2>&1; echo $? > " + dir_ + "/rc; cat " + out + " > " +
                                   dir_ + "/after; ls -A " + folder + " | grep -vx fill > " + dir_ + "/listing; rm -f " +
                                   folder + "/fill; " + xc + " > /dev/null 2>&1; echo $? > " + dir_ +
                                   "/rc2; cat " + out + " > " + dir_ + "/after2";
        std::vector<std::string> argv = {"/bin/sh", "-c", script};
        if (c.needsRoot) argv.insert(argv.begin(), {"/usr/bin/unshare", "-m", "--propagation", "private"});
        ASSERT_EQ(runWithInput(argv, "/dev/null").code, 0);
        EXPECT_EQ(xctest::readFile(dir_ + "/rc"), "114\n");
        EXPECT_EQ(xctest::readFile(dir_ + "/after"), before) << "the old password file is kept whole";
        EXPECT_EQ(xctest::readFile(dir_ + "/listing"), "pw.txt\n") << "no temporary file left behind";
        EXPECT_EQ(xctest::readFile(dir_ + "/rc2"), "0\n");
        EXPECT_NE(xctest::readFile(dir_ + "/after2"), before) << "with room the file is replaced";
        EXPECT_FALSE(xctest::readFile(dir_ + "/after2").empty());
    }
}

} // namespace

namespace {

// The invoker in both modes, the msn program, envdump and grep under strace: one execve
// each of the program itself, the argument vector as built, no shell, and the invoker's
// environment exactly the four entries.
TEST_F(XcTool, ProgramsStartWithOneExecveEachAndNoShell) {
    if (xctest::run({"strace", "-o", "/dev/null", "true"}) != 0) GTEST_SKIP() << "strace cannot trace here";
    std::string home = dir_ + "/ho me;$(id)";
    std::string bin = home + "/lx8266/07/bin";
    ASSERT_EQ(xctest::run({"mkdir", "-p", home + "/config", home + "/bin", bin}), 0);
    setenv("BRENLOWHOME", home.c_str(), 1);
    auto script = [&](const std::string &path, const std::string &body) {
        std::ofstream(path) << "#!/bin/sh\n" << body;
        chmod(path.c_str(), 0755);
    };
    // Shell built-ins only, so every execve in the trace is one the tool made.
    script(home + "/bin/envdump", "printf 'lx8266 Product %s\\n' \"$2\"\n");
    script(bin + "/inv", "if [ \"$1\" = -g ]; then printf 'noise\\nStarting user script...\\n"
                         "instance=inst1[\\nsection=A[{HOST=fromInv}]\\n]\\n'; "
                         "else while read -r l; do printf '%s\\n' \"$l\"; done > \"$0.in\"; fi\n");
    script(bin + "/msn", "printf 'my host; $(id)\\n'\n");
    std::ofstream(home + "/config/07.config") << "LIBPATH=/lib/a\nLD_LIBRARY_PATH = /lib/b\nSHLIB_PATH=/lib/c\n"
                                                 "ZKRRTE_DIR=/rte\n";
    std::ifstream in(std::string(PROJECT_SOURCE_DIR) + "/configtool/nls/xc_dd.properties", std::ios::binary);
    std::ofstream(home + "/config/xc_dd.properties", std::ios::binary) << in.rdbuf();
    std::ofstream(home + "/config/07_dd.properties") << "X=y\n";
    std::string desc = home + "/config/07.xml";
    std::string agent = kAgent;
    agent.insert(agent.rfind("</agent>"), "<plugins><plugin id='i' ptype='xainvoker'><invocation><program name='inv'/>"
                                          "<msn>msn</msn></invocation></plugin>"
                                          "<plugin id='d' ptype='instdiscovery'><invocation><program name='disc'/>"
                                          "</invocation><rspfile name='disc.rsp'/></plugin>"
                                          "<plugin id='p' ptype='postinstdiscovery'><invocation><program name='post'/>"
                                          "</invocation><rspfile name='post.rsp'/></plugin></plugins>");
    script(bin + "/disc", "printf 'one\\ntwo\\n' > \"${0%/*}/disc.rsp\"\n");
    script(bin + "/post", "while read -r l; do printf '%s\\n' \"$l\"; done < \"${0%/*}/post.rsp\" > \"$0.got\"\n");
    std::ofstream(desc) << agent;
    std::string rsp = home + "/in.rsp";
    std::ofstream(rsp) << "[A]\nNOTE=n\n";

    std::string tool = std::string(PROJECT_BINARY_DIR) + "/bin/xmlconfigtool";
    std::string log = dir_ + "/strace.log";
    saveEnv("ASAN_OPTIONS");
    const char *asan = getenv("ASAN_OPTIONS");
    setenv("ASAN_OPTIONS", (std::string(asan ? asan : "") + ":detect_leaks=0").c_str(), 1);
    ASSERT_EQ(xctest::run({"strace", "-f", "-qq", "-v", "-e", "trace=execve", "-s", "4096", "-o", log, tool, "-p",
                           "07", "-c", desc, "-i", "inst1", "-g"}),
              0);
    std::string trace = xctest::readFile(log);
    EXPECT_EQ(xctest::readFile(home + "/config/07_inst1.tmp"), "[A]\nHOST=fromInv\n");
    const std::string env = "[\"LIBPATH=/lib/a\", \"LD_LIBRARY_PATH=/lib/b\", \"SHLIB_PATH=/lib/c\", "
                            "\"ZKRRTE_DIR=/rte\"]";
    EXPECT_EQ(xctest::count(trace, "execve(\"" + bin + "/inv\", [\"" + bin + "/inv\", \"-g\", \"my host; $(id)\"], " +
                                       env + ")"),
              1u)
        << trace;
    EXPECT_EQ(xctest::count(trace, "execve(\"" + bin + "/msn\", [\"" + bin + "/msn\"], " + env + ")"), 1u) << trace;
    EXPECT_EQ(xctest::count(trace, "execve(\"" + bin + "/inv\""), 1u) << trace;
    EXPECT_GE(xctest::count(trace, "execve(\"" + home + "/bin/envdump\", [\"" + home + "/bin/envdump\", \"-p\", \"07\"]"),
              1u)
        << trace;
    EXPECT_EQ(xctest::count(trace, "execve(\"/bin/sh\""), 0u) << trace;
    EXPECT_EQ(xctest::count(trace, "execve(\"/usr/bin/sh\""), 0u) << trace;

    // Write mode: the configuration goes to the invoker's standard input, "-p" its parameter.
    ASSERT_EQ(xctest::run({"strace", "-f", "-qq", "-v", "-e", "trace=execve", "-s", "4096", "-o", log, tool, "-p",
                           "07", "-c", desc, "-i", "inst1", "-s", rsp}),
              0);
    trace = xctest::readFile(log);
    EXPECT_EQ(xctest::count(trace, "execve(\"" + bin + "/inv\", [\"" + bin + "/inv\", \"-p\", \"my host; $(id)\"], " +
                                       env + ")"),
              1u)
        << trace;
    EXPECT_EQ(xctest::count(trace, "execve(\"/bin/sh\""), 0u) << trace;
    PXJ::AgentConfig back;
    ASSERT_TRUE(PXJ::ConfigParser::parseConfigFromStream(xctest::readFile(bin + "/inv.in"), &back));
    std::string v;
    ASSERT_NE(back.getInstance("inst1"), nullptr);
    ASSERT_TRUE(back.getInstance("inst1")->getSection("A", "")->getEntryValue("NOTE", v));
    EXPECT_EQ(v, "n");
    // A console run without -i: discovery and post-discovery start directly, no arguments.
    std::string answers = home + "/answers.txt";
    std::ofstream(answers) << "2\n2\n";
    Result r = runWithInput({"strace", "-f", "-qq", "-e", "trace=execve", "-s", "4096", "-o", log, tool, "-p", "07",
                             "-c", desc, "-a", "lx8266"},
                            answers);
    EXPECT_EQ(r.code, 0) << r.out;
    trace = xctest::readFile(log);
    // The directory, "/" and the name: the program directory already ends in "/".
    EXPECT_EQ(xctest::count(trace, "execve(\"" + bin + "//disc\", [\"" + bin + "//disc\"]"), 1u) << trace;
    EXPECT_EQ(xctest::count(trace, "execve(\"" + bin + "//post\", [\"" + bin + "//post\"]"), 1u) << trace;
    EXPECT_EQ(xctest::count(trace, "execve(\"/bin/sh\""), 0u) << trace;
    EXPECT_EQ(xctest::readFile(bin + "/post.got"), "two\n");

    // The invoker stored it: no instance file of the tool's own.
    PXJ::String host;
    ASSERT_TRUE(PXJ::Util::getHostName(host));
    EXPECT_NE(xctest::run({"test", "-e", home + "/config/" + host.toUTF8() + "_07_inst1.cfg"}), 0);
    EXPECT_NE(xctest::run({"test", "-e", stored_}), 0);
}

} // namespace

namespace {

// The example agent's tool description configures an instance silently and gives it back.
TEST_F(XcTool, TheExampleDescriptionConfiguresAnInstance) {
    for (const char *f : {"07_config.xml", "07_dd.properties"}) {
        std::ifstream in(std::string(PROJECT_SOURCE_DIR) + "/examples/configtool/" + f, std::ios::binary);
        std::ofstream(dir_ + "/config/" + f, std::ios::binary) << in.rdbuf();
    }
    std::string desc = dir_ + "/config/07_config.xml";
    std::string rsp = write("ex.rsp", "[AGENT]\nK07_SITE=lab=one\n[DB]\nHOST.db2=127.0.0.1\nPORT.db2=5433\n");
    ASSERT_EQ(tool({"-p", "07", "-c", desc, "-i", "example", "-s", rsp}).code, 0);
    ASSERT_EQ(tool({"-p", "07", "-c", desc, "-i", "example", "-g"}).code, 0);
    EXPECT_EQ(xctest::readFile(dir_ + "/config/07_example.tmp"),
              "[AGENT]\nK07_SAMPLE_INTERVAL=60\nK07_SITE=lab=one\n[DB]\nHOST.db2=127.0.0.1\nPORT.db2=5433\n");
}

} // namespace

namespace {

// -x prints the key's text from the batch catalogue of the language LANG selects.
TEST_F(XcTool, CatalogueTextFollowsTheLanguage) {
    saveEnv("LANG");
    saveEnv("LC_ALL");
    unsetenv("LC_ALL");
    for (const char *lang : {"en", "de"}) {
        std::string folder = dir_ + "/InstallQVX/xmlconfig/nls/msg/" + lang;
        ASSERT_EQ(xctest::run({"mkdir", "-p", folder}), 0);
        std::ofstream(folder + "/batch.txt") << "# batch texts\nKEY1=text of " << lang << "\n";
    }
    setenv("LANG", "de_DE.UTF-8", 1);
    Result r = tool({"-x", "KEY1", "-v", "1"});
    EXPECT_EQ(r.code, 0);
    EXPECT_EQ(r.out, "text of de\n");
    setenv("LANG", "en_US.UTF-8", 1);
    r = tool({"-x", "KEY1", "-v", "1"});
    EXPECT_EQ(r.code, 0);
    EXPECT_EQ(r.out, "text of en\n");
    // No catalogue for the language: 118 and nothing printed.
    setenv("LANG", "fr_FR.UTF-8", 1);
    r = tool({"-x", "KEY1", "-v", "1"});
    EXPECT_EQ(r.code, 118);
    EXPECT_EQ(r.out, "");
}

} // namespace

namespace {

// -e: a silent run merges into the environment file, keeping its other lines, mode and
// owner (another user's file too, when the test runs as root); no ".new" or ".bak" stays
// and a link planted at ".new" is never followed.
TEST_F(XcTool, ASilentRunWritesTheEnvironmentFile) {
    std::string env = write("agent.env", "# settings\n  HOST = old \nOTHER=1\n" + std::string(10000, 'y') + "=z\n");
    chmod(env.c_str(), 0640);
    std::string target = write("precious", "keep\n");
    ASSERT_EQ(symlink(target.c_str(), (env + ".new").c_str()), 0);
    std::string rsp = write("e.rsp", "[A]\nNOTE=n\n");
    ASSERT_EQ(tool({"-p", "07", "-c", desc_, "-i", "inst1", "-s", rsp, "-e", env}).code, 0);
    std::string text = xctest::readFile(env);
    // A silent run starts from the description's defaults, so HOST takes its default in
    // place; the long line stays whole; NOTE and the encrypted password are appended.
    EXPECT_EQ(text.rfind("# settings\nHOST=h0\nOTHER=1\n" + std::string(10000, 'y') + "=z\nPASS={AES256:keyfile:a}", 0),
              0u)
        << text.substr(0, 200);
    EXPECT_NE(text.find("\nNOTE=n\n"), std::string::npos);
    struct stat st;
    ASSERT_EQ(stat(env.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0640u);
    EXPECT_EQ(xctest::readFile(target), "keep\n");
    EXPECT_NE(access((env + ".new").c_str(), F_OK), 0);
    EXPECT_NE(access((env + ".bak").c_str(), F_OK), 0);
    EXPECT_NE(access(stored_.c_str(), F_OK), 0); // the instance file is not written

    // As root, over a 0640 file of another user: the rewrite keeps its mode and owner.
    if (geteuid() != 0) return;
    const uid_t uid = 65534;
    const gid_t gid = 65533;
    ASSERT_EQ(chown(env.c_str(), uid, gid), 0);
    std::string rsp2 = write("e2.rsp", "[A]\nNOTE=second\n");
    ASSERT_EQ(tool({"-p", "07", "-c", desc_, "-i", "inst1", "-s", rsp2, "-e", env}).code, 0);
    EXPECT_NE(xctest::readFile(env).find("\nNOTE=second\n"), std::string::npos);
    ASSERT_EQ(stat(env.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0640u);
    EXPECT_EQ(st.st_uid, uid);
    EXPECT_EQ(st.st_gid, gid);
    EXPECT_NE(access((env + ".new").c_str(), F_OK), 0);
}

} // namespace

namespace {

// An invoker plug-in for another platform does not run: the run reads and writes the stored
// instance file as it would without one.
TEST_F(XcTool, AnInvokerForAnotherPlatformLeavesTheRunToTheStoredFile) {
    std::string bin = dir_ + "/lx8266/07/bin";
    ASSERT_EQ(xctest::run({"mkdir", "-p", bin, dir_ + "/bin"}), 0);
    // envdump names this platform's program folder, where the invoker is.
    std::string envdump = write("bin/envdump", "#!/bin/sh\nprintf 'lx8266 Product %s\\n' \"$2\"\n");
    chmod(envdump.c_str(), 0755);
    std::string inv = bin + "/inv";
    std::ofstream(inv) << "#!/bin/sh\necho ran >> \"$0.ran\"\n";
    chmod(inv.c_str(), 0755);
    std::string agent = kAgent;
    agent.insert(agent.rfind("</agent>"), "<plugins><plugin id='i' ptype='xainvoker'><invocation><program name='inv'/>"
                                          "</invocation><platforms><arch name='aix'/></platforms></plugin></plugins>");
    std::string desc = write("config/07inv.xml", agent);
    write(stored_.substr(dir_.size() + 1), "instance=inst1[\nsection=A[{HOST=stored}{NOTE=kept}]\n]\n");

    // -g gives the stored values, the console run starts from them and writes the file.
    ASSERT_EQ(tool({"-p", "07", "-c", desc, "-i", "inst1", "-a", "lx8266", "-g"}).code, 0);
    EXPECT_NE(xctest::readFile(dir_ + "/config/07_inst1.tmp").find("HOST=stored\n"), std::string::npos);
    std::string answers = write("answers.txt", "1\n\n\n\n\n\n");
    Result r = runWithInput({std::string(PROJECT_BINARY_DIR) + "/bin/xmlconfigtool", "-p", "07", "-c", desc, "-i",
                             "inst1", "-a", "lx8266"},
                            answers);
    EXPECT_EQ(r.code, 0) << r.out;
    EXPECT_NE(r.out.find("(default is: stored)"), std::string::npos) << r.out;
    std::string file = xctest::readFile(stored_);
    EXPECT_NE(file.find("{HOST=stored}"), std::string::npos) << file;
    EXPECT_NE(file.find("{NOTE=kept}"), std::string::npos) << file;
    EXPECT_NE(access((inv + ".ran").c_str(), F_OK), 0) << "the other platform's invoker ran";
}

} // namespace

namespace {

// The tool with args; its exit code, and its standard error in *err.
int toolErr(const std::string &dir, const std::vector<std::string> &args, std::string *err) {
    std::vector<std::string> copies{std::string(PROJECT_BINARY_DIR) + "/bin/xmlconfigtool"};
    copies.insert(copies.end(), args.begin(), args.end());
    int out = -1;
    const std::string errPath = dir + "/stderr.txt";
    pid_t pid = spawnWithInput(copies, "/dev/null", &out, errPath);
    if (pid < 0) return -1;
    int code = finish(pid, out).code;
    *err = xctest::readFile(errPath);
    return code;
}

// The ids and values of the stored instance's R sections.
std::map<std::string, std::string> storedInstances(const std::string &instance) {
    PXJ::AgentConfig config;
    std::map<std::string, std::string> got;
    if (!PXJ::ConfigParser::parseConfig("07", instance, &config)) return got;
    const PXJ::InstanceConfig *in = config.getInstance(instance);
    for (int i = 0; in && i < in->getNumSections(); ++i) {
        const PXJ::ConfigSection *cs = in->getSection(i);
        std::string port;
        if (cs->getName() == "R" && cs->getEntryValue("port", port)) got[cs->getID()] = port;
    }
    return got;
}

// Whether the C library has the locale (scripts/deps.sh makes en_US.ISO-8859-1).
bool haveLocale(const char *name) {
    locale_t l = newlocale(LC_ALL_MASK, name, static_cast<locale_t>(0));
    if (l) freelocale(l);
    return l != static_cast<locale_t>(0);
}

// The syntax characters of the stream and the response file, and blanks, in instance ids.
const std::vector<std::string> kSyntaxIds = {
    "a:b",  "k=v",  "x=y=z", "back\\slash", "end\\",   "\\\\two", "[br]",  "a]b",     "a[b",   "two words",
    " lead", "trail ", "a{b}c", "a.b",      "=",      ":",       "#hash", ";semi",  "a\\=b", "a\\:b",
    "[x]=[y]", "plain"};

// The ids come back identical: stored (as a console run stores them, UTF-8), through -g, a
// silent run of the generated file into another instance, and -g again, with the tool in the
// locale given (its texts are in that locale's code page).
void idsComeBackIdentical(const std::string &dir, const std::string &desc, const char *locale,
                          const std::vector<std::string> &ids) {
    setenv("LC_ALL", locale, 1);
    PXJ::AgentConfig config;
    PXJ::InstanceConfig *inst = config.createInstance("inst1");
    PXJ::ConfigSection *a = inst->addSection("A");
    a->writeEntry("HOST", "h0");
    a->writeEntry("NOTE", "n");
    std::map<std::string, std::string> expected;
    for (size_t i = 0; i < ids.size(); ++i) {
        PXJ::ConfigSection *r = inst->addSection("R");
        r->setID(ids[i]);
        r->writeEntry("port", std::to_string(10 + i));
        expected[ids[i]] = std::to_string(10 + i);
    }
    PXJ::ConfigWriter writer;
    ASSERT_TRUE(writer.writeConfig(&config, "07", "inst1"));
    ASSERT_EQ(storedInstances("inst1"), expected);

    ASSERT_EQ(tool({"-p", "07", "-c", desc, "-i", "inst1", "-g"}).code, 0) << locale;
    const std::string stream = dir + "/config/07_inst1.tmp";
    const std::string first = xctest::readFile(stream);
    EXPECT_NE(first.find("\nport.k\\=v=11\n"), std::string::npos) << first;
    EXPECT_NE(first.find("\nport.a:b=10\n"), std::string::npos) << first;
    EXPECT_NE(first.find("\nport.trail\\ =21\n"), std::string::npos) << first;
    std::string err;
    ASSERT_EQ(toolErr(dir, {"-p", "07", "-c", desc, "-i", "inst2", "-s", stream}, &err), 0) << err;
    EXPECT_EQ(err, "");
    EXPECT_EQ(storedInstances("inst2"), expected) << locale;
    ASSERT_EQ(tool({"-p", "07", "-c", desc, "-i", "inst2", "-g"}).code, 0);
    const std::string second = xctest::readFile(dir + "/config/07_inst2.tmp");
    EXPECT_EQ(second.substr(second.find("[R]")), first.substr(first.find("[R]"))); // [A] gained PASS's default
}

TEST_F(XcTool, InstanceIdsComeBackIdenticalThroughTheStreamAndASilentRun) {
    saveEnv("LC_ALL");
    std::vector<std::string> ids = kSyntaxIds;
    ids.insert(ids.end(), {"\xc3\xbcn\xc3\xaf\xe2\x82\xac", "\xe6\x97\xa5\xe6\x9c\xac"});
    idsComeBackIdentical(dir_, desc_, "C.UTF-8", ids);
    if (::testing::Test::HasFatalFailure()) return;
    // Written by hand: an unescaped ":" in an id is the id's own.
    std::string rsp = write("hand.rsp", "[A]\nNOTE=n\n[R]\nport.a:b=5\nport.q\\=r\\]=6\n");
    ASSERT_EQ(tool({"-p", "07", "-c", desc_, "-i", "inst3", "-s", rsp}).code, 0);
    EXPECT_EQ(storedInstances("inst3"), (std::map<std::string, std::string>{{"a:b", "5"}, {"q=r]", "6"}}));
}

// The same ids, and ids of the Latin-1 letters, in a Latin-1 locale: the stream is in the
// process code page both ways.
TEST_F(XcTool, InstanceIdsComeBackIdenticalInALatin1Locale) {
    if (!haveLocale("en_US.ISO-8859-1")) GTEST_SKIP() << "no locale en_US.ISO-8859-1 (scripts/deps.sh makes it)";
    saveEnv("LC_ALL");
    std::vector<std::string> ids = kSyntaxIds;
    ids.insert(ids.end(), {"Gen\xc3\xa8ve", "\xc3\xbcn\xc3\xaf", "\xc3\xbf\xc3\x80"});
    idsComeBackIdentical(dir_, desc_, "en_US.ISO-8859-1", ids);
}

// Under a Latin-1 locale a response file and the -g stream are Latin-1: values, ids and
// passwords read from one come back the same through -g and a silent run of its stream; a
// stored text the code page cannot hold is refused by -g naming its key, nothing written.
TEST_F(XcTool, Latin1ValuesIdsAndPasswordsComeBackThroughTheStream) {
    if (!haveLocale("en_US.ISO-8859-1")) GTEST_SKIP() << "no locale en_US.ISO-8859-1 (scripts/deps.sh makes it)";
    saveEnv("LC_ALL");
    setenv("LC_ALL", "en_US.ISO-8859-1", 1);
    auto host = [](const std::string &instance) {
        PXJ::AgentConfig config;
        std::string value;
        if (PXJ::ConfigParser::parseConfig("07", instance, &config))
            if (const PXJ::InstanceConfig *in = config.getInstance(instance))
                for (int i = 0; i < in->getNumSections(); ++i)
                    if (in->getSection(i)->getName() == "A") in->getSection(i)->getEntryValue("HOST", value);
        return value;
    };
    std::string rsp = write("latin1.rsp", "[A]\nHOST=Jos\xe9\nNOTE=n\nPASS=p\xe4ss\n[R]\nport.Gen\xe8ve=5\n");
    std::string err;
    ASSERT_EQ(toolErr(dir_, {"-p", "07", "-c", desc_, "-i", "inst1", "-s", rsp}, &err), 0) << err;
    EXPECT_EQ(host("inst1"), "Jos\xc3\xa9");
    EXPECT_EQ(storedInstances("inst1"), (std::map<std::string, std::string>{{"Gen\xc3\xa8ve", "5"}}));
    ASSERT_EQ(tool({"-p", "07", "-c", desc_, "-i", "inst1", "-g"}).code, 0);
    const std::string first = xctest::readFile(dir_ + "/config/07_inst1.tmp");
    EXPECT_NE(first.find("\nHOST=Jos\xe9\n"), std::string::npos) << first;
    EXPECT_NE(first.find("\nPASS=p\xe4ss\n"), std::string::npos) << first;
    EXPECT_NE(first.find("\nport.Gen\xe8ve=5\n"), std::string::npos) << first;
    ASSERT_EQ(toolErr(dir_, {"-p", "07", "-c", desc_, "-i", "inst2", "-s", dir_ + "/config/07_inst1.tmp"}, &err), 0)
        << err;
    EXPECT_EQ(host("inst2"), "Jos\xc3\xa9");
    EXPECT_EQ(storedInstances("inst2"), storedInstances("inst1"));
    ASSERT_EQ(tool({"-p", "07", "-c", desc_, "-i", "inst2", "-g"}).code, 0);
    EXPECT_EQ(xctest::readFile(dir_ + "/config/07_inst2.tmp"), first);

    PXJ::AgentConfig config;
    PXJ::ConfigSection *a = config.createInstance("inst3")->addSection("A");
    a->writeEntry("HOST", "\xe2\x82\xac");
    a->writeEntry("NOTE", "n");
    ASSERT_TRUE(PXJ::ConfigWriter().writeConfig(&config, "07", "inst3"));
    EXPECT_EQ(toolErr(dir_, {"-p", "07", "-c", desc_, "-i", "inst3", "-g"}, &err), 114);
    EXPECT_NE(err.find("the line of HOST"), std::string::npos) << err;
    EXPECT_NE(err.find("UTF-8 locale"), std::string::npos) << err;
    EXPECT_NE(access((dir_ + "/config/07_inst3.tmp").c_str(), F_OK), 0);
}

// A NUL byte would silently end the file there: the file is refused (110) with its line,
// nothing is written.
TEST_F(XcTool, ANulByteRefusesTheResponseFile) {
    const char raw[] = "[A]\nNOTE=n\nHOST=h\0x\nPASS=pw\n[R]\nport.1=5\n";
    const std::string text(raw, sizeof raw - 1);
    std::string rsp = write("nul.rsp", text);
    std::string err;
    EXPECT_EQ(toolErr(dir_, {"-p", "07", "-c", desc_, "-i", "inst1", "-s", rsp}, &err), 110);
    EXPECT_NE(err.find("NUL byte on line 3"), std::string::npos) << err;
    EXPECT_NE(access(stored_.c_str(), F_OK), 0);
    // The same without the NUL is taken whole.
    std::string clean = text;
    clean.erase(clean.find('\0'), 1);
    EXPECT_EQ(toolErr(dir_, {"-p", "07", "-c", desc_, "-i", "inst1", "-s", write("clean.rsp", clean)}, &err), 0) << err;
    EXPECT_EQ(storedInstances("inst1"), (std::map<std::string, std::string>{{"1", "5"}}));
}

const char *kChecked = "<agent><id>07</id><productName>P</productName>"
                       "<condition ID='web'><item name='$(WM_MODE)' value='web'/></condition>"
                       "<section name='W'><property name='WM_MODE' type='string' defaultValue='web'/>"
                       "<property name='WM_PORT' type='numeric' defaultValue='1920'/>"
                       "<property name='WM_LEVEL' type='restricted' defaultValue='info'><values>"
                       "<value name='info'><label>Info</label></value><value name='debug'><label>Debug</label></value>"
                       "</values></property>"
                       "<property name='WM_PASSWORD' type='password' required='true'/>"
                       "<property name='WM_CERT' type='string' required='true' condition='web'/></section>"
                       "<section name='R'><repeatable><sectionLabel>R</sectionLabel><idLabel>Id</idLabel></repeatable>"
                       "<property name='port' type='numeric'/></section></agent>";

// Silent values meet the console's checks: a number that is none, a choice that is none of
// its values, a required property left empty refuse the run (111) naming the property, and
// nothing is written; a key that names no property is a warning naming it.
TEST_F(XcTool, SilentValuesMeetTheConsolesChecks) {
    std::string desc = write("config/checked.xml", kChecked);
    const std::string good = "[W]\nWM_PASSWORD=s3cret\nWM_CERT=c.pem\n";
    struct Case {
        const char *what;
        std::string rsp;
        const char *named;
    } refused[] = {
        {"not a number", good + "WM_PORT=notanumber\n", "WM_PORT"},
        {"not a choice", good + "WM_LEVEL=verbose\n", "WM_LEVEL"},
        {"the choice's label", good + "WM_LEVEL=Debug\n", "WM_LEVEL"},
        {"no password", "[W]\nWM_CERT=c.pem\n", "WM_PASSWORD"},
        {"an empty password", "[W]\nWM_PASSWORD=\nWM_CERT=c.pem\n", "WM_PASSWORD"},
        {"a required value its condition asks for", "[W]\nWM_PASSWORD=s3cret\n", "WM_CERT"},
        {"an instance's number", good + "[R]\nport.a=1\nport.b=x1\n", "port"},
    };
    saveEnv("YWN_TRC1");
    unsetenv("YWN_TRC1");
    for (const Case &c : refused) {
        std::string err;
        EXPECT_EQ(toolErr(dir_, {"-p", "07", "-c", desc, "-i", "inst1", "-s", write("bad.rsp", c.rsp)}, &err), 111)
            << c.what;
        EXPECT_NE(err.find(std::string("property ") + c.named + " "), std::string::npos) << c.what << ": " << err;
        EXPECT_EQ(err.find("s3cret"), std::string::npos) << err;
        // The trace went to the tool's trace file, not into the terminal.
        EXPECT_EQ(err.find("Run silent agent configuration failed"), std::string::npos) << err;
        EXPECT_NE(access(stored_.c_str(), F_OK), 0) << c.what;
    }
    EXPECT_NE(xctest::readFile(dir_ + "/logs/xmlconfigtool.log").find("Run silent agent configuration failed"),
              std::string::npos);

    // Its condition off, the required value is not asked for; an unknown key is named.
    std::string traceFile = dir_ + "/trace.log";
    setenv("YWN_TRC1", ("ALL > " + traceFile).c_str(), 1);
    std::string err;
    EXPECT_EQ(toolErr(dir_,
                      {"-p", "07", "-c", desc, "-i", "inst1", "-s",
                       write("ok.rsp", "[W]\nWM_MODE=batch\nWM_PASSWORD=s3cret\nWM_LEVEL=debug\nWM_COLOUR=red\n"
                                       "[R]\nport.a=1\nspeed.a=2\n")},
                      &err),
              0)
        << err;
    EXPECT_NE(err.find("warning: the response file's key WM_COLOUR names no property"), std::string::npos) << err;
    EXPECT_NE(err.find("warning: the response file's key speed names no property"), std::string::npos) << err;
    EXPECT_EQ(access(stored_.c_str(), F_OK), 0);
    // The crypto trace names neither the password nor its length.
    std::string trace = xctest::readFile(traceFile);
    EXPECT_FALSE(trace.empty());
    EXPECT_EQ(trace.find("s3cret"), std::string::npos);
    EXPECT_FALSE(std::regex_search(trace, std::regex("crypted [0-9]+ bytes"))) << trace;
}

} // namespace
