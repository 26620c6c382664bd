// Table output: widths in UTF-16 code units, cells cut at 1024 bytes, the counts checked.
#include "props_table.h"
#include "props_test_helper.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <sstream>

namespace propstest {

// The newline that ends the text adds no further line, so the callers can compare the count with
// the header plus the rows.
std::vector<std::string> tableLines(const std::string &text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
}

/* Python's count of UTF-16 code units of each text (hex-encoded through the command line). */
std::vector<int> pythonUtf16Counts(const std::vector<std::string> &texts) {
    // Hex digits mean nothing special to the shell, so the texts reach Python unchanged as words
    // separated by blanks. An empty text becomes a lone x, which h[1:] turns into no bytes and a
    // count of 0.
    std::string hex;
    for (const std::string &t : texts) {
        if (!hex.empty()) hex += ' ';
        hex += 'x'; // never an empty word
        // Read as unsigned so that byte C3 prints as "c3" and not as a sign-extended number that
        // would overflow the two digits.
        for (unsigned char c : t) {
            char b[3];
            snprintf(b, sizeof b, "%02x", c);
            hex += b;
        }
    }
    // The utf-16-le codec writes no byte order mark, so half the byte length is the number of
    // units: U+1F600 takes 4 bytes and counts 2.
    const std::string cmd = "python3 -c 'import sys\nfor h in sys.argv[1:]: "
                            "print(len(bytes.fromhex(h[1:]).decode(\"utf-8\").encode(\"utf-16-le\"))//2)' " +
                            hex;
    std::vector<int> out;
    FILE *p = popen(cmd.c_str(), "r");
    // A failed start gives an empty result, which the caller's size check reports.
    if (!p) return out;
    int n;
    while (fscanf(p, "%d", &n) == 1) out.push_back(n);
    pclose(p);
    return out;
}

// The widest text is Ångström with 8 units. The alignment test relies on that for its widths 8 and
// 9, so a wider text here changes those numbers.
const std::vector<std::string> kWideTexts = {
    "plain",
    "caf\xC3\xA9",                          // é precomposed
    "cafe\xCC\x81",                         // e and a combining accent: two units
    "\xC3\x85ngstr\xC3\xB6m",               // Ångström
    "\xE6\xBC\xA2\xE5\xAD\x97",             // CJK, one unit each
    "\xF0\x9F\x98\x80",                     // U+1F600, a surrogate pair
    "\xF0\xA0\x80\x80x\xF0\x9F\x87\xAB\xF0\x9F\x87\xB7", // U+20000, x, a flag of two regional indicators
    "",
};

TEST(PropsTable, WidthsEqualPythonsUtf16Counts) {
    std::vector<int> expected = pythonUtf16Counts(kWideTexts);
    // Must stop the test here, because the loop indexes expected by the position in kWideTexts.
    ASSERT_EQ(expected.size(), kWideTexts.size()) << "python3 did not answer";
    for (size_t i = 0; i < kWideTexts.size(); ++i) EXPECT_EQ(utf16Length(kWideTexts[i]), expected[i]) << i;
    // A fixed number for the surrogate pair, so the test does not rest on two computed counts
    // alone.
    EXPECT_EQ(expected[5], 2);
    // The literal is split because b is a hex digit and would otherwise be read as part of the
    // \xFF escape.
    EXPECT_EQ(utf16Length("a\xFF" "b"), 3); // a malformed byte counts as one replacement
}

TEST(PropsTable, HeadersAndCellsLineUp) {
    TableHost host;
    host.messages = {{"001U", "Type"}, {"002U", "Value"}};
    std::vector<std::string> cells = {"A", "BBBB", "CC", "D"};
    // A column is as wide as its longest header or cell, here 4 and 5, with one blank between
    // columns. The last column is filled too, hence the blank after BBBB.
    EXPECT_EQ(outputResourceData2(host, {"001U", "002U"}, 2, true, 0, "ycxshowmfxprefsUsg.xml", cells, kTableLayout),
              0);
    EXPECT_EQ(host.printed, "Type Value\n"
                            "A    BBBB \n"
                            "CC   D    \n");
}

TEST(PropsTable, WideCellsAlignByUtf16Units) {
    TableHost host;
    host.messages = {{"001U", "T"}, {"002U", "V"}, {"003U", "W"}};
    std::vector<std::string> cells;
    for (const std::string &t : kWideTexts) {
        cells.push_back(t);
        cells.push_back(t + "|");
        cells.push_back("end");
    }
    // The call can shorten cells in the caller's vector, so the comparison at the end needs a
    // copy.
    const std::vector<std::string> original = cells;
    ASSERT_EQ(outputResourceData2(host, {"001U", "002U", "003U"}, 3, true, 0, "u", cells, kTableLayout), 0);
    const std::vector<std::string> lines = tableLines(host.printed);
    ASSERT_EQ(lines.size(), kWideTexts.size() + 1);
    // Every line has the third column at the same UTF-16 offset: widths 8 and 9.
    for (size_t i = 1; i < lines.size(); ++i) {
        const std::string &line = lines[i];
        // Everything before the last column is measured: 8 units, a blank, 9 units and a blank
        // make 19, whatever number of bytes the texts take.
        const std::string head = line.substr(0, line.rfind("end"));
        EXPECT_EQ(utf16Length(head), 8 + 1 + 9 + 1) << i;
    }
    EXPECT_EQ(cells, original); // nothing cut
}

TEST(PropsTable, HeaderWiderThanCellsSetsTheWidth) {
    TableHost host;
    host.messages = {{"001U", "A rather long header"}, {"002U", "V"}};
    std::vector<std::string> cells = {"x", "y"};
    ASSERT_EQ(outputResourceData2(host, {"001U", "002U"}, 2, true, 0, "u", cells, kTableLayout), 0);
    // The header is 20 units wide, so x is followed by 19 blanks of filling and the one between
    // the columns.
    EXPECT_EQ(host.printed, "A rather long header V\nx" + std::string(20, ' ') + "y\n");
}

// The number of cells must be a nonzero multiple of a positive column count, and there must be one
// header for each column. Five cells in two columns fail, as do one or three headers for two
// columns.
TEST(PropsTable, CountsThatDoNotFitPrintNothing) {
    struct FitCase {
        std::vector<std::string> headers;
        int columns;
        size_t cells;
    } cases[] = {
        {{"001U", "002U"}, 2, 5}, {{"001U", "002U"}, 2, 0}, {{"001U"}, 2, 4},
        {{}, 0, 4},               {{}, -1, 4},              {{"001U", "002U", "003U"}, 2, 4},
    };
    for (const FitCase &c : cases) {
        TableHost host;
        std::vector<std::string> cells(c.cells, "x");
        EXPECT_EQ(outputResourceData2(host, c.headers, c.columns, true, 0, "u", cells, kTableLayout), 1);
        EXPECT_EQ(outputResourceData2(host, c.headers, c.columns, true, 0, "u", cells, 2), 1);
        EXPECT_EQ(host.printed, "");
        // The counts are checked before a message is fetched, so a refused call has no effect on
        // the host.
        EXPECT_EQ(host.lookups, 0);
    }
}

TEST(PropsTable, LongCellIsPrintedCut) {
    TableHost host;
    host.messages = {{"001U", "H"}};
    std::vector<std::string> cells = {std::string(2000, 'x'), "y"};
    ASSERT_EQ(outputResourceData2(host, {"001U"}, 1, true, 0, "u", cells, kTableLayout), 0);
    // The cut is made in the caller's vector, and the column width follows the shortened cell:
    // 1024, which fills both H and y with 1023 blanks.
    EXPECT_EQ(cells[0], std::string(1024, 'x'));
    EXPECT_EQ(host.printed, "H" + std::string(1023, ' ') + "\n" + std::string(1024, 'x') + "\n" + "y" +
                                std::string(1023, ' ') + "\n");
}

// A cell is cut at 1024 bytes, or at the start of the sequence that crosses that point. With 1021
// letters and a 4-byte emoji the text has 1025 bytes, the cut would fall inside the emoji, and
// 1021 bytes remain.
TEST(PropsTable, CutNeverSplitsAUtf8Sequence) {
    const std::string e = "\xC3\xA9", han = "\xE6\xBC\xA2", emoji = "\xF0\x9F\x98\x80";
    struct CutCase {
        std::string cell;
        size_t kept;
    } cases[] = {
        {std::string(1024, 'a'), 1024},
        {std::string(1025, 'a'), 1024},
        {std::string(1023, 'a') + e, 1023},       // é would straddle the cut
        {std::string(1022, 'a') + e + "b", 1024}, // é ends at the cut
        {std::string(1022, 'a') + han, 1022},
        {std::string(1021, 'a') + emoji, 1021},
        {std::string(1023, 'a') + emoji + "z", 1023},
        {std::string(1020, 'a') + emoji + "z", 1024},
        {std::string(1020, 'a') + std::string(8, '\x80'), 1024}, // stray continuation bytes: no sequence
    };
    for (const CutCase &c : cases) {
        std::string cell = c.cell;
        cutCell(cell);
        EXPECT_EQ(cell.size(), c.kept);
        EXPECT_EQ(cell, c.cell.substr(0, c.kept));
    }
    std::string wide;
    for (int i = 0; i < 700; ++i) wide += han; // 2100 bytes
    std::vector<std::string> cells = {wide};
    std::vector<int> widths;
    TableHost host;
    // 1024 bytes hold 341 whole characters of 3 bytes, so 1023 bytes are kept, and each character
    // counts as one unit.
    maxColumnWidth(host, 1, cells, widths, "u", false, false);
    EXPECT_EQ(cells[0].size(), 1023u);
    EXPECT_EQ(widths, std::vector<int>{341});
}

TEST(PropsTable, HugeHeaderIsMeasuredWhole) {
    TableHost host;
    std::string header;
    for (int i = 0; i < 5000; ++i) header += (i % 3 == 0) ? "\xE6\xBC\xA2" : "h";
    host.messages = {{"001U", header}, {"002U", "V"}};
    std::vector<std::string> cells = {"a", "b"};
    std::vector<int> widths;
    std::vector<std::string> ids = {"001U", "002U"};
    // With the first flag true the ids are looked up and their texts measured; the ids themselves
    // would give a width of 4. The header takes more than 1024 bytes but is neither cut nor
    // measured short.
    maxColumnWidth(host, 2, ids, widths, "u", true, false);
    EXPECT_EQ(widths, (std::vector<int>{5000, 1}));
    ASSERT_EQ(outputResourceData2(host, ids, 2, true, 0, "u", cells, kTableLayout), 0);
    const std::vector<std::string> lines = tableLines(host.printed);
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0], header + " V");
    EXPECT_EQ(lines[1], "a" + std::string(4999, ' ') + " b");
}

TEST(PropsTable, MissingHeaderTextMeasuresZero) {
    TableHost host;
    host.messages = {{"002U", "Value"}};
    std::vector<std::string> cells = {"abc", "d"};
    ASSERT_EQ(outputResourceData2(host, {"001U", "002U"}, 2, true, 0, "u", cells, kTableLayout), 0);
    // The header without a text is printed as blanks: 3 for the width set by abc and one between
    // the columns.
    EXPECT_EQ(host.printed, "    Value\nabc d    \n");
}

TEST(PropsTable, SeparatorTurnsFillingOff) {
    TableHost host;
    host.messages = {{"001U", "Type"}, {"002U", "Value"}};
    std::vector<std::string> cells = {"A", "BBBB", std::string(1500, 'c'), "D"};
    // With a separator the cells are joined as they are, so no widths are needed and the cut that
    // comes with measuring does not happen.
    ASSERT_EQ(outputResourceData2(host, {"001U", "002U"}, 2, true, ',', "u", cells, kTableLayout), 0);
    EXPECT_EQ(host.printed, "Type,Value\nA,BBBB\n" + std::string(1500, 'c') + ",D\n"); // unmeasured: not cut
    TableHost quiet;
    ASSERT_EQ(outputResourceData2(quiet, {"001U", "002U"}, 2, false, 0, "u", cells, kTableLayout), 0);
    EXPECT_EQ(quiet.printed.substr(0, 5), "A    ");
    // With headers switched off the ids are not looked up, even though they are passed in.
    EXPECT_EQ(quiet.lookups, 0);
}

TEST(PropsTable, KeyValueLayout) {
    TableHost host;
    std::vector<std::string> cells = {"INSTALL", "ALL", "UP", std::string(1100, 'v'), "\xE6\xBC\xA2", "x"};
    ASSERT_EQ(outputResourceData2(host, {}, 2, false, 0, "u", cells, 0), 0);
    // Layout 0 prints pairs, with keys filled to the widest one: INSTALL has 7 units, so the
    // one-unit CJK key gets 6 blanks. Values are not cut at 1024 bytes, and an empty line closes
    // the output.
    EXPECT_EQ(host.printed, "INSTALL: ALL\nUP     : " + std::string(1100, 'v') + "\n\xE6\xBC\xA2      : x\n\n");
    TableHost plain;
    ASSERT_EQ(outputResourceData2(plain, {}, 2, false, '=', "u", cells, 0), 0);
    // A separator replaces both the colon and the filling of the keys.
    EXPECT_EQ(plain.printed.substr(0, 16), "INSTALL=ALL\nUP=v");
}

} // namespace propstest
