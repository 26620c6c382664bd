// The utilities that read outside text: key=value files, configuration references, and the
// code-page conversions of native, UTF-8 and EBCDIC texts.  The first byte chooses the code
// page of the application locale and of codepageToUTF8; the rest is the text.
#include "loc2.h"
#include "startup.h"
#include "utf8string.h"
#include "utilities.h"

#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

const int32_t kCodepages[] = {1208, 37, 932, 943, 819, 1252, 367};

LOC2_Locale *localeOf(int32_t codepage) {
    static LOC2_Locale locales[sizeof kCodepages / sizeof kCodepages[0]];
    for (size_t i = 0; i < sizeof kCodepages / sizeof kCodepages[0]; ++i) {
        if (kCodepages[i] != codepage) continue;
        if (locales[i].codepage == 0) {
            int status = 0;
            locales[i].codepage = codepage;
            LOC2_GetCodepageName(codepage, locales[i].codepageName, sizeof locales[i].codepageName, &status);
        }
        return &locales[i];
    }
    return nullptr;
}

void checkTerminated(char *text, const char *what) {
    if (text && strlen(text) > 1 << 20) {
        fprintf(stderr, "%s: runaway result\n", what);
        abort();
    }
    free(text);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 1) return 0;
    const int32_t codepage = kCodepages[data[0] % (sizeof kCodepages / sizeof kCodepages[0])];
    applicationLocale = localeOf(codepage);
    const std::string text(reinterpret_cast<const char *>(data + 1), size - 1);
    const char *c = text.c_str(); // stops at the first NUL, as every caller's text does

    checkTerminated(Utilities::nativeToUTF8(c, true), "nativeToUTF8");
    checkTerminated(Utilities::nativeToUTF8(c, false), "nativeToUTF8");
    checkTerminated(Utilities::UTF8ToNative(c, true), "UTF8ToNative");
    checkTerminated(Utilities::codepageToUTF8(codepage, c), "codepageToUTF8");
    free(Utilities::nativeToUTF16(c, true));
    checkTerminated(Utilities::substituteEnvVars(c, nullptr, nullptr, data[0] & 1), "substituteEnvVars");

    UTF8String value;
    value.initFromASCIIString(c);
    if (value.getUTF8Value() == nullptr || static_cast<int>(strlen(value.getUTF8Value())) > value.getLength()) abort();
    value.getEBCDICValue();
    UTF8String ebcdic;
    ebcdic.initFromEBCDICString(c);
    ebcdic.concat(value);

    // The whole input, NULs included, as a key=value file.
    int fd = memfd_create("keyvalue", 0);
    if (fd >= 0) {
        if (write(fd, data + 1, size - 1) == static_cast<ssize_t>(size - 1)) {
            std::string path = "/proc/self/fd/" + std::to_string(fd);
            free(Utilities::findKeyValueInFile("SubnodeName", path.c_str()));
        }
        close(fd);
    }
    applicationLocale = nullptr;
    return 0;
}
