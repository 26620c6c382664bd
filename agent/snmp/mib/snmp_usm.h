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
/* Removes the user with the key's engine ID and user name: 0, or -2 when there is none. */
int snmp_usm_delete_userEntry(const snmp_usm_userEntry *key);
int snmp_usm_delete_user_entry(const snmp_usm_user_config *config);
/* flag 0: the first user; otherwise the first whose engine ID is not empty. */
snmp_usm_userEntry *snmp_first_usm_userEntry(uint32_t flag);
/* The user after e in table order, or null. */
snmp_usm_userEntry *snmp_next_usm_userEntry(const snmp_usm_userEntry *e);
/* One pass: mode 1 removes the users a request left at status 0; any other mode ages the
 * users that stay notInService, notReady or at 0 over two passes. */
void snmp_usm_cleanup_userTable(uint32_t mode);
void snmp_usm_cleanup(void);
void snmp_usm_print_config(void);
void snmp_usm_print_userTable(void);
void snmp_print_usm_user_data(const snmp_usm_user_config *config);

#define SNMP_USM_AGING_MARK 0x20u

struct snmp_binder;
/* Registers the usmUser handler (usmUserSpinLock, usmUserTable) with the managed-object
 * handler; the spin lock starts at the time in seconds. */
int snmp_usm_init(void);
int snmp_usm_init_usmUser(void);
int snmp_usm_user_request(struct snmp_binder *binder);
/* The dynamic configuration's hook for committed user changes. */
int remote_snmp_usm_user_set(int32_t operation, const snmp_usm_user_config *config);
/* The protocol table's own text for a dotted protocol OID (auth 1: authentication), or null. */
const char *snmp_usm_protocol_oid(const char *text, int auth);
int32_t snmp_usm_get_spinlock(void);
void snmp_usm_set_spinlock(int32_t value);

#ifdef __cplusplus
}
#endif

#endif
