// A worker's turn with a server connection: its handshake, its hello (a trusted certificate or
// an accepted login), and its calls, each dispatched to the registered interface's stub.
#include "yrp_internal.h"
#include "yrp_server.h"
#include "ywn.h"

#include <fcntl.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509_vfy.h>
#include <poll.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace yrp {

namespace {

// How long a worker waits for a connection's next call, once the spin time is over, before
// the connection goes back to the listening thread.
constexpr int kLingerMillis = 20;

// Bytes of the connection's next frame are there, or come within the spin time and the linger
// after it.
bool callWaiting(ServerConn &c)
{
    if (SSL_has_pending(c.ssl) == 1) return true;
    pollfd p{c.fd, POLLIN, 0};
    SpinClock::time_point began;
    if (spinFor([&p] { return poll(&p, 1, 0) != 0; }, &began)) return true;
    int n = poll(&p, 1, kLingerMillis);
    sleptSince(began);
    return n != 0;
}

// Bytes of the connection's next frame are there now.
bool bytesThere(ServerConn &c)
{
    pollfd p{c.fd, POLLIN, 0};
    return SSL_has_pending(c.ssl) == 1 || poll(&p, 1, 0) != 0;
}

// The connection waits for its next call in the listening thread, for the idle time-out.
bool idle(ServerConn &c)
{
    c.deadline = SpinClock::now() + idleTimeout();
    c.events = POLLIN;
    return true;
}

bool setBlocking(ServerConn &c, bool on)
{
    if (c.blocking == on) return true;
    int flags = fcntl(c.fd, F_GETFL);
    if (flags < 0 || fcntl(c.fd, F_SETFL, on ? flags & ~O_NONBLOCK : flags | O_NONBLOCK) != 0) return false;
    c.blocking = on;
    return true;
}

enum class Fill { Whole, Partial, Failed, Malformed };

// Reads into p what the connection has now, up to len bytes with the c.got read before; the
// socket does not block.  Partial: the rest is still to come (c.events says for what).
Fill fillFrom(ServerConn &c, uint8_t *p, size_t len)
{
    SigpipeGuard guard;
    while (c.got < len) {
        size_t n = 0;
        int r = SSL_read_ex(c.ssl, p + c.got, len - c.got, &n);
        if (r == 1) {
            c.got += n;
            continue;
        }
        int e = SSL_get_error(c.ssl, r);
        if (e != SSL_ERROR_WANT_READ && e != SSL_ERROR_WANT_WRITE) return Fill::Failed;
        c.events = e == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT;
        return Fill::Partial;
    }
    return Fill::Whole;
}

// The connection's frame of the given type and a body of at most max bytes, as far as its
// bytes carry it: header and body land in c.req, the header read in c.h.
Fill readFrame(ServerConn &c, uint8_t type, uint32_t max)
{
    if (c.got < YRP_HEADER_SIZE) {
        Fill f = fillFrom(c, c.head, YRP_HEADER_SIZE);
        if (f != Fill::Whole) return f;
        if (!readHeader(c.head, c.h) || c.h.type != type || c.h.body_len > max) return Fill::Malformed;
        c.req.reserve(YRP_HEADER_SIZE + static_cast<size_t>(c.h.body_len));
        std::memcpy(c.req.data(), c.head, YRP_HEADER_SIZE);
    }
    return fillFrom(c, c.req.data(), YRP_HEADER_SIZE + static_cast<size_t>(c.h.body_len));
}

} // namespace

FrameRead readCallFrame(SSL *ssl, Header &h, Bytes &frame)
{
    uint8_t head[YRP_HEADER_SIZE];
    if (!sslRead(ssl, head, sizeof head)) return FrameRead::Failed;
    if (!readHeader(head, h) || h.type != YRP_FRAME_CALL) return FrameRead::Malformed;
    frame.reserve(YRP_HEADER_SIZE + static_cast<size_t>(h.body_len));
    std::memcpy(frame.data(), head, YRP_HEADER_SIZE);
    return sslRead(ssl, frame.data() + YRP_HEADER_SIZE, h.body_len) ? FrameRead::Whole : FrameRead::Failed;
}

// A worker's turn with a connection whose bytes arrived: its handshake goes on as far as they
// carry it, its hello is taken, its calls are served while they come.  True: the connection
// waits for more in the listening thread; false: it closes.
bool Server::step(ServerConn &c)
{
    TRC1_FUNCTION();
    if (c.phase == ServerConn::Handshake) {
        int r = SSL_accept(c.ssl);
        if (r != 1) {
            int e = SSL_get_error(c.ssl, r);
            if (e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE) {
                c.events = e == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT;
                return true;
            }
            TRC1(TRC1_ERROR, "TLS handshake refused: %s", opensslError().c_str());
            return false;
        }
        c.phase = ServerConn::Hello;
        c.events = POLLIN;
        c.got = 0;
    }
    if (c.phase == ServerConn::Hello) {
        // The hello is taken as its bytes come, the connection waiting in the listening thread
        // between them: a peer that trickles it holds no worker, and the handshake deadline
        // covers the whole of it.
        switch (readFrame(c, YRP_FRAME_HELLO, 4096)) {
        case Fill::Partial:
            return true;
        case Fill::Failed:
            TRC1(TRC1_DETAIL, "connection ended before its hello");
            return false;
        case Fill::Malformed:
            TRC1(TRC1_ERROR, "connection without a hello closed");
            return false;
        case Fill::Whole:
            break;
        }
        c.got = 0;
        // Served calls block on the socket.  A reply to a peer that stops reading, and the rest
        // of a call a relay reads while its reply passes, wait at most the idle time-out.
        if (!setBlocking(c, true)) return false;
        setReceiveTimeout(c.fd, idleTimeout());
        setSendTimeout(c.fd, idleTimeout());
        if (!admit(c)) return false;
        c.phase = ServerConn::Calls;
        c.offered.resize(YRP_HEADER_SIZE + 65536);
    }
    for (;;) {
        // A call a relay read while it passed the reply before it on goes first.
        if (c.next.bad) {
            // (A connection that ended while the call was read closes as a failed read does.)
            if (c.next.malformed) TRC1(TRC1_ERROR, "malformed or oversized frame: connection closed");
            return false;
        }
        if (c.next.present) {
            c.next.present = false;
            bool ahead = c.next.forwarded;
            c.next.forwarded = false;
            c.req.swap(c.next.frame);
            Header h = c.next.h;
            if (!setBlocking(c, true) || !dispatch(c.ssl, h, c.req, &c.next, ahead, c.offered, c.caller, c.serial))
                return false;
            continue;
        }
        // Between calls: a caller that logged in keeps its worker while its next call comes
        // soon; a peer that did not goes back to the listening thread at once.
        if (c.got == 0 && !(c.admitted ? callWaiting(c) : bytesThere(c))) return idle(c);
        if (!setBlocking(c, false)) return false;
        Fill read;
        for (;;) {
            bool began = c.got == 0;
            read = readFrame(c, YRP_FRAME_CALL, YRP_MAX_FRAME);
            // A frame begun arrives whole within the idle time-out of its first byte.
            if (began && c.got > 0) c.deadline = SpinClock::now() + idleTimeout();
            if (read != Fill::Partial) break;
            if (c.got == 0) return idle(c);
            // The rest of a frame under way: a caller that logged in waits for it a little,
            // others (and a pause longer than that) wait in the listening thread.
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(c.deadline - SpinClock::now()).count();
            if (left <= 0) {
                TRC1(TRC1_ERROR, "call frame not whole within the idle time-out: connection closed");
                return false;
            }
            pollfd p{c.fd, c.events, 0};
            if (!c.admitted || poll(&p, 1, static_cast<int>(std::min<long long>(left, kLingerMillis))) <= 0) return true;
        }
        if (read != Fill::Whole) {
            if (read == Fill::Malformed) TRC1(TRC1_ERROR, "malformed or oversized frame: connection closed");
            return false;
        }
        c.got = 0;
        if (!setBlocking(c, true) || !dispatch(c.ssl, c.h, c.req, &c.next, false, c.offered, c.caller, c.serial))
            return false;
    }
}

// The hello read: a trusted certificate, or an accepted login where a checker is set.
bool Server::admit(ServerConn &c)
{
    TRC1_FUNCTION();
    SSL *ssl = c.ssl;
    uint8_t *body = c.req.data() + YRP_HEADER_SIZE;
    const size_t len = c.h.body_len;
    std::string user, password;
    bool wellFormed = parseHello(body, len, user, password);
    std::fill(body, body + len, 0);
    uint32_t status = YRP_S_NOT_TRUSTED;
    std::string cn = SSL_get_verify_result(ssl) == X509_V_OK ? peerCommonName(ssl) : "";
    std::string &caller = c.caller;
    if (!wellFormed) {
        TRC1(TRC1_ERROR, "malformed hello refused");
        status = YRP_S_PROTOCOL;
    } else if (!cn.empty() && trusted_.count(cn) != 0) {
        caller = cn;
        c.admitted = true;
        status = 0;
        TRC1(TRC1_DETAIL, "peer <%s> admitted by its certificate", cn.c_str());
    } else if (YRP_LoginChecker checker = checker_.load(); checker != nullptr && !user.empty() &&
               checker(user.c_str(), password.c_str()) != 0) {
        caller = user;
        c.admitted = true;
        status = 0;
        TRC1(TRC1_DETAIL, "peer <%s> admitted by the login of <%s>", cn.c_str(), user.c_str());
    } else if (checker_.load() != nullptr && !cn.empty()) {
        // A client of the CA without an accepted login: its calls run for nobody, and the
        // server's routines refuse them in their own words.
        TRC1(TRC1_ERROR, "peer <%s> (login <%s>) admitted without a login", cn.c_str(), user.c_str());
        caller.clear();
        status = 0;
    } else {
        TRC1(TRC1_ERROR, "peer <%s> (login <%s>) not trusted: refused", cn.c_str(), user.c_str());
    }
    std::fill(password.begin(), password.end(), '\0');
    uint8_t head[YRP_HEADER_SIZE];
    Header rh;
    rh.type = YRP_FRAME_HELLO;
    rh.status = status;
    writeHeader(head, rh);
    return sslWrite(ssl, head, sizeof head) && status == 0;
}

bool Server::dispatch(SSL *ssl, const Header &h, Bytes &req, NextCall *next, bool ahead, std::vector<uint8_t> &offered,
                      const std::string &caller, uint64_t connection)
{
    Registration reg{};
    uint32_t status = YRP_S_UNKNOWN_IF;
    {
        std::lock_guard<std::mutex> lock(regMutex_);
        for (const auto &e : regs_) {
            if (!uuid__equal(&e.ifspec->uuid, &h.uuid)) continue;
            if (e.ifspec->version != h.version) {
                status = YRP_S_VERSION;
                continue;
            }
            status = h.opnum < e.ifspec->opcount ? 0 : YRP_S_OP_RANGE;
            reg = e;
            break;
        }
    }
    uint8_t *reply = offered.data();
    uint32_t replyLen = 0;
    uint8_t mustFree = 0;
    CallHandle call;
    call.h = {static_cast<uint16_t>(YRP_HEADER_SIZE), YRP_HANDLE_CALL};
    call.caller = &caller;
    call.connection = connection;
    call.ssl = ssl;
    call.call = h;
    call.next = next;
    call.ahead = ahead;
    if (status == 0) {
        status = yrp__call_stub(reg.stubs[h.opnum], &call.h, req.data(), h.body_len, offered.data(),
                                static_cast<uint32_t>(offered.size() - YRP_HEADER_SIZE), reg.mgr, h.drep, &reply,
                                &replyLen, &mustFree);
    }
    if (call.replied) {
        if (mustFree != 0 && reply != offered.data()) rpc__free_pkt(reply);
        return !call.broken && status == 0;
    }
    Header rh;
    rh.opnum = h.opnum;
    rh.uuid = h.uuid;
    rh.version = h.version;
    rh.call_id = h.call_id;
    bool ok;
    if (status != 0) {
        if (mustFree != 0 && reply != offered.data()) rpc__free_pkt(reply);
        rh.type = YRP_FRAME_FAULT;
        rh.status = status;
        uint8_t head[YRP_HEADER_SIZE];
        writeHeader(head, rh);
        ok = sslWrite(ssl, head, sizeof head);
    } else {
        rh.type = YRP_FRAME_REPLY;
        if (call.repSet)
            std::memcpy(rh.drep, call.rep, 4);
        else
            YRPR1_LocalLabel(rh.drep);
        rh.body_len = replyLen;
        writeHeader(reply, rh);
        ok = sslWrite(ssl, reply, YRP_HEADER_SIZE + static_cast<size_t>(replyLen));
        if (mustFree != 0 && reply != offered.data()) rpc__free_pkt(reply);
    }
    return ok;
}

std::atomic<uint64_t> g_connections{0};
std::atomic<YRP_ConnectionEndHook> g_endHook{nullptr};

ServerConn::ServerConn() : serial(++g_connections) {}

ServerConn::~ServerConn()
{
    if (ssl != nullptr) SSL_free(ssl);
    if (fd >= 0) ::close(fd);
    if (phase == Calls)
        if (YRP_ConnectionEndHook hook = g_endHook.load()) hook(serial);
}

} // namespace yrp

using namespace yrp;

extern "C" {

uint64_t YRP_InqConnection(yrp_handle_t call)
{
    if (call == nullptr || call->kind != YRP_HANDLE_CALL) return 0;
    return reinterpret_cast<CallHandle *>(call)->connection;
}

void YRP_SetConnectionEndHook(YRP_ConnectionEndHook hook) { g_endHook.store(hook); }

void YRP_InqCaller(yrp_handle_t call, char *name, uint32_t name_size, uint32_t *status)
{
    if (call == nullptr || name == nullptr || name_size == 0) {
        *status = YRP_S_INVALID_HANDLE;
        return;
    }
    const std::string &caller = *reinterpret_cast<CallHandle *>(call)->caller;
    std::snprintf(name, name_size, "%s", caller.c_str());
    *status = caller.size() < name_size ? 0 : YRP_F_BOUND;
}

} // extern "C"
