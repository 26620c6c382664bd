// A client's 10,000-row dataResponse line parsed into its record (the decoding parser and
// CPCDataResponseXMLHandler, as the socket server does, copy of the line included), beside
// expat on the same line with a handler that keeps the same rows as strings.
//
// BM_NinePolledClients: the socket server with nine polled clients, the time to collect the
// nine groups one after the other; /0 alone, /1 while a tenth client pushes 2,000-row
// socketData lines without pause and an eleventh, which asked for a large answer of its own,
// stops reading; /2 beside the pusher alone, /3 beside the client that stops reading alone.
// The counter "ratio" is a loaded run's time over that of /0: near 1 when no client holds up
// another.
#include <benchmark/benchmark.h>
#include <expat.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "cpcxmlhandler.h"
#include "cps_socket.h"

namespace {

// Built once, on the first call, so both parsers read identical bytes. Row 60, for example, holds
// host60, 2220 (60 * 37), the escaped text, /var/log/app10.log (60 % 50) and 4 (60 % 7). The
// character reference and entities in the third cell make each row need decoding.
const std::string &responseLine() {
    static const std::string line = [] {
        std::string text = "<dataResponse id=\"7\"><attrGroup name=\"Group_1\"/>";
        for (int r = 0; r < 10000; ++r) {
            text += "<in><a v=\"host" + std::to_string(r) + "\"/><a v=\"" + std::to_string(r * 37) +
                    "\"/><a v=\"caf&#233; &amp; &lt;bar&gt;\"/><a v=\"/var/log/app" + std::to_string(r % 50) +
                    ".log\"/><a v=\"" + std::to_string(r % 7) + "\"/></in>";
        }
        text += "</dataResponse>";
        return text;
    }();
    return line;
}

void BM_AgentRecord(benchmark::State &state) {
    const std::string &line = responseLine();
    std::string buffer;
    for (auto _ : state) {
        // The parser gets a writable pointer, so each iteration works on a fresh copy and the
        // shared line stays intact. After the first iteration the string can reuse its capacity,
        // leaving mostly the byte copy in the measured time.
        buffer = line;
        CPCDataResponseXMLHandler record;
        DecodingParser parser(&record);
        if (!parser.parse(buffer.data())) state.SkipWithError("parse failed");
        // A parse that succeeds but loses rows would look fast, so the count is checked as well as
        // the result.
        if (record.getInstanceList()->getCount() != 10000) state.SkipWithError("rows missing");
        benchmark::DoNotOptimize(record.getInstanceList());
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(line.size()));
}
BENCHMARK(BM_AgentRecord)->Unit(benchmark::kMillisecond);

struct ExpatRows {
    std::vector<std::vector<std::string>> rows;
    // Set by expatStart at "in" and cleared by expatEnd, so an "a" outside a row is ignored and
    // rows.back() is reached only once a row exists.
    bool inRow = false;
};

void XMLCALL expatStart(void *data, const XML_Char *name, const XML_Char **attributes) {
    auto *rows = static_cast<ExpatRows *>(data);
    if (strcmp(name, "in") == 0) {
        rows->rows.emplace_back();
        rows->inRow = true;
    } else if (strcmp(name, "a") == 0 && rows->inRow) {
        // Expat passes names and values alternately, ended by a null pointer: for {"v", "host3",
        // nullptr} the loop looks at index 0, stores index 1 and stops at index 2.
        for (int i = 0; attributes[i] != nullptr; i += 2)
            if (strcmp(attributes[i], "v") == 0) rows->rows.back().emplace_back(attributes[i + 1]);
    }
}

void XMLCALL expatEnd(void *data, const XML_Char *name) {
    if (strcmp(name, "in") == 0) static_cast<ExpatRows *>(data)->inRow = false;
}

void BM_Expat(benchmark::State &state) {
    const std::string &line = responseLine();
    for (auto _ : state) {
        ExpatRows rows;
        XML_Parser parser = XML_ParserCreate("UTF-8");
        XML_SetUserData(parser, &rows);
        XML_SetElementHandler(parser, expatStart, expatEnd);
        // The final 1 tells expat that this is the whole document, so an element left open is an
        // error instead of a wait for more input.
        if (XML_Parse(parser, line.data(), static_cast<int>(line.size()), 1) != XML_STATUS_OK)
            state.SkipWithError("expat failed");
        XML_ParserFree(parser);
        if (rows.rows.size() != 10000) state.SkipWithError("rows missing");
        benchmark::DoNotOptimize(rows.rows.data());
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(line.size()));
}
BENCHMARK(BM_Expat)->Unit(benchmark::kMillisecond);

// ---- nine polled clients beside a pusher and a client that stops reading

class QuietServer : public CPSProviderServer {
public:
    bool isShuttingDown() override { return false; }
    void attributeGroupRegistered(const char *) override {}
    void clientDisconnected(const char *) override {}
    // A large answer: the client that asks for it never reads it.
    void startDataRequest(CPCDataResponseXMLHandler *request, int descriptor) override {
        // Built at the first request and reused, so later runs don't pay for filling 16 MiB again.
        static const std::string huge(16 * 1024 * 1024, 'h');
        if (socket) socket->sendData(huge.c_str(), nullptr, nullptr, request->getRequestID(), descriptor);
    }
    void setSocketData(CPCDataResponseXMLHandler *) override {}
    void setEventData(CPCDataResponseXMLHandler *) override {}
    void registerTaskPrefix(const char *, const char *) override {}
    // Not owned. PolledSetup::start sets it before the server's threads run, since
    // startDataRequest answers through it.
    CPS_Socket *socket = nullptr;
};

// Returns a connected loopback descriptor that the caller must close, or -1. A receiveBuffer of 0
// keeps the system's default size.
int connectTo(unsigned port, int receiveBuffer = 0) {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    // Set before connect, because the TCP window is negotiated while the connection is made.
    if (receiveBuffer > 0) setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

bool sendAll(int fd, const std::string &text) {
    for (size_t done = 0; done < text.size();) {
        // send may take only part of the text, hence the loop. MSG_NOSIGNAL turns a broken
        // connection into an error return; without it SIGPIPE would end the whole benchmark at
        // teardown.
        ssize_t n = send(fd, text.data() + done, text.size() - done, MSG_NOSIGNAL);
        if (n <= 0) return false;
        done += static_cast<size_t>(n);
    }
    return true;
}

// One polled client on its thread: answers every dataRequest with two rows.
void answerRequests(int fd, const std::string &group) {
    std::string pending;
    char buffer[4096];
    for (;;) {
        ssize_t n = recv(fd, buffer, sizeof buffer, 0);
        if (n <= 0) return;
        pending.append(buffer, static_cast<size_t>(n));
        // One recv can bring several lines or end inside one: complete lines are handled here and
        // the rest waits in pending. The erase is in the loop header so that a line skipped by
        // continue is removed too.
        for (size_t lf; (lf = pending.find('\n')) != std::string::npos; pending.erase(0, lf + 1)) {
            const std::string line = pending.substr(0, lf);
            if (line.rfind("<dataRequest id=\"", 0) != 0) continue;
            // The prefix is 17 characters long, so the id starts there: in <dataRequest id="42">
            // the closing quote is at 19 and substr(17, 2) gives 42.
            const std::string id = line.substr(17, line.find('"', 17) - 17);
            sendAll(fd, "<dataResponse id=\"" + id + "\"><attrGroup name=\"" + group +
                            "\"/><in><a v=\"x\"/><a v=\"1\"/></in><in><a v=\"y\"/><a v=\"2\"/></in></dataResponse>\n");
        }
    }
}

struct PolledSetup {
    // Declared before socket, which is built with its address: members are destroyed in reverse
    // order, so the provider outlives the socket.
    QuietServer provider;
    std::unique_ptr<CPS_Socket> socket;
    std::thread listener, reverse;
    std::vector<int> fds;
    std::vector<std::thread> clients;
    std::atomic<bool> stop{false};

    static int running() { return 0; }
    std::string registration(const std::string &group) const {
        return "<cpciRegister ver=\"6\" threaded=\"true\" secret=\"" + socket->getSecret() + "\"><attrGroup name=\"" +
               group + "\" ver=\"1\"/></cpciRegister>\n";
    }
    bool start(bool pushing, bool stalling) {
        // The environment is set before this setup's threads start, as changing it while another
        // thread reads it is a race. The last argument 1 replaces an existing value; the 0 below
        // keeps one.
        setenv("VEV_COLLECTION_TIMEOUT", "60", 1);
        // The stalled answer's error traces would name its 16 MB group.
        setenv("YWN_TRC1", "ERROR > /dev/null", 0);
        socket = std::make_unique<CPS_Socket>(&provider);
        provider.socket = socket.get();
        socket->setShutdownQuery(running);
        if (!socket->open(0)) return false;
        listener = std::thread([this] { socket->run(); });
        reverse = std::thread([this] { socket->runRequestHandler(); });
        for (int i = 0; i < 9; ++i) {
            const std::string group = "Polled_" + std::to_string(i);
            int fd = connectTo(socket->getPort());
            if (fd < 0 || !sendAll(fd, registration(group))) return false;
            // Recorded before the thread starts: the destructor's shutdown of this descriptor is
            // what ends a blocked recv, and without it the join would hang.
            fds.push_back(fd);
            clients.emplace_back(answerRequests, fd, group);
        }
        if (pushing) {
            int pusher = connectTo(socket->getPort());
            if (pusher < 0 || !sendAll(pusher, registration("Pushed"))) return false;
            fds.push_back(pusher);
            std::string rows = "<socketData><attrGroup name=\"Pushed\"/>";
            for (int r = 0; r < 2000; ++r) rows += "<in><a v=\"row" + std::to_string(r) + "\"/><a v=\"1\"/></in>";
            rows += "</socketData>\n";
            // The rows are captured by value because the local string is gone when this block
            // ends, while the thread goes on sending it.
            clients.emplace_back([this, pusher, rows] {
                while (!stop && sendAll(pusher, rows)) {
                }
            });
        }
        if (stalling) {
            // No thread reads this descriptor, and its receive buffer is small, so the 16 MiB
            // answer soon backs up on the server's side.
            int stalled = connectTo(socket->getPort(), 4096);
            if (stalled < 0 || !sendAll(stalled, registration("Stalled")) ||
                !sendAll(stalled, "<dataRequest id=\"1\"><attrGroup name=\"Big\"/></dataRequest>\n"))
                return false;
            fds.push_back(stalled);
        }
        // A successful send doesn't mean the server has handled the registration, so each polled
        // group is awaited. The 30 seconds are shared by all nine, not granted to each.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        for (int i = 0; i < 9; ++i)
            while (!socket->isAttrGroupConnected(("Polled_" + std::to_string(i)).c_str()))
                if (std::chrono::steady_clock::now() > deadline) return false;
                else std::this_thread::sleep_for(std::chrono::milliseconds(1));
        return true;
    }
    // The order matters. stop ends the pusher between lines, and shutting the descriptors down
    // wakes threads blocked in recv or send. They are closed only after the joins, so that no
    // thread uses a number the system has already given to something else.
    ~PolledSetup() {
        stop = true;
        for (int fd : fds) ::shutdown(fd, SHUT_RDWR);
        if (socket) socket->shutdown();
        if (listener.joinable()) listener.join();
        if (reverse.joinable()) reverse.join();
        for (std::thread &t : clients) t.join();
        for (int fd : fds) close(fd);
    }
};

// Mean seconds of the latest /0 run, kept across benchmark runs. It stays 0 when /0 was filtered
// out, and the loaded runs then report no ratio.
double quietSeconds = 0;

void BM_NinePolledClients(benchmark::State &state) {
    const int64_t load = state.range(0);
    const bool loaded = load != 0;
    PolledSetup setup;
    if (!setup.start(load == 1 || load == 2, load == 1 || load == 3)) {
        state.SkipWithError("the clients could not register");
        return;
    }
    double total = 0;
    int64_t collections = 0;
    for (auto _ : state) {
        const auto begin = std::chrono::steady_clock::now();
        // The groups are collected one after the other, so a delay in any one of them lengthens
        // the whole round.
        for (int i = 0; i < 9; ++i) {
            PERF_OBJECT_STATUS status = PERF_OBJECT_ACTIVE;
            PERF_OBJECT_ERROR_CODE code = OBJECT_ACTIVE;
            CPCDataResponseXMLHandler *answer =
                setup.socket->collectData(("Polled_" + std::to_string(i)).c_str(), &status, &code, "B", nullptr, nullptr);
            if (answer == nullptr) state.SkipWithError("a collection got no answer");
            // The answer belongs to the caller. Deleting a null pointer does nothing, so the
            // failed case can pass through here.
            delete answer;
        }
        total += std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
        ++collections;
    }
    const double mean = collections ? total / static_cast<double>(collections) : 0;
    // With a quiet mean of 2 ms, a loaded mean of 3 ms gives a ratio of 1.5.
    if (!loaded) quietSeconds = mean;
    else if (quietSeconds > 0) state.counters["ratio"] = mean / quietSeconds;
}
// Arg(0) must stay first: the other three divide by the mean it leaves in quietSeconds.
BENCHMARK(BM_NinePolledClients)->Arg(0)->Arg(1)->Arg(2)->Arg(3)->Unit(benchmark::kMillisecond)->MinTime(1.0);

} // namespace

BENCHMARK_MAIN();
