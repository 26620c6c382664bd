// A remote log file over SSH (libssh2, blocking with a time-out): see logengineremote.h.
#include "logengineremote.h"
#include "logenginetrace.h"

#include <libssh2.h>
#include <openssl/crypto.h>

#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <strings.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <sstream>

namespace wpalog_engine {

namespace {

// How long one connection attempt or one look may take before the connection counts as lost.
constexpr int kConnectMilliseconds = 10000;
constexpr long kSessionMilliseconds = 20000;

// The command of one look.  $1 name, $2 device, $3 inode (0: no open file), $4 the open
// file's last name, $5 offset, $6 most bytes.  Output: "N <status>" or "N -" for the name;
// with an open file, "L <name>" ended by a NUL, "H <status>", "D <count>" and the bytes, or
// "H -" when no name in the directory leads to it.  A status is "device inode size mtime links
// mode(hex)".  The file is opened once (descriptor 3) and its status read through that
// descriptor, so that the bytes are the file's whatever renames go on meanwhile.  find prints
// each name it finds followed by "/" (which no name holds), so a name with a line end in it is
// taken whole, and two hard links give no path that leads to a file.
const char kLookScript[] =
    "n=$1 d=$2 i=$3 l=$4 o=$5 m=$6\n"
    "st() { stat -L -c \"%d %i %s %Y %h %f\" -- \"$1\" 2>/dev/null; }\n"
    "if s=$(st \"$n\"); then echo \"N $s\"; else echo \"N -\"; fi\n"
    "[ \"$i\" = 0 ] && exit 0\n"
    "h() {\n"
    "  s=$(st /dev/fd/3) || return 1\n"
    "  set -- $s\n"
    "  [ \"$1\" = \"$d\" ] && [ \"$2\" = \"$i\" ] || return 1\n"
    "  printf 'L %s\\0' \"$c\"; echo \"H $s\"\n"
    "  k=$(($3 - o)); [ $k -gt $m ] && k=$m; [ $k -lt 0 ] && k=0\n"
    "  echo \"D $k\"\n"
    "  [ $k -gt 0 ] && tail -c +$((o + 1)) <&3 | head -c $k\n"
    "  return 0\n"
    "}\n"
    "for c in \"$l\" \"$n\"; do [ -n \"$c\" ] && { h 3<\"$c\"; } 2>/dev/null && exit 0; done\n"
    "dir=${n%/*}; [ \"$dir\" = \"$n\" ] && dir=.; [ -z \"$dir\" ] && dir=/\n"
    "c=$(find \"$dir\" -maxdepth 1 -inum \"$i\" -exec printf '%s/' {} \\; 2>/dev/null); c=${c%/}\n"
    "[ -n \"$c\" ] && { h 3<\"$c\"; } 2>/dev/null && exit 0\n"
    "echo \"H -\"\n";

// The command that lists a directory.  $1 the directory.  Output: "E missing", "E notdir" or
// "E denied"; else "OK", then the name of each regular file (a link followed) ended by a NUL,
// then one more NUL, so that an answer cut short is told from a whole one.
const char kListScript[] =
    "d=$1\n"
    "if [ ! -d \"$d\" ]; then if [ -e \"$d\" ]; then echo 'E notdir'; else echo 'E missing'; fi; exit 0; fi\n"
    "{ [ -r \"$d\" ] && [ -x \"$d\" ]; } || { echo 'E denied'; exit 0; }\n"
    "echo OK\n"
    "for f in \"$d\"/* \"$d\"/.[!.]* \"$d\"/..?*; do [ -f \"$f\" ] && printf '%s\\0' \"${f##*/}\"; done\n"
    "printf '\\0'\n";

// A failed login is not tried again for this long: the other users of a shared connection that
// come meanwhile hear at once that the host is not reached.
constexpr auto kLoginRetryPause = std::chrono::milliseconds(500);

// One word for the remote shell: in single quotes, each quote written as '\''.
std::string quoted(const std::string &text) {
    std::string out = "'";
    for (char c : text) {
        if (c == '\'')
            out += "'\\''";
        else
            out += c;
    }
    return out + "'";
}

std::string knownHostsFile() {
    if (const char *file = getenv("SSH_KNOWN_HOSTS_FILE"); file && *file) return file;
    const char *home = getenv("BRENLOWHOME");
    if (!home || !*home) home = getenv("BRENLOW_HOME");
    if (!home || !*home) home = ".";
    return std::string(home) + "/config/ssh_known_hosts";
}

// Serialises the known-hosts file between the engine's threads; flock between processes.
std::mutex knownHostsMutex;

std::string lastError(LIBSSH2_SESSION *session) {
    if (!session) return "";
    char *message = nullptr;
    int length = 0;
    libssh2_session_last_error(session, &message, &length, 0);
    return message ? std::string(message, length > 0 ? static_cast<size_t>(length) : strlen(message)) : std::string();
}

// A status "device inode size mtime links mode" into st; false when it is not one.
bool parseStatus(const std::string &text, struct stat &st) {
    std::istringstream in(text);
    unsigned long long device = 0, inode = 0, links = 0;
    long long size = 0, mtime = 0;
    std::string mode;
    if (!(in >> device >> inode >> size >> mtime >> links >> mode)) return false;
    st = {};
    st.st_dev = static_cast<dev_t>(device);
    st.st_ino = static_cast<ino_t>(inode);
    st.st_size = static_cast<off_t>(size);
    st.st_mtime = static_cast<time_t>(mtime);
    st.st_nlink = static_cast<nlink_t>(links);
    st.st_mode = static_cast<mode_t>(strtoul(mode.c_str(), nullptr, 16));
    return true;
}

extern "C" void keyboardInteractiveAnswer(const char *, int, const char *, int, int promptCount,
                                          const LIBSSH2_USERAUTH_KBDINT_PROMPT *,
                                          LIBSSH2_USERAUTH_KBDINT_RESPONSE *responses, void **abstract) {
    const auto *password = static_cast<const std::string *>(*abstract);
    if (promptCount != 1 || !password) return;
    responses[0].text = strdup(password->c_str());
    responses[0].length = static_cast<unsigned int>(password->size());
}

int openSocket(const std::string &host, const std::string &port, std::string &error) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo *list = nullptr;
    const int rc = getaddrinfo(host.c_str(), port.c_str(), &hints, &list);
    if (rc != 0 || !list) {
        error = std::string("cannot resolve the host: ") + gai_strerror(rc);
        if (list) freeaddrinfo(list);
        return -1;
    }
    int connected = -1;
    for (addrinfo *a = list; a && connected < 0; a = a->ai_next) {
        const int fd = socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, a->ai_protocol);
        if (fd < 0) continue;
        int done = ::connect(fd, a->ai_addr, a->ai_addrlen);
        if (done != 0 && errno == EINPROGRESS) {
            pollfd wait{fd, POLLOUT, 0};
            int soError = 0;
            socklen_t length = sizeof soError;
            if (poll(&wait, 1, kConnectMilliseconds) == 1 &&
                getsockopt(fd, SOL_SOCKET, SO_ERROR, &soError, &length) == 0 && soError == 0)
                done = 0;
            else
                errno = soError ? soError : ETIMEDOUT;
        }
        if (done != 0) {
            error = strerror(errno);
            ::close(fd);
            continue;
        }
        fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
        const int one = 1;
        setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        connected = fd;
    }
    freeaddrinfo(list);
    return connected;
}

} // namespace

// The engine's readers are detached threads: one may still be in a remote session's read, in
// the cipher library, while the process exits.  The cipher library's own clean-up at exit
// would free the locks such a read takes (a crash after the host's last word), so where the
// engine's library is loaded before anything else used the cipher library, it asks for no
// clean-up at exit: the system takes the memory back.
[[gnu::constructor]] static void keepTheCipherLibraryUntilTheEnd() {
    OPENSSL_init_crypto(OPENSSL_INIT_NO_ATEXIT, nullptr);
}

void initialiseRemoteLibrary() {
    static std::once_flag once;
    std::call_once(once, [] { libssh2_init(0); });
}

struct RemoteFile::Reply {
    bool nameFound = false;
    struct stat name {};
    bool heldFound = false;
    struct stat held {};
    std::string heldPath;
    std::string data;
    int64_t announced = 0; // the bytes the look meant to send
};

RemoteSession::RemoteSession(const wpalog::SourceSpec &spec, std::string tableName)
    : spec_(spec), table_(std::move(tableName)) {
    port_ = spec_.ssh.port.empty() ? "22" : spec_.ssh.port;
    where_ = (spec_.ssh.userId.empty() ? "" : spec_.ssh.userId + "@") + spec_.ssh.hostName + ":" + port_;
}

RemoteSession::~RemoteSession() { disconnect(); }

bool RemoteSession::checkHostKey(const unsigned char *hash) {
    WPALOG_TRACE_FUNCTION();
    char fingerprint[64];
    char *p = fingerprint;
    for (int i = 0; i < 20; ++i) p += snprintf(p, 4, i == 0 ? "%02X" : ":%02X", hash[i]);
    const std::string entry = "[" + spec_.ssh.hostName + "]:" + port_;
    const std::string file = knownHostsFile();

    std::lock_guard<std::mutex> guard(knownHostsMutex);
    const int fd = ::open(file.c_str(), O_RDWR | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if (fd < 0) {
        WPALOG_ERROR("table %s: remote log %s: cannot open the known-hosts file %s: %s", table_.c_str(),
                     where_.c_str(), file.c_str(), strerror(errno));
        return false;
    }
    flock(fd, LOCK_EX);
    std::string content;
    char buffer[4096];
    ssize_t got;
    lseek(fd, 0, SEEK_SET);
    while ((got = ::read(fd, buffer, sizeof buffer)) > 0) content.append(buffer, static_cast<size_t>(got));
    bool found = false, valid = false;
    for (size_t at = 0; at < content.size() && !found;) {
        size_t end = content.find('\n', at);
        if (end == std::string::npos) end = content.size();
        const std::string line = content.substr(at, end - at);
        at = end + 1;
        if (line.empty() || line[0] == '#') continue;
        const size_t space = line.rfind(' ');
        if (space == std::string::npos || line.compare(0, space, entry) != 0) continue;
        found = true;
        valid = line.compare(space + 1, std::string::npos, fingerprint) == 0;
    }
    if (!found) {
        const std::string line =
            (content.empty() || content.back() == '\n' ? "" : "\n") + entry + " " + fingerprint + "\n";
        valid = ::write(fd, line.data(), line.size()) == static_cast<ssize_t>(line.size());
        if (!valid)
            WPALOG_ERROR("table %s: remote log %s: cannot record the host key in %s: %s", table_.c_str(),
                         where_.c_str(), file.c_str(), strerror(errno));
    } else if (!valid) {
        WPALOG_ERROR("table %s: remote log %s: the host key of %s is %s, which differs from the one recorded in %s; "
                     "remove its line there to accept the new key",
                     table_.c_str(), where_.c_str(), entry.c_str(), fingerprint, file.c_str());
    }
    flock(fd, LOCK_UN);
    ::close(fd);
    return valid;
}

bool RemoteSession::connect() {
    WPALOG_TRACE_FUNCTION();
    if (session_) return true;
    initialiseRemoteLibrary();
    std::string why;
    auto fail = [&](const std::string &reason) {
        if (!tracedOffline_)
            WPALOG_ERROR("table %s: remote log %s on %s cannot be reached: %s; trying again at each poll",
                         table_.c_str(), spec_.path.c_str(), where_.c_str(), reason.c_str());
        tracedOffline_ = true;
        disconnect();
        return false;
    };
    sock_ = openSocket(spec_.ssh.hostName, port_, why);
    if (sock_ < 0) return fail(why);
    LIBSSH2_SESSION *session = libssh2_session_init();
    if (!session) return fail("no SSH session");
    session_ = session;
    libssh2_session_set_blocking(session, 1);
    libssh2_session_set_timeout(session, kSessionMilliseconds);
    if (libssh2_session_handshake(session, sock_) != 0) return fail("SSH handshake: " + lastError(session));
    const char *hash = libssh2_hostkey_hash(session, LIBSSH2_HOSTKEY_HASH_SHA1);
    if (!hash || !checkHostKey(reinterpret_cast<const unsigned char *>(hash)))
        return fail("the server's host key is not the one accepted before");

    const std::string &user = spec_.ssh.userId;
    const std::string &password = spec_.ssh.password;
    const std::string &type = spec_.ssh.authType;
    const char *methods = libssh2_userauth_list(session, user.c_str(), static_cast<unsigned>(user.size()));
    const std::string offered = methods ? methods : "";
    const bool passwordType = type.empty() || strcasecmp(type.c_str(), "PASSWORD") == 0;
    const bool keyType = type.empty() || strcasecmp(type.c_str(), "PUBLICKEY") == 0;
    const bool haveSecret = !user.empty() && !password.empty();
    bool authenticated = libssh2_userauth_authenticated(session) != 0;
    if (!authenticated && keyType && !user.empty() && !spec_.ssh.publicKeyFile.empty() &&
        !spec_.ssh.privateKeyFile.empty() && offered.find("publickey") != std::string::npos) {
        authenticated = libssh2_userauth_publickey_fromfile_ex(session, user.c_str(), static_cast<unsigned>(user.size()),
                                                               spec_.ssh.publicKeyFile.c_str(),
                                                               spec_.ssh.privateKeyFile.c_str(), password.c_str()) == 0;
    } else if (!authenticated && passwordType && haveSecret) {
        if (offered.find("password") != std::string::npos)
            authenticated = libssh2_userauth_password_ex(session, user.c_str(), static_cast<unsigned>(user.size()),
                                                         password.c_str(), static_cast<unsigned>(password.size()),
                                                         nullptr) == 0;
        if (!authenticated && offered.find("keyboard-interactive") != std::string::npos) {
            *libssh2_session_abstract(session) = const_cast<std::string *>(&password);
            authenticated = libssh2_userauth_keyboard_interactive_ex(session, user.c_str(),
                                                                     static_cast<unsigned>(user.size()),
                                                                     keyboardInteractiveAnswer) == 0;
            *libssh2_session_abstract(session) = nullptr;
        }
    }
    if (!authenticated) return fail("the login as \"" + user + "\" was refused (offered: " + offered + ")");
    if (tracedOffline_)
        WPALOG_ERROR("table %s: remote log %s on %s reached again", table_.c_str(), spec_.path.c_str(),
                     where_.c_str());
    else
        WPALOG_DETAIL("table %s: remote log %s on %s connected", table_.c_str(), spec_.path.c_str(), where_.c_str());
    tracedOffline_ = false;
    return true;
}

void RemoteSession::disconnect() {
    if (session_) {
        auto *session = static_cast<LIBSSH2_SESSION *>(session_);
        libssh2_session_set_timeout(session, 1000);
        libssh2_session_disconnect(session, "Normal Shutdown.");
        libssh2_session_free(session);
        session_ = nullptr;
    }
    if (sock_ >= 0) ::close(sock_);
    sock_ = -1;
}

RemoteSession::Result RemoteSession::run(const char *script, const std::vector<std::string> &arguments,
                                          std::string &out, const std::string &about) {
    WPALOG_TRACE_FUNCTION();
    std::string command = "sh -c " + quoted(script) + " sh";
    for (const std::string &argument : arguments) command += " " + quoted(argument);
    const std::lock_guard<std::mutex> lock(mutex_);
    if (!session_) {
        if (std::chrono::steady_clock::now() - lastFailedLogin_ < kLoginRetryPause) return Result::Offline;
        if (!connect()) {
            lastFailedLogin_ = std::chrono::steady_clock::now();
            return Result::Offline;
        }
    }
    auto *session = static_cast<LIBSSH2_SESSION *>(session_);
    LIBSSH2_CHANNEL *channel = libssh2_channel_open_session(session);
    if (!channel) {
        WPALOG_ERROR("table %s: remote log %s on %s: no channel: %s", table_.c_str(), about.c_str(), where_.c_str(),
                     lastError(session).c_str());
        disconnect();
        return Result::Offline;
    }
    bool ok = libssh2_channel_exec(channel, command.c_str()) == 0;
    std::string errors;
    char buffer[64 * 1024];
    while (ok) {
        const ssize_t got = libssh2_channel_read(channel, buffer, sizeof buffer);
        if (got > 0) {
            out.append(buffer, static_cast<size_t>(got));
            continue;
        }
        if (got < 0) ok = false;
        break;
    }
    while (ok) {
        const ssize_t got = libssh2_channel_read_stderr(channel, buffer, sizeof buffer);
        if (got <= 0) break;
        if (errors.size() < 4096) errors.append(buffer, static_cast<size_t>(got));
    }
    if (ok && !libssh2_channel_eof(channel)) ok = false;
    std::string why;
    if (!ok) why = lastError(session);
    // The exit signal comes with the channel's close: a shell ended by a signal (its session
    // killed on the host) may have cut its answer short, and the connection is going with it.
    if (!ok) {
        libssh2_channel_close(channel);
    } else if (libssh2_channel_close(channel) != 0 || libssh2_channel_wait_closed(channel) != 0) {
        why = lastError(session);
        ok = false;
    } else {
        char *signal = nullptr;
        size_t signalLength = 0;
        libssh2_channel_get_exit_signal(channel, &signal, &signalLength, nullptr, nullptr, nullptr, nullptr);
        if (signal) {
            why = "the remote shell was ended by SIG" + std::string(signal, signalLength);
            ok = false;
            libssh2_free(session, signal);
        }
    }
    if (!ok)
        WPALOG_ERROR("table %s: remote log %s on %s: the look failed: %s", table_.c_str(), about.c_str(),
                     where_.c_str(), why.c_str());
    else if (!errors.empty())
        WPALOG_DETAIL("table %s: remote log %s on %s: %s", table_.c_str(), about.c_str(), where_.c_str(),
                      errors.c_str());
    libssh2_channel_free(channel);
    if (!ok) {
        disconnect();
        return Result::Offline;
    }
    return Result::Ok;
}

int RemoteSession::listDirectory(const std::string &directory, std::vector<std::string> &names) {
    WPALOG_TRACE_FUNCTION();
    std::string out;
    if (run(kListScript, {directory}, out, directory) != Result::Ok) return kRemoteOffline;
    if (out == "E missing\n") return ENOENT;
    if (out == "E notdir\n") return ENOTDIR;
    if (out == "E denied\n") return EACCES;
    // "OK", the names each ended by a NUL, and an empty name last.
    bool whole = out.rfind("OK\n", 0) == 0;
    names.clear();
    for (size_t at = 3; whole;) {
        const size_t end = out.find('\0', at);
        if (end == std::string::npos) {
            whole = false;
        } else if (end == at) {
            whole = end + 1 == out.size();
            break;
        } else {
            names.push_back(out.substr(at, end - at));
            at = end + 1;
        }
    }
    if (!whole) {
        names.clear();
        WPALOG_ERROR("table %s: remote directory %s on %s: the remote host's answer is not understood (it needs a "
                     "POSIX shell): %.200s",
                     table_.c_str(), directory.c_str(), where_.c_str(), out.c_str());
        return EIO;
    }
    return 0;
}

RemoteFile::RemoteFile(const wpalog::SourceSpec &spec, std::string tableName, std::string path,
                       std::shared_ptr<RemoteSession> session)
    : table_(std::move(tableName)), path_(std::move(path)),
      session_(session ? std::move(session) : std::make_shared<RemoteSession>(spec, table_)) {}

RemoteFile::~RemoteFile() = default;

int RemoteFile::exchange(const std::string &name, int64_t offset, size_t most, Reply &reply) {
    WPALOG_TRACE_FUNCTION();
    const std::vector<std::string> arguments = {
        name,
        std::to_string(open_ ? static_cast<unsigned long long>(device_) : 0ULL),
        std::to_string(open_ ? static_cast<unsigned long long>(inode_) : 0ULL),
        open_ ? lastPath_ : "",
        std::to_string(offset),
        std::to_string(most)};
    std::string out;
    if (session_->run(kLookScript, arguments, out, path_) != RemoteSession::Result::Ok) return kRemoteOffline;
    // The header lines, then (after "D") the bytes.
    size_t at = 0;
    auto nextLine = [&](std::string &line) {
        const size_t end = out.find('\n', at);
        if (end == std::string::npos) return false;
        line = out.substr(at, end - at);
        at = end + 1;
        return true;
    };
    std::string line;
    bool understood = nextLine(line) && line.rfind("N ", 0) == 0;
    if (understood) reply.nameFound = line != "N -" && parseStatus(line.substr(2), reply.name);
    while (understood && open_ && at < out.size()) {
        if (out.compare(at, 2, "L ") == 0) {
            // A name, which may hold any byte but NUL.
            const size_t end = out.find('\0', at);
            understood = end != std::string::npos;
            if (understood) reply.heldPath = out.substr(at + 2, end - at - 2);
            at = end + 1;
            continue;
        }
        if (!nextLine(line)) {
            understood = false;
        } else if (line == "H -") {
            break;
        } else if (line.rfind("H ", 0) == 0) {
            reply.heldFound = parseStatus(line.substr(2), reply.held);
            understood = reply.heldFound;
        } else if (line.rfind("D ", 0) == 0) {
            reply.announced = strtoll(line.c_str() + 2, nullptr, 10);
            reply.data = out.substr(at, static_cast<size_t>(std::max<int64_t>(reply.announced, 0)));
            break;
        } else {
            understood = false;
        }
    }
    if (!understood) {
        WPALOG_ERROR("table %s: remote log %s on %s: the remote host's answer is not understood (it needs a POSIX "
                     "shell with stat -c, find -inum, tail -c and head -c): %.200s",
                     table_.c_str(), path_.c_str(), where().c_str(), out.c_str());
        return EIO;
    }
    return 0;
}

int RemoteFile::statName(const std::string &path, struct stat &out) {
    Reply reply;
    if (const int error = exchange(path, position_, kRemoteChunk, reply)) return error;
    namePath_ = path;
    nameFound_ = reply.nameFound;
    name_ = reply.name;
    if (open_) {
        heldKnown_ = true;
        held_ = reply.held;
        if (!reply.heldFound) held_.st_nlink = 0;
        if (!reply.heldPath.empty()) lastPath_ = reply.heldPath;
        data_ = std::move(reply.data);
        dataOffset_ = reply.heldFound ? position_ : -1;
        dataToEnd_ = reply.heldFound && position_ + reply.announced >= static_cast<int64_t>(reply.held.st_size);
    }
    if (!nameFound_) return ENOENT;
    out = name_;
    return 0;
}

int RemoteFile::open(const std::string &path, struct stat &opened) {
    if (path != namePath_ || !nameFound_) return ENOENT;
    close();
    open_ = true;
    device_ = name_.st_dev;
    inode_ = name_.st_ino;
    lastPath_ = path;
    position_ = 0;
    Reply reply;
    if (const int error = exchange(path, 0, 0, reply)) {
        open_ = false;
        return error;
    }
    if (!reply.heldFound) {
        open_ = false;
        // The name still leads to the file: it cannot be opened by the remote user.
        return reply.nameFound && reply.name.st_dev == device_ && reply.name.st_ino == inode_ ? EACCES : ENOENT;
    }
    held_ = reply.held;
    heldKnown_ = true;
    opened = held_;
    return 0;
}

int RemoteFile::statHeld(struct stat &out) {
    if (!open_) return EBADF;
    if (!heldKnown_) {
        Reply reply;
        if (const int error = exchange(lastPath_, position_, 0, reply)) return error;
        held_ = reply.held;
        if (!reply.heldFound) held_.st_nlink = 0;
        if (!reply.heldPath.empty()) lastPath_ = reply.heldPath;
        heldKnown_ = true;
    }
    out = held_;
    return 0;
}

ssize_t RemoteFile::read(char *buffer, size_t size) {
    if (!open_) {
        errno = EBADF;
        return -1;
    }
    if (dataOffset_ >= 0 && position_ >= dataOffset_ &&
        position_ < dataOffset_ + static_cast<int64_t>(data_.size())) {
        const size_t from = static_cast<size_t>(position_ - dataOffset_);
        const size_t count = std::min(size, data_.size() - from);
        memcpy(buffer, data_.data() + from, count);
        position_ += static_cast<int64_t>(count);
        return static_cast<ssize_t>(count);
    }
    if (dataOffset_ >= 0 && position_ == dataOffset_ + static_cast<int64_t>(data_.size()) && dataToEnd_)
        return 0; // the end, as of the last look
    // The last look did not bring these bytes (a seek, or more than one chunk waits): another.
    const std::string name = namePath_.empty() ? lastPath_ : namePath_;
    Reply reply;
    if (const int error = exchange(name, position_, kRemoteChunk, reply)) {
        errno = error;
        return -1;
    }
    held_ = reply.held;
    if (!reply.heldFound) held_.st_nlink = 0;
    if (!reply.heldPath.empty()) lastPath_ = reply.heldPath;
    heldKnown_ = true;
    data_ = std::move(reply.data);
    dataOffset_ = reply.heldFound ? position_ : -1;
    dataToEnd_ = !reply.heldFound || position_ + reply.announced >= static_cast<int64_t>(reply.held.st_size);
    if (data_.empty()) return 0;
    return read(buffer, size);
}

int64_t RemoteFile::seek(int64_t offset, int whence) {
    if (!open_) return -1;
    if (whence == SEEK_END)
        position_ = static_cast<int64_t>(held_.st_size);
    else
        position_ = std::max<int64_t>(offset, 0);
    return position_;
}

void RemoteFile::close() {
    open_ = false;
    device_ = 0;
    inode_ = 0;
    lastPath_.clear();
    position_ = 0;
    heldKnown_ = false;
    data_.clear();
    dataOffset_ = -1;
    dataToEnd_ = false;
}

} // namespace wpalog_engine
