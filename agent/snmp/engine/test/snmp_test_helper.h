// Shared helpers of the engine's tests: byte texts, a message fixture and the user store.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "snmp_authv3.h"
#include "snmp_ed.h"
#include "snmp_fwrkmib.h"
#include "snmp_print.h"
#include "snmp_usm.h"
#include "snmp_vacm.h"

namespace snmptest {

// "06 03 2b 06 01" -> bytes.
inline std::vector<uint8_t> hex(const std::string &text) {
    std::vector<uint8_t> out;
    // Holds the first digit of a pair, or -1 when none is waiting. Other characters are skipped
    // even inside a pair, so "0 6" gives 06, and a lone last digit is dropped.
    int hi = -1;
    for (char c : text) {
        int v;
        if (c >= '0' && c <= '9') v = c - '0';
        else if (c >= 'a' && c <= 'f') v = c - 'a' + 10;
        else if (c >= 'A' && c <= 'F') v = c - 'A' + 10;
        else continue;
        if (hi < 0) hi = v;
        else {
            out.push_back(static_cast<uint8_t>(hi * 16 + v));
            hi = -1;
        }
    }
    return out;
}

inline std::string tohex(const uint8_t *p, size_t n) {
    static const char d[] = "0123456789abcdef";
    std::string s;
    for (size_t i = 0; i < n; i++) {
        // The space goes before each byte but the first, so 06 2b has none at the end and empty
        // input gives an empty string.
        if (i) s += ' ';
        s += d[p[i] >> 4];
        s += d[p[i] & 15];
    }
    return s;
}
inline std::string tohex(const std::vector<uint8_t> &v) { return tohex(v.data(), v.size()); }

// A decode target: message record with its community buffer, request and trap areas.
struct Decoded {
    snmp_message msg{};
    uint8_t community[256]{};
    snmp_request *request;
    snmp_trap *trap;
    snmp_net_addr origin{};
    // The room is the number of bindings the request and trap areas can hold. The count starts at
    // 0, so a test can see that a refused message delivered no bindings.
    explicit Decoded(uint32_t room = SNMP_MAX_VARBINDS) {
        request = snmp_create_snmp_request(1, room);
        request->varBind_count = 0;
        // Zeroed memory leaves unused binding slots null, which matters because the destructor
        // walks every slot.
        trap = static_cast<snmp_trap *>(calloc(1, snmp_trap_size(room)));
        msg.community = community;
        msg.community_size = sizeof community;
        msg.request = request;
        msg.trap = trap;
        // These sizes describe the areas allocated above, so they must be worked out from the same
        // room.
        msg.request_size = static_cast<uint32_t>(snmp_request_size(room));
        msg.trap_size = static_cast<uint32_t>(snmp_trap_size(room));
        origin.domain = SNMP_DOMAIN_UDP;
        origin.address.family = 1;
        origin.address.address[0] = 127;
        origin.address.address[3] = 1;
        // Points into this object, as does msg.community, so a Decoded must stay where it was
        // built.
        msg.origin = &origin;
    }
    ~Decoded() {
        // Goes through all slots and not just the counted ones, since one Decoded may take several
        // messages and the count speaks only for the last.
        for (uint32_t i = 0; i < request->varBind_max; i++) {
            snmp_free_container(trap->varBinds[i].name);
            snmp_free_container(trap->varBinds[i].value);
        }
        snmp_free_container(trap->enterprise);
        free(trap);
        // Raising the count to the maximum makes the release cover slots beyond the last message's
        // bindings.
        request->varBind_count = request->varBind_max;
        snmp_free_snmp_request(request);
    }
    // Decodes a copy of the bytes in a buffer of their exact length.
    int decode(const std::vector<uint8_t> &bytes, uint32_t flags = 0) {
        // Decryption can work in place, so the caller's bytes are left alone, and a test can
        // compare this copy with its input afterwards.
        data.assign(bytes.begin(), bytes.end());
        snmp_msg_buffer b{};
        b.data = data.data();
        b.data_len = static_cast<uint32_t>(data.size());
        b.flags = flags;
        return snmp_decode_message(&msg, &b);
    }
    std::vector<uint8_t> data;
};

// A null password leaves its pointer null and its length 0. Nothing is returned, so a user the
// store refused shows up only when a message for it fails.
inline void add_user(const char *name, int auth, int priv, const char *auth_pass, const char *priv_pass,
                     const std::vector<uint8_t> &engine_id = {}) {
    snmp_usm_user_config c{};
    c.engineID_len = static_cast<uint32_t>(engine_id.size());
    c.engineID = engine_id.data();
    c.userName_len = static_cast<uint32_t>(strlen(name));
    c.userName = reinterpret_cast<const uint8_t *>(name);
    if (auth_pass) {
        c.authPassword_len = static_cast<uint32_t>(strlen(auth_pass));
        c.authPassword = reinterpret_cast<const uint8_t *>(auth_pass);
    }
    if (priv_pass) {
        c.privPassword_len = static_cast<uint32_t>(strlen(priv_pass));
        c.privPassword = reinterpret_cast<const uint8_t *>(priv_pass);
    }
    // Any value other than MD5 or SHA gives a null protocol, meaning no authentication; privacy
    // below works the same way with DES.
    c.auth_protocol = auth == SNMP_AUTH_HMAC_MD5 ? "1.3.6.1.6.3.10.1.1.2"
                      : auth == SNMP_AUTH_HMAC_SHA ? "1.3.6.1.6.3.10.1.1.3" : nullptr;
    c.priv_protocol = priv == SNMP_PRIV_DES ? "1.3.6.1.6.3.10.1.2.2" : nullptr;
    c.storage_type = 2;
    c.row_status = 1;
    snmp_usm_add_user_entry(&c);
}

// The local engine the USM tests run as: engine ID, boots 5, started 1000 s before now, the
// clock set to now, no remote engines and no users.
inline int set_local_engine(const std::vector<uint8_t> &engine_id, uint32_t now) {
    snmp_ipc_set_time_in_seconds(now);
    snmp_engine_data d{};
    d.roles = 3;
    d.discovery = 1;
    d.engine_ID_len = static_cast<uint8_t>(engine_id.size());
    // The ID must fit the engine_ID array, as nothing here checks its length.
    memcpy(d.engine_ID, engine_id.data(), engine_id.size());
    d.mms = 8192;
    d.boots = 5;
    const int rc = snmp_local_set_engine_data(&d);
    // The engine time then reads 1000: with now at 1700000000 the boot time is 1699999000. A now
    // below 1000 would wrap around.
    engine_boot_time = now - 1000;
    snmp_clear_engine_table();
    // Users must be added after this call, since it empties the store, whatever the result in rc.
    snmp_usm_destroy_user_table();
    return rc;
}

// A text the engine allocated, as a string (freed); "<null>" for none.
inline std::string taken_text(char *t) {
    // The text is copied before it is freed; t must come from malloc, and freeing a null one does
    // nothing.
    std::string s = t ? t : "<null>";
    free(t);
    return s;
}
inline std::string value_text(const snmp_container *c) { return taken_text(snmp_value_to_string_format(c, 1)); }
inline std::string oid_text(const snmp_container *c) { return taken_text(snmp_oid_to_string(c)); }

}  // namespace snmptest
