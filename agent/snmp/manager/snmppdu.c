/* The manager's PDU layer: requests encoded for a session, datagrams decoded, USM reports
 * acted on (engine discovery, time resynchronisation) and the configured user registered for
 * each learned engine. */
#include <arpa/inet.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include "snmp_authv3.h"
#include "snmp_ed.h"
#include "snmp_fwrkmib.h"
#include "snmp_print.h"
#include "snmp_usm.h"
#include "snmpasync.h"
#include "snmpengineid.h"
#include "snmplog.h"
#include "snmpmgr.h"
#include "snmpparsinglock.h"
#include "ywn.h"

/* Turns a session and a list of bindings into an encoded SnmpPDU, and changes both when an engine
   reports a problem. The public builders check their arguments and meet in buildCommon, which
   copies the bindings, has fillMessage write the header from the session and has encodeInto
   produce the bytes. An SNMPv3 session starts without an engine ID: handleSNMPReport takes it from
   the first report, registers the user for it and rebuilds the PDU in place, ready to be sent
   again. The SNMPv3 message counter, the learned engine data and the user table are worked on
   under the parsing lock. */
#define SNMP_ENCODE_BUFFER_SIZE 10000u
/* Requests of up to this many bindings are put together for the encoder on the stack. */
#define SNMP_LOCAL_BINDINGS 32u

/* Next SNMPv3 msgID, under snmpParsingLock. */
static uint32_t msgID;

/* The process-wide pseudo-random generator the builders and the receiver's jitter draw from. */
static pthread_mutex_t randomLock = PTHREAD_MUTEX_INITIALIZER;
/* Draws made before the first snmpRandomSeed follow the sequence of seed 1. Read and written under
   randomLock. */
static unsigned int randomState = 1;

int32_t snmpRandomNext(void);
void snmpRandomSeed(unsigned int seed);

void snmpRandomSeed(unsigned int seed) {
    pthread_mutex_lock(&randomLock);
    randomState = seed;
    pthread_mutex_unlock(&randomLock);
}

/* rand_r updates the state it draws from, so the draw needs the mutex as much as the seeding does.
   The mask keeps the result in 0 to 2147483647, because snmpSetRequestId refuses negative request
   ids. */
int32_t snmpRandomNext(void) {
    pthread_mutex_lock(&randomLock);
    int32_t v = rand_r(&randomState) & 0x7FFFFFFF;
    pthread_mutex_unlock(&randomLock);
    return v;
}

/* Seconds of the monotonic clock, never 0 (0 means "not learned"). */
uint32_t snmpMonotonicSeconds(void);
/* A clock reading of 0 seconds comes back as 1, which leaves 0 free as the mark in learnedAt. The
   extra second cancels out, since callers subtract one reading from another, and changes of the
   wall clock do not disturb the difference. */
uint32_t snmpMonotonicSeconds(void) {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (uint32_t)ts.tv_sec + 1u;
}

/* The lock must stay recursive: handleSNMPReport holds it while add_configured_USM_users calls
   addOrReplaceUser, which takes it again. Going through snmpParsingLockGet makes sure it is
   initialised before its first use. */
static void lockParsing(void) { SVC1_GetLock(snmpParsingLockGet()); }
static void unlockParsing(void) { SVC1_ReleaseLock(snmpParsingLockGet()); }

/* Maps the configured version to the number carried in the message: 1 becomes 0, 2 becomes 1, and
   any other value becomes 3. */
static int msgVersionOf(uint32_t version) { return version == SNMP_MGR_V1 ? 0 : version == SNMP_MGR_V2C ? 1 : 3; }

/* Also takes a PDU that was only partly built, which buildCommon relies on when it fails: data may
   still be null, which free accepts, and a missing binding list is skipped. The bindings are the
   PDU's own copy, so the list the caller built from is untouched. */
int snmpFreePDU(SnmpPDU *pdu) {
    if (!pdu) {
        snmpLogError("pdu is NULL");
        return -69;
    }
    free(pdu->data);
    if (pdu->varbinds) snmpFreeVarBinds(pdu->varbinds);
    free(pdu);
    return 0;
}

/* Gives enc_p a zeroed buffer of size bytes that belongs to the caller. data stays null and
   data_len 0 until something is encoded; when the allocation fails, buffer is null and the other
   fields are left as they were. */
int snmp_build_encode_msg(struct snmp_msg_buffer *enc_p, uint32_t size) {
    if (!enc_p) {
        snmpLogError("enc_p is NULL");
        return -69;
    }
    enc_p->buffer = calloc(1, size);
    if (!enc_p->buffer) {
        snmpLogError("Out of memory for encoded message");
        return -4;
    }
    enc_p->buffer_size = size;
    enc_p->data = NULL;
    enc_p->data_len = 0;
    enc_p->flags = 0;
    return 0;
}

/* Fills r, of room for room bindings, with the request of the list's bindings (borrowed). */
static void fillRequest(snmp_request *r, uint32_t room, int32_t pduType, int32_t requestId, int32_t nonRepeaters,
                        int32_t maxRepetitions, const VarBinds *l) {
    r->varBind_max = room;
    r->pdu_type = (uint8_t)pduType;
    /* Other PDU types keep the zeros of the cleared request, whatever the caller passed for the
       two GETBULK parameters. */
    if (pduType == SNMP_PDU_GETBULK) {
        r->non_repeaters = nonRepeaters;
        r->max_repetitions = maxRepetitions;
    }
    r->request_id = requestId;
    r->varBind_count = (uint32_t)l->count;
    /* The entries are copied as structures, so the request shares the name and value containers
       with the list. The list must outlive the request, and room must be at least l->count. */
    for (int32_t i = 0; i < l->count; i++) r->varBinds[i] = l->entries[i];
}

/* Room follows the list's capacity rather than its count, with a minimum of one, so an empty list
   still gives a valid request. The containers stay with the list, which is why buildCommon
   releases the result with a plain free. */
static snmp_request *newRequest(int32_t pduType, int32_t requestId, int32_t nonRepeaters, int32_t maxRepetitions,
                                const VarBinds *l) {
    uint32_t room = l->capacity > 0 ? (uint32_t)l->capacity : 1u;
    snmp_request *r = calloc(1, snmp_request_size(room));
    if (!r) return NULL;
    fillRequest(r, room, pduType, requestId, nonRepeaters, maxRepetitions, l);
    return r;
}

/* On success the caller owns *request, whose bindings are still those of varbinds; on failure
   *request is not written. The trap types are refused by a test of their own, with the same -21 as
   a type outside the range. */
int SnmpCreatePDU(struct snmp_request **request, int32_t pduType, int32_t requestId, int32_t nonRepeaters,
                  int32_t maxRepetitions, const VarBinds *varbinds) {
    TRC1_FUNCTION();
    if (pduType < SNMP_PDU_GET || pduType > SNMP_PDU_REPORT) {
        snmpLogError("PDU_type is not valid");
        return -21;
    }
    if (!varbinds) {
        snmpLogError("varBinds is NULL");
        return -69;
    }
    if (pduType == SNMP_PDU_TRAP || pduType == SNMP_PDU_TRAPV2) {
        TRC1(TRC1_DETAIL, "PDU_type is TRAP");
        snmpLogError("Invalid PDU type");
        return -21;
    }
    snmp_request *r = newRequest(pduType, requestId, nonRepeaters, maxRepetitions, varbinds);
    if (!r) {
        snmpLogError("Out of memory");
        return -4;
    }
    *request = r;
    return 0;
}

/* The message's header for the session; an SNMPv1 or SNMPv2c message gets a copy of the
 * community, or (borrow) the session's own bytes. */
static int fillMessage(snmp_message *msg_p, SnmpSession *session, snmp_request *req_in, int borrow) {
    TRC1_FUNCTION();
    /* The message only refers to the request, so the request has to live until the message has
       been encoded. */
    msg_p->request = req_in;
    msg_p->pdu_type = req_in->pdu_type;
    const SnmpConfigEntry *t = &session->target;
    if (t->version != SNMP_MGR_V3) {
        msg_p->version = msgVersionOf(t->version);
        /* At most 255 bytes are taken from the 256-byte field, so its last byte is left for the
           terminator. */
        size_t n = strnlen(t->u.community, sizeof t->u.community - 1);
        if (borrow) {
            /* The message now points into the session: nobody may free this community through the
               message, and the session must outlive it. */
            msg_p->community = (uint8_t *)session->target.u.community;
        } else {
            msg_p->community = malloc(n + 1);
            if (!msg_p->community) {
                snmpLogError("Could not allocate memory for msg_p->community_p");
                return -4;
            }
            memcpy(msg_p->community, t->u.community, n);
            msg_p->community[n] = 0;
        }
        /* The length leaves out the terminator and the size includes it: a six-letter community
           gives 6 and 7. */
        msg_p->community_len = (uint32_t)n;
        msg_p->community_size = (uint32_t)n + 1;
        return 0;
    }
    int rc = 0;
    lockParsing();
    msg_p->version = 3;
    /* The counter starts from the boot count in its upper half, so different boot counts start
       65536 ids apart: with engine_boots 3 the first msgID is 196608. */
    if (msgID == 0) msgID = (uint32_t)engine_boots << 16;
    /* The flags are changed bit by bit, so whatever the caller preset in msgFlags survives. A
       response or report keeps the msgID already in the message, as it has to carry the id of the
       message it answers, while the other types draw a new one. The reportable flag on requests is
       what lets an engine answer with the reports that handleSNMPReport acts on. */
    switch (msg_p->pdu_type) {
    case SNMP_PDU_RESPONSE:
    case SNMP_PDU_REPORT: msg_p->msgFlags &= (uint8_t)~SNMP_MSG_FLAG_REPORTABLE; break;
    case SNMP_PDU_TRAPV2:
        msg_p->msgFlags &= (uint8_t)~SNMP_MSG_FLAG_REPORTABLE;
        /* The mask keeps the id within 0 to 2147483647, the range SNMPv3 allows for msgID, while
           the counter itself runs through all 32 bits. */
        msg_p->msgID = (int32_t)(msgID++ & 0x7FFFFFFFu);
        break;
    default:
        msg_p->msgFlags |= SNMP_MSG_FLAG_REPORTABLE;
        msg_p->msgID = (int32_t)(msgID++ & 0x7FFFFFFFu);
        break;
    }
    /* A size the caller has already set is kept. */
    if (msg_p->msgMaxSize == 0) msg_p->msgMaxSize = engine_mms;
    msg_p->securityModel = SNMP_SEC_MODEL_USM;
    /* Level and flags have to agree, and privacy implies authentication, so authPriv sets both
       flag bits. */
    switch (t->u.v3.securityLevel) {
    case 0: msg_p->securityLevel = SNMP_SEC_LEVEL_NOAUTH; break;
    case 1:
        msg_p->securityLevel = SNMP_SEC_LEVEL_AUTHNOPRIV;
        msg_p->msgFlags |= SNMP_MSG_FLAG_AUTH;
        break;
    case 2:
        msg_p->securityLevel = SNMP_SEC_LEVEL_AUTHPRIV;
        msg_p->msgFlags |= SNMP_MSG_FLAG_AUTH | SNMP_MSG_FLAG_PRIV;
        break;
    default: msg_p->securityLevel = 0; break;
    }
    size_t un = strnlen(t->u.v3.userName, 32);
    memcpy(msg_p->userName_buf, t->u.v3.userName, un);
    /* The pointer refers to a buffer inside the same message, as do the engine ID and context
       pointers below. A message copied by assignment would still point into the one it was copied
       from. */
    msg_p->userName = msg_p->userName_buf;
    msg_p->userName_len = (uint32_t)un;
    switch (msg_p->pdu_type) {
    case SNMP_PDU_GET:
    case SNMP_PDU_GETNEXT:
    case SNMP_PDU_SET:
    case SNMP_PDU_GETBULK:
    case SNMP_PDU_INFORM:
    case SNMP_PDU_TRAPV2: {
        /* Before discovery the length is 0 and the request leaves with an empty engine ID. The
           engine answers that with an unknown engine ID report, from which handleSNMPReport learns
           the real one. */
        uint32_t idLen = session->engineIdLength > 32 ? 32 : session->engineIdLength;
        if (idLen) memcpy(msg_p->authEngineID_buf, session->engineId, idLen);
        msg_p->authEngineID = msg_p->authEngineID_buf;
        msg_p->authEngineID_len = idLen;
        if (msg_p->securityLevel == SNMP_SEC_LEVEL_AUTHNOPRIV || msg_p->securityLevel == SNMP_SEC_LEVEL_AUTHPRIV) {
            msg_p->authEngineBoots = (int32_t)session->engineBoots;
            /* The device's clock advanced as ours did since it was learned. */
            uint32_t elapsed = session->learnedAt ? snmpMonotonicSeconds() - session->learnedAt : 0;
            /* If the engine's time was 5000 when our clock read 100, a message built when our
               clock reads 160 carries 5060. Without this advance a long-lived session would drift
               out of the engine's time window. A learnedAt of 0 adds nothing. */
            msg_p->authEngineTime = (int32_t)(session->engineTime + elapsed);
        } else {
            /* Timeliness is checked only for authenticated messages, so an unauthenticated one
               carries zeros. */
            msg_p->authEngineBoots = 0;
            msg_p->authEngineTime = 0;
        }
        /* A context engine ID set by the caller is kept; otherwise the context is taken to be at
           the session's engine. An INFORM gets no default here. */
        if (msg_p->pdu_type != SNMP_PDU_INFORM && (!msg_p->contextEngineID || msg_p->contextEngineID_len == 0)) {
            if (idLen) memcpy(msg_p->contextEngineID_buf, session->engineId, idLen);
            msg_p->contextEngineID = msg_p->contextEngineID_buf;
            msg_p->contextEngineID_len = idLen;
        }
        break;
    }
    case SNMP_PDU_RESPONSE:
    case SNMP_PDU_TRAP:
    case SNMP_PDU_REPORT:
        /* These types speak for the local engine, so its own ID, its boot count and the seconds
           since it booted go into the header instead of the session's learned data. */
        msg_p->authEngineBoots = engine_boots;
        msg_p->authEngineTime = (int32_t)(snmp_ipc_time_in_seconds() - engine_boot_time);
        memcpy(msg_p->authEngineID_buf, engine_ID, engine_ID_len);
        msg_p->authEngineID = msg_p->authEngineID_buf;
        msg_p->authEngineID_len = engine_ID_len;
        break;
    /* The error is carried in rc instead of being returned here, so that the lock is still
       released below. */
    default:
        TRC1(TRC1_ERROR, "Code out of sync");
        rc = -1;
        break;
    }
    /* The length is left as it is, so the zeroed message of buildCommon gets an empty context
       name, which is the default context. */
    msg_p->contextName = msg_p->contextName_buf;
    unlockParsing();
    return rc;
}

/* Fills a message for a caller that keeps it: an SNMPv1 or SNMPv2c community is allocated and
   belongs to the message. Pass msg_p zeroed apart from deliberate presets, since flags, maximum
   size and context engine ID are built on what is already there. */
int snmp_build_decode_msg(struct snmp_message *msg_p, SnmpSession *session, struct snmp_request *req_in) {
    if (!msg_p) {
        snmpLogError("msg_p is NULL");
        return -69;
    }
    if (!session) {
        snmpLogError("session is NULL");
        return -69;
    }
    if (!req_in) {
        snmpLogError("req_in is NULL");
        return -69;
    }
    return fillMessage(msg_p, session, req_in, 0);
}

/* Encodes msg into a new PDU's bytes.  The encoder works in a buffer of the thread's own,
 * kept from one message to the next: a request is encoded per row of a walk. */
static int encodeInto(SnmpPDU *p, snmp_message *m) {
    TRC1_FUNCTION();
    /* Being per thread, the buffer needs no lock of its own. Its contents are overwritten by the
       thread's next message, hence the copy into the PDU below. It also sets the upper limit for
       an encoded message, 10000 bytes. */
    static _Thread_local uint8_t scratch[SNMP_ENCODE_BUFFER_SIZE];
    snmp_encode_buffer enc = {scratch, sizeof scratch, NULL, 0, 0};
    lockParsing();
    int erc = snmp_encode_message(&enc, m);
    unlockParsing();
    if (erc != 0) {
        TRC1(TRC1_ERROR, "Error encoding message: RC = %d", erc);
        return snmpReturnCodeCheck(erc);
    }
    /* At least one byte is requested, because malloc(0) may return null and would then look like a
       lack of memory. */
    p->data = malloc(enc.data_len ? enc.data_len : 1);
    if (!p->data) {
        snmpLogError("Out of memory");
        return -4;
    }
    /* The bytes are taken from enc.data, where the encoder says its result begins, and not from
       the start of the scratch buffer. */
    memcpy(p->data, enc.data, enc.data_len);
    p->length = (int32_t)enc.data_len;
    return 0;
}

/* Shared by both public builders, which have already checked the handle, the type and the list.
   *pdu is written only on success; after any failure the partly built PDU is freed here and the
   code of the failing step is returned. */
static int buildCommon(SnmpPDU **pdu, SnmpSessionHandle h, int32_t pduType, const VarBinds *varbinds,
                       int32_t nonRepeaters, int32_t maxRepetitions, const int32_t *requestId, int trapOrInform) {
    int32_t id;
    if (requestId) {
        id = *requestId;
    } else {
        snmpRandomSeed((unsigned int)time(NULL));
        id = snmpRandomNext();
    }
    SnmpSession *s = *h;
    SnmpPDU *p = calloc(1, sizeof *p);
    if (!p) {
        snmpLogError("Out of memory");
        return -4;
    }
    /* SNMPv1 has no GETBULK, so the request becomes a GETNEXT. The changed type is what the PDU
       records, so a later rebuild or renumbering produces the same kind of request. */
    if (!trapOrInform && s->target.version == SNMP_MGR_V1 && pduType == SNMP_PDU_GETBULK) pduType = SNMP_PDU_GETNEXT;
    if (trapOrInform || pduType != SNMP_PDU_GETBULK) nonRepeaters = maxRepetitions = 0;
    p->pduType = pduType;
    p->nonRepeaters = nonRepeaters;
    p->maxRepetitions = maxRepetitions;
    p->requestId = id;
    /* With its own copy of the bindings, the PDU can be encoded again after a report or for a new
       request id without the caller's list. */
    int rc = snmpCopyVarBind(&p->varbinds, varbinds);
    /* The message encoded is gone once encoded: it lives here, with its request when its
     * bindings fit, and borrows the PDU's bindings and the session's community.  A request is
     * built per row of a walk. */
    snmp_message m;
    /* fillMessage needs this clearing: it sets single flag bits and treats a zero maximum size and
       a null context engine ID as not yet chosen. */
    memset(&m, 0, sizeof m);
    union {
        snmp_request request;
        uint8_t bytes[sizeof(snmp_request) + SNMP_LOCAL_BINDINGS * sizeof(snmp_varBind)];
    } local;
    snmp_request *r = NULL;
    if (rc == 0) {
        const uint32_t count = (uint32_t)p->varbinds->count;
        if (count <= SNMP_LOCAL_BINDINGS) {
            /* Only the part in use is cleared, the request's header and count bindings, so a
               one-binding request does not pay for all 32 slots. */
            memset(&local, 0, snmp_request_size(count));
            r = &local.request;
            fillRequest(r, count, pduType, id, nonRepeaters, maxRepetitions, p->varbinds);
        } else if (!(r = newRequest(pduType, id, nonRepeaters, maxRepetitions, p->varbinds))) {
            snmpLogError("Out of memory");
            rc = -4;
        }
    }
    if (rc == 0) rc = fillMessage(&m, s, r, 1);
    if (rc == 0) rc = encodeInto(p, &m);
    /* Only a request from newRequest is on the heap. Its bindings belong to p->varbinds and must
       not be freed with it. */
    if (r && r != &local.request) free(r);
    memset(&m.security, 0, sizeof m.security);
    if (rc != 0) {
        int f = snmpFreePDU(p);
        if (f != 0) snmpLogError("Could not free pduPtr: RC is %d", f);
        return rc;
    }
    if (!trapOrInform) {
        dumpPDU(p);
    } else if (__atomic_load_n(&globalTraceLevel, __ATOMIC_RELAXED) > 3) {
        __atomic_store_n(&packetTracker, SNMP_PACKET_NONE, __ATOMIC_RELAXED);
        dumpPDU(p);
    }
    *pdu = p;
    return 0;
}

/* Builds GET, GETNEXT, SET and GETBULK requests; any other type gives -21. The caller owns the
   result and frees it with snmpFreePDU. */
int snmpBuildPDU(SnmpPDU **pdu, SnmpSessionHandle snmpSession, int32_t pduType, const VarBinds *varbinds,
                 int32_t nonRepeaters, int32_t maxRepetitions, const int32_t *requestId) {
    if (!pdu) {
        snmpLogError("pdu is NULL");
        return -69;
    }
    if (!snmpSession || !*snmpSession) {
        snmpLogError("snmpSession is NULL");
        return -69;
    }
    if (pduType != SNMP_PDU_GET && pduType != SNMP_PDU_GETNEXT && pduType != SNMP_PDU_SET &&
        pduType != SNMP_PDU_GETBULK) {
        snmpLogError("pduType is not valid");
        return -21;
    }
    if (!varbinds) {
        snmpLogError("varbinds is NULL");
        return -69;
    }
    return buildCommon(pdu, snmpSession, pduType, varbinds, nonRepeaters, maxRepetitions, requestId, 0);
}

/* Builds the two notification types that came with SNMPv2, which is why a session of version 1 is
   refused with -21. The GETBULK parameters do not apply and are passed as zeros. */
int snmpBuildV2TrapOrInformPDU(SnmpPDU **pdu, SnmpSessionHandle snmpSession, int32_t pduType,
                               const VarBinds *varbinds, const int32_t *requestId) {
    if (!pdu) {
        snmpLogError("pdu is NULL");
        return -69;
    }
    if (!snmpSession || !*snmpSession) {
        snmpLogError("Session object is NULL");
        return -69;
    }
    if (pduType != SNMP_PDU_INFORM && pduType != SNMP_PDU_TRAPV2) {
        snmpLogError("pduType is not valid");
        return -21;
    }
    if (!varbinds) {
        snmpLogError("varbinds structure is NULL");
        return -69;
    }
    if ((*snmpSession)->target.version == SNMP_MGR_V1) {
        snmpLogError("SNMPv2 or higher required to use v2 traps");
        return -21;
    }
    return buildCommon(pdu, snmpSession, pduType, varbinds, 0, 0, requestId, 1);
}

/* ---- matching ---- */

int snmpAddressMatches(const SnmpConfigEntry *t, const snmp_net_addr *o) {
    /* A missing target or origin counts as no match. In the mixed cases the IPv6 side must be
       IPv4-mapped, and its last four bytes, from offset 12, are compared with the IPv4 address. */
    if (!t || !o) return 0;
    uint32_t of = o->address.family;
    if (t->addressFamily == 1 && of == 1) return memcmp(t->address, o->address.address, 4) == 0;
    if (t->addressFamily == 2 && of == 2) return memcmp(t->address, o->address.address, 16) == 0;
    if (t->addressFamily == 2 && of == 1)
        return is_ipv6_addr_ipv4_mapped(t->address) && memcmp(t->address + 12, o->address.address, 4) == 0;
    if (t->addressFamily == 1 && of == 2)
        return is_ipv6_addr_ipv4_mapped(o->address.address) && memcmp(o->address.address + 12, t->address, 4) == 0;
    return 0;
}

/* Translates the configured level 0, 1 or 2 into the message's constants, so that
   snmpResponseMatchesSession can compare the two with >=. */
static int requiredLevel(const SnmpSession *s) {
    switch (s->target.u.v3.securityLevel) {
    case 1: return SNMP_SEC_LEVEL_AUTHNOPRIV;
    case 2: return SNMP_SEC_LEVEL_AUTHPRIV;
    default: return SNMP_SEC_LEVEL_NOAUTH;
    }
}

/* Every test has to pass, and the first that fails ends the check. A null origin skips the address
   test. The verdict counts only for SNMPv3 and must belong to this very message, so read it with
   snmpLastParseVerdict in the parsing thread before that thread parses again. */
int snmpResponseMatchesSession(const SnmpSession *s, const struct snmp_message *m, int verdict,
                               const snmp_net_addr *origin) {
    if (!s || !m) return 0;
    if (origin && !snmpAddressMatches(&s->target, origin)) return 0;
    if (m->version != msgVersionOf(s->target.version)) return 0;
    if (m->version != 3) {
        size_t n = strnlen(s->target.u.community, sizeof s->target.u.community - 1);
        /* The lengths are compared first, so memcmp stays within the received community and a mere
           prefix does not match. */
        return m->community && m->community_len == n && memcmp(m->community, s->target.u.community, n) == 0;
    }
    size_t un = strnlen(s->target.u.v3.userName, 32);
    if (m->userName_len != un || (un && memcmp(m->userName, s->target.u.v3.userName, un) != 0)) return 0;
    /* A session that has not learned an engine ID yet matches no SNMPv3 response. */
    if (s->engineIdLength == 0 || m->authEngineID_len != s->engineIdLength ||
        memcmp(m->authEngineID, s->engineId, s->engineIdLength) != 0)
        return 0;
    /* A response may be better protected than the target asks for, but not less. */
    return verdict == 0 && m->securityLevel >= requiredLevel(s);
}

/* ---- configured users ---- */

static const char AUTH_MD5_OID[] = "1.3.6.1.6.3.10.1.1.2";
static const char AUTH_SHA_OID[] = "1.3.6.1.6.3.10.1.1.3";
static const char PRIV_DES_OID[] = "1.3.6.1.6.3.10.1.2.2";

/* Engine ID and name are not compared, because addOrReplaceUser found the old entry by them.
   Passwords are not compared either: a changed one shows in the key derived from it. */
static int sameUser(const snmp_usm_userEntry *a, const snmp_usm_userEntry *b) {
    return a->auth_protocol == b->auth_protocol && a->priv_protocol == b->priv_protocol &&
           (a->key_flags & (SNMP_USM_KEY_AUTH_LOCALIZED | SNMP_USM_KEY_PRIV_LOCALIZED)) ==
               (b->key_flags & (SNMP_USM_KEY_AUTH_LOCALIZED | SNMP_USM_KEY_PRIV_LOCALIZED)) &&
           memcmp(a->auth_key, b->auth_key, sizeof a->auth_key) == 0 &&
           memcmp(a->priv_key, b->priv_key, sizeof a->priv_key) == 0 && a->row_status == b->row_status;
}

/* Adds the user; an entry of the same engine and name with other protocols or keys is
 * replaced (a corrected password takes effect), an identical one is a duplicate. */
static int addOrReplaceUser(const snmp_usm_user_config *c) {
    TRC1_FUNCTION();
    /* Held from the search to the insertion, so that no other holder of the lock can add or remove
       the same user in between. */
    lockParsing();
    int rc;
    snmp_usm_userEntry *old = snmp_usm_find_userEntry(c->engineID_len, c->engineID, c->userName_len, c->userName);
    if (!old) {
        rc = snmp_usm_add_user_entry(c);
    } else {
        /* The new entry is made before the old one is touched, so a configuration that cannot be
           turned into an entry leaves the stored user in place. */
        snmp_usm_userEntry *fresh = snmp_usm_create_userEntry(c);
        if (!fresh) {
            /* The reason for a failed creation is left in a shared variable, so it has to be read
               while the lock is still held. */
            rc = snmp_usm_create_user_rc;
        } else if (sameUser(old, fresh)) {
            snmp_usm_free_userEntry(fresh);
            rc = SNMP_RC_DUPLICATE;
        } else {
            snmp_usm_delete_userEntry(old);
            rc = snmp_usm_add_userEntry(fresh);
            /* Once added, the entry belongs to the user table; only a refused one is still ours to
               free. */
            if (rc != 0) snmp_usm_free_userEntry(fresh);
            else TRC1(TRC1_DETAIL, "Stored user replaced by the configured one");
        }
    }
    unlockParsing();
    return rc;
}

/* Registers the target's user for the engine ID the session holds at this moment, so it has to run
   again whenever that ID changes. Keys given as hex and passwords are both handed on when present.
   Targets of other versions return 0 at once. A key that does not fit its protocol gives -99, and
   a user table failure gives -1. */
int add_configured_USM_users(SnmpSession *session) {
    TRC1_FUNCTION();
    if (!session) {
        snmpLogError("session is NULL");
        return -69;
    }
    const SnmpConfigEntry *t = &session->target;
    if (t->version != SNMP_MGR_V3) return 0;
    snmp_usm_user_config c;
    memset(&c, 0, sizeof c);
    if (session->engineIdLength) {
        c.engineID = session->engineId;
        c.engineID_len = session->engineIdLength;
    }
    size_t un = strnlen(t->u.v3.userName, 32);
    uint8_t *name = malloc(un + 1);
    if (!name) {
        snmpLogError("Could not allocate memory for userName");
        return -4;
    }
    memcpy(name, t->u.v3.userName, un);
    name[un] = 0;
    c.userName = name;
    c.userName_len = (uint32_t)un;
    int keyLen = 0;
    if (t->u.v3.authProtocol == SNMP_MGR_HMAC_MD5) {
        c.auth_protocol = AUTH_MD5_OID;
        /* MD5 digests have 16 bytes and SHA-1 digests 20, so a configured key must be 32 or 40 hex
           digits. The 41-byte key fields hold the longer form and its terminator. */
        keyLen = 16;
    } else if (t->u.v3.authProtocol == SNMP_MGR_HMAC_SHA) {
        c.auth_protocol = AUTH_SHA_OID;
        keyLen = 20;
    }
    /* Privacy protocol 2 is the configuration file's CBC-DES: DES as well. */
    int privLen = 0;
    if (t->u.v3.privProtocol == SNMP_MGR_DES || t->u.v3.privProtocol == SNMP_MGR_CBC_DES) {
        c.priv_protocol = PRIV_DES_OID;
        /* A privacy key is derived with the authentication hash and has its length. Without an
           authentication protocol this is 0, and a configured privacy key is then refused with
           -99. */
        privLen = keyLen;
    }
    int rc = 0;
    if (t->u.v3.authKey[0]) {
        if (keyLen == 0 || snmp_convert_string_to_hex(c.auth_key, t->u.v3.authKey, keyLen) != 0) rc = -99;
    }
    if (rc == 0 && t->u.v3.privKey[0]) {
        if (privLen == 0 || snmp_convert_string_to_hex(c.priv_key, t->u.v3.privKey, privLen) != 0) rc = -99;
    }
    if (rc == -99) TRC1(TRC1_ERROR, "Error converting string to hex: Input string and length did not match");
    uint8_t *authPw = NULL, *privPw = NULL;
    if (rc == 0 && t->u.v3.authPassword[0]) {
        size_t n = strnlen(t->u.v3.authPassword, sizeof t->u.v3.authPassword - 1);
        if (!(authPw = malloc(n + 1))) {
            snmpLogError("Could not allocate memory for authPassWord");
            rc = -4;
        } else {
            /* One byte more than the length is copied to include the terminator. A password of the
               full 64 characters therefore copies 65 bytes, exactly the size of the field. */
            memcpy(authPw, t->u.v3.authPassword, n + 1);
            c.authPassword = authPw;
            c.authPassword_len = (uint32_t)n;
        }
    }
    if (rc == 0 && t->u.v3.privPassword[0]) {
        size_t n = strnlen(t->u.v3.privPassword, sizeof t->u.v3.privPassword - 1);
        if (!(privPw = malloc(n + 1))) {
            snmpLogError("Could not allocate memory forprivPassWord");
            rc = -4;
        } else {
            memcpy(privPw, t->u.v3.privPassword, n + 1);
            c.privPassword = privPw;
            c.privPassword_len = (uint32_t)n;
        }
    }
    if (rc == 0) {
        c.storage_type = 2;
        c.row_status = 1;
        int arc = addOrReplaceUser(&c);
        if (arc == 0) {
            /* Finding the same user already stored is normal, for example when another session to
               that engine has registered it, so it counts as success. */
            rc = 0;
        } else if (arc == SNMP_RC_DUPLICATE || arc == SNMP_RC_DUPLICATE_SAME) {
            TRC1(TRC1_DETAIL, "Duplicate entry for same user name ignored.");
            rc = 0;
        } else {
            TRC1(TRC1_DETAIL, "Cannot add user to Ovalis, rc = %d.", arc);
            rc = -1;
        }
    }
    if (authPw) {
        memset(authPw, 0, c.authPassword_len);
        free(authPw);
    }
    if (privPw) {
        memset(privPw, 0, c.privPassword_len);
        free(privPw);
    }
    memset(c.auth_key, 0, sizeof c.auth_key);
    memset(c.priv_key, 0, sizeof c.priv_key);
    free(name);
    return rc;
}

/* The address takes the family of the session's socket, not that of the target: an IPv6 socket
   reaches an IPv4 target through the mapped form of its address. */
int get_net_addr(SnmpSession *session, snmp_net_addr *net_p) {
    if (!session) {
        snmpLogError("session is NULL");
        return -69;
    }
    if (!net_p) {
        snmpLogError("net_p is NULL");
        return -69;
    }
    memset(net_p, 0, sizeof *net_p);
    net_p->domain = SNMP_DOMAIN_UDP;
    const SnmpConfigEntry *t = &session->target;
    if (session->socketFamily == AF_INET6) {
        net_p->address.family = 2;
        if (t->addressFamily == 2) {
            memcpy(net_p->address.address, t->address, 16);
        } else {
            int rc = ipv4_map_to_ipv6(net_p->address.address, t->address);
            if (rc != 0) {
                snmpLogError("Error in v4 to v6 mapping: rc is %d", rc);
                return rc;
            }
        }
    } else {
        net_p->address.family = 1;
        memcpy(net_p->address.address, t->address, 4);
    }
    /* The port is kept in network byte order: 161 is stored as the bytes 0x00 0xA1. */
    net_p->port = htons(t->port);
    return 0;
}

/* ---- reports ---- */

/* Replaces the pending PDU's bytes by a rebuild with the learned engine data. */
static int rebuildPDU(SnmpSession *session, SnmpPDU *pdu) {
    /* The builders expect a handle, a cell that refers to the session, so a local one stands in
       for the duration of the call. */
    SnmpSession *cellTarget = session;
    SnmpSessionHandle h = &cellTarget;
    SnmpPDU *fresh = NULL;
    /* The rebuilt request keeps its id, so whoever waits for that id still recognises the
       response. */
    int32_t id = pdu->requestId;
    int rc = pdu->pduType == SNMP_PDU_INFORM || pdu->pduType == SNMP_PDU_TRAPV2
                 ? snmpBuildV2TrapOrInformPDU(&fresh, h, pdu->pduType, pdu->varbinds, &id)
                 : snmpBuildPDU(&fresh, h, pdu->pduType, pdu->varbinds, pdu->nonRepeaters, pdu->maxRepetitions, &id);
    if (rc != 0) return rc;
    /* The bytes are exchanged inside the existing PDU, because callers hold on to its pointer. If
       realloc fails, the old bytes are still valid and still belong to the PDU. */
    uint8_t *bytes = realloc(pdu->data, (size_t)(fresh->length > 0 ? fresh->length : 1));
    if (!bytes) {
        snmpLogError("Could not reallocate memory for the PDU");
        snmpFreePDU(fresh);
        return -4;
    }
    memcpy(bytes, fresh->data, (size_t)fresh->length);
    pdu->data = bytes;
    pdu->length = fresh->length;
    int f = snmpFreePDU(fresh);
    if (f != 0) snmpLogError("Could not free newPdu: RC is %d", f);
    return 0;
}

/* False as long as the session has learned nothing, and equal lengths are required before the
   bytes are compared. */
static int engineIsLearned(const SnmpSession *s, const snmp_message *r) {
    return s->engineIdLength > 0 && r->authEngineID_len == s->engineIdLength &&
           memcmp(r->authEngineID, s->engineId, s->engineIdLength) == 0;
}

/* Sorts a report by the counter in its first binding. An unknown engine ID or a missed time window
   updates the session and rebuilds pdu, and 0 then means it can be resent. The four error counters
   return their own codes. A report with any other OID, or with no bindings, returns 0 and leaves
   pdu as it was. */
int handleSNMPReport(SnmpSession *session, SnmpPDU *pdu, struct snmp_message *report, const snmp_net_addr *origin) {
    TRC1_FUNCTION();
    if (!session) {
        snmpLogError("session is NULL");
        return -69;
    }
    if (!pdu) {
        snmpLogError("pdu is NULL");
        return -69;
    }
    if (!report) {
        snmpLogError("report is NULL");
        return -69;
    }
    if (!origin) {
        snmpLogError("origin is NULL");
        return -69;
    }
    /* This is the verdict of the thread's last parse, so the report must be the message this
       thread decoded last. */
    int verdict = snmpLastParseVerdict();
    const char *host = session->target.hostName ? session->target.hostName : "";
    char oid[32] = "";
    if (report->request && report->request->varBind_count > 0) {
        char *text = snmp_oid_to_string(report->request->varBinds[0].name);
        if (text) {
            /* The counters' OIDs are exactly 20 characters long, so the cut drops the instance:
               1.3.6.1.6.3.15.1.1.4.0 becomes 1.3.6.1.6.3.15.1.1.4. strncpy adds no terminator to a
               text this long, so the next line does. */
            strncpy(oid, text, 20);
            oid[20] = 0;
            free(text);
        }
    }
    if (strcmp(oid, "1.3.6.1.6.3.15.1.1.4") == 0) {
        TRC1(TRC1_DETAIL, "Handling SNMP Report due to unknown engine ID");
        if (session->engineIdLength > 0 && !engineIsLearned(session, report))
            TRC1(TRC1_ERROR, "Warning! Engine ID change detected from device %s", host);
        lockParsing();
        /* The session's engine ID storage has 32 bytes, so a longer ID is cut to that. */
        uint32_t n = report->authEngineID_len > 32 ? 32 : report->authEngineID_len;
        memcpy(session->engineId, report->authEngineID, n);
        session->engineIdLength = n;
        session->engineBoots = (uint32_t)report->authEngineBoots;
        session->engineTime = (uint32_t)report->authEngineTime;
        /* Taken together with boots and time, because fillMessage counts the elapsed seconds from
           this moment. */
        session->learnedAt = snmpMonotonicSeconds();
        /* Has to follow the update above, since the user is registered for the engine ID now in
           the session. The rebuild further down in turn needs that user to authenticate or encrypt
           the request. */
        int rc = add_configured_USM_users(session);
        unlockParsing();
        if (rc != 0) return rc;
        int level = __atomic_load_n(&globalTraceLevel, __ATOMIC_RELAXED);
        if (level == 4 || level == 7) {
            __atomic_store_n(&packetTracker, SNMP_PACKET_NONE, __ATOMIC_RELAXED);
            SnmpSession *c = session;
            dumpSession(&c);
        }
        return rebuildPDU(session, pdu);
    }
    if (strcmp(oid, "1.3.6.1.6.3.15.1.1.2") == 0) {
        /* Only a report that authenticated for the learned engine may move our idea of its
         * clock; any other is an error report. */
        if (verdict != 0 || report->version != 3 || report->securityLevel < SNMP_SEC_LEVEL_AUTHNOPRIV ||
            !engineIsLearned(session, report)) {
            TRC1(TRC1_ERROR, "Report received from %s for request id %d: unauthenticated time window report", host,
                 pdu->requestId);
            return -66;
        }
        TRC1(TRC1_DETAIL, "Handling SNMP Report due to not in time window");
        lockParsing();
        /* Only the clock data change. The engine ID is the same, so the registered user and its
           keys still fit and need no new registration. */
        session->engineBoots = (uint32_t)report->authEngineBoots;
        session->engineTime = (uint32_t)report->authEngineTime;
        session->learnedAt = snmpMonotonicSeconds();
        unlockParsing();
        int level = __atomic_load_n(&globalTraceLevel, __ATOMIC_RELAXED);
        if (level == 4 || level == 7) {
            __atomic_store_n(&packetTracker, SNMP_PACKET_NONE, __ATOMIC_RELAXED);
            SnmpSession *c = session;
            dumpSession(&c);
        }
        return rebuildPDU(session, pdu);
    }
    /* Reports that a resend cannot cure, each with the text for the trace and the code handed to
       the caller. */
    static const struct {
        const char *oid;
        const char *what;
        int rc;
    } errors[] = {{"1.3.6.1.6.3.15.1.1.3", "unknown userName", -63},
                  {"1.3.6.1.6.3.15.1.1.1", "unsupported secLevel", -64},
                  {"1.3.6.1.6.3.15.1.1.5", "wrong digest", -65},
                  {"1.3.6.1.6.3.15.1.1.6", "decryption error", -68}};
    for (size_t i = 0; i < sizeof errors / sizeof errors[0]; i++)
        if (strcmp(oid, errors[i].oid) == 0) {
            TRC1(TRC1_ERROR, "Report received from %s for request id %d: %s", host, pdu->requestId, errors[i].what);
            return errors[i].rc;
        }
    return 0;
}

/* ---- asynchronous send and wait ---- */

int snmpAsyncSendRequest(SnmpSessionHandle snmpSession, SnmpPDU *pdu, VarBinds *varbinds, void *caller) {
    if (!snmpSession || !*snmpSession) {
        snmpLogError("snmpSession is NULL");
        return -69;
    }
    if (!pdu) {
        snmpLogError("pdu is NULL");
        return -69;
    }
    /* Responses are collected by the receiver, so nothing is queued or sent unless it is running. */
    if (__atomic_load_n(&snmpAsyncReceiverStatus, __ATOMIC_ACQUIRE) != SNMP_RECEIVER_RUNNING) return -1;
    /* The request is queued before it is sent, so that a response arriving at once finds its
       entry. */
    int rc = snmpAsyncAddRequest(snmpSession, pdu, varbinds, caller);
    if (rc != 0) return rc;
    SnmpSession *s = *snmpSession;
    pthread_mutex_lock(&snmpAsyncQueueMutex);
    rc = s->target.version == SNMP_MGR_V3 ? snmpSendv3RequestAsync(s, pdu, varbinds, caller)
                                          : snmpSendv1RequestAsync(s, pdu, varbinds, caller);
    pthread_mutex_unlock(&snmpAsyncQueueMutex);
    return rc;
}

int snmpWaitForResponse(int32_t requestId) { return snmpAsyncRequestWait(requestId); }

/* ---- renumbering ---- */

int snmpSetRequestId(SnmpSessionHandle snmpSession, SnmpPDU *pdu, int32_t req_id) {
    if (!snmpSession || !*snmpSession) {
        snmpLogError("snmpSession is NULL");
        return -69;
    }
    if (!pdu) {
        snmpLogError("pdu is NULL");
        return -69;
    }
    /* Matches the range of snmpRandomNext, which gives no negative ids. */
    if (req_id < 0) {
        snmpLogError("req_id is not valid");
        return -41;
    }
    if (pdu->pduType == SNMP_PDU_TRAP) {
        snmpLogError("SNMP v1 Traps do not utilize Request IDs");
        return -21;
    }
    /* The id lies inside the encoded message, which under SNMPv3 may also be authenticated and
       encrypted, so the whole message is built again instead of patched. An SNMPv3 message gets a
       new msgID with it. */
    SnmpPDU *fresh = NULL;
    int rc = pdu->pduType == SNMP_PDU_INFORM || pdu->pduType == SNMP_PDU_TRAPV2
                 ? snmpBuildV2TrapOrInformPDU(&fresh, snmpSession, pdu->pduType, pdu->varbinds, &req_id)
                 : snmpBuildPDU(&fresh, snmpSession, pdu->pduType, pdu->varbinds, pdu->nonRepeaters,
                                pdu->maxRepetitions, &req_id);
    if (rc != 0) return rc;
    /* Until this succeeds pdu is unchanged, so a failed build or allocation leaves it with its old
       id and bytes. */
    uint8_t *bytes = realloc(pdu->data, (size_t)(fresh->length > 0 ? fresh->length : 1));
    if (!bytes) {
        snmpLogError("Could not reallocate memory for the PDU");
        snmpFreePDU(fresh);
        return -4;
    }
    memcpy(bytes, fresh->data, (size_t)fresh->length);
    pdu->data = bytes;
    pdu->length = fresh->length;
    pdu->requestId = req_id;
    VarBinds *copy = NULL;
    /* The copy is made before the old list is released, so pdu has a list at every moment. If
       copying fails, the old list stays; it holds the same bindings, since fresh was built from
       it. */
    rc = snmpCopyVarBind(&copy, fresh->varbinds);
    if (rc == 0) {
        if (pdu->varbinds) snmpFreeVarBinds(pdu->varbinds);
        pdu->varbinds = copy;
    }
    int f = snmpFreePDU(fresh);
    if (f != 0) snmpLogError("Could not free newPdu: RC is %d", f);
    return rc;
}
