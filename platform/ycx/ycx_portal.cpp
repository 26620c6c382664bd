// The portal credentials of the Java commands: `qvxctl portal login` stores them in
// QVXCTL_HOME/portal (owner-only, the password encrypted by the crypto service), and the
// plug-ins read them back through getPortrexUserAuthorization and readPortrexSecurityFile.
#include "ycx_internal.h"

#include "cry.h"
#include "ywn.h"

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <utility>

namespace ycx {
namespace {

// Keeps one set of portal credentials in a private text file, a magic line followed by KEY=VALUE
// lines, and hands it back to C callers. portalLogin checks its arguments, takes the password from
// standard input, encrypts it and writes the file. readPortal parses and validates that file for
// both C entry points: one reports whether usable credentials exist, the other also decrypts the
// password and passes out copies. Writer and parser share the format, so a key changed in one must
// be changed in the other.
const char kPortalMagic[] = "QVXCTL_PORTAL 1";
constexpr int kPortalExitUsage = 1;
constexpr int kPortalExitInternal = 8;

// The stored credentials, the password as the crypto service wrote it.
struct Portal {
    // The prefix and the port may be empty; readPortal refuses an empty host or user.
    std::string prefix, host, port, user, password;
    int flag = 0;
};

void wipe(std::string &s) {
    // explicit_bzero is not optimised away as a plain memset before the string's end of life could
    // be; clear() alone would leave the bytes in the buffer.
    if (!s.empty()) explicit_bzero(s.data(), s.size());
    s.clear();
}

bool printable(const std::string &s) {
    // Bytes from 0x80 up pass, so UTF-8 names are accepted. A newline is refused, which matters
    // because it would start a new line in the stored file.
    for (unsigned char c : s)
        if (c < 0x20 || c == 0x7F) return false;
    return true;
}

void portalUsage() {
    std::fputs("usage: qvxctl portal login -s [PREFIX]HOST[:PORT] -u USER [-Z]   (the password on standard input)\n",
               stderr);
}

// "[PREFIX]HOST[:PORT]": a prefix is the text up to and with "://" (a scheme name before it);
// an IPv6 host is bracketed; the port 1 to 65535.
bool parsePortalServer(const std::string &text, Portal &p, std::string &error) {
    std::string rest = text;
    size_t scheme = rest.find("://");
    if (scheme != std::string::npos) {
        // An empty name, as in "://hub", fails here before rest[0] is judged as a letter.
        bool named = scheme > 0 && std::isalpha(static_cast<unsigned char>(rest[0]));
        for (size_t i = 0; named && i < scheme; ++i) {
            unsigned char c = static_cast<unsigned char>(rest[i]);
            named = std::isalnum(c) || c == '+' || c == '-' || c == '.';
        }
        if (!named) {
            error = "the server " + text + " has no scheme name before ://";
            return false;
        }
        p.prefix = rest.substr(0, scheme + 3);
        rest = rest.substr(scheme + 3);
    }
    std::string host = rest, port;
    if (!rest.empty() && rest[0] == '[') {
        size_t close = rest.find(']');
        if (close == std::string::npos || (close + 1 < rest.size() && rest[close + 1] != ':')) {
            error = "the server " + text + " has a malformed IPv6 address";
            return false;
        }
        // For "[::1]:80" close is 4: the host keeps its brackets as "[::1]" and the port starts at
        // index 6.
        host = rest.substr(0, close + 1);
        if (close + 1 < rest.size()) port = rest.substr(close + 2);
        // A colon with nothing after it gets "-" as its port, so the digit check below refuses it;
        // an empty port means that no colon was given.
        if (close + 1 < rest.size() && port.empty()) port = "-";
    } else {
        size_t colon = rest.rfind(':');
        if (colon != std::string::npos) {
            host = rest.substr(0, colon);
            port = rest.substr(colon + 1);
            if (port.empty()) port = "-";
        }
    }
    // An unbracketed address with several colons was split at its last one, so "a:b:c" leaves the
    // host "a:b" and is refused here.
    if (host.empty() || host.find_first_of(" /@?#\\") != std::string::npos || !printable(host) ||
        (host[0] != '[' && host.find(':') != std::string::npos)) {
        error = "the server " + text + " names no usable host";
        return false;
    }
    // The length and digit tests come first, so atoi sees at most five digits and cannot overflow.
    if (!port.empty() && (port.size() > 5 || port.find_first_not_of("0123456789") != std::string::npos ||
                          std::atoi(port.c_str()) < 1 || std::atoi(port.c_str()) > 65535)) {
        error = "the server " + text + " has no port from 1 to 65535";
        return false;
    }
    p.host = host;
    p.port = port;
    return true;
}

// Reads the file; false with the reason (empty when there is none).
bool readPortal(Portal &p, std::string &error) {
    std::string path = portalPath(), text;
    if (!readPrivateFile(path, text, error)) return false;
    // Both must become true: the magic line was seen, and the last FLAG line held exactly 0 or 1.
    bool magic = false, flag = false;
    int fields = 0;
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        // A last line without a newline ends at the end of the text; start then passes the size
        // and the loop stops.
        if (end == std::string::npos) end = text.size();
        std::string line = text.substr(start, end - start);
        start = end + 1;
        if (line == kPortalMagic) {
            magic = true;
            continue;
        }
        // The first '=' splits the line, so a value may hold more of them: "USER=a=b" gives the
        // user "a=b".
        size_t eq = line.find('=');
        if (eq == std::string::npos) continue;
        std::string key = line.substr(0, eq), value = line.substr(eq + 1);
        const std::pair<const char *, std::string *> texts[] = {{"PREFIX", &p.prefix}, {"HOST", &p.host},
                                                               {"PORT", &p.port},     {"USER", &p.user},
                                                               {"PASSWORD", &p.password}};
        for (const auto &[name, field] : texts)
            if (key == name) {
                *field = value;
                ++fields;
            }
        if (key == "FLAG") {
            flag = value == "0" || value == "1";
            p.flag = value == "1" ? 1 : 0;
        }
        explicit_bzero(line.data(), line.size());
    }
    wipe(text);
    // portalLogin writes the five text lines even when the prefix or port is empty, so a file with
    // one of them missing counts four and is refused. The prefix test turns away a password that
    // is not in the crypto service's encrypted form.
    if (!magic || !flag || fields != 5 || p.host.empty() || p.user.empty() ||
        std::strncmp(p.password.c_str(), CRY_ENCRYPTED_PREFIX, std::strlen(CRY_ENCRYPTED_PREFIX)) != 0) {
        wipe(p.password);
        error = path + " holds no portal credentials";
        return false;
    }
    return true;
}

// Returns null when memory runs out instead of throwing through the C interface. The copy belongs
// to the caller and is released with delete[].
char *portalText(const std::string &s) {
    char *t = new (std::nothrow) char[s.size() + 1];
    if (t) std::memcpy(t, s.c_str(), s.size() + 1);
    return t;
}

} // namespace

std::string portalPath() { return homeDir() + "/portal"; }

int portalLogin(int argc, char **argv) {
    TRC1_FUNCTION();
    std::string server, user;
    bool flag = false;
    // argc is tested first, since argv[2] exists only from three arguments on.
    if (argc < 3 || std::strcmp(argv[2], "login") != 0) {
        portalUsage();
        return kPortalExitUsage;
    }
    for (int i = 3; i < argc; ++i) {
        std::string a = argv[i];
        // An option that is last and lacks its value falls through to the usage text. A repeated
        // option keeps its last value.
        if ((a == "-s" || a == "-u") && i + 1 < argc)
            (a == "-s" ? server : user) = argv[++i];
        else if (a == "-Z")
            flag = true;
        else {
            portalUsage();
            return kPortalExitUsage;
        }
    }
    Portal p;
    std::string error;
    if (server.empty() || user.empty()) {
        portalUsage();
        return kPortalExitUsage;
    }
    if (!parsePortalServer(server, p, error)) {
        std::fprintf(stderr, "qvxctl: %s\n", error.c_str());
        return kPortalExitUsage;
    }
    // The user goes into the file as one line, so a control character must be stopped before
    // anything is written.
    if (!printable(user)) {
        std::fputs("qvxctl: the user holds a control character\n", stderr);
        return kPortalExitUsage;
    }
    p.user = user;
    p.flag = flag ? 1 : 0;
    std::string password;
    // The password is asked for after the other arguments have passed, so a mistyped command ends
    // without a prompt.
    if (!readInputLine("Password: ", true, password) || password.empty()) {
        wipe(password);
        std::fputs("qvxctl: no password on standard input\n", stderr);
        return kPortalExitUsage;
    }
    char *cipher = nullptr;
    int length = 0;
    int st = CRY_Encrypt(password.data(), static_cast<int>(password.size()), &cipher, &length, "default", "default");
    // The plain text is cleared before the result is looked at, so the failure path below leaves
    // none in this string either.
    wipe(password);
    if (st != CRY_OK || !cipher) {
        std::fprintf(stderr, "qvxctl: the password cannot be encrypted: %s\n", CRY_LastError());
        return kPortalExitInternal;
    }
    std::string text = std::string(kPortalMagic) + "\nPREFIX=" + p.prefix + "\nHOST=" + p.host + "\nPORT=" + p.port +
                       "\nUSER=" + p.user + "\nPASSWORD=" + std::string(cipher, static_cast<size_t>(length)) +
                       "\nFLAG=" + (flag ? "1" : "0") + "\n";
    CRY_Free(cipher);
    if (!writePrivateFile(portalPath(), text, error)) {
        std::fprintf(stderr, "qvxctl: the portal credentials cannot be kept: %s\n", error.c_str());
        return kPortalExitInternal;
    }
    std::printf("qvxctl: portal credentials of %s for %s%s%s%s stored\n", p.user.c_str(), p.prefix.c_str(),
                p.host.c_str(), p.port.empty() ? "" : ":", p.port.c_str());
    return 0;
}

} // namespace ycx

extern "C" {

// Returns 1 for usable credentials and 0 otherwise. With no stored file readPortal leaves the
// reason empty and the answer is a silent 0. The password is not decrypted here, so a 1 does not
// promise that decryption will work.
int getPortrexUserAuthorization(void) {
    TRC1_FUNCTION();
    ycx::Portal p;
    std::string error;
    bool ok = ycx::readPortal(p, error);
    ycx::wipe(p.password);
    if (!ok && !error.empty()) {
        TRC1(TRC1_ERROR, "%s", error.c_str());
        std::fprintf(stderr, "qvxctl: %s; store them again with qvxctl portal login\n", error.c_str());
    }
    return ok ? 1 : 0;
}

// Returns 0 on success, 2 when no valid credentials can be read and 8 for a null argument, a
// failed decryption or lack of memory. On success the five texts belong to the caller, who
// releases them with delete[].
int readPortrexSecurityFile(char **host, char **port, char **user, char **password, int, char **prefix, int *flag) {
    TRC1_FUNCTION();
    char **outs[] = {host, port, user, password, prefix};
    // The outputs given are cleared before the null check, so a caller finds null pointers and not
    // stale ones after a failure.
    for (char **o : outs)
        if (o) *o = nullptr;
    if (flag) *flag = 0;
    for (char **o : outs)
        if (!o) return 8;
    if (!flag) return 8;
    ycx::Portal p;
    std::string error;
    if (!ycx::readPortal(p, error)) {
        // Here a missing file is an error to report, unlike in getPortrexUserAuthorization, so the
        // empty reason gets a text.
        if (error.empty()) error = "no portal credentials are stored (qvxctl portal login)";
        TRC1(TRC1_ERROR, "%s", error.c_str());
        std::fprintf(stderr, "qvxctl: %s\n", error.c_str());
        return 2;
    }
    char *plain = nullptr;
    int length = 0;
    int st = CRY_Decrypt(p.password.data(), static_cast<int>(p.password.size()), &plain, &length);
    ycx::wipe(p.password);
    if (st != CRY_OK || !plain) {
        TRC1(TRC1_ERROR, "the portal password cannot be decrypted: %s", CRY_LastError());
        std::fprintf(stderr, "qvxctl: the stored portal password cannot be decrypted: %s\n", CRY_LastError());
        return 8;
    }
    std::string clear(plain, static_cast<size_t>(length));
    // The service's buffer is cleared before it is freed; the string copy is cleared once the
    // caller's copy has been made.
    explicit_bzero(plain, static_cast<size_t>(length));
    CRY_Free(plain);
    *host = ycx::portalText(p.host);
    *port = ycx::portalText(p.port);
    *user = ycx::portalText(p.user);
    *password = ycx::portalText(clear);
    *prefix = ycx::portalText(p.prefix);
    ycx::wipe(clear);
    // The caller gets all five texts or none: one failed copy releases the others, and delete[] on
    // a null pointer does nothing.
    if (!*host || !*port || !*user || !*password || !*prefix) {
        for (char **o : outs) {
            delete[] *o;
            *o = nullptr;
        }
        return 8;
    }
    *flag = p.flag;
    return 0;
}

} // extern "C"
