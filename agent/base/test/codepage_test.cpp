// The agent's code-page conversions checked against independent converters: glibc's
// iconv(3) for code pages 37, 932 and 1208 and the process code page, and ICU's uconv
// program for 943 (glibc's IBM943 reads 0x5C as a backslash, IBM's own table as the yen
// sign).  Every table has texts with invalid bytes: a conversion that stops must give what
// the reference gives before its failure, and codepageToUTF8 must give no text at all.
#include "childprocess.h"
#include "loc2.h"
#include "startup.h"
#include "utf8string.h"
#include "utilities.h"

#include <gtest/gtest.h>

#include <iconv.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

namespace {

// What a reference converter gives: the whole text, or the text before the first sequence
// it could not convert (ok false).
struct Reference {
    bool ok = false;
    std::string out;
    std::string error; // the reference itself could not run
};

Reference viaIconv(const char *from, const char *to, const std::string &in) {
    Reference r;
    iconv_t cd = iconv_open(to, from);
    if (cd == reinterpret_cast<iconv_t>(-1)) {
        r.error = std::string("iconv does not know ") + from + " -> " + to;
        return r;
    }
    std::vector<char> buffer(in.size() * 4 + 16);
    char *src = const_cast<char *>(in.data());
    size_t srcLeft = in.size();
    char *dst = buffer.data();
    size_t dstLeft = buffer.size();
    r.ok = iconv(cd, &src, &srcLeft, &dst, &dstLeft) != static_cast<size_t>(-1) &&
           iconv(cd, nullptr, nullptr, &dst, &dstLeft) != static_cast<size_t>(-1);
    r.out.assign(buffer.data(), dst);
    iconv_close(cd);
    return r;
}

// The uconv program, stopping at the first sequence it cannot convert.
Reference viaUconv(const char *from, const char *to, const std::string &in) {
    Reference r;
    char path[] = "/tmp/codepage_test.XXXXXX";
    int fd = mkstemp(path);
    if (fd < 0) {
        r.error = "no temporary file";
        return r;
    }
    if (write(fd, in.data(), in.size()) != static_cast<ssize_t>(in.size())) r.error = "temporary file not written";
    close(fd);
    SpawnOptions o;
    o.argv = {"uconv", "--callback", "stop", "-f", from, "-t", to, path};
    o.stdoutMode = StdioMode::Pipe;
    o.stderrMode = StdioMode::Null;
    SpawnResult spawned = ChildProcess::spawn(o);
    if (!spawned.ok()) {
        r.error = spawned.errorText + " (uconv comes with icu-devtools)";
        unlink(path);
        return r;
    }
    ChildProcess::readAll(spawned.stdoutFd.get(), r.out);
    ChildStatus s = ChildProcess::wait(spawned.pid);
    unlink(path);
    r.ok = s.state == ChildStatus::State::Exited && s.exitCode == 0;
    return r;
}

// The reference's text; a reference that could not run fails the test.
Reference checked(Reference r) {
    EXPECT_EQ(r.error, "");
    return r;
}
Reference iconvRef(const char *from, const char *to, const std::string &in) {
    return checked(viaIconv(from, to, in));
}
Reference uconvRef(const char *from, const char *to, const std::string &in) {
    return checked(viaUconv(from, to, in));
}

std::string hex(const std::string &bytes) {
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (unsigned char c : bytes) {
        out += digits[c >> 4];
        out += digits[c & 15];
        out += ' ';
    }
    return out;
}

std::string taken(char *text) {
    std::string out = text ? text : "<null>";
    free(text);
    return out;
}

std::string takenUTF16(char16_t *text) {
    std::string out;
    for (const char16_t *p = text; p && *p; ++p) {
        out += static_cast<char>(*p & 0xFF);
        out += static_cast<char>(*p >> 8);
    }
    free(text);
    return out;
}

// Makes a locale of the code page the application locale while it lives.
class LocaleOf {
public:
    explicit LocaleOf(int32_t codepage) : saved_(applicationLocale) {
        int status = 0;
        locale_.codepage = codepage;
        locale_.languageId = 1;
        EXPECT_EQ(LOC2_GetCodepageName(codepage, locale_.codepageName, sizeof locale_.codepageName, &status), 0);
        applicationLocale = &locale_;
    }
    ~LocaleOf() { applicationLocale = saved_; }
    const LOC2_Locale &locale() const { return locale_; }

private:
    LOC2_Locale locale_{};
    LOC2_Locale *saved_;
};

// Shift-JIS texts: the two bytes whose reading differs between 932 and 943, kanji, half-width
// katakana, the PC extensions, and broken sequences.
const std::vector<std::string> kShiftJIS = {
    "C:\\dir\\file~1",
    "\x93\xfa\x96\x7b\x8c\xea",         // Japanese in kanji
    "\xb1\xb2\xb3 kana",                // half-width katakana
    "\x87\x40\x87\x54 \xfa\x40\xfa\x55", // circled digits, roman numerals, PC extension
    "\x81\x5f\x81\x60\x81\x7c",         // full-width backslash, wave dash, minus
    "path\\\x95\x5c",                   // a kanji whose second byte is 0x5C
    "ab\x80" "cd",                      // a byte that is no character
    "ab\xa0xyz",                        // another
    "kanji \x88",                       // a lead byte at the end
    "x\x81\x20 bad trail",              // a lead byte with an impossible second byte
    "",
};

TEST(CodePage, ShiftJISToUTF8AgreesWithTheReferences) {
    LocaleOf sjis943(943);
    for (const std::string &text : kShiftJIS) {
        SCOPED_TRACE("input " + hex(text));
        const Reference pc = iconvRef("CP932", "UTF-8", text);
        const Reference ibm = uconvRef("ibm-943_P130-1999", "UTF-8", text);

        // The native conversions stop where the references stop.
        EXPECT_EQ(hex(taken(Utilities::nativeToUTF8(text.c_str(), true))), hex(pc.out)) << "943 read as 932";
        EXPECT_EQ(hex(taken(Utilities::nativeToUTF8(text.c_str(), false))), hex(ibm.out)) << "943 as it is";
        EXPECT_EQ(hex(taken(Utilities::nativeToUTF8(text.c_str()))), hex(ibm.out)) << "one-argument form";

        // codepageToUTF8 gives nothing for a text that does not convert.
        EXPECT_EQ(hex(taken(Utilities::codepageToUTF8(932, text.c_str()))), pc.ok ? hex(pc.out) : hex("<null>"));
        EXPECT_EQ(hex(taken(Utilities::codepageToUTF8(943, text.c_str()))), ibm.ok ? hex(ibm.out) : hex("<null>"));

        // UTF-16 in host order (little-endian here).
        EXPECT_EQ(hex(takenUTF16(Utilities::nativeToUTF16(text.c_str(), true))),
                  hex(iconvRef("CP932", "UTF-16LE", text).out));
        EXPECT_EQ(hex(takenUTF16(Utilities::nativeToUTF16(text.c_str(), false))),
                  hex(uconvRef("ibm-943_P130-1999", "UTF-16LE", text).out));
    }
    // The flag changed that one conversion only.
    EXPECT_EQ(applicationLocale->codepage, 943);
    EXPECT_STREQ(applicationLocale->codepageName, sjis943.locale().codepageName);
}

TEST(CodePage, UTF8ToShiftJISAgreesWithTheReferences) {
    LocaleOf sjis943(943);
    const std::vector<std::string> texts = {
        "C:\\dir\\file~1",
        "\xe6\x97\xa5\xe6\x9c\xac",       // Japanese
        "\xe2\x91\xa0 \xef\xbd\xb1",      // circled one, half-width katakana
        "euro \xe2\x82\xac",              // no Shift-JIS character
        "bad \xff utf8",                  // not UTF-8
        "cut \xe6\x97",                   // a UTF-8 sequence cut short
    };
    for (const std::string &text : texts) {
        SCOPED_TRACE("input " + hex(text));
        EXPECT_EQ(hex(taken(Utilities::UTF8ToNative(text.c_str(), true))), hex(iconvRef("UTF-8", "CP932", text).out));
        EXPECT_EQ(hex(taken(Utilities::UTF8ToNative(text.c_str(), false))),
                  hex(uconvRef("UTF-8", "ibm-943_P130-1999", text).out));
    }
    // The yen sign and the overline are characters of 943 at 0x5C and 0x7E.  Code page 932
    // has neither; iconv would put in the backslash and the tilde as approximations, which
    // would turn a yen sign into a path separator, so the conversion stops there instead.
    const std::string yen = "x\xc2\xa5 \xe2\x80\xbe";
    EXPECT_EQ(hex(taken(Utilities::UTF8ToNative(yen.c_str(), false))), hex("x\x5c \x7e"));
    EXPECT_EQ(hex(taken(Utilities::UTF8ToNative(yen.c_str(), true))), hex("x"));
}

TEST(CodePage, TheFlagLeavesOtherCodePagesAlone) {
    // Code page 932 itself and Latin-1 convert the same with the flag and without it.
    for (int32_t codepage : {932, 819}) {
        LocaleOf locale(codepage);
        const char *charset = codepage == 932 ? "CP932" : "ISO-8859-1";
        for (const std::string text : {"a\\b~c", "caf\xe9", "\x93\xfa"}) {
            SCOPED_TRACE(std::string(charset) + " input " + hex(text));
            const std::string expected = hex(iconvRef(charset, "UTF-8", text).out);
            EXPECT_EQ(hex(taken(Utilities::nativeToUTF8(text.c_str(), true))), expected);
            EXPECT_EQ(hex(taken(Utilities::nativeToUTF8(text.c_str(), false))), expected);
        }
    }
}

std::string allBytesFrom(int first) {
    std::string s;
    for (int c = first; c < 256; ++c) s += static_cast<char>(c);
    return s;
}

TEST(CodePage, EBCDICAgreesWithIconv) {
    // Every byte of code page 37 is a character: 0x15 is NEL and 0x25 the line feed.
    const std::vector<std::string> ebcdic = {
        "\xc8\x85\x93\x93\x96\x6b\x40\xe6\x96\x99\x93\x84\x5a", // Hello, World!
        "\x15\x25\x0d",
        allBytesFrom(1),
    };
    for (const std::string &text : ebcdic) {
        SCOPED_TRACE("input " + hex(text));
        const Reference ref = iconvRef("IBM037", "UTF-8", text);
        ASSERT_TRUE(ref.ok);
        EXPECT_EQ(hex(taken(Utilities::codepageToUTF8(37, text.c_str()))), hex(ref.out));
        UTF8String value;
        value.initFromEBCDICString(text.c_str());
        EXPECT_EQ(hex(value.getUTF8Value()), hex(ref.out));
    }
    // And from UTF-8: a character that code page 37 lacks gives an empty EBCDIC value.
    const std::vector<std::string> utf8 = {
        "Hello, World! [0-9] {x} \\ | ~ ^",
        "caf\xc3\xa9 \xc2\xac \xc2\xa2 line\nend",
        "euro \xe2\x82\xac",
        "\xe6\x97\xa5",
    };
    for (const std::string &text : utf8) {
        SCOPED_TRACE("input " + hex(text));
        const Reference ref = iconvRef("UTF-8", "IBM037", text);
        UTF8String value;
        value.initFromUTF8String(text.c_str());
        EXPECT_EQ(hex(value.getEBCDICValue()), ref.ok ? hex(ref.out) : "");
        EXPECT_EQ(value.getEBCDICLength(), ref.ok ? static_cast<int>(ref.out.size()) : 0);
    }
}

TEST(CodePage, UTF8ToUTF8ValidatesLikeIconv) {
    const std::vector<std::string> texts = {
        "plain ascii",
        "\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80", // two, three and four bytes
        "bad \xff",
        "cut \xc3",
        "overlong \xc0\xaf",
        "surrogate \xed\xa0\x80",
    };
    for (const std::string &text : texts) {
        SCOPED_TRACE("input " + hex(text));
        const Reference ref = iconvRef("UTF-8", "UTF-8", text);
        EXPECT_EQ(hex(taken(Utilities::codepageToUTF8(1208, text.c_str()))), ref.ok ? hex(ref.out) : hex("<null>"));
    }
    // Past U+10FFFF is no character (glibc's iconv lets it through).
    EXPECT_EQ(Utilities::codepageToUTF8(1208, "beyond \xf4\x90\x80\x80"), nullptr);
}

TEST(CodePage, UnknownCodePageGivesNoText) {
    EXPECT_EQ(Utilities::codepageToUTF8(424242, "abc"), nullptr);
    EXPECT_EQ(Utilities::codepageToUTF8(37, nullptr), nullptr);
    EXPECT_EQ(Utilities::nativeToUTF8(nullptr), nullptr);
    EXPECT_EQ(Utilities::UTF8ToNative(nullptr, true), nullptr);
    EXPECT_EQ(Utilities::nativeToUTF16(nullptr, true), nullptr);
}

// ---- the process code page, from the environment of a fresh process ----------------------

// A child started by ProcessCodePageComesFromTheEnvironment with the locale variables under
// test checks its process locale's code page and conversions against the reference named by
// CODEPAGE_TEST_REFERENCE, prints what differs and ends before any test runs.
int checkProcessCodePage(const char *expected) {
    int failures = 0;
    auto fail = [&](const std::string &what) {
        printf("%s\n", what.c_str());
        ++failures;
    };
    if (applicationLocale) fail("the application locale is set");
    int status = 0;
    LOC2_Locale *process = LOC2_GetLocale(0, 0, 0, &status);
    if (!process || process->codepage != atoi(expected))
        fail("code page " + std::to_string(process ? process->codepage : -1) + ", not " + expected);
    const std::string reference = getenv("CODEPAGE_TEST_REFERENCE");
    const std::vector<std::string> texts = {"plain", "caf\xe9", "caf\xc3\xa9", "a\\b~", "\x93\xfa\x96\x7b",
                                            "bad \xff\xfe", "\xa4\xa2"};
    for (const std::string &text : texts) {
        const Reference ref = reference.rfind("ibm-", 0) == 0 ? viaUconv(reference.c_str(), "UTF-8", text)
                                                              : viaIconv(reference.c_str(), "UTF-8", text);
        if (!ref.error.empty()) fail(ref.error);
        const std::string native = taken(Utilities::nativeToUTF8(text.c_str(), false));
        if (native != ref.out) fail(reference + " " + hex(text) + ": " + hex(native) + "instead of " + hex(ref.out));
        UTF8String value;
        value.initFromASCIIString(text.c_str());
        const std::string want = ref.ok ? ref.out : "<UNABLE TO CONVERT TO UTF8>";
        if (value.getUTF8Value() != want)
            fail(reference + " " + hex(text) + ": UTF8String " + hex(value.getUTF8Value()) + "instead of " + hex(want));
    }
    printf("%d differences\n", failures);
    fflush(stdout);
    return failures == 0 ? 0 : 1;
}

const int childChecked = [] {
    if (const char *expected = getenv("CODEPAGE_TEST_EXPECT")) _exit(checkProcessCodePage(expected));
    return 0;
}();

TEST(CodePage, ProcessCodePageComesFromTheEnvironment) {
    struct Case {
        const char *lcAll;
        const char *codepage;
        const char *reference;
    } cases[] = {
        {"C", "1208", "UTF-8"},
        {"en_US.UTF-8", "1208", "UTF-8"},
        {"de_DE.ISO-8859-1", "819", "ISO-8859-1"},
        {"ja_JP.SJIS", "932", "CP932"},
        {"ja_JP.IBM-943", "943", "ibm-943_P130-1999"},
        {"de_DE.ISO-8859-15@euro", "923", "ISO-8859-15"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.lcAll);
        SpawnOptions o;
        o.argv = {"/proc/self/exe"};
        std::vector<std::string> env;
        for (char **e = environ; *e; ++e)
            if (strncmp(*e, "LC_", 3) != 0 && strncmp(*e, "LANG=", 5) != 0) env.emplace_back(*e);
        env.push_back(std::string("LC_ALL=") + c.lcAll);
        env.push_back(std::string("CODEPAGE_TEST_EXPECT=") + c.codepage);
        env.push_back(std::string("CODEPAGE_TEST_REFERENCE=") + c.reference);
        o.environment = env;
        o.stdoutMode = StdioMode::Pipe;
        SpawnResult spawned = ChildProcess::spawn(o);
        ASSERT_TRUE(spawned.ok()) << spawned.errorText;
        std::string output;
        ChildProcess::readAll(spawned.stdoutFd.get(), output);
        ChildStatus s = ChildProcess::wait(spawned.pid);
        EXPECT_TRUE(s.state == ChildStatus::State::Exited && s.exitCode == 0) << output;
        EXPECT_NE(output.find("0 differences"), std::string::npos) << output;
    }
}

} // namespace
