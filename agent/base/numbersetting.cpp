/*
 * Turns the text of a setting into a bounded number, handing back the caller's default for text
 * that strtoull alone would accept too leniently.
 */
#include "numbersetting.h"

#include "ywn.h"

#include <cerrno>
#include <cstdlib>

unsigned long long positiveNumberSetting(const char *name, unsigned long long defaultValue,
                                         unsigned long long maximum, const char *unit) {
    TRC1_FUNCTION();
    const char *text = SVC1_GetEnv(name, nullptr);
    if (!text) return defaultValue;
    char *end = nullptr;
    errno = 0;
    const unsigned long long value = strtoull(text, &end, 10);
    // strtoull skips blanks and takes a sign, turning "-1" into its largest value, hence the test
    // of the first character.
    const bool digitsOnly = text[0] >= '0' && text[0] <= '9' && *end == '\0';
    if (!digitsOnly || errno != 0 || value == 0 || value > maximum) {
        TRC1(TRC1_ERROR, "%s <%s> is no positive number of %s; the limit is %llu", name, text, unit, defaultValue);
        return defaultValue;
    }
    return value;
}
