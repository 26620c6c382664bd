/* The SNMP stack's codec lock: the engine holds it around SNMPv3 header decoding, the
 * manager around its own SNMPv3 encoding and report handling. */
#ifndef AGENT_SNMP_MANAGER_SNMPPARSINGLOCK_H
#define AGENT_SNMP_MANAGER_SNMPPARSINGLOCK_H

#include "ywn.h"

#ifdef __cplusplus
extern "C" {
#endif

extern SVC1_Lock snmpParsingLock;
/* The lock, initialised (recursive) once on the first call. */
SVC1_Lock *snmpParsingLockGet(void);

#ifdef __cplusplus
}
#endif

#endif
