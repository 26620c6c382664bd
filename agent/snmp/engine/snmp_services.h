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

#ifdef __cplusplus
}
#endif

#endif
