// The client's side of a call: the binding's connection (TCP, TLS handshake, hello), one
// exchange of call and reply on it, and the retry of an idempotent call after a lost
// connection.
#include "yrp_internal.h"
#include "yrp_runtime.h"
#include "ywn.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <vector>

namespace yrp {

std::atomic<YRP_BodyHook> g_hook{nullptr};

namespace {

int connectTcp(const Addr &a)
{
    sockaddr_storage ss;
    socklen_t len = toSockaddr(a, ss);
    int fd = ::socket(a.family == AF_INET6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    if (::connect(fd, reinterpret_cast<sockaddr *>(&ss), len) != 0) {
        ::close(fd);
        return -1;
    }
    int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    return fd;
}

// Runs a TLS step (a handshake, a read or a write) on a socket that does not block until it is
// done, waiting for the socket at most until the deadline: 1 done, 0 failed, -1 out of time.
template <class Step> int stepUntil(SSL *ssl, int fd, SpinClock::time_point deadline, Step step)
{
    for (;;) {
        int r = step();
        if (r > 0) return 1;
        int e = SSL_get_error(ssl, r);
        if (e != SSL_ERROR_WANT_READ && e != SSL_ERROR_WANT_WRITE) return 0;
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - SpinClock::now()).count();
        if (left <= 0) return -1;
        pollfd p{fd, static_cast<short>(e == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT), 0};
        if (poll(&p, 1, static_cast<int>(left)) == 0) return -1;
    }
}

// The handshake and the hellos, whole by the deadline however the server's bytes come.
int helloUntil(SSL *ssl, int fd, SpinClock::time_point deadline, const std::vector<uint8_t> &frame,
               uint8_t (&reply)[YRP_HEADER_SIZE])
{
    SigpipeGuard guard;
    int r = stepUntil(ssl, fd, deadline, [ssl] { return SSL_connect(ssl); });
    if (r != 1) return r;
    size_t at = 0;
    while (r == 1 && at < frame.size()) {
        size_t n = 0;
        r = stepUntil(ssl, fd, deadline, [&] { return SSL_write_ex(ssl, frame.data() + at, frame.size() - at, &n); });
        at += n;
    }
    BIO *wbio = SSL_get_wbio(ssl);
    while (r == 1 && BIO_flush(wbio) != 1) {
        if (!BIO_should_retry(wbio)) return 0;
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - SpinClock::now()).count();
        pollfd p{fd, POLLOUT, 0};
        if (left <= 0 || poll(&p, 1, static_cast<int>(left)) == 0) return -1;
    }
    at = 0;
    while (r == 1 && at < sizeof reply) {
        size_t n = 0;
        r = stepUntil(ssl, fd, deadline, [&] { return SSL_read_ex(ssl, reply + at, sizeof reply - at, &n); });
        at += n;
    }
    return r;
}

// Connects, shakes hands (checking the server's certificate against the bound host) and
// exchanges hellos.  0 or a communication status.
uint32_t connectBinding(BindingState &b)
{
    TRC1_FUNCTION();
    if (!b.ctx) {
        b.ctx = clientContext(b.files);
        if (!b.ctx) return YRP_S_TLS;
    }
    if (takeKeptConnection(b)) {
        TRC1(TRC1_DETAIL, "the kept connection to %s port %u serves the binding", b.addr.host.c_str(), b.addr.port);
        return 0;
    }
    b.conn.fd = connectTcp(b.addr);
    if (b.conn.fd < 0) {
        TRC1(TRC1_ERROR, "cannot connect to %s port %u", b.addr.host.c_str(), b.addr.port);
        return YRP_S_COMM_FAILURE;
    }
    b.conn.ssl = SSL_new(b.ctx.get());
    if (b.conn.ssl == nullptr || !attachSocket(b.conn.ssl, b.conn.fd)) {
        b.conn.close();
        return YRP_F_NO_MEMORY;
    }
    in6_addr ip6;
    in_addr ip4;
    if (inet_pton(AF_INET, b.addr.host.c_str(), &ip4) == 1 || inet_pton(AF_INET6, b.addr.host.c_str(), &ip6) == 1) {
        X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(b.conn.ssl), b.addr.host.c_str());
    } else {
        SSL_set1_host(b.conn.ssl, b.addr.host.c_str());
        SSL_set_tlsext_host_name(b.conn.ssl, b.addr.host.c_str());
    }
    // A server whose workers are all taken answers neither handshake nor hello: past the
    // handshake time-out the call gives up with the busy status.  The time-out holds for the
    // whole of both, however the server's bytes come.
    auto began = SpinClock::now();
    auto late = [&began] { return SpinClock::now() - began >= handshakeTimeout() - std::chrono::milliseconds(20); };
    // Hello: u16 user length, user, u16 password length, password.
    std::vector<uint8_t> frame(YRP_HEADER_SIZE + 4 + b.user.size() + b.password.size());
    uint8_t *body = frame.data() + YRP_HEADER_SIZE;
    put16(body, static_cast<uint16_t>(b.user.size()));
    std::memcpy(body + 2, b.user.data(), b.user.size());
    put16(body + 2 + b.user.size(), static_cast<uint16_t>(b.password.size()));
    std::memcpy(body + 4 + b.user.size(), b.password.data(), b.password.size());
    Header h;
    h.type = YRP_FRAME_HELLO;
    h.body_len = static_cast<uint32_t>(frame.size() - YRP_HEADER_SIZE);
    writeHeader(frame.data(), h);
    uint8_t reply[YRP_HEADER_SIZE];
    int flags = fcntl(b.conn.fd, F_GETFL);
    int r = flags >= 0 && fcntl(b.conn.fd, F_SETFL, flags | O_NONBLOCK) == 0
                ? helloUntil(b.conn.ssl, b.conn.fd, began + handshakeTimeout(), frame, reply)
                : 0;
    std::fill(frame.begin(), frame.end(), 0);
    bool shook = SSL_is_init_finished(b.conn.ssl) == 1;
    Header rh;
    if (r != 1 || fcntl(b.conn.fd, F_SETFL, flags) != 0 || !readHeader(reply, rh) || rh.type != YRP_FRAME_HELLO ||
        rh.body_len != 0) {
        bool busy = r == -1 || late();
        TRC1(TRC1_ERROR, shook ? "no hello from %s: %s" : "TLS handshake with %s failed: %s", b.addr.host.c_str(),
             busy ? "the server took no connection in time" : opensslError().c_str());
        ERR_clear_error();
        b.conn.close();
        return busy ? YRP_S_SERVER_BUSY : shook ? YRP_S_NOT_TRUSTED : YRP_S_TLS;
    }
    if (rh.status != 0) {
        TRC1(TRC1_ERROR, "%s refused this client: 0x%08X", b.addr.host.c_str(), rh.status);
        b.conn.close();
        return rh.status;
    }
    TRC1(TRC1_DETAIL, "connected to %s port %u", b.addr.host.c_str(), b.addr.port);
    return 0;
}

// Between calls a connection has nothing to read: bytes or an end there mean that the server
// closed it (its idle time-out, a restart), and the call connects afresh instead of losing
// its request on it.
void dropClosedConnection(BindingState &b)
{
    if (b.conn.ssl == nullptr) return;
    pollfd p{b.conn.fd, POLLIN, 0};
    if (SSL_has_pending(b.conn.ssl) != 1 && poll(&p, 1, 0) == 0) return;
    TRC1_FUNCTION();
    TRC1(TRC1_DETAIL, "the connection to %s was closed by the server: connecting again", b.addr.host.c_str());
    b.conn.close();
}

// One exchange on an open connection.  0, a fault status from the server, or kLost.
constexpr uint32_t kLost = 0xFFFFFFFFu;

// The reply to call call_id, read from the binding's connection.  0, a fault status from the
// server, or kLost.
uint32_t readReply(BindingState &b, uint32_t call_id, uint16_t opnum, uint8_t *reply_buf, uint32_t reply_cap,
                   uint8_t **reply, uint32_t *reply_len, uint8_t drep[4], uint8_t *must_free, YRP_ReplyTail *tail)
{
    if (tail != nullptr) tail->len = 0;
    uint8_t head[YRP_HEADER_SIZE];
    if (!sslRead(b.conn.ssl, head, sizeof head)) return kLost;
    Header rh;
    if (!readHeader(head, rh) || rh.call_id != call_id ||
        (rh.type != YRP_FRAME_REPLY && rh.type != YRP_FRAME_FAULT)) {
        b.conn.close();
        return YRP_S_PROTOCOL;
    }
    uint8_t *pkt = reply_buf;
    bool own = false;
    if (YRP_HEADER_SIZE + static_cast<uint64_t>(rh.body_len) > reply_cap) {
        pkt = rpc__alloc_pkt(rh.body_len);
        if (pkt == nullptr) {
            b.conn.close();
            return YRP_F_NO_MEMORY;
        }
        own = true;
    }
    std::memcpy(pkt, head, YRP_HEADER_SIZE);
    // A reply's body is read in one piece, or its head first and the rest where the caller's
    // place puts it (the caller's own array: no copy through the packet).
    uint8_t *body = pkt + YRP_HEADER_SIZE;
    uint32_t first = rh.body_len;
    if (tail != nullptr && tail->place != nullptr && rh.type == YRP_FRAME_REPLY && rh.body_len > tail->head)
        first = tail->head;
    uint8_t *rest = nullptr;
    bool got = sslRead(b.conn.ssl, body, first);
    if (got && first < rh.body_len) {
        rest = tail->place(tail->arg, body, rh.body_len, rh.drep);
        got = sslRead(b.conn.ssl, rest != nullptr ? rest : body + first, rh.body_len - first);
    }
    if (!got) {
        if (own) rpc__free_pkt(pkt);
        return kLost;
    }
    if (rest != nullptr) tail->len = rh.body_len - first;
    if (rh.type == YRP_FRAME_FAULT) {
        if (own) rpc__free_pkt(pkt);
        return rh.status != 0 ? rh.status : YRP_F_UNSPECIFIED;
    }
    if (YRP_BodyHook hook = g_hook.load()) hook(YRP_FRAME_REPLY, opnum, rh.body_len);
    *reply = pkt;
    *reply_len = rh.body_len;
    std::memcpy(drep, rh.drep, 4);
    if (own) *must_free = 0xFF;
    return 0;
}

// One exchange on an open connection.  0, a fault status from the server, or kLost.
uint32_t exchange(BindingState &b, const Header &call, uint8_t *req, uint32_t req_len, uint8_t *reply_buf,
                  uint32_t reply_cap, uint8_t **reply, uint32_t *reply_len, uint8_t drep[4], uint8_t *must_free,
                  YRP_ReplyTail *tail)
{
    if (tail != nullptr) tail->len = 0;
    writeHeader(req, call);
    if (!sslWrite(b.conn.ssl, req, YRP_HEADER_SIZE + static_cast<size_t>(req_len))) return kLost;
    return readReply(b, call.call_id, call.opnum, reply_buf, reply_cap, reply, reply_len, drep, must_free, tail);
}

// The calls a thread has sent ahead on a binding hold its mutex until their replies are read.
void endAhead(BindingState &b)
{
    b.ahead.clear();
    b.owner.store(std::thread::id());
    b.mutex.unlock();
}

} // namespace

Header callHeader(BindingState &b, uint32_t option, const YRP_IfSpec &ifspec, uint32_t opnum, uint32_t body_len)
{
    Header h;
    h.type = YRP_FRAME_CALL;
    h.option = static_cast<uint8_t>(option);
    h.opnum = static_cast<uint16_t>(opnum);
    h.uuid = ifspec.uuid;
    h.version = ifspec.version;
    h.call_id = b.next_call++;
    h.body_len = body_len;
    if (b.repSet)
        std::memcpy(h.drep, b.rep, 4);
    else
        YRPR1_LocalLabel(h.drep);
    return h;
}

uint32_t connectForAttempt(BindingState &b, int attempt)
{
    if (attempt == 0) dropClosedConnection(b);
    return b.conn.ssl == nullptr ? connectBinding(b) : 0;
}

bool retryAfterLoss(BindingState &b, uint32_t option, int attempt, uint32_t call_id, uint32_t opnum)
{
    TRC1_FUNCTION();
    b.conn.close();
    TRC1(TRC1_ERROR, "connection to %s lost during call %u of operation %u", b.addr.host.c_str(), call_id, opnum);
    // An idempotent call is sent once more after a lost connection; an at-most-once call never.
    return option == 2 && attempt == 0;
}

} // namespace yrp

using namespace yrp;

extern "C" {

uint32_t yrp__sar(yrp_handle_t handle, uint32_t option, const YRP_IfSpec *ifspec, uint32_t opnum, uint8_t *req,
                  uint32_t req_len, uint8_t *reply_buf, uint32_t reply_cap, uint8_t **reply, uint32_t *reply_len,
                  uint8_t drep[4], uint8_t *must_free, YRP_ReplyTail *tail)
{
    TRC1_FUNCTION();
    if (handle == nullptr || ifspec == nullptr) return YRP_S_INVALID_HANDLE;
    if (YRP_HEADER_SIZE + static_cast<uint64_t>(req_len) > YRP_MAX_FRAME) return YRP_S_PROTOCOL;
    BindingState &b = *asBinding(handle)->state;
    if (b.owner.load() == std::this_thread::get_id()) return YRP_S_PROTOCOL; // its calls ahead come first
    std::lock_guard<std::mutex> lock(b.mutex);
    Header call = callHeader(b, option, *ifspec, opnum, req_len);
    if (YRP_BodyHook hook = g_hook.load()) hook(YRP_FRAME_CALL, opnum, req_len);
    TRC1(TRC1_DETAIL, "call %u: operation %u of interface version %u to %s, %u bytes", call.call_id, opnum,
         ifspec->version, b.addr.host.c_str(), req_len);
    for (int attempt = 0;; ++attempt) {
        if (uint32_t st = connectForAttempt(b, attempt); st != 0) return st;
        uint32_t st = exchange(b, call, req, req_len, reply_buf, reply_cap, reply, reply_len, drep, must_free, tail);
        if (st != kLost) return st;
        if (!retryAfterLoss(b, option, attempt, call.call_id, opnum)) return YRP_S_COMM_FAILURE;
    }
}

uint32_t YRP_SendAhead(yrp_handle_t handle, uint32_t option, const YRP_IfSpec *ifspec, uint32_t opnum, uint8_t *req,
                       uint32_t req_len, uint32_t *call_id)
{
    return YRP_SendAheadPlaced(handle, option, ifspec, opnum, req, req_len, 0, nullptr, 0, call_id);
}

uint32_t YRP_SendAheadPlaced(yrp_handle_t handle, uint32_t option, const YRP_IfSpec *ifspec, uint32_t opnum,
                             uint8_t *req, uint32_t req_len, uint32_t at, const uint8_t *placed, uint32_t placed_len,
                             uint32_t *call_id)
{
    TRC1_FUNCTION();
    if (handle == nullptr || ifspec == nullptr || call_id == nullptr) return YRP_S_INVALID_HANDLE;
    if (YRP_HEADER_SIZE + static_cast<uint64_t>(req_len) > YRP_MAX_FRAME) return YRP_S_PROTOCOL;
    if (static_cast<uint64_t>(at) + placed_len > req_len || (placed == nullptr && placed_len != 0))
        return YRP_S_PROTOCOL;
    BindingState &b = *asBinding(handle)->state;
    if (b.owner.load() != std::this_thread::get_id()) {
        b.mutex.lock();
        b.owner.store(std::this_thread::get_id());
    }
    Header call = callHeader(b, option, *ifspec, opnum, req_len);
    if (YRP_BodyHook hook = g_hook.load()) hook(YRP_FRAME_CALL, opnum, req_len);
    TRC1(TRC1_DETAIL, "call %u sent ahead: operation %u of interface version %u to %s, %u bytes", call.call_id,
         opnum, ifspec->version, b.addr.host.c_str(), req_len);
    // The first call ahead may connect; a later one needs the connection its elders went on.
    uint32_t st = b.ahead.empty() ? connectForAttempt(b, 0) : b.conn.ssl == nullptr ? YRP_S_COMM_FAILURE : 0;
    if (st == 0) {
        writeHeader(req, call);
        // The body's placed bytes go from where they lie; the records gather in the write buffer.
        size_t before = YRP_HEADER_SIZE + static_cast<size_t>(at), after = before + placed_len;
        bool sent;
        {
            SigpipeGuard guard;
            sent = placed_len == 0 ? sslWriteBlocked(b.conn.ssl, req, YRP_HEADER_SIZE + static_cast<size_t>(req_len))
                                   : sslWriteSome(b.conn.ssl, req, before) &&
                                         sslWriteSome(b.conn.ssl, placed, placed_len) &&
                                         sslWriteBlocked(b.conn.ssl, req + after,
                                                         YRP_HEADER_SIZE + static_cast<size_t>(req_len) - after);
        }
        if (!sent) {
            TRC1(TRC1_ERROR, "connection to %s lost sending call %u of operation %u", b.addr.host.c_str(),
                 call.call_id, opnum);
            // A reply under way is still read to its end (or loss) by YRP_ReceiveAheadTail.
            if (b.reading) return YRP_S_COMM_FAILURE;
            b.conn.close();
            st = YRP_S_COMM_FAILURE;
        }
    }
    if (st != 0) {
        // The replies of the calls before it cannot come either.
        endAhead(b);
        return st;
    }
    b.ahead.push_back({call.call_id, call.opnum});
    *call_id = call.call_id;
    return 0;
}

uint32_t YRP_ReceiveAhead(yrp_handle_t handle, uint32_t call_id, uint8_t *reply_buf, uint32_t reply_cap,
                          uint8_t **reply, uint32_t *reply_len, uint8_t drep[4], uint8_t *must_free)
{
    return YRP_ReceiveAheadTail(handle, call_id, reply_buf, reply_cap, reply, reply_len, drep, must_free, nullptr);
}

uint32_t YRP_ReceiveAheadTail(yrp_handle_t handle, uint32_t call_id, uint8_t *reply_buf, uint32_t reply_cap,
                              uint8_t **reply, uint32_t *reply_len, uint8_t drep[4], uint8_t *must_free,
                              YRP_ReplyTail *tail)
{
    TRC1_FUNCTION();
    if (tail != nullptr) tail->len = 0;
    if (handle == nullptr) return YRP_S_INVALID_HANDLE;
    BindingState &b = *asBinding(handle)->state;
    // A call whose connection was lost since it went, or that was never sent ahead here.
    if (b.owner.load() != std::this_thread::get_id() || b.reading) return YRP_S_COMM_FAILURE;
    if (b.ahead.empty() || b.ahead.front().first != call_id) {
        b.conn.close();
        endAhead(b);
        return YRP_S_PROTOCOL;
    }
    uint16_t opnum = b.ahead.front().second;
    // The call stays first in line while its reply is read, so that one the tail's place sends
    // meanwhile goes behind it on the same connection.
    b.reading = true;
    uint32_t st = readReply(b, call_id, opnum, reply_buf, reply_cap, reply, reply_len, drep, must_free, tail);
    b.reading = false;
    if (!b.ahead.empty()) b.ahead.pop_front();
    if (st == kLost) {
        TRC1(TRC1_ERROR, "connection to %s lost during call %u of operation %u", b.addr.host.c_str(), call_id, opnum);
        b.conn.close();
        st = YRP_S_COMM_FAILURE;
    }
    if (b.ahead.empty() || b.conn.ssl == nullptr) endAhead(b);
    return st;
}

void YRP_SetBodyHook(YRP_BodyHook hook) { g_hook.store(hook); }

} // extern "C"

extern "C" int yrp__wait_closed(yrp_handle_t handle, int stop_fd, int timeout_ms)
{
    int fd = -1;
    if (handle != nullptr) {
        BindingState &b = *asBinding(handle)->state;
        std::lock_guard<std::mutex> lock(b.mutex);
        if (b.conn.ssl != nullptr) {
            if (SSL_has_pending(b.conn.ssl) == 1) return 1;
            fd = b.conn.fd;
        }
    }
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms < 0 ? 0 : timeout_ms);
    for (;;) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        pollfd p[2] = {{stop_fd, POLLIN, 0}, {fd, POLLIN, 0}};
        int r = poll(p, fd >= 0 ? 2 : 1, left.count() > 0 ? static_cast<int>(left.count()) : 0);
        if (r < 0 && errno == EINTR) continue;
        if (r < 0) return 0;
        if (p[0].revents != 0) return 2;
        if (fd >= 0 && p[1].revents != 0) return 1;
        if (left.count() <= 0) return 0;
    }
}
