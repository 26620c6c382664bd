// The ICMP engine: request bytes, reply validation, and echoes over the loopback addresses.
#include "ping.h"
#include "ping_test_env.h"
#include "vyhelper.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace {

class PingTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        pingtest::isolateNetwork();
        ASSERT_TRUE(pingtest::bindLibrary());
    }
};

// RFC 1071 computed byte by byte, independently of the engine.
uint16_t referenceChecksum(const unsigned char *data, size_t length) {
    unsigned long sum = 0;
    for (size_t i = 0; i + 1 < length; i += 2) sum += (static_cast<unsigned long>(data[i]) << 8) + data[i + 1];
    while (sum > 0xffff) sum = (sum >> 16) + (sum & 0xffff);
    return static_cast<uint16_t>(0xffff - sum);
}

TEST_F(PingTest, IPv4RequestBytes) {
    static unsigned char buffer[Ping::kBufferSize];
    memset(buffer, 0xee, sizeof buffer);
    const size_t length = Ping::formatICMPv4Buffer(buffer, 0x1234, 0xbeef, 0x01020304u);
    ASSERT_EQ(length, 20u);
    EXPECT_EQ(buffer[0], 8);
    EXPECT_EQ(buffer[1], 0);
    EXPECT_EQ(buffer[4], 0x12);
    EXPECT_EQ(buffer[5], 0x34);
    EXPECT_EQ(buffer[6], 0xbe);
    EXPECT_EQ(buffer[7], 0xef);
    uint32_t time;
    memcpy(&time, buffer + 8, 4);
    EXPECT_EQ(time, 0x01020304u);
    EXPECT_EQ(memcmp(buffer + 12, "Vantrel", 7), 0);
    EXPECT_EQ(buffer[19], 0);
    EXPECT_EQ(buffer[length], 0); // zeroed beyond the message
    unsigned char copy[20];
    memcpy(copy, buffer, 20);
    const uint16_t carried = static_cast<uint16_t>(copy[2] << 8 | copy[3]);
    copy[2] = copy[3] = 0;
    EXPECT_EQ(carried, referenceChecksum(copy, 20));
    // A message with its checksum sums to zero.
    EXPECT_EQ(referenceChecksum(buffer, 20), 0);
}

TEST_F(PingTest, IPv6RequestBytes) {
    unsigned char buffer[Ping::kBufferSize];
    const size_t length = Ping::formatICMPv6Buffer(buffer, 0x0102, 7, 0);
    ASSERT_EQ(length, 20u);
    EXPECT_EQ(buffer[0], 128);
    EXPECT_EQ(buffer[2], 0);
    EXPECT_EQ(buffer[3], 0);
    EXPECT_EQ(buffer[6], 0);
    EXPECT_EQ(buffer[7], 7);
    EXPECT_EQ(memcmp(buffer + 12, "Vantrel", 7), 0);
}

TEST_F(PingTest, ChecksumLeavesOutALastOddByte) {
    const unsigned char even[] = {0x45, 0x00, 0x00, 0x1c};
    const unsigned char odd[] = {0x45, 0x00, 0x00, 0x1c, 0xff};
    EXPECT_EQ(Ping::computeIpCheckSum(odd, 5), Ping::computeIpCheckSum(even, 4));
    EXPECT_EQ(Ping::computeIpCheckSum(even, 4), referenceChecksum(even, 4));
}

// An IPv4 datagram: header of headerWords 32-bit words, then an ICMP message.
std::vector<unsigned char> datagram(int headerWords, int type, uint16_t id, uint16_t seq, size_t icmpLength = 20) {
    std::vector<unsigned char> d(static_cast<size_t>(headerWords) * 4 + icmpLength, 0);
    d[0] = static_cast<unsigned char>(0x40 | headerWords);
    unsigned char *icmp = d.data() + headerWords * 4;
    if (icmpLength >= 1) icmp[0] = static_cast<unsigned char>(type);
    if (icmpLength >= 8) {
        icmp[4] = static_cast<unsigned char>(id >> 8);
        icmp[5] = static_cast<unsigned char>(id);
        icmp[6] = static_cast<unsigned char>(seq >> 8);
        icmp[7] = static_cast<unsigned char>(seq);
    }
    return d;
}

TEST_F(PingTest, IPv4ReplyValidation) {
    const uint32_t sent[] = {0x1234u << 16 | 5, 0x1234u << 16 | 9};
    struct Case {
        const char *what;
        std::vector<unsigned char> message;
        const char *sender;
        int valid;
    } cases[] = {
        {"echo reply to a request sent", datagram(5, 0, 0x1234, 5), "10.9.9.9", 1},
        {"reply to the other request sent", datagram(5, 0, 0x1234, 9), "10.9.9.9", 1},
        {"header with options", datagram(6, 0, 0x1234, 9), "10.9.9.9", 1},
        {"another pinger's identifier", datagram(5, 0, 0x1234 ^ 1, 5), "10.9.9.9", 0},
        {"a sequence never sent", datagram(5, 0, 0x1234, 6), "10.9.9.9", 0},
        {"from another host", datagram(5, 0, 0x1234, 5), "10.9.9.8", 0},
        {"echo request of a remote host", datagram(5, 8, 0x1234, 5), "10.9.9.9", 0},
        {"destination unreachable", datagram(5, 3, 0x1234, 5), "10.9.9.9", 0},
        {"time exceeded", datagram(5, 11, 0x1234, 5), "10.9.9.9", 0},
        {"bare IP header", datagram(5, 0, 0, 0, 0), "10.9.9.9", 0},
        {"truncated ICMP header", datagram(5, 0, 0x1234, 5, 6), "10.9.9.9", 0},
        {"header length beyond the datagram", datagram(15, 0, 0x1234, 5, 4), "10.9.9.9", 0},
    };
    for (const Case &c : cases)
        EXPECT_EQ(Ping::validateV4Reply("10.9.9.9", c.message.data(), c.message.size(), c.sender, sent, 2), c.valid)
            << c.what;
    // The local host loops our own request back: it counts, from a loopback address only.
    auto own = datagram(5, 8, 0x1234, 5);
    EXPECT_EQ(Ping::validateV4Reply("127.0.0.1", own.data(), own.size(), "127.0.0.1", sent, 2), 1);
    auto stranger = datagram(5, 8, 0x4321, 5);
    EXPECT_EQ(Ping::validateV4Reply("127.0.0.1", stranger.data(), stranger.size(), "127.0.0.1", sent, 2), 0);
    // Header options are skipped, not read as the ICMP type.
    auto options = datagram(6, 0, 0x1234, 5);
    options[20] = 8; // first option byte where a fixed-length reader would look for the type
    EXPECT_EQ(Ping::parseV4(options.data(), options.size()).kind, Ping::Kind::ECHO_REPLY);
}

std::vector<unsigned char> v6message(int type, uint16_t id, uint16_t seq, bool payload) {
    std::vector<unsigned char> m(payload ? 20 : 12, 0);
    m[0] = static_cast<unsigned char>(type);
    m[4] = static_cast<unsigned char>(id >> 8);
    m[5] = static_cast<unsigned char>(id);
    m[6] = static_cast<unsigned char>(seq >> 8);
    m[7] = static_cast<unsigned char>(seq);
    if (payload) memcpy(m.data() + 12, "Vantrel", 7);
    return m;
}

TEST_F(PingTest, IPv6ReplyValidation) {
    const uint32_t sent[] = {0x00aau << 16 | 3};
    struct Case {
        const char *what;
        std::vector<unsigned char> message;
        int valid;
    } cases[] = {
        {"echo reply with the payload at 12", v6message(129, 0xaa, 3, true), 1},
        {"echo reply without the payload", v6message(129, 0xaa, 3, false), 0},
        {"another identifier", v6message(129, 0xab, 3, true), 0},
        {"a sequence never sent", v6message(129, 0xaa, 4, true), 0},
        {"echo request", v6message(128, 0xaa, 3, true), 0},
        {"destination unreachable", v6message(1, 0xaa, 3, true), 0},
        {"short message", std::vector<unsigned char>(7, 129), 0},
    };
    for (const Case &c : cases)
        EXPECT_EQ(Ping::validateV6Reply("fd00::2", c.message.data(), c.message.size(), "fd00::2", sent, 1), c.valid)
            << c.what;
    auto good = v6message(129, 0xaa, 3, true);
    EXPECT_EQ(Ping::validateV6Reply("fd00::2", good.data(), good.size(), "fd00::3", sent, 1), 0);
}

TEST_F(PingTest, EmptyOrUnresolvableTargetsGiveNoAnswerWithoutSockets) {
    SKIP_WITHOUT_ISOLATION();
    Ping pinger;
    EXPECT_EQ(pinger.ping("", 0, 100), 0);
    EXPECT_EQ(pinger.ping(nullptr, 0, 100), 0);
    EXPECT_EQ(pinger.getV4Socket(), -1);
    EXPECT_EQ(pinger.getV6Socket(), -1);
    EXPECT_EQ(pinger.ping("no.such.host.invalid", 0, 100), 0);
    EXPECT_EQ(pinger.getV4Socket(), -1);
}

TEST_F(PingTest, SynchronousEchoOfTheLoopbackAddresses) {
    SKIP_WITHOUT_RAW_SOCKETS();
    Ping pinger;
    EXPECT_EQ(pinger.ping("127.0.0.1", 0, 2000), 1);
    EXPECT_EQ(pinger.ping("::1", 0, 2000), 1);
    EXPECT_EQ(pinger.ping("127.3.2.1", 0, 2000), 1);
    // Sockets are opened close-on-exec, so no child process inherits them.
    for (int fd : {pinger.getV4Socket(), pinger.getV6Socket()}) {
        ASSERT_GE(fd, 0);
        EXPECT_TRUE(fcntl(fd, F_GETFD) & FD_CLOEXEC);
    }
}

// With standard input closed a raw socket may get descriptor 0: it is used, and closed with
// the engine.
TEST_F(PingTest, ASocketOnDescriptorZeroIsUsedAndClosed) {
    SKIP_WITHOUT_RAW_SOCKETS();
    const int saved = dup(0);
    ASSERT_GE(saved, 0);
    close(0);
    {
        Ping pinger;
        EXPECT_EQ(pinger.ping("127.0.0.1", 0, 2000), 1);
        EXPECT_EQ(pinger.getV4Socket(), 0);
    }
    EXPECT_EQ(fcntl(0, F_GETFD), -1); // closed again
    dup2(saved, 0);
    close(saved);
}

std::vector<std::unique_ptr<AsyncPingTarget>> targetsOf(const std::vector<const char *> &texts, List &list) {
    std::vector<std::unique_ptr<AsyncPingTarget>> owned;
    for (const char *t : texts) {
        owned.push_back(std::make_unique<AsyncPingTarget>(t));
        list.add(owned.back().get());
    }
    return owned;
}

TEST_F(PingTest, AsynchronousAttemptOverLoopbackWithADuplicate) {
    SKIP_WITHOUT_RAW_SOCKETS();
    Ping pinger;
    List list;
    auto owned = targetsOf({"127.0.0.1", "::1", "127.0.0.1", "127.0.0.9"}, list);
    const auto started = std::chrono::steady_clock::now();
    pinger.start(&list, 2000, 10, 10);
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    EXPECT_EQ(owned[0]->state.load(), AsyncPingTarget::ANSWERED);
    EXPECT_EQ(owned[1]->state.load(), AsyncPingTarget::ANSWERED);
    EXPECT_EQ(owned[2]->state.load(), AsyncPingTarget::NOT_SENT); // one request per address
    EXPECT_EQ(owned[2]->ownAddressText, nullptr);
    EXPECT_EQ(owned[3]->state.load(), AsyncPingTarget::ANSWERED);
    for (int i : {0, 1, 3}) {
        EXPECT_EQ(owned[i]->sendCount.load(), 0);
        EXPECT_EQ(strlen(owned[i]->timeStamp), 16u);
        EXPECT_GE(owned[i]->responseTime.load(), 0);
        EXPECT_LT(owned[i]->responseTime.load(), 1000);
    }
    // Every target answered, so the receiver ended well before its wait time.
    EXPECT_LT(seconds, 1.5);

    // A second attempt sends nothing to the answered targets.
    pinger.start(&list, 2000, 10, 10);
    for (int i : {0, 1, 3}) EXPECT_EQ(owned[i]->sendCount.load(), 0);
}

// Burst size 0 sends every request back to back: a thousand loopback replies (and the
// looped-back requests) arrive at once, and none of them is lost before the receiver reads it.
TEST_F(PingTest, AThousandRequestsWithoutPausesAreAllAnswered) {
    SKIP_WITHOUT_RAW_SOCKETS();
    std::vector<std::string> names;
    for (int third = 0; third < 4; ++third)
        for (int fourth = 1; fourth < 255 && names.size() < 1000; ++fourth)
            names.push_back("127.0." + std::to_string(third) + "." + std::to_string(fourth));
    std::vector<const char *> texts;
    for (auto &n : names) texts.push_back(n.c_str());
    Ping pinger;
    List list;
    auto owned = targetsOf(texts, list);
    pinger.start(&list, 1000, 0, 0);
    int answered = 0;
    for (auto &t : owned) answered += t->state.load() == AsyncPingTarget::ANSWERED;
    EXPECT_EQ(answered, 1000);
}

TEST_F(PingTest, BurstsPauseAfterEveryBurstSizeRequests) {
    SKIP_WITHOUT_RAW_SOCKETS();
    // 25 targets in bursts of 10 with 150 ms pauses: two pauses (after the 10th and 20th).
    std::vector<std::string> names;
    for (int i = 1; i <= 25; ++i) names.push_back("127.0.1." + std::to_string(i));
    std::vector<const char *> texts;
    for (auto &n : names) texts.push_back(n.c_str());
    Ping pinger;
    List list;
    auto owned = targetsOf(texts, list);
    const auto started = std::chrono::steady_clock::now();
    const int64_t startedMs = VYHelper::getTimeOfDay();
    pinger.start(&list, 2000, 10, 150);
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    EXPECT_GE(seconds, 0.3);
    EXPECT_LT(seconds, 2.0);
    for (auto &t : owned) EXPECT_EQ(t->state.load(), AsyncPingTarget::ANSWERED) << t->addressText;
    // Pauses end a whole delay after the previous one, whatever the sends took: the 11th request
    // went out at least 150 ms after the start, the 21st at least 300 ms (less a millisecond the
    // clock's truncation may take), and the first ten went out back to back.
    EXPECT_GE(owned[10]->sendTime.load() - startedMs, 149);
    EXPECT_GE(owned[20]->sendTime.load() - startedMs, 299);
    EXPECT_LT(owned[9]->sendTime.load() - owned[0]->sendTime.load(), 140);
}

} // namespace
