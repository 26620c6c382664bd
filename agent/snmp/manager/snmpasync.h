/* The SNMP manager's request queue and its one receiver thread: pending requests are keyed
 * by request id, answered from the receiver's two UDP sockets, resent on time-out and after
 * USM reports, and finished through the response hook handle_snmp_response_async. */
#ifndef AGENT_SNMP_MANAGER_SNMPASYNC_H
#define AGENT_SNMP_MANAGER_SNMPASYNC_H

#include <pthread.h>
#include <stdint.h>

#include "snmpmgr.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Receiver states. */
enum { SNMP_RECEIVER_NOT_STARTED = 0, SNMP_RECEIVER_RUNNING = 1, SNMP_RECEIVER_FAILED = 2,
       SNMP_RECEIVER_STOPPING = 3 };

typedef struct SnmpPendingRequest {
    int32_t key;
    SnmpSessionHandle sessionHandle;
    SnmpPDU *pdu;
    VarBinds *varbinds;
    void *caller;
    int64_t timeout_sec; /* deadline on the monotonic clock */
    int64_t timeout_usec;
    int32_t timeoutCount;
    int32_t reportCount; /* report-driven resends so far */
    int32_t reportRc;    /* code of the last USM error report, 0 for none */
    struct SnmpPendingRequest *next, *prev;
    struct SnmpPendingRequest *hashNext; /* chain of the id's bucket */
} SnmpPendingRequest;

typedef struct SnmpTime {
    int64_t seconds;
    int64_t microseconds;
} SnmpTime;

extern pthread_mutex_t snmpAsyncQueueMutex;
extern pthread_cond_t snmpQueueHasPendingRequestCond;
extern int snmpAsyncReceiverStatus;
extern int snmp_session_fd, snmp_session_fd6, snmp_session_family;
extern int snmpMgrResponseTimeout, snmpMaxAsyncRetries;
extern SnmpPendingRequest *snmpPendingRequestsHead, *snmpPendingRequestsTail;

/* The response hook of the polling group; a program without one has finished requests only
 * traced.  The decoded PDU (null on time-out) is valid during the call only. */
int handle_snmp_response_async(int32_t requestId, VarBinds *varbinds, SnmpDecodedPDU decodedPDU, void *caller)
    __attribute__((weak));

int snmpAsyncStart(void);
/* The once-initialisation routine of snmpBuildSession. */
void runOnceInit(void);
void *snmpReceive(void *unused);
int snmpAsyncAddRequest(SnmpSessionHandle sessionHandle, SnmpPDU *pdu, VarBinds *varbinds, void *caller);
/* Found: 0, the entry in *entry and snmpAsyncQueueMutex STILL HELD.  Else -1, unlocked. */
int snmpAsyncGetRequest(int32_t requestId, SnmpPendingRequest **entry);
int snmpGetRequestFromOrigin(const snmp_net_addr *origin, SnmpPendingRequest **entry);
int snmpAsyncContainsRequest(int32_t requestId);
int snmpAsyncRemoveRequest(int32_t requestId, int takeLock);
int snmpAsyncRequestWait(int32_t requestId);
int snmpHandleTimeout(void);
int useHeadTimeout(SnmpTime *remaining);
void updateItemTimeout(SnmpPendingRequest *entry);
int snmpCallResponseHandler(SnmpPendingRequest *entry, SnmpDecodedPDU decoded);
int snmpReceiverIsActive(void);
void snmpShutdownReceiver(void);
/* Sets the receiver status to stopping; when the receiver thread was ever started, wakes
 * it, waits for it to end and drops every pending request without the hook.  Otherwise
 * returns at once. */
void snmpAsyncCleanup(void);
void printQueue(void);
/* Reads the monotonic clock. */
void getSystemTime(SnmpTime *t);
/* The code of the last USM error report that answered the pending request (-63, -64, -65,
 * -66, -68), 0 when none did or it is not queued: the response hook reads it for a request
 * given up after such reports. */
int snmpAsyncReportCode(int32_t requestId);
/* The engine's origin record of a datagram's sender (IPv4 or IPv6; another family leaves the
 * record empty, traced). */
struct sockaddr_storage;
void snmpOriginOf(const struct sockaddr_storage *from, snmp_net_addr *origin);
/* The receiver's handling of one received datagram (also the fuzzer's entry). */
void snmpReceiveDatagram(const uint8_t *data, uint32_t length, const snmp_net_addr *origin);

#ifdef __cplusplus
}
#endif

#endif
