/* What the SNMP engine calls of its neighbours by name: the manager interface's codec lock,
 * and the agent-side user store and context table.  The engine
 * links none of them; the program that links the engine links them. */
#ifndef AGENT_SNMP_ENGINE_SNMP_SERVICES_H
#define AGENT_SNMP_ENGINE_SNMP_SERVICES_H

#include <stdint.h>

#include "snmp_container.h"

#ifdef __cplusplus
extern "C" {
#endif

struct SVC1_Lock;

/* The codec lock (recursive), made once on its first use. */
struct SVC1_Lock *snmpParsingLockGet(void);

enum { SNMP_USM_KEY_AUTH_LOCALIZED = 0x01, SNMP_USM_KEY_PRIV_LOCALIZED = 0x02,
       SNMP_USM_KEY_AUTH_GIVEN = 0x04, SNMP_USM_KEY_PRIV_GIVEN = 0x08, SNMP_USM_KEY_AGING = 0x20 };
enum { SNMP_AUTH_NONE = 1, SNMP_AUTH_HMAC_MD5 = 2, SNMP_AUTH_HMAC_SHA = 3, SNMP_AUTH_MD5_ALT = 16 };
enum { SNMP_PRIV_NONE = 1, SNMP_PRIV_DES = 2 };

/* One usmUserTable row. */
typedef struct snmp_usm_userEntry {
    snmp_adminString engineID;
    snmp_adminString userName;
    uint8_t key_flags;
    uint8_t set_flags;
    int32_t auth_protocol;
    int32_t priv_protocol;
    uint8_t auth_key[20];
    uint8_t priv_key[20];
    uint8_t user_public[32];
    uint8_t user_public_len;
    int32_t storage_type;
    int32_t row_status;
    int32_t requested_status;
} snmp_usm_userEntry;

snmp_usm_userEntry *snmp_usm_find_userEntry(uint32_t engine_id_len, const uint8_t *engine_id,
                                            uint32_t user_len, const uint8_t *user);

/* The user of the SNMPv3 message the calling thread processes (null when none). */
extern SNMP_THREAD_LOCAL snmp_usm_userEntry *current_usm_user_p;

/* A vacmContextTable entry: the context name first. */
typedef struct snmp_vacm_contextEntry {
    snmp_adminString contextName;
} snmp_vacm_contextEntry;

snmp_vacm_contextEntry *snmp_vacm_find_contextEntry(uint32_t name_len, const uint8_t *name);

/* A vacmSecurityToGroupTable row. */
typedef struct snmp_vacm_groupEntry {
    int32_t securityModel;
    snmp_adminString securityName;
    snmp_adminString groupName;
    int32_t storageType;
    uint8_t rowStatus;
    uint8_t requestedStatus;
    uint8_t flags;
} snmp_vacm_groupEntry;

/* A vacmAccessTable row. */
typedef struct snmp_vacm_accessEntry {
    snmp_adminString groupName;
    snmp_adminString contextPrefix;
    int32_t securityModel;
    int32_t securityLevel;
    int32_t contextMatch;
    snmp_adminString readViewName;
    snmp_adminString writeViewName;
    snmp_adminString notifyViewName;
    int32_t storageType;
    uint8_t rowStatus;
    uint8_t requestedStatus;
    uint8_t flags;
} snmp_vacm_accessEntry;

/* The group of a security model and name, or null. */
snmp_vacm_groupEntry *snmp_vacm_find_groupEntry(int32_t model, uint32_t name_len, const uint8_t *name);
/* The access row of exactly these index values (the context compared for equality), or null. */
snmp_vacm_accessEntry *snmp_vacm_find_accessEntry(uint32_t group_len, const uint8_t *group, uint32_t context_len,
                                                  const uint8_t *context, int32_t model, int32_t level);
/* 0 when the OID is in the named view, else -1; subtree 1 also answers 0 for an OID that is a
 * prefix of one of the view's subtrees (something below it may be visible). */
int snmp_vacm_oid_in_view(uint32_t view_len, const uint8_t *view, const snmp_container *oid, int subtree);

struct snmp_binder;
struct snmp_net_addr;
struct snmp_trap;

/* The host's hooks.  send_snmp_message sends one datagram: 0 when every byte left, else -1.
 * The handle_ hooks get records valid only during the call. */
int send_snmp_message(const struct snmp_net_addr *destination, const uint8_t *bytes, uint32_t length);
int handle_snmp_trap(struct snmp_trap *trap);
int handle_snmp_trapv2(snmp_request *request);
int handle_snmp_inform(snmp_request *request);
int handle_snmp_report(snmp_request *request);
int handle_snmp_response(snmp_request *request);

/* The agent-side MIB modules: the system uptime in hundredths of a second, and the
 * notification originator (0 or the last failure). */
uint32_t snmp_get_sysUptime(void);
int snmp_generate_notification(snmp_request *request);
int snmp_reset_snmp_group(void);
int snmp_mpd_reset_mpdStats(void);
int snmp_appl_reset_applStats(void);
int snmp_usm_reset_usmStats(void);

/* Run the snmp group's and the system group's set handler for one prepared binding, through
 * the set test and, when that passes, the commit; the handler's result. */
int snmp_local_snmp_request(struct snmp_binder *binder);
int snmp_local_system_request(struct snmp_binder *binder);

#ifdef __cplusplus
}
#endif

#endif
