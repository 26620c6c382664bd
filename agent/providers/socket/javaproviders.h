/*
 * The groups and take actions of the Java client (the client named "javaClient" that the
 * agent starts for HTTP, JMX, JDBC and the JMS and REST connectors).
 *
 * Five group elements, each a socket-client group (CustomQueryClass) read by its own parser:
 *
 *   <http|jdbc app=".." ag=".." client_name=".." data_format=".." [socket="true"]>
 *       the base's start: the performance-object name template is the ag value
 *   <jmx|regento_jms|regento_rest app=".." ag=".." client_name=".." data_format=".." name="..">
 *       the template comes from name (for jmx: the text after the first "=" up to the next
 *       ";"); socket is not read, these groups are always polled; an element without name is
 *       skipped with an error trace
 *
 * Three take-action handlers forward their tasks to the Java client and return its answer:
 * HttpTasks ("HTTP_URL_ADD", "HTTP_URL_REMOVE") and RegentoTasks ("REGENTO_REST_ACTION") to
 * "javaClient" only, JmxTasks (the watcher tasks, "JMX_MBEANS", "JMX_INVOKE") to "javaClient"
 * when it is defined, else to "jmxClient".  1 is every handler's code for a task that cannot be
 * sent.
 */
#ifndef AGENT_PROVIDERS_SOCKET_JAVAPROVIDERS_H
#define AGENT_PROVIDERS_SOCKET_JAVAPROVIDERS_H

#include "customqueryclass.h"
#include "tasklibrary.h"

#include <string>

class CustomProviderServer;

class HttpXMLConfigParser : public BaseCustomXMLConfigParser {
public:
    HttpXMLConfigParser() { init("http"); }
};

class JdbcXMLConfigParser : public BaseCustomXMLConfigParser {
public:
    JdbcXMLConfigParser() { init("jdbc"); }
};

// The start of the elements whose template comes from their name attribute; never socket-pushed.
class NamedCustomXMLConfigParser : public BaseCustomXMLConfigParser {
public:
    void startElement(const char *name, HashMap *attributes) override;

protected:
    // The performance-object name template for the element's name value.
    virtual std::string templateOf(const char *name) const { return name; }
};

class JmxXMLConfigParser : public NamedCustomXMLConfigParser {
public:
    JmxXMLConfigParser() { init("jmx"); }
    // The text after the first "=" up to the next ";" (or the end); without "=" the whole name.
    static std::string mbeanTemplate(const char *name);

protected:
    std::string templateOf(const char *name) const override { return mbeanTemplate(name); }
};

class RegentoJMSXMLConfigParser : public NamedCustomXMLConfigParser {
public:
    RegentoJMSXMLConfigParser() { init("regento_jms"); }
};

class RegentoRESTXMLConfigParser : public NamedCustomXMLConfigParser {
public:
    RegentoRESTXMLConfigParser() { init("regento_rest"); }
};

// What the three handlers share: the task goes to the client through the server's executeTask
// with the cannot-send code 1; fallback names the client used when no "javaClient" is defined
// (null: nothing is sent then).  A null server (shutting down) gives 1.
int forwardJavaTask(CustomProviderServer *server, const char *fallback, TaskRequestInfo info, List *instances,
                    List *output);

class HttpTasks : public TaskHandler {
public:
    HttpTasks();
    int handleTaskRequest(TaskRequestInfo info, List *instances, List *output) override;
};

class JmxTasks : public TaskHandler {
public:
    JmxTasks();
    int handleTaskRequest(TaskRequestInfo info, List *instances, List *output) override;
};

class RegentoTasks : public TaskHandler {
public:
    RegentoTasks();
    int handleTaskRequest(TaskRequestInfo info, List *instances, List *output) override;
};

extern HttpXMLConfigParser httpXMLParser;
extern JdbcXMLConfigParser jdbcXMLParser;
extern JmxXMLConfigParser jmxXMLParser;
extern RegentoJMSXMLConfigParser regentoJMSXMLParser;
extern RegentoRESTXMLConfigParser regentoRESTXMLParser;
extern HttpTasks httpTasks;
extern JmxTasks jmxTasks;
extern RegentoTasks regentoTasks;

#endif
