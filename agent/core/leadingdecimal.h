// Reading of the decimal numbers in attribute definitions and return-code translations.
#ifndef AGENT_CORE_LEADINGDECIMAL_H
#define AGENT_CORE_LEADINGDECIMAL_H

#include <cstdint>

// The text's leading decimal integer: an optional sign, then digits up to the first other
// character (no leading blanks).  No number gives 0; values beyond 32 bits stay at the
// nearest limit instead of wrapping.
inline int32_t readLeadingDecimal32(const char *text) {
    const char *p = text;
    bool negative = false;
    if (*p == '+' || *p == '-') {
        negative = *p == '-';
        ++p;
    }
    int64_t value = 0;
    while (*p >= '0' && *p <= '9') {
        value = value * 10 + (*p - '0');
        if (value > INT64_C(2147483648)) value = INT64_C(2147483648);
        ++p;
    }
    if (negative) value = -value;
    if (value > INT32_MAX) value = INT32_MAX;
    return static_cast<int32_t>(value);
}

#endif
