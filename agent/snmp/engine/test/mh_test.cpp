// The message handler and the generator through the recording hooks: requests answered,
// failures counted and reported, notifications handed over, traps converted.
#include "fresh_process.h"
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <thread>

#include "snmp_gen.h"
#include "snmp_hooks.h"
#include "snmp_local.h"
#include "snmp_mh.h"
#include "snmp_mibstats.h"
#include "snmp_notify.h"
#include "snmp_mibtree.h"
#include "snmp_moh.h"
#include "snmp_msg_helper.h"
#include "snmp_stats.h"
#include "ywn.h"

namespace snmptest {

namespace {
// The engine ID is given to the local engine in SetUp and written into the SNMPv3 messages built
// by v3(), so both sides agree on it.
const std::vector<uint8_t> kEngine = {0x80, 0x00, 0x1f, 0x88, 0x04, 'h', 'a', 'r', 'n'};
const uint32_t kHandlerNow = 1700000000;

// Only the pointer is stored: the string has to outlive the result, and the length leaves out the
// terminator.
snmp_adminString str(const char *s) { return {static_cast<uint32_t>(strlen(s)), (uint8_t *)s}; }

// A module with a Counter64 scalar and a writable INTEGER 0-100 (two instances).
int32_t writable[2] = {1, 2};
// Handles a whole batch for the subtree registered in SetUpTestSuite. The eight registered arcs
// come first, so sub-identifier 8 selects the object: 1.3.6.1.4.1.4242.7.2.0 gives obj 2, which is
// writable[0]. A name with no arc there gives 0 and matches no object.
int module(snmp_binder *b) {
    for (uint32_t i = 0; i < b->batch_count; i++) {
        snmp_varBind *vb = &b->varBinds[i];
        uint32_t obj = vb->name->size_in_use > 8 ? SNMP_SUBIDS(vb->name)[8] : 0;
        if (b->operation == SNMP_OP_GET) {
            if (obj == 1) {
                // High word 1 and low word 5 make 4294967301, a value that does not fit 32 bits.
                uint32_t v[2] = {1, 5};
                vb->value = snmp_replace_container_value(vb->value, v, 8, SNMP_SMI_COUNTER64, 0);
            } else if (obj == 2 || obj == 3) {
                vb->value = snmp_replace_container_value(vb->value, &writable[obj - 2], 4, SNMP_SMI_INTEGER, 0);
            } else {
                do_noSuchObject(b, vb, SNMP_ERR_NOSUCHNAME);
            }
        } else if (b->operation == SNMP_OP_SET_TEST) {
            // The test pass only checks and stores nothing, so a bad binding late in the batch
            // leaves the earlier ones unchanged.
            int32_t v = SNMP_INT(vb->value);
            if (obj < 2 || obj > 3) return doNotWritable(b);
            if (v < 0 || v > 100) {
                // Error indexes count from 1, so the second binding, i = 1, is reported as 2.
                b->error_index = static_cast<int32_t>(i) + 1;
                return doWrongValue(b);
            }
        } else if (b->operation == SNMP_OP_COMMIT) {
            // Indexing with obj - 2 relies on the test pass, which lets only objects 2 and 3
            // through.
            writable[obj - 2] = SNMP_INT(vb->value);
        } else if (b->operation == SNMP_OP_GETNEXT) {
            // The module offers no successors: each binding is marked endOfMibView and the index
            // of the first one is kept.
            do_endOfMibView(vb);
            if (!b->error_index) b->error_index = static_cast<int32_t>(i) + 1;
        }
    }
    // -2 is returned only for a GetNext that set an index; the other operations that get this far
    // return 0.
    return b->operation == SNMP_OP_GETNEXT && b->error_index ? -2 : 0;
}

// Builds a loopback UDP address. The braces zero the remaining address bytes, and the port is
// stored in network byte order.
snmp_net_addr peer(uint16_t port = 16200) {
    snmp_net_addr a{};
    a.domain = SNMP_DOMAIN_UDP;
    a.address.family = 1;
    a.address.address[0] = 127;
    a.address.address[3] = 1;
    a.port = htons(port);
    return a;
}

// Runs datagrams through the real message handler and reads the outcome from the recording hooks,
// the return code and the statistics arrays. Registration happens once for the suite, while users,
// access tables and counters are set up for each test.
class Mh : public ::testing::Test {
protected:
    // Runs once, before the first test: the object tree and the module's registration are shared
    // by all tests of the fixture.
    static void SetUpTestSuite() {
        ASSERT_EQ(snmp_init_ovalis(), 0);
        ASSERT_EQ(snmp_init_fwrkmib(), 0);
        const uint32_t arcs[] = {1, 3, 6, 1, 4, 1, 4242, 7};
        snmp_container *p = snmp_create_oid_container_by_int(arcs, 8);
        ASSERT_EQ(snmp_register_subtree_with_moh(1, p, module, 1, 0), 0);
        snmp_free_container(p);
    }
    // Gives each test the same start: a known engine and clock, empty records, users for the three
    // security levels, and access rules that allow everything under 1.3.6.1. A refusal in a test
    // therefore comes from its message and not from the access tables.
    void SetUp() override {
        set_local_engine(kEngine, kHandlerNow);
        snmphooks::clear();
        snmphooks::set_inform_result(0);
        add_user("md5user", SNMP_AUTH_HMAC_MD5, SNMP_PRIV_NONE, "md5password", nullptr);
        add_user("shades", SNMP_AUTH_HMAC_SHA, SNMP_PRIV_DES, "shapassword", "despassword");
        add_user("plain", SNMP_AUTH_NONE, SNMP_PRIV_NONE, nullptr, nullptr);
        // The name is as long as "md5user", so renamed() can put it into a finished message. It is
        // in no group, because the message that uses it has to fail before access control.
        add_user("noauth7", SNMP_AUTH_NONE, SNMP_PRIV_NONE, nullptr, nullptr);
        snmp_adminString empty = {0, nullptr};
        snmp_vacm_add_context_entry(&empty);
        // For SNMPv1 and SNMPv2c (models 1 and 2) the name is the community; for model 3 it is the
        // user. All of them share one group.
        for (auto [model, name] : {std::pair{1, "public"}, {2, "public"}, {3, "md5user"}, {3, "shades"}, {3, "plain"}}) {
            snmp_vacm_group_config g = {model, str(name), str("grp"), 3, 1};
            snmp_vacm_add_group_entry(&g);
        }
        // Nine entries, one for each pair of model and level, give the group the same read and
        // write view.
        for (int model : {1, 2, 3})
            for (int level : {1, 2, 3}) {
                snmp_vacm_access_config a = {str("grp"), str(""), model, level, 1, str("all"), str("all"), str(""), 3, 1};
                snmp_vacm_add_access_entry(&a);
            }
        snmp_vacm_add_viewFamilyMember("all", "1.3.6.1", nullptr, 1, 3);
        // Zeroed counters let the tests compare with exact numbers. Clearing snmpgroup also clears
        // the switch for authentication traps, which is kept in the same array.
        memset(usmStats_a, 0, sizeof usmStats_a);
        memset(mpdStats_a, 0, sizeof mpdStats_a);
        memset(applStats_a, 0, sizeof applStats_a);
        memset(snmpgroup, 0, sizeof snmpgroup);
        writable[0] = 1;
        writable[1] = 2;
    }
    // Empties the tables that SetUp fills and drops the notification targets, so entries added by
    // one test do not reach the next.
    void TearDown() override {
        snmp_vacm_destroy_group_table();
        snmp_vacm_destroy_access_table();
        snmp_vacm_destroy_view_table();
        snmp_vacm_destroy_context_table();
        snmp_notify_clear_targets();
        snmp_ipc_set_time_in_seconds(0);
    }
    // Hands the bytes to the handler as if they had come from peer() and returns its result code.
    // Replies go to the hooks, where snmphooks::sent() and last_sent() find them.
    static int process(const std::vector<uint8_t> &bytes) {
        snmp_net_addr o = peer();
        return snmp_process_message(&o, bytes.data(), static_cast<int>(bytes.size()));
    }
    // The last datagram sent, decoded.
    static std::unique_ptr<Decoded> last_sent() {
        // Returns null when nothing was sent, so callers assert on the pointer before they use it.
        // Earlier datagrams are ignored, which is why tests clear the hooks between steps.
        auto s = snmphooks::sent();
        if (s.empty()) return nullptr;
        auto d = std::make_unique<Decoded>();
        EXPECT_EQ(d->decode(s.back().bytes), 0);
        return d;
    }
    // The version is the number on the wire: 1 for SNMPv2c, 0 for SNMPv1. nr and mr are used for a
    // GetBulk only and ignored for other PDUs.
    static std::vector<uint8_t> v2c(uint8_t pdu, const std::vector<Binding> &b, int version = 1, int32_t nr = 0,
                                    int32_t mr = 0) {
        Outgoing o(version, pdu, b);
        if (pdu == SNMP_PDU_GETBULK) {
            o.request->non_repeaters = nr;
            o.request->max_repetitions = mr;
        }
        EXPECT_EQ(o.encode(), 0);
        return o.bytes;
    }
    // Builds an SNMPv3 message for the local engine. Level 1 is noAuthNoPriv, 2 authNoPriv and 3
    // authPriv. The default boots and time are accepted by the handler; a test passes other values
    // to fall outside the time window.
    static std::vector<uint8_t> v3(uint8_t pdu, const std::vector<Binding> &b, const char *user, int level,
                                   int32_t boots = 5, int32_t time = 1000, bool reportable = true,
                                   const char *context = "") {
        Outgoing o(3, pdu, b);
        o.set_v3(kEngine, user, level, boots, time);
        // The message holds just a pointer to the context name, so the text is kept in the
        // Outgoing object, which lives until encode() is done.
        o.ctx_name = text(context);
        o.msg.contextName = o.ctx_name.data();
        o.msg.contextName_len = static_cast<uint32_t>(o.ctx_name.size());
        // Bit 4 is the reportable flag; clearing it leaves the auth and priv bits alone, so 7
        // becomes 3.
        if (!reportable) o.msg.msgFlags &= static_cast<uint8_t>(~4u);
        EXPECT_EQ(o.encode(), 0);
        return o.bytes;
    }
};

// snmpEngineBoots.0, which reads 5 in this fixture; the tests use that value to tell a real answer
// from an echo.
const Binding kBoots = {"1.3.6.1.6.3.10.2.1.2.0", SNMP_SMI_NULL, {}};

// The datagram with another version number (the INTEGER after the outer header).
std::vector<uint8_t> with_version(std::vector<uint8_t> b, uint8_t v) {
    // Skips the outer tag and length. A short length gives offset 2; a length byte of 82 is
    // followed by two more, which gives 4.
    size_t at = 2 + ((b[1] & 0x80) ? (b[1] & 0x7f) : 0);
    EXPECT_EQ(b[at], 0x02);
    // The value lies behind the INTEGER's own tag and length. One byte replaces one byte, so the
    // enclosing lengths stay right.
    b[at + 2] = v;
    return b;
}

// A message of user from one of another user with a name of the same length.
std::vector<uint8_t> renamed(std::vector<uint8_t> b, const std::string &from, const std::string &to) {
    auto it = std::search(b.begin(), b.end(), from.begin(), from.end());
    EXPECT_NE(it, b.end());
    // Overwrites the first occurrence in place. Both names need the same length, or the BER
    // lengths around them would no longer fit. The digest is not recomputed.
    std::copy(to.begin(), to.end(), it);
    return b;
}
// A TLV of BER with a short or long length.
std::vector<uint8_t> tlv(uint8_t tag, const std::vector<uint8_t> &content) {
    std::vector<uint8_t> out = {tag};
    size_t n = content.size();
    // Up to 127 bytes the length is a single byte. Longer content gets 82 and two bytes, so 300 is
    // written as 82 01 2c; content has to stay below 65536 bytes.
    if (n < 128) {
        out.push_back(static_cast<uint8_t>(n));
    } else {
        out.insert(out.end(), {0x82, static_cast<uint8_t>(n >> 8), static_cast<uint8_t>(n)});
    }
    out.insert(out.end(), content.begin(), content.end());
    return out;
}
std::vector<uint8_t> join(std::initializer_list<std::vector<uint8_t>> parts) {
    std::vector<uint8_t> out;
    for (const auto &p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

// A reportable noAuthNoPriv SNMPv3 message of user "plain" carrying an SNMPv1 Trap-PDU (which
// the encoder refuses to build).
std::vector<uint8_t> v3_with_trap_pdu() {
    // A Trap-PDU is encoded in an SNMPv1 message first, then cut out and wrapped by hand in the
    // SNMPv3 layers.
    Outgoing t(0, SNMP_PDU_TRAP, {kBoots});
    EXPECT_EQ(t.encode(), 0);
    // Skips the outer header (2), the version (3), the community's header (2) and its text: 13
    // bytes for "public". The 2 holds only while the message is shorter than 128 bytes; the tag
    // check below would show a wrong cut.
    std::vector<uint8_t> pdu(t.bytes.begin() + static_cast<long>(2 + 3 + 2 + t.community.size()), t.bytes.end());
    EXPECT_EQ(pdu[0], SNMP_PDU_TRAP);
    auto integer = [](uint8_t v) { return tlv(0x02, {v}); };
    // The security parameters in their order: engine ID, boots 5, time 0x03e8 = 1000, user, and
    // empty authentication and privacy parameters, as level noAuthNoPriv has neither.
    std::vector<uint8_t> usm = tlv(0x30, join({tlv(0x04, kEngine), integer(5), tlv(0x02, {0x03, 0xe8}),
                                               tlv(0x04, text("plain")), tlv(0x04, {}), tlv(0x04, {})}));
    // The header carries msgID 77, a maximum size of 0x2000 = 8192, flags 04 (reportable, no auth,
    // no priv) and security model 3. The scoped PDU follows unencrypted.
    return tlv(0x30, join({integer(3), tlv(0x30, join({integer(77), tlv(0x02, {0x20, 0x00}), tlv(0x04, {0x04}), integer(3)})),
                           tlv(0x04, usm), tlv(0x30, join({tlv(0x04, kEngine), tlv(0x04, {}), pdu}))}));
}
}  // namespace

// One Get of the same object goes through each path: the community check first, then the three
// SNMPv3 levels with a user whose keys fit the level.
TEST_F(Mh, AnswersRequestsOfEveryVersion) {
    EXPECT_EQ(process(v2c(SNMP_PDU_GET, {kBoots})), 0);
    auto d = last_sent();
    ASSERT_TRUE(d);
    EXPECT_EQ(d->msg.pdu_type, SNMP_PDU_RESPONSE);
    EXPECT_EQ(d->request->request_id, 4242);
    EXPECT_EQ(value_text(d->request->varBinds[0].value), "5");
    EXPECT_EQ(std::string(reinterpret_cast<char *>(d->community)), "public");
    // Exactly 1, because SetUp cleared the group and only one message has been processed so far.
    EXPECT_EQ(snmpgroup[SNMP_STAT_IN_PKTS], 1u);

    for (int level : {1, 2, 3}) {
        const char *user = level == 1 ? "plain" : level == 2 ? "md5user" : "shades";
        snmphooks::clear();
        EXPECT_EQ(process(v3(SNMP_PDU_GET, {kBoots}, user, level)), 0) << user;
        auto a = last_sent();
        ASSERT_TRUE(a) << user;
        EXPECT_EQ(a->msg.pdu_type, SNMP_PDU_RESPONSE);
        EXPECT_EQ(a->msg.msgID, 77);  // a response keeps the request's msgID
        // The request was reportable, but its response must not be.
        EXPECT_EQ(a->msg.msgFlags & 4, 0);
        EXPECT_EQ(a->msg.securityLevel, level);
        EXPECT_EQ(value_text(a->request->varBinds[0].value), "5") << user;
    }
}

// Sends messages that are refused at different stages and checks for each the result code, whether
// anything left, and which counters moved.
TEST_F(Mh, RefusesWhatThePartsRefuse) {
    struct Case {
        const char *name;
        std::vector<uint8_t> bytes;
        int rc;
        bool answered;
    } cases[] = {
        {"version 2", with_version(v2c(SNMP_PDU_GET, {kBoots}), 2), SNMP_RC_NOK, false},
        {"version 4", with_version(v2c(SNMP_PDU_GET, {kBoots}), 4), SNMP_RC_NOK, false},
        {"GetBulk over SNMPv2c", v2c(SNMP_PDU_GETBULK, {kBoots}, 1, 0, 2), 0, true},
        {"garbage", hex("30 03 02 01"), SNMP_RC_DECODE_ERROR, false},
    };
    for (auto &c : cases) {
        snmphooks::clear();
        EXPECT_EQ(process(c.bytes), c.rc) << c.name;
        EXPECT_EQ(!snmphooks::sent().empty(), c.answered) << c.name;
    }
    // The two rows with a changed version byte count here; the garbage row alone counts as a parse
    // error below.
    EXPECT_EQ(snmpgroup[SNMP_STAT_IN_BAD_VERSIONS], 2u);
    EXPECT_EQ(snmpgroup[SNMP_STAT_IN_ASN_PARSE_ERRS], 1u);
    // A GetBulk or an Inform in an SNMPv1 message: dropped.
    for (uint8_t pdu : {SNMP_PDU_GETBULK, SNMP_PDU_INFORM}) {
        // The message is encoded as an ordinary Get and its PDU tag is changed afterwards. Tags
        // are one byte each, so no length has to be corrected.
        Outgoing o(0, SNMP_PDU_GET, {kBoots});
        ASSERT_EQ(o.encode(), 0);
        std::vector<uint8_t> bytes = o.bytes;
        // Retag the PDU: it follows version and community.
        size_t at = 2 + 3 + 2 + o.community.size();
        // Confirms that the computed offset, 13 for "public", really is the PDU tag before it is
        // overwritten.
        ASSERT_EQ(bytes[at], SNMP_PDU_GET);
        bytes[at] = pdu;
        snmphooks::clear();
        EXPECT_EQ(process(bytes), SNMP_RC_NOK);
        EXPECT_TRUE(snmphooks::sent().empty());
        EXPECT_TRUE(snmphooks::records().empty());
    }
    // A Trap-PDU in an SNMPv3 message: refused by the security check, not counted, not answered.
    uint32_t usm[std::size(usmStats_a)], mpd[std::size(mpdStats_a)], appl[std::size(applStats_a)];
    // Whole arrays are saved and compared byte by byte later, so a change in any counter is
    // noticed, not just in an expected one.
    memcpy(usm, usmStats_a, sizeof usm);
    memcpy(mpd, mpdStats_a, sizeof mpd);
    memcpy(appl, applStats_a, sizeof appl);
    uint32_t invalid = snmpgroup[SNMP_STAT_IN_ASN_PARSE_ERRS];
    snmphooks::clear();
    EXPECT_EQ(process(v3_with_trap_pdu()), SNMP_RC_NOK);
    EXPECT_TRUE(snmphooks::sent().empty());
    EXPECT_TRUE(snmphooks::records().empty());
    EXPECT_EQ(memcmp(usm, usmStats_a, sizeof usm), 0);
    EXPECT_EQ(memcmp(mpd, mpdStats_a, sizeof mpd), 0);
    EXPECT_EQ(memcmp(appl, applStats_a, sizeof appl), 0);
    EXPECT_EQ(snmpgroup[SNMP_STAT_IN_ASN_PARSE_ERRS], invalid);
    // The next request is answered as before.
    snmphooks::clear();
    // A refusal that left state behind in the handler would show up here, in a plain SNMPv2c
    // request and in an encrypted SNMPv3 one.
    EXPECT_EQ(process(v2c(SNMP_PDU_GET, {kBoots})), 0);
    EXPECT_EQ(snmphooks::sent().size(), 1u);
    snmphooks::clear();
    EXPECT_EQ(process(v3(SNMP_PDU_GET, {kBoots}, "shades", 3)), 0);
    EXPECT_EQ(snmphooks::sent().size(), 1u);
}

// Each row breaks one condition of an otherwise valid message. The matching counter has to rise by
// one, and a reportable message gets a Report that names this counter and carries its new value.
TEST_F(Mh, CountsAndReportsSecurityFailures) {
    struct Case {
        const char *name;
        std::vector<uint8_t> bytes;
        int rc;
        // Points into the live statistics array, so reading it before and after the call shows the
        // change.
        uint32_t *counter;
        const char *report_oid;  // null: no Report
    } cases[] = {
        {"unknown user", v3(SNMP_PDU_GET, {kBoots}, "nobody", 1), SNMP_RC_USM_UNKNOWN_USERNAME, &usmStats_a[3],
         "1.3.6.1.6.3.15.1.1.3.0"},
        {"unknown user, not reportable", v3(SNMP_PDU_GET, {kBoots}, "nobody", 1, 5, 1000, false),
         SNMP_RC_USM_UNKNOWN_USERNAME, &usmStats_a[3], nullptr},
        {"unsupported level", renamed(v3(SNMP_PDU_GET, {kBoots}, "md5user", 2), "md5user", "noauth7"),
         SNMP_RC_USM_UNSUPPORTED_SECLEVEL,
         &usmStats_a[1], "1.3.6.1.6.3.15.1.1.1.0"},
        {"authNoPriv not in window", v3(SNMP_PDU_GET, {kBoots}, "md5user", 2, 4), SNMP_RC_USM_NOT_IN_WINDOW,
         &usmStats_a[2], "1.3.6.1.6.3.15.1.1.2.0"},
        {"authPriv not in window", v3(SNMP_PDU_GET, {kBoots}, "shades", 3, 0, 0), SNMP_RC_USM_NOT_IN_WINDOW,
         &usmStats_a[2], "1.3.6.1.6.3.15.1.1.2.0"},
        {"unknown context", v3(SNMP_PDU_GET, {kBoots}, "md5user", 2, 5, 1000, true, "nowhere"),
         SNMP_RC_APPL_UNKNOWN_CONTEXT, &applStats_a[5], "1.3.6.1.6.3.12.1.5.0"},
    };
    // Counters are not cleared between rows. Both time window rows use usmStats_a[2], so the first
    // Report carries 1 and the second 2.
    for (auto &c : cases) {
        snmphooks::clear();
        uint32_t before = *c.counter;
        EXPECT_EQ(process(c.bytes), c.rc) << c.name;
        EXPECT_EQ(*c.counter, before + 1) << c.name;
        auto s = snmphooks::sent();
        // Without the reportable flag the failure is still counted, but nothing may be sent.
        if (!c.report_oid) {
            EXPECT_TRUE(s.empty()) << c.name;
            continue;
        }
        ASSERT_EQ(s.size(), 1u) << c.name;
        Decoded d;
        ASSERT_EQ(d.decode(s[0].bytes), 0) << c.name;
        EXPECT_EQ(d.msg.pdu_type, SNMP_PDU_REPORT) << c.name;
        EXPECT_EQ(d.msg.msgID, 77) << c.name;
        EXPECT_EQ(oid_text(d.request->varBinds[0].name), c.report_oid) << c.name;
        // The Report holds the counter after the increment, which is also what *c.counter reads at
        // this point.
        EXPECT_EQ(value_text(d.request->varBinds[0].value), std::to_string(*c.counter)) << c.name;
        EXPECT_TRUE(snmphooks::records().empty());
    }
}

// A wrong digest: authNoPriv and authPriv alike (an authPriv message is refused before it is
// decrypted, so its Report has request-id 0 and an empty context name).
TEST_F(Mh, WrongDigestAtEveryLevel) {
    // Level 1 is left out, since it carries no digest.
    for (int level : {2, 3}) {
        const char *user = level == 2 ? "md5user" : "shades";
        std::vector<uint8_t> bytes = v3(SNMP_PDU_GET, {kBoots}, user, level, 5, 1000, true, "");
        // Flip one byte of the digest: 12 bytes of authentication parameters follow the user.
        std::string u(user);
        auto it = std::search(bytes.begin(), bytes.end(), u.begin(), u.end());
        ASSERT_NE(it, bytes.end());
        // Steps over the user name and then the two bytes of tag and length of the authentication
        // parameters, landing on the first digest byte.
        size_t digest = static_cast<size_t>(it - bytes.begin()) + u.size() + 2;
        // XOR with a value other than zero changes the byte whatever it was, so the digest cannot
        // match by chance.
        bytes[digest] ^= 0x5a;
        snmphooks::clear();
        uint32_t before = usmStats_a[5];
        EXPECT_EQ(process(bytes), SNMP_RC_USM_WRONG_DIGEST) << level;
        EXPECT_EQ(usmStats_a[5], before + 1) << level;
        auto s = snmphooks::sent();
        ASSERT_EQ(s.size(), 1u) << level;  // the Report; the authenticationFailure trap stays home
        Decoded d;
        ASSERT_EQ(d.decode(s[0].bytes), 0);
        EXPECT_EQ(oid_text(d.request->varBinds[0].name), "1.3.6.1.6.3.15.1.1.5.0");
        if (level == 3) {
            EXPECT_EQ(d.request->request_id, 0);
            EXPECT_EQ(d.msg.contextName_len, 0u);
        } else {
            EXPECT_EQ(d.request->request_id, 4242);
        }
    }
}

// Four notifications go in: an SNMPv2 trap, an SNMPv1 trap, and an inform by SNMPv2c and by
// SNMPv3. Each must reach its hook once and in that order, and only the informs are answered.
TEST_F(Mh, NotificationsReachTheHooks) {
    Binding up = {"1.3.6.1.2.1.1.3.0", SNMP_SMI_TIMETICKS, u32(77)};
    Binding trapOid = {"1.3.6.1.6.3.1.1.4.1.0", SNMP_SMI_OBJECT_IDENTIFIER, text("1.3.6.1.4.1.8072.2.3.0.1")};
    Binding extra = {"1.3.6.1.4.1.8072.2.3.2.1", SNMP_SMI_OCTET_STRING, text("hello")};
    EXPECT_EQ(process(v2c(SNMP_PDU_TRAPV2, {up, trapOid, extra})), 0);
    // Enterprise, specific trap 17 and agent address, which are checked below, are what Outgoing
    // fills in for a trap; the test sets none of them.
    Outgoing v1trap(0, SNMP_PDU_TRAP, {extra});
    ASSERT_EQ(v1trap.encode(), 0);
    EXPECT_EQ(process(v1trap.bytes), 0);
    // With result 0 from the inform hook the handler sends the acknowledgement itself.
    snmphooks::set_inform_result(0);
    EXPECT_EQ(process(v2c(SNMP_PDU_INFORM, {up, trapOid, extra})), 0);
    EXPECT_EQ(process(v3(SNMP_PDU_INFORM, {up, trapOid, extra}, "shades", 3)), 0);
    auto recs = snmphooks::records();
    // The count has to be right before the records are indexed; otherwise the checks below would
    // read past the end.
    ASSERT_EQ(recs.size(), 4u);
    EXPECT_EQ(recs[0].hook, "trapv2");
    EXPECT_EQ(recs[0].community, "public");
    ASSERT_EQ(recs[0].bindings.size(), 3u);
    EXPECT_EQ(recs[0].bindings[2].value, "hello");
    EXPECT_EQ(recs[1].hook, "trap");
    EXPECT_EQ(recs[1].enterprise, "1.3.6.1.4.1.8072.3");
    EXPECT_EQ(recs[1].specific, 17);
    EXPECT_EQ(recs[1].agent_addr, "10.0.0.7");
    EXPECT_EQ(recs[2].hook, "inform");
    EXPECT_EQ(recs[3].hook, "inform");
    EXPECT_EQ(recs[3].user, "shades");
    EXPECT_EQ(recs[3].level, 3);
    // Each inform is acknowledged with its request-id and bindings.
    auto s = snmphooks::sent();
    // Four messages but two datagrams: neither trap causes an answer.
    ASSERT_EQ(s.size(), 2u);
    for (auto &datagram : s) {
        Decoded d;
        ASSERT_EQ(d.decode(datagram.bytes), 0);
        EXPECT_EQ(d.msg.pdu_type, SNMP_PDU_RESPONSE);
        EXPECT_EQ(d.request->request_id, 4242);
        EXPECT_EQ(d.request->error_status, 0);
        ASSERT_EQ(d.request->varBind_count, 3u);
        EXPECT_EQ(value_text(d.request->varBinds[2].value), "hello");
    }
    snmphooks::clear();
    // With this result the handler sends no acknowledgement, yet still returns 0, so the caller
    // sees no failure.
    snmphooks::set_inform_result(SNMP_RC_NEED_RESPONSE);
    EXPECT_EQ(process(v2c(SNMP_PDU_INFORM, {up, trapOid})), 0);
    EXPECT_TRUE(snmphooks::sent().empty());
}

// The first binding is valid and the second exceeds the module's limit of 100, so the error has to
// point at position 2 while the bindings come back as they were sent.
TEST_F(Mh, ErrorsCarryTheRequestsBindings) {
    Binding w1 = {"1.3.6.1.4.1.4242.7.2.0", SNMP_SMI_INTEGER, u32(50)};
    Binding w2 = {"1.3.6.1.4.1.4242.7.3.0", SNMP_SMI_INTEGER, u32(500)};
    // The same Set goes out as SNMPv2c and as SNMPv1. SNMPv1 has no wrongValue, so there the error
    // is reported as badValue.
    for (int version : {1, 0}) {
        snmphooks::clear();
        EXPECT_EQ(process(v2c(SNMP_PDU_SET, {w1, w2}, version)), SNMP_RC_NOK);
        auto d = last_sent();
        ASSERT_TRUE(d);
        EXPECT_EQ(d->request->error_status, version == 1 ? SNMP_ERR_WRONGVALUE : SNMP_ERR_BADVALUE);
        EXPECT_EQ(d->request->error_index, 2);
        EXPECT_EQ(value_text(d->request->varBinds[1].value), "500");
        // Still the value from SetUp: 50 passed the test pass but was not committed, because the
        // other binding failed.
        EXPECT_EQ(writable[0], 1);
    }
    // SNMPv1: a Counter64 answer reads noSuchName at its position.
    Binding c64 = {"1.3.6.1.4.1.4242.7.1.0", SNMP_SMI_NULL, {}};
    snmphooks::clear();
    // Position 1 can be answered, position 2 cannot, as SNMPv1 has no Counter64; the error index
    // therefore has to be 2.
    EXPECT_EQ(process(v2c(SNMP_PDU_GET, {kBoots, c64}, 0)), 0);
    auto d = last_sent();
    ASSERT_TRUE(d);
    EXPECT_EQ(d->request->error_status, SNMP_ERR_NOSUCHNAME);
    EXPECT_EQ(d->request->error_index, 2);
    // The value is the NULL of the request, not the number the module supplied.
    EXPECT_EQ(d->request->varBinds[1].value->smi_type, SNMP_SMI_NULL);
}

TEST_F(Mh, GetBulkIsCutToTheBuffer) {
    // 120 repeaters over the snmpEngine group, two repetitions: more than the buffer holds.
    std::vector<Binding> many(120, {"1.3.6.1.6.3.10.2.1", SNMP_SMI_NULL, {}});
    // With no non-repeaters, 120 names times 2 repetitions would give 240 bindings.
    EXPECT_EQ(process(v2c(SNMP_PDU_GETBULK, many, 1, 0, 2)), 0);
    auto d = last_sent();
    ASSERT_TRUE(d);
    // A GetBulk that does not fit is shortened and still succeeds; it is not answered with tooBig.
    // The bounds leave the exact cut open: more than 100 bindings, fewer than 240, and at most
    // 4096 bytes.
    EXPECT_EQ(d->request->error_status, 0);
    EXPECT_GT(d->request->varBind_count, 100u);
    EXPECT_LT(d->request->varBind_count, 240u);
    EXPECT_LE(snmphooks::sent().back().bytes.size(), 4096u);
}

// The generator has to fill in what the request leaves out, such as the msgID. The same request is
// then altered field by field to reach each refusal.
TEST_F(Mh, GeneratorCompletesAndConverts) {
    // Both globals feed the message identifier, so they are fixed before the first packet to make
    // its value predictable.
    msgID = 0;
    engine_boots = 5;
    snmp_net_addr dest = peer(16300);
    snmp_request *r = snmp_create_snmp_request(3, 1);
    r->varBinds[0].name = snmp_create_oid_container("1.3.6.1.2.1.1.3.0");
    r->varBinds[0].value = snmp_create_value_container(nullptr, 0, SNMP_SMI_NULL, 0);
    r->pdu_type = SNMP_PDU_GET;
    r->securityModel = 3;
    r->securityLevel = 1;
    snmp_fill_adminString_u(&r->securityName, (const uint8_t *)"plain", 5);
    // The request gets a heap copy of the address, not a pointer to the local variable; the test
    // does not free it separately.
    r->address = (snmp_net_addr *)malloc(sizeof dest);
    *r->address = dest;
    EXPECT_EQ(snmp_generate_packet(r), 0);
    // The engine boots stand above the low 16 bits: 5 * 65536 = 327680. The next packet adds one.
    EXPECT_EQ(r->msgID, 327680);
    EXPECT_EQ(snmp_generate_packet(r), 0);
    EXPECT_EQ(r->msgID, 327681);
    auto s = snmphooks::sent();
    ASSERT_EQ(s.size(), 2u);
    Decoded d;
    d.decode(s[0].bytes);
    EXPECT_EQ(d.msg.authEngineID_len, 0u);  // discovery: no remote engine known
    // A Get goes out with the reportable flag set, so that the other engine can answer with a
    // Report.
    EXPECT_EQ(d.msg.msgFlags & 4, 4);
    // The request is of version 3, where an SNMPv1 trap has no place; a Report is refused by this
    // function as well.
    r->pdu_type = SNMP_PDU_TRAP;
    EXPECT_EQ(snmp_generate_packet(r), SNMP_RC_INVALID_PDU_TYPE);
    r->pdu_type = SNMP_PDU_REPORT;
    EXPECT_EQ(snmp_generate_packet(r), SNMP_RC_INVALID_PDU_TYPE);
    // Levels run from 1 to 3. The PDU type is set back to Get so that the level is the only thing
    // wrong.
    r->securityLevel = 4;
    r->pdu_type = SNMP_PDU_GET;
    EXPECT_EQ(snmp_generate_packet(r), SNMP_RC_NOK);
    snmp_free_snmp_request(r);
}

// An SNMPv2 trap sent to an SNMPv1 target has to be rewritten as a Trap-PDU. The last arcs 1 to 6
// directly under 1.3.6.1.6.3.1.1.5 are the generic traps, numbered one lower: .5.3 gives generic
// 2. Others become generic 6 with the last arc as the specific trap. The enterprise is the rest of
// the name, without a 0 in front of the last arc: both 8072.2.3.0.7 and 8072.2.3.7 give 8072.2.3.
TEST_F(Mh, TrapV2ToSnmpV1Targets) {
    struct Case {
        const char *trap_oid;
        int rc;
        int32_t generic, specific;
        const char *enterprise;
    } cases[] = {
        {"1.3.6.1.6.3.1.1.5.1", 0, 0, 0, "1.3.6.1.6.3.1.1.5"},
        {"1.3.6.1.6.3.1.1.5.3", 0, 2, 0, "1.3.6.1.6.3.1.1.5"},
        {"1.3.6.1.6.3.1.1.5.6", 0, 5, 0, "1.3.6.1.6.3.1.1.5"},
        {"1.3.6.1.6.3.1.1.5.12", 0, 6, 12, "1.3.6.1.6.3.1.1.5"},     // not a generic trap
        {"1.3.6.1.6.3.1.1.50.1", 0, 6, 1, "1.3.6.1.6.3.1.1.50"},     // no dot boundary
        {"1.3.6.1.6.3.1.1.5", 0, 6, 5, "1.3.6.1.6.3.1.1"},
        {"1.3.6.1.6.3.1.1.5.1.2", 0, 6, 2, "1.3.6.1.6.3.1.1.5.1"},
        {"1.3.6.1.4.1.8072.2.3.0.7", 0, 6, 7, "1.3.6.1.4.1.8072.2.3"},
        {"1.3.6.1.4.1.8072.2.3.7", 0, 6, 7, "1.3.6.1.4.1.8072.2.3"},
    };
    snmp_net_addr dest = peer(16301);
    for (const auto &c : cases) {
        snmphooks::clear();
        // Version 0 with three bindings: sysUpTime, the trap's name, and one ordinary object. The
        // first two have to stand in this order, as in any SNMPv2 trap.
        snmp_request *r = snmp_create_snmp_request(0, 3);
        r->varBinds[0].name = snmp_create_oid_container("1.3.6.1.2.1.1.3.0");
        uint32_t ticks = 99;
        r->varBinds[0].value = snmp_create_value_container(&ticks, 4, SNMP_SMI_TIMETICKS, 0);
        r->varBinds[1].name = snmp_create_oid_container("1.3.6.1.6.3.1.1.4.1.0");
        r->varBinds[1].value = snmp_create_value_container(c.trap_oid, strlen(c.trap_oid), SNMP_SMI_OBJECT_IDENTIFIER, 0);
        r->varBinds[2].name = snmp_create_oid_container("1.3.6.1.2.1.1.5.0");
        r->varBinds[2].value = snmp_create_value_container("n", 1, SNMP_SMI_OCTET_STRING, 0);
        r->pdu_type = SNMP_PDU_TRAPV2;
        r->address = (snmp_net_addr *)malloc(sizeof dest);
        *r->address = dest;
        // The conversion happens inside this call, since the request holds a TrapV2 while its
        // version says SNMPv1.
        EXPECT_EQ(snmp_generate_packet(r), c.rc) << c.trap_oid;
        auto s = snmphooks::sent();
        ASSERT_EQ(s.size(), 1u) << c.trap_oid;
        Decoded d;
        ASSERT_EQ(d.decode(s[0].bytes), 0);
        EXPECT_EQ(d.msg.pdu_type, SNMP_PDU_TRAP);
        EXPECT_EQ(d.trap->generic_trap, c.generic) << c.trap_oid;
        EXPECT_EQ(d.trap->specific_trap, c.specific) << c.trap_oid;
        EXPECT_EQ(oid_text(d.trap->enterprise), c.enterprise) << c.trap_oid;
        EXPECT_EQ(d.trap->time_stamp, 99u);
        // Of three bindings one is left: the time moved to the time stamp and the trap's name to
        // the generic, specific and enterprise fields.
        EXPECT_EQ(d.trap->varBind_count, 1u);
        EXPECT_EQ(std::string(reinterpret_cast<char *>(d.community)), "vorpal");  // no community: the default
        // One binding only: refused for SNMPv1, sent unchanged to SNMPv2c.
        r->varBind_count = 1;
        EXPECT_EQ(snmp_generate_packet(r), SNMP_RC_NOK);
        r->version = 1;
        EXPECT_EQ(snmp_generate_packet(r), 0);
        // Only the count was lowered; the other two bindings still exist, so it is restored before
        // the request is freed.
        r->varBind_count = 3;
        snmp_free_snmp_request(r);
    }
}

// The order of steps matters. A target is added before the tree exists, so the first valid trap
// fails while its bindings are built. After snmp_init_mibtree, generic trap 4
// (authenticationFailure) depends on the switch: with 2 the call returns 0 but sends nothing, with
// 1 one datagram leaves. Its trap name ends in 5, one more than the generic number.
TEST_F(Mh, TrapsNeedTheNameTreeAndTheSwitch) {
    // The name tree is the process's: absent only until its first initialisation.
    IN_FRESH_PROCESS({
        snmp_trap t{};
        t.generic_trap = 3;
        t.specific_trap = 1;
        EXPECT_EQ(snmp_generate_trap(&t), SNMP_RC_INVALID_TRAP_TYPE);
        EXPECT_EQ(snmp_generate_trap(nullptr), SNMP_RC_NULL_PTR);
        snmp_net_addr dest = peer(16302);
        ASSERT_EQ(snmp_notify_add_target(&dest, 1, "traps", nullptr, 0), 0);
        t.generic_trap = 0;
        t.specific_trap = 0;
        EXPECT_EQ(snmp_generate_trap(&t), SNMP_RC_OUT_OF_MEMORY);  // no name tree: no sysUpTime binding
        snmp_init_mibtree();
        t.generic_trap = 4;
        snmpgroup[SNMP_STAT_ENABLE_AUTHEN_TRAPS] = 2;
        EXPECT_EQ(snmp_generate_trap(&t), 0);
        EXPECT_TRUE(snmphooks::sent().empty());
        snmpgroup[SNMP_STAT_ENABLE_AUTHEN_TRAPS] = 1;
        EXPECT_EQ(snmp_generate_trap(&t), 0);
        auto s = snmphooks::sent();
        ASSERT_EQ(s.size(), 1u);
        Decoded d;
        ASSERT_EQ(d.decode(s[0].bytes), 0);
        EXPECT_EQ(d.msg.pdu_type, SNMP_PDU_TRAPV2);
        ASSERT_GE(d.request->varBind_count, 2u);
        EXPECT_EQ(value_text(d.request->varBinds[1].value), "1.3.6.1.6.3.1.1.5.5");
        EXPECT_EQ(std::string(reinterpret_cast<char *>(d.community)), "traps");
    });
}

// The generator completes SNMPv3 headers from the remote engine table while another thread
// grows the table under the codec lock, as the manager does.
TEST_F(Mh, GeneratorHoldsTheCodecLock) {
    // The destination's engine is entered before the thread starts, so the generator can find it
    // from its first packet on.
    snmp_net_addr dest = peer(16303);
    snmp_remote_engine e{};
    e.addr = &dest;
    e.engine_ID_len = 4;
    memcpy(e.engine_ID, "\x80\x00\x00\x01", 4);
    ASSERT_EQ(snmp_add_remote_engine(&e), 0);
    std::atomic<bool> stop{false};
    std::thread manager([&] {
        // Adds up to 400 engines while packets are generated, and ends early once the main thread
        // has finished its part.
        for (uint32_t i = 0; i < 400 && !stop; i++) {
            // The lock covers the whole addition, so a reader that takes the same lock cannot see
            // the table half changed.
            SVC1_GetLock(snmpParsingLockGet());
            snmp_remote_engine n{};
            // Each round uses its own port, from 20000 to 20399, so no entry shares the address of
            // dest.
            snmp_net_addr other = peer(static_cast<uint16_t>(20000 + i));
            n.addr = &other;
            n.engine_ID_len = 4;
            memcpy(n.engine_ID, &i, 4);
            n.engine_ID[0] = 0x81;
            snmp_add_remote_engine(&n);
            SVC1_ReleaseLock(snmpParsingLockGet());
        }
    });
    snmp_request *r = snmp_create_snmp_request(3, 1);
    r->varBinds[0].name = snmp_create_oid_container("1.3.6.1.2.1.1.3.0");
    r->varBinds[0].value = snmp_create_value_container(nullptr, 0, SNMP_SMI_NULL, 0);
    r->pdu_type = SNMP_PDU_GET;
    r->securityModel = 3;
    r->securityLevel = 1;
    snmp_fill_adminString_u(&r->securityName, (const uint8_t *)"plain", 5);
    r->address = (snmp_net_addr *)malloc(sizeof dest);
    *r->address = dest;
    // Repeated often enough to overlap with the additions; each packet has to succeed while the
    // table changes.
    for (int i = 0; i < 200; i++) EXPECT_EQ(snmp_generate_packet(r), 0);
    // The flag is set before join so that the thread can leave its loop early. After the join no
    // other thread touches the table.
    stop = true;
    manager.join();
    snmp_free_snmp_request(r);
    Decoded d;
    ASSERT_EQ(d.decode(snmphooks::sent().back().bytes), 0);
    // The last packet still carries the four-byte ID entered for dest; a failed lookup would leave
    // it empty, as in discovery.
    EXPECT_EQ(d.msg.authEngineID_len, 4u);
}

// The resets: types 1 and 2 clear every statistic, type 3 the snmp group only (the switch of
// the authentication traps stays), others are refused and clear nothing.
TEST_F(Mh, ResetsAndCleanUpPoint) {
    // group tells whether the snmp group is cleared, others whether the USM, MPD and application
    // counters are.
    struct Case {
        uint32_t type;
        int rc;
        bool group, others;
    } cases[] = {{1, 0, true, true}, {2, 0, true, true}, {3, 0, true, false}, {0, SNMP_RC_INVALID_RESET_TYPE, false, false},
                 {4, SNMP_RC_INVALID_RESET_TYPE, false, false}};
    for (const auto &c : cases) {
        // Refilled for each row, because a reset in an earlier row has cleared some of them. The
        // different numbers tell the arrays apart.
        snmpgroup[SNMP_STAT_IN_PKTS] = 5;
        snmpgroup[SNMP_STAT_ENABLE_AUTHEN_TRAPS] = 1;
        usmStats_a[3] = 6;
        mpdStats_a[2] = 7;
        applStats_a[5] = 8;
        EXPECT_EQ(snmp_reset_ovalis(c.type), c.rc) << c.type;
        EXPECT_EQ(snmpgroup[SNMP_STAT_IN_PKTS], c.group ? 0u : 5u) << c.type;
        // The switch shares the array with the counters, yet it has to survive every type of
        // reset, including 1 and 2.
        EXPECT_EQ(snmpgroup[SNMP_STAT_ENABLE_AUTHEN_TRAPS], 1u) << c.type;
        EXPECT_EQ(usmStats_a[3], c.others ? 0u : 6u) << c.type;
        EXPECT_EQ(mpdStats_a[2], c.others ? 0u : 7u) << c.type;
        EXPECT_EQ(applStats_a[5], c.others ? 0u : 8u) << c.type;
    }
    snmp_ipc_set_time_in_seconds(kHandlerNow + 50);
    // The result is a point in time, not a duration: the clock stands at +50 and the answer lies
    // 300 seconds later, at +350.
    EXPECT_EQ(snmp_base_cleanup(), static_cast<int>(kHandlerNow + 350));
}

// A request with more bindings than the work area holds is answered tooBig without bindings;
// a notification that large is dropped; when the answer cannot leave, snmpSilentDrops counts.
TEST_F(Mh, RequestsBeyondTheWorkArea) {
    // The name 1.3 is encoded in a single byte, which makes a binding 7 bytes long. 4097 of them
    // are 28679 bytes, so the message still fits one datagram while its number of bindings is too
    // large.
    const std::vector<Binding> many(4097, Binding{"1.3", SNMP_SMI_NULL, {}});
    struct Case {
        const char *name;
        std::vector<uint8_t> bytes;
        int rc;
        int version;  // of the tooBig answer; -1: nothing sent
    } cases[] = {
        {"SNMPv1 Get", v2c(SNMP_PDU_GET, many, 0), 0, 0},
        {"SNMPv2c GetNext", v2c(SNMP_PDU_GETNEXT, many), 0, 1},
        {"SNMPv2c Inform", v2c(SNMP_PDU_INFORM, many), 0, 1},
        {"SNMPv3 authPriv Set", v3(SNMP_PDU_SET, many, "shades", 3), 0, 3},
        {"SNMPv2c TrapV2", v2c(SNMP_PDU_TRAPV2, many), SNMP_RC_OUT_OF_VARBINDS, -1},
    };
    for (auto &c : cases) {
        snmphooks::clear();
        // When tooBig could be sent the result is 0, as for a normal answer; only the dropped trap
        // returns the error code.
        EXPECT_EQ(process(c.bytes), c.rc) << c.name;
        EXPECT_TRUE(snmphooks::records().empty()) << c.name;
        if (c.version < 0) {
            EXPECT_TRUE(snmphooks::sent().empty()) << c.name;
            continue;
        }
        auto d = last_sent();
        ASSERT_TRUE(d) << c.name;
        // The answer uses the version of the request, which for the last answered row means
        // SNMPv3.
        EXPECT_EQ(d->msg.version, c.version) << c.name;
        EXPECT_EQ(d->msg.pdu_type, SNMP_PDU_RESPONSE) << c.name;
        EXPECT_EQ(d->request->request_id, 4242) << c.name;
        EXPECT_EQ(d->request->error_status, SNMP_ERR_TOOBIG) << c.name;
        EXPECT_EQ(d->request->error_index, 0) << c.name;
        EXPECT_EQ(d->request->varBind_count, 0u) << c.name;
    }
    // The dropped trap does not count here: nobody expected an answer to it.
    EXPECT_EQ(snmpgroup[SNMP_STAT_SILENT_DROPS], 0u);
    // An IPv6-only socket for IPv4 destinations: the send fails.
    int fd = socket(AF_INET6, SOCK_DGRAM, 0);
    ASSERT_GE(fd, 0);
    int one = 1;
    ASSERT_EQ(setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one), 0);
    // Replies now go through this socket, so the tooBig answer cannot be delivered.
    snmphooks::set_sockets(fd, -1);
    EXPECT_EQ(process(v2c(SNMP_PDU_GET, many)), SNMP_RC_OUT_OF_VARBINDS);
    // The hooks let go of the descriptor before it is closed, so that no later send uses its
    // number.
    snmphooks::set_sockets(-1, -1);
    close(fd);
    EXPECT_EQ(snmpgroup[SNMP_STAT_SILENT_DROPS], 1u);
}

// Undecodable datagrams through the handler: counted in snmpInASNParseErrs, unanswered, no hook
// called; every prefix of a request likewise; the next request is answered as before.
TEST_F(Mh, UndecodableDatagramsAreCountedAndDropped) {
    // The sub-identifier 90 80 80 80 00 carries 16 in its first seven bits, followed by 28 zero
    // bits: 16 * 2^28 = 2^32, one more than 32 bits can hold. The lengths around it are right, so
    // nothing else is wrong with the message.
    std::vector<uint8_t> sub = hex("30 1c 02 01 01 04 00 a0 15 02 01 01 02 01 00 02 01 00 30 0a 30 08 06 06 2b 90 80 80 80 00");
    struct Case {
        const char *name;
        std::vector<uint8_t> bytes;
    } cases[] = {
        {"not a SEQUENCE", hex("31 03 02 01 01")},
        {"indefinite length", hex("30 80 02 01 01 04 00 a0 00 00 00")},
        {"five length bytes", hex("30 84 00 00 00 05 02 01 01 04 00")},
        {"length byte 0xff", hex("30 ff 02 01 01 04 00")},
        {"high tag number", hex("30 0a 02 01 01 04 01 61 bf 81 00 00")},
        {"element longer than its SEQUENCE", hex("30 05 02 01 01 04 05 61 62")},
        {"6-byte INTEGER version", hex("30 0a 02 06 01 00 00 00 00 00 04 00")},
        {"sub-identifier of 2^32", sub},
        {"unknown PDU", hex("30 08 02 01 01 04 00 a9 01 00")},
        {"one byte", hex("30")},
    };
    uint32_t counted = 0;
    for (auto &c : cases) {
        snmphooks::clear();
        uint32_t before = snmpgroup[SNMP_STAT_IN_ASN_PARSE_ERRS];
        EXPECT_EQ(process(c.bytes), SNMP_RC_DECODE_ERROR) << c.name;
        EXPECT_EQ(snmpgroup[SNMP_STAT_IN_ASN_PARSE_ERRS], before + 1) << c.name;
        EXPECT_TRUE(snmphooks::sent().empty()) << c.name;
        EXPECT_TRUE(snmphooks::records().empty()) << c.name;
        counted++;
    }
    for (int version : {0, 1}) {
        std::vector<uint8_t> whole = v2c(SNMP_PDU_GET, {kBoots}, version);
        // Starts at one byte and stops one short of the whole message, so each prefix is truly cut
        // off. The result only has to differ from 0, since the cut can fall at different stages.
        for (size_t n = 1; n < whole.size(); n++) {
            snmphooks::clear();
            std::vector<uint8_t> prefix(whole.begin(), whole.begin() + static_cast<long>(n));
            EXPECT_NE(process(prefix), 0) << n;
            EXPECT_TRUE(snmphooks::sent().empty()) << n;
            EXPECT_TRUE(snmphooks::records().empty()) << n;
        }
        snmphooks::clear();
        EXPECT_EQ(process(whole), 0);
        EXPECT_EQ(snmphooks::sent().size(), 1u);
    }
    // At least the ten rows of the table were counted. The prefixes may add more, so no exact
    // number is demanded.
    EXPECT_GE(snmpgroup[SNMP_STAT_IN_ASN_PARSE_ERRS], counted);
    // None of the broken datagrams may be taken for an SNMPv3 message with a wrong digest.
    EXPECT_EQ(usmStats_a[5], 0u);
    snmphooks::clear();
    EXPECT_EQ(process(v3(SNMP_PDU_GET, {kBoots}, "shades", 3)), 0);
    auto d = last_sent();
    ASSERT_TRUE(d);
    EXPECT_EQ(value_text(d->request->varBinds[0].value), "5");
}

// An authPriv message with a valid digest whose decrypted scoped PDU claims 16 MB: refused as a
// decryption error, counted, reported (request-id and context unknown), nothing handed on.
TEST_F(Mh, ForgedPlaintextLengthIsReported) {
    // A user with both authentication and privacy whose passwords the test knows, as the altered
    // message has to be signed again. Without the group entry below the genuine message would be
    // refused by access control.
    add_user("md5des", SNMP_AUTH_HMAC_MD5, SNMP_PRIV_DES, "authpass1", "privpass1");
    snmp_vacm_group_config g = {3, str("md5des"), str("grp"), 3, 1};
    ASSERT_EQ(snmp_vacm_add_group_entry(&g), 0);
    std::vector<uint8_t> bytes = v3(SNMP_PDU_GET, {kBoots}, "md5des", 3);
    Decoded probe;
    // The decoded form goes to the helper together with the raw bytes, so it can work from the
    // fields of this very message.
    ASSERT_EQ(probe.decode(bytes), 0);
    std::vector<uint8_t> forged = forge_plaintext_length(bytes, probe, kEngine, "authpass1", "privpass1");
    ASSERT_FALSE(forged.empty());

    snmphooks::clear();
    // Not SNMP_RC_USM_WRONG_DIGEST: the message has to pass authentication first, or the length
    // inside the encrypted part would not be reached.
    EXPECT_EQ(process(forged), SNMP_RC_USM_DECRYPTION_ERROR);
    EXPECT_EQ(usmStats_a[6], 1u);
    EXPECT_TRUE(snmphooks::records().empty());
    auto d = last_sent();
    ASSERT_TRUE(d);
    EXPECT_EQ(d->msg.pdu_type, SNMP_PDU_REPORT);
    // The msgID stands in the unencrypted header and can be repeated; the request-id lies in the
    // part that could not be read, so it is reported as 0.
    EXPECT_EQ(d->msg.msgID, 77);
    EXPECT_EQ(d->request->request_id, 0);
    EXPECT_EQ(d->msg.contextName_len, 0u);
    EXPECT_EQ(oid_text(d->request->varBinds[0].name), "1.3.6.1.6.3.15.1.1.6.0");
    // The genuine message is answered.
    snmphooks::clear();
    EXPECT_EQ(process(bytes), 0);
    auto a = last_sent();
    ASSERT_TRUE(a);
    EXPECT_EQ(a->msg.pdu_type, SNMP_PDU_RESPONSE);
    EXPECT_EQ(value_text(a->request->varBinds[0].value), "5");
}

// A responder that runs for long keeps only the newest 1,024 datagrams it sent and records it
// made, oldest first.
TEST(SnmpHooks, KeepTheNewestDatagramsAndRecords) {
    snmphooks::clear();
    // No socket is set, yet the sends below return 0 and are recorded.
    snmphooks::set_sockets(-1, -1);
    snmp_net_addr to{};
    to.domain = SNMP_DOMAIN_UDP;
    to.address.family = 1;
    snmp_request *q = snmp_create_snmp_request(1, 0);
    ASSERT_NE(q, nullptr);
    const uint32_t made = 3000;
    for (uint32_t i = 0; i < made; i++) {
        // The datagram is just the four bytes of the counter, not an SNMP message, so its content
        // tells which send it came from.
        ASSERT_EQ(send_snmp_message(&to, reinterpret_cast<const uint8_t *>(&i), sizeof i), 0);
        q->request_id = static_cast<int32_t>(i);
        // The report hook makes one record for each call; the request-id marks it with the same
        // number as the datagram.
        handle_snmp_report(q);
    }
    snmp_free_snmp_request(q);
    // Both lists are copied and the hooks cleared before the first assertion, so a failure here
    // leaves nothing behind for other tests.
    const auto sent = snmphooks::sent();
    const auto records = snmphooks::records();
    snmphooks::clear();
    ASSERT_EQ(sent.size(), 1024u);
    ASSERT_EQ(records.size(), 1024u);
    EXPECT_EQ(snmphooks::kKept, 1024u);
    // The two ends are enough to show which entries were kept and in what order: 3000 - 1024 + 0 =
    // 1976 is the oldest, 1976 + 1023 = 2999 the newest.
    for (uint32_t k : {0u, 1023u}) {
        uint32_t value = 0;
        ASSERT_EQ(sent[k].bytes.size(), sizeof value);
        memcpy(&value, sent[k].bytes.data(), sizeof value);
        EXPECT_EQ(value, made - 1024 + k);
        EXPECT_EQ(records[k].request_id, static_cast<int32_t>(made - 1024 + k));
    }
}

} // namespace snmptest
