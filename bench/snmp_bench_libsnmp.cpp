// libsnmp's encode and decode loops for snmp_bench.
#include <benchmark/benchmark.h>
#include <net-snmp/net-snmp-config.h>
#include <net-snmp/net-snmp-includes.h>

#include <cstring>
#include <vector>

namespace {

netsnmp_pdu *lib_pdu(int version, int pdu_tag, uint32_t bindings) {
    (void)version;
    int type = pdu_tag == 0xA4 ? SNMP_MSG_TRAP : pdu_tag == 0xA0 ? SNMP_MSG_GET : SNMP_MSG_RESPONSE;
    netsnmp_pdu *pdu = snmp_pdu_create(type);
    pdu->reqid = 1234;
    for (uint32_t i = 0; i < bindings; i++) {
        oid name[] = {1, 3, 6, 1, 2, 1, 2, 2, 1, 10, i + 1};
        u_int v = 1000000u + i;
        snmp_pdu_add_variable(pdu, name, 11, ASN_COUNTER, &v, sizeof v);
    }
    if (type == SNMP_MSG_TRAP) {
        static oid ent[] = {1, 3, 6, 1, 4, 1, 8072, 3};
        pdu->enterprise = static_cast<oid *>(malloc(sizeof ent));
        memcpy(pdu->enterprise, ent, sizeof ent);
        pdu->enterprise_length = 8;
        pdu->trap_type = 6;
        pdu->specific_type = 1;
    }
    return pdu;
}

netsnmp_session *lib_session(int version) {
    static netsnmp_session s;
    snmp_sess_init(&s);
    s.version = version == 0 ? SNMP_VERSION_1 : SNMP_VERSION_2c;
    s.community = reinterpret_cast<u_char *>(const_cast<char *>("public"));
    s.community_len = 6;
    return &s;
}

}  // namespace

void libsnmp_init() { init_snmp("snmp_bench"); }

void libsnmp_encode_loop(benchmark::State &state, int version, int pdu_tag, uint32_t bindings) {
    netsnmp_session *s = lib_session(version);
    netsnmp_pdu *pdu = lib_pdu(version, pdu_tag, bindings);
    pdu->version = s->version;
    std::vector<u_char> buf(65536);
    for (auto _ : state) {
        size_t len = buf.size(), offset = 0;
        u_char *p = buf.data();
        benchmark::DoNotOptimize(snmp_build(&p, &len, &offset, s, pdu));
    }
    snmp_free_pdu(pdu);
}

void libsnmp_decode_loop(benchmark::State &state, int version, const std::vector<uint8_t> &bytes) {
    netsnmp_session *s = lib_session(version);
    std::vector<u_char> work(bytes.begin(), bytes.end());
    for (auto _ : state) {
        netsnmp_pdu *pdu = snmp_pdu_create(0);
        benchmark::DoNotOptimize(snmp_parse(nullptr, s, pdu, work.data(), work.size()));
        snmp_free_pdu(pdu);
    }
}
