// An SSH connection of a connector: the socket, the session's handshake, the server's host
// key against the agent's known-hosts file, authentication, and the disconnect.
#include "sshconnector.h"

#include "returncode.h"
#include "sshconnector_internal.h"
#include "timestamp.h"
#include "ywn.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <mutex>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <strings.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <unistd.h>

using sshclient::kEagain;
using sshclient::lastError;

namespace {

// Serialises the known-hosts file between the threads of the process; flock serialises it
// between processes.
std::mutex knownHostsMutex;

} // namespace

// ---- connection ------------------------------------------------------------------------

bool SshConnector::open_socket(ssh_connection_info *connection) {
    // Tries the addresses of the host in the order the resolver gives them and keeps the first
    // that connects. On success the socket belongs to the connection and disconnect closes it; on
    // failure the reason for the user is set and connection->sock is not touched.
    TRC1_FUNCTION();
    TRC1(TRC1_DETAIL, "Attempting to connect to %s\n", host_.c_str());
    addrinfo hints{};
    // AF_UNSPEC asks for IPv4 and IPv6 addresses alike.
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo *list = nullptr;
    const int rc = getaddrinfo(host_.c_str(), port_.c_str(), &hints, &list);
    if (rc != 0 || list == nullptr) {
        TRC1(TRC1_ERROR, "error %d encountered attempting to resolve %s\n", rc, host_.c_str());
        setFailureReason("the host name " + host_ + " (SSH_HOSTNAME) cannot be resolved: " +
                         (rc != 0 ? gai_strerror(rc) : "no address") + "; check the name");
        if (list != nullptr) freeaddrinfo(list);
        return false;
    }
    bool connected = false;
    int connectError = 0;
    for (addrinfo *a = list; a != nullptr && !connected; a = a->ai_next) {
        const int fd = socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC, a->ai_protocol);
        if (fd < 0) {
            TRC1(TRC1_ERROR, "(%s) Open IPv%d socket failed; fd = %d\n", host_.c_str(), a->ai_family == AF_INET6 ? 6 : 4,
                 fd);
            break;
        }
        // Clearing the status flags leaves the socket in blocking mode, so that connect below
        // waits for its outcome instead of returning at once.
        if (fcntl(fd, F_SETFL, 0) != 0) {
            TRC1(TRC1_ERROR, "(%s) fcntl set failed, errno = %s\n", host_.c_str(), strerror(errno));
            SVC1_MilliSleep(1000);
            close(fd);
            continue;
        }
        if (::connect(fd, a->ai_addr, a->ai_addrlen) != 0) {
            // Saved before the sleep and the close, which may change errno. Each failed address
            // overwrites it, so the message describes the last one: refused by the first and timed
            // out at the second is reported as a time-out.
            connectError = errno;
            SVC1_MilliSleep(1000);
            close(fd);
            continue;
        }
        // SSH sends many small packets that each wait for an answer.
        const int one = 1;
        setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        connection->sock = fd;
        connected = true;
    }
    freeaddrinfo(list);
    if (!connected) {
        const std::string where = host_ + " port " + port_;
        // connectError is still 0 when no address got as far as connect; the default case then
        // says that there was no usable address.
        switch (connectError) {
        case ECONNREFUSED:
            setFailureReason(where + " refused the connection: no SSH server listens there; check SSH_HOSTNAME and "
                                     "SSH_PORT");
            break;
        case EHOSTUNREACH:
        case ENETUNREACH:
            setFailureReason("host " + host_ + " is unreachable (" + strerror(connectError) +
                             "); check SSH_HOSTNAME and the network");
            break;
        case ETIMEDOUT:
            setFailureReason(where + " did not answer (connection timed out); check SSH_HOSTNAME, SSH_PORT and "
                                     "firewalls");
            break;
        default:
            setFailureReason("cannot connect to " + where + ": " +
                             (connectError != 0 ? strerror(connectError) : "no usable address"));
            break;
        }
    }
    return connected;
}

// Writes the text to stream 0 of the channel and returns the number of bytes accepted. A result
// below text.size() means that an error ended the writing, and callers have to compare the two.
size_t SshConnector::writeAll(ssh_connection_info *connection, LIBSSH2_CHANNEL *channel, const std::string &text,
                              TRC1_Descriptor &trc1_fn_) {
    size_t sent = 0;
    while (sent < text.size()) {
        const ssize_t n = lib_->libssh2_channel_write_ex(channel, 0, text.data() + sent, text.size() - sent);
        // Nothing was taken, so the same piece is offered again after the wait.
        if (n == kEagain) {
            waitsocket(connection);
            continue;
        }
        if (n < 0) {
            TRC1(TRC1_ERROR, "(%s) Error %d writing to channel:%d\n", host_.c_str(), int(n), 0);
            break;
        }
        // A write may accept only part of the text. If 32768 of 40000 bytes are taken, the next
        // call starts at offset 32768 with the remaining 7232.
        sent += size_t(n);
    }
    return sent;
}

// Waits until the socket is ready for what the library is blocked on, for one second at most, so
// that a caller repeating a call does not spin. Returns poll's result, or -1 at once when there is
// no session or socket.
int SshConnector::waitsocket(ssh_connection_info *connection) {
    if (lib_ == nullptr || connection->session == nullptr || connection->sock < 0) return -1;
    // poll, not select: with the descriptor limit raised at start the socket may be numbered
    // past FD_SETSIZE, which an fd_set cannot hold.
    const int dir = lib_->libssh2_session_block_directions(connection->session);
    pollfd p{connection->sock, 0, 0};
    // Only the directions the library asks for are watched. An idle socket is nearly always
    // writable, so asking for POLLOUT without need would end each wait at once.
    if (dir & LIBSSH2_SESSION_BLOCK_INBOUND) p.events |= POLLIN;
    if (dir & LIBSSH2_SESSION_BLOCK_OUTBOUND) p.events |= POLLOUT;
    return poll(&p, 1, 1000);
}

// Compares the server's key hash, 20 raw SHA-1 bytes, with the line for this host and port in the
// known-hosts file, and adds a line when there is none. Returns false for a different key and when
// the file cannot be opened or written.
bool SshConnector::isValidFingerprint(const unsigned char *hash) {
    TRC1_FUNCTION();
    char fingerprint[64];
    char *p = fingerprint;
    // The first byte takes two characters and the other 19 take three each with their colon: 59
    // characters and the terminator, which fit into 64. The limit of 4 leaves room for ":AB" and
    // its terminator.
    for (int i = 0; i < 20; ++i) p += snprintf(p, 4, i == 0 ? "%02X" : ":%02X", hash[i]);
    TRC1(TRC1_DATA, "(%s) SHA Fingerprint %s\n", host_.c_str(), fingerprint);
    // The port is part of the entry, so two servers on one host have separate lines: [db1]:22 and
    // [db1]:2222.
    const std::string entry = "[" + host_ + "]:" + port_;

    std::lock_guard<std::mutex> guard(knownHostsMutex);
    // The file is created on first use, readable and writable by its owner only. With O_APPEND a
    // new line goes to the end wherever reading stopped.
    const int fd = open(knownHostsFile_.c_str(), O_RDWR | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if (fd < 0) {
        TRC1(TRC1_ERROR, "(%s) Cannot open the known-hosts file %s: %s\n", host_.c_str(), knownHostsFile_.c_str(),
             strerror(errno));
        return false;
    }
    // The lock is held from the reading to the writing of a new line; otherwise two processes
    // could both miss the entry and both add it.
    flock(fd, LOCK_EX);
    std::string content;
    char buf[4096];
    ssize_t n;
    lseek(fd, 0, SEEK_SET);
    while ((n = read(fd, buf, sizeof buf)) > 0) content.append(buf, size_t(n));
    bool found = false, valid = false;
    size_t pos = 0;
    while (pos < content.size()) {
        size_t end = content.find('\n', pos);
        if (end == std::string::npos) end = content.size();
        std::string line = content.substr(pos, end - pos);
        pos = end + 1;
        if (line.empty() || line[0] == '#') continue;
        // The last space separates the entry from the fingerprint, which contains no spaces
        // itself.
        const size_t space = line.rfind(' ');
        if (space == std::string::npos || line.compare(0, space, entry) != 0) continue;
        found = true;
        valid = line.compare(space + 1, std::string::npos, fingerprint) == 0;
        // The first line for this host and port decides; later ones for the same entry are not
        // looked at.
        break;
    }
    // A host without a line is accepted and its key recorded, so that later connections are
    // compared with it. If the line cannot be written completely, the key is refused.
    if (!found) {
        // A last line without a line end, as a text editor may leave it, is ended first, so that
        // the new entry does not run into it.
        std::string line = (content.empty() || content.back() == '\n' ? "" : "\n") + entry + " " + fingerprint + "\n";
        valid = write(fd, line.data(), line.size()) == ssize_t(line.size());
        if (!valid)
            TRC1(TRC1_ERROR, "(%s) Cannot record the host key in %s: %s\n", host_.c_str(), knownHostsFile_.c_str(),
                 strerror(errno));
        else
            TRC1(TRC1_STATE, "(%s) Host key %s recorded for %s in %s\n", host_.c_str(), fingerprint, entry.c_str(),
                 knownHostsFile_.c_str());
    } else if (!valid) {
        TRC1(TRC1_ERROR,
             "(%s) The host key of %s is %s, which differs from the one recorded in %s; remove its line there to "
             "accept the new key\n",
             host_.c_str(), entry.c_str(), fingerprint, knownHostsFile_.c_str());
    }
    flock(fd, LOCK_UN);
    close(fd);
    return valid;
}

// Ends the session, then the socket, and resets both fields, so that a second call finds nothing
// to do and connect can use the structure again. With deleteFiles set, the uploaded files and a
// folder made by the connector are removed first.
int SshConnector::disconnect(ssh_connection_info *connection, bool deleteFiles) {
    TRC1_FUNCTION();
    if (lib_ == nullptr) return 0;
    Timestamp start;
    start.now();
    // Remembered because the session pointer is cleared before the socket is closed.
    const bool hadSession = connection->session != nullptr;
    if (connection->session != nullptr) {
        if (deleteFiles) {
            // Both steps need the live session, and the files have to go first, since rmdir
            // removes only an empty folder.
            deleteUploadedCommandFileList(connection);
            if (createdTempDirectory_) sftpDirectory(connection, false);
        }
        lib_->libssh2_session_disconnect_ex(connection->session, SSH_DISCONNECT_BY_APPLICATION, "Normal Shutdown.", "");
        lib_->libssh2_session_free(connection->session);
        connection->session = nullptr;
        TRC1(TRC1_DETAIL, "(%s) End of SSH socket disconnect; Elapsed Time: %d ms\n", host_.c_str(),
             int(start.elapsedTimeMS()));
    }
    if (connection->sock >= 0) {
        // The server gets a moment to read the disconnect message before the socket closes.
        if (hadSession) SVC1_MilliSleep(1000);
        close(connection->sock);
        connection->sock = -1;
        TRC1(TRC1_DETAIL, "(%s) End of base socket disconnect; Elapsed Time: %d ms\n", host_.c_str(),
             int(start.elapsedTimeMS()));
    }
    return 0;
}

extern "C" void SshConnectorKeyboardInteractiveAuthenticationCallback(const char *, int, const char *, int, int promptCount,
                                                                      const LIBSSH2_USERAUTH_KBDINT_PROMPT *prompts,
                                                                      LIBSSH2_USERAUTH_KBDINT_RESPONSE *responses,
                                                                      void **abstract) {
    // Called by the library during a keyboard-interactive login. The connector is found through
    // the session's abstract pointer, which connect sets when it creates the session.
    TRC1_FUNCTION();
    auto *connector = static_cast<SshConnector *>(*abstract);
    // A single prompt is taken to ask for the password, whatever its text. With any other number
    // of prompts no answer is filled in and the prompts are only traced.
    if (promptCount == 1) {
        free(responses[0].text);
        const char *password = connector->getPassword();
        // The library frees the answer after sending it, so it gets a malloc'd copy and not the
        // connector's own text.
        responses[0].text = strdup(password);
        responses[0].length = static_cast<unsigned int>(strlen(password));
        return;
    }
    if (TRC1_ON(TRC1_DETAIL)) {
        TRC1(TRC1_DETAIL, "too many prompts to handle!");
        for (int i = 0; i < promptCount; ++i)
            TRC1(TRC1_DETAIL, "%.*s", int(prompts[i].length), reinterpret_cast<const char *>(prompts[i].text));
    }
}

// Brings a connection to the point where commands can run: socket, handshake, host key, login.
// Returns 0 or the error code it also records in the connector; after a failure the session and
// the socket are closed again.
int SshConnector::connect(ssh_connection_info *connection) {
    TRC1_FUNCTION();
    if (lib_ == nullptr) return GENERIC_ERROR;
    // An open session is used again as it is, without another handshake or login.
    if (connection->session != nullptr) {
        setUsable(OBJECT_ACTIVE);
        return 0;
    }
    Timestamp start;
    start.now();
    // The common way out for errors once connecting has begun. It deletes no remote files; the
    // text for the user is set before it is called.
    auto fail = [&](int code) {
        disconnect(connection, false);
        setFailed(code);
        return code;
    };
    if (!open_socket(connection) || connection->sock < 0) {
        TRC1(TRC1_ERROR, "failed to connect to server %s\n", host_.c_str());
        return fail(NO_RESPONSE_RECEIVED);
    }
    // The last argument becomes the session's abstract pointer, through which the
    // keyboard-interactive callback reaches the password of this connector.
    connection->session = lib_->libssh2_session_init_ex(nullptr, nullptr, nullptr, this);
    if (connection->session == nullptr) {
        TRC1(TRC1_ERROR, "Failure initializing SSH session\n");
        setFailureReason("the SSH library could not start a session with " + host_ + " (out of memory?)");
        return fail(GENERIC_ERROR);
    }
    int rc = lib_->libssh2_session_startup(connection->session, connection->sock);
    int delayMs = 1000;
    // Only a missing banner is tried again, and only during the first half of the time-out, with
    // pauses that double. With 30000 ms and handshakes failing at once, the pauses of 1, 2, 4 and
    // 8 s plus one second in each disconnect put the retries at about 2, 5, 10 and 19 s; 19 is
    // past 15, so the loop ends.
    while (rc == LIBSSH2_ERROR_BANNER_RECV && start.elapsedTimeMS() < timeoutMs_.load() / 2) {
        TRC1(TRC1_DETAIL,
             "(%s) ssh session connect timed out, but %d still within first 1/2 of script timeout %d. Retry.",
             host_.c_str(), int(start.elapsedTimeMS()), timeoutMs_.load());
        // A session belongs to one socket and one handshake, so a retry needs both made anew.
        disconnect(connection, false);
        SVC1_MilliSleep(delayMs);
        delayMs *= 2;
        if (!open_socket(connection)) break;
        connection->session = lib_->libssh2_session_init_ex(nullptr, nullptr, nullptr, this);
        if (connection->session == nullptr) break;
        rc = lib_->libssh2_session_startup(connection->session, connection->sock);
    }
    if (rc != 0 || connection->session == nullptr) {
        TRC1(TRC1_ERROR, "(%s) Error establishing SSH session: %s\nElapsed Time: %d ms (total timeout %d ms)\n",
             host_.c_str(), lastError(lib_, connection->session).c_str(), int(start.elapsedTimeMS()),
             timeoutMs_.load());
        setFailureReason("no SSH handshake with " + host_ + " port " + port_ + ": " +
                         lastError(lib_, connection->session) + "; is an SSH server listening there (SSH_PORT)?");
        return fail(PORT_OPEN_FAILED);
    }
    TRC1(TRC1_DETAIL, "(%s) End of SSH socket connection; Elapsed Time: %d ms\n", host_.c_str(),
         int(start.elapsedTimeMS()));
    // The host key is checked before the login, so that neither user name nor password goes to a
    // server whose key was refused. A missing hash is refused as well.
    const char *hash = lib_->libssh2_hostkey_hash(connection->session, LIBSSH2_HOSTKEY_HASH_SHA1);
    if (hash == nullptr || !isValidFingerprint(reinterpret_cast<const unsigned char *>(hash))) {
        TRC1(TRC1_ERROR, "(%s)Fingerprint is not valid\n", host_.c_str());
        setFailureReason("the host key of " + host_ + " port " + port_ + " differs from the one recorded in " +
                         knownHostsFile_ + "; if it was changed on purpose, remove the line [" + host_ + "]:" + port_ +
                         " there");
        return fail(SECURITY_INIT_FAILURE);
    }

    char *methods = nullptr;
    do {
        methods = lib_->libssh2_userauth_list(connection->session, user_.c_str(), unsigned(user_.size()));
    } while (methods == nullptr && lib_->libssh2_session_last_errno(connection->session) == kEagain);
    if (methods == nullptr)
        TRC1(TRC1_ERROR, "(%s) Error requesting user authentication list: %s\n", host_.c_str(),
             lastError(lib_, connection->session).c_str());
    // The list belongs to the session and is not freed here; the copy also turns a missing list
    // into an empty text, in which no method is found.
    const std::string offered = methods != nullptr ? methods : "";
    TRC1(TRC1_DETAIL, "Authentication methods: %s", offered.c_str());

    // An empty authType_ allows both kinds of login; otherwise only the one it names, in upper or
    // lower case.
    const bool passwordType = authType_.empty() || strcasecmp(authType_.c_str(), "PASSWORD") == 0;
    const bool keyType = authType_.empty() || strcasecmp(authType_.c_str(), "PUBLICKEY") == 0;
    const bool haveSecret = !user_.empty() && !password_.empty();
    // A bit set of the methods that the settings provide for and the server offers: 1 password, 2
    // keyboard-interactive, 4 public key. With user and password set, no key files, and
    // "publickey,password" offered, it is 1.
    int set = 0;
    if (passwordType && haveSecret && offered.find("password") != std::string::npos) set |= 1;
    if (passwordType && haveSecret && offered.find("keyboard-interactive") != std::string::npos) set |= 2;
    if (keyType && !user_.empty() && !pubKeyFile_.empty() && !privKeyFile_.empty() &&
        offered.find("publickey") != std::string::npos)
        set |= 4;
    TRC1(TRC1_DETAIL, "(%s) Authentication by%s%s%s.", host_.c_str(), (set & 4) ? " PUBLICKEY" : "",
         (set & 1) ? " PASSWORD" : "", (set & 2) ? " KEYBOARD" : "");

    bool authenticated = false;
    // When the public key can be used it is the only method tried; a refusal does not lead on to
    // the password.
    if (set & 4) {
        int r;
        // For this call password_ serves as the passphrase of the private key file.
        while ((r = lib_->libssh2_userauth_publickey_fromfile_ex(connection->session, user_.c_str(),
                                                                 unsigned(user_.size()), pubKeyFile_.c_str(),
                                                                 privKeyFile_.c_str(), password_.c_str())) == kEagain) {
        }
        authenticated = r == 0;
        if (authenticated)
            TRC1(TRC1_DETAIL, "(%s) Authentication by public key succeeded.", host_.c_str());
        else
            TRC1(TRC1_ERROR, "(%s) Authentication by public key failed!", host_.c_str());
    } else if (set & 3) {
        if (set & 1) {
            int r;
            while ((r = lib_->libssh2_userauth_password_ex(connection->session, user_.c_str(), unsigned(user_.size()),
                                                           password_.c_str(), unsigned(password_.size()), nullptr)) ==
                   kEagain) {
            }
            authenticated = r == 0;
            if (authenticated)
                TRC1(TRC1_DETAIL, "(%s) Authentication by password succeeded.", host_.c_str());
            else
                TRC1(TRC1_ERROR, "(%s) Authentication by password failed!", host_.c_str());
        }
        // Keyboard-interactive is tried when the password method was not available or was refused;
        // some servers take a password only this way.
        if (!authenticated && (set & 2)) {
            int r;
            while ((r = lib_->libssh2_userauth_keyboard_interactive_ex(
                        connection->session, user_.c_str(), unsigned(user_.size()),
                        SshConnectorKeyboardInteractiveAuthenticationCallback)) == kEagain) {
            }
            authenticated = r == 0;
            if (authenticated)
                TRC1(TRC1_DETAIL, "(%s) Authentication by keyboard-interactive succeeded.", host_.c_str());
            else
                TRC1(TRC1_ERROR, "(%s) Authentication by keyboard-interactive failed!", host_.c_str());
        }
    } else {
        TRC1(TRC1_ERROR, "(%s) No supported authentication methods found!", host_.c_str());
    }
    if (!authenticated) {
        const std::string where = host_ + " port " + port_;
        // An empty set means that no login was attempted, so the message compares the server's
        // offer with the settings; otherwise it names the method that was refused and the settings
        // to check.
        if (set == 0)
            setFailureReason(where + " offers the login methods \"" + offered + "\", and the settings give none of them " +
                             "(SSH_USERID with SSH_PASSWORD, or SSH_PUB_KEYFILE and SSH_PRIV_KEYFILE; SSH_AUTH_TYPE " +
                             (authType_.empty() ? std::string("unset") : authType_) + ")");
        else
            setFailureReason("the login of user " + user_ + " at " + where + " was refused (" +
                             ((set & 4) ? "public key" : (set & 1) ? "password" : "keyboard-interactive") +
                             "); check SSH_USERID and " +
                             ((set & 4) ? "SSH_PUB_KEYFILE and SSH_PRIV_KEYFILE" : "SSH_PASSWORD"));
        return fail(AUTHENTICATION_FAILED);
    }

    setUsable(OBJECT_ACTIVE);
    TRC1(TRC1_DETAIL, "(%s) End of SSH socket authentication; Elapsed Time: %d ms\n", host_.c_str(),
         int(start.elapsedTimeMS()));
    // Up to here the library's calls block until they finish. From now on they return kEagain
    // instead, which is why the later loops call waitsocket and try again.
    lib_->libssh2_session_set_blocking(connection->session, 0);
    return 0;
}
