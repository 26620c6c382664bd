#include "agf_verbs.h"

#include "agf_framework.h"
#include "agf_protocol.h"
#include "agf_tables.h"
#include "ywn.h"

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
    for (const TableEntry &t : TableRegistry::instance().list())
        if (!session.data(t.table)) break;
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

const Verb kVerbs[] = {
    {"status", "", "the agent's identity and state", statusVerb},
    {"tables", "", "the tables the agent serves, one per line", tablesVerb},
    {"shutdown", "", "stops the agent; returns once it has stopped", shutdownVerb},
};

} // namespace

bool Session::data(std::string_view text) { return send(replyLine("DATA", text)); }

bool Session::send(std::string_view line) { return sendAll(fd_, line); }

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
