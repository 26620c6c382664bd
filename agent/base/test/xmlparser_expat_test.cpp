// Compares the agent's parser with expat on documents that both accept, and shows each
// deliberate difference between them side by side.
#include <expat.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "xml_event_recorder.h"
#include "xmlparser.h"

namespace {

using xmltest::join;
using xmltest::normalise;

// What one expat run gave. When the parse fails, the events reported up to the error stay in the
// list, so a test can also compare how far expat got.
struct ExpatResult {
    bool ok;
    std::vector<std::string> events; // as recorded, an "F:" entry with expat's error last
};

// expat passes the attributes as one array of alternating names and values that ends with a null
// pointer, so b="1" c="2" arrives as b, 1, c, 2, null and the loop steps by two. The user data is
// the event list set in parseExpat.
void XMLCALL expatStart(void *data, const XML_Char *name, const XML_Char **attributes) {
    xmltest::Attributes list;
    for (int i = 0; attributes[i] != nullptr; i += 2) list.emplace_back(attributes[i], attributes[i + 1]);
    static_cast<std::vector<std::string> *>(data)->push_back(xmltest::startEvent(name, std::move(list)));
}

void XMLCALL expatEnd(void *data, const XML_Char *name) {
    static_cast<std::vector<std::string> *>(data)->push_back("E:" + xmltest::escapeBytes(name));
}

// The text has no terminating null, so its length must go into the string_view. One run of text
// may become several "C:" entries, and for that reason callers normalise the list before comparing
// it.
void XMLCALL expatText(void *data, const XML_Char *text, int length) {
    static_cast<std::vector<std::string> *>(data)->push_back(
        "C:" + xmltest::escapeBytes(std::string_view(text, static_cast<size_t>(length))));
}

// Hands expat the whole document in a single call. The handlers append straight to result.events,
// so result must stay in place until XML_Parse returns.
ExpatResult parseExpat(const std::string &document) {
    ExpatResult result{true, {}};
    XML_Parser parser = XML_ParserCreate(nullptr);
    XML_SetUserData(parser, &result.events);
    XML_SetElementHandler(parser, expatStart, expatEnd);
    XML_SetCharacterDataHandler(parser, expatText);
    // XML_TRUE marks this as the last piece of input. Without it expat would wait for more, and an
    // empty or unclosed document would not be reported as an error.
    if (XML_Parse(parser, document.data(), static_cast<int>(document.size()), XML_TRUE) != XML_STATUS_OK) {
        result.ok = false;
        // The error code belongs to the parser object and has to be read before XML_ParserFree.
        result.events.push_back(std::string("F:") + XML_ErrorString(XML_GetErrorCode(parser)));
    }
    XML_ParserFree(parser);
    return result;
}

// Reads in binary mode so that line ends reach both parsers untouched. A file that cannot be
// opened gives an empty string, which the corpus test rejects.
std::string readFile(const std::filesystem::path &path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// Both parsers accept the document and report the same events.
void expectSameEvents(const std::string &document) {
    const xmltest::OwnResult own = xmltest::parseOwn(document);
    const ExpatResult expat = parseExpat(document);
    // expat is checked first: a failure here means the document lies outside the common subset and
    // says nothing about the agent's parser. A failed ASSERT leaves this helper but not the test
    // that called it.
    ASSERT_TRUE(expat.ok) << "expat rejects a document of the common subset: " << join(expat.events);
    ASSERT_TRUE(own.ok) << join(own.events);
    // Both lists are normalised because the raw ones may differ harmlessly: the agent's parser
    // reports text outside the root element, and the two may cut a run of text at different
    // places.
    EXPECT_EQ(join(normalise(own.events)), join(normalise(expat.events)));
}

TEST(XmlParserAgainstExpat, CorpusFilesGiveTheSameEvents) {
    const std::filesystem::path corpus = std::filesystem::path(TEST_SOURCE_DIR) / "xml";
    std::vector<std::filesystem::path> files;
    for (const auto &entry : std::filesystem::directory_iterator(corpus)) {
        if (entry.path().extension() == ".xml") files.push_back(entry.path());
    }
    // The directory iterator gives no fixed order; sorting keeps the order of the traces the same
    // on each machine.
    std::sort(files.begin(), files.end());
    // Guards against a test that passes because the corpus directory holds too few files to
    // compare.
    ASSERT_GE(files.size(), 6u) << corpus;
    for (const auto &file : files) {
        SCOPED_TRACE(file.filename().string());
        const std::string document = readFile(file);
        ASSERT_FALSE(document.empty());
        expectSameEvents(document);
        // A real description carries enough structure to make the comparison count.
        EXPECT_GE(normalise(xmltest::parseOwn(document).events).size(), 4u);
    }
}

// Random documents inside the subset both parsers read alike: single-blank separators,
// double-quoted values, distinct attribute names, references in place of "&" and "<",
// numeric references below 128, no carriage returns and no "]]>".
class SubsetDocuments {
public:
    // The engine's number sequence is fixed by the C++ standard, but the distributions are not, so
    // a seed repeats its documents only with the same standard library.
    explicit SubsetDocuments(unsigned seed) : rng_(seed) {}

    // The XML declaration has to come first, since expat refuses one that follows other content.
    // The line breaks put text outside the root, which the two parsers report differently before
    // normalising.
    std::string document() {
        std::string out;
        if (chance(2)) out += "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n";
        if (chance(3)) out += "<!--" + plain(10, false) + "-->\n";
        element(out, 0);
        if (chance(2)) out += "\n";
        return out;
    }

private:
    bool chance(int oneIn) { return std::uniform_int_distribution<int>(0, oneIn - 1)(rng_) == 0; }
    // Both ends are included, so upTo(4) gives 0 to 4, and a loop that counts down from it may not
    // run at all.
    int upTo(int n) { return std::uniform_int_distribution<int>(0, n)(rng_); }
    // The set must not be empty: a size of 0 would ask upTo for the range 0 to -1, which the
    // distribution does not allow.
    char pick(const std::string &set) { return set[static_cast<size_t>(upTo(static_cast<int>(set.size()) - 1))]; }

    // Gives 1 to 8 characters. Digits, "." and "-" cannot start an XML name, so they are drawn
    // after the first character. No name starts with x or X, which keeps clear of the names XML
    // reserves.
    std::string name() {
        std::string n(1, pick("abcdefghijkmnopqrstuvwABCDEFGHIJKLMNOPQRSTUVW_"));
        for (int i = upTo(7); i > 0; --i) n += pick("abcdefghijklmnopqrstuvwxyz0123456789_.-");
        return n;
    }

    std::string reference() {
        static const char *predefined[] = {"&lt;", "&gt;", "&amp;", "&quot;", "&apos;"};
        if (chance(2)) return predefined[upTo(4)];
        // Gives a tab, line feed or carriage return once in eight times, otherwise 32 to 126.
        // Below 128 the single byte of the agent's parser equals the UTF-8 that expat writes. A
        // carriage return is fine as a reference; a raw one would be turned into a line feed by
        // expat.
        const int value = chance(8) ? pick("\t\n\r") : 32 + upTo(94);
        return chance(2) ? "&#" + std::to_string(value) + ";" : "&#x" + hex(value) + ";";
    }

    static std::string hex(int value) {
        char buffer[8];
        snprintf(buffer, sizeof buffer, "%x", value);
        return buffer;
    }

    // Text without markup; with or without "-" and "?" (not allowed in comments and
    // declarations respectively, which take only plain text).
    std::string plain(int pieces, bool dashes) {
        // The set holds no "&", "<" or "]", so the text cannot start a reference or a tag, nor
        // form "]]>". It does hold the double quote, which element() must replace inside values.
        static const std::string safe = "abcxyzABC019 =/>'\"!;:,.";
        // Complete UTF-8 sequences of two to four bytes; expat would refuse a broken one.
        static const char *utf8[] = {"\xC3\xA9", "\xE2\x82\xAC", "\xE6\x97\xA5", "\xF0\x9F\x99\x82"};
        std::string out;
        for (int i = upTo(pieces); i > 0; --i) {
            const int kind = upTo(9);
            if (kind == 0) {
                out += utf8[upTo(3)];
            } else if (kind == 1 && dashes) {
                out += "-?";
            } else {
                out += pick(safe);
            }
        }
        return out;
    }

    // Attribute values pass false for whiteSpace because expat turns a raw tab or line break in a
    // value into a blank. A reference may still put one there, as expat leaves those as they are.
    std::string text(int pieces, bool whiteSpace) {
        std::string out;
        for (int i = upTo(pieces); i > 0; --i) {
            const int kind = upTo(6);
            if (kind == 0) {
                out += reference();
            } else if (kind == 1 && whiteSpace) {
                out += pick("\n\t ");
            } else {
                out += plain(3, true);
            }
        }
        return out;
    }

    // Appends one element and, through recursion, its children. The root has depth 0 and is never
    // written as an empty-element tag.
    void element(std::string &out, int depth) {
        const std::string tag = name();
        out += "<" + tag;
        std::vector<std::string> used;
        for (int i = upTo(4); i > 0; --i) {
            std::string attribute = name();
            // A repeated name would make both parsers refuse the document, so the draw is dropped
            // and the tag gets fewer attributes.
            if (std::find(used.begin(), used.end(), attribute) != used.end()) continue;
            used.push_back(attribute);
            std::string value;
            for (char ch : text(6, false)) value += ch == '"' ? std::string("&quot;") : std::string(1, ch);
            out += std::string(static_cast<size_t>(1 + upTo(2)), ' ') + attribute + "=\"" + value + "\"";
        }
        if (depth > 0 && chance(4)) {
            out += chance(2) ? "/>" : " />";
            return;
        }
        out += ">";
        // Keeps documents small. At depths 0 to 3 there are 3 pieces on average and three of the
        // eight kinds are elements, so about 1.1 children; deeper it is about 0.4. At depth 8 an
        // element piece is dropped, which ends the recursion.
        for (int i = upTo(depth < 4 ? 6 : 2); i > 0; --i) {
            const int kind = upTo(7);
            if (kind <= 2) {
                out += text(8, true);
            } else if (kind == 3) {
                out += "<!--" + plain(12, false) + "-->";
            } else if (kind == 4) {
                out += "<?pi " + plain(8, false) + "?>";
            } else if (depth < 8) {
                element(out, depth + 1);
            }
        }
        out += "</" + tag + ">";
    }

    std::mt19937 rng_;
};

TEST(XmlParserAgainstExpat, GeneratedDocumentsGiveTheSameEvents) {
    SubsetDocuments generator(20240611u);
    for (int i = 0; i < 500; ++i) {
        const std::string document = generator.document();
        SCOPED_TRACE(document);
        expectSameEvents(document);
        // Needed because a failed ASSERT inside expectSameEvents returns from that helper alone,
        // and this loop would go on.
        if (HasFailure()) return; // one failing document is enough to read
    }
}

// Where the two parsers part, deliberately: the agent's documents are written for its
// parser's lexical rules, and these are the places where they differ from general XML.
TEST(XmlParserAgainstExpat, DeliberateDifferences) {
    // Each row holds the result and the joined events expected from either parser. In the row with
    // 321, which is 0x141, the agent's parser keeps 0x41, "A", while expat writes the two UTF-8
    // bytes C5 81.
    struct {
        const char *what;
        std::string document;
        bool ownOk;
        const char *own;
        bool expatOk;
        const char *expat;
    } cases[] = {
        {"only the blank separates: a tab after the name is part of it", "<a\tb=\"1\"/>", true,
         "S:a\\tb=\"1\"|E:a\\tb=\"1\"", true, "S:a[b=1]|E:a"},
        {"only the blank separates: a line break is part of the next name", "<a b=\"1\"\nc=\"2\"/>", true,
         "S:a[\\nc=2,b=1]|E:a", true, "S:a[b=1,c=2]|E:a"},
        {"only the blank separates: blanks around = are not skipped", "<a b = \"1\"/>", false,
         "F:Attribute value does not start with quote", true, "S:a[b=1]|E:a"},
        {"single-quoted values are refused", "<a b='1'/>", false, "F:Attribute value does not start with quote",
         true, "S:a[b=1]|E:a"},
        {"a repeated attribute is refused by both", "<a b=\"1\" b=\"2\"/>", false,
         "F:Attribute b appears twice in element a", false, "F:duplicate attribute"},
        {"a numeric reference is one byte", "<a>&#233;</a>", true, "S:a|C:\\xE9|E:a", true,
         "S:a|C:\\xC3\\xA9|E:a"},
        {"a numeric reference keeps its low 8 bits", "<a>&#321;</a>", true, "S:a|C:A|E:a", true,
         "S:a|C:\\xC5\\x81|E:a"},
        {"an & without ; is kept", "<a>x & y</a>", true, "S:a|C:x & y|E:a", false,
         "S:a|C:x |F:not well-formed (invalid token)"},
        {"an empty document is accepted", "", true, "", false, "F:no element found"},
        {"end tags take no blank", "<a></a >", false, "S:a|F:Element ending tags cannot have attributes", true,
         "S:a|E:a"},
        {"text outside the root element is reported", "<?xml version=\"1.0\"?>\n<a/>\n", true, "C:\\n|S:a|E:a",
         true, "S:a|E:a"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        const xmltest::OwnResult own = xmltest::parseOwn(c.document);
        const ExpatResult expat = parseExpat(c.document);
        EXPECT_EQ(own.ok, c.ownOk);
        // The agent's events are compared raw, unlike expat's, so that text outside the root
        // element stays visible in the last row.
        EXPECT_EQ(join(own.events), c.own);
        EXPECT_EQ(expat.ok, c.expatOk);
        // expat may hand over text in pieces; merged, they are one run.
        EXPECT_EQ(join(normalise(expat.events)), c.expat);
    }
}

} // namespace
