// The SOAP library against a real https peer (a Python server over certificates of a
// throw-away CA): the envelope, the answers it hands back, and the status of every way an
// exchange fails.
#include "yss.h"
#include "test_ports.h"

#include "soap_peer.h"
#include "testca.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

namespace {

// The peer of soap_peer.py beside this file.
class SoapPeer : public soappeer::SoapPeer {
public:
    SoapPeer(const std::string &cert, const std::string &key)
        : soappeer::SoapPeer(std::string(TEST_SOURCE_DIR) + "/soap_peer.py", cert, key) {}
};

// The peers and CAs are made once for the suite and shared by its tests, while YSS_CA_FILE is set
// and removed around each test. One peer has a good certificate, and each of the other two has a
// certificate wrong in a single respect, so that a refusal points to one check.
class Soap : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        ca_ = new testca::Ca("Soap Test CA");
        other_ = new testca::Ca("Another CA");
        testca::Issued hub = ca_->issue("hub", {"DNS:localhost", "IP:127.0.0.1"});
        // Names the right address but comes from the other CA: only the chain can be at fault.
        testca::Issued stranger = other_->issue("stranger", {"IP:127.0.0.1"});
        // Comes from the trusted CA but names another host: only the name check can refuse it.
        testca::Issued misnamed = ca_->issue("elsewhere", {"DNS:elsewhere.example"});
        peer_ = new SoapPeer(hub.cert, hub.key);
        strangerPeer_ = new SoapPeer(stranger.cert, stranger.key);
        misnamedPeer_ = new SoapPeer(misnamed.cert, misnamed.key);
    }
    static void TearDownTestSuite() {
        delete peer_;
        delete strangerPeer_;
        delete misnamedPeer_;
        delete ca_;
        delete other_;
    }
    void SetUp() override {
        // The suite's set-up is checked here because a failed ASSERT in SetUp keeps the test's
        // body from running against a peer that is not there.
        ASSERT_TRUE(ca_->ok() && other_->ok());
        ASSERT_GT(peer_->port(), 0) << "the Python peer did not start";
        setenv("YSS_CA_FILE", ca_->caFile().c_str(), 1);
    }
    void TearDown() override { unsetenv("YSS_CA_FILE"); }

    struct Answer {
        uint32_t status;
        std::string text;
        int32_t length;
    };
    // Makes one request and gathers what came back. Without a time-out it goes through
    // YSS1_SoapRequest, with one through YSS1_HTTPRequest and its options. A null response becomes
    // the text "(null)", which tells it apart from an empty answer.
    static Answer soap(const std::string &url, const std::string &request, int timeout = 0) {
        // Neither null nor a real address: a failing call has to store null itself. Were it left
        // as it is, the text would be "" instead of "(null)", and the free below would get a bad
        // pointer.
        char *response = reinterpret_cast<char *>(1);
        int32_t length = -1;
        uint32_t status;
        if (timeout) {
            YSS1_ClientOptions options{};
            options.version = 100;
            options.flags = 256;
            options.timeoutSeconds = timeout;
            status = YSS1_HTTPRequest(url.c_str(), request.data(), static_cast<int32_t>(request.size()), &response,
                                      &length, &options);
        } else {
            status = YSS1_SoapRequest(url.c_str(), request.data(), static_cast<int32_t>(request.size()), &response,
                                      &length, 256);
        }
        Answer a{status, response ? std::string(response, static_cast<size_t>(length > 0 ? length : 0)) : "(null)",
                 length};
        // The response belongs to the caller and is released with free; after a failure it is
        // null, which free takes.
        free(response);
        return a;
    }

    static inline testca::Ca *ca_ = nullptr, *other_ = nullptr;
    static inline SoapPeer *peer_ = nullptr, *strangerPeer_ = nullptr, *misnamedPeer_ = nullptr;
};

// A plain http peer of the test's own that answers each request it reads whole with the next
// of its scripted answers (and closes the connection after those marked so), counting the
// connections it took.
class ScriptedPeer {
public:
    struct Reply {
        std::string text;
        bool closeAfter = false;
    };
    // Binds port 0, so that the kernel picks a free port, and reads the number back with
    // getsockname. The socket already listens when the thread starts, so a client may connect as
    // soon as the constructor returns.
    explicit ScriptedPeer(std::vector<Reply> replies) : replies_(std::move(replies))
    {
        listener_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bind(listener_, reinterpret_cast<sockaddr *>(&a), sizeof a);
        listen(listener_, 8);
        socklen_t len = sizeof a;
        getsockname(listener_, reinterpret_cast<sockaddr *>(&a), &len);
        port_ = ntohs(a.sin_port);
        thread_ = std::thread([this] { serve(); });
    }
    // The shutdown wakes an accept the thread is blocked in, and the join comes last. A connection
    // still open with replies left would hold the thread in recv and the join with it, so a test
    // has to use up its replies or let its connections close.
    ~ScriptedPeer()
    {
        shutdown(listener_, SHUT_RDWR);
        close(listener_);
        thread_.join();
    }
    std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/hbx/soap"; }
    int connections() const { return connections_; }

private:
    // Serves one connection at a time. The place in the script carries over from one connection to
    // the next, and once the replies are used up a further connection is still counted but closed
    // at once.
    void serve()
    {
        size_t next = 0;
        for (;;) {
            int c = accept(listener_, nullptr, nullptr);
            if (c < 0) return;
            ++connections_;
            std::string got;
            char buf[4096];
            bool open = true;
            while (open && next < replies_.size()) {
                size_t head;
                // Reads on until the head and the body it announces are in: a head of 60 bytes
                // with a Content-Length of 4 needs 60 + 4 + 4 = 68 bytes. The test for npos comes
                // first, so the sum is not formed without a head.
                while ((head = got.find("\r\n\r\n")) == std::string::npos ||
                       got.size() < head + 4 + contentLength(got.substr(0, head))) {
                    ssize_t n = recv(c, buf, sizeof buf, 0);
                    if (n <= 0) {
                        open = false;
                        break;
                    }
                    got.append(buf, static_cast<size_t>(n));
                }
                if (!open) break;
                // Takes off only the request being answered; bytes of a following one stay for the
                // next round.
                got.erase(0, head + 4 + contentLength(got.substr(0, head)));
                // The reply counts as used even when its text is empty; with closeAfter set, such
                // a reply just ends the connection.
                const Reply &r = replies_[next++];
                (void)!send(c, r.text.data(), r.text.size(), MSG_NOSIGNAL);
                open = !r.closeAfter;
            }
            close(c);
        }
    }
    // The body's length from a request's head, 0 without the header. The match is case-sensitive,
    // 16 is the length of the searched text, and stoul stops at the line's end.
    static size_t contentLength(const std::string &head)
    {
        size_t at = head.find("Content-Length: ");
        return at == std::string::npos ? 0 : std::stoul(head.substr(at + 16));
    }
    std::vector<Reply> replies_;
    int listener_ = -1, port_ = 0;
    // Counted on the peer's thread and read on the test's, hence atomic.
    std::atomic<int> connections_{0};
    std::thread thread_;
};

// Answers as servers frame them: by length, chunked, to the connection's end, after an
// interim head; cut short or malformed ones fail.
TEST(SoapFraming, AnswersAreTakenHoweverTheyAreFramed)
{
    // A null body means that no response may be handed back. In the chunked case the chunks of 4
    // and 3 bytes join to "abcdefg", without the extension ";x=y" and the trailer "T: 1". The 500
    // answer still counts as OK with its body. A connection that ends too early gives REFUSED,
    // while an answer that makes no sense, such as the chunk size "zz", gives FAILED.
    struct Case {
        const char *reply;
        uint32_t status;
        const char *body;
    } cases[] = {
        {"HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello", YSS1_STC_OK, "hello"},
        {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n4;x=y\r\nabcd\r\n3\r\nefg\r\n0\r\nT: 1\r\n\r\n",
         YSS1_STC_OK, "abcdefg"},
        {"HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 500 Internal\r\ncontent-length: 2\r\n\r\n<f", YSS1_STC_OK, "<f"},
        {"HTTP/1.0 200 OK\r\n\r\nto the end", YSS1_STC_OK, "to the end"},
        {"HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nshort", YSS1_STC_REFUSED, nullptr},
        {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n", YSS1_STC_FAILED, nullptr},
        {"HTTP/1.1 302 Found\r\nLocation: /x\r\nContent-Length: 0\r\n\r\n", YSS1_STC_FAILED, nullptr},
        {"SSH-2.0-OpenSSH\r\n\r\n", YSS1_STC_FAILED, nullptr},
        {"", YSS1_STC_REFUSED, nullptr},
    };
    for (const Case &c : cases) {
        // Closing after the reply marks the end of the body that has no length, and lets the one
        // that is 5 bytes short of its 10 fail at once instead of waiting for more.
        ScriptedPeer peer({{c.reply, true}});
        char *response = nullptr;
        int32_t length = 0;
        EXPECT_EQ(YSS1_SoapRequest(peer.url().c_str(), "<x/>", 4, &response, &length, 0), c.status) << c.reply;
        if (c.body != nullptr) {
            EXPECT_EQ(response != nullptr ? std::string(response, static_cast<size_t>(length)) : "(null)", c.body);
        } else {
            EXPECT_EQ(response, nullptr) << c.reply;
        }
        free(response);
    }
}

// Repeatable requests share a kept connection; one the server closed after its answer is not
// used again, and the next request goes on a new one; other requests connect each.
TEST(SoapFraming, RepeatableRequestsShareAKeptConnection)
{
    const ScriptedPeer::Reply keep{"HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok"};
    const ScriptedPeer::Reply closing{"HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\nok"};
    // Only the status is returned; the response is freed here, so the cases below compare statuses
    // and connection counts.
    auto ask = [](const ScriptedPeer &peer, int32_t flags) {
        char *response = nullptr;
        int32_t length = 0;
        uint32_t st = YSS1_SoapRequest(peer.url().c_str(), "<x/>", 4, &response, &length, flags);
        free(response);
        return st;
    };
    {
        ScriptedPeer peer({keep, keep, closing, keep});
        for (int i = 0; i < 4; ++i) EXPECT_EQ(ask(peer, YSS1_FLAG_REPEATABLE), 0u) << i;
        // The first three requests share one connection; the third answer announces its close, so
        // the fourth request opens the second.
        EXPECT_EQ(peer.connections(), 2);
    }
    {
        // The server ends the kept connection without a word once the second request is on it.
        ScriptedPeer peer({keep, {"", true}, keep});
        EXPECT_EQ(ask(peer, YSS1_FLAG_REPEATABLE), 0u);
        EXPECT_EQ(ask(peer, YSS1_FLAG_REPEATABLE), 0u) << "sent again on a new connection";
        // The second request was read on the first connection and got nothing back. Sending it
        // again takes the third reply on a second connection, and the caller sees only success.
        EXPECT_EQ(peer.connections(), 2);
    }
    {
        ScriptedPeer peer({keep, keep});
        EXPECT_EQ(ask(peer, 0), 0u);
        EXPECT_EQ(ask(peer, 0), 0u);
        // The peer accepts again only after the first connection has ended, so the second request
        // also shows that the client closed the first one instead of keeping it idle.
        EXPECT_EQ(peer.connections(), 2);
    }
}

TEST_F(Soap, TheRequestTravelsInAnEnvelopeAndTheWholeAnswerComesBack) {
    const std::string request = "<ZV_Get><userid>u&amp;1</userid><sql>SELECT 1</sql></ZV_Get>";
    // The peer's certificate names both the address and localhost, so both forms of host pass the
    // name check.
    for (const char *host : {"127.0.0.1", "localhost"}) {
        Answer a = soap(peer_->url(host, "/hbx/soap"), request);
        ASSERT_EQ(a.status, YSS1_STC_OK) << host;
        // The peer echoes the content type and the body it received, so the comparison covers the
        // whole envelope. The request's "&amp;" must arrive unchanged: the caller's XML is put in
        // as it stands, not escaped again.
        EXPECT_EQ(a.text, "<echo type=\"text/xml; charset=utf-8\"><?xml version=\"1.0\" encoding=\"UTF-8\"?>"
                          "<SOAP-ENV:Envelope xmlns:SOAP-ENV=\"http://schemas.xmlsoap.org/soap/envelope/\">"
                          "<SOAP-ENV:Body>" +
                              request + "</SOAP-ENV:Body></SOAP-ENV:Envelope></echo>");
        EXPECT_EQ(a.length, static_cast<int32_t>(a.text.size()));
    }
    // The same through the call with options, within its time-out.
    EXPECT_EQ(soap(peer_->url("127.0.0.1", "/hbx/soap"), request, 10).status, YSS1_STC_OK);
}

TEST_F(Soap, AFaultComesBackAsAnAnswerAndOtherHttpStatusesFail) {
    Answer fault = soap(peer_->url("127.0.0.1", "/fault"), "<x/>");
    // A fault is a success of the exchange: the caller has to look for it in the text.
    EXPECT_EQ(fault.status, YSS1_STC_OK);
    EXPECT_NE(fault.text.find("<faultstring>no such table</faultstring>"), std::string::npos);
    Answer missing = soap(peer_->url("127.0.0.1", "/missing"), "<x/>");
    EXPECT_EQ(missing.status, YSS1_STC_FAILED);
    EXPECT_EQ(missing.text, "(null)") << "no response on failure";
}

TEST_F(Soap, ResponsesUpTo16MiBAreTakenAndLargerOnesRefused) {
    Answer exact = soap(peer_->url("127.0.0.1", "/exact"), "<x/>");
    EXPECT_EQ(exact.status, YSS1_STC_OK);
    // The limit is inclusive: an answer of exactly YSS1_MAX_RESPONSE bytes is still handed over
    // whole.
    EXPECT_EQ(exact.text.size(), YSS1_MAX_RESPONSE);
    Answer big = soap(peer_->url("127.0.0.1", "/big"), "<x/>");
    EXPECT_EQ(big.status, YSS1_STC_NO_STORAGE);
    // An answer over the limit is not handed back cut short; there is no response at all.
    EXPECT_EQ(big.text, "(null)");
}

TEST_F(Soap, TheCertificateMustChainToTheCaAndNameTheHost) {
    EXPECT_EQ(soap(strangerPeer_->url("127.0.0.1", "/hbx/soap"), "<x/>").status, YSS1_STC_TLS);
    EXPECT_EQ(soap(misnamedPeer_->url("127.0.0.1", "/hbx/soap"), "<x/>").status, YSS1_STC_TLS);
    // Without YSS_CA_FILE the system's CAs decide: the test CA is none of them.
    unsetenv("YSS_CA_FILE");
    // The same peer passes in the other tests, so the refusal here comes from the changed setting
    // alone. SetUp sets the variable again for the next test.
    EXPECT_EQ(soap(peer_->url("127.0.0.1", "/hbx/soap"), "<x/>").status, YSS1_STC_TLS);
}

TEST_F(Soap, TimeOutsRefusalsAndResets) {
    // The time-out of 1 second also sends this request through the call with options.
    EXPECT_EQ(soap(peer_->url("127.0.0.1", "/slow"), "<x/>", 1).status, YSS1_STC_TIMEOUT);

    // A port nobody listens on: refused.
    EXPECT_EQ(soap("https://127.0.0.1:" + std::to_string(testports::closedPort()) + "/hbx/soap", "<x/>").status,
              YSS1_STC_REFUSED);

    // A listener that resets every connection it accepts.
    int l = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(bind(l, reinterpret_cast<sockaddr *>(&a), sizeof a), 0);
    ASSERT_EQ(listen(l, 4), 0);
    socklen_t len = sizeof a;
    getsockname(l, reinterpret_cast<sockaddr *>(&a), &len);
    std::atomic<bool> done{false};
    std::thread resetter([&] {
        while (!done) {
            int c = accept(l, nullptr, nullptr);
            if (c < 0) break;
            // Lingering on with a time of 0 makes close send a reset instead of an orderly end.
            linger hard{1, 0};
            setsockopt(c, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
            close(c);
        }
    });
    for (const char *scheme : {"http", "https"}) {
        uint32_t st = soap(std::string(scheme) + "://127.0.0.1:" + std::to_string(ntohs(a.sin_port)) + "/hbx/soap", "<x/>")
                          .status;
        // Over plain http the reset can only show as a refusal. Over https it may also strike
        // during the handshake and be reported as a TLS failure, so either status is right there.
        EXPECT_TRUE(st == YSS1_STC_REFUSED || (std::string(scheme) == "https" && st == YSS1_STC_TLS))
            << scheme << " " << std::hex << st;
    }
    // The flag is set before the shutdown: a thread blocked in accept wakes with an error and
    // leaves, and one busy with a connection sees the flag at its next round. Only then can the
    // join return.
    done = true;
    shutdown(l, SHUT_RDWR);
    close(l);
    resetter.join();
}

// Each call has one bad argument: no URL, a negative length, no place for the response, an unknown
// scheme. The response was null beforehand and must still be null at the end.
TEST_F(Soap, BadArgumentsFailWithoutAnExchange) {
    char *response = nullptr;
    int32_t length = 0;
    EXPECT_EQ(YSS1_SoapRequest(nullptr, "<x/>", 4, &response, &length, 256), YSS1_STC_FAILED);
    // Had the call gone on to connect to a port with no listener, the status would be REFUSED;
    // FAILED shows that the argument was turned down first.
    EXPECT_EQ(YSS1_SoapRequest("https://127.0.0.1:1/", "<x/>", -1, &response, &length, 256), YSS1_STC_FAILED);
    EXPECT_EQ(YSS1_SoapRequest("https://127.0.0.1:1/", "<x/>", 4, nullptr, &length, 256), YSS1_STC_FAILED);
    EXPECT_EQ(YSS1_SoapRequest("ftp://127.0.0.1/x", "<x/>", 4, &response, &length, 256), YSS1_STC_FAILED);
    EXPECT_EQ(response, nullptr);
}

TEST_F(Soap, RequestsOfSeveralThreadsRunSideBySide) {
    std::vector<std::thread> threads;
    std::atomic<int> good{0};
    // Half of them repeatable, on the process's kept connections.
    for (int t = 0; t < 6; ++t)
        threads.emplace_back([&, t] {
            for (int i = 0; i < 5; ++i) {
                // The number differs for each request, as thread 3 in round 2 sends 302, so an
                // answer delivered to the wrong thread does not match. The tags are part of the
                // search, which keeps 1 from being found within 101.
                std::string request = "<n>" + std::to_string(t * 100 + i) + "</n>";
                const std::string url = peer_->url("127.0.0.1", "/hbx/soap");
                char *response = nullptr;
                int32_t length = 0;
                uint32_t st = YSS1_SoapRequest(url.c_str(), request.data(), static_cast<int32_t>(request.size()),
                                               &response, &length, t % 2 == 0 ? YSS1_FLAG_REPEATABLE : 256);
                // The response is read only after an OK status, since a failed call leaves it
                // null.
                if (st == YSS1_STC_OK && std::string(response, static_cast<size_t>(length)).find(request) != std::string::npos)
                    ++good;
                free(response);
            }
        });
    for (auto &t : threads) t.join();
    // Six threads of five requests each.
    EXPECT_EQ(good, 30);
}

// A context made ahead on another thread serves the requests of its CA file (one that needs it
// meanwhile waits for it); one made for another CA file lets no request take that CA.
TEST_F(Soap, AContextMadeAheadServesOnlyTheRequestsOfItsCaFile) {
    const std::string url = peer_->url("127.0.0.1", "/hbx/soap");
    // Not joined before the first request, so that the request may come before, during or after
    // the making of the context; it has to succeed in each case.
    std::thread ahead([] { YSS1_PrepareTls(ca_->caFile().c_str()); });
    Answer first = soap(url, "<n>1</n>");
    ahead.join();
    EXPECT_EQ(first.status, YSS1_STC_OK);
    YSS1_PrepareTls(other_->caFile().c_str());
    // YSS_CA_FILE still names the first CA, so the peer of the other CA is refused although a
    // context trusting it has just been made.
    EXPECT_EQ(soap(strangerPeer_->url("127.0.0.1", "/hbx/soap"), "<n>2</n>").status, YSS1_STC_TLS);
    // The first peer is still accepted, so the context made for the other CA did not take the
    // place of the right one.
    EXPECT_EQ(soap(url, "<n>3</n>").status, YSS1_STC_OK);
    // A null or empty file name must do no harm: the request that follows still succeeds.
    YSS1_PrepareTls(nullptr);
    YSS1_PrepareTls("");
    EXPECT_EQ(soap(url, "<n>4</n>").status, YSS1_STC_OK);
}

} // namespace
