// The hub's relay (see hub_relay.h).
#include "hub_relay.h"

#include "xfr_agent.h"
#include "xfr_transfer.h"
#include "yrp.h"
#include "yrp_internal.h"
#include "ywn.h"

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <strings.h>
#include <ctime>
#include <fcntl.h>
#include <map>
#include <mutex>
#include <unistd.h>
#include <vector>

namespace hub {

namespace {

constexpr uint64_t kChunkWire = sizeof(xfr_chunk);
constexpr uint32_t kNotAuthorized = 0xF11E0018u, kBusy = 0xF11E0014u, kNullParams = 0xF11E0001u;

struct Rep {
    bool swap;
    const uint8_t *xlate; // into ASCII, or NULL
    explicit Rep(const uint8_t drep[4])
    {
        const YRP_DataRep *local = YRPR1_LocalRep();
        swap = (drep[0] & 0x0F) != local->int_rep;
        xlate = (drep[0] >> 4) != local->char_rep ? (local->char_rep == YRP_CHAR_ASCII ? local->to_ascii : local->to_ebcdic)
                                                  : nullptr;
    }
    uint16_t u16(const uint8_t *p) const
    {
        uint16_t v;
        std::memcpy(&v, p, 2);
        return swap ? __builtin_bswap16(v) : v;
    }
    uint32_t u32(const uint8_t *p) const
    {
        uint32_t v;
        std::memcpy(&v, p, 4);
        return swap ? __builtin_bswap32(v) : v;
    }
    void put16(std::string &b, size_t at, uint16_t v) const
    {
        if (swap) v = __builtin_bswap16(v);
        std::memcpy(&b[at], &v, 2);
    }
    void put32(std::string &b, size_t at, uint32_t v) const
    {
        if (swap) v = __builtin_bswap32(v);
        std::memcpy(&b[at], &v, 4);
    }
    // A fixed text read within its width, up to its first NUL.
    std::string text(const uint8_t *p, size_t width) const
    {
        std::string s;
        for (size_t i = 0; i < width && p[i] != 0; ++i) s += static_cast<char>(xlate ? xlate[p[i]] : p[i]);
        return s;
    }
};

uint32_t align4(uint32_t v) { return (v + 3u) & ~3u; }

// A counted text at pos (aligned first): its value within its length and count; pos moves past.
bool countedText(const Rep &rep, const uint8_t *b, uint32_t len, uint32_t &pos, std::string *value)
{
    pos = align4(pos);
    if (pos > len || len - pos < 6) return false;
    uint32_t n = rep.u32(b + pos);
    uint32_t count = rep.u16(b + pos + 4);
    pos += 6;
    if (count > len - pos) return false;
    if (value) *value = rep.text(b + pos, n < count ? n : count);
    pos += count;
    return true;
}

} // namespace

bool routeRequest(uint32_t version, uint32_t op, const uint8_t *b, uint32_t len, const uint8_t drep[4], Route &r)
{
    Rep rep(drep);
    r = Route{};
    r.forwardLen = len;
    bool v4 = version == 4;
    if (version < 1 || version > 4) return false;
    if (v4) {
        static const RouteKind kinds[4] = {RouteKind::GetV3, RouteKind::PutV3, RouteKind::SetTrace, RouteKind::ListTrace};
        static const uint32_t ops[4] = {4, 5, 7, 8};
        if (op > 3) return false;
        r.kind = kinds[op];
        r.agentOp = ops[op];
    } else {
        static const RouteKind kinds[9] = {RouteKind::GetOld, RouteKind::PutOld, RouteKind::Query, RouteKind::ListNodes,
                                           RouteKind::GetV3,  RouteKind::PutV3,  RouteKind::ListNodes, RouteKind::SetTrace,
                                           RouteKind::ListTrace};
        uint32_t count = version == 1 ? 4 : version == 2 ? 5 : 9;
        if (op >= count) return false;
        r.kind = version == 2 && op == 4 ? RouteKind::ListNodes : kinds[op];
        r.agentOp = op;
    }
    switch (r.kind) {
    case RouteKind::GetOld:
    case RouteKind::GetV3: {
        if (len < 4172) return false;
        r.node = rep.text(b, 33);
        uint64_t end = 4172 + static_cast<uint64_t>(rep.u16(b + 4170)) * kChunkWire;
        if (end > len) return false;
        if (r.kind == RouteKind::GetOld) return true;
        uint32_t pos = static_cast<uint32_t>(end);
        r.hasUser = true;
        if (!countedText(rep, b, len, pos, &r.user) || !countedText(rep, b, len, pos, nullptr) ||
            !countedText(rep, b, len, pos, nullptr))
            return false;
        pos = align4(pos) + 4;
        if (pos > len) return false;
        if (v4) {
            if (len - pos < 33) return false;
            r.forwardLen = pos;
        }
        return true;
    }
    case RouteKind::PutOld:
    case RouteKind::PutV3: {
        if (len < 4168) return false;
        r.node = rep.text(b, 33);
        uint64_t end = 4168 + static_cast<uint64_t>(rep.u16(b + 4164)) * kChunkWire;
        if (end > len) return false;
        if (r.kind == RouteKind::PutOld) return true;
        uint32_t pos = static_cast<uint32_t>(end);
        r.hasUser = true;
        if (!countedText(rep, b, len, pos, &r.user) || !countedText(rep, b, len, pos, nullptr) ||
            !countedText(rep, b, len, pos, nullptr))
            return false;
        pos = align4(pos) + 4;
        if (pos >= len) return false;
        r.tempAt = pos;
        pos += 1;
        if (!countedText(rep, b, len, pos, nullptr)) return false;
        if (v4) {
            if (len - pos < 33) return false;
            r.forwardLen = pos;
        }
        return true;
    }
    case RouteKind::Query:
        return len >= 1024 + 4149;
    case RouteKind::ListNodes: {
        uint32_t at = version == 1 || op == 3 ? 16 : 18;
        r.queryAt = at;
        return len >= at + 8;
    }
    case RouteKind::SetTrace:
        if (len < 1382) return false;
        r.hasUser = true;
        r.user = rep.text(b + 4, 64);
        r.node = rep.text(b + 1316, 33);
        return true;
    case RouteKind::ListTrace:
        if (len < 294) return false;
        r.hasUser = true;
        r.user = rep.text(b + 4, 64);
        r.node = rep.text(b + 228, 33);
        return true;
    }
    return false;
}

std::string relayReply(const Route &r, const uint8_t *b, uint32_t len, const uint8_t drep[4], uint32_t status)
{
    Rep rep(drep);
    std::string out;
    switch (r.kind) {
    case RouteKind::GetOld:
    case RouteKind::GetV3:
        out.assign(4176, '\0');
        std::memcpy(&out[0], b, 4166);
        rep.put32(out, 4168, status);
        std::memcpy(&out[4172], b + 4168, 2);
        break;
    case RouteKind::PutOld:
        out.assign(12, '\0');
        std::memcpy(&out[0], b + 4158, 2);
        rep.put32(out, 4, status);
        std::memcpy(&out[8], b + 4162, 2);
        break;
    case RouteKind::PutV3: {
        out.assign(4160, '\0');
        std::memcpy(&out[0], b, 4149);
        std::memcpy(&out[4150], b + 4158, 2);
        rep.put32(out, 4152, status);
        std::memcpy(&out[4156], b + 4162, 2);
        // The temporary-name record as it came: its byte, then its length word, count and text.
        uint32_t pos = align4(r.tempAt + 1);
        uint32_t count = rep.u16(b + pos + 4);
        out += static_cast<char>(b[r.tempAt]);
        out.append(3, '\0');
        out.append(reinterpret_cast<const char *>(b + pos), 6 + static_cast<size_t>(count));
        (void)len;
        break;
    }
    case RouteKind::Query:
        out.assign(8, '\0');
        rep.put32(out, 4, status);
        break;
    case RouteKind::ListNodes:
        out.assign(12, '\0');
        std::memcpy(&out[0], b + r.queryAt, 2);
        rep.put32(out, 4, status);
        std::memcpy(&out[8], b + r.queryAt + 4, 2);
        break;
    case RouteKind::SetTrace:
        out.assign(136, '\0');
        rep.put32(out, 0, status);
        break;
    case RouteKind::ListTrace:
        out.assign(1032, '\0');
        rep.put32(out, 0, status);
        break;
    }
    return out;
}

uint32_t replyStatus(const Route &r, const uint8_t *b, uint32_t len, const uint8_t drep[4])
{
    Rep rep(drep);
    uint32_t at = 0;
    switch (r.kind) {
    case RouteKind::GetOld:
    case RouteKind::GetV3: at = 4168; break;
    case RouteKind::PutOld:
    case RouteKind::Query:
    case RouteKind::ListNodes: at = 4; break;
    case RouteKind::PutV3: at = 4152; break;
    case RouteKind::SetTrace:
    case RouteKind::ListTrace: at = 0; break;
    }
    return len >= at + 4 ? rep.u32(b + at) : 0;
}

// ---- the relay's server ----------------------------------------------------------------------

namespace {

struct RelayState {
    HubDb *db = nullptr;
    RelaySettings settings;
    std::atomic<int> busy{0};
    std::atomic<int> inFlight{0};
    std::mutex logMutex;
    int logFd = -1;
    std::mutex poolMutex;
    struct Idle {
        yrp_handle_t handle;
        std::chrono::steady_clock::time_point since;
    };
    std::map<std::string, std::vector<Idle>> pool; // idle bindings by agent address, oldest first
};

// Idle bindings kept per agent: fewer than its server's workers, so that a call that binds
// afresh (a remote command) still finds a worker; and not kept past the idle time.
constexpr size_t kIdleBindings = 4;
constexpr std::chrono::seconds kIdleBindingTime{30};

// Never destroyed: the idle bindings stay reachable until the process ends (a destroyed pool
// would drop their handles at exit, and the end closes their connections anyway).
RelayState &relay()
{
    static auto *s = new RelayState;
    return *s;
}

std::string jsonText(const std::string &s)
{
    std::string out = "\"";
    for (unsigned char c : s) {
        if (c == '"' || c == '\\') {
            out += '\\';
            out += static_cast<char>(c);
        } else if (c < 0x20 || c >= 0x7f) {
            char u[8];
            std::snprintf(u, sizeof u, "\\u%04x", c);
            out += u;
        } else {
            out += static_cast<char>(c);
        }
    }
    return out + "\"";
}

void logCall(const std::string &user, const std::string &node, uint32_t version, uint32_t op, uint32_t agentOp,
             uint32_t status, bool relayed)
{
    RelayState &s = relay();
    if (s.logFd < 0) return;
    char line[512];
    std::string u = jsonText(user), n = jsonText(node);
    int len = std::snprintf(line, sizeof line,
                            "{\"time\":%lld,\"user\":%s,\"node\":%s,\"version\":%u,\"operation\":%u,\"agent_operation\":%u,"
                            "\"relayed\":%s,\"status\":\"0x%08X\"}\n",
                            static_cast<long long>(std::time(nullptr)), u.c_str(), n.c_str(), version, op, agentOp,
                            relayed ? "true" : "false", status);
    if (len <= 0) return;
    if (len >= static_cast<int>(sizeof line)) len = sizeof line - 1;
    std::lock_guard<std::mutex> lock(s.logMutex);
    (void)!::write(s.logFd, line, static_cast<size_t>(len));
}

std::string addrKey(const YRP_SockAddr &a, uint32_t len)
{
    char name[128] = "";
    uint32_t st = 0;
    socket__to_name(&a, len, name, sizeof name, &st);
    return name;
}

// Frees the bindings of every agent idle for longer than their time; the caller holds the
// pool's lock.
void expireBindings(RelayState &s, std::chrono::steady_clock::time_point now)
{
    for (auto it = s.pool.begin(); it != s.pool.end();) {
        auto &idle = it->second;
        size_t old = 0;
        while (old < idle.size() && now - idle[old].since >= kIdleBindingTime) {
            uint32_t st = 0;
            rpc__free_handle(idle[old].handle, &st);
            ++old;
        }
        idle.erase(idle.begin(), idle.begin() + static_cast<std::ptrdiff_t>(old));
        it = idle.empty() ? s.pool.erase(it) : std::next(it);
    }
}

yrp_handle_t takeBinding(const YRP_LbEntry &e, const std::string &key, uint32_t *status)
{
    RelayState &s = relay();
    {
        std::lock_guard<std::mutex> lock(s.poolMutex);
        expireBindings(s, std::chrono::steady_clock::now());
        auto it = s.pool.find(key);
        if (it != s.pool.end() && !it->second.empty()) {
            yrp_handle_t h = it->second.back().handle;
            it->second.pop_back();
            *status = 0;
            return h;
        }
    }
    yrp_handle_t h = nullptr;
    rpc__bind(&uuid__nil, &e.addr, e.addr_len, &h, status);
    return *status == 0 ? h : nullptr;
}

void giveBinding(const std::string &key, yrp_handle_t h)
{
    RelayState &s = relay();
    std::lock_guard<std::mutex> lock(s.poolMutex);
    auto now = std::chrono::steady_clock::now();
    expireBindings(s, now);
    auto &idle = s.pool[key];
    if (idle.size() < kIdleBindings) {
        idle.push_back({h, now});
        return;
    }
    uint32_t st = 0;
    rpc__free_handle(h, &st);
}

bool ownReply(yrp_handle_t call, const std::string &body, const uint8_t drep[4], uint8_t *offered, uint32_t cap,
              uint8_t **replyOut, uint32_t *replyLen)
{
    if (body.size() > cap) return false;
    uint32_t st = 0;
    YRP_SetRep(call, drep, &st);
    std::memcpy(offered + call->data_offset, body.data(), body.size());
    *replyOut = offered;
    *replyLen = static_cast<uint32_t>(body.size());
    return true;
}

// The head of an agent's reply that holds its status word, whatever the operation.
constexpr uint32_t kReplyHead = 4176;

struct PassedReply {
    const Route *route;
    uint32_t status;
};

void peekReply(void *arg, const uint8_t *head, uint32_t headLen, uint32_t, const uint8_t drep[4])
{
    auto *p = static_cast<PassedReply *>(arg);
    p->status = replyStatus(*p->route, head, headLen, drep);
}

struct InFlight {
    bool over;
    InFlight()
    {
        int n = relay().inFlight.fetch_add(1) + 1;
        over = n > relay().settings.maxRelays;
    }
    ~InFlight() { relay().inFlight.fetch_sub(1); }
};

// Transfers are enabled at this hub: the same rule as the clients' readiness check, the value
// begins with 'Y' or 'y'.
bool transfersEnabled(RelayState &s)
{
    const std::string secure = s.db->sysvar("XFR_HUBREX_SECURE");
    return !secure.empty() && (secure[0] == 'Y' || secure[0] == 'y');
}

// The next get round of a fetch, sent on to the agent while the reply before it still passes
// (the client asks for it once that reply's head arrived), with what its checks found: the
// worker that relays the one before serves it next.
struct SentAhead {
    bool valid = false;
    Route route;
    yrp_handle_t handle = nullptr;
    std::string key; // the agent's address the binding is kept under
};
thread_local SentAhead t_ahead;

// What a round sent ahead must share with the round whose reply passes; and the round the
// reply's head told, when one went on so.
struct AheadCheck {
    const std::string *user, *node, *key;
    bool predictable; // the round relayed is a version-3 get round
    bool predicted = false;
    Route next;
};

// A version-3 get round (body, len in drep) of the same user and node, to the same agent, that
// passes every check the relay makes of a call (right, transfers enabled, no busy answer due)
// may go on ahead: its route in r.
bool aheadAllowed(const AheadCheck &a, const uint8_t *body, uint32_t len, const uint8_t drep[4], Route &r)
{
    RelayState &s = relay();
    if (!routeRequest(3, 4, body, len, drep, r) || r.kind != RouteKind::GetV3 || r.node != *a.node ||
        r.user != *a.user || s.busy.load() > 0)
        return false;
    YRP_LbEntry found;
    return s.db->hasRight(*a.user, "transfer") && transfersEnabled(s) && findAgent(r.node, found) &&
           addrKey(found.addr, found.addr_len) == *a.key;
}

// The client's next get round, read while the reply before it passes, goes on ahead when
// aheadAllowed says so.
int sendAhead(void *arg, const YRP_Uuid *uuid, uint32_t version, uint32_t opnum, const uint8_t drep[4],
              const uint8_t *body, uint32_t len, uint32_t *agentOp, uint32_t *sendLen)
{
    const auto *a = static_cast<const AheadCheck *>(arg);
    Route r;
    if (version != xfr_transfer_v3_if_spec.version || uuid__equal(uuid, &xfr_transfer_v3_if_spec.uuid) == 0 ||
        opnum != 4 || !aheadAllowed(*a, body, len, drep, r))
        return 0;
    t_ahead.valid = true;
    t_ahead.route = r;
    *agentOp = r.agentOp;
    *sendLen = r.forwardLen;
    return 1;
}

// The offsets of a get round's file record, running checksum, state and chunk position (the
// same in its request and its reply), of the file's size in chunks and bytes and of the chunk
// position within them, of the request's last and largest index, and of the reply's status.
constexpr uint32_t kRoundEchoed = 4164, kSizeChunksAt = 4132, kSizeBytesAt = 4136, kStateAt = 4156, kPosAt = 4160,
                   kLastIndexAt = 4164, kMaxIndexAt = 4166, kReplyStatusAt = 4168;

// The next get round of a fetch as its client asks for it once the head of this round's reply
// came: this round's request with the head's file record, running checksum, state and chunk
// position, when this round went on from an earlier one (state 1 or 3, last index -1), the
// head says the fetch goes on (status 0, state 1 or 3, in the request's representation), the
// round asked does not reach the file's end, and that round passes the checks of one sent ahead.
int predictAhead(void *arg, const uint8_t *body, uint32_t len, const uint8_t drep[4], const uint8_t *head,
                 uint32_t headLen, const uint8_t headDrep[4], uint8_t *out, uint32_t cap, uint32_t *agentOp,
                 uint32_t *sendLen)
{
    auto *a = static_cast<AheadCheck *>(arg);
    Rep rep(drep);
    if (!a->predictable || len > cap || len < kMaxIndexAt + 2 || headLen < kReplyHead ||
        std::memcmp(drep, headDrep, 4) != 0)
        return 0;
    uint8_t was = body[kStateAt], now = head[kStateAt];
    if ((was != 1 && was != 3) || (now != 1 && now != 3) || rep.u16(body + kLastIndexAt) != 0xFFFFu ||
        rep.u32(head + kReplyStatusAt) != 0)
        return 0;
    // The round that ends the fetch waits for the client's own request: the agent records a
    // fetch's end as done, and a client gone after this head must not have it recorded so.
    int64_t required = int64_t(rep.u32(head + kSizeChunksAt)) + (rep.u32(head + kSizeBytesAt) != 0 ? 1 : 0);
    if (int64_t(rep.u32(head + kPosAt)) + int16_t(rep.u16(body + kMaxIndexAt)) + 1 >= required) return 0;
    std::memcpy(out, body, len);
    std::memcpy(out, head, kRoundEchoed);
    Route r;
    if (!aheadAllowed(*a, out, len, drep, r)) return 0;
    a->predicted = true;
    a->next = r;
    *agentOp = r.agentOp;
    *sendLen = r.forwardLen;
    return 1;
}

// The call relayed over binding h of the agent at key: the agent's reply goes on to the client
// as it arrives, its head telling the status logged; a get's next round may go on meanwhile.
// YRP_S_SERVER_BUSY: the agent took no connection in time, nothing went to the client (the
// caller answers busy); another status: the call's own.
uint32_t relayTo(yrp_handle_t call, uint32_t version, uint32_t op, const Route &r, const std::string &user,
                 const std::string &key, yrp_handle_t h, uint8_t *req, const uint8_t drep[4])
{
    TRC1_FUNCTION();
    uint32_t option = r.kind == RouteKind::PutOld || r.kind == RouteKind::PutV3 ? 0 : 2;
    PassedReply passed{&r, 0};
    AheadCheck check{&user, &r.node, &key, version == 3 && r.kind == RouteKind::GetV3, false, Route{}};
    uint32_t aheadId = 0;
    uint32_t st = yrp__relay_next(h, option, &xfr_transfer_v3_if_spec, r.agentOp, req, r.forwardLen, drep, call,
                                  kReplyHead, peekReply, &passed, key.empty() ? nullptr : sendAhead, &check,
                                  key.empty() ? nullptr : predictAhead, &check, &aheadId);
    if (st == 0 && aheadId != 0 && check.predicted) { // the round the head told stood for the client's
        t_ahead.valid = true;
        t_ahead.route = check.next;
    }
    if (st != 0 || aheadId == 0) t_ahead = SentAhead{};
    if (st != 0) {
        uint32_t fst = 0;
        rpc__free_handle(h, &fst);
        if (st == YRP_S_SERVER_BUSY) {
            TRC1(TRC1_ERROR, "the agent of <%s> took no connection in time: busy", r.node.c_str());
            return st;
        }
        logCall(user, r.node, version, op, r.agentOp, st, true);
        return st;
    }
    if (aheadId != 0) { // kept for the round sent ahead, which this worker serves next
        t_ahead.handle = h;
        t_ahead.key = key;
    } else {
        giveBinding(key, h);
    }
    logCall(user, r.node, version, op, r.agentOp, passed.status, true);
    return 0;
}

void relayCall(uint32_t version, uint32_t op, yrp_handle_t call, uint8_t *req, uint32_t reqLen, uint8_t *offered,
               uint32_t cap, const uint8_t *drepIn, uint8_t **replyOut, uint32_t *replyLen, uint8_t *mustFree,
               uint32_t *status)
{
    TRC1_FUNCTION();
    RelayState &s = relay();
    uint8_t drep[4];
    std::memcpy(drep, drepIn, 4);
    const uint8_t *body = req + call->data_offset;
    // A round sent ahead was checked when it went: its reply waits on the binding kept for it.
    bool ahead = yrp__relayed_ahead(call) != 0 && t_ahead.valid;
    if (!ahead && t_ahead.valid) {
        uint32_t fst = 0;
        if (t_ahead.handle != nullptr) rpc__free_handle(t_ahead.handle, &fst);
        t_ahead = SentAhead{};
    }
    Route r;
    if (ahead) {
        r = t_ahead.route;
    } else if (!routeRequest(version, op, body, reqLen, drep, r)) {
        *status = XFR_FAULT_SHORT;
        return;
    }
    char caller[256] = "";
    uint32_t st = 0;
    YRP_InqCaller(call, caller, sizeof caller, &st);
    std::string user = st == 0 ? caller : "";
    auto answer = [&](uint32_t word) {
        logCall(user, r.node, version, op, r.agentOp, word, false);
        *status = ownReply(call, relayReply(r, body, reqLen, drep, word), drep, offered, cap, replyOut, replyLen)
                      ? 0
                      : XFR_FAULT_NO_MEMORY;
    };
    if (ahead) {
        std::string key = t_ahead.key;
        yrp_handle_t h = t_ahead.handle;
        t_ahead = SentAhead{};
        InFlight flight;
        st = relayTo(call, version, op, r, user, key, h, req, drep);
        if (st == YRP_S_SERVER_BUSY) return answer(kBusy);
        *status = st;
        return;
    }
    if (r.kind == RouteKind::Query || r.kind == RouteKind::ListNodes) return answer(kNullParams);
    bool transfer = r.kind != RouteKind::SetTrace && r.kind != RouteKind::ListTrace;
    if (user.empty() || !s.db->hasRight(user, transfer ? "transfer" : "trace")) {
        TRC1(TRC1_ERROR, "caller <%s> lacks the right for operation %u of version %u", user.c_str(), op, version);
        return answer(kNotAuthorized);
    }
    if (r.hasUser && r.user != user) {
        TRC1(TRC1_ERROR, "caller <%s> named another user in the request", user.c_str());
        return answer(kNotAuthorized);
    }
    if (transfer && !transfersEnabled(s)) {
        TRC1(TRC1_ERROR, "transfers are not enabled at this hub (XFR_HUBREX_SECURE)");
        return answer(kNotAuthorized);
    }
    if (!transfer && (r.node == s.settings.hubName || strcasecmp(r.node.c_str(), "*HUB") == 0)) {
        // The hub's own trace settings, by its name or as "*HUB": the agent's routines run here.
        Rep rep(drep);
        uint32_t option = rep.u32(body);
        std::string userID = rep.text(body + 4, 64), origin = rep.text(body + 68, 128), var = rep.text(body + 196, 32);
        xfr_status ts = 0;
        int32_t result = 0;
        std::string out;
        if (r.kind == RouteKind::SetTrace) {
            std::string value = rep.text(body + 228, 1024), desc = rep.text(body + 1252, 64);
            char reply[128] = {0};
            do_set_trace(call, &ts, &result, option, userID.c_str(), origin.c_str(), var.c_str(), value.c_str(),
                         desc.c_str(), r.node.c_str(), "", reply);
            out.assign(136, '\0');
        } else {
            char value[1024] = {0};
            do_list_trace(call, &ts, &result, option, userID.c_str(), origin.c_str(), var.c_str(), value, r.node.c_str(),
                          "");
            out.assign(1032, '\0');
            std::memcpy(&out[8], value, sizeof value);
        }
        std::memcpy(&out[0], &ts, 4);
        std::memcpy(&out[4], &result, 4);
        uint8_t local[4];
        YRPR1_LocalLabel(local);
        logCall(user, r.node, version, op, r.agentOp, ts, false);
        *status = ownReply(call, out, local, offered, cap, replyOut, replyLen) ? 0 : XFR_FAULT_NO_MEMORY;
        return;
    }
    YRP_LbEntry found;
    const YRP_LbEntry *agent = !r.node.empty() && findAgent(r.node, found) ? &found : nullptr;
    if (agent == nullptr) {
        logCall(user, r.node, version, op, r.agentOp, YRP_S_VERSION, false);
        *status = YRP_S_VERSION;
        return;
    }
    InFlight flight;
    if (flight.over) return answer(kBusy);
    for (int left = s.busy.load(); left > 0;)
        if (s.busy.compare_exchange_weak(left, left - 1)) return answer(kBusy);
    std::string key = addrKey(agent->addr, agent->addr_len);
    yrp_handle_t h = takeBinding(*agent, key, &st);
    if (h == nullptr && st == YRP_S_SERVER_BUSY) {
        // The agent took no connection in time: every worker of it is taken; the client tries
        // again as after any busy answer.
        TRC1(TRC1_ERROR, "the agent of <%s> took no connection in time: busy", r.node.c_str());
        return answer(kBusy);
    }
    if (h == nullptr) {
        logCall(user, r.node, version, op, r.agentOp, st, true);
        *status = st;
        return;
    }
    st = relayTo(call, version, op, r, user, key, h, req, drep);
    if (st == YRP_S_SERVER_BUSY) return answer(kBusy);
    *status = st;
}

template <uint32_t V, uint32_t Op>
void relayStub(yrp_handle_t call, uint8_t *req, uint32_t len, uint8_t *offered, uint32_t cap, const void *,
               const uint8_t *drep, uint8_t **replyOut, uint32_t *replyLen, uint8_t *mustFree, uint32_t *status)
{
    relayCall(V, Op, call, req, len, offered, cap, drep, replyOut, replyLen, mustFree, status);
}

template <uint32_t V>
struct Stubs {
    static constexpr YRP_ServerStub vec[9] = {relayStub<V, 0>, relayStub<V, 1>, relayStub<V, 2>,
                                              relayStub<V, 3>, relayStub<V, 4>, relayStub<V, 5>,
                                              relayStub<V, 6>, relayStub<V, 7>, relayStub<V, 8>};
};

} // namespace

bool findAgent(const std::string &node, YRP_LbEntry &entry)
{
    // Entries come oldest registration first: the newest agent entry of the node is the one.
    YRP_LbEntry entries[16];
    uint32_t n = YRP_LbLocalList(&uuid__nil, node.c_str(), entries, 16);
    for (uint32_t i = n; i > 0; --i) {
        if (isAgentEntry(entries[i - 1])) {
            entry = entries[i - 1];
            return true;
        }
    }
    return false;
}

bool isAgentEntry(const YRP_LbEntry &e)
{
    // An agent's node entry: registered by the node its certificate names, not under the
    // relay's look-up UUID.
    YRP_Uuid lookup;
    uint32_t st = 0;
    uuid__decode(kRelayLookupUuid, &lookup, &st);
    return e.annotation[0] != '\0' && std::strcmp(e.annotation, e.registrant) == 0 && !uuid__equal(&e.interface_id, &lookup);
}

bool relayStart(HubDb *db, const RelaySettings &settings)
{
    RelayState &s = relay();
    s.db = db;
    s.settings = settings;
    if (!settings.logFile.empty()) s.logFd = ::open(settings.logFile.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    uint32_t st = 0;
    rpc__register_mgr(&uuid__nil, &xfr_transfer_v1_if_spec, Stubs<1>::vec, nullptr, &st);
    if (st == 0) rpc__register_mgr(&uuid__nil, &xfr_transfer_v2_if_spec, Stubs<2>::vec, nullptr, &st);
    if (st == 0) rpc__register_mgr(&uuid__nil, &xfr_transfer_v3_if_spec, Stubs<3>::vec, nullptr, &st);
    if (st == 0) rpc__register_mgr(&uuid__nil, &xfr_transfer_v4_if_spec, Stubs<4>::vec, nullptr, &st);
    return st == 0;
}

void relayBusy(int n) { relay().busy.store(n); }

void relayOfferV4(bool on)
{
    uint32_t st = 0;
    if (on)
        rpc__register_mgr(&uuid__nil, &xfr_transfer_v4_if_spec, Stubs<4>::vec, nullptr, &st);
    else
        rpc__unregister(&xfr_transfer_v4_if_spec, &st);
}

} // namespace hub
