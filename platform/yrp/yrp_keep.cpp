// Connections kept for the next binding: a command whose bindings follow one another to the
// same server (a broker look-up, then the call it found there) takes one TCP connect, TLS
// handshake and hello for all of them.  Only a process that asks for it keeps connections.
#include "yrp_runtime.h"

#include <openssl/ssl.h>
#include <poll.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <vector>

namespace yrp {

namespace {

// A freed binding's connection: whom it went to, under which TLS context and login.
struct Kept {
    uint16_t family = 0, port = 0;
    std::string host;
    SSL_CTX *ctx = nullptr; // a reference of its own
    std::string user, password;
    int fd = -1;
    SSL *ssl = nullptr;
    SpinClock::time_point at;
};

// A command's bindings follow one another within moments; a connection older than this goes.
constexpr auto kKeptFor = std::chrono::seconds(5);
constexpr size_t kMaxKept = 4;

std::atomic<bool> g_keep{false};
std::mutex g_keptMutex;

// Never destroyed: the TLS library may be gone by the time static objects are, and the
// process's end closes the sockets.
std::vector<Kept> &kept()
{
    static auto *k = new std::vector<Kept>;
    return *k;
}

void closeKept(Kept &k)
{
    std::fill(k.password.begin(), k.password.end(), '\0');
    if (k.ssl != nullptr) SSL_free(k.ssl);
    if (k.fd >= 0) ::close(k.fd);
    SSL_CTX_free(k.ctx);
    k.ssl = nullptr;
    k.fd = -1;
    k.ctx = nullptr;
}

// A connection between calls has nothing to read: bytes or an end there mean the server
// closed it (its idle time-out, a restart).
bool quiet(const Kept &k)
{
    pollfd p{k.fd, POLLIN, 0};
    return SSL_has_pending(k.ssl) != 1 && SSL_get_shutdown(k.ssl) == 0 && poll(&p, 1, 0) == 0;
}

} // namespace

void keepConnection(BindingState &b)
{
    if (!g_keep.load() || b.conn.ssl == nullptr || !b.ahead.empty() || b.relayAhead != 0 || b.reading || !b.ctx ||
        SSL_is_init_finished(b.conn.ssl) != 1)
        return;
    Kept k;
    k.family = b.addr.family;
    k.port = b.addr.port;
    k.host = b.addr.host;
    if (SSL_CTX_up_ref(b.ctx.get()) != 1) return;
    k.ctx = b.ctx.get();
    k.user = b.user;
    k.password = b.password;
    k.fd = b.conn.fd;
    k.ssl = b.conn.ssl;
    k.at = SpinClock::now();
    b.conn.fd = -1;
    b.conn.ssl = nullptr;
    std::lock_guard<std::mutex> lock(g_keptMutex);
    std::vector<Kept> &all = kept();
    if (all.size() >= kMaxKept) {
        closeKept(all.front());
        all.erase(all.begin());
    }
    all.push_back(std::move(k));
}

bool takeKeptConnection(BindingState &b)
{
    if (!g_keep.load()) return false;
    std::lock_guard<std::mutex> lock(g_keptMutex);
    std::vector<Kept> &all = kept();
    const auto now = SpinClock::now();
    for (size_t i = 0; i < all.size();) {
        Kept &k = all[i];
        const bool stale = now - k.at > kKeptFor || !quiet(k);
        const bool match = !stale && k.family == b.addr.family && k.port == b.addr.port && k.host == b.addr.host &&
                           k.ctx == b.ctx.get() && k.user == b.user && k.password == b.password;
        if (!stale && !match) {
            ++i;
            continue;
        }
        if (match) {
            b.conn.fd = k.fd;
            b.conn.ssl = k.ssl;
            k.fd = -1;
            k.ssl = nullptr;
        }
        closeKept(k);
        all.erase(all.begin() + static_cast<std::ptrdiff_t>(i));
        if (match) return true;
    }
    return false;
}

} // namespace yrp

extern "C" void YRP_KeepConnections(int on)
{
    yrp::g_keep.store(on != 0);
    if (on != 0) return;
    std::lock_guard<std::mutex> lock(yrp::g_keptMutex);
    for (yrp::Kept &k : yrp::kept()) yrp::closeKept(k);
    yrp::kept().clear();
}
