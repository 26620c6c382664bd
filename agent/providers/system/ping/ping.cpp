/*
 * Sends ICMP echo requests over raw IPv4 and IPv6 sockets and decides which incoming messages
 * answer them. ping() handles one address and waits for its reply in the calling thread, while
 * start() sends to a whole list in bursts as a receiver thread matches replies to targets. Both
 * paths share the sockets, the formatting and the validation, and recognise their own traffic by
 * an identifier and sequence pair. icmpPingLock_ admits one ping or attempt at a time;
 * attemptLock_ guards the index and the counts that sender and receiver share, and is taken inside
 * the former. The sockets open on first use and stay open until closeSockets().
 */
#include "ping.h"

#include "vyhelper.h"
#include "ywn.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/icmp6.h>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <ctime>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>

namespace {

// Shared by all Ping objects in the process, since a raw socket also receives the replies meant
// for another object's requests.
std::atomic<uint16_t> icmpSeq{0};

// Any family other than AF_INET6 gets the IPv4 length, so callers must have settled the family
// first.
socklen_t lengthOf(int family) {
    return family == AF_INET6 ? static_cast<socklen_t>(sizeof(sockaddr_in6)) : static_cast<socklen_t>(sizeof(sockaddr_in));
}

// Builds the value from single bytes, so it works on unaligned data and on either host byte order:
// 0x12, 0x34 gives 0x1234.
uint16_t readBig16(const unsigned char *p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }

void writeBig16(unsigned char *p, uint16_t value) {
    p[0] = static_cast<unsigned char>(value >> 8);
    p[1] = static_cast<unsigned char>(value & 0xff);
}

bool isLoopbackText(const char *text) { return text && (strncmp(text, "127.", 4) == 0 || strcmp(text, "::1") == 0); }

// Looks for the pair packed as in echo() and start(), identifier in the high half and sequence in
// the low: 0x0102 and 0x0003 make 0x01020003.
bool wasSent(const uint32_t *sent, size_t count, uint16_t identifier, uint16_t sequence) {
    const uint32_t key = static_cast<uint32_t>(identifier) << 16 | sequence;
    for (size_t i = 0; i < count; ++i)
        if (sent[i] == key) return true;
    return false;
}

// Lays out the request both families share: type, code, checksum, identifier and sequence in the
// first 8 bytes, then the time at offset 8 and the marker text at 12. The buffer must hold
// kBufferSize bytes, as all of it is cleared, though only kRequestLength bytes are to be sent. The
// checksum field stays zero, which the IPv4 checksum needs while it is being computed.
size_t formatRequest(unsigned char *buffer, int type, uint16_t identifier, uint16_t sequence, uint32_t timeMs) {
    memset(buffer, 0, Ping::kBufferSize);
    buffer[0] = static_cast<unsigned char>(type);
    buffer[1] = 0;
    writeBig16(buffer + 4, identifier);
    writeBig16(buffer + 6, sequence);
    // Copied in host byte order; the reply handling never reads it back.
    memcpy(buffer + 8, &timeMs, sizeof timeMs);
    // The marker goes without its terminator, and parseV6 compares the same number of bytes at the
    // same offset.
    memcpy(buffer + 12, Ping::kEchoRequest, sizeof(Ping::kEchoRequest) - 1);
    return Ping::kRequestLength;
}

int64_t nowMs() { return VYHelper::getTimeOfDay(); }

// The pause after each burst ends burstDelay after the end of the previous pause, so the time
// spent sending a burst does not slow the rate down; a sender that fell behind starts afresh.
class BurstPacer {
public:
    BurstPacer() { clock_gettime(CLOCK_MONOTONIC, &next_); }
    // Moves the planned end on by the given time and sleeps until then. If the last pause ended at
    // 5.900 s, a pause of 250 ms ends at 6.150 s even when 100 ms of it went into sending.
    void pause(int milliseconds) {
        next_.tv_nsec += static_cast<long>(milliseconds % 1000) * 1000000L;
        // The carry must reach the seconds before the next line cuts the nanoseconds back below
        // one second: 900 ms + 250 ms gives one second and 150 ms.
        next_.tv_sec += milliseconds / 1000 + next_.tv_nsec / 1000000000L;
        next_.tv_nsec %= 1000000000L;
        timespec now{};
        clock_gettime(CLOCK_MONOTONIC, &now);
        if (now.tv_sec > next_.tv_sec || (now.tv_sec == next_.tv_sec && now.tv_nsec >= next_.tv_nsec)) {
            // The planned time has already passed, so the plan restarts from now; otherwise later
            // bursts would go out without pauses until the lost time was made up.
            next_ = now;
            return;
        }
        // The wake-up time is absolute, so sleeping again after a signal does not lengthen the
        // pause. This call returns its error code directly instead of setting errno.
        while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &next_, nullptr) == EINTR) {
        }
    }

private:
    timespec next_{};
};

// Replies to a burst arrive together (and the local host loops every request back too): room
// for about a thousand of them, so that none is dropped before the receiver reads it.
void growReceiveBuffer(int fd) {
    const int size = 1 << 20;
    // The forced variant can exceed the system's limit but needs a privilege; without it the plain
    // option is tried, which the kernel caps at that limit. A failure of both is ignored, as the
    // socket works with its default size too.
    if (setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &size, sizeof size) != 0)
        setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
}

} // namespace

// ownAddressText comes from strdup() in start(), hence free() and not delete.
AsyncPingTarget::~AsyncPingTarget() { free(ownAddressText); }

// Follows strcmp: 0 means a match. A target that start() has not yet given its own text matches no
// key.
int deviceFindFunction(const void *target, const void *key) {
    const auto *t = static_cast<const AsyncPingTarget *>(target);
    if (!t->ownAddressText) return -1;
    return strcmp(t->ownAddressText, static_cast<const char *>(key));
}

// Writes the numeric form of the address into the caller's buffer and returns that buffer, or null
// for missing arguments or an unknown family. If the conversion fails, the text is the family's
// "any" address, so a non-null result is not proof of a successful conversion. The IPv6 loopback
// address is replaced by the local host name text.
char *addressToString(const WPA_SockAddr *address, char *buffer, size_t size) {
    TRC1_FUNCTION();
    if (!address || !buffer || size == 0) return nullptr;
    // Works on a copy, so filling in the default family leaves the caller's address unchanged.
    WPA_SockAddr copy = *address;
    if (copy.family == 0) copy.family = static_cast<uint16_t>(VYHelper::useDefaultIPfamily());
    if (copy.family != AF_INET && copy.family != AF_INET6) {
        TRC1(TRC1_ERROR, "Unknown address family %d", copy.family);
        return nullptr;
    }
    sockaddr_storage storage{};
    memcpy(&storage, &copy, sizeof copy);
    if (getnameinfo(reinterpret_cast<sockaddr *>(&storage), lengthOf(copy.family), buffer,
                    static_cast<socklen_t>(size), nullptr, 0, NI_NUMERICHOST) != 0)
        snprintf(buffer, size, "%s", copy.family == AF_INET ? "0.0.0.0" : "::");
    if (strcmp(buffer, "::1") == 0 || strcmp(buffer, "0:0:0:0:0:0:0:1") == 0)
        snprintf(buffer, size, "%s", VYHelper::localHostNameString());
    return buffer;
}

// The caller's buffer must hold at least 256 bytes, because no size is passed in.
char *ntoa(const WPA_SockAddr *address, char *buffer) { return addressToString(address, buffer, 256); }

// Tries the family the text suggests and then the other one, so callers must take the family from
// the result and not assume it. Returns 1 on success; on failure it returns 0 and leaves the
// result zeroed.
int getTargetSocketAddress(const char *addressText, WPA_SockAddr *result) {
    TRC1_FUNCTION();
    int family = VYHelper::isThisAddressString(addressText) == 7 ? AF_INET6 : AF_INET;
    memset(result, 0, sizeof *result);
    if (VYHelper::initializeSocketAddress(addressText, family, 0, 17, 2, 0, 0, result)) return 1;
    // Clears whatever the failed first try may have left before the second one fills the same
    // structure.
    memset(result, 0, sizeof *result);
    family = family == AF_INET ? AF_INET6 : AF_INET;
    TRC1(TRC1_DETAIL, "%s", family == AF_INET6 ? "Retrying with IPv6_SOCK" : "Retrying with IPv4_SOCK");
    if (VYHelper::initializeSocketAddress(addressText, family, 0, 17, 2, 0, 0, result)) return 1;
    TRC1(TRC1_ERROR, "*** socket address initialization failed for <%s>, family=%d errno=%d", addressText, family,
         errno);
    memset(result, 0, sizeof *result);
    return 0;
}

// ---- Ping -----------------------------------------------------------------------------

Ping::Ping() : Ping(nullptr) {}

// A null or empty name becomes "zrb"; ping() later passes the stored name to the library
// registration check.
Ping::Ping(const char *name) : name_(name && *name ? name : "zrb"), generator_(std::random_device{}()) {}

Ping::~Ping() {
    TRC1_FUNCTION();
    // Set before taking the lock, so that a running start() sees it between targets and its
    // receiver sees it between receives. A synchronous echo does not look at it and runs to its
    // reply or time-out.
    stopping_.store(true);
    // A running echo or attempt ends first; only then do the sockets go.
    std::lock_guard<std::mutex> guard(icmpPingLock_);
    closeSockets();
}

void Ping::closeSockets() {
    TRC1_FUNCTION();
    // Swapping in -1 hands the descriptor to exactly one caller, so a repeated call cannot close a
    // number that has since been reused.
    int fd = v4Socket_.exchange(-1);
    if (fd >= 0) {
        TRC1(TRC1_DETAIL, "*** Closing IPV4 socket %d", fd);
        close(fd);
    }
    fd = v6Socket_.exchange(-1);
    if (fd >= 0) {
        TRC1(TRC1_DETAIL, "*** Closing IPV6 socket %d", fd);
        close(fd);
    }
}

// fetch_add returns the old value, so the first sequence is 1. After 65535 the cast wraps to 0,
// which is an ordinary sequence too.
uint16_t Ping::nextSequence() { return static_cast<uint16_t>(icmpSeq.fetch_add(1) + 1); }

// The generator has no lock of its own; ping() and start() hold icmpPingLock_ while identifiers
// are drawn.
uint16_t Ping::nextIdentifier() { return static_cast<uint16_t>(std::uniform_int_distribution<uint32_t>(0, 65535)(generator_)); }

// Returns 1 when the socket is open, whether just now or from an earlier call, and 0 when it
// cannot be opened. Callers hold icmpPingLock_, which keeps two threads from both opening one.
int Ping::initV4() {
    TRC1_FUNCTION();
    if (v4Socket_.load() >= 0) return 1;
    // Non-blocking, so that a recvfrom after poll cannot hang if the message is gone by then.
    int fd = socket(AF_INET, SOCK_RAW | SOCK_NONBLOCK | SOCK_CLOEXEC, IPPROTO_ICMP);
    if (fd < 0) {
        TRC1_ALWAYS("***** unable to open IPv4 raw socket for ICMP processing. Errno %d", errno);
        return 0;
    }
    growReceiveBuffer(fd);
    v4Socket_.store(fd);
    return 1;
}

int Ping::initV6() {
    TRC1_FUNCTION();
    if (v6Socket_.load() >= 0) return 1;
    int fd = socket(AF_INET6, SOCK_RAW | SOCK_NONBLOCK | SOCK_CLOEXEC, IPPROTO_ICMPV6);
    if (fd < 0) {
        TRC1_ALWAYS("***** unable to open IPv6 raw socket for ICMP processing. Errno %d", errno);
        return 0;
    }
    icmp6_filter filter;
    ICMP6_FILTER_SETBLOCKALL(&filter);
    // Lets through the four ICMPv6 error types and the echo reply (129). Echo requests stay
    // blocked, so unlike on IPv4 our own looped-back requests do not reach the receiver.
    for (int type : {1, 2, 3, 4, 129}) ICMP6_FILTER_SETPASS(type, &filter);
    // A failure is only traced: the socket then receives more kinds of message, which parseV6 and
    // acceptReply still sort out.
    if (setsockopt(fd, IPPROTO_ICMPV6, ICMP6_FILTER, &filter, sizeof filter) != 0)
        TRC1_ALWAYS("*** ICMP6_FILTER setsockopt failed, errno %d", errno);
    growReceiveBuffer(fd);
    v6Socket_.store(fd);
    return 1;
}

// ---- message formats --------------------------------------------------------------------

uint16_t Ping::computeIpCheckSum(const unsigned char *data, size_t length) {
    // Adds the data as big-endian 16-bit words, folds the carries back in and inverts the result:
    // a sum of 0x1FFFE folds to 0xFFFF and gives 0. A trailing odd byte is left out, so the length
    // must be even.
    uint32_t sum = 0;
    for (size_t i = 0; i + 1 < length; i += 2) sum += static_cast<uint32_t>(data[i] << 8 | data[i + 1]);
    while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
    return static_cast<uint16_t>(~sum & 0xffff);
}

// The checksum goes in last, because it covers every other byte of the message and has to see its
// own field as zero.
size_t Ping::formatICMPv4Buffer(unsigned char *buffer, uint16_t identifier, uint16_t sequence, uint32_t timeMs) {
    const size_t length = formatRequest(buffer, 8, identifier, sequence, timeMs);
    writeBig16(buffer + 2, computeIpCheckSum(buffer, length));
    return length;
}

size_t Ping::formatICMPv6Buffer(unsigned char *buffer, uint16_t identifier, uint16_t sequence, uint32_t timeMs) {
    // The kernel fills the checksum of raw ICMPv6 sockets.
    return formatRequest(buffer, 128, identifier, sequence, timeMs);
}

// A raw IPv4 socket delivers the IP header as well, so the ICMP part has to be located first. Data
// that is too short or not version 4 returns the message as it was constructed, before any field
// is read.
Ping::Message Ping::parseV4(const unsigned char *datagram, size_t length) {
    Message m;
    if (!datagram || length < 20) return m;
    if ((datagram[0] >> 4) != 4) return m;
    // The low four bits count 32-bit words: a first byte of 0x45 means 5 * 4 = 20 bytes, so at
    // least 28 bytes are needed to hold the 8-byte ICMP header too. With options, as in 0x46, the
    // ICMP part starts at 24.
    const size_t headerLength = static_cast<size_t>(datagram[0] & 0x0f) * 4;
    if (headerLength < 20 || length < headerLength + 8) return m;
    const unsigned char *icmp = datagram + headerLength;
    m.type = icmp[0];
    m.code = icmp[1];
    m.identifier = readBig16(icmp + 4);
    m.sequence = readBig16(icmp + 6);
    m.kind = m.type == 0 ? Kind::ECHO_REPLY : m.type == 8 ? Kind::ECHO_REQUEST : m.type == 3 ? Kind::UNREACHABLE : Kind::OTHER;
    return m;
}

// Raw ICMPv6 sockets deliver no IP header, so the message starts directly with the ICMP type.
Ping::Message Ping::parseV6(const unsigned char *message, size_t length) {
    Message m;
    if (!message || length < 8) return m;
    m.type = message[0];
    m.code = message[1];
    m.identifier = readBig16(message + 4);
    m.sequence = readBig16(message + 6);
    if (m.type == 129) {
        // An echo reply carries our request's payload back at offset 12.
        const size_t payload = sizeof(kEchoRequest) - 1;
        // The length is tested first, so the comparison never reads past what was received. A
        // reply without our marker counts as OTHER and is refused later.
        m.kind = length >= 12 + payload && memcmp(message + 12, kEchoRequest, payload) == 0 ? Kind::ECHO_REPLY
                                                                                               : Kind::OTHER;
    } else {
        m.kind = m.type == 1 ? Kind::UNREACHABLE : Kind::OTHER;
    }
    return m;
}

namespace {

// What both families make of a parsed message from the node awaited, once each has traced
// its own invalid ones: an unreachable notice or another message type is refused, and so is
// an echo that answers none of our requests.  An echo request counts as an echo reply only
// with requestsCount.
int acceptReply(TRC1_Descriptor &trc1_fn_, const Ping::Message &m, bool requestsCount, const char *expectedText,
                const char *senderText, const uint32_t *sent, size_t sentCount) {
    switch (m.kind) {
    case Ping::Kind::INVALID: return 0;
    case Ping::Kind::UNREACHABLE:
        TRC1(TRC1_DETAIL, "Node <%s> icmpSendAddress <%s> is unreachable, type subcode: %.2X", expectedText,
             senderText, static_cast<unsigned>(m.code));
        return 0;
    case Ping::Kind::ECHO_REQUEST:
        // For IPv4 the caller has already limited requests to loopback senders; such a request
        // still has to pass the check of identifier and sequence below.
        if (requestsCount) break;
        [[fallthrough]];
    case Ping::Kind::OTHER:
        TRC1(TRC1_DETAIL, ">>> Received invalid reply type %d from %s is not a valid ICMP reply, ignoring", m.type,
             senderText);
        return 0;
    case Ping::Kind::ECHO_REPLY: break;
    }
    // A raw socket sees the host's other ICMP traffic as well, so the right sender alone does not
    // prove that a reply is ours.
    if (!wasSent(sent, sentCount, m.identifier, m.sequence)) {
        TRC1(TRC1_DETAIL, "Reply from %s with identifier %u sequence %u answers no request of ours, ignoring",
             senderText, m.identifier, m.sequence);
        return 0;
    }
    return 1;
}

} // namespace

int Ping::validateV4Reply(const char *expectedText, const unsigned char *datagram, size_t length,
                          const char *senderText, const uint32_t *sent, size_t sentCount) {
    TRC1_FUNCTION();
    // Compares texts, not addresses, so the expected text must be spelled the way addressToString
    // prints the sender.
    if (!expectedText || !senderText || strcmp(expectedText, senderText) != 0) {
        TRC1(TRC1_DETAIL, "Unexpected ICMP reply from <%s> awaiting reply from <%s>", senderText ? senderText : "",
             expectedText ? expectedText : "");
        return 0;
    }
    const Message m = parseV4(datagram, length);
    if (m.kind == Kind::INVALID) {
        TRC1(TRC1_DETAIL, "Short or malformed ICMP datagram of %zu bytes from %s, ignoring", length, senderText);
        return 0;
    }
    // Our own request, as the local host loops it back to a raw socket.
    if (m.kind == Kind::ECHO_REQUEST && !isLoopbackText(senderText)) {
        TRC1(TRC1_DETAIL, "Echo request from %s is not our own, ignoring", senderText);
        return 0;
    }
    return acceptReply(trc1_fn_, m, true, expectedText, senderText, sent, sentCount);
}

// Works like the IPv4 check, except that an echo request never counts as a reply here.
int Ping::validateV6Reply(const char *expectedText, const unsigned char *message, size_t length,
                          const char *senderText, const uint32_t *sent, size_t sentCount) {
    TRC1_FUNCTION();
    if (!expectedText || !senderText || strcmp(expectedText, senderText) != 0) {
        TRC1(TRC1_DETAIL, "Unexpected reply from <%s> awaiting reply from <%s>", senderText ? senderText : "",
             expectedText ? expectedText : "");
        return 0;
    }
    const Message m = parseV6(message, length);
    if (m.kind == Kind::INVALID) {
        TRC1(TRC1_DETAIL, "Reply from <%s> length %zu is too short, trying another receive...", senderText, length);
        return 0;
    }
    return acceptReply(trc1_fn_, m, false, expectedText, senderText, sent, sentCount);
}

// ---- sending and receiving ----------------------------------------------------------------

int Ping::sendEcho(int family, const WPA_SockAddr *target, const char *addressText, uint16_t identifier,
                   uint16_t sequence) {
    TRC1_FUNCTION();
    std::unique_ptr<unsigned char[]> buffer(new (std::nothrow) unsigned char[kBufferSize]);
    if (!buffer) {
        TRC1_ALWAYS("***** Unable to allocate %d bytes for ICMP buffer", static_cast<int>(kBufferSize));
        return -1;
    }
    // Only the low 32 bits fit the message field; response times are measured from the callers'
    // own 64-bit times.
    const uint32_t timeMs = static_cast<uint32_t>(nowMs() & 0xffffffff);
    const int fd = family == AF_INET6 ? v6Socket_.load() : v4Socket_.load();
    if (fd < 0) return -1;
    const size_t length = family == AF_INET6 ? formatICMPv6Buffer(buffer.get(), identifier, sequence, timeMs)
                                             : formatICMPv4Buffer(buffer.get(), identifier, sequence, timeMs);
    sockaddr_storage to{};
    memcpy(&to, target, sizeof *target);
    const socklen_t toLength = lengthOf(target->family);
    ssize_t sentBytes = sendto(fd, buffer.get(), length, 0, reinterpret_cast<sockaddr *>(&to), toLength);
    if (sentBytes < 0) {
        // Saved at once, because the trace calls below may change errno.
        const int error = errno;
        if (family == AF_INET) {
            TRC1_ALWAYS("***** ICMP sendto %s[%d] failed, addrlen %d", addressText, fd, static_cast<int>(toLength));
            TRC1_ALWAYS("### sendto errno=%d strerror: %s", error, strerror(error));
        } else if (error == EHOSTUNREACH || error == ENETUNREACH) {
            TRC1_ALWAYS("***** ICMP sendto %s[%d] failed, target host is unreachable", addressText, fd);
        } else {
            TRC1_ALWAYS("***** ICMP sendto %s[%d] failed, errno %d, addrlen %d", addressText, fd, error,
                        static_cast<int>(toLength));
        }
        return -1;
    }
    return static_cast<int>(sentBytes);
}

// Waits for one message on the chosen sockets and returns its length. 0 means the time ran out, -2
// that a signal interrupted the call, and -1 that no chosen socket is open or the read failed.
// senderText must hold 256 bytes, as ntoa assumes. The sender, its text and the family are filled
// in only when a message was read.
int Ping::receive(unsigned char *buffer, size_t size, WPA_SockAddr *sender, char *senderText, int timeoutMs,
                  Sockets which, int *family) {
    TRC1_FUNCTION();
    // A negative time-out would make poll wait without limit, so anything below 1 ms counts as
    // already expired.
    if (timeoutMs < 1) return 0;
    pollfd fds[2];
    int count = 0;
    const int v4 = v4Socket_.load(), v6 = v6Socket_.load();
    if ((which == Sockets::V6 || which == Sockets::BOTH) && v6 >= 0) fds[count++] = {v6, POLLIN, 0};
    if ((which == Sockets::V4 || which == Sockets::BOTH) && v4 >= 0) fds[count++] = {v4, POLLIN, 0};
    if (count == 0) return -1;
    int ready = poll(fds, static_cast<nfds_t>(count), timeoutMs);
    if (ready < 0) return errno == EINTR ? -2 : ready;
    if (ready == 0) {
        TRC1(TRC1_DETAIL, ">>>>> ICMP echo receiver timed out");
        return 0;
    }
    int fd = -1;
    // Takes the first ready socket, IPv6 before IPv4 when both were asked for; a message on the
    // other one stays queued for the next call. POLLERR counts as ready because the recvfrom that
    // follows then collects the pending error.
    for (int i = 0; i < count && fd < 0; ++i)
        if (fds[i].revents & (POLLIN | POLLERR)) fd = fds[i].fd;
    if (fd < 0) return -1;
    memset(sender, 0, sizeof *sender);
    memset(buffer, 0, size);
    sockaddr_storage from{};
    socklen_t fromLength = sizeof(sockaddr_in6);
    ssize_t n = recvfrom(fd, buffer, size, 0, reinterpret_cast<sockaddr *>(&from), &fromLength);
    if (n < 0) return errno == EINTR ? -2 : -1;
    // Copies no more than the sender structure holds, and no more than the kernel reported.
    memcpy(sender, &from, std::min(sizeof *sender, static_cast<size_t>(fromLength)));
    if (family) *family = fd == v6 ? AF_INET6 : AF_INET;
    if (!ntoa(sender, senderText)) senderText[0] = '\0';
    return static_cast<int>(n);
}

// Sends one request and reads until a message passes validation or the time is used up; returns 1
// only for a valid reply. The caller must hold icmpPingLock_ and have opened the socket of that
// family.
int Ping::echo(int family, const WPA_SockAddr *target, const char *addressText, int timeoutMs) {
    TRC1_FUNCTION();
    const uint16_t identifier = nextIdentifier();
    const uint16_t sequence = nextSequence();
    const int64_t started = nowMs();
    if (sendEcho(family, target, addressText, identifier, sequence) <= 0) return 0;
    const uint32_t sent = static_cast<uint32_t>(identifier) << 16 | sequence;
    std::unique_ptr<unsigned char[]> buffer(new (std::nothrow) unsigned char[kBufferSize]);
    if (!buffer) return 0;
    // The time-out counts from the send, whatever else arrives meanwhile.
    const int64_t deadline = started + timeoutMs;
    for (;;) {
        // Recomputed for each message: with a time-out of 1000 ms and a foreign message after 300
        // ms, the next receive gets 700 ms.
        const int64_t remaining = deadline - nowMs();
        if (remaining <= 0) return 0;
        WPA_SockAddr sender{};
        char senderText[256];
        int got = receive(buffer.get(), kBufferSize, &sender, senderText, static_cast<int>(remaining),
                          family == AF_INET6 ? Sockets::V6 : Sockets::V4, nullptr);
        if (got == 0) return 0;
        // Interrupted and failed receives are retried, still within the same deadline.
        if (got < 0) continue;
        const int valid = family == AF_INET6
                              ? validateV6Reply(addressText, buffer.get(), static_cast<size_t>(got), senderText, &sent, 1)
                              : validateV4Reply(addressText, buffer.get(), static_cast<size_t>(got), senderText, &sent, 1);
        if (valid) {
            TRC1(TRC1_DETAIL, "Host %s response time is %d ms", addressText, static_cast<int>(nowMs() - started));
            return 1;
        }
    }
}

// Returns 1 if the address answered in time and 0 for everything else, from a missing address to a
// time-out; only the traces tell the causes apart.
int Ping::ping(const char *addressText, uint16_t port, int timeoutMs) {
    TRC1_FUNCTION();
    if (!addressText || !*addressText) {
        TRC1_ALWAYS("*** No target ping address supplied");
        return 0;
    }
    if (isStopping()) {
        TRC1_ALWAYS("Cannot issue a ping when we are in the stopping state");
        return 0;
    }
    if (VYHelper::isVYLibraryRegistered(name_.c_str()) != 1) {
        TRC1_ALWAYS("*** VY library failed to register");
        return 0;
    }
    char name[256];
    snprintf(name, sizeof name, "%s", addressText);
    // Resolved before the lock is taken, so a slow look-up does not hold up other pings. Its
    // result also decides which socket is opened.
    WPA_SockAddr target{};
    if (!getTargetSocketAddress(name, &target)) {
        TRC1_ALWAYS("*** Failed to initialize socket address for %s", name);
        return 0;
    }
    target.port = htons(port);
    std::lock_guard<std::mutex> guard(icmpPingLock_);
    const int family = target.family;
    if (family == AF_INET6 ? !initV6() : !initV4()) {
        TRC1_ALWAYS("Socket not available to ping %s", name);
        return 0;
    }
    return echo(family, &target, name, timeoutMs);
}

// ---- asynchronous attempts ----------------------------------------------------------------

int Ping::validateResponse(const unsigned char *message, size_t length, int64_t receiveTime, const char *senderText,
                           int family) {
    TRC1_FUNCTION();
    // Runs on the receiver thread. The lock keeps the target's sent list and state still while
    // start() may be adding the next request.
    std::lock_guard<std::mutex> guard(attemptLock_);
    auto found = index_.find(senderText);
    if (found == index_.end()) return 0;
    AsyncPingTarget *target = found->second;
    const int valid = family == AF_INET6 ? validateV6Reply(target->ownAddressText, message, length, senderText,
                                                           target->sent.data(), target->sent.size())
                                         : validateV4Reply(target->ownAddressText, message, length, senderText,
                                                           target->sent.data(), target->sent.size());
    // Only the first good reply sets the response time. Duplicates and late replies still return
    // the validation result but change nothing.
    if (valid && target->state.load() != AsyncPingTarget::ANSWERED && target->sendCount.load() >= 0) {
        const int64_t sendTime = target->sendTime.load();
        const int64_t wait = waitTime_.load();
        if (receiveTime >= sendTime && receiveTime - sendTime > wait) {
            // The receiver may still be reading for later requests: a reply past this request's
            // wait time is no answer, as the synchronous wait never sees it either.
            TRC1(TRC1_DETAIL, "Host %s answered %lld ms after its request, past the wait time of %lld ms; not counted",
                 senderText, static_cast<long long>(receiveTime - sendTime), static_cast<long long>(wait));
        } else if (receiveTime >= sendTime) {
            target->state.store(AsyncPingTarget::ANSWERED);
            // Adds one wait time per count in sendCount: with a wait of 1000 ms, a sendCount of 2
            // and a reply 30 ms after the latest request, the result is 2030 ms.
            const int64_t time = (receiveTime - sendTime) + wait * target->sendCount.load();
            target->responseTime.store(time);
            // The flag ensures each request is taken off outstanding_ only once, whether a reply
            // or a failed send gets there first.
            if (target->pendingThisAttempt) {
                target->pendingThisAttempt = false;
                --outstanding_;
            }
            TRC1(TRC1_DETAIL, "Host %s response time is %d ms", senderText, static_cast<int>(time));
        } else {
            TRC1(TRC1_DETAIL, "Host %s response time is invalid, assuming response is old", senderText);
        }
    }
    return valid;
}

// Receives for one start() call, in two phases: with short time-outs while requests go out, then
// for up to one wait time after the last. The arguments live on start()'s stack, which is sound
// because start() joins this thread before it returns.
void *Ping::asyncReceiverThread(void *argument) {
    TRC1_FUNCTION();
    // A thread starts with its creator's name (a pool worker's): the receiver says what it is.
    pthread_setname_np(pthread_self(), "cdp-ping-recv");
    auto *args = static_cast<ReceiverArgs *>(argument);
    Ping *self = args->self;
    const int wait = self->waitTime_.load();
    std::unique_ptr<unsigned char[]> buffer(new (std::nothrow) unsigned char[kBufferSize]);
    // Reported even if the allocation failed, so that start() does not use up its whole start-up
    // wait.
    args->started.store(true);
    if (!buffer) return nullptr;
    while (!self->isStopping()) {
        // Zero means that start() is still sending; it stores the time once its loop is done.
        const int64_t endOfSends = args->endOfSends.load();
        int timeout;
        if (endOfSends == 0) {
            // Requests are still going out: keep receiving, and look at the end of the sends
            // often enough to end one wait time after it.
            timeout = std::max(1, std::min(wait, 20));
        } else {
            {
                std::lock_guard<std::mutex> guard(self->attemptLock_);
                if (self->outstanding_ <= 0) break; // every target has answered
            }
            // With a wait of 1000 ms and sends that ended 300 ms ago, 700 ms remain. The value
            // shrinks on each pass, so unrelated traffic cannot prolong the phase.
            const int64_t remaining = wait - (nowMs() - endOfSends);
            if (remaining < 1) break;
            timeout = static_cast<int>(remaining);
        }
        WPA_SockAddr sender{};
        char senderText[256];
        int family = 0;
        int got = self->receive(buffer.get(), kBufferSize, &sender, senderText, timeout, Sockets::BOTH, &family);
        if (got > 0) self->validateResponse(buffer.get(), static_cast<size_t>(got), nowMs(), senderText, family);
    }
    return nullptr;
}

// Sends one request to each unanswered target and returns after the replies are in or the wait
// time is over. Every path returns 0; the outcome is in each target's state and responseTime.
// Calling it again with the same list retries only the targets that have not answered. The list
// stays the caller's and must outlive the call.
int Ping::start(List *targets, int waitTime, int burstSize, int burstDelay) {
    TRC1_FUNCTION();
    waitTime_.store(waitTime);
    if (!targets || targets->getCount() == 0) {
        TRC1(TRC1_ERROR, "***** List of devices to ping is empty");
        return 0;
    }
    if (isStopping()) {
        TRC1(TRC1_STATE, "Cannot start pings when state is set to stopping");
        return 0;
    }
    std::lock_guard<std::mutex> guard(icmpPingLock_);
    targets_ = targets;
    // The results are not checked here: a target whose socket is missing ends as SEND_FAILED in
    // the loop below, while the other family goes ahead.
    initV4();
    initV6();

    // Index the targets by their own address texts: one request per address, and replies
    // found without a walk of the list.
    std::vector<AsyncPingTarget *> toSend;
    toSend.reserve(static_cast<size_t>(targets->getCount()));
    {
        std::lock_guard<std::mutex> attempt(attemptLock_);
        index_.clear();
        outstanding_ = 0;
        for (int i = 0; i < targets->getCount(); ++i) {
            auto *target = static_cast<AsyncPingTarget *>(targets->get(i));
            target->pendingThisAttempt = false;
            if (!target->addressText || !*target->addressText) continue;
            char name[256];
            snprintf(name, sizeof name, "%s", target->addressText);
            // A target keeps its text from an earlier attempt. A new one whose address is already
            // indexed is skipped and stays without a text, so it is neither sent to nor matched.
            if (!target->ownAddressText) {
                if (index_.count(name)) {
                    TRC1(TRC1_DETAIL, "Ignoring duplicate target: %s", name);
                    continue;
                }
                target->ownAddressText = strdup(name);
                if (!target->ownAddressText) continue;
            }
            index_.emplace(target->ownAddressText, target);
            toSend.push_back(target);
        }
    }

    ReceiverArgs args;
    args.self = this;
    pthread_t receiver;
    int rc = pthread_create(&receiver, nullptr, asyncReceiverThread, &args);
    if (rc != 0) {
        TRC1(TRC1_ERROR, "Error creating ping receiver thread: %d errno: %d", rc, errno);
        targets_ = nullptr;
        return 0;
    }
    // Gives the receiver a limited time to get going, so that early replies find it reading; after
    // ten tries the sends start regardless.
    for (int i = 0; i < 10 && !args.started.load(); ++i) SVC1_MilliSleep(2);
    SVC1_MilliSleep(5);

    int requests = 0;
    BurstPacer pace;
    for (AsyncPingTarget *target : toSend) {
        if (isStopping()) break;
        // Answered targets remain in the index, so a further reply is still recognised, but they
        // get no new request and do not count towards a burst.
        if (target->state.load() == AsyncPingTarget::ANSWERED) continue;
        const char *name = target->ownAddressText;
        WPA_SockAddr address{};
        if (!getTargetSocketAddress(name, &address)) {
            TRC1(TRC1_ERROR, "*** Failed to initialize socket address for %s", name);
            continue;
        }
        const int family = address.family;
        const uint16_t identifier = nextIdentifier();
        const uint16_t sequence = nextSequence();
        {
            // All of this is recorded before the send, since the reply may reach the receiver
            // before sendEcho returns and must find its pair and send time in place.
            std::lock_guard<std::mutex> attempt(attemptLock_);
            target->sendCount.fetch_add(1);
            // Set once, so it keeps the time of the first request across attempts.
            if (!target->timeStamp[0]) VYHelper::getBrenlowTime(target->timeStamp);
            target->sendTime.store(nowMs());
            target->state.store(AsyncPingTarget::WAITING);
            target->sent.push_back(static_cast<uint32_t>(identifier) << 16 | sequence);
            target->pendingThisAttempt = true;
            ++outstanding_;
        }
        const bool socketOpen = family == AF_INET6 ? v6Socket_.load() >= 0 : v4Socket_.load() >= 0;
        if (!socketOpen || sendEcho(family, &address, name, identifier, sequence) <= 0) {
            // Takes the request back off the count, or the receiver would wait the full time for
            // an answer that cannot come.
            std::lock_guard<std::mutex> attempt(attemptLock_);
            target->state.store(AsyncPingTarget::SEND_FAILED);
            if (target->pendingThisAttempt) {
                target->pendingThisAttempt = false;
                --outstanding_;
            }
        }
        // With a burst size of 3 the pause follows requests 0 to 2, then 3 to 5. Failed sends
        // count too, and a burst size or delay of zero turns pausing off and keeps the modulo from
        // dividing by zero.
        if (burstSize > 0 && burstDelay > 0 && requests % burstSize == burstSize - 1) pace.pause(burstDelay);
        ++requests;
    }

    // Moves the receiver to its final phase, so it must be stored before the join. attemptLock_
    // must not be held during the join, because the receiver needs it to finish.
    args.endOfSends.store(nowMs());
    rc = pthread_join(receiver, nullptr);
    if (rc != 0) TRC1(TRC1_ERROR, "Error joining to the receiver thread %d: errno: %d", rc, errno);
    {
        std::lock_guard<std::mutex> attempt(attemptLock_);
        // The index points into the caller's targets, which may be gone after this call.
        index_.clear();
    }
    targets_ = nullptr;
    return 0;
}
