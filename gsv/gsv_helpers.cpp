// General helpers of libgsv: messages, environment, case, code pages, time stamps, numbers.
#include "gsv_helpers.h"

#include "loc2.h"
#include "ywn.h"

#include <cctype>
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <charconv>
#include <cstring>
#include <ctime>

// Small independent services for the rest of the library: message output, environment lookup, case
// folding and comparison, ASCII and EBCDIC conversion, time stamps, integer text and trimming. The
// two message functions look up a template by code and share GSV_outputStatusMessage, which fills
// in the parameters and traces the line. The case functions come in two families, one following
// the C locale and one limited to the letters a to z. The shared state is the default code page
// and language, which GSV_Set_DefaultCodepage takes from the thread's locale, and one display
// buffer for integers.
std::atomic<uint32_t> GSV_Default_Codepage{37};
// Both defaults hold until GSV_Set_DefaultCodepage finds a locale. Each is atomic by itself; they
// are not updated together as a pair.
std::atomic<uint32_t> GSV_Default_LangID{1};

// Stands in for a null message parameter.
const char Unknown[] = "?";

namespace {
// Used by GSV_PrintI64 when the caller passes no buffer.
char GSV_DEFAULT_I64_DISPBUFF[80];
const char lowerASCII[] = "abcdefghijklmnopqrstuvwxyz";
} // namespace

// Indexed by the numeric value of XML_Validation_Msg, so the order must follow that enumeration. A
// null entry produces no output. The digit after "&" is for the reader only: entry 16 has "&1"
// twice, and its two places get the first and the second parameter.
const char *const msgXML[30] = {
    nullptr,
    "XML &1 detected",
    "XML begin tag &1 unrecognized",
    "XML end tag &1 unrecognized",
    "XML data translation error &1 Data copied without translation",
    "Unable to open XML definition file: &1, reason: &2",
    "Storage unavailable for XML tag &1 name &2. specification undefined",
    "&1 unrecognized or misspelled XML element, input specification bypassed",
    "&1 unrecognized or misspelled XML element parameter ignored",
    nullptr,
    "Access Authorization Group Profile definition bypassed. Input cateogry component &1 undefined",
    "Access Authorization Group Profile User ID &1 rejected. No assignment specified",
    "Access Authorization Group Profile User definition rejected. Assignment &1 without ID specification",
    "Access Authorization Group Profile <AAUSER> rejected. No user ID and assignment specification found",
    "Access Authorization Group Profile duplicate user &1 assignment &2 definition rejected",
    "Access Authorization Group Profile user &1 assignment &2 definition failed - internal error",
    "Access Authorization Group Profile user &1 definition rejected. Unknown assignment &1 group",
    "Access Authorization Group Profile INCLUDE without group specification rejected",
    "Access Authorization Group Profile out-of-order INCLUDE group &1 rejected",
    "Access Authprization Group Profile INCLUDE rejected. Group &1 undefined",
    "Access Authorization Group Profile INCLUDE group &1 reject. Processing sequence error",
    nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
};

// Indexed by the value of AAGP_Status_Msg, with the same "&" marks and the same meaning of null as
// in msgXML.
const char *const AAGPstatusOp[20] = {
    "Access Authorization Group Profile facility initialization successful.",
    "Access Authorization Group Profile facility initialization failed.",
    "Access Authorization Group Profile facility ended",
    "User &1 access to service &2[&3] allowed",
    "User &1 access to service &2[&3] denied",
    nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
    nullptr, nullptr, nullptr, nullptr, nullptr,
};

// The second half is all zero, so input bytes from 0x80 up become 0x00. With 256 entries any
// unsigned char is a valid index.
const unsigned char AGF_ascii_to_ebcdic[256] = {
    0x00, 0x01, 0x02, 0x03, 0x37, 0x2D, 0x2E, 0x2F, 0x16, 0x05, 0x25, 0x0B, 0x0C, 0x0D, 0x0E, 0x0F,
    0x10, 0x11, 0x12, 0x13, 0x3C, 0x3D, 0x32, 0x26, 0x18, 0x19, 0x3F, 0x27, 0x1C, 0x1D, 0x1E, 0x1F,
    0x40, 0x5A, 0x7F, 0x7B, 0x5B, 0x6C, 0x50, 0x7D, 0x4D, 0x5D, 0x5C, 0x4E, 0x6B, 0x60, 0x4B, 0x61,
    0xF0, 0xF1, 0xF2, 0xF3, 0xF4, 0xF5, 0xF6, 0xF7, 0xF8, 0xF9, 0x7A, 0x5E, 0x4C, 0x7E, 0x6E, 0x6F,
    0x7C, 0xC1, 0xC2, 0xC3, 0xC4, 0xC5, 0xC6, 0xC7, 0xC8, 0xC9, 0xD1, 0xD2, 0xD3, 0xD4, 0xD5, 0xD6,
    0xD7, 0xD8, 0xD9, 0xE2, 0xE3, 0xE4, 0xE5, 0xE6, 0xE7, 0xE8, 0xE9, 0xAD, 0xE0, 0xBD, 0x5F, 0x6D,
    0x79, 0x81, 0x82, 0x83, 0x84, 0x85, 0x86, 0x87, 0x88, 0x89, 0x91, 0x92, 0x93, 0x94, 0x95, 0x96,
    0x97, 0x98, 0x99, 0xA2, 0xA3, 0xA4, 0xA5, 0xA6, 0xA7, 0xA8, 0xA9, 0xC0, 0x4F, 0xD0, 0xA1, 0x07,
    0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
    0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
    0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
    0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
    0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
    0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
    0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
    0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
};

// Many entries are 0x3F, the ASCII question mark, so the bytes at those positions come out as "?".
const unsigned char GSV_ebcdic_to_ascii[256] = {
    0x00, 0x01, 0x02, 0x03, 0x3F, 0x09, 0x3F, 0x10, 0x3F, 0x3F, 0x3F, 0x0B, 0x0C, 0x0D, 0x0E, 0x0F,
    0x10, 0x11, 0x12, 0x13, 0x3F, 0x0D, 0x08, 0x3F, 0x18, 0x19, 0x3F, 0x3F, 0x3F, 0x3F, 0x3F, 0x3F,
    0x3F, 0x3F, 0x1C, 0x3F, 0x3F, 0x3F, 0x17, 0x1B, 0x3F, 0x3F, 0x3F, 0x3F, 0x3F, 0x05, 0x06, 0x07,
    0x00, 0x00, 0x16, 0x00, 0x3F, 0x1E, 0x3F, 0x04, 0x3F, 0x3F, 0x3F, 0x3F, 0x14, 0x15, 0x00, 0x1A,
    0x20, 0x3F, 0x3F, 0x3F, 0x3F, 0x3F, 0x3F, 0x3F, 0x3F, 0x3F, 0x3F, 0x2E, 0x3C, 0x28, 0x2B, 0x7C,
    0x26, 0x3F, 0x3F, 0x3F, 0x3F, 0x3F, 0x3F, 0x3F, 0x3F, 0x3F, 0x21, 0x24, 0x2A, 0x29, 0x3B, 0x5E,
    0x2D, 0x2F, 0x3F, 0x3F, 0x3F, 0x3F, 0x3F, 0x3F, 0x3F, 0x3F, 0x3F, 0x2C, 0x25, 0x5F, 0x3E, 0x3F,
    0x3F, 0x3F, 0x3F, 0x3F, 0x3F, 0x3F, 0x3F, 0x3F, 0x3F, 0x60, 0x3A, 0x23, 0x40, 0x27, 0x3D, 0x22,
    0x3F, 0x61, 0x62, 0x63, 0x64, 0x65, 0x66, 0x67, 0x68, 0x69, 0x3F, 0x3F, 0x3F, 0x3F, 0x3F, 0x3F,
    0x3F, 0x6A, 0x6B, 0x6C, 0x6D, 0x6E, 0x6F, 0x70, 0x71, 0x72, 0x3F, 0x3F, 0x3F, 0x3F, 0x3F, 0x3F,
    0x3F, 0x7E, 0x73, 0x74, 0x75, 0x76, 0x77, 0x78, 0x79, 0x7A, 0x3F, 0x3F, 0x3F, 0x5B, 0x3F, 0x3F,
    0x3F, 0x3F, 0x3F, 0x3F, 0x3F, 0x3F, 0x3F, 0x3F, 0x3F, 0x3F, 0x3F, 0x3F, 0x3F, 0x5D, 0x3F, 0x3F,
    0x7B, 0x41, 0x42, 0x43, 0x44, 0x45, 0x46, 0x47, 0x48, 0x49, 0x3F, 0x3F, 0x3F, 0x3F, 0x3F, 0x3F,
    0x7D, 0x4A, 0x4B, 0x4C, 0x4D, 0x4E, 0x4F, 0x50, 0x51, 0x52, 0x3F, 0x3F, 0x3F, 0x3F, 0x3F, 0x3F,
    0x5C, 0x3F, 0x53, 0x54, 0x55, 0x56, 0x57, 0x58, 0x59, 0x5A, 0x3F, 0x3F, 0x3F, 0x3F, 0x3F, 0x3F,
    0x30, 0x31, 0x32, 0x33, 0x34, 0x35, 0x36, 0x37, 0x38, 0x39, 0x7C, 0x3F, 0x3F, 0x3F, 0x3F, 0x3F,
};

namespace {
// Appends at most the room left of n bytes; returns false when the room is used up.
bool appendCut(char *out, size_t &used, size_t room, const char *s, size_t n) {
    // The subtraction cannot wrap as long as used does not exceed room, which this function
    // preserves. With room 255, used 250 and n 10, it copies 5 bytes and returns false. A text
    // that fits exactly also returns false.
    size_t take = n < room - used ? n : room - used;
    memcpy(out + used, s, take);
    used += take;
    return used < room;
}
} // namespace

// Replaces each "&" and the character after it by the next parameter in order. "User &1 access to
// service &2[&3] allowed" with JOE, FILES and READ becomes "User JOE access to service FILES[READ]
// allowed". A null text gives no output.
void GSV_outputStatusMessage(const char *prefix, const char *msgId, const char *msgText, const char *p1,
                             const char *p2, const char *p3, const char *p4) {
    TRC1_FUNCTION();
    (void)msgId;
    if (!msgText) return;
    if (!prefix) prefix = "";
    // A text without marks is traced as it stands, so it is not subject to the 255-character limit
    // below.
    if (!strchr(msgText, '&')) {
        TRC1_ALWAYS("%s %s", prefix, msgText);
        return;
    }
    const char *parms[4] = {p1 ? p1 : Unknown, p2 ? p2 : Unknown, p3 ? p3 : Unknown, p4 ? p4 : Unknown};
    char out[256];
    // One byte is held back for the terminator written at the end.
    const size_t room = sizeof out - 1;
    size_t used = 0;
    const char *at = msgText;
    const char *amp = strchr(at, '&');
    bool more = appendCut(out, used, room, at, static_cast<size_t>(amp - at));
    at = amp;
    // Each pass starts on a "&", puts in one parameter and then copies the plain text up to the
    // next mark. There are four parameters, so output stops before a fifth mark; it also stops
    // once the buffer is full.
    for (int k = 0; more && k < 4 && *at == '&'; ++k) {
        more = appendCut(out, used, room, parms[k], strlen(parms[k]));
        ++at;             // the "&"
        // The test keeps a template that ends in a bare "&" from being read past its terminator.
        if (*at) ++at;    // the digit after it, never read
        if (!more) break;
        const char *next = strchr(at, '&');
        size_t n = next ? static_cast<size_t>(next - at) : strlen(at);
        more = appendCut(out, used, room, at, n);
        at += n;
    }
    out[used] = '\0';
    TRC1_ALWAYS("%s length(%d) %s", prefix, static_cast<int>(used), out);
}

void GSV_outputXMLvalidationMsg(const char *prefix, XML_Validation_Msg code, const char *p1, const char *p2,
                                const char *p3) {
    int c = static_cast<int>(code);
    // Codes outside the table and null entries are dropped quietly, so a caller may report any
    // code without checking it.
    if (c < 0 || c > 29 || !msgXML[c]) return;
    GSV_outputStatusMessage(prefix, nullptr, msgXML[c], p1, p2, p3, nullptr);
}

void GSV_outputAAGPOperMessage(AAGP_Status_Msg code, const char *p1, const char *p2, const char *p3) {
    int c = static_cast<int>(code);
    if (c < 0 || c > 19 || !AAGPstatusOp[c]) return;
    GSV_outputStatusMessage("*AAGP-INFO:", nullptr, AAGPstatusOp[c], p1, p2, p3, nullptr);
}

// Declared with C linkage in gsv.h.
const char *GSV_GetEnv(const char *name, const char *dflt) {
    // A variable that is set but empty counts as missing and gives dflt, as a null name does. The
    // result is null if dflt is null.
    const char *value = name ? SVC1_GetEnv(name, nullptr) : nullptr;
    return value && *value ? value : dflt;
}

char *GSV_ConvertToLower(char *text) {
    // The cast matters: tolower is defined only for unsigned char values and EOF, and a plain char
    // from 0x80 up may be negative. The text is changed in place, and null comes back as null.
    for (char *p = text; p && *p; ++p) *p = static_cast<char>(tolower(static_cast<unsigned char>(*p)));
    return text;
}

char *GSV_ConvertToUpper(char *text) {
    for (char *p = text; p && *p; ++p) *p = static_cast<char>(toupper(static_cast<unsigned char>(*p)));
    return text;
}

int toupperASCII(int c) {
    // Clearing bit 0x20 turns 'a' (0x61) into 'A' (0x41). Other values, including those from 0x80
    // up, pass unchanged whatever the locale.
    if (c >= lowerASCII[0] && c <= lowerASCII[25]) return c & ~0x20;
    return c;
}

// Returns the position after the last converted byte, so that calls can be chained. No terminator
// is added. Each byte is read before it is written, so in and out may be the same buffer.
char *GSV_ConvertEBCDICToASCII(const char *in, char *out, int n) {
    for (int i = 0; i < n; ++i) out[i] = static_cast<char>(GSV_ebcdic_to_ascii[static_cast<unsigned char>(in[i])]);
    return n > 0 ? out + n : out;
}

char *GSV_ConvertASCIIToEBCDIC(const char *in, char *out, int n) {
    for (int i = 0; i < n; ++i) out[i] = static_cast<char>(AGF_ascii_to_ebcdic[static_cast<unsigned char>(in[i])]);
    // With n zero or negative nothing is written and out itself is returned.
    return n > 0 ? out + n : out;
}

// Returns the difference of the first pair of upper-cased characters that differ: "abc" against
// "ABD" gives 'C' - 'D', which is -1. Neither argument may be null. The result follows the current
// C locale.
int GSV_CaseCompare(const char *left, const char *right) {
    const unsigned char *l = reinterpret_cast<const unsigned char *>(left);
    const unsigned char *r = reinterpret_cast<const unsigned char *>(right);
    for (;; ++l, ++r) {
        int a = toupper(*l), b = toupper(*r);
        if (a != b || (*l == 0 && *r == 0)) return a - b;
    }
}

// Same loop, but with the locale-independent fold, for comparisons that have to come out the same
// in any locale.
int GSV_CaseCompareASCII(const char *left, const char *right) {
    const unsigned char *l = reinterpret_cast<const unsigned char *>(left);
    const unsigned char *r = reinterpret_cast<const unsigned char *>(right);
    for (;; ++l, ++r) {
        int a = toupperASCII(*l), b = toupperASCII(*r);
        if (a != b || (*l == 0 && *r == 0)) return a - b;
    }
}

namespace {
// The folding function is a template argument, so both sized comparisons share one loop.
template <int (*Fold)(int)>
int compareSize(const char *left, const char *right, int n) {
    const unsigned char *l = reinterpret_cast<const unsigned char *>(left);
    const unsigned char *r = reinterpret_cast<const unsigned char *>(right);
    int diff = 0;
    // The loop also ends where either string ends, leaving diff at 0. "AB" against "abcd" with n 4
    // is therefore equal, which differs from the unsized comparisons. An n of zero or less gives 0
    // too.
    for (int i = 0; i < n && l[i] && r[i]; ++i) {
        diff = Fold(l[i]) - Fold(r[i]);
        if (diff != 0) break;
    }
    return diff;
}
// Gives the template one plain function to name, whatever form the library's toupper has.
int upperC(int c) { return toupper(c); }
} // namespace

int GSV_CaseCompareSize(const char *left, const char *right, int n) { return compareSize<upperC>(left, right, n); }

int GSV_CaseCompareSizeASCII(const char *left, const char *right, int n) {
    return compareSize<toupperASCII>(left, right, n);
}

void GSV_Set_DefaultCodepage(void) {
    TRC1_FUNCTION();
    int status = 0;
    LOC2_Locale *locale = LOC2_GetThreadLocale(&status);
    // Without a locale the earlier defaults stay in force.
    if (!locale) return;
    uint32_t codepage = static_cast<uint32_t>(locale->codepage);
    uint32_t language = static_cast<uint32_t>(locale->languageId);
    // The two numbers are copied out first, because the locale may not be used once it is
    // released.
    LOC2_ReleaseLocale(locale);
    // Replaced before the store and the name lookup, so that the stored number and the traced name
    // belong together.
    if (codepage == 943) codepage = 932;
    GSV_Default_Codepage.store(codepage, std::memory_order_relaxed);
    GSV_Default_LangID.store(language, std::memory_order_relaxed);
    // The names start empty because the lookup status is not tested before they are traced.
    char cpName[80] = "";
    char langName[80] = "";
    LOC2_GetCodepageName(static_cast<int32_t>(codepage), cpName, sizeof cpName, &status);
    LOC2_GetLanguageName(static_cast<int32_t>(language), langName, sizeof langName, &status);
    TRC1(TRC1_STATE, "*INFO: Default codepage set to %d - %s, Language %d - %s", static_cast<int>(codepage), cpName,
         static_cast<int>(language), langName);
}

uint32_t GSV_GetDefaultCodePage(void) { return GSV_Default_Codepage.load(std::memory_order_relaxed); }

int GSV_GetGMTtimestamp(char *buffer, int size) {
    // asctime_r gives 24 characters before its newline, " GMT" adds 4 and the terminator 1, so 29
    // bytes is the smallest buffer accepted. Success returns 28, the length written; 0 means that
    // nothing usable was produced.
    if (!buffer || size <= 28) return 0;
    time_t now = time(nullptr);
    struct tm tm;
    char text[32];
    if (!gmtime_r(&now, &tm) || !asctime_r(&tm, text)) return 0;
    // Cuts off the newline that asctime_r puts at the end, so the zone follows on the same line.
    size_t n = strcspn(text, "\n");
    text[n] = '\0';
    return snprintf(buffer, static_cast<size_t>(size), "%s GMT", text);
}

// The size of the buffer is not passed, so the caller must provide 21 bytes, or 39 with flag 1.
// With a null buffer the text goes to one static area, which the next such call overwrites.
char *GSV_PrintI64(int64_t value, char *buffer, int flag) {
    if (!buffer) {
        memset(GSV_DEFAULT_I64_DISPBUFF, 0, sizeof GSV_DEFAULT_I64_DISPBUFF);
        buffer = GSV_DEFAULT_I64_DISPBUFF;
    }
    // The longest text, "-9223372036854775808(8000000000000000)", takes 39 bytes: the decimal,
    // and with flag 1 the 64-bit pattern in upper-case hexadecimal in parentheses.
    char *p = std::to_chars(buffer, buffer + 20, value).ptr;
    // With flag 1, 255 becomes "255(FF)" and -1 becomes "-1(FFFFFFFFFFFFFFFF)".
    if (flag == 1) {
        static const char digits[] = "0123456789ABCDEF";
        uint64_t pattern = static_cast<uint64_t>(value);
        // Rounds the number of significant bits up to whole hexadecimal digits: 16 has 59 leading
        // zeros, and (67 - 59) / 4 is 2. Zero is handled apart because __builtin_clzll is
        // undefined for it.
        const int count = pattern ? (67 - __builtin_clzll(pattern)) / 4 : 1; // hexadecimal digits
        *p++ = '(';
        // The lowest digit is taken first, so the places are filled from right to left.
        for (int k = count - 1; k >= 0; --k, pattern >>= 4) p[k] = digits[pattern & 15];
        p += count;
        *p++ = ')';
    }
    *p = '\0';
    return buffer;
}

// Reads a decimal number after optional white space and ignores what follows it, so "42abc" gives
// 42. Null and text without digits give 0, which cannot be told from a real zero. Values out of
// range are clamped by strtoll to the nearest limit.
int64_t GSV_ReadI64(const char *text) {
    if (!text) return 0;
    errno = 0;
    char *end = nullptr;
    long long v = strtoll(text, &end, 10);
    if (end == text) return 0;
    return static_cast<int64_t>(v);
}

namespace {
// Trailing characters are overwritten with terminators, while leading ones are skipped by
// returning a later pointer. The result may therefore point inside text and must not be freed in
// its place. "  ab  " is cut to "  ab" and the result is text + 2.
template <typename IsTrimmed>
char *trim(char *text, int length, IsTrimmed isTrimmed) {
    if (!text) return nullptr;
    // A length of zero or less means that the text is terminated and is to be measured here.
    size_t n = length > 0 ? static_cast<size_t>(length) : strlen(text);
    while (n > 0 && isTrimmed(text[n - 1])) text[--n] = '\0';
    // What is left is empty or a single character that is to be kept, so there is nothing to skip
    // in front.
    if (n <= 1) return text;
    char *p = text;
    while (*p && isTrimmed(*p)) ++p;
    return p;
}
} // namespace

char *GSV_TrimChars(char *text, int length, char ch) {
    return trim(text, length, [ch](char c) { return c == ch; });
}

// Only the blank is trimmed; tabs and line ends stay.
char *GSV_RemoveStringBlanks(char *text, int length) { return GSV_TrimChars(text, length, ' '); }

char *GSV_RemoveStringWhiteSpaces(char *text, int length) {
    // The four characters are listed outright instead of using isspace, so the result does not
    // depend on the locale; vertical tab and form feed are kept.
    return trim(text, length, [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; });
}

