/* The local engine's identity and the table of remote SNMPv3 engines. */
#ifndef AGENT_SNMP_ENGINE_SNMP_FWRKMIB_H
#define AGENT_SNMP_ENGINE_SNMP_FWRKMIB_H

#include <stdint.h>

#include "s_adutil.h"
#include "snmp_container.h"

#ifdef __cplusplus
extern "C" {
#endif

extern uint8_t engine_ID[32];
extern uint8_t engine_ID_len;
extern int32_t engine_boots;
extern uint32_t engine_boot_time;
extern int32_t engine_mms;
extern uint16_t engine_roles; /* 0x01 authoritative, 0x02 non-authoritative */
extern uint16_t engine_role;
extern uint8_t engine_discovery;
extern snmp_IPaddress snmp_agentIPaddress;
extern snmp_container *snmp_enterpriseID_p;

enum { SNMP_ROLE_AUTHORITATIVE = 0x01, SNMP_ROLE_NON_AUTHORITATIVE = 0x02 };

typedef struct snmp_engine_data {
    uint16_t roles;
    uint8_t discovery;
    uint8_t engine_ID_len;
    uint8_t engine_ID[32];
    int32_t mms;
    uint32_t boots;
} snmp_engine_data;

/* One remote engine.  An entry made by discovery stays unconfirmed until an authenticated
 * message passes the security check with it; unconfirmed entries do not set the window. */
typedef struct snmp_engine_entry {
    snmp_net_addr addr;
    uint8_t engine_ID_len;
    uint8_t engine_ID[32];
    int32_t boots;
    uint32_t time_base;
    int32_t remote_time;
    uint32_t mms;
    uint8_t confirmed;
} snmp_engine_entry;

typedef struct snmp_remote_engine {
    const snmp_net_addr *addr;
    uint8_t engine_ID_len;
    uint8_t engine_ID[32];
    uint32_t mms;
    uint32_t boots;
    int32_t time_base;
    uint32_t remote_time;
} snmp_remote_engine;

/* At most this many unconfirmed entries are kept; a new one replaces the oldest. */
#define SNMP_MAX_UNCONFIRMED_ENGINES 256u

int snmp_local_set_engine_data(const snmp_engine_data *data);
void snmp_local_set_agent_IPaddress(snmp_IPaddress address);
int snmp_local_set_agent_address(const snmp_net_addr *address);

snmp_engine_entry *snmp_create_engine_entry(void);
void snmp_free_engine_entry(snmp_engine_entry *e);
int snmp_add_engine_entry(snmp_engine_entry *e);
void snmp_delete_engine_entry(snmp_engine_entry *e);
snmp_engine_entry *snmp_find_engine_entry(const uint8_t *id, uint32_t len);
snmp_engine_entry *snmp_find_engine_entry_by_addr(const snmp_net_addr *addr);
int snmp_engineID_for_addr_known(const snmp_net_addr *addr);
int snmp_add_remote_engine(const snmp_remote_engine *r);
/* Number of entries in the remote engine table, and of the unconfirmed among them. */
uint32_t snmp_engine_table_count(uint32_t *unconfirmed);
/* The entry in slot index (insertion order), or null. */
snmp_engine_entry *snmp_engine_table_at(uint32_t index);
/* Empties the remote engine table. */
void snmp_clear_engine_table(void);

/* Makes the snmpEngine group's containers, records engine_boot_time and registers the group
 * with the managed-object handler, at the first call (later calls return 0): the
 * registration's result, or -4. */
int snmp_init_fwrkmib(void);
struct snmp_binder;
struct snmp_varBind;
int snmp_fwrk_request(struct snmp_binder *binder);
/* Get and GetNext of one binding: 0, -2 (an exception value or past the group), or an
 * error-status. */
int snmp_fwrk_get(struct snmp_varBind *vb);
int snmp_fwrk_getnext(struct snmp_varBind *vb);
/* Applies a local configuration value: 0, -2 (not a known setting), -10 (a bad value), -1. */
int snmp_local_config_set(struct snmp_varBind *vb);
/* The two vendor-subtree prefixes snmp_local_config_set knows. */
#define SNMP_LOCAL_CONFIG_PREFIX1 "1.3.6.1.4.1.57005.1"
#define SNMP_LOCAL_CONFIG_PREFIX2 "1.3.6.1.4.1.57005.2"

int snmp_print_version(void);
const char *snmp_get_ptr_to_version(void);

typedef struct snmp_thread_id {
    uint64_t process_id;
    uint64_t thread_id;
    uint64_t process_id2;
} snmp_thread_id;

void snmp_mp_get_thread_id(snmp_thread_id *t);
int snmp_mp_same_thread_id(const snmp_thread_id *a, const snmp_thread_id *b);
void snmp_mp_clear_thread_id(snmp_thread_id *t);
const char *snmp_mp_thread_id_as_string(void);
const char *snmp_mp_get_time_as_string(void);
void snmp_mp_sleep(uint32_t milliseconds);

/* Seconds since the epoch: the clock, or the time a test set. */
uint32_t snmp_ipc_time_in_seconds(void);
/* Tests: fixes the engine's clock at seconds (0 returns to the system clock). */
void snmp_ipc_set_time_in_seconds(uint32_t seconds);

#ifdef __cplusplus
}
#endif

#endif
