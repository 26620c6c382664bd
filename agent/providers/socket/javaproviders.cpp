/*
 * Reads the regento and jmx group elements into CustomQueryClass objects and passes take actions
 * on to a provider client. The globals do their setup in their constructors: a parser names its
 * element, a handler registers its task names. For an element of its own, a named parser checks
 * the attributes, gets the template from the virtual templateOf and leaves the new group in
 * current_ for the base class. The three handlers share forwardJavaTask, which picks the client
 * and returns the server's code.
 */
#include "javaproviders.h"

#include "customproviderserver.h"
#include "ywn.h"

#include <cstring>

// Parsers first: each handler is constructed after the parser it belongs with.
HttpXMLConfigParser httpXMLParser;
JdbcXMLConfigParser jdbcXMLParser;
JmxXMLConfigParser jmxXMLParser;
RegentoJMSXMLConfigParser regentoJMSXMLParser;
RegentoRESTXMLConfigParser regentoRESTXMLParser;
HttpTasks httpTasks;
JmxTasks jmxTasks;
RegentoTasks regentoTasks;

namespace {

constexpr int kCannotSend = 1;
constexpr const char *kJavaClient = "javaClient";

} // namespace

void NamedCustomXMLConfigParser::startElement(const char *name, HashMap *attributes) {
    TRC1_FUNCTION();
    if (strcmp(name, elementName_) != 0) {
        BaseCustomXMLConfigParser::startElement(name, attributes);
        return;
    }
    // Drop the preceding group before the checks: an element skipped below then leaves current_
    // null instead of the old group.
    current_.reset();
    const char *application = attributeOf(attributes, "app");
    const char *group = attributeOf(attributes, "ag");
    const char *client = attributeOf(attributes, "client_name");
    const char *format = attributeOf(attributes, "data_format");
    const char *objectName = attributeOf(attributes, "name");
    // The first absent attribute in this order is the one reported: an element without ag and name
    // is traced as lacking ag. data_format is not among them, since an absent format becomes an
    // empty text below.
    const char *missing = application == nullptr  ? "app"
                          : group == nullptr      ? "ag"
                          : client == nullptr     ? "client_name"
                          : objectName == nullptr ? "name"
                                                  : nullptr;
    if (missing != nullptr) {
        TRC1(TRC1_ERROR, "The %s element of group %s lacks the attribute %s; the group is skipped", elementName_,
             group ? group : "(none)", missing);
        return;
    }
    const std::string text = templateOf(objectName);
    current_ = std::make_unique<CustomQueryClass>(application, group, client, format ? format : "", text.c_str());
}

// The semicolon is looked for after the equals sign, so an earlier one does not cut:
// "a;type=Cache;x=1" gives "Cache". Commas are kept, and "type=" gives an empty template.
std::string JmxXMLConfigParser::mbeanTemplate(const char *name) {
    const char *equals = strchr(name, '=');
    if (equals == nullptr) return name;
    const char *start = equals + 1;
    const char *end = strchr(start, ';');
    return end ? std::string(start, end) : std::string(start);
}

int forwardJavaTask(CustomProviderServer *server, const char *fallback, TaskRequestInfo info, List *instances,
                    List *output) {
    TRC1_FUNCTION();
    if (server == nullptr) return kCannotSend;
    // The choice is made anew for each task, so it follows the clients defined at that moment. The
    // fallback name is not checked with hasClient and goes to executeTask as it is.
    const char *client = server->hasClient(kJavaClient) ? kJavaClient : fallback;
    if (client == nullptr) {
        TRC1(TRC1_ERROR, "No client named %s is defined: the take action %s is not sent", kJavaClient,
             info.name ? info.name : "");
        return kCannotSend;
    }
    return server->executeTask(client, info, kCannotSend, instances, output);
}

HttpTasks::HttpTasks() {
    // The registration hands out this pointer, so a handler has to outlive the tasks sent to it,
    // as the global one does.
    registerTaskHandler("HTTP_URL_ADD", this);
    registerTaskHandler("HTTP_URL_REMOVE", this);
}

int HttpTasks::handleTaskRequest(TaskRequestInfo info, List *instances, List *output) {
    TRC1_FUNCTION();
    TRC1(TRC1_DETAIL, "Received task request: %s", info.command ? info.command : "");
    return forwardJavaTask(CustomProviderServer::getCPS(), nullptr, info, instances, output);
}

JmxTasks::JmxTasks() {
    for (const char *name : {"JMX_ADD_STRING_METRIC_WATCHER", "JMX_ADD_GAUGE_METRIC_WATCHER",
                             "JMX_ADD_COUNTER_METRIC_WATCHER", "JMX_DELETE_METRIC_WATCHER", "JMX_MBEANS", "JMX_INVOKE"})
        registerTaskHandler(name, this);
}

int JmxTasks::handleTaskRequest(TaskRequestInfo info, List *instances, List *output) {
    TRC1_FUNCTION();
    TRC1(TRC1_DETAIL, "Received task request: %s", info.command ? info.command : "");
    return forwardJavaTask(CustomProviderServer::getCPS(), "jmxClient", info, instances, output);
}

RegentoTasks::RegentoTasks() { registerTaskHandler("REGENTO_REST_ACTION", this); }

int RegentoTasks::handleTaskRequest(TaskRequestInfo info, List *instances, List *output) {
    TRC1_FUNCTION();
    TRC1(TRC1_DETAIL, "Received task request: %s", info.command ? info.command : "");
    return forwardJavaTask(CustomProviderServer::getCPS(), nullptr, info, instances, output);
}
