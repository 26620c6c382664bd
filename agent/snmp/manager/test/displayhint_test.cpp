#include "displayhint.h"

#include "ywn.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cctype>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <ostream>
#include <sstream>
#include <string>

namespace {

struct FreeText {
    void operator()(char *text) const { free(text); }
};
using Text = std::unique_ptr<char, FreeText>;

// DateAndTime: 2024-12-16 14:30:00.5 at UTC+1:00.
const char kDateAndTime[] = "2d-1d-1d,1d:1d:1d.1d,1a1d:1d";

struct OctetCase {
    const char *hint;
    const char *value;
    const char *expected;
};

// A text of a case as it stands in the case's test name: characters a test name could not
// carry (separators of the test runner's lists among them) read as "?".
std::string listed(const char *text) {
    std::string name;
    for (const char *p = text; *p; ++p) name += isalnum(static_cast<unsigned char>(*p)) || strchr(".,:/*-_", *p) ? *p : '?';
    return name;
}
void PrintTo(const OctetCase &c, std::ostream *os) { *os << "hint " << listed(c.hint) << " value " << listed(c.value); }

const OctetCase kOctetCases[] = {
    // Hex form and plain form of the value.
    {"1x:", "0x001aff", "00:1a:ff"},
    {"1x:", "AB", "41:42"},
    {"1X:", "0x001AFF", "00:1a:ff"},
    {"1d.1d.1d.1d", "0x0a010203", "10.1.2.3"},
    {"1d.1d.1d.1d", "ABCD", "65.66.67.68"},
    {"255a", "abc", "abc"},
    {"255a", "0x616263", "abc"},
    {"255t", "0xc3a974", "\xc3\xa9t"},
    {"255t", "\xc3\xa9t", "\xc3\xa9t"},
    {"12A", "hello", "hello"},
    // DateAndTime with and without its time zone, and cut short.
    {kDateAndTime, "0x07e80c100e1e00052b0100", "2024-12-16,14:30:0.5,+1:0"},
    {kDateAndTime, "0x07e80c100e1e0005", "2024-12-16,14:30:0.5"},
    {kDateAndTime, "0x07e80c", "2024-12"},
    // The last specification goes on over the remaining octets.
    {"2x", "0x010203", "010203"},
    {"2x:", "0x010203", "0102:03"},
    {"1d.1x", "0x01aabbcc", "1.aabbcc"},
    {"1da", "0x0102", "1a2"},
    // Repeat indicator: the count octet is consumed, the terminator closes the repetitions.
    {"*1d,", "0x020708", "7,8"},
    {"*1d,;", "0x02070803090909", "7,8;9,9,9"},
    {"*1x:/", "0x02aabb01cc", "aa:bb/cc"},
    {"*1d,;1x:", "0x00abcd", ";ab:cd"},
    {"*1x:", "0x050102", "01:02"},
    {"*1x:", "0x03", ""},
    {"*2d/1a", "0x02000100026f6b", "1/2/ok"},
    // Numbers are unsigned big-endian; groups wider than 64 bits keep their last 8 octets.
    {"4d", "0xffffffff", "4294967295"},
    {"8d", "0xffffffffffffffff", "18446744073709551615"},
    {"10d", "0x0100ffffffffffffffff", "18446744073709551615"},
    {"1o", "0x08", "10"},
    {"2o", "0x01ff", "777"},
    // A value shorter than the hint wants.
    {"1d.1d.1d.1d", "0x0a01", "10.1"},
    {"4d", "0x0102", "258"},
    {"", "abc", ""},
    // Malformed first specification: an empty text.
    {"x", "abc", ""},
    {"1q", "abc", ""},
    {"1", "abc", ""},
    {"*", "abc", ""},
    {"*1", "abc", ""},
    {"-1d", "abc", ""},
    {"**1d", "abc", ""},
    {"0x", "abc", ""},
    // Malformed later specification: the text ends there.
    {"1d.2", "0x0102", "1."},
    {"1d.0x", "0x0102", "1."},
    {"1d.1q", "0x0102", "1."},
    // Huge octet lengths take the rest of the value.
    {"99999999999999999999a", "abc", "abc"},
    {"4294967296x", "abc", "616263"},
    {"2147483647d", "0x0102", "258"},
    // Texts that only look like the hex form are taken as their bytes.
    {"1d.", "0xabc", "48.120.97.98.99"},
    {"1d.", "0xzz", "48.120.122.122"},
    {"1d.", "0X01", "48.88.48.49"},
    {"1x", "0x", ""},
    // A text cannot carry NUL octets.
    {"255a", "0x61006200", "ab"},
};

class OctetHint : public ::testing::TestWithParam<OctetCase> {};

TEST_P(OctetHint, FormatsTheValue) {
    const OctetCase &c = GetParam();
    Text text(DisplayHint::stringFromHint(c.hint, c.value, static_cast<int>(strlen(c.value))));
    ASSERT_NE(text, nullptr);
    EXPECT_EQ(std::string(text.get()), c.expected) << "hint " << c.hint << " value " << c.value;
}

INSTANTIATE_TEST_SUITE_P(Table, OctetHint, ::testing::ValuesIn(kOctetCases));

// A value from the network comes with its length and need not end in a NUL; nothing past the
// length or an earlier NUL is read (AddressSanitizer catches a read past the buffer).
TEST(DisplayHintValue, ReadsNoFurtherThanItsLengthOrNul) {
    const std::string hexForm = "0x0a010203";
    std::unique_ptr<char[]> exact(new char[hexForm.size()]);
    memcpy(exact.get(), hexForm.data(), hexForm.size());
    Text text(DisplayHint::stringFromHint("1d.", exact.get(), static_cast<int>(hexForm.size())));
    ASSERT_NE(text, nullptr);
    EXPECT_STREQ(text.get(), "10.1.2.3");

    struct {
        const char *hint;
        const char *value;
        int length;
        const char *expected;
    } const cases[] = {
        {"255a", "abcdef", 3, "abc"},
        {"255a", "abcdef", 0, ""},
        {"255a", "AB", 100, "AB"},
        {"255a", "AB", INT_MAX, "AB"},
        {"1d.", "0x0a01", 4, "10"},
        {"1d.", "0x0a01ff", 6, "10.1"},
    };
    for (const auto &c : cases) {
        Text out(DisplayHint::stringFromHint(c.hint, c.value, c.length));
        ASSERT_NE(out, nullptr);
        EXPECT_STREQ(out.get(), c.expected) << c.value << " length " << c.length;
    }
}

TEST(DisplayHintValue, MissingArgumentsGiveNull) {
    EXPECT_EQ(DisplayHint::stringFromHint(nullptr, "abc", 3), nullptr);
    EXPECT_EQ(DisplayHint::stringFromHint("1x", nullptr, 3), nullptr);
    EXPECT_EQ(DisplayHint::stringFromHint("1x", "abc", -1), nullptr);
    EXPECT_EQ(DisplayHint::stringFromHint(nullptr, 5), nullptr);
}

// The detail trace follows the formatting step by step.
TEST(DisplayHintValue, DetailTraceRecordsTheSteps) {
    char path[] = "/tmp/displayhint-trace-XXXXXX";
    const int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    close(fd);
    ASSERT_EQ(TRC1_Set(("DETAIL > " + std::string(path)).c_str()), 0);
    Text text(DisplayHint::stringFromHint("*1d,;", "0x02070801ff", 12));
    TRC1_Restore();
    ASSERT_NE(text, nullptr);
    EXPECT_STREQ(text.get(), "7,8;255");

    std::ifstream in(path);
    std::stringstream trace;
    trace << in.rdbuf();
    unlink(path);
    const char *const lines[] = {"repetition count encountered, count=2", "length of group=1",
                                 "decimal group", "appending <7>", "appending separator character ,",
                                 "appending separator character ;", "Continuing scanning ...",
                                 "appending <255>"};
    for (const char *line : lines) {
        EXPECT_NE(trace.str().find(line), std::string::npos) << line << "\n" << trace.str();
    }
}

struct IntegerCase {
    const char *hint;
    int value;
    const char *expected;
};
void PrintTo(const IntegerCase &c, std::ostream *os) { *os << "hint " << listed(c.hint) << " value " << c.value; }

const IntegerCase kIntegerCases[] = {
    {"d", 1234, "1234"},
    {"D", -1234, "-1234"},
    {"d", INT_MIN, "-2147483648"},
    {"d-2", 1234, "12.34"},
    {"D-2", 5, "0.05"},
    {"d-2", -5, "-0.05"},
    {"d-2", -1234, "-12.34"},
    {"d-2", 1200, "12.00"},
    {"d-2", 0, "0.00"},
    {"d-1", 123456789, "12345678.9"},
    {"d-3", INT_MIN, "-2147483.648"},
    {"d-0", 7, "7"},
    {"d-12", 5, "0.000000000005"},
    {"x", 255, "ff"},
    {"X", -1, "ffffffff"},
    {"o", 8, "10"},
    {"O", -1, "37777777777"},
    {"b", 5, "101"},
    {"b", 0, "0"},
    {"B", -1, "11111111111111111111111111111111"},
    // Malformed integer hints: an empty text.
    {"", 5, ""},
    {"q", 5, ""},
    {"dd", 5, ""},
    {"d-", 5, ""},
    {"d-x", 5, ""},
    {"d-2x", 5, ""},
    {"x-2", 5, ""},
    {"d-65", 5, ""},
    {"d-99999999999999999999", 5, ""},
};

class IntegerHint : public ::testing::TestWithParam<IntegerCase> {};

TEST_P(IntegerHint, FormatsTheValue) {
    const IntegerCase &c = GetParam();
    Text text(DisplayHint::stringFromHint(c.hint, c.value));
    ASSERT_NE(text, nullptr);
    EXPECT_EQ(std::string(text.get()), c.expected) << "hint " << c.hint << " value " << c.value;
}

INSTANTIATE_TEST_SUITE_P(Table, IntegerHint, ::testing::ValuesIn(kIntegerCases));

TEST(IntegerHintLimits, SixtyFourDecimalsIsTheLongest) {
    Text text(DisplayHint::stringFromHint("d-64", 1));
    ASSERT_NE(text, nullptr);
    EXPECT_EQ(std::string(text.get()), "0." + std::string(63, '0') + "1");
}

struct SeqCase {
    const char *hint;
    bool parsed;
    bool repeated;
    int length;
    char format;
    char displaySep;
    char repeatSep;
    int position;
};
void PrintTo(const SeqCase &c, std::ostream *os) { *os << "hint " << listed(c.hint); }

const SeqCase kSeqCases[] = {
    {"*2x:/", true, true, 2, 'x', ':', '/', 5},
    {"1d.-", true, false, 1, 'd', '.', 0, 3},
    {"*1d,1x", true, true, 1, 'd', ',', 0, 4},
    {"*1d*1x", true, true, 1, 'd', 0, 0, 3},
    {"255a", true, false, 255, 'a', 0, 0, 4},
    {"1x*", true, false, 1, 'x', 0, 0, 2},
    {"3O", true, false, 3, 'O', 0, 0, 2},
    {"1t::", true, false, 1, 't', ':', 0, 3},
    {"", false, false, 0, ' ', 0, 0, 0},
    {"x", false, false, 0, ' ', 0, 0, 0},
    {"1q", false, false, 0, ' ', 0, 0, 0},
    {"12", false, false, 0, ' ', 0, 0, 0},
    {"0x", false, false, 0, ' ', 0, 0, 0},
    {"**1d", false, false, 0, ' ', 0, 0, 0},
};

class SeqInfoParse : public ::testing::TestWithParam<SeqCase> {};

TEST_P(SeqInfoParse, ReadsOneSpecification) {
    const SeqCase &c = GetParam();
    SeqInfo seq(c.hint);
    EXPECT_EQ(seq.length() > 0, c.parsed);
    EXPECT_EQ(seq.isSeqRepeated(), c.repeated);
    EXPECT_EQ(seq.length(), c.length);
    const char f = c.format;
    EXPECT_EQ(seq.isSeqHex(), f == 'x' || f == 'X');
    EXPECT_EQ(seq.isSeqDec(), f == 'd' || f == 'D');
    EXPECT_EQ(seq.isSeqOct(), f == 'o' || f == 'O');
    EXPECT_EQ(seq.isSeqAsc(), f == 'a' || f == 'A');
    EXPECT_EQ(seq.isSeqUTF8(), f == 't' || f == 'T');
    EXPECT_EQ(seq.isDisplaySepChar(), c.displaySep != 0);
    EXPECT_EQ(seq.displaySepChar(), c.displaySep);
    EXPECT_EQ(seq.isRepeatSepChar(), c.repeatSep != 0);
    EXPECT_EQ(seq.repeatSepChar(), c.repeatSep);
    EXPECT_EQ(seq.position(), c.position);
}

INSTANTIATE_TEST_SUITE_P(Table, SeqInfoParse, ::testing::ValuesIn(kSeqCases));

TEST(SeqInfoWalk, ContinuationKeepsTheLastAndAFailureRestoresThePosition) {
    const char *hint = "1d.1x";
    SeqInfo seq(hint);
    EXPECT_TRUE(seq.isSeqDec());
    EXPECT_TRUE(seq.isThereMore(hint));
    ASSERT_TRUE(seq.nextInfo(hint, true));
    EXPECT_TRUE(seq.isSeqHex());
    EXPECT_FALSE(seq.isThereMore(hint));
    ASSERT_TRUE(seq.nextInfo(hint, true));  // the end: the last one stays in force
    EXPECT_TRUE(seq.isSeqHex());
    ASSERT_TRUE(seq.nextInfo(hint, false));  // without continuation: from the start again
    EXPECT_TRUE(seq.isSeqDec());
    EXPECT_EQ(seq.position(), 3);

    const char *bad = "1d.1q";
    SeqInfo broken(bad);
    EXPECT_FALSE(broken.nextInfo(bad, true));
    EXPECT_EQ(broken.position(), 3);
    EXPECT_EQ(broken.length(), 0);
    EXPECT_FALSE(broken.nextInfo(bad, true));  // nothing in force to keep

    SeqInfo empty("");
    EXPECT_FALSE(empty.nextInfo("", false));
    EXPECT_FALSE(empty.isThereMore(""));
}

TEST(SeqInfoWalk, DateAndTimeHasTenSpecifications) {
    SeqInfo seq(kDateAndTime);
    std::string formats(1, seq.isSeqDec() ? 'd' : '?');
    std::string separators(1, seq.displaySepChar());
    while (seq.isThereMore(kDateAndTime)) {
        ASSERT_TRUE(seq.nextInfo(kDateAndTime, true));
        formats += seq.isSeqDec() ? 'd' : seq.isSeqAsc() ? 'a' : '?';
        separators += seq.isDisplaySepChar() ? seq.displaySepChar() : '_';
    }
    EXPECT_EQ(formats, "dddddddadd");
    EXPECT_EQ(separators, std::string("--,::.,_:_"));
}

TEST(HexText, HexAndOctalOfARun) {
    const unsigned char bytes[] = {0x00, 0x1a, 0xff, 0x10};
    const unsigned char wide[] = {0x00, 0x01, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff};
    EXPECT_EQ(Hex::toHexString(bytes, 1, 2), "1aff");
    EXPECT_EQ(Hex::toHexString(bytes, 0, 4), "001aff10");
    EXPECT_EQ(Hex::toHexString(bytes, 2, 0), "");
    EXPECT_EQ(Hex::toOctalString(bytes, 3, 1), "20");
    EXPECT_EQ(Hex::toOctalString(bytes, 1, 2), "15377");
    EXPECT_EQ(Hex::toOctalString(bytes, 0, 1), "0");
    EXPECT_EQ(Hex::toOctalString(bytes, 0, 0), "0");
    // Nine bytes keep their last eight: 2^64 - 1.
    EXPECT_EQ(Hex::toOctalString(wide, 1, 9), "1777777777777777777777");
    EXPECT_EQ(Hex::toOctalString(wide, 0, 10), "1777777777777777777777");
}

} // namespace

// The agent packs every text cell of a hinted column through formatCell: an integer hint
// formats a number as net-snmp shows it (sysServices 74 with d-2 is "0.74"), an octet hint
// formats octets, and a cell an integer hint cannot read keeps its own text.
TEST(DisplayHintCell, IntegerAndOctetHintsByTheirFirstCharacter) {
    struct Case {
        const char *hint, *text, *expected;
    } cases[] = {
        {"d-2", "74", "0.74"},          {"d-2", "-5", "-0.05"},     {"d", "74", "74"},
        {"x", "255", "ff"},             {"X", "4294967295", "ffffffff"}, {"b", "5", "101"},
        {"o", "8", "10"},               {"d", "4000000000", "4000000000"}, {"d-2", "abc", "abc"},
        {"x", "", ""},                  {"d-1", "12x", "12x"},      {"1x:", "AB", "41:42"},
        {"255a", "abc", "abc"},         {"1d.1d.1d.1d", "ABCD", "65.66.67.68"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.hint) + " on " + c.text);
        char *formatted = DisplayHint::formatCell(c.hint, c.text);
        ASSERT_NE(formatted, nullptr);
        EXPECT_STREQ(formatted, c.expected);
        free(formatted);
    }
    EXPECT_EQ(DisplayHint::formatCell(nullptr, "1"), nullptr);
    EXPECT_EQ(DisplayHint::formatCell("d", nullptr), nullptr);
}
