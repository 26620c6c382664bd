// The hub binding of a client process: a broker with the relay's entry in this process, bound
// to through XFR_HBXHOST, ZV_HBXLIST and the data-server broker, its look-ups counted.
#include "xfr_bind.h"
#include "xfr_buff.h"
#include "xfr_client.h"
#include "scratch_dir.h"
#include "xfr_status.h"
#include "xfr_stubs_helper.h"
#include "yrptest.h"
#include "ysq.h"

#include <gtest/gtest.h>

#include <dirent.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace xfrbindtest {

std::string g_bindAddress;

// The hub's side for the fetch test: busy while g_bindBusy lasts, then an empty file at once.
std::atomic<int> g_bindBusy{0}, g_bindCalls{0};
std::atomic<bool> g_bindOversized{false}; // answer a chunk count beyond a chunk
std::mutex g_sleepMutex;
std::vector<int32_t> g_sleeps;

// A scripted file for the fetch-ahead tests: kScriptChunks chunks, the last of 100 bytes,
// served round by round as the agent does (its sum leaves out each round's last chunk); one
// round may answer busy once, one may carry a wrong sum.
constexpr uint32_t kScriptChunks = 24 + 4 * 128 + 7;
std::atomic<bool> g_script{false};
std::atomic<int> g_scriptBusyAt{-1}, g_scriptBadSumAt{-1};

uint8_t scriptByte(uint32_t index, uint32_t at) { return static_cast<uint8_t>(index * 31u + at * 7u + (at >> 8)); }

std::string scriptFile()
{
    std::string all;
    for (uint32_t i = 0; i < kScriptChunks; ++i)
        for (uint32_t j = 0; j < (i + 1 == kScriptChunks ? 100u : 4096u); ++j) all += static_cast<char>(scriptByte(i, j));
    return all;
}

void scriptedGet(xfr_file_rec *file, uint32_t *checksum, uint8_t *state, uint32_t *pos, int16_t *last, int16_t max,
                 xfr_status *status, xfr_chunk *chunks)
{
    int round = g_bindCalls++;
    if (round == g_scriptBusyAt) {
        g_scriptBusyAt = -1;
        *status = XFR_ERR_TOO_BUSY;
        return;
    }
    if (*state == 0) {
        file->size.chunks = kScriptChunks - 1;
        file->size.bytes = 100;
    }
    uint32_t n = std::min<uint32_t>(static_cast<uint32_t>(max) + 1, kScriptChunks - *pos);
    for (uint32_t i = 0; i < n; ++i) {
        uint32_t index = *pos + i;
        chunks[i].index = index;
        chunks[i].count = index + 1 == kScriptChunks ? 100 : 4096;
        for (uint32_t j = 0; j < 4096; ++j) chunks[i].data[j] = scriptByte(index, j);
    }
    *last = static_cast<int16_t>(n) - 1;
    *pos += n;
    *state = *pos >= kScriptChunks ? 2 : 1;
    xfr_checksum_xfer_buff(chunks, *last, checksum);
    if (round == g_scriptBadSumAt) *checksum ^= 1u;
    *status = 0;
}

void bindBusyGet(yrp_handle_t, xfr_file_rec *file, uint32_t *checksum, uint8_t *state, uint32_t *pos, int16_t *last,
                 int16_t max, xfr_status *status, xfr_chunk *chunks, xfr_v3_payload)
{
    if (g_script) return scriptedGet(file, checksum, state, pos, last, max, status, chunks);
    ++g_bindCalls;
    if (g_bindBusy.fetch_sub(1) > 0) {
        *status = XFR_ERR_TOO_BUSY;
        return;
    }
    *state = 2;
    *last = 0;
    chunks[0].index = 0;
    chunks[0].count = g_bindOversized ? 5000 : 0;
    *status = 0;
}

void recordSleep(int32_t seconds)
{
    std::lock_guard<std::mutex> lock(g_sleepMutex);
    g_sleeps.push_back(seconds);
}

xfr_transfer_v3_mgr_epv_t bindBusyMgr()
{
    xfr_transfer_v3_mgr_epv_t m = xfrtest::g_recordingMgr;
    m.xfr_get_chunks_v3 = bindBusyGet;
    return m;
}
const xfr_transfer_v3_mgr_epv_t g_bindBusyMgr = bindBusyMgr();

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
        rpc__register_mgr(&uuid__nil, &xfr_transfer_v3_if_spec, xfr_transfer_v3_server_epv, &g_bindBusyMgr, &st);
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
    static void TearDownTestSuite()
    {
        YRP_ServerStop();
        uint32_t st = 0;
        rpc__unregister(&xfr_transfer_v3_if_spec, &st);
        rpc__unregister(&yrp_lb_if_spec, &st); // YRP_LbServe's, for the next suite that serves
    }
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
    // name kept, and the block left invalid so that the next binding looks up again.  The
    // address form names a numeric address, so no resolver of the machine is asked.
    yrptest::setEnv("XFR_HBXHOST", "tls:#no-such-host");
    EXPECT_EQ(bindOnce(), 0u);
    EXPECT_STREQ(xfr_bind_block()->hbxName, "tls:#no-such-host");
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
    // The broker's answer stands for that broker only: without one there is no hub again.
    release_hbx_handle();
    yrptest::setEnv("YSQ_LB_HOST", "");
    EXPECT_EQ(bindOnce(), XFR_ERR_NO_HUB_CONNECTION);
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

TEST_F(XfrBind, BusyAnswersAreRetriedWithDoublingSleepsAndKeepTheBinding)
{
    yrptest::setEnv("XFR_HBXHOST", g_bindAddress);
    SVC1_SetSleepHook(recordSleep);
    const testsupport::ScratchDir scratch("/tmp/xfrbind-");
    std::string dir = scratch.path();
    struct BusyCase {
        int busy;
        uint32_t status;
        int calls;
        std::vector<int32_t> sleeps;
    } cases[] = {
        {2, 0u, 3, {3, 6}},
        {6, XFR_ERR_TOO_BUSY, 6, {3, 6, 12, 24, 48, 96}}, // the sleep after the last busy answer too
    };
    int n = 0;
    for (const BusyCase &c : cases) {
        g_bindBusy = c.busy;
        g_bindCalls = 0;
        {
            std::lock_guard<std::mutex> lock(g_sleepMutex);
            g_sleeps.clear();
        }
        std::string target = dir + "/t" + std::to_string(n++);
        char remote[4097], local[4097];
        EXPECT_EQ(FetchFileV3("agentnode", "/remote/file", target.c_str(), 0, "alice", nullptr, nullptr, remote, local),
                  c.status);
        EXPECT_EQ(g_bindCalls.load(), c.calls);
        std::lock_guard<std::mutex> lock(g_sleepMutex);
        EXPECT_EQ(g_sleeps, c.sleeps);
        EXPECT_EQ(xfr_bind_block()->flags & XFR_BCA_INVALID, 0u) << "a busy answer keeps the binding";
    }
    std::ifstream in(dir + "/t0");
    EXPECT_TRUE(in.good()) << "the empty file arrived";
    SVC1_SetSleepHook(nullptr);
}

TEST_F(XfrBind, AFaultDuringARoundGivesTheExceptionStatusAndInvalidatesTheBinding)
{
    yrptest::setEnv("XFR_HBXHOST", g_bindAddress);
    ASSERT_EQ(bindOnce(), 0u);
    g_bindBusy = 0;
    g_bindOversized = true;
    const testsupport::ScratchDir scratch("/tmp/xfrbindf-");
    const char *tmpl = scratch.c_str();
    std::string target = std::string(tmpl) + "/t";
    char remote[4097], local[4097];
    EXPECT_EQ(FetchFileV3("agentnode", "/remote/file", target.c_str(), 0, "alice", nullptr, nullptr, remote, local),
              XFR_ERR_RPC_EXCEPTION);
    g_bindOversized = false;
    EXPECT_NE(xfr_bind_block()->flags & XFR_BCA_INVALID, 0u);
    EXPECT_EQ(std::system(("test -z \"$(ls -A " + std::string(tmpl) + ")\"").c_str()), 0) << "no temporary file";
    uint32_t before = xfr_bind_lookups();
    EXPECT_EQ(bindOnce(), 0u);
    EXPECT_EQ(xfr_bind_lookups(), before + 1) << "the next binding looks up again";
}

// The get calls and replies this process's client sends and reads, in order.
std::mutex g_framesMutex;
std::vector<int> g_frames;

void recordFrame(int type, uint32_t opnum, uint32_t)
{
    if (opnum != 4) return;
    std::lock_guard<std::mutex> lock(g_framesMutex);
    g_frames.push_back(type);
}

// The get calls that went while the reply of one before them was still to be read.
int callsAhead()
{
    std::lock_guard<std::mutex> lock(g_framesMutex);
    int open = 0, ahead = 0;
    for (int type : g_frames) {
        if (type == YRP_FRAME_CALL) ahead += open++ > 0;
        else --open;
    }
    return ahead;
}

// A fetch of the scripted file into a fresh folder: its status, and whether exactly the file
// (and nothing else) is there.
struct ScriptedFetch {
    uint32_t status;
    bool whole, alone;
};

ScriptedFetch fetchScripted()
{
    char tmpl[] = "/tmp/xfrahead-XXXXXX";
    if (mkdtemp(tmpl) == nullptr) return {0xFFFFFFFFu, false, false};
    std::string dir = tmpl, target = dir + "/t";
    char remote[4097], local[4097];
    {
        std::lock_guard<std::mutex> lock(g_framesMutex);
        g_frames.clear();
    }
    g_bindCalls = 0;
    ScriptedFetch r;
    r.status = FetchFileV3("agentnode", "/remote/file", target.c_str(), 0, "alice", nullptr, nullptr, remote, local);
    std::ifstream in(target, std::ios::binary);
    std::string got((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    r.whole = in.good() && got == scriptFile();
    std::vector<std::string> names;
    if (DIR *d = opendir(dir.c_str())) {
        while (dirent *e = readdir(d))
            if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0) names.push_back(e->d_name);
        closedir(d);
    }
    r.alone = names == (r.status == 0 ? std::vector<std::string>{"t"} : std::vector<std::string>{});
    (void)!std::system(("rm -rf " + dir).c_str());
    return r;
}

class XfrFetchAhead : public XfrBind {
protected:
    void SetUp() override
    {
        XfrBind::SetUp();
        yrptest::setEnv("XFR_HBXHOST", g_bindAddress);
        g_bindBusy = 0;
        g_script = true;
        YRP_SetBodyHook(recordFrame);
        SVC1_SetSleepHook(recordSleep);
        std::lock_guard<std::mutex> lock(g_sleepMutex);
        g_sleeps.clear();
    }
    void TearDown() override
    {
        g_script = false;
        g_scriptBusyAt = -1;
        g_scriptBadSumAt = -1;
        YRP_SetBodyHook(nullptr);
        SVC1_SetSleepHook(nullptr);
        unsetenv("XFR_FETCH_AHEAD");
    }
};

TEST_F(XfrFetchAhead, EachRoundGoesBeforeTheChunksOfTheOneAheadOfItArrive)
{
    // A first round of 24 chunks, then five of up to 128: from the third round on, each
    // request goes while the reply before it is still read, unless XFR_FETCH_AHEAD=0.
    struct Case {
        const char *setting;
        int ahead;
    } cases[] = {{nullptr, 4}, {"1", 4}, {"0", 0}};
    for (const Case &c : cases) {
        if (c.setting != nullptr)
            setenv("XFR_FETCH_AHEAD", c.setting, 1);
        else
            unsetenv("XFR_FETCH_AHEAD");
        ScriptedFetch r = fetchScripted();
        EXPECT_EQ(r.status, 0u) << (c.setting ? c.setting : "unset");
        EXPECT_TRUE(r.whole) << (c.setting ? c.setting : "unset");
        EXPECT_TRUE(r.alone) << (c.setting ? c.setting : "unset");
        EXPECT_EQ(g_bindCalls.load(), 6);
        EXPECT_EQ(callsAhead(), c.ahead) << (c.setting ? c.setting : "unset");
    }
}

TEST_F(XfrFetchAhead, ABusyRoundIsAskedAgainAloneAfterTheBusySleep)
{
    // The busy answer comes to a request sent ahead; nothing goes ahead of it, and after the
    // first busy sleep the round goes again and the fetch goes on.
    g_scriptBusyAt = 3;
    ScriptedFetch r = fetchScripted();
    EXPECT_EQ(r.status, 0u);
    EXPECT_TRUE(r.whole);
    EXPECT_EQ(g_bindCalls.load(), 7);
    std::lock_guard<std::mutex> lock(g_sleepMutex);
    EXPECT_EQ(g_sleeps, std::vector<int32_t>{3});
}

TEST_F(XfrFetchAhead, AWrongSumEndsTheFetchAndTheReplyAheadIsReadAndDropped)
{
    // Round 2's sum is wrong once its chunks are in, when round 3 is already asked for: its
    // reply is read and dropped, no temporary file stays, and the next fetch is whole.
    g_scriptBadSumAt = 2;
    ScriptedFetch bad = fetchScripted();
    EXPECT_EQ(bad.status, XFR_ERR_CHECKSUM);
    EXPECT_TRUE(bad.alone) << "no temporary file";
    EXPECT_EQ(g_bindCalls.load(), 4);
    g_scriptBadSumAt = -1;
    ScriptedFetch good = fetchScripted();
    EXPECT_EQ(good.status, 0u);
    EXPECT_TRUE(good.whole);
}

TEST(XfrClientChunks, CountsAreClampedBeforeTheyNarrow)
{
    struct ChunkCase {
        uint32_t chunks, bytes;
        int force;
        int16_t want;
    } cases[] = {
        {0, 0, 0, 24},      {23, 1, 0, 24},      {127, 1, 0, 128},   {32768, 0, 0, 128}, {40000, 5, 0, 128},
        {0xFFFF, 0, 0, 128}, {32768, 0, 1, 1024}, {5, 0, 1, 5},       {5, 1, 1, 6},
    };
    for (const ChunkCase &c : cases) {
        xfr_file_size size{c.chunks, c.bytes};
        EXPECT_EQ(xfr_client_chunks(&size, c.force), c.want) << c.chunks << " " << c.bytes << " " << c.force;
    }
}

} // namespace xfrbindtest
