// The hub's SOAP service (see hub_soap.h).
#include "hub_soap.h"

#include "hub_request.h"
#include "hub_sql.h"
#include "ywn.h"

#include <openssl/err.h>
#include <openssl/ssl.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <ctime>
#include <mutex>
#include <system_error>
#include <thread>

namespace hub {

namespace {

constexpr size_t kMaxHeader = 16 * 1024;
constexpr size_t kMaxBody = 4 * 1024 * 1024;
constexpr int kMaxConnections = 64;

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

struct SoapServer::State {
    HubDb *db = nullptr;
    SoapSettings settings;
    CommandRunner runner;
    TlsFiles tls;
    SSL_CTX *ctx = nullptr;
    int listenFd = -1;
    int listenFd6 = -1; // ::1 on the same port, when the host has it
    int port = 0;
    std::atomic<bool> stopping{false};
    std::thread acceptor, acceptor6;
    std::mutex mutex;
    std::condition_variable idle;
    std::condition_variable slot; // a connection ended: one waiting in the backlog can be taken
    int active = 0;
    std::mutex logMutex;
    int logFd = -1;

    ~State()
    {
        if (ctx) SSL_CTX_free(ctx);
        if (logFd >= 0) ::close(logFd);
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
    void serveConnection(int fd);
    static void acceptLoop(const std::shared_ptr<State> &keep, int listenFd);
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

struct Conn {
    SSL *ssl;
    bool readSome(std::string &buf)
    {
        char tmp[8192];
        int n = SSL_read(ssl, tmp, sizeof tmp);
        if (n <= 0) return false;
        buf.append(tmp, static_cast<size_t>(n));
        return true;
    }
    bool writeAll(const std::string &s)
    {
        size_t at = 0;
        while (at < s.size()) {
            int n = SSL_write(ssl, s.data() + at, static_cast<int>(s.size() - at));
            if (n <= 0) return false;
            at += static_cast<size_t>(n);
        }
        return true;
    }
};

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

std::string httpReply(int status, const std::string &body, const char *type = "text/xml; charset=utf-8")
{
    const char *text = status == 200 ? "OK" : status == 500 ? "Internal Server Error" : status == 404 ? "Not Found"
                     : status == 405 ? "Method Not Allowed" : status == 411 ? "Length Required"
                     : status == 413 ? "Payload Too Large" : "Bad Request";
    return "HTTP/1.1 " + std::to_string(status) + " " + text + "\r\nContent-Type: " + type +
           "\r\nContent-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
}

bool soapPath(const std::string &target)
{
    size_t i = 0;
    while (i < target.size() && target[i] == '/') ++i;
    return i > 0 && target.compare(i, std::string::npos, "hbx/soap") == 0;
}

} // namespace

void SoapServer::State::serveConnection(int fd)
{
    timeval tv{30, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    SSL *ssl = SSL_new(ctx);
    if (ssl == nullptr || SSL_set_fd(ssl, fd) != 1 || SSL_accept(ssl) != 1) {
        ERR_clear_error();
        SSL_free(ssl);
        ::close(fd);
        return;
    }
    Conn c{ssl};
    std::string buf;
    size_t headEnd;
    bool ok = true;
    while ((headEnd = buf.find("\r\n\r\n")) == std::string::npos) {
        if (buf.size() > kMaxHeader || !c.readSome(buf)) {
            ok = false;
            break;
        }
    }
    std::string reply;
    if (ok) {
        std::string head = buf.substr(0, headEnd);
        std::string body = buf.substr(headEnd + 4);
        std::string line = head.substr(0, head.find("\r\n"));
        size_t sp1 = line.find(' '), sp2 = sp1 == std::string::npos ? sp1 : line.find(' ', sp1 + 1);
        std::string method = line.substr(0, sp1);
        std::string target = sp2 == std::string::npos ? "" : line.substr(sp1 + 1, sp2 - sp1 - 1);
        bool hasLength = false;
        std::string lengthText = header(head, "content-length", &hasLength);
        char *end = nullptr;
        unsigned long long length = std::strtoull(lengthText.c_str(), &end, 10);
        if (sp2 == std::string::npos) {
            reply = httpReply(400, "");
        } else if (!soapPath(target)) {
            reply = httpReply(404, "");
        } else if (method != "POST") {
            reply = httpReply(405, "");
        } else if (!header(head, "transfer-encoding").empty() || !hasLength || lengthText.empty() || *end != '\0') {
            reply = httpReply(411, "");
        } else if (length > kMaxBody) {
            reply = httpReply(413, "");
        } else {
            if (lower(header(head, "expect")) == "100-continue" && body.size() < length)
                ok = c.writeAll("HTTP/1.1 100 Continue\r\n\r\n");
            while (ok && body.size() < length) ok = c.readSome(body);
            if (ok) {
                body.resize(length);
                std::string env;
                int status = answer(body, env);
                // 0: the connection closes without an answer (an injected failure).
                if (status == 0) ok = false;
                else reply = httpReply(status, env);
            }
        }
    }
    if (ok && !reply.empty() && c.writeAll(reply)) SSL_shutdown(ssl);
    ERR_clear_error();
    SSL_free(ssl);
    ::close(fd);
}

void SoapServer::State::acceptLoop(const std::shared_ptr<State> &keep, int listenFd)
{
    for (;;) {
        {
            // Beyond the bound, connections wait in the listening queue until one ends: each
            // gets its answer, none is closed unanswered.
            std::unique_lock<std::mutex> lock(keep->mutex);
            while (keep->active >= kMaxConnections && !keep->stopping)
                keep->slot.wait_for(lock, std::chrono::milliseconds(200));
        }
        int fd = ::accept4(listenFd, nullptr, nullptr, SOCK_CLOEXEC);
        if (keep->stopping) {
            if (fd >= 0) ::close(fd);
            return;
        }
        if (fd < 0) {
            if (errno == EINTR || errno == ECONNABORTED) continue;
            // Out of descriptors or the like: a little later again.
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
            continue;
        }
        {
            std::lock_guard<std::mutex> lock(keep->mutex);
            ++keep->active;
        }
        try {
            std::thread([keep, fd] {
                keep->serveConnection(fd);
                std::lock_guard<std::mutex> lock(keep->mutex);
                keep->slot.notify_all();
                if (--keep->active == 0) keep->idle.notify_all();
            }).detach();
        } catch (const std::system_error &e) {
            TRC1_FUNCTION();
            TRC1(TRC1_ERROR, "a SOAP connection is refused: no thread to serve it (%s)", e.what());
            ::close(fd);
            std::lock_guard<std::mutex> lock(keep->mutex);
            keep->slot.notify_all();
            if (--keep->active == 0) keep->idle.notify_all();
        }
    }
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
    std::shared_ptr<State> keep = state_;
    try {
        s.acceptor = std::thread([keep] { keep->acceptLoop(keep, keep->listenFd); });
    } catch (const std::system_error &e) {
        error = std::string("the SOAP service cannot start its accepting thread: ") + e.what();
        ::close(s.listenFd);
        if (s.listenFd6 >= 0) ::close(s.listenFd6);
        s.listenFd = s.listenFd6 = -1;
        return false;
    }
    try {
        if (s.listenFd6 >= 0) s.acceptor6 = std::thread([keep] { keep->acceptLoop(keep, keep->listenFd6); });
    } catch (const std::system_error &e) {
        TRC1_FUNCTION();
        TRC1(TRC1_ERROR, "the SOAP service serves 127.0.0.1 only: no thread to accept on ::1 (%s)", e.what());
        ::close(s.listenFd6);
        s.listenFd6 = -1;
    }
    return true;
}

void SoapServer::stop()
{
    State &s = *state_;
    if (s.listenFd < 0) return;
    s.stopping = true;
    ::shutdown(s.listenFd, SHUT_RDWR);
    if (s.listenFd6 >= 0) ::shutdown(s.listenFd6, SHUT_RDWR);
    if (s.acceptor.joinable()) s.acceptor.join();
    if (s.acceptor6.joinable()) s.acceptor6.join();
    ::close(s.listenFd);
    if (s.listenFd6 >= 0) ::close(s.listenFd6);
    s.listenFd = s.listenFd6 = -1;
    std::unique_lock<std::mutex> lock(s.mutex);
    s.idle.wait_for(lock, std::chrono::seconds(5), [&] { return s.active == 0; });
}

} // namespace hub
