// The agent's SNMP response hook: every finished request of the manager's receiver goes to
// the SNMP polling group that sent it.
#include <cstdint>

#include "snmpasync.h"
#include "snmpqueryclass.h"

extern "C" int handle_snmp_response_async(int32_t requestId, VarBinds *varbinds, SnmpDecodedPDU decodedPDU,
                                          void *caller) {
    return snmpPollingGroupResponse(requestId, varbinds, decodedPDU, caller);
}
