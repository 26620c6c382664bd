// The hub's runner of remote commands (see hub_command.h).
#include "hub_command.h"

#include "agf_rcmd.h"
#include "hub_relay.h"
#include "yrp.h"
#include "ywn.h"

namespace hub {

// Runs one command on the agent registered for originNode and hands back what the agent answered.
// The node's entry is looked up first, then the request is copied into an agf::RemoteCommand and
// sent to the address in that entry. A missing entry or a failed call is traced and answered with
// kCmdNotExecuted.
CommandResult runOnAgent(const CommandRequest &r)
{
    TRC1_FUNCTION();
    CommandResult res;
    YRP_LbEntry found;
    const YRP_LbEntry *agent = findAgent(r.originNode, found) ? &found : nullptr;
    if (agent == nullptr) {
        TRC1(TRC1_ERROR, "remote command for <%s>: the node is not registered", r.originNode.c_str());
        res.reqstatus = kCmdNotExecuted;
        return res;
    }
    agf::RemoteCommand c;
    c.kind = r.hasClcmd2 ? agf::RemoteCommand::Shell : agf::RemoteCommand::Action;
    c.options = static_cast<uint32_t>(r.options) & 0x7Fu;
    c.timeoutSeconds = static_cast<uint32_t>(r.timeoutSeconds);
    c.user = r.user;
    c.command = r.hasClcmd2 ? r.clcmd2 : r.clcmd;
    c.cwd = r.cwd;
    c.key = r.key;
    c.respfile = r.respfile;
    c.actsecure = r.actsecure;
    agf::RemoteCommandReply reply;
    uint32_t st = agf::callRemoteCommand(agent->addr, agent->addr_len, c, reply);
    if (st != 0) {
        TRC1(TRC1_ERROR, st == YRP_S_SERVER_BUSY ? "remote command for <%s> not taken: the agent is busy (0x%08X)"
                                                 : "remote command for <%s> not taken: status 0x%08X",
             r.originNode.c_str(), st);
        res.reqstatus = kCmdNotExecuted;
        return res;
    }
    // A zero st says just that the call went through; how the command fared is in the reply's own
    // reqstatus.
    res.reqstatus = reply.reqstatus;
    res.result = reply.result;
    res.respfile = reply.respfile;
    return res;
}

} // namespace hub
