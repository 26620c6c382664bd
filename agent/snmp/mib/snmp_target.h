/* The SNMP-TARGET-MIB module: snmpTargetAddrTable, snmpTargetParamsTable, snmpTargetSpinLock
 * and the application statistics, with the tag search the notification generator uses. */
#ifndef AGENT_SNMP_MIB_SNMP_TARGET_H
#define AGENT_SNMP_MIB_SNMP_TARGET_H

#include <stdint.h>

#include "s_adutil.h"
#include "snmp_services.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct snmp_target_addrEntry {
    snmp_adminString name;
    snmp_net_addr address;
    uint32_t timeout;
    uint32_t retryCount;
    snmp_adminString tagList;
    snmp_adminString params;
    int32_t storageType;
    int32_t rowStatus;
    uint8_t requestedStatus;
    uint8_t flags; /* complete bits 0x10 TDomain, 0x20 TAddress, 0x40 params; aging mark 0x80 */
    snmp_adminString tMask;
    uint32_t mms;
} snmp_target_addrEntry;

typedef struct snmp_target_paramsEntry {
    snmp_adminString name;
    int32_t mpModel;
    int32_t securityModel;
    snmp_adminString securityName;
    int32_t securityLevel;
    int32_t storageType;
    int32_t rowStatus;
    uint8_t requestedStatus;
    uint8_t flags; /* complete bits 0x10 MP model, 0x20 security model, 0x40 name, 0x80 level */
    uint8_t aging; /* 0x80 aging mark */
} snmp_target_paramsEntry;

typedef struct snmp_target_addr_config {
    uint32_t name_len;
    const uint8_t *name;
    const snmp_net_addr *address;
    uint32_t timeout;
    uint32_t retryCount;
    uint32_t tagList_len;
    const uint8_t *tagList;
    uint32_t params_len;
    const uint8_t *params;
    int32_t storageType;
    int32_t rowStatus;
    const snmp_net_addr *tMask;
    uint32_t mms;
} snmp_target_addr_config;

typedef struct snmp_target_params_config {
    uint32_t name_len;
    const uint8_t *name;
    int32_t mpModel;
    int32_t securityModel;
    uint32_t securityName_len;
    const uint8_t *securityName;
    int32_t securityLevel;
    int32_t storageType;
    int32_t rowStatus;
} snmp_target_params_config;

extern int snmp_target_create_addr_rc;
extern int snmp_target_create_params_rc;

/* 0, or the create or insert code (-3, -4, -36, -69, -70). */
int snmp_target_add_addr_entry(const snmp_target_addr_config *config);
int snmp_target_add_params_entry(const snmp_target_params_config *config);
/* 0 or -2; only the name is read. */
int snmp_target_delete_addr_entry(const snmp_target_addr_config *config);
int snmp_target_delete_params_entry(const snmp_target_params_config *config);
int snmp_target_destroy_addr_table(void);
int snmp_target_destroy_params_table(void);
snmp_target_addrEntry *snmp_first_target_addrEntry(void);
snmp_target_paramsEntry *snmp_first_target_paramsEntry(void);
snmp_target_addrEntry *snmp_next_target_addrEntry(const snmp_target_addrEntry *e);
snmp_target_addrEntry *snmp_target_find_addrEntry(uint32_t name_len, const uint8_t *name);
snmp_target_paramsEntry *snmp_target_find_paramsEntry(uint32_t name_len, const uint8_t *name);
/* The next address row after the named one (no bytes: from the head) whose tag list contains
 * the tag's text; null when none, or when the named row does not exist. */
snmp_target_addrEntry *snmp_target_find_addrEntry_by_tag(uint32_t start_len, const uint8_t *start, uint32_t tag_len,
                                                         const uint8_t *tag);
void snmp_target_cleanup_addrTable(uint32_t mode);
void snmp_target_cleanup_paramsTable(uint32_t mode);

struct snmp_binder;
/* Registers the snmpTargetObjects handler; resets the application statistics. */
int snmp_target_init(void);
int snmp_target_request(struct snmp_binder *binder);
/* One aging pass over the address, then the parameters table. */
void snmp_target_cleanup(void);
void snmp_target_print_config(void);
int snmp_appl_init(void);
int remote_snmp_target_addr_set(int32_t operation, const snmp_target_addr_config *config);
int remote_snmp_target_params_set(int32_t operation, const snmp_target_params_config *config);
struct snmp_row_module;
struct snmp_row_table;
/* The module and address table the extension columns (snmpTargetAddrTMask, snmpTargetAddrMMS)
 * are set through: extension column c is the table's column first_ext_col + c. */
void snmp_target_addr_rows(struct snmp_row_module **module, struct snmp_row_table **table, uint32_t *first_ext_col);
int32_t snmp_target_get_spinlock(void);
void snmp_target_set_spinlock(int32_t value);

#ifdef __cplusplus
}
#endif

#endif
