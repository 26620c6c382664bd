// Builds messages with the engine's encoder for the codec's tests.
#pragma once

#include <string>
#include <vector>

#include "snmp_asn1.h"
#include "snmp_desan.h"
#include "snmp_test_helper.h"

namespace snmptest {

struct Binding {
    std::string oid;
    uint8_t type;
    std::vector<uint8_t> value;
};

inline std::vector<uint8_t> u32(uint32_t v) {
    std::vector<uint8_t> b(4);
    memcpy(b.data(), &v, 4);
    return b;
}
inline std::vector<uint8_t> text(const std::string &s) { return {s.begin(), s.end()}; }

// An outgoing message and the records it points at.
struct Outgoing {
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
            trap = static_cast<snmp_trap *>(calloc(1, snmp_trap_size(n)));
            trap->enterprise = snmp_create_oid_container("1.3.6.1.4.1.8072.3");
            trap->agent_addr.family = 1;
            trap->agent_addr.address[0] = 10;
            trap->agent_addr.address[3] = 7;
            trap->generic_trap = 6;
            trap->specific_trap = 17;
            trap->time_stamp = 1234;
            trap->varBind_count = n;
            for (uint32_t i = 0; i < n; i++) trap->varBinds[i] = request->varBinds[i];
            msg.trap = trap;
        }
        set_community("public");
    }
    ~Outgoing() {
        if (trap) {
            snmp_free_container(trap->enterprise);
            free(trap);
        }
        snmp_free_snmp_request(request);
    }
    void set_community(const std::string &c) {
        community = c;
        msg.community = reinterpret_cast<uint8_t *>(community.data());
        msg.community_len = static_cast<uint32_t>(community.size());
    }
    // SNMPv3 fields: authoritative engine, user and level.
    void set_v3(const std::vector<uint8_t> &engine, const std::string &name, int level, int32_t boots, int32_t time) {
        engine_id = engine;
        user = text(name);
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
        msg.msgFlags = static_cast<uint8_t>((level == 1 ? 0 : level == 2 ? 1 : 3) | 4);
        msg.msgID = 77;
        msg.msgMaxSize = 65507;
        msg.authEngineBoots = boots;
        msg.authEngineTime = time;
    }
    int encode() {
        snmp_msg_buffer b{};
        b.buffer = buffer.data();
        b.buffer_size = static_cast<uint32_t>(buffer.size());
        int rc = snmp_encode_message(&b, &msg);
        if (rc == 0) bytes.assign(b.data, b.data + b.data_len);
        return rc;
    }
};

}  // namespace snmptest
