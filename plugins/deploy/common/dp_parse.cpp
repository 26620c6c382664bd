// Argument, address and list parsing of the deployment commands.
#include "dp_parse.h"

#include "dp_text.h"
#include "pxj_util.h"
#include "ywn.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

using PXJ::Array;
using PXJ::String;

// Turns command-line arguments, host addresses, list files, delimited texts and version strings
// into the values the deployment commands work with. Both argument readers locate their option
// through findOption and differ in how they compare names and hand back the values. validateHost
// takes off the protocol, then the port, then rejects loopback addresses, and fills its outputs
// only when all of that succeeds. validateHost and parseValues change the text they are given, so
// a caller that needs the original must keep a copy.
const String supportedProtocol[] = {String::fromUTF8("smb"), String::fromUTF8("ssh"), String::fromUTF8("rexec"),
                                    String::fromUTF8("rsh")};
// Must equal the length of supportedProtocol, whose entries must be lower case because
// validateHost lower-cases the protocol before comparing.
const int protocolCount = 4;

namespace {

/* The option's position, or 0; last the index after its values. */
template <class Matches> int findOption(int argc, char **argv, Matches matches, int &last) {
    // Starts at index 2 and stops before the last argument, which could have no value after it.
    // The first match ends the search even when no value follows. With "-h" at 2, "a", "b" and
    // then "-p" at 5, the result is 2 and last is 5.
    for (int i = 2; i <= argc - 2; ++i) {
        if (!argv[i] || !matches(argv[i])) continue;
        last = i + 1;
        while (last < argc && argv[last] && argv[last][0] != '-') ++last;
        return i;
    }
    return 0;
}

/* Leading decimal digits of the text, 0 without any; large values stop above 65535. */
long leadingNumber(const String &text) {
    long value = 0;
    for (int i = 0; i < text.length() && text.charAt(i) >= u'0' && text.charAt(i) <= u'9'; ++i) {
        value = value * 10 + (text.charAt(i) - u'0');
        // Stopping here keeps a long digit string from overflowing; 65536 is already outside the
        // port range.
        if (value > 65536) return 65536;
    }
    return value;
}

} // namespace

int getCmdLineArgs(int argc, char **argv, const char *const *names, int nameCount, char ***values, int *count) {
    *count = 0;
    int last = 0;
    int at = findOption(
        argc, argv,
        [&](const char *arg) {
            for (int n = 0; n < nameCount; ++n)
                if (names[n] && deploy::equalsIgnoringCase(arg, names[n])) return true;
            return false;
        },
        last);
    // Without the option or its values *count is 0 and *values is left unset, so the caller must
    // look at *count first.
    if (at == 0 || last == at + 1) return argc - 1;
    *count = last - at - 1;
    *values = new char *[*count];
    // Only the array is new and is the caller's to delete[]; its entries still point into argv.
    for (int i = 0; i < *count; ++i) (*values)[i] = argv[at + 1 + i];
    return argc - 1;
}

int getCmdLineArgsArray(int argc, char **argv, Array<String> &names, Array<String> &out, int upper) {
    Array<String> upperNames;
    for (unsigned n = 0; n < names.getSize(); ++n) {
        // Upper-cased on a copy, so the caller's names stay as they were.
        String name(names[n]);
        upperNames.append(name.toUpper());
    }
    int last = 0;
    int at = findOption(
        argc, argv,
        [&](const char *arg) {
            String a(arg);
            a.toUpper();
            for (unsigned n = 0; n < upperNames.getSize(); ++n)
                if (a == upperNames[n]) return true;
            return false;
        },
        last);
    for (int i = at + 1; at != 0 && i < last; ++i) {
        String value(argv[i]);
        if (upper == 1) value.toUpper();
        // Values are added to what out already holds; it is not cleared.
        out.append(value);
    }
    return argc - 1;
}

int validateHost(String &address, int *errorKind, String &protocolOut, String &hostOut, String &portOut) {
    TRC1_FUNCTION();
    if (errorKind) *errorKind = 0;
    String protocol;
    int sep = address.find(String("://"));
    if (sep > 0) {
        protocol = address.substr(0, sep);
        protocol.trim().toLower();
        String rest = address.substr(sep + 3);
        address = rest.trim();
        bool known = false;
        for (int i = 0; i < protocolCount; ++i) known = known || protocol == supportedProtocol[i];
        if (!known) {
            TRC1(TRC1_ERROR, "unsupported protocol [%s]", protocol.toUTF8().c_str());
            if (errorKind) *errorKind = 1;
            return 6;
        }
    }

    // The loopback forms are looked for in the whole address, port included, so that "::1"
    // is found also where its last ':' reads as a port's ("fe80::1").
    const String whole(address);
    String port;
    if (address.find(u'(') < 0) {
        // Without a parenthesis the last ':' starts the port: "host:2222" gives "host" and "2222".
        int colon = address.rfind(u':');
        if (colon > 0) {
            port = address.substr(colon + 1);
            port.trim();
            address = address.substr(0, colon);
        }
    } else {
        // With a parenthesis the port follows the last "):", so colons inside the parentheses stay
        // in the address: "(fe80::2):22" gives "(fe80::2)" and "22".
        int pair = -1;
        for (int p = address.find(String("):")); p >= 0; p = address.find(String("):"), p + 1)) pair = p;
        if (pair >= 0) {
            port = address.substr(pair + 2);
            port.trim();
            address = address.substr(0, pair + 1);
        }
    }
    // A missing port is accepted and portOut becomes empty; a given one must start with a number
    // from 1 to 65535.
    if (!port.isEmpty()) {
        long value = leadingNumber(port);
        if (value < 1 || value > 65535) {
            TRC1(TRC1_ERROR, "invalid port [%s]", port.toUTF8().c_str());
            if (errorKind) *errorKind = 3;
            return 6;
        }
    }

    // Comes after the port is cut off, because "localhost" is compared as a whole: "localhost:22"
    // would not match otherwise.
    if (address == String("localhost") || address.startsWith(String("127.")) ||
        whole.find(String("0:0:0:0:0:0:0:1")) >= 0 || whole.find(String("::1")) >= 0) {
        TRC1(TRC1_ERROR, "the local host [%s] is not a remote host", address.toUTF8().c_str());
        if (errorKind) *errorKind = 2;
        return 6;
    }
    protocolOut = protocol;
    hostOut = address;
    portOut = port;
    return 0;
}

int loadFileContent(String &path, Array<String> &out, int *count) {
    TRC1_FUNCTION();
    if (PXJ::Util::fso_test(path) == 2) {
        TRC1(TRC1_ERROR, "file [%s] does not exist", path.toUTF8().c_str());
        return 9;
    }
    // O_NONBLOCK keeps the open from waiting on a pipe without a writer. Anything that is neither
    // a folder nor a regular file is then not read and counts as empty.
    int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    struct stat st;
    if (fd < 0 || fstat(fd, &st) != 0 || S_ISDIR(st.st_mode)) {
        TRC1(TRC1_ERROR, "cannot open file [%s]: %s", path.toUTF8().c_str(), fd < 0 ? strerror(errno) : "a folder");
        if (fd >= 0) close(fd);
        return 9;
    }
    std::string text;
    if (S_ISREG(st.st_mode) && st.st_size > 0) {
        char buf[8192];
        for (;;) {
            ssize_t n = read(fd, buf, sizeof buf);
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) {
                TRC1(TRC1_ERROR, "cannot read file [%s]: %s", path.toUTF8().c_str(), strerror(errno));
                close(fd);
                return 9;
            }
            if (n == 0) break;
            text.append(buf, static_cast<size_t>(n));
        }
    }
    close(fd);
    // Cleared only after the whole file has been read, so a result of 9 leaves out unchanged.
    out.clear();
    int stored = 0;
    size_t pos = 0;
    while (pos < text.size()) {
        size_t end = text.find('\n', pos);
        // A last line without a line feed still counts; pos then lies past the end and the loop
        // stops.
        if (end == std::string::npos) end = text.size();
        String line = String::fromUTF8(text.substr(pos, end - pos));
        pos = end + 1;
        if (line.trim().isEmpty()) continue;
        out.append(line);
        ++stored;
    }
    if (count) *count = stored;
    return 0;
}

int parseValues(String &text, String &delimiter, Array<String> &out, int *count) {
    out.clear();
    int n = 0;
    text.trim();
    for (;;) {
        // An empty delimiter splits nothing, so the whole text becomes one value.
        int at = delimiter.isEmpty() ? -1 : text.find(delimiter);
        if (at < 0) {
            out.append(text);
            ++n;
            break;
        }
        out.append(text.substr(0, at));
        ++n;
        int after = at + delimiter.length();
        // A trailing delimiter leaves an empty rest, which becomes a last empty value: "a," gives
        // "a" and "", and an empty text gives one empty value. Blanks after a delimiter are
        // trimmed, those before it are kept.
        String rest = after < text.length() ? text.substr(after) : String();
        text = rest.trim();
    }
    text = String();
    if (count) *count = n;
    return 0;
}

std::string normalizeVersion(const std::string &v) {
    TRC1_FUNCTION();
    if (v.size() >= 9 && v[2] == '.' && v[5] == '.' && v[8] == '.') {
        std::string out = v.substr(0, 2) + v.substr(3, 2) + v.substr(6, 2);
        if (v.size() == 11) out += "0" + v.substr(9, 2);
        else if (v.size() == 12) out += v.substr(9, 3);
        return out;
    }
    if (v.size() == 9) return v;
    // "06300700" becomes "063007000"; nine characters without the dots are returned as they are,
    // unchecked.
    if (v.size() == 8) return v.substr(0, 6) + "0" + v.substr(6, 2);
    TRC1(TRC1_ERROR,
         "VERSION string must be in the format 'VVRRMMLL', 'VVRRMMLLL', 'VV.RR.MM.LL', or 'VV.RR.MM.LLL'. User entered [%s]",
         v.c_str());
    // An unknown format is traced and returned cut to 12 characters; the caller gets no error
    // status.
    return v.substr(0, 12);
}
