// libsnmp's encoder and decoder behind neutral records (its headers clash with the engine's).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace libsnmp_side {

struct Var {
    std::vector<uint32_t> name;
    uint8_t type = 0;                 // the BER tag
    std::vector<uint8_t> bytes = {};  // strings, IpAddress
    std::vector<uint32_t> oid = {};   // OBJECT IDENTIFIER values
    int64_t integer = 0;           // INTEGER, Counter32, Gauge32, TimeTicks
    uint64_t counter64 = 0;
};

struct Pdu {
    int version;  // 0 or 1
    int type;     // PDU tag
    std::string community;
    int32_t request_id = 0, error_status = 0, error_index = 0;
    std::vector<Var> vars = {};
};

void init();
// snmp_build of the PDU; empty on failure.
std::vector<uint8_t> build(const Pdu &pdu);
// snmp_parse of the bytes; false on failure.
bool parse(const std::vector<uint8_t> &bytes, Pdu &out);

}  // namespace libsnmp_side
