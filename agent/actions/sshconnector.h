/*
 * SshConnector: the agent's SSH client for one script group, one subnode copy of a script
 * group, or one SSH take action.  It reads the SSH settings (configuration property, else
 * environment variable, else default; a subnode reads its own configuration variables),
 * keeps authenticated idle connections in a process-wide pool, opens and authenticates new
 * ones (password, keyboard-interactive, public key) after checking the server's host key
 * against the agent's own known-hosts file, uploads command files, and runs commands with
 * the configuration sent as shell assignments on the remote shell's standard input.
 *
 * Pool: idle connections are kept per key (host, port, user and a hash of the credentials;
 * never the credentials themselves), at most 4 per key.  The idle connections of a key that
 * no live connector uses any more are closed.
 *
 * Known hosts: SSH_KNOWN_HOSTS_FILE (default $BRENLOWHOME/config/ssh_known_hosts) holds one
 * line "[host]:port FINGERPRINT" per accepted server (SHA-1 of its host key, upper-case
 * hexadecimal pairs joined by ':').  A server seen for the first time is accepted and
 * recorded; a different key later is refused with SECURITY_INIT_FAILURE.  An operator
 * replaces a key by removing its line.
 *
 * Locking: ShellQueryClass::sshLock (recursive) guards the library table and its reference
 * count, the pool and connector construction; it is never held during network input or
 * output.  A connection is used by one thread at a time.
 */
#ifndef AGENT_ACTIONS_SSHCONNECTOR_H
#define AGENT_ACTIONS_SSHCONNECTOR_H

#include "shellquote.h"
#include "sshinterface.h"
#include "ywn.h"
#include "zrbstring.h"

#include <atomic>
#include <mutex>
#include <string>
#include <sys/stat.h>
#include <vector>

class HashMap;
class ShellQueryClass;

struct ssh_connection_info {
    int sock = -1;
    LIBSSH2_SESSION *session = nullptr; // set: open and authenticated
};

struct CommandFileListElement {
    ZRB::String name;       // as written in the File element and in command lines
    ZRB::String remotePath; // temporary folder + "/" + name
    struct stat savedStatus {}; // of the local file at its last complete upload; zero: none
};

// Names never sent to the remote host (a plain substring test against this text).
extern const char defaultEnvironmentVarsToExclude[];

class SshConnector {
public:
    // A group or agent connector; owner is null for a take action.
    explicit SshConnector(ShellQueryClass *owner);
    // A subnode connector.
    SshConnector(ShellQueryClass *owner, const char *subnodeType, const char *subnodeKey);
    ~SshConnector();

    SshConnector(const SshConnector &) = delete;
    SshConnector &operator=(const SshConnector &) = delete;

    // Re-reads every setting; with reconnect, the idle connections of the old pool key are
    // closed (uploaded command files deleted through the first of them).
    void resetConfig(const char *subnodeType, const char *subnodeKey, const char *configIndex, bool reconnect);
    // One setting by the group rule / the subnode rule, as a new malloc'd text.
    char *getConfigProperty(const char *name, const char *dflt);
    char *getConfigProperty(const char *pc, const char *subnodeType, const char *name, const char *configIndex,
                            const char *dflt);
    void dumpEnvironmentTable();

    ssh_connection_info *getConnection();
    void releaseConnection(ssh_connection_info *connection);
    int connect(ssh_connection_info *connection);
    int disconnect(ssh_connection_info *connection, bool deleteFiles);
    bool open_socket(ssh_connection_info *connection);
    int waitsocket(ssh_connection_info *connection);
    // Compares the SHA-1 host-key hash (20 bytes) with the one recorded for host and port,
    // recording it when there is none.
    bool isValidFingerprint(const unsigned char *hash);

    // Runs the command remotely: 0 or a PERF_OBJECT_ERROR_CODE value; the out texts are new
    // malloc'd texts (untouched when the stream was empty).
    int executeScript(ZRB::String command, char **stdOut, char **stdErr, int timeoutSeconds);
    // withEnvironment false: the command alone, without the configuration on standard input.
    int executeScript_internal(ssh_connection_info *connection, const char *command, char **stdOut, char **stdErr,
                               bool withEnvironment = true);

    int addCommandFile(const char *name);
    void addCommandFileList(const SshConnector &other);
    const std::vector<CommandFileListElement *> &getCommandFiles() const { return commandFiles_; }
    // Whether the file must be uploaded; *current receives the local file's status.
    bool hasCommandFileListElementBeenUpdated(CommandFileListElement *file, struct stat *current);
    int uploadCommandFileList(ssh_connection_info *connection);
    int uploadCommandFileList_internal(ssh_connection_info *connection, CommandFileListElement *file);
    int sftpDirectory(ssh_connection_info *connection, bool create);
    int sftpCheckDirectory(ssh_connection_info *connection, LIBSSH2_SFTP *sftp);
    int replaceCommandFileElementInScript(ZRB::String &command);
    int deleteUploadedCommandFileList(ssh_connection_info *connection);

    // The standard-input text for a remote command: the environment as assignments (empty
    // when no variable is sent).
    std::string buildRemoteEnvironment(bool forTrace);

    bool isFailed() const { return failed_.load() != 0; }
    int getErrorCode() const { return errorCode_.load(); }
    void setFailed(int code) {
        failed_.store(1);
        errorCode_.store(code);
    }
    void setUsable(int code) {
        failed_.store(0);
        errorCode_.store(code);
    }
    // What the last failure was, in words a user acts on ("connection refused by HOST port
    // P", "the command ended with status 3"); set beside the error code.
    std::string failureReason() const {
        std::lock_guard<std::mutex> guard(reasonMutex_);
        return failureReason_;
    }
    void setFailureReason(std::string reason) {
        std::lock_guard<std::mutex> guard(reasonMutex_);
        failureReason_ = std::move(reason);
    }
    bool hasLibrary() const { return lib_ != nullptr; }
    const std::string &getPoolKey() const { return poolKey_; }
    const std::string &getKnownHostsFile() const { return knownHostsFile_; }
    const char *getHostName() const { return host_.c_str(); }
    int getTimeoutMs() const { return timeoutMs_.load(); }
    void setTimeoutMs(int ms) { timeoutMs_ = ms; }
    const char *getPassword() const { return password_.c_str(); }

    // Process-wide state under ShellQueryClass::sshLock.
    static Ssh_Interface *ssh;
    static int ssh_ref_count;
    // Idle connections in the pool for key (for tests and traces).
    static int idleConnectionCount(const std::string &key);
    // Closes every idle connection of the pool (tests, shutdown).
    static void drainPool();

private:
    void loadLibrary(const char *libraryName, bool traceFailure);
    void computePoolKey();
    // Takes the key out of the live-key registry; returns the idle connections to close
    // when no connector uses the key any more.  sshLock held.
    std::vector<ssh_connection_info *> unregisterKeyLocked();
    void registerKeyLocked();
    void closeConnections(std::vector<ssh_connection_info *> &connections, bool deleteFilesOnFirst);
    void freeEnvironment();
    // Writes text to the channel, waiting on the socket while the channel would block; the
    // bytes written, fewer than the text's after a write error (traced under the caller's
    // descriptor).
    size_t writeAll(ssh_connection_info *connection, LIBSSH2_CHANNEL *channel, const std::string &text,
                    TRC1_Descriptor &trc1_fn_);

    mutable std::mutex reasonMutex_;
    std::string failureReason_; // under reasonMutex_
    std::atomic<int> failed_{0};
    std::atomic<int> errorCode_{0};
    std::string user_, password_, host_, port_, authType_, pubKeyFile_, privKeyFile_;
    std::string tempDirectory_, deleteCommand_, knownHostsFile_;
    std::string poolKey_;
    bool keyRegistered_ = false;
    bool deleteFiles_ = false;
    std::atomic<bool> createdTempDirectory_{false};
    bool disconnectSession_ = false;
    std::mutex environmentMutex_; // environment_ against a reset while a command runs
    HashMap *environment_ = nullptr; // owned names and values
    ZRB::String excludedNames_;
    std::vector<CommandFileListElement *> commandFiles_; // owned
    std::atomic<int> timeoutMs_{0}; // also set by each command's own time-out
    bool missingSubnode_ = false;
    Ssh_Interface *lib_ = nullptr; // the table while this connector holds a reference
};

// The keyboard-interactive response callback: answers exactly one prompt with the password.
extern "C" void SshConnectorKeyboardInteractiveAuthenticationCallback(
    const char *name, int nameLength, const char *instruction, int instructionLength, int promptCount,
    const LIBSSH2_USERAUTH_KBDINT_PROMPT *prompts, LIBSSH2_USERAUTH_KBDINT_RESPONSE *responses, void **abstract);


#endif
