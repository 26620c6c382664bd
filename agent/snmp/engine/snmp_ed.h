/* SNMP messages between their BER form and the engine's records: SNMPv1, SNMPv2c and
 * SNMPv3 with the user-based security model. */
#ifndef AGENT_SNMP_ENGINE_SNMP_ED_H
#define AGENT_SNMP_ENGINE_SNMP_ED_H

#include <stdint.h>

#include "s_adutil.h"
#include "snmp_container.h"

#ifdef __cplusplus
extern "C" {
#endif

enum {
    SNMP_PDU_GET = 0xA0, SNMP_PDU_GETNEXT = 0xA1, SNMP_PDU_RESPONSE = 0xA2, SNMP_PDU_SET = 0xA3,
    SNMP_PDU_TRAP = 0xA4, SNMP_PDU_GETBULK = 0xA5, SNMP_PDU_INFORM = 0xA6, SNMP_PDU_TRAPV2 = 0xA7,
    SNMP_PDU_REPORT = 0xA8
};
enum { SNMP_MSG_FLAG_AUTH = 0x01, SNMP_MSG_FLAG_PRIV = 0x02, SNMP_MSG_FLAG_REPORTABLE = 0x04 };
enum { SNMP_SEC_LEVEL_NOAUTH = 1, SNMP_SEC_LEVEL_AUTHNOPRIV = 2, SNMP_SEC_LEVEL_AUTHPRIV = 3 };
enum { SNMP_SEC_MODEL_USM = 3 };

/* The engine's static work areas hold this many bindings. */
#define SNMP_MAX_VARBINDS 4096u

/* An SNMPv1 Trap-PDU. */
typedef struct snmp_trap {
    uint8_t *community;
    uint32_t community_len;
    snmp_container *enterprise;
    snmp_IPaddress agent_addr;
    snmp_net_addr *origin;
    int32_t generic_trap;
    int32_t specific_trap;
    uint32_t time_stamp;
    uint32_t varBind_count;
    snmp_varBind varBinds[];
} snmp_trap;

/* Size in bytes of a trap block with room for n bindings. */
size_t snmp_trap_size(uint32_t n);

/* The security data an authenticated SNMPv3 request came in with: the user's protocols and
 * its keys localised for the request's engine.  The answer to the request is secured with
 * them, so that it reads under the keys of the request even when the request changed the
 * user's keys or removed the user. */
typedef struct snmp_security_cache {
    uint8_t state; /* 0 empty, 1 authentication key, 2 authentication and privacy keys */
    uint8_t engineID_len;
    uint8_t userName_len;
    int32_t auth_protocol;
    int32_t priv_protocol;
    uint8_t engineID[32];
    uint8_t userName[32];
    uint8_t auth_key[20];
    uint8_t priv_key[20];
} snmp_security_cache;

typedef struct snmp_message {
    int32_t version;
    snmp_net_addr *origin;
    uint32_t community_size;
    uint32_t community_len;
    uint8_t *community;
    int32_t msgID;
    uint8_t auth_parms_len;
    uint8_t priv_parms_len;
    uint8_t msgFlags;
    int32_t msgMaxSize;
    int32_t securityModel;
    int32_t securityLevel;
    uint32_t authEngineID_len;
    uint8_t *authEngineID;
    int32_t authEngineBoots;
    int32_t authEngineTime;
    uint32_t userName_len;
    uint8_t *userName;
    uint32_t contextEngineID_len;
    uint8_t *contextEngineID;
    uint32_t contextName_len;
    uint8_t *contextName;
    uint8_t auth_parms[12];
    uint8_t priv_parms[8];
    uint8_t userName_buf[32];
    uint8_t authEngineID_buf[32];
    uint8_t contextName_buf[32];
    uint8_t contextEngineID_buf[32];
    uint32_t request_size;
    uint32_t trap_size;
    snmp_request *request;
    snmp_trap *trap;
    uint8_t pdu_type;
    snmp_security_cache security;
} snmp_message;

/* The byte side of a message. */
typedef struct snmp_msg_buffer {
    uint8_t *buffer;
    uint32_t buffer_size;
    uint8_t *data;
    uint32_t data_len;
    uint32_t flags;
} snmp_msg_buffer;
typedef snmp_msg_buffer snmp_encode_buffer;

/* Decode a message already decrypted in place: no security check, no decryption. */
#define SNMP_MSG_BUFFER_SKIP_SECURITY 0x01u

/* Decodes data/data_len (which the decoder may change in place: digest check, decryption)
 * into the message.  0 or a negative SNMP_RC code. */
int snmp_decode_message(snmp_message *msg, snmp_msg_buffer *buf);
/* Encodes the message into buffer/buffer_size; data/data_len describe the result. */
int snmp_encode_message(snmp_msg_buffer *buf, snmp_message *msg);

#ifdef __cplusplus
}
#endif

#endif
