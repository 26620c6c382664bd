/* The vacmContextTable as the engine's SNMPv3 check uses it. */
#ifndef AGENT_SNMP_MIB_SNMP_VACM_H
#define AGENT_SNMP_MIB_SNMP_VACM_H

#include "snmp_services.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Adds a context of that name: 0, -3 for a duplicate, -4, -69, -70 (above 32 bytes). */
int snmp_vacm_add_context_entry(const snmp_adminString *name);
void snmp_vacm_destroy_context_table(void);

#ifdef __cplusplus
}
#endif

#endif
