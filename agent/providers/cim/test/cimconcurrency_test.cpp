// Collections, resets and indications of CIM groups at once, against a CIM-XML server on
// loopback: each request takes one consistent set of settings (run under ThreadSanitizer).
#include "cimqueryclass.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include <atomic>
#include <filesystem>
#include <mutex>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

namespace {

// One instance named CIM_A.K="k" with the string property S. The servers below send it for every
// request, whatever the method, so creates and deletes get it too.
const char *kAnswer =
    "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<CIM CIMVERSION=\"2.0\" DTDVERSION=\"2.0\"><MESSAGE ID=\"1\" "
    "PROTOCOLVERSION=\"1.0\"><SIMPLERSP><IMETHODRESPONSE NAME=\"EnumerateInstances\"><IRETURNVALUE>"
    "<VALUE.NAMEDINSTANCE><INSTANCENAME CLASSNAME=\"CIM_A\"><KEYBINDING NAME=\"K\"><KEYVALUE VALUETYPE=\"string\">k"
    "</KEYVALUE></KEYBINDING></INSTANCENAME><INSTANCE CLASSNAME=\"CIM_A\"><PROPERTY NAME=\"S\" TYPE=\"string\"><VALUE>v"
    "</VALUE></PROPERTY></INSTANCE></VALUE.NAMEDINSTANCE></IRETURNVALUE></IMETHODRESPONSE></SIMPLERSP></MESSAGE></CIM>";

// Carries no INSTANCENAME, so the handler goes straight from waiting to reading properties.
const char *kIndication =
    "<CIM><MESSAGE ID=\"2\"><SIMPLEEXPREQ><EXPMETHODCALL NAME=\"ExportIndication\"><EXPPARAMVALUE NAME=\"NewIndication\">"
    "<INSTANCE CLASSNAME=\"CIM_AlertIndication\"><PROPERTY NAME=\"S\" TYPE=\"string\"><VALUE>event</VALUE></PROPERTY>"
    "</INSTANCE></EXPPARAMVALUE></EXPMETHODCALL></SIMPLEEXPREQ></MESSAGE></CIM>";

// Two groups are polled by a thread each while a third thread resets both and a fourth feeds
// indications to the first, so settings are swapped in the middle of requests.
TEST(CIMConcurrency, CollectionsResetsAndIndicationsAtOnce) {
    httplib::Server server;
    std::atomic<int> requests{0};
    server.Post("/cimom", [&](const httplib::Request &, httplib::Response &response) {
        ++requests;
        response.set_content(kAnswer, "application/xml");
    });
    int port = server.bind_to_any_port("127.0.0.1");
    // Checked before the serving thread exists: a failed ASSERT returns at once, and destroying a
    // joinable std::thread would end the process.
    ASSERT_GT(port, 0);
    std::thread serving([&] { server.listen_after_bind(); });
    const std::string portText = std::to_string(port);
    // The environment is set before any thread that may read it starts, and is not touched again
    // until all have been joined, since setenv may not run alongside getenv.
    setenv("CIM_PORT", portText.c_str(), 1);
    setenv("CIM_AUTH", "BASIC", 1);
    setenv("CIM_USERID", "u", 1);
    setenv("CIM_PASSWORD", "p", 1);
    {
        CIMQueryClass first("APP", "G1", "root/cimv2", "CIM_A", nullptr);
        CIMQueryClass second("APP", "G2", "root/cimv2", "CIM_A", nullptr);
        std::atomic<bool> stop{false};
        std::vector<std::thread> threads;
        // The lambda copies the group pointer, because the loop variable is gone before the thread
        // is done.
        for (CIMQueryClass *group : {&first, &second})
            threads.emplace_back([group, &stop] {
                while (!stop.load()) {
                    group->internalCollectData(nullptr);
                    group->clearNewResultSet();
                }
            });
        threads.emplace_back([&] {
            while (!stop.load()) {
                first.reset();
                second.reset();
            }
        });
        threads.emplace_back([&] {
            while (!stop.load()) first.indicationReceived(kIndication);
        });
        std::this_thread::sleep_for(std::chrono::milliseconds(1500));
        stop.store(true);
        // The threads use both groups by address, so they must end before the block destroys the
        // groups. The joins also let the error code be read without a race.
        for (std::thread &t : threads) t.join();
        EXPECT_EQ(first.getPerfErrorCode(), OBJECT_ACTIVE);
    }
    // With one request for each collection, three requests from two groups mean that at least one
    // group collected twice.
    EXPECT_GT(requests.load(), 2);
    server.stop();
    serving.join();
    // The environment belongs to the whole process; values left behind would become settings of
    // the tests that follow.
    for (const char *name : {"CIM_PORT", "CIM_AUTH", "CIM_USERID", "CIM_PASSWORD"}) unsetenv(name);
}

} // namespace

namespace {

// Settings compare exactly: "yes" is not "YES" (plain HTTP on CIM_PORT) and "basic" is not
// "LOCAL" (Basic authentication to CIM_HOSTNAME).
TEST(CIMSettingsCase, LowerCaseValues) {
    httplib::Server server;
    std::mutex lock; // the socket orders the handler before the check, unseen by TSan
    std::string authorization, host;
    server.Post("/cimom", [&](const httplib::Request &request, httplib::Response &response) {
        std::lock_guard<std::mutex> guard(lock);
        authorization = request.get_header_value("Authorization");
        host = request.get_header_value("Host");
        response.set_content(kAnswer, "application/xml");
    });
    int port = server.bind_to_any_port("127.0.0.1");
    ASSERT_GT(port, 0);
    std::thread serving([&] { server.listen_after_bind(); });
    const std::string portText = std::to_string(port);
    setenv("CIM_PORT", portText.c_str(), 1);
    // Port 1 exposes a wrong choice: were "yes" taken as "YES", the request would go there and not
    // reach the server.
    setenv("CIM_SSL_PORT", "1", 1);
    setenv("CIM_SSL", "yes", 1);
    setenv("CIM_AUTH", "basic", 1);
    setenv("CIM_HOSTNAME", "127.0.0.1", 1);
    {
        CIMQueryClass group("APP", "G", "root", "CIM_A", nullptr);
        std::string response;
        EXPECT_TRUE(group.makeRequest("EnumerateInstances", "root", group.enumerateInstancesDocument(), response));
        std::lock_guard<std::mutex> guard(lock);
        // The colon is byte 0x3A, bits 00111010. Its first six bits are 14, "O"; the remaining
        // "10", padded with zeros, are 32, "g"; two "=" fill the group. The user and password are
        // empty because this test does not set them and the one before removes its own.
        EXPECT_EQ(authorization, "Basic Og==") << "an empty user and password still send the lone colon";
        // Local authentication would have gone to "localhost", so the address shows that "basic"
        // was not taken as "LOCAL".
        EXPECT_EQ(host, "127.0.0.1:" + portText);
    }
    server.stop();
    serving.join();
    for (const char *name : {"CIM_PORT", "CIM_SSL_PORT", "CIM_SSL", "CIM_AUTH", "CIM_HOSTNAME"}) unsetenv(name);
}

} // namespace

namespace {

// Linux lists one directory entry here for each thread of the process, so the count includes
// threads started by libraries.
size_t threadCount() {
    size_t n = 0;
    for (const auto &entry : std::filesystem::directory_iterator("/proc/self/task")) {
        (void)entry;
        ++n;
    }
    return n;
}

// A filtered group's listener serves indications while the group lives; deleting the group
// stops and joins it, then deletes subscription, filter and handler on the server.
TEST(CIMListenerLifetime, NoListenerThreadOutlivesItsGroup) {
    httplib::Server server;
    std::mutex lock;
    std::vector<std::string> calls;
    server.Post("/cimom", [&](const httplib::Request &request, httplib::Response &response) {
        std::string body = request.body;
        std::string cls;
        size_t at = body.find("CLASSNAME=\"");
        // The 11 is the length of the searched text up to and including its quote. For
        // CLASSNAME="CIM_A" found at 0, the name starts at 11, the closing quote is at 16 and the
        // length is 5.
        if (at != std::string::npos) cls = body.substr(at + 11, body.find('"', at + 11) - at - 11);
        {
            std::lock_guard<std::mutex> guard(lock);
            calls.push_back(request.get_header_value("CIMMethod") + " " + cls);
        }
        response.set_content(kAnswer, "application/xml");
    });
    int port = server.bind_to_any_port("127.0.0.1");
    ASSERT_GT(port, 0);
    std::thread serving([&] { server.listen_after_bind(); });
    const std::string portText = std::to_string(port);
    setenv("CIM_PORT", portText.c_str(), 1);
    setenv("CIM_AUTH", "BASIC", 1);
    setenv("CIM_HOSTNAME", "127.0.0.1", 1);
    // A first exchange starts the server's own workers, so that they are counted below.
    httplib::Client(std::string("127.0.0.1"), port).Post("/cimom", "", "application/xml");
    // Taken after the first exchange and before the group exists, so that the listener is the
    // difference the later count would show.
    const size_t before = threadCount();
    {
        CIMQueryClass group("APP", "G", "root", "CIM_AlertIndication", "SELECT * FROM CIM_AlertIndication");
        group.initListener();
        YHT1_Implementation implementation{};
        // The port is asked for only after initListener, and the indication is then posted to it
        // as a CIM server would.
        ASSERT_EQ(YHT1_QueryImplementation(sizeof(implementation), &implementation), 0u);
        char name[256];
        SVC1_Info(25, name, sizeof(name));
        httplib::Client client(std::string("127.0.0.1"), static_cast<int>(implementation.port));
        auto reply = client.Post((std::string("///") + name + "/CIMListener").c_str(), kIndication, "application/xml");
        ASSERT_TRUE(reply);
        EXPECT_EQ(reply->status, 200);
        EXPECT_EQ(reply->get_header_value("CIMExport"), "MethodResponse");
        // Declared after the group, so it is destroyed first. The group's destructor sends
        // requests whose handler takes this same lock; were it still held, they would wait for it.
        std::lock_guard<std::mutex> guard(lock);
        // Drops the first exchange and the calls made while setting up, leaving only what the
        // destructor sends.
        calls.clear();
    }
    // Holds only if the destructor waits for the listener thread to end instead of merely telling
    // it to stop.
    EXPECT_EQ(threadCount(), before);
    {
        std::lock_guard<std::mutex> guard(lock);
        // The order matters as well as the set: a subscription refers to its filter and handler,
        // so it goes before them.
        EXPECT_EQ(calls, (std::vector<std::string>{"DeleteInstance CIM_IndicationSubscription",
                                                    "DeleteInstance CIM_IndicationFilter",
                                                    "DeleteInstance CIM_IndicationHandlerCIMXML"}));
    }
    // The server stops only after the block above, because the group's destructor still needs it
    // to answer the deletes.
    server.stop();
    serving.join();
    for (const char *name : {"CIM_PORT", "CIM_AUTH", "CIM_HOSTNAME"}) unsetenv(name);
}

} // namespace
