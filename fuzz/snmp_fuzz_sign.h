// Re-signing of fuzzed SNMPv3 messages: the fuzzers mutate a message, then give it a valid
// digest again so that the input reaches the code behind the authentication check.
#pragma once

#include <cstdint>
#include <cstring>
#include <vector>

#include "snmp_asn1.h"
#include "snmp_authv3.h"
#include "snmp_ed.h"
#include "snmp_usm.h"

namespace snmpfuzz {

// Offset of the 12-byte authentication parameters' value, or -1.
inline long auth_offset(const std::vector<uint8_t> &m) {
    uint32_t rem = static_cast<uint32_t>(m.size()), len;
    uint8_t tag;
    const uint8_t *p = asn_decode_header(m.data(), &rem, &tag);
    int32_t v;
    if (!p || !(p = asn_decode_int(p, &rem, &tag, &v))) return -1;
    const uint8_t *g = asn_decode_sub_header(p, &rem, &len, &tag);
    if (!g) return -1;
    // The decoder leaves rem counting from the start of the header data's contents, so the skipped
    // length comes off by hand before g + len is read.
    rem -= len;
    const uint8_t *s = asn_decode_sub_header(g + len, &rem, &len, &tag);
    if (!s) return -1;
    // From here the fields are bounded by the security parameters string, not by the rest of the
    // message.
    uint32_t in = len;
    if (!(s = asn_decode_sub_header(s, &in, &len, &tag))) return -1;
    // Steps over engine ID, boots, time and user name, which stand before the digest.
    for (int field = 0; field < 4; field++) {
        const uint8_t *c = asn_decode_sub_header(s, &in, &len, &tag);
        if (!c) return -1;
        in -= len;
        s = c + len;
    }
    const uint8_t *a = asn_decode_sub_header(s, &in, &len, &tag);
    if (!a || len != 12) return -1;
    return a - m.data();
}

// Leaves the message as it is when the user is unknown, has neither protocol 2 (MD5) nor 3 (SHA),
// or its key cannot be localized. The offset must come from auth_offset() on the same bytes.
inline void sign(std::vector<uint8_t> &m, long at, const snmp_message &msg) {
    snmp_usm_userEntry *u = snmp_usm_find_userEntry(msg.authEngineID_len, msg.authEngineID, msg.userName_len, msg.userName);
    if (!u || (u->auth_protocol != 2 && u->auth_protocol != 3)) return;
    uint32_t kl = u->auth_protocol == 3 ? 20 : 16;
    uint8_t key[20], k1[64], k2[64], mac[20];
    if (snmp_keys_localize_key(u->auth_protocol, u->auth_key, kl, msg.authEngineID, msg.authEngineID_len, key, 20)) return;
    snmp_keys_create_64K1K2(u->auth_protocol, key, kl, k1, k2);
    // The digest is defined over the message with these 12 bytes zero, so they are cleared before
    // the HMAC runs.
    memset(m.data() + at, 0, 12);
    if (kl == 20) calculate_hmac_sha_digest(mac, k1, k2, m.data(), static_cast<uint32_t>(m.size()));
    else calculate_hmac_md5_digest(mac, k1, k2, m.data(), static_cast<uint32_t>(m.size()));
    // Only the first 12 of the 16 or 20 digest bytes go into the message.
    memcpy(m.data() + at, mac, 12);
}

}  // namespace snmpfuzz
