/*
 * Ping: the ICMPv4 and ICMPv6 echo engine of one device-list file.
 *
 * Two modes: ping() sends one echo request to one address and waits for its reply; start()
 * runs one asynchronous attempt over a list of targets, sending in bursts from the calling
 * thread while a receiver thread matches the replies.  Raw sockets see every ICMP message
 * of the host, so an answer counts only when it comes from the target, carries the
 * identifier and sequence number of a request this object sent to that target (in this
 * echo, or in this sweep of the target list), and is an echo reply, or the request itself
 * looped back by the local host (loopback addresses only).
 *
 * Sockets are opened lazily, close-on-exec and non-blocking, and stay open for the object's
 * life; -1 means not open.  One echo or attempt at a time per object (its icmpPingLock).
 */
#ifndef AGENT_PROVIDERS_SYSTEM_PING_PING_H
#define AGENT_PROVIDERS_SYSTEM_PING_PING_H

#include "list.h"
#include "wpa.h"

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <random>
#include <string>
#include <unordered_map>
#include <vector>

// One node of an asynchronous attempt; made and freed by the sweep that owns the list.
struct AsyncPingTarget {
    enum State : int32_t { NOT_SENT = 0, ANSWERED = 1, SEND_FAILED = 2, WAITING = 3 };

    AsyncPingTarget() = default;
    explicit AsyncPingTarget(const char *address) : addressText(address) {}
    ~AsyncPingTarget();
    AsyncPingTarget(const AsyncPingTarget &) = delete;
    AsyncPingTarget &operator=(const AsyncPingTarget &) = delete;

    std::atomic<int32_t> state{NOT_SENT};
    char timeStamp[28] = {};           // CYYMMDDhhmmssmmm of the first send; empty before
    std::atomic<int64_t> sendTime{0};  // ms since the epoch, last send
    std::atomic<int64_t> responseTime{0};
    std::atomic<int32_t> sendCount{-1};
    const char *addressText = nullptr; // not owned
    char *ownAddressText = nullptr;    // malloc'd at the first send; null for a duplicate

    // (identifier << 16 | sequence) of every request sent to this target in this sweep;
    // guarded by the engine's attempt lock.
    std::vector<uint32_t> sent;
    bool pendingThisAttempt = false;
};

// List::find comparator: 0 when the target's own address text equals the key text.
int deviceFindFunction(const void *target, const void *key);

// A socket address from an address text (the text's own family first, then the other); 1
// on success.
int getTargetSocketAddress(const char *addressText, WPA_SockAddr *result);
// The numeric text of the address in buffer (IPv6 loopback as the library's local host
// text), or null for an unknown family.
char *addressToString(const WPA_SockAddr *address, char *buffer, size_t size);
// addressToString into a 256-byte buffer.
char *ntoa(const WPA_SockAddr *address, char *buffer);

class Ping {
public:
    static constexpr size_t kBufferSize = 1600;
    static constexpr const char kEchoRequest[] = "Vantrel";
    static constexpr size_t kRequestLength = 13 + sizeof(kEchoRequest) - 1; // 20

    // Which sockets a receive waits on.
    enum class Sockets { V4, V6, BOTH };

    // What a message received on a raw socket is.
    enum class Kind { INVALID, ECHO_REPLY, ECHO_REQUEST, UNREACHABLE, OTHER };
    struct Message {
        Kind kind = Kind::INVALID;
        int type = -1;
        int code = 0;
        uint16_t identifier = 0;
        uint16_t sequence = 0;
    };

    Ping();
    explicit Ping(const char *name);
    virtual ~Ping();
    Ping(const Ping &) = delete;
    Ping &operator=(const Ping &) = delete;

    // 1 when a valid reply arrived within timeoutMs of the request, else 0.
    int ping(const char *addressText, uint16_t port, int timeoutMs);
    // One asynchronous attempt over the targets (AsyncPingTarget*); targets answered in an
    // earlier attempt are not sent again.  0 after a complete attempt.
    int start(List *targets, int waitTime, int burstSize, int burstDelay);

    // 1 when the socket is open.
    int initV4();
    int initV6();
    int getV4Socket() const { return v4Socket_; }
    int getV6Socket() const { return v6Socket_; }

    // Bytes received; 0 on time-out; -2 when interrupted; below 0 on another error.
    // *family receives the family of the socket read.
    int receive(unsigned char *buffer, size_t size, WPA_SockAddr *sender, char *senderText, int timeoutMs,
                Sockets which, int *family);

    bool isStopping() const { return stopping_.load(); }
    int getWaitTime() const { return waitTime_.load(); }
    List *getAsyncPingList() const { return targets_; }
    const char *getName() const { return name_.c_str(); }

    // ---- message formats (no socket needed)
    // RFC 1071 checksum over the first length/2 16-bit words.
    static uint16_t computeIpCheckSum(const unsigned char *data, size_t length);
    // Builds an echo request in buffer (zeroed first, kBufferSize bytes); the length.
    static size_t formatICMPv4Buffer(unsigned char *buffer, uint16_t identifier, uint16_t sequence, uint32_t timeMs);
    static size_t formatICMPv6Buffer(unsigned char *buffer, uint16_t identifier, uint16_t sequence, uint32_t timeMs);
    // Reads an IPv4 datagram (IP header included, of any legal header length) or an ICMPv6
    // message; short or malformed input is INVALID.
    static Message parseV4(const unsigned char *datagram, size_t length);
    static Message parseV6(const unsigned char *message, size_t length);
    // 1 when the message from senderText answers one of the requests (identifier << 16 |
    // sequence) sent to expectedText; else 0.
    static int validateV4Reply(const char *expectedText, const unsigned char *datagram, size_t length,
                               const char *senderText, const uint32_t *sent, size_t sentCount);
    static int validateV6Reply(const char *expectedText, const unsigned char *message, size_t length,
                               const char *senderText, const uint32_t *sent, size_t sentCount);

    // Process-wide sequence counter: the next request's sequence number.
    static uint16_t nextSequence();

private:
    struct ReceiverArgs {
        Ping *self;
        std::atomic<int64_t> endOfSends{0};
        std::atomic<bool> started{false};
    };
    static void *asyncReceiverThread(void *argument);

    uint16_t nextIdentifier();
    // Sends one echo request on the family's socket; bytes sent or below 0.
    int sendEcho(int family, const WPA_SockAddr *target, const char *addressText, uint16_t identifier,
                 uint16_t sequence);
    // Synchronous echo on the family's socket.
    int echo(int family, const WPA_SockAddr *target, const char *addressText, int timeoutMs);
    int validateResponse(const unsigned char *message, size_t length, int64_t receiveTime, const char *senderText,
                         int family);
    void closeSockets();

    std::atomic<int> v4Socket_{-1};
    std::atomic<int> v6Socket_{-1};
    std::string name_;
    std::mutex icmpPingLock_;
    List *targets_ = nullptr; // the attempt in progress, not owned
    std::atomic<int> waitTime_{0};
    std::atomic<bool> stopping_{false};
    std::mt19937 generator_; // this object's identifiers

    // The attempt in progress: own address text -> target, and the number of targets sent a
    // request in this attempt that have not answered.
    std::mutex attemptLock_;
    std::unordered_map<std::string, AsyncPingTarget *> index_;
    int outstanding_ = 0;
};

#endif
