/*
 * Turns the AGF_CONTROL setting or an instance name into a control address, and opens, accepts,
 * vets and removes the sockets at that address. Both ends start at resolveControlAddress; the
 * agent then passes the address to ControlListener::open, a client passes it to connectControl.
 * open itself calls connectControl as a probe, to tell a live agent's socket file from a stale
 * one. Each accepted connection should go through peerAllowed before it is served, which compares
 * the client's uid with this process's effective uid. The listener remembers the device and inode
 * of the file it bound, and its destructor closes the socket before it removes that file.
 */
#include "agf_address.h"

#include "ywn.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <sstream>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

namespace agf {

namespace {

// One byte is kept back for the terminating zero: Linux has a sun_path of 108 bytes, so 107 remain
// for the path.
constexpr size_t kMaxUnixPath = sizeof(sockaddr_un{}.sun_path) - 1;
constexpr size_t kMaxInstance = 64;
const char kLoopback[] = "127.0.0.1";

std::string errnoText(int err) { return std::strerror(err); }

// The name becomes a file name under the default directory. As "/" is not among the allowed
// characters, a name such as "../x" cannot lead out of that directory.
bool validInstance(std::string_view name) {
    if (name.empty() || name.size() > kMaxInstance || name == "." || name == "..") return false;
    for (char c : name) {
        bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                  c == '.' || c == '_' || c == '-';
        if (!ok) return false;
    }
    return true;
}

// Takes paths of 1 to kMaxUnixPath bytes. The memset supplies the terminating zero that the memcpy
// leaves out, and callers can then pass the whole structure's size to bind and connect.
bool unixAddress(const std::string &path, sockaddr_un &sun) {
    if (path.empty() || path.size() > kMaxUnixPath) return false;
    std::memset(&sun, 0, sizeof sun);
    sun.sun_family = AF_UNIX;
    std::memcpy(sun.sun_path, path.data(), path.size());
    return true;
}

// Port and address both go into the structure in network byte order, hence htons and htonl.
sockaddr_in loopbackAddress(uint16_t port) {
    sockaddr_in sin{};
    sin.sin_family = AF_INET;
    sin.sin_port = htons(port);
    sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return sin;
}

// Makes the default socket directory, or accepts it only when it is already private to
// this user: another user's directory there could hand our socket to them.
bool ensurePrivateDirectory(const std::string &dir, std::string &error) {
    TRC1_FUNCTION();
    // Creating comes first, with no look beforehand: either this call made the directory, or
    // EEXIST sends us to the checks below.
    if (mkdir(dir.c_str(), 0700) == 0) {
        // The umask may have taken bits from mkdir's mode: a umask of 0277 would leave 0500. chmod
        // is not subject to it.
        if (chmod(dir.c_str(), 0700) != 0) {
            error = "cannot set the mode of " + dir + ": " + errnoText(errno);
            return false;
        }
        return true;
    }
    if (errno != EEXIST) {
        error = "cannot create " + dir + ": " + errnoText(errno);
        return false;
    }
    struct stat st {};
    // lstat does not follow a symbolic link, so a link planted under this name fails the S_ISDIR
    // test even when its target is a fitting directory.
    if (lstat(dir.c_str(), &st) != 0) {
        error = "cannot examine " + dir + ": " + errnoText(errno);
        return false;
    }
    // Any permission bit for group or others is enough to refuse: 0750 & 077 gives 050, while 0700
    // gives 0.
    if (!S_ISDIR(st.st_mode) || st.st_uid != geteuid() || (st.st_mode & 077) != 0) {
        error = "refusing to use " + dir + ": it is not a directory private to uid " +
                std::to_string(geteuid());
        TRC1(TRC1_ERROR, "%s", error.c_str());
        return false;
    }
    return true;
}

} // namespace

std::string ControlAddress::text() const {
    if (kind == Kind::Tcp) return std::string(kLoopback) + ":" + std::to_string(port);
    return path;
}

// Uses the effective uid, the same one ensurePrivateDirectory demands as the directory's owner.
std::string defaultControlDirectory() { return "/tmp/agf-" + std::to_string(geteuid()); }

std::optional<ControlAddress> parseControlAddress(std::string_view value, std::string &error) {
    ControlAddress a;
    if (value.empty()) {
        error = "AGF_CONTROL is empty";
        return std::nullopt;
    }
    if (value.find('/') == std::string_view::npos && value.find(':') != std::string_view::npos) {
        // Splitting at the last colon leaves the others in the host, so "::1:80" gives the host
        // "::1", which the comparison below refuses.
        size_t colon = value.rfind(':');
        std::string_view host = value.substr(0, colon);
        std::string_view port = value.substr(colon + 1);
        if (host != kLoopback) {
            error = "AGF_CONTROL: host '" + std::string(host) +
                    "' is not allowed; give a socket path or 127.0.0.1:PORT";
            return std::nullopt;
        }
        unsigned long n = 0;
        // Five digits cannot overflow n. For a longer port the loop still runs, but digits is
        // already false and nothing sets it back to true.
        bool digits = !port.empty() && port.size() <= 5;
        for (char c : port) {
            if (c < '0' || c > '9') digits = false;
            else n = n * 10 + static_cast<unsigned long>(c - '0');
        }
        // The range is needed besides the length: "65536" and "0" consist of few enough digits but
        // are no usable ports. Leading zeros pass, so "00080" is port 80.
        if (!digits || n < 1 || n > 65535) {
            error = "AGF_CONTROL: port '" + std::string(port) +
                    "' is not allowed; give a port from 1 to 65535";
            return std::nullopt;
        }
        a.kind = ControlAddress::Kind::Tcp;
        a.port = static_cast<uint16_t>(n);
        return a;
    }
    if (value.size() > kMaxUnixPath) {
        error = "AGF_CONTROL: socket path is longer than " + std::to_string(kMaxUnixPath) +
                " bytes: " + std::string(value);
        return std::nullopt;
    }
    a.path = std::string(value);
    return a;
}

std::optional<ControlAddress> resolveControlAddress(const char *controlValue,
                                                    std::string_view instance,
                                                    std::string &error) {
    // An unset and an empty setting both mean the default socket, so the error for an empty value
    // in parseControlAddress is for direct callers only.
    if (controlValue && *controlValue) return parseControlAddress(controlValue, error);
    if (instance.empty()) instance = "default";
    if (!validInstance(instance)) {
        error = "instance name '" + std::string(instance) +
                "' is not allowed in a socket path (up to 64 letters, digits, '.', '_' and '-')";
        return std::nullopt;
    }
    ControlAddress a;
    // For uid 1000 and no instance this gives "/tmp/agf-1000/default.sock".
    a.path = defaultControlDirectory() + "/" + std::string(instance) + ".sock";
    // Makes ControlListener::open create or check the directory. A path from AGF_CONTROL leaves
    // its directory untouched.
    a.isDefault = true;
    return a;
}

// The descriptor returned is in blocking mode and belongs to the caller, who must close it. On
// failure nothing stays open.
int connectControl(const ControlAddress &address, std::string &error, bool &noAgent) {
    noAgent = false;
    int fd = -1;
    int rc = -1;
    if (address.kind == ControlAddress::Kind::Unix) {
        sockaddr_un sun{};
        if (!unixAddress(address.path, sun)) {
            error = "socket path not usable: " + address.path;
            return -1;
        }
        fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd >= 0) rc = connect(fd, reinterpret_cast<sockaddr *>(&sun), sizeof sun);
    } else {
        sockaddr_in sin = loopbackAddress(address.port);
        fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd >= 0) rc = connect(fd, reinterpret_cast<sockaddr *>(&sin), sizeof sin);
    }
    if (fd < 0) {
        error = "cannot create a socket: " + errnoText(errno);
        return -1;
    }
    if (rc != 0) {
        // Saved before close, which may change errno.
        int err = errno;
        close(fd);
        // ENOENT means there is no socket file, ECONNREFUSED that nothing listens behind the file
        // or port. Other errors, such as EACCES, prove nothing about an agent, and open relies on
        // that difference before it deletes a file.
        noAgent = err == ENOENT || err == ECONNREFUSED;
        error = noAgent ? "no agent is running at " + address.text() + " (" + errnoText(err) + ")"
                        : "cannot connect to " + address.text() + ": " + errnoText(err);
        return -1;
    }
    return fd;
}

// The early returns need no cleanup of their own: destroying l closes the socket and removes the
// file if one was bound and recorded.
std::unique_ptr<ControlListener> ControlListener::open(const ControlAddress &address,
                                                       std::string &error) {
    TRC1_FUNCTION();
    std::unique_ptr<ControlListener> l(new ControlListener());
    l->address_ = address;
    if (address.kind == ControlAddress::Kind::Tcp) {
        l->fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        if (l->fd_ < 0) {
            error = "cannot create a socket: " + errnoText(errno);
            return nullptr;
        }
        int on = 1;
        // Lets a restarted agent bind while connections of the previous run linger in TIME_WAIT.
        // On Linux a second live listener on the port still gets EADDRINUSE.
        setsockopt(l->fd_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
        sockaddr_in sin = loopbackAddress(address.port);
        if (bind(l->fd_, reinterpret_cast<sockaddr *>(&sin), sizeof sin) != 0) {
            int err = errno;
            error = err == EADDRINUSE ? "another program already listens on " + address.text()
                                      : "cannot bind " + address.text() + ": " + errnoText(err);
            return nullptr;
        }
    } else {
        const std::string &path = address.path;
        sockaddr_un sun{};
        if (!unixAddress(path, sun)) {
            error = "socket path not usable: " + path;
            return nullptr;
        }
        if (address.isDefault) {
            // "/tmp/agf-1000/default.sock" gives "/tmp/agf-1000".
            std::string dir = path.substr(0, path.rfind('/'));
            if (!ensurePrivateDirectory(dir, error)) return nullptr;
        }
        struct stat st {};
        if (lstat(path.c_str(), &st) == 0) {
            if (!S_ISSOCK(st.st_mode)) {
                error = path + " exists and is not a socket; not replacing it";
                return nullptr;
            }
            bool noAgent = false;
            std::string probeError;
            int probe = connectControl(address, probeError, noAgent);
            if (probe >= 0) {
                close(probe);
                error = "another agent already serves " + path;
                return nullptr;
            }
            // The probe failed for a reason that does not show the socket to be dead, so the file
            // stays and the probe's own message is reported.
            if (!noAgent) {
                error = probeError;
                return nullptr;
            }
            // Left behind by an agent that died: nobody answers on it.
            TRC1(TRC1_STATE, "replacing the stale control socket %s", path.c_str());
            // ENOENT is fine here: the file is already gone, which is all that bind needs.
            if (unlink(path.c_str()) != 0 && errno != ENOENT) {
                error = "cannot remove the stale socket " + path + ": " + errnoText(errno);
                return nullptr;
            }
        }
        l->fd_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        if (l->fd_ < 0) {
            error = "cannot create a socket: " + errnoText(errno);
            return nullptr;
        }
        if (bind(l->fd_, reinterpret_cast<sockaddr *>(&sun), sizeof sun) != 0) {
            int err = errno;
            error = err == EADDRINUSE ? "another agent already serves " + path
                                      : "cannot bind " + path + ": " + errnoText(err);
            return nullptr;
        }
        // Identifies the file for removeSocketFile. If lstat fails, inode_ stays 0 and the file is
        // later left in place.
        if (lstat(path.c_str(), &st) == 0) {
            l->device_ = st.st_dev;
            l->inode_ = st.st_ino;
        }
        // Done before listen: until then connects are refused, so no client gets in under the
        // wider mode the umask may have allowed.
        if (chmod(path.c_str(), 0600) != 0) {
            error = "cannot set the mode of " + path + ": " + errnoText(errno);
            return nullptr; // the destructor removes the file it bound
        }
    }
    if (listen(l->fd_, SOMAXCONN) != 0) {
        error = "cannot listen on " + address.text() + ": " + errnoText(errno);
        return nullptr;
    }
    TRC1(TRC1_STATE, "control socket open at %s", address.text().c_str());
    return l;
}

// Either step may already have been done by an earlier call; fd_ and removed_ make the repeat
// harmless.
ControlListener::~ControlListener() {
    closeListening();
    removeSocketFile();
}

// The flags are given again because on Linux an accepted socket does not inherit them from the
// listener. After closeListening the result is -1 with errno untouched. The peer is not checked
// here: that is the caller's step, with peerAllowed.
int ControlListener::accept() {
    if (fd_ < 0) return -1;
    return accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
}

std::string describePeer(int connection) {
    sockaddr_storage address{};
    socklen_t length = sizeof address;
    // The family is read from our own end, which tells Unix from TCP without relying on the
    // client's address.
    if (getsockname(connection, reinterpret_cast<sockaddr *>(&address), &length) == 0 &&
        address.ss_family == AF_UNIX) {
        ucred cred{};
        socklen_t len = sizeof cred;
        if (getsockopt(connection, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) return "of unknown pid";
        std::string text = "pid " + std::to_string(cred.pid);
        // The program's name, as the kernel keeps it (at most 15 characters).
        char name[32] = {};
        std::string path = "/proc/" + std::to_string(cred.pid) + "/comm";
        // If the process has ended meanwhile, the open fails and the text is just the pid.
        if (FILE *f = std::fopen(path.c_str(), "re")) {
            if (std::fgets(name, sizeof name, f)) {
                std::string comm(name);
                if (!comm.empty() && comm.back() == '\n') comm.pop_back();
                // A process can choose its own name, so control characters become blanks and
                // cannot break up a trace line. The cast keeps bytes from 0x80 up, which a signed
                // char would make negative.
                for (char &c : comm)
                    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) c = ' ';
                if (!comm.empty()) text += " (" + comm + ")";
            }
            std::fclose(f);
        }
        return text;
    }
    sockaddr_in peer{};
    socklen_t plen = sizeof peer;
    if (getpeername(connection, reinterpret_cast<sockaddr *>(&peer), &plen) != 0 || peer.sin_family != AF_INET)
        return "at an unknown address";
    char host[INET_ADDRSTRLEN] = "?";
    inet_ntop(AF_INET, &peer.sin_addr, host, sizeof host);
    return std::string(host) + ":" + std::to_string(ntohs(peer.sin_port));
}

// Whatever leaves the owner unidentified counts as a refusal, and why is set on each refusal.
bool ControlListener::peerAllowed(int connection, std::string &why) const {
    TRC1_FUNCTION();
    uid_t me = geteuid();
    if (address_.kind == ControlAddress::Kind::Unix) {
        // For a Unix socket the kernel itself supplies the client's credentials, recorded when it
        // connected.
        ucred cred{};
        socklen_t len = sizeof cred;
        if (getsockopt(connection, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) {
            why = "cannot identify the peer of a control connection: " + errnoText(errno);
            return false;
        }
        if (cred.uid != me) {
            why = "refused a control connection from uid " + std::to_string(cred.uid) +
                  " (pid " + std::to_string(cred.pid) + ")";
            return false;
        }
        return true;
    }
    sockaddr_in peer{}, local{};
    socklen_t plen = sizeof peer, llen = sizeof local;
    if (getpeername(connection, reinterpret_cast<sockaddr *>(&peer), &plen) != 0 ||
        getsockname(connection, reinterpret_cast<sockaddr *>(&local), &llen) != 0 ||
        peer.sin_family != AF_INET) {
        why = "cannot identify the peer of a control connection: " + errnoText(errno);
        return false;
    }
    char host[INET_ADDRSTRLEN] = "?";
    inet_ntop(AF_INET, &peer.sin_addr, host, sizeof host);
    std::string peerText = std::string(host) + ":" + std::to_string(ntohs(peer.sin_port));
    // TCP has no peer credentials, so the owner is looked up in the kernel's table by both ends of
    // the connection.
    std::optional<uid_t> uid = loopbackPeerUid(peer, local);
    if (!uid) {
        why = "refused a control connection from " + peerText + ": its owner is unknown";
        return false;
    }
    if (*uid != me) {
        why = "refused a control connection from " + peerText + " of uid " +
              std::to_string(*uid);
        return false;
    }
    return true;
}

// Leaves the socket file in place; the -1 keeps a second call from closing a descriptor number
// that has been reused.
void ControlListener::closeListening() {
    if (fd_ >= 0) close(fd_);
    fd_ = -1;
}

void ControlListener::removeSocketFile() {
    // An inode of 0 means that no bound file was ever recorded, so there is nothing known to be
    // ours.
    if (removed_ || address_.kind != ControlAddress::Kind::Unix || inode_ == 0) return;
    removed_ = true;
    // Only our own file: a later agent may have replaced it meanwhile.
    struct stat st {};
    if (lstat(address_.path.c_str(), &st) == 0 && st.st_dev == device_ && st.st_ino == inode_)
        unlink(address_.path.c_str());
}

// A connection within this machine has two rows, one for each end. The client's row has peer as
// its local address, so matching in that order yields the client's uid and not the server's.
std::optional<uid_t> loopbackPeerUid(const sockaddr_in &peer, const sockaddr_in &local) {
    // The kernel writes each end as the raw 32-bit address and the port in host order.
    char want[2][32];
    snprintf(want[0], sizeof want[0], "%08X:%04X", static_cast<unsigned>(peer.sin_addr.s_addr),
             static_cast<unsigned>(ntohs(peer.sin_port)));
    snprintf(want[1], sizeof want[1], "%08X:%04X", static_cast<unsigned>(local.sin_addr.s_addr),
             static_cast<unsigned>(ntohs(local.sin_port)));
    std::ifstream in("/proc/net/tcp");
    std::string line;
    std::getline(in, line); // header
    while (std::getline(in, line)) {
        std::istringstream fields(line);
        std::string slot, localAddr, remoteAddr, state, queues, timer, retransmits;
        long long uid = -1;
        // The uid is the eighth field. Both queue sizes share one colon-joined word, as do the
        // timer's two values, so each pair is read as a single string.
        if (!(fields >> slot >> localAddr >> remoteAddr >> state >> queues >> timer >>
              retransmits >> uid))
            continue;
        if (localAddr == want[0] && remoteAddr == want[1] && uid >= 0)
            return static_cast<uid_t>(uid);
    }
    // Also reached when the table cannot be opened, since getline then fails at once; peerAllowed
    // takes this as a refusal.
    return std::nullopt;
}

} // namespace agf
