// The HTTP service library against real peers on loopback: the client's request as a raw
// socket reads it, its statuses, the answer limit; the server's endpoints, 404, 405 and 413,
// requests as raw sockets send them, and slow senders beside a normal one.
#include "slow_peer.h"
#include "yht.h"
#include "ywn.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

// A one-shot server that records the raw request and answers with the given text.
class RawServer {
public:
    // The port is left at 0, so the kernel picks a free one and getsockname reads it back. The
    // socket listens before the thread starts, so a client may connect as soon as the constructor
    // returns, even if accept has not been reached yet.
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
                // A client that stalls for 2 s makes read fail, which ends the loop with whatever
                // arrived and keeps the thread from hanging.
                timeval tv{2, 0};
                setsockopt(c, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
                while ((n = read(c, buf, sizeof(buf))) > 0) {
                    got.append(buf, static_cast<size_t>(n));
                    size_t end = got.find("\r\n\r\n");
                    // The 4 skips the blank line found at `end`, the 5 is the length of the body
                    // "<x/>\n" that exchange() sends. With the blank line at offset 200, reading
                    // stops once 209 bytes are there.
                    if (end != std::string::npos && got.size() >= end + 4 + 5) break;
                }
                // A connection that closes without sending is the client's check: it gets no
                // answer and the loop takes the next one. One that brought bytes is the request,
                // and the thread ends after answering it.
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
        // Wakes a thread still blocked in accept, which then returns an error and lets the thread
        // end. Without this the join below could wait forever when no client came.
        shutdown(fd_, SHUT_RDWR);
        close(fd_);
        if (thread_.joinable()) thread_.join();
    }
    int port() const { return port_; }
    // The request read; the server has answered it and ended.
    const std::string &request() {
        // Joining is also what makes request_ readable without a lock. Call it only after the
        // client has made its request, because it waits for the thread to end.
        if (thread_.joinable()) thread_.join();
        return request_;
    }

private:
    std::string answer_, request_;
    int fd_ = -1, port_ = 0;
    std::thread thread_;
};

// Runs one whole client exchange, from the client's creation to its deletion, and returns the
// status of the first step that decides it: creating the activity or, if that succeeded, the
// request. If the activity cannot be created, answer and *headers are left untouched.
YHT1_Status exchange(int port, std::string &answer, YHT1_HeaderList **headers = nullptr,
                     const std::string &auth = "Basic dTpw") {
    YHT1_Client *client = nullptr;
    YHT1_NewClient(&client, 2, 0, 0);
    YHT1_ClientOptions(client, 50, 0, nullptr);
    const std::string url = "http://127.0.0.1:" + std::to_string(port) + "/cimom";
    // One header value carries three header lines, parted by CRLF. RequestOnTheWire checks that
    // they arrive as Cache-Control, CIMOperation and CIMMethod.
    const char *control = "no-cache\r\nCIMOperation: MethodCall\r\nCIMMethod: EnumerateInstances";
    YHT1_Header list[3] = {{YHT1_HDR_AUTHORIZATION, static_cast<int32_t>(auth.size()), auth.c_str()},
                           {YHT1_HDR_CONTENT_TYPE, 15, "application/xml"},
                           {YHT1_HDR_CACHE_CONTROL, static_cast<int32_t>(strlen(control)), control}};
    YHT1_Activity *activity = nullptr;
    YHT1_Status stc = YHT1_NewActivity(client, &activity, url.c_str(), static_cast<int>(url.size()), 2, 3, list);
    if (stc == 0) {
        // The 5 must match the bytes put on the next line: "<x/>" and a line feed.
        YHT1_CreateEntity(activity, 185, 5);
        YHT1_Put(activity, "<x/>\n", 5);
        YHT1_HeaderList *got = nullptr;
        stc = YHT1_RequestActivity(activity, &got);
        if (headers) *headers = nullptr;
        size_t length = 0;
        // Asked without a buffer, for the length alone. The string is then sized to it before
        // YHT1_Get fills it, so the answer is read whatever status the request gave.
        YHT1_OpenEntity(activity, nullptr, &length);
        answer.assign(length, '\0');
        YHT1_Get(activity, answer.data(), &length);
        if (headers && got) {
            // The challenge text is copied before the activity is deleted, so the caller does not
            // depend on the response list. What goes out through *headers is the address of this
            // string, which the caller must cast back to std::string; a later call may overwrite
            // it.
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
    // The line feed inside the value starts a second header. On the wire both must show up as
    // lines of their own, ended by CRLF.
    const std::string auth = "Local\nPegasusAuthorization: Local \"u:/f:c\"";
    EXPECT_EQ(exchange(server.port(), answer, nullptr, auth), 0u);
    EXPECT_EQ(answer, "hello");
    const std::string r = server.request();
    // rfind with position 0 can match only at the start, so this is a test for a prefix.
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
        // The limit of 4 is one less than the 5 bytes of "hello", so the answer is refused
        // although its status is 200. The variable is set before the exchange and removed after
        // it, so the exchanges below run without it.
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
    // The top-level domain "invalid" is reserved and has no hosts. The failure shows already when
    // the activity is created, with no request made; either of two statuses is accepted.
    const char *url = "http://cimserver.invalid:5988/cimom";
    YHT1_Status stc = YHT1_NewActivity(client, &activity, url, static_cast<int>(strlen(url)), 2, 0, nullptr);
    EXPECT_TRUE(stc == YHT1_STC_HOST_UNKNOWN || stc == YHT1_STC_NO_CONNECTION) << std::hex << stc;
    YHT1_DeleteClient(client);
}

// The handler behind the endpoints of the server tests. It answers with the endpoint's argument, a
// colon and the body received, so a test can see both which endpoint was called and what reached
// it: argument "first" and body "six" give "first:six". The second line of the header value must
// arrive as a CIMExport header.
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
    // Handed over as a pointer that the handler reads on each request, so it has to outlive the
    // endpoint.
    static char tag[] = "first";
    ASSERT_EQ(YHT1_New(&endpoint, "CIMListener", echo, tag, 120, 0), 0u);
    // YHT1_Listen keeps its thread until YHT1_Stop is called, so it runs beside the test.
    std::thread listener([&] { YHT1_Listen(endpoint, 0); });
    char name[256];
    SVC1_Info(25, name, sizeof(name));
    httplib::Client client("127.0.0.1", static_cast<int>(implementation.port));
    // The extra leading slashes are on purpose: the path must still find the endpoint.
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
    // One byte over the limit, the smallest body that must be refused.
    auto big = client.Post(path.c_str(), std::string(YHT1_MAX_REQUEST + 1, 'x'), "application/xml");
    ASSERT_TRUE(big);
    EXPECT_EQ(big->status, 413);
    httplib::Client v6("::1", static_cast<int>(implementation.port));
    auto viaV6 = v6.Post(path.c_str(), "six", "application/xml");
    // A machine without IPv6 loopback gives no reply here, and the test passes without this check.
    if (viaV6) {
        EXPECT_EQ(viaV6->body, "first:six");
    }
    // Stop, join, delete, in this order: the endpoint may go only when the listening thread has
    // left it.
    EXPECT_EQ(YHT1_Stop(endpoint), 0u);
    listener.join();
    EXPECT_EQ(YHT1_Delete(endpoint), 0u);
}

// ---- the server as raw sockets see it

using Clock = std::chrono::steady_clock;

// Returns a connected socket that the caller must close, or -1 with nothing left open.
int connectTo(int port) {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof(a)) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

// Reads until the text holds `until` or the peer ends (at most 30 s); what was read.
std::string readUntil(int fd, const std::string &until) {
    std::string got;
    const Clock::time_point end = Clock::now() + std::chrono::seconds(30);
    while (got.find(until) == std::string::npos && Clock::now() < end) {
        pollfd p{fd, POLLIN, 0};
        // Waits in slices of 100 ms, so a silent peer cannot hold the loop much past its deadline.
        // A time-out or an interrupted poll just goes round again.
        if (poll(&p, 1, 100) <= 0) continue;
        char buffer[4096];
        ssize_t n = recv(fd, buffer, sizeof(buffer), 0);
        // Zero is an orderly end and a negative value an error such as a reset; both return what
        // was read so far.
        if (n <= 0) break;
        got.append(buffer, static_cast<size_t>(n));
    }
    return got;
}

// One endpoint "CIMListener" served on a thread of its own, with the time-out settings given
// (the port's loop reads them as it starts).
class Served {
public:
    Served(const char *headerTimeout, const char *bodyTimeout) {
        // Both settings go into the environment before the listening thread starts. A null clears
        // the variable, so that a value from outside the test does not count.
        setOrClear("YHT_HEADER_TIMEOUT", headerTimeout);
        setOrClear("YHT_BODY_TIMEOUT", bodyTimeout);
        YHT1_Implementation implementation{};
        EXPECT_EQ(YHT1_QueryImplementation(sizeof(implementation), &implementation), 0u);
        port_ = static_cast<int>(implementation.port);
        EXPECT_EQ(YHT1_New(&endpoint_, "CIMListener", echo, tag_, 120, 0), 0u);
        thread_ = std::thread([this] { YHT1_Listen(endpoint_, 0); });
        char name[256];
        SVC1_Info(25, name, sizeof(name));
        path_ = std::string("/") + name + "/CIMListener";
    }
    ~Served() {
        // Stopping ends YHT1_Listen and so lets the join return; only then is the endpoint
        // deleted. The variables are removed last, when the loop no longer runs.
        YHT1_Stop(endpoint_);
        thread_.join();
        YHT1_Delete(endpoint_);
        unsetenv("YHT_HEADER_TIMEOUT");
        unsetenv("YHT_BODY_TIMEOUT");
    }
    int port() const { return port_; }
    const std::string &path() const { return path_; }
    // A normal sender's exchange: the status, or -1 when no answer came within 30 s.
    int post(const std::string &body, std::string *answer = nullptr) const {
        httplib::Client client("127.0.0.1", port_);
        client.set_connection_timeout(30, 0);
        client.set_read_timeout(30, 0);
        auto reply = client.Post(path_.c_str(), body, "application/xml");
        if (!reply) return -1;
        if (answer) *answer = reply->body;
        return reply->status;
    }

private:
    static void setOrClear(const char *name, const char *value) {
        if (value) setenv(name, value, 1);
        else unsetenv(name);
    }
    // Appears as the prefix "slow:" in the replies, which the tests use to find the handler's
    // output in the raw bytes.
    static inline char tag_[] = "slow";
    int port_ = 0;
    YHT1_Endpoint *endpoint_ = nullptr;
    std::thread thread_;
    std::string path_;
};

// A request as raw bytes, and the status line its answer begins with.
struct RawCase {
    const char *what;
    std::string request;
    // Compared as prefixes: "HTTP/1.1 404 " fixes the code and leaves the reason phrase open.
    std::vector<std::string> statuses;   // the answers expected, in order
    bool closed;                         // the server ends the connection after them
};

// Sends each request in one piece over a fresh connection and checks the status lines in order,
// that no further answer follows, and whether the server announces and makes the close. A refused
// request ends its connection; two good HTTP/1.1 requests share one.
TEST(YHT1Server, RequestsAsRawSocketsSendThem) {
    Served served(nullptr, nullptr);
    const std::string p = served.path();
    // Stops before the blank line, so each case can add headers of its own and must end them
    // itself.
    const std::string post = "POST " + p + " HTTP/1.1\r\nHost: x\r\nContent-Type: application/xml\r\n";
    // In the second case the last 8 characters of the path, "Listener", are replaced by
    // "%4Cistener", where %4C is the code of 'L'. With the slash put in front, the path must still
    // lead to the endpoint after decoding.
    const std::vector<RawCase> cases = {
        {"two requests on one connection", post + "Content-Length: 2\r\n\r\nab" + post + "Content-Length: 1\r\n\r\nc",
         {"HTTP/1.1 200 OK", "HTTP/1.1 200 OK"}, false},
        {"bare line feeds, a query, a coded letter, a doubled slash and Connection: close",
         "POST /" + p.substr(0, p.size() - 8) + "%4Cistener?q=1 HTTP/1.1\nContent-Length: 2\nConnection: close\n\nab",
         {"HTTP/1.1 200 OK"}, true},
        {"another path", "POST /elsewhere HTTP/1.1\r\nContent-Length: 2\r\n\nab", {"HTTP/1.1 404 "}, true},
        {"no length", post + "\r\n", {"HTTP/1.1 411 "}, true},
        {"a transfer coding", post + "Transfer-Encoding: chunked\r\n\r\n1\r\na\r\n0\r\n\r\n", {"HTTP/1.1 501 "}, true},
        {"a length that is not a number", post + "Content-Length: 1x\r\n\r\n", {"HTTP/1.1 400 "}, true},
        {"two lengths", post + "Content-Length: 1\r\nContent-Length: 2\r\n\r\nab", {"HTTP/1.1 400 "}, true},
        {"too large, with an expectation",
         post + "Expect: 100-continue\r\nContent-Length: " + std::to_string(YHT1_MAX_REQUEST + 1) + "\r\n\r\n",
         {"HTTP/1.1 413 "}, true},
        {"another expectation", post + "Expect: magic\r\nContent-Length: 1\r\n\r\n", {"HTTP/1.1 417 "}, true},
        {"a GET", "GET " + p + " HTTP/1.1\r\nHost: x\r\n\r\n", {"HTTP/1.1 405 "}, true},
        {"not HTTP", "hello there\r\n\r\n", {"HTTP/1.1 400 "}, true},
        {"HTTP/1.0 closes", "POST " + p + " HTTP/1.0\r\nContent-Length: 1\r\n\r\nz", {"HTTP/1.1 200 OK"}, true},
        {"headers too long", post + "X-Pad: " + std::string(20000, 'a') + "\r\n\r\n", {"HTTP/1.1 431 "}, true},
        // Sent whole while the server has answered already: the answer still reaches the sender.
        {"a 1 MiB header", post + "X-Pad: " + std::string(1 << 20, 'a') + "\r\nContent-Length: 1\r\n\r\nx",
         {"HTTP/1.1 431 "}, true},
        {"10,000 headers", post + [] {
             std::string h;
             // Each line is 8 bytes, about 80,000 in all: many short headers are refused just as
             // one long header is.
             for (int i = 0; i < 10000; ++i) h += "X-N: 1\r\n";
             return h;
         }() + "Content-Length: 1\r\n\r\nx",
         {"HTTP/1.1 431 "}, true},
        {"a 100 KB path", "POST " + p + std::string(100000, 'p') + " HTTP/1.1\r\nContent-Length: 1\r\n\r\nx",
         {"HTTP/1.1 431 "}, true},
        {"a body over the limit, sent", post + "Content-Length: " + std::to_string(YHT1_MAX_REQUEST + 1) + "\r\n\r\n" +
                                            std::string(YHT1_MAX_REQUEST + 1, 'b'),
         {"HTTP/1.1 413 "}, true},
    };
    for (const RawCase &c : cases) {
        int fd = connectTo(served.port());
        ASSERT_GE(fd, 0);
        ASSERT_EQ(send(fd, c.request.data(), c.request.size(), MSG_NOSIGNAL), static_cast<ssize_t>(c.request.size()));
        // The answers are text without a NUL, so waiting for one means reading until the server
        // closes. Where the connection stays open, the body of the second reply, "slow:c", marks
        // the end instead.
        std::string got = readUntil(fd, c.closed ? std::string(1, '\0') : "slow:c");
        size_t at = 0;
        for (const std::string &status : c.statuses) {
            at = got.find("HTTP/1.1 ", at);
            ASSERT_NE(at, std::string::npos) << c.what << ": " << got;
            EXPECT_EQ(got.compare(at, status.size(), status), 0) << c.what << ": " << got;
            // Steps over the 9 characters of "HTTP/1.1 ", so the next search finds the next answer
            // and not this one again.
            at += 9;
        }
        EXPECT_EQ(got.find("HTTP/1.1 ", at), std::string::npos) << c.what << ": " << got;
        if (!c.closed) {
            // The loop waited only for the second reply; this shows that the first body was
            // answered too.
            EXPECT_NE(got.find("slow:ab"), std::string::npos) << got;
            EXPECT_EQ(got.find("Connection: close"), std::string::npos) << got;
        } else if (c.statuses[0].find("200") != std::string::npos) {
            EXPECT_NE(got.find("slow:"), std::string::npos) << c.what << ": " << got;
            EXPECT_NE(got.find("Connection: close"), std::string::npos) << c.what << ": " << got;
        } else {
            EXPECT_NE(got.find("Connection: close"), std::string::npos) << c.what << ": " << got;
        }
        close(fd);
    }
    // "Expect: 100-continue": 100 first, then the answer once the body came.
    int fd = connectTo(served.port());
    ASSERT_GE(fd, 0);
    const std::string head = post + "Expect: 100-continue\r\nContent-Length: 4\r\n\r\n";
    ASSERT_GT(send(fd, head.data(), head.size(), MSG_NOSIGNAL), 0);
    // Compared whole: before the body is sent, nothing but the interim answer may have come.
    EXPECT_EQ(readUntil(fd, "\r\n\r\n"), "HTTP/1.1 100 Continue\r\n\r\n");
    ASSERT_EQ(send(fd, "body", 4, MSG_NOSIGNAL), 4);
    std::string got = readUntil(fd, "slow:body");
    EXPECT_EQ(got.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << got;
    EXPECT_NE(got.find("\r\nCIMExport: MethodResponse\r\n"), std::string::npos) << got;
    // "slow:" is 5 characters and "body" 4.
    EXPECT_NE(got.find("\r\nContent-Length: 9\r\n"), std::string::npos) << got;
    close(fd);
}

// A sender that connects, sends its first bytes at once and then the others one at a time,
// 50 ms apart, until the server closes the connection.
class SlowSender : public slowpeer::SlowPeer {
public:
    // At 50 ms a byte, the 4000 bytes that slowSenders() passes take 200 s, longer than any
    // deadline set in these tests, so such a sender does not finish by itself.
    SlowSender(int port, const std::string &atOnce, std::string dribbled)
        : SlowPeer(slowpeer::trickling(port, atOnce, std::move(dribbled), std::chrono::milliseconds(50))) {}
};

// The three kinds of slow sender, two of each: headers a byte at a time (never ending),
// complete headers then the body a byte at a time, nothing at all.
std::vector<std::unique_ptr<SlowSender>> slowSenders(const Served &served) {
    const std::string head = "POST " + served.path() + " HTTP/1.1\r\nHost: x\r\nContent-Length: 4000\r\n\r\n";
    std::vector<std::unique_ptr<SlowSender>> out;
    // The order of the three kinds matters: callers tell them apart by index modulo 3, with 0 for
    // headers, 1 for body and 2 for silence.
    for (int i = 0; i < 2; ++i) {
        // The first 20 characters break off in the request line, and the 'h' bytes after them
        // contain no line feed, so the headers never end.
        out.push_back(std::make_unique<SlowSender>(served.port(), head.substr(0, 20), std::string(4000, 'h')));
        out.push_back(std::make_unique<SlowSender>(served.port(), head, std::string(4000, 'b')));
        out.push_back(std::make_unique<SlowSender>(served.port(), "", ""));
    }
    // Both dribbling kinds are under way.
    for (size_t i = 0; i < out.size(); ++i) {
        // The silent kind has no bytes to send, so there is nothing to wait for.
        if (i % 3 != 2) {
            EXPECT_TRUE(out[i]->sent(3)) << i;
        }
    }
    return out;
}

// Slow senders hold only their own connections: a normal sender beside them is answered
// while they are all still sending (their deadlines are far off here).
TEST(YHT1Server, SlowSendersBesideANormalOne) {
    Served served("60", "60");
    std::vector<std::unique_ptr<SlowSender>> slow = slowSenders(served);
    for (int i = 0; i < 3; ++i) {
        std::string answer;
        EXPECT_EQ(served.post("good" + std::to_string(i), &answer), 200);
        EXPECT_EQ(answer, "slow:good" + std::to_string(i));
    }
    // Shows that the normal sender was not served at the cost of the slow ones: all six
    // connections are still open.
    for (size_t i = 0; i < slow.size(); ++i) EXPECT_TRUE(slow[i]->open()) << i;
}

// Each slow sender is closed at its deadline: the headers' (1 s from the connect), the
// body's (1.5 s from the headers' end); a normal sender is answered meanwhile.
TEST(YHT1Server, SlowSendersAreClosedAtTheirDeadlines) {
    Served served("1", "1.5");
    std::vector<std::unique_ptr<SlowSender>> slow = slowSenders(served);
    std::string answer;
    EXPECT_EQ(served.post("good", &answer), 200);
    EXPECT_EQ(answer, "slow:good");
    for (size_t i = 0; i < slow.size(); ++i) {
        const double after = slow[i]->closedAfter();
        EXPECT_GT(after, 0) << i << " was not closed";
        // Index modulo 3 equal to 1 is the sender that completed its headers, so the body's 1.5 s
        // applies; the other two never got past the headers' 1 s. Only the lower bound is checked,
        // so a busy machine does not fail the test.
        EXPECT_GE(after, i % 3 == 1 ? 1.5 : 1.0) << i;
    }
    // The listener must go on serving after it has closed the slow connections.
    EXPECT_EQ(served.post("again", &answer), 200);
    EXPECT_EQ(answer, "slow:again");
}

// More dribbling and silent senders than the listener keeps open (64): each new connection
// closes the one waiting longest for its request, so a normal sender is answered at once,
// not when the first deadline (60 s here) frees a connection.
TEST(YHT1Server, MoreSlowSendersThanConnectionsDoNotKeepOthersOut) {
    Served served("60", "60");
    const std::string head = "POST " + served.path() + " HTTP/1.1\r\nHost: x\r\nContent-Length: 4000\r\n\r\n";
    std::vector<std::unique_ptr<slowpeer::SlowPeer>> slow;
    // Odd ones send the head at one byte a second. It has more than 60 characters, so the request
    // stays incomplete for longer than the 60 s deadline; even ones send nothing.
    for (int i = 0; i < 100; ++i)
        slow.push_back(std::make_unique<slowpeer::SlowPeer>(
            i % 2 ? slowpeer::trickling(served.port(), "", head, std::chrono::milliseconds(1000))
                  : slowpeer::trickling(served.port(), "", "")));
    for (auto &p : slow) ASSERT_TRUE(p->connected());
    for (int i = 0; i < 3; ++i) {
        const auto started = std::chrono::steady_clock::now();
        std::string answer;
        EXPECT_EQ(served.post("good" + std::to_string(i), &answer), 200);
        EXPECT_EQ(answer, "slow:good" + std::to_string(i));
        // Far below the 60 s deadline, so a reply within this time cannot have waited for a
        // deadline to free a connection.
        EXPECT_LT(std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count(), 10) << i;
    }
    // The first connected went to make room; the last are still open.  A peer sees its close
    // a moment after the server made it.
    size_t closed = 0;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    for (;;) {
        // Counted afresh on each pass, since every peer is asked again.
        closed = 0;
        for (auto &p : slow) closed += p->open() ? 0 : 1;
        // 100 connections less the 64 kept open leave at least 36 closed. The loop gives up after
        // 10 s and leaves the verdict to the check below.
        if (closed >= 36u || std::chrono::steady_clock::now() > deadline) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    EXPECT_GE(closed, 36u);
    // The connection waiting longest goes first, so the newest must survive. Checking only the
    // last ten leaves room for the further closes that the three normal requests may cause.
    for (size_t i = slow.size() - 10; i < slow.size(); ++i) EXPECT_TRUE(slow[i]->open()) << i;
}

} // namespace
