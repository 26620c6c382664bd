// The trap listener: one thread that owns the trap port (an IPv6 and an IPv4 UDP socket),
// starts the engine and the manager library, registers the SNMPv3 user for notifications and
// feeds every datagram to the engine; and the work of the engine's hooks for traps, informs
// and outgoing messages.
#include "snmpeventqueryclass.h"

#include "configmap.h"
#include "metadata.h"
#include "resultinstance.h"
#include "snmp_print.h"
#include "snmp_stats.h"
#include "snmp_usm.h"
#include "snmplog.h"
#include "snmpmgr.h"
#include "snmpparsinglock.h"
#include "snmpsetting.h"
#include "subnodemanager.h"
#include "ywn.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

// A group's createTrapListenerThread starts receiveTraps, which opens the sockets, initialises the
// engine through this pair of function pointers and then polls until snmpEventStopListener raises
// the stop flag. Each datagram goes to the engine's process function, and the engine's hooks come
// back into the snmpEventHandle functions and snmpEventSendMessage. Traps and informs are reduced
// to enterprise, generic and specific number, matched to a group and delivered as a row. Sender
// names come from a cache filled by a separate look-up thread. Both pointers must be set before
// the listener starts, or start-up fails with GENERIC_ERROR.
SnmpEventEngine snmpEventEngine = {nullptr, nullptr};
// The sockets that answers go out on, -1 while there is none. The listener sets them once start-up
// has succeeded, and snmpEventStopListener closes them after the thread has been joined.
int snmp_send_fd = -1;
int snmp_send_fd6 = -1;

void snmpEventStopGroupsWait();

namespace {

// The length passed to recvfrom; a UDP datagram longer than this is cut to 16384 bytes before the
// engine sees it.
constexpr size_t kTrapBufferSize = 16384;
// Index into the snmpgroup counters, raised when a community is refused.
constexpr int kSnmpInBadCommunityNames = 4;
// The order matters: an entry's index, 0 to 5, is the generic trap number that
// getInformGenericType returns.
const char *const SNMP_GENERIC_TRAP_OIDS[] = {"1.3.6.1.6.3.1.1.5.1", "1.3.6.1.6.3.1.1.5.2", "1.3.6.1.6.3.1.1.5.3",
                                              "1.3.6.1.6.3.1.1.5.4", "1.3.6.1.6.3.1.1.5.5", "1.3.6.1.6.3.1.1.5.6"};

// The listener thread and its wake-up pipe; the stop flag lives here, not in a group.
std::mutex listenerLock;
pthread_t listenerThread;
// True from a successful pthread_create until the join; guarded by listenerLock, it keeps a second
// group from starting a second listener and tells the stop whether there is a thread to join.
bool listenerStarted = false;
int listenerWake[2] = {-1, -1};
std::atomic<bool> listenerStop{false};

// The user name the listener registered last (its entry has an empty engine ID).
std::string listenerUserName;

// The code is stored before the status, so a reader that already sees the inactive status also
// finds the reason for it. deliverRow copies both values into a group.
void failListener(PERF_OBJECT_ERROR_CODE code) {
    eventReceiverErrorCode.store(code);
    eventReceiverStatus.store(PERF_OBJECT_INACTIVE);
}

// Resetting the descriptor to -1 makes a second call do nothing and lets later checks such as "fd
// >= 0" skip the socket. It serves the pipe's ends as well.
void closeSocket(int &fd) {
    if (fd >= 0) close(fd);
    fd = -1;
}

// A plain function, so that it can be handed to withLiveGroup as the action to run on the starting
// group.
void resetStartingGroup(SNMPEventQueryClass *group) { group->reset(); }

} // namespace

// Returns 0 when the listener runs already or was started now, otherwise the pthread_create error
// number. A 0 says only that the thread exists: failures to open the port or start the engine come
// later, through failListener.
int SNMPEventQueryClass::createTrapListenerThread() {
    TRC1_FUNCTION();
    std::lock_guard<std::mutex> guard(listenerLock);
    if (listenerStarted) return 0;
    if (listenerWake[0] < 0 && pipe2(listenerWake, O_CLOEXEC | O_NONBLOCK) != 0) {
        TRC1(TRC1_ERROR, "Unable to create the trap listener's wake-up pipe, errno=%d", errno);
        listenerWake[0] = listenerWake[1] = -1;
    }
    // The listener takes no signal: the agent handles them on a thread of its own, and the
    // group may be built before that thread blocks them for the others.
    sigset_t all, previous;
    // A new thread inherits its creator's signal mask, so the mask is filled before pthread_create
    // and put back right after it. Blocking the signals inside receiveTraps instead would leave a
    // short time in which the listener could take one.
    sigfillset(&all);
    pthread_sigmask(SIG_SETMASK, &all, &previous);
    const int rc = pthread_create(&listenerThread, nullptr, receiveTraps, this);
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    if (rc == 0) listenerStarted = true;
    else TRC1(TRC1_ERROR, "Unable to create the trap listener thread, rc=%d", rc);
    return rc;
}

// Stops in a fixed order: flag, end of the groups' wait, wake-up byte, join, and only then the
// closing of the descriptors, which the thread may use until it ends. listenerLock is held across
// the join, so nothing that runs on the listener thread may take it, or both would wait for ever.
void snmpEventStopListener() {
    TRC1_FUNCTION();
    std::lock_guard<std::mutex> guard(listenerLock);
    // The flag goes up before the wake-up, because the loop tests it right after poll returns.
    listenerStop.store(true);
    // The listener may still be waiting for the groups and not yet be in poll, where the pipe's
    // byte would reach it; this has to come before the join.
    snmpEventStopGroupsWait();
    if (listenerWake[1] >= 0) {
        // The byte's value has no meaning and the loop does not read it: the pipe simply stays
        // readable, so a poll entered after this write returns at once too.
        const char byte = 1;
        if (write(listenerWake[1], &byte, 1) < 0) TRC1(TRC1_DETAIL, "Wake-up of the trap listener failed");
    }
    if (listenerStarted) {
        pthread_join(listenerThread, nullptr);
        listenerStarted = false;
    }
    closeSocket(snmp_send_fd);
    closeSocket(snmp_send_fd6);
    closeSocket(listenerWake[0]);
    closeSocket(listenerWake[1]);
}

// Turns the setting into a port from 1 to 65535 in host byte order. Null gives 162 without a
// trace, while "0", "70000" and "abc" (which strtol reads as 0) give 162 with one. Parsing stops
// at the first character that is no digit, so "1162x" gives 1162.
int32_t snmpEventPort(const char *value) {
    TRC1_FUNCTION();
    if (!value) return 162;
    const long port = strtol(value, nullptr, 10);
    if (port < 1 || port > 65535) {
        TRC1_ALWAYS("Invalid port specified %s, using the default of 162", value);
        return 162;
    }
    return static_cast<int32_t>(port);
}

// ---- start-up and the receive loop ---------------------------------------------------------------

namespace {

int bindSocket(int fd, const sockaddr *address, socklen_t length) { return bind(fd, address, length); }

// Sockets and engine as receiveTraps steps 1 to 11 set them up; false when the listener failed.
bool startListener(int32_t *port, int *fd4, int *fd6) {
    // On failure the reason is already stored through failListener, but a socket may still be open
    // in fd4 or fd6; the caller closes both. One address family is enough to go on, and only the
    // loss of both ends the start.
    TRC1_FUNCTION();
    snmp_IPaddress local{};
    uint32_t family = 0;
    // The family chosen here steers the binding. 0 (no host given) binds both sockets to all
    // interfaces, 1 opens only the IPv4 socket on the given address, and 2 binds the IPv6 socket
    // to the address while the IPv4 socket stays on all interfaces.
    if (const char *host = SVC1_GetEnv("VEV_DP_HOSTNAME", nullptr)) {
        local = lookup_snmp_IPaddress(host);
        family = local.family;
    }
    char hostName[256];
    if (gethostname(hostName, sizeof hostName) != 0) {
        TRC1_ALWAYS("Hostname lookup failure");
        failListener(HOST_NAME_RESOLUTION_FAILED);
        return false;
    }
    {
        OwnedText value(snmpManagerSetting("ZRB_SNMPEVENT_PORT"));
        *port = snmpEventPort(value.get());
    }
    TRC1_ALWAYS("Listening for SNMP events on port %d.", *port);
    // Keeps errno of the latest failed bind, because the traces and the close that follow may
    // change errno before the message to stderr is written. IPv4 is bound second, so its error is
    // the one shown when both fail.
    int bindError = 0;
    *fd4 = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (*fd4 < 0) TRC1(TRC1_ERROR, "Unable to allocate socket for receiving IPv4 traps");
    *fd6 = -1;
    if (family != 1) {
        *fd6 = socket(AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        if (*fd6 < 0) TRC1(TRC1_ERROR, "Unable to allocate socket for receiving IPv6 traps");
    }
    if (*fd4 < 0 && *fd6 < 0) {
        TRC1_ALWAYS("Unable to allocate socket for receiving traps");
        failListener(PORT_OPEN_FAILED);
        return false;
    }
    if (*fd6 >= 0) {
        // The IPv6 socket takes IPv6 senders only: IPv4 ones come to the IPv4 socket and keep
        // their own address, whatever the system's default for dual-stack sockets is.
        const int on = 1;
        // This has to come before bind. With a dual-stack IPv6 socket on the wildcard address, the
        // later IPv4 bind to the same port could fail as already in use.
        if (setsockopt(*fd6, IPPROTO_IPV6, IPV6_V6ONLY, &on, sizeof on) != 0)
            TRC1(TRC1_ERROR, "Unable to make the IPv6 trap socket IPv6-only, errno=%d", errno);
        sockaddr_in6 a6{};
        a6.sin6_family = AF_INET6;
        a6.sin6_port = htons(static_cast<uint16_t>(*port));
        if (family == 2) {
            memcpy(&a6.sin6_addr, local.address, 16);
            TRC1(TRC1_STATE, "Binding SNMP trap receiver to interface: %s", snmp_IPaddress_to_string(&local));
        } else {
            a6.sin6_addr = in6addr_any;
            TRC1(TRC1_STATE, "Binding SNMP trap receiver to interface: ::");
        }
        if (bindSocket(*fd6, reinterpret_cast<sockaddr *>(&a6), sizeof a6) != 0) {
            bindError = errno;
            TRC1(TRC1_ERROR, "Error %d from bind call so cannot receive traps on IPv6 port", errno);
            // Closing also sets the descriptor to -1, which is how the check after both binds
            // learns that this family is lost.
            closeSocket(*fd6);
        } else {
            TRC1(TRC1_STATE, "SNMP trap receiver bound to IPv6 port %d", *port);
        }
    } else {
        TRC1(TRC1_STATE, "Opening SNMP Trap Receiver socket for ipv6 failed.");
    }
    if (*fd4 >= 0) {
        sockaddr_in a4{};
        a4.sin_family = AF_INET;
        a4.sin_port = htons(static_cast<uint16_t>(*port));
        if (family == 1) {
            memcpy(&a4.sin_addr, local.address, 4);
            TRC1(TRC1_STATE, "Binding SNMP trap receiver to interface: %s", snmp_IPaddress_to_string(&local));
        } else {
            a4.sin_addr.s_addr = htonl(INADDR_ANY);
            TRC1(TRC1_STATE, "Binding SNMP trap receiver to interface: 0.0.0.0");
        }
        if (bindSocket(*fd4, reinterpret_cast<sockaddr *>(&a4), sizeof a4) != 0) {
            bindError = errno;
            TRC1(TRC1_STATE, "Error %d from bind call so cannot receive traps on IPv4 port", errno);
            closeSocket(*fd4);
        } else {
            TRC1(TRC1_STATE, "SNMP trap receiver bound to IPv4 port %d", *port);
        }
    }
    // Reached with both at -1 when each socket failed to open, was not wanted or could not be
    // bound.
    if (*fd4 < 0 && *fd6 < 0) {
        TRC1_ALWAYS("Unable to bind to an IPv4 or IPv6 socket on port %d", *port);
        // The agent runs on without traps: the user must learn it where they look.
        fprintf(stderr,
                "cdpagent: the trap port %d (ZRB_SNMPEVENT_PORT) cannot be opened: %s; the trap groups receive "
                "nothing until it is freed, or set ZRB_SNMPEVENT_PORT to a free port\n",
                *port, strerror(bindError));
        failListener(PORT_OPEN_FAILED);
        return false;
    }
    // A missing engine function counts as a failed init. The engine is started only after a port
    // is bound, so a taken port ends the start before the engine or the manager library is
    // touched.
    int rc = snmpEventEngine.init && snmpEventEngine.process ? snmpEventEngine.init() : -1;
    if (rc != 0) {
        TRC1_ALWAYS("snmp_init_ovalis failed - rc=%d", rc);
        failListener(GENERIC_ERROR);
        return false;
    }
    rc = snmpInitialize(0, nullptr, nullptr);
    if (rc != 0) {
        TRC1_ALWAYS("snmpInitialize failed - rc=%d", rc);
        failListener(GENERIC_ERROR);
        return false;
    }
    if (TRC1_ON(TRC1_STATE)) snmp_print_engine_info();
    return true;
}

// One datagram from the socket to the engine.
void receiveOne(int fd, uint8_t *buffer) {
    TRC1_FUNCTION();
    sockaddr_storage from{};
    socklen_t fromLength = sizeof from;
    // MSG_DONTWAIT keeps the loop from blocking when poll reported data that is gone by now, for
    // example a datagram dropped for a bad checksum; a blocking read would hold up the other
    // socket and the stop. An empty datagram gives 0 and is skipped like an error.
    const ssize_t n = recvfrom(fd, buffer, kTrapBufferSize, MSG_DONTWAIT, reinterpret_cast<sockaddr *>(&from), &fromLength);
    if (n <= 0) {
        TRC1(TRC1_DETAIL, "No data was received from the socket");
        return;
    }
    // Zeroed first, so that the 12 address bytes an IPv4 sender leaves unused are the same each
    // time. RecentInforms compares all 16 bytes.
    snmp_net_addr origin{};
    origin.domain = SNMP_DOMAIN_UDP;
    if (from.ss_family == AF_INET) {
        const auto *a = reinterpret_cast<const sockaddr_in *>(&from);
        origin.address.family = 1;
        memcpy(origin.address.address, &a->sin_addr, 4);
        // The port stays in network byte order all the way: snmpEventSendMessage puts it into the
        // reply's socket address as it is and converts it only for the trace.
        origin.port = a->sin_port;
    } else {
        const auto *a = reinterpret_cast<const sockaddr_in6 *>(&from);
        origin.address.family = 2;
        memcpy(origin.address.address, &a->sin6_addr, 16);
        origin.port = a->sin6_port;
    }
    const int rc = snmpEventEngine.process(&origin, buffer, static_cast<int>(n));
    TRC1(TRC1_DETAIL, "processed the snmp message, rc=%d", rc);
    // The message has already been handled by the engine; the range only selects the codes that
    // are traced as authorization failures.
    if (rc >= -70 && rc <= -63) TRC1(TRC1_STATE, "Authorization failure for received trap.  rc=%d", rc);
}

} // namespace

// The thread's body. It owns both sockets until it publishes them in snmp_send_fd and
// snmp_send_fd6: before that each failing path closes them itself, and after that
// snmpEventStopListener does. The argument is the group that started the thread, and it is used
// only through withLiveGroup.
void *receiveTraps(void *argument) {
    TRC1_FUNCTION();
    auto *starter = static_cast<SNMPEventQueryClass *>(argument);
    int32_t port = 162;
    int fd4 = -1, fd6 = -1;
    if (!startListener(&port, &fd4, &fd6)) {
        closeSocket(fd4);
        closeSocket(fd6);
        return nullptr;
    }
    std::unique_ptr<uint8_t[]> buffer(new (std::nothrow) uint8_t[kTrapBufferSize]());
    if (!buffer) {
        TRC1_ALWAYS("Out of Memory, No buffer for SNMP packets");
        failListener(GENERIC_ERROR);
        closeSocket(fd4);
        closeSocket(fd6);
        return nullptr;
    }
    // The first reset reads the configuration, and traps reach the groups: both wait until
    // the loader has linked and started every group.
    if (SNMPEventQueryClass::waitForGroups()) SNMPEventQueryClass::withLiveGroup(starter, resetStartingGroup);
    // Published before the first datagram is read, because handling an inform can make the engine
    // send its acknowledgement from within process.
    snmp_send_fd = fd4;
    snmp_send_fd6 = fd6;
    while (!listenerStop.load()) {
        // The array is filled anew each round and holds only descriptors that exist, so positions
        // vary: with both sockets open IPv6 is at 0, IPv4 at 1 and the pipe at 2, and with IPv4
        // alone it is at 0 and the pipe at 1. at6 and at4 remember the positions, -1 meaning
        // absent.
        pollfd fds[3];
        nfds_t count = 0;
        int at6 = -1, at4 = -1;
        if (fd6 >= 0) {
            at6 = static_cast<int>(count);
            fds[count++] = {fd6, POLLIN, 0};
        }
        if (fd4 >= 0) {
            at4 = static_cast<int>(count);
            fds[count++] = {fd4, POLLIN, 0};
        }
        if (listenerWake[0] >= 0) fds[count++] = {listenerWake[0], POLLIN, 0};
        const int ready = poll(fds, count, -1);
        if (ready < 0) {
            TRC1(TRC1_ERROR, "Error in poll: rc=%d errno=%d", ready, errno);
            continue;
        }
        // Tested again after the wait, so that a stop does not first process datagrams that
        // arrived together with the wake-up.
        if (listenerStop.load()) break;
        // One datagram per socket and round, so a flood on one address family cannot starve the
        // other; poll reports whatever is left at once.
        if (at6 >= 0 && (fds[at6].revents & POLLIN)) receiveOne(fd6, buffer.get());
        if (at4 >= 0 && (fds[at4].revents & POLLIN)) receiveOne(fd4, buffer.get());
    }
    buffer.reset();
    // The listener holds no target list: it only drops the manager log's file name, which is
    // all the manager's release would do for it (without its error for the missing list).
    snmpSetTraceLocation(nullptr);
    TRC1(TRC1_STATE, "The trap listener ends");
    return nullptr;
}

// ---- the SNMPv3 user ------------------------------------------------------------------------------

namespace {

// The caller holds the parsing lock. The config only points into listenerUserName, so the name may
// be cleared only after the delete call.
void removeListenerUser() {
    if (listenerUserName.empty()) return;
    snmp_usm_user_config old{};
    old.userName = reinterpret_cast<const uint8_t *>(listenerUserName.data());
    old.userName_len = static_cast<uint32_t>(listenerUserName.size());
    snmp_usm_delete_user_entry(&old);
    listenerUserName.clear();
}

} // namespace

// Replaces the listener's USM entry by one built from the current settings. The parsing lock is
// held from the removal to the addition, so each way out of that stretch has to release it.
void initUserEntries() {
    TRC1_FUNCTION();
    OwnedText user(snmpManagerSetting("ZRB_SNMPEVENT_USER_NAME"));
    OwnedText level(snmpManagerSetting("ZRB_SNMPEVENT_SECURITY_LEVEL"));
    OwnedText auth(snmpManagerSetting("ZRB_SNMPEVENT_AUTH_PASSWORD"));
    OwnedText authProtocol(snmpManagerSetting("ZRB_SNMPEVENT_AUTH_PROTOCOL"));
    OwnedText priv(snmpManagerSetting("ZRB_SNMPEVENT_PRIV_PASSWORD"));
    // Only the listener's own entry changes; the manager's users for polled devices stay.
    SVC1_GetLock(snmpParsingLockGet());
    // Done before the settings are checked: when the user or level is no longer configured, or a
    // password is missing, the earlier entry must not stay in force.
    removeListenerUser();
    if (!user || !level) {
        TRC1(TRC1_STATE, "SNMP Event V3 %s null, V3 USM ignored",
             !user && !level ? "User name and security level" : !user ? "User name" : "security level");
        SVC1_ReleaseLock(snmpParsingLockGet());
        return;
    }
    // authPriv sets both flags and authNoPriv only the first. Any other text, compared with case,
    // sets neither and gives a user without authentication and privacy.
    const bool authLevel = strcmp(level.get(), "authNoPriv") == 0 || strcmp(level.get(), "authPriv") == 0;
    const bool privLevel = strcmp(level.get(), "authPriv") == 0;
    snmp_usm_user_config config{};
    // The config borrows the text buffers of the settings, which stay alive until this function
    // returns, beyond the add call.
    config.userName = reinterpret_cast<const uint8_t *>(user.get());
    config.userName_len = static_cast<uint32_t>(strlen(user.get()));
    config.storage_type = 2;
    config.row_status = 1;
    if (authLevel) {
        if (!auth) {
            TRC1(TRC1_ERROR, "SNMP inform authorization enabled but no auth password was provided");
            // Only the error code changes here, not the status: the listener goes on receiving,
            // just without a v3 user, and groups pick up the code with their next delivered row.
            eventReceiverErrorCode.store(SNMP_MISSING_PASSWORD);
            SVC1_ReleaseLock(snmpParsingLockGet());
            return;
        }
        config.authPassword = reinterpret_cast<const uint8_t *>(auth.get());
        config.authPassword_len = static_cast<uint32_t>(strlen(auth.get()));
        // Exactly "SHA" selects HMAC-SHA; any other value, and no value at all, selects HMAC-MD5.
        config.auth_protocol = authProtocol && strcmp(authProtocol.get(), "SHA") == 0 ? "1.3.6.1.6.3.10.1.1.3"
                                                                                     : "1.3.6.1.6.3.10.1.1.2";
    }
    if (privLevel) {
        if (!priv) {
            TRC1(TRC1_ERROR, "SNMP inform privacy enabled but no priv password was provided");
            eventReceiverErrorCode.store(SNMP_MISSING_PASSWORD);
            SVC1_ReleaseLock(snmpParsingLockGet());
            return;
        }
        config.privPassword = reinterpret_cast<const uint8_t *>(priv.get());
        config.privPassword_len = static_cast<uint32_t>(strlen(priv.get()));
        // DES is the one privacy protocol used here; there is no setting for it.
        config.priv_protocol = "1.3.6.1.6.3.10.1.2.2";
    }
    const int rc = snmp_usm_add_user_entry(&config);
    // Remembered only when the entry was added, so the next call removes exactly what this one put
    // in.
    if (rc == 0) listenerUserName = user.get();
    SVC1_ReleaseLock(snmpParsingLockGet());
    TRC1(TRC1_STATE, "SNMP event USM entry added for user %s", user.get());
    // The copies of the passwords go now.
    if (auth) memset(auth.get(), 0, strlen(auth.get()));
    if (priv) memset(priv.get(), 0, strlen(priv.get()));
}

// ---- communities ----------------------------------------------------------------------------------

bool snmpEventCommunityAccepted(const uint8_t *community, uint32_t length) {
    TRC1_FUNCTION();
    OwnedText accepted(snmpManagerSetting("ZRB_SNMPEVENT_COMMUNITY"));
    if (!accepted) return true;
    bool found = false;
    const char *p = accepted.get();
    while (!found) {
        const char *comma = strchr(p, ',');
        const size_t n = comma ? static_cast<size_t>(comma - p) : strlen(p);
        // Lengths are compared first, since the community is counted bytes without an end mark.
        // The n == 0 case lets an empty list element match an empty community without passing a
        // possibly null pointer to memcmp.
        if (n == length && (n == 0 || (community && memcmp(p, community, n) == 0))) found = true;
        if (!comma) break;
        p = comma + 1;
    }
    memset(accepted.get(), 0, strlen(accepted.get()));
    if (!found) {
        ++snmpgroup[kSnmpInBadCommunityNames];
        TRC1(TRC1_STATE, "A notification with a community that is not accepted is dropped");
    }
    return found;
}

// ---- the hooks' work ------------------------------------------------------------------------------

namespace {

// Names of senders. The reverse look-up runs on a thread of its own, never on the listener's:
// the listener takes a cached name (a stale one while it is looked up again), or waits a
// moment for a new one and takes the numeric address when none comes in time, so a resolver
// that stalls never holds the reception of datagrams.
class EventAddressNames {
public:
    static EventAddressNames &instance() {
        // Never destroyed: the look-up thread may still use it when the process ends.
        static EventAddressNames *names = new EventAddressNames;
        return *names;
    }

    // The cached name of the address; empty when it has none or none came in time.
    std::string find(const snmp_IPaddress &address) {
        const std::string key = keyOf(address);
        const auto now = std::chrono::steady_clock::now();
        std::unique_lock<std::mutex> guard(lock_);
        auto found = names_.find(key);
        if (found != names_.end()) {
            // An expired entry still gives its name; the call only queues a refresh, whose result
            // serves a later notification. The result of ask is ignored, since the old name is
            // returned even when the queue is full.
            if (found->second.expires <= now) ask(key, address);
            return found->second.name;
        }
        // Wait only when the look-up thread is free: while it is stuck on another address the
        // new one is queued and its first notifications keep the numeric address.
        const bool wait = !busy_ && pending_.empty();
        // ask comes first so that the look-up is queued even when the caller will not wait. The
        // wait flag had to be worked out before it, because ask itself makes pending_ non-empty.
        if (!ask(key, address) || !wait) return {};
        // The wait gives up lock_, without which the look-up thread could neither take the request
        // nor store the answer. The condition asks for this key, as a wake-up may belong to
        // another address.
        answered_.wait_for(guard, kWait, [&] { return names_.count(key) != 0; });
        found = names_.find(key);
        return found == names_.end() ? std::string() : found->second.name;
    }

private:
    // An empty name is a valid entry: it records that the address has no name, so it is not asked
    // for again until the entry expires.
    struct Entry {
        std::string name;
        std::chrono::steady_clock::time_point expires;
    };
    static constexpr size_t kMaxNames = 1024;
    static constexpr size_t kMaxPending = 64;
    static constexpr std::chrono::minutes kLifetime{5};
    static constexpr std::chrono::milliseconds kWait{100};

    // The key is the family byte followed by the raw address, 5 bytes for IPv4 and 17 for IPv6, so
    // addresses of different families cannot collide.
    static std::string keyOf(const snmp_IPaddress &address) {
        return std::string(1, static_cast<char>(address.family)) +
               std::string(reinterpret_cast<const char *>(address.address), address.family == 1 ? 4 : 16);
    }

    // Queues a look-up unless one is queued or the queue is full; false when nothing will come.
    bool ask(const std::string &key, const snmp_IPaddress &address) {
        // The caller holds lock_. A request already queued, or being looked up right now, counts
        // as success without a second entry.
        for (const auto &[k, a] : pending_)
            if (k == key) return true;
        if (busyKey_ == key) return true;
        if (pending_.size() >= kMaxPending) return false;
        pending_.emplace_back(key, address);
        if (!running_) {
            try {
                // The thread starts with the first request. It cannot touch the queue before the
                // caller gives up lock_, so running_ is set in time although it follows the start.
                std::thread(&EventAddressNames::run, this).detach();
                running_ = true;
            } catch (const std::system_error &) {
                // With no thread to serve it the request would stay queued for ever. lock_ has
                // been held since it was added, so the last element is still this one.
                pending_.pop_back();
                return false;
            }
        }
        work_.notify_one();
        return true;
    }

    // The look-up thread's loop. lock_ is held except while waiting and during the look-up itself,
    // which may take long.
    void run() {
        std::unique_lock<std::mutex> guard(lock_);
        while (!stopping_) {
            if (pending_.empty()) {
                work_.wait(guard);
                continue;
            }
            // Copied out of the queue, because pending_ may change as soon as the lock is
            // released.
            auto [key, address] = pending_.front();
            pending_.pop_front();
            busy_ = true;
            // Set in the same locked stretch that removes the request from the queue, so ask finds
            // the key in one place or the other and does not queue it twice.
            busyKey_ = key;
            guard.unlock();
            std::string name = lookUp(address);
            guard.lock();
            busy_ = false;
            busyKey_.clear();
            // Stored before the waiters are notified, since they test names_ for their key.
            store(key, std::move(name));
            answered_.notify_all();
        }
        running_ = false;
        answered_.notify_all();
    }

    void store(const std::string &key, std::string name) {
        const auto now = std::chrono::steady_clock::now();
        // Makes room only for a new key; a refresh overwrites its own entry. With 1024 names, all
        // expired ones go first, and if none has expired the one that expires soonest goes,
        // leaving 1023 before the new one is added.
        if (names_.size() >= kMaxNames && names_.find(key) == names_.end()) {
            for (auto it = names_.begin(); it != names_.end();)
                it = it->second.expires <= now ? names_.erase(it) : std::next(it);
            if (names_.size() >= kMaxNames) {
                auto oldest = names_.begin();
                for (auto it = names_.begin(); it != names_.end(); ++it)
                    if (it->second.expires < oldest->second.expires) oldest = it;
                names_.erase(oldest);
            }
        }
        names_[key] = Entry{std::move(name), now + kLifetime};
    }

    // The host part of the address's name; empty when it has none.
    static std::string lookUp(const snmp_IPaddress &address) {
        TRC1_FUNCTION();
        char name[1025] = {0};
        sockaddr_storage socketAddress{};
        socklen_t length = 0;
        if (address.family == 1) {
            auto *a = reinterpret_cast<sockaddr_in *>(&socketAddress);
            a->sin_family = AF_INET;
            memcpy(&a->sin_addr, address.address, 4);
            length = sizeof *a;
        } else {
            auto *a = reinterpret_cast<sockaddr_in6 *>(&socketAddress);
            a->sin6_family = AF_INET6;
            memcpy(&a->sin6_addr, address.address, 16);
            length = sizeof *a;
        }
        // NI_NAMEREQD makes an address without a name an error instead of returning its digits as
        // a name, so the caller can tell the two apart. NI_NOFQDN asks for the bare host name of
        // local hosts.
        const int rc = getnameinfo(reinterpret_cast<sockaddr *>(&socketAddress), length, name, sizeof name, nullptr, 0,
                                   NI_NAMEREQD | NI_NOFQDN);
        if (rc == 0) return name;
        TRC1(TRC1_DETAIL, "Bad rc from getnameinfo: %d, calling snmp_IPaddress_to_string", rc);
        return {};
    }

    std::mutex lock_;
    std::condition_variable work_, answered_;
    std::unordered_map<std::string, Entry> names_;
    std::deque<std::pair<std::string, snmp_IPaddress>> pending_;
    std::string busyKey_;
    bool busy_ = false, running_ = false, stopping_ = false;
};

} // namespace

// The result is a new text that the caller frees; a null address gives "<unknown>". A family other
// than 1 or 2 skips the name cache and goes straight to the library's text form.
char *resolveIPAddress(const snmp_IPaddress *address) {
    TRC1_FUNCTION();
    if (!address) return strdup("<unknown>");
    std::string name;
    if (address->family == 1 || address->family == 2) name = EventAddressNames::instance().find(*address);
    if (name.empty()) name = snmp_IPaddress_to_string(address);
    TRC1(TRC1_DETAIL, "Resolved event address to %s", name.c_str());
    return strdup(name.c_str());
}

namespace {

// Hands the row to the group and copies the listener's status into it.
void deliverRow(SNMPEventQueryClass *group, ResultInstance *row) {
    TRC1_FUNCTION();
    TRC1(TRC1_DETAIL, "Sending event");
    group->sendEventData(row, true, static_cast<StorageBehavior>(0));
    group->setPerfObjectStatus(eventReceiverStatus.load());
    group->setPerfErrorCode(eventReceiverErrorCode.load());
}

void deliverNotification(const char *enterprise, int32_t generic, int32_t specific, const char *sender,
                         const char *secondAddress, const char *addressName, const snmp_varBind *bindings,
                         uint32_t count, bool inform) {
    TRC1_FUNCTION();
    bool subnodeLocked = false;
    // The match may come back with the subnode lock held, as subnodeLocked tells. The lock is kept
    // until the row is delivered, because the group is used up to then.
    SNMPEventQueryClass *group =
        getMatchingEventClass(enterprise ? enterprise : "", generic, specific, sender, secondAddress, &subnodeLocked);
    if (!group) {
        TRC1(TRC1_STATE, "No event class matches the received trap: generic=%d specific=%d oid=%s", generic, specific,
             enterprise ? enterprise : "NULL");
        return;
    }
    if (inform)
        TRC1(TRC1_DETAIL, "Creating result instance from request data for enterprise %s received by %s",
             enterprise ? enterprise : "", group->getAttributeGroup());
    ResultInstance *row = createResultInstance(group, addressName, enterprise ? enterprise : "", generic, specific,
                                               bindings, count);
    deliverRow(group, row);
    if (subnodeLocked) SubnodeManager::releaseLock();
}

bool communityAllowed(int32_t version, const uint8_t *community, uint32_t length) {
    // Versions 0 and 1 are SNMPv1 and SNMPv2c, which carry a community. Other versions pass here
    // without a check, as they have none to compare.
    if (version != 0 && version != 1) return true;
    return snmpEventCommunityAccepted(community, length);
}

} // namespace

// The SNMPv1 path, where generic and specific number come straight from the PDU. Matching gets
// both the datagram's sender and the agent address inside the trap, which differ when a trap was
// forwarded; the name shown is that of the agent address. It returns 0 for a refused trap as well.
int snmpEventHandleTrap(snmp_trap *trap) {
    TRC1_FUNCTION();
    if (!trap) return 0;
    if (!communityAllowed(0, trap->community, trap->community_len)) return 0;
    if (TRC1_ON(TRC1_DETAIL)) {
        TRC1_ALWAYS("Display of SNMP trap:");
        snmp_print_trap_in(trap);
    }
    const std::string sender = trap->origin ? snmp_IPaddress_to_string(&trap->origin->address) : "";
    const std::string agent = snmp_IPaddress_to_string(&trap->agent_addr);
    OwnedText enterprise(trap->enterprise ? snmp_oid_to_string(trap->enterprise) : nullptr);
    TRC1(TRC1_STATE, "Received trap from: %s  Trap origin: %s", sender.c_str(), agent.c_str());
    OwnedText name(resolveIPAddress(&trap->agent_addr));
    deliverNotification(enterprise ? enterprise.get() : "", trap->generic_trap, trap->specific_trap,
                        trap->origin ? sender.c_str() : nullptr, agent.c_str(), name.get(), trap->varBinds,
                        trap->varBind_count, false);
    return 0;
}

// Gives 0 to 5 for the standard traps and 6, enterprise specific, for all else, including a
// missing value or one that is not an OID.
int32_t getInformGenericType(const snmp_varBind *trapOid) {
    if (!trapOid || !trapOid->value || trapOid->value->smi_type != SNMP_SMI_OBJECT_IDENTIFIER) return 6;
    OwnedText text(snmp_oid_to_string(trapOid->value));
    if (!text) return 6;
    for (int32_t i = 0; i < 6; ++i)
        if (strncmp(text.get(), SNMP_GENERIC_TRAP_OIDS[i], strlen(SNMP_GENERIC_TRAP_OIDS[i])) == 0) return i;
    return 6;
}

// For a trap of its own kind the trap OID itself is returned, still with the specific number at
// its end. For a standard trap that OID names no enterprise, so the third varbind's value is taken
// if it is an OID, and null is returned otherwise. The caller frees the text.
char *getInformEnterpriseOid(const snmp_varBind *trapOid, const snmp_varBind *third) {
    if (!trapOid || !trapOid->value || trapOid->value->smi_type != SNMP_SMI_OBJECT_IDENTIFIER) return nullptr;
    char *text = snmp_oid_to_string(trapOid->value);
    if (!text) return nullptr;
    for (const char *generic : SNMP_GENERIC_TRAP_OIDS) {
        if (strncmp(text, generic, strlen(generic)) != 0) continue;
        free(text);
        if (!third || !third->value || third->value->smi_type != SNMP_SMI_OBJECT_IDENTIFIER) return nullptr;
        return snmp_oid_to_string(third->value);
    }
    return text;
}

// Reads the last part of the OID: "1.2.3.0.7" gives 7. Without a dot, or without a digit after the
// last one, it gives 0.
int32_t getInformSpecificType(const char *oid) {
    TRC1_FUNCTION();
    const char *dot = oid ? strrchr(oid, '.') : nullptr;
    if (!dot || dot[1] < '0' || dot[1] > '9') {
        TRC1(TRC1_DETAIL, "Error finding specific type from enterprise %s", oid ? oid : "NULL");
        return 0;
    }
    return static_cast<int32_t>(strtoul(dot + 1, nullptr, 10));
}

char *updateInformEnterprise(int32_t, char *oid) {
    if (!oid) return oid;
    char *dot = strrchr(oid, '.');
    if (!dot) return oid;
    *dot = '\0';
    dot = strrchr(oid, '.');
    if (dot && strcmp(dot + 1, "0") == 0) *dot = '\0';
    return oid;
}

// Shared by SNMPv2 traps and informs. By the protocol the first varbind is the uptime and the
// second the trap OID, so fewer than two cannot be handled and the request is dropped with a
// trace.
void processInform(snmp_request *request) {
    TRC1_FUNCTION();
    if (!request) return;
    if (request->varBind_count < 2) {
        TRC1(TRC1_STATE, "We need at least two varbinds to process the trap");
        return;
    }
    const snmp_varBind *trapOid = &request->varBinds[1];
    const snmp_varBind *third = request->varBind_count > 2 ? &request->varBinds[2] : nullptr;
    const int32_t generic = getInformGenericType(trapOid);
    OwnedText enterprise(getInformEnterpriseOid(trapOid, third));
    int32_t specific = 0;
    if (generic == 6 && enterprise) {
        // The number must be read before the OID is shortened, since the shortening cuts it off.
        // For a standard trap neither step runs: specific stays 0 and the enterprise stays whole.
        specific = getInformSpecificType(enterprise.get());
        updateInformEnterprise(specific, enterprise.get());
    }
    const snmp_IPaddress *address = request->address ? &request->address->address : nullptr;
    const std::string sender = address ? snmp_IPaddress_to_string(address) : "";
    TRC1(TRC1_STATE, "Received inform from: %s", sender.c_str());
    OwnedText name(resolveIPAddress(address));
    TRC1(TRC1_DETAIL, "Inform details: EntOID:%s Address:%s Generic:%d Specific:%d",
         enterprise ? enterprise.get() : "NULL", name.get(), generic, specific);
    // There is no separate agent address in these PDUs, so the second address is null. All
    // varbinds are passed on, the uptime and trap OID included.
    deliverNotification(enterprise.get(), generic, specific, address ? sender.c_str() : nullptr, nullptr, name.get(),
                        request->varBinds, request->varBind_count, true);
}

int snmpEventHandleTrapV2(snmp_request *request) {
    TRC1_FUNCTION();
    if (!request) return 0;
    if (!communityAllowed(request->version, request->community, request->community_len)) return 0;
    if (TRC1_ON(TRC1_DETAIL)) {
        TRC1_ALWAYS("Display of SNMP V2 trap:");
        printf("Display of SNMP trap V2:\n");
        snmp_print_request_in(request);
    }
    processInform(request);
    return 0;
}

namespace {

// The informs delivered in the last seconds, by sender and request-id: a sender that did not
// get (or did not wait for) the acknowledgement sends the same inform again, which is
// acknowledged again but is no second event. Only the listener thread uses it.
class RecentInforms {
public:
    // True when the inform was seen within the window; it is remembered otherwise.
    bool repeated(const snmp_net_addr &from, int32_t requestId) {
        // Entries are added in time order, so the oldest is at the front and dropping stops at the
        // first one still within the window. The size limit also drops valid entries, which keeps
        // the list at 1024 or fewer.
        const auto now = std::chrono::steady_clock::now();
        while (!seen_.empty() && (seen_.size() >= kMaxInforms || seen_.front().at + kWindow <= now)) seen_.pop_front();
        Seen entry{};
        entry.family = from.address.family;
        memcpy(entry.address, from.address.address, sizeof entry.address);
        entry.port = from.port;
        entry.requestId = requestId;
        entry.at = now;
        // A repeat does not renew the stored time: the 10 seconds count from the first delivery.
        // An inform sent at 0, 4 and 12 seconds is therefore delivered at 0 and again at 12.
        for (const Seen &s : seen_)
            if (s.family == entry.family && s.port == entry.port && s.requestId == entry.requestId &&
                memcmp(s.address, entry.address, sizeof entry.address) == 0)
                return true;
        seen_.push_back(entry);
        return false;
    }

private:
    struct Seen {
        uint32_t family;
        uint8_t address[16];
        uint16_t port;
        int32_t requestId;
        std::chrono::steady_clock::time_point at;
    };
    static constexpr size_t kMaxInforms = 1024;
    static constexpr std::chrono::seconds kWindow{10};
    std::deque<Seen> seen_;
};

RecentInforms recentInforms;

} // namespace

// A return of 0 has the inform acknowledged, SNMP_RC_NEED_RESPONSE leaves it without. The
// community is checked before the repeat test, so a refused inform is not remembered. An inform
// without an address cannot be recognised as a repeat and is delivered each time.
int snmpEventHandleInform(snmp_request *request) {
    TRC1_FUNCTION();
    if (!request) return 0;
    // A community that is not accepted gets no acknowledgement.
    if (!communityAllowed(request->version, request->community, request->community_len)) return SNMP_RC_NEED_RESPONSE;
    if (TRC1_ON(TRC1_DETAIL)) {
        TRC1_ALWAYS("Display of SNMP inform:");
        snmp_print_request_in(request);
    }
    if (request->address && recentInforms.repeated(*request->address, request->request_id)) {
        TRC1(TRC1_STATE, "A repeated inform (request-id %d from %s) is acknowledged again, not delivered again",
             request->request_id, snmp_IPaddress_to_string(&request->address->address));
        return 0;
    }
    processInform(request);
    return 0;
}

// Returns 0 only when the whole message went out. If no socket of the destination's family is open
// the descriptor is -1, sendto fails and the result is -1.
int snmpEventSendMessage(const snmp_net_addr *destination, const uint8_t *bytes, uint32_t length) {
    TRC1_FUNCTION();
    if (!destination || !bytes) return -1;
    sockaddr_storage to{};
    socklen_t toLength = 0;
    // Only the listener thread sends, on the sockets it published itself.
    const int fd = destination->address.family == 1 ? snmp_send_fd : snmp_send_fd6;
    if (destination->address.family == 1) {
        auto *a = reinterpret_cast<sockaddr_in *>(&to);
        a->sin_family = AF_INET;
        memcpy(&a->sin_addr, destination->address.address, 4);
        a->sin_port = destination->port;
        toLength = sizeof *a;
    } else {
        auto *a = reinterpret_cast<sockaddr_in6 *>(&to);
        a->sin6_family = AF_INET6;
        memcpy(&a->sin6_addr, destination->address.address, 16);
        a->sin6_port = destination->port;
        toLength = sizeof *a;
    }
    TRC1(TRC1_STATE, "Sending SNMP packet on fd %d to %s port %u", fd, snmp_IPaddress_to_string(&destination->address),
         static_cast<unsigned>(ntohs(destination->port)));
    if (TRC1_ON(TRC1_DETAIL)) {
        // The dump's room grows with the message: 100 bytes give 256 + 500 = 756 characters. If
        // the allocation fails only the dump is skipped, and the message is still sent.
        const size_t size = 256 + static_cast<size_t>(length) * 5;
        std::unique_ptr<char[]> text(new (std::nothrow) char[size]);
        if (!text) {
            TRC1(TRC1_ERROR, "Error allocating memory for PDU dump");
        } else {
            text[0] = '\0';
            uint32_t from = 0, count = 0;
            // An SNMPv1 or SNMPv2c message shows its community masked.
            if (snmpCommunityBytes(bytes, length, &from, &count) != 0) from = count = 0;
            dumpOctetMasked(bytes, length, from, count, text.get(), size);
            TRC1_ALWAYS("SNMP Encoded Message PDU\n%s", text.get());
        }
    }
    const ssize_t sent = sendto(fd, bytes, length, 0, reinterpret_cast<sockaddr *>(&to), toLength);
    if (sent < 0) {
        TRC1(TRC1_ERROR, "sendto() failed with rc=%d", static_cast<int>(sent));
        return -1;
    }
    if (static_cast<size_t>(sent) != length) {
        TRC1(TRC1_ERROR, "Only %d out of %lu bytes sent", static_cast<int>(sent), static_cast<unsigned long>(length));
        return -1;
    }
    TRC1(TRC1_DETAIL, "Successfully sent all %d bytes of SNMP packet", static_cast<int>(length));
    return 0;
}
