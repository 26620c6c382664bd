/* The SNMP-NOTIFICATION-MIB tables under snmpNotifyObjects (1.3.6.1.6.3.13.1). */
#include "snmp_notifytab.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "snmp_print.h"
#include "snmp_rowtable.h"
#include "snmp_community.h"
#include "snmp_fwrkmib.h"
#include "snmp_target.h"
#include "ywn.h"

/* Keeps the notify, filter profile and filter rows in three linked lists sorted by index, and
   serves them to SNMP requests and to notification sending. Rows enter through the add functions,
   which copy the caller's strings; a set request that creates a row takes the same path. One row
   module hands the tables' callbacks to the snmp_rows functions, which pass entry pointers around,
   not list nodes. A commit with row status 6 drops the row's pending state and then the row.
   snmp_notify_generate walks the notify rows, finds targets by tag and sends to those the access
   rules allow. */
typedef struct notify_node {
    struct notify_node *next;
    snmp_notify_notifyEntry entry;
} notify_node;
typedef struct filterP_node {
    struct filterP_node *next;
    snmp_notify_filterPEntry entry;
} filterP_node;
typedef struct filter_node {
    struct filter_node *next;
    snmp_notify_filterEntry entry;
} filter_node;

/* The list heads own their nodes, and the nodes own their strings and containers. Each list stays
   sorted in index order, because the first and next callbacks hand out rows in list order and a
   walk of the MIB needs ascending OIDs. */
static notify_node *notifyTable_p;
static filterP_node *filterPTable_p;
static filter_node *filterTable_p;
/* Each holds the code of the last add that failed in its table. A successful add does not clear
   it, and a duplicate is returned without being stored here. */
int snmp_notify_create_rc, snmp_notify_create_filterP_rc, snmp_notify_create_filter_rc;
/* Scratch space the create callbacks decode a row's index into. The next create overwrites it,
   which is harmless to the rows since the add functions copy the names. */
static uint8_t notiName[32], paramsName[32], profileName[32];
static snmp_container *filterSubtree_p;

/* Bits kept in an entry's flags byte beside the SNMP_ROW_ bits of the row functions, so a new bit
   here must not overlap those. */
enum { NOTIFY_COMPLETE = 0x10, NOTIFY_AGING = 0x20 };
#define NOTIFY_SUBTREE_LEN 8u
static const uint32_t notify_subtree[NOTIFY_SUBTREE_LEN] = {1, 3, 6, 1, 6, 3, 13, 1};


/* Leaves t empty before anything can fail, so a cleanup path does not meet a stale pointer. Length
   0 succeeds with null bytes, while a length without bytes is SNMP_RC_NULL_PTR. The cast only
   drops const to fit the struct; s serves as the source of the copy. */
static int nt_copy(snmp_adminString *t, uint32_t len, const uint8_t *bytes) {
    t->length = 0;
    t->bytes = NULL;
    if (len == 0) return 0;
    if (!bytes) return SNMP_RC_NULL_PTR;
    snmp_adminString s = {len, (uint8_t *)(uintptr_t)bytes};
    return snmp_copy_adminString(t, &s);
}

/* Null comes back both for no mask and for a failed allocation, so callers test m as well to tell
   the two apart. */
static snmp_container *nt_mask_copy(const snmp_container *m) {
    if (!m) return NULL;
    /* One octet more than the mask needs, so an empty mask still asks for a container of size 1
       and stays distinct from no mask at all. */
    snmp_container *c = snmp_create_container(SNMP_VALUE_REP_OCTETS, m->size_in_use + 1u);
    if (!c) return NULL;
    memcpy(SNMP_OCTETS(c), SNMP_OCTETS(m), m->size_in_use);
    c->size_in_use = m->size_in_use;
    c->smi_type = SNMP_SMI_OCTET_STRING;
    return c;
}

/* Compares as an IMPLIED index does, by octets without the length first, to match
   nt_implied_encode. Below 0 means the row's name sorts before the given one. */
static int nt_implied(const snmp_adminString *a, uint32_t len, const uint8_t *bytes) {
    snmp_adminString b = {len, (uint8_t *)(uintptr_t)bytes};
    return snmp_compare_adminString_implied(a, &b, 1);
}

/* Filter order: profile name (length first), then the subtree in OID order. */
static int nt_filter_order(const snmp_notify_filterEntry *e, uint32_t len, const uint8_t *name, const snmp_container *sub) {
    /* The final 0 asks for the length-first order, since a filter index carries the profile name's
       length ahead of its octets. */
    snmp_adminString b = {len, (uint8_t *)(uintptr_t)name};
    int c = snmp_compare_adminString_implied(&e->profileName, &b, 0);
    if (c) return c;
    uint32_t m = e->subtree->size_in_use < sub->size_in_use ? e->subtree->size_in_use : sub->size_in_use;
    for (uint32_t i = 0; i < m; i++)
        if (SNMP_SUBIDS(e->subtree)[i] != SNMP_SUBIDS(sub)[i]) return SNMP_SUBIDS(e->subtree)[i] < SNMP_SUBIDS(sub)[i] ? -1 : 1;
    return e->subtree->size_in_use < sub->size_in_use ? -1 : e->subtree->size_in_use > sub->size_in_use ? 1 : 0;
}

/* Checks the lengths, finds the sorted place, then builds the whole node before linking it, so a
   failure leaves the list as it was. The caller keeps ownership of everything c points to. */
int snmp_notify_add_notify_entry(const snmp_notify_notify_config *c) {
    if (!c || !c->name || (c->tag_len && !c->tag)) return snmp_notify_create_rc = SNMP_RC_NULL_PTR;
    if (c->name_len == 0 || c->name_len > 32 || c->tag_len > 255) return snmp_notify_create_rc = SNMP_RC_INCORRECT_LENGTH;
    /* Type 2 is inform in the SNMP-NOTIFICATION-MIB. Such rows are not accepted, in line with
       snmp_notify_generate, which sends for type 1 only. */
    if (c->type == 2) return snmp_notify_create_rc = SNMP_RC_NOK;
    /* at points to the link to change rather than to a node, so an empty list, the head and the
       tail need no cases of their own. Adding "b" to "a", "c" passes "a", stops at "c" and links
       in between. */
    notify_node **at = &notifyTable_p;
    for (; *at; at = &(*at)->next) {
        int o = nt_implied(&(*at)->entry.name, c->name_len, c->name);
        if (o == 0) return SNMP_RC_DUPLICATE;
        if (o > 0) break;
    }
    notify_node *n = (notify_node *)calloc(1, sizeof *n);
    if (!n) return snmp_notify_create_rc = SNMP_RC_OUT_OF_MEMORY;
    int rc = nt_copy(&n->entry.name, c->name_len, c->name);
    if (!rc) rc = nt_copy(&n->entry.tag, c->tag_len, c->tag);
    /* The tag is copied last, so when either copy fails the name is the only string that may have
       to be freed. */
    if (rc) {
        free(n->entry.name.bytes);
        free(n);
        return snmp_notify_create_rc = rc;
    }
    n->entry.type = c->type;
    n->entry.storageType = c->storageType;
    n->entry.rowStatus = c->rowStatus;
    /* A row added by configuration counts as complete at once. notify_create replaces this value
       for rows made by a set request. */
    n->entry.flags = NOTIFY_COMPLETE;
    n->next = *at;
    *at = n;
    return 0;
}

/* Works like the notify add, but is keyed by the target parameters' name. The profile name is
   required here, which is why filterP_create has to pass a placeholder. */
int snmp_notify_add_filter_profile_entry(const snmp_notify_filter_profile_config *c) {
    if (!c || !c->paramsName || !c->profileName) return snmp_notify_create_filterP_rc = SNMP_RC_NULL_PTR;
    if (c->paramsName_len == 0 || c->paramsName_len > 32 || c->profileName_len == 0 || c->profileName_len > 32)
        return snmp_notify_create_filterP_rc = SNMP_RC_INCORRECT_LENGTH;
    filterP_node **at = &filterPTable_p;
    for (; *at; at = &(*at)->next) {
        int o = nt_implied(&(*at)->entry.paramsName, c->paramsName_len, c->paramsName);
        if (o == 0) return SNMP_RC_DUPLICATE;
        if (o > 0) break;
    }
    filterP_node *n = (filterP_node *)calloc(1, sizeof *n);
    if (!n) return snmp_notify_create_filterP_rc = SNMP_RC_OUT_OF_MEMORY;
    int rc = nt_copy(&n->entry.paramsName, c->paramsName_len, c->paramsName);
    if (!rc) rc = nt_copy(&n->entry.profileName, c->profileName_len, c->profileName);
    if (rc) {
        free(n->entry.paramsName.bytes);
        free(n);
        return snmp_notify_create_filterP_rc = rc;
    }
    n->entry.storageType = c->storageType;
    n->entry.rowStatus = c->rowStatus;
    n->entry.flags = NOTIFY_COMPLETE;
    n->next = *at;
    *at = n;
    return 0;
}

int snmp_notify_add_filter_entry(const snmp_notify_filter_config *c) {
    if (!c || !c->profileName || !c->subtree) return snmp_notify_create_filter_rc = SNMP_RC_NULL_PTR;
    /* The limits fit each other: an OID has at most 128 subidentifiers and the mask spends one bit
       on each, so 16 octets (16 * 8 = 128) cover the longest subtree. */
    if (c->profileName_len == 0 || c->profileName_len > 32 || c->subtree->value_rep != SNMP_VALUE_REP_OID ||
        c->subtree->size_in_use == 0 || c->subtree->size_in_use > 128 || (c->mask && c->mask->size_in_use > 16))
        return snmp_notify_create_filter_rc = SNMP_RC_INCORRECT_LENGTH;
    filter_node **at = &filterTable_p;
    for (; *at; at = &(*at)->next) {
        /* The mask is not part of the key: the same profile and subtree with another mask is still
           a duplicate. */
        int o = nt_filter_order(&(*at)->entry, c->profileName_len, c->profileName, c->subtree);
        if (o == 0) return SNMP_RC_DUPLICATE;
        if (o > 0) break;
    }
    filter_node *n = (filter_node *)calloc(1, sizeof *n);
    if (!n) return snmp_notify_create_filter_rc = SNMP_RC_OUT_OF_MEMORY;
    snmp_notify_filterEntry *e = &n->entry;
    e->subtree = snmp_create_oid_container_by_int(SNMP_SUBIDS(c->subtree), c->subtree->size_in_use);
    e->mask = nt_mask_copy(c->mask);
    /* The name is copied only if the containers were made, and it is the last step. On failure
       there is therefore no name to free, only the subtree and the mask. */
    if (!e->subtree || (c->mask && !e->mask) || nt_copy(&e->profileName, c->profileName_len, c->profileName)) {
        snmp_free_container(e->subtree);
        snmp_free_container(e->mask);
        free(n);
        return snmp_notify_create_filter_rc = SNMP_RC_NOK;
    }
    e->type = c->type;
    e->storageType = c->storageType;
    e->rowStatus = c->rowStatus;
    n->next = *at;
    *at = n;
    return 0;
}

/* Adds an active row (status 1) from a profile name and an OID text. The parsed OID can be freed
   at once because the add made its own copy; the mask stays the caller's too. A null argument or a
   text that does not parse gives SNMP_RC_NOK, otherwise the add's code is returned. */
int snmp_notify_add_filterMember(const char *profile, const char *subtree, const snmp_container *mask, int32_t type,
                                 int32_t storage) {
    if (!profile || !subtree) return SNMP_RC_NOK;
    snmp_container *oid = snmp_create_oid_container(subtree);
    if (!oid) return SNMP_RC_NOK;
    snmp_notify_filter_config c = {(uint32_t)strlen(profile), (const uint8_t *)profile, oid, mask, type, storage, 1};
    int rc = snmp_notify_add_filter_entry(&c);
    snmp_free_container(oid);
    return rc;
}

snmp_notify_notifyEntry *snmp_first_notify_Entry(void) { return notifyTable_p ? &notifyTable_p->entry : NULL; }

/* The answer points into the live row, so it is valid only until that row is removed. Rows of
   whatever status are found; a caller that needs an active one must check rowStatus itself. */
snmp_notify_notifyEntry *snmp_notify_find_notifyEntry(uint32_t len, const uint8_t *name) {
    if (len == 0 || len > 32 || !name) return NULL;
    for (notify_node *n = notifyTable_p; n; n = n->next)
        if (nt_implied(&n->entry.name, len, name) == 0) return &n->entry;
    return NULL;
}

snmp_notify_filterPEntry *snmp_notify_find_filterPEntry(uint32_t len, const uint8_t *name) {
    if (len == 0 || len > 32 || !name) return NULL;
    for (filterP_node *n = filterPTable_p; n; n = n->next)
        if (nt_implied(&n->entry.paramsName, len, name) == 0) return &n->entry;
    return NULL;
}

/* Finds the row with exactly this subtree, not the rows whose subtree covers it; that is the task
   of snmp_notify_filter_match. */
snmp_notify_filterEntry *snmp_notify_find_filterEntry(uint32_t len, const uint8_t *name, const snmp_container *sub) {
    if (len == 0 || len > 32 || !name || !sub || sub->size_in_use == 0 || sub->size_in_use > 128) return NULL;
    for (filter_node *n = filterTable_p; n; n = n->next)
        if (nt_filter_order(&n->entry, len, name, sub) == 0) return &n->entry;
    return NULL;
}

/* Finds the node by the entry's address, not by its name, so a copy of a row removes nothing. The
   node is unlinked before it is freed, and the return is needed because at then leads to the
   following row. */
static void notify_remove(void *row) {
    for (notify_node **at = &notifyTable_p; *at; at = &(*at)->next)
        if (&(*at)->entry == row) {
            notify_node *n = *at;
            *at = n->next;
            free(n->entry.name.bytes);
            free(n->entry.tag.bytes);
            free(n);
            return;
        }
}
static void filterP_remove(void *row) {
    for (filterP_node **at = &filterPTable_p; *at; at = &(*at)->next)
        if (&(*at)->entry == row) {
            filterP_node *n = *at;
            *at = n->next;
            free(n->entry.paramsName.bytes);
            free(n->entry.profileName.bytes);
            free(n);
            return;
        }
}
static void filter_remove(void *row) {
    for (filter_node **at = &filterTable_p; *at; at = &(*at)->next)
        if (&(*at)->entry == row) {
            filter_node *n = *at;
            *at = n->next;
            free(n->entry.profileName.bytes);
            snmp_free_container(n->entry.subtree);
            snmp_free_container(n->entry.mask);
            free(n);
            return;
        }
}

/* Declared ahead because its body needs notify_module, whose descriptors in turn name the
   callbacks below. */
static void notify_forget_pending(void *row);

int snmp_notify_destroy_notify_table(void) {
    while (notifyTable_p) {
        /* Must come before the removal: once the node is freed, pending work that still names this
           row would point to freed memory. The loop takes the head each time, so it ends with an
           empty list. */
        notify_forget_pending(&notifyTable_p->entry);
        notify_remove(&notifyTable_p->entry);
    }
    return 0;
}
int snmp_notify_destroy_filter_profile_table(void) {
    while (filterPTable_p) {
        notify_forget_pending(&filterPTable_p->entry);
        filterP_remove(&filterPTable_p->entry);
    }
    return 0;
}
int snmp_notify_destroy_filter_table(void) {
    while (filterTable_p) {
        notify_forget_pending(&filterTable_p->entry);
        filter_remove(&filterTable_p->entry);
    }
    return 0;
}

/* Answers 0 when oid lies in the filter's subtree and -1 when it does not. An OID shorter than the
   subtree cannot match, while subidentifiers beyond the subtree's length are not looked at. */
int snmp_notify_filter_match(const snmp_container *oid, const snmp_notify_filterEntry *f) {
    if (!oid || !f || !f->subtree) return SNMP_RC_NULL_PTR;
    uint32_t n = f->subtree->size_in_use;
    if (oid->size_in_use < n) return -1;
    uint32_t mask_len = f->mask ? f->mask->size_in_use : 0;
    for (uint32_t i = 0; i < n; i++) {
        int exact = 1;
        /* Bits run from the high end of each octet: 1 demands equality, 0 accepts whatever value
           stands there. With mask octet 0xA0, position 1 gives (0xA0 >> 6) & 1 = 0, a wildcard,
           and position 2 gives (0xA0 >> 5) & 1 = 1. Positions past the mask's end must be equal,
           so no mask means an exact prefix. */
        if (i < 8u * mask_len) exact = (SNMP_OCTETS(f->mask)[i / 8u] >> (7u - i % 8u)) & 1u;
        if (exact && SNMP_SUBIDS(oid)[i] != SNMP_SUBIDS(f->subtree)[i]) return -1;
    }
    return 0;
}

/* The longest matching subtree of the profile decides: 0 included, -1 excluded. The answer is -2
   when the profile has no active row, and also when it has rows but none matches. */
int snmp_notify_oid_in_filter(uint32_t len, const uint8_t *profile, const snmp_container *oid) {
    snmp_adminString p = {len, (uint8_t *)(uintptr_t)profile};
    int decision = -2, any = 0;
    uint32_t longest = 0;
    for (filter_node *n = filterTable_p; n; n = n->next) {
        const snmp_notify_filterEntry *e = &n->entry;
        if (e->rowStatus != 1 || snmp_compare_adminString_implied(&e->profileName, &p, 0) != 0) continue;
        any = 1;
        uint32_t l = e->subtree->size_in_use;
        if (snmp_notify_filter_match(oid, e) == 0 && l >= longest) {
            decision = e->type == 1 ? 0 : -1;
            longest = l;
        }
    }
    return any ? decision : -2;
}

/* -- the request handler's view of the tables -- */

static uint32_t nt_implied_encode(const snmp_adminString *s, uint32_t *out) {
    /* One subidentifier per octet with no length in front, since the name is the last part of the
       index: "ab" becomes 97, 98 and the result is 2. */
    for (uint32_t i = 0; i < s->length; i++) out[i] = s->bytes[i];
    return s->length;
}

static void *notify_first(void) { return snmp_first_notify_Entry(); }
static void *notify_next(void *row) {
    /* Steps back from the entry to the node around it. The row must therefore be the one inside a
       list node; a copy made by notify_copy is not in a node and would give a wild pointer. */
    notify_node *n = (notify_node *)((char *)row - offsetof(notify_node, entry));
    return n->next ? &n->next->entry : NULL;
}
static uint32_t notify_encode(const void *row, uint32_t *out) {
    return nt_implied_encode(&((const snmp_notify_notifyEntry *)row)->name, out);
}
/* Column 1 is the name, which is the index and is not served. The descriptor's range is 2 to 5, so
   the default arm stands for column 5, the row status. */
static int notify_get(snmp_varBind *vb, uint32_t col, const void *row) {
    const snmp_notify_notifyEntry *e = (const snmp_notify_notifyEntry *)row;
    switch (col) {
    case 2: return snmp_rows_put_value(vb, e->tag.bytes, e->tag.length, SNMP_SMI_OCTET_STRING, SNMP_TC_NONE);
    case 3: return snmp_rows_put_int(vb, e->type, SNMP_TC_NONE);
    case 4: return snmp_rows_put_int(vb, e->storageType, SNMP_TC_StorageType);
    default: return snmp_rows_put_int(vb, e->rowStatus, SNMP_TC_RowStatus);
    }
}
static uint8_t notify_type(uint32_t col) { return col == 2 ? SNMP_SMI_OCTET_STRING : SNMP_SMI_INTEGER; }
/* Only the tag can be set here. The type keeps the value the row was created with, and storage
   type and row status are reached through notify_hdr. Storing a tag, of at most 255 octets, is
   what makes a new row complete. */
static uint32_t notify_set(uint32_t col, void *row, const snmp_container *v) {
    snmp_notify_notifyEntry *e = (snmp_notify_notifyEntry *)row;
    if (col == 3) return SNMP_ERR_NOTWRITABLE;
    uint32_t st = snmp_rows_set_string(&e->tag, v, 255);
    if (!st) e->flags |= NOTIFY_COMPLETE;
    return st;
}
/* Makes the row a set request names but the table lacks. An index that is not a name of 1 to 32
   octets gives SNMP_ERR_NOCREATION; a failed add or lookup gives SNMP_ERR_GENERR. */
static void *notify_create(const uint32_t *t, uint32_t n, uint32_t *status) {
    uint32_t at = 0, len = 0;
    if (snmp_rows_take_string(t, n, &at, 1, 32, 1, notiName, &len)) {
        *status = SNMP_ERR_NOCREATION;
        return NULL;
    }
    /* Starting values: empty tag, type 1 (trap), storage type 3 (nonVolatile) and row status 3
       (notReady). */
    snmp_notify_notify_config c = {len, notiName, 0, NULL, 1, 3, 3};
    snmp_notify_notifyEntry *e;
    if (snmp_notify_add_notify_entry(&c) || !(e = snmp_notify_find_notifyEntry(len, notiName))) {
        *status = SNMP_ERR_GENERR;
        return NULL;
    }
    /* The add stored a status and marked the row complete. Both are taken back, so that the row
       stays incomplete until its tag is set and the generator, which wants status 1, passes it
       over. */
    e->rowStatus = 0;
    e->requestedStatus = 0;
    e->flags = SNMP_ROW_NEW;
    return e;
}
static void notify_free_copy(void *copy) {
    snmp_notify_notifyEntry *c = (snmp_notify_notifyEntry *)copy;
    if (!c) return;
    free(c->name.bytes);
    free(c->tag.bytes);
    free(c);
}
/* Takes a deep copy of a row's values, detached from the list. It must be released with
   notify_free_copy, not with notify_remove. */
static void *notify_copy(const void *row) {
    const snmp_notify_notifyEntry *e = (const snmp_notify_notifyEntry *)row;
    snmp_notify_notifyEntry *c = (snmp_notify_notifyEntry *)calloc(1, sizeof *c);
    if (!c) return NULL;
    *c = *e;
    /* The struct assignment also copied the row's pointers. They are cleared before the copies so
       that a failure below does not free strings the row still owns. */
    c->name.bytes = c->tag.bytes = NULL;
    if (nt_copy(&c->name, e->name.length, e->name.bytes) || nt_copy(&c->tag, e->tag.length, e->tag.bytes)) {
        notify_free_copy(c);
        return NULL;
    }
    return c;
}
/* Puts saved values back into the live row; copy stays intact and remains its holder's to free.
   The tag is duplicated before anything changes, so running out of memory leaves the row as it
   was. */
static void notify_restore(void *row, const void *copy) {
    snmp_notify_notifyEntry *e = (snmp_notify_notifyEntry *)row;
    const snmp_notify_notifyEntry *u = (const snmp_notify_notifyEntry *)copy;
    snmp_adminString tag;
    if (nt_copy(&tag, u->tag.length, u->tag.bytes)) return;
    free(e->tag.bytes);
    /* The name is the row's sort key and its own allocation, so it is kept across the struct
       assignment. Taking the copy's pointer instead would have two owners free the same bytes. */
    snmp_adminString name = e->name;
    uint8_t progress = e->flags & SNMP_ROW_REQUEST_BITS;
    *e = *u;
    e->name = name;
    e->tag = tag;
    /* Completeness comes back from the copy, but the request bits describe the request still
       running, so they stay as the live row has them. */
    e->flags = (uint8_t)((u->flags & ~SNMP_ROW_REQUEST_BITS) | progress);
}
/* Gives the row functions pointers to the fields they manage themselves. The flags byte appears
   twice because one byte holds both the request bits and the completeness bits. */
static snmp_row_hdr notify_hdr(void *row) {
    snmp_notify_notifyEntry *e = (snmp_notify_notifyEntry *)row;
    snmp_row_hdr h = {&e->storageType, NULL, &e->rowStatus, &e->requestedStatus, &e->flags, &e->flags};
    return h;
}
/* Reports an operation to the host's hook, with values in place of the row's own when they are
   given. c only borrows the strings, so the hook's record is good for the length of the call. */
static int notify_hook(void *row, int32_t op, const void *values) {
    const snmp_notify_notifyEntry *e = (const snmp_notify_notifyEntry *)(values ? values : row);
    snmp_notify_notify_config c = {e->name.length, e->name.bytes, e->tag.length, e->tag.bytes, e->type, e->storageType,
                                   e->rowStatus};
    int rc = (int)do_check_remote_set_rc(op, remote_snmp_notify_set(op, &c));
    /* Row status 6 is destroy. The row goes only after the hook accepted the commit, and row must
       not be used by the caller once this has returned 0 for it. */
    if (rc == 0 && op == SNMP_OP_COMMIT && c.rowStatus == 6) {
        notify_forget_pending(row);
        notify_remove(row);
    }
    return rc;
}

static void *filterP_first(void) { return filterPTable_p ? &filterPTable_p->entry : NULL; }
static void *filterP_next(void *row) {
    filterP_node *n = (filterP_node *)((char *)row - offsetof(filterP_node, entry));
    return n->next ? &n->next->entry : NULL;
}
static uint32_t filterP_encode(const void *row, uint32_t *out) {
    return nt_implied_encode(&((const snmp_notify_filterPEntry *)row)->paramsName, out);
}
static int filterP_get(snmp_varBind *vb, uint32_t col, const void *row) {
    const snmp_notify_filterPEntry *e = (const snmp_notify_filterPEntry *)row;
    if (col == 1)
        return snmp_rows_put_value(vb, e->profileName.bytes, e->profileName.length, SNMP_SMI_OCTET_STRING,
                                   SNMP_TC_SnmpAdminString);
    if (col == 2) return snmp_rows_put_int(vb, e->storageType, SNMP_TC_StorageType);
    return snmp_rows_put_int(vb, e->rowStatus, SNMP_TC_RowStatus);
}
static uint8_t filterP_type(uint32_t col) { return col == 1 ? SNMP_SMI_OCTET_STRING : SNMP_SMI_INTEGER; }
/* The profile name is the only column besides storage type and row status, so col needs no check.
   A stored name, of at most 32 octets, completes the row. */
static uint32_t filterP_set(uint32_t col, void *row, const snmp_container *v) {
    (void)col;
    snmp_notify_filterPEntry *e = (snmp_notify_filterPEntry *)row;
    uint32_t st = snmp_rows_set_string(&e->profileName, v, 32);
    if (!st) e->flags |= NOTIFY_COMPLETE;
    return st;
}
static void *filterP_create(const uint32_t *t, uint32_t n, uint32_t *status) {
    uint32_t at = 0, len = 0;
    if (snmp_rows_take_string(t, n, &at, 1, 32, 1, paramsName, &len)) {
        *status = SNMP_ERR_NOCREATION;
        return NULL;
    }
    /* The add refuses an empty profile name, so a new row is added with one placeholder octet,
       which is then freed. The row is left with no profile name and without NOTIFY_COMPLETE until
       a set supplies one. */
    static const uint8_t placeholder = 'x';
    snmp_notify_filter_profile_config c = {len, paramsName, 1, &placeholder, 3, 3};
    snmp_notify_filterPEntry *e;
    if (snmp_notify_add_filter_profile_entry(&c) || !(e = snmp_notify_find_filterPEntry(len, paramsName))) {
        *status = SNMP_ERR_GENERR;
        return NULL;
    }
    free(e->profileName.bytes);
    e->profileName.bytes = NULL;
    e->profileName.length = 0;
    e->rowStatus = 0;
    e->requestedStatus = 0;
    e->flags = SNMP_ROW_NEW;
    return e;
}
static void filterP_free_copy(void *copy) {
    snmp_notify_filterPEntry *c = (snmp_notify_filterPEntry *)copy;
    if (!c) return;
    free(c->paramsName.bytes);
    free(c->profileName.bytes);
    free(c);
}
static void *filterP_copy(const void *row) {
    const snmp_notify_filterPEntry *e = (const snmp_notify_filterPEntry *)row;
    snmp_notify_filterPEntry *c = (snmp_notify_filterPEntry *)calloc(1, sizeof *c);
    if (!c) return NULL;
    *c = *e;
    c->paramsName.bytes = c->profileName.bytes = NULL;
    if (nt_copy(&c->paramsName, e->paramsName.length, e->paramsName.bytes) ||
        nt_copy(&c->profileName, e->profileName.length, e->profileName.bytes)) {
        filterP_free_copy(c);
        return NULL;
    }
    return c;
}
/* Follows notify_restore: the profile name is duplicated first, the row keeps its index string,
   and its request bits survive the assignment. */
static void filterP_restore(void *row, const void *copy) {
    snmp_notify_filterPEntry *e = (snmp_notify_filterPEntry *)row;
    const snmp_notify_filterPEntry *u = (const snmp_notify_filterPEntry *)copy;
    snmp_adminString p;
    if (nt_copy(&p, u->profileName.length, u->profileName.bytes)) return;
    free(e->profileName.bytes);
    snmp_adminString name = e->paramsName;
    uint8_t progress = e->flags & SNMP_ROW_REQUEST_BITS;
    *e = *u;
    e->paramsName = name;
    e->profileName = p;
    e->flags = (uint8_t)((u->flags & ~SNMP_ROW_REQUEST_BITS) | progress);
}
static snmp_row_hdr filterP_hdr(void *row) {
    snmp_notify_filterPEntry *e = (snmp_notify_filterPEntry *)row;
    snmp_row_hdr h = {&e->storageType, NULL, &e->rowStatus, &e->requestedStatus, &e->flags, &e->flags};
    return h;
}
static int filterP_hook(void *row, int32_t op, const void *values) {
    const snmp_notify_filterPEntry *e = (const snmp_notify_filterPEntry *)(values ? values : row);
    snmp_notify_filter_profile_config c = {e->paramsName.length, e->paramsName.bytes, e->profileName.length,
                                           e->profileName.bytes, e->storageType, e->rowStatus};
    int rc = (int)do_check_remote_set_rc(op, remote_snmp_notify_filter_profile_set(op, &c));
    /* c.rowStatus is the status being committed, taken from values when given, so a destroy is
       seen even if the row itself holds another status. */
    if (rc == 0 && op == SNMP_OP_COMMIT && c.rowStatus == 6) {
        notify_forget_pending(row);
        filterP_remove(row);
    }
    return rc;
}

static void *filter_first(void) { return filterTable_p ? &filterTable_p->entry : NULL; }
static void *filter_next(void *row) {
    filter_node *n = (filter_node *)((char *)row - offsetof(filter_node, entry));
    return n->next ? &n->next->entry : NULL;
}
static uint32_t filter_encode(const void *row, uint32_t *out) {
    const snmp_notify_filterEntry *e = (const snmp_notify_filterEntry *)row;
    /* The name goes out with its length first, then the subtree without one, as it is the last
       part of the index. The factor 4 is the size of a subidentifier in bytes. */
    uint32_t k = snmp_rows_put_string(out, &e->profileName);
    memcpy(out + k, SNMP_SUBIDS(e->subtree), 4u * e->subtree->size_in_use);
    return k + e->subtree->size_in_use;
}
static int filter_get(snmp_varBind *vb, uint32_t col, const void *row) {
    const snmp_notify_filterEntry *e = (const snmp_notify_filterEntry *)row;
    switch (col) {
    case 2:
        return snmp_rows_put_value(vb, e->mask ? SNMP_OCTETS(e->mask) : NULL, e->mask ? e->mask->size_in_use : 0,
                                   SNMP_SMI_OCTET_STRING, SNMP_TC_NONE);
    case 3: return snmp_rows_put_int(vb, e->type, SNMP_TC_NONE);
    case 4: return snmp_rows_put_int(vb, e->storageType, SNMP_TC_StorageType);
    default: return snmp_rows_put_int(vb, e->rowStatus, SNMP_TC_RowStatus);
    }
}
static uint8_t filter_type(uint32_t col) { return col == 2 ? SNMP_SMI_OCTET_STRING : SNMP_SMI_INTEGER; }
/* Column 3 takes 1 (included) or 2 (excluded); the other column arriving here is the mask. The new
   mask is built before the old one is freed, so a failed allocation keeps the row's mask. */
static uint32_t filter_set(uint32_t col, void *row, const snmp_container *v) {
    snmp_notify_filterEntry *e = (snmp_notify_filterEntry *)row;
    if (col == 3) {
        if (SNMP_INT(v) != 1 && SNMP_INT(v) != 2) return SNMP_ERR_WRONGVALUE;
        e->type = SNMP_INT(v);
        return 0;
    }
    if (v->size_in_use > 16) return SNMP_ERR_WRONGLENGTH;
    snmp_container *m = nt_mask_copy(v);
    if (!m) return SNMP_ERR_RESOURCEUNAVAILABLE;
    snmp_free_container(e->mask);
    e->mask = m;
    return 0;
}
static void *filter_create(const uint32_t *t, uint32_t n, uint32_t *status) {
    uint32_t at = 0, len = 0;
    /* The index needs at least one subidentifier after the name. The full OID must also fit in
       128: 8 for the module's subtree, 3 for table, entry and column, and n for the index, so n =
       117 passes and 118 is refused. */
    if (snmp_rows_take_string(t, n, &at, 1, 32, 0, profileName, &len) || at >= n || NOTIFY_SUBTREE_LEN + 3 + n > 128) {
        *status = SNMP_ERR_NOCREATION;
        return NULL;
    }
    /* Made at the first create and kept for later ones. The row does not hold on to it, since the
       add copies the subtree. */
    if (!filterSubtree_p) filterSubtree_p = snmp_create_container(SNMP_VALUE_REP_OID, 128);
    snmp_container *sub = filterSubtree_p ? snmp_fill_container_with_oid_by_int(filterSubtree_p, t + at, n - at) : NULL;
    if (!sub) {
        *status = SNMP_ERR_GENERR;
        return NULL;
    }
    filterSubtree_p = sub;
    snmp_notify_filter_config c = {len, profileName, sub, NULL, 1, 3, 3};
    snmp_notify_filterEntry *e;
    if (snmp_notify_add_filter_entry(&c) || !(e = snmp_notify_find_filterEntry(len, profileName, sub))) {
        *status = SNMP_ERR_GENERR;
        return NULL;
    }
    e->rowStatus = 0;
    e->requestedStatus = 0;
    e->flags = SNMP_ROW_NEW;
    return e;
}
static void filter_free_copy(void *copy) {
    snmp_notify_filterEntry *c = (snmp_notify_filterEntry *)copy;
    if (!c) return;
    free(c->profileName.bytes);
    snmp_free_container(c->subtree);
    snmp_free_container(c->mask);
    free(c);
}
/* The subtree and mask pointers the assignment took from the row are both replaced before the
   check, so filter_free_copy releases only what belongs to the copy. */
static void *filter_copy(const void *row) {
    const snmp_notify_filterEntry *e = (const snmp_notify_filterEntry *)row;
    snmp_notify_filterEntry *c = (snmp_notify_filterEntry *)calloc(1, sizeof *c);
    if (!c) return NULL;
    *c = *e;
    c->profileName.bytes = NULL;
    c->subtree = snmp_create_oid_container_by_int(SNMP_SUBIDS(e->subtree), e->subtree->size_in_use);
    c->mask = nt_mask_copy(e->mask);
    if (!c->subtree || (e->mask && !c->mask) || nt_copy(&c->profileName, e->profileName.length, e->profileName.bytes)) {
        filter_free_copy(c);
        return NULL;
    }
    return c;
}
/* Restores field by field rather than by struct assignment, which leaves the name and subtree, the
   row's sort key, alone. Only the mask needs memory, and it is fetched before anything changes. */
static void filter_restore(void *row, const void *copy) {
    snmp_notify_filterEntry *e = (snmp_notify_filterEntry *)row;
    const snmp_notify_filterEntry *u = (const snmp_notify_filterEntry *)copy;
    snmp_container *m = nt_mask_copy(u->mask);
    if (u->mask && !m) return;
    snmp_free_container(e->mask);
    e->mask = m;
    e->type = u->type;
    e->storageType = u->storageType;
    e->rowStatus = u->rowStatus;
    e->requestedStatus = u->requestedStatus;
    e->flags = (uint8_t)((u->flags & ~SNMP_ROW_REQUEST_BITS) | (e->flags & SNMP_ROW_REQUEST_BITS));
}
static snmp_row_hdr filter_hdr(void *row) {
    snmp_notify_filterEntry *e = (snmp_notify_filterEntry *)row;
    snmp_row_hdr h = {&e->storageType, NULL, &e->rowStatus, &e->requestedStatus, &e->flags, &e->flags};
    return h;
}
static int filter_hook(void *row, int32_t op, const void *values) {
    const snmp_notify_filterEntry *e = (const snmp_notify_filterEntry *)(values ? values : row);
    snmp_notify_filter_config c = {e->profileName.length, e->profileName.bytes, e->subtree, e->mask, e->type,
                                   e->storageType, e->rowStatus};
    int rc = (int)do_check_remote_set_rc(op, remote_snmp_notify_filter_set(op, &c));
    if (rc == 0 && op == SNMP_OP_COMMIT && c.rowStatus == 6) {
        notify_forget_pending(row);
        filter_remove(row);
    }
    return rc;
}

/* Filled by position, so the order must follow snmp_row_table. The numbers agree with notify_get:
   columns 2 to 5, storage type in 4, row status in 5. */
static snmp_row_table notify_table = {{1, 1, 0}, 2, 2, 5, 4, 5, NOTIFY_COMPLETE, NOTIFY_AGING, 0, notify_first,
                                      notify_next, notify_encode, notify_get, notify_type, notify_set, notify_create,
                                      notify_copy, notify_restore, notify_free_copy, notify_hdr, notify_hook,
                                      notify_remove, {0}, {0}, 0, NULL, NULL, 0};
static snmp_row_table filterP_table = {{2, 1, 0}, 2, 1, 3, 2, 3, NOTIFY_COMPLETE, NOTIFY_AGING, 0, filterP_first,
                                       filterP_next, filterP_encode, filterP_get, filterP_type, filterP_set,
                                       filterP_create, filterP_copy, filterP_restore, filterP_free_copy, filterP_hdr,
                                       filterP_hook, filterP_remove, {0}, {0}, 0, NULL, NULL, 0};
/* The completeness mask is 0, unlike in the other two tables: filter_create already gives a usable
   type and no mask, and filter_set does not set NOTIFY_COMPLETE. */
static snmp_row_table filter_table = {{3, 1, 0}, 2, 2, 5, 4, 5, 0, NOTIFY_AGING, 0, filter_first, filter_next,
                                      filter_encode, filter_get, filter_type, filter_set, filter_create, filter_copy,
                                      filter_restore, filter_free_copy, filter_hdr, filter_hook, filter_remove, {0}, {0}, 0, NULL, NULL, 0};
static snmp_row_object notify_objects[3] = {{&notify_table, NULL}, {&filterP_table, NULL}, {&filter_table, NULL}};
/* The one module the three tables share; the count 3 must follow the size of notify_objects. */
static snmp_row_module notify_module = {notify_subtree, NOTIFY_SUBTREE_LEN, notify_objects, 3, 0, NULL};

static void notify_forget_pending(void *row) { snmp_rows_forget_pending(&notify_module, row); }

int snmp_notify_request(snmp_binder *b) { return snmp_rows_request(&notify_module, b); }

void snmp_notify_cleanup(void) {
    snmp_rows_cleanup(&notify_module, &notify_table, 0);
    snmp_rows_cleanup(&notify_module, &filterP_table, 0);
    snmp_rows_cleanup(&notify_module, &filter_table, 0);
}

/* Registers snmp_notify_request for the whole subtree, so one handler answers for all three
   tables. The OID is released here whether or not the registration succeeded. */
int snmp_notify_init(void) {
    snmp_container *oid = snmp_create_oid_container_by_int(notify_subtree, NOTIFY_SUBTREE_LEN);
    if (!oid) return SNMP_RC_OUT_OF_MEMORY;
    int rc = snmp_register_subtree_with_moh(0, oid, snmp_notify_request, 0, SNMP_MOH_SECOND_SET | SNMP_MOH_FINAL);
    snmp_free_container(oid);
    return rc;
}

void snmp_notify_print_config(void) {
    printf("Current snmpNotifyTable:\n");
    for (notify_node *n = notifyTable_p; n; n = n->next)
        printf("  entry: %s, Tag: %s, Type: %ld\n", snmp_adminString_to_str(&n->entry.name),
               snmp_adminString_to_str(&n->entry.tag), (long)n->entry.type);
    printf("Current snmpNotifyFilterProfileTable:\n");
    for (filterP_node *n = filterPTable_p; n; n = n->next)
        printf("  entry: %s, profileName: %s\n", snmp_adminString_to_str(&n->entry.paramsName),
               snmp_adminString_to_str(&n->entry.profileName));
    printf("Current snmpNotifyFilterTable:\n");
    for (filter_node *n = filterTable_p; n; n = n->next) {
        char *sub = snmp_oid_to_string(n->entry.subtree);
        printf("  entry: %lu.%s.%s\n", (unsigned long)n->entry.profileName.length,
               snmp_adminString_to_str(&n->entry.profileName), sub ? sub : "");
        /* The OID text is an allocation of its own and is freed for each row; a null one was
           printed as an empty string. */
        free(sub);
        if (n->entry.mask) {
            printf("    mask: '");
            /* Two hex digits per octet, so a mask of 0xFF 0xA0 shows as 'ffa0'h. */
            for (uint32_t i = 0; i < n->entry.mask->size_in_use; i++) printf("%2.2x", SNMP_OCTETS(n->entry.mask)[i]);
            printf("'h, type: %d\n", (int)n->entry.type);
        } else {
            printf("    mask: none,  type: %d\n", (int)n->entry.type);
        }
    }
    fflush(stdout);
}

/* -- notification generation from the tables -- */

static int32_t notification_request_id = 1;
/* The engine's message generator.  The engine's trap originator, the one caller of
   snmp_generate_notification, lives beside it, so a program that originates notifications
   links it; the weak reference lets a program without it (cdpagent) link the module without
   the generator's host hooks. */
#pragma weak snmp_generate_packet
int snmp_generate_packet(snmp_request *request);
/* A sender a test puts in the generator's place, or null. */
static int (*notify_sender)(snmp_request *request);

void snmp_notify_set_sender(int (*sender)(snmp_request *request)) { notify_sender = sender; }

/* Answers 1 only if every variable's name lies in the access entry's notify view; one name outside
   it withholds the whole message from this target, rather than sending it shortened. */
static int notify_target_sees(const snmp_vacm_accessEntry *a, const snmp_request *r) {
    const snmp_adminString *v = &a->notifyViewName;
    for (uint32_t i = 0; i < r->varBind_count; i++) {
        /* In an SNMPv2 trap the second variable is snmpTrapOID.0, whose value names the
           notification. That value has to be in the view too, not just the variable's name. */
        if (i == 1 && r->varBinds[1].value && snmp_vacm_oid_in_view(v->length, v->bytes, r->varBinds[1].value, 0) != 0)
            return 0;
        if (!r->varBinds[i].name || snmp_vacm_oid_in_view(v->length, v->bytes, r->varBinds[i].name, 0) != 0) return 0;
    }
    return 1;
}

/* For each active notify row with a tag, goes through the targets carrying the tag, finds their
   parameters, group and access entry, and sends r once per target that passes. A target that fails
   a check is skipped without an error. */
int snmp_notify_generate(snmp_request *r) {
    TRC1_FUNCTION();
    if (!r) return SNMP_RC_NULL_PTR;
    int result = 0;
    r->error_status = 0;
    r->error_index = 0;
    /* A request without a context engine ID is taken to mean this engine. The filled value is not
       among the fields put back at the end, so it stays in the request. */
    if ((r->contextEngineID.length == 0 || !r->contextEngineID.bytes) && engine_ID_len) {
        if (snmp_fill_adminString_u(&r->contextEngineID, engine_ID, engine_ID_len)) return SNMP_RC_OUT_OF_MEMORY;
    }
    if (r->varBind_count == 0) return 0;
    /* The request borrows the rows' strings while it is sent; the caller gets its own fields back. */
    struct snmp_net_addr *saved_addr = r->address;
    uint8_t *saved_community = r->community;
    uint32_t saved_len = r->community_len;
    int32_t saved_version = r->version, saved_model = r->securityModel, saved_level = r->securityLevel;
    snmp_adminString saved_name = r->securityName;
    for (notify_node *n = notifyTable_p; n; n = n->next) {
        const snmp_notify_notifyEntry *e = &n->entry;
        if (e->rowStatus != 1 || e->tag.length == 0) continue;
        snmp_target_addrEntry *t = NULL;
        /* The previous target's name is the cursor: the first call passes none and starts at the
           beginning, and each continue below moves on to the next target with the same tag. */
        while ((t = snmp_target_find_addrEntry_by_tag(t ? t->name.length : 0, t ? t->name.bytes : NULL, e->tag.length,
                                                      e->tag.bytes))) {
            if (t->rowStatus != 1) continue;
            const snmp_target_paramsEntry *p = snmp_target_find_paramsEntry(t->params.length, t->params.bytes);
            if (!p || p->rowStatus != 1) continue;
            /* An SNMPv3 message carries the user-based security model (3) only; any other model
             * would make a message no receiver can read. */
            if (p->mpModel == 3 && p->securityModel != 3) {
                TRC1(TRC1_ERROR,
                     "notification target %.*s: its parameters %.*s pair message processing model 3 with "
                     "security model %d; nothing is sent to it",
                     (int)t->name.length, t->name.bytes ? (const char *)t->name.bytes : "", (int)p->name.length,
                     p->name.bytes ? (const char *)p->name.bytes : "", (int)p->securityModel);
                continue;
            }
            /* Only notifications for this engine's own contexts are sent; a request naming another
               context engine passes every target by. */
            if (r->contextEngineID.length != engine_ID_len ||
                (engine_ID_len && memcmp(r->contextEngineID.bytes, engine_ID, engine_ID_len) != 0))
                continue;
            /* Security model and name lead to the group, and the group with context, model and
               level to the access entry. If either is missing the target has no notify view, so
               nothing goes to it. */
            const snmp_vacm_groupEntry *g =
                snmp_vacm_find_groupEntry(p->securityModel, p->securityName.length, p->securityName.bytes);
            if (!g) continue;
            const snmp_vacm_accessEntry *a =
                snmp_vacm_find_accessEntry(g->groupName.length, g->groupName.bytes, r->contextName.length,
                                           r->contextName.bytes, p->securityModel, p->securityLevel);
            if (!a || !notify_target_sees(a, r)) continue;
            r->address = &t->address;
            r->version = p->mpModel;
            r->securityModel = p->securityModel;
            r->securityName.length = p->securityName.length;
            r->securityName.bytes = p->securityName.bytes;
            r->securityLevel = p->securityLevel;
            /* Models 0 and 1 are SNMPv1 and SNMPv2c, which carry a community instead of a user.
               The lookup works from the security fields just placed in r, so it has to follow
               those assignments. */
            if ((p->mpModel == 0 || p->mpModel == 1) && snmp_community_for_notify(r) != 0) continue;
            if (e->type != 1) continue;
            r->pdu_type = SNMP_PDU_TRAPV2;
            /* The counter is shared by all calls, so each target's message gets its own ID, and a
               failed send uses one up as well. */
            r->request_id = notification_request_id++;
            /* A test's sender goes first. The weak symbol is null in a program without the
               generator, so it is tested before the call and the target then yields SNMP_RC_NOK. */
            int rc = notify_sender ? notify_sender(r) : snmp_generate_packet ? snmp_generate_packet(r) : SNMP_RC_NOK;
            /* A failed send does not stop the others, and the last failure is the one reported:
               codes 0, -1, 0 from three targets give -1. */
            if (rc) result = rc;
        }
    }
    /* The loop above leaves targets by continue and never returns, so this point is always
       reached. Otherwise r would keep pointers to strings owned by table rows, which a later
       removal frees. */
    r->address = saved_addr;
    r->community = saved_community;
    r->community_len = saved_len;
    r->version = saved_version;
    r->securityModel = saved_model;
    r->securityLevel = saved_level;
    r->securityName = saved_name;
    return result;
}

int snmp_generate_notification(snmp_request *request) { return snmp_notify_generate(request); }
