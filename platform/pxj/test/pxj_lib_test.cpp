// Tests of the deployment library's strings, arrays, maps and description classes.
#include "loc2.h"
#include "pxj_array.h"
#include "pxj_config.h"
#include "pxj_maps.h"
#include "pxj_model.h"
#include "pxj_string.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <unistd.h>
#include <string>
#include <vector>

namespace {

using PXJ::Array;
using PXJ::String;

// Checks the library's value classes from the bottom up: strings, then arrays and maps of strings,
// then the model and configuration objects. Expected texts are built with u8(), which always reads
// UTF-8, while the plain String constructor reads bytes in the process code page; that is why the
// Latin-1 checks run in a child process with another locale. Array contents are compared through
// items(), and captured() turns an index fault into text holding both what was printed and the
// exception's message.
String u8(const char *s) { return String::fromUTF8(s); }

TEST(PxjString, Utf8RoundTripAndNativeBytes) {
    const char *text = "gr\xc3\xbc\xc3\x9f \xe4\xb8\xad \xf0\x9f\x98\x80";
    String s = u8(text);
    EXPECT_EQ(s.toUTF8(), text);
    // The units are g, r, ü, ß, space, one Chinese character and a space, which make seven, plus
    // two for the emoji.
    EXPECT_EQ(s.length(), 9); // the emoji is two UTF-16 units
    std::string cp = LOC2_GetLocale(0, 0, 0, nullptr)->codepageName;
    // Plain bytes equal the UTF-8 text only when the process runs in that code page, so these
    // checks are skipped under other locales.
    if (cp.find("UTF-8") != std::string::npos || cp.find("utf-8") != std::string::npos) {
        EXPECT_EQ(String(text), s);
        EXPECT_STREQ(s.c_str(), text);
        EXPECT_EQ(String(reinterpret_cast<const unsigned char *>(text)), s);
    }
    // Bytes that are not valid text in the code page still give a string.
    String bad("\xff\xfe");
    EXPECT_FALSE(bad.isEmpty());
    // The cast selects the char overload, since a bare nullptr would also fit the unsigned char
    // one. A null pointer gives an empty string.
    EXPECT_TRUE(String(static_cast<const char *>(nullptr)).isEmpty());
}

// Byte texts in a code page other than UTF-8, in a child whose locale names it (the process
// code page is read once).
TEST(PxjString, ByteTextsAreInTheProcessCodePage) {
    std::string self;
    {
        char buf[4096] = {};
        ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
        ASSERT_GT(n, 0);
        self.assign(buf, static_cast<size_t>(n));
    }
    // The locale is set for the child alone. Its exit status is the only result that comes back,
    // because its output is discarded.
    std::string cmd = "LC_ALL=en_US.ISO-8859-1 PXJ_CODEPAGE_PROBE=1 '" + self +
                      "' --gtest_filter=PxjStringProbe.* --gtest_also_run_disabled_tests >/dev/null 2>&1";
    EXPECT_EQ(system(cmd.c_str()), 0);
}

TEST(PxjStringProbe, DISABLED_Latin1) {
    if (!getenv("PXJ_CODEPAGE_PROBE")) GTEST_SKIP();
    // Stops here if the locale did not take effect, since the byte values below mean é only in
    // Latin-1.
    ASSERT_NE(std::string(LOC2_GetLocale(0, 0, 0, nullptr)->codepageName).find("8859-1"), std::string::npos);
    String e("caf\xe9");
    EXPECT_EQ(e.toUTF8(), "caf\xc3\xa9");
    // c_str() converts back to the process code page, so é is one byte again and not the two of
    // its UTF-8 form.
    EXPECT_STREQ(e.c_str(), "caf\xe9");
    EXPECT_EQ(String(reinterpret_cast<const unsigned char *>("\xe9")), u8("\xc3\xa9"));
    // A character the code page cannot hold becomes its substitution character.
    EXPECT_STREQ(u8("\xe4\xb8\xad").c_str(), "\x1a");
}

TEST(PxjString, CaseMappingIsTheRootLocales) {
    // The root locale maps i to I (a Turkish locale would give a dotted capital).
    EXPECT_EQ(u8("istanbul \xc3\x9f").toUpper().toUTF8(), "ISTANBUL SS");
    // Case mapping reaches beyond ASCII: Ä (C3 84) becomes ä (C3 A4).
    EXPECT_EQ(u8("ABC\xc3\x84").toLower().toUTF8(), "abc\xc3\xa4");
}

TEST(PxjString, TrimFindSubstrCompare) {
    String s(" \t abc def \r\n");
    // trim() changes s itself as well as returning the result. The positions below depend on it:
    // "def" is at 4 in the trimmed text but was at 7 before.
    EXPECT_EQ(s.trim(), String("abc def"));
    EXPECT_EQ(String("   ").trim(), String(""));
    EXPECT_EQ(s.find(String("def")), 4);
    EXPECT_EQ(s.find(String("x")), -1);
    // The only c is at index 2, so a search starting from 3 misses it.
    EXPECT_EQ(s.find(u'c', 3), -1);
    EXPECT_EQ(s.substr(4), String("def"));
    EXPECT_EQ(s.substr(1, 2), String("bc"));
    // A start beyond the end gives an empty string, not a fault.
    EXPECT_EQ(s.substr(99), String(""));
    EXPECT_EQ(String("a").compare(String("b")) < 0, true);
    EXPECT_EQ(String("b").compare(String("b")), 0);
    EXPECT_EQ(String("ab") + String("cd"), String("abcd"));
}

TEST(PxjString, NumbersAreAnOptionalMinusAndAsciiDigitsWithin32Bits) {
    // The accepted values run up to both 32-bit limits, and the first refused ones lie just one
    // past them. The minimum is written as -2147483647 - 1 because 2147483648 does not fit an int
    // literal.
    struct Case {
        const char *text;
        bool ok;
        int value;
    } cases[] = {
        {"0", true, 0},           {"42", true, 42},          {"-7", true, -7},
        {"007", true, 7},         {"2147483647", true, 2147483647}, {"-2147483648", true, -2147483647 - 1},
        {"2147483648", false, 0}, {"-2147483649", false, 0}, {"99999999999999999999", false, 0},
        {"", false, 0},           {"-", false, 0},           {"+5", false, 0},
        {" 5", false, 0},         {"5 ", false, 0},          {"1e3", false, 0},
        {"0x10", false, 0},       {"--1", false, 0},
    };
    for (const Case &c : cases) {
        // A value no case expects, so the last check can tell that a failed conversion left the
        // variable alone.
        int v = 12345;
        EXPECT_EQ(String(c.text).isNumber(), c.ok) << c.text;
        EXPECT_EQ(String(c.text).convertToInt(v), c.ok) << c.text;
        EXPECT_EQ(v, c.ok ? c.value : 12345) << c.text;
    }
    // Full-width digits are digits to Unicode but not numbers here.
    EXPECT_FALSE(u8("\xef\xbc\x91").isNumber());
}

// Runs f with stdout captured. On an index fault it returns the printed text, a bar and the
// exception's message, so one search can cover both.
std::string captured(const std::function<void()> &f) {
    testing::internal::CaptureStdout();
    try {
        f();
    } catch (const PXJ::IndexOutOfBoundsException &e) {
        std::string out = testing::internal::GetCapturedStdout();
        return out + "|" + e.getMessage();
    }
    // The capture has to be ended on this path too, because gtest allows only one at a time and
    // the next call would abort.
    testing::internal::GetCapturedStdout();
    return "no fault";
}

std::vector<std::string> items(const Array<String> &a) {
    std::vector<std::string> v;
    for (unsigned i = 0; i < a.getSize(); ++i) v.push_back(a[i].toUTF8());
    return v;
}

TEST(PxjArray, GrowsByExactlyWhatIsAsked) {
    Array<String> a;
    EXPECT_EQ(a.getSize(), 0u);
    EXPECT_EQ(a.getCapacity(), 8u);
    for (int i = 0; i < 8; ++i) a.append(String(std::to_string(i).c_str()));
    EXPECT_EQ(a.getCapacity(), 8u);
    a.append(String("8"));
    // The ninth element makes room for exactly one more; capacity is not doubled. Two further
    // appends bring it to 11.
    EXPECT_EQ(a.getCapacity(), 9u);
    a.append(String("9")).append(String("10"));
    EXPECT_EQ(a.getCapacity(), 11u);
    EXPECT_EQ(a[10], String("10"));
    a.reserveCapacity(100);
    a.clear();
    // clear() drops the reserved 100 slots and goes back to the initial capacity as well as
    // emptying the array.
    EXPECT_EQ(a.getCapacity(), 8u);
    EXPECT_EQ(a.getSize(), 0u);
}

// The expected numbers are the lines of the checks inside pxj_array.h, so an edit there that moves
// a check means updating this table.
TEST(PxjArray, IndexFaultsPrintTheCheckAndLeaveTheArray) {
    Array<String> a;
    a.append(String("a")).append(String("b")).append(String("c"));
    // Indexing through a const reference picks the const operator[], which has its own check on a
    // different line.
    const Array<String> &ca = a;
    struct Case {
        std::function<void()> f;
        int line;
    } cases[] = {
        {[&] { a[3]; }, 259},
        {[&] { ca[3]; }, 247},
        {[&] { a.insert(4, String("x")); }, 305},
        {[&] { a.remove(2, 2); }, 331},
    };
    for (const Case &c : cases) {
        std::string out = captured(c.f);
        std::string line = std::to_string(c.line);
        EXPECT_NE(out.find("IndexOutOfBoundsException "), std::string::npos) << out;
        // The printed text ends in a newline, then comes the bar added by captured(), then the
        // message, so this one string ties both to the same line number.
        EXPECT_NE(out.find("pxj_array.h:" + line + "\n|line: " + line + ", file: "), std::string::npos) << out;
        // The array is shared by the cases, so each fault must leave it intact for the next one
        // too.
        EXPECT_EQ(items(a), (std::vector<std::string>{"a", "b", "c"}));
    }
}

TEST(PxjArray, InsertRemoveShiftAndStaleSlots) {
    Array<String> a;
    a.append(String("a")).append(String("b")).append(String("c"));
    a.insert(0, String("v"));
    EXPECT_EQ(items(a), (std::vector<std::string>{"v", "a", "b", "c"}));
    a.insert(4, String("z")); // at size: an append
    EXPECT_EQ(items(a), (std::vector<std::string>{"v", "a", "b", "c", "z"}));
    // Inserting an element of the array itself into it, past a reallocation.
    Array<String> full;
    for (int i = 0; i < 8; ++i) full.append(String(std::to_string(i).c_str()));
    // Eight elements fill the initial capacity, so this insert reallocates while its source
    // pointer still refers to the old storage. The value 7 must be copied before that storage
    // goes.
    full.insert(1, &full[7], 1);
    EXPECT_EQ(full[1], String("7"));
    EXPECT_EQ(full.getSize(), 9u);

    Array<String> r;
    r.append(String("a")).append(String("b")).append(String("c"));
    // c moves down into slot 1, but slot 2 keeps its old value, which grow() exposes below.
    r.remove(1);
    EXPECT_EQ(items(r), (std::vector<std::string>{"a", "c"}));
    r.grow(1); // the stale third slot shows again
    EXPECT_EQ(items(r), (std::vector<std::string>{"a", "c", "c"}));
    r.remove(0, 3);
    EXPECT_EQ(r.getSize(), 0u);
}

TEST(PxjArray, CopiesAndAssignments) {
    Array<String> big;
    big.reserveCapacity(20);
    big.append(String("one"));
    Array<String> small;
    small.append(String("x")).append(String("y"));
    // Assignment takes over the source's capacity of 20 along with its elements, replacing both x
    // and y.
    small = big;
    EXPECT_EQ(small.getCapacity(), 20u);
    EXPECT_EQ(items(small), (std::vector<std::string>{"one"}));
    // Assigning an array to itself must not release its elements before they are copied.
    small = small;
    EXPECT_EQ(items(small), (std::vector<std::string>{"one"}));
    Array<String> copy(big);
    big[0] = String("changed");
    // The copy has storage of its own, so the change to big does not show in it.
    EXPECT_EQ(copy[0], String("one"));
    EXPECT_EQ(copy.getCapacity(), 20u);
}

TEST(PxjMaps, InsertionOrderAndPutReplacingInPlace) {
    PXJ::StrStrMap m;
    m.put(String("xc"), String("1"));
    m.put(String("ab"), String("2"));
    // Putting an existing key replaces the value and keeps its position, so xc still comes before
    // ab.
    m.put(String("xc"), String("3"));
    m.put(String(""), String("empty"));
    EXPECT_EQ(items(m.getKeys()), (std::vector<std::string>{"xc", "ab", ""}));
    String v("untouched");
    EXPECT_TRUE(m.get(String("xc"), v));
    EXPECT_EQ(v, String("3"));
    // Keys are case-sensitive, and a miss leaves v holding the result of the earlier lookup.
    EXPECT_FALSE(m.get(String("XC"), v));
    EXPECT_EQ(v, String("3"));
    EXPECT_TRUE(m.remove(String("xc")));
    EXPECT_EQ(items(m.getKeys()), (std::vector<std::string>{"ab", ""}));
    EXPECT_TRUE(m.get(String(""), v));
    EXPECT_EQ(v, String("empty"));

    PXJ::StrPtrMap p;
    int a = 1, b = 2;
    // The pointers refer to local variables, so the map must not free them on replacement or in
    // removeAll().
    p.put(String("a"), &a);
    p.put(String("a"), &b);
    EXPECT_EQ(p.get(String("a")), &b);
    EXPECT_EQ(p.get(String("b")), nullptr);
    p.removeAll();
    EXPECT_EQ(p.size(), 0);
}

TEST(PxjModel, SectionsAndPropertiesCopyDeeply) {
    auto *section = new PXJ::Section();
    section->setName(String("S"));
    PXJ::NLSText id;
    id.setMsgKey(String("K"));
    id.setDefaultText(String("Id"));
    section->setIdLabel(id);
    PXJ::Property p;
    p.setName(String("P"));
    p.setType(PXJ::Property::RESTRICTED);
    PXJ::Value v;
    v.setName(String("v1"));
    p.addRestrictedValue(v);
    p.addSupportedPlatforms(String("lx8"));
    section->addProperty(p);
    section->setKeyProperty(p);
    PXJ::Constant c;
    c.setName(String("C"));
    section->addConstant(c);
    EXPECT_EQ(section->getMetaType(), PXJ::DescriptiveLabel::SECTION);
    EXPECT_EQ(p.getMetaType(), PXJ::DescriptiveLabel::PROPERTY);

    PXJ::Agent agent;
    // The section is passed as a pointer and not deleted here; the agent disposes of it when it is
    // replaced below.
    agent.addSection(section);
    PXJ::Agent copy(agent);
    PXJ::Agent assigned;
    assigned = agent;
    agent = PXJ::Agent(); // the originals go
    // The copy constructor and the assignment are separate paths, so both results are read after
    // the source's section is gone. A shared pointer at any level would now dangle.
    for (const PXJ::Agent *a : {&copy, &assigned}) {
        ASSERT_EQ(a->getSections().size(), 1u);
        const PXJ::Section &s = *a->getSections()[0];
        EXPECT_EQ(s.getIdLabel()->getDefaultText(), String("Id"));
        EXPECT_EQ(s.getKeyProperty()->getName(), String("P"));
        EXPECT_EQ((*s.getProperties()[0]->getRestrictedValues())[0].getName(), String("v1"));
        EXPECT_EQ((*s.getProperties()[0]->getSupportedPlatforms())[0], String("lx8"));
        EXPECT_EQ((*s.getConstants())[0].getName(), String("C"));
    }
    PXJ::Property plain;
    // A property without restricted values or platforms returns null, not an empty array, so
    // callers have to test the pointer.
    EXPECT_EQ(plain.getRestrictedValues(), nullptr);
    EXPECT_EQ(plain.getSupportedPlatforms(), nullptr);
    plain = p;
    // Self-assignment has to keep the list alive; freeing the old one first would destroy the
    // source.
    plain = plain;
    EXPECT_EQ(plain.getRestrictedValues()->getSize(), 1u);
}

TEST(PxjConfig, CreateInstanceReplacesAndSectionsAreFoundByNameAndId) {
    PXJ::AgentConfig config;
    PXJ::InstanceConfig *first = config.addInstance("i1");
    first->addSection("A")->writeEntry("k", "v");
    // Creating an instance under a name already in use swaps in an empty one: section A is gone
    // and the name is still listed once.
    PXJ::InstanceConfig *fresh = config.createInstance("i1");
    EXPECT_EQ(fresh->getNumSections(), 0);
    EXPECT_EQ(config.getInstanceNames().size(), 1u);
    // Sections may share a name and are told apart by ID. Of these three, the first has 1, the
    // middle one is never given an ID and the last has 2.
    fresh->addSection("R")->setID("1");
    fresh->addSection("R");
    PXJ::ConfigSection *two = fresh->addSection("R");
    two->setID("2");
    EXPECT_EQ(fresh->getSection("R", "2"), two);
    // Index 1 is the middle section, so an empty ID finds the one without an ID and not simply the
    // first R.
    EXPECT_EQ(fresh->getSection("R", ""), fresh->getSection(1));
    // An unknown ID gives null even though the name matches.
    EXPECT_EQ(fresh->getSection("R", "3"), nullptr);
    EXPECT_EQ(fresh->getSection("A", ""), nullptr);
}

} // namespace
