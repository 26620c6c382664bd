// The provider server's own rules, in process: command lines split into arguments, the port
// and its file, the settings that replace the description's values, restarts and their
// limit, the server's threads, client return codes, the group element's spellings and subnode
// copies.  Each test is a process of its own (the server is one per process).
#include "customproviderserver.h"
#include "customqueryclass.h"
#include "socket_client.h"
#include "test_ports.h"

#include "../../../base/test/configmap_fixture.h"
#include "../../../core/test/querytest.h"

#include "metadata.h"
#include "startup.h"

#include <gtest/gtest.h>

#include <dirent.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;
using querytest::ScopedEnv;

TEST(CustomProviderServer, SplitsCommandLinesAsTheClientsExpect) {
    const struct {
        const char *command;
        std::vector<std::string> arguments;
    } cases[] = {
        {R"(java -jar "my client.jar" -x a)", {"java", "-jar", "my client.jar", "-x", "a"}},
        {"prog  -v", {"prog", "", "-v"}},
        {R"(say \"hi\")", {"say", "\"hi\""}},
        {" lead", {"", "lead"}},
        {"tab\there", {"tab", "here"}},
        {"trail ", {"trail"}},
        {R"("quoted start" x)", {"quoted start", "x"}},
        {"", {}},
    };
    for (const auto &c : cases) EXPECT_EQ(CustomProviderServer::splitCommand(c.command), c.arguments) << c.command;
    EXPECT_TRUE(CustomProviderServer::splitCommand(nullptr).empty());
}

TEST(CustomProviderServer, PortFilePathFromTmpProductCodeAndInstance) {
    const struct {
        const char *tmp, *code, *instance, *path;
    } cases[] = {
        {"/var/tmp", "k07", "one", "/var/tmp/k07_one_cps.properties"},
        {nullptr, "", "one", "/tmp/_one_cps.properties"},
        {nullptr, "k07", "", "/tmp/k07_cps.properties"},
        {"/var/tmp", "", "", "/var/tmp/_cps.properties"},
    };
    CustomProviderServer server;
    for (const auto &c : cases) {
        ScopedEnv tmp("TMP", c.tmp);
        instanceName = ZRB::String(c.instance);
        server.setProductCode(c.code);
        EXPECT_EQ(server.portFilePath(), c.path) << (c.tmp ? c.tmp : "(unset)") << " " << c.code << " " << c.instance;
    }
    instanceName = ZRB::String("");
}

// A server made only to read a setting leaves the process's server alone; once that one is
// stopped and its groups gone, the next start of groups gets a new one.
TEST(CustomProviderServer, TheProcessServerOutlivesOtherInstancesAndComesBackAfterItsStop) {
    { CustomProviderServer reader; }
    CustomProviderServer *first = CustomProviderServer::getCPS();
    ASSERT_NE(first, nullptr);
    CustomProviderServer::forgetStoppedServer(); // still serving: kept
    EXPECT_EQ(CustomProviderServer::getCPS(), first);
    CustomProviderServer::shutdownServer();
    EXPECT_EQ(CustomProviderServer::getCPS(), nullptr);
    CustomProviderServer::forgetStoppedServer();
    CustomProviderServer *second = CustomProviderServer::getCPS();
    ASSERT_NE(second, nullptr);
    EXPECT_NE(second, first);
    CustomProviderServer::shutdownServer();
    CustomProviderServer::forgetStoppedServer();
}

// The names of the process's threads.
std::vector<std::string> threadNames() {
    std::vector<std::string> names;
    DIR *dir = opendir("/proc/self/task");
    if (dir == nullptr) return names;
    while (dirent *entry = readdir(dir)) {
        if (entry->d_name[0] == '.') continue;
        std::ifstream in(std::string("/proc/self/task/") + entry->d_name + "/comm");
        std::string name;
        if (std::getline(in, name)) names.push_back(name);
    }
    closedir(dir);
    return names;
}

int threadsNamed(const std::string &name) {
    int count = 0;
    for (const std::string &n : threadNames()) count += n == name;
    return count;
}

template <typename Condition> bool eventually(Condition condition, std::chrono::milliseconds limit = 20s) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(20ms);
    }
    return true;
}

bool processAlive(int pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    if (!std::getline(in, line)) return false;
    const size_t close = line.rfind(')');
    return close != std::string::npos && close + 2 < line.size() && line[close + 2] != 'Z';
}

const char kMetadata[] = R"(
  <metadata>
    <ag name="Rows" table="K07ROWS">
      <attr name="Name" type="1" size="32"/>
      <attr name="Count" type="0" size="4"/>
    </ag>
    <ag name="Pushed" table="K07PUSH">
      <attr name="Name" type="1" size="32"/>
    </ag>
    <ag name="Caps" table="K07CAPS">
      <attr name="Name" type="1" size="32"/>
    </ag>
    <ag name="Upper" table="K07UPPR">
      <attr name="Name" type="1" size="32"/>
    </ag>
    <ag name="Events" table="K07EVTS" pure="true">
      <attr name="Name" type="1" size="32"/>
    </ag>
    <ag name="Outside" table="K07OUTS">
      <attr name="Name" type="1" size="32"/>
    </ag>
    <ag name="Rows_${NAME}" table="K07SUBN" subnode_type="DB">
      <attr name="Name" type="1" size="32"/>
    </ag>
  </metadata>
  <perf_object_enum_list>
    <perf_object_enum enumeration="104" error_code="CLIENT_104"/>
  </perf_object_enum_list>
)";

// A description with the metadata above, the client list given and the groups given.
std::string description(const std::string &clients, const std::string &groups) {
    return R"(<?xml version="1.0" encoding="UTF-8"?>
<agent>
  <repeatable_section name="DB"/>
  <appl name="K07" nodeType="K07" hostName="" hostType="" affinity="%K07.DYNAMIC" agentVersion="01.00.00" version="01.00.00" service="K07Agent" internalAgentVersion="1"/>)" +
           std::string(kMetadata) + clients + groups + "\n</agent>\n";
}

std::string group(const char *ag, const char *client, const std::string &extra = "") {
    return std::string("\n  <custom app=\"K07\" ag=\"") + ag + "\" client_name=\"" + client + "\" " + extra +
           ">\n    <metric name=\"Name\" type=\"STRING_DATA\" size=\"32\" key=\"true\" visible=\"true\"/>\n"
           "    <metric name=\"Count\" type=\"NUMERIC_DATA\" size=\"4\" visible=\"true\"/>\n  </custom>";
}

// A server of a description read the agent's way; stopped (with its clients) at the end.
class ProviderServer : public LocalConfigMapTest {
protected:
    void SetUp() override {
        LocalConfigMapTest::SetUp();
        char folder[] = "/tmp/cps-server-XXXXXX";
        ASSERT_NE(mkdtemp(folder), nullptr);
        dir_ = folder;
        tmp_ = std::make_unique<ScopedEnv>("TMP", dir_.c_str());
        instanceName = ZRB::String("inst");
    }
    void TearDown() override {
        CustomProviderServer::shutdownServer();
        if (server_ != nullptr)
            for (const char *name : {"rows", "outside", "second"})
                if (clientDefinition *d = server_->findClient(name); d != nullptr && d->pid.load() > 1)
                    kill(d->pid.load(), SIGKILL);
        groups_.clear();
        CustomProviderServer::forgetStoppedServer();
        // What reading the description left in the process.
        deleteAllAttributeGroupMeta();
        for (int i = 0; i < repeatableSections.getCount(); ++i) free(repeatableSections.get(i));
        repeatableSections.clear();
        std::error_code ec;
        std::filesystem::remove_all(dir_, ec);
        LocalConfigMapTest::TearDown();
    }

    void read(const std::string &xml) {
        const std::string path = dir_ + "/agent.xml";
        std::ofstream(path) << xml;
        groups_ = querytest::readDescriptionFile(path);
        server_ = CustomProviderServer::getCPS();
        ASSERT_NE(server_, nullptr);
    }
    CustomQueryClass *query(const char *group) {
        for (auto &g : groups_)
            if (auto *q = dynamic_cast<CustomQueryClass *>(g.get()); q && strcmp(q->getAttributeGroup(), group) == 0)
                return q;
        return nullptr;
    }
    std::string readPortFile() {
        std::ifstream in(server_->portFilePath());
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
    }
    // A client of the server's socket registered for the groups given.
    std::unique_ptr<TestClient> registered(const std::vector<std::string> &groups) {
        auto client = std::make_unique<TestClient>(server_->getSocket()->getPort());
        std::string line = "<cpciRegister ver=\"6\" threaded=\"true\" secret=\"" + server_->getSocket()->getSecret() + "\">";
        for (const std::string &g : groups) line += "<attrGroup name=\"" + g + "\" ver=\"1\"/>";
        EXPECT_TRUE(client->send(line + "</cpciRegister>\n"));
        for (const std::string &g : groups)
            EXPECT_TRUE(eventually([&] { return server_->getSocket()->isAttrGroupConnected(g.c_str()); })) << g;
        return client;
    }

    std::string dir_;
    std::unique_ptr<ScopedEnv> tmp_;
    std::vector<std::unique_ptr<VYClientClass>> groups_;
    CustomProviderServer *server_ = nullptr;
};

const std::string kOutsideOnly = R"(
  <custom_provider_client_list product_code="k07" port="0">
    <custom_provider_client name="outside"/>
  </custom_provider_client_list>)";

// Port 0: a free port is bound, and CP_PORT and the port file carry it.
TEST_F(ProviderServer, BindsAFreePortThatTheEnvironmentAndThePortFileCarry) {
    ScopedEnv port("CP_PORT", nullptr);
    read(description(kOutsideOnly, group("Outside", "outside")));
    server_->run();
    const unsigned bound = server_->getSocket()->getPort();
    ASSERT_GT(bound, 0u);
    EXPECT_EQ(server_->portFilePath(), dir_ + "/k07_inst_cps.properties");
    const std::string content = readPortFile();
    std::smatch m;
    ASSERT_TRUE(std::regex_match(content, m, std::regex("CP_PORT=([0-9]+)\nCP_SECRET=([0-9a-f]{64})\n"))) << content;
    EXPECT_EQ(m[1].str(), std::to_string(bound));
    EXPECT_EQ(m[2].str(), server_->getSocket()->getSecret());
    struct stat st {};
    ASSERT_EQ(stat(server_->portFilePath().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    char *exported = getConfigurationProperty("CP_PORT");
    ASSERT_NE(exported, nullptr);
    EXPECT_EQ(std::string(exported), std::to_string(bound));
    free(exported);
    // The secret is never the agent's own (its children would inherit it).
    char *secret = getConfigurationProperty("CP_SECRET");
    EXPECT_EQ(secret, nullptr);
    free(secret);
}

// Every client has a command: nobody needs the port file.
TEST_F(ProviderServer, NoPortFileWhenEveryClientIsStartedByTheAgent) {
    read(description(R"(
  <custom_provider_client_list product_code="k07">
    <custom_provider_client name="rows"><executable value="sleep 60"/></custom_provider_client>
  </custom_provider_client_list>)",
                     group("Rows", "rows")));
    server_->run();
    EXPECT_TRUE(eventually([&] { return server_->findClient("rows")->pid.load() > 1; }));
    EXPECT_NE(access(server_->portFilePath().c_str(), F_OK), 0);
}

// CP_PORT replaces the port attribute, VEV_CPS_LISTENTIME listen_time, and
// VEV_CPS_MAXRESTARTS the restart count of clients with an executable only.
TEST_F(ProviderServer, SettingsReplaceTheDescriptionsValues) {
    // A port that is free now and kept from every other test.
    const unsigned freePort = testports::freePort();

    ScopedEnv port("CP_PORT", std::to_string(freePort).c_str());
    ScopedEnv listen("VEV_CPS_LISTENTIME", "7");
    ScopedEnv restarts("VEV_CPS_MAXRESTARTS", "9");
    read(description(R"(
  <custom_provider_client_list product_code="k07" port="1" listen_time="2">
    <custom_provider_client name="rows"><executable value="sleep 60" restart_count="2"/></custom_provider_client>
    <custom_provider_client name="outside"/>
  </custom_provider_client_list>)",
                     ""));
    EXPECT_EQ(server_->getListentime(), 7);
    EXPECT_EQ(server_->findClient("rows")->maxRestarts, 9);
    EXPECT_EQ(server_->findClient("outside")->maxRestarts, 3);
    server_->run();
    EXPECT_EQ(server_->getSocket()->getPort(), freePort);
}

const std::string kStartedRows = R"(
  <custom_provider_client_list product_code="k07">
    <custom_provider_client name="rows"><executable value="sleep 60" restart_count="2"/></custom_provider_client>
    <custom_provider_client name="outside"/>
  </custom_provider_client_list>)";

// Two collections failing at once restart the client once; the limit stops restarts; a client
// the agent did not start is never restarted.
TEST_F(ProviderServer, RestartsOnceAtATimeUpToTheLimit) {
    read(description(kStartedRows, group("Rows", "rows") + group("Outside", "outside")));
    server_->run();
    clientDefinition *rows = server_->findClient("rows");
    ASSERT_TRUE(eventually([&] { return rows->pid.load() > 1; }));
    const int first = rows->pid.load();

    // The first restart pauses while it holds the restart; a second one meanwhile returns.
    std::thread restarting([&] { server_->restartClientByName("rows"); });
    EXPECT_TRUE(eventually([&] { return rows->restartedCount.load() == 1; }));
    server_->restartClientByName("rows");
    EXPECT_EQ(rows->restartedCount.load(), 1);
    EXPECT_TRUE(eventually([&] { return rows->pid.load() > 1 && rows->pid.load() != first; }));
    // The old client was told to end and was reaped by its own waiting thread.
    EXPECT_TRUE(eventually([&] { return !processAlive(first); }));

    // At the limit nothing is started (once the first restart's pause is over).
    restarting.join();
    rows->restartedCount.store(2);
    const int second = rows->pid.load();
    server_->restartClientByName("rows");
    EXPECT_EQ(rows->restartedCount.load(), 2);
    EXPECT_EQ(rows->pid.load(), second);
    EXPECT_TRUE(processAlive(second));

    server_->restartClientByName("outside");
    EXPECT_EQ(server_->findClient("outside")->restartedCount.load(), 0);
    server_->restartClientByName("nobody");
}

// A collection that returns rows allows the restarts again; the status follows the
// client's connection.
TEST_F(ProviderServer, RowsResetTheRestartCount) {
    ScopedEnv delay("VEV_COLLECTION_DELAY", "0");
    ScopedEnv timeout("VEV_COLLECTION_TIMEOUT", "20");
    read(description(kStartedRows, group("Outside", "outside")));
    server_->run();
    clientDefinition *outside = server_->findClient("outside");
    auto client = registered({"Outside"});
    outside->restartedCount.store(3);
    std::thread answering([&] {
        std::string request;
        for (int i = 0; i < 5 && request.find("<dataRequest") == std::string::npos; ++i) request = client->readLine(10000);
        std::smatch m;
        if (!std::regex_search(request, m, std::regex("id=\"([0-9]+)\""))) return;
        client->send("<dataResponse id=\"" + m[1].str() +
                     "\"><attrGroup name=\"Outside\"/><in><a v=\"x\"/><a v=\"1\"/></in></dataResponse>\n");
    });
    server_->collectData(query("Outside"), nullptr, nullptr);
    answering.join();
    EXPECT_EQ(outside->restartedCount.load(), 0);
    EXPECT_EQ(query("Outside")->getPerfObjectStatus(), PERF_OBJECT_ACTIVE);
    EXPECT_EQ(query("Outside")->getPerfErrorCode(), OBJECT_ACTIVE);
    // The client's connection closes: inactive, code 1.
    client->close();
    EXPECT_TRUE(eventually([&] { return query("Outside")->getPerfObjectStatus() == PERF_OBJECT_INACTIVE; }));
    EXPECT_EQ(int(query("Outside")->getPerfErrorCode()), 1);
}

// listen_time 0: no monitor thread; stopping leaves none of the server's threads.
TEST_F(ProviderServer, ThreadsFollowListenTimeAndEndAtTheStop) {
    const char *names[] = {"cdp-cps-listen", "cdp-cps-request", "cdp-cps-monitor"};
    for (const char *n : names) EXPECT_EQ(threadsNamed(n), 0) << n;
    read(description(kOutsideOnly, group("Outside", "outside")));
    server_->run();
    EXPECT_TRUE(eventually([&] { return threadsNamed("cdp-cps-listen") == 1 && threadsNamed("cdp-cps-request") == 1; }));
    EXPECT_EQ(threadsNamed("cdp-cps-monitor"), 0);
    CustomProviderServer::shutdownServer();
    for (const char *n : names) EXPECT_TRUE(eventually([&] { return threadsNamed(n) == 0; })) << n;
    EXPECT_EQ(CustomProviderServer::getCPS(), nullptr);
    // Groups deleted after the stop find no server and do not fail.
    groups_.clear();
}

TEST_F(ProviderServer, AMonitorRunsWithAListenTime) {
    read(description(R"(
  <custom_provider_client_list product_code="k07" listen_time="30">
    <custom_provider_client name="outside"/>
  </custom_provider_client_list>)",
                     group("Outside", "outside")));
    // Ten groups opening to peers run the server once.
    for (int i = 0; i < 10; ++i) query("Outside")->openToPeers();
    EXPECT_TRUE(eventually([&] { return threadsNamed("cdp-cps-monitor") == 1 && threadsNamed("cdp-cps-listen") == 1; }));
    const auto stop = std::chrono::steady_clock::now();
    CustomProviderServer::shutdownServer();
    // The monitor ends at once, not after its listen time (a joined thread can still show in
    // /proc for a moment).
    EXPECT_TRUE(eventually([&] { return threadsNamed("cdp-cps-monitor") == 0; }, 10s));
    EXPECT_LT(std::chrono::steady_clock::now() - stop, 15s);
}

// A client's rc: the number itself where a perf_object_enum defines it, else 5; a matching
// rc element changes only the trace.
TEST_F(ProviderServer, ClientReturnCodes) {
    read(description(R"(
  <custom_provider_client_list product_code="k07">
    <custom_provider_client name="outside">
      <rc rc="104" msg="one hundred and four" type="ERROR"/>
      <rc rc="12" msg="twelve" type="ERROR"/>
      <rc msg="no rc"/>
    </custom_provider_client>
  </custom_provider_client_list>)",
                     group("Outside", "outside") + group("Rows", "nobody")));
    const struct {
        const char *rc;
        int code;
    } cases[] = {{"104", 104}, {"12", 5}, {"7", 5}, {"", 5}, {"0", 5}};
    for (const auto &c : cases) EXPECT_EQ(int(server_->processRC(query("Outside"), c.rc)), c.code) << c.rc;
    EXPECT_EQ(server_->findClient("outside")->rcMap.size(), 2u);
    // The group of an undefined client.
    EXPECT_EQ(server_->processRC(query("Rows"), "104"), OBJECT_CURRENTLY_UNAVAILABLE);
}

// socket="true" only, in that spelling, makes a socket-pushed group: active from the start,
// never expiring; data_format is kept as written.
TEST_F(ProviderServer, TheGroupElementsSpellings) {
    read(description(kOutsideOnly, group("Pushed", "outside", R"(data_format="UTF-8" socket="true")") +
                                       group("Caps", "outside", R"(data_format="utf-8" socket="True")") +
                                       group("Upper", "outside", R"(data_format="UTF-8" socket="TRUE")") +
                                       group("Events", "outside", R"(data_format="UTF-8" socket="true")") +
                                       group("Rows", "outside") + R"(
  <custom app="K07" client_name="outside"/>
  <custom app="K07" ag="Outside" data_format="UTF-8"/>)"));
    ASSERT_NE(query("Pushed"), nullptr);
    EXPECT_TRUE(query("Pushed")->isSocketGroup());
    EXPECT_EQ(query("Pushed")->getPerfObjectStatus(), PERF_OBJECT_ACTIVE);
    EXPECT_EQ(query("Pushed")->getPerfErrorCode(), OBJECT_ACTIVE);
    EXPECT_FALSE(query("Pushed")->isExpired());
    EXPECT_FALSE(query("Caps")->isSocketGroup());
    EXPECT_FALSE(query("Upper")->isSocketGroup());
    EXPECT_TRUE(query("Events")->isSocketGroup());
    EXPECT_STREQ(query("Caps")->getDataType(), "utf-8");
    EXPECT_STREQ(query("Rows")->getDataType(), "");
    EXPECT_EQ(query("Rows")->getPerfErrorCode(), OBJECT_NOT_FOUND);
    // The elements lacking ag or client_name make no group.
    EXPECT_EQ(query("Outside"), nullptr);
    EXPECT_EQ(groups_.size(), 5u);
}

// A subnode copy's performance-object name takes the subnode's own properties.
TEST_F(ProviderServer, SubnodeCopiesNameTheirObjectFromTheirOwnProperties) {
    ASSERT_EQ(configMap->addSection("DB", "alpha"), 1);
    ASSERT_EQ(configMap->addSection("DB", "beta"), 2);
    configMap->setSubnodeProperty("DB", 1, "NAME", "first", false);
    configMap->setSubnodeProperty("DB", 2, "NAME", "second", false);
    set("NAME", "plain");
    read(description(kOutsideOnly, group("Rows_${NAME}", "outside", R"(data_format="UTF-8")")));
    CustomQueryClass *master = query("Rows_${NAME}");
    ASSERT_NE(master, nullptr);
    auto *meta = static_cast<AttributeGroupMeta *>(metaMap.get("Rows_${NAME}"));
    ASSERT_NE(meta, nullptr);
    master->setAttributeGroupMeta(meta); // as the loader does
    EXPECT_STREQ(master->getPerfObjectName(), "Rows_plain");
    CustomQueryClass alpha(master, "alpha"), beta(master, "beta");
    EXPECT_STREQ(alpha.getPerfObjectName(), "Rows_first");
    EXPECT_STREQ(beta.getPerfObjectName(), "Rows_second");
    EXPECT_STREQ(alpha.getAttributeGroup(), "Rows_${NAME}");
    EXPECT_STREQ(alpha.getClientName(), "outside");
}

// A started client that stops reading: the request that cannot be written closes its
// connection, and the monitor starts the client again.
TEST_F(ProviderServer, AClientThatStopsReadingIsStartedAgain) {
    ScopedEnv timeout("VEV_COLLECTION_TIMEOUT", "1");
    const std::string script = dir_ + "/client.py", deaf = dir_ + "/deaf";
    std::ofstream(script) << R"(import os, socket, time
deaf = os.path.exists(os.environ["DEAF_MARK"])
s = socket.socket()
if deaf:
    s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
s.connect(("127.0.0.1", int(os.environ["CP_PORT"])))
s.sendall(('<cpciRegister ver="6" threaded="true" secret="%s"><attrGroup name="Rows" ver="1"/></cpciRegister>\n'
           % os.environ["CP_SECRET"]).encode())
while True:
    if deaf:
        time.sleep(60)
    elif not s.recv(65536):
        break
)";
    std::ofstream(deaf) << "";
    ScopedEnv mark("DEAF_MARK", deaf.c_str());
    // (Under load the interpreter can take longer than the listening time to register, so the
    // monitor may start it many times first: the restarts allowed leave room for that and for
    // the restart the test waits for.)
    read(description(R"(
  <custom_provider_client_list product_code="k07" listen_time="3">
    <custom_provider_client name="rows"><executable value="python3 )" +
                         script + R"(" restart_count="1000"/></custom_provider_client>
  </custom_provider_client_list>)",
                     group("Rows", "rows")));
    server_->run();
    clientDefinition *rows = server_->findClient("rows");
    ASSERT_TRUE(eventually([&] { return server_->getSocket()->isAttrGroupConnected("Rows"); }));
    const int first = rows->pid.load();
    unlink(deaf.c_str());
    TaskRequestInfo info;
    info.name = "T";
    const std::string huge(8 * 1024 * 1024, 'h');
    info.command = huge.c_str();
    info.taskId = 1;
    info.timeout = 30;
    List instances, output;
    EXPECT_EQ(server_->executeTask("rows", info, -7, &instances, &output), -7);
    EXPECT_TRUE(eventually([&] { return rows->restartedCount.load() >= 1 && rows->pid.load() != first; }));
    EXPECT_TRUE(eventually([&] { return server_->getSocket()->isAttrGroupConnected("Rows"); }));
    EXPECT_TRUE(eventually([&] { return !processAlive(first); }));
}

} // namespace
