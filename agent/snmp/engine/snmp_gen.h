/* The message generator: completes, encodes and sends GetResponses, Reports, requests and
 * notifications through the host's send_snmp_message. */
#ifndef AGENT_SNMP_ENGINE_SNMP_GEN_H
#define AGENT_SNMP_ENGINE_SNMP_GEN_H

#include "snmp_ed.h"

#ifdef __cplusplus
extern "C" {
#endif

int snmp_init_message_generator(void);
int snmp_generate_message(const snmp_net_addr *destination, snmp_message *msg);
int snmp_generate_packet(snmp_request *request);
int snmp_generate_request(const snmp_net_addr *destination, const uint8_t *community, uint32_t community_len,
                          snmp_request *request);
int snmp_generate_trap(snmp_trap *trap);
int snmp_generate_report_pdu(snmp_message *failed, snmp_msg_buffer *buf, int code);
snmp_IPaddress get_agent_address(void);
/* The community of requests that name none: VEV_SNMP_DEFAULT_COMMUNITY, read once, else
 * "vorpal".  Never traced. */
const uint8_t *snmp_default_community(uint32_t *length);
/* The SNMPv3 msgID counter (0 until the first SNMPv3 message). */
extern int32_t msgID;

#ifdef __cplusplus
}
#endif

#endif
