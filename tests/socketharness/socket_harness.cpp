// A socket server on loopback for tests driven from outside (tests/socketharness/*.py).
//
//   socket_harness [PORT]      (default 0: a free port)
//
// Prints "port N" and "secret S", then one line per call the server makes of its provider
// server ("call registered G", "call socketData G [a,b]", ...).  Reads commands, one a line,
// from standard input, and prints one answer line for each:
//   collect GROUP              -> "collect GROUP status=S code=C rows=a,b;c"
//   task GROUP|- NAME ID TIMEOUT COMMAND...
//                              -> "task rc=N out=a|b inst=x|y"
//   rows GROUP a,b;c,d         the rows that reverse requests for GROUP are answered with
//   start GROUP RID / stop GROUP RID   request-information notices -> "ok"
// Stops on SIGTERM (or at the end of standard input) with status 0.
#include "cps_socket.h"
#include "metric.h"
#include "resultinstance.h"
#include "resultmetric.h"
#include "utf8string.h"

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <iostream>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

// Shared by the listener, the reverse handler and every command thread, all of which print.
std::mutex outputMutex;

// Text, newline and flush happen under one hold, so lines never mix. The flush is needed because
// stdout to a pipe is buffered in blocks, and a test waiting for the line would not see it.
void say(const std::string &line) {
    std::lock_guard<std::mutex> g(outputMutex);
    fputs(line.c_str(), stdout);
    fputc('\n', stdout);
    fflush(stdout);
}

// Inner empty parts are kept, a last one is not: "a,,b" gives three parts, "a,b," gives two, and
// an empty text none.
std::vector<std::string> split(const std::string &text, char by) {
    std::vector<std::string> parts;
    std::string part;
    std::istringstream in(text);
    while (std::getline(in, part, by)) parts.push_back(part);
    return parts;
}

// A results manager with text columns C0, C1 and so on, whose rows are handed in through publish
// instead of being collected.
class HarnessGroup : public ResultsManager {
public:
    explicit HarnessGroup(const char *group, int columns) : ResultsManager("K07", group, VY_INTERNAL) {
        for (int i = 0; i < columns; ++i) {
            auto *metric = new Metric();
            const std::string name = "C" + std::to_string(i);
            metric->setPortrexName(name.c_str());
            metric->setMetricName(name.c_str());
            metric->setRawMetricType(STRING_DATA);
            addMetricObject(metric);
            metrics_.push_back(metric);
        }
    }
    // Values are matched to columns by position. A short row gets fewer metrics, and values beyond
    // the last column are dropped. updateResults runs once, after the last row was added.
    void publish(const std::vector<std::vector<std::string>> &rows) {
        for (const auto &values : rows) {
            auto *row = new ResultInstance("row", static_cast<int32_t>(metrics_.size()));
            for (size_t i = 0; i < values.size() && i < metrics_.size(); ++i) {
                auto text = std::make_unique<UTF8String>();
                text->initFromUTF8String(values[i].c_str());
                row->addMetric(new ResultMetric(metrics_[i], std::move(text)));
            }
            addResultInstance(row);
        }
        updateResults();
    }
    // Does nothing, as the rows are already there from publish.
    void internalCollectData(const char *) override {}
    const char *getPerfObjectName() override { return getAttributeGroup(); }
    PERF_OBJECT_STATUS getPerfObjectStatus() override { return PERF_OBJECT_ACTIVE; }
    PERF_OBJECT_ERROR_CODE getPerfErrorCode() override { return OBJECT_ACTIVE; }
    void printResults() override {}

private:
    // Plain pointers to the metrics given to addMetricObject, kept so that publish can find a
    // column by its index.
    std::vector<Metric *> metrics_;
};

// Writes rows in the form that the rows command reads: a row of a and b followed by a row of c
// gives "a,b;c". The list is untyped, so the casts rely on it holding instance objects with
// instanceValue entries.
std::string rowsText(CPCDataResponseXMLHandler *record) {
    std::string text;
    List *rows = record->getInstanceList();
    for (int i = 0; i < rows->getCount(); ++i) {
        auto *row = static_cast<instance *>(rows->get(i));
        if (i) text += ";";
        for (int v = 0; v < row->values->getCount(); ++v)
            text += std::string(v ? "," : "") + static_cast<instanceValue *>(row->values->get(v))->text;
    }
    return text;
}

// Prints each call the server makes of its provider, and answers data requests from the groups
// that the rows command stored. The calls come on the server's threads while command threads
// change groups, hence the mutex.
class Recorder : public CPSProviderServer {
public:
    bool isShuttingDown() override { return false; }
    void attributeGroupRegistered(const char *group) override { say(std::string("call registered ") + group); }
    void clientDisconnected(const char *group) override { say(std::string("call disconnected ") + group); }
    void startDataRequest(CPCDataResponseXMLHandler *request, int descriptor) override {
        // A request without a group name is looked up and answered under "".
        const char *group = request->getAttrGroupName() ? request->getAttrGroupName() : "";
        say("call dataRequest " + std::string(group) + " " + std::to_string(request->getRequestID()));
        // Held until the data is sent: the rows command destroys the old group when it stores a
        // new one, and must not do so while rows still points to it.
        std::lock_guard<std::mutex> g(groupsMutex);
        auto found = groups.find(group);
        // A group that no rows command has set is still answered, with a null manager.
        HarnessGroup *rows = found != groups.end() ? found->second.get() : nullptr;
        // The results lock is taken inside groupsMutex; keep that order wherever both are needed.
        if (rows) rows->acquireResultsLock();
        socket->sendData(group, request->getSubnode(), rows, request->getRequestID(), descriptor);
        if (rows) rows->releaseResultsLock();
    }
    void setSocketData(CPCDataResponseXMLHandler *m) override {
        say(std::string("call socketData ") + (m->getAttrGroupName() ? m->getAttrGroupName() : "") +
            (m->hasParseError() ? " parse-error" : "") + " " + rowsText(m));
    }
    void setEventData(CPCDataResponseXMLHandler *m) override {
        say(std::string("call pureEvent ") + (m->getAttrGroupName() ? m->getAttrGroupName() : "") + " " + rowsText(m));
    }
    void registerTaskPrefix(const char *prefix, const char *previous) override {
        say(std::string("call prefix ") + prefix + " " + (previous ? previous : "(null)"));
    }

    // Set by main after both objects exist, since the socket's constructor needs the recorder. It
    // must be set before the server's threads start, because startDataRequest uses it unchecked.
    CPS_Socket *socket = nullptr;
    std::mutex groupsMutex;
    std::map<std::string, std::unique_ptr<HarnessGroup>> groups;
};

// Empties the list as it goes: each entry is a malloc'ed string, freed once its text is copied,
// and clear drops the dead pointers. Entries a and b give "a|b".
std::string joined(List &list) {
    std::string text;
    for (int i = 0; i < list.getCount(); ++i) {
        text += std::string(i ? "|" : "") + static_cast<char *>(list.get(i));
        free(list.get(i));
    }
    list.clear();
    return text;
}

// Runs on a thread of its own for each input line, so answers may come in another order than the
// commands.
void command(Recorder &recorder, CPS_Socket &socket, const std::string &line) {
    std::istringstream in(line);
    std::string verb, group;
    in >> verb >> group;
    if (verb == "collect") {
        PERF_OBJECT_STATUS status = PERF_OBJECT_ACTIVE;
        PERF_OBJECT_ERROR_CODE code = OBJECT_ACTIVE;
        // The answer belongs to the caller and is deleted below; a null one prints empty rows.
        // Status and code are printed as the call leaves them.
        CPCDataResponseXMLHandler *answer = socket.collectData(group.c_str(), &status, &code, "R", nullptr, nullptr);
        say("collect " + group + " status=" + std::to_string(status) + " code=" + std::to_string(code) +
            " rows=" + (answer ? rowsText(answer) : ""));
        delete answer;
    } else if (verb == "task") {
        std::string name;
        int id = 0, timeout = 0;
        in >> name >> id >> timeout;
        std::string rest;
        std::getline(in, rest);
        // Reading the timeout stops before the blank that follows it. Just that one is dropped, so
        // further blanks stay part of the command.
        if (!rest.empty() && rest[0] == ' ') rest.erase(0, 1);
        TaskRequestInfo info;
        // These pointers are good only while name and rest live, which both do until executeTask
        // has returned.
        info.name = name.c_str();
        info.command = rest.c_str();
        info.taskId = id;
        info.timeout = timeout;
        List instances, output;
        const int rc = socket.executeTask(group == "-" ? nullptr : group.c_str(), info, -7, &instances, &output);
        const std::string out = joined(output);
        say("task rc=" + std::to_string(rc) + " out=" + out + " inst=" + joined(instances));
    } else if (verb == "rows") {
        std::string rowsSpec;
        std::getline(in, rowsSpec);
        if (!rowsSpec.empty() && rowsSpec[0] == ' ') rowsSpec.erase(0, 1);
        std::vector<std::vector<std::string>> rows;
        // The widest row sets the number of columns: "a,b;c" makes two, and its second row fills
        // only the first.
        size_t columns = 0;
        for (const std::string &row : split(rowsSpec, ';')) {
            rows.push_back(split(row, ','));
            columns = std::max(columns, rows.back().size());
        }
        auto rowsGroup = std::make_unique<HarnessGroup>(group.c_str(), static_cast<int>(columns));
        // Filled before it goes into the map, so a data request sees either the old group or the
        // complete new one.
        rowsGroup->publish(rows);
        std::lock_guard<std::mutex> g(recorder.groupsMutex);
        recorder.groups[group] = std::move(rowsGroup);
        say("ok");
    } else if (verb == "start" || verb == "stop") {
        std::string rid;
        in >> rid;
        List items;
        RequestInfoItem item;
        item.name = strdup("N");
        item.value = strdup("V");
        items.add(&item);
        if (verb == "start")
            socket.sendStartReqInfo(group.c_str(), rid.c_str(), &items, nullptr);
        else
            socket.sendStopReqInfo(group.c_str(), rid.c_str(), nullptr);
        // Takes out the pointer to the local item, which is destroyed before the list because it
        // was declared after it.
        items.clear();
        say("ok");
    } else {
        say("unknown command");
    }
}

} // namespace

int main(int argc, char **argv) {
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGTERM);
    sigaddset(&stopSignals, SIGPIPE);
    // Done before any thread is made, as threads inherit the mask. SIGTERM then waits for the
    // sigwait below instead of ending the process, and a write to a closed peer returns an error
    // instead of killing the server.
    pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);

    Recorder recorder;
    CPS_Socket socket(&recorder);
    recorder.socket = &socket;
    socket.open(argc > 1 ? atoi(argv[1]) : 0);
    // Asked for after open, so that with port 0 it is the port the system chose. Both lines are
    // printed before the serving threads start.
    say("port " + std::to_string(socket.getPort()));
    say("secret " + socket.getSecret());
    std::thread listener([&] { socket.run(); });
    std::thread reverse([&] { socket.runRequestHandler(); });
    std::thread commands([&] {
        std::string line;
        while (std::getline(std::cin, line)) {
            // Each command on a thread of its own, so that several may wait at once.
            std::thread([&recorder, &socket, line] { command(recorder, socket, line); }).detach();
        }
        // The end of input takes the same way out as a SIGTERM from outside.
        kill(getpid(), SIGTERM);
    });
    // Detached because the reader may still be blocked on standard input at the stop, where a join
    // would hang.
    commands.detach();
    int signal = 0;
    sigset_t terminate;
    sigemptyset(&terminate);
    // Only SIGTERM is waited for; a pending SIGPIPE must not stop the server.
    sigaddset(&terminate, SIGTERM);
    sigwait(&terminate, &signal);
    // Comes before the joins, as both threads sit in the server's loops until it is told to stop.
    socket.shutdown();
    listener.join();
    reverse.join();
    say("stopped");
    // Commands still waiting may hold the server: end without destructors.
    fflush(stdout);
    // _exit does not write out stdio buffers, which is why stdout is flushed first.
    _exit(0);
}
