// The hub's data-server context puts the transfer binding of its process in server mode: its
// own node binds to its own address through that host's broker, other nodes (and every node
// when the server information says so) to the hub the data-server broker names.  The binding
// reads the context once per process, so each case runs in a fresh copy of this program.
#include "hub_context.h"
#include "xfr_bind.h"
#include "xfr_status.h"
#include "yrptest.h"
#include "ysq.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <sstream>
#include <string>

namespace hubcontext {

std::atomic<int> g_brokerCalls{0};

void countBrokerLookups(int type, uint32_t opnum, uint32_t)
{
    if (type == YRP_FRAME_CALL && opnum == 2) ++g_brokerCalls;
}

// The hub's side in this process: the broker, the server and the relay's entry at its address.
std::string startOwnHub()
{
    using namespace yrptest;
    useCertificate(pki().server, pki().ca.caFile());
    setEnv("YRP_TRUSTED_PEERS", "agent1");
    uint32_t st = 0;
    YRP_LbServe(&st);
    char bound[80] = "";
    if (st == 0) YRP_ServerStart("tls:#127.0.0.1[0]", bound, sizeof bound, &st);
    if (st != 0) return "";
    YRP_LbEntry self{};
    uuid__decode("684152a852f9.02.c6.d2.2d.fd.00.00.00", &self.interface_id, &st);
    socket__from_name(0, bound, static_cast<uint32_t>(std::strlen(bound)), 0, &self.addr, &self.addr_len, &st);
    std::snprintf(self.annotation, sizeof self.annotation, "HUB");
    YRP_LbLocalRegister(&self);
    setEnv("YSQ_LB_HOST", bound); // the data-server broker is this one
    useCertificate(pki().agent, pki().ca.caFile()); // the binding's side from here on
    YRP_SetBodyHook(countBrokerLookups);
    return bound;
}

// One binding: where it went, how many of the binding's own look-ups and broker calls it made.
struct Bound {
    uint32_t status = 1;
    std::string address;
    uint32_t lookups = 0;
    int brokerCalls = 0;
};

Bound bindV4(const char *thru)
{
    Bound b;
    uint32_t lookups = xfr_bind_lookups();
    int calls = g_brokerCalls.load();
    yrp_handle_t h = nullptr;
    if (thru == nullptr)
        get_hbx_handle(&h, &b.status);
    else
        get_hbx_handle_v4(&h, thru, &b.status);
    if (h != nullptr) {
        YRP_SockAddr addr;
        uint32_t len = 0, st = 0;
        rpc__inq_binding(h, &addr, &len, &st);
        char name[128] = "";
        socket__to_name(&addr, len, name, sizeof name, &st);
        b.address = name;
        free_rpc_handle(h);
    }
    b.lookups = xfr_bind_lookups() - lookups;
    b.brokerCalls = g_brokerCalls.load() - calls;
    return b;
}

// Collects what differs from the expectation; the child prints it and exits 1.
struct Checks {
    std::ostringstream out;
    template <typename A, typename B>
    void eq(const A &got, const B &want, const std::string &what)
    {
        if (!(got == want)) out << what << ": got " << got << ", want " << want << "\n";
    }
    [[noreturn]] void finish()
    {
        std::string text = out.str();
        std::fputs(text.c_str(), stderr);
        std::fflush(stderr);
        std::_Exit(text.empty() ? 0 : 1);
    }
};

struct ServerModeCase {
    uint32_t infoFlags;
    bool v4Broker, lookupEach;
};

void serverModeChild(const ServerModeCase &c)
{
    Checks k;
    std::string own = startOwnHub();
    k.eq(own.empty(), false, "the hub's server started");
    // An entry of 99 characters is skipped; the next one is the hub's own address.
    hub::setServerContext("HUB", {std::string(99, 'a'), own}, c.infoFlags);
    const _xfr_bca *bca = xfr_bind_block();
    k.eq(xfr_get_max_retry(), 6, "max retry");
    uint32_t want = XFR_BCA_INVALID | XFR_BCA_SERVER | (c.v4Broker ? XFR_BCA_V4_BROKER : 0u) |
                    (c.lookupEach ? XFR_BCA_LOOKUP_EACH : 0u);
    k.eq(bca->flags, want, "flags");
    k.eq(std::string(bca->myNodeName), std::string("HUB"), "own node");
    k.eq(std::string(bca->hbxName), own, "own address");

    // Its own node: bound to its own address through that host's broker (one look-up, then
    // the cached handle), unless version-4 bindings go through the data-server broker.
    Bound first = bindV4("HUB"), second = bindV4("HUB");
    k.eq(first.status, 0u, "own node status");
    k.eq(first.address, own, "own node address");
    k.eq(first.lookups, c.v4Broker ? 0u : 1u, "own node look-ups");
    k.eq(second.lookups, 0u, "own node again: look-ups");
    k.eq(second.brokerCalls, c.v4Broker && c.lookupEach ? 2 : 0, "own node again: broker calls");
    // Another thru node and a version-3 binding: the hub the data-server broker names, its
    // address asked for once (an entry, then none left) unless on every binding.
    Bound other = bindV4("REMOTE"), v3 = bindV4(nullptr);
    k.eq(other.status, 0u, "other node status");
    k.eq(other.address, own, "other node address");
    k.eq(other.lookups, 0u, "other node look-ups");
    k.eq(other.brokerCalls, c.v4Broker && !c.lookupEach ? 0 : 2, "other node broker calls");
    k.eq(v3.status, 0u, "version 3 status");
    k.eq(v3.lookups, 0u, "version 3 look-ups");
    k.eq(v3.brokerCalls, c.lookupEach ? 2 : 0, "version 3 broker calls");
    k.finish();
}

int failingQuery(OPER_ServerInfo *) { return 7; }

void failedQueryChild()
{
    Checks k;
    static const OPER_Vector failing = {failingQuery};
    static YSQ_Context ctx = {&failing};
    _ctx1ab = &ctx;
    yrptest::setEnv("YSQ_LB_HOST", "");
    const _xfr_bca *bca = xfr_bind_block();
    k.eq(xfr_get_min_retry_interval(), 3, "min retry interval");
    k.eq(bca->flags, XFR_BCA_INVALID | XFR_BCA_SERVER, "flags");
    k.eq(std::string(bca->hbxName), std::string(), "own address");
    // Server mode without a hub from the data-server broker: no hub connection.
    k.eq(bindV4("HUB").status, XFR_ERR_NO_HUB_CONNECTION, "own node status");
    k.eq(bindV4(nullptr).status, XFR_ERR_NO_HUB_CONNECTION, "version 3 status");
    k.finish();
}

TEST(HubServerMode, TheHubsContextBindsItsOwnNodeToItsOwnAddressAndOthersThroughTheBroker)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const ServerModeCase cases[] = {
        {0u, false, false},
        {0x80000000u, true, false},
        {0x40000000u | 0x20000000u, true, true},
        {0x20000000u, false, true},
    };
    for (const ServerModeCase &c : cases)
        EXPECT_EXIT(serverModeChild(c), ::testing::ExitedWithCode(0), "") << std::hex << c.infoFlags;
    EXPECT_EXIT(failedQueryChild(), ::testing::ExitedWithCode(0), "");
}

} // namespace hubcontext
