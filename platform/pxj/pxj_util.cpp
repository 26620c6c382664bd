// The deployment library's resource bundles, directories, files and program runner.
#include "pxj_stream_internal.h"
#include "pxj_util.h"

#include "ywn.h"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <tuple>
#include <vector>

// Loads key=text bundles into a map, answers questions about paths and the installation's place,
// splits RESERVED texts and runs child programs while collecting their output. Results leave
// through reference parameters with a bool for success, while an unreadable bundle is reported by
// an exception. The config directory builds on the home directory, the Java fallback on fso_test,
// and runCommand on runCommandEnv with a null environment. A program run goes through pipes,
// spawn, a poll loop over the parent's pipe ends and waitpid, in that order.
extern char **environ;

namespace PXJ {
namespace {

// Keeps the bytes from the first to the last non-blank, both included, hence the + 1: " ab " has b
// = 1 and e = 2 and gives two bytes.
std::string trimBytes(const std::string &s) {
    size_t b = s.find_first_not_of(" \t\r\n\f\v");
    if (b == std::string::npos) return std::string();
    size_t e = s.find_last_not_of(" \t\r\n\f\v");
    return s.substr(b, e - b + 1);
}

// Marks the descriptor as closed with -1, so a second call does nothing and the poll loop's >= 0
// tests see that this pipe is finished.
void closeIf(int &fd) {
    if (fd >= 0) close(fd);
    fd = -1;
}

} // namespace

ResourceBundle::ResourceBundle(const String &path, char commentChar) {
    std::string text;
    int err = 0;
    std::string p = path.c_str();
    if (!detail::readWholeFile(p, text, err))
        throw ResourceBundleException(String(("cannot read resource bundle " + p + ": " + strerror(err)).c_str()));
    size_t pos = 0;
    while (pos < text.size()) {
        size_t end = text.find('\n', pos);
        if (end == std::string::npos) end = text.size();
        std::string line = text.substr(pos, end - pos);
        pos = end + 1;
        if (!line.empty() && line.back() == '\r') line.pop_back();
        size_t first = line.find_first_not_of(" \t");
        if (first == std::string::npos || line[first] == commentChar) continue;
        size_t eq = line.find('=');
        if (eq == std::string::npos) continue;
        std::string key = trimBytes(line.substr(0, eq));
        if (key.empty()) continue;
        // Blanks in front of the text are dropped, trailing ones belong to it: "a = b " gives key
        // "a" and text "b ". With nothing but blanks after "=" the text is empty, and the key is
        // still stored.
        size_t v = line.find_first_not_of(" \t", eq + 1);
        std::string value = v == std::string::npos ? std::string() : line.substr(v);
        texts_.put(String::fromUTF8(key), String::fromUTF8(value));
    }
}

bool Util::getBrenlowHomeDir(String &out) {
    const char *home = SVC1_GetEnv("BRENLOWHOME", nullptr);
    if (!home || !*home) return false;
    std::string h(home);
    if (h.back() != '/') h += '/';
    out = String(h.c_str());
    return true;
}

bool Util::getBrenlowConfigDir(String &out) {
    String home;
    if (!getBrenlowHomeDir(home)) return false;
    out = home + String("config/");
    return true;
}

bool Util::getHostName(String &out) {
    char buf[256 + 1] = {};
    // The length passed leaves the last byte of the zeroed buffer alone, so the name is terminated
    // even if the system cuts it.
    if (gethostname(buf, sizeof buf - 1) != 0 || !buf[0]) return false;
    std::string host(buf);
    size_t dot = host.find('.');
    if (dot != std::string::npos) host.resize(dot);
    if (host.empty()) return false;
    out = String(host.c_str());
    return true;
}

bool Util::pathExists(const String &path) {
    struct stat st;
    return !path.isEmpty() && stat(path.c_str(), &st) == 0;
}

bool Util::deleteFile(const String &path) { return unlink(path.c_str()) == 0 || errno == ENOENT; }

int Util::fso_test(const String &path) {
    struct stat st;
    if (path.isEmpty()) return 2;
    if (stat(path.c_str(), &st) != 0)
        return errno == ENOENT || errno == ENOTDIR || errno == ENAMETOOLONG || errno == ELOOP ? 2 : 3;
    if (S_ISDIR(st.st_mode)) return 0;
    return S_ISREG(st.st_mode) ? 1 : 3;
}

bool Util::getJavaHome(const String &, String &out) {
    TRC1_FUNCTION();
    const char *java = SVC1_GetEnv("JAVA_HOME", nullptr);
    if (java && *java) {
        out = String(java);
        return true;
    }
    const String fallback("/usr/lib/jvm/default-java");
    // A path that cannot be examined (3) is still handed out; "nothing there" (2) is what rejects
    // the fallback.
    if (fso_test(fallback) == 2) {
        TRC1(TRC1_ERROR, "JAVA_HOME is not set and %s is not there", fallback.c_str());
        return false;
    }
    out = fallback;
    return true;
}

bool Util::parseReserved(const String &reserved, String &fixLevel, String &interimFix, String &build, String &os,
                         String &rest) {
    TRC1_FUNCTION();
    fixLevel = String("00");
    interimFix = build = os = rest = String();
    bool haveFix = false, fixSeen = false, ifSeen = false, buildSeen = false, osSeen = false;
    String text(reserved);
    int pos = 0;
    // When the text ends in ";", pos equals the length once and reads an empty field; the next pos
    // is length + 1 and ends the loop.
    while (pos <= text.length()) {
        int end = text.find(u';', pos);
        if (end < 0) end = text.length();
        String field = text.substr(pos, end - pos);
        pos = end + 1;
        String trimmed(field);
        if (trimmed.trim().isEmpty()) continue;
        int eq = trimmed.find(u'=');
        // A field without "=" gets an empty name, so it falls through to the last branch and is
        // passed on in rest.
        String name = eq < 0 ? String() : trimmed.substr(0, eq);
        String value = eq < 0 ? String() : trimmed.substr(eq + 1);
        name.trim().toUpper();
        value.trim();
        if (name == String("FP")) {
            // The first FP counts as seen before its value is checked, so a later one cannot stand
            // in for a malformed one: "FP=x;FP=04" gives "00" and false.
            if (fixSeen) continue;
            fixSeen = true;
            bool digits = value.length() >= 1 && value.length() <= 2;
            for (int i = 0; digits && i < value.length(); ++i) digits = value.charAt(i) >= u'0' && value.charAt(i) <= u'9';
            if (!digits) {
                TRC1(TRC1_ERROR, "malformed fix level \"%s\" in RESERVED; taken as 00", value.toUTF8().c_str());
                continue;
            }
            fixLevel = value.length() == 1 ? String("0") + value : value;
            haveFix = true;
        } else if (name == String("IF")) {
            if (!ifSeen) interimFix = value;
            ifSeen = true;
        } else if (name == String("BLD")) {
            if (!buildSeen) build = value;
            buildSeen = true;
        } else if (name == String("OS")) {
            if (!osSeen) os = value;
            osSeen = true;
        } else {
            if (!rest.isEmpty()) rest.append(u';');
            rest.append(trimmed);
        }
    }
    return haveFix;
}

bool Util::runCommand(const Array<String> &argv, const String &input, String &out, String &err, int &exitCode,
                      bool flag) {
    return runCommandEnv(argv, nullptr, input, out, err, exitCode, flag);
}

bool Util::runCommandEnv(const Array<String> &argv, const Array<String> *env, const String &input, String &out,
                         String &err, int &exitCode, bool) {
    TRC1_FUNCTION();
    exitCode = -1;
    if (argv.getSize() == 0) return false;
    std::vector<std::string> args, envs;
    for (unsigned i = 0; i < argv.getSize(); ++i) args.emplace_back(argv[i].c_str());
    std::vector<char *> argp, envp;
    // Pointers are taken after args has its final size, since growing the vector could move the
    // strings and leave earlier pointers dangling. The spawn call needs the list to end in a null
    // pointer.
    for (auto &a : args) argp.push_back(a.data());
    argp.push_back(nullptr);
    if (env) {
        for (unsigned i = 0; i < env->getSize(); ++i) envs.emplace_back((*env)[i].c_str());
        for (auto &e : envs) envp.push_back(e.data());
        envp.push_back(nullptr);
    }

    int inPipe[2] = {-1, -1}, outPipe[2] = {-1, -1}, errPipe[2] = {-1, -1};
    // Close-on-exec keeps the child from inheriting the raw pipe ends; the dup2 copies at 0, 1 and
    // 2 do not carry the flag. A stray copy of a write end would hold back the end of file its
    // reader waits for.
    if (pipe2(inPipe, O_CLOEXEC) != 0 || pipe2(outPipe, O_CLOEXEC) != 0 || pipe2(errPipe, O_CLOEXEC) != 0) {
        TRC1(TRC1_ERROR, "cannot create the pipes for %s: %s", args[0].c_str(), strerror(errno));
        for (int *p : {inPipe, outPipe, errPipe}) {
            closeIf(p[0]);
            closeIf(p[1]);
        }
        return false;
    }
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, inPipe[0], 0);
    posix_spawn_file_actions_adddup2(&fa, outPipe[1], 1);
    posix_spawn_file_actions_adddup2(&fa, errPipe[1], 2);
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    sigset_t none, all;
    sigemptyset(&none);
    sigfillset(&all);
    // The child starts with no blocked signals and default handling, because a blocked mask and
    // ignored signals would otherwise pass through exec.
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setsigdefault(&attr, &all);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    pid_t pid = -1;
    int rc = posix_spawnp(&pid, argp[0], &fa, &attr, argp.data(), env ? envp.data() : environ);
    posix_spawn_file_actions_destroy(&fa);
    posix_spawnattr_destroy(&attr);
    // The parent must give up the child's ends. While it held a write end itself, the output pipes
    // would not reach end of file, and a held read end would hide that the child stopped reading.
    closeIf(inPipe[0]);
    closeIf(outPipe[1]);
    closeIf(errPipe[1]);
    // posix_spawnp returns the error number itself, hence strerror(rc) and not errno.
    if (rc != 0) {
        TRC1(TRC1_ERROR, "cannot start %s: %s", args[0].c_str(), strerror(rc));
        closeIf(inPipe[1]);
        closeIf(outPipe[0]);
        closeIf(errPipe[0]);
        return false;
    }

    // A child that ends before reading all its input must not end this process by SIGPIPE:
    // the signal is held while feeding and a pending one is taken away afterwards.
    sigset_t pipeSet, oldMask;
    sigemptyset(&pipeSet);
    sigaddset(&pipeSet, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipeSet, &oldMask);
    std::string feed = input.c_str(), outBytes, errBytes;
    size_t fed = 0;
    // With no input the child gets end of file at once. Otherwise the write end is made
    // non-blocking, since a large write could stall here while the child waits for its full output
    // pipe to be drained.
    if (feed.empty()) closeIf(inPipe[1]);
    else fcntl(inPipe[1], F_SETFL, fcntl(inPipe[1], F_GETFL) | O_NONBLOCK);
    while (outPipe[0] >= 0 || errPipe[0] >= 0 || inPipe[1] >= 0) {
        struct pollfd fds[3];
        int n = 0;
        int iOut = -1, iErr = -1, iIn = -1;
        if (outPipe[0] >= 0) { fds[n] = {outPipe[0], POLLIN, 0}; iOut = n++; }
        if (errPipe[0] >= 0) { fds[n] = {errPipe[0], POLLIN, 0}; iErr = n++; }
        if (inPipe[1] >= 0) { fds[n] = {inPipe[1], POLLOUT, 0}; iIn = n++; }
        if (poll(fds, static_cast<nfds_t>(n), -1) < 0) {
            if (errno == EINTR) continue;
            break;
        }
        char buf[16384];
        for (auto [idx, fd, sink] : {std::tuple{iOut, &outPipe[0], &outBytes}, std::tuple{iErr, &errPipe[0], &errBytes}}) {
            // A hang-up also leads to a read, as bytes may still be waiting in the pipe; the read
            // that returns 0 is what closes it.
            if (idx < 0 || !(fds[idx].revents & (POLLIN | POLLHUP | POLLERR))) continue;
            ssize_t r = read(*fd, buf, sizeof buf);
            if (r > 0) sink->append(buf, static_cast<size_t>(r));
            else if (r == 0 || errno != EINTR) closeIf(*fd);
        }
        if (iIn >= 0 && (fds[iIn].revents & (POLLOUT | POLLERR | POLLHUP))) {
            ssize_t w = write(inPipe[1], feed.data() + fed, feed.size() - fed);
            if (w > 0) fed += static_cast<size_t>(w);
            // A child that stops reading (EPIPE) gets no more input; the rest is dropped.
            if ((w < 0 && errno != EINTR && errno != EAGAIN) || fed == feed.size()) closeIf(inPipe[1]);
        }
    }
    closeIf(inPipe[1]);
    closeIf(outPipe[0]);
    closeIf(errPipe[0]);
    struct timespec zero = {0, 0};
    // The zero timeout takes what is pending without waiting. This must come before the old mask
    // returns, or the held SIGPIPE could be delivered then.
    while (sigtimedwait(&pipeSet, nullptr, &zero) > 0) {
    }
    pthread_sigmask(SIG_SETMASK, &oldMask, nullptr);
    int status = 0;
    while (waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) {
            TRC1(TRC1_ERROR, "waitpid for %s failed: %s", args[0].c_str(), strerror(errno));
            return false;
        }
    }
    // A child ended by a signal maps above 128: SIGKILL (9) gives 137.
    exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    // Decoding waits until all bytes are in, because a multi-byte character may be split between
    // two reads.
    out = String(outBytes.data(), static_cast<int>(outBytes.size()));
    err = String(errBytes.data(), static_cast<int>(errBytes.size()));
    return true;
}

} // namespace PXJ
