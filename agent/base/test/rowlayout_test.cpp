// The framework row layout read from a real description file, checked against the layout
// the compiler gives equivalent C structs under #pragma pack(4), and the row writers.
#include "applparsers.h"
#include "configmap.h"
#include "configxmlparser.h"
#include "genericagent.h"
#include "loc2.h"
#include "metadata.h"
#include "rowlayout.h"
#include "startup.h"
#include "utf8string.h"
#include "vyclientclass.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

// The element parsers register themselves before main; naming them here links them in.
XMLConfigParser *rowLayoutTestParsers[] = {&applicationXMLConfigParser, &metadataXMLConfigParser};

namespace {

// The framework's view of the groups in test/metadata/layout.xml.  Strings are char
// arrays, numbers int16_t/int32_t/int64_t by width; columns of an unknown type code are
// char arrays (never aligned).  Numeric columns of other widths are refused at load
// (metadata_test.cpp).
#pragma pack(push, 4)
struct KLAYALL {
    // Under 4-byte packing ORIGINNODE fills bytes 0 to 31, Timestamp 32 to 47 and S3 48 to 50, so
    // I2 moves up from 51 to 52. T2 ends at 55 and I4 moves to 56; S1 ends at 61 and L8 moves to
    // 64. Tail ends at 127 and the compiler pads the struct to 128. A change to one field's width
    // or place shifts the offsets after it, so layout.xml has to change with it.
    char ORIGINNODE[32];
    char Timestamp[16];
    char S3[3];
    int16_t I2;
    char T2[1];
    int32_t I4;
    char S1[1];
    int64_t L8;
    int16_t C4;
    // An int64_t needs only a multiple of 4 under pack(4): C4 ends at 74, so this field starts at
    // 76, where 8-byte alignment would give 80.
    int64_t C5;
    char S5[5];
    int32_t L7;
    char S1b[1];
    int16_t L8b;
    char S3b[3];
    int64_t L9;
    // L9 ends at 112, already a multiple of 4, so this column would sit here with or without
    // alignment. That an unknown code is not aligned is pinned by AlignmentByTypeAndWidth, where
    // type 42 stays at 33.
    char Unknown[4];
    int16_t L6s;
    int32_t C0;
    char Tail[3];
};
// Text5 ends at 59 and Int8 moves to 60, ending at 68. That is a multiple of 4, so this struct
// gets no tail padding and its size equals the row size.
struct KLAYEX {
    char ORIGINNODE[32];
    char Text16[16];
    int32_t Int4;
    int16_t Int2;
    char Text5[5];
    int64_t Int8;
};
// The smallest row: a single 32-byte column with no gap before or after it, so row and struct
// agree at 32.
struct KLAYEMP {
    char ORIGINNODE[32];
};
// Big sits at 32 to 39 and Three at 40 to 42. The data ends at 43 and the struct is padded to 44,
// which separates the row size from sizeof.
struct KLAYODD {
    char ORIGINNODE[32];
    int64_t Big;
    char Three[3];
};
#pragma pack(pop)

// What the framework must report for one column: offset and size come from the compiler's struct,
// while type is the code the description file gives.
struct Column {
    const char *name;
    size_t offset;
    size_t size;
    int type;
};

// The field name becomes the column name by stringizing, so struct fields must be spelled exactly
// like the columns in layout.xml. Offset and size are taken from the struct and are not typed by
// hand.
#define COLUMN(S, field, code) Column{#field, offsetof(S, field), sizeof(S::field), code}

// structSize is the sizeof of the struct, tail padding included, so it is an upper bound for the
// row size and not always equal to it.
struct Group {
    const char *name;
    size_t structSize;
    std::vector<Column> columns;
};

const std::vector<Group> &expectedGroups() {
    // Built on the first call and shared afterwards, so the returned reference stays valid for the
    // whole run. Columns must be listed in description order, because the layout test compares
    // entry i with columnAt(i).
    static const std::vector<Group> groups = {
        {"Layout_Every_Code", sizeof(KLAYALL),
         {COLUMN(KLAYALL, ORIGINNODE, 1), COLUMN(KLAYALL, Timestamp, 1), COLUMN(KLAYALL, S3, 1),
          COLUMN(KLAYALL, I2, 0),         COLUMN(KLAYALL, T2, 2),        COLUMN(KLAYALL, I4, 3),
          COLUMN(KLAYALL, S1, 1),         COLUMN(KLAYALL, L8, 6),        COLUMN(KLAYALL, C4, 4),
          COLUMN(KLAYALL, C5, 5),         COLUMN(KLAYALL, S5, 2),        COLUMN(KLAYALL, L7, 7),
          COLUMN(KLAYALL, S1b, 1),        COLUMN(KLAYALL, L8b, 8),       COLUMN(KLAYALL, S3b, 1),
          COLUMN(KLAYALL, L9, 9),         COLUMN(KLAYALL, Unknown, 42),
          COLUMN(KLAYALL, L6s, 6),        COLUMN(KLAYALL, C0, 0),
          COLUMN(KLAYALL, Tail, 2)}},
        {"Layout_Example", sizeof(KLAYEX),
         {COLUMN(KLAYEX, ORIGINNODE, 1), COLUMN(KLAYEX, Text16, 1), COLUMN(KLAYEX, Int4, 0),
          COLUMN(KLAYEX, Int2, 0), COLUMN(KLAYEX, Text5, 1), COLUMN(KLAYEX, Int8, 9)}},
        {"Layout_Empty", sizeof(KLAYEMP), {COLUMN(KLAYEMP, ORIGINNODE, 1)}},
        {"Layout_Odd_End", sizeof(KLAYODD),
         {COLUMN(KLAYODD, ORIGINNODE, 1), COLUMN(KLAYODD, Big, 9), COLUMN(KLAYODD, Three, 1)}},
    };
    return groups;
}

// The description file is loaded once for the suite into the global metaMap and configMap, and the
// tests only read from them. A test that changed the metadata would affect the ones after it.
class RowLayoutFile : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        ASSERT_TRUE(initFromFile(TEST_SOURCE_DIR "/metadata/layout.xml"));
    }
    static void TearDownTestSuite() {
        deleteAllAttributeGroupMeta();
        delete configMap;
        // The global outlives this suite, so it is cleared after the delete; otherwise tests that
        // run later in the same process would find a dangling pointer.
        configMap = nullptr;
    }
    // The cast is unchecked: whatever metaMap holds under the name is taken to be an
    // AttributeGroupMeta. Callers test the result for null where a missing group should end the
    // test cleanly.
    static AttributeGroupMeta *group(const char *name) { return static_cast<AttributeGroupMeta *>(metaMap.get(name)); }
};

TEST_F(RowLayoutFile, ColumnsSitWhereAPackedStructPutsThem) {
    for (const Group &expected : expectedGroups()) {
        SCOPED_TRACE(expected.name);
        AttributeGroupMeta *meta = group(expected.name);
        ASSERT_NE(meta, nullptr);
        // The counts have to agree before the loop, since it goes on to ask columnAt for every
        // expected index.
        ASSERT_EQ(meta->noOfColumns(), static_cast<int>(expected.columns.size()));
        for (size_t i = 0; i < expected.columns.size(); ++i) {
            const Column &c = expected.columns[i];
            SCOPED_TRACE(c.name);
            // No expected offset, size or type is -7, so an output that columnInfo leaves unset
            // shows up as a mismatch and cannot pass by chance.
            int offset = -7, size = -7, type = -7;
            meta->columnInfo(c.name, &offset, &size, &type);
            EXPECT_EQ(offset, static_cast<int>(c.offset));
            EXPECT_EQ(size, static_cast<int>(c.size));
            EXPECT_EQ(type, c.type);
            // Columns keep description order.
            EXPECT_STREQ(meta->columnAt(static_cast<int>(i))->name(), c.name);
        }
        // The row ends with its last column: no tail padding, unlike the struct.
        const Column &last = expected.columns.back();
        // For Layout_Every_Code the last column starts at 124 and is 3 bytes long, giving a row of
        // 127 against a struct of 128.
        EXPECT_EQ(meta->rowSize(), static_cast<int>(last.offset + last.size));
        EXPECT_LE(static_cast<size_t>(meta->rowSize()), expected.structSize);
    }
    // The two groups ending in a 3-byte string after a 4-aligned column have a row size
    // that is not a multiple of 4, where the struct is padded.
    EXPECT_EQ(group("Layout_Odd_End")->rowSize(), 43);
    EXPECT_EQ(sizeof(KLAYODD), 44u);
    EXPECT_EQ(group("Layout_Example")->rowSize(), 68);
    EXPECT_EQ(group("Layout_Empty")->rowSize(), 32);
}

TEST_F(RowLayoutFile, HiddenAttributesTakeNoRoom) {
    AttributeGroupMeta *meta = group("Layout_Every_Code");
    ASSERT_NE(meta, nullptr);
    // A hidden attribute still counts as an attribute of the group but not as a column, hence the
    // difference of one.
    EXPECT_EQ(meta->noOfAttributes(), meta->noOfColumns() + 1);
    AttributeMeta *hidden = meta->findAttribute("Hidden", true);
    ASSERT_NE(hidden, nullptr);
    // An offset of -1 marks an attribute without a place in the row. HiddenColumnsAreLeftUntouched
    // checks that the writers skip such an attribute.
    EXPECT_EQ(hidden->rowOffset(), -1);
    EXPECT_EQ(meta->findColumn("Hidden"), nullptr);
    // The column lookup must miss the attribute under both spellings, so no caller can reach a row
    // position for it by name.
    EXPECT_EQ(meta->findColumn("-Hidden"), nullptr);
}

// Types 0 and 3 to 10 with a width of 2, 4 or 8 round the running offset up to a multiple of the
// width, capped at 4. Type 10 of width 8 at 33 shows the cap: it goes to 36, not 40. Other widths,
// the string types 1 and 2, and codes outside the known range keep the running offset, so type 0
// of width 3 stays at 33.
TEST(RowLayoutRule, AlignmentByTypeAndWidth) {
    struct Case {
        int type;
        int width;
        int running;
        int expected;
    } cases[] = {
        {0, 2, 33, 34},  {0, 2, 34, 34},  {0, 4, 33, 36},  {0, 4, 36, 36},  {6, 8, 37, 40}, {9, 8, 38, 40},
        {7, 8, 40, 40},  {3, 2, 35, 36},  {5, 4, 39, 40},  {0, 3, 33, 33},  {8, 1, 33, 33}, {9, 16, 33, 33},
        {1, 4, 33, 33},  {2, 8, 35, 35},  {10, 8, 33, 36}, {11, 4, 33, 33}, {-1, 4, 33, 33}, {42, 2, 33, 33},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(::testing::Message() << "type " << c.type << " width " << c.width << " at " << c.running);
        EXPECT_EQ(RowLayout::alignColumn("A", "x", c.type, c.width, c.running), c.expected);
    }
}

// ---- writers -------------------------------------------------------------------------

constexpr int ROW = 64;
// An odd offset puts every numeric column at a misaligned address, so a writer has to copy bytes
// and must not depend on alignment. It also leaves canary bytes in front of the column to catch a
// write that starts too early.
constexpr int OFFSET = 5;
constexpr unsigned char CANARY = 0xAB;

// Iterators do not convert to unsigned char, so the braces pick the range constructor and copy the
// characters. Bytes such as \xC3 arrive as 0xC3 whatever the signedness of char.
std::vector<unsigned char> text(const std::string &s) { return {s.begin(), s.end()}; }

// Copies the value in the host's byte order, the same order the rows use. The width comes from T
// alone, so each case must name a T as wide as its column.
template <typename T> std::vector<unsigned char> bytesOf(T value) {
    std::vector<unsigned char> out(sizeof value);
    memcpy(out.data(), &value, sizeof value);
    return out;
}

// One write and its outcome: a column of the given type and size, the call that fills it, and the
// exact bytes it must then hold. The expected bytes must number exactly size, which checkWrite
// asserts.
struct WriteCase {
    const char *label;
    int type;
    int size;
    std::function<void(char *, const AttributeMeta *)> write;
    std::vector<unsigned char> expected;
};

// Writes into a column at OFFSET of a canary-filled row: the column holds the expected
// bytes and nothing outside it changed.
void checkWrite(const WriteCase &c) {
    SCOPED_TRACE(c.label);
    AttributeMeta attr;
    attr.setName(strdup(c.label));
    attr.setType(c.type);
    attr.setSize(c.size);
    // The offset is what makes the column writable; an attribute without one is treated as hidden
    // and skipped.
    attr.setRowOffset(OFFSET);
    unsigned char row[ROW];
    memset(row, CANARY, sizeof row);
    c.write(reinterpret_cast<char *>(row), &attr);
    // Catches a table entry whose expected bytes do not match its column size. The assertion
    // leaves only this helper, so the caller's loop still runs the remaining cases.
    ASSERT_EQ(c.expected.size(), static_cast<size_t>(c.size));
    EXPECT_EQ(std::vector<unsigned char>(row + OFFSET, row + OFFSET + c.size), c.expected);
    for (int i = 0; i < ROW; ++i) {
        if (i >= OFFSET && i < OFFSET + c.size) continue;
        // Stops at the first byte changed outside the column, so an overrun of several bytes is
        // reported once, at its lowest index.
        ASSERT_EQ(row[i], CANARY) << "byte " << i;
    }
}

TEST(RowWriters, IntegersInEveryTypeCodeAndWidth) {
    using V = VYClientClass;
    // Two limits apply, the column's width and the range of its type code. So 5000000000 becomes
    // INT32_MAX in an 8-byte column of code 0 but is kept whole under code 9. In a 1-byte column
    // 1000 becomes 127, stored as 0x7F. The byte lists written out by hand, such as FE FF FF for
    // -2 in 3 bytes, are in little-endian order.
    const WriteCase cases[] = {
        {"int 4", 0, 4, [](char *r, const AttributeMeta *a) { V::putInt(r, a, -123456); }, bytesOf<int32_t>(-123456)},
        {"int 2", 3, 2, [](char *r, const AttributeMeta *a) { V::putInt(r, a, -300); }, bytesOf<int16_t>(-300)},
        {"int 8 sign-extended", 0, 8, [](char *r, const AttributeMeta *a) { V::putInt(r, a, -2); },
         bytesOf<int64_t>(-2)},
        {"type 6 int sign-extended", 6, 8, [](char *r, const AttributeMeta *a) { V::putInt(r, a, -1); },
         bytesOf<int64_t>(-1)},
        {"int64 fits 4", 4, 4, [](char *r, const AttributeMeta *a) { V::putInt64(r, a, 77); }, bytesOf<int32_t>(77)},
        {"int64 5e9 into 4", 0, 4, [](char *r, const AttributeMeta *a) { V::putInt64(r, a, 5000000000LL); },
         bytesOf<int32_t>(INT32_MAX)},
        {"int64 -5e9 into 4", 5, 4, [](char *r, const AttributeMeta *a) { V::putInt64(r, a, -5000000000LL); },
         bytesOf<int32_t>(INT32_MIN)},
        {"code 0 int64 into 8 clamps to 32 bits", 0, 8,
         [](char *r, const AttributeMeta *a) { V::putInt64(r, a, 5000000000LL); }, bytesOf<int64_t>(INT32_MAX)},
        {"type 9 int64 into 8", 9, 8, [](char *r, const AttributeMeta *a) { V::putInt64(r, a, 5000000000LL); },
         bytesOf<int64_t>(5000000000LL)},
        {"type 7 min into 8", 7, 8, [](char *r, const AttributeMeta *a) { V::putInt64(r, a, INT64_MIN); },
         bytesOf<int64_t>(INT64_MIN)},
        {"uint64 max into type 7", 7, 8, [](char *r, const AttributeMeta *a) { V::putUInt64(r, a, UINT64_MAX); },
         bytesOf<int64_t>(INT64_MAX)},
        // The unsigned type keeps every unsigned value whole; below 0 it holds 0.
        {"uint64 max into type 10", 10, 8, [](char *r, const AttributeMeta *a) { V::putUInt64(r, a, UINT64_MAX); },
         bytesOf<uint64_t>(UINT64_MAX)},
        {"int64 into type 10", 10, 8, [](char *r, const AttributeMeta *a) { V::putInt64(r, a, 5000000000LL); },
         bytesOf<uint64_t>(5000000000ULL)},
        {"negative into type 10", 10, 8, [](char *r, const AttributeMeta *a) { V::putInt64(r, a, -5); },
         bytesOf<uint64_t>(0)},
        {"uint64 fits", 8, 8, [](char *r, const AttributeMeta *a) { V::putUInt64(r, a, 123456789012ULL); },
         bytesOf<int64_t>(123456789012LL)},
        {"uint64 into code 0 width 4", 0, 4,
         [](char *r, const AttributeMeta *a) { V::putUInt64(r, a, 9000000000ULL); }, bytesOf<int32_t>(INT32_MAX)},
        // Values wider than their column are clamped to its range, never cut to low bytes.
        {"int 70000 into 2", 0, 2, [](char *r, const AttributeMeta *a) { V::putInt(r, a, 70000); },
         bytesOf<int16_t>(INT16_MAX)},
        {"int -70000 into 2", 4, 2, [](char *r, const AttributeMeta *a) { V::putInt(r, a, -70000); },
         bytesOf<int16_t>(INT16_MIN)},
        {"int64 65536 into 2", 0, 2, [](char *r, const AttributeMeta *a) { V::putInt64(r, a, 65536); },
         bytesOf<int16_t>(INT16_MAX)},
        {"type 6 int64 5e9 into 4", 6, 4, [](char *r, const AttributeMeta *a) { V::putInt64(r, a, 5000000000LL); },
         bytesOf<int32_t>(INT32_MAX)},
        {"type 9 int64 -5e9 into 4", 9, 4,
         [](char *r, const AttributeMeta *a) { V::putInt64(r, a, -5000000000LL); }, bytesOf<int32_t>(INT32_MIN)},
        {"type 7 int64 1e6 into 2", 7, 2, [](char *r, const AttributeMeta *a) { V::putInt64(r, a, 1000000); },
         bytesOf<int16_t>(INT16_MAX)},
        {"type 8 uint64 max into 2", 8, 2,
         [](char *r, const AttributeMeta *a) { V::putUInt64(r, a, UINT64_MAX); }, bytesOf<int16_t>(INT16_MAX)},
        {"type 6 int into 2", 6, 2, [](char *r, const AttributeMeta *a) { V::putInt(r, a, -40000); },
         bytesOf<int16_t>(INT16_MIN)},
        // Unsupported widths get the value clamped to the width, in host order.
        {"int into 1", 0, 1, [](char *r, const AttributeMeta *a) { V::putInt(r, a, 1000); }, {0x7F}},
        {"int into 3", 0, 3, [](char *r, const AttributeMeta *a) { V::putInt(r, a, -2); }, {0xFE, 0xFF, 0xFF}},
        {"int64 into 12", 9, 12, [](char *r, const AttributeMeta *a) { V::putInt64(r, a, -2); },
         {0xFE, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}},
        // A write to a column of the wrong type is traced and still carried out.
        {"int into a string column", 1, 4, [](char *r, const AttributeMeta *a) { V::putInt(r, a, 9); },
         bytesOf<int32_t>(9)},
        {"int64 into an unknown type", 42, 4, [](char *r, const AttributeMeta *a) { V::putInt64(r, a, 1LL << 40); },
         bytesOf<int32_t>(INT32_MAX)},
    };
    for (const WriteCase &c : cases) checkWrite(c);
}

// Points the global applicationLocale at a Latin-1 locale held inside this object and puts the old
// pointer back on destruction. The object must therefore outlive every conversion made under it;
// it restores the pointer even when an assertion leaves the test early.
struct Latin1Locale {
    Latin1Locale() : saved(applicationLocale) {
        locale.languageId = 1;
        locale.codepage = 819;
        strcpy(locale.codepageName, "ISO-8859-1");
        strcpy(locale.languageName, "English");
        applicationLocale = &locale;
    }
    ~Latin1Locale() { applicationLocale = saved; }
    LOC2_Locale locale{};
    LOC2_Locale *saved;
};

TEST(RowWriters, StringsArePaddedCutAndRepaired) {
    using V = VYClientClass;
    // Needed by the cases that pass true: they read their text in the application locale, where
    // \xE9 is one character that becomes the two bytes C3 A9.
    Latin1Locale latin1;
    // The converted "caf\xE9" takes 5 bytes in UTF-8. A column of 7 gets two blanks after it, a
    // column of 5 is filled exactly, and a column of 4 would end in a lone C3, which is replaced
    // by a blank.
    const WriteCase cases[] = {
        {"exact fit", 1, 4, [](char *r, const AttributeMeta *a) { V::putString(r, a, "abcd", false); }, text("abcd")},
        {"padded", 2, 6, [](char *r, const AttributeMeta *a) { V::putString(r, a, "ab", false); }, text("ab    ")},
        {"cut", 1, 3, [](char *r, const AttributeMeta *a) { V::putString(r, a, "abcdef", false); }, text("abc")},
        {"null text", 1, 3, [](char *r, const AttributeMeta *a) { V::putString(r, a, nullptr, false); },
         text("   ")},
        {"empty converted", 1, 3, [](char *r, const AttributeMeta *a) { V::putString(r, a, "", true); }, text("   ")},
        {"converted and padded", 1, 7, [](char *r, const AttributeMeta *a) { V::putString(r, a, "caf\xE9", true); },
         text("caf\xC3\xA9  ")},
        {"converted exact fit", 1, 5, [](char *r, const AttributeMeta *a) { V::putString(r, a, "caf\xE9", true); },
         text("caf\xC3\xA9")},
        {"converted character cut", 1, 4,
         [](char *r, const AttributeMeta *a) { V::putString(r, a, "caf\xE9", true); }, text("caf ")},
        {"converted text cut", 1, 3, [](char *r, const AttributeMeta *a) { V::putString(r, a, "abcdef", true); },
         text("abc")},
        {"string into a numeric column", 0, 4, [](char *r, const AttributeMeta *a) { V::putString(r, a, "x", false); },
         text("x   ")},
    };
    for (const WriteCase &c : cases) checkWrite(c);
}

TEST(RowWriters, Utf8StringsArePaddedCutAndRepaired) {
    using V = VYClientClass;
    // Makes a writer for one text. The lambda keeps only the pointer, which is fine for the
    // literals used here, and its UTF8String is gone before checkWrite looks at the row, so the
    // bytes must have been copied by then.
    auto utf8 = [](const char *s) {
        return [s](char *r, const AttributeMeta *a) {
            UTF8String value;
            value.initFromUTF8String(s);
            V::putUTF8String(r, a, &value);
        };
    };
    // A character cut by the column end is blanked as a whole: "ab" and a four-byte character in 5
    // bytes leave three bytes of it, and all three become blanks. In 6 bytes the character is
    // complete and stays.
    const WriteCase cases[] = {
        {"exact fit", 1, 3, utf8("abc"), text("abc")},
        {"padded", 2, 5, utf8("\xC3\xA9"), text("\xC3\xA9   ")},
        {"two-byte character cut after its first byte", 1, 4, utf8("abc\xC3\xA9"), text("abc ")},
        {"three-byte character cut after two bytes", 1, 2, utf8("\xE2\x82\xAC"), text("  ")},
        {"complete character at the end of a cut text", 1, 5, utf8("abc\xC3\xA9xyz"), text("abc\xC3\xA9")},
        {"four-byte character cut", 1, 5, utf8("ab\xF0\x9F\x98\x80"), text("ab   ")},
        {"four-byte character that just fits", 1, 6, utf8("ab\xF0\x9F\x98\x80"), text("ab\xF0\x9F\x98\x80")},
        {"no value", 1, 3, [](char *r, const AttributeMeta *a) { UTF8String empty; V::putUTF8String(r, a, &empty); },
         text("   ")},
        {"null object", 1, 2, [](char *r, const AttributeMeta *a) { V::putUTF8String(r, a, nullptr); }, text("  ")},
    };
    for (const WriteCase &c : cases) checkWrite(c);
}

TEST(RowWriters, HiddenColumnsAreLeftUntouched) {
    AttributeMeta hidden;
    hidden.setName(strdup("H"));
    hidden.setType(9);
    // No row offset is set after this, so the attribute keeps the one it was constructed with,
    // which the writers must take as hidden.
    hidden.setSize(8);
    unsigned char row[ROW];
    memset(row, CANARY, sizeof row);
    char *r = reinterpret_cast<char *>(row);
    UTF8String value;
    value.initFromUTF8String("text");
    VYClientClass::putInt(r, &hidden, 1);
    VYClientClass::putInt64(r, &hidden, 1);
    VYClientClass::putUInt64(r, &hidden, 1);
    VYClientClass::putString(r, &hidden, "text", false);
    VYClientClass::putString(r, &hidden, "text", true);
    VYClientClass::putUTF8String(r, &hidden, &value);
    for (unsigned char b : row) ASSERT_EQ(b, CANARY);
}

// The repair looks back from the end over continuation bytes to a lead byte and blanks the
// sequence if the lead announces more bytes than are left. F8 announces five, so four bytes are
// blanked; FC announces six and has them. In "ab\x80" the step back meets a plain 'b', so nothing
// changes.
TEST(RowWriters, CutCharacterRepair) {
    struct Case {
        std::string column;
        std::string expected;
    } cases[] = {
        {"abcd", "abcd"},
        {"ab\xC3\xA9", "ab\xC3\xA9"},
        {"abc\xC3", "abc "},
        {"a\xE2\x82\xAC", "a\xE2\x82\xAC"},
        {"ab\xE2\x82", "ab  "},
        {"\xE2\x82", "  "},
        {"a\xF0\x9F\x98", "a   "},
        {"\xF8\x80\x80\x80", "    "},
        {"\xFC\x80\x80\x80\x80\x80", "\xFC\x80\x80\x80\x80\x80"},
        // Continuation bytes back to the start without a lead byte: nothing to repair.
        {"\x80\x80\x80", "\x80\x80\x80"},
        {"ab\x80", "ab\x80"},
        {"\xC3", " "},
    };
    for (const Case &c : cases) {
        // The repair works in place, so it gets a copy; the length never changes, only bytes at
        // the end turn into blanks.
        std::string column = c.column;
        VYClientClass::fixUtf8Trucation(static_cast<int>(column.size()), column.data());
        EXPECT_EQ(column, c.expected) << "for a column of " << c.column.size() << " bytes";
    }
}

TEST(RowWriters, IntFromLongClampsToThe32BitRange) {
    AttributeMeta attr;
    // The cases one step past each limit are computed in int64_t, because adding 1 to INT32_MAX as
    // an int would overflow before the call.
    struct Case {
        int64_t value;
        int32_t expected;
    } cases[] = {{0, 0},
                 {INT32_MAX, INT32_MAX},
                 {INT32_MIN, INT32_MIN},
                 {int64_t{INT32_MAX} + 1, INT32_MAX},
                 {int64_t{INT32_MIN} - 1, INT32_MIN},
                 {INT64_MAX, INT32_MAX},
                 {INT64_MIN, INT32_MIN}};
    for (const Case &c : cases) EXPECT_EQ(VYClientClass::getIntFromLong(&attr, c.value), c.expected) << c.value;
}

} // namespace
