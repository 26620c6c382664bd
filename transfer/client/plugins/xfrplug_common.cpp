// The common functions of the transfer plug-ins: the login check, the final message spec, the
// hub list for the request library and the default output file names.
#include "xfrplug.h"

#include "ywn.h"

#include <sys/random.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

namespace {

// Writes the spec into the host's output buffer, bounded by its size.
void writeSpec(char **buffer, const char *format, ...) __attribute__((format(printf, 2, 3)));
// Cuts a longer text to fit: vsnprintf writes at most YCX_OUTPUT_BUFFER_SIZE bytes, the end
// included, so the host's buffer must be at least that big. A cut is traced but not reported to
// the caller.
void writeSpec(char **buffer, const char *format, ...)
{
    TRC1_FUNCTION();
    if (buffer == nullptr || *buffer == nullptr) return;
    va_list ap;
    va_start(ap, format);
    int n = std::vsnprintf(*buffer, YCX_OUTPUT_BUFFER_SIZE, format, ap);
    va_end(ap);
    // vsnprintf returns the length the whole text would have had, without its end, so a result
    // equal to the buffer size already means that the last character was lost.
    if (n >= YCX_OUTPUT_BUFFER_SIZE) TRC1(TRC1_ERROR, "message spec of %d bytes cut to the output buffer", n);
}

bool listed(int n, const int *list, size_t count)
{
    for (size_t i = 0; i < count; ++i)
        if (list[i] == n) return true;
    return false;
}

// Both ends belong to the range: inRange(n, 10, 14) accepts 10 and 14.
bool inRange(int n, int lo, int hi) { return n >= lo && n <= hi; }

// The parameter with its '@' doubled; "" (kept) when it cannot be built.
struct Doubled {
    char *text = nullptr;
    explicit Doubled(const char *source)
    {
        // A null source is doubled as an empty text, and a failure leaves text null, which c_str()
        // turns into "", so the result can go straight to a %s.
        if (getDoubleAtEscapeString(&text, source ? source : "") != XFRPLUG_OK) text = nullptr;
    }
    ~Doubled() { freeString(&text); }
    const char *c_str() const { return text ? text : ""; }
    // A copy would hold the same text pointer, and the second destructor would free it again.
    Doubled(const Doubled &) = delete;
    Doubled &operator=(const Doubled &) = delete;
};

// Concatenates the parts into a new malloc'd text of exactly the computed length.
int joinParts(char **out, const char *const *parts, size_t count)
{
    // Measures in a first pass and copies in a second; no part may be null. The out pointer is set
    // on success only, so a caller must not read it after another result.
    size_t length = 0;
    for (size_t i = 0; i < count; ++i) length += std::strlen(parts[i]);
    char *text = static_cast<char *>(std::malloc(length + 1));
    if (text == nullptr) return XFRPLUG_NO_MEMORY;
    size_t at = 0;
    for (size_t i = 0; i < count; ++i) {
        size_t n = std::strlen(parts[i]);
        std::memcpy(text + at, parts[i], n);
        at += n;
    }
    text[at] = '\0';
    if (std::strlen(text) != length) {
        std::free(text);
        return XFRPLUG_BAD_LENGTH;
    }
    *out = text;
    return XFRPLUG_OK;
}

} // namespace

extern "C" {

// A non-zero answer of getUserAuthorization() means a login, the reverse of this function's own 0
// for success. The error code is written on failure only, with 1, which constructErrorMsg turns
// into "001E@S".
int checkUserLogin(int *errCode)
{
    TRC1_FUNCTION();
    if (getUserAuthorization() != 0) return 0;
    TRC1(TRC1_ERROR, "no valid hub login");
    *errCode = 1;
    return XFRPLUG_RC_LOGIN;
}

// The environment's ZV_HBXLIST wins over getZv_hbxhosts(), and the chosen list is stored back
// under that name even when it came from there. A failure sets the error code to 99; success
// leaves it untouched.
int initXFR(int *errCode)
{
    TRC1_FUNCTION();
    const char *list = SVC1_GetEnv("ZV_HBXLIST", nullptr);
    if (list == nullptr) list = getZv_hbxhosts();
    if (list == nullptr) {
        TRC1(TRC1_ERROR, "no hub list");
        *errCode = 99;
        return XFRPLUG_RC_INTERNAL;
    }
    // The list may be the environment's own text, which the store replaces.
    char *copy = strdup(list);
    if (copy == nullptr) {
        *errCode = 99;
        return XFRPLUG_RC_INTERNAL;
    }
    // The 10 is the length of the name "ZV_HBXLIST" and must change with it.
    int stored = SVC1_SetEnv("ZV_HBXLIST", 10, copy, static_cast<int>(std::strlen(copy)));
    TRC1(TRC1_DETAIL, "ZV_HBXLIST <%s> stored: %d", copy, stored);
    std::free(copy);
    // Exactly 1 counts as stored. The copy is already freed here, so both ways out leave nothing
    // allocated.
    if (stored != 1) {
        *errCode = 99;
        return XFRPLUG_RC_INTERNAL;
    }
    return 0;
}

// A spec is the three-digit number, a severity letter, "@S" and, where there are inserts, their
// count and the inserts set off by '@'. An '@' within a path is therefore doubled: errCode 105
// with the target "/a@b" gives "105E@S@1@/a@@b@".
void constructErrorMsg(int errCode, char **buffer, const char *msn, unsigned int *commandStatus,
                       const char *resolvedSource, const char *resolvedTarget)
{
    TRC1_FUNCTION();
    static const int plain[] = {1, 38, 99, 100, 103, 104, 128, 203, 400, 401};
    char *escaped = nullptr;
    if (msn != nullptr) {
        // Leaves room for a name with each character doubled, plus ten bytes: a name of 8
        // characters gets 26.
        size_t size = 2 * std::strlen(msn) + 10;
        escaped = new char[size]();
        // A failed escape empties the text, so messages 101 and 102 still appear, with an empty
        // insert instead of a half-built name.
        if (escapeStringForMSN(msn, &escaped) != 0) escaped[0] = '\0';
    }
    int n = errCode;
    // The pointer decides, not the status: a command status of 0 still gives "000I@S@1@0@", while
    // a null commandStatus gives "000I@S". This test must stand before the plain n == 0.
    if (n == 0 && commandStatus != nullptr)
        writeSpec(buffer, "%03dI@S@1@%lu@", n, static_cast<unsigned long>(*commandStatus & 0xFFFFFFFFu));
    else if (n == 0)
        writeSpec(buffer, "%03dI@S", n);
    else if (listed(n, plain, sizeof plain / sizeof plain[0]) || inRange(n, 10, 14) || inRange(n, 18, 24) ||
             inRange(n, 106, 112) || inRange(n, 119, 125) || inRange(n, 232, 235))
        writeSpec(buffer, "%03dE@S", n);
    else if (n == 101 || n == 102)
        writeSpec(buffer, "%03dE@S@1@%s@", n, escaped ? escaped : "");
    else if (n == 105 || n == 202)
        writeSpec(buffer, "%03dE@S@1@%s@", n, Doubled(resolvedTarget).c_str());
    else if (n == 201 || n == 207)
        writeSpec(buffer, "%03dE@S@1@%s@", n, Doubled(resolvedSource).c_str());
    else {
        // A number that no branch above takes becomes "099E@S"; the number itself is kept in the
        // trace.
        TRC1(TRC1_ERROR, "message %d of no spec: shown as 99", n);
        writeSpec(buffer, "%03dE@S", 99);
    }
    delete[] escaped;
    TRC1(TRC1_DETAIL, "spec <%s>", buffer && *buffer ? *buffer : "");
}

// Works like constructErrorMsg but doubles the '@' in msn too, instead of calling
// escapeStringForMSN, and knows a warning letter for 245 and 246. The order of the inserts depends
// on the message: 232 names the property and then msn, 243 the value and then the property.
void constructTraceErrorMsg(int requestType, int errCode, char **buffer, const char *msn, const char *varName,
                            const char *value)
{
    TRC1_FUNCTION();
    static const int plain[] = {1, 10, 15, 38, 40, 41, 45, 46, 99, 100, 103, 106, 111, 112, 128, 233};
    static const int withMsn[] = {49, 101, 102, 241, 242, 244, 251, 252};
    // Built once for the whole chain of branches; the destructors free the three texts on return,
    // after the spec has been written.
    Doubled name(msn), property(varName), text(value);
    int n = errCode;
    // A success of request type 6 carries the value read: property "YDX_DEBUG", msn "HUB1" and
    // value "1" give "000I@S@3@YDX_DEBUG@HUB1@1". Specs of two or three inserts end without the
    // '@' that closes a single insert.
    if (n == 0 && requestType == 6)
        writeSpec(buffer, "%03dI@S@3@%s@%s@%s", n, property.c_str(), name.c_str(), text.c_str());
    else if (n == 0)
        writeSpec(buffer, "%03dI@S", n);
    else if (listed(n, plain, sizeof plain / sizeof plain[0]) || inRange(n, 123, 125))
        writeSpec(buffer, "%03dE@S", n);
    else if (n >= 42 && n <= 44)
        // A property not read yet stands as a blank.
        writeSpec(buffer, "%03dE@S@1@%s@", n, varName && *varName ? property.c_str() : " ");
    else if (listed(n, withMsn, sizeof withMsn / sizeof withMsn[0]))
        writeSpec(buffer, "%03dE@S@1@%s@", n, name.c_str());
    else if (n == 232)
        writeSpec(buffer, "%03dE@S@2@%s@%s", n, property.c_str(), name.c_str());
    else if (n == 243)
        writeSpec(buffer, "%03dE@S@2@%s@%s", n, text.c_str(), property.c_str());
    else if (n == 245 || n == 246)
        writeSpec(buffer, "%03dW@S", n);
    else {
        TRC1(TRC1_ERROR, "message %d of no spec: shown as 99", n);
        writeSpec(buffer, "%03dE@S", 99);
    }
    TRC1(TRC1_DETAIL, "spec <%s>", buffer && *buffer ? *buffer : "");
}

int isACharToFilter(char c)
{
    // Plain ASCII ranges, so the locale has no say. A dot, slash, blank or '@' is filtered, and so
    // is each byte of a multi-byte UTF-8 character.
    bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
    return keep ? 0 : 1;
}

// Makes a text fit for a file name: "A.B/C" becomes "A_B_C". Different texts can give the same
// result, as "A.B" and "A/B" do.
int getFilteredString(char **out, const char *text)
{
    if (out == nullptr || text == nullptr) return XFRPLUG_NO_INPUT;
    // Caps the part at 63 characters; a longer text is cut silently.
    size_t n = strnlen(text, 63);
    char *copy = static_cast<char *>(std::malloc(n + 1));
    if (copy == nullptr) return XFRPLUG_NO_MEMORY;
    for (size_t i = 0; i < n; ++i) copy[i] = isACharToFilter(text[i]) ? '_' : text[i];
    copy[n] = '\0';
    *out = copy;
    return XFRPLUG_OK;
}

int getLiteralTimestamp(char **out)
{
    if (out == nullptr) return XFRPLUG_NO_INPUT;
    time_t now = std::time(nullptr);
    if (now == static_cast<time_t>(-1)) return XFRPLUG_NO_INPUT;
    struct tm tm {};
    // Fourteen digits of local time, year to second, and the end. A year of five digits would not
    // fit: strftime then returns 0 and the test below reports a failure.
    char *text = static_cast<char *>(std::malloc(15));
    if (text == nullptr) return XFRPLUG_NO_MEMORY;
    if (localtime_r(&now, &tm) == nullptr || std::strftime(text, 15, "%Y%m%d%H%M%S", &tm) != 14) {
        std::free(text);
        return XFRPLUG_PART_FAILED;
    }
    *out = text;
    return XFRPLUG_OK;
}

// The digits come from the kernel's random source, so that two names of one second differ.
int getRNDChar(char **out, int n)
{
    if (out == nullptr || n < 0) return XFRPLUG_NO_INPUT;
    char *text = static_cast<char *>(std::malloc(static_cast<size_t>(n) + 1));
    if (text == nullptr) return XFRPLUG_NO_MEMORY;
    int made = 0;
    // Each round draws 64 bytes and drops what it does not need, so a second round is needed only
    // when n is larger or too many bytes were rejected. The digits run from 0 to 8, being
    // remainders of 9.
    while (made < n) {
        unsigned char bytes[64];
        ssize_t got = getrandom(bytes, sizeof bytes, 0);
        if (got < 0 && errno == EINTR) continue;
        // Zero bytes count as a failure as well, so the loop cannot spin without progress.
        if (got <= 0) {
            std::free(text);
            return XFRPLUG_PART_FAILED;
        }
        // 252 = 28 x 9: bytes above it would favour the low digits.
        for (ssize_t i = 0; i < got && made < n; ++i)
            if (bytes[i] < 252) text[made++] = static_cast<char>('0' + bytes[i] % 9);
    }
    text[n] = '\0';
    *out = text;
    return XFRPLUG_OK;
}

// Pads the number with zeros to the width of count, so that names of one series sort in order: 7
// of 120 gives "007". The width is a minimum, so 130 of 99 stays "130".
int getFormattedNumberString(char **out, int number, int count)
{
    if (out == nullptr) return XFRPLUG_NO_INPUT;
    int width = std::snprintf(nullptr, 0, "%d", count);
    int length = std::snprintf(nullptr, 0, "%0*d", width, number);
    if (width < 0 || length < 0) return XFRPLUG_PART_FAILED;
    char *text = static_cast<char *>(std::malloc(static_cast<size_t>(length) + 1));
    if (text == nullptr) return XFRPLUG_NO_MEMORY;
    std::snprintf(text, static_cast<size_t>(length) + 1, "%0*d", width, number);
    *out = text;
    return XFRPLUG_OK;
}

int getDoubleAtEscapeString(char **out, const char *text)
{
    if (out == nullptr || text == nullptr) return XFRPLUG_NO_INPUT;
    // One extra byte per '@': "a@b" has length 3 and one '@', so 5 bytes hold "a@@b" and its end.
    size_t length = std::strlen(text), ats = 0;
    for (const char *p = text; *p; ++p) ats += *p == '@';
    char *copy = static_cast<char *>(std::malloc(length + ats + 1));
    if (copy == nullptr) return XFRPLUG_NO_MEMORY;
    size_t at = 0, copied = 0;
    for (const char *p = text; *p; ++p, ++copied) {
        copy[at++] = *p;
        if (*p == '@') copy[at++] = '@';
    }
    copy[at] = '\0';
    // Holds the second pass against the counts of the first; a mismatch frees the copy and fails.
    if (copied != length || at != length + ats) {
        std::free(copy);
        return XFRPLUG_PART_FAILED;
    }
    *out = copy;
    return XFRPLUG_OK;
}

// Releases the malloc'd texts the functions here hand out. The pointer is nulled, so a repeated
// call does nothing; a text from new[] must not come here.
void freeString(char **text)
{
    if (text == nullptr || *text == nullptr) return;
    std::free(*text);
    *text = nullptr;
}

// With dir "/out", separator "/", msn "HUB.A" and command "ls -l" the name is
// "/out/QVXCTL_EXC_HUB_A_ls_-l_", then the time stamp, "_", eight digits and ".log". Only msn and
// command are filtered; dir and separator go in as given.
int getDefaultOutputFilename(char **out, const char *dir, const char *separator, const char *msn,
                             const char *command)
{
    TRC1_FUNCTION();
    if (out == nullptr || dir == nullptr || separator == nullptr || msn == nullptr || command == nullptr)
        return XFRPLUG_NO_INPUT;
    char *stamp = nullptr, *digits = nullptr, *name = nullptr, *cmd = nullptr;
    int rc = XFRPLUG_OK;
    // The first failure skips the remaining calls. Their texts are still null, which freeString
    // accepts, so one clean-up below serves both outcomes.
    if (getLiteralTimestamp(&stamp) != 0 || getRNDChar(&digits, 8) != 0 || getFilteredString(&name, msn) != 0 ||
        getFilteredString(&cmd, command) != 0) {
        rc = XFRPLUG_PART_FAILED;
    } else {
        const char *parts[] = {dir, separator, "QVXCTL_EXC_", name, "_", cmd, "_", stamp, "_", digits, ".log"};
        rc = joinParts(out, parts, sizeof parts / sizeof parts[0]);
    }
    freeString(&stamp);
    freeString(&digits);
    freeString(&name);
    freeString(&cmd);
    if (rc == XFRPLUG_OK) TRC1(TRC1_DETAIL, "default output file <%s>", *out);
    return rc;
}

// Gives a bare name without path or extension; the random digits keep two names of the same second
// apart.
int getDefaultOutputDirName(char **out, const char *text)
{
    if (out == nullptr || text == nullptr) return XFRPLUG_NO_INPUT;
    char *stamp = nullptr, *digits = nullptr, *name = nullptr;
    int rc = XFRPLUG_OK;
    if (getLiteralTimestamp(&stamp) != 0 || getRNDChar(&digits, 8) != 0 || getFilteredString(&name, text) != 0) {
        rc = XFRPLUG_PART_FAILED;
    } else {
        const char *parts[] = {"QVXCTL_CXA_", name, "_", stamp, "_", digits};
        rc = joinParts(out, parts, sizeof parts / sizeof parts[0]);
    }
    freeString(&stamp);
    freeString(&digits);
    freeString(&name);
    return rc;
}

// The second text stands before the first, and the sequence number takes the place of random
// digits: first "F", second "HUB", 3 of 12 gives "QVXCTL_CXA_HUB_F_", the time stamp and "_03".
// Within one second only the number tells such names apart.
int getDefaultOutputFilenameSeqNumber(char **out, const char *first, const char *second, int number, int count)
{
    if (out == nullptr || first == nullptr || second == nullptr) return XFRPLUG_NO_INPUT;
    char *stamp = nullptr, *a = nullptr, *b = nullptr, *num = nullptr;
    int rc = XFRPLUG_OK;
    if (getLiteralTimestamp(&stamp) != 0 || getFilteredString(&a, first) != 0 || getFilteredString(&b, second) != 0 ||
        getFormattedNumberString(&num, number, count) != 0) {
        rc = XFRPLUG_PART_FAILED;
    } else {
        const char *parts[] = {"QVXCTL_CXA_", b, "_", a, "_", stamp, "_", num};
        rc = joinParts(out, parts, sizeof parts / sizeof parts[0]);
    }
    freeString(&stamp);
    freeString(&a);
    freeString(&b);
    freeString(&num);
    return rc;
}

int getDefaultOutputFilenameWithPathAndSeqNumber(char **out, const char *dir, const char *separator,
                                                 const char *first, const char *second, int number, int count)
{
    if (out == nullptr || dir == nullptr || separator == nullptr || first == nullptr || second == nullptr)
        return XFRPLUG_NO_INPUT;
    char *path = nullptr, *name = nullptr;
    int rc = XFRPLUG_OK;
    // Only the directory needs its '@' doubled: in the name the filter has already turned an '@'
    // into '_'. The separator goes in unchanged.
    if (getDoubleAtEscapeString(&path, dir) != 0 ||
        getDefaultOutputFilenameSeqNumber(&name, first, second, number, count) != 0) {
        rc = XFRPLUG_PART_FAILED;
    } else {
        const char *parts[] = {path, separator, name, ".log"};
        rc = joinParts(out, parts, sizeof parts / sizeof parts[0]);
    }
    freeString(&path);
    freeString(&name);
    return rc;
}

} // extern "C"
