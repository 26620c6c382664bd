/*
 * CIMXMLHandler: reads the CIM-XML answers of a CIM server (EnumerateInstances,
 * CreateInstance, DeleteInstance) and the indications it exports to the agent's listener.
 * It builds one row per INSTANCE (when given a cursor over the group's collected
 * attributes), the instance name of the last INSTANCENAME and the CODE and DESCRIPTION of an
 * ERROR element; every other element is passed over.
 *
 * Documents come from outside, so parseCIMXML reads them with expat, not in place: a DTD,
 * a document above CIM_XML_MAX_DOCUMENT bytes or one that is not well-formed ends the parse
 * at its first fault (fatalError), keeping the rows finished before it.  The handler copies
 * every text it keeps.  Elements KEYBINDING, PROPERTY and PROPERTY.ARRAY without NAME are
 * passed over with a state trace, and a datetime becomes the agent's 16-character stamp only
 * when it begins with 14 digits and a year from 1900 to 2899 (else the empty text, traced).
 */
#ifndef AGENT_PROVIDERS_CIM_CIMXMLHANDLER_H
#define AGENT_PROVIDERS_CIM_CIMXMLHANDLER_H

#include "list.h"
#include "xmlparser.h"

#include <cstddef>
#include <map>
#include <memory>
#include <string>
#include <vector>

class ResultInstance;

constexpr size_t CIM_XML_MAX_DOCUMENT = 16u * 1024u * 1024u;

class CIMXMLHandler : public XMLHandler {
public:
    // cursor: over the group's collected attributes (not owned), or null for no rows.
    CIMXMLHandler(ListCursor *cursor, int expectedCount);
    ~CIMXMLHandler() override;

    CIMXMLHandler(const CIMXMLHandler &) = delete;
    CIMXMLHandler &operator=(const CIMXMLHandler &) = delete;

    void startElement(const char *name, HashMap *attributes) override;
    void endElement(const char *name) override;
    void characters(const char *text) override;
    void fatalError(const char *message) override;

    // The rows built; the caller takes them (and the list is left empty).
    std::vector<ResultInstance *> takeInstances();
    size_t getInstanceCount() const { return instances_.size(); }
    const char *getInstanceName() const { return instanceName_.c_str(); }
    int getErrorCode() const { return errorCode_; }
    const char *getErrorDescription() const { return errorDescription_.c_str(); }
    bool hadFatalError() const { return fatal_; }
    // The value stored for the property of the current instance (tests), or null.
    const char *valueOf(const std::string &name) const;

    // The agent's 16-character stamp of a CIM datetime, or "" when the text does not begin
    // with 14 digits or its year lies outside 1900-2899.
    static std::string datetimeStamp(const char *text);

private:
    enum class Tag { None, KeyValue, Value };
    void store(const std::string &value);
    void buildRow();

    std::string instanceName_;
    int keyCount_ = 0;
    Tag currentTag_ = Tag::None;
    int parseState_ = 0;
    std::string currentName_;
    bool haveName_ = false;
    std::map<std::string, std::string> propertyValues_;
    std::map<std::string, std::string> propertyTypes_;
    ListCursor *metricCursor_;
    std::vector<ResultInstance *> instances_;
    int expectedCount_;
    std::string errorDescription_;
    int errorCode_ = 0;
    std::string currentType_;
    bool haveType_ = false;
    bool isArray_ = false;
    bool haveArrayValue_ = false;
    std::string arrayValue_;
    bool fatal_ = false;
};

// Parses the document (length bytes) with expat, driving the handler; true when the whole
// document was read without a fault.
bool parseCIMXML(const char *document, size_t length, XMLHandler *handler);

#endif
