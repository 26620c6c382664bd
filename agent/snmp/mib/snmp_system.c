/* The system group (1.3.6.1.2.1.1) with sysORTable, and the system up time. */
#include <stdlib.h>
#include <string.h>

#include "s_adutil.h"
#include "snmp_fwrkmib.h"
#include "snmp_groups.h"
#include "snmp_local.h"
#include "snmp_mibstats.h"
#include "snmp_moh.h"
#include "snmp_rowtable.h"

/* Serves eight scalars held as ready-made value containers, and a table of capability entries held
   in a sparse array whose slot number is the row index. snmp_system_request sorts each varbind by
   its numbers after the subtree and passes it to a scalar, a table row or the GetNext walk. A Set
   moves containers between three arrays: test fills pending, commit moves active to undo and
   pending to active, and undo reverses that. snmp_init_system_group must run first, because the
   scalars have no values before it. Adding or deleting a capability also stamps scalar 8 with the
   current up time. */
#define SYSTEM_OBJECTS 8u
/* The engine's description: 39 characters of NVT ASCII. */
static const char kSysDescr[] = "SNMP engine of the agent with MIB table";
static const char kUnspecified[] = "Ovalis - Unspecified";
static const uint32_t system_subtree[] = {1, 3, 6, 1, 2, 1, 1};

/* One table row. It owns both strings, and its index is not stored, being the slot it occupies. */
typedef struct snmp_ortableEntry {
    char *oid;
    char *descr;
    uint32_t descr_len;
    uint32_t uptime;
} snmp_ortableEntry;

/* Indexed by object number, so element 0 stays unused. After a commit, pending and active hold the
   same container, and whoever frees one must check for that. */
static snmp_container *active[SYSTEM_OBJECTS + 1];
static snmp_container *pending[SYSTEM_OBJECTS + 1];
static snmp_container *undo[SYSTEM_OBJECTS + 1];
static int state;
static int config_set;
static snmp_ortableEntry **ortable_a_p;
static uint32_t ortable_a_size;
/* The host's hook, when the program has one (cdpagent's trap listener does). */
#pragma weak remote_snmp_config_set

static const uint8_t kTypes[SYSTEM_OBJECTS + 1] = {0, SNMP_SMI_OCTET_STRING, SNMP_SMI_OBJECT_IDENTIFIER, SNMP_SMI_TIMETICKS,
                                                   SNMP_SMI_OCTET_STRING, SNMP_SMI_OCTET_STRING, SNMP_SMI_OCTET_STRING,
                                                   SNMP_SMI_INTEGER, SNMP_SMI_TIMETICKS};


static void snmp_free_ortableEntry(snmp_ortableEntry *e) {
    if (!e) return;
    free(e->oid);
    free(e->descr);
    free(e);
}

/* Builds a scalar's container with the access that set_scalar later checks: objects 4 to 6 are
   writable, the others read-only. */
static snmp_container *make_value(uint32_t o, const void *bytes, uint32_t len) {
    uint8_t tc = (o == 1 || (o >= 4 && o <= 6)) ? SNMP_TC_DisplayString : SNMP_TC_NONE;
    snmp_container *c = snmp_create_value_container(bytes, len, kTypes[o], tc);
    if (c) c->access = (o >= 4 && o <= 6) ? SNMP_ACCESS_READ_WRITE : SNMP_ACCESS_READ_ONLY;
    return c;
}

static void system_reset_pending(void) {
    for (uint32_t o = 1; o <= SYSTEM_OBJECTS; o++) {
        /* A committed value is still in use as the active one and must survive; a value that was
           only tested, or was undone, is freed here. */
        if (pending[o] && pending[o] != active[o]) snmp_free_container(pending[o]);
        if (undo[o] && undo[o] != active[o]) snmp_free_container(undo[o]);
        pending[o] = undo[o] = NULL;
    }
    state = 0;
}

/* Writes the subtree followed by tail as the varbind's name. The 16 places leave room for a tail
   of up to 9 numbers; the longest one used has 4. */
static int put_name(snmp_varBind *vb, const uint32_t *tail, uint32_t n) {
    uint32_t oid[16];
    memcpy(oid, system_subtree, sizeof system_subtree);
    memcpy(oid + 7, tail, 4u * n);
    snmp_container *c = vb->name ? snmp_fill_container_with_oid_by_int(vb->name, oid, 7 + n)
                                 : snmp_create_oid_container_by_int(oid, 7 + n);
    if (!c) return -1;
    vb->name = c;
    return 0;
}

static int get_scalar(snmp_binder *b, snmp_varBind *vb, uint32_t o) {
    /* The up time is computed on demand and written into its container before the copy. If the
       replacement fails, the previous value is answered. */
    if (o == 3) {
        uint32_t up = snmp_get_sysUptime();
        snmp_container *c = active[3] ? snmp_replace_container_value(active[3], &up, 4, SNMP_SMI_TIMETICKS, 0) : NULL;
        if (c) active[3] = c;
    }
    if (!active[o]) return doGenErr(b);
    snmp_container *c = snmp_copy_container_value(vb->value, active[o]);
    if (!c) return doGenErr(b);
    vb->value = c;
    uint32_t tail[2] = {o, 0};
    return put_name(vb, tail, 2) ? doGenErr(b) : 0;
}

static int get_or(snmp_binder *b, snmp_varBind *vb, uint32_t col, uint32_t slot) {
    const snmp_ortableEntry *e = ortable_a_p[slot];
    int rc;
    if (col == 2) rc = snmp_rows_put_value(vb, e->oid, (uint32_t)strlen(e->oid), SNMP_SMI_OBJECT_IDENTIFIER, 0);
    else if (col == 3) rc = snmp_rows_put_value(vb, e->descr, e->descr_len, SNMP_SMI_OCTET_STRING, SNMP_TC_DisplayString);
    else rc = snmp_rows_put_value(vb, &e->uptime, 4, SNMP_SMI_TIMETICKS, SNMP_TC_TimeStamp);
    uint32_t tail[4] = {9, 1, col, slot};
    if (rc || put_name(vb, tail, 4)) return doGenErr(b);
    return 0;
}

/* Returns 0 for none, which is unambiguous because slot 0 is never filled. The size check also
   keeps slot + 1 from wrapping round for a huge requested index. */
static uint32_t first_slot_after(uint32_t slot) {
    if (slot >= ortable_a_size) return 0;
    for (uint32_t i = slot + 1; i < ortable_a_size; i++)
        if (ortable_a_p[i]) return i;
    return 0;
}

/* GetNext: 0, 1 past the group, -1. */
static int system_next(snmp_binder *b, snmp_varBind *vb) {
    const uint32_t *s = SNMP_SUBIDS(vb->name) + 7;
    uint32_t n = vb->name->size_in_use > 7 ? vb->name->size_in_use - 7 : 0;
    uint32_t o = n ? s[0] : 0;
    if (o == 0) return get_scalar(b, vb, 1) ? -1 : 0;
    if (o <= SYSTEM_OBJECTS) {
        /* A bare object number is followed by its own instance, so 1.5 gives 1.5.0, whereas 1.5.0
           gives 1.6.0. Anything below object 8 falls through to the table. */
        if (n == 1) return get_scalar(b, vb, o) ? -1 : 0;
        if (o < SYSTEM_OBJECTS) return get_scalar(b, vb, o + 1) ? -1 : 0;
    }
    /* Column 2 with slot 0 is the start of the table, used after the last scalar and for names
       that stop short of a served column. */
    uint32_t col = 2, slot = 0;
    if (o == 9) {
        if (n >= 2 && s[1] > 1) goto past;
        if (n >= 3 && s[1] == 1 && s[2] >= 2) {
            if (s[2] > 4) goto past;
            col = s[2];
            slot = n >= 4 ? s[3] : 0;
        }
    } else if (o > 9) {
        goto past;
    }
    for (; col <= 4; col++, slot = 0) {
        uint32_t next = first_slot_after(slot);
        if (next) return get_or(b, vb, col, next) ? -1 : 0;
    }
past:
    do_endOfMibView(vb);
    return 1;
}

/* Asks the host's hook to accept a value and returns its verdict, 0 for yes. Local changes and
   programs without a hook skip the question. */
static int call_hook(snmp_varBind *vb, const snmp_container *v) {
    if (config_set || snmp_local_config_change || !remote_snmp_config_set) return 0;
    snmp_config_set_record r = {7, vb->name, v};
    return remote_snmp_config_set(&r);
}

/* Handles one scalar in one set phase. The test phase makes all the checks and copies the value,
   so that commit only has to ask the hook and swap pointers. */
static int set_scalar(snmp_binder *b, snmp_varBind *vb, uint32_t o) {
    const snmp_container *v = vb->value;
    switch (b->operation) {
    case SNMP_OP_SET_TEST: {
        state = 1;
        int local = config_set || snmp_local_config_change;
        /* Local configuration may also change read-only objects, which is why objects 2 and 7 have
           value checks further down. */
        if (!active[o] || (!local && active[o]->access != SNMP_ACCESS_READ_WRITE)) return doNotWritable(b);
        if (!v || v->smi_type != kTypes[o]) return doWrongType(b);
        /* The two time values are refused even for local configuration. */
        if (o == 3 || o == 8) return doGenErr(b);
        if (kTypes[o] == SNMP_SMI_OCTET_STRING) {
            if (v->size_in_use >= 256) return doWrongLength(b);
            if (v->size_in_use && !snmp_is_nvt_ascii(SNMP_OCTETS(v), v->size_in_use, 1)) return doWrongValue(b);
        } else if (o == 2) {
            if (v->size_in_use > 128) return doWrongLength(b);
            const uint32_t *x = SNMP_SUBIDS(v);
            /* An OID must start with 1 or 2, and below 1 the second number must be under 40: 1.39
               passes, 1.40 does not. */
            if (v->size_in_use < 1 || (x[0] != 1 && x[0] != 2) || (x[0] == 1 && v->size_in_use > 1 && x[1] >= 40))
                return doWrongValue(b);
        } else if (o == 7) {
            if (SNMP_INT(v) < 0 || SNMP_INT(v) > 127) return doWrongValue(b);
        }
        snmp_container *p = snmp_copy_container_value(NULL, v);
        if (!p) return doResourceUnavailable(b);
        /* When a batch names the same object twice, the later value replaces the earlier one. This
           relies on the reset having separated pending from active after an earlier commit. */
        snmp_free_container(pending[o]);
        pending[o] = p;
        return 0;
    }
    case SNMP_OP_COMMIT:
        state = 3;
        if (!pending[o]) return doCommitFailed(b);
        /* A filled undo slot marks the commit as done; swapping again would lose the old value. */
        if (undo[o]) return 0;
        if (call_hook(vb, pending[o])) return doCommitFailed(b);
        /* The copied container carries the attributes of the request's value, so access and text
           convention are taken over from the old one; the next Set's access check depends on them. */
        pending[o]->access = active[o]->access;
        pending[o]->tc_type = active[o]->tc_type;
        undo[o] = active[o];
        active[o] = pending[o];
        /* This shared pointer refers to the active container itself and must follow each swap,
           because the old container is freed at a later reset. */
        if (o == 2) snmp_enterpriseID_p = active[2];
        return 0;
    default:
        /* After a test alone the active value is unchanged, so the undo succeeds without doing
           anything. */
        if (state == 1 || state == 2) {
            state = 2;
            return 0;
        }
        state = 4;
        if (!pending[o]) return doUndoFailed(b);
        if (undo[o] && undo[o] != active[o]) {
            if (call_hook(vb, undo[o])) return doUndoFailed(b);
            snmp_container *was = active[o];
            active[o] = undo[o];
            /* Ownership went back to active, so the slot is emptied. The withdrawn value stays in
               pending, where the next reset frees it. */
            undo[o] = NULL;
            if (was == pending[o]) pending[o] = was;
            if (o == 2) snmp_enterpriseID_p = active[2];
        }
        return 0;
    }
}

int snmp_system_request(snmp_binder *b) {
    if (!b) return SNMP_RC_NOK;
    if (do_reset_pending(state, b)) system_reset_pending();
    int32_t op = b->operation;
    if (op != SNMP_OP_GET && op != SNMP_OP_GETNEXT && op != SNMP_OP_SET_TEST && op != SNMP_OP_COMMIT &&
        op != SNMP_OP_UNDO) {
        b->error_index = 1;
        return doGenErr(b);
    }
    /* Zero means no varbind has run past the group; otherwise it holds the 1-based position of the
       first that did, which becomes error_index with the result -2. */
    int32_t past = 0;
    for (uint32_t i = 0; i < b->batch_count; i++) {
        snmp_varBind *vb = &b->varBinds[i];
        b->error_index = (int32_t)i + 1;
        if (!vb->name) return doGenErr(b);
        if (op == SNMP_OP_GETNEXT) {
            int rc = system_next(b, vb);
            if (rc < 0) return -1;
            if (rc > 0 && !past) past = (int32_t)i + 1;
            continue;
        }
        const uint32_t *s = SNMP_SUBIDS(vb->name) + 7;
        uint32_t n = vb->name->size_in_use > 7 ? vb->name->size_in_use - 7 : 0;
        int get = op == SNMP_OP_GET;
        int rc;
        if (n == 0 || s[0] == 0 || s[0] > 9) {
            rc = get ? do_noSuchObject(b, vb, SNMP_ERR_NOSUCHNAME) : doNoAccess(b);
        } else if (s[0] == 9) {
            /* The conditions run from left to right so that each number is read only once the
               length allows it and the slot is within the array before its pointer is tested.
               Existing cells can be read but not set. */
            if (n < 3 || s[1] != 1 || s[2] < 2 || s[2] > 4) rc = get ? do_noSuchObject(b, vb, SNMP_ERR_NOSUCHNAME) : doNoAccess(b);
            else if (n != 4 || s[3] == 0 || s[3] >= ortable_a_size || !ortable_a_p[s[3]])
                rc = get ? do_noSuchInstance(b, vb, SNMP_ERR_NOSUCHNAME) : doNoCreation(b);
            else rc = get ? get_or(b, vb, s[2], s[3]) : doNotWritable(b);
        } else if (n != 2 || s[1] != 0) {
            rc = get ? do_noSuchInstance(b, vb, SNMP_ERR_NOSUCHNAME) : doNoCreation(b);
        } else {
            rc = get ? get_scalar(b, vb, s[0]) : set_scalar(b, vb, s[0]);
        }
        if (rc) return rc;
    }
    if (past) {
        b->error_index = past;
        return -2;
    }
    b->error_index = 0;
    b->error_status = 0;
    return 0;
}

int snmp_init_system_group(void) {
    config_set = 0;
    snmp_system_start_time = snmp_ipc_time_in_seconds();
    uint32_t zero = 0;
    int32_t services = 0;
    /* All eight values are built before one is installed, so running out of memory here leaves the
       previous values in place. Object 2 is given as dotted text, 23 being its length in
       characters. */
    snmp_container *init[SYSTEM_OBJECTS + 1] = {
        NULL,
        make_value(1, kSysDescr, (uint32_t)strlen(kSysDescr)),
        make_value(2, "1.3.6.1.4.1.255.255.255", 23),
        make_value(3, &zero, 4),
        make_value(4, kUnspecified, (uint32_t)strlen(kUnspecified)),
        make_value(5, kUnspecified, (uint32_t)strlen(kUnspecified)),
        make_value(6, kUnspecified, (uint32_t)strlen(kUnspecified)),
        make_value(7, &services, 4),
        make_value(8, &zero, 4),
    };
    for (uint32_t o = 1; o <= SYSTEM_OBJECTS; o++) {
        if (!init[o]) {
            for (uint32_t k = 1; k <= SYSTEM_OBJECTS; k++) snmp_free_container(init[k]);
            return SNMP_RC_OUT_OF_MEMORY;
        }
    }
    for (uint32_t o = 1; o <= SYSTEM_OBJECTS; o++) {
        snmp_free_container(active[o]);
        active[o] = init[o];
    }
    /* The container this pointer referred to may just have been freed, so it is set anew. */
    snmp_enterpriseID_p = active[2];
    snmp_container *oid = snmp_create_oid_container_by_int(system_subtree, 7);
    if (!oid) return SNMP_RC_OUT_OF_MEMORY;
    int rc = snmp_register_subtree_with_moh(0, oid, snmp_system_request, 0, 0);
    snmp_free_container(oid);
    return rc;
}

/* Updates scalar 8. If the replacement fails, the older time stamp remains. */
static void set_last_change(uint32_t t) {
    if (!active[8]) return;
    snmp_container *c = snmp_replace_container_value(active[8], &t, 4, SNMP_SMI_TIMETICKS, 0);
    if (c) active[8] = c;
}

/* Adds a row in the lowest free slot and grows the array when there is none. The same OID text may
   appear only once. The description may be empty but otherwise must be NVT ASCII. */
int snmp_add_agent_capabilities(const char *oid, const char *description) {
    if (!oid || !description || snmp_validate_and_count(oid, 1) == 0) return SNMP_RC_INVALID_OID;
    uint32_t free_slot = 0;
    for (uint32_t i = 1; i < ortable_a_size; i++) {
        if (ortable_a_p[i] && strcmp(ortable_a_p[i]->oid, oid) == 0) return SNMP_RC_DUPLICATE;
        if (!ortable_a_p[i] && !free_slot) free_slot = i;
    }
    if (!free_slot) {
        uint32_t size = ortable_a_size < 2 ? 2 : ortable_a_size;
        /* The first allocation has 2 elements, slot 0 being unused. Growth then goes one at a time
           up to 11 and by ten after that: 2, 3, up to 11, 21, 31. */
        size = size < 11 ? (ortable_a_size < 2 ? 2 : ortable_a_size + 1) : ortable_a_size + 10;
        snmp_ortableEntry **grown = (snmp_ortableEntry **)realloc(ortable_a_p, size * sizeof *grown);
        if (!grown) return SNMP_RC_OUT_OF_MEMORY;
        for (uint32_t i = ortable_a_size; i < size; i++) grown[i] = NULL;
        /* The first new element becomes the free slot: index 1 for a new array, otherwise the old
           size. */
        free_slot = ortable_a_size ? ortable_a_size : 1;
        /* The larger array is recorded at once, so a failure further down costs nothing but an
           empty slot that the next call can use. */
        ortable_a_p = grown;
        ortable_a_size = size;
    }
    uint32_t len = (uint32_t)strlen(description);
    if (len && !snmp_is_nvt_ascii((const uint8_t *)description, len, 1)) return SNMP_RC_INVALID_ASCII_NVT;
    snmp_ortableEntry *e = (snmp_ortableEntry *)calloc(1, sizeof *e);
    /* The zeroed entry lets the clean-up free a half-built row whichever allocation failed. */
    if (!e || !(e->oid = strdup(oid)) || !(e->descr = strdup(description))) {
        snmp_free_ortableEntry(e);
        return SNMP_RC_OUT_OF_MEMORY;
    }
    e->descr_len = len;
    e->uptime = snmp_get_sysUptime();
    ortable_a_p[free_slot] = e;
    /* Uses the row's own time, so the row and scalar 8 show the same value. */
    set_last_change(e->uptime);
    return 0;
}

/* Frees the row and leaves a hole. The array is neither shrunk nor compacted, so the other rows
   keep their indexes, and the next added row may take the slot. */
int snmp_delete_agent_capabilities(const char *oid) {
    if (!oid) return SNMP_RC_NOT_FOUND;
    for (uint32_t i = 1; i < ortable_a_size; i++)
        if (ortable_a_p[i] && strcmp(ortable_a_p[i]->oid, oid) == 0) {
            snmp_free_ortableEntry(ortable_a_p[i]);
            ortable_a_p[i] = NULL;
            set_last_change(snmp_get_sysUptime());
            return 0;
        }
    return SNMP_RC_NOT_FOUND;
}
