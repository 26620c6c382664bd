/* Local engine identity, the remote engine table and small helpers. */
#include "snmp_fwrkmib.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include "ywn.h"

/* Engine identity lives in globals that snmp_local_set_engine_data fills and the snmpEngine
   handlers read directly, so a change shows in the next answer. Remote engines sit in a growing
   array of pointers that owns its entries and is searched linearly by ID or address.
   snmp_init_fwrkmib registers snmp_fwrk_request for the subtree, and that function passes each
   binding to snmp_fwrk_get or snmp_fwrk_getnext. GETNEXT works out the following name, reads it
   through the GET path in a static scratch binding and copies the result out. Engine time is the
   difference between snmp_ipc_time_in_seconds and engine_boot_time. */
uint8_t engine_ID[32];
uint8_t engine_ID_len;
int32_t engine_boots;
/* Zero means not yet set: snmp_local_set_engine_data fills it only then, while the first
   successful snmp_init_fwrkmib sets it again regardless. */
uint32_t engine_boot_time;
int32_t engine_mms = 484;
uint16_t engine_roles;
uint16_t engine_role = 1;
uint8_t engine_discovery;
snmp_IPaddress snmp_agentIPaddress;
snmp_container *snmp_enterpriseID_p;

static snmp_engine_entry **e_p;
/* The first e_num of e_siz slots are in use, without gaps and in order of insertion. */
static uint32_t e_siz, e_num;

/* Zero selects the system clock; another value freezes the time that snmp_ipc_time_in_seconds
   reports, until zero is stored again. */
static uint32_t fixed_time;

uint32_t snmp_ipc_time_in_seconds(void) {
    uint32_t t = __atomic_load_n(&fixed_time, __ATOMIC_RELAXED);
    return t ? t : (uint32_t)time(NULL);
}

void snmp_ipc_set_time_in_seconds(uint32_t seconds) { __atomic_store_n(&fixed_time, seconds, __ATOMIC_RELAXED); }

int snmp_local_set_engine_data(const snmp_engine_data *d) {
    TRC1_FUNCTION();
    if (!d) return -1;
    /* Only an authoritative role replaces the ID and boot count; the ID must have 1 to 32 bytes
       that are not all zero. A purely non-authoritative role leaves both as they were. */
    if (d->roles & SNMP_ROLE_AUTHORITATIVE) {
        if (d->engine_ID_len < 1 || d->engine_ID_len > 32) return -1;
        int nonzero = 0;
        for (unsigned i = 0; i < d->engine_ID_len; i++) nonzero |= d->engine_ID[i];
        if (!nonzero) return -1;
        /* Clears what a longer former ID would leave behind a shorter new one. */
        memset(engine_ID, 0, sizeof engine_ID);
        memcpy(engine_ID, d->engine_ID, d->engine_ID_len);
        engine_ID_len = d->engine_ID_len;
        engine_boots = (int32_t)d->boots;
    } else if (!(d->roles & SNMP_ROLE_NON_AUTHORITATIVE)) {
        return -1;
    }
    engine_roles = d->roles;
    if (d->mms < 484) return -1;
    engine_mms = d->mms;
    engine_discovery = d->discovery;
    /* The value 3 combines both roles and names no single one, so engine_role then keeps its
       earlier value, initially 1. */
    if (d->roles != 3) engine_role = d->roles;
    if (engine_boot_time == 0) engine_boot_time = snmp_ipc_time_in_seconds();
    TRC1(TRC1_STATE, "engine data set: roles %u, boots %d, max size %d", d->roles, engine_boots, engine_mms);
    return 0;
}

void snmp_local_set_agent_IPaddress(snmp_IPaddress address) { snmp_agentIPaddress = address; }

int snmp_local_set_agent_address(const snmp_net_addr *a) {
    if (!a || a->domain != SNMP_DOMAIN_UDP) return -1;
    snmp_agentIPaddress = a->address;
    return 0;
}

snmp_engine_entry *snmp_create_engine_entry(void) { return (snmp_engine_entry *)calloc(1, sizeof(snmp_engine_entry)); }

/* Releases the memory only. An entry already in the table must go through
   snmp_delete_engine_entry, or its slot would keep a dangling pointer. */
void snmp_free_engine_entry(snmp_engine_entry *e) { free(e); }

/* On success the table owns the entry. On failure the caller still does, which is why
   snmp_add_remote_engine frees it itself. */
int snmp_add_engine_entry(snmp_engine_entry *e) {
    if (!e) return -1;
    if (e_num == e_siz) {
        /* The result goes to a separate variable because a failed realloc leaves the old block
           valid, and e_p must go on pointing to it. */
        snmp_engine_entry **n = (snmp_engine_entry **)realloc(e_p, (e_siz + 10u) * sizeof *n);
        if (!n) return SNMP_RC_OUT_OF_MEMORY;
        memset(n + e_siz, 0, 10u * sizeof *n);
        e_p = n;
        e_siz += 10u;
    }
    e_p[e_num++] = e;
    return 0;
}

void snmp_delete_engine_entry(snmp_engine_entry *e) {
    if (!e) return;
    uint32_t i;
    for (i = 0; i < e_num && e_p[i] != e; i++) {}
    /* An entry that is not in the table is neither removed nor freed. */
    if (i == e_num) return;
    /* Closing the gap keeps the order but moves later entries down by one, so a loop over
       snmp_engine_table_at that deletes must look at the same index again. */
    memmove(e_p + i, e_p + i + 1, (e_num - i - 1) * sizeof *e_p);
    e_p[--e_num] = NULL;
    free(e);
    /* Gives memory back once more than 100 slots are idle. With 120 slots, going from 20 entries
       to 19 leaves 101 idle and shrinks the array to 29. If realloc fails, the larger array simply
       stays in use. */
    if (e_siz - e_num > 100u) {
        uint32_t siz = e_num + 10u;
        snmp_engine_entry **n = (snmp_engine_entry **)realloc(e_p, siz * sizeof *n);
        if (n) {
            e_p = n;
            e_siz = siz;
        }
    }
}

void snmp_clear_engine_table(void) {
    for (uint32_t i = 0; i < e_num; i++) free(e_p[i]);
    free(e_p);
    e_p = NULL;
    e_siz = e_num = 0;
}

uint32_t snmp_engine_table_count(uint32_t *unconfirmed) {
    if (unconfirmed) {
        *unconfirmed = 0;
        for (uint32_t i = 0; i < e_num; i++) *unconfirmed += !e_p[i]->confirmed;
    }
    return e_num;
}

snmp_engine_entry *snmp_engine_table_at(uint32_t index) { return index < e_num ? e_p[index] : NULL; }

/* The result points to the table's own entry and is valid only until that entry is deleted or the
   table is cleared. */
snmp_engine_entry *snmp_find_engine_entry(const uint8_t *id, uint32_t len) {
    if (!id || len == 0) return NULL;
    for (uint32_t i = 0; i < e_num; i++)
        if (e_p[i]->engine_ID_len == len && memcmp(e_p[i]->engine_ID, id, len) == 0) return e_p[i];
    return NULL;
}

snmp_engine_entry *snmp_find_engine_entry_by_addr(const snmp_net_addr *a) {
    if (!a) return NULL;
    for (uint32_t i = 0; i < e_num; i++)
        if (memcmp(&e_p[i]->addr, a, sizeof *a) == 0) return e_p[i];
    /* A second pass lets an IPv4 address find an entry stored under domain 15 in IPv4-mapped IPv6
       form. It compares just the 16 address bytes, whereas the first pass needs the whole address
       structure to match. */
    if ((a->domain == 1 || a->domain == 14) && a->address.family == 1) {
        uint8_t mapped[16];
        ipv4_map_to_ipv6(mapped, a->address.address);
        for (uint32_t i = 0; i < e_num; i++)
            if (e_p[i]->addr.domain == 15 && memcmp(e_p[i]->addr.address.address, mapped, 16) == 0) return e_p[i];
    }
    return NULL;
}

int snmp_engineID_for_addr_known(const snmp_net_addr *a) { return a && snmp_find_engine_entry_by_addr(a) != NULL; }

int snmp_add_remote_engine(const snmp_remote_engine *r) {
    if (!r) return -1;
    /* A known ID is reported as a duplicate before its length is checked; an empty ID finds
       nothing here and is refused by the next test. */
    if (snmp_find_engine_entry(r->engine_ID, r->engine_ID_len)) return SNMP_RC_DUPLICATE;
    if (r->engine_ID_len == 0 || r->engine_ID_len > 32) return -1;
    snmp_engine_entry *e = snmp_create_engine_entry();
    if (!e) return -1;
    if (r->addr) e->addr = *r->addr;
    e->engine_ID_len = r->engine_ID_len;
    memcpy(e->engine_ID, r->engine_ID, r->engine_ID_len);
    e->boots = (int32_t)r->boots;
    e->time_base = (uint32_t)r->time_base;
    e->remote_time = (int32_t)r->remote_time;
    e->mms = r->mms;
    int rc = snmp_add_engine_entry(e);
    if (rc) free(e);
    return rc;
}

static const char version_text[] = "SNMP engine library version 1.0, built " __DATE__ " " __TIME__;

const char *snmp_get_ptr_to_version(void) { return version_text; }

int snmp_print_version(void) { return printf("%s\n", version_text); }

void snmp_mp_get_thread_id(snmp_thread_id *t) {
    if (!t) return;
    t->process_id = (uint64_t)getpid();
    /* Every thread gets the same constant, so snmp_mp_same_thread_id in effect tells processes
       apart, not threads. */
    t->thread_id = 4294967295u;
    t->process_id2 = t->process_id;
}

int snmp_mp_same_thread_id(const snmp_thread_id *a, const snmp_thread_id *b) {
    return a && b && a->process_id == b->process_id && a->thread_id == b->thread_id;
}

void snmp_mp_clear_thread_id(snmp_thread_id *t) {
    if (t) t->process_id = t->thread_id = t->process_id2 = 4294967295u;
}

const char *snmp_mp_thread_id_as_string(void) {
    /* The text holds the process ID and is overwritten by a later call, so copy it if it must
       last. */
    static SNMP_THREAD_LOCAL char text[24];
    if (snprintf(text, sizeof text, "%lu", (unsigned long)getpid()) < 0) text[0] = '\0';
    return text;
}

const char *snmp_mp_get_time_as_string(void) {
    static SNMP_THREAD_LOCAL char text[16];
    time_t now = time(NULL);
    struct tm tm;
    localtime_r(&now, &tm);
    /* The width pads with blanks, not zeros: five past nine and three seconds reads " 9: 5: 3". */
    snprintf(text, sizeof text, "%2hu:%2hu:%2hu", (unsigned short)tm.tm_hour, (unsigned short)tm.tm_min,
             (unsigned short)tm.tm_sec);
    return text;
}

void snmp_mp_sleep(uint32_t ms) {
    /* Split in two because usleep may refuse a million microseconds or more: 2500 ms becomes
       sleep(2) and usleep(500000). A signal can end either part early. */
    if (ms >= 1000) sleep(ms / 1000);
    if (ms % 1000) usleep((useconds_t)(ms % 1000) * 1000u);
}

/* The snmpEngine group, served through the managed-object handler. */

#include <pthread.h>

#include "snmp_moh.h"

#define FWRK_PREFIX_LEN 9u
/* In a full name these nine arcs are followed by the object arc, 1 to 4, at index 9 and the
   instance arc 0 at index 10. */
static const uint32_t fwrk_group[FWRK_PREFIX_LEN] = {1, 3, 6, 1, 6, 3, 10, 2, 1};
static snmp_container *fwrk_group_p, *fwrk_objects_p[4];
/* Its name and value containers are kept and refilled from one GETNEXT to the next, so calls of
   snmp_fwrk_getnext must not overlap. */
static snmp_varBind fwrk_scratch;
static pthread_mutex_t fwrk_init_lock = PTHREAD_MUTEX_INITIALIZER;
static int fwrk_initialised;

int snmp_init_fwrkmib(void) {
    TRC1_FUNCTION();
    /* Held throughout, so that of two simultaneous first callers one registers the subtree and the
       other finds it done. */
    pthread_mutex_lock(&fwrk_init_lock);
    int rc = 0;
    if (!fwrk_initialised) {
        fwrk_group_p = snmp_create_oid_container_by_int(fwrk_group, FWRK_PREFIX_LEN);
        for (uint32_t i = 0; i < 4 && fwrk_group_p; i++) {
            uint32_t arcs[FWRK_PREFIX_LEN + 1];
            memcpy(arcs, fwrk_group, sizeof fwrk_group);
            arcs[FWRK_PREFIX_LEN] = i + 1;
            if (!fwrk_objects_p[i]) fwrk_objects_p[i] = snmp_create_oid_container_by_int(arcs, FWRK_PREFIX_LEN + 1);
            if (!fwrk_objects_p[i]) rc = SNMP_RC_OUT_OF_MEMORY;
        }
        if (!fwrk_group_p) rc = SNMP_RC_OUT_OF_MEMORY;
        if (!rc) {
            /* Engine time counts from here, replacing any start time that
               snmp_local_set_engine_data took earlier. */
            engine_boot_time = snmp_ipc_time_in_seconds();
            rc = snmp_register_subtree_with_moh(0, fwrk_group_p, snmp_fwrk_request, 0, 0);
        }
        /* Set only after a successful registration, so a later call tries again after a failure. */
        if (!rc) fwrk_initialised = 1;
    }
    pthread_mutex_unlock(&fwrk_init_lock);
    return rc;
}

static int fwrk_store_int(snmp_varBind *vb, int32_t v) {
    snmp_container *c = vb->value ? snmp_replace_container_value(vb->value, &v, 4, SNMP_SMI_INTEGER, 0)
                                  : snmp_create_value_container(&v, 4, SNMP_SMI_INTEGER, 0);
    /* vb->value is still the former container here, since it is assigned only after success. */
    if (!c) return SNMP_ERR_GENERR;
    vb->value = c;
    return 0;
}

/* Returns 0 with the value filled in, -2 when the binding carries an exception instead, or
   SNMP_ERR_GENERR. The first nine arcs are not compared, so the caller must pass names from this
   subtree. */
int snmp_fwrk_get(snmp_varBind *vb) {
    if (!vb || !vb->name) return SNMP_ERR_GENERR;
    const snmp_container *n = vb->name;
    uint32_t arc = n->size_in_use > FWRK_PREFIX_LEN ? SNMP_SUBIDS(n)[FWRK_PREFIX_LEN] : 0;
    if (arc < 1 || arc > 4) {
        do_endOfMibView(vb);
        vb->value->smi_type = SNMP_SMI_NOSUCHOBJECT;
        return -2;
    }
    /* A scalar has exactly one instance, 0. A name ending in 1.3.0 below the group's parent is
       read, 1.3 and 1.3.1 give noSuchInstance, and 1.5.0 has already given noSuchObject above. */
    if (n->size_in_use != FWRK_PREFIX_LEN + 2 || SNMP_SUBIDS(n)[FWRK_PREFIX_LEN + 1] != 0) {
        do_endOfMibView(vb);
        vb->value->smi_type = SNMP_SMI_NOSUCHINSTANCE;
        return -2;
    }
    switch (arc) {
    case 1: {
        snmp_container *c = vb->value ? snmp_replace_container_value(vb->value, engine_ID, engine_ID_len,
                                                                     SNMP_SMI_OCTET_STRING, SNMP_TC_SnmpEngineID)
                                      : snmp_create_value_container(engine_ID, engine_ID_len, SNMP_SMI_OCTET_STRING,
                                                                    SNMP_TC_SnmpEngineID);
        if (!c) return SNMP_ERR_GENERR;
        vb->value = c;
        return 0;
    }
    case 2: return fwrk_store_int(vb, engine_boots);
    /* With a boot time of 400 and a current time of 1000 the answer is 600. */
    case 3: return fwrk_store_int(vb, (int32_t)(snmp_ipc_time_in_seconds() - engine_boot_time));
    default: return fwrk_store_int(vb, engine_mms);
    }
}

int snmp_fwrk_getnext(snmp_varBind *vb) {
    if (!vb || !vb->name) return SNMP_ERR_GENERR;
    const snmp_container *n = vb->name;
    uint32_t a = n->size_in_use > FWRK_PREFIX_LEN ? SNMP_SUBIDS(n)[FWRK_PREFIX_LEN] : 0;
    /* Picks the object whose instance 0 comes next in order. The bare group leads to 1.0; object 2
       without an instance precedes 2.0 and so leads to it; 2.0 or anything longer leads to 3.0. */
    if (n->size_in_use <= FWRK_PREFIX_LEN) a = 1;
    else if (n->size_in_use > FWRK_PREFIX_LEN + 1) a = a + 1;
    else if (a == 0) a = 1;
    /* Past the fourth object the subtree ends. The test for 0 catches an arc of 4294967295, which
       wraps when 1 is added. */
    if (a > 4 || a == 0) {
        do_endOfMibView(vb);
        return -2;
    }
    uint32_t arcs[FWRK_PREFIX_LEN + 2];
    memcpy(arcs, fwrk_group, sizeof fwrk_group);
    arcs[FWRK_PREFIX_LEN] = a;
    arcs[FWRK_PREFIX_LEN + 1] = 0;
    snmp_container *name = fwrk_scratch.name ? snmp_fill_container_with_oid_by_int(fwrk_scratch.name, arcs, FWRK_PREFIX_LEN + 2)
                                             : snmp_create_oid_container_by_int(arcs, FWRK_PREFIX_LEN + 2);
    if (!name) return SNMP_ERR_GENERR;
    fwrk_scratch.name = name;
    int rc = snmp_fwrk_get(&fwrk_scratch);
    if (rc) return rc;
    /* The caller's binding is written only once name and value are both ready, so a failed read
       leaves it as it was. */
    if (copy_varBind(vb, &fwrk_scratch)) return SNMP_ERR_GENERR;
    return 0;
}

/* Bindings are numbered from 1 in error_index. One that yields an exception does not stop the
   batch: if the second of three runs past the end in GETNEXT, the third is still served,
   error_index becomes 2 and -2 is returned. GET returns 0 in that case, with the index set as
   well. */
int snmp_fwrk_request(snmp_binder *b) {
    if (!b) return SNMP_RC_NOK;
    switch (b->operation) {
    case SNMP_OP_GET:
    case SNMP_OP_GETNEXT: {
        int first_past = 0;
        for (uint32_t i = 0; i < b->batch_count; i++) {
            b->error_index = (int32_t)i + 1;
            int rc = b->operation == SNMP_OP_GET ? snmp_fwrk_get(&b->varBinds[i]) : snmp_fwrk_getnext(&b->varBinds[i]);
            if (rc == -2) {
                if (!first_past) first_past = (int32_t)i + 1;
                continue;
            }
            if (rc != 0) {
                if (b->operation == SNMP_OP_GET) {
                    b->error_status = (uint32_t)rc;
                } else {
                    /* A failed GETNEXT is signalled by the return code alone, with both error
                       fields cleared. */
                    b->error_status = 0;
                    b->error_index = 0;
                }
                return SNMP_RC_NOK;
            }
        }
        b->error_index = first_past;
        return b->operation == SNMP_OP_GETNEXT && first_past ? -2 : 0;
    }
    case SNMP_OP_SET_TEST:
        /* The objects are read-only, so the test phase refuses any set and blames the first
           binding. */
        b->error_status = SNMP_ERR_NOTWRITABLE;
        b->error_index = 1;
        return SNMP_RC_NOK;
    default:
        b->error_status = SNMP_ERR_GENERR;
        b->error_index = 0;
        return SNMP_RC_NOK;
    }
}

/* The arcs of text when oid begins with them; the count, or 0. */
static uint32_t fwrk_prefix(const snmp_container *oid, const char *text) {
    snmp_container *p = snmp_create_oid_container(text);
    uint32_t n = 0;
    /* The name must be strictly longer than the prefix, which guarantees callers that the arc at
       index n exists. A prefix that could not be built counts as no match. */
    if (p && oid->size_in_use > p->size_in_use &&
        memcmp(SNMP_SUBIDS(oid), SNMP_SUBIDS(p), p->size_in_use * sizeof(uint32_t)) == 0)
        n = p->size_in_use;
    snmp_free_container(p);
    return n;
}

int snmp_local_config_set(snmp_varBind *vb) {
    if (!vb || !vb->name || vb->name->value_rep != SNMP_VALUE_REP_OID) return SNMP_RC_NOT_FOUND;
    snmp_binder b = {0, SNMP_OP_SET_TEST, 0, 0, 1, NULL};
    snmp_varBind copy = {0, NULL, NULL};
    int rc;
    uint32_t n;
    if ((n = fwrk_prefix(vb->name, "1.3.6.1.2.1")) != 0) {
        /* The prefix has six arcs, so n is 6 and this is the seventh arc, such as 1 in
           1.3.6.1.2.1.1.5.0. */
        uint32_t group = SNMP_SUBIDS(vb->name)[n];
        if (group != 1 && group != 11) return SNMP_RC_NOT_FOUND;
        /* The handler works on a private copy, released after the call, so the depth set for it
           does not reach the caller's binding. */
        if (copy_varBind(&copy, vb)) return SNMP_RC_NOK;
        copy.depth = n;
        b.varBinds = &copy;
        rc = group == 1 ? snmp_local_system_request(&b) : snmp_local_snmp_request(&b);
        snmp_free_container(copy.name);
        snmp_free_container(copy.value);
    } else if ((n = fwrk_prefix(vb->name, SNMP_LOCAL_CONFIG_PREFIX1)) != 0) {
        if (SNMP_SUBIDS(vb->name)[n] != 1) return SNMP_RC_NOT_FOUND;
        rc = 0;
    } else {
        return SNMP_RC_NOT_FOUND;
    }
    /* An error status from the handler takes precedence over its return code, which counts only
       when the status is 0. Statuses about the object itself become SNMP_RC_NOT_FOUND, those about
       the value SNMP_RC_INVALID_VALUE. */
    switch (b.error_status) {
    case 0: return rc;
    case SNMP_ERR_NOSUCHNAME:
    case SNMP_ERR_NOACCESS:
    case SNMP_ERR_NOCREATION:
    case SNMP_ERR_NOTWRITABLE: return SNMP_RC_NOT_FOUND;
    case SNMP_ERR_WRONGLENGTH:
    case SNMP_ERR_WRONGENCODING:
    case SNMP_ERR_WRONGVALUE:
    case SNMP_ERR_INCONSISTENTVALUE: return SNMP_RC_INVALID_VALUE;
    default: return SNMP_RC_NOK;
    }
}
