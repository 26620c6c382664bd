// libsnmp's encode and decode loops for snmp_bench.
#include <benchmark/benchmark.h>
#include <net-snmp/net-snmp-config.h>
#include <net-snmp/net-snmp-includes.h>

#include <cstring>
#include <vector>

namespace {

// Builds with libsnmp the messages that the engine's side builds, and times snmp_build and
// snmp_parse on them. lib_pdu supplies the PDU, lib_session and lib_v3_session the session, and
// libsnmp_v3_user the SNMPv3 user, which must exist before a v3 message is built or parsed. Before
// timing, the decode loops and the v3 encode loop try their call once and skip the benchmark if it
// fails. libsnmp_init has to come before all of them.
netsnmp_pdu *lib_pdu(int version, int pdu_tag, uint32_t bindings) {
    (void)version;
    // The PDU tag is mapped to libsnmp's command: 0xA4 is the SNMPv1 trap, 0xA0 is GetRequest, and
    // any other tag becomes a response.
    int type = pdu_tag == 0xA4 ? SNMP_MSG_TRAP : pdu_tag == 0xA0 ? SNMP_MSG_GET : SNMP_MSG_RESPONSE;
    netsnmp_pdu *pdu = snmp_pdu_create(type);
    pdu->reqid = 1234;
    for (uint32_t i = 0; i < bindings; i++) {
        oid name[] = {1, 3, 6, 1, 2, 1, 2, 2, 1, 10, i + 1};
        u_int v = 1000000u + i;
        // The name has 11 arcs, the last being i + 1. libsnmp copies name and value, so the loop's
        // locals may go out of scope.
        snmp_pdu_add_variable(pdu, name, 11, ASN_COUNTER, &v, sizeof v);
    }
    if (type == SNMP_MSG_TRAP) {
        static oid ent[] = {1, 3, 6, 1, 4, 1, 8072, 3};
        // The enterprise OID is on the heap because snmp_free_pdu frees it along with the PDU.
        pdu->enterprise = static_cast<oid *>(malloc(sizeof ent));
        memcpy(pdu->enterprise, ent, sizeof ent);
        pdu->enterprise_length = 8;
        pdu->trap_type = 6;
        pdu->specific_type = 1;
    }
    return pdu;
}

// Returns the same static session each time, reset and filled for the version, so a later call
// changes what an earlier caller holds. Version 0 gives SNMPv1; other values give SNMPv2c.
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
    // lib_pdu ignores its version argument, so the PDU gets its version here.
    pdu->version = s->version;
    std::vector<u_char> buf(65536);
    for (auto _ : state) {
        // snmp_build changes the pointer, length and offset it is given, so they start afresh each
        // round.
        size_t len = buf.size(), offset = 0;
        u_char *p = buf.data();
        benchmark::DoNotOptimize(snmp_build(&p, &len, &offset, s, pdu));
    }
    snmp_free_pdu(pdu);
}

// snmp_parse of our encoding, which it must read as a message of `bindings` bindings.
void libsnmp_decode_loop(benchmark::State &state, int version, const std::vector<uint8_t> &bytes, uint32_t bindings) {
    netsnmp_session *s = lib_session(version);
    std::vector<u_char> work(bytes.begin(), bytes.end());
    {
        netsnmp_pdu *pdu = snmp_pdu_create(0);
        uint32_t seen = 0;
        const bool parsed = snmp_parse(nullptr, s, pdu, work.data(), work.size()) == 0;
        // The bindings are walked only after a successful parse; otherwise the count stays 0.
        for (netsnmp_variable_list *v = parsed ? pdu->variables : nullptr; v; v = v->next_variable) ++seen;
        snmp_free_pdu(pdu);
        if (!parsed || seen != bindings) {
            state.SkipWithError("snmp_parse does not read the bindings ours encoded");
            return;
        }
    }
    for (auto _ : state) {
        // A parse fills the PDU with allocated bindings, so each round needs a new one. Creating
        // and freeing it therefore counts in libsnmp's time.
        netsnmp_pdu *pdu = snmp_pdu_create(0);
        benchmark::DoNotOptimize(snmp_parse(nullptr, s, pdu, work.data(), work.size()));
        snmp_free_pdu(pdu);
    }
}

namespace {

// Must stay equal to kEngine on our side, or the user would not match the messages decoded here.
const u_char kV3Engine[] = {0x80, 0x00, 0x1f, 0x88, 0x80, 0x01, 0x02, 0x03, 0x04};

// The v3 user "user" with the passwords our side uses, keys localised once with libsnmp's own
// key functions; the engine's boots and time are the ones our messages carry.
void libsnmp_v3_user(int level) {
    // Remembers the level of the current user. It starts at 0, so the first call for level 2 or 3
    // builds one; repeating a level returns at once, and changing it replaces the user, since both
    // levels share name and engine ID.
    static int made = 0;
    if (made == level) return;
    made = level;
    bool priv = level == 3;
    // Level 3 pairs MD5 with DES, and level 2 uses SHA alone, as on our side.
    oid *auth = priv ? usmHMACMD5AuthProtocol : usmHMACSHA1AuthProtocol;
    struct usmUser *u = usm_get_user(const_cast<u_char *>(kV3Engine), sizeof kV3Engine, const_cast<char *>("user"));
    if (u) usm_remove_user(u);
    u = usm_create_user();
    u->engineID = static_cast<u_char *>(netsnmp_memdup(kV3Engine, sizeof kV3Engine));
    u->engineIDLen = sizeof kV3Engine;
    u->name = strdup("user");
    u->secName = strdup("user");
    // The SHA length serves for MD5 as well, because the two protocol OIDs have the same number of
    // arcs.
    u->authProtocol = snmp_duplicate_objid(auth, USM_AUTH_PROTO_SHA_LEN);
    u->authProtocolLen = USM_AUTH_PROTO_SHA_LEN;
    u_char ku[SNMP_MAXBUF_SMALL], kul[SNMP_MAXBUF_SMALL];
    // The lengths carry the buffer size in and the key length out, which is why they are reset
    // before the privacy key is derived.
    size_t ku_len = sizeof ku, kul_len = sizeof kul;
    generate_Ku(auth, USM_AUTH_PROTO_SHA_LEN, reinterpret_cast<const u_char *>("authpass1"), 9, ku, &ku_len);
    generate_kul(auth, USM_AUTH_PROTO_SHA_LEN, kV3Engine, sizeof kV3Engine, ku, ku_len, kul, &kul_len);
    // The localised key has 16 bytes with MD5 and 20 with SHA.
    u->authKey = static_cast<u_char *>(netsnmp_memdup(kul, kul_len));
    u->authKeyLen = kul_len;
    if (priv) {
        u->privProtocol = snmp_duplicate_objid(usmDESPrivProtocol, USM_PRIV_PROTO_DES_LEN);
        u->privProtocolLen = USM_PRIV_PROTO_DES_LEN;
        ku_len = sizeof ku;
        kul_len = sizeof kul;
        generate_Ku(auth, USM_AUTH_PROTO_SHA_LEN, reinterpret_cast<const u_char *>("privpass1"), 9, ku, &ku_len);
        generate_kul(auth, USM_AUTH_PROTO_SHA_LEN, kV3Engine, sizeof kV3Engine, ku, ku_len, kul, &kul_len);
        // DES privacy takes 16 bytes, 8 for the key and 8 for the pre-IV, which is just what the
        // MD5 key provides.
        u->privKey = static_cast<u_char *>(netsnmp_memdup(kul, 16));
        u->privKeyLen = 16;
    } else {
        u->privProtocol = snmp_duplicate_objid(usmNoPrivProtocol, USM_PRIV_PROTO_NOPRIV_LEN);
        u->privProtocolLen = USM_PRIV_PROTO_NOPRIV_LEN;
    }
    usm_add_user(u);
    // Gives libsnmp the boots 1 and time 10 that our messages carry; the time window check of a
    // parse compares against them.
    set_enginetime(kV3Engine, sizeof kV3Engine, 1, 10, TRUE);
}

// Also one static session refilled at each call. User name and engine ID must be those of
// libsnmp_v3_user, since they select the keys.
netsnmp_session *lib_v3_session(int level) {
    static netsnmp_session s;
    snmp_sess_init(&s);
    s.version = SNMP_VERSION_3;
    s.securityModel = USM_SEC_MODEL_NUMBER;
    s.securityLevel = level == 3 ? SNMP_SEC_LEVEL_AUTHPRIV : SNMP_SEC_LEVEL_AUTHNOPRIV;
    s.securityName = const_cast<char *>("user");
    s.securityNameLen = 4;
    s.securityEngineID = const_cast<u_char *>(kV3Engine);
    s.securityEngineIDLen = sizeof kV3Engine;
    s.contextEngineID = const_cast<u_char *>(kV3Engine);
    s.contextEngineIDLen = sizeof kV3Engine;
    return &s;
}

}  // namespace

// snmp_build of an SNMPv3 GetRequest with one binding at the level (2 authNoPriv SHA, 3
// authPriv MD5+DES).
void libsnmp_v3_encode_loop(benchmark::State &state, int level) {
    libsnmp_v3_user(level);
    netsnmp_session *s = lib_v3_session(level);
    netsnmp_pdu *pdu = lib_pdu(3, 0xA0, 1);
    pdu->version = SNMP_VERSION_3;
    pdu->securityModel = USM_SEC_MODEL_NUMBER;
    pdu->securityLevel = s->securityLevel;
    // Strings and IDs are heap copies because snmp_free_pdu releases them with the PDU.
    pdu->securityName = strdup("user");
    pdu->securityNameLen = 4;
    pdu->securityEngineID = static_cast<u_char *>(netsnmp_memdup(kV3Engine, sizeof kV3Engine));
    pdu->securityEngineIDLen = sizeof kV3Engine;
    pdu->contextEngineID = static_cast<u_char *>(netsnmp_memdup(kV3Engine, sizeof kV3Engine));
    pdu->contextEngineIDLen = sizeof kV3Engine;
    // An empty context name and message ID 5 are also what Message::v3 sets.
    pdu->contextName = strdup("");
    pdu->contextNameLen = 0;
    pdu->msgid = 5;
    std::vector<u_char> buf(65536);
    size_t len = buf.size(), offset = 0;
    u_char *p = buf.data();
    // On failure the timed loop runs no rounds, and control still reaches the release of the PDU
    // at the end.
    if (snmp_build(&p, &len, &offset, s, pdu) != 0) state.SkipWithError("snmp_build failed");
    for (auto _ : state) {
        len = buf.size();
        offset = 0;
        p = buf.data();
        benchmark::DoNotOptimize(snmp_build(&p, &len, &offset, s, pdu));
    }
    snmp_free_pdu(pdu);
}

// snmp_parse of our SNMPv3 message: digest check, time window, decryption, scoped PDU.  Each
// round works on a fresh copy (decryption is in place), as ours does.
void libsnmp_v3_decode_loop(benchmark::State &state, int level, const std::vector<uint8_t> &bytes) {
    libsnmp_v3_user(level);
    netsnmp_session *s = lib_v3_session(level);
    std::vector<u_char> work(bytes.begin(), bytes.end());
    {
        netsnmp_pdu *pdu = snmp_pdu_create(0);
        int rc = snmp_parse(nullptr, s, pdu, work.data(), work.size());
        // A return of 0 is not enough: the result must also be a GetRequest with at least one
        // binding.
        bool ok = rc == 0 && pdu->variables && pdu->command == SNMP_MSG_GET;
        snmp_free_pdu(pdu);
        if (!ok) state.SkipWithError("snmp_parse refused the message");
    }
    for (auto _ : state) {
        // The trial parse above already worked on this buffer in place, so even the first timed
        // round needs the original bytes back.
        memcpy(work.data(), bytes.data(), bytes.size());
        netsnmp_pdu *pdu = snmp_pdu_create(0);
        benchmark::DoNotOptimize(snmp_parse(nullptr, s, pdu, work.data(), work.size()));
        snmp_free_pdu(pdu);
    }
}
