// libylcloc2 over ICU converters.
#include "loc2.h"

#include <unicode/ucnv.h>
#include <unicode/ustring.h>

#include <cctype>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#include <clocale>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

namespace {

struct Known {
    int32_t cp;
    const char *name;
};
// Product numbers whose ICU names are not "ibm-N".  932 is the PC form of Shift-JIS, whose
// 0x5C and 0x7E are backslash and tilde; 943 is the IBM form, where they are the yen sign and
// the overline.
const Known kKnown[] = {
    {1208, "UTF-8"},       {1200, "UTF-16BE"},   {57359, "UTF-16LE"},     {13488, "UTF-16BE"},
    {367, "US-ASCII"},     {819, "ISO-8859-1"},  {1252, "windows-1252"},  {932, "ibm-943_P15A-2003"},
    {943, "ibm-943_P130-1999"}, {57352, "UTF-8"}, {37, "ibm-37"},
};

bool converterExists(const std::string &name) {
    UErrorCode e = U_ZERO_ERROR;
    UConverter *c = ucnv_open(name.c_str(), &e);
    if (U_FAILURE(e) || !c) return false;
    ucnv_close(c);
    return true;
}

std::string icuName(int32_t cp) {
    for (const Known &k : kKnown)
        if (k.cp == cp) return k.name;
    for (const char *fmt : {"ibm-%d", "cp%d", "windows-%d"}) {
        char buf[32];
        snprintf(buf, sizeof buf, fmt, cp);
        if (converterExists(buf)) return buf;
    }
    return "";
}

// The converter ICU opens for a name, "" when it knows none.
std::string openedName(const char *name) {
    UErrorCode e = U_ZERO_ERROR;
    UConverter *c = ucnv_open(name, &e);
    if (U_FAILURE(e) || !c) return "";
    std::string opened = ucnv_getName(c, &e);
    ucnv_close(c);
    return U_SUCCESS(e) ? opened : "";
}

// Number of a converter name: a number the name spells out ("IBM-943", "cp932", "ibm037"),
// else the table entry whose converter ICU opens for the name.
int32_t numberOf(const char *name) {
    for (const char *prefix : {"ibm-", "ibm", "cp", "windows-"}) {
        size_t n = strlen(prefix);
        if (strncasecmp(name, prefix, n) != 0) continue;
        const char *digits = name + n;
        size_t count = strspn(digits, "0123456789");
        if (count > 0 && count < 7 && digits[count] == '\0') return atoi(digits);
    }
    std::string opened = openedName(name);
    if (opened.empty()) return -1;
    for (const Known &k : kKnown)
        if (openedName(k.name) == opened) return k.cp;
    for (const char *prefix : {"ibm-", "cp", "windows-"}) {
        size_t n = strlen(prefix);
        if (strncasecmp(opened.c_str(), prefix, n) == 0 && isdigit(static_cast<unsigned char>(opened[n])))
            return atoi(opened.c_str() + n);
    }
    return -1;
}

void fillLocale(LOC2_Locale &l) {
    const char *lang = getenv("LC_ALL");
    if (!lang || !*lang) lang = getenv("LC_CTYPE");
    if (!lang || !*lang) lang = getenv("LANG");
    if (!lang || !*lang) lang = "C";
    std::string codeset;
    if (const char *dot = strchr(lang, '.')) {
        codeset = dot + 1;
        if (size_t at = codeset.find('@'); at != std::string::npos) codeset.erase(at);
    }
    if (codeset.empty()) codeset = (strcmp(lang, "C") == 0 || strcmp(lang, "POSIX") == 0) ? "UTF-8" : "ISO-8859-1";
    if (!converterExists(codeset)) codeset = "UTF-8";
    int32_t cp = numberOf(codeset.c_str());
    l.codepage = cp > 0 ? cp : 1208;
    // A numbered code page converts as that number does everywhere else.
    std::string known = cp > 0 ? icuName(cp) : "";
    snprintf(l.codepageName, sizeof l.codepageName, "%s", known.empty() ? codeset.c_str() : known.c_str());
    std::string language(lang);
    language = language.substr(0, language.find_first_of("._@"));
    snprintf(l.languageName, sizeof l.languageName, "%s", language.c_str());
    l.languageId = language == "C" || language == "POSIX" || language.rfind("en", 0) == 0 ? 1 : 0;
}

// Converters opened once per thread, name and direction and reset before each use: opening
// one costs more than converting a short text.  Each stops at invalid or unmappable input.
class ConverterCache {
public:
    ConverterCache() = default;
    ConverterCache(const ConverterCache &) = delete;
    ConverterCache &operator=(const ConverterCache &) = delete;
    ~ConverterCache() {
        for (Entry &c : entries_) ucnv_close(c.converter);
    }
    UConverter *get(const char *name, bool toUnicode, UErrorCode *e) {
        for (Entry &c : entries_)
            if (c.toUnicode == toUnicode && c.name == name) {
                ucnv_reset(c.converter);
                return c.converter;
            }
        UConverter *opened = ucnv_open(name, e);
        if (U_FAILURE(*e)) return nullptr;
        if (toUnicode)
            ucnv_setToUCallBack(opened, UCNV_TO_U_CALLBACK_STOP, nullptr, nullptr, nullptr, e);
        else
            ucnv_setFromUCallBack(opened, UCNV_FROM_U_CALLBACK_STOP, nullptr, nullptr, nullptr, e);
        if (entries_.size() >= 16) {
            ucnv_close(entries_.front().converter);
            entries_.erase(entries_.begin());
        }
        entries_.push_back({name, toUnicode, opened});
        return opened;
    }

private:
    struct Entry {
        std::string name;
        bool toUnicode;
        UConverter *converter;
    };
    std::vector<Entry> entries_;
};

bool asciiKeeping(const char *name) {
    for (const char *n : {"UTF-8", "US-ASCII", "ISO-8859-1", "windows-1252"})
        if (strcmp(name, n) == 0) return true;
    return false;
}

// A code page whose converter asciiKeeping names (only the known pages have such names).
bool asciiKeepingPage(int32_t cp) {
    static const std::vector<int32_t> pages = [] {
        std::vector<int32_t> v;
        for (const Known &k : kKnown)
            if (asciiKeeping(k.name)) v.push_back(k.cp);
        return v;
    }();
    for (int32_t p : pages)
        if (p == cp) return true;
    return false;
}

// Eight bytes at a time: a text of a few hundred bytes is checked in a few dozen steps.
bool isAscii(const char *in, int n) {
    uint64_t high = 0;
    int i = 0;
#if defined(__SSE2__)
    // Sixteen bytes a step while they last.
    __m128i wide = _mm_setzero_si128();
    for (; i + 16 <= n; i += 16) wide = _mm_or_si128(wide, _mm_loadu_si128(reinterpret_cast<const __m128i *>(in + i)));
    if (_mm_movemask_epi8(wide) != 0) return false;
#endif
    for (; i + 8 <= n; i += 8) {
        uint64_t w;
        memcpy(&w, in + i, 8);
        high |= w;
    }
    for (; i < n; ++i) high |= static_cast<unsigned char>(in[i]);
    return (high & 0x8080808080808080ull) == 0;
}

// Converts between two ICU converters through UTF-16, in two steps so that on invalid or
// unmappable input the output holds exactly the text before the offending sequence (as
// iconv(3) leaves it), NUL-terminated when room is left.  *consumed gets the input bytes
// converted.
int convert(const char *toName, const char *fromName, const char *in, int inLen, char *out, int outSize,
            int *status, int *consumed = nullptr) {
    if (consumed) *consumed = 0;
    if (!in || inLen < 0 || (!out && outSize > 0) || outSize < 0) {
        *status = LOC2_ERR_ARGUMENT;
        return 0;
    }
    // ASCII text between code pages that all keep ASCII as it is: a copy.
    if (asciiKeeping(fromName) && asciiKeeping(toName) && inLen < outSize && isAscii(in, inLen)) {
        memcpy(out, in, static_cast<size_t>(inLen));
        out[inLen] = '\0';
        if (consumed) *consumed = inLen;
        *status = LOC2_OK;
        return inLen;
    }
    static thread_local ConverterCache converters;
    UErrorCode e = U_ZERO_ERROR;
    UConverter *from = converters.get(fromName, true, &e);
    UConverter *to = U_SUCCESS(e) ? converters.get(toName, false, &e) : nullptr;
    if (U_FAILURE(e)) {
        *status = LOC2_ERR_CODEPAGE;
        return 0;
    }

    // Step 1: to UTF-16.  Two units per input byte and a few for a converter's flush suffice
    // for every ICU table; the loop grows the buffer if one ever needs more.
    std::vector<UChar> wide(static_cast<size_t>(inLen) * 2 + 8);
    std::vector<int32_t> offsets(wide.size());
    size_t wideCount = 0;
    const char *source = in;
    const char *sourceEnd = in + inLen;
    bool invalid = false;
    for (;;) {
        UChar *target = wide.data() + wideCount;
        const char *chunk = source;
        e = U_ZERO_ERROR;
        ucnv_toUnicode(from, &target, wide.data() + wide.size(), &source, sourceEnd, offsets.data() + wideCount,
                       true, &e);
        // Offsets count from the start of this call's source.
        size_t produced = static_cast<size_t>(target - wide.data());
        for (size_t i = wideCount; i < produced; ++i)
            if (offsets[i] >= 0) offsets[i] += static_cast<int32_t>(chunk - in);
        wideCount = produced;
        if (e == U_BUFFER_OVERFLOW_ERROR) {
            wide.resize(wide.size() * 2);
            offsets.resize(wide.size());
            continue;
        }
        if (U_FAILURE(e)) {
            invalid = true;
            char bad[32];
            int8_t badLen = sizeof bad;
            UErrorCode e2 = U_ZERO_ERROR;
            ucnv_getInvalidChars(from, bad, &badLen, &e2);
            if (U_SUCCESS(e2) && badLen > 0 && badLen <= source - in) source -= badLen;
        }
        break;
    }
    int used = static_cast<int>(source - in);

    // Step 2: from UTF-16 into the output.
    char none[1];
    char *base = out ? out : none;
    char *target = base;
    const UChar *wsource = wide.data();
    const UChar *wend = wide.data() + wideCount;
    e = U_ZERO_ERROR;
    ucnv_fromUnicode(to, &target, base + outSize, &wsource, wend, nullptr, true, &e);
    int written = static_cast<int>(target - base);
    bool overflow = e == U_BUFFER_OVERFLOW_ERROR;
    bool unmappable = U_FAILURE(e) && !overflow;
    if (unmappable) {
        // Input up to the character that has no mapping, from the source offset of its unit.
        UChar bad[8];
        int8_t badLen = 8;
        UErrorCode e3 = U_ZERO_ERROR;
        ucnv_getInvalidUChars(to, bad, &badLen, &e3);
        size_t units = static_cast<size_t>(wsource - wide.data());
        if (U_SUCCESS(e3) && static_cast<size_t>(badLen) <= units) units -= static_cast<size_t>(badLen);
        if (units < wideCount && offsets[units] >= 0) used = offsets[units];
    }
    if (out && written < outSize) out[written] = '\0';
    if (consumed) *consumed = used;
    if (invalid || unmappable)
        *status = LOC2_ERR_CONVERSION;
    else if (overflow)
        *status = LOC2_ERR_OVERFLOW;
    else
        *status = LOC2_OK;
    return written;
}

} // namespace

extern "C" {

LOC2_Locale *LOC2_GetLocale(int, int, int, int *status) {
    static LOC2_Locale locale;
    static std::once_flag once;
    std::call_once(once, [] { fillLocale(locale); });
    if (status) *status = LOC2_OK;
    return &locale;
}

LOC2_Locale *LOC2_GetThreadLocale(int *status) {
    LOC2_Locale *l = static_cast<LOC2_Locale *>(malloc(sizeof(LOC2_Locale)));
    if (!l) {
        if (status) *status = LOC2_ERR_ARGUMENT;
        return nullptr;
    }
    *l = *LOC2_GetLocale(0, 0, 0, status);
    return l;
}

void LOC2_ReleaseLocale(LOC2_Locale *locale) {
    if (locale && locale != LOC2_GetLocale(0, 0, 0, nullptr)) free(locale);
}

int32_t LOC2_GetLocaleNumInfo(const LOC2_Locale *locale, int item, int *status) {
    if (!locale || item != 9) {
        if (status) *status = LOC2_ERR_ARGUMENT;
        return -1;
    }
    if (status) *status = LOC2_OK;
    return locale->codepage;
}

int32_t LOC2_GetCodepageId(const char *name, int *status) {
    int32_t n = name ? numberOf(name) : -1;
    if (status) *status = n > 0 ? LOC2_OK : LOC2_ERR_CODEPAGE;
    return n;
}

int LOC2_GetCodepageName(int32_t codepage, char *out, size_t outSize, int *status) {
    std::string n = icuName(codepage);
    if (n.empty() || !out || outSize == 0) {
        if (status) *status = n.empty() ? LOC2_ERR_CODEPAGE : LOC2_ERR_ARGUMENT;
        return -1;
    }
    snprintf(out, outSize, "%s", n.c_str());
    if (status) *status = LOC2_OK;
    return 0;
}

int LOC2_GetLanguageName(int32_t languageId, char *out, size_t outSize, int *status) {
    if (!out || outSize == 0) {
        if (status) *status = LOC2_ERR_ARGUMENT;
        return -1;
    }
    snprintf(out, outSize, "%s", languageId == 1 ? "English" : "Unknown");
    if (status) *status = LOC2_OK;
    return 0;
}

int LOC2_toUTF8(const LOC2_Locale *locale, const char *in, int inLen, char *out, int outSize, int *status) {
    const LOC2_Locale *l = locale ? locale : LOC2_GetLocale(0, 0, 0, nullptr);
    return convert("UTF-8", l->codepageName, in, inLen, out, outSize, status);
}

int LOC2_fromUTF8(const LOC2_Locale *locale, const char *in, int inLen, char *out, int outSize, int *status) {
    const LOC2_Locale *l = locale ? locale : LOC2_GetLocale(0, 0, 0, nullptr);
    return convert(l->codepageName, "UTF-8", in, inLen, out, outSize, status);
}

int LOC2_toUTF16(const LOC2_Locale *locale, const char *in, int inLen, uint16_t *out, int outSize, int *status) {
    const LOC2_Locale *l = locale ? locale : LOC2_GetLocale(0, 0, 0, nullptr);
    const char *host = (__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__) ? "UTF-16LE" : "UTF-16BE";
    return convert(host, l->codepageName, in, inLen, reinterpret_cast<char *>(out), outSize, status);
}

int LOC2_TranslateString(int32_t targetCp, char *out, int outSize, int32_t srcCp, const char *in, int inLen,
                         int *consumed, int flags, int *status) {
    (void)flags;
    // ASCII text between code pages that keep ASCII as it is, as convert copies it, without
    // looking up the pages' names.
    if (in && out && inLen >= 0 && inLen < outSize && asciiKeepingPage(targetCp) && asciiKeepingPage(srcCp) &&
        isAscii(in, inLen)) {
        memcpy(out, in, static_cast<size_t>(inLen));
        out[inLen] = '\0';
        if (consumed) *consumed = inLen;
        *status = LOC2_OK;
        return inLen;
    }
    std::string to = icuName(targetCp), from = icuName(srcCp);
    if (to.empty() || from.empty()) {
        *status = LOC2_ERR_CODEPAGE;
        if (consumed) *consumed = 0;
        return 0;
    }
    return convert(to.c_str(), from.c_str(), in, inLen, out, outSize, status, consumed);
}

} // extern "C"
