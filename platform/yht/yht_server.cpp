// The server half of libyht: one port per process, endpoints by path, a small HTTP/1.1 server
// of its own.
//
// One loop thread reads and writes every connection without blocking, each within its
// deadline: the headers of a request within YHT_HEADER_TIMEOUT seconds of the connection
// being ready for it (accepted, or its previous answer written), the body within
// YHT_BODY_TIMEOUT seconds of the headers' end, the answer within kWriteSeconds.  A connection
// past its deadline is closed, so that a sender that dribbles its request, or sends nothing,
// holds only its own connection and only until then.  A request read whole goes to a worker,
// which runs the endpoint's handler; the loop writes the answer.
#include "yht.h"
#include "yht_internal.h"
#include "ywn.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <strings.h>
#include <system_error>
#include <thread>
#include <vector>

struct YHT1_Endpoint {
    std::string path;
    YHT1_Handler handler = nullptr;
    void *argument = nullptr;
    bool stopped = false;
};

namespace {

using Clock = std::chrono::steady_clock;

constexpr double kDefaultHeaderSeconds = 5;
constexpr double kDefaultBodySeconds = 10;
constexpr double kWriteSeconds = 10;
constexpr size_t kMaxHeaderBytes = 16 * 1024;
// Open connections at most.  A new one past them closes the one waiting longest for the rest of
// its request (or its next one), so that senders that dribble or say nothing cannot keep others
// out until their deadlines; only when every one has a whole request do new ones wait in the
// listen backlog.
constexpr size_t kMaxConnections = 64;
constexpr int kMaxRequestsPerConnection = 16;
constexpr size_t kWorkers = 4;
constexpr auto kAcceptBackoff = std::chrono::milliseconds(100);

struct Served : YHT1_Entity {
    std::string remote;
    int status = 500;
    std::vector<std::string> headerLines;
    bool answered = false;
};

// A path with every run of slashes taken as one.
std::string collapse(const std::string &path) {
    std::string out;
    for (char c : path)
        if (c != '/' || out.empty() || out.back() != '/') out += c;
    return out;
}

std::string processName() {
    char name[256] = "";
    SVC1_Info(25, name, sizeof(name));
    return name;
}

// A time-out setting in seconds (fractions allowed); the default when unset or not a
// positive number of at most an hour.
double seconds(const char *name, double fallback) {
    const char *text = SVC1_GetEnv(name, nullptr);
    if (!text || !*text) return fallback;
    char *end = nullptr;
    double value = strtod(text, &end);
    if (!end || *end != '\0' || !std::isfinite(value) || value <= 0 || value > 3600) {
        TRC1_FUNCTION();
        TRC1(TRC1_ERROR, "%s=%s is not a number of seconds; %g s are used", name, text, fallback);
        return fallback;
    }
    return value;
}

Clock::duration span(double secs) {
    return std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(secs));
}

const char *reason(int status) {
    switch (status) {
    case 100: return "Continue";
    case 200: return "OK";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 411: return "Length Required";
    case 413: return "Payload Too Large";
    case 417: return "Expectation Failed";
    case 431: return "Request Header Fields Too Large";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 503: return "Service Unavailable";
    default: return status < 500 ? "Client Error" : "Server Error";
    }
}

std::string trim(const std::string &text) {
    size_t from = text.find_first_not_of(" \t");
    if (from == std::string::npos) return "";
    size_t to = text.find_last_not_of(" \t");
    return text.substr(from, to - from + 1);
}

int hexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// The path of a request target: without its query, "%XX" decoded, the scheme and host of an
// absolute form left out.
std::string pathOf(std::string target) {
    if (strncasecmp(target.c_str(), "http://", 7) == 0) {
        size_t slash = target.find('/', 7);
        target = slash == std::string::npos ? "/" : target.substr(slash);
    }
    target = target.substr(0, target.find('?'));
    std::string out;
    for (size_t i = 0; i < target.size(); ++i) {
        if (target[i] == '%' && i + 2 < target.size() && hexValue(target[i + 1]) >= 0 &&
            hexValue(target[i + 2]) >= 0) {
            out += static_cast<char>(hexValue(target[i + 1]) * 16 + hexValue(target[i + 2]));
            i += 2;
        } else {
            out += target[i];
        }
    }
    return out;
}

// The sender's address as text; IPv4-mapped IPv6 addresses in their IPv4 form.
std::string addressText(const sockaddr_storage &address) {
    char text[INET6_ADDRSTRLEN] = "";
    if (address.ss_family == AF_INET) {
        inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in &>(address).sin_addr, text, sizeof(text));
    } else if (address.ss_family == AF_INET6) {
        const auto &six = reinterpret_cast<const sockaddr_in6 &>(address);
        if (IN6_IS_ADDR_V4MAPPED(&six.sin6_addr)) inet_ntop(AF_INET, &six.sin6_addr.s6_addr[12], text, sizeof(text));
        else inet_ntop(AF_INET6, &six.sin6_addr, text, sizeof(text));
    }
    return text;
}

// A listening socket on address:port (port 0: a free one); -1 when it cannot be made.
int listenOn(const char *address, int port, bool dualStack) {
    bool six = strchr(address, ':') != nullptr;
    int fd = socket(six ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) return -1;
    int one = 1, zero = 0;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
    sockaddr_storage storage{};
    socklen_t length = 0;
    if (six) {
        setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, dualStack ? &zero : &one, sizeof(int));
        auto &a = reinterpret_cast<sockaddr_in6 &>(storage);
        a.sin6_family = AF_INET6;
        a.sin6_port = htons(static_cast<uint16_t>(port));
        inet_pton(AF_INET6, address, &a.sin6_addr);
        length = sizeof(a);
    } else {
        auto &a = reinterpret_cast<sockaddr_in &>(storage);
        a.sin_family = AF_INET;
        a.sin_port = htons(static_cast<uint16_t>(port));
        inet_pton(AF_INET, address, &a.sin_addr);
        length = sizeof(a);
    }
    if (bind(fd, reinterpret_cast<sockaddr *>(&storage), length) != 0 || listen(fd, SOMAXCONN) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

int portOf(int fd) {
    sockaddr_storage storage{};
    socklen_t length = sizeof(storage);
    if (getsockname(fd, reinterpret_cast<sockaddr *>(&storage), &length) != 0) return 0;
    return storage.ss_family == AF_INET6 ? ntohs(reinterpret_cast<sockaddr_in6 &>(storage).sin6_port)
                                         : ntohs(reinterpret_cast<sockaddr_in &>(storage).sin_port);
}

// A thread that takes no signals (they are the main thread's business).
std::thread quietThread(std::function<void()> body) {
    sigset_t all, previous;
    sigfillset(&all);
    pthread_sigmask(SIG_SETMASK, &all, &previous);
    try {
        std::thread started(std::move(body));
        pthread_sigmask(SIG_SETMASK, &previous, nullptr);
        return started;
    } catch (...) {
        pthread_sigmask(SIG_SETMASK, &previous, nullptr);
        throw;
    }
}

class Port;

// A request read whole, on its way to a worker and back.
struct Job {
    uint64_t connection = 0;
    YHT1_Endpoint *target = nullptr;
    Served served;
    bool keepAlive = true;
    std::string answer;   // the answer's bytes, filled by the worker
};

// One connection as the loop sees it.
struct Connection {
    enum State { Headers, Body, Handling, Writing, Draining };
    uint64_t id = 0;
    int fd = -1;
    std::string remote;
    State state = Headers;
    Clock::time_point deadline;
    std::string in;              // bytes read and not yet taken by a request
    std::string out;             // bytes still to write
    bool closeAfterWrite = false;
    int requests = 0;            // requests begun on this connection
    // The request whose body is being read.
    YHT1_Endpoint *target = nullptr;
    std::string path, type;
    size_t length = 0;
    bool keepAlive = true;
};

class Port {
public:
    static Port &instance() {
        static Port *port = new Port(); // lives to the end of the process
        return *port;
    }

    YHT1_Scope setScope(YHT1_Scope scope) {
        std::lock_guard<std::mutex> guard(mutex_);
        if (!bound_) scope_ = scope;
        return scope_;
    }

    // Binds the port on first use; the port, or 0 when it cannot be bound.
    int bind() {
        std::lock_guard<std::mutex> guard(mutex_);
        if (bound_) return port_;
        bound_ = true;
        int wanted = 0;
        if (const char *text = SVC1_GetEnv("YHT_LISTEN_PORT", nullptr); text && *text) wanted = atoi(text);
        if (wanted < 0 || wanted > 65535) wanted = 0;
        if (scope_ == YHT1_SCOPE_LOOPBACK) {
            int fd = listenOn("127.0.0.1", wanted, false);
            if (fd >= 0) {
                listeners_.push_back(fd);
                port_ = portOf(fd);
                if (int six = listenOn("::1", port_, false); six >= 0) listeners_.push_back(six);
            }
        } else {
            // "::" takes IPv4 senders too (as IPv4-mapped addresses).
            int fd = listenOn("::", wanted, true);
            if (fd < 0) fd = listenOn("0.0.0.0", wanted, false);
            if (fd >= 0) {
                listeners_.push_back(fd);
                port_ = portOf(fd);
            }
        }
        return port_;
    }

    void add(YHT1_Endpoint *endpoint) {
        std::lock_guard<std::mutex> guard(mutex_);
        endpoints_.push_back(endpoint);
    }

    void remove(YHT1_Endpoint *endpoint) {
        std::unique_lock<std::mutex> lock(mutex_);
        endpoints_.erase(std::remove(endpoints_.begin(), endpoints_.end(), endpoint), endpoints_.end());
        // A request being served holds the endpoint: wait until none does.
        idle_.wait(lock, [&] { return busy_ == 0; });
    }

    // Serves the port while the endpoint is not stopped: the first call starts the loop,
    // every call waits for its endpoint to stop.  When the system refuses the loop its
    // thread, the call still waits for its endpoint to stop (the caller's endpoint stays
    // valid until then) and returns YHT1_STC_FAILED; the next call tries again.
    YHT1_Status listen(YHT1_Endpoint *endpoint) {
        std::unique_lock<std::mutex> lock(mutex_);
        if (port_ <= 0) return YHT1_STC_BIND;
        YHT1_Status status = YHT1_STC_OK;
        // A loop being ended is let end first.
        changed_.wait(lock, [&] { return !ending_ || endpoint->stopped; });
        if (!loop_.joinable() && !endpoint->stopped) {
            if (wake_ < 0) wake_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
            headerTime_ = span(seconds("YHT_HEADER_TIMEOUT", kDefaultHeaderSeconds));
            bodyTime_ = span(seconds("YHT_BODY_TIMEOUT", kDefaultBodySeconds));
            stopping_ = false;
            try {
                if (wake_ < 0) throw std::system_error(errno, std::generic_category(), "eventfd");
                loop_ = quietThread([this] { serve(); });
            } catch (const std::system_error &e) {
                TRC1_FUNCTION();
                TRC1(TRC1_ERROR, "port %d is not served: no thread for its loop (%s)", port_, e.what());
                status = YHT1_STC_FAILED;
            }
        }
        changed_.wait(lock, [&] { return endpoint->stopped; });
        return status;
    }

    void stop(YHT1_Endpoint *endpoint) {
        std::thread loop;
        {
            std::lock_guard<std::mutex> guard(mutex_);
            endpoint->stopped = true;
            // The port is served while some endpoint is.
            if (std::all_of(endpoints_.begin(), endpoints_.end(), [](YHT1_Endpoint *e) { return e->stopped; }))
                loop = endLoop();
            changed_.notify_all();
        }
        joined(loop);
    }

    void stopAll() {
        std::thread loop;
        {
            std::lock_guard<std::mutex> guard(mutex_);
            for (YHT1_Endpoint *e : endpoints_) e->stopped = true;
            loop = endLoop();
            changed_.notify_all();
        }
        joined(loop);
    }

private:
    Port() = default;

    // Under mutex_: tells the loop to end and hands over its thread, for joined().
    std::thread endLoop() {
        std::thread loop;
        if (!loop_.joinable()) return loop;
        stopping_ = true;
        ending_ = true;
        wakeLoop();
        loop.swap(loop_);
        return loop;
    }

    void joined(std::thread &loop) {
        if (!loop.joinable()) return;
        loop.join();
        std::lock_guard<std::mutex> guard(mutex_);
        ending_ = false;
        changed_.notify_all();
    }

    void wakeLoop() {
        if (wake_ < 0) return;
        uint64_t one = 1;
        (void)!write(wake_, &one, sizeof(one));
    }

    // ---- workers

    void work() {
        for (;;) {
            std::unique_ptr<Job> job;
            {
                std::unique_lock<std::mutex> lock(jobsMutex_);
                jobsChanged_.wait(lock, [this] { return workersEnd_ || !jobs_.empty(); });
                if (jobs_.empty()) return; // the jobs queued still run
                job = std::move(jobs_.front());
                jobs_.pop_front();
            }
            run(*job);
            {
                std::lock_guard<std::mutex> guard(jobsMutex_);
                done_.push_back(std::move(job));
            }
            wakeLoop();
        }
    }

    // Runs the handler and makes the answer's bytes.
    void run(Job &job) {
        YHT1_Request record{&job.served, job.target->argument};
        job.target->handler(&record);
        {
            std::lock_guard<std::mutex> guard(mutex_);
            --busy_;
            idle_.notify_all();
        }
        Served &served = job.served;
        if (!served.answered) {
            job.answer = head(500, !job.keepAlive, {}, 0);
            return;
        }
        std::string type = "application/xml";
        std::vector<std::string> lines;
        for (const std::string &line : served.headerLines) {
            size_t colon = line.find(':');
            if (colon == std::string::npos) continue;
            std::string name = trim(line.substr(0, colon));
            if (strcasecmp(name.c_str(), "Content-Type") == 0) type = trim(line.substr(colon + 1));
            else if (strcasecmp(name.c_str(), "Content-Length") != 0 && strcasecmp(name.c_str(), "Connection") != 0)
                lines.push_back(name + ": " + trim(line.substr(colon + 1)));
        }
        lines.push_back("Content-Type: " + type);
        job.answer = head(served.status, !job.keepAlive, lines, served.outgoing.size()) + served.outgoing;
    }

    static std::string head(int status, bool closing, const std::vector<std::string> &lines, size_t length) {
        std::string out = "HTTP/1.1 " + std::to_string(status) + " " + reason(status) + "\r\n";
        for (const std::string &line : lines) out += line + "\r\n";
        out += "Content-Length: " + std::to_string(length) + "\r\n";
        if (closing) out += "Connection: close\r\n";
        return out + "\r\n";
    }

    // ---- the loop

    void serve() {
        std::vector<std::thread> workers;
        for (size_t i = 0; i < kWorkers; ++i) {
            try {
                workers.push_back(quietThread([this] { work(); }));
            } catch (const std::system_error &e) {
                TRC1_FUNCTION();
                TRC1(TRC1_ERROR, "%zu of %zu request threads started (%s)", i, kWorkers, e.what());
                break;
            }
        }
        withWorkers_ = !workers.empty();
        loop();
        {
            std::lock_guard<std::mutex> guard(jobsMutex_);
            workersEnd_ = true;
        }
        jobsChanged_.notify_all();
        for (std::thread &t : workers) t.join();
        std::lock_guard<std::mutex> guard(jobsMutex_);
        workersEnd_ = false;
        done_.clear();
        for (auto &[id, c] : connections_) close(c.fd);
        connections_.clear();
    }

    bool stopping() {
        std::lock_guard<std::mutex> guard(mutex_);
        return stopping_;
    }

    void loop() {
        bool acceptFailing = false;
        Clock::time_point acceptAgain{};
        std::vector<pollfd> fds;
        std::vector<uint64_t> ids;
        while (!stopping()) {
            const Clock::time_point now = Clock::now();
            fds.clear();
            ids.clear();
            fds.push_back({wake_, POLLIN, 0});
            ids.push_back(0);
            const bool accepting = (connections_.size() < kMaxConnections || waitingLongest() != connections_.end()) &&
                                   now >= acceptAgain;
            if (accepting)
                for (int fd : listeners_) {
                    fds.push_back({fd, POLLIN, 0});
                    ids.push_back(0);
                }
            Clock::time_point next = now + std::chrono::seconds(60);
            if (!accepting && now < acceptAgain) next = std::min(next, acceptAgain);
            for (auto &[id, c] : connections_) {
                if (c.state == Connection::Handling) continue;
                fds.push_back({c.fd, static_cast<short>(c.state == Connection::Writing ? POLLOUT : POLLIN), 0});
                ids.push_back(id);
                next = std::min(next, c.deadline);
            }
            auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(next - now).count() + 1;
            int ready = poll(fds.data(), fds.size(), static_cast<int>(std::max<long long>(0, wait)));
            if (ready < 0 && errno != EINTR) {
                TRC1_FUNCTION();
                TRC1(TRC1_ERROR, "poll failed with errno=%d", errno);
                std::this_thread::sleep_for(kAcceptBackoff);
                continue;
            }
            if (fds[0].revents) {
                uint64_t count;
                (void)!read(wake_, &count, sizeof(count));
            }
            collectAnswers();
            for (size_t i = 1; i < fds.size(); ++i) {
                if (!fds[i].revents) continue;
                if (ids[i] == 0) {
                    acceptFrom(fds[i].fd, acceptFailing, acceptAgain);
                    continue;
                }
                auto found = connections_.find(ids[i]);
                if (found == connections_.end()) continue;
                if (!step(found->second)) closeConnection(found);
            }
            expire();
        }
        crowdEnded();
    }

    // The connection accepted first among those whose request is still coming (or that wait for
    // their next one); end() when every one has a whole request.
    std::map<uint64_t, Connection>::iterator waitingLongest() {
        for (auto at = connections_.begin(); at != connections_.end(); ++at)
            if (at->second.state == Connection::Headers || at->second.state == Connection::Body ||
                at->second.state == Connection::Draining)
                return at;
        return connections_.end();
    }

    // Traces the count of the connections closed to make room since the first one traced.
    void crowdEnded() {
        if (crowdedUntraced_ > 0) {
            TRC1_FUNCTION();
            TRC1(TRC1_ERROR, "closed %zu more connections to make room for new ones: %zu were open",
                 crowdedUntraced_, kMaxConnections);
        }
        crowded_ = false;
        crowdedUntraced_ = 0;
    }

    void acceptFrom(int listener, bool &failing, Clock::time_point &again) {
        for (;;) {
            auto oldest = connections_.end();
            if (connections_.size() >= kMaxConnections) {
                oldest = waitingLongest();
                if (oldest == connections_.end()) return; // every one has a whole request
            }
            sockaddr_storage address{};
            socklen_t length = sizeof(address);
            int fd = accept4(listener, reinterpret_cast<sockaddr *>(&address), &length, SOCK_NONBLOCK | SOCK_CLOEXEC);
            if (fd < 0) {
                if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
                    // Out of descriptors: wait a little instead of trying again at once.
                    if (!failing) {
                        TRC1_FUNCTION();
                        TRC1(TRC1_ERROR, "Accept failed with errno=%d; new connections wait", errno);
                    }
                    failing = true;
                    again = Clock::now() + kAcceptBackoff;
                }
                return;
            }
            failing = false;
            if (oldest != connections_.end()) {
                // Floods of them: the first is traced, the others counted.
                if (!crowded_) {
                    TRC1_FUNCTION();
                    TRC1(TRC1_ERROR,
                         "connection from %s closed to make room: %zu connections are open, and it waited longest "
                         "for its request",
                         oldest->second.remote.c_str(), kMaxConnections);
                    crowded_ = true;
                } else {
                    ++crowdedUntraced_;
                }
                closeConnection(oldest);
            } else if (crowded_) {
                crowdEnded();
            }
            Connection c;
            c.id = ++lastId_;
            c.fd = fd;
            c.remote = addressText(address);
            c.deadline = Clock::now() + headerTime_;
            connections_.emplace(c.id, std::move(c));
        }
    }

    void closeConnection(std::map<uint64_t, Connection>::iterator at) {
        close(at->second.fd);
        connections_.erase(at);
    }

    // Closes the connections past their deadline.
    void expire() {
        const Clock::time_point now = Clock::now();
        for (auto at = connections_.begin(); at != connections_.end();) {
            Connection &c = at->second;
            if (c.state == Connection::Handling || now < c.deadline) {
                ++at;
                continue;
            }
            if (c.state == Connection::Headers && (!c.in.empty() || c.requests == 0)) {
                TRC1_FUNCTION();
                TRC1(TRC1_DETAIL, "connection from %s closed: no complete request headers within %.3g s",
                     c.remote.c_str(), std::chrono::duration<double>(headerTime_).count());
            } else if (c.state == Connection::Body) {
                TRC1_FUNCTION();
                TRC1(TRC1_DETAIL, "connection from %s closed: request body not complete within %.3g s",
                     c.remote.c_str(), std::chrono::duration<double>(bodyTime_).count());
            }
            close(c.fd);
            at = connections_.erase(at);
        }
    }

    // Reads or writes what the connection is ready for; false when it is to be closed.
    bool step(Connection &c) {
        if (c.state == Connection::Writing) return flush(c);
        char buffer[16384];
        ssize_t n = recv(c.fd, buffer, sizeof(buffer), 0);
        if (n == 0) return false;
        if (n < 0) return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR;
        if (c.state == Connection::Draining) return true;
        c.in.append(buffer, static_cast<size_t>(n));
        return advance(c);
    }

    // Takes what the bytes read complete: headers, then the body.
    bool advance(Connection &c) {
        if (c.state == Connection::Headers) {
            size_t end = c.in.find("\r\n\r\n");
            size_t skip = 4;
            if (size_t bare = c.in.find("\n\n"); bare != std::string::npos && (end == std::string::npos || bare < end)) {
                end = bare;
                skip = 2;
            }
            if (end == std::string::npos) {
                if (c.in.size() > kMaxHeaderBytes) return refuse(c, 431);
                return true;
            }
            if (end > kMaxHeaderBytes) return refuse(c, 431);
            std::string head = c.in.substr(0, end);
            c.in.erase(0, end + skip);
            return headers(c, head);
        }
        if (c.state == Connection::Body && c.in.size() >= c.length) return dispatch(c);
        return true;
    }

    // The request line and headers of a request; false when the connection is to be closed.
    bool headers(Connection &c, const std::string &head) {
        ++c.requests;
        std::vector<std::string> lines;
        size_t start = 0;
        while (start <= head.size()) {
            size_t end = head.find('\n', start);
            std::string line = head.substr(start, end == std::string::npos ? std::string::npos : end - start);
            if (!line.empty() && line.back() == '\r') line.pop_back();
            lines.push_back(line);
            if (end == std::string::npos) break;
            start = end + 1;
        }
        while (!lines.empty() && lines.front().empty()) lines.erase(lines.begin()); // stray line ends
        if (lines.empty()) return refuse(c, 400);
        const std::string &first = lines[0];
        size_t a = first.find(' '), b = first.rfind(' ');
        if (a == std::string::npos || b == a) return refuse(c, 400);
        const std::string method = first.substr(0, a);
        const std::string target = trim(first.substr(a + 1, b - a - 1));
        const std::string version = first.substr(b + 1);
        if (version.rfind("HTTP/1.", 0) != 0 || target.empty()) return refuse(c, 400);
        bool keepAlive = version != "HTTP/1.0";
        std::string length, type, expect, transfer;
        bool hasLength = false;
        for (size_t i = 1; i < lines.size(); ++i) {
            size_t colon = lines[i].find(':');
            if (colon == std::string::npos) return refuse(c, 400);
            const std::string name = trim(lines[i].substr(0, colon));
            const std::string value = trim(lines[i].substr(colon + 1));
            if (strcasecmp(name.c_str(), "Content-Length") == 0) {
                if (hasLength && value != length) return refuse(c, 400);
                length = value;
                hasLength = true;
            } else if (strcasecmp(name.c_str(), "Content-Type") == 0) {
                type = value;
            } else if (strcasecmp(name.c_str(), "Expect") == 0) {
                expect = value;
            } else if (strcasecmp(name.c_str(), "Transfer-Encoding") == 0) {
                transfer = value;
            } else if (strcasecmp(name.c_str(), "Connection") == 0) {
                if (strcasecmp(value.c_str(), "close") == 0) keepAlive = false;
                else if (strcasecmp(value.c_str(), "keep-alive") == 0) keepAlive = true;
            }
        }
        if (method != "POST") return refuse(c, 405);
        const std::string path = collapse(pathOf(target));
        if (!find(path)) return refuse(c, 404);
        if (!transfer.empty()) return refuse(c, 501);
        if (!hasLength) return refuse(c, 411);
        if (length.empty() || length.find_first_not_of("0123456789") != std::string::npos || length.size() > 12)
            return refuse(c, 400);
        const unsigned long long announced = strtoull(length.c_str(), nullptr, 10);
        if (announced > YHT1_MAX_REQUEST) return refuse(c, 413);
        if (!expect.empty()) {
            if (strcasecmp(expect.c_str(), "100-continue") != 0) return refuse(c, 417);
            if (version != "HTTP/1.0" && c.in.size() < announced) {
                static const char kContinue[] = "HTTP/1.1 100 Continue\r\n\r\n";
                if (send(c.fd, kContinue, sizeof(kContinue) - 1, MSG_NOSIGNAL) != sizeof(kContinue) - 1) return false;
            }
        }
        if (c.requests >= kMaxRequestsPerConnection) keepAlive = false;
        c.path = path;
        c.type = type;
        c.length = static_cast<size_t>(announced);
        c.keepAlive = keepAlive;
        c.state = Connection::Body;
        c.deadline = Clock::now() + bodyTime_;
        return advance(c);
    }

    // Whether an endpoint serves the path.
    bool find(const std::string &path) {
        std::lock_guard<std::mutex> guard(mutex_);
        return std::any_of(endpoints_.begin(), endpoints_.end(),
                           [&](YHT1_Endpoint *e) { return !e->stopped && e->path == path; });
    }

    // Answers with an error status and closes the connection once the sender has stopped
    // sending (or at the body deadline), so that the answer is not lost to a reset.
    bool refuse(Connection &c, int status) {
        std::vector<std::string> lines;
        if (status == 405) lines.push_back("Allow: POST");
        c.out = head(status, true, lines, 0);
        c.in.clear();
        c.closeAfterWrite = true;
        c.state = Connection::Writing;
        c.deadline = Clock::now() + span(kWriteSeconds);
        return flush(c);
    }

    // A request whose body is complete goes to a worker.
    bool dispatch(Connection &c) {
        auto job = std::make_unique<Job>();
        job->connection = c.id;
        {
            std::lock_guard<std::mutex> guard(mutex_);
            for (YHT1_Endpoint *e : endpoints_)
                if (!e->stopped && e->path == c.path) {
                    job->target = e; // the endpoint created first serves a shared path
                    break;
                }
            if (job->target) ++busy_;
        }
        if (!job->target) return refuse(c, 404);
        job->served.incoming = c.in.substr(0, c.length);
        c.in.erase(0, c.length);
        job->served.incomingType = c.type;
        job->served.remote = c.remote;
        job->keepAlive = c.keepAlive;
        c.state = Connection::Handling;
        if (!withWorkers_) {
            run(*job);
            answer(c, *job);
            return flush(c);
        }
        {
            std::lock_guard<std::mutex> guard(jobsMutex_);
            jobs_.push_back(std::move(job));
        }
        jobsChanged_.notify_one();
        return true;
    }

    void collectAnswers() {
        std::deque<std::unique_ptr<Job>> done;
        {
            std::lock_guard<std::mutex> guard(jobsMutex_);
            done.swap(done_);
        }
        for (std::unique_ptr<Job> &job : done) {
            auto found = connections_.find(job->connection);
            if (found == connections_.end()) continue;
            answer(found->second, *job);
            if (found->second.state == Connection::Writing && !flush(found->second)) closeConnection(found);
        }
    }

    void answer(Connection &c, Job &job) {
        c.out = std::move(job.answer);
        c.closeAfterWrite = !job.keepAlive;
        c.state = Connection::Writing;
        c.deadline = Clock::now() + span(kWriteSeconds);
    }

    // Writes what the socket takes; false when the connection is to be closed.
    bool flush(Connection &c) {
        while (!c.out.empty()) {
            ssize_t n = send(c.fd, c.out.data(), c.out.size(), MSG_NOSIGNAL);
            if (n < 0) return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR;
            c.out.erase(0, static_cast<size_t>(n));
        }
        if (c.closeAfterWrite) {
            // The sender may still be sending: read and drop until it ends (or the deadline).
            shutdown(c.fd, SHUT_WR);
            c.state = Connection::Draining;
            c.deadline = Clock::now() + bodyTime_;
            return true;
        }
        c.state = Connection::Headers;
        c.deadline = Clock::now() + headerTime_;
        return c.in.empty() ? true : advance(c);
    }

    std::mutex mutex_;
    std::condition_variable changed_, idle_;
    YHT1_Scope scope_ = YHT1_SCOPE_LOOPBACK;
    bool bound_ = false, stopping_ = false, ending_ = false;
    std::thread loop_;
    int port_ = 0;
    int busy_ = 0;
    int wake_ = -1;
    std::vector<int> listeners_;
    std::vector<YHT1_Endpoint *> endpoints_;

    // The loop's own (set before it starts, read by it alone).
    Clock::duration headerTime_{}, bodyTime_{};
    bool withWorkers_ = false;
    std::map<uint64_t, Connection> connections_;
    uint64_t lastId_ = 0;
    bool crowded_ = false;       // connections are closed to make room
    size_t crowdedUntraced_ = 0; // and so many since the one traced

    std::mutex jobsMutex_;
    std::condition_variable jobsChanged_;
    std::deque<std::unique_ptr<Job>> jobs_, done_;
    bool workersEnd_ = false;
};

} // namespace

YHT1_Scope YHT1_SetListenScope(YHT1_Scope scope) { return Port::instance().setScope(scope); }

YHT1_Status YHT1_New(YHT1_Endpoint **endpoint, const char *service, YHT1_Handler handler, void *argument, int, int) {
    if (!endpoint || !service || !*service || !handler) return YHT1_STC_BAD_ARGUMENT;
    if (Port::instance().bind() <= 0) return YHT1_STC_BIND;
    auto *made = new YHT1_Endpoint();
    made->path = collapse("/" + processName() + "/" + service);
    made->handler = handler;
    made->argument = argument;
    Port::instance().add(made);
    *endpoint = made;
    return YHT1_STC_OK;
}

YHT1_Status YHT1_Listen(YHT1_Endpoint *endpoint, int) {
    if (!endpoint) return YHT1_STC_BAD_ARGUMENT;
    return Port::instance().listen(endpoint);
}

YHT1_Status YHT1_Stop(YHT1_Endpoint *endpoint) {
    if (!endpoint) return YHT1_STC_BAD_ARGUMENT;
    Port::instance().stop(endpoint);
    return YHT1_STC_OK;
}

void YHT1_StopAll() { Port::instance().stopAll(); }

YHT1_Status YHT1_Delete(YHT1_Endpoint *endpoint) {
    if (!endpoint) return YHT1_STC_BAD_ARGUMENT;
    Port::instance().remove(endpoint);
    delete endpoint;
    return YHT1_STC_OK;
}

YHT1_Status YHT1_Response(YHT1_Entity *entity, int status, int headerCount, const YHT1_Header *headers) {
    auto *served = dynamic_cast<Served *>(entity);
    if (!served || headerCount < 0 || (headerCount && !headers)) return YHT1_STC_BAD_ARGUMENT;
    served->status = status == 0 ? 200 : (status >= 400 && status < 600 ? status : 500);
    served->answered = true;
    for (int i = 0; i < headerCount; ++i) {
        const char *name = headers[i].code == YHT1_HDR_CACHE_CONTROL   ? "Cache-Control"
                           : headers[i].code == YHT1_HDR_CONTENT_TYPE ? "Content-Type"
                                                                       : nullptr;
        if (!name || headers[i].length < 0) continue;
        std::string value(headers[i].value ? headers[i].value : "", static_cast<size_t>(headers[i].length));
        size_t start = 0;
        bool first = true;
        while (true) {
            size_t end = value.find('\n', start);
            std::string piece = value.substr(start, end == std::string::npos ? std::string::npos : end - start);
            if (!piece.empty() && piece.back() == '\r') piece.pop_back();
            if (first) served->headerLines.push_back(std::string(name) + ": " + piece);
            else if (!piece.empty()) served->headerLines.push_back(piece);
            first = false;
            if (end == std::string::npos) break;
            start = end + 1;
        }
    }
    return YHT1_STC_OK;
}

const char *YHT1_RemoteAddress(YHT1_Entity *entity) {
    auto *served = dynamic_cast<Served *>(entity);
    return served ? served->remote.c_str() : "";
}

YHT1_Status YHT1_QueryImplementation(int size, void *record) {
    if (size < static_cast<int>(sizeof(YHT1_Implementation)) || !record) return YHT1_STC_BAD_ARGUMENT;
    int port = Port::instance().bind();
    if (port <= 0) return YHT1_STC_BIND;
    auto *implementation = static_cast<YHT1_Implementation *>(record);
    memset(implementation, 0, sizeof(*implementation));
    snprintf(implementation->name, sizeof(implementation->name), "libyht");
    implementation->port = static_cast<uint32_t>(port);
    return YHT1_STC_OK;
}
