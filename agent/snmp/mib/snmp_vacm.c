/* The vacmContextTable: a plain list of context names. */
#include "snmp_vacm.h"

#include <stdlib.h>
#include <string.h>

/* Keeps contexts, security-to-group mappings, access rows and view families in four singly linked
   lists, and answers whether an OID lies in a named view. Rows arrive in two ways: local
   configuration goes through the add functions, while SNMP requests enter at snmp_vacm_request and
   reach the same lists through the callbacks in vacm_tables, driven by the shared row-table
   engine. The create callbacks themselves call the add functions, so both ways share the same
   checks and sorted insertion. List heads, index scratch buffers and spin lock values are
   file-wide statics without locking here. snmp_vacm_init must run before requests can arrive,
   because it registers the handler. */
typedef struct context_node {
    struct context_node *next;
    /* Embedded by value, so the row pointer handed to the table engine can be turned back into its
       node with offsetof, as ctx_next does. */
    snmp_vacm_contextEntry entry;
} context_node;

/* Head of the context list, kept sorted by snmp_vacm_add_context_entry so that walking the links
   gives index order. */
static context_node *contextTable_p;

/* Exact match on length and bytes. A zero length finds the empty name, which is a valid context,
   and then name may be null. The result points into the list, so it stays owned by the list and
   dies with snmp_vacm_destroy_context_table. */
snmp_vacm_contextEntry *snmp_vacm_find_contextEntry(uint32_t name_len, const uint8_t *name) {
    if (name_len && !name) return NULL;
    for (context_node *n = contextTable_p; n; n = n->next)
        if (n->entry.contextName.length == name_len && (name_len == 0 || memcmp(n->entry.contextName.bytes, name, name_len) == 0))
            return &n->entry;
    return NULL;
}

/* Stores its own copy of the name. The length limit is 32 bytes, and zero is accepted, which
   snmp_vacm_init uses to add the default context. */
int snmp_vacm_add_context_entry(const snmp_adminString *name) {
    if (!name || (name->length && !name->bytes)) return SNMP_RC_NULL_PTR;
    if (name->length > 32) return SNMP_RC_INCORRECT_LENGTH;
    if (snmp_vacm_find_contextEntry(name->length, name->bytes)) return SNMP_RC_DUPLICATE;
    context_node *n = (context_node *)calloc(1, sizeof *n);
    if (!n) return SNMP_RC_OUT_OF_MEMORY;
    if (snmp_fill_adminString_u(&n->entry.contextName, name->bytes, name->length)) {
        free(n);
        return SNMP_RC_OUT_OF_MEMORY;
    }
    /* Walks with a pointer to the link rather than to the node, so inserting at the head, in the
       middle or at the end is the same two assignments. */
    context_node **at = &contextTable_p;
    while (*at && snmp_compare_adminString_implied(&(*at)->entry.contextName, &n->entry.contextName, 0) < 0)
        at = &(*at)->next;
    n->next = *at;
    *at = n;
    return 0;
}

void snmp_vacm_destroy_context_table(void) {
    while (contextTable_p) {
        context_node *n = contextTable_p;
        /* The head moves on before the node is freed, since next lies inside the freed memory. */
        contextTable_p = n->next;
        free(n->entry.contextName.bytes);
        free(n);
    }
}

/* Groups, access rows and view families.  The view list stays in index order (view name as
 * a non-implied string, then subtree length, then subidentifiers), which the view check
 * relies on; groups and access rows are looked up exactly, so their order is free. */

typedef struct group_node {
    struct group_node *next;
    snmp_vacm_groupEntry entry;
} group_node;

typedef struct access_node {
    struct access_node *next;
    /* The row owns five strings; vacm_free_access releases them together with the node. */
    snmp_vacm_accessEntry entry;
} access_node;

typedef struct view_node {
    struct view_node *next;
    snmp_vacm_viewEntry entry;
} view_node;

static group_node *groupTable_p;
static access_node *accessTable_p;
/* The order of this list carries meaning: snmp_vacm_oid_in_view stops at the first active row with
   another name and lets later matches override earlier ones. */
static view_node *viewTable_p;

/* The null tests come after the length test, so two empty strings match even when one has a null
   pointer and the other does not. */
static int vacm_same(const snmp_adminString *s, uint32_t len, const uint8_t *bytes) {
    return s->length == len && (len == 0 || (s->bytes && bytes && memcmp(s->bytes, bytes, len) == 0));
}

/* Deep copy that stores an empty string as length 0 with null bytes, without allocating. The
   target's old bytes are overwritten, not freed, so callers pass a target that owns nothing. */
static int vacm_copy(snmp_adminString *target, const snmp_adminString *source) {
    if (source->length == 0) {
        target->length = 0;
        target->bytes = NULL;
        return 0;
    }
    return snmp_fill_adminString_u(target, source->bytes, source->length) ? SNMP_RC_OUT_OF_MEMORY : 0;
}

/* Index order of groups (model, then security name) and access rows (group, context prefix,
 * model, level): <0, 0, >0. */
static int vacm_group_order(const snmp_vacm_groupEntry *a, const snmp_vacm_groupEntry *b) {
    if (a->securityModel != b->securityModel) return a->securityModel < b->securityModel ? -1 : 1;
    return snmp_compare_adminString_implied(&a->securityName, &b->securityName, 0);
}

/* Compares the index parts in the order acc_encode writes them, so list order and encoded index
   order agree. */
static int vacm_access_order(const snmp_vacm_accessEntry *a, const snmp_vacm_accessEntry *b) {
    int c = snmp_compare_adminString_implied(&a->groupName, &b->groupName, 0);
    if (!c) c = snmp_compare_adminString_implied(&a->contextPrefix, &b->contextPrefix, 0);
    if (c) return c;
    if (a->securityModel != b->securityModel) return a->securityModel < b->securityModel ? -1 : 1;
    if (a->securityLevel != b->securityLevel) return a->securityLevel < b->securityLevel ? -1 : 1;
    return 0;
}

/* -69 for missing bytes, -70 for a length outside min..32. */
static int vacm_check(const snmp_adminString *s, uint32_t min) {
    if (s->length && !s->bytes) return SNMP_RC_NULL_PTR;
    if (s->length < min || s->length > 32) return SNMP_RC_INCORRECT_LENGTH;
    return 0;
}

/* Returns a pointer to the live row or null. An empty or overlong security name can't be in the
   table, because the add function refuses it, so it is rejected before the walk. */
snmp_vacm_groupEntry *snmp_vacm_find_groupEntry(int32_t model, uint32_t name_len, const uint8_t *name) {
    if (name_len == 0 || name_len > 32 || !name) return NULL;
    for (group_node *n = groupTable_p; n; n = n->next)
        if (n->entry.securityModel == model && vacm_same(&n->entry.securityName, name_len, name)) return &n->entry;
    return NULL;
}

/* Validates, refuses a duplicate index (model plus security name), then copies both names into a
   new node. The group name is not part of the index: the same pair with another group is still a
   duplicate. */
int snmp_vacm_add_group_entry(const snmp_vacm_group_config *c) {
    if (!c) return SNMP_RC_NULL_PTR;
    int rc = vacm_check(&c->securityName, 1);
    if (!rc) rc = vacm_check(&c->groupName, 1);
    if (!c->securityName.bytes || !c->groupName.bytes) rc = rc ? rc : SNMP_RC_NULL_PTR;
    if (rc) return rc;
    if (snmp_vacm_find_groupEntry(c->securityModel, c->securityName.length, c->securityName.bytes))
        return SNMP_RC_DUPLICATE;
    group_node *n = (group_node *)calloc(1, sizeof *n);
    if (!n) return SNMP_RC_OUT_OF_MEMORY;
    n->entry.securityModel = c->securityModel;
    n->entry.storageType = c->storageType;
    n->entry.rowStatus = (uint8_t)c->rowStatus;
    /* The same bit as VACM_COMPLETE further down: a row added here has its required columns
       filled. grp_create overwrites it, since a row made by a request still lacks its group name. */
    n->entry.flags = 0x10;
    /* If the second copy fails, only the security name can hold memory; if the first fails, its
       pointer is still null from calloc. */
    if (vacm_copy(&n->entry.securityName, &c->securityName) || vacm_copy(&n->entry.groupName, &c->groupName)) {
        free(n->entry.securityName.bytes);
        free(n);
        return SNMP_RC_OUT_OF_MEMORY;
    }
    /* Sorted insertion is what lets grp_first and grp_next present the rows in index order. */
    group_node **at = &groupTable_p;
    while (*at && vacm_group_order(&(*at)->entry, &n->entry) < 0) at = &(*at)->next;
    n->next = *at;
    *at = n;
    return 0;
}

/* Frees the rows directly, without calling the remote hook or vacm_forget_pending, unlike a
   removal that comes through grp_hook. */
int snmp_vacm_destroy_group_table(void) {
    while (groupTable_p) {
        group_node *n = groupTable_p;
        groupTable_p = n->next;
        free(n->entry.securityName.bytes);
        free(n->entry.groupName.bytes);
        free(n);
    }
    return 0;
}

/* All four index parts must be equal. The context prefix is compared here as a whole string
   whatever the row's contextMatch says; an empty prefix may be given with a null pointer. */
snmp_vacm_accessEntry *snmp_vacm_find_accessEntry(uint32_t group_len, const uint8_t *group, uint32_t context_len,
                                                  const uint8_t *context, int32_t model, int32_t level) {
    if (group_len == 0 || group_len > 32 || !group || context_len > 32 || (context_len && !context)) return NULL;
    for (access_node *n = accessTable_p; n; n = n->next) {
        const snmp_vacm_accessEntry *e = &n->entry;
        if (e->securityModel == model && e->securityLevel == level && vacm_same(&e->groupName, group_len, group) &&
            vacm_same(&e->contextPrefix, context_len, context))
            return &n->entry;
    }
    return NULL;
}

/* Also used on half-built nodes: calloc leaves the names not yet copied at null, and free accepts
   null. */
static void vacm_free_access(access_node *n) {
    free(n->entry.groupName.bytes);
    free(n->entry.contextPrefix.bytes);
    free(n->entry.readViewName.bytes);
    free(n->entry.writeViewName.bytes);
    free(n->entry.notifyViewName.bytes);
    free(n);
}

int snmp_vacm_add_access_entry(const snmp_vacm_access_config *c) {
    if (!c) return SNMP_RC_NULL_PTR;
    int rc = vacm_check(&c->groupName, 1);
    if (!rc && !c->groupName.bytes) rc = SNMP_RC_NULL_PTR;
    /* Minimum 0 from here on: an empty prefix is a valid index part, and an empty view name is
       allowed in a row. The first failed check decides the return code. */
    if (!rc) rc = vacm_check(&c->contextPrefix, 0);
    if (!rc) rc = vacm_check(&c->readViewName, 0);
    if (!rc) rc = vacm_check(&c->writeViewName, 0);
    if (!rc) rc = vacm_check(&c->notifyViewName, 0);
    if (rc) return rc;
    if (snmp_vacm_find_accessEntry(c->groupName.length, c->groupName.bytes, c->contextPrefix.length,
                                   c->contextPrefix.bytes, c->securityModel, c->securityLevel))
        return SNMP_RC_DUPLICATE;
    access_node *n = (access_node *)calloc(1, sizeof *n);
    if (!n) return SNMP_RC_OUT_OF_MEMORY;
    snmp_vacm_accessEntry *e = &n->entry;
    e->securityModel = c->securityModel;
    e->securityLevel = c->securityLevel;
    e->contextMatch = c->contextMatch;
    e->storageType = c->storageType;
    e->rowStatus = (uint8_t)c->rowStatus;
    e->flags = 0x10;
    /* The copies run left to right and stop at the first failure, after which vacm_free_access
       releases whatever was made. */
    if (vacm_copy(&e->groupName, &c->groupName) || vacm_copy(&e->contextPrefix, &c->contextPrefix) ||
        vacm_copy(&e->readViewName, &c->readViewName) || vacm_copy(&e->writeViewName, &c->writeViewName) ||
        vacm_copy(&e->notifyViewName, &c->notifyViewName)) {
        vacm_free_access(n);
        return SNMP_RC_OUT_OF_MEMORY;
    }
    access_node **at = &accessTable_p;
    while (*at && vacm_access_order(&(*at)->entry, e) < 0) at = &(*at)->next;
    n->next = *at;
    *at = n;
    return 0;
}

int snmp_vacm_destroy_access_table(void) {
    while (accessTable_p) {
        access_node *n = accessTable_p;
        accessTable_p = n->next;
        vacm_free_access(n);
    }
    return 0;
}

/* Index order of view families: <0, 0, >0. */
static int vacm_view_order(const snmp_adminString *name, const snmp_container *subtree, const snmp_vacm_viewEntry *e) {
    int c = snmp_compare_adminString_implied(name, &e->viewName, 0);
    if (c) return c;
    if (subtree->size_in_use != e->subtree->size_in_use) return subtree->size_in_use < e->subtree->size_in_use ? -1 : 1;
    for (uint32_t i = 0; i < subtree->size_in_use; i++) {
        uint32_t a = SNMP_SUBIDS(subtree)[i], b = SNMP_SUBIDS(e->subtree)[i];
        if (a != b) return a < b ? -1 : 1;
    }
    return 0;
}

/* Copies the name, subtree and mask, so the caller keeps ownership of everything in the config.
   Unlike the group and access versions, it finds duplicates and the insertion point in a single
   walk. */
int snmp_vacm_add_view_entry(const snmp_vacm_view_config *c) {
    if (!c || !c->subtree) return SNMP_RC_NULL_PTR;
    int rc = vacm_check(&c->viewName, 1);
    if (!rc && !c->viewName.bytes) rc = SNMP_RC_NULL_PTR;
    if (rc) return rc;
    if (c->subtree->value_rep != SNMP_VALUE_REP_OID || c->subtree->size_in_use == 0 || c->subtree->size_in_use > 128)
        return SNMP_RC_INCORRECT_LENGTH;
    /* Sixteen bytes give 128 mask bits, one for each subidentifier of the longest subtree accepted
       above. */
    if (c->mask && c->mask->size_in_use > 16) return SNMP_RC_INCORRECT_LENGTH;
    view_node **at = &viewTable_p;
    while (*at) {
        int order = vacm_view_order(&c->viewName, c->subtree, &(*at)->entry);
        if (order == 0) return SNMP_RC_DUPLICATE;
        /* The list is sorted, so once the new row sorts before the current one no duplicate can
           follow, and the link in at is the place to insert. */
        if (order < 0) break;
        at = &(*at)->next;
    }
    view_node *n = (view_node *)calloc(1, sizeof *n);
    if (!n) return SNMP_RC_OUT_OF_MEMORY;
    snmp_vacm_viewEntry *e = &n->entry;
    e->familyType = c->familyType;
    e->storageType = c->storageType;
    e->rowStatus = (uint8_t)c->rowStatus;
    e->flags = 0x10;
    e->subtree = snmp_create_oid_container_by_int(SNMP_SUBIDS(c->subtree), c->subtree->size_in_use);
    if (c->mask) {
        /* One byte more than needed keeps the requested size above zero for an empty mask;
           size_in_use still records the true length. */
        e->mask = snmp_create_container(SNMP_VALUE_REP_OCTETS, c->mask->size_in_use + 1u);
        if (e->mask) {
            memcpy(SNMP_OCTETS(e->mask), SNMP_OCTETS(c->mask), c->mask->size_in_use);
            e->mask->size_in_use = c->mask->size_in_use;
            e->mask->smi_type = SNMP_SMI_OCTET_STRING;
        }
    }
    /* The name is copied last, so on any failure here there is no name to free, only the
       containers and the node. */
    if (!e->subtree || (c->mask && !e->mask) || vacm_copy(&e->viewName, &c->viewName)) {
        snmp_free_container(e->subtree);
        snmp_free_container(e->mask);
        free(n);
        return SNMP_RC_OUT_OF_MEMORY;
    }
    n->next = *at;
    *at = n;
    return 0;
}

/* Convenience form for text arguments that adds an active row (the final 1). The temporary OID
   container is freed here whatever the result, which works because snmp_vacm_add_view_entry keeps
   a copy. Text that does not parse as an OID gives SNMP_RC_NOK. */
int snmp_vacm_add_viewFamilyMember(const char *view, const char *subtree, const snmp_container *mask, int32_t type,
                                   int32_t storage) {
    if (!view || !subtree) return SNMP_RC_NOK;
    snmp_container *oid = snmp_create_oid_container(subtree);
    if (!oid) return SNMP_RC_NOK;
    /* The cast drops const only to fit the field type; the add function reads the bytes and does
       not write them. */
    snmp_vacm_view_config c = {{(uint32_t)strlen(view), (uint8_t *)(uintptr_t)view}, oid, mask, type, storage, 1};
    int rc = snmp_vacm_add_view_entry(&c);
    snmp_free_container(oid);
    return rc;
}

int snmp_vacm_destroy_view_table(void) {
    while (viewTable_p) {
        view_node *n = viewTable_p;
        viewTable_p = n->next;
        free(n->entry.viewName.bytes);
        snmp_free_container(n->entry.subtree);
        snmp_free_container(n->entry.mask);
        free(n);
    }
    return 0;
}

/* Returns 0 when the OID lies under the family's subtree, with masked-out positions accepted as
   wildcards, and -1 when it does not. An OID shorter than the subtree can't match. It looks at
   neither rowStatus nor familyType; the caller weighs those. */
int snmp_vacm_view_match(const snmp_container *oid, const snmp_vacm_viewEntry *v) {
    if (!oid || !v || !v->subtree) return SNMP_RC_NULL_PTR;
    uint32_t n = v->subtree->size_in_use;
    if (oid->size_in_use < n) return -1;
    uint32_t mask_len = v->mask ? v->mask->size_in_use : 0;
    for (uint32_t i = 0; i < n; i++) {
        int exact = 1;
        /* Mask bits run from the high bit of the first byte. With mask FF A0, position 9 uses byte
           1, shift 7 - 1 = 6, and A0 >> 6 is 2, whose low bit is 0: any value matches there.
           Positions beyond the mask, here 16 and up, keep exact = 1. */
        if (i < 8u * mask_len) exact = (SNMP_OCTETS(v->mask)[i / 8u] >> (7u - i % 8u)) & 1u;
        if (exact && SNMP_SUBIDS(oid)[i] != SNMP_SUBIDS(v->subtree)[i]) return -1;
    }
    return 0;
}

/* Returns 0 when the OID is in the view and -1 otherwise, including for an unknown view name or an
   OID that matches no family. The matching family with the longest subtree decides. With subtree
   set to 1, an OID shorter than a family's subtree is also accepted when it is a leading part of
   it. */
int snmp_vacm_oid_in_view(uint32_t view_len, const uint8_t *view, const snmp_container *oid, int subtree) {
    if (!oid || oid->value_rep != SNMP_VALUE_REP_OID || (view_len && !view)) return -1;
    snmp_adminString name = {view_len, (uint8_t *)(uintptr_t)view};
    view_node *n = viewTable_p;
    /* Rows that are not active are passed over without looking at their names. The loop stops at
       the first active row whose name is equal or greater; a greater one means the view has no
       active family. */
    while (n && (n->entry.rowStatus != 1 || snmp_compare_adminString_implied(&n->entry.viewName, &name, 0) < 0))
        n = n->next;
    if (!n || snmp_compare_adminString_implied(&n->entry.viewName, &name, 0) != 0) return -1;
    int in_view = 0;
    uint32_t longest = 0;
    for (; n; n = n->next) {
        const snmp_vacm_viewEntry *e = &n->entry;
        if (e->rowStatus != 1) continue;
        if (snmp_compare_adminString_implied(&e->viewName, &name, 0) != 0) break;
        uint32_t len = e->subtree->size_in_use;
        /* This case must come before the match call, which rejects every OID shorter than the
           subtree. For example, 1.3.6 leads to the family 1.3.6.1. */
        if (subtree == 1 && oid->size_in_use < len) {
            if (memcmp(SNMP_SUBIDS(oid), SNMP_SUBIDS(e->subtree), oid->size_in_use * sizeof(uint32_t)) == 0) return 0;
            continue;
        }
        if (snmp_vacm_view_match(oid, e) == 0 && len >= longest) {
            in_view = e->familyType == 1;
            longest = len;
        }
    }
    return in_view ? 0 : -1;
}

/* ---- The vacmMIBObjects MIB module (1.3.6.1.6.3.16.1): the four tables and vacmViewSpinLock. ---- */

#include <time.h>

#include "snmp_moh.h"
#include "snmp_rowtable.h"

#define VACM_SUBTREE_LEN 8u
#define VACM_INDEX_MAX 200u
static const uint32_t vacm_subtree[VACM_SUBTREE_LEN] = {1, 3, 6, 1, 6, 3, 16, 1};

/* Row flags besides the request flags. */
enum { VACM_NEW = SNMP_ROW_NEW, VACM_COMPLETE = 0x10, VACM_AGING = 0x20 };
/* These aliases tie the local names to the shared row engine, so the flag values must stay
   distinct from the request bits it keeps in the same flags byte. */
#define VACM_REQUEST_BITS SNMP_ROW_REQUEST_BITS
typedef snmp_row_hdr vacm_row_hdr;
typedef snmp_row_table vacm_table;

/* The current lock value, the value a request wants to set, and the one to go back to. -1 means
   none in the last two, which is free to use because TestAndIncr values are not negative. */
static int32_t spinlock, spinlock_pending = -1, spinlock_undo = -1;
/* Scratch index values of the last decoded instance. */
static uint8_t contextName[32], securityName[32], groupName[32], viewName[32];
/* Allocated on first use by view_create and then reused for later instances. */
static snmp_container *viewSubtree_p;


/* Writes a length followed by one subidentifier per byte, and returns how many were written: "ab"
   becomes 2.97.98 and returns 3. vacm_take_string is the inverse. The caller provides the room, at
   most 33 entries for a name of 32 bytes. */
static uint32_t vacm_put_string(uint32_t *out, const snmp_adminString *s) {
    out[0] = s->length;
    for (uint32_t i = 0; i < s->length; i++) out[1 + i] = s->bytes[i];
    return 1 + s->length;
}

/* A string index of min..32 bytes at t[*at]: 0 and the bytes in buf, or -1. */
static int vacm_take_string(const uint32_t *t, uint32_t n, uint32_t *at, uint32_t min, uint8_t *buf, uint32_t *len) {
    if (*at >= n) return -1;
    uint32_t l = t[*at];
    /* The subtraction can't wrap, because *at < n was tested first. Comparing this way also avoids
       adding an unchecked length to *at. */
    if (l < min || l > 32 || n - *at - 1 < l) return -1;
    for (uint32_t i = 0; i < l; i++) {
        /* A subidentifier above 255 can't be a string byte. buf may already be partly written at
           this point, but *len and *at change only on success. */
        if (t[*at + 1 + i] > 255) return -1;
        buf[i] = (uint8_t)t[*at + 1 + i];
    }
    *len = l;
    *at += 1 + l;
    return 0;
}

/* Reuses the varbind's container when it has one and creates one otherwise. On failure vb->value
   is not reassigned and -1 is returned. */
static int vacm_put_value(snmp_varBind *vb, const void *bytes, uint32_t length, uint8_t type, uint8_t tc) {
    static const uint8_t none = 0;
    /* Empty strings and absent masks carry a null pointer; a dummy byte stands in so that the
       container calls get a valid address along with length 0. */
    if (!bytes) bytes = &none;
    snmp_container *c = vb->value ? snmp_replace_container_value(vb->value, bytes, length, type, tc)
                                  : snmp_create_value_container(bytes, length, type, tc);
    if (!c) return -1;
    vb->value = c;
    return 0;
}

static int vacm_put_admin(snmp_varBind *vb, const snmp_adminString *s) {
    return vacm_put_value(vb, s->bytes, s->length, SNMP_SMI_OCTET_STRING, SNMP_TC_SnmpAdminString);
}

/* The value is handed over as the four bytes of an int32_t in host order. */
static int vacm_put_int(snmp_varBind *vb, int32_t v, uint8_t tc) { return vacm_put_value(vb, &v, 4, SNMP_SMI_INTEGER, tc); }

/* Replaces a name with a value of at most 32 bytes: 0, or an error status. */
static uint32_t vacm_set_name(snmp_adminString *s, const snmp_container *v) {
    if (v->size_in_use > 32) return SNMP_ERR_WRONGLENGTH;
    snmp_adminString n = {0, NULL};
    /* The new bytes are made before the old ones are freed, so a failed allocation leaves the
       row's name as it was. An empty value skips the allocation and clears the name. */
    if (v->size_in_use && snmp_fill_adminString_u(&n, SNMP_OCTETS(v), v->size_in_use)) return SNMP_ERR_RESOURCEUNAVAILABLE;
    free(s->bytes);
    *s = n;
    return 0;
}

static int vacm_dup(snmp_adminString *t, const snmp_adminString *s) { return vacm_copy(t, s); }

/* -- context table (read-only) -- */
static void *ctx_first(void) { return contextTable_p ? &contextTable_p->entry : NULL; }
static void *ctx_next(void *row) {
    /* row points to the entry inside the node; subtracting the field's offset gives the node and
       with it the next link. This holds only for rows that live in the list, not for the
       separately allocated copies. */
    context_node *n = (context_node *)((char *)row - offsetof(context_node, entry));
    return n->next ? &n->next->entry : NULL;
}
static uint32_t ctx_encode(const void *row, uint32_t *out) {
    return vacm_put_string(out, &((const snmp_vacm_contextEntry *)row)->contextName);
}
static int ctx_get(snmp_varBind *vb, uint32_t col, const void *row) {
    (void)col;
    return vacm_put_admin(vb, &((const snmp_vacm_contextEntry *)row)->contextName);
}

/* -- group table -- */
static void *grp_first(void) { return groupTable_p ? &groupTable_p->entry : NULL; }
static void *grp_next(void *row) {
    group_node *n = (group_node *)((char *)row - offsetof(group_node, entry));
    return n->next ? &n->next->entry : NULL;
}
/* Index layout: model, name length, name bytes. Model 3 with name "u" gives 3.1.117, which
   grp_create decodes again. */
static uint32_t grp_encode(const void *row, uint32_t *out) {
    const snmp_vacm_groupEntry *e = (const snmp_vacm_groupEntry *)row;
    out[0] = (uint32_t)e->securityModel;
    return 1 + vacm_put_string(out + 1, &e->securityName);
}
static int grp_get(snmp_varBind *vb, uint32_t col, const void *row) {
    const snmp_vacm_groupEntry *e = (const snmp_vacm_groupEntry *)row;
    if (col == 3) return vacm_put_admin(vb, &e->groupName);
    if (col == 4) return vacm_put_int(vb, e->storageType, SNMP_TC_StorageType);
    return vacm_put_int(vb, e->rowStatus, SNMP_TC_RowStatus);
}
static uint8_t grp_type(uint32_t col) { return col == 3 ? SNMP_SMI_OCTET_STRING : SNMP_SMI_INTEGER; }
/* Column 3 is the one ordinary writable column here: vacm_tables names 4 and 5 as the storage and
   status columns, which are reached through grp_hdr. Setting the group name is what makes a new
   row complete. */
static uint32_t grp_set(uint32_t col, void *row, const snmp_container *v) {
    snmp_vacm_groupEntry *e = (snmp_vacm_groupEntry *)row;
    (void)col;
    uint32_t st = vacm_set_name(&e->groupName, v);
    if (!st) e->flags |= VACM_COMPLETE;
    return st;
}
/* Shallow copy: the config borrows the row's string pointers, so it must not be freed or used
   after the row is gone. */
static void grp_config(const snmp_vacm_groupEntry *e, snmp_vacm_group_config *c) {
    c->securityModel = e->securityModel;
    c->securityName = e->securityName;
    c->groupName = e->groupName;
    c->storageType = e->storageType;
    c->rowStatus = e->rowStatus;
}
/* Finds the row by address, unlinks it and frees it. A pointer that is not in the list has no
   effect. */
static void grp_remove(void *row) {
    snmp_vacm_groupEntry *e = (snmp_vacm_groupEntry *)row;
    for (group_node **at = &groupTable_p; *at; at = &(*at)->next)
        if (&(*at)->entry == e) {
            group_node *n = *at;
            *at = n->next;
            free(n->entry.securityName.bytes);
            free(n->entry.groupName.bytes);
            free(n);
            return;
        }
}
/* Builds a new row from the instance part of an OID. For 3.1.117, t[0] is the model, the string
   starts at 1 and at ends at 3, equal to n; leftover or missing subidentifiers give noCreation.
   The row goes into the list at once, with status 0 and VACM_NEW, until the request settles its
   fate. */
static void *grp_create(const uint32_t *t, uint32_t n, uint32_t *status) {
    uint32_t at = 1, len = 0;
    if (n < 2 || vacm_take_string(t, n, &at, 1, securityName, &len) || at != n) {
        *status = SNMP_ERR_NOCREATION;
        return NULL;
    }
    /* snmp_vacm_add_group_entry refuses an empty group name, so a one-byte name gets the row
       through and is removed again below. */
    static uint8_t placeholder = 'x';
    snmp_vacm_group_config c = {(int32_t)t[0], {len, securityName}, {1, &placeholder}, 3, 3};
    snmp_vacm_groupEntry *e;
    if (snmp_vacm_add_group_entry(&c) || !(e = snmp_vacm_find_groupEntry(c.securityModel, len, securityName))) {
        *status = SNMP_ERR_GENERR;
        return NULL;
    }
    /* The row must not keep the dummy name. Setting the flags to VACM_NEW alone also drops the
       complete bit, which grp_set puts back once a real name arrives. */
    free(e->groupName.bytes);
    e->groupName.bytes = NULL;
    e->groupName.length = 0;
    e->rowStatus = 0;
    e->requestedStatus = 0;
    e->flags = VACM_NEW;
    return e;
}
/* Deep copy used to undo changes, freed with grp_free_copy. */
static void *grp_copy(const void *row) {
    const snmp_vacm_groupEntry *e = (const snmp_vacm_groupEntry *)row;
    snmp_vacm_groupEntry *c = (snmp_vacm_groupEntry *)calloc(1, sizeof *c);
    if (!c) return NULL;
    *c = *e;
    /* The struct assignment made the copy share the live row's strings. Clearing the pointers
       first keeps the error path from freeing memory the row still owns. */
    c->securityName.bytes = NULL;
    c->groupName.bytes = NULL;
    if (vacm_dup(&c->securityName, &e->securityName) || vacm_dup(&c->groupName, &e->groupName)) {
        free(c->securityName.bytes);
        free(c);
        return NULL;
    }
    return c;
}
static void grp_free_copy(void *copy) {
    snmp_vacm_groupEntry *c = (snmp_vacm_groupEntry *)copy;
    if (!c) return;
    free(c->securityName.bytes);
    free(c->groupName.bytes);
    free(c);
}
/* Puts the values of the saved copy back into the live row. The index (model and security name) is
   left alone, as the setters do not change it. The new string is allocated before anything is
   altered, so the row is either restored in full or untouched; the copy keeps its own strings. */
static void grp_restore(void *row, const void *copy) {
    snmp_vacm_groupEntry *e = (snmp_vacm_groupEntry *)row;
    const snmp_vacm_groupEntry *u = (const snmp_vacm_groupEntry *)copy;
    snmp_adminString g = {0, NULL};
    if (vacm_dup(&g, &u->groupName)) return;
    free(e->groupName.bytes);
    e->groupName = g;
    e->storageType = u->storageType;
    e->rowStatus = u->rowStatus;
    e->requestedStatus = u->requestedStatus;
    /* Takes the state flags, such as VACM_COMPLETE, from the copy but keeps the request bits of
       the live row, which belong to the request in progress. */
    e->flags = (uint8_t)((u->flags & ~VACM_REQUEST_BITS) | (e->flags & VACM_REQUEST_BITS));
}
/* Gives the engine pointers into the live row, so what it writes through them changes the row
   directly. They are valid only as long as the row exists. */
static vacm_row_hdr grp_hdr(void *row) {
    snmp_vacm_groupEntry *e = (snmp_vacm_groupEntry *)row;
    vacm_row_hdr h = {&e->storageType, &e->rowStatus, NULL, &e->requestedStatus, &e->flags, &e->flags};
    return h;
}
/* Declared ahead because the hooks call it, while its body needs vacm_module, which in turn
   reaches the hooks through vacm_tables. */
static void vacm_forget_pending(void *row);
static int vacm_spinlock_get(snmp_binder *b, snmp_varBind *vb);
static int vacm_spinlock_do(snmp_binder *b, snmp_varBind *vb);
/* Reports an operation to the remote configuration hook, using values in place of the row's own
   contents when they are given. A successful commit with status 6 (destroy) also removes the row
   here, so callers must not touch row after that. */
static int grp_hook(void *row, int32_t op, const void *values) {
    snmp_vacm_group_config c;
    grp_config((const snmp_vacm_groupEntry *)(values ? values : row), &c);
    int rc = (int)do_check_remote_set_rc(op, remote_snmp_vacm_group_set(op, &c));
    if (rc == 0 && op == SNMP_OP_COMMIT && c.rowStatus == 6) {
        /* Must come before the removal, while the pointer still identifies a row; otherwise the
           module could be left holding a freed one. */
        vacm_forget_pending(row);
        grp_remove(row);
    }
    return rc;
}

/* -- access table -- */
static void *acc_first(void) { return accessTable_p ? &accessTable_p->entry : NULL; }
static void *acc_next(void *row) {
    access_node *n = (access_node *)((char *)row - offsetof(access_node, entry));
    return n->next ? &n->next->entry : NULL;
}
/* Index layout: group name, context prefix, model, level, each string with its length in front.
   Group "g", empty prefix, model 3 and level 1 give 1.103.0.3.1. */
static uint32_t acc_encode(const void *row, uint32_t *out) {
    const snmp_vacm_accessEntry *e = (const snmp_vacm_accessEntry *)row;
    uint32_t k = vacm_put_string(out, &e->groupName);
    k += vacm_put_string(out + k, &e->contextPrefix);
    out[k++] = (uint32_t)e->securityModel;
    out[k++] = (uint32_t)e->securityLevel;
    return k;
}
static int acc_get(snmp_varBind *vb, uint32_t col, const void *row) {
    const snmp_vacm_accessEntry *e = (const snmp_vacm_accessEntry *)row;
    switch (col) {
    case 4: return vacm_put_int(vb, e->contextMatch, SNMP_TC_NONE);
    case 5: return vacm_put_admin(vb, &e->readViewName);
    case 6: return vacm_put_admin(vb, &e->writeViewName);
    case 7: return vacm_put_admin(vb, &e->notifyViewName);
    case 8: return vacm_put_int(vb, e->storageType, SNMP_TC_StorageType);
    default: return vacm_put_int(vb, e->rowStatus, SNMP_TC_RowStatus);
    }
}
static uint8_t acc_type(uint32_t col) { return col >= 5 && col <= 7 ? SNMP_SMI_OCTET_STRING : SNMP_SMI_INTEGER; }
/* Handles columns 4 to 7; storage type and status go through acc_hdr. contextMatch takes 1 (exact)
   or 2 (prefix), and the view names may be empty but no longer than 32 bytes. */
static uint32_t acc_set(uint32_t col, void *row, const snmp_container *v) {
    snmp_vacm_accessEntry *e = (snmp_vacm_accessEntry *)row;
    switch (col) {
    case 4:
        if (SNMP_INT(v) != 1 && SNMP_INT(v) != 2) return SNMP_ERR_WRONGVALUE;
        e->contextMatch = SNMP_INT(v);
        return 0;
    case 5: return vacm_set_name(&e->readViewName, v);
    case 6: return vacm_set_name(&e->writeViewName, v);
    default: return vacm_set_name(&e->notifyViewName, v);
    }
}
static void acc_config(const snmp_vacm_accessEntry *e, snmp_vacm_access_config *c) {
    c->groupName = e->groupName;
    c->contextPrefix = e->contextPrefix;
    c->securityModel = e->securityModel;
    c->securityLevel = e->securityLevel;
    c->contextMatch = e->contextMatch;
    c->readViewName = e->readViewName;
    c->writeViewName = e->writeViewName;
    c->notifyViewName = e->notifyViewName;
    c->storageType = e->storageType;
    c->rowStatus = e->rowStatus;
}
static void acc_remove(void *row) {
    for (access_node **at = &accessTable_p; *at; at = &(*at)->next)
        if (&(*at)->entry == row) {
            access_node *n = *at;
            *at = n->next;
            vacm_free_access(n);
            return;
        }
}
/* Decodes the layout of acc_encode. For 1.103.0.3.1 the two strings leave at = 3, and 3 + 2 equals
   n = 5, so t[3] is the model and t[4] the level. New rows start with exact context match, empty
   view names and nonVolatile storage. */
static void *acc_create(const uint32_t *t, uint32_t n, uint32_t *status) {
    uint32_t at = 0, glen = 0, clen = 0;
    if (vacm_take_string(t, n, &at, 1, groupName, &glen) || vacm_take_string(t, n, &at, 0, contextName, &clen) ||
        at + 2 != n) {
        *status = SNMP_ERR_NOCREATION;
        return NULL;
    }
    snmp_vacm_access_config c = {{glen, groupName}, {clen, clen ? contextName : NULL}, (int32_t)t[at], (int32_t)t[at + 1], 1,
                                 {0, NULL}, {0, NULL}, {0, NULL}, 3, 3};
    snmp_vacm_accessEntry *e;
    if (snmp_vacm_add_access_entry(&c) ||
        !(e = snmp_vacm_find_accessEntry(glen, groupName, clen, contextName, c.securityModel, c.securityLevel))) {
        *status = SNMP_ERR_GENERR;
        return NULL;
    }
    e->rowStatus = 0;
    e->requestedStatus = 0;
    /* Complete from the start, unlike a group row: every column beyond the index has a default. */
    e->flags = VACM_NEW | VACM_COMPLETE;
    return e;
}
static void acc_free_copy(void *copy) {
    snmp_vacm_accessEntry *c = (snmp_vacm_accessEntry *)copy;
    if (!c) return;
    free(c->groupName.bytes);
    free(c->contextPrefix.bytes);
    free(c->readViewName.bytes);
    free(c->writeViewName.bytes);
    free(c->notifyViewName.bytes);
    free(c);
}
static void *acc_copy(const void *row) {
    const snmp_vacm_accessEntry *e = (const snmp_vacm_accessEntry *)row;
    snmp_vacm_accessEntry *c = (snmp_vacm_accessEntry *)calloc(1, sizeof *c);
    if (!c) return NULL;
    *c = *e;
    /* All five pointers still refer to the live row after the struct assignment, so they are
       cleared before the first copy can fail and acc_free_copy runs. */
    c->groupName.bytes = c->contextPrefix.bytes = c->readViewName.bytes = c->writeViewName.bytes =
        c->notifyViewName.bytes = NULL;
    if (vacm_dup(&c->groupName, &e->groupName) || vacm_dup(&c->contextPrefix, &e->contextPrefix) ||
        vacm_dup(&c->readViewName, &e->readViewName) || vacm_dup(&c->writeViewName, &e->writeViewName) ||
        vacm_dup(&c->notifyViewName, &e->notifyViewName)) {
        acc_free_copy(c);
        return NULL;
    }
    return c;
}
static void acc_restore(void *row, const void *copy) {
    snmp_vacm_accessEntry *e = (snmp_vacm_accessEntry *)row;
    const snmp_vacm_accessEntry *u = (const snmp_vacm_accessEntry *)copy;
    snmp_adminString r = {0, NULL}, w = {0, NULL}, nv = {0, NULL};
    /* All three names are copied before the row is changed. On failure nv needs no free, since it
       is the last copy and then holds nothing. */
    if (vacm_dup(&r, &u->readViewName) || vacm_dup(&w, &u->writeViewName) || vacm_dup(&nv, &u->notifyViewName)) {
        free(r.bytes);
        free(w.bytes);
        return;
    }
    free(e->readViewName.bytes);
    free(e->writeViewName.bytes);
    free(e->notifyViewName.bytes);
    e->readViewName = r;
    e->writeViewName = w;
    e->notifyViewName = nv;
    e->contextMatch = u->contextMatch;
    e->storageType = u->storageType;
    e->rowStatus = u->rowStatus;
    e->requestedStatus = u->requestedStatus;
    e->flags = (uint8_t)((u->flags & ~VACM_REQUEST_BITS) | (e->flags & VACM_REQUEST_BITS));
}
static vacm_row_hdr acc_hdr(void *row) {
    snmp_vacm_accessEntry *e = (snmp_vacm_accessEntry *)row;
    vacm_row_hdr h = {&e->storageType, &e->rowStatus, NULL, &e->requestedStatus, &e->flags, &e->flags};
    return h;
}
static int acc_hook(void *row, int32_t op, const void *values) {
    snmp_vacm_access_config c;
    acc_config((const snmp_vacm_accessEntry *)(values ? values : row), &c);
    int rc = (int)do_check_remote_set_rc(op, remote_snmp_vacm_access_set(op, &c));
    if (rc == 0 && op == SNMP_OP_COMMIT && c.rowStatus == 6) {
        vacm_forget_pending(row);
        acc_remove(row);
    }
    return rc;
}

/* -- view tree family table -- */
static void *view_first(void) { return viewTable_p ? &viewTable_p->entry : NULL; }
static void *view_next(void *row) {
    view_node *n = (view_node *)((char *)row - offsetof(view_node, entry));
    return n->next ? &n->next->entry : NULL;
}
/* Index layout: name length and bytes, subtree length, subidentifiers. The longest case needs 1 +
   32 + 1 + 128 = 162 entries in out. */
static uint32_t view_encode(const void *row, uint32_t *out) {
    const snmp_vacm_viewEntry *e = (const snmp_vacm_viewEntry *)row;
    uint32_t k = vacm_put_string(out, &e->viewName);
    out[k++] = e->subtree->size_in_use;
    memcpy(out + k, SNMP_SUBIDS(e->subtree), 4u * e->subtree->size_in_use);
    return k + e->subtree->size_in_use;
}
static int view_get(snmp_varBind *vb, uint32_t col, const void *row) {
    const snmp_vacm_viewEntry *e = (const snmp_vacm_viewEntry *)row;
    switch (col) {
    case 3:
        return vacm_put_value(vb, e->mask ? SNMP_OCTETS(e->mask) : NULL, e->mask ? e->mask->size_in_use : 0,
                              SNMP_SMI_OCTET_STRING, SNMP_TC_NONE);
    case 4: return vacm_put_int(vb, e->familyType, SNMP_TC_NONE);
    case 5: return vacm_put_int(vb, e->storageType, SNMP_TC_StorageType);
    default: return vacm_put_int(vb, e->rowStatus, SNMP_TC_RowStatus);
    }
}
static uint8_t view_type(uint32_t col) { return col == 3 ? SNMP_SMI_OCTET_STRING : SNMP_SMI_INTEGER; }
/* Returns null both for a null mask and for a failed allocation, so callers test the source as
   well to tell the two apart. */
static snmp_container *vacm_mask_copy(const snmp_container *m) {
    if (!m) return NULL;
    snmp_container *c = snmp_create_container(SNMP_VALUE_REP_OCTETS, m->size_in_use + 1u);
    if (!c) return NULL;
    memcpy(SNMP_OCTETS(c), SNMP_OCTETS(m), m->size_in_use);
    c->size_in_use = m->size_in_use;
    c->smi_type = SNMP_SMI_OCTET_STRING;
    return c;
}
static uint32_t view_set(uint32_t col, void *row, const snmp_container *v) {
    snmp_vacm_viewEntry *e = (snmp_vacm_viewEntry *)row;
    if (col == 4) {
        if (SNMP_INT(v) != 1 && SNMP_INT(v) != 2) return SNMP_ERR_WRONGVALUE;
        e->familyType = SNMP_INT(v);
        return 0;
    }
    /* Same limit as in snmp_vacm_add_view_entry. A mask of length 0 is accepted and makes every
       position compare exactly. */
    if (v->size_in_use > 16) return SNMP_ERR_WRONGLENGTH;
    snmp_container *m = vacm_mask_copy(v);
    if (!m) return SNMP_ERR_RESOURCEUNAVAILABLE;
    snmp_free_container(e->mask);
    e->mask = m;
    return 0;
}
/* Borrows the name, subtree and mask from the row; nothing is copied. */
static void view_config(const snmp_vacm_viewEntry *e, snmp_vacm_view_config *c) {
    c->viewName = e->viewName;
    c->subtree = e->subtree;
    c->mask = e->mask;
    c->familyType = e->familyType;
    c->storageType = e->storageType;
    c->rowStatus = e->rowStatus;
}
static void view_remove(void *row) {
    for (view_node **at = &viewTable_p; *at; at = &(*at)->next)
        if (&(*at)->entry == row) {
            view_node *n = *at;
            *at = n->next;
            free(n->entry.viewName.bytes);
            snmp_free_container(n->entry.subtree);
            snmp_free_container(n->entry.mask);
            free(n);
            return;
        }
}
static void *view_create(const uint32_t *t, uint32_t n, uint32_t *status) {
    uint32_t at = 0, vlen = 0;
    /* The subtree length must be 1 to 128 and use up exactly the rest. For 1.118.2.1.3 the name
       "v" leaves at = 2, t[2] is 2 and 2 + 1 + 2 equals n = 5. The range test comes before the
       sum, which therefore can't overflow. */
    if (vacm_take_string(t, n, &at, 1, viewName, &vlen) || at >= n || t[at] < 1 || t[at] > 128 || at + 1 + t[at] != n) {
        *status = SNMP_ERR_NOCREATION;
        return NULL;
    }
    if (!viewSubtree_p) viewSubtree_p = snmp_create_container(SNMP_VALUE_REP_OID, 128);
    snmp_container *sub = viewSubtree_p ? snmp_fill_container_with_oid_by_int(viewSubtree_p, t + at + 1, t[at]) : NULL;
    if (!sub) {
        *status = SNMP_ERR_GENERR;
        return NULL;
    }
    /* The container returned by the fill call is the one kept for reuse. The new row does not hold
       on to it, because the add function makes its own copy. */
    viewSubtree_p = sub;
    /* Defaults for a new family: no mask, type 1 (included), nonVolatile storage and notReady,
       though the status is reset to 0 below. */
    snmp_vacm_view_config c = {{vlen, viewName}, sub, NULL, 1, 3, 3};
    snmp_vacm_viewEntry *e;
    if (snmp_vacm_add_view_entry(&c) || !(e = snmp_vacm_find_viewEntry(vlen, viewName, sub))) {
        *status = SNMP_ERR_GENERR;
        return NULL;
    }
    e->rowStatus = 0;
    e->requestedStatus = 0;
    e->flags = VACM_NEW | VACM_COMPLETE;
    return e;
}
static void view_free_copy(void *copy) {
    snmp_vacm_viewEntry *c = (snmp_vacm_viewEntry *)copy;
    if (!c) return;
    free(c->viewName.bytes);
    snmp_free_container(c->subtree);
    snmp_free_container(c->mask);
    free(c);
}
static void *view_copy(const void *row) {
    const snmp_vacm_viewEntry *e = (const snmp_vacm_viewEntry *)row;
    snmp_vacm_viewEntry *c = (snmp_vacm_viewEntry *)calloc(1, sizeof *c);
    if (!c) return NULL;
    *c = *e;
    c->viewName.bytes = NULL;
    /* The subtree and mask pointers taken over by the struct assignment are replaced here, before
       any error path could free the live row's containers. */
    c->subtree = snmp_create_oid_container_by_int(SNMP_SUBIDS(e->subtree), e->subtree->size_in_use);
    c->mask = vacm_mask_copy(e->mask);
    if (!c->subtree || (e->mask && !c->mask) || vacm_dup(&c->viewName, &e->viewName)) {
        view_free_copy(c);
        return NULL;
    }
    return c;
}
static void view_restore(void *row, const void *copy) {
    snmp_vacm_viewEntry *e = (snmp_vacm_viewEntry *)row;
    const snmp_vacm_viewEntry *u = (const snmp_vacm_viewEntry *)copy;
    snmp_container *m = vacm_mask_copy(u->mask);
    /* A null copy is an error only if the saved row had a mask; otherwise null is the correct
       value to restore. */
    if (u->mask && !m) return;
    snmp_free_container(e->mask);
    e->mask = m;
    e->familyType = u->familyType;
    e->storageType = u->storageType;
    e->rowStatus = u->rowStatus;
    e->requestedStatus = u->requestedStatus;
    e->flags = (uint8_t)((u->flags & ~VACM_REQUEST_BITS) | (e->flags & VACM_REQUEST_BITS));
}
static vacm_row_hdr view_hdr(void *row) {
    snmp_vacm_viewEntry *e = (snmp_vacm_viewEntry *)row;
    vacm_row_hdr h = {&e->storageType, &e->rowStatus, NULL, &e->requestedStatus, &e->flags, &e->flags};
    return h;
}
static int view_hook(void *row, int32_t op, const void *values) {
    snmp_vacm_view_config c;
    view_config((const snmp_vacm_viewEntry *)(values ? values : row), &c);
    int rc = (int)do_check_remote_set_rc(op, remote_snmp_vacm_view_set(op, &c));
    if (rc == 0 && op == SNMP_OP_COMMIT && c.rowStatus == 6) {
        vacm_forget_pending(row);
        view_remove(row);
    }
    return rc;
}

/* Uses the list's own ordering function for equality, so it agrees with the duplicate test of
   snmp_vacm_add_view_entry. The mask plays no part: the subtree is compared subidentifier by
   subidentifier. */
snmp_vacm_viewEntry *snmp_vacm_find_viewEntry(uint32_t name_len, const uint8_t *name, const snmp_container *subtree) {
    if (name_len == 0 || name_len > 32 || !name || !subtree || subtree->size_in_use == 0 || subtree->size_in_use > 128)
        return NULL;
    snmp_adminString n = {name_len, (uint8_t *)(uintptr_t)name};
    for (view_node *v = viewTable_p; v; v = v->next)
        if (vacm_view_order(&n, subtree, &v->entry) == 0) return &v->entry;
    return NULL;
}

/* Each row gives the entry's OID below vacm_subtree and its length, then the first and last
   readable column, the storage and status columns, the two flags and a read-only mark, followed by
   the callbacks. Groups, for example, use columns 3 to 5 with storage in 4 and status in 5. The
   context table is read-only and has no write callbacks. The order must match the enum below,
   which indexes this array. */
static vacm_table vacm_tables[4] = {
    {{1, 1, 0}, 2, 1, 1, 0, 0, 0, 0, 1, ctx_first, ctx_next, ctx_encode, ctx_get, NULL, NULL, NULL, NULL, NULL, NULL,
     NULL, NULL, NULL, {0}, {0}, 0, NULL, NULL, 0},
    {{2, 1, 0}, 2, 3, 5, 4, 5, VACM_COMPLETE, VACM_AGING, 0, grp_first, grp_next, grp_encode, grp_get, grp_type, grp_set,
     grp_create, grp_copy, grp_restore, grp_free_copy, grp_hdr, grp_hook, grp_remove, {0}, {0}, 0, NULL, NULL, 0},
    {{4, 1, 0}, 2, 4, 9, 8, 9, VACM_COMPLETE, VACM_AGING, 0, acc_first, acc_next, acc_encode, acc_get, acc_type, acc_set,
     acc_create, acc_copy, acc_restore, acc_free_copy, acc_hdr, acc_hook, acc_remove, {0}, {0}, 0, NULL, NULL, 0},
    {{5, 2, 1}, 3, 3, 6, 5, 6, VACM_COMPLETE, VACM_AGING, 0, view_first, view_next, view_encode, view_get, view_type,
     view_set, view_create, view_copy, view_restore, view_free_copy, view_hdr, view_hook, view_remove, {0}, {0}, 0, NULL, NULL, 0},
};
enum { VACM_CTX, VACM_GRP, VACM_ACC, VACM_VIEW };

/* A scalar at 5.1 below the module's subtree, so it sits between the access table (4.1) and the
   view table (5.2.1). */
static snmp_row_scalar vacm_spinlock_object = {{5, 1, 0}, 2, vacm_spinlock_get, vacm_spinlock_do};
/* Listed in ascending OID order: 1.1, 2.1, 4.1, 5.1, 5.2.1. Each element sets either the table or
   the scalar and leaves the other null. */
static snmp_row_object vacm_objects[5] = {{&vacm_tables[VACM_CTX], NULL}, {&vacm_tables[VACM_GRP], NULL},
                                          {&vacm_tables[VACM_ACC], NULL}, {NULL, &vacm_spinlock_object},
                                          {&vacm_tables[VACM_VIEW], NULL}};

/* Drops the pending and undo values but leaves the lock's current value alone. */
static void vacm_reset_spinlock(void) {
    spinlock_pending = -1;
    spinlock_undo = -1;
}

static snmp_row_module vacm_module = {vacm_subtree, VACM_SUBTREE_LEN, vacm_objects, 5, 0, vacm_reset_spinlock};

static void vacm_forget_pending(void *row) { snmp_rows_forget_pending(&vacm_module, row); }

static int vacm_spinlock_get(snmp_binder *b, snmp_varBind *vb) {
    return snmp_rows_put_int(vb, spinlock, SNMP_TC_TestAndIncr) ? doGenErr(b) : 0;
}

/* Passes the three lock variables by address, so the shared code can stage, commit and undo a
   change while their storage stays here. */
static int vacm_spinlock_do(snmp_binder *b, snmp_varBind *vb) {
    return snmp_rows_spinlock_op(&vacm_module, b, vb, &spinlock, &spinlock_pending, &spinlock_undo);
}

/* The three wrappers differ only in the table they pick. Contexts have no wrapper, as their rows
   carry no status. */
void snmp_vacm_cleanup_groupTable(uint32_t mode) { snmp_rows_cleanup(&vacm_module, &vacm_tables[VACM_GRP], mode); }
void snmp_vacm_cleanup_accessTable(uint32_t mode) { snmp_rows_cleanup(&vacm_module, &vacm_tables[VACM_ACC], mode); }
void snmp_vacm_cleanup_viewTable(uint32_t mode) { snmp_rows_cleanup(&vacm_module, &vacm_tables[VACM_VIEW], mode); }

void snmp_vacm_cleanup(void) {
    snmp_vacm_cleanup_groupTable(0);
    snmp_vacm_cleanup_accessTable(0);
    snmp_vacm_cleanup_viewTable(0);
}

int snmp_vacm_request(snmp_binder *b) { return snmp_rows_request(&vacm_module, b); }


/* Adds the default context with the empty name, starts the spin lock and registers the handler for
   the module's subtree. The result is that of adding the context, so a second call returns
   SNMP_RC_DUPLICATE, although it sets the lock and registers again. */
int snmp_vacm_init(void) {
    snmp_adminString none = {0, NULL};
    int rc = snmp_vacm_add_context_entry(&none);
    /* The mask keeps the time within the non-negative range of an int32_t. The maximum is replaced
       by 0, the value TestAndIncr wraps to. */
    spinlock = (int32_t)(time(NULL) & 0x7FFFFFFF);
    if (spinlock == 2147483647) spinlock = 0;
    spinlock_pending = -1;
    spinlock_undo = -1;
    snmp_container *oid = snmp_create_oid_container_by_int(vacm_subtree, VACM_SUBTREE_LEN);
    if (!oid) return SNMP_RC_OUT_OF_MEMORY;
    snmp_register_subtree_with_moh(0, oid, snmp_vacm_request, 0, SNMP_MOH_SECOND_SET | SNMP_MOH_FINAL);
    snmp_free_container(oid);
    return rc;
}

int snmp_vacm_create_initial_mibViews(int configuration) {
    static const char *const semi[] = {"1.3.6.1.2.1.1", "1.3.6.1.2.1.11", "1.3.6.1.6.3.10.2.1", "1.3.6.1.6.3.11.2.1",
                                       "1.3.6.1.6.3.15.1.1"};
    int rc = 0, r;
    switch (configuration) {
    case 1:
        if ((r = snmp_vacm_add_viewFamilyMember("internet", "1.3.6.1", NULL, 1, 3))) rc = r;
        if ((r = snmp_vacm_add_viewFamilyMember("restricted", "1.3.6.1", NULL, 1, 3))) rc = r;
        return rc;
    case 2:
        if ((r = snmp_vacm_add_viewFamilyMember("internet", "1.3.6.1", NULL, 1, 3))) rc = r;
        for (size_t i = 0; i < sizeof semi / sizeof semi[0]; i++)
            if ((r = snmp_vacm_add_viewFamilyMember("restricted", semi[i], NULL, 1, 3))) rc = r;
        return rc;
    case 3: return 0;
    default: return -1;
    }
}

int32_t snmp_vacm_get_spinlock(void) { return spinlock; }
/* Sets the value directly, without the test-and-increment check that SNMP requests go through, and
   leaves the pending and undo values as they are. */
void snmp_vacm_set_spinlock(int32_t value) { spinlock = value; }
