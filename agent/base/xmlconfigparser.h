/*
 * XMLConfigParser: the base of every element parser of the agent description, and the
 * process-wide registry that maps an element name to its parser.
 *
 * Element parsers are static objects that register their element in their constructors,
 * before main; the registry is made by the first registration.
 *
 * The static helpers turn the attributes of a "metric" element (one attribute of a group,
 * inside any provider's element) into a Metric, parse derived-attribute formulas and read
 * boolean and integer attributes: they are the common vocabulary of attribute definitions.
 */
#ifndef AGENT_BASE_XMLCONFIGPARSER_H
#define AGENT_BASE_XMLCONFIGPARSER_H

#include "hashmap.h"
#include "xmlparser.h"
#include "ywn.h"

class Expression;
class Metric;

class XMLConfigParser : public XMLHandler {
public:
    ~XMLConfigParser() override;

    // True only when the attribute is present and equals "true".
    static bool getBoolean(HashMap *attributes, const char *name);
    // The attribute's decimal value read like atoi (leading digits with an optional sign,
    // else 0; out-of-range values saturate), 0 when absent.
    static int getInteger(HashMap *attributes, const char *name);

    // Applies the attributes of a "metric" element to the Metric: type, key, visible
    // (hidden unless exactly "true"), counter, size (4 when absent), name, metricName, map,
    // arg1/arg2/op, formula (a formula that does not parse becomes the constant -1),
    // scale, scaleTransparent, precision and intervalBased.
    static void initializeMetric(Metric *metric, HashMap *attributes);
    // The root of the formula's expression tree (the caller owns it), or null on a syntax
    // error, traced with a marker under the failing column.  Parses are serialised by a
    // lock of their own: the expression parser keeps its state in globals.
    static Expression *parseExpression(const char *text);
};

// A decimal text read like atoi (leading blanks, sign, digits; 0 otherwise), saturating
// instead of overflowing on values past the 32-bit range.
int decimalValue(const char *text);
// The value of an element's attribute; null when it is absent or there are no attributes.
const char *attributeOf(HashMap *attributes, const char *name);
// The ag attribute of an element that opens a group, or null, with an error trace under the
// caller's descriptor, when the element stands inside the group openGroup whose element is
// still being read (null: none) or has no ag.
const char *newGroupName(HashMap *attributes, const char *element, const char *openGroup, TRC1_Descriptor &trc1_fn_);

// Stores the parser under the element name (the name pointer is kept, not copied); a later
// registration of the same name replaces the earlier one.
void registerXMLConfigParser(const char *elementName, XMLConfigParser *parser);
// The parser registered for the element, or null.
XMLConfigParser *findXMLConfigParser(const char *elementName);

#endif
