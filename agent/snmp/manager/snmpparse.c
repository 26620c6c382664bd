/* The manager's decoding of datagrams.  A decoded message, once freed, is kept by the thread
 * that freed it for its next datagram: a walk decodes a response per row, and so decodes each
 * into the same storage, its bindings into the same containers (the decoder reuses those it
 * finds in a binding's slot). */
#include <pthread.h>
#include <stddef.h>
#include <stdlib.h>
#include <string.h>

#include "snmp_authv3.h"
#include "snmp_container.h"
#include "snmp_ed.h"
#include "snmplog.h"
#include "snmpmgr.h"
#include "ywn.h"

#define SNMP_PARSE_COMMUNITY 256u
#define SNMP_PARSE_ROOM 1400u
/* A decoded message with room for more bindings than this is freed, not kept. */
#define SNMP_KEPT_ROOM 128u
/* Datagrams up to this size are copied for the decoder on the stack. */
#define SNMP_PARSE_LOCAL_COPY 2048u

/* The verdict of the calling thread's last SNMPv3 parse. */
static __thread int lastParseVerdict = SNMP_RC_NOT_AUTHENTICATED;

int snmpLastParseVerdict(void) { return lastParseVerdict; }

/* Room for every binding the datagram can hold (an encoded binding takes at least six bytes:
 * its sequence, name and value, a tag and a length each), and never more than an 8192-byte
 * datagram can: a response of one binding is not given room for 1,400. */
static uint32_t parseRoomFor(uint32_t length) {
    const uint32_t room = length / 6u + 1u;
    return room < SNMP_PARSE_ROOM ? room : SNMP_PARSE_ROOM;
}

/* Frees the message and all it holds. */
static int destroyDecoded(snmp_message *m) {
    int rc = 0;
    if (!m) return rc;
    free(m->origin);
    free(m->community);
    if (m->trap) {
        uint32_t room = m->request ? m->request->varBind_max : 0;
        for (uint32_t i = 0; i < room; i++) {
            snmp_free_container(m->trap->varBinds[i].name);
            snmp_free_container(m->trap->varBinds[i].value);
        }
        snmp_free_container(m->trap->enterprise);
    }
    free(m->trap);
    if (m->request) {
        rc = snmp_free_snmp_request(m->request);
        if (rc != 0) snmpLogError("Error freeing the decoded PDU");
    }
    free(m);
    return rc;
}

/* ---- the thread's kept message ---- */

static pthread_key_t keptKey;
static pthread_once_t keptOnce = PTHREAD_ONCE_INIT;
static int keptKeyMade;

static void dropKept(void *kept) {
    SnmpDecodedPDU d = kept;
    destroyDecoded(*d);
    free(d);
}

static void makeKeptKey(void) { keptKeyMade = pthread_key_create(&keptKey, dropKept) == 0; }

/* A message as the parser makes it (with an origin), of room for at most SNMP_KEPT_ROOM
 * bindings. */
static int keepable(const snmp_message *m) {
    if (!m || !m->origin || !m->community || m->community_size != SNMP_PARSE_COMMUNITY || !m->request || !m->trap)
        return 0;
    const uint32_t room = m->request->varBind_max;
    return room <= SNMP_KEPT_ROOM && m->request->varBind_count <= room && m->request_size == snmp_request_size(room) &&
           m->trap_size == snmp_trap_size(room);
}

/* Keeps d as the thread's message when it has none: true when kept.  What belongs to the
 * message it held (the request's strings, the keys of its security cache) goes now. */
static int keepDecoded(SnmpDecodedPDU d) {
    snmp_message *m = *d;
    if (!keepable(m)) return 0;
    pthread_once(&keptOnce, makeKeptKey);
    if (!keptKeyMade || pthread_getspecific(keptKey) || pthread_setspecific(keptKey, d) != 0) return 0;
    snmp_request *r = m->request;
    free(r->securityName.bytes);
    free(r->contextEngineID.bytes);
    free(r->contextName.bytes);
    free(r->community);
    free(r->address);
    r->securityName.bytes = r->contextEngineID.bytes = r->contextName.bytes = NULL;
    r->community = NULL;
    r->address = NULL;
    memset(&m->security, 0, sizeof m->security);
    return 1;
}

/* The thread's kept message when it has room for room bindings, made as new: the storage and
 * the bindings' containers stay, everything else is cleared. */
static SnmpDecodedPDU takeKept(uint32_t room) {
    pthread_once(&keptOnce, makeKeptKey);
    if (!keptKeyMade) return NULL;
    SnmpDecodedPDU d = pthread_getspecific(keptKey);
    if (!d) return NULL;
    pthread_setspecific(keptKey, NULL);
    snmp_message *m = *d;
    if (m->request->varBind_max < room) {
        dropKept(d);
        return NULL;
    }
    uint8_t *community = m->community;
    snmp_net_addr *origin = m->origin;
    snmp_request *r = m->request;
    snmp_trap *t = m->trap;
    const uint32_t requestSize = m->request_size, trapSize = m->trap_size, max = r->varBind_max;
    memset(m, 0, sizeof *m);
    memset(community, 0, SNMP_PARSE_COMMUNITY);
    memset(r, 0, offsetof(snmp_request, varBinds));
    r->version = 1;
    r->varBind_max = max;
    snmp_container *enterprise = t->enterprise;
    memset(t, 0, offsetof(snmp_trap, varBinds));
    t->enterprise = enterprise;
    m->community = community;
    m->community_size = SNMP_PARSE_COMMUNITY;
    m->origin = origin;
    m->request = r;
    m->request_size = requestSize;
    m->trap = t;
    m->trap_size = trapSize;
    return d;
}

/* A new decoded message of room bindings (an origin when asked); 0 or the failure. */
static int makeDecoded(SnmpDecodedPDU *made, uint32_t room, int withOrigin) {
    *made = NULL;
    SnmpDecodedPDU cell = malloc(sizeof *cell);
    snmp_message *m = cell ? calloc(1, sizeof *m) : NULL;
    if (!m) {
        free(cell);
        snmpLogError("Storage could not be allocated for the decoded PDU");
        return -4;
    }
    *cell = m;
    int rc = 0;
    if (!(m->community = calloc(1, SNMP_PARSE_COMMUNITY))) {
        snmpLogError("Could not allocate storage for the community buffer");
        rc = -4;
    } else if (!(m->request = snmp_create_snmp_request(1, room))) {
        snmpLogError("Could not allocate storage for the PDU buffer");
        rc = -4;
    } else if (!(m->trap = calloc(1, snmp_trap_size(room)))) {
        snmpLogError("Could not allocate storage for the trap PDU buffer");
        rc = -4;
    } else if (withOrigin && !(m->origin = malloc(sizeof *m->origin))) {
        snmpLogError("Could not allocate storage for the origin");
        rc = -4;
    }
    if (rc != 0) {
        destroyDecoded(m);
        free(cell);
        return rc;
    }
    m->community_size = SNMP_PARSE_COMMUNITY;
    m->request->varBind_count = 0;
    m->request_size = (uint32_t)snmp_request_size(room);
    m->trap_size = (uint32_t)snmp_trap_size(room);
    *made = cell;
    return 0;
}

/* ---- parsing ---- */

int snmpParsePDU(SnmpDecodedPDU *decodedPDU, const SnmpPDU *encodedPDU, const snmp_net_addr *origin) {
    TRC1_FUNCTION();
    if (!decodedPDU) {
        snmpLogError("decodedPDU is NULL");
        return -69;
    }
    if (!encodedPDU) {
        snmpLogError("encodedPDU is NULL");
        return -69;
    }
    *decodedPDU = NULL;
    lastParseVerdict = SNMP_RC_NOT_AUTHENTICATED;
    const uint32_t length = encodedPDU->length > 0 ? (uint32_t)encodedPDU->length : 0;
    const uint32_t room = parseRoomFor(length);
    SnmpDecodedPDU cell = origin ? takeKept(room) : NULL;
    if (!cell) {
        /* Made with room to spare for the responses of a walk, a few bytes longer or shorter
         * each, to fit the one kept. */
        const uint32_t rounded = (room + 15u) & ~15u;
        int rc = makeDecoded(&cell, rounded <= SNMP_KEPT_ROOM ? rounded : room, origin != NULL);
        if (rc != 0) return rc;
    }
    snmp_message *m = *cell;
    if (origin) *m->origin = *origin;
    int rc = 0;
    /* The decoder may change the bytes in place (decryption): it works on a copy. */
    const uint32_t n = encodedPDU->data ? length : 0;
    uint8_t local[SNMP_PARSE_LOCAL_COPY];
    uint8_t *copy = n <= sizeof local ? local : malloc(n);
    if (!copy) {
        rc = -4;
    } else {
        if (n) memcpy(copy, encodedPDU->data, n);
        snmp_msg_buffer buf = {copy, n, copy, n, 0};
        (void)snmp_auth_msg_v3(NULL, NULL); /* forget any earlier verdict of this thread */
        int drc = snmp_decode_message(m, &buf);
        if (m->version == 3) lastParseVerdict = snmp_auth_msg_v3(m->origin, drc == 0 ? m : NULL);
        if (copy != local) free(copy);
        if (drc != 0) {
            TRC1(TRC1_STATE, "Error while decoding message: RC = %d", drc);
            rc = snmpReturnCodeCheck(drc);
        }
    }
    if (rc != 0) {
        snmpFreeDecodedPDU(cell);
        return rc;
    }
    *decodedPDU = cell;
    return 0;
}

int snmpFreeDecodedPDU(SnmpDecodedPDU decodedPDU) {
    if (!decodedPDU) {
        snmpLogError("decodedPDU is NULL");
        return -69;
    }
    if (keepDecoded(decodedPDU)) return 0;
    int rc = destroyDecoded(*decodedPDU);
    free(decodedPDU);
    return rc;
}
