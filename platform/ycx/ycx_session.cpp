// The session file: the hub login of `qvxctl login`, kept owner-only in QVXCTL_HOME.
#include "ycx_internal.h"

#include "ywn.h"
#include "ywn_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <utility>

namespace ycx {
namespace {

// The first line of the file as writeSession writes it; readSession compares whole lines with it,
// so a changed text makes each session file already on disk count as no login.
const char kSessionMagic[] = "QVXCTL_SESSION 1";

// A carriage return, newline or NUL fails the check, because the session file keeps one KEY=value
// pair per line and a break inside a value would be read back as a further line.
bool noLineBreak(const std::string &s) {
    return s.find_first_of("\r\n", 0) == std::string::npos && s.find('\0') == std::string::npos;
}

// The cached login, null when none could be read. It means something only together with
// sessionRead(): null with the flag set is a remembered failure, null with the flag clear is a
// file not yet tried.
std::unique_ptr<Session> &processSession() {
    static std::unique_ptr<Session> session;
    return session;
}
bool &sessionRead() {
    static bool read = false;
    return read;
}

} // namespace

bool parseUrl(const std::string &url, Session &s, std::string &error) {
    size_t scheme = url.find("://");
    if (scheme == std::string::npos) {
        error = "the URL " + url + " names no scheme (https://HOST:PORT)";
        return false;
    }
    std::string name = url.substr(0, scheme);
    for (char &c : name) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
    if (name != "https" && name != "http") {
        error = "the URL " + url + " is neither https nor http";
        return false;
    }
    s.prefix = name + "://";
    std::string rest = url.substr(scheme + 3);
    size_t slash = rest.find('/');
    if (slash != std::string::npos) {
        // Slashes alone after the host are dropped; anything else behind the first slash is
        // refused as a path.
        if (rest.find_first_not_of('/', slash) != std::string::npos) {
            error = "the URL " + url + " holds a path; give the hub as https://HOST:PORT";
            return false;
        }
        rest.resize(slash);
    }
    std::string host, port;
    // An IPv6 host must be in brackets, which stay part of the host so that host + ":" + port is
    // again valid in a URL: "[::1]:8443" gives "[::1]" and "8443".
    if (!rest.empty() && rest[0] == '[') {
        size_t close = rest.find(']');
        if (close == std::string::npos) {
            error = "the URL " + url + " has an unclosed IPv6 address";
            return false;
        }
        host = rest.substr(0, close + 1);
        std::string after = rest.substr(close + 1);
        if (!after.empty()) {
            if (after[0] != ':') {
                error = "the URL " + url + " has text after its IPv6 address";
                return false;
            }
            port = after.substr(1);
        }
    } else {
        // The first colon ends the host, so an unbracketed "2001:db8::7" leaves "db8::7" as the
        // port and is refused by the digit check below.
        size_t colon = rest.find(':');
        host = rest.substr(0, colon);
        if (colon != std::string::npos) port = rest.substr(colon + 1);
    }
    if (host.empty() || host.find_first_of("@?#") != std::string::npos) {
        error = "the URL " + url + " names no usable host";
        return false;
    }
    // Covers both a URL without a port and one that ends in a bare colon.
    if (port.empty()) port = name == "https" ? "443" : "80";
    // The limit of five characters and the digit check come before atoi, so the number it converts
    // is at most 99999 and cannot overflow.
    if (port.size() > 5 || port.find_first_not_of("0123456789") != std::string::npos || std::atoi(port.c_str()) < 1 ||
        std::atoi(port.c_str()) > 65535) {
        error = "the URL " + url + " has no port from 1 to 65535";
        return false;
    }
    s.host = host;
    s.port = port;
    return true;
}

// An empty variable counts as unset. Without QVXCTL_HOME and HOME the directory is "./.qvxctl",
// relative to the working directory.
std::string homeDir() {
    const char *home = SVC1_GetEnv("QVXCTL_HOME", nullptr);
    if (home && *home) return home;
    const char *user = SVC1_GetEnv("HOME", nullptr);
    return std::string(user && *user ? user : ".") + "/.qvxctl";
}

std::string sessionPath() { return homeDir() + "/session"; }

// Creates only homeDir() itself, not its parents, so path should lie directly in that directory. A
// directory that already exists is accepted with the mode it has.
bool writePrivateFile(const std::string &path, const std::string &text, std::string &error) {
    std::string dir = homeDir();
    if (mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
        error = dir + ": " + std::strerror(errno);
        return false;
    }
    // Replaced whole: a kill or a full disk leaves the old session or the new one.
    if (const int err = ywn::replaceFile(path, text, 0600, false)) {
        error = path + ": " + std::strerror(err);
        return false;
    }
    return true;
}

// On false, an empty error means that the file does not exist, while a text means that it could
// not be opened or was refused. readSession relies on this difference to tell a missing login from
// a bad one.
bool readPrivateFile(const std::string &path, std::string &text, std::string &error) {
    text.clear();
    // O_NOFOLLOW makes the open fail when the last part of the path is a symbolic link.
    int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        error = errno == ENOENT ? std::string() : path + ": " + std::strerror(errno);
        return false;
    }
    struct stat st {};
    // The checks use the open descriptor, so they hold for the very file that is read even if the
    // path is replaced meanwhile. Mode 0640 is refused, since 0640 & 077 leaves 040.
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != geteuid() || (st.st_mode & 077) != 0) {
        close(fd);
        error = path + " is not a file of this user closed to group and others";
        return false;
    }
    char buffer[4096];
    ssize_t n;
    while ((n = read(fd, buffer, sizeof buffer)) > 0 && text.size() < 65536)
        text.append(buffer, static_cast<size_t>(n));
    close(fd);
    return true;
}

// Keys written here must match the ones readSession looks for, which wants all six text fields and
// EXPIRES. The fields are checked before anything touches the disk.
bool writeSession(const Session &s, std::string &error) {
    for (const std::string *field : {&s.prefix, &s.host, &s.port, &s.user, &s.token, &s.hubs})
        if (!noLineBreak(*field)) {
            error = "a value of the login holds a line break";
            return false;
        }
    std::string text = std::string(kSessionMagic) + "\nPREFIX=" + s.prefix + "\nHOST=" + s.host + "\nPORT=" + s.port +
                       "\nUSER=" + s.user + "\nTOKEN=" + s.token + "\nEXPIRES=" + std::to_string(s.expires) +
                       "\nHUBS=" + s.hubs + "\n";
    if (!writePrivateFile(sessionPath(), text, error)) return false;
    // Drops the cached login, so the next liveSession() reads the new file.
    resetSession();
    return true;
}

// s is assigned only after the whole file has passed, so a failure leaves the caller's session as
// it was. Expiry is not judged here; getUserAuthorization does that.
bool readSession(Session &s, std::string &error) {
    std::string path = sessionPath();
    std::string text;
    if (!readPrivateFile(path, text, error)) {
        if (error.empty()) error = "no login (qvxctl login -s URL -u USER)";
        else if (error.find("closed to group") != std::string::npos) error += "; log in again";
        return false;
    }
    Session got;
    bool magic = false, expires = false;
    size_t start = 0;
    int fields = 0;
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        std::string line = text.substr(start, end - start);
        start = end + 1;
        if (line == kSessionMagic) {
            magic = true;
            continue;
        }
        size_t eq = line.find('=');
        // Lines without "=" are skipped, and so are unknown keys further down. The split is at the
        // first "=", so a token such as "ab==" keeps its own equal signs.
        if (eq == std::string::npos) continue;
        std::string key = line.substr(0, eq), value = line.substr(eq + 1);
        const std::pair<const char *, std::string *> texts[] = {{"PREFIX", &got.prefix}, {"HOST", &got.host},
                                                               {"PORT", &got.port},     {"USER", &got.user},
                                                               {"TOKEN", &got.token},   {"HUBS", &got.hubs}};
        bool known = false;
        for (const auto &[name, field] : texts)
            if (key == name) {
                *field = value;
                ++fields;
                known = true;
            }
        if (known) continue;
        if (key == "EXPIRES") {
            char *endp = nullptr;
            got.expires = std::strtoll(value.c_str(), &endp, 10);
            // The number must fill the whole value: "1700000000" passes, "17x" and an empty value
            // do not.
            expires = !value.empty() && endp && *endp == '\0';
        }
    }
    // PREFIX, PORT and HUBS may be empty, but their lines still count towards the six; host, user
    // and token must have a value.
    if (!magic || !expires || fields != 6 || got.host.empty() || got.user.empty() || got.token.empty()) {
        error = path + " is no session file of qvxctl; log in again";
        return false;
    }
    s = got;
    return true;
}

// A file that is already gone counts as removed, so a second logout succeeds too.
bool removeSession(std::string &error) {
    std::string path = sessionPath();
    if (unlink(path.c_str()) != 0 && errno != ENOENT) {
        error = path + ": " + std::strerror(errno);
        return false;
    }
    resetSession();
    return true;
}

// Reads the file at most once until resetSession() is called. The pointer belongs to the cache and
// dangles after a reset, which writeSession and removeSession also perform when they succeed. An
// expired login is still returned.
const Session *liveSession() {
    TRC1_FUNCTION();
    if (!sessionRead()) {
        // Set before the read, so a failure is remembered too and later calls return null without
        // opening the file again.
        sessionRead() = true;
        auto s = std::make_unique<Session>();
        std::string error;
        if (readSession(*s, error))
            processSession() = std::move(s);
        else
            TRC1(TRC1_STATE, "%s", error.c_str());
    }
    return processSession().get();
}

void resetSession() {
    sessionRead() = false;
    processSession().reset();
}

// Accepts 1 to 64 lower-case ASCII letters and digits: "abc1" passes, "Abc1" and "a-b" do not.
bool validKeyword(std::string_view keyword) {
    if (keyword.empty() || keyword.size() > 64) return false;
    for (char c : keyword)
        if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'))) return false;
    return true;
}

} // namespace ycx

extern "C" {

// A login whose expiry equals the current second already counts as expired.
int getUserAuthorization(void) {
    const ycx::Session *s = ycx::liveSession();
    return s && s->expires > static_cast<long long>(std::time(nullptr)) ? 1 : 0;
}

// The text belongs to the cached session: the caller must neither free nor change it, nor keep it
// past a reset. Null stands for no login as well as for an empty hub list.
char *getZv_hbxhosts(void) {
    const ycx::Session *s = ycx::liveSession();
    if (!s || s->hubs.empty()) return nullptr;
    return const_cast<char *>(s->hubs.c_str());
}

} // extern "C"
