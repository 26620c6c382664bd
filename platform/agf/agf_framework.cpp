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

#include <cerrno>
#include <charconv>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <dlfcn.h>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

namespace agf {

namespace {

using Clock = std::chrono::steady_clock;

constexpr size_t kMaxCalls = 10000;        // calls kept in the record
constexpr size_t kMaxConnections = 64;     // control connections served at once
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


// The connections refused because too many were open: one trace line for the first of a
// while and one with the count of the others, when one is served again or the while is over.
class RefusalCount {
public:
    static constexpr auto kWhile = std::chrono::seconds(10);
    // Counts a refusal: true when it is the one to trace.
    bool first() {
        const auto now = Clock::now();
        if (untraced_ > 0 && now - since_ >= kWhile) flush();
        if (!counting_) {
            counting_ = true;
            since_ = now;
            return true;
        }
        ++untraced_;
        return false;
    }
    // Traces the count of the refusals not traced, and starts afresh.
    void flush() {
        if (untraced_ > 0) {
            TRC1_FUNCTION();
            TRC1(TRC1_ERROR, "refused %zu more control connections in %lld seconds: too many were open", untraced_,
                 static_cast<long long>(std::chrono::duration_cast<std::chrono::seconds>(Clock::now() - since_).count()));
        }
        untraced_ = 0;
        counting_ = false;
    }

private:
    bool counting_ = false;
    size_t untraced_ = 0;
    Clock::time_point since_;
};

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
    std::lock_guard<std::mutex> g(mutex_);
    if (agentClosed_ || state_ != RunState::Serving) return false;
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
        return;
    }
    int result = loader();
    TRC1(TRC1_STATE, "the agent loader returned %d", result);
    agf::startExtensionModules();
    std::lock_guard<std::mutex> g(mutex_);
    loaderCalled_ = true;
    loaderResult_ = result;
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

void Framework::serveConnection(int fd, const std::string &refusal) {
    TRC1_FUNCTION();
    const ClientLimits limits = clientLimits();
    Session session(fd, *this, describePeer(fd), limits.timeoutSeconds);
    int stopFd;
    {
        std::lock_guard<std::mutex> g(mutex_);
        stopFd = stopRead_;
    }
    // The whole request line must come within the time-out: a client that trickles it holds
    // its connection, one of the few served at once, no longer.
    LineReader reader(fd, kMaxRequestLine);
    std::string line, error;
    std::vector<std::string> words;
    LineReader::Status status = reader.next(line, stopFd, limits.timeoutSeconds * 1000);
    if (!refusal.empty()) {
        // Answered only after the request arrived, so that the reply is not lost to a reset.
        session.send(replyLine("ERROR", refusal));
        close(fd);
        return;
    }
    switch (status) {
    case LineReader::Status::Line:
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
        break;
    case LineReader::Status::TooLong:
        session.send(replyLine("ERROR", "request line longer than " + std::to_string(kMaxRequestLine) + " bytes"));
        break;
    case LineReader::Status::End:
        session.send(replyLine("ERROR", "request not ended by a newline"));
        break;
    case LineReader::Status::TimedOut:
        TRC1(TRC1_ERROR, "control client %s sent no whole request line within %d seconds (AGF_CLIENT_TIMEOUT)",
             session.client().c_str(), limits.timeoutSeconds);
        session.send(replyLine("ERROR", "no whole request line within " + std::to_string(limits.timeoutSeconds) +
                                            " seconds (AGF_CLIENT_TIMEOUT)"));
        break;
    case LineReader::Status::Stopped:
        session.send(replyLine("ERROR", "the agent is stopping"));
        break;
    case LineReader::Status::Failed:
        break;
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

    RefusalCount refusals;
    for (;;) {
        pollfd fds[2] = {{listener->fd(), POLLIN, 0}, {stopPipe[0], POLLIN, 0}};
        int rc = poll(fds, 2, -1);
        if (rc < 0) {
            if (errno == EINTR) continue;
            TRC1(TRC1_ERROR, "poll failed: %s", std::strerror(errno));
            break;
        }
        if (fds[1].revents) break;
        if (!(fds[0].revents & POLLIN)) continue;
        int fd = listener->accept();
        if (fd < 0) {
            if (errno != EAGAIN && errno != EINTR && errno != ECONNABORTED) {
                TRC1(TRC1_ERROR, "accept failed: %s", std::strerror(errno));
                SVC1_MilliSleep(100); // out of descriptors: let connections end first
            }
            continue;
        }
        size_t open;
        {
            std::lock_guard<std::mutex> g(connectionsMutex_);
            open = openConnections_;
        }
        if (open >= kMaxConnections) {
            // Refusals come in floods: the first of a while is traced, the others counted.
            if (refusals.first()) TRC1(TRC1_ERROR, "refused a control connection: %zu are open", open);
            // One short line into an empty socket: it never waits.
            sendWithin(fd, replyLine("ERROR", "too many control connections"), Clock::now());
            char discard[4096];
            while (recv(fd, discard, sizeof discard, MSG_DONTWAIT) > 0) {
            }
            close(fd);
            continue;
        }
        refusals.flush();
        std::string why, refusal;
        if (!listener->peerAllowed(fd, why)) {
            TRC1(TRC1_ERROR, "%s", why.c_str());
            refusal = "connection refused: not the agent's user";
        }
        {
            std::lock_guard<std::mutex> g(connectionsMutex_);
            ++openConnections_;
        }
        try {
            startThread("agf-conn", [this, fd, refusal] {
                serveConnection(fd, refusal);
                connectionEnded();
            }).detach();
        } catch (const std::exception &e) {
            TRC1(TRC1_ERROR, "cannot start a connection thread: %s", e.what());
            connectionEnded();
            sendWithin(fd, replyLine("ERROR", "the agent cannot serve more connections now"), Clock::now());
            close(fd);
        }
    }

    TRC1(TRC1_STATE, "stopping");
    AFX_StopCallback stopCallback;
    {
        std::lock_guard<std::mutex> g(mutex_);
        state_ = RunState::Stopping;
        stopPending_ = false;
        stopCallback = stopCallback_;
    }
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
