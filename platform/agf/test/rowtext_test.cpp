// A packed row's text as the control channel sends it: texts end at their first NUL and lose
// their blank padding, control bytes become blanks, integers are signed (or unsigned) decimal
// of their width.  The scans that find a text's end and its control bytes work many bytes at
// a time, so the cases put NULs, blanks and control bytes on either side of every 8- and
// 16-byte boundary, and many random rows are compared with a byte-at-a-time reading.
#include "agf_requests.h"
#include "zvafx.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <random>
#include <string>
#include <vector>

namespace {

using agf::Column;

Column textColumn(int offset, int length) { return {"T", ZVAFX_COLUMN_TEXT, offset, length}; }

// The text of a row, a byte at a time: what the control channel has always sent.
std::string plainReading(const std::vector<Column> &columns, const std::string &row) {
    std::string line;
    for (size_t i = 0; i < columns.size(); ++i) {
        const Column &c = columns[i];
        if (i) line += '\t';
        const char *at = row.data() + c.offset;
        if (c.type == ZVAFX_COLUMN_TEXT || c.type == ZVAFX_COLUMN_TEXT9) {
            size_t n = 0;
            while (n < static_cast<size_t>(c.length) && at[n] != '\0') ++n;
            while (n > 0 && at[n - 1] == ' ') --n;
            for (size_t k = 0; k < n; ++k) {
                const auto b = static_cast<unsigned char>(at[k]);
                line += b < 0x20 || b == 0x7f ? ' ' : at[k];
            }
            continue;
        }
        int64_t value = 0;
        uint64_t bits = 0;
        for (int k = c.length - 1; k >= 0; --k) bits = bits << 8 | static_cast<unsigned char>(at[k]);
        if (c.type == ZVAFX_COLUMN_UINT8) {
            line += std::to_string(bits);
            continue;
        }
        if (c.length < 8 && (bits >> (8 * c.length - 1)) & 1) bits |= ~uint64_t(0) << (8 * c.length);
        std::memcpy(&value, &bits, sizeof value);
        line += std::to_string(value);
    }
    return line;
}

std::string formatted(const std::vector<Column> &columns, const std::string &row) {
    std::string line = "left over", error;
    EXPECT_TRUE(agf::formatRow(columns, row, line, error)) << error;
    return line;
}

TEST(RowText, TextsEndAtTheirNulAndLoseTheirPaddingAndControlBytes) {
    struct Case {
        const char *name;
        std::string column; // the whole column, its width
        std::string text;
    } cases[] = {
        {"blank padding past 16 bytes", "abc" + std::string(61, ' '), "abc"},
        {"no padding", std::string(40, 'x'), std::string(40, 'x')},
        {"all blanks", std::string(48, ' '), ""},
        {"text ending on a 16-byte boundary", std::string(16, 'y') + std::string(16, ' '), std::string(16, 'y')},
        {"text ending a byte past a boundary", std::string(17, 'y') + std::string(15, ' '), std::string(17, 'y')},
        {"blank inside the text", "a b" + std::string(29, ' '), "a b"},
        {"NUL then padding", std::string("ab\0", 3) + std::string(29, ' '), "ab"},
        {"NUL then more text", std::string("ab\0cd", 5) + std::string(27, ' '), "ab"},
        {"blanks before a NUL", std::string("ab  \0zz", 7) + std::string(25, ' '), "ab"},
        {"NUL beyond 16 bytes", std::string(20, 'n') + std::string("\0q", 2) + std::string(10, ' '), std::string(20, 'n')},
        {"NUL first", std::string("\0abc", 4) + std::string(28, ' '), ""},
        {"NUL padding", "abc" + std::string(29, '\0'), "abc"},
        {"control bytes", std::string("a\tb\nc\rd\x1f" "e\x7f" "f\x01", 12) + std::string(20, ' '), "a b c d e f "},
        {"a control byte at every place of 24",
         std::string("\x01" "bcdefg\x02" "ijklmno\x03" "qrstuv\x04", 24) + std::string(8, ' '),
         " bcdefg ijklmno qrstuv "},
        {"a trailing control byte stays as a blank", "abc\t" + std::string(28, ' '), "abc "},
        {"a control byte in the last bytes past 16", std::string(18, 'k') + "\x02k" + std::string(12, ' '),
         std::string(18, 'k') + " k"},
        {"a NUL in the last bytes past 16", std::string(17, 'k') + std::string("\0kk", 3) + std::string(12, ' '),
         std::string(17, 'k')},
        {"UTF-8 and bytes from 0x80 are kept", "\xc3\xa9t\xc3\xa9 \xe2\x82\xac \xff\x80" + std::string(20, ' '),
         "\xc3\xa9t\xc3\xa9 \xe2\x82\xac \xff\x80"},
        {"DEL's neighbours 0x7e and 0x20 are kept", "~ ~" + std::string(29, ' '), "~ ~"},
        {"one byte", "z", "z"},
        {"one blank", " ", ""},
    };
    for (const Case &c : cases) {
        const std::vector<Column> columns = {textColumn(3, static_cast<int>(c.column.size()))};
        const std::string row = "---" + c.column + "+++";
        EXPECT_EQ(formatted(columns, row), c.text) << c.name;
        EXPECT_EQ(plainReading(columns, row), c.text) << c.name << " (the reference)";
    }
}

TEST(RowText, IntegersOfEachWidthAndTheirSigns) {
    struct Case {
        int type, length;
        std::string bytes; // little-endian
        const char *text;
    } cases[] = {
        {ZVAFX_COLUMN_INT2, 2, std::string("\xff\xff", 2), "-1"},
        {ZVAFX_COLUMN_INT2, 2, std::string("\xff\x7f", 2), "32767"},
        {ZVAFX_COLUMN_INT4, 4, std::string("\x00\x00\x00\x80", 4), "-2147483648"},
        {ZVAFX_COLUMN_INT4, 4, std::string("\x2a\x00\x00\x00", 4), "42"},
        {ZVAFX_COLUMN_INT8, 8, std::string("\x00\x00\x00\x00\x00\x00\x00\x80", 8), "-9223372036854775808"},
        {ZVAFX_COLUMN_UINT8, 8, std::string(8, '\xff'), "18446744073709551615"},
    };
    for (const Case &c : cases) {
        const std::vector<Column> columns = {{"I", c.type, 1, c.length}, textColumn(1 + c.length, 4)};
        const std::string row = "#" + c.bytes + "ok  ";
        EXPECT_EQ(formatted(columns, row), std::string(c.text) + "\tok") << c.text;
    }
}

TEST(RowText, ARowTooShortForAColumnIsRefusedAndLeavesTheBufferAsItWas) {
    const std::vector<Column> columns = {textColumn(0, 4), textColumn(4, 8)};
    std::string out = "DATA before\n", error;
    EXPECT_FALSE(agf::appendRow(columns, "abcdefg", out, error));
    EXPECT_EQ(out, "DATA before\n");
    EXPECT_NE(error.find("a row of 7 bytes is too short for column 'T' (bytes 4 to 11)"), std::string::npos) << error;
    EXPECT_TRUE(agf::appendRow(columns, "abcdefghijkl", out, error)) << error;
    EXPECT_EQ(out, "DATA before\nabcd\tefghijkl");
}

// A text is read sixteen bytes at a time, also where the column is narrower and the row goes
// on: the bytes of the columns after it (NULs, control bytes, letters) never reach its text,
// and a narrow column at the row's very end is read without passing the row.
TEST(RowText, ANarrowTextTakesNothingOfTheColumnsAfterIt) {
    struct Case {
        const char *name;
        std::string column; // the narrow column
        std::string after;  // the bytes of the row after it ("" : the column ends the row)
        std::string text;
    } cases[] = {
        {"letters after a full column", "abcd", std::string(20, 'z'), "abcd"},
        {"a NUL right after the column", "abc ", std::string("\0zzzzzzzzzzzzzzzzz", 18), "abc"},
        {"control bytes after the column", "ab", std::string("\t\n\x01\x7f", 4) + std::string(16, 'q'), "ab"},
        {"padding then another column's text", "x   ", "yyyy" + std::string(16, ' '), "x"},
        {"a control byte in the column, letters after", "a\tb", std::string(30, 'c'), "a b"},
        {"a NUL in the column, letters after", std::string("ab\0d", 4), std::string(30, 'c'), "ab"},
        {"fifteen bytes, one byte after", std::string(15, 'f'), "\x02", std::string(15, 'f')},
        {"a narrow column ends the row", "hello ", "", "hello"},
        {"a one-byte column ends the row", "\x05", "", " "},
        {"fifteen bytes end the row", std::string(14, 'e') + "\x1f", "", std::string(14, 'e') + " "},
    };
    for (const Case &c : cases) {
        // The narrow column after a two-byte integer, as a packed row may hold them.
        const std::vector<Column> columns = {{"I", ZVAFX_COLUMN_INT2, 0, 2},
                                             textColumn(2, static_cast<int>(c.column.size()))};
        const std::string row = std::string("\x07\x00", 2) + c.column + c.after;
        EXPECT_EQ(formatted(columns, row), "7\t" + c.text) << c.name;
        EXPECT_EQ(plainReading(columns, row), "7\t" + c.text) << c.name << " (the reference)";
    }
}

// Random rows of the bytes that matter (blank, NUL, control bytes, DEL, high bytes, letters)
// in runs, over columns of many widths and offsets: the same text as the byte-at-a-time reading.
TEST(RowText, RandomRowsReadAsTheByteAtATimeReading) {
    std::mt19937 random(20261225);
    const char alphabet[] = {' ', ' ', ' ', '\0', '\t', '\n', '\x1f', '\x7f', '\x80', '\xff', 'a', 'b', '~', '!'};
    for (int round = 0; round < 3000; ++round) {
        std::vector<Column> columns;
        int offset = 0;
        const int count = 1 + static_cast<int>(random() % 6);
        for (int i = 0; i < count; ++i) {
            const int pick = static_cast<int>(random() % 6);
            if (pick == 0) columns.push_back({"I", ZVAFX_COLUMN_INT4, offset, 4});
            else if (pick == 1) columns.push_back({"U", ZVAFX_COLUMN_UINT8, offset, 8});
            else columns.push_back({"T", pick == 2 ? ZVAFX_COLUMN_TEXT9 : ZVAFX_COLUMN_TEXT, offset,
                                    1 + static_cast<int>(random() % 300)});
            offset += columns.back().length;
        }
        std::string row;
        while (row.size() < static_cast<size_t>(offset)) {
            // A text, then a run of padding of blanks (or NULs), as packed rows hold them.
            const size_t text = random() % 40, padding = random() % 120;
            for (size_t k = 0; k < text; ++k) row += alphabet[random() % sizeof alphabet];
            row.append(padding, random() % 8 == 0 ? '\0' : ' ');
        }
        row.resize(static_cast<size_t>(offset));
        ASSERT_EQ(formatted(columns, row), plainReading(columns, row)) << "round " << round;
    }
}

} // namespace
