/*
 * The CIM provider: attribute groups whose rows are the instances of one CIM class in one
 * namespace of a CIM server, read over CIM-XML (HTTP or HTTPS).
 *
 * A "cimom" element makes one CIMQueryClass.  Without a filter the group is polled: each
 * collection sends one EnumerateInstances request and turns the instances of the answer
 * into rows.  With a filter the group is fed by indications: the agent subscribes it on the
 * CIM server (filter, handler, subscription instances with fixed names, so a second group's
 * set-up on one server replaces the first's) and a listener thread turns each exported
 * indication into an event of the group.
 *
 * Settings (per group; a subnode copy reads its subnode's): CIM_AUTH ("LOCAL": local
 * authentication to "localhost"; else HTTP Basic), CIM_USERID, CIM_PASSWORD, CIM_HOSTNAME,
 * CIM_PORT, CIM_SSL_PORT, CIM_SSL ("YES": HTTPS).  reset reads a new set and swaps it in;
 * each request takes the set in force when it starts.  VEV_DP_LOCK_CIM_ACCESS "YES" (read
 * once from the environment) serialises every CIM request of the process.
 *
 * Local authentication: a refused first request may name a challenge file; its content is
 * sent only when the file, opened without following links, is a regular file with one link,
 * owned by the agent's user, closed to group and others, changed no earlier than the refused
 * request, and at most 4 KiB of printable text without a double quote.  Any other file is an
 * error (code 1) and no further attempt.  Credentials, their Base64 form and the challenge
 * content never reach the trace.
 */
#ifndef AGENT_PROVIDERS_CIM_CIMQUERYCLASS_H
#define AGENT_PROVIDERS_CIM_CIMQUERYCLASS_H

#include "resultsmanager.h"
#include "xmlconfigparser.h"
#include "yht.h"
#include "ywn.h"

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

// The seven settings of one group, as texts.
struct CIMSettings {
    std::string cimAuth, cimUserId, cimPassword, cimHostName, cimPort, cimSslPort, cimSsl;
};

using CIMProperties = std::vector<std::pair<std::string, std::string>>;

class CIMQueryClass : public ResultsManager {
public:
    CIMQueryClass(const char *application, const char *attributeGroup, const char *ns, const char *className,
                  const char *filter);
    CIMQueryClass(const CIMQueryClass *source, const char *subnodeKey);
    ~CIMQueryClass() override;

    void printResults() override;
    VYClientClass *subnodeCopy(const char *subnodeKey, VYClientClassList *list) override;
    void internalCollectData(const char *requestId) override;
    const char *getPerfObjectName() override { return className_.c_str(); }
    PERF_OBJECT_STATUS getPerfObjectStatus() override { return getObjectStatus(); }
    PERF_OBJECT_ERROR_CODE getPerfErrorCode() override { return getErrorCode(); }
    void reset() override;
    List *getPropertyNames() override;

    const char *getClassName() const { return className_.c_str(); }
    const char *getFilter() const { return hasFilter_ ? filter_.c_str() : nullptr; }
    // A group fed by indications sends each one as an event.
    bool emitsEvents() const override { return hasFilter_ || isPureEventBased(); }
    const std::string &getNamespacePath() const { return namespacePath_; }
    const std::vector<std::string> &getNamespaceList() const { return namespaceList_; }
    // The namespace components joined by "%2F".
    std::string objectPath() const;
    // The settings in force (null for a subnode copy that is not configured).
    std::shared_ptr<const CIMSettings> settings() const;

    // One request to the CIM server; true when an answer body was read into response.
    bool makeRequest(const char *method, const std::string &objectPath, const std::string &body,
                     std::string &response);
    std::string enumerateInstancesDocument();
    void makeCreateInstanceRequest(const char *className, const CIMProperties &properties, std::string &output);
    void makeDeleteInstanceRequest(const char *className, const CIMProperties &keys, std::string &output);
    std::string subscriptionCreateDocument(const CIMSettings &settings);
    std::string subscriptionDeleteDocument(const CIMSettings &settings);
    static std::string exportResponseDocument();

    // The setting's configured value when set and not empty, else the environment's, else
    // the default.
    static std::string getConfigProperty(const char *name, const char *dflt);

    // Reads the local-authentication challenge file into content when it may be used (see
    // above); else false, with the reason traced.
    static bool readChallenge(const std::string &path, time_t refusedAt, std::string &content);

    // ---- indications
    void initListener();
    // A group with an indication filter listens for indications.
    void openToPeers() override {
        if (hasFilter_) initListener();
    }
    // Stops every listener of the process and joins its thread: at termination, before any
    // query class is taken out of the list (an indication walks the list of groups).
    static void stopListenersForShutdown();
    void initIndicationFilter();
    void cleanCIMListener();
    std::string listenerURL(const CIMSettings &settings);
    void indicationReceived(const std::string &document);
    // Whether an indication from the address is taken (loopback, or a configured CIM server
    // of the group or its subnodes).
    bool senderAllowed(const std::string &address);
    static YHT1_Status indication_service(YHT1_Request *request);

    // The next CIM-XML message id of the process (the first is 1).
    static int nextId() { return ++nextRequestId; }
    static std::atomic<int> nextRequestId;

private:
    static void initializeLock();
    void splitNamespace(const char *ns);
    void rememberServer(const CIMQueryClass *owner, const std::string &host);
    void forgetServer(const CIMQueryClass *owner);
    void run();
    void stopListener();

    std::string className_;
    std::vector<std::string> namespaceList_;
    std::string namespacePath_;
    std::string filter_;
    bool hasFilter_ = false;
    CIMQueryClass *master_ = nullptr; // the master of a subnode copy; this for a master

    mutable std::mutex settingsLock_; // a leaf lock: held only to read or swap the pointer
    std::shared_ptr<const CIMSettings> settings_;
    bool propertyNamesAdded_ = false;

    // The indication listener of a master with a filter.
    std::thread listenerThread_;
    YHT1_Endpoint *endpoint_ = nullptr;
    bool listenerStarted_ = false; // under the listeners' start mutex
    std::mutex serversLock_;
    std::map<const CIMQueryClass *, std::vector<std::string>> serverAddresses_;
    std::string listenScopeAuth_;

    static SVC1_Once initOnce;
    static bool lock;
    static SVC1_Lock cimLock;
};

// Base64 of RFC 4648 (padded, no line breaks) of the text up to its NUL, into output.
// Returns 1, or 0 for an empty input (output left empty).
int encodeBase64(const char *input, std::string &output);
// Appends the text XML-escaped: the five markup characters as entities, bytes 1-31 as "&#N;".
void sanitizeString(const char *input, std::string &output);

class CIMXMLConfigParser : public XMLConfigParser {
public:
    CIMXMLConfigParser();
    ~CIMXMLConfigParser() override;
    void startElement(const char *name, HashMap *attributes) override;
    void endElement(const char *name) override;

private:
    std::unique_ptr<CIMQueryClass> current_;
};

#endif
