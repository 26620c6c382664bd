/* The snmp group (1.3.6.1.2.1.11), snmpSet (1.3.6.1.6.3.1.1.6) and the statistics groups
 * snmpMPDStats (1.3.6.1.6.3.11.2.1) and usmStats (1.3.6.1.6.3.15.1.1). */
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include "snmp_groups.h"
#include "snmp_local.h"
#include "snmp_moh.h"
#include "snmp_rowtable.h"
#include "snmp_stats.h"

/* Answers requests for four sets of scalars out of counter arrays and two settable values. A
   request enters at the handler registered for its subtree, which runs group_request over the
   varbinds; a scalar_group tells that loop which objects exist and how to read them, and a
   group_op carries out the set phases. The phases arrive as separate requests, so statics keep the
   pending and undo values between them. Both settable groups share one phase number, state: 1
   after a test, 3 after a commit, 2 for an undo that follows a test alone, 4 for an undo of a
   commit. */
static int state;
static int config_set;
/* Zero means no value, which works because the test phase accepts just 1 and 2. */
static int32_t snmpEAT_pending, snmpEAT_undo;
/* -1 marks an empty pending or undo value, since 0 is a real serial number after the wrap. */
static int32_t snmpserial, snmpserial_pending = -1, snmpserial_undo = -1;
/* The host's hook, when the program has one (cdpagent's trap listener does). */
#pragma weak remote_snmp_config_set

static const uint32_t snmp_subtree[] = {1, 3, 6, 1, 2, 1, 11};
/* Keep the numbers ascending: group_next takes the first entry beyond the requested one. They also
   serve as indexes into snmpgroup. */
static const uint32_t snmp_objects[] = {1, 3, 4, 5, 6, 30, 31, 32};
static const uint32_t set_subtree[] = {1, 3, 6, 1, 6, 3, 1, 1, 6};
static const uint32_t set_objects[] = {1};
static const uint32_t mpd_subtree[] = {1, 3, 6, 1, 6, 3, 11, 2, 1};
static const uint32_t mpd_objects[] = {1, 2, 3};
static const uint32_t usms_subtree[] = {1, 3, 6, 1, 6, 3, 15, 1, 1};
static const uint32_t usms_objects[] = {1, 2, 3, 4, 5, 6};

/* Describes a group to the shared request loop. The numbers in objects sit directly below subtree,
   and get returns nonzero when it could not fill in the value. */
typedef struct scalar_group {
    const uint32_t *subtree;
    uint32_t subtree_len;
    const uint32_t *objects;
    uint32_t count;
    int (*get)(snmp_varBind *vb, uint32_t object);
} scalar_group;

static int put_counter(snmp_varBind *vb, uint32_t v) { return snmp_rows_put_value(vb, &v, 4, SNMP_SMI_COUNTER32, 0); }

/* Object 30 lives in the same unsigned array as the counters but is answered as a signed integer. */
static int snmp_get(snmp_varBind *vb, uint32_t o) {
    if (o == 30) return snmp_rows_put_int(vb, (int32_t)snmpgroup[30], SNMP_TC_NONE);
    return put_counter(vb, snmpgroup[o]);
}
static int set_get(snmp_varBind *vb, uint32_t o) {
    (void)o;
    return snmp_rows_put_int(vb, snmpserial, SNMP_TC_TestAndIncr);
}
static int mpd_get(snmp_varBind *vb, uint32_t o) { return put_counter(vb, mpdStats_a[o]); }
static int usms_get(snmp_varBind *vb, uint32_t o) { return put_counter(vb, usmStats_a[o]); }

static const scalar_group snmp_group = {snmp_subtree, 7, snmp_objects, 8, snmp_get};
static const scalar_group set_group = {set_subtree, 9, set_objects, 1, set_get};
static const scalar_group mpd_group = {mpd_subtree, 9, mpd_objects, 3, mpd_get};
static const scalar_group usms_group = {usms_subtree, 9, usms_objects, 6, usms_get};

static int group_served(const scalar_group *g, uint32_t o) {
    for (uint32_t i = 0; i < g->count; i++)
        if (g->objects[i] == o) return 1;
    return 0;
}

/* Fills in the value first and the name second, so a failing get leaves the requested name in
   place. The longest subtree has 9 numbers, so the name takes at most 11 of the 16 places. */
static int group_answer(snmp_binder *b, snmp_varBind *vb, const scalar_group *g, uint32_t o) {
    uint32_t oid[16];
    memcpy(oid, g->subtree, 4u * g->subtree_len);
    oid[g->subtree_len] = o;
    oid[g->subtree_len + 1] = 0;
    if (g->get(vb, o)) return doGenErr(b);
    snmp_container *c = vb->name ? snmp_fill_container_with_oid_by_int(vb->name, oid, g->subtree_len + 2)
                                 : snmp_create_oid_container_by_int(oid, g->subtree_len + 2);
    if (!c) return doGenErr(b);
    vb->name = c;
    return 0;
}

/* The object a varbind names exactly (object.0), or 0 with the answer given: noSuchObject or
 * noSuchInstance for Get, else the error status (unserved: unserved_status). */
static uint32_t group_object(snmp_binder *b, snmp_varBind *vb, const scalar_group *g, int *rc,
                             uint32_t unserved_status) {
    const uint32_t *s = SNMP_SUBIDS(vb->name);
    uint32_t n = vb->name->size_in_use;
    int get = b->operation == SNMP_OP_GET;
    *rc = 0;
    /* The length is tested first because the object number exists only in a name longer than the
       subtree. */
    if (n <= g->subtree_len || !group_served(g, s[g->subtree_len])) {
        if (get) *rc = do_noSuchObject(b, vb, SNMP_ERR_NOSUCHNAME);
        else {
            b->error_status = n <= g->subtree_len ? SNMP_ERR_NOACCESS : unserved_status;
            *rc = -1;
        }
        return 0;
    }
    /* An exact name is the subtree, the object and a single 0: for object 30 of the 7-number
       subtree that is 9 numbers, the last one 0. */
    if (n != g->subtree_len + 2 || s[g->subtree_len + 1] != 0) {
        *rc = get ? do_noSuchInstance(b, vb, SNMP_ERR_NOSUCHNAME) : doNoCreation(b);
        return 0;
    }
    return s[g->subtree_len];
}

/* The GetNext of one varbind: 0, 1 past the group, -1. */
static int group_next(snmp_binder *b, snmp_varBind *vb, const scalar_group *g) {
    const uint32_t *s = SNMP_SUBIDS(vb->name);
    uint32_t n = vb->name->size_in_use;
    /* A name that stops at the subtree counts as object 0, so the walk starts with the first
       object listed. */
    uint32_t o = n > g->subtree_len ? s[g->subtree_len] : 0;
    for (uint32_t i = 0; i < g->count; i++) {
        uint32_t c = g->objects[i];
        /* A bare object number precedes its own instance, so 11.6 yields 11.6.0, while 11.6.0
           moves on to 11.30.0 and the unserved 11.2 to 11.3.0. */
        if (c > o || (c == o && n == g->subtree_len + 1)) return group_answer(b, vb, g, c) ? -1 : 0;
    }
    do_endOfMibView(vb);
    return 1;
}

typedef int (*group_op)(snmp_binder *b, snmp_varBind *vb, uint32_t object);

/* Runs one operation over the whole batch and stops at the first varbind that fails, with
   error_index (counted from 1) left pointing at it. Get and GetNext are answered here; the set
   phases go to op, which therefore sees only test, commit and undo. */
static int group_request(snmp_binder *b, const scalar_group *g, group_op op, uint32_t unserved_status) {
    int32_t o = b->operation;
    if (o != SNMP_OP_GET && o != SNMP_OP_GETNEXT && o != SNMP_OP_SET_TEST && o != SNMP_OP_COMMIT && o != SNMP_OP_UNDO) {
        b->error_index = 1;
        return doGenErr(b);
    }
    int32_t past = 0;
    for (uint32_t i = 0; i < b->batch_count; i++) {
        snmp_varBind *vb = &b->varBinds[i];
        b->error_index = (int32_t)i + 1;
        if (!vb->name) return doGenErr(b);
        if (o == SNMP_OP_GETNEXT) {
            int rc = group_next(b, vb, g);
            if (rc < 0) return -1;
            /* Only the first varbind past the group is remembered, and the loop goes on so that
               the later ones are still answered. */
            if (rc > 0 && !past) past = (int32_t)i + 1;
            continue;
        }
        int rc;
        uint32_t object = group_object(b, vb, g, &rc, unserved_status);
        /* A zero object means group_object has already dealt with the varbind; a zero rc then lets
           the rest of the batch proceed. */
        if (!object) {
            if (rc) return rc;
            continue;
        }
        rc = o == SNMP_OP_GET ? group_answer(b, vb, g, object) : op(b, vb, object);
        if (rc) return rc;
    }
    if (past) {
        b->error_index = past;
        return -2;
    }
    /* The loop left error_index at the last varbind, so success has to clear it. */
    b->error_index = 0;
    b->error_status = 0;
    return 0;
}

/* Refuses each set phase with the error that belongs to it. No state is kept, which is why the two
   statistics handlers need no reset of pending values. */
static int counters_op(snmp_binder *b, snmp_varBind *vb, uint32_t object) {
    (void)vb;
    (void)object;
    if (b->operation == SNMP_OP_SET_TEST) return doNotWritable(b);
    if (b->operation == SNMP_OP_COMMIT) return doCommitFailed(b);
    return doUndoFailed(b);
}

int snmp_mpdStats_request(snmp_binder *b) { return group_request(b, &mpd_group, counters_op, SNMP_ERR_NOACCESS); }
int snmp_usmStats_request(snmp_binder *b) { return group_request(b, &usms_group, counters_op, SNMP_ERR_NOACCESS); }

/* Empties the pending and undo values of both settable groups, because they share state; either
   handler may trigger it. */
static void snmp_reset_pending(void) {
    snmpEAT_pending = snmpEAT_undo = 0;
    snmpserial_pending = snmpserial_undo = -1;
    state = 0;
}

/* Offers a change to the host's hook before it is stored; nonzero means refused or out of memory.
   With no hook linked in, the weak symbol is null and the change goes through. The value container
   is released right after the call. */
static int call_config_hook(const scalar_group *g, snmp_varBind *vb, int32_t value) {
    if (config_set || snmp_local_config_change || !remote_snmp_config_set) return 0;
    snmp_container *v = snmp_create_value_container(&value, 4, SNMP_SMI_INTEGER, 0);
    if (!v) return -1;
    snmp_config_set_record r = {g->subtree_len, vb->name, v};
    int rc = remote_snmp_config_set(&r);
    snmp_free_container(v);
    return rc;
}

static int eat_op(snmp_binder *b, snmp_varBind *vb, uint32_t object) {
    switch (b->operation) {
    case SNMP_OP_SET_TEST:
        /* Set before the checks, so that an undo following a failed test takes the quiet branch
           below instead of reporting a failure. */
        state = 1;
        if (object != 30) return doNotWritable(b);
        if (!vb->value || vb->value->smi_type != SNMP_SMI_INTEGER) return doWrongType(b);
        if (SNMP_INT(vb->value) != 1 && SNMP_INT(vb->value) != 2) return doWrongValue(b);
        snmpEAT_pending = SNMP_INT(vb->value);
        return 0;
    case SNMP_OP_COMMIT:
        state = 3;
        if (!snmpEAT_pending) return doCommitFailed(b);
        /* An undo value shows that the commit has already happened, so a repeated commit neither
           calls the hook again nor overwrites the saved value. */
        if (snmpEAT_undo) return 0;
        if (call_config_hook(&snmp_group, vb, snmpEAT_pending)) return doCommitFailed(b);
        snmpEAT_undo = (int32_t)snmpgroup[30];
        snmpgroup[30] = (uint32_t)snmpEAT_pending;
        return 0;
    default:
        /* Nothing was committed, so there is nothing to put back. State 2 keeps further varbinds
           of the same undo on this branch. */
        if (state == 1 || state == 2) {
            state = 2;
            return 0;
        }
        state = 4;
        if (!snmpEAT_pending) return doUndoFailed(b);
        /* The undo value is kept after use; comparing it with the current value turns a second
           undo into a no-op. */
        if (snmpEAT_undo && (uint32_t)snmpEAT_undo != snmpgroup[30]) {
            if (call_config_hook(&snmp_group, vb, snmpEAT_undo)) return doUndoFailed(b);
            snmpgroup[30] = (uint32_t)snmpEAT_undo;
        }
        return 0;
    }
}

/* Implements test and increment: a Set must name the current serial number, and the commit then
   stores the next one. A manager holding an outdated number gets inconsistentValue. */
static int serial_op(snmp_binder *b, snmp_varBind *vb, uint32_t object) {
    (void)object;
    switch (b->operation) {
    case SNMP_OP_SET_TEST:
        state = 1;
        if (!vb->value || vb->value->smi_type != SNMP_SMI_INTEGER) return doWrongType(b);
        if (SNMP_INT(vb->value) != snmpserial) return doInconsistentValue(b);
        /* 5 becomes 6, while 2147483646 wraps to 0, so the addition cannot overflow. */
        snmpserial_pending = SNMP_INT(vb->value) >= 2147483646 ? 0 : SNMP_INT(vb->value) + 1;
        return 0;
    case SNMP_OP_COMMIT:
        state = 3;
        if (snmpserial_pending < 0) return doCommitFailed(b);
        /* Only the first commit saves and advances the number; repeats find the undo value filled
           and change nothing. */
        if (snmpserial_undo < 0) {
            snmpserial_undo = snmpserial;
            snmpserial = snmpserial_pending;
        }
        return 0;
    default:
        if (state == 1 || state == 2) {
            state = 2;
            return 0;
        }
        state = 4;
        /* A committed change of 0 (after the wrap) is put back too. */
        if (snmpserial_pending < 0) return doUndoFailed(b);
        if (snmpserial_undo >= 0 && snmpserial_undo != snmpserial) snmpserial = snmpserial_undo;
        return 0;
    }
}

/* The reset check has to run before the batch, so that values left from an earlier set are gone
   before a new test stores its own. */
int snmp_snmp_request(snmp_binder *b) {
    if (!b) return SNMP_RC_NOK;
    if (do_reset_pending(state, b)) snmp_reset_pending();
    return group_request(b, &snmp_group, eat_op, SNMP_ERR_NOCREATION);
}

int snmp_snmpSet_request(snmp_binder *b) {
    if (!b) return SNMP_RC_NOK;
    if (do_reset_pending(state, b)) snmp_reset_pending();
    return group_request(b, &set_group, serial_op, SNMP_ERR_NOACCESS);
}

/* The OID container is needed only for the registration call and is freed whatever the outcome,
   which is passed back. */
static int group_register(const uint32_t *subtree, uint32_t n, snmp_moh_function fn) {
    snmp_container *oid = snmp_create_oid_container_by_int(subtree, n);
    if (!oid) return SNMP_RC_OUT_OF_MEMORY;
    int rc = snmp_register_subtree_with_moh(0, oid, fn, 0, 0);
    snmp_free_container(oid);
    return rc;
}

int snmp_mpd_init_mpdStats(void) {
    memset(mpdStats_a, 0, sizeof mpdStats_a);
    return group_register(mpd_subtree, 9, snmp_mpdStats_request);
}

int snmp_mpd_init(void) { return snmp_mpd_init_mpdStats(); }

int snmp_usm_init_usmStats(void) {
    memset(usmStats_a, 0, sizeof usmStats_a);
    return group_register(usms_subtree, 9, snmp_usmStats_request);
}

int snmp_init_snmp_group(void) {
    config_set = 0;
    memset(snmpgroup, 0, sizeof snmpgroup);
    snmpgroup[30] = 2;
    return group_register(snmp_subtree, 7, snmp_snmp_request);
}

/* Clears the counters but carries element 30 over, since it is a setting and not a count. */
int snmp_reset_snmp_group(void) {
    config_set = 0;
    uint32_t eat = snmpgroup[30];
    memset(snmpgroup, 0, sizeof snmpgroup);
    snmpgroup[30] = eat;
    return 0;
}

int snmp_init_snmp_set_group(void) {
    config_set = 0;
    /* The mask keeps the start value non-negative, and the next line turns the maximum into 0, so
       the number starts within 0 to 2147483646, the range serial_op counts in. */
    snmpserial = (int32_t)(time(NULL) & 0x7FFFFFFF);
    if (snmpserial == 2147483647) snmpserial = 0;
    snmpserial_pending = snmpserial_undo = -1;
    return group_register(set_subtree, 9, snmp_snmpSet_request);
}

int32_t snmp_get_snmpSetSerialNo(void) { return snmpserial; }
void snmp_set_snmpSetSerialNo(int32_t value) { snmpserial = value; }
