// The SAX-style parser of the basic services: a thin layer over expat.
#include "xml1.h"

#include <expat.h>

namespace {
XML_Parser toExpat(XML1_Parser p) { return reinterpret_cast<XML_Parser>(p); }
} // namespace

extern "C" {

XML1_Parser XML1_ParserCreate(const char *encoding) {
    XML_Parser p = XML_ParserCreate(encoding);
    if (!p) return nullptr;
    // Without an external-entity handler expat loads nothing itself; parameter entities and
    // the external DTD subset stay unread as well.
    XML_SetParamEntityParsing(p, XML_PARAM_ENTITY_PARSING_NEVER);
    return reinterpret_cast<XML1_Parser>(p);
}

void XML1_SetElementHandler(XML1_Parser parser, XML1_StartElementHandler start, XML1_EndElementHandler end) {
    if (parser) XML_SetElementHandler(toExpat(parser), start, end);
}

void XML1_SetCharacterDataHandler(XML1_Parser parser, XML1_CharacterDataHandler handler) {
    if (parser) XML_SetCharacterDataHandler(toExpat(parser), handler);
}

void XML1_SetUserData(XML1_Parser parser, void *userData) {
    if (parser) XML_SetUserData(toExpat(parser), userData);
}

int XML1_Parse(XML1_Parser parser, const char *s, int len, int isFinal) {
    if (!parser || len < 0 || (!s && len > 0)) return 0;
    return XML_Parse(toExpat(parser), s, len, isFinal) == XML_STATUS_ERROR ? 0 : 1;
}

int XML1_GetErrorCode(XML1_Parser parser) {
    return parser ? static_cast<int>(XML_GetErrorCode(toExpat(parser))) : 0;
}

const char *XML1_ErrorString(int code) {
    const XML_LChar *text = XML_ErrorString(static_cast<XML_Error>(code));
    return text ? text : "unknown error";
}

unsigned long XML1_GetCurrentLineNumber(XML1_Parser parser) {
    return parser ? static_cast<unsigned long>(XML_GetCurrentLineNumber(toExpat(parser))) : 0;
}

void XML1_ParserFree(XML1_Parser parser) {
    if (parser) XML_ParserFree(toExpat(parser));
}

} // extern "C"
