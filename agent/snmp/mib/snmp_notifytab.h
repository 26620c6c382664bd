/* The SNMP-NOTIFICATION-MIB tables: snmpNotifyTable, snmpNotifyFilterProfileTable and
 * snmpNotifyFilterTable, with the filter decision. */
#ifndef AGENT_SNMP_MIB_SNMP_NOTIFYTAB_H
#define AGENT_SNMP_MIB_SNMP_NOTIFYTAB_H

#include <stdint.h>

#include "snmp_services.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct snmp_notify_notifyEntry {
    snmp_adminString name;
    snmp_adminString tag;
    int32_t type;
    int32_t storageType;
    int32_t rowStatus;
    uint8_t requestedStatus;
    uint8_t flags; /* complete bit 0x10: the tag; aging mark 0x20 */
} snmp_notify_notifyEntry;

typedef struct snmp_notify_filterPEntry {
    snmp_adminString paramsName;
    snmp_adminString profileName;
    int32_t storageType;
    int32_t rowStatus;
    uint8_t requestedStatus;
    uint8_t flags;
} snmp_notify_filterPEntry;

typedef struct snmp_notify_filterEntry {
    snmp_adminString profileName;
    snmp_container *subtree;
    snmp_container *mask;
    int32_t type;
    int32_t storageType;
    int32_t rowStatus;
    uint8_t requestedStatus;
    uint8_t flags;
} snmp_notify_filterEntry;

typedef struct snmp_notify_notify_config {
    uint32_t name_len;
    const uint8_t *name;
    uint32_t tag_len;
    const uint8_t *tag;
    int32_t type;
    int32_t storageType;
    int32_t rowStatus;
} snmp_notify_notify_config;

typedef struct snmp_notify_filter_profile_config {
    uint32_t paramsName_len;
    const uint8_t *paramsName;
    uint32_t profileName_len;
    const uint8_t *profileName;
    int32_t storageType;
    int32_t rowStatus;
} snmp_notify_filter_profile_config;

typedef struct snmp_notify_filter_config {
    uint32_t profileName_len;
    const uint8_t *profileName;
    const snmp_container *subtree;
    const snmp_container *mask;
    int32_t type;
    int32_t storageType;
    int32_t rowStatus;
} snmp_notify_filter_config;

int snmp_notify_add_notify_entry(const snmp_notify_notify_config *config);
int snmp_notify_add_filter_profile_entry(const snmp_notify_filter_profile_config *config);
int snmp_notify_add_filter_entry(const snmp_notify_filter_config *config);
/* One active filter row from a profile name and a dotted subtree: the add code, -1 for a bad OID. */
int snmp_notify_add_filterMember(const char *profile, const char *subtree, const snmp_container *mask, int32_t type,
                                 int32_t storage);
snmp_notify_notifyEntry *snmp_notify_find_notifyEntry(uint32_t len, const uint8_t *name);
snmp_notify_notifyEntry *snmp_first_notify_Entry(void);
snmp_notify_filterPEntry *snmp_notify_find_filterPEntry(uint32_t len, const uint8_t *name);
snmp_notify_filterEntry *snmp_notify_find_filterEntry(uint32_t len, const uint8_t *name, const snmp_container *subtree);
int snmp_notify_destroy_notify_table(void);
int snmp_notify_destroy_filter_profile_table(void);
int snmp_notify_destroy_filter_table(void);
/* 0 when the OID lies under the row's subtree and mask, -1 when not, -69. */
int snmp_notify_filter_match(const snmp_container *oid, const snmp_notify_filterEntry *row);
/* 0 included, -1 excluded, -2 no active row of the profile matches. */
int snmp_notify_oid_in_filter(uint32_t len, const uint8_t *profile, const snmp_container *oid);

struct snmp_binder;
/* The notification generation from the tables: every active notify row's tagged, active
   targets whose notify view holds the notification get an SNMPv2-Trap; 0 or the code of the
   last failed send.  The request's address, version, security fields and community are given
   back as they were.  snmp_generate_notification (the engine's originator calls it) is this. */
int snmp_notify_generate(snmp_request *request);
/* Sends in the engine generator's place (tests); null: the engine's snmp_generate_packet, or
   -1 for every send in a program without it. */
void snmp_notify_set_sender(int (*sender)(snmp_request *request));
int snmp_notify_init(void);
int snmp_notify_request(struct snmp_binder *binder);
void snmp_notify_cleanup(void);
void snmp_notify_print_config(void);
int remote_snmp_notify_set(int32_t operation, const snmp_notify_notify_config *config);
int remote_snmp_notify_filter_profile_set(int32_t operation, const snmp_notify_filter_profile_config *config);
int remote_snmp_notify_filter_set(int32_t operation, const snmp_notify_filter_config *config);

#ifdef __cplusplus
}
#endif

#endif
