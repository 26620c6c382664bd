// Waiting for a peer: the spin before a sleep (YRP_SPIN_MICROS) and the connections'
// time-outs (YRP_HANDSHAKE_TIMEOUT, YRP_IDLE_TIMEOUT).
#include "yrp_runtime.h"
#include "ywn.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <chrono>
#include <cstdlib>

namespace yrp {

namespace {

// Seconds of a setting within [low, high]; others give the default.
long secondsSetting(const char *name, long dflt, long low, long high)
{
    const char *v = SVC1_GetEnv(name, nullptr);
    if (v == nullptr) return dflt;
    char *end = nullptr;
    long n = std::strtol(v, &end, 10);
    return end != v && *end == '\0' && n >= low && n <= high ? n : dflt;
}

} // namespace

int spinMicros()
{
    static const int us = [] {
        const char *v = SVC1_GetEnv("YRP_SPIN_MICROS", "0");
        char *end = nullptr;
        long n = std::strtol(v, &end, 10);
        return end != v && *end == '\0' && n >= 0 && n <= 10000 ? static_cast<int>(n) : 0;
    }();
    return us;
}

void sleptSince(SpinClock::time_point began)
{
    if (SpinClock::now() - began < std::chrono::microseconds(spinMicros())) t_longWaits = 0;
}

bool spinForBytes(SSL *ssl, SpinClock::time_point *began)
{
    // Without a spin time the read sleeps at once: no look (a system call each record) first.
    if (spinMicros() == 0 || SSL_has_pending(ssl) == 1) return true;
    pollfd p{SSL_get_rfd(ssl), POLLIN, 0};
    return spinFor([&p] { return poll(&p, 1, 0) != 0; }, began);
}

std::chrono::seconds handshakeTimeout()
{
    static const long s = secondsSetting("YRP_HANDSHAKE_TIMEOUT", 10, 1, 3600);
    return std::chrono::seconds(s);
}

std::chrono::seconds idleTimeout()
{
    static const long s = secondsSetting("YRP_IDLE_TIMEOUT", 300, 1, 86400);
    return std::chrono::seconds(s);
}

void setReceiveTimeout(int fd, std::chrono::microseconds us)
{
    if (us.count() < 1000) us = std::chrono::microseconds(1000);
    timeval tv{static_cast<time_t>(us.count() / 1000000), static_cast<suseconds_t>(us.count() % 1000000)};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
}

void setSendTimeout(int fd, std::chrono::microseconds us)
{
    if (us.count() < 1000) us = std::chrono::microseconds(1000);
    timeval tv{static_cast<time_t>(us.count() / 1000000), static_cast<suseconds_t>(us.count() % 1000000)};
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

void clearReceiveTimeout(int fd)
{
    timeval tv{0, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
}

} // namespace yrp
