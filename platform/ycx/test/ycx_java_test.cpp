// The Java launch (on a stand-in bin/java that shows what it was given) and the stored portal
// credentials that `qvxctl portal login` writes.
#include "ycx61.h"
#include "ycx_internal.h"
#include "ycxtest.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace ycx {
namespace {

// A Java home whose bin/java writes its argument file, its command line and its signal state
// to files of the home, then ends as JV_END says: a number is its exit status, a signal name
// the signal it sends itself; "skip" ends with 5 without reading the argument file.
class YcxJavaLaunch : public ::testing::Test {
protected:
    // The script builds its report names from $0, its own path, so each report lands beside
    // bin/java under the suffix that shown() takes. Execute permission has to be set after the
    // file is written, or the launch would find a program it may not run.
    void SetUp() override {
        home_ = ycxtest::tempDir("java");
        mkdir((home_ + "/bin").c_str(), 0700);
        // "${1#@}" strips the leading @ of the first argument, which leaves the path of the
        // argument file, and cat then reads that file to its end. With "skip" the shell exits
        // before this point, so a writer on the other side finds its reader gone.
        ycxtest::spill(home_ + "/bin/java",
                       "#!/bin/sh\n"
                       "[ \"$JV_END\" = skip ] && exit 5\n"
                       "cat \"${1#@}\" > \"$0.args\"\n"
                       "cat /proc/$$/cmdline > \"$0.cmdline\"\n"
                       // Read by the shell itself: while it waits for a child of its own it
                       // blocks every signal.
                       "while IFS= read -r l; do case \"$l\" in SigBlk:*|SigIgn:*) echo \"$l\";; esac; done"
                       " < /proc/$$/status > \"$0.signals\"\n"
                       "case \"$JV_END\" in [0-9]*) exit \"$JV_END\";; *) kill -\"$JV_END\" $$;; esac\n");
        chmod((home_ + "/bin/java").c_str(), 0700);
    }
    void TearDown() override {
        unsetenv("JV_END");
        // Reports that a test never produced just fail to unlink. The list has to name each file
        // the script can write, because rmdir removes only empty directories.
        for (const char *f : {"/bin/java", "/bin/java.args", "/bin/java.cmdline", "/bin/java.signals"})
            unlink((home_ + f).c_str());
        rmdir((home_ + "/bin").c_str());
        rmdir(home_.c_str());
    }
    // JV_END travels through this process's environment, which the launched script inherits. The
    // arguments are taken by value so that v can hold writable pointers into them for the length
    // of the call.
    int launch(const char *options, std::vector<std::string> args, const char *end = "0") {
        setenv("JV_END", end, 1);
        std::vector<char *> v;
        for (std::string &a : args) v.push_back(a.data());
        v.push_back(nullptr);
        // The last parameter is the index of the last argument, not a count: {"x"} passes 0 and an
        // empty list passes -1.
        return executeJavaCommand(home_.c_str(), "com/x/Main", "/a b/c.jar:/d", options, v.data(),
                                  static_cast<int>(args.size()) - 1);
    }
    std::string shown(const char *what) { return ycxtest::slurp(home_ + "/bin/java." + what); }
    std::string home_;
};

TEST_F(YcxJavaLaunch, PutsTheWholeCommandInTheArgumentFileQuoted) {
    // The option text is split at runs of blanks and tabs, and those at its ends add no empty
    // entry, so it yields just two options. The arguments are not split: "p w..." stays one entry
    // and the empty one is kept.
    ASSERT_EQ(launch("  -Xmx256m\t -Dq=1  ", {"-P", "p w\"'\\#@\n\r\t\f", "", "@file", "Zürich ✓"}), 0);
    // Each entry is one line in double quotes. A double quote or backslash gains a backslash, and
    // newline, carriage return, tab and form feed become two-character escapes, so an argument
    // cannot break its line. The single quote, # and @ and the UTF-8 bytes pass unchanged.
    EXPECT_EQ(shown("args"), "\"-XX:+PerfDisableSharedMem\"\n\"-Xmx256m\"\n\"-Dq=1\"\n\"-cp\"\n\"/a b/c.jar:/d\"\n"
                             "\"com/x/Main\"\n\"-P\"\n\"p w\\\"'\\\\#@\\n\\r\\t\\f\"\n"
                             "\"\"\n\"@file\"\n\"Zürich ✓\"\n");
    // The explicit lengths keep the NUL bytes that separate the entries of /proc cmdline: 8 is
    // "/bin/sh" with its NUL, 12 is a NUL, the eleven characters "@/dev/fd/3" with its terminator.
    // The kernel puts the interpreter in front of the script, and no option or argument shows
    // here.
    EXPECT_EQ(shown("cmdline"), std::string("/bin/sh\0", 8) + home_ + "/bin/java" + std::string("\0@/dev/fd/3\0", 12));
    // No options, no arguments.
    ASSERT_EQ(launch(nullptr, {}), 0);
    EXPECT_EQ(shown("args"), "\"-XX:+PerfDisableSharedMem\"\n\"-cp\"\n\"/a b/c.jar:/d\"\n\"com/x/Main\"\n");
}

TEST_F(YcxJavaLaunch, GivesTheExitStatusOr128PlusTheSignal) {
    // A signal death is folded into the same number as an exit status: KILL is 9 and gives 137,
    // TERM is 15 and gives 143. 255 is the largest status a process can exit with.
    const struct {
        const char *end;
        int status;
    } cases[] = {{"0", 0}, {"3", 3}, {"255", 255}, {"KILL", 128 + SIGKILL}, {"TERM", 128 + SIGTERM}};
    for (const auto &c : cases) EXPECT_EQ(launch(nullptr, {"x"}, c.end), c.status) << c.end;
}

TEST_F(YcxJavaLaunch, StartsWithNoSignalBlockedOrIgnored) {
    sigset_t usr1, old;
    sigemptyset(&usr1);
    sigaddset(&usr1, SIGUSR1);
    // A new process inherits the blocked mask and the ignored signals of its parent. One of each
    // is set here, so the launch has to reset both for the checks below to hold.
    ASSERT_EQ(pthread_sigmask(SIG_BLOCK, &usr1, &old), 0);
    struct sigaction ignore {}, oldInt {};
    ignore.sa_handler = SIG_IGN;
    sigaction(SIGINT, &ignore, &oldInt);
    int st = launch(nullptr, {});
    // Both settings are put back before the first assertion on the result, because a failing
    // ASSERT leaves the test at once and would pass them on to the tests that follow.
    sigaction(SIGINT, &oldInt, nullptr);
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
    ASSERT_EQ(st, 0);
    std::string signals = shown("signals");
    // The kernel prints these masks in hexadecimal with signal n at bit n-1, so an ignored SIGINT
    // (2) would show as 0x2. The scan relies on SigBlk coming before SigIgn, as it does in /proc
    // status.
    unsigned long long blocked = 0, ignored = 0;
    ASSERT_EQ(std::sscanf(signals.c_str(), "SigBlk:\t%llx\nSigIgn:\t%llx", &blocked, &ignored), 2) << signals;
    EXPECT_EQ(blocked, 0u);
    // But for the C library's own two signals (32 and 33), which its posix_spawn keeps from
    // every handler of the parent and the new program's C library takes over again.
    EXPECT_EQ(ignored & ~0x180000000ull, 0u) << signals;
}

TEST_F(YcxJavaLaunch, WritesLongFilesAndSurvivesALauncherThatReadsNone) {
    // Past the pipe's capacity: written while the launcher reads.
    std::vector<std::string> many(3000, std::string(100, 'n'));
    // Each argument takes 103 bytes in the file: 100 characters, two quotes and a newline. That
    // makes 309000 bytes against a default Linux pipe of 65536, so a writer that filled the pipe
    // before starting the reader would hang.
    ASSERT_EQ(launch(nullptr, many), 0);
    size_t expected = 0;
    // The fixed entries hold nothing that needs escaping, so each is its length plus three. They
    // come to 28 + 6 + 16 + 13 = 63 bytes.
    for (const char *e : {"-XX:+PerfDisableSharedMem", "-cp", "/a b/c.jar:/d", "com/x/Main"})
        expected += std::strlen(e) + 3;
    EXPECT_EQ(shown("args").size(), expected + 3000u * 103);
    // One that ends unread: the host sees a broken pipe, not SIGPIPE, and the launcher's status.
    EXPECT_EQ(launch(nullptr, many, "skip"), 5);
    // No bin/java.
    EXPECT_EQ(executeJavaCommand("/nonexistent", "C", "cp", nullptr, nullptr, -1), 8);
    // A null home gives the same 8 as a home without the program.
    EXPECT_EQ(executeJavaCommand(nullptr, "C", "cp", nullptr, nullptr, -1), 8);
}

TEST(YcxJavaParms, AreTheSettingWhenNotBlank) {
    const struct {
        const char *value;
        const char *options;
    } cases[] = {{nullptr, nullptr}, {"", nullptr}, {" \t ", nullptr}, {"-Da=1 -Db=2", "-Da=1 -Db=2"}};
    for (const auto &c : cases) {
        if (c.value)
            setenv("QVXCTL_JVM_OPTIONS", c.value, 1);
        else
            unsetenv("QVXCTL_JVM_OPTIONS");
        // The pointer starts as a non-null marker, so the null expected for a blank or unset
        // variable must have been stored by the call. It also keeps the delete[] below valid, as
        // deleting null does nothing.
        char *options = reinterpret_cast<char *>(1);
        EXPECT_EQ(getJavaParms(&options), c.options ? 1 : 0);
        if (c.options) {
            ASSERT_NE(options, nullptr);
            EXPECT_STREQ(options, c.options);
        } else {
            EXPECT_EQ(options, nullptr);
        }
        delete[] options;
    }
    unsetenv("QVXCTL_JVM_OPTIONS");
}

// `qvxctl portal login`, and the credentials read back in process.
class YcxPortal : public ::testing::Test {
protected:
    // Only dir_ and the key file exist after this; home_ is merely a path until a login stores
    // something below it. The variables serve the calls made in this process, while login() hands
    // the same two values to the command it runs.
    void SetUp() override {
        dir_ = ycxtest::tempDir("portal");
        home_ = dir_ + "/qvx";
        key_ = dir_ + "/key";
        ycxtest::spill(key_, std::string(64, 'a') + "\n");
        setenv("QVXCTL_HOME", home_.c_str(), 1);
        setenv("CRY_KEY_FILE", key_.c_str(), 1);
    }
    void TearDown() override {
        unsetenv("QVXCTL_HOME");
        unsetenv("CRY_KEY_FILE");
        std::string rm = "rm -rf '" + dir_ + "'";
        EXPECT_EQ(std::system(rm.c_str()), 0);
    }
    // The password goes in on standard input, so it is no part of the command's arguments.
    ycxtest::Ran login(const std::vector<std::string> &args, const std::string &input) {
        std::vector<std::string> all{"portal", "login"};
        all.insert(all.end(), args.begin(), args.end());
        return ycxtest::qvxctl(all, {{"QVXCTL_HOME", home_}, {"CRY_KEY_FILE", key_}}, input);
    }
    // The -1 values mark a status or flag that the reader never set.
    struct Read {
        int status = -1;
        std::string host, port, user, password, prefix;
        int flag = -1;
    };
    static Read read() {
        Read r;
        char *host = nullptr, *port = nullptr, *user = nullptr, *password = nullptr, *prefix = nullptr;
        // The five texts come back as new[] arrays owned by the caller. On a failing status they
        // must all still be null, which the loop checks before it copies and deletes them.
        r.status = readPortrexSecurityFile(&host, &port, &user, &password, 0, &prefix, &r.flag);
        for (auto [text, into] : {std::pair{host, &r.host}, std::pair{port, &r.port}, std::pair{user, &r.user},
                                  std::pair{password, &r.password}, std::pair{prefix, &r.prefix}}) {
            if (r.status != 0) {
                EXPECT_EQ(text, nullptr);
            }
            // A null text leaves the empty string in place, so a caller of read() cannot tell a
            // missing value from an empty one.
            if (text) *into = text;
            delete[] text;
        }
        return r;
    }
    std::string dir_, home_, key_;
};

TEST_F(YcxPortal, StoresTheCredentialsOwnerOnlyWithThePasswordEncrypted) {
    const struct {
        std::vector<std::string> args;
        const char *prefix, *host, *port;
        int flag;
    } cases[] = {
        {{"-s", "https://portal.example:15200", "-u", "alice", "-Z"}, "https://", "portal.example", "15200", 1},
        {{"-s", "portal.example", "-u", "alice"}, "", "portal.example", "", 0},
        {{"-u", "alice", "-s", "http://[fe80::1]:80"}, "http://", "[fe80::1]", "80", 0},
        {{"-s", "iiop://10.0.0.1", "-u", "alice"}, "iiop://", "10.0.0.1", "", 0},
    };
    // Before the first login there is no file: the authorization check says 0 and the reader 2.
    EXPECT_EQ(getPortrexUserAuthorization(), 0);
    EXPECT_EQ(read().status, 2);
    for (const auto &c : cases) {
        // The text mixes a blank, quotes, #, a backslash and a non-ASCII letter, and must come
        // back byte for byte without the newline that ended the input.
        const std::string password = "pass word\"'@#\\ü";
        ycxtest::Ran r = login(c.args, password + "\n");
        ASSERT_EQ(r.status, 0) << r.err;
        struct stat st {};
        ASSERT_EQ(stat(portalPath().c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0600u);
        std::string file = ycxtest::slurp(portalPath());
        // The search is case-sensitive, so the PASSWORD label does not match and only the clear
        // text would.
        EXPECT_EQ(file.find("pass"), std::string::npos) << file;
        EXPECT_NE(file.find("PASSWORD={AES256:keyfile:a}"), std::string::npos) << file;
        EXPECT_EQ(getPortrexUserAuthorization(), 1);
        Read back = read();
        ASSERT_EQ(back.status, 0);
        EXPECT_EQ(back.prefix, c.prefix);
        EXPECT_EQ(back.host, c.host);
        EXPECT_EQ(back.port, c.port);
        EXPECT_EQ(back.user, "alice");
        EXPECT_EQ(back.password, password);
        EXPECT_EQ(back.flag, c.flag);
    }
}

TEST_F(YcxPortal, RefusesFilesOthersMayReadAndPasswordsItCannotDecrypt) {
    ASSERT_EQ(login({"-s", "portal", "-u", "alice"}, "secret\n").status, 0);
    // The modes add group read, others read, others read and write, and group write. With 0620
    // nobody else can read the file, yet it is refused too.
    for (mode_t mode : {0640, 0604, 0606, 0620}) {
        ASSERT_EQ(chmod(portalPath().c_str(), mode), 0);
        EXPECT_EQ(getPortrexUserAuthorization(), 0) << mode;
        EXPECT_EQ(read().status, 2) << mode;
    }
    ASSERT_EQ(chmod(portalPath().c_str(), 0600), 0);
    // Restoring the mode makes the same file readable again, so the refusals above came from the
    // mode alone.
    EXPECT_EQ(read().status, 0);
    // Another user's file (when the tests may give it away: as root).
    if (chown(portalPath().c_str(), 65534, 65534) == 0) {
        EXPECT_EQ(getPortrexUserAuthorization(), 0);
        EXPECT_EQ(read().status, 2);
        ASSERT_EQ(chown(portalPath().c_str(), geteuid(), getegid()), 0);
    }
    // A link to a good file is refused too.
    std::string elsewhere = dir_ + "/elsewhere";
    // A rename keeps owner and mode, so the link's target would pass the other checks and the link
    // itself is the one reason left to refuse.
    ASSERT_EQ(rename(portalPath().c_str(), elsewhere.c_str()), 0);
    ASSERT_EQ(symlink(elsewhere.c_str(), portalPath().c_str()), 0);
    EXPECT_EQ(getPortrexUserAuthorization(), 0);
    EXPECT_EQ(read().status, 2);
    unlink(portalPath().c_str());
    ASSERT_EQ(rename(elsewhere.c_str(), portalPath().c_str()), 0);
    // Another key: the password does not decrypt.
    ycxtest::spill(key_, std::string(64, 'b') + "\n");
    // The authorization check still says 1 because it does not depend on decrypting the password;
    // only the reader meets the wrong key, and gives 8.
    EXPECT_EQ(getPortrexUserAuthorization(), 1);
    EXPECT_EQ(read().status, 8);
    // A file that is not credentials.
    ycxtest::spill(portalPath(), "QVXCTL_PORTAL 1\nHOST=portal\nUSER=alice\nPASSWORD=secret\n");
    // The mode is set explicitly so that the contents are what gets refused.
    ASSERT_EQ(chmod(portalPath().c_str(), 0600), 0);
    EXPECT_EQ(getPortrexUserAuthorization(), 0);
}

TEST_F(YcxPortal, LoginRefusesWhatItCannotStore) {
    // The cases cover a missing host or user, an unknown option, ports of 0, above 65535 and
    // empty, an address with a path or an empty scheme, a line break in the user name, and a
    // password that is absent or empty.
    const struct {
        std::vector<std::string> args;
        const char *input;
        int status;
    } cases[] = {
        {{"-u", "alice"}, "pw\n", 1},
        {{"-s", "portal"}, "pw\n", 1},
        {{"-s", "portal", "-u", "alice", "-x"}, "pw\n", 1},
        {{"-s", "portal:0", "-u", "alice"}, "pw\n", 1},
        {{"-s", "portal:99999", "-u", "alice"}, "pw\n", 1},
        {{"-s", "portal:", "-u", "alice"}, "pw\n", 1},
        {{"-s", "https://portal/path", "-u", "alice"}, "pw\n", 1},
        {{"-s", "://portal", "-u", "alice"}, "pw\n", 1},
        {{"-s", "portal", "-u", "al\nice"}, "pw\n", 1},
        {{"-s", "portal", "-u", "alice"}, "", 1},
        {{"-s", "portal", "-u", "alice"}, "\n", 1},
    };
    for (const auto &c : cases) {
        ycxtest::Ran r = login(c.args, c.input);
        EXPECT_EQ(r.status, c.status) << c.args[1];
        EXPECT_NE(r.err, "");
        EXPECT_FALSE(ycxtest::slurp(portalPath()).size()) << c.args[1];
    }
    // Without a key the password is not stored at all.
    ycxtest::Ran r = ycxtest::qvxctl({"portal", "login", "-s", "portal", "-u", "alice"},
                                     {{"QVXCTL_HOME", home_}, {"CRY_KEY_FILE", ""}}, "pw\n");
    // A missing key has its own status, 8, apart from the 1 of the refused inputs.
    EXPECT_EQ(r.status, 8) << r.err;
    EXPECT_EQ(access(portalPath().c_str(), F_OK), -1);
}

} // namespace
} // namespace ycx
