// Builds messages with the engine's encoder for the codec's tests.
#pragma once

#include <string>
#include <vector>

#include "snmp_asn1.h"
#include "snmp_desan.h"
#include "snmp_test_helper.h"

namespace snmptest {

// The value holds the bytes as the value container takes them, not their BER encoding; integers go
// through u32 below.
struct Binding {
    std::string oid;
    uint8_t type;
    std::vector<uint8_t> value;
};

// Copies the integer in host byte order, so on a little-endian machine 1234 (0x04D2) becomes d2 04
// 00 00.
inline std::vector<uint8_t> u32(uint32_t v) {
    std::vector<uint8_t> b(4);
    memcpy(b.data(), &v, 4);
    return b;
}
inline std::vector<uint8_t> text(const std::string &s) { return {s.begin(), s.end()}; }

// An outgoing message and the records it points at.
struct Outgoing {
    // Holds pointers into the strings and vectors below. After one of them is replaced, its
    // pointer and length here must be set again before encoding.
    snmp_message msg{};
    snmp_request *request = nullptr;
    snmp_trap *trap = nullptr;
    std::string community;
    std::vector<uint8_t> engine_id, user, ctx_engine, ctx_name;
    std::vector<uint8_t> buffer = std::vector<uint8_t>(70000);
    std::vector<uint8_t> bytes;

    Outgoing(int version, uint8_t pdu, const std::vector<Binding> &bindings) {
        uint32_t n = static_cast<uint32_t>(bindings.size());
        request = snmp_create_snmp_request(version, n);
        for (uint32_t i = 0; i < n; i++) {
            request->varBinds[i].name = snmp_create_oid_container(bindings[i].oid.c_str());
            request->varBinds[i].value = snmp_create_value_container(
                bindings[i].value.data(), static_cast<uint32_t>(bindings[i].value.size()), bindings[i].type, 0);
        }
        request->pdu_type = pdu;
        request->request_id = 4242;
        msg.version = version;
        msg.pdu_type = pdu;
        msg.request = request;
        if (pdu == SNMP_PDU_TRAP) {
            // Zeroed memory means only the fields that matter are set; the agent address becomes
            // 10.0.0.7.
            trap = static_cast<snmp_trap *>(calloc(1, snmp_trap_size(n)));
            trap->enterprise = snmp_create_oid_container("1.3.6.1.4.1.8072.3");
            trap->agent_addr.family = 1;
            trap->agent_addr.address[0] = 10;
            trap->agent_addr.address[3] = 7;
            trap->generic_trap = 6;
            trap->specific_trap = 17;
            trap->time_stamp = 1234;
            trap->varBind_count = n;
            // Copies the binding records but not their containers, so trap and request share them
            // and the request stays the owner.
            for (uint32_t i = 0; i < n; i++) trap->varBinds[i] = request->varBinds[i];
            msg.trap = trap;
        }
        set_community("public");
    }
    // Frees only the enterprise and the trap block itself. The shared binding containers go with
    // the request; releasing them through the trap as well would free them twice.
    ~Outgoing() {
        if (trap) {
            snmp_free_container(trap->enterprise);
            free(trap);
        }
        snmp_free_snmp_request(request);
    }
    // The text is copied into the member first because msg keeps only a pointer; the length leaves
    // out the terminating zero.
    void set_community(const std::string &c) {
        community = c;
        msg.community = reinterpret_cast<uint8_t *>(community.data());
        msg.community_len = static_cast<uint32_t>(community.size());
    }
    // SNMPv3 fields: authoritative engine, user and level.
    void set_v3(const std::vector<uint8_t> &engine, const std::string &name, int level, int32_t boots, int32_t time) {
        engine_id = engine;
        user = text(name);
        // The context engine follows the authoritative one. A test that wants them to differ
        // changes ctx_engine after this call and sets the pointer again.
        ctx_engine = engine;
        msg.authEngineID = engine_id.data();
        msg.authEngineID_len = static_cast<uint32_t>(engine_id.size());
        msg.userName = user.data();
        msg.userName_len = static_cast<uint32_t>(user.size());
        msg.contextEngineID = ctx_engine.data();
        msg.contextEngineID_len = static_cast<uint32_t>(ctx_engine.size());
        msg.contextName = ctx_name.data();
        msg.contextName_len = 0;
        msg.securityLevel = level;
        msg.securityModel = 3;
        // Levels 1, 2 and 3 give the authentication and privacy bits 0, 1 and 3; the 4 asks for a
        // report, so the flags come to 4, 5 or 7.
        msg.msgFlags = static_cast<uint8_t>((level == 1 ? 0 : level == 2 ? 1 : 3) | 4);
        msg.msgID = 77;
        msg.msgMaxSize = 65507;
        msg.authEngineBoots = boots;
        msg.authEngineTime = time;
    }
    // The message is copied from where the encoder left b.data, which need not be the start of the
    // buffer. On failure bytes keeps its earlier content, so check the result first.
    int encode() {
        snmp_msg_buffer b{};
        b.buffer = buffer.data();
        b.buffer_size = static_cast<uint32_t>(buffer.size());
        int rc = snmp_encode_message(&b, &msg);
        if (rc == 0) bytes.assign(b.data, b.data + b.data_len);
        return rc;
    }
};

// The md5/DES message `bytes` (decoded as `probe`) with its encrypted scoped PDU claiming a
// length of 16 MB and a fresh, valid digest: the forgery a receiver must refuse after the
// digest check passes. Keys come from the two passwords localised to `engine`.
inline std::vector<uint8_t> forge_plaintext_length(const std::vector<uint8_t> &bytes, const Decoded &probe,
                                                   const std::vector<uint8_t> &engine, const char *auth_pass,
                                                   const char *priv_pass) {
    // The arrays have room for 20 bytes, but the MD5 keys used here fill 16.
    uint8_t ku[20], kul[20], auth[20];
    snmp_keys_password_to_key(2, reinterpret_cast<const uint8_t *>(priv_pass),
                              static_cast<uint32_t>(strlen(priv_pass)), ku, 20);
    snmp_keys_localize_key(2, ku, 16, engine.data(), static_cast<uint32_t>(engine.size()), kul, 20);
    // The encrypted scoped PDU is the message's last element.
    uint32_t rem = static_cast<uint32_t>(bytes.size());
    uint8_t tag;
    // Enters the outer sequence and reads the version, which leaves p at the header data.
    const uint8_t *p = asn_decode_header(bytes.data(), &rem, &tag);
    int32_t v;
    p = asn_decode_int(p, &rem, &tag, &v);
    uint32_t len = 0;
    // Steps over the header data and the security parameters. The content length is taken off rem
    // by hand, since the sub-header call leaves p at the content and not behind it.
    for (int skip = 0; skip < 2; skip++) {
        const uint8_t *c = asn_decode_sub_header(p, &rem, &len, &tag);
        rem -= len;
        p = c + len;
    }
    const uint8_t *enc = asn_decode_sub_header(p, &rem, &len, &tag);
    // An encrypted scoped PDU travels as an OCTET STRING; a plain one is a SEQUENCE and yields an
    // empty result, which the caller must check for.
    if (enc == nullptr || tag != 0x04) return {};
    size_t off = static_cast<size_t>(enc - bytes.data());
    std::vector<uint8_t> forged = bytes;
    uint8_t ivb[8];
    // The DES initial vector is the second half of the 16-byte localised key XORed with the salt
    // sent in the message: byte 0 is kul[8] ^ priv_parms[0].
    for (int i = 0; i < 8; i++) ivb[i] = kul[8 + i] ^ probe.msg.priv_parms[i];
    uint32_t iv[2] = {decode_snmp_mp_long(ivb), decode_snmp_mp_long(ivb + 4)};
    snmp_des_schedule ks;
    initktab(kul, &ks);
    encstring(0, &ks, iv, len, forged.data() + off);
    // Decrypted text that does not open with a SEQUENCE tag means the password or engine does not
    // fit the message.
    if (forged[off] != 0x30) return {};
    // 0x83 announces three length bytes, and ff ff ff claims 16777215. They overwrite bytes in
    // place, so the message keeps its size and the outer lengths stay true.
    forged[off + 1] = 0x83;
    forged[off + 2] = 0xff;
    forged[off + 3] = 0xff;
    forged[off + 4] = 0xff;
    encstring(1, &ks, iv, len, forged.data() + off);
    // A new digest over the forged message.
    std::string wire(forged.begin(), forged.end());
    // The digest is located by its 12-byte value, which still stands unchanged because only the
    // encrypted part was altered.
    size_t at = wire.find(std::string(reinterpret_cast<const char *>(probe.msg.auth_parms), 12));
    if (at == std::string::npos) return {};
    // The digest is computed with its own field zeroed, so this must come before the HMAC and
    // after the last change to the message.
    memset(forged.data() + at, 0, 12);
    snmp_keys_password_to_key(2, reinterpret_cast<const uint8_t *>(auth_pass),
                              static_cast<uint32_t>(strlen(auth_pass)), ku, 20);
    snmp_keys_localize_key(2, ku, 16, engine.data(), static_cast<uint32_t>(engine.size()), auth, 20);
    uint8_t k1[64], k2[64], mac[16];
    snmp_keys_create_64K1K2(2, auth, 16, k1, k2);
    calculate_hmac_md5_digest(mac, k1, k2, forged.data(), static_cast<uint32_t>(forged.size()));
    // HMAC-MD5 yields 16 bytes, of which the message carries the first 12.
    memcpy(forged.data() + at, mac, 12);
    return forged;
}

}  // namespace snmptest
