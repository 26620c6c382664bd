// A command run over a connector's SSH connection: the configuration sent as shell
// assignments on the remote shell's standard input, the command's output read within its
// time-out.
#include "sshconnector.h"

#include "configmap.h"
#include "hashmap.h"
#include "returncode.h"
#include "sshconnector_internal.h"
#include "timestamp.h"
#include "ywn.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <sys/select.h>

using sshclient::kEagain;

namespace {

// The copy comes from malloc, so it has to be released with free; it is null when memory runs out.
char *mallocCopy(const std::string &s) {
    char *p = static_cast<char *>(malloc(s.size() + 1));
    if (p != nullptr) memcpy(p, s.c_str(), s.size() + 1);
    return p;
}

} // namespace

// ---- remote execution ----------------------------------------------------------------------

std::string SshConnector::buildRemoteEnvironment(bool forTrace) {
    // Writes NAME=value pairs, each followed by a space, so that the command can be appended
    // directly behind the last pair. The lock is held for the whole walk, and the returned text is
    // a copy that needs no lock. A missing or empty map gives an empty text.
    TRC1_FUNCTION();
    std::string text;
    std::lock_guard<std::mutex> guard(environmentMutex_);
    if (environment_ == nullptr) return text;
    HashMapIterator it = environment_->iterator();
    while (it.hasNext()) {
        it.next();
        const char *name = it.getKey();
        const char *found = strstr(excludedNames_.c_str(), name);
        if (found != nullptr) {
            TRC1(TRC1_DETAIL, "(%s)  %s is in excluded list %s at position %d\n", host_.c_str(), name,
                 excludedNames_.c_str(), int(found - excludedNames_.c_str()));
            continue;
        }
        // The name goes into the shell text unquoted, unlike the value, so anything but a plain
        // identifier would change how the shell reads the line.
        if (!shellenv::isShellIdentifier(name)) {
            TRC1(TRC1_ERROR, "(%s) Variable name <%s> is no shell name; not sent\n", host_.c_str(), name);
            continue;
        }
        const char *value = static_cast<const char *>(it.getData());
        if (value == nullptr) value = "";
        // PATH is the one value the connector sets itself and that relies on the remote expansion.
        const bool expand = strcmp(name, "PATH") == 0 && strcmp(value, "$PATH:.") == 0;
        // Only the trace copy may show a replacement for the value; the text that is sent carries
        // the real one.
        if (forTrace && configMap != nullptr) {
            const char *shown = configMap->getTraceableValue(name, value);
            if (shown != value) value = shown;
        }
        text += name;
        text += '=';
        text += shellenv::quoteValue(value, expand);
        text += ' ';
    }
    return text;
}

// Runs one command on a channel of its own. SCRIPT_LAUNCH_ERROR means that the channel, the start
// or the input failed before any output was read, and executeScript answers it with a second try.
// Once reading begins, the result is one of the other codes. *stdOut and *stdErr are written only
// when there is text for them.
int SshConnector::executeScript_internal(ssh_connection_info *connection, const char *command, char **stdOut,
                                         char **stdErr, bool withEnvironment) {
    TRC1_FUNCTION();
    LIBSSH2_SESSION *session = connection->session;
    TRC1(TRC1_DETAIL, "(%s) Request a shell\n", host_.c_str());
    LIBSSH2_CHANNEL *channel = nullptr;
    // The open call returns a pointer and no code, so a null has to be told apart through the
    // session's last error: kEagain means wait for the socket and ask again, anything else is
    // final.
    while ((channel = lib_->libssh2_channel_open_ex(session, "session", 7, 65536, 32768, nullptr, 0)) == nullptr &&
           lib_->libssh2_session_last_error(session, nullptr, nullptr, 0) == kEagain)
        waitsocket(connection);
    if (channel == nullptr) {
        TRC1(TRC1_ERROR, "(%s) Unable to open a session\n", host_.c_str());
        setFailureReason(host_ + " opened no channel for the command: " + lastError(lib_, session));
        setFailed(SCRIPT_LAUNCH_ERROR);
        return SCRIPT_LAUNCH_ERROR;
    }
    // Freeing can itself ask to be repeated. Each exit after the channel is open passes through
    // here, directly or by launchFailed.
    auto freeChannel = [&]() {
        while (lib_->libssh2_channel_free(channel) == kEagain) waitsocket(connection);
    };
    // The session's last error is read before the channel is freed, because freeing makes further
    // library calls that can replace it.
    auto launchFailed = [&](const char *what) {
        setFailureReason(host_ + " " + what + ": " + lastError(lib_, session));
        setFailed(SCRIPT_LAUNCH_ERROR);
        freeChannel();
        return SCRIPT_LAUNCH_ERROR;
    };

    std::string environment;
    if (withEnvironment && environment_ != nullptr) {
        TRC1(TRC1_DETAIL, "(%s) Uploading environment variables\n", host_.c_str());
        environment = buildRemoteEnvironment(false);
    }
    // With variables to pass, the remote side starts sh, which reads the assignments and the
    // command as one line from its input. Without any, or when all were left out, the command
    // itself is started and gets an empty input.
    const char *program = command;
    if (!environment.empty()) {
        environment += command;
        program = "sh";
    }
    TRC1(TRC1_DETAIL, "(%s) invoking %s\n", host_.c_str(), program);
    int rc;
    while ((rc = lib_->libssh2_channel_process_startup(channel, "exec", 4, program, unsigned(strlen(program)))) ==
           kEagain)
        waitsocket(connection);
    if (rc != 0) {
        TRC1(TRC1_ERROR, "(%s) Unable to invoke the script\n", host_.c_str());
        return launchFailed("refused to start the command");
    }
    if (!environment.empty()) {
        if (TRC1_ON(TRC1_DETAIL))
            TRC1(TRC1_DETAIL, "(%s) sending stdIn %s%s\n", host_.c_str(), buildRemoteEnvironment(true).c_str(), command);
        // A short write would leave sh with a truncated line, so it counts as a failed launch.
        if (writeAll(connection, channel, environment, trc1_fn_) < environment.size())
            return launchFailed("did not take the command's input");
    }
    while ((rc = lib_->libssh2_channel_send_eof(channel)) == kEagain) waitsocket(connection);
    // The text has no newline at its end, so the end of input is what completes the line for sh;
    // it also keeps a directly started command from waiting for input.
    if (rc != 0) {
        TRC1(TRC1_ERROR, "(%s) Unable to send EOF\n", host_.c_str());
        return launchFailed("did not take the end of the command's input");
    }

    // Both streams are read to their end; only then is the exit status waited for.
    std::string out, err;
    std::vector<char> buffer(16384);
    int exitStatus = 0;
    bool readError = false;
    // Stream 0 is standard output and stream 1 is standard error. Both are drained in every round
    // because they share the channel's receive window: text left unread on one could stall the
    // command while the other is waited for.
    for (;;) {
        bool progress = false;
        bool streamEnded[2] = {false, false};
        for (int stream = 0; stream < 2 && !readError; ++stream) {
            for (;;) {
                const ssize_t n = lib_->libssh2_channel_read_ex(channel, stream, buffer.data(), buffer.size());
                if (n > 0) {
                    (stream == 0 ? out : err).append(buffer.data(), size_t(n));
                    progress = true;
                    continue;
                }
                if (n == 0) streamEnded[stream] = true;
                if (n < 0 && n != kEagain) {
                    TRC1(TRC1_DETAIL, "(%s) libssh2_channel_read%s returned %d\n", host_.c_str(),
                         stream == 0 ? "" : "_stderr", int(n));
                    // The negative library code stands in for the exit status, so the result below
                    // becomes SCRIPT_NONZERO_RETURN. Text read before the error is still handed to
                    // the caller.
                    exitStatus = int(n);
                    readError = true;
                }
                break;
            }
        }
        if (readError) break;
        // A read of 0 alone may just mean that nothing is there yet, so the end needs the
        // channel's own end mark and a 0 from both streams in the same round.
        if (lib_->libssh2_channel_eof(channel) && streamEnded[0] && streamEnded[1]) break;
        // Waits only after a round that brought nothing; otherwise more data may already be
        // buffered in the library, where the socket would not show it.
        if (!progress) waitsocket(connection);
    }
    if (!readError) {
        while ((rc = lib_->libssh2_channel_close(channel)) == kEagain) waitsocket(connection);
        // The exit status comes from the server before its close message, so waiting for the close
        // makes sure it has arrived before it is asked for.
        if (rc == 0)
            while ((rc = lib_->libssh2_channel_wait_closed(channel)) == kEagain) waitsocket(connection);
        exitStatus = lib_->libssh2_channel_get_exit_status(channel);
        TRC1(TRC1_DETAIL, "(%s) channel_get_exit_status %d\n", host_.c_str(), exitStatus);
    }
    freeChannel();

    if (!out.empty()) *stdOut = mallocCopy(out);
    if (!err.empty()) *stdErr = mallocCopy(err);
    // A nonzero status decides first, whatever was printed. With status 0 the output counts:
    // nothing but line ends, such as "\n", gives NO_INSTANCES_RETURNED, while "0\n" or a single
    // blank leaves OBJECT_ACTIVE. Standard error plays no part.
    int code = OBJECT_ACTIVE;
    if (exitStatus != 0) {
        code = SCRIPT_NONZERO_RETURN;
        setFailureReason(readError ? "the command's output from " + host_ + " could not be read: " +
                                         lastError(lib_, session)
                                   : "the command ended with status " + std::to_string(exitStatus) + " on " + host_);
    }
    else if (out.find_first_not_of("\r\n") == std::string::npos)
        code = NO_INSTANCES_RETURNED;
    setUsable(code);
    return code;
}

// Takes a connection, connects it if it has no session, uploads the command files and runs the
// command. The caller must pass stdOut and stdErr pointing at null pointers, since they are read
// for the trace even when nothing was stored.
int SshConnector::executeScript(ZRB::String command, char **stdOut, char **stdErr, int timeoutSeconds) {
    TRC1_FUNCTION();
    // 0 keeps the time-out already in force; another value, such as 30 for 30000 ms, also stays
    // set for later calls.
    if (timeoutSeconds != 0) timeoutMs_ = timeoutSeconds * 1000;
    // Checked before a connection is taken, so this return has none to release; all the later ones
    // do.
    if (lib_ == nullptr || getErrorCode() == SUBNODE_NOT_FOUND_IN_CONFIG) {
        setFailureReason(lib_ == nullptr ? "the SSH library is not loaded; the agent's trace tells why"
                                         : "the subnode is not in the agent's configuration: no host to connect to");
        return GENERIC_ERROR;
    }
    ssh_connection_info *connection = getConnection();
    int rc = 0;
    if (connection->session == nullptr && (rc = connect(connection)) != 0) {
        releaseConnection(connection);
        return rc;
    }
    if (!commandFiles_.empty()) {
        rc = uploadCommandFileList(connection);
        if (rc == CONNECTION_FAILURE) {
            // A pooled connection the server dropped: one fresh connection, one more try.
            disconnect(connection, false);
            rc = connect(connection);
            if (rc == 0) rc = uploadCommandFileList(connection);
        }
        if (rc != 0) {
            setFailed(rc);
            disconnect(connection, false);
            releaseConnection(connection);
            return rc;
        }
        replaceCommandFileElementInScript(command);
    }
    rc = executeScript_internal(connection, command.c_str(), stdOut, stdErr);
    // One more try on a fresh connection. The false keeps the uploaded command files on the host,
    // as the second attempt still refers to them.
    if (rc == SCRIPT_LAUNCH_ERROR) {
        disconnect(connection, false);
        rc = connect(connection);
        if (rc == 0) rc = executeScript_internal(connection, command.c_str(), stdOut, stdErr);
        // The new connection failed, so there is no session left over which to delete files or
        // disconnect; releasing is all that remains.
        if (rc != 0 && connection->session == nullptr) {
            setFailed(rc);
            releaseConnection(connection);
            return rc;
        }
    }
    if (TRC1_ON(TRC1_DETAIL))
        TRC1(TRC1_DETAIL, "Invoking '%s' on %s rc %d standard output(StdOut): %s\nerror output (StdErr): %s\n",
             command.c_str(), host_.c_str(), rc, *stdOut != nullptr ? *stdOut : "", *stdErr != nullptr ? *stdErr : "");
    else if (*stdErr != nullptr)
        TRC1(TRC1_ERROR, "Invoking '%s' on %s produced the following error output (StdErr):\n%s", command.c_str(),
             host_.c_str(), *stdErr);
    if (rc != 0) setFailed(rc);
    // Files are deleted while the session still exists, either as part of the disconnect or over
    // the session that is kept. The release comes last because the connection may be handed to
    // another user afterwards.
    if (disconnectSession_) {
        disconnect(connection, deleteFiles_);
    } else if (deleteFiles_) {
        deleteUploadedCommandFileList(connection);
    }
    releaseConnection(connection);
    return rc;
}
