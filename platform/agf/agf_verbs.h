// The control verbs the agent answers.  Adding a verb means adding one row to the table
// in agf_verbs.cpp; agfctl's usage is made from the same table.
#ifndef AGF_VERBS_H
#define AGF_VERBS_H

#include "agf_protocol.h"

#include <optional>
#include <utility>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace agf {

class Framework;

// The table of take-action results that the action verb prints (AFX_SetActionStatusTable).
struct ActionStatusTable {
    std::string application;
    std::string table;
    std::string instanceColumn;
    std::string outputColumn;
};
std::optional<ActionStatusTable> actionStatusTable();

// One control connection as a verb sees it.
class Session {
public:
    // client: the peer as traces name it; each send must be taken whole by the client
    // within timeoutSeconds.
    Session(int fd, Framework &framework, std::string client = "", int timeoutSeconds = 30)
        : fd_(fd), framework_(framework), client_(std::move(client)), timeoutSeconds_(timeoutSeconds) {}
    // Sends one data line; false once the client has gone away.
    bool data(std::string_view text);
    // Sends a whole reply text (lines); false once the client has gone away, did not take it
    // within the time-out (traced once) or the interruption came.
    bool send(std::string_view text);
    // The connection, for lines written straight to it while this session sends nothing (a
    // request's rows, see RowSink::writeDirectlyTo); -1 once the sends ended or part of a line
    // waits to go first.
    int directFd() const { return timedOut_ || !unfinished_.empty() ? -1 : fd_; }
    // Whether the client has closed its end (it sends nothing after its request).
    bool peerClosed();
    Framework &framework() { return framework_; }
    const std::string &client() const { return client_; }
    int timeoutSeconds() const { return timeoutSeconds_; }
    // Sends give up once fd is readable (-1: never): a request that ended while its client
    // did not read is not held up by that client.
    void interruptSendsOn(int fd) { interruptFd_ = fd; }

private:
    int fd_;
    Framework &framework_;
    std::string client_;
    int timeoutSeconds_;
    // False; a time-out is traced and ends the sends.
    bool failed(SendResult result, size_t bytes);

    int interruptFd_ = -1;
    bool timedOut_ = false;  // a send timed out: the client is not reading, nothing more goes
    std::string unfinished_; // the rest of a line an interruption cut
};

// Runs a verb with its arguments (the words after the verb); writes its data lines through
// the session and returns "" for success or the error message.
using VerbHandler = std::string (*)(Session &session, const std::vector<std::string> &args);

struct Verb {
    const char *name;
    const char *arguments; // as the usage shows them
    const char *summary;
    VerbHandler handler;
};

std::span<const Verb> verbTable();
const Verb *findVerb(std::string_view name);

// Answers one decoded request: the verb's data lines, then "OK" or "ERROR <message>".
void dispatchRequest(Session &session, const std::vector<std::string> &words);

} // namespace agf

#endif // AGF_VERBS_H
