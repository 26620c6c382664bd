/*
 * The fixed layout of the rows the agent hands to the framework: every column sits at a
 * fixed byte offset with a fixed width, the same for every row of a table.
 *
 * Type codes of an attribute ("type" of an "attr" element):
 *   0, 3, 4, 5  32-bit integer, aligned by width
 *   1, 2        string, blank-padded, no terminator, never aligned
 *   6, 7, 8, 9  64-bit integer, aligned by width
 *   10          unsigned 64-bit integer, aligned by width (a CIM uint64 above the signed
 *               range stays whole in it; the framework column type is the unsigned one)
 *   other       unknown, never aligned
 * Numeric widths are 2, 4 or 8 bytes (8-byte integers are aligned to 4, not 8); integers
 * are stored in the host's byte order.  Column 0 is ORIGINNODE, 32 bytes at offset 0.
 * The framework takes offsets and widths as 16-bit signed values, so no column of a row
 * may end past byte MAX_ROW_EXTENT.
 */
#ifndef AGENT_BASE_ROWLAYOUT_H
#define AGENT_BASE_ROWLAYOUT_H

#include <atomic>
#include <cstdint>

namespace RowLayout {

// Moves on with every change of how rows are packed: a group's columns or row size, an
// attribute's type, size or row offset, an attribute made hidden or derived.  What was
// worked out from them (the event road's packing plans) is worked out again once it moved.
inline std::atomic<uint32_t> packingGeneration{0};
inline uint32_t generation() { return packingGeneration.load(std::memory_order_acquire); }
inline void changed() { packingGeneration.fetch_add(1, std::memory_order_acq_rel); }

constexpr int32_t ORIGINNODE_SIZE = 32;
constexpr int32_t MAX_ROW_EXTENT = 32767;

// 0 and 3 to 10.
bool isNumericType(int32_t typeCode);
// 1 and 2.
bool isStringType(int32_t typeCode);
// 6 to 10.
bool is64BitType(int32_t typeCode);
// 10.
bool isUnsignedType(int32_t typeCode);

constexpr int32_t UNSIGNED_64BIT_TYPE = 10;

// The row offset a visible column of this type and width takes when the running offset
// stands at runningOffset: 2-byte numbers move an odd offset up by one, 4- and 8-byte
// numbers move it up to a multiple of 4; other numeric widths and unknown types are left
// unaligned with a warning trace (typeText is the type as written, for that trace).
int32_t alignColumn(const char *name, const char *typeText, int32_t typeCode, int32_t width,
                    int32_t runningOffset);

} // namespace RowLayout

#endif
