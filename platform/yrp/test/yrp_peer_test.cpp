// The runtime's client against a peer of the test's own: a TLS server that may drop the
// connection after reading a call, and one whose certificate names another host.
#include "yrptest.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <thread>

using namespace yrptest;

namespace {

const YRP_IfSpec kSpec = {3, {}, 9, {0, 0}, {0xC00947AE, 0, 0, 0x22, {4, 0, 0, 0, 0xC0, 0xA8, 0}}};

bool readAll(SSL *ssl, uint8_t *p, size_t n)
{
    size_t got = 0;
    while (n > 0) {
        if (SSL_read_ex(ssl, p, n, &got) != 1) return false;
        p += got;
        n -= got;
    }
    return true;
}

// Serves one connection at a time; drops the connection after reading each of the first
// `drops` calls, and echoes the others (drops -1: every connection ends after its hello).
class DroppingPeer {
public:
    // Drops: each connection answers its first call with a record cut off, then resets.
    static constexpr int kCutRecord = -2;
    DroppingPeer(const testca::Issued &id, int drops) : drops_(drops)
    {
        ctx_ = SSL_CTX_new(TLS_server_method());
        SSL_CTX_use_certificate_file(ctx_, id.cert.c_str(), SSL_FILETYPE_PEM);
        SSL_CTX_use_PrivateKey_file(ctx_, id.key.c_str(), SSL_FILETYPE_PEM);
        fd_ = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in sin{};
        sin.sin_family = AF_INET;
        sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(fd_, reinterpret_cast<sockaddr *>(&sin), sizeof sin);
        socklen_t len = sizeof sin;
        getsockname(fd_, reinterpret_cast<sockaddr *>(&sin), &len);
        port_ = ntohs(sin.sin_port);
        listen(fd_, 4);
        thread_ = std::thread([this] { run(); });
    }
    ~DroppingPeer()
    {
        stop_ = true;
        shutdown(fd_, SHUT_RDWR);
        thread_.join();
        close(fd_);
        SSL_CTX_free(ctx_);
    }
    std::string address(const std::string &host = "#127.0.0.1") const
    {
        return "tls:" + host + "[" + std::to_string(port_) + "]";
    }
    int callsRead() const { return calls_.load(); }

private:
    void run()
    {
        while (!stop_) {
            int c = accept(fd_, nullptr, nullptr);
            if (c < 0) return;
            serve(c);
            close(c);
        }
    }
    void serve(int c)
    {
        SSL *ssl = SSL_new(ctx_);
        SSL_set_fd(ssl, c);
        uint8_t head[YRP_HEADER_SIZE];
        if (SSL_accept(ssl) == 1 && readAll(ssl, head, sizeof head)) {
            uint32_t len;
            std::memcpy(&len, head + 36, 4);
            std::vector<uint8_t> body(ntohl(len));
            readAll(ssl, body.data(), body.size());
            head[4] = YRP_FRAME_HELLO;
            std::memset(head + 36, 0, 8);
            SSL_write(ssl, head, sizeof head);
            if (drops_ < 0) {
                // Gone right after the hello, with whatever the client sends unread.
                SSL_free(ssl);
                return;
            }
            for (;;) {
                if (!readAll(ssl, head, sizeof head)) break;
                std::memcpy(&len, head + 36, 4);
                body.resize(ntohl(len));
                if (!readAll(ssl, body.data(), body.size())) break;
                calls_++;
                if (drops_ == kCutRecord) {
                    // The head of a record of 16 KiB and a little of it, then gone with a reset:
                    // the client's TLS library finds the record cut off.
                    const uint8_t cut[] = {0x17, 0x03, 0x03, 0x40, 0x00, 1, 2, 3, 4, 5, 6, 7, 8};
                    (void)!send(c, cut, sizeof cut, MSG_NOSIGNAL);
                    shutdown(c, SHUT_WR);
                    std::this_thread::sleep_for(std::chrono::milliseconds(50));
                    linger reset{1, 0};
                    setsockopt(c, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
                    SSL_free(ssl);
                    return;
                }
                if (drops_ > 0) {
                    drops_--;
                    break;
                }
                head[4] = YRP_FRAME_REPLY;
                std::vector<uint8_t> reply(head, head + sizeof head);
                reply.insert(reply.end(), body.begin(), body.end());
                SSL_write(ssl, reply.data(), static_cast<int>(reply.size()));
            }
        }
        SSL_shutdown(ssl);
        SSL_free(ssl);
    }

    SSL_CTX *ctx_ = nullptr;
    int fd_ = -1;
    uint16_t port_ = 0;
    std::atomic<int> drops_;
    std::atomic<int> calls_{0};
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

TEST(RuntimePeer, IdempotentCallIsResentOnceAfterALostConnection)
{
    ASSERT_TRUE(pki().ca.ok());
    DroppingPeer peer(pki().server, 1);
    yrp_handle_t h = bindTo(peer.address());
    std::vector<uint8_t> body = {1, 2, 3}, out;
    EXPECT_EQ(call(h, 2, &kSpec, 4, body, &out), 0u);
    EXPECT_EQ(out, body);
    EXPECT_EQ(peer.callsRead(), 2);
    unbind(h);
}

TEST(RuntimePeer, IdempotentCallLostTwiceGivesACommunicationStatus)
{
    DroppingPeer peer(pki().server, 2);
    yrp_handle_t h = bindTo(peer.address());
    EXPECT_EQ(call(h, 2, &kSpec, 4, {1}), YRP_S_COMM_FAILURE);
    EXPECT_EQ(peer.callsRead(), 2);
    unbind(h);
}

TEST(RuntimePeer, AtMostOnceCallIsNeverResent)
{
    DroppingPeer peer(pki().server, 1);
    yrp_handle_t h = bindTo(peer.address());
    EXPECT_EQ(call(h, 0, &kSpec, 5, {1, 2}), YRP_S_COMM_FAILURE);
    EXPECT_EQ(peer.callsRead(), 1);
    // The next call connects again and is answered.
    std::vector<uint8_t> out;
    EXPECT_EQ(call(h, 0, &kSpec, 5, {9}, &out), 0u);
    EXPECT_EQ(out, std::vector<uint8_t>{9});
    unbind(h);
}

TEST(RuntimePeer, WritingToAClosedConnectionGivesAStatusNotASignal)
{
    DroppingPeer peer(pki().server, -1);
    yrp_handle_t h = bindTo(peer.address());
    // Large enough to take several writes: the later ones meet the peer's reset.
    std::vector<uint8_t> body(4 * 1024 * 1024, 0x5A);
    for (uint32_t option : {0u, 2u}) EXPECT_EQ(call(h, option, &kSpec, 5, body), YRP_S_COMM_FAILURE) << option;
    unbind(h);
}

// A reply cut off within a record and the connection reset: the client's TLS library writes
// its alert into the reset connection, which gives a status, not a SIGPIPE ending the process.
TEST(RuntimePeer, AReplyCutOffWithinARecordGivesAStatusNotASignal)
{
    DroppingPeer peer(pki().server, DroppingPeer::kCutRecord);
    yrp_handle_t h = bindTo(peer.address());
    for (uint32_t option : {0u, 2u}) EXPECT_EQ(call(h, option, &kSpec, 5, {1, 2, 3}), YRP_S_COMM_FAILURE) << option;
    unbind(h);
}

TEST(RuntimePeer, ServerCertificateNotNamingTheBoundHostIsRefused)
{
    DroppingPeer peer(pki().elsewhere, 0);
    yrp_handle_t h = bindTo(peer.address());
    EXPECT_EQ(call(h, 2, &kSpec, 4, {1}), YRP_S_TLS);
    EXPECT_EQ(peer.callsRead(), 0);
    unbind(h);
    // A certificate of another CA naming the right host is refused too.
    testca::Ca other("Stranger CA");
    DroppingPeer peer2(other.issue("localhost", {"IP:127.0.0.1"}), 0);
    h = bindTo(peer2.address());
    EXPECT_EQ(call(h, 2, &kSpec, 4, {1}), YRP_S_TLS);
    unbind(h);
}

} // namespace
