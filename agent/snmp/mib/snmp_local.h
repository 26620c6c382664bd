/* The local set requests of the snmp and system groups, run by the groups' handlers or by the
 * functions a program (a test) gives. */
#ifndef AGENT_SNMP_MIB_SNMP_LOCAL_H
#define AGENT_SNMP_MIB_SNMP_LOCAL_H

#include "snmp_moh.h"

#ifdef __cplusplus
extern "C" {
#endif

/* The set handlers the local requests run; null: the groups' own handlers. */
void snmp_local_set_group_handlers(snmp_moh_function snmp_group, snmp_moh_function system_group);
/* Whether a local configuration change is being applied (set during the calls). */
extern int snmp_local_config_change;

#ifdef __cplusplus
}
#endif

#endif
