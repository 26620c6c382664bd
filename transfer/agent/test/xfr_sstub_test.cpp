// The version-3 server stubs called as the runtime calls them, with requests of either
// representation built byte by byte.
#include "xfr_body_helper.h"
#include "xfr_stubs_helper.h"
#include "xfr_wire.h"

#include <gtest/gtest.h>

using namespace xfrtest;

namespace {

// What one stub call left behind. A nonzero fault means the call was cut short, so reply stays
// empty. Otherwise reply holds the body alone, without the packet header. mustFree is the stub's
// own flag, kept so that tests can tell whether the offered packet was used or replaced.
struct StubResult {
    uint32_t fault = 0;
    std::vector<uint8_t> reply;
    uint8_t mustFree = 0;
};

// Calls the server stub for op directly through the version-3 entry point vector and collects its
// outcome. cap is the reply room offered behind the header, and cut shortens the request: the stub
// is told the shorter length, as if the rest of the body had never arrived.
StubResult runStub(int op, const Body &b, uint32_t cap = 65536, size_t cut = SIZE_MAX)
{
    size_t len = std::min(cut, b.bytes.size());
    // Kept between calls: the cut-body test makes tens of thousands.
    static std::vector<uint8_t> req, offered;
    // Both buffers leave header room in front, since bodies start at YRP_HEADER_SIZE. resize does
    // not clear bytes that stay in range, so offered can still hold the previous reply when a stub
    // starts to write.
    req.resize(YRP_HEADER_SIZE + len);
    offered.resize(YRP_HEADER_SIZE + cap);
    std::memcpy(req.data() + YRP_HEADER_SIZE, b.bytes.data(), len);
    YRP_Handle call{static_cast<uint16_t>(YRP_HEADER_SIZE), YRP_HANDLE_CALL};
    uint8_t drep[4];
    b.label(drep);
    // out starts at the offered packet, and a stub that needs more room points it at one of its
    // own.
    uint8_t *out = offered.data(), mf = 0;
    // st starts nonzero so that the later check for 0 proves the stub set it.
    uint32_t outLen = 0, st = 1;
    auto f = [&] {
        xfr_transfer_v3_server_epv[op](&call, req.data(), static_cast<uint32_t>(len), offered.data(), cap,
                                       &g_recordingMgr, drep, &out, &outLen, &mf, &st);
    };
    StubResult r;
    r.fault = trapped(f);
    r.mustFree = mf;
    if (r.fault == 0) {
        EXPECT_EQ(st, 0u);
        // The reply has to be copied before the packet is released below, because out may point
        // into that packet.
        r.reply.assign(out + YRP_HEADER_SIZE, out + YRP_HEADER_SIZE + outLen);
    }
    if (mf != 0 && out != offered.data()) rpc__free_pkt(out);
    return r;
}

// The array fields of a request, with the two counts settable apart from the indexes so that a
// test can make them disagree. Left at -1, the counts follow the indexes: {1, 3} sends maximum
// count 4 and two elements, while the defaults send maximum count 24 and none. chunkCount goes
// into the first chunk only.
struct ArrayReq {
    int16_t last = -1, max = 23;
    int maxCount = -1; // -1: max + 1
    int count = -1;    // -1: last + 1
    uint32_t chunkCount = 4096;
};

// Body for operation 0, or for operation 4 when v3 adds the payload. The fields must be appended
// in wire order, as each call adds to the end of the body.
Body getRequest(bool other, const ArrayReq &a, bool v3, const std::string &path = "/var/log/a.log")
{
    Body b(other);
    b.fileRec("node1", path, 3, 17, 0x11223344, 0x55667788, 0xA5).u32(0xCAFEBABE).u8(2).u32(7);
    b.u16(static_cast<uint16_t>(a.last)).u16(static_cast<uint16_t>(a.max));
    // The cast back to 16 bits matters for an index of -1: the sum is 0, so an empty array gets
    // count 0.
    uint16_t mc = a.maxCount < 0 ? static_cast<uint16_t>(a.max + 1) : static_cast<uint16_t>(a.maxCount);
    uint16_t n = a.count < 0 ? static_cast<uint16_t>(a.last + 1) : static_cast<uint16_t>(a.count);
    b.u16(mc).u16(n);
    // Each chunk has its own fill byte, 0xC1 for the first and 0xC2 for the second, so a test can
    // tell which element it got. 0xC1 is the letter A in EBCDIC, so data wrongly translated as
    // text would change.
    for (uint16_t i = 0; i < n; ++i) b.chunk(i, i == 0 ? a.chunkCount : 10, static_cast<uint8_t>(0xC1 + i));
    if (v3) b.payload("user1", "runner", "secret", 0x3);
    return b;
}

// Body for operation 1, or for operation 5 when v3 adds the payload and the temporary name. Chunk
// indexes start at 100 here, so they differ from the array positions.
Body putRequest(bool other, const ArrayReq &a, bool v3, uint32_t tempLen = 0, const std::string &temp = "",
                int tempCount = -1)
{
    Body b(other);
    b.fileRec("node1", "/tmp/target").u32(0x1234).u8(1);
    b.u16(static_cast<uint16_t>(a.last)).u16(static_cast<uint16_t>(a.max));
    uint16_t mc = a.maxCount < 0 ? static_cast<uint16_t>(a.max + 1) : static_cast<uint16_t>(a.maxCount);
    uint16_t n = a.count < 0 ? static_cast<uint16_t>(a.last + 1) : static_cast<uint16_t>(a.count);
    b.u16(mc).u16(n);
    for (uint16_t i = 0; i < n; ++i) b.chunk(100 + i, i == 0 ? a.chunkCount : 5, static_cast<uint8_t>(0xC1 + i));
    if (v3) {
        b.payload();
        // By default the count includes the terminator while tempLen is sent as given: "abc" with
        // length 3 goes out with count 4, and an empty name with count 1.
        size_t n = tempCount < 0 ? temp.size() + 1 : static_cast<size_t>(tempCount);
        b.u8(1).u32(tempLen).u16(static_cast<uint16_t>(n)).chars(temp, n);
    }
    return b;
}

// Body for operation 3, or for operation 6 when find is set. An element is a 33-byte name, and
// find adds a selector byte ahead of the array and two more texts to each element, making it 33 +
// 16 + 4 = 53 bytes.
Body nodesRequest(bool other, bool find, const ArrayReq &a)
{
    Body b(other);
    b.chars("PRODUCTCODE12345", 16);
    if (find) b.u8(0xEE);
    b.u16(static_cast<uint16_t>(a.last)).u16(static_cast<uint16_t>(a.max));
    uint16_t mc = a.maxCount < 0 ? static_cast<uint16_t>(a.max + 1) : static_cast<uint16_t>(a.maxCount);
    uint16_t n = a.count < 0 ? static_cast<uint16_t>(a.last + 1) : static_cast<uint16_t>(a.count);
    b.u16(mc).u16(n);
    for (uint16_t i = 0; i < n; ++i) {
        b.chars("n" + std::to_string(i), 33);
        if (find) b.chars("sixteen", 16).chars("four", 4);
    }
    return b;
}

// Body for operation 7 when set is true, and for operation 8 without the two texts of the new
// value. Several texts fill their whole field and leave no room for a terminator, so the stub has
// to supply one.
Body traceRequest(bool other, bool set)
{
    Body b(other);
    b.u32(0x10000).chars(std::string(64, 'u'), 64).chars("origin.example", 128).chars(std::string(32, 'V'), 32);
    if (set) b.chars("NEWVALUE", 1024).chars("why", 64);
    return b.chars("msn1", 33).chars(std::string(33, 't'), 33);
}

Body queryRequest(bool other)
{
    Body b(other);
    b.chars(std::string(1024, 'q'), 1024);
    return b.fileRec("qnode", "/q/path");
}

// Every operation's request, in both representations.
std::vector<std::pair<int, Body>> everyRequest()
{
    std::vector<std::pair<int, Body>> out;
    // Two elements under a maximum count of 4 put real array data in each body that has an array,
    // so the cut test also ends bodies inside and between elements.
    ArrayReq two{1, 3};
    for (bool other : {false, true}) {
        out.push_back({0, getRequest(other, two, false)});
        out.push_back({1, putRequest(other, two, false)});
        out.push_back({2, queryRequest(other)});
        out.push_back({3, nodesRequest(other, false, two)});
        out.push_back({4, getRequest(other, two, true)});
        out.push_back({5, putRequest(other, two, true, 3, "abc")});
        out.push_back({6, nodesRequest(other, true, two)});
        out.push_back({7, traceRequest(other, true)});
        out.push_back({8, traceRequest(other, false)});
    }
    return out;
}

TEST(ServerStubs, BothRepresentationsReachTheRoutineAlike)
{
    for (bool other : {false, true}) {
        // The argument becomes the last index the routine returns. With 1, the reply carries two
        // elements, which gives the 2 * 4104 and the count of 2 checked below.
        resetRecord(1);
        StubResult r = runStub(4, getRequest(other, ArrayReq{1, 3}, true));
        ASSERT_EQ(r.fault, 0u) << other;
        Record rec = snapshot();
        EXPECT_EQ(rec.op, 4);
        EXPECT_STREQ(rec.file.node, "node1");
        EXPECT_STREQ(rec.file.path, "/var/log/a.log");
        EXPECT_EQ(rec.file.size.chunks, 3u);
        EXPECT_EQ(rec.file.size.bytes, 17u);
        EXPECT_EQ(rec.file.mtime.low, 0x11223344u);
        EXPECT_EQ(rec.file.mtime.high, 0x55667788u);
        EXPECT_EQ(rec.file.reserved, 0xA5) << "a byte is never converted";
        EXPECT_EQ(rec.checksum, 0xCAFEBABEu);
        EXPECT_EQ(rec.state, 2);
        EXPECT_EQ(rec.pos, 7u);
        EXPECT_EQ(rec.last, 1);
        EXPECT_EQ(rec.max, 3);
        ASSERT_EQ(rec.chunks.size(), 2u);
        EXPECT_EQ(rec.chunks[1].index, 1u);
        EXPECT_EQ(rec.chunks[1].count, 10u);
        EXPECT_EQ(rec.chunks[1].data[4095], 0xC2) << "chunk data is never converted";
        EXPECT_EQ(std::string(rec.payload.credential), "user1");
        EXPECT_EQ(rec.payload.credential_len, 5u);
        EXPECT_EQ(std::string(rec.payload.runas_password), "secret");
        EXPECT_EQ(rec.payload.option, 3u);
        // The reply goes out in the local representation: path, then last index and status.
        ASSERT_EQ(r.reply.size(), 4176u + 2 * 4104u);
        // The path follows the 33-byte node name.
        EXPECT_STREQ(reinterpret_cast<const char *>(r.reply.data()) + 33, "/var/log/a.log/resolved");
        uint32_t status;
        std::memcpy(&status, r.reply.data() + 4168, 4);
        EXPECT_EQ(status, 0xF11E0004u);
        uint16_t counts[2];
        std::memcpy(counts, r.reply.data() + 4172, 4);
        // The first count is the request's max index 3 plus one, and the second is the number of
        // elements the routine returned.
        EXPECT_EQ(counts[0], 4);
        EXPECT_EQ(counts[1], 2);
    }
}

TEST(ServerStubs, TextsOfEveryOperationTranslateFromEbcdic)
{
    resetRecord();
    ASSERT_EQ(runStub(7, traceRequest(true, true)).fault, 0u);
    Record rec = snapshot();
    EXPECT_EQ(rec.userID, std::string(64, 'u'));
    EXPECT_EQ(rec.originSys, "origin.example");
    EXPECT_EQ(rec.newValue, "NEWVALUE");
    EXPECT_EQ(rec.thruNode, std::string(33, 't'));
    EXPECT_EQ(rec.option, 0x10000u);
    EXPECT_TRUE(rec.textsTerminated) << "full-width texts are followed by a zero byte";
    resetRecord();
    // Last index 0 sends a single element. The record keeps node elements as raw bytes in its
    // chunk data, so the second text is found 33 bytes in, after the name.
    ASSERT_EQ(runStub(6, nodesRequest(true, true, ArrayReq{0, 5})).fault, 0u);
    rec = snapshot();
    EXPECT_EQ(rec.product, "PRODUCTCODE12345");
    EXPECT_TRUE(rec.textsTerminated);
    EXPECT_EQ(rec.selector, 0xEE);
    ASSERT_EQ(rec.chunks.size(), 1u);
    EXPECT_STREQ(reinterpret_cast<const char *>(rec.chunks[0].data), "n0");
    EXPECT_EQ(std::string(reinterpret_cast<const char *>(rec.chunks[0].data) + 33, 7), "sixteen");
    resetRecord();
    ASSERT_EQ(runStub(5, putRequest(true, ArrayReq{-1, 3}, true, 3, "abc")).fault, 0u);
    rec = snapshot();
    EXPECT_EQ(std::string(rec.temp.name), "abc");
    EXPECT_EQ(rec.temp.first_round, 1);
    resetRecord();
    ASSERT_EQ(runStub(2, queryRequest(true)).fault, 0u);
    rec = snapshot();
    EXPECT_EQ(rec.query, std::string(1024, 'q'));
    EXPECT_TRUE(rec.textsTerminated);
}

TEST(ServerStubs, FullWidthPathEndsAtTheRecordsZeroGap)
{
    resetRecord();
    ASSERT_EQ(runStub(0, getRequest(false, ArrayReq{}, false, std::string(4096, 'p'))).fault, 0u);
    Record rec = snapshot();
    // The limit of 4097 keeps the scan inside the field: a missing terminator would show as 4097
    // instead of running on.
    EXPECT_EQ(strnlen(rec.file.path, 4097), 4096u);
    EXPECT_TRUE(rec.textsTerminated);
}

// One request with its expected outcome. routineRuns is checked separately from the fault, because
// a bound must be refused before the routine sees any data.
struct BoundCase {
    const char *what;
    int op;
    Body body;
    uint32_t fault;
    bool routineRuns;
};

TEST(ServerStubs, BoundsAreEnforced)
{
    // With its terminator, this text gives count 1024, the largest credential count expected to
    // pass.
    std::string c1024(1023, 'c');
    Body cred1025(false), cred1024(false);
    for (Body *b : {&cred1025, &cred1024}) {
        // Last and max index are both -1, so maximum count 0 and element count 0 agree with them.
        // The array part is valid and empty, leaving the payload as the only possible cause of a
        // fault.
        b->fileRec("n", "/p").u32(0).u8(0).u32(0).u16(0xFFFF).u16(0xFFFF).u16(0).u16(0);
    }
    cred1025.u32(1024).u16(1025).chars(std::string(1025, 'c'), 1025).align(4).counted("").align(4).counted("").u32(0);
    cred1024.align(4).counted(c1024).align(4).counted("").align(4).counted("").u32(0);
    Body user65(false);
    user65.fileRec("n", "/p").u32(0).u8(0).u32(0).u16(0xFFFF).u16(0xFFFF).u16(0).u16(0);
    // The credential ahead of the oversized user is empty and valid, so the fault comes from the
    // second text. Its length of 64 plus a terminator makes the count 65.
    user65.align(4).counted("").align(4).u32(64).u16(65).chars(std::string(65, 'u'), 65).align(4).counted("").u32(0);
    // 4096 characters and a terminator make count 4097, one too many. The next body is one
    // character shorter and must pass.
    Body temp4097 = putRequest(false, ArrayReq{-1, 3}, true, 4096, std::string(4096, 'x'));
    Body temp4096 = putRequest(false, ArrayReq{-1, 3}, true, 4095, std::string(4095, 'x'));

    // Each refused case breaks one rule. ArrayReq{-1, 23, 10, 0} offers room for 10 where max
    // index 23 needs 24. ArrayReq{0, 3, -1, -1, 4097} keeps the derived counts 4 and 1, so only
    // the chunk's count is wrong. ArrayReq{1024, 1100} sends 1025 elements under its own maximum
    // of 1101, so only the cap can refuse it.
    BoundCase cases[] = {
        {"element count 5 above maximum count 4", 0, getRequest(false, ArrayReq{4, 3, 4, 5}, false), XFR_FAULT_BOUND,
         false},
        {"maximum count below max index + 1", 0, getRequest(false, ArrayReq{-1, 23, 10, 0}, false), XFR_FAULT_BOUND,
         false},
        {"put element count above maximum", 1, putRequest(false, ArrayReq{4, 3, 4, 5}, false), XFR_FAULT_BOUND, false},
        {"chunk count 4097", 1, putRequest(false, ArrayReq{0, 3, -1, -1, 4097}, false), XFR_FAULT_BOUND, false},
        {"chunk count 65535", 5, putRequest(false, ArrayReq{0, 3, -1, -1, 65535}, true), XFR_FAULT_BOUND, false},
        {"chunk count 4097 in a get request", 4, getRequest(false, ArrayReq{0, 3, -1, -1, 4097}, true),
         XFR_FAULT_BOUND, false},
        {"chunk count 4096", 1, putRequest(false, ArrayReq{0, 3, -1, -1, 4096}, false), 0, true},
        {"more elements than the cap", 1, putRequest(false, ArrayReq{1024, 1100}, false), XFR_FAULT_BOUND, false},
        {"node names above maximum", 3, nodesRequest(false, false, ArrayReq{2, 1, 2, 3}), XFR_FAULT_BOUND, false},
        {"credential count 1025", 4, cred1025, XFR_FAULT_BOUND, false},
        {"credential count 1024", 4, cred1024, 0, true},
        {"run-as user count 65", 4, user65, XFR_FAULT_BOUND, false},
        {"temporary name count 4097", 5, temp4097, XFR_FAULT_BOUND, false},
        {"temporary name count 4096", 5, temp4096, 0, true},
    };
    for (const BoundCase &c : cases) {
        resetRecord();
        StubResult r = runStub(c.op, c.body);
        EXPECT_EQ(r.fault, c.fault) << c.what;
        EXPECT_EQ(snapshot().calls, c.routineRuns ? 1 : 0) << c.what;
    }
}

TEST(ServerStubs, LargeMaximumCountsGetABlockWithinTheCap)
{
    for (int maxCount : {32767, 65535}) {
        int16_t max = static_cast<int16_t>(maxCount - 1); // 65534 reads as -2 in 16 bits
        for (int op : {0, 4}) {
            resetRecord(-1);
            // Called with 1 before the stub and with 0 after it, so that the size read below
            // belongs to this call.
            YRP_LargestBlock(1);
            // Both rounds send max index 32766 and differ only in the maximum count, 32767 or
            // 65535. The larger one is valid, since a maximum count may exceed max index + 1 but
            // not fall below it.
            ArrayReq a{-1, maxCount == 65535 ? int16_t{32766} : max, maxCount, 0};
            StubResult r = runStub(op, getRequest(false, a, op == 4));
            ASSERT_EQ(r.fault, 0u) << maxCount;
            // A block sized from the request would hold 32767 chunks, about 134 MB at 4104 bytes
            // each.
            EXPECT_LE(YRP_LargestBlock(0), size_t{XFR_ARRAY_CAP} * sizeof(xfr_chunk)) << maxCount;
            EXPECT_EQ(snapshot().max, XFR_ARRAY_CAP - 1) << "the routine is given the block's max index";
            uint16_t mc;
            std::memcpy(&mc, r.reply.data() + 4172, 2);
            // The value comes from the max index, so it is 32767 in both rounds, even when the
            // request's maximum count was 65535.
            EXPECT_EQ(mc, static_cast<uint16_t>(a.max + 1)) << "the reply's max count stays the call's";
        }
    }
}

TEST(ServerStubs, GetReplyOf128ChunksTakesANewPacket)
{
    resetRecord(127);
    // The offered room is one byte short of the bound. The stub decides by that bound and not by
    // the final size: the reply is 4176 + 128 * 4104 = 529488 bytes and would have fitted.
    StubResult r = runStub(0, getRequest(false, ArrayReq{-1, 127}, false), 529873);
    ASSERT_EQ(r.fault, 0u);
    EXPECT_EQ(r.mustFree, 0xFF) << "bound 529,874 exceeds the offered 529,873";
    EXPECT_EQ(r.reply.size(), 529488u);
    resetRecord(127);
    r = runStub(0, getRequest(false, ArrayReq{-1, 127}, false), 529874);
    EXPECT_EQ(r.mustFree, 0);
}

TEST(ServerStubs, GetBlockInTheReplyPacketIsZeroBehindWhatTheRequestCarried)
{
    // A get's block lies in its reply packet; the first round fills one with data and the next
    // may be handed the same memory again.
    for (int16_t carried : {-1, 0, 5}) {
        // The routine fills all 128 chunks, which leaves the packet full of data when runStub
        // frees it and the next round asks for another.
        resetRecord(127);
        StubResult r = runStub(0, getRequest(false, ArrayReq{carried, 127}, false));
        ASSERT_EQ(r.fault, 0u) << carried;
        EXPECT_EQ(r.mustFree, 0xFF) << carried;
        ASSERT_EQ(r.reply.size(), 4176u + 128u * 4104u) << carried;
        EXPECT_TRUE(snapshot().restZero) << carried;
        // Index and count take the first 8 bytes of a chunk, so this is the first data byte of the
        // last one.
        EXPECT_EQ(r.reply[4176 + 127 * 4104 + 8], 127) << "the routine's chunks go out in place";
    }
}

TEST(ServerStubs, FailedGetRoundRepliesWithNoElements)
{
    // A returned last index of -1 means no elements, so the reply ends right after the two counts.
    // The maximum count is still 23 + 1.
    resetRecord(-1);
    StubResult r = runStub(0, getRequest(false, ArrayReq{-1, 23}, false));
    ASSERT_EQ(r.fault, 0u);
    ASSERT_EQ(r.reply.size(), 4176u);
    uint16_t counts[2];
    std::memcpy(counts, r.reply.data() + 4172, 4);
    EXPECT_EQ(counts[0], 24);
    EXPECT_EQ(counts[1], 0);
}

TEST(ServerStubs, NodeArraysReplyWithTheirElementsOrFaultAfterTheRoutine)
{
    for (bool find : {false, true}) {
        int op = find ? 6 : 3;
        resetRecord();
        StubResult r = runStub(op, nodesRequest(false, find, ArrayReq{2, 5, 6, 3}));
        ASSERT_EQ(r.fault, 0u);
        size_t each = find ? 53 : 33;
        // The 12 bytes ahead of the elements end with the status at 4 and the two counts at 8.
        ASSERT_EQ(r.reply.size(), 12 + 3 * each);
        uint32_t status;
        std::memcpy(&status, r.reply.data() + 4, 4);
        EXPECT_EQ(status, 0xF11E0001u);
        const char *third = reinterpret_cast<const char *>(r.reply.data()) + 12 + 2 * each;
        EXPECT_STREQ(third, find ? "n2" : "node2");
        resetRecord();
        // The request passes its own checks, as 3 elements fit maximum count 6. The conflict lies
        // in the indexes: last index 2 means 3 elements, but max index 1 allows only 2, and this
        // is caught when the reply is built.
        r = runStub(op, nodesRequest(false, find, ArrayReq{2, 1, 6, 3}));
        EXPECT_EQ(r.fault, XFR_FAULT_BOUND);
        EXPECT_EQ(snapshot().calls, 1) << "the routine ran before the fault";
    }
}

TEST(ServerStubs, PutV3ReplyCarriesTheTemporaryNameWithItsCount)
{
    resetRecord(-1);
    // The request carries an empty temporary name, so the "tmp.001" in the reply must come from
    // the routine. Its length 7 leaves out the terminator and its count 8 includes it.
    StubResult r = runStub(5, putRequest(false, ArrayReq{-1, 3}, true));
    ASSERT_EQ(r.fault, 0u);
    // file 4149, -, last 4150, status 4152, counts 4156, byte 4160, len 4164, count 4168, name 4170
    ASSERT_EQ(r.reply.size(), 4170u + 8u);
    uint32_t len;
    uint16_t count;
    std::memcpy(&len, r.reply.data() + 4164, 4);
    std::memcpy(&count, r.reply.data() + 4168, 2);
    EXPECT_EQ(len, 7u);
    EXPECT_EQ(count, 8);
    EXPECT_EQ(std::string(reinterpret_cast<const char *>(r.reply.data()) + 4170), "tmp.001");
}

TEST(ServerStubs, BodyCutAtEveryLengthIsRefusedBeforeTheRoutine)
{
    for (auto &[op, body] : everyRequest()) {
        resetRecord();
        // The full length is left out of the loop and sent afterwards. That last call must
        // succeed, which shows that the refusals came from the cuts and not from a bad body.
        for (size_t cut = 0; cut < body.bytes.size(); ++cut) {
            StubResult r = runStub(op, body, 65536, cut);
            ASSERT_NE(r.fault, 0u) << "op " << op << " cut at " << cut;
            // The record is not reset between cuts, so a single early call of the routine would
            // show here.
            ASSERT_EQ(recordedCalls(), 0) << "op " << op << " cut at " << cut;
        }
        resetRecord();
        EXPECT_EQ(runStub(op, body).fault, 0u) << "op " << op;
    }
}

} // namespace
