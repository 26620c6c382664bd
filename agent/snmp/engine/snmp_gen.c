/* The message generator.  Its work areas are made once by snmp_init_message_generator; the
 * SNMPv3 header is completed and encoded under the codec lock, because the manager's threads
 * change the remote engine table and the user store under it. */
#include "snmp_gen.h"

#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "snmp_fwrkmib.h"
#include "snmp_print.h"
#include "snmp_services.h"
#include "snmp_stats.h"
#include "ywn.h"

/* Counts variable bindings, not bytes: the room of the work request and the work trap. GEN_BUFFER
   below is the size in bytes of the encoding buffer, although the two numbers are equal. */
#define GEN_ROOM 4096u
#define GEN_BUFFER 4096u

int32_t msgID;
/* The work message that snmp_generate_packet fills for each request it is given. It is static, so
   a field that one call doesn't set still holds what an earlier call left in it. */
static snmp_message gen_dMSG;
static snmp_request *gen_request;
static snmp_trap *gen_trap;
static uint8_t *gen_buffer;
static uint32_t gen_buffer_size;
static snmp_msg_buffer gen_eMSG;
/* The message reserved for Reports, with its own one-binding request, so that answering a bad
   message leaves gen_dMSG and gen_request untouched. */
static snmp_message rMSG;

static pthread_once_t community_once = PTHREAD_ONCE_INIT;
static char default_community[256] = "vorpal";
static uint32_t default_community_len = 6;

/* Runs through pthread_once. A missing or empty variable, or one of 256 characters or more, keeps
   the built-in value; the longest accepted is 255 characters, which leaves room for the terminator
   that the + 1 copies. */
static void read_default_community(void) {
    const char *v = getenv("VEV_SNMP_DEFAULT_COMMUNITY");
    if (v && *v && strlen(v) < sizeof default_community) {
        default_community_len = (uint32_t)strlen(v);
        memcpy(default_community, v, default_community_len + 1);
    }
}

/* The result points into static storage, so the caller must not free it. The length is optional: a
   null pointer skips it. */
const uint8_t *snmp_default_community(uint32_t *length) {
    pthread_once(&community_once, read_default_community);
    if (length) *length = default_community_len;
    return (const uint8_t *)default_community;
}

/* Can be called again: an area that already exists is kept, so a call after an out-of-memory
   failure makes just what is still lacking. The other functions here test gen_buffer, gen_request
   or rMSG.request to learn whether this has run. */
int snmp_init_message_generator(void) {
    TRC1_FUNCTION();
    if (!gen_request) gen_request = snmp_create_snmp_request(1, GEN_ROOM);
    if (!gen_request) return SNMP_RC_OUT_OF_MEMORY;
    gen_request->varBind_count = 0;
    if (!gen_trap) gen_trap = (snmp_trap *)calloc(1, snmp_trap_size(GEN_ROOM));
    if (!gen_trap) return SNMP_RC_OUT_OF_MEMORY;
    if (!gen_buffer) gen_buffer = (uint8_t *)calloc(1, GEN_BUFFER);
    if (!gen_buffer) {
        gen_buffer_size = 0;
        return SNMP_RC_OUT_OF_MEMORY;
    }
    gen_buffer_size = GEN_BUFFER;
    gen_dMSG.request = gen_request;
    gen_dMSG.request_size = GEN_ROOM;
    gen_dMSG.trap = gen_trap;
    gen_dMSG.trap_size = GEN_ROOM;
    if (!rMSG.request) {
        snmp_request *r = snmp_create_snmp_request(3, 1);
        if (!r) return SNMP_RC_OUT_OF_MEMORY;
        /* The name is made with 16 arcs, more than the 10 or 11 that snmp_generate_report_pdu
           writes into it later. The counter here is just a placeholder for the one each Report
           names. */
        uint32_t zero = 0, arcs[16] = {1, 3, 6, 1, 6, 3, 15, 1, 1, 1, 0};
        r->varBinds[0].name = snmp_create_oid_container_by_int(arcs, 16);
        r->varBinds[0].value = snmp_create_value_container(&zero, 4, SNMP_SMI_COUNTER32, 0);
        if (!r->varBinds[0].name || !r->varBinds[0].value) {
            snmp_free_snmp_request(r);
            return SNMP_RC_OUT_OF_MEMORY;
        }
        r->pdu_type = SNMP_PDU_REPORT;
        /* Set only once both containers exist, so a non-null rMSG.request means its binding has a
           name and a value. */
        rMSG.request = r;
        rMSG.request_size = 1;
        rMSG.pdu_type = SNMP_PDU_REPORT;
    }
    return 0;
}

snmp_IPaddress get_agent_address(void) { return snmp_agentIPaddress; }

/* The PDU types that expect an answer. For these the receiver is the authoritative SNMPv3 engine;
   for Responses, Reports and TrapV2 it is the local one. snmp_generate_message picks the engine
   ID, boots and time by this. */
static int is_confirmed(uint8_t pdu) {
    return pdu == SNMP_PDU_GET || pdu == SNMP_PDU_GETNEXT || pdu == SNMP_PDU_SET || pdu == SNMP_PDU_GETBULK ||
           pdu == SNMP_PDU_INFORM;
}

/* Call with the codec lock held, as msgID is shared. The mask keeps the result within 0 to
   2147483647, the range SNMPv3 allows for a msgID. */
static int32_t next_msgID(void) {
    int32_t id = msgID & 0x7FFFFFFF;
    msgID++;
    return id;
}

/* Completes the SNMPv3 header when the version is 3, encodes into the shared gen_buffer and hands
   the bytes to send_snmp_message. msg is changed: msgID, the engine fields and the reportable flag
   stay as set here, while the security level and binding count are put back after encoding. */
int snmp_generate_message(const snmp_net_addr *dest, snmp_message *msg) {
    TRC1_FUNCTION();
    if (!dest || !msg) return SNMP_RC_NOK;
    if (!gen_buffer) return SNMP_RC_OUT_OF_MEMORY;
    struct SVC1_Lock *lock = NULL;
    if (msg->version == 3) {
        lock = snmpParsingLockGet();
        SVC1_GetLock(lock);
        /* Seeding from engine_boots starts each boot in a different range: with engine_boots 3 the
           first id is 196608 (3 * 65536), the next 196609. With 0 boots the ids simply start at 0. */
        if (msgID == 0) msgID = engine_boots << 16;
        /* A Response or Report keeps the msgID its caller put in, because the peer matches it to
           its own message by that number. It is not reportable, since a Report must not be
           answered with another. */
        if (msg->pdu_type == SNMP_PDU_RESPONSE || msg->pdu_type == SNMP_PDU_REPORT) {
            msg->msgFlags &= (uint8_t)~SNMP_MSG_FLAG_REPORTABLE;
        } else if (msg->pdu_type == SNMP_PDU_TRAPV2) {
            msg->msgFlags &= (uint8_t)~SNMP_MSG_FLAG_REPORTABLE;
            msg->msgID = next_msgID();
        } else {
            /* An error in a confirmed message may be answered by a Report, so the peer is told it
               can send one. */
            msg->msgFlags |= SNMP_MSG_FLAG_REPORTABLE;
            msg->msgID = next_msgID();
        }
        if (msg->msgMaxSize == 0) msg->msgMaxSize = engine_mms;
    }
    int rc = 0;
    if (msg->pdu_type < SNMP_PDU_GET || msg->pdu_type > SNMP_PDU_REPORT) {
        rc = SNMP_RC_NOK;
    } else if (msg->version == 3) {
        uint32_t now = snmp_ipc_time_in_seconds();
        if (is_confirmed(msg->pdu_type)) {
            /* The peer is authoritative here, so its ID, boots and clock must come from the remote
               engine table, looked up by destination address. */
            snmp_engine_entry *e = snmp_find_engine_entry_by_addr(dest);
            if (e) {
                memcpy(msg->authEngineID_buf, e->engine_ID, e->engine_ID_len);
                msg->authEngineID = msg->authEngineID_buf;
                msg->authEngineID_len = e->engine_ID_len;
                if (msg->securityLevel == SNMP_SEC_LEVEL_NOAUTH) {
                    msg->authEngineBoots = 0;
                    msg->authEngineTime = 0;
                } else {
                    msg->authEngineBoots = e->boots;
                    /* The peer's clock is worked out from the local one: with time_base 1000 and
                       now 1600, its engine time is 600. An unauthenticated message carries zeros
                       instead, as the receiver makes no timeliness check on it. */
                    msg->authEngineTime = (int32_t)(now - e->time_base);
                }
                /* A request that names no context engine is meant for the peer's own. An Inform is
                   left out because its context belongs to the sender's side. */
                if (msg->pdu_type != SNMP_PDU_INFORM && (msg->contextEngineID_len == 0 || !msg->contextEngineID)) {
                    memcpy(msg->contextEngineID_buf, e->engine_ID, e->engine_ID_len);
                    msg->contextEngineID = msg->contextEngineID_buf;
                    msg->contextEngineID_len = e->engine_ID_len;
                }
            } else {
                /* For an unknown peer the message goes out with an empty engine ID, the form
                   SNMPv3 discovery uses: the peer's Report then tells its real ID. */
                msg->authEngineID_len = 0;
            }
        } else {
            /* The sender is authoritative for these types, so the local engine's ID, boot count
               and seconds since engine_boot_time go in. */
            memcpy(msg->authEngineID_buf, engine_ID, engine_ID_len);
            msg->authEngineID = msg->authEngineID_buf;
            msg->authEngineID_len = engine_ID_len;
            msg->authEngineBoots = engine_boots;
            msg->authEngineTime = (int32_t)(now - engine_boot_time);
        }
    }
    if (rc == 0) {
        /* snmp_encode_message gets a message it can modify, so these values are saved now and
           restored below, whether or not encoding and sending succeed. */
        int32_t level = msg->securityLevel;
        uint8_t flags = msg->msgFlags;
        snmp_request *r = msg->request;
        uint32_t count = r ? r->varBind_count : 0;
        int32_t r_level = r ? r->securityLevel : 0;
        gen_eMSG.buffer = gen_buffer;
        gen_eMSG.buffer_size = gen_buffer_size;
        gen_eMSG.data = NULL;
        gen_eMSG.data_len = 0;
        rc = snmp_encode_message(&gen_eMSG, msg);
        /* The header and user data are no longer needed once encoded, so the lock is dropped
           before the send and other threads don't wait for the network. Clearing the pointer
           prevents a second release at the end. */
        if (lock) {
            SVC1_ReleaseLock(lock);
            lock = NULL;
        }
        if (rc == 0) rc = send_snmp_message(dest, gen_eMSG.data, gen_eMSG.data_len);
        msg->securityLevel = level;
        msg->msgFlags = flags;
        if (r) {
            r->varBind_count = count;
            r->securityLevel = r_level;
        }
    }
    /* Still held only when the PDU type was refused above and the encoding step was skipped. */
    if (lock) SVC1_ReleaseLock(lock);
    if (rc) TRC1(TRC1_STATE, "message not sent: %d", rc);
    return rc;
}

static const uint32_t sysUpTime0[] = {1, 3, 6, 1, 2, 1, 1, 3, 0};
static const uint32_t snmpTrapOID0[] = {1, 3, 6, 1, 6, 3, 1, 1, 4, 1, 0};
static const uint32_t snmpTrapEnterprise0[] = {1, 3, 6, 1, 6, 3, 1, 1, 4, 3, 0};
static const uint32_t snmpTraps[] = {1, 3, 6, 1, 6, 3, 1, 1, 5};

/* An exact match, not a prefix test: size_in_use counts arcs and must equal n before the arcs are
   compared. */
static int oid_is(const snmp_container *c, const uint32_t *arcs, uint32_t n) {
    return c && c->value_rep == SNMP_VALUE_REP_OID && c->size_in_use == n &&
           memcmp(SNMP_SUBIDS(c), arcs, n * sizeof *arcs) == 0;
}

/* A TrapV2 as an SNMPv1 Trap-PDU in the work trap area (its bindings borrowed). */
static int gen_convert_trap(snmp_request *r, snmp_container **enterprise_made) {
    *enterprise_made = NULL;
    /* SNMPv2 notifications must begin with sysUpTime.0 and then snmpTrapOID.0. The conversion
       takes the time stamp and trap type from these positions, so another order is refused. */
    if (r->varBind_count < 2 || !oid_is(r->varBinds[0].name, sysUpTime0, 9) ||
        !oid_is(r->varBinds[1].name, snmpTrapOID0, 11))
        return SNMP_RC_NOK;
    const snmp_container *trap_oid = r->varBinds[1].value;
    if (!trap_oid || trap_oid->value_rep != SNMP_VALUE_REP_OID || trap_oid->size_in_use < 2) return SNMP_RC_NOK;
    snmp_trap *t = gen_trap;
    uint32_t n = trap_oid->size_in_use;
    const uint32_t *a = SNMP_SUBIDS(trap_oid);
    /* A generic trap is exactly snmpTraps.1 to snmpTraps.6; all else is enterprise-specific. */
    int generic = n == 10 && memcmp(a, snmpTraps, sizeof snmpTraps) == 0 && a[9] >= 1 && a[9] <= 6;
    snmp_container *enterprise;
    if (generic) {
        /* SNMPv1 numbers generic traps from 0 and snmpTraps from 1: 1.3.6.1.6.3.1.1.5.4 becomes
           generic trap 3. */
        t->generic_trap = (int32_t)a[9] - 1;
        t->specific_trap = 0;
        enterprise = snmp_create_oid_container_by_int(snmpTraps, 9);
    } else {
        t->generic_trap = 6;
        t->specific_trap = (int32_t)a[n - 1];
        uint32_t len = n - 1;
        /* The last arc is the specific trap, and a zero before it is dropped as well. Both
           1.3.6.1.4.1.57005.0.7 and 1.3.6.1.4.1.57005.7 give specific trap 7 and enterprise
           1.3.6.1.4.1.57005. */
        if (len >= 2 && a[len - 1] == 0) len--;
        enterprise = snmp_create_oid_container_by_int(a, len);
    }
    if (!enterprise) return SNMP_RC_OUT_OF_MEMORY;
    *enterprise_made = enterprise;
    t->enterprise = enterprise;
    uint32_t count = r->varBind_count - 2;
    /* Only the last binding is checked for snmpTrapEnterprise.0. It is left out of the SNMPv1
       bindings in either case, but replaces the enterprise only for a generic trap. The container
       is then borrowed from r, which is why the one to free is returned separately through
       enterprise_made. */
    if (count && oid_is(r->varBinds[r->varBind_count - 1].name, snmpTrapEnterprise0, 11)) {
        const snmp_container *v = r->varBinds[r->varBind_count - 1].value;
        if (generic && v && v->value_rep == SNMP_VALUE_REP_OID && v->size_in_use > 0) t->enterprise = (snmp_container *)v;
        count--;
    }
    if (count > GEN_ROOM) return SNMP_RC_EXCEEDED_LIMITS;
    for (uint32_t i = 0; i < count; i++) t->varBinds[i] = r->varBinds[i + 2];
    t->varBind_count = count;
    const snmp_container *up = r->varBinds[0].value;
    t->time_stamp = up && up->value_rep == SNMP_VALUE_REP_UNSIGNED ? SNMP_UINT(up) : 0;
    t->agent_addr = get_agent_address();
    return 0;
}

/* Copies the request's version-specific fields into gen_dMSG, then sends it through
   snmp_generate_message. The message borrows the community, user and context bytes of r, so r must
   stay valid during the call. */
int snmp_generate_packet(snmp_request *r) {
    TRC1_FUNCTION();
    if (!r || !r->address) return SNMP_RC_NOK;
    if (!gen_buffer || !gen_request) return SNMP_RC_OUT_OF_MEMORY;
    snmp_message *msg = &gen_dMSG;
    switch (r->version) {
    case 0:
    case 1:
        if (r->community) {
            msg->community = r->community;
            msg->community_len = r->community_len;
        } else {
            msg->community = (uint8_t *)(uintptr_t)snmp_default_community(&msg->community_len);
        }
        break;
    case 3:
        if (r->securityName.length > 32 || r->contextEngineID.length > 32 || r->contextName.length > 32)
            return SNMP_RC_NOK;
        if (r->msgMaxSize != 0) msg->msgMaxSize = r->msgMaxSize;
        msg->securityModel = r->securityModel;
        msg->securityLevel = r->securityLevel;
        /* Only the auth and priv bits are chosen here; snmp_generate_message adds or removes the
           reportable bit by PDU type. */
        if (r->securityLevel == SNMP_SEC_LEVEL_NOAUTH) msg->msgFlags = 0;
        else if (r->securityLevel == SNMP_SEC_LEVEL_AUTHNOPRIV) msg->msgFlags = SNMP_MSG_FLAG_AUTH;
        else if (r->securityLevel == SNMP_SEC_LEVEL_AUTHPRIV) msg->msgFlags = SNMP_MSG_FLAG_AUTH | SNMP_MSG_FLAG_PRIV;
        else return SNMP_RC_NOK;
        msg->userName = r->securityName.bytes;
        msg->userName_len = r->securityName.length;
        msg->contextEngineID = r->contextEngineID.bytes;
        msg->contextEngineID_len = r->contextEngineID.length;
        msg->contextName = r->contextName.bytes;
        msg->contextName_len = r->contextName.length;
        break;
    default: return SNMP_RC_NOK;
    }
    int rc;
    snmp_container *made = NULL;
    msg->version = r->version;
    /* Passed in for Responses, which must repeat the msgID of the message they answer. The value
       copied back at the end gives the caller the id assigned to a new SNMPv3 message. */
    msg->msgID = r->msgID;
    switch (r->pdu_type) {
    case SNMP_PDU_GET:
    case SNMP_PDU_GETNEXT:
    case SNMP_PDU_RESPONSE:
    case SNMP_PDU_SET:
    case SNMP_PDU_GETBULK:
    case SNMP_PDU_INFORM:
        msg->pdu_type = r->pdu_type;
        msg->request = r;
        rc = snmp_generate_message(r->address, msg);
        /* Puts the work request back so that gen_dMSG keeps no pointer to the caller's request
           after the call. */
        msg->request = gen_request;
        break;
    case SNMP_PDU_TRAPV2:
        if (r->version == 0) {
            rc = gen_convert_trap(r, &made);
            if (rc == 0) {
                msg->pdu_type = SNMP_PDU_TRAP;
                msg->trap = gen_trap;
                rc = snmp_generate_message(r->address, msg);
            }
            /* The trap area borrowed its bindings and perhaps its enterprise from r, so it is only
               reset. The container made by the conversion is the one thing to free. */
            gen_trap->varBind_count = 0;
            gen_trap->enterprise = NULL;
            snmp_free_container(made);
        } else {
            msg->pdu_type = r->pdu_type;
            msg->request = r;
            rc = snmp_generate_message(r->address, msg);
            msg->request = gen_request;
        }
        break;
    default: return SNMP_RC_INVALID_PDU_TYPE;
    }
    r->msgID = msg->msgID;
    return rc;
}

/* Sends r as SNMPv1, lending it the address and community for the length of the call. They are
   cleared afterwards so r doesn't keep pointers it doesn't own. A null community selects the
   default one. */
int snmp_generate_request(const snmp_net_addr *dest, const uint8_t *community, uint32_t community_len,
                          snmp_request *r) {
    if (!r) return SNMP_RC_NOK;
    r->version = 0;
    r->address = (struct snmp_net_addr *)(uintptr_t)dest;
    r->community = (uint8_t *)(uintptr_t)community;
    r->community_len = community_len;
    int rc = snmp_generate_packet(r);
    r->address = NULL;
    r->community = NULL;
    r->community_len = 0;
    return rc;
}

/* Rewrites an SNMPv1-style trap as a TrapV2 in gen_request and passes it to
   snmp_generate_notification: sysUpTime.0, snmpTrapOID.0, the caller's bindings, then
   snmpTrapEnterprise.0 if there is an enterprise. */
int snmp_generate_trap(snmp_trap *t) {
    TRC1_FUNCTION();
    if (!t) return SNMP_RC_NULL_PTR;
    if (!gen_request) return SNMP_RC_OUT_OF_MEMORY;
    /* Generic trap 4 is authenticationFailure. Unless its setting is 1, it is dropped and reported
       as success. */
    if (t->generic_trap == 4 && snmpgroup[SNMP_STAT_ENABLE_AUTHEN_TRAPS] != 1) return 0;
    if (t->generic_trap < 0 || t->generic_trap > 6 || (t->generic_trap != 6 && t->specific_trap != 0))
        return SNMP_RC_INVALID_TRAP_TYPE;
    if (t->varBind_count > GEN_ROOM - 2u) return SNMP_RC_EXCEEDED_LIMITS;
    const snmp_container *enterprise = t->enterprise ? t->enterprise : snmp_enterpriseID_p;
    char *ent_text = enterprise ? snmp_oid_to_string(enterprise) : NULL;
    snmp_request *r = gen_request;
    uint32_t n = t->varBind_count;
    uint32_t ticks = t->time_stamp ? t->time_stamp : snmp_get_sysUptime();
    snmp_varBind *up = snmp_create_varBind_by_oid("1.3.6.1.2.1.1.3.0", &ticks, 4);
    char trap_oid[512];
    /* The reverse of the mapping in gen_convert_trap: enterprise 1.3.6.1.4.1.57005 with specific
       trap 7 gives 1.3.6.1.4.1.57005.0.7, and generic trap 3 gives snmpTraps.4. */
    if (t->generic_trap == 6)
        snprintf(trap_oid, sizeof trap_oid, "%s.0.%lu", ent_text ? ent_text : "0.0", (unsigned long)(uint32_t)t->specific_trap);
    else
        snprintf(trap_oid, sizeof trap_oid, "1.3.6.1.6.3.1.1.5.%d", t->generic_trap + 1);
    snmp_varBind *oid = snmp_create_varBind("1.3.6.1.6.3.1.1.4.1.0", trap_oid, (uint32_t)strlen(trap_oid),
                                            SNMP_SMI_OBJECT_IDENTIFIER, 0);
    snmp_varBind *ent = ent_text ? snmp_create_varBind("1.3.6.1.6.3.1.1.4.3.0", ent_text, (uint32_t)strlen(ent_text),
                                                       SNMP_SMI_OBJECT_IDENTIFIER, 0)
                                 : NULL;
    free(ent_text);
    int rc;
    /* An enterprise whose text or binding could not be made counts as out of memory, so the "0.0"
       text is sent only when there is no enterprise at all. */
    if (!up || !oid || (enterprise && !ent)) {
        rc = SNMP_RC_OUT_OF_MEMORY;
    } else {
        r->varBinds[0] = *up;
        r->varBinds[1] = *oid;
        for (uint32_t i = 0; i < n; i++) r->varBinds[i + 2] = t->varBinds[i];
        uint32_t count = n + 2;
        if (ent) r->varBinds[count++] = *ent;
        r->varBind_count = count;
        r->pdu_type = SNMP_PDU_TRAPV2;
        rc = snmp_generate_notification(r);
        /* The slots hold plain copies of the structures, sharing names and values with t and the
           three bindings freed below. They are wiped first so that gen_request isn't left pointing
           at freed containers. */
        memset(r->varBinds, 0, count * sizeof *r->varBinds);
        r->varBind_count = 0;
    }
    snmp_free_varBind(up);
    snmp_free_varBind(oid);
    snmp_free_varBind(ent);
    return rc;
}

/* Returns 0 without sending when no Report is wanted or possible: not version 3, not reportable,
   no origin, or no Report message made yet. */
int snmp_generate_report_pdu(snmp_message *f, snmp_msg_buffer *buf, int code) {
    TRC1_FUNCTION();
    (void)buf;
    if (!f || f->version != 3 || !(f->msgFlags & SNMP_MSG_FLAG_REPORTABLE)) return 0;
    if (f->pdu_type == SNMP_PDU_RESPONSE || f->pdu_type == SNMP_PDU_TRAP || f->pdu_type == SNMP_PDU_TRAPV2 ||
        f->pdu_type == SNMP_PDU_REPORT)
        return SNMP_RC_NOK;
    if (!rMSG.request || !f->origin) return 0;
    uint32_t arcs[12], value;
    static const uint32_t usm[] = {1, 3, 6, 1, 6, 3, 15, 1, 1, 0, 0}, mpd[] = {1, 3, 6, 1, 6, 3, 11, 2, 1, 0, 0},
                          appl[] = {1, 3, 6, 1, 6, 3, 12, 1, 0, 0};
    uint32_t n;
    /* Each code picks a counter's OID by writing the object number before the final 0. A wrong
       digest gives 1.3.6.1.6.3.15.1.1.5.0, whose value is usmStats_a[5]. The 11-arc cases leave
       value to the line after the switch, where arc 15 at index 6 means the usm counters and 11
       the mpd ones. */
    switch (code) {
    case SNMP_RC_APPL_UNAVAILABLE_CONTEXT: memcpy(arcs, appl, sizeof appl); n = 10; arcs[8] = 4; value = applStats_a[4]; break;
    case SNMP_RC_APPL_UNKNOWN_CONTEXT: memcpy(arcs, appl, sizeof appl); n = 10; arcs[8] = 5; value = applStats_a[5]; break;
    case SNMP_RC_USM_DECRYPTION_ERROR: memcpy(arcs, usm, sizeof usm); n = 11; arcs[9] = 6; break;
    case SNMP_RC_USM_UNKNOWN_ENGINEID: memcpy(arcs, usm, sizeof usm); n = 11; arcs[9] = 4; break;
    case SNMP_RC_USM_NOT_IN_WINDOW: memcpy(arcs, usm, sizeof usm); n = 11; arcs[9] = 2; break;
    case SNMP_RC_USM_WRONG_DIGEST: memcpy(arcs, usm, sizeof usm); n = 11; arcs[9] = 5; break;
    case SNMP_RC_USM_UNSUPPORTED_SECLEVEL: memcpy(arcs, usm, sizeof usm); n = 11; arcs[9] = 1; break;
    case SNMP_RC_USM_UNKNOWN_USERNAME: memcpy(arcs, usm, sizeof usm); n = 11; arcs[9] = 3; break;
    case SNMP_RC_MPD_UNKNOWN_PDU_HANDLER: memcpy(arcs, mpd, sizeof mpd); n = 11; arcs[9] = 3; break;
    case SNMP_RC_MPD_INVALID_MESSAGE: memcpy(arcs, mpd, sizeof mpd); n = 11; arcs[9] = 2; break;
    case SNMP_RC_MPD_UNKNOWN_SECMODEL: memcpy(arcs, mpd, sizeof mpd); n = 11; arcs[9] = 1; break;
    default: return SNMP_RC_NOK;
    }
    if (n == 11) value = arcs[6] == 15 ? usmStats_a[arcs[9]] : mpdStats_a[arcs[9]];
    snmp_request *r = rMSG.request;
    snmp_container *name = snmp_fill_container_with_oid_by_int(r->varBinds[0].name, arcs, n);
    snmp_container *v = name ? snmp_replace_container_value(r->varBinds[0].value, &value, 4, SNMP_SMI_COUNTER32, 0) : NULL;
    if (!name || !v) return SNMP_RC_OUT_OF_MEMORY;
    r->varBinds[0].name = name;
    r->varBinds[0].value = v;
    r->varBind_count = 1;
    r->error_status = r->error_index = 0;
    /* If the failed message has no request, its request_id is unknown and 0 is sent; the peer can
       still match the Report by msgID. */
    r->request_id = f->request ? f->request->request_id : 0;
    r->pdu_type = SNMP_PDU_REPORT;
    snmp_message *m = &rMSG;
    m->version = 3;
    m->msgID = f->msgID;
    m->msgFlags = 0;
    m->securityLevel = SNMP_SEC_LEVEL_NOAUTH;
    /* This Report is authenticated because the peer corrects its idea of this engine's boots and
       time from it, and SNMPv3 accepts such a correction only from an authenticated message. */
    if (code == SNMP_RC_USM_NOT_IN_WINDOW) {
        m->msgFlags = SNMP_MSG_FLAG_AUTH;
        m->securityLevel = SNMP_SEC_LEVEL_AUTHNOPRIV;
    }
    m->securityModel = f->securityModel;
    m->msgMaxSize = engine_mms;
    m->contextEngineID = engine_ID;
    m->contextEngineID_len = engine_ID_len;
    /* Names are copied into the Report's own buffers, so it doesn't depend on f's storage. A
       missing name or one over 32 bytes is sent as empty. */
    m->userName_len = f->userName && f->userName_len <= 32 ? f->userName_len : 0;
    if (m->userName_len) memcpy(m->userName_buf, f->userName, m->userName_len);
    m->userName = m->userName_buf;
    m->contextName_len = f->contextName && f->contextName_len <= 32 ? f->contextName_len : 0;
    if (m->contextName_len) memcpy(m->contextName_buf, f->contextName, m->contextName_len);
    m->contextName = m->contextName_buf;
    m->pdu_type = SNMP_PDU_REPORT;
    m->origin = f->origin;
    return snmp_generate_message(f->origin, m);
}
