/*
 * Checks the XML parser layer over expat, and the counted comparison SVC1_Match. The XML tests
 * hand a complete document to parse, which registers the three callbacks and passes an Events
 * object as user data; the callbacks record there what they are given, and the test compares the
 * record afterwards.
 */
#include "xml1.h"
#include "ywn.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

namespace {

struct Events {
    std::vector<std::string> seen;
    std::string text;
};

// The attributes come as one flat array of names and values in turn, ended by a null, hence the
// step of two. For x='1' the line becomes "<a x=1".
void onStart(void *u, const char *name, const char **atts) {
    auto *e = static_cast<Events *>(u);
    std::string line = std::string("<") + name;
    for (int i = 0; atts[i]; i += 2) line += std::string(" ") + atts[i] + "=" + atts[i + 1];
    e->seen.push_back(line);
}
void onEnd(void *u, const char *name) { static_cast<Events *>(u)->seen.push_back(std::string("/") + name); }
// The text has a length and no closing zero, and expat may deliver one run in several pieces, so
// it is appended.
void onText(void *u, const char *s, int len) { static_cast<Events *>(u)->text.append(s, static_cast<size_t>(len)); }

// With keep set, the parser stays alive for questions about the error and the caller must free it;
// otherwise it is freed here.
int parse(const std::string &xml, Events &e, XML1_Parser *keep = nullptr) {
    XML1_Parser p = XML1_ParserCreate(nullptr);
    EXPECT_NE(p, nullptr);
    XML1_SetElementHandler(p, onStart, onEnd);
    XML1_SetCharacterDataHandler(p, onText);
    XML1_SetUserData(p, &e);
    int ok = XML1_Parse(p, xml.data(), static_cast<int>(xml.size()), 1);
    if (keep)
        *keep = p;
    else
        XML1_ParserFree(p);
    return ok;
}

TEST(Xml1, DeliversElementsAttributesAndTextInOrder) {
    Events e;
    ASSERT_EQ(parse("<a x='1'><b>t&amp;u</b></a>", e), 1);
    EXPECT_EQ(e.seen, (std::vector<std::string>{"<a x=1", "<b", "/b", "/a"}));
    EXPECT_EQ(e.text, "t&u");
}

TEST(Xml1, FailureGivesCodeTextAndLine) {
    Events e;
    XML1_Parser p = nullptr;
    EXPECT_EQ(parse("<a>\n<b>\n</a>", e, &p), 0);
    int code = XML1_GetErrorCode(p);
    EXPECT_NE(code, 0);
    EXPECT_STREQ(XML1_ErrorString(code), "mismatched tag");
    EXPECT_EQ(XML1_GetCurrentLineNumber(p), 3u);
    XML1_ParserFree(p);
}

TEST(Xml1, NeverLoadsAnExternalEntity) {
    std::string secret = ::testing::TempDir() + "xml1_secret_" + std::to_string(getpid()) + ".txt";
    std::ofstream(secret) << "SECRET";
    std::string xml = "<!DOCTYPE a [<!ENTITY e SYSTEM \"file://" + secret + "\">]><a>&e;</a>";
    Events e;
    // The result is left unchecked, since only the absence of the file's content matters here.
    parse(xml, e);
    EXPECT_EQ(e.text.find("SECRET"), std::string::npos);
    std::remove(secret.c_str());
}

// 0 means equal and 1 different. Two strings that end together before the count are equal ("ab",
// "ab", 5), a count of 0 compares nothing, and a null differs from "a". Bytes 0xC4 and 0xE4 differ
// because only ASCII letters are folded.
TEST(Svc1Match, ComparesTheGivenCountIgnoringAsciiCase) {
    struct Case {
        const char *a, *b;
        int n, expected;
    } cases[] = {
        {"LOCK", "lock", 4, 0}, {"UNLOCK", "unlocked", 6, 0}, {"LOCK", "LOCX", 4, 1},
        {"ab", "abc", 3, 1},    {"ab", "ab", 5, 0},           {"x", "y", 0, 0},
        {nullptr, "a", 1, 1},   {"YSQ1", "ysq", 3, 0},        {"\xc4", "\xe4", 1, 1},
    };
    for (const Case &c : cases) EXPECT_EQ(SVC1_Match(c.a, c.b, c.n), c.expected) << (c.a ? c.a : "null") << "/" << c.b;
}

} // namespace
