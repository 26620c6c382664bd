/*
 * Socket-client groups: a "custom" element of the agent description makes one
 * CustomQueryClass (object type 8) whose rows come from the data-provider client it names.
 *
 *   <custom app="K07" ag="Group" client_name="client" data_format="UTF-8" [socket="true"]>
 *     <metric .../>
 *   </custom>
 *
 * Three kinds: polled (each collection asks the client), socket-pushed (socket="true":
 * the client sends rows when it likes, the agent never asks) and pure-event (the metadata
 * marks the group pure: the client's pureEvent and socketData rows go the event road).
 * The first start of any such group runs the provider server.
 */
#ifndef AGENT_PROVIDERS_SOCKET_CUSTOMQUERYCLASS_H
#define AGENT_PROVIDERS_SOCKET_CUSTOMQUERYCLASS_H

#include "resultsmanager.h"
#include "xmlconfigparser.h"

#include <memory>
#include <string>

class CustomQueryClass : public ResultsManager {
public:
    CustomQueryClass(const char *application, const char *group, const char *client, const char *dataFormat,
                     const char *perfObjectTemplate);
    CustomQueryClass(const CustomQueryClass *master, const char *subnodeKey);
    ~CustomQueryClass() override;

    const char *getClientName() const { return clientName_.c_str(); }
    const char *getDataType() const { return dataType_.c_str(); }
    const char *getAttributeGroup() const { return attributeGroup_.c_str(); }
    int getCustomMetricCount() const { return getMetricCount(); }
    void setPerfObjectStatus(PERF_OBJECT_STATUS status);
    void setPerfErrorCode(PERF_OBJECT_ERROR_CODE code);
    void setSocketGroup();
    bool isSocketGroup() const { return socketGroup_; }
    void addCustomResultInstance(ResultInstance *row) { addResultInstance(row); }
    bool canSend() const { return isSendingEnabled(); }
    void socketCollectData(const char *requestKey) { ResultsManager::collectData(requestKey); }
    static void startCPS();

    void collectData(const char *requestId) override;
    void printResults() override;
    void start() override;
    // The provider server starts (once for all groups), and with it the clients it starts.
    void openToPeers() override { startCPS(); }
    void setRequestInfo(const char *requestId, List *items) override;
    void removeRequestInfo(const char *requestId) override;
    VYClientClass *subnodeCopy(const char *subnodeKey, VYClientClassList *list) override;
    bool isExpired() override;
    void internalCollectData(const char *requestId) override;
    const char *getPerfObjectName() override { return perfObjectName_.c_str(); }
    PERF_OBJECT_STATUS getPerfObjectStatus() override { return getObjectStatus(); }
    PERF_OBJECT_ERROR_CODE getPerfErrorCode() override { return getErrorCode(); }
    void reset() override;

private:
    std::string clientName_, dataType_, attributeGroup_, perfObjectName_, perfObjectNameTemplate_;
    bool socketGroup_ = false;
};

// The parser base of every socket-client group element; init names the element.
class BaseCustomXMLConfigParser : public XMLConfigParser {
public:
    ~BaseCustomXMLConfigParser() override;
    void init(const char *elementName);
    void startElement(const char *name, HashMap *attributes) override;
    void endElement(const char *name) override;

protected:
    std::unique_ptr<CustomQueryClass> current_;
    char *elementName_ = nullptr;
};

class CustomXMLConfigParser : public BaseCustomXMLConfigParser {
public:
    CustomXMLConfigParser() { init("custom"); }
};

#endif
