// The RPC runtime: frames over TLS 1.3 connections, binding handles, the server's listener
// and workers, the data representation and the packet helpers (see yrp.h).
#include "yrp.h"

#include "loc2.h"
#include "yrp_internal.h"
#include "ywn.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

extern "C" const YRP_Uuid uuid__nil = {0, 0, 0, 0, {0, 0, 0, 0, 0, 0, 0}};

namespace {

// ---- byte helpers ----------------------------------------------------------------------

void put32(uint8_t *p, uint32_t v) { v = htonl(v); std::memcpy(p, &v, 4); }
void put16(uint8_t *p, uint16_t v) { v = htons(v); std::memcpy(p, &v, 2); }
uint32_t get32(const uint8_t *p) { uint32_t v; std::memcpy(&v, p, 4); return ntohl(v); }
uint16_t get16(const uint8_t *p) { uint16_t v; std::memcpy(&v, p, 2); return ntohs(v); }

void putUuid(uint8_t *p, const YRP_Uuid &u)
{
    put32(p, u.time_high);
    put16(p + 4, u.time_low);
    put16(p + 6, u.reserved);
    p[8] = u.family;
    std::memcpy(p + 9, u.host, 7);
}

YRP_Uuid getUuid(const uint8_t *p)
{
    YRP_Uuid u{};
    u.time_high = get32(p);
    u.time_low = get16(p + 4);
    u.reserved = get16(p + 6);
    u.family = p[8];
    std::memcpy(u.host, p + 9, 7);
    return u;
}

struct Header {
    uint8_t type = 0;
    uint8_t option = 0;
    uint16_t opnum = 0;
    YRP_Uuid uuid{};
    uint32_t version = 0;
    uint32_t call_id = 0;
    uint8_t drep[4] = {0, 0, 0, 0};
    uint32_t body_len = 0;
    uint32_t status = 0;
};

void writeHeader(uint8_t *p, const Header &h)
{
    put32(p, YRP_MAGIC);
    p[4] = h.type;
    p[5] = h.option;
    put16(p + 6, h.opnum);
    putUuid(p + 8, h.uuid);
    put32(p + 24, h.version);
    put32(p + 28, h.call_id);
    std::memcpy(p + 32, h.drep, 4);
    put32(p + 36, h.body_len);
    put32(p + 40, h.status);
}

// False for a frame that is not ours or larger than the limit.
bool readHeader(const uint8_t *p, Header &h)
{
    if (get32(p) != YRP_MAGIC) return false;
    h.type = p[4];
    h.option = p[5];
    h.opnum = get16(p + 6);
    h.uuid = getUuid(p + 8);
    h.version = get32(p + 24);
    h.call_id = get32(p + 28);
    std::memcpy(h.drep, p + 32, 4);
    h.body_len = get32(p + 36);
    h.status = get32(p + 40);
    if (h.type < YRP_FRAME_HELLO || h.type > YRP_FRAME_FAULT) return false;
    return h.body_len <= YRP_MAX_FRAME - YRP_HEADER_SIZE;
}

// A hello's body: u16 user length, user, u16 password length, password, nothing after.
bool parseHello(const uint8_t *body, size_t len, std::string &user, std::string &password)
{
    if (len < 4) return false;
    size_t ulen = get16(body);
    if (2 + ulen + 2 > len) return false;
    size_t plen = get16(body + 2 + ulen);
    if (4 + ulen + plen != len) return false;
    user.assign(reinterpret_cast<const char *>(body) + 2, ulen);
    password.assign(reinterpret_cast<const char *>(body) + 4 + ulen, plen);
    return true;
}

// ---- TLS ----------------------------------------------------------------------------------

struct TlsFiles {
    std::string ca, cert, key;
    static TlsFiles fromEnv()
    {
        TlsFiles f;
        f.ca = SVC1_GetEnv("YRP_CA_FILE", "");
        f.cert = SVC1_GetEnv("YRP_CERT_FILE", "");
        f.key = SVC1_GetEnv("YRP_KEY_FILE", "");
        return f;
    }
};

struct CtxFree {
    void operator()(SSL_CTX *c) const { SSL_CTX_free(c); }
};
using CtxPtr = std::unique_ptr<SSL_CTX, CtxFree>;

std::string opensslError()
{
    char buf[256] = "";
    unsigned long e = ERR_get_error();
    if (e != 0) ERR_error_string_n(e, buf, sizeof buf);
    ERR_clear_error();
    return buf;
}

CtxPtr makeContext(const TlsFiles &files, bool server, bool require_client_cert)
{
    TRC1_FUNCTION();
    CtxPtr ctx(SSL_CTX_new(server ? TLS_server_method() : TLS_client_method()));
    if (!ctx) return nullptr;
    SSL_CTX_set_min_proto_version(ctx.get(), TLS1_3_VERSION);
    // Bodies run to half a megabyte: the quicker cipher first, and records read ahead in
    // large buffers rather than a system call each.
    SSL_CTX_set_ciphersuites(ctx.get(), "TLS_AES_128_GCM_SHA256:TLS_AES_256_GCM_SHA384:TLS_CHACHA20_POLY1305_SHA256");
    SSL_CTX_set_read_ahead(ctx.get(), 1);
    SSL_CTX_set_default_read_buffer_len(ctx.get(), 64 * 1024);
    if (files.ca.empty() || SSL_CTX_load_verify_locations(ctx.get(), files.ca.c_str(), nullptr) != 1) {
        TRC1(TRC1_ERROR, "CA file <%s> not usable: %s", files.ca.c_str(), opensslError().c_str());
        return nullptr;
    }
    if (!files.cert.empty() || server) {
        if (SSL_CTX_use_certificate_chain_file(ctx.get(), files.cert.c_str()) != 1 ||
            SSL_CTX_use_PrivateKey_file(ctx.get(), files.key.c_str(), SSL_FILETYPE_PEM) != 1 ||
            SSL_CTX_check_private_key(ctx.get()) != 1) {
            TRC1(TRC1_ERROR, "certificate <%s> or key not usable: %s", files.cert.c_str(), opensslError().c_str());
            return nullptr;
        }
    }
    int mode = SSL_VERIFY_PEER;
    if (server && require_client_cert) mode |= SSL_VERIFY_FAIL_IF_NO_PEER_CERT;
    SSL_CTX_set_verify(ctx.get(), mode, nullptr);
    if (server) SSL_CTX_set_session_cache_mode(ctx.get(), SSL_SESS_CACHE_OFF);
    return ctx;
}

// The peer certificate's subject CN, "" without one.
std::string peerCommonName(SSL *ssl)
{
    X509 *cert = SSL_get1_peer_certificate(ssl);
    if (cert == nullptr) return "";
    char cn[256] = "";
    int n = X509_NAME_get_text_by_NID(X509_get_subject_name(cert), NID_commonName, cn, sizeof cn);
    X509_free(cert);
    return n > 0 ? std::string(cn, static_cast<size_t>(n)) : "";
}

// ---- waiting for a peer ------------------------------------------------------------------

// A thread that sleeps until its peer's bytes (or the relay's next piece) arrive is woken tens
// of microseconds late on a virtual machine.  With YRP_SPIN_MICROS (0 to 10000, default 0: it
// sleeps at once) a waiting thread first looks again for up to that many microseconds,
// yielding the processor between looks.  Measured side by side the looking gained a relay no
// throughput and cost it a fifth more processor time, so it is off unless set.  A thread whose
// last two waits outlasted the spin time (an idle server, a slow peer) sleeps at once until a
// wait of its is short again.
using SpinClock = std::chrono::steady_clock;

int spinMicros()
{
    static const int us = [] {
        const char *v = SVC1_GetEnv("YRP_SPIN_MICROS", "0");
        char *end = nullptr;
        long n = std::strtol(v, &end, 10);
        return end != v && *end == '\0' && n >= 0 && n <= 10000 ? static_cast<int>(n) : 0;
    }();
    return us;
}

constexpr int kLongWaitsBeforeSleeping = 2;
thread_local int t_longWaits = 0; // this thread's waits in a row that the spin time did not cover

// True once ready() holds, looked for during the spin time at most; false: the caller sleeps,
// and tells sleptSince(*began) when it woke.
template <class Ready> bool spinFor(Ready ready, SpinClock::time_point *began)
{
    if (ready()) return true;
    int us = spinMicros();
    *began = SpinClock::now();
    if (us == 0 || t_longWaits >= kLongWaitsBeforeSleeping) return false;
    auto end = *began + std::chrono::microseconds(us);
    do {
        sched_yield();
        if (ready()) {
            t_longWaits = 0;
            return true;
        }
    } while (SpinClock::now() < end);
    ++t_longWaits;
    return false;
}

// A sleep that began at began is over: one short enough for the spin time lets the thread spin
// again.
void sleptSince(SpinClock::time_point began)
{
    if (SpinClock::now() - began < std::chrono::microseconds(spinMicros())) t_longWaits = 0;
}

// Waits on cv for ready(), spinning before it sleeps; lock is held on entry and on return and
// released while spinning (ready() reads atomics only then).
template <class Ready> void spinWait(std::unique_lock<std::mutex> &lock, std::condition_variable &cv, Ready ready)
{
    if (ready()) return;
    lock.unlock();
    SpinClock::time_point began;
    bool caught = spinFor(ready, &began);
    lock.lock();
    cv.wait(lock, ready);
    if (!caught) sleptSince(began);
}

// Before a read from ssl: true when bytes wait in the connection's read-ahead buffer (read
// from the socket, decrypted or not) or on the socket (perhaps only after spinning); false
// when the read may sleep (the caller then tells sleptSince(*began)).
bool spinForBytes(SSL *ssl, SpinClock::time_point *began)
{
    if (SSL_has_pending(ssl) == 1) return true;
    pollfd p{SSL_get_rfd(ssl), POLLIN, 0};
    return spinFor([&p] { return poll(&p, 1, 0) != 0; }, began);
}

// Reads or writes exactly len bytes; false on end of stream or error.
bool sslRead(SSL *ssl, uint8_t *p, size_t len)
{
    while (len > 0) {
        SpinClock::time_point began;
        bool ready = spinForBytes(ssl, &began);
        size_t got = 0;
        int ok = SSL_read_ex(ssl, p, len, &got);
        if (!ready) sleptSince(began);
        if (ok != 1) return false;
        p += got;
        len -= got;
    }
    return true;
}

// A write to a connection the peer reset raises SIGPIPE, which would end a client process:
// the calling thread holds it blocked while it writes and takes back one the write caused.
class SigpipeGuard {
public:
    SigpipeGuard()
    {
        sigemptyset(&pipe_);
        sigaddset(&pipe_, SIGPIPE);
        sigset_t pending;
        sigpending(&pending);
        wasPending_ = sigismember(&pending, SIGPIPE) == 1;
        pthread_sigmask(SIG_BLOCK, &pipe_, &old_);
    }
    ~SigpipeGuard()
    {
        if (!wasPending_) {
            timespec zero{0, 0};
            while (sigtimedwait(&pipe_, nullptr, &zero) == SIGPIPE) {
            }
        }
        pthread_sigmask(SIG_SETMASK, &old_, nullptr);
    }
    SigpipeGuard(const SigpipeGuard &) = delete;
    SigpipeGuard &operator=(const SigpipeGuard &) = delete;

private:
    sigset_t pipe_, old_;
    bool wasPending_;
};

// Writes a whole frame: its records gather in the write buffer, which leaves whenever it is
// full and at the end.  The calling thread holds SIGPIPE blocked.
bool sslWriteBlocked(SSL *ssl, const uint8_t *p, size_t len)
{
    while (len > 0) {
        size_t put = 0;
        if (SSL_write_ex(ssl, p, len, &put) != 1) return false;
        p += put;
        len -= put;
    }
    return BIO_flush(SSL_get_wbio(ssl)) == 1;
}

bool sslWrite(SSL *ssl, const uint8_t *p, size_t len)
{
    SigpipeGuard guard;
    return sslWriteBlocked(ssl, p, len);
}

// The connection's socket under the TLS object: read directly, written through a buffer of
// four full records, so that the peer decrypts the first while the rest are encrypted (a
// buffer of a whole half-megabyte reply leaves the peer waiting for all of it).
bool attachSocket(SSL *ssl, int fd)
{
    BIO *rbio = BIO_new_socket(fd, BIO_NOCLOSE);
    BIO *sock = BIO_new_socket(fd, BIO_NOCLOSE);
    BIO *buf = BIO_new(BIO_f_buffer());
    if (rbio == nullptr || sock == nullptr || buf == nullptr || BIO_set_write_buffer_size(buf, 64 * 1024) != 1) {
        BIO_free(rbio);
        BIO_free(sock);
        BIO_free(buf);
        return false;
    }
    SSL_set_bio(ssl, rbio, BIO_push(buf, sock));
    return true;
}

// A byte buffer that grows without zeroing what it adds: a request is read over it whole.
class Bytes {
public:
    uint8_t *data() { return p_.get(); }
    const uint8_t *data() const { return p_.get(); }
    void reserve(size_t n)
    {
        if (n <= cap_) return;
        p_.reset(new uint8_t[n]);
        cap_ = n;
    }

private:
    std::unique_ptr<uint8_t[]> p_;
    size_t cap_ = 0;
};

// One TLS connection over a socket it owns.
struct Connection {
    int fd = -1;
    SSL *ssl = nullptr;
    ~Connection() { close(); }
    void close()
    {
        if (ssl != nullptr) {
            SSL_free(ssl);
            ssl = nullptr;
        }
        if (fd >= 0) {
            ::close(fd);
            fd = -1;
        }
    }
};

// ---- addresses ----------------------------------------------------------------------------

// YRP_SockAddr layout: u16 family, u16 port (host order), 16 address bytes, the host name the
// address was made from (for the certificate check), NUL-terminated.
constexpr size_t kAddrHostOff = 20;
constexpr size_t kAddrHostMax = sizeof(YRP_SockAddr) - kAddrHostOff - 1;

struct Addr {
    uint16_t family = 0;
    uint16_t port = 0;
    uint8_t addr[16] = {};
    std::string host;
};

Addr decodeAddr(const YRP_SockAddr &sa)
{
    Addr a;
    std::memcpy(&a.family, sa.bytes, 2);
    std::memcpy(&a.port, sa.bytes + 2, 2);
    std::memcpy(a.addr, sa.bytes + 4, 16);
    a.host.assign(reinterpret_cast<const char *>(sa.bytes + kAddrHostOff),
                  strnlen(reinterpret_cast<const char *>(sa.bytes + kAddrHostOff), kAddrHostMax));
    return a;
}

void encodeAddr(const Addr &a, YRP_SockAddr &sa)
{
    std::memset(sa.bytes, 0, sizeof sa.bytes);
    std::memcpy(sa.bytes, &a.family, 2);
    std::memcpy(sa.bytes + 2, &a.port, 2);
    std::memcpy(sa.bytes + 4, a.addr, 16);
    std::memcpy(sa.bytes + kAddrHostOff, a.host.data(), std::min(a.host.size(), kAddrHostMax));
}

uint32_t lbPort()
{
    const char *v = SVC1_GetEnv("YRP_LB_PORT", "1918");
    long p = std::strtol(v, nullptr, 10);
    return (p > 0 && p < 65536) ? static_cast<uint32_t>(p) : 1918u;
}

// Splits "tls:#host[port]", "tls:host[port]" or "host" into host and port (0 when absent).
bool parseAddress(std::string text, std::string &host, uint32_t &port, bool *numeric = nullptr)
{
    port = 0;
    if (text.rfind("tls:", 0) == 0) text.erase(0, 4);
    bool hash = !text.empty() && text[0] == '#';
    if (hash) text.erase(0, 1);
    if (numeric != nullptr) *numeric = hash;
    size_t open = text.find('[');
    if (open != std::string::npos) {
        if (text.back() != ']') return false;
        std::string digits = text.substr(open + 1, text.size() - open - 2);
        if (digits.empty() || digits.size() > 5 || digits.find_first_not_of("0123456789") != std::string::npos)
            return false;
        port = static_cast<uint32_t>(std::stoul(digits));
        if (port > 65535) return false;
        text.erase(open);
    }
    host = text;
    return !host.empty() && host.find_first_of(" []") == std::string::npos;
}

// Seconds of a setting within [low, high]; others give the default.
long secondsSetting(const char *name, long dflt, long low, long high)
{
    const char *v = SVC1_GetEnv(name, nullptr);
    if (v == nullptr) return dflt;
    char *end = nullptr;
    long n = std::strtol(v, &end, 10);
    return end != v && *end == '\0' && n >= low && n <= high ? n : dflt;
}

// YRP_HANDSHAKE_TIMEOUT: the seconds a connection has for its TLS handshake and hello, on the
// server's side and on the client's (which gives up with YRP_S_SERVER_BUSY when the server took
// no worker for it in that time).
std::chrono::seconds handshakeTimeout()
{
    static const long s = secondsSetting("YRP_HANDSHAKE_TIMEOUT", 10, 1, 3600);
    return std::chrono::seconds(s);
}

// YRP_IDLE_TIMEOUT: the seconds a server connection may wait for its next call (or for the
// rest of a frame it began) before the server closes it.
std::chrono::seconds idleTimeout()
{
    static const long s = secondsSetting("YRP_IDLE_TIMEOUT", 300, 1, 86400);
    return std::chrono::seconds(s);
}

void setReceiveTimeout(int fd, std::chrono::microseconds us)
{
    if (us.count() < 1000) us = std::chrono::microseconds(1000);
    timeval tv{static_cast<time_t>(us.count() / 1000000), static_cast<suseconds_t>(us.count() % 1000000)};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
}

void clearReceiveTimeout(int fd)
{
    timeval tv{0, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
}

// ---- bindings -----------------------------------------------------------------------------

struct BindingState {
    std::mutex mutex;
    Addr addr;
    TlsFiles files;
    CtxPtr ctx;
    Connection conn;
    uint32_t next_call = 1;
    int32_t blast = 1;
    std::string user, password;
    bool repSet = false; // calls carry rep instead of the local representation's label
    uint8_t rep[4] = {0, 0, 0, 0};
};

struct Binding {
    YRP_Handle h; // first: the data offset
    BindingState *state;
};

std::atomic<YRP_BodyHook> g_hook{nullptr};
// The login new bindings take (YRP_SetProcessLogin).
std::mutex g_loginMutex;
std::string g_loginUser, g_loginPassword;
std::atomic<size_t> g_largest{0};

Binding *asBinding(yrp_handle_t h) { return reinterpret_cast<Binding *>(h); }

// The socket address of an address and port; its length.
socklen_t toSockaddr(const Addr &a, sockaddr_storage &ss)
{
    ss = {};
    if (a.family == AF_INET6) {
        auto *s6 = reinterpret_cast<sockaddr_in6 *>(&ss);
        s6->sin6_family = AF_INET6;
        s6->sin6_port = htons(a.port);
        std::memcpy(&s6->sin6_addr, a.addr, 16);
        return sizeof *s6;
    }
    auto *s4 = reinterpret_cast<sockaddr_in *>(&ss);
    s4->sin_family = AF_INET;
    s4->sin_port = htons(a.port);
    std::memcpy(&s4->sin_addr, a.addr, 4);
    return sizeof *s4;
}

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

// Connects, shakes hands (checking the server's certificate against the bound host) and
// exchanges hellos.  0 or a communication status.
uint32_t connectBinding(BindingState &b)
{
    TRC1_FUNCTION();
    if (!b.ctx) {
        b.ctx = makeContext(b.files, false, false);
        if (!b.ctx) return YRP_S_TLS;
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
    // handshake time-out the call gives up with the busy status.
    auto began = SpinClock::now();
    setReceiveTimeout(b.conn.fd, handshakeTimeout());
    auto late = [&began] { return SpinClock::now() - began >= handshakeTimeout() - std::chrono::milliseconds(20); };
    bool shook;
    {
        SigpipeGuard guard;
        shook = SSL_connect(b.conn.ssl) == 1;
    }
    if (!shook) {
        bool busy = late();
        TRC1(TRC1_ERROR, "TLS handshake with %s failed: %s", b.addr.host.c_str(),
             busy ? "the server took no connection in time" : opensslError().c_str());
        ERR_clear_error();
        b.conn.close();
        return busy ? YRP_S_SERVER_BUSY : YRP_S_TLS;
    }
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
    Header rh;
    if (!sslWrite(b.conn.ssl, frame.data(), frame.size()) || !sslRead(b.conn.ssl, reply, sizeof reply) ||
        !readHeader(reply, rh) || rh.type != YRP_FRAME_HELLO || rh.body_len != 0) {
        bool busy = late();
        TRC1(TRC1_ERROR, "no hello from %s: %s", b.addr.host.c_str(),
             busy ? "the server took no connection in time" : opensslError().c_str());
        ERR_clear_error();
        b.conn.close();
        return busy ? YRP_S_SERVER_BUSY : YRP_S_NOT_TRUSTED;
    }
    clearReceiveTimeout(b.conn.fd);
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

uint32_t exchange(BindingState &b, const Header &call, uint8_t *req, uint32_t req_len, uint8_t *reply_buf,
                  uint32_t reply_cap, uint8_t **reply, uint32_t *reply_len, uint8_t drep[4], uint8_t *must_free,
                  YRP_ReplyTail *tail)
{
    if (tail != nullptr) tail->len = 0;
    writeHeader(req, call);
    if (!sslWrite(b.conn.ssl, req, YRP_HEADER_SIZE + static_cast<size_t>(req_len))) return kLost;
    uint8_t head[YRP_HEADER_SIZE];
    if (!sslRead(b.conn.ssl, head, sizeof head)) return kLost;
    Header rh;
    if (!readHeader(head, rh) || rh.call_id != call.call_id ||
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
    if (YRP_BodyHook hook = g_hook.load()) hook(YRP_FRAME_REPLY, call.opnum, rh.body_len);
    *reply = pkt;
    *reply_len = rh.body_len;
    std::memcpy(drep, rh.drep, 4);
    if (own) *must_free = 0xFF;
    return 0;
}

// ---- server -------------------------------------------------------------------------------

struct Registration {
    YRP_Uuid type;
    const YRP_IfSpec *ifspec;
    const YRP_ServerStub *stubs;
    const void *mgr;
};

struct CallHandle {
    YRP_Handle h{}; // first: the data offset
    const std::string *caller = nullptr;
    int32_t blast = 1;
    bool repSet = false; // the reply carries rep instead of the local representation's label
    uint8_t rep[4] = {0, 0, 0, 0};
    // A relay passes its reply on itself (yrp__relay): the client's connection and call.
    SSL *ssl = nullptr;
    Header call;
    bool replied = false; // the reply frame is under way or sent
    bool broken = false;  // it could not be sent whole: the connection closes
};

// One connection of the server with its TLS state, caller and buffers.  Between calls it waits
// in the listening thread's poll, not in a worker: a connection held open without calls takes
// no worker from the others.
struct ServerConn {
    enum Phase { Handshake, Hello, Calls } phase = Handshake;
    int fd = -1;
    SSL *ssl = nullptr;
    short events = POLLIN;
    SpinClock::time_point deadline; // the end of its handshake and hello, or of its idle time
    std::string caller;
    Bytes req;
    std::vector<uint8_t> offered;
    ServerConn() = default;
    ServerConn(const ServerConn &) = delete;
    ServerConn &operator=(const ServerConn &) = delete;
    ~ServerConn()
    {
        if (ssl != nullptr) SSL_free(ssl);
        if (fd >= 0) ::close(fd);
    }
};

// How long a worker waits for a connection's next call, once the spin time is over, before
// the connection goes back to the listening thread.
constexpr int kLingerMillis = 20;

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
    bool admit(SSL *ssl, std::string &caller);
    bool dispatch(SSL *ssl, const Header &h, Bytes &req, std::vector<uint8_t> &offered,
                  const std::string &caller);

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

std::set<std::string> trustedPeers()
{
    std::set<std::string> out;
    std::string list = SVC1_GetEnv("YRP_TRUSTED_PEERS", "");
    size_t i = 0;
    while (i < list.size()) {
        size_t j = list.find_first_of(", \t", i);
        if (j == std::string::npos) j = list.size();
        if (j > i) out.insert(list.substr(i, j - i));
        i = j + 1;
    }
    return out;
}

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
    ctx_ = makeContext(TlsFiles::fromEnv(), true, checker_.load() == nullptr);
    if (!ctx_) return YRP_S_TLS;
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
    if (pipe2(wakePipe_, O_CLOEXEC | O_NONBLOCK) != 0) return YRP_S_COMM_FAILURE;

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
    rc = workers_.empty() ? rc : pthread_create(&acceptThread_, &attr, acceptEntry, this);
    pthread_attr_destroy(&attr);
    if (rc != 0) {
        TRC1(TRC1_ERROR, "cannot serve on %s: no thread to %s (%s)", bound.c_str(),
             workers_.empty() ? "serve calls" : "accept connections", std::strerror(rc));
        stopping_ = true;
        cv_.notify_all();
        std::vector<pthread_t> started;
        started.swap(workers_);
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

void Server::stop()
{
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (!running_) return;
        stopping_ = true;
        for (int fd : active_) ::shutdown(fd, SHUT_RDWR);
        cv_.notify_all();
    }
    char c = 'x';
    (void)!::write(wakePipe_[1], &c, 1);
    pthread_join(acceptThread_, nullptr);
    for (pthread_t t : workers_) pthread_join(t, nullptr);
    std::lock_guard<std::mutex> lock(mutex_);
    workers_.clear();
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
                TRC1(TRC1_DETAIL, c->phase == ServerConn::Calls ? "idle connection closed after its time-out"
                                                                 : "connection closed: no handshake and hello in time");
                delete c;
                it = parked.erase(it);
                continue;
            }
            next = std::min(next, c->deadline);
            ++it;
        }
        fds.assign(2, pollfd{});
        fds[0] = {listenFd_, POLLIN, 0};
        fds[1] = {wakePipe_[0], POLLIN, 0};
        for (ServerConn *c : parked) fds.push_back({c->fd, c->events, 0});
        int timeout = -1;
        if (next != SpinClock::time_point::max())
            timeout = static_cast<int>(
                std::chrono::duration_cast<std::chrono::milliseconds>(next - now).count() + 1);
        if (::poll(fds.data(), fds.size(), timeout) < 0) {
            if (errno == EINTR) continue;
            break;
        }
        if (fds[1].revents != 0) {
            char drain[64];
            while (::read(wakePipe_[0], drain, sizeof drain) > 0) {
            }
        }
        std::vector<ServerConn *> ready;
        size_t kept = 0;
        for (size_t i = 0; i < parked.size(); ++i) {
            if (fds[i + 2].revents != 0)
                ready.push_back(parked[i]);
            else
                parked[kept++] = parked[i];
        }
        parked.resize(kept);
        if (fds[0].revents != 0) {
            int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
            if (fd >= 0) {
                int one = 1;
                setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
                auto *c = new ServerConn;
                c->fd = fd;
                c->ssl = SSL_new(ctx_.get());
                c->deadline = SpinClock::now() + handshakeTimeout();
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
            cv_.wait(lock, [this] { return stopping_ || !pending_.empty(); });
            if (stopping_) return;
            c = pending_.front();
            pending_.pop_front();
            active_.insert(c->fd);
        }
        bool keep = step(*c);
        ERR_clear_error();
        {
            std::lock_guard<std::mutex> lock(mutex_);
            active_.erase(c->fd);
        }
        if (keep)
            park(c);
        else
            delete c;
    }
}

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
        int flags = fcntl(c.fd, F_GETFL);
        if (flags < 0 || fcntl(c.fd, F_SETFL, flags & ~O_NONBLOCK) != 0) return false;
        c.phase = ServerConn::Hello;
        c.events = POLLIN;
        pollfd p{c.fd, POLLIN, 0};
        if (SSL_has_pending(c.ssl) != 1 && poll(&p, 1, 0) == 0) return true;
    }
    if (c.phase == ServerConn::Hello) {
        // A peer that stalls its hello does not hold the worker past the handshake deadline.
        setReceiveTimeout(c.fd, std::chrono::duration_cast<std::chrono::microseconds>(c.deadline - SpinClock::now()));
        if (!admit(c.ssl, c.caller)) return false;
        c.phase = ServerConn::Calls;
        // A frame begun arrives whole within the idle time-out.
        setReceiveTimeout(c.fd, idleTimeout());
        c.offered.resize(YRP_HEADER_SIZE + 65536);
    }
    for (;;) {
        if (!callWaiting(c)) {
            c.deadline = SpinClock::now() + idleTimeout();
            c.events = POLLIN;
            return true;
        }
        uint8_t head[YRP_HEADER_SIZE];
        Header h;
        if (!sslRead(c.ssl, head, sizeof head)) return false;
        if (!readHeader(head, h) || h.type != YRP_FRAME_CALL) {
            TRC1(TRC1_ERROR, "malformed or oversized frame: connection closed");
            return false;
        }
        c.req.reserve(YRP_HEADER_SIZE + static_cast<size_t>(h.body_len));
        std::memcpy(c.req.data(), head, YRP_HEADER_SIZE);
        if (!sslRead(c.ssl, c.req.data() + YRP_HEADER_SIZE, h.body_len)) return false;
        if (!dispatch(c.ssl, h, c.req, c.offered, c.caller)) return false;
    }
}

// The hello: a trusted certificate, or an accepted login where a checker is set.
bool Server::admit(SSL *ssl, std::string &caller)
{
    TRC1_FUNCTION();
    uint8_t head[YRP_HEADER_SIZE];
    Header h;
    if (!sslRead(ssl, head, sizeof head) || !readHeader(head, h) || h.type != YRP_FRAME_HELLO || h.body_len > 4096) {
        TRC1(TRC1_ERROR, "connection without a hello closed");
        return false;
    }
    std::vector<uint8_t> body(h.body_len);
    if (!sslRead(ssl, body.data(), body.size())) return false;
    std::string user, password;
    bool wellFormed = parseHello(body.data(), body.size(), user, password);
    uint32_t status = YRP_S_NOT_TRUSTED;
    std::string cn = SSL_get_verify_result(ssl) == X509_V_OK ? peerCommonName(ssl) : "";
    if (!wellFormed) {
        TRC1(TRC1_ERROR, "malformed hello refused");
        status = YRP_S_PROTOCOL;
    } else if (!cn.empty() && trusted_.count(cn) != 0) {
        caller = cn;
        status = 0;
        TRC1(TRC1_DETAIL, "peer <%s> admitted by its certificate", cn.c_str());
    } else if (YRP_LoginChecker checker = checker_.load(); checker != nullptr && !user.empty() &&
               checker(user.c_str(), password.c_str()) != 0) {
        caller = user;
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
    std::fill(body.begin(), body.end(), 0);
    Header rh;
    rh.type = YRP_FRAME_HELLO;
    rh.status = status;
    writeHeader(head, rh);
    return sslWrite(ssl, head, sizeof head) && status == 0;
}

bool Server::dispatch(SSL *ssl, const Header &h, Bytes &req, std::vector<uint8_t> &offered,
                      const std::string &caller)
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
    call.ssl = ssl;
    call.call = h;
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
            YRPR1_Label(YRPR1_LocalRep()->int_rep, YRPR1_LocalRep()->char_rep, rh.drep);
        rh.body_len = replyLen;
        writeHeader(reply, rh);
        ok = sslWrite(ssl, reply, YRP_HEADER_SIZE + static_cast<size_t>(replyLen));
        if (mustFree != 0 && reply != offered.data()) rpc__free_pkt(reply);
    }
    return ok;
}

} // namespace

// ---- C entries ------------------------------------------------------------------------------

extern "C" {

int yrp__check_frame(const uint8_t *data, size_t len)
{
    if (len < YRP_HEADER_SIZE) return 0;
    Header h;
    if (!readHeader(data, h)) return 0;
    if (h.type == YRP_FRAME_HELLO && h.body_len <= len - YRP_HEADER_SIZE) {
        std::string user, password;
        return parseHello(data + YRP_HEADER_SIZE, h.body_len, user, password) ? 2 : 1;
    }
    return 1;
}

void YRPR1_InitData(YRP_DataRep *rep)
{
    const uint16_t probe = 1;
    uint8_t first;
    std::memcpy(&first, &probe, 1);
    rep->int_rep = first == 1 ? YRP_INT_LITTLE : YRP_INT_BIG;
    rep->char_rep = YRP_CHAR_ASCII;
    rep->float_rep = YRP_FLOAT_IEEE;
    char all[256];
    for (int i = 0; i < 256; ++i) all[i] = static_cast<char>(i);
    int consumed = 0, status = 0;
    LOC2_TranslateString(819, reinterpret_cast<char *>(rep->to_ascii), 256, 37, all, 256, &consumed, 0, &status);
    int status2 = 0;
    LOC2_TranslateString(37, reinterpret_cast<char *>(rep->to_ebcdic), 256, 819, all, 256, &consumed, 0, &status2);
    if (status != 0 || status2 != 0) {
        // Without converters the tables translate nothing rather than hold stale bytes.
        for (int i = 0; i < 256; ++i) rep->to_ascii[i] = rep->to_ebcdic[i] = static_cast<uint8_t>(i);
    }
}

const YRP_DataRep *YRPR1_LocalRep(void)
{
    static YRP_DataRep rep = [] {
        YRP_DataRep r{};
        YRPR1_InitData(&r);
        return r;
    }();
    return &rep;
}

void YRPR1_Label(uint8_t int_rep, uint8_t char_rep, uint8_t label[4])
{
    label[0] = static_cast<uint8_t>((int_rep & 0x0F) | (char_rep << 4));
    label[1] = YRP_FLOAT_IEEE;
    label[2] = 0;
    label[3] = 0;
}

// Not zeroed: whoever fills a packet writes every byte it sends, gaps included.
uint8_t *rpc__alloc_pkt(uint32_t bound)
{
    return static_cast<uint8_t *>(std::malloc(YRP_HEADER_SIZE + static_cast<size_t>(bound)));
}

void rpc__free_pkt(uint8_t *pkt) { std::free(pkt); }

void rpc__block_copy(const void *src, void *dst, uint32_t len)
{
    if (len != 0) std::memmove(dst, src, len);
}

void YRP_NoteBlock(size_t len)
{
    size_t seen = g_largest.load(std::memory_order_relaxed);
    while (len > seen && !g_largest.compare_exchange_weak(seen, len, std::memory_order_relaxed)) {
    }
}

void *rpc__malloc(size_t len)
{
    YRP_NoteBlock(len);
    return std::calloc(1, len == 0 ? 1 : len);
}

size_t YRP_LargestBlock(int reset) { return reset ? g_largest.exchange(0) : g_largest.load(); }

void rpc__free(void *p) { std::free(p); }

void uuid__decode(const char *text, YRP_Uuid *uuid, uint32_t *status)
{
    unsigned th = 0, tl = 0, fam = 0, h[7] = {};
    int used = 0;
    char hex[13] = "";
    *status = YRP_S_BAD_ADDRESS;
    if (text == nullptr || std::strlen(text) != 36) return;
    if (std::sscanf(text, "%12[0-9a-fA-F].%2x.%2x.%2x.%2x.%2x.%2x.%2x.%2x%n", hex, &fam, &h[0], &h[1], &h[2], &h[3],
                    &h[4], &h[5], &h[6], &used) != 9 ||
        used != 36 || std::strlen(hex) != 12)
        return;
    std::sscanf(hex, "%8x%4x", &th, &tl);
    uuid->time_high = th;
    uuid->time_low = static_cast<uint16_t>(tl);
    uuid->reserved = 0;
    uuid->family = static_cast<uint8_t>(fam);
    for (int i = 0; i < 7; ++i) uuid->host[i] = static_cast<uint8_t>(h[i]);
    *status = 0;
}

void uuid__encode(const YRP_Uuid *u, char text[40])
{
    std::snprintf(text, 40, "%08x%04x.%02x.%02x.%02x.%02x.%02x.%02x.%02x.%02x", u->time_high, u->time_low, u->family,
                  u->host[0], u->host[1], u->host[2], u->host[3], u->host[4], u->host[5], u->host[6]);
}

int uuid__equal(const YRP_Uuid *a, const YRP_Uuid *b)
{
    return a->time_high == b->time_high && a->time_low == b->time_low && a->reserved == b->reserved &&
           a->family == b->family && std::memcmp(a->host, b->host, 7) == 0;
}

void socket__from_name(int family, const char *name, uint32_t name_len, uint32_t port, YRP_SockAddr *addr,
                       uint32_t *addr_len, uint32_t *status)
{
    TRC1_FUNCTION();
    *status = YRP_S_BAD_ADDRESS;
    if (name == nullptr || addr == nullptr) return;
    std::string host;
    uint32_t textPort = 0;
    bool numeric = false;
    if (!parseAddress(std::string(name, strnlen(name, name_len)), host, textPort, &numeric)) return;
    if (host.size() > kAddrHostMax) return;
    uint32_t usePort = textPort != 0 ? textPort : (port != 0 ? port : lbPort());
    addrinfo hints{};
    hints.ai_family = family == AF_INET || family == AF_INET6 ? family : AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    if (numeric) hints.ai_flags = AI_NUMERICHOST; // the "#" form names an address, never a host
    addrinfo *res = nullptr;
    if (getaddrinfo(host.c_str(), nullptr, &hints, &res) != 0 || res == nullptr) {
        TRC1(TRC1_ERROR, "cannot resolve <%s>", host.c_str());
        return;
    }
    Addr a;
    a.family = static_cast<uint16_t>(res->ai_family);
    if (res->ai_family == AF_INET6)
        std::memcpy(a.addr, &reinterpret_cast<sockaddr_in6 *>(res->ai_addr)->sin6_addr, 16);
    else
        std::memcpy(a.addr, &reinterpret_cast<sockaddr_in *>(res->ai_addr)->sin_addr, 4);
    freeaddrinfo(res);
    a.port = static_cast<uint16_t>(usePort);
    a.host = host;
    encodeAddr(a, *addr);
    if (addr_len != nullptr) *addr_len = sizeof(YRP_SockAddr);
    *status = 0;
}

void socket__to_name(const YRP_SockAddr *addr, uint32_t addr_len, char *name, uint32_t name_size, uint32_t *status)
{
    Addr a = decodeAddr(*addr);
    char text[INET6_ADDRSTRLEN] = "";
    inet_ntop(a.family == AF_INET6 ? AF_INET6 : AF_INET, a.addr, text, sizeof text);
    int n = std::snprintf(name, name_size, "tls:#%s[%u]", text, a.port);
    *status = (n > 0 && static_cast<uint32_t>(n) < name_size) ? 0 : YRP_S_BAD_ADDRESS;
}

int socket__valid_family(int family, uint32_t *status)
{
    *status = 0;
    return family == AF_INET || family == AF_INET6;
}

uint16_t socket__inq_port(const YRP_SockAddr *addr) { return decodeAddr(*addr).port; }

void socket__set_port(YRP_SockAddr *addr, uint16_t port)
{
    Addr a = decodeAddr(*addr);
    a.port = port;
    encodeAddr(a, *addr);
}

void rpc__bind(const YRP_Uuid *object, const YRP_SockAddr *addr, uint32_t addr_len, yrp_handle_t *handle,
               uint32_t *status)
{
    auto *b = static_cast<Binding *>(std::calloc(1, sizeof(Binding)));
    if (b == nullptr) {
        *status = YRP_F_NO_MEMORY;
        return;
    }
    b->h.data_offset = YRP_HEADER_SIZE;
    b->h.kind = YRP_HANDLE_BINDING;
    b->state = new BindingState;
    b->state->addr = decodeAddr(*addr);
    b->state->files = TlsFiles::fromEnv();
    {
        std::lock_guard<std::mutex> lock(g_loginMutex);
        b->state->user = g_loginUser;
        b->state->password = g_loginPassword;
    }
    *handle = &b->h;
    *status = 0;
}

void YRP_SetProcessLogin(const char *user, const char *password, uint32_t *status)
{
    if (user == nullptr || password == nullptr || std::strlen(user) > 1024 || std::strlen(password) > 1024) {
        *status = YRP_S_INVALID_HANDLE;
        return;
    }
    std::lock_guard<std::mutex> lock(g_loginMutex);
    std::fill(g_loginPassword.begin(), g_loginPassword.end(), '\0');
    g_loginUser = user;
    g_loginPassword = password;
    *status = 0;
}

void rpc__set_binding(yrp_handle_t handle, const YRP_SockAddr *addr, uint32_t addr_len, uint32_t *status)
{
    if (handle == nullptr) {
        *status = YRP_S_INVALID_HANDLE;
        return;
    }
    BindingState &s = *asBinding(handle)->state;
    std::lock_guard<std::mutex> lock(s.mutex);
    s.conn.close();
    s.addr = decodeAddr(*addr);
    *status = 0;
}

void rpc__inq_binding(yrp_handle_t handle, YRP_SockAddr *addr, uint32_t *addr_len, uint32_t *status)
{
    if (handle == nullptr) {
        *status = YRP_S_INVALID_HANDLE;
        return;
    }
    BindingState &s = *asBinding(handle)->state;
    std::lock_guard<std::mutex> lock(s.mutex);
    encodeAddr(s.addr, *addr);
    if (addr_len != nullptr) *addr_len = sizeof(YRP_SockAddr);
    *status = 0;
}

void rpc__dup_handle(yrp_handle_t handle, yrp_handle_t *dup, uint32_t *status)
{
    if (handle == nullptr) {
        *status = YRP_S_INVALID_HANDLE;
        return;
    }
    BindingState &s = *asBinding(handle)->state;
    YRP_SockAddr sa;
    {
        std::lock_guard<std::mutex> lock(s.mutex);
        encodeAddr(s.addr, sa);
    }
    rpc__bind(&uuid__nil, &sa, sizeof sa, dup, status);
    if (*status == 0) {
        BindingState &d = *asBinding(*dup)->state;
        std::lock_guard<std::mutex> lock(s.mutex);
        d.files = s.files;
        d.user = s.user;
        d.password = s.password;
        d.blast = s.blast;
    }
}

void rpc__clear_server_binding(yrp_handle_t handle, uint32_t *status)
{
    if (handle == nullptr) {
        *status = YRP_S_INVALID_HANDLE;
        return;
    }
    BindingState &s = *asBinding(handle)->state;
    std::lock_guard<std::mutex> lock(s.mutex);
    s.conn.close();
    *status = 0;
}

void rpc__free_handle(yrp_handle_t handle, uint32_t *status)
{
    if (handle == nullptr) {
        *status = YRP_S_INVALID_HANDLE;
        return;
    }
    Binding *b = asBinding(handle);
    std::fill(b->state->password.begin(), b->state->password.end(), '\0');
    delete b->state;
    std::free(b);
    *status = 0;
}

void YRP_SetLogin(yrp_handle_t handle, const char *user, const char *password, uint32_t *status)
{
    if (handle == nullptr || user == nullptr || password == nullptr || std::strlen(user) > 1024 ||
        std::strlen(password) > 1024) {
        *status = YRP_S_INVALID_HANDLE;
        return;
    }
    BindingState &s = *asBinding(handle)->state;
    std::lock_guard<std::mutex> lock(s.mutex);
    s.user = user;
    s.password = password;
    s.conn.close();
    *status = 0;
}

void YRPL1_SetBlastSize(yrp_handle_t handle, int32_t size, uint32_t *status)
{
    if (handle == nullptr || size < 1) {
        *status = YRP_S_INVALID_HANDLE;
        return;
    }
    if (handle->kind == YRP_HANDLE_CALL) { // a call runs on one thread
        reinterpret_cast<CallHandle *>(handle)->blast = size;
        *status = 0;
        return;
    }
    BindingState &s = *asBinding(handle)->state;
    std::lock_guard<std::mutex> lock(s.mutex);
    s.blast = size;
    *status = 0;
}

int32_t YRPL1_InqBlastSize(yrp_handle_t handle)
{
    if (handle->kind == YRP_HANDLE_CALL) return reinterpret_cast<CallHandle *>(handle)->blast;
    BindingState &s = *asBinding(handle)->state;
    std::lock_guard<std::mutex> lock(s.mutex);
    return s.blast;
}

uint32_t yrp__sar(yrp_handle_t handle, uint32_t option, const YRP_IfSpec *ifspec, uint32_t opnum, uint8_t *req,
                  uint32_t req_len, uint8_t *reply_buf, uint32_t reply_cap, uint8_t **reply, uint32_t *reply_len,
                  uint8_t drep[4], uint8_t *must_free, YRP_ReplyTail *tail)
{
    TRC1_FUNCTION();
    if (handle == nullptr || ifspec == nullptr) return YRP_S_INVALID_HANDLE;
    if (YRP_HEADER_SIZE + static_cast<uint64_t>(req_len) > YRP_MAX_FRAME) return YRP_S_PROTOCOL;
    BindingState &b = *asBinding(handle)->state;
    std::lock_guard<std::mutex> lock(b.mutex);
    Header call;
    call.type = YRP_FRAME_CALL;
    call.option = static_cast<uint8_t>(option);
    call.opnum = static_cast<uint16_t>(opnum);
    call.uuid = ifspec->uuid;
    call.version = ifspec->version;
    call.call_id = b.next_call++;
    if (b.repSet)
        std::memcpy(call.drep, b.rep, 4);
    else
        YRPR1_Label(YRPR1_LocalRep()->int_rep, YRPR1_LocalRep()->char_rep, call.drep);
    call.body_len = req_len;
    if (YRP_BodyHook hook = g_hook.load()) hook(YRP_FRAME_CALL, opnum, req_len);
    TRC1(TRC1_DETAIL, "call %u: operation %u of interface version %u to %s, %u bytes", call.call_id, opnum,
         ifspec->version, b.addr.host.c_str(), req_len);
    // An idempotent call is sent once more after a lost connection; an at-most-once call never.
    for (int attempt = 0;; ++attempt) {
        if (attempt == 0) dropClosedConnection(b);
        if (b.conn.ssl == nullptr) {
            uint32_t st = connectBinding(b);
            if (st != 0) return st;
        }
        uint32_t st = exchange(b, call, req, req_len, reply_buf, reply_cap, reply, reply_len, drep, must_free, tail);
        if (st != kLost) return st;
        b.conn.close();
        TRC1(TRC1_ERROR, "connection to %s lost during call %u of operation %u", b.addr.host.c_str(),
             call.call_id, opnum);
        if (option != 2 || attempt > 0) return YRP_S_COMM_FAILURE;
    }
}

namespace {

// The pieces of a relayed reply between the thread reading them from the agent and the one
// writing them to the client: a ring of four, so that reading runs at most four pieces ahead.
class RelayPipe {
public:
    struct Piece {
        Bytes data;
        uint32_t len = 0;
    };
    explicit RelayPipe(uint32_t size)
    {
        for (Piece &p : ring_) p.data.reserve(size);
    }
    // Empty and open again, for the next reply.
    void reset()
    {
        std::lock_guard<std::mutex> lock(m_);
        filled_ = taken_ = 0;
        holding_ = closed_ = false;
    }
    // The reader's next free piece (waits while the ring is full).
    Piece &slot()
    {
        std::unique_lock<std::mutex> lock(m_);
        spinWait(lock, cv_, [this] { return filled_ - taken_ < kRing; });
        return ring_[filled_ % kRing];
    }
    // The piece slot() gave holds len bytes.
    void fill(uint32_t len)
    {
        std::lock_guard<std::mutex> lock(m_);
        ring_[filled_ % kRing].len = len;
        ++filled_;
        cv_.notify_all();
    }
    // No more pieces come.
    void close()
    {
        std::lock_guard<std::mutex> lock(m_);
        closed_ = true;
        cv_.notify_all();
    }
    // The writer's next piece, or null once the reader closed and every piece went. The piece
    // given before is free again.
    const Piece *next()
    {
        std::unique_lock<std::mutex> lock(m_);
        if (holding_) {
            holding_ = false;
            ++taken_;
            cv_.notify_all();
        }
        spinWait(lock, cv_, [this] { return taken_ < filled_ || closed_; });
        if (taken_ == filled_) return nullptr;
        holding_ = true;
        return &ring_[taken_ % kRing];
    }

private:
    static constexpr uint64_t kRing = 4;
    Piece ring_[kRing];
    std::mutex m_;
    std::condition_variable cv_;
    std::atomic<uint64_t> filled_{0}, taken_{0};
    bool holding_ = false;
    std::atomic<bool> closed_{false};
};

// A server thread's writer of relayed replies, made at its first long reply and ended with it:
// it encrypts and sends on the pieces the server thread reads, one reply at a time.  The thread
// holds SIGPIPE blocked for good (a reset client's SIGPIPE stays pending on it, harmless), so
// that a piece costs no signal-mask calls.
class RelayWriter {
public:
    RelayWriter() = default;
    ~RelayWriter()
    {
        if (!thread_.joinable()) return;
        {
            std::lock_guard<std::mutex> lock(m_);
            quit_ = true;
        }
        cv_.notify_all();
        thread_.join();
    }
    RelayWriter(const RelayWriter &) = delete;
    RelayWriter &operator=(const RelayWriter &) = delete;

    // Starts the thread when it is not running; false when the system refuses it (the caller
    // then passes the reply on itself; a later reply tries again).
    bool ready()
    {
        if (thread_.joinable()) return true;
        try {
            thread_ = std::thread([this] { run(); });
        } catch (const std::system_error &e) {
            TRC1_FUNCTION();
            TRC1(TRC1_ERROR, "no writer thread for a long relayed reply: it is passed on piece by piece (%s)", e.what());
            return false;
        }
        return true;
    }

    // Passes pipe's pieces on to ssl until the pipe is closed; a connection known broken
    // takes none.
    void start(RelayPipe *pipe, SSL *ssl, bool broken)
    {
        std::lock_guard<std::mutex> lock(m_);
        pipe_ = pipe;
        ssl_ = ssl;
        broken_ = broken;
        done_ = false;
        cv_.notify_all();
    }
    // Waits until every piece of the closed pipe went; true when the connection broke.
    bool finish()
    {
        std::unique_lock<std::mutex> lock(m_);
        spinWait(lock, cv_, [this] { return done_.load(); });
        pipe_ = nullptr;
        return broken_;
    }

private:
    void run()
    {
        sigset_t pipe;
        sigemptyset(&pipe);
        sigaddset(&pipe, SIGPIPE);
        pthread_sigmask(SIG_BLOCK, &pipe, nullptr);
        std::unique_lock<std::mutex> lock(m_);
        while (true) {
            spinWait(lock, cv_, [this] { return quit_ || (pipe_.load() != nullptr && !done_); });
            if (quit_) return;
            RelayPipe *source = pipe_;
            SSL *ssl = ssl_;
            bool broken = broken_;
            lock.unlock();
            while (const RelayPipe::Piece *piece = source->next())
                if (!broken) broken = !sslWriteBlocked(ssl, piece->data.data(), piece->len);
            lock.lock();
            broken_ = broken;
            done_ = true;
            cv_.notify_all();
        }
    }

    std::mutex m_;
    std::condition_variable cv_;
    std::atomic<RelayPipe *> pipe_{nullptr};
    SSL *ssl_ = nullptr;
    bool broken_ = false;
    std::atomic<bool> done_{true}, quit_{false};
    std::thread thread_;
};

} // namespace

uint32_t yrp__relay(yrp_handle_t handle, uint32_t option, const YRP_IfSpec *ifspec, uint32_t opnum, uint8_t *req,
                    uint32_t req_len, const uint8_t drep[4], yrp_handle_t call_handle, uint32_t head,
                    YRP_RelayPeek peek, void *arg)
{
    TRC1_FUNCTION();
    if (handle == nullptr || ifspec == nullptr || call_handle == nullptr || call_handle->kind != YRP_HANDLE_CALL)
        return YRP_S_INVALID_HANDLE;
    if (YRP_HEADER_SIZE + static_cast<uint64_t>(req_len) > YRP_MAX_FRAME) return YRP_S_PROTOCOL;
    CallHandle &c = *reinterpret_cast<CallHandle *>(call_handle);
    if (c.ssl == nullptr || c.replied) return YRP_S_INVALID_HANDLE;
    BindingState &b = *asBinding(handle)->state;
    std::lock_guard<std::mutex> lock(b.mutex);
    Header out;
    out.type = YRP_FRAME_CALL;
    out.option = static_cast<uint8_t>(option);
    out.opnum = static_cast<uint16_t>(opnum);
    out.uuid = ifspec->uuid;
    out.version = ifspec->version;
    out.call_id = b.next_call++;
    std::memcpy(out.drep, drep, 4);
    out.body_len = req_len;
    TRC1(TRC1_DETAIL, "relayed call %u: operation %u of interface version %u to %s, %u bytes", out.call_id, opnum,
         ifspec->version, b.addr.host.c_str(), req_len);
    Header rh;
    for (int attempt = 0;; ++attempt) {
        if (attempt == 0) dropClosedConnection(b);
        if (b.conn.ssl == nullptr) {
            uint32_t st = connectBinding(b);
            if (st != 0) return st;
        }
        writeHeader(req, out);
        uint8_t in[YRP_HEADER_SIZE];
        if (sslWrite(b.conn.ssl, req, YRP_HEADER_SIZE + static_cast<size_t>(req_len)) &&
            sslRead(b.conn.ssl, in, sizeof in)) {
            if (!readHeader(in, rh) || rh.call_id != out.call_id ||
                (rh.type != YRP_FRAME_REPLY && rh.type != YRP_FRAME_FAULT)) {
                b.conn.close();
                return YRP_S_PROTOCOL;
            }
            break;
        }
        b.conn.close();
        TRC1(TRC1_ERROR, "connection to %s lost during call %u of operation %u", b.addr.host.c_str(), out.call_id,
             opnum);
        if (option != 2 || attempt > 0) return YRP_S_COMM_FAILURE;
    }
    // The reply goes on in pieces as it arrives, its head first (shown to peek), so that the
    // client decrypts one piece while the next is on its way here.
    constexpr uint32_t kPiece = 64 * 1024;
    Bytes buf;
    buf.reserve(YRP_HEADER_SIZE + std::max(head, kPiece));
    uint32_t first = std::min(rh.body_len, head);
    if (!sslRead(b.conn.ssl, buf.data() + YRP_HEADER_SIZE, first)) {
        b.conn.close();
        return YRP_S_COMM_FAILURE;
    }
    if (rh.type == YRP_FRAME_FAULT) {
        for (uint32_t left = rh.body_len - first; left > 0;) {
            uint32_t n = std::min(left, kPiece);
            if (!sslRead(b.conn.ssl, buf.data(), n)) {
                b.conn.close();
                break;
            }
            left -= n;
        }
        return rh.status != 0 ? rh.status : YRP_F_UNSPECIFIED;
    }
    if (peek != nullptr) peek(arg, buf.data() + YRP_HEADER_SIZE, first, rh.body_len, rh.drep);
    if (YRP_BodyHook hook = g_hook.load()) hook(YRP_FRAME_REPLY, opnum, rh.body_len);
    Header back;
    back.type = YRP_FRAME_REPLY;
    back.opnum = c.call.opnum;
    back.uuid = c.call.uuid;
    back.version = c.call.version;
    back.call_id = c.call.call_id;
    std::memcpy(back.drep, rh.drep, 4);
    back.body_len = rh.body_len;
    writeHeader(buf.data(), back);
    c.replied = true;
    c.broken = !sslWrite(c.ssl, buf.data(), YRP_HEADER_SIZE + static_cast<size_t>(first));
    // The rest is read whole even when the client went, so that the binding stays usable.
    uint32_t rest = rh.body_len - first;
    bool lost = false;
    thread_local RelayWriter writer;
    if (rest > 2 * kPiece && writer.ready()) {
        // A long body: a writer thread encrypts and sends each piece to the client while this
        // thread reads and decrypts the next ones from the agent.
        thread_local RelayPipe pipe(kPiece);
        pipe.reset();
        writer.start(&pipe, c.ssl, c.broken);
        for (uint32_t left = rest; left > 0 && !lost;) {
            uint32_t n = std::min(left, kPiece);
            RelayPipe::Piece &piece = pipe.slot();
            lost = !sslRead(b.conn.ssl, piece.data.data(), n);
            if (!lost) pipe.fill(n);
            left -= n;
        }
        pipe.close();
        c.broken = writer.finish() || lost;
    } else {
        for (uint32_t left = rest; left > 0 && !lost;) {
            uint32_t n = std::min(left, kPiece);
            lost = !sslRead(b.conn.ssl, buf.data(), n);
            if (!lost && !c.broken) c.broken = !sslWrite(c.ssl, buf.data(), n);
            left -= n;
        }
        c.broken = c.broken || lost;
    }
    if (lost) {
        b.conn.close();
        TRC1(TRC1_ERROR, "connection to %s lost while call %u of operation %u was passed on", b.addr.host.c_str(),
             out.call_id, opnum);
        return YRP_S_COMM_FAILURE;
    }
    return 0;
}

void rpc__register_mgr(const YRP_Uuid *type, const YRP_IfSpec *ifspec, const YRP_ServerStub *server_epv,
                       const void *mgr_epv, uint32_t *status)
{
    if (ifspec == nullptr || server_epv == nullptr) {
        *status = YRP_S_INVALID_HANDLE;
        return;
    }
    *status = Server::instance().registerInterface(Registration{type ? *type : uuid__nil, ifspec, server_epv, mgr_epv});
}

void rpc__unregister(const YRP_IfSpec *ifspec, uint32_t *status)
{
    *status = ifspec == nullptr ? YRP_S_INVALID_HANDLE : Server::instance().unregisterInterface(ifspec);
}

void YRP_ServerStart(const char *address, char *bound, uint32_t bound_size, uint32_t *status)
{
    std::string b;
    *status = Server::instance().start(address ? address : "", b);
    if (*status == 0 && bound != nullptr && bound_size > 0) std::snprintf(bound, bound_size, "%s", b.c_str());
}

void YRP_ServerStop(void) { Server::instance().stop(); }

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

void YRP_SetRep(yrp_handle_t handle, const uint8_t drep[4], uint32_t *status)
{
    if (handle == nullptr || drep == nullptr) {
        *status = YRP_S_INVALID_HANDLE;
        return;
    }
    if (handle->kind == YRP_HANDLE_CALL) { // a call runs on one thread
        auto *c = reinterpret_cast<CallHandle *>(handle);
        std::memcpy(c->rep, drep, 4);
        c->repSet = true;
    } else {
        BindingState &s = *asBinding(handle)->state;
        std::lock_guard<std::mutex> lock(s.mutex);
        std::memcpy(s.rep, drep, 4);
        s.repSet = true;
    }
    *status = 0;
}

void YRP_SetLoginChecker(YRP_LoginChecker checker) { Server::instance().setLoginChecker(checker); }

void YRP_SetBodyHook(YRP_BodyHook hook) { g_hook.store(hook); }

} // extern "C"
