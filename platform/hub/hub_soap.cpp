// The hub's SOAP service (see hub_soap.h).
#include "hub_soap.h"

#include "hub_request.h"
#include "hub_sql.h"
#include "ywn.h"

#include <openssl/err.h>
#include <openssl/ssl.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <ctime>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>

namespace hub {

namespace {

constexpr size_t kMaxHeader = 16 * 1024;
constexpr size_t kMaxBody = 4 * 1024 * 1024;

const char kEnvelopeHead[] = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>"
                             "<SOAP-ENV:Envelope xmlns:SOAP-ENV=\"http://schemas.xmlsoap.org/soap/envelope/\">"
                             "<SOAP-ENV:Body>";
const char kEnvelopeTail[] = "</SOAP-ENV:Body></SOAP-ENV:Envelope>";

std::string envelope(const std::string &payload) { return kEnvelopeHead + payload + kEnvelopeTail; }

std::string faultEnvelope(const std::string &reason)
{
    return envelope("<SOAP-ENV:Fault><faultcode>SOAP-ENV:Client</faultcode><faultstring>" + xmlEscape(reason) +
                    "</faultstring></SOAP-ENV:Fault>");
}

std::string json(const std::string &s)
{
    std::string out = "\"";
    for (unsigned char c : s) {
        if (c == '"' || c == '\\') {
            out += '\\';
            out += static_cast<char>(c);
        } else if (c < 0x20 || c == 0x7f) {
            char u[8];
            std::snprintf(u, sizeof u, "\\u%04x", c);
            out += u;
        } else {
            out += static_cast<char>(c);
        }
    }
    return out + "\"";
}

// Whether a statement that could not be read names a secret column: its text is then withheld.
bool namesSecret(const std::string &text)
{
    std::string up;
    for (char c : text) up += static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return up.find("RUNASPWD") != std::string::npos || up.find("PASSWORD") != std::string::npos;
}

} // namespace

namespace {

std::mutex g_injectMutex;
bool g_mirror = false;
int g_failAt = 0;
SoapFailure g_failKind = SoapFailure::Fault;

// The failure injected into this statement, if any.
bool injected(SoapFailure &kind)
{
    std::lock_guard<std::mutex> lock(g_injectMutex);
    if (g_failAt <= 0 || --g_failAt > 0) return false;
    kind = g_failKind;
    return true;
}

bool mirrored()
{
    std::lock_guard<std::mutex> lock(g_injectMutex);
    return g_mirror;
}

} // namespace

void soapMirror(bool on)
{
    std::lock_guard<std::mutex> lock(g_injectMutex);
    g_mirror = on;
}

void soapFail(int n, SoapFailure kind)
{
    std::lock_guard<std::mutex> lock(g_injectMutex);
    g_failAt = n > 0 ? n : 0;
    g_failKind = kind;
}

std::string statementLogFields(const std::string &received, const RewrittenSql *sql, const std::string &outcome,
                               const std::vector<std::pair<std::string, std::string>> &runs, const std::string &user)
{
    std::string line = "\"received\":";
    if (sql != nullptr)
        line += json(sql->masked);
    else
        line += namesSecret(received) ? json("(withheld: it names a secret column)") : json(received);
    if (sql != nullptr) {
        line += ",\"rewritten\":" + json(sql->sql) + ",\"bound\":[";
        for (size_t i = 0; i < sql->values.size(); ++i)
            line += (i ? "," : "") + json(sql->values[i].secret ? "****" : sql->values[i].user ? user : sql->values[i].text);
        line += "],\"at\":[";
        for (size_t i = 0; i < sql->at.size(); ++i) line += (i ? "," : "") + json(sql->at[i]);
        line += "],\"parma\":{";
        for (size_t i = 0; i < sql->parma.size(); ++i)
            line += (i ? "," : "") + json(sql->parma[i].first) + ":" + json(sql->parma[i].second);
        line += "}";
    }
    if (!runs.empty()) {
        line += ",\"runs\":[";
        for (size_t i = 0; i < runs.size(); ++i)
            line += std::string(i ? "," : "") + "{\"server\":" + json(runs[i].first) + ",\"outcome\":" + json(runs[i].second) + "}";
        line += "]";
    }
    return line + ",\"outcome\":" + json(outcome);
}

// One connection as the SOAP loop sees it: its TLS state, what it sent, what it is to get.
struct SoapConn {
    enum Phase { Handshake, Head, Body, Handling, Writing, Draining } phase = Handshake;
    uint64_t id = 0;
    int fd = -1;
    SSL *ssl = nullptr;
    short events = POLLIN;
    std::chrono::steady_clock::time_point deadline;
    std::string in;     // bytes read and not yet taken
    std::string out;    // the answer still to write
    size_t length = 0;  // the body's announced length
    bool drain = false; // an error answer: the rest of the request is read and dropped first
    bool continued = false;
    bool keepAlive = false; // the request let the connection stay open for the next one
    bool idle = false;      // kept open after an answer, no byte of the next request yet
};

// A request read whole, on its way to a handler thread and back.
struct SoapJob {
    uint64_t conn = 0;
    std::string body;
    int status = 0;
    std::string envelope;
};

struct SoapServer::State {
    HubDb *db = nullptr;
    SoapSettings settings;
    CommandRunner runner;
    TlsFiles tls;
    SSL_CTX *ctx = nullptr;
    int listenFd = -1;
    int listenFd6 = -1; // ::1 on the same port, when the host has it
    int port = 0;
    int wake[2] = {-1, -1};
    std::atomic<bool> stopping{false};
    std::thread loopThread;
    std::mutex mutex;
    std::condition_variable idle;
    std::condition_variable work;     // a job queued for a waiting handler, or the end
    int active = 0;                   // handler threads running (waiting ones too)
    size_t waiting = 0;               // handler threads waiting for a job
    std::deque<std::unique_ptr<SoapJob>> jobs, done;
    std::mutex logMutex;
    int logFd = -1;

    ~State()
    {
        if (ctx) SSL_CTX_free(ctx);
        if (logFd >= 0) ::close(logFd);
        for (int fd : wake)
            if (fd >= 0) ::close(fd);
    }

    void log(const std::string &user, const std::string &table, const std::string &fields)
    {
        if (logFd < 0) return;
        std::string line = "{\"time\":" + std::to_string(static_cast<long long>(std::time(nullptr))) +
                           ",\"user\":" + json(user) + ",\"table\":" + json(table) + "," + fields + "}\n";
        std::lock_guard<std::mutex> lock(logMutex);
        (void)!::write(logFd, line.data(), line.size());
    }

    int answer(const std::string &body, std::string &out);
    static void loop(const std::shared_ptr<State> &keep);
    static void handle(const std::shared_ptr<State> &keep, std::unique_ptr<SoapJob> job);
    void wakeLoop()
    {
        (void)!::write(wake[1], "x", 1);
    }
};

int SoapServer::State::answer(const std::string &body, std::string &out)
{
    TRC1_FUNCTION();
    SoapRequest req;
    std::string reason;
    if (!readSoapRequest(body, req, reason)) {
        TRC1(TRC1_ERROR, "SOAP request refused: %s", reason.c_str());
        out = faultEnvelope(reason);
        return 500;
    }
    if (req.kind == SoapKind::Login) {
        long long expires = 0;
        std::string token = db->checkPassword(req.userid, req.password) ? db->issueToken(req.userid, settings.tokenTtl, &expires) : "";
        std::fill(req.password.begin(), req.password.end(), '\0');
        if (token.empty()) {
            TRC1(TRC1_ERROR, "login of <%s> refused", req.userid.c_str());
            out = faultEnvelope("login refused");
            return 500;
        }
        out = envelope("<LOGIN><TOKEN>" + token + "</TOKEN><EXPIRES>" + std::to_string(expires) + "</EXPIRES><HUBS>" +
                       xmlEscape(settings.hubList) + "</HUBS></LOGIN>");
        return 200;
    }
    bool ok = db->checkLogin(req.userid, req.password);
    std::fill(req.password.begin(), req.password.end(), '\0');
    if (!ok) {
        TRC1(TRC1_ERROR, "query of <%s> refused: login refused", req.userid.c_str());
        log(req.userid, req.table, statementLogFields(req.sql, nullptr, "fault: login refused"));
        out = faultEnvelope("login refused");
        return 500;
    }
    RewrittenSql sql;
    if (!rewriteStatement(req.sql, sql, reason)) {
        log(req.userid, req.table, statementLogFields(req.sql, nullptr, "fault: " + reason));
        out = faultEnvelope(reason);
        return 500;
    }
    SoapFailure failure = SoapFailure::Fault;
    bool inject = injected(failure);
    QueryAnswer a;
    if (mirrored()) {
        a.body = "Request to HSB Mirror rejected";
        a.outcome = "fault: " + a.body;
    } else if (inject && failure == SoapFailure::Fault) {
        a.body = "injected fault";
        a.outcome = "fault: injected fault";
    } else {
        QueryContext qc;
        qc.dbFile = db->file();
        qc.home = settings.home;
        qc.hubName = settings.hubName;
        qc.user = req.userid;
        qc.commandRight = db->hasRight(req.userid, "command");
        qc.adminRight = db->hasRight(req.userid, "admin");
        qc.runner = runner;
        a = runStatement(sql, qc);
        if (inject) a.outcome += failure == SoapFailure::Broken ? "; answer cut (injected)" : "; connection closed (injected)";
    }
    log(req.userid, req.table, statementLogFields(req.sql, &sql, a.outcome, a.runs, req.userid));
    for (SqlValue &v : sql.values)
        if (v.secret) std::fill(v.text.begin(), v.text.end(), '\0');
    int status = a.ok ? 200 : 500;
    out = a.ok ? envelope(a.body) : faultEnvelope(a.body);
    if (inject && failure == SoapFailure::Close) return 0;
    if (inject && failure == SoapFailure::Broken) {
        out.resize(out.size() / 2);
        status = 200;
    }
    return status;
}

namespace {

std::string lower(std::string s)
{
    for (char &c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

// The value of a header in the head (lines after the request line), "" when absent.
std::string header(const std::string &head, const std::string &name, bool *found = nullptr)
{
    size_t at = head.find("\r\n");
    if (found) *found = false;
    while (at != std::string::npos && at + 2 < head.size()) {
        size_t start = at + 2, end = head.find("\r\n", start);
        if (end == std::string::npos) end = head.size();
        std::string line = head.substr(start, end - start);
        size_t colon = line.find(':');
        if (colon != std::string::npos && lower(line.substr(0, colon)) == name) {
            size_t v = colon + 1;
            while (v < line.size() && (line[v] == ' ' || line[v] == '\t')) ++v;
            size_t e = line.size();
            while (e > v && (line[e - 1] == ' ' || line[e - 1] == '\t')) --e;
            if (found) *found = true;
            return line.substr(v, e - v);
        }
        at = end;
    }
    return "";
}

std::string httpReply(int status, const std::string &body, bool keepAlive = false,
                      const char *type = "text/xml; charset=utf-8")
{
    const char *text = status == 200 ? "OK" : status == 500 ? "Internal Server Error" : status == 404 ? "Not Found"
                     : status == 405 ? "Method Not Allowed" : status == 411 ? "Length Required"
                     : status == 413 ? "Payload Too Large" : status == 431 ? "Request Header Fields Too Large"
                     : "Bad Request";
    return "HTTP/1.1 " + std::to_string(status) + " " + text + "\r\nContent-Type: " + type +
           "\r\nContent-Length: " + std::to_string(body.size()) + "\r\nConnection: " +
           (keepAlive ? "keep-alive" : "close") + "\r\n\r\n" + body;
}

bool soapPath(const std::string &target)
{
    size_t i = 0;
    while (i < target.size() && target[i] == '/') ++i;
    return i > 0 && target.compare(i, std::string::npos, "hbx/soap") == 0;
}

} // namespace

namespace {

using Clock = std::chrono::steady_clock;

// Open connections at most: more wait in the listening queue until one ends.  Each costs the
// loop a socket and its buffers only, however slowly it sends.
constexpr size_t kMaxOpen = 512;
// Handler threads at most; requests read whole beyond them wait for one.
constexpr int kMaxHandlers = 64;
// How long a handler thread with no job waits for the next one before it ends.
constexpr std::chrono::seconds kHandlerLinger{30};
constexpr size_t kMaxHeaderLines = 100;
constexpr double kWriteSeconds = 30;
// How long a refused request's rest is read and dropped after its answer, so that the
// sender's unread bytes do not reset the connection before it reads the answer.
constexpr double kDrainSeconds = 2;

Clock::duration span(double secs)
{
    return std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(secs));
}

// After a read or write that did not go through: true (with the events to wait for) when the
// connection waits for its socket, false when it failed.
bool waitsForTheSocket(SoapConn &c)
{
    int e = SSL_get_error(c.ssl, 0);
    ERR_clear_error();
    if (e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE) {
        c.events = e == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT;
        return true;
    }
    return false;
}

// Reads what the connection has now into in (or drops it while draining): false at its end.
bool readThere(SoapConn &c)
{
    char tmp[16384];
    for (;;) {
        size_t n = 0;
        if (SSL_read_ex(c.ssl, tmp, sizeof tmp, &n) == 1) {
            if (c.phase != SoapConn::Draining) c.in.append(tmp, n);
            // A request's bytes beyond what may come are not kept: the checks below refuse it.
            if (c.in.size() > kMaxBody + kMaxHeader + 1) return true;
            continue;
        }
        return waitsForTheSocket(c);
    }
}

// Writes what the socket takes of the answer: false when the connection failed.
bool writeThere(SoapConn &c)
{
    while (!c.out.empty()) {
        size_t n = 0;
        if (SSL_write_ex(c.ssl, c.out.data(), c.out.size(), &n) == 1) {
            c.out.erase(0, n);
            continue;
        }
        return waitsForTheSocket(c);
    }
    return true;
}

// Answers with an error status; the rest of the request is read and dropped before the close.
void refuse(SoapConn &c, int status, const char *why)
{
    TRC1_FUNCTION();
    TRC1(TRC1_ERROR, "SOAP request refused with HTTP %d: %s", status, why);
    c.out = httpReply(status, "");
    c.in.clear();
    c.drain = true;
    c.phase = SoapConn::Writing;
    c.deadline = Clock::now() + span(kWriteSeconds);
}

// The request's line and headers, once the head is there: the body to read next, or a refusal.
void takeHead(SoapConn &c, size_t headEnd, const SoapSettings &settings)
{
    std::string head = c.in.substr(0, headEnd);
    c.in.erase(0, headEnd + 4);
    size_t lines = 0;
    for (size_t at = head.find("\r\n"); at != std::string::npos; at = head.find("\r\n", at + 2)) ++lines;
    if (lines > kMaxHeaderLines) return refuse(c, 431, "more than 100 header lines");
    std::string line = head.substr(0, head.find("\r\n"));
    size_t sp1 = line.find(' '), sp2 = sp1 == std::string::npos ? sp1 : line.find(' ', sp1 + 1);
    std::string method = line.substr(0, sp1);
    std::string target = sp2 == std::string::npos ? "" : line.substr(sp1 + 1, sp2 - sp1 - 1);
    bool hasLength = false;
    std::string lengthText = header(head, "content-length", &hasLength);
    char *end = nullptr;
    unsigned long long length = std::strtoull(lengthText.c_str(), &end, 10);
    if (sp2 == std::string::npos) return refuse(c, 400, "no request line");
    if (!soapPath(target)) return refuse(c, 404, "not the SOAP path");
    if (method != "POST") return refuse(c, 405, "not a POST");
    if (!header(head, "transfer-encoding").empty() || !hasLength || lengthText.empty() || *end != '\0')
        return refuse(c, 411, "no Content-Length");
    if (length > kMaxBody) return refuse(c, 413, "a body over 4 MiB");
    c.length = static_cast<size_t>(length);
    // HTTP/1.1 keeps the connection for the next request unless the client said close: a
    // command's few queries then share one TLS handshake.
    c.keepAlive = line.compare(sp2 + 1, std::string::npos, "HTTP/1.1") == 0 && lower(header(head, "connection")) != "close";
    c.phase = SoapConn::Body;
    c.deadline = Clock::now() + span(settings.bodySeconds);
    if (lower(header(head, "expect")) == "100-continue" && c.in.size() < c.length) {
        c.out = "HTTP/1.1 100 Continue\r\n\r\n";
        c.continued = true;
    }
}

void closeConn(SoapConn &c)
{
    if (c.ssl != nullptr) SSL_free(c.ssl);
    if (c.fd >= 0) ::close(c.fd);
    c.ssl = nullptr;
    c.fd = -1;
}

} // namespace

void SoapServer::State::handle(const std::shared_ptr<State> &keep, std::unique_ptr<SoapJob> job)
{
    // A handler thread serves the jobs queued behind its own, then waits a while for the next
    // one before it ends: a command's queries follow one another, and a thread made and ended
    // for each costs more than most answers (its stack's pages are given back at its end and
    // faulted in again by the next one).
    std::unique_lock<std::mutex> lock(keep->mutex);
    for (;;) {
        if (job) {
            lock.unlock();
            job->status = keep->answer(job->body, job->envelope);
            lock.lock();
            keep->done.push_back(std::move(job));
            keep->wakeLoop();
        }
        if (keep->jobs.empty() && !keep->stopping) {
            ++keep->waiting;
            keep->work.wait_for(lock, kHandlerLinger, [&] { return keep->stopping || !keep->jobs.empty(); });
            --keep->waiting;
        }
        if (keep->jobs.empty() || keep->stopping) break;
        job = std::move(keep->jobs.front());
        keep->jobs.pop_front();
    }
    // The thread's OpenSSL state (its error queue, its random generators) is freed before it
    // counts as ended: stop() returns then, and the process may end before the thread's own
    // end would have freed it.
    lock.unlock();
    OPENSSL_thread_stop();
    lock.lock();
    if (--keep->active == 0) keep->idle.notify_all();
}

// One loop reads and writes every connection without blocking, each within its deadline: the
// handshake and head within headerSeconds of the connect, the body within bodySeconds of the
// head's end, the answer within kWriteSeconds.  A sender that dribbles, stalls or never reads
// holds its own connection only, and only until then; requests read whole go to handler
// threads, and the loop writes their answers.
void SoapServer::State::loop(const std::shared_ptr<State> &keep)
{
    State &s = *keep;
    sigset_t pipe;
    sigemptyset(&pipe);
    sigaddset(&pipe, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe, nullptr);
    std::map<uint64_t, SoapConn> conns;
    uint64_t lastId = 0;
    std::vector<pollfd> fds;
    std::vector<uint64_t> ids;
    auto backoff = Clock::time_point{};
    while (!s.stopping) {
        auto now = Clock::now();
        fds.clear();
        ids.clear();
        fds.push_back({s.wake[0], POLLIN, 0});
        ids.push_back(0);
        bool accepting = conns.size() < kMaxOpen && now >= backoff;
        for (int l : {s.listenFd, s.listenFd6})
            if (l >= 0 && accepting) {
                fds.push_back({l, POLLIN, 0});
                ids.push_back(0);
            }
        auto next = now + std::chrono::seconds(60);
        if (!accepting && now < backoff) next = std::min(next, backoff);
        for (auto &[id, c] : conns) {
            if (c.phase == SoapConn::Handling) continue;
            fds.push_back({c.fd, c.events, 0});
            ids.push_back(id);
            next = std::min(next, c.deadline);
        }
        auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(next - now).count() + 1;
        if (::poll(fds.data(), fds.size(), static_cast<int>(std::max<long long>(0, wait))) < 0 && errno != EINTR) break;
        if (fds[0].revents != 0) {
            char drain[64];
            while (::read(s.wake[0], drain, sizeof drain) > 0) {
            }
        }
        // Answers the handlers made.
        std::deque<std::unique_ptr<SoapJob>> answered;
        {
            std::lock_guard<std::mutex> lock(s.mutex);
            answered.swap(s.done);
        }
        for (auto &job : answered) {
            auto at = conns.find(job->conn);
            if (at == conns.end()) continue;
            SoapConn &c = at->second;
            if (job->status == 0) { // an injected failure: closed without an answer
                closeConn(c);
                conns.erase(at);
                continue;
            }
            c.out = httpReply(job->status, job->envelope, c.keepAlive);
            c.phase = SoapConn::Writing;
            c.events = POLLOUT;
            c.deadline = Clock::now() + span(kWriteSeconds);
        }
        for (size_t i = 1; i < fds.size(); ++i) {
            if (fds[i].revents == 0) continue;
            if (ids[i] == 0) {
                while (conns.size() < kMaxOpen) {
                    int fd = ::accept4(fds[i].fd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
                    if (fd < 0) {
                        if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM)
                            backoff = Clock::now() + std::chrono::milliseconds(100);
                        break;
                    }
                    // An answer may leave in more than one write: none waits for the
                    // client's delayed acknowledgement of the one before.
                    int one = 1;
                    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
                    SoapConn c;
                    c.id = ++lastId;
                    c.fd = fd;
                    c.ssl = SSL_new(s.ctx);
                    if (c.ssl == nullptr || SSL_set_fd(c.ssl, fd) != 1) {
                        closeConn(c);
                        continue;
                    }
                    SSL_set_mode(c.ssl, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
                    SSL_set_accept_state(c.ssl);
                    c.deadline = Clock::now() + span(s.settings.headerSeconds);
                    conns.emplace(c.id, std::move(c));
                }
                continue;
            }
            auto at = conns.find(ids[i]);
            if (at == conns.end()) continue;
            SoapConn &c = at->second;
            bool keepOpen = true;
            if (c.phase == SoapConn::Handshake) {
                int r = SSL_do_handshake(c.ssl);
                if (r == 1) {
                    c.phase = SoapConn::Head;
                    c.events = POLLIN;
                } else {
                    int e = SSL_get_error(c.ssl, r);
                    ERR_clear_error();
                    if (e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE)
                        c.events = e == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT;
                    else
                        keepOpen = false;
                }
            }
            if (keepOpen && (c.phase == SoapConn::Head || c.phase == SoapConn::Body || c.phase == SoapConn::Draining)) {
                bool more = readThere(c);
                if (c.phase == SoapConn::Draining && !more) keepOpen = false;
                if (c.idle && !c.in.empty()) c.idle = false;
                if (c.phase == SoapConn::Head) {
                    size_t headEnd = c.in.find("\r\n\r\n");
                    if (headEnd == std::string::npos ? c.in.size() > kMaxHeader : headEnd > kMaxHeader)
                        refuse(c, 431, "request line and headers over 16 KiB");
                    else if (headEnd != std::string::npos)
                        takeHead(c, headEnd, s.settings);
                    else if (!more)
                        keepOpen = false;
                }
                if (keepOpen && c.continued) {
                    // "100 Continue" goes before the body is read on.
                    if (!writeThere(c))
                        keepOpen = false;
                    else if (c.out.empty())
                        c.continued = false, c.events = POLLIN;
                }
                if (keepOpen && c.phase == SoapConn::Body && !c.continued) {
                    if (c.in.size() >= c.length) {
                        auto job = std::make_unique<SoapJob>();
                        job->conn = c.id;
                        job->body = c.in.substr(0, c.length);
                        // Bytes past the body (a request sent before this one's answer) are
                        // not served: that connection closes after its answer.
                        if (c.in.size() > c.length) c.keepAlive = false;
                        c.in.clear();
                        c.phase = SoapConn::Handling;
                        std::lock_guard<std::mutex> lock(s.mutex);
                        if (s.jobs.size() < s.waiting) {
                            // A waiting handler takes it.
                            s.jobs.push_back(std::move(job));
                            s.work.notify_one();
                        } else if (s.active < kMaxHandlers) {
                            try {
                                std::thread(handle, keep, std::move(job)).detach();
                                ++s.active;
                            } catch (const std::system_error &e) {
                                TRC1_FUNCTION();
                                TRC1(TRC1_ERROR, "a SOAP request waits: no thread to serve it (%s)", e.what());
                                if (job) s.jobs.push_back(std::move(job));
                            }
                        } else {
                            s.jobs.push_back(std::move(job));
                        }
                        if (s.active == 0 && !s.jobs.empty()) {
                            // No handler at all: this one fails rather than waiting for ever.
                            s.jobs.clear();
                            keepOpen = false;
                        }
                    } else if (!more) {
                        keepOpen = false;
                    }
                }
            }
            if (keepOpen && c.phase == SoapConn::Writing) {
                if (!writeThere(c)) {
                    keepOpen = false;
                } else if (c.out.empty() && c.keepAlive && !c.drain) {
                    // The next request: its head whole within headerSeconds of this answer.
                    c.phase = SoapConn::Head;
                    c.events = POLLIN;
                    c.keepAlive = false;
                    c.idle = true;
                    c.deadline = Clock::now() + span(s.settings.headerSeconds);
                } else if (c.out.empty()) {
                    SSL_shutdown(c.ssl);
                    ERR_clear_error();
                    if (c.drain) {
                        ::shutdown(c.fd, SHUT_WR);
                        c.phase = SoapConn::Draining;
                        c.events = POLLIN;
                        c.deadline = Clock::now() + span(kDrainSeconds);
                    } else {
                        keepOpen = false;
                    }
                }
            }
            if (!keepOpen) {
                closeConn(c);
                conns.erase(at);
            }
        }
        // Connections past their deadline close.
        now = Clock::now();
        for (auto at = conns.begin(); at != conns.end();) {
            SoapConn &c = at->second;
            if (c.phase == SoapConn::Handling || now < c.deadline) {
                ++at;
                continue;
            }
            if (!c.idle && (c.phase == SoapConn::Handshake || c.phase == SoapConn::Head || c.phase == SoapConn::Body)) {
                TRC1_FUNCTION();
                TRC1(TRC1_DETAIL, "SOAP connection closed: its %s did not arrive whole within %g s",
                     c.phase == SoapConn::Body ? "request body" : "handshake and request head",
                     c.phase == SoapConn::Body ? s.settings.bodySeconds : s.settings.headerSeconds);
            }
            closeConn(c);
            at = conns.erase(at);
        }
    }
    for (auto &[id, c] : conns) closeConn(c);
}

SoapServer::SoapServer(HubDb &db, SoapSettings settings) : state_(std::make_shared<State>())
{
    state_->db = &db;
    state_->settings = std::move(settings);
}

SoapServer::~SoapServer() { stop(); }

void SoapServer::setCommandRunner(CommandRunner runner) { state_->runner = std::move(runner); }

int SoapServer::answer(const std::string &body, std::string &envelope) { return state_->answer(body, envelope); }

int SoapServer::port() const { return state_->port; }

const TlsFiles &SoapServer::tls() const { return state_->tls; }

bool SoapServer::start(std::string &error)
{
    State &s = *state_;
    if (!soapTlsFiles(s.settings.home, s.tls, error)) return false;
    s.ctx = soapTlsContext(s.tls, error);
    if (s.ctx == nullptr) return false;
    s.logFd = ::open((s.settings.home + "/statements.jsonl").c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    s.listenFd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    ::setsockopt(s.listenFd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(static_cast<uint16_t>(s.settings.port));
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof sa;
    if (s.listenFd < 0 || ::bind(s.listenFd, reinterpret_cast<sockaddr *>(&sa), sizeof sa) != 0 ||
        ::listen(s.listenFd, 256) != 0 || ::getsockname(s.listenFd, reinterpret_cast<sockaddr *>(&sa), &len) != 0) {
        error = std::string("the SOAP service cannot listen on 127.0.0.1: ") + std::strerror(errno);
        return false;
    }
    s.port = ntohs(sa.sin_port);
    s.listenFd6 = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in6 sa6{};
    sa6.sin6_family = AF_INET6;
    sa6.sin6_port = htons(static_cast<uint16_t>(s.port));
    sa6.sin6_addr = in6addr_loopback;
    ::setsockopt(s.listenFd6, IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one);
    if (s.listenFd6 >= 0 && (::bind(s.listenFd6, reinterpret_cast<sockaddr *>(&sa6), sizeof sa6) != 0 ||
                             ::listen(s.listenFd6, 256) != 0)) {
        ::close(s.listenFd6);
        s.listenFd6 = -1;
    }
    if (pipe2(s.wake, O_CLOEXEC | O_NONBLOCK) != 0) {
        error = std::string("the SOAP service cannot start: ") + std::strerror(errno);
        return false;
    }
    for (int fd : {s.listenFd, s.listenFd6})
        if (fd >= 0) ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
    std::shared_ptr<State> keep = state_;
    try {
        s.loopThread = std::thread([keep] { State::loop(keep); });
    } catch (const std::system_error &e) {
        error = std::string("the SOAP service cannot start its thread: ") + e.what();
        ::close(s.listenFd);
        if (s.listenFd6 >= 0) ::close(s.listenFd6);
        s.listenFd = s.listenFd6 = -1;
        return false;
    }
    return true;
}

void SoapServer::stop()
{
    State &s = *state_;
    if (s.listenFd < 0) return;
    {
        std::lock_guard<std::mutex> lock(s.mutex);
        s.stopping = true;
        s.jobs.clear();
    }
    s.work.notify_all();
    s.wakeLoop();
    if (s.loopThread.joinable()) s.loopThread.join();
    ::close(s.listenFd);
    if (s.listenFd6 >= 0) ::close(s.listenFd6);
    s.listenFd = s.listenFd6 = -1;
    std::unique_lock<std::mutex> lock(s.mutex);
    s.idle.wait_for(lock, std::chrono::seconds(5), [&] { return s.active == 0; });
}

} // namespace hub
