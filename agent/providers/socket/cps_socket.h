/*
 * CPS_Socket: the agent's end of the data-provider socket protocol.  Clients connect over
 * TCP (loopback unless remote access is allowed), send one-line XML messages and answer the
 * agent's requests; the server reads every connection on one listener thread, registers the
 * groups clients serve, hands pushed rows, events and reverse data requests to the provider
 * server, and offers the provider server the outgoing operations (collections, take actions,
 * answers to reverse requests, request-information notices, client shutdown).
 *
 * Pushed lines (socketData, pureEvent) are parsed and handed on by a worker of their
 * connection, not by the listener: a client that pushes large row sets never holds up the
 * answers of the clients that are polled.  The listener still reads and frames every
 * connection; a connection's lines keep their order (while a worker has lines of a
 * connection, every later line of it waits behind them), and a connection whose waiting
 * lines reach PUSHED_LINES_LIMIT bytes is not read again until its worker has handled half
 * of them.  A connection that ends has its waiting lines handled before it is closed; at the
 * server's stop they are dropped.
 *
 * A client proves it may talk to the agent with the secret of this server: its first line
 * is a cpciRegister carrying secret="..."; any other first line, a wrong secret, or 64 KiB
 * without a line feed before that line closes the connection, and so does a registration
 * deadline (VEV_CPS_REGISTERTIME); at most VEV_CPS_MAXUNREGISTERED connections wait for
 * their registration at once, the one waiting longest making room for a new one.
 *
 * Writes: each message is written whole, under a lock of its connection, within the
 * collection time-out; a write that cannot complete fails and closes the connection.
 *
 * A connection's send mutex serialises the data requests of collections of its groups that
 * are not threaded (held over the write and the wait); a threaded group's request is written
 * after it is let go.  It is the connection's own: a client that is not threaded and stops
 * reading or answering holds up its own collections only, never another client's.  An answer to a client's own data request is built under its group's results
 * lock and written after that lock is let go, on a lane of the connection, with only the
 * connection's write lock.  What waits toward one connection (its data requests not yet
 * answered, the unsent part of the answer being written, a repeated registration's reply) is
 * bounded in bytes (VEV_CPS_MAXQUEUED): past it the connection is closed, with one trace.
 * Request-information notices go the same way (a request ends under the subnode lock): a
 * stop notice is queued on the lane of the group's connection and its caller goes on; a
 * start notice is written before the collection that follows it, behind the notices queued.
 *
 * Lock order: send mutex, then a registration's mutex, then the answers lock; the
 * registration lock, the client-list lock and a connection's write lock are taken alone
 * (never while waiting for an answer); a connection's line lock is held only over its own
 * queue (and the count of line workers, taken inside it).
 */
#ifndef AGENT_PROVIDERS_SOCKET_CPS_SOCKET_H
#define AGENT_PROVIDERS_SOCKET_CPS_SOCKET_H

#include "cpcxmlhandler.h"
#include "returncode.h"
#include "resultsmanager.h"
#include "tasklibrary.h"

#include <netinet/in.h>
#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

class ResultsManager;

// What the socket server asks of the provider server.  Records passed in are borrowed for
// the call, except startDataRequest's, which the server deletes after the call returns.
class CPSProviderServer {
public:
    virtual ~CPSProviderServer() = default;
    virtual bool isShuttingDown() = 0;
    virtual void attributeGroupRegistered(const char *group) = 0;
    virtual void clientDisconnected(const char *group) = 0;
    // A client's own data request; the answer goes back through CPS_Socket::sendData.
    virtual void startDataRequest(CPCDataResponseXMLHandler *request, int descriptor) = 0;
    virtual void setSocketData(CPCDataResponseXMLHandler *message) = 0;
    virtual void setEventData(CPCDataResponseXMLHandler *message) = 0;
    virtual void registerTaskPrefix(const char *prefix, const char *previous) = 0;
};

class CPS_Socket {
public:
    explicit CPS_Socket(CPSProviderServer *server = nullptr);
    ~CPS_Socket();
    CPS_Socket(const CPS_Socket &) = delete;
    CPS_Socket &operator=(const CPS_Socket &) = delete;

    // Opens the listener on the port (0: any free port); true in every case (a failure leaves
    // the server without listener, which the listener thread notices at once).
    bool open(int port);
    unsigned getPort() const { return port_; }
    // The secret a client presents in its first cpciRegister: 64 hexadecimal digits drawn at
    // construction, or the setting VEV_DP_CLIENT_SECRET when it is set.
    const std::string &getSecret() const { return secret_; }

    // The listener thread's loop; returns once shutdown has run.
    void run();
    static void *startListenerThread(void *server);
    // The reverse-request thread's loop; returns once shutdown has run.
    void runRequestHandler();
    static void *startReverseRequestProcessingThread(void *server);

    // Before a client's first collection: waits up to VEV_COLLECTION_DELAY seconds for the
    // group to register, unless *done; sets *done.
    void collectDataInit(const char *group, bool *done);
    // Sends a data request for the group and waits for its answer (the caller deletes it);
    // null on failure with *status and *code set.  The wait ends when the answer comes, at
    // the collection time-out (TIMEOUT), or when the connection closes (GENERIC_ERROR, and
    // *disconnected set when given).
    CPCDataResponseXMLHandler *collectData(const char *group, PERF_OBJECT_STATUS *status, PERF_OBJECT_ERROR_CODE *code,
                                           const char *requestStartedId, const char *subnode, List *requestInfo,
                                           bool *disconnected = nullptr);
    // Runs a take action on the group's client (group null: the client whose task prefix
    // begins the task name) and waits for its answer within info.timeout seconds.
    int executeTask(const char *group, TaskRequestInfo info, int cannotSendRC, List *instances, List *output);
    // Answers a client's data request with the group's current rows (null: unknown group):
    // composeDataResponse, then sendDataResponse.
    void sendData(const char *group, const char *subnode, ResultsManager *rows, int requestId, int descriptor);
    // The dataResponse line of the group's current rows; no I/O, so that the caller may hold
    // the group's results lock over it and let go before the write.
    std::string composeDataResponse(const char *group, const char *subnode, ResultsManager *rows, int requestId) const;
    // Writes an answer to the connection that asked (on a connection's lane: that lane's
    // connection, never another that took its descriptor number since).  After a failed
    // write no further answer goes to the connection; the answers not written are counted
    // and traced once, in one line, when the connection is gone.
    void sendDataResponse(const std::string &message, const char *group, int descriptor);
    // requestInfo: of RequestInfoItem*.
    void sendStartReqInfo(const char *group, const char *requestStartedId, const List *requestInfo, const char *subnode);
    void sendStopReqInfo(const char *group, const char *requestStartedId, const char *subnode);
    bool isAttrGroupConnected(const char *group);
    bool shutdownClient(const char *group);
    // groups: of const char*, the groups of one client.
    void shutdownClientFully(List *groups);
    void shutdown();

    // Tests: the query that stopRequestInfo consults (AFX_QueryShutdown by default).
    void setShutdownQuery(int (*query)(void)) { shutdownQuery_ = query; }
    // Tests: the number of open client connections.
    int getClientCount();

    static constexpr size_t UNREGISTERED_LINE_LIMIT = 64 * 1024;
    static constexpr size_t LINE_LIMIT = 536870912;
    // The bytes of a connection's lines that may wait for its worker before the listener
    // stops reading the connection (one line may exceed it: it is taken whole).
    static constexpr size_t PUSHED_LINES_LIMIT = 4 * 1024 * 1024;
    static constexpr size_t LINE_OVERHEAD = 64;
    // A waiting data request counts its line and this much more (its parsed record).
    static constexpr size_t REQUEST_OVERHEAD = 256;

private:
    // A connection's write lock that a writer may wait for until a deadline (a mutex and a
    // condition on the monotonic clock).
    class WriteLock {
    public:
        bool lockUntil(std::chrono::steady_clock::time_point deadline) {
            std::unique_lock<std::mutex> g(mutex_);
            if (!free_.wait_until(g, deadline, [this] { return !held_; })) return false;
            held_ = true;
            return true;
        }
        void lock() {
            std::unique_lock<std::mutex> g(mutex_);
            free_.wait(g, [this] { return !held_; });
            held_ = true;
        }
        void unlock() {
            {
                std::lock_guard<std::mutex> g(mutex_);
                held_ = false;
            }
            free_.notify_one();
        }

    private:
        std::mutex mutex_;
        std::condition_variable free_;
        bool held_ = false;
    };

    // A take action's exchange with one connection (taskMutex_).
    struct TaskExchange {
        bool busy = false;
        bool answered = false;
        int rc = -2;
        List *instances = nullptr;
        List *output = nullptr;
        int awaitedId = -1;
    };

    struct ClientEntry {
        std::atomic<int> descriptor{-1}; // -1 once closed; set to -1 under writeMutex
        int fd() const { return descriptor.load(); }
        int number = -1;  // the descriptor it was accepted on, for traces
        int clientId = 0; // 0 until its first registration; under clientsMutex_
        // A write to it failed, or what waits toward it passed the bound: nothing more is
        // written to it, and the listener closes it.
        std::atomic<bool> failed{false};
        // Bytes of the answer its lane writes that are not sent yet.
        std::atomic<size_t> unsent{0};
        // Answers to its data requests that were not written, and the group of the first;
        // traced in one line when the entry goes (reverseMutex_ guards the group).
        std::atomic<unsigned long long> unanswered{0};
        std::string firstUnanswered;
        // Request-information notices queued on its lane and not written yet: a start notice
        // written directly would overtake them.
        std::atomic<int> noticesWaiting{0};
        std::atomic<int> unregistered{1};
        bool authenticated = false;
        char *taskPrefix = nullptr;
        std::string peer;    // numeric address, for traces
        std::string partial; // text after the last line feed; listener thread only
        std::chrono::steady_clock::time_point registerBy; // the deadline of the first line; listener thread only
        WriteLock writeMutex;
        TaskExchange task;
        std::mutex sendMutex; // a collection of a group that is not threaded: its write and wait
        // Lines that wait for the connection's worker, in arrival order.
        struct Lines {
            std::mutex mutex;
            std::condition_variable ready;
            std::deque<std::string> waiting;
            size_t bytes = 0;    // of the waiting lines, each counted with LINE_OVERHEAD more
            bool busy = false;   // the worker handles a line it took
            bool worker = false; // a worker runs for the connection
            bool closeAsFailure = false;
            // Read by the listener without the mutex, written under it.
            std::atomic<bool> held{false};             // the listener leaves the connection unread
            std::atomic<bool> closeWhenDrained{false}; // the connection ended; close once handled
            bool pending() const { return busy || !waiting.empty(); }
        } lines;
        ~ClientEntry();
    };
    using ClientPtr = std::shared_ptr<ClientEntry>;

    struct GroupRegistration {
        char *name = nullptr;
        char *version = nullptr;
        int descriptor = -1;
        ClientPtr client; // the serving connection; null when not connected
        bool threaded = false;
        std::condition_variable *condition = nullptr;
        std::mutex *mutex = nullptr;
    };

    // Whether a queued message was written, for a caller that waits for it.
    struct Written {
        std::mutex mutex;
        std::condition_variable changed;
        bool done = false;
        bool ok = false;
        void set(bool written) {
            {
                std::lock_guard<std::mutex> g(mutex);
                done = true;
                ok = written;
            }
            changed.notify_all();
        }
    };
    // A client's data request, or a message ready to go (a repeated registration's reply, a
    // request-information notice), waiting for the connection's lane.
    struct ReverseRequest {
        ClientPtr client;
        CPCDataResponseXMLHandler *record; // null for a ready message
        std::string message;
        size_t bytes; // what it counts against the connection's bound
        std::string noticeGroup;          // a notice's group (empty: not a notice)
        std::shared_ptr<Written> written; // told when the message is written or dropped
    };

    using Clock = std::chrono::steady_clock;

    void readSockets(const std::vector<struct pollfd> &polled);
    void acceptClient();
    // Closes the connections whose registration is overdue; the earliest deadline left (max
    // when none waits).
    std::chrono::steady_clock::time_point closeOverdueClients(std::chrono::steady_clock::time_point now);
    // Closes the connection that has waited longest for its registration when as many wait as
    // may; listener thread only.
    void makeRoomForUnregistered();
    bool clientSocketWorker(const ClientPtr &client);
    // Hands a complete line of an authenticated connection to the connection's worker when it
    // is pushed rows or an event, or when earlier lines of the connection still wait; false
    // when the listener handles it itself.  `whole` may be taken (moved from) when it holds
    // just this line.
    bool queueLine(const ClientPtr &client, const char *line, size_t length, std::string *whole);
    // A connection's worker: handles its waiting lines in order; ends when the connection
    // closes, at the stop, or after LINE_WORKER_IDLE without lines.
    void runLineWorker(const ClientPtr &client);
    // Listener thread: closes the ended connections whose lines have all been handled.
    void closeDrainedClients();
    void waitForLineWorkers();
    // shutdown's closing of every connection (by the listener on its way out, else here).
    void closeAllClients();
    int receive(std::string &out, const ClientPtr &client);
    void closeClient(const ClientPtr &client, bool traceAsFailure);
    int getFreeClientId();
    void clearClientId(int id);
    int getRequestID();
    // The registration reply: the first written at once, a repeated one through the lane.
    void sendConnectionProperties(const ClientPtr &client, bool first);

    // Handles one complete line; true when the client list may have changed.  *closed is set
    // when the line closed the connection (a refused first line).
    bool handleLine(const ClientPtr &client, char *line, size_t length, bool *closed);
    bool authenticate(const ClientPtr &client, char *line);
    bool registerClient(const ClientPtr &client, CPCRegisterXMLHandler &record);
    void fileDataResponse(CPCDataResponseXMLHandler *record);
    void fileTaskResponse(const ClientPtr &client, CPCDataResponseXMLHandler &record);
    void registerPrefix(const ClientPtr &client, const char *prefix);
    void applyConfigUpdate(CPCDataResponseXMLHandler &record);
    // Drops from a client's update every variable or property whose name would choose the code
    // the agent's children run (choosesChildCode: PATH, LD_*, BASH_ENV, PYTHONPATH, ...), each
    // with an error trace.
    void refuseUnsafeEnvironment(const ClientPtr &client, CPCDataResponseXMLHandler &record);
    void agentShutdownRequest(const ClientPtr &client, CPCDataResponseXMLHandler &record);
    void auditRecord(CPCDataResponseXMLHandler &record);
    // Queues a client's data request (record) or a ready message for the connection's lane;
    // past the bound on what waits toward the connection it is closed instead.
    void queueReverseRequest(const ClientPtr &client, CPCDataResponseXMLHandler *record, std::string message, size_t bytes,
                             std::string noticeGroup = {}, std::shared_ptr<Written> written = nullptr);
    // A request-information notice of the group: queued on the connection's lane, so that no
    // caller (which may hold the subnode lock) waits for a client that does not read.  A start
    // notice (`waitWritten`) is written before its collection's data request: directly when no
    // notice of the connection waits on its lane, else behind them, waited for until the write
    // deadline.  On the connection's own lane it is written at once, in order.
    void sendNotice(const ClientPtr &client, std::string message, const char *group, bool waitWritten);
    bool onLaneOf(const ClientPtr &client) const;
    // Listener thread: closes the connections marked failed.
    void closeFailedClients();
    // Configuration updates and ADDCONFIG/REMOVECONFIG from clients run in arrival order on a
    // thread of their own (cdp-cps-update, started with the first), never on the listener:
    // an update may restart a client and wait for it, which would hold up every connection.
    void queueConfigurationWork(std::function<void()> work);
    void runConfigurationWork();

    // Writes the whole message before the deadline under the connection's write lock; a
    // write that cannot complete shuts the connection down (the listener then closes it).
    // `unsent`, when given, follows the bytes not sent yet.
    bool writeMessage(const ClientPtr &client, const std::string &message, Clock::time_point deadline,
                      std::atomic<size_t> *unsent = nullptr);
    Clock::time_point writeDeadline() const { return Clock::now() + std::chrono::seconds(collectionTimeout_); }
    ClientPtr findClient(int descriptor);
    // The group's registration (never freed before the server), and its connection.
    GroupRegistration *lookupRegistration(const char *group, ClientPtr *client);
    void markNotConnected(const ClientPtr &client);
    // Wakes every collection that waits for an answer, so that one whose connection closed
    // ends at once.
    void wakeCollections();
    void wakeListener();

    CPSProviderServer *server_;
    unsigned port_ = 0;
    int listenDescriptor_ = -1;
    struct sockaddr_storage listenAddress_ {};
    int wakeDescriptor_ = -1; // eventfd the listener polls with the sockets

    std::recursive_mutex registrationLock_;
    std::map<std::string, GroupRegistration *> registrations_;

    std::mutex answersLock_;
    std::map<int, CPCDataResponseXMLHandler *> pendingAnswers_; // null while waiting


    std::mutex clientsMutex_;
    std::vector<ClientPtr> clients_; // accept order
    uint32_t clientIdsInUse_ = 0;

    std::condition_variable sharedCondition_;
    std::mutex sharedMutex_;

    // The take-action exchanges of every connection (each ClientEntry::task); never held
    // across a write.
    std::mutex taskMutex_;
    std::condition_variable taskCondition_;

    std::atomic<bool> stop_{false};
    // Line workers that run (each holds its connection's entry and uses this server).
    std::mutex workersMutex_;
    std::condition_variable workersDone_;
    int workersRunning_ = 0;
    static constexpr std::chrono::seconds LINE_WORKER_IDLE{2};
    std::mutex idLock_;
    int lastRequestId_ = -1;

    std::mutex updateMutex_;
    std::condition_variable updateCondition_;
    std::deque<std::function<void()>> updates_;
    std::thread updateThread_;
    bool updateStop_ = false;

    // Reverse requests: the reverse-request thread hands each connection's requests to a lane
    // of that connection, which answers them in arrival order on a thread of its own, so that
    // a client that stops reading holds up only its own answers.
    struct ReverseLane {
        ClientPtr client;
        std::deque<ReverseRequest> waiting;
        bool busy = false; // a worker runs the lane
        std::thread worker;
    };
    // One lane's worker: answers its requests until none is left.
    void runReverseLane(ClientEntry *key);
    // Counts an answer that is not written (reverseMutex_ held).
    static void countUnanswered(ClientEntry &client, const char *group);
    std::mutex reverseMutex_;
    std::condition_variable reverseCondition_;
    std::deque<ReverseRequest> reverseQueue_;
    std::map<ClientEntry *, ReverseLane> reverseLanes_; // by connection
    // Per connection (reverseMutex_): the bytes of its requests in reverseQueue_ or a lane.
    std::map<ClientEntry *, size_t> reverseBytes_;
    bool laneFinished_ = false;
    // The bytes that may wait toward one connection (VEV_CPS_MAXQUEUED).
    size_t maxQueued_ = 16 * 1024 * 1024;

    int collectionTimeout_ = 60;
    int collectionDelay_ = 0;
    std::mutex registrationWaitMutex_;
    std::condition_variable registrationWaitCondition_;

    int acceptFailures_ = 0;
    static constexpr int ACCEPT_TRACE_PERIOD = 512;
    // Connections that have not registered: each has registerTime_ seconds for its first line
    // (VEV_CPS_REGISTERTIME), and at most maxUnregistered_ wait at once (VEV_CPS_MAXUNREGISTERED).
    int registerTime_ = 5;
    int maxUnregistered_ = 64;
    // The rows one socketData or dataResponse line may give its group (VEV_CPS_MAXROWS).
    int maxRows_ = 100000;
    bool unregisteredFull_ = false; // listener thread only: the cap was met, traced once
    // Out of descriptors: the listener leaves the listening socket alone until then, and
    // traces the episode once.
    std::chrono::steady_clock::time_point acceptPausedUntil_{};
    bool descriptorsExhausted_ = false;
    static constexpr std::chrono::milliseconds ACCEPT_BACKOFF{250};
    // The longest a <shutdown/> notice waits for a connection that does not read.
    static constexpr std::chrono::seconds SHUTDOWN_NOTICE_WAIT{1};

    std::string secret_;
    int (*shutdownQuery_)(void);

    std::mutex runMutex_;
    std::condition_variable runCondition_;
    bool listenerRunning_ = false;
    bool closedAll_ = false;
};

// The text with the values a trace must not show masked: the secret of cpciRegister, the
// value of a property marked as a password and of every environment item (a tag cut off at
// the end of the text has its value masked when it could be one of those).
std::string maskForTrace(const char *text, size_t length);

// One read of a connection: the bytes join the text after its last line feed (`partial`,
// kept from the reads before); `lines` gets every whole line the read completes, `partial`
// keeps the rest.  When `traceView` is given it gets the trace view of the assembled text,
// from the start of its first line through the end of the read, masked as a whole: a secret
// or password split across reads is never shown, nor the part of it one read holds.
void assembleReceived(std::string &partial, const char *data, size_t length, std::string &lines,
                      std::string *traceView);

#endif
