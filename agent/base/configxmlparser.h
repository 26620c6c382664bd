/*
 * Reading the agent description: the whole file is read into one buffer and parsed in
 * place; each element goes to the parser registered for its name (with everything inside
 * it), and unregistered elements are ignored.  Any XML error ends the agent.
 */
#ifndef AGENT_BASE_CONFIGXMLPARSER_H
#define AGENT_BASE_CONFIGXMLPARSER_H

#include "xmlconfigparser.h"

#include <string>

class ConfigXMLParser : public XMLHandler {
public:
    ConfigXMLParser() = default;
    ~ConfigXMLParser() override;

    void startElement(const char *name, HashMap *attributes) override;
    void endElement(const char *name) override;
    void characters(const char *text) override;
    // Traces "Fatal XML error: %s" and ends the agent (code -1).
    void fatalError(const char *message) override;
    using XMLHandler::fatalError;

private:
    XMLConfigParser *delegate_ = nullptr;
    const char *delegatedElement_ = nullptr; // points into the document buffer
};

// "FILE:LINE:COLUMN" of the tag the description is being read at (or of the place an XML
// error points at), for every message that says where the description is wrong; an empty
// text outside initFromFile.  Lines and columns count from 1, columns in bytes.
std::string descriptionPosition();

// Reads and parses the whole description.  False when the file cannot be opened (also for a
// null path); every parse error has already ended the process.
bool initFromFile(const char *path);

#endif
