// The hub's SOAP service: https on 127.0.0.1 (and ::1 on the same port when the host has it),
// POSTs at "/hbx/soap" (any number of leading '/').  A login request answers a fresh token and the hub list; a ZV_Get query, with the user's
// password or a live token, runs its statement (hub_query.h).  Faults are HTTP 500 with a SOAP
// Fault whose faultstring holds the reason.  Every statement is logged to DIR/statements.jsonl
// with its secrets masked.
#pragma once

#include "hub_db.h"
#include "hub_query.h"
#include "hub_tls.h"

#include <memory>
#include <string>

namespace hub {

struct SoapSettings {
    std::string home;     // DIR: TLS material, statements.jsonl
    std::string hubList;  // the hub list a login answers (ZV_HBXLIST's form)
    long tokenTtl = 3600; // QVXHUB_TOKEN_TTL
    int port = 0;         // 0: a free port
};

class SoapServer {
public:
    SoapServer(HubDb &db, SoapSettings settings);
    ~SoapServer();
    SoapServer(const SoapServer &) = delete;
    SoapServer &operator=(const SoapServer &) = delete;

    void setCommandRunner(CommandRunner runner);
    // Makes or finds the TLS material, listens and serves on threads of its own.
    bool start(std::string &error);
    // Stops listening and waits a little for requests in progress.
    void stop();
    int port() const;
    const TlsFiles &tls() const;

    // One request body answered: HTTP status (200 or 500) and the envelope.  Public for tests.
    int answer(const std::string &body, std::string &envelope);

    struct State;

private:
    std::shared_ptr<State> state_;
};

// The statement log's line for a statement (without its time and user): received (masked),
// rewritten, bound values (secrets masked), servers, parameters, outcome.
std::string statementLogFields(const std::string &received, const RewrittenSql *sql, const std::string &outcome);

} // namespace hub
