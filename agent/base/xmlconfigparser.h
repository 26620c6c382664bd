/*
 * XMLConfigParser: the base of every element parser of the agent description, and the
 * process-wide registry that maps an element name to its parser.
 *
 * Element parsers are static objects that register their element in their constructors,
 * before main; the registry is made by the first registration.
 */
#ifndef AGENT_BASE_XMLCONFIGPARSER_H
#define AGENT_BASE_XMLCONFIGPARSER_H

#include "hashmap.h"
#include "xmlparser.h"

class XMLConfigParser : public XMLHandler {
public:
    ~XMLConfigParser() override;

    // True only when the attribute is present and equals "true".
    static bool getBoolean(HashMap *attributes, const char *name);
    // The attribute's decimal value read like atoi, 0 when absent.
    static int getInteger(HashMap *attributes, const char *name);
};

// Stores the parser under the element name (the name pointer is kept, not copied); a later
// registration of the same name replaces the earlier one.
void registerXMLConfigParser(const char *elementName, XMLConfigParser *parser);
// The parser registered for the element, or null.
XMLConfigParser *findXMLConfigParser(const char *elementName);

#endif
