// SNMPv3 with the user-based security model: each level, the check's verdicts, the remote
// engine table and the faults this engine mends.
#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <sstream>
#include <thread>

#include "snmp_msg_helper.h"
#include "snmp_print.h"
#include "ywn.h"

namespace snmptest {

namespace {

const std::vector<uint8_t> kUsmLocal = hex("80 00 1f 88 80 01 02 03 04");
const std::vector<uint8_t> kUsmRemote = hex("80 00 1f 88 80 aa bb cc dd");
constexpr uint32_t kUsmNow = 1700000000u;

class SnmpUsm : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(set_local_engine(kUsmLocal, kUsmNow), 0);
        add_user("md5des", SNMP_AUTH_HMAC_MD5, SNMP_PRIV_DES, "authpass1", "privpass1");
        add_user("shades", SNMP_AUTH_HMAC_SHA, SNMP_PRIV_DES, "authpass2", "privpass2");
        add_user("md5only", SNMP_AUTH_HMAC_MD5, SNMP_PRIV_NONE, "authpass3", nullptr);
        add_user("noauth", SNMP_AUTH_NONE, SNMP_PRIV_NONE, nullptr, nullptr);
        snmp_vacm_destroy_context_table();
        snmp_adminString empty{0, nullptr};
        snmp_vacm_add_context_entry(&empty);
    }
    void TearDown() override {
        snmp_clear_engine_table();
        snmp_usm_destroy_user_table();
        snmp_vacm_destroy_context_table();
        snmp_ipc_set_time_in_seconds(0);
    }
    // A GetRequest to the local engine (or a TrapV2 from the remote one).
    std::vector<uint8_t> make(const std::string &user, int level, int32_t boots = 5, int32_t time = 1000,
                              const std::vector<uint8_t> &engine = kUsmLocal, uint8_t pdu = SNMP_PDU_GET) {
        Outgoing out(3, pdu, {{"1.3.6.1.2.1.1.5.0", 0x04, text("v3 value")}});
        out.set_v3(engine, user, level, boots, time);
        // A notification or an answer asks for no report, as senders mark it.
        if (pdu == SNMP_PDU_TRAPV2 || pdu == SNMP_PDU_RESPONSE || pdu == SNMP_PDU_REPORT)
            out.msg.msgFlags &= static_cast<uint8_t>(~SNMP_MSG_FLAG_REPORTABLE);
        EXPECT_EQ(out.encode(), 0) << user;
        return out.bytes;
    }
    int decode_and_verdict(Decoded &in, const std::vector<uint8_t> &bytes) {
        int rc = in.decode(bytes);
        int verdict = snmp_auth_msg_v3(in.msg.origin, &in.msg);
        return rc ? rc : verdict;
    }
};

}  // namespace

TEST_F(SnmpUsm, EachLevelRoundTrips) {
    struct Case {
        const char *user;
        int level;
    } cases[] = {{"noauth", 1}, {"md5only", 2}, {"md5des", 2}, {"shades", 2}, {"md5des", 3}, {"shades", 3}};
    for (const auto &c : cases) {
        auto bytes = make(c.user, c.level);
        Decoded in;
        ASSERT_EQ(decode_and_verdict(in, bytes), 0) << c.user << " " << c.level;
        EXPECT_EQ(in.msg.securityLevel, c.level);
        EXPECT_EQ(std::string(reinterpret_cast<char *>(in.msg.userName), in.msg.userName_len), c.user);
        ASSERT_EQ(in.request->varBind_count, 1u);
        EXPECT_EQ(std::string(reinterpret_cast<char *>(SNMP_OCTETS(in.request->varBinds[0].value)),
                              in.request->varBinds[0].value->size_in_use),
                  "v3 value");
        if (c.level == 3) {
            // The scoped PDU does not travel in the clear.
            std::string wire(bytes.begin(), bytes.end());
            EXPECT_EQ(wire.find("v3 value"), std::string::npos);
        }
    }
}

// The answer to a request is secured with the keys the request came in with, also when the
// request changed the user's keys or removed the user before the answer is made; a message
// that answers nothing still takes the user's keys as they stand.
TEST_F(SnmpUsm, TheAnswerTakesTheKeysOfItsRequest) {
    struct Case {
        const char *user;
        int auth, priv, level;
        const char *auth_pass, *priv_pass;
        bool removed;  // the user gone, else its keys changed
    } cases[] = {{"md5des", SNMP_AUTH_HMAC_MD5, SNMP_PRIV_DES, 3, "authpass1", "privpass1", false},
                 {"shades", SNMP_AUTH_HMAC_SHA, SNMP_PRIV_DES, 3, "authpass2", "privpass2", true},
                 {"md5only", SNMP_AUTH_HMAC_MD5, SNMP_PRIV_NONE, 2, "authpass3", nullptr, false},
                 {"shades", SNMP_AUTH_HMAC_SHA, SNMP_PRIV_DES, 2, "authpass2", "privpass2", true}};
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.user) + " level " + std::to_string(c.level) + (c.removed ? " removed" : " changed"));
        const char *new_priv = c.priv_pass ? "otherpriv9" : nullptr;
        Decoded in;
        ASSERT_EQ(decode_and_verdict(in, make(c.user, c.level)), 0);
        snmp_usm_destroy_user_table();
        if (!c.removed) add_user(c.user, c.auth, c.priv, "otherauth9", new_priv);
        // The decoded request turned into its answer, encoded after the change.
        in.msg.pdu_type = SNMP_PDU_RESPONSE;
        in.request->pdu_type = SNMP_PDU_RESPONSE;
        std::vector<uint8_t> buffer(70000);
        snmp_msg_buffer b{};
        b.buffer = buffer.data();
        b.buffer_size = static_cast<uint32_t>(buffer.size());
        ASSERT_EQ(snmp_encode_message(&b, &in.msg), 0);
        const std::vector<uint8_t> answer(b.data, b.data + b.data_len);
        // A GetRequest of the same user is no answer: the keys of the store (none when removed).
        in.msg.pdu_type = SNMP_PDU_GET;
        in.request->pdu_type = SNMP_PDU_GET;
        b.data = nullptr;
        b.data_len = 0;
        const int other = snmp_encode_message(&b, &in.msg);
        const std::vector<uint8_t> request(b.data, b.data + b.data_len);
        if (c.removed) EXPECT_EQ(other, SNMP_RC_USER_UNUSABLE);
        else EXPECT_EQ(other, 0);

        // The answer reads under the old keys; the request under the new ones only.
        snmp_usm_destroy_user_table();
        add_user(c.user, c.auth, c.priv, c.auth_pass, c.priv_pass);
        Decoded back;
        ASSERT_EQ(decode_and_verdict(back, answer), 0);
        EXPECT_EQ(back.msg.pdu_type, SNMP_PDU_RESPONSE);
        ASSERT_EQ(back.request->varBind_count, 1u);
        EXPECT_EQ(std::string(reinterpret_cast<char *>(SNMP_OCTETS(back.request->varBinds[0].value)),
                              back.request->varBinds[0].value->size_in_use),
                  "v3 value");
        if (!c.removed) {
            Decoded refused;
            EXPECT_EQ(decode_and_verdict(refused, request), SNMP_RC_USM_WRONG_DIGEST);
        }
        snmp_usm_destroy_user_table();
        SetUp();
    }
}

TEST_F(SnmpUsm, VerdictsOfTheCheck) {
    Decoded in;
    EXPECT_EQ(decode_and_verdict(in, make("nobody", 1)), SNMP_RC_USM_UNKNOWN_USERNAME);
    // Levels the user cannot have: the encoder refuses them, so the flags are set by hand.
    auto authnopriv = make("noauth", 1);
    // msgFlags is the only 1-byte OCTET STRING 04 01 xx right after msgMaxSize.
    for (size_t i = 0; i + 2 < authnopriv.size(); i++)
        if (authnopriv[i] == 0x04 && authnopriv[i + 1] == 0x01 && authnopriv[i + 2] == 0x04) {
            authnopriv[i + 2] = 0x05;
            break;
        }
    EXPECT_EQ(decode_and_verdict(in, authnopriv), SNMP_RC_USM_UNSUPPORTED_SECLEVEL);
    // Boots one below, time 151 off either way; 150 off passes.
    EXPECT_EQ(decode_and_verdict(in, make("md5des", 2, 4)), SNMP_RC_USM_NOT_IN_WINDOW);
    EXPECT_EQ(decode_and_verdict(in, make("md5des", 2, 5, 1000 + 151)), SNMP_RC_USM_NOT_IN_WINDOW);
    EXPECT_EQ(decode_and_verdict(in, make("md5des", 2, 5, 1000 - 151)), SNMP_RC_USM_NOT_IN_WINDOW);
    EXPECT_EQ(decode_and_verdict(in, make("md5des", 2, 5, 1000 + 150)), 0);
    EXPECT_EQ(decode_and_verdict(in, make("md5des", 2, 5, 1000 - 150)), 0);
    // A GetRequest whose context engine ID is another engine's.
    Outgoing other(3, SNMP_PDU_GET, {});
    other.set_v3(kUsmLocal, "md5des", 2, 5, 1000);
    other.ctx_engine = kUsmRemote;
    other.msg.contextEngineID = other.ctx_engine.data();
    ASSERT_EQ(other.encode(), 0);
    EXPECT_EQ(decode_and_verdict(in, other.bytes), SNMP_RC_MPD_UNKNOWN_PDU_HANDLER);
    // The verdict is consumed.
    EXPECT_EQ(snmp_auth_msg_v3(nullptr, &in.msg), SNMP_RC_NOT_AUTHENTICATED);
}

TEST_F(SnmpUsm, WrongDigestOfAuthPrivDecryptsNothing) {
    auto bytes = make("md5des", 3);
    Decoded probe;
    ASSERT_EQ(probe.decode(bytes), 0);
    // Flip one digest byte.
    std::vector<uint8_t> forged = bytes;
    std::string wire(bytes.begin(), bytes.end());
    std::string mac(reinterpret_cast<char *>(probe.msg.auth_parms), 12);
    size_t at = wire.find(mac);
    ASSERT_NE(at, std::string::npos);
    forged[at] ^= 0x01;
    Decoded in;
    EXPECT_EQ(in.decode(forged), SNMP_RC_USM_WRONG_DIGEST);
    EXPECT_EQ(in.data, forged) << "the cipher text was decrypted in place";
    EXPECT_EQ(in.request->varBind_count, 0u);
}

TEST_F(SnmpUsm, ForgedPlaintextLengthIsRefused) {
    // A message with a valid digest whose decrypted scoped PDU claims 16 MB.
    auto bytes = make("md5des", 3);
    Decoded probe;
    ASSERT_EQ(probe.decode(bytes), 0);
    std::vector<uint8_t> forged = forge_plaintext_length(bytes, probe, kUsmLocal, "authpass1", "privpass1");
    ASSERT_FALSE(forged.empty());
    Decoded in;
    EXPECT_EQ(in.decode(forged), SNMP_RC_USM_DECRYPTION_ERROR);
    EXPECT_EQ(in.decode(bytes), 0);
}

TEST_F(SnmpUsm, FreshEngineIdsStayBounded) {
    Decoded in;
    for (uint32_t i = 0; i < 1000; i++) {
        std::vector<uint8_t> id = hex("80 00 1f 88 80 00 00 00 00");
        id[5] = static_cast<uint8_t>(i >> 16);
        id[6] = static_cast<uint8_t>(i >> 8);
        id[7] = static_cast<uint8_t>(i);
        id[8] = 1;
        EXPECT_EQ(in.decode(make("md5only", 2, 1, 1, id, SNMP_PDU_TRAPV2)), 0);
        // Wrong user: the entry is made all the same.
        in.decode(make("nobody", 1, 1, 1, id, SNMP_PDU_TRAPV2));
    }
    uint32_t unconfirmed = 0;
    uint32_t total = snmp_engine_table_count(&unconfirmed);
    EXPECT_EQ(unconfirmed, 0u) << "authenticated engines are confirmed";
    snmp_clear_engine_table();
    for (uint32_t i = 0; i < 1000; i++) {
        std::vector<uint8_t> id = kUsmRemote;
        id[6] = static_cast<uint8_t>(i >> 8);
        id[7] = static_cast<uint8_t>(i);
        in.decode(make("nobody", 1, 1, 1, id, SNMP_PDU_TRAPV2));
    }
    total = snmp_engine_table_count(&unconfirmed);
    EXPECT_LE(total, SNMP_MAX_UNCONFIRMED_ENGINES);
    EXPECT_EQ(total, unconfirmed);
    // With discovery off an unknown engine is refused.
    engine_discovery = 0;
    EXPECT_EQ(in.decode(make("md5only", 2, 1, 1, hex("80 00 00 00 01 09"), SNMP_PDU_TRAPV2)),
              0);  // the verdict is not the decoder's result
    EXPECT_EQ(snmp_auth_msg_v3(nullptr, &in.msg), SNMP_RC_USM_UNKNOWN_ENGINEID);
    engine_discovery = 1;
}

// The receiver of an inform is its authoritative engine: at every level an inform (asking for
// a report) that names another engine is refused as an unknown engine, and teaches the engine
// table nothing; one for the local engine passes, as a trap from the remote engine does.
TEST_F(SnmpUsm, AnInformForAnotherEngineIsAnUnknownEngine) {
    struct Case {
        const char *user;
        int level;
    } cases[] = {{"noauth", 1}, {"md5only", 2}, {"md5des", 3}, {"shades", 3}};
    for (const Case &c : cases) {
        Decoded in;
        EXPECT_EQ(decode_and_verdict(in, make(c.user, c.level, 5, 1000, kUsmRemote, SNMP_PDU_INFORM)),
                  SNMP_RC_USM_UNKNOWN_ENGINEID)
            << c.user;
        EXPECT_EQ(snmp_find_engine_entry(kUsmRemote.data(), static_cast<uint32_t>(kUsmRemote.size())), nullptr)
            << c.user;
        EXPECT_EQ(decode_and_verdict(in, make(c.user, c.level, 5, 1000, kUsmLocal, SNMP_PDU_INFORM)), 0) << c.user;
        EXPECT_EQ(decode_and_verdict(in, make(c.user, c.level, 5, 1000, kUsmRemote, SNMP_PDU_TRAPV2)), 0) << c.user;
        snmp_clear_engine_table();
    }
}

TEST_F(SnmpUsm, ForgedHugeBootsLeaveTheRealEngineIn) {
    Decoded in;
    auto forge = [&](int32_t boots) {
        auto f = make("md5only", 2, boots, 10, kUsmRemote, SNMP_PDU_TRAPV2);
        f.back() ^= 0x01;  // a byte of the value: the digest no longer matches
        return f;
    };
    // Before the real engine was heard: the forged entry stays unconfirmed.
    EXPECT_EQ(in.decode(forge(2147483000)), 0);
    EXPECT_EQ(snmp_auth_msg_v3(nullptr, &in.msg), SNMP_RC_USM_WRONG_DIGEST);
    EXPECT_EQ(decode_and_verdict(in, make("md5only", 2, 3, 100, kUsmRemote, SNMP_PDU_TRAPV2)), 0);
    // After: the confirmed entry keeps its boots.
    EXPECT_EQ(in.decode(forge(2147483000)), 0);
    EXPECT_EQ(snmp_auth_msg_v3(nullptr, &in.msg), SNMP_RC_USM_WRONG_DIGEST);
    snmp_engine_entry *e = snmp_find_engine_entry(kUsmRemote.data(), static_cast<uint32_t>(kUsmRemote.size()));
    ASSERT_TRUE(e);
    EXPECT_EQ(e->boots, 3);
    EXPECT_EQ(decode_and_verdict(in, make("md5only", 2, 3, 110, kUsmRemote, SNMP_PDU_TRAPV2)), 0);
    // A remote engine running ahead passes; one lagging 151 s fails.
    snmp_ipc_set_time_in_seconds(kUsmNow + 10);
    EXPECT_EQ(decode_and_verdict(in, make("md5only", 2, 3, 1120, kUsmRemote, SNMP_PDU_TRAPV2)), 0);
    snmp_ipc_set_time_in_seconds(kUsmNow + 400);
    EXPECT_EQ(decode_and_verdict(in, make("md5only", 2, 3, 1120 + 390 - 151, kUsmRemote, SNMP_PDU_TRAPV2)),
              SNMP_RC_USM_NOT_IN_WINDOW);
}

TEST_F(SnmpUsm, DiscoveryProbe) {
    Outgoing probe(3, SNMP_PDU_GET, {{"1.3.6.1.2.1.1.1.0", 0x05, {}}});
    probe.set_v3({}, "unknownuser", 2, 0, 0);
    ASSERT_EQ(probe.encode(), 0);
    EXPECT_EQ(probe.msg.securityLevel, 1);
    EXPECT_EQ(probe.request->varBind_count, 0u);
    EXPECT_EQ(probe.msg.msgFlags & 3, 0);
    Outgoing unusable(3, SNMP_PDU_GET, {});
    unusable.set_v3(kUsmRemote, "unknownuser", 2, 0, 0);
    EXPECT_EQ(unusable.encode(), SNMP_RC_USER_UNUSABLE);
}

TEST_F(SnmpUsm, ThreadsGetTheirOwnVerdicts) {
    auto good = make("shades", 3);
    auto bad = good;
    bad[bad.size() - 3] ^= 0x20;
    std::atomic<int> failures{0};
    auto worker = [&](const std::vector<uint8_t> &bytes, int expected) {
        Decoded in(8);
        for (int i = 0; i < 200; i++) {
            in.decode(bytes);
            if (snmp_auth_msg_v3(nullptr, &in.msg) != expected) failures++;
            char *t = snmp_value_to_string_format(in.request->varBind_count ? in.request->varBinds[0].value : nullptr, 0);
            free(t);
            std::string tt = snmp_timeTicks_to_string(expected == 0 ? 100u : 200u);
            if (tt != (expected == 0 ? "100 - 1.00 seconds" : "200 - 2.00 seconds")) failures++;
        }
    };
    std::thread a(worker, std::cref(good), 0), b(worker, std::cref(bad), SNMP_RC_USM_WRONG_DIGEST);
    a.join();
    b.join();
    EXPECT_EQ(failures.load(), 0);
}

TEST_F(SnmpUsm, TraceHoldsNoSecrets) {
    std::string path = ::testing::TempDir() + "snmp_trace_" + std::to_string(getpid()) + ".log";
    std::string spec = "ALL > " + path;
    ASSERT_EQ(TRC1_Set(spec.c_str()), 0);
    add_user("traceuser", SNMP_AUTH_HMAC_SHA, SNMP_PRIV_DES, "TraceAuthSecret", "TracePrivSecret");
    Decoded in;
    decode_and_verdict(in, make("traceuser", 3));
    Outgoing v2(1, SNMP_PDU_GET, {{"1.3.6.1.2.1.1.1.0", 0x05, {}}});
    v2.set_community("TopSecretCommunity");
    ASSERT_EQ(v2.encode(), 0);
    in.decode(v2.bytes);
    snmp_log_message(&in.msg, bfr_to_hex_string(v2.bytes.data(), static_cast<uint32_t>(v2.bytes.size())),
                     "================ Begin Response Dump Info ===============",
                     "===================== End Dump Info =====================");
    TRC1_Restore();
    std::ifstream f(path);
    std::stringstream ss;
    ss << f.rdbuf();
    std::string trace = ss.str();
    EXPECT_NE(trace.find("Begin Response Dump Info"), std::string::npos);
    EXPECT_NE(trace.find("left out"), std::string::npos);
    for (const char *secret : {"TopSecretCommunity", "546f70536563726574", "TraceAuthSecret", "TracePrivSecret"})
        EXPECT_EQ(trace.find(secret), std::string::npos) << secret;
    unlink(path.c_str());
}

} // namespace snmptest
