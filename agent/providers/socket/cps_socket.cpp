// The socket server's connections: construction and settings, the listening socket, the
// listener thread that accepts, polls and closes connections, whole-message writes and the
// stop.
#include "cps_socket.h"

#include "afx.h"
#include "s_adutil.h"
#include "socketprovider_internal.h"
#include "ywn.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <strings.h>
#include <sys/eventfd.h>
#include <sys/random.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

using socketprovider::writeAudit;

namespace {

// Ids 1 to 15 are kept as bits 0 to 14 of clientIdsInUse_.
constexpr int MAX_CLIENT_IDS = 15;

// Returns 32 bytes as 64 hexadecimal digits, for use when no secret is configured.
std::string randomSecret() {
    unsigned char bytes[32];
    size_t got = 0;
    // getrandom may deliver fewer bytes than asked or be interrupted by a signal, so the loop
    // continues from the count reached. Other errors leave the loop for the second source below,
    // which fills in just the bytes still missing.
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
        // The high half of the byte comes first: 0xA7 becomes a7.
        secret += hex[b >> 4];
        secret += hex[b & 15];
    }
    // A plain memset of a buffer that is not read again may be dropped by the compiler;
    // explicit_bzero is not.
    explicit_bzero(bytes, sizeof bytes);
    return secret;
}

// Reads a whole number from 0 to 31536000, a year in seconds, and gives the default for anything
// else. Text after the number is ignored, so 30s gives 30, while abc and -5 give the default. Zero
// is accepted, so callers that need at least 1 check for it themselves. The constructor reads some
// counts through it too, which puts them under the same upper limit.
int settingSeconds(const char *name, int dflt) {
    const char *text = SVC1_GetEnv(name, nullptr);
    if (text == nullptr || *text == '\0') return dflt;
    char *end = nullptr;
    long value = strtol(text, &end, 10);
    if (end == text || value < 0 || value > 86400 * 365) return dflt;
    return static_cast<int>(value);
}

// A byte count setting: a positive decimal number, else the default.
size_t settingBytes(const char *name, size_t dflt) {
    TRC1_FUNCTION();
    const char *text = SVC1_GetEnv(name, nullptr);
    if (text == nullptr || *text == '\0') return dflt;
    char *end = nullptr;
    // strtoull reports an overflow through errno and does not clear it on success, so an old value
    // would make a good number look bad.
    errno = 0;
    const unsigned long long value = strtoull(text, &end, 10);
    // Unlike settingSeconds, this refuses trailing text, so 64k gives the default and not 64. The
    // minus sign needs its own test because strtoull accepts it and wraps the value: -1 would turn
    // into the largest count there is.
    if (end == text || *end != '\0' || errno != 0 || value == 0 || *text == '-') {
        TRC1(TRC1_ERROR, "The setting %s=%s is not a positive number of bytes; %zu is used", name, text, dflt);
        return dflt;
    }
    return static_cast<size_t>(value);
}

// Formats the address without a name lookup, so the listener thread, which calls this for each new
// connection, does not wait on a name server. A family other than IPv4 or IPv6 gives the text for
// unknown.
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

} // namespace

// ---- construction

CPS_Socket::CPS_Socket(CPSProviderServer *server) : server_(server), shutdownQuery_(AFX_QueryShutdown) {
    TRC1_FUNCTION();
    collectionDelay_ = settingSeconds("VEV_COLLECTION_DELAY", 0);
    collectionTimeout_ = settingSeconds("VEV_COLLECTION_TIMEOUT", 60);
    TRC1(TRC1_DETAIL, "Data collection initial delay set to %d", collectionDelay_);
    TRC1(TRC1_DETAIL, "Data collection timeout set to %d", collectionTimeout_);
    registerTime_ = settingSeconds("VEV_CPS_REGISTERTIME", 5);
    // Zero would make a new connection overdue on the listener's next pass, before it could
    // register.
    if (registerTime_ < 1) registerTime_ = 5;
    maxUnregistered_ = settingSeconds("VEV_CPS_MAXUNREGISTERED", 64);
    // makeRoomForUnregistered counts on a limit of at least 1: with 0 it would go on to close the
    // oldest waiting connection even when there is none.
    if (maxUnregistered_ < 1) maxUnregistered_ = 64;
    maxRows_ = settingSeconds("VEV_CPS_MAXROWS", 100000);
    if (maxRows_ < 1) maxRows_ = 100000;
    // The member's own initial value serves as the default.
    maxQueued_ = settingBytes("VEV_CPS_MAXQUEUED", maxQueued_);
    const char *configured = SVC1_GetEnv("VEV_DP_CLIENT_SECRET", nullptr);
    // A secret that is set but empty counts as not set, and a random one takes its place for the
    // life of this object.
    secret_ = configured != nullptr && *configured != '\0' ? configured : randomSecret();
    // Non-blocking, so a read of the counter cannot stall the listener. If creation fails the
    // descriptor stays negative: wakeListener then does nothing, and poll passes over the entry.
    wakeDescriptor_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (wakeDescriptor_ < 0) TRC1(TRC1_ERROR, "Error: Unable to create the listener's wake-up descriptor, errno=%d", errno);
}

CPS_Socket::~CPS_Socket() {
    // The threads have to be stopped and the connections closed before the maps they use are taken
    // apart.
    shutdown();
    for (auto &entry : registrations_) {
        GroupRegistration *reg = entry.second;
        // A threaded registration owns its mutex and condition. The others use a pair they do not
        // own, which must not be deleted here.
        if (reg->threaded) {
            delete reg->condition;
            delete reg->mutex;
        }
        free(reg->name);
        free(reg->version);
        delete reg;
    }
    // Answers that were filed but not collected are still owned by the map; for an empty slot the
    // delete of null does nothing.
    for (auto &pending : pendingAnswers_) delete pending.second;
    if (wakeDescriptor_ >= 0) close(wakeDescriptor_);
    explicit_bzero(secret_.data(), secret_.size());
}

// Runs when the last holder of the entry lets go, which can be well after closeClient. The trace
// therefore uses number, which keeps the original value, as descriptor is -1 by then.
CPS_Socket::ClientEntry::~ClientEntry() {
    TRC1_FUNCTION();
    free(taskPrefix);
    // One line for every answer of the connection that could not be written.
    if (unanswered > 0)
        TRC1(TRC1_ERROR,
             "Error writing to client socket when responding with attribute group '%s' on socket '%d': %llu answers to "
             "the data requests of the data provider at %s were not written, its connection had failed",
             firstUnanswered.c_str(), number, unanswered.load(), peer.c_str());
}

// ---- opening

bool CPS_Socket::open(int port) {
    // Every path returns true, failures too. A socket that could not be opened or bound shows in
    // listenDescriptor_ being -1, which makes run stop before its first poll.
    TRC1_FUNCTION();
    port_ = static_cast<unsigned>(port);
    memset(&listenAddress_, 0, sizeof listenAddress_);
    socklen_t addressLength = sizeof(struct sockaddr_in);
    auto *v4 = reinterpret_cast<struct sockaddr_in *>(&listenAddress_);
    v4->sin_family = AF_INET;
    v4->sin_port = htons(static_cast<uint16_t>(port));

    const char *allow = SVC1_GetEnv("VEV_DP_ALLOW_REMOTE", nullptr);
    // Unless the setting is YES, in any mix of upper and lower case, the server listens on the
    // loopback interface and cannot be reached from other machines.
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
                // The IPv6 form lies over the same storage as the IPv4 one filled in above, so it
                // is cleared and the family and port are set again. bind also needs the longer
                // address length.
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
    // Lets a restarted agent bind its port while old connections of the previous run still linger
    // in the TCP stack.
    if (setsockopt(descriptor, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0) TRC1(TRC1_ERROR, "Error setting SO_REUSEADDR option");
    if (bind(descriptor, reinterpret_cast<struct sockaddr *>(&listenAddress_), addressLength) != 0) {
        TRC1(TRC1_ERROR, "Error: Bind failed for local address TCP socket %d, port=%d, errno=%d", descriptor, port, errno);
        close(descriptor);
        listenDescriptor_ = -1;
        return true;
    }
    // Port 0 asks the kernel to choose one, so the real number has to be read back after bind. It
    // is converted from network byte order before it goes into port_.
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
    // Stored once the socket is set up. From here on a value of 1 or more tells run that there is
    // a listener to serve.
    listenDescriptor_ = descriptor;
    return true;
}

// ---- the listener

void *CPS_Socket::startListenerThread(void *server) {
    // Thread entry point: the argument must be a pointer to this class, and the object must
    // outlive the thread.
    static_cast<CPS_Socket *>(server)->run();
    return nullptr;
}

void *CPS_Socket::startReverseRequestProcessingThread(void *server) {
    static_cast<CPS_Socket *>(server)->runRequestHandler();
    return nullptr;
}

// Makes the listener's poll return so that it looks again at its stop flag and its connections.
// Each call adds 1 to the eventfd counter, and the listener's read takes the whole sum, so several
// calls in quick succession cost one pass.
void CPS_Socket::wakeListener() {
    if (wakeDescriptor_ < 0) return;
    uint64_t one = 1;
    // The result can be ignored: a write refused because the counter is full means that a wake-up
    // is already waiting.
    ssize_t written = write(wakeDescriptor_, &one, sizeof one);
    (void)written;
}

// The listener's loop. Each pass closes what is due, works out when the next deadline falls, polls
// the listening socket and the connections, and then accepts and reads. On the way out it closes
// the remaining connections and reports the end to closeAllClients.
void CPS_Socket::run() {
    TRC1_FUNCTION();
    {
        std::lock_guard<std::mutex> g(runMutex_);
        // closeAllClients may have finished before this thread got going; there is nothing left to
        // serve then.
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
        closeDrainedClients();
        closeFailedClients();
        const auto now = Clock::now();
        // Also yields the next registration deadline, which limits how long poll may sleep.
        // Without a waiting connection or an accept pause, poll sleeps until something happens.
        auto wakeAt = closeOverdueClients(now);
        // Out of descriptors, the pending connection would make poll return at once: the
        // listening socket rests until the pause ends.
        const bool acceptPaused = descriptorsExhausted_ && now < acceptPausedUntil_;
        if (acceptPaused) wakeAt = std::min(wakeAt, acceptPausedUntil_);
        int timeout = -1;
        if (wakeAt != Clock::time_point::max()) {
            // Rounded up: with 0.4 ms left, rounding down would give 0, and the loop would spin
            // until the deadline was reached.
            const auto left = std::chrono::ceil<std::chrono::milliseconds>(wakeAt - now).count();
            timeout = static_cast<int>(std::clamp<long long>(left, 0, INT32_MAX));
        }
        polled.clear();
        polledClients.clear();
        // The first two places are fixed: the wake-up descriptor at 0 and the listening socket at
        // 1. Connections follow from 2, so polled[i] belongs to polledClients[i - 2], and both
        // vectors must grow together. poll ignores an entry whose descriptor is negative, which is
        // how the paused listening socket is left out.
        polled.push_back({wakeDescriptor_, POLLIN, 0});
        polled.push_back({acceptPaused ? -1 : listenDescriptor_, POLLIN, 0});
        TRC1(TRC1_DETAIL, "fd_set on listener: %d", listenDescriptor_);
        {
            // Held while the lists are built and released before poll, so other threads can use
            // clients_ while the listener sleeps.
            std::lock_guard<std::mutex> g(clientsMutex_);
            for (const ClientPtr &client : clients_) {
                if (client->fd() == -1) continue;
                // Its worker is behind, or it ended and its worker finishes its lines.
                if (client->lines.held || client->lines.closeWhenDrained) continue;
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
            // Resets the counter to zero; otherwise the next poll would return at once.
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
            // Something earlier in this pass, such as making room for a new connection, may have
            // closed this one since poll returned. The shared pointer keeps the entry valid for
            // the test.
            if (polled[i].revents == 0 || client->fd() == -1) continue;
            if (polled[i].revents & POLLNVAL) {
                // The descriptor poll names is the failed one.
                TRC1(TRC1_DETAIL, "Closing a failed socket %d", client->fd());
                closeClient(client, true);
                continue;
            }
            // Hang-ups and errors come here too, not just readable data.
            clientSocketWorker(client);
        }
    }
    // The listener closes what it served, so that no descriptor is closed under its poll.
    std::vector<ClientPtr> remaining;
    {
        // closeClient takes this mutex and removes the entry from clients_, so the loop works on a
        // copy made beforehand.
        std::lock_guard<std::mutex> g(clientsMutex_);
        remaining = clients_;
    }
    for (const ClientPtr &client : remaining) closeClient(client, false);
    // The flags change after the last connection is closed, because closeAllClients takes them as
    // its sign that nothing is left to do.
    std::lock_guard<std::mutex> g(runMutex_);
    if (listenDescriptor_ > 0) close(listenDescriptor_);
    listenDescriptor_ = -1;
    listenerRunning_ = false;
    closedAll_ = true;
    runCondition_.notify_all();
}

// Takes one pending connection and adds it as unregistered, with a time limit for its
// registration. Further pending connections are left for the next passes, since poll reports the
// socket again.
void CPS_Socket::acceptClient() {
    TRC1_FUNCTION();
    struct sockaddr_storage peer {};
    socklen_t length = sizeof peer;
    const int descriptor = accept4(listenDescriptor_, reinterpret_cast<struct sockaddr *>(&peer), &length, SOCK_CLOEXEC);
    if (descriptor < 0) {
        // Saved first, as later calls such as the trace may change errno.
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
        // Limits the trace when accept keeps failing. With a period of 100, the 1st failure is
        // traced, the next 100 are not, and the 102nd is traced again. A success resets the count.
        if (++acceptFailures_ > ACCEPT_TRACE_PERIOD) acceptFailures_ = 0;
        return;
    }
    acceptFailures_ = 0;
    if (descriptorsExhausted_) {
        TRC1(TRC1_ERROR, "Accepting data provider connections again");
        descriptorsExhausted_ = false;
    }
    // Done before the new connection joins the list, so it cannot be chosen for closing itself,
    // and the number of unregistered ones stays within maxUnregistered_.
    makeRoomForUnregistered();
    TRC1(TRC1_DETAIL, "Establishing connection with a data provider on socket %d", descriptor);
    const std::string address = numericAddress(peer);
    // The test is on the IPv4 loopback text, so an IPv6 peer is audited even when it is local.
    if (address != "127.0.0.1") writeAudit("ZRB9006I", "Remote Custom Client", "Custom data client connected from system %s.", address.c_str(), 0);
    int on = 1;
    setsockopt(descriptor, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    auto client = std::make_shared<ClientEntry>();
    client->descriptor = descriptor;
    // Keeps the socket number for traces after descriptor has become -1.
    client->number = descriptor;
    client->peer = address;
    client->registerBy = Clock::now() + std::chrono::seconds(registerTime_);
    // Its client id comes with its registration: a connection that never registers needs none.
    std::lock_guard<std::mutex> g(clientsMutex_);
    clients_.push_back(client);
    TRC1(TRC1_DETAIL, "Added new socket %d to client entry list", descriptor);
}

// Closes the longest waiting unregistered connection when the limit is reached. With a limit of
// 64, 63 waiting connections leave room; at 64 one is closed, and the newcomer brings the count
// back to 64.
void CPS_Socket::makeRoomForUnregistered() {
    TRC1_FUNCTION();
    ClientPtr oldest;
    {
        std::lock_guard<std::mutex> g(clientsMutex_);
        int waiting = 0;
        for (const ClientPtr &client : clients_) {
            if (client->authenticated || client->fd() == -1) continue;
            // New entries are added at the end of clients_, so the first unregistered one found
            // has waited longest.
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
    // Stays set while the limit keeps being reached, so the error is traced once per such spell
    // and not for each connection.
    unregisteredFull_ = true;
    TRC1(TRC1_DETAIL, "Closing unregistered connection on socket %d from %s to make room", oldest->fd(), oldest->peer.c_str());
    closeClient(oldest, false);
}

void CPS_Socket::closeFailedClients() {
    std::vector<ClientPtr> failed;
    {
        // The candidates are gathered under the lock and closed after it, because closeClient
        // takes clientsMutex_ itself and the mutex is not recursive.
        std::lock_guard<std::mutex> g(clientsMutex_);
        for (const ClientPtr &client : clients_)
            if (client->failed && client->fd() != -1) failed.push_back(client);
    }
    for (const ClientPtr &client : failed) {
        {
            // Lines read before the failure are handed on first (closeDrainedClients).
            std::lock_guard<std::mutex> g(client->lines.mutex);
            if (client->lines.pending()) {
                // The first time, the socket is shut down so that nothing more is exchanged. The
                // flag keeps run from polling the connection and later passes from repeating the
                // call.
                if (!client->lines.closeWhenDrained) ::shutdown(client->fd(), SHUT_RDWR);
                client->lines.closeWhenDrained = true;
                continue;
            }
        }
        closeClient(client, false);
    }
}

// Closes the connections whose registration time is up and returns the earliest deadline of those
// still waiting, or the largest time point when none waits.
CPS_Socket::Clock::time_point CPS_Socket::closeOverdueClients(Clock::time_point now) {
    TRC1_FUNCTION();
    std::vector<ClientPtr> overdue;
    Clock::time_point next = Clock::time_point::max();
    {
        std::lock_guard<std::mutex> g(clientsMutex_);
        for (const ClientPtr &client : clients_) {
            if (client->authenticated || client->fd() == -1) continue;
            // A deadline equal to now counts as passed. Both this function and run's time-out use
            // the same now, so a connection is either closed here or leaves some time to sleep.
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

// Hands out the lowest free id: with 1 and 2 taken the bits are 3, the result is 3 and the bits
// become 7. Takes no lock itself; closeClient releases ids under clientsMutex_, so a caller must
// hold that mutex.
int CPS_Socket::getFreeClientId() {
    TRC1_FUNCTION();
    for (int id = 1; id <= MAX_CLIENT_IDS; ++id) {
        if ((clientIdsInUse_ & (1u << (id - 1))) == 0) {
            clientIdsInUse_ |= 1u << (id - 1);
            return id;
        }
    }
    TRC1(TRC1_ERROR, "WARNING: There are no available custom provider client connection ids, re-using value 1");
    // With all 15 ids taken, id 1 is shared. closeClient therefore looks for another holder before
    // it releases an id.
    return 1;
}

void CPS_Socket::clearClientId(int id) {
    // Id 0, held by a connection that has not been given one, falls outside the range and is
    // ignored.
    if (id >= 1 && id <= MAX_CLIENT_IDS) clientIdsInUse_ &= ~(1u << (id - 1));
}

int CPS_Socket::getClientCount() {
    // The count includes connections that have not registered yet.
    std::lock_guard<std::mutex> g(clientsMutex_);
    return static_cast<int>(clients_.size());
}

CPS_Socket::ClientPtr CPS_Socket::findClient(int descriptor) {
    // Closed entries have descriptor -1, so a search for -1 is refused instead of returning one of
    // them. The result shares ownership and stays valid after the lock is released.
    std::lock_guard<std::mutex> g(clientsMutex_);
    for (const ClientPtr &client : clients_)
        if (client->fd() == descriptor && descriptor != -1) return client;
    return nullptr;
}

// Takes a connection out of service: first out of clients_, then the socket, then the threads that
// wait on it, and last its groups. A second call for the same connection finds descriptor -1 and
// returns. The flag affects only the trace.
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
            bool shared = client->clientId == 0;
            for (const ClientPtr &other : clients_) shared = shared || other->clientId == client->clientId;
            if (!shared) clearClientId(client->clientId);
        }
    }
    // Wakes a writer blocked on this connection, then waits for it to let go.
    ::shutdown(descriptor, SHUT_RDWR);
    {
        std::lock_guard<WriteLock> w(client->writeMutex);
        TRC1(TRC1_DETAIL, "closing socket %d", descriptor);
        // Closed and set to -1 under the write mutex. The kernel may give the number to the next
        // connection at once, and a writer still using the old value would send its message to the
        // wrong client.
        close(descriptor);
        client->descriptor = -1;
    }
    {
        // Its worker, if any, drops what waits and ends.
        std::lock_guard<std::mutex> g(client->lines.mutex);
        client->lines.ready.notify_all();
    }
    // A collection waiting for this connection's answer ends now, not at its time-out.
    wakeCollections();
    // The entry can live on while other threads hold it, so the buffer's memory is given back now.
    client->partial.clear();
    client->partial.shrink_to_fit();
    if (traceAsFailure) TRC1(TRC1_ERROR, "Failed receiving client data, closed client connection %d", descriptor);
    std::vector<std::string> groups;
    {
        std::lock_guard<std::recursive_mutex> g(registrationLock_);
        for (auto &entry : registrations_) {
            GroupRegistration *reg = entry.second;
            if (reg->client != client) continue;
            // The names are copied so that the server can be told after registrationLock_ is
            // released. The registrations themselves stay; without a client, lookups treat their
            // groups as not connected.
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

// ---- writing

bool CPS_Socket::writeMessage(const ClientPtr &client, const std::string &message, Clock::time_point deadline,
                              std::atomic<size_t> *unsent) {
    // Sends the message whole or gives the connection up: a client that got half a message could
    // not make sense of the next one. The deadline covers the wait for the lock as well as the
    // sending. While it runs, unsent shows the bytes still to go.
    TRC1_FUNCTION();
    // After a failed write nothing more goes to the connection: it is being closed.
    if (client == nullptr || client->failed) return false;
    if (!client->writeMutex.lockUntil(deadline)) {
        // The writer that holds the lock fails by the same deadline and closes the connection.
        TRC1(TRC1_ERROR, "Write to client socket %d could not start before its deadline", client->fd());
        return false;
    }
    // lockUntil has already taken the lock; adopt_lock makes the guard release it without locking
    // again.
    std::lock_guard<WriteLock> lock(client->writeMutex, std::adopt_lock);
    // Read after the lock is held, since closeClient may have closed the socket during the wait.
    const int descriptor = client->fd();
    if (descriptor == -1) return false;
    // Sets the caller's count back to 0 on every way out. It is declared after the lock guard and
    // so runs first, before another writer can start.
    struct Unsent {
        std::atomic<size_t> *count;
        ~Unsent() {
            if (count != nullptr) count->store(0);
        }
    } following{unsent};
    if (unsent != nullptr) unsent->store(message.size());
    size_t sent = 0;
    while (sent < message.size()) {
        // MSG_DONTWAIT makes a full send buffer return an error instead of blocking, so the
        // deadline can be kept. MSG_NOSIGNAL turns a closed peer into an error code where SIGPIPE
        // would end the process.
        const ssize_t n = send(descriptor, message.data() + sent, message.size() - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n > 0) {
            // The kernel may take part of the data: if 600 of 1000 bytes go, the next send starts
            // at byte 600 with 400 left.
            sent += static_cast<size_t>(n);
            if (unsent != nullptr) unsent->store(message.size() - sent);
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            // Truncated to whole milliseconds, so less than one left counts as the deadline having
            // passed.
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
        // The listener sees the end of the stream and closes the connection; nothing more is
        // written to it.
        client->failed = true;
        ::shutdown(descriptor, SHUT_RDWR);
        return false;
    }
    return true;
}

// ---- stopping

bool CPS_Socket::shutdownClient(const char *group) {
    // Sends the shutdown notice to the group's client. True means that the notice was written, not
    // that the client has acted on it or closed.
    TRC1_FUNCTION();
    ClientPtr client;
    if (lookupRegistration(group, &client) == nullptr || client == nullptr) {
        TRC1(TRC1_ERROR, "Requested attribute group '%s' does not exist", group ? group : "");
        return false;
    }
    TRC1(TRC1_DUMP, "Sending following request to client socket %d: <shutdown/>", client->fd());
    // The connection ends after the notice anyway (the agent's stop, or the client's restart):
    // a client that does not read gets SHUTDOWN_NOTICE_WAIT, not the whole write deadline, and
    // is then closed, so that it holds up neither the stop nor the restart.
    if (!writeMessage(client, "<shutdown/>\n", std::min(writeDeadline(), Clock::now() + SHUTDOWN_NOTICE_WAIT))) {
        TRC1(TRC1_ERROR, "Error writing shutdown request to client socket. Associated attribute group: '%s', on socket '%d'",
             group, client->number);
        // writeMessage can also return false without marking the connection, when its lock was not
        // free in time. Setting the flag here covers that case, and the wake-up lets
        // closeFailedClients act now and not at the next event.
        client->failed = true;
        wakeListener();
        return false;
    }
    return true;
}

// Stops one client, known by its groups: the first group whose notice can be written is enough,
// and the rest are skipped.
void CPS_Socket::shutdownClientFully(List *groups) {
    TRC1_FUNCTION();
    if (groups == nullptr) return;
    for (int i = 0; i < groups->getCount(); ++i) {
        const char *group = static_cast<const char *>(groups->get(i));
        ClientPtr client;
        // Looked up before the notice, because the client may leave as soon as it reads it, and
        // the registration would then no longer lead to its entry.
        lookupRegistration(group, &client);
        if (!shutdownClient(group)) continue;
        if (client == nullptr) return;
        // The registrations let go at once; the listener closes the descriptor it polls.
        markNotConnected(client);
        {
            // closeClient closes the descriptor under the same lock, so the number cannot change
            // hands between the test and the shutdown.
            std::lock_guard<WriteLock> w(client->writeMutex);
            if (client->fd() != -1) ::shutdown(client->fd(), SHUT_RDWR);
        }
        wakeListener();
        return;
    }
}

// Stops the threads in order and then closes the connections. The destructor calls it as well: on
// a second call the update thread is no longer joinable, and closeAllClients returns early once
// everything is closed.
void CPS_Socket::shutdown() {
    TRC1_FUNCTION();
    // Set before the wake-up, so the listener finds it true when its poll returns.
    stop_ = true;
    wakeListener();
    {
        // Taking the mutex before notifying keeps the signal from falling between a waiting
        // thread's test of its condition and its sleep.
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
    closeAllClients();
    // The connections' workers end after the line each is handling; what waits is dropped.
    waitForLineWorkers();
}

void CPS_Socket::closeAllClients() {
    // Leaves the closing to the listener if it runs and waits up to 10 seconds for it. If it is
    // not running, or does not finish in that time, this thread closes the connections itself.
    std::unique_lock<std::mutex> g(runMutex_);
    if (listenerRunning_) {
        // The listener closes every connection on its way out.
        runCondition_.wait_for(g, std::chrono::seconds(10), [this] { return !listenerRunning_; });
        if (!listenerRunning_) return;
    }
    if (closedAll_) return;
    // Set before the mutex is released, so a listener thread that starts late sees it and returns
    // from run at once.
    closedAll_ = true;
    // closeClient takes several other locks and calls the provider server, so runMutex_ is not
    // held across it.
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
