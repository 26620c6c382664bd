// The location broker: its server stubs (yrplbd and the hub stand-in serve them), the client
// calls, and the renewal of registrations.
#include "yrp.h"
#include "yrp_internal.h"
#include "ywn.h"

#include <arpa/inet.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

// Keeps a table of leased server entries that callers register, remove and look up, and provides
// the client side of those calls. Requests and replies share one big-endian layout, written by
// LbOut and read by LbIn, so both sides change together. The stubs all run through lbStub, which
// works on the process-wide table under its mutex. On the client side, lbCall makes one call on a
// binding of its own, while a renewed registration holds its binding and a thread that repeats the
// registration until lb__unregister or YRP_LbStopRenewals stops it. Malformed bodies come back as
// a call status, refusals as a result word in the reply.
extern "C" const YRP_IfSpec yrp_lb_if_spec = {1, {0}, 3, {0, 0}, {0x6B8F0F12u, 0, 0, 0x0D, {0, 0, 0x87, 0x84, 0, 0, 0}}};

namespace {

// Sent as the call's operation number; kLbStubs lists the stubs in this same order, so a new
// operation needs both changed.
constexpr uint32_t kLbRegister = 0, kLbUnregister = 1, kLbLookup = 2;

// ---- network-order bodies ------------------------------------------------------------------

struct LbOut {
    std::vector<uint8_t> b;
    // High byte first: 0x012C goes out as 01 2C.
    void u16(uint16_t v)
    {
        b.push_back(static_cast<uint8_t>(v >> 8));
        b.push_back(static_cast<uint8_t>(v));
    }
    void u32(uint32_t v)
    {
        u16(static_cast<uint16_t>(v >> 16));
        u16(static_cast<uint16_t>(v));
    }
    // Sixteen bytes, 4 + 2 + 2 + 1 + 7, in the order in which LbIn::uuid reads them.
    void uuid(const YRP_Uuid &u)
    {
        u32(u.time_high);
        u16(u.time_low);
        u16(u.reserved);
        b.push_back(u.family);
        b.insert(b.end(), u.host, u.host + 7);
    }
    // A 16-bit length, then the bytes without a terminator. The length is cut to 16 bits, so
    // callers must keep s to 65535 bytes or fewer.
    void text(const std::string &s)
    {
        u16(static_cast<uint16_t>(s.size()));
        b.insert(b.end(), s.begin(), s.end());
    }
};

// A reader over bytes it does not own. A failed read clears ok for good and later reads give zeros
// or empty texts, so a caller may read a whole body and test ok once at the end.
struct LbIn {
    const uint8_t *p;
    size_t len, pos = 0;
    bool ok = true;
    // Compares with what is left instead of adding to pos, which cannot overflow because pos stays
    // within len. With len 10 and pos 8, need(4) fails as 4 > 2, and a later need(1) then fails
    // too.
    bool need(size_t n)
    {
        if (!ok || n > len - pos) ok = false;
        return ok;
    }
    uint16_t u16()
    {
        if (!need(2)) return 0;
        uint16_t v = static_cast<uint16_t>(p[pos] << 8 | p[pos + 1]);
        pos += 2;
        return v;
    }
    uint32_t u32()
    {
        // The high half is read in a statement of its own: C++ does not fix the order in which the
        // operands of | are evaluated, and each u16 moves pos.
        uint32_t hi = u16();
        return hi << 16 | u16();
    }
    YRP_Uuid uuid()
    {
        YRP_Uuid u{};
        u.time_high = u32();
        u.time_low = u16();
        u.reserved = u16();
        // The last eight bytes are checked as one; when they are short, family and host keep the
        // zeros u started with.
        if (need(8)) {
            u.family = p[pos];
            std::memcpy(u.host, p + pos + 1, 7);
            pos += 8;
        }
        return u;
    }
    std::string text(size_t max)
    {
        size_t n = u16();
        // A length above max fails even when its bytes are there: getEntry copies the texts into
        // fixed arrays and relies on this bound.
        if (n > max || !need(n)) {
            ok = false;
            return "";
        }
        std::string s(reinterpret_cast<const char *>(p + pos), n);
        pos += n;
        return s;
    }
};

// The status is not looked at; name starts empty, so a conversion that writes nothing gives an
// empty text. The 80 bytes match the 79 characters getEntry accepts, plus a terminator.
std::string addrText(const YRP_SockAddr &a)
{
    char name[80] = "";
    uint32_t st = 0;
    socket__to_name(&a, sizeof a, name, sizeof name, &st);
    return name;
}

// The order of fields must stay that of getEntry. Without withRegistrant an empty text still takes
// the registrant's place, so requests and replies have one layout. The strnlen bounds keep an
// array without a terminator from being read past its maximum.
void putEntry(LbOut &o, const YRP_LbEntry &e, bool withRegistrant)
{
    o.uuid(e.object);
    o.uuid(e.type);
    o.uuid(e.interface_id);
    o.u32(e.version);
    o.text(addrText(e.addr));
    o.text(std::string(e.annotation, strnlen(e.annotation, YRP_LB_ANNOTATION_MAX)));
    o.text(withRegistrant ? std::string(e.registrant, strnlen(e.registrant, YRP_LB_ANNOTATION_MAX)) : "");
    o.text(std::string(e.attributes, strnlen(e.attributes, YRP_LB_ATTRIBUTES_MAX)));
}

// Reads one entry and leaves in just after it, so that a look-up reply can hold several in a row;
// callers that expect a single entry check for the body's end themselves. When it returns false, e
// may be partly filled.
bool getEntry(LbIn &in, YRP_LbEntry &e)
{
    // The texts are copied below without terminators; the zeros set here follow them.
    std::memset(&e, 0, sizeof e);
    e.object = in.uuid();
    e.type = in.uuid();
    e.interface_id = in.uuid();
    e.version = in.u32();
    // Initializers in one declaration run from left to right, so these reads follow the wire
    // order.
    std::string addr = in.text(79), ann = in.text(YRP_LB_ANNOTATION_MAX), reg = in.text(YRP_LB_ANNOTATION_MAX),
                attrs = in.text(YRP_LB_ATTRIBUTES_MAX);
    // Entries carry numeric addresses: a request never makes the broker resolve a name.
    if (!in.ok || addr.rfind("tls:#", 0) != 0) return false;
    uint32_t st = 0;
    socket__from_name(0, addr.c_str(), static_cast<uint32_t>(addr.size()), 0, &e.addr, &e.addr_len, &st);
    std::memcpy(e.annotation, ann.data(), ann.size());
    std::memcpy(e.registrant, reg.data(), reg.size());
    std::memcpy(e.attributes, attrs.data(), attrs.size());
    return st == 0;
}

// Addresses are compared in their text form, so two structures that print alike count as the same.
// Annotation and registrant are not part of the key.
bool sameKey(const YRP_LbEntry &a, const YRP_LbEntry &b)
{
    return uuid__equal(&a.object, &b.object) && uuid__equal(&a.type, &b.type) &&
           uuid__equal(&a.interface_id, &b.interface_id) && a.version == b.version &&
           addrText(a.addr) == addrText(b.addr);
}

// The same server registered again, perhaps at another address (it was restarted).
bool sameServer(const YRP_LbEntry &a, const YRP_LbEntry &b)
{
    // The address is left out; put pairs this with !sameKey to find a server's entries at other
    // addresses.
    return uuid__equal(&a.object, &b.object) && uuid__equal(&a.type, &b.type) &&
           uuid__equal(&a.interface_id, &b.interface_id) && a.version == b.version &&
           std::strcmp(a.annotation, b.annotation) == 0 && std::strcmp(a.registrant, b.registrant) == 0;
}

// A null or nil want is a wildcard; a nil have is an ordinary value that matches no other specific
// want.
bool matches(const YRP_Uuid *want, const YRP_Uuid &have)
{
    return want == nullptr || uuid__equal(want, &uuid__nil) || uuid__equal(want, &have);
}

// Text without a leading number, zero and negative values give 300; "120s" gives 120. The broker
// reads this for its lease and a client for its renewal interval, each from its own environment:
// with 60 at the broker and 300 at the client, an entry would lapse long before its renewal after
// 100 s.
long leaseSeconds()
{
    long v = std::strtol(SVC1_GetEnv("YRP_LB_LEASE", "300"), nullptr, 10);
    return v > 0 ? v : 300;
}

// ---- the broker's table ------------------------------------------------------------------------

using Clock = std::chrono::steady_clock;

// The expiry is on the steady clock, so setting the system's time neither shortens nor extends a
// lease.
struct Stored {
    YRP_LbEntry entry;
    Clock::time_point expiry;
};

// purge and put take no lock themselves: the caller holds mutex across them and across its use of
// entries.
struct Table {
    std::mutex mutex;
    std::map<uint32_t, Stored> entries; // by entry handle, in order of first registration
    // Starts at 1, so a look-up from handle 0 begins before the first entry.
    uint32_t next = 1;
    std::chrono::seconds lease{300};

    // No timer runs this; the stubs and YRP_LbLocalList call it before they use the entries, so a
    // lapsed entry may stay in memory until then.
    void purge(Clock::time_point now)
    {
        for (auto it = entries.begin(); it != entries.end();)
            it = it->second.expiry <= now ? entries.erase(it) : std::next(it);
    }

    // Renews an entry of the same key, or takes e as a new one in place of the entries of the
    // same server at other addresses: a restarted server's old entry would otherwise be found
    // first until its lease ends.
    void put(const YRP_LbEntry &e, Clock::time_point expiry)
    {
        // Erasing from a map leaves iterators to its other elements valid, so found survives the
        // erasures that follow it. Example: a server held as entry 1 at address A registers at B
        // while entry 2 is another server's; entry 1 goes and the new one becomes entry 3.
        auto found = entries.end();
        for (auto it = entries.begin(); it != entries.end();) {
            if (sameKey(it->second.entry, e) && found == entries.end()) {
                found = it++;
            } else if (sameServer(it->second.entry, e) && !sameKey(it->second.entry, e)) {
                it = entries.erase(it);
            } else {
                ++it;
            }
        }
        if (found == entries.end()) found = entries.emplace(next++, Stored{e, expiry}).first;
        // A renewal replaces the whole entry, so changed attributes are taken over, while its
        // handle and place in the order stay.
        found->second.entry = e;
        found->second.expiry = expiry;
    }
};

// One table for the process, made on first use, shared by the network stubs and the YRP_LbLocal
// calls.
Table &table()
{
    static Table t;
    return t;
}

struct LookupRequest {
    YRP_Uuid obj, type, iface;
    std::string ann;
    uint32_t handle = 0, max = 0;
};

// Bytes left over after the last field refuse the request, as a short body does.
bool parseLookup(LbIn &in, LookupRequest &q)
{
    q.obj = in.uuid();
    q.type = in.uuid();
    q.iface = in.uuid();
    q.ann = in.text(YRP_LB_ANNOTATION_MAX);
    q.handle = in.u32();
    q.max = in.u32();
    return in.ok && in.pos == in.len;
}

// cap is compared with the body alone, so offered must hold off + cap bytes. A larger body gets a
// packet of its own, and mustFree tells the caller to release it. Null means that this allocation
// failed.
uint8_t *replyOf(const LbOut &o, uint16_t off, uint8_t *offered, uint32_t cap, uint8_t *mustFree)
{
    uint8_t *pkt = offered;
    if (o.b.size() > cap) {
        pkt = rpc__alloc_pkt(static_cast<uint32_t>(o.b.size()));
        if (pkt == nullptr) return nullptr;
        *mustFree = 0xFF;
    }
    std::memcpy(pkt + off, o.b.data(), o.b.size());
    return pkt;
}

// The broker's stubs report malformed bodies in the call status: a fault frame goes back.
void lbStub(uint32_t op, yrp_handle_t call, uint8_t *req, uint32_t len, uint8_t *offered, uint32_t cap,
            uint8_t **replyOut, uint32_t *replyLen, uint8_t *mustFree, uint32_t *status)
{
    TRC1_FUNCTION();
    LbIn in{req + call->data_offset, len};
    LbOut out;
    char caller[YRP_LB_ANNOTATION_MAX + 1] = "";
    uint32_t st = 0;
    // The status is not looked at; caller starts empty, and the look-up branch refuses an empty
    // name.
    YRP_InqCaller(call, caller, sizeof caller, &st);
    Table &t = table();
    auto now = Clock::now();
    if (op == kLbRegister || op == kLbUnregister) {
        YRP_LbEntry e;
        if (!getEntry(in, e) || in.pos != in.len) {
            *status = YRP_F_SHORT;
            // Returns before the lock is taken, with the table untouched.
            return;
        }
        std::lock_guard<std::mutex> lock(t.mutex);
        t.purge(now);
        uint32_t result = 0;
        if (op == kLbRegister && std::strcmp(e.annotation, caller) != 0) {
            TRC1(TRC1_ERROR, "registration of <%s> by <%s> refused: the annotation is not the caller's name",
                 e.annotation, caller);
            // Goes into the reply's result word rather than the call status, so the call itself
            // succeeds and entryResult hands this value to the client.
            result = YRP_S_NOT_TRUSTED;
        } else if (op == kLbRegister) {
            // Whatever registrant the request carried is replaced by the caller's name, which
            // unregistration compares later.
            std::snprintf(e.registrant, sizeof e.registrant, "%s", caller);
            t.put(e, now + t.lease);
        } else {
            // An entry registered by someone else gives the same answer as one that does not
            // exist.
            result = YRP_S_NOT_FOUND;
            for (auto it = t.entries.begin(); it != t.entries.end(); ++it) {
                if (sameKey(it->second.entry, e) && std::strcmp(it->second.entry.registrant, caller) == 0) {
                    t.entries.erase(it);
                    result = 0;
                    break;
                }
            }
        }
        out.u32(result);
    } else {
        LookupRequest q;
        if (!parseLookup(in, q)) {
            *status = YRP_F_SHORT;
            return;
        }
        if (caller[0] == '\0') {
            *status = YRP_S_NOT_TRUSTED; // a client admitted without a login looks nothing up
            return;
        }
        YRP_Uuid obj = q.obj, type = q.type, iface = q.iface;
        const std::string &ann = q.ann;
        // Bounds the reply and the time under the lock: a request for 1000 gets 256 at most and
        // can go on from next.
        uint32_t handle = q.handle, max = q.max > 256 ? 256 : q.max;
        std::vector<const Stored *> found;
        // Held to the end of this branch, because found points into the table until putEntry has
        // copied the entries out.
        std::lock_guard<std::mutex> lock(t.mutex);
        t.purge(now);
        uint32_t next = handle;
        // The handle need not exist any more. With matching entries 1, 2 and 5 and max 2, a
        // look-up from 0 returns 1 and 2 with next 3; the one from 3 returns 5 with next 6; the
        // one from 6 finds nothing and gives 6 back.
        for (auto it = t.entries.lower_bound(handle); it != t.entries.end() && found.size() < max; ++it) {
            const YRP_LbEntry &e = it->second.entry;
            if (matches(&obj, e.object) && matches(&type, e.type) && matches(&iface, e.interface_id) &&
                (ann.empty() || ann == e.annotation))
                found.push_back(&it->second);
            // Also moves past entries that do not match, so the next page does not examine them
            // again.
            next = it->first + 1;
        }
        out.u32(found.empty() ? YRP_S_NOT_FOUND : 0);
        out.u32(next);
        out.u32(static_cast<uint32_t>(found.size()));
        for (const Stored *s : found) putEntry(out, s->entry, true);
    }
    uint8_t *pkt = replyOf(out, call->data_offset, offered, cap, mustFree);
    if (pkt == nullptr) {
        *status = YRP_F_NO_MEMORY;
        return;
    }
    *replyOut = pkt;
    *replyLen = static_cast<uint32_t>(out.b.size());
    *status = 0;
}

// Gives each operation the stub signature. The manager vector and the data representation are
// dropped: the bodies have a fixed byte order.
#define YRP_LB_STUB(name, op)                                                                                      \
    void name(yrp_handle_t call, uint8_t *req, uint32_t len, uint8_t *offered, uint32_t cap, const void *,        \
              const uint8_t *, uint8_t **replyOut, uint32_t *replyLen, uint8_t *mustFree, uint32_t *status)         \
    {                                                                                                              \
        lbStub(op, call, req, len, offered, cap, replyOut, replyLen, mustFree, status);                           \
    }
YRP_LB_STUB(lbRegisterStub, kLbRegister)
YRP_LB_STUB(lbUnregisterStub, kLbUnregister)
YRP_LB_STUB(lbLookupStub, kLbLookup)

const YRP_ServerStub kLbStubs[3] = {lbRegisterStub, lbUnregisterStub, lbLookupStub};

// ---- client side ---------------------------------------------------------------------------------

// One call to the broker over the binding h: 0 with the reply body, or a status.
uint32_t lbCallOn(yrp_handle_t h, uint32_t op, const LbOut &body, std::vector<uint8_t> &reply)
{
    std::unique_ptr<uint8_t, void (*)(uint8_t *)> req(rpc__alloc_pkt(static_cast<uint32_t>(body.b.size())),
                                                      rpc__free_pkt);
    if (!req) return YRP_F_NO_MEMORY;
    std::memcpy(req.get() + YRP_HEADER_SIZE, body.b.data(), body.b.size());
    std::vector<uint8_t> offered(1024);
    uint8_t *out = nullptr, drep[4], mustFree = 0;
    uint32_t outLen = 0;
    // Option 2 is the idempotent one. The representation returned in drep is not used, as the
    // reply is in network order.
    uint32_t st = yrp__sar(h, 2, &yrp_lb_if_spec, op, req.get(), static_cast<uint32_t>(body.b.size()), offered.data(),
                           static_cast<uint32_t>(offered.size()), &out, &outLen, drep, &mustFree, nullptr);
    // Copied out before the packet is freed; out may point into offered, which ends with this
    // function. On failure reply stays as it was.
    if (st == 0) reply.assign(out + YRP_HEADER_SIZE, out + YRP_HEADER_SIZE + outLen);
    if (st == 0 && mustFree) rpc__free_pkt(out);
    return st;
}

// The result word of a registration or unregistration reply.
uint32_t entryResult(uint32_t st, const std::vector<uint8_t> &reply)
{
    // A failed call's status comes first, then the broker's own result; a reply under four bytes
    // is a protocol error.
    if (st != 0) return st;
    LbIn in{reply.data(), reply.size()};
    uint32_t result = in.u32();
    return in.ok ? result : YRP_S_PROTOCOL;
}

// One call to the broker at addr on a connection of its own.
uint32_t lbCall(const YRP_SockAddr &addr, uint32_t op, const LbOut &body, std::vector<uint8_t> &reply)
{
    yrp_handle_t h = nullptr;
    uint32_t st = 0;
    rpc__bind(&uuid__nil, &addr, sizeof addr, &h, &st);
    if (st != 0) return st;
    st = lbCallOn(h, op, body, reply);
    uint32_t ignored = 0;
    // The status of the release goes to a separate variable so that the call's own result is kept.
    rpc__free_handle(h, &ignored);
    return st;
}

uint32_t lbRegisterOn(yrp_handle_t h, const YRP_LbEntry &e)
{
    LbOut body;
    putEntry(body, e, false);
    std::vector<uint8_t> reply;
    return entryResult(lbCallOn(h, kLbRegister, body, reply), reply);
}

// Pauses between registration attempts while the broker cannot be reached or refuses: they
// double from the first to the cap (a third of the lease when that is shorter).
constexpr std::chrono::milliseconds kRetryFirst{500}, kRetryCap{5000};

// A registration the runtime keeps: renewed every third of the lease over a connection held
// open meanwhile, and made again at once when the broker ends that connection (it stopped or
// restarted: a new broker knows nothing of its predecessor's entries).  While the broker
// cannot be reached or refuses, attempts follow with pauses from kRetryFirst to kRetryCap.
struct Renewal {
    // Fields above the mutex are set before the thread starts and are read without it. Once the
    // thread runs, the binding is its alone, as yrp__wait_closed requires.
    YRP_SockAddr broker;
    YRP_LbEntry entry;
    yrp_handle_t handle = nullptr;
    int stopFd = -1; // an eventfd: readable once the renewal is to stop
    std::thread thread;
    std::mutex mutex; // guards the state below, which the status readers see
    bool registered = false;
    uint32_t status = 0;
    uint32_t failures = 0; // attempts failed in a row
    Clock::time_point next;
    // The thread must have been joined or never started: destroying a joinable std::thread
    // terminates the process.
    ~Renewal()
    {
        uint32_t ignored = 0;
        if (handle != nullptr) rpc__free_handle(handle, &ignored);
        if (stopFd >= 0) ::close(stopFd);
    }
};

// Where both locks are needed, this mutex is taken before a Renewal's own.
struct Renewals {
    std::mutex mutex;
    std::vector<std::unique_ptr<Renewal>> list;
};

Renewals &renewals()
{
    static Renewals r;
    return r;
}

// Keeps the interval within 500 to 5000 ms: a lease of 300 s gives 5000, one of 6 s gives 2000,
// one of 1 s (333 ms) gives 500.
std::chrono::milliseconds retryCap(std::chrono::milliseconds every)
{
    return every < kRetryCap ? (every < kRetryFirst ? kRetryFirst : every) : kRetryCap;
}

// One attempt; the state records it and the pause before the next one.
void attempt(Renewal &r, std::chrono::milliseconds every, std::chrono::milliseconds &pause)
{
    TRC1_FUNCTION();
    // The call runs before the lock is taken, so readers of the state do not wait for the network.
    uint32_t st = lbRegisterOn(r.handle, r.entry);
    std::lock_guard<std::mutex> lock(r.mutex);
    if (st == 0) {
        if (r.failures > 0)
            TRC1_ALWAYS("<%s> is registered at the broker after %u failed attempts", r.entry.annotation, r.failures);
        r.registered = true;
        r.failures = 0;
        pause = kRetryFirst;
        r.next = Clock::now() + every;
    } else {
        // A repeated failure is traced once, with its count when it ends.
        if (r.failures == 0 || st != r.status)
            TRC1(TRC1_ERROR, "registration of <%s> at the broker failed: 0x%08X; trying again", r.entry.annotation, st);
        r.registered = false;
        ++r.failures;
        // Uses the current pause, then doubles it for the next failure: 500, 1000, 2000, 4000,
        // then 5000 ms with the default lease.
        r.next = Clock::now() + pause;
        pause = std::min(pause * 2, retryCap(every));
    }
    r.status = st;
}

void renewLoop(Renewal *r, std::chrono::milliseconds every, std::chrono::milliseconds pause)
{
    TRC1_FUNCTION();
    Clock::time_point last = Clock::now();
    for (;;) {
        Clock::time_point next;
        {
            std::lock_guard<std::mutex> lock(r->mutex);
            next = r->next;
        }
        auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(next - Clock::now());
        // Three things end this wait: the stop, the broker closing the connection, or the due
        // time. A time already past waits 0 ms.
        int why = yrp__wait_closed(r->handle, r->stopFd, wait.count() > 0 ? static_cast<int>(wait.count()) : 0);
        if (why == 2) return;
        if (why == 1) {
            uint32_t ignored = 0;
            rpc__clear_server_binding(r->handle, &ignored);
            TRC1(TRC1_STATE, "the broker ended the connection of <%s>: registering again", r->entry.annotation);
            // A broker that ends every connection at once is not called in a loop.
            if (Clock::now() - last < kRetryFirst &&
                yrp__wait_closed(nullptr, r->stopFd, static_cast<int>(kRetryFirst.count())) == 2)
                return;
        }
        // Taken before the attempt, so the check above counts from its start: a connection that
        // ends 100 ms later brings a 500 ms wait which the stop can cut short, one that ends after
        // 2 s is followed by an attempt at once.
        last = Clock::now();
        attempt(*r, every, pause);
    }
}

void stopRenewal(std::unique_ptr<Renewal> r)
{
    // The loop does not read the eventfd, so it stays readable: a stop written during an attempt
    // is seen at the next wait.
    uint64_t one = 1;
    (void)!::write(r->stopFd, &one, sizeof one);
    // Waits for an attempt under way to finish. r is destroyed on return, so the binding and the
    // descriptor are released after their thread has ended.
    r->thread.join();
}

} // namespace

extern "C" {

// Uses the stubs' own parsers without touching the table. An op other than the look-up is checked
// as an entry body.
int yrp__lb_check_request(uint32_t op, const uint8_t *body, size_t len)
{
    LbIn in{body, len};
    if (op == kLbLookup) {
        LookupRequest q;
        return parseLookup(in, q) ? 1 : 0;
    }
    YRP_LbEntry e;
    return getEntry(in, e) && in.pos == in.len ? 1 : 0;
}

void YRP_LbServe(uint32_t *status)
{
    {
        // The lease is set before the stubs are registered, so the first registration served
        // already gets it.
        std::lock_guard<std::mutex> lock(table().mutex);
        table().lease = std::chrono::seconds(leaseSeconds());
    }
    rpc__register_mgr(&uuid__nil, &yrp_lb_if_spec, kLbStubs, nullptr, status);
}

void YRP_LbLocalRegister(const YRP_LbEntry *entry)
{
    Table &t = table();
    std::lock_guard<std::mutex> lock(t.mutex);
    // An expiry at the clock's maximum is not reached by purge, so the entry needs no renewal.
    t.put(*entry, Clock::time_point::max());
}

// Copies up to max entries and returns their number. A null or nil interface and a null or empty
// annotation match everything; there is no handle to continue from.
uint32_t YRP_LbLocalList(const YRP_Uuid *interface_id, const char *annotation, YRP_LbEntry *entries, uint32_t max)
{
    Table &t = table();
    std::lock_guard<std::mutex> lock(t.mutex);
    t.purge(Clock::now());
    uint32_t n = 0;
    for (auto it = t.entries.begin(); it != t.entries.end() && n < max; ++it) {
        const YRP_LbEntry &e = it->second.entry;
        if (matches(interface_id, e.interface_id) &&
            (annotation == nullptr || annotation[0] == '\0' || std::strcmp(annotation, e.annotation) == 0))
            entries[n++] = e;
    }
    return n;
}

void lb__register(const YRP_SockAddr *broker, uint32_t, const YRP_LbEntry *entry, int renew, uint32_t *status)
{
    // One registration on a connection of its own; the entry lapses with its lease unless it is
    // registered again.
    if (!renew) {
        LbOut body;
        putEntry(body, *entry, false);
        std::vector<uint8_t> reply;
        *status = entryResult(lbCall(*broker, kLbRegister, body, reply), reply);
        return;
    }
    auto r = std::make_unique<Renewal>();
    r->broker = *broker;
    r->entry = *entry;
    rpc__bind(&uuid__nil, broker, sizeof *broker, &r->handle, status);
    // Without a binding there is nothing to retry on, so no renewal is kept.
    if (*status != 0) return;
    r->stopFd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    // A third of the lease leaves time for further attempts after a failed renewal: 300 s gives
    // one every 100 s.
    auto every = std::chrono::milliseconds(leaseSeconds() * 1000 / 3);
    auto pause = kRetryFirst;
    // The first attempt's status goes to the caller; the renewal goes on after a failure too.
    attempt(*r, every, pause);
    *status = r->status;
    if (r->stopFd < 0) {
        TRC1_FUNCTION();
        TRC1(TRC1_ERROR, "<%s> is not renewed: no event descriptor (%s)", entry->annotation, std::strerror(errno));
        return;
    }
    // The thread gets a plain pointer because r moves into the list below; the Renewal itself
    // stays put on the heap when the list grows.
    Renewal *raw = r.get();
    try {
        // pause goes in as the first attempt left it, so after a failure there the doubling
        // carries on.
        r->thread = std::thread(renewLoop, raw, every, pause);
    } catch (const std::system_error &e) {
        // Registered once at most: the entry lapses with its lease.
        TRC1_FUNCTION();
        TRC1(TRC1_ERROR, "<%s> is not renewed: no thread to renew it (%s)", entry->annotation, e.what());
        return;
    }
    std::lock_guard<std::mutex> lock(renewals().mutex);
    renewals().list.push_back(std::move(r));
}

int YRP_LbRegistrationState(const YRP_SockAddr *broker, const YRP_LbEntry *entry, YRP_LbRegistration *state)
{
    std::memset(state, 0, sizeof *state);
    std::lock_guard<std::mutex> lock(renewals().mutex);
    for (const auto &r : renewals().list) {
        if (!sameKey(r->entry, *entry) || addrText(r->broker) != addrText(*broker)) continue;
        std::lock_guard<std::mutex> l(r->mutex);
        state->registered = r->registered ? 1 : 0;
        state->status = r->status;
        state->failures = r->failures;
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(r->next - Clock::now()).count();
        // Zero means that the next attempt is due or already running.
        state->next_ms = left > 0 ? static_cast<uint32_t>(left) : 0;
        return 1;
    }
    return 0;
}

void lb__unregister(const YRP_SockAddr *broker, uint32_t, const YRP_LbEntry *entry, uint32_t *status)
{
    std::unique_ptr<Renewal> found;
    {
        std::lock_guard<std::mutex> lock(renewals().mutex);
        auto &list = renewals().list;
        for (auto it = list.begin(); it != list.end(); ++it) {
            if (sameKey((*it)->entry, *entry) && addrText((*it)->broker) == addrText(*broker)) {
                found = std::move(*it);
                list.erase(it);
                break;
            }
        }
    }
    // Stopped before the entry is removed, since a renewal still running could put it back. The
    // list's lock is released by now, because the join may last as long as a network call.
    if (found) stopRenewal(std::move(found));
    LbOut body;
    putEntry(body, *entry, false);
    std::vector<uint8_t> reply;
    *status = entryResult(lbCall(*broker, kLbUnregister, body, reply), reply);
}

void YRP_LbStopRenewals(void)
{
    // Swapped out under the lock and joined outside it. The broker is not told, so the entries
    // there lapse with their leases. This has to run before static objects are destroyed if
    // renewals are left, as their threads are still joinable.
    std::vector<std::unique_ptr<Renewal>> list;
    {
        std::lock_guard<std::mutex> lock(renewals().mutex);
        list.swap(renewals().list);
    }
    for (auto &r : list) stopRenewal(std::move(r));
}

void lb__lookup_range(const YRP_Uuid *object, const YRP_Uuid *type, const YRP_Uuid *interface_id,
                      const char *annotation, const YRP_SockAddr *broker, uint32_t, uint32_t *entry_handle,
                      uint32_t max_entries, uint32_t *num_entries, YRP_LbEntry *entries, uint32_t *status)
{
    *num_entries = 0;
    LbOut body;
    // An omitted filter is sent as nil, or as an empty annotation, which the broker takes as
    // matching everything.
    body.uuid(object ? *object : uuid__nil);
    body.uuid(type ? *type : uuid__nil);
    body.uuid(interface_id ? *interface_id : uuid__nil);
    body.text(annotation ? std::string(annotation, strnlen(annotation, YRP_LB_ANNOTATION_MAX)) : "");
    body.u32(*entry_handle);
    body.u32(max_entries);
    std::vector<uint8_t> reply;
    *status = lbCall(*broker, kLbLookup, body, reply);
    if (*status != 0) return;
    LbIn in{reply.data(), reply.size()};
    uint32_t result = in.u32(), next = in.u32(), count = in.u32();
    // Checked before the loop, as entries has room for max_entries and the count comes from the
    // reply.
    if (!in.ok || count > max_entries) {
        *status = YRP_S_PROTOCOL;
        return;
    }
    for (uint32_t i = 0; i < count; ++i) {
        // A bad entry fails the whole look-up: num_entries stays 0 and entry_handle is unchanged,
        // though earlier elements of entries are already overwritten.
        if (!getEntry(in, entries[i])) {
            *status = YRP_S_PROTOCOL;
            return;
        }
    }
    *num_entries = count;
    *entry_handle = next;
    *status = result;
}

} // extern "C"
