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
