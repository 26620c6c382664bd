// Log-file groups of a running agent: pure events and samples, following a file by name as
// coreutils' tail -F does (moves, truncations, deletions, logrotate, late files), the
// Log_File_Status rows against stat, and the groups' status codes.
#include "logfile_agent.h"
#include "sshd_helper.h"
#include "tail_follower.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

using namespace e2e;

namespace {

class AgentLogfile : public ::testing::Test {
protected:
    void SetUp() override { dir_ = makeTempDir("logfile"); }
    std::string path(const std::string &name) const { return dir_ + "/" + name; }
    std::string dir_;
};

// Each line appended to either file of a pure-event group arrives once, with its file as
// source and description; the sampled group's sample shows each source's last sample, and a
// line in A later replaces A's rows while B's stay.
TEST_F(AgentLogfile, PureEventsOnceEachAndSamplesPerSource) {
    const std::string a = path("a.log"), b = path("b.log"), c = path("c.log"), d = path("d.log");
    for (const std::string &f : {a, b, c, d}) writeFile(f, "before the agent\n");
    const std::string msg = attributeLine("Msg", "^(.*)$", "$1");
    LogGroup pure{"Log_Events", "K07LOGEV", true, logMetafile("Log_Events", sourceLine(a) + sourceLine(b), msg)};
    LogGroup sampled{"Log_Sampled", "K07LOGSM", false, logMetafile("Log_Sampled", sourceLine(c) + sourceLine(d), msg)};
    LogAgent agent(dir_, logAgentDescription({pure, sampled}));
    ASSERT_TRUE(agent.started()) << agent.process().err();
    ASSERT_TRUE(agent.waitForCode("Log_Events", "0")) << agent.objectStatus("Log_Events")["ERRCODE"];
    EventWatch events(agent.control(), dir_, "K07LOGEV");
    ASSERT_TRUE(events.open()) << events.err();

    std::multiset<std::string> expected;
    for (int i = 0; i < 20; ++i) {
        const std::string &file = i % 2 ? b : a;
        const std::string line = "event " + std::to_string(i) + " in " + file.substr(file.rfind('/') + 1);
        appendToFile(file, line + "\n");
        expected.insert(line + "|" + file + "|" + file);
        if (i % 5 == 4) pause(0.3);
    }
    auto got = [&] {
        std::multiset<std::string> out;
        for (Row &r : events.rows()) out.insert(r["Msg"] + "|" + r["Log_Source"] + "|" + r["Log_Name"]);
        return out;
    };
    EXPECT_TRUE(eventually(15, [&] { return got() == expected; }));
    pause(1.5); // nothing more comes
    EXPECT_EQ(got(), expected);

    // The sampled group: c gets two lines, d one.
    ASSERT_TRUE(agent.waitForCode("Log_Sampled", "0"));
    auto rows = [&] {
        std::multiset<std::string> out;
        for (Row &r : agent.sample("K07LOGSM")) out.insert(r["Log_Source"] + "|" + r["Msg"]);
        return out;
    };
    appendToFile(c, "c one\nc two\n");
    appendToFile(d, "d one\n");
    const std::multiset<std::string> first = {c + "|c one", c + "|c two", d + "|d one"};
    EXPECT_TRUE(eventually(15, [&] { return rows() == first; })) << rows().size();
    pause(2.5); // the next line of c begins a new sample
    appendToFile(c, "c three\n");
    const std::multiset<std::string> second = {c + "|c three", d + "|d one"};
    EXPECT_TRUE(eventually(15, [&] { return rows() == second; })) << rows().size();
}

// With the refresh a user gets (the first round a minute after the start), the first demand
// sample of a sampled group starts it: the group is active at once, the lines written after
// it are its next samples within seconds, and a file read from its top gives its old lines.
TEST_F(AgentLogfile, TheFirstDemandSampleStartsASampledGroupAtTheDefaultRefresh) {
    const std::string tail = path("tail.log"), top = path("top.log");
    writeFile(tail, "before the agent\n");
    writeFile(top, "top old 1\ntop old 2\n");
    const std::string msg = attributeLine("Msg", "^(.*)$", "$1");
    LogGroup g{"Log_Latest", "K07LOGLA", false, logMetafile("Log_Latest", sourceLine(tail), msg)};
    LogGroup fromTop{"Log_From_Top", "K07LOGTP", false,
                     logMetafile("Log_From_Top", sourceLine(top, "RESTARTFROMTOP"), msg)};
    LogAgent agent(dir_, logAgentDescription({g, fromTop}), {}, "", true);
    ASSERT_TRUE(agent.started()) << agent.process().err();
    EXPECT_EQ(agent.objectStatus(g.name)["REFRINT"], "60");
    auto rows = [&](const LogGroup &group) {
        std::multiset<std::string> out;
        for (Row &r : agent.sample(group.table)) out.insert(r["Log_Source"] + "|" + r["Msg"]);
        return out;
    };
    const auto started = std::chrono::steady_clock::now();
    rows(g); // the first demand sample
    EXPECT_EQ(agent.errorCode(g.name), "0") << agent.objectStatus(g.name)["OBJSTTS"];
    appendToFile(tail, "after one\nafter two\n");
    const std::multiset<std::string> want = {tail + "|after one", tail + "|after two"};
    EXPECT_TRUE(eventually(15, [&] { return rows(g) == want; })) << rows(g).size();
    rows(fromTop);
    const std::multiset<std::string> old = {top + "|top old 1", top + "|top old 2"};
    EXPECT_TRUE(eventually(15, [&] { return rows(fromTop) == old; })) << rows(fromTop).size();
    // Both long before the refresh thread's first round.
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(45));
}

// A file that appears after the load, with every setting at its default (the group started by
// a demand sample, the poll every 5 s): its directory's watch wakes the reader, so the file's
// first line is an event within the poll interval, read from the file's start.
TEST_F(AgentLogfile, AFileThatAppearsLateIsReadWithinThePollAtTheDefaults) {
    const std::string late = path("late.log");
    LogGroup g{"Log_Late", "K07LOGLE", true,
               logMetafile("Log_Late", "//SOURCE FILE '" + late + "' TAIL\n", attributeLine("Msg", "^(.*)$", "$1"))};
    LogAgent agent(dir_, logAgentDescription({g}), {}, "", true);
    ASSERT_TRUE(agent.started()) << agent.process().err();
    EventWatch events(agent.control(), dir_, g.table);
    ASSERT_TRUE(events.open()) << events.err();
    agent.sample(g.table);
    ASSERT_TRUE(agent.waitForCode(g.name, "23")) << agent.errorCode(g.name); // waits for its file
    const auto made = std::chrono::steady_clock::now();
    appendToFile(late, "first late line\nsecond late line\n");
    EXPECT_TRUE(eventually(15, [&] { return events.column("Msg").size() == 2; })) << events.column("Msg").size();
    const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - made).count();
    EXPECT_EQ(events.column("Msg"), (std::vector<std::string>{"first late line", "second late line"}));
    EXPECT_LT(took, 5.0) << "the file's lines came after " << took << " s";
    EXPECT_TRUE(agent.waitForCode(g.name, "0")) << agent.errorCode(g.name);
}

// An agent stopped while its engine delivers records ends cleanly: no callback reaches the
// query classes while shutdown frees them (under TSan, no report; the destructor checks
// status 0).
TEST_F(AgentLogfile, StoppedWhileLinesFlowEndsCleanly) {
    const std::string file = path("flow.log");
    writeFile(file, "");
    LogGroup g{"Log_Flow", "K07LOGFL", true, logMetafile("Log_Flow", sourceLine(file), attributeLine("Msg", "^(.*)$", "$1"))};
    auto agent = std::make_unique<LogAgent>(dir_, logAgentDescription({g}));
    ASSERT_TRUE(agent->started()) << agent->process().err();
    ASSERT_TRUE(agent->waitForCode(g.name, "0"));
    EventWatch events(agent->control(), dir_, g.table);
    ASSERT_TRUE(events.open()) << events.err();
    std::atomic<bool> writing{true};
    std::thread writer([&] {
        for (int i = 0; writing; ++i) appendToFile(file, "flowing " + std::to_string(i) + "\n");
    });
    EXPECT_TRUE(eventually(10, [&] { return events.rows().size() > 100; }));
    agent.reset(); // SIGTERM while records arrive
    writing = false;
    writer.join();
}

// One cycle of the name-following table: what is done to the file between appends.
struct Cycle {
    std::string name;
    std::string restart;    // "" (TAIL from the end) or "RESTARTFROMTOP"
    bool existsAtStart = true;
    std::function<void(const std::string &file, const std::string &dir)> step;
};

std::string logrotateConfig(const std::string &dir, const std::string &file, const std::string &mode) {
    const std::string conf = dir + "/" + mode + ".conf";
    writeFile(conf, file + " {\n  rotate 2\n  " + mode + "\n  missingok\n  nocompress\n}\n");
    return "logrotate -f -s " + dir + "/" + mode + ".state " + conf;
}

// Lines appended by name with pauses around each step reach the agent exactly as tail -F
// prints them, at every quiet point: mv then a new file, truncate, rm and re-create,
// logrotate with copytruncate and with create, a file that appears late, and a file read
// from its start against tail -n +1 -F.
TEST_F(AgentLogfile, FollowsTheNameAsTailDoes) {
    const std::vector<Cycle> cycles = {
        {"moved", "", true, [](const std::string &f, const std::string &) { ASSERT_TRUE(sh("mv " + f + " " + f + ".1")); }},
        {"truncated", "", true, [](const std::string &f, const std::string &) { ASSERT_TRUE(sh("truncate -s 0 " + f)); }},
        {"recreated", "", true, [](const std::string &f, const std::string &) { ASSERT_EQ(unlink(f.c_str()), 0); }},
        {"copytruncate", "", true,
         [](const std::string &f, const std::string &d) { ASSERT_TRUE(sh(logrotateConfig(d, f, "copytruncate"))); }},
        {"create", "", true,
         [](const std::string &f, const std::string &d) { ASSERT_TRUE(sh(logrotateConfig(d, f, "create"))); }},
        {"late", "", false, nullptr},
        {"fromtop", "RESTARTFROMTOP", true, [](const std::string &f, const std::string &) { ASSERT_TRUE(sh("truncate -s 0 " + f)); }},
    };
    std::vector<LogGroup> groups;
    for (size_t i = 0; i < cycles.size(); ++i) {
        const Cycle &c = cycles[i];
        const std::string file = path(c.name + ".log");
        if (c.existsAtStart) writeFile(file, c.name + " old 1\n" + c.name + " old 2\n");
        const std::string group = "Follow_" + c.name;
        groups.push_back({group, "K07FOL" + std::to_string(i), true,
                          logMetafile(group, sourceLine(file, c.restart), attributeLine("Msg", "^(.*)$", "$1"))});
    }
    // The group read from its start is initialised by a demand request after its event
    // request opened (no refresh), so that no line comes before the request.
    LogAgent agent(dir_, logAgentDescription(groups), {{"VEV_FOLLOW_FROMTOP_REFRESH_INTERVAL", "3600"}});
    ASSERT_TRUE(agent.started()) << agent.process().err();
    std::vector<std::unique_ptr<EventWatch>> watches;
    for (const LogGroup &g : groups) {
        watches.push_back(std::make_unique<EventWatch>(agent.control(), dir_, g.table));
        ASSERT_TRUE(watches.back()->open()) << g.name << ": " << watches.back()->err();
        agent.sample(g.table); // a demand request collects a pure-event group: its first initialisation
    }
    // A file missing at load is waited for: its group shows 23 until it comes.
    for (size_t i = 0; i < groups.size(); ++i)
        ASSERT_TRUE(agent.waitForCode(groups[i].name, cycles[i].existsAtStart ? "0" : "23"))
            << groups[i].name << ": " << agent.errorCode(groups[i].name);

    // Each cycle in a thread of its own, beside its tail -F and its event request.
    struct Outcome {
        std::vector<std::string> mismatches;
    };
    std::vector<Outcome> outcomes(cycles.size());
    std::vector<std::thread> threads;
    for (size_t i = 0; i < cycles.size(); ++i) {
        threads.emplace_back([&, i] {
            const Cycle &c = cycles[i];
            const std::string file = path(c.name + ".log");
            const std::string caseDir = path(c.name + ".d");
            mkdir(caseDir.c_str(), 0700);
            const EventWatch &events = *watches[i];
            Process tail({"/usr/bin/tail", c.restart.empty() ? "-n0" : "-n+1", "-F", "-s", "0.2", file}, {}, caseDir);
            pause(0.5); // tail has opened the file (or waits for it)
            int counter = 0;
            auto appendSome = [&](int n) {
                for (int k = 0; k < n; ++k) appendToFile(file, c.name + " line " + std::to_string(counter++) + "\n");
            };
            auto quiet = [&](const std::string &point) {
                std::vector<std::string> fromTail, fromAgent;
                const bool same = eventually(8, [&] {
                    fromTail = splitLines(tail.out());
                    fromAgent = events.column("Msg");
                    return fromTail == fromAgent && !fromTail.empty();
                });
                if (!same) {
                    std::string text = c.name + " at " + point + ": tail -F gave";
                    for (auto &l : fromTail) text += " [" + l + "]";
                    text += ", the agent";
                    for (auto &l : fromAgent) text += " [" + l + "]";
                    outcomes[i].mismatches.push_back(text);
                }
            };
            appendSome(3);
            pause(1.2);
            quiet("the first lines");
            if (c.step) c.step(file, caseDir);
            pause(1.2);
            appendSome(3);
            pause(1.2);
            quiet("after the step");
            appendSome(2);
            quiet("the last lines");
        });
    }
    for (auto &t : threads) t.join();
    for (size_t i = 0; i < cycles.size(); ++i)
        for (const std::string &m : outcomes[i].mismatches) ADD_FAILURE() << m;
}

// logrotate's copytruncate under a pattern source that matches the copies (app.log*), a writer
// writing numbered lines steadily and logrotate run four times meanwhile: every line the files
// hold comes once as an event (the copies are not read again), and the agent's numbers differ
// from those tail -F printed of app.log only by lines that no file holds (written between
// logrotate's copy and its truncation: lost to every reader that had not read them yet).
TEST_F(AgentLogfile, APatternSourceUnderCopytruncateGivesEveryLineOnceAsTailDoes) {
    if (access("/usr/sbin/logrotate", X_OK) != 0) GTEST_SKIP() << "logrotate is not installed";
    constexpr int kRotations = 4;
    const std::string file = path("app.log");
    writeFile(file, "");
    LogGroup g{"Log_Copied", "K07LOGCT", true,
               logMetafile("Log_Copied", "//SOURCE FILE REGEX='" + dir_ + "/^app\\.log' TAIL FileMonitorFrequency=1\n",
                           attributeLine("Msg", "^(.*)$", "$1"))};
    LogAgent agent(dir_, logAgentDescription({g}));
    ASSERT_TRUE(agent.started()) << agent.process().err();
    EventWatch events(agent.control(), dir_, g.table);
    ASSERT_TRUE(events.open()) << events.err();
    agent.sample(g.table);
    ASSERT_TRUE(agent.waitForCode(g.name, "0")) << agent.errorCode(g.name);
    const std::string tailDir = path("tail.d");
    ASSERT_EQ(mkdir(tailDir.c_str(), 0700), 0);
    Process tail({"/usr/bin/tail", "-n0", "-F", "-s", "0.2", file}, {}, tailDir);
    pause(0.5); // tail has opened the file

    const std::string conf = path("rotate.conf");
    writeFile(conf, file + " {\n  copytruncate\n  rotate 10\n  nocompress\n  missingok\n}\n");
    std::atomic<bool> writing{true};
    std::atomic<int> next{0};
    std::thread writer([&] {
        while (writing) {
            appendToFile(file, "n" + std::to_string(next++) + "\n");
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
    });
    // The numbers written while each logrotate ran (the one being appended as it began
    // included): only those can fall between its copy and its truncation, however long a busy
    // machine holds logrotate between the two.
    std::vector<std::pair<int, int>> rotating;
    for (int round = 0; round < kRotations; ++round) {
        pause(0.5);
        const int from = next.load() - 1;
        EXPECT_TRUE(sh("logrotate -f -s " + path("rotate.state") + " " + conf));
        rotating.emplace_back(from, next.load());
    }
    pause(0.5);
    writing = false;
    writer.join();
    const int written = next.load();
    ASSERT_EQ(access((file + "." + std::to_string(kRotations)).c_str(), F_OK), 0);

    auto numbers = [](const std::vector<std::string> &lines, std::map<int, int> &counts) {
        for (const std::string &line : lines)
            if (line.size() > 1 && line[0] == 'n') ++counts[atoi(line.c_str() + 1)];
    };
    std::set<int> inFiles;
    for (int i = 0; i <= kRotations; ++i) {
        std::map<int, int> counts;
        numbers(splitLines(readFile(i == 0 ? file : file + "." + std::to_string(i))), counts);
        for (const auto &[n, count] : counts) inFiles.insert(n);
    }
    for (int n = 0; n < written; ++n) {
        if (inFiles.count(n)) continue;
        bool duringARotation = false;
        for (const auto &[from, to] : rotating) duringARotation |= n >= from && n < to;
        ASSERT_TRUE(duringARotation) << "n" << n << " is in no file, written while no logrotate ran";
    }
    std::map<int, int> fromAgent, fromTail;
    auto settled = [&] {
        fromAgent.clear();
        fromTail.clear();
        numbers(events.column("Msg"), fromAgent);
        numbers(splitLines(tail.out()), fromTail);
        return fromAgent.size() >= inFiles.size() && fromTail.size() >= inFiles.size();
    };
    eventually(20, settled);
    pause(2.5); // a copy read again would come by now
    settled();
    int doubled = 0, lost = 0, foreign = 0, apart = 0, delivered = 0;
    for (const auto &[n, count] : fromAgent) {
        delivered += count;
        doubled += count > 1 ? 1 : 0;
        foreign += n < 0 || n >= written ? 1 : 0;
    }
    // tail -F follows the one name: a line still unread when logrotate copies and truncates the
    // file is only in the copy, which the agent reads and tail does not.  So every number tail
    // gave, the agent gave too, not the other way round.
    for (const int n : inFiles) {
        lost += fromAgent.count(n) ? 0 : 1;
        apart += fromTail.count(n) && !fromAgent.count(n) ? 1 : 0;
    }
    EXPECT_EQ(doubled, 0);
    EXPECT_EQ(lost, 0);
    EXPECT_EQ(foreign, 0);
    EXPECT_EQ(apart, 0) << "numbers the files hold that tail -F gave and the agent did not";
    RecordProperty("lines", written);
    RecordProperty("events", delivered);
    RecordProperty("tail_lines", static_cast<int>(fromTail.size()));
    RecordProperty("in_no_file", written - static_cast<int>(inFiles.size()));
}

// 400 files under one source with 1024 descriptors: each file costs the agent one, the files
// over WPAP_MAX_OPEN_FILES are refused (unreadable, 2) and the control channel still answers.
TEST_F(AgentLogfile, FilesOverTheOpenFileBudgetAreRefusedAndTheAgentStillAnswers) {
    if (access("/usr/bin/prlimit", X_OK) != 0) GTEST_SKIP() << "prlimit is not installed";
    constexpr int kFiles = 400, kBudget = 300;
    const std::string folder = path("many");
    ASSERT_EQ(mkdir(folder.c_str(), 0700), 0);
    for (int i = 0; i < kFiles; ++i) writeFile(folder + "/f" + std::to_string(i) + ".log", "");
    LogGroup g{"Log_Budget_Case", "K07LOGBU", true,
               logMetafile("Log_Budget_Case",
                           "//SOURCE FILE REGEX='" + folder + "/^f.*\\.log$' TAIL FileMonitorFrequency=1\n",
                           attributeLine("Msg", "^(.*)$", "$1"))};
    LogAgent agent(dir_, logAgentDescription({g}), {{"WPAP_MAX_OPEN_FILES", std::to_string(kBudget)}},
                   "/usr/bin/prlimit --nofile=1024:1024 --");
    ASSERT_TRUE(agent.started()) << agent.process().err();
    std::map<std::string, int> byStatus;
    const bool settled = eventually(30, [&] {
        byStatus.clear();
        for (Row &r : agent.sample("K07LFSTAT"))
            if (r["TBLNAME"] == g.name.substr(0, 16)) ++byStatus[r["FILSTAT"]];
        return byStatus["0"] == kBudget && byStatus["5"] == kFiles - kBudget;
    });
    EXPECT_TRUE(settled) << byStatus["0"] << " open, " << byStatus["5"] << " over the budget";
    const Result tables = agent.ctl({"tables"});
    EXPECT_EQ(tables.exit.status, 0) << tables.err;
    EXPECT_NE(agent.trace().find("files open already (WPAP_MAX_OPEN_FILES)"), std::string::npos);
}

// Count empty files f1000.log, f1001.log ... in a new folder; none when the folder cannot be made.
std::vector<std::string> emptyLogFiles(const std::string &folder, int count) {
    std::vector<std::string> files;
    if (mkdir(folder.c_str(), 0700) != 0) return files;
    for (int i = 0; i < count; ++i) {
        files.push_back(folder + "/f" + std::to_string(1000 + i) + ".log");
        writeFile(files.back(), "");
    }
    return files;
}

// 1,000 files of one pattern source under the soft descriptor limit a shell often gives
// (1,024), with the agent's own default budget (no WPAP_MAX_OPEN_FILES): with a higher hard
// limit the agent raises its soft one at start and follows every file, each line an event;
// with the hard limit at 1,024 too, the files over the budget show File_Status 5 in
// Log_File_Status.
TEST_F(AgentLogfile, AThousandFilesUnderASoftLimitOf1024AtTheDefaultBudget) {
    if (access("/usr/bin/prlimit", X_OK) != 0) GTEST_SKIP() << "prlimit is not installed";
    constexpr int kFiles = 1000;
    const std::string folder = path("many");
    const std::vector<std::string> files = emptyLogFiles(folder, kFiles);
    ASSERT_EQ(files.size(), size_t(kFiles));
    LogGroup g{"Log_Soft_Limit", "K07LOGSL", true,
               logMetafile("Log_Soft_Limit", "//SOURCE FILE REGEX='" + folder + "/^f.*\\.log$' TAIL FileMonitorFrequency=1\n",
                           attributeLine("Msg", "^(.*)$", "$1"))};
    auto statuses = [&](const LogAgent &agent) {
        std::map<std::string, int> byStatus;
        for (Row &r : agent.sample("K07LFSTAT"))
            if (r["TBLNAME"] == g.name.substr(0, 16) && r["FILNAME"] != folder + "/^f.*\\.log$") ++byStatus[r["FILSTAT"]];
        return byStatus;
    };
    {
        SCOPED_TRACE("soft 1024, hard 4096");
        LogAgent agent(dir_, logAgentDescription({g}), {}, "/usr/bin/prlimit --nofile=1024:4096 --");
        ASSERT_TRUE(agent.started()) << agent.process().err();
        const Result started = agent.ctl({"sample", "K07LOGSL"}); // starts the group
        EXPECT_EQ(started.exit.status, 0) << started.err;
        std::map<std::string, int> byStatus;
        EXPECT_TRUE(eventually(30, [&] { return (byStatus = statuses(agent))["0"] == kFiles; }))
            << byStatus["0"] << " open, " << byStatus["5"] << " over the budget";
        EventWatch events(agent.control(), dir_, g.table);
        ASSERT_TRUE(events.open()) << events.err();
        std::set<std::string> expected;
        for (int i = 0; i < kFiles; ++i) {
            appendToFile(files[i], "line of " + std::to_string(i) + "\n");
            expected.insert("line of " + std::to_string(i));
        }
        std::set<std::string> got;
        EXPECT_TRUE(eventually(30, [&] {
            const std::vector<std::string> msgs = events.column("Msg");
            got = std::set<std::string>(msgs.begin(), msgs.end());
            return got == expected;
        })) << got.size() << " of " << kFiles << " lines arrived";
        const std::string limits = readFile("/proc/" + std::to_string(agent.process().pid()) + "/limits");
        EXPECT_NE(limits.find("Max open files            4096                 4096"), std::string::npos) << limits;
    }
    {
        SCOPED_TRACE("soft and hard 1024");
        LogAgent agent(dir_, logAgentDescription({g}), {}, "/usr/bin/prlimit --nofile=1024:1024 --");
        ASSERT_TRUE(agent.started()) << agent.process().err();
        agent.sample(g.table);
        // The budget is the limit less a quarter: 768 files followed, the rest shown as over it.
        std::map<std::string, int> byStatus;
        EXPECT_TRUE(eventually(30, [&] {
            byStatus = statuses(agent);
            return byStatus["0"] == 768 && byStatus["5"] == kFiles - 768;
        })) << byStatus["0"] << " open, " << byStatus["5"] << " over the budget";
    }
}

// A line into each of 1,000 files of one folder, followed by a pattern source: the agent's
// processor time for them (its whole process, the events it sends included) stays within 4x
// of what tail -F pays for the same lines.  A reader that every write of the folder woke, or a
// thread a file, paid far more.
TEST_F(AgentLogfile, ALineIntoEachOfAThousandFilesCostsTheAgentAboutWhatTailPays) {
    if (access("/usr/bin/tail", X_OK) != 0) GTEST_SKIP() << "tail is not installed";
    constexpr int kFiles = 1000;
    const std::string folder = path("many");
    const std::vector<std::string> files = emptyLogFiles(folder, kFiles);
    ASSERT_EQ(files.size(), size_t(kFiles));
    LogGroup g{"Log_Many_Files", "K07LOGMF", true,
               logMetafile("Log_Many_Files", "//SOURCE FILE REGEX='" + folder + "/^f.*\\.log$' TAIL\n",
                           attributeLine("Msg", "^(.*)$", "$1"))};
    LogAgent agent(dir_, logAgentDescription({g}));
    ASSERT_TRUE(agent.started()) << agent.process().err();
    ASSERT_TRUE(agent.waitForCode(g.name, "0", 60)) << agent.errorCode(g.name);
    EventWatch events(agent.control(), dir_, "K07LOGMF");
    ASSERT_TRUE(events.open()) << events.err();
    testsupport::TailOfFiles tail(files);
    ASSERT_GT(tail.pid(), 0);
    // Both follow every file once a line written to the first came out of both.
    int markers = 0;
    ASSERT_TRUE(eventually(60, [&] {
        if (tail.lines() > 0 && !events.rows().empty()) return true;
        appendToFile(files[0], "ready\n");
        ++markers;
        pause(0.2);
        return false;
    }));
    ASSERT_TRUE(eventually(30, [&] { return events.rows().size() == size_t(markers); })) << events.rows().size();
    // Five windows, judged by their median (see CostWindows): a loaded machine shifts one or two.
    const pid_t agentPid = agent.process().pid();
    testsupport::CostWindows costs("agent");
    for (int round = 0; round < testsupport::CostWindows::kWindows; ++round) {
        const long long tailSaw = tail.lines();
        const size_t rowsSaw = events.rows().size();
        const long long agentBefore = testsupport::processNanos(agentPid);
        const long long tailBefore = testsupport::processNanos(tail.pid());
        for (const std::string &file : files) appendToFile(file, "line " + std::to_string(round) + "\n");
        const bool all = eventually(90, [&] {
            return tail.lines() >= tailSaw + kFiles && events.rows().size() == rowsSaw + kFiles;
        });
        costs.add(testsupport::processNanos(agentPid) - agentBefore,
                  testsupport::processNanos(tail.pid()) - tailBefore);
        ASSERT_TRUE(all) << "tail " << tail.lines() - tailSaw << " lines, agent " << events.rows().size() - rowsSaw
                         << " rows";
    }
    RecordProperty("costs", costs.shown());
    std::printf("%s for %d lines\n", costs.shown().c_str(), kFiles);
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__) // the agent alone is instrumented there
    // An events client reads here, and turning each line into a row it is sent costs about as
    // much again as following the file (docs/06): the median lies at 1.6-2.9x on a quiet
    // machine and up to 3.6x on a loaded one, where a reader that looks for work between lines
    // pays 40-70x.
    EXPECT_TRUE(costs.within(4)) << costs.shown();
#endif
}

// What the agent pays for a file's lines under a writer's pattern, against tail -F on the
// same file, in three windows judged by their median: nine lines in one write a thousand
// times a second, and a steady 2,000 lines a second, each line written on its own.  The agent
// follows the file for a pure-event group with no event request (its whole process is
// measured; Log_File_Status counts the records outside the windows).  A road whose threads
// looked for work again and again between reads instead of sleeping paid a core for the first.
TEST_F(AgentLogfile, ALogWrittenInBurstsOrSteadilyCostsTheAgentAboutWhatTailPays) {
    if (access("/usr/bin/tail", X_OK) != 0) GTEST_SKIP() << "tail is not installed";
    // A folder of its own: the agent watches the file's folder, where the harness's own files
    // would wake it too.
    ASSERT_EQ(mkdir(path("written").c_str(), 0700), 0);
    const std::string file = path("written/written.log");
    writeFile(file, "");
    LogGroup g{"Log_Written", "K07LOGWR", true,
               logMetafile("Log_Written", sourceLine(file), attributeLine("Msg", "^(.*)$", "$1"))};
    LogAgent agent(dir_, logAgentDescription({g}));
    ASSERT_TRUE(agent.started()) << agent.process().err();
    ASSERT_TRUE(agent.waitForCode(g.name, "0", 60)) << agent.errorCode(g.name);
    const auto processed = [&] {
        for (Row &r : agent.sample("K07LFSTAT"))
            if (r["TBLNAME"] == g.name.substr(0, 16)) return std::atoll(r["RECPROC"].c_str());
        return -1LL;
    };
    testsupport::TailOfFiles tail({file});
    ASSERT_GT(tail.pid(), 0);
    const int fd = open(file.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    const auto put = [&](const std::string &bytes) {
        ASSERT_EQ(write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    };
    // Both follow the file once a line written to it came out of both.
    long long markers = 0;
    ASSERT_TRUE(eventually(60, [&] {
        if (tail.lines() > 0 && processed() > 0) return true;
        put("ready\n");
        ++markers;
        pause(0.2);
        return false;
    }));
    // tail may have opened the file after the first marker; the agent had it before.
    ASSERT_TRUE(eventually(30, [&] { return processed() == markers; })) << processed() << " of " << markers;
    struct Pattern {
        const char *name;
        int linesPerWrite;
        std::chrono::microseconds every;
        int writes; // a second of writing
    };
    const Pattern patterns[] = {{"9 lines a write, 1,000 writes a second", 9, std::chrono::microseconds(1000), 1000},
                                {"2,000 lines a second, a line a write", 1, std::chrono::microseconds(500), 2000}};
    const pid_t agentPid = agent.process().pid();
    for (const Pattern &p : patterns) {
        testsupport::CostWindows costs("agent");
        std::string burst;
        for (int i = 0; i < p.linesPerWrite; ++i) burst += "line " + std::to_string(i) + " of a write\n";
        const long long lines = static_cast<long long>(p.linesPerWrite) * p.writes;
        for (int round = 0; round < testsupport::CostWindows::kWindows; ++round) {
            const long long tailSaw = tail.lines();
            const long long agentSaw = processed();
            const long long agentBefore = testsupport::processNanos(agentPid);
            const long long tailBefore = testsupport::processNanos(tail.pid());
            const auto start = std::chrono::steady_clock::now();
            for (int i = 0; i < p.writes; ++i) {
                std::this_thread::sleep_until(start + i * p.every);
                put(burst);
            }
            // tail has them all; the agent has had as long again as its wake-ups take.
            const bool tailHasAll = eventually(60, [&] { return tail.lines() >= tailSaw + lines; });
            pause(0.1);
            costs.add(testsupport::processNanos(agentPid) - agentBefore,
                      testsupport::processNanos(tail.pid()) - tailBefore);
            ASSERT_TRUE(tailHasAll) << p.name << ": tail " << tail.lines() - tailSaw << " of " << lines;
            long long agentHas = 0;
            ASSERT_TRUE(eventually(30, [&] { return (agentHas = processed() - agentSaw) >= lines; }))
                << p.name << ": agent " << agentHas << " of " << lines;
        }
        RecordProperty(p.name, costs.shown());
        std::printf("%s: %s\n", p.name, costs.shown().c_str());
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__) // the agent alone is instrumented there
        // The median lies under 3x on a quiet machine and near 5x on one loaded many times
        // over; a road that looks for work between reads pays a core (hundreds of times).
        EXPECT_TRUE(costs.within(8)) << p.name << ": " << costs.shown();
#endif
    }
    close(fd);
}

// The metafile line of a source on the loopback OpenSSH server (what: the quoted file or the
// REGEX= form), read from the end of what is there, with the server's port, user and keys.
std::string remoteSourceLine(const sshtest::SshServer &server, const std::string &what) {
    return "//SOURCE FILE " + what +
           " TAIL EraseRestart=Y FileMonitorFrequency=1 RemoteLog=Y SSH_HOSTNAME='127.0.0.1' SSH_PORT='" +
           std::to_string(server.port()) + "' SSH_USERID='" + server.user() + "' SSH_PUB_KEYFILE='" +
           server.publicKeyFile() + "' SSH_PRIV_KEYFILE='" + server.privateKeyFile() + "'\n";
}

// A remote file on the loopback OpenSSH server, followed over SSH by a pure-event group:
// each line comes once with its host, also after the server dropped the connection, and
// Log_File_Status shows the remote file read (type 4, status 0, user@host:port).
TEST_F(AgentLogfile, ARemoteFileIsFollowedOverSshAndShownInTheStatusGroup) {
    const std::string why = sshtest::whyNoServer();
    if (!why.empty()) GTEST_SKIP() << why;
    sshtest::SshServer server;
    ASSERT_TRUE(server.start()) << server.error();
    const std::string remote = server.home() + "/remote-app.log";
    writeFile(remote, "before the agent\n");
    const std::string source = remoteSourceLine(server, "'" + remote + "'");
    LogGroup g{"Log_Remote_Read", "K07LOGRR", true,
               logMetafile("Log_Remote_Read", source, attributeLine("Msg", "^(.*)$", "$1") + "RemoteHost Z 64\n"),
               {"Msg", "RemoteHost"}};
    LogAgent agent(dir_, logAgentDescription({g}), {{"SSH_KNOWN_HOSTS_FILE", path("known_hosts")}});
    ASSERT_TRUE(agent.started()) << agent.process().err();
    ASSERT_TRUE(agent.waitForCode(g.name, "0"));
    EventWatch events(agent.control(), dir_, g.table);
    ASSERT_TRUE(events.open()) << events.err();
    // Read once the host answered: the first look starts at the file's end.
    ASSERT_TRUE(eventually(15, [&] { return agent.fileStatus(remote)["FILSTAT"] == "0"; }))
        << agent.fileStatus(remote)["FILSTAT"];
    std::vector<std::string> expected;
    for (int i = 0; i < 10; ++i) {
        expected.push_back("remote " + std::to_string(i));
        appendToFile(remote, expected.back() + "\n");
        if (i == 4) {
            ASSERT_TRUE(eventually(15, [&] { return events.column("Msg").size() == 5; }));
            EXPECT_GT(server.dropConnections(), 0);
        }
    }
    EXPECT_TRUE(eventually(20, [&] { return events.column("Msg") == expected; }))
        << events.column("Msg").size() << " events";
    pause(1.5); // a doubled line would come by now
    EXPECT_EQ(events.column("Msg"), expected);
    for (const std::string &host : events.column("RemoteHost")) EXPECT_EQ(host, "127.0.0.1");
    Row row;
    EXPECT_TRUE(eventually(15, [&] {
        row = agent.fileStatus(remote);
        return row["RECPROC"] == "10" && row["FILSTAT"] == "0";
    })) << row["RECPROC"] << " " << row["FILSTAT"];
    EXPECT_EQ(row["FILTYPE"], "4");
    EXPECT_EQ(row["REMHOST"], server.user() + "@127.0.0.1:" + std::to_string(server.port()));
    EXPECT_EQ(row["OFFSET"], row["FILSIZE"]);
}

// A remote pattern source (the LogSources wildcard form): each matching file of the server's
// directory is followed over SSH, its events carry the host, and Log_File_Status shows each
// file found as a remote source beside the pattern's own record; a file that does not match
// is not listed.
TEST_F(AgentLogfile, ARemotePatternSourceIsFollowedOverSshFileByFile) {
    const std::string why = sshtest::whyNoServer();
    if (!why.empty()) GTEST_SKIP() << why;
    sshtest::SshServer server;
    ASSERT_TRUE(server.start()) << server.error();
    const std::string first = server.home() + "/pat-one.log";
    const std::string late = server.home() + "/pat two.log";
    const std::string other = server.home() + "/pat-one.txt";
    writeFile(first, "before the agent\n");
    writeFile(other, "");
    const std::string pattern = server.home() + "/^pat.*\\.log$";
    const std::string source = remoteSourceLine(server, "REGEX='" + pattern + "'");
    LogGroup g{"Log_Remote_Pattern", "K07LOGRP", true,
               logMetafile("Log_Remote_Pattern", source, attributeLine("Msg", "^(.*)$", "$1") + "RemoteHost Z 64\n"),
               {"Msg", "RemoteHost"}};
    LogAgent agent(dir_, logAgentDescription({g}), {{"SSH_KNOWN_HOSTS_FILE", path("known_hosts")}});
    ASSERT_TRUE(agent.started()) << agent.process().err();
    ASSERT_TRUE(agent.waitForCode(g.name, "0"));
    EventWatch events(agent.control(), dir_, g.table);
    ASSERT_TRUE(events.open()) << events.err();
    ASSERT_TRUE(eventually(15, [&] { return agent.fileStatus(first)["FILSTAT"] == "0"; }))
        << agent.fileStatus(first)["FILSTAT"];
    appendToFile(first, "one a\n");
    appendToFile(other, "not matched\n");
    writeFile(late, "two a\n");
    std::vector<std::string> seen;
    EXPECT_TRUE(eventually(20, [&] {
        seen = events.column("Msg");
        std::sort(seen.begin(), seen.end());
        return seen == std::vector<std::string>{"one a", "two a"};
    })) << seen.size() << " events";
    pause(1.5); // a doubled line would come by now
    EXPECT_EQ(events.column("Msg").size(), 2u);
    for (const std::string &host : events.column("RemoteHost")) EXPECT_EQ(host, "127.0.0.1");
    const std::string remoteHost = server.user() + "@127.0.0.1:" + std::to_string(server.port());
    for (const std::string &file : {first, late}) {
        SCOPED_TRACE(file);
        Row row;
        EXPECT_TRUE(eventually(15, [&] {
            row = agent.fileStatus(file);
            return row["RECPROC"] == "1" && row["FILSTAT"] == "0";
        })) << row["RECPROC"] << " " << row["FILSTAT"];
        EXPECT_EQ(row["FILTYPE"], "4");
        EXPECT_EQ(row["REMHOST"], remoteHost);
    }
    Row own = agent.fileStatus(pattern);
    EXPECT_EQ(own["FILTYPE"], "4");
    EXPECT_EQ(own["FILSTAT"], "0");
    EXPECT_TRUE(agent.fileStatus(other).empty());
    EXPECT_EQ(agent.trace().find("not followed"), std::string::npos);
}

// Log_File_Status: size and modification time as stat gives them, the position at the size
// once the reader caught up, another status while the name is missing, and back.
TEST_F(AgentLogfile, FileStatusAgreesWithStat) {
    const std::string file = path("status.log");
    writeFile(file, "first\n");
    LogGroup g{"Log_Status_Case", "K07LOGST", true,
               logMetafile("Log_Status_Case", sourceLine(file), attributeLine("Msg", "^(.*)$", "$1"))};
    // A remote source whose host refuses the connection is listed and offline, its password
    // never shown.
    const std::string remote = "/var/log/remote-app.log";
    LogGroup r{"Log_Remote_Case", "K07LOGRM", true,
               logMetafile("Log_Remote_Case",
                           "//SOURCE FILE '" + remote + "' TAIL RemoteLog=Y SSH_HOSTNAME='127.0.0.1' SSH_PORT='1' "
                           "SSH_USERID='monitor' SSH_PASSWORD='pw-never-shown' SSH_AUTH_TYPE='PASSWORD'\n",
                           attributeLine("Msg", "^(.*)$", "$1") + "RemoteHost Z 64\n"),
               {"Msg", "RemoteHost"}};
    LogAgent agent(dir_, logAgentDescription({g, r}));
    ASSERT_TRUE(agent.started()) << agent.process().err();
    ASSERT_TRUE(agent.waitForCode(g.name, "0"));
    EXPECT_TRUE(agent.waitForCode(r.name, "23")) << agent.errorCode(r.name);
    {
        Row far = agent.fileStatus(remote);
        EXPECT_EQ(far["TBLNAME"], r.name.substr(0, 16));
        EXPECT_EQ(far["FILTYPE"], "4");                          // a remote source
        EXPECT_EQ(far["FILSTAT"], "4");                          // offline
        EXPECT_EQ(far["REMHOST"], "monitor@127.0.0.1:1");        // user, host and port
        EXPECT_EQ(far["RECPROC"], "0");
        EXPECT_EQ(agent.trace().find("pw-never-shown"), std::string::npos);
    }
    appendToFile(file, "second line\nthird line\n");
    Row row;
    struct stat st {};
    auto agrees = [&] {
        row = agent.fileStatus(file);
        if (stat(file.c_str(), &st) != 0 || row.empty()) return false;
        return row["FILSIZE"] == std::to_string(st.st_size) && row["OFFSET"] == std::to_string(st.st_size) &&
               row["LASTMOD"].substr(0, 13) == statusTimeStamp(st.st_mtime).substr(0, 13);
    };
    EXPECT_TRUE(eventually(10, agrees)) << "size " << row["FILSIZE"] << " position " << row["OFFSET"] << " time "
                                        << row["LASTMOD"] << ", stat: " << st.st_size << " "
                                        << statusTimeStamp(st.st_mtime);
    EXPECT_EQ(row["TBLNAME"], g.name.substr(0, 16));
    EXPECT_EQ(row["REMHOST"], "N/A");
    EXPECT_EQ(row["RECPROC"], "2");
    EXPECT_EQ(row["RECMTCH"], "2");
    // File_Status: 0 open and followed, 1 no file under the name (the engine's codes).
    const std::string online = "0";
    EXPECT_EQ(row["FILSTAT"], online);

    // Renamed away and back (the same inode): open again at once, without a new record.
    const std::string away = path("status.away");
    ASSERT_EQ(rename(file.c_str(), away.c_str()), 0);
    EXPECT_TRUE(eventually(10, [&] { return agent.fileStatus(file)["FILSTAT"] == "1"; }));
    EXPECT_TRUE(agent.waitForCode(g.name, "23"));
    ASSERT_EQ(rename(away.c_str(), file.c_str()), 0);
    EXPECT_TRUE(eventually(10, [&] { return agent.fileStatus(file)["FILSTAT"] == online; }));
    EXPECT_TRUE(agent.waitForCode(g.name, "0")) << agent.errorCode(g.name);

    ASSERT_EQ(unlink(file.c_str()), 0);
    EXPECT_TRUE(eventually(10, [&] {
        row = agent.fileStatus(file);
        return row["FILSTAT"] == "1";
    })) << "File_Status " << row["FILSTAT"];
    EXPECT_TRUE(agent.waitForCode(g.name, "23"));
    appendToFile(file, "back again\n");
    EXPECT_TRUE(eventually(10, [&] {
        row = agent.fileStatus(file);
        return row["FILSTAT"] == online && row["FILSIZE"] == "11" && row["OFFSET"] == "11";
    })) << row["FILSTAT"] << " " << row["FILSIZE"] << " " << row["OFFSET"];
    EXPECT_TRUE(agent.waitForCode(g.name, "0"));
}

// Performance_Object_Status of log groups: 69 before the first collection, 0 once ready (a
// 40-character group too), 25 without its library, 39 for the three source checks, 30 for a
// metafile the engine refuses, 23 while the file is gone and 0 when it is back.
TEST_F(AgentLogfile, StatusCodesOfTheGroups) {
    const std::string ok = path("ok.log"), gone = path("gone.log");
    writeFile(ok, "");
    writeFile(gone, "");
    const std::string msg = attributeLine("Msg", "^(.*)$", "$1");
    const std::string longName = "Log_Group_Whose_Name_Has_Forty_Chars_XYZ";
    ASSERT_EQ(longName.size(), 40u);
    struct Expect {
        LogGroup group;
        const char *code;
    };
    std::vector<Expect> cases = {
        {{"Log_Ready", "K07LOGOK", true, logMetafile("Log_Ready", sourceLine(ok), msg)}, "0"},
        {{longName, "K07LOGLONG", true, logMetafile(longName, sourceLine(ok), msg)}, "0"},
        {{"Log_Not_Collected", "K07LOGNC", false, logMetafile("Log_Not_Collected", sourceLine(ok), msg)}, "69"},
        {{"Log_No_Library", "K07LOGNL", true, logMetafile("Log_No_Library", sourceLine(ok), msg), {"Msg"}, "QQQ"}, "25"},
        {{"Log_No_Source", "K07LOGNS", true, logMetafile("Log_No_Source", "", msg)}, "39"},
        {{"Log_No_Quote", "K07LOGNQ", true, logMetafile("Log_No_Quote", "//SOURCE FILE " + ok + " TAIL\n", msg)}, "39"},
        {{"Log_Empty_Name", "K07LOGEN", true, logMetafile("Log_Empty_Name", "//SOURCE FILE '' TAIL\n", msg)}, "39"},
        {{"Log_Refused", "K07LOGRF", true, logMetafile("Log_Refused", sourceLine(ok) + "//NOSUCH directive\n", msg)}, "30"},
        {{"Log_Gone", "K07LOGGO", true, logMetafile("Log_Gone", sourceLine(gone), msg)}, "0"},
    };
    std::vector<LogGroup> groups;
    for (const Expect &e : cases) groups.push_back(e.group);
    LogAgent agent(dir_, logAgentDescription(groups), {{"VEV_LOG_NOT_COLLECTED_REFRESH_INTERVAL", "3600"}});
    ASSERT_TRUE(agent.started()) << agent.process().err();
    for (const Expect &e : cases) {
        EXPECT_TRUE(agent.waitForCode(e.group.name, e.code)) << e.group.name << " shows " << agent.errorCode(e.group.name);
        EXPECT_EQ(agent.objectStatus(e.group.name)["OBJSTTS"], e.code == std::string("0") ? "0" : "1") << e.group.name;
    }
    const std::string trace = agent.trace();
    EXPECT_NE(trace.find("//SOURCE FILE , after configuration property substitution, cannot be found"), std::string::npos);
    EXPECT_NE(trace.find("cannot find opening quote"), std::string::npos);
    EXPECT_NE(trace.find("The log file name, after configuration property substitution, is empty"), std::string::npos);
    EXPECT_NE(trace.find("NOSUCH"), std::string::npos) << "the refusal names the directive";

    // The 40-character group delivers: the engine's table is its first 32 characters.
    EventWatch events(agent.control(), dir_, "K07LOGLONG");
    ASSERT_TRUE(events.open());
    appendToFile(ok, "for both\n");
    EXPECT_TRUE(eventually(10, [&] { return events.column("Msg") == std::vector<std::string>{"for both"}; }));

    ASSERT_EQ(unlink(gone.c_str()), 0);
    EXPECT_TRUE(agent.waitForCode("Log_Gone", "23"));
    EXPECT_EQ(agent.objectStatus("Log_Gone")["OBJSTTS"], "1");
    EXPECT_EQ(agent.errorCode("Log_Ready"), "0");
    appendToFile(gone, "here again\n");
    EXPECT_TRUE(agent.waitForCode("Log_Gone", "0"));
}

// The engine's test builds: one whose data-callback entry point is missing gives 29; one
// that never reports its readers ready gives 28 at the bound VEV_DP_LOG_READY_TIMEOUT sets,
// and its retries leave the agent answering.
TEST_F(AgentLogfile, TestBuildsOfTheEngineReport29And28) {
    const std::string file = path("t.log");
    writeFile(file, "");
    const std::string msg = attributeLine("Msg", "^(.*)$", "$1");
    struct Build {
        const char *app, *code;
    };
    for (const Build &b : {Build{"NRQ", "29"}, Build{"NRD", "28"}}) {
        SCOPED_TRACE(b.app);
        const std::string run = path(b.app);
        mkdir(run.c_str(), 0700);
        LogGroup g{"Log_Test_Build", "K07LOGTB", true, logMetafile("Log_Test_Build", sourceLine(file), msg), {"Msg"}, b.app};
        LogAgent agent(run, logAgentDescription({g}),
                       {{"AGENT_LIB_DIR", libDir() + "/wpa-test"}, {"VEV_DP_LOG_READY_TIMEOUT", "2"}});
        ASSERT_TRUE(agent.started()) << agent.process().err();
        EXPECT_TRUE(agent.waitForCode(g.name, b.code, 20)) << agent.errorCode(g.name);
        EXPECT_EQ(agent.objectStatus(g.name)["OBJSTTS"], "1");
        // The agent still answers while the group retries.
        EXPECT_EQ(agent.ctl({"tables"}).exit.status, 0);
    }
}

} // namespace
