#include "xmlconfigparser.h"

#include "ywn.h"

#include <cstdlib>
#include <cstring>

namespace {
// Made by the first registration, which runs during static initialisation; never freed.
HashMap *registry = nullptr;
} // namespace

XMLConfigParser::~XMLConfigParser() = default;

bool XMLConfigParser::getBoolean(HashMap *attributes, const char *name) {
    const char *value = attributes ? static_cast<const char *>(attributes->get(name)) : nullptr;
    return value && strcmp(value, "true") == 0;
}

int XMLConfigParser::getInteger(HashMap *attributes, const char *name) {
    const char *value = attributes ? static_cast<const char *>(attributes->get(name)) : nullptr;
    return value ? atoi(value) : 0;
}

void registerXMLConfigParser(const char *elementName, XMLConfigParser *parser) {
    if (!registry) registry = new HashMap();
    registry->put(elementName, parser);
}

XMLConfigParser *findXMLConfigParser(const char *elementName) {
    return registry && elementName ? static_cast<XMLConfigParser *>(registry->get(elementName)) : nullptr;
}
