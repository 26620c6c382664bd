// The SNMP engine's decode and encode beside net-snmp's libsnmp (snmp_parse, snmp_build) for
// SNMPv1 and SNMPv2c, and for SNMPv3 authNoPriv SHA and authPriv MD5+DES messages.
#include <benchmark/benchmark.h>

#include <cstring>
#include <string>
#include <vector>

#include "snmp_authv3.h"
#include "snmp_ed.h"
#include "snmp_fwrkmib.h"
#include "snmp_usm.h"
#include "snmp_vacm.h"

namespace {

constexpr uint32_t kRoom = 64;
const uint8_t kEngine[] = {0x80, 0x00, 0x1f, 0x88, 0x80, 0x01, 0x02, 0x03, 0x04};

struct Message {
    snmp_message msg{};
    snmp_request *request;
    snmp_trap *trap;
    uint8_t community[256] = "public";
    snmp_net_addr origin{};
    std::vector<uint8_t> user = {'u', 's', 'e', 'r'};
    Message(int version, uint8_t pdu, uint32_t bindings) {
        request = snmp_create_snmp_request(version, kRoom);
        trap = static_cast<snmp_trap *>(calloc(1, snmp_trap_size(kRoom)));
        request->varBind_count = bindings;
        for (uint32_t i = 0; i < bindings; i++) {
            std::string oid = "1.3.6.1.2.1.2.2.1.10." + std::to_string(i + 1);
            request->varBinds[i].name = snmp_create_oid_container(oid.c_str());
            uint32_t v = 1000000u + i;
            request->varBinds[i].value = snmp_create_value_container(&v, 4, SNMP_SMI_COUNTER32, 0);
        }
        request->request_id = 1234;
        request->pdu_type = pdu;
        if (pdu == SNMP_PDU_TRAP) {
            trap->enterprise = snmp_create_oid_container("1.3.6.1.4.1.8072.3");
            trap->agent_addr.family = 1;
            trap->generic_trap = 6;
            trap->specific_trap = 1;
            trap->varBind_count = bindings;
            for (uint32_t i = 0; i < bindings; i++) trap->varBinds[i] = request->varBinds[i];
            for (uint32_t i = 0; i < bindings; i++) request->varBinds[i] = snmp_varBind{};
        }
        msg.version = version;
        msg.pdu_type = pdu;
        msg.request = request;
        msg.trap = trap;
        msg.community = community;
        msg.community_len = 6;
        msg.community_size = sizeof community;
        msg.request_size = static_cast<uint32_t>(snmp_request_size(kRoom));
        msg.trap_size = static_cast<uint32_t>(snmp_trap_size(kRoom));
        msg.origin = &origin;
    }
    void v3(int level) {
        msg.authEngineID = const_cast<uint8_t *>(kEngine);
        msg.authEngineID_len = sizeof kEngine;
        msg.contextEngineID = const_cast<uint8_t *>(kEngine);
        msg.contextEngineID_len = sizeof kEngine;
        msg.userName = user.data();
        msg.userName_len = 4;
        msg.contextName = user.data();
        msg.contextName_len = 0;
        msg.securityLevel = level;
        msg.securityModel = 3;
        msg.msgFlags = static_cast<uint8_t>(level == 3 ? 3 : 1);
        msg.msgID = 5;
        msg.msgMaxSize = 65507;
        msg.authEngineBoots = 1;
        msg.authEngineTime = 10;
    }
};

void set_up_engine(int auth) {
    snmp_ipc_set_time_in_seconds(1700000000u);
    snmp_engine_data d{};
    d.roles = 3;
    d.engine_ID_len = sizeof kEngine;
    memcpy(d.engine_ID, kEngine, sizeof kEngine);
    d.mms = 8192;
    d.boots = 1;
    snmp_local_set_engine_data(&d);
    engine_boot_time = 1700000000u - 10;
    snmp_usm_destroy_user_table();
    // Keys localised once: the user is stored with localised keys.
    snmp_usm_user_config c{};
    c.userName = reinterpret_cast<const uint8_t *>("user");
    c.userName_len = 4;
    uint8_t ku[20];
    snmp_keys_password_to_key(auth, reinterpret_cast<const uint8_t *>("authpass1"), 9, ku, 20);
    snmp_keys_localize_key(auth, ku, auth == 3 ? 20 : 16, kEngine, sizeof kEngine, c.auth_key, 20);
    snmp_keys_password_to_key(auth, reinterpret_cast<const uint8_t *>("privpass1"), 9, ku, 20);
    snmp_keys_localize_key(auth, ku, auth == 3 ? 20 : 16, kEngine, sizeof kEngine, c.priv_key, 20);
    c.auth_key_localized = c.priv_key_localized = 1;
    c.auth_protocol = auth == 3 ? "1.3.6.1.6.3.10.1.1.3" : "1.3.6.1.6.3.10.1.1.2";
    c.priv_protocol = "1.3.6.1.6.3.10.1.2.2";
    c.storage_type = 2;
    c.row_status = 1;
    snmp_usm_add_user_entry(&c);
    snmp_adminString empty{0, nullptr};
    snmp_vacm_add_context_entry(&empty);
}

std::vector<uint8_t> encode_ours(Message &m) {
    static std::vector<uint8_t> buf(65536);
    snmp_msg_buffer b{};
    b.buffer = buf.data();
    b.buffer_size = static_cast<uint32_t>(buf.size());
    if (snmp_encode_message(&b, &m.msg) != 0) return {};
    return {b.data, b.data + b.data_len};
}

struct Case {
    int version;
    uint8_t pdu;
    uint32_t bindings;
};

}  // namespace

// libsnmp's side, in snmp_bench_libsnmp.cpp (its macros clash with the engine's names).
void libsnmp_init();
void libsnmp_encode_loop(benchmark::State &state, int version, int pdu, uint32_t bindings);
void libsnmp_decode_loop(benchmark::State &state, int version, const std::vector<uint8_t> &bytes);
void libsnmp_v3_encode_loop(benchmark::State &state, int level);
void libsnmp_v3_decode_loop(benchmark::State &state, int level, const std::vector<uint8_t> &bytes);

namespace {
const Case kCases[] = {{0, SNMP_PDU_TRAP, 2}, {1, SNMP_PDU_GET, 1}, {1, SNMP_PDU_RESPONSE, 40}};

void BM_OursDecode(benchmark::State &state) {
    const Case &c = kCases[state.range(0)];
    Message out(c.version, c.pdu, c.bindings);
    auto bytes = encode_ours(out);
    Message in(c.version, c.pdu, 0);
    std::vector<uint8_t> work(bytes);
    for (auto _ : state) {
        snmp_msg_buffer b{};
        b.data = work.data();
        b.data_len = static_cast<uint32_t>(work.size());
        benchmark::DoNotOptimize(snmp_decode_message(&in.msg, &b));
    }
}

void BM_OursEncode(benchmark::State &state) {
    const Case &c = kCases[state.range(0)];
    Message out(c.version, c.pdu, c.bindings);
    std::vector<uint8_t> buf(65536);
    for (auto _ : state) {
        snmp_msg_buffer b{};
        b.buffer = buf.data();
        b.buffer_size = static_cast<uint32_t>(buf.size());
        benchmark::DoNotOptimize(snmp_encode_message(&b, &out.msg));
    }
}

void BM_LibsnmpEncode(benchmark::State &state) {
    const Case &c = kCases[state.range(0)];
    libsnmp_encode_loop(state, c.version, c.pdu, c.bindings);
}

void BM_LibsnmpDecode(benchmark::State &state) {
    const Case &c = kCases[state.range(0)];
    Message out(c.version, c.pdu, c.bindings);
    libsnmp_decode_loop(state, c.version, encode_ours(out));
}

void BM_OursV3(benchmark::State &state) {
    int level = static_cast<int>(state.range(0));
    set_up_engine(level == 3 ? 2 : 3);
    Message out(3, SNMP_PDU_GET, 1);
    out.v3(level);
    bool decode = state.range(1) != 0;
    auto bytes = encode_ours(out);
    Message in(3, SNMP_PDU_GET, 0);
    std::vector<uint8_t> buf(65536), work(bytes);
    if (bytes.empty()) state.SkipWithError("encode failed");
    if (decode) {
        snmp_msg_buffer b{};
        b.data = work.data();
        b.data_len = static_cast<uint32_t>(work.size());
        if (snmp_decode_message(&in.msg, &b) != 0 || in.msg.request->varBind_count != 1)
            state.SkipWithError("decode failed");
    }
    for (auto _ : state) {
        if (decode) {
            // Decryption is in place: each round works on a fresh copy, as libsnmp's does.
            memcpy(work.data(), bytes.data(), bytes.size());
            snmp_msg_buffer b{};
            b.data = work.data();
            b.data_len = static_cast<uint32_t>(work.size());
            benchmark::DoNotOptimize(snmp_decode_message(&in.msg, &b));
        } else {
            snmp_msg_buffer b{};
            b.buffer = buf.data();
            b.buffer_size = static_cast<uint32_t>(buf.size());
            benchmark::DoNotOptimize(snmp_encode_message(&b, &out.msg));
        }
    }
    state.SetLabel(std::string(level == 3 ? "authPriv MD5+DES" : "authNoPriv SHA") + (decode ? " decode" : " encode"));
}

// The same user (keys localised once on each side) and message through libsnmp: it decodes
// our encoding of the message.
void BM_LibsnmpV3(benchmark::State &state) {
    int level = static_cast<int>(state.range(0));
    bool decode = state.range(1) != 0;
    if (decode) {
        set_up_engine(level == 3 ? 2 : 3);
        Message out(3, SNMP_PDU_GET, 1);
        out.v3(level);
        libsnmp_v3_decode_loop(state, level, encode_ours(out));
    } else {
        libsnmp_v3_encode_loop(state, level);
    }
    state.SetLabel(std::string(level == 3 ? "authPriv MD5+DES" : "authNoPriv SHA") + (decode ? " decode" : " encode"));
}

}  // namespace

// 0: SNMPv1 Trap-PDU, 1: SNMPv2c GetRequest, 2: 40-binding GetResponse.
BENCHMARK(BM_OursDecode)->DenseRange(0, 2);
BENCHMARK(BM_LibsnmpDecode)->DenseRange(0, 2);
BENCHMARK(BM_OursEncode)->DenseRange(0, 2);
BENCHMARK(BM_LibsnmpEncode)->DenseRange(0, 2);
// SNMPv3 GetRequest, one binding: level 2 authNoPriv SHA, 3 authPriv MD5+DES; 0 encode, 1 decode.
BENCHMARK(BM_OursV3)->ArgsProduct({{2, 3}, {0, 1}});
BENCHMARK(BM_LibsnmpV3)->ArgsProduct({{2, 3}, {0, 1}});

int main(int argc, char **argv) {
    libsnmp_init();
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    return 0;
}
