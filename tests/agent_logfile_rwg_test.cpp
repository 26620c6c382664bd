// Log-file groups on the .conf/.fmt road (use_rwg="true") of a running agent: the status codes
// with the shipped event-integration stubs, and, with the test client preloaded, the events
// the generated metafile gives (their class, slots and texts, each text once in the client's
// file), reinitialisation on a touched .conf, broken files mended while other groups deliver,
// the flood, summary, duplicate-key and priority settings of the .conf, and a table of
// formats whose delivered lines equal pcre2grep's with the generated expression (a %n format
// with pcre2grep -M), and the syslog pipe through the agent with rsyslogd in a mount namespace
// of the test's own.
#include "logfile_agent.h"
#include "linecount_test_util.h"
#include "syslogpipe_test_util.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>
#include <utime.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

using namespace e2e;

namespace {

// One RWG group: its application name (the property prefix of its .conf and .fmt files;
// "ZRB" and three more letters, so that every group loads the build's engine library).
struct RWGGroup {
    RWGGroup(std::string name_, std::string table_, std::string app_, bool pure_ = true, std::string subnodeType_ = "")
        : name(std::move(name_)), table(std::move(table_)), app(std::move(app_)), pure(pure_),
          subnodeType(std::move(subnodeType_)) {}
    std::string name;
    std::string table;
    std::string app;
    bool pure = true;
    std::string subnodeType;
};

const char *const kRWGAttributes[] = {"Class:1:64",       "msg:1:256",      "CustomSlot1:1:256",
                                      "CustomInteger1:7:8", "NVQEvent:1:2048", "RemoteHost:1:64"};

// The description of logAgentDescription (status groups and the plain groups) with the RWG
// groups added.
std::string rwgDescription(const std::vector<LogGroup> &plain, const std::vector<RWGGroup> &groups,
                           const std::string &subnodeType = "") {
    std::string text = logAgentDescription(plain, subnodeType);
    std::string metadata, monitors;
    for (const RWGGroup &g : groups) {
        metadata += "    <ag name=\"" + g.name + "\" table=\"" + g.table + "\"" + (g.pure ? " pure=\"true\"" : "") +
                    (g.subnodeType.empty() ? "" : " subnode_type=\"" + g.subnodeType + "\"") +
                    ">\n      <attr name=\"Timestamp\" type=\"1\" size=\"16\"/>\n"
                    "      <attr name=\"Log_Source\" type=\"1\" size=\"256\"/>\n"
                    "      <attr name=\"Log_Name\" type=\"1\" size=\"256\"/>\n";
        monitors += "  <log_monitor app=\"" + g.app + "\" ag=\"" + g.name +
                    "\" use_rwg=\"true\" sourceMapAttr=\"Log_Source\" sourceDescMapAttr=\"Log_Name\">\n"
                    "    <mdl_stream>//APPL " + g.app + "</mdl_stream>\n"
                    "    <metric name=\"Log_Source\" type=\"STRING_DATA\" size=\"256\" visible=\"true\"/>\n"
                    "    <metric name=\"Log_Name\" type=\"STRING_DATA\" size=\"256\" visible=\"true\"/>\n";
        for (const char *spec : kRWGAttributes) {
            const std::string a = spec;
            const size_t c1 = a.find(':'), c2 = a.rfind(':');
            const std::string name = a.substr(0, c1), type = a.substr(c1 + 1, c2 - c1 - 1), size = a.substr(c2 + 1);
            metadata += "      <attr name=\"" + name + "\" type=\"" + type + "\" size=\"" + size + "\"/>\n";
            monitors += "    <metric name=\"" + name + "\" metricName=\"" + name + "\" type=\"" +
                        (type == "7" ? "NUMERIC_64BIT_DATA" : "STRING_DATA") + "\" size=\"" + size +
                        "\" visible=\"true\"/>\n";
        }
        metadata += "    </ag>\n";
        monitors += "  </log_monitor>\n";
    }
    text.insert(text.find("  </metadata>\n"), metadata);
    text.insert(text.rfind("</agent>\n"), monitors);
    return text;
}

// The test client before the agent's stubs (under AddressSanitizer after its runtime, which
// must come first).
std::string clientPreload() {
    std::string preload = libDir() + "/evrex-test/libevrex_testclient.so";
    const std::string asan = shellOutput("ldd " + binDir() + "/cdpagent | awk '/libasan/ {print $3}'");
    if (!asan.empty()) preload = asan.substr(0, asan.find('\n')) + " " + preload;
    return preload;
}

// Sets a file's modification time some seconds ahead, so that the agent sees it changed
// whatever the clock's second.
void touchAhead(const std::string &path, int seconds) {
    struct stat info {};
    ASSERT_EQ(stat(path.c_str(), &info), 0) << path;
    utimbuf times{info.st_atime, info.st_mtime + seconds};
    ASSERT_EQ(utime(path.c_str(), &times), 0) << path;
}

// A disk format mapping its slots to the custom attributes, and a class whose events are
// dropped.
const std::string kDiskFormats = "FORMAT DiskFull\n"
                                 "DISK %s FULL %s\n"
                                 "device $1 CustomSlot1\n"
                                 "pct $2 CustomInteger1\n"
                                 "msg PRINTF(\"%s at %s pct\", device, pct)\n"
                                 "END\n"
                                 "FORMAT *DISCARD*\n"
                                 "NOISE %s*\n"
                                 "END\n";

// The event text of a DiskFull line (the slots in the format's slot order).
std::string diskEvent(const std::string &device, const std::string &pct) {
    return "DiskFull;msg='" + device + " at " + pct + " pct';pct='" + pct + "';device='" + device + "';";
}

class AgentLogfileRWG : public ::testing::Test {
protected:
    // The run of a test in its syslog mount namespace makes its folder once the namespace's
    // tmpfs covers /tmp: one made here would stay behind on the real /tmp, out of its reach.
    void SetUp() override {
        if (!getenv(syslogtest::kNamespaceVariable)) dir_ = makeTempDir("logrwg");
    }
    std::string path(const std::string &name) const { return dir_ + "/" + name; }
    // A .conf of the lines, with the client's event file of the same stem.
    std::string conf(const std::string &stem, const std::string &lines) const {
        const std::string file = path(stem + ".conf");
        writeFile(file, "TestEventFile=" + path(stem + ".events") + "\nNO_UTF8_CONVERSION=YES\nPollInterval=1\n" +
                            lines);
        return file;
    }
    std::string fmt(const std::string &stem, const std::string &text) const {
        writeFile(path(stem + ".fmt"), text);
        return path(stem + ".fmt");
    }
    // The properties naming a group's files (written to the instance configuration by
    // withConfig); its events go to the emitter too.
    void files(std::map<std::string, std::string> &env, const RWGGroup &g, const std::string &conf,
               const std::string &fmt) {
        properties_[g.app + "_CONF_FILE"] = conf;
        properties_[g.app + "_FORMAT_FILE"] = fmt;
        env[g.app + "_SEND_NVQ_EVENTS"] = "Y";
    }
    // Writes the instance configuration file with the properties; the agent's environment
    // names its instance.
    std::map<std::string, std::string> withConfig(std::map<std::string, std::string> env) {
        static int made = 0;
        const std::string instance = "rwg" + std::to_string(getpid()) + "x" + std::to_string(made++);
        mkdir(path("config").c_str(), 0755);
        auto escape = [](const std::string &text) {
            std::string out;
            for (char c : text) {
                if (std::string("\\:{}]=").find(c) != std::string::npos) out += '\\';
                out += c;
            }
            return out;
        };
        std::string section;
        for (const auto &[name, value] : properties_) section += "{" + escape(name) + "=" + escape(value) + "}";
        writeFile(path("config/" + shortHost() + "_07_" + instance + ".cfg"),
                  "instance=" + instance + "[\nsection=AGENT[" + section + "]\n]\n");
        env["ZRB_INSTANCE_NAME"] = instance;
        return env;
    }
    std::vector<std::string> clientEvents(const std::string &stem) const {
        return splitLines(readFile(path(stem + ".events")));
    }
    std::string dir_;
    std::map<std::string, std::string> properties_;
};

// With the shipped stubs a readable .conf gives 57, a missing one 54, one the agent may not
// read 55; a plain group beside them delivers.
TEST_F(AgentLogfileRWG, StubCodesAndPlainGroupUnaffected) {
    const std::string plainLog = path("plain.log");
    writeFile(plainLog, "");
    const LogGroup plain{"Plain_Lines", "K07PLAIN", true,
                         logMetafile("Plain_Lines", sourceLine(plainLog), attributeLine("Msg", "^(.*)$", "$1"))};
    const RWGGroup readable{"Rwg_Readable", "K07RWGRD", "ZRBA"}, missing{"Rwg_Missing", "K07RWGMS", "ZRBB"},
        locked{"Rwg_Locked", "K07RWGLK", "ZRBC"};
    std::map<std::string, std::string> env;
    const std::string format = fmt("any", kDiskFormats);
    files(env, readable, conf("readable", "LogSources=" + plainLog + "\n"), format);
    files(env, missing, path("missing.conf"), format);
    const std::string lockedConf = conf("locked", "LogSources=" + plainLog + "\n");
    ASSERT_EQ(chmod(lockedConf.c_str(), 0), 0);
    files(env, locked, lockedConf, format);
    // Root reads every file: the agent runs without the capabilities that let it (the control
    // socket takes requests from the agent's own user only, so it stays root).
    std::string launcher;
    if (geteuid() == 0) {
        if (access("/usr/bin/setpriv", X_OK) != 0) GTEST_SKIP() << "as root this needs setpriv (util-linux)";
        launcher = "/usr/bin/setpriv --bounding-set=-dac_override,-dac_read_search "
                   "--inh-caps=-dac_override,-dac_read_search --";
    }
    LogAgent agent(dir_, rwgDescription({plain}, {readable, missing, locked}), withConfig(env), launcher);
    ASSERT_TRUE(agent.started()) << agent.process().err();
    EXPECT_TRUE(agent.waitForCode("Rwg_Readable", "57")) << agent.errorCode("Rwg_Readable");
    EXPECT_TRUE(agent.waitForCode("Rwg_Missing", "54")) << agent.errorCode("Rwg_Missing");
    EXPECT_TRUE(agent.waitForCode("Rwg_Locked", "55")) << agent.errorCode("Rwg_Locked");
    ASSERT_TRUE(agent.waitForCode("Plain_Lines", "0")) << agent.errorCode("Plain_Lines");
    EventWatch events(agent.control(), dir_, "K07PLAIN");
    ASSERT_TRUE(events.open()) << events.err();
    appendToFile(plainLog, "plain one\n");
    EXPECT_TRUE(eventually(15, [&] { return events.column("Msg") == std::vector<std::string>{"plain one"}; }));
    EXPECT_NE(agent.trace().find("No NVQ support on this platform, evrex_create_NVQ_handle doing nothing"),
              std::string::npos);
}

// A subnode naming the top-level .conf shows 71 and is not started; a subnode with its own
// .conf (its .fmt found by the name) goes its own way (57 with the stubs); one whose .conf name
// does not end in .conf has no .fmt and stays not initialised.
TEST_F(AgentLogfileRWG, SubnodeOnTheTopLevelConfIsADuplicate) {
    const RWGGroup perSubnode{"Rwg_Sub", "K07RWGSB", "ZRBD", true, "LOG"};
    const std::string top = conf("top", ""), own = conf("own", "");
    fmt("own", kDiskFormats);
    std::map<std::string, std::string> env;
    files(env, perSubnode, top, fmt("top", kDiskFormats));
    // Performance_Object_Status of the type too: each subnode gets its own rows.
    std::string description = rwgDescription({}, {perSubnode}, "LOG");
    const std::string status = "<ag name=\"Performance_Object_Status\" table=\"K07POBJST\"";
    description.insert(description.find(status) + status.size(), " subnode_type=\"LOG\"");
    LogAgent agent(dir_, description, withConfig(env));
    ASSERT_TRUE(agent.started()) << agent.process().err();
    ASSERT_EQ(agent.ctl({"action", "ADDCONFIG [LOG:dup] [ZRBD_CONF_FILE=" + top + "]"}).out,
              "0\tSection successfully added.\n");
    ASSERT_EQ(agent.ctl({"action", "ADDCONFIG [LOG:mine] [ZRBD_CONF_FILE=" + own + "]"}).out,
              "0\tSection successfully added.\n");
    // A .conf name not ending in .conf gives no .fmt name: that subnode is not started.
    ASSERT_EQ(agent.ctl({"action", "ADDCONFIG [LOG:cfg] [ZRBD_CONF_FILE=" + path("own.cfg") + "]"}).out,
              "0\tSection successfully added.\n");
    auto code = [&](const std::string &key) {
        for (Row &r : agent.sample("K07POBJST", "07:" + key + ":LOG"))
            if (r["ATTRGRP"] == "Rwg_Sub") return r["ERRCODE"];
        return std::string();
    };
    EXPECT_TRUE(eventually(20, [&] { return code("dup") == "71"; })) << code("dup");
    EXPECT_TRUE(eventually(20, [&] { return code("mine") == "57"; })) << code("mine");
    EXPECT_TRUE(eventually(20, [&] { return agent.trace().find("does not end in .conf") != std::string::npos; }));
    EXPECT_EQ(code("cfg"), "69");
}

class AgentLogfileRWGClient : public AgentLogfileRWG {
protected:
    std::map<std::string, std::string> clientEnv() const {
        return {{"LD_PRELOAD", clientPreload()}, {"VEV_DP_LOG_READY_TIMEOUT", "20"}};
    }
};

// Appended lines give events whose Class, msg and custom attributes come from the slots; the
// event text shows in NVQEvent only with IncludeNVQEventAttr; each text reaches the client's
// file once; *DISCARD* lines give nothing anywhere.
TEST_F(AgentLogfileRWGClient, EventsCarryTheirSlotsAndReachTheClientOnce) {
    const std::string log = path("disk.log");
    writeFile(log, "");
    const RWGGroup with{"Rwg_With", "K07RWGWI", "ZRBE"}, without{"Rwg_Without", "K07RWGWO", "ZRBF"};
    std::map<std::string, std::string> env = clientEnv();
    files(env, with, conf("with", "LogSources=" + log + "\nIncludeNVQEventAttr=Y\n"), fmt("with", kDiskFormats));
    files(env, without, conf("without", "LogSources=" + log + "\n"), fmt("without", kDiskFormats));
    LogAgent agent(dir_, rwgDescription({}, {with, without}), withConfig(env));
    ASSERT_TRUE(agent.started()) << agent.process().err();
    ASSERT_TRUE(agent.waitForCode("Rwg_With", "0", 30)) << agent.errorCode("Rwg_With") << agent.trace();
    ASSERT_TRUE(agent.waitForCode("Rwg_Without", "0", 30)) << agent.errorCode("Rwg_Without");
    EventWatch withEvents(agent.control(), dir_, "K07RWGWI"), withoutEvents(agent.control(), dir_, "K07RWGWO");
    ASSERT_TRUE(withEvents.open() && withoutEvents.open()) << withEvents.err();

    appendToFile(log, "DISK sda FULL 95\nNOISE whatever it says\nDISK nvme0n1 FULL 100\nNOISE more\n");
    const std::vector<std::string> texts = {diskEvent("sda", "95"), diskEvent("nvme0n1", "100")};
    ASSERT_TRUE(eventually(15, [&] { return withEvents.rows().size() >= 2 && withoutEvents.rows().size() >= 2; }))
        << withEvents.rows().size() << " " << withoutEvents.rows().size() << agent.trace();
    pause(1.5); // nothing more comes
    for (EventWatch *events : {&withEvents, &withoutEvents}) {
        const std::vector<Row> rows = events->rows();
        ASSERT_EQ(rows.size(), 2u);
        const std::vector<std::pair<std::string, std::string>> want = {{"sda", "95"}, {"nvme0n1", "100"}};
        for (size_t i = 0; i < rows.size(); ++i) {
            Row r = rows[i];
            EXPECT_EQ(r["Class"], "DiskFull");
            EXPECT_EQ(r["msg"], want[i].first + " at " + want[i].second + " pct");
            EXPECT_EQ(r["CustomSlot1"], want[i].first);
            EXPECT_EQ(r["CustomInteger1"], want[i].second);
            EXPECT_EQ(r["Log_Source"], log);
            EXPECT_EQ(r["Log_Name"], "disk.log");
            EXPECT_EQ(r["NVQEvent"], events == &withEvents ? texts[i] : "");
        }
    }
    EXPECT_EQ(clientEvents("with"), texts);
    EXPECT_EQ(clientEvents("without"), texts);
}

// A touched .conf reinitialises its group: a new LogSources shows in Log_File_Status and
// delivers, the old file no longer does.
TEST_F(AgentLogfileRWGClient, TouchedConfReinitialises) {
    const std::string first = path("first.log"), second = path("second.log");
    writeFile(first, "");
    writeFile(second, "");
    const RWGGroup group{"Rwg_Touched", "K07RWGTC", "ZRBG"};
    std::map<std::string, std::string> env = clientEnv();
    const std::string confFile = conf("touched", "LogSources=" + first + "\n");
    files(env, group, confFile, fmt("touched", kDiskFormats));
    LogAgent agent(dir_, rwgDescription({}, {group}), withConfig(env));
    ASSERT_TRUE(agent.started()) << agent.process().err();
    ASSERT_TRUE(agent.waitForCode("Rwg_Touched", "0", 30)) << agent.errorCode("Rwg_Touched");
    EXPECT_FALSE(agent.fileStatus(first).empty());
    EXPECT_TRUE(agent.fileStatus(second).empty());

    conf("touched", "LogSources=" + second + "\n");
    touchAhead(confFile, 5);
    ASSERT_TRUE(eventually(20, [&] { return !agent.fileStatus(second).empty(); }));
    EXPECT_TRUE(agent.fileStatus(first).empty());
    ASSERT_TRUE(agent.waitForCode("Rwg_Touched", "0", 30)) << agent.errorCode("Rwg_Touched");
    EventWatch events(agent.control(), dir_, "K07RWGTC");
    ASSERT_TRUE(events.open()) << events.err();
    appendToFile(first, "DISK old FULL 1\n");
    appendToFile(second, "DISK new FULL 2\n");
    EXPECT_TRUE(eventually(15, [&] { return events.column("CustomSlot1") == std::vector<std::string>{"new"}; }));
    pause(1.5);
    EXPECT_EQ(events.column("CustomSlot1"), std::vector<std::string>{"new"});
}

// Touching the .conf again and again while lines flow reinitialises the group each time
// (the engine's callbacks meanwhile use the configuration being replaced) and leaves it
// delivering; the agent ends cleanly.
TEST_F(AgentLogfileRWGClient, ReinitialisingWhileLinesFlow) {
    const std::string log = path("flow.log");
    writeFile(log, "");
    const RWGGroup group{"Rwg_Flow", "K07RWGFL", "ZRBO"};
    std::map<std::string, std::string> env = clientEnv();
    const std::string confFile = conf("flow", "LogSources=" + log + "\n");
    files(env, group, confFile, fmt("flow", kDiskFormats));
    // The collection's detail trace tells each reinitialisation.
    env["YWN_TRC1"] = "ERROR (UNIT:collectData DETAIL) > " + path("trace.log");
    LogAgent agent(dir_, rwgDescription({}, {group}), withConfig(env));
    ASSERT_TRUE(agent.started()) << agent.process().err();
    ASSERT_TRUE(agent.waitForCode("Rwg_Flow", "0", 30)) << agent.errorCode("Rwg_Flow");
    std::atomic<bool> stop{false};
    std::thread writer([&] {
        for (int n = 0; !stop.load(); ++n) {
            appendToFile(log, "DISK d" + std::to_string(n) + " FULL " + std::to_string(n % 100) + "\n");
            pause(0.01);
        }
    });
    auto lines = [&](const char *text) {
        const std::string trace = agent.trace();
        int count = 0;
        for (size_t at = trace.find(text); at != std::string::npos; at = trace.find(text, at + 1)) ++count;
        return count;
    };
    auto reinitialisations = [&] { return lines("changed: initialising again"); };
    for (int i = 1; i <= 3; ++i) {
        touchAhead(confFile, 5 * i);
        // A collection notices the change (the refresh thread's, or this one).
        EXPECT_TRUE(eventually(15, [&] {
            agent.sample("K07RWGFL");
            return reinitialisations() == i;
        })) << reinitialisations();
        // The group reads its files again once its reset is over, at a collection after it: the
        // next change is a change of its own only after a collection that no longer waited for
        // the reset (one that lands before is read with this reinitialisation).
        EXPECT_TRUE(eventually(30, [&] {
            const int waited = lines("waits for its reset to complete");
            agent.sample("K07RWGFL");
            return lines("waits for its reset to complete") == waited;
        }));
        ASSERT_TRUE(agent.waitForCode("Rwg_Flow", "0", 30)) << agent.errorCode("Rwg_Flow");
    }
    stop.store(true);
    writer.join();
    EventWatch events(agent.control(), dir_, "K07RWGFL");
    ASSERT_TRUE(events.open()) << events.err();
    EXPECT_TRUE(eventually(15, [&] {
        appendToFile(log, "DISK last FULL 1\n");
        const std::vector<std::string> got = events.column("CustomSlot1");
        return std::find(got.begin(), got.end(), "last") != got.end();
    }));
}

// Each reinitialisation (the .conf touched, then a collection) reads on where the table's
// reader stood: every line of a writer appending every 2 ms comes once, with the default
// catch-up and with NumEventsToCatchUp=-1 (from the top) alike.
TEST_F(AgentLogfileRWGClient, ReinitialisationsLoseAndDoubleNoLine) {
    struct Case {
        const char *name;
        const char *settings;
    } cases[] = {{"default", ""}, {"from the top", "NumEventsToCatchUp=-1\n"}};
    int index = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const std::string stem = "once" + std::to_string(index++);
        const std::string log = path(stem + ".log");
        writeFile(log, "");
        const RWGGroup group{"Rwg_Once", "K07RWGON", "ZRBN"};
        std::map<std::string, std::string> env = clientEnv();
        const std::string confFile = conf(stem, "LogSources=" + log + "\n" + c.settings);
        files(env, group, confFile, fmt(stem, kDiskFormats));
        env["YWN_TRC1"] = "ERROR (UNIT:collectData DETAIL) > " + path(stem + ".trace");
        LogAgent agent(dir_, rwgDescription({}, {group}), withConfig(env));
        ASSERT_TRUE(agent.started()) << agent.process().err();
        ASSERT_TRUE(agent.waitForCode("Rwg_Once", "0", 30)) << agent.errorCode("Rwg_Once");
        EventWatch events(agent.control(), dir_, "K07RWGON");
        ASSERT_TRUE(events.open()) << events.err();
        std::atomic<bool> stop{false};
        std::atomic<int> written{0};
        std::thread writer([&] {
            while (!stop.load()) {
                appendToFile(log, "DISK d" + std::to_string(written.load()) + " FULL 5\n");
                ++written;
                pause(0.002);
            }
        });
        auto reinitialisations = [&] {
            const std::string trace = readFile(path(stem + ".trace"));
            int count = 0;
            for (size_t at = trace.find("changed: initialising again"); at != std::string::npos;
                 at = trace.find("changed: initialising again", at + 1))
                ++count;
            return count;
        };
        for (int i = 1; i <= 2; ++i) {
            pause(0.5);
            touchAhead(confFile, 5 * i);
            EXPECT_TRUE(eventually(15, [&] {
                agent.sample("K07RWGON");
                return reinitialisations() == i;
            })) << reinitialisations();
            EXPECT_TRUE(agent.waitForCode("Rwg_Once", "0", 30)) << agent.errorCode("Rwg_Once");
        }
        pause(0.5);
        stop.store(true);
        writer.join();
        auto counts = [&] {
            std::map<int, int> seen;
            for (const std::string &device : events.column("CustomSlot1"))
                if (device.size() > 1 && device[0] == 'd') ++seen[atoi(device.c_str() + 1)];
            return seen;
        };
        eventually(20, [&] { return static_cast<int>(counts().size()) >= written.load(); });
        pause(0.5); // a doubled line would be there by now
        const std::map<int, int> seen = counts();
        const linecount::Tally t = linecount::tally(seen, written.load());
        EXPECT_EQ(t.lost, 0) << "of " << written.load();
        EXPECT_EQ(t.doubled, 0) << "of " << written.load();
        EXPECT_EQ(events.rows().size(), static_cast<size_t>(written.load()));
    }
}

// A rejected .conf (56), a missing .fmt (58) and a broken .fmt (59) keep their groups stopped
// while another group delivers; each starts once its file is mended. A REGEX that only ICU
// accepts gets the engine's 30.
TEST_F(AgentLogfileRWGClient, BrokenFilesStopOnlyTheirGroupUntilMended) {
    const std::string log = path("shared.log");
    writeFile(log, "");
    const RWGGroup good{"Rwg_Good", "K07RWGGD", "ZRBH"}, rejected{"Rwg_Rejected", "K07RWGRJ", "ZRBI"},
        noFmt{"Rwg_NoFmt", "K07RWGNF", "ZRBJ"}, broken{"Rwg_Broken", "K07RWGBR", "ZRBK"};
    std::map<std::string, std::string> env = clientEnv();
    const std::string sources = "LogSources=" + log + "\n";
    files(env, good, conf("good", sources), fmt("good", kDiskFormats));
    const std::string rejectedConf = conf("rejected", sources + "this line has no equals sign\n");
    files(env, rejected, rejectedConf, fmt("rejected", kDiskFormats));
    files(env, noFmt, conf("nofmt", sources), path("nofmt.fmt"));
    const std::string brokenFmt = fmt("broken", "FORMAT Broken\nDISK %s\nv $1 NoSuchAttribute\nEND\n");
    files(env, broken, conf("broken", sources), brokenFmt);
    // A REGEX the .fmt check (ICU) accepts but the engine's PCRE2 refuses: the engine's 30.
    const RWGGroup icuOnly{"Rwg_IcuOnly", "K07RWGIO", "ZRBP"};
    files(env, icuOnly, conf("icuonly", sources),
          fmt("icuonly", "REGEX Named\n^DISK \\N{DIGIT ONE}(.*)$\nmsg $1\nEND\n"));
    LogAgent agent(dir_, rwgDescription({}, {good, rejected, noFmt, broken, icuOnly}), withConfig(env));
    ASSERT_TRUE(agent.started()) << agent.process().err();
    EXPECT_TRUE(agent.waitForCode("Rwg_Rejected", "56", 30)) << agent.errorCode("Rwg_Rejected");
    EXPECT_TRUE(agent.waitForCode("Rwg_NoFmt", "58", 30)) << agent.errorCode("Rwg_NoFmt");
    EXPECT_TRUE(agent.waitForCode("Rwg_Broken", "59", 30)) << agent.errorCode("Rwg_Broken");
    EXPECT_TRUE(agent.waitForCode("Rwg_IcuOnly", "30", 30)) << agent.errorCode("Rwg_IcuOnly");
    EXPECT_NE(agent.trace().find("PCRE2 refuses the expression"), std::string::npos) << agent.trace();
    ASSERT_TRUE(agent.waitForCode("Rwg_Good", "0", 30)) << agent.errorCode("Rwg_Good");
    EventWatch goodEvents(agent.control(), dir_, "K07RWGGD");
    ASSERT_TRUE(goodEvents.open()) << goodEvents.err();
    appendToFile(log, "DISK sda FULL 1\n");
    EXPECT_TRUE(eventually(15, [&] { return goodEvents.rows().size() == 1; }));

    conf("rejected", sources);
    touchAhead(rejectedConf, 5);
    fmt("nofmt", kDiskFormats);
    fmt("broken", kDiskFormats);
    touchAhead(brokenFmt, 5);
    for (const char *group : {"Rwg_Rejected", "Rwg_NoFmt", "Rwg_Broken"})
        EXPECT_TRUE(agent.waitForCode(group, "0", 30)) << group << " " << agent.errorCode(group);
    EventWatch mended(agent.control(), dir_, "K07RWGBR");
    ASSERT_TRUE(mended.open()) << mended.err();
    appendToFile(log, "DISK sdb FULL 2\n");
    EXPECT_TRUE(eventually(15, [&] { return mended.column("CustomSlot1") == std::vector<std::string>{"sdb"}; }));
    EXPECT_TRUE(eventually(15, [&] { return goodEvents.rows().size() == 2; }));
    // Every mended group sent the line to its own client file.
    for (const char *stem : {"rejected", "nofmt", "broken", "good"}) {
        EXPECT_TRUE(eventually(10, [&] {
            const std::vector<std::string> got = clientEvents(stem);
            return !got.empty() && got.back() == diskEvent("sdb", "2");
        })) << stem;
    }
}

// The .conf's flood settings: a threshold of 0 sends nothing (the client still gets each
// text); send_first without a summary interval sends all; send_first with
// DupDetectionKeyAttributes sends the first event of each CustomSlot1 (the misspelt name left
// out) and its summary after the interval; ProcessPriorityClass b sets the agent's nice value
// to 10, and without it a nice value of 5 returns to 0.
TEST_F(AgentLogfileRWGClient, FloodDuplicateKeysAndPriority) {
    const std::string log = path("flood.log");
    writeFile(log, "");
    const RWGGroup none{"Rwg_None", "K07RWGNO", "ZRBL"}, all{"Rwg_All", "K07RWGAL", "ZRBM"},
        first{"Rwg_First", "K07RWGFI", "ZRBN"};
    std::map<std::string, std::string> env = clientEnv();
    const std::string sources = "LogSources=" + log + "\n";
    files(env, none, conf("none", sources + "EventSummaryInterval=60\nEventFloodThreshold=0\n"), fmt("none", kDiskFormats));
    files(env, all, conf("all", sources + "EventFloodThreshold=send_first\n"), fmt("all", kDiskFormats));
    const std::string firstConf = conf("first", sources +
                                                    "EventSummaryInterval=3\nEventFloodThreshold=send_first\n"
                                                    "DupDetectionKeyAttributes=CustomSlot1,NoSuchAttribute\n");
    files(env, first, firstConf, fmt("first", kDiskFormats));
    const bool root = geteuid() == 0;
    LogAgent agent(dir_, rwgDescription({}, {none, all, first}), withConfig(env), root ? "nice -n 5" : "");
    ASSERT_TRUE(agent.started()) << agent.process().err();
    for (const char *group : {"Rwg_None", "Rwg_All", "Rwg_First"})
        ASSERT_TRUE(agent.waitForCode(group, "0", 30)) << group << " " << agent.errorCode(group);
    const std::string pid = std::to_string(agent.process().pid());
    auto nice = [&] {
        std::string out = shellOutput("ps -o ni= -p " + pid);
        out.erase(std::remove(out.begin(), out.end(), ' '), out.end());
        out.erase(std::remove(out.begin(), out.end(), '\n'), out.end());
        return out;
    };
    if (root) {
        EXPECT_EQ(nice(), "0");
    }
    EventWatch noneEvents(agent.control(), dir_, "K07RWGNO"), allEvents(agent.control(), dir_, "K07RWGAL"),
        firstEvents(agent.control(), dir_, "K07RWGFI");
    ASSERT_TRUE(noneEvents.open() && allEvents.open() && firstEvents.open());
    appendToFile(log, "DISK sda FULL 95\nDISK sda FULL 96\nDISK sdb FULL 97\n");
    const std::vector<std::string> threeDevices = {"sda", "sda", "sdb"};
    EXPECT_TRUE(eventually(15, [&] { return allEvents.column("CustomSlot1") == threeDevices; }));
    EXPECT_TRUE(eventually(15, [&] { return clientEvents("none").size() == 3; }));
    // The first of each CustomSlot1 on arrival, then the summary pass sends the two cached
    // events again (it may come any time after them).
    EXPECT_TRUE(eventually(15, [&] { return firstEvents.rows().size() == 4; })) << firstEvents.rows().size();
    std::vector<std::string> values = firstEvents.column("CustomInteger1");
    ASSERT_EQ(values.size(), 4u);
    EXPECT_EQ(std::vector<std::string>(values.begin(), values.begin() + 2), (std::vector<std::string>{"95", "97"}));
    EXPECT_EQ(std::multiset<std::string>(values.begin() + 2, values.end()), (std::multiset<std::string>{"95", "97"}));
    pause(0.5);
    EXPECT_EQ(firstEvents.rows().size(), 4u);
    EXPECT_TRUE(noneEvents.rows().empty());

    conf("first", sources + "ProcessPriorityClass=b\n");
    touchAhead(firstConf, 5);
    EXPECT_TRUE(eventually(20, [&] { return nice() == "10"; })) << nice();
}

// For each format the lines delivered are those pcre2grep finds with the expression the
// metafile carries (as Log_File_RegEx_Statistics shows it), with the same first variable.
TEST_F(AgentLogfileRWGClient, DeliveredLinesEqualPcre2grepWithTheGeneratedExpression) {
    if (access("/usr/bin/pcre2grep", X_OK) != 0) GTEST_SKIP() << "pcre2grep (pcre2-utils) is not installed";
    struct Case {
        std::string name;
        std::string fmtLines; // the pattern line(s) after the header
        std::string conf;
        bool regex = false;
        std::string input = ""; // the log's lines, when not the common ones
    };
    // A %n format spans lines: its records are what pcre2grep -M finds, each other line is a
    // record of its own.
    const std::string multiLines = "BEGIN\nfirst\n"
                                   "plain line\n"
                                   "BEGIN\n"
                                   "BEGIN\nsecond value\n"
                                   "  BEGIN\nindented\n"
                                   "BEGIN  \nthird\n"
                                   "xBEGIN\nnot this\n"
                                   "BEGIN\n";
    const std::vector<Case> cases = {
        {"Plain", "ERR %s\n", ""},
        {"Strict", "ERR %3s\n", "ENFORCE_STRICT_EVREX_COMPATIBILITY=Y\n"},
        {"Star", "ERR %s*\n", ""},
        {"Plus", "ERR %s+\n", ""},
        {"Time", "%t ERR %s\n", ""},
        {"Specials", "a.b*c+(d)[e]{f}^g$h|i\\j?k/ %s\n", ""},
        {"Regex", "^ERR ([0-9]+) (.*)$\n", "", true},
        {"Lines", "BEGIN%n%s\n", "", false, multiLines},
    };
    const std::string lines = "ERR one\n"
                              "ERR one two\n"
                              "  ERR\tindented\n"
                              "ERR abcdef\n"
                              "ERR\n"
                              "ERR 42 the answer\n"
                              "ERR  two spaces \n"
                              "Dec 17 16:00:01 ERR stamp\n"
                              "Dec 17 16:00:01 ERR stamp trailing\n"
                              "a.b*c+(d)[e]{f}^g$h|i\\j?k/ special\n"
                              "aXb*c+(d)[e]{f}^g$h|i\\j?k/ not special\n"
                              "nothing here\n";
    std::map<std::string, std::string> env = clientEnv();
    std::vector<RWGGroup> groups;
    for (size_t i = 0; i < cases.size(); ++i) {
        const Case &c = cases[i];
        const std::string stem = "fmt" + c.name, log = path(stem + ".log");
        writeFile(log, "");
        RWGGroup g{"Rwg_" + c.name, "K07RF" + std::to_string(i), "ZRBF" + std::string(1, char('A' + i))};
        files(env, g, conf(stem, "LogSources=" + log + "\n" + c.conf),
              fmt(stem, std::string(c.regex ? "REGEX " : "FORMAT ") + c.name + "\n" + c.fmtLines + "msg $1\nEND\n"));
        groups.push_back(g);
    }
    LogAgent agent(dir_, rwgDescription({}, groups), withConfig(env));
    ASSERT_TRUE(agent.started()) << agent.process().err();
    std::vector<std::unique_ptr<EventWatch>> watches;
    for (const RWGGroup &g : groups) {
        ASSERT_TRUE(agent.waitForCode(g.name, "0", 30)) << g.name << " " << agent.errorCode(g.name) << agent.trace();
        watches.push_back(std::make_unique<EventWatch>(agent.control(), dir_, g.table));
        ASSERT_TRUE(watches.back()->open());
    }
    // Each group's expression, as the engine holds it.
    std::map<std::string, std::string> expressions;
    for (Row &r : agent.sample("K07LFREGX")) expressions[r["TBLNAME"]] = r["REGXPAT"];
    auto inputOf = [&](const Case &c) { return c.input.empty() ? lines : c.input; };
    // pcre2grep reads a record of several lines only with -M.
    auto grep = [&](const Case &c) { return std::string(c.input.empty() ? "pcre2grep -u " : "pcre2grep -u -M "); };
    for (size_t i = 0; i < cases.size(); ++i) appendToFile(path("fmt" + cases[i].name + ".log"), inputOf(cases[i]));
    for (size_t i = 0; i < cases.size(); ++i) {
        const Case &c = cases[i];
        ASSERT_TRUE(expressions.count(groups[i].name)) << c.name;
        const std::string expression = expressions[groups[i].name];
        writeFile(path("pattern" + c.name), expression + "\n");
        writeFile(path("input" + c.name), inputOf(c));
        // The slot msg is the expression's group 2: group 1 is the empty "()" in front.
        std::vector<std::string> want =
            splitLines(shellOutput(grep(c) + "-o2 -f " + path("pattern" + c.name) + " " + path("input" + c.name)));
        // agfctl shows texts without their trailing blanks.
        for (std::string &w : want) w.erase(w.find_last_not_of(' ') + 1);
        EXPECT_FALSE(want.empty()) << c.name << ": " << expression;
        EXPECT_TRUE(eventually(10, [&] { return watches[i]->column("msg") == want; }))
            << c.name << ": " << expression << "\ngot " << ::testing::PrintToString(watches[i]->column("msg"))
            << "\nwant " << ::testing::PrintToString(want);
    }
    pause(1);
    for (size_t i = 0; i < cases.size(); ++i)
        EXPECT_EQ(watches[i]->rows().size(),
                  splitLines(shellOutput(grep(cases[i]) + (cases[i].input.empty() ? "" : "-o2 ") + "-f " +
                                         path("pattern" + cases[i].name) + " " + path("input" + cases[i].name)))
                      .size())
            << cases[i].name;
}

// The one entry of a folder whose name ends so (empty unless exactly one).
std::string onlyEntry(const std::string &folder, const std::string &ending) {
    std::vector<std::string> found;
    std::error_code error;
    for (const auto &entry : std::filesystem::directory_iterator(folder, error)) {
        const std::string name = entry.path().string();
        if (name.size() >= ending.size() && name.compare(name.size() - ending.size(), ending.size(), ending) == 0)
            found.push_back(name);
    }
    return found.size() == 1 ? found[0] : "";
}

// The syslog pipe end to end, in a mount namespace of the test's (an overlay on /etc, tmpfs
// on the temporary folder and /run): rsyslogd runs on a socket of its own with one file
// action; a group with AutoInitSyslog appends one marked block to /etc/rsyslog.conf (its backup
// the original text) and, rsyslogd rereading its file only when restarted, traces that it must
// be restarted. Once the test restarts it, each message sent to its socket arrives once as an
// event of the group (Log_Name "SysLogD") and once in the client's file. A second
// initialisation changes nothing and signals nobody.
TEST_F(AgentLogfileRWGClient, SyslogPipeDeliversEachMessageOnceAfterRsyslogdRestarts) {
    IN_SYSLOG_NAMESPACE();
    if (access("/usr/sbin/rsyslogd", X_OK) != 0) SKIP_IN_NAMESPACE("rsyslogd is not installed");
    // The folder made before the namespace's tmpfs hid it.
    dir_ = makeTempDir("logrwg");
    const std::string work = syslogtest::kWork, socket = work + "/log.sock", rsyslogConf = "/etc/rsyslog.conf";
    const std::string original = "# rsyslog of the syslog pipe's end-to-end test\n"
                                 "module(load=\"imuxsock\" SysSock.Use=\"off\")\n"
                                 "input(type=\"imuxsock\" Socket=\"" +
                                 socket + "\")\n*.*\t" + work + "/messages\n";
    for (const char *other : {"/etc/syslog.conf", "/etc/syslog.pid"}) std::filesystem::remove(other);
    syslogtest::writeFile(rsyslogConf, original);
    auto startRsyslogd = [&] {
        std::filesystem::remove("/run/rsyslogd.pid");
        std::filesystem::remove(socket);
        syslogtest::Child daemon({"/usr/sbin/rsyslogd", "-n", "-f", rsyslogConf});
        EXPECT_TRUE(syslogtest::waitFor(
            [&] { return syslogtest::exists("/run/rsyslogd.pid") && syslogtest::exists(socket); }))
            << "rsyslogd did not start";
        return daemon;
    };
    syslogtest::Child rsyslogd = startRsyslogd();

    const RWGGroup group{"Rwg_Syslog", "K07RWGSY", "ZRBS"};
    std::map<std::string, std::string> env = clientEnv();
    const std::string confFile = conf("syslog", "AutoInitSyslog=Y\n");
    files(env, group, confFile, fmt("syslog", "REGEX SysMsg\n^.* e2etag: (.*)$\nmsg $1\nEND\n"));
    // The set-up's whole trace, and each reinitialisation.
    env["YWN_TRC1"] = "ERROR (UNIT:syslogpipe ALL) (UNIT:collectData DETAIL) > " + path("trace.log");
    env = withConfig(env);
    LogAgent agent(dir_, rwgDescription({}, {group}), env);
    ASSERT_TRUE(agent.started()) << agent.process().err();
    ASSERT_TRUE(agent.waitForCode(group.name, "0", 30)) << agent.errorCode(group.name) << agent.trace();

    const std::string pipe = onlyEntry("/tmp/.vantrel", "_Rwg_Syslog.pipe");
    ASSERT_FALSE(pipe.empty()) << "no pipe of the group in /tmp/.vantrel";
    const std::string backup = onlyEntry("/etc", ".vantrel_backup");
    EXPECT_EQ(backup, rsyslogConf + "." + env["ZRB_INSTANCE_NAME"] + ".vantrel_backup");
    EXPECT_EQ(readFile(backup), original);
    const std::string configured = readFile(rsyslogConf), start = "# Vantrel/Allvane syslog pipe START.\n";
    EXPECT_EQ(configured, original + start +
                              "*.emerg;*.alert;*.crit;*.err;*.warning;*.notice;*.info\t|" + pipe + "\n" +
                              "# Vantrel/Allvane syslog pipe END.\n");
    EXPECT_EQ(syslogtest::countOf(configured, start), 1);
    EXPECT_TRUE(eventually(10, [&] {
        return agent.trace().find("which rereads its configuration only when restarted; it must be restarted "
                                  "manually to monitor") != std::string::npos;
    })) << agent.trace();
    EXPECT_TRUE(rsyslogd.running()) << "rsyslogd was signalled";
    // The pipe is the group's only source.
    EXPECT_FALSE(agent.fileStatus(pipe).empty());

    EventWatch events(agent.control(), dir_, group.table);
    ASSERT_TRUE(events.open()) << events.err();
    rsyslogd.stop(SIGTERM);
    rsyslogd = startRsyslogd();
    const std::vector<std::string> messages = {"syslog message one", "syslog message two", "syslog message three"};
    for (const std::string &message : messages)
        EXPECT_EQ(syslogtest::runProgram({"logger", "-u", socket, "-t", "e2etag", message}), 0) << message;
    EXPECT_TRUE(eventually(15, [&] { return events.rows().size() >= messages.size(); }))
        << events.rows().size() << agent.trace();
    pause(1.5); // nothing more comes
    EXPECT_EQ(events.column("msg"), messages);
    EXPECT_EQ(events.column("Log_Name"), std::vector<std::string>(messages.size(), "SysLogD"));
    EXPECT_EQ(events.column("Class"), std::vector<std::string>(messages.size(), "SysMsg"));
    const std::vector<std::string> delivered = clientEvents("syslog");
    ASSERT_EQ(delivered.size(), messages.size()) << readFile(path("syslog.events"));
    for (size_t i = 0; i < messages.size(); ++i)
        EXPECT_NE(delivered[i].find("msg='" + messages[i] + "'"), std::string::npos) << delivered[i];
    // rsyslogd's own file action got them too.
    const std::string logged = readFile(work + "/messages");
    for (const std::string &message : messages) EXPECT_EQ(syslogtest::countOf(logged, message), 1) << logged;
    // The file is as the set-up left it; rsyslogd was started, never signalled.
    EXPECT_EQ(readFile(rsyslogConf), configured);
    EXPECT_TRUE(rsyslogd.running());

    // A second initialisation (the .conf touched) finds its pipe in the file: nothing changes,
    // nobody is signalled, and the pipe goes on delivering.
    auto count = [&](const std::string &part) { return syslogtest::countOf(agent.trace(), part); };
    EXPECT_EQ(count("Using pid file"), 1);
    touchAhead(confFile, 5);
    ASSERT_TRUE(eventually(15, [&] {
        agent.sample(group.table);
        return count("changed: initialising again") == 1;
    }));
    ASSERT_TRUE(agent.waitForCode(group.name, "0", 30)) << agent.errorCode(group.name);
    EXPECT_TRUE(eventually(10, [&] { return count("Syslog already configured for this agent instance") == 1; }))
        << agent.trace();
    EXPECT_EQ(count("Using pid file"), 1) << agent.trace();
    EXPECT_EQ(readFile(rsyslogConf), configured);
    EXPECT_EQ(readFile(backup), original);
    EXPECT_TRUE(rsyslogd.running());
    EXPECT_EQ(syslogtest::runProgram({"logger", "-u", socket, "-t", "e2etag", "after the second one"}), 0);
    EXPECT_TRUE(eventually(15, [&] { return events.column("msg").size() > messages.size(); }));
    pause(1);
    std::vector<std::string> all = messages;
    all.push_back("after the second one");
    EXPECT_EQ(events.column("msg"), all);
}

} // namespace
