/*
 * Connects the system's syslog daemon to the agent through a FIFO. RWGConfig::setupSyslogPipe
 * drives it all: it reads the on/off setting, builds the pipe's name, creates folder and FIFO,
 * finds the daemon's configuration file, backs it up and appends a marked block that sends
 * messages to the pipe. A syslog-ng file is then checked with syslog-ng itself and cut back if
 * refused, and restartSyslogd signals the daemon to reread it. The order matters, because a step
 * that fails ends the setup before the later ones touch the system.
 */
#include "syslogpipe.h"

#include "childprocess.h"
#include "configmap.h"
#include "nvqemitter.h"
#include "rwgconfig.h"
#include "startup.h"
#include "ywn.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <new>

// Tried in this order, and the first that stat can reach wins; the syslog-ng file is looked at
// only when neither can be used.
const char *const syslogConfFiles[2] = {"/etc/syslog.conf", "/etc/rsyslog.conf"};
const char kSyslogNgConfFile[] = "/etc/syslog-ng/syslog-ng.conf";
// rsyslogd writes /run/rsyslogd.pid when started by hand (under systemd it writes none).
const char *const syslogPidFiles[4] = {"/etc/syslog.pid", "/var/run/syslogd.pid", "/var/run/syslog-ng.pid",
                                       "/run/rsyslogd.pid"};
const char kSyslogPipeDir[] = "/tmp/.vantrel/";
// Both markers are comment lines to the daemon. A later run recognises its block by the pipe's
// path, not by these lines.
const char kSyslogPipeStartMarker[] = "# Vantrel/Allvane syslog pipe START.\n";
const char kSyslogPipeEndMarker[] = "# Vantrel/Allvane syslog pipe END.\n";

namespace {

// Tried in turn by checkSyslogNgConf, the bare name before the full path.
constexpr const char *kSyslogNgPrograms[] = {"syslog-ng", "/usr/sbin/syslog-ng"};
// syslog-ng reads a configuration in well under a second; one that hangs is refused.
constexpr auto kSyslogNgCheckLimit = std::chrono::seconds(20);

// An existing folder or FIFO is used only when it is the agent user's own and closed to
// everyone else; lstat, so that a symbolic link is never followed.
bool syslogOwnPrivateNode(const char *path, mode_t type, const char *what) {
    TRC1_FUNCTION();
    struct stat status {};
    if (lstat(path, &status) != 0) {
        TRC1(TRC1_ERROR, "Could not check the %s %s for the syslog pipe, errno = %d", what, path, errno);
        return false;
    }
    // A mode of 0700 gives 0 under the mask 077 and passes; 0750 gives 050 and is refused.
    if ((status.st_mode & S_IFMT) != type || status.st_uid != geteuid() || (status.st_mode & 077) != 0) {
        TRC1(TRC1_ERROR,
             "%s is not a %s of user %u without group or other access (mode %o, owner %u), not setting "
             "up the syslog pipe",
             path, what, static_cast<unsigned>(geteuid()), static_cast<unsigned>(status.st_mode),
             static_cast<unsigned>(status.st_uid));
        return false;
    }
    return true;
}

// write may take only part of the data, so it is repeated from the first byte not yet written. On
// failure *written still tells how far it got, which the backup step compares with the full size.
bool syslogWriteAll(int fd, const char *data, size_t length, size_t *written) {
    *written = 0;
    while (*written < length) {
        ssize_t n = write(fd, data + *written, length - *written);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        *written += static_cast<size_t>(n);
    }
    return true;
}

// The whole file, or false with errno set.
bool syslogReadFile(const char *path, std::string &text) {
    // Appends to text, so the caller passes an empty string. UniqueFd closes the descriptor on
    // each way out, also when text cannot grow and bad_alloc is thrown, which setupSyslogPipe
    // catches.
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    UniqueFd owned(fd);
    struct stat status {};
    // The size only saves reallocations; the loop reads to the end whatever fstat said.
    if (fstat(fd, &status) == 0 && status.st_size > 0) text.reserve(static_cast<size_t>(status.st_size));
    char buffer[8192];
    for (;;) {
        ssize_t n = read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return false;
        if (n == 0) return true;
        text.append(buffer, static_cast<size_t>(n));
    }
}

// Bytes from 0x80 up belong to names, so UTF-8 names stay in one piece. Brackets and "/" do not,
// and become tokens of one character.
bool syslogIsNameChar(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || strchr("_.-", c) != nullptr ||
           static_cast<unsigned char>(c) >= 0x80;
}

} // namespace

const char *findSyslogConf(struct stat *status) {
    TRC1_FUNCTION();
    for (const char *file : syslogConfFiles) {
        // On success *status describes the file returned, and setupSyslogPipe takes the backup's
        // mode from it.
        if (stat(file, status) == 0) return file;
        if (errno != ENOENT)
            TRC1(TRC1_ERROR, "Found syslog configuration file %s but can't access it due to error %d", file, errno);
    }
    return nullptr;
}

// The name goes unescaped into a path and into the daemon's configuration, where these characters
// would split or end it: with "a/b" the pipe would lie in a subfolder "a". An empty part passes.
bool syslogPipeNamePartIsSafe(std::string_view part) {
    for (char c : part) {
        unsigned char u = static_cast<unsigned char>(c);
        if (u < 0x20 || u == 0x7f || strchr("/ |;'\"\\", c) != nullptr) return false;
    }
    return true;
}

// "app", "i1", no subnode and group "g" give "app_i1_g.pipe"; subnode type "t" with key "k" makes
// it "app_i1_t_k_g.pipe". The same parts must give the same name at each start, because
// setupSyslogPipe finds an earlier setup by searching for the path.
std::string syslogPipeFileName(std::string_view application, std::string_view instance, const char *subnodeType,
                               const char *subnodeKey, std::string_view group) {
    std::string name;
    name.append(application).append("_").append(instance).append("_");
    if (subnodeType != nullptr) name.append(subnodeType).append("_").append(subnodeKey ? subnodeKey : "").append("_");
    name.append(group).append(".pipe");
    return name;
}

// Returns the name as written, or "" when there is none. In "source s_local {" the words take
// state from Seek through AfterKeyword to AfterName, and the brace returns "s_local". A
// "source(s_local)" within a log block lies at depth 1 and is ignored.
std::string syslogNgFirstSource(std::string_view text) {
    // Tokens at brace depth 0: a definition reads "source NAME {".  Comments (#), pragma
    // lines (@version, @include) and quoted texts are skipped as syslog-ng skips them.
    enum { Seek, AfterKeyword, AfterName } state = Seek;
    std::string name;
    int depth = 0;
    bool lineStart = true;
    size_t i = 0;
    while (i < text.size()) {
        char c = text[i];
        if (c == '\n') {
            lineStart = true;
            i++;
            continue;
        }
        if (c == ' ' || c == '\t' || c == '\r' || c == '\f' || c == '\v') {
            i++;
            continue;
        }
        bool atLineStart = lineStart;
        lineStart = false;
        if (c == '#' || (c == '@' && atLineStart)) {
            while (i < text.size() && text[i] != '\n') i++;
            // The line feed is left for the next round, which sets lineStart.
            continue;
        }
        std::string token;
        bool word = false;
        if (c == '"' || c == '\'') {
            // The token keeps its quotation marks, so a quoted "source" is not taken for the
            // keyword and a quoted name can go back into the configuration unchanged. A backslash
            // escapes only within double quotes.
            size_t start = i++;
            while (i < text.size() && text[i] != c) i += (c == '"' && text[i] == '\\' && i + 1 < text.size()) ? 2 : 1;
            if (i < text.size()) i++;
            token.assign(text.substr(start, i - start));
            word = true;
        } else if (syslogIsNameChar(c)) {
            size_t start = i;
            while (i < text.size() && syslogIsNameChar(text[i])) i++;
            token.assign(text.substr(start, i - start));
            word = true;
        } else {
            token.assign(1, c);
            i++;
        }
        // Judged before depth changes below, so the "{" that opens a definition is still seen at
        // depth 0.
        if (depth == 0) {
            if (state == AfterName && token == "{") return name;
            // Whatever word follows the keyword is the name, even "source" itself.
            if (state == AfterKeyword && word && token.size() > 0) {
                name = token;
                state = AfterName;
            } else {
                state = word && token == "source" ? AfterKeyword : Seek;
            }
        }
        if (token == "{") depth++;
        // A stray "}" leaves the depth at 0; a negative depth would hide the definitions after it.
        if (token == "}" && depth > 0) depth--;
    }
    return "";
}

std::string syslogPipeBlock(SyslogDaemonKind kind, const std::string &pipePath, const std::string &source) {
    // The selectors go down to info, so debug messages do not reach the pipe. The tab divides
    // selector from action, and "|" makes the action a pipe.
    if (kind == SyslogDaemonKind::Selector)
        return "*.emerg;*.alert;*.crit;*.err;*.warning;*.notice;*.info\t|" + pipePath + "\n";
    // Each pipe has a destination of its own, named after it, on the file's own source.
    size_t slash = pipePath.rfind('/');
    // "/tmp/.vantrel/app_i1_g.pipe" gives "vtrall_app_i1_g.pipe". It is quoted because the parts
    // may hold characters, such as "(", that would end a bare name.
    std::string destination = "\"vtrall_" + pipePath.substr(slash == std::string::npos ? 0 : slash + 1) + "\"";
    // The -1 values tell syslog-ng to leave the FIFO's owner, group and mode alone. A change of
    // owner or a wider mode would make syslogOwnPrivateNode refuse the FIFO at the next setup.
    return "destination " + destination + " { pipe(\"" + pipePath + "\" owner(-1) group(-1) perm(-1)); };\n" +
           "log { source(" + source + "); destination(" + destination + "); };\n";
}

// Gives the file name alone: a link to "/usr/sbin/syslogd (deleted)" yields "syslogd".
std::string syslogProcessProgram(pid_t pid) {
    std::string link = "/proc/" + std::to_string(pid) + "/exe";
    char target[4096];
    ssize_t n = readlink(link.c_str(), target, sizeof target - 1);
    // An empty result, as for a process that has ended or may not be examined, matches no program
    // that restartSyslogd expects, so no signal is sent.
    if (n <= 0) return "";
    // readlink adds no terminator; the length it returned marks the end.
    std::string program(target, static_cast<size_t>(n));
    const std::string deleted = " (deleted)"; // the program was replaced since it started
    if (program.size() > deleted.size() &&
        program.compare(program.size() - deleted.size(), deleted.size(), deleted) == 0)
        program.resize(program.size() - deleted.size());
    size_t slash = program.rfind('/');
    return slash == std::string::npos ? program : program.substr(slash + 1);
}

// Collects in output what syslog-ng writes to its error stream, or why it could not be started. A
// start that fails for another reason than an absent program counts as Refused, so the caller
// takes its block out again.
SyslogNgCheck checkSyslogNgConf(const char *file, std::string &output) {
    TRC1_FUNCTION();
    SpawnResult child;
    for (const char *program : kSyslogNgPrograms) {
        SpawnOptions options;
        options.argv = {program, "--syntax-only", std::string("--cfgfile=") + file};
        options.stdinMode = StdioMode::Null;
        options.stdoutMode = StdioMode::Null;
        options.stderrMode = StdioMode::Pipe;
        child = ChildProcess::spawn(options);
        // Only an absent program moves on to the next path; a start or another error settles it.
        if (child.ok() || (child.error != ENOENT && child.error != ENOTDIR)) break;
    }
    if (!child.ok()) {
        output = child.errorText;
        return child.error == ENOENT || child.error == ENOTDIR ? SyslogNgCheck::NotInstalled : SyslogNgCheck::Refused;
    }
    auto deadline = std::chrono::steady_clock::now() + kSyslogNgCheckLimit;
    bool open = true;
    ChildStatus status;
    for (;;) {
        if (open) {
            // The pipe is emptied while the child runs, since a child blocked on a full pipe would
            // never exit. With a silent child the wait of 100 ms also paces the checks of its
            // state and of the deadline.
            pollfd reader{child.stderrFd.get(), POLLIN, 0};
            if (poll(&reader, 1, 100) > 0) {
                char buffer[4096];
                ssize_t n = read(child.stderrFd.get(), buffer, sizeof buffer);
                // The limit is tested before appending, so this loop can collect up to 65535 +
                // 4096 = 69631 bytes; what comes later is read and dropped.
                if (n > 0 && output.size() < 65536) output.append(buffer, static_cast<size_t>(n));
                // At the end of the stream poll would return at once each time, so the loop
                // changes to the short sleep until the child exits.
                if (n == 0 || (n < 0 && errno != EINTR && errno != EAGAIN)) open = false;
            }
        } else {
            usleep(10000);
        }
        status = ChildProcess::tryWait(child.pid);
        if (status.state != ChildStatus::State::Running) break;
        if (std::chrono::steady_clock::now() > deadline) {
            kill(child.pid, SIGKILL);
            // Waiting after the kill reaps the child, so that no zombie is left.
            status = ChildProcess::wait(child.pid);
            output += "\n(no answer within the time limit)";
            return SyslogNgCheck::Refused;
        }
    }
    // The child can exit with text still in the pipe; this takes the rest.
    if (open) ChildProcess::readAll(child.stderrFd.get(), output);
    return status.state == ChildStatus::State::Exited && status.exitCode == 0 ? SyslogNgCheck::Accepted
                                                                              : SyslogNgCheck::Refused;
}

void RWGConfig::setupSyslogPipe(const char *groupName, const char *subnodeType, const char *subnodeKey) {
    TRC1_FUNCTION();
    // Cleared first, so that each early return leaves it empty. It is set only when the block was
    // already in the file or has just been added.
    syslogPipeName_.clear();

    std::string property = std::string(applicationName.c_str()) + "_AUTO_INIT_SYSLOG";
    char *value = nullptr;
    if (subnodeType != nullptr) {
        value = getSubnodeConfigurationProperty(property.c_str(), subnodeType, subnodeKey);
    } else {
        const char *raw = getConfigurationPropertyInternal(property.c_str());
        // value is freed below whichever way it was obtained, so the borrowed raw string has to be
        // copied.
        value = raw != nullptr ? strdup(raw) : nullptr;
    }
    // The XML property wins unless it is absent or defers by this word; then the environment
    // variable AutoInitSyslog decides.
    if (value == nullptr || strcmp(value, "USE_CONF_FILE_VALUE") == 0) {
        TRC1(TRC1_STATE, "No value for %s in XML config, checking %s", property.c_str(), confFile_.c_str());
        free(value);
        const char *fromConf = getenv("AutoInitSyslog");
        value = fromConf != nullptr ? strdup(fromConf) : nullptr;
    }
    // Only the first letter counts: "Yes" and "y" switch the setup on, while "true", "1" and no
    // value leave it off.
    bool on = value != nullptr && (value[0] == 'Y' || value[0] == 'y');
    free(value);
    if (!on) {
        TRC1(TRC1_STATE, "YLQ_AUTO_INIT_SYSLOG and AutoInitSyslog not set to Yes, not setting up syslog pipe");
        return;
    }

    const char *instance = instanceName.c_str() != nullptr ? instanceName.c_str() : "";
    const char *group = groupName != nullptr ? groupName : "";
    struct NamePart {
        const char *what;
        const char *text;
    } const parts[] = {{"application name", applicationName.c_str()},
                       {"instance name", instance},
                       {"subnode type", subnodeType},
                       {"subnode key", subnodeKey},
                       {"attribute group name", group}};
    // Tested before anything is created. A null part, such as the subnode type of a group without
    // a subnode, is skipped.
    for (const NamePart &part : parts) {
        if (part.text == nullptr || syslogPipeNamePartIsSafe(part.text)) continue;
        TRC1(TRC1_ERROR,
             "The %s \"%s\" holds a character that the syslog pipe's name cannot take (/, white space, "
             "a control character, |, ;, a quotation mark or a backslash), not setting up the syslog pipe",
             part.what, part.text);
        return;
    }

    // An existing folder is no error here; the check of its owner and mode below decides whether
    // it is used. The FIFO is handled the same way.
    if (mkdir(kSyslogPipeDir, 0700) != 0 && errno != EEXIST) {
        TRC1(TRC1_ERROR, "Could not create directory %s for syslog pipe, errno = %d", kSyslogPipeDir, errno);
        return;
    }
    // Without its final "/", so that lstat sees a link as a link.
    std::string folder(kSyslogPipeDir, strlen(kSyslogPipeDir) - 1);
    if (!syslogOwnPrivateNode(folder.c_str(), S_IFDIR, "directory")) return;
    std::string pipePath =
        kSyslogPipeDir + syslogPipeFileName(applicationName.c_str() != nullptr ? applicationName.c_str() : "", instance,
                                            subnodeType, subnodeKey, group);
    if (mkfifo(pipePath.c_str(), 0600) != 0 && errno != EEXIST) {
        TRC1(TRC1_ERROR, "Could not create syslog pipe %s, errno = %d", pipePath.c_str(), errno);
        return;
    }
    if (!syslogOwnPrivateNode(pipePath.c_str(), S_IFIFO, "FIFO")) return;

    struct stat confStatus {};
    const char *confFile = findSyslogConf(&confStatus);
    SyslogDaemonKind kind = SyslogDaemonKind::Selector;
    // This stat fills confStatus anew, so the backup's mode comes from the file chosen.
    if (confFile == nullptr && stat(kSyslogNgConfFile, &confStatus) == 0) {
        confFile = kSyslogNgConfFile;
        kind = SyslogDaemonKind::SyslogNg;
        TRC1(TRC1_DETAIL, "System has %s, assuming syslog-ng", confFile);
    }
    if (confFile == nullptr) {
        TRC1(TRC1_ERROR, "Couldn't find syslog or syslog-ng configuration, no syslog daemon configured?");
        return;
    }

    std::string text;
    try {
        if (!syslogReadFile(confFile, text)) {
            TRC1(TRC1_ERROR, "Couldn't open %s to read, errno=%d", confFile, errno);
            return;
        }
    } catch (const std::bad_alloc &) {
        TRC1(TRC1_ERROR, "Couldn't allocate memory to read %s, errno = %d", confFile, ENOMEM);
        return;
    }
    // An earlier run has already added the block. Nothing is written and the daemon is not
    // signalled, so repeated starts do not pile up blocks.
    if (text.find(pipePath) != std::string::npos) {
        TRC1(TRC1_STATE, "Syslog already configured for this agent instance");
        syslogPipeName_ = pipePath;
        return;
    }
    std::string source;
    // Settled before the backup and the append, so that a file without a source is left as it was.
    // The selector form needs no source.
    if (kind == SyslogDaemonKind::SyslogNg) {
        source = syslogNgFirstSource(text);
        if (source.empty()) {
            TRC1(TRC1_ERROR, "%s defines no source for the syslog pipe to take messages from, not configuring syslog",
                 confFile);
            return;
        }
    }

    std::string backup = std::string(confFile) + "." + instance + ".vantrel_backup";
    size_t backedUp = 0;
    // O_TRUNC replaces the former backup of the same instance, and O_NOFOLLOW makes open fail on a
    // symbolic link at that path. The mask 0666 drops execute and set-id bits from the original's
    // mode.
    int backupFd =
        open(backup.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, confStatus.st_mode & 0666);
    if (backupFd >= 0) {
        syslogWriteAll(backupFd, text.data(), text.size(), &backedUp);
        // Some write errors show up only at close, so the count then goes back to 0 for the
        // comparison below.
        if (close(backupFd) != 0) backedUp = 0;
    }
    if (backedUp != text.size()) {
        TRC1(TRC1_ERROR, "Couldn't backup %s to %s (wrote %d bytes, expected %d), not configuring syslog", confFile,
             backup.c_str(), static_cast<int>(backedUp), static_cast<int>(text.size()));
        return;
    }

    // O_APPEND keeps the original text as the file's first text.size() bytes, so undoing the block
    // is a plain cut to that length: a file of 1200 bytes that took 80 bytes of the block is cut
    // to 1200 again.
    int confFd = open(confFile, O_WRONLY | O_APPEND | O_CLOEXEC);
    if (confFd < 0) {
        TRC1(TRC1_ERROR, "Couldn't open %s for writing not configuring syslog", confFile);
        return;
    }
    // The start marker begins a line of its own even when the file's last line has no end.
    std::string appended = !text.empty() && text.back() != '\n' ? "\n" : "";
    appended += kSyslogPipeStartMarker + syslogPipeBlock(kind, pipePath, source) + kSyslogPipeEndMarker;
    size_t written = 0;
    bool complete = syslogWriteAll(confFd, appended.data(), appended.size(), &written);
    if (!complete) {
        // Saved first, since ftruncate and close may change errno before it is traced.
        int error = errno;
        bool restored = ftruncate(confFd, static_cast<off_t>(text.size())) == 0;
        close(confFd);
        TRC1(TRC1_ERROR, "Couldn't append the syslog pipe block to %s, errno = %d; %s, not configuring syslog",
             confFile, error, restored ? "restored its original text" : "COULD NOT RESTORE ITS ORIGINAL TEXT");
        return;
    }
    if (close(confFd) != 0) {
        TRC1(TRC1_ERROR, "Couldn't write %s, errno = %d, not configuring syslog", confFile, errno);
        return;
    }

    // Checked before the daemon is told to reread the file. NotInstalled keeps the block unchecked
    // and goes on to the signal.
    if (kind == SyslogDaemonKind::SyslogNg) {
        std::string output;
        SyslogNgCheck check = checkSyslogNgConf(confFile, output);
        if (check == SyslogNgCheck::NotInstalled) {
            TRC1(TRC1_DETAIL, "syslog-ng cannot be run here (%s), %s is not checked", output.c_str(), confFile);
        } else if (check == SyslogNgCheck::Refused) {
            // Only the block was appended: the original text is the file's first bytes.
            bool restored = truncate(confFile, static_cast<off_t>(text.size())) == 0;
            TRC1(TRC1_ERROR, "syslog-ng refused %s with the syslog pipe block: %s; %s, not configuring syslog",
                 confFile, output.c_str(), restored ? "restored its backup" : "COULD NOT RESTORE ITS BACKUP");
            return;
        }
    }
    // restartSyslogd only traces its failures, so the name below is recorded even when the daemon
    // still has to be restarted by hand.
    restartSyslogd(kind);
    syslogPipeName_ = pipePath;
}

void RWGConfig::restartSyslogd(SyslogDaemonKind kind) {
    TRC1_FUNCTION();
    const char *pidFile = nullptr;
    struct stat status {};
    // Takes the first pid file present, whichever daemon wrote it; the program check below turns
    // down one that belongs to another daemon.
    for (const char *file : syslogPidFiles) {
        if (stat(file, &status) == 0) {
            pidFile = file;
            break;
        }
    }
    if (pidFile == nullptr) {
        TRC1(TRC1_ERROR,
             "Found no pid file of the syslog daemon (%s, %s, %s, %s); it must be restarted manually to "
             "monitor",
             syslogPidFiles[0], syslogPidFiles[1], syslogPidFiles[2], syslogPidFiles[3]);
        return;
    }
    TRC1(TRC1_DETAIL, "Using pid file %s to restart syslog", pidFile);
    int fd = open(pidFile, O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        TRC1(TRC1_ERROR, "Can't open %s to find syslog pid; it must be restarted manually to monitor", pidFile);
        return;
    }
    // A pid is a few digits: the first bytes of the file are all that is read.
    char buffer[64] = {};
    // At most 63 bytes, so the zeroed buffer keeps a terminator. For "1234" and a line feed wanted
    // is 5, and strtol stops at the line feed with 1234. An empty file gives 0, which is refused
    // below.
    size_t wanted = std::min(static_cast<size_t>(status.st_size > 0 ? status.st_size : 0), sizeof buffer - 1);
    ssize_t n = read(fd, buffer, wanted);
    close(fd);
    if (n < 0 || static_cast<size_t>(n) < wanted) {
        TRC1(TRC1_ERROR, "Can't read %s to find syslog pid; it must be restarted manually to monitor", pidFile);
        return;
    }
    long number = strtol(buffer, nullptr, 10);
    // Numbers out of range become 0 before the cast to int. Neither 0, which kill() takes as the
    // caller's process group, nor 1, the init process, may be signalled.
    int pid = number > 0 && number < 0x7fffffff ? static_cast<int>(number) : 0;
    if (pid <= 1) {
        TRC1(TRC1_ERROR, "Read pid %d from %s, this is invalid, not restarting", pid, pidFile);
        return;
    }
    // The process is held by a pidfd while its program is checked, so the signal reaches the
    // process checked even if the number were reused meanwhile.
    int pidFd = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
    // Kept now, because reading the /proc link below may change errno.
    int pidFdError = pidFd < 0 ? errno : 0;
    std::string program = syslogProcessProgram(pid);
    const char *expected = kind == SyslogDaemonKind::SyslogNg ? "syslog-ng" : "syslogd";
    // Tested ahead of the general mismatch, which would otherwise catch rsyslogd with a message
    // that does not tell why a signal is of no use.
    if (program == "rsyslogd" && kind == SyslogDaemonKind::Selector) {
        if (pidFd >= 0) close(pidFd);
        TRC1(TRC1_ERROR,
             "The syslog daemon (pid %d) is rsyslogd, which rereads its configuration only when restarted; "
             "it must be restarted manually to monitor",
             pid);
        return;
    }
    // ENOSYS means that the kernel has no pidfd_open; the signal then goes by number through
    // kill(). Any other failure, such as a process that has ended, stops here.
    if (program != expected || (pidFd < 0 && pidFdError != ENOSYS)) {
        if (pidFd >= 0) close(pidFd);
        TRC1(TRC1_ERROR,
             "Pid %d from %s is not a running %s (program \"%s\"), not signalling; the syslog daemon must "
             "be restarted manually to monitor",
             pid, pidFile, expected, program.c_str());
        return;
    }
    int result =
        pidFd >= 0 ? static_cast<int>(syscall(SYS_pidfd_send_signal, pidFd, SIGHUP, nullptr, 0)) : kill(pid, SIGHUP);
    // Read before close(), which may overwrite it; it has a meaning only when result is not 0.
    int error = errno;
    if (pidFd >= 0) close(pidFd);
    if (result == 0)
        TRC1(TRC1_DETAIL, "Successfully sent SIGHUP to pid %d", pid);
    else
        TRC1(TRC1_ERROR, "Could not send SIGHUP to pid %d, errno=%d", pid, error);
}
