/*
 * Checks lookup_ipaddr by its return code, the address family it reports and the bytes it writes.
 * Literals and local names are compared as text through numericText, one test looks at the raw
 * bytes, one runs refused names in a forked child, and the last passes null for each argument in
 * turn. The tests share no state, and each gives the call a 16-byte buffer, enough for an IPv6
 * address.
 */
#include "s_adutil.h"

#include <arpa/inet.h>
#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>
#include <sys/socket.h>

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace {

struct LookupCase {
    const char *text;
    int rc;
    int family;
    const char *numeric; // the address expected, as text
};

std::string numericText(int family, const unsigned char *address) {
    char text[INET6_ADDRSTRLEN] = {};
    inet_ntop(family, address, text, sizeof text);
    return text;
}

TEST(LookupIpaddr, LiteralsAndLocalNames) {
    const LookupCase cases[] = {
        {"127.0.0.1", 0, AF_INET, "127.0.0.1"},
        {"127.0.0.2", 0, AF_INET, "127.0.0.2"},
        {"0.0.0.0", 0, AF_INET, "0.0.0.0"},
        {"::1", 0, AF_INET6, "::1"},
        {"fe80::1", 0, AF_INET6, "fe80::1"},
        {"::ffff:127.0.0.1", 0, AF_INET6, "::ffff:127.0.0.1"},
        {"localhost", 0, AF_INET, "127.0.0.1"},
        {"", -1, 0, nullptr},
    };
    for (const LookupCase &c : cases) {
        SCOPED_TRACE(c.text);
        unsigned char address[16];
        // With this fill, bytes the lookup leaves unwritten show in the comparison: an untouched
        // IPv4 result would print as 170.170.170.170.
        memset(address, 0xAA, sizeof address);
        int family = 0;
        EXPECT_EQ(lookup_ipaddr(c.text, address, &family), c.rc);
        // A failing row has a null numeric, which must not reach the string comparison below.
        if (c.rc != 0) continue;
        EXPECT_EQ(family, c.family);
        EXPECT_EQ(numericText(family, address), c.numeric);
    }
}

TEST(LookupIpaddr, BytesOfTheLoopbackAddress) {
    unsigned char address[16] = {};
    int family = 0;
    ASSERT_EQ(lookup_ipaddr("127.0.0.1", address, &family), 0);
    const unsigned char expected[4] = {0x7F, 0, 0, 1};
    EXPECT_EQ(memcmp(address, expected, 4), 0);
}

// Names that the resolver refuses, looked up in a network namespace of their own so that no
// query leaves the machine (needs the right to make one; skipped otherwise).
TEST(LookupIpaddr, UnresolvableNamesInANetworkNamespace) {
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // Exit code 77 tells the parent to skip. The child leaves through _exit so that it does
        // not run the exit handlers it inherited from the test process.
        if (unshare(CLONE_NEWNET) != 0) _exit(77);
        const char *names[] = {"256.1.1.1.1", "no-such-host.invalid", "::1::2"};
        for (const char *name : names) {
            unsigned char address[16];
            int family = 0;
            if (lookup_ipaddr(name, address, &family) != -1) _exit(1);
        }
        _exit(0);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    // A child killed by a signal has no exit status to read, so a crash in the lookup fails here.
    ASSERT_TRUE(WIFEXITED(status));
    if (WEXITSTATUS(status) == 77) GTEST_SKIP() << "no right to make a network namespace";
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST(LookupIpaddr, NullArguments) {
    unsigned char address[16];
    int family = 0;
    EXPECT_EQ(lookup_ipaddr(nullptr, address, &family), SNMP_RC_NULL_PTR);
    EXPECT_EQ(lookup_ipaddr("127.0.0.1", nullptr, &family), SNMP_RC_NULL_PTR);
    EXPECT_EQ(lookup_ipaddr("127.0.0.1", address, nullptr), SNMP_RC_NULL_PTR);
}

} // namespace
