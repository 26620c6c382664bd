// The configuration tool's helpers.
#include "xc_util.h"

#include "cry.h"
#include "pxj_util.h"
#include "ywn.h"
#include "ywn_files.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

using PXJ::Array;
using PXJ::String;

// Runs the tool's outside work: encrypting and decrypting passwords through the crypto library,
// starting programs, and reading and writing whole files. The agent lookups build on one another:
// the program directory comes from the binary directory, which reads the agent's ini file and
// falls back to the output of envdump. Both the envdump and the grep lookups go through
// runCommand, and both file writers can end in replaceWith. The state kept between calls is this
// path prefix, which is empty until setConfigPath fills it, so that call must come before file
// names are built from it.
String XcUtil::configPath;

namespace {

// The joined text serves the traces alone. The programs get the argument array itself, so a blank
// inside an argument does not split it.
std::string joined(const Array<String> &argv) {
    std::string text;
    for (unsigned i = 0; i < argv.getSize(); ++i) {
        if (i) text += ' ';
        text += argv[i].c_str();
    }
    return text;
}

// A basic regular expression that matches the text itself.
std::string bracketLiteral(const std::string &text) {
    // For example "A.B" becomes "A\.B", so the dot no longer matches any character. "+" and "?"
    // are left alone because they are ordinary characters in a basic expression, and GNU grep
    // gives them a special meaning when a backslash precedes them.
    std::string out;
    for (char c : text) {
        if (strchr(".[]\\*^$", c)) out += '\\';
        out += c;
    }
    return out;
}

// The fixed places are tried first, so a grep found elsewhere through PATH does not take
// precedence; the bare name is the last resort.
String systemGrep() {
    for (const char *p : {"/usr/bin/grep", "/bin/grep"})
        if (access(p, X_OK) == 0) return String(p);
    return String("grep");
}

} // namespace

int XcUtil::encryptPassword(String plain, String &out) {
    TRC1_FUNCTION();
    std::string bytes = plain.c_str();
    char *cipher = nullptr;
    int len = 0;
    int rc = CRY_Encrypt(bytes.data(), static_cast<int>(bytes.size()), &cipher, &len, "default", "default");
    // The clear text is wiped from this copy; it is never traced.
    explicit_bzero(bytes.data(), bytes.size());
    if (rc != 0) {
        TRC1(TRC1_ERROR, "ERROR - CRY_Encrypt returned [%d]", rc);
        return kEncryptFailed;
    }
    // The length comes from the library, so the result does not depend on a terminating NUL. On
    // the failure path above, out is left untouched.
    out = String(cipher, len);
    CRY_Free(cipher);
    return 0;
}

int XcUtil::decryptPassword(String cipher, String &out) {
    TRC1_FUNCTION();
    std::string bytes = cipher.c_str();
    char *plain = nullptr;
    int len = 0;
    int rc = CRY_Decrypt(bytes.data(), static_cast<int>(bytes.size()), &plain, &len);
    if (rc != 0) {
        TRC1(TRC1_ERROR, "ERROR - CRY_Decrypt returned [%d]", rc);
        return kDecryptFailed;
    }
    // The text ends at the first NUL within the returned length: with len 16 and a NUL at index 3,
    // three characters are kept. The bound stops the search when there is no NUL.
    size_t n = strnlen(plain, static_cast<size_t>(len));
    out = String(plain, static_cast<int>(n));
    // The whole buffer is wiped, not just the n characters used, and this must happen before the
    // free. explicit_bzero is used because a compiler may drop a plain memset on memory about to
    // be released.
    explicit_bzero(plain, static_cast<size_t>(len));
    CRY_Free(plain);
    return 0;
}

bool XcUtil::getDirectoryFromPath(String path, String &out) {
    TRC1_FUNCTION();
    int slash = path.rfind(u'/');
    // "/a/b" gives "/a", without a trailing separator. A name without a separator and a file
    // directly under the root, such as "/b", are both refused.
    if (slash <= 0) {
        TRC1(TRC1_ERROR, "Directory [%s] cannot be parsed, no dir separator", path.c_str());
        return false;
    }
    out = path.substr(0, slash);
    return true;
}

// False can also mean that the directory was worked out but does not exist; out then holds that
// path.
bool XcUtil::getProgramDir(const char *productCode, String &out) {
    TRC1_FUNCTION();
    if (!getAgentBinDir(String(productCode), out)) {
        TRC1(TRC1_ERROR, "the agent binary directory is not found");
        return false;
    }
    return PXJ::Util::pathExists(out);
}

bool XcUtil::getAgentBinDir(String productCode, String &out) {
    TRC1_FUNCTION();
    if (!PXJ::Util::getBrenlowHomeDir(out)) {
        TRC1(TRC1_ERROR, "Could not get path to path to <%s>", out.c_str());
        return false;
    }
    // The home directory is joined without a separator, here and in the other lookups, so it has
    // to end in "/".
    String ini = out + String("config/") + productCode + String(".ini");
    try {
        PXJ::ResourceBundle bundle(ini, '#');
        String dir;
        // A configured value is returned as it stands, whereas the fallback below always ends in
        // "bin/". A missing key and an exception both lead to the fallback.
        if (bundle.getValue(String("COMMANDPATH"), dir)) {
            TRC1(TRC1_DETAIL, "Found agent's bin directory from its ini file");
            out = dir;
            return true;
        }
    } catch (const PXJ::ResourceBundleException &e) {
        TRC1(TRC1_DETAIL, "Error reading iniFile [%s], trying envdump:", e.getErrorMessage().c_str());
    }
    if (!getAgentDir(productCode, out)) return false;
    out.append(String("bin/"));
    return true;
}

bool XcUtil::getAgentDir(String productCode, String &out) {
    TRC1_FUNCTION();
    String home;
    if (!PXJ::Util::getBrenlowHomeDir(home)) {
        TRC1(TRC1_ERROR, "Could not get path to path to <%s>", out.c_str());
        return false;
    }
    // From here on out holds the home directory even if a later step fails, so callers may use it
    // only after a true result.
    out = home;
    Array<String> argv;
    argv.append(home + String("bin/envdump")).append(String("-p")).append(productCode);
    TRC1(TRC1_DETAIL, "Running command [%s]", joined(argv).c_str());
    String stdoutText, stderrText;
    int code = 0;
    bool ran = runCommand(argv, stdoutText, stderrText, &code);
    String selected;
    if (ran) {
        int pos = 0;
        while (pos < stdoutText.length()) {
            int nl = stdoutText.find(u'\n', pos);
            // The line end stays with its line, and a last line without one runs to the end of the
            // text. For "ab\ncd" the pieces are 0 to 3 and 3 to 5, so pos always advances.
            int end = nl < 0 ? stdoutText.length() : nl + 1;
            String line = stdoutText.substr(pos, end - pos);
            if (line.find(String("Product")) >= 0) selected.append(line);
            pos = end;
        }
    }
    if (!ran || selected.isEmpty()) {
        TRC1(TRC1_ERROR, "Unable to determine agent binary dir, with command [envdump -p %s]", productCode.c_str());
        TRC1(TRC1_ERROR, "STDOUT from cmd: %s", selected.c_str());
        TRC1(TRC1_ERROR, "STDERR from cmd: %s", stderrText.c_str());
        return false;
    }
    // The directory name is the text before the first blank of the collected lines: a line "x1
    // Product" yields home, then "x1/", then the product code and "/".
    int blank = selected.find(u' ');
    if (blank < 0) {
        TRC1(TRC1_ERROR, "Error parsing string for product arch: %s", selected.c_str());
        return false;
    }
    out = home + selected.substr(0, blank) + String("/") + productCode + String("/");
    return true;
}

bool XcUtil::runCommand(const Array<String> &argv, String &out, String &err, int *exitCode) {
    int code = -1;
    // The result tells whether the program ran, not whether it succeeded; a caller that cares must
    // check the exit code too.
    bool ran = PXJ::Util::runCommand(argv, String(""), out, err, code, false);
    if (exitCode) *exitCode = code;
    return ran;
}

// Both write the file whole or not at all (a kill or a full disk leaves the old file or the
// new one): the stream and the encrypted password are replaced in one step.
namespace {
int replaceWith(const std::string &p, const String &text, mode_t mode, bool keepMode) {
    TRC1_FUNCTION();
    const std::string bytes = text.c_str();
    if (const int err = ywn::replaceFile(p, bytes, mode, keepMode)) {
        TRC1(TRC1_ERROR, "Failed to write file %s: %s; it is as it was", p.c_str(), strerror(err));
        return XcUtil::kWriteFailed;
    }
    return 0;
}
} // namespace

int XcUtil::writeToFile(String path, String text) {
    TRC1_FUNCTION();
    std::string p = path.c_str();
    // A regular file (or none) is replaced whole: a file replaced keeps its mode, a new one gets
    // the umask's.  Anything else the caller named (a link, a FIFO, a device) is written into.
    struct stat st;
    // lstat looks at the link itself, so a link goes to the fopen below, which follows it. A
    // missing file also takes the replacing path.
    if (lstat(p.c_str(), &st) != 0 || S_ISREG(st.st_mode)) return replaceWith(p, text, 0666, true);
    FILE *f = fopen(p.c_str(), "wb");
    if (!f) {
        TRC1(TRC1_ERROR, "Failed to open file %s using mode \"%s\", check permissions", p.c_str(), "wb");
        return kWriteFailed;
    }
    const std::string bytes = text.c_str();
    const bool written = fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size();
    // fclose comes first in the test so that the file is closed even after a short write; it also
    // reports errors from flushing buffered bytes.
    if (fclose(f) != 0 || !written) {
        TRC1(TRC1_ERROR, "Error writing to file %s, error code: %s", p.c_str(), strerror(errno));
        return kWriteFailed;
    }
    return 0;
}

int XcUtil::writeToFileOwnerOnly(String path, String text) {
    TRC1_FUNCTION();
    std::string p = path.c_str();
    // Only a regular file is replaced: a link or a planted FIFO at the path is refused.
    struct stat st;
    if (lstat(p.c_str(), &st) == 0 && !S_ISREG(st.st_mode)) {
        TRC1(TRC1_ERROR, "Failed to write file %s: it is no regular file", p.c_str());
        return kWriteFailed;
    }
    // Passing false for keepMode gives an existing file 0600 too, instead of its former, perhaps
    // wider, mode.
    return replaceWith(p, text, 0600, false);
}

int XcUtil::readRspFile(const char *path, char **buffer, size_t *length) {
    TRC1_FUNCTION();
    if (buffer) *buffer = nullptr;
    if (length) *length = 0;
    if (!path || !buffer) {
        errno = EINVAL;
        return EINVAL;
    }
    FILE *f = fopen(path, "rb");
    if (!f) return errno;
    long size = -1;
    if (fseek(f, 0, SEEK_END) == 0) size = ftell(f);
    if (size < 1) {
        fclose(f);
        return 0;
    }
    rewind(f);
    char *buf = static_cast<char *>(malloc(static_cast<size_t>(size) + 1));
    if (!buf) {
        // The error number is saved first, since tracing and closing may change errno.
        int e = errno;
        TRC1(TRC1_ERROR, "Unable to read file: %s", path);
        fclose(f);
        return e;
    }
    size_t n = fread(buf, 1, static_cast<size_t>(size), f);
    // The NUL goes after the bytes actually read, which may be fewer than the size; the extra byte
    // allocated above leaves room for it.
    buf[n] = '\0';
    fclose(f);
    *buffer = buf;
    if (length) *length = n;
    return 0;
}

bool XcUtil::getAgentConfigEnv(String productCode, String name, String &out) {
    TRC1_FUNCTION();
    String home;
    if (!PXJ::Util::getBrenlowHomeDir(home)) {
        TRC1(TRC1_ERROR, "Could not get BRENLOWHOME path.");
        return false;
    }
    // Only the lines that set the name: not the name inside another, a comment or a value.
    std::string pattern = "^[[:blank:]]*" + bracketLiteral(name.c_str()) + "[[:blank:]]*=";
    Array<String> argv;
    argv.append(systemGrep())
        .append(String("-e"))
        .append(String(pattern.c_str()))
        .append(String("--"))
        .append(home + String("config/") + productCode + String(".config"));
    std::string command = joined(argv);
    TRC1(TRC1_DETAIL, "Running command [%s]", command.c_str());
    String stdoutText, stderrText;
    int code = -1;
    // grep exits with 1 when no line matches and with 2 on an error, so a name that is not set
    // also gives false.
    if (runCommand(argv, stdoutText, stderrText, &code) && code == 0) {
        out = stdoutText.trim();
        TRC1(TRC1_DETAIL, "Result from command: [%s]", out.c_str());
        return true;
    }
    TRC1(TRC1_ERROR, "Failed to run the command: [%s]", command.c_str());
    TRC1(TRC1_ERROR, "STDOUT from command: [%s]", stdoutText.c_str());
    TRC1(TRC1_ERROR, "STDERR from command: [%s]", stderrText.c_str());
    return false;
}

void XcUtil::setConfigPath(String path) {
    int slash = path.rfind(u'/');
    int back = path.rfind(u'\\');
    // The later of the two separators wins: "/a/b.xml" gives "/a/" and "c\d.xml" gives "c/".
    int at = slash > back ? slash : back;
    String dir = at < 0 ? String() : path.substr(0, at);
    // A path without a separator, or whose only one comes first, gives the empty prefix
    // (the current directory).
    if (!dir.isEmpty() && dir.rfind(u'/') != dir.length() - 1) dir.append(u'/');
    configPath = dir;
}
