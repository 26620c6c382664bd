// The hub's relay: xfr_transfer versions 1 to 4 served for logged-in users and passed on to
// the agent a file or trace request names, as version 3, in the representation it came in.
#pragma once

#include "hub_db.h"
#include "yrp.h"

#include <cstdint>
#include <string>

namespace hub {

enum class RouteKind { GetOld, PutOld, GetV3, PutV3, Query, ListNodes, SetTrace, ListTrace };

// What the relay reads of a request before it passes it on.
struct Route {
    RouteKind kind = RouteKind::Query;
    uint32_t agentOp = 0;      // the operation of version 3 the agent runs
    uint32_t forwardLen = 0;   // the body passed on (a version-4 body without its thru-node)
    std::string node;          // the target node, read within its 33 characters
    bool hasUser = false;      // the body names its user (credential or userID)
    std::string user;
    uint32_t tempAt = 0;       // a put's temporary-name record (its byte) in the request
    uint32_t queryAt = 0;      // list_nodes and find_nodes: their last index in the request
};

// Reads a request of operation op of version (1 to 4) written in drep: false when the body is
// too short for its parameters or the operation is unknown.
bool routeRequest(uint32_t version, uint32_t op, const uint8_t *body, uint32_t len, const uint8_t drep[4], Route &r);
// A reply the relay answers itself with status, in the request's representation; the
// request's in-out values are echoed, arrays come back empty.
std::string relayReply(const Route &r, const uint8_t *body, uint32_t len, const uint8_t drep[4], uint32_t status);
// The status word of an agent's reply to the route's operation (0 when too short to say).
uint32_t replyStatus(const Route &r, const uint8_t *body, uint32_t len, const uint8_t drep[4]);

// The UUID under which the relay's own broker entry is looked up by the transfer clients.
constexpr char kRelayLookupUuid[] = "684152a852f9.02.c6.d2.2d.fd.00.00.00";
// True for a broker entry of an agent's node (registered by the node its certificate names).
bool isAgentEntry(const YRP_LbEntry &e);
// The agent entry of a node in this hub's broker, the newest registration when several are
// there (the relay and the remote-command runner alike); false when none is.
bool findAgent(const std::string &node, YRP_LbEntry &entry);

// The relay of a hub process: its four interfaces registered with the process's server.
struct RelaySettings {
    std::string hubName;
    std::string logFile;  // JSON lines: user, node, version, operation, status
    int maxRelays = 64;
};
bool relayStart(HubDb *db, const RelaySettings &settings);
// Test verbs: the next n relayed calls answer busy; version 4 offered or not.
void relayBusy(int n);
void relayOfferV4(bool on);

} // namespace hub
