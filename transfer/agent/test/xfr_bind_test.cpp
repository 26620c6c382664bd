// The hub binding of a client process: a broker with the relay's entry in this process, bound
// to through XFR_HBXHOST, ZV_HBXLIST and the data-server broker, its look-ups counted.
#include "xfr_bind.h"
#include "xfr_status.h"
#include "yrptest.h"
#include "ysq.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

namespace xfrbindtest {

std::string g_bindAddress;

class XfrBind : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        using namespace yrptest;
        ASSERT_TRUE(pki().ca.ok());
        useCertificate(pki().server, pki().ca.caFile());
        setEnv("YRP_TRUSTED_PEERS", "agent1");
        uint32_t st = 0;
        YRP_LbServe(&st);
        ASSERT_EQ(st, 0u);
        char bound[80];
        YRP_ServerStart("tls:#127.0.0.1[0]", bound, sizeof bound, &st);
        ASSERT_EQ(st, 0u);
        g_bindAddress = bound;
        YRP_LbEntry self{};
        uuid__decode("684152a852f9.02.c6.d2.2d.fd.00.00.00", &self.interface_id, &st);
        socket__from_name(0, bound, static_cast<uint32_t>(g_bindAddress.size()), 0, &self.addr, &self.addr_len, &st);
        std::snprintf(self.annotation, sizeof self.annotation, "HUB");
        YRP_LbLocalRegister(&self);
        useCertificate(pki().agent, pki().ca.caFile()); // the client side from here on
    }
    static void TearDownTestSuite() { YRP_ServerStop(); }
    void SetUp() override { release_hbx_handle(); }

    static uint32_t bindOnce()
    {
        yrp_handle_t h = nullptr;
        uint32_t st = 0;
        get_hbx_handle(&h, &st);
        free_rpc_handle(h);
        return st;
    }
};

TEST_F(XfrBind, TwoBindingsLookUpOnceAndInvalidationOrAFailedResolveLooksUpAgain)
{
    yrptest::setEnv("XFR_HBXHOST", g_bindAddress);
    uint32_t before = xfr_bind_lookups();
    EXPECT_EQ(bindOnce(), 0u);
    EXPECT_EQ(bindOnce(), 0u);
    EXPECT_EQ(xfr_bind_lookups(), before + 1);
    invalidate_hbx_handle();
    EXPECT_EQ(bindOnce(), 0u);
    EXPECT_EQ(xfr_bind_lookups(), before + 2);
    EXPECT_EQ(bindOnce(), 0u);
    EXPECT_EQ(xfr_bind_lookups(), before + 2);
    // A new host that does not resolve: the cached handle's duplicate with status 0, the new
    // name kept, and the block left invalid so that the next binding looks up again.
    yrptest::setEnv("XFR_HBXHOST", "no-such-host.invalid");
    EXPECT_EQ(bindOnce(), 0u);
    EXPECT_STREQ(xfr_bind_block()->hbxName, "no-such-host.invalid");
    EXPECT_NE(xfr_bind_block()->flags & XFR_BCA_INVALID, 0u);
    yrptest::setEnv("XFR_HBXHOST", g_bindAddress);
    EXPECT_EQ(bindOnce(), 0u);
    EXPECT_EQ(xfr_bind_lookups(), before + 3);
    EXPECT_EQ(xfr_bind_block()->flags & XFR_BCA_INVALID, 0u);
    EXPECT_EQ(xfr_get_max_retry(), 6);
    EXPECT_EQ(xfr_get_min_retry_interval(), 3);
}

TEST_F(XfrBind, HubListEntriesAreTriedAsTheirRulesSay)
{
    const std::string a = g_bindAddress;
    yrptest::setEnv("XFR_HBXHOST", ""); // set but empty counts as unset
    yrptest::setEnv("YSQ_LB_HOST", "");
    struct BindCase {
        std::string list;
        uint32_t status;
    } cases[] = {
        {"bad.invalid;;" + a, 0u},
        {a + ";", 0u},
        {";" + a, XFR_ERR_NO_HUB_CONNECTION},             // no entry, no broker hub
        {std::string(120, 'h') + ";" + a, XFR_ERR_NO_HUB_CONNECTION}, // its first 99, then the list ends
        {"", XFR_ERR_NO_HUB_CONNECTION},
    };
    for (const BindCase &c : cases) {
        release_hbx_handle();
        yrptest::setEnv("ZV_HBXLIST", c.list);
        EXPECT_EQ(bindOnce(), c.status) << c.list;
    }
    // The data-server broker names the hub when the list has none.
    release_hbx_handle();
    yrptest::setEnv("ZV_HBXLIST", ";" + a);
    yrptest::setEnv("YSQ_LB_HOST", a);
    EXPECT_EQ(bindOnce(), 0u);
    yrptest::setEnv("YSQ_LB_HOST", "");
}

TEST_F(XfrBind, VersionFourWithoutThruNodeBindsAsVersionThreeAndLongNamesAreRefused)
{
    yrptest::setEnv("XFR_HBXHOST", std::string(100, 'h'));
    yrptest::setEnv("ZV_HBXLIST", "");
    yrptest::setEnv("YSQ_LB_HOST", "");
    EXPECT_EQ(bindOnce(), XFR_ERR_NO_HUB_CONNECTION);
    yrptest::setEnv("XFR_HBXHOST", g_bindAddress);
    yrp_handle_t h = nullptr;
    uint32_t st = 1;
    get_hbx_handle_v4(&h, nullptr, &st);
    EXPECT_EQ(st, 0u);
    free_rpc_handle(h);
    st = 1;
    get_hbx_handle_v4(&h, "", &st);
    EXPECT_EQ(st, 0u);
    free_rpc_handle(h);
}

TEST_F(XfrBind, BindingsOnSeveralThreadsShareOneLookUp)
{
    yrptest::setEnv("XFR_HBXHOST", g_bindAddress);
    ASSERT_EQ(bindOnce(), 0u);
    uint32_t before = xfr_bind_lookups();
    std::vector<std::thread> threads;
    std::vector<uint32_t> statuses(8, 1);
    for (int i = 0; i < 8; ++i)
        threads.emplace_back([&statuses, i] {
            for (int k = 0; k < 5; ++k) {
                statuses[static_cast<size_t>(i)] = bindOnce();
                if (k == 2 && i == 0) invalidate_hbx_handle();
            }
        });
    for (std::thread &t : threads) t.join();
    for (uint32_t s : statuses) EXPECT_EQ(s, 0u);
    EXPECT_GE(xfr_bind_lookups(), before + 1);
    EXPECT_LE(xfr_bind_lookups(), before + 8);
}

} // namespace xfrbindtest
