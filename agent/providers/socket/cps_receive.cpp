// The socket server's reading: masking what traces show, assembling lines from reads, the
// first line's secret, and the dispatch of each line a client sends by its kind.
#include "cps_socket.h"

#include "configfile.h"
#include "configupdates.h"
#include "socketprovider_internal.h"
#include "threadstart.h"
#include "ywn.h"

#include <pthread.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>
#include <memory>

using socketprovider::startsWith;
using socketprovider::traceText;

namespace {

// The most bytes one receive() call takes from a socket; a longer line is gathered in
// client->partial over several reads.
constexpr size_t READ_SIZE = 4095;

// Equal texts, compared in time that depends on the lengths only.
bool secretsEqual(const std::string &expected, const char *given) {
    if (given == nullptr) return false;
    const size_t length = strlen(given);
    // Differing lengths decide on their own: for expected "abc" and given "abcd" the loop finds no
    // difference, yet this 1 remains.
    unsigned char difference = length == expected.size() ? 0 : 1;
    // The loop goes on after a difference, since stopping would show in its duration how much
    // matched. Positions past the end of the given text count as 0 instead of being read.
    for (size_t i = 0; i < expected.size(); ++i)
        difference |= static_cast<unsigned char>(expected[i] ^ (i < length ? given[i] : 0));
    return difference == 0;
}

} // namespace

// ---- masking

std::string maskForTrace(const char *text, size_t length) {
    // Works on a copy, so the text to be parsed keeps its values. The name of each tag picks the
    // attribute whose value becomes ****; tags of other names stay as they are.
    std::string out(text, length);
    size_t pos = 0;
    while ((pos = out.find('<', pos)) != std::string::npos) {
        // A closing tag yields an empty name, because its slash ends the name at once, so nothing
        // in it is masked.
        size_t nameEnd = pos + 1;
        while (nameEnd < out.size() && out[nameEnd] != ' ' && out[nameEnd] != '>' && out[nameEnd] != '/') ++nameEnd;
        const std::string name = out.substr(pos + 1, nameEnd - pos - 1);
        size_t tagEnd = out.find('>', nameEnd);
        const bool complete = tagEnd != std::string::npos;
        if (!complete) tagEnd = out.size();
        const char *masked = nullptr;
        if (name == "cpciRegister")
            masked = "secret=\"";
        else if (name == "environment")
            masked = "value=\"";
        else if (name == "property") {
            const std::string tag = out.substr(pos, tagEnd - pos);
            // In a cut-off tag the password mark may lie in the part that is absent, so the value
            // is masked without it.
            if (!complete || tag.find("password=\"true\"") != std::string::npos) masked = "value=\"";
        }
        if (masked != nullptr) {
            // Every occurrence inside the tag (a later attribute of the same name counts).
            size_t at = pos;
            while ((at = out.find(masked, at)) != std::string::npos && at < tagEnd) {
                // Only an attribute name: a blank in front of it.
                if (at == 0 || out[at - 1] != ' ') {
                    // Skips a longer attribute name that merely ends the same way, such as
                    // defaultvalue when value is sought.
                    at += strlen(masked);
                    continue;
                }
                const size_t valueStart = at + strlen(masked);
                size_t valueEnd = out.find('"', valueStart);
                // A value without a closing quote inside the tag is masked up to the tag's end.
                if (valueEnd == std::string::npos || valueEnd > tagEnd) valueEnd = tagEnd;
                out.replace(valueStart, valueEnd - valueStart, "****");
                // The tag's end moves with the text: an eight-character value makes it four
                // smaller, an empty one four larger. A stale end would miss an attribute or run
                // into the next tag.
                tagEnd = tagEnd - (valueEnd - valueStart) + 4;
                at = valueStart + 4;
            }
        }
        // The name lies in front of the replaced values, so nameEnd still holds, and being past
        // pos it moves the scan forward.
        pos = nameEnd;
    }
    return out;
}

// Joins the kept text with the new bytes and splits behind the last line feed. With "ab" kept and
// a read of "cd", line feed, "ef", lines becomes "abcd" with its line feed and partial "ef".
void assembleReceived(std::string &partial, const char *data, size_t length, std::string &lines, std::string *traceView) {
    lines.clear();
    // As lines was just cleared, the swap empties partial and takes over its buffer. Without a
    // line feed the buffer is swapped back, so a long line is not copied at every read.
    lines.swap(partial);
    lines.append(data, length);
    if (traceView != nullptr) *traceView = traceText(lines.data(), lines.size());
    // Only the read's own bytes can hold a new line feed (a long line grows read by read).
    const char *lineFeed = static_cast<const char *>(memrchr(data, '\n', length));
    if (lineFeed == nullptr) {
        lines.swap(partial);
        lines.clear();
        return;
    }
    // Turns the position within the read into one within lines: 10 kept bytes and a read of 6 with
    // the line feed at 3 give 16 - 6 + 3 = 13.
    const size_t lastLineFeed = lines.size() - length + static_cast<size_t>(lineFeed - data);
    partial.assign(lines, lastLineFeed + 1, std::string::npos);
    lines.resize(lastLineFeed + 1);
}

// ---- reading

int CPS_Socket::receive(std::string &out, const ClientPtr &client) {
    // Returns -1 when the connection is to be closed, otherwise 0; 0 with an empty out means that
    // no line is complete yet.
    TRC1_FUNCTION();
    out.clear();
    char buffer[READ_SIZE];
    const ssize_t got = recv(client->fd(), buffer, sizeof buffer, 0);
    if (got == 0) {
        // While unregistered is set, the end of the connection is traced as a detail, not as an
        // error; registerClient() clears the flag.
        if (client->unregistered)
            TRC1(TRC1_DETAIL, "Socket provider on socket %d has closed its connection.", client->fd());
        else
            TRC1(TRC1_ERROR, "Receive from client socket %d failed with return of 0.", client->fd());
        return -1;
    }
    if (got < 0) {
        // No data was there to read: out stays empty and the connection stays open for the next
        // read.
        if (errno == EINTR || errno == EAGAIN) return 0;
        if (client->unregistered && errno == ECONNRESET)
            TRC1(TRC1_DETAIL, "Connection reset by peer socket client %d.", client->fd());
        else
            TRC1(TRC1_ERROR, "Receive from client socket %d failed with errno=%d.", client->fd(), errno);
        return -1;
    }
    const size_t length = static_cast<size_t>(got);
    // Traces show the assembled text, masked as a whole, never one read by itself.
    std::string shown;
    const bool dump = TRC1_ON(TRC1_DUMP);
    assembleReceived(client->partial, buffer, length, out, dump ? &shown : nullptr);
    if (dump) TRC1(TRC1_DUMP, "Buffer after receive: %s", shown.c_str());
    // The tail behind a line feed is at most 4094 bytes of this one read, so the length limits
    // below are checked just for reads without a line feed.
    if (!out.empty()) {
        if (!client->partial.empty() && TRC1_ON(TRC1_DETAIL))
            TRC1(TRC1_DETAIL, "Received partial data for socket %d, save it away for the next read: |%s|", client->fd(),
                 traceText(client->partial.data(), client->partial.size()).c_str());
        return 0;
    }
    if (TRC1_ON(TRC1_DETAIL))
        TRC1(TRC1_DETAIL, "Received JUST partial data for socket %d, keep reading: |%s|", client->fd(),
             traceText(client->partial.data(), client->partial.size()).c_str());
    if (!client->authenticated && client->partial.size() > UNREGISTERED_LINE_LIMIT) {
        TRC1(TRC1_ERROR, "Refused data provider on socket %d from %s: %zu bytes without a line feed before registering",
             client->fd(), client->peer.c_str(), client->partial.size());
        return -1;
    }
    if (client->partial.size() > LINE_LIMIT) {
        // The overlong text is ended by force and handed on as a line. As out is empty here, the
        // swap also empties partial, and gathering starts afresh.
        client->partial += '\n';
        out.swap(client->partial);
        TRC1(TRC1_ERROR, "Received over 500MB of data without a newline, there is a problem with the client on socket: %d",
             client->fd());
    }
    return 0;
}

// Reads once, then passes each complete line to the connection's worker through queueLine() or
// straight to handleLine(). True means that the connection was closed or a line handled here
// reported a change.
bool CPS_Socket::clientSocketWorker(const ClientPtr &client) {
    TRC1_FUNCTION();
    std::string text;
    text.reserve(4096);
    if (receive(text, client) != 0) {
        if (client->unregistered)
            TRC1(TRC1_STATE, "The socket client closed the connection on socket %d", client->fd());
        {
            // Lines read before the end are handled first; the listener closes the
            // connection once its worker is through with them.
            std::lock_guard<std::mutex> g(client->lines.mutex);
            if (client->lines.pending()) {
                // Set under the mutex under which the worker checks closeWhenDrained.
                // closeAsFailure keeps for closeDrainedClients() what closeClient() would have
                // been told now.
                client->lines.closeAsFailure = !client->unregistered;
                client->lines.closeWhenDrained = true;
                return false;
            }
        }
        closeClient(client, !client->unregistered);
        return true;
    }
    if (text.empty()) return false;
    if (TRC1_ON(TRC1_DUMP)) TRC1(TRC1_DUMP, "Received client data: %s", traceText(text.data(), text.size()).c_str());
    bool changed = false;
    char *cursor = text.data();
    char *end = cursor + text.size();
    while (cursor < end) {
        char *lineFeed = static_cast<char *>(memchr(cursor, '\n', static_cast<size_t>(end - cursor)));
        // The text from receive() ends with a line feed, so this is a guard; end is the string's
        // own terminator, where writing a zero is allowed.
        if (lineFeed == nullptr) lineFeed = end;
        *lineFeed = '\0';
        const size_t length = static_cast<size_t>(lineFeed - cursor);
        // Before authentication a line is handled on this thread, so the outcome is settled when
        // the next line of the same read is looked at.
        if (client->authenticated) {
            // Only a line that is the whole text may be moved from it.
            const bool whole = cursor == text.data() && lineFeed + 1 >= end;
            if (queueLine(client, cursor, length, whole ? &text : nullptr)) {
                // The text has been moved away, so cursor and end no longer point into it.
                if (whole) break;
                cursor = lineFeed + 1;
                continue;
            }
        }
        bool closed = false;
        if (handleLine(client, cursor, length, &closed)) changed = true;
        if (closed) return true;
        cursor = lineFeed + 1;
    }
    return changed;
}

// ---- the connections' line workers

namespace {

// Set on a line worker's thread: the server's stop does not wait for the worker it runs on.
thread_local bool onLineWorker = false;

} // namespace

// Returns false when the caller has to handle the line itself, true when it was queued or, for
// want of a thread, already handled.
bool CPS_Socket::queueLine(const ClientPtr &client, const char *line, size_t length, std::string *whole) {
    TRC1_FUNCTION();
    auto &lines = client->lines;
    const bool pushed = startsWith(line, "<socketData") || startsWith(line, "<pureEvent");
    std::unique_lock<std::mutex> g(lines.mutex);
    // Other kinds pass straight through while nothing is pending. Otherwise they queue as well, so
    // that a taskResponse sent after a socketData is not handled before it.
    if (!pushed && !lines.pending()) return false;
    if (whole != nullptr) {
        // Cuts off the former line feed, then moves the buffer without a copy; line points into
        // that buffer and must not be used afterwards.
        whole->resize(length);
        lines.waiting.push_back(std::move(*whole));
    } else {
        lines.waiting.emplace_back(line, length);
    }
    // The overhead makes many short lines count too. runLineWorker() subtracts the same sum for
    // each line; if the two differed, the total would drift.
    lines.bytes += length + LINE_OVERHEAD;
    if (lines.bytes >= PUSHED_LINES_LIMIT && !lines.held) {
        TRC1(TRC1_DETAIL, "Socket %d has %zu bytes of lines waiting to be handled; it is not read until they are",
             client->fd(), lines.bytes);
        lines.held = true;
    }
    if (lines.worker) {
        lines.ready.notify_one();
        return true;
    }
    {
        // Counted before the thread starts, so waitForLineWorkers() cannot miss a worker that is
        // about to run.
        std::lock_guard<std::mutex> w(workersMutex_);
        ++workersRunning_;
    }
    lines.worker = true;
    // The lambda's own copy of client keeps the client object alive while the worker runs.
    std::thread worker = startThreadOrTrace("a data provider connection's worker", [this, client] { runLineWorker(client); });
    if (worker.joinable()) {
        worker.detach();
        return true;
    }
    // No thread: the listener handles the connection's lines itself, in order.
    lines.worker = false;
    {
        std::lock_guard<std::mutex> w(workersMutex_);
        --workersRunning_;
    }
    std::deque<std::string> waiting;
    // Taken out of the shared queue so that the lines can be handled with the mutex released.
    waiting.swap(lines.waiting);
    lines.bytes = 0;
    lines.held = false;
    g.unlock();
    for (std::string &text : waiting) {
        // Stays false: handleLine() sets it when authentication fails, and clientSocketWorker()
        // queues lines of authenticated clients only.
        bool closed = false;
        handleLine(client, text.data(), text.size(), &closed);
    }
    return true;
}

// Takes the connection's lines one by one in order and handles each with the mutex released. It
// ends at the stop, on a closed descriptor, when drained for closing, or after an idle wait.
void CPS_Socket::runLineWorker(const ClientPtr &client) {
    pthread_setname_np(pthread_self(), "cdp-cps-lines");
    onLineWorker = true;
    TRC1_FUNCTION();
    auto &lines = client->lines;
    const int descriptor = client->fd();
    std::unique_lock<std::mutex> g(lines.mutex);
    for (;;) {
        lines.busy = false;
        if (stop_ || client->fd() == -1) {
            // Closed at the stop (or after a failed descriptor): what waits is not handled.
            if (!lines.waiting.empty())
                TRC1(TRC1_ERROR, "%zu lines of the data provider on socket %d are dropped: the connection was closed",
                     lines.waiting.size(), descriptor);
            lines.waiting.clear();
            lines.bytes = 0;
            break;
        }
        if (lines.waiting.empty()) {
            if (lines.closeWhenDrained) {
                // The worker does not close the connection itself; the listener is woken to do it
                // in closeDrainedClients().
                wakeListener();
                break;
            }
            const bool more = lines.ready.wait_for(g, LINE_WORKER_IDLE, [&] {
                return !lines.waiting.empty() || stop_ || client->fd() == -1 || lines.closeWhenDrained;
            });
            // The mutex stays held from the timeout until worker is false, so queueLine() either
            // reaches this worker in time or starts a new one, and no line is stranded.
            if (!more) break;
            continue;
        }
        std::string line = std::move(lines.waiting.front());
        lines.waiting.pop_front();
        lines.bytes -= line.size() + LINE_OVERHEAD;
        // Marks the time in which the line has left the queue but is still being handled.
        lines.busy = true;
        // Reading resumes at half the limit, not just below it, so the connection does not switch
        // between held and read at every line.
        if (lines.held && lines.bytes <= PUSHED_LINES_LIMIT / 2) {
            lines.held = false;
            wakeListener();
        }
        g.unlock();
        bool closed = false;
        handleLine(client, line.data(), line.size(), &closed);
        // Gives back the line's memory before the mutex is taken again.
        line.clear();
        line.shrink_to_fit();
        g.lock();
    }
    lines.worker = false;
    // A worker that ends at the stop or on a closed descriptor can leave the connection held, so
    // the hold is lifted here.
    if (lines.held) {
        lines.held = false;
        wakeListener();
    }
    g.unlock();
    std::lock_guard<std::mutex> w(workersMutex_);
    // The last use of this server: its stop may go on once the count is 0.
    --workersRunning_;
    workersDone_.notify_all();
}

// Collects the clients under clientsMutex_ and closes them afterwards, so closeClient() runs with
// neither that mutex nor a connection's line mutex held.
void CPS_Socket::closeDrainedClients() {
    TRC1_FUNCTION();
    std::vector<ClientPtr> ended;
    {
        std::lock_guard<std::mutex> g(clientsMutex_);
        for (const ClientPtr &client : clients_)
            if (client->lines.closeWhenDrained) ended.push_back(client);
    }
    for (const ClientPtr &client : ended) {
        bool failure;
        {
            std::lock_guard<std::mutex> g(client->lines.mutex);
            // Still has lines to handle; its worker wakes the listener again once they are done.
            if (client->lines.pending()) continue;
            failure = client->lines.closeAsFailure;
        }
        closeClient(client, failure);
    }
}

void CPS_Socket::waitForLineWorkers() {
    std::unique_lock<std::mutex> w(workersMutex_);
    // A worker that calls this would otherwise wait for itself: with three running, one of them
    // the caller, the wait ends when the count reaches 1.
    const int own = onLineWorker ? 1 : 0;
    workersDone_.wait(w, [&] { return workersRunning_ <= own; });
}

// Settles the secret only; on success handleLine() goes on to register the groups from the same
// line.
bool CPS_Socket::authenticate(const ClientPtr &client, char *line) {
    TRC1_FUNCTION();
    const char *reason = nullptr;
    if (!startsWith(line, "<cpciRegister")) {
        reason = "the first message is not a registration";
    } else {
        // Only the start tag matters here; the whole line is parsed again for registration.
        std::string copy(line);
        CPCRegisterXMLHandler record;
        Parser parser(&record);
        // Parses the copy because parse() gets a writable buffer and the line is needed again. Its
        // result is not looked at; the secret found decides.
        parser.parse(copy.data());
        if (record.getClientSecret() == nullptr)
            reason = "the registration carries no secret";
        else if (!secretsEqual(secret_, record.getClientSecret()))
            reason = "the registration carries a wrong secret";
    }
    if (reason == nullptr) {
        client->authenticated = true;
        return true;
    }
    TRC1(TRC1_ERROR, "Refused data provider on socket %d from %s: %s", client->fd(), client->peer.c_str(), reason);
    return false;
}

// Returns true when the connection was closed, a known group was registered again or a
// configUpdate came. *closed is set only when authentication fails, after which the caller must
// stop using the connection.
bool CPS_Socket::handleLine(const ClientPtr &client, char *line, size_t length, bool *closed) {
    TRC1_FUNCTION();
    const int descriptor = client->fd();
    if (!client->authenticated && !authenticate(client, line)) {
        closeClient(client, false);
        *closed = true;
        return true;
    }
    if (startsWith(line, "<cpciRegister")) {
        CPCRegisterXMLHandler record;
        PlainParser parser(&record);
        parser.parse(line);
        return registerClient(client, record);
    }
    const bool decoding = startsWith(line, "<pureEvent") || startsWith(line, "<socketData") ||
                          startsWith(line, "<dataRequest") || startsWith(line, "<dataResponse");
    static const char *const plainKinds[] = {"<taskResponse", "<taskPrefix", "<configUpdate", "<shutdown",
                                             "<auditRecord", "<taskRequest"};
    bool known = decoding;
    for (const char *kind : plainKinds) known = known || startsWith(line, kind);
    if (!known) {
        TRC1(TRC1_ERROR, "Unrecognized data: %s", traceText(line, strlen(line)).c_str());
        return false;
    }
    auto *record = new CPCDataResponseXMLHandler();
    // Deletes the record on every return, unless release() has passed it on to a queue or a filing
    // method.
    std::unique_ptr<CPCDataResponseXMLHandler> owned(record);
    bool parsed;
    if (decoding) {
        const bool rows = startsWith(line, "<socketData") || startsWith(line, "<dataResponse");
        if (rows) record->setRowLimit(maxRows_);
        DecodingParser parser(record);
        parsed = parser.parse(line);
        if (record->getDroppedRowCount() > 0) {
            const char *group = record->getAttrGroupName();
            TRC1(TRC1_ERROR,
                 "The data provider on socket %d (%s) sent %lld rows more than the %d attribute group %s may hold "
                 "(VEV_CPS_MAXROWS); only the first %d are kept",
                 descriptor, client->peer.c_str(), record->getDroppedRowCount(), maxRows_, group ? group : "", maxRows_);
        }
    } else {
        PlainParser parser(record);
        parsed = parser.parse(line);
    }
    const bool shuttingDown = server_ != nullptr && server_->isShuttingDown();

    // The kind is tested on the line again after parsing, so a parser must leave the start of the
    // line intact.
    if (startsWith(line, "<pureEvent")) {
        if (!parsed) return false;
        if (shuttingDown)
            TRC1(TRC1_ERROR, "clientSocketWorker-pureEvent called while shutting down");
        else if (server_ != nullptr)
            server_->setEventData(record);
        return false;
    }
    if (startsWith(line, "<socketData")) {
        // Unlike a pureEvent, a socketData that failed to parse is still passed on if its group
        // name was read.
        if (!parsed && record->getAttrGroupName() == nullptr) return false;
        if (shuttingDown)
            TRC1(TRC1_ERROR, "clientSocketWorker-socketData called while shutting down");
        else if (server_ != nullptr)
            server_->setSocketData(record);
        return false;
    }
    if (startsWith(line, "<dataRequest")) {
        if (!parsed) return false;
        if (shuttingDown) {
            TRC1(TRC1_ERROR, "clientSocketWorker-dataRequest called while shutting down");
            return false;
        }
        queueReverseRequest(client, owned.release(), std::string(), length + REQUEST_OVERHEAD);
        return false;
    }
    if (startsWith(line, "<dataResponse")) {
        if (!parsed) return false;
        fileDataResponse(owned.release());
        return false;
    }
    if (startsWith(line, "<taskResponse")) {
        // Passed on even when parsing failed, unlike the kinds around it.
        fileTaskResponse(client, *record);
        return false;
    }
    if (startsWith(line, "<taskPrefix")) {
        if (parsed) registerPrefix(client, record->getTaskPrefix());
        return false;
    }
    if (startsWith(line, "<configUpdate")) {
        if (parsed) {
            // Shared with the queued work, which may run after this method has returned.
            std::shared_ptr<CPCDataResponseXMLHandler> update(owned.release());
            refuseUnsafeEnvironment(client, *update);
            queueConfigurationWork([this, update] { applyConfigUpdate(*update); });
        }
        return true;
    }
    if (startsWith(line, "<shutdown")) {
        if (parsed) agentShutdownRequest(client, *record);
        return false;
    }
    if (startsWith(line, "<auditRecord")) {
        if (parsed) auditRecord(*record);
        return false;
    }
    // taskRequest
    if (parsed) {
        const char *command = record->getTaskCommand();
        if (command != nullptr && (startsWith(command, "ADDCONFIG") || startsWith(command, "REMOVECONFIG"))) {
            // The command is copied because it belongs to the record, which is deleted when this
            // method returns.
            queueConfigurationWork([this, text = std::string(command)] { delete handleConfigUpdates(text.c_str()); });
        } else {
            const std::string shown = maskConfigCommand(command != nullptr ? command : "");
            TRC1(TRC1_ERROR, "Actions other than ADDCONFIG and REMOVECONFIG not supported at this time. - received %s",
                 shown.c_str());
        }
    }
    return false;
}
