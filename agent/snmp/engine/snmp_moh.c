/* The managed-object handler.  Registrations form a tree of OID arcs; a node with a function
 * serves its whole subtree.  Requests reach the handler from the message handler's thread,
 * one at a time, so the binder, the view state and the work areas are process-wide. */
#include "snmp_moh.h"

#include <stdlib.h>
#include <string.h>

#include "snmp_authv3.h"
#include "ywn.h"

/* The one binder handed to each registered function. moh_call refills it before a call, and the
   caller has to read error_status and error_index before the next moh_call, which clears both. */
snmp_binder snmpBinder;
/* Created on first use by moh_make_root, from a registration or a request. Searches start at its
   children, so its own arc number is never compared with a name. */
snmp_moh_node *objTreeRoot;
/* Both entries are looked up afresh for each request by handle_snmp_request and are null when no
   group or access entry matches. */
snmp_vacm_groupEntry *current_vacm_group_p;
snmp_vacm_accessEntry *current_vacm_access_p;
/* Ceiling for the sum of estimate_size over a GetBulk answer, here 4062. Only moh_bulk compares
   against it. */
int32_t snmp_mh_max_resp_size = 4096 - 34;

/* Longest registration path. The search recursion stops at this level, which keeps writes to the
   128-entry path arrays in bounds. */
#define MOH_MAX_ARCS 128u
#define MOH_MAX_ANSWER 4095u
#define MOH_BULK_ROOM 4096u

static const snmp_moh_node moh_blank = {0, 0, 0, 0, NULL, NULL, NULL, NULL};
/* The view of the request being handled: length 0 is the empty view. */
static uint32_t vName_len;
/* Not null-terminated; vName_len gives the part in use. A view name longer than 32 bytes is not
   cut but leaves the view empty. */
static uint8_t vName[32];
/* Set per request when the version is 0; moh_result_in_view then hides Counter64 results. */
static int moh_v1;
/* Created by the first GetBulk that needs a second repetition and then kept, so later requests
   reuse its bindings and their containers. */
static snmp_request *bulk_work;

static snmp_moh_node *moh_new_node(uint32_t subid) {
    snmp_moh_node *n = (snmp_moh_node *)malloc(sizeof *n);
    if (!n) return NULL;
    *n = moh_blank;
    n->subid = subid;
    return n;
}

static int moh_make_root(void) {
    if (!objTreeRoot) objTreeRoot = moh_new_node(4294967295u);
    return objTreeRoot ? 0 : SNMP_RC_OUT_OF_MEMORY;
}

/* Siblings are kept in ascending arc order, so the scan stops at the first larger arc: looking for
   4 among 1, 3, 6 ends at 6. */
static snmp_moh_node *moh_child(const snmp_moh_node *parent, uint32_t subid) {
    for (snmp_moh_node *c = parent->child; c && c->subid <= subid; c = c->next)
        if (c->subid == subid) return c;
    return NULL;
}

/* Links a new node in ascending arc order, which moh_child and the GetNext search rely on. The
   caller first checks with moh_child that the arc is absent, because an equal arc would not be
   detected here. */
static snmp_moh_node *moh_add_child(snmp_moh_node *parent, uint32_t subid) {
    snmp_moh_node *n = moh_new_node(subid);
    if (!n) return NULL;
    snmp_moh_node *prev = NULL, *c = parent->child;
    while (c && c->subid < subid) {
        prev = c;
        c = c->next;
    }
    n->prev = prev;
    n->next = c;
    if (c) c->prev = n;
    if (prev)
        prev->next = n;
    else
        parent->child = n;
    return n;
}

/* Accepts 1 to 128 arcs with a first arc of 0 to 2. Under 0 and 1 the second arc must be below 40,
   since BER packs the first two arcs into one number as 40 * first + second. */
static int moh_valid_prefix(const snmp_container *oid) {
    if (oid->value_rep != SNMP_VALUE_REP_OID || oid->size_in_use == 0 || oid->size_in_use > MOH_MAX_ARCS) return 0;
    const uint32_t *a = SNMP_SUBIDS(oid);
    if (a[0] > 2) return 0;
    if (oid->size_in_use > 1 && a[0] < 2 && a[1] >= 40) return 0;
    return 1;
}

/* Walks down from the root and creates the nodes that do not exist yet. Nodes created before a
   failure stay in the tree; without a function they serve nothing. Registering the same OID again
   replaces owner, function and limit, because only the nodes above the last arc are checked for a
   function. */
int snmp_register_subtree_with_moh(uint32_t owner_id, const snmp_container *oid, snmp_moh_function function,
                                   uint32_t batch_limit, uint16_t flags) {
    TRC1_FUNCTION();
    if (!oid) return SNMP_RC_NOK;
    if (!moh_valid_prefix(oid)) return SNMP_RC_INVALID_OID;
    if (moh_make_root()) return SNMP_RC_OUT_OF_MEMORY;
    snmp_moh_node *n = objTreeRoot;
    for (uint32_t i = 0; i < oid->size_in_use; i++) {
        /* A function already serves everything below its node, so nothing can be registered under
           it: with 1.3.6.1.2 taken, 1.3.6.1.2.1 is refused when the loop reaches its sixth arc. */
        if (n != objTreeRoot && n->function) return SNMP_RC_DUPLICATE;
        snmp_moh_node *c = moh_child(n, SNMP_SUBIDS(oid)[i]);
        if (!c) c = moh_add_child(n, SNMP_SUBIDS(oid)[i]);
        if (!c) return SNMP_RC_OUT_OF_MEMORY;
        n = c;
    }
    /* A null function creates the path and sets the flags but leaves the owner, function and limit
       of an existing node as they were. */
    if (function) {
        n->owner_id = owner_id;
        n->function = function;
        n->batch_limit = batch_limit;
    }
    n->flags = flags;
    TRC1(TRC1_DETAIL, "subtree registered, owner %u, %u arcs", owner_id, oid->size_in_use);
    return 0;
}

/* The first node with a function on the path decides, so an OID below a registration also reaches
   it. Only the owner that registered it can remove it. The node stays linked without its function,
   so the tree never shrinks and node pointers remain valid. */
int snmp_unregister_subtree_with_moh(uint32_t owner_id, const snmp_container *oid) {
    if (!oid || oid->value_rep != SNMP_VALUE_REP_OID || !objTreeRoot) return SNMP_RC_NOK;
    snmp_moh_node *n = objTreeRoot;
    for (uint32_t i = 0; i < oid->size_in_use; i++) {
        n = moh_child(n, SNMP_SUBIDS(oid)[i]);
        if (!n) return SNMP_RC_NOK;
        if (n->function) {
            if (n->owner_id != owner_id) return SNMP_RC_NOK;
            n->function = NULL;
            return 0;
        }
    }
    return SNMP_RC_NOK;
}

/* The registered node on the name's path, with the position of its last arc; *known tells
 * whether the first arc matches a node at all. */
static snmp_moh_node *moh_find(const snmp_container *name, uint32_t *depth, int *known) {
    if (known) *known = 0;
    if (!objTreeRoot || !name || name->value_rep != SNMP_VALUE_REP_OID) return NULL;
    snmp_moh_node *n = objTreeRoot;
    for (uint32_t i = 0; i < name->size_in_use; i++) {
        n = moh_child(n, SNMP_SUBIDS(name)[i]);
        if (!n) return NULL;
        if (known) *known = 1;
        /* The node nearest the root wins. The depth counts from zero, so a registration at
           1.3.6.1.2.1 gives 5; it is left unwritten when nothing is found. */
        if (n->function) {
            *depth = i;
            return n;
        }
    }
    return NULL;
}

/* First registered node of n's subtree in order (n first); its path from level on into path. */
static snmp_moh_node *moh_first_registered(snmp_moh_node *n, uint32_t *path, uint32_t level, uint32_t *depth) {
    if (level >= MOH_MAX_ARCS) return NULL;
    path[level] = n->subid;
    if (n->function) {
        *depth = level;
        return n;
    }
    /* Children are visited in ascending order, depth first, which is the lexicographic order of
       OIDs, so the first hit is the smallest registered path. */
    for (snmp_moh_node *c = n->child; c; c = c->next) {
        snmp_moh_node *r = moh_first_registered(c, path, level + 1, depth);
        if (r) return r;
    }
    return NULL;
}

/* The closest registered node at or after the arcs; *moved when the name must become the
 * node's path (it lies before the node or is a prefix of its path). */
static snmp_moh_node *moh_next_at(snmp_moh_node *first, const uint32_t *arcs, uint32_t count, uint32_t level,
                                  uint32_t *path, uint32_t *depth, int *moved) {
    if (level >= MOH_MAX_ARCS) return NULL;
    for (snmp_moh_node *c = first; c; c = c->next) {
        /* Smaller siblings lie before the name. Once level reaches count the name has run out, and
           each child at that level sorts after it. */
        if (level < count && c->subid < arcs[level]) continue;
        if (level < count && c->subid == arcs[level]) {
            path[level] = c->subid;
            /* The name is at or below this registration, so moved stays 0 and the name keeps its
               instance arcs for the function to continue from. */
            if (c->function) {
                *depth = level;
                return c;
            }
            /* The path matches so far but has no function yet, so the search goes one arc deeper.
               If nothing registered follows there, the loop goes on to the larger siblings. */
            snmp_moh_node *r = moh_next_at(c->child, arcs, count, level + 1, path, depth, moved);
            if (r) return r;
            continue;
        }
        /* This node sorts after the name, so the first registration under it is the answer. With
           1.3.6.1.2.1 registered, the name 1.3.6.1.2 runs out at level 5, and arc 1 there gives
           depth 5 and moved 1. */
        snmp_moh_node *r = moh_first_registered(c, path, level, depth);
        if (r) {
            *moved = 1;
            return r;
        }
    }
    return NULL;
}

/* Works from a local copy, so arcs may point into the container being rewritten. The fill returns
   the container to use from then on, so it has to be stored back in the binding. */
static int moh_set_name(snmp_varBind *vb, const uint32_t *arcs, uint32_t count) {
    uint32_t copy[MOH_MAX_ARCS + 1];
    if (count == 0 || count > MOH_MAX_ARCS + 1) return -1;
    memcpy(copy, arcs, count * sizeof *copy);
    snmp_container *c = vb->name ? snmp_fill_container_with_oid_by_int(vb->name, copy, count)
                                 : snmp_create_oid_container_by_int(copy, count);
    if (!c) return -1;
    vb->name = c;
    return 0;
}

/* The registered node for GetNext from the binding's name; rewrites the name when it moves. */
static snmp_moh_node *moh_walk_next(snmp_varBind *vb, uint32_t *depth, int *moved) {
    uint32_t path[MOH_MAX_ARCS];
    *moved = 0;
    if (!objTreeRoot || !vb->name || vb->name->value_rep != SNMP_VALUE_REP_OID) return NULL;
    snmp_moh_node *n = moh_next_at(objTreeRoot->child, SNMP_SUBIDS(vb->name), vb->name->size_in_use, 0, path, depth, moved);
    /* A moved name becomes exactly the registration's OID, depth + 1 arcs long. A failure to store
       it returns null, which the callers treat like the end of the tree. */
    if (n && *moved && moh_set_name(vb, path, *depth + 1)) return NULL;
    return n;
}

/* Turns the value into an empty one of the given type, as the exception values need. If the
   replacement fails, the old value stays. */
static void moh_set_value(snmp_varBind *vb, uint8_t type) {
    if (vb->value) {
        snmp_container *n = snmp_replace_container_value(vb->value, NULL, 0, type, 0);
        if (n) vb->value = n;
    } else {
        vb->value = snmp_create_value_container(NULL, 0, type, 0);
    }
}

/* Relies on noSuchObject, noSuchInstance and endOfMibView having consecutive type codes. */
static int moh_is_exception(const snmp_varBind *vb) {
    return vb->value && vb->value->smi_type >= SNMP_SMI_NOSUCHOBJECT && vb->value->smi_type <= SNMP_SMI_ENDOFMIBVIEW;
}

static int moh_is_eom(const snmp_varBind *vb) { return vb->value && vb->value->smi_type == SNMP_SMI_ENDOFMIBVIEW; }

/* An empty view holds nothing, so the access control look-up is skipped. Mode 0 is used for a
   complete name and mode 1 for a subtree. */
static int moh_in_view(const snmp_container *oid, int mode) {
    if (vName_len == 0) return 0;
    return snmp_vacm_oid_in_view(vName_len, vName, oid, mode) == 0;
}

/* Whether the node's subtree (the name cut to depth + 1 arcs) may hold anything in view. */
static int moh_subtree_in_view(const snmp_varBind *vb, uint32_t depth) {
    /* The name may be shorter than the registration path or carry instance arcs beyond it; only
       the part up to the registered node is tested. If the temporary OID cannot be created, the
       subtree counts as out of view. */
    uint32_t n = depth + 1 < vb->name->size_in_use ? depth + 1 : vb->name->size_in_use;
    snmp_container *c = snmp_create_oid_container_by_int(SNMP_SUBIDS(vb->name), n);
    if (!c) return 0;
    int r = moh_in_view(c, 1);
    snmp_free_container(c);
    return r;
}

/* A GetNext result counts as out of view for SNMPv1 when it is a Counter64. */
static int moh_result_in_view(const snmp_varBind *vb) {
    /* SNMPv1 has no Counter64 type, so a GetNext search goes on to the next object instead of
       returning one. */
    if (moh_v1 && vb->value && vb->value->smi_type == SNMP_SMI_COUNTER64) return 0;
    return moh_in_view(vb->name, 0);
}

/* Clears the error fields first, so what the caller reads afterwards comes from this call. The
   function counts bindings from 1 within its batch, and callers add the batch start: index 2 in a
   batch starting at 3 is request index 5. */
static int moh_call(snmp_moh_node *node, int32_t op, snmp_varBind *first, uint32_t count) {
    snmpBinder.owner_id = node->owner_id;
    snmpBinder.operation = op;
    snmpBinder.error_index = 0;
    snmpBinder.error_status = 0;
    snmpBinder.batch_count = count;
    snmpBinder.varBinds = first;
    return node->function(&snmpBinder);
}

/* The copies may come back in different containers, so each result is stored in the target. After
   a failure the target may hold the new depth and name with the old value. A source without a
   value leaves the target's earlier value in place. */
int copy_varBind(snmp_varBind *t, const snmp_varBind *s) {
    if (!t || !s || !s->name) return SNMP_RC_NOK;
    t->depth = s->depth;
    snmp_container *n = snmp_copy_container_value(t->name, s->name);
    if (!n) return SNMP_RC_NOK;
    t->name = n;
    if (s->value) {
        snmp_container *v = snmp_copy_container_value(t->value, s->value);
        if (!v) return SNMP_RC_NOK;
        t->value = v;
    }
    return 0;
}

/* Approximates the encoded size as 6 bytes, one per arc and the value. A name of 10 arcs with the
   integer 200 gives 6 + 10 + 2 = 18. A binding without a name counts 0. */
int estimate_size(const snmp_varBind *vb) {
    if (!vb || !vb->name) return 0;
    int size = 6 + (int)vb->name->size_in_use;
    const snmp_container *v = vb->value;
    if (!v) return size + 1;
    switch (v->value_rep) {
    case 1: case 2: case 3: case 4: case 6: case 7: case 8: {
        uint32_t w = v->data[0];
        /* The limits are the largest numbers that fit one, two and three bytes with the sign bit
           clear. 127 takes one byte, 200 two; a word with the top bit set takes four here and a
           fifth below. */
        size += w <= 127u ? 1 : w <= 32767u ? 2 : w <= 8388607u ? 3 : 4;
        if ((int32_t)w < 0) size++;
        break;
    }
    case 9: size += 9; break;
    case SNMP_VALUE_REP_NONE: size += 1; break;
    default: size += (int)v->size_in_use; break;
    }
    return size;
}

/* Get and the batches of the set passes: the run of bindings from i served by the same
 * function, up to the node's limit; *end is one past the batch. */
static snmp_moh_node *moh_batch(snmp_varBind *vbs, uint32_t i, uint32_t count, int check_view, uint32_t *end) {
    uint32_t depth;
    snmp_moh_node *node = moh_find(vbs[i].name, &depth, NULL);
    if (!node) return NULL;
    vbs[i].depth = depth;
    uint32_t j = i + 1;
    /* A limit of 0 means no limit. With a limit of 2 and i = 0, binding 1 joins since 1 < 2, and
       binding 2 starts the next batch. */
    while (j < count && (node->batch_limit == 0 || j - i < node->batch_limit)) {
        uint32_t d;
        snmp_moh_node *n = moh_find(vbs[j].name, &d, NULL);
        /* The binder carries a single owner_id, so bindings served by the same function for
           another owner need a call of their own. The nodes may differ; the first one's limit and
           flags stand for the batch. */
        if (!n || n->function != node->function || n->owner_id != node->owner_id) break;
        /* A binding out of view ends the batch and gets its noSuchObject when moh_get reaches it.
           The caller has already checked the first one. */
        if (check_view && !moh_in_view(vbs[j].name, 0)) break;
        vbs[j].depth = d;
        j++;
    }
    *end = j;
    return node;
}

/* A name that is out of view or unregistered does not stop the request: it gets noSuchObject, and
   only the return value shows it. error_status is set only when a function reports one. */
static int moh_get(snmp_request *r) {
    int result = 0;
    snmp_varBind *vbs = r->varBinds;
    uint32_t i = 0;
    while (i < r->varBind_count && r->error_status == 0) {
        if (!moh_in_view(vbs[i].name, 0)) {
            moh_set_value(&vbs[i], SNMP_SMI_NOSUCHOBJECT);
            result = SNMP_RC_NOT_IN_VIEW;
            i++;
            continue;
        }
        uint32_t end;
        snmp_moh_node *node = moh_batch(vbs, i, r->varBind_count, 1, &end);
        if (!node) {
            moh_set_value(&vbs[i], SNMP_SMI_NOSUCHOBJECT);
            if (!result) result = SNMP_RC_NOK;
            i++;
            continue;
        }
        int rc = moh_call(node, SNMP_OP_GET, &vbs[i], end - i);
        /* A nonzero return without an error_status is not an error here, and the loop goes on with
           the next batch. */
        if (rc != 0 && snmpBinder.error_status) {
            r->error_status = (int32_t)snmpBinder.error_status;
            r->error_index = (int32_t)i + (snmpBinder.error_index ? snmpBinder.error_index : 1);
            return SNMP_RC_NOK;
        }
        i = end;
    }
    /* Functions can answer with an exception and still return 0, as do_noSuchObject does for a
       Get, so the values are scanned before the request counts as fully answered. */
    for (uint32_t k = 0; k < r->varBind_count && !result; k++)
        if (moh_is_exception(&vbs[k])) result = SNMP_RC_NOK;
    return result;
}

/* Increments the arc at depth (carrying into shorter names) after cutting the name to
 * depth + 1 arcs; 0, or -1 when no name follows the subtree. */
static int moh_advance(snmp_varBind *vb, uint32_t depth) {
    uint32_t arcs[MOH_MAX_ARCS];
    uint32_t n = depth + 1 < vb->name->size_in_use ? depth + 1 : vb->name->size_in_use;
    memcpy(arcs, SNMP_SUBIDS(vb->name), n * sizeof *arcs);
    while (n > 0) {
        /* The next name after a subtree: 1.3.6.1.2.1.5.0 at depth 5 is cut to 1.3.6.1.2.1 and
           becomes 1.3.6.1.2.2. An arc of 4294967295 wraps to 0 and is dropped, so 1.3.4294967295
           becomes 1.4. */
        if (++arcs[n - 1] != 0) return moh_set_name(vb, arcs, n);
        n--;
    }
    return -1;
}

/* Restores the requested name and gives the binding endOfMibView. */
static void moh_end_of_view(snmp_varBind *vb, const snmp_container *requested) {
    if (requested) {
        snmp_container *c = snmp_copy_container_value(vb->name, requested);
        if (c) vb->name = c;
    }
    moh_set_value(vb, SNMP_SMI_ENDOFMIBVIEW);
}

/* Searches on from the binding's name over the registrations until an instance in view is
 * found.  0 found; 1 the tree is exhausted (endOfMibView, requested name back); -1 a
 * function failed (error recorded). */
static int moh_next_one(snmp_request *r, uint32_t k, const snmp_container *requested, int advance_first,
                        uint32_t depth) {
    snmp_varBind *vb = &r->varBinds[k];
    /* With advance_first the search starts after the subtree at depth; without it, from the name
       the binding holds now, which may still lie inside that subtree. */
    if (advance_first && moh_advance(vb, depth)) {
        moh_end_of_view(vb, requested);
        return 1;
    }
    /* Bounds the search when functions keep returning names that lead to no visible result. After
       1000000 rounds the request ends with genErr. */
    for (uint32_t guard = 0; guard < 1000000u; guard++) {
        int moved;
        snmp_moh_node *node = moh_walk_next(vb, &depth, &moved);
        if (!node) {
            moh_end_of_view(vb, requested);
            return 1;
        }
        vb->depth = depth;
        int past = 0;
        if (!moh_subtree_in_view(vb, depth)) {
            past = 1;
        } else if (node->flags & SNMP_MOH_GET_ONLY) {
            if (!moved) {
                past = 1;
            } else {
                int rc = moh_call(node, SNMP_OP_GET, vb, 1);
                if (rc != 0 && snmpBinder.error_status) {
                    r->error_status = (int32_t)snmpBinder.error_status;
                    r->error_index = (int32_t)k + 1;
                    return -1;
                }
                past = rc != 0 || moh_is_exception(vb);
            }
        } else {
            int rc = moh_call(node, SNMP_OP_GETNEXT, vb, 1);
            /* -2 is a function's way to say that nothing follows in its subtree, and the search
               moves on. Other nonzero codes end the request. */
            if (rc != 0 && rc != -2) {
                r->error_status = SNMP_ERR_GENERR;
                r->error_index = (int32_t)k + 1;
                return -1;
            }
            past = rc == -2 || moh_is_eom(vb);
        }
        if (past) {
            if (moh_advance(vb, depth)) {
                moh_end_of_view(vb, requested);
                return 1;
            }
            continue;
        }
        /* A result out of view is not skipped by subtree: the next round starts from the name just
           returned, since a later instance of the same registration may be visible. */
        if (moh_result_in_view(vb)) return 0;
    }
    r->error_status = SNMP_ERR_GENERR;
    r->error_index = (int32_t)k + 1;
    return -1;
}

/* The GetNext work areas, kept between requests and grown to the largest binding count seen:
 * per binding a copy of the requested name, the registration found, its depth and whether the
 * tree moved the name.  Used on the message handler's thread only. */
static uint32_t gn_room;
static snmp_container **gn_saved;
static snmp_moh_node **gn_nodes;
static uint32_t *gn_depths;
static uint8_t *gn_moved;

/* Each pointer is stored right after its realloc, and gn_room changes last. If a later step fails,
   the pointers stay valid and the next request grows the areas again from the old room. */
static int moh_grow_getnext_areas(uint32_t count) {
    if (count <= gn_room) return 0;
    snmp_container **saved = (snmp_container **)realloc(gn_saved, count * sizeof *saved);
    if (!saved) return -1;
    /* moh_getnext passes these slots as copy targets, so new ones must start as null. The other
       areas need no clearing here, as moh_getnext clears them on each run. */
    memset(saved + gn_room, 0, (count - gn_room) * sizeof *saved);
    gn_saved = saved;
    snmp_moh_node **nodes = (snmp_moh_node **)realloc(gn_nodes, count * sizeof *nodes);
    if (!nodes) return -1;
    gn_nodes = nodes;
    uint32_t *depths = (uint32_t *)realloc(gn_depths, count * sizeof *depths);
    if (!depths) return -1;
    gn_depths = depths;
    uint8_t *moved = (uint8_t *)realloc(gn_moved, count);
    if (!moved) return -1;
    gn_moved = moved;
    gn_room = count;
    return 0;
}

/* Works in two steps: first each name is placed on its registration, then the functions are called
   in batches. Knowing all nodes beforehand lets neighbouring bindings of one function share a
   call. */
static int moh_getnext(snmp_request *r) {
    uint32_t count = r->varBind_count;
    snmp_varBind *vbs = r->varBinds;
    if (count == 0) return 0;
    if (moh_grow_getnext_areas(count)) {
        r->error_status = SNMP_ERR_GENERR;
        r->error_index = 0;
        return SNMP_RC_NOK;
    }
    snmp_container **saved = gn_saved;
    snmp_moh_node **nodes = gn_nodes;
    uint32_t *depths = gn_depths;
    uint8_t *moved = gn_moved;
    memset(nodes, 0, count * sizeof *nodes);
    memset(depths, 0, count * sizeof *depths);
    memset(moved, 0, count);
    int result = 0;
    for (uint32_t i = 0; i < count; i++) {
        /* The requested name has to be copied before moh_walk_next, which may overwrite it;
           endOfMibView answers carry the original name. */
        snmp_container *copy = vbs[i].name ? snmp_copy_container_value(saved[i], vbs[i].name) : NULL;
        if (copy) saved[i] = copy;
        if (!copy) {
            r->error_status = SNMP_ERR_GENERR;
            r->error_index = (int32_t)i + 1;
            result = SNMP_RC_NOK;
            goto done;
        }
        int m = 0;
        nodes[i] = moh_walk_next(&vbs[i], &depths[i], &m);
        moved[i] = (uint8_t)m;
        if (nodes[i]) vbs[i].depth = depths[i];
    }
    uint32_t i = 0;
    while (i < count && r->error_status == 0) {
        snmp_varBind *vb = &vbs[i];
        if (vName_len == 0 || !nodes[i]) {
            moh_end_of_view(vb, saved[i]);
            result = SNMP_RC_NOK;
            i++;
            continue;
        }
        snmp_moh_node *node = nodes[i];
        if (!moh_subtree_in_view(vb, depths[i]) || (node->flags & SNMP_MOH_GET_ONLY)) {
            /* One binding through the search, from the node itself for a Get-only node the
             * tree moved to, past the subtree otherwise. */
            int from_node = (node->flags & SNMP_MOH_GET_ONLY) && moved[i] && moh_subtree_in_view(vb, depths[i]);
            int rc = 0;
            if (from_node) {
                rc = moh_call(node, SNMP_OP_GET, vb, 1);
                if (rc != 0 && snmpBinder.error_status) {
                    r->error_status = (int32_t)snmpBinder.error_status;
                    r->error_index = (int32_t)i + 1;
                    result = SNMP_RC_NOK;
                    break;
                }
                /* A usable answer from the Get-only node finishes the binding. Otherwise control
                   falls to the search below, which starts past this subtree. */
                if (rc == 0 && !moh_is_exception(vb) && moh_result_in_view(vb)) {
                    i++;
                    continue;
                }
            }
            int s = moh_next_one(r, i, saved[i], 1, depths[i]);
            if (s) result = SNMP_RC_NOK;
            if (s < 0) break;
            i++;
            continue;
        }
        uint32_t end = i + 1;
        /* Batches need the same function and owner, as in moh_batch, and no Get-only node, because
           the whole batch is called with GetNext. The view is applied to the results after the
           call. */
        while (end < count && nodes[end] && nodes[end]->function == node->function &&
               nodes[end]->owner_id == node->owner_id && !(nodes[end]->flags & SNMP_MOH_GET_ONLY) &&
               (node->batch_limit == 0 || end - i < node->batch_limit))
            end++;
        int rc = moh_call(node, SNMP_OP_GETNEXT, &vbs[i], end - i);
        if (rc != 0 && rc != -2) {
            r->error_status = SNMP_ERR_GENERR;
            r->error_index = (int32_t)i + (snmpBinder.error_index ? snmpBinder.error_index : 1);
            result = SNMP_RC_NOK;
            break;
        }
        uint32_t past_from = end;
        /* Taken before the loop, because the calls inside moh_next_one overwrite the binder. With
           i = 4, an error_index of 2 gives 5, and 0 gives the batch start 4. */
        if (rc == -2) past_from = i + (snmpBinder.error_index > 0 ? (uint32_t)snmpBinder.error_index - 1 : 0);
        for (uint32_t k = i; k < end && r->error_status == 0; k++) {
            int s = 0;
            if (moh_is_eom(&vbs[k])) {
                if (k >= past_from || rc != -2) s = moh_next_one(r, k, saved[k], 1, depths[k]);
            } else if (!moh_result_in_view(&vbs[k])) {
                /* The function did find a successor, only not a visible one, so the search
                   continues from that name without leaving the subtree. */
                s = moh_next_one(r, k, saved[k], 0, depths[k]);
            }
            if (s) result = SNMP_RC_NOK;
        }
        i = end;
    }
/* The work areas are kept for the next request, so there is nothing to free on either way here. */
done:
    return result;
}

/* One pass of a set over bindings [0, count): batches as for Get.  0, or -1 with the error
 * recorded in *status and *index and the batch start in *stop. */
static int moh_set_pass(snmp_request *r, uint32_t count, int32_t op, uint32_t *stop, int32_t *status, int32_t *index) {
    snmp_varBind *vbs = r->varBinds;
    uint32_t i = 0;
    while (i < count) {
        uint32_t end, depth;
        int known;
        /* Batches are formed without a view check, because moh_set tests each name against the
           write view before the first pass. */
        snmp_moh_node *node = moh_batch(vbs, i, count, 0, &end);
        if (!node) {
            moh_find(vbs[i].name, &depth, &known);
            if (op == SNMP_OP_UNDO) {
                if (!known) return 0;
                i++;
                continue;
            }
            if (op == SNMP_OP_FINAL) {
                i++;
                continue;
            }
            *status = op == SNMP_OP_SET_SECOND ? (known ? SNMP_ERR_NOACCESS : SNMP_ERR_NOCREATION)
                      : op == SNMP_OP_COMMIT   ? SNMP_ERR_COMMITFAILED
                                               : SNMP_ERR_NOTWRITABLE;
            *index = (int32_t)i + 1;
            *stop = i;
            return SNMP_RC_NOK;
        }
        /* The second test and the final pass are opt-in. The first node's flags decide for the
           whole batch. */
        if ((op == SNMP_OP_SET_SECOND && !(node->flags & SNMP_MOH_SECOND_SET)) ||
            (op == SNMP_OP_FINAL && !(node->flags & SNMP_MOH_FINAL))) {
            i = end;
            continue;
        }
        int rc = moh_call(node, op, &vbs[i], end - i);
        /* A failure of the final pass is ignored. A failed commit is reported as commitFailed
           whatever the function set, while the test and undo passes keep the function's own status
           when it gave one. */
        if (rc != 0 && op != SNMP_OP_FINAL) {
            uint32_t st = snmpBinder.error_status;
            if (op == SNMP_OP_COMMIT) st = SNMP_ERR_COMMITFAILED;
            else if (op == SNMP_OP_UNDO) st = st ? st : SNMP_ERR_UNDOFAILED;
            else st = st ? st : SNMP_ERR_GENERR;
            *status = (int32_t)st;
            *index = (int32_t)i + (snmpBinder.error_index ? snmpBinder.error_index : 1);
            *stop = i;
            return SNMP_RC_NOK;
        }
        i = end;
    }
    return 0;
}

/* Runs test, second test and commit over all bindings, then undo after a failure, and the final
   pass in either case. Functions can therefore hold resources from the test until the final call.
   The request's error fields are written only at the end. */
static int moh_set(snmp_request *r) {
    uint32_t count = r->varBind_count, stop = count;
    int32_t status = 0, index = 0;
    int result = 0;
    for (uint32_t i = 0; i < count; i++) {
        int known = 0;
        uint32_t depth;
        if (!moh_in_view(r->varBinds[i].name, 0)) {
            status = SNMP_ERR_NOACCESS;
            result = SNMP_RC_NOT_IN_VIEW;
        } else if (moh_find(r->varBinds[i].name, &depth, &known), !known) {
            status = SNMP_ERR_NOTWRITABLE;
            result = SNMP_RC_NOK;
        }
        if (status) {
            index = (int32_t)i + 1;
            stop = i;
            break;
        }
    }
    int failed = status != 0;
    /* On failure stop is the start of the failing batch, so undo and final reach only the batches
       before it. With batches 0-1, 2-3 and 4, a failure in the second leaves bindings 0 and 1 to
       undo. */
    if (!failed && moh_set_pass(r, count, SNMP_OP_SET_TEST, &stop, &status, &index)) failed = 1;
    if (!failed) {
        uint32_t ignore;
        /* By now each binding has passed the test, so a failure in either pass undoes all of them,
           and the position of the failing batch is dropped. */
        if (moh_set_pass(r, count, SNMP_OP_SET_SECOND, &ignore, &status, &index) ||
            moh_set_pass(r, count, SNMP_OP_COMMIT, &ignore, &status, &index)) {
            failed = 1;
            stop = count;
        }
    }
    uint32_t final_count = count;
    if (failed) {
        if (!result) result = SNMP_RC_NOK;
        uint32_t ignore;
        int32_t ustatus = 0, uindex = 0;
        /* Also runs when the opening check failed, over the bindings before the refused one.
           Functions must therefore accept an undo that no test preceded. An undo error replaces
           the original status and index. */
        if (moh_set_pass(r, stop, SNMP_OP_UNDO, &ignore, &ustatus, &uindex)) {
            status = ustatus;
            index = uindex;
        }
        final_count = stop;
    }
    uint32_t ignore;
    int32_t fstatus, findex;
    /* The final pass returns 0 and records no error, so the last two variables are never read. */
    moh_set_pass(r, final_count, SNMP_OP_FINAL, &ignore, &fstatus, &findex);
    r->error_status = status;
    r->error_index = index;
    return result;
}

/* One GetNext over all bindings yields the non-repeaters and the first repetition. Further
   repetitions run in the work request and are appended to the answer while count and size allow. */
static int moh_bulk(snmp_request *r, uint32_t room) {
    uint32_t R = r->varBind_count;
    uint32_t N = r->non_repeaters > 0 ? (uint32_t)r->non_repeaters : 0;
    uint32_t M = r->max_repetitions > 0 ? (uint32_t)r->max_repetitions : 0;
    if (N == 0 && M == 0) {
        r->varBind_count = 0;
        return 0;
    }
    if (N > R) N = R;
    int rc = moh_getnext(r);
    if (rc != 0) {
        int all_eom = 1;
        /* Only the repeaters are looked at. If all of them have ended, no further repetition can
           add anything and the answer stands as it is. */
        for (uint32_t k = N; k < R; k++) all_eom &= moh_is_eom(&r->varBinds[k]);
        if ((rc == -2 || (rc == SNMP_RC_NOK && r->error_status == 0)) && all_eom) return rc;
        /* moh_getnext also returns nonzero when some binding merely reached endOfMibView. That is
           no error for GetBulk, so only a recorded status or another code stops here. */
        if (r->error_status != 0 || (rc != SNMP_RC_NOK && rc != -2)) {
            r->error_status = SNMP_ERR_GENERR;
            return rc;
        }
    }
    int32_t total = 0;
    for (uint32_t k = 0; k < R; k++) {
        total += estimate_size(&r->varBinds[k]);
        if (total > snmp_mh_max_resp_size) {
            /* Cuts the answer when binding k exceeds the ceiling: k = 5 leaves 4 bindings, k = 0
               leaves none. */
            r->varBind_count = k + 1 >= 2 ? k + 1 - 2 : 0;
            return 0;
        }
    }
    if (R <= N || M < 2) return 0;
    if (!bulk_work) bulk_work = snmp_create_snmp_request(1, MOH_BULK_ROOM);
    if (!bulk_work) {
        r->error_status = SNMP_ERR_GENERR;
        r->error_index = 1;
        return 0;
    }
    snmp_request *w = bulk_work;
    uint32_t reps = R - N;
    w->version = r->version;
    w->securityModel = r->securityModel;
    w->securityLevel = r->securityLevel;
    w->pdu_type = SNMP_PDU_GETNEXT;
    /* The work request starts from the first repetition's results. moh_getnext rewrites its names
       in place, so each round continues where the one before ended. */
    for (uint32_t k = 0; k < reps; k++)
        if (copy_varBind(&w->varBinds[k], &r->varBinds[N + k])) return 0;
    uint32_t limit = room < MOH_MAX_ANSWER ? room : MOH_MAX_ANSWER;
    /* Repetition 1 is already in the answer. A round starts only if it fits whole: with 5
       bindings, 3 repeaters and a limit of 10, round 2 makes 8, and round 3 would need 11. */
    for (uint32_t rep = 2; rep <= M && r->varBind_count + reps <= limit; rep++) {
        w->varBind_count = reps;
        w->error_status = w->error_index = 0;
        int wrc = moh_getnext(w);
        if (w->error_status != 0 || (wrc != 0 && wrc != SNMP_RC_NOK && wrc != -2)) return wrc;
        int all_eom = 1;
        for (uint32_t k = 0; k < reps; k++) all_eom &= moh_is_eom(&w->varBinds[k]);
        /* A round in which each repeater has ended is not copied; a round with at least one live
           repeater is copied with its endOfMibView values. */
        if (all_eom) break;
        for (uint32_t k = 0; k < reps; k++) {
            int s = estimate_size(&w->varBinds[k]);
            /* The size ceiling can end the answer in the middle of a repetition; the bindings
               copied before it stay. */
            if (total + s > snmp_mh_max_resp_size) return 0;
            if (copy_varBind(&r->varBinds[r->varBind_count], &w->varBinds[k])) return 0;
            total += s;
            r->varBind_count++;
        }
    }
    r->error_status = w->error_status;
    r->error_index = w->error_index;
    return 0;
}

static void moh_set_view(const snmp_adminString *view) {
    /* A missing view or one too long for the buffer gives length 0, which denies access to each
       name. */
    vName_len = view && view->length <= sizeof vName ? view->length : 0;
    if (vName_len) memcpy(vName, view->bytes, vName_len);
}

/* Sets up the process-wide request state, which the handlers below read without parameters:
   version flag, group, access entry and view. It has to be complete before the dispatch by PDU
   type. */
int handle_snmp_request(snmp_request *r, uint32_t *size) {
    if (!r) return SNMP_RC_NOK;
    if (moh_make_root()) {
        r->error_status = SNMP_ERR_GENERR;
        return SNMP_RC_NOK;
    }
    r->error_status = 0;
    r->error_index = 0;
    /* Cleared before the first early return, so a request without an access entry cannot run with
       the view of the one before. */
    vName_len = 0;
    current_vacm_group_p = NULL;
    current_vacm_access_p = NULL;
    if (r->version < 0 || (r->version != 0 && r->version != 1 && r->version != 3)) {
        r->error_status = SNMP_ERR_GENERR;
        return SNMP_RC_NOK;
    }
    moh_v1 = r->version == 0;
    const snmp_adminString *context = &r->contextName;
    /* For SNMPv3 the context entry, when one is set, supplies the name for the access look-up in
       place of the request's own. */
    if (r->version == 3 && current_vacm_context_p) context = &current_vacm_context_p->contextName;
    current_vacm_group_p = snmp_vacm_find_groupEntry(r->securityModel, r->securityName.length, r->securityName.bytes);
    if (current_vacm_group_p)
        current_vacm_access_p =
            snmp_vacm_find_accessEntry(current_vacm_group_p->groupName.length, current_vacm_group_p->groupName.bytes,
                                       context->length, context->bytes, r->securityModel, r->securityLevel);
    /* Versions 0 and 1 are refused outright without an access entry. Version 3 goes on with an
       empty view: Get then yields noSuchObject, GetNext endOfMibView and a set noAccess. */
    if (!current_vacm_access_p && r->version != 3) {
        r->error_status = SNMP_ERR_NOSUCHNAME;
        r->error_index = r->varBind_count ? 1 : 0;
        return SNMP_RC_NOT_IN_VIEW;
    }
    /* A set uses the write view and other requests the read view. The test relies on
       SNMP_OP_SET_TEST having the same code as the set PDU. */
    if (current_vacm_access_p)
        moh_set_view(r->pdu_type == SNMP_OP_SET_TEST ? &current_vacm_access_p->writeViewName
                                                     : &current_vacm_access_p->readViewName);
    switch (r->pdu_type) {
    case 0xA0: return moh_get(r);
    case 0xA1: return moh_getnext(r);
    case 0xA3: return moh_set(r);
    /* A nonzero *size from the caller limits the number of bindings in the answer; otherwise the
       capacity of the request does. */
    case 0xA5: return moh_bulk(r, size && *size ? *size : r->varBind_max);
    default: r->error_status = SNMP_ERR_GENERR; return SNMP_RC_NOK;
    }
}

/* Records the status and returns the failure code in one step, so a registered function can end
   with a single return statement. A null binder still returns the failure. */
static int moh_status(snmp_binder *b, uint32_t status) {
    if (b) b->error_status = status;
    return SNMP_RC_NOK;
}

int doGenErr(snmp_binder *b) { return moh_status(b, SNMP_ERR_GENERR); }
int doNoAccess(snmp_binder *b) { return moh_status(b, SNMP_ERR_NOACCESS); }
int doWrongType(snmp_binder *b) { return moh_status(b, SNMP_ERR_WRONGTYPE); }
int doWrongLength(snmp_binder *b) { return moh_status(b, SNMP_ERR_WRONGLENGTH); }
int doWrongEncoding(snmp_binder *b) { return moh_status(b, SNMP_ERR_WRONGENCODING); }
int doWrongValue(snmp_binder *b) { return moh_status(b, SNMP_ERR_WRONGVALUE); }
int doNoCreation(snmp_binder *b) { return moh_status(b, SNMP_ERR_NOCREATION); }
int doInconsistentValue(snmp_binder *b) { return moh_status(b, SNMP_ERR_INCONSISTENTVALUE); }
int doResourceUnavailable(snmp_binder *b) { return moh_status(b, SNMP_ERR_RESOURCEUNAVAILABLE); }
int doCommitFailed(snmp_binder *b) { return moh_status(b, SNMP_ERR_COMMITFAILED); }
int doUndoFailed(snmp_binder *b) { return moh_status(b, SNMP_ERR_UNDOFAILED); }
int doAuthorizationError(snmp_binder *b) { return moh_status(b, SNMP_ERR_AUTHORIZATIONERROR); }
int doNotWritable(snmp_binder *b) { return moh_status(b, SNMP_ERR_NOTWRITABLE); }
int doInconsistentName(snmp_binder *b) { return moh_status(b, SNMP_ERR_INCONSISTENTNAME); }

/* In a Get the exception belongs to one binding, so the function returns 0 and the rest of the
   batch stands. For other operations the given status fails the call. */
static int moh_exception(snmp_binder *b, snmp_varBind *vb, uint32_t status, uint8_t type) {
    if (b && b->operation == SNMP_OP_GET && vb) {
        moh_set_value(vb, type);
        return 0;
    }
    return moh_status(b, status);
}

int do_noSuchObject(snmp_binder *b, snmp_varBind *vb, uint32_t status) {
    return moh_exception(b, vb, status, SNMP_SMI_NOSUCHOBJECT);
}

int do_noSuchInstance(snmp_binder *b, snmp_varBind *vb, uint32_t status) {
    return moh_exception(b, vb, status, SNMP_SMI_NOSUCHINSTANCE);
}

/* Returns the binding's value container, which stays in the binding; null without a binding or
   when no value could be created. */
snmp_container *do_endOfMibView(snmp_varBind *vb) {
    if (!vb) return NULL;
    moh_set_value(vb, SNMP_SMI_ENDOFMIBVIEW);
    return vb->value;
}

/* Gives the binding the name in the dotted text, reusing its container when it has one. The
   returned container is stored back; a failure is reported as genErr. */
int do_fill_first(snmp_binder *b, snmp_varBind *vb, const char *oid) {
    snmp_container *c = NULL;
    if (vb && oid) c = vb->name ? snmp_fill_container_with_oid(vb->name, oid) : snmp_create_oid_container(oid);
    if (!c) return doGenErr(b);
    vb->name = c;
    return 0;
}

/* Nonzero when a pending state should be dropped for the current operation. Get, GetNext and the
   final pass drop any nonzero state, the set test only 2 to 4: during a test, 3 gives 1 and 1
   gives 0. */
int do_reset_pending(int pending, const snmp_binder *b) {
    if (!b || pending == 0) return 0;
    int op = b->operation;
    if (op == SNMP_OP_GET || op == SNMP_OP_GETNEXT || op == SNMP_OP_FINAL) return 1;
    return op == SNMP_OP_SET_TEST && pending >= 2 && pending <= 4;
}

/* Maps a return code to an SNMP error status by pass. The two test passes keep 0 to 18, the range
   SNMP defines: 17 stays 17, while 25 or -1 becomes genErr. Commit and undo have one fixed error
   each, and the final pass hands the code through. */
uint32_t do_check_remote_set_rc(int32_t operation, int rc) {
    if (rc == 0) return 0;
    switch (operation) {
    case SNMP_OP_SET_TEST:
    case SNMP_OP_SET_SECOND: return rc >= 0 && rc <= 18 ? (uint32_t)rc : SNMP_ERR_GENERR;
    case SNMP_OP_COMMIT:
    case SNMP_OP_COMMIT_SECOND: return SNMP_ERR_COMMITFAILED;
    case SNMP_OP_UNDO: return SNMP_ERR_UNDOFAILED;
    case SNMP_OP_FINAL: return (uint32_t)rc;
    default: return SNMP_ERR_GENERR;
    }
}

/* Requests outside 1 to 5 are wrong values. A current 4 or 5 accepts no change, not even to
   itself, and 0 to 3 cannot become 4 or 5: 2 to 3 passes, 2 to 4 is inconsistent. A negative
   current value accepts 4 and 5. */
int snmp_check_set_storageType(int32_t current, int32_t requested, snmp_binder *b) {
    if (requested < 1 || requested > 5) return doWrongValue(b);
    if (current == 4 || current == 5 || ((requested == 4 || requested == 5) && current >= 0 && current <= 3))
        return doInconsistentValue(b);
    return 0;
}

/* Storage is checked first: 5 refuses each request and 4 refuses 6. Then a current 0 refuses 1 and
   2, and a current 1 to 3 refuses 4 and 5. So 0 to 4 passes and 1 to 4 is inconsistent. The range
   of requested is not checked here. */
int snmp_check_set_rowStatus(int32_t current, int32_t requested, int32_t storage, snmp_binder *b) {
    if ((storage == 4 && requested == 6) || storage == 5) return doNotWritable(b);
    if (current == 0 && (requested == 1 || requested == 2)) return doInconsistentValue(b);
    if (current >= 1 && current <= 3 && (requested == 4 || requested == 5)) return doInconsistentValue(b);
    return 0;
}
