/*
 * Represents an attribute group whose rows come from a client of the provider server, and builds
 * such groups from configuration elements. The parser creates a master group, which enters the
 * server's routing index as it is constructed; subnodeCopy later derives copies, which carry a
 * subnode key and stay out of that index. Collections, request filters and resets run partly in
 * ResultsManager and are then passed to the server. The server is fetched through getCPS at each
 * use, and since that returns null once shutdown has begun, the result is tested before it is
 * used.
 */
#include "customqueryclass.h"

#include "customproviderserver.h"
#include "metadata.h"
#include "metric.h"
#include "utilities.h"
#include "ywn.h"

#include <cstdlib>
#include <cstring>
#include <mutex>

CustomXMLConfigParser customXMLParser;

namespace {

// The returned buffer belongs to this function and is freed after copying. A null result becomes
// an empty string, because a std::string can't be built from null.
std::string substituted(const std::string &text, const char *type, const char *key) {
    char *value = Utilities::substituteEnvVars(text.c_str(), type, key, true);
    std::string out = value != nullptr ? value : "";
    free(value);
    return out;
}

} // namespace

CustomQueryClass::CustomQueryClass(const char *application, const char *group, const char *client,
                                   const char *dataFormat, const char *perfObjectTemplate)
    : ResultsManager(application, group, VY_CUSTOM), clientName_(client ? client : ""),
      dataType_(dataFormat ? dataFormat : ""), attributeGroup_(group ? group : ""),
      perfObjectNameTemplate_(perfObjectTemplate ? perfObjectTemplate : "") {
    TRC1_FUNCTION();
    TRC1(TRC1_DETAIL, "constructing CustomQueryClass: %s %s %s %s %s", application ? application : "",
         attributeGroup_.c_str(), clientName_.c_str(), dataType_.c_str(), perfObjectNameTemplate_.c_str());
    // A master resolves the template without a subnode type or key. The template itself is kept,
    // so that each copy can resolve it again with its own key.
    perfObjectName_ = substituted(perfObjectNameTemplate_, nullptr, nullptr);
    // A master sends nothing until start() enables it, and reports OBJECT_NOT_FOUND until its
    // status is changed.
    setSendingEnabled(false);
    setObjectStatus(PERF_OBJECT_INACTIVE);
    setErrorCode(OBJECT_NOT_FOUND);
    TRC1(TRC1_DETAIL, "Registering %s (%08lx) with CPS", attributeGroup_.c_str(),
         static_cast<unsigned long>(reinterpret_cast<uintptr_t>(this)));
    // Comes last, so the names and initial status are set before the server can route to this
    // group. The first group built also causes the server to be created, though not yet run.
    if (CustomProviderServer *server = CustomProviderServer::getCPS())
        server->setQueryClass(this);
    else
        TRC1(TRC1_ERROR, "CustomQueryClass::CustomQueryClass called while shutting down");
}

CustomQueryClass::CustomQueryClass(const CustomQueryClass *master, const char *subnodeKey)
    : ResultsManager(master, subnodeKey), clientName_(master->clientName_), dataType_(master->dataType_),
      attributeGroup_(master->attributeGroup_), perfObjectNameTemplate_(master->perfObjectNameTemplate_) {
    TRC1_FUNCTION();
    const AttributeGroupMeta *meta = getAttributeGroupMeta();
    perfObjectName_ = substituted(perfObjectNameTemplate_, meta ? meta->subnodeType() : nullptr, subnodeKey);
    setSendingEnabled(true);
    // Status and error code are taken from the master once, at the moment of copying.
    setObjectStatus(const_cast<CustomQueryClass *>(master)->getPerfObjectStatus());
    setErrorCode(const_cast<CustomQueryClass *>(master)->getPerfErrorCode());
}

CustomQueryClass::~CustomQueryClass() {
    TRC1_FUNCTION();
    // The server is stopped before any group goes (stopAgentThreads); a master still leaves
    // the routing index so that nothing finds it afterwards.
    if (!isSubnodeCopy() && !CustomProviderServer::isStopping())
        if (CustomProviderServer *server = CustomProviderServer::getCPS()) server->forgetQueryClass(this);
    clearResultSet();
}

void CustomQueryClass::setPerfObjectStatus(PERF_OBJECT_STATUS status) {
    TRC1_FUNCTION();
    TRC1(TRC1_DETAIL, "status for custom attr group %s set to %d.", attributeGroup_.c_str(), int(status));
    setObjectStatus(status);
}

void CustomQueryClass::setPerfErrorCode(PERF_OBJECT_ERROR_CODE code) {
    TRC1_FUNCTION();
    TRC1(TRC1_DETAIL, "perf error code for custom attr group %s set to %d.", attributeGroup_.c_str(), int(code));
    setErrorCode(code);
}

// Makes the group active at once, without waiting for a collection, replacing the inactive state
// set by the constructor. The flag also changes how collectData and isExpired behave.
void CustomQueryClass::setSocketGroup() {
    socketGroup_ = true;
    setObjectStatus(PERF_OBJECT_ACTIVE);
    setErrorCode(OBJECT_ACTIVE);
}

void CustomQueryClass::startCPS() {
    TRC1_FUNCTION();
    CustomProviderServer *server = CustomProviderServer::getCPS();
    if (server == nullptr) {
        TRC1(TRC1_ERROR, "PLT1_PUBLICAPI called while shutting down");
        return;
    }
    // Several groups may call this: the call_once behind runOnce lets one call run the server, and
    // calls made meanwhile wait for it to finish.
    server->runOnce();
}

// Enables sending only; the server itself is started by startCPS.
void CustomQueryClass::start() {
    TRC1_FUNCTION();
    setSendingEnabled(true);
    if (isPureEventBased()) setThreadPoolEligible(false);
}

void CustomQueryClass::collectData(const char *requestId) {
    TRC1_FUNCTION();
    // A socket group that is not purely event based gets no collection request through here, so
    // the rows it holds are left alone.
    if (socketGroup_ && !isPureEventBased()) return;
    ResultsManager::collectData(requestId);
}

void CustomQueryClass::internalCollectData(const char *requestId) {
    TRC1_FUNCTION();
    List *info = nullptr;
    VYClientClass *master = this;
    // Filters are looked up in the group that the metadata names, not in the copy. Without such a
    // group, the copy searches its own table.
    if (isSubnodeCopy() && getAttributeGroupMeta() && getAttributeGroupMeta()->query()) master = getAttributeGroupMeta()->query();
    master->lockOutstandingRequestHash();
    // With no table, a null id or no entry for the id, info stays null and the collection still
    // goes ahead, without a filter.
    if (HashMap *outstanding = master->getOutstandingRequests(); outstanding != nullptr && requestId != nullptr) {
        TRC1(TRC1_DETAIL, "outstandingRequestInfoHash is not null. Looking up %s", requestId);
        info = static_cast<List *>(outstanding->get(requestId));
        TRC1(TRC1_DETAIL, info ? "Filter info is not null" : "Filter info is NULL");
    }
    master->unlockOutstandingRequestHash();
    CustomProviderServer *server = CustomProviderServer::getCPS();
    if (server == nullptr) {
        TRC1(TRC1_ERROR, "CustomQueryClass::internalCollectData called while shutting down");
        return;
    }
    server->collectData(this, requestId, info);
}

// The socket test comes first, so such a group never expires even if it has filters. Otherwise one
// entry in the request info map is enough to force a new collection, since rows gathered for one
// filter may not answer another; with zero entries the base class decides.
bool CustomQueryClass::isExpired() {
    TRC1_FUNCTION();
    if (socketGroup_ && !isPureEventBased()) return false;
    const AttributeGroupMeta *meta = getAttributeGroupMeta();
    if (meta != nullptr && meta->getRequestInfoMap() != nullptr && meta->getRequestInfoMap()->getCount() > 0) {
        TRC1(TRC1_DETAIL, "not using cache for custom query with filter");
        return true;
    }
    return ResultsManager::isExpired();
}

void CustomQueryClass::setRequestInfo(const char *requestId, List *items) {
    TRC1_FUNCTION();
    ResultsManager::setRequestInfo(requestId, items);
    CustomProviderServer *server = CustomProviderServer::getCPS();
    if (server == nullptr) {
        TRC1(TRC1_ERROR, "CustomQueryClass::setRequestInfo called while shutting down");
        return;
    }
    // A null subnode key tells the server that the request concerns the master.
    server->setRequestInfo(attributeGroup_.c_str(), requestId, items, isSubnodeCopy() ? getSubnodeKey() : nullptr);
}

void CustomQueryClass::removeRequestInfo(const char *requestId) {
    TRC1_FUNCTION();
    ResultsManager::removeRequestInfo(requestId);
    CustomProviderServer *server = CustomProviderServer::getCPS();
    if (server == nullptr) {
        TRC1(TRC1_ERROR, "CustomQueryClass::removeRequestInfo called while shutting down");
        return;
    }
    server->removeRequestInfo(this, requestId, isSubnodeCopy() ? getSubnodeKey() : nullptr);
}

VYClientClass *CustomQueryClass::subnodeCopy(const char *subnodeKey, VYClientClassList *) {
    TRC1_FUNCTION();
    auto *copy = new CustomQueryClass(this, subnodeKey);
    // The copying constructor doesn't carry the socket flag over, so it is set here. This also
    // makes the copy active, whatever status it took from the master.
    if (socketGroup_) copy->setSocketGroup();
    copy->start();
    return copy;
}

void CustomQueryClass::printResults() {
    TRC1_FUNCTION();
    if (!TRC1_ON(TRC1_DETAIL)) return;
    TRC1(TRC1_DETAIL, "Instances and Values for Custom Provider class");
    printResultInstances();
}

// The client is addressed by name, so other groups naming the same client are affected too.
// Shutdown precedes restart, so that the old client is told to end before a new one is asked for.
void CustomQueryClass::reset() {
    TRC1_FUNCTION();
    ResultsManager::reset();
    if (CustomProviderServer *server = CustomProviderServer::getCPS()) {
        server->shutdownClient(clientName_.c_str());
        server->restartClientByName(clientName_.c_str());
    }
}

// ---- the group elements --------------------------------------------------------------------

BaseCustomXMLConfigParser::~BaseCustomXMLConfigParser() { free(elementName_); }

// May be called again: a half-built group and the previous name are released first. The name must
// not be null, as strdup reads it.
void BaseCustomXMLConfigParser::init(const char *elementName) {
    current_.reset();
    free(elementName_);
    elementName_ = strdup(elementName);
    registerXMLConfigParser(elementName_, this);
}

void BaseCustomXMLConfigParser::startElement(const char *name, HashMap *attributes) {
    TRC1_FUNCTION();
    if (strcmp(name, elementName_) == 0) {
        current_.reset();
        const char *application = attributeOf(attributes, "app");
        const char *group = attributeOf(attributes, "ag");
        const char *client = attributeOf(attributes, "client_name");
        const char *format = attributeOf(attributes, "data_format");
        // Names the first missing attribute in the order app, ag, client_name: an element lacking
        // both ag and client_name is reported as lacking ag. A missing data_format is accepted and
        // becomes empty text.
        const char *missing = application == nullptr ? "app"
                              : group == nullptr     ? "ag"
                              : client == nullptr    ? "client_name"
                                                     : nullptr;
        if (missing != nullptr) {
            TRC1(TRC1_ERROR, "The %s element of group %s lacks the attribute %s; the group is skipped", elementName_,
                 group ? group : "(none)", missing);
            // current_ stays empty, so the metric elements and the end tag that follow are
            // ignored.
            return;
        }
        // The group name doubles as the template for the performance object name. Construction
        // already registers the group with the server, before its metrics are read.
        current_ = std::make_unique<CustomQueryClass>(application, group, client, format ? format : "", group);
        const char *socket = attributeOf(attributes, "socket");
        // Only the exact text "true" counts; "TRUE" or "1" leaves an ordinary collected group.
        if (socket != nullptr && strcmp(socket, "true") == 0) current_->setSocketGroup();
    } else if (strcmp(name, "metric") == 0 && current_) {
        auto *metric = new Metric();
        XMLConfigParser::initializeMetric(metric, attributes);
        current_->addMetricObject(metric);
    }
}

void BaseCustomXMLConfigParser::endElement(const char *name) {
    TRC1_FUNCTION();
    // Ownership passes to the global list here, once the metrics have been added.
    if (strcmp(name, elementName_) == 0 && current_) addToGlobalQueryClassList(std::move(current_), elementName_, trc1_fn_);
}
