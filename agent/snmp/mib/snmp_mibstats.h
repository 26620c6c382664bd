/* The system uptime's start. */
#ifndef AGENT_SNMP_MIB_SNMP_MIBSTATS_H
#define AGENT_SNMP_MIB_SNMP_MIBSTATS_H

#include "s_adutil.h"
#include "snmp_services.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Holds the second the uptime counts from, set by snmp_system_init_uptime; 0 means not started. */
extern uint32_t snmp_system_start_time;
void snmp_system_init_uptime(void);

#ifdef __cplusplus
}
#endif

#endif
