// A peer that is slow on purpose, for the tests of every listener: it connects to a loopback
// port (over TLS when asked, with or without a certificate) and then trickles its bytes one at
// a time, never reads, or reads a little and then stops.  Each peer runs on a thread of its
// own until it is destroyed or the server closes the connection, and tells how long after its
// connect that was.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <string>
#include <thread>

namespace slowpeer {

enum class Mode {
    Trickle,        // sends `trickled` a byte per interval, reading (and dropping) what comes
    NeverReads,     // sends `atOnce` and `trickled` whole, then never reads
    ReadsThenStops, // sends them whole, reads `readBytes` bytes, then reads no more
};

struct Options {
    int port = 0;
    std::string host = "127.0.0.1";
    Mode mode = Mode::Trickle;
    std::string atOnce;   // sent at once once connected (and past the TLS handshake)
    std::string trickled; // then the bytes of the mode
    std::chrono::milliseconds interval{1000};
    size_t readBytes = 0;
    int receiveBuffer = 0; // SO_RCVBUF before the connect, when not 0
    // A slow server instead: it listens on a free port of host (port()) and plays its part with
    // the first connection it takes (plain only).
    bool listen = false;
    // TLS: the handshake is made at once (trusting caFile when given, nothing checked else),
    // with certFile and keyFile as the client's certificate when given.
    bool tls = false;
    std::string caFile, certFile, keyFile;
};

// The three kinds, plain; overTls() makes one go over TLS.
inline Options trickling(int port, std::string atOnce, std::string trickled,
                         std::chrono::milliseconds interval = std::chrono::milliseconds(1000))
{
    Options o;
    o.port = port;
    o.atOnce = std::move(atOnce);
    o.trickled = std::move(trickled);
    o.interval = interval;
    return o;
}
inline Options neverReading(int port, std::string request, int receiveBuffer = 0)
{
    Options o;
    o.port = port;
    o.mode = Mode::NeverReads;
    o.atOnce = std::move(request);
    o.receiveBuffer = receiveBuffer;
    return o;
}
inline Options readingThenStopping(int port, std::string request, size_t bytes, int receiveBuffer = 0)
{
    Options o = neverReading(port, std::move(request), receiveBuffer);
    o.mode = Mode::ReadsThenStops;
    o.readBytes = bytes;
    return o;
}
// A server that takes one connection and trickles `trickled` to it, a byte per interval.
inline Options tricklingServer(std::string atOnce, std::string trickled,
                               std::chrono::milliseconds interval = std::chrono::milliseconds(1000))
{
    Options o = trickling(0, std::move(atOnce), std::move(trickled), interval);
    o.listen = true;
    return o;
}
inline Options overTls(Options o, std::string caFile, std::string certFile = "", std::string keyFile = "")
{
    o.tls = true;
    o.caFile = std::move(caFile);
    o.certFile = std::move(certFile);
    o.keyFile = std::move(keyFile);
    return o;
}

class SlowPeer {
public:
    explicit SlowPeer(Options options);
    ~SlowPeer();
    SlowPeer(const SlowPeer &) = delete;
    SlowPeer &operator=(const SlowPeer &) = delete;

    // Connected (and past the TLS handshake when asked); a server: listening.
    bool connected() const { return connected_; }
    // A server's port.
    int port() const { return options_.port; }
    // Waits (at most wait) until n bytes of `trickled` went out; false when the connection
    // ended first or the time ran out.
    bool sent(size_t n, std::chrono::seconds wait = std::chrono::seconds(30));
    // Waits (at most wait) until the server closed the connection: seconds from the connect,
    // -1 when it did not.
    double closedAfter(std::chrono::seconds wait = std::chrono::seconds(30));
    bool open();
    // What it read.
    std::string received();

private:
    void run();
    bool sendAll(const char *p, size_t n);
    int readSome(char *buffer, size_t n); // >0 bytes, 0 nothing yet, -1 the end
    bool accepted(); // a server: its connection taken (false when the peer ends first)

    Options options_;
    int fd_ = -1;
    int listenFd_ = -1;
    void *ctx_ = nullptr; // SSL_CTX
    void *ssl_ = nullptr; // SSL
    bool connected_ = false;
    std::chrono::steady_clock::time_point start_, closedAt_;
    std::mutex mutex_;
    std::condition_variable changed_;
    size_t count_ = 0;
    bool closed_ = false, end_ = false;
    std::string received_;
    int wake_[2] = {-1, -1};
    std::thread thread_;
};

} // namespace slowpeer
