// The Java client (build/lib/javaClient.jar) started by a running agent as "javaClient": its
// http, jdbc, jmx, regento_jms and regento_rest groups against peers the tests start on
// loopback (lighttpd, SQLite files, a second JVM, a REST fixture, an ActiveMQ broker), its
// take actions through agfctl, bad settings, restarts and run-time updates.
#include "process_helper.h"
#include "slow_peer.h"
#include "test_ports.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <memory>
#include <regex>
#include <set>
#include <sstream>
#include <thread>
#include <string>
#include <vector>

using namespace e2e;

namespace {

std::string jar() { return libDir() + "/javaClient.jar"; }

size_t count(const std::string &text, const std::string &what) {
    size_t n = 0;
    for (size_t at = 0; (at = text.find(what, at)) != std::string::npos; at += what.size()) ++n;
    return n;
}

class JavaAgent : public ::testing::Test {
protected:
    void SetUp() override {
        if (access(jar().c_str(), R_OK) != 0) GTEST_SKIP() << "the Java client is not built";
        dir_ = makeTempDir("java-agent");
        ASSERT_EQ(
            system(("cp " + sourceDir() + "/examples/socketclient/rowclient.py " + dir_ + "/rowclient.py").c_str()), 0);
        writeFile(dir_ + "/rows.txt", "side\t1\n");
        instance_ = "java" + std::to_string(getpid());
    }
    void TearDown() override {
        if (agent_ && agent_->process().running()) agent_->stop();
        peers_.clear();
    }

    void start(std::map<std::string, std::string> extra, const std::string &description = "") {
        extra.insert({"TMP", dir_});
        extra.insert({"VEV_DP_CACHE_TTL", "1"});
        extra.insert({"AUDIT_LOG_FILE", dir_ + "/audit.log"});
        extra.insert({"JC_CLASSPATH", "/usr/share/java/sqlite-jdbc.jar"});
        agent_ = std::make_unique<TestAgent>(
            dir_, instance_, description.empty() ? std::string(TEST_DATA_DIR) + "/java_agent.xml" : description, extra);
        ASSERT_TRUE(agentAnswers(agent_->control(), 30)) << agent_->process().err();
    }
    Process &peer(const std::vector<std::string> &argv) {
        peers_.push_back(std::make_unique<Process>(argv, std::map<std::string, std::string>{}, dir_));
        return *peers_.back();
    }

    std::vector<Row> sample(const std::string &table) { return parseRows(agent_->ctl({"sample", table}).out); }
    std::string code(const std::string &group) {
        for (const Row &r : sample("K07POBJST"))
            if (r.at("ATTRGRP") == group) return r.at("OBJSTTS") + "/" + r.at("ERRCODE");
        return "";
    }
    // Samples the table until the group's status is state/code.
    bool codeBecomes(const std::string &table, const std::string &group, const std::string &expected) {
        return eventually(30, [&] {
            sample(table);
            return code(group) == expected;
        });
    }
    static std::vector<std::string> cells(const std::vector<Row> &rows, const std::vector<std::string> &columns) {
        std::vector<std::string> out;
        for (const Row &r : rows) {
            std::string line;
            for (const std::string &c : columns) line += (line.empty() ? "" : "|") + (r.count(c) ? r.at(c) : "?");
            out.push_back(line);
        }
        return out;
    }
    std::string action(const std::string &command) { return agent_->ctl({"action", command}, 60).out; }
    std::string trace() const { return readFile(dir_ + "/trace.log"); }
    std::string clientTrace() { return agent_->process().err(); }
    std::string portFile() const { return dir_ + "/k07_" + instance_ + "_cps.properties"; }
    // The agent's Java client's pid, once a single one runs (a client ended for a restart may
    // still be on its way out beside the new one); empty when none does.
    std::string javaPid() {
        std::string pids;
        eventually(30, [&] {
            pids = shellOutput("pgrep -f '^java -jar " + libDir() + "/[j]avaClient.jar' -P " +
                               std::to_string(agent_->process().pid()) + " || true");
            return std::count(pids.begin(), pids.end(), '\n') <= 1;
        });
        while (!pids.empty() && pids.back() == '\n') pids.pop_back();
        return pids;
    }

    std::string dir_, instance_;
    std::unique_ptr<TestAgent> agent_;
    std::vector<std::unique_ptr<Process>> peers_;
};

// lighttpd with files, a 404 and a redirect; SQLite; the REST fixture; and every bad setting
// in groups of their own while the others go on.
TEST_F(JavaAgent, HttpJdbcAndRestGroupsTheirTasksAndBadSettings) {
    // lighttpd on a free loopback port.
    const int webPort = testports::freePort();
    ASSERT_EQ(system(("mkdir -p " + dir_ + "/www").c_str()), 0);
    writeFile(dir_ + "/www/index.html", "<html>index</html>\n");
    writeFile(dir_ + "/www/second.html", std::string(1000, 'x'));
    writeFile(dir_ + "/lighttpd.conf", "server.document-root = \"" + dir_ +
                                           "/www\"\nserver.port = " + std::to_string(webPort) +
                                           "\nserver.bind = \"127.0.0.1\"\n"
                                           "server.errorlog = \"" +
                                           dir_ +
                                           "/lighttpd.log\"\n"
                                           "server.modules = (\"mod_redirect\")\n"
                                           "url.redirect = (\"^/old$\" => \"/index.html\")\n"
                                           "mimetype.assign = (\".html\" => \"text/html\")\n");
    Process &web = peer({"/usr/sbin/lighttpd", "-D", "-f", dir_ + "/lighttpd.conf"});
    const std::string base = "http://127.0.0.1:" + std::to_string(webPort);
    ASSERT_TRUE(eventually(20, [&] {
        return shellOutput("curl -s " + base + "/index.html") == "<html>index</html>\n";
    })) << readFile(dir_ + "/lighttpd.log");
    // The REST fixture.
    Process &rest = peer({"/usr/bin/env", "python3", std::string(TEST_DATA_DIR) + "/rest_fixture.py",
                          dir_ + "/rest.port", dir_ + "/rest.log"});
    ASSERT_TRUE(eventually(20, [&] { return access((dir_ + "/rest.port").c_str(), R_OK) == 0; })) << rest.err();
    const std::string restBase = "http://127.0.0.1:" + std::to_string(std::stoi(readFile(dir_ + "/rest.port")));
    // SQLite.
    const std::string db = dir_ + "/items.db";
    ASSERT_EQ(system(("sqlite3 " + db +
                      " \"create table items(name text, count int);"
                      " insert into items values('alpha', 1), ('beta', 2);\"")
                         .c_str()),
              0);
    const std::string query = "select name, count from items order by name";

    const std::vector<std::string> urls{base + "/index.html", base + "/missing", base + "/old"};
    start({{"JC_Http_Urls_URLS", urls[0] + " " + urls[1] + " " + urls[2]},
           {"JC_Http_Bad_URLS", base + "/index.html http://[bad"},
           {"JC_Db_Rows_URL", "jdbc:sqlite:" + db},
           {"JC_Db_Rows_QUERY", query},
           {"JC_Db_Missing_URL", "jdbc:sqlite:" + dir_ + "/none.db"},
           {"JC_Db_Missing_QUERY", query},
           {"JC_Db_BadQuery_URL", "jdbc:sqlite:" + db},
           {"JC_Db_BadQuery_QUERY", "select nothing from nowhere"},
           {"JC_Db_NoDriver_URL", "jdbc:nosuch:" + db},
           {"JC_Db_NoDriver_QUERY", query},
           {"JC_Rest_Items_URL", restBase + "/items"},
           {"JC_Rest_Items_FIELDS", "id,name,size"},
           {"JC_Rest_Items_ACTION_URL", restBase + "/action"},
           {"JC_Rest_Bad_URL", restBase + "/object"},
           {"JC_Jmx_Counter_URL", "not-a-service-url"},
           {"JC_Jmx_None_URL", "service:jmx:rmi:///jndi/rmi://127.0.0.1:" + std::to_string(testports::closedPort()) + "/jmxrmi"},
           // The monitor restarts a started client that has not registered within the listen
           // time: a loaded machine may take more than ten seconds to start a JVM.
           {"VEV_CPS_LISTENTIME", "20"},
           {"VEV_DP_ACTION_TIMEOUT", "10"}});

    // http: status and bytes agree with curl on the same URLs.
    std::vector<std::string> expected;
    for (const std::string &url : urls)
        expected.push_back(url + "|" + shellOutput("curl -s -o /dev/null -w '%{http_code}|%{size_download}' " + url));
    EXPECT_TRUE(eventually(30,
                           [&] {
                               return cells(sample("K07JHTTP"), {"URL", "Status", "Bytes"}) == expected;
                           }))
        << trace() << clientTrace();
    EXPECT_EQ(cells(sample("K07JHTTP"), {"Error"}), (std::vector<std::string>{"", "", ""}));
    EXPECT_NE(expected[1].find("|404|"), std::string::npos) << expected[1];
    EXPECT_NE(expected[2].find("|301|"), std::string::npos) << expected[2];

    // jdbc: the rows of sqlite3 on the same file, also after an insert.
    auto sqliteRows = [&] {
        std::vector<std::string> lines;
        std::string text = shellOutput("sqlite3 -separator '|' " + db + " '" + query + "'");
        for (size_t at = 0, lf; (lf = text.find('\n', at)) != std::string::npos; at = lf + 1)
            lines.push_back(text.substr(at, lf - at));
        return lines;
    };
    EXPECT_TRUE(eventually(30, [&] {
        return cells(sample("K07JDB"), {"Name", "Count"}) == sqliteRows();
    })) << clientTrace();
    ASSERT_EQ(sqliteRows().size(), 2u);
    ASSERT_EQ(system(("sqlite3 " + db + " \"insert into items values('gamma', 3)\"").c_str()), 0);
    EXPECT_TRUE(eventually(30, [&] {
        return cells(sample("K07JDB"), {"Name", "Count"}) == sqliteRows();
    })) << clientTrace();
    EXPECT_EQ(sqliteRows().size(), 3u);

    // regento_rest: the fixture's JSON array, escaped characters and all.
    EXPECT_TRUE(eventually(30, [&] {
        return cells(sample("K07REST"), {"Id", "Label", "Size"}) ==
               std::vector<std::string>{"a1|first <one>|3", "b2|second & last|40"};
    })) << clientTrace();
    EXPECT_EQ(action("REGENTO_REST_ACTION restart \"node 1\" <now>"), "0\t\ngot: restart \"node 1\" <now>\ndone\n");
    EXPECT_NE(readFile(dir_ + "/rest.log").find("POST /action restart \"node 1\" <now>\n"), std::string::npos)
        << readFile(dir_ + "/rest.log");

    // Bad settings: each its group's code, traced by the client; nothing else stops.
    struct Bad {
        const char *table, *group, *code, *traced;
    };
    for (const Bad &b : {Bad{"K07JHBAD", "Http_Bad", "1/48", "malformed URL http://[bad"},
                         Bad{"K07JDBMS", "Db_Missing", "1/39", "none.db does not exist"},
                         Bad{"K07JDBBQ", "Db_BadQuery", "1/40", "the query fails"},
                         Bad{"K07JDBND", "Db_NoDriver", "1/36", "no JDBC driver on the class path"},
                         Bad{"K07RBAD", "Rest_Bad", "1/50", "the reply is no JSON array"},
                         Bad{"K07JMS", "Jms_Queue", "1/48", "JC_Jms_Queue_URL is not set"},
                         Bad{"K07JMXCT", "Jmx_Counter", "1/48", "malformed JMX service URL not-a-service-url"},
                         Bad{"K07JMXNO", "Jmx_None", "1/37", "group Jmx_None: cannot connect to service:jmx:rmi"}}) {
        EXPECT_TRUE(codeBecomes(b.table, b.group, b.code)) << b.group << " " << code(b.group) << clientTrace();
        EXPECT_NE(clientTrace().find(b.traced), std::string::npos) << b.traced;
        EXPECT_TRUE(sample(b.table).empty()) << b.group;
    }
    EXPECT_NE(access((dir_ + "/none.db").c_str(), F_OK), 0) << "a missing database file is not created";
    EXPECT_EQ(code("Db_Rows"), "0/0");

    // HTTP_URL_ADD and HTTP_URL_REMOVE add and drop a row; wrong ones change nothing.
    auto urlColumn = [&] { return cells(sample("K07JHTTP"), {"URL", "Status", "Bytes"}); };
    EXPECT_EQ(action("HTTP_URL_ADD " + base + "/second.html"), "0\t\nadded " + base + "/second.html\n");
    EXPECT_TRUE(eventually(30, [&] {
        std::vector<std::string> rows = urlColumn();
        return rows.size() == 4 && rows[3] == base + "/second.html|200|1000";
    })) << clientTrace();
    for (const std::string &wrong :
         std::vector<std::string>{"HTTP_URL_ADD", "HTTP_URL_ADD not-a-url", "HTTP_URL_ADD " + urls[0],
                                  "HTTP_URL_REMOVE " + base + "/never", "HTTP_URL_REMOVE"}) {
        const std::string out = action(wrong);
        EXPECT_EQ(out.rfind("2\tError running command\n", 0), 0u) << wrong << ": " << out;
        EXPECT_GT(out.size(), std::string("2\tError running command\n").size()) << wrong << " has no error line";
    }
    EXPECT_EQ(urlColumn().size(), 4u);
    EXPECT_EQ(action("HTTP_URL_REMOVE " + base + "/second.html"), "0\t\nremoved " + base + "/second.html\n");
    EXPECT_TRUE(eventually(30, [&] { return urlColumn() == expected; })) << clientTrace();
    // A name that only begins like the handler's is not sent to the Java client.
    EXPECT_EQ(action("HTTP_URL_ADDX " + base + "/second.html").find("added"), std::string::npos);

    // The server stopped: status 0 and the error text for every URL.
    web.signal(SIGTERM);
    ASSERT_TRUE(web.wait(20).exited || true);
    EXPECT_TRUE(eventually(30, [&] {
        std::vector<Row> rows = sample("K07JHTTP");
        if (rows.size() != 3) return false;
        for (const Row &r : rows)
            if (r.at("Status") != "0" || r.at("Error").empty()) return false;
        return true;
    })) << clientTrace();

    // A run-time update of an http URL: the client is reset once (it serves sixteen groups), so
    // one of its groups is reset, and the new URL's row appears.
    const std::string fresh = restBase + "/items";
    ASSERT_TRUE(eventually(10, [&] { return access(portFile().c_str(), R_OK) == 0; }));
    writeFile(dir_ + "/update.py", R"(import socket, sys
vals = dict(l.split("=", 1) for l in open(sys.argv[1]).read().splitlines())
s = socket.create_connection(("127.0.0.1", int(vals["CP_PORT"])), timeout=10)
s.sendall(('<cpciRegister ver="6" secret="%s"></cpciRegister>\n' % vals["CP_SECRET"]).encode())
s.recv(4096)
s.sendall(('<configUpdate><property key="JC_Http_Urls_URLS" value="%s"/></configUpdate>\n' % sys.argv[2]).encode())
s.close()
)");
    const std::string before = javaPid();
    ASSERT_FALSE(before.empty());
    Result update = run({"/usr/bin/env", "python3", dir_ + "/update.py", portFile(), fresh}, {}, 30);
    ASSERT_TRUE(update.exit.exited && update.exit.status == 0) << update.err;
    EXPECT_TRUE(
        eventually(30,
                   [&] {
                       return cells(sample("K07JHTTP"), {"URL", "Status"}) == std::vector<std::string>{fresh + "|200"};
                   }))
        << trace() << clientTrace();
    EXPECT_EQ(count(trace(), "due to a configuration update."), 1u) << trace();
    EXPECT_NE(readFile(dir_ + "/audit.log").find("Restarting the custom data provider client named 'javaClient'"),
              std::string::npos);
    EXPECT_NE(javaPid(), before);

    // An unanswered task: the take action's time-out reply.  (The stopped client would only
    // change nothing: the URL is not monitored.)
    const std::string pid = javaPid();
    ASSERT_FALSE(pid.empty());
    const bool stopped = stopWhole(std::stoi(pid));
    const std::string late = stopped ? action("HTTP_URL_REMOVE " + base + "/never") : "";
    kill(std::stoi(pid), SIGCONT);
    EXPECT_TRUE(stopped) << "the client did not stop";
    EXPECT_EQ(late, "8\tTake Action did not complete in allowed time.\n");

    // A killed client is started again and serves its groups.
    ASSERT_EQ(kill(std::stoi(pid), SIGKILL), 0);
    EXPECT_TRUE(eventually(60, [&] {
        const std::string again = javaPid();
        return !again.empty() && again != pid;
    })) << trace();
    EXPECT_TRUE(
        eventually(30,
                   [&] {
                       return cells(sample("K07JHTTP"), {"URL", "Status"}) == std::vector<std::string>{fresh + "|200"};
                   }))
        << trace() << clientTrace();

    // No secret on the client's command line or in its trace.
    const std::string secret = readFile(portFile()).substr(readFile(portFile()).find("CP_SECRET=") + 10, 64);
    EXPECT_EQ(shellOutput("cat /proc/" + javaPid() + "/cmdline").find(secret), std::string::npos);
    EXPECT_EQ(clientTrace().find(secret), std::string::npos);
    EXPECT_EQ(trace().find(secret), std::string::npos);
}

// A second JVM with the platform MBean server on a loopback RMI connector and a test MBean:
// rows, MBean names, an invocation and watchers, all as that JVM has them.
TEST_F(JavaAgent, JmxGroupsAndTasksAgainstASecondJvm) {
    const int port = testports::freePort();
    Process &jvm = peer({"/usr/bin/java", "-Djava.rmi.server.hostname=127.0.0.1",
                         sourceDir() + "/tests/java/JmxPeer.java", std::to_string(port)});
    ASSERT_TRUE(eventually(60, [&] { return jvm.out().find("\nready\n") != std::string::npos; }))
        << jvm.out() << jvm.err();
    const std::string said = jvm.out();
    const std::string runtimeName = said.substr(0, said.find('\n'));
    const std::string mbeans = said.substr(runtimeName.size() + 1, said.find("ready\n") - runtimeName.size() - 1);
    const std::string url = "service:jmx:rmi:///jndi/rmi://127.0.0.1:" + std::to_string(port) + "/jmxrmi";
    start({{"JC_Jmx_Runtime_URL", url}, {"JC_Jmx_Counter_URL", url}, {"JC_Jmx_None_URL", url}, {"JC_Jmx_Memory_URL", url}});

    // The Runtime MBean's rows carry that JVM's name and pid; the test MBean's its attributes.
    auto valueOf = [&](const std::string &table, const std::string &attribute) {
        for (const Row &r : sample(table))
            if (r.at("Attribute") == attribute) return r.at("MBean") + "|" + r.at("Value");
        return std::string("(none)");
    };
    EXPECT_TRUE(eventually(30, [&] { return valueOf("K07JMXRT", "Name") == "java.lang:type=Runtime|" + runtimeName; }))
        << valueOf("K07JMXRT", "Name") << trace() << clientTrace();
    EXPECT_EQ(valueOf("K07JMXRT", "Pid"), "java.lang:type=Runtime|" + std::to_string(jvm.pid()));
    const std::vector<std::string> counter = cells(sample("K07JMXCT"), {"MBean", "Attribute", "Value"});
    // An attribute whose read fails has its row with the MBean server's reason, not none.
    EXPECT_EQ(std::set<std::string>(counter.begin(), counter.end()),
              (std::set<std::string>{"test.peer:type=Counter|Label|peer <one>", "test.peer:type=Counter|Level|5",
                                     "test.peer:type=Counter|Limit|error: the counter has no limit"}));
    // A pattern that matches nothing: no rows, code 10.
    EXPECT_TRUE(codeBecomes("K07JMXNO", "Jmx_None", "0/10")) << code("Jmx_None");
    // A composite value shows its items as key=value in the order of their names, whole.
    const std::regex usage("committed=[0-9]+, init=-?[0-9]+, max=-?[0-9]+, used=[0-9]+");
    EXPECT_TRUE(eventually(30, [&] {
        const std::string heap = valueOf("K07JMXMEM", "HeapMemoryUsage");
        return std::regex_match(heap.substr(heap.find('|') + 1), usage);
    })) << valueOf("K07JMXMEM", "HeapMemoryUsage") << clientTrace();
    const std::string nonHeap = valueOf("K07JMXMEM", "NonHeapMemoryUsage");
    EXPECT_TRUE(std::regex_match(nonHeap.substr(nonHeap.find('|') + 1), usage)) << nonHeap;

    // JMX_MBEANS goes to javaClient, though jmxClient is defined too: that JVM's MBean names.
    EXPECT_EQ(action("JMX_MBEANS"), "0\t\n" + mbeans);
    EXPECT_EQ(action("JMX_MBEANS test.peer:*"), "0\t\ntest.peer:type=Counter\n");
    // JMX_INVOKE changes the attribute.
    EXPECT_EQ(action("JMX_INVOKE test.peer:type=Counter add 7"), "0\t\n12\n");
    EXPECT_TRUE(eventually(30, [&] { return valueOf("K07JMXCT", "Level") == "test.peer:type=Counter|12"; }));
    // Wrong ones: an error line, and nothing changes.
    for (const std::string &wrong : std::vector<std::string>{
             "JMX_INVOKE test.peer:type=Nobody add 1", "JMX_INVOKE test.peer:type=Counter subtract 1",
             "JMX_INVOKE test.peer:type=Counter add", "JMX_INVOKE test.peer:type=Counter add many", "JMX_INVOKE",
             "JMX_ADD_GAUGE_METRIC_WATCHER w9 test.peer:type=Counter Level 1",
             "JMX_ADD_GAUGE_METRIC_WATCHER w9 test.peer:type=Counter Nothing 10 1",
             "JMX_ADD_STRING_METRIC_WATCHER w9 test.peer:type=Nobody Label x", "JMX_DELETE_METRIC_WATCHER w9"}) {
        const std::string out = action(wrong);
        EXPECT_EQ(out.rfind("2\tError running command\n", 0), 0u) << wrong << ": " << out;
        EXPECT_GT(out.size(), std::string("2\tError running command\n").size()) << wrong << " has no error line";
    }
    EXPECT_EQ(valueOf("K07JMXCT", "Level"), "test.peer:type=Counter|12");
    EXPECT_EQ(action("JMX_MBEANS javaclient.watcher:*"), "0\t\n");

    // Watchers: monitor MBeans made in that JVM, then deleted.
    EXPECT_EQ(action("JMX_ADD_GAUGE_METRIC_WATCHER gauge test.peer:type=Counter Level 100 1"),
              "0\t\njavaclient.watcher:name=gauge\n");
    EXPECT_EQ(action("JMX_ADD_STRING_METRIC_WATCHER text test.peer:type=Counter Label \"peer <one>\""),
              "0\t\njavaclient.watcher:name=text\n");
    EXPECT_EQ(action("JMX_ADD_COUNTER_METRIC_WATCHER count test.peer:type=Counter Level 20"),
              "0\t\njavaclient.watcher:name=count\n");
    EXPECT_EQ(action("JMX_ADD_COUNTER_METRIC_WATCHER count test.peer:type=Counter Level 20").rfind("2\t", 0), 0u);
    EXPECT_EQ(action("JMX_MBEANS javaclient.watcher:*"),
              "0\t\njavaclient.watcher:name=count\njavaclient.watcher:name=gauge\njavaclient.watcher:name=text\n");
    EXPECT_EQ(action("JMX_DELETE_METRIC_WATCHER gauge"), "0\t\ndeleted javaclient.watcher:name=gauge\n");
    EXPECT_EQ(action("JMX_MBEANS javaclient.watcher:*"),
              "0\t\njavaclient.watcher:name=count\njavaclient.watcher:name=text\n");
}

// Without javaClient: the JMX tasks go to jmxClient (the example row client under that name),
// the HTTP and REST tasks nowhere (1).
TEST_F(JavaAgent, OnlyAJmxClientGetsTheJmxTasks) {
    std::string text = readFile(std::string(TEST_DATA_DIR) + "/java_agent.xml");
    const size_t from = text.find("    <custom_provider_client name=\"javaClient\">");
    const size_t to = text.find("    <custom_provider_client name=\"jmxClient\">");
    ASSERT_TRUE(from != std::string::npos && to != std::string::npos);
    text.erase(from, to - from);
    writeFile(dir_ + "/only_jmx.xml", text);
    start({}, dir_ + "/only_jmx.xml");
    ASSERT_TRUE(eventually(30, [&] {
        return cells(sample("K07JSIDE"), {"Name", "Count"}) == std::vector<std::string>{"side|1"};
    })) << trace();
    EXPECT_EQ(action("JMX_MBEANS"), "0\t\nran: JMX_MBEANS\n");
    EXPECT_EQ(action("JMX_INVOKE a:b=c op"), "0\t\nran: JMX_INVOKE a:b=c op\n");
    // Had it been sent, the row client would have answered "ran: ...".
    EXPECT_EQ(action("HTTP_URL_ADD http://127.0.0.1:1/x"), "2\tError running command\n");
    EXPECT_EQ(action("REGENTO_REST_ACTION go"), "2\tError running command\n");
    EXPECT_TRUE(javaPid().empty());
}

// An ActiveMQ broker of the test's own (loopback port, no persistence): the rows are the
// messages a test sender put on the queue, browsed and left there; a stopped broker is the
// group's CONNECTION_FAILURE while the other groups go on.
TEST_F(JavaAgent, JmsQueueOfAnActiveMqBroker) {
    const std::string lib = "/usr/share/activemq";
    if (access((lib + "/bin/activemq.jar").c_str(), R_OK) != 0) GTEST_SKIP() << "no ActiveMQ";
    const int port = testports::freePort();
    const std::string broker = "tcp://127.0.0.1:" + std::to_string(port);
    ASSERT_EQ(system(("mkdir -p " + dir_ + "/amq/conf " + dir_ + "/amq/data").c_str()), 0);
    Process &amq = peer({"/usr/bin/java", "-Xmx256m", "-Dactivemq.home=" + lib, "-Dactivemq.base=" + dir_ + "/amq",
                         "-Dactivemq.conf=" + dir_ + "/amq/conf", "-Dactivemq.data=" + dir_ + "/amq/data", "-jar",
                         lib + "/bin/activemq.jar", "start",
                         "broker:(" + broker + ")?persistent=false&useJmx=false&brokerName=test"});
    const std::string db = dir_ + "/items.db";
    ASSERT_EQ(
        system(("sqlite3 " + db + " \"create table items(name text, count int); insert into items values('one', 1)\"")
                   .c_str()),
        0);
    start({{"JC_Jms_Queue_URL", broker},
           {"JC_Jms_Queue_QUEUE", "orders"},
           {"JC_Jms_Queue_FACTORY", "org.apache.activemq.jndi.ActiveMQInitialContextFactory"},
           {"JC_Db_Rows_URL", "jdbc:sqlite:" + db},
           {"JC_Db_Rows_QUERY", "select name, count from items"},
           {"JC_CLASSPATH", "/usr/share/java/sqlite-jdbc.jar:" + lib + "/lib"}});
    // The queue is empty at first: no rows, code 10.
    EXPECT_TRUE(codeBecomes("K07JMS", "Jms_Queue", "0/10")) << code("Jms_Queue") << amq.out() << clientTrace();
    Result sent = run({"/usr/bin/java", "-cp", lib + "/lib/*", sourceDir() + "/tests/java/JmsSend.java", broker,
                       "orders", "first order", "second <order> & more"},
                      {}, 60);
    ASSERT_TRUE(sent.exit.exited && sent.exit.status == 0) << sent.err;
    std::vector<std::string> messages;
    for (size_t at = 0, lf; (lf = sent.out.find('\n', at)) != std::string::npos; at = lf + 1)
        messages.push_back(sent.out.substr(at, lf - at));
    ASSERT_EQ(messages.size(), 2u) << sent.out;
    EXPECT_TRUE(eventually(30, [&] {
        return cells(sample("K07JMS"), {"Id", "Type", "Text"}) == messages;
    })) << clientTrace();
    // Browsed, not taken: still there.
    EXPECT_EQ(cells(sample("K07JMS"), {"Id", "Type", "Text"}), messages);
    // The broker stopped: CONNECTION_FAILURE, traced; the other groups go on.
    amq.signal(SIGKILL);
    amq.wait(20);
    EXPECT_TRUE(codeBecomes("K07JMS", "Jms_Queue", "1/37")) << code("Jms_Queue") << clientTrace();
    EXPECT_NE(clientTrace().find("group Jms_Queue: cannot connect to the broker"), std::string::npos) << clientTrace();
    EXPECT_EQ(cells(sample("K07JDB"), {"Name", "Count"}), std::vector<std::string>{"one|1"});
}

// What the client writes, escaped as the agent escapes, reaches the agent as it was: a value
// with a tab, a line feed and the five named characters comes back in the agent's own answer
// to a reverse request, escaped by the agent.
TEST_F(JavaAgent, ClientValuesReachTheAgentAsTheyWere) {
    const std::string db = dir_ + "/items.db";
    ASSERT_EQ(system(("sqlite3 " + db +
                      " \"create table items(name text, count int);"
                      " insert into items values('tab' || char(9) || 'lf' || char(10) || '<&>\\\"' || char(39), 7)\"")
                         .c_str()),
              0);
    start({{"JC_Db_Rows_URL", "jdbc:sqlite:" + db}, {"JC_Db_Rows_QUERY", "select name, count from items"}});
    ASSERT_TRUE(eventually(30, [&] { return sample("K07JDB").size() == 1; })) << clientTrace();
    ASSERT_TRUE(eventually(10, [&] { return access(portFile().c_str(), R_OK) == 0; }));
    writeFile(dir_ + "/ask.py", R"(import socket, sys
vals = dict(l.split("=", 1) for l in open(sys.argv[1]).read().splitlines())
s = socket.create_connection(("127.0.0.1", int(vals["CP_PORT"])), timeout=20)
s.sendall(('<cpciRegister ver="6" secret="%s"></cpciRegister>\n' % vals["CP_SECRET"]).encode())
s.sendall(b'<dataRequest id="5" forceCollection="true"><attrGroup name="Db_Rows"/></dataRequest>\n')
buf = b""
while b"<dataResponse" not in buf or not buf.endswith(b"\n"):
    chunk = s.recv(65536)
    if not chunk:
        break
    buf += chunk
print([l for l in buf.decode().split("\n") if "<dataResponse" in l][0])
)");
    Result r = run({"/usr/bin/env", "python3", dir_ + "/ask.py", portFile()}, {}, 30);
    EXPECT_EQ(r.out, "<?xml version=\"1.1\"?><dataResponse id=\"5\"><attrGroup name=\"Db_Rows\"/>"
                     "<in><a v=\"tab&#09;lf&#10;&lt;&amp;&gt;&quot;&apos;\"/><a v=\"7\"/></in></dataResponse>\n")
        << r.err << clientTrace();
}

// A server on loopback that accepts connections and never answers; its port.
class SilentServer {
public:
    SilentServer() {
        fd_ = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bind(fd_, reinterpret_cast<sockaddr *>(&address), sizeof address);
        listen(fd_, 64); // the kernel completes the connections; nobody reads them
        socklen_t length = sizeof address;
        getsockname(fd_, reinterpret_cast<sockaddr *>(&address), &length);
        port_ = ntohs(address.sin_port);
    }
    ~SilentServer() { close(fd_); }
    SilentServer(const SilentServer &) = delete;
    SilentServer &operator=(const SilentServer &) = delete;
    int port() const { return port_; }

private:
    int fd_ = -1;
    int port_ = 0;
};

// A resource of 2 GiB and 1 MiB (a sparse file, past what a signed 32-bit count holds) is
// counted as it streams in, its status and whole size in the row; three URLs that never answer, beside a healthy one, cost only their own rows: each
// its error row within the URL time-out, while the group's collection stays within its own.
TEST_F(JavaAgent, LargeAndHungResources) {
    const int webPort = testports::freePort();
    ASSERT_EQ(system(("mkdir -p " + dir_ + "/www && truncate -s 2049M " + dir_ + "/www/big.bin").c_str()), 0);
    writeFile(dir_ + "/www/index.html", "<html>index</html>\n");
    writeFile(dir_ + "/lighttpd.conf", "server.document-root = \"" + dir_ + "/www\"\nserver.port = " +
                                           std::to_string(webPort) + "\nserver.bind = \"127.0.0.1\"\n" +
                                           "server.errorlog = \"" + dir_ + "/lighttpd.log\"\n");
    peer({"/usr/sbin/lighttpd", "-D", "-f", dir_ + "/lighttpd.conf"});
    const std::string base = "http://127.0.0.1:" + std::to_string(webPort);
    ASSERT_TRUE(eventually(20, [&] {
        return shellOutput("curl -s " + base + "/index.html") == "<html>index</html>\n";
    })) << readFile(dir_ + "/lighttpd.log");
    SilentServer silent;
    std::vector<std::string> hung;
    for (int i = 0; i < 3; ++i)
        hung.push_back("http://127.0.0.1:" + std::to_string(silent.port()) + "/hung" + std::to_string(i));
    // One after the other the hung URLs would take 3 x 16 s, beyond the 45 s the agent waits
    // (time enough for the 2 GiB on two loaded processors: about 200 MB/s there).
    start({{"JC_Http_Big_URLS", base + "/big.bin " + base + "/index.html"},
           {"JC_Http_Hung_URLS", hung[0] + " " + base + "/index.html " + hung[1] + " " + hung[2]},
           {"JC_Http_Big_TIMEOUT", "44"},
           {"JC_Http_Hung_TIMEOUT", "16"},
           {"VEV_COLLECTION_TIMEOUT", "45"}});

    std::vector<std::string> big;
    EXPECT_TRUE(eventually(150, [&] {
        // (A collection of the 2 GiB may take most of the 45 s the agent waits for it.)
        big = cells(parseRows(agent_->ctl({"sample", "K07JHBIG"}, 60).out), {"URL", "Status", "Bytes", "Error"});
        return big == std::vector<std::string>{base + "/big.bin|200|2148532224|", base + "/index.html|200|19|"};
    })) << (big.empty() ? "" : big[0]) << code("Http_Big") << clientTrace();
    // Streamed, never held: the client's resident memory stays far below the resource.
    std::string javaClient = javaPid();
    while (!javaClient.empty() && javaClient.back() == '\n') javaClient.pop_back();
    ASSERT_FALSE(javaClient.empty());
    const std::string rss = shellOutput("awk '/VmHWM/ {print $2}' /proc/" + javaClient + "/status");
    ASSERT_FALSE(rss.empty());
    EXPECT_LT(std::stol(rss), 1024L * 1024) << "peak resident KiB " << rss;

    std::vector<std::string> rows;
    EXPECT_TRUE(eventually(60, [&] {
        rows = cells(sample("K07JHHUNG"), {"URL", "Status", "Bytes", "Error"});
        return rows.size() == 4;
    })) << code("Http_Hung") << clientTrace();
    const std::string late = "|0|0|no complete answer within 16 s";
    EXPECT_EQ(rows, (std::vector<std::string>{hung[0] + late, base + "/index.html|200|19|", hung[1] + late,
                                              hung[2] + late}));
    EXPECT_EQ(code("Http_Hung"), "0/0");
    for (const Row &r : sample("K07JHHUNG"))
        if (r.at("Status") == "0") {
            EXPECT_GE(std::stoi(r.at("Millis")), 15900) << r.at("URL");
            EXPECT_LT(std::stoi(r.at("Millis")), 32000) << r.at("URL");
        }
}

// The sum of user and system time of a process, in clock ticks.
long cpuTicks(const std::string &pid) {
    const std::string stat = readFile("/proc/" + pid + "/stat");
    const size_t close = stat.rfind(')');
    if (close == std::string::npos) return -1;
    std::istringstream fields(stat.substr(close + 2));
    std::string field;
    long utime = 0, stime = 0;
    for (int i = 3; fields >> field; ++i) {
        if (i == 14) utime = std::stol(field);
        if (i == 15) {
            stime = std::stol(field);
            break;
        }
    }
    return utime + stime;
}

// A query that never ends is cancelled at the time-out the agent's collection time-out
// gives: the group's TIMEOUT, traced, and the client stops working on it; the other jdbc
// group goes on.
TEST_F(JavaAgent, RunawayQueryIsCancelled) {
    const std::string db = dir_ + "/items.db";
    ASSERT_EQ(system(("sqlite3 " + db + " \"create table items(name text, count int); insert into items values('one', 1)\"")
                         .c_str()),
              0);
    start({{"JC_Db_Rows_URL", "jdbc:sqlite:" + db},
           {"JC_Db_Rows_QUERY", "select name, count from items"},
           {"JC_Db_Runaway_URL", "jdbc:sqlite:" + db},
           {"JC_Db_Runaway_QUERY", "WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x+1 FROM c) SELECT count(*),1,2 FROM c"},
           {"VEV_COLLECTION_TIMEOUT", "5"}});
    EXPECT_TRUE(codeBecomes("K07JDBRW", "Db_Runaway", "1/46")) << code("Db_Runaway") << clientTrace();
    // On a loaded machine the agent's own time-out can give the code before the client's
    // cancellation is traced.
    EXPECT_TRUE(eventually(30, [&] {
        return clientTrace().find("group Db_Runaway: the query did not end within 4 s and was cancelled") !=
               std::string::npos;
    })) << clientTrace();
    EXPECT_EQ(cells(sample("K07JDB"), {"Name", "Count"}), std::vector<std::string>{"one|1"});
    // No sample is asked for now: the client's processor time stands still (a query left
    // running would take a whole core).
    const std::string pid = javaPid();
    ASSERT_FALSE(pid.empty());
    bool idle = eventually(30, [&] {
        const long before = cpuTicks(pid);
        std::this_thread::sleep_for(std::chrono::seconds(2));
        return cpuTicks(pid) - before < sysconf(_SC_CLK_TCK) / 2;
    });
    EXPECT_TRUE(idle) << "the client still computes";
}

// A query whose answer holds more text than one collection may (the REST reply's bound) fails
// that collection with RESPONSE_ERROR instead of filling the client's memory; the client and
// its other groups go on.
TEST_F(JavaAgent, AnAnswerLargerThanOneCollectionHoldsFailsOnlyItsGroup) {
    const std::string db = dir_ + "/items.db";
    ASSERT_EQ(system(("sqlite3 " + db + " \"create table items(name text, count int); insert into items values('one', 1)\"")
                         .c_str()),
              0);
    start({{"JC_Db_Rows_URL", "jdbc:sqlite:" + db},
           {"JC_Db_Rows_QUERY", "select name, count from items"},
           {"JC_Db_Runaway_URL", "jdbc:sqlite:" + db},
           // 200,000 rows of about 110 characters: 22 million, past the 16 Mi a collection holds.
           {"JC_Db_Runaway_QUERY", "WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x+1 FROM c LIMIT 200000) "
                                   "SELECT x, printf('%0100d', x), 2 FROM c"}});
    EXPECT_TRUE(codeBecomes("K07JDBRW", "Db_Runaway", "1/50")) << code("Db_Runaway") << clientTrace();
    EXPECT_TRUE(eventually(30, [&] {
        return clientTrace().find("group Db_Runaway: the query's answer holds more than 16777216 characters of rows") !=
               std::string::npos;
    })) << clientTrace();
    const std::string pid = javaPid();
    EXPECT_FALSE(pid.empty());
    EXPECT_EQ(cells(sample("K07JDB"), {"Name", "Count"}), std::vector<std::string>{"one|1"});
    EXPECT_TRUE(codeBecomes("K07JDBRW", "Db_Runaway", "1/50")) << code("Db_Runaway") << clientTrace();
    EXPECT_EQ(javaPid(), pid) << "the client started again";
}

} // namespace

// Peers that trickle, flood or never answer cost only their own group, and only until the
// group's deadline: a REST resource that sends its reply a byte every half second is given up
// at its TIMEOUT (46, within seconds, not at the agent's collection time-out); a reply of
// 17 MiB is refused past the 16 MiB bound (50); a JMX server that accepts and never answers is
// no connection (37) within the collection time-out; the jdbc group beside them answers.
TEST_F(JavaAgent, TricklingFloodingAndSilentPeersCostOnlyTheirGroup) {
    Process &rest = peer({"/usr/bin/env", "python3", std::string(TEST_DATA_DIR) + "/rest_fixture.py", dir_ + "/rest.port",
                          dir_ + "/rest.log"});
    ASSERT_TRUE(eventually(20, [&] { return access((dir_ + "/rest.port").c_str(), R_OK) == 0; })) << rest.err();
    const std::string restBase = "http://127.0.0.1:" + std::to_string(std::stoi(readFile(dir_ + "/rest.port")));
    SilentServer silent;
    ASSERT_EQ(system(("sqlite3 " + dir_ + "/db.sqlite \"create table t(name text, n integer); insert into t values('side', 7);\"").c_str()), 0);
    start({{"JC_Rest_Bad_URL", restBase + "/trickle"},
           {"JC_Rest_Bad_TIMEOUT", "3"},
           {"JC_Rest_Items_URL", restBase + "/huge"},
           {"JC_Jmx_Counter_URL", "service:jmx:rmi:///jndi/rmi://127.0.0.1:" + std::to_string(silent.port()) + "/jmxrmi"},
           {"JC_Db_Rows_URL", "jdbc:sqlite:" + dir_ + "/db.sqlite"},
           {"JC_Db_Rows_QUERY", "select name, n from t"},
           {"VEV_COLLECTION_TIMEOUT", "12"}});
    ASSERT_TRUE(eventually(60, [&] { return !cells(sample("K07JDB"), {"Name"}).empty(); })) << clientTrace();

    const auto started = std::chrono::steady_clock::now();
    sample("K07RBAD");
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    EXPECT_LT(seconds, 9) << "the trickled reply was waited for";
    EXPECT_TRUE(codeBecomes("K07RBAD", "Rest_Bad", "1/46")) << code("Rest_Bad") << clientTrace();
    EXPECT_NE(clientTrace().find("no complete answer from " + restBase + "/trickle within 3 s"), std::string::npos)
        << clientTrace();
    EXPECT_TRUE(codeBecomes("K07REST", "Rest_Items", "1/50")) << code("Rest_Items") << clientTrace();
    EXPECT_NE(clientTrace().find("the reply is larger than 16777216 bytes"), std::string::npos) << clientTrace();
    EXPECT_TRUE(codeBecomes("K07JMXCT", "Jmx_Counter", "1/37")) << code("Jmx_Counter") << clientTrace();
    EXPECT_NE(clientTrace().find("no connection to service:jmx:rmi:///jndi/rmi://127.0.0.1:"), std::string::npos)
        << clientTrace();
    EXPECT_EQ(cells(sample("K07JDB"), {"Name"}), std::vector<std::string>{"side"});
}

// A broker that accepts and then trickles (a byte every half second) or never answers costs
// one collection of its regento_jms group, within the client's collection budget
// (VEV_COLLECTION_TIMEOUT less a second), as CONNECTION_FAILURE; each later collection tries
// again within the same budget; the jdbc group beside it answers.
TEST_F(JavaAgent, ATricklingOrStalledBrokerCostsOneCollectionOfItsGroup) {
    const std::string lib = "/usr/share/activemq";
    if (access((lib + "/lib/activemq-client.jar").c_str(), R_OK) != 0) GTEST_SKIP() << "no ActiveMQ client";
    // An OpenWire-like greeting, trickled; the first connection only (the later ones wait in
    // the listener's backlog, never answered).
    slowpeer::SlowPeer broker(slowpeer::tricklingServer("", std::string("\0\0\1\x0a\x01" "ActiveMQ", 13) +
                                                                     std::string(200, 'x'),
                                                        std::chrono::milliseconds(500)));
    ASSERT_TRUE(broker.connected());
    const std::string url = "tcp://127.0.0.1:" + std::to_string(broker.port());
    ASSERT_EQ(system(("sqlite3 " + dir_ + "/db.sqlite \"create table t(name text, n integer); insert into t values('side', 7);\"").c_str()), 0);
    start({{"JC_Jms_Queue_URL", url},
           {"JC_Jms_Queue_QUEUE", "orders"},
           {"JC_Jms_Queue_FACTORY", "org.apache.activemq.jndi.ActiveMQInitialContextFactory"},
           {"JC_Db_Rows_URL", "jdbc:sqlite:" + dir_ + "/db.sqlite"},
           {"JC_Db_Rows_QUERY", "select name, n from t"},
           {"JC_CLASSPATH", "/usr/share/java/sqlite-jdbc.jar:" + lib + "/lib"},
           {"VEV_COLLECTION_TIMEOUT", "6"}});
    ASSERT_TRUE(eventually(60, [&] { return !cells(sample("K07JDB"), {"Name"}).empty(); })) << clientTrace();
    const std::string given = "group Jms_Queue: the broker " + url + " did not answer within 5 s";
    const auto begun = std::chrono::steady_clock::now();
    EXPECT_TRUE(codeBecomes("K07JMS", "Jms_Queue", "1/37")) << code("Jms_Queue") << clientTrace();
    EXPECT_TRUE(eventually(20, [&] { return clientTrace().find(given) != std::string::npos; })) << clientTrace();
    // The connection given up is closed, not left to trickle on.
    EXPECT_GE(broker.closedAfter(std::chrono::seconds(10)), 0) << "the trickled connection is still open";
    // The next collections try again, each given up within the budget.
    EXPECT_TRUE(eventually(30, [&] {
        sample("K07JMS");
        return count(clientTrace(), given) >= 3;
    })) << clientTrace();
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - begun).count();
    EXPECT_LT(seconds, 45) << clientTrace();
    EXPECT_EQ(clientTrace().find("Wire format negotiation timeout"), std::string::npos) << clientTrace();
    EXPECT_EQ(cells(sample("K07JDB"), {"Name"}), std::vector<std::string>{"side"});
}

// An MBean server that turns slow after the connect (every byte it writes 300 ms after the one
// before, so that no single read of RMI runs out) costs one collection of its jmx group:
// given up within the client's collection budget as CONNECTION_FAILURE, the connection
// dropped; the next collections connect anew, each within the budget; the jdbc group beside
// it answers.
TEST_F(JavaAgent, AnMBeanServerThatTricklesAfterTheConnectCostsOneCollection) {
    const int port = testports::freePort();
    Process &jvm = peer({"/usr/bin/java", "-Djava.rmi.server.hostname=127.0.0.1",
                         sourceDir() + "/tests/java/JmxPeer.java", std::to_string(port), "trickle"});
    ASSERT_TRUE(eventually(60, [&] { return jvm.out().find("\nready\n") != std::string::npos; }))
        << jvm.out() << jvm.err();
    const std::string url = "service:jmx:rmi:///jndi/rmi://127.0.0.1:" + std::to_string(port) + "/jmxrmi";
    ASSERT_EQ(system(("sqlite3 " + dir_ + "/db.sqlite \"create table t(name text, n integer); insert into t values('side', 7);\"").c_str()), 0);
    start({{"JC_Jmx_Counter_URL", url},
           {"JC_Db_Rows_URL", "jdbc:sqlite:" + dir_ + "/db.sqlite"},
           {"JC_Db_Rows_QUERY", "select name, n from t"},
           {"VEV_COLLECTION_TIMEOUT", "6"}});
    ASSERT_TRUE(eventually(60, [&] { return !cells(sample("K07JDB"), {"Name"}).empty(); })) << clientTrace();
    const std::string given = "group Jmx_Counter: the MBean server " + url + " did not answer within 5 s";
    EXPECT_TRUE(codeBecomes("K07JMXCT", "Jmx_Counter", "1/37")) << code("Jmx_Counter") << clientTrace();
    EXPECT_TRUE(eventually(20, [&] { return clientTrace().find(given) != std::string::npos; })) << clientTrace();
    // The next collections connect anew (the server trickles that too): each is given up
    // within the budget.
    EXPECT_TRUE(eventually(30, [&] {
        sample("K07JMXCT");
        return count(clientTrace(), "group Jmx_Counter: no connection to " + url + " within 5 s") >= 2;
    })) << clientTrace();
    EXPECT_EQ(code("Jmx_Counter"), "1/37") << clientTrace();
    EXPECT_EQ(cells(sample("K07JDB"), {"Name"}), std::vector<std::string>{"side"});
}
