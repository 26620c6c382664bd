// UTF8String: its fixed values, buffers and lengths, and its conversions through the
// application locale.
#include "utf8string.h"

#include "loc2.h"
#include "startup.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>

namespace {

// Reads by length and not up to the first NUL, so embedded NULs are compared too. The text for a
// missing value differs from the "<NULL>" that the class itself stores.
std::string valueOf(const UTF8String &s) {
    return s.getUTF8Value() ? std::string(s.getUTF8Value(), static_cast<size_t>(s.getLength())) : "<no value>";
}

// The application locale is the given code page while this lives.
class Utf8LocaleOf {
public:
    // Saves the current locale before replacing it; nested or successive objects must end in
    // reverse order for the right pointer to come back.
    explicit Utf8LocaleOf(int32_t codepage) : saved_(applicationLocale) {
        int status = 0;
        locale_.codepage = codepage;
        EXPECT_EQ(LOC2_GetCodepageName(codepage, locale_.codepageName, sizeof locale_.codepageName, &status), 0);
        applicationLocale = &locale_;
    }
    ~Utf8LocaleOf() { applicationLocale = saved_; }

private:
    LOC2_Locale locale_{};
    LOC2_Locale *saved_;
};

TEST(UTF8String, NewObjectHasNothing) {
    UTF8String s;
    EXPECT_EQ(s.getLength(), 0);
    EXPECT_EQ(s.getUTF8Value(), nullptr);
    EXPECT_EQ(s.getEBCDICLength(), 0);
    // The copy is a new object the caller must delete. An object without a value is not copied as
    // such: its copy holds the 6-character text "<NULL>".
    std::unique_ptr<UTF8String> copy(s.getDeepCopy());
    EXPECT_EQ(valueOf(*copy), "<NULL>");
    EXPECT_EQ(copy->getLength(), 6);
}

TEST(UTF8String, InitialisationsAndTheirFixedValues) {
    Utf8LocaleOf latin1(819);
    struct Case {
        const char *label;
        // A plain function pointer, so the lambdas in the table cannot capture anything.
        void (*init)(UTF8String &);
        std::string value;
    } cases[] = {
        {"native null", [](UTF8String &s) { s.initFromASCIIString(nullptr); }, "<NULL>"},
        {"native empty", [](UTF8String &s) { s.initFromASCIIString(""); }, ""},
        {"native Latin-1", [](UTF8String &s) { s.initFromASCIIString("caf\xe9"); }, "caf\xc3\xa9"},
        {"UTF-8 null", [](UTF8String &s) { s.initFromUTF8String(nullptr); }, "NULL"},
        {"UTF-8 counted null", [](UTF8String &s) { s.initFromUTF8String(nullptr, 3); }, "NULL"},
        {"UTF-8 text", [](UTF8String &s) { s.initFromUTF8String("caf\xc3\xa9"); }, "caf\xc3\xa9"},
        {"UTF-8 counted with NULs", [](UTF8String &s) { s.initFromUTF8String("a\0b\0c", 5); },
         std::string("a\0b\0c", 5)},
        {"UTF-8 counted prefix", [](UTF8String &s) { s.initFromUTF8String("abcdef", 2); }, "ab"},
        {"EBCDIC null", [](UTF8String &s) { s.initFromEBCDICString(nullptr); }, "<NULL>"},
        {"EBCDIC text", [](UTF8String &s) { s.initFromEBCDICString("\xc8\x89\x5a"); }, "Hi!"},
        {"EBCDIC empty", [](UTF8String &s) { s.initFromEBCDICString(""); }, ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.label);
        UTF8String s;
        // Each case starts from an existing value, so an initialisation that failed to replace it,
        // for example on null or empty input, would be noticed.
        s.initFromUTF8String("an earlier value");
        c.init(s);
        EXPECT_EQ(valueOf(s), c.value);
        EXPECT_EQ(s.getLength(), static_cast<int>(c.value.size()));
        ASSERT_NE(s.getUTF8Value(), nullptr);
        // The terminator stands just past the counted length, also for texts that contain NULs
        // themselves.
        EXPECT_EQ(s.getUTF8Value()[s.getLength()], '\0');
    }
}

TEST(UTF8String, FailedConversionStoresTheMarker) {
    // Bytes that are no characters of the locale's code page.
    struct Case {
        // 1208 is UTF-8, where \xff never occurs and \xc3 needs a second byte; in 932, \x88 starts
        // a two-byte character that is missing its end. The marker replaces the whole text,
        // including the good part before the bad byte.
        int32_t codepage;
        const char *text;
    } cases[] = {{1208, "bad \xff"}, {1208, "cut \xc3"}, {932, "ab\x80"}, {932, "\x88"}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.text);
        Utf8LocaleOf locale(c.codepage);
        UTF8String s;
        s.initFromASCIIString(c.text);
        EXPECT_EQ(valueOf(s), "<UNABLE TO CONVERT TO UTF8>");
        EXPECT_EQ(s.getLength(), 27);
    }
}

TEST(UTF8String, ShiftJISTakesUpToThreeBytesPerByte) {
    // Half-width katakana: one byte each, three in UTF-8 — the worst case of the buffer.
    Utf8LocaleOf sjis(932);
    // 300 bytes of input must become exactly 900, so a buffer sized at two bytes per input byte
    // would be too small.
    const std::string kana(300, '\xb1');
    UTF8String s;
    s.initFromASCIIString(kana.c_str());
    ASSERT_EQ(s.getLength(), 900);
    for (int i = 0; i < 900; i += 3) ASSERT_EQ(std::string(s.getUTF8Value() + i, 3), "\xef\xbd\xb1") << i;
}

TEST(UTF8String, EBCDICValueIsComputedOnceAndDroppedOnReinit) {
    UTF8String s;
    s.initFromUTF8String("ABC abc");
    EXPECT_EQ(s.getEBCDICLength(), 0) << "not converted before it is asked for";
    const char *first = s.getEBCDICValue();
    ASSERT_NE(first, nullptr);
    EXPECT_STREQ(first, "\xc1\xc2\xc3\x40\x81\x82\x83");
    EXPECT_EQ(s.getEBCDICLength(), 7);
    // Compares pointers, not contents: a second call must return the stored buffer and not convert
    // again.
    EXPECT_EQ(s.getEBCDICValue(), first) << "the first result is kept";

    s.initFromUTF8String("Z");
    EXPECT_EQ(s.getEBCDICLength(), 0);
    EXPECT_STREQ(s.getEBCDICValue(), "\xe9");

    // A character code page 37 lacks gives an empty EBCDIC text.
    s.initFromUTF8String("\xe2\x82\xac");
    EXPECT_STREQ(s.getEBCDICValue(), "");
    EXPECT_EQ(s.getEBCDICLength(), 0);

    // The EBCDIC text given is the EBCDIC value itself.
    s.initFromEBCDICString("\xc1\x5a");
    // The length is known at once here, without a call to getEBCDICValue first, unlike after the
    // UTF-8 initialisations above.
    EXPECT_EQ(s.getEBCDICLength(), 2);
    EXPECT_STREQ(s.getEBCDICValue(), "\xc1\x5a");
    EXPECT_EQ(valueOf(s), "A!");
}

// A value made again in the buffer it has (the text fits) reads as a new one: from a text
// of its own value, with NULs, longer again, and after another way of setting it.
TEST(UTF8String, ValueMadeAgainInItsBuffer) {
    UTF8String s;
    s.initFromUTF8String("abcdefghij");
    const char *buffer = s.getUTF8Value();
    s.initFromUTF8String("xyz");
    EXPECT_EQ(s.getUTF8Value(), buffer) << "the buffer is kept when the text fits";
    EXPECT_EQ(valueOf(s), "xyz");
    EXPECT_EQ(s.getLength(), 3);
    s.initFromUTF8String("abcdefghij");
    // The source lies inside the buffer being rewritten, so the old bytes must not be released or
    // overwritten before they are read. Starting at index 4, five bytes give "efghi".
    s.initFromUTF8String(s.getUTF8Value() + 4, 5);
    EXPECT_EQ(valueOf(s), "efghi");
    s.initFromUTF8String(s.getUTF8Value(), 5);
    EXPECT_EQ(valueOf(s), "efghi");
    s.initFromUTF8String("a\0b", 3);
    EXPECT_EQ(s.getLength(), 3);
    // Index 3 held the 'h' of "efghi", so the comparison of four bytes proves that a new
    // terminator was written there.
    EXPECT_EQ(std::string(s.getUTF8Value(), 4), std::string("a\0b\0", 4));
    EXPECT_STREQ(s.getEBCDICValue(), "\x81");
    s.initFromUTF8String("Z");
    EXPECT_EQ(s.getEBCDICLength(), 0) << "the code page 37 value of the text before is dropped";
    EXPECT_STREQ(s.getEBCDICValue(), "\xe9");
    // Longer than any text set so far, so the value has to move to a larger buffer.
    const std::string longer(100, 'q');
    s.initFromUTF8String(longer.c_str());
    EXPECT_EQ(valueOf(s), longer);
    s.initFromUTF8String(nullptr);
    EXPECT_EQ(valueOf(s), "NULL");
    // A joined value's buffer is exactly full: the next text gets a buffer of its own.
    UTF8String tail;
    tail.initFromUTF8String("cd");
    s.initFromUTF8String("ab");
    s.concat(tail);
    s.initFromUTF8String("wxyz12");
    EXPECT_EQ(valueOf(s), "wxyz12");
    s.initFromASCIIString("native");
    s.initFromUTF8String("n");
    EXPECT_EQ(valueOf(s), "n");
    char *given = new char[3]{'h', 'i', '\0'};
    // The buffer handed over holds 3 bytes, so the 28-character text that follows must not be
    // written into it.
    s.setUTF8Value(given, 2);
    s.initFromUTF8String("longer than the given buffer");
    EXPECT_EQ(valueOf(s), "longer than the given buffer");
}

TEST(UTF8String, EqualityComparesLengthAndBytes) {
    auto make = [](const std::string &bytes) {
        auto s = std::make_unique<UTF8String>();
        s->initFromUTF8String(bytes.data(), static_cast<int>(bytes.size()));
        return s;
    };
    struct Case {
        std::string a, b;
        bool equal;
    } cases[] = {
        {"", "", true},
        {"abc", "abc", true},
        {"abc", "abd", false},
        {"abc", "ab", false},
        {std::string("a\0b", 3), std::string("a\0c", 3), false},
        {std::string("a\0b", 3), std::string("a\0b", 3), true},
    };
    for (const Case &c : cases) {
        // Compared in both directions, so a comparison that looked only at the length of one side
        // would fail for "abc" and "ab". The pairs with NULs differ after the NUL, where a C
        // string comparison would stop.
        EXPECT_EQ(make(c.a)->isEqual(*make(c.b)), c.equal) << c.a << " / " << c.b;
        EXPECT_EQ(make(c.b)->isEqual(*make(c.a)), c.equal);
    }
    UTF8String none1, none2;
    EXPECT_TRUE(none1.isEqual(none2));
}

TEST(UTF8String, ConcatJoinsBytesAndDropsTheStaleEBCDICValue) {
    UTF8String a, b;
    a.initFromUTF8String("ab");
    b.initFromUTF8String(std::string("c\0", 2).data(), 2);
    // Asked for before the join so that a converted value exists and can go stale; the check after
    // concat then proves it was made anew.
    EXPECT_STREQ(a.getEBCDICValue(), "\x81\x82");
    a.concat(b);
    // The NUL in b counts as a byte: 2 and 2 make 4, with the terminator after them.
    EXPECT_EQ(a.getLength(), 4);
    EXPECT_EQ(valueOf(a), std::string("abc\0", 4));
    EXPECT_EQ(a.getUTF8Value()[4], '\0');
    EXPECT_STREQ(a.getEBCDICValue(), "\x81\x82\x83");

    UTF8String empty;
    empty.concat(b);
    EXPECT_EQ(valueOf(empty), std::string("c\0", 2));
    // Source and target are the same object, so the old bytes must still be readable while the
    // joined value is built; 4 bytes become 8.
    a.concat(a);
    EXPECT_EQ(valueOf(a), std::string("abc\0abc\0", 8));
}

TEST(UTF8String, DeepCopyOwnsItsBytes) {
    UTF8String s;
    s.initFromUTF8String(std::string("x\0y", 3).data(), 3);
    // Gives the original a converted value, so that the zero length checked below shows the copy
    // does not take it over.
    s.getEBCDICValue();
    std::unique_ptr<UTF8String> copy(s.getDeepCopy());
    s.initFromUTF8String("changed");
    EXPECT_EQ(valueOf(*copy), std::string("x\0y", 3));
    EXPECT_EQ(copy->getEBCDICLength(), 0);
    // The temporary unique_ptr owns the second copy until the comparison is finished.
    EXPECT_TRUE(copy->isEqual(*std::unique_ptr<UTF8String>(copy->getDeepCopy())));
}

TEST(UTF8String, SetUTF8ValueTakesTheBuffer) {
    UTF8String s;
    char *buffer = new char[4];
    memcpy(buffer, "xyz", 4);
    // Ownership of the new[] buffer passes to the object, so the test must not delete it. The
    // length leaves out the terminator, which the caller has to supply.
    s.setUTF8Value(buffer, 3);
    EXPECT_EQ(s.getUTF8Value(), buffer);
    EXPECT_EQ(s.getLength(), 3);
    // Replacing a value releases the buffer taken over (the leak checker watches this).
    char *second = new char[2];
    memcpy(second, "q", 2);
    s.setUTF8Value(second, 1);
    EXPECT_EQ(valueOf(s), "q");
}

} // namespace
