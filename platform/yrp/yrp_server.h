// The server: registered interfaces, the listening thread that holds connections between
// calls and the workers that serve them.  Internal to libyrp.
#ifndef YRP_SERVER_H
#define YRP_SERVER_H

#include "yrp_runtime.h"

#include <poll.h>
#include <pthread.h>
#include <openssl/ssl.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <set>
#include <string>
#include <vector>

namespace yrp {

struct Registration {
    YRP_Uuid type;
    const YRP_IfSpec *ifspec;
    const YRP_ServerStub *stubs;
    const void *mgr;
};

// One connection of the server with its TLS state, caller and buffers.  Between calls, and
// while a frame of a peer that has not logged in is under way, it waits in the listening
// thread's poll, not in a worker: a connection held open without calls, or trickling its
// hello or a call, takes no worker from the others.
struct ServerConn {
    enum Phase { Handshake, Hello, Calls } phase = Handshake;
    int fd = -1;
    SSL *ssl = nullptr;
    short events = POLLIN;
    // The end of its handshake and hello, of its idle time, or of the frame it began.
    SpinClock::time_point deadline;
    std::string caller;
    uint64_t serial; // names the connection to the connection-end hook
    bool admitted = false;  // its hello named a trusted certificate or an accepted login
    bool blocking = false;  // its socket blocks (while a call is served), else it reads what is there
    // The frame being read: its header's bytes, its header once whole, the bytes read of it.
    uint8_t head[YRP_HEADER_SIZE] = {};
    Header h;
    size_t got = 0;
    Bytes req;
    NextCall next;
    std::vector<uint8_t> offered;
    ServerConn();
    ServerConn(const ServerConn &) = delete;
    ServerConn &operator=(const ServerConn &) = delete;
    ~ServerConn();
};

class Server {
public:
    static Server &instance()
    {
        static Server s;
        return s;
    }

    uint32_t registerInterface(const Registration &r)
    {
        std::lock_guard<std::mutex> lock(regMutex_);
        for (const auto &e : regs_)
            if (uuid__equal(&e.ifspec->uuid, &r.ifspec->uuid) && e.ifspec->version == r.ifspec->version)
                return YRP_S_ALREADY_REGISTERED;
        regs_.push_back(r);
        return 0;
    }

    uint32_t unregisterInterface(const YRP_IfSpec *spec)
    {
        std::lock_guard<std::mutex> lock(regMutex_);
        for (auto it = regs_.begin(); it != regs_.end(); ++it) {
            if (uuid__equal(&it->ifspec->uuid, &spec->uuid) && it->ifspec->version == spec->version) {
                regs_.erase(it);
                return 0;
            }
        }
        return YRP_S_NOT_REGISTERED;
    }

    void setLoginChecker(YRP_LoginChecker c) { checker_.store(c); }

    uint32_t start(const std::string &address, std::string &bound);
    void stop();

    void acceptLoop();
    void workerLoop();

private:
    bool step(ServerConn &c);
    void park(ServerConn *c);
    bool admit(ServerConn &c);
    bool dispatch(SSL *ssl, const Header &h, Bytes &req, NextCall *next, bool ahead, std::vector<uint8_t> &offered,
                  const std::string &caller, uint64_t connection);

    std::mutex regMutex_;
    std::vector<Registration> regs_;
    std::atomic<YRP_LoginChecker> checker_{nullptr};

    std::mutex mutex_;
    std::condition_variable cv_;
    std::deque<ServerConn *> pending_; // connections with bytes to read, for the workers
    std::vector<ServerConn *> toPark_;  // connections handed back to the listening thread
    std::set<int> active_;
    bool running_ = false;
    bool stopping_ = false;
    int listenFd_ = -1;
    int wakePipe_[2] = {-1, -1};
    CtxPtr ctx_;
    std::set<std::string> trusted_;
    pthread_t acceptThread_{};
    std::vector<pthread_t> workers_;
};

} // namespace yrp

#endif
