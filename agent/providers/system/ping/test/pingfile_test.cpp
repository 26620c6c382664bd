// Managed-node list files: settings, line rules, file names, re-reads and their timing.
#include "pingfile.h"
#include "ping_test_env.h"
#include "ywn.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <future>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

// Checks how ping settings, a configuration file and its device-list files are read, using real
// files and the process environment. Each test gets a fresh directory from the fixture, writes
// list files there, calls update() or builds an object that does so, and then looks at the
// resulting entries, label and recorded modification time. Helpers set file times to the
// nanosecond, copy the entry map under its lock, and put a time limit on reads that might never
// return. Environment variables belong to the whole process, so tests that set them unset them
// before they end. Tests that may look up names skip when the process has no network namespace of
// its own.
std::string tempDir() {
    std::string pattern = (getenv("TMPDIR") ? std::string(getenv("TMPDIR")) : std::string("/tmp")) + "/pingfile-XXXXXX";
    // mkdtemp replaces the six X characters in place, so it needs a writable, null-terminated copy
    // of the pattern.
    std::vector<char> buffer(pattern.begin(), pattern.end());
    buffer.push_back('\0');
    const char *made = mkdtemp(buffer.data());
    // mkdtemp returns null on failure, and a std::string must not be built from a null pointer.
    return made ? made : "";
}

// The temporary stream is destroyed at the end of the statement, which flushes and closes the file
// before a caller changes its time or reads it.
void writeFile(const std::string &path, const std::string &text) { std::ofstream(path, std::ios::trunc) << text; }

// Sets the file's modification time to whole seconds plus nanoseconds.
void setModTime(const std::string &path, time_t seconds, long nanoseconds) {
    // utimensat takes the access time first and the modification time second; both get the same
    // value here. Call this after writing the file, because a write sets the time to now.
    timespec times[2] = {{seconds, nanoseconds}, {seconds, nanoseconds}};
    // A failed assertion returns from this helper only; the calling test is marked failed but goes
    // on.
    ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
}

class PingFileTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        // The result is ignored on purpose: without a namespace the suite still runs, and the
        // tests that need one skip themselves.
        pingtest::isolateNetwork();
        ASSERT_TRUE(pingtest::bindLibrary());
    }
    void SetUp() override {
        dir_ = tempDir();
        ASSERT_FALSE(dir_.empty());
    }
    // The single quotes keep a path with blanks in it as one argument of the shell command.
    void TearDown() override { std::system(("rm -rf '" + dir_ + "'").c_str()); }
    std::string dir_;
};

// One row of the settings table: the variables to set, then the values expected after a read. Rows
// are initialised by position, so the order of the fields must match the order of the columns.
struct EnvCase {
    std::map<std::string, std::string> env;
    int timeout, burst, burstDelay, minimum, refresh, retries;
    bool async;
};

TEST_F(PingFileTest, SettingsRules) {
    // Has to name each variable the cases use, since this list is what gets cleared between them.
    const char *names[] = {"VEV_ICMP_PING_TIMEOUT",       "VEV_ICMP_PING_ASYNC",
                           "VEV_ICMP_PING_BURST",         "VEV_ICMP_PING_BURST_DELAY",
                           "VEV_ICMP_PING_MIN_INTERVAL_DELAY", "VEV_ICMP_PING_REFRESH_INTERVAL",
                           "VEV_ICMP_PING_RETRIES"};
    // The first row gives the defaults. Timeout and retries fall back to them on zero or negative
    // values, while burst and burst delay accept 0 and reject negatives. Asynchronous mode is
    // switched off by "false" in any letter case, but not by "no". With a refresh interval of 20
    // and a minimum of 30, the interval becomes 20 / 2 = 10 and stays there, although 10 is still
    // below 30.
    const EnvCase cases[] = {
        {{}, 2000, 10, 10, 30, 60, 3, true},
        {{{"VEV_ICMP_PING_TIMEOUT", "0"}, {"VEV_ICMP_PING_RETRIES", "-4"}}, 2000, 10, 10, 30, 60, 3, true},
        {{{"VEV_ICMP_PING_TIMEOUT", "150"}, {"VEV_ICMP_PING_ASYNC", "FALSE"}}, 150, 10, 10, 30, 60, 3, false},
        {{{"VEV_ICMP_PING_ASYNC", "no"}}, 2000, 10, 10, 30, 60, 3, true},
        {{{"VEV_ICMP_PING_ASYNC", "fAlSe"}}, 2000, 10, 10, 30, 60, 3, false},
        {{{"VEV_ICMP_PING_BURST", "0"}, {"VEV_ICMP_PING_BURST_DELAY", "-1"}}, 2000, 0, 10, 30, 60, 3, true},
        {{{"VEV_ICMP_PING_BURST", "-3"}, {"VEV_ICMP_PING_BURST_DELAY", "0"}}, 2000, 10, 0, 30, 60, 3, true},
        // A minimum above the refresh interval halves the interval, once.
        {{{"VEV_ICMP_PING_REFRESH_INTERVAL", "20"}, {"VEV_ICMP_PING_MIN_INTERVAL_DELAY", "30"}}, 2000, 10, 10, 30, 10, 3,
         true},
        {{{"VEV_ICMP_PING_REFRESH_INTERVAL", "0"}, {"VEV_ICMP_PING_MIN_INTERVAL_DELAY", "0"}}, 2000, 10, 10, 30, 60, 3,
         true},
        // Without a minimum set, the default 30 never halves a shorter interval.
        {{{"VEV_ICMP_PING_REFRESH_INTERVAL", "5"}}, 2000, 10, 10, 30, 5, 3, true},
        {{{"VEV_ICMP_PING_REFRESH_INTERVAL", "5"}, {"VEV_ICMP_PING_MIN_INTERVAL_DELAY", "1"}}, 2000, 10, 10, 1, 5, 3,
         true},
    };
    for (const EnvCase &c : cases) {
        // Clears what the previous case, or the shell that started the program, left behind;
        // otherwise an unset variable would not test its default.
        for (const char *n : names) unsetenv(n);
        std::string label;
        for (auto &[k, v] : c.env) {
            setenv(k.c_str(), v.c_str(), 1);
            label += k + "=" + v + " ";
        }
        // A new object for each case, so a value that read() failed to set cannot be hidden by the
        // one from the case before.
        PingSettings s;
        s.read();
        EXPECT_EQ(s.timeout.load(), c.timeout) << label;
        EXPECT_EQ(s.async.load(), c.async) << label;
        EXPECT_EQ(s.burstSize.load(), c.burst) << label;
        EXPECT_EQ(s.burstDelay.load(), c.burstDelay) << label;
        EXPECT_EQ(s.minIntervalDelay.load(), c.minimum) << label;
        EXPECT_EQ(s.refreshInterval.load(), c.refresh) << label;
        EXPECT_EQ(s.retries.load(), c.retries) << label;
    }
    // The last case's values would otherwise reach the later tests of this process.
    for (const char *n : names) unsetenv(n);
}

// In mode B a trailing carriage return or line feed is removed, while one inside the text becomes
// a blank: "a\nbc" gives "a bc". Mode F drops the line feed and leaves carriage returns where they
// are.
TEST_F(PingFileTest, CarriageReturnAndLineFeedRules) {
    struct Case {
        const char *in;
        char mode;
        const char *out;
    } cases[] = {
        {"abc\r\n", 'B', "abc"}, {"abc\n", 'B', "abc"},   {"a\rb\n", 'B', "a b"}, {"a\nbc", 'B', "a bc"},
        {"ab\r", 'B', "ab"},     {"abc\r\n", 'R', "abc"}, {"abc\r\n", 'F', "abc\r"}, {"a\rbcd", 'F', "a\rbcd"},
        {"", 'B', ""},
    };
    for (const Case &c : cases) {
        char line[64];
        // removeCRandLF edits its argument in place, so the literal is first copied to a writable
        // buffer.
        snprintf(line, sizeof line, "%s", c.in);
        removeCRandLF(line, c.mode);
        EXPECT_STREQ(line, c.out) << "[" << c.in << "] " << c.mode;
    }
}

// An absolute entry is used as it stands. A relative one goes into the directory of the
// configuration file, where a backslash also counts as a separator, and into AGENT_BIN_DIR when
// the configuration name has no directory part.
TEST_F(PingFileTest, DeviceListFileNames) {
    setenv("AGENT_BIN_DIR", "/opt/agent/bin", 1);
    struct Case {
        const char *config;
        const char *entry;
        const char *full;
    } cases[] = {
        {"/opt/agent/cfg/list", "routers.lst", "/opt/agent/cfg/routers.lst"},
        {"/opt/agent/cfg/list", "/etc/nodes", "/etc/nodes"},
        {"/opt/agent/cfg/list", "sub dir/my nodes", "/opt/agent/cfg/sub dir/my nodes"},
        {"C:\\cfg\\list", "routers.lst", "C:\\cfg\\routers.lst"},
        {"list", "routers.lst", "/opt/agent/bin/routers.lst"},
    };
    for (const Case &c : cases) {
        PingConfigFile config(c.config); // never found: nothing is started
        EXPECT_EQ(config.resolveFileName(c.entry), c.full) << c.config << " " << c.entry;
    }
    {
        // A null name selects the default file name in AGENT_BIN_DIR, while the input name stays
        // null.
        PingConfigFile byDefault(nullptr);
        EXPECT_STREQ(byDefault.getFullFileName(), "/opt/agent/bin/WPASLIST");
        EXPECT_EQ(byDefault.getInputFileName(), nullptr);
        EXPECT_FALSE(byDefault.hasEntryMap());
    }
    unsetenv("AGENT_BIN_DIR");
    PingConfigFile noBin("list");
    EXPECT_EQ(noBin.resolveFileName("routers.lst"), "");
    PingConfigFile noName("");
    EXPECT_EQ(noName.getFullFileName(), nullptr);
}

// Returns a copy of the map, empty when the file has none, so a test can look at it after the lock
// is released. The pointers still belong to the file: they must not be used after an update that
// drops their node, nor after the file object is gone.
std::map<std::string, PingDeviceEntry *> entriesOf(PingDeviceFile &file) {
    std::map<std::string, PingDeviceEntry *> out;
    std::lock_guard<std::recursive_mutex> guard(file.getMapUpdateLock());
    if (file.getEntryMap())
        for (auto &[k, v] : *file.getEntryMap()) out[k] = v.get();
    return out;
}

TEST_F(PingFileTest, DeviceListLineRules) {
    SKIP_WITHOUT_ISOLATION();
    const std::string path = dir_ + "/routers.lst";
    writeFile(path, "* a comment 127.0.0.7\n"
                    "   127.0.0.1    127.0.0.2[7]   \n"
                    "\n"
                    "\r\n"
                    "LISTNAME=first\n"
                    "127.0.0.1 ::1 10.1.2.0 255.1.2.3 10.0.0.1 127.0.0.3[a][b]\r\n"
                    "mylistname=  Core routers  \n");
    PingDeviceFile file("routers.lst", path.c_str());
    file.update();
    auto entries = entriesOf(file);
    std::vector<std::string> names;
    for (auto &[k, v] : entries) names.push_back(k);
    // The map sorts its keys as text, not as addresses, so ::1 comes last because a colon sorts
    // after the digits.
    EXPECT_EQ(names, (std::vector<std::string>{"10.0.0.1", "10.1.2.0", "127.0.0.1", "127.0.0.2", "127.0.0.3[a]",
                                               "255.1.2.3", "::1"}));
    ASSERT_NE(file.getLabel(), nullptr);
    EXPECT_STREQ(file.getLabel(), "Core routers  "); // the last label line, trailing blanks kept
    // Status -1 marks a node without a result yet, and -2 an address that is refused, here one
    // ending in .0 and one starting with 255. Families are the Linux numbers: 2 for IPv4, 10 for
    // IPv6 and 0 for none.
    struct Expect {
        const char *name;
        int status;
        int family;
        const char *address;
    } expected[] = {
        {"127.0.0.1", -1, 2, "127.0.0.1"}, {"::1", -1, 10, "::1"},           {"10.0.0.1", -1, 2, "10.0.0.1"},
        {"10.1.2.0", -2, 0, "10.1.2.0"},   {"255.1.2.3", -2, 0, "255.1.2.3"},
    };
    for (const Expect &e : expected) {
        // operator[] inserts a null pointer for a missing name, so the check below must come
        // before any use of the entry.
        PingDeviceEntry *entry = entries[e.name];
        ASSERT_NE(entry, nullptr) << e.name;
        EXPECT_EQ(entry->getStatus(), e.status) << e.name;
        EXPECT_EQ(entry->getAddr().family, e.family) << e.name;
        EXPECT_STREQ(entry->getAddrString(), e.address) << e.name;
        EXPECT_EQ(entry->getCurrRespTime(), 0) << e.name;
        EXPECT_STREQ(entry->getTimeStamp(), "") << e.name;
    }
    EXPECT_STREQ(entries["127.0.0.1"]->getHostName(), "localhost");
    EXPECT_STREQ(entries["10.0.0.1"]->getHostName(), "10.0.0.1"); // no name: the address text
}

TEST_F(PingFileTest, UnresolvableNamesStayUnpinged) {
    SKIP_WITHOUT_ISOLATION();
    const std::string path = dir_ + "/names";
    writeFile(path, "no-such-node.invalid\n");
    PingDeviceFile file("names", path.c_str());
    file.update();
    auto entries = entriesOf(file);
    // A name that cannot be resolved keeps its entry. It has status -1 like a node still to be
    // pinged, not the -2 of a refused address; family 0 and the null texts tell it apart.
    ASSERT_EQ(entries.size(), 1u);
    PingDeviceEntry *e = entries.begin()->second;
    EXPECT_EQ(e->getStatus(), -1);
    EXPECT_EQ(e->getAddr().family, 0);
    EXPECT_EQ(e->getAddrString(), nullptr);
    EXPECT_EQ(e->getHostName(), nullptr);
}

TEST_F(PingFileTest, LongLinesAreReadIn1023CharacterPieces) {
    SKIP_WITHOUT_ISOLATION();
    // 1018 blanks, then 127.0.0.42: the first piece ends with "127.0", the second begins with
    // ".0.42" (two names neither of which is the address).
    const std::string path = dir_ + "/long";
    // 1018 blanks plus the five characters of "127.0" make exactly 1023, so the cut falls inside
    // the address.
    std::string line(1018, ' ');
    line += "127.0.0.42";
    // Padding to 1500 characters leaves 1500 - 1023 = 477 for the second piece, which therefore
    // ends at the line feed. The address on the next line must come out whole.
    line += std::string(1500 - line.size(), ' ');
    writeFile(path, line + "\n127.0.0.43\n");
    PingDeviceFile file("long", path.c_str());
    file.update();
    auto entries = entriesOf(file);
    EXPECT_EQ(entries.count("127.0.0.42"), 0u);
    EXPECT_EQ(entries.count("127.0"), 1u);
    EXPECT_EQ(entries.count(".0.42"), 1u);
    EXPECT_EQ(entries.count("127.0.0.43"), 1u);
}

TEST_F(PingFileTest, ReReadsKeepUnchangedNodesAndTheirResults) {
    SKIP_WITHOUT_ISOLATION();
    const std::string path = dir_ + "/nodes";
    writeFile(path, "127.0.0.1 127.0.0.2\n");
    setModTime(path, 1700000000, 100);
    PingDeviceFile file("nodes", path.c_str());
    ASSERT_TRUE(file.isUpdateNeeded());
    file.update();
    EXPECT_FALSE(file.isUpdateNeeded());
    // The map returned here is a temporary, but the entry is owned by the file, so the pointer
    // outlives the statement.
    PingDeviceEntry *kept = entriesOf(file)["127.0.0.1"];
    // These values differ from those of a new entry (-1, 0 and an empty stamp), so a node that was
    // rebuilt instead of kept would show.
    kept->setStatus(1);
    kept->setCurrRespTime(17);
    kept->setTimeStamp("1261217010203040");

    // An edit within the same second, later by nanoseconds only, is seen.
    writeFile(path, "127.0.0.1 127.0.0.3\nLISTNAME=edited\n");
    // 900 ns against the recorded 100 ns in the same second: a comparison of whole seconds would
    // miss the edit.
    setModTime(path, 1700000000, 900);
    ASSERT_TRUE(file.isUpdateNeeded());
    file.update();
    auto entries = entriesOf(file);
    EXPECT_EQ(entries.count("127.0.0.2"), 0u);
    EXPECT_EQ(entries.count("127.0.0.3"), 1u);
    ASSERT_EQ(entries["127.0.0.1"], kept); // the same object, results carried over
    EXPECT_EQ(kept->getStatus(), 1);
    EXPECT_EQ(kept->getCurrRespTime(), 17);
    EXPECT_STREQ(kept->getTimeStamp(), "1261217010203040");
    EXPECT_STREQ(file.getLabel(), "edited");

    // A file deleted after a read keeps its nodes.
    ASSERT_EQ(unlink(path.c_str()), 0);
    // Once a file has been read, its absence does not ask for an update, unlike a file that was
    // missing when it was read.
    EXPECT_FALSE(file.isUpdateNeeded());
    EXPECT_EQ(entriesOf(file).size(), 2u);

    // Recreated with an older time: not newer, not read.
    writeFile(path, "127.0.0.9\n");
    // 1600000000 s lies before the recorded 1700000000 s, so the new content is ignored although
    // it differs.
    setModTime(path, 1600000000, 0);
    EXPECT_FALSE(file.isUpdateNeeded());
}

TEST_F(PingFileTest, AFileMissingAtItsReadDropsItsEntries) {
    SKIP_WITHOUT_ISOLATION();
    const std::string path = dir_ + "/later";
    PingDeviceFile file("later", path.c_str());
    // The update of a missing file simply leaves no entry map; a later update picks the file up
    // once it exists.
    file.update();
    EXPECT_FALSE(file.hasEntryMap());
    EXPECT_TRUE(file.isUpdateNeeded()); // retried at every pass
    writeFile(path, "127.0.0.1\n");
    file.update();
    EXPECT_TRUE(file.hasEntryMap());
    EXPECT_EQ(file.getEntryCount(), 1u);
}

TEST_F(PingFileTest, ConfigurationFileListsDeviceFilesOnceEach) {
    SKIP_WITHOUT_ISOLATION();
    // Set before the configuration object is built. The minimum of 1 is below 300, so the refresh
    // interval is not halved.
    setenv("VEV_ICMP_PING_REFRESH_INTERVAL", "300", 1);
    setenv("VEV_ICMP_PING_MIN_INTERVAL_DELAY", "1", 1);
    writeFile(dir_ + "/a.lst", "127.0.0.1\n");
    // a.lst appears twice, once with blanks around it, and must give one entry under its trimmed
    // name. missing.lst is still listed, just without entries of its own.
    writeFile(dir_ + "/config", "  a.lst  \n* comment\na.lst\nmissing.lst\n");
    {
        // The inner block destroys the object before the variables are unset and the directory is
        // removed.
        PingConfigFile config((dir_ + "/config").c_str());
        // Declared after config, so the lock is released before config is destroyed; workers can
        // be running until then.
        std::lock_guard<std::recursive_mutex> guard(config.getMapUpdateLock());
        ASSERT_TRUE(config.hasEntryMap());
        ASSERT_EQ(config.getEntryCount(), 2u);
        const PingDeviceFile *a = config.getEntryMap()->at("a.lst").get();
        EXPECT_STREQ(a->getFullFileName(), (dir_ + "/a.lst").c_str());
        EXPECT_TRUE(a->hasWorker());
        EXPECT_FALSE(config.getEntryMap()->at("missing.lst")->hasEntryMap());
    }
    unsetenv("VEV_ICMP_PING_REFRESH_INTERVAL");
    unsetenv("VEV_ICMP_PING_MIN_INTERVAL_DELAY");
}

// Updates of one file from two threads are serialised: no entry is lost or doubled and the
// recorded time is the file's.
TEST_F(PingFileTest, TwoUpdatesOfOneFileAtOnce) {
    SKIP_WITHOUT_ISOLATION();
    const std::string path = dir_ + "/race";
    std::string text;
    // Sixty addresses with their blanks take 9 * 10 + 51 * 11 = 651 characters, below the 1023 of
    // one piece, so no address is cut.
    for (int i = 1; i <= 60; ++i) text += "127.0.2." + std::to_string(i) + " ";
    writeFile(path, text + "\n");
    PingDeviceFile file("race", path.c_str());
    for (int round = 0; round < 20; ++round) {
        // A later time in each round makes the file newer than the one last read, so the threads
        // have a real update to compete for.
        setModTime(path, 1700000000 + round, 0);
        std::thread a([&] { file.update(); });
        std::thread b([&] { file.update(); });
        a.join();
        b.join();
        ASSERT_EQ(file.getEntryCount(), 60u);
        // The recorded time is in nanoseconds. The cast comes before the additions and the
        // multiplication, so the product, about 1.7e18, is computed in 64 bits.
        EXPECT_EQ(file.getLastModTime(), static_cast<int64_t>(1700000000 + round) * 1000000000);
    }
}

std::string readText(const std::string &path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// Runs the work on a thread of its own.  A read that never ends cannot be stopped from here:
// after the failure is reported the test program ends, as nothing else can go on.
void finishesWithin(int seconds, const std::string &what, const std::function<void()> &work) {
    // The thread is detached, so it shares ownership of the promise and holds its own copy of the
    // work; neither depends on this function's frame.
    auto done = std::make_shared<std::promise<void>>();
    std::future<void> finished = done->get_future();
    // The work may still refer to the caller's local variables, which is why a timeout must end
    // the process and not return to the test.
    std::thread([work, done] {
        work();
        done->set_value();
    }).detach();
    if (finished.wait_for(std::chrono::seconds(seconds)) == std::future_status::ready) return;
    ADD_FAILURE() << what << " did not end within " << seconds << " s";
    // _Exit flushes no streams, so the failure report has to be written out first. TearDown does
    // not run either, and the temporary directory stays behind.
    fflush(stdout);
    std::_Exit(1);
}

// truncate extends the file without writing data, so even 1 TiB needs hardly any disk space. The
// added part reads as zero bytes.
void makeSparseFile(const std::string &path, const std::string &start, off_t size) {
    writeFile(path, start);
    ASSERT_EQ(truncate(path.c_str(), size), 0) << path << ": " << strerror(errno);
}

// Files a list may not be, each replacing a regular file that was read: every one is refused
// at once with a trace naming it and the reason, drops the entries and is tried again at the
// next pass.  The files just within the bounds are read.
TEST_F(PingFileTest, OnlyRegularFilesWithinTheBoundsAreRead) {
    const std::string path = dir_ + "/list";
    // The label line plus kMaxPingFileLines - 1 starred lines gives exactly the largest count.
    // That is 14 + 99999 * 2 = 200012 bytes, far below the byte limit, so one more line can break
    // the line limit alone.
    const std::string atMostLines = [] {
        std::string text = "LISTNAME=edge\n";
        for (size_t i = 1; i < kMaxPingFileLines; ++i) text += "*\n";
        return text;
    }();
    // make creates the replacement at path, which must be free by then. The sizes in the reasons
    // follow from the cases: 1 << 40 is 1099511627776, shifted as off_t because an int is too
    // narrow, and 4194304 + 1 is 4194305.
    struct Case {
        const char *what;
        std::function<void()> make;
        const char *reason; // null: the file is read
    } cases[] = {
        {"/dev/zero", [&] { ASSERT_EQ(symlink("/dev/zero", path.c_str()), 0); },
         "is a character device, not a regular file"},
        {"a FIFO", [&] { ASSERT_EQ(mkfifo(path.c_str(), 0600), 0); }, "is a FIFO, not a regular file"},
        {"a directory", [&] { ASSERT_EQ(mkdir(path.c_str(), 0700), 0); }, "is a directory, not a regular file"},
        {"a sparse file of 1 TiB", [&] { makeSparseFile(path, "LISTNAME=huge\n", off_t{1} << 40); },
         "holds 1099511627776 bytes, more than the 4194304 bytes a list file may hold"},
        {"one byte too many", [&] { makeSparseFile(path, "LISTNAME=huge\n", kMaxPingFileBytes + 1); },
         "holds 4194305 bytes, more than the 4194304 bytes a list file may hold"},
        {"one line too many", [&] { writeFile(path, atMostLines + "*\n"); },
         "has more than the 100000 lines a list file may have"},
        {"the most bytes", [&] { makeSparseFile(path, "LISTNAME=edge\n", kMaxPingFileBytes); }, nullptr},
        {"the most lines", [&] { writeFile(path, atMostLines); }, nullptr},
    };
    const std::string trace = dir_ + "/trace.log";
    // Sends error traces to a file the test can search. The setting outlives this test unless
    // TRC1_Restore is called at the end.
    ASSERT_EQ(TRC1_Set(("ERROR > " + trace).c_str()), 0);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        PingDeviceFile file("list", path.c_str());
        // An ordinary file is read first, so that there is an entry map to lose; without it, a
        // missing map after the refusal would prove nothing.
        writeFile(path, "LISTNAME=before\n");
        file.update();
        ASSERT_TRUE(file.hasEntryMap());
        // symlink, mkfifo and mkdir fail on a name that already exists.
        ASSERT_EQ(unlink(path.c_str()), 0);
        c.make();
        // Reading /dev/zero never reaches an end, and opening a FIFO for reading can block until a
        // writer comes, so the update runs under a time limit.
        finishesWithin(20, std::string("the update of ") + c.what, [&] { file.update(); });
        if (c.reason) {
            EXPECT_FALSE(file.hasEntryMap());
            EXPECT_TRUE(file.isUpdateNeeded());
            // The trace file collects the messages of all cases under the same path. The reasons
            // differ from case to case, so an earlier message cannot satisfy a later check.
            EXPECT_NE(readText(trace).find("Input ping file " + path + " is not read: it " + c.reason), std::string::npos)
                << readText(trace);
        } else {
            ASSERT_TRUE(file.hasEntryMap());
            std::lock_guard<std::recursive_mutex> guard(file.getMapUpdateLock());
            EXPECT_STREQ(file.getLabel(), "edge");
        }
        // The path may be a directory by now, which unlink cannot remove. For the symbolic link,
        // rm deletes the link and not the device behind it.
        std::system(("rm -rf '" + path + "'").c_str());
    }
    TRC1_Restore();
}

// A file that counts its lines and requests its stop at a given line.
class StoppedFile : public PingEntryFile<PingDeviceEntry> {
public:
    StoppedFile(const std::string &path, int stopAt) : PingEntryFile("stopped", path.c_str()), stopAt_(stopAt) {}
    // Stops the worker while this class's overrides and counters still exist; by the time the base
    // destructor runs they are gone.
    ~StoppedFile() override { stopWorker(); }
    int runMonitor() override { return 0; }
    // Runs on the thread doing the read, so the stop is requested from inside update() itself.
    // Lines count from 1, which means a stopAt_ of 0 never matches.
    void processFileEntry(char *) override {
        if (++lines_ == stopAt_) requestStop();
    }
    void requestStop() { stopWorker(); }
    int lines() const { return lines_; }

private:
    int stopAt_;
    int lines_ = 0;
};

// A stop request ends a read between two lines, and one made before the read ends it before
// any line: the file is not taken as read.
TEST_F(PingFileTest, AStopRequestEndsARead) {
    const std::string path = dir_ + "/many";
    std::string text;
    for (int i = 0; i < 1000; ++i) text += "LISTNAME=" + std::to_string(i) + "\n";
    writeFile(path, text);
    StoppedFile during(path, 10);
    during.update();
    // The tenth line requests the stop, and the eleventh of the 1000 must not be delivered.
    EXPECT_EQ(during.lines(), 10);
    // A time of 0 means the file has not been read, so the part seen before the stop is not
    // mistaken for a full read.
    EXPECT_EQ(during.getLastModTime(), 0);

    StoppedFile before(path, 0);
    before.requestStop();
    before.update();
    EXPECT_EQ(before.lines(), 0);
    EXPECT_FALSE(before.hasEntryMap());
    EXPECT_EQ(before.getLastModTime(), 0);
}

// A configuration file that is a FIFO, or lists device-list files that are devices, FIFOs or
// directories: the constructor (which runs on the agent's main thread at start-up) returns,
// the refused files are not read, the regular one is, and the workers stop.
TEST_F(PingFileTest, AConfigurationFileAndItsListsThatCannotBeRead) {
    const std::string fifo = dir_ + "/fifo";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    ASSERT_EQ(mkdir((dir_ + "/directory").c_str(), 0700), 0);
    writeFile(dir_ + "/good.lst", "LISTNAME=good\n");
    // The relative names resolve next to the configuration file, so "fifo" and "directory" are the
    // ones made above.
    writeFile(dir_ + "/config", "/dev/zero\nfifo\ndirectory\ngood.lst\n");
    finishesWithin(20, "a configuration file that is a FIFO", [&] {
        PingConfigFile config(fifo.c_str());
        EXPECT_FALSE(config.hasEntryMap());
    });
    finishesWithin(20, "a configuration file listing files that cannot be read", [&] {
        PingConfigFile config((dir_ + "/config").c_str());
        std::lock_guard<std::recursive_mutex> guard(config.getMapUpdateLock());
        ASSERT_TRUE(config.hasEntryMap());
        // Refused files keep their place in the configuration's map; what they lack is an entry
        // map of their own.
        ASSERT_EQ(config.getEntryCount(), 4u);
        const PingConfigFile::EntryMap &files = *config.getEntryMap();
        const PingDeviceFile &good = *files.at("good.lst");
        // good.lst may still be unread when the constructor returns, so its recorded time is
        // polled. The 10 s limit is below the 20 s of finishesWithin, so a list that is never read
        // fails an assertion before the whole program is ended.
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (!good.getLastModTime() && std::chrono::steady_clock::now() < end)
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        EXPECT_NE(good.getLastModTime(), 0);
        for (const char *refused : {"/dev/zero", "fifo", "directory"}) {
            PingDeviceFile &file = *files.at(refused);
            // Each list file has its own lock, separate from the configuration's, and its worker
            // may be updating it at this moment.
            std::lock_guard<std::recursive_mutex> fileGuard(file.getMapUpdateLock());
            EXPECT_FALSE(file.hasEntryMap()) << refused;
        }
    });
}

} // namespace
