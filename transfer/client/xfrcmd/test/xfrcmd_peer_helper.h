// The request library's tests: the hub's SQL service played by the Python https peer of the
// SOAP library's tests (platform/yss/test/soap_peer.py with a table of canned answers), the
// affinities and rows of a small hub world, and blocks of each form.
#pragma once

#include "xfrcmd_internal.h"

#include <map>
#include <string>
#include <utility>
#include <vector>

namespace xfrcmdtest {

using Row = std::vector<std::pair<std::string, std::string>>;

// An answer of the peer: rows, a fault, or a raw text under an HTTP status.
std::string rowsAnswer(const std::vector<Row> &rows);
std::string faultAnswer(const std::string &reason);
std::string rawAnswer(const std::string &text, int status);

// What the peer received of one request.
struct Received {
    std::string userid, password, table, sql;
    bool wrapped = false, cdata = false;
};

class HubPeer {
public:
    // The process's peer, started on first use over a certificate of a throw-away CA that
    // YSS_CA_FILE then names.
    static HubPeer &get();
    // The peer's URL once it runs, else one of a port nobody listens on (a query then fails
    // with 28).
    static const char *blockUrl();
    bool ok() const { return port_ > 0; }
    // "https://127.0.0.1:PORT///hbx/soap", as the plug-ins build it.
    const std::string &url() const { return url_; }
    // A URL whose port nobody listens on.
    static std::string closedUrl();
    // Replaces the canned answers (SQL text -> answer) and forgets what was received.
    void answer(const std::map<std::string, std::string> &table);
    std::vector<Received> received() const;
    ~HubPeer();

private:
    HubPeer();
    int pid_ = -1, input_ = -1, port_ = 0;
    std::string dir_, table_, url_;
    void *ca_ = nullptr;
};

// Affinities of 43 digits: the monitoring-server class, the transfer feature, the
// remote-command feature, the standard-agent feature.
std::string affinity(bool server, bool transfer, bool remote, bool standard);

// The statements of the readiness queries.
std::string hubSql();
std::string securitySql();
std::string agentSql(const std::string &node);
std::string nodeListSql(const std::string &thru);
std::string thruSql(const std::string &node);
std::string nodeStatusSql(const std::string &node);

// A hub "HUB" with the transfer feature and security Y, and an agent (transfer, remote
// command, standard) reporting to it, online, version 06.23.02.
std::map<std::string, std::string> readyWorld(const std::string &agent = "agent1");

// Blocks of each form with the user, password and blockUrl() set.
_xfr_requeststructtransfer transferBlock(uint16_t type, const char *msn, const char *source, const char *target);
_xfr_requeststructexec execBlock(uint16_t type, const char *msn, const char *command);
_xfr_requestTRC1trace traceBlock(uint16_t type, const char *msn, const char *var, const char *value);

std::string tempDir();
void writeText(const std::string &path, const std::string &text);

} // namespace xfrcmdtest
