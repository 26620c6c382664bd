/* The MIB name tree.  The static rows are linked into nodes once; entries added later are
 * allocated and live for the process.  Readers take no lock (the tree only grows); adders
 * are serialised among themselves. */
#include "snmp_mibtree.h"

#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>

/* Translates between OIDs, names and type information with a tree that has one node per arc below
   an unnamed-by-arc root, node 0. snmp_init_mibtree must run first; until it publishes mib_tree,
   lookups find nothing and additions are refused. Lookups by OID descend arc by arc, lookups by
   name walk the tree depth first, and a node's OID is rebuilt by climbing its parent pointers. An
   addition completes its new nodes privately and makes them reachable with one release store,
   which pairs with the acquire loads of the readers. */
snmp_mib_node mib_tree_nodes[SNMP_MIB_ROW_COUNT];
snmp_mib_node *mib_tree;

/* Makes a repeated initialisation harmless: linking the rows twice would insert nodes that are
   already in the sibling lists. */
static pthread_once_t mt_link_once = PTHREAD_ONCE_INIT;
/* Held over the whole search and change of an addition, so two adders cannot both find the same
   node missing. */
static pthread_mutex_t mt_add_lock = PTHREAD_MUTEX_INITIALIZER;
/* Names an added entry replaced: a reader may still hold one, so they are kept. */
typedef struct mt_retired {
    /* The list is only pushed to, under mt_add_lock. */
    struct mt_retired *next;
    const char *name;
} mt_retired;
static mt_retired *mt_retired_names;

/* Null until snmp_init_mibtree has run; a non-null result guarantees that the linked rows are
   visible too. */
static snmp_mib_node *mt_root(void) { return __atomic_load_n(&mib_tree, __ATOMIC_ACQUIRE); }

static snmp_mib_node *mt_first_child(const snmp_mib_node *n) { return __atomic_load_n(&n->child, __ATOMIC_ACQUIRE); }

static snmp_mib_node *mt_next_sibling(const snmp_mib_node *n) { return __atomic_load_n(&n->next, __ATOMIC_ACQUIRE); }

/* Scans the sibling list for the arc; null means the parent has no such child. */
static snmp_mib_node *mt_child_with(const snmp_mib_node *parent, uint32_t subid) {
    for (snmp_mib_node *c = mt_first_child(parent); c; c = mt_next_sibling(c))
        if (c->subid == subid) return c;
    return NULL;
}

/* Links new under parent in ascending sibling order; publishes it last. */
static void mt_link_child(snmp_mib_node *parent, snmp_mib_node *n) {
    n->parent = parent;
    /* Plain reads are enough here, because only the linking code changes these pointers and its
       callers never run it concurrently. */
    snmp_mib_node *prev = NULL, *c = parent->child;
    while (c && c->subid < n->subid) {
        prev = c;
        c = c->next;
    }
    n->prev = prev;
    /* n must point onward before anyone can reach it. To put 3 between 1 and 4, n->next becomes 4
       first and only then does 1 point to 3, so a reader sees the list with or without 3 but never
       cut off. */
    n->next = c;
    if (c) c->prev = n;
    if (prev)
        __atomic_store_n(&prev->next, n, __ATOMIC_RELEASE);
    else
        __atomic_store_n(&parent->child, n, __ATOMIC_RELEASE);
}

static void mt_link_rows(void) {
    /* Node 0 is the root: it has no parent and no arc, and its row supplies only a name. */
    mib_tree_nodes[0].name = snmp_mib_rows[0].name;
    for (unsigned i = 1; i < SNMP_MIB_ROW_COUNT; i++) {
        const snmp_mib_row *r = &snmp_mib_rows[i];
        snmp_mib_node *n = &mib_tree_nodes[i];
        n->smi_type = r->smi_type;
        n->tc_type = r->tc_type;
        n->access = r->access;
        n->name = r->name;
        /* The rows are in OID order, so every parent is already linked. */
        snmp_mib_node *parent = &mib_tree_nodes[0];
        const char *p = r->oid;
        for (;;) {
            char *end;
            /* Every number but the last selects the parent to descend into, and the last becomes
               the node's own arc: "1.3.6" descends through 1 and 3 and links 6. A row whose parent
               row is absent or comes later would leave parent null here. */
            unsigned long subid = strtoul(p, &end, 10);
            if (*end == '\0') {
                n->subid = (uint32_t)subid;
                break;
            }
            parent = mt_child_with(parent, (uint32_t)subid);
            p = end + 1;
        }
        mt_link_child(parent, n);
    }
}

int snmp_init_mibtree(void) {
    pthread_once(&mt_link_once, mt_link_rows);
    /* Stored only after the linking is complete, so a reader that sees the root sees the full
       static tree. */
    __atomic_store_n(&mib_tree, &mib_tree_nodes[0], __ATOMIC_RELEASE);
    return 0;
}

static int mt_is_oid(const snmp_container *c) { return c && c->value_rep == SNMP_VALUE_REP_OID; }

/* The first childless node the arcs reach, or null. */
static const snmp_mib_node *mt_find_object(const uint32_t *arcs, uint32_t count) {
    const snmp_mib_node *level = mt_root();
    if (!level) return NULL;
    for (uint32_t i = 0; i < count; i++) {
        const snmp_mib_node *n = mt_child_with(level, arcs[i]);
        if (!n) return NULL;
        if (!mt_first_child(n)) return n;
        level = n;
    }
    return NULL;
}

/* The deepest node matching a prefix of the arcs (the root when none); *matched arcs. */
static snmp_mib_node *mt_find_prefix(const uint32_t *arcs, uint32_t count, uint32_t *matched) {
    /* Before initialisation the result is null with zero arcs matched. */
    snmp_mib_node *level = mt_root();
    uint32_t i = 0;
    if (level) {
        for (; i < count; i++) {
            snmp_mib_node *n = mt_child_with(level, arcs[i]);
            if (!n) break;
            level = n;
        }
    }
    *matched = i;
    return level;
}

/* Gives 0 for type 0 and for types not listed. */
static uint8_t mt_rep_for(uint8_t smi) {
    switch (smi) {
    case SNMP_SMI_INTEGER: return SNMP_VALUE_REP_SIGNED;
    case SNMP_SMI_OCTET_STRING:
    case SNMP_SMI_OPAQUE: return SNMP_VALUE_REP_OCTETS;
    case SNMP_SMI_NULL:
    case SNMP_SMI_NOSUCHOBJECT:
    case SNMP_SMI_NOSUCHINSTANCE:
    case SNMP_SMI_ENDOFMIBVIEW: return SNMP_VALUE_REP_NONE;
    case SNMP_SMI_OBJECT_IDENTIFIER: return SNMP_VALUE_REP_OID;
    case SNMP_SMI_IPADDRESS:
    case SNMP_SMI_COUNTER32:
    case SNMP_SMI_GAUGE32:
    case SNMP_SMI_TIMETICKS: return SNMP_VALUE_REP_UNSIGNED;
    case SNMP_SMI_COUNTER64: return SNMP_VALUE_REP_COUNTER64;
    default: return 0;
    }
}

/* Type 0 is accepted and stands for a node without a value, such as an intermediate one. */
static int mt_valid_smi(uint8_t smi) {
    return smi == 0 || smi == SNMP_SMI_INTEGER || smi == SNMP_SMI_OCTET_STRING || smi == SNMP_SMI_NULL ||
           smi == SNMP_SMI_OBJECT_IDENTIFIER || (smi >= SNMP_SMI_IPADDRESS && smi <= SNMP_SMI_OPAQUE) ||
           smi == SNMP_SMI_COUNTER64 || (smi >= SNMP_SMI_NOSUCHOBJECT && smi <= SNMP_SMI_ENDOFMIBVIEW);
}

static int mt_fill_info(const snmp_mib_node *n, snmp_value_info *info, int tc_only) {
    /* The textual-convention query fills only tc_type and skips the check below. */
    if (tc_only) {
        info->tc_type = n->tc_type;
        return 0;
    }
    /* A node without a type is acceptable only if it is marked not accessible; otherwise the call
       fails and info stays untouched. */
    if (n->smi_type == 0 && n->access != SNMP_ACCESS_NOT_ACCESSIBLE) return SNMP_RC_NOK;
    info->tc_type = n->tc_type;
    info->smi_type = n->smi_type;
    info->value_rep = mt_rep_for(n->smi_type);
    info->access = n->access;
    return 0;
}

static int mt_info_for_oid(const snmp_container *oid, snmp_value_info *info, int tc_only) {
    /* The representation is checked before the subidentifiers are read, since only an OID
       container holds them. */
    if (!mt_is_oid(oid)) return SNMP_RC_INVALID_OID;
    if (!info) return SNMP_RC_NOK;
    const snmp_mib_node *n = mt_find_object(SNMP_SUBIDS(oid), oid->size_in_use);
    if (!n) return SNMP_RC_NOT_FOUND;
    return mt_fill_info(n, info, tc_only);
}

int snmp_get_value_info_for_oid(const snmp_container *oid, snmp_value_info *info) { return mt_info_for_oid(oid, info, 0); }

int snmp_get_tc_for_oid(const snmp_container *oid, snmp_value_info *info) { return mt_info_for_oid(oid, info, 1); }

/* Visits a node, then its children, then its next sibling. */
static const snmp_mib_node *mt_find_name(const snmp_mib_node *n, const char *name, int exact) {
    /* Siblings are handled by the loop and children by recursion, so the stack grows with the
       depth of the tree and not with its width. Empty names are skipped but their children are
       still searched; if several names match, the first in this order wins. */
    for (; n; n = mt_next_sibling(n)) {
        if (n->name && n->name[0] && (exact ? strcmp(n->name, name) : strcasecmp(n->name, name)) == 0) return n;
        const snmp_mib_node *c = mt_first_child(n);
        if (c) {
            const snmp_mib_node *hit = mt_find_name(c, name, exact);
            if (hit) return hit;
        }
    }
    return NULL;
}

static const snmp_mib_node *mt_node_by_name(const char *name, int exact) {
    const snmp_mib_node *r = mt_root();
    if (!r || !name || !name[0]) return NULL;
    /* The search starts below the root, so the root's own name is never a result. */
    return mt_find_name(mt_first_child(r), name, exact);
}

int snmp_get_value_info_by_name(const char *name, snmp_value_info *info, int exact) {
    if (!name || !info) return SNMP_RC_NOK;
    const snmp_mib_node *n = mt_node_by_name(name, exact);
    if (!n) return SNMP_RC_NOT_FOUND;
    return mt_fill_info(n, info, 0);
}

/* Climbs twice, first to learn the depth and then to fill the array from its end: for 1.3.6 the
   depth is 3 and 6, 3, 1 go into slots 2, 1, 0. The root adds no arc. A result of 0 means the
   root, a null node or too little room. */
static uint32_t mt_node_arcs(const snmp_mib_node *n, uint32_t *arcs, uint32_t room) {
    uint32_t depth = 0;
    for (const snmp_mib_node *p = n; p && p->parent; p = p->parent) depth++;
    if (depth > room) return 0;
    uint32_t i = depth;
    for (const snmp_mib_node *p = n; p && p->parent; p = p->parent) arcs[--i] = p->subid;
    return depth;
}

#define MT_MAX_DEPTH 128u

snmp_container *snmp_name_to_oid_container(const char *name, int exact) {
    const snmp_mib_node *n = mt_node_by_name(name, exact);
    if (!n) return NULL;
    uint32_t arcs[MT_MAX_DEPTH];
    uint32_t count = mt_node_arcs(n, arcs, MT_MAX_DEPTH);
    if (!count) return NULL;
    return snmp_create_oid_container_by_int(arcs, count);
}

/* Appends ".N" for each arc (no leading dot when dot_first is 0) to a new text. */
static char *mt_arcs_text(const char *prefix, const uint32_t *arcs, uint32_t count, int dot_first) {
    /* Each arc needs at most 11 characters, a dot and the ten digits of 4294967295; the last byte
       is for the terminator. */
    size_t len = strlen(prefix), room = len + (size_t)count * 11u + 1u;
    char *text = (char *)malloc(room);
    if (!text) return NULL;
    memcpy(text, prefix, len);
    for (uint32_t i = 0; i < count; i++)
        len += (size_t)snprintf(text + len, room - len, (i || dot_first) ? ".%u" : "%u", (unsigned)arcs[i]);
    text[len] = '\0';
    return text;
}

/* The text is allocated with malloc and belongs to the caller; null means an unknown name, too
   deep a node or no memory. */
char *snmp_name_to_oid_string(const char *name, int exact) {
    const snmp_mib_node *n = mt_node_by_name(name, exact);
    if (!n) return NULL;
    uint32_t arcs[MT_MAX_DEPTH];
    uint32_t count = mt_node_arcs(n, arcs, MT_MAX_DEPTH);
    if (!count) return NULL;
    return mt_arcs_text("", arcs, count, 0);
}

/* Names the deepest known node and appends the remaining arcs as numbers: if 1.3.6.1.2.1.1.1 is
   named sysDescr, the same OID with a final 0 gives "sysDescr.0". With no named node on the path
   the result is the plain dotted OID. The caller frees the text. */
char *snmp_oid_to_name(const snmp_container *oid) {
    if (!mt_is_oid(oid)) return NULL;
    uint32_t matched;
    const snmp_mib_node *n = mt_find_prefix(SNMP_SUBIDS(oid), oid->size_in_use, &matched);
    /* An intermediate node added at run time has no name: name the nearest named ancestor. */
    while (matched && n && n->parent && !(n->name && n->name[0])) {
        /* Each step up returns one arc to the numeric tail, so the text still describes the full
           OID. */
        n = n->parent;
        matched--;
    }
    if (!matched || !n || !n->parent) return mt_arcs_text("", SNMP_SUBIDS(oid), oid->size_in_use, 0);
    return mt_arcs_text(n->name, SNMP_SUBIDS(oid) + matched, oid->size_in_use - matched, 1);
}

/* Returns 0 for a new entry, SNMP_RC_DUPLICATE_SAME if the OID already has this name, and
   SNMP_RC_DUPLICATE if it had another, which is then replaced. For an existing node only the name
   changes; the given types and access are not applied. */
int snmp_add_mibtree_entry(const char *oid, const char *name, uint8_t smi_type, uint8_t tc_type, uint8_t access) {
    if (!oid || !oid[0] || !name || !mt_valid_smi(smi_type)) return SNMP_RC_NOK;
    if (smi_type == 0 && access != 0 && access != SNMP_ACCESS_NOT_ACCESSIBLE) return SNMP_RC_NOK;
    if (access > SNMP_ACCESS_READ_CREATE) return SNMP_RC_NOK;
    snmp_container *c = snmp_create_oid_container(oid);
    if (!c || c->size_in_use == 0) {
        snmp_free_container(c);
        return SNMP_RC_NOK;
    }
    pthread_mutex_lock(&mt_add_lock);
    int rc = 0;
    uint32_t matched;
    snmp_mib_node *n = mt_find_prefix(SNMP_SUBIDS(c), c->size_in_use, &matched);
    /* Without a root, n is null, so this test must come before the branches that use n. */
    if (!mt_root()) {
        rc = SNMP_RC_INVALID_OID;
    } else if (matched == c->size_in_use) {
        if (n->name && strcmp(n->name, name) == 0) {
            rc = SNMP_RC_DUPLICATE_SAME;
        } else {
            char *copy = strdup(name);
            /* Both allocations are made before anything changes, so running out of memory leaves
               the old name in place. */
            mt_retired *old = (mt_retired *)malloc(sizeof *old);
            if (copy && old) {
                old->name = n->name;
                old->next = mt_retired_names;
                mt_retired_names = old;
                /* Published with release order, so that the characters of the copy are written
                   before the pointer to them can be seen. */
                __atomic_store_n(&n->name, copy, __ATOMIC_RELEASE);
                rc = SNMP_RC_DUPLICATE;
            } else {
                free(copy);
                free(old);
                rc = SNMP_RC_OUT_OF_MEMORY;
            }
        }
    } else if (matched == 0) {
        /* A new entry must share at least its first arc with the tree; new top-level arcs are
           refused. */
        rc = SNMP_RC_INVALID_OID;
    } else {
        /* Make the missing nodes unlinked first, then publish the top one. */
        uint32_t missing = c->size_in_use - matched;
        snmp_mib_node *top = NULL, *parent = NULL;
        char *copy = strdup(name);
        if (!copy) rc = SNMP_RC_OUT_OF_MEMORY;
        for (uint32_t i = 0; !rc && i < missing; i++) {
            snmp_mib_node *m = (snmp_mib_node *)calloc(1, sizeof *m);
            if (!m) {
                rc = SNMP_RC_OUT_OF_MEMORY;
                break;
            }
            m->subid = SNMP_SUBIDS(c)[matched + i];
            m->name = "";
            if (i + 1 == missing) {
                m->smi_type = smi_type;
                m->tc_type = tc_type;
                m->access = access;
                m->name = copy;
            }
            if (parent) {
                m->parent = parent;
                /* The new nodes form a single chain, each with one child, still out of reach of
                   readers, so plain stores suffice. */
                parent->child = m;
            } else {
                top = m;
            }
            parent = m;
        }
        if (rc) {
            /* Nothing was linked yet, so the partial chain can be freed by following child. The
               name copy is freed separately, as only the last node would have held it. */
            for (snmp_mib_node *m = top; m;) {
                snmp_mib_node *next = m->child;
                free(m);
                m = next;
            }
            free(copy);
        } else {
            /* This one store makes the whole chain visible. From here on the tree owns the nodes
               and the name copy, and they are not freed. */
            mt_link_child(n, top);
        }
    }
    pthread_mutex_unlock(&mt_add_lock);
    snmp_free_container(c);
    return rc;
}
