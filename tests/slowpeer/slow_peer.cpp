/*
 * Plays the slow side of a TCP connection against a server under test. The constructor connects,
 * or listens, in the caller's thread; a thread of the peer's own then runs run(), which sends,
 * reads or holds back until the connection ends or the destructor writes to the wake pipe. The
 * test's thread and that thread share the counter, the received text and the closing time under
 * mutex_, and changed_ announces progress. Callers check connected() first, because a failed
 * set-up returns early with no thread started.
 */
#include "slow_peer.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace slowpeer {

namespace {

// The host must be a numeric address, as inet_pton looks up no names; a colon in it selects IPv6.
// Failure gives -1 with no descriptor left open.
int connectTo(const Options &o)
{
    sockaddr_storage ss{};
    socklen_t len = 0;
    int family = AF_INET;
    if (o.host.find(':') != std::string::npos) {
        auto &a = reinterpret_cast<sockaddr_in6 &>(ss);
        a.sin6_family = AF_INET6;
        a.sin6_port = htons(static_cast<uint16_t>(o.port));
        if (inet_pton(AF_INET6, o.host.c_str(), &a.sin6_addr) != 1) return -1;
        len = sizeof a;
        family = AF_INET6;
    } else {
        auto &a = reinterpret_cast<sockaddr_in &>(ss);
        a.sin_family = AF_INET;
        a.sin_port = htons(static_cast<uint16_t>(o.port));
        if (inet_pton(AF_INET, o.host.c_str(), &a.sin_addr) != 1) return -1;
        len = sizeof a;
    }
    int fd = socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    // Set before the connect, because TCP settles its window scaling in the opening exchange. A
    // small buffer soon fills when the peer does not read, which then holds up the server's
    // writes.
    if (o.receiveBuffer > 0) setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &o.receiveBuffer, sizeof o.receiveBuffer);
    int one = 1;
    // Without this, the kernel could gather trickled bytes into one segment.
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    if (connect(fd, reinterpret_cast<sockaddr *>(&ss), len) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

} // namespace

SlowPeer::SlowPeer(Options options) : options_(std::move(options))
{
    start_ = std::chrono::steady_clock::now();
    if (pipe2(wake_, O_CLOEXEC | O_NONBLOCK) != 0) return;
    // The port stays 0 in the bind, so the system picks a free one, and getsockname reads it back
    // for port().
    if (options_.listen) {
        listenFd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        inet_pton(AF_INET, options_.host.c_str(), &a.sin_addr);
        socklen_t len = sizeof a;
        if (listenFd_ < 0 || bind(listenFd_, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0 ||
            listen(listenFd_, 4) != 0 || getsockname(listenFd_, reinterpret_cast<sockaddr *>(&a), &len) != 0)
            return;
        options_.port = ntohs(a.sin_port);
        options_.tls = false;
        connected_ = true;
        thread_ = std::thread([this] {
            if (accepted()) run();
        });
        return;
    }
    fd_ = connectTo(options_);
    if (fd_ < 0) return;
    if (options_.tls) {
        SSL_CTX *ctx = SSL_CTX_new(TLS_client_method());
        ctx_ = ctx;
        if (ctx == nullptr) return;
        if (!options_.caFile.empty()) {
            SSL_CTX_load_verify_locations(ctx, options_.caFile.c_str(), nullptr);
        }
        SSL_CTX_set_verify(ctx, SSL_VERIFY_NONE, nullptr);
        if (!options_.certFile.empty() &&
            (SSL_CTX_use_certificate_chain_file(ctx, options_.certFile.c_str()) != 1 ||
             SSL_CTX_use_PrivateKey_file(ctx, options_.keyFile.c_str(), SSL_FILETYPE_PEM) != 1))
            return;
        SSL *ssl = SSL_new(ctx);
        ssl_ = ssl;
        if (ssl == nullptr || SSL_set_fd(ssl, fd_) != 1) return;
        // The handshake itself goes at once: the peer is slow only with what follows.
        timeval tv{10, 0};
        // Bounds each wait for the server's bytes in the blocking handshake, so a silent server
        // cannot hang the constructor.
        setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        if (SSL_connect(ssl) != 1) {
            ERR_clear_error();
            return;
        }
    }
    // Non-blocking only from here: SSL_connect above runs to its end in one call on a blocking
    // socket, while the thread must wait in poll, where the wake pipe can reach it.
    fcntl(fd_, F_SETFL, fcntl(fd_, F_GETFL) | O_NONBLOCK);
    connected_ = true;
    thread_ = std::thread([this] { run(); });
}

SlowPeer::~SlowPeer()
{
    {
        std::lock_guard<std::mutex> lock(mutex_);
        end_ = true;
    }
    // The byte is not read back, so the pipe stays readable and a later poll sees it too.
    if (wake_[1] >= 0) (void)!write(wake_[1], "x", 1);
    // The thread uses ssl_ and the descriptors, so they are released only after it has ended.
    if (thread_.joinable()) thread_.join();
    if (ssl_ != nullptr) SSL_free(static_cast<SSL *>(ssl_));
    if (ctx_ != nullptr) SSL_CTX_free(static_cast<SSL_CTX *>(ctx_));
    if (fd_ >= 0) close(fd_);
    if (listenFd_ >= 0) close(listenFd_);
    for (int fd : wake_)
        if (fd >= 0) close(fd);
}

bool SlowPeer::sent(size_t n, std::chrono::seconds wait)
{
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, wait, [&] { return count_ >= n || closed_; }) && !closed_;
}

double SlowPeer::closedAfter(std::chrono::seconds wait)
{
    std::unique_lock<std::mutex> lock(mutex_);
    if (!changed_.wait_for(lock, wait, [&] { return closed_; })) return -1;
    return std::chrono::duration<double>(closedAt_ - start_).count();
}

bool SlowPeer::open()
{
    std::lock_guard<std::mutex> lock(mutex_);
    return connected_ && !closed_;
}

std::string SlowPeer::received()
{
    std::lock_guard<std::mutex> lock(mutex_);
    return received_;
}

bool SlowPeer::accepted()
{
    pollfd fds[2] = {{listenFd_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
    while (poll(fds, 2, -1) < 0 && errno == EINTR) {
    }
    if (fds[1].revents != 0) return false;
    int fd = accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (fd < 0) return false;
    std::lock_guard<std::mutex> lock(mutex_);
    fd_ = fd;
    // The clock starts anew, so closedAfter() counts from the accepted connection and not from the
    // construction.
    start_ = std::chrono::steady_clock::now();
    return true;
}

int SlowPeer::readSome(char *buffer, size_t n)
{
    if (ssl_ == nullptr) {
        ssize_t got = recv(fd_, buffer, n, 0);
        if (got > 0) return static_cast<int>(got);
        if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) return 0;
        return -1;
    }
    SSL *ssl = static_cast<SSL *>(ssl_);
    size_t got = 0;
    if (SSL_read_ex(ssl, buffer, n, &got) == 1) return static_cast<int>(got);
    // The 0 is what SSL_read_ex returned. Emptying the error queue afterwards matters because
    // SSL_get_error also looks at it, and an old entry would turn a later wait for data into a
    // failure.
    int e = SSL_get_error(ssl, 0);
    ERR_clear_error();
    return e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE ? 0 : -1;
}

// Sends n bytes whole, waiting for room as long as it takes (or until the peer ends).
bool SlowPeer::sendAll(const char *p, size_t n)
{
    while (n > 0) {
        ssize_t put;
        if (ssl_ == nullptr) {
            put = send(fd_, p, n, MSG_NOSIGNAL);
            if (put < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) return false;
        } else {
            size_t w = 0;
            SSL *ssl = static_cast<SSL *>(ssl_);
            if (SSL_write_ex(ssl, p, n, &w) == 1) {
                put = static_cast<ssize_t>(w);
            } else {
                int e = SSL_get_error(ssl, 0);
                ERR_clear_error();
                if (e != SSL_ERROR_WANT_WRITE && e != SSL_ERROR_WANT_READ) return false;
                put = -1;
            }
        }
        // If 10 bytes are due and 4 go out, p moves on by 4 and 6 remain. When nothing went out
        // both stay as they were, as OpenSSL requires the same data on a repeated write.
        if (put > 0) {
            p += put;
            n -= static_cast<size_t>(put);
            continue;
        }
        pollfd fds[2] = {{fd_, POLLOUT, 0}, {wake_[0], POLLIN, 0}};
        if (poll(fds, 2, -1) < 0 && errno != EINTR) return false;
        if (fds[1].revents != 0) return false;
        if ((fds[0].revents & (POLLERR | POLLHUP)) != 0) return false;
    }
    return true;
}

void SlowPeer::run()
{
    // A write to a connection the server reset must not end the test program.
    sigset_t pipe;
    sigemptyset(&pipe);
    sigaddset(&pipe, SIGPIPE);
    // The plain path has MSG_NOSIGNAL, but OpenSSL's own socket writes do not use that flag. The
    // mask covers this thread only.
    pthread_sigmask(SIG_BLOCK, &pipe, nullptr);
    bool ended = !sendAll(options_.atOnce.data(), options_.atOnce.size());
    if (!ended && options_.mode != Mode::Trickle) {
        ended = !sendAll(options_.trickled.data(), options_.trickled.size());
        std::lock_guard<std::mutex> lock(mutex_);
        count_ = ended ? 0 : options_.trickled.size();
        changed_.notify_all();
    }
    size_t next = 0;
    char buffer[4096];
    while (!ended) {
        if (options_.mode == Mode::Trickle && next < options_.trickled.size()) {
            if (!sendAll(&options_.trickled[next], 1)) break;
            ++next;
            std::lock_guard<std::mutex> lock(mutex_);
            count_ = next;
            changed_.notify_all();
        }
        size_t have;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            have = received_.size();
        }
        bool reading = options_.mode == Mode::Trickle ||
                       (options_.mode == Mode::ReadsThenStops && have < options_.readBytes);
        // A peer that no longer reads still sees the server's end of the connection.
        pollfd fds[2] = {{fd_, static_cast<short>((reading ? POLLIN : 0) | POLLRDHUP), 0}, {wake_[0], POLLIN, 0}};
        // Bytes OpenSSL has already taken from the socket do not show in poll, so they are asked
        // for here and make the poll below return at once.
        bool pending = ssl_ != nullptr && reading && SSL_has_pending(static_cast<SSL *>(ssl_)) == 1;
        // Trickling with bytes left waits one interval at most; otherwise the wait has no time
        // limit and ends with the connection or the wake pipe.
        int timeout = pending ? 0 : options_.mode == Mode::Trickle && next < options_.trickled.size()
                                        ? static_cast<int>(options_.interval.count())
                                        : -1;
        if (poll(fds, 2, timeout) < 0 && errno != EINTR) break;
        if (fds[1].revents != 0) break;
        if (reading && (pending || (fds[0].revents & (POLLIN | POLLRDHUP | POLLHUP | POLLERR)) != 0)) {
            size_t room = sizeof buffer;
            // With readBytes 5000 and 4096 already received, room becomes 904, so the peer stops
            // exactly at its limit.
            if (options_.mode == Mode::ReadsThenStops) room = std::min(room, options_.readBytes - have);
            int got = readSome(buffer, room);
            if (got < 0) break;
            std::lock_guard<std::mutex> lock(mutex_);
            received_.append(buffer, static_cast<size_t>(got));
            continue;
        }
        if (!reading && (fds[0].revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0) break;
    }
    std::lock_guard<std::mutex> lock(mutex_);
    // An end asked for by the destructor is not a close by the server, so closed_ stays false
    // then.
    closed_ = !end_;
    closedAt_ = std::chrono::steady_clock::now();
    changed_.notify_all();
}

} // namespace slowpeer
