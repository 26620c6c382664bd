// Indications: the subscription on the CIM server, the listener and the events it makes.
#include "cimqueryclass.h"

#include "cimxmlhandler.h"
#include "resultinstance.h"
#include "threadstart.h"
#include "ydx.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>

#include <algorithm>
#include <condition_variable>
#include <cstring>

namespace {

// Process-wide start-up hand-shake of the listener threads: they start one after the other.
std::mutex startMutex;
// Signalled by run() under startMutex once it has set listenerStarted_, whether or not its
// endpoint could be made.
std::condition_variable startCondition;
// The groups whose listeners run (under startMutex).
std::vector<CIMQueryClass *> listening;

// Returns the host's addresses as text, IPv4 and IPv6 alike, or an empty vector when the lookup
// fails.
std::vector<std::string> resolve(const std::string &host) {
    std::vector<std::string> out;
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    // With a fixed socket type getaddrinfo does not repeat an address for stream, datagram and raw
    // sockets.
    hints.ai_socktype = SOCK_STREAM;
    addrinfo *list = nullptr;
    if (getaddrinfo(host.c_str(), nullptr, &hints, &list) != 0) return out;
    for (addrinfo *a = list; a; a = a->ai_next) {
        char text[INET6_ADDRSTRLEN] = "";
        if (a->ai_family == AF_INET)
            inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in *>(a->ai_addr)->sin_addr, text, sizeof(text));
        else if (a->ai_family == AF_INET6)
            inet_ntop(AF_INET6, &reinterpret_cast<sockaddr_in6 *>(a->ai_addr)->sin6_addr, text, sizeof(text));
        // The text stays empty for another address family or a failed conversion, and such an
        // entry is skipped.
        if (*text) out.push_back(text);
    }
    freeaddrinfo(list);
    return out;
}

// Text that parses as neither IPv4 nor IPv6 counts as not loopback.
bool isLoopback(const std::string &address) {
    in_addr v4{};
    if (inet_pton(AF_INET, address.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
    in6_addr v6{};
    return inet_pton(AF_INET6, address.c_str(), &v6) == 1 && IN6_IS_ADDR_LOOPBACK(&v6);
}

} // namespace

// Replaces what was stored for this owner, so a group that is reset with a new host drops its old
// addresses. A failed lookup stores an empty list, and then this owner adds no permitted sender.
void CIMQueryClass::rememberServer(const CIMQueryClass *owner, const std::string &host) {
    // The lookup can be slow, so it runs before the lock is taken and does not hold up
    // senderAllowed().
    std::vector<std::string> addresses = resolve(host);
    std::lock_guard<std::mutex> guard(serversLock_);
    serverAddresses_[owner] = std::move(addresses);
}

// Called on the master by the destructor of a subnode copy. Without it the map would keep the
// addresses of a group that is gone, under a dangling key.
void CIMQueryClass::forgetServer(const CIMQueryClass *owner) {
    std::lock_guard<std::mutex> guard(serversLock_);
    serverAddresses_.erase(owner);
}

// Loopback senders pass without a lookup. Others must equal a stored address character for
// character, in the form that inet_ntop writes.
bool CIMQueryClass::senderAllowed(const std::string &address) {
    if (isLoopback(address)) return true;
    std::lock_guard<std::mutex> guard(serversLock_);
    for (const auto &entry : serverAddresses_)
        if (std::find(entry.second.begin(), entry.second.end(), address) != entry.second.end()) return true;
    return false;
}

std::string CIMQueryClass::listenerURL(const CIMSettings &s) {
    TRC1_FUNCTION();
    std::string url = "http://localhost";
    if (s.cimAuth != "LOCAL") {
        YDX1_Protseq record{};
        uint32_t stc = YDX1_QueryProtseq(18, &record, sizeof(record));
        if (stc != 0) {
            TRC1(TRC1_ERROR, "Failed YDX1_QueryProtseq %08x", stc);
        } else {
            char name[256] = "";
            int size = sizeof(name);
            int flags = 0;
            stc = YDX1_AddressToName(record.address, record.length, name, &size, &flags);
            if (stc != 0) {
                TRC1(TRC1_ERROR, "Failed YDX1_AddressToName %08x", stc);
            } else {
                // Drops a prefix that ends in a colon: x:host1 gives host1, while a name without a
                // colon is used whole.
                const char *colon = strchr(name, ':');
                url = std::string("http://") + (colon ? colon + 1 : name);
            }
        }
    } else {
        TRC1(TRC1_DETAIL, "Local authentication in use. Listener is local");
    }
    YHT1_Implementation implementation{};
    YHT1_Status stc = YHT1_QueryImplementation(sizeof(implementation), &implementation);
    if (stc == 0) {
        url += ":" + std::to_string(implementation.port);
    } else {
        TRC1(TRC1_ERROR, "Failed YHT1_QueryImplementation %08x. Using default 1920 port", stc);
        url += ":1920";
    }
    char info[256] = "";
    SVC1_Info(25, info, sizeof(info));
    // The last part of the path must stay the same as the name under which run() registers the
    // endpoint.
    url += std::string("///") + info + "/CIMListener";
    return url;
}

// Creates three instances on the server in a fixed order: the filter, the handler and then the
// subscription, which refers to the other two by name. Here answered means that a response
// arrived; an error reported inside the response is not examined.
void CIMQueryClass::initIndicationFilter() {
    TRC1_FUNCTION();
    std::shared_ptr<const CIMSettings> s = settings();
    if (!s) return;
    const std::string destination = listenerURL(*s);
    // The instances have fixed names, so those left from an earlier run or reset are removed
    // before new ones are created.
    cleanCIMListener();
    const std::string path = objectPath();
    std::string query;
    // The query text goes into XML, where comparison signs such as the one in "a < 5" would
    // otherwise be read as markup.
    sanitizeString(filter_.c_str(), query);
    CIMProperties properties = {{"SourceNamespace", namespacePath_},
                                {"SystemName", s->cimHostName},
                                {"CreationClassName", "CIM_IndicationFilter"},
                                {"SystemCreationClassName", "CIM_ComputerSystem"},
                                {"Query", query},
                                {"Name", "VEV CIM Listener"},
                                {"QueryLanguage", "WQL"}};
    std::string document, response;
    makeCreateInstanceRequest("CIM_IndicationFilter", properties, document);
    TRC1(TRC1_DETAIL, "Create filter request: %s\n", document.c_str());
    bool answered = makeRequest("CreateInstance", path, document, response);
    if (answered) {
        // No metrics are passed because this reply is parsed for the instance name and not for
        // rows.
        CIMXMLHandler handler(nullptr, 0);
        parseCIMXML(response.data(), response.size(), &handler);
        TRC1(TRC1_DETAIL, "Instance name is %s\n", handler.getInstanceName());
        properties = {{"SystemName", s->cimHostName},
                      {"CreationClassName", "CIM_IndicationHandlerCIMXML"},
                      {"SystemCreationClassName", "CIM_ComputerSystem"},
                      {"Name", "VEV CIM Handler"},
                      {"Destination", destination},
                      {"Owner", "VEV Agent"}};
        makeCreateInstanceRequest("CIM_IndicationHandlerCIMXML", properties, document);
        answered = makeRequest("CreateInstance", path, document, response);
    }
    if (answered) {
        CIMXMLHandler handler(nullptr, 0);
        parseCIMXML(response.data(), response.size(), &handler);
        TRC1(TRC1_DETAIL, "Instance name is %s\n", handler.getInstanceName());
        // The names written into this document are literals that must match the Name values of the
        // filter and handler above.
        document = subscriptionCreateDocument(*s);
        answered = makeRequest("CreateInstance", path, document, response);
        if (answered) {
            CIMXMLHandler last(nullptr, 0);
            parseCIMXML(response.data(), response.size(), &last);
            TRC1(TRC1_DETAIL, "Instance name is %s\n", last.getInstanceName());
        }
    }
    // makeRequest() may already have stored a more exact code, such as a failed host lookup, so
    // the generic one is set just where the group still looks healthy.
    if (!answered && getErrorCode() == OBJECT_ACTIVE) setErrorCode(GENERIC_ERROR);
}

// Deletes in the reverse sense of the creation: the subscription goes first, since it refers to
// the filter and the handler. It returns at the first request that gets no answer. An answer that
// reports an error, for instance because nothing was there to delete, is traced and the next
// deletion still follows.
void CIMQueryClass::cleanCIMListener() {
    TRC1_FUNCTION();
    std::shared_ptr<const CIMSettings> s = settings();
    if (!s) return;
    const std::string path = objectPath();
    std::string document = subscriptionDeleteDocument(*s), response;
    TRC1(TRC1_DETAIL, "Delete subscription request: %s\n", document.c_str());
    if (!makeRequest("DeleteInstance", path, document, response)) return;
    auto traceAnswer = [&](TRC1_Descriptor &trc1_fn_) {
        CIMXMLHandler handler(nullptr, 0);
        parseCIMXML(response.data(), response.size(), &handler);
        TRC1(TRC1_DETAIL, "Error code=%d description=%s", handler.getErrorCode(), handler.getErrorDescription());
    };
    traceAnswer(trc1_fn_);
    CIMProperties keys = {{"SystemName", s->cimHostName},
                          {"CreationClassName", "CIM_IndicationFilter"},
                          {"SystemCreationClassName", "CIM_ComputerSystem"},
                          {"Name", "VEV CIM Listener"}};
    makeDeleteInstanceRequest("CIM_IndicationFilter", keys, document);
    TRC1(TRC1_DETAIL, "Delete filter request: %s\n", document.c_str());
    if (!makeRequest("DeleteInstance", path, document, response)) return;
    traceAnswer(trc1_fn_);
    // These two assignments rely on the order of the list above: index 1 is CreationClassName and
    // index 3 is Name.
    keys[1].second = "CIM_IndicationHandlerCIMXML";
    keys[3].second = "VEV CIM Handler";
    makeDeleteInstanceRequest("CIM_IndicationHandlerCIMXML", keys, document);
    if (!makeRequest("DeleteInstance", path, document, response)) return;
    traceAnswer(trc1_fn_);
}

// Starts the thread and returns when run() has reported, so endpoint_ is settled by then. A second
// call while the thread is joinable does nothing.
void CIMQueryClass::initListener() {
    TRC1_FUNCTION();
    if (listenerThread_.joinable()) return;
    // Held across the thread's creation, so run() cannot report until the wait below releases the
    // mutex. That keeps the report from coming before listenerStarted_ is cleared.
    std::unique_lock<std::mutex> guard(startMutex);
    listenerStarted_ = false;
    // The listener thread takes no signals: they are the main thread's business.
    sigset_t all, previous;
    sigfillset(&all);
    // A new thread inherits the mask of its creator, so signals are blocked before the start and
    // the caller's mask is restored right after it.
    pthread_sigmask(SIG_SETMASK, &all, &previous);
    listenerThread_ = startThreadOrTrace("the CIM indication listener thread", [this] { run(); });
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    if (!listenerThread_.joinable()) {
        // As when its endpoint cannot be made: the group receives no indications.
        TRC1(TRC1_ERROR, "%s receives no CIM indications", getAttributeGroup());
        return;
    }
    // The predicate guards against spurious wake-ups and against the notification meant for
    // another group.
    startCondition.wait(guard, [&] { return listenerStarted_; });
    listening.push_back(this);
}

// May be called twice: after the first call endpoint_ is null and the thread is no longer
// joinable.
void CIMQueryClass::stopListener() {
    {
        // The mutex is released before the join, so that waiting for one listener does not block
        // the others.
        std::lock_guard<std::mutex> guard(startMutex);
        listening.erase(std::remove(listening.begin(), listening.end(), this), listening.end());
    }
    if (endpoint_) YHT1_Stop(endpoint_);
    if (listenerThread_.joinable()) listenerThread_.join();
    endpoint_ = nullptr; // freed by the thread as it ended
}

void CIMQueryClass::stopListenersForShutdown() {
    std::vector<CIMQueryClass *> groups;
    {
        std::lock_guard<std::mutex> guard(startMutex);
        // Works on a copy, because stopListener() takes startMutex itself and removes the group
        // from the list.
        groups = listening;
    }
    for (CIMQueryClass *group : groups) group->stopListener();
}

// Body of the listener thread. The object must outlive it, since its pointer is handed to the
// endpoint as the argument for indication_service().
void CIMQueryClass::run() {
    TRC1_FUNCTION();
    YHT1_Endpoint *endpoint = nullptr;
    YHT1_Status stc = YHT1_New(&endpoint, "CIMListener", indication_service, this, 120, 0);
    {
        std::lock_guard<std::mutex> lock(startMutex);
        if (stc == 0) endpoint_ = endpoint;
        // Reported on failure too, or initListener() would wait for ever.
        listenerStarted_ = true;
        startCondition.notify_all();
    }
    if (stc != 0) {
        TRC1(TRC1_ERROR, "Failed to created new server: %08x\n", stc);
        return;
    }
    YHT1_Listen(endpoint, 0);
    // The endpoint belongs to this thread, so it is deleted here when listening ends;
    // stopListener() just clears the pointer after the join.
    YHT1_Delete(endpoint);
}

// Handles one incoming request: it checks the sender, reads the body, passes it to the group and
// then sends the export reply.
YHT1_Status CIMQueryClass::indication_service(YHT1_Request *request) {
    TRC1_FUNCTION();
    auto *group = static_cast<CIMQueryClass *>(request->argument);
    const std::string sender = YHT1_RemoteAddress(request->handle);
    // The check comes before the body is read, so a refused sender's document is never parsed. The
    // refusal carries status 403 and an empty entity.
    if (!group->senderAllowed(sender)) {
        TRC1(TRC1_ERROR, "Indication from %s refused: not loopback and not a configured CIM server", sender.c_str());
        YHT1_Response(request->handle, 403, 0, nullptr);
        return YHT1_CreateEntity(request->handle, 185, 0);
    }
    const char *description = nullptr;
    size_t length = 0;
    YHT1_OpenEntity(request->handle, &description, &length);
    std::string body(length, '\0');
    size_t got = length;
    YHT1_Get(request->handle, body.data(), &got);
    // The string was sized for the announced length; it is cut to the number of bytes that
    // YHT1_Get reports.
    body.resize(got);
    TRC1(TRC1_DETAIL, "Response: %s\n", body.c_str());
    group->indicationReceived(body);
    // The value contains a line break followed by a second header line, so one header entry
    // carries both Cache-Control and CIMExport.
    const char *headerText = "no-cache\r\nCIMExport: MethodResponse";
    YHT1_Header header{YHT1_HDR_CACHE_CONTROL, static_cast<int32_t>(strlen(headerText)), headerText};
    TRC1(TRC1_DETAIL, "Headers: %s\n", headerText);
    YHT1_Response(request->handle, 0, 1, &header);
    const std::string reply = exportResponseDocument();
    YHT1_Status stc = YHT1_CreateEntity(request->handle, 185, reply.size());
    if (stc == 0) YHT1_Put(request->handle, reply.data(), reply.size());
    return stc;
}

void CIMQueryClass::indicationReceived(const std::string &document) {
    TRC1_FUNCTION();
    ListCursor cursor = getMetricCursor();
    CIMXMLHandler handler(&cursor, getMetricCount());
    parseCIMXML(document.data(), document.size(), &handler);
    std::vector<ResultInstance *> rows = handler.takeInstances();
    if (rows.empty()) return;
    // One event is sent per document, made from its first instance. With three instances, row 0
    // goes to sendEventData() and rows 1 and 2 are deleted.
    sendEventData(rows[0], true, static_cast<StorageBehavior>(0));
    for (size_t i = 1; i < rows.size(); ++i) delete rows[i];
}
