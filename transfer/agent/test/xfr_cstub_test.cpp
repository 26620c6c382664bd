// The client stubs over TLS on loopback: against the version-3 server stubs with the
// recording manager vector, and against stubs of the test's own that answer with crafted
// replies (version 1) or check a test vector (version 4).
#include "xfr_body_helper.h"
#include "xfr_stubs_helper.h"
#include "yrptest.h"

#include <gtest/gtest.h>

#include <mutex>

using namespace xfrtest;

namespace {

// Guards g_crafted, g_lastRequest and g_bodies, which craftedStub and hook touch from inside
// library calls while the test body sets or reads them. g_address and g_h stay outside it.
std::mutex g_mutex;
std::vector<uint8_t> g_crafted;     // the reply body the crafted stubs answer with
std::vector<uint8_t> g_lastRequest; // the request body they received
std::vector<std::pair<int, uint32_t>> g_bodies;

// Ignores which operation was called and answers with whatever body g_crafted holds, so a test has
// to craft a reply with the layout of the operation it is about to call. Both packets carry their
// body from data_offset on, and len counts the body alone.
void craftedStub(yrp_handle_t call, uint8_t *req, uint32_t len, uint8_t *offered, uint32_t cap, const void *,
                 const uint8_t *, uint8_t **replyOut, uint32_t *replyLen, uint8_t *mustFree, uint32_t *status)
{
    std::lock_guard<std::mutex> lock(g_mutex);
    g_lastRequest.assign(req + call->data_offset, req + call->data_offset + len);
    uint8_t *reply = offered;
    // A body of exactly cap bytes still goes into the offered buffer. Only a longer one needs a
    // packet of its own, and mustFree then tells the caller that this packet has to be released.
    if (g_crafted.size() > cap) {
        reply = rpc__alloc_pkt(static_cast<uint32_t>(g_crafted.size()));
        *mustFree = 0xFF;
    }
    // An empty body has to skip the copy: data() of an empty vector may be null, which memcpy must
    // not be given even for zero bytes. The shortest cut in ReplyCutShortIsAFault comes through
    // here.
    if (!g_crafted.empty()) std::memcpy(reply + call->data_offset, g_crafted.data(), g_crafted.size());
    *replyOut = reply;
    *replyLen = static_cast<uint32_t>(g_crafted.size());
    *status = 0;
}

const YRP_ServerStub kCrafted[9] = {craftedStub, craftedStub, craftedStub, craftedStub, craftedStub,
                                    craftedStub, craftedStub, craftedStub, craftedStub};

void hook(int type, uint32_t, uint32_t len)
{
    std::lock_guard<std::mutex> lock(g_mutex);
    g_bodies.push_back({type, len});
}

// Hands out the recorded bodies and empties the record, so each check sees only the traffic since
// the previous one. Calling it twice for one exchange would find nothing the second time.
std::vector<std::pair<int, uint32_t>> bodies()
{
    std::lock_guard<std::mutex> lock(g_mutex);
    auto out = g_bodies;
    g_bodies.clear();
    return out;
}

// The body stays in force for every later call until the next craft, so it has to be set before
// the call it is meant for.
void craft(const std::vector<uint8_t> &reply)
{
    std::lock_guard<std::mutex> lock(g_mutex);
    g_crafted = reply;
}

std::vector<uint8_t> lastRequest()
{
    std::lock_guard<std::mutex> lock(g_mutex);
    return g_lastRequest;
}

std::string g_address;
yrp_handle_t g_h = nullptr;

class ClientStubs : public ::testing::Test {
protected:
    // The order matters: certificate and peer setting come first, the interfaces are registered
    // before the server starts, and the client binds to the address the server reports, since port
    // 0 leaves the choice of port to the system. The hook goes in last, so nothing done during the
    // setup is recorded.
    static void SetUpTestSuite()
    {
        using namespace yrptest;
        ASSERT_TRUE(pki().ca.ok());
        useCertificate(pki().server, pki().ca.caFile());
        setEnv("YRP_TRUSTED_PEERS", "agent1");
        uint32_t st = 0;
        rpc__register_mgr(&uuid__nil, &xfr_transfer_v3_if_spec, xfr_transfer_v3_server_epv, &g_recordingMgr, &st);
        ASSERT_EQ(st, 0u);
        // Versions 1 and 4 need no manager vector, because craftedStub never looks at the one it
        // is passed. Version 2 is left unregistered, which
        // CommunicationStatusComesBackWithoutAFault relies on.
        rpc__register_mgr(&uuid__nil, &xfr_transfer_v1_if_spec, kCrafted, nullptr, &st);
        rpc__register_mgr(&uuid__nil, &xfr_transfer_v4_if_spec, kCrafted, nullptr, &st);
        char bound[80];
        YRP_ServerStart("tls:#127.0.0.1[0]", bound, sizeof bound, &st);
        ASSERT_EQ(st, 0u);
        g_address = bound;
        g_h = bindTo(g_address);
        YRP_SetBodyHook(hook);
    }
    // Undoes the setup from the client's end: recording stops first, then the handle goes while
    // the server still runs, and the interfaces are unregistered once it has stopped.
    static void TearDownTestSuite()
    {
        YRP_SetBodyHook(nullptr);
        yrptest::unbind(g_h);
        YRP_ServerStop();
        uint32_t st = 0;
        for (const YRP_IfSpec *spec : {&xfr_transfer_v1_if_spec, &xfr_transfer_v3_if_spec, &xfr_transfer_v4_if_spec})
            rpc__unregister(spec, &st);
    }
    // Drops bodies that an earlier test recorded but did not collect. Without this, a check that
    // nothing was sent could fail on another test's traffic.
    void SetUp() override { bodies(); }
};

xfr_file_rec fileRec(const std::string &path)
{
    xfr_file_rec f{};
    setText(f.node, sizeof f.node, "agentnode");
    setText(f.path, sizeof f.path, path);
    f.size = {5, 6};
    f.mtime = {7, 8};
    f.reserved = 0x5A;
    return f;
}

// Each length field keeps the full length of its text while the copy is cut to the array. A text
// that is too long therefore reaches the stub as an excessive length without overwriting the next
// field, which the request bounds test needs.
xfr_v3_payload payload(const std::string &cred, const std::string &user = "", const std::string &pw = "")
{
    xfr_v3_payload p{};
    p.credential_len = static_cast<uint32_t>(cred.size());
    std::memcpy(p.credential, cred.data(), std::min(cred.size(), sizeof p.credential));
    p.runas_user_len = static_cast<uint32_t>(user.size());
    std::memcpy(p.runas_user, user.data(), std::min(user.size(), sizeof p.runas_user));
    p.runas_password_len = static_cast<uint32_t>(pw.size());
    std::memcpy(p.runas_password, pw.data(), std::min(pw.size(), sizeof p.runas_password));
    p.option = 9;
    return p;
}

using Sizes = std::vector<std::pair<int, uint32_t>>;
// Comparing with this list checks the order as well as the sizes: exactly one call body followed
// by one reply body.
Sizes sizes(uint32_t request, uint32_t reply) { return {{YRP_FRAME_CALL, request}, {YRP_FRAME_REPLY, reply}}; }

TEST_F(ClientStubs, GetOperationsRoundTripEveryParameter)
{
    std::vector<xfr_chunk> chunks(128);
    // The two requests differ by 28 bytes, which is what the version-3 payload takes when all its
    // texts are empty.
    struct Case {
        const char *what;
        int op;
        uint32_t request;
    } cases[] = {{"get_chunks", 0, 4172}, {"get_chunks_v3", 4, 4200}};
    for (const Case &c : cases) {
        resetRecord(127);
        xfr_file_rec f = fileRec("/opt/app/log.txt");
        uint32_t checksum = 41;
        uint8_t state = 0x0F;
        uint32_t pos = 3;
        int16_t last = -1;
        xfr_status status = 0;
        auto call = [&] {
            if (c.op == 4)
                xfr_transfer_v3_client_epv.xfr_get_chunks_v3_csr(g_h, &f, &checksum, &state, &pos, &last, 127, &status,
                                                                 chunks.data(), payload(""));
            else
                xfr_transfer_v3_client_epv.xfr_get_chunks_csr(g_h, &f, &checksum, &state, &pos, &last, 127, &status,
                                                              chunks.data());
        };
        ASSERT_EQ(trapped(call), 0u) << c.what;
        // The record shows what reached the manager, and the caller's variables show what came
        // back. Every in/out value has to return changed, such as checksum 41 as 42 and position 3
        // as 13, so a parameter that the stub forgot to store cannot pass.
        Record rec = snapshot();
        EXPECT_EQ(rec.op, c.op);
        EXPECT_STREQ(rec.file.path, "/opt/app/log.txt");
        EXPECT_EQ(rec.file.reserved, 0x5A);
        EXPECT_EQ(rec.checksum, 41u);
        EXPECT_EQ(rec.state, 0x0F);
        EXPECT_EQ(rec.pos, 3u);
        EXPECT_EQ(rec.last, -1);
        EXPECT_EQ(rec.max, 127);
        EXPECT_STREQ(f.path, "/opt/app/log.txt/resolved");
        EXPECT_EQ(f.size.chunks, 6u);
        EXPECT_EQ(f.mtime.high, 10u);
        EXPECT_EQ(f.reserved, 0xA5);
        EXPECT_EQ(checksum, 42u);
        EXPECT_EQ(state, 0xF0);
        EXPECT_EQ(pos, 13u);
        EXPECT_EQ(last, 127);
        EXPECT_EQ(status, 0xF11E0000u + static_cast<uint32_t>(c.op));
        // The last of the 128 chunks is the telling one: a wrong size for any element before it
        // would shift its count and data.
        EXPECT_EQ(chunks[127].count, 227u);
        EXPECT_EQ(chunks[127].data[100], 127);
        // A chunk takes 4104 bytes, its 4096 data bytes plus index and count. The reply is 4176
        // bytes ahead of the array and 128 * 4104 = 525312 for it, together 529488.
        EXPECT_EQ(bodies(), sizes(c.request, 529488)) << c.what;
    }
}

TEST_F(ClientStubs, PutOperationsRoundTripEveryParameter)
{
    std::vector<xfr_chunk> chunks(24);
    for (int i = 0; i < 3; ++i) {
        chunks[static_cast<size_t>(i)].index = static_cast<uint32_t>(50 + i);
        chunks[static_cast<size_t>(i)].count = 4096;
        std::memset(chunks[static_cast<size_t>(i)].data, 0xE0 + i, XFR_CHUNK_SIZE);
    }
    // put_chunks: nothing but last index, status and the array come back
    resetRecord(-1);
    // The last index sets how many elements travel: 2 sends three of the 24 chunks. It comes back
    // as -1, meaning that the reply holds none.
    int16_t last = 2;
    xfr_status status = 0;
    auto put = [&] {
        xfr_transfer_v3_client_epv.xfr_put_chunks_csr(g_h, fileRec("/in/only"), 0xABCD, 3, &last, 23, &status,
                                                      chunks.data());
    };
    ASSERT_EQ(trapped(put), 0u);
    Record rec = snapshot();
    ASSERT_EQ(rec.chunks.size(), 3u);
    EXPECT_EQ(rec.chunks[2].index, 52u);
    EXPECT_EQ(rec.chunks[2].data[4095], 0xE2);
    EXPECT_EQ(rec.checksum, 0xABCDu);
    EXPECT_EQ(last, -1);
    EXPECT_EQ(status, 0xF11E0001u);
    // The 12 reply bytes are the last index (2), padding up to the status (2), the status (4) and
    // the array's maximum and actual counts (2 each).
    EXPECT_EQ(bodies(), sizes(4168 + 3 * 4104, 12));

    // put_chunks_v3 with no chunks, empty texts and an empty temporary name: 4207 bytes
    resetRecord(-1);
    xfr_file_rec f = fileRec("/target/file");
    xfr_temp_name temp{};
    temp.first_round = 1;
    last = -1;
    auto putV3 = [&] {
        xfr_transfer_v3_client_epv.xfr_put_chunks_v3_csr(g_h, &f, 1, 0, &last, 23, &status, chunks.data(),
                                                         payload(""), &temp);
    };
    ASSERT_EQ(trapped(putV3), 0u);
    EXPECT_EQ(bodies(), sizes(4207, 4170 + 8)); // "tmp.001" and its NUL at 4170
    EXPECT_STREQ(f.path, "/target/file/resolved");
    EXPECT_EQ(temp.first_round, 0);
    EXPECT_EQ(temp.len, 7u);
    EXPECT_STREQ(temp.name, "tmp.001");
    EXPECT_EQ(status, 0xF11E0005u);
    rec = snapshot();
    EXPECT_EQ(rec.temp.first_round, 1);
    EXPECT_EQ(rec.payload.option, 9u);
}

TEST_F(ClientStubs, QueryNodeAndTraceOperationsHaveTheirSizes)
{
    resetRecord();
    xfr_status status = 0;
    uint32_t result = 0;
    xfr_query_text q{};
    setText(q.text, sizeof q.text, "how many");
    auto query = [&] { xfr_transfer_v1_client_epv.xfr_agent_query_csr(g_h, q, fileRec("/q"), &result, &status); };
    // version 1 goes to the crafted stub: result 5, status 6
    craft(Body().u32(5).u32(6).bytes);
    ASSERT_EQ(trapped(query), 0u);
    EXPECT_EQ(result, 5u);
    EXPECT_EQ(status, 6u);
    EXPECT_EQ(bodies(), sizes(5173, 8));

    xfr_product_code product{};
    setText(product.code, sizeof product.code, "LZ");
    std::vector<xfr_node_name> names(4);
    int16_t last = -1;
    auto list = [&] { xfr_transfer_v3_client_epv.xfr_list_nodes_csr(g_h, product, &last, 3, &status, names.data()); };
    ASSERT_EQ(trapped(list), 0u);
    EXPECT_EQ(status, 0xF11E0001u);
    EXPECT_EQ(snapshot().product, "LZ");
    EXPECT_EQ(bodies(), sizes(24, 12));

    std::vector<xfr_node_entry> entries(4);
    // The last index is an in/out parameter, so the previous call may have changed it. It is set
    // back to -1 to send no elements again.
    last = -1;
    auto find = [&] {
        xfr_transfer_v3_client_epv.xfr_find_nodes_csr(g_h, product, 7, &last, 3, &status, entries.data());
    };
    ASSERT_EQ(trapped(find), 0u);
    EXPECT_EQ(snapshot().selector, 7);
    EXPECT_EQ(bodies(), sizes(26, 12));

    char user[64] = "admin", origin[128] = "host.example", var[32] = "KBB_RAS1", value[1024] = "ERROR",
         why[64] = "debug", msn[33] = "agent:01", thru[33] = "hub", reply[128], curr[1024];
    // Filled beforehand so that the zero checked below can only have come from the reply.
    std::memset(reply, 'r', sizeof reply);
    int32_t res = 0;
    auto set = [&] {
        xfr_transfer_v3_client_epv.xfr_set_trace_csr(g_h, &status, &res, 0x10000, user, origin, var, value, why, msn,
                                                     thru, reply);
    };
    ASSERT_EQ(trapped(set), 0u);
    EXPECT_EQ(res, -3);
    EXPECT_EQ(status, 0u);
    EXPECT_EQ(reply[0], 0) << "the reply text is sent zero-filled";
    {
        Record rec = snapshot();
        EXPECT_EQ(rec.varName, "KBB_RAS1");
        EXPECT_EQ(rec.newValue, "ERROR");
        EXPECT_EQ(rec.thruNode, "hub");
        EXPECT_EQ(rec.option, 0x10000u);
    }
    // The texts travel at their full array widths, whatever their content: 4 + 64 + 128 + 32 +
    // 1024 + 64 + 33 + 33 = 1382. The reply is two 4-byte numbers and the 128-byte text.
    EXPECT_EQ(bodies(), sizes(1382, 136));
    auto listTrace = [&] {
        xfr_transfer_v3_client_epv.xfr_list_trace_csr(g_h, &status, &res, 0, user, origin, var, curr, msn, thru);
    };
    ASSERT_EQ(trapped(listTrace), 0u);
    EXPECT_EQ(res, 5);
    // The text fills its array to the last byte, so only a single character is compared and curr
    // is not read as a terminated string.
    EXPECT_EQ(curr[1023], 'v');
    EXPECT_EQ(bodies(), sizes(294, 1032));
}

// A get reply of the given counts, written by hand.
std::vector<uint8_t> getReply(uint16_t maxCount, uint16_t count, uint32_t chunkCount = 10)
{
    // The maximum count and the actual count are given separately so that a test can make them
    // disagree. The last index follows the actual count, and only the first chunk takes
    // chunkCount.
    Body b;
    b.fileRec("replynode", "/reply/path", 1, 2, 3, 4, 0x77).u32(99).u8(0x33).u32(12).u16(static_cast<uint16_t>(count - 1));
    b.u32(0xF11E0002u).u16(maxCount).u16(count);
    for (uint16_t i = 0; i < count; ++i) b.chunk(i, i == 0 ? chunkCount : 10, 0x44);
    return b.bytes;
}

struct GetOutcome {
    uint32_t fault;
    xfr_file_rec file;
    uint32_t checksum;
    int16_t last;
    xfr_status status;
};

// Starts from values that differ from those in getReply, so a test can tell what the stub stored,
// even when the call ends in a fault. The vector must hold at least max + 1 chunks, since the stub
// gets only its bare pointer.
GetOutcome callV1Get(int16_t max, std::vector<xfr_chunk> &chunks, int16_t last = -1)
{
    GetOutcome o{};
    o.file = fileRec("/asked");
    o.checksum = 1;
    o.last = last;
    o.status = 0x12345678;
    uint8_t state = 0;
    uint32_t pos = 0;
    auto call = [&] {
        xfr_transfer_v1_client_epv.xfr_get_chunks_csr(g_h, &o.file, &o.checksum, &state, &pos, &o.last, max, &o.status,
                                                      chunks.data());
    };
    o.fault = trapped(call);
    return o;
}

TEST_F(ClientStubs, ReplyArraysAreBoundByTheCallersMaxIndex)
{
    std::vector<xfr_chunk> chunks(30);
    chunks[24].index = 0xDEAD;
    craft(getReply(200, 24));
    GetOutcome o = callV1Get(23, chunks);
    EXPECT_EQ(o.fault, 0u) << "the reply's max count is not compared";
    EXPECT_EQ(o.last, 23);
    EXPECT_EQ(chunks[24].index, 0xDEADu) << "elements behind the reply's keep their contents";

    // A maximum index of 23 admits 24 elements, so 25 are one too many. The array comes last in
    // the reply, so the fields ahead of it are already stored when the fault arises. The last
    // index is then 24, beyond the caller's own maximum, and must not be used after a fault.
    craft(getReply(25, 25));
    o = callV1Get(23, chunks);
    EXPECT_EQ(o.fault, XFR_FAULT_BOUND);
    EXPECT_STREQ(o.file.path, "/reply/path") << "what was read before the fault holds the reply's values";
    EXPECT_EQ(o.checksum, 99u);
    EXPECT_EQ(o.last, 24);
    EXPECT_EQ(o.status, 0xF11E0002u);

    for (uint32_t count : {4097u, 65535u}) {
        craft(getReply(24, 1, count));
        EXPECT_EQ(callV1Get(23, chunks).fault, XFR_FAULT_BOUND) << count;
    }
}

TEST_F(ClientStubs, RequestBoundsFailBeforeAnythingIsSent)
{
    std::vector<xfr_chunk> chunks(8);
    // Last index 4 stands for five elements where maximum index 3 admits four.
    EXPECT_EQ(callV1Get(3, chunks, 4).fault, XFR_FAULT_BOUND);
    EXPECT_TRUE(bodies().empty()) << "nothing was sent";

    struct Case {
        const char *what;
        size_t cred, user, pw;
        uint32_t fault;
    } cases[] = {{"credential 1023", 1023, 0, 0, 0},        {"credential 1024", 1024, 0, 0, XFR_FAULT_BOUND},
                 {"run-as user 63", 0, 63, 0, 0},           {"run-as user 64", 0, 64, 0, XFR_FAULT_BOUND},
                 {"run-as password 127", 0, 0, 127, 0},     {"run-as password 128", 0, 0, 128, XFR_FAULT_BOUND}};
    for (const Case &c : cases) {
        resetRecord(-1);
        xfr_file_rec f = fileRec("/p");
        uint32_t checksum = 0, pos = 0;
        uint8_t state = 0;
        int16_t last = -1;
        xfr_status status = 0;
        xfr_v3_payload p = payload(std::string(c.cred, 'c'), std::string(c.user, 'u'), std::string(c.pw, 'p'));
        auto call = [&] {
            xfr_transfer_v3_client_epv.xfr_get_chunks_v3_csr(g_h, &f, &checksum, &state, &pos, &last, 7, &status,
                                                             chunks.data(), p);
        };
        EXPECT_EQ(trapped(call), c.fault) << c.what;
        // Also empties the record for the next case. A request that faults must leave no body
        // behind, and one that passes must leave some.
        EXPECT_EQ(bodies().empty(), c.fault != 0) << c.what;
        if (c.fault == 0) {
            Record rec = snapshot();
            EXPECT_EQ(rec.payload.credential_len, c.cred) << c.what;
            EXPECT_EQ(rec.payload.runas_user_len, c.user) << c.what;
            EXPECT_EQ(std::string(rec.payload.runas_password, c.pw), std::string(c.pw, 'p')) << c.what;
        }
    }
}

TEST_F(ClientStubs, ReplyCutShortIsAFault)
{
    std::vector<xfr_chunk> chunks(4);
    std::vector<uint8_t> full = getReply(4, 2);
    // Tries every length through the fixed part, which ends at 4176, and a little into the first
    // chunk. After that it moves in steps of 97, which is no multiple of 4, so the cuts keep
    // falling at different places within the chunks.
    for (size_t cut = 0; cut < full.size(); cut += (cut < 4200 ? 1 : 97)) {
        craft(std::vector<uint8_t>(full.begin(), full.begin() + static_cast<long>(cut)));
        ASSERT_NE(callV1Get(3, chunks).fault, 0u) << cut;
    }
    // The uncut body has to pass, which shows that the faults above came from the cutting and not
    // from a badly formed reply.
    craft(full);
    EXPECT_EQ(callV1Get(3, chunks).fault, 0u);
}

TEST_F(ClientStubs, CommunicationStatusComesBackWithoutAFault)
{
    // The server offers versions 1, 3 and 4: version 2 is not offered.
    xfr_product_code product{};
    std::vector<xfr_node_entry> entries(2);
    int16_t last = -1;
    xfr_status status = 0;
    // Read before the call because only the increase counts: earlier calls on this thread may
    // already have raised it.
    int allowed = PFM1_Thread()->allowed;
    auto find = [&] { xfr_transfer_v2_client_epv.xfr_find_nodes_csr(g_h, product, 0, &last, 1, &status, entries.data()); };
    EXPECT_EQ(trapped(find), 0u);
    EXPECT_EQ(status, YRP_S_VERSION);
    EXPECT_EQ(last, -1);
    EXPECT_EQ(PFM1_Thread()->allowed, allowed + 1);
}

TEST_F(ClientStubs, VersionFourMatchesItsTestVector)
{
    // get_chunks_v4 with no chunks, empty texts and relay "hubnode": the version-3 request and
    // the relay node, 4233 bytes.
    Body want;
    // 0xFFFF is last index -1. The array that follows has maximum count 24, one more than maximum
    // index 23, and actual count 0, one more than the last index.
    want.fileRec("agentnode", "/v4/file", 5, 6, 7, 8, 0x5A).u32(17).u8(1).u32(2).u16(0xFFFF).u16(23).u16(24).u16(0);
    want.payload("", "", "", 9).chars("hubnode", 33);
    ASSERT_EQ(want.bytes.size(), 4233u);
    craft(getReply(24, 1));
    std::vector<xfr_chunk> chunks(24);
    xfr_file_rec f = fileRec("/v4/file");
    uint32_t checksum = 17, pos = 2;
    uint8_t state = 1;
    int16_t last = -1;
    xfr_status status = 0;
    char thru[33] = "hubnode";
    auto get = [&] {
        xfr_transfer_v4_client_epv.xfr_get_chunks_v4_csr(g_h, &f, &checksum, &state, &pos, &last, 23, &status,
                                                         chunks.data(), payload(""), thru);
    };
    ASSERT_EQ(trapped(get), 0u);
    EXPECT_EQ(lastRequest(), want.bytes);
    EXPECT_EQ(status, 0xF11E0002u);
    EXPECT_EQ(last, 0);
    EXPECT_EQ(chunks[0].data[0], 0x44);

    // set_trace_v4 and list_trace_v4 carry the version-3 layouts.
    craft(Body().u32(0).u32(1).chars("", 128).bytes);
    char user[64] = "u", origin[128] = "o", var[32] = "v", value[1024] = "x", why[64] = "w", msn[33] = "m",
         reply[128], curr[1024];
    int32_t res = 0;
    auto set = [&] {
        xfr_transfer_v4_client_epv.xfr_set_trace_v4_csr(g_h, &status, &res, 1, user, origin, var, value, why, msn, thru,
                                                         reply);
    };
    ASSERT_EQ(trapped(set), 0u);
    Body setWant;
    setWant.u32(1).chars("u", 64).chars("o", 128).chars("v", 32).chars("x", 1024).chars("w", 64).chars("m", 33).chars(
        "hubnode", 33);
    EXPECT_EQ(lastRequest(), setWant.bytes);
    craft(Body().u32(0).u32(2).chars("current", 1024).bytes);
    auto list = [&] {
        xfr_transfer_v4_client_epv.xfr_list_trace_v4_csr(g_h, &status, &res, 1, user, origin, var, curr, msn, thru);
    };
    ASSERT_EQ(trapped(list), 0u);
    EXPECT_EQ(lastRequest().size(), 294u);
    EXPECT_STREQ(curr, "current");
    EXPECT_EQ(res, 2);

    // put_chunks_v4: the version-3 request, then the relay node.
    craft(Body().fileRec("a", "/b").u16(0xFFFF).u32(0).u16(24).u16(0).u8(0).u32(2).u16(3).chars("t2", 3).bytes);
    xfr_temp_name temp{};
    temp.first_round = 1;
    auto put = [&] {
        xfr_transfer_v4_client_epv.xfr_put_chunks_v4_csr(g_h, &f, 1, 0, &last, 23, &status, chunks.data(), payload(""),
                                                         &temp, thru);
    };
    // The get above left the last index at 0, which would send one chunk and spoil the size check.
    // The lambda captures by reference, so setting it after the lambda is written still takes
    // effect.
    last = -1;
    ASSERT_EQ(trapped(put), 0u);
    EXPECT_EQ(lastRequest().size(), 4207u + 33u);
    EXPECT_STREQ(temp.name, "t2");
    EXPECT_EQ(temp.len, 2u);
}

} // namespace

namespace {

// Hostile requests over TLS: each ends in the bound fault and the server serves on.
TEST_F(ClientStubs, HostileRequestsFaultAndTheServerServesOn)
{
    // Builds a put_chunks request by hand, because the client stub checks its bounds before
    // sending and would never let these bodies out. With maximum index 3, a maximum count of 4 is
    // the matching one.
    auto request = [](uint16_t maxCount, uint16_t count, uint32_t chunkCount) {
        Body b;
        b.fileRec("n", "/p").u32(0).u8(0).u16(static_cast<uint16_t>(count - 1)).u16(3).u16(maxCount).u16(count);
        for (uint16_t i = 0; i < count; ++i) b.chunk(i, chunkCount, 0);
        return b.bytes;
    };
    struct Case {
        const char *what;
        std::vector<uint8_t> body;
    } cases[] = {
        {"element count above maximum count", request(4, 5, 10)},
        {"chunk count 4097", request(4, 1, 4097)},
        {"chunk count 65535", request(4, 1, 65535)},
    };
    for (const Case &c : cases) {
        resetRecord();
        EXPECT_EQ(yrptest::call(g_h, 0, &xfr_transfer_v3_if_spec, 1, c.body), XFR_FAULT_BOUND) << c.what;
        // The fault has to come from the server stub while it reads the request, before the
        // manager is called at all.
        EXPECT_EQ(recordedCalls(), 0) << c.what;
    }
    // A well-formed request on the same handle must now reach the manager exactly once and bring
    // the usual 12-byte reply, so the faults have cost neither the connection nor the server.
    resetRecord();
    std::vector<uint8_t> out;
    EXPECT_EQ(yrptest::call(g_h, 0, &xfr_transfer_v3_if_spec, 1, request(4, 1, 10), &out), 0u);
    EXPECT_EQ(out.size(), 12u);
    EXPECT_EQ(recordedCalls(), 1);
}

} // namespace
