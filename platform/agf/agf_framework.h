// The framework's process-wide state: what the agent set through the AFX_ calls, and the
// main loop of agfmain with the threads it owns.
#ifndef AGF_FRAMEWORK_H
#define AGF_FRAMEWORK_H

#include "afx.h"

#include <atomic>
#include <condition_variable>
#include <functional>
#include <list>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace agf {

// The framework's version, as AFX_SetVersionUsingProduct writes it.
inline constexpr char kFrameworkVersion[] = "01.00.00";

class RowSink;
class ControlListener;

// What one control request may hold for its client, and the time a client has for each
// message: the defaults, and the settings that change them (read when a run starts).
struct ClientLimits {
    static constexpr size_t kDefaultRows = 100000;
    static constexpr size_t kDefaultBytes = 64 * 1024 * 1024;
    static constexpr int kDefaultTimeoutSeconds = 30;
    size_t rows = kDefaultRows;   // AGF_REQUEST_MAX_ROWS
    size_t bytes = kDefaultBytes; // AGF_REQUEST_MAX_BYTES
    int timeoutSeconds = kDefaultTimeoutSeconds; // AGF_CLIENT_TIMEOUT
};

// Starts a thread with SIGHUP, SIGINT, SIGPIPE and SIGTERM blocked, because the agent
// handles those signals on one thread of its own; name (at most 15 characters) is the
// thread's name in /proc.
std::thread startThread(const char *name, std::function<void()> body);

class Framework {
public:
    static Framework &instance();

    // ---- the AFX_ calls
    int setVersionUsingProduct(const char *product, char *buf, int size);
    int setNodeType(const char *nodeType);
    int setAffinity(const char *affinity);
    int setAffinityVersion(int version);
    int registerAgentLoader(AFX_AgentLoader loader);
    int registerCommandCallback(const char *name, AFX_CommandCallback callback);
    int registerStopCallback(AFX_StopCallback callback);
    // AFX_Shutdown: recorded as the agent's call, then requestStop.
    int shutdown(int code);

    const char *productName();
    const char *originNode();
    const char *nodeType();
    int affinityCount();
    const char *affinity(int index);
    int affinityVersion();
    AFX_CommandCallback commandCallback(const char *name);
    int callCount();
    const char *call(int index);

    // ---- the main loop
    int run();
    // Asks the running loop to stop; nothing outside a run.  Never blocks for long.
    void requestStop();
    // Blocks until the running loop has called ZvTerminate and removed its socket; at once
    // outside a run.
    void waitUntilStopped();

    // "key<TAB>value" lines describing the agent, for the status verb.
    std::vector<std::string> statusLines();
    // Adds a line to the record of the agent's AFX_ calls.
    void recordCall(const std::string &call);

    // ---- calls of the control verbs into the agent
    // Counts one verb's use of the agent (its table managers, requests and command
    // callback): false once the run stops, when no new use may begin.  At shutdown the
    // framework waits for every use to end before it calls ZvTerminate.
    bool enterAgent();
    void leaveAgent();
    // From the moment a stop is asked until the next run starts.
    bool stopping() const { return stopping_.load(); }
    // From the first stop asked for the rest of the process (AFX_QueryShutdown).
    bool shutdownBegun() const { return shutdownBegun_.load(); }
    // The limits of the current run (the defaults before the first).
    ClientLimits clientLimits() const;
    // Sinks whose consumers are woken when a stop is asked.
    void addSink(RowSink *sink);
    void removeSink(RowSink *sink);

private:
    enum class RunState { Idle, Starting, Serving, Stopping, Stopped };
    Framework() = default;
    const char *intern(const std::string &text); // callers hold mutex_
    void record(const std::string &call);        // callers hold mutex_
    void refreshOriginNode();                    // callers hold mutex_
    void signalStopLocked();
    void callLoader();
    void closeAgentCalls();
    void callTerminate();
    // Takes connections and reads their request lines until the stop.
    void serveConnections(ControlListener &listener, int stopFd);
    // Answers one whole request line on a thread of its own, and closes the connection.
    void serveRequest(int fd, const std::string &line, const std::string &client);
    void connectionEnded();
    void waitForConnections(); // until every connection thread has ended

    std::mutex mutex_;
    std::condition_variable stateChanged_;

    // What the agent set.
    std::set<std::string> texts_; // interned texts handed out as const char*
    std::string product_;
    std::string nodeType_;
    std::vector<const char *> affinities_;
    int affinityVersion_ = 0;
    AFX_AgentLoader loader_ = nullptr;
    std::map<std::string, AFX_CommandCallback> callbacks_;
    AFX_StopCallback stopCallback_ = nullptr;
    std::vector<const char *> calls_;
    std::atomic<const char *> originNode_{nullptr};

    // The current run.
    RunState state_ = RunState::Idle;
    bool stopPending_ = false; // asked to stop before the stop pipe existed
    int stopRead_ = -1;        // readable once the run is stopping; never drained
    int stopWrite_ = -1;
    bool loaderCalled_ = false;
    bool loaderDone_ = false; // the loader returned, or there was none to call
    int loaderResult_ = 0;
    std::string address_;
    // Connection threads (one per request served) are detached, so that a process ending while
    // one has just finished leaves no thread unjoined; the stop waits on the count instead.
    std::mutex connectionsMutex_;
    std::condition_variable connectionsChanged_;
    size_t openConnections_ = 0;
    std::atomic<bool> stopping_{false};
    std::atomic<bool> shutdownBegun_{false};
    bool agentClosed_ = false; // no new enterAgent
    int agentCalls_ = 0;       // verbs inside the agent now
    std::atomic<size_t> maxRows_{ClientLimits::kDefaultRows};
    std::atomic<size_t> maxBytes_{ClientLimits::kDefaultBytes};
    std::atomic<int> clientTimeout_{ClientLimits::kDefaultTimeoutSeconds};
    std::mutex sinksMutex_;    // after mutex_ when both are held
    std::set<RowSink *> sinks_;
};

// One verb's use of the agent, for as long as the object lives; test it before use.
class AgentCall {
public:
    explicit AgentCall(Framework &framework)
        : framework_(framework), entered_(framework.enterAgent()) {}
    ~AgentCall() {
        if (entered_) framework_.leaveAgent();
    }
    AgentCall(const AgentCall &) = delete;
    AgentCall &operator=(const AgentCall &) = delete;
    explicit operator bool() const { return entered_; }

private:
    Framework &framework_;
    bool entered_;
};

} // namespace agf

#endif // AGF_FRAMEWORK_H
