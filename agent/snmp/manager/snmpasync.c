/* The manager's request queue and its receiver thread.  Deadlines run on the monotonic
 * clock; look-ups by request id go through a hash of the queue. */
#include "snmpasync.h"

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <stdlib.h>
#include <string.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include "snmp_ed.h"
#include "snmp_print.h"
#include "snmplog.h"
#include "snmpparsinglock.h"
#include "ywn.h"

/* recvfrom cuts a longer datagram to this size, and the rest of it is lost. */
#define SNMP_RECEIVE_SIZE 8192
/* Must stay a power of two, since bucketOf masks with it, and must match the shift there: 32 - 20
   leaves 12 bits, or 4096 values. */
#define SNMP_ID_BUCKETS 4096u

int32_t snmpRandomNext(void);
void snmpRandomSeed(unsigned int seed);
uint32_t snmpMonotonicSeconds(void);

/* Guards the queue, the hash chains, receiverPlace, callerReceiving and lastRequestAdded. It is a
   plain mutex, so a thread that holds it must not lock it again. */
pthread_mutex_t snmpAsyncQueueMutex = PTHREAD_MUTEX_INITIALIZER;
pthread_cond_t snmpQueueHasPendingRequestCond = PTHREAD_COND_INITIALIZER;
int snmpAsyncReceiverStatus = SNMP_RECEIVER_NOT_STARTED;
static pthread_t *snmpAsyncListener;
static pthread_attr_t snmpAsyncThreadAttr;
int snmp_session_fd = -1, snmp_session_fd6 = -1, snmp_session_family = 0;
/* Defaults in seconds and in resends; snmpReceive replaces them from the environment before it
   reports itself running. */
int snmpMgrResponseTimeout = 2, snmpMaxAsyncRetries = 2;
SnmpPendingRequest *snmpPendingRequestsHead, *snmpPendingRequestsTail;
/* Wakes the receiver out of its socket wait at shutdown. */
static int wakeFd = -1;
/* Chains linked through hashNext. An entry sits both here and in the list, so removal has to undo
   both links. */
static SnmpPendingRequest *idBuckets[SNMP_ID_BUCKETS];

/* Who takes the datagrams (under snmpAsyncQueueMutex).  One thread at a time receives: the
 * receiver, or a caller waiting for its own answer while the receiver waits on its condition,
 * which then reads every datagram and handles every time-out as the receiver would, until its
 * own request is finished.  So a caller that sends and waits takes its answer itself, without
 * a hand-off between two threads.  The receiver waits on its condition for a bounded time
 * while a caller receives, and while the queue is empty after recent requests, so that a
 * request added meanwhile without waking it is still received and timed out in time; it
 * sleeps until woken only after a minute without requests. */
enum { RECEIVER_RECEIVING, RECEIVER_WAITING, RECEIVER_SLEEPING };
static int receiverPlace = RECEIVER_RECEIVING;
static int callerReceiving;
static uint32_t lastRequestAdded;
/* One static buffer is enough for all callers, because callerReceiving admits a single one at a
   time. */
static uint8_t callerBuffer[SNMP_RECEIVE_SIZE];
#define SNMP_RECEIVER_SLEEPS_AFTER 60u

/* Atomic access lets the loops test the status without the queue mutex; whoever needs it to agree
   with the condition variable tests it again under the mutex. */
static int status(void) { return __atomic_load_n(&snmpAsyncReceiverStatus, __ATOMIC_ACQUIRE); }
static void setStatus(int s) { __atomic_store_n(&snmpAsyncReceiverStatus, s, __ATOMIC_RELEASE); }

/* The monotonic clock is not moved by changes of the wall clock, so deadlines neither jump nor
   stall. */
void getSystemTime(SnmpTime *t) {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    t->seconds = ts.tv_sec;
    t->microseconds = ts.tv_nsec / 1000;
}

/* ---- the queue (callers hold snmpAsyncQueueMutex) ---- */

static unsigned bucketOf(int32_t id) { return ((uint32_t)id * 2654435761u) >> 20 & (SNMP_ID_BUCKETS - 1u); }

static SnmpPendingRequest *findLocked(int32_t id) {
    for (SnmpPendingRequest *e = idBuckets[bucketOf(id)]; e; e = e->hashNext)
        if (e->key == id) return e;
    return NULL;
}

/* New and resent requests go to the tail, which keeps the head near the earliest deadline; the
   time-out code looks at the head alone. */
static void appendLocked(SnmpPendingRequest *e) {
    e->next = NULL;
    e->prev = snmpPendingRequestsTail;
    if (snmpPendingRequestsTail) snmpPendingRequestsTail->next = e;
    else snmpPendingRequestsHead = e;
    snmpPendingRequestsTail = e;
}

/* Relies on the entry being in the list: with both links null it would reset the head and the
   tail. */
static void unlinkLocked(SnmpPendingRequest *e) {
    if (e->prev) e->prev->next = e->next;
    else snmpPendingRequestsHead = e->next;
    if (e->next) e->next->prev = e->prev;
    else snmpPendingRequestsTail = e->prev;
    e->next = e->prev = NULL;
}

/* Walks the links rather than the entries, so removing the first of a chain needs no special case;
   an entry that is not there changes nothing. */
static void unhashLocked(SnmpPendingRequest *e) {
    SnmpPendingRequest **p = &idBuckets[bucketOf(e->key)];
    while (*p && *p != e) p = &(*p)->hashNext;
    if (*p) *p = e->hashNext;
    e->hashNext = NULL;
}

/* The queue owns the PDU and the bindings and frees them with the entry. The session handle and
   the caller pointer are not freed here. */
static void freeEntry(SnmpPendingRequest *e) {
    if (e->pdu) snmpFreePDU(e->pdu);
    if (e->varbinds) snmpFreeVarBinds(e->varbinds);
    free(e);
}

/* The random part shifts each deadline, so that requests sent together do not all time out
   together. Only an overflow is carried into the seconds: the microseconds may stay negative, and
   useHeadTimeout copes with that. */
void updateItemTimeout(SnmpPendingRequest *e) {
    SnmpTime now;
    getSystemTime(&now);
    e->timeout_sec = now.seconds + snmpMgrResponseTimeout;
    e->timeout_usec = now.microseconds + (snmpRandomNext() % 400000) - 200000;
    if (e->timeout_usec > 999999) {
        e->timeout_sec += 1;
        e->timeout_usec -= 1000000;
    }
}

/* Gives -1 when the head is due, else 0 with the time left. An empty queue also gives 0, with no
   time left, so callers test for an entry first. The queue mutex must be held. */
int useHeadTimeout(SnmpTime *remaining) {
    TRC1_FUNCTION();
    remaining->seconds = remaining->microseconds = 0;
    SnmpPendingRequest *h = snmpPendingRequestsHead;
    if (!h) return 0;
    SnmpTime now;
    getSystemTime(&now);
    TRC1(TRC1_SITUATION, "Current time: seconds: %lld, microseconds: %lld", (long long)now.seconds,
         (long long)now.microseconds);
    TRC1(TRC1_SITUATION, "Head time: seconds: %lld, microseconds: %lld", (long long)h->timeout_sec,
         (long long)h->timeout_usec);
    if (h->timeout_sec < now.seconds || (h->timeout_sec == now.seconds && now.microseconds >= h->timeout_usec))
        return -1;
    int64_t s = h->timeout_sec - now.seconds;
    int64_t us = h->timeout_usec - now.microseconds;
    /* A loop, because one borrow may not be enough: 2 s and -150000 - 900000 = -1050000 us become
       1 s and -50000, then 0 s and 950000. */
    while (us < 0 && s >= 0) {
        us += 1000000;
        s -= 1;
    }
    if (s < 0 || (s == 0 && us <= 0)) return -1;
    remaining->seconds = s;
    remaining->microseconds = us;
    TRC1(TRC1_SITUATION, "Timeout: seconds: %lld, microseconds: %lld", (long long)s, (long long)us);
    return 0;
}

void printQueue(void) {
    TRC1_FUNCTION();
    if (!TRC1_ON(TRC1_SITUATION)) return;
    int i = 0;
    for (SnmpPendingRequest *e = snmpPendingRequestsHead; e; e = e->next, i++)
        TRC1(TRC1_SITUATION, "index=%d, key=%d, timeoutCount=%d, timeout_sec=%d, timeout_usec=%d", i, e->key,
             e->timeoutCount, (int)e->timeout_sec, (int)e->timeout_usec);
}

/* ---- the queue's interface ---- */

int snmpAsyncGetRequest(int32_t requestId, SnmpPendingRequest **entry) {
    /* On success the function returns with the queue mutex still held, so the entry cannot vanish,
       and the caller must unlock it. On failure the mutex is already released. */
    pthread_mutex_lock(&snmpAsyncQueueMutex);
    SnmpPendingRequest *e = findLocked(requestId);
    if (e) {
        *entry = e;
        return 0;
    }
    pthread_mutex_unlock(&snmpAsyncQueueMutex);
    *entry = NULL;
    return -1;
}

int snmpGetRequestFromOrigin(const snmp_net_addr *origin, SnmpPendingRequest **entry) {
    TRC1_FUNCTION();
    *entry = NULL;
    pthread_mutex_lock(&snmpAsyncQueueMutex);
    /* Takes the first entry in queue order whose target matches. Unlike snmpAsyncGetRequest, this
       releases the mutex in either case. */
    for (SnmpPendingRequest *e = snmpPendingRequestsHead; e; e = e->next) {
        const SnmpSession *s = e->sessionHandle ? *e->sessionHandle : NULL;
        if (s && snmpAddressMatches(&s->target, origin)) {
            TRC1(TRC1_DETAIL, "Found entry for origin");
            *entry = e;
            break;
        }
    }
    pthread_mutex_unlock(&snmpAsyncQueueMutex);
    return *entry ? 0 : -1;
}

/* Follows the return-code style, not the truth value: 0 means the request is queued and -1 that it
   is not. */
int snmpAsyncContainsRequest(int32_t requestId) {
    pthread_mutex_lock(&snmpAsyncQueueMutex);
    int found = findLocked(requestId) != NULL;
    pthread_mutex_unlock(&snmpAsyncQueueMutex);
    return found ? 0 : -1;
}

/* 0 stands both for a request without a recorded report failure and for one no longer queued, so
   the code has to be read before the request is removed. */
int snmpAsyncReportCode(int32_t requestId) {
    pthread_mutex_lock(&snmpAsyncQueueMutex);
    SnmpPendingRequest *e = findLocked(requestId);
    int rc = e ? e->reportRc : 0;
    pthread_mutex_unlock(&snmpAsyncQueueMutex);
    return rc;
}

/* takeLock is 0 for a caller that already holds the mutex. The entry is out of both the list and
   the hash before it is freed, so no look-up can reach it. */
int snmpAsyncRemoveRequest(int32_t requestId, int takeLock) {
    if (takeLock) pthread_mutex_lock(&snmpAsyncQueueMutex);
    SnmpPendingRequest *e = findLocked(requestId);
    if (e) {
        unlinkLocked(e);
        unhashLocked(e);
    }
    if (takeLock) pthread_mutex_unlock(&snmpAsyncQueueMutex);
    if (!e) return -1;
    freeEntry(e);
    return 0;
}

int snmpAsyncAddRequest(SnmpSessionHandle sessionHandle, SnmpPDU *pdu, VarBinds *varbinds, void *caller) {
    TRC1_FUNCTION();
    /* Without a running receiver nothing would time the entry out, so it is not queued; the result
       is still 0. */
    if (status() != SNMP_RECEIVER_RUNNING) {
        TRC1(TRC1_DETAIL, "Add request ignored, SNMP receiver is not running. State=%d", status());
        return 0;
    }
    SnmpPendingRequest *e = NULL;
    /* A request id already queued means a resend: the entry keeps its PDU, bindings and counters,
       and only its place and deadline are renewed. The look-up left the mutex held, hence the
       unlock below. */
    if (snmpAsyncGetRequest(pdu->requestId, &e) == 0) {
        if (e != snmpPendingRequestsTail) {
            unlinkLocked(e);
            appendLocked(e);
        }
        updateItemTimeout(e);
        pthread_mutex_unlock(&snmpAsyncQueueMutex);
        return 0;
    }
    e = calloc(1, sizeof *e);
    if (!e) {
        TRC1(TRC1_ERROR, "ERROR: Unable to allocate memory for a pending request");
        return -4;
    }
    /* The look-up released the mutex when it found nothing, so it is taken again here, after the
       allocation. */
    pthread_mutex_lock(&snmpAsyncQueueMutex);
    e->key = pdu->requestId;
    e->sessionHandle = sessionHandle;
    e->pdu = pdu;
    e->varbinds = varbinds;
    e->caller = caller;
    updateItemTimeout(e);
    appendLocked(e);
    /* Put at the front of its chain, which needs no walk; order within a chain has no meaning. */
    unsigned b = bucketOf(e->key);
    e->hashNext = idBuckets[b];
    idBuckets[b] = e;
    /* Restarts the minute during which the receiver waits for bounded times instead of sleeping. */
    lastRequestAdded = snmpMonotonicSeconds();
    /* A receiver that waits for a bounded time sees the request in time without a wake. */
    if (receiverPlace == RECEIVER_SLEEPING) {
        TRC1(TRC1_DETAIL, "Signaling queue a new entry has arrived");
        pthread_cond_signal(&snmpQueueHasPendingRequestCond);
        TRC1(TRC1_DETAIL, "Signaling queue completed");
    }
    pthread_mutex_unlock(&snmpAsyncQueueMutex);
    return 0;
}

int snmpReceiverIsActive(void) { return status() == SNMP_RECEIVER_RUNNING; }

/* ---- finishing and waiting ---- */

int snmpCallResponseHandler(SnmpPendingRequest *e, SnmpDecodedPDU decoded) {
    TRC1_FUNCTION();
    /* Copied because the entry is freed further down, while the id is still needed. */
    int32_t key = e->key;
    /* The hook runs while the entry is still queued and without the queue mutex, so it can use the
       bindings. A null decoded message tells it that no response came. */
    if (handle_snmp_response_async) {
        int hrc = handle_snmp_response_async(key, e->varbinds, decoded, e->caller);
        TRC1(TRC1_DETAIL, "Response handler returned %d, notifying the listener", hrc);
    } else {
        TRC1(TRC1_DETAIL, "Request %d finished; no response hook", key);
    }
    /* The removal and the wake-up happen under the queue mutex together (queue mutex first,
     * as in the wait): a provider that finds its request gone may end the session at once,
     * and ending a session passes through the queue mutex, so the session is not touched
     * here after that; it is read under that mutex too. */
    pthread_mutex_lock(&snmpAsyncQueueMutex);
    /* These pointers are fetched before the removal, which frees the entry they are reached
       through. */
    SnmpSession *s = e->sessionHandle ? *e->sessionHandle : NULL;
    pthread_mutex_t *mutex = s ? s->responseMutex : NULL;
    pthread_cond_t *cond = s ? s->responseCond : NULL;
    int rc = snmpAsyncRemoveRequest(key, 0);
    if (mutex && cond) {
        pthread_mutex_lock(mutex);
        /* Changed under the session's mutex, so a waiter that has compared the number but not yet
           slept cannot miss it. */
        s->responseSeq++;
        pthread_mutex_unlock(mutex);
        /* Signalled after the session's mutex is released, so that the waiter woken does not
         * at once block on it again; still under the queue mutex, which keeps the session. */
        pthread_cond_signal(cond);
    }
    pthread_mutex_unlock(&snmpAsyncQueueMutex);
    if (!mutex || !cond) TRC1(TRC1_ERROR, "SNMP data collection response mutex and/or condition not initialized.");
    /* The decoded message is freed here whatever the hook returned, so callers that pass one must
       not free it again. */
    if (decoded) snmpFreeDecodedPDU(decoded);
    return rc;
}

/* Negative once the deadline has passed. From 4.9 s to 5.2 s the sum is 1 * 1000 - 700 = 300. */
static int64_t millisecondsUntil(const struct timespec *deadline) {
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return (int64_t)(deadline->tv_sec - now.tv_sec) * 1000 + (deadline->tv_nsec - now.tv_nsec) / 1000000;
}

/* The receiver's work done by a waiting caller (see receiverPlace), until its request is
 * finished, the deadline passes or the receiver stops.  Called and returns with the queue
 * mutex held. */
static void receiveUntilFinished(int32_t requestId, const struct timespec *deadline) {
    TRC1_FUNCTION();
    /* Tested afresh on each pass, because the mutex is released during the wait and the request
       may be finished or the status changed meanwhile. */
    while (status() == SNMP_RECEIVER_RUNNING && findLocked(requestId)) {
        SnmpTime left;
        if (useHeadTimeout(&left) != 0) {
            /* snmpHandleTimeout takes the mutex itself, so it has to be free for the call. The
               next pass then looks at the new head. */
            pthread_mutex_unlock(&snmpAsyncQueueMutex);
            snmpHandleTimeout();
            pthread_mutex_lock(&snmpAsyncQueueMutex);
            continue;
        }
        /* Rounds up, so that 1 us left becomes a wait of 1 ms; rounding down would give 0 and spin
           until the deadline. */
        int64_t ms = left.seconds * 1000 + (left.microseconds + 999) / 1000;
        const int64_t untilDeadline = millisecondsUntil(deadline);
        if (untilDeadline <= 0) break;
        /* The wait ends at the head's deadline or at this caller's own, whichever is sooner. */
        if (ms > untilDeadline) ms = untilDeadline;
        pthread_mutex_unlock(&snmpAsyncQueueMutex);
        /* A descriptor of -1, such as a missing IPv6 socket, is passed over by poll. */
        struct pollfd p[3] = {{snmp_session_fd6, POLLIN, 0}, {snmp_session_fd, POLLIN, 0}, {wakeFd, POLLIN, 0}};
        int n = poll(p, 3, ms > 0x7FFFFFFF ? 0x7FFFFFFF : (int)ms);
        /* At most one datagram is read per pass. When both sockets are ready IPv6 goes first, and
           the other is still readable at the next poll. A wake through wakeFd gives -1, and the
           loop then tests the status. */
        int fd = n <= 0 ? -1 : (p[0].revents & POLLIN) ? snmp_session_fd6 : (p[1].revents & POLLIN) ? snmp_session_fd : -1;
        if (fd >= 0) {
            struct sockaddr_storage from;
            socklen_t fromLen = sizeof from;
            /* The sockets are non-blocking, so a datagram that is gone by now gives a negative
               count and the loop goes round again. */
            ssize_t got = recvfrom(fd, callerBuffer, sizeof callerBuffer, 0, (struct sockaddr *)&from, &fromLen);
            if (got > 0) {
                snmp_net_addr origin;
                snmpOriginOf(&from, &origin);
                snmpReceiveDatagram(callerBuffer, (uint32_t)got, &origin);
            }
        }
        pthread_mutex_lock(&snmpAsyncQueueMutex);
    }
}

/* Returns 0 once the request is finished, which includes one that was given up; -18 when the wait
   runs out; -69 when the session cannot be waited on. A request that is not queued counts as
   finished. */
int snmpAsyncRequestWait(int32_t requestId) {
    TRC1_FUNCTION();
    if (status() != SNMP_RECEIVER_RUNNING) return 0;
    SnmpPendingRequest *e = NULL;
    /* Success leaves the queue mutex held, so each return from here on has to release it. */
    if (snmpAsyncGetRequest(requestId, &e) != 0) return 0;
    SnmpSession *s = e->sessionHandle ? *e->sessionHandle : NULL;
    if (!s) {
        pthread_mutex_unlock(&snmpAsyncQueueMutex);
        TRC1(TRC1_ERROR, "ERROR: Session Information is null");
        return -69;
    }
    if (!s->responseMutex || !s->responseCond) {
        pthread_mutex_unlock(&snmpAsyncQueueMutex);
        TRC1(TRC1_ERROR, "SNMP data collection response mutex not initialized.");
        return -69;
    }
    struct timespec deadline;
    /* The deadline is monotonic time, so responseCond must have been initialised for that clock or
       the timed wait would compare it with another one. With 2 retries of 2 s the wait is 4 + 2 +
       1 = 7 s. */
    clock_gettime(CLOCK_MONOTONIC, &deadline);
    /* A whole second beyond the receiver's last time-out: it gives the request up first. */
    deadline.tv_sec += snmpMaxAsyncRetries * snmpMgrResponseTimeout + snmpMgrResponseTimeout + 1;
    /* The caller receives only when no other caller does and the receiver is parked on its
       condition; otherwise it waits below for the signal. callerReceiving keeps the receiver
       parked meanwhile. */
    if (!callerReceiving && receiverPlace != RECEIVER_RECEIVING) {
        callerReceiving = 1;
        receiveUntilFinished(requestId, &deadline);
        callerReceiving = 0;
        /* What is left pending is the receiver's again. */
        if (snmpPendingRequestsHead) pthread_cond_signal(&snmpQueueHasPendingRequestCond);
        if (!findLocked(requestId)) {
            pthread_mutex_unlock(&snmpAsyncQueueMutex);
            TRC1(TRC1_DETAIL, "SNMP request has been processed for id %d", requestId);
            return 0;
        }
    }
    /* The session's mutex is taken before the queue mutex is released, in the same order as in
       snmpCallResponseHandler. The sequence number is thus read before a finisher can change it,
       and no wake-up is lost. */
    pthread_mutex_lock(s->responseMutex);
    int queued = findLocked(requestId) != NULL;
    uint32_t seq = s->responseSeq;
    pthread_mutex_unlock(&snmpAsyncQueueMutex);
    int rc = 0;
    /* Comparing the sequence number makes a spurious wake-up harmless: if it has not changed, the
       wait resumes with the same deadline. */
    while (queued && s->responseSeq == seq) {
        rc = pthread_cond_timedwait(s->responseCond, s->responseMutex, &deadline);
        if (rc != 0) break;
    }
    pthread_mutex_unlock(s->responseMutex);
    if (!queued) return 0;
    if (rc == 0) {
        TRC1(TRC1_DETAIL, "SNMP request has been processed for id %d", requestId);
        return 0;
    }
    if (rc == ETIMEDOUT) {
        TRC1(TRC1_DETAIL, "Data collection time out for request %d", requestId);
        return -18;
    }
    TRC1(TRC1_ERROR, "SNMP data collection wait error: rc=%d, %s", rc, strerror(rc));
    return -1;
}

int snmpHandleTimeout(void) {
    TRC1_FUNCTION();
    pthread_mutex_lock(&snmpAsyncQueueMutex);
    SnmpTime left;
    /* Checked again under the mutex, because callers come here after waiting without it and the
       head may have been answered or replaced. A head that is not due makes the call do nothing. */
    if (!snmpPendingRequestsHead || useHeadTimeout(&left) == 0) {
        pthread_mutex_unlock(&snmpAsyncQueueMutex);
        return 0;
    }
    SnmpPendingRequest *e = snmpPendingRequestsHead;
    e->timeoutCount++;
    /* Counts time-outs, not sendings: with 2 retries the first and second time-out resend, and the
       third gives the request up. */
    int expired = e->timeoutCount > snmpMaxAsyncRetries;
    /* Copied under the mutex, since the sending happens after it is released. */
    SnmpSessionHandle h = e->sessionHandle;
    SnmpPDU *pdu = e->pdu;
    VarBinds *vb = e->varbinds;
    void *caller = e->caller;
    int32_t key = e->key;
    pthread_mutex_unlock(&snmpAsyncQueueMutex);
    if (expired) return snmpCallResponseHandler(e, NULL);
    TRC1(TRC1_DETAIL, "Resending SNMP PDU for request id %d due to a timeout", key);
    int rc = snmpAsyncSendRequest(h, pdu, vb, caller);
    if (rc != 0) {
        TRC1(TRC1_ERROR, "ERROR: resend failed with rc=%d", rc);
        /* A request that cannot be sent again is finished at once instead of being left to further
           time-outs. */
        snmpCallResponseHandler(e, NULL);
    }
    return rc;
}

/* ---- the receiver ---- */

void snmpShutdownReceiver(void) {
    /* Descriptors are reset to -1 after closing, so a second call closes nothing. */
    if (snmp_session_fd > 0) close(snmp_session_fd);
    if (snmp_session_fd6 > 0) close(snmp_session_fd6);
    snmp_session_fd = snmp_session_fd6 = -1;
    /* Any status but running makes snmpAsyncAddRequest queue nothing and snmpAsyncRequestWait
       return at once. */
    setStatus(SNMP_RECEIVER_FAILED);
}

/* Reads a whole number from 1 to 3600, else takes the default. Both messages are used as format
   strings and must hold exactly one %d. */
static int settingOf(const char *name, int dflt, const char *invalid, const char *valid) {
    TRC1_FUNCTION();
    const char *v = SVC1_GetEnv(name, NULL);
    if (!v) return dflt;
    char *end = NULL;
    long n = strtol(v, &end, 10);
    if (end == v || n < 1 || n > 3600) {
        TRC1(TRC1_ERROR, invalid, dflt);
        return dflt;
    }
    TRC1(TRC1_DETAIL, valid, (int)n);
    return (int)n;
}

/* A dump of the datagram (community masked) and the decoded message between banners. */
static void logDatagram(const snmp_message *m, const uint8_t *data, uint32_t length, const char *begin) {
    TRC1_FUNCTION();
    /* Leaves before allocating, so the dump costs nothing unless this trace level is on. */
    if (!TRC1_ON(TRC1_STATE)) return;
    size_t size = 64 + (size_t)length * 5;
    char *hex = calloc(1, size);
    if (!hex) {
        TRC1(TRC1_ERROR, "Error: malloc failure");
        return;
    }
    uint32_t off = 0, cnt = 0;
    if (snmpCommunityBytes(data, length, &off, &cnt) != 0) off = cnt = 0;
    dumpOctetMasked(data, length, off, cnt, hex, size);
    snmp_log_message(m, hex, begin, "===================== End Dump Info =====================");
    free(hex);
}

/* Finishes a request after a report-driven resend too many, or resends it.  Returns with
 * the mutex released. */
static void resendAfterReport(SnmpPendingRequest *e) {
    TRC1_FUNCTION();
    pthread_mutex_lock(&snmpAsyncQueueMutex);
    /* Counted apart from time-outs, so a peer that keeps answering with reports cannot keep a
       request alive without end. The count is raised first: the allowed number of resends goes
       out, and the next report finishes the request. */
    int over = ++e->reportCount > SNMP_MAX_REPORT_RESENDS;
    SnmpSessionHandle h = e->sessionHandle;
    SnmpPDU *pdu = e->pdu;
    VarBinds *vb = e->varbinds;
    void *caller = e->caller;
    pthread_mutex_unlock(&snmpAsyncQueueMutex);
    if (over) {
        TRC1(TRC1_ERROR, "Request %d given up after %d reports", e->key, SNMP_MAX_REPORT_RESENDS + 1);
        snmpCallResponseHandler(e, NULL);
        return;
    }
    TRC1(TRC1_DETAIL, "Calling async send request with rebuilt PDU");
    int rc = snmpAsyncSendRequest(h, pdu, vb, caller);
    if (rc != 0) {
        TRC1(TRC1_ERROR, "ERROR: resend failed with rc=%d", rc);
        snmpCallResponseHandler(e, NULL);
    }
}

void snmpReceiveDatagram(const uint8_t *data, uint32_t length, const snmp_net_addr *origin) {
    TRC1_FUNCTION();
    /* Wraps the received bytes without copying them, so the buffer must stay unchanged until this
       function returns. */
    SnmpPDU holder = {(int32_t)length, (uint8_t *)(uintptr_t)data, NULL, 0, 0, 0, 0};
    TRC1(TRC1_STATE, "Received response from %s", snmp_net_addr_to_string(origin));
    SnmpDecodedPDU d = NULL;
    int rc = snmpParsePDU(&d, &holder, origin);
    if (rc != 0) {
        TRC1(TRC1_STATE, "Error: Failed to decode the received PDU, rc=%d", rc);
        return;
    }
    /* Fetched right after the parse it belongs to, before any other work, and kept for the
       comparison with the session further down. */
    int verdict = snmpLastParseVerdict();
    snmp_message *m = *d;
    int32_t id = m->request ? m->request->request_id : 0;
    SnmpPendingRequest *e = NULL;
    if (m->pdu_type == SNMP_PDU_REPORT) {
        if (id != 0) {
            if (snmpAsyncGetRequest(id, &e) == 0) pthread_mutex_unlock(&snmpAsyncQueueMutex);
        } else {
            /* A report may carry no usable request id; the peer's address then has to lead to the
               request. */
            snmpGetRequestFromOrigin(origin, &e);
        }
        SnmpSession *s = e && e->sessionHandle ? *e->sessionHandle : NULL;
        /* A report answers only an SNMPv3 request of the peer it went to. */
        if (s && (s->target.version != SNMP_MGR_V3 || m->version != 3 || !snmpAddressMatches(&s->target, origin)))
            e = NULL;
        if (!e) {
            TRC1(TRC1_STATE, "Error: report received from %s does not match any sent requests",
                 snmp_net_addr_to_string(origin));
            snmpFreeDecodedPDU(d);
            return;
        }
        logDatagram(m, data, length, "================ Begin Report Dump Info =================");
        TRC1(TRC1_DETAIL, "Handling SNMP Report");
        /* Only the receiver changes an entry's PDU and reads it outside the lock. */
        int hrc = handleSNMPReport(s, e->pdu, m, origin);
        int f = snmpFreeDecodedPDU(d);
        if (f != 0) TRC1(TRC1_ERROR, "Could not free the Decoded PDU: RC is %d", f);
        /* 0 means the report was dealt with and the request can go out again; other codes are kept
           in the entry. */
        if (hrc == 0) {
            resendAfterReport(e);
            return;
        }
        TRC1(TRC1_ERROR, "Error in handleSNMPReport");
        pthread_mutex_lock(&snmpAsyncQueueMutex);
        /* The entry stays queued with the code, which snmpAsyncReportCode returns, and its
           time-outs run on. */
        e->reportRc = hrc;
        pthread_mutex_unlock(&snmpAsyncQueueMutex);
        return;
    }
    if (m->pdu_type != SNMP_PDU_RESPONSE) {
        TRC1(TRC1_STATE, "PDU received is not a valid response");
        snmpFreeDecodedPDU(d);
        return;
    }
    /* Marks the packet kind only while the dump is written, and clears it straight after. */
    __atomic_store_n(&packetTracker, SNMP_PACKET_RESPONSE, __ATOMIC_RELAXED);
    logDatagram(m, data, length, "================ Begin Response Dump Info ===============");
    __atomic_store_n(&packetTracker, SNMP_PACKET_NONE, __ATOMIC_RELAXED);
    /* A late or repeated answer ends here, because its request has left the queue. On success the
       mutex is held for the session check below. */
    if (snmpAsyncGetRequest(id, &e) != 0) {
        TRC1(TRC1_STATE, "Could not find request %d -- handler will not be called.", id);
        snmpFreeDecodedPDU(d);
        return;
    }
    SnmpSession *s = e->sessionHandle ? *e->sessionHandle : NULL;
    int ok = s && snmpResponseMatchesSession(s, m, verdict, origin);
    pthread_mutex_unlock(&snmpAsyncQueueMutex);
    /* The request stays pending after a mismatch, so a matching answer can still arrive before it
       times out. */
    if (!ok) {
        TRC1(TRC1_STATE, "Response for request %d does not come from its target or does not authenticate", id);
        snmpFreeDecodedPDU(d);
        return;
    }
    /* Passes on the decoded message as well, which is freed there. */
    snmpCallResponseHandler(e, d);
}

static int openSocket(int family) { return socket(family, SOCK_DGRAM | SOCK_CLOEXEC, 0); }

/* Needed because poll can report a socket readable when recvfrom then finds nothing; a blocking
   socket would hold up every time-out. */
static int makeNonBlocking(int fd) {
    TRC1_FUNCTION();
    int flags = fcntl(fd, F_GETFL);
    if (flags < 0) {
        TRC1(TRC1_ERROR, "fcntl get failed, errno = %s", strerror(errno));
        return -1;
    }
    if (fcntl(fd, F_SETFL, flags | O_NONBLOCK) < 0) {
        TRC1(TRC1_ERROR, "fcntl set failed, errno = %s", strerror(errno));
        return -1;
    }
    return 0;
}

/* The configured host gives one address, IPv4 as family 1 or IPv6 as family 2, so the socket of
   the other family stays on the wildcard address. No port is set, so the system picks one for each
   socket. */
static int bindSockets(void) {
    TRC1_FUNCTION();
    const char *host = SVC1_GetEnv("VEV_DP_HOSTNAME", NULL);
    snmp_IPaddress a;
    memset(&a, 0, sizeof a);
    if (host && *host) a = lookup_snmp_IPaddress(host);
    if (snmp_session_fd6 > 0) {
        struct sockaddr_in6 s6;
        memset(&s6, 0, sizeof s6);
        s6.sin6_family = AF_INET6;
        if (a.family == 2) {
            memcpy(&s6.sin6_addr, a.address, 16);
            TRC1(TRC1_DETAIL, "Binding SNMP Data Provider to interface: %s", host);
        } else {
            TRC1(TRC1_DETAIL, "Binding SNMP Data Provider to interface: ::");
        }
        if (bind(snmp_session_fd6, (struct sockaddr *)&s6, sizeof s6) != 0) {
            TRC1(TRC1_ERROR, "Error from bind call so cannot receive snmp responses, rc=%d, errno=%d: %s", -1, errno,
                 strerror(errno));
            return -1;
        }
    }
    struct sockaddr_in s4;
    memset(&s4, 0, sizeof s4);
    s4.sin_family = AF_INET;
    if (a.family == 1) {
        memcpy(&s4.sin_addr, a.address, 4);
        TRC1(TRC1_DETAIL, "Binding SNMP Data Provider to interface: %s", host);
    } else {
        TRC1(TRC1_DETAIL, "Binding SNMP Data Provider to interface: 0.0.0.0");
    }
    if (bind(snmp_session_fd, (struct sockaddr *)&s4, sizeof s4) != 0) {
        TRC1(TRC1_ERROR, "Error from bind call so cannot receive snmp responses, rc=%d, errno=%d: %s", -1, errno,
             strerror(errno));
        return -1;
    }
    return 0;
}

/* The port stays in network byte order, as the socket call delivers it. For an unknown address
   family the zeroed fields remain, with family 0. */
void snmpOriginOf(const struct sockaddr_storage *from, snmp_net_addr *o) {
    TRC1_FUNCTION();
    memset(o, 0, sizeof *o);
    o->domain = SNMP_DOMAIN_UDP;
    if (from->ss_family == AF_INET) {
        const struct sockaddr_in *a = (const struct sockaddr_in *)from;
        o->address.family = 1;
        memcpy(o->address.address, &a->sin_addr, 4);
        o->port = a->sin_port;
    } else if (from->ss_family == AF_INET6) {
        const struct sockaddr_in6 *a = (const struct sockaddr_in6 *)from;
        o->address.family = 2;
        memcpy(o->address.address, &a->sin6_addr, 16);
        o->port = a->sin6_port;
    } else {
        TRC1(TRC1_STATE, "Socket Address structure is not IPv4 or IPv6");
    }
}

void *snmpReceive(void *unused) {
    TRC1_FUNCTION();
    (void)unused;
    /* IPv6 is optional and its failure is only traced; without an IPv4 socket the thread gives up. */
    snmp_session_fd6 = openSocket(AF_INET6);
    if (snmp_session_fd6 > 0) {
        TRC1(TRC1_DETAIL, "Successfully opened IPv6 socket: %d.", snmp_session_fd6);
        snmp_session_family = AF_INET6;
    } else {
        TRC1(TRC1_DETAIL, "Open IPv6 socket failed; fd = %d, trying IPv4", snmp_session_fd6);
        snmp_session_fd6 = -1;
    }
    snmp_session_fd = openSocket(AF_INET);
    if (snmp_session_fd <= 0) {
        TRC1(TRC1_ERROR, "Open IPv4 socket failed; fd = %d", snmp_session_fd);
        snmpShutdownReceiver();
        return NULL;
    }
    TRC1(TRC1_DETAIL, "Successfully opened IPv4 socket: %d.", snmp_session_fd);
    snmp_session_family = AF_INET;
    if ((snmp_session_fd6 > 0 && makeNonBlocking(snmp_session_fd6) != 0) || makeNonBlocking(snmp_session_fd) != 0 ||
        bindSockets() != 0) {
        snmpShutdownReceiver();
        return NULL;
    }
    snmpMgrResponseTimeout =
        settingOf("VEV_SNMP_RESPONSE_TIMEOUT", 2, "Custom response timeout value is invalid, using the default %d",
                  "Using custom value for the response timeout = %d");
    snmpMaxAsyncRetries =
        settingOf("VEV_SNMP_MAX_RETRIES", 2, "Custom max retries value is invalid, using the default %d",
                  "Using custom value for the max number of retries = %d");
    TRC1(TRC1_DETAIL, "Starting receive loop: ipv4 socket %d, ipv6 socket %d, family %d", snmp_session_fd,
         snmp_session_fd6, snmp_session_family);
    uint8_t *buffer = malloc(SNMP_RECEIVE_SIZE);
    if (!buffer) {
        TRC1(TRC1_ERROR, "ERROR: SNMP receiver thread could not allocate memory for PDU. Terminating thread.");
        snmpShutdownReceiver();
        return NULL;
    }
    SnmpTime now;
    getSystemTime(&now);
    /* Seeded from the clock before any request is accepted, so that the spread of the deadlines
       differs from run to run. */
    snmpRandomSeed((unsigned int)now.microseconds);
    pthread_mutex_lock(&snmpAsyncQueueMutex);
    /* Only the first state is replaced: a stop requested while the thread was setting up must not
       be overwritten. */
    if (status() == SNMP_RECEIVER_NOT_STARTED) setStatus(SNMP_RECEIVER_RUNNING);
    pthread_mutex_unlock(&snmpAsyncQueueMutex);
    while (status() == SNMP_RECEIVER_RUNNING) {
        TRC1(TRC1_SITUATION, " Restarting receive loop: socket %d, socket6 %d, family %d", snmp_session_fd,
             snmp_session_fd6, snmp_session_family);
        pthread_mutex_lock(&snmpAsyncQueueMutex);
        printQueue();
        /* There is nothing to receive here while a caller does it or while the queue is empty. */
        if (callerReceiving || !snmpPendingRequestsHead) {
            /* Tested again under the mutex, under which snmpAsyncCleanup sets the status and
               signals, so the receiver cannot miss the signal and then sleep on. */
            if (status() == SNMP_RECEIVER_RUNNING) {
                /* The unsigned difference stays right even when the seconds counter wraps round. */
                if (callerReceiving || snmpMonotonicSeconds() - lastRequestAdded < SNMP_RECEIVER_SLEEPS_AFTER) {
                    /* Until any request added meanwhile could reach its deadline (its response
                     * time-out less the 0.2 s of spread), less a margin. */
                    struct timespec until;
                    clock_gettime(CLOCK_MONOTONIC, &until);
                    /* With a time-out of 2 s this is 2000 - 250 = 1750 ms, 50 ms ahead of the
                       earliest deadline at 1800 ms. */
                    const int64_t ms = (int64_t)snmpMgrResponseTimeout * 1000 - 250;
                    until.tv_sec += ms / 1000;
                    until.tv_nsec += ms % 1000 * 1000000;
                    /* The nanoseconds must stay below one second, or the wait would refuse the
                       time as invalid. */
                    if (until.tv_nsec >= 1000000000) {
                        until.tv_sec += 1;
                        until.tv_nsec -= 1000000000;
                    }
                    receiverPlace = RECEIVER_WAITING;
                    pthread_cond_clockwait(&snmpQueueHasPendingRequestCond, &snmpAsyncQueueMutex, CLOCK_MONOTONIC,
                                           &until);
                } else {
                    TRC1(TRC1_DETAIL, "Wait for a queue entry");
                    /* The one state in which snmpAsyncAddRequest has to signal, since this wait
                       has no end of its own. */
                    receiverPlace = RECEIVER_SLEEPING;
                    pthread_cond_wait(&snmpQueueHasPendingRequestCond, &snmpAsyncQueueMutex);
                }
                /* Set before the mutex is released, so a caller does not start receiving beside
                   this thread. */
                receiverPlace = RECEIVER_RECEIVING;
            }
            pthread_mutex_unlock(&snmpAsyncQueueMutex);
            continue;
        }
        SnmpTime left;
        if (useHeadTimeout(&left) != 0) {
            pthread_mutex_unlock(&snmpAsyncQueueMutex);
            snmpHandleTimeout();
            continue;
        }
        pthread_mutex_unlock(&snmpAsyncQueueMutex);
        struct pollfd p[3] = {{snmp_session_fd6, POLLIN, 0}, {snmp_session_fd, POLLIN, 0}, {wakeFd, POLLIN, 0}};
        int64_t ms = left.seconds * 1000 + (left.microseconds + 999) / 1000;
        TRC1(TRC1_SITUATION, "Select with timeout seconds: %d, microseconds %d", (int)left.seconds,
             (int)left.microseconds);
        int n = poll(p, 3, ms > 0x7FFFFFFF ? 0x7FFFFFFF : (int)ms);
        TRC1(TRC1_SITUATION, "Select return code: %d", n);
        /* An interrupted wait is normal and not reported; the loop computes the time left anew in
           either case. */
        if (n < 0) {
            if (errno != EINTR) {
                TRC1(TRC1_ERROR, "Error occurred in select().");
                TRC1(TRC1_ERROR, "Errno is: %s", strerror(errno));
            }
            continue;
        }
        if (n == 0) {
            TRC1(TRC1_DETAIL, "Timeout occurred in select().");
            snmpHandleTimeout();
            continue;
        }
        int fd = (p[0].revents & POLLIN) ? snmp_session_fd6 : (p[1].revents & POLLIN) ? snmp_session_fd : -1;
        if (fd < 0) continue; /* woken for shutdown */
        struct sockaddr_storage from;
        socklen_t fromLen = sizeof from;
        TRC1(TRC1_DETAIL, "Calling recvfrom for packet of size %d", SNMP_RECEIVE_SIZE);
        ssize_t got = recvfrom(fd, buffer, SNMP_RECEIVE_SIZE, 0, (struct sockaddr *)&from, &fromLen);
        if (got < 0) {
            /* Nothing was there to read after all; the loop polls again, and due time-outs are
               found at its top. */
            if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) continue;
            TRC1(TRC1_ERROR, "recvfrom() failed.");
            TRC1(TRC1_ERROR, "Errno is: %d, %s", errno, strerror(errno));
            /* This resends only if the head is already due, so an early socket error does not use
               up a retry. */
            snmpHandleTimeout();
            continue;
        }
        if (got == 0) {
            TRC1(TRC1_ERROR, "Error: received 0 bytes from the snmp agent");
            if (snmpHandleTimeout() != 0) TRC1(TRC1_ERROR, "Error: attempted to resend request to recover from error failed.");
            continue;
        }
        snmp_net_addr origin;
        snmpOriginOf(&from, &origin);
        snmpReceiveDatagram(buffer, (uint32_t)got, &origin);
        TRC1(TRC1_DETAIL, "Processed the receive event -- restarting loop");
    }
    free(buffer);
    return NULL;
}

int snmpAsyncStart(void) {
    (void)snmpParsingLockGet(); /* made on first use, also by the trap listener */
    /* Made before the thread starts, because the thread polls it. */
    wakeFd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    snmpAsyncListener = malloc(sizeof *snmpAsyncListener);
    if (!snmpAsyncListener) return -1;
    pthread_attr_init(&snmpAsyncThreadAttr);
    int rc = pthread_create(snmpAsyncListener, &snmpAsyncThreadAttr, snmpReceive, NULL);
    if (rc != 0) {
        /* Clearing the pointer tells snmpAsyncCleanup that there is no thread to join. */
        free(snmpAsyncListener);
        snmpAsyncListener = NULL;
        setStatus(SNMP_RECEIVER_FAILED);
    }
    return rc;
}

void runOnceInit(void) {
    TRC1_FUNCTION();
    /* There is no result to return, so a failed start is only traced here. */
    int rc = snmpAsyncStart();
    if (rc != 0) TRC1(TRC1_ERROR, "SNMP receiver thread could not be started: %d", rc);
}

void snmpAsyncCleanup(void) {
    pthread_mutex_lock(&snmpAsyncQueueMutex);
    setStatus(SNMP_RECEIVER_STOPPING);
    pthread_t *listener = snmpAsyncListener;
    /* Taken and cleared under the mutex, so a second call finds no listener and returns without
       joining twice. */
    snmpAsyncListener = NULL;
    /* The receiver may be parked on the condition or inside poll; the signal ends the first and
       the write to wakeFd below the second. */
    if (listener) pthread_cond_signal(&snmpQueueHasPendingRequestCond);
    pthread_mutex_unlock(&snmpAsyncQueueMutex);
    if (!listener) return;
    if (wakeFd >= 0) {
        uint64_t one = 1;
        ssize_t w = write(wakeFd, &one, sizeof one);
        (void)w;
    }
    /* Joined before the queue is emptied, so the receiver thread no longer uses an entry that is
       freed below. */
    pthread_join(*listener, NULL);
    pthread_mutex_lock(&snmpAsyncQueueMutex);
    while (snmpPendingRequestsHead) {
        SnmpPendingRequest *e = snmpPendingRequestsHead;
        unlinkLocked(e);
        unhashLocked(e);
        freeEntry(e);
    }
    pthread_mutex_unlock(&snmpAsyncQueueMutex);
    free(listener);
}
