// The emitter over the test client (linked in process): look-ups, the queue, additional
// servers' files, and the sender's stop.
#include "evrex_testclient.h"
#include "logmonitor_test_util.h"
#include "nvqemitter.h"
#include "nvqemitter_test_util.h"

#include <chrono>
#include <future>
#include <gtest/gtest.h>
#include <sys/stat.h>

using namespace std::chrono_literals;
using nvqtest::linesOf;
using nvqtest::readFile;

namespace {

// Tests an emitter that reads a .conf file, queues events and has a sender put them through an
// in-process test client, which writes them to a text file. The fixture gives each test its own
// folder, log path and event file, and conf() ties an emitter to that event file. Tests then check
// look-ups, or read the event file back to see what was delivered. Holding puts and counting live
// handles act on the whole client, not on one emitter, so a hold must be released before the next
// test.
class NVQEmitterTest : public ::testing::Test {
protected:
    void SetUp() override {
        logPath_ = (folder_.path() / "logs").string();
        std::filesystem::create_directory(logPath_);
        setenv("ZVAFX_LOG_PATH", logPath_.c_str(), 1);
        unsetenv("VEV_DP_NVQ_SHUTDOWN_WAIT_TIME");
        eventFile_ = (folder_.path() / "events.txt").string();
    }
    void TearDown() override {
        // A failed ASSERT can leave a test while puts are still held, so the hold is lifted here
        // for the next test.
        evrex_test_hold_puts(0);
        unsetenv("ZVAFX_LOG_PATH");
        unsetenv("VEV_DP_NVQ_SHUTDOWN_WAIT_TIME");
    }
    // A .conf file whose events go to eventFile_, with further lines.
    std::string conf(const std::string &lines) const {
        // Each call overwrites the same app.conf, so a later case in a loop replaces the earlier
        // one's settings.
        return folder_.write("app.conf", "TestEventFile=" + eventFile_ + "\n" + lines);
    }
    size_t filesInLogPath() const {
        return static_cast<size_t>(std::distance(std::filesystem::directory_iterator(logPath_), {}));
    }

    struct HeldDestruction {
        bool returned = false; // within 5 s
        std::chrono::steady_clock::duration elapsed{};
    };
    // Destroys an emitter whose sender waits in a put of "held event"; the put is released
    // once the destructor returned or 5 s passed.
    HeldDestruction destroyWhileAPutIsHeld() {
        auto emitter = std::make_unique<NVQEmitter>(conf("").c_str());
        EXPECT_EQ(emitter->getError(), 0);
        // The hold must precede sendEvent, or the sender could finish its put before the
        // destruction begins.
        evrex_test_hold_puts(1);
        emitter->sendEvent("held event");
        EXPECT_EQ(evrex_test_wait_for_held_put(5000), 1);
        HeldDestruction held;
        auto begin = std::chrono::steady_clock::now();
        // The destructor runs on another thread so that one that blocks shows up as a timeout, not
        // as a hung test.
        auto destroyed = std::async(std::launch::async, [&] { emitter.reset(); });
        held.returned = destroyed.wait_for(5s) == std::future_status::ready;
        held.elapsed = std::chrono::steady_clock::now() - begin;
        // The release must come before the wait below: a destructor still waiting for the put
        // would otherwise never end. The elapsed time is already taken, so the release does not
        // affect it.
        evrex_test_hold_puts(0);
        destroyed.wait();
        return held;
    }

    nvqtest::ConfFolder folder_;
    std::string logPath_;
    std::string eventFile_;
};

TEST_F(NVQEmitterTest, GetenvAnswersFromTheConfFile) {
    // The lines cover leading blanks, which are dropped, a value split at the first equals sign
    // only (WithEquals gives a=b), and an empty value, which is an empty string and not null. Keys
    // are case-sensitive.
    NVQEmitter emitter(conf("LogSources=/var/log/a.log,/var/log/b.log\n  Indented=x\nWithEquals=a=b\nEmpty=\n").c_str());
    ASSERT_EQ(emitter.getError(), 0);
    struct Case {
        const char *key;
        const char *value; // null: no value
    } cases[] = {{"LogSources", "/var/log/a.log,/var/log/b.log"},
                 {"Indented", "x"},
                 {"WithEquals", "a=b"},
                 {"Empty", ""},
                 {"Missing", nullptr},
                 {"logsources", nullptr}};
    for (const Case &c : cases) {
        const char *value = emitter.getenv(c.key);
        if (c.value)
            EXPECT_STREQ(value, c.value) << c.key;
        else
            EXPECT_EQ(value, nullptr) << c.key;
    }
}

TEST_F(NVQEmitterTest, RejectedConfFileGivesErrorTwo) {
    // One bad line rejects the whole file: even the valid LogSources line before it yields no
    // value.
    NVQEmitter emitter(conf("LogSources=/var/log/a.log\nthis line has no equals sign\n").c_str());
    EXPECT_EQ(emitter.getError(), 2);
    EXPECT_EQ(emitter.getenv("LogSources"), nullptr);
}

// With depth 2, e1 is in the put, e2 and e3 fill the queue, and e4 pushes out e2, leaving e1, e3,
// e4. Depth 0 still keeps one event: e3 replaces e2.
TEST_F(NVQEmitterTest, FullQueueDropsTheOldestEvent) {
    struct Case {
        const char *depthLine; // the MaxEventQueueDepth line, or ""
        std::vector<std::string> sent;
        std::vector<std::string> delivered;
    } cases[] = {
        {"MaxEventQueueDepth=2\n", {"e1", "e2", "e3", "e4"}, {"e1", "e3", "e4"}},
        {"MaxEventQueueDepth=0\n", {"e1", "e2", "e3"}, {"e1", "e3"}},
        {"", {"e1", "e2", "e3", "e4"}, {"e1", "e2", "e3", "e4"}},
    };
    for (const Case &c : cases) {
        // The cases share one event file, so lines left by the previous case would spoil the
        // count.
        std::filesystem::remove(eventFile_);
        {
            NVQEmitter emitter(conf(c.depthLine).c_str());
            ASSERT_EQ(emitter.getError(), 0);
            // The sender takes the first event and waits in its put: the rest stay queued.
            evrex_test_hold_puts(1);
            emitter.sendEvent(c.sent[0].c_str());
            ASSERT_EQ(evrex_test_wait_for_held_put(5000), 1) << c.depthLine;
            for (size_t i = 1; i < c.sent.size(); ++i) emitter.sendEvent(c.sent[i].c_str());
            evrex_test_hold_puts(0);
            // Waits inside the emitter's scope so the queued events go out before destruction; the
            // exact comparison after the scope also catches a surplus event.
            EXPECT_TRUE(logtest::eventually([&] { return linesOf(eventFile_).size() >= c.delivered.size(); }))
                << c.depthLine;
        }
        EXPECT_EQ(linesOf(eventFile_), c.delivered) << c.depthLine;
    }
}

TEST_F(NVQEmitterTest, AdditionalServerFileHoldsTheServersKeysPrivately) {
    std::string confFile = conf("NumAdditionalServers=2\n"
                                "  ServerLocation1=host-one\n"
                                "ServerPort1=5529\n"
                                "BufEvtPath1=/var/buf/one\n"
                                "ServerLocation2=host-two\n"
                                "\tMyServerLocation=kept\n"
                                "SshPassword=secret\n");
    NVQEmitter emitter(confFile.c_str());
    ASSERT_EQ(emitter.getError(), 0);
    // The emitter made its additional emitter's file and removed it; server 2 has no
    // BufEvtPath2 and gets none.
    EXPECT_EQ(filesInLogPath(), 0u);

    std::string copy = emitter.generateAddlConfFile(1);
    ASSERT_FALSE(copy.empty());
    EXPECT_EQ(std::filesystem::path(copy).parent_path(), logPath_);
    EXPECT_EQ(std::filesystem::path(copy).filename().string().rfind("YLQ", 0), 0u) << copy;
    struct stat st {};
    ASSERT_EQ(stat(copy.c_str(), &st), 0);
    // Only the owner may read or write the copy, since it carries SshPassword. The mask removes
    // the file-type bits from st_mode.
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    // Server 1's keys lose their number and move to the end, while the other servers' keys and
    // NumAdditionalServers vanish. MyServerLocation stays because only whole key names count.
    EXPECT_EQ(readFile(copy), "TestEventFile=" + eventFile_ + "\n"
                              "MyServerLocation=kept\n"
                              "SshPassword=secret\n"
                              "ServerLocation=host-one\n"
                              "ServerPort=5529\n"
                              "BufEvtPath=/var/buf/one\n");
    std::filesystem::remove(copy);
    EXPECT_EQ(emitter.generateAddlConfFile(2), "");
    EXPECT_EQ(filesInLogPath(), 0u);

    // The main emitter and server 1's each put the event once.
    emitter.sendEvent("to every server");
    // Server 1's file keeps the TestEventFile line, so both emitters write to the same file and
    // two lines are expected.
    EXPECT_TRUE(logtest::eventually([&] { return linesOf(eventFile_).size() >= 2; }));
    EXPECT_EQ(linesOf(eventFile_), (std::vector<std::string>{"to every server", "to every server"}));
}

TEST_F(NVQEmitterTest, AdditionalServerWithoutLogPathGetsNoFile) {
    unsetenv("ZVAFX_LOG_PATH");
    NVQEmitter emitter(conf("ServerLocation1=host-one\nBufEvtPath1=/var/buf/one\n").c_str());
    EXPECT_EQ(emitter.generateAddlConfFile(1), "");
}

TEST_F(NVQEmitterTest, EachDestructionIsPromptWhileTheSenderWaits) {
    // The default wait is 75 s: a stop the sender misses shows as a destruction that waits.
    std::string confFile = conf("");
    for (int i = 0; i < 40; ++i) {
        auto emitter = std::make_unique<NVQEmitter>(confFile.c_str());
        ASSERT_EQ(emitter->getError(), 0);
        // Odd rounds stop a sender that has just been given an event, even rounds one that has had
        // none.
        if (i % 2) emitter->sendEvent("one event");
        auto begin = std::chrono::steady_clock::now();
        emitter.reset();
        EXPECT_LT(std::chrono::steady_clock::now() - begin, 500ms) << "destruction " << i;
    }
    EXPECT_TRUE(logtest::eventually([] { return evrex_test_live_handles() == 0; }));
}

TEST_F(NVQEmitterTest, DestructorReturnsAfterItsWaitWhileAPutBlocks) {
    setenv("VEV_DP_NVQ_SHUTDOWN_WAIT_TIME", "1", 1);
    HeldDestruction held = destroyWhileAPutIsHeld();
    ASSERT_TRUE(held.returned) << "the destructor waited for the blocked put";
    // The lower bound shows that the destructor did use its one-second wait; 900 ms leaves some
    // timing slack.
    EXPECT_GE(held.elapsed, 900ms);

    // The late sender still had its handle: its put went out, then it released the handle.
    EXPECT_TRUE(logtest::eventually([] { return evrex_test_live_handles() == 0; }));
    // Read only once no handle is live, because the put comes before the handle's release.
    EXPECT_EQ(linesOf(eventFile_), std::vector<std::string>{"held event"});
}

TEST_F(NVQEmitterTest, ZeroWaitGivesUpAtOnce) {
    // Zero must count as a real setting: if it fell back to the 75 s default, the destructor would
    // miss the helper's 5 s limit.
    setenv("VEV_DP_NVQ_SHUTDOWN_WAIT_TIME", "0", 1);
    HeldDestruction held = destroyWhileAPutIsHeld();
    ASSERT_TRUE(held.returned);
    EXPECT_LT(held.elapsed, 500ms);
    EXPECT_TRUE(logtest::eventually([] { return evrex_test_live_handles() == 0; }));
}

} // namespace
