/*
 * Checks the LOC2 calls through their C interface, mostly with tables of byte strings pushed
 * through LOC2_TranslateString and compared by status, output bytes and input consumed. The tables
 * pair code pages so that both the decoding into UTF-16 and the encoding out of it are made to
 * succeed and to fail. The locale test reads the process locale, which is filled once from the
 * environment, so it uses plain letters and asks only for a positive code page.
 */
#include "loc2.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace {

TEST(Loc2, TranslatesBetweenCodePages) {
    struct Case {
        int32_t from;
        std::string in;
        int32_t to;
        std::string out;
    } cases[] = {
        {1208, "ABC", 37, "\xC1\xC2\xC3"},                 // UTF-8 to EBCDIC
        {37, "\xC1\xC2\xC3", 1208, "ABC"},                 // and back
        {819, "caf\xE9", 1208, "caf\xC3\xA9"},             // Latin-1 to UTF-8
        {1208, "\xC3\xA9", 57359, std::string("\xE9\x00", 2)}, // UTF-8 to UTF-16LE
    };
    for (const Case &c : cases) {
        char out[64];
        int consumed = 0, status = -1;
        // None of these rows takes the plain ASCII copy: each has a code page outside that
        // shortcut or a byte above 0x7F, so ICU does the work.
        int n = LOC2_TranslateString(c.to, out, sizeof out, c.from, c.in.data(), static_cast<int>(c.in.size()),
                                     &consumed, 8, &status);
        EXPECT_EQ(status, LOC2_OK);
        // Built by count because the UTF-16LE result ends in a zero byte.
        EXPECT_EQ(std::string(out, static_cast<size_t>(n)), c.out);
        EXPECT_EQ(consumed, static_cast<int>(c.in.size()));
    }
}

TEST(Loc2, ReportsBadInputAndSmallBuffers) {
    char out[4];
    int status = 0;
    LOC2_TranslateString(1208, out, sizeof out, 999999, "a", 1, nullptr, 8, &status);
    EXPECT_EQ(status, LOC2_ERR_CODEPAGE);
    LOC2_TranslateString(37, out, sizeof out, 1208, "\xC3", 1, nullptr, 8, &status);
    EXPECT_EQ(status, LOC2_ERR_CONVERSION);
    // Six bytes do not fit in two, so the ASCII copy is skipped and the converter reports the
    // overflow after writing "ab".
    LOC2_TranslateString(1208, out, 2, 1208, "abcdef", 6, nullptr, 8, &status);
    EXPECT_EQ(status, LOC2_ERR_OVERFLOW);
}

TEST(Loc2, ProcessLocaleConvertsToUtf8AndUtf16) {
    int status = -1;
    LOC2_Locale *l = LOC2_GetLocale(0, 0, 0, &status);
    ASSERT_NE(l, nullptr);
    EXPECT_EQ(status, 0);
    EXPECT_GT(LOC2_GetLocaleNumInfo(l, 9, &status), 0);
    char out[16];
    // Length 4 passes the terminating NUL as input, so it is converted and counted in the result.
    int n = LOC2_toUTF8(l, "abc", 4, out, sizeof out, &status);
    EXPECT_EQ(status, 0);
    EXPECT_EQ(n, 4);
    EXPECT_STREQ(out, "abc");
    uint16_t wide[8];
    // Size and result are in bytes: two letters give two 16-bit units, hence 4.
    n = LOC2_toUTF16(l, "ab", 2, wide, sizeof wide, &status);
    EXPECT_EQ(status, 0);
    EXPECT_EQ(n, 4);
    EXPECT_EQ(wide[0], 'a');
    EXPECT_EQ(LOC2_GetCodepageId("UTF-8", &status), 1208);
    EXPECT_EQ(LOC2_GetCodepageId("ibm-1047", &status), 1047);
}

TEST(Loc2, ShiftJISCodePagesDifferInTwoBytes) {
    // 932 is the PC form (backslash, tilde), 943 the IBM form (yen sign, overline).
    struct Case {
        int32_t from;
        std::string out;
    } cases[] = {{932, "a\\b~"}, {943, "a\xc2\xa5" "b\xe2\x80\xbe"}};
    for (const Case &c : cases) {
        char out[16];
        int status = -1;
        // The input is all ASCII, yet neither page counts as keeping ASCII, so the tables decide.
        // For 943 the four bytes become 1+2+1+3 = 7.
        int n = LOC2_TranslateString(1208, out, sizeof out, c.from, "a\\b~", 4, nullptr, 0, &status);
        EXPECT_EQ(status, LOC2_OK);
        EXPECT_EQ(std::string(out, static_cast<size_t>(n)), c.out) << c.from;
    }
}

TEST(Loc2, CodepageNumbersOfNames) {
    struct Case {
        const char *name;
        int32_t number;
    } cases[] = {{"IBM-943", 943}, {"ibm943", 943}, {"cp943", 943}, {"cp932", 932}, {"SJIS", 932},
                 {"Shift_JIS", 932}, {"windows-31j", 932}, {"IBM037", 37}, {"ISO-8859-1", 819},
                 {"latin1", 819}, {"windows-1252", 1252}, {"utf8", 1208}, {"US-ASCII", 367}};
    for (const Case &c : cases) {
        // "windows-31j" has a letter after its digits, so it is resolved by the converter ICU
        // opens, not read as 31.
        int status = -1;
        EXPECT_EQ(LOC2_GetCodepageId(c.name, &status), c.number) << c.name;
    }
}

TEST(Loc2, StopsAtTheFirstBadSequenceWithTheTextBeforeIt) {
    struct Case {
        int32_t from, to;
        std::string in, out;
        int consumed;
    } cases[] = {
        {932, 1208, "ab\x80" "cd", "ab", 2},          // no character of 932
        {932, 1208, "ab\x88", "ab", 2},               // a lead byte at the end
        {1208, 1208, "ab\xff" "cd", "ab", 2},         // not UTF-8
        {1208, 37, "ab\xe2\x82\xac" "cd", "\x81\x82", 2}, // no character of 37
        {1208, 819, "x\xc3\xa9\xe6\x97\xa5", "x\xe9", 3},
    };
    for (const Case &c : cases) {
        char out[16];
        // The filler shows that the NUL checked below was written by the call.
        memset(out, 'Z', sizeof out);
        int status = 0, consumed = -1;
        int n = LOC2_TranslateString(c.to, out, sizeof out, c.from, c.in.data(), static_cast<int>(c.in.size()),
                                     &consumed, 0, &status);
        EXPECT_EQ(status, LOC2_ERR_CONVERSION) << c.in;
        EXPECT_EQ(std::string(out, static_cast<size_t>(n)), c.out) << c.in;
        EXPECT_EQ(out[n], '\0') << "NUL-terminated after a failure too";
        EXPECT_EQ(consumed, c.consumed) << c.in;
    }
}

} // namespace
