/* The SNMP manager library's entry layer: initialisation of the manager side of the engine,
 * target descriptions and sessions, variable-binding lists and values.  Every operation
 * returns 0 or a negative SNMP_RC code and writes its errors to the manager log. */
#ifndef AGENT_SNMP_MANAGER_SNMPMGR_H
#define AGENT_SNMP_MANAGER_SNMPMGR_H

#include <pthread.h>
#include <stddef.h>
#include <stdint.h>

#include "s_adutil.h"
#include "snmp_container.h"

#ifdef __cplusplus
extern "C" {
#endif

enum { SNMP_MGR_V1 = 1, SNMP_MGR_V2C = 2, SNMP_MGR_V3 = 3 };
enum { SNMP_MGR_NO_AUTH = 0, SNMP_MGR_HMAC_MD5 = 1, SNMP_MGR_HMAC_SHA = 2 };
enum { SNMP_MGR_NO_PRIV = 0, SNMP_MGR_DES = 1, SNMP_MGR_CBC_DES = 2 };

/* One target.  Every text field has room for its longest accepted text and a terminator. */
typedef struct SnmpConfigEntry {
    uint32_t version;
    uint32_t addressFamily; /* 1 IPv4, 2 IPv6 */
    uint8_t address[16];
    uint16_t port;
    union {
        char community[256]; /* SNMPv1 and SNMPv2c */
        struct {
            char userName[33];
            char authPassword[65];
            char privPassword[65];
            uint16_t securityLevel; /* 0 noAuthNoPriv, 1 authNoPriv, 2 authPriv */
            uint16_t authProtocol;
            char authKey[41];
            uint16_t privProtocol;
            char privKey[41];
        } v3;
    } u;
    struct SnmpConfigEntry *previous, *next;
    const char *hostName; /* not owned */
} SnmpConfigEntry;

typedef struct SnmpSession {
    SnmpConfigEntry target;
    uint32_t engineIdLength;
    uint8_t *engineId; /* 32 bytes */
    uint32_t engineBoots;
    uint32_t engineTime;
    uint32_t learnedAt;
    int32_t socket;
    int32_t socketFamily;
    pthread_cond_t *responseCond;   /* on the monotonic clock */
    pthread_mutex_t *responseMutex;
    /* Finished requests of the session, counted under the response mutex: a waiter wakes for
     * a change of it, never for a stray signal. */
    uint32_t responseSeq;
    /* The synchronous drivers' own socket, of the target's family: opened at the first
     * synchronous call, closed with the session (-1 until then). */
    int32_t syncSocket;
} SnmpSession;

/* The handle a session is known by: a cell that refers to it. */
typedef SnmpSession **SnmpSessionHandle;

typedef snmp_varBind VarBind;

typedef struct VarBinds {
    int32_t capacity;
    int32_t count;
    VarBind *entries;
} VarBinds;

typedef struct SnmpValue {
    int32_t type;
    int32_t length;
    uint32_t number; /* also the high word of a Counter64 and the data length */
    uint32_t lowWord;
    void *data;
} SnmpValue;

/* One encoded request with its own copy of the bindings. */
typedef struct SnmpPDU {
    int32_t length;
    uint8_t *data;
    VarBinds *varbinds;
    int32_t pduType;
    int32_t nonRepeaters;
    int32_t maxRepetitions;
    int32_t requestId;
} SnmpPDU;

struct snmp_message;
/* The handle of a decoded message: a cell that refers to it. */
typedef struct snmp_message **SnmpDecodedPDU;

int snmpInitialize(int functionsRequested, const char *configFileName, SnmpConfigEntry **configList);
int snmpTerminate(SnmpConfigEntry *headEntry);
int snmpBuildSession(const SnmpConfigEntry *configEntry, SnmpSessionHandle *snmpSession);
int snmpTerminateSession(SnmpSessionHandle snmpSession);
/* The socket recorded in the session, or -69. */
int snmpGetSockFd(SnmpSessionHandle snmpSession);

int snmpCreateVarBinds(VarBinds **varbinds, int numVarbinds, const char *oid, const SnmpValue *value);
int snmpAddVarBind(VarBinds **varbinds, const char *oid, const SnmpValue *value);
/* The same for an OID given as its sub-identifiers: head (headCount of them) followed by tail
 * (tailCount, none when 0), without a text form in between. */
int snmpAddVarBindSubids(VarBinds **varbinds, const uint32_t *head, uint32_t headCount, const uint32_t *tail,
                         uint32_t tailCount, const SnmpValue *value);
int snmpCopyVarBind(VarBinds **newList, const VarBinds *old);
int snmpFreeVarBinds(VarBinds *varbinds);

int snmpValueCreateNull(SnmpValue *value);
int snmpValueCreateInteger(SnmpValue *value, int32_t inInt);
int snmpValueCreateInteger32(SnmpValue *value, int32_t inInt);
int snmpValueCreateCounter32(SnmpValue *value, uint32_t number);
int snmpValueCreateGauge32(SnmpValue *value, uint32_t number);
int snmpValueCreateTimerTicks(SnmpValue *value, uint32_t number);
int snmpValueCreateUnsignedInteger32(SnmpValue *value, uint32_t number);
int snmpValueCreateCounter64(SnmpValue *value, uint32_t high, uint32_t low);
int snmpValueCreateOctet(SnmpValue *value, const void *inOctet, uint32_t length);
int snmpValueCreateBits(SnmpValue *value, const void *inBits, uint32_t length);
int snmpValueCreateIPAddr(SnmpValue *value, const void *inAddr, uint32_t length);
int snmpValueCreateNSApAddr(SnmpValue *value, const void *inAddr, uint32_t length);
int snmpValueCreateOpaque(SnmpValue *value, const void *inOpaque, uint32_t length);
/* The bytes of 32-bit subidentifiers; the number field counts the subidentifiers. */
int snmpValueCreateOID(SnmpValue *value, const void *inOID, uint32_t length);
int snmpValueCreateUnsignedUtility(SnmpValue *value, uint32_t number, int32_t type);
int snmpValueCreateOctetUtility(SnmpValue *value, const void *data, uint32_t length, int32_t type);

/* Reads a binding's value back (the octet types as allocated text the caller frees). */
int snmpGetValue(const VarBind *varbind, SnmpValue *value);

/* Accessors of a decoded response; a missing argument gives -69, a bad position -41. */
int snmpGetRequestId(SnmpDecodedPDU decodedPDU, int32_t *req_id);
int snmpGetErrorInfo(SnmpDecodedPDU decodedPDU, int32_t *error_index, int32_t *error_status);
int snmpGetNumberOfVarBinds(SnmpDecodedPDU decodedPDU, int32_t *numVarbinds);
/* The copy refers to the decoded PDU's containers, valid until it is freed. */
int snmpGetVarBind(SnmpDecodedPDU decodedPDU, int32_t varbindNum, VarBind *varbind);
/* The OID as allocated dotted text, freed with snmpFreeOID. */
int snmpGetOID(const VarBind *varbind, char **oidString);
int snmpFreeOID(char *oidString);
int snmpFreeDecodedPDU(SnmpDecodedPDU decodedPDU);

/* ---- PDUs, reports and configured users ---- */

/* The request id behind requestId, or (null) the process-wide generator's next value after
 * reseeding it with the current second. */
int snmpBuildPDU(SnmpPDU **pdu, SnmpSessionHandle snmpSession, int32_t pduType, const VarBinds *varbinds,
                 int32_t nonRepeaters, int32_t maxRepetitions, const int32_t *requestId);
int snmpBuildV2TrapOrInformPDU(SnmpPDU **pdu, SnmpSessionHandle snmpSession, int32_t pduType,
                               const VarBinds *varbinds, const int32_t *requestId);
struct snmp_request;
int SnmpCreatePDU(struct snmp_request **request, int32_t pduType, int32_t requestId, int32_t nonRepeaters,
                  int32_t maxRepetitions, const VarBinds *varbinds);
int snmp_build_decode_msg(struct snmp_message *msg_p, SnmpSession *session, struct snmp_request *req_in);
struct snmp_msg_buffer;
int snmp_build_encode_msg(struct snmp_msg_buffer *enc_p, uint32_t size);
/* Decodes a datagram (length and data of the holder); origin may be null. */
int snmpParsePDU(SnmpDecodedPDU *decodedPDU, const SnmpPDU *encodedPDU, const snmp_net_addr *origin);
/* The USM verdict of the calling thread's last snmpParsePDU of an SNMPv3 message: 0 when it
 * authenticated (or was noAuthNoPriv from a known user), else the check's code. */
int snmpLastParseVerdict(void);
int snmpFreePDU(SnmpPDU *pdu);
int handleSNMPReport(SnmpSession *session, SnmpPDU *pdu, struct snmp_message *report, const snmp_net_addr *origin);
int add_configured_USM_users(SnmpSession *session);
int get_net_addr(SnmpSession *session, snmp_net_addr *net_p);
/* True when a decoded Response may answer a request of the session from that origin: same
 * version; the target's community (SNMPv1, SNMPv2c); for SNMPv3 the request's user, the
 * learned engine ID, an authenticated verdict at the target's level. */
int snmpResponseMatchesSession(const SnmpSession *session, const struct snmp_message *msg, int verdict,
                               const snmp_net_addr *origin);
/* Address match of a target and an origin, ports not compared: equal bytes of one family,
 * across families only an IPv4-mapped IPv6 address. */
int snmpAddressMatches(const SnmpConfigEntry *target, const snmp_net_addr *origin);
int snmpAsyncSendRequest(SnmpSessionHandle snmpSession, SnmpPDU *pdu, VarBinds *varbinds, void *caller);
int snmpWaitForResponse(int32_t requestId);
/* Renumbers an encoded request (rebuilt with the new id). */
int snmpSetRequestId(SnmpSessionHandle snmpSession, SnmpPDU *pdu, int32_t req_id);
/* At most this many report-driven resends of one request; the next report finishes it. */
#define SNMP_MAX_REPORT_RESENDS 3

/* ---- send drivers ---- */

int snmpSendv1RequestAsync(SnmpSession *session, SnmpPDU *pdu, VarBinds *varbinds, void *caller);
int snmpSendv3RequestAsync(SnmpSession *session, SnmpPDU *pdu, VarBinds *varbinds, void *caller);
int snmpSendRequest(SnmpSessionHandle snmpSession, SnmpPDU *pdu, int32_t waitInterval, SnmpDecodedPDU *decodedResponse,
                    int32_t receiveOnly);
int snmpSendv1Request(SnmpSession *session, SnmpPDU *pdu, int32_t waitInterval, SnmpDecodedPDU *decodedResponse,
                      int32_t receiveOnly);
int snmpSendv3Request(SnmpSession *session, SnmpPDU *pdu, int32_t waitInterval, SnmpDecodedPDU *decodedResponse,
                      int32_t receiveOnly);
int snmpSendTrap(SnmpSessionHandle snmpSession, SnmpPDU *pdu);
struct snmp_trap;
int snmp_build_v1_trap_msg(struct snmp_message *decoded_msg, SnmpSession *session, struct snmp_trap *trap_out);
int snmpBuildV1TrapPDU(void *a, void *b, void *c, void *d, void *e, void *f);

#ifdef __cplusplus
}
#endif

#endif

#ifdef __cplusplus
extern "C" {
#endif
/* Text dumps appended to a buffer of size bytes.  Communities, passwords and keys show only
 * their label and a mask. */
void dumpConfigEntry(const SnmpConfigEntry *entry, char *text, size_t size);
void dumpVarBinds(const VarBinds *varbinds, char *text, size_t size);
/* The PDU's dump, to the agent trace at state level; the byte dump of an SNMPv1 or SNMPv2c
 * message shows its community masked. */
void dumpPDU(const SnmpPDU *pdu);
/* The text of dumpPDU, appended to a buffer. */
void formatPDU(const SnmpPDU *pdu, char *text, size_t size);
/* Where the community's bytes lie in an encoded SNMPv1 or SNMPv2c message: 0 and the
 * offset and length, or -1 for any other message. */
int snmpCommunityBytes(const uint8_t *bytes, uint32_t length, uint32_t *offset, uint32_t *count);
/* The session's dump, to the agent trace at state level. */
void dumpSession(SnmpSessionHandle snmpSession);
#ifdef __cplusplus
}
#endif
