/*
 * Exercises StringTokenizer through each way of asking for a token: by the delimiters given to the
 * constructor, by a delimiter text passed with the call, by a fixed count and between two markers.
 * Each call continues where the last one stopped, and c_str() shows what is left without consuming
 * it. Null means the text is used up. A returned token lives in a buffer that the next call
 * reuses, so the tests copy tokens they want to keep.
 */
#include "stringtokenizer.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace {

// Every token up to the first null; "<null>" is never a token.
std::vector<std::string> tokens(StringTokenizer &t) {
    std::vector<std::string> out;
    while (const char *token = t.next()) out.push_back(token);
    return out;
}

TEST(StringTokenizer, StoredDelimiters) {
    struct Case {
        const char *text;
        const char *delimiters;
        bool anyCharacter;
        std::vector<std::string> expected;
    };
    // With the flag true each delimiter character separates on its own, so "a::b" has an empty
    // token in the middle; with false only the whole text "::" does. A leading delimiter gives an
    // empty first token, but a trailing one gives no empty last token.
    const Case cases[] = {
        {"a,,b", ",", true, {"a", "", "b"}},
        {"a,", ",", true, {"a"}},
        {",a", ",", true, {"", "a"}},
        {"a::b", "::", false, {"a", "b"}},
        {"a::b", "::", true, {"a", "", "b"}},
        {"a:b::c", "::", false, {"a:b", "c"}},
        {"k=v;x y", "=; ", true, {"k", "v", "x", "y"}},
        {"no delimiter here", ",", true, {"no delimiter here"}},
        {"", ",", true, {}},
        {nullptr, ",", true, {}},
        {"abc", "", false, {"abc"}},
    };
    for (const Case &c : cases) {
        StringTokenizer t(c.text, c.delimiters, c.anyCharacter);
        EXPECT_EQ(tokens(t), c.expected) << (c.text ? c.text : "(null)") << " by '" << c.delimiters << "'";
        EXPECT_EQ(t.next(), nullptr) << "stays exhausted";
    }
}

TEST(StringTokenizer, DelimiterTextPerCall) {
    StringTokenizer t("key=value; rest of line", ",", true);
    EXPECT_STREQ(t.next("="), "key");
    // The text is matched as a whole although the constructor asked for single characters: both
    // the semicolon and the blank are consumed, so the next token starts at "rest".
    EXPECT_STREQ(t.next("; "), "value");
    EXPECT_STREQ(t.next(), "rest of line");
    EXPECT_EQ(t.next(), nullptr);
}

TEST(StringTokenizer, FixedCounts) {
    struct Case {
        const char *text;
        unsigned long count;
        std::vector<std::string> expected;
    };
    const Case cases[] = {
        {"abcdef", 3, {"abc", "def"}},
        {"ab", 3, {"ab"}},
        {"abcdefg", 3, {"abc", "def", "g"}},
        {"", 3, {}},
    };
    for (const Case &c : cases) {
        StringTokenizer t(c.text, ",", true);
        std::vector<std::string> got;
        while (const char *token = t.next(c.count)) got.push_back(token);
        EXPECT_EQ(got, c.expected) << c.text;
    }
}

TEST(StringTokenizer, BetweenMarkers) {
    struct Case {
        const char *text;
        std::optional<std::string> token;
        std::optional<std::string> rest; // nullopt: nothing remains
    };
    // Text before the opening marker is dropped. Without an opening marker the token starts at the
    // current position, and without a closing one it runs to the end and leaves nothing.
    const Case cases[] = {
        {"ab[cd]ef", "cd", "ef"},
        {"[cd", "cd", std::nullopt},
        {"ab]cd", "ab", "cd"},
        {"[a][b]", "a", "[b]"},
        {"", std::nullopt, std::nullopt},
    };
    for (const Case &c : cases) {
        StringTokenizer t(c.text, ",", true);
        const char *token = t.next("[", "]");
        if (c.token) {
            ASSERT_NE(token, nullptr) << c.text;
            EXPECT_EQ(std::string(token), *c.token) << c.text;
        } else {
            EXPECT_EQ(token, nullptr) << c.text;
        }
        const char *rest = t.c_str();
        if (c.rest) {
            ASSERT_NE(rest, nullptr) << c.text;
            EXPECT_EQ(std::string(rest), *c.rest) << c.text;
        } else {
            EXPECT_EQ(rest, nullptr) << c.text;
        }
    }
}

TEST(StringTokenizer, RestDoesNotConsumeAndTokensAreReused) {
    StringTokenizer t("first second", " ", true);
    EXPECT_STREQ(t.c_str(), "first second");
    const char *first = t.next();
    EXPECT_STREQ(first, "first");
    const std::string kept = first; // the buffer is overwritten by the next call
    EXPECT_STREQ(t.next(), "second");
    EXPECT_EQ(kept, "first");
    EXPECT_EQ(t.c_str(), nullptr);
}

TEST(StringTokenizer, LongLine) {
    std::string line;
    // The line ends with a tab, which must not yield a 501st token.
    for (int i = 0; i < 500; ++i) line += "field" + std::to_string(i) + "\t";
    StringTokenizer t(line.c_str(), "\t", true);
    const std::vector<std::string> got = tokens(t);
    ASSERT_EQ(got.size(), 500u);
    EXPECT_EQ(got[0], "field0");
    EXPECT_EQ(got[499], "field499");
}

} // namespace
