// The host hooks the SNMP engine calls by name, for the tests and the SNMP harness: datagrams
// go out with one sendto on the destination family's socket; received notifications,
// responses and reports are recorded as copies (the engine's records live only during the
// call).  Communities are never traced.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "s_adutil.h"

namespace snmphooks {

struct Binding {
    std::string oid;
    uint8_t type = 0;
    std::string value;
};

struct Record {
    std::string hook;  // "trap", "trapv2", "inform", "report", "response"
    int32_t version = 0;
    uint8_t pdu = 0;
    int32_t msgID = 0;
    int32_t request_id = 0;
    int32_t error_status = 0;
    int32_t error_index = 0;
    int32_t level = 0;
    std::string community;
    std::string user;
    std::string context;
    std::string enterprise;  // SNMPv1 Trap-PDU
    int32_t generic = 0, specific = 0;
    uint32_t time_stamp = 0;
    std::string agent_addr;
    std::vector<Binding> bindings;
};

struct Sent {
    snmp_net_addr destination{};
    std::vector<uint8_t> bytes;
};

// The sockets send_snmp_message uses; -1 (the default): datagrams are only recorded and
// count as sent.
void set_sockets(int fd4, int fd6);
// What handle_snmp_inform returns (0 by default; -22 suppresses the acknowledgement).
void set_inform_result(int rc);
// Called with every record as it is made (the harness prints it).
void set_listener(std::function<void(const Record &)> listener);
// The newest records and datagrams sent, oldest first: at most kKept of each are kept.
constexpr size_t kKept = 1024;
std::vector<Record> records();
std::vector<Sent> sent();
void clear();

}  // namespace snmphooks
