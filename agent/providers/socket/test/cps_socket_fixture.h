// The provider socket's tests, shared: a recording provider server, a socket started on
// loopback for each test, and the helpers its tests wait with.
#ifndef AGENT_PROVIDERS_SOCKET_TEST_CPS_SOCKET_FIXTURE_H
#define AGENT_PROVIDERS_SOCKET_TEST_CPS_SOCKET_FIXTURE_H

#include "cps_socket.h"
#include "socket_client.h"
#include "task_helper.h"

#include "metric.h"
#include "resultinstance.h"
#include "resultmetric.h"
#include "auditlog.h"
#include "configmap.h"
#include "utf8string.h"
#include "ywn.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/wait.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <regex>
#include <string>
#include <thread>
#include <vector>

namespace cps_socket_test {

using namespace std::chrono_literals;

// The provider server's side: one line per call, and the reverse requests' answers.
class RecordingServer : public CPSProviderServer {
public:
    bool isShuttingDown() override { return shuttingDown; }
    void attributeGroupRegistered(const char *group) override { record(std::string("registered ") + group); }
    void clientDisconnected(const char *group) override { record(std::string("disconnected ") + group); }
    // Both fields are filled before the answer hook runs, and the thread id before the line is
    // recorded, so a test that has waited for the line can read reverseThread.
    void startDataRequest(CPCDataResponseXMLHandler *request, int descriptor) override {
        reverseThread = std::this_thread::get_id();
        // A request for group Q with id 1 gives "dataRequest Q 1". A null group name becomes empty
        // text and leaves two spaces before the id.
        record("dataRequest " + std::string(request->getAttrGroupName() ? request->getAttrGroupName() : "") + " " +
               std::to_string(request->getRequestID()));
        // Runs outside mutex_, so the hook may block or call record itself. The line is already
        // visible by then, so seeing it does not mean the answer has been sent.
        if (answer) answer(request, descriptor);
    }
    void setSocketData(CPCDataResponseXMLHandler *message) override {
        socketDataThread = std::this_thread::get_id();
        if (onRows) onRows(message);
        // The rows are turned into text during the call, so the recorded line keeps no pointer
        // into the message.
        record("socketData " + (briefRows ? brief(message) : describe(message)));
    }
    void setEventData(CPCDataResponseXMLHandler *message) override { record("pureEvent " + describe(message)); }
    void registerTaskPrefix(const char *prefix, const char *previous) override {
        record(std::string("prefix ") + prefix + " " + (previous ? previous : "(null)"));
    }

    // Rows {a,1} and {b,2} of group Q give "Q [a,1] [b,2]"; without rows only the name is left.
    // Values are not escaped, so one value "a,1" reads the same as two values.
    static std::string describe(CPCDataResponseXMLHandler *message) {
        std::string text = message->getAttrGroupName() ? message->getAttrGroupName() : "(null)";
        if (message->hasParseError()) text += " parse-error";
        List *rows = message->getInstanceList();
        for (int i = 0; i < rows->getCount(); ++i) {
            auto *row = static_cast<instance *>(rows->get(i));
            text += " [";
            for (int v = 0; v < row->values->getCount(); ++v)
                text += std::string(v ? "," : "") + static_cast<instanceValue *>(row->values->get(v))->text;
            text += "]";
        }
        return text;
    }

    // The group and the first value of the first row.
    static std::string brief(CPCDataResponseXMLHandler *message) {
        std::string text = message->getAttrGroupName() ? message->getAttrGroupName() : "(null)";
        List *rows = message->getInstanceList();
        if (rows->getCount() > 0) {
            auto *row = static_cast<instance *>(rows->get(0));
            if (row->values->getCount() > 0) text += std::string(" ") + static_cast<instanceValue *>(row->values->get(0))->text;
        }
        return text;
    }

    void record(const std::string &line) {
        std::lock_guard<std::mutex> g(mutex_);
        calls_.push_back(line);
        changed_.notify_all();
    }
    // Returns a copy, so the caller can walk it while the socket's threads go on recording.
    std::vector<std::string> calls() {
        std::lock_guard<std::mutex> g(mutex_);
        return calls_;
    }
    // Matches the whole line, and a line recorded before the call counts too. To wait for a repeat
    // of the same line, call clear() before causing it. Returns false on timeout.
    bool waitFor(const std::string &line, std::chrono::milliseconds timeout = 5000ms) {
        std::unique_lock<std::mutex> g(mutex_);
        return changed_.wait_for(g, timeout, [&] {
            for (const std::string &call : calls_)
                if (call == line) return true;
            return false;
        });
    }
    void clear() {
        std::lock_guard<std::mutex> g(mutex_);
        calls_.clear();
    }

    std::atomic<bool> shuttingDown{false};
    // A plain std::function without a lock: set it before a request can arrive. If it captures a
    // test's locals, the test must call stop() before they go out of scope.
    std::function<void(CPCDataResponseXMLHandler *, int)> answer;
    // Holds the default id, which equals no running thread's, until the first reverse request.
    std::atomic<std::thread::id> reverseThread{};
    std::atomic<std::thread::id> socketDataThread{};
    // Called in setSocketData before the call is recorded.
    std::function<void(CPCDataResponseXMLHandler *)> onRows;
    // socketData is recorded with its first value only.
    std::atomic<bool> briefRows{false};

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<std::string> calls_;
};

// A group with two text attributes and rows the test sets.
class RowsGroup : public ResultsManager {
public:
    // metrics_ keeps the attributes in the order they are added, so that publish can pair value i
    // of a row with metric i.
    explicit RowsGroup(const char *group) : ResultsManager("K07", group, VY_INTERNAL) {
        for (const char *name : {"Name", "Value"}) {
            auto *metric = new Metric();
            metric->setPortrexName(name);
            metric->setMetricName(name);
            metric->setRawMetricType(STRING_DATA);
            addMetricObject(metric);
            metrics_.push_back(metric);
        }
    }
    // Values past the second are dropped, and a shorter row gets fewer metrics. updateResults runs
    // once, after the last row, and also when there are no rows.
    void publish(const std::vector<std::vector<std::string>> &rows) {
        for (const auto &values : rows) {
            auto *row = new ResultInstance("row", 2);
            for (size_t i = 0; i < values.size() && i < metrics_.size(); ++i) {
                auto text = std::make_unique<UTF8String>();
                text->initFromUTF8String(values[i].c_str());
                row->addMetric(new ResultMetric(metrics_[i], std::move(text)));
            }
            addResultInstance(row);
        }
        updateResults();
    }
    // Collecting adds nothing: the rows come only from publish.
    void internalCollectData(const char *) override {}
    const char *getPerfObjectName() override { return getAttributeGroup(); }
    PERF_OBJECT_STATUS getPerfObjectStatus() override { return PERF_OBJECT_ACTIVE; }
    PERF_OBJECT_ERROR_CODE getPerfErrorCode() override { return errorCode; }
    void printResults() override {}
    PERF_OBJECT_ERROR_CODE errorCode = OBJECT_ACTIVE;

private:
    std::vector<Metric *> metrics_;
};

// Holds the threads that pass it until it opens.
class Gate {
public:
    // The arrival is counted under the lock before the wait, so waitArrival cannot miss it. There
    // is no timeout: a test must call open() before it joins a held thread.
    void pass() {
        std::unique_lock<std::mutex> g(mutex_);
        ++arrived_;
        // Held threads and waitArrival share one condition variable, so all are woken; threads
        // still held check open_ and sleep again.
        changed_.notify_all();
        changed_.wait(g, [this] { return open_; });
    }
    void open() {
        std::lock_guard<std::mutex> g(mutex_);
        open_ = true;
        changed_.notify_all();
    }
    // arrived_ never goes down, so this tells that some thread has reached the gate, not that one
    // is held there now.
    bool waitArrival(std::chrono::milliseconds timeout = 10000ms) {
        std::unique_lock<std::mutex> g(mutex_);
        return changed_.wait_for(g, timeout, [this] { return arrived_ > 0; });
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    bool open_ = false;
    int arrived_ = 0;
};

inline int shuttingDownQuery() { return 1; }
inline int runningQuery() { return 0; }

class CPSSocketTest : public ::testing::Test {
protected:
    void SetUp() override {
        clearSettings();
        setenv("VEV_COLLECTION_TIMEOUT", "2", 1);
    }
    // The settings the tests set go with them: the program's other fixtures (a provider server
    // on the loopback address) must not meet a listener on ::1 that a test here asked for.
    void TearDown() override {
        // The socket's threads are joined before the environment changes, because unsetenv must
        // not run while another thread may read it.
        stop();
        clearSettings();
        unsetenv("VEV_COLLECTION_TIMEOUT");
    }
    static void clearSettings() {
        for (const char *name : {"VEV_COLLECTION_DELAY", "VEV_DP_CLIENT_SECRET", "VEV_DP_ALLOW_REMOTE", "VEV_DP_HOSTNAME",
                                 "VEV_CPS_REGISTERTIME", "VEV_CPS_MAXUNREGISTERED"})
            unsetenv(name);
    }

    // A failed ASSERT leaves only this function, before either thread exists; stop() copes with
    // that through its joinable checks.
    void start() {
        socket_ = std::make_unique<CPS_Socket>(&server_);
        socket_->setShutdownQuery(runningQuery);
        // Port 0 lets the system pick a free port, which clients then learn from getPort.
        ASSERT_TRUE(socket_->open(0));
        ASSERT_NE(socket_->getPort(), 0u);
        listener_ = std::thread([this] { socket_->run(); });
        reverse_ = std::thread([this] { socket_->runRequestHandler(); });
    }
    // The order matters: shutdown lets both loops end, the joins wait for them, and only then may
    // the socket they use be destroyed. A second call finds no socket and returns, so a test may
    // stop early and TearDown still runs.
    void stop() {
        if (!socket_) return;
        socket_->shutdown();
        if (listener_.joinable()) listener_.join();
        if (reverse_.joinable()) reverse_.join();
        socket_.reset();
    }

    std::unique_ptr<TestClient> connect() { return std::make_unique<TestClient>(socket_->getPort()); }

    // Needs a started socket, whose secret it copies. A null ver or threaded leaves that attribute
    // out. Names go in unescaped, and the newline ends the message.
    std::string registration(const std::vector<std::string> &groups, const char *ver = "6", const char *threaded = "true") {
        std::string line = "<cpciRegister";
        if (ver) line += std::string(" ver=\"") + ver + "\"";
        if (threaded) line += std::string(" threaded=\"") + threaded + "\"";
        line += " secret=\"" + socket_->getSecret() + "\">";
        for (const std::string &g : groups) line += "<attrGroup name=\"" + g + "\" ver=\"1\"/>";
        return line + "</cpciRegister>\n";
    }

    // Connects, registers and reads the connection reply; its client id in *id.
    std::unique_ptr<TestClient> registered(const std::vector<std::string> &groups, int *id = nullptr,
                                           const char *ver = "6", const char *threaded = "true") {
        // EXPECT, not ASSERT, because ASSERT cannot be used in a function that returns a value;
        // the client is returned even after a failure.
        auto client = connect();
        EXPECT_TRUE(client->connected());
        EXPECT_TRUE(client->send(registration(groups, ver, threaded)));
        // No std::regex here: clients register on several threads at once.
        std::string reply = client->readLine();
        const std::string head = "<connection id=\"", tail = "\"></connection>";
        // The head has 16 characters and the tail 15, so a reply needs at least 32, which leaves
        // one or more for the id.
        const bool wellFormed = reply.size() > head.size() + tail.size() && reply.rfind(head, 0) == 0 &&
                                reply.compare(reply.size() - tail.size(), tail.size(), tail) == 0;
        EXPECT_TRUE(wellFormed) << reply;
        // atoi stops at the closing quote. *id stays unchanged when the reply is malformed.
        if (id && wellFormed) *id = atoi(reply.c_str() + head.size());
        // The reply goes out before the groups are registered: wait for them.
        const auto deadline = std::chrono::steady_clock::now() + 5s;
        for (const std::string &g : groups) {
            // An earlier registration of the same name also satisfies this wait, so the connected
            // state is polled as well.
            EXPECT_TRUE(server_.waitFor("registered " + g));
            while (!socket_->isAttrGroupConnected(g.c_str()) && std::chrono::steady_clock::now() < deadline)
                std::this_thread::sleep_for(1ms);
            EXPECT_TRUE(socket_->isAttrGroupConnected(g.c_str())) << g;
        }
        return client;
    }

    // Owns the answer and deletes it, so it must not be copied; collect hands it out by
    // unique_ptr.
    struct Collection {
        CPCDataResponseXMLHandler *answer = nullptr;
        PERF_OBJECT_STATUS status = PERF_OBJECT_ACTIVE;
        PERF_OBJECT_ERROR_CODE code = OBJECT_ACTIVE;
        ~Collection() { delete answer; }
    };
    // Runs collectData on the calling thread. A test that plays the client itself starts this with
    // std::async, so that it can read the request and reply meanwhile.
    std::unique_ptr<Collection> collect(const char *group, const char *subnode = nullptr, List *info = nullptr) {
        auto c = std::make_unique<Collection>();
        c->answer = socket_->collectData(group, &c->status, &c->code, "R1", subnode, info);
        return c;
    }

    // The leading space keeps the search from matching the end of a longer attribute name. In a
    // dataRequest line with id 42 the match is at 12, the digits start at 12 + 5 = 17, and 42 is
    // returned; without an id it is -1.
    static int idOf(const std::string &line) {
        const size_t at = line.find(" id=\"");
        if (at == std::string::npos) return -1;
        return atoi(line.c_str() + at + 5);
    }

    // Declared before socket_, so it is destroyed after the socket that holds its address.
    RecordingServer server_;
    std::unique_ptr<CPS_Socket> socket_;
    // Both threads must be joined before the fixture is destroyed, since destroying a joinable
    // std::thread terminates the program; TearDown sees to it through stop().
    std::thread listener_;
    std::thread reverse_;
};

} // namespace cps_socket_test

#endif // AGENT_PROVIDERS_SOCKET_TEST_CPS_SOCKET_FIXTURE_H
