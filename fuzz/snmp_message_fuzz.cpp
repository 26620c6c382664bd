// snmp_decode_message over arbitrary datagrams with an MD5/DES and a SHA/DES user.  SNMPv3
// inputs are also decoded with a valid digest and the engine's clock set to their boots and
// time, so that decryption and the scoped PDU are reached; decoded messages are encoded again
// and the encoding must decode.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "snmp_asn1.h"
#include "snmp_authv3.h"
#include "snmp_ed.h"
#include "snmp_fuzz_sign.h"
#include "snmp_fwrkmib.h"
#include "snmp_usm.h"
#include "snmp_vacm.h"
#include "ywn.h"

namespace {

// Bindings that a request or trap has room for. The allocations and the sizes told to the decoder
// in reset() must both use it.
constexpr uint32_t kRoom = 64;

// Everything one decoded message needs. The request and trap are allocated once and reused for
// each input, so a decode replaces what the previous one left.
struct Area {
    snmp_message msg{};
    uint8_t community[256]{};
    snmp_request *request = snmp_create_snmp_request(1, kRoom);
    snmp_trap *trap = static_cast<snmp_trap *>(calloc(1, snmp_trap_size(kRoom)));
    snmp_net_addr origin{};
    // Clearing the message also wipes its pointers and room sizes, so they are all put back before
    // each decode.
    void reset() {
        memset(&msg, 0, sizeof msg);
        msg.community = community;
        msg.community_size = sizeof community;
        msg.request = request;
        msg.trap = trap;
        msg.request_size = static_cast<uint32_t>(snmp_request_size(kRoom));
        msg.trap_size = static_cast<uint32_t>(snmp_trap_size(kRoom));
        origin.domain = 1;
        origin.address.family = 1;
        msg.origin = &origin;
    }
    // The decoder gets the caller's bytes themselves, not a copy, which is why the caller fills
    // its vector from the input again before the next decode.
    int decode(std::vector<uint8_t> &bytes, uint32_t flags = 0) {
        reset();
        snmp_msg_buffer b{};
        b.data = bytes.data();
        b.data_len = static_cast<uint32_t>(bytes.size());
        b.flags = flags;
        return snmp_decode_message(&msg, &b);
    }
};

void add_user(const char *name, const char *auth, const char *pw) {
    snmp_usm_user_config c{};
    c.userName = reinterpret_cast<const uint8_t *>(name);
    c.userName_len = static_cast<uint32_t>(strlen(name));
    c.authPassword = c.privPassword = reinterpret_cast<const uint8_t *>(pw);
    c.authPassword_len = c.privPassword_len = static_cast<uint32_t>(strlen(pw));
    c.auth_protocol = auth;
    c.priv_protocol = "1.3.6.1.6.3.10.1.2.2";
    c.storage_type = 2;
    c.row_status = 1;
    snmp_usm_add_user_entry(&c);
}

void set_up() {
    TRC1_Set("NONE");
    // The clock stands still at this value. The boot time worked out for SNMPv3 messages subtracts
    // from the same constant, so the two must stay equal.
    snmp_ipc_set_time_in_seconds(1700000000u);
    snmp_engine_data d{};
    d.roles = 3;
    d.discovery = 1;
    d.engine_ID_len = 5;
    memcpy(d.engine_ID, "\x80\x00\x1f\x88\x01", 5);
    d.mms = 8192;
    d.boots = 1;
    snmp_local_set_engine_data(&d);
    add_user("md5des", "1.3.6.1.6.3.10.1.1.2", "authpass1");
    add_user("shades", "1.3.6.1.6.3.10.1.1.3", "authpass2");
    snmp_adminString empty{0, nullptr};
    snmp_vacm_add_context_entry(&empty);
}

using snmpfuzz::auth_offset;
using snmpfuzz::sign;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    // The comma expression runs set_up() once, on the first input, and then yields true.
    static bool ready = (set_up(), true);
    (void)ready;
    // The second area takes the decoded re-encoding, so that the first still holds the binding
    // count it is compared with.
    static Area area, again;
    // The largest UDP payload over IPv4: 65535 less 20 bytes of IP header and 8 of UDP header.
    if (size > 65507) return 0;
    std::vector<uint8_t> bytes(data, data + size);
    int rc = area.decode(bytes);
    snmp_auth_msg_v3(nullptr, &area.msg);

    // SNMPv3: a valid digest, and the local engine's boots and time those of the message.
    bytes.assign(data, data + size);
    // A version 3 message goes on even if its decode failed, since its header fields may be filled
    // in by then; the checks below decide whether they are usable.
    if (area.decode(bytes, SNMP_MSG_BUFFER_SKIP_SECURITY) == 0 || area.msg.version == 3) {
        long at = area.msg.version == 3 ? auth_offset(bytes) : -1;
        if (at >= 0 && area.msg.authEngineID_len >= 1 && area.msg.authEngineTime >= 0) {
            snmp_engine_data d{};
            d.roles = 3;
            d.discovery = 1;
            d.engine_ID_len = static_cast<uint8_t>(area.msg.authEngineID_len);
            memcpy(d.engine_ID, area.msg.authEngineID, area.msg.authEngineID_len);
            d.mms = 8192;
            d.boots = static_cast<uint32_t>(area.msg.authEngineBoots);
            if (snmp_local_set_engine_data(&d) == 0) {
                // With a message time of 500 the boot time becomes 1699999500, and the fixed clock
                // less that gives 500 again.
                engine_boot_time = 1700000000u - static_cast<uint32_t>(area.msg.authEngineTime);
                std::vector<uint8_t> signed_bytes(data, data + size);
                // Reads the user name and engine ID from area.msg, so it has to run before the
                // next decode, which clears that message.
                sign(signed_bytes, at, area.msg);
                rc = area.decode(signed_bytes);
                snmp_auth_msg_v3(nullptr, &area.msg);
            }
        }
    }

    // Round trip: what decoded encodes, and the encoding decodes.
    if (rc == 0 && area.msg.version != 3) {
        // For these versions rc is still the first decode's result, while area.msg holds the
        // second decode of the same input. The room exceeds the largest input accepted.
        std::vector<uint8_t> out(70000);
        snmp_msg_buffer b{};
        b.buffer = out.data();
        b.buffer_size = static_cast<uint32_t>(out.size());
        if (area.msg.pdu_type != SNMP_PDU_TRAP) area.request->pdu_type = area.msg.pdu_type;
        if (snmp_encode_message(&b, &area.msg) == 0) {
            // The encoder reports where its output starts and how long it is; b.buffer is only the
            // room it was given.
            std::vector<uint8_t> enc(b.data, b.data + b.data_len);
            // An encoder that refuses is no finding, but output that does not decode stops the
            // run.
            if (again.decode(enc) != 0) abort();
            // Traps are left out because their bindings are in the trap record, not in the
            // request.
            if (area.msg.pdu_type != SNMP_PDU_TRAP && again.request->varBind_count != area.request->varBind_count) abort();
        }
    }
    return 0;
}
