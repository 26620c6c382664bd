// A raw client of a stream socket, slow on purpose where a test asks, for the tests of the
// agent's control socket (a Unix socket, which the threaded slowpeer::SlowPeer does not reach):
// it connects with a small receive buffer, then the test drives it step by step: it trickles
// its bytes, never reads, or reads a little now and then.
#ifndef TESTS_SUPPORT_CONTROL_CLIENT_H
#define TESTS_SUPPORT_CONTROL_CLIENT_H

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <thread>

namespace e2e {

class ControlClient {
public:
    // receiveBuffer: SO_RCVBUF, set before connecting (the kernel doubles it and keeps a
    // floor), so that a peer that does not read stops its server's writes soon.
    static ControlClient unixSocket(const std::string &path, int receiveBuffer = 4096) {
        ControlClient peer(AF_UNIX, receiveBuffer);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
        peer.connected_ = connect(peer.fd_, reinterpret_cast<sockaddr *>(&address), sizeof address) == 0;
        return peer;
    }
    static ControlClient loopback(uint16_t port, int receiveBuffer = 4096) {
        ControlClient peer(AF_INET, receiveBuffer);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(port);
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        peer.connected_ = connect(peer.fd_, reinterpret_cast<sockaddr *>(&address), sizeof address) == 0;
        return peer;
    }
    ControlClient(ControlClient &&other) noexcept
        : fd_(other.fd_), connected_(other.connected_), ended_(other.ended_) {
        other.fd_ = -1;
    }
    ControlClient(const ControlClient &) = delete;
    ControlClient &operator=(const ControlClient &) = delete;
    ControlClient &operator=(ControlClient &&) = delete;
    ~ControlClient() {
        if (fd_ >= 0) close(fd_);
    }

    bool connected() const { return connected_; }
    int fd() const { return fd_; }

    // Sends the bytes at once; false when the server has gone.
    bool sendNow(std::string_view bytes) {
        while (!bytes.empty()) {
            ssize_t n = send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
            if (n <= 0) return false;
            bytes.remove_prefix(static_cast<size_t>(n));
        }
        return true;
    }
    // Sends the bytes one at a time, gap apart; how many went before the server closed.
    size_t trickle(std::string_view bytes, std::chrono::milliseconds gap) {
        size_t sent = 0;
        for (char c : bytes) {
            if (send(fd_, &c, 1, MSG_NOSIGNAL) != 1) break;
            ++sent;
            std::this_thread::sleep_for(gap);
        }
        return sent;
    }
    // Reads at most most bytes (0: whatever is there, up to 64 KiB), waiting at most ms for
    // the first; "" when none came or the server closed (then ended()).
    std::string readSome(size_t most, int ms) {
        pollfd p{fd_, POLLIN, 0};
        if (ended_ || poll(&p, 1, ms) != 1) return "";
        std::string buffer(most ? most : 65536, '\0');
        ssize_t n = recv(fd_, buffer.data(), buffer.size(), MSG_DONTWAIT);
        if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) ended_ = true;
        buffer.resize(n > 0 ? static_cast<size_t>(n) : 0);
        return buffer;
    }
    // Everything until the server closes, for at most seconds.
    std::string readToEnd(double seconds) {
        std::string all;
        const auto until = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
        while (!ended_ && std::chrono::steady_clock::now() < until) all += readSome(0, 100);
        return all;
    }
    // Whether the server closed its end (read so far, or waiting to be read with nothing
    // before it).
    bool ended() const { return ended_; }

private:
    ControlClient(int family, int receiveBuffer) {
        fd_ = socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd_ >= 0 && receiveBuffer > 0)
            setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer);
    }

    int fd_ = -1;
    bool connected_ = false;
    bool ended_ = false;
};

} // namespace e2e

#endif // TESTS_SUPPORT_CONTROL_CLIENT_H
