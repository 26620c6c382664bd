// Remote commands of the hub's remote-command table, on the agent: an interface of the RPC
// runtime that libagf registers beside the node's broker entry while AGF_HUB_HOST is set (the
// runtime admits only YRP_TRUSTED_PEERS, the hub's certificate), marked by the remote-command
// feature in the node's affinities.  A shell command runs through /bin/sh in its working
// directory under its time-out, its output kept in a response file as OPTIONS ask; an action
// runs through the take-action callback.  Bodies are in network order.
#ifndef AGF_RCMD_H
#define AGF_RCMD_H

#include "yrp.h"

#include <cstdint>
#include <string>
#include <vector>

namespace agf {

extern const YRP_IfSpec agf_rcmd_if_spec;

// The feature of the remote-command table in an affinity mask.
inline constexpr char kRemoteCommandAffinity[] = "0000000000000000000000000000000000000200000";

// OPTIONS of a shell command.
enum : uint32_t {
    kRcmdStdout = 0x01, kRcmdStderr = 0x02, kRcmdReturnCode = 0x04, kRcmdOverwrite = 0x08, kRcmdRemove = 0x10,
    kRcmdCommandText = 0x20, kRcmdSeparator = 0x40
};

struct RemoteCommand {
    enum Kind : uint32_t { Shell = 1, Action = 2 };
    uint32_t kind = Shell;
    uint32_t options = 0;
    uint32_t timeoutSeconds = 600;
    std::string user;      // the hub's logged-in user
    std::string command;   // CLCMD2 (shell) or CLCMD (action)
    std::string cwd, key, respfile, actsecure;
};

struct RemoteCommandReply {
    uint32_t reqstatus = 0; // 0, or 0x212F00NN
    int32_t result = 0;     // the command's exit status, or the action's reply code
    std::string respfile;   // the response file written (its full path)
};

std::vector<uint8_t> encodeRemoteCommand(const RemoteCommand &c);
bool decodeRemoteCommand(const uint8_t *p, size_t n, RemoteCommand &c);
std::vector<uint8_t> encodeRemoteReply(const RemoteCommandReply &r);
bool decodeRemoteReply(const uint8_t *p, size_t n, RemoteCommandReply &r);

// The hub's side: one call to the agent at addr; 0, or the runtime's status.
uint32_t callRemoteCommand(const YRP_SockAddr &addr, uint32_t addrLen, const RemoteCommand &c, RemoteCommandReply &r);

// The agent's side: the interface registered and unregistered with the process's server.
void registerRemoteCommands(uint32_t *status);
void unregisterRemoteCommands();
// What the manager routine does with a request (also for tests).
RemoteCommandReply runRemoteCommand(const RemoteCommand &c);

} // namespace agf

#endif
