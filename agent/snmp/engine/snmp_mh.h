/* The engine's start-up and its handling of every datagram of the trap port. */
#ifndef AGENT_SNMP_ENGINE_SNMP_MH_H
#define AGENT_SNMP_ENGINE_SNMP_MH_H

#include <stdint.h>

#include "snmp_ed.h"

#ifdef __cplusplus
extern "C" {
#endif

int snmp_init_ovalis(void);
int snmp_init_message_handler(void);
/* Processes one datagram: 0 or the code of the first failure. */
int snmp_process_message(const snmp_net_addr *origin, const uint8_t *data, int length);
/* SNMPv2 answer to SNMPv1 terms; the number of bindings examined. */
int snmp_convert_pdu_v2_to_v1(snmp_request *request);
int get_v2_mms_v3(uint32_t msgMaxSize);
int snmp_reset_ovalis(uint32_t type);
/* The periodic clean-up point: the time at which it is next due. */
int snmp_base_cleanup(void);

#ifdef __cplusplus
}
#endif

#endif
