/*
 * Runs real shell commands through CommandWithTimeout and checks their return codes, kept output,
 * environment and time-outs; remote commands go to fake hooks instead. runCommand returns 0 when
 * there is a result, whatever the command's own code, 1 when the command outlived its time-out and
 * still runs, and -1 when there is no result. Only after a 0 do the tests look for output. After a
 * 1 the heap object is handed to CommandWithTimeoutList, whose reapAndCount drops finished
 * commands and counts the rest.
 */
#include "fresh_process.h"
#include "commandwithtimeout.h"

#include "hashmap.h"
#include "ywn.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <csignal>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

namespace {

// Makes a directory of its own and removes it with its contents at the end. When it cannot be
// made, path() stays empty, which the user of the class has to check.
class TempDir {
public:
    TempDir() {
        // mkdtemp replaces the X's in place, so this must be a writable array and not a pointer to
        // a literal.
        char pattern[] = "/tmp/cwt_test_XXXXXX";
        char *made = mkdtemp(pattern);
        if (made) path_ = made;
    }
    ~TempDir() {
        // The quotes keep the path one word for the shell; the check above keeps the command from
        // running without a path.
        if (!path_.empty()) std::system(("rm -rf '" + path_ + "'").c_str());
    }
    const std::string &path() const { return path_; }

private:
    std::string path_;
};

// Polls until the predicate holds or the deadline passes.
template <typename Pred> bool eventually(Pred pred, int seconds = 30) {
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    while (std::chrono::steady_clock::now() < end) {
        if (pred()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    // Asks once more after the deadline, so a predicate that became true during the last sleep
    // still counts.
    return pred();
}

// Reads pieces until null comes back, copying each one because the next call writes over the
// buffer.
std::vector<std::string> allLines(CommandWithTimeout &cmd, int limit) {
    std::vector<std::string> lines;
    // The limit does not count the terminating zero, hence one byte more.
    std::vector<char> buffer(limit + 1);
    while (char *line = cmd.getNextLineFromStdout(buffer.data(), limit)) lines.emplace_back(line);
    return lines;
}

TEST(CommandWithTimeout, ReturnCodesAndOutput) {
    struct Case {
        const char *command;
        int rc;
        const char *output;
    } cases[] = {
        {"exit 3", 3, ""},
        {"echo hello", 0, "hello\n"},
        {"printf x; exit 10", 10, "x"},
        {"command_that_is_not_there_cwt", 127, ""},
        // Ended by a signal: 128 + the signal, as shells report it, never 0.
        {"kill -KILL $$", 128 + 9, ""},
        {"echo partial; kill -TERM $$", 128 + 15, "partial\n"},
        {"exec cat", 0, ""}, // standard input is empty, not the agent's
    };
    for (const Case &c : cases) {
        CommandWithTimeout cmd(c.command, 20);
        EXPECT_EQ(cmd.getStatus(), CWT_NOT_STARTED);
        // A command that ends with 3 or 127 has still given a result, so runCommand returns 0 and
        // the code is read with getRC.
        ASSERT_EQ(cmd.runCommand(), 0) << c.command;
        EXPECT_EQ(cmd.getRC(), c.rc) << c.command;
        // A completed command without output gives an empty text, not null; null is kept for
        // commands without a usable result.
        ASSERT_NE(cmd.getStdout(), nullptr) << c.command;
        EXPECT_STREQ(cmd.getStdout(), c.output) << c.command;
        EXPECT_EQ(cmd.getStatus(), CWT_COMPLETED) << c.command;
        EXPECT_STREQ(cmd.getCmd(), c.command);
    }
}

// An empty output must give null on the first call, not one empty line.
TEST(CommandWithTimeout, NoOutputGivesNoLine) {
    CommandWithTimeout cmd("exit 3", 20);
    ASSERT_EQ(cmd.runCommand(), 0);
    char buffer[16];
    EXPECT_EQ(cmd.getNextLineFromStdout(buffer, 15), nullptr);
}

// A line feed ends a line and does not open another: "\n\n" gives two empty lines, not three.
// Carriage returns stay in the text. With limit 3, "abcdefgh" is handed out as "abc", "def" and
// "gh" before the next line "ij".
TEST(CommandWithTimeout, LinesOfTheOutput) {
    struct Case {
        const char *command;
        int limit;
        std::vector<std::string> lines;
    } cases[] = {
        {"printf 'a\\n\\nb'", 80, {"a", "", "b"}},
        {"printf 'a\\r\\nb\\r\\n'", 80, {"a\r", "b\r"}},
        {"printf x", 80, {"x"}},
        {"printf 'abcdefgh\\nij\\n'", 3, {"abc", "def", "gh", "ij"}},
        // A piece that fills the limit right before the line feed ends the line.
        {"printf 'abc\\ndef\\n'", 3, {"abc", "def"}},
        {"printf '\\n\\n'", 80, {"", ""}},
    };
    for (const Case &c : cases) {
        CommandWithTimeout cmd(c.command, 20);
        ASSERT_EQ(cmd.runCommand(), 0) << c.command;
        EXPECT_EQ(allLines(cmd, c.limit), c.lines) << c.command;
    }
}

TEST(CommandWithTimeout, LargeOutputIsKeptWhole) {
    // The sizes lie just below, at and above 16384 bytes, and at 1 MiB. The zero bytes are turned
    // into letters because getStdout gives a C string, which would end at the first zero.
    for (int size : {20000, 16383, 16384, 1 << 20}) {
        CommandWithTimeout cmd(("head -c " + std::to_string(size) + " /dev/zero | tr '\\0' y")
                                   .c_str(),
                               30);
        ASSERT_EQ(cmd.runCommand(), 0);
        EXPECT_EQ(cmd.getRC(), 0);
        ASSERT_NE(cmd.getStdout(), nullptr);
        std::string out = cmd.getStdout();
        EXPECT_EQ(out.size(), static_cast<size_t>(size));
        EXPECT_EQ(out.find_first_not_of('y'), std::string::npos);
    }
}

// Sets VEV_DP_COMMAND_OUTPUT_LIMIT for the life of the object (unset: removed).
class OutputLimit {
public:
    explicit OutputLimit(const char *value) {
        if (value)
            setenv("VEV_DP_COMMAND_OUTPUT_LIMIT", value, 1);
        else
            unsetenv("VEV_DP_COMMAND_OUTPUT_LIMIT");
    }
    // The variable is removed and not put back to an earlier value, so later tests see it unset.
    ~OutputLimit() { unsetenv("VEV_DP_COMMAND_OUTPUT_LIMIT"); }
};

// The error output is kept beside the output, up to its bound; a background process the
// command leaves holding the error pipe does not hold up the result once the shell ended.
TEST(CommandWithTimeout, ErrorOutputIsKeptBoundedAndEndsWithTheShell) {
    {
        CommandWithTimeout cmd("echo out; echo oops >&2; exit 3", 20);
        ASSERT_EQ(cmd.runCommand(), 0);
        EXPECT_EQ(cmd.getRC(), 3);
        EXPECT_STREQ(cmd.getStdout(), "out\n");
        EXPECT_STREQ(cmd.getStderr(), "oops\n");
    }
    {
        // 300000 bytes are more than the bound, so exactly stderrLimit bytes are kept. The rest
        // must still be read, or the writer would block on a full pipe and "done" would not come.
        CommandWithTimeout cmd("head -c 300000 /dev/zero | tr '\\0' e >&2; echo done", 20);
        ASSERT_EQ(cmd.runCommand(), 0);
        EXPECT_STREQ(cmd.getStdout(), "done\n");
        ASSERT_NE(cmd.getStderr(), nullptr);
        EXPECT_EQ(strlen(cmd.getStderr()), CommandWithTimeout::stderrLimit);
    }
    {
        // Held past the command's time-out: a result (0), not a time-out (1).
        CommandWithTimeout cmd("sleep 30 >/dev/null & echo $!", 5);
        ASSERT_EQ(cmd.runCommand(), 0);
        ASSERT_NE(cmd.getStdout(), nullptr);
        // The shell prints the background process's id through $!. That sleep has its standard
        // output sent to /dev/null but still holds the error pipe.
        const pid_t held = static_cast<pid_t>(atoi(cmd.getStdout()));
        // kill takes 0 and negative numbers as process groups, so the id must be positive before
        // it is used.
        ASSERT_GT(held, 0);
        kill(held, SIGKILL);
    }
}

// Only a plain positive number is taken. Zero, a sign, trailing letters, a leading blank, an empty
// text and a number too large all give the default.
TEST(CommandWithTimeout, OutputLimitSetting) {
    const size_t fallback = CommandWithTimeout::defaultOutputLimit;
    struct Case {
        const char *value;
        size_t limit;
    } cases[] = {{nullptr, fallback}, {"1", 1},         {"65536", 65536}, {"0", fallback},
                 {"-5", fallback},    {"12x", fallback}, {"", fallback},   {" 5", fallback},
                 {"99999999999999999999999", fallback}};
    for (const Case &c : cases) {
        OutputLimit limit(c.value);
        EXPECT_EQ(CommandWithTimeout::outputLimitSetting(), c.limit) << (c.value ? c.value : "(unset)");
    }
    // LargeOutputIsKeptWhole expects 1 MiB to be kept whole with the variable unset, so the
    // default must not fall below that.
    EXPECT_GE(fallback, size_t{1} << 20);
}

// Output beyond the limit is read and dropped: the command ends as it would, and what was kept
// keeps its lines.
TEST(CommandWithTimeout, OutputBeyondTheLimitIsDropped) {
    OutputLimit limit("10000");
    struct Case {
        const char *command;
        size_t kept;
        int rc;
    } cases[] = {
        {"head -c 5000000 /dev/zero | tr '\\0' a; exit 3", 10000, 3},
        {"head -c 10000 /dev/zero | tr '\\0' a", 10000, 0},
        {"head -c 9999 /dev/zero | tr '\\0' a", 9999, 0},
    };
    // The first case writes 5000000 bytes against a limit of 10000 and must still end with its own
    // code 3, which it can reach only if the surplus is read. The other two sit at the limit and
    // one byte below it.
    for (const Case &c : cases) {
        CommandWithTimeout cmd(c.command, 30);
        ASSERT_EQ(cmd.runCommand(), 0) << c.command;
        EXPECT_EQ(cmd.getRC(), c.rc) << c.command;
        ASSERT_NE(cmd.getStdout(), nullptr);
        std::string out = cmd.getStdout();
        EXPECT_EQ(out.size(), c.kept) << c.command;
        EXPECT_EQ(out.find_first_not_of('a'), std::string::npos);
    }
    // Lines within the limit stay whole, in pieces of the line limit as before.
    CommandWithTimeout lines("yes 0123456789 | head -n 100000", 30);
    ASSERT_EQ(lines.runCommand(), 0);
    std::vector<std::string> got = allLines(lines, 2048);
    // Each line takes 11 bytes with its line feed. 10000 bytes hold 909 whole lines (9999 bytes)
    // and 1 byte more, so there are 910 pieces and the last is "0".
    ASSERT_EQ(got.size(), 10000u / 11 + 1);
    for (size_t i = 0; i + 1 < got.size(); ++i) EXPECT_EQ(got[i], "0123456789");
    EXPECT_EQ(got.back(), std::string("0123456789").substr(0, 10000 % 11));
}

// Once runCommand has stopped waiting, the command runs on but its output is no longer kept.
TEST(CommandWithTimeout, OutputOfAParkedCommandIsNotKept) {
    CommandWithTimeoutList list;
    // The time-out ends the wait after 1 second, while "late" is written at 1.5 seconds, when
    // nobody keeps the output any more.
    auto *cmd = new CommandWithTimeout("sleep 1.5; echo late; exit 4", 1);
    ASSERT_EQ(cmd->runCommand(), 1);
    list.park(cmd);
    // Polls the command itself and not reapAndCount, which would drop it from the list once it has
    // ended; the checks below still need the object.
    ASSERT_TRUE(eventually([&] { return cmd->getStatus() == CWT_COMPLETED; }));
    EXPECT_EQ(cmd->getRC(), 4);
    EXPECT_EQ(cmd->getStdout(), nullptr);
    EXPECT_EQ(list.reapAndCount(), 0);
}

// Children start (their environment read, and with additions walked) while other threads add
// many new variables, which moves the environment's array each time.
TEST(CommandWithTimeout, ChildrenStartWhileTheEnvironmentGrows) {
    // The writers add up to 6000 names in all while 100 commands start.
    constexpr int spawners = 4, commandsEach = 25, writers = 2, namesEach = 3000;
    std::atomic<int> spawnersLeft{spawners};
    std::atomic<int> failures{0};
    std::vector<std::thread> threads;
    for (int w = 0; w < writers; ++w) {
        threads.emplace_back([&, w] {
            // Writers stop early once all spawners are done, since growing the environment matters
            // only while children start.
            for (int i = 0; i < namesEach && spawnersLeft.load() > 0; ++i) {
                // The environment keeps the text: it is never freed (and stays reachable).
                std::string text = "CWT_GROW_" + std::to_string(w) + "_" + std::to_string(i) + "=v";
                if (SVC1_PutEnv(strdup(text.c_str())) != 0) ++failures;
                if (!SVC1_GetEnv("PATH", nullptr)) ++failures;
            }
        });
    }
    for (int t = 0; t < spawners; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < commandsEach; ++i) {
                CommandWithTimeout cmd("printenv CWT_MARK", 30);
                // Every other command gets an addition, shifted by the thread number, so both ways
                // of starting a child run side by side.
                if ((i + t) % 2 == 0) cmd.setChildEnvironment({"CWT_MARK=" + std::to_string(i)});
                if (cmd.runCommand() != 0) {
                    ++failures;
                    continue;
                }
                // Without the addition printenv finds no CWT_MARK and prints nothing, so the
                // expected text is empty.
                const std::string expected = (i + t) % 2 == 0 ? std::to_string(i) + "\n" : "";
                if (!cmd.getStdout() || cmd.getStdout() != expected) ++failures;
            }
            --spawnersLeft;
        });
    }
    for (std::thread &t : threads) t.join();
    EXPECT_EQ(failures.load(), 0);
}

TEST(CommandWithTimeout, ChildEnvironmentOnlyForTheChild) {
    // Removed first, so that finding it in this process afterwards can only mean that the child's
    // setting leaked.
    unsetenv("TASKLOGNAME");
    const char *home = getenv("HOME");
    std::string agentHome = home ? home : "";
    CommandWithTimeout cmd("printenv TASKLOGNAME; echo \"$HOME\"; printenv PATH >/dev/null && "
                           "echo path",
                           20);
    // One name is new and one replaces an inherited value. PATH is not given, yet the child must
    // see it: the list adds to the inherited environment and does not stand in for it.
    cmd.setChildEnvironment({"TASKLOGNAME=/tmp/logs/task_1.log", "HOME=/nowhere"});
    ASSERT_EQ(cmd.runCommand(), 0);
    EXPECT_STREQ(cmd.getStdout(), "/tmp/logs/task_1.log\n/nowhere\npath\n");
    EXPECT_EQ(getenv("TASKLOGNAME"), nullptr);
    EXPECT_EQ(std::string(getenv("HOME") ? getenv("HOME") : ""), agentHome);
}

TEST(CommandWithTimeout, EnvironmentTextGoesBeforeTheCommand) {
    HashMap map(8);
    map.put("CWT_ONE", "first value");
    map.put("CWT_TWO", "2");
    char *text = CommandWithTimeout::buildEnvString(&map);
    ASSERT_NE(text, nullptr);
    std::string env = text;
    // Two items, each ending in its semicolon.
    EXPECT_NE(env.find("CWT_ONE=\"first value\" export CWT_ONE;"), std::string::npos) << env;
    // Each item is searched for on its own, so the test does not depend on the order in which the
    // map gives its entries.
    EXPECT_NE(env.find("CWT_TWO=\"2\" export CWT_TWO;"), std::string::npos) << env;
    EXPECT_EQ(env.back(), ';');
    CommandWithTimeout cmd("echo \"$CWT_ONE/$CWT_TWO\"", 20, text);
    // The text is freed before the command runs, so the object must work from its own copy.
    free(text);
    ASSERT_EQ(cmd.runCommand(), 0);
    EXPECT_STREQ(cmd.getStdout(), "first value/2\n");

    char *empty = CommandWithTimeout::buildEnvString(nullptr);
    EXPECT_STREQ(empty, "");
    // Even for a null map the text is allocated, and the caller frees it.
    free(empty);
}

// An entry without "=" is refused before anything starts: the result is -1 with its own status,
// and there is no output to read.
TEST(CommandWithTimeout, LaunchFailureIsNoResult) {
    CommandWithTimeout cmd("echo never", 20);
    cmd.setChildEnvironment({"NOT_AN_ASSIGNMENT"});
    EXPECT_EQ(cmd.runCommand(), -1);
    EXPECT_EQ(cmd.getStatus(), CWT_LAUNCH_FAILED);
    EXPECT_EQ(cmd.getRC(), -1);
    EXPECT_EQ(cmd.getStdout(), nullptr);
}

TEST(CommandWithTimeout, OutlivedCommandsAreParkedAndReaped) {
    TempDir dir;
    ASSERT_FALSE(dir.path().empty());
    // The commands loop until this file exists, so they run for as long as the test wants and not
    // for a guessed time.
    const std::string gate = dir.path() + "/go";
    const std::string command =
        "while [ ! -e '" + gate + "' ]; do sleep 0.05; done; echo late; exit 4";
    CommandWithTimeoutList list;
    const int n = CommandWithTimeoutList::maxOutstanding;
    std::vector<std::thread> runners;
    // Filled with 99, a value none of the checks accept, so a slot that no thread wrote shows up.
    std::vector<int> results(n, 99);
    auto started = std::chrono::steady_clock::now();
    // One thread per command, so the time-outs pass side by side and the test waits about one
    // second and not n. Each thread writes its own slot of results; park is called from several
    // threads at once.
    for (int i = 0; i < n; ++i) {
        runners.emplace_back([&, i] {
            auto *cmd = new CommandWithTimeout(command.c_str(), 1);
            results[i] = cmd->runCommand();
            if (results[i] == 1)
                list.park(cmd);
            else
                delete cmd;
        });
    }
    for (std::thread &t : runners) t.join();
    // Shows that the runners did wait for the time-out of 1 second; 900 milliseconds leaves some
    // slack.
    EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(900));
    for (int r : results) EXPECT_EQ(r, 1);
    EXPECT_EQ(list.reapAndCount(), n);
    // Counted by their text: none of them is another command's.
    EXPECT_EQ(list.reapAndCount(command), n);
    EXPECT_EQ(list.reapAndCount("echo other"), 0);
    for (int i = 0; i < list.getCount(); ++i) {
        auto *cmd = static_cast<CommandWithTimeout *>(list.get(i));
        EXPECT_EQ(cmd->getStatus(), CWT_RUNNING);
        EXPECT_GT(cmd->getChildPid(), 0);
    }
    // Creating the file is what opens the gate; the temporary stream closes it at the end of the
    // statement.
    std::ofstream(gate).put('x');
    EXPECT_TRUE(eventually([&] { return list.reapAndCount() == 0; }));
}

// What the fake hooks were called with, and in result the code that fakeExecute is to return.
struct FakeConnectorCalls {
    int executed = 0;
    int deleted = 0;
    int result = 0;
    std::string command;
    int timeout = 0;
};
FakeConnectorCalls fake;

// Fills both texts even when result is not 0, so the test can show that the output is dropped on
// failure while the error text stays. They are malloc'd for the command object to take. The reason
// is set on failure only.
int fakeExecute(SshConnector *, const char *command, int timeoutSeconds, char **out, char **err,
                std::string *reason) {
    ++fake.executed;
    if (fake.result != 0) *reason = "the host said no";
    fake.command = command;
    fake.timeout = timeoutSeconds;
    *out = strdup("remote line 1\nremote line 2\n");
    *err = strdup("remote error");
    return fake.result;
}
// Only counts: the connector in the test is the address of the variable fake, so there is nothing
// to free.
void fakeDelete(SshConnector *) { ++fake.deleted; }

// Without hooks a remote command gives -1 and the failed status. The constructor's last argument
// decides who owns the connector: with true the delete hook is called once when the command object
// ends, with false not at all.
TEST(CommandWithTimeout, RemoteRoadUsesTheHooks) {
    // The hooks are the process's: the real ones (the SSH tests') are not put back.
    IN_FRESH_PROCESS({
        auto *connector = reinterpret_cast<SshConnector *>(&fake);
        {
            CommandWithTimeout::setRemoteHooks(nullptr, nullptr);
            CommandWithTimeout cmd(connector, "uname", 7, false);
            EXPECT_EQ(cmd.runCommand(), -1);
            EXPECT_EQ(cmd.getStatus(), CWT_FAILED);
        }
        CommandWithTimeout::setRemoteHooks(&fakeExecute, &fakeDelete);
        {
            fake = {};
            CommandWithTimeout cmd(connector, "uname -a", 7, "A=\"1\" export A;", true);
            ASSERT_EQ(cmd.runCommand(), 0);
            EXPECT_EQ(cmd.getRC(), 0);
            EXPECT_EQ(cmd.getStatus(), CWT_COMPLETED);
            EXPECT_EQ(fake.command, "uname -a"); // the environment text is not put in front
            EXPECT_EQ(fake.timeout, 7);
            char buffer[64];
            ASSERT_NE(cmd.getNextLineFromStdout(buffer, 63), nullptr);
            EXPECT_STREQ(buffer, "remote line 1");
        }
        EXPECT_EQ(fake.deleted, 1); // owned connector
        {
            fake = {};
            fake.result = 53;
            CommandWithTimeout cmd(connector, "uname", 7, false);
            // A remote failure is still a result: its code, with the failed status.
            ASSERT_EQ(cmd.runCommand(), 0);
            EXPECT_EQ(cmd.getRC(), 53);
            EXPECT_EQ(cmd.getStatus(), CWT_FAILED);
            EXPECT_EQ(cmd.getStdout(), nullptr);
            // Its reason and the host's error output stay, to say why.
            EXPECT_EQ(cmd.getFailureReason(), "the host said no");
            EXPECT_STREQ(cmd.getStderr(), "remote error");
        }
        EXPECT_EQ(fake.deleted, 0); // not owned
        CommandWithTimeout::setRemoteHooks(nullptr, nullptr);
    });
}

} // namespace
