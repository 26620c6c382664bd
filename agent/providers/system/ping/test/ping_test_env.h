// The log engine library of the build, bound once for a test program.
#ifndef AGENT_PROVIDERS_SYSTEM_PING_TEST_PING_TEST_ENV_H
#define AGENT_PROVIDERS_SYSTEM_PING_TEST_PING_TEST_ENV_H

#include "vyhelper.h"

#include <gtest/gtest.h>

#include <sched.h>
#include <sys/socket.h>
#include <netinet/in.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

namespace pingtest {

// Moves this process into a network namespace of its own with only the loopback device up,
// so that the name look-ups and echoes of a test never leave the machine (a reverse look-up
// would otherwise ask the configured name server).  Call before any thread starts; false
// when namespaces are not available (not root).
inline bool isolateNetwork() {
    static const bool isolated = [] {
        if (unshare(CLONE_NEWNET) != 0) return false;
        return system("ip link set lo up") == 0;
    }();
    return isolated;
}

#define SKIP_WITHOUT_ISOLATION()                                                                  \
    do {                                                                                          \
        if (!::pingtest::isolateNetwork())                                                        \
            GTEST_SKIP() << "needs a network namespace of its own (root, ip from iproute2)";     \
    } while (0)

// In the isolated namespace: a veth pair whose end v0 holds 10.77.0.1/24 and fd77::1/64.
// Echoes to these local addresses are answered unless ignoreEchoes(true); 10.77.0.5 and
// fd77::5 belong to nobody (silent, without any reply); 10.99.0.1 has no route.
inline bool addTestAddresses() {
    static const bool added = isolateNetwork() &&
                              system("ip link add v0 type veth peer name v1 && ip addr add 10.77.0.1/24 dev v0 && "
                                     "ip -6 addr add fd77::1/64 dev v0 nodad && ip link set v0 up && "
                                     "ip link set v1 up") == 0;
    return added;
}

inline void ignoreEchoes(bool ignore) {
    std::string value = ignore ? "1" : "0";
    system(("sysctl -q -w net.ipv4.icmp_echo_ignore_all=" + value + " net.ipv6.icmp.echo_ignore_all=" + value +
            " >/dev/null 2>&1")
               .c_str());
}

#define SKIP_WITHOUT_TEST_ADDRESSES()                                                                  \
    do {                                                                                               \
        SKIP_WITHOUT_RAW_SOCKETS();                                                                    \
        if (!::pingtest::addTestAddresses())                                                           \
            GTEST_SKIP() << "needs a network namespace of its own with a veth pair (root, iproute2)"; \
    } while (0)

inline bool bindLibrary() {
    setenv("AGENT_LIB_DIR", PROJECT_BINARY_DIR "/lib", 1);
    return VYHelper::isVYLibraryRegistered("ZRB") == 1;
}

// True when this process may open raw ICMP sockets.
inline bool haveRawSockets() {
    int fd = socket(AF_INET, SOCK_RAW | SOCK_CLOEXEC, IPPROTO_ICMP);
    if (fd < 0) return false;
    close(fd);
    return true;
}

#define SKIP_WITHOUT_RAW_SOCKETS()                                                               \
    do {                                                                                         \
        if (!::pingtest::haveRawSockets())                                                       \
            GTEST_SKIP() << "raw ICMP sockets need root or CAP_NET_RAW; this test cannot ping"; \
    } while (0)

} // namespace pingtest

#endif
