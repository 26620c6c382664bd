/*
 * Checks the library's free helpers for messages, strings, numbers, times, environment settings
 * and code pages. Messages go to the trace, so their tests redirect it to a file for the length of
 * one call and search what was written. The code page tables are compared byte by byte with the
 * system's iconv program. The trace target and the environment are shared by the process, so each
 * test puts back what it changes.
 */
#include "gsv.h"
#include "gsv_helpers.h"
#include "ywn.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <unistd.h>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

// The trace lines written while fn runs.
template <typename Fn>
std::string traceOf(Fn fn) {
    // One file per process: ctest runs these tests in parallel processes.
    std::string path = ::testing::TempDir() + "gsv_helpers_trace." + std::to_string(getpid()) + ".log";
    // A file left by an earlier process with the same number would otherwise add its lines to the
    // result.
    std::remove(path.c_str());
    // EXPECT and not ASSERT, because ASSERT returns without a value and this function returns a
    // string.
    EXPECT_EQ(TRC1_Set(("ERROR > " + path).c_str()), 0);
    fn();
    // Restored before the file is read, so that the trace no longer writes to it.
    EXPECT_EQ(TRC1_Restore(), 0);
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    std::remove(path.c_str());
    return s.str();
}

// The text of a message after "length(N) ", or the whole line.
std::string messageLine(const char *prefix, const char *text, const char *p1, const char *p2, const char *p3,
                        const char *p4) {
    // The id is fixed, as callers only need to see that it stays out of the line.
    return traceOf([&] { GSV_outputStatusMessage(prefix, "id", text, p1, p2, p3, p4); });
}

// The length counts the finished text: with "user1", "SIAPI" and "AttrList" it is 52. A missing
// third parameter becomes "?", seven characters shorter, which gives 45. A text without a
// placeholder is written without a length, and a lone "&" at the end takes the first parameter.
TEST(GsvMessages, PlaceholdersTakeTheParametersInOrder) {
    struct Case {
        const char *text, *p1, *p2, *p3, *expected;
    } cases[] = {
        {"User &1 access to service &2[&3] allowed", "user1", "SIAPI", "AttrList",
         "P length(52) User user1 access to service SIAPI[AttrList] allowed"},
        {"User &1 access to service &2[&3] allowed", "user1", "SIAPI", nullptr,
         "P length(45) User user1 access to service SIAPI[?] allowed"},
        {msgXML[16], "u", "GRP", nullptr,
         "P length(91) Access Authorization Group Profile user u definition rejected. Unknown assignment GRP group"},
        {"no placeholder", "x", nullptr, nullptr, "P no placeholder"},
        {"trailing &", "x", nullptr, nullptr, "P length(10) trailing x"},
    };
    for (const Case &c : cases) {
        std::string line = messageLine("P", c.text, c.p1, c.p2, c.p3, nullptr);
        // The newline makes the expected text reach the end of the line, so extra text after it
        // fails too.
        EXPECT_NE(line.find(std::string(c.expected) + "\n"), std::string::npos) << line;
        EXPECT_EQ(line.find(" id "), std::string::npos);
    }
    // A null text writes no line at all.
    EXPECT_EQ(messageLine("P", nullptr, "a", nullptr, nullptr, nullptr), "");
}

TEST(GsvMessages, LongTextIsCutAt255) {
    std::string big(300, 'a');
    // The 300 characters fill the whole limit by themselves, so " tail" is lost and the length
    // reads 255.
    std::string line = messageLine("P", "&1 tail", big.c_str(), nullptr, nullptr, nullptr);
    EXPECT_NE(line.find("P length(255) " + std::string(255, 'a') + "\n"), std::string::npos);
    // There are four parameters at most, and the text ends at &5: " end" is not written either.
    std::string many = messageLine("P", "&1&2&3&4&5 end", "a", "b", "c", "d");
    EXPECT_NE(many.find("P length(4) abcd\n"), std::string::npos) << many;
}

// Values cast from 4 and 2 pick a text from their tables. 5 and 9 have no text there, and the
// calls must then leave the trace empty.
TEST(GsvMessages, TableMessagesWriteTheirTextsOrNothing) {
    std::string op = traceOf([] { GSV_outputAAGPOperMessage(static_cast<AAGP_Status_Msg>(4), "u", "CLI", "Exec"); });
    EXPECT_NE(op.find("*AAGP-INFO: length(41) User u access to service CLI[Exec] denied"), std::string::npos) << op;
    EXPECT_EQ(traceOf([] { GSV_outputAAGPOperMessage(static_cast<AAGP_Status_Msg>(5), "u", nullptr, nullptr); }), "");
    EXPECT_EQ(traceOf([] { GSV_outputXMLvalidationMsg("X", static_cast<XML_Validation_Msg>(9), "a", nullptr, nullptr); }), "");
    std::string v = traceOf([] { GSV_outputXMLvalidationMsg("X", static_cast<XML_Validation_Msg>(2), "foo", nullptr, nullptr); });
    EXPECT_NE(v.find("X length(30) XML begin tag foo unrecognized"), std::string::npos) << v;
}

// Trimming works in the caller's buffer and returns a pointer to the first character kept, which
// need not be the start of the buffer.
TEST(GsvHelpers, TrimCharsAndWhiteSpaces) {
    char a[] = "xxabxx";
    char *r = GSV_TrimChars(a, 0, 'x');
    EXPECT_STREQ(r, "ab");
    // Seven bytes are compared, the literal's own terminator included. The leading x's stay where
    // they were, and both trailing ones are overwritten with zeros.
    EXPECT_EQ(std::memcmp(a, "xxab\0\0", 7), 0);
    char b[] = "xxx";
    // A text made up of the trimmed character alone becomes empty, while null comes back as null.
    EXPECT_STREQ(GSV_TrimChars(b, 0, 'x'), "");
    EXPECT_EQ(GSV_TrimChars(nullptr, 0, 'x'), nullptr);
    char c[] = " \t a b\r\n";
    // Blanks, tabs and line ends go from both ends, but the blank inside the text stays.
    EXPECT_STREQ(GSV_RemoveStringWhiteSpaces(c, 0), "a b");
    char d[] = "  a  ";
    EXPECT_STREQ(GSV_RemoveStringBlanks(d, 0), "a");
    char e[] = "ax";
    EXPECT_STREQ(GSV_TrimChars(e, 0, 'x'), "a");
}

TEST(GsvHelpers, CaseComparisons) {
    EXPECT_EQ(GSV_CaseCompare("abc", "ABC"), 0);
    EXPECT_LT(GSV_CaseCompare("ab", "abc"), 0);
    EXPECT_GT(GSV_CaseCompare("abd", "ABC"), 0);
    // The shorter text gives equality here although the size of 3 goes past its end, unlike the
    // plain comparison above, where "ab" sorts before "abc".
    EXPECT_EQ(GSV_CaseCompareSize("ab", "abc", 3), 0);
    EXPECT_EQ(GSV_CaseCompareSize("abX", "ABY", 2), 0);
    EXPECT_NE(GSV_CaseCompareSize("abX", "ABY", 3), 0);
    EXPECT_EQ(GSV_CaseCompareSize("a", "b", 0), 0);
    EXPECT_EQ(GSV_CaseCompareASCII("siapi", "SIAPI"), 0);
    // These bytes are a lower and upper case pair in Latin-1. The ASCII variant folds just a to z,
    // so they stay different.
    EXPECT_NE(GSV_CaseCompareASCII("\xe4", "\xc4"), 0);
    EXPECT_EQ(GSV_CaseCompareSizeASCII("Opera", "OPERATION", 5), 0);
    EXPECT_EQ(toupperASCII('a'), 'A');
    EXPECT_EQ(toupperASCII('z'), 'Z');
    // The character right after 'z', to check the upper end of the range.
    EXPECT_EQ(toupperASCII('{'), '{');
    EXPECT_EQ(toupperASCII(0xe4), 0xe4);
    char t[] = "MiXed";
    EXPECT_STREQ(GSV_ConvertToUpper(t), "MIXED");
    EXPECT_STREQ(GSV_ConvertToLower(t), "mixed");
}

TEST(GsvHelpers, Int64TextsBothWays) {
    // The longest text below, for INT64_MIN, has 38 characters and a terminator.
    char buf[40];
    EXPECT_STREQ(GSV_PrintI64(255, buf, 1), "255(FF)");
    // The pattern has as many digits as its highest set bit needs, one for zero.
    EXPECT_STREQ(GSV_PrintI64(0, buf, 1), "0(0)");
    EXPECT_STREQ(GSV_PrintI64(15, buf, 1), "15(F)");
    EXPECT_STREQ(GSV_PrintI64(16, buf, 1), "16(10)");
    // Sixty bits are set, so there are fifteen digits and no leading zero.
    EXPECT_STREQ(GSV_PrintI64(0x0FFFFFFFFFFFFFFF, buf, 1), "1152921504606846975(FFFFFFFFFFFFFFF)");
    EXPECT_STREQ(GSV_PrintI64(INT64_MAX, buf, 1), "9223372036854775807(7FFFFFFFFFFFFFFF)");
    EXPECT_STREQ(GSV_PrintI64(-1, buf, 1), "-1(FFFFFFFFFFFFFFFF)");
    // The smallest value has no positive counterpart in 64 bits, so it cannot be printed by
    // negating it first.
    EXPECT_STREQ(GSV_PrintI64(INT64_MIN, buf, 1), "-9223372036854775808(8000000000000000)");
    // A null buffer is accepted, and the text is still returned.
    EXPECT_STREQ(GSV_PrintI64(42, nullptr, 0), "42");
    // Reading skips leading blanks, takes a sign and stops at the first character that is not a
    // digit. Values out of range stop at the nearest limit, and a text without digits or a null
    // gives 0.
    struct Case {
        const char *text;
        int64_t value;
    } cases[] = {{"123", 123}, {"  -45x", -45}, {"abc", 0}, {"", 0},
                 {"9223372036854775807", INT64_MAX}, {"99999999999999999999", INT64_MAX},
                 {"-99999999999999999999", INT64_MIN}, {nullptr, 0}};
    for (const Case &c : cases) EXPECT_EQ(GSV_ReadI64(c.text), c.value) << (c.text ? c.text : "null");
}

TEST(GsvHelpers, GmtTimestampFormAndRoom) {
    char small[28];
    memset(small, 'z', sizeof small);
    // The stamp has 28 characters and needs 29 bytes, so a room of 28 returns 0 and must leave the
    // buffer untouched.
    EXPECT_EQ(GSV_GetGMTtimestamp(small, 28), 0);
    EXPECT_EQ(small[0], 'z');
    EXPECT_EQ(GSV_GetGMTtimestamp(nullptr, 64), 0);
    char buf[64];
    ASSERT_EQ(GSV_GetGMTtimestamp(buf, 29), 28);
    // A day below ten may be padded with a blank instead of a zero.
    EXPECT_TRUE(std::regex_match(buf, std::regex("[A-Z][a-z]{2} [A-Z][a-z]{2} [ 0-9]\\d \\d\\d:\\d\\d:\\d\\d \\d{4} GMT")))
        << buf;
}

// The second thread keeps writing 1970 into the buffer that gmtime shares between callers. A
// helper that read its time from there would sooner or later show that year.
TEST(GsvHelpers, GmtTimestampIsNotGarbledByAnotherThreadsGmtime) {
    std::atomic<bool> stop{false};
    std::thread other([&] {
        while (!stop.load()) {
            time_t zero = 0;
            (void)gmtime(&zero); // 1970 in the C library's shared buffer
        }
    });
    for (int i = 0; i < 2000; ++i) {
        char buf[64];
        ASSERT_EQ(GSV_GetGMTtimestamp(buf, sizeof buf), 28);
        ASSERT_EQ(std::string(buf).find("1970"), std::string::npos) << buf;
    }
    // Must come before the join, since the other thread runs until it sees the flag.
    stop = true;
    other.join();
}

TEST(GsvHelpers, EnvironmentWithDefault) {
    setenv("GSV_TEST_ENV", "", 1);
    // A variable that is set but empty counts as unset.
    EXPECT_STREQ(GSV_GetEnv("GSV_TEST_ENV", "dflt"), "dflt");
    setenv("GSV_TEST_ENV", "v", 1);
    EXPECT_STREQ(GSV_GetEnv("GSV_TEST_ENV", "dflt"), "v");
    unsetenv("GSV_TEST_ENV");
    EXPECT_STREQ(GSV_GetEnv("GSV_TEST_ENV", "dflt"), "dflt");
}

// One byte through iconv (CP1047); the output bytes, empty when iconv refuses it.
std::string iconvByte(const char *from, const char *to, unsigned char byte) {
    // A file of this process's own: other test processes run the same conversions.
    std::string in = ::testing::TempDir() + "gsv_iconv_in_XXXXXX";
    // mkstemp writes the real name over the X's in the string, so the same string later names the
    // file for iconv and for unlink.
    int fd = mkstemp(in.data());
    if (fd < 0) return std::string();
    const char one = static_cast<char>(byte);
    const bool written = write(fd, &one, 1) == 1;
    close(fd);
    std::string out;
    if (written) {
        std::string cmd = std::string("iconv -f ") + from + " -t " + to + " " + in + " 2>/dev/null";
        std::FILE *p = popen(cmd.c_str(), "r");
        // An int holds every byte value and EOF apart; in a char, the byte 0xFF could end the loop
        // early.
        for (int c; (c = std::fgetc(p)) != EOF;) out += static_cast<char>(c);
        pclose(p);
    }
    unlink(in.c_str());
    return out;
}

TEST(GsvCodePages, TablesAgainstIconvCp1047) {
    for (int b = 0; b < 256; ++b) {
        char in = static_cast<char>(b), out = 0;
        GSV_ConvertASCIIToEBCDIC(&in, &out, 1);
        // The first 128 bytes must match iconv, and the rest have no ASCII meaning and become 0.
        if (b < 0x80) {
            std::string e = iconvByte("ISO-8859-1", "CP1047", static_cast<unsigned char>(b));
            ASSERT_EQ(e.size(), 1u);
            EXPECT_EQ(static_cast<unsigned char>(out), static_cast<unsigned char>(e[0])) << std::hex << b;
        } else {
            EXPECT_EQ(out, 0) << std::hex << b;
        }
    }
    // EBCDIC to ASCII: iconv's answer where it is 7-bit ASCII, else "?", but for the cells
    // that the library's table holds on purpose.
    const std::vector<std::pair<int, int>> differ = {{0x07, 0x10}, {0x15, 0x0D}, {0x1C, 0x3F}, {0x1D, 0x3F},
                                                     {0x1E, 0x3F}, {0x1F, 0x3F}, {0x22, 0x1C}, {0x25, 0x3F},
                                                     {0x30, 0x00}, {0x31, 0x00}, {0x33, 0x00}, {0x3E, 0x00},
                                                     {0x35, 0x1E}, {0xFA, 0x7C}};
    int differences = 0;
    for (int b = 0; b < 256; ++b) {
        char in = static_cast<char>(b), out = 0;
        GSV_ConvertEBCDICToASCII(&in, &out, 1);
        std::string a = iconvByte("CP1047", "ISO-8859-1", static_cast<unsigned char>(b));
        ASSERT_EQ(a.size(), 1u);
        // 0x3F is the "?" that replaces an answer outside 7-bit ASCII.
        int expected = static_cast<unsigned char>(a[0]) < 0x80 ? static_cast<unsigned char>(a[0]) : 0x3F;
        for (const auto &d : differ)
            if (d.first == b) expected = d.second, ++differences;
        EXPECT_EQ(static_cast<unsigned char>(out), expected) << std::hex << b;
    }
    // Each of the 14 list entries was met once, so no entry is repeated or out of range.
    EXPECT_EQ(differences, 14);
    std::vector<int> roundTripFails;
    for (int b = 0; b < 0x80; ++b) {
        char in = static_cast<char>(b), mid = 0, back = 0;
        GSV_ConvertASCIIToEBCDIC(&in, &mid, 1);
        GSV_ConvertEBCDICToASCII(&mid, &back, 1);
        if (back != in) roundTripFails.push_back(b);
    }
    // Bytes that do not survive both tables. 0x7F, for one, goes to 0x07, and the list above turns
    // 0x07 into 0x10.
    EXPECT_EQ(roundTripFails, (std::vector<int>{0x0A, 0x1C, 0x1D, 0x1E, 0x1F, 0x7F}));
}

TEST(GsvCodePages, ConversionsInPlaceAndCounts) {
    char t[] = "A[";
    // Source and target are the same buffer, and the returned pointer is one past the last byte
    // written.
    char *end = GSV_ConvertASCIIToEBCDIC(t, t, 2);
    EXPECT_EQ(end, t + 2);
    EXPECT_EQ(static_cast<unsigned char>(t[0]), 0xC1);
    EXPECT_EQ(static_cast<unsigned char>(t[1]), 0xAD);
    char e = 0x25, out = 'z';
    GSV_ConvertEBCDICToASCII(&e, &out, 1);
    EXPECT_EQ(out, '?');
    // A count of zero or less converts nothing and returns the target pointer unchanged.
    EXPECT_EQ(GSV_ConvertEBCDICToASCII(&e, &out, 0), &out);
    EXPECT_EQ(GSV_ConvertASCIIToEBCDIC(&e, &out, -3), &out);
}

TEST(GsvCodePages, DefaultCodePageFromTheLocale) {
    GSV_Set_DefaultCodepage();
    EXPECT_NE(GSV_GetDefaultCodePage(), 0u);
    // Two threads set the code page at once. There is no value to compare, and both just have to
    // return.
    std::thread a(GSV_Set_DefaultCodepage), b(GSV_Set_DefaultCodepage);
    a.join();
    b.join();
}

} // namespace
