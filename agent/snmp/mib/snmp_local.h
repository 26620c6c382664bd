/* The local set requests of the snmp and system groups.  The agent registers neither group's
 * set handler here; a program (a test) gives the functions to run. */
#ifndef AGENT_SNMP_MIB_SNMP_LOCAL_H
#define AGENT_SNMP_MIB_SNMP_LOCAL_H

#include "snmp_moh.h"

#ifdef __cplusplus
extern "C" {
#endif

/* The set handlers the local requests run; null: the request fails with genErr. */
void snmp_local_set_group_handlers(snmp_moh_function snmp_group, snmp_moh_function system_group);
/* Whether a local configuration change is being applied (set during the calls). */
extern int snmp_local_config_change;

#ifdef __cplusplus
}
#endif

#endif
