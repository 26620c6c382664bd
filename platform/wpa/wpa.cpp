/*
 * Resolves host names and prints socket addresses, starts threads with a fixed signal mask, and
 * writes the current time as digits. Both ways from a name to an address end in one resolver,
 * which fills the caller's WPA_SockAddr; the ways back copy that structure into system storage and
 * ask getnameinfo. A new thread receives its function and argument in a heap block that it frees
 * itself. The address text is kept in a buffer per thread, so callers need no lock but must use or
 * copy it before their thread's next conversion. The resolving functions return 1 or 0, while
 * thread creation returns 0 or -1 with errno set.
 */
#include "wpa.h"
#include "wpaexport.h"
#include "wpathread.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <initializer_list>
#include <new>


namespace {

constexpr const char kLoopbackText[] = "::1";

// Any family other than AF_INET6 gets the IPv4 size, so callers check the family first.
socklen_t lengthOf(int family) {
    return family == AF_INET6 ? static_cast<socklen_t>(sizeof(sockaddr_in6)) : static_cast<socklen_t>(sizeof(sockaddr_in));
}

// Takes the first result of the wanted family and returns 1. `out` is written only once such a
// result is found, so after a 0 it holds what it held before.
int resolve(const char *host, int family, int port, int socketType, WPA_SockAddr *out) {
    if (!host || !*host || !out || (family != AF_INET && family != AF_INET6)) return 0;
    addrinfo hints{};
    hints.ai_family = family;
    // Naming one socket type keeps getaddrinfo from listing the same address once per type; an
    // unknown type falls back to datagram.
    hints.ai_socktype = socketType == SOCK_STREAM || socketType == SOCK_DGRAM ? socketType : SOCK_DGRAM;
    addrinfo *found = nullptr;
    if (getaddrinfo(host, nullptr, &hints, &found) != 0 || !found) return 0;
    int ok = 0;
    for (addrinfo *ai = found; ai; ai = ai->ai_next) {
        // The length is checked before the copy, so an address cannot run over the caller's
        // structure.
        if (ai->ai_family != family || ai->ai_addrlen > sizeof(WPA_SockAddr)) continue;
        // An IPv4 address is shorter than an IPv6 one; clearing first leaves no bytes of an
        // earlier address behind it.
        memset(out, 0, sizeof *out);
        memcpy(out, ai->ai_addr, ai->ai_addrlen);
        out->family = static_cast<uint16_t>(family);
        // getaddrinfo was given no service, so the port it returned is 0 and is filled in here. It
        // has the same place in the IPv4 and IPv6 layouts.
        out->port = htons(static_cast<uint16_t>(port));
        ok = 1;
        break;
    }
    freeaddrinfo(found);
    return ok;
}

struct ThreadStart {
    WPA_ThreadFunction function;
    void *argument;
};

// Copies the start block and frees it before calling the function, so nothing leaks even if the
// function never returns or ends the thread itself.
void *threadMain(void *raw) {
    ThreadStart start = *static_cast<ThreadStart *>(raw);
    delete static_cast<ThreadStart *>(raw);
    // Without this the thread would carry its creator's name (an agent's pool worker).
    pthread_setname_np(pthread_self(), "wpa-thread");
    start.function(start.argument);
    return nullptr;
}

} // namespace

WPA_EXPORT int WPA0_IsThisFullyQualifiedName(const char *name) { return name && name[0] == '/' ? 1 : 0; }

WPA_EXPORT int WPA0_IsThisAddressString(const char *text) {
    if (!text) return 0;
    // Sized for IPv6's 16 bytes, which also holds IPv4's 4. The parsed bytes are not used, only
    // whether parsing succeeded.
    unsigned char buffer[sizeof(in6_addr)];
    if (inet_pton(AF_INET, text, buffer) == 1) return 3;
    if (inet_pton(AF_INET6, text, buffer) == 1) return 7;
    return 0;
}

WPA_EXPORT int WPA0_UseDefaultIPfamily(void) { return AF_INET; }

// A fixed answer; no interface is examined.
WPA_EXPORT int WPA0_IsIPv4Available(void) { return 1; }

WPA_EXPORT int WPA0_InitializeSocketAddress(const char *host, int family, int port, int protocol, int socketType,
                                            int flags1, int flags2, WPA_SockAddr *out) {
    (void)protocol;
    (void)flags1;
    (void)flags2;
    return resolve(host, family, port, socketType, out);
}

WPA_EXPORT const char *WPA0_LocalHostNameString(void) { return kLoopbackText; }

WPA_EXPORT const char *WPA0_ntoa(const WPA_SockAddr *address) {
    thread_local char text[NI_MAXHOST];
    if (!address || (address->family != AF_INET && address->family != AF_INET6)) return nullptr;
    // The copy gives getnameinfo storage that is large enough and aligned for either family.
    sockaddr_storage copy{};
    memcpy(&copy, address, sizeof *address);
    if (getnameinfo(reinterpret_cast<sockaddr *>(&copy), lengthOf(address->family), text, sizeof text, nullptr, 0,
                    NI_NUMERICHOST) != 0)
        return nullptr;
    if (address->family == AF_INET6 &&
        IN6_IS_ADDR_LOOPBACK(&reinterpret_cast<sockaddr_in6 *>(&copy)->sin6_addr))
        return kLoopbackText;
    return text;
}

WPA_EXPORT void WPA0_GetSourceIPv6Address(char *buffer) {
    // Three bytes: two colons and the terminator.
    if (buffer) memcpy(buffer, "::", 3);
}

WPA_EXPORT int WPA0_ConvertNameToAddr(const char *name, int family, int flags, WPA_SockAddr *out) {
    (void)flags;
    return resolve(name, family, 0, SOCK_DGRAM, out);
}

// Returns 0 or an error number and leaves errno to the caller. The start block belongs to this
// function until pthread_create succeeds, and to the new thread from then on.
int wpa_internal::startSignalBlockedThread(WPA_ThreadFunction function, void *argument, bool detached,
                                           pthread_t *id) {
    if (!function) return EINVAL;
    auto *start = new (std::nothrow) ThreadStart{function, argument};
    if (!start) return ENOMEM;
    pthread_attr_t attr;
    int rc = pthread_attr_init(&attr);
    if (rc == 0) {
        sigset_t blocked;
        sigemptyset(&blocked);
        for (int s : {SIGHUP, SIGINT, SIGPIPE, SIGTERM}) sigaddset(&blocked, s);
        // Setting the mask through the attributes blocks the signals from the thread's first
        // instruction and leaves the caller's own mask alone. It replaces the inherited mask, so
        // signals outside the four are open.
        rc = pthread_attr_setsigmask_np(&attr, &blocked);
        if (rc == 0 && detached) rc = pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
        pthread_t thread;
        if (rc == 0) rc = pthread_create(&thread, &attr, threadMain, start);
        pthread_attr_destroy(&attr);
        if (rc == 0) {
            // The thread may already have freed `start` by now, so it must not be touched on this
            // path.
            if (id) *id = thread;
            return 0;
        }
    }
    // Reached only when no thread was started, so the block is still ours to free.
    delete start;
    return rc;
}

// The thread is created joinable, so its resources stay until someone joins or detaches it by the
// returned id.
WPA_EXPORT int WPA0_CreateThread(WPA_ThreadFunction function, void *argument, int flags, unsigned long *id) {
    (void)flags;
    pthread_t thread;
    const int rc = wpa_internal::startSignalBlockedThread(function, argument, false, &thread);
    if (rc != 0) {
        errno = rc;
        return -1;
    }
    if (id) *id = static_cast<unsigned long>(thread);
    return 0;
}

// The result is null unless a real name is found: NI_NAMEREQD makes getnameinfo fail instead of
// returning the numeric text. The name comes from strdup, and the caller frees it.
WPA_EXPORT void WPA0_ConvertAddrToName(const WPA_SockAddr *address, char **name, int flags) {
    (void)flags;
    if (!name) return;
    *name = nullptr;
    if (!address || (address->family != AF_INET && address->family != AF_INET6)) return;
    sockaddr_storage copy{};
    memcpy(&copy, address, sizeof *address);
    char host[NI_MAXHOST];
    if (getnameinfo(reinterpret_cast<sockaddr *>(&copy), lengthOf(address->family), host, sizeof host, nullptr, 0,
                    NI_NAMEREQD) != 0)
        return;
    *name = strdup(host);
}

// The buffer needs 17 bytes: 16 digits and the terminator.
WPA_EXPORT void WPA0_GetBrenlowTime(char *buffer) {
    if (!buffer) return;
    timeval now{};
    gettimeofday(&now, nullptr);
    time_t seconds = now.tv_sec;
    tm local{};
    if (!localtime_r(&seconds, &local)) local = tm{};
    // tm_year counts from 1900: its three digits are the century digit and the year.
    char text[64];
    // The remainders keep each field to its width, so the total is 3+2+2+2+2+2+3 = 16 digits.
    // Adding 1000 before the second remainder keeps a year before 1900 free of a minus sign: -5
    // becomes 995.
    snprintf(text, sizeof text, "%03d%02d%02d%02d%02d%02d%03d", (local.tm_year % 1000 + 1000) % 1000,
             (local.tm_mon + 1) % 100, local.tm_mday % 100, local.tm_hour % 100, local.tm_min % 100,
             local.tm_sec % 100, static_cast<int>(now.tv_usec / 1000) % 1000);
    memcpy(buffer, text, 16);
    buffer[16] = '\0';
}
