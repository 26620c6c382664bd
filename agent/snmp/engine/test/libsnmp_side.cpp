// libsnmp's side of the differential tests.
#include "libsnmp_side.h"

#include <net-snmp/net-snmp-config.h>
#include <net-snmp/net-snmp-includes.h>

#include <cstring>

namespace libsnmp_side {

// The static flag makes a second call do nothing, so each test can call it without knowing which
// one runs first.
void init() {
    static bool done = false;
    if (!done) {
        // The environment has to be set before init_snmp, which reads MIBS while it starts up.
        setenv("MIBS", "", 1);
        init_snmp("engine_tests");
        done = true;
    }
}

// One static session is reset and handed out at each call, so a later call changes what an earlier
// pointer sees. Its community points into p's string and is not copied: p has to outlive the use
// of the session.
static netsnmp_session *session(const Pdu &p) {
    static netsnmp_session s;
    snmp_sess_init(&s);
    s.version = p.version == 0 ? SNMP_VERSION_1 : SNMP_VERSION_2c;
    s.community = reinterpret_cast<u_char *>(const_cast<char *>(p.community.c_str()));
    s.community_len = p.community.size();
    return &s;
}

std::vector<uint8_t> build(const Pdu &p) {
    netsnmp_session *s = session(p);
    netsnmp_pdu *pdu = snmp_pdu_create(p.type);
    pdu->version = s->version;
    pdu->reqid = p.request_id;
    pdu->errstat = p.error_status;
    pdu->errindex = p.error_index;
    // snmp_free_pdu releases the community with free, so the PDU needs its own malloc'd copy. The
    // extra byte holds the terminator and stays out of community_len.
    pdu->community = static_cast<u_char *>(malloc(p.community.size() + 1));
    memcpy(pdu->community, p.community.c_str(), p.community.size() + 1);
    pdu->community_len = p.community.size();
    for (const auto &v : p.vars) {
        std::vector<oid> name(v.name.begin(), v.name.end());
        switch (v.type) {
        case ASN_INTEGER: {
            long x = static_cast<long>(v.integer);
            snmp_pdu_add_variable(pdu, name.data(), name.size(), v.type, &x, sizeof x);
            break;
        }
        case ASN_COUNTER:
        case ASN_GAUGE:
        case ASN_TIMETICKS: {
            u_long x = static_cast<u_long>(v.integer);
            snmp_pdu_add_variable(pdu, name.data(), name.size(), v.type, &x, sizeof x);
            break;
        }
        case ASN_COUNTER64: {
            struct counter64 c;
            // The value is split into two 32-bit halves: 4294967296 gives high 1 and low 0.
            c.high = static_cast<u_long>(v.counter64 >> 32);
            c.low = static_cast<u_long>(v.counter64 & 0xFFFFFFFFu);
            snmp_pdu_add_variable(pdu, name.data(), name.size(), v.type, &c, sizeof c);
            break;
        }
        case ASN_OBJECT_ID: {
            std::vector<oid> o(v.oid.begin(), v.oid.end());
            // The length is in bytes, not sub-identifiers: four arcs give 4 * sizeof(oid).
            snmp_pdu_add_variable(pdu, name.data(), name.size(), v.type, o.data(), o.size() * sizeof(oid));
            break;
        }
        default:
            snmp_pdu_add_variable(pdu, name.data(), name.size(), v.type, v.bytes.data(), v.bytes.size());
        }
    }
    std::vector<u_char> buf(70000);
    // offset counts the bytes written from the end: with len 70000 and offset 50 the message is
    // bytes 69950 to 69999.
    size_t len = buf.size(), offset = 0;
    u_char *pkt = buf.data();
    std::vector<uint8_t> out;
    // libsnmp builds back to front: the message ends the buffer.
    if (snmp_build(&pkt, &len, &offset, s, pdu) == 0) out.assign(pkt + len - offset, pkt + len);
    snmp_free_pdu(pdu);
    return out;
}

// out is written only after snmp_parse succeeds; on failure it keeps its old contents.
bool parse(const std::vector<uint8_t> &bytes, Pdu &out) {
    Pdu probe;
    probe.version = 1;
    netsnmp_session *s = session(probe);
    netsnmp_pdu *pdu = snmp_pdu_create(0);
    std::vector<u_char> work(bytes.begin(), bytes.end());
    int rc = snmp_parse(nullptr, s, pdu, work.data(), work.size());
    if (rc != 0) {
        snmp_free_pdu(pdu);
        return false;
    }
    out.version = pdu->version == SNMP_VERSION_1 ? 0 : 1;
    out.type = pdu->command;
    out.community.assign(reinterpret_cast<char *>(pdu->community), pdu->community_len);
    out.request_id = static_cast<int32_t>(pdu->reqid);
    out.error_status = static_cast<int32_t>(pdu->errstat);
    out.error_index = static_cast<int32_t>(pdu->errindex);
    out.vars.clear();
    for (netsnmp_variable_list *v = pdu->variables; v; v = v->next_variable) {
        Var x;
        x.name.assign(v->name, v->name + v->name_length);
        x.type = v->type;
        switch (v->type) {
        case ASN_INTEGER: x.integer = *v->val.integer; break;
        case ASN_COUNTER:
        case ASN_GAUGE:
        // Going through uint32_t keeps 4294967295 as that number instead of -1, whatever the width
        // of long.
        case ASN_TIMETICKS: x.integer = static_cast<int64_t>(static_cast<uint32_t>(*v->val.integer)); break;
        case ASN_COUNTER64:
            // low is a u_long and may be 64 bits wide, so its upper half is masked off before the
            // halves are joined.
            x.counter64 = (static_cast<uint64_t>(v->val.counter64->high) << 32) | (v->val.counter64->low & 0xFFFFFFFFu);
            break;
        // val_len is in bytes: with an 8-byte oid, 32 bytes are four sub-identifiers.
        case ASN_OBJECT_ID: x.oid.assign(v->val.objid, v->val.objid + v->val_len / sizeof(oid)); break;
        default: x.bytes.assign(v->val.string, v->val.string + v->val_len);
        }
        out.vars.push_back(x);
    }
    snmp_free_pdu(pdu);
    return true;
}

}  // namespace libsnmp_side
