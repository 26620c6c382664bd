/*
 * SQL texts of the hub requests, written for the XML body that carries them.
 *
 * A plug-in's statement travels inside the SOAP body's `sql` element; the hub decodes the
 * body once and then reads the SQL.  So every value the statement carries (command-line
 * values, names out of responses, the plug-in's own constants alike) is written in two
 * layers:
 *   - SQL: enclosed in the quote character the statement uses ('...' or "..."), each such
 *     character inside it doubled;
 *   - XML, by where the statement stands: in element text "&", "<" and ">" become "&amp;",
 *     "&lt;" and "&gt;"; inside a CDATA section (the deployment commands' INSERTs) a "]]>"
 *     is split across two sections.  A carriage return is written "&#13;" (between two CDATA
 *     sections there), since a parser turns a raw one into a line feed.
 * The statement's own text passes through the same XML layer, so "VERSION > '06.22.99'" is
 * sent as "VERSION &gt; '06.22.99'" and a LIKE pattern '*<NM>web7</NM>*' as
 * '*&lt;NM&gt;web7&lt;/NM&gt;*'.
 *
 * XML 1.0 cannot carry every byte: control characters other than tab, line feed and carriage
 * return, bytes that are not UTF-8, and U+FFFE, U+FFFF.  A statement holding one is refused
 * (ok() false) rather than sent to break the request at the hub.
 */
#ifndef DP_SQLTEXT_H
#define DP_SQLTEXT_H

#include <string>
#include <string_view>

namespace deploy {

enum class XmlPlace {
    Text,  // the statement is the element's text
    Cdata, // the statement is wrapped as "<![CDATA[" + statement + "]]>"
};

/* true when an XML 1.0 document can carry the text: UTF-8 of characters XML allows. */
bool xmlCarries(std::string_view text);

/* The SQL literal of value: quote, the value with each quote character doubled, quote.
 * quote is '\'' or '"'. */
std::string sqlQuote(std::string_view value, char quote = '\'');

/* Appends the statement text encoded for its place (a CDATA statement with its section
 * marks).  false, out unchanged, when XML cannot carry it. */
[[nodiscard]] bool xmlEncodeStatement(std::string_view statement, XmlPlace place, std::string &out);

/* A statement built from the command's SQL text and literals, encoded when it is taken. */
class SqlStatement {
public:
    explicit SqlStatement(XmlPlace place = XmlPlace::Text) : place_(place) {}

    /* SQL text of the command's own: keywords, names, operators. */
    SqlStatement &sql(std::string_view text) {
        raw_.append(text);
        return *this;
    }
    /* A value, quoted and doubled by sqlQuote. */
    SqlStatement &literal(std::string_view value, char quote = '\'') {
        raw_.append(sqlQuote(value, quote));
        return *this;
    }

    /* The statement as SQL, before the XML layer (for traces and tests). */
    const std::string &raw() const { return raw_; }
    /* false when the XML body cannot carry the statement. */
    bool ok() const { return xmlCarries(raw_); }
    /* The request text; empty when !ok(). */
    std::string str() const;

private:
    XmlPlace place_;
    std::string raw_;
};

} // namespace deploy

#endif
