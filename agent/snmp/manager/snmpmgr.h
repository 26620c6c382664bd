/* The SNMP manager library's entry layer: initialisation of the manager side of the engine,
 * target descriptions and sessions, variable-binding lists and values.  Every operation
 * returns 0 or a negative SNMP_RC code and writes its errors to the manager log. */
#ifndef AGENT_SNMP_MANAGER_SNMPMGR_H
#define AGENT_SNMP_MANAGER_SNMPMGR_H

#include <pthread.h>
#include <stddef.h>
#include <stdint.h>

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
    pthread_cond_t *responseCond;
    pthread_mutex_t *responseMutex;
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
