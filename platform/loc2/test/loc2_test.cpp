#include "loc2.h"

#include <gtest/gtest.h>

#include <spawn.h>
#include <sys/wait.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

extern char **environ;

namespace {

bool convertersMapped() {
    std::ifstream maps("/proc/self/maps");
    for (std::string line; std::getline(maps, line);)
        if (line.find("libicuuc") != std::string::npos) return true;
    return false;
}

// A UTF-8 process whose texts are ASCII never maps the converters' library (a short command's
// start would pay for it); the first text that needs a converter opens it.  The checks run in a
// fresh process of their own: an earlier test here may have opened the converters.
TEST(Loc2, AsciiBetweenUtf8PagesOpensNoConverters) {
    if (getenv("LOC2_TEST_FRESH") != nullptr) {
        EXPECT_FALSE(convertersMapped());
        int status = -1;
        LOC2_Locale *l = LOC2_GetLocale(0, 0, 0, &status);
        EXPECT_EQ(l->codepage, 1208);
        EXPECT_STREQ(l->codepageName, "UTF-8");
        char out[64];
        EXPECT_EQ(LOC2_toUTF8(l, "plain text", 10, out, sizeof out, &status), 10);
        EXPECT_EQ(status, LOC2_OK);
        int consumed = 0;
        EXPECT_EQ(LOC2_TranslateString(819, out, sizeof out, 1208, "ABC", 3, &consumed, 0, &status), 3);
        EXPECT_FALSE(convertersMapped());
        int n = LOC2_TranslateString(1208, out, sizeof out, 819, "caf\xE9", 4, &consumed, 0, &status);
        EXPECT_EQ(status, LOC2_OK);
        EXPECT_EQ(std::string(out, static_cast<size_t>(n > 0 ? n : 0)), "caf\xC3\xA9");
        EXPECT_TRUE(convertersMapped());
        return;
    }
    std::vector<std::string> env{"LOC2_TEST_FRESH=1", "LANG=C.UTF-8"};
    for (char **e = environ; *e != nullptr; ++e)
        if (strncmp(*e, "LANG=", 5) != 0 && strncmp(*e, "LC_", 3) != 0) env.emplace_back(*e);
    std::vector<char *> envp;
    for (std::string &e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    std::string self = "/proc/self/exe", filter = "--gtest_filter=Loc2.AsciiBetweenUtf8PagesOpensNoConverters";
    char *argv[] = {self.data(), filter.data(), nullptr};
    pid_t pid = -1;
    ASSERT_EQ(posix_spawn(&pid, self.c_str(), nullptr, nullptr, argv, envp.data()), 0);
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the fresh process's checks failed";
}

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

TEST(Loc2, ShiftJISCodePagesDifferInTwoBytes) {
    // 932 is the PC form (backslash, tilde), 943 the IBM form (yen sign, overline).
    struct Case {
        int32_t from;
        std::string out;
    } cases[] = {{932, "a\\b~"}, {943, "a\xc2\xa5" "b\xe2\x80\xbe"}};
    for (const Case &c : cases) {
        char out[16];
        int status = -1;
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
