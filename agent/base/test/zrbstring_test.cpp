/*
 * Pins down the visible behaviour of ZRB::String: how its capacity grows, what null, oversized or
 * self-referring input does to it, and what searches and substrings return at and beyond the ends.
 * The tests share no state, since each builds its own strings. In the table-driven tests the calls
 * run while the case array is built, and the loop afterwards just compares the stored results,
 * printing the case name on a mismatch.
 */
#include "zrbstring.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using ZRB::String;

TEST(ZrbString, SingleCharactersGrowBy32AndTextsByTheirLength) {
    String s;
    EXPECT_EQ(s.capacity(), 31);
    EXPECT_EQ(s.size(), 0);
    EXPECT_TRUE(s.empty());
    EXPECT_STREQ(s.c_str(), "");
    for (int i = 0; i < 31; ++i) s.append('a' + i % 26);
    EXPECT_EQ(s.capacity(), 31) << "31 characters fill the default buffer exactly";
    // The 32nd character no longer fits in 31, so the capacity grows by 32, from 31 to 63.
    s.append('!');
    EXPECT_EQ(s.capacity(), 63);
    EXPECT_EQ(s.size(), 32);
    EXPECT_EQ(s[31], '!');
    EXPECT_EQ(s.c_str()[32], '\0');

    String t;
    // One 31-character text takes the other growth path: the capacity grows by the text's length,
    // 31 + 31 = 62.
    t.append(std::string(31, 'x').c_str());
    EXPECT_EQ(t.capacity(), 62) << "a text that would fill the buffer exactly grows it";
    EXPECT_EQ(t.size(), 31);
    t.append(static_cast<const char *>(nullptr));
    EXPECT_EQ(t.size(), 31);
}

TEST(ZrbString, Constructors) {
    struct Case {
        const char *name;
        String value;
        const char *text;
        int capacity;
    };
    // The capacity follows the characters kept, the smaller of length and maximum: 3 for
    // ("abcdef", 3), 2 for ("ab", 10). A lone int reserves room and leaves the string empty.
    const Case cases[] = {
        {"from text", String("abcdef"), "abcdef", 6},
        {"from null", String(static_cast<const char *>(nullptr)), "", 0},
        {"text and maximum", String("abcdef", 3), "abc", 3},
        {"maximum above length", String("ab", 10), "ab", 2},
        {"null and maximum", String(nullptr, 4), "", 0},
        {"capacity", String(100), "", 100},
    };
    for (const Case &c : cases) {
        EXPECT_STREQ(c.value.c_str(), c.text) << c.name;
        EXPECT_EQ(c.value.size(), static_cast<int>(std::string(c.text).size())) << c.name;
        EXPECT_EQ(c.value.capacity(), c.capacity) << c.name;
    }
    String original("copy me");
    // Makes capacity and length differ, 40 against 7, so the check on the copy shows which of the
    // two it inherits.
    original.reserve(40);
    String copied(original);
    EXPECT_STREQ(copied.c_str(), "copy me");
    EXPECT_EQ(copied.capacity(), 40);
    copied.append('!');
    EXPECT_STREQ(original.c_str(), "copy me") << "copies do not share buffers";
}

TEST(ZrbString, CopyAssignAndAppendCounted) {
    String s("abcdefgh");
    // The source lies inside the destination's own buffer, so copy must not release or overwrite
    // it before reading it.
    s.copy(s.c_str() + 2);
    EXPECT_STREQ(s.c_str(), "cdefgh") << "copying from its own buffer drops the prefix";
    s.copy("a much longer text than before");
    EXPECT_STREQ(s.c_str(), "a much longer text than before");
    EXPECT_EQ(s.capacity(), 30);
    s.copy(nullptr);
    EXPECT_TRUE(s.empty());
    s.copy("abcdef", 4);
    EXPECT_STREQ(s.c_str(), "abcd");

    String small("x");
    const String big("a text of some length");
    small = big;
    EXPECT_STREQ(small.c_str(), big.c_str());
    EXPECT_EQ(small.size(), big.size());
    EXPECT_GE(small.capacity(), big.capacity());
    small = small;
    EXPECT_STREQ(small.c_str(), big.c_str());

    String counted("ab");
    counted.append("cdef", 2);
    EXPECT_STREQ(counted.c_str(), "abcd");
    EXPECT_EQ(counted.size(), 4);
    counted.append("x", 3); // the text ends early: zero bytes fill the count
    EXPECT_EQ(counted.size(), 7);
    EXPECT_EQ(counted[4], 'x');
    EXPECT_EQ(counted[5], '\0');
    EXPECT_EQ(counted[6], '\0');
}

TEST(ZrbString, NumbersHexUpperCaseAndSetLength) {
    String s;
    s.appendItoa(-5);
    s.append(',');
    s.appendItoa(2147483647);
    s.append(',');
    // Each value becomes two upper-case hex digits: 10 gives "0A", 255 gives "FF" and 0 gives
    // "00".
    s.appendXtoa(10);
    s.appendXtoa(255);
    s.appendXtoa(0);
    EXPECT_STREQ(s.c_str(), "-5,2147483647,0AFF00");

    String mixed("abc-Def_9z");
    mixed.toUpper();
    EXPECT_STREQ(mixed.c_str(), "ABC-DEF_9Z");

    String raw(4);
    raw.setLength(10);
    EXPECT_GE(raw.capacity(), 10);
    for (int i = 0; i < 10; ++i) raw.data()[i] = static_cast<char>('0' + i);
    // The loop writes straight through data(), so the length is set again before the buffer is
    // read as text.
    raw.setLength(10);
    EXPECT_STREQ(raw.c_str(), "0123456789");
    raw.setLength(3);
    EXPECT_STREQ(raw.c_str(), "012");
}

TEST(ZrbString, Searches) {
    const String abc("abc");
    const String blanks("   x");
    const String onlyBlanks("   ");
    const String text("one two one");
    struct Case {
        const char *name;
        int got;
        int expected;
    };
    // A start of -1, or one at or past the length, yields -1. In "one two one" the letter o stands
    // at 0, 6 and 8, so a search from 1 finds 6.
    const Case cases[] = {
        {"char from 0", abc.indexOf('b'), 1},
        {"char from -1", abc.indexOf('a', -1), -1},
        {"char from length", abc.indexOf('c', 3), -1},
        {"char absent", abc.indexOf('z'), -1},
        {"char after start", text.indexOf('o', 1), 6},
        {"text from 0", text.indexOf("one"), 0},
        {"text from 1", text.indexOf("one", 1), 8},
        {"text from length", text.indexOf("one", 11), -1},
        {"text absent", text.indexOf("three"), -1},
        {"first of", text.findFirstOf("wt", 0), 4},
        {"first of none", text.findFirstOf("xyz", 0), -1},
        {"first of bad start", text.findFirstOf("o", 20), -1},
        {"first not of blanks", blanks.findFirstNotOf(" ", 0), 3},
        {"first not of only blanks", onlyBlanks.findFirstNotOf(" ", 0), -1},
        {"first not of from -1", blanks.findFirstNotOf(" ", -1), -1},
        {"empty string", String().indexOf('a'), -1},
    };
    for (const Case &c : cases) EXPECT_EQ(c.got, c.expected) << c.name;
}

TEST(ZrbString, Substrings) {
    const String s("abcdefgh");
    struct Case {
        const char *name;
        String got;
        const char *expected;
    };
    const Case cases[] = {
        {"position and count", s.substr(2, 3), "cde"},
        {"count past the end", s.substr(6, 10), "gh"},
        {"to the end", s.substr(5), "fgh"},
        {"position at length", s.substr(8), ""},
        {"position at length with count", s.substr(8, 1), ""},
        {"negative position", s.substr(-1, 2), ""},
    };
    for (const Case &c : cases) {
        EXPECT_STREQ(c.got.c_str(), c.expected) << c.name;
        EXPECT_EQ(c.got.size(), static_cast<int>(std::string(c.expected).size())) << c.name;
    }
    EXPECT_EQ(s.substr(2, 3).size(), 3);
    // A position equal to the length already counts as out of range, hence the default capacity of
    // 31 and not 0.
    EXPECT_EQ(s.substr(8).capacity(), 31) << "out of range gives a default string";
}

} // namespace
