// The control address the agent listens on and agfctl connects to, and the sockets on
// both ends of it.
#ifndef AGF_ADDRESS_H
#define AGF_ADDRESS_H

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <netinet/in.h>
#include <sys/types.h>

namespace agf {

struct ControlAddress {
    enum class Kind { Unix, Tcp };
    Kind kind = Kind::Unix;
    std::string path;     // Unix
    uint16_t port = 0;    // Tcp, always on 127.0.0.1
    bool isDefault = false; // the default path, whose private directory the agent makes

    // "/path/to.sock" or "127.0.0.1:PORT", as messages name it.
    std::string text() const;
};

// The default directory of control sockets of this user: /tmp/agf-<uid>.
std::string defaultControlDirectory();

// A value of AGF_CONTROL: "127.0.0.1:PORT" (PORT 1..65535), or a Unix socket path (a value
// with a "/", or with neither "/" nor ":").  Any other host is refused.  On failure error
// says why, naming AGF_CONTROL.
std::optional<ControlAddress> parseControlAddress(std::string_view value, std::string &error);

// The address from AGF_CONTROL when it is set and not empty, else the default socket of
// the instance (letters, digits, ".", "_" and "-"; not "." or "..").
std::optional<ControlAddress> resolveControlAddress(const char *controlValue,
                                                    std::string_view instance,
                                                    std::string &error);

// Connects to the address; -1 with error set when that fails.  noAgent tells whether the
// failure means nobody serves the address.
int connectControl(const ControlAddress &address, std::string &error, bool &noAgent);

// The agent's listening end.  For a Unix socket it replaces a stale socket file, refuses
// one that a live agent serves, makes the file accessible to its owner only and removes it
// at the end (only while it is still the file it bound).
class ControlListener {
public:
    static std::unique_ptr<ControlListener> open(const ControlAddress &address,
                                                 std::string &error);
    ~ControlListener();
    ControlListener(const ControlListener &) = delete;
    ControlListener &operator=(const ControlListener &) = delete;

    int fd() const { return fd_; }
    const ControlAddress &address() const { return address_; }

    // Accepts one connection, non-blocking: the new descriptor, or -1 (nothing pending, or an
    // error).
    int accept();
    // Whether the peer runs under this process's user; why says who was refused.
    bool peerAllowed(int connection, std::string &why) const;
    // Stops accepting: later connections are refused.
    void closeListening();
    void removeSocketFile();

private:
    ControlListener() = default;

    ControlAddress address_;
    int fd_ = -1;
    dev_t device_ = 0;
    ino_t inode_ = 0;
    bool removed_ = false;
};

// The client of an accepted control connection as traces name it: "pid 4242 (agfctl)" for a
// Unix socket, "127.0.0.1:40512" for TCP.
std::string describePeer(int connection);

// The user owning the client end (peer) of a TCP connection on this machine whose server
// end is local, looked up in the kernel's socket table.
std::optional<uid_t> loopbackPeerUid(const sockaddr_in &peer, const sockaddr_in &local);

} // namespace agf

#endif // AGF_ADDRESS_H
