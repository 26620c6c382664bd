/*
 * Fills the status enumeration table of VYClientClass while the agent description is parsed. The
 * constructor of the global object registers the parser, and startElement then turns a complete
 * child element into one addPerfObjEnum call.
 */
#include "perfobjenum.h"

#include "vyclientclass.h"
#include "ywn.h"

#include <cstring>

// Registration happens during static initialization, so registerXMLConfigParser has to work before
// main starts.
PerfObjectEnumXMLConfigParser perfObjectEnumXMLConfigParser;

PerfObjectEnumXMLConfigParser::PerfObjectEnumXMLConfigParser() {
    registerXMLConfigParser("perf_object_enum_list", this);
}

PerfObjectEnumXMLConfigParser::~PerfObjectEnumXMLConfigParser() = default;

void PerfObjectEnumXMLConfigParser::startElement(const char *name, HashMap *attributes) {
    TRC1_SCOPE();
    // Other element names are ignored without a trace; so is a call without attributes.
    if (!name || strcmp(name, "perf_object_enum") != 0 || !attributes) return;
    const auto *enumeration = static_cast<const char *>(attributes->get("enumeration"));
    const auto *errorCode = static_cast<const char *>(attributes->get("error_code"));
    if (!enumeration || !errorCode) {
        TRC1(TRC1_ERROR, "perf_object_enum without %s attribute, skipped",
             !enumeration ? "an enumeration" : "an error_code");
        return;
    }
    VYClientClass::addPerfObjEnum(enumeration, errorCode);
}

void PerfObjectEnumXMLConfigParser::endElement(const char *) {}

void PerfObjectEnumXMLConfigParser::fatalError(const char *message) {
    TRC1_FUNCTION();
    TRC1(TRC1_ERROR, "Parse error found: %s", message ? message : "");
}
