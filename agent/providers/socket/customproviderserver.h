/*
 * CustomProviderServer: the process's one provider server over the data-provider socket
 * server.  It keeps the client definitions of the "custom_provider_client_list" element,
 * opens the socket server, publishes its port (CP_PORT in the environment, and a port file
 * for clients the agent does not start), starts the clients that have an executable, routes
 * collections, pushed rows, events, reverse data requests and take actions between the
 * socket server and the socket-client groups (CustomQueryClass), and stops it all at
 * shutdown (stopAgentThreads, before any group is deleted).
 *
 * Port file: <TMP or /tmp>/<product code>[_<instance>]_cps.properties, mode 0600, holding
 * "CP_PORT=<port>\nCP_SECRET=<secret>\n"; written as a new file beside the path and renamed
 * over it, so a link planted at the path is replaced, never followed.  Started clients find
 * CP_PORT and CP_SECRET in their own environment (CP_SECRET never in the agent's).
 *
 * Lock order: the subnode lock, then the pure-event lock, then a query class's locks; the
 * restart mutex and the definitions' state are taken alone.
 */
#ifndef AGENT_PROVIDERS_SOCKET_CUSTOMPROVIDERSERVER_H
#define AGENT_PROVIDERS_SOCKET_CUSTOMPROVIDERSERVER_H

#include "cps_socket.h"
#include "returncode.h"
#include "tasklibrary.h"
#include "xmlconfigparser.h"

#include <atomic>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

class CustomQueryClass;
class ResultInstance;
struct instance;

struct clientDefinition {
    std::string name;
    std::string command; // empty: not started by the agent
    int maxRestarts = 3;
    std::atomic<int> restartedCount{0};
    std::atomic<int> pid{-1};
    std::atomic<bool> collectionInitDone{false};
    std::vector<std::string> attributeGroups;
    std::map<std::string, std::unique_ptr<ReturnCodeListElement>> rcMap;
    std::map<std::string, std::string> taskMap; // task name -> cannotSendRC text
};

class CustomProviderServer : public CPSProviderServer, public TaskHandler {
public:
    // The singleton, made on the first call; null (with an error trace) once stopping.
    static CustomProviderServer *getCPS();
    static bool isStopping() { return stop.load(); }
    // Stops the server of the process, when it runs: shutdown messages to the clients, the
    // socket closed, every server thread joined, the started clients' waiting threads joined
    // after their clients end.  The definitions stay (the groups still name them).
    static void shutdownServer();
    // After every group is gone: the stopped server is no longer the process's, and the next
    // getCPS makes a new one (a second start of the agent's groups in the process).  The
    // stopped one is kept: the detached threads that wait for its clients read their
    // definitions until those clients end.
    static void forgetStoppedServer();
    // The server's start on its groups' first start, once per server.
    void runOnce() { std::call_once(runOnce_, [this] { run(); }); }

    CustomProviderServer();
    ~CustomProviderServer() override;

    bool hasClient(const char *name);
    void setProductCode(const char *code) { productCode_ = code ? code : ""; }
    void setPort(int port) { port_ = port; }
    void setListentime(int seconds) { listentime_ = seconds; }
    int getListentime() const { return listentime_; }
    void setClientDefinition(std::unique_ptr<clientDefinition> definition);
    clientDefinition *findClient(const char *name);
    // Opens the socket server, starts its threads and the clients, publishes the port.
    void run();
    CPS_Socket *getSocket() { return cpsSocket_.get(); }
    // The port file's path.
    std::string portFilePath() const;

    // Splits a command line into arguments (quotes group, backslash-quote is a quote).
    static std::vector<std::string> splitCommand(const char *command);
    bool startProcess(clientDefinition *definition, const std::string &command, int *pid);
    void endProcess(clientDefinition *definition);
    void restartClient(clientDefinition *definition);
    void restartClientByName(const char *name);
    void printClientList();

    // ---- routing
    void setQueryClass(CustomQueryClass *query);
    void forgetQueryClass(CustomQueryClass *query);
    void collectData(CustomQueryClass *query, const char *requestKey, List *requestInfo);
    PERF_OBJECT_ERROR_CODE processRC(CustomQueryClass *query, const char *rc);
    ResultInstance *buildResultInstance(instance *row, CustomQueryClass *query);
    CustomQueryClass *lookupCustomQueryClass(const char *group, const char *subnode);
    void setRequestInfo(const char *group, const char *requestId, List *items, const char *subnode);
    void removeRequestInfo(CustomQueryClass *query, const char *requestId, const char *subnode);
    int executeTask(const char *client, TaskRequestInfo info, int cannotSendRC, List *instances, List *output);
    int executeRegisteredPrefixTask(TaskRequestInfo info, List *instances, List *output);
    void shutdownClient(const char *name);
    static void acquirePureEventLock();
    static void releasePureEventLock();

    // ---- CPSProviderServer
    bool isShuttingDown() override { return stop.load(); }
    void attributeGroupRegistered(const char *group) override;
    void clientDisconnected(const char *group) override;
    void startDataRequest(CPCDataResponseXMLHandler *request, int descriptor) override;
    void setSocketData(CPCDataResponseXMLHandler *message) override;
    void setEventData(CPCDataResponseXMLHandler *message) override;
    void registerTaskPrefix(const char *prefix, const char *previous) override;
    // ---- TaskHandler
    int handleTaskRequest(TaskRequestInfo info, List *instances, List *output) override;

private:
    void writePortFile();
    void monitorClientConnections();
    bool clientConnected(clientDefinition *definition);
    void stopThreads();
    void deliverEvent(CustomQueryClass *query, CPCDataResponseXMLHandler *message, bool fromPureEvent);

    static std::atomic<bool> stop;

    std::unique_ptr<CPS_Socket> cpsSocket_;
    int port_ = 0;
    int listentime_ = 0;
    std::string productCode_;
    std::map<std::string, std::unique_ptr<clientDefinition>> clientDefinitions_;
    std::mutex queryClassLock_;
    std::map<std::string, CustomQueryClass *> queryClassHash_;
    std::mutex restartMutex_;
    std::once_flag runOnce_;
    bool running_ = false;
    bool serving_ = true; // false once the server's threads could not start

    std::thread listenThread_, requestThread_, monitorThread_;
    std::mutex waitersMutex_;
    std::vector<std::thread> waiters_;
    std::mutex monitorMutex_;
    std::condition_variable monitorWake_;
    bool monitorStop_ = false;
};

// The parser of "custom_provider_client_list".
class ClientProviderXMLConfigParser : public XMLConfigParser {
public:
    ClientProviderXMLConfigParser();
    void startElement(const char *name, HashMap *attributes) override;
    void endElement(const char *name) override;
    void fatalError(const char *message) override;

private:
    std::unique_ptr<clientDefinition> current_;
};

#endif
