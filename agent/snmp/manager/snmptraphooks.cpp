// The SNMP engine's hooks as the agent gives them: the engine calls them by name for every
// PDU it decodes on the trap port and for every message it sends.  They are linked only into
// the agent (tests link the recording hooks instead), and forward to the trap listener.
#include <cstdint>

#include "snmp_services.h"
#include "snmp_mh.h"
#include "snmpeventqueryclass.h"
#include "ywn.h"

namespace {
// The listener drives the engine's message handler, which calls the hooks below.
struct TrapEngineLink {
    TrapEngineLink() { snmpEventEngine = {snmp_init_ovalis, snmp_process_message}; }
} trapEngineLink;
} // namespace

extern "C" int handle_snmp_trap(struct snmp_trap *trap) { return snmpEventHandleTrap(trap); }

extern "C" int handle_snmp_trapv2(snmp_request *request) { return snmpEventHandleTrapV2(request); }

extern "C" int handle_snmp_inform(snmp_request *request) { return snmpEventHandleInform(request); }

extern "C" int handle_snmp_report(snmp_request *) { return 0; }

extern "C" int handle_snmp_response(snmp_request *) { return 0; }

extern "C" int send_snmp_message(const struct snmp_net_addr *destination, const uint8_t *bytes, uint32_t length) {
    return snmpEventSendMessage(destination, bytes, length);
}

extern "C" int remote_snmp_config_set(void *) {
    TRC1_FUNCTION();
    TRC1(TRC1_STATE, "Warning==> In remote_snmp_config_set");
    return 0;
}

