// The HTTP service library against real peers on loopback: the client's request as a raw
// socket reads it, its statuses, the answer limit; the server's endpoints, 404, 405 and 413.
#include "yht.h"
#include "ywn.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

namespace {

// A one-shot server that records the raw request and answers with the given text.
class RawServer {
public:
    explicit RawServer(std::string answer) : answer_(std::move(answer)) {
        fd_ = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bind(fd_, reinterpret_cast<sockaddr *>(&a), sizeof(a));
        listen(fd_, 4);
        socklen_t len = sizeof(a);
        getsockname(fd_, reinterpret_cast<sockaddr *>(&a), &len);
        port_ = ntohs(a.sin_port);
        thread_ = std::thread([this] {
            // The client connects once to check the server, then once for the request.
            for (int i = 0; i < 2; ++i) {
                int c = accept(fd_, nullptr, nullptr);
                if (c < 0) return;
                std::string got;
                char buf[4096];
                ssize_t n;
                timeval tv{2, 0};
                setsockopt(c, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
                while ((n = read(c, buf, sizeof(buf))) > 0) {
                    got.append(buf, static_cast<size_t>(n));
                    size_t end = got.find("\r\n\r\n");
                    if (end != std::string::npos && got.size() >= end + 4 + 5) break;
                }
                if (!got.empty()) {
                    request_ = got;
                    (void)!write(c, answer_.data(), answer_.size());
                }
                close(c);
                if (!got.empty()) return;
            }
        });
    }
    ~RawServer() {
        shutdown(fd_, SHUT_RDWR);
        close(fd_);
        if (thread_.joinable()) thread_.join();
    }
    int port() const { return port_; }
    // The request read; the server has answered it and ended.
    const std::string &request() {
        if (thread_.joinable()) thread_.join();
        return request_;
    }

private:
    std::string answer_, request_;
    int fd_ = -1, port_ = 0;
    std::thread thread_;
};

YHT1_Status exchange(int port, std::string &answer, YHT1_HeaderList **headers = nullptr,
                     const std::string &auth = "Basic dTpw") {
    YHT1_Client *client = nullptr;
    YHT1_NewClient(&client, 2, 0, 0);
    YHT1_ClientOptions(client, 50, 0, nullptr);
    const std::string url = "http://127.0.0.1:" + std::to_string(port) + "/cimom";
    const char *control = "no-cache\r\nCIMOperation: MethodCall\r\nCIMMethod: EnumerateInstances";
    YHT1_Header list[3] = {{YHT1_HDR_AUTHORIZATION, static_cast<int32_t>(auth.size()), auth.c_str()},
                           {YHT1_HDR_CONTENT_TYPE, 15, "application/xml"},
                           {YHT1_HDR_CACHE_CONTROL, static_cast<int32_t>(strlen(control)), control}};
    YHT1_Activity *activity = nullptr;
    YHT1_Status stc = YHT1_NewActivity(client, &activity, url.c_str(), static_cast<int>(url.size()), 2, 3, list);
    if (stc == 0) {
        YHT1_CreateEntity(activity, 185, 5);
        YHT1_Put(activity, "<x/>\n", 5);
        YHT1_HeaderList *got = nullptr;
        stc = YHT1_RequestActivity(activity, &got);
        if (headers) *headers = nullptr;
        size_t length = 0;
        YHT1_OpenEntity(activity, nullptr, &length);
        answer.assign(length, '\0');
        YHT1_Get(activity, answer.data(), &length);
        if (headers && got) {
            static std::string kept;
            for (YHT1_ResponseHeader *h = got->first; h; h = h->link)
                if (h->code == YHT1_HDR_WWW_AUTHENTICATE) kept = h->text;
            *headers = reinterpret_cast<YHT1_HeaderList *>(&kept);
        }
        YHT1_DeleteActivity(activity);
    }
    YHT1_DeleteClient(client);
    return stc;
}

TEST(YHT1Client, RequestOnTheWire) {
    RawServer server("HTTP/1.1 200 OK\r\nContent-Length: 5\r\nContent-Type: application/xml\r\n\r\nhello");
    std::string answer;
    const std::string auth = "Local\nPegasusAuthorization: Local \"u:/f:c\"";
    EXPECT_EQ(exchange(server.port(), answer, nullptr, auth), 0u);
    EXPECT_EQ(answer, "hello");
    const std::string r = server.request();
    EXPECT_EQ(r.rfind("POST /cimom HTTP/1.1\r\n", 0), 0u) << r;
    for (const char *line : {"\r\nAuthorization: Local\r\n", "\r\nPegasusAuthorization: Local \"u:/f:c\"\r\n",
                             "\r\nContent-Type: application/xml\r\n", "\r\nCache-Control: no-cache\r\n",
                             "\r\nCIMOperation: MethodCall\r\n", "\r\nCIMMethod: EnumerateInstances\r\n"})
        EXPECT_NE(r.find(line), std::string::npos) << line << " in " << r;
    EXPECT_EQ(r.find("Expect:"), std::string::npos) << r;
}

TEST(YHT1Client, Statuses) {
    std::string answer;
    {
        RawServer server("HTTP/1.1 401 Unauthorized\r\nWWW-Authenticate: Local \"/tmp/x\"\r\nContent-Length: 0\r\n\r\n");
        YHT1_HeaderList *challenge = nullptr;
        EXPECT_EQ(exchange(server.port(), answer, &challenge), YHT1_STC_NOT_AUTHORIZED);
        ASSERT_NE(challenge, nullptr);
        EXPECT_EQ(*reinterpret_cast<std::string *>(challenge), "Local \"/tmp/x\"");
    }
    {
        RawServer server("HTTP/1.1 500 Oops\r\nContent-Length: 0\r\n\r\n");
        EXPECT_EQ(exchange(server.port(), answer), YHT1_STC_HTTP_ERROR);
    }
    {
        setenv("YHT_MAX_ANSWER", "4", 1);
        RawServer server("HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello");
        EXPECT_EQ(exchange(server.port(), answer), YHT1_STC_TOO_LARGE);
        unsetenv("YHT_MAX_ANSWER");
    }
    // Nothing listens on a port just closed.
    int port = 0;
    {
        RawServer gone("");
        port = gone.port();
    }
    EXPECT_EQ(exchange(port, answer), YHT1_STC_NO_CONNECTION);
    YHT1_Client *client = nullptr;
    YHT1_NewClient(&client, 2, 0, 0);
    YHT1_Activity *activity = nullptr;
    const char *url = "http://cimserver.invalid:5988/cimom";
    YHT1_Status stc = YHT1_NewActivity(client, &activity, url, static_cast<int>(strlen(url)), 2, 0, nullptr);
    EXPECT_TRUE(stc == YHT1_STC_HOST_UNKNOWN || stc == YHT1_STC_NO_CONNECTION) << std::hex << stc;
    YHT1_DeleteClient(client);
}

YHT1_Status echo(YHT1_Request *request) {
    size_t length = 0;
    YHT1_OpenEntity(request->handle, nullptr, &length);
    std::string body(length, '\0');
    YHT1_Get(request->handle, body.data(), &length);
    const char *value = "no-cache\r\nCIMExport: MethodResponse";
    YHT1_Header header{YHT1_HDR_CACHE_CONTROL, static_cast<int32_t>(strlen(value)), value};
    YHT1_Response(request->handle, 0, 1, &header);
    std::string reply = std::string(static_cast<const char *>(request->argument)) + ":" + body;
    YHT1_CreateEntity(request->handle, 185, reply.size());
    return YHT1_Put(request->handle, reply.data(), reply.size());
}

TEST(YHT1Server, EndpointsOnOnePort) {
    YHT1_Implementation implementation{};
    ASSERT_EQ(YHT1_QueryImplementation(sizeof(implementation), &implementation), 0u);
    ASSERT_GT(implementation.port, 0u);
    YHT1_Endpoint *endpoint = nullptr;
    static char tag[] = "first";
    ASSERT_EQ(YHT1_New(&endpoint, "CIMListener", echo, tag, 120, 0), 0u);
    std::thread listener([&] { YHT1_Listen(endpoint, 0); });
    char name[256];
    SVC1_Info(25, name, sizeof(name));
    httplib::Client client("127.0.0.1", static_cast<int>(implementation.port));
    const std::string path = std::string("///") + name + "/CIMListener";
    auto ok = client.Post(path.c_str(), "body", "application/xml");
    ASSERT_TRUE(ok);
    EXPECT_EQ(ok->status, 200);
    EXPECT_EQ(ok->body, "first:body");
    EXPECT_EQ(ok->get_header_value("CIMExport"), "MethodResponse");
    auto other = client.Post("/other/CIMListener", "body", "application/xml");
    ASSERT_TRUE(other);
    EXPECT_EQ(other->status, 404);
    auto get = client.Get(path.c_str());
    ASSERT_TRUE(get);
    EXPECT_EQ(get->status, 405);
    auto big = client.Post(path.c_str(), std::string(YHT1_MAX_REQUEST + 1, 'x'), "application/xml");
    ASSERT_TRUE(big);
    EXPECT_EQ(big->status, 413);
    httplib::Client v6("::1", static_cast<int>(implementation.port));
    auto viaV6 = v6.Post(path.c_str(), "six", "application/xml");
    if (viaV6) {
        EXPECT_EQ(viaV6->body, "first:six");
    }
    EXPECT_EQ(YHT1_Stop(endpoint), 0u);
    listener.join();
    EXPECT_EQ(YHT1_Delete(endpoint), 0u);
}

} // namespace
