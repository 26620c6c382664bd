// The tests' loopback ports (tests/testports): a free port is outside the kernel's ephemeral
// range and is never handed to two test processes at once; a closed port refuses connections
// and no other socket can take it.
#include "test_ports.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <cerrno>
#include <cstdio>
#include <netinet/in.h>
#include <set>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace testportstest {

sockaddr_in loopback(uint16_t port)
{
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port);
    return a;
}

TEST(TestPorts, FreePortsAreOutsideTheEphemeralRangeAndBindableAtOnce)
{
    unsigned low = 32768, high = 60999;
    if (FILE *f = std::fopen("/proc/sys/net/ipv4/ip_local_port_range", "r")) {
        ASSERT_EQ(std::fscanf(f, "%u %u", &low, &high), 2);
        std::fclose(f);
    }
    // A host whose ephemeral range leaves no room outside it gets ports from inside it.
    const bool room = low >= 22000 || 65535 - high > 2000;
    std::set<uint16_t> seen;
    for (int i = 0; i < 20; ++i) {
        const uint16_t port = testports::freePort();
        if (room) {
            EXPECT_TRUE(port < low || port > high) << port << " is in the ephemeral range " << low << "-" << high;
        }
        EXPECT_TRUE(seen.insert(port).second) << port << " handed out twice";
        int fd = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a = loopback(port);
        EXPECT_EQ(bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a), 0) << port;
        close(fd);
    }
}

// Two processes taking ports at the same time never get the same one, and a port stays taken
// for as long as the process that took it lives.
TEST(TestPorts, TwoProcessesNeverShareAPort)
{
    int toParent[2], toChild[2];
    ASSERT_EQ(pipe(toParent), 0);
    ASSERT_EQ(pipe(toChild), 0);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        uint16_t ports[40];
        for (auto &p : ports) p = testports::freePort();
        ssize_t ignored = write(toParent[1], ports, sizeof ports);
        char done;
        ignored = read(toChild[0], &done, 1); // lives (holding its ports) until the parent is done
        (void)ignored;
        _exit(0);
    }
    std::vector<uint16_t> mine;
    for (int i = 0; i < 40; ++i) mine.push_back(testports::freePort());
    uint16_t theirs[40];
    size_t got = 0;
    while (got < sizeof theirs) {
        ssize_t n = read(toParent[0], reinterpret_cast<char *>(theirs) + got, sizeof theirs - got);
        ASSERT_GT(n, 0);
        got += static_cast<size_t>(n);
    }
    // Taken after the child took its ports: still none of the child's.
    for (int i = 0; i < 40; ++i) mine.push_back(testports::freePort());
    for (uint16_t p : theirs)
        for (uint16_t q : mine) EXPECT_NE(p, q);
    ASSERT_EQ(write(toChild[1], "x", 1), 1);
    int status = 0;
    waitpid(child, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    for (int fd : {toParent[0], toParent[1], toChild[0], toChild[1]}) close(fd);
}

TEST(TestPorts, AClosedPortRefusesAndCannotBeTaken)
{
    const uint16_t port = testports::closedPort();
    EXPECT_EQ(testports::closedPort(), port);
    sockaddr_in a = loopback(port);
    int c = socket(AF_INET, SOCK_STREAM, 0);
    EXPECT_NE(connect(c, reinterpret_cast<sockaddr *>(&a), sizeof a), 0);
    EXPECT_EQ(errno, ECONNREFUSED);
    close(c);
    int s = socket(AF_INET, SOCK_STREAM, 0);
    int one = 1;
    setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    EXPECT_NE(bind(s, reinterpret_cast<sockaddr *>(&a), sizeof a), 0) << "another socket took the closed port";
    close(s);
}

} // namespace testportstest
