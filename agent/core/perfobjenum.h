/*
 * PerfObjectEnumXMLConfigParser: the parser of the "perf_object_enum_list" element of the
 * agent description, which fills the agent-defined status enumeration table of the query
 * class (VYClientClass::addPerfObjEnum):
 *
 *   <perf_object_enum_list>
 *     <perf_object_enum enumeration="TEXT" error_code="NAME"/>
 *   </perf_object_enum_list>
 *
 * One static instance registers itself for the element before main.  A "perf_object_enum"
 * without both attributes is skipped with an error trace that names the missing one.
 */
#ifndef AGENT_CORE_PERFOBJENUM_H
#define AGENT_CORE_PERFOBJENUM_H

#include "xmlconfigparser.h"

class PerfObjectEnumXMLConfigParser : public XMLConfigParser {
public:
    PerfObjectEnumXMLConfigParser();
    ~PerfObjectEnumXMLConfigParser() override;

    void startElement(const char *name, HashMap *attributes) override;
    void endElement(const char *name) override;
    void fatalError(const char *message) override;
};

extern PerfObjectEnumXMLConfigParser perfObjectEnumXMLConfigParser;

#endif
