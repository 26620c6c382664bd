// The SNMP engine's message processing under a fuzzer: the harness's users, access rows, a
// test module below 1.3.6.1.4.1.57005.9 and the recording hooks, and one input processed as it
// came and, for SNMPv3, again with a valid digest and the engine's identity, boots and time set
// to the message's, so that decryption, the scoped PDU and the handlers are reached.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "snmp_asn1.h"
#include "snmp_authv3.h"
#include "snmp_ed.h"
#include "snmp_fuzz_sign.h"
#include "snmp_fwrkmib.h"
#include "snmp_hooks.h"
#include "snmp_mh.h"
#include "snmp_mibtree.h"
#include "snmp_moh.h"
#include "snmp_usm.h"
#include "snmp_vacm.h"
#include "ywn.h"

namespace snmpfuzz {


// A table of five rows below 1.3.6.1.4.1.57005.9 (column 1 writable 0-100) and a Counter64.
inline int32_t column[5] = {1, 2, 3, 4, 5};
// Handles one batch of bindings for the operation in b. A failing binding ends the batch at once
// with the result of its do... call; otherwise the result is 0, or -2 for a GetNext that ran past
// the table.
inline int module(snmp_binder *b) {
    for (uint32_t i = 0; i < b->batch_count; i++) {
        snmp_varBind *vb = &b->varBinds[i];
        const snmp_container *n = vb->name;
        // Eight arcs of prefix come first, so index 8 is the object and index 9 the row:
        // 1.3.6.1.4.1.57005.9.1.3 gives object 1, row 3. The row is read only from names of
        // exactly ten arcs; a longer name gets row 0 and is no instance.
        uint32_t obj = n->size_in_use > 8 ? SNMP_SUBIDS(n)[8] : 0;
        uint32_t row = n->size_in_use == 10 ? SNMP_SUBIDS(n)[9] : 0;
        bool instance = obj == 1 && row >= 1 && row <= 5;
        switch (b->operation) {
        case SNMP_OP_GET:
            // The Counter64 is a scalar, so it answers only at instance .2.0.
            if (obj == 2 && n->size_in_use == 10 && row == 0) {
                uint32_t v[2] = {7, 9};
                vb->value = snmp_replace_container_value(vb->value, v, 8, SNMP_SMI_COUNTER64, 0);
            } else if (instance) {
                vb->value = snmp_replace_container_value(vb->value, &column[row - 1], 4, SNMP_SMI_INTEGER, 0);
            } else {
                do_noSuchInstance(b, vb, SNMP_ERR_NOSUCHNAME);
            }
            // Covers each branch above: a binding left without a value turns the Get into a
            // general error.
            if (!vb->value) return doGenErr(b);
            break;
        case SNMP_OP_GETNEXT: {
            // Names before the column start at row 1, names after it get 6, which means nothing
            // follows, and the bare column also starts at row 1. Otherwise the row after the given
            // one is next: .9.1.2 leads to row 3, and .9.1.5 to 6, the end.
            uint32_t next = obj < 1 ? 1 : obj > 1 ? 6 : n->size_in_use <= 9 ? 1 : row + 1;
            if (next > 5) {
                do_endOfMibView(vb);
                // Keeps the first binding that ran out, counted from 1; later ones do not replace
                // it. The loop still goes on to answer the remaining bindings.
                if (!b->error_index) b->error_index = static_cast<int32_t>(i) + 1;
                break;
            }
            uint32_t arcs[10] = {1, 3, 6, 1, 4, 1, 57005, 9, 1, next};
            vb->name = snmp_fill_container_with_oid_by_int(vb->name, arcs, 10);
            if (!vb->name) return doGenErr(b);
            vb->value = snmp_replace_container_value(vb->value, &column[next - 1], 4, SNMP_SMI_INTEGER, 0);
            if (!vb->value) return doGenErr(b);
            break;
        }
        case SNMP_OP_SET_TEST:
            // Set ahead of the checks so that each early return already names the failing binding,
            // as 3 for i = 2; it is cleared once the binding passes.
            b->error_index = static_cast<int32_t>(i) + 1;
            if (!instance) return doNotWritable(b);
            if (!vb->value || vb->value->smi_type != SNMP_SMI_INTEGER) return doWrongType(b);
            if (SNMP_INT(vb->value) < 0 || SNMP_INT(vb->value) > 100) return doWrongValue(b);
            b->error_index = 0;
            break;
        case SNMP_OP_COMMIT:
            // The type and range are not looked at again here; the commit relies on the SET_TEST
            // pass having accepted the same bindings.
            if (instance) column[row - 1] = SNMP_INT(vb->value);
            break;
        default: break;
        }
    }
    // Only GetNext reports through error_index here; a Get or a completed Set returns 0.
    return b->operation == SNMP_OP_GETNEXT && b->error_index ? -2 : 0;
}

// A null auth leaves out both protocols and both passwords, which makes a user without
// authentication or privacy; pw is then not read.
inline void add_user(const char *name, const char *auth, const char *pw) {
    snmp_usm_user_config c{};
    c.userName = reinterpret_cast<const uint8_t *>(name);
    c.userName_len = static_cast<uint32_t>(strlen(name));
    if (auth) {
        c.authPassword = c.privPassword = reinterpret_cast<const uint8_t *>(pw);
        c.authPassword_len = c.privPassword_len = static_cast<uint32_t>(strlen(pw));
        c.auth_protocol = auth;
        c.priv_protocol = "1.3.6.1.6.3.10.1.2.2";
    }
    c.storage_type = 2;
    c.row_status = 1;
    snmp_usm_add_user_entry(&c);
}

// Points at the caller's characters without copying them, so the string must outlive the result.
// The terminating zero is not counted.
inline snmp_adminString text(const char *s) { return {static_cast<uint32_t>(strlen(s)), (uint8_t *)s}; }

// Serves both the harness's own identity and one taken from a message, whose length v3_header()
// has limited to 32.
inline void set_engine(const uint8_t *id, uint32_t len, uint32_t boots) {
    snmp_engine_data d{};
    d.roles = 3;
    d.discovery = 1;
    d.engine_ID_len = static_cast<uint8_t>(len);
    memcpy(d.engine_ID, id, len);
    d.mms = 8192;
    d.boots = boots;
    snmp_local_set_engine_data(&d);
}

// The harness's engine, users, access rows and test module.
inline void set_up_harness() {
    TRC1_Set("NONE");
    snmp_ipc_set_time_in_seconds(1700000000u);
    set_engine(reinterpret_cast<const uint8_t *>("\x80\x00\x1f\x88\x01"), 5, 1);
    snmp_init_ovalis();
    snmp_init_fwrkmib();
    snmp_init_mibtree();
    add_user("md5des", "1.3.6.1.6.3.10.1.1.2", "authpass1");
    add_user("shades", "1.3.6.1.6.3.10.1.1.3", "authpass2");
    add_user("plain", nullptr, nullptr);
    snmp_adminString empty{0, nullptr};
    snmp_vacm_add_context_entry(&empty);
    // Models 1 and 2 are SNMPv1 and SNMPv2c, which know the sender by community name; model 3
    // below is the user-based one and maps each user instead.
    for (int model : {1, 2}) {
        snmp_vacm_group_config g = {model, text("public"), text("grp"), 3, 1};
        snmp_vacm_add_group_entry(&g);
    }
    for (const char *user : {"md5des", "shades", "plain"}) {
        snmp_vacm_group_config g = {3, text(user), text("grp"), 3, 1};
        snmp_vacm_add_group_entry(&g);
    }
    // Nine rows, one for each model and security level, so access for the group does not depend on
    // how a message was secured.
    for (int model : {1, 2, 3})
        for (int level : {1, 2, 3}) {
            snmp_vacm_access_config a = {text("grp"), text(""), model, level, 1, text("all"), text("all"), text("all"), 3, 1};
            snmp_vacm_add_access_entry(&a);
        }
    snmp_vacm_add_viewFamilyMember("all", "1.3.6.1", nullptr, 1, 3);
    // Type 2 excludes where type 1 above includes, so row 3 of the test column lies outside the
    // view although its neighbours are inside.
    snmp_vacm_add_viewFamilyMember("all", "1.3.6.1.4.1.57005.9.1.3", nullptr, 2, 3);
    // module() finds the object at index 8, so this prefix must stay eight arcs long and match the
    // names built there.
    const uint32_t arcs[] = {1, 3, 6, 1, 4, 1, 57005, 9};
    snmp_container *p = snmp_create_oid_container_by_int(arcs, 8);
    snmp_register_subtree_with_moh(9, p, module, 2, SNMP_MOH_FINAL);
    snmp_free_container(p);
}

// The header fields of an SNMPv3 message (decoded without the security check).
inline bool v3_header(const std::vector<uint8_t> &bytes, std::vector<uint8_t> &engine, int32_t &boots, int32_t &time,
               snmp_message &out) {
    // These are shared by all calls: the community, request and trap that out refers to hold good
    // only until the next call.
    static uint8_t community[256];
    static snmp_request *request = snmp_create_snmp_request(1, 64);
    static snmp_trap *trap = static_cast<snmp_trap *>(calloc(1, snmp_trap_size(64)));
    static snmp_net_addr origin{};
    // Decoding works on a copy so that the caller's bytes are still as received when they are
    // signed.
    std::vector<uint8_t> copy = bytes;
    memset(&out, 0, sizeof out);
    out.community = community;
    out.community_size = sizeof community;
    out.request = request;
    out.trap = trap;
    out.request_size = static_cast<uint32_t>(snmp_request_size(64));
    out.trap_size = static_cast<uint32_t>(snmp_trap_size(64));
    out.origin = &origin;
    snmp_msg_buffer b{};
    b.data = copy.data();
    b.data_len = static_cast<uint32_t>(copy.size());
    b.flags = SNMP_MSG_BUFFER_SKIP_SECURITY;
    snmp_decode_message(&out, &b);
    // The decoder's result is not used; the fields themselves are tested. The message was zeroed,
    // so a decode that stopped before the version fails here. An SNMP engine ID has at most 32
    // bytes.
    if (out.version != 3 || out.authEngineID_len < 1 || out.authEngineID_len > 32 || out.authEngineTime < 0) return false;
    engine.assign(out.authEngineID, out.authEngineID + out.authEngineID_len);
    boots = out.authEngineBoots;
    time = out.authEngineTime;
    // The copy decoded above is gone after the return, so the engine ID moves, by way of engine,
    // into the message's own buffer for sign() to read. The pointer then refers into out itself,
    // so out must not be copied elsewhere.
    out.authEngineID = out.authEngineID_buf;
    memcpy(out.authEngineID_buf, engine.data(), engine.size());
    return true;
}

// One input, as it came and re-signed.
inline void process_input(const uint8_t *data, size_t size) {
    snmp_net_addr origin{};
    origin.domain = SNMP_DOMAIN_UDP;
    // The parity of the size picks the address family, so both occur without using up an input
    // byte.
    origin.address.family = (size & 1) ? 2 : 1;
    origin.address.address[0] = 127;
    origin.address.address[3] = 1;
    origin.port = 4242;
    snmphooks::clear();
    snmp_process_message(&origin, data, static_cast<int>(size));

    std::vector<uint8_t> bytes(data, data + size), engine;
    int32_t boots, time;
    snmp_message header;
    if (v3_header(bytes, engine, boots, time, header)) {
        long at = auth_offset(bytes);
        if (at >= 0) {
            set_engine(engine.data(), static_cast<uint32_t>(engine.size()), static_cast<uint32_t>(boots));
            snmp_ipc_set_time_in_seconds(1700000000u);
            // A message time of 300 gives 1699999700, so the engine's time equals the message's
            // and the message counts as timely.
            engine_boot_time = 1700000000u - static_cast<uint32_t>(time);
            sign(bytes, at, header);
            // Drops what the first pass recorded, so the hooks hold only the second pass's
            // notifications.
            snmphooks::clear();
            snmp_process_message(&origin, bytes.data(), static_cast<int>(bytes.size()));
            // Brings back the harness's own engine ID and boots, so that the next input's first
            // pass does not meet an identity taken from this message.
            set_engine(reinterpret_cast<const uint8_t *>("\x80\x00\x1f\x88\x01"), 5, 1);
        }
    }
}

} // namespace snmpfuzz
