// libylcloc2 over ICU converters.
#include "loc2.h"

#include <unicode/ucnv.h>
#include <unicode/ustring.h>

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
// Product numbers whose ICU names are not "ibm-N".
const Known kKnown[] = {
    {1208, "UTF-8"},       {1200, "UTF-16BE"},   {57359, "UTF-16LE"},     {13488, "UTF-16BE"},
    {367, "US-ASCII"},     {819, "ISO-8859-1"},  {1252, "windows-1252"},  {932, "ibm-943_P130-1999"},
    {943, "ibm-943_P15A-2003"}, {57352, "UTF-8"}, {37, "ibm-37"},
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

// Number of a converter name: the table first, then "ibm-N"/"cpN"/"windows-N" forms.
int32_t numberOf(const char *name) {
    UErrorCode e = U_ZERO_ERROR;
    const char *canon = ucnv_getCanonicalName(name, "", &e);
    if (U_FAILURE(e) || !canon) canon = name;
    for (const Known &k : kKnown) {
        UErrorCode e2 = U_ZERO_ERROR;
        const char *kc = ucnv_getCanonicalName(k.name, "", &e2);
        if ((kc && strcasecmp(kc, canon) == 0) || strcasecmp(k.name, name) == 0) return k.cp;
    }
    for (const char *prefix : {"ibm-", "cp", "windows-"}) {
        size_t n = strlen(prefix);
        if (strncasecmp(canon, prefix, n) == 0 && canon[n] >= '0' && canon[n] <= '9') return atoi(canon + n);
        if (strncasecmp(name, prefix, n) == 0 && name[n] >= '0' && name[n] <= '9') return atoi(name + n);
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
    snprintf(l.codepageName, sizeof l.codepageName, "%s", codeset.c_str());
    std::string language(lang);
    language = language.substr(0, language.find_first_of("._@"));
    snprintf(l.languageName, sizeof l.languageName, "%s", language.c_str());
    l.languageId = language == "C" || language == "POSIX" || language.rfind("en", 0) == 0 ? 1 : 0;
}

// Converts between two ICU converters through UTF-16.
int convert(const char *toName, const char *fromName, const char *in, int inLen, char *out, int outSize,
            int *status) {
    if (!in || inLen < 0 || (!out && outSize > 0) || outSize < 0) {
        *status = LOC2_ERR_ARGUMENT;
        return 0;
    }
    UErrorCode e = U_ZERO_ERROR;
    UConverter *from = ucnv_open(fromName, &e);
    UConverter *to = U_SUCCESS(e) ? ucnv_open(toName, &e) : nullptr;
    if (U_FAILURE(e)) {
        if (from) ucnv_close(from);
        *status = LOC2_ERR_CODEPAGE;
        return 0;
    }
    ucnv_setToUCallBack(from, UCNV_TO_U_CALLBACK_STOP, nullptr, nullptr, nullptr, &e);
    ucnv_setFromUCallBack(to, UCNV_FROM_U_CALLBACK_STOP, nullptr, nullptr, nullptr, &e);
    char *target = out;
    const char *source = in;
    e = U_ZERO_ERROR;
    ucnv_convertEx(to, from, &target, out + outSize, &source, in + inLen, nullptr, nullptr, nullptr, nullptr,
                   true, true, &e);
    int written = static_cast<int>(target - out);
    ucnv_close(from);
    ucnv_close(to);
    if (e == U_BUFFER_OVERFLOW_ERROR) {
        *status = LOC2_ERR_OVERFLOW;
    } else if (U_FAILURE(e)) {
        *status = LOC2_ERR_CONVERSION;
    } else {
        *status = LOC2_OK;
        if (written < outSize) out[written] = '\0';
    }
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
    std::string to = icuName(targetCp), from = icuName(srcCp);
    if (to.empty() || from.empty()) {
        *status = LOC2_ERR_CODEPAGE;
        if (consumed) *consumed = 0;
        return 0;
    }
    int n = convert(to.c_str(), from.c_str(), in, inLen, out, outSize, status);
    if (consumed) *consumed = *status == LOC2_OK ? inLen : 0;
    return n;
}

} // extern "C"
