// The provider server's routing between the socket server and the socket-client groups:
// collections and their answers, pushed rows and events, a client's own data requests,
// request information, and take actions.
#include "customproviderserver.h"

#include "customqueryclass.h"
#include "metadata.h"
#include "metric.h"
#include "resultinstance.h"
#include "resultmetric.h"
#include "socketprovider_internal.h"
#include "startup.h"
#include "subnodemanager.h"
#include "utf8string.h"
#include "utilities.h"
#include "ywn.h"

#include <malloc.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

using socketprovider::textOr;

namespace {

// The request key of a client message: the text form of its address.
std::string requestKeyOf(const void *message) {
    // Two messages that exist at the same time have different addresses and so different keys. A
    // later message can get the same address, so a key means something only while its message
    // lives. The buffer holds a 64-bit address such as 0x7f12a4003c10 with room to spare.
    char buffer[32];
    snprintf(buffer, sizeof buffer, "%p", message);
    return buffer;
}

} // namespace

// ---- routing --------------------------------------------------------------------------------

void CustomProviderServer::setQueryClass(CustomQueryClass *query) {
    TRC1_FUNCTION();
    clientDefinition *definition = findClient(query->getClientName());
    if (definition == nullptr) {
        TRC1(TRC1_ERROR, "Client not found - <%s>", query->getClientName());
        return;
    }
    // The connection check, the take actions and the shutdown of a client all walk this list of
    // group names.
    definition->attributeGroups.emplace_back(query->getAttributeGroup());
    std::lock_guard<std::mutex> guard(queryClassLock_);
    // The table has one entry for each group name, so a later query class for the same group takes
    // the place of the earlier one.
    queryClassHash_[query->getAttributeGroup()] = query;
    TRC1(TRC1_DETAIL, "Putting attribute group %s (%08lx) in queryClassHash", query->getAttributeGroup(),
         static_cast<unsigned long>(reinterpret_cast<uintptr_t>(query)));
}

// The entry goes only if it still points to this query class. If another one has since registered
// under the same group name, its entry stays.
void CustomProviderServer::forgetQueryClass(CustomQueryClass *query) {
    std::lock_guard<std::mutex> guard(queryClassLock_);
    auto it = queryClassHash_.find(query->getAttributeGroup());
    if (it != queryClassHash_.end() && it->second == query) queryClassHash_.erase(it);
}

// Asks the client for a group's rows, waits for the answer and publishes it in the query class as
// rows, status and error code. Groups whose rows are pushed by the client are left alone here;
// setSocketData fills those.
void CustomProviderServer::collectData(CustomQueryClass *query, const char *requestKey, List *requestInfo) {
    TRC1_FUNCTION();
    const char *group = query->getAttributeGroup();
    if (query->isSocketGroup()) {
        TRC1(TRC1_DETAIL, "Skipping internal data collection for socket attribute group: %s", group);
        return;
    }
    if (!cpsSocket_) return;
    PERF_OBJECT_STATUS status = PERF_OBJECT_ACTIVE;
    PERF_OBJECT_ERROR_CODE code = OBJECT_ACTIVE;
    clientDefinition *definition = findClient(query->getClientName());
    // The init request goes out once for each client, not for each group, and again after
    // restartClientByName has cleared the flag. An unknown client gets no init request, but its
    // data is still asked for.
    if (definition != nullptr && !definition->collectionInitDone.load()) {
        bool done = false;
        cpsSocket_->collectDataInit(group, &done);
        definition->collectionInitDone.store(true);
    }
    bool disconnected = false;
    // The answer belongs to this method, which deletes it on both ways out. A subnode key is
    // passed only for a subnode's copy.
    CPCDataResponseXMLHandler *answer =
        cpsSocket_->collectData(group, &status, &code, requestKey, query->isSubnodeCopy() ? query->getSubnodeKey() : nullptr,
                                requestInfo, &disconnected);
    // The branch is chosen by the code as collectData left it. A GENERIC_ERROR set inside this
    // branch, for a missing or mismatched answer, is therefore published but does not restart the
    // client.
    if (code == OBJECT_ACTIVE) {
        if (answer == nullptr) {
            TRC1(TRC1_ERROR, "Unable to retrieve data for attribute group: %s", group);
            status = PERF_OBJECT_INACTIVE;
            code = GENERIC_ERROR;
        } else if (answer->getAttrGroupName() == nullptr || strcmp(answer->getAttrGroupName(), group) != 0) {
            TRC1(TRC1_ERROR, "Requested attribute group %s, but received response for attribute group %s. Ignoring data.",
                 group, textOr(answer->getAttrGroupName(), ""));
            status = PERF_OBJECT_INACTIVE;
            code = GENERIC_ERROR;
        } else if (answer->isError() && answer->getInstanceList()->getCount() == 0) {
            TRC1(TRC1_DETAIL, "Received an error with no instances");
            status = PERF_OBJECT_INACTIVE;
            code = processRC(query, answer->getErrorRC());
        } else if (answer->getInstanceList()->getCount() > 0) {
            // A client that delivers rows has recovered, so it gets its full number of restarts
            // back.
            if (definition != nullptr)
                definition->restartedCount.store(0);
            else
                TRC1(TRC1_ERROR, "No client definition found for client %s", query->getClientName());
            TRC1(TRC1_DETAIL, "Found %d instances", int(answer->getInstanceList()->getCount()));
            for (ListIterator it = answer->getInstanceList()->iterator(); it.hasNext();) {
                // A row that cannot be built is left out, and the other rows of the answer are
                // still added.
                ResultInstance *row = buildResultInstance(static_cast<instance *>(it.next()), query);
                if (row != nullptr) query->addCustomResultInstance(row);
            }
            if (answer->isError()) {
                TRC1(TRC1_DETAIL, "Received an error with some instances");
                status = PERF_OBJECT_ACTIVE;
                code = processRC(query, answer->getErrorRC());
            }
        } else {
            TRC1(TRC1_DETAIL, "No instances returned.");
            code = NO_INSTANCES_RETURNED;
        }
    } else if (code == GENERIC_ERROR && disconnected) {
        // The connection closed during the wait: the group shows the disconnect, and the
        // client's restart is the connection monitor's business.
        TRC1(TRC1_DETAIL, "Data collection ended with the client's connection");
    } else if (code == GENERIC_ERROR) {
        TRC1(TRC1_DETAIL, "Data collection resulted in a GENERIC_ERROR");
        printClientList();
        // The answer is freed and the status published before the restart, because
        // restartClientByName can pause for seconds and readers would see the old state until
        // then. The return keeps the code below from running a second time on the same result.
        delete answer;
        answer = nullptr;
        query->setPerfObjectStatus(status);
        query->setPerfErrorCode(code);
        restartClientByName(query->getClientName());
        return;
    }
    delete answer;
    query->setPerfObjectStatus(status);
    query->setPerfErrorCode(code);
}

// Turns a client's return code into the agent's error code. The client's own table of codes
// affects only the trace, its level and its message; the result depends on whether the text is one
// of the agent's codes.
PERF_OBJECT_ERROR_CODE CustomProviderServer::processRC(CustomQueryClass *query, const char *rc) {
    TRC1_FUNCTION();
    clientDefinition *definition = findClient(query->getClientName());
    if (definition == nullptr) {
        TRC1(TRC1_ERROR, "The custom client '%s' referenced by attribute group '%s' is not defined.",
             query->getClientName(), query->getAttributeGroup());
        return OBJECT_CURRENTLY_UNAVAILABLE;
    }
    const char *text = textOr(rc, "");
    auto it = definition->rcMap.find(text);
    if (it != definition->rcMap.end()) {
        // A code mapped to 0 is no error for the agent, so it is traced as detail only.
        if (it->second->getMappedReturnCode() == 0)
            TRC1(TRC1_DETAIL, "Received error code %s from client. Message: %s", text, it->second->getMessage());
        else
            TRC1(TRC1_ERROR, "Received error code %s from client. Message: %s", text, it->second->getMessage());
    } else {
        TRC1(TRC1_ERROR, "Received error code %s from client. Didn't find a message to go with it.", text);
    }
    // The text is converted only when the agent knows it as one of its codes. A null code becomes
    // the empty text, which fails the first test and ends as OBJECT_CURRENTLY_UNAVAILABLE, as does
    // a code that only the client knows.
    if (*text != '\0' && VYClientClass::isAgentPerfObjEnum(text)) return static_cast<PERF_OBJECT_ERROR_CODE>(atoi(text));
    return OBJECT_CURRENTLY_UNAVAILABLE;
}

// Builds a row by pairing the client's values with the group's metrics by position, so the client
// has to send them in the order of the metrics. The caller gets the new row, or null when there
// were too few values. Values beyond the last metric are not looked at.
ResultInstance *CustomProviderServer::buildResultInstance(instance *row, CustomQueryClass *query) {
    TRC1_FUNCTION();
    const int expected = query->getCustomMetricCount();
    auto *result = new ResultInstance("", expected);
    ListIterator values = row->values->iterator();
    // The group's data type decides how text values are read: "UTF-8" exactly as written here, or
    // else as ASCII.
    const bool utf8 = strcmp(query->getDataType(), "UTF-8") == 0;
    ListCursor cursor = query->getMetricCursor();
    for (cursor.setToFirst(); cursor.hasMoreElements(); cursor.setToNext()) {
        auto *metric = static_cast<Metric *>(cursor.getCurrentElement());
        if (!values.hasNext()) {
            TRC1(TRC1_ERROR,
                 "Received too few attributes from the client for attribute group '%s'.  Ran out trying to fill "
                 "attribute '%s'",
                 query->getAttributeGroup(), metric->getPortrexMetricName());
            break;
        }
        const char *value = textOr(static_cast<instanceValue *>(values.next())->text, "");
        const RAW_METRIC_TYPE type = metric->getRawMetricType();
        ResultMetric *cell;
        // These three types keep the value as text; every other type goes through
        // parseNumericString.
        if (type == STRING_DATA || type == VALUE_CHANGED || type == PREVIOUS_STRING_DATA) {
            auto text = std::make_unique<UTF8String>();
            if (utf8)
                text->initFromUTF8String(value);
            else
                text->initFromASCIIString(value);
            cell = new ResultMetric(metric, std::move(text));
        } else {
            cell = parseNumericString(metric, value);
        }
        result->addMetric(cell);
    }
    // A short row is dropped whole instead of being shown with gaps. With 3 metrics and 2 values
    // the loop stops after 2 cells, 2 differs from 3, and the row is deleted.
    if (int(result->getActualMetricCount()) != expected) {
        TRC1(TRC1_ERROR, "Expected %d attributes, but received %d attribute values.", expected,
             int(result->getActualMetricCount()));
        delete result;
        return nullptr;
    }
    return result;
}

// Finds the query class a message is meant for: the master for a plain group, or the subnode's
// copy when a subnode is named. Null means that there is nothing to deliver to, and the callers
// check for it.
CustomQueryClass *CustomProviderServer::lookupCustomQueryClass(const char *group, const char *subnode) {
    TRC1_FUNCTION();
    if (group == nullptr) {
        TRC1(TRC1_ERROR, "Error: the attribute group is NULL");
        return nullptr;
    }
    CustomQueryClass *master;
    {
        // The table's lock is let go before the subnode lock is asked for, so the two are not
        // nested here.
        std::lock_guard<std::mutex> guard(queryClassLock_);
        auto it = queryClassHash_.find(group);
        master = it == queryClassHash_.end() ? nullptr : it->second;
    }
    if (master == nullptr) return nullptr;
    AttributeGroupMeta *meta = master->getAttributeGroupMeta();
    if (subnode != nullptr && *subnode != '\0') {
        SubnodeManager *manager = SubnodeManager::existingSubnodeManager();
        if (manager == nullptr || meta == nullptr) return nullptr;
        // For a subnode's message setSocketData and setEventData already hold this lock, so the
        // same thread takes it a second time here. Their own hold is what keeps the copy in place
        // after the release below; a caller without it could see the copy removed.
        SubnodeManager::acquireLock();
        auto *copy = dynamic_cast<CustomQueryClass *>(manager->getSubnodeQueryClassByKey(subnode, meta));
        SubnodeManager::releaseLock();
        return copy;
    }
    // A group with a subnode type needs a subnode name. Without one the message is refused, so
    // rows of some unnamed subnode do not end up in the master.
    if (meta != nullptr && meta->subnodeType() != nullptr && *meta->subnodeType() != '\0') {
        TRC1(TRC1_ERROR, "The subnode name was not provided with the message for attribute group %s", group);
        return nullptr;
    }
    return master;
}

// Marks a group active once its client has registered it, the master first and then the copies of
// its subnodes. This undoes what clientDisconnected set on the master.
void CustomProviderServer::attributeGroupRegistered(const char *group) {
    TRC1_FUNCTION();
    if (stop.load()) {
        TRC1(TRC1_DETAIL, "Skipping attribute group %s registration completion due to shutdown in progress", group);
        return;
    }
    CustomQueryClass *master;
    {
        std::lock_guard<std::mutex> guard(queryClassLock_);
        auto it = queryClassHash_.find(textOr(group, ""));
        master = it == queryClassHash_.end() ? nullptr : it->second;
    }
    if (master == nullptr) {
        TRC1(TRC1_ERROR, "Query class for attribute group %s was not found", textOr(group, ""));
        return;
    }
    master->setPerfObjectStatus(PERF_OBJECT_ACTIVE);
    master->setPerfErrorCode(OBJECT_ACTIVE);
    AttributeGroupMeta *meta = master->getAttributeGroupMeta();
    SubnodeManager *manager = SubnodeManager::existingSubnodeManager();
    if (meta != nullptr && meta->subnodeType() != nullptr && manager != nullptr) {
        // The list of copies is walked under the subnode lock, so that it does not change during
        // the walk.
        SubnodeManager::acquireLock();
        if (List *copies = manager->getAllSubnodeQueryClasses(meta))
            for (ListIterator it = copies->iterator(); it.hasNext();) {
                auto *copy = dynamic_cast<CustomQueryClass *>(static_cast<VYClientClass *>(it.next()));
                // The cast gives null for an entry that is no CustomQueryClass, and such an entry
                // is skipped.
                if (copy == nullptr) continue;
                copy->setPerfObjectStatus(PERF_OBJECT_ACTIVE);
                copy->setPerfErrorCode(OBJECT_ACTIVE);
            }
        SubnodeManager::releaseLock();
    }
}

// The status and the code are set while the table is locked, so forgetQueryClass cannot take the
// entry out in between. A group without an entry, or a null name, changes nothing.
void CustomProviderServer::clientDisconnected(const char *group) {
    TRC1_FUNCTION();
    std::lock_guard<std::mutex> guard(queryClassLock_);
    auto it = queryClassHash_.find(textOr(group, ""));
    if (it == queryClassHash_.end()) return;
    it->second->setPerfObjectStatus(PERF_OBJECT_INACTIVE);
    it->second->setPerfErrorCode(GENERIC_ERROR);
}

// Serves a client that asks the agent for a group's data. It finds the query class, collects
// through it, builds the answer and sends it to the descriptor the request came from. The lookup
// goes through the agent's whole class list and not through queryClassHash_, so groups of other
// providers can be asked for as well.
void CustomProviderServer::startDataRequest(CPCDataResponseXMLHandler *request, int descriptor) {
    TRC1_FUNCTION();
    if (stop.load() || !cpsSocket_) return;
    const char *group = request->getAttrGroupName();
    const char *subnode = request->getSubnode();
    // An empty subnode name means the same as none, and below only null is tested.
    if (subnode != nullptr && *subnode == '\0') subnode = nullptr;
    ResultsManager *query = nullptr;
    bool marked = false;
    if (group == nullptr) {
        TRC1(TRC1_ERROR, "Error: attribute group is null. Request is invalid.");
    } else if (queryClassList != nullptr) {
        auto *master = dynamic_cast<ResultsManager *>(queryClassList->getClientClass(group));
        if (master != nullptr && subnode != nullptr) {
            SubnodeManager::acquireLock();
            SubnodeManager *manager = SubnodeManager::existingSubnodeManager();
            AttributeGroupMeta *meta = master->getAttributeGroupMeta();
            ResultsManager *copy = nullptr;
            if (manager != nullptr && meta != nullptr)
                copy = dynamic_cast<ResultsManager *>(manager->getSubnodeQueryClassByKey(subnode, meta));
            if (copy != nullptr) {
                // The subnode's own copy comes first. The master stands in only if the group has
                // no subnode type or the master is itself a copy; otherwise the subnode is
                // unknown, query stays null and the request is answered without data.
                query = copy;
            } else if (meta == nullptr || meta->subnodeType() == nullptr || master->isSubnodeCopy()) {
                query = master;
            } else {
                TRC1_ALWAYS("Prototype for subnode %s query class %s lookup failed, probably during subnode remove",
                            subnode, group);
            }
            // The copy stays until the answer is sent: the garbage collector leaves objects
            // in use alone.
            if (query != nullptr && query->isSubnodeCopy() && !query->genericAgentInUse()) {
                query->setGenericAgentInUse(true);
                // Remembers that this call set the flag. A flag that was already set belongs to
                // someone else and is not cleared at the end.
                marked = true;
            }
            SubnodeManager::releaseLock();
        } else if (master != nullptr) {
            query = master;
        } else if (subnode != nullptr) {
            TRC1(TRC1_ERROR, "Prototype for subnode %s query class %s lookup failed", subnode, group);
        }
    }
    if (query != nullptr) {
        // The message's address ties the request information to this one collection: it is stored
        // under the key before collecting and removed under the same key afterwards, while the
        // message still exists.
        const std::string key = requestKeyOf(request);
        List *info = request->getRequestInfoList();
        const bool withInfo = info->getCount() > 0;
        if (withInfo) query->setRequestInfo(key.c_str(), info);
        // A forced request collects in any case; otherwise the query class decides whether its
        // present rows will do.
        if (request->isForceDataCollection())
            query->collectData(key.c_str());
        else
            query->collectDataIfNeeded(key.c_str());
        if (withInfo) query->removeRequestInfo(key.c_str());
        // The answer is built under the results lock and written after it is let go: a client
        // that does not read holds up its own answer only, never the group's other readers.
        query->acquireResultsLock();
        std::string answer = cpsSocket_->composeDataResponse(group, subnode, query, request->getRequestID());
        query->releaseResultsLock();
        cpsSocket_->sendDataResponse(answer, group, descriptor);
        if (marked) {
            SubnodeManager::acquireLock();
            query->setGenericAgentInUse(false);
            SubnodeManager::releaseLock();
        }
        return;
    }
    if (subnode == nullptr) TRC1(TRC1_ERROR, "Query class lookup failed for attribute group %s", textOr(group, ""));
    // A request whose query class was not found still goes to sendData, with a null query class
    // but with its own request ID, so that the client can match the reply.
    cpsSocket_->sendData(group, subnode, nullptr, request->getRequestID(), descriptor);
}

// Sends the first instance of a message as one event; further instances are not looked at. If that
// row cannot be built, nothing is sent and the status and error code stay as they were.
void CustomProviderServer::deliverEvent(CustomQueryClass *query, CPCDataResponseXMLHandler *message, bool fromPureEvent) {
    TRC1_FUNCTION();
    auto *first = message->getInstanceList()->getCount() > 0 ? static_cast<instance *>(message->getInstanceList()->get(0)) : nullptr;
    ResultInstance *row = first != nullptr ? buildResultInstance(first, query) : nullptr;
    if (row == nullptr) {
        TRC1(TRC1_ERROR, "No data sent, result instance is null.");
        return;
    }
    query->sendEventData(row, true, STORAGE_COLLECTION);
    query->setPerfObjectStatus(PERF_OBJECT_ACTIVE);
    // A parse error shows in the error code only for messages that came through setSocketData,
    // which passes false. setEventData passes true, and the code is then OBJECT_ACTIVE either way.
    query->setPerfErrorCode(!fromPureEvent && message->hasParseError() ? XML_PARSE_ERROR : OBJECT_ACTIVE);
}

namespace {

// Rows and events for a subnode's copy: the subnode lock first, as the subnode manager takes
// them, so that the copy found stays while the message is delivered.
class SubnodeDeliveryLocks {
public:
    // With false the object does nothing, so a caller can declare it in every case and name the
    // condition once.
    explicit SubnodeDeliveryLocks(bool taken) : taken_(taken) {
        if (!taken_) return;
        SubnodeManager::acquireLock();
        CustomProviderServer::acquirePureEventLock();
    }
    ~SubnodeDeliveryLocks() {
        // Released in the reverse of the order in which they were taken.
        if (!taken_) return;
        CustomProviderServer::releasePureEventLock();
        SubnodeManager::releaseLock();
    }
    // A copy would release both locks a second time, so copying is ruled out.
    SubnodeDeliveryLocks(const SubnodeDeliveryLocks &) = delete;
    SubnodeDeliveryLocks &operator=(const SubnodeDeliveryLocks &) = delete;

private:
    const bool taken_;
};

} // namespace

namespace {
// The size of the former set of rows from which the heap is trimmed: 9999 rows do not cause it,
// 10000 do. Trimming after each small set would cost more than it gives back.
constexpr int kTrimAfterRows = 10000;
} // namespace

// Takes a message of pushed data to its query class. An error sets status and code, an event-based
// group gets an event, and for other groups the rows are added. In all three cases
// socketCollectData then runs for the group, so the outcome takes effect even when there are no
// rows.
void CustomProviderServer::setSocketData(CPCDataResponseXMLHandler *message) {
    TRC1_FUNCTION();
    if (stop.load()) return;
    const char *subnode = message->getSubnode();
    const bool locked = subnode != nullptr && *subnode != '\0';
    // Declared before the lookup and held until the method returns, so that a subnode's copy
    // cannot be removed while it is being filled. A message without a subnode takes neither lock.
    SubnodeDeliveryLocks locks(locked);
    const char *group = message->getAttrGroupName();
    CustomQueryClass *query = nullptr;
    if (group == nullptr) {
        TRC1(TRC1_ERROR, "Error: attribute group name is missing from received socket data.");
    } else if ((query = lookupCustomQueryClass(group, locked ? subnode : nullptr)) == nullptr) {
        TRC1(TRC1_ERROR, "Did not find a CustomQueryClass to send socket data to for attribute group: <%s>", group);
    } else {
        List *rows = message->getInstanceList();
        if (message->isError()) {
            const char *rc = textOr(message->getErrorRC(), "");
            // Code "0" leaves the group active although the message is marked as an error; any
            // other code, a missing one included, makes it inactive.
            query->setPerfObjectStatus(strcmp(rc, "0") == 0 ? PERF_OBJECT_ACTIVE : PERF_OBJECT_INACTIVE);
            query->setPerfErrorCode(processRC(query, rc));
        } else if (query->isPureEventBased() && rows->getCount() == 0) {
            TRC1(TRC1_ERROR, "Did not find any instance of socket data to send as an event.");
            if (message->hasParseError()) query->setPerfErrorCode(XML_PARSE_ERROR);
        } else if (query->isPureEventBased()) {
            deliverEvent(query, message, false);
        } else {
            int added = 0;
            for (ListIterator it = rows->iterator(); it.hasNext();) {
                ResultInstance *row = buildResultInstance(static_cast<instance *>(it.next()), query);
                if (row == nullptr) continue;
                query->addCustomResultInstance(row);
                // Counts only the rows that could be built. Of 3 rows with 1 too short, 2 are
                // added and the code is OBJECT_ACTIVE; if all 3 are too short, it is
                // NO_INSTANCES_RETURNED. A parse error comes before both.
                ++added;
            }
            query->setPerfObjectStatus(PERF_OBJECT_ACTIVE);
            query->setPerfErrorCode(message->hasParseError() ? XML_PARSE_ERROR
                                    : added == 0              ? NO_INSTANCES_RETURNED
                                                              : OBJECT_ACTIVE);
        }
        // Read before socketCollectData, since afterwards the count would no longer be that of the
        // former set.
        const int replaced = query->getResultInstanceCount();
        query->socketCollectData(requestKeyOf(message).c_str());
        // A large set of rows freed: the heap gives its free pages back to the system.
        if (replaced >= kTrimAfterRows) malloc_trim(0);
    }
}

// Takes a message sent as an event. Unlike setSocketData it accepts only event-based groups, and
// it does not call socketCollectData, so a group's stored rows are left as they are.
void CustomProviderServer::setEventData(CPCDataResponseXMLHandler *message) {
    TRC1_FUNCTION();
    if (stop.load()) return;
    const char *subnode = message->getSubnode();
    const bool locked = subnode != nullptr && *subnode != '\0';
    SubnodeDeliveryLocks locks(locked);
    const char *group = message->getAttrGroupName();
    // A null group name is left to the lookup, which traces it and returns null.
    CustomQueryClass *query = lookupCustomQueryClass(group, locked ? subnode : nullptr);
    if (query == nullptr) {
        TRC1(TRC1_ERROR, "Did not find a CustomQueryClass to send event data to for attribute group: <%s>",
             textOr(group, ""));
    } else if (message->isError()) {
        const char *rc = textOr(message->getErrorRC(), "");
        query->setPerfObjectStatus(strcmp(rc, "0") == 0 ? PERF_OBJECT_ACTIVE : PERF_OBJECT_INACTIVE);
        query->setPerfErrorCode(processRC(query, rc));
    } else if (message->getInstanceList()->getCount() > 0) {
        if (query->isPureEventBased())
            deliverEvent(query, message, true);
        else
            TRC1(TRC1_ERROR, "Received event for attribute group %s that is not event based.", textOr(group, ""));
    } else {
        TRC1(TRC1_ERROR, "Did not find any instance of event data to parse.");
    }
}

// Without a socket server there is nobody to tell, so the call does nothing; the same goes for
// removeRequestInfo.
void CustomProviderServer::setRequestInfo(const char *group, const char *requestId, List *items, const char *subnode) {
    if (cpsSocket_) cpsSocket_->sendStartReqInfo(group, requestId, items, subnode);
}

void CustomProviderServer::removeRequestInfo(CustomQueryClass *query, const char *requestId, const char *subnode) {
    if (cpsSocket_) cpsSocket_->sendStopReqInfo(query->getAttributeGroup(), requestId, subnode);
}

void CustomProviderServer::registerTaskPrefix(const char *prefix, const char *previous) {
    registerTaskHandlerPrefix(prefix, this, previous);
}

// Looks for a client whose task table has the action's name and runs the action there. The first
// match in the order of clientDefinitions_ wins. An action that no table names goes to the clients
// that registered a prefix.
int CustomProviderServer::handleTaskRequest(TaskRequestInfo info, List *instances, List *output) {
    TRC1_FUNCTION();
    TRC1(TRC1_DETAIL, "Received take action name '%s' with command '%s'", textOr(info.name, ""),
         textOr(info.command, ""));
    int result = -98;
    bool named = false;
    for (auto &entry : clientDefinitions_) {
        auto it = entry.second->taskMap.find(textOr(info.name, ""));
        if (it == entry.second->taskMap.end()) continue;
        // The value in the task table is the code to return when the action cannot be sent. With
        // "5" that is 5; an empty value is traced and leaves -2.
        int cannotSend = -2;
        if (it->second.empty())
            TRC1(TRC1_ERROR, "Can not find value for cannotSendRC");
        else
            cannotSend = atoi(it->second.c_str());
        TRC1(TRC1_DETAIL, "cannotSendRC: %s", it->second.c_str());
        result = executeTask(entry.first.c_str(), info, cannotSend, instances, output);
        named = true;
        break;
    }
    if (!named) result = executeRegisteredPrefixTask(info, instances, output);
    // Both ways above overwrite the initial -98, so -98 and -99 here are codes handed back from
    // the call and are only traced.
    if (result == -98)
        TRC1(TRC1_ERROR, "Did not find a socket provider associated with take action \"%s\"", textOr(info.name, ""));
    else if (result == -99)
        TRC1(TRC1_ERROR, "Did not find a client associated with take action \"%s\"", textOr(info.name, ""));
    return result;
}

// Offers the action to the client's groups in turn, as the socket server finds a client by group
// name.
int CustomProviderServer::executeTask(const char *client, TaskRequestInfo info, int cannotSendRC, List *instances,
                                      List *output) {
    TRC1_FUNCTION();
    if (!cpsSocket_) {
        TRC1(TRC1_ERROR, "cpsSocket is null");
        return cannotSendRC;
    }
    clientDefinition *definition = findClient(client);
    if (definition == nullptr) {
        TRC1(TRC1_ERROR, "Didn't find client name %s", textOr(client, ""));
        return cannotSendRC;
    }
    for (const std::string &group : definition->attributeGroups) {
        const int rc = cpsSocket_->executeTask(group.c_str(), info, cannotSendRC, instances, output);
        // -99 means that no client was found for this group, so the next one is tried. Any other
        // code is final, a failure included, and the action is not sent twice. If the first group
        // gives -99 and the second 0, the result is 0; if all give -99, it is cannotSendRC.
        if (rc != -99) {
            TRC1(TRC1_DETAIL, "Take action return code: %d", rc);
            return rc;
        }
    }
    TRC1(TRC1_ERROR, "no attribute groups are registered for client %s", client);
    return cannotSendRC;
}

int CustomProviderServer::executeRegisteredPrefixTask(TaskRequestInfo info, List *instances, List *output) {
    TRC1_FUNCTION();
    if (!cpsSocket_) {
        TRC1(TRC1_ERROR, "cpsSocket is null");
        return -1;
    }
    // The null group says that the action is tied to no group, so the socket server has to pick
    // the client from the action itself; -2 is the code for an action that cannot be sent. A -99
    // is passed on as it is.
    const int rc = cpsSocket_->executeTask(nullptr, info, -2, instances, output);
    TRC1(TRC1_DETAIL, "Take action return code: %d", rc);
    return rc;
}

void CustomProviderServer::shutdownClient(const char *name) {
    TRC1_FUNCTION();
    clientDefinition *definition = findClient(name);
    if (definition == nullptr) {
        TRC1(TRC1_ERROR, "Client named %s does not exist.", textOr(name, ""));
        return;
    }
    TRC1(TRC1_DETAIL, "Shutting down custom client %s.", name);
    if (!cpsSocket_) return;
    List groups;
    // The list borrows the text of the definition's strings, so the definition must keep its
    // groups unchanged during the call and nobody may free the entries. The cast is there only
    // because List takes pointers that are not const.
    for (const std::string &group : definition->attributeGroups) groups.add(const_cast<char *>(group.c_str()));
    cpsSocket_->shutdownClientFully(&groups);
    // Takes the borrowed pointers out before the list is destroyed; the strings stay with the
    // definition.
    groups.clear();
}

// Whoever needs the subnode lock too takes that one first, as SubnodeDeliveryLocks does; the
// opposite order in another thread could leave both waiting for each other.
void CustomProviderServer::acquirePureEventLock() {
    TRC1_FUNCTION();
    TRC1(TRC1_DETAIL, "Acquiring the Pure Event lock");
    PureEventLock::acquire();
}

void CustomProviderServer::releasePureEventLock() {
    TRC1_FUNCTION();
    TRC1(TRC1_DETAIL, "Releasing the Pure Event lock");
    PureEventLock::release();
}
