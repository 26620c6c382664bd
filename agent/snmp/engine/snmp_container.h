/* The SNMP engine's records: return codes, value containers, variable bindings,
 * SnmpAdminString records and requests.  Plain C, usable from C++. */
#ifndef AGENT_SNMP_ENGINE_SNMP_CONTAINER_H
#define AGENT_SNMP_ENGINE_SNMP_CONTAINER_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
/* C++ has the keyword thread_local, which C11 spells _Thread_local, so per-thread data in code
   shared by both languages is declared through this macro. */
#define SNMP_THREAD_LOCAL thread_local
#else
#define SNMP_THREAD_LOCAL _Thread_local
#endif

/* Zero is success and the failures are negative, which lets callers test if (rc) and pass the
   value on unchanged. The numbers are spelt out and -27 is left out, so a table indexed by the
   negated code needs a hole there. */
typedef enum SNMP_RC {
    SNMP_RC_OK = 0,
    SNMP_RC_NOK = -1,
    SNMP_RC_NOT_FOUND = -2,
    SNMP_RC_DUPLICATE = -3,
    SNMP_RC_OUT_OF_MEMORY = -4,
    SNMP_RC_OUT_OF_BUFFER = -5,
    SNMP_RC_OUT_OF_VARBINDS = -6,
    SNMP_RC_EXCEEDED_LIMITS = -7,
    SNMP_RC_INVALID_TRAP_TYPE = -8,
    SNMP_RC_INVALID_OID = -9,
    SNMP_RC_INVALID_VALUE = -10,
    SNMP_RC_INVALID_VALUE_REP = -11,
    SNMP_RC_DECODE_ERROR = -12,
    SNMP_RC_ENCODE_ERROR = -13,
    SNMP_RC_NOT_AUTHENTICATED = -14,
    SNMP_RC_INVALID_RESET_TYPE = -15,
    SNMP_RC_NO_CONNECTION = -16,
    SNMP_RC_WRONG_SUBAGENT = -17,
    SNMP_RC_TIMEOUT = -18,
    SNMP_RC_INVALID_SUBAGENT_TYPE = -19,
    SNMP_RC_INVALID_SNMP_DOMAIN = -20,
    SNMP_RC_INVALID_PDU_TYPE = -21,
    SNMP_RC_NEED_RESPONSE = -22,
    SNMP_RC_NEED_OPEN_FIRST = -23,
    SNMP_RC_HIGH_PRIOR_REGISTERED = -24,
    SNMP_RC_VIEW_SELECT_NO_SUPPORT = -25,
    SNMP_RC_BULK_SELECT_NO_SUPPORT = -26,
    SNMP_RC_UNSUPPORTED_QOS = -28,
    SNMP_RC_UNKNOWN_USER = -29,
    SNMP_RC_NOT_IN_VIEW = -30,
    SNMP_RC_UNAUTHORIZED_OPERATION = -31,
    SNMP_RC_NOT_IN_WINDOW = -32,
    SNMP_RC_WRONG_DIGEST = -33,
    SNMP_RC_UNKNOWN_CONTEXT = -34,
    SNMP_RC_UNKNOWN_ACL = -35,
    SNMP_RC_INCONSISTENT_VALUE = -36,
    SNMP_RC_INVALID_ASCII_NVT = -37,
    SNMP_RC_INVALID_PROXY = -38,
    SNMP_RC_DECRYPT_ERROR = -39,
    SNMP_RC_UNKNOWN_USEC_MODEL = -40,
    SNMP_RC_INVALID_PARAMETERS = -41,
    SNMP_RC_INVALID_USER_NAME = -42,
    SNMP_RC_INVALID_CTX_SELECTOR = -43,
    SNMP_RC_INVALID_MD5_DIGEST = -44,
    SNMP_RC_UNKNOWN_AGENTID = -45,
    SNMP_RC_CODE_OUT_OF_SYNC = -46,
    SNMP_RC_DUPLICATE_SAME = -47,
    SNMP_RC_MPD_INVALID_HDR_DATA = -48,
    SNMP_RC_MPD_INVALID_MSGID = -49,
    SNMP_RC_MPD_INVALID_MMS = -50,
    SNMP_RC_MPD_INVALID_MSGFLAGS = -51,
    SNMP_RC_MPD_INVALID_SECMODEL = -52,
    SNMP_RC_MPD_INVALID_AUTHENGINEID = -53,
    SNMP_RC_MPD_INVALID_AUTHBOOTS = -54,
    SNMP_RC_MPD_INVALID_AUTHTIME = -55,
    SNMP_RC_MPD_INVALID_USERNAME = -56,
    SNMP_RC_MPD_INVALID_CTXENGINEID = -57,
    SNMP_RC_MPD_INVALID_CTXNAME = -58,
    SNMP_RC_MPD_INVALID_SECPARMS = -59,
    SNMP_RC_MPD_UNKNOWN_SECMODEL = -60,
    SNMP_RC_MPD_INVALID_MESSAGE = -61,
    SNMP_RC_MPD_UNKNOWN_PDU_HANDLER = -62,
    SNMP_RC_USM_UNKNOWN_USERNAME = -63,
    SNMP_RC_USM_UNSUPPORTED_SECLEVEL = -64,
    SNMP_RC_USM_WRONG_DIGEST = -65,
    SNMP_RC_USM_NOT_IN_WINDOW = -66,
    SNMP_RC_USM_UNKNOWN_ENGINEID = -67,
    SNMP_RC_USM_DECRYPTION_ERROR = -68,
    SNMP_RC_NULL_PTR = -69,
    SNMP_RC_INCORRECT_LENGTH = -70,
    SNMP_RC_APPL_UNKNOWN_CONTEXT = -71,
    SNMP_RC_APPL_UNAVAILABLE_CONTEXT = -72
} SNMP_RC;

/* Codes without a name of their own. */
#define SNMP_RC_UNKNOWN_FAMILY (-73)
/* snmp_encode_message returns this when a message above noAuthNoPriv names a user whose row is not
   active, or an unknown user together with an engine ID. It lies outside SNMP_RC, so a switch over
   the enumerators does not cover it. */
#define SNMP_RC_USER_UNUSABLE (-77)

/* SMI types: the ASN.1 tag of the value. */
enum {
    /* encode_varBinds reads 0 as a type not yet set and looks the type up by the binding's name. */
    SNMP_SMI_UNKNOWN = 0x00,
    SNMP_SMI_BOOLEAN = 0x01,
    SNMP_SMI_INTEGER = 0x02,
    SNMP_SMI_BIT_STRING = 0x03,
    SNMP_SMI_OCTET_STRING = 0x04,
    SNMP_SMI_NULL = 0x05,
    SNMP_SMI_OBJECT_IDENTIFIER = 0x06,
    SNMP_SMI_SEQUENCE = 0x30,
    /* Application-class tags start here: 0x40 plus the application number, so TimeTicks,
       APPLICATION 3, is 0x43. */
    SNMP_SMI_IPADDRESS = 0x40,
    SNMP_SMI_COUNTER32 = 0x41,
    SNMP_SMI_GAUGE32 = 0x42,
    SNMP_SMI_TIMETICKS = 0x43,
    SNMP_SMI_OPAQUE = 0x44,
    SNMP_SMI_NSAPADDRESS = 0x45,
    SNMP_SMI_COUNTER64 = 0x46,
    SNMP_SMI_UINTEGER32 = 0x47,
    /* These three are context-class tags (0x80 plus a number) that stand in a binding where the
       value would be. decode_value keeps them with SNMP_VALUE_REP_NONE and a zeroed first word, so
       smi_type alone tells them apart. */
    SNMP_SMI_NOSUCHOBJECT = 0x80,
    SNMP_SMI_NOSUCHINSTANCE = 0x81,
    SNMP_SMI_ENDOFMIBVIEW = 0x82
};

/* Value representations. */
enum {
    /* The representation says how the data area is to be read, which the SMI type alone does not.
       An IpAddress is decoded under this one too, with its four octets in the first word and
       size_in_use 4, where a Counter32 has 1. */
    SNMP_VALUE_REP_UNSIGNED = 3,
    SNMP_VALUE_REP_COUNTER64 = 4,
    SNMP_VALUE_REP_OCTETS = 5,
    SNMP_VALUE_REP_SIGNED = 8,
    SNMP_VALUE_REP_OID = 11,
    SNMP_VALUE_REP_NONE = 12
};

/* Textual conventions (index into the printer's TC name table). */
enum {
    /* The numbers are fixed by the table they index, so the gaps after 11, 23 and 32 have to stay. */
    SNMP_TC_NONE = 0, SNMP_TC_DisplayString = 1, SNMP_TC_PhysAddress = 2, SNMP_TC_MacAddress = 3,
    SNMP_TC_TruthValue = 4, SNMP_TC_TestAndIncr = 5, SNMP_TC_AutonomousType = 6,
    SNMP_TC_InstancePointer = 7, SNMP_TC_RowStatus = 8, SNMP_TC_TimeStamp = 9,
    SNMP_TC_TimeInterval = 10, SNMP_TC_DateAndTime = 11, SNMP_TC_StorageType = 23,
    SNMP_TC_KeyChange = 32, SNMP_TC_SnmpEngineID = 34, SNMP_TC_SnmpAdminString = 35
};

/* Access codes. */
enum {
    /* The codes rise with the access granted, in the order in which SMIv2 ranks MAX-ACCESS, so
       they can be compared as well as tested for equality. */
    SNMP_ACCESS_UNDEFINED = 0, SNMP_ACCESS_NOT_ACCESSIBLE = 1, SNMP_ACCESS_FOR_NOTIFY = 2,
    SNMP_ACCESS_READ_ONLY = 3, SNMP_ACCESS_READ_WRITE = 4, SNMP_ACCESS_READ_CREATE = 5
};

/* One typed value or one OID.  A hidden guard header lies in front of the visible part;
 * the data area follows the fields and is read through the SNMP_* accessors below. */
typedef struct snmp_container {
    uint32_t size;        /* capacity in elements */
    /* What counts as an element depends on value_rep: a byte for octets, a subidentifier for an
       OID. The decoder sets 1 for a single number, a Counter64 with its two words included. */
    uint32_t size_in_use; /* elements in use */
    uint8_t tc_type;
    uint8_t smi_type;
    uint8_t value_rep;
    uint8_t access;
    uint32_t pad_;
    /* A flexible array adds nothing to sizeof, so assigning one container to another copies the 16
       bytes of fields and none of the value. */
    uint32_t data[];      /* value area: at least 8 bytes, read through the accessors */
} snmp_container;

/* The signed and unsigned forms of one integer type may alias, so this cast is valid C, and the
   result can be assigned to. */
#define SNMP_INT(c) (*(int32_t *)(c)->data)
#define SNMP_UINT(c) ((c)->data[0])
/* The word order is the same on every host: 4294967301, which is 2^32 + 5, is held as 1 in [0] and
   5 in [1]. */
#define SNMP_U64(c) ((c)->data) /* [0] high word, [1] low word */
#define SNMP_OCTETS(c) ((uint8_t *)(c)->data)
#define SNMP_SUBIDS(c) ((c)->data)

/* Before a decode, name and value must each be null or a valid container: the decoder creates the
   missing ones and reuses the others, and may put a different pointer in their place. Encoding
   needs both to be set. */
typedef struct snmp_varBind {
    uint32_t depth;
    snmp_container *name;
    snmp_container *value;
} snmp_varBind;

typedef struct snmp_adminString {
    /* An empty string has no buffer at all, so the length must be looked at before bytes is read. */
    uint32_t length; /* 0..255 */
    uint8_t *bytes;  /* heap copy followed by a NUL; null when the length is 0 */
} snmp_adminString;

/* A request holds just a pointer to the address, so the header can do without the structure's
   definition. */
struct snmp_net_addr;

/* A request and its bindings are one block, with the bindings behind the fixed fields. Its size
   therefore comes from snmp_request_size, since sizeof leaves out the bindings. */
typedef struct snmp_request {
    int32_t version; /* 0 SNMPv1, 1 SNMPv2c, 3 SNMPv3 */
    int32_t msgID;
    int32_t msgMaxSize;
    int32_t securityModel;
    int32_t securityLevel;
    snmp_adminString securityName;
    snmp_adminString contextEngineID;
    snmp_adminString contextName;
    uint8_t *community;
    uint32_t community_len;
    struct snmp_net_addr *address;
    /* snmp_decode_message puts 2147483647 here before it parses anything, so that value remains
       when decoding stops before the identifier is read. */
    int32_t request_id;
    /* On the wire a GETBULK carries this and max_repetitions in the places of error_status and
       error_index; the decoder and the encoder move the values across. */
    int32_t non_repeaters;
    int32_t max_repetitions;
    int32_t error_index;
    int32_t error_status;
    uint8_t pdu_type;
    /* decode_varBinds takes its limit from here when the message gives no request_size. */
    uint32_t varBind_max;   /* room of the block, set by snmp_create_snmp_request */
    /* The decoder raises this after each complete binding, so after a failure it is the number of
       bindings read before the bad one. */
    uint32_t varBind_count;
    snmp_varBind varBinds[];
} snmp_request;

/* Containers. */
uint32_t snmp_get_b_len(uint8_t value_rep, uint32_t count);
snmp_container *snmp_create_container(uint8_t value_rep, uint32_t count);
void snmp_free_container(snmp_container *c);
/* Use the returned pointer in place of c. Callers in the decoder also set smi_type again
   afterwards, and save tc_type and access across the call, rather than count on the old values. */
snmp_container *snmp_reuse_container(snmp_container *c, uint8_t value_rep, uint32_t count);
snmp_container *snmp_expand_container(snmp_container *c, uint32_t k);
snmp_container *snmp_create_oid_container(const char *text);
snmp_container *snmp_create_oid_container_by_int(const uint32_t *subids, uint32_t count);
snmp_container *snmp_expand_oid_container(snmp_container *oid, const char *text);
snmp_container *snmp_expand_oid_container_by_int(snmp_container *oid, const uint32_t *subids, uint32_t count);
snmp_container *snmp_expand_oid_container_by_oct(snmp_container *oid, const uint8_t *bytes, uint32_t count);
snmp_container *snmp_expand_oid_container_by_oid(snmp_container *oid, const snmp_container *second);
snmp_container *snmp_fill_container_with_oid(snmp_container *oid, const char *text);
snmp_container *snmp_fill_container_with_oid_by_int(snmp_container *oid, const uint32_t *subids, uint32_t count);
int snmp_oid_next_subid(const snmp_container *oid, uint32_t *subid, uint32_t index);
int snmp_compare_oid_subids(const snmp_container *a, const snmp_container *b, uint32_t n);
/* Counts the subidentifiers of a dotted text; 0 when it is invalid (a number above
 * 4294967295 included). */
uint32_t snmp_validate_and_count(const char *text, int first_arc_rule);
snmp_container *snmp_create_value_container(const void *bytes, uint32_t length, uint8_t smi_type, uint8_t tc);
snmp_container *snmp_replace_container_value(snmp_container *c, const void *bytes, uint32_t length,
                                             uint8_t smi_type, uint8_t tc);
snmp_container *snmp_copy_container_value(snmp_container *target, const snmp_container *source);
snmp_container *snmp_create_value_container_for_oid(const snmp_container *oid, const void *bytes, uint32_t length);

/* Bindings. */
snmp_varBind *snmp_create_varBind(const char *oid, const void *bytes, uint32_t length, uint8_t smi_type, uint8_t tc);
snmp_varBind *snmp_create_varBind_by_oid(const char *oid, const void *bytes, uint32_t length);
snmp_varBind *snmp_create_varBind_for_oid(snmp_container *oid, const void *bytes, uint32_t length);
void snmp_free_varBind(snmp_varBind *vb);

/* Admin strings. */
snmp_adminString *snmp_create_adminString_u(const uint8_t *bytes, uint32_t length);
int snmp_fill_adminString_u(snmp_adminString *s, const uint8_t *bytes, uint32_t length);
int snmp_copy_adminString(snmp_adminString *target, const snmp_adminString *source);
void snmp_free_adminString(snmp_adminString *s);
int snmp_adminString_contains_string(const snmp_adminString *a, const snmp_adminString *b);
int snmp_compare_adminString_implied(const snmp_adminString *a, const snmp_adminString *b, int implied);

/* Requests. */
snmp_request *snmp_create_snmp_request(int32_t version, uint32_t n);
/* Size in bytes of a request block with room for n bindings. */
size_t snmp_request_size(uint32_t n);
int snmp_free_snmp_request(snmp_request *r);
int snmp_copy_snmp_request(snmp_request *target, const snmp_request *source);

#ifdef __cplusplus
}
#endif

#endif
