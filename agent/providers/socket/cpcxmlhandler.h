/*
 * The parsed records of data-provider client messages, the parser that decodes numeric
 * references into UTF-8, and the escaping of the values the agent writes.
 *
 * A record lives for one line: the socket server makes it with a parser, parses the line,
 * reads the record and deletes it (or hands it on).  Parse errors never throw: the record
 * keeps what was read before the error and hasParseError() says so.  Every text a record
 * holds is a malloc'd copy it owns; accessors return them without copying.
 */
#ifndef AGENT_PROVIDERS_SOCKET_CPCXMLHANDLER_H
#define AGENT_PROVIDERS_SOCKET_CPCXMLHANDLER_H

#include "hashmap.h"
#include "list.h"
#include "vyclientclass.h"
#include "xmlparser.h"

#include <string>

// The registration record of a cpciRegister line.
class CPCRegisterXMLHandler : public XMLHandler {
public:
    // One attrGroup of the registration.
    struct AttrGroup {
        char *name;    // also the map's key
        char *version; // null when ver is absent
    };

    CPCRegisterXMLHandler();
    ~CPCRegisterXMLHandler() override;
    CPCRegisterXMLHandler(const CPCRegisterXMLHandler &) = delete;
    CPCRegisterXMLHandler &operator=(const CPCRegisterXMLHandler &) = delete;

    void startElement(const char *name, HashMap *attributes) override;
    void endElement(const char *name) override;
    void fatalError(const char *message) override;

    const char *getClientVer() const { return clientVersion_; }
    const char *getClientThreaded() const { return clientThreaded_; }
    // The secret the client presented, or null.
    const char *getClientSecret() const { return clientSecret_; }
    // Group name -> AttrGroup*.
    HashMap *getAttrGroupHash() { return &attrGroups_; }
    bool hasParseError() const { return parseError_; }

private:
    char *clientVersion_ = nullptr;
    char *clientThreaded_ = nullptr;
    char *clientSecret_ = nullptr;
    HashMap attrGroups_{10};
    bool parseError_ = false;
};

// A request-information item (the query core's record) with copies of the texts.
RequestInfoItem *newRequestInfoItem(const char *name, const char *value, const char *op, const char *logicalOp);

// One row of a message: its values in document order.
struct instance {
    // Of instanceValue*.
    List *values;
};
// One value of a row.
struct instanceValue {
    char *text;
};

// The record of every client message other than cpciRegister.
class CPCDataResponseXMLHandler : public XMLHandler {
public:
    CPCDataResponseXMLHandler();
    ~CPCDataResponseXMLHandler() override;
    CPCDataResponseXMLHandler(const CPCDataResponseXMLHandler &) = delete;
    CPCDataResponseXMLHandler &operator=(const CPCDataResponseXMLHandler &) = delete;

    void startElement(const char *name, HashMap *attributes) override;
    void endElement(const char *name) override;
    void fatalError(const char *message) override;

    const char *getAttrGroupName() const { return attrGroupName_; }
    // Of instance*.
    List *getInstanceList() { return &instances_; }
    // Of char*.
    List *getTaskOutput() { return &taskOutput_; }
    List *getTaskInstances() { return &taskInstances_; }
    const char *getErrorRC() const { return errorRC_; }
    bool isError() const { return error_; }
    int getTaskRC() const { return taskRC_; }
    const char *getTaskCommand() const { return taskCommand_; }
    int getResponseID() const { return responseID_; }
    int getRequestID() const { return requestID_; }
    const char *getSubnode() const { return subnode_; }
    // Of RequestInfoItem*.
    List *getRequestInfoList() { return &requestInfo_; }
    const char *getTaskPrefix() const { return taskPrefix_; }
    bool hasParseError() const { return parseError_; }
    // At most limit rows are kept (0: no bound); the rows after them are counted, not stored.
    void setRowLimit(int limit) { rowLimit_ = limit; }
    long long getDroppedRowCount() const { return droppedRows_; }
    // Of ConfigUpdateEntry*; null before a configUpdate element.
    List *getConfigList() { return configList_; }
    // Name -> value (value may be null); null before a configUpdate element.
    HashMap *getEnvMap() { return envMap_; }
    bool getSaveConfig() const { return saveConfig_; }
    bool isForcedExit() const { return forcedExit_; }
    // Key -> value (value may be null); null before an auditRecord element.
    HashMap *getAuditRecordMap() { return auditMap_; }
    bool isForceDataCollection() const { return forceDataCollection_; }

private:
    void clearConfiguration();

    char *attrGroupName_ = nullptr;
    List instances_;
    List taskOutput_;
    List taskInstances_;
    char *errorRC_ = nullptr;
    bool error_ = false;
    int taskRC_ = 0;
    char *taskCommand_ = nullptr;
    int responseID_ = -1;
    int requestID_ = 0;
    char *subnode_ = nullptr;
    List requestInfo_;
    char *taskPrefix_ = nullptr;
    bool parseError_ = false;
    List *configList_ = nullptr;
    HashMap *envMap_ = nullptr;
    bool saveConfig_ = false;
    bool forcedExit_ = false;
    HashMap *auditMap_ = nullptr;
    bool forceDataCollection_ = false;
    instance *currentRow_ = nullptr;
    int rowLimit_ = 0;
    long long droppedRows_ = 0;
    bool skippingRow_ = false; // inside a row beyond the limit
};

// The parser of rows and data requests: a numeric reference stands for one Unicode code point
// (a UTF-16 surrogate pair written as two references for the one it encodes) and becomes its
// UTF-8 bytes; a lone surrogate half, a number beyond U+10FFFF or U+0000 is refused (a parse
// error): a NUL would silently end the value.
class DecodingParser : public Parser {
public:
    explicit DecodingParser(XMLHandler *handler) : Parser(handler) {}
    void decodeValue(char *reference, char *output, int *consumed) override;
};

// The parser of the other messages: a numeric reference is one byte, its low 8 bits, and one
// whose byte is NUL is refused for the same reason.
class PlainParser : public Parser {
public:
    explicit PlainParser(XMLHandler *handler) : Parser(handler) {}
    void decodeValue(char *reference, char *output, int *consumed) override;
};

// The UTF-8 bytes of one UTF-16 code unit into out (outSize bytes, at least 4 for the
// terminator); false, with out untouched, for a surrogate half or a short buffer.
bool convertToUTF8(short codeUnit, char *out, int outSize);

// Escapes a value the agent writes: *out becomes null when nothing needs escaping (the
// caller writes the text itself), else a malloc'd escaped copy the caller frees.  The five
// markup characters become their named references, line feed and carriage return "&#10;" and
// "&#13;", every other control character a two-digit (or three-digit) numeric reference, and
// each byte that is not part of valid UTF-8 the character U+FFFD.  True when some control
// character other than line feed and carriage return was written as a reference: the message
// then begins with the XML 1.1 declaration.
bool substituteEntities(const char *text, char **out);

// How the agent writes the attribute values of its messages.
namespace cpc {

// What a text needs: whether it holds a control character that only XML 1.1 allows as a
// reference (tab counted apart: XML 1.0 allows it).
struct EscapeNeeds {
    bool controlReference = false; // any of 1-8, 9, 11, 12, 14-31
    bool xml11Only = false;        // any of 1-8, 11, 12, 14-31
};
EscapeNeeds escapeNeeds(const char *text);

// Appends text escaped as an attribute value (see substituteEntities).  In an XML 1.1
// message (xml11) DEL, the C1 controls and U+2028 are written as references too, since such
// a parser would otherwise refuse or change them.
void appendEscaped(std::string &out, const char *text, bool xml11);

// "<?xml version=\"1.1\"?>".
extern const char XML11_DECLARATION[];

} // namespace cpc

#endif
