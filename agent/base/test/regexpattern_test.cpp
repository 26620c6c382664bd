// Regular expressions: searches checked against ICU's own results, the agent's replacement
// syntax, replace-all passes, code pages of patterns and the search time limit.
#include "regexpattern.h"

#include "startup.h"

#include <loc2.h>

#include <gtest/gtest.h>
#include <unicode/uregex.h>
#include <unicode/ustring.h>

#include <cstdio>
#include <string>

namespace {

LOC2_Locale makeLocale(int32_t codepage, const char *converter) {
    LOC2_Locale locale{};
    locale.languageId = 1;
    locale.codepage = codepage;
    snprintf(locale.codepageName, sizeof locale.codepageName, "%s", converter);
    snprintf(locale.languageName, sizeof locale.languageName, "en");
    return locale;
}

// Patterns are read in the process code page: the tests fix it to UTF-8.
class RegexTest : public ::testing::Test {
protected:
    void SetUp() override {
        saved_ = applicationLocale;
        applicationLocale = &utf8_;
    }
    void TearDown() override { applicationLocale = saved_; }

    LOC2_Locale utf8_ = makeLocale(1208, "UTF-8");
    LOC2_Locale *saved_ = nullptr;
};

std::u16string toUTF16(const std::string &utf8) {
    std::u16string out(utf8.size() + 1, u'\0');
    int32_t units = 0;
    UErrorCode status = U_ZERO_ERROR;
    u_strFromUTF8(out.data(), static_cast<int32_t>(out.size()), &units, utf8.data(),
                  static_cast<int32_t>(utf8.size()), &status);
    EXPECT_TRUE(U_SUCCESS(status)) << utf8;
    out.resize(static_cast<size_t>(units));
    return out;
}

std::string toUTF8(const std::u16string &text) {
    std::string out(text.size() * 3 + 1, '\0');
    int32_t bytes = 0;
    UErrorCode status = U_ZERO_ERROR;
    u_strToUTF8(out.data(), static_cast<int32_t>(out.size()), &bytes, text.data(), static_cast<int32_t>(text.size()),
                &status);
    EXPECT_TRUE(U_SUCCESS(status));
    out.resize(static_cast<size_t>(bytes));
    return out;
}

// ICU's own handle for the same pattern, as the reference.
struct IcuRegex {
    explicit IcuRegex(const std::string &pattern) {
        std::u16string p = toUTF16(pattern);
        UParseError parseError;
        UErrorCode status = U_ZERO_ERROR;
        regex = uregex_open(p.data(), static_cast<int32_t>(p.size()), 0, &parseError, &status);
        EXPECT_TRUE(U_SUCCESS(status)) << pattern;
    }
    ~IcuRegex() { uregex_close(regex); }
    URegularExpression *regex = nullptr;
};

std::string str(const std::unique_ptr<ZRB::String> &s) { return s ? std::string(s->c_str()) : "<null>"; }

// ---- find against ICU ------------------------------------------------------------------

TEST_F(RegexTest, FindAgreesWithIcuAtEveryStartIndex) {
    struct Case {
        const char *pattern;
        const char *input;
    };
    const Case cases[] = {
        {"b", "abcb"},
        {"(a)(b)?(c)", "acabcxac"},
        {"é+", "caféé é e"},
        {"(日)(本)?", "日本日語日"},
        {"😀|x", "a😀bx😀"},
        {"(\\p{L}+)\\s(\\d+)", "Grüße 42 Ωmega 7"},
        {"\\bword\\b", "a word, words, sword word"},
        {"x*", "ab😀c"},
        {"(?<=ä)(b)", "äbab äb"},
        {"a|(b)", "ab"},
        {"(?:(a)|b)+", "abab"},
        {"(\\w+)@(\\w+)\\.(com|org)", "mail jo@example.org or ann@test.com"},
        {"^\\s*(#.*)?$", "   # comment"},
        {"[^\\x{0}-\\x{7f}]+", "ascii ünïcödé 😀😀 end"},
        {"(a+)+$", "aaaa"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.pattern) + " on " + c.input);
        RegExPattern pattern{ZRB::String(c.pattern)};
        ASSERT_TRUE(pattern.isValid());
        auto matcher = pattern.matcher(ZRB::String(c.input));
        IcuRegex icu(c.pattern);
        const std::u16string text = toUTF16(c.input);
        UErrorCode status = U_ZERO_ERROR;
        const int groups = uregex_groupCount(icu.regex, &status);
        ASSERT_EQ(matcher->groupCount(), groups);
        uregex_setText(icu.regex, text.data(), static_cast<int32_t>(text.size()), &status);
        ASSERT_TRUE(U_SUCCESS(status));
        int matched = 0;
        // One beyond the end as well: both then find nothing.
        for (int start = 0; start <= static_cast<int>(text.size()) + 1; ++start) {
            status = U_ZERO_ERROR;
            const bool expected = uregex_find(icu.regex, start, &status) && U_SUCCESS(status);
            ASSERT_EQ(matcher->find(start), expected) << "start " << start;
            if (!expected) continue;
            ++matched;
            for (int g = 0; g <= groups; ++g) {
                status = U_ZERO_ERROR;
                SCOPED_TRACE("from " + std::to_string(start) + ", group " + std::to_string(g));
                EXPECT_EQ(matcher->start(g), uregex_start(icu.regex, g, &status));
                EXPECT_EQ(matcher->end(g), uregex_end(icu.regex, g, &status));
            }
            EXPECT_EQ(matcher->start(groups + 1), -1);
        }
        EXPECT_GT(matched, 0);
    }
}

TEST_F(RegexTest, FindRules) {
    struct Case {
        const char *pattern;
        const char *input;
        int start;
        bool found;
    };
    const Case cases[] = {
        {"b", "abc", 0, true},       // a search anywhere, not a whole-text match
        {"^b$", "abc", 0, false},    // a whole-text test needs anchors
        {".*", "", 0, false},        // an empty input never matches
        {"^$", "", 0, false},
        {"(", "abc", 0, false},      // does not compile
        {"", "abc", 0, false},       // no pattern
        {"b", "abc", 2, false},      // starts after the only match
        {"b", "abc", 1, true},
        {"b", "abc", 4, false},      // beyond the text
        {"b", "abc", -1, false},
        {"c", "日本c", 2, true},     // offsets count UTF-16 units, not bytes
        {"c", "😀c", 2, true},
        {"b", "a\xFF" "b", 0, false}, // not UTF-8: nothing to search
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.pattern) + " on " + c.input + " from " + std::to_string(c.start));
        RegExPattern pattern{ZRB::String(c.pattern)};
        EXPECT_EQ(pattern.matcher(ZRB::String(c.input))->find(c.start), c.found);
        if (c.start == 0) {
            EXPECT_EQ(RegExMatcher::matches(ZRB::String(c.pattern), ZRB::String(c.input)), c.found);
        }
    }
}

TEST_F(RegexTest, FindIsAlwaysAFreshSearch) {
    RegExPattern pattern{ZRB::String("b")};
    auto matcher = pattern.matcher(ZRB::String("abcb"));
    ASSERT_TRUE(matcher->find(0));
    EXPECT_EQ(matcher->start(0), 1);
    ASSERT_TRUE(matcher->find(0));
    EXPECT_EQ(matcher->start(0), 1);
    ASSERT_TRUE(matcher->find(2));
    EXPECT_EQ(matcher->start(0), 3);
    EXPECT_EQ(matcher->end(0), 4);
    EXPECT_FALSE(matcher->find(4));
    EXPECT_EQ(matcher->start(0), -1);
}

// ---- replacement -----------------------------------------------------------------------

struct ReplaceCase {
    const char *pattern;
    const char *input;
    const char *replacement;
    const char *first;
    const char *all;
};

void checkReplacements(const ReplaceCase *begin, const ReplaceCase *end) {
    for (const ReplaceCase *c = begin; c != end; ++c) {
        SCOPED_TRACE(std::string("pattern ") + c->pattern + " input " + c->input + " replacement " + c->replacement);
        RegExPattern pattern{ZRB::String(c->pattern)};
        auto matcher = pattern.matcher(ZRB::String(c->input));
        EXPECT_EQ(str(matcher->replaceFirst(ZRB::String(c->replacement), 0)), c->first);
        EXPECT_EQ(str(matcher->replaceAll(ZRB::String(c->replacement), 0)), c->all);
        EXPECT_EQ(matcher->input().c_str(), std::string(c->input));
    }
}

TEST_F(RegexTest, ReplacementSyntax) {
    const ReplaceCase cases[] = {
        // The span from group 1 to the last group is replaced; the rest of the match stays.
        {"a(b)c", "zabcz", "x$1y", "zaxbycz", "zaxbycz"},
        {"a(b)c", "abcabc", "X", "aXcabc", "aXcaXc"},
        {"a(b)c", "abc", "[$0]", "a[abc]c", "a[abc]c"},
        {"(a)?b", "ab", "X", "Xb", "Xb"},
        {"(a)?b", "b", "X", "X", "X"}, // no group took part: the whole match
        {"a(x)?(y)", "ay", "X", "aX", "aX"}, // from the first group that took part
        {"(a)(b)?c", "ac", "X", "Xc", "Xc"}, // to the last group that took part
        // "#" counts the groups that took part; a plain reference to one that did not is empty.
        {"(x)(a)?(y)", "xy", "[$#2]", "[y]", "[y]"},
        {"(x)(a)?(y)", "xy", "[$2]", "[]", "[]"},
        {"(x)(a)?(y)", "xy", "$2", "xy", "xy"}, // an empty result of a non-empty replacement
        {"(b)", "abc", "[$#0]", "a[]c", "a[]c"},
        {"b", "abc", "[$#1]", "a[]c", "a[]c"},
        // Groups that do not exist insert nothing and leave the rest.
        {"(b)", "abc", "<$5>", "a<>c", "a<>c"},
        // Digits are read up to the number of groups, at least one.
        {"(a)", "a", "$12", "a2", "a2"},
        {"(a)(b)", "ab", "[$12]", "[]", "[]"},
        {"b", "abc", "$0$0", "abbc", "abbc"},
        {"(b)", "abc", "[$\xD9\xA1]", "a[b]c", "a[b]c"}, // an Arabic-Indic digit one
        {"(a)(b)", "abab", "$2$1", "baab", "baba"},
        {"(a)(b)", "ab", "$1$#2", "ab", "ab"},
        // "@" inserts the group's own pattern text.
        {"(\\d+)-(\\w+)", "12-ab", "$@2", "\\w+", "\\w+"},
        {"(\\d+)-(\\w+)", "12-ab", "$@1:$#2", "\\d+:ab", "\\d+:ab"},
        {"a(b)c", "abc", "[$@1]", "a[b]c", "a[b]c"},
        {"(x)(a)?(y)", "xy", "$@2", "y", "y"}, // the second group that took part is group 3
        // Escapes and a "$" that is not a reference.
        {"b", "abc", "\\$1", "a$1c", "a$1c"},
        {"b", "abc", "$x", "a$xc", "a$xc"},
        {"b", "abc", "$", "a$c", "a$c"},
        {"b", "abc", "$#x$@", "a$#x$@c", "a$#x$@c"},
        {"b", "abc", "X\\", "aXc", "aXc"},
        {"b", "abc", "\\u0041", "aAc", "aAc"},
        {"b", "abc", "\\U0001F642", "a🙂c", "a🙂c"},
        {"b", "abc", "\\uD83D\\uDE00", "a😀c", "a😀c"},
        {"b", "abc", "\\uD800", "auD800c", "auD800c"}, // a lone surrogate is no character
        {"b", "abc", "\\u0000", "au0000c", "au0000c"}, // nor is a NUL in the agent's texts
        {"b", "abc", "\\u004", "au004c", "au004c"},
        {"b", "abc", "\\\\", "a\\c", "a\\c"},
        {"b", "abc", "\\n\\t", "antc", "antc"},
        {"b", "abcb", "X", "aXcb", "aXcX"},
        {"abc", "abc", "", "", ""},
        {"b", "abc", "", "ac", "ac"},
    };
    checkReplacements(std::begin(cases), std::end(cases));
}

TEST_F(RegexTest, ReplaceAllPassesReplaceEachMatchOnce) {
    const ReplaceCase cases[] = {
        // A result longer than input, replacement and pattern together is not cut.
        {"a", "aaaa", "XYZ", "XYZaaa", "XYZXYZXYZXYZ"},
        // Inserted text is not searched again.
        {"a", "aaaa", "aa", "aaaaa", "aaaaaaaa"},
        {"a", "aaaa", "$0$0", "aaaaa", "aaaaaaaa"},
        {"ab", "aabb", "", "ab", "ab"},
        {"^a", "aaa", "", "aa", "aa"},
        {"(?<=a)b", "abb", "", "ab", "ab"},
        // Empty matches: each search after one begins a character further on.
        {"x*", "abc", "", "abc", "abc"},
        {"x*", "abc", "-", "-abc", "-a-b-c-"},
        {"a*", "baa", "-", "-baa", "-b--"},
        {"x*", "😀", "-", "-😀", "-😀-"},
        {"", "abc", "-", "abc", "abc"}, // no pattern: nothing to search
        {".*", "", "X", "X", "X"},
        {"b", "", "X", "", ""},
        // Characters, not bytes.
        {"é", "café é", "e", "cafe é", "cafe e"},
        {".", "日本", "x", "x本", "xx"},
        {"😀", "a😀b😀", "\\U0001F642", "a🙂b😀", "a🙂b🙂"},
        {"(\\p{L})(\\d)", "é1 ü2", "$2$1", "1é ü2", "1é 2ü"},
        // A pattern that does not compile changes nothing.
        {"(", "abc", "X", "abc", "abc"},
    };
    checkReplacements(std::begin(cases), std::end(cases));
}

TEST_F(RegexTest, LargeGrowingReplaceAll) {
    const std::string input(5000, 'a');
    RegExPattern pattern{ZRB::String("a")};
    auto matcher = pattern.matcher(ZRB::String(input.c_str()));
    auto result = matcher->replaceAll(ZRB::String("<\\u00e9>"), 0);
    std::string expected;
    for (size_t i = 0; i < input.size(); ++i) expected += "<é>";
    EXPECT_EQ(str(result), expected);
    EXPECT_EQ(result->size(), static_cast<int>(expected.size()));
}

// Without groups and without "$" or "\" in the replacement, the agent's replace-all and
// ICU's give the same text.
TEST_F(RegexTest, LiteralReplaceAllAgreesWithIcu) {
    struct Case {
        const char *pattern;
        const char *input;
        const char *replacement;
    };
    const Case cases[] = {
        {"a", "banana", "o"},     {"x*", "abc", "-"},       {"a*", "baaac", "<>"},    {"\\b", "hi there", "|"},
        {"$", "abc", "!"},        {"(?m)^", "a\nb\nc", "> "}, {".", "日本語😀", "x"},  {"😀|", "a😀b", "_"},
        {"é*", "éaéé", "E"},      {"(?<=a)b", "abab", ""},  {"\\s+", " a  b\t c ", " "}, {"[^a]", "", "z"},
        {"a{2}", "aaaaa", "aa"},  {"ab|a", "aab", "X"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.pattern) + " on " + c.input);
        IcuRegex icu(c.pattern);
        const std::u16string text = toUTF16(c.input), replacement = toUTF16(c.replacement);
        UErrorCode status = U_ZERO_ERROR;
        uregex_setText(icu.regex, text.data(), static_cast<int32_t>(text.size()), &status);
        std::u16string out(text.size() * 8 + 64, u'\0');
        const int32_t length =
            uregex_replaceAll(icu.regex, replacement.data(), static_cast<int32_t>(replacement.size()), out.data(),
                              static_cast<int32_t>(out.size()), &status);
        ASSERT_TRUE(U_SUCCESS(status)) << u_errorName(status);
        out.resize(static_cast<size_t>(length));

        RegExPattern pattern{ZRB::String(c.pattern)};
        EXPECT_EQ(str(pattern.matcher(ZRB::String(c.input))->replaceAll(ZRB::String(c.replacement), 0)), toUTF8(out));
    }
}

TEST_F(RegexTest, OrClearFormsGiveEmptyWithoutMatch) {
    const ReplaceCase cases[] = {
        {"z", "abc", "X", "", ""},
        {"b", "abcb", "X", "aXcb", "aXcX"},
        {"(", "abc", "X", "", ""},
        {"", "abc", "X", "", ""},
        {"abc", "abc", "", "", ""},
        {"(x)(a)?(y)", "xy", "$2", "xy", "xy"},
        {".*", "", "X", "X", "X"},
        {"b", "a\xFF" "b", "X", "", ""},
    };
    for (const ReplaceCase &c : cases) {
        SCOPED_TRACE(std::string("pattern ") + c.pattern + " input " + c.input);
        RegExPattern pattern{ZRB::String(c.pattern)};
        auto matcher = pattern.matcher(ZRB::String(c.input));
        EXPECT_EQ(str(matcher->replaceFirstOrClear(ZRB::String(c.replacement), 0)), c.first);
        EXPECT_EQ(str(matcher->replaceAllOrClear(ZRB::String(c.replacement), 0)), c.all);
    }
}

TEST_F(RegexTest, TextThatIsNotUtf8StaysAsItIs) {
    RegExPattern pattern{ZRB::String("b")};
    auto bad = pattern.matcher(ZRB::String("a\xFF" "b"));
    EXPECT_EQ(str(bad->replaceAll(ZRB::String("X"), 0)), "a\xFF" "b");
    EXPECT_EQ(str(bad->replaceFirst(ZRB::String("X"), 0)), "a\xFF" "b");
    auto good = pattern.matcher(ZRB::String("abc"));
    EXPECT_EQ(str(good->replaceAll(ZRB::String("\xC3("), 0)), "abc"); // a replacement that is not UTF-8
    EXPECT_EQ(str(good->replaceAllOrClear(ZRB::String("\xC3("), 0)), "");
}

TEST_F(RegexTest, StartIndexOfReplacement) {
    RegExPattern pattern{ZRB::String("b")};
    auto matcher = pattern.matcher(ZRB::String("abcbb"));
    EXPECT_EQ(str(matcher->replaceFirst(ZRB::String("X"), 2)), "abcXb");
    EXPECT_EQ(str(matcher->replaceAll(ZRB::String("X"), 2)), "abcXX");
    EXPECT_EQ(str(matcher->replaceAll(ZRB::String("X"), 9)), "abcbb");
    EXPECT_EQ(str(matcher->replaceAllOrClear(ZRB::String("X"), 9)), "");
    EXPECT_EQ(str(matcher->replaceAll(ZRB::String("X"), -1)), "abcbb");
}

// ---- objects ---------------------------------------------------------------------------

TEST_F(RegexTest, CopiesCompileTheirOwnExpression) {
    auto original = std::make_unique<RegExPattern>(ZRB::String("(o+)"));
    RegExPattern copy(*original);
    auto cloned = original->clone();
    RegExPattern assigned;
    EXPECT_FALSE(assigned.isValid());
    assigned = *original;
    auto matcher = original->matcher(ZRB::String("foo"));
    auto matcherClone = matcher->clone();
    original.reset();
    for (RegExPattern *p : {&copy, cloned.get(), &assigned}) {
        EXPECT_STREQ(p->pattern().c_str(), "(o+)");
        EXPECT_EQ(str(p->matcher(ZRB::String("foo"))->replaceAll(ZRB::String("[$1]"), 0)), "f[oo]");
    }
    matcher.reset();
    EXPECT_STREQ(matcherClone->input().c_str(), "foo");

    assigned = RegExPattern(ZRB::String("("));
    EXPECT_FALSE(assigned.isValid());
    EXPECT_FALSE(assigned.matcher(ZRB::String("("))->find(0));
    // Assignment from itself compiles anew from its own text.
    RegExPattern &sameAsAssigned = assigned;
    assigned = sameAsAssigned;
    EXPECT_FALSE(assigned.isValid());
    RegExPattern &sameAsCopy = copy;
    copy = sameAsCopy;
    EXPECT_TRUE(copy.matcher(ZRB::String("foo"))->find(0));
}

TEST_F(RegexTest, PatternIsInTheProcessCodePage) {
    LOC2_Locale latin1 = makeLocale(819, "ISO-8859-1");
    applicationLocale = &latin1;
    RegExPattern pattern{ZRB::String("(\xE9+)")}; // é in ISO-8859-1
    ASSERT_TRUE(pattern.isValid());
    auto matcher = pattern.matcher(ZRB::String("café")); // inputs are UTF-8 whatever the code page
    EXPECT_TRUE(matcher->find(0));
    EXPECT_EQ(str(matcher->replaceAll(ZRB::String("[$@1]"), 0)), "caf[é+]");
    EXPECT_STREQ(pattern.pattern().c_str(), "(\xE9+)");

    applicationLocale = &utf8_;
    EXPECT_FALSE(RegExPattern(ZRB::String("(\xE9+)")).isValid()); // not UTF-8

    applicationLocale = nullptr; // the process locale then
    EXPECT_TRUE(RegExMatcher::matches(ZRB::String("b+"), ZRB::String("abbc")));
}

// In code page 943 the byte 0x5C is the yen sign; patterns are read as 932, where it is the
// backslash that regular expressions escape with.
TEST_F(RegexTest, PatternInCodePage943KeepsItsBackslash) {
    LOC2_Locale cp943 = makeLocale(943, "ibm-943_P130-1999");
    applicationLocale = &cp943;
    RegExPattern pattern{ZRB::String("(\\d+)\x82\xA0")}; // digits, then HIRAGANA LETTER A
    ASSERT_TRUE(pattern.isValid());
    auto matcher = pattern.matcher(ZRB::String("x42\xE3\x81\x82"));
    EXPECT_TRUE(matcher->find(0));
    EXPECT_EQ(str(matcher->replaceAll(ZRB::String("[$@1]"), 0)), "x[\\d+]\xE3\x81\x82");
}

TEST_F(RegexTest, TimeLimitEndsRunawaySearches) {
    const int32_t saved = RegExPattern::matchTimeLimit();
    RegExPattern::setMatchTimeLimit(50);
    RegExPattern runaway{ZRB::String("(a*)*b")};
    RegExPattern::setMatchTimeLimit(saved);
    ASSERT_TRUE(runaway.isValid());
    const std::string input(40, 'a');
    auto matcher = runaway.matcher(ZRB::String(input.c_str()));
    EXPECT_FALSE(matcher->find(0));
    EXPECT_EQ(str(matcher->replaceAll(ZRB::String("X"), 0)), input);
    EXPECT_EQ(str(matcher->replaceAllOrClear(ZRB::String("X"), 0)), "");
    // The same pattern still matches where it finds an answer quickly.
    EXPECT_TRUE(runaway.matcher(ZRB::String("aab"))->find(0));
    EXPECT_EQ(RegExPattern::matchTimeLimit(), saved);
}

} // namespace
