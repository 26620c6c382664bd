// The agent's SNMP response hook until SNMP polling groups exist: every finished request of
// the manager's receiver is traced, nothing else.
#include <cstdint>

#include "snmpasync.h"
#include "ywn.h"

extern "C" int handle_snmp_response_async(int32_t requestId, VarBinds *varbinds, SnmpDecodedPDU decodedPDU,
                                          void *caller) {
    TRC1_FUNCTION();
    (void)varbinds;
    (void)caller;
    TRC1(TRC1_SITUATION, "SNMP request %d finished %s", requestId, decodedPDU ? "with a response" : "without a response");
    return decodedPDU ? 0 : -18;
}
