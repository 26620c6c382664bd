// The server's listener and workers: start and stop, the listening thread that holds every
// connection waiting for bytes (and closes those past their time-outs), and the workers that
// take a connection once its bytes come.  A worker's turn with it: yrp_serve.cpp.
#include "yrp_server.h"
#include "ywn.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <set>
#include <string>

namespace yrp {

namespace {

// Entry point in the form pthread_create wants; start passes the Server itself as the argument,
// and the thread ends when acceptLoop returns.
void *acceptEntry(void *s)
{
    static_cast<Server *>(s)->acceptLoop();
    return nullptr;
}

void *workerEntry(void *s)
{
    static_cast<Server *>(s)->workerLoop();
    return nullptr;
}

// Cuts YRP_TRUSTED_PEERS at commas, blanks and tabs into a set of names. Empty pieces are dropped
// and duplicates collapse: "a, b,,a" gives {a, b}. An unset variable gives an empty set.
std::set<std::string> trustedPeers()
{
    std::set<std::string> out;
    std::string list = SVC1_GetEnv("YRP_TRUSTED_PEERS", "");
    size_t i = 0;
    while (i < list.size()) {
        size_t j = list.find_first_of(", \t", i);
        // The last name has no separator after it, so its end is the end of the list; i then
        // becomes size + 1 and the loop stops.
        if (j == std::string::npos) j = list.size();
        if (j > i) out.insert(list.substr(i, j - i));
        i = j + 1;
    }
    return out;
}

} // namespace

// Holds mutex_ from here on, so the threads it creates block on their first lock until it returns
// or lets go of the mutex. Only a start that gets through sets running_.
uint32_t Server::start(const std::string &address, std::string &bound)
{
    TRC1_FUNCTION();
    std::unique_lock<std::mutex> lock(mutex_);
    if (running_) return YRP_S_ALREADY_REGISTERED;
    std::string host;
    uint32_t port = 0;
    if (!parseAddress(address.empty() ? SVC1_GetEnv("YRP_LISTEN", "tls:#127.0.0.1[0]") : address, host, port))
        return YRP_S_BAD_ADDRESS;
    YRP_SockAddr sa;
    uint32_t salen = 0, st = 0;
    socket__from_name(0, host.c_str(), static_cast<uint32_t>(host.size()), port, &sa, &salen, &st);
    if (st != 0) return st;
    Addr a = decodeAddr(sa);
    if (port == 0) a.port = 0; // an address without a port listens on a free one
    // The last argument is settled by whether a login checker is set at this moment. One set later
    // is seen by admit, but does not rebuild the context.
    ctx_ = makeContext(TlsFiles::fromEnv(), true, checker_.load() == nullptr);
    if (!ctx_) return YRP_S_TLS;
    // Filled before any worker exists, because admit reads the set without a lock; it must not
    // change while workers run.
    trusted_ = trustedPeers();
    if (trusted_.empty()) TRC1(TRC1_ERROR, "YRP_TRUSTED_PEERS lists no peer: every certificate is refused");

    sockaddr_storage ss;
    socklen_t len = toSockaddr(a, ss);
    int family = a.family == AF_INET6 ? AF_INET6 : AF_INET;
    listenFd_ = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    setsockopt(listenFd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (listenFd_ < 0 || ::bind(listenFd_, reinterpret_cast<sockaddr *>(&ss), len) != 0 || ::listen(listenFd_, 64) != 0) {
        TRC1(TRC1_ERROR, "cannot listen on %s: %s", address.c_str(), std::strerror(errno));
        if (listenFd_ >= 0) ::close(listenFd_);
        listenFd_ = -1;
        return YRP_S_BAD_ADDRESS;
    }
    // With port 0 the system picks the port at bind, so the real one has to be read back before it
    // can be reported in bound.
    getsockname(listenFd_, reinterpret_cast<sockaddr *>(&ss), &len);
    char text[INET6_ADDRSTRLEN] = "";
    uint16_t boundPort;
    if (family == AF_INET6) {
        auto *s6 = reinterpret_cast<sockaddr_in6 *>(&ss);
        inet_ntop(AF_INET6, &s6->sin6_addr, text, sizeof text);
        boundPort = ntohs(s6->sin6_port);
    } else {
        auto *s4 = reinterpret_cast<sockaddr_in *>(&ss);
        inet_ntop(AF_INET, &s4->sin_addr, text, sizeof text);
        boundPort = ntohs(s4->sin_port);
    }
    bound = "tls:#" + std::string(text) + "[" + std::to_string(boundPort) + "]";
    // Both ends are non-blocking: the listening thread drains the pipe until a read finds nothing,
    // and a writer must not hang when the pipe is full. A write lost that way does no harm, since
    // the unread bytes already wake the poll.
    if (pipe2(wakePipe_, O_CLOEXEC | O_NONBLOCK) != 0) return YRP_S_COMM_FAILURE;

    // Values outside 1 to 256 fall back to 8 and are not clamped: "300" gives 8, and so does
    // "abc", which strtol reads as 0.
    long threads = std::strtol(SVC1_GetEnv("YRP_SERVER_THREADS", "8"), nullptr, 10);
    if (threads < 1 || threads > 256) threads = 8;
    // Workers and the listener take no process signals: the process's own handlers get them.
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    sigset_t blocked;
    sigemptyset(&blocked);
    sigaddset(&blocked, SIGHUP);
    sigaddset(&blocked, SIGINT);
    sigaddset(&blocked, SIGPIPE);
    sigaddset(&blocked, SIGTERM);
    pthread_attr_setsigmask_np(&attr, &blocked);
    // An earlier stop leaves the flag true, and workers that saw it would return at once, so it is
    // cleared before the first thread is created.
    stopping_ = false;
    // The workers the system grants serve; without any, or without the accepting thread, the
    // server does not start.
    int rc = 0;
    for (long i = 0; i < threads; ++i) {
        pthread_t t;
        rc = pthread_create(&t, &attr, workerEntry, this);
        if (rc != 0) {
            TRC1(TRC1_ERROR, "%zu of %ld server threads started: %s", workers_.size(), threads, std::strerror(rc));
            break;
        }
        workers_.push_back(t);
    }
    // With no worker, rc keeps the error from the loop and no accepting thread is tried. With
    // some, say 3 of 8, the result of this call replaces that error and the server goes on with 3.
    rc = workers_.empty() ? rc : pthread_create(&acceptThread_, &attr, acceptEntry, this);
    pthread_attr_destroy(&attr);
    if (rc != 0) {
        TRC1(TRC1_ERROR, "cannot serve on %s: no thread to %s (%s)", bound.c_str(),
             workers_.empty() ? "serve calls" : "accept connections", std::strerror(rc));
        stopping_ = true;
        cv_.notify_all();
        std::vector<pthread_t> started;
        started.swap(workers_);
        // The workers need mutex_ to see stopping_ and return, so joining them with the lock held
        // would never end.
        lock.unlock();
        for (pthread_t t : started) pthread_join(t, nullptr);
        lock.lock();
        stopping_ = false;
        ::close(listenFd_);
        ::close(wakePipe_[0]);
        ::close(wakePipe_[1]);
        listenFd_ = wakePipe_[0] = wakePipe_[1] = -1;
        ctx_.reset();
        return YRP_S_COMM_FAILURE;
    }
    running_ = true;
    TRC1(TRC1_STATE, "listening on %s with %zu workers", bound.c_str(), workers_.size());
    return 0;
}

// Sets the flag, wakes every thread, joins them, and only then frees what they shared. A stub
// still running is waited for, so this must not be called from a worker's own thread. Without a
// running server it does nothing.
void Server::stop()
{
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (!running_) return;
        stopping_ = true;
        // Shutdown ends the reads and writes that workers are blocked in, while the descriptors
        // stay open for the workers to close through ServerConn's destructor.
        for (int fd : active_) ::shutdown(fd, SHUT_RDWR);
        cv_.notify_all();
    }
    char c = 'x';
    (void)!::write(wakePipe_[1], &c, 1);
    // Joined without mutex_, which both kinds of thread take on their way out.
    pthread_join(acceptThread_, nullptr);
    for (pthread_t t : workers_) pthread_join(t, nullptr);
    std::lock_guard<std::mutex> lock(mutex_);
    workers_.clear();
    // Workers return on stopping_ without emptying the queue, so connections left in it are freed
    // here; with all threads joined, nobody else can hold them.
    for (ServerConn *c : pending_) delete c;
    pending_.clear();
    for (ServerConn *c : toPark_) delete c;
    toPark_.clear();
    ::close(listenFd_);
    ::close(wakePipe_[0]);
    ::close(wakePipe_[1]);
    listenFd_ = wakePipe_[0] = wakePipe_[1] = -1;
    ctx_.reset();
    running_ = false;
}

// The listening thread: takes new connections and keeps those that wait for bytes (their
// handshake's or their next call's) in one poll, handing each to a worker once its bytes come.
// A connection past its handshake deadline or its idle time-out is closed here.
void Server::acceptLoop()
{
    TRC1_FUNCTION();
    // Used by this thread alone, hence without a lock. A connection is in one place at a time
    // (here, in pending_, with a worker, or in toPark_), and whoever holds it is the one to delete
    // it.
    std::vector<ServerConn *> parked;
    std::vector<pollfd> fds;
    for (;;) {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            if (stopping_) break;
            parked.insert(parked.end(), toPark_.begin(), toPark_.end());
            toPark_.clear();
        }
        auto now = SpinClock::now();
        auto next = SpinClock::time_point::max();
        for (auto it = parked.begin(); it != parked.end();) {
            ServerConn *c = *it;
            if (c->deadline <= now) {
                TRC1(TRC1_DETAIL, c->phase != ServerConn::Calls ? "connection closed: no handshake and hello in time"
                                  : c->got > 0 ? "connection closed: its call frame was not whole within the idle time-out"
                                               : "idle connection closed after its time-out");
                delete c;
                it = parked.erase(it);
                continue;
            }
            next = std::min(next, c->deadline);
            ++it;
        }
        // Rebuilt each round: slot 0 is the listening socket, slot 1 the wake pipe, and parked[i]
        // sits at slot i + 2. The scan after the poll relies on parked keeping its order until
        // then.
        fds.assign(2, pollfd{});
        fds[0] = {listenFd_, POLLIN, 0};
        fds[1] = {wakePipe_[0], POLLIN, 0};
        for (ServerConn *c : parked) fds.push_back({c->fd, c->events, 0});
        // No deadline means no time-out. Otherwise the cast cuts off the fraction and 1 is added:
        // 2.7 ms left waits 3 ms, so the poll does not wake just short of the deadline and spin.
        int timeout = -1;
        if (next != SpinClock::time_point::max())
            timeout = static_cast<int>(
                std::chrono::duration_cast<std::chrono::milliseconds>(next - now).count() + 1);
        if (::poll(fds.data(), fds.size(), timeout) < 0) {
            if (errno == EINTR) continue;
            break;
        }
        // Drained before toPark_ is read at the top of the next round. As park queues first and
        // writes after, a connection queued later leaves a byte that wakes the next poll.
        if (fds[1].revents != 0) {
            char drain[64];
            while (::read(wakePipe_[0], drain, sizeof drain) > 0) {
            }
        }
        std::vector<ServerConn *> ready;
        size_t kept = 0;
        for (size_t i = 0; i < parked.size(); ++i) {
            // Any event counts, hang-ups and errors too: the worker's read then fails and the
            // connection is closed there.
            if (fds[i + 2].revents != 0)
                ready.push_back(parked[i]);
            else
                parked[kept++] = parked[i];
        }
        parked.resize(kept);
        // Takes one connection a round; the poll reports the socket again while others wait. The
        // new one is appended only after the scan, since fds has no slot for it.
        if (fds[0].revents != 0) {
            int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
            if (fd >= 0) {
                int one = 1;
                setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
                auto *c = new ServerConn;
                c->fd = fd;
                c->ssl = SSL_new(ctx_.get());
                // Set once for handshake and hello together: step does not extend it when either
                // is only partly there.
                c->deadline = SpinClock::now() + handshakeTimeout();
                // Deleting the connection also frees its ssl and closes fd, so neither is released
                // separately.
                if (c->ssl == nullptr || !attachSocket(c->ssl, fd)) {
                    delete c;
                } else {
                    // Its handshake begins once its first bytes are there.
                    parked.push_back(c);
                }
            }
        }
        if (!ready.empty()) {
            std::lock_guard<std::mutex> lock(mutex_);
            // A stop may have come during the poll, and workers that have left would not take
            // these connections.
            if (stopping_) {
                for (ServerConn *c : ready) delete c;
                break;
            }
            pending_.insert(pending_.end(), ready.begin(), ready.end());
            if (ready.size() == 1)
                cv_.notify_one();
            else
                cv_.notify_all();
        }
    }
    for (ServerConn *c : parked) delete c;
    std::lock_guard<std::mutex> lock(mutex_);
    for (ServerConn *c : toPark_) delete c;
    toPark_.clear();
}

// Hands a connection back from a worker. Once it is in toPark_ the worker must not touch it, as
// the listening thread may already have passed it on or deleted it.
void Server::park(ServerConn *c)
{
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (stopping_) {
            delete c;
            return;
        }
        toPark_.push_back(c);
    }
    char x = 'p';
    (void)!::write(wakePipe_[1], &x, 1);
}

void Server::workerLoop()
{
    for (;;) {
        ServerConn *c;
        {
            std::unique_lock<std::mutex> lock(mutex_);
            // The condition is checked under mutex_, so a wake-up sent before the wait began is
            // not missed; stopping_ goes before queued work.
            cv_.wait(lock, [this] { return stopping_ || !pending_.empty(); });
            if (stopping_) return;
            c = pending_.front();
            pending_.pop_front();
            // Entered under the same lock that checked stopping_, so stop either finds this
            // descriptor to shut down or the worker has already returned.
            active_.insert(c->fd);
        }
        bool keep = step(*c);
        // OpenSSL's error queue belongs to the thread; entries left by this connection could make
        // SSL_get_error misjudge the next one served here.
        ERR_clear_error();
        {
            std::lock_guard<std::mutex> lock(mutex_);
            // Taken out before the connection can be closed: the system may reuse the number, and
            // stop would then shut down an unrelated descriptor.
            active_.erase(c->fd);
        }
        if (keep)
            park(c);
        else
            delete c;
    }
}

} // namespace yrp

using namespace yrp;

extern "C" {

// The pointers are stored as given, so the tables must outlive the registration and any call
// already dispatched through it. A null type becomes the nil UUID; a second registration with the
// same interface UUID and version is refused, whatever its type.
void rpc__register_mgr(const YRP_Uuid *type, const YRP_IfSpec *ifspec, const YRP_ServerStub *server_epv,
                       const void *mgr_epv, uint32_t *status)
{
    if (ifspec == nullptr || server_epv == nullptr) {
        *status = YRP_S_INVALID_HANDLE;
        return;
    }
    *status = Server::instance().registerInterface(Registration{type ? *type : uuid__nil, ifspec, server_epv, mgr_epv});
}

// Finds the entry by UUID and version, not by pointer. A call that dispatch has already looked up
// works on its own copy of the entry and still runs.
void rpc__unregister(const YRP_IfSpec *ifspec, uint32_t *status)
{
    *status = ifspec == nullptr ? YRP_S_INVALID_HANDLE : Server::instance().unregisterInterface(ifspec);
}

// A null address counts as empty, which leads start to YRP_LISTEN. The bound address is written
// only on success and is cut to fit bound_size.
void YRP_ServerStart(const char *address, char *bound, uint32_t bound_size, uint32_t *status)
{
    std::string b;
    *status = Server::instance().start(address ? address : "", b);
    if (*status == 0 && bound != nullptr && bound_size > 0) std::snprintf(bound, bound_size, "%s", b.c_str());
}

void YRP_ServerStop(void) { Server::instance().stop(); }

// Takes effect from the next hello; connections already admitted stay so. Null removes the
// checker.
void YRP_SetLoginChecker(YRP_LoginChecker checker) { Server::instance().setLoginChecker(checker); }

} // extern "C"
