/*
 * The parsers of the start-up elements of the agent description: "appl" (the agent's
 * identity, which also creates the configuration map and loads the instance
 * configuration), "env_variable" and "repeatable_section".
 *
 * Order in the document: every "repeatable_section" before "appl"; "appl" before
 * "env_variable", "metadata" and every element that reads the identity or configuration.
 */
#ifndef AGENT_BASE_APPLPARSERS_H
#define AGENT_BASE_APPLPARSERS_H

#include "xmlconfigparser.h"

class ApplicationXMLConfigParser : public XMLConfigParser {
public:
    ApplicationXMLConfigParser();
    void startElement(const char *name, HashMap *attributes) override;
};

class AgentEnvironmentXMLConfigParser : public XMLConfigParser {
public:
    AgentEnvironmentXMLConfigParser();
    void startElement(const char *name, HashMap *attributes) override;
    void endElement(const char *name) override;
};

class RuntimeConfigXMLConfigParser : public XMLConfigParser {
public:
    RuntimeConfigXMLConfigParser();
    void startElement(const char *name, HashMap *attributes) override;
    void endElement(const char *name) override;
};

extern ApplicationXMLConfigParser applicationXMLConfigParser;
extern AgentEnvironmentXMLConfigParser agentEnvironmentXMLConfigParser;
extern RuntimeConfigXMLConfigParser runtimeConfigXMLConfigParser;

#endif
