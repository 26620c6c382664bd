#include "cps_socket.h"

#include "afx.h"
#include "auditlog.h"
#include "configupdate.h"
#include "configfile.h"
#include "configupdates.h"
#include "s_adutil.h"
#include "startup.h"
#include "threadstart.h"
#include "utf8string.h"
#include "ywn.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <pthread.h>
#include <strings.h>
#include <sys/eventfd.h>
#include <sys/random.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

// Asks every query class to stop the outside processes it started; the agent program
// defines it (absent in programs without the agent's start-up).
extern "C" void shutdownExternalProcesses() __attribute__((weak));

namespace {

constexpr size_t READ_SIZE = 4095;
constexpr size_t TRACE_LIMIT = 4096;
constexpr int MAX_CLIENT_IDS = 15;

const char RESERVED_PREFIXES[][8] = {"JMX_", "JDBC_", "REST_", "SSHEXEC", "SNMP_", "HTTP_"};

bool startsWith(const char *text, const char *prefix) { return strncmp(text, prefix, strlen(prefix)) == 0; }

// Equal texts, compared in time that depends on the lengths only.
bool secretsEqual(const std::string &expected, const char *given) {
    if (given == nullptr) return false;
    const size_t length = strlen(given);
    unsigned char difference = length == expected.size() ? 0 : 1;
    for (size_t i = 0; i < expected.size(); ++i)
        difference |= static_cast<unsigned char>(expected[i] ^ (i < length ? given[i] : 0));
    return difference == 0;
}

std::string randomSecret() {
    unsigned char bytes[32];
    size_t got = 0;
    while (got < sizeof bytes) {
        ssize_t n = getrandom(bytes + got, sizeof bytes - got, 0);
        if (n < 0) {
            if (errno == EINTR) continue;
            break;
        }
        got += static_cast<size_t>(n);
    }
    if (got < sizeof bytes) {
        // No kernel randomness: the server still starts, with a secret from /dev/urandom.
        int fd = ::open("/dev/urandom", O_RDONLY | O_CLOEXEC);
        if (fd >= 0) {
            while (got < sizeof bytes) {
                ssize_t n = read(fd, bytes + got, sizeof bytes - got);
                if (n <= 0) break;
                got += static_cast<size_t>(n);
            }
            close(fd);
        }
    }
    static const char hex[] = "0123456789abcdef";
    std::string secret;
    for (unsigned char b : bytes) {
        secret += hex[b >> 4];
        secret += hex[b & 15];
    }
    explicit_bzero(bytes, sizeof bytes);
    return secret;
}

int settingSeconds(const char *name, int dflt) {
    const char *text = SVC1_GetEnv(name, nullptr);
    if (text == nullptr || *text == '\0') return dflt;
    char *end = nullptr;
    long value = strtol(text, &end, 10);
    if (end == text || value < 0 || value > 86400 * 365) return dflt;
    return static_cast<int>(value);
}

std::string numericAddress(const struct sockaddr_storage &address) {
    char text[INET6_ADDRSTRLEN] = {};
    const void *bytes = nullptr;
    if (address.ss_family == AF_INET)
        bytes = &reinterpret_cast<const struct sockaddr_in &>(address).sin_addr;
    else if (address.ss_family == AF_INET6)
        bytes = &reinterpret_cast<const struct sockaddr_in6 &>(address).sin6_addr;
    if (bytes == nullptr || inet_ntop(address.ss_family, bytes, text, sizeof text) == nullptr) return "<unknown>";
    return text;
}

// A trace-sized, masked view of received text.
std::string traceText(const char *text, size_t length) {
    std::string masked = maskForTrace(text, std::min(length, TRACE_LIMIT));
    if (length > TRACE_LIMIT) masked += "...";
    return masked;
}

} // namespace

// ---- masking

std::string maskForTrace(const char *text, size_t length) {
    std::string out(text, length);
    size_t pos = 0;
    while ((pos = out.find('<', pos)) != std::string::npos) {
        size_t nameEnd = pos + 1;
        while (nameEnd < out.size() && out[nameEnd] != ' ' && out[nameEnd] != '>' && out[nameEnd] != '/') ++nameEnd;
        const std::string name = out.substr(pos + 1, nameEnd - pos - 1);
        size_t tagEnd = out.find('>', nameEnd);
        const bool complete = tagEnd != std::string::npos;
        if (!complete) tagEnd = out.size();
        const char *masked = nullptr;
        if (name == "cpciRegister")
            masked = "secret=\"";
        else if (name == "environment")
            masked = "value=\"";
        else if (name == "property") {
            const std::string tag = out.substr(pos, tagEnd - pos);
            if (!complete || tag.find("password=\"true\"") != std::string::npos) masked = "value=\"";
        }
        if (masked != nullptr) {
            // Every occurrence inside the tag (a later attribute of the same name counts).
            size_t at = pos;
            while ((at = out.find(masked, at)) != std::string::npos && at < tagEnd) {
                // Only an attribute name: a blank in front of it.
                if (at == 0 || out[at - 1] != ' ') {
                    at += strlen(masked);
                    continue;
                }
                const size_t valueStart = at + strlen(masked);
                size_t valueEnd = out.find('"', valueStart);
                if (valueEnd == std::string::npos || valueEnd > tagEnd) valueEnd = tagEnd;
                out.replace(valueStart, valueEnd - valueStart, "****");
                tagEnd = tagEnd - (valueEnd - valueStart) + 4;
                at = valueStart + 4;
            }
        }
        pos = nameEnd;
    }
    return out;
}

void assembleReceived(std::string &partial, const char *data, size_t length, std::string &lines, std::string *traceView) {
    lines.clear();
    lines.swap(partial);
    lines.append(data, length);
    if (traceView != nullptr) *traceView = traceText(lines.data(), lines.size());
    // Only the read's own bytes can hold a new line feed (a long line grows read by read).
    const char *lineFeed = static_cast<const char *>(memrchr(data, '\n', length));
    if (lineFeed == nullptr) {
        lines.swap(partial);
        lines.clear();
        return;
    }
    const size_t lastLineFeed = lines.size() - length + static_cast<size_t>(lineFeed - data);
    partial.assign(lines, lastLineFeed + 1, std::string::npos);
    lines.resize(lastLineFeed + 1);
}

// ---- construction

CPS_Socket::CPS_Socket(CPSProviderServer *server) : server_(server), shutdownQuery_(AFX_QueryShutdown) {
    TRC1_FUNCTION();
    collectionDelay_ = settingSeconds("VEV_COLLECTION_DELAY", 0);
    collectionTimeout_ = settingSeconds("VEV_COLLECTION_TIMEOUT", 60);
    TRC1(TRC1_DETAIL, "Data collection initial delay set to %d", collectionDelay_);
    TRC1(TRC1_DETAIL, "Data collection timeout set to %d", collectionTimeout_);
    registerTime_ = settingSeconds("VEV_CPS_REGISTERTIME", 5);
    if (registerTime_ < 1) registerTime_ = 5;
    maxUnregistered_ = settingSeconds("VEV_CPS_MAXUNREGISTERED", 64);
    if (maxUnregistered_ < 1) maxUnregistered_ = 64;
    maxRows_ = settingSeconds("VEV_CPS_MAXROWS", 100000);
    if (maxRows_ < 1) maxRows_ = 100000;
    const char *configured = SVC1_GetEnv("VEV_DP_CLIENT_SECRET", nullptr);
    secret_ = configured != nullptr && *configured != '\0' ? configured : randomSecret();
    wakeDescriptor_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (wakeDescriptor_ < 0) TRC1(TRC1_ERROR, "Error: Unable to create the listener's wake-up descriptor, errno=%d", errno);
}

CPS_Socket::~CPS_Socket() {
    shutdown();
    for (auto &entry : registrations_) {
        GroupRegistration *reg = entry.second;
        if (reg->threaded) {
            delete reg->condition;
            delete reg->mutex;
        }
        free(reg->name);
        free(reg->version);
        delete reg;
    }
    for (auto &pending : pendingAnswers_) delete pending.second;
    if (wakeDescriptor_ >= 0) close(wakeDescriptor_);
    explicit_bzero(secret_.data(), secret_.size());
}

// ---- opening

bool CPS_Socket::open(int port) {
    TRC1_FUNCTION();
    port_ = static_cast<unsigned>(port);
    memset(&listenAddress_, 0, sizeof listenAddress_);
    socklen_t addressLength = sizeof(struct sockaddr_in);
    auto *v4 = reinterpret_cast<struct sockaddr_in *>(&listenAddress_);
    v4->sin_family = AF_INET;
    v4->sin_port = htons(static_cast<uint16_t>(port));

    const char *allow = SVC1_GetEnv("VEV_DP_ALLOW_REMOTE", nullptr);
    if (allow == nullptr || strcasecmp(allow, "YES") != 0) {
        v4->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    } else {
        const char *host = SVC1_GetEnv("VEV_DP_HOSTNAME", nullptr);
        unsigned char bytes[16] = {};
        int family = 0;
        if (host == nullptr || *host == '\0') {
            v4->sin_addr.s_addr = htonl(INADDR_ANY);
            TRC1_ALWAYS("Warning: the agent custom data API is accepting remote connections on the default interface.");
        } else if (lookup_ipaddr(host, bytes, &family) != 0) {
            TRC1(TRC1_ERROR, "Unable to lookup specified address: %s", host);
            v4->sin_addr.s_addr = htonl(INADDR_ANY);
            TRC1_ALWAYS("Warning: the agent custom data API is accepting remote connections on the default interface.");
        } else {
            if (family == AF_INET6) {
                auto *v6 = reinterpret_cast<struct sockaddr_in6 *>(&listenAddress_);
                memset(v6, 0, sizeof *v6);
                v6->sin6_family = AF_INET6;
                v6->sin6_port = htons(static_cast<uint16_t>(port));
                memcpy(&v6->sin6_addr, bytes, 16);
                addressLength = sizeof(struct sockaddr_in6);
            } else {
                memcpy(&v4->sin_addr, bytes, 4);
            }
            TRC1_ALWAYS("Warning: the agent custom data API is accepting remote connections on the %s interface.", host);
        }
    }

    int descriptor;
    for (;;) {
        descriptor = socket(listenAddress_.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (descriptor != 0) break;
        // Descriptor 0 stays open and unused: the loop takes a listener below 1 for none.
        TRC1(TRC1_DETAIL, "CPS_Socket 0 skipped for use but remains open.");
    }
    if (descriptor < 0) {
        TRC1(TRC1_ERROR, "Error: Unable to open TCP socket, errno=%d", errno);
        listenDescriptor_ = -1;
        return true;
    }
    int on = 1;
    if (setsockopt(descriptor, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on) != 0) TRC1(TRC1_ERROR, "Error setting NODELAY option");
    if (setsockopt(descriptor, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0) TRC1(TRC1_ERROR, "Error setting SO_REUSEADDR option");
    if (bind(descriptor, reinterpret_cast<struct sockaddr *>(&listenAddress_), addressLength) != 0) {
        TRC1(TRC1_ERROR, "Error: Bind failed for local address TCP socket %d, port=%d, errno=%d", descriptor, port, errno);
        close(descriptor);
        listenDescriptor_ = -1;
        return true;
    }
    if (port == 0) {
        struct sockaddr_storage bound {};
        socklen_t length = sizeof bound;
        if (getsockname(descriptor, reinterpret_cast<struct sockaddr *>(&bound), &length) == 0) {
            port_ = ntohs(bound.ss_family == AF_INET6 ? reinterpret_cast<struct sockaddr_in6 &>(bound).sin6_port
                                                      : reinterpret_cast<struct sockaddr_in &>(bound).sin_port);
            TRC1(TRC1_DETAIL, "Successfully retrieved client ephemeral port: %d", static_cast<int>(port_));
        } else {
            TRC1(TRC1_ERROR, "Failed to get client port with: %d", errno);
        }
    }
    TRC1(TRC1_DETAIL, "TCP socket %d bound to port %d", descriptor, static_cast<int>(port_));
    const int flags = fcntl(descriptor, F_GETFL);
    if (flags >= 0) fcntl(descriptor, F_SETFL, flags & ~O_NONBLOCK);
    if (listen(descriptor, 128) != 0) TRC1(TRC1_ERROR, "Listen failed, errno=%d", errno);
    listenDescriptor_ = descriptor;
    return true;
}

// ---- the listener

void *CPS_Socket::startListenerThread(void *server) {
    static_cast<CPS_Socket *>(server)->run();
    return nullptr;
}

void *CPS_Socket::startReverseRequestProcessingThread(void *server) {
    static_cast<CPS_Socket *>(server)->runRequestHandler();
    return nullptr;
}

void CPS_Socket::wakeListener() {
    if (wakeDescriptor_ < 0) return;
    uint64_t one = 1;
    ssize_t written = write(wakeDescriptor_, &one, sizeof one);
    (void)written;
}

void CPS_Socket::run() {
    TRC1_FUNCTION();
    {
        std::lock_guard<std::mutex> g(runMutex_);
        if (closedAll_) return;
        listenerRunning_ = true;
    }
    std::vector<struct pollfd> polled;
    std::vector<ClientPtr> polledClients;
    while (!stop_) {
        if (listenDescriptor_ < 1) {
            stop_ = true;
            break;
        }
        const auto now = Clock::now();
        auto wakeAt = closeOverdueClients(now);
        // Out of descriptors, the pending connection would make poll return at once: the
        // listening socket rests until the pause ends.
        const bool acceptPaused = descriptorsExhausted_ && now < acceptPausedUntil_;
        if (acceptPaused) wakeAt = std::min(wakeAt, acceptPausedUntil_);
        int timeout = -1;
        if (wakeAt != Clock::time_point::max()) {
            const auto left = std::chrono::ceil<std::chrono::milliseconds>(wakeAt - now).count();
            timeout = static_cast<int>(std::clamp<long long>(left, 0, INT32_MAX));
        }
        polled.clear();
        polledClients.clear();
        polled.push_back({wakeDescriptor_, POLLIN, 0});
        polled.push_back({acceptPaused ? -1 : listenDescriptor_, POLLIN, 0});
        TRC1(TRC1_DETAIL, "fd_set on listener: %d", listenDescriptor_);
        {
            std::lock_guard<std::mutex> g(clientsMutex_);
            for (const ClientPtr &client : clients_) {
                if (client->fd() == -1) continue;
                polled.push_back({client->fd(), POLLIN, 0});
                polledClients.push_back(client);
            }
        }
        const int ready = poll(polled.data(), polled.size(), timeout);
        if (stop_) break;
        if (ready < 0) {
            if (errno == EINTR) continue;
            TRC1(TRC1_ERROR, "select failed, errno=%d", errno);
            TRC1(TRC1_ERROR, "Error: Agent API Server receiver thread has failed.");
            break;
        }
        if (polled[0].revents & POLLIN) {
            uint64_t count;
            ssize_t got = read(wakeDescriptor_, &count, sizeof count);
            (void)got;
        }
        if (polled[1].revents & POLLNVAL) {
            TRC1(TRC1_ERROR, "Error: Agent API Server receiver thread has failed.");
            break;
        }
        if (polled[1].revents & (POLLIN | POLLERR | POLLHUP)) acceptClient();
        for (size_t i = 2; i < polled.size() && !stop_; ++i) {
            const ClientPtr &client = polledClients[i - 2];
            if (polled[i].revents == 0 || client->fd() == -1) continue;
            if (polled[i].revents & POLLNVAL) {
                // The descriptor poll names is the failed one.
                TRC1(TRC1_DETAIL, "Closing a failed socket %d", client->fd());
                closeClient(client, true);
                continue;
            }
            clientSocketWorker(client);
        }
    }
    // The listener closes what it served, so that no descriptor is closed under its poll.
    std::vector<ClientPtr> remaining;
    {
        std::lock_guard<std::mutex> g(clientsMutex_);
        remaining = clients_;
    }
    for (const ClientPtr &client : remaining) closeClient(client, false);
    std::lock_guard<std::mutex> g(runMutex_);
    if (listenDescriptor_ > 0) close(listenDescriptor_);
    listenDescriptor_ = -1;
    listenerRunning_ = false;
    closedAll_ = true;
    runCondition_.notify_all();
}

void CPS_Socket::acceptClient() {
    TRC1_FUNCTION();
    struct sockaddr_storage peer {};
    socklen_t length = sizeof peer;
    const int descriptor = accept4(listenDescriptor_, reinterpret_cast<struct sockaddr *>(&peer), &length, SOCK_CLOEXEC);
    if (descriptor < 0) {
        const int error = errno;
        if (error == EMFILE || error == ENFILE) {
            // The connection stays pending: the listener pauses rather than spin on it.
            if (!descriptorsExhausted_)
                TRC1(TRC1_ERROR, "Accept failed with errno=%d; new connections wait until descriptors are free", error);
            descriptorsExhausted_ = true;
            acceptPausedUntil_ = Clock::now() + ACCEPT_BACKOFF;
            return;
        }
        if (acceptFailures_ == 0) TRC1(TRC1_ERROR, "Accept failed with errno=%d", error);
        if (++acceptFailures_ > ACCEPT_TRACE_PERIOD) acceptFailures_ = 0;
        return;
    }
    acceptFailures_ = 0;
    if (descriptorsExhausted_) {
        TRC1(TRC1_ERROR, "Accepting data provider connections again");
        descriptorsExhausted_ = false;
    }
    makeRoomForUnregistered();
    TRC1(TRC1_DETAIL, "Establishing connection with a data provider on socket %d", descriptor);
    const std::string address = numericAddress(peer);
    if (address != "127.0.0.1") writeAudit("ZRB9006I", "Remote Custom Client", "Custom data client connected from system %s.", address.c_str(), 0);
    int on = 1;
    setsockopt(descriptor, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    auto client = std::make_shared<ClientEntry>();
    client->descriptor = descriptor;
    client->peer = address;
    client->registerBy = Clock::now() + std::chrono::seconds(registerTime_);
    std::lock_guard<std::mutex> g(clientsMutex_);
    client->clientId = getFreeClientId();
    clients_.push_back(client);
    TRC1(TRC1_DETAIL, "Added new socket %d to client entry list", descriptor);
}

void CPS_Socket::makeRoomForUnregistered() {
    TRC1_FUNCTION();
    ClientPtr oldest;
    {
        std::lock_guard<std::mutex> g(clientsMutex_);
        int waiting = 0;
        for (const ClientPtr &client : clients_) {
            if (client->authenticated || client->fd() == -1) continue;
            if (oldest == nullptr) oldest = client;
            ++waiting;
        }
        if (waiting < maxUnregistered_) {
            unregisteredFull_ = false;
            return;
        }
    }
    // The newest connection gets the place: a client that registers at once always finds
    // one, however many connections idle.
    if (!unregisteredFull_)
        TRC1(TRC1_ERROR,
             "%d data provider connections wait for their registration; the longest waiting ones are closed to make room",
             maxUnregistered_);
    unregisteredFull_ = true;
    TRC1(TRC1_DETAIL, "Closing unregistered connection on socket %d from %s to make room", oldest->fd(), oldest->peer.c_str());
    closeClient(oldest, false);
}

CPS_Socket::Clock::time_point CPS_Socket::closeOverdueClients(Clock::time_point now) {
    TRC1_FUNCTION();
    std::vector<ClientPtr> overdue;
    Clock::time_point next = Clock::time_point::max();
    {
        std::lock_guard<std::mutex> g(clientsMutex_);
        for (const ClientPtr &client : clients_) {
            if (client->authenticated || client->fd() == -1) continue;
            if (client->registerBy <= now)
                overdue.push_back(client);
            else
                next = std::min(next, client->registerBy);
        }
    }
    for (const ClientPtr &client : overdue) {
        TRC1(TRC1_ERROR, "Refused data provider on socket %d from %s: no registration within %d seconds", client->fd(),
             client->peer.c_str(), registerTime_);
        closeClient(client, false);
    }
    return next;
}

int CPS_Socket::getFreeClientId() {
    TRC1_FUNCTION();
    for (int id = 1; id <= MAX_CLIENT_IDS; ++id) {
        if ((clientIdsInUse_ & (1u << (id - 1))) == 0) {
            clientIdsInUse_ |= 1u << (id - 1);
            return id;
        }
    }
    TRC1(TRC1_ERROR, "WARNING: There are no available custom provider client connection ids, re-using value 1");
    return 1;
}

void CPS_Socket::clearClientId(int id) {
    if (id >= 1 && id <= MAX_CLIENT_IDS) clientIdsInUse_ &= ~(1u << (id - 1));
}

int CPS_Socket::getClientCount() {
    std::lock_guard<std::mutex> g(clientsMutex_);
    return static_cast<int>(clients_.size());
}

CPS_Socket::ClientPtr CPS_Socket::findClient(int descriptor) {
    std::lock_guard<std::mutex> g(clientsMutex_);
    for (const ClientPtr &client : clients_)
        if (client->fd() == descriptor && descriptor != -1) return client;
    return nullptr;
}

void CPS_Socket::closeClient(const ClientPtr &client, bool traceAsFailure) {
    TRC1_FUNCTION();
    const int descriptor = client->fd();
    if (descriptor == -1) return;
    {
        std::lock_guard<std::mutex> g(clientsMutex_);
        auto at = std::find(clients_.begin(), clients_.end(), client);
        if (at != clients_.end()) {
            clients_.erase(at);
            // A sixteenth connection shares id 1: only the last holder releases it.
            bool shared = false;
            for (const ClientPtr &other : clients_) shared = shared || other->clientId == client->clientId;
            if (!shared) clearClientId(client->clientId);
        }
    }
    // Wakes a writer blocked on this connection, then waits for it to let go.
    ::shutdown(descriptor, SHUT_RDWR);
    {
        std::lock_guard<WriteLock> w(client->writeMutex);
        TRC1(TRC1_DETAIL, "closing socket %d", descriptor);
        close(descriptor);
        client->descriptor = -1;
    }
    // A collection waiting for this connection's answer ends now, not at its time-out.
    wakeCollections();
    client->partial.clear();
    client->partial.shrink_to_fit();
    if (traceAsFailure) TRC1(TRC1_ERROR, "Failed receiving client data, closed client connection %d", descriptor);
    std::vector<std::string> groups;
    {
        std::lock_guard<std::recursive_mutex> g(registrationLock_);
        for (auto &entry : registrations_) {
            GroupRegistration *reg = entry.second;
            if (reg->client != client) continue;
            groups.push_back(reg->name);
            reg->descriptor = -1;
            reg->client.reset();
        }
    }
    for (const std::string &group : groups) {
        if (server_ != nullptr && server_->isShuttingDown())
            TRC1(TRC1_ERROR, "clientSocketWorker called while shutting down");
        else if (server_ != nullptr)
            server_->clientDisconnected(group.c_str());
        TRC1(TRC1_STATE, "Resetting attribute group registration for '%s' due to client disconnect", group.c_str());
    }
}

// ---- reading

int CPS_Socket::receive(std::string &out, const ClientPtr &client) {
    TRC1_FUNCTION();
    out.clear();
    char buffer[READ_SIZE];
    const ssize_t got = recv(client->fd(), buffer, sizeof buffer, 0);
    if (got == 0) {
        if (client->unregistered)
            TRC1(TRC1_DETAIL, "Socket provider on socket %d has closed its connection.", client->fd());
        else
            TRC1(TRC1_ERROR, "Receive from client socket %d failed with return of 0.", client->fd());
        return -1;
    }
    if (got < 0) {
        if (errno == EINTR || errno == EAGAIN) return 0;
        if (client->unregistered && errno == ECONNRESET)
            TRC1(TRC1_DETAIL, "Connection reset by peer socket client %d.", client->fd());
        else
            TRC1(TRC1_ERROR, "Receive from client socket %d failed with errno=%d.", client->fd(), errno);
        return -1;
    }
    const size_t length = static_cast<size_t>(got);
    // Traces show the assembled text, masked as a whole, never one read by itself.
    std::string shown;
    const bool dump = TRC1_ON(TRC1_DUMP);
    assembleReceived(client->partial, buffer, length, out, dump ? &shown : nullptr);
    if (dump) TRC1(TRC1_DUMP, "Buffer after receive: %s", shown.c_str());
    if (!out.empty()) {
        if (!client->partial.empty() && TRC1_ON(TRC1_DETAIL))
            TRC1(TRC1_DETAIL, "Received partial data for socket %d, save it away for the next read: |%s|", client->fd(),
                 traceText(client->partial.data(), client->partial.size()).c_str());
        return 0;
    }
    if (TRC1_ON(TRC1_DETAIL))
        TRC1(TRC1_DETAIL, "Received JUST partial data for socket %d, keep reading: |%s|", client->fd(),
             traceText(client->partial.data(), client->partial.size()).c_str());
    if (!client->authenticated && client->partial.size() > UNREGISTERED_LINE_LIMIT) {
        TRC1(TRC1_ERROR, "Refused data provider on socket %d from %s: %zu bytes without a line feed before registering",
             client->fd(), client->peer.c_str(), client->partial.size());
        return -1;
    }
    if (client->partial.size() > LINE_LIMIT) {
        client->partial += '\n';
        out.swap(client->partial);
        TRC1(TRC1_ERROR, "Received over 500MB of data without a newline, there is a problem with the client on socket: %d",
             client->fd());
    }
    return 0;
}

bool CPS_Socket::clientSocketWorker(const ClientPtr &client) {
    TRC1_FUNCTION();
    std::string text;
    text.reserve(4096);
    if (receive(text, client) != 0) {
        if (client->unregistered)
            TRC1(TRC1_STATE, "The socket client closed the connection on socket %d", client->fd());
        closeClient(client, !client->unregistered);
        return true;
    }
    if (text.empty()) return false;
    if (TRC1_ON(TRC1_DUMP)) TRC1(TRC1_DUMP, "Received client data: %s", traceText(text.data(), text.size()).c_str());
    bool changed = false;
    char *cursor = text.data();
    char *end = cursor + text.size();
    while (cursor < end) {
        char *lineFeed = static_cast<char *>(memchr(cursor, '\n', static_cast<size_t>(end - cursor)));
        if (lineFeed == nullptr) lineFeed = end;
        *lineFeed = '\0';
        bool closed = false;
        if (handleLine(client, cursor, static_cast<size_t>(lineFeed - cursor), &closed)) changed = true;
        if (closed) return true;
        cursor = lineFeed + 1;
    }
    return changed;
}

bool CPS_Socket::authenticate(const ClientPtr &client, char *line) {
    TRC1_FUNCTION();
    const char *reason = nullptr;
    if (!startsWith(line, "<cpciRegister")) {
        reason = "the first message is not a registration";
    } else {
        // Only the start tag matters here; the whole line is parsed again for registration.
        std::string copy(line);
        CPCRegisterXMLHandler record;
        Parser parser(&record);
        parser.parse(copy.data());
        if (record.getClientSecret() == nullptr)
            reason = "the registration carries no secret";
        else if (!secretsEqual(secret_, record.getClientSecret()))
            reason = "the registration carries a wrong secret";
    }
    if (reason == nullptr) {
        client->authenticated = true;
        return true;
    }
    TRC1(TRC1_ERROR, "Refused data provider on socket %d from %s: %s", client->fd(), client->peer.c_str(), reason);
    return false;
}

bool CPS_Socket::handleLine(const ClientPtr &client, char *line, size_t length, bool *closed) {
    TRC1_FUNCTION();
    const int descriptor = client->fd();
    if (!client->authenticated && !authenticate(client, line)) {
        closeClient(client, false);
        *closed = true;
        return true;
    }
    (void)length;
    if (startsWith(line, "<cpciRegister")) {
        CPCRegisterXMLHandler record;
        Parser parser(&record);
        parser.parse(line);
        return registerClient(client, record);
    }
    const bool decoding = startsWith(line, "<pureEvent") || startsWith(line, "<socketData") ||
                          startsWith(line, "<dataRequest") || startsWith(line, "<dataResponse");
    static const char *const plainKinds[] = {"<taskResponse", "<taskPrefix", "<configUpdate", "<shutdown",
                                             "<auditRecord", "<taskRequest"};
    bool known = decoding;
    for (const char *kind : plainKinds) known = known || startsWith(line, kind);
    if (!known) {
        TRC1(TRC1_ERROR, "Unrecognized data: %s", traceText(line, strlen(line)).c_str());
        return false;
    }
    auto *record = new CPCDataResponseXMLHandler();
    std::unique_ptr<CPCDataResponseXMLHandler> owned(record);
    bool parsed;
    if (decoding) {
        const bool rows = startsWith(line, "<socketData") || startsWith(line, "<dataResponse");
        if (rows) record->setRowLimit(maxRows_);
        DecodingParser parser(record);
        parsed = parser.parse(line);
        if (record->getDroppedRowCount() > 0) {
            const char *group = record->getAttrGroupName();
            TRC1(TRC1_ERROR,
                 "The data provider on socket %d (%s) sent %lld rows more than the %d attribute group %s may hold "
                 "(VEV_CPS_MAXROWS); only the first %d are kept",
                 descriptor, client->peer.c_str(), record->getDroppedRowCount(), maxRows_, group ? group : "", maxRows_);
        }
    } else {
        Parser parser(record);
        parsed = parser.parse(line);
    }
    const bool shuttingDown = server_ != nullptr && server_->isShuttingDown();

    if (startsWith(line, "<pureEvent")) {
        if (!parsed) return false;
        if (shuttingDown)
            TRC1(TRC1_ERROR, "clientSocketWorker-pureEvent called while shutting down");
        else if (server_ != nullptr)
            server_->setEventData(record);
        return false;
    }
    if (startsWith(line, "<socketData")) {
        if (!parsed && record->getAttrGroupName() == nullptr) return false;
        if (shuttingDown)
            TRC1(TRC1_ERROR, "clientSocketWorker-socketData called while shutting down");
        else if (server_ != nullptr)
            server_->setSocketData(record);
        return false;
    }
    if (startsWith(line, "<dataRequest")) {
        if (!parsed) return false;
        if (shuttingDown) {
            TRC1(TRC1_ERROR, "clientSocketWorker-dataRequest called while shutting down");
            return false;
        }
        queueReverseRequest(owned.release(), descriptor);
        return false;
    }
    if (startsWith(line, "<dataResponse")) {
        if (!parsed) return false;
        fileDataResponse(owned.release());
        return false;
    }
    if (startsWith(line, "<taskResponse")) {
        fileTaskResponse(*record);
        return false;
    }
    if (startsWith(line, "<taskPrefix")) {
        if (parsed) registerPrefix(client, record->getTaskPrefix());
        return false;
    }
    if (startsWith(line, "<configUpdate")) {
        if (parsed) {
            std::shared_ptr<CPCDataResponseXMLHandler> update(owned.release());
            refuseUnsafeEnvironment(client, *update);
            queueConfigurationWork([this, update] { applyConfigUpdate(*update); });
        }
        return true;
    }
    if (startsWith(line, "<shutdown")) {
        if (parsed) agentShutdownRequest(client, *record);
        return false;
    }
    if (startsWith(line, "<auditRecord")) {
        if (parsed) auditRecord(*record);
        return false;
    }
    // taskRequest
    if (parsed) {
        const char *command = record->getTaskCommand();
        if (command != nullptr && (startsWith(command, "ADDCONFIG") || startsWith(command, "REMOVECONFIG"))) {
            queueConfigurationWork([this, text = std::string(command)] { delete handleConfigUpdates(text.c_str()); });
        } else {
            const std::string shown = maskConfigCommand(command != nullptr ? command : "");
            TRC1(TRC1_ERROR, "Actions other than ADDCONFIG and REMOVECONFIG not supported at this time. - received %s",
                 shown.c_str());
        }
    }
    return false;
}

// ---- registration

bool CPS_Socket::registerClient(const ClientPtr &client, CPCRegisterXMLHandler &record) {
    TRC1_FUNCTION();
    const int descriptor = client->fd();
    const char *versionText = record.getClientVer();
    int version = 1;
    if (versionText == nullptr) {
        TRC1_ALWAYS("Client socket %d has registered with NULL version. Assuming 1", descriptor);
    } else {
        version = atoi(versionText);
        TRC1(TRC1_DETAIL, "Client socket %d has registered CPCI version %s.", descriptor, versionText);
        if (version < 1 || version > 6)
            TRC1_ALWAYS("Client socket %d has registered with unsupported version %s.", descriptor, versionText);
    }
    const bool threaded = record.getClientThreaded() != nullptr && version > 4;
    client->unregistered = 0;
    TRC1_ALWAYS("Establishing connection with a custom data provider on socket %d", descriptor);
    sendConnectionProperties(client);

    bool reRegistered = false;
    std::vector<std::string> registered;
    HashMapIterator it = record.getAttrGroupHash()->iterator();
    while (it.hasNext()) {
        it.next();
        auto *group = static_cast<CPCRegisterXMLHandler::AttrGroup *>(it.getData());
        {
            std::lock_guard<std::recursive_mutex> g(registrationLock_);
            auto found = registrations_.find(group->name);
            if (found != registrations_.end()) {
                found->second->descriptor = descriptor;
                found->second->client = client;
                reRegistered = true;
                TRC1(TRC1_DETAIL, "Re-register client[%d]: group=%s  version=%s", descriptor, group->name,
                     group->version ? group->version : "");
            } else {
                auto *reg = new GroupRegistration();
                reg->name = strdup(group->name);
                reg->version = group->version ? strdup(group->version) : nullptr;
                reg->descriptor = descriptor;
                reg->client = client;
                reg->threaded = threaded;
                if (threaded) {
                    reg->condition = new std::condition_variable();
                    reg->mutex = new std::mutex();
                } else {
                    reg->condition = &sharedCondition_;
                    reg->mutex = &sharedMutex_;
                }
                registrations_[reg->name] = reg;
                TRC1(TRC1_DETAIL, "Client[%d] registered group=%s  version=%s", descriptor, group->name,
                     group->version ? group->version : "");
            }
        }
        registered.push_back(group->name);
    }
    for (const std::string &name : registered)
        if (server_ != nullptr) server_->attributeGroupRegistered(name.c_str());
    if (collectionDelay_ > 0) {
        std::lock_guard<std::mutex> g(registrationWaitMutex_);
        registrationWaitCondition_.notify_all();
    }
    return reRegistered;
}

void CPS_Socket::sendConnectionProperties(const ClientPtr &client) {
    TRC1_FUNCTION();
    const std::string message = "<connection id=\"" + std::to_string(client->clientId) + "\"></connection>\n";
    TRC1(TRC1_DUMP, "Sending following response to client socket %d: %s", client->fd(), message.c_str());
    if (!writeMessage(client, message, writeDeadline()))
        TRC1(TRC1_ERROR, "Error writing to client socket '%d' sending connection properties", client->fd());
}

CPS_Socket::GroupRegistration *CPS_Socket::lookupRegistration(const char *group, ClientPtr *client) {
    if (group == nullptr) return nullptr;
    std::lock_guard<std::recursive_mutex> g(registrationLock_);
    auto found = registrations_.find(group);
    if (found == registrations_.end()) return nullptr;
    if (client != nullptr) *client = found->second->descriptor == -1 ? nullptr : found->second->client;
    return found->second;
}

bool CPS_Socket::isAttrGroupConnected(const char *group) {
    TRC1_FUNCTION();
    TRC1(TRC1_DETAIL, "Checking attribute group '%s'", group ? group : "");
    ClientPtr client;
    if (lookupRegistration(group, &client) == nullptr) {
        TRC1(TRC1_DETAIL, "Didn't find attribute group '%s'.", group ? group : "");
        return false;
    }
    if (client == nullptr) {
        TRC1(TRC1_DETAIL, "Client was once connected for attribute group '%s', but is not connected now.", group);
        return false;
    }
    return true;
}

void CPS_Socket::wakeCollections() {
    std::vector<std::pair<std::mutex *, std::condition_variable *>> waits;
    {
        std::lock_guard<std::recursive_mutex> g(registrationLock_);
        for (auto &entry : registrations_)
            if (entry.second->threaded) waits.emplace_back(entry.second->mutex, entry.second->condition);
    }
    waits.emplace_back(&sharedMutex_, &sharedCondition_);
    for (auto &[mutex, condition] : waits) {
        std::lock_guard<std::mutex> g(*mutex);
        condition->notify_all();
    }
}

void CPS_Socket::markNotConnected(const ClientPtr &client) {
    std::lock_guard<std::recursive_mutex> g(registrationLock_);
    for (auto &entry : registrations_) {
        if (entry.second->client != client) continue;
        entry.second->descriptor = -1;
        entry.second->client.reset();
    }
}

// ---- writing

bool CPS_Socket::writeMessage(const ClientPtr &client, const std::string &message, Clock::time_point deadline) {
    TRC1_FUNCTION();
    if (client == nullptr) return false;
    if (!client->writeMutex.lockUntil(deadline)) {
        // The writer that holds the lock fails by the same deadline and closes the connection.
        TRC1(TRC1_ERROR, "Write to client socket %d could not start before its deadline", client->fd());
        return false;
    }
    std::lock_guard<WriteLock> lock(client->writeMutex, std::adopt_lock);
    const int descriptor = client->fd();
    if (descriptor == -1) return false;
    size_t sent = 0;
    while (sent < message.size()) {
        const ssize_t n = send(descriptor, message.data() + sent, message.size() - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n > 0) {
            sent += static_cast<size_t>(n);
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
            if (left > 0) {
                struct pollfd p = {descriptor, POLLOUT, 0};
                const int ready = poll(&p, 1, static_cast<int>(std::min<long long>(left, INT32_MAX)));
                if (ready > 0 && (p.revents & (POLLERR | POLLHUP | POLLNVAL)) == 0) continue;
                if (ready < 0 && errno == EINTR) continue;
                if (ready > 0) continue; // the next send reports the error
            }
            TRC1(TRC1_ERROR, "Write to client socket %d could not complete before its deadline (%zu of %zu bytes); "
                             "closing the connection", descriptor, sent, message.size());
        } else {
            TRC1(TRC1_ERROR, "Write to client socket %d failed, errno=%d; closing the connection", descriptor, errno);
        }
        // The listener sees the end of the stream and closes the connection.
        ::shutdown(descriptor, SHUT_RDWR);
        return false;
    }
    return true;
}

// ---- collections

int CPS_Socket::getRequestID() {
    std::lock_guard<std::mutex> g(idLock_);
    ++lastRequestId_;
    if (lastRequestId_ > 268435455) lastRequestId_ = 0;
    return lastRequestId_;
}

void CPS_Socket::collectDataInit(const char *group, bool *done) {
    TRC1_FUNCTION();
    if (collectionDelay_ > 0 && !isAttrGroupConnected(group)) {
        const auto deadline = Clock::now() + std::chrono::seconds(collectionDelay_);
        std::unique_lock<std::mutex> g(registrationWaitMutex_);
        while (!*done) {
            if (registrationWaitCondition_.wait_until(g, deadline) == std::cv_status::timeout) {
                if (isAttrGroupConnected(group)) break;
                TRC1(TRC1_ERROR, "Timed out while waiting for attribute group '%s' to be registered.", group);
                break;
            }
            if (isAttrGroupConnected(group)) break;
        }
    }
    *done = true;
}

namespace {

// The attribute text of one request-information item: name, value (escaped), op and
// logOp when present.
void appendRequestInfo(std::string &out, const List *items, bool xml11) {
    if (items == nullptr) return;
    for (int i = 0; i < items->getCount(); ++i) {
        const auto *item = static_cast<const RequestInfoItem *>(items->get(i));
        out += "<requestInfo name=\"";
        cpc::appendEscaped(out, item->name, xml11);
        out += "\" value=\"";
        cpc::appendEscaped(out, item->value, xml11);
        out += '"';
        if (item->oper != nullptr) {
            out += " op=\"";
            cpc::appendEscaped(out, item->oper, xml11);
            out += '"';
        }
        if (item->connective != nullptr) {
            out += " logOp=\"";
            cpc::appendEscaped(out, item->connective, xml11);
            out += '"';
        }
        out += "/>";
    }
}

bool itemsNeedXml11(const List *items) {
    if (items == nullptr) return false;
    for (int i = 0; i < items->getCount(); ++i) {
        const auto *item = static_cast<const RequestInfoItem *>(items->get(i));
        for (const char *text : {item->name, item->value, item->oper, item->connective})
            if (cpc::escapeNeeds(text).xml11Only) return true;
    }
    return false;
}

// A message built by a function of xml11; built again in XML 1.1 form, after the
// declaration, when some text needs it.
template <typename Build> std::string composeMessage(bool needs11, Build build) {
    std::string message;
    if (needs11) message = cpc::XML11_DECLARATION;
    build(message, needs11);
    return message;
}

bool anyNeedsXml11(std::initializer_list<const char *> texts) {
    for (const char *text : texts)
        if (cpc::escapeNeeds(text).xml11Only) return true;
    return false;
}

} // namespace

CPCDataResponseXMLHandler *CPS_Socket::collectData(const char *group, PERF_OBJECT_STATUS *status,
                                                   PERF_OBJECT_ERROR_CODE *code, const char *requestStartedId,
                                                   const char *subnode, List *requestInfo, bool *disconnected) {
    TRC1_FUNCTION();
    if (disconnected != nullptr) *disconnected = false;
    ClientPtr client;
    GroupRegistration *reg = lookupRegistration(group, &client);
    if (reg == nullptr || client == nullptr) {
        *status = PERF_OBJECT_INACTIVE;
        *code = OBJECT_NOT_FOUND;
        TRC1(TRC1_ERROR, "Requested attribute group '%s' does not exist", group ? group : "");
        return nullptr;
    }
    const int id = getRequestID();
    const std::string idText = std::to_string(id);
    const char *started = requestStartedId != nullptr ? requestStartedId : "";
    const bool needs11 = anyNeedsXml11({started, subnode, group}) || itemsNeedXml11(requestInfo);
    const std::string message = composeMessage(needs11, [&](std::string &m, bool xml11) {
        m += "<dataRequest id=\"" + idText + "\" ";
        m += requestInfo != nullptr ? "reqStartedID=\"" : "requestStartedID=\"";
        cpc::appendEscaped(m, started, xml11);
        m += '"';
        if (subnode != nullptr) {
            m += requestInfo != nullptr ? " subnode=\"" : " subnode=\"";
            cpc::appendEscaped(m, subnode, xml11);
            m += '"';
        }
        m += requestInfo != nullptr ? " ><attrGroup name=\"" : "><attrGroup name=\"";
        cpc::appendEscaped(m, group, xml11);
        m += "\"/>";
        appendRequestInfo(m, requestInfo, xml11);
        m += "</dataRequest>\n";
    });
    if (requestInfo != nullptr) TRC1(TRC1_DETAIL, "Request with filter info : %s", message.c_str());
    {
        std::lock_guard<std::mutex> g(answersLock_);
        pendingAnswers_[id] = nullptr;
    }
    std::unique_lock<std::mutex> send(sendMutex_);
    TRC1(TRC1_DUMP, "Sending following request to client socket %d: %s", client->fd(), message.c_str());
    if (!writeMessage(client, message, writeDeadline())) {
        *status = PERF_OBJECT_INACTIVE;
        *code = GENERIC_ERROR;
        TRC1(TRC1_ERROR, "Error writing to client socket when requesting attribute group '%s' on socket '%d'", group,
             client->fd());
        markNotConnected(client);
        send.unlock();
        std::lock_guard<std::mutex> g(answersLock_);
        pendingAnswers_.erase(id);
        return nullptr;
    }
    const auto start = Clock::now();
    const auto deadline = start + std::chrono::seconds(collectionTimeout_);
    if (reg->threaded) send.unlock();

    CPCDataResponseXMLHandler *result = nullptr;
    {
        std::unique_lock<std::mutex> wait(*reg->mutex);
        for (;;) {
            bool answered = false;
            {
                std::lock_guard<std::mutex> g(answersLock_);
                auto found = pendingAnswers_.find(id);
                if (found != pendingAnswers_.end() && found->second != nullptr) {
                    result = found->second;
                    pendingAnswers_.erase(found);
                    answered = true;
                }
            }
            if (answered) {
                TRC1(TRC1_DETAIL, "Data collection got response from attribute group '%s' for request '%s'", group,
                     idText.c_str());
                break;
            }
            if (client->fd() == -1) {
                // The connection closed (the listener sets it under this mutex's wake-up):
                // no answer can come any more.
                TRC1(TRC1_ERROR, "The connection of attribute group '%s' closed while request id '%s' waited for its answer",
                     group, idText.c_str());
                std::lock_guard<std::mutex> g(answersLock_);
                pendingAnswers_.erase(id);
                *status = PERF_OBJECT_INACTIVE;
                *code = GENERIC_ERROR;
                if (disconnected != nullptr) *disconnected = true;
                break;
            }
            if (Clock::now() >= deadline) {
                TRC1(TRC1_ERROR, "Data collection timed out waiting for response from attribute group '%s' for request id '%s'.",
                     group, idText.c_str());
                std::lock_guard<std::mutex> g(answersLock_);
                pendingAnswers_.erase(id);
                *status = PERF_OBJECT_INACTIVE;
                *code = TIMEOUT;
                break;
            }
            if (reg->condition->wait_until(wait, deadline) == std::cv_status::timeout)
                TRC1(TRC1_DETAIL, "Data collection wait condition wait failed with return code %d", ETIMEDOUT);
        }
    }
    if (send.owns_lock()) send.unlock();
    return result;
}

void CPS_Socket::fileDataResponse(CPCDataResponseXMLHandler *record) {
    TRC1_FUNCTION();
    std::unique_ptr<CPCDataResponseXMLHandler> owned(record);
    const char *group = record->getAttrGroupName();
    GroupRegistration *reg = lookupRegistration(group, nullptr);
    if (reg == nullptr) {
        TRC1(TRC1_ERROR, "Requested attribute group '%s' does not exist", group ? group : "");
        return;
    }
    const int id = record->getResponseID();
    std::lock_guard<std::mutex> wait(*reg->mutex);
    {
        std::lock_guard<std::mutex> g(answersLock_);
        auto found = pendingAnswers_.find(id);
        if (found != pendingAnswers_.end() && found->second == nullptr) {
            found->second = owned.release();
            TRC1(TRC1_DETAIL, "Received response with id %d, put in hash map, waking waiting threads", id);
        } else {
            TRC1(TRC1_ERROR, "Received response we are no longer waiting for with id %d from attribute group %s", id, group);
        }
    }
    reg->condition->notify_all();
}

// ---- take actions

int CPS_Socket::executeTask(const char *group, TaskRequestInfo info, int cannotSendRC, List *instances, List *output) {
    TRC1_FUNCTION();
    const char *command = info.command != nullptr ? info.command : "";
    const auto deadline = Clock::now() + std::chrono::seconds(std::max(info.timeout, 0));
    if (group != nullptr)
        TRC1(TRC1_DETAIL, "Executing task <%s> on attribute group '%s' with timeout %d", command, group, info.timeout);
    else
        TRC1(TRC1_DETAIL, "Executing task <%s> on socket client with timeout %d", command, info.timeout);

    ClientPtr client;
    if (group != nullptr) {
        if (lookupRegistration(group, &client) == nullptr || client == nullptr) {
            TRC1(TRC1_ERROR, "Requested attribute group '%s' does not exist", group);
            return -99;
        }
    } else {
        const char *taskName = info.name != nullptr ? info.name : "";
        std::lock_guard<std::mutex> g(clientsMutex_);
        for (const ClientPtr &candidate : clients_) {
            if (candidate->taskPrefix != nullptr && startsWith(taskName, candidate->taskPrefix)) {
                client = candidate;
                break;
            }
        }
        if (client == nullptr) {
            TRC1(TRC1_ERROR, "No prefix registered for the task %s.", taskName);
            return -98;
        }
    }
    const bool hasSubnode = info.subnodeKey != nullptr;
    if (info.user != nullptr) TRC1(TRC1_DETAIL, "user info set to %s", info.user);
    const bool needs11 = anyNeedsXml11({command, info.user, hasSubnode ? info.subnodeKey : nullptr,
                                        hasSubnode ? info.subnodeType : nullptr});
    const std::string message = composeMessage(needs11, [&](std::string &m, bool xml11) {
        m += "<taskRequest id=\"" + std::to_string(info.taskId) + "\"";
        if (hasSubnode) {
            m += " subnode=\"";
            cpc::appendEscaped(m, info.subnodeKey, xml11);
            m += "\" subnodeType=\"";
            cpc::appendEscaped(m, info.subnodeType != nullptr ? info.subnodeType : "", xml11);
            m += '"';
        }
        m += "><task command=\"";
        cpc::appendEscaped(m, command, xml11);
        m += "\" ";
        if (info.user != nullptr) {
            m += "user=\"";
            cpc::appendEscaped(m, info.user, xml11);
            m += '"';
        }
        m += hasSubnode ? "/></taskRequest>\n" : " /></taskRequest>\n";
    });

    // One exchange at a time: a second take action waits for the slot within its deadline.
    std::unique_lock<std::mutex> task(taskMutex_);
    if (!taskCondition_.wait_until(task, deadline, [this] { return !taskBusy_; })) {
        TRC1(TRC1_ERROR, "Error: condition wait failed with return code %d", ETIMEDOUT);
        return -2;
    }
    taskBusy_ = true;
    taskAnswered_ = false;
    taskRC_ = -2;
    awaitedTaskId_ = info.taskId;
    taskInstances_ = instances;
    taskOutput_ = output;
    task.unlock();

    TRC1(TRC1_DUMP, "Sending following request to client socket %d: %s", client->fd(), message.c_str());
    const bool written = writeMessage(client, message, std::min(deadline, writeDeadline()));
    task.lock();
    int result;
    if (!written) {
        TRC1(TRC1_ERROR, "Error writing to client socket when requesting attribute group '%s' on socket '%d'",
             group ? group : "", client->fd());
        result = cannotSendRC;
    } else if (!taskCondition_.wait_until(task, deadline, [this] { return taskAnswered_; })) {
        TRC1(TRC1_ERROR, "Error: condition wait failed with return code %d", ETIMEDOUT);
        result = -2;
    } else {
        result = taskRC_;
        TRC1(TRC1_DETAIL, "Task returned %d", result);
    }
    awaitedTaskId_ = -1;
    taskInstances_ = nullptr;
    taskOutput_ = nullptr;
    taskBusy_ = false;
    taskCondition_.notify_all();
    return result;
}

void CPS_Socket::fileTaskResponse(CPCDataResponseXMLHandler &record) {
    TRC1_FUNCTION();
    std::lock_guard<std::mutex> task(taskMutex_);
    const int id = record.getResponseID();
    if (awaitedTaskId_ == -1 || id != awaitedTaskId_ || taskAnswered_) {
        TRC1(TRC1_DETAIL, "Received task response '%d' that we are not waiting for", id);
        return;
    }
    taskRC_ = record.getTaskRC();
    List *outputs = record.getTaskOutput();
    List *names = record.getTaskInstances();
    for (int i = 0; i < outputs->getCount(); ++i) {
        if (taskOutput_ != nullptr) taskOutput_->add(strdup(static_cast<const char *>(outputs->get(i))));
        if (taskInstances_ != nullptr)
            taskInstances_->add(strdup(i < names->getCount() ? static_cast<const char *>(names->get(i)) : "No Value"));
    }
    taskAnswered_ = true;
    taskCondition_.notify_all();
}

void CPS_Socket::registerPrefix(const ClientPtr &client, const char *prefix) {
    TRC1_FUNCTION();
    if (prefix == nullptr || *prefix == '\0') {
        TRC1(TRC1_ERROR, "NULL or empty task prefix registration. Registration ignored.");
        return;
    }
    const size_t length = strlen(prefix);
    for (const char *reserved : RESERVED_PREFIXES) {
        if (strncmp(prefix, reserved, std::min(length, strlen(reserved))) == 0) {
            TRC1(TRC1_ERROR,
                 "Registration denied for task prefix %s with client on socket %d, this prefix matches a reserved prefix.",
                 prefix, client->fd());
            return;
        }
    }
    TRC1(TRC1_STATE, "Registering task prefix %s with client on socket %d.", prefix, client->fd());
    char *copy = strdup(prefix);
    char *previous;
    {
        std::lock_guard<std::mutex> g(clientsMutex_);
        previous = client->taskPrefix;
        client->taskPrefix = copy;
    }
    if (server_ != nullptr) server_->registerTaskPrefix(prefix, previous);
    free(previous);
}

// ---- pushed messages

void CPS_Socket::writeAudit(const char *messageId, const char *action, const char *format, const char *argument, int number) {
    Audit_Record_V1_t record = pAudit_Record_V1;
    if (!record) return;
    if (argument != nullptr)
        record(36, 6000, applicationName.c_str(), 0, nullptr, messageId, action, "Custom Data Provider", format,
               "HVSAgent", AFX_GetProductName(), nullptr, nullptr, nullptr, nullptr, "", UINT64_C(0x8010000000000080),
               INT64_C(-1), nullptr, nullptr, argument);
    else
        record(36, 6000, applicationName.c_str(), 0, nullptr, messageId, action, "Custom Data Provider", format,
               "HVSAgent", AFX_GetProductName(), nullptr, nullptr, nullptr, nullptr, "", UINT64_C(0x8010000000000080),
               INT64_C(-1), nullptr, nullptr, number);
}

namespace {

// A variable that decides which program or library the agent's children run: the dynamic
// loader's (LD_PRELOAD, LD_LIBRARY_PATH, LD_AUDIT, ...) and PATH, through which every take
// action's command name is found.
bool changesWhichCodeRuns(const char *name) {
    return name != nullptr && (strncmp(name, "LD_", 3) == 0 || strcmp(name, "PATH") == 0);
}

} // namespace

void CPS_Socket::refuseUnsafeEnvironment(const ClientPtr &client, CPCDataResponseXMLHandler &record) {
    TRC1_FUNCTION();
    auto refuse = [&](const char *what, const char *name) {
        TRC1(TRC1_ERROR,
             "Refused the %s %s from the data provider on socket %d (%s): it is an unsafe ask, the variable changes "
             "which program or library the agent's commands run",
             what, name, client->fd(), client->peer.c_str());
    };
    if (HashMap *variables = record.getEnvMap()) {
        std::vector<std::string> refused;
        HashMapIterator it(variables);
        while (it.hasNext()) {
            it.next();
            if (changesWhichCodeRuns(it.getKey())) refused.emplace_back(it.getKey());
        }
        for (const std::string &name : refused) {
            refuse("environment variable", name.c_str());
            const char *storedKey = nullptr;
            free(variables->remove(name.c_str(), &storedKey));
            free(const_cast<char *>(storedKey));
        }
    }
    // A plain property is exported into the environment as well (a subnode's is not).
    if (List *entries = record.getConfigList()) {
        for (int i = entries->getCount() - 1; i >= 0; --i) {
            auto *entry = static_cast<ConfigUpdateEntry *>(entries->get(i));
            if (entry->subnode != nullptr && entry->type != nullptr) continue;
            if (!changesWhichCodeRuns(entry->key)) continue;
            refuse("configuration property", entry->key);
            freeConfigUpdateEntry(static_cast<ConfigUpdateEntry *>(entries->remove(i)));
        }
    }
}

void CPS_Socket::applyConfigUpdate(CPCDataResponseXMLHandler &record) {
    TRC1_FUNCTION();
    writeAudit("ZRB9005I", "Dynamic Configuration Update", "Processing a dynamic configuration update request.", nullptr, 0);
    ConfigUpdate update;
    update.setNewConfigurationProperties(record.getConfigList());
    update.setNewEnvironmentVariables(record.getEnvMap());
    update.applyConfigurationChanges(record.getSaveConfig());
}

void CPS_Socket::agentShutdownRequest(const ClientPtr &client, CPCDataResponseXMLHandler &record) {
    TRC1_FUNCTION();
    TRC1_ALWAYS("Agent shutdown request from data provider on socket %d.", client->fd());
    writeAudit("ZRB9007I", "Custom Provider Server", "Agent shutdown request from data provider on socket %d.", nullptr,
               client->fd());
    if (shutdownExternalProcesses) shutdownExternalProcesses();
    if (record.isForcedExit()) {
        TRC1(TRC1_ERROR, "Exiting now.");
        // No static destructor may run while the agent's threads still work.
        _exit(0);
    }
    AFX_Shutdown(1);
}

void CPS_Socket::auditRecord(CPCDataResponseXMLHandler &record) {
    TRC1_FUNCTION();
    AuditRecordBulkLoad_t bulk = pAuditRecordBulkLoad;
    if (!bulk) return;
    HashMap *pairs = record.getAuditRecordMap();
    if (pairs == nullptr || pairs->getCount() == 0) {
        TRC1(TRC1_ERROR, "No audit properties were passed with the audit logging request");
        return;
    }
    std::vector<const char *> names;
    std::vector<const char *> values;
    HashMapIterator it = pairs->iterator();
    while (it.hasNext()) {
        it.next();
        names.push_back(it.getKey());
        values.push_back(static_cast<const char *>(it.getData()));
    }
    bulk(names.data(), values.data(), static_cast<int32_t>(names.size()), UINT64_C(0x8010000000000080), 1);
}

// ---- configuration work

void CPS_Socket::queueConfigurationWork(std::function<void()> work) {
    TRC1_FUNCTION();
    std::lock_guard<std::mutex> g(updateMutex_);
    if (updateStop_) {
        TRC1(TRC1_ERROR, "A configuration update from a data provider arrived while shutting down; it is not applied");
        return;
    }
    if (!updateThread_.joinable()) {
        updateThread_ = startThreadOrTrace("the thread that applies data providers' configuration updates",
                                           [this] { runConfigurationWork(); });
        if (!updateThread_.joinable()) {
            // The next update tries again.
            TRC1(TRC1_ERROR, "A configuration update from a data provider is not applied");
            return;
        }
    }
    updates_.push_back(std::move(work));
    updateCondition_.notify_one();
}

void CPS_Socket::runConfigurationWork() {
    pthread_setname_np(pthread_self(), "cdp-cps-update");
    TRC1_FUNCTION();
    std::unique_lock<std::mutex> g(updateMutex_);
    for (;;) {
        updateCondition_.wait(g, [this] { return updateStop_ || !updates_.empty(); });
        if (updateStop_) break;
        std::function<void()> work = std::move(updates_.front());
        updates_.pop_front();
        g.unlock();
        work();
        g.lock();
    }
    if (!updates_.empty())
        TRC1(TRC1_ERROR, "%d configuration updates from data providers were not applied before the shutdown",
             int(updates_.size()));
    updates_.clear();
}

// ---- reverse requests

void CPS_Socket::queueReverseRequest(CPCDataResponseXMLHandler *record, int descriptor) {
    std::lock_guard<std::mutex> g(reverseMutex_);
    reverseQueue_.push_back({record, descriptor});
    reverseCondition_.notify_one();
}

void CPS_Socket::runRequestHandler() {
    TRC1_FUNCTION();
    std::unique_lock<std::mutex> g(reverseMutex_);
    while (!stop_) {
        reverseCondition_.wait(g, [this] { return stop_ || !reverseQueue_.empty() || laneFinished_; });
        laneFinished_ = false;
        // Lanes with nothing left to do end here.
        for (auto lane = reverseLanes_.begin(); lane != reverseLanes_.end();) {
            if (lane->second.busy || !lane->second.waiting.empty()) {
                ++lane;
                continue;
            }
            if (lane->second.worker.joinable()) lane->second.worker.join();
            lane = reverseLanes_.erase(lane);
        }
        while (!stop_ && !reverseQueue_.empty()) {
            ReverseRequest item = reverseQueue_.front();
            reverseQueue_.pop_front();
            ReverseLane &lane = reverseLanes_[item.descriptor];
            lane.waiting.push_back(item.record);
            if (lane.busy) continue;
            // Its last worker has set busy to false and holds nothing any more.
            if (lane.worker.joinable()) lane.worker.join();
            lane.busy = true;
            const int descriptor = item.descriptor;
            lane.worker = startThreadOrTrace("a reverse-request thread", [this, descriptor] { runReverseLane(descriptor); });
            if (!lane.worker.joinable()) {
                // No thread: this connection's requests are answered here, one after the other.
                g.unlock();
                runReverseLane(descriptor);
                g.lock();
            }
        }
    }
    // The lanes end after the request each is answering (its write has its deadline).
    std::vector<std::thread> workers;
    for (auto &lane : reverseLanes_)
        if (lane.second.worker.joinable()) workers.push_back(std::move(lane.second.worker));
    g.unlock();
    for (std::thread &worker : workers) worker.join();
    g.lock();
    for (auto &lane : reverseLanes_)
        for (CPCDataResponseXMLHandler *record : lane.second.waiting) delete record;
    reverseLanes_.clear();
    for (ReverseRequest &item : reverseQueue_) delete item.record;
    reverseQueue_.clear();
}

void CPS_Socket::runReverseLane(int descriptor) {
    TRC1_FUNCTION();
    std::unique_lock<std::mutex> g(reverseMutex_);
    for (;;) {
        ReverseLane &lane = reverseLanes_[descriptor];
        if (stop_ || lane.waiting.empty()) {
            lane.busy = false;
            laneFinished_ = true;
            reverseCondition_.notify_all();
            return;
        }
        CPCDataResponseXMLHandler *record = lane.waiting.front();
        lane.waiting.pop_front();
        g.unlock();
        if (server_ != nullptr) server_->startDataRequest(record, descriptor);
        delete record;
        g.lock();
    }
}

void CPS_Socket::sendData(const char *group, const char *subnode, ResultsManager *rows, int requestId, int descriptor) {
    TRC1_FUNCTION();
    const char *name = group != nullptr ? group : "";
    const int code = rows == nullptr ? OBJECT_NOT_FOUND : static_cast<int>(rows->getPerfErrorCode());

    // The values of every row, read once; each as its UTF-8 text or empty.
    std::vector<std::vector<std::string>> table;
    if (rows != nullptr) {
        const bool withName = rows->getObjectType() == 1 && rows->doResultsReturnInstName();
        ListCursor cursor = rows->getResultInstanceListCursor();
        for (cursor.setToFirst(); cursor.hasMoreElements(); cursor.setToNext()) {
            auto *row = static_cast<ResultInstance *>(cursor.getCurrentElement());
            if (!row->passesFilter()) continue;
            std::vector<std::string> values;
            if (withName) values.push_back(row->getInstanceName() ? row->getInstanceName() : "");
            ListIterator metrics = rows->getOrderedMetricListIterator();
            while (metrics.hasNext()) {
                auto *metric = static_cast<Metric *>(metrics.next());
                ResultMetric *cell = row->getMetric(metric->getPortrexMetricName());
                std::string text;
                if (cell != nullptr) {
                    UTF8String *utf8 = cell->toUTF8String();
                    if (utf8 != nullptr && utf8->getUTF8Value() != nullptr) text = utf8->getUTF8Value();
                    if (utf8 != nullptr && !cell->isUTF8String()) delete utf8;
                }
                values.push_back(std::move(text));
            }
            table.push_back(std::move(values));
        }
    }
    bool controlReference = false;
    bool needs11 = anyNeedsXml11({name, subnode});
    for (const auto &values : table)
        for (const std::string &text : values) {
            const cpc::EscapeNeeds needs = cpc::escapeNeeds(text.c_str());
            controlReference = controlReference || needs.controlReference;
        }
    // A tab declares XML 1.1 in a data response as any other control reference does.
    needs11 = needs11 || controlReference;
    const std::string message = composeMessage(needs11, [&](std::string &m, bool xml11) {
        m.reserve(m.size() + 2048);
        m += "<dataResponse id=\"" + std::to_string(requestId) + "\"";
        if (subnode != nullptr) {
            m += " subnode=\"";
            cpc::appendEscaped(m, subnode, xml11);
            m += '"';
        }
        m += "><attrGroup name=\"";
        cpc::appendEscaped(m, name, xml11);
        m += "\"/>";
        for (const auto &values : table) {
            m += "<in>";
            for (const std::string &text : values) {
                m += "<a v=\"";
                cpc::appendEscaped(m, text.c_str(), xml11);
                m += "\"/>";
            }
            m += "</in>";
        }
        if (code != 0) m += "<error rc=\"" + std::to_string(code) + "\"/>";
        m += "</dataResponse>\n";
    });
    // Only the connection's own write lock: a client that stops reading holds up its own
    // answer (until the write deadline), never another client's collection.
    ClientPtr client = findClient(descriptor);
    TRC1(TRC1_DUMP, "Sending following response to client socket %d: %s", descriptor, traceText(message.data(), message.size()).c_str());
    if (!writeMessage(client, message, writeDeadline()))
        TRC1(TRC1_ERROR, "Error writing to client socket when responding with attribute group '%s' on socket '%d'", name,
             descriptor);
}

// ---- request information

void CPS_Socket::sendStartReqInfo(const char *group, const char *requestStartedId, const List *requestInfo,
                                  const char *subnode) {
    TRC1_FUNCTION();
    if (requestInfo == nullptr) return;
    ClientPtr client;
    if (lookupRegistration(group, &client) == nullptr || client == nullptr) {
        TRC1(TRC1_ERROR, "Requested attribute group '%s' does not exist", group ? group : "");
        return;
    }
    const char *started = requestStartedId != nullptr ? requestStartedId : "";
    const bool needs11 = anyNeedsXml11({group, started, subnode}) || itemsNeedXml11(requestInfo);
    const std::string message = composeMessage(needs11, [&](std::string &m, bool xml11) {
        m += "<startRequestInfo ag=\"";
        cpc::appendEscaped(m, group, xml11);
        m += "\" requestStartedID=\"";
        cpc::appendEscaped(m, started, xml11);
        m += '"';
        if (subnode != nullptr) {
            m += " subnode=\"";
            cpc::appendEscaped(m, subnode, xml11);
            m += '"';
        }
        m += '>';
        appendRequestInfo(m, requestInfo, xml11);
        m += "</startRequestInfo>\n";
    });
    TRC1(TRC1_DUMP, "Sending following request to client socket %d: %s", client->fd(), message.c_str());
    if (!writeMessage(client, message, writeDeadline()))
        TRC1(TRC1_ERROR, "Error writing to client socket when requesting attribute group '%s' on socket '%d'", group,
             client->fd());
}

void CPS_Socket::sendStopReqInfo(const char *group, const char *requestStartedId, const char *subnode) {
    TRC1_FUNCTION();
    ClientPtr client;
    if (lookupRegistration(group, &client) == nullptr || client == nullptr) {
        TRC1(TRC1_ERROR, "Requested attribute group '%s' does not exist", group ? group : "");
        return;
    }
    const char *started = requestStartedId != nullptr ? requestStartedId : "";
    const bool shuttingDown = shutdownQuery_ != nullptr && shutdownQuery_() == 1;
    const bool needs11 = anyNeedsXml11({group, started, subnode});
    const std::string message = composeMessage(needs11, [&](std::string &m, bool xml11) {
        m += "<stopRequestInfo ag=\"";
        cpc::appendEscaped(m, group, xml11);
        m += "\" requestStartedID=\"";
        cpc::appendEscaped(m, started, xml11);
        m += shuttingDown ? "\" shuttingDown=\"true\"" : "\" shuttingDown=\"false\"";
        if (subnode != nullptr) {
            m += " subnode=\"";
            cpc::appendEscaped(m, subnode, xml11);
            m += '"';
        }
        m += "/>\n";
    });
    TRC1(TRC1_DUMP, "Sending following request to client socket %d: %s", client->fd(), message.c_str());
    if (!writeMessage(client, message, writeDeadline()))
        TRC1(TRC1_ERROR, "Error writing to client socket when requesting attribute group '%s' on socket '%d'", group,
             client->fd());
}

// ---- stopping

bool CPS_Socket::shutdownClient(const char *group) {
    TRC1_FUNCTION();
    ClientPtr client;
    if (lookupRegistration(group, &client) == nullptr || client == nullptr) {
        TRC1(TRC1_ERROR, "Requested attribute group '%s' does not exist", group ? group : "");
        return false;
    }
    TRC1(TRC1_DUMP, "Sending following request to client socket %d: <shutdown/>", client->fd());
    if (!writeMessage(client, "<shutdown/>\n", writeDeadline())) {
        TRC1(TRC1_ERROR, "Error writing shutdown request to client socket. Associated attribute group: '%s', on socket '%d'",
             group, client->fd());
        return false;
    }
    return true;
}

void CPS_Socket::shutdownClientFully(List *groups) {
    TRC1_FUNCTION();
    if (groups == nullptr) return;
    for (int i = 0; i < groups->getCount(); ++i) {
        const char *group = static_cast<const char *>(groups->get(i));
        ClientPtr client;
        lookupRegistration(group, &client);
        if (!shutdownClient(group)) continue;
        if (client == nullptr) return;
        // The registrations let go at once; the listener closes the descriptor it polls.
        markNotConnected(client);
        {
            std::lock_guard<WriteLock> w(client->writeMutex);
            if (client->fd() != -1) ::shutdown(client->fd(), SHUT_RDWR);
        }
        wakeListener();
        return;
    }
}

void CPS_Socket::shutdown() {
    TRC1_FUNCTION();
    stop_ = true;
    wakeListener();
    {
        std::lock_guard<std::mutex> g(reverseMutex_);
        reverseCondition_.notify_all();
    }
    {
        std::lock_guard<std::mutex> g(updateMutex_);
        updateStop_ = true;
    }
    updateCondition_.notify_all();
    // The update under way, if any, ends first (a restart it waits for is woken by the
    // provider server's stop, which comes before this one).
    if (updateThread_.joinable() && updateThread_.get_id() != std::this_thread::get_id()) updateThread_.join();
    std::unique_lock<std::mutex> g(runMutex_);
    if (listenerRunning_) {
        // The listener closes every connection on its way out.
        runCondition_.wait_for(g, std::chrono::seconds(10), [this] { return !listenerRunning_; });
        if (!listenerRunning_) return;
    }
    if (closedAll_) return;
    closedAll_ = true;
    g.unlock();
    std::vector<ClientPtr> remaining;
    {
        std::lock_guard<std::mutex> c(clientsMutex_);
        remaining = clients_;
    }
    for (const ClientPtr &client : remaining) closeClient(client, false);
    if (listenDescriptor_ > 0) close(listenDescriptor_);
    listenDescriptor_ = -1;
}
