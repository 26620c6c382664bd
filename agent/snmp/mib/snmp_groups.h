/* The engine's scalar groups: snmpMPDStats, usmStats, the snmp group with
 * snmpEnableAuthenTraps, snmpSet with snmpSetSerialNo, and the system group with sysORTable. */
#ifndef AGENT_SNMP_MIB_SNMP_GROUPS_H
#define AGENT_SNMP_MIB_SNMP_GROUPS_H

#include <stdint.h>

#include "snmp_services.h"

#ifdef __cplusplus
extern "C" {
#endif

struct snmp_binder;
struct snmp_container;

int snmp_mpd_init(void);
int snmp_mpd_init_mpdStats(void);
int snmp_usm_init_usmStats(void);
int snmp_init_snmp_group(void);
int snmp_init_snmp_set_group(void);
int snmp_init_system_group(void);
int snmp_mpdStats_request(struct snmp_binder *binder);
int snmp_usmStats_request(struct snmp_binder *binder);
int snmp_snmp_request(struct snmp_binder *binder);
int snmp_snmpSet_request(struct snmp_binder *binder);
int snmp_system_request(struct snmp_binder *binder);

/* The record a committed or undone snmpEnableAuthenTraps or system value is reported with
 * to the host's configuration hook remote_snmp_config_set (the trap listener's): the
 * subtree's length, the OID and the value.  A non-zero answer refuses the change; a program
 * without the hook takes every change. */
typedef struct snmp_config_set_record {
    uint32_t subtree_len;
    const struct snmp_container *oid;
    const struct snmp_container *value;
} snmp_config_set_record;
int remote_snmp_config_set(void *request);

/* 0; -9 an invalid OID text; -3 a row with that OID; -4; -37 a description not NVT ASCII. */
int snmp_add_agent_capabilities(const char *oid, const char *description);
/* 0, or -2 when no row has that OID text. */
int snmp_delete_agent_capabilities(const char *oid);
int32_t snmp_get_snmpSetSerialNo(void);
void snmp_set_snmpSetSerialNo(int32_t value);

#ifdef __cplusplus
}
#endif

#endif
