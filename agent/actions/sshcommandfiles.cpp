// A connector's command files: uploaded over SFTP into the remote temporary folder when the
// local file changed, named by their remote paths in command lines, deleted at the end.
#include "sshconnector.h"

#include "configmap.h"
#include "returncode.h"
#include "sshconnector_internal.h"
#include "timestamp.h"
#include "ywn.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

using sshclient::kEagain;
using sshclient::lastError;

// ---- command files ---------------------------------------------------------------------

int SshConnector::addCommandFile(const char *name) {
    TRC1_FUNCTION();
    // The remote path is fixed here from the present tempDirectory_, so the folder must be set
    // before files are added. With the folder /tmp/x, the name check.sh gives /tmp/x/check.sh.
    auto *file = new CommandFileListElement();
    file->name.copy(name);
    file->remotePath.copy(tempDirectory_.c_str());
    file->remotePath.append("/");
    file->remotePath.append(name);
    commandFiles_.push_back(file);
    TRC1(TRC1_DETAIL, "File <%s> <%s> added\n", file->name.c_str(), file->remotePath.c_str());
    return 0;
}

// Takes over only the names: the remote paths are built anew from this connector's own
// tempDirectory_, and the other connector's saved upload status is not carried across.
void SshConnector::addCommandFileList(const SshConnector &other) {
    for (const CommandFileListElement *f : other.commandFiles_) addCommandFile(f->name.c_str());
}

namespace {
std::string localCommandFilePath(const CommandFileListElement *file) {
    const char *bin = configMap != nullptr ? configMap->getAgentBinDir() : nullptr;
    // The folder comes from the configuration, or from AGENT_BIN_DIR when that gives null or an
    // empty text. With neither, the bare name is used, which the system resolves against the
    // working directory of the process.
    if (bin == nullptr || *bin == '\0') bin = SVC1_GetEnv("AGENT_BIN_DIR", nullptr);
    if (bin == nullptr || *bin == '\0') return file->name.c_str();
    return std::string(bin) + "/" + file->name.c_str();
}
} // namespace

// Compares the local file with the status saved at its last complete upload and returns true when
// it must be sent. It only reads savedStatus; the upload itself stores the new one.
bool SshConnector::hasCommandFileListElementBeenUpdated(CommandFileListElement *file, struct stat *current) {
    TRC1_FUNCTION();
    const std::string path = localCommandFilePath(file);
    TRC1(TRC1_DETAIL, "Obtaining statistics for file <%s>\n", path.c_str());
    // A file that cannot be examined counts as changed, so that the upload goes on to open it and
    // reports the reason to the user instead of skipping it silently.
    if (stat(path.c_str(), current) != 0) {
        TRC1(TRC1_ERROR, "*** Unable to obtain statistics for files <%s> rc=%d\n", path.c_str(), errno);
        memset(current, 0, sizeof *current);
        return true;
    }
    const struct stat &saved = file->savedStatus;
    TRC1(TRC1_DETAIL, "Comparing size <%ld> against previous value <%ld>\n", long(current->st_size), long(saved.st_size));
    TRC1(TRC1_DETAIL, "Comparing last modification time <%ld> against previous value <%ld>\n", long(current->st_mtime),
         long(saved.st_mtime));
    TRC1(TRC1_DETAIL, "Comparing creation time <%ld> against previous value <%ld>\n", long(current->st_ctime),
         long(saved.st_ctime));
    // A zeroed savedStatus means that nothing is uploaded at present. The times decide this rather
    // than the size, since an empty file also has size 0.
    const bool uploadedBefore = saved.st_mtime != 0 || saved.st_ctime != 0;
    // The upload is skipped only if none of the three values has grown. A file that shrank from
    // 500 to 400 bytes is still sent when its modification or change time is later than the saved
    // one.
    if (uploadedBefore && saved.st_size >= current->st_size && saved.st_mtime >= current->st_mtime &&
        saved.st_ctime >= current->st_ctime) {
        TRC1(TRC1_STATE, "File <%s> skipped, not more recent than previous file\n", path.c_str());
        return false;
    }
    if (uploadedBefore) TRC1(TRC1_STATE, "File <%s> marked for refresh upload, more recent than previous file\n", path.c_str());
    return true;
}

// Sends the files that are new or changed and stops at the first failure, whose code is recorded
// in the connector and returned. With no files, or none changed, it returns 0 without using the
// connection.
int SshConnector::uploadCommandFileList(ssh_connection_info *connection) {
    for (CommandFileListElement *file : commandFiles_) {
        struct stat current{};
        if (!hasCommandFileListElementBeenUpdated(file, &current)) continue;
        // The folder has to exist before SCP can write into it. Asking again for each file does no
        // harm, because sftpDirectory accepts the server's refusal to make a folder that is
        // already there.
        sftpDirectory(connection, true);
        const int rc = uploadCommandFileList_internal(connection, file);
        if (rc != 0) {
            setFailed(rc);
            return rc;
        }
    }
    return 0;
}

int SshConnector::uploadCommandFileList_internal(ssh_connection_info *connection, CommandFileListElement *file) {
    TRC1_FUNCTION();
    Timestamp start;
    start.now();
    const std::string path = localCommandFilePath(file);
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        TRC1(TRC1_ERROR, "Can't find local file %s\n", path.c_str());
        setFailureReason("the command file " + path + " cannot be read (" + strerror(errno) +
                         "); command files are looked for in AGENT_BIN_DIR");
        return SCRIPT_NOT_FOUND;
    }
    // The bytes are read first, so that the size declared to the server is the size sent
    // even when the file grows meanwhile; the status is that of the file as read.
    struct stat status{};
    fstat(fd, &status);
    std::string content;
    char block[16384];
    ssize_t n;
    while ((n = read(fd, block, sizeof block)) > 0) content.append(block, size_t(n));
    // read ends the loop with 0 at the end of the file and with -1 on an error; after an error the
    // part already read is not sent.
    const bool readFailed = n < 0;
    close(fd);
    if (readFailed) {
        TRC1(TRC1_ERROR, "Can't find local file %s\n", path.c_str());
        setFailureReason("the command file " + path + " cannot be read (" + strerror(errno) +
                         "); command files are looked for in AGENT_BIN_DIR");
        return SCRIPT_NOT_FOUND;
    }
    LIBSSH2_SESSION *session = connection->session;
    LIBSSH2_CHANNEL *channel = nullptr;
    int refusals = 0;
    for (;;) {
        // SCP announces the length before the data, so it must equal the bytes written below. Mode
        // 0700 lets the remote owner run the file and gives other users no access.
        channel = lib_->libssh2_scp_send_ex(session, file->remotePath.c_str(), 0700, content.size(), 0, 0);
        if (channel != nullptr) break;
        const int e = lib_->libssh2_session_last_errno(session);
        // On a non-blocking session a null channel may only mean that the answer has not come yet;
        // the same request is then repeated after waiting for the socket.
        if (e == kEagain) {
            waitsocket(connection);
            continue;
        }
        // A refusal is asked again at once, a bounded number of times.
        if (e == LIBSSH2_ERROR_SFTP_PROTOCOL && ++refusals < 10) continue;
        TRC1(TRC1_ERROR, "(%s) Error requesting a SCP channel: %s\n", host_.c_str(), lastError(lib_, session).c_str());
        setFailureReason("cannot copy the command file " + path + " to " + host_ + " by SCP: " + lastError(lib_, session));
        return CONNECTION_FAILURE;
    }
    // A short count means that the write broke off. The closing steps below still run in that
    // case, so that the channel is released and the session does not keep it.
    const size_t sent = writeAll(connection, channel, content, trc1_fn_);
    const int result = sent < content.size() ? CONNECTION_FAILURE : 0;
    if (result != 0) setFailureReason("the copy of the command file " + path + " to " + host_ + " was cut off");
    TRC1(TRC1_DETAIL, "(%s) Sending EOF\n", host_.c_str());
    // The channel is closed in order: our end of data, the server's end of data, close, the
    // server's close, free. Each call is repeated while it would block. Errors here are traced but
    // leave the result as the byte count decided it.
    int rc;
    while ((rc = lib_->libssh2_channel_send_eof(channel)) == kEagain) waitsocket(connection);
    if (rc != 0) TRC1(TRC1_ERROR, "(%s) channel_send_eof rc=%d: %s\n", host_.c_str(), rc, lastError(lib_, session).c_str());
    while ((rc = lib_->libssh2_channel_wait_eof(channel)) == kEagain) waitsocket(connection);
    if (rc != 0) TRC1(TRC1_ERROR, "(%s) channel_wait_eof rc=%d: %s\n", host_.c_str(), rc, lastError(lib_, session).c_str());
    while ((rc = lib_->libssh2_channel_close(channel)) == kEagain) waitsocket(connection);
    if (rc != 0) TRC1(TRC1_ERROR, "(%s) channel_close rc=%d: %s\n", host_.c_str(), rc, lastError(lib_, session).c_str());
    while ((rc = lib_->libssh2_channel_wait_closed(channel)) == kEagain) waitsocket(connection);
    if (rc != 0)
        TRC1(TRC1_ERROR, "(%s) channel_wait_closed rc=%d: %s\n", host_.c_str(), rc, lastError(lib_, session).c_str());
    while ((rc = lib_->libssh2_channel_free(channel)) == kEagain) waitsocket(connection);
    if (rc != 0) TRC1(TRC1_ERROR, "(%s) channel_free rc=%d: %s\n", host_.c_str(), rc, lastError(lib_, session).c_str());
    if (result == 0) {
        // Only a complete upload counts: a failed one is sent again next time.
        file->savedStatus = status;
        setUsable(OBJECT_ACTIVE);
    }
    TRC1(TRC1_DETAIL, "(%s) End of SSH SCP upload (%d bytes); Elapsed Time: %d ms\n", host_.c_str(), int(sent),
         int(start.elapsedTimeMS()));
    return result;
}

// Makes or removes the remote temporary folder over an SFTP session of its own, which is shut down
// again before returning. Returns 0 on success or when the server refused the request itself, and
// 1 on other errors, which also mark the connector as failed.
int SshConnector::sftpDirectory(ssh_connection_info *connection, bool create) {
    TRC1_FUNCTION();
    const char *verb = create ? "mkdir" : "rmdir";
    LIBSSH2_SESSION *session = connection->session;
    LIBSSH2_SFTP *sftp = nullptr;
    while ((sftp = lib_->libssh2_sftp_init(session)) == nullptr && lib_->libssh2_session_last_errno(session) == kEagain)
        waitsocket(connection);
    if (sftp == nullptr) {
        TRC1(TRC1_ERROR, "(%s) Error establishing SSH SFTP session for %s: %s\n", host_.c_str(), verb,
             lastError(lib_, session).c_str());
        setFailed(GENERIC_ERROR);
        return 1;
    }
    int result = 0;
    // The check has to come before mkdir: afterwards the folder exists in either case, and nothing
    // would tell whether it was there before. It is needed only when files are to be deleted at
    // the end.
    if (create && deleteFiles_ && sftpCheckDirectory(connection, sftp) != 0) {
        setFailed(GENERIC_ERROR);
        while (lib_->libssh2_sftp_shutdown(sftp) == kEagain) waitsocket(connection);
        return 1;
    }
    int rc;
    for (;;) {
        rc = create ? lib_->libssh2_sftp_mkdir_ex(sftp, tempDirectory_.c_str(), unsigned(tempDirectory_.size()), 0755)
                    : lib_->libssh2_sftp_rmdir_ex(sftp, tempDirectory_.c_str(), unsigned(tempDirectory_.size()));
        // Only a call that would block is repeated, and both the return code and the session's
        // last error must say so.
        if (rc == kEagain && lib_->libssh2_session_last_errno(session) == kEagain) {
            waitsocket(connection);
            continue;
        }
        break;
    }
    // LIBSSH2_ERROR_SFTP_PROTOCOL means that the server answered with a refusal, as it does when
    // mkdir meets an existing folder or rmdir one that still holds files. Neither is treated as an
    // error.
    if (rc != 0 && rc != LIBSSH2_ERROR_SFTP_PROTOCOL) {
        TRC1(TRC1_ERROR, "(%s) Error executing SFTP %s of %s: %s\n", host_.c_str(), verb, tempDirectory_.c_str(),
             lastError(lib_, session).c_str());
        setFailed(GENERIC_ERROR);
        createdTempDirectory_ = false;
        result = 1;
    }
    // Once the folder is gone the flag is cleared, so that a later disconnect does not try to
    // remove it again.
    if (!create && rc == 0) createdTempDirectory_ = false;
    while (lib_->libssh2_sftp_shutdown(sftp) == kEagain) waitsocket(connection);
    TRC1(TRC1_DETAIL, "sftp %s of %s rc %d : %s", verb, tempDirectory_.c_str(), result,
         createdTempDirectory_ ? "deleting dir on disconnect" : "not deleting dir on disconnect");
    return result;
}

// Finds out whether the temporary folder exists by opening its path for reading. Returns 0 when
// the server gave an answer, whichever it was, and 1 when the question itself failed.
int SshConnector::sftpCheckDirectory(ssh_connection_info *connection, LIBSSH2_SFTP *sftp) {
    TRC1_FUNCTION();
    LIBSSH2_SESSION *session = connection->session;
    LIBSSH2_SFTP_HANDLE *handle = nullptr;
    int e = 0;
    for (;;) {
        handle = lib_->libssh2_sftp_open_ex(sftp, tempDirectory_.c_str(), unsigned(tempDirectory_.size()),
                                            LIBSSH2_FXF_READ, 0x4000, LIBSSH2_SFTP_OPENFILE);
        if (handle != nullptr) break;
        e = lib_->libssh2_session_last_errno(session);
        if (e == kEagain) {
            waitsocket(connection);
            continue;
        }
        break;
    }
    // A refusal by the server is taken as "not there"; any other error leaves the question open
    // and fails the check.
    if (handle == nullptr && e != LIBSSH2_ERROR_SFTP_PROTOCOL) {
        TRC1(TRC1_ERROR, "(%s) Error opening sftp_open session rc %d : %s\n", host_.c_str(), e,
             lastError(lib_, session).c_str());
        setFailed(GENERIC_ERROR);
        return 1;
    }
    // Set only by this check; cleared again when the folder is removed or the settings reread.
    if (handle == nullptr) createdTempDirectory_ = true;
    // A successful open leaves createdTempDirectory_ as it was: when a second file is uploaded,
    // the folder is found because the first upload made it, and it must still be removed at the
    // end.
    if (handle != nullptr)
        while (lib_->libssh2_sftp_close_handle(handle) == kEagain) waitsocket(connection);
    return 0;
}

// Puts the remote path in place of every occurrence of each file's name and changes command in
// place. With check.sh stored as /tmp/x/check.sh, "sh check.sh a" becomes "sh /tmp/x/check.sh a".
int SshConnector::replaceCommandFileElementInScript(ZRB::String &command) {
    for (const CommandFileListElement *file : commandFiles_) {
        const char *name = file->name.c_str();
        const int nameLength = int(strlen(name));
        if (nameLength == 0) continue;
        int from = 0;
        int at;
        while ((at = command.indexOf(name, from)) >= 0) {
            ZRB::String replaced(command.substr(0, at).c_str());
            replaced.append(file->remotePath.c_str());
            const int next = replaced.size();
            replaced.append(command.substr(at + nameLength).c_str());
            command = replaced;
            // The search goes on behind the inserted path, which itself ends in the name; starting
            // earlier would find that name again and never finish. In the example the name is at
            // 3, the path has 15 characters and the search resumes at 18.
            from = next;
            if (from >= command.size()) break;
        }
    }
    return 0;
}

int SshConnector::deleteUploadedCommandFileList(ssh_connection_info *connection) {
    TRC1_FUNCTION();
    if (lib_ == nullptr || connection->session == nullptr) return NO_RESPONSE_RECEIVED;
    // The outcome of the command itself stays what the connector reports.
    const int failed = failed_.load(), code = errorCode_.load();
    int result = 0;
    for (CommandFileListElement *file : commandFiles_) {
        // Cleared before the delete is tried, so that the next upload sends the file again whether
        // or not the delete succeeds.
        memset(&file->savedStatus, 0, sizeof file->savedStatus);
        TRC1(TRC1_DETAIL, "Deleting %s from %s\n", file->remotePath.c_str(), host_.c_str());
        const std::string del = deleteCommand_ + " " + shellenv::quotePath(file->remotePath.c_str());
        char *out = nullptr, *err = nullptr;
        // The environment is not sent with the delete command.
        result = executeScript_internal(connection, del.c_str(), &out, &err, false);
        free(out);
        free(err);
        // A delete command normally prints nothing, so a result without rows counts as success
        // here.
        if (result == NO_INSTANCES_RETURNED) result = 0;
        if (result != 0) {
            TRC1(TRC1_ERROR, "(%s) Error deleting file %s\n", host_.c_str(), file->remotePath.c_str());
            // The first real failure ends the loop; the files after it are not deleted and keep
            // their saved status.
            break;
        }
    }
    // Running the delete commands may have changed both values, so those saved at the start are
    // put back.
    failed_.store(failed);
    errorCode_.store(code);
    return result;
}
