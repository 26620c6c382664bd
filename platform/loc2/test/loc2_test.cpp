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
        int n = LOC2_TranslateString(c.to, out, sizeof out, c.from, c.in.data(), static_cast<int>(c.in.size()),
                                     &consumed, 8, &status);
        EXPECT_EQ(status, LOC2_OK);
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
    int n = LOC2_toUTF8(l, "abc", 4, out, sizeof out, &status);
    EXPECT_EQ(status, 0);
    EXPECT_EQ(n, 4);
    EXPECT_STREQ(out, "abc");
    uint16_t wide[8];
    n = LOC2_toUTF16(l, "ab", 2, wide, sizeof wide, &status);
    EXPECT_EQ(status, 0);
    EXPECT_EQ(n, 4);
    EXPECT_EQ(wide[0], 'a');
    EXPECT_EQ(LOC2_GetCodepageId("UTF-8", &status), 1208);
    EXPECT_EQ(LOC2_GetCodepageId("ibm-1047", &status), 1047);
}

} // namespace
