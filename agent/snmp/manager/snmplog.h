/* The SNMP manager library's log writer, its level and optional log function, the mapping of
 * the engine's return codes, and the byte and engine-ID dumps. */
#ifndef AGENT_SNMP_MANAGER_SNMPLOG_H
#define AGENT_SNMP_MANAGER_SNMPLOG_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Message levels, which are also the switches of the log level. */
enum { SNMP_LOG_ERROR = 1, SNMP_LOG_TRACE = 2, SNMP_LOG_DUMP = 4 };
/* The log level before anything set it: every switch on. */
#define SNMP_LOG_LEVEL_UNSET 42
/* packetTracker: the kind of packet whose dump is being written. */
enum { SNMP_PACKET_NONE = 0, SNMP_PACKET_REQUEST = 1, SNMP_PACKET_RESPONSE = 2, SNMP_PACKET_REPORT = 3,
       SNMP_PACKET_TRAP = 4, SNMP_PACKET_INFORM = 5 };

typedef void (*SnmpLogFunction)(int level, const char *text);

extern int globalTraceLevel;
extern int packetTracker;

/* The log file's name (copied), or none; every writer sees the old or the new name whole. */
void snmpSetTraceLocation(const char *path);
/* A copy of the log file's name for the caller to free, or null. */
char *snmpGetTraceLocation(void);

int snmpSetLogFunction(SnmpLogFunction funcName);
int snmpSetLogLevel(int logLevel);
int plfmSetLogLevel(int logLevel);
void plfmSnmpLogMessage(int level, const char *text);
/* Writes "Mon DD YYYY HH:MM:SS  " (local time) into a buffer of at least 32 bytes. */
void plfmTimeStamp(char *buffer);
int snmpReturnCodeCheck(int rc);

/* printf-style conveniences over plfmSnmpLogMessage. */
void snmpLogError(const char *format, ...) __attribute__((format(printf, 1, 2)));
void snmpLogTrace(const char *format, ...) __attribute__((format(printf, 1, 2)));

/* Appends to text (which holds size bytes and a NUL-terminated text) without overrunning it. */
void dumpOctet(const uint8_t *bytes, uint32_t length, char *text, size_t size);
/* The byte dump with the bytes from mask_from for mask_length shown as "*". */
void dumpOctetMasked(const uint8_t *bytes, uint32_t length, uint32_t mask_from, uint32_t mask_length, char *text,
                     size_t size);
void dumpEngineID(uint32_t length, const uint8_t *engineID, char *text, size_t size);

#ifdef __cplusplus
}
#endif

#endif
