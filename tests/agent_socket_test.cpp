// Socket-client groups in the running agent: the example client (examples/socketclient)
// started by the agent serves a polled, a socket-pushed and a pure-event group; another
// instance the test starts from the port file serves a group of a client without executable.
#include "process_helper.h"
#include "slow_peer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <regex>
#include <string>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>
#include <thread>
#include <vector>

using namespace e2e;

namespace {

std::string clientScript() { return sourceDir() + "/examples/socketclient/rowclient.py"; }

class SocketAgent : public ::testing::Test {
protected:
    void SetUp() override { dir_ = makeTempDir("socket-agent"); }

    // Starts the agent with its client's script and rows, and waits for its loader.
    void start(const std::string &description = std::string(TEST_DATA_DIR) + "/socket_agent.xml",
               std::map<std::string, std::string> extra = {}) {
        ASSERT_NO_FATAL_FAILURE(launch(description, std::move(extra)));
        ASSERT_TRUE(agentAnswers(agent_->control(), 30)) << agent_->process().err();
    }
    // The same without the wait.
    void launch(const std::string &description, std::map<std::string, std::string> extra = {}) {
        ASSERT_EQ(system(("cp " + clientScript() + " " + dir_ + "/rowclient.py").c_str()), 0);
        writeFile(dir_ + "/rows.txt", "# name\tcount\nalpha\t1\nbeta\t2\n");
        instance_ = "sock" + std::to_string(getpid());
        extra.insert({"TMP", dir_});
        extra.insert({"VEV_DP_CACHE_TTL", "1"});
        extra.insert({"AUDIT_LOG_FILE", dir_ + "/audit.log"});
        agent_ = std::make_unique<TestAgent>(dir_, instance_, description, extra);
    }
    void TearDown() override {
        if (outside_) outside_.reset();
        if (agent_ && agent_->process().running()) agent_->stop();
    }

    std::vector<Row> sample(const std::string &table) { return parseRows(agent_->ctl({"sample", table}).out); }
    Row status(const std::string &group) {
        for (const Row &r : sample("K07POBJST"))
            if (r.at("ATTRGRP") == group) return r;
        return {};
    }
    bool statusIs(const std::string &group, const std::string &state, const std::string &code) {
        Row r = status(group);
        return r.count("OBJSTTS") && r.at("OBJSTTS") == state && r.at("ERRCODE") == code;
    }
    static std::vector<std::string> names(const std::vector<Row> &rows) {
        std::vector<std::string> out;
        for (const Row &r : rows) out.push_back(r.at("Name") + "=" + r.at("Count"));
        return out;
    }
    std::string portFile() const { return dir_ + "/k07_" + instance_ + "_cps.properties"; }
    // Registers as a client of the agent's socket (port and secret from the port file), sends
    // each request line and prints the answer of each.
    Result askAsAClient(const std::vector<std::string> &requests) {
        const std::string script = dir_ + "/ask.py";
        writeFile(script, R"(import socket, sys
vals = dict(l.split("=", 1) for l in open(sys.argv[1]).read().splitlines())
s = socket.create_connection(("127.0.0.1", int(vals["CP_PORT"])), timeout=40)
s.sendall(('<cpciRegister ver="6" secret="%s"><attrGroup name="Outside_Rows" ver="1"/></cpciRegister>\n'
           % vals["CP_SECRET"]).encode())
for request in sys.argv[2:]:
    s.sendall(request.encode() + b"\n")
buf = b""
answers = 0
while answers < len(sys.argv) - 2:
    chunk = s.recv(65536)
    if not chunk:
        break
    buf += chunk
    for line in buf.split(b"\n")[:-1]:
        if line.startswith(b"<dataResponse"):
            print(line.decode())
            answers += 1
    buf = buf.split(b"\n")[-1]
)");
        std::vector<std::string> argv = {"/usr/bin/env", "python3", script, portFile()};
        argv.insert(argv.end(), requests.begin(), requests.end());
        // A forced collection of the process group may take seconds under the sanitizers with
        // thousands of processes on a loaded machine.
        return run(argv, {}, 60);
    }
    std::string trace() const { return readFile(dir_ + "/trace.log"); }
    size_t traceCount(const std::string &text) const {
        const std::string all = trace();
        size_t count = 0;
        for (size_t at = 0; (at = all.find(text, at)) != std::string::npos; at += text.size()) ++count;
        return count;
    }
    // One of the peers of socket_peers.py on the port file.
    std::unique_ptr<Process> peer(const std::vector<std::string> &args) {
        std::vector<std::string> argv{"/usr/bin/env", "python3", std::string(TEST_DATA_DIR) + "/socket_peers.py", args[0],
                                      portFile()};
        argv.insert(argv.end(), args.begin() + 1, args.end());
        return std::make_unique<Process>(argv, std::map<std::string, std::string>{}, dir_);
    }
    static std::string lastLine(const std::string &text) {
        const size_t end = text.find_last_not_of('\n');
        if (end == std::string::npos) return "";
        const size_t begin = text.rfind('\n', end);
        return text.substr(begin == std::string::npos ? 0 : begin + 1, end + 1 - (begin == std::string::npos ? 0 : begin + 1));
    }
    // More connections of the flood reached the agent than it has descriptors (`limit`), and
    // the agent has closed every one.  Connections the kernel dropped before handing them to
    // the agent (their final ACKs met a full accept queue while the agent was starved of
    // processor time) are counted apart by the peer: the agent never had them to close.
    static bool floodIsClosed(Process &flood, int limit) {
        std::smatch m;
        const std::string line = lastLine(flood.out());
        if (!std::regex_match(line, m, std::regex("established (\\d+) closed (\\d+) lost (\\d+)"))) return false;
        const int established = std::stoi(m[1]), closed = std::stoi(m[2]), lost = std::stoi(m[3]);
        return established - lost > limit && closed + lost == established;
    }
    Result registerAsAClient() {
        return run({"/usr/bin/env", "python3", std::string(TEST_DATA_DIR) + "/socket_peers.py", "register", portFile()}, {},
                   15);
    }
    // The agent's descriptor limit (the soft one) from now on.
    void limitDescriptors(rlim_t limit) {
        struct rlimit now {};
        ASSERT_EQ(prlimit(agent_->process().pid(), RLIMIT_NOFILE, nullptr, &now), 0);
        struct rlimit lowered = {limit, now.rlim_max};
        ASSERT_EQ(prlimit(agent_->process().pid(), RLIMIT_NOFILE, &lowered, nullptr), 0);
    }
    // The example client on the port file, serving Outside_Rows.
    void startOutside(const std::string &file) {
        outside_ = std::make_unique<Process>(
            std::vector<std::string>{"/usr/bin/env", "python3", dir_ + "/rowclient.py", "--rows", dir_ + "/rows.txt", "--polled",
                                     "Outside_Rows", "--port-file", file},
            std::map<std::string, std::string>{{"CP_PORT", ""}, {"CP_SECRET", ""}}, dir_);
    }

    std::string dir_, instance_;
    std::unique_ptr<TestAgent> agent_;
    std::unique_ptr<Process> outside_;
};

const std::vector<std::string> fileRows{"alpha=1", "beta=2"};

TEST_F(SocketAgent, StartedClientServesPolledPushedAndEventGroups) {
    start();
    EXPECT_TRUE(eventually(20, [&] { return names(sample("K07SPOLL")) == fileRows; })) << trace();
    EXPECT_TRUE(statusIs("Polled_Rows", "0", "0"));
    EXPECT_TRUE(eventually(10, [&] {
        return readFile(dir_ + "/audit.log").find("Starting the custom data provider client named 'rows'") !=
               std::string::npos;
    })) << readFile(dir_ + "/audit.log");
    // The pushed group shows the last rows pushed; its client is never asked for them.
    EXPECT_TRUE(eventually(20, [&] { return names(sample("K07SPUSH")) == fileRows; })) << trace();
    EXPECT_TRUE(statusIs("Pushed_Rows", "0", "0"));
    // Each pureEvent is one event: the first row of the file.
    Process events({binDir() + "/agfctl", "events", "K07SEVT", "--count", "2", "--timeout", "20"},
                   {{"AGF_CONTROL", agent_->control()}}, dir_);
    ASSERT_TRUE(events.wait(30).exited) << events.err();
    std::vector<Row> rows = parseRows(events.out());
    ASSERT_EQ(rows.size(), 2u) << events.out();
    EXPECT_EQ(names(rows), (std::vector<std::string>{"alpha=1", "alpha=1"}));
    // socket="True" is no socket-pushed group: it is asked for its rows.
    EXPECT_TRUE(eventually(20, [&] { return names(sample("K07SCAPS")) == fileRows; })) << trace();
    // The group of an undefined client is never attached; the group without ag is skipped.
    EXPECT_TRUE(statusIs("Orphan_Rows", "1", "2"));
    EXPECT_NE(trace().find("Client not found - <nobody>"), std::string::npos);
    EXPECT_NE(trace().find("The custom element of group (none) lacks the attribute ag"), std::string::npos);
    EXPECT_NE(trace().find("The custom_provider_client element lacks the attribute name"), std::string::npos);
    // The rows follow the file.
    writeFile(dir_ + "/rows.txt", "gamma\t3\n");
    EXPECT_TRUE(eventually(20, [&] { return names(sample("K07SPOLL")) == std::vector<std::string>{"gamma=3"}; }));
    EXPECT_TRUE(eventually(20, [&] { return names(sample("K07SPUSH")) == std::vector<std::string>{"gamma=3"}; }));
}

// The client the agent starts, and every other peer, reaches the groups only once the loader
// has linked and started them all: behind a long description (twenty thousand groups after the
// client's first one, so that the loader is still at work when a client started at the first
// one would have connected) the client's first events are events of their group, never refused
// as "not event based", and a take action sent while the agent loads waits for it and runs.
TEST_F(SocketAgent, PeersReachTheGroupsOnlyOnceTheLoaderHasStartedThemAll) {
    std::string text = readFile(std::string(TEST_DATA_DIR) + "/socket_agent.xml");
    std::string metadata, groups;
    for (int i = 0; i < 20000; ++i) {
        const std::string n = std::to_string(i);
        metadata += "<ag name=\"Filler_" + n + "\" table=\"K07F" + n +
                    "\"><attr name=\"Timestamp\" type=\"1\" size=\"16\"/><attr name=\"Name\" type=\"1\" "
                    "size=\"32\"/></ag>\n";
        groups += "<custom app=\"K07\" ag=\"Filler_" + n +
                  "\" client_name=\"outside\" data_format=\"UTF-8\"><metric name=\"Name\" type=\"STRING_DATA\" "
                  "size=\"32\" key=\"true\" visible=\"true\"/></custom>\n";
    }
    text.insert(text.find("</metadata>"), metadata);
    text.insert(text.find("<custom app=\"K07\" ag=\"Pushed_Rows\""), groups);
    const std::string description = dir_ + "/long.xml";
    writeFile(description, text);
    ASSERT_NO_FATAL_FAILURE(launch(description));
    ASSERT_TRUE(eventually(120, [&] { return agent_->ctl({"status"}).exit.status == 0; })) << trace();
    const Result action = agent_->ctl({"action", "echo loaded"}, 120);
    EXPECT_EQ(action.exit.status, 0) << action.err;
    EXPECT_NE(action.out.find("loaded"), std::string::npos) << action.out << action.err;
    ASSERT_TRUE(agentAnswers(agent_->control(), 120)) << agent_->process().err();
    Process events({binDir() + "/agfctl", "events", "K07SEVT", "--count", "1", "--timeout", "30"},
                   {{"AGF_CONTROL", agent_->control()}}, dir_);
    ASSERT_TRUE(events.wait(40).exited) << events.err();
    EXPECT_EQ(names(parseRows(events.out())), std::vector<std::string>{"alpha=1"}) << events.out() << events.err();
    EXPECT_EQ(traceCount("that is not event based"), 0u) << trace().substr(0, 4000);
    EXPECT_EQ(traceCount("Did not find a CustomQueryClass"), 0u) << trace().substr(0, 4000);
}

TEST_F(SocketAgent, TakeActionsReachTheClientThatNamesThem) {
    start();
    ASSERT_TRUE(eventually(20, [&] { return statusIs("Polled_Rows", "0", "0"); })) << trace();
    Result r = agent_->ctl({"action", "ROWS_TASK a<b&c"});
    EXPECT_EQ(r.out, "0\t\nran: ROWS_TASK a<b&c\n") << r.err;
    // A client none of whose groups is connected: its cannotSendRC (9, an error).
    r = agent_->ctl({"action", "OUTSIDE_TASK x"});
    EXPECT_EQ(r.out, "2\tError running command\n") << r.out;
    EXPECT_NE(trace().find("no attribute groups are registered for client outside"), std::string::npos);
    // Started clients have CP_SECRET in their own environment, the agent (whose take actions
    // inherit it) never; CP_PORT is in both.
    r = agent_->ctl({"action", "printenv CP_SECRET"});
    EXPECT_EQ(r.out.find(readFile(portFile()).substr(readFile(portFile()).find("CP_SECRET=") + 10, 64)),
              std::string::npos)
        << r.out;
    r = agent_->ctl({"action", "printenv CP_PORT"});
    std::smatch m;
    const std::string content = readFile(portFile());
    ASSERT_TRUE(std::regex_search(content, m, std::regex("^CP_PORT=(\\d+)\n")));
    EXPECT_NE(r.out.find(m[1].str()), std::string::npos) << r.out;
}

TEST_F(SocketAgent, PortFileIsPrivateReplacesAPlantedLinkAndServesAnOutsideClient) {
    instance_ = "sock" + std::to_string(getpid());
    // A link planted at the path: its target keeps its content.
    writeFile(dir_ + "/target", "keep\n");
    ASSERT_EQ(symlink((dir_ + "/target").c_str(), portFile().c_str()), 0);
    start();
    ASSERT_TRUE(eventually(10, [&] {
        struct stat st {};
        return lstat(portFile().c_str(), &st) == 0 && S_ISREG(st.st_mode);
    })) << shellOutput("ls -la " + dir_);
    EXPECT_EQ(readFile(dir_ + "/target"), "keep\n");
    struct stat st {};
    ASSERT_EQ(stat(portFile().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    const std::string content = readFile(portFile());
    EXPECT_TRUE(std::regex_match(content, std::regex("CP_PORT=[1-9][0-9]*\nCP_SECRET=[0-9a-f]{64}\n"))) << content;

    // A copy readable by others is refused by the client.
    const std::string open = dir_ + "/open.properties";
    writeFile(open, content);
    chmod(open.c_str(), 0644);
    startOutside(open);
    Exit e = outside_->wait(20);
    EXPECT_TRUE(e.exited && e.status != 0);
    EXPECT_NE(outside_->err().find("refused"), std::string::npos) << outside_->err();

    // The real file: the client registers and serves its group and its take action.
    EXPECT_TRUE(statusIs("Outside_Rows", "1", "2"));
    startOutside(portFile());
    EXPECT_TRUE(eventually(20, [&] { return names(sample("K07SOUT")) == fileRows; })) << trace() << outside_->err();
    Result r = agent_->ctl({"action", "OUTSIDE_TASK x"});
    EXPECT_EQ(r.out, "0\t\nran: OUTSIDE_TASK x\n") << r.err;
}

TEST_F(SocketAgent, ShutdownEndsTheStartedClientAndTheServer) {
    start();
    ASSERT_TRUE(eventually(20, [&] { return statusIs("Polled_Rows", "0", "0"); })) << trace();
    const std::string pids = shellOutput("pgrep -f '" + dir_ + "/[r]owclient.py' || true");
    ASSERT_FALSE(pids.empty());
    Exit e = agent_->stop();
    EXPECT_TRUE(e.exited && e.status == 0);
    EXPECT_TRUE(eventually(10, [&] { return shellOutput("pgrep -f '" + dir_ + "/[r]owclient.py' || true").empty(); }));
    EXPECT_EQ(trace().find("getCPS called while shutting down"), std::string::npos);
}

TEST_F(SocketAgent, AMissingProgramIsAFailedStart) {
    const std::string description = dir_ + "/missing.xml";
    std::string text = readFile(std::string(TEST_DATA_DIR) + "/socket_agent.xml");
    text.replace(text.find("python3 ${BRENLOWHOME}/rowclient.py"), 35, "no-such-program-cps ${BRENLOWHOME}/rowclient.py");
    writeFile(description, text);
    start(description);
    EXPECT_TRUE(eventually(10, [&] { return trace().find("Failed to start child process command=<no-such-program-cps") !=
                                            std::string::npos; }))
        << trace();
    EXPECT_EQ(trace().find("exited with return code"), std::string::npos);
    EXPECT_EQ(readFile(dir_ + "/audit.log").find("ZRB9003I"), std::string::npos);
}

TEST_F(SocketAgent, StatusFollowsTheClientAndTheMonitorRestartsAKilledOne) {
    // Three seconds of listen time: a loaded machine may take more than one to start python.
    start(std::string(TEST_DATA_DIR) + "/socket_agent.xml", {{"VEV_CPS_LISTENTIME", "3"}});
    ASSERT_TRUE(eventually(20, [&] { return statusIs("Polled_Rows", "0", "0"); })) << trace();
    // No rows: 0 and NO_INSTANCES_RETURNED.
    writeFile(dir_ + "/rows.txt", "# nothing\n");
    EXPECT_TRUE(eventually(20, [&] { return sample("K07SPOLL").empty() && statusIs("Polled_Rows", "0", "10"); }));
    // Too few values: the row is dropped; too many: cut to the group's attributes.
    writeFile(dir_ + "/rows.txt", "short\nlong\t5\textra\n");
    EXPECT_TRUE(eventually(20, [&] { return names(sample("K07SPOLL")) == std::vector<std::string>{"long=5"}; }));
    EXPECT_NE(trace().find("Expected 2 attributes, but received 1 attribute values."), std::string::npos);
    writeFile(dir_ + "/rows.txt", "alpha\t1\nbeta\t2\n");
    // The client killed: its groups turn inactive, and the monitor starts it again.
    const std::string pid = shellOutput("pgrep -f '" + dir_ + "/[r]owclient.py' || true");
    ASSERT_FALSE(pid.empty());
    ASSERT_EQ(kill(std::stoi(pid), SIGKILL), 0);
    EXPECT_TRUE(eventually(10, [&] { return trace().find("terminated with signal 9") != std::string::npos; })) << trace();
    EXPECT_TRUE(eventually(20, [&] { return trace().find("Restarting client named rows") != std::string::npos; }))
        << trace();
    EXPECT_TRUE(eventually(10, [&] {
        return readFile(dir_ + "/audit.log").find("Restarting the custom data provider client named 'rows'") !=
               std::string::npos;
    })) << readFile(dir_ + "/audit.log");
    EXPECT_TRUE(eventually(20, [&] { return names(sample("K07SPOLL")) == fileRows && statusIs("Polled_Rows", "0", "0"); }))
        << trace();
    const std::string again = shellOutput("pgrep -f '" + dir_ + "/[r]owclient.py' || true");
    EXPECT_FALSE(again.empty());
    EXPECT_NE(again, pid);
}

// A client asking for the rows of the agent's groups: a socket-client group's current rows,
// and an unknown group's empty answer with rc 2.
TEST_F(SocketAgent, AClientsDataRequestsAreAnswered) {
    start();
    ASSERT_TRUE(eventually(20, [&] { return names(sample("K07SPOLL")) == fileRows; })) << trace();
    Result r = askAsAClient({R"(<dataRequest id="5" forceCollection="true"><attrGroup name="Polled_Rows"/></dataRequest>)",
                             R"(<dataRequest id="6"><attrGroup name="No_Such"/></dataRequest>)"});
    EXPECT_NE(r.out.find(R"(<dataResponse id="5"><attrGroup name="Polled_Rows"/><in><a v="alpha"/><a v="1"/></in>)"),
              std::string::npos)
        << r.out << r.err;
    EXPECT_NE(r.out.find(R"(<dataResponse id="6"><attrGroup name="No_Such"/><error rc="2"/></dataResponse>)"),
              std::string::npos)
        << r.out << r.err;
}

// Pushed rows naming a subnode reach that subnode's copy; a subnode without a copy, and a
// message without a subnode for a group of a subnode type, are dropped.
TEST_F(SocketAgent, PushedRowsReachTheSubnodesCopy) {
    instance_ = "sock" + std::to_string(getpid());
    mkdir((dir_ + "/config").c_str(), 0700);
    std::ofstream(dir_ + "/config/" + shortHost() + "_07_" + instance_ + ".cfg")
        << "instance=" << instance_ << "[\nsection=DB:alpha[{PORT=1}]\n]\n";
    start(std::string(TEST_DATA_DIR) + "/socket_subnode_agent.xml",
          {{"VEV_DISCOVERY_ATTRIBUTE_GROUP_UPDATE_INTERVAL", "1"}});
    ASSERT_TRUE(eventually(20, [&] { return agent_->ctl({"subnodes"}).out.find("07:alpha:DB") != std::string::npos; }))
        << agent_->ctl({"subnodes"}).out;
    ASSERT_TRUE(eventually(10, [&] { return access(portFile().c_str(), R_OK) == 0; }));
    auto pusher = [&](const std::string &subnode) {
        std::vector<std::string> argv{"/usr/bin/env", "python3", dir_ + "/rowclient.py", "--rows", dir_ + "/rows.txt",
                                      "--pushed", "DB_Pushed", "--period", "0.3", "--port-file", portFile()};
        if (!subnode.empty()) argv.insert(argv.end(), {"--subnode", subnode});
        return std::make_unique<Process>(argv, std::map<std::string, std::string>{{"CP_PORT", ""}, {"CP_SECRET", ""}},
                                         dir_);
    };
    auto rows = [&] { return names(parseRows(agent_->ctl({"sample", "K07DBPUSH", "--subnode", "07:alpha:DB"}).out)); };
    {
        auto none = pusher("");
        auto nobody = pusher("nobody");
        EXPECT_TRUE(eventually(10, [&] {
            return trace().find("The subnode name was not provided with the message for attribute group DB_Pushed") !=
                       std::string::npos &&
                   trace().find("Did not find a CustomQueryClass to send socket data to for attribute group: <DB_Pushed>") !=
                       std::string::npos;
        })) << trace();
        EXPECT_TRUE(rows().empty());
    }
    auto alpha = pusher("alpha");
    EXPECT_TRUE(eventually(20, [&] { return rows() == fileRows; })) << trace() << alpha->err();
}

// The tests' own client on the port file: pure-event socketData, a parse error, the client's
// rc as status code (its own number where a perf_object_enum names it, else 5), a time-out,
// and request information for a group with receive_req metadata.
TEST_F(SocketAgent, TesterClientCodesEventsAndRequestInformation) {
    start(std::string(TEST_DATA_DIR) + "/socket_agent.xml", {{"VEV_COLLECTION_TIMEOUT", "1"}});
    ASSERT_TRUE(eventually(10, [&] { return access(portFile().c_str(), R_OK) == 0; }));
    const std::string mode = dir_ + "/mode.txt", log = dir_ + "/tester.log";
    writeFile(mode, "rows\n");
    Process tester({"/usr/bin/env", "python3", std::string(TEST_DATA_DIR) + "/socket_tester.py", portFile(), mode, log},
                   {}, dir_);
    EXPECT_TRUE(eventually(20, [&] { return names(sample("K07TPOLL")) == fileRows; })) << trace() << tester.err();
    EXPECT_TRUE(statusIs("Tester_Rows", "0", "0"));

    // Of two clients naming a task, the first in name order serves it, connected or not.
    EXPECT_EQ(agent_->ctl({"action", "TESTER_TASK a<b"}).out, "0\t\ntester: TESTER_TASK a<b\n");
    EXPECT_TRUE(eventually(20, [&] { return agent_->ctl({"action", "ROWS_TASK x"}).out == "0\t\nran: ROWS_TASK x\n"; }));
    EXPECT_EQ(agent_->ctl({"action", "OUTSIDE_TASK x"}).out, "2\tError running command\n");

    // socketData for a pure-event group: each message is an event of its first row.
    Process events({binDir() + "/agfctl", "events", "K07TEVT", "--count", "2", "--timeout", "20"},
                   {{"AGF_CONTROL", agent_->control()}}, dir_);
    ASSERT_TRUE(events.wait(30).exited) << events.err();
    EXPECT_EQ(names(parseRows(events.out())), (std::vector<std::string>{"pushed=9", "pushed=9"})) << events.out();
    EXPECT_TRUE(statusIs("Tester_Events", "0", "0"));

    // The socketData with a parse error: the rows before it are kept, the code is 68.
    EXPECT_TRUE(eventually(10, [&] { return statusIs("Tester_Push", "0", "68"); })) << trace();
    EXPECT_EQ(names(sample("K07TPUSH")), std::vector<std::string>{"p=1"});

    // A client rc: its own number when a perf_object_enum defines it, else 5.
    struct Case {
        const char *mode, *code;
    };
    for (const Case &c : {Case{"rc=3", "3"}, Case{"rc=7", "5"}, Case{"silent", "46"}, Case{"rows", "0"}}) {
        writeFile(mode, std::string(c.mode) + "\n");
        EXPECT_TRUE(eventually(20, [&] {
            sample("K07TPOLL");
            Row r = status("Tester_Rows");
            return r.count("ERRCODE") && r.at("ERRCODE") == c.code;
        })) << c.mode << " " << trace();
    }
    EXPECT_NE(trace().find("Data collection timed out waiting for response from attribute group 'Tester_Rows'"),
              std::string::npos);
    // While one client keeps a collection waiting, the other clients' groups are served.
    writeFile(mode, "silent\n");
    Process waiting({binDir() + "/agfctl", "sample", "K07TPOLL"}, {{"AGF_CONTROL", agent_->control()}}, dir_);
    EXPECT_EQ(names(sample("K07SPOLL")), fileRows);
    EXPECT_TRUE(waiting.wait(20).exited);
    writeFile(mode, "rows\n");

    // --where on a group with receive_req metadata: every request, within the cache time too,
    // is framed by startRequestInfo and stopRequestInfo and carries the items.
    for (int i = 0; i < 2; ++i) {
        Result r = agent_->ctl({"sample", "K07TREQ", "--where", "Name EQ alpha"});
        EXPECT_TRUE(r.exit.exited && r.exit.status == 0) << r.err;
    }
    EXPECT_TRUE(eventually(10, [&] {
        const std::string text = readFile(log);
        return std::regex_search(text, std::regex("<stopRequestInfo ag=\"Tester_Req\"[^\n]*\n(.|\n)*"
                                                  "<stopRequestInfo ag=\"Tester_Req\""));
    })) << readFile(log);
    const std::string text = readFile(log);
    std::smatch m;
    ASSERT_TRUE(std::regex_search(text, m, std::regex("<startRequestInfo ag=\"Tester_Req\" requestStartedID=\"([^\"]+)\"[^\n]*"
                                                      "Name[^\n]*alpha")))
        << text;
    const std::string started = m[1].str();
    EXPECT_NE(text.find("reqStartedID=\"" + started + "\""), std::string::npos) << text;
    EXPECT_NE(text.find("<stopRequestInfo ag=\"Tester_Req\" requestStartedID=\"" + started + "\""), std::string::npos)
        << text;
    size_t requests = 0;
    for (size_t at = 0; (at = text.find("<dataRequest", at)) != std::string::npos; ++at) {
        const std::string line = text.substr(at, text.find('\n', at) - at);
        if (line.find("\"Tester_Req\"") != std::string::npos && line.find("reqStartedID=") != std::string::npos) ++requests;
    }
    EXPECT_GE(requests, 2u) << text;
}

// data_format "UTF-8" takes the client's strings as they come; any other spelling ("utf-8"
// here) converts them from the agent's code page (Latin-1 by its locale).
TEST_F(SocketAgent, OnlyDataFormatUTF8TakesStringsAsTheyCome) {
    start(std::string(TEST_DATA_DIR) + "/socket_agent.xml", {{"LC_ALL", "en_US.ISO-8859-1"}});
    writeFile(dir_ + "/rows.txt", "caf\xc3\xa9\t1\n");
    EXPECT_TRUE(eventually(20, [&] { return names(sample("K07SPOLL")) == std::vector<std::string>{"caf\xc3\xa9=1"}; }))
        << trace();
    EXPECT_TRUE(eventually(20, [&] {
        return names(sample("K07SCAPS")) == std::vector<std::string>{"caf\xc3\x83\xc2\xa9=1"};
    })) << trace();
}

// A client's configuration update: a property set and saved in the instance file, an
// environment variable that take actions inherit, and a name holding "=" refused while the
// rest applies; then ADDCONFIG as the client's taskRequest.
TEST_F(SocketAgent, AClientsConfigurationUpdateApplies) {
    instance_ = "sock" + std::to_string(getpid());
    mkdir((dir_ + "/config").c_str(), 0700);
    const std::string instanceFile = dir_ + "/config/" + shortHost() + "_07_" + instance_ + ".cfg";
    writeFile(instanceFile, "instance=" + instance_ + "[\n]\n");
    start();
    ASSERT_TRUE(eventually(10, [&] { return access(portFile().c_str(), R_OK) == 0; }));
    const std::string mode = dir_ + "/mode.txt", send = dir_ + "/send.txt";
    writeFile(mode, "rows\n");
    writeFile(send, "<configUpdate save=\"true\"><property key=\"K07_CLIENT_SET\" value=\"from-client\" section=\"CLIENT\"/>"
                    "<environment key=\"CPS_CLIENT_ENV\" value=\"hello\"/><environment key=\"CPS_A=B\" value=\"x\"/>"
                    "<property key=\"CPS_K=V\" value=\"y\" section=\"CLIENT\"/></configUpdate>\n"
                    "<taskRequest><task command=\"ADDCONFIG [DB:beta] [PORT=2]\"/></taskRequest>\n");
    Process tester({"/usr/bin/env", "python3", std::string(TEST_DATA_DIR) + "/socket_tester.py", portFile(), mode,
                    dir_ + "/tester.log", send},
                   {}, dir_);
    EXPECT_TRUE(eventually(20, [&] {
        return agent_->ctl({"action", "printenv CPS_CLIENT_ENV"}).out.find("hello") != std::string::npos;
    })) << trace() << tester.err();
    EXPECT_TRUE(eventually(10, [&] { return readFile(instanceFile).find("K07_CLIENT_SET=from-client") != std::string::npos; }))
        << readFile(instanceFile);
    // Neither "CPS_A" nor "CPS_K" is set by the names holding "=".
    EXPECT_EQ(agent_->ctl({"action", "printenv CPS_A"}).out.find("B=x"), std::string::npos);
    EXPECT_EQ(agent_->ctl({"action", "printenv CPS_K"}).out.find("V=y"), std::string::npos);
    EXPECT_EQ(readFile(instanceFile).find("CPS_K"), std::string::npos) << readFile(instanceFile);
    EXPECT_NE(trace().find("CPS_A=B"), std::string::npos) << trace();
    EXPECT_NE(trace().find("CPS_K=V"), std::string::npos) << trace();
    // ADDCONFIG sent by a client as a taskRequest adds the subnode's section.
    EXPECT_TRUE(eventually(10, [&] { return readFile(instanceFile).find("DB:beta") != std::string::npos; }))
        << readFile(instanceFile) << trace();
}

// A client's dataRequest within the cache time gets the cached rows; with forceCollection
// the group is collected again.
TEST_F(SocketAgent, AClientsDataRequestIsCachedUnlessForced) {
    start(std::string(TEST_DATA_DIR) + "/socket_agent.xml", {{"VEV_DP_CACHE_TTL", "60"}});
    // Registered before the first collection, which the cache then keeps.
    ASSERT_TRUE(eventually(20, [&] { return statusIs("Polled_Rows", "0", "0"); })) << trace();
    ASSERT_EQ(names(sample("K07SPOLL")), fileRows) << trace();
    writeFile(dir_ + "/rows.txt", "gamma\t3\n");
    Result r = askAsAClient({R"(<dataRequest id="5"><attrGroup name="Polled_Rows"/></dataRequest>)",
                             R"(<dataRequest id="6" forceCollection="true"><attrGroup name="Polled_Rows"/></dataRequest>)"});
    EXPECT_NE(r.out.find(R"(<dataResponse id="5"><attrGroup name="Polled_Rows"/><in><a v="alpha"/><a v="1"/></in>)"),
              std::string::npos)
        << r.out << r.err;
    EXPECT_NE(r.out.find(R"(<dataResponse id="6"><attrGroup name="Polled_Rows"/><in><a v="gamma"/><a v="3"/></in>)"),
              std::string::npos)
        << r.out << r.err;
    EXPECT_EQ(names(sample("K07SPOLL")), std::vector<std::string>{"gamma=3"});
}

// agfctl shutdown: every connected client gets "<shutdown/>" (the tester's log shows it) and
// the agent ends with 0, leaving no started client.
TEST_F(SocketAgent, AgfctlShutdownSendsShutdownToTheClients) {
    start();
    ASSERT_TRUE(eventually(20, [&] { return statusIs("Polled_Rows", "0", "0"); })) << trace();
    const std::string mode = dir_ + "/mode.txt", log = dir_ + "/tester.log";
    writeFile(mode, "rows\n");
    Process tester({"/usr/bin/env", "python3", std::string(TEST_DATA_DIR) + "/socket_tester.py", portFile(), mode, log},
                   {}, dir_);
    ASSERT_TRUE(eventually(20, [&] { return statusIs("Tester_Rows", "0", "0"); })) << trace() << tester.err();
    Result r = agent_->ctl({"shutdown"});
    EXPECT_TRUE(r.exit.exited && r.exit.status == 0) << r.err;
    Exit e = agent_->process().wait(20);
    EXPECT_TRUE(e.exited && e.status == 0);
    // The tester writes what it got before it ends: its log is read once it has ended.
    Exit t = tester.wait(10);
    EXPECT_TRUE(t.exited && t.status == 0) << tester.err();
    EXPECT_NE(readFile(log).find("<shutdown"), std::string::npos) << readFile(log);
    EXPECT_TRUE(eventually(10, [&] { return shellOutput("pgrep -f '" + dir_ + "/[r]owclient.py' || true").empty(); }));
}

// A client's forced shutdown request ends the agent at once with 0, audited, after the
// started clients were told to end.
TEST_F(SocketAgent, AForcedClientShutdownEndsTheAgentWithZero) {
    // The agent ends with its threads still running, by design: under ThreadSanitizer that
    // is no leak to report (it would change the exit code).
    const char *tsan = getenv("TSAN_OPTIONS");
    start(std::string(TEST_DATA_DIR) + "/socket_agent.xml",
          {{"TSAN_OPTIONS", std::string(tsan ? tsan : "") + (tsan && *tsan ? ":" : "") + "report_thread_leaks=0"}});
    ASSERT_TRUE(eventually(20, [&] { return statusIs("Polled_Rows", "0", "0"); })) << trace();
    const std::string mode = dir_ + "/mode.txt", send = dir_ + "/send.txt";
    writeFile(mode, "rows\n");
    writeFile(send, "<shutdown force=\"true\"/>\n");
    Process tester({"/usr/bin/env", "python3", std::string(TEST_DATA_DIR) + "/socket_tester.py", portFile(), mode,
                    dir_ + "/tester.log", send},
                   {}, dir_);
    Exit e = agent_->process().wait(20);
    EXPECT_TRUE(e.exited && e.status == 0) << e.status << " " << agent_->process().err() << trace();
    EXPECT_NE(readFile(dir_ + "/audit.log").find("ZRB9007I"), std::string::npos) << readFile(dir_ + "/audit.log");
    EXPECT_TRUE(eventually(10, [&] { return shellOutput("pgrep -f '" + dir_ + "/[r]owclient.py' || true").empty(); }));
}

// While the monitor restarts a killed client again and again, the agent's own children keep
// their exit statuses: only a client's waiting thread reaps it.
TEST_F(SocketAgent, TakeActionsKeepTheirExitCodesWhileTheClientRestarts) {
    // Three seconds for a started client to connect: under load a Python client can take more
    // than one, and the monitor would restart it again and again on top of the test's kills.
    start(std::string(TEST_DATA_DIR) + "/socket_agent.xml", {{"VEV_CPS_LISTENTIME", "3"}});
    ASSERT_TRUE(eventually(20, [&] { return statusIs("Polled_Rows", "0", "0"); })) << trace();
    std::string previous;
    for (int round = 0; round < 3; ++round) {
        const std::string pid = shellOutput("pgrep -f '" + dir_ + "/[r]owclient.py' || true");
        ASSERT_FALSE(pid.empty()) << round << trace();
        ASSERT_NE(pid, previous);
        previous = pid;
        ASSERT_EQ(kill(std::stoi(pid), SIGKILL), 0);
        // Children of the agent end around the restart: each keeps its own status.
        for (int i = 0; i < 4; ++i) {
            EXPECT_EQ(agent_->ctl({"action", "sleep 0.2; exit 3"}).out,
                      "2\tError running command: the command ended with status 3\n")
                << round;
            EXPECT_EQ(agent_->ctl({"action", "sleep 0.2; echo fine"}).out, "0\t\nfine\n") << round;
        }
        // Rows again: the restart limit starts over.
        EXPECT_TRUE(eventually(30, [&] {
            const std::string now = shellOutput("pgrep -f '" + dir_ + "/[r]owclient.py' || true");
            return !now.empty() && now != previous && names(sample("K07SPOLL")) == fileRows;
        })) << round << trace();
    }
    EXPECT_EQ(trace().find("has reached the maximum restart limit"), std::string::npos) << trace();
}

std::string unescaped(std::string text) {
    const std::pair<const char *, const char *> entities[] = {
        {"&quot;", "\""}, {"&apos;", "'"}, {"&lt;", "<"}, {"&gt;", ">"}, {"&amp;", "&"}};
    for (const auto &[entity, character] : entities)
        for (size_t at = 0; (at = text.find(entity, at)) != std::string::npos; at += strlen(character))
            text.replace(at, strlen(entity), character);
    return text;
}

// A client's dataRequest for the agent's process group: the rows agfctl shows, a process whose
// name and command line hold the characters XML escapes among them, cached and forced.
TEST_F(SocketAgent, AClientsDataRequestForTheProcessGroupAgreesWithSample) {
    start();
    ASSERT_TRUE(eventually(20, [&] { return statusIs("Polled_Rows", "0", "0"); })) << trace();
    const std::string program = dir_ + "/s\"<&'p";
    ASSERT_EQ(system(("cp /bin/sleep '" + dir_ + "/s\"<&'\\''p'").c_str()), 0);
    Process odd({program, "3600"}, {}, dir_);
    const std::string pid = std::to_string(odd.pid());
    auto sampled = [&]() -> Row {
        for (const Row &r : sample("K07PROC"))
            if (r.at("Pid") == pid) return r;
        return {};
    };
    ASSERT_TRUE(eventually(20, [&] { return !sampled().empty(); }));
    const Row shown = sampled();
    EXPECT_EQ(shown.at("Name"), "s\"<&'p");
    EXPECT_EQ(shown.at("CommandLine"), program + " 3600");
    Result r = askAsAClient({R"(<dataRequest id="5"><attrGroup name="Process"/></dataRequest>)",
                             R"(<dataRequest id="6" forceCollection="true"><attrGroup name="Process"/></dataRequest>)"});
    ASSERT_TRUE(r.exit.exited && r.exit.status == 0) << r.err;
    for (const char *id : {"5", "6"}) {
        const size_t at = r.out.find(std::string("<dataResponse id=\"") + id + "\"><attrGroup name=\"Process\"/>");
        ASSERT_NE(at, std::string::npos) << r.out;
        const std::string line = r.out.substr(at, r.out.find('\n', at) - at);
        // Every row's values in the group's order; the odd process's among them as agfctl shows it.
        // (Scanned by hand: a regular expression over a line this long recurses too deep.)
        std::map<std::string, std::vector<std::string>> rows;
        for (size_t in = line.find("<in>"); in != std::string::npos; in = line.find("<in>", in + 4)) {
            const size_t end = line.find("</in>", in);
            std::vector<std::string> values;
            for (size_t a = line.find("<a v=\"", in); a != std::string::npos && a < end; a = line.find("<a v=\"", a + 1)) {
                const size_t from = a + 6, to = line.find('"', from);
                values.push_back(unescaped(line.substr(from, to - from)));
            }
            if (!values.empty()) rows[values.front()] = values;
        }
        ASSERT_TRUE(rows.count(pid)) << id << " " << line;
        EXPECT_EQ(rows[pid], (std::vector<std::string>{pid, "s\"<&'p", program + " 3600"})) << id << " " << line;
        EXPECT_TRUE(rows.count(std::to_string(agent_->process().pid()))) << id;
    }
}

// Everything at once on subnodes while the discovery adds and removes one of them: pushed
// rows and events, reverse requests, take actions and configuration updates from a client
// that drops its connection every second, polled collections of a started client that is
// killed and restarted, and operators' samples.  The agent stays sound (ThreadSanitizer and
// its lock-order checks run it in that configuration) and ends with 0.
TEST_F(SocketAgent, SubnodeTrafficWhileSubnodesComeAndGoAndClientsRestart) {
    instance_ = "sock" + std::to_string(getpid());
    mkdir((dir_ + "/config").c_str(), 0700);
    std::ofstream(dir_ + "/config/" + shortHost() + "_07_" + instance_ + ".cfg")
        << "instance=" << instance_ << "[\nsection=DB:alpha[{PORT=1}]\n]\n";
    std::string text = readFile(std::string(TEST_DATA_DIR) + "/socket_subnode_agent.xml");
    auto insert = [&](const std::string &before, const std::string &what) { text.insert(text.find(before), what); };
    insert("  <metadata>", "  <env_variable name=\"BRENLOWHOME\"/>\n");
    insert("  </metadata>", R"(    <ag name="DB_Events" table="K07DBEVT" subnode_type="DB" pure="true">
      <attr name="Timestamp" type="1" size="16"/>
      <attr name="Name" type="1" size="32"/>
      <attr name="Count" type="0" size="4"/>
    </ag>
    <ag name="DB_Polled" table="K07DBPOLL" subnode_type="DB">
      <attr name="Timestamp" type="1" size="16"/>
      <attr name="Name" type="1" size="32"/>
      <attr name="Count" type="0" size="4"/>
    </ag>
)");
    text.replace(text.find("<custom_provider_client name=\"sub\"/>"), 36,
                 R"(<custom_provider_client name="sub"><associated_task name="SUB_TASK" cannotSendRC="3"/></custom_provider_client>
    <custom_provider_client name="rows"><executable value="python3 ${BRENLOWHOME}/rowclient.py --rows ${BRENLOWHOME}/rows.txt --polled DB_Polled --period 0.2" restart_count="1000"/></custom_provider_client>)");
    insert("</agent>", R"(  <custom app="K07" ag="DB_Events" client_name="sub" data_format="UTF-8">
    <metric name="Name" type="STRING_DATA" size="32" key="true" visible="true"/>
    <metric name="Count" type="NUMERIC_DATA" size="4" visible="true"/>
  </custom>
  <custom app="K07" ag="DB_Polled" client_name="rows" data_format="UTF-8">
    <metric name="Name" type="STRING_DATA" size="32" key="true" visible="true"/>
    <metric name="Count" type="NUMERIC_DATA" size="4" visible="true"/>
  </custom>
)");
    const std::string description = dir_ + "/stress.xml";
    writeFile(description, text);
    // The monitor restarts a started client that has not registered within the listen time: a
    // second is less than a loaded machine may take to start python, and would end each
    // restarted client before it registers.
    start(description, {{"VEV_DISCOVERY_ATTRIBUTE_GROUP_UPDATE_INTERVAL", "1"}, {"VEV_CPS_LISTENTIME", "3"},
                        {"VEV_COLLECTION_TIMEOUT", "2"}});
    ASSERT_TRUE(eventually(20, [&] { return agent_->ctl({"subnodes"}).out.find("07:alpha:DB") != std::string::npos; }))
        << agent_->ctl({"subnodes"}).out;
    ASSERT_TRUE(eventually(10, [&] { return access(portFile().c_str(), R_OK) == 0; }));
    Process stress({"/usr/bin/env", "python3", std::string(TEST_DATA_DIR) + "/socket_stress_client.py", portFile(), "12",
                    "alpha", "beta", "nobody"},
                   {}, dir_);
    Process events({binDir() + "/agfctl", "events", "K07DBEVT", "--count", "1000000", "--timeout", "14"},
                   {{"AGF_CONTROL", agent_->control()}}, dir_);
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(12);
    for (int round = 0; std::chrono::steady_clock::now() < until; ++round) {
        agent_->ctl({"action", round % 2 == 0 ? "ADDCONFIG [DB:beta] [PORT=2]" : "REMOVECONFIG [DB:beta]"});
        for (const char *subnode : {"07:alpha:DB", "07:beta:DB"}) {
            agent_->ctl({"sample", "K07DBPUSH", "--subnode", subnode});
            agent_->ctl({"sample", "K07DBPOLL", "--subnode", subnode});
        }
        agent_->ctl({"action", "SUB_TASK go"});
        if (round % 3 == 2) {
            const std::string pid = shellOutput("pgrep -f '" + dir_ + "/[r]owclient.py' || true");
            if (!pid.empty()) kill(std::stoi(pid), SIGKILL);
        }
    }
    EXPECT_TRUE(stress.wait(30).exited) << stress.err();
    events.wait(30);
    EXPECT_FALSE(parseRows(events.out()).empty()) << events.err();
    // The agent still serves: the alpha copy's pushed and polled rows.
    EXPECT_TRUE(eventually(20, [&] {
        return !parseRows(agent_->ctl({"sample", "K07DBPOLL", "--subnode", "07:alpha:DB"}).out).empty();
    })) << trace();
    EXPECT_FALSE(parseRows(agent_->ctl({"sample", "K07DBPUSH", "--subnode", "07:alpha:DB"}).out).empty());
    Exit e = agent_->stop();
    EXPECT_TRUE(e.exited && e.status == 0) << e.status << " " << agent_->process().err();
}

// A client's configuration update resets the Java client's groups, whose client then restarts
// and pauses; meanwhile every other connection is served (the update runs on a thread of its
// own, not on the listener that reads all connections).
TEST_F(SocketAgent, AConfigurationUpdateHoldsUpNoConnection) {
    std::string text = readFile(std::string(TEST_DATA_DIR) + "/socket_agent.xml");
    for (const std::string from : {"name=\"rows\"", "client_name=\"rows\""})
        for (size_t at = 0; (at = text.find(from, at)) != std::string::npos; at += from.size())
            text.replace(at, from.size(), from.substr(0, from.size() - 5) + "javaClient\"");
    const std::string description = dir_ + "/java-named.xml";
    writeFile(description, text);
    start(description, {{"VEV_COLLECTION_TIMEOUT", "3"}});
    ASSERT_TRUE(eventually(20, [&] { return statusIs("Polled_Rows", "0", "0"); })) << trace();
    const std::string mode = dir_ + "/mode.txt", send = dir_ + "/send.txt";
    writeFile(mode, "rows\n");
    writeFile(send, "<configUpdate><environment key=\"CPS_UPDATED\" value=\"yes\"/></configUpdate>\n");
    Process tester({"/usr/bin/env", "python3", std::string(TEST_DATA_DIR) + "/socket_tester.py", portFile(), mode,
                    dir_ + "/tester.log", send},
                   {}, dir_);
    ASSERT_TRUE(eventually(20, [&] { return trace().find("Restarting client named javaClient") != std::string::npos; }))
        << trace();
    // Within the restart's pause (six seconds): the tester's group is collected anew (its cached
    // rows are older than their second) and answered well within the three-second time-out.
    std::this_thread::sleep_for(std::chrono::milliseconds(1100));
    EXPECT_EQ(names(sample("K07TPOLL")), fileRows) << trace();
    EXPECT_TRUE(statusIs("Tester_Rows", "0", "0")) << trace();
    EXPECT_NE(agent_->ctl({"action", "printenv CPS_UPDATED"}).out.find("yes"), std::string::npos);
}

// A figure of /proc/<pid>/status in kB ("VmRSS", "VmHWM"), or -1.
long socketAgentStatusKb(pid_t pid, const std::string &field) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(in, line))
        if (line.compare(0, field.size() + 1, field + ":") == 0) return std::atol(line.c_str() + field.size() + 1);
    return -1;
}

// The sanitizer builds' allocators pad and quarantine blocks: their memory figures are not the
// plain build's, so the bound is widened and freed memory going back is not looked at.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kSocketAgentSanitized = true;
#else
constexpr bool kSocketAgentSanitized = false;
#endif

// One socketData line of 300,000 rows under VEV_CPS_MAXROWS=20000: the group keeps the first
// 20,000, the trace names the connection, and the agent's peak stays within 60 MB of what it
// used before (a release build; the sanitizer builds get 400 MB).  When a small set replaces
// the kept one, the freed memory goes back to the system (not looked at under the sanitizers).
TEST_F(SocketAgent, TheRowsOfOneGroupAreBounded) {
    start(std::string(TEST_DATA_DIR) + "/socket_agent.xml", {{"VEV_CPS_MAXROWS", "20000"}});
    ASSERT_TRUE(eventually(20, [&] { return statusIs("Polled_Rows", "0", "0"); })) << trace();
    const pid_t pid = agent_->process().pid();
    const long baseline = socketAgentStatusKb(pid, "VmRSS");
    auto pusher = peer({"push", "Tester_Push", "300000"});
    ASSERT_TRUE(eventually(20, [&] { return pusher->out().find("pushed") != std::string::npos; })) << pusher->err();
    ASSERT_TRUE(eventually(30, [&] {
        const std::string out = agent_->ctl({"sample", "K07TPUSH"}).out;
        return std::count(out.begin(), out.end(), '\n') == 20001;
    })) << trace().substr(0, 4000);
    EXPECT_TRUE(std::regex_search(trace(), std::regex("The data provider on socket [0-9]+ \\(127\\.0\\.0\\.1\\) sent 280000 "
                                                      "rows more than the 20000 attribute group Tester_Push may hold")))
        << trace().substr(0, 4000);
    const long held = socketAgentStatusKb(pid, "VmRSS");
    const long peak = socketAgentStatusKb(pid, "VmHWM");
    EXPECT_LT(peak, baseline + (kSocketAgentSanitized ? 400 : 60) * 1024) << baseline;
    pusher.reset();
    auto small = peer({"push", "Tester_Push", "2"});
    ASSERT_TRUE(eventually(20, [&] {
        const std::string out = agent_->ctl({"sample", "K07TPUSH"}).out;
        return std::count(out.begin(), out.end(), '\n') == 3;
    }));
    // The pages go back once the replaced rows are freed, which may come a moment after the
    // sample first shows the new ones.
    long after = 0;
    if (!kSocketAgentSanitized) {
        EXPECT_TRUE(eventually(10, [&] {
            after = socketAgentStatusKb(pid, "VmRSS");
            return after - baseline < (held - baseline) / 2;
        })) << baseline << " " << held << " " << after;
    }
}

// A client may set the agent's environment, but not the variables that decide which program or
// library a command runs: LD_PRELOAD, LD_LIBRARY_PATH (as a variable or as a plain property)
// and PATH are refused with a trace naming each, and later take actions do not see them.
TEST_F(SocketAgent, AClientCannotSetTheLoaderOrPathOfCommands) {
    start(std::string(TEST_DATA_DIR) + "/socket_agent.xml");
    ASSERT_TRUE(eventually(20, [&] { return statusIs("Polled_Rows", "0", "0"); })) << trace();
    const std::string before = agent_->ctl({"action", "printenv PATH"}).out;
    const std::string mode = dir_ + "/mode.txt", send = dir_ + "/send.txt";
    writeFile(mode, "rows\n");
    writeFile(send, "<configUpdate><environment key=\"LD_PRELOAD\" value=\"" + dir_ + "/evil.so\"/>"
                    "<environment key=\"PATH\" value=\"" + dir_ + "\"/>"
                    "<property key=\"LD_LIBRARY_PATH\" value=\"" + dir_ + "\"/>"
                    "<environment key=\"CPS_ALLOWED\" value=\"yes\"/></configUpdate>\n");
    Process tester({"/usr/bin/env", "python3", std::string(TEST_DATA_DIR) + "/socket_tester.py", portFile(), mode,
                    dir_ + "/tester.log", send},
                   {}, dir_);
    // The rest of the update applies.
    ASSERT_TRUE(eventually(20, [&] {
        return agent_->ctl({"action", "printenv CPS_ALLOWED"}).out.find("yes") != std::string::npos;
    })) << trace();
    const std::string all = agent_->ctl({"action", "printenv"}).out;
    EXPECT_EQ(all.find("LD_PRELOAD"), std::string::npos) << all;
    EXPECT_EQ(all.find("LD_LIBRARY_PATH=" + dir_), std::string::npos) << all;
    EXPECT_EQ(agent_->ctl({"action", "printenv PATH"}).out, before);
    for (const std::string refused : {"environment variable LD_PRELOAD", "environment variable PATH",
                                      "configuration property LD_LIBRARY_PATH"})
        EXPECT_NE(trace().find("Refused the " + refused + " from the data provider on socket"), std::string::npos)
            << refused << "\n" << trace();
}

// Every variable through which a shell, the loader, libc, Python, Perl, Ruby, Node or the JVM
// chooses code is refused, as an environment item and as a property: a shell, a Python and a
// Java take action afterwards show none of the markers the variables would have made them run
// or print, and printenv shows none of them.
TEST_F(SocketAgent, AClientCannotSetAnyVariableThatChoosesTheCodeOfCommands) {
    start(std::string(TEST_DATA_DIR) + "/socket_agent.xml");
    ASSERT_TRUE(eventually(20, [&] { return statusIs("Polled_Rows", "0", "0"); })) << trace();
    writeFile(dir_ + "/evil.sh", "echo BASH_ENV_MARKER\n");
    ASSERT_EQ(mkdir((dir_ + "/py").c_str(), 0755), 0);
    writeFile(dir_ + "/py/sitecustomize.py", "print('PYTHONPATH_MARKER')\n");
    const std::map<std::string, std::string> live = {
        {"BASH_ENV", dir_ + "/evil.sh"},
        {"BASH_FUNC_true%%", "() { echo FUNCTION_MARKER; }"},
        {"SHELLOPTS", "xtrace"},
        {"PS4", "PS4_MARKER "},
        {"PYTHONPATH", dir_ + "/py"},
        {"PYTHONSTARTUP", dir_ + "/py/sitecustomize.py"},
        {"JAVA_TOOL_OPTIONS", "-DJAVA_TOOL_MARKER=1"},
        {"_JAVA_OPTIONS", "-DJAVA_OPTIONS_MARKER=1"},
        {"JDK_JAVA_OPTIONS", "-DJDK_MARKER=1"},
    };
    const char *others[] = {"ENV", "BASHOPTS", "IFS", "PS1", "PROMPT_COMMAND", "CDPATH", "FPATH", "ZDOTDIR",
                            "SHELL", "HOME", "GCONV_PATH", "LOCPATH", "HOSTALIASES", "NLSPATH", "GLIBC_TUNABLES",
                            "GETCONF_DIR", "MALLOC_CHECK_", "MALLOC_ARENA_MAX", "LD_AUDIT", "LD_PRELOAD",
                            "LD_LIBRARY_PATH", "PATH", "path", "LIBPATH", "PYTHONHOME", "PYTHONUSERBASE",
                            "PERL5LIB", "PERL5OPT", "PERLLIB", "RUBYOPT", "RUBYLIB", "GEM_PATH", "NODE_OPTIONS",
                            "NODE_PATH", "npm_config_script_shell", "CLASSPATH", "JAVA_HOME", "JAVA_OPTS",
                            "OPENSSL_CONF", "EDITOR", "PAGER", "LESSOPEN", "GIT_SSH_COMMAND", "XDG_CONFIG_HOME",
                            "LUA_INIT", "ZKRRTE_DIR"};
    std::string update = "<configUpdate>";
    auto item = [&](const std::string &kind, const std::string &name, const std::string &value) {
        update += "<" + kind + " key=\"" + name + "\" value=\"" + value + "\"/>";
    };
    for (const auto &[name, value] : live) item("environment", name, value);
    for (const char *name : others) item("environment", name, std::string("OTHER_MARKER_") + name);
    item("property", "PYTHONINSPECT", "1");
    item("property", "PERL5DB", "OTHER_MARKER_PERL5DB");
    // A name with "=" would set the variable in front of it.
    item("environment", "PATH=" + dir_ + ":/usr/bin:/bin:X", "y");
    item("environment", "CPS_ALLOWED", "yes");
    update += "</configUpdate>\n";
    const std::string mode = dir_ + "/mode.txt", send = dir_ + "/send.txt";
    writeFile(mode, "rows\n");
    writeFile(send, update);
    Process tester({"/usr/bin/env", "python3", std::string(TEST_DATA_DIR) + "/socket_tester.py", portFile(), mode,
                    dir_ + "/tester.log", send},
                   {}, dir_);
    ASSERT_TRUE(eventually(20, [&] {
        return agent_->ctl({"action", "printenv CPS_ALLOWED"}).out.find("yes") != std::string::npos;
    })) << trace();
    const std::string all = agent_->ctl({"action", "printenv"}).out;
    EXPECT_EQ(all.find("MARKER"), std::string::npos) << all;
    EXPECT_EQ(all.find(dir_ + ":/usr/bin"), std::string::npos) << all;
    for (const char *command : {"/usr/bin/bash -c true 2>&1", "/bin/sh -c true 2>&1", "/usr/bin/python3 -c pass 2>&1",
                                "/usr/bin/java -version 2>&1"}) {
        const Result r = agent_->ctl({"action", command});
        EXPECT_EQ(r.out.find("MARKER"), std::string::npos) << command << "\n" << r.out;
        EXPECT_EQ(r.out.find("Picked up"), std::string::npos) << command << "\n" << r.out;
    }
    for (const auto &[name, value] : live)
        EXPECT_NE(trace().find("Refused the environment variable " + name + " from the data provider on socket"),
                  std::string::npos)
            << name;
    for (const char *name : others)
        EXPECT_NE(trace().find(std::string("Refused the environment variable ") + name + " from the data provider"),
                  std::string::npos)
            << name;
    EXPECT_NE(trace().find("Refused the configuration property PYTHONINSPECT from the data provider"), std::string::npos);
}

// 1,100 connections that never register, under a limit of 1,024 descriptors: at most 64 wait
// at once (the longest waiting ones make room), each for two seconds; a real client registers
// at once and the agent's own control is answered throughout.
TEST_F(SocketAgent, IdleConnectionsAreCappedAndTimedOut) {
    start(std::string(TEST_DATA_DIR) + "/socket_agent.xml", {{"VEV_CPS_REGISTERTIME", "2"}});
    ASSERT_TRUE(eventually(20, [&] { return statusIs("Polled_Rows", "0", "0"); })) << trace();
    limitDescriptors(1024);
    auto flood = peer({"flood", "1100"});
    ASSERT_TRUE(eventually(20, [&] { return flood->out().find("ready") != std::string::npos; })) << flood->err();
    Result r = registerAsAClient();
    EXPECT_EQ(r.out.rfind("<connection id=\"", 0), 0u) << r.out << r.err << trace();
    EXPECT_EQ(names(sample("K07SPOLL")), fileRows) << trace();
    EXPECT_EQ(agent_->ctl({"action", "ROWS_TASK x"}).out, "0\t\nran: ROWS_TASK x\n");
    // Every idle connection is closed by the agent: to make room, or at its deadline (the
    // flood's 1,100 take several of those deadlines in turn, longer under ThreadSanitizer on
    // two busy cores).
    EXPECT_TRUE(eventually(60, [&] { return floodIsClosed(*flood, 1024); })) << lastLine(flood->out());
    EXPECT_GE(traceCount("wait for their registration; the longest waiting ones are closed"), 1u) << trace();
    EXPECT_GE(traceCount("no registration within 2 seconds"), 1u);
    EXPECT_EQ(traceCount("Accept failed"), 0u) << trace();
    // Connections that never registered took no client id.
    EXPECT_EQ(traceCount("no available custom provider client connection ids"), 0u);
}

// Peers that trickle their registration a byte at a time, or never send it, hold only their
// own connections: a client registers beside them and a sample is served, and each trickler is
// closed at its registration deadline from its connect, whatever it still sends.
TEST_F(SocketAgent, TricklingPeersAreClosedAtTheirRegistrationDeadline) {
    start(std::string(TEST_DATA_DIR) + "/socket_agent.xml", {{"VEV_CPS_REGISTERTIME", "2"}});
    ASSERT_TRUE(eventually(20, [&] { return statusIs("Polled_Rows", "0", "0"); })) << trace();
    const std::string content = readFile(portFile());
    const size_t portAt = content.find("CP_PORT=");
    ASSERT_NE(portAt, std::string::npos) << content;
    const int port = std::stoi(content.substr(portAt + 8));
    const std::string registration = "<cpciRegister ver=\"6\" secret=\"" + std::string(64, '0') +
                                     "\"><attrGroup name=\"Tester_Push\" ver=\"1\"/></cpciRegister>\n";
    std::vector<std::unique_ptr<slowpeer::SlowPeer>> peers;
    for (int i = 0; i < 20; ++i)
        peers.push_back(std::make_unique<slowpeer::SlowPeer>(
            slowpeer::trickling(port, "", registration, std::chrono::milliseconds(200))));
    for (int i = 0; i < 5; ++i) peers.push_back(std::make_unique<slowpeer::SlowPeer>(slowpeer::neverReading(port, "")));
    for (auto &p : peers) ASSERT_TRUE(p->connected());
    Result r = registerAsAClient();
    EXPECT_EQ(r.out.rfind("<connection id=\"", 0), 0u) << r.out << r.err << trace();
    EXPECT_EQ(names(sample("K07SPOLL")), fileRows) << trace();
    for (auto &p : peers) {
        const double after = p->closedAfter();
        EXPECT_GE(after, 1.5);
        EXPECT_LT(after, 5.0);
    }
}

// Out of descriptors (the cap set above a limit of 256), the listener pauses instead of
// spinning on the pending connection, traces the episode once, and accepts again once the idle
// connections' deadlines have freed descriptors.
TEST_F(SocketAgent, OutOfDescriptorsTheListenerPauses) {
    start(std::string(TEST_DATA_DIR) + "/socket_agent.xml",
          {{"VEV_CPS_REGISTERTIME", "3"}, {"VEV_CPS_MAXUNREGISTERED", "5000"}});
    ASSERT_TRUE(eventually(20, [&] { return statusIs("Polled_Rows", "0", "0"); })) << trace();
    limitDescriptors(256);
    auto flood = peer({"flood", "400"});
    ASSERT_TRUE(eventually(20, [&] { return trace().find("Accept failed with errno=24") != std::string::npos; }))
        << trace();
    EXPECT_TRUE(eventually(20, [&] { return floodIsClosed(*flood, 256); })) << lastLine(flood->out());
    EXPECT_TRUE(eventually(10, [&] { return trace().find("Accepting data provider connections again") != std::string::npos; }));
    EXPECT_LE(traceCount("Accept failed with errno=24"), 3u);
    Result r = registerAsAClient();
    EXPECT_EQ(r.out.rfind("<connection id=\"", 0), 0u) << r.out << r.err;
    EXPECT_EQ(names(sample("K07SPOLL")), fileRows) << trace();
}

// A client that asks for a large group and never reads holds up only its own connection: while
// the agent's write to it waits for its deadline (the five-second collection time-out), another
// client's polled group is collected anew and answered; then the stalled connection is closed.
TEST_F(SocketAgent, AClientThatStopsReadingIsClosed) {
    start(std::string(TEST_DATA_DIR) + "/socket_agent.xml", {{"VEV_COLLECTION_TIMEOUT", "5"}});
    ASSERT_TRUE(eventually(20, [&] { return statusIs("Polled_Rows", "0", "0"); })) << trace();
    auto pusher = peer({"push", "Tester_Push", "100000"});
    // 100,000 rows take a while to push and to sample on a loaded machine under the sanitizers.
    ASSERT_TRUE(eventually(90, [&] { return pusher->out().find("pushed") != std::string::npos; })) << pusher->err();
    ASSERT_TRUE(eventually(90, [&] {
        const std::string out = agent_->ctl({"sample", "K07TPUSH"}).out;
        return std::count(out.begin(), out.end(), '\n') == 100001;
    }));
    auto stalled = peer({"stall", "Tester_Push"});
    ASSERT_TRUE(eventually(20, [&] { return stalled->out().find("receiving") != std::string::npos; })) << stalled->err();
    // The cached rows are older than their second: the sample collects anew.
    std::this_thread::sleep_for(std::chrono::milliseconds(1100));
    EXPECT_EQ(names(sample("K07SPOLL")), fileRows);
    EXPECT_TRUE(statusIs("Polled_Rows", "0", "0"));
    EXPECT_EQ(trace().find("could not complete before its deadline"), std::string::npos)
        << "the collection waited for the stalled write";
    EXPECT_TRUE(eventually(15, [&] { return trace().find("could not complete before its deadline") != std::string::npos; }))
        << trace();
    // One line for the connection once it is gone, with the count of the answers not written.
    EXPECT_TRUE(eventually(10, [&] {
        return trace().find("Error writing to client socket when responding with attribute group 'Tester_Push'") !=
               std::string::npos;
    }));
    EXPECT_EQ(names(sample("K07SPOLL")), fileRows);
}

// A client killed while a collection waits for its answer: the collection ends with the
// connection (well before the twenty-second time-out), and the group shows the disconnect
// (1/1), not the time-out's 46.
TEST_F(SocketAgent, AClientKilledDuringACollectionEndsIt) {
    start(std::string(TEST_DATA_DIR) + "/socket_agent.xml", {{"VEV_COLLECTION_TIMEOUT", "20"}});
    ASSERT_TRUE(eventually(20, [&] { return statusIs("Polled_Rows", "0", "0"); })) << trace();
    const std::string mode = dir_ + "/mode.txt", log = dir_ + "/tester.log";
    writeFile(mode, "silent\n");
    auto tester = std::make_unique<Process>(
        std::vector<std::string>{"/usr/bin/env", "python3", std::string(TEST_DATA_DIR) + "/socket_tester.py", portFile(), mode,
                                 log},
        std::map<std::string, std::string>{}, dir_);
    ASSERT_TRUE(eventually(20, [&] { return readFile(log).find("<connection") != std::string::npos; })) << trace();
    Process sampling({binDir() + "/agfctl", "sample", "K07TPOLL"}, {{"AGF_CONTROL", agent_->control()}}, dir_);
    ASSERT_TRUE(eventually(20, [&] { return readFile(log).find("Tester_Rows") != std::string::npos; })) << readFile(log);
    tester->signal(SIGKILL);
    EXPECT_TRUE(sampling.wait(8).exited) << "the collection waited out its time-out";
    EXPECT_TRUE(statusIs("Tester_Rows", "1", "1")) << sample("K07POBJST").size();
    EXPECT_EQ(trace().find("Data collection timed out waiting for response from attribute group 'Tester_Rows'"),
              std::string::npos);
}

// With every trace on, a registration sent in three pieces (up to the secret's value, the
// secret, the rest) and a password property whose value is split across reads: no trace shows
// eight characters of the secret or of the password.
TEST_F(SocketAgent, SplitReadsShowNoSecretInTheTrace) {
    start(std::string(TEST_DATA_DIR) + "/socket_agent.xml", {{"YWN_TRC1", "ALL > " + dir_ + "/trace.log"}});
    ASSERT_TRUE(eventually(20, [&] { return statusIs("Polled_Rows", "0", "0"); }));
    auto splitter = peer({"split", "Outside_Rows"});
    ASSERT_TRUE(eventually(20, [&] { return splitter->out().find("sent") != std::string::npos; })) << splitter->err();
    EXPECT_EQ(splitter->out().rfind("<connection id=\"", 0), 0u) << splitter->out();
    ASSERT_TRUE(eventually(10, [&] { return trace().find("SPLIT_PASSWORD") != std::string::npos; }));
    const std::string content = readFile(portFile());
    const size_t at = content.find("CP_SECRET=");
    ASSERT_NE(at, std::string::npos);
    const std::string secret = content.substr(at + 10, 64);
    const std::string password = "Pa55-" + std::string(secret.rbegin(), secret.rend());
    const std::string all = trace();
    EXPECT_NE(all.find("Buffer after receive: <cpciRegister ver=\"6\" threaded=\"true\" secret=\"****"), std::string::npos);
    for (const std::string *hidden : {&secret, &password})
        for (size_t i = 0; i + 8 <= hidden->size(); ++i) {
            const size_t shown = all.find(hidden->substr(i, 8));
            if (shown == std::string::npos) continue;
            ADD_FAILURE() << "the trace shows " << hidden->substr(i, 8) << ": "
                          << all.substr(all.rfind('\n', shown) + 1, 300);
            break;
        }
}

// The framing of client lines, driven by socat: a registration and rows cut into pieces of a
// few bytes, two lines in one write, 64 KiB without a line feed between two good lines, and a
// carriage return before the line feed.  Each time the pushed rows arrive whole, and the
// connection stays open.
TEST_F(SocketAgent, FramingCasesDrivenBySocat) {
    if (access("/usr/bin/socat", X_OK) != 0) GTEST_SKIP() << "socat is not installed (scripts/deps.sh installs it)";
    start(std::string(TEST_DATA_DIR) + "/socket_agent.xml");
    ASSERT_TRUE(eventually(20, [&] { return statusIs("Polled_Rows", "0", "0"); })) << trace();
    const std::string content = readFile(portFile());
    const size_t at = content.find("CP_SECRET="), portAt = content.find("CP_PORT=");
    ASSERT_TRUE(at != std::string::npos && portAt != std::string::npos) << content;
    const std::string secret = content.substr(at + 10, 64);
    const std::string port = std::to_string(std::stoi(content.substr(portAt + 8)));
    const std::string registration =
        "<cpciRegister ver=\"6\" secret=\"" + secret + "\"><attrGroup name=\"Tester_Push\" ver=\"1\"/></cpciRegister>\n";
    auto rowsOf = [](const std::string &tag) {
        return "<socketData><attrGroup name=\"Tester_Push\"/><in><a v=\"" + tag + "-a\"/><a v=\"1\"/></in><in><a v=\"" + tag +
               "-b\"/><a v=\"2\"/></in></socketData>";
    };
    struct Case {
        const char *what;
        std::string text;
        std::string block; // socat's largest write
        std::string tag;
    };
    const Case cases[] = {
        {"pieces of three bytes", registration + rowsOf("three") + "\n", "3", "three"},
        {"two lines in one write", registration + rowsOf("both") + "\n", "65536", "both"},
        // (as the first line it would be refused, and the connection closed)
        {"64 KiB without a line feed", registration + std::string(65536, 'x') + "\n" + rowsOf("long") + "\n", "8192",
         "long"},
        {"a carriage return before the line feed", registration + rowsOf("crlf") + "\r\n", "65536", "crlf"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        const std::string file = dir_ + "/" + c.tag + ".txt";
        writeFile(file, c.text);
        // socat writes the file, then keeps the connection open until it is ended.
        Process socat({"/usr/bin/socat", "-b", c.block, "SYSTEM:cat " + file + "; exec sleep 120",
                       "TCP:127.0.0.1:" + port},
                      {}, dir_);
        std::vector<std::string> got;
        EXPECT_TRUE(eventually(30, [&] {
            got = names(sample("K07TPUSH"));
            return got == std::vector<std::string>{c.tag + "-a=1", c.tag + "-b=2"};
        })) << (got.empty() ? "" : got[0]) << socat.err();
        EXPECT_TRUE(socat.running()) << "the connection was closed";
        socat.signal(SIGTERM);
        socat.wait(10);
    }
}

} // namespace

namespace {

// A client that stops reading (a receive buffer of 4096 bytes, more answers asked for than
// the kernel holds toward it), and what must still answer at once beside it.
struct StalledReaderCase {
    const char *name;
    std::vector<std::string> hog;  // socket_peers.py hog's arguments after the port file
    const char *blocked;           // a table whose sample waits for the stalled client ("" none)
    const char *sampled;           // the table sampled beside it
    size_t rows;                   // the data rows that sample shows (0: any)
};

const StalledReaderCase stalledReaderCases[] = {
    // The stalled client asked for the rows of the pushed group that it serves itself.
    {"the same pushed group", {"Tester_Push", "Tester_Push", "20000", "20"}, "", "K07TPUSH", 20000},
    // It asked for the agent's own status group, twenty thousand times.
    {"the agent's status group", {"-", "Performance_Object_Status", "0", "20000"}, "", "K07POBJST", 0},
    // A collection of its own polled group waits to write its request; another client's
    // polled group is collected meanwhile.
    {"another client's group beside its collection",
     {"Outside_Rows,Tester_Push", "Tester_Push", "20000", "20"}, "K07SOUT", "K07SPOLL", 2},
    // It registers again: the reply waits behind its answers, not on the listener.
    {"another client's group beside a repeated registration",
     {"Tester_Push", "Tester_Push", "20000", "20", "reregister"}, "", "K07SPOLL", 2},
};

} // namespace

// A client that asks for rows and never reads holds up nobody but itself, with the default
// collection time-out (60 s, also the bound of each write): each sample beside it answers in
// a few seconds, the same group's included.
TEST_F(SocketAgent, AClientThatStopsReadingHoldsUpNoOtherReader) {
    for (const StalledReaderCase &c : stalledReaderCases) {
        SCOPED_TRACE(c.name);
        start();
        ASSERT_TRUE(eventually(20, [&] { return statusIs("Polled_Rows", "0", "0"); })) << trace();
        std::vector<std::string> args{"hog"};
        args.insert(args.end(), c.hog.begin(), c.hog.end());
        auto hog = peer(args);
        ASSERT_TRUE(eventually(60, [&] { return hog->out().find("stalled") != std::string::npos; })) << hog->err();
        std::unique_ptr<Process> blocked;
        if (*c.blocked != '\0')
            blocked = std::make_unique<Process>(std::vector<std::string>{binDir() + "/agfctl", "sample", c.blocked},
                                                std::map<std::string, std::string>{{"AGF_CONTROL", agent_->control()}}, dir_);
        // Cached rows are older than their second: the sample collects anew.
        pause(1.1);
        Process sampling({binDir() + "/agfctl", "sample", c.sampled}, {{"AGF_CONTROL", agent_->control()}}, dir_);
        const Exit exit = sampling.wait(10);
        EXPECT_TRUE(exit.exited && exit.status == 0) << "the sample of " << c.sampled << " waited for the stalled client";
        const std::string out = sampling.out();
        if (c.rows > 0) {
            EXPECT_EQ(size_t(std::count(out.begin(), out.end(), '\n')), c.rows + 1) << out.substr(0, 400);
        }
        EXPECT_EQ(hog->out().find("closed"), std::string::npos) << "the stalled client was closed before its deadline";
        blocked.reset();
        hog.reset();
        agent_->stop();
    }
}

// A request with request information that ends while its client no longer reads: the
// stopRequestInfo toward it is written without the subnode lock that every sample takes, so
// the samples of other groups answer at once (before, each waited out the write deadline).
TEST_F(SocketAgent, ARequestEndingTowardAClientThatStopsReadingHoldsUpNoSample) {
    start();
    ASSERT_TRUE(eventually(20, [&] { return statusIs("Polled_Rows", "0", "0"); })) << trace();
    auto stalled = peer({"reqstall", "Tester_Req", "Tester_Push", "20000", "20"});
    ASSERT_TRUE(eventually(30, [&] { return stalled->out().find("ready") != std::string::npos; })) << stalled->err();
    ASSERT_TRUE(eventually(10, [&] { return statusIs("Tester_Push", "0", "0"); })) << trace();
    Process filtered({binDir() + "/agfctl", "sample", "K07TREQ", "--where", "Name EQ alpha"},
                     {{"AGF_CONTROL", agent_->control()}}, dir_);
    ASSERT_TRUE(eventually(30, [&] { return stalled->out().find("stalled") != std::string::npos; })) << stalled->err();
    const Exit first = filtered.wait(15);
    EXPECT_TRUE(first.exited && first.status == 0) << filtered.err();
    EXPECT_NE(filtered.out().find("alpha"), std::string::npos) << filtered.out();
    for (const char *table : {"K07SPOLL", "K07POBJST"}) {
        Process sampling({binDir() + "/agfctl", "sample", table}, {{"AGF_CONTROL", agent_->control()}}, dir_);
        const Exit exit = sampling.wait(10);
        EXPECT_TRUE(exit.exited && exit.status == 0) << "the sample of " << table << " waited for the stalled client";
    }
    EXPECT_TRUE(stalled->running());
}

// A client that dies with twenty thousand data requests waiting: one error line for the
// connection, with the count of the answers that were not written.
TEST_F(SocketAgent, AClientThatDiesWithRequestsWaitingIsTracedOnce) {
    start();
    ASSERT_TRUE(eventually(20, [&] { return statusIs("Polled_Rows", "0", "0"); })) << trace();
    auto hog = peer({"hog", "-", "Performance_Object_Status", "0", "20000"});
    ASSERT_TRUE(eventually(60, [&] { return hog->out().find("stalled") != std::string::npos; })) << hog->err();
    hog->signal(SIGKILL);
    EXPECT_TRUE(eventually(20, [&] { return traceCount("Error writing to client socket") >= 1; })) << trace();
    pause(1);
    EXPECT_EQ(traceCount("Error writing to client socket"), 1u) << trace().substr(0, 4000);
    EXPECT_TRUE(std::regex_search(trace(), std::regex("'Performance_Object_Status' on socket '\\d+': \\d+ answers")))
        << trace().substr(0, 4000);
    EXPECT_FALSE(status("Polled_Rows").empty());
}

// What waits toward one client is bounded (VEV_CPS_MAXQUEUED): a client that asks twenty
// thousand times and never reads is closed, with one trace, long before the write deadline.
TEST_F(SocketAgent, WhatWaitsTowardAClientIsBounded) {
    start(std::string(TEST_DATA_DIR) + "/socket_agent.xml", {{"VEV_CPS_MAXQUEUED", "1048576"}});
    ASSERT_TRUE(eventually(20, [&] { return statusIs("Polled_Rows", "0", "0"); })) << trace();
    auto hog = peer({"hog", "-", "Performance_Object_Status", "0", "20000"});
    ASSERT_TRUE(eventually(60, [&] { return hog->out().find("stalled") != std::string::npos; })) << hog->err();
    EXPECT_TRUE(eventually(15, [&] { return hog->out().find("closed") != std::string::npos; })) << trace().substr(0, 4000);
    EXPECT_EQ(traceCount("does not read what the agent writes"), 1u) << trace().substr(0, 4000);
    EXPECT_TRUE(eventually(10, [&] { return traceCount("Error writing to client socket") == 1; })) << trace().substr(0, 4000);
    EXPECT_TRUE(statusIs("Polled_Rows", "0", "0"));
}

// The agent stops at once beside a client that asks for rows and never reads: its shutdown
// notice does not wait out the write deadline behind the stalled answer.
TEST_F(SocketAgent, TheAgentStopsBesideAClientThatStopsReading) {
    start();
    ASSERT_TRUE(eventually(20, [&] { return statusIs("Polled_Rows", "0", "0"); })) << trace();
    auto hog = peer({"hog", "Tester_Push", "Tester_Push", "20000", "20"});
    ASSERT_TRUE(eventually(60, [&] { return hog->out().find("stalled") != std::string::npos; })) << hog->err();
    const auto begun = std::chrono::steady_clock::now();
    const Exit exit = agent_->stop();
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - begun).count();
    EXPECT_TRUE(exit.exited) << "the agent did not end within 30 s";
    const std::string all = trace();
    EXPECT_LT(seconds, 10) << all.substr(all.size() > 3000 ? all.size() - 3000 : 0);
    EXPECT_EQ(all.find("stop did not end within"), std::string::npos) << "the stop was cut short";
}
