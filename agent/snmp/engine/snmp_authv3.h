/* The user-based security model: the check of incoming SNMPv3 messages, the outgoing
 * digest, the DES privacy transform and the key functions. */
#ifndef AGENT_SNMP_ENGINE_SNMP_AUTHV3_H
#define AGENT_SNMP_ENGINE_SNMP_AUTHV3_H

#include <stdint.h>

#include "snmp_ed.h"
#include "snmp_services.h"

#ifdef __cplusplus
extern "C" {
#endif

/* The current context of the access check (set by snmp_auth_msg_v3, per thread). */
extern SNMP_THREAD_LOCAL snmp_vacm_contextEntry *current_vacm_context_p;

int snmp_auth_msg_v3a(const snmp_net_addr *origin, snmp_msg_buffer *buf, snmp_message *msg, uint8_t *auth_parms_pos);
int snmp_auth_msg_v3(const snmp_net_addr *origin, const snmp_message *msg);
int snmp_auth_msg_v3_out(const snmp_message *msg, snmp_msg_buffer *buf, uint8_t *auth_parms_pos);
/* The security data of the request that msg answers, when msg is the answer (a GetResponse at
 * the request's level to the request's user and engine); null otherwise. */
const snmp_security_cache *snmp_security_cache_for(const snmp_message *msg);
/* Forgets the kept keys (cleansed). */
void snmp_security_cache_clear(snmp_security_cache *c);

void calculate_hmac_md5_digest(uint8_t digest[16], const uint8_t k1[64], const uint8_t k2[64], const uint8_t *data, uint32_t len);
void calculate_hmac_sha_digest(uint8_t digest[20], const uint8_t k1[64], const uint8_t k2[64], const uint8_t *data, uint32_t len);
int snmp_keys_create_64K1K2(int protocol, const uint8_t *key, uint32_t key_len, uint8_t k1[64], uint8_t k2[64]);
int snmp_keys_password_to_key(int protocol, const uint8_t *password, uint32_t password_len, uint8_t *key, uint32_t key_size);
int snmp_keys_localize_key(int protocol, const uint8_t *key, uint32_t key_len, const uint8_t *engine_id,
                           uint32_t engine_id_len, uint8_t *out, uint32_t out_size);
int snmp_keys_getkey_from_key_change(int protocol, const uint8_t *old_key, uint32_t old_key_len, uint8_t *out,
                                     uint32_t out_size, const uint8_t *key_change, uint32_t key_change_len);
int snmp_keys_generate_key_change(int protocol, const uint8_t *old_key, uint32_t old_key_len, const uint8_t *new_key,
                                  uint32_t new_key_len, uint8_t *out, uint32_t out_size);

int snmp_encrypt_with_salt(const uint8_t *key, uint8_t *data, uint32_t *len, uint8_t *salt);
/* Decrypts in place; the length becomes the decrypted scoped PDU's (-1 when its BER length
 * cannot be read or is longer than the cipher text). */
int snmp_decrypt_with_salt(const uint8_t *key, uint8_t *data, uint32_t *len, const uint8_t *salt);

/* The salt counter's next value (it starts at a random value each start). */
uint32_t snmp_iv_counter_peek(void);

#ifdef __cplusplus
}
#endif

#endif
