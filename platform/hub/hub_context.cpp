// The hub's data-server context (see hub_context.h).
#include "hub_context.h"

#include "ysq.h"

#include <algorithm>
#include <cstring>
#include <mutex>

namespace hub {

namespace {

std::mutex g_contextMutex;
OPER_ServerInfo g_serverInfo;

int queryInfo(OPER_ServerInfo *info)
{
    if (info == nullptr) return 1;
    std::lock_guard<std::mutex> lock(g_contextMutex);
    *info = g_serverInfo;
    return 0;
}

const OPER_Vector g_operations = {queryInfo};
YSQ_Context g_context = {&g_operations};

} // namespace

void setServerContext(const std::string &node, const std::vector<std::string> &addresses, uint32_t flags)
{
    {
        std::lock_guard<std::mutex> lock(g_contextMutex);
        OPER_ServerInfo info;
        std::memset(&info, 0, sizeof info);
        info.flags = flags;
        info.nodeIdLength = static_cast<int32_t>(std::min(node.size(), sizeof info.nodeId));
        std::memcpy(info.nodeId, node.data(), static_cast<size_t>(info.nodeIdLength));
        for (const std::string &a : addresses) {
            if (info.validSockets == YSQ_MAX_SOCKETS) break;
            OPER_SocketEntry &e = info.sockets[info.validSockets++];
            // The length is the address's own; the text keeps what fits (the binding skips
            // entries of 99 characters or more).
            e.length = static_cast<int32_t>(a.size());
            std::memcpy(e.text, a.data(), std::min(a.size(), sizeof e.text));
        }
        g_serverInfo = info;
    }
    _ctx1ab = &g_context;
}

} // namespace hub
