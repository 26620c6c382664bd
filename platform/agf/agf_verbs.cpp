#include "agf_verbs.h"

#include "afx_capsule.h"
#include "agf_framework.h"
#include "agf_protocol.h"
#include "agf_requests.h"
#include "agf_subnodes.h"
#include "agf_tables.h"
#include "ywn.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <poll.h>
#include <sys/socket.h>

namespace agf {

namespace {

std::string noArguments(const char *verb, const std::vector<std::string> &args) {
    if (args.empty()) return "";
    return std::string(verb) + " takes no arguments (got '" + args[0] + "')";
}

std::string statusVerb(Session &session, const std::vector<std::string> &args) {
    if (std::string e = noArguments("status", args); !e.empty()) return e;
    for (const std::string &line : session.framework().statusLines())
        if (!session.data(line)) break;
    return "";
}

std::string tablesVerb(Session &session, const std::vector<std::string> &args) {
    if (std::string e = noArguments("tables", args); !e.empty()) return e;
    for (const RemoteManager::Entry &t : RemoteManager::instance().tables())
        if (!session.data(t.table)) break;
    return "";
}

std::string subnodesVerb(Session &session, const std::vector<std::string> &args) {
    if (std::string e = noArguments("subnodes", args); !e.empty()) return e;
    for (const Subnode &s : SubnodeRegistry::instance().list()) {
        std::string line;
        for (const std::string *field : {&s.msn, &s.product, &s.version, &s.affinity,
                                         &s.hostInformation, &s.hostLocation, &s.hostAddress}) {
            if (field != &s.msn) line += '\t';
            for (char c : *field) line += static_cast<unsigned char>(c) < 0x20 || c == 0x7f ? ' ' : c;
        }
        if (!session.data(line)) break;
    }
    return "";
}

// Answers once the agent has stopped, so that a caller may start the next agent on the
// same address at once.
std::string shutdownVerb(Session &session, const std::vector<std::string> &args) {
    TRC1_FUNCTION();
    if (std::string e = noArguments("shutdown", args); !e.empty()) return e;
    TRC1(TRC1_STATE, "shutdown asked through the control socket");
    session.framework().requestStop();
    session.framework().waitUntilStopped();
    return "";
}

// A summary may hold "\n": agfctl indents the lines after the first.
const Verb kVerbs[] = {
    {"status", "", "the agent's identity and state", statusVerb},
    {"tables", "", "the tables the agent serves, one per line", tablesVerb},
    {"sample", "TABLE [--where 'COLUMN OP VALUE']... [--subnode NAME]",
     "one demand sample: a line of column names, then one line per row\n"
     "that meets every --where",
     sampleVerb},
    {"watch", "TABLE --interval S [--where 'COLUMN OP VALUE']... [--count N]",
     "a sample every S seconds (N samples, else until stopped); the\n"
     "column names, then the rows that meet every --where as they come",
     watchVerb},
    {"events", "TABLE [--count N] [--timeout S]",
     "the column names, then event rows as they arrive, until N rows\n"
     "or S seconds (else until stopped)",
     eventsVerb},
    {"action", "'COMMAND' [--node NAME]",
     "runs a take-action command (with --node, one for the node NAME):\n"
     "its reply code, a tab and its message, then its output lines",
     actionVerb},
    {"subnodes", "",
     "registered subnodes: name, product, version, affinity and the\n"
     "three host texts, tab-separated",
     subnodesVerb},
    {"shutdown", "", "stops the agent; returns once it has stopped", shutdownVerb},
};

} // namespace

bool Session::data(std::string_view text) { return send(replyLine("DATA", text)); }

bool Session::send(std::string_view text) {
    if (timedOut_) return false;
    // Once the agent stops, a client gets a moment for what it has not taken, not the whole
    // time-out: the stop waits for every connection.
    const auto deadline = std::chrono::steady_clock::now() +
                          (framework_.stopping() ? std::chrono::seconds(std::min(timeoutSeconds_, 1))
                                                 : std::chrono::seconds(timeoutSeconds_));
    if (!unfinished_.empty()) {
        // The rest of a line an interruption cut goes first: every line the client gets is whole.
        const SendResult rest = sendWithin(fd_, unfinished_, deadline);
        if (rest != SendResult::Sent) return failed(rest, unfinished_.size());
        unfinished_.clear();
    }
    size_t written = 0;
    const SendResult result = sendWithin(fd_, text, deadline, interruptFd_, &written);
    if (result == SendResult::Interrupted && written > 0 && text[written - 1] != '\n') {
        // Kept for the next send (the reason the request ended), so that the verb may let go
        // of its rows at once instead of waiting for a client that may never read again.
        const size_t end = text.find('\n', written);
        unfinished_.assign(text.substr(written, end == std::string_view::npos ? end : end - written + 1));
    }
    return result == SendResult::Sent || failed(result, text.size());
}

bool Session::failed(SendResult result, size_t bytes) {
    if (result == SendResult::TimedOut) {
        TRC1_FUNCTION();
        TRC1(TRC1_ERROR,
             "control client %s did not take %zu bytes of its reply within %d seconds (AGF_CLIENT_TIMEOUT): it "
             "is not reading, and the agent closes the connection",
             client_.c_str(), bytes, timeoutSeconds_);
        timedOut_ = true;
    }
    return false;
}

bool Session::peerClosed() {
    pollfd p = {fd_, POLLIN | POLLRDHUP, 0};
    if (poll(&p, 1, 0) <= 0) return false;
    if (p.revents & (POLLRDHUP | POLLHUP | POLLERR)) return true;
    // Bytes after the request mean nothing: read them away, and see whether the end follows.
    char discard[512];
    ssize_t n = recv(fd_, discard, sizeof discard, MSG_DONTWAIT);
    return n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR);
}

std::span<const Verb> verbTable() { return kVerbs; }

const Verb *findVerb(std::string_view name) {
    for (const Verb &v : kVerbs)
        if (name == v.name) return &v;
    return nullptr;
}

void dispatchRequest(Session &session, const std::vector<std::string> &words) {
    TRC1_FUNCTION();
    const Verb *verb = words.empty() ? nullptr : findVerb(words[0]);
    std::string error;
    if (!verb) {
        error = "unknown verb '" + (words.empty() ? std::string() : words[0]) + "'";
    } else {
        TRC1(TRC1_DETAIL, "control request %s with %zu arguments", verb->name, words.size() - 1);
        error = verb->handler(session, std::vector<std::string>(words.begin() + 1, words.end()));
    }
    session.send(error.empty() ? replyLine("OK", "") : replyLine("ERROR", error));
}

} // namespace agf
