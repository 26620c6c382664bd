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
#include <utility>
#include <vector>

namespace hub {

struct SoapSettings {
    std::string home;     // DIR: TLS material, statements.jsonl
    std::string hubList;  // the hub list a login answers (ZV_HBXLIST's form)
    std::string hubName = "HUB"; // the hub's own node name ("*HUB" in an AT clause)
    long tokenTtl = 3600; // QVXHUB_TOKEN_TTL
    int port = 0;         // 0: a free port
    // Whole-request deadlines: the TLS handshake, request line and headers within
    // headerSeconds of the connect (QVXHUB_SOAP_HEADER_TIMEOUT), the body within bodySeconds
    // of the headers' end (QVXHUB_SOAP_BODY_TIMEOUT).
    double headerSeconds = 10;
    double bodySeconds = 30;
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

    // One request body answered: HTTP status (200 or 500, 0 to close without an answer) and the
    // envelope.  Public for tests.
    int answer(const std::string &body, std::string &envelope);

    struct State;

private:
    std::shared_ptr<State> state_;
};

// The statement log's line for a statement (without its time and user): received (after the
// request's XML decoding, masked), rewritten, bound values (secrets masked; "&ZTBUSER" as the
// user it stands for), the AT clause's servers, parameters, each server run's outcome, outcome.
std::string statementLogFields(const std::string &received, const RewrittenSql *sql, const std::string &outcome,
                               const std::vector<std::pair<std::string, std::string>> &runs = {},
                               const std::string &user = "");

// Test verbs of `qvxhub ctl`, for every SOAP service of the process.
// mirror: while on, every statement is a fault "Request to HSB Mirror rejected" (logins pass).
void soapMirror(bool on);
// The n-th statement from now (1: the next; 0: none) meets the injected failure.
enum class SoapFailure {
    Fault,  // a SOAP fault "injected fault"; the statement does not run
    Broken, // the statement runs; its answer is cut to half its length (HTTP 200)
    Close,  // the statement runs; the connection closes without an answer
};
void soapFail(int n, SoapFailure kind);

} // namespace hub
