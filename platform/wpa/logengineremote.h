// Remote log sources, followed over SSH: what the reader of a RemoteLog=Y source calls in
// place of stat, open, fstat, lseek and read, and what a remote pattern source's watcher calls
// in place of readdir.
//
// The connection (RemoteSession): the source's SSH_HOSTNAME, SSH_PORT (22), SSH_USERID,
// SSH_PASSWORD, SSH_AUTH_TYPE (empty: any; PASSWORD; PUBLICKEY), SSH_PUB_KEYFILE and
// SSH_PRIV_KEYFILE, with the agent's SSH rules: public key when the type allows it and user and
// both key files are given (the password is the key's passphrase), else password, then
// keyboard-interactive.  The server's host key is checked against the agent's known-hosts file
// (SSH_KNOWN_HOSTS_FILE, else $BRENLOWHOME/config/ssh_known_hosts): one line "[host]:port
// FINGERPRINT" (SHA-1, upper-case hexadecimal pairs joined by ':'); a server seen for the first
// time is recorded, a different key is refused.  A named remote file has a session of its own;
// a pattern source's watcher and the readers of the files it found share one, each command
// running alone on it.
//
// Each look of a file (RemoteFile) is one command on the remote host (POSIX sh with stat -c,
// find -inum, tail -c and head -c): it gives the status of the name and, for the file being
// read, found by device and inode under its last name, the name or else in the name's
// directory, its status and its bytes from the reader's position (at most kRemoteChunk of
// them).  A file so follows its name as a local one does, through renames, truncation and a
// late start; a lost connection is opened again at the next look and the reading goes on at
// the same device, inode and offset.  Every value reaches the remote shell as an argument in
// single quotes, and names come back NUL-terminated, so no name can change a command or its
// answer.
#ifndef PLATFORM_WPA_LOGENGINEREMOTE_H
#define PLATFORM_WPA_LOGENGINEREMOTE_H

#include "logmetafile.h"

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>
#include <sys/stat.h>
#include <sys/types.h>

namespace wpalog_engine {

// Initialises the SSH library (and the crypto library under it) once.  Called by a table with
// remote sources on the thread that starts it, before any reader: the crypto library's first
// initialisation keeps per-thread state that is freed only with a thread that stays, and the
// readers are threads that end.
void initialiseRemoteLibrary();

// The error of every call while the host cannot be reached (or refused the login).
inline constexpr int kRemoteOffline = ENOTCONN;
inline constexpr size_t kRemoteChunk = 1024 * 1024;

// One SSH connection to a source's host, logged in when a command needs it and closed when
// one fails (the next command logs in again).  Safe for several threads: one command at a time.
class RemoteSession {
public:
    RemoteSession(const wpalog::SourceSpec &spec, std::string tableName);
    ~RemoteSession();
    RemoteSession(const RemoteSession &) = delete;
    RemoteSession &operator=(const RemoteSession &) = delete;

    // user@host:port, for messages and the position book.
    const std::string &where() const { return where_; }

    enum class Result {
        Ok,
        Offline // the host is not reached, refused the login, or the connection broke
    };
    // Runs one command (a POSIX sh script and its arguments, each quoted here) and gives its
    // standard output.  about: the path a message names.
    Result run(const char *script, const std::vector<std::string> &arguments, std::string &out,
               const std::string &about);

    // The names of the regular files in the remote directory (not "." and "..", links
    // followed): 0, kRemoteOffline, ENOENT (no such directory), ENOTDIR, EACCES or EIO (an
    // answer that is not understood).
    int listDirectory(const std::string &directory, std::vector<std::string> &names);

private:
    bool connect();
    void disconnect();
    bool checkHostKey(const unsigned char *hash);

    const wpalog::SourceSpec &spec_;
    const std::string table_;
    std::string where_;
    std::string port_;
    std::mutex mutex_;
    int sock_ = -1;
    void *session_ = nullptr; // LIBSSH2_SESSION
    bool tracedOffline_ = false;
    std::chrono::steady_clock::time_point lastFailedLogin_{};
};

class RemoteFile {
public:
    // session: shared with the other files of a pattern source; a session of its own when null.
    // path: the remote file's name, for messages.
    RemoteFile(const wpalog::SourceSpec &spec, std::string tableName, std::string path,
               std::shared_ptr<RemoteSession> session = nullptr);
    ~RemoteFile();
    RemoteFile(const RemoteFile &) = delete;
    RemoteFile &operator=(const RemoteFile &) = delete;

    // user@host:port, for messages and the position book.
    const std::string &where() const { return session_->where(); }

    // Each returns 0 or an errno value (kRemoteOffline without a connection).
    // The name's status; connects first when needed.  Also brings the open file's next bytes.
    int statName(const std::string &path, struct stat &out);
    // Opens the file the last statName of path found there.
    int open(const std::string &path, struct stat &opened);
    // The open file's status; st_nlink 0 when it is gone from its directory.
    int statHeld(struct stat &out);
    // At most size bytes from the position: the count, 0 at the end (as of the last look), or
    // -1 with errno.
    ssize_t read(char *buffer, size_t size);
    int64_t seek(int64_t offset, int whence);
    void close();
    bool isOpen() const { return open_; }

private:
    struct Reply;
    // One look: the name's status and, with an open file, its status and bytes from offset.
    // 0, kRemoteOffline, or EIO when the answer is not understood.
    int exchange(const std::string &name, int64_t offset, size_t most, Reply &reply);

    const std::string table_;
    const std::string path_;
    const std::shared_ptr<RemoteSession> session_;

    // The open file.
    bool open_ = false;
    dev_t device_ = 0;
    ino_t inode_ = 0;
    std::string lastPath_;
    int64_t position_ = 0;
    struct stat held_ {};
    bool heldKnown_ = false; // held_ is from the last look

    // The last name status (what open takes).
    std::string namePath_;
    struct stat name_ {};
    bool nameFound_ = false;

    // Bytes of the open file the last look brought, from dataOffset_.
    std::string data_;
    int64_t dataOffset_ = -1;
    bool dataToEnd_ = false; // the look brought every byte up to the file's size then
};

} // namespace wpalog_engine

#endif
