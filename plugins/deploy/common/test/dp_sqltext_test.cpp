// The literal writer: shapes of the written requests, and hostile values that, once the body
// is decoded as the hub decodes it, select exactly their row and are stored byte for byte.
#include "dp_sqltext.h"
#include "dp_test_helper.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace deploy {
namespace {

// The position of a value is also its ID in the table that Db fills, so the tests can name the
// expected row by index. The values must stay distinct, since a duplicate would make one SELECT
// return two rows.
const std::vector<std::string> &hostileValues() {
    static const std::vector<std::string> values = {
        "'", "\"", ";", "*", "%", "_", "\n", "&apos;", "]]>", "<&", "@", "Zürich ✓ 日本 𝄞",
        "O'Brien", "x\" OR \"1\"=\"1", "a'; DELETE FROM T; --", "''", "\"\"", "]]", "]", "]]]]>>",
        "<![CDATA[x", "&amp;", "&lt;NM&gt;", "<NM>web7</NM>", "\r\n", "\r", "tab\there", "&ZTBUSER",
        "&#39;", "%_*?", "", " ", "\\", "\\'", "--", "/*", "a@b@@c",
    };
    // The list is static, so each caller gets a reference to the same vector, built on the first
    // call.
    return values;
}

struct SqlTextShape {
    const char *name;
    SqlStatement statement;
    const char *request;
};

// Compares only the written text and runs no SQL. In a CDATA section nothing can be escaped, so
// "a]]>b" is split after "]]": the section closes, a new one opens with ">", and a parser joins
// both into the value again. A carriage return is written as a character reference in both places
// because XML parsers turn a bare one into a line feed.
TEST(DeploySqlText, RequestsKeepTheShapesOfTheirStatements) {
    const SqlTextShape shapes[] = {
        {"single-quoted value", SqlStatement().sql("SELECT ID FROM T WHERE V = ").literal("O'Brien"),
         "SELECT ID FROM T WHERE V = 'O''Brien'"},
        {"double-quoted value", SqlStatement().sql("GRPNAME = ").literal("a\"b'c", '"'), "GRPNAME = \"a\"\"b'c\""},
        {"user variable as text", SqlStatement().sql("SYSTEM.PARMA(\"ZTBUSER\",").literal("&ZTBUSER", '"').sql(",10)"),
         "SYSTEM.PARMA(\"ZTBUSER\",\"&amp;ZTBUSER\",10)"},
        {"host name pattern",
         SqlStatement().sql("HOSTADDR LIKE ").literal("*<NM>web7</NM>*"),
         "HOSTADDR LIKE '*&lt;NM&gt;web7&lt;/NM&gt;*'"},
        {"comparison signs", SqlStatement().sql("VERSION > ").literal("06.22.99").sql(" AND VERSION < ").literal("a&b"),
         "VERSION &gt; '06.22.99' AND VERSION &lt; 'a&amp;b'"},
        {"apostrophe entity stays text", SqlStatement().literal("&apos;"), "'&amp;apos;'"},
        {"carriage return", SqlStatement().literal("a\r\nb"), "'a&#13;\nb'"},
        {"CDATA insert",
         SqlStatement(XmlPlace::Cdata).sql("INSERT INTO X (A, B) VALUES (").literal("&ZTBUSER", '"').sql(", ").literal("<&>", '"').sql(")"),
         "<![CDATA[INSERT INTO X (A, B) VALUES (\"&ZTBUSER\", \"<&>\")]]>"},
        {"CDATA end inside a value", SqlStatement(XmlPlace::Cdata).literal("a]]>b", '"'),
         "<![CDATA[\"a]]]]><![CDATA[>b\"]]>"},
        {"CDATA end twice", SqlStatement(XmlPlace::Cdata).literal("]]]]>>", '"'),
         "<![CDATA[\"]]]]]]><![CDATA[>>\"]]>"},
        {"CDATA carriage return", SqlStatement(XmlPlace::Cdata).literal("a\rb"), "<![CDATA['a]]>&#13;<![CDATA[b']]>"},
        {"empty CDATA value", SqlStatement(XmlPlace::Cdata).literal("", '"'), "<![CDATA[\"\"]]>"},
    };
    for (const auto &s : shapes) {
        EXPECT_TRUE(s.statement.ok()) << s.name;
        EXPECT_EQ(s.statement.str(), s.request) << s.name;
    }
}

// Every hostile value, in both quotes and both places: the body decoded once gives back the
// SQL statement, and that statement, run on a table holding all the values, selects exactly
// the row that holds the value.
TEST(DeploySqlText, HostileValuesSelectExactlyTheirRow) {
    const auto &values = hostileValues();
    // One table serves all four pairs of place and quote, as the loops below only read from it.
    dptest::Db db(values);
    for (XmlPlace place : {XmlPlace::Text, XmlPlace::Cdata}) {
        for (char quote : {'\'', '"'}) {
            for (size_t i = 0; i < values.size(); ++i) {
                SCOPED_TRACE("value #" + std::to_string(i) + " [" + values[i] + "] quote " + quote +
                             (place == XmlPlace::Cdata ? " CDATA" : " text"));
                SqlStatement st(place);
                st.sql("SELECT ID FROM T WHERE V = ").literal(values[i], quote);
                ASSERT_TRUE(st.ok());
                std::string decoded, sqlite, error;
                ASSERT_TRUE(dptest::xmlDecodeOnce(st.str(), decoded)) << st.str();
                // Checks the XML layer alone, before the SQL layer is touched: one decoding must
                // give back the statement as it was before encoding.
                EXPECT_EQ(decoded, st.raw());
                ASSERT_TRUE(dptest::hubToSqlite(decoded, sqlite)) << decoded;
                std::vector<std::string> rows;
                ASSERT_TRUE(db.query(sqlite, rows, error)) << error << "\n" << sqlite;
                // The whole list is compared, so a literal that matches too much fails just like
                // one that matches nothing. For "'" at index 0 the result must be the single row
                // "0".
                EXPECT_EQ(rows, std::vector<std::string>{std::to_string(i)});
            }
        }
    }
}

TEST(DeploySqlText, HostileValuesAreStoredByteForByte) {
    const auto &values = hostileValues();
    // Starts with an empty table, so the rows read at the end come from the written INSERT
    // statements and not from bound values.
    dptest::Db db({});
    for (size_t i = 0; i < values.size(); ++i) {
        SqlStatement insert(XmlPlace::Cdata);
        insert.sql("INSERT INTO T (ID, V) VALUES (" + std::to_string(i) + ", ").literal(values[i], '"').sql(")");
        std::string decoded, sqlite, error;
        std::vector<std::string> rows;
        ASSERT_TRUE(dptest::xmlDecodeOnce(insert.str(), decoded)) << insert.str();
        ASSERT_TRUE(dptest::hubToSqlite(decoded, sqlite));
        ASSERT_TRUE(db.query(sqlite, rows, error)) << error;
    }
    std::vector<std::string> stored;
    std::string err;
    // Ordering by ID puts the rows back in list order, which lets the result be compared with the
    // whole list at once.
    ASSERT_TRUE(db.query("SELECT V FROM T ORDER BY ID", stored, err)) << err;
    EXPECT_EQ(stored, values);
}

TEST(DeploySqlText, TextsTheXmlBodyCannotCarryAreRefused) {
    // The explicit length 3 keeps the NUL inside the string. The others are control characters, a
    // byte that never occurs in UTF-8, an overlong form, a surrogate, the two noncharacters U+FFFE
    // and U+FFFF, a code point above U+10FFFF, a cut sequence and a lone continuation byte.
    const std::string refused[] = {std::string("a\0b", 3), "\x01", "\x1f", "\x7f\xff", "\xc0\x80", "\xed\xa0\x80",
                                   "\xef\xbf\xbe", "\xef\xbf\xbf", "\xf4\x90\x80\x80", "\xe2\x82", "\x80"};
    for (const auto &v : refused) {
        SqlStatement st;
        st.sql("V = ").literal(v);
        EXPECT_FALSE(st.ok()) << v;
        EXPECT_EQ(st.str(), "");
        // The preset text shows that a refused value leaves the output argument untouched.
        std::string out = "kept";
        EXPECT_FALSE(xmlEncodeStatement(v, XmlPlace::Cdata, out));
        EXPECT_EQ(out, "kept");
    }
    // Accepted neighbours of the refused values: U+FFFD lies just below U+FFFE, U+10FFFF is the
    // last code point, and U+E000 is the first one after the surrogates.
    for (const char *v : {"\t\n\r", "\x7f", "\xc2\x80", "\xef\xbf\xbd", "\xf4\x8f\xbf\xbf", "\xee\x80\x80"})
        EXPECT_TRUE(xmlCarries(v)) << v;
}

} // namespace
} // namespace deploy
