#include "agf_modules.h"
#include "agf_framework.h"

#include "agf_address.h"
#include "agf_protocol.h"
#include "agf_requests.h"
#include "agf_subnodes.h"
#include "agf_tables.h"
#include "agf_text.h"
#include "agf_verbs.h"
#include "ywn.h"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <dlfcn.h>
#include <fcntl.h>
#include <list>
#include <optional>
#include <poll.h>
#include <pthread.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

namespace agf {

namespace {

using Clock = std::chrono::steady_clock;

constexpr size_t kMaxCalls = 10000;        // calls kept in the record
// Requests served at once, each on a thread of its own from the moment its request line is
// whole; a whole request past them is refused.
constexpr size_t kMaxServed = 64;
// Connections whose request line is still coming, read by the loop; when a new one comes past
// them, the one waiting longest is closed.  Each holds at most a line (64 KiB).
constexpr size_t kMaxWaiting = 256;
// Connections taken from the listener per round of the loop: the lines of those open are read
// between, so that a flood of connects does not starve them.
constexpr size_t kAcceptBurst = 16;
// What is read away from a connection closed unserved, at most.
constexpr size_t kMaxDrain = 256 * 1024;
constexpr size_t kOriginNodeLength = 32;

// A whole number setting from low to high; unset gives fallback, anything else fallback and
// an error trace that names it.
size_t numberSetting(const char *name, size_t fallback, size_t low, size_t high) {
    TRC1_FUNCTION();
    const char *value = SVC1_GetEnv(name, nullptr);
    if (!value || !*value) return fallback;
    size_t n = 0;
    const char *end = value + std::strlen(value);
    auto [at, ec] = std::from_chars(value, end, n);
    if (ec == std::errc() && at == end && n >= low && n <= high) return n;
    TRC1(TRC1_ERROR, "%s '%s' is not a whole number from %zu to %zu: %zu is used", name, value, low, high,
         fallback);
    return fallback;
}


// Things that come in floods (connections refused, closed unserved): the first of a while is
// traced by the caller, the others counted and traced as one line once the while is over.
class FloodCount {
public:
    static constexpr auto kWhile = std::chrono::seconds(10);
    // The count's line: "<verb> N more control connections in S seconds: <why>".
    FloodCount(const char *verb, const char *why) : verb_(verb), why_(why) {}
    // Counts one: true when it is the one to trace.
    bool first() {
        const auto now = Clock::now();
        flushIfDue(now);
        if (!counting_) {
            counting_ = true;
            since_ = now;
            return true;
        }
        ++untraced_;
        return false;
    }
    // When the count is to be traced, for the loop's wait.
    std::optional<Clock::time_point> due() const {
        if (untraced_ == 0) return std::nullopt;
        return since_ + kWhile;
    }
    void flushIfDue(Clock::time_point now) {
        if (counting_ && now - since_ >= kWhile) flush();
    }
    // Traces the count of those not traced, and starts afresh.
    void flush() {
        if (untraced_ > 0) {
            TRC1_FUNCTION();
            TRC1(TRC1_ERROR, "%s %zu more control connections in %lld seconds: %s", verb_, untraced_,
                 static_cast<long long>(std::chrono::duration_cast<std::chrono::seconds>(Clock::now() - since_).count()),
                 why_);
        }
        untraced_ = 0;
        counting_ = false;
    }

private:
    const char *verb_;
    const char *why_;
    bool counting_ = false;
    size_t untraced_ = 0;
    Clock::time_point since_;
};

// A control connection whose request line is still coming.  The loop reads it without
// blocking; the whole line is due by its deadline, AGF_CLIENT_TIMEOUT from the connect.
struct Waiting {
    int fd = -1;
    std::string client;  // as traces name it
    std::string refusal; // not empty: the answer whatever it asks
    std::string bytes;   // read so far
    Clock::time_point deadline;
};

enum class LineRead { More, Line, TooLong, End, Failed };

// Reads what the connection has now: Line leaves the request line (without its newline and a
// CR before it) in bytes.
LineRead readWaiting(Waiting &w) {
    char chunk[4096];
    for (;;) {
        ssize_t n = recv(w.fd, chunk, sizeof chunk, MSG_DONTWAIT);
        if (n > 0) {
            const size_t before = w.bytes.size();
            w.bytes.append(chunk, static_cast<size_t>(n));
            const size_t nl = w.bytes.find('\n', before);
            if (nl != std::string::npos) {
                if (nl > kMaxRequestLine) return LineRead::TooLong;
                w.bytes.resize(nl);
                if (!w.bytes.empty() && w.bytes.back() == '\r') w.bytes.pop_back();
                return LineRead::Line;
            }
            if (w.bytes.size() > kMaxRequestLine) return LineRead::TooLong;
            continue;
        }
        if (n == 0) return LineRead::End;
        if (errno == EINTR) continue;
        return errno == EAGAIN || errno == EWOULDBLOCK ? LineRead::More : LineRead::Failed;
    }
}

// Answers a connection the loop does not hand on, and closes it.  One short line into a socket
// the agent never wrote to: it does not wait.  What the peer sent is read away first (a bounded
// amount), so that over TCP the close does not reset the connection before the answer is read.
void answerAndClose(int fd, const std::string &text) {
    if (!text.empty()) sendWithin(fd, text, Clock::now());
    char discard[4096];
    size_t drained = 0;
    ssize_t n;
    while (drained < kMaxDrain && (n = recv(fd, discard, sizeof discard, MSG_DONTWAIT)) > 0)
        drained += static_cast<size_t>(n);
    close(fd);
}

std::string shortHostName() {
    const char *host = SVC1_GetEnv("ZVAFX_HOSTNAME", nullptr);
    if (host && *host) return host;
    char buf[256] = {};
    if (gethostname(buf, sizeof buf - 1) != 0) return "localhost";
    std::string name(buf);
    return name.substr(0, name.find('.'));
}

} // namespace

std::thread startThread(const char *name, std::function<void()> body) {
    sigset_t blocked, previous;
    sigemptyset(&blocked);
    for (int s : {SIGHUP, SIGINT, SIGPIPE, SIGTERM}) sigaddset(&blocked, s);
    pthread_sigmask(SIG_BLOCK, &blocked, &previous);
    std::string threadName = std::string(name).substr(0, 15);
    std::thread t;
    try {
        t = std::thread([threadName, body = std::move(body)] {
            pthread_setname_np(pthread_self(), threadName.c_str());
            body();
        });
    } catch (...) {
        pthread_sigmask(SIG_SETMASK, &previous, nullptr);
        throw;
    }
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    return t;
}

Framework &Framework::instance() {
    static Framework &framework = *new Framework(); // outlives the agent's static destructors
    return framework;
}

// ---- what the agent set ----------------------------------------------------------------

const char *Framework::intern(const std::string &text) { return texts_.insert(text).first->c_str(); }

void Framework::record(const std::string &call) {
    if (calls_.size() < kMaxCalls) calls_.push_back(intern(call));
}

void Framework::refreshOriginNode() {
    std::string node;
    const char *instance = SVC1_GetEnv("ZVAFX_SUBSYSTEM_ID", nullptr);
    if (instance && *instance) node = std::string(instance) + ":";
    node += shortHostName();
    if (!nodeType_.empty()) node += ":" + nodeType_;
    originNode_.store(intern(node.substr(0, kOriginNodeLength)));
}

int Framework::setVersionUsingProduct(const char *product, char *buf, int size) {
    std::lock_guard<std::mutex> g(mutex_);
    record("AFX_SetVersionUsingProduct(" + show(product) + "," + std::to_string(size) + ")");
    if (!usableText(product) || !buf || size <= 0) return AFX_BAD_ARGUMENT;
    product_ = product;
    size_t room = static_cast<size_t>(size) - 1;
    size_t n = std::min(room, std::strlen(kFrameworkVersion));
    std::memcpy(buf, kFrameworkVersion, n);
    buf[n] = '\0';
    return n == std::strlen(kFrameworkVersion) ? AFX_OK : AFX_BAD_ARGUMENT;
}

int Framework::setNodeType(const char *nodeType) {
    std::lock_guard<std::mutex> g(mutex_);
    record("AFX_SetNodeType(" + show(nodeType) + ")");
    if (!usableText(nodeType)) return AFX_BAD_ARGUMENT;
    nodeType_ = nodeType;
    refreshOriginNode();
    return AFX_OK;
}

int Framework::setAffinity(const char *affinity) {
    std::lock_guard<std::mutex> g(mutex_);
    record("AFX_SetAffinity(" + show(affinity) + ")");
    if (!usableText(affinity)) return AFX_BAD_ARGUMENT;
    affinities_.push_back(intern(affinity));
    return AFX_OK;
}

int Framework::setAffinityVersion(int version) {
    std::lock_guard<std::mutex> g(mutex_);
    record("AFX_SetAffinityVersion(" + std::to_string(version) + ")");
    affinityVersion_ = version;
    return AFX_OK;
}

int Framework::registerAgentLoader(AFX_AgentLoader loader) {
    std::lock_guard<std::mutex> g(mutex_);
    record(loader ? "AFX_RegisterAgentLoader" : "AFX_RegisterAgentLoader(null)");
    if (!loader) return AFX_BAD_ARGUMENT;
    loader_ = loader;
    return AFX_OK;
}

int Framework::registerCommandCallback(const char *name, AFX_CommandCallback callback) {
    std::lock_guard<std::mutex> g(mutex_);
    record("AFX_RegisterCommandCallback(" + show(name) + ")");
    if (!usableText(name) || !*name || !callback) return AFX_BAD_ARGUMENT;
    callbacks_[name] = callback;
    return AFX_OK;
}

int Framework::registerStopCallback(AFX_StopCallback callback) {
    std::lock_guard<std::mutex> g(mutex_);
    record(callback ? "AFX_RegisterStopCallback" : "AFX_RegisterStopCallback(null)");
    stopCallback_ = callback;
    return AFX_OK;
}

int Framework::shutdown(int code) {
    TRC1_FUNCTION();
    {
        std::lock_guard<std::mutex> g(mutex_);
        record("AFX_Shutdown(" + std::to_string(code) + ")");
    }
    TRC1(TRC1_STATE, "the agent asks to stop (code %d)", code);
    requestStop();
    return AFX_OK;
}

const char *Framework::productName() {
    std::lock_guard<std::mutex> g(mutex_);
    return intern(!product_.empty() ? product_ : nodeType_);
}

const char *Framework::originNode() {
    const char *node = originNode_.load();
    if (node) return node;
    std::lock_guard<std::mutex> g(mutex_);
    if (!originNode_.load()) refreshOriginNode();
    return originNode_.load();
}

const char *Framework::nodeType() {
    std::lock_guard<std::mutex> g(mutex_);
    return intern(nodeType_);
}

int Framework::affinityCount() {
    std::lock_guard<std::mutex> g(mutex_);
    return static_cast<int>(affinities_.size());
}

const char *Framework::affinity(int index) {
    std::lock_guard<std::mutex> g(mutex_);
    if (index < 0 || static_cast<size_t>(index) >= affinities_.size()) return nullptr;
    return affinities_[static_cast<size_t>(index)];
}

int Framework::affinityVersion() {
    std::lock_guard<std::mutex> g(mutex_);
    return affinityVersion_;
}

AFX_CommandCallback Framework::commandCallback(const char *name) {
    std::lock_guard<std::mutex> g(mutex_);
    if (name) {
        auto it = callbacks_.find(name);
        if (it != callbacks_.end()) return it->second;
    }
    auto any = callbacks_.find("*");
    return any != callbacks_.end() ? any->second : nullptr;
}

int Framework::callCount() {
    std::lock_guard<std::mutex> g(mutex_);
    return static_cast<int>(calls_.size());
}

const char *Framework::call(int index) {
    std::lock_guard<std::mutex> g(mutex_);
    if (index < 0 || static_cast<size_t>(index) >= calls_.size()) return nullptr;
    return calls_[static_cast<size_t>(index)];
}

void Framework::recordCall(const std::string &call) {
    std::lock_guard<std::mutex> g(mutex_);
    record(call);
}

std::vector<std::string> Framework::statusLines() {
    size_t tables = RemoteManager::instance().tables().size();
    std::string hub = hubRegistrationLine();
    const char *origin = originNode();
    std::lock_guard<std::mutex> g(mutex_);
    std::string affinities;
    for (const char *a : affinities_) affinities += (affinities.empty() ? "" : " ") + std::string(a);
    const char *state = state_ == RunState::Serving ? "serving" : "stopping";
    return {
        std::string("state\t") + state,
        "pid\t" + std::to_string(getpid()),
        "address\t" + address_,
        "node type\t" + nodeType_,
        "product\t" + (!product_.empty() ? product_ : nodeType_),
        "origin node\t" + std::string(origin),
        "affinities\t" + affinities,
        "affinity version\t" + std::to_string(affinityVersion_),
        "loader\t" + (loaderCalled_ ? "called, result " + std::to_string(loaderResult_)
                                    : std::string("not called")),
        "tables\t" + std::to_string(tables),
        hub,
    };
}

// ---- the main loop -------------------------------------------------------------------------

bool Framework::enterAgent() {
    std::unique_lock<std::mutex> g(mutex_);
    // A request that comes while the loader still links and starts the agent's groups waits
    // for the loader's end: before it, a table may be registered whose group is not started,
    // and the take action status group may not be linked yet.
    stateChanged_.wait(g, [this] {
        return loaderDone_ || agentClosed_ || state_ != RunState::Serving || stopping_.load();
    });
    if (agentClosed_ || state_ != RunState::Serving || stopping_.load()) return false;
    ++agentCalls_;
    return true;
}

void Framework::leaveAgent() {
    std::lock_guard<std::mutex> g(mutex_);
    if (--agentCalls_ == 0) stateChanged_.notify_all();
}

ClientLimits Framework::clientLimits() const {
    ClientLimits limits;
    limits.rows = maxRows_.load();
    limits.bytes = maxBytes_.load();
    limits.timeoutSeconds = clientTimeout_.load();
    return limits;
}

void Framework::addSink(RowSink *sink) {
    std::lock_guard<std::mutex> g(sinksMutex_);
    sinks_.insert(sink);
}

void Framework::removeSink(RowSink *sink) {
    std::lock_guard<std::mutex> g(sinksMutex_);
    sinks_.erase(sink);
}

void Framework::closeAgentCalls() {
    TRC1_FUNCTION();
    std::unique_lock<std::mutex> g(mutex_);
    agentClosed_ = true;
    if (agentCalls_ > 0) TRC1(TRC1_STATE, "waiting for %d control requests to end", agentCalls_);
    stateChanged_.wait(g, [this] { return agentCalls_ == 0; });
}

void Framework::signalStopLocked() {
    stopping_.store(true);
    shutdownBegun_.store(true);
    stateChanged_.notify_all(); // requests waiting for the loader give up
    {
        std::lock_guard<std::mutex> g(sinksMutex_);
        for (RowSink *sink : sinks_) sink->wake();
    }
    if (stopWrite_ < 0) {
        stopPending_ = true;
        return;
    }
    char byte = 1;
    // A full pipe is already readable: nothing more to do.
    [[maybe_unused]] ssize_t n = write(stopWrite_, &byte, 1);
}

void Framework::requestStop() {
    std::lock_guard<std::mutex> g(mutex_);
    if (state_ == RunState::Idle) return;
    signalStopLocked();
}

void Framework::waitUntilStopped() {
    std::unique_lock<std::mutex> g(mutex_);
    stateChanged_.wait(g, [this] { return state_ == RunState::Stopped || state_ == RunState::Idle; });
}

void Framework::callLoader() {
    TRC1_FUNCTION();
    AFX_AgentLoader loader;
    {
        std::lock_guard<std::mutex> g(mutex_);
        loader = loader_;
    }
    if (!loader) {
        TRC1(TRC1_ERROR, "no agent loader is registered");
        std::lock_guard<std::mutex> g(mutex_);
        loaderDone_ = true;
        stateChanged_.notify_all();
        return;
    }
    int result = loader();
    TRC1(TRC1_STATE, "the agent loader returned %d", result);
    agf::startExtensionModules();
    std::lock_guard<std::mutex> g(mutex_);
    loaderCalled_ = true;
    loaderResult_ = result;
    loaderDone_ = true;
    stateChanged_.notify_all();
}

void Framework::callTerminate() {
    TRC1_FUNCTION();
    // The agent executable exports its global functions by name.
    void *symbol = dlsym(RTLD_DEFAULT, "ZvTerminate");
    if (!symbol) {
        TRC1(TRC1_STATE, "the agent has no ZvTerminate");
        return;
    }
    TRC1(TRC1_STATE, "calling ZvTerminate");
    reinterpret_cast<void (*)()>(symbol)();
}

void Framework::serveRequest(int fd, const std::string &line, const std::string &client) {
    TRC1_FUNCTION();
    const ClientLimits limits = clientLimits();
    Session session(fd, *this, client, limits.timeoutSeconds);
    std::string error;
    std::vector<std::string> words;
    if (decodeRequest(line, words, error)) {
        try {
            dispatchRequest(session, words);
        } catch (const std::exception &e) {
            TRC1(TRC1_ERROR, "control request failed: %s", e.what());
            session.send(replyLine("ERROR", std::string("internal error: ") + e.what()));
        }
    } else {
        session.send(replyLine("ERROR", error));
    }
    close(fd);
}

void Framework::connectionEnded() {
    std::lock_guard<std::mutex> g(connectionsMutex_);
    --openConnections_;
    connectionsChanged_.notify_all(); // under the lock: the waiter may return at once
}

void Framework::waitForConnections() {
    std::unique_lock<std::mutex> g(connectionsMutex_);
    connectionsChanged_.wait(g, [this] { return openConnections_ == 0; });
}

// One loop takes the connections and reads their request lines without blocking, each whole
// within AGF_CLIENT_TIMEOUT of its connect; only a connection whose line is whole takes a thread
// of the 64 served at once.  Clients that trickle their lines, or send nothing, hold a socket and
// their bytes each, never a thread, and never longer than the deadline: the requests beside them
// are served.
void Framework::serveConnections(ControlListener &listener, int stopFd) {
    TRC1_FUNCTION();
    const auto timeout = std::chrono::seconds(clientLimits().timeoutSeconds);
    const std::string late = "no whole request line within " + std::to_string(timeout.count()) +
                             " seconds (AGF_CLIENT_TIMEOUT)";
    FloodCount refusals("refused", "too many were open");
    FloodCount crowded("closed", "too many waited for their request line");
    FloodCount lateLines("closed", late.c_str());
    FloodCount acceptFailures("could not accept", "accept failed");
    std::list<Waiting> waiting; // in the order of their connects: the first waited longest
    std::vector<pollfd> fds;
    std::vector<std::list<Waiting>::iterator> polled;
    Clock::time_point acceptAgain{};

    // A whole request line: a thread serves it, or the refusal is the answer.
    auto hand = [&](Waiting &w) {
        if (!w.refusal.empty()) {
            // Answered only after the request arrived, so that the reply is not lost to a reset.
            answerAndClose(w.fd, replyLine("ERROR", w.refusal));
            return;
        }
        size_t served;
        {
            std::lock_guard<std::mutex> g(connectionsMutex_);
            served = openConnections_;
            if (served < kMaxServed) ++openConnections_;
        }
        if (served >= kMaxServed) {
            // Refusals come in floods: the first of a while is traced, the others counted.
            if (refusals.first()) TRC1(TRC1_ERROR, "refused a control connection: %zu are open", served);
            answerAndClose(w.fd, replyLine("ERROR", "too many control connections"));
            return;
        }
        refusals.flush();
        try {
            startThread("agf-conn", [this, fd = w.fd, line = std::move(w.bytes), client = std::move(w.client)] {
                serveRequest(fd, line, client);
                connectionEnded();
            }).detach();
        } catch (const std::exception &e) {
            TRC1(TRC1_ERROR, "cannot start a connection thread: %s", e.what());
            connectionEnded();
            answerAndClose(w.fd, replyLine("ERROR", "the agent cannot serve more connections now"));
        }
    };

    for (;;) {
        auto now = Clock::now();
        const bool accepting = now >= acceptAgain;
        fds.clear();
        polled.clear();
        fds.push_back({stopFd, POLLIN, 0});
        fds.push_back({accepting ? listener.fd() : -1, POLLIN, 0});
        for (auto it = waiting.begin(); it != waiting.end(); ++it) {
            fds.push_back({it->fd, POLLIN, 0});
            polled.push_back(it);
        }
        std::optional<Clock::time_point> next;
        auto sooner = [&next](std::optional<Clock::time_point> t) {
            if (t && (!next || *t < *next)) next = t;
        };
        if (!waiting.empty()) sooner(waiting.front().deadline); // the first connected, the first due
        if (!accepting) sooner(acceptAgain);
        for (FloodCount *count : {&refusals, &crowded, &lateLines, &acceptFailures}) sooner(count->due());
        int wait = -1;
        if (next) {
            const auto ms = std::chrono::ceil<std::chrono::milliseconds>(*next - now).count();
            wait = static_cast<int>(std::clamp<long long>(ms, 0, 60000));
        }
        int rc = poll(fds.data(), fds.size(), wait);
        if (rc < 0) {
            if (errno == EINTR) continue;
            TRC1(TRC1_ERROR, "poll failed: %s", std::strerror(errno));
            break;
        }
        if (fds[0].revents) break;

        // The lines that came, before more connections are taken.
        for (size_t i = 2; i < fds.size(); ++i) {
            if (!fds[i].revents) continue;
            auto it = polled[i - 2];
            Waiting &w = *it;
            switch (readWaiting(w)) {
            case LineRead::More:
                continue;
            case LineRead::Line:
                hand(w);
                break;
            case LineRead::TooLong:
                answerAndClose(w.fd, replyLine("ERROR", "request line longer than " + std::to_string(kMaxRequestLine) +
                                                            " bytes"));
                break;
            case LineRead::End:
                answerAndClose(w.fd, replyLine("ERROR", "request not ended by a newline"));
                break;
            case LineRead::Failed:
                close(w.fd);
                break;
            }
            waiting.erase(it);
        }

        // Lines not whole by their deadline.
        now = Clock::now();
        while (!waiting.empty() && waiting.front().deadline <= now) {
            Waiting &w = waiting.front();
            if (lateLines.first())
                TRC1(TRC1_ERROR, "control client %s sent %s", w.client.c_str(), late.c_str());
            answerAndClose(w.fd, replyLine("ERROR", late));
            waiting.pop_front();
        }

        if (accepting && (fds[1].revents & POLLIN)) {
            for (size_t n = 0; n < kAcceptBurst; ++n) {
                int fd = listener.accept();
                if (fd < 0) {
                    if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR && errno != ECONNABORTED) {
                        if (acceptFailures.first()) TRC1(TRC1_ERROR, "accept failed: %s", std::strerror(errno));
                        acceptAgain = Clock::now() + std::chrono::milliseconds(100); // out of descriptors: let some end
                    }
                    break;
                }
                if (waiting.size() >= kMaxWaiting) {
                    Waiting &oldest = waiting.front();
                    if (crowded.first())
                        TRC1(TRC1_ERROR,
                             "closed the control connection of %s: %zu connections wait for their request line, "
                             "and the one waiting longest goes to make room",
                             oldest.client.c_str(), waiting.size());
                    answerAndClose(oldest.fd, replyLine("ERROR", "too many control connections wait for their "
                                                                 "request line: this one waited longest"));
                    waiting.pop_front();
                }
                Waiting w;
                w.fd = fd;
                w.client = describePeer(fd);
                std::string why;
                if (!listener.peerAllowed(fd, why)) {
                    TRC1(TRC1_ERROR, "%s", why.c_str());
                    w.refusal = "connection refused: not the agent's user";
                }
                w.deadline = Clock::now() + timeout;
                waiting.push_back(std::move(w));
            }
        }
        now = Clock::now();
        for (FloodCount *count : {&refusals, &crowded, &lateLines, &acceptFailures}) count->flushIfDue(now);
    }

    for (Waiting &w : waiting) answerAndClose(w.fd, replyLine("ERROR", "the agent is stopping"));
    for (FloodCount *count : {&refusals, &crowded, &lateLines, &acceptFailures}) count->flush();
}

int Framework::run() {
    TRC1_SCOPE();
    {
        std::lock_guard<std::mutex> g(mutex_);
        if (state_ != RunState::Idle) {
            fprintf(stderr, "agfmain: the framework's main loop is already running\n");
            return 1;
        }
        state_ = RunState::Starting;
        stopPending_ = false;
        stopping_.store(false);
        agentClosed_ = false;
        loaderCalled_ = false;
        loaderDone_ = false;
        loaderResult_ = 0;
    }
    auto fail = [this](const std::string &message) {
        TRC1(TRC1_ERROR, "%s", message.c_str());
        fprintf(stderr, "agfmain: %s\n", message.c_str());
        std::lock_guard<std::mutex> g(mutex_);
        state_ = RunState::Idle;
        stopPending_ = false;
        stopping_.store(false);
        stateChanged_.notify_all();
        return 1;
    };

    maxRows_.store(numberSetting("AGF_REQUEST_MAX_ROWS", ClientLimits::kDefaultRows, 1, SIZE_MAX));
    maxBytes_.store(numberSetting("AGF_REQUEST_MAX_BYTES", ClientLimits::kDefaultBytes, 65536, SIZE_MAX));
    clientTimeout_.store(static_cast<int>(
        numberSetting("AGF_CLIENT_TIMEOUT", ClientLimits::kDefaultTimeoutSeconds, 1, 3600)));

    std::string error;
    const char *instance = SVC1_GetEnv("ZVAFX_SUBSYSTEM_ID", nullptr);
    std::optional<ControlAddress> address = resolveControlAddress(
        SVC1_GetEnv("AGF_CONTROL", nullptr), instance ? instance : "", error);
    if (!address) return fail(error);
    std::unique_ptr<ControlListener> listener = ControlListener::open(*address, error);
    if (!listener) return fail(error);
    int stopPipe[2];
    if (pipe2(stopPipe, O_CLOEXEC | O_NONBLOCK) != 0)
        return fail(std::string("cannot create a pipe: ") + std::strerror(errno));
    {
        std::lock_guard<std::mutex> g(mutex_);
        stopRead_ = stopPipe[0];
        stopWrite_ = stopPipe[1];
        address_ = address->text();
        state_ = RunState::Serving;
        refreshOriginNode();
        if (stopPending_) signalStopLocked();
    }
    TRC1(TRC1_STATE, "serving control connections at %s", address->text().c_str());

    agf::loadExtensionModules();
    std::thread loaderThread;
    try {
        loaderThread = startThread("agf-loader", [this] { callLoader(); });
    } catch (const std::exception &e) {
        TRC1(TRC1_ERROR, "cannot start the loader thread: %s", e.what());
        requestStop();
    }

    serveConnections(*listener, stopPipe[0]);

    TRC1(TRC1_STATE, "stopping");
    AFX_StopCallback stopCallback;
    {
        std::lock_guard<std::mutex> g(mutex_);
        state_ = RunState::Stopping;
        stopPending_ = false;
        stopCallback = stopCallback_;
    }
    stateChanged_.notify_all();
    listener->closeListening();
    // The agent ends what its requests wait for (its child processes, say) before the wait
    // below, so that no stop waits for a take action's time-out.
    if (stopCallback) stopCallback();
    if (loaderThread.joinable()) loaderThread.join(); // ZvTerminate frees what the loader builds
    // ZvTerminate deletes the table managers: before it runs, every request of a verb has
    // ended (its threads joined) and the registry has forgotten every manager, so that
    // nothing of the framework touches a manager afterwards.
    closeAgentCalls();
    RemoteManager::instance().close();
    agf::stopExtensionModules();
    callTerminate();
    RemoteManager::instance().open();
    SubnodeRegistry::instance().clear();
    listener->removeSocketFile();
    {
        std::lock_guard<std::mutex> g(mutex_);
        state_ = RunState::Stopped;
    }
    stateChanged_.notify_all();
    waitForConnections();
    listener.reset();
    {
        std::lock_guard<std::mutex> g(mutex_);
        close(stopRead_);
        close(stopWrite_);
        stopRead_ = stopWrite_ = -1;
        state_ = RunState::Idle;
    }
    stateChanged_.notify_all();
    TRC1(TRC1_STATE, "stopped");
    return 0;
}

} // namespace agf
