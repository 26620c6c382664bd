// The relay's reading of requests of every version, the replies it builds itself, and the
// hub's users and tables.
#include "hub_db.h"
#include "hub_relay.h"
#include "xfr_transfer.h"
#include "yrp.h"

#include <gtest/gtest.h>

#include <sqlite3.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

namespace hub {
namespace {

// Goes with the bodies HubBody builds, because its u16 and u32 copy integers in the byte order of
// the machine running the test. A body sent with another representation has to be filled byte by
// byte instead.
const uint8_t kLocalRep[4] = {0x01, 0, 0, 0}; // little-endian ASCII: this build's machines

// A request body under construction, addressed by byte offset. A write past the end grows the
// vector first, and resize fills any gap with zeros, so padding between fields is zero and fields
// may be written in any order. A write inside the body leaves its length alone.
struct HubBody {
    std::vector<uint8_t> b;
    void at(size_t off, const std::string &text)
    {
        if (b.size() < off + text.size()) b.resize(off + text.size());
        std::memcpy(&b[off], text.data(), text.size());
    }
    void u16(size_t off, uint16_t v)
    {
        if (b.size() < off + 2) b.resize(off + 2);
        std::memcpy(&b[off], &v, 2);
    }
    void u32(size_t off, uint32_t v)
    {
        if (b.size() < off + 4) b.resize(off + 4);
        std::memcpy(&b[off], &v, 4);
    }
    // A counted text at the next multiple of 4 from pos; pos moves past it.
    void counted(size_t &pos, const std::string &v)
    {
        // Rounds up to a multiple of 4 counted from the start of the body: 4191 becomes 4192, and
        // 4184 stays as it is.
        pos = (pos + 3) & ~size_t{3};
        u32(pos, static_cast<uint32_t>(v.size()));
        // The 32-bit count leaves out the closing NUL and the 16-bit one includes it. "alice" at
        // 4172 is written as 5, then 6, then the text at 4178 and its NUL at 4183, which leaves
        // pos at 4184. An empty text still takes 7 bytes.
        u16(pos + 4, static_cast<uint16_t>(v.size() + 1));
        at(pos + 6, v + std::string(1, '\0'));
        pos += 6 + v.size() + 1;
    }
};

// A get request of n chunks with a payload naming cred; v4 adds the thru-node.
HubBody hubGet(const std::string &node, uint16_t n, const std::string &cred, bool payload, bool v4)
{
    HubBody r;
    r.b.assign(4172, 0);
    r.at(0, node);
    // With n = 0 the subtraction gives -1, which the cast turns into 65535, so an empty request
    // carries 0xFFFF here and 0 at 4170.
    r.u16(4164, static_cast<uint16_t>(n - 1));
    r.u16(4166, 23);
    r.u16(4168, 24);
    r.u16(4170, n);
    r.b.resize(4172 + n * sizeof(xfr_chunk));
    if (!payload) return r;
    size_t pos = r.b.size();
    // With no chunks and cred "alice", the three texts start at 4172, 4184 and 4192, the 32-bit
    // zero lands at 4200, and a version 3 body ends at 4204.
    r.counted(pos, cred);
    r.counted(pos, "");
    r.counted(pos, "");
    pos = (pos + 3) & ~size_t{3};
    r.u32(pos, 0);
    pos += 4;
    // The thru-node is a fixed field of 33 bytes, not a counted text: "thru" followed by NULs up
    // to the full width. It comes last, so it can be dropped by shortening the body.
    if (v4) r.at(pos, std::string(33, '\0').replace(0, 4, "thru"));
    r.b.resize(pos + (v4 ? 33 : 0));
    return r;
}

// Builds a put request, whose head is 4 bytes shorter than that of a get and has no chunks after
// it. The payload starts at 4168 with the same three texts and zero word, then adds a byte of 1
// and the counted temp name.
HubBody hubPut(const std::string &node, const std::string &cred, const std::string &temp, bool v4)
{
    HubBody r;
    r.b.assign(4168, 0);
    r.at(0, node);
    r.u16(4158, 0xFFFF);
    r.u16(4160, 23);
    r.u16(4162, 24);
    size_t pos = 4168;
    r.counted(pos, cred);
    r.counted(pos, "");
    r.counted(pos, "");
    pos = (pos + 3) & ~size_t{3};
    r.u32(pos, 0);
    pos += 4;
    r.at(pos, std::string(1, '\1'));
    pos += 1;
    // The byte before leaves pos unaligned, so counted skips padding here. With "carol" the byte
    // is at 4200, the name's counts start at 4204, and "tmpname" itself is at 4210, ending with
    // its NUL at 4217.
    r.counted(pos, temp);
    if (v4) r.at(pos, std::string(33, 'T'));
    r.b.resize(pos + (v4 ? 33 : 0));
    return r;
}

// One Route is reused for all the requests, so each call has to overwrite what the one before it
// left there.
TEST(HubRoute, ReadsNodeUserAndForwardLengthOfEveryVersion)
{
    Route r;
    HubBody g3 = hubGet("agent1", 0, "alice", true, false);
    ASSERT_TRUE(routeRequest(3, 4, g3.b.data(), static_cast<uint32_t>(g3.b.size()), kLocalRep, r));
    EXPECT_EQ(r.kind, RouteKind::GetV3);
    EXPECT_EQ(r.agentOp, 4u);
    EXPECT_EQ(r.node, "agent1");
    EXPECT_TRUE(r.hasUser);
    EXPECT_EQ(r.user, "alice");
    EXPECT_EQ(r.forwardLen, g3.b.size());

    HubBody g4 = hubGet("agent1", 2, "bob", true, true);
    ASSERT_TRUE(routeRequest(4, 0, g4.b.data(), static_cast<uint32_t>(g4.b.size()), kLocalRep, r));
    // Get is operation 4 in version 3 and 0 in version 4, yet both go to the agent as operation 4.
    // Put in the same way turns from 1 into 5, and setting a trace from 2 into 7.
    EXPECT_EQ(r.agentOp, 4u);
    EXPECT_EQ(r.user, "bob");
    EXPECT_EQ(r.forwardLen, g4.b.size() - 33) << "version 4 goes on without its thru-node";

    HubBody p4 = hubPut("agent2", "carol", "tmpname", true);
    ASSERT_TRUE(routeRequest(4, 1, p4.b.data(), static_cast<uint32_t>(p4.b.size()), kLocalRep, r));
    EXPECT_EQ(r.kind, RouteKind::PutV3);
    EXPECT_EQ(r.agentOp, 5u);
    EXPECT_EQ(r.node, "agent2");
    EXPECT_EQ(r.user, "carol");
    // The body is 4251 bytes long, so 4218 are forwarded, up to and including the NUL of the temp
    // name.
    EXPECT_EQ(r.forwardLen, p4.b.size() - 33);

    HubBody g1 = hubGet("old", 0, "", false, false);
    ASSERT_TRUE(routeRequest(1, 0, g1.b.data(), static_cast<uint32_t>(g1.b.size()), kLocalRep, r));
    EXPECT_EQ(r.kind, RouteKind::GetOld);
    // The earlier requests set hasUser in this same Route, so a request without a payload has to
    // clear it.
    EXPECT_FALSE(r.hasUser);

    // A 33-character node without NUL is read within its width.
    HubBody full = hubGet(std::string(33, 'N') + "PATH", 0, "u", true, false);
    ASSERT_TRUE(routeRequest(3, 4, full.b.data(), static_cast<uint32_t>(full.b.size()), kLocalRep, r));
    EXPECT_EQ(r.node, std::string(33, 'N'));

    // The user fills its 64 bytes at offset 4 completely. Although this is a version 4 request,
    // all 1382 bytes are forwarded, as there is no thru-node at its end to drop.
    HubBody set;
    set.b.assign(1382, 0);
    set.at(4, std::string(64, 'U'));
    set.at(1316, "msn1");
    ASSERT_TRUE(routeRequest(4, 2, set.b.data(), 1382, kLocalRep, r));
    EXPECT_EQ(r.kind, RouteKind::SetTrace);
    EXPECT_EQ(r.agentOp, 7u);
    EXPECT_EQ(r.user, std::string(64, 'U'));
    EXPECT_EQ(r.node, "msn1");
    EXPECT_EQ(r.forwardLen, 1382u);

    HubBody list;
    list.b.assign(294, 0);
    list.at(4, "dave");
    list.at(228, "msn2");
    ASSERT_TRUE(routeRequest(3, 8, list.b.data(), 294, kLocalRep, r));
    EXPECT_EQ(r.kind, RouteKind::ListTrace);
    EXPECT_EQ(r.node, "msn2");
}

TEST(HubRoute, RefusesShortBodiesAndUnknownOperations)
{
    Route r;
    HubBody g3 = hubGet("agent1", 1, "alice", true, false);
    // The lengths end the body before its first byte, one byte before the end of the head, inside
    // the single chunk, and one byte before the end of the payload. The buffer stays whole and
    // just the length passed shrinks, so the refusal has to come from checking that length.
    for (size_t cut : {size_t{0}, size_t{4171}, size_t{4172 + 4103}, g3.b.size() - 1})
        EXPECT_FALSE(routeRequest(3, 4, g3.b.data(), static_cast<uint32_t>(cut), kLocalRep, r)) << cut;
    // The same body is accepted as version 3, operation 4, so these three are refused for their
    // version and operation numbers, not for their contents.
    EXPECT_FALSE(routeRequest(1, 4, g3.b.data(), static_cast<uint32_t>(g3.b.size()), kLocalRep, r));
    EXPECT_FALSE(routeRequest(4, 4, g3.b.data(), static_cast<uint32_t>(g3.b.size()), kLocalRep, r));
    EXPECT_FALSE(routeRequest(5, 0, g3.b.data(), static_cast<uint32_t>(g3.b.size()), kLocalRep, r));
    HubBody p4 = hubPut("agent2", "carol", "t", true);
    // One byte less leaves 32 of the 33 bytes of the thru-node. The trace request below is
    // likewise one byte short of its 1382.
    EXPECT_FALSE(routeRequest(4, 1, p4.b.data(), static_cast<uint32_t>(p4.b.size() - 1), kLocalRep, r));
    HubBody set;
    set.b.assign(1381, 0);
    EXPECT_FALSE(routeRequest(3, 7, set.b.data(), 1381, kLocalRep, r));
}

TEST(HubRoute, BigEndianEbcdicRequestsAreReadInTheirRepresentation)
{
    const uint8_t bigEbcdic[4] = {0x10, 0, 0, 0};
    HubBody b;
    b.b.assign(4172, 0);
    // "AB" in code page 037, two chunks counted big-endian.
    b.b[0] = 0xC1;
    b.b[1] = 0xC2;
    // Written byte by byte, since HubBody::u16 would use the machine's own order. Read
    // little-endian, these bytes would mean 512 chunks, far more than the two that follow, so
    // accepting the request shows that the count was read in the sender's order.
    b.b[4170] = 0;
    b.b[4171] = 2;
    b.b.resize(4172 + 2 * sizeof(xfr_chunk));
    Route r;
    ASSERT_TRUE(routeRequest(3, 0, b.b.data(), static_cast<uint32_t>(b.b.size()), bigEbcdic, r));
    EXPECT_EQ(r.node, "AB");
    // The count still says two chunks but the body now holds one, so the request must be refused.
    b.b.resize(4172 + sizeof(xfr_chunk));
    EXPECT_FALSE(routeRequest(3, 0, b.b.data(), static_cast<uint32_t>(b.b.size()), bigEbcdic, r));
}

TEST(HubRoute, OwnRepliesCarryTheStatusWhereEachOperationHasIt)
{
    Route r;
    HubBody g3 = hubGet("agent1", 0, "alice", true, false);
    ASSERT_TRUE(routeRequest(3, 4, g3.b.data(), static_cast<uint32_t>(g3.b.size()), kLocalRep, r));
    std::string reply = relayReply(r, g3.b.data(), static_cast<uint32_t>(g3.b.size()), kLocalRep, 0xF11E0018u);
    // An ASSERT rather than an EXPECT, because the reads below rely on the reply having this
    // length.
    ASSERT_EQ(reply.size(), 4176u);
    EXPECT_EQ(reply.substr(0, 6), std::string("agent1"));
    EXPECT_EQ(replyStatus(r, reinterpret_cast<const uint8_t *>(reply.data()), 4176, kLocalRep), 0xF11E0018u);

    HubBody p3 = hubPut("agent2", "carol", "tmpname", false);
    ASSERT_TRUE(routeRequest(3, 5, p3.b.data(), static_cast<uint32_t>(p3.b.size()), kLocalRep, r));
    reply = relayReply(r, p3.b.data(), static_cast<uint32_t>(p3.b.size()), kLocalRep, 0xF11E0014u);
    // After the 4160-byte head come the byte of 1 with 3 bytes of padding, the two counts in 6
    // bytes, and "tmpname" with its NUL in 8, which makes 4178. The name therefore starts at 4170.
    ASSERT_EQ(reply.size(), 4160u + 4 + 6 + 8);
    // The length given is that of the head alone, so the status must be found without the temp
    // name behind it.
    EXPECT_EQ(replyStatus(r, reinterpret_cast<const uint8_t *>(reply.data()), 4160, kLocalRep), 0xF11E0014u);
    EXPECT_EQ(reply[4160], '\1');
    EXPECT_EQ(reply.substr(4170, 7), "tmpname");

    HubBody set;
    set.b.assign(1382, 0);
    ASSERT_TRUE(routeRequest(3, 7, set.b.data(), 1382, kLocalRep, r));
    // The replies to the trace and node operations have fixed sizes unrelated to the length of the
    // request: 1382 bytes in give 136 out, and 294 give 1032.
    EXPECT_EQ(relayReply(r, set.b.data(), 1382, kLocalRep, 1).size(), 136u);
    HubBody list;
    list.b.assign(294, 0);
    ASSERT_TRUE(routeRequest(3, 8, list.b.data(), 294, kLocalRep, r));
    EXPECT_EQ(relayReply(r, list.b.data(), 294, kLocalRep, 1).size(), 1032u);
    HubBody nodes;
    nodes.b.assign(24, 0);
    ASSERT_TRUE(routeRequest(1, 3, nodes.b.data(), 24, kLocalRep, r));
    EXPECT_EQ(relayReply(r, nodes.b.data(), 24, kLocalRep, 0xF11E0001u).size(), 12u);
}

// Gives each test a new directory, so that no users or nodes carry over from one test to the next.
// A HubDb local to the test body is destroyed before TearDown removes the directory.
class HubDbTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // mkdtemp replaces the X characters in place, so this has to be a writable array and not a
        // pointer to a literal.
        char tmpl[] = "/tmp/hubdb-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        home_ = tmpl;
    }
    void TearDown() override { std::filesystem::remove_all(home_); }
    std::string home_;
};

TEST_F(HubDbTest, AnEmptyPasswordOrAnUnknownRightIsRefusedAndNothingIsStored)
{
    HubDb db(home_);
    ASSERT_TRUE(db.ok()) << db.error();
    EXPECT_FALSE(db.addUser("dave", "", "admin", 10));
    EXPECT_NE(db.error().find("password is empty"), std::string::npos) << db.error();
    EXPECT_FALSE(db.checkLogin("dave", ""));
    // Rights are compared exactly, with case and surrounding white space counting, and one bad
    // item refuses the whole list. An empty item between or after commas is an error reported as
    // "(empty)", while an entirely empty string is accepted and means no rights.
    struct Case {
        const char *rights;
        const char *named; // the right the message names; null: accepted
    } cases[] = {{"tranfser", "tranfser"}, {"transfer,tranfser", "tranfser"}, {"Admin", "Admin"},
                 {"transfer,,trace", "(empty)"}, {"transfer,", "(empty)"}, {" admin", " admin"},
                 {"admin\n", "admin\n"}, {"", nullptr}, {"transfer,trace,command,admin", nullptr}};
    for (const Case &c : cases) {
        // The name is the same in each round, so the last accepted case also shows that addUser
        // replaces a user already stored.
        bool added = db.addUser("erin", "pw", c.rights, 10);
        if (c.named == nullptr) {
            EXPECT_TRUE(added) << c.rights << ": " << db.error();
            continue;
        }
        EXPECT_FALSE(added) << c.rights;
        EXPECT_NE(db.error().find(std::string("\"") + c.named + "\""), std::string::npos) << db.error();
        EXPECT_NE(db.error().find("transfer, trace, command, admin"), std::string::npos) << db.error();
    }
    // A user stored with an empty password before (its hash written as a hub once did) cannot
    // log in with it.
    ASSERT_TRUE(db.addUser("gil", "pw", "trace", 10));
    {
        sqlite3 *raw = nullptr;
        ASSERT_EQ(sqlite3_open((home_ + "/jqsrv.db").c_str(), &raw), SQLITE_OK);
        sqlite3_stmt *q = nullptr;
        ASSERT_EQ(sqlite3_prepare_v2(raw, "UPDATE HUBUSERS SET SALT = 'n10$00', HASH = ? WHERE NAME = 'gil'", -1, &q,
                                     nullptr),
                  SQLITE_OK);
        // Hashed with the same salt text and cost that the row now holds. The stored hash thus
        // truly matches the empty password, and a refusal below cannot come from a mere mismatch.
        const std::string emptyHash = hub::scryptHex("", "n10$00", 10);
        sqlite3_bind_text(q, 1, emptyHash.c_str(), -1, SQLITE_TRANSIENT);
        // SQLite reports SQLITE_DONE for an UPDATE that matches no row too, which is why adding
        // gil is asserted first.
        EXPECT_EQ(sqlite3_step(q), SQLITE_DONE);
        // The statement has to be finalized first, as sqlite3_close refuses to close a connection
        // that still has one.
        sqlite3_finalize(q);
        sqlite3_close(raw);
    }
    EXPECT_FALSE(db.checkLogin("gil", ""));
    EXPECT_FALSE(db.checkPassword("gil", ""));
    // A refused replacement leaves the stored user as it was.
    ASSERT_TRUE(db.addUser("fay", "pw", "trace", 10));
    // The first attempt fails on its password and the second on its right. The old password
    // working afterwards shows that "pw2" was not stored before the right was checked.
    EXPECT_FALSE(db.addUser("fay", "", "trace", 10));
    EXPECT_FALSE(db.addUser("fay", "pw2", "tracee", 10));
    EXPECT_TRUE(db.checkLogin("fay", "pw"));
    EXPECT_TRUE(db.hasRight("fay", "trace"));
}

TEST_F(HubDbTest, UsersLogInWithTheirPasswordAndHoldTheirRights)
{
    HubDb db(home_);
    ASSERT_TRUE(db.ok()) << db.error();
    ASSERT_TRUE(db.addUser("alice", "s3cret", "transfer,trace"));
    ASSERT_TRUE(db.addUser("bob", "pw", "trace", 10)); // a cheaper hash, as the tests use
    // The costs 9 and 16 lie outside the accepted range, while 10 is accepted. The failed login of
    // carl below shows that the refused calls left no usable account.
    EXPECT_FALSE(db.addUser("carl", "pw", "trace", 9));
    EXPECT_FALSE(db.addUser("carl", "pw", "trace", 16));
    EXPECT_TRUE(db.checkLogin("alice", "s3cret"));
    EXPECT_TRUE(db.checkLogin("bob", "pw"));
    EXPECT_FALSE(db.checkLogin("bob", "pW"));
    EXPECT_FALSE(db.checkLogin("carl", "pw"));
    EXPECT_FALSE(db.checkLogin("alice", "s3cre"));
    EXPECT_FALSE(db.checkLogin("alice", ""));
    EXPECT_FALSE(db.checkLogin("nobody", "s3cret"));
    EXPECT_TRUE(db.hasRight("alice", "transfer"));
    EXPECT_TRUE(db.hasRight("alice", "trace"));
    EXPECT_FALSE(db.hasRight("bob", "transfer"));
    // A right must match as a whole word; a search for a substring would find "trac" in "trace".
    EXPECT_FALSE(db.hasRight("bob", "trac"));
    EXPECT_FALSE(db.hasRight("nobody", "trace"));
    // No password in clear in the file.
    sqlite3 *raw = nullptr;
    ASSERT_EQ(sqlite3_open((home_ + "/jqsrv.db").c_str(), &raw), SQLITE_OK);
    sqlite3_stmt *q = nullptr;
    sqlite3_prepare_v2(raw, "SELECT HASH FROM HUBUSERS WHERE NAME = 'alice'", -1, &q, nullptr);
    ASSERT_EQ(sqlite3_step(q), SQLITE_ROW);
    std::string hash = reinterpret_cast<const char *>(sqlite3_column_text(q, 0));
    EXPECT_EQ(hash.size(), 64u);
    EXPECT_EQ(hash.find("s3cret"), std::string::npos);
    sqlite3_finalize(q);
    // The default cost leaves the salt plain; another names itself before the random part.
    sqlite3_prepare_v2(raw, "SELECT NAME, SALT FROM HUBUSERS ORDER BY NAME", -1, &q, nullptr);
    ASSERT_EQ(sqlite3_step(q), SQLITE_ROW);
    EXPECT_EQ(std::string(reinterpret_cast<const char *>(sqlite3_column_text(q, 1))).size(), 32u);
    ASSERT_EQ(sqlite3_step(q), SQLITE_ROW);
    EXPECT_EQ(std::string(reinterpret_cast<const char *>(sqlite3_column_text(q, 1))).substr(0, 4), "n10$");
    EXPECT_EQ(sqlite3_step(q), SQLITE_DONE);
    sqlite3_finalize(q);
    sqlite3_close(raw);
}

TEST_F(HubDbTest, OwnRowsAndNodesGoOnlineAndOffline)
{
    HubDb db(home_);
    ASSERT_TRUE(db.ownRows("HUB", "0000000080000000000000000000000000000100000"));
    EXPECT_EQ(db.sysvar("XFR_HUBREX_SECURE"), "Y");
    db.nodeOnline("n1", "HUB", "K07", "06.30", "x");
    db.nodeOnline("n2", "HUB", "K07", "06.30", "x");
    db.nodeOnline("n3", "RS1", "K07", "06.30", "x");
    // n1 left the hub; n3, now behind another server, is not the hub's to take offline.
    db.nodesOffline({"n1", "n3"}, "HUB");
    sqlite3 *raw = nullptr;
    ASSERT_EQ(sqlite3_open((home_ + "/jqsrv.db").c_str(), &raw), SQLITE_OK);
    sqlite3_stmt *q = nullptr;
    sqlite3_prepare_v2(raw, "SELECT NODE, JQONLINE FROM INODESTS ORDER BY NODE", -1, &q, nullptr);
    std::string rows;
    while (sqlite3_step(q) == SQLITE_ROW)
        rows += std::string(reinterpret_cast<const char *>(sqlite3_column_text(q, 0))) + "=" +
                reinterpret_cast<const char *>(sqlite3_column_text(q, 1)) + ";";
    sqlite3_finalize(q);
    sqlite3_close(raw);
    EXPECT_EQ(rows, "n1=N;n2=Y;n3=Y;");
    // The hub's own status row, online and its own thru node, unless a seed wrote one.
    ASSERT_TRUE(db.ownStatus("HUB", "0000000080000000000000000000000000000100000"));
    // The row exists by now, so this call succeeds but must not replace the affinities, which are
    // compared with the first value below.
    ASSERT_TRUE(db.ownStatus("HUB", "other"));
    // With an empty list no node goes offline, not even the hub's own row, whose thru-node is HUB;
    // its JQONLINE is still Y below.
    db.nodesOffline({}, "HUB");
    EXPECT_EQ(db.sysvar("XFR_HUBREX_SECURE"), "Y");
    ASSERT_EQ(sqlite3_open((home_ + "/jqsrv.db").c_str(), &raw), SQLITE_OK);
    sqlite3_prepare_v2(raw, "SELECT THRUNODE, NODETYPE, AFFINITIES, JQONLINE FROM INODESTS WHERE NODE = 'HUB'", -1, &q, nullptr);
    ASSERT_EQ(sqlite3_step(q), SQLITE_ROW);
    EXPECT_EQ(std::string(reinterpret_cast<const char *>(sqlite3_column_text(q, 0))), "HUB");
    EXPECT_EQ(std::string(reinterpret_cast<const char *>(sqlite3_column_text(q, 2))),
              "0000000080000000000000000000000000000100000");
    EXPECT_EQ(std::string(reinterpret_cast<const char *>(sqlite3_column_text(q, 3))), "Y");
    sqlite3_finalize(q);
    // Its product is the one the command plug-ins look monitoring servers up by; a row an
    // older hub wrote as "HUB" is set to it at the next start.
    auto product = [&] {
        sqlite3_prepare_v2(raw, "SELECT PRODUCT FROM INODESTS WHERE NODE = 'HUB'", -1, &q, nullptr);
        std::string p = sqlite3_step(q) == SQLITE_ROW ? reinterpret_cast<const char *>(sqlite3_column_text(q, 0)) : "";
        sqlite3_finalize(q);
        return p;
    };
    EXPECT_EQ(product(), "HS");
    ASSERT_EQ(sqlite3_exec(raw, "UPDATE INODESTS SET PRODUCT = 'HUB' WHERE NODE = 'HUB'", nullptr, nullptr, nullptr), SQLITE_OK);
    ASSERT_TRUE(db.ownStatus("HUB", "0000000080000000000000000000000000000100000"));
    EXPECT_EQ(product(), "HS");
    sqlite3_close(raw);
}

} // namespace
} // namespace hub
