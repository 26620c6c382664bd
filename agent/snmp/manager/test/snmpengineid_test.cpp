/*
 * Checks two things: how delimited hex text turns into bytes, and how an engine ID is built from
 * the host's address and the time. The engine ID depends on process-wide state: it fails with -99
 * until the transport is initialised, so the test for that failure stands before the one that
 * initialises it. checkLayout holds the byte layout for the IPv4 case, while host names the
 * machine doesn't have are tried in a forked child whose exit code carries the result.
 */
#include "snmpengineid.h"

#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstring>
#include <ctime>

#include "snmp_comm.h"
#include "snmp_fwrkmib.h"

namespace {

TEST(SnmpHexText, Conversions) {
    struct Case {
        const char *text;
        int n;
        int rc;
        int bytes; // how many bytes of 0a 1b 2c 3d were written
    } cases[] = {
        {"0a:1B-2c 3d", 4, 0, 4}, {"0a:1B-2c 3d", 3, 1, 3}, {"0a:1B-2c 3d", 5, -1, 4},
        {"0a:b:1c", 2, -1, 1},    {"0a1b2c3d", 4, 0, 4},    {"0a1b2c3d:", 4, 1, 4},
        {"0a::1b", 2, -1, 1},     {"zz", 1, -1, 0},         {"0a1", 1, 1, 1},
    };
    const uint8_t want[] = {0x0A, 0x1B, 0x2C, 0x3D};
    for (const auto &c : cases) {
        uint8_t out[8];
        memset(out, 0xEE, sizeof out);
        // A return of 0 means the text held exactly n bytes, 1 that text was left over, and -1
        // that a pair was bad or missing. "0a:b:1c" with n 2 writes 0A, then stops at the lone b.
        EXPECT_EQ(snmp_convert_string_to_hex(out, c.text, c.n), c.rc) << c.text << " " << c.n;
        EXPECT_EQ(memcmp(out, want, c.bytes), 0) << c.text;
        EXPECT_EQ(out[c.bytes], 0xEE) << c.text;
    }
    uint8_t out[2] = {7, 7};
    EXPECT_EQ(snmp_convert_string_to_hex(out, nullptr, 1), -69);
    EXPECT_EQ(snmp_convert_string_to_hex(out, "", 1), -69);
    EXPECT_EQ(out[0], 7);
}

TEST(SnmpEngineID, NeedsTheTransport) {
    if (snmp_comm_init_mask & 2u) GTEST_SKIP() << "transport already initialised in this process";
    uint8_t id[SNMP_ENGINE_ID_BUFFER];
    memset(id, 1, sizeof id);
    uint8_t len = 0;
    EXPECT_EQ(get_my_engineID(id, &len), -99);
    for (uint8_t b : id) EXPECT_EQ(b, 0);
}

void checkLayout(const uint8_t *id, uint8_t len, size_t addressLength, time_t before, time_t after) {
    ASSERT_EQ(len, 8 + addressLength);
    const uint8_t head[] = {0x80, 0x00, 0x7E, 0xD9, 0x05}; // 0x80000000 | 32473, format 5
    EXPECT_EQ(memcmp(id, head, 5), 0);
    // The last three octets hold the low 24 bits of the clock, high octet first. Trying each
    // second from before to after covers a tick during the call and the wrap from FFFFFF to 0.
    uint32_t stamp = (uint32_t)id[len - 3] << 16 | (uint32_t)id[len - 2] << 8 | id[len - 1];
    bool inRange = false;
    for (time_t t = before; t <= after; t++) inRange = inRange || stamp == ((uint32_t)t & 0xFFFFFFu);
    EXPECT_TRUE(inRange);
    for (size_t i = len; i < SNMP_ENGINE_ID_BUFFER; i++) EXPECT_EQ(id[i], 0) << i;
}

TEST(SnmpEngineID, IPv4HostGivesTwelveOctetsAndTheAgentAddress) {
    ASSERT_EQ(init_snmp_communication(3), 0);
    char host[257] = {};
    gethostname(host, 256);
    snmp_IPaddress want = lookup_snmp_IPaddress(host);
    if (want.family != 1) GTEST_SKIP() << "host name does not resolve to IPv4";
    uint8_t id[SNMP_ENGINE_ID_BUFFER];
    memset(id, 0xAA, sizeof id);
    uint8_t len = 0;
    time_t before = time(nullptr);
    ASSERT_EQ(get_my_engineID(id, &len), 0);
    time_t after = time(nullptr);
    checkLayout(id, len, 4, before, after);
    EXPECT_EQ(memcmp(id + 5, want.address, 4), 0);
    EXPECT_EQ(snmp_agentIPaddress.family, 1u);
    EXPECT_EQ(memcmp(snmp_agentIPaddress.address, want.address, 4), 0);
}

// In a namespace of its own the host is named by an IPv6 literal, or by nothing that resolves.
int childWithHostName(const char *name, size_t expectLength) {
    // The fork keeps the new host name out of the test process. Exit code 77 means the namespace
    // or the name was refused, 0 is success, and the other codes tell which step failed; a child
    // killed by a signal gives -1.
    pid_t child = fork();
    if (child == 0) {
        if (unshare(CLONE_NEWUSER | CLONE_NEWUTS) != 0 || sethostname(name, strlen(name)) != 0) _exit(77);
        if (init_snmp_communication(3) != 0) _exit(2);
        uint8_t id[SNMP_ENGINE_ID_BUFFER];
        uint8_t len = 0;
        int rc = get_my_engineID(id, &len);
        if (expectLength == 0) _exit(rc == -75 ? 0 : 3);
        if (rc != 0 || len != expectLength) _exit(4);
        _exit(id[5 + 15] == 1 && id[5] == 0 ? 0 : 5);
    }
    int status = 0;
    waitpid(child, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST(SnmpEngineID, IPv6HostGivesTwentyFourOctets) {
    int rc = childWithHostName("::1", 24);
    if (rc == 77) GTEST_SKIP() << "no user namespaces here";
    EXPECT_EQ(rc, 0);
}

TEST(SnmpEngineID, UnresolvableHostIsRefused) {
    int rc = childWithHostName("no-such-host.invalid", 0);
    if (rc == 77) GTEST_SKIP() << "no user namespaces here";
    EXPECT_EQ(rc, 0);
}

} // namespace
