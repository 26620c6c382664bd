// Loopback ports for tests: see test_ports.h.
#include "test_ports.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <mutex>
#include <netinet/in.h>
#include <set>
#include <string>
#include <sys/socket.h>
#include <unistd.h>
#include <utility>

namespace testports {
namespace {

// The kernel's ephemeral range; the usual default when it cannot be read.
void ephemeralRange(unsigned &low, unsigned &high)
{
    low = 32768;
    high = 60999;
    if (FILE *f = std::fopen("/proc/sys/net/ipv4/ip_local_port_range", "r")) {
        unsigned l = 0, h = 0;
        if (std::fscanf(f, "%u %u", &l, &h) == 2 && l > 0 && l <= h && h <= 65535) {
            low = l;
            high = h;
        }
        std::fclose(f);
    }
}

// Whether a socket of this type and family binds port on loopback (a family the host lacks
// counts as free).
bool binds(int family, int type, uint16_t port)
{
    int fd = bindLoopback(family, type, port);
    if (fd >= 0) close(fd);
    return fd >= 0 || (family == AF_INET6 && (errno == EADDRNOTAVAIL || errno == EAFNOSUPPORT));
}

struct Reservations {
    std::mutex mutex;
    int lockFd = -2; // not opened yet; -1: no shared file, ports are only checked
    std::set<uint16_t> mine;

    // The file whose byte N stands for port N, shared by every test process of this user.
    int lockFile()
    {
        if (lockFd == -2) {
            std::string path = "/tmp/testports-" + std::to_string(getuid()) + ".lock";
            lockFd = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
        }
        return lockFd;
    }

    // Takes port for this process unless another process holds it; the lock ends with the
    // process.
    bool reserve(uint16_t port)
    {
        int fd = lockFile();
        if (fd >= 0) {
            struct flock l{};
            l.l_type = F_WRLCK;
            l.l_whence = SEEK_SET;
            l.l_start = port;
            l.l_len = 1;
            if (fcntl(fd, F_SETLK, &l) != 0) return false;
        }
        mine.insert(port);
        return true;
    }
};

Reservations &reservations()
{
    static Reservations r;
    return r;
}

} // namespace

int bindLoopback(int family, int type, uint16_t port, uint16_t *bound)
{
    int fd = socket(family, type | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    sockaddr_storage a{};
    socklen_t len;
    if (family == AF_INET6) {
        int one = 1;
        setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one);
        auto *six = reinterpret_cast<sockaddr_in6 *>(&a);
        six->sin6_family = AF_INET6;
        six->sin6_addr = in6addr_loopback;
        six->sin6_port = htons(port);
        len = sizeof *six;
    } else {
        auto *four = reinterpret_cast<sockaddr_in *>(&a);
        four->sin_family = AF_INET;
        four->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        four->sin_port = htons(port);
        len = sizeof *four;
    }
    if (bind(fd, reinterpret_cast<sockaddr *>(&a), len) != 0 || getsockname(fd, reinterpret_cast<sockaddr *>(&a), &len) != 0) {
        const int error = errno;
        close(fd);
        errno = error;
        return -1;
    }
    if (bound != nullptr)
        *bound = ntohs(family == AF_INET6 ? reinterpret_cast<sockaddr_in6 *>(&a)->sin6_port
                                          : reinterpret_cast<sockaddr_in *>(&a)->sin_port);
    return fd;
}

uint16_t freePort()
{
    // Outside the ephemeral range: below it when there is room, else above it; a host whose
    // range leaves no room for either gives ports from 10000 up (kept from the other tests all
    // the same).
    static const auto [first, last] = [] {
        unsigned low, high;
        ephemeralRange(low, high);
        unsigned from = 20000, to = low - 1;
        if (low < from + 2000) {
            from = high + 1;
            to = 65535;
        }
        if (from > to || to - from < 2000) {
            from = 10000;
            to = 65535;
        }
        return std::pair{from, to};
    }();
    const unsigned span = last - first + 1;
    Reservations &r = reservations();
    std::lock_guard<std::mutex> hold(r.mutex);
    // Each process starts somewhere of its own, so that processes rarely try the same ports.
    unsigned start = static_cast<unsigned>(getpid()) * 7919u % span;
    for (unsigned i = 0; i < span; ++i) {
        const auto port = static_cast<uint16_t>(first + (start + i) % span);
        if (r.mine.count(port) != 0) continue; // one of ours already
        if (!binds(AF_INET, SOCK_STREAM, port) || !binds(AF_INET, SOCK_DGRAM, port) ||
            !binds(AF_INET6, SOCK_STREAM, port) || !binds(AF_INET6, SOCK_DGRAM, port))
            continue;
        if (r.reserve(port)) return port;
    }
    std::fprintf(stderr, "testports: no free loopback port in %u-%u\n", first, last);
    std::abort();
}

uint16_t closedPort()
{
    // Bound without SO_REUSEADDR and never listening: no other socket can bind the port, no
    // outgoing connection is given it, and a connection to it is refused.
    static const uint16_t port = [] {
        uint16_t bound = 0;
        if (bindLoopback(AF_INET, SOCK_STREAM, 0, &bound) < 0) { // the socket stays open
            std::perror("testports: a closed port");
            std::abort();
        }
        return bound;
    }();
    return port;
}

} // namespace testports
