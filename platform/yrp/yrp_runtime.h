// What the runtime's sources share: frames, TLS connections and their waits, addresses,
// bindings and call handles.  Internal to libyrp; its users include yrp.h.
#ifndef YRP_RUNTIME_H
#define YRP_RUNTIME_H

#include "yrp.h"
#include "ywn_sigpipe.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/ssl.h>
#include <sched.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>

namespace yrp {

// ---- frames (yrp_frame.cpp) -----------------------------------------------------------

inline void put32(uint8_t *p, uint32_t v) { v = htonl(v); std::memcpy(p, &v, 4); }
inline void put16(uint8_t *p, uint16_t v) { v = htons(v); std::memcpy(p, &v, 2); }
inline uint32_t get32(const uint8_t *p) { uint32_t v; std::memcpy(&v, p, 4); return ntohl(v); }
inline uint16_t get16(const uint8_t *p) { uint16_t v; std::memcpy(&v, p, 2); return ntohs(v); }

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

void writeHeader(uint8_t *p, const Header &h);
// False for a frame that is not ours or larger than the limit.
bool readHeader(const uint8_t *p, Header &h);
// A hello's body: u16 user length, user, u16 password length, password, nothing after.
bool parseHello(const uint8_t *body, size_t len, std::string &user, std::string &password);

// ---- TLS (yrp_tls.cpp) ----------------------------------------------------------------

struct TlsFiles {
    std::string ca, cert, key;
    static TlsFiles fromEnv();
};

struct CtxFree {
    void operator()(SSL_CTX *c) const { SSL_CTX_free(c); }
};
using CtxPtr = std::unique_ptr<SSL_CTX, CtxFree>;

// OpenSSL's first queued error as text ("" without one); the queue is emptied.
std::string opensslError();
// What every TLS context of the tree offers, server or client: TLS 1.3 only, with AEAD
// suites in the server's order, key exchange on kTlsGroups.  makeContext and the hub's SOAP
// port both take it from here (libyss's curl client offers the same groups).
inline constexpr char kTlsGroups[] = "X25519:P-256:P-384:P-521";
void applyTlsPolicy(SSL_CTX *ctx);
CtxPtr makeContext(const TlsFiles &files, bool server, bool require_client_cert);
// A client context of the files: the process's last one while the files are the same (names
// and contents' identity), else a new one that becomes the last.  Null when it cannot be made.
CtxPtr clientContext(const TlsFiles &files);
// The peer certificate's subject CN, "" without one.
std::string peerCommonName(SSL *ssl);

// Reads or writes exactly len bytes; false on end of stream or error.
bool sslRead(SSL *ssl, uint8_t *p, size_t len);
bool sslWrite(SSL *ssl, const uint8_t *p, size_t len);
// Writes a whole frame: its records gather in the write buffer, which leaves whenever it is
// full and at the end.  The calling thread holds SIGPIPE blocked.
bool sslWriteBlocked(SSL *ssl, const uint8_t *p, size_t len);
// Part of a frame into the write buffer (what fills it leaves), without the flush at the end.
bool sslWriteSome(SSL *ssl, const uint8_t *p, size_t len);
// The connection's socket under the TLS object (see yrp_tls.cpp).
bool attachSocket(SSL *ssl, int fd);

using ywn::SigpipeGuard; // see ywn_sigpipe.h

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
    void swap(Bytes &o)
    {
        p_.swap(o.p_);
        std::swap(cap_, o.cap_);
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

// ---- waiting for a peer (yrp_wait.cpp) ------------------------------------------------

// A thread that sleeps until its peer's bytes (or the relay's next piece) arrive is woken tens
// of microseconds late on a virtual machine.  With YRP_SPIN_MICROS (0 to 10000, default 0: it
// sleeps at once) a waiting thread first looks again for up to that many microseconds,
// yielding the processor between looks.  Measured side by side the looking gained a relay no
// throughput and cost it a fifth more processor time, so it is off unless set.  A thread whose
// last two waits outlasted the spin time (an idle server, a slow peer) sleeps at once until a
// wait of its is short again.
using SpinClock = std::chrono::steady_clock;

int spinMicros();

constexpr int kLongWaitsBeforeSleeping = 2;
inline thread_local int t_longWaits = 0; // this thread's waits in a row that the spin time did not cover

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
void sleptSince(SpinClock::time_point began);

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
// from the socket, decrypted or not) or on the socket (perhaps only after spinning), or when
// there is no spin time (the read then sleeps at once, nothing to tell); false when the read
// may sleep after a spin (the caller then tells sleptSince(*began)).
bool spinForBytes(SSL *ssl, SpinClock::time_point *began);

// YRP_HANDSHAKE_TIMEOUT: the seconds a connection has for its TLS handshake and hello, on the
// server's side and on the client's (which gives up with YRP_S_SERVER_BUSY when the server took
// no worker for it in that time).
std::chrono::seconds handshakeTimeout();
// YRP_IDLE_TIMEOUT: the seconds a server connection may wait for its next call (or for the
// rest of a frame it began) before the server closes it.
std::chrono::seconds idleTimeout();
void setReceiveTimeout(int fd, std::chrono::microseconds us);
void clearReceiveTimeout(int fd);
// A blocking write that the peer does not take within us fails (a peer that stopped reading).
void setSendTimeout(int fd, std::chrono::microseconds us);

// ---- addresses (yrp_addr.cpp) ---------------------------------------------------------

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

Addr decodeAddr(const YRP_SockAddr &sa);
void encodeAddr(const Addr &a, YRP_SockAddr &sa);
// Splits "tls:#host[port]", "tls:host[port]" or "host" into host and port (0 when absent).
bool parseAddress(std::string text, std::string &host, uint32_t &port, bool *numeric = nullptr);
// The socket address of an address and port; its length.
socklen_t toSockaddr(const Addr &a, sockaddr_storage &ss);

// ---- bindings and calls (yrp_binding.cpp, yrp_client.cpp) -----------------------------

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
    // Calls sent ahead whose replies are still to be read (id, operation), oldest first; while
    // there are any, the thread in owner holds mutex.
    std::deque<std::pair<uint32_t, uint16_t>> ahead;
    std::atomic<std::thread::id> owner{};
    // The owner is reading a reply ahead: a call sent meanwhile goes on the connection as it
    // is, and a failed send leaves the connection to the read.
    bool reading = false;
    // A relayed call sent on while the reply before it passed (yrp__relay): its id, its reply
    // still to come on the connection; 0 without one.
    uint32_t relayAhead = 0;
};

struct Binding {
    YRP_Handle h; // first: the data offset
    BindingState *state;
};

inline Binding *asBinding(yrp_handle_t h) { return reinterpret_cast<Binding *>(h); }

// The hook YRP_SetBodyHook set, told of every call's and reply's body.
extern std::atomic<YRP_BodyHook> g_hook;

// The header of the binding's next call of operation opnum with a body of body_len bytes; its
// data representation is the caller's to set.  The caller holds the binding's mutex.
Header callHeader(BindingState &b, uint32_t option, const YRP_IfSpec &ifspec, uint32_t opnum, uint32_t body_len);
// Before attempt n of a call: the binding's connection, made afresh where it has none (or, at
// the first attempt, where the server closed the one it kept).  0 or a communication status.
uint32_t connectForAttempt(BindingState &b, int attempt);
// Where the process keeps connections (YRP_KeepConnections): a freed binding's open
// connection, between calls, is kept (yrp_keep.cpp); a binding about to connect takes one
// kept to the same address under the same TLS context and login when the server has not
// closed it.  True when the binding got one.
void keepConnection(BindingState &b);
bool takeKeptConnection(BindingState &b);
// After attempt n of a call lost its connection (closed here, and traced): true when the call
// goes again, which an idempotent call (option 2) does once and an at-most-once call never.
bool retryAfterLoss(BindingState &b, uint32_t option, int attempt, uint32_t call_id, uint32_t opnum);

// How reading a call's frame ended: whole, the connection ended or failed, or a frame that is
// not a call of ours (or larger than the limit).
enum class FrameRead { Whole, Failed, Malformed };
// Reads a call's frame, its header into h and header and body into frame (yrp_serve.cpp).
FrameRead readCallFrame(SSL *ssl, Header &h, Bytes &frame);

// A connection's next call, read while a relay passed the reply before it on (yrp__relay): the
// server serves it next.
struct NextCall {
    Bytes frame;            // its header and body
    Header h;
    bool present = false;   // read whole
    bool bad = false;       // malformed, or the connection failed while it was read: it closes
    bool malformed = false; // bad for its frame, not for a connection that ended
    bool forwarded = false; // the relay sent it on to its server already
    bool asksAhead = false; // a call of the connection came while the reply before it passed
};

// The handle a server stub's call runs under.
struct CallHandle {
    YRP_Handle h{}; // first: the data offset
    const std::string *caller = nullptr;
    uint64_t connection = 0; // the number of the connection the call came on
    int32_t blast = 1;
    bool repSet = false; // the reply carries rep instead of the local representation's label
    uint8_t rep[4] = {0, 0, 0, 0};
    // A relay passes its reply on itself (yrp__relay): the client's connection and call.
    SSL *ssl = nullptr;
    Header call;
    bool replied = false; // the reply frame is under way or sent
    bool broken = false;  // it could not be sent whole: the connection closes
    NextCall *next = nullptr; // where a relay puts the connection's next call (null: it reads none)
    bool ahead = false;       // this call is one a relay sent on before its stub ran
};

} // namespace yrp

#endif
