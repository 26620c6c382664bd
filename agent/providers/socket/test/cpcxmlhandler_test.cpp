/*
 * Checks how protocol lines from a provider client become records, and how text is escaped for
 * sending. Most tests feed one line through parseLine into a new CPCDataResponseXMLHandler and
 * then read its getters; the register tests do the same with CPCRegisterXMLHandler and Parser.
 * Expected rows are plain string vectors, so that a whole message can be compared at once. The
 * last tests cover the other direction, including a round trip from escaping back through the
 * decoding parser.
 */
#include "configupdate.h"
#include "cpcxmlhandler.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

using Rows = std::vector<std::vector<std::string>>;

// Copies the record's instance objects into strings, row by row in list order, so that a mismatch
// prints readable values. A row without values becomes an empty vector and still counts as a row.
Rows rowsOf(CPCDataResponseXMLHandler &record) {
    Rows rows;
    List *list = record.getInstanceList();
    for (int i = 0; i < list->getCount(); ++i) {
        auto *row = static_cast<instance *>(list->get(i));
        std::vector<std::string> values;
        for (int v = 0; v < row->values->getCount(); ++v)
            values.push_back(static_cast<instanceValue *>(row->values->get(v))->text);
        rows.push_back(values);
    }
    return rows;
}

// For lists whose entries are C strings. A null entry is not allowed, because std::string cannot
// be built from it.
std::vector<std::string> textsOf(List *list) {
    std::vector<std::string> texts;
    for (int i = 0; i < list->getCount(); ++i) texts.push_back(static_cast<const char *>(list->get(i)));
    return texts;
}

// Parses the line into the record, with the decoding parser or the plain one.
bool parseLine(CPCDataResponseXMLHandler &record, const std::string &line, bool decoding) {
    // The parser takes a writable buffer, hence the copy. The buffer is gone when this function
    // returns, so whatever the tests read from the record afterwards must be held by the record
    // itself.
    std::string buffer = line;
    if (decoding) {
        DecodingParser parser(&record);
        return parser.parse(buffer.data());
    }
    PlainParser parser(&record);
    return parser.parse(buffer.data());
}

// Makes EXPECT_EQ compare contents instead of pointers and keeps an absent text apart from an
// empty one: null gives "(null)", "" stays "".
std::string str(const char *text) { return text != nullptr ? text : "(null)"; }

TEST(CPCDataResponse, RowsOfADataResponse) {
    CPCDataResponseXMLHandler record;
    // Both spellings are mixed on purpose: in and instance each open a row, a with v and attr with
    // value each add a value to it. The first row therefore holds "1" and "2", the second "3".
    ASSERT_TRUE(parseLine(record,
                          "<dataResponse id=\"12\"><attrGroup name=\"G\"/><in><a v=\"1\"/><attr value=\"2\"/></in>"
                          "<instance><a v=\"3\"/></instance></dataResponse>",
                          true));
    EXPECT_EQ(record.getResponseID(), 12);
    EXPECT_EQ(str(record.getAttrGroupName()), "G");
    EXPECT_EQ(rowsOf(record), (Rows{{"1", "2"}, {"3"}}));
    EXPECT_FALSE(record.isError());
    EXPECT_FALSE(record.hasParseError());
}

// What one line must leave in the record. A null subnode or errorRC means that the getter returns
// null.
struct RowCase {
    const char *line;
    bool parsed;
    Rows rows;
    const char *subnode;
    const char *errorRC;
};

TEST(CPCDataResponse, RowCases) {
    // In the rows column {} means no row, {{}} one row without values and {{""}} one row with an
    // empty value. A row exists from its start tag on: the line cut off inside its second row
    // expects {"1"} and then an empty row.
    const RowCase cases[] = {
        // A value outside a row is dropped, before and after it.
        {"<socketData><attrGroup name=\"G\"/><a v=\"x\"/><in><a v=\"1\"/></in><a v=\"y\"/></socketData>", true, {{"1"}}, nullptr, nullptr},
        // Value elements without their attribute keep nothing.
        {"<socketData><attrGroup name=\"G\"/><in><a/><attr v=\"no\"/><a v=\"\"/></in></socketData>", true, {{""}}, nullptr, nullptr},
        // The last subnode read counts, on any element.
        {"<pureEvent subnode=\"S1\"><attrGroup name=\"G\" subnode=\"S2\"/><in subnode=\"S3\"/></pureEvent>", true, {{}}, "S3", nullptr},
        {"<dataResponse id=\"1\"><attrGroup name=\"G\"/><error rc=\"X_ERR\"/></dataResponse>", true, {}, nullptr, "X_ERR"},
        // An error with rc absent still marks the message.
        {"<dataResponse id=\"1\"><attrGroup name=\"G\"/><error/></dataResponse>", true, {}, nullptr, nullptr},
        // What came before an error stays.
        {"<socketData><attrGroup name=\"G\"/><in><a v=\"1\"/></in><in><a v=\"2\"", false, {{"1"}, {}}, nullptr, nullptr},
        {"<socketData><attrGroup name=\"G\"/><in><a v=\"&bogus;\"/></in></socketData>", false, {{}}, nullptr, nullptr},
        {"<socketData><attrGroup name=\"G\"/><in></instance></socketData>", false, {{}}, nullptr, nullptr},
    };
    for (const RowCase &c : cases) {
        SCOPED_TRACE(c.line);
        // A new record for each case, so that rows, subnode or error state of one line cannot show
        // up in the next.
        CPCDataResponseXMLHandler record;
        EXPECT_EQ(parseLine(record, c.line, true), c.parsed);
        // The record's error flag has to agree with the parser's return value. An error element
        // sent by the client is no parse error: its line still parses.
        EXPECT_EQ(record.hasParseError(), !c.parsed);
        EXPECT_EQ(rowsOf(record), c.rows);
        EXPECT_EQ(str(record.getSubnode()), str(c.subnode));
        EXPECT_EQ(str(record.getErrorRC()), str(c.errorRC));
        // All the lines name G before anything in them can fail, so the group is expected for the
        // broken ones too.
        EXPECT_EQ(str(record.getAttrGroupName()), "G");
    }
}

// The reference is placed inside an attribute value; bytes is what the row must then hold, in
// UTF-8 for the decoding parser and as a single byte for the plain one.
struct DecodeCase {
    const char *reference;
    bool decoding;
    std::string bytes;
};

TEST(CPCDataResponse, NumericReferences) {
    // Some numbers traced: 233 is U+00E9, two bytes decoded but the one byte E9 when plain. 65601
    // is 0x10041, which would shrink to "A" if cut to 16 bits. The pair 55357 and 56832 is D83D
    // and DE00: 0x10000 + 0x3D * 0x400 + 0x200 = 0x1F600. The literal before "b" is split because
    // a hexadecimal escape would take the b as another digit.
    const DecodeCase cases[] = {
        {"&#233;", true, "\xC3\xA9"},
        {"&#233;", false, "\xE9"},
        {"&#8364;", true, "\xE2\x82\xAC"},
        {"&#x20AC;", true, "\xE2\x82\xAC"},
        {"&#x41;", false, "A"},
        {"&#65;", true, "A"},
        // The whole code point, beyond U+FFFF too: U+1F600 in decimal and hexadecimal.
        {"&#128512;", true, "\xF0\x9F\x98\x80"},
        {"&#x1F600;", true, "\xF0\x9F\x98\x80"},
        {"&#65601;", true, "\xF0\x90\x81\x81"},
        {"&#x10FFFF;", true, "\xF4\x8F\xBF\xBF"},
        {"&#xFFFF;", true, "\xEF\xBF\xBF"},
        // A UTF-16 surrogate pair written as two references is the one character it encodes.
        {"&#55357;&#56832;", true, "\xF0\x9F\x98\x80"},
        {"a&#xD83D;&#xDE00;b", true, "a\xF0\x9F\x98\x80" "b"},
        {"&#xDBFF;&#xDFFF;", true, "\xF4\x8F\xBF\xBF"},
        {"&#09;", true, "\t"},
        {"&lt;&gt;&amp;&quot;&apos;", true, "<>&\"'"},
        // An ampersand without a semicolon stays.
        {"a & b", true, "a & b"},
    };
    for (const DecodeCase &c : cases) {
        SCOPED_TRACE(c.reference);
        CPCDataResponseXMLHandler record;
        const std::string line = std::string("<socketData><attrGroup name=\"G\"/><in><a v=\"") + c.reference +
                                 "\"/></in></socketData>";
        ASSERT_TRUE(parseLine(record, line, c.decoding));
        Rows rows = rowsOf(record);
        // These two asserts stop the case before rows[0][0] is read from an empty vector.
        ASSERT_EQ(rows.size(), 1u);
        ASSERT_EQ(rows[0].size(), 1u);
        EXPECT_EQ(rows[0][0], c.bytes);
    }
}

// A reference to no Unicode character makes the line a parse error instead of a wrong
// character: a lone surrogate half, a pair in the wrong order, a number beyond U+10FFFF.
TEST(CPCDataResponse, InvalidNumericReferencesAreRefused) {
    // 0x110000 is the first number past the Unicode range. 4294967361 is 2^32 + 65 and would come
    // out as "A" if the number wrapped at 32 bits, so the range has to be checked while the digits
    // are read or in a wider type. A high half followed by an ordinary character, as in D83D and
    // then 65, is refused as well.
    const char *const references[] = {"&#xD841;", "&#56832;", "&#xDE00;&#xD83D;", "&#xD83D;x&#xDE00;",
                                      "&#xD83D;&#65;", "&#xD83D;", "&#x110000;", "&#4294967361;",
                                      // U+0000 would end the value where it stands ("G&#0;Z" read as "G");
                                      // an upper-case X reads as the number 0.
                                      "G&#0;Z", "&#x0;", "&#X41;", "&#00;"};
    for (const char *reference : references) {
        SCOPED_TRACE(reference);
        CPCDataResponseXMLHandler record;
        const std::string line = std::string("<socketData><attrGroup name=\"G\"/><in><a v=\"") + reference +
                                 "\"/></in></socketData>";
        EXPECT_FALSE(parseLine(record, line, true));
        EXPECT_TRUE(record.hasParseError());
        EXPECT_STREQ(record.getAttrGroupName(), "G") << "the group named before the error is kept";
    }
}

// The plain parser of the other messages keeps one byte a reference and refuses the NUL byte.
TEST(CPCDataResponse, PlainReferencesToNulAreRefused) {
    // 256 and hexadecimal 100 are the same number. Its low byte is zero, so keeping one byte of it
    // would give the NUL that is refused here.
    for (const char *reference : {"G&#0;Z", "&#X41;", "&#256;", "&#x100;"}) {
        SCOPED_TRACE(reference);
        CPCDataResponseXMLHandler record;
        const std::string line = std::string("<taskResponse><a v=\"") + reference + "\"/></taskResponse>";
        EXPECT_FALSE(parseLine(record, line, false));
    }
    // The counterpart: an ordinary reference with text on both sides is accepted, so the
    // surrounding letters are not what makes "G&#0;Z" fail.
    CPCDataResponseXMLHandler record;
    EXPECT_TRUE(parseLine(record, "<socketData><attrGroup name=\"G\"/><in><a v=\"G&#65;Z\"/></in></socketData>", false));
}

// Rows beyond the limit are counted and not kept, their values with them; the limit 0 keeps all.
TEST(CPCDataResponse, RowLimit) {
    // Four rows in both spellings, so that the limit is seen to count in and instance together.
    const std::string line = "<socketData><attrGroup name=\"G\"/><in><a v=\"1\"/></in><in><a v=\"2\"/></in>"
                             "<instance><a v=\"3\"/></instance><in><a v=\"4\"/></in></socketData>";
    // The first rows are the ones kept: limit 2 keeps "1" and "2" and counts two dropped. Limit 4
    // equals the number of rows and drops nothing, which pins the boundary.
    const struct {
        int limit;
        Rows rows;
        long long dropped;
    } cases[] = {{0, {{"1"}, {"2"}, {"3"}, {"4"}}, 0}, {4, {{"1"}, {"2"}, {"3"}, {"4"}}, 0}, {2, {{"1"}, {"2"}}, 2},
                 {1, {{"1"}}, 3}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.limit);
        CPCDataResponseXMLHandler record;
        // The limit is set before the parse, since rows are kept or dropped while the line is
        // read.
        record.setRowLimit(c.limit);
        // Dropping rows is no parse error: the line must still succeed.
        ASSERT_TRUE(parseLine(record, line, true));
        EXPECT_EQ(rowsOf(record), c.rows);
        EXPECT_EQ(record.getDroppedRowCount(), c.dropped);
    }
}

TEST(CPCDataResponse, TaskResponseOutputAndInstances) {
    CPCDataResponseXMLHandler record;
    ASSERT_TRUE(parseLine(record,
                          "<taskResponse id=\"7\" rc=\"-3\"><output value=\"one\"/><output inst=\"I2\" value=\"two\"/>"
                          "<output inst=\"I3\"/></taskResponse>",
                          false));
    EXPECT_EQ(record.getResponseID(), 7);
    EXPECT_EQ(record.getTaskRC(), -3);
    // An output element adds to each list just what it carries. The first has no inst and the
    // third no value, so both lists hold two texts but their indexes do not match: "one" is first
    // here, "I2" first in the instances.
    EXPECT_EQ(textsOf(record.getTaskOutput()), (std::vector<std::string>{"one", "two"}));
    EXPECT_EQ(textsOf(record.getTaskInstances()), (std::vector<std::string>{"I2", "I3"}));
}

TEST(CPCDataResponse, TaskRequestPrefixShutdownAndIntegers) {
    struct Case {
        const char *line;
        int requestId;
        int responseId;
        const char *command;
        const char *prefix;
        bool forced;
    };
    // A request id that is absent or has no digits reads as 0, while the response id stays -1 when
    // no response was read. Leading digits count, so "12x" gives 12, and a number too large for an
    // int stops at 2147483647. force is compared by case: "TRUE" does not force the exit.
    const Case cases[] = {
        {"<taskRequest id=\"42\"><task command=\"ADDCONFIG [X]\" user=\"u\"/></taskRequest>", 42, -1, "ADDCONFIG [X]", nullptr, false},
        {"<taskRequest><task command=\"x\"/></taskRequest>", 0, -1, "x", nullptr, false},
        {"<taskRequest id=\"abc\"/>", 0, -1, nullptr, nullptr, false},
        {"<taskRequest id=\"99999999999\"/>", 2147483647, -1, nullptr, nullptr, false},
        {"<taskPrefix value=\"SQL_\"/>", 0, -1, nullptr, "SQL_", false},
        {"<shutdown force=\"true\"/>", 0, -1, nullptr, nullptr, true},
        {"<shutdown force=\"TRUE\"/>", 0, -1, nullptr, nullptr, false},
        {"<shutdown/>", 0, -1, nullptr, nullptr, false},
        {"<taskResponse id=\"12x\"/>", 0, 12, nullptr, nullptr, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.line);
        CPCDataResponseXMLHandler record;
        EXPECT_TRUE(parseLine(record, c.line, false));
        EXPECT_EQ(record.getRequestID(), c.requestId);
        EXPECT_EQ(record.getResponseID(), c.responseId);
        EXPECT_EQ(str(record.getTaskCommand()), str(c.command));
        EXPECT_EQ(str(record.getTaskPrefix()), str(c.prefix));
        EXPECT_EQ(record.isForcedExit(), c.forced);
    }
}

TEST(CPCDataResponse, ReverseDataRequest) {
    CPCDataResponseXMLHandler record;
    // The same record class also reads a data request sent to the agent. The decoding parser is
    // used, so the reference 8364 in the value arrives as the three UTF-8 bytes of U+20AC.
    ASSERT_TRUE(parseLine(record,
                          "<dataRequest id=\"5\" subnode=\"S\" forceCollection=\"true\"><attrGroup name=\"G\"/>"
                          "<requestInfo name=\"N\" value=\"&#8364;\" op=\"EQ\" logicalOp=\"AND\"/><requestInfo name=\"M\"/>"
                          "</dataRequest>",
                          true));
    EXPECT_EQ(record.getRequestID(), 5);
    EXPECT_EQ(str(record.getSubnode()), "S");
    EXPECT_TRUE(record.isForceDataCollection());
    List *items = record.getRequestInfoList();
    ASSERT_EQ(items->getCount(), 2);
    auto *first = static_cast<RequestInfoItem *>(items->get(0));
    EXPECT_EQ(str(first->name), "N");
    EXPECT_EQ(str(first->value), "\xE2\x82\xAC");
    // The fields are named differently from the attributes: op is kept in oper, logicalOp in
    // connective.
    EXPECT_EQ(str(first->oper), "EQ");
    EXPECT_EQ(str(first->connective), "AND");
    auto *second = static_cast<RequestInfoItem *>(items->get(1));
    // Attributes left out stay null and do not become empty texts, so users of an item have to
    // test value and oper before reading them.
    EXPECT_EQ(str(second->value), "(null)");
    EXPECT_EQ(second->oper, nullptr);
}

TEST(CPCDataResponse, ConfigUpdateRules) {
    CPCDataResponseXMLHandler record;
    // A property before any configUpdate is ignored, and a second configUpdate starts over: the
    // entry DROPPED and save="false" of the first are gone at the end.
    ASSERT_TRUE(parseLine(record,
                          "<x><property key=\"BEFORE\" value=\"1\"/>"
                          "<configUpdate save=\"false\"><property key=\"DROPPED\"/></configUpdate>"
                          "<configUpdate save=\"true\">"
                          "<property key=\"A\" value=\"&#233;\" section=\"SEC\"/>"
                          "<property key=\"B\" value=\"p\" subnode=\"S\" password=\"true\" remove=\"true\"/>"
                          "<property key=\"C\" subnode=\"S\" type=\"T\"/>"
                          "<environment key=\"E\" value=\"v\"/><environment value=\"nokey\"/><environment key=\"F\"/>"
                          "</configUpdate></x>",
                          false));
    EXPECT_TRUE(record.getSaveConfig());
    List *entries = record.getConfigList();
    ASSERT_NE(entries, nullptr);
    // A, B and C in the order of the line; neither BEFORE nor DROPPED is among them.
    ASSERT_EQ(entries->getCount(), 3);
    auto *a = static_cast<ConfigUpdateEntry *>(entries->get(0));
    EXPECT_EQ(str(a->key), "A");
    // The plain parser makes one byte of a numeric reference.
    EXPECT_EQ(str(a->value), "\xE9");
    EXPECT_EQ(str(a->section), "SEC");
    auto *b = static_cast<ConfigUpdateEntry *>(entries->get(1));
    // A subnode without a type keeps neither.
    EXPECT_EQ(b->subnode, nullptr);
    EXPECT_EQ(b->type, nullptr);
    EXPECT_TRUE(b->password);
    EXPECT_TRUE(b->remove);
    // C has both subnode and type, so both are kept, unlike those of B.
    auto *c = static_cast<ConfigUpdateEntry *>(entries->get(2));
    EXPECT_EQ(str(c->subnode), "S");
    EXPECT_EQ(str(c->type), "T");
    HashMap *env = record.getEnvMap();
    ASSERT_NE(env, nullptr);
    // E and F count; the environment element without a key is left out.
    EXPECT_EQ(env->getCount(), 2);
    EXPECT_EQ(str(static_cast<const char *>(env->get("E"))), "v");
    // F has no value, so its key is stored with null. Presence is checked through contains,
    // because the value alone cannot show it.
    EXPECT_TRUE(env->contains("F"));
    EXPECT_EQ(env->get("F"), nullptr);
}

TEST(CPCDataResponse, AuditRecord) {
    CPCDataResponseXMLHandler record;
    // A pair counts inside auditRecord only, so "outside" must not appear although its element is
    // complete.
    ASSERT_TRUE(parseLine(record,
                          "<x><auditProp key=\"outside\" value=\"1\"/><auditRecord><auditProp key=\"K\" value=\"V\"/>"
                          "<auditProp key=\"N\"/><auditProp value=\"nokey\"/></auditRecord></x>",
                          false));
    HashMap *pairs = record.getAuditRecordMap();
    ASSERT_NE(pairs, nullptr);
    // K and N: the pair without a value is still stored, the one without a key is not.
    EXPECT_EQ(pairs->getCount(), 2);
    EXPECT_EQ(str(static_cast<const char *>(pairs->get("K"))), "V");
    EXPECT_FALSE(pairs->contains("outside"));
}

TEST(CPCRegister, VersionsGroupsAndSecret) {
    CPCRegisterXMLHandler record;
    // G comes twice with different versions, one group has no name and H has no version, which
    // covers the duplicate, the skipped and the incomplete entry in one message.
    std::string line = "<cpciRegister ver=\"6\" threaded=\"false\" secret=\"s3\"><attrGroup name=\"G\" ver=\"1\"/>"
                       "<attrGroup ver=\"2\"/><attrGroup name=\"H\"/><attrGroup name=\"G\" ver=\"3\"/></cpciRegister>";
    Parser parser(&record);
    ASSERT_TRUE(parser.parse(line.data()));
    EXPECT_EQ(str(record.getClientVer()), "6");
    // The attribute is handed on as the text that was sent, not as a boolean.
    EXPECT_EQ(str(record.getClientThreaded()), "false");
    EXPECT_EQ(str(record.getClientSecret()), "s3");
    HashMap *groups = record.getAttrGroupHash();
    // The repeated G replaces its first entry and adds none, and the group without a name is not
    // stored.
    ASSERT_EQ(groups->getCount(), 2);
    auto *g = static_cast<CPCRegisterXMLHandler::AttrGroup *>(groups->get("G"));
    ASSERT_NE(g, nullptr);
    // The last version read wins: 3, not 1.
    EXPECT_EQ(str(g->version), "3");
    auto *h = static_cast<CPCRegisterXMLHandler::AttrGroup *>(groups->get("H"));
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(h->version, nullptr);
}

TEST(CPCRegister, KeepsWhatCameBeforeAnError) {
    CPCRegisterXMLHandler record;
    // The start tag of H is never closed, so the end tag of cpciRegister does not match and the
    // parse fails there.
    std::string line = "<cpciRegister ver=\"5\"><attrGroup name=\"G\"/><attrGroup name=\"H\" ver=\"1\"></cpciRegister>";
    Parser parser(&record);
    EXPECT_FALSE(parser.parse(line.data()));
    EXPECT_TRUE(record.hasParseError());
    // H is counted although its element never ended: a group is stored when its start tag is read.
    EXPECT_EQ(record.getAttrGroupHash()->getCount(), 2);
}

// One text and what substituteEntities must make of it. control is the expected return value: true
// when the text held a control character other than line feed and carriage return.
struct EscapeCase {
    const char *text;
    const char *escaped; // null: no copy made
    bool control;
};

TEST(SubstituteEntities, Table) {
    // Line feed and carriage return become references but do not set the control flag; tab does.
    // For bytes that are not UTF-8 the count of replacements matters: ED A0 80, an encoded
    // surrogate half, gives three U+FFFD, and C0 AF, an overlong form, gives two. C2 85 is U+0085
    // and so reference 133, E2 80 A8 is U+2028 and so 8232.
    const EscapeCase cases[] = {
        {"plain", nullptr, false},
        {"", nullptr, false},
        {"a<b", "a&lt;b", false},
        {"<&\"", "&lt;&amp;&quot;", false},
        {"'>", "&apos;&gt;", false},
        {"\t", "&#09;", true},
        {"a\nb\rc", "a&#10;b&#13;c", false},
        {"\f\x1B\x1F", "&#12;&#27;&#31;", true},
        // Other control characters too, which the parsers would refuse raw.
        {"\x01\x08\x0B", "&#01;&#08;&#11;", true},
        // Valid UTF-8 stays, without a copy.
        {"caf\xC3\xA9 \xE2\x82\xAC", nullptr, false},
        // Bytes that are not UTF-8 become U+FFFD.
        {"a\xFF" "b", "a\xEF\xBF\xBD" "b", false},
        {"\xC3", "\xEF\xBF\xBD", false},
        {"\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD", false},
        {"\xC0\xAF", "\xEF\xBF\xBD\xEF\xBF\xBD", false},
        // With a control reference the text is XML 1.1: DEL, C1 and U+2028 are references.
        {"\t\x7F\xC2\x85\xE2\x80\xA8", "&#09;&#127;&#133;&#8232;", true},
        // Without one they stay as they are.
        {"\x7F\xC2\x85", nullptr, false},
    };
    for (const EscapeCase &c : cases) {
        SCOPED_TRACE(c.text);
        // Start from a pointer that is not null, so that the null check below proves that the
        // function itself sets out when no copy is made.
        char *out = reinterpret_cast<char *>(1);
        EXPECT_EQ(substituteEntities(c.text, &out), c.control);
        if (c.escaped == nullptr) {
            EXPECT_EQ(out, nullptr);
        } else {
            ASSERT_NE(out, nullptr);
            EXPECT_STREQ(out, c.escaped);
        }
        // The copy belongs to the caller and is released with free; for the cases without a copy
        // this is free of null, which does nothing.
        free(out);
    }
}

// What the agent escapes, its own decoding parser reads back as it was (the values that
// stay the same: valid UTF-8 without NUL, whose code points fit one UTF-16 unit).
TEST(SubstituteEntities, EscapeThenParseGivesTheValueBack) {
    std::string all;
    // Starts at 1 because c_str below would end at a NUL. The loop covers the other ASCII
    // characters, among them the markup characters, the control characters and DEL.
    for (int b = 1; b < 128; ++b) all += static_cast<char>(b);
    // Adds U+00E9, U+20AC, U+0085 and U+2028. The last two are written as references in XML 1.1
    // text and stay raw otherwise, so the two passes below take different ways to the same value.
    all += "\xC3\xA9\xE2\x82\xAC\xC2\x85\xE2\x80\xA8";
    for (bool xml11 : {false, true}) {
        std::string line = "<socketData><attrGroup name=\"G\"/><in><a v=\"";
        // The value is escaped straight into the open attribute; an unescaped quote or "<" from it
        // would break the line and fail the parse.
        cpc::appendEscaped(line, all.c_str(), xml11);
        line += "\"/></in></socketData>";
        CPCDataResponseXMLHandler record;
        ASSERT_TRUE(parseLine(record, line, true)) << line;
        Rows rows = rowsOf(record);
        ASSERT_EQ(rows.size(), 1u);
        // Whitespace has to survive too: tab, line feed and carriage return come back as they were
        // and not as spaces.
        EXPECT_EQ(rows[0][0], all);
    }
}

TEST(ConvertToUTF8, CodeUnits) {
    // Room for any single code unit, which takes at most three bytes in UTF-8, and its terminator.
    char out[5];
    ASSERT_TRUE(convertToUTF8(0x41, out, sizeof out));
    EXPECT_STREQ(out, "A");
    // As a short 0xFFFD is negative. It must be read as the unsigned unit, without sign extension,
    // to give the three bytes EF BF BD.
    ASSERT_TRUE(convertToUTF8(static_cast<short>(0xFFFD), out, sizeof out));
    EXPECT_STREQ(out, "\xEF\xBF\xBD");
    // Half of a surrogate pair is no character by itself and is refused.
    EXPECT_FALSE(convertToUTF8(static_cast<short>(0xDC00), out, sizeof out));
    // U+20AC needs three bytes and the terminator, so a size of 3 is one too small and the call
    // must fail instead of cutting the character.
    EXPECT_FALSE(convertToUTF8(0x20AC, out, 3));
}

} // namespace
