/* The SNMP-COMMUNITY-MIB module: snmpCommunityTable and the target-address extension columns,
 * and the choice of the community for an outgoing notification. */
#ifndef AGENT_SNMP_MIB_SNMP_COMMUNITY_H
#define AGENT_SNMP_MIB_SNMP_COMMUNITY_H

#include <stdint.h>

#include "s_adutil.h"
#include "snmp_services.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct snmp_community_commEntry {
    snmp_adminString index;
    snmp_adminString name;
    snmp_adminString securityName;
    snmp_adminString contextEngineID;
    snmp_adminString contextName;
    snmp_adminString transportTag;
    int32_t storageType;
    int32_t rowStatus;
    uint8_t requestedStatus;
    uint8_t flags; /* complete bits 0x10 name, 0x20 security name; aging mark 0x80 */
} snmp_community_commEntry;

typedef struct snmp_community_config {
    uint32_t index_len;
    const uint8_t *index;
    uint32_t name_len;
    const uint8_t *name;
    uint32_t securityName_len;
    const uint8_t *securityName;
    uint32_t contextEngineID_len;
    const uint8_t *contextEngineID;
    uint32_t contextName_len;
    const uint8_t *contextName;
    uint32_t transportTag_len;
    const uint8_t *transportTag;
    int32_t storageType;
    int32_t rowStatus;
} snmp_community_config;

extern int snmp_community_create_comm_rc;

int snmp_community_add_comm_entry(const snmp_community_config *config);
int snmp_community_delete_comm_entry(uint32_t index_len, const uint8_t *index);
int snmp_community_destroy_comm_table(void);
snmp_community_commEntry *snmp_first_communityEntry(void);
snmp_community_commEntry *snmp_community_find_commEntry(uint32_t index_len, const uint8_t *index);
void snmp_community_cleanup_commTable(uint32_t mode);
void snmp_community_cleanup(void);
/* The community of an outgoing notification: 0 (written into the request) or -2. */
int snmp_community_for_notify(snmp_request *request);
struct snmp_message;
/* The row that authenticated the request message accepted last, null when none. */
extern snmp_community_commEntry *current_community_p;
/* 0 accepted (the message takes the row's security name and context), -14 no row accepts it,
   -62 another context engine, -71 an unknown context, -1 an unhandled PDU type. */
int snmp_community_auth_msg(const snmp_net_addr *origin, struct snmp_message *message);

struct snmp_binder;
int snmp_community_init(void);
int snmp_community_request(struct snmp_binder *binder);
/* Writes the table to standard output; community names are never printed. */
void snmp_community_print_config(void);
void snmp_community_print_commTable(void);
int remote_snmp_community_set(int32_t operation, const snmp_community_config *config);

#ifdef __cplusplus
}
#endif

#endif
