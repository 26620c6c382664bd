/*
 * Sorts attribute type codes into classes and uses them to round a column's running offset up; the
 * column's own width is not added to the result.
 */
#include "rowlayout.h"

#include "ywn.h"

namespace RowLayout {

bool isNumericType(int32_t typeCode) { return typeCode == 0 || (typeCode >= 3 && typeCode <= UNSIGNED_64BIT_TYPE); }

bool isStringType(int32_t typeCode) { return typeCode == 1 || typeCode == 2; }

bool is64BitType(int32_t typeCode) { return typeCode >= 6 && typeCode <= UNSIGNED_64BIT_TYPE; }

bool isUnsignedType(int32_t typeCode) { return typeCode == UNSIGNED_64BIT_TYPE; }

int32_t alignColumn(const char *name, const char *typeText, int32_t typeCode, int32_t width,
                    int32_t runningOffset) {
    TRC1_FUNCTION();
    const char *shownName = name ? name : "";
    // Leaves before the width switch, so a string 5 bytes wide brings no unsupported-length
    // warning.
    if (isStringType(typeCode)) return runningOffset;
    if (!isNumericType(typeCode)) {
        TRC1(TRC1_ERROR, "WARNING: Attribute %s is an unknown type %s", shownName, typeText ? typeText : "");
        return runningOffset;
    }
    switch (width) {
    case 2:
        // The low bit is 1 only for odd offsets: 33 becomes 34, 34 stays.
        return runningOffset + (runningOffset & 1);
    case 4:
    case 8:
        // Adding 3 before clearing the two low bits rounds up: 33 gives 36, 36 stays.
        return (runningOffset + 3) & ~3;
    default:
        TRC1(TRC1_ERROR, "WARNING: Attribute %s has an unsupported length: %d", shownName, width);
        return runningOffset;
    }
}

} // namespace RowLayout
