// libyss: HTTP/1.1 POSTs over the process's own sockets, TLS by OpenSSL.  Each request runs on
// its caller's thread, so that requests of several threads run side by side; repeatable
// requests (reads) may go on a connection an earlier one left open, so that a command's several
// queries of one hub take one TLS handshake.
#include "yss.h"
#include "ywn_sigpipe.h"

#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <arpa/inet.h>
#include <fcntl.h>

#include <strings.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace {

const char kEnvelopeHead[] = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>"
                             "<SOAP-ENV:Envelope xmlns:SOAP-ENV=\"http://schemas.xmlsoap.org/soap/envelope/\">"
                             "<SOAP-ENV:Body>";
const char kEnvelopeTail[] = "</SOAP-ENV:Body></SOAP-ENV:Envelope>";

// Without a time-out of the request's own a connect still gives up after five minutes.
constexpr int kConnectSeconds = 300;
// The head of an answer larger than this is not taken.
constexpr size_t kMaxHead = 64 * 1024;
// Connections kept for repeatable requests, and how long one waits for its next request.
constexpr size_t kMaxKept = 4;
constexpr auto kKeptFor = std::chrono::seconds(20);

using Clock = std::chrono::steady_clock;

// An exchange's end: none (no time-out), or the time by which it is done.
struct Deadline {
    bool set = false;
    Clock::time_point at;
    // Milliseconds left for a poll (-1: no end), at most cap when cap >= 0; 0 once past.
    int left(int cap = -1) const
    {
        if (!set) return cap;
        auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(at - Clock::now()).count();
        if (ms <= 0) return 0;
        if (cap >= 0 && ms > cap) ms = cap;
        return static_cast<int>(ms);
    }
    bool over() const { return set && Clock::now() >= at; }
};

struct Url {
    bool tls = false;
    std::string host;      // without the brackets of an IPv6 address
    std::string port;      // digits
    std::string authority; // for the Host header
    std::string target;    // path and query
    bool numeric = false;  // host is an IP address
};

bool parseUrl(const char *text, Url &u)
{
    std::string s = text;
    for (unsigned char c : s)
        if (c <= 0x20 || c == 0x7F) return false;
    size_t colon = s.find("://");
    if (colon == std::string::npos) return false;
    std::string scheme = s.substr(0, colon);
    for (char &c : scheme) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
    if (scheme == "https")
        u.tls = true;
    else if (scheme != "http")
        return false;
    std::string rest = s.substr(colon + 3);
    if (size_t hash = rest.find('#'); hash != std::string::npos) rest.resize(hash);
    size_t end = rest.find_first_of("/?");
    std::string authority = rest.substr(0, end);
    u.target = end == std::string::npos ? "/" : rest.substr(end);
    if (u.target[0] == '?') u.target = "/" + u.target;
    if (authority.empty() || authority.find('@') != std::string::npos) return false;
    std::string port;
    if (authority[0] == '[') {
        size_t close = authority.find(']');
        if (close == std::string::npos) return false;
        u.host = authority.substr(1, close - 1);
        std::string after = authority.substr(close + 1);
        if (!after.empty()) {
            if (after[0] != ':') return false;
            port = after.substr(1);
        }
        in6_addr a6;
        if (inet_pton(AF_INET6, u.host.c_str(), &a6) != 1) return false;
        u.numeric = true;
    } else {
        size_t c = authority.find(':');
        u.host = authority.substr(0, c);
        if (c != std::string::npos) port = authority.substr(c + 1);
        in_addr a4;
        u.numeric = inet_pton(AF_INET, u.host.c_str(), &a4) == 1;
    }
    if (u.host.empty()) return false;
    if (port.empty()) port = u.tls ? "443" : "80";
    if (port.size() > 5 || port.find_first_not_of("0123456789") != std::string::npos) return false;
    long n = std::strtol(port.c_str(), nullptr, 10);
    if (n < 1 || n > 65535) return false;
    u.port = std::to_string(n);
    u.authority = authority;
    return true;
}

using ywn::SigpipeGuard;

// The TLS context of a CA file (the system's CAs for ""), made anew when the file changed.
struct CtxDeleter {
    void operator()(SSL_CTX *c) const { SSL_CTX_free(c); }
};
using CtxPtr = std::unique_ptr<SSL_CTX, CtxDeleter>;

std::string fileKey(const std::string &file)
{
    std::string key = file;
    struct stat st {};
    if (!file.empty() && ::stat(file.c_str(), &st) == 0)
        key += "\n" + std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino) + ":" + std::to_string(st.st_size) +
               ":" + std::to_string(st.st_mtim.tv_sec) + "." + std::to_string(st.st_mtim.tv_nsec) + ":" +
               std::to_string(st.st_ctim.tv_sec) + "." + std::to_string(st.st_ctim.tv_nsec);
    return key;
}

// A reference to the context for the CA file ca; null when the file cannot be read.  The lock
// is held while a context is made: a second thread that needs it waits for it (a process may
// have it made ahead, YSS1_PrepareTls) rather than making one of its own meanwhile.
SSL_CTX *contextFor(const std::string &ca, std::string &key)
{
    static std::mutex mutex;
    static std::string lastKey;
    static SSL_CTX *last = nullptr; // one reference of its own, never freed at exit
    key = fileKey(ca);
    std::lock_guard<std::mutex> lock(mutex);
    if (last != nullptr && key == lastKey && SSL_CTX_up_ref(last) == 1) return last;
    CtxPtr ctx(SSL_CTX_new(TLS_client_method()));
    if (!ctx) return nullptr;
    // TLS 1.2 only with forward-secret AEAD suites (CBC suites are open to padding oracles);
    // TLS 1.3 as the library offers it.
    SSL_CTX_set_min_proto_version(ctx.get(), TLS1_2_VERSION);
    if (SSL_CTX_set_cipher_list(ctx.get(), "ECDHE+AESGCM:ECDHE+CHACHA20") != 1) return nullptr;
    // The groups the hub's servers take, fast ones first (a system default of P-384 first costs
    // a millisecond a side per handshake).
    SSL_CTX_set1_groups_list(ctx.get(), "X25519:P-256:P-384:P-521");
    // An https answer read to the connection's end must end with the peer's close notice: a
    // bare end may be a cut (the answer then fails as refused).
    SSL_CTX_set_options(ctx.get(), SSL_OP_NO_COMPRESSION);
    static const unsigned char alpn[] = {8, 'h', 't', 't', 'p', '/', '1', '.', '1'};
    SSL_CTX_set_alpn_protos(ctx.get(), alpn, sizeof alpn);
    SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_PEER, nullptr);
    int loaded = ca.empty() ? SSL_CTX_set_default_verify_paths(ctx.get())
                            : SSL_CTX_load_verify_locations(ctx.get(), ca.c_str(), nullptr);
    ERR_clear_error();
    if (loaded != 1) return nullptr;
    if (SSL_CTX_up_ref(ctx.get()) != 1) return nullptr;
    if (last != nullptr) SSL_CTX_free(last);
    last = ctx.get();
    lastKey = key;
    return ctx.release();
}

struct Conn {
    int fd = -1;
    SSL *ssl = nullptr;
    std::string key; // scheme, host, port and the CA file's state
    Clock::time_point idleSince;
    void close()
    {
        if (ssl != nullptr) {
            SigpipeGuard guard;
            // The close notice of a connection that shook hands; the peer's is not awaited.
            if (SSL_is_init_finished(ssl) == 1) SSL_shutdown(ssl);
            ERR_clear_error();
            SSL_free(ssl);
            ssl = nullptr;
        }
        if (fd >= 0) ::close(fd);
        fd = -1;
    }
};

// Connections repeatable requests left open, never freed at exit: the process's end closes them.
std::mutex g_keptMutex;
std::vector<Conn> &kept()
{
    static auto *k = new std::vector<Conn>;
    return *k;
}

// Waits until fd is ready for events by the deadline (and at most cap milliseconds): 1 ready,
// 0 out of time, -1 failed.
int waitFor(int fd, short events, const Deadline &d, int cap = -1)
{
    for (;;) {
        pollfd p{fd, events, 0};
        int n = ::poll(&p, 1, d.left(cap));
        if (n > 0) return 1;
        if (n == 0) return 0;
        if (errno != EINTR) return -1;
    }
}

// A TCP connection to one of the host's addresses: 0 with the socket in fd, or a status.
uint32_t connectTcp(const Url &u, const Deadline &d, int &fd)
{
    addrinfo hints{};
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = u.numeric ? AI_NUMERICHOST : AI_ADDRCONFIG;
    addrinfo *found = nullptr;
    int rc = getaddrinfo(u.host.c_str(), u.port.c_str(), &hints, &found);
    if (rc == EAI_MEMORY) return YSS1_STC_NO_STORAGE;
    if (rc != 0 || found == nullptr) return YSS1_STC_HOST;
    uint32_t status = YSS1_STC_REFUSED;
    Deadline connectBy = d;
    if (!connectBy.set || connectBy.left() > kConnectSeconds * 1000) {
        connectBy.set = true;
        connectBy.at = Clock::now() + std::chrono::seconds(kConnectSeconds);
    }
    for (addrinfo *a = found; a != nullptr; a = a->ai_next) {
        int s = ::socket(a->ai_family, a->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, a->ai_protocol);
        if (s < 0) continue;
        int r = ::connect(s, a->ai_addr, a->ai_addrlen);
        if (r != 0 && errno == EINPROGRESS) {
            int w = waitFor(s, POLLOUT, connectBy);
            int err = 0;
            socklen_t len = sizeof err;
            if (w == 1 && getsockopt(s, SOL_SOCKET, SO_ERROR, &err, &len) == 0 && err == 0)
                r = 0;
            else if (w == 0)
                status = YSS1_STC_TIMEOUT;
        }
        if (r == 0) {
            int one = 1;
            setsockopt(s, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
            fd = s;
            freeaddrinfo(found);
            return 0;
        }
        ::close(s);
        if (status == YSS1_STC_TIMEOUT) break;
    }
    freeaddrinfo(found);
    return status;
}

// The TLS handshake on c, the peer's certificate checked against the CA file and the host.
uint32_t shakeHands(Conn &c, SSL_CTX *ctx, const Url &u, const Deadline &d)
{
    c.ssl = SSL_new(ctx);
    if (c.ssl == nullptr || SSL_set_fd(c.ssl, c.fd) != 1) return YSS1_STC_NO_STORAGE;
    if (u.numeric) {
        X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(c.ssl), u.host.c_str());
    } else {
        SSL_set_hostflags(c.ssl, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
        SSL_set1_host(c.ssl, u.host.c_str());
        SSL_set_tlsext_host_name(c.ssl, u.host.c_str());
    }
    SigpipeGuard guard;
    for (;;) {
        int r = SSL_connect(c.ssl);
        if (r == 1) return 0;
        int e = SSL_get_error(c.ssl, r);
        if (e != SSL_ERROR_WANT_READ && e != SSL_ERROR_WANT_WRITE) break;
        int w = waitFor(c.fd, e == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT, d);
        if (w == 0) {
            ERR_clear_error();
            return YSS1_STC_TIMEOUT;
        }
        if (w < 0) break;
    }
    ERR_clear_error();
    return YSS1_STC_TLS;
}

// Writes all of data: 0, or a status.
uint32_t sendAll(Conn &c, const std::string &data, const Deadline &d)
{
    SigpipeGuard guard;
    size_t at = 0;
    while (at < data.size()) {
        if (c.ssl != nullptr) {
            size_t put = 0;
            int r = SSL_write_ex(c.ssl, data.data() + at, data.size() - at, &put);
            if (r == 1) {
                at += put;
                continue;
            }
            int e = SSL_get_error(c.ssl, r);
            ERR_clear_error();
            if (e != SSL_ERROR_WANT_READ && e != SSL_ERROR_WANT_WRITE) return YSS1_STC_REFUSED;
            int w = waitFor(c.fd, e == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT, d);
            if (w <= 0) return w == 0 ? YSS1_STC_TIMEOUT : YSS1_STC_REFUSED;
        } else {
            ssize_t n = ::send(c.fd, data.data() + at, data.size() - at, MSG_NOSIGNAL);
            if (n > 0) {
                at += static_cast<size_t>(n);
                continue;
            }
            if (n < 0 && errno == EINTR) continue;
            if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
                int w = waitFor(c.fd, POLLOUT, d);
                if (w <= 0) return w == 0 ? YSS1_STC_TIMEOUT : YSS1_STC_REFUSED;
                continue;
            }
            return YSS1_STC_REFUSED;
        }
    }
    return 0;
}

// Reads what the connection has into buf: bytes read, 0 at its end, or -1 with a status.
long receiveSome(Conn &c, char *buf, size_t cap, const Deadline &d, uint32_t &status)
{
    for (;;) {
        if (c.ssl != nullptr) {
            size_t got = 0;
            SigpipeGuard guard; // a read may write (an alert, a key update)
            int r = SSL_read_ex(c.ssl, buf, cap, &got);
            if (r == 1) return static_cast<long>(got);
            int e = SSL_get_error(c.ssl, r);
            ERR_clear_error();
            if (e == SSL_ERROR_ZERO_RETURN) return 0;
            if (e != SSL_ERROR_WANT_READ && e != SSL_ERROR_WANT_WRITE) {
                status = YSS1_STC_REFUSED;
                return -1;
            }
            int w = waitFor(c.fd, e == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT, d);
            if (w <= 0) {
                status = w == 0 ? YSS1_STC_TIMEOUT : YSS1_STC_REFUSED;
                return -1;
            }
        } else {
            ssize_t n = ::recv(c.fd, buf, cap, 0);
            if (n >= 0) return static_cast<long>(n);
            if (errno == EINTR) continue;
            if (errno != EAGAIN && errno != EWOULDBLOCK) {
                status = YSS1_STC_REFUSED;
                return -1;
            }
            int w = waitFor(c.fd, POLLIN, d);
            if (w <= 0) {
                status = w == 0 ? YSS1_STC_TIMEOUT : YSS1_STC_REFUSED;
                return -1;
            }
        }
    }
}

bool equalsNoCase(const std::string &a, const char *b)
{
    return strcasecmp(a.c_str(), b) == 0;
}

std::string trimmed(const std::string &s)
{
    size_t b = s.find_first_not_of(" \t"), e = s.find_last_not_of(" \t");
    return b == std::string::npos ? std::string() : s.substr(b, e - b + 1);
}

// One answer read from c.
struct Answer {
    int http = 0;
    std::string body;
    bool reusable = false; // the connection may carry the next request
    bool gotAny = false;   // a byte of the answer arrived
};

class Reader {
public:
    Reader(Conn &c, const Deadline &d, Answer &a) : c_(c), d_(d), a_(a) {}

    // 0 with the answer whole, or a status.
    uint32_t read()
    {
        bool http11 = false, close = false, chunked = false, haveLength = false;
        unsigned long long length = 0;
        for (;;) { // heads of interim (1xx) answers are passed over
            size_t end;
            while ((end = buf_.find("\r\n\r\n", at_)) == std::string::npos) {
                if (buf_.size() - at_ > kMaxHead) return YSS1_STC_FAILED;
                if (uint32_t st = more(); st != 0) return st;
            }
            std::string head = buf_.substr(at_, end - at_);
            at_ = end + 4;
            size_t eol = head.find("\r\n");
            std::string line = head.substr(0, eol);
            if (line.size() < 12 || line.compare(0, 7, "HTTP/1.") != 0 || line[8] != ' ') return YSS1_STC_FAILED;
            http11 = line[7] == '1';
            a_.http = std::atoi(line.substr(9, 3).c_str());
            if (a_.http < 100 || a_.http > 599) return YSS1_STC_FAILED;
            if (a_.http >= 100 && a_.http < 200 && a_.http != 101) continue;
            close = !http11;
            size_t pos = eol == std::string::npos ? head.size() : eol + 2;
            while (pos < head.size()) {
                size_t next = head.find("\r\n", pos);
                if (next == std::string::npos) next = head.size();
                std::string h = head.substr(pos, next - pos);
                pos = next + 2;
                size_t colon = h.find(':');
                if (colon == std::string::npos) continue;
                std::string name = trimmed(h.substr(0, colon)), value = trimmed(h.substr(colon + 1));
                if (equalsNoCase(name, "Content-Length")) {
                    if (value.empty() || value.find_first_not_of("0123456789") != std::string::npos) return YSS1_STC_FAILED;
                    length = std::strtoull(value.c_str(), nullptr, 10);
                    haveLength = true;
                } else if (equalsNoCase(name, "Transfer-Encoding")) {
                    chunked = value.size() >= 7 && strcasecmp(value.c_str() + value.size() - 7, "chunked") == 0;
                } else if (equalsNoCase(name, "Connection")) {
                    if (strcasestr(value.c_str(), "close") != nullptr) close = true;
                    if (!http11 && strcasestr(value.c_str(), "keep-alive") != nullptr) close = false;
                }
            }
            break;
        }
        // Only answers the caller takes are read to their end.
        if (a_.http != 200 && a_.http != 500) return 0;
        if (chunked) {
            if (uint32_t st = readChunked(); st != 0) return st;
        } else if (haveLength) {
            if (length > YSS1_MAX_RESPONSE) return YSS1_STC_NO_STORAGE;
            if (uint32_t st = take(static_cast<size_t>(length)); st != 0) return st;
        } else {
            close = true;
            for (;;) {
                a_.body.append(buf_, at_, std::string::npos);
                buf_.clear();
                at_ = 0;
                if (a_.body.size() > YSS1_MAX_RESPONSE) return YSS1_STC_NO_STORAGE;
                uint32_t st = 0;
                char chunk[16384];
                long n = receiveSome(c_, chunk, sizeof chunk, d_, st);
                if (n < 0) return st;
                if (n == 0) break;
                buf_.append(chunk, static_cast<size_t>(n));
            }
        }
        a_.reusable = !close && at_ == buf_.size();
        return 0;
    }

private:
    // Reads more of the answer; 0, or a status (its end before the answer is whole refused).
    uint32_t more()
    {
        char chunk[16384];
        uint32_t st = 0;
        long n = receiveSome(c_, chunk, sizeof chunk, d_, st);
        if (n < 0) return st;
        if (n == 0) return YSS1_STC_REFUSED;
        a_.gotAny = true;
        if (at_ > 0 && at_ == buf_.size()) {
            buf_.clear();
            at_ = 0;
        }
        buf_.append(chunk, static_cast<size_t>(n));
        return 0;
    }

    // Moves n bytes of the answer into the body.
    uint32_t take(size_t n)
    {
        while (n > 0) {
            if (at_ == buf_.size())
                if (uint32_t st = more(); st != 0) return st;
            size_t part = std::min(n, buf_.size() - at_);
            if (a_.body.size() + part > YSS1_MAX_RESPONSE) return YSS1_STC_NO_STORAGE;
            a_.body.append(buf_, at_, part);
            at_ += part;
            n -= part;
        }
        return 0;
    }

    // The next line of the answer (without its CRLF).
    uint32_t line(std::string &out)
    {
        size_t end;
        while ((end = buf_.find("\r\n", at_)) == std::string::npos) {
            if (buf_.size() - at_ > kMaxHead) return YSS1_STC_FAILED;
            if (uint32_t st = more(); st != 0) return st;
        }
        out = buf_.substr(at_, end - at_);
        at_ = end + 2;
        return 0;
    }

    uint32_t readChunked()
    {
        for (;;) {
            std::string size;
            if (uint32_t st = line(size); st != 0) return st;
            size = trimmed(size.substr(0, size.find(';')));
            if (size.empty() || size.size() > 8 || size.find_first_not_of("0123456789abcdefABCDEF") != std::string::npos)
                return YSS1_STC_FAILED;
            size_t n = std::strtoul(size.c_str(), nullptr, 16);
            if (n == 0) break;
            if (a_.body.size() + n > YSS1_MAX_RESPONSE) return YSS1_STC_NO_STORAGE;
            if (uint32_t st = take(n); st != 0) return st;
            std::string crlf;
            if (uint32_t st = line(crlf); st != 0) return st;
            if (!crlf.empty()) return YSS1_STC_FAILED;
        }
        for (;;) { // trailers, to the empty line
            std::string trailer;
            if (uint32_t st = line(trailer); st != 0) return st;
            if (trailer.empty()) return 0;
        }
    }

    Conn &c_;
    const Deadline &d_;
    Answer &a_;
    std::string buf_;
    size_t at_ = 0;
};

// A kept connection for key whose server has not closed it, or none (fd -1).
Conn takeKept(const std::string &key)
{
    std::lock_guard<std::mutex> lock(g_keptMutex);
    std::vector<Conn> &all = kept();
    const auto now = Clock::now();
    for (size_t i = all.size(); i-- > 0;) {
        Conn &c = all[i];
        pollfd p{c.fd, POLLIN, 0};
        const bool quiet = now - c.idleSince <= kKeptFor && (c.ssl == nullptr || SSL_has_pending(c.ssl) != 1) &&
                           ::poll(&p, 1, 0) == 0;
        if (quiet && c.key != key) continue;
        Conn found = c;
        all.erase(all.begin() + static_cast<std::ptrdiff_t>(i));
        if (quiet) return found;
        found.close();
    }
    return Conn{};
}

void keep(Conn &c)
{
    c.idleSince = Clock::now();
    std::lock_guard<std::mutex> lock(g_keptMutex);
    std::vector<Conn> &all = kept();
    if (all.size() >= kMaxKept) {
        all.front().close();
        all.erase(all.begin());
    }
    all.push_back(c);
    c = Conn{};
}

// One request on a connection: 0 with the answer, or a status.
uint32_t onConnection(Conn &c, const std::string &request, const Deadline &d, Answer &a)
{
    if (uint32_t st = sendAll(c, request, d); st != 0) return st;
    Reader r(c, d, a);
    return r.read();
}

uint32_t exchange(const char *url, const char *request, int32_t length, char **response, int32_t *responseLength,
                  long timeoutSeconds, int32_t flags)
{
    if (response) *response = nullptr;
    if (responseLength) *responseLength = 0;
    if (!url || !response || length < 0 || (length > 0 && !request)) return YSS1_STC_FAILED;
    Url u;
    if (!parseUrl(url, u)) return YSS1_STC_FAILED;
    Deadline d;
    if (timeoutSeconds > 0) {
        d.set = true;
        d.at = Clock::now() + std::chrono::seconds(timeoutSeconds);
    }

    std::string message;
    try {
        const size_t bodyLength = sizeof kEnvelopeHead - 1 + static_cast<size_t>(length) + sizeof kEnvelopeTail - 1;
        message = "POST " + u.target + " HTTP/1.1\r\nHost: " + u.authority +
                  "\r\nAccept: */*\r\nContent-Type: text/xml; charset=utf-8\r\nSOAPAction: \"\"\r\nContent-Length: " +
                  std::to_string(bodyLength) + "\r\n\r\n";
        message.reserve(message.size() + bodyLength);
        message.append(kEnvelopeHead).append(request ? request : "", static_cast<size_t>(length)).append(kEnvelopeTail);
    } catch (const std::bad_alloc &) {
        return YSS1_STC_NO_STORAGE;
    }

    const char *caEnv = getenv("YSS_CA_FILE");
    const std::string ca = caEnv ? caEnv : "";
    std::string ctxKey;
    SSL_CTX *ctx = nullptr;
    if (u.tls && (ctx = contextFor(ca, ctxKey)) == nullptr) return YSS1_STC_TLS;
    CtxPtr ctxRef(ctx);
    const std::string key = std::string(u.tls ? "https" : "http") + "\n" + u.host + "\n" + u.port + "\n" + ctxKey;
    const bool repeatable = (flags & YSS1_FLAG_REPEATABLE) != 0;

    Answer a;
    uint32_t st = 0;
    Conn c;
    bool done = false;
    if (repeatable) c = takeKept(key);
    if (c.fd >= 0) {
        // The server may have closed a kept connection just now: a read that got no answer on
        // it goes again on a new one.
        st = onConnection(c, message, d, a);
        done = st == 0 || a.gotAny || st == YSS1_STC_TIMEOUT || st == YSS1_STC_NO_STORAGE;
        if (!done) {
            c.close();
            a = Answer{};
            st = 0;
        }
    }
    if (!done) {
        st = connectTcp(u, d, c.fd);
        if (st == 0 && u.tls) st = shakeHands(c, ctx, u, d);
        if (st == 0) st = onConnection(c, message, d, a);
    }
    if (st == 0 && repeatable && a.reusable) {
        c.key = key;
        keep(c);
    } else {
        c.close();
    }
    if (st != 0) return st;
    if (a.http != 200 && a.http != 500) return YSS1_STC_FAILED;
    char *text = static_cast<char *>(malloc(a.body.size() + 1));
    if (!text) return YSS1_STC_NO_STORAGE;
    memcpy(text, a.body.data(), a.body.size());
    text[a.body.size()] = '\0';
    *response = text;
    if (responseLength) *responseLength = static_cast<int32_t>(a.body.size());
    return YSS1_STC_OK;
}

} // namespace

extern "C" void YSS1_PrepareTls(const char *caFile)
{
    if (caFile == nullptr || *caFile == '\0') return;
    std::string key;
    if (SSL_CTX *ctx = contextFor(caFile, key)) SSL_CTX_free(ctx);
    ERR_clear_error();
}

extern "C" uint32_t YSS1_SoapRequest(const char *url, const char *request, int32_t length, char **response,
                                     int32_t *responseLength, int32_t flags)
{
    return exchange(url, request, length, response, responseLength, 0, flags);
}

extern "C" uint32_t YSS1_HTTPRequest(const char *url, const char *request, int32_t length, char **response,
                                     int32_t *responseLength, const YSS1_ClientOptions *options)
{
    return exchange(url, request, length, response, responseLength, options ? options->timeoutSeconds : 0,
                    options ? options->flags : 0);
}
