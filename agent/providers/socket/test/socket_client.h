// A data-provider client for the tests: one TCP connection on loopback that writes raw text
// and reads the agent's lines with a deadline.
#ifndef SOCKET_TEST_CLIENT_H
#define SOCKET_TEST_CLIENT_H

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <string>

// Plays one data provider by hand. The constructor makes the connection, send() writes text as
// given, and readLine() cuts the incoming stream into lines. Bytes that arrive past a line feed
// stay in buffer_ for later calls, so one recv may serve several readLine() calls. Once recv
// reports the end or an error, eof_ stays set, and waitClosed() relies on that. The constructor
// cannot return a failed connect, so ask connected() before sending.
class TestClient {
public:
    // receiveBuffer > 0 sets a small receive buffer before connecting (a slow reader).
    explicit TestClient(unsigned port, const char *host = "127.0.0.1", int receiveBuffer = 0, const char *bindTo = nullptr) {
        const bool v6 = strchr(host, ':') != nullptr;
        fd_ = socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM, 0);
        // Has to precede connect, because TCP settles its window scaling during the handshake.
        if (receiveBuffer > 0) setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer);
        int on = 1;
        setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
        if (v6) {
            sockaddr_in6 address{};
            address.sin6_family = AF_INET6;
            address.sin6_port = htons(static_cast<uint16_t>(port));
            inet_pton(AF_INET6, host, &address.sin6_addr);
            connected_ = connect(fd_, reinterpret_cast<sockaddr *>(&address), sizeof address) == 0;
        } else {
            // The local port stays 0, so the system picks a free one and only the source address
            // is fixed.
            if (bindTo != nullptr) {
                sockaddr_in local{};
                local.sin_family = AF_INET;
                inet_pton(AF_INET, bindTo, &local.sin_addr);
                bind(fd_, reinterpret_cast<sockaddr *>(&local), sizeof local);
            }
            sockaddr_in address{};
            address.sin_family = AF_INET;
            address.sin_port = htons(static_cast<uint16_t>(port));
            inet_pton(AF_INET, host, &address.sin_addr);
            connected_ = connect(fd_, reinterpret_cast<sockaddr *>(&address), sizeof address) == 0;
        }
    }
    ~TestClient() { close(); }
    TestClient(const TestClient &) = delete;
    TestClient &operator=(const TestClient &) = delete;

    bool connected() const { return connected_; }
    void close() {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }

    bool send(const std::string &text) {
        size_t sent = 0;
        while (sent < text.size()) {
            // A stream socket may take only part of the text, hence the loop. MSG_NOSIGNAL turns a
            // write to a closed connection into a false return instead of a SIGPIPE that would end
            // the test process.
            ssize_t n = ::send(fd_, text.data() + sent, text.size() - sent, MSG_NOSIGNAL);
            if (n <= 0) return false;
            sent += static_cast<size_t>(n);
        }
        return true;
    }

    // The next line without its line feed; "" on time-out or end of stream (eof() tells).
    std::string readLine(int timeoutMs = 5000) {
        // Fixed once for the whole call, so data trickling in without a line feed cannot prolong
        // the wait.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
        for (;;) {
            size_t lf = buffer_.find('\n');
            if (lf != std::string::npos) {
                std::string line = buffer_.substr(0, lf);
                buffer_.erase(0, lf + 1);
                return line;
            }
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
            if (left <= 0 || eof_) return "";
            pollfd p{fd_, POLLIN, 0};
            if (poll(&p, 1, static_cast<int>(left)) <= 0) return "";
            char chunk[65536];
            ssize_t n = recv(fd_, chunk, sizeof chunk, 0);
            // 0 is an orderly close and a negative value an error such as a reset; both count as
            // the end.
            if (n <= 0) {
                eof_ = true;
                return "";
            }
            buffer_.append(chunk, static_cast<size_t>(n));
        }
    }

    // True when the agent closed the connection within the time (data before the end is
    // skipped).
    bool waitClosed(int timeoutMs = 5000) {
        while (!eof_) {
            std::string line = readLine(timeoutMs);
            if (line.empty() && !eof_) return false;
        }
        return true;
    }
    bool eof() const { return eof_; }
    int fd() const { return fd_; }

private:
    int fd_ = -1;
    bool connected_ = false;
    bool eof_ = false;
    std::string buffer_;
};

#endif
