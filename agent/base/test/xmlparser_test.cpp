/*
 * Feeds small documents to Parser and checks the events that reach its handler, the result of
 * parse and the bytes left in the buffer. Most tests are tables run through parseOwn, which
 * records start tags as "S:", text as "C:", end tags as "E:" and errors as "F:", to be compared as
 * one joined string. The parser changes the text it is given, so tests that call it directly first
 * place each document in a writable string or array. Later tests use handlers of their own to look
 * at pointers, counts and attribute maps, or derive from Parser to replace the decoding of numeric
 * references.
 */
#include "xmlparser.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "xml_event_recorder.h"

namespace {

using xmltest::join;
using xmltest::parseOwn;
using xmltest::RecordingHandler;

// One row of a table. Attributes are expected in order of name, not of appearance: with b first
// and a name starting with a tab second, the list reads [\tc=2,b=1]. Bytes that do not print are
// written as escapes.
struct XmlCase {
    const char *name;
    std::string document;
    bool ok;
    const char *events; // the recorded events joined by "|"
};

// Uses EXPECT throughout, so one failing row does not hide the rows after it; the trace gives the
// name of the row that failed.
void runCases(const std::vector<XmlCase> &cases) {
    for (const XmlCase &c : cases) {
        SCOPED_TRACE(c.name);
        const xmltest::OwnResult r = parseOwn(c.document);
        EXPECT_EQ(r.ok, c.ok);
        EXPECT_EQ(join(r.events), c.events);
    }
}

// The rows fix the lexical rules. A name runs up to the next blank, "=" or tag end, so tabs and
// line breaks become part of it, and an end tag must repeat them. Text counts once another tag
// follows: "lead" before the first tag gives an event, "tail" after the last one gives none, and
// neither does a document without tags.
TEST(XmlParser, ElementsAttributesAndText) {
    runCases({
        {"element with attributes and text", R"(<a b="1" c="x y">text</a>)", true, "S:a[b=1,c=x y]|C:text|E:a"},
        {"white space between tags is text", "<a>\n <b/>\n</a>", true, "S:a|C:\\n |S:b|E:b|C:\\n|E:a"},
        {"self-closing tag with attributes", R"(<a x="1"/>)", true, "S:a[x=1]|E:a"},
        {"self-closing tag with a blank", "<a />", true, "S:a|E:a"},
        {"start tag with a blank", "<a ></a>", true, "S:a|E:a"},
        {"several blanks between attributes", R"(<a   b="1"   c="2"   >t</a>)", true, "S:a[b=1,c=2]|C:t|E:a"},
        {"no blank needed after a value", R"(<a b="1"c="2"/>)", true, "S:a[b=1,c=2]|E:a"},
        {"an attribute written twice fails", R"(<a b="1" b="2"/>)", false, "F:Attribute b appears twice in element a"},
        {"an attribute written twice in an open tag fails", R"(<r><a c="0" b="1" c="2">x</a></r>)", false,
         "S:r|F:Attribute c appears twice in element a"},
        {"blank before = is part of the name", R"(<a b ="1"/>)", true, "S:a[b =1]|E:a"},
        {"empty value", R"(<a b=""/>)", true, "S:a[b=]|E:a"},
        {"value holding markup characters", R"(<a v="x/>y<z>'"/>)", true, "S:a[v=x/>y<z>']|E:a"},
        {"tab after the name belongs to the name", "<x><a\tb=\"1\"/></x>", true,
         "S:x|S:a\\tb=\"1\"|E:a\\tb=\"1\"|E:x"},
        {"line break before the first attribute belongs to the name", "<a\n b=\"1\"></a\n>", true,
         "S:a\\n[b=1]|E:a\\n"},
        {"tab between attributes belongs to the next name", "<a b=\"1\"\tc=\"2\"/>", true,
         "S:a[\\tc=2,b=1]|E:a"},
        {"nested elements", "<a><b><c/></b><b/></a>", true, "S:a|S:b|S:c|E:c|E:b|S:b|E:b|E:a"},
        {"text before the first tag is reported", "lead<a/>", true, "C:lead|S:a|E:a"},
        {"text after the last tag is not reported", "<a/>tail", true, "S:a|E:a"},
        {"several root elements", "<a/><b></b>", true, "S:a|E:a|S:b|E:b"},
        {"empty document", "", true, ""},
        {"document without tags", "  just text\n", true, ""},
        {"bytes pass through unchanged", "<a \xC3\xA9=\"\xE2\x82\xAC\">\xFF\x01</a>", true,
         "S:a[\\xC3\\xA9=\\xE2\\x82\\xAC]|C:\\xFF\\x01|E:a"},
        {"tag without a name", "<></>", true, "S:|E:"},
        {"other <! constructs are elements", "<!x></!x>", true, "S:!x|E:!x"},
    });
}

// Comments and declarations give no event, but they split the text around them into two runs. The
// closing mark must not share characters with the opening one: four dashes make a complete empty
// comment, while two dashes followed by ">" are unfinished. A DOCTYPE gets no special treatment
// and fails because its second word has no "=".
TEST(XmlParser, CommentsAndDeclarations) {
    runCases({
        {"comment holding markup", "<a><!-- <b> & </b> --> x</a>", true, "S:a|C: x|E:a"},
        {"comment ends at the first -->", "<a><!-- x --> y --></a>", true, "S:a|C: y -->|E:a"},
        {"text around a comment is two runs", "<a>1<!---->2</a>", true, "S:a|C:1|C:2|E:a"},
        {"declaration", "<?xml version=\"1.0\"?><a/>", true, "S:a|E:a"},
        {"declaration holding markup", "<a><?pi <b> ?></a>", true, "S:a|E:a"},
        {"declaration ends at the first ?>", "<a><?p x?>y?></a>", true, "S:a|C:y?>|E:a"},
        {"unfinished comment", "<a><!-- x", false, "S:a|F:Unfinished comment found"},
        {"comment needs its own --", "<a><!-->", false, "S:a|F:Unfinished comment found"},
        {"unfinished declaration", "<? x", false, "F:Unfinished declaration found"},
        {"declaration needs its own ?", "<?>", false, "F:Unfinished declaration found"},
        {"a DOCTYPE is an element with a bad attribute", "<!DOCTYPE a><a/>", false,
         "F:Cannot find start of attribute value"},
    });
}

// A numeric reference keeps the low 8 bits of its number: 321 is 256 + 65 and 18446744073709551681
// is 2^64 + 65, so both give "A". The surrogate pair is D83D DE41, code point 0x1F641, whose low
// byte 0x41 is again "A". A reference to 0 writes a null byte, which ends that text or value early
// but not the parse: the attribute w after the cut value is still read.
TEST(XmlParser, References) {
    runCases({
        {"predefined entities in text", "<a>&lt;&gt;&amp;&quot;&apos;</a>", true, "S:a|C:<>&\"'|E:a"},
        {"predefined entities in values", R"(<a v="&lt;&gt;&amp;&quot;&apos;"/>)", true, "S:a[v=<>&\"']|E:a"},
        {"a replaced & starts no new reference", "<a>&amp;lt;</a>", true, "S:a|C:&lt;|E:a"},
        {"decimal reference", "<a>&#65;</a>", true, "S:a|C:A|E:a"},
        {"hexadecimal reference", "<a>&#x41;&#x6a;&#x6A;</a>", true, "S:a|C:Ajj|E:a"},
        {"upper-case X reads as decimal 0 and cuts the text", "<a>x&#X41;z</a>", true, "S:a|C:x|E:a"},
        {"reference keeps the low 8 bits", "<a>&#321;</a>", true, "S:a|C:A|E:a"},
        {"long reference keeps the low 8 bits", "<a>&#18446744073709551681;</a>", true, "S:a|C:A|E:a"},
        {"numeric reference is one byte", R"(<a v="&#233;"/>)", true, "S:a[v=\\xE9]|E:a"},
        {"only leading digits count", "<a>&#65x;</a>", true, "S:a|C:A|E:a"},
        {"reference in a value cuts the value", R"(<a v="p&#0;q" w="r"/>)", true, "S:a[v=p,w=r]|E:a"},
        {"text shrinks around several references", "<a>1&lt;2&gt;3&amp;4</a>", true, "S:a|C:1<2>3&4|E:a"},
        {"& without ; stays", "<a>x & y</a>", true, "S:a|C:x & y|E:a"},
        {"& after the last ; stays", "<a>&lt; & y</a>", true, "S:a|C:< & y|E:a"},
        {"numeric reference without ; stays", "<a>&#65</a>", true, "S:a|C:&#65|E:a"},
        {"# alone is unrecognized", "<a>&#;</a>", false, "S:a|F:Unrecognized entity: #"},
        // A surrogate pair reaches the decoder as one reference of its code point (whose
        // low 8 bits are 0 here); a lone half is read as its number.
        {"surrogate pair is one reference", "<a>x&#55357;&#56897;y</a>", true, "S:a|C:xAy|E:a"},
        {"lone high surrogate", "<a>&#xD841;</a>", true, "S:a|C:A|E:a"},
        {"empty name", "<a>&;</a>", false, "S:a|F:Entity name cannot be empty"},
        {"empty name in a value", R"(<a v="&;"/>)", false, "F:Entity name cannot be empty"},
        {"unknown name", "<a>&nbsp;</a>", false, "S:a|F:Unrecognized entity: nbsp"},
        {"the name runs to the next ;", "<a>a & b; c</a>", false, "S:a|F:Unrecognized entity:  b"},
        {"unknown name in a value", R"(<a v="&copy;"/>)", false, "F:Unrecognized entity: copy"},
    });
}

// The messages are compared word for word, so a change of wording in the parser has to be made
// here too. The events before the error are part of the expectation, as the handler has already
// received them. A missing end tag names the innermost open element. The wording for a tag cut off
// by the end of the buffer depends on whether a blank had already started the attributes.
TEST(XmlParser, ErrorMessages) {
    runCases({
        {"missing end tag", "<a>", false, "S:a|F:Missing end tag for element: a"},
        {"missing end tag before trailing text", "<a><b>text", false,
         "S:a|S:b|F:Missing end tag for element: b"},
        {"missing end tag after a closed child", "<a><b></b>", false,
         "S:a|S:b|E:b|F:Missing end tag for element: a"},
        {"unbalanced end tag", "</a>", false, "F:Unbalanced end tag found:"},
        {"unbalanced end tag after the root", "<a></a></a>", false, "S:a|E:a|F:Unbalanced end tag found:"},
        {"mismatched end tag names the end tag first", "<a></b>", false, "S:a|F:Mismatched end tag found: b != a"},
        {"cannot find end of tag", "<a", false, "F:Cannot find end of tag"},
        {"lone < at the end", "<a/><", false, "S:a|E:a|F:Cannot find end of tag"},
        {"unfinished end tag", "<a></a", false, "S:a|F:Cannot find end of tag"},
        {"incorrect end of tag", "<a/b>", false, "F:Incorrect end of tag"},
        {"/ at the end of the buffer", "<a/", false, "F:Incorrect end of tag"},
        {"end of buffer among attributes", R"(<a b="1")", false, "F:Cannot find end of tag or start of attribute"},
        {"end of buffer after a blank", "<a ", false, "F:Cannot find end of tag or start of attribute"},
        {"incorrect end of tag after attributes", R"(<a b="1"/x>)", false, "F:Incorrect end of tag found"},
        {"/ at the end after attributes", R"(<a b="1"/)", false, "F:Incorrect end of tag found"},
        {"attribute without =", "<a b></a>", false, "F:Cannot find start of attribute value"},
        {"single-quoted value", "<a b='1'/>", false, "F:Attribute value does not start with quote"},
        {"blank after =", R"(<a b= "1"/>)", false, "F:Attribute value does not start with quote"},
        {"= at the end of the buffer", "<a b=", false, "F:Attribute value does not start with quote"},
        {"unterminated value", R"(<a b="1/>)", false, "F:Cannot find end of attribute value"},
        {"end tag with an attribute", R"(<a></a b="1">)", false, "S:a|F:Element ending tags cannot have attributes"},
        {"end tag with a blank", "<a></a >", false, "S:a|F:Element ending tags cannot have attributes"},
        {"binary bytes after <", std::string("<\x01\x02\xFF>", 5), false,
         "S:\\x01\\x02\\xFF|F:Missing end tag for element: \\x01\\x02\\xFF"},
        {"binary bytes after < to the end", std::string("<\x01\xFE", 3), false, "F:Cannot find end of tag"},
    });
}

// A start tag without attributes is given the shared map EMPTY_ATTRS instead of one of its own.
// What decides is the blank after the name, not whether an attribute is found.
TEST(XmlParser, StartTagsWithoutAttributesGetEmptyAttrs) {
    struct {
        const char *document;
        // One entry for each start tag, in document order: true where the handler was given
        // EMPTY_ATTRS.
        std::vector<bool> usedEmptyAttrs;
    } cases[] = {
        {"<a></a>", {true}},
        {"<a/>", {true}},
        {R"(<a b="1"/>)", {false}},
        {R"(<a b="1"></a>)", {false}},
        {"<a ></a>", {false}}, // read as a tag with attributes, none found
        {R"(<a><b c="d"/><e/></a>)", {true, false, true}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.document);
        // The parser writes into its input, and writing into a string literal is undefined, so
        // each row is copied first.
        std::string buffer = c.document;
        RecordingHandler handler;
        Parser parser(&handler);
        EXPECT_TRUE(parser.parse(buffer.data()));
        EXPECT_EQ(handler.usedEmptyAttrs, c.usedEmptyAttrs);
    }
    // The map is shared by each tag without attributes, so an entry left in it would show up as an
    // attribute of unrelated elements.
    EXPECT_EQ(EMPTY_ATTRS.getCount(), 0);
}

// The handler receives pointers into the caller's buffer, not copies. They hold for as long as the
// buffer does, so a handler whose buffer goes away must copy what it wants to keep.
TEST(XmlParser, ParsesInPlaceWithoutCopies) {
    char buffer[] = "<a b=\"x&amp;y\">t&lt;u</a>";
    // Keeps the bare pointers it is given, which lets the test compare addresses as well as
    // contents.
    struct Pointers : XMLHandler {
        const char *element = nullptr, *key = nullptr, *value = nullptr, *text = nullptr;
        void startElement(const char *name, HashMap *attributes) override {
            element = name;
            HashMapIterator it = attributes->iterator();
            // The tag has exactly one attribute, so a single step of the iterator reaches it and
            // the result of hasNext needs no check.
            it.hasNext();
            it.next();
            key = it.getKey();
            value = static_cast<const char *>(it.getData());
        }
        void characters(const char *t) override { text = t; }
    } handler;
    Parser parser(&handler);
    ASSERT_TRUE(parser.parse(buffer));
    // The offsets count from the "<" at 0: the element name is at 1, the attribute name at 3, its
    // value after the quote at 6 and the text at 15. Replacing a reference shortens a string from
    // its end, so the starting points do not move.
    EXPECT_EQ(handler.element, buffer + 1);
    EXPECT_EQ(handler.key, buffer + 3);
    EXPECT_EQ(handler.value, buffer + 6);
    EXPECT_EQ(handler.text, buffer + 15);
    // The texts stay readable in the buffer after the parse, references replaced in place.
    EXPECT_STREQ(handler.element, "a");
    EXPECT_STREQ(handler.key, "b");
    EXPECT_STREQ(handler.value, "x&y");
    EXPECT_STREQ(handler.text, "t<u");
}

// Without a handler the structure is still checked in full, and so are attribute values. Character
// data is skipped, which is why an empty reference passes in text but fails in a value.
TEST(XmlParser, NullHandlerParsesWithoutTouchingText) {
    struct {
        const char *document;
        bool ok;
    } cases[] = {
        {"<a b=\"1\"><c/>x</a>", true},
        {"<a>&amp;</a>", true},
        {"<a>&;</a>", true},             // character data is not examined without a handler
        {"<a v=\"&;\"/>", false},        // values are
        {"<a v=\"&nbsp;\"/>", false},
        {"<a></b>", false},
        {"<a>", false},
        {"</a>", false},
        {"<a b='1'/>", false},
        {"<!-- x", false},
        {"", true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.document);
        std::string buffer = c.document;
        Parser parser(nullptr);
        EXPECT_EQ(parser.parse(buffer.data()), c.ok);
    }
    char text[] = "<a>x&amp;y</a>";
    Parser parser(nullptr);
    ASSERT_TRUE(parser.parse(text));
    // The 8 bytes are the text and the "<" after it. With a handler that "<" would have been
    // overwritten by the null that ends the text, so this shows that neither the reference nor the
    // end was touched.
    EXPECT_EQ(std::string(text + 3, 8), std::string("x&amp;y<")) << "the text was changed";
}

// One parser and one handler serve four documents in turn, so anything left over from a failed
// parse would show in the single event list at the end.
TEST(XmlParser, ParserIsReusableAfterAnError) {
    RecordingHandler handler;
    Parser parser(&handler);
    // A failed parse leaves no open element behind ...
    std::string first = "<a><b>";
    EXPECT_FALSE(parser.parse(first.data()));
    std::string second = "</b>";
    // If b were still on the element stack from the first document, this end tag would match it
    // and the parse would not report an unbalanced tag.
    EXPECT_FALSE(parser.parse(second.data()));
    // ... and no attribute of a tag that failed half-way.
    std::string third = R"(<x b="1" c>)";
    // The attribute b is read before c fails for want of "=". The element x gives no start event,
    // because that is sent after the whole tag has been read.
    EXPECT_FALSE(parser.parse(third.data()));
    std::string fourth = R"(<y d="2"/>)";
    EXPECT_TRUE(parser.parse(fourth.data()));
    // The list for y must be [d=2] alone; a b=1 in it would come from the failed tag before.
    EXPECT_EQ(join(handler.events), "S:a|S:b|F:Missing end tag for element: b|F:Unbalanced end tag found:"
                                    "|F:Cannot find start of attribute value|S:y[d=2]|E:y");
}

// The element stack grows by 10 slots at a time; under AddressSanitizer and ThreadSanitizer
// every growth past 128 KiB is a fresh mapping copied in full, so the sanitized runs nest less
// deeply.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr int kDeepNesting = 20000;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
// This check sits in an #if of its own because a compiler without __has_feature could not evaluate
// the call, even behind a defined() in the same condition.
constexpr int kDeepNesting = 20000;
#else
constexpr int kDeepNesting = 100000;
#endif
#else
// Reached by compilers that have neither the sanitizer macros nor __has_feature. The value must
// match that of the plain branch above.
constexpr int kDeepNesting = 100000;
#endif

// Open elements live on a stack the parser grows itself, so the depth is bounded by memory and not
// by the call stack. With 10 slots a step, 100000 levels take about 10000 growths.
TEST(XmlParser, DeepNestingNeedsNoRecursion) {
    constexpr int depth = kDeepNesting;
    std::string open;
    for (int i = 0; i < depth; ++i) open += "<a>";
    // Counts the events instead of recording them, which would take a string for each of the many
    // tags.
    struct Counter : XMLHandler {
        using XMLHandler::fatalError;
        int starts = 0, ends = 0;
        std::string error;
        void startElement(const char *, HashMap *) override { ++starts; }
        void endElement(const char *) override { ++ends; }
        void fatalError(const char *message) override { error = message; }
    };
    {
        Counter handler;
        Parser parser(&handler);
        // Parses a copy, because the second half of the test needs the opening tags unchanged.
        std::string buffer = open;
        // With no end tag at all, each start is still reported before the parse fails at the end
        // of the buffer.
        EXPECT_FALSE(parser.parse(buffer.data()));
        EXPECT_EQ(handler.starts, depth);
        EXPECT_EQ(handler.error, "Missing end tag for element: a");
    }
    {
        std::string buffer = open;
        for (int i = 0; i < depth; ++i) buffer += "</a>";
        Counter handler;
        Parser parser(&handler);
        EXPECT_TRUE(parser.parse(buffer.data()));
        EXPECT_EQ(handler.starts, depth);
        EXPECT_EQ(handler.ends, depth);
        EXPECT_EQ(handler.error, "");
    }
}

TEST(XmlParser, ManyAttributesInOneTag) {
    // More attributes than the map holds before it grows; each tag still sees only its own.
    std::string document = "<a";
    // Adds k0 to k199, each with its own number as the value, so a value stored under the wrong
    // name would be noticed.
    for (int i = 0; i < 200; ++i) document += " k" + std::to_string(i) + "=\"" + std::to_string(i) + "\"";
    document += "><b x=\"1\"/></a>";
    struct Sizes : XMLHandler {
        std::vector<int> counts;
        std::string k199;
        // Reads the count and the value during the call and copies them, so that the test does not
        // depend on what the parser does with the map afterwards.
        void startElement(const char *name, HashMap *attributes) override {
            counts.push_back(attributes->getCount());
            if (attributes->get("k199") != nullptr) k199 = static_cast<const char *>(attributes->get("k199"));
        }
    } handler;
    Parser parser(&handler);
    EXPECT_TRUE(parser.parse(document.data()));
    // The 1 is the point here: b has to see its own attribute without the 200 of the enclosing
    // tag.
    EXPECT_EQ(handler.counts, (std::vector<int>{200, 1}));
    EXPECT_EQ(handler.k199, "199");
}

// A decoder that writes a reference as the UTF-8 of its (decimal) number, as a derived
// parser may, or writes one byte and claims a byte count of its own.
class WideDecoder : public Parser {
public:
    // A negative claimed selects the UTF-8 output. Any other value makes the decoder write a
    // single "Z" and report that number as its byte count, whether or not it is true.
    WideDecoder(XMLHandler *handler, int claimed) : Parser(handler), claimed_(claimed) {}
    // The contract for a derived decoder: reference points at the "#" and ends where the ";" was,
    // output is where the result goes, and consumed comes in as 1 and goes out as the number of
    // bytes written. Setting it is needed only when that number is not 1.
    void decodeValue(char *reference, char *output, int *consumed) override {
        EXPECT_EQ(*consumed, 1);
        EXPECT_EQ(reference[0], '#');
        EXPECT_EQ(strchr(reference, ';'), nullptr) << "the reference is handed over without its ;";
        if (claimed_ >= 0) {
            output[0] = 'Z';
            *consumed = claimed_;
            return;
        }
        // The number has to be read before anything is written: output can start at the "&" just
        // in front of the reference, so its second byte would overwrite the "#".
        const int value = atoi(reference + 1);
        // The two-byte form of UTF-8, right for 128 to 2047. For 233 the upper bits are 3 and the
        // lower six 0x29, which gives C3 A9; for 252 they give C3 BC.
        output[0] = static_cast<char>(0xC0 | (value >> 6));
        output[1] = static_cast<char>(0x80 | (value & 0x3F));
        *consumed = 2;
    }

private:
    int claimed_;
};

// The count returned by the decoder decides how far the output moves on. The row with "&lt;" also
// shows that named entities bypass the decoder, since it expects a "#" at the start of what it
// gets.
TEST(XmlParser, DerivedDecoderWritesSeveralBytes) {
    struct {
        const char *document;
        int claimed; // -1: write the UTF-8 of the number
        const char *events;
    } cases[] = {
        {"<a>x&#233;y&#252;z</a>", -1, "S:a|C:x\\xC3\\xA9y\\xC3\\xBCz|E:a"},
        {"<a v=\"&#233;&lt;\"/>", -1, "S:a[v=\\xC3\\xA9<]|E:a"},
        // A decoder that writes nothing removes the reference.
        {"<a>x&#65;y</a>", 0, "S:a|C:xy|E:a"},
        {"<a>x&#65;y</a>", 1, "S:a|C:xZy|E:a"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.document);
        std::string buffer = c.document;
        RecordingHandler handler;
        WideDecoder parser(&handler, c.claimed);
        EXPECT_TRUE(parser.parse(buffer.data()));
        EXPECT_EQ(join(handler.events), c.events);
    }
}

TEST(XmlParser, DecoderCannotGrowTheText) {
    // A decoder that claims more bytes than the reference held ("&#65;" is 5 bytes) gets
    // exactly those 5 kept: the rest of the text follows them and nothing past the buffer
    // is touched.
    char buffer[] = "<a>x&#65;y</a>";
    RecordingHandler handler;
    WideDecoder parser(&handler, 1000);
    EXPECT_TRUE(parser.parse(buffer));
    // "Z" replaces the "&" and the claim of 1000 is cut to 5, which keeps "Z#65" and the null that
    // stood in for ";". The "y" therefore stays where it was, and the last null has replaced the
    // "<" of the end tag. Read as a string, the text stops at the first null, hence "xZ#65" in the
    // event.
    EXPECT_EQ(std::string(buffer + 3, 8), std::string("xZ#65\0y\0", 8));
    EXPECT_EQ(join(handler.events), "S:a|C:xZ#65|E:a");
}

TEST(XmlHandler, FormattingOverloadsPassTheWholeMessage) {
    // Overriding one fatalError hides the base class's other overloads; the using declaration
    // makes the formatting ones callable on this type again.
    struct Capture : XMLHandler {
        using XMLHandler::fatalError;
        std::vector<std::string> messages;
        void fatalError(const char *message) override { messages.push_back(message); }
    } handler;
    // Long enough to show up a formatter that cuts its output at a fixed buffer size; element
    // names in a message can be as long as the document makes them.
    const std::string longText(10000, 'n');
    handler.fatalError("Missing end tag for element: %s", longText.c_str());
    handler.fatalError("Mismatched end tag found: %s != %s", "b", longText.c_str());
    handler.fatalError("Unbalanced end tag found:");
    // An ASSERT, because the lines below index into the vector.
    ASSERT_EQ(handler.messages.size(), 3u);
    EXPECT_EQ(handler.messages[0], "Missing end tag for element: " + longText);
    EXPECT_EQ(handler.messages[1], "Mismatched end tag found: b != " + longText);
    EXPECT_EQ(handler.messages[2], "Unbalanced end tag found:");
    // The base handler ignores everything.
    XMLHandler base;
    base.fatalError("Unrecognized entity: %s", "x");
    std::string document = "<a>&x;</a>";
    Parser parser(&base);
    // The failure is returned by parse itself, so a caller whose handler ignores errors can still
    // detect it.
    EXPECT_FALSE(parser.parse(document.data()));
}

// Calls the replacement step directly on a null-terminated string. It makes one pass and does not
// look again at what it has written, so "&amp;amp;" ends as "&amp;". An "&" with no ";" after it
// is kept.
TEST(XmlParser, ReplaceEntitiesOnItsOwn) {
    struct {
        const char *text;
        bool ok;
        const char *result;
    } cases[] = {
        {"", true, ""},
        {"plain", true, "plain"},
        {"&amp;&amp;&amp;", true, "&&&"},
        {"a&gt;b&#x3c;c", true, "a>b<c"},
        {"&amp;amp;", true, "&amp;"},
        {"tail &", true, "tail &"},
        {"&unknown;", false, nullptr},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.text);
        // The text is rewritten in place, which needs a writable copy.
        std::string text = c.text;
        Parser parser(nullptr);
        EXPECT_EQ(parser.replaceEntities(nullptr, text.data()), c.ok);
        if (c.result != nullptr) {
            // Compares as C strings because the std::string keeps its old length: three times
            // "&amp;" is 15 characters, and the result "&&&" ends at a null written inside them.
            EXPECT_STREQ(text.c_str(), c.result);
        }
    }
}

// A null buffer makes parse return false, unlike an empty one, which is accepted as a document
// without events. Whether the handler is told is left open here.
TEST(XmlParser, NullBufferFails) {
    RecordingHandler handler;
    Parser parser(&handler);
    EXPECT_FALSE(parser.parse(nullptr));
}

} // namespace
