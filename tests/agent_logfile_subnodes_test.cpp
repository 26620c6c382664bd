// Log-file groups of a subnode type: ADDCONFIG gives a copy that watches the file its
// configuration names and answers for its subnode; REMOVECONFIG ends the removed copy's table
// alone, the other groups reading on without losing a line; a subnode made again
// under a removed one's name delivers to its new copy; a value that would change the
// metafile is refused; removals and re-adds while lines flow leave the agent sound.
#include "logfile_agent.h"
#include "linecount_test_util.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <atomic>
#include <set>
#include <string>
#include <thread>
#include <vector>

using namespace e2e;

namespace {

class AgentLogfileSubnodes : public ::testing::Test {
protected:
    void SetUp() override {
        dir_ = makeTempDir("logsub");
        instance_ = "lsn" + std::to_string(getpid());
        mkdir((dir_ + "/config").c_str(), 0700);
        writeFile(dir_ + "/config/" + shortHost() + "_07_" + instance_ + ".cfg", "instance=" + instance_ + "[\n]\n");
        other_ = dir_ + "/other.log";
        writeFile(other_, "");
        const std::string msg = attributeLine("Msg", "^(.*)$", "$1");
        LogGroup perSubnode{"Sub_Lines", "K07SUBLN", false,
                            logMetafile("Sub_Lines", sourceLine("${LOGFILE}"), msg), {"Msg"}, "ZRB", "LOG"};
        LogGroup other{"Other_Lines", "K07OTHER", true, logMetafile("Other_Lines", sourceLine(other_), msg)};
        // Other_Lines is collected only by demand requests: a 28 stays until the test's next one.
        agent_ = std::make_unique<LogAgent>(dir_, logAgentDescription({perSubnode, other}, "LOG"),
                                            std::map<std::string, std::string>{
                                                {"ZRB_INSTANCE_NAME", instance_},
                                                {"VEV_OTHER_LINES_REFRESH_INTERVAL", "3600"}});
        ASSERT_TRUE(agent_->started()) << agent_->process().err();
        agent_->sample("K07OTHER"); // its first collection
        ASSERT_TRUE(agent_->waitForCode("Other_Lines", "0")) << agent_->errorCode("Other_Lines");
    }
    std::string file(const std::string &key) const { return dir_ + "/" + key + ".log"; }
    Result action(const std::string &command) const { return agent_->ctl({"action", command}); }
    bool listed(const std::string &key) const {
        return agent_->ctl({"subnodes"}).out.find("07:" + key + ":LOG") != std::string::npos;
    }
    // Appends numbered lines to the subnode's file until one shows in the copy's sample: the
    // copy watches its file from the end once ready.
    bool copyDelivers(const std::string &key, const std::string &path) {
        int n = 0;
        return eventually(20, [&] {
            appendToFile(path, key + " line " + std::to_string(n++) + "\n");
            for (Row &r : agent_->sample("K07SUBLN", "07:" + key + ":LOG"))
                if (r["Msg"].rfind(key + " line ", 0) == 0 && r["Log_Source"] == path) return true;
            return false;
        });
    }
    // Appends numbered lines to the plain group's file until one of them shows as an event
    // (events reach the watch a moment after the line: any line of this call counts).
    bool otherDelivers(EventWatch &events) {
        const std::string prefix = "other " + std::to_string(++otherCalls_) + ".";
        std::set<std::string> sent;
        int n = 0;
        return eventually(20, [&] {
            for (const std::string &got : events.column("Msg"))
                if (sent.count(got)) return true;
            const std::string line = prefix + std::to_string(n++);
            appendToFile(other_, line + "\n");
            sent.insert(line);
            return false;
        });
    }

    std::string dir_, instance_, other_;
    int otherCalls_ = 0;
    std::unique_ptr<LogAgent> agent_;
};

TEST_F(AgentLogfileSubnodes, AddRemoveAndAddAgain) {
    EventWatch events(agent_->control(), dir_, "K07OTHER");
    ASSERT_TRUE(events.open()) << events.err();
    ASSERT_EQ(action("ADDCONFIG [LOG:alpha] [LOGFILE=" + file("alpha") + "]").out, "0\tSection successfully added.\n");
    ASSERT_TRUE(eventually(20, [&] { return listed("alpha"); })) << agent_->ctl({"subnodes"}).out;
    EXPECT_TRUE(copyDelivers("alpha", file("alpha")));
    ASSERT_EQ(action("ADDCONFIG [LOG:beta] [LOGFILE=" + file("beta") + "]").out, "0\tSection successfully added.\n");
    ASSERT_TRUE(eventually(20, [&] { return listed("beta"); }));
    EXPECT_TRUE(copyDelivers("beta", file("beta")));
    EXPECT_TRUE(otherDelivers(events));

    // Removing beta ends its table alone: the plain group reads on, and every line of a
    // continuous writer comes once.
    std::atomic<bool> stop{false};
    std::atomic<int> written{0};
    std::thread writer([&] {
        while (!stop) {
            appendToFile(other_, "w" + std::to_string(written.load()) + "\n");
            ++written;
            usleep(3000);
        }
    });
    usleep(300000);
    ASSERT_EQ(action("REMOVECONFIG [LOG:beta]").out, "0\tSection successfully removed.\n");
    ASSERT_TRUE(eventually(20, [&] { return !listed("beta"); }));
    usleep(1500000);
    EXPECT_EQ(agent_->errorCode("Other_Lines"), "0");
    stop = true;
    writer.join();
    auto counts = [&] {
        std::map<int, int> seen;
        for (const std::string &msg : events.column("Msg"))
            if (msg.size() > 1 && msg[0] == 'w') ++seen[atoi(msg.c_str() + 1)];
        return seen;
    };
    eventually(20, [&] { return static_cast<int>(counts().size()) >= written.load(); });
    const std::map<int, int> seen = counts();
    const linecount::Tally t = linecount::tally(seen, written.load());
    EXPECT_EQ(t.lost, 0) << "of " << written.load();
    EXPECT_EQ(t.doubled, 0) << "of " << written.load();
    EXPECT_EQ(static_cast<int>(seen.size()), written.load());
    EXPECT_TRUE(otherDelivers(events));
    EXPECT_TRUE(copyDelivers("alpha", file("alpha")));

    // beta again, over another file: its new copy loads the engine and gets its records.
    ASSERT_EQ(action("ADDCONFIG [LOG:beta] [LOGFILE=" + file("beta2") + "]").out, "0\tSection successfully added.\n");
    ASSERT_TRUE(eventually(20, [&] { return listed("beta"); }));
    EXPECT_TRUE(copyDelivers("beta", file("beta2")));

    // A value with a quote would add options to the source line: refused, nothing watched.
    const std::string stolen = dir_ + "/stolen";
    action("ADDCONFIG [LOG:evil] [LOGFILE=" + file("evil") + "' UNMATCHLOG='" + stolen + "]");
    ASSERT_TRUE(eventually(20, [&] { return listed("evil"); }));
    EXPECT_TRUE(eventually(15, [&] { return agent_->trace().find("LOGFILE") != std::string::npos; }))
        << "the refused property is named";
    appendToFile(file("evil"), "never matched by anything ~~~\n");
    for (int i = 0; i < 20; ++i) {
        appendToFile(file("evil"), "evil " + std::to_string(i) + "\n");
        usleep(100000);
    }
    EXPECT_TRUE(agent_->sample("K07SUBLN", "07:evil:LOG").empty());
    EXPECT_NE(access(stolen.c_str(), F_OK), 0) << "the quote changed the metafile";
}

// Subnodes removed and added again while every file gets lines: the agent keeps answering,
// the last copy delivers, and it ends cleanly (under the sanitizers, without a report).
TEST_F(AgentLogfileSubnodes, ChurnWhileLinesFlow) {
    std::atomic<bool> stop{false};
    std::thread writer([&] {
        for (int n = 0; !stop; ++n) {
            for (const char *key : {"c0", "c1", "c2"}) appendToFile(file(key), std::string(key) + " " + std::to_string(n) + "\n");
            appendToFile(other_, "other " + std::to_string(n) + "\n");
            usleep(20000);
        }
    });
    for (int round = 0; round < 3; ++round)
        for (const char *key : {"c0", "c1", "c2"}) {
            const std::string k = key;
            EXPECT_EQ(action("ADDCONFIG [LOG:" + k + "] [LOGFILE=" + file(k) + "]").out.substr(0, 2), "0\t");
            if (k != "c0" || round < 2) {
                EXPECT_EQ(action("REMOVECONFIG [LOG:" + k + "]").out.substr(0, 2), "0\t");
            }
            usleep(300000);
        }
    EXPECT_EQ(agent_->ctl({"tables"}).exit.status, 0);
    EXPECT_TRUE(eventually(20, [&] { return listed("c0"); }));
    EXPECT_TRUE(copyDelivers("c0", file("c0")));
    stop = true;
    writer.join();
    agent_.reset(); // the destructor checks a clean end
}

} // namespace
