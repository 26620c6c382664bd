/* The usmUserTable store: users with their protocols and keys. */
#ifndef AGENT_SNMP_MIB_SNMP_USM_H
#define AGENT_SNMP_MIB_SNMP_USM_H

#include <stdint.h>

#include "snmp_services.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct snmp_usm_user_config {
    uint32_t engineID_len;
    const uint8_t *engineID;
    uint32_t userName_len;
    const uint8_t *userName;
    uint32_t authPassword_len;
    const uint8_t *authPassword;
    uint32_t privPassword_len;
    const uint8_t *privPassword;
    uint8_t auth_key_localized;
    uint8_t priv_key_localized;
    uint8_t auth_key[20];
    uint8_t priv_key[20];
    const char *auth_protocol; /* dotted OID text, null: none */
    const char *priv_protocol;
    int32_t storage_type;
    int32_t row_status;
} snmp_usm_user_config;

/* The code of the last failed create. */
extern int snmp_usm_create_user_rc;

snmp_usm_userEntry *snmp_usm_create_userEntry(const snmp_usm_user_config *config);
void snmp_usm_free_userEntry(snmp_usm_userEntry *e);
int snmp_usm_add_userEntry(snmp_usm_userEntry *e);
int snmp_usm_add_user_entry(const snmp_usm_user_config *config);
int snmp_usm_destroy_user_table(void);

#ifdef __cplusplus
}
#endif

#endif
