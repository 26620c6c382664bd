/* The engine's statistics: one array of counters per MIB group, indexed by the object's last
 * arc (element 0 holds no object). */
#ifndef AGENT_SNMP_ENGINE_SNMP_STATS_H
#define AGENT_SNMP_ENGINE_SNMP_STATS_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* The snmp group of SNMPv2-MIB; element 30 is snmpEnableAuthenTraps (1 enabled, 2 disabled). */
extern uint32_t snmpgroup[33];
extern uint32_t usmStats_a[7];
extern uint32_t mpdStats_a[4];
extern uint32_t applStats_a[6];

enum {
    SNMP_STAT_IN_PKTS = 1, SNMP_STAT_OUT_PKTS = 2, SNMP_STAT_IN_BAD_VERSIONS = 3, SNMP_STAT_IN_ASN_PARSE_ERRS = 6,
    SNMP_STAT_ENABLE_AUTHEN_TRAPS = 30, SNMP_STAT_SILENT_DROPS = 31
};

#ifdef __cplusplus
}
#endif

#endif
