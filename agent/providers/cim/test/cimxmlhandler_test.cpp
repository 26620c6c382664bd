// The CIM-XML answer and indication reader: a table of answers, each with the rows, the
// instance name and the error it gives, and the faults it must survive.
#include "cimxmlhandler.h"

#include "metric.h"
#include "resultinstance.h"
#include "resultmetric.h"
#include "utf8string.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace {

// A chain of attributes as a group holds them: a text one and a numeric one per property.
class Attributes {
public:
    // The vector owns the metrics while the chain between them uses plain pointers, so this object
    // must outlive each cursor taken from it and each handler that uses one. Both names get the
    // same text, so the tests do not depend on which one the handler matches.
    Attributes(const std::vector<std::pair<std::string, RAW_METRIC_TYPE>> &list) {
        for (const auto &entry : list) {
            auto *metric = new Metric();
            metric->setPortrexName(entry.first.c_str());
            metric->setMetricName(entry.first.c_str());
            metric->setRawMetricType(entry.second);
            if (!metrics_.empty()) {
                // The new metric is not in the vector yet, so back() is still its predecessor;
                // storing it first would link it to itself.
                metrics_.back()->setNextElement(metric);
                metric->setPrevElement(metrics_.back().get());
            }
            metrics_.emplace_back(metric);
        }
    }
    ListCursor cursor() const { return ListCursor(metrics_.empty() ? nullptr : metrics_.front().get()); }
    int count() const { return static_cast<int>(metrics_.size()); }

private:
    std::vector<std::unique_ptr<Metric>> metrics_;
};

// The typed accessors are asked in turn and the plain number is the fallback, so a cell holding
// neither text, a double nor a 64-bit value is read through getMetricValue. A double would print
// with six decimals, 42 as "42.000000", which tells it apart from an integer cell.
std::string cellText(ResultMetric *cell) {
    if (cell->isUTF8String()) return cell->getUTF8StringData()->getUTF8Value();
    if (cell->isString()) return cell->getStringValue();
    if (cell->isNumberDouble()) return std::to_string(cell->getMetricValueDouble());
    if (cell->isNumber64()) return std::to_string(cell->getMetricValue64());
    return std::to_string(cell->getMetricValue());
}

// Every row as "name|v1|v2...".
std::vector<std::string> rowsOf(std::vector<ResultInstance *> rows) {
    std::vector<std::string> out;
    for (ResultInstance *row : rows) {
        // A row without an instance name gets an empty first field, which is why the indication
        // test expects "|first".
        std::string text = row->getInstanceName() ? row->getInstanceName() : "";
        ListCursor cells = row->getResultMetricList();
        for (cells.setToFirst(); cells.hasMoreElements(); cells.setToNext())
            text += "|" + cellText(static_cast<ResultMetric *>(cells.getCurrentElement()));
        out.push_back(text);
        // takeInstances passes ownership of the rows to its caller, so each is deleted here once
        // its text has been copied.
        delete row;
    }
    return out;
}

// Wraps the inner text in a complete, well-formed reply, so a case that is expected to fail has to
// break the document itself.
std::string answer(const std::string &inner) {
    return "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<CIM CIMVERSION=\"2.0\" DTDVERSION=\"2.0\">"
           "<MESSAGE ID=\"1\" PROTOCOLVERSION=\"1.0\"><SIMPLERSP><IMETHODRESPONSE NAME=\"EnumerateInstances\">"
           "<IRETURNVALUE>" +
           inner + "</IRETURNVALUE></IMETHODRESPONSE></SIMPLERSP></MESSAGE></CIM>";
}

// Keys and properties go into separate elements: the keys form the row's name, the properties fill
// its cells.
std::string named(const std::string &keys, const std::string &properties) {
    return "<VALUE.NAMEDINSTANCE><INSTANCENAME CLASSNAME=\"CIM_A\">" + keys +
           "</INSTANCENAME><INSTANCE CLASSNAME=\"CIM_A\">" + properties + "</INSTANCE></VALUE.NAMEDINSTANCE>";
}

std::string prop(const std::string &name, const std::string &type, const std::string &value) {
    return "<PROPERTY NAME=\"" + name + "\" TYPE=\"" + type + "\"><VALUE>" + value + "</VALUE></PROPERTY>";
}

// One line of the table: a document and what must come out of it. errorCode is the number from an
// ERROR element, not a parse failure; a broken document has wellFormed false and errorCode 0.
struct Case {
    const char *what;
    std::string document;
    std::vector<std::string> rows; // over attributes S (text) and N (numeric)
    int errorCode;
    bool wellFormed;
};
// GoogleTest finds this by argument type and prints the label of a failing case instead of the raw
// bytes of the struct.
void PrintTo(const Case &c, std::ostream *os) { *os << c.what; }

class CIMXMLHandlerCases : public ::testing::TestWithParam<Case> {};

TEST_P(CIMXMLHandlerCases, RowsAndErrors) {
    const Case &c = GetParam();
    // The order here sets the order of the cells in each expected row: S first, then N. A property
    // missing from the answer still gets its cell, empty for S and 0 for N.
    Attributes attributes({{"S", STRING_DATA}, {"N", NUMERIC_DATA}});
    ListCursor cursor = attributes.cursor();
    CIMXMLHandler handler(&cursor, attributes.count());
    EXPECT_EQ(parseCIMXML(c.document.data(), c.document.size(), &handler), c.wellFormed) << c.what;
    EXPECT_EQ(handler.hadFatalError(), !c.wellFormed) << c.what;
    EXPECT_EQ(handler.getErrorCode(), c.errorCode) << c.what;
    // Rows are also taken after a fatal error. The truncated case loses its last 30 characters,
    // which is </CIM>, </MESSAGE>, </SIMPLERSP> and two characters of the tag before them. The
    // instance was closed earlier, so its row must survive.
    EXPECT_EQ(rowsOf(handler.takeInstances()), c.rows) << c.what;
}

// Gives the row name CIM_A.K1="x". Without VALUETYPE the value is dropped and CIM_A.K1 remains;
// without the binding's NAME only CIM_A is left.
const std::string kKey = "<KEYBINDING NAME=\"K1\"><KEYVALUE VALUETYPE=\"string\">x</KEYVALUE></KEYBINDING>";

// The expected cells show the conversion rules. "TRUE" and "true" give 1, "True" gives 0, and an
// empty boolean gives -1 in the numeric cell. A string array is joined with commas, while a
// numeric array keeps its first element, 5 out of 5 and 7. An unusable datetime leaves the text
// cell empty but keeps the row. Elements without a NAME are skipped and must not disturb the
// property that follows them.
INSTANTIATE_TEST_SUITE_P(
    Answers, CIMXMLHandlerCases,
    ::testing::Values(
        Case{"one instance", answer(named(kKey, prop("S", "string", "hello") + prop("N", "uint32", "42"))),
             {"CIM_A.K1=\"x\"|hello|42"}, 0, true},
        Case{"two instances, nothing leaks",
             answer(named(kKey, prop("S", "string", "a") + prop("N", "uint32", "1")) + named(kKey, prop("S", "string", "b"))),
             {"CIM_A.K1=\"x\"|a|1", "CIM_A.K1=\"x\"|b|0"}, 0, true},
        Case{"no instances", answer(""), {}, 0, true},
        Case{"an error with a code", answer("<ERROR CODE=\"6\" DESCRIPTION=\"not found\"/>"), {}, 6, true},
        Case{"an error without a code", answer("<ERROR DESCRIPTION=\"x\"/>"), {}, 0, true},
        Case{"boolean TRUE, true, True, empty",
             answer(named(kKey, prop("S", "boolean", "TRUE") + prop("N", "boolean", "true")) +
                    named(kKey, prop("S", "boolean", "True") + prop("N", "boolean", ""))),
             {"CIM_A.K1=\"x\"|1|1", "CIM_A.K1=\"x\"|0|-1"}, 0, true},
        Case{"datetime of 2024 and of 1999",
             answer(named(kKey, prop("S", "datetime", "20240131123456.000000+000")) +
                    named(kKey, prop("S", "datetime", "19991231235959.000000+000"))),
             {"CIM_A.K1=\"x\"|1240131123456000|0", "CIM_A.K1=\"x\"|0991231235959000|0"}, 0, true},
        Case{"datetimes short, with letters, of 1899 and of 2950",
             answer(named(kKey, prop("S", "datetime", "2024")) + named(kKey, prop("S", "datetime", "2024013112345x")) +
                    named(kKey, prop("S", "datetime", "18991231235959.000000+000")) +
                    named(kKey, prop("S", "datetime", "29500101000000.000000+000"))),
             {"CIM_A.K1=\"x\"||0", "CIM_A.K1=\"x\"||0", "CIM_A.K1=\"x\"||0", "CIM_A.K1=\"x\"||0"}, 0, true},
        Case{"string array and uint32 array",
             answer(named(kKey,
                          "<PROPERTY.ARRAY NAME=\"S\" TYPE=\"string\"><VALUE.ARRAY><VALUE>a</VALUE><VALUE>b</VALUE>"
                          "<VALUE>c</VALUE></VALUE.ARRAY></PROPERTY.ARRAY>"
                          "<PROPERTY.ARRAY NAME=\"N\" TYPE=\"uint32\"><VALUE.ARRAY><VALUE>5</VALUE><VALUE>7</VALUE>"
                          "</VALUE.ARRAY></PROPERTY.ARRAY>")),
             {"CIM_A.K1=\"x\"|a,b,c|5"}, 0, true},
        Case{"the same property twice keeps the first",
             answer(named(kKey, prop("S", "string", "first") + prop("S", "string", "second"))),
             {"CIM_A.K1=\"x\"|first|0"}, 0, true},
        Case{"a key value without VALUETYPE",
             answer(named("<KEYBINDING NAME=\"K1\"><KEYVALUE>x</KEYVALUE></KEYBINDING>", prop("S", "string", "v"))),
             {"CIM_A.K1|v|0"}, 0, true},
        Case{"a property without VALUE", answer(named(kKey, "<PROPERTY NAME=\"S\" TYPE=\"string\"></PROPERTY>")),
             {"CIM_A.K1=\"x\"||0"}, 0, true},
        Case{"a KEYBINDING without NAME",
             answer(named("<KEYBINDING><KEYVALUE VALUETYPE=\"string\">x</KEYVALUE></KEYBINDING>", prop("S", "string", "v"))),
             {"CIM_A|v|0"}, 0, true},
        Case{"a PROPERTY and a PROPERTY.ARRAY without NAME",
             answer(named(kKey, "<PROPERTY TYPE=\"string\"><VALUE>lost</VALUE></PROPERTY>"
                                "<PROPERTY.ARRAY TYPE=\"string\"><VALUE.ARRAY><VALUE>z</VALUE></VALUE.ARRAY></PROPERTY.ARRAY>" +
                                prop("N", "uint32", "3"))),
             {"CIM_A.K1=\"x\"||3"}, 0, true},
        Case{"malformed after one row keeps the row",
             answer(named(kKey, prop("S", "string", "kept"))).substr(0, answer(named(kKey, prop("S", "string", "kept"))).size() - 30) +
                 "<broken",
             {"CIM_A.K1=\"x\"|kept|0"}, 0, false},
        Case{"not XML at all", "this is not xml", {}, 0, false},
        Case{"a document type is refused",
             "<?xml version=\"1.0\"?><!DOCTYPE CIM [<!ENTITY a \"aaaa\">]><CIM>&a;</CIM>", {}, 0, false},
        Case{"entities and character references in a value",
             answer(named(kKey, prop("S", "string", "a&lt;b&amp;&#65;"))), {"CIM_A.K1=\"x\"|a<b&A|0"}, 0, true}),
    [](const ::testing::TestParamInfo<Case> &info) {
        std::string name;
        // Test names may hold only letters, digits and underscores, so "no instances" becomes
        // no_instances. Labels must stay distinct after this, since GoogleTest rejects duplicate
        // names. The cast is needed because isalnum is undefined for negative char values.
        for (const char *p = info.param.what; *p; ++p) name += isalnum(static_cast<unsigned char>(*p)) ? *p : '_';
        return name;
    });

// The stamp starts with one century digit, the first two digits of the year minus 19, followed by
// the rest of the date and time and three more digits. 2024 gives 1 and 24, 1900 gives 0 and 00,
// 2899 gives 9 and 99. 2900 would need a century of 10 and 1899 one of -1, so both give an empty
// string.
TEST(CIMXMLHandler, DatetimeStamp) {
    EXPECT_EQ(CIMXMLHandler::datetimeStamp("20240131123456.000000+000"), "1240131123456000");
    // Fourteen digits are enough, without fraction or offset; the thirteen-digit value further
    // down is refused.
    EXPECT_EQ(CIMXMLHandler::datetimeStamp("19000101000000"), "0000101000000000");
    EXPECT_EQ(CIMXMLHandler::datetimeStamp("28991231235959"), "9991231235959000");
    EXPECT_EQ(CIMXMLHandler::datetimeStamp("29000101000000"), "");
    EXPECT_EQ(CIMXMLHandler::datetimeStamp("18991231235959"), "");
    EXPECT_EQ(CIMXMLHandler::datetimeStamp("2024013112345"), "");
    EXPECT_EQ(CIMXMLHandler::datetimeStamp(""), "");
    // Null is accepted and treated like empty text.
    EXPECT_EQ(CIMXMLHandler::datetimeStamp(nullptr), "");
}

// An answer read without a cursor gives the instance name and the error only.
TEST(CIMXMLHandler, CreateInstanceAnswerWithoutCursor) {
    // The INSTANCENAME stands directly in the return value, with no instance around it, as in the
    // reply to a create request.
    std::string doc = answer("<INSTANCENAME CLASSNAME=\"CIM_IndicationFilter\"><KEYBINDING NAME=\"Name\">"
                             "<KEYVALUE VALUETYPE=\"string\">VEV CIM Listener</KEYVALUE></KEYBINDING></INSTANCENAME>");
    // With no attributes to fill, the handler must accept a null cursor and build no rows, yet
    // still collect the name.
    CIMXMLHandler handler(nullptr, 0);
    EXPECT_TRUE(parseCIMXML(doc.data(), doc.size(), &handler));
    EXPECT_STREQ(handler.getInstanceName(), "CIM_IndicationFilter.Name=\"VEV CIM Listener\"");
    EXPECT_EQ(handler.getInstanceCount(), 0u);
}

// An indication's first instance becomes a row; the instance name is the previous one's.
TEST(CIMXMLHandler, IndicationInstances) {
    // The document has no INSTANCENAME at all, so both rows come out with an empty name. Each
    // INSTANCE element gives its own row, in document order.
    std::string doc =
        "<?xml version=\"1.0\"?><CIM CIMVERSION=\"2.0\" DTDVERSION=\"2.0\"><MESSAGE ID=\"9\" PROTOCOLVERSION=\"1.0\">"
        "<SIMPLEEXPREQ><EXPMETHODCALL NAME=\"ExportIndication\"><EXPPARAMVALUE NAME=\"NewIndication\">"
        "<INSTANCE CLASSNAME=\"CIM_AlertIndication\">" +
        prop("S", "string", "first") + "</INSTANCE><INSTANCE CLASSNAME=\"CIM_AlertIndication\">" +
        prop("S", "string", "second") + "</INSTANCE></EXPPARAMVALUE></EXPMETHODCALL></SIMPLEEXPREQ></MESSAGE></CIM>";
    Attributes attributes({{"S", STRING_DATA}});
    ListCursor cursor = attributes.cursor();
    CIMXMLHandler handler(&cursor, 1);
    EXPECT_TRUE(parseCIMXML(doc.data(), doc.size(), &handler));
    EXPECT_EQ(rowsOf(handler.takeInstances()), (std::vector<std::string>{"|first", "|second"}));
}

TEST(CIMXMLHandler, DocumentAboveTheLimitIsRefused) {
    // One byte past the limit. The refusal is reported twice, by the return value and by
    // hadFatalError, so a caller that looks only at the handler also sees it.
    std::string doc(CIM_XML_MAX_DOCUMENT + 1, ' ');
    CIMXMLHandler handler(nullptr, 0);
    EXPECT_FALSE(parseCIMXML(doc.data(), doc.size(), &handler));
    EXPECT_TRUE(handler.hadFatalError());
}

} // namespace
