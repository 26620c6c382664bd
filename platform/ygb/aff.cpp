// The affinity service over 43-digit hexadecimal masks.
#include "aff.h"

#include <cstring>

namespace {

// Gives 0 to 15 for a digit of either case and -1 for any other character.
int hexValue(char c)
{
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

} // namespace

// Only the first AFF_LENGTH characters are used; a longer text is accepted, a shorter one leaves
// the record cleared and not valid.
extern "C" int AFF1_FromString(const char *text, AFF1_Record *record)
{
    if (text == nullptr || record == nullptr) return -1;
    std::memset(record, 0, sizeof *record);
    if (strnlen(text, AFF_LENGTH) < AFF_LENGTH) return -1;
    for (int i = 0; i < AFF_LENGTH; ++i) {
        int v = hexValue(text[i]);
        record->digits[i] = static_cast<uint8_t>(v < 0 ? 0 : v);
    }
    record->valid = 1;
    return 0;
}

// Each mask digit must have all its bits in the record's digit at the same place: b (1011) covers
// 3 (0011) but not 4 (0100). A length below AFF_LENGTH compares only the leading digits.
extern "C" int AFF1_TestFeature(const AFF1_Record *record, const char *mask, int length)
{
    if (record == nullptr || !record->valid || mask == nullptr || length <= 0 || length > AFF_LENGTH) return 0;
    if (static_cast<int>(strnlen(mask, length)) < length) return 0;
    bool any = false;
    for (int i = 0; i < length; ++i) {
        int v = hexValue(mask[i]);
        if (v < 0) return 0;
        if ((record->digits[i] & v) != v) return 0;
        // A mask of zeros alone asks for nothing and gives 0, not a match.
        any = any || v != 0;
    }
    return any ? 1 : 0;
}

// The mask must have exactly AFF_LENGTH characters, whereas the affinities may be longer.
extern "C" int AFF_test(const char *affinities, const char *mask)
{
    AFF1_Record record;
    if (AFF1_FromString(affinities, &record) != 0) return 0;
    if (mask == nullptr || std::strlen(mask) != AFF_LENGTH) return 0;
    return AFF1_TestFeature(&record, mask, AFF_LENGTH);
}

// Tests that record holds every bit of klass, so swapping the arguments changes the answer; a
// klass without any bits gives 0.
extern "C" int AFF1_IsPartOf(const AFF1_Record *record, const AFF1_Record *klass)
{
    if (record == nullptr || klass == nullptr || !record->valid || !klass->valid) return 0;
    bool any = false;
    for (int i = 0; i < AFF_LENGTH; ++i) {
        if ((record->digits[i] & klass->digits[i]) != klass->digits[i]) return 0;
        any = any || klass->digits[i] != 0;
    }
    return any ? 1 : 0;
}
