// The Java client's five group elements read from a description, and where the three
// take-action handlers send their tasks: the process's provider server, with test clients
// registering the groups of "javaClient" and "jmxClient" on its socket.
#include "javaproviders.h"

#include "configxmlparser.h"
#include "customproviderserver.h"
#include "socket_client.h"
#include "task_helper.h"
#include "startup.h"
#include "vyclientclass.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

using namespace std::chrono_literals;

namespace {

std::string makeDir(const char *tag) {
    std::string pattern = std::string("/tmp/") + tag + "-XXXXXX";
    EXPECT_NE(mkdtemp(pattern.data()), nullptr);
    return pattern;
}

struct ParsedGroup {
    std::string perfObjectName;
    bool socket = false;
    int metrics = 0;
};

// Loads the elements as an agent description and returns its socket-client groups by name.
std::map<std::string, ParsedGroup> load(const std::string &elements) {
    const std::string dir = makeDir("javaparsers");
    std::ofstream(dir + "/agent.xml") << "<agent>" << elements << "</agent>";
    VYClientClassList list;
    VYClientClassList *saved = queryClassList;
    queryClassList = &list;
    EXPECT_TRUE(initFromFile((dir + "/agent.xml").c_str()));
    queryClassList = saved;
    std::map<std::string, ParsedGroup> groups;
    while (VYClientClass *object = list.getFirst()) {
        list.removeClientClass(object);
        std::unique_ptr<VYClientClass> owned(object);
        auto *group = dynamic_cast<CustomQueryClass *>(object);
        if (group == nullptr) continue;
        groups[group->getAttributeGroup()] = {group->getPerfObjectName(), group->isSocketGroup(),
                                              group->getCustomMetricCount()};
    }
    EXPECT_EQ(std::system(("rm -rf '" + dir + "'").c_str()), 0);
    return groups;
}

std::string element(const char *tag, const char *group, const char *extra) {
    return std::string("<") + tag + " app=\"K07\" ag=\"" + group +
           "\" client_name=\"javaClient\" data_format=\"UTF-8\" " + extra +
           "><metric name=\"A\" type=\"STRING_DATA\" size=\"32\"/><metric name=\"B\" type=\"NUMERIC_DATA\"/></" + tag +
           ">";
}

TEST(JavaProviderParsers, TemplatesAndSocketGroupsPerElement) {
    struct Case {
        const char *tag, *group, *attributes, *perfObjectName;
        bool socket;
    };
    const std::vector<Case> cases{
        {"http", "Http_G", "socket=\"true\" name=\"ignored\"", "Http_G", true},
        {"http", "Http_Polled", "socket=\"True\"", "Http_Polled", false},
        {"jdbc", "Jdbc_G", "socket=\"true\"", "Jdbc_G", true},
        {"jmx", "Jmx_Memory", "name=\"java.lang:type=Memory\" socket=\"true\"", "Memory", false},
        {"jmx", "Jmx_Queue", "name=\"d:type=Queue;x=1\"", "Queue", false},
        {"jmx", "Jmx_Whole", "name=\"NoEquals\"", "NoEquals", false},
        {"jmx", "Jmx_Empty", "name=\"d:type=\"", "", false},
        {"regento_jms", "Jms_G", "name=\"Inbound Queue\" socket=\"true\"", "Inbound Queue", false},
        {"regento_rest", "Rest_G", "name=\"Orders\" socket=\"true\"", "Orders", false},
    };
    std::string text;
    for (const Case &c : cases) text += element(c.tag, c.group, c.attributes);
    // Without name, the three elements that need it are skipped; so is any element lacking ag.
    text += element("jmx", "Jmx_NoName", "") + element("regento_jms", "Jms_NoName", "") +
            element("regento_rest", "Rest_NoName", "") + "<http app=\"K07\" client_name=\"javaClient\"/>";
    const std::map<std::string, ParsedGroup> groups = load(text);
    EXPECT_EQ(groups.size(), cases.size());
    for (const Case &c : cases) {
        SCOPED_TRACE(c.group);
        auto it = groups.find(c.group);
        ASSERT_NE(it, groups.end());
        EXPECT_EQ(it->second.perfObjectName, c.perfObjectName);
        EXPECT_EQ(it->second.socket, c.socket);
        EXPECT_EQ(it->second.metrics, 2);
    }
    EXPECT_EQ(findXMLConfigParser("http"), &httpXMLParser);
    EXPECT_EQ(findXMLConfigParser("jdbc"), &jdbcXMLParser);
    EXPECT_EQ(findXMLConfigParser("jmx"), &jmxXMLParser);
    EXPECT_EQ(findXMLConfigParser("regento_jms"), &regentoJMSXMLParser);
    EXPECT_EQ(findXMLConfigParser("regento_rest"), &regentoRESTXMLParser);
}

TEST(JavaProviderHandlers, RegisteredForTheirExactTaskNames) {
    struct Case {
        const char *task;
        TaskHandler *handler;
    };
    for (const Case &c : std::vector<Case>{{"HTTP_URL_ADD", &httpTasks},
                                           {"HTTP_URL_REMOVE", &httpTasks},
                                           {"JMX_ADD_STRING_METRIC_WATCHER", &jmxTasks},
                                           {"JMX_ADD_GAUGE_METRIC_WATCHER", &jmxTasks},
                                           {"JMX_ADD_COUNTER_METRIC_WATCHER", &jmxTasks},
                                           {"JMX_DELETE_METRIC_WATCHER", &jmxTasks},
                                           {"JMX_MBEANS", &jmxTasks},
                                           {"JMX_INVOKE", &jmxTasks},
                                           {"REGENTO_REST_ACTION", &regentoTasks},
                                           {"HTTP_URL_ADDX", nullptr},
                                           {"HTTP_URL", nullptr},
                                           {"jmx_mbeans", nullptr},
                                           {"REGENTO_REST_ACTIONS", nullptr}})
        EXPECT_EQ(findTaskHandler(c.task), c.handler) << c.task;
}

// The process's provider server with client definitions added step by step, and a test
// client per defined client that registers its group.  The test ends the server, which stays
// ended for the rest of the process (it is the process's one server).
class JavaTaskRouting : public ::testing::Test {
protected:
    void SetUp() override {
        dir_ = makeDir("javatasks");
        setenv("TMP", dir_.c_str(), 1);
        server_ = CustomProviderServer::getCPS();
        ASSERT_NE(server_, nullptr);
        server_->setProductCode("k07");
        server_->run();
        ASSERT_NE(server_->getSocket(), nullptr);
    }
    void TearDown() override {
        clients_.clear();
        CustomProviderServer::shutdownServer();
        CustomProviderServer::forgetStoppedServer();
        EXPECT_EQ(std::system(("rm -rf '" + dir_ + "'").c_str()), 0);
    }

    void define(const char *name, const char *group) {
        auto definition = std::make_unique<clientDefinition>();
        definition->name = name;
        definition->attributeGroups.emplace_back(group);
        server_->setClientDefinition(std::move(definition));
    }
    TestClient *connect(const std::string &group) {
        CPS_Socket *socket = server_->getSocket();
        auto client = std::make_unique<TestClient>(socket->getPort());
        EXPECT_TRUE(client->connected());
        client->send("<cpciRegister ver=\"6\" threaded=\"true\" secret=\"" + socket->getSecret() +
                     "\"><attrGroup name=\"" + group + "\" ver=\"1\"/></cpciRegister>\n");
        EXPECT_EQ(client->readLine().rfind("<connection id=", 0), 0u);
        const auto deadline = std::chrono::steady_clock::now() + 10s;
        while (!socket->isAttrGroupConnected(group.c_str()) && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(1ms);
        EXPECT_TRUE(socket->isAttrGroupConnected(group.c_str()));
        clients_[group] = std::move(client);
        return clients_[group].get();
    }

    // Runs the task through its registered handler; the client of receiver (a group, or ""
    // for none) must get it and answers rc 4 with one line naming itself.  Returns the rc.
    int route(const char *task, const std::string &receiver, std::vector<std::string> *lines = nullptr) {
        TaskHandler *handler = findTaskHandler(task);
        EXPECT_NE(handler, nullptr) << task;
        if (handler == nullptr) return -1000;
        const std::string command = std::string(task) + " arg<1>";
        List instances, output;
        auto result = std::async(std::launch::async, [&] {
            return handler->handleTaskRequest(taskInfo(task, command.c_str(), ++taskId_), &instances, &output);
        });
        for (auto &[group, client] : clients_) {
            if (group != receiver) continue;
            const std::string request = client->readLine(10000);
            EXPECT_EQ(request, "<taskRequest id=\"" + std::to_string(taskId_) + "\"><task command=\"" + task +
                                   " arg&lt;1&gt;\"  /></taskRequest>")
                << task;
            client->send("<taskResponse id=\"" + std::to_string(taskId_) + "\" rc=\"4\"><output value=\"" + group +
                         "\"/></taskResponse>\n");
        }
        const int rc = result.get();
        std::vector<std::string> texts = takeTexts(output);
        takeTexts(instances);
        if (lines) *lines = texts;
        // No other client got anything.
        for (auto &[group, client] : clients_) {
            if (group == receiver) continue;
            EXPECT_EQ(client->readLine(50), "") << task << " reached " << group;
        }
        return rc;
    }

    std::string dir_;
    CustomProviderServer *server_ = nullptr;
    std::map<std::string, std::unique_ptr<TestClient>> clients_;
    int taskId_ = 100;
};

TEST_F(JavaTaskRouting, EachHandlerPicksItsClientAndReturnsItsAnswer) {
    // No client at all: 1, nothing sent.
    for (const char *task : {"HTTP_URL_ADD", "JMX_MBEANS", "REGENTO_REST_ACTION"})
        EXPECT_EQ(route(task, ""), 1) << task;
    // Only jmxClient: the JMX tasks go there, the HTTP and REST tasks nowhere.
    define("jmxClient", "Jmx_Group");
    connect("Jmx_Group");
    std::vector<std::string> lines;
    EXPECT_EQ(route("JMX_MBEANS", "Jmx_Group", &lines), 4);
    EXPECT_EQ(lines, std::vector<std::string>{"Jmx_Group"});
    EXPECT_EQ(route("JMX_ADD_GAUGE_METRIC_WATCHER", "Jmx_Group"), 4);
    EXPECT_EQ(route("HTTP_URL_ADD", ""), 1);
    EXPECT_EQ(route("REGENTO_REST_ACTION", ""), 1);
    // javaClient defined, none of its groups connected: it is preferred all the same, and the
    // task cannot be sent.
    define("javaClient", "Java_Group");
    EXPECT_EQ(route("JMX_INVOKE", ""), 1);
    EXPECT_EQ(route("HTTP_URL_REMOVE", ""), 1);
    // Connected: every task of the three handlers goes to javaClient.
    connect("Java_Group");
    for (const char *task :
         {"HTTP_URL_ADD", "HTTP_URL_REMOVE", "JMX_ADD_STRING_METRIC_WATCHER", "JMX_ADD_COUNTER_METRIC_WATCHER",
          "JMX_DELETE_METRIC_WATCHER", "JMX_MBEANS", "JMX_INVOKE", "REGENTO_REST_ACTION"}) {
        EXPECT_EQ(route(task, "Java_Group", &lines), 4) << task;
        EXPECT_EQ(lines, std::vector<std::string>{"Java_Group"}) << task;
    }
    // No answer within the take action's time-out: -2.
    TaskHandler *handler = findTaskHandler("JMX_MBEANS");
    List instances, output;
    EXPECT_EQ(handler->handleTaskRequest(taskInfo("JMX_MBEANS", "JMX_MBEANS", ++taskId_, 1), &instances, &output), -2);
    EXPECT_NE(clients_["Java_Group"]->readLine(), "");
    // While the server shuts down: 1.
    CustomProviderServer::shutdownServer();
    for (const char *task : {"HTTP_URL_ADD", "JMX_MBEANS", "REGENTO_REST_ACTION"})
        EXPECT_EQ(findTaskHandler(task)->handleTaskRequest(taskInfo(task, task, ++taskId_), &instances, &output), 1)
            << task;
}

} // namespace
