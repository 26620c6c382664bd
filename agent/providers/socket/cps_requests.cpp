// The requests the socket server sends to clients and the answers it waits for: collections,
// take actions, answers to a client's own data requests, and request-information notices.
#include "cps_socket.h"

#include "socketprovider_internal.h"
#include "utf8string.h"
#include "ywn.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <initializer_list>

using socketprovider::startsWith;
using socketprovider::traceText;

// ---- collections

int CPS_Socket::getRequestID() {
    // Ids run from 0 to 268435455 and then start over: the call after 268435455 steps to
    // 268435456, which is over the limit, and returns 0. The lock covers the step, the wrap and
    // the read, so two collections that start together get different ids.
    std::lock_guard<std::mutex> g(idLock_);
    ++lastRequestId_;
    if (lastRequestId_ > 268435455) lastRequestId_ = 0;
    return lastRequestId_;
}

// Holds a collection back for up to collectionDelay_ seconds while its group has no connected
// client. The caller's flag is set however the wait ends, time-out included, so a later call with
// the same flag finds it true and does not wait again. With a delay of 0, or a group already
// connected, it is set at once.
void CPS_Socket::collectDataInit(const char *group, bool *done) {
    TRC1_FUNCTION();
    if (collectionDelay_ > 0 && !isAttrGroupConnected(group)) {
        const auto deadline = Clock::now() + std::chrono::seconds(collectionDelay_);
        std::unique_lock<std::mutex> g(registrationWaitMutex_);
        while (!*done) {
            // The deadline is a fixed point in time, so wake-ups meant for other groups do not
            // lengthen the wait. A time-out still looks at the group once more before it is
            // reported, as the registration may have come at the last moment.
            if (registrationWaitCondition_.wait_until(g, deadline) == std::cv_status::timeout) {
                if (isAttrGroupConnected(group)) break;
                TRC1(TRC1_ERROR, "Timed out while waiting for attribute group '%s' to be registered.", group);
                break;
            }
            if (isAttrGroupConnected(group)) break;
        }
    }
    *done = true;
}

namespace {

// The attribute text of one request-information item: name, value (escaped), op and
// logOp when present.
void appendRequestInfo(std::string &out, const List *items, bool xml11) {
    // A missing list adds nothing, so callers can pass requestInfo through without testing it.
    if (items == nullptr) return;
    for (int i = 0; i < items->getCount(); ++i) {
        const auto *item = static_cast<const RequestInfoItem *>(items->get(i));
        out += "<requestInfo name=\"";
        cpc::appendEscaped(out, item->name, xml11);
        out += "\" value=\"";
        cpc::appendEscaped(out, item->value, xml11);
        out += '"';
        if (item->oper != nullptr) {
            out += " op=\"";
            cpc::appendEscaped(out, item->oper, xml11);
            out += '"';
        }
        if (item->connective != nullptr) {
            out += " logOp=\"";
            cpc::appendEscaped(out, item->connective, xml11);
            out += '"';
        }
        out += "/>";
    }
}

// Looks through the items before anything is written, because the XML 1.1 declaration has to stand
// in front of the first element and cannot be added halfway through.
bool itemsNeedXml11(const List *items) {
    if (items == nullptr) return false;
    for (int i = 0; i < items->getCount(); ++i) {
        const auto *item = static_cast<const RequestInfoItem *>(items->get(i));
        // An absent oper or connective reaches escapeNeeds as a null pointer, so that function has
        // to go on accepting null.
        for (const char *text : {item->name, item->value, item->oper, item->connective})
            if (cpc::escapeNeeds(text).xml11Only) return true;
    }
    return false;
}

// A message built by a function of xml11; built again in XML 1.1 form, after the
// declaration, when some text needs it.
template <typename Build> std::string composeMessage(bool needs11, Build build) {
    // The build function runs once, with the form already decided by the caller. It must append to
    // the string and not assign to it, or the declaration placed there first would be lost.
    std::string message;
    if (needs11) message = cpc::XML11_DECLARATION;
    build(message, needs11);
    return message;
}

// Callers pass null for attributes they leave out, such as a missing subnode. One text that needs
// XML 1.1 decides for the whole message.
bool anyNeedsXml11(std::initializer_list<const char *> texts) {
    for (const char *text : texts)
        if (cpc::escapeNeeds(text).xml11Only) return true;
    return false;
}

} // namespace

// Sends one data request and blocks until its answer, the loss of the connection or the time-out.
// It leaves an empty slot under the request id in pendingAnswers_, which fileDataResponse fills
// from the receiving side. The returned record belongs to the caller. On null, status and code say
// why: OBJECT_NOT_FOUND for no connected group, GENERIC_ERROR for a failed write or closed
// connection, TIMEOUT for no answer. On success both are left as they were.
CPCDataResponseXMLHandler *CPS_Socket::collectData(const char *group, PERF_OBJECT_STATUS *status,
                                                   PERF_OBJECT_ERROR_CODE *code, const char *requestStartedId,
                                                   const char *subnode, List *requestInfo, bool *disconnected) {
    TRC1_FUNCTION();
    if (disconnected != nullptr) *disconnected = false;
    // This shared pointer keeps the connection's entry alive through the wait, even when
    // closeClient takes it out of clients_ meanwhile.
    ClientPtr client;
    GroupRegistration *reg = lookupRegistration(group, &client);
    // A registration outlives its connection: closeClient resets its client and leaves the entry
    // in place. A group whose client has gone is therefore reported like one that was not
    // registered.
    if (reg == nullptr || client == nullptr) {
        *status = PERF_OBJECT_INACTIVE;
        *code = OBJECT_NOT_FOUND;
        TRC1(TRC1_ERROR, "Requested attribute group '%s' does not exist", group ? group : "");
        return nullptr;
    }
    const int id = getRequestID();
    const std::string idText = std::to_string(id);
    const char *started = requestStartedId != nullptr ? requestStartedId : "";
    const bool needs11 = anyNeedsXml11({started, subnode, group}) || itemsNeedXml11(requestInfo);
    const std::string message = composeMessage(needs11, [&](std::string &m, bool xml11) {
        m += "<dataRequest id=\"" + idText + "\" ";
        // The attribute's name depends on the kind of request: reqStartedID with filter items,
        // requestStartedID without. Both spellings are part of what clients parse.
        m += requestInfo != nullptr ? "reqStartedID=\"" : "requestStartedID=\"";
        cpc::appendEscaped(m, started, xml11);
        m += '"';
        if (subnode != nullptr) {
            m += requestInfo != nullptr ? " subnode=\"" : " subnode=\"";
            cpc::appendEscaped(m, subnode, xml11);
            m += '"';
        }
        m += requestInfo != nullptr ? " ><attrGroup name=\"" : "><attrGroup name=\"";
        cpc::appendEscaped(m, group, xml11);
        m += "\"/>";
        appendRequestInfo(m, requestInfo, xml11);
        m += "</dataRequest>\n";
    });
    if (requestInfo != nullptr) TRC1(TRC1_DETAIL, "Request with filter info : %s", message.c_str());
    {
        // The empty slot must be there before the write, since the client can answer before
        // writeMessage returns, and fileDataResponse drops an answer that finds no slot.
        std::lock_guard<std::mutex> g(answersLock_);
        pendingAnswers_[id] = nullptr;
    }
    // A client that is not threaded sees one request of the agent at a time: its collection
    // holds the connection's send mutex over the write and the wait.  A threaded one's waits
    // for such an exchange of its connection to end and lets go before its write.  The mutex
    // is the connection's: a client that stops reading or answering holds up only its own
    // collections.
    std::unique_lock<std::mutex> send(client->sendMutex);
    if (reg->threaded) send.unlock();
    TRC1(TRC1_DUMP, "Sending following request to client socket %d: %s", client->fd(), message.c_str());
    if (!writeMessage(client, message, writeDeadline())) {
        *status = PERF_OBJECT_INACTIVE;
        *code = GENERIC_ERROR;
        TRC1(TRC1_ERROR, "Error writing to client socket when requesting attribute group '%s' on socket '%d'", group,
             client->fd());
        markNotConnected(client);
        if (send.owns_lock()) send.unlock();
        // The slot goes with the failed request. Left behind, it would stay in the map with no
        // collection to take what is filed there.
        std::lock_guard<std::mutex> g(answersLock_);
        pendingAnswers_.erase(id);
        return nullptr;
    }
    // The time for the answer starts after the write, so a slow write does not shorten it. With
    // the default of 60 seconds, a request that took 5 seconds to send can hold its caller for
    // about 65.
    const auto start = Clock::now();
    const auto deadline = start + std::chrono::seconds(collectionTimeout_);

    CPCDataResponseXMLHandler *result = nullptr;
    {
        // fileDataResponse fills the slot under this same mutex, so an answer cannot slip in
        // between the look at the slot and the start of the wait. The order is the registration's
        // mutex first and answersLock_ inside it, there as here; reversing one of them could
        // deadlock.
        std::unique_lock<std::mutex> wait(*reg->mutex);
        for (;;) {
            bool answered = false;
            {
                std::lock_guard<std::mutex> g(answersLock_);
                auto found = pendingAnswers_.find(id);
                // The answer is looked for before the closed connection and the deadline, so one
                // that arrived just before either is still returned. Taking it out of the map
                // hands its ownership to this thread.
                if (found != pendingAnswers_.end() && found->second != nullptr) {
                    result = found->second;
                    pendingAnswers_.erase(found);
                    answered = true;
                }
            }
            if (answered) {
                TRC1(TRC1_DETAIL, "Data collection got response from attribute group '%s' for request '%s'", group,
                     idText.c_str());
                break;
            }
            if (client->fd() == -1) {
                // The connection closed (the listener sets it under this mutex's wake-up):
                // no answer can come any more.
                TRC1(TRC1_ERROR, "The connection of attribute group '%s' closed while request id '%s' waited for its answer",
                     group, idText.c_str());
                std::lock_guard<std::mutex> g(answersLock_);
                pendingAnswers_.erase(id);
                *status = PERF_OBJECT_INACTIVE;
                *code = GENERIC_ERROR;
                // Set for a connection that closed during the wait, so the caller can tell this
                // from the failed write, which gives the same status and code.
                if (disconnected != nullptr) *disconnected = true;
                break;
            }
            if (Clock::now() >= deadline) {
                TRC1(TRC1_ERROR, "Data collection timed out waiting for response from attribute group '%s' for request id '%s'.",
                     group, idText.c_str());
                // The registration's mutex is still held, so no answer can be filed between the
                // look above and this removal. A later one finds no slot, and fileDataResponse
                // deletes it.
                std::lock_guard<std::mutex> g(answersLock_);
                pendingAnswers_.erase(id);
                *status = PERF_OBJECT_INACTIVE;
                *code = TIMEOUT;
                break;
            }
            // A timed-out wait does not end the loop itself. The next pass looks for the answer
            // once more and then leaves through the deadline test. Wake-ups for other requests on
            // the same condition simply lead to another wait.
            if (reg->condition->wait_until(wait, deadline) == std::cv_status::timeout)
                TRC1(TRC1_DETAIL, "Data collection wait condition wait failed with return code %d", ETIMEDOUT);
        }
    }
    if (send.owns_lock()) send.unlock();
    return result;
}

// Hands a received record to the collection that waits for its id. The function owns the record
// from the start: unless a slot takes it, it is deleted on return, so the caller must not use it
// afterwards.
void CPS_Socket::fileDataResponse(CPCDataResponseXMLHandler *record) {
    TRC1_FUNCTION();
    std::unique_ptr<CPCDataResponseXMLHandler> owned(record);
    const char *group = record->getAttrGroupName();
    // The group name selects the mutex and condition the collection sleeps on, while the response
    // id selects the slot.
    GroupRegistration *reg = lookupRegistration(group, nullptr);
    if (reg == nullptr) {
        TRC1(TRC1_ERROR, "Requested attribute group '%s' does not exist", group ? group : "");
        return;
    }
    const int id = record->getResponseID();
    std::lock_guard<std::mutex> wait(*reg->mutex);
    {
        std::lock_guard<std::mutex> g(answersLock_);
        auto found = pendingAnswers_.find(id);
        // An empty slot means that a collection still waits. No slot means it has given up, and a
        // filled one means a second answer to the same id; in both cases the record is dropped.
        if (found != pendingAnswers_.end() && found->second == nullptr) {
            found->second = owned.release();
            TRC1(TRC1_DETAIL, "Received response with id %d, put in hash map, waking waiting threads", id);
        } else {
            TRC1(TRC1_ERROR, "Received response we are no longer waiting for with id %d from attribute group %s", id, group);
        }
    }
    // Several collections can sleep on one condition with different ids, so all are woken and each
    // checks its own slot. Waking a single one could pick the wrong thread.
    reg->condition->notify_all();
}

// ---- take actions

int CPS_Socket::executeTask(const char *group, TaskRequestInfo info, int cannotSendRC, List *instances, List *output) {
    // Runs a take action on the client that serves the group or, without a group, on one whose
    // prefix fits the task name. It claims the connection's exchange, writes the request and
    // sleeps until fileTaskResponse records the answer. The result is the client's own return
    // code, -99 for an unknown group, -98 for no fitting prefix, cannotSendRC for a failed write,
    // or -2 when time runs out.
    TRC1_FUNCTION();
    const char *command = info.command != nullptr ? info.command : "";
    // One deadline covers the wait for the slot, the write and the answer. With a timeout of 30, a
    // call that waits 10 seconds for its slot has 20 left for the rest. A negative timeout counts
    // as 0.
    const auto deadline = Clock::now() + std::chrono::seconds(std::max(info.timeout, 0));
    if (group != nullptr)
        TRC1(TRC1_DETAIL, "Executing task <%s> on attribute group '%s' with timeout %d", command, group, info.timeout);
    else
        TRC1(TRC1_DETAIL, "Executing task <%s> on socket client with timeout %d", command, info.timeout);

    ClientPtr client;
    if (group != nullptr) {
        if (lookupRegistration(group, &client) == nullptr || client == nullptr) {
            TRC1(TRC1_ERROR, "Requested attribute group '%s' does not exist", group);
            return -99;
        }
    } else {
        const char *taskName = info.name != nullptr ? info.name : "";
        std::lock_guard<std::mutex> g(clientsMutex_);
        // The first fit in order of connection wins, not the longest prefix. If one client
        // registered AB and a later one ABC, the task ABCD goes to the first.
        for (const ClientPtr &candidate : clients_) {
            if (candidate->taskPrefix != nullptr && startsWith(taskName, candidate->taskPrefix)) {
                client = candidate;
                break;
            }
        }
        if (client == nullptr) {
            TRC1(TRC1_ERROR, "No prefix registered for the task %s.", taskName);
            return -98;
        }
    }
    const bool hasSubnode = info.subnodeKey != nullptr;
    if (info.user != nullptr) TRC1(TRC1_DETAIL, "user info set to %s", info.user);
    // The subnode type is written only together with a subnode key, so without a key it has no say
    // in the XML version.
    const bool needs11 = anyNeedsXml11({command, info.user, hasSubnode ? info.subnodeKey : nullptr,
                                        hasSubnode ? info.subnodeType : nullptr});
    const std::string message = composeMessage(needs11, [&](std::string &m, bool xml11) {
        m += "<taskRequest id=\"" + std::to_string(info.taskId) + "\"";
        if (hasSubnode) {
            m += " subnode=\"";
            cpc::appendEscaped(m, info.subnodeKey, xml11);
            m += "\" subnodeType=\"";
            cpc::appendEscaped(m, info.subnodeType != nullptr ? info.subnodeType : "", xml11);
            m += '"';
        }
        m += "><task command=\"";
        cpc::appendEscaped(m, command, xml11);
        m += "\" ";
        if (info.user != nullptr) {
            m += "user=\"";
            cpc::appendEscaped(m, info.user, xml11);
            m += '"';
        }
        m += hasSubnode ? "/></taskRequest>\n" : " /></taskRequest>\n";
    });

    // One exchange at a time toward a connection: a second take action for the same client
    // waits for its slot within its deadline.  The slot is the connection's own, so a client
    // that never answers holds up only its own take actions.
    TaskExchange &exchange = client->task;
    std::unique_lock<std::mutex> task(taskMutex_);
    // Running out of time here returns before the exchange is touched, so the action under way on
    // this connection keeps its state and nothing has been sent.
    if (!taskCondition_.wait_until(task, deadline, [&] { return !exchange.busy; })) {
        TRC1(TRC1_ERROR, "Error: condition wait failed with return code %d", ETIMEDOUT);
        return -2;
    }
    // The exchange is filled in before the write because the answer may arrive while writeMessage
    // is still running. The two lists remain the caller's; the exchange borrows them until it is
    // cleared below.
    exchange.busy = true;
    exchange.answered = false;
    exchange.rc = -2;
    exchange.awaitedId = info.taskId;
    exchange.instances = instances;
    exchange.output = output;
    // The mutex is shared by the exchanges of all connections. Holding it over the write would let
    // one slow client block the others' actions and the filing of answers.
    task.unlock();

    TRC1(TRC1_DUMP, "Sending following request to client socket %d: %s", client->fd(), message.c_str());
    // The earlier of the two limits applies: with 5 seconds left for the action and a write limit
    // 30 seconds away, the write gets 5.
    const bool written = writeMessage(client, message, std::min(deadline, writeDeadline()));
    task.lock();
    int result;
    if (!written) {
        TRC1(TRC1_ERROR, "Error writing to client socket when requesting attribute group '%s' on socket '%d'",
             group ? group : "", client->fd());
        result = cannotSendRC;
    } else if (!taskCondition_.wait_until(task, deadline, [&] { return exchange.answered; })) {
        TRC1(TRC1_ERROR, "Error: condition wait failed with return code %d", ETIMEDOUT);
        result = -2;
    } else {
        result = exchange.rc;
        TRC1(TRC1_DETAIL, "Task returned %d", result);
    }
    // Cleared under the mutex before the caller gets its lists back: a late answer then finds no
    // awaited id and cannot write into lists that may be gone. Dropping busy frees the slot, and
    // notify_all is needed because actions for different connections share the condition.
    exchange.awaitedId = -1;
    exchange.instances = nullptr;
    exchange.output = nullptr;
    exchange.busy = false;
    taskCondition_.notify_all();
    return result;
}

// Matches an answer to the action waiting on the same connection. The mutex is held while the
// lists are filled, so executeTask cannot time out and return them to its caller halfway through.
void CPS_Socket::fileTaskResponse(const ClientPtr &client, CPCDataResponseXMLHandler &record) {
    TRC1_FUNCTION();
    std::lock_guard<std::mutex> task(taskMutex_);
    TaskExchange &exchange = client->task;
    const int id = record.getResponseID();
    // Refuses an answer when no action waits, when the id belongs to an earlier action, or when
    // this action has been answered already.
    if (exchange.awaitedId == -1 || id != exchange.awaitedId || exchange.answered) {
        TRC1(TRC1_DETAIL, "Received task response '%d' that we are not waiting for", id);
        return;
    }
    exchange.rc = record.getTaskRC();
    List *outputs = record.getTaskOutput();
    List *names = record.getTaskInstances();
    for (int i = 0; i < outputs->getCount(); ++i) {
        // The lists receive their own copies made with strdup, so the entries do not depend on the
        // record and have to be released with free.
        if (exchange.output != nullptr) exchange.output->add(strdup(static_cast<const char *>(outputs->get(i))));
        // The outputs set the number of entries, which keeps both lists in step. Three outputs
        // with two names give the third the name No Value; names beyond the outputs are ignored.
        if (exchange.instances != nullptr)
            exchange.instances->add(strdup(i < names->getCount() ? static_cast<const char *>(names->get(i)) : "No Value"));
    }
    // Set after the return code and lists are complete, since this flag is what lets executeTask
    // go on.
    exchange.answered = true;
    taskCondition_.notify_all();
}

void CPS_Socket::sendData(const char *group, const char *subnode, ResultsManager *rows, int requestId, int descriptor) {
    // The rows are read while the text is composed, and what is passed on is a plain string with
    // no pointers into them.
    sendDataResponse(composeDataResponse(group, subnode, rows, requestId), group, descriptor);
}

// Builds the answer in two passes: the values are first copied into a table, then written, because
// the XML version depends on all of them and must be known before the first element. Null rows
// give an answer without any in elements and with OBJECT_NOT_FOUND as its error.
std::string CPS_Socket::composeDataResponse(const char *group, const char *subnode, ResultsManager *rows,
                                            int requestId) const {
    TRC1_FUNCTION();
    const char *name = group != nullptr ? group : "";
    const int code = rows == nullptr ? OBJECT_NOT_FOUND : static_cast<int>(rows->getPerfErrorCode());

    // The values of every row, read once; each as its UTF-8 text or empty.
    std::vector<std::vector<std::string>> table;
    if (rows != nullptr) {
        const bool withName = rows->getObjectType() == 1 && rows->doResultsReturnInstName();
        ListCursor cursor = rows->getResultInstanceListCursor();
        for (cursor.setToFirst(); cursor.hasMoreElements(); cursor.setToNext()) {
            auto *row = static_cast<ResultInstance *>(cursor.getCurrentElement());
            if (!row->passesFilter()) continue;
            std::vector<std::string> values;
            // The instance name, when wanted, is the first value of the row, before the metrics.
            if (withName) values.push_back(row->getInstanceName() ? row->getInstanceName() : "");
            ListIterator metrics = rows->getOrderedMetricListIterator();
            while (metrics.hasNext()) {
                auto *metric = static_cast<Metric *>(metrics.next());
                ResultMetric *cell = row->getMetric(metric->getPortrexMetricName());
                std::string text;
                if (cell != nullptr) {
                    UTF8String *utf8 = cell->toUTF8String();
                    if (utf8 != nullptr && utf8->getUTF8Value() != nullptr) text = utf8->getUTF8Value();
                    // toUTF8String gives back a separate object to delete unless the cell is
                    // itself a UTF-8 string. The text has been copied out by this point, so
                    // deleting the object is harmless to the table.
                    if (utf8 != nullptr && !cell->isUTF8String()) delete utf8;
                }
                // A metric without a cell still adds an empty value. Values carry no names in the
                // message, so leaving one out would shift the rest of the row.
                values.push_back(std::move(text));
            }
            table.push_back(std::move(values));
        }
    }
    bool controlReference = false;
    bool needs11 = anyNeedsXml11({name, subnode});
    for (const auto &values : table)
        for (const std::string &text : values) {
            const cpc::EscapeNeeds needs = cpc::escapeNeeds(text.c_str());
            controlReference = controlReference || needs.controlReference;
        }
    // A tab declares XML 1.1 in a data response as any other control reference does.
    needs11 = needs11 || controlReference;
    std::string message = composeMessage(needs11, [&](std::string &m, bool xml11) {
        m.reserve(m.size() + 2048);
        m += "<dataResponse id=\"" + std::to_string(requestId) + "\"";
        if (subnode != nullptr) {
            m += " subnode=\"";
            cpc::appendEscaped(m, subnode, xml11);
            m += '"';
        }
        m += "><attrGroup name=\"";
        cpc::appendEscaped(m, name, xml11);
        m += "\"/>";
        for (const auto &values : table) {
            m += "<in>";
            for (const std::string &text : values) {
                m += "<a v=\"";
                cpc::appendEscaped(m, text.c_str(), xml11);
                m += "\"/>";
            }
            m += "</in>";
        }
        // The error follows the rows and does not replace them, so a non-zero code can accompany
        // data. A code of 0 writes no error element.
        if (code != 0) m += "<error rc=\"" + std::to_string(code) + "\"/>";
        m += "</dataResponse>\n";
    });
    return message;
}

// ---- request information

void CPS_Socket::sendStartReqInfo(const char *group, const char *requestStartedId, const List *requestInfo,
                                  const char *subnode) {
    TRC1_FUNCTION();
    // Without a list there is nothing to announce. A list that exists but is empty still sends the
    // notice, with no items inside.
    if (requestInfo == nullptr) return;
    ClientPtr client;
    if (lookupRegistration(group, &client) == nullptr || client == nullptr) {
        TRC1(TRC1_ERROR, "Requested attribute group '%s' does not exist", group ? group : "");
        return;
    }
    const char *started = requestStartedId != nullptr ? requestStartedId : "";
    const bool needs11 = anyNeedsXml11({group, started, subnode}) || itemsNeedXml11(requestInfo);
    const std::string message = composeMessage(needs11, [&](std::string &m, bool xml11) {
        m += "<startRequestInfo ag=\"";
        cpc::appendEscaped(m, group, xml11);
        m += "\" requestStartedID=\"";
        cpc::appendEscaped(m, started, xml11);
        m += '"';
        if (subnode != nullptr) {
            m += " subnode=\"";
            cpc::appendEscaped(m, subnode, xml11);
            m += '"';
        }
        m += '>';
        appendRequestInfo(m, requestInfo, xml11);
        m += "</startRequestInfo>\n";
    });
    // The last argument is true here, where sendStopReqInfo passes false so that its caller does
    // not wait for the write.
    sendNotice(client, message, group, true);
}

void CPS_Socket::sendStopReqInfo(const char *group, const char *requestStartedId, const char *subnode) {
    TRC1_FUNCTION();
    ClientPtr client;
    if (lookupRegistration(group, &client) == nullptr || client == nullptr) {
        TRC1(TRC1_ERROR, "Requested attribute group '%s' does not exist", group ? group : "");
        return;
    }
    const char *started = requestStartedId != nullptr ? requestStartedId : "";
    // Asked once, before the message is built. Only a result of exactly 1 counts as shutting down;
    // with no query function set, the notice says false.
    const bool shuttingDown = shutdownQuery_ != nullptr && shutdownQuery_() == 1;
    const bool needs11 = anyNeedsXml11({group, started, subnode});
    const std::string message = composeMessage(needs11, [&](std::string &m, bool xml11) {
        m += "<stopRequestInfo ag=\"";
        cpc::appendEscaped(m, group, xml11);
        m += "\" requestStartedID=\"";
        cpc::appendEscaped(m, started, xml11);
        // Both texts begin with the quote that closes requestStartedID, so a change to either must
        // keep it.
        m += shuttingDown ? "\" shuttingDown=\"true\"" : "\" shuttingDown=\"false\"";
        if (subnode != nullptr) {
            m += " subnode=\"";
            cpc::appendEscaped(m, subnode, xml11);
            m += '"';
        }
        m += "/>\n";
    });
    // The request has ended: its caller (which holds the subnode lock) does not wait for the
    // write.
    sendNotice(client, message, group, false);
}
