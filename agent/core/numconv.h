/*
 * The agent's one conversion from double to integer, used wherever a formula's or a
 * cell's double becomes an integer: truncation toward zero, and a value the target type
 * cannot hold (NaN included) becomes the type's most negative value.  The conversion never
 * reaches the undefined behaviour of an out-of-range cast.
 */
#ifndef AGENT_CORE_NUMCONV_H
#define AGENT_CORE_NUMCONV_H

#include <cstdint>
#include <limits>

// Truncated toward zero; NaN and values outside the 32-bit range give -2147483648.
inline int32_t doubleToInt32(double value) {
    // The comparisons are false for NaN.
    if (value > -2147483649.0 && value < 2147483648.0) return static_cast<int32_t>(value);
    return std::numeric_limits<int32_t>::min();
}

// Truncated toward zero; NaN and values outside the 64-bit range give
// -9223372036854775808.
inline int64_t doubleToInt64(double value) {
    // -2^63 is exact in a double; the next double below it is already out of range.
    if (value >= -9223372036854775808.0 && value < 9223372036854775808.0) return static_cast<int64_t>(value);
    return std::numeric_limits<int64_t>::min();
}

// Unsigned reading of a double: below 2^63 the signed conversion taken as unsigned (so
// NaN and values below -2^63 give 2^63), from 2^63 up to 2^64 the unsigned value, from
// 2^64 on 0.
inline uint64_t doubleToUInt64(double value) {
    if (value >= 9223372036854775808.0) {
        if (value < 18446744073709551616.0) return static_cast<uint64_t>(value);
        return 0;
    }
    return static_cast<uint64_t>(doubleToInt64(value));
}

#endif
