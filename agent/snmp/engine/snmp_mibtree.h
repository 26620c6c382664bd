/* The MIB name tree's look-ups as the agent has them: no tree is loaded. */
#ifndef AGENT_SNMP_ENGINE_SNMP_MIBTREE_H
#define AGENT_SNMP_ENGINE_SNMP_MIBTREE_H

#include "snmp_container.h"

#ifdef __cplusplus
extern "C" {
#endif

/* SMI type, textual convention and access of an OID into info; 0, or SNMP_RC_NOT_FOUND. */
int snmp_get_value_info_for_oid(const snmp_container *oid, snmp_container *info);

#ifdef __cplusplus
}
#endif

#endif
