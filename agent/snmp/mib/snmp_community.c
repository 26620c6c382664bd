/* The SNMP-COMMUNITY-MIB module under snmpCommunityMIBObjects (1.3.6.1.6.3.18.1). */
#include "snmp_community.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "s_adutil.h"
#include "snmp_fwrkmib.h"
#include "snmp_print.h"
#include "snmp_rowtable.h"
#include "snmp_target.h"
#include "snmp_ed.h"
#include "snmp_services.h"
#include "snmp_authv3.h"

/* Keeps the community table as a linked list sorted by index, and uses it in two directions.
   Incoming messages are mapped from a community name and origin to a security name and context;
   outgoing notifications are mapped from a security name and context back to a community. Both
   paths consult the target address rows when an entry carries a transport tag. SNMP requests reach
   the same list through callbacks handed to the generic row layer, which creates, changes, backs
   up and restores rows. Results point into the rows themselves, and a row must be dropped from
   pending requests before it is freed. */
typedef struct comm_node {
    struct comm_node *next;
    snmp_community_commEntry entry;
} comm_node;

/* Head of the list, which owns its nodes and their strings. The order is ascending by
   snmp_compare_adminString_implied, with no two equal indexes. */
static comm_node *communityTable_p;
/* Keeps the last failure stored by snmp_community_add_comm_entry. Success and a duplicate index
   leave it as it was, so the return value is the one to test. */
int snmp_community_create_comm_rc;
/* Scratch space for an index decoded in comm_create. The next creation overwrites it, which is
   harmless because adding an entry copies the bytes. */
static uint8_t commIndex[32];

/* COMM_COMPLETE joins the two bits that comm_set raises: 0x10 once the name is set and 0x20 once
   the security name is set. The other columns have defaults and need no bit. */
enum { COMM_COMPLETE = 0x30, COMM_AGING = 0x80 };
#define COMM_SUBTREE_LEN 8u
static const uint32_t comm_subtree[COMM_SUBTREE_LEN] = {1, 3, 6, 1, 6, 3, 18, 1};


/* Releases the strings but not the entry, which may be embedded in a node. The pointers are left
   dangling, so the caller must free or overwrite the entry next. */
static void comm_free(snmp_community_commEntry *e) {
    free(e->index.bytes);
    free(e->name.bytes);
    free(e->securityName.bytes);
    free(e->contextEngineID.bytes);
    free(e->contextName.bytes);
    free(e->transportTag.bytes);
}

/* Gives the target its own copy of the bytes. The target is emptied first, so a zero length yields
   a null pointer and a failed null check leaves nothing to free; a null source with a nonzero
   length is refused. */
static int comm_copy(snmp_adminString *t, uint32_t len, const uint8_t *bytes) {
    t->length = 0;
    t->bytes = NULL;
    if (len == 0) return 0;
    if (!bytes) return SNMP_RC_NULL_PTR;
    snmp_adminString s = {len, (uint8_t *)(uintptr_t)bytes};
    return snmp_copy_adminString(t, &s);
}

/* Validates the configuration, finds the sorted position, then builds a complete copy before
   linking it, so a failure midway leaves the list unchanged. The caller keeps ownership of
   everything in c. */
int snmp_community_add_comm_entry(const snmp_community_config *c) {
    if (!c || !c->index) return snmp_community_create_comm_rc = SNMP_RC_NULL_PTR;
    /* The index and the security name must be 1 to 32 bytes long, while the community name may be
       empty but not exceed 255. */
    if (c->index_len == 0 || c->index_len > 32 || c->name_len > 255 || c->securityName_len == 0 ||
        c->securityName_len > 32)
        return snmp_community_create_comm_rc = SNMP_RC_INCORRECT_LENGTH;
    snmp_adminString key = {c->index_len, (uint8_t *)(uintptr_t)c->index};
    comm_node **at = &communityTable_p;
    /* Stops at the first larger index. With rows "a" and "c", adding "b" steps past "a" and breaks
       at "c", leaving at on the link between them; an equal index ends the call before anything is
       allocated. */
    while (*at) {
        int o = snmp_compare_adminString_implied(&(*at)->entry.index, &key, 1);
        if (o == 0) return SNMP_RC_DUPLICATE;
        if (o > 0) break;
        at = &(*at)->next;
    }
    comm_node *n = (comm_node *)calloc(1, sizeof *n);
    if (!n) return snmp_community_create_comm_rc = SNMP_RC_OUT_OF_MEMORY;
    snmp_community_commEntry *e = &n->entry;
    int rc = comm_copy(&e->index, c->index_len, c->index);
    if (!rc) rc = comm_copy(&e->name, c->name_len, c->name);
    if (!rc) rc = comm_copy(&e->securityName, c->securityName_len, c->securityName);
    if (!rc) rc = comm_copy(&e->contextEngineID, c->contextEngineID_len, c->contextEngineID);
    if (!rc) rc = comm_copy(&e->contextName, c->contextName_len, c->contextName);
    if (!rc) rc = comm_copy(&e->transportTag, c->transportTag_len, c->transportTag);
    /* The node came from calloc, so strings not yet copied are null and can be freed along with
       the rest. */
    if (rc) {
        comm_free(e);
        free(n);
        return snmp_community_create_comm_rc = rc;
    }
    e->storageType = c->storageType;
    e->rowStatus = c->rowStatus;
    /* Rows added here already carry both mandatory strings, so they start with the bits that a row
       built by SNMP sets has to collect. */
    e->flags = COMM_COMPLETE;
    n->next = *at;
    *at = n;
    return 0;
}

/* Returns the live row, not a copy; the pointer lasts until that row is removed. Lengths outside 1
   to 32 cannot exist in the table and are refused at once. */
snmp_community_commEntry *snmp_community_find_commEntry(uint32_t len, const uint8_t *index) {
    if (len == 0 || len > 32 || !index) return NULL;
    snmp_adminString key = {len, (uint8_t *)(uintptr_t)index};
    for (comm_node *n = communityTable_p; n; n = n->next)
        if (snmp_compare_adminString_implied(&n->entry.index, &key, 1) == 0) return &n->entry;
    return NULL;
}

snmp_community_commEntry *snmp_first_communityEntry(void) { return communityTable_p ? &communityTable_p->entry : NULL; }

/* Finds the row by address rather than by index and ignores a pointer that is not in the list.
   Walking the links themselves lets the head be unlinked like any other node. */
static void comm_remove(void *row) {
    for (comm_node **at = &communityTable_p; *at; at = &(*at)->next)
        if (&(*at)->entry == row) {
            comm_node *n = *at;
            *at = n->next;
            comm_free(&n->entry);
            free(n);
            return;
        }
}

/* Declared ahead of its body because the deletions below need it, while comm_module, which it
   passes on, is defined after the callbacks. */
static void comm_forget_pending(void *row);

int snmp_community_delete_comm_entry(uint32_t len, const uint8_t *index) {
    snmp_community_commEntry *e = snmp_community_find_commEntry(len, index);
    if (!e) return SNMP_RC_NOT_FOUND;
    /* The row layer may still refer to this row from an unfinished request, so it has to let go
       before comm_remove frees the memory. */
    comm_forget_pending(e);
    comm_remove(e);
    return 0;
}

int snmp_community_destroy_comm_table(void) {
    while (communityTable_p) {
        comm_forget_pending(&communityTable_p->entry);
        comm_remove(&communityTable_p->entry);
    }
    return 0;
}

/* Tests the length first and skips memcmp for empty strings, whose byte pointers comm_copy leaves
   null. */
static int comm_same(const snmp_adminString *a, const snmp_adminString *b) {
    return a->length == b->length && (a->length == 0 || memcmp(a->bytes, b->bytes, a->length) == 0);
}

/* Domains 1 and 14 stand in for each other, while 15 matches only itself. A row in domain 1 thus
   serves a destination in 14 but not one in 15, and any other destination domain fails. */
static int comm_domain_ok(uint32_t row, uint32_t want) {
    if (want != 1 && want != 14 && want != 15) return 0;
    return row == want || (row == 1 && want == 14) || (row == 14 && want == 1);
}

/* Takes the first active row whose security name, context engine ID and context name all equal
   those of the request, and whose tag, if any, covers the destination. The community put in the
   request points into the row and must not be freed or kept beyond the row's life. */
int snmp_community_for_notify(snmp_request *r) {
    if (!r) return SNMP_RC_NOT_FOUND;
    for (comm_node *n = communityTable_p; n; n = n->next) {
        const snmp_community_commEntry *e = &n->entry;
        if (e->rowStatus != 1 || !comm_same(&e->securityName, &r->securityName) ||
            !comm_same(&e->contextEngineID, &r->contextEngineID) || !comm_same(&e->contextName, &r->contextName))
            continue;
        /* An empty tag places no limit on the destination, so the address search below is skipped.
           A tagged row needs r->address and cannot fit without it. */
        int fits = e->transportTag.length == 0;
        const snmp_target_addrEntry *t = NULL;
        /* Each look-up resumes after the name of the previous target row; the first starts from
           length 0 and a null name. */
        while (!fits && r->address &&
               (t = snmp_target_find_addrEntry_by_tag(t ? t->name.length : 0, t ? t->name.bytes : NULL,
                                                      e->transportTag.length, e->transportTag.bytes))) {
            if (t->rowStatus != 1) break;
            fits = comm_domain_ok(t->address.domain, r->address->domain) &&
                   t->address.address.family == r->address->address.family &&
                   memcmp(t->address.address.address, r->address->address.address, 16) == 0 &&
                   t->address.port == r->address->port;
        }
        if (fits) {
            r->community = e->name.bytes;
            r->community_len = e->name.length;
            return 0;
        }
    }
    return SNMP_RC_NOT_FOUND;
}

snmp_community_commEntry *current_community_p = NULL;

/* Recognises an IPv6 record holding an IPv4 address: ten zero bytes, two 0xFF bytes, then the IPv4
   address in bytes 12 to 15. */
static int comm_ipv4_mapped(const snmp_net_addr *a) {
    static const uint8_t prefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF};
    return a->address.family == 2 && (a->domain == 15 || a->domain == 1) &&
           memcmp(a->address.address, prefix, sizeof prefix) == 0;
}

/* Decides whether one target address row covers the origin. Without a mask, address and port must
   match exactly; with one, the masked address and port bytes are compared. v4 points at the four
   IPv4 bytes when as_v4 is set. */
static int comm_accepts(const snmp_target_addrEntry *t, const snmp_net_addr *o, int as_v4, const uint8_t *v4) {
    /* An IPv4-mapped origin in domain 15 is judged as IPv4, so it can match a row in domain 1 or
       14 although the domain numbers differ. */
    if (as_v4) {
        if (t->address.domain != 1 && t->address.domain != 14) return 0;
    } else if (!are_equivalent_snmp_domains(t->address.domain, o->domain) &&
               !(t->address.domain == o->domain)) {
        return 0;
    }
    if (o->domain != 1 && o->domain != 14 && o->domain != 15) return 0;
    /* The ports are viewed as bytes in their stored order, because the mask applies to them byte
       by byte. */
    const uint8_t *port_o = (const uint8_t *)&o->port, *port_t = (const uint8_t *)&t->address.port;
    if (t->tMask.length == 0) {
        if (as_v4)
            return t->address.address.family == 1 && memcmp(v4, t->address.address.address, 4) == 0 &&
                   o->port == t->address.port;
        return o->address.family == t->address.address.family &&
               memcmp(o->address.address, t->address.address.address, 16) == 0 && o->port == t->address.port;
    }
    /* The stored mask: the address record (family, 16 address bytes) and then the two port bytes. */
    const uint32_t at_addr = (uint32_t)offsetof(snmp_IPaddress, address), at_port = (uint32_t)sizeof(snmp_IPaddress);
    /* A mask that does not reach the two port bytes makes the row refuse the origin, and this also
       keeps the reads below inside the mask. */
    if (t->tMask.length < at_port + 2 || !t->tMask.bytes) return 0;
    return do_AND_and_compare(v4, t->address.address.address, t->tMask.bytes + at_addr, 4) == 0 &&
           do_AND_and_compare(port_o, port_t, t->tMask.bytes + at_port, 2) == 0;
}

/* Searches in index order for an active row with the message's community whose tag is empty or
   leads to an accepting target address. It then fills in the message's user and context from that
   row. Those pointers are borrowed from the row, so the message must not outlive it or free them. */
int snmp_community_auth_msg(const snmp_net_addr *origin, struct snmp_message *m) {
    /* Cleared before any check, so a call that fails cannot leave the row of an earlier message
       current. */
    current_community_p = NULL;
    if (!origin || !m) return SNMP_RC_NULL_PTR;
    int as_v4 = origin->address.family == 1 || comm_ipv4_mapped(origin);
    /* The IPv4 bytes come first in a family 1 record and start at byte 12 in a mapped one. */
    const uint8_t *v4 = origin->address.family == 1 ? origin->address.address : origin->address.address + 12;
    snmp_community_commEntry *row = NULL;
    const snmp_target_addrEntry *by = NULL;
    for (comm_node *n = communityTable_p; n && !row; n = n->next) {
        snmp_community_commEntry *e = &n->entry;
        if (e->rowStatus != 1 || e->name.length != m->community_len ||
            (m->community_len && memcmp(e->name.bytes, m->community, m->community_len) != 0))
            continue;
        if (e->transportTag.length == 0) {
            row = e;
            break;
        }
        const snmp_target_addrEntry *t = NULL;
        while ((t = snmp_target_find_addrEntry_by_tag(t ? t->name.length : 0, t ? t->name.bytes : NULL,
                                                      e->transportTag.length, e->transportTag.bytes))) {
            if (t->rowStatus != 1) break;
            if (comm_accepts(t, origin, as_v4, v4)) {
                /* Setting row also ends the outer loop through its condition, since the break
                   leaves just the inner one. The target row is remembered for its message size. */
                row = e;
                by = t;
                break;
            }
        }
    }
    if (!row) return SNMP_RC_NOT_AUTHENTICATED;
    m->userName_len = row->securityName.length;
    m->userName = row->securityName.bytes;
    m->contextEngineID_len = row->contextEngineID.length;
    m->contextEngineID = row->contextEngineID.bytes;
    m->contextName_len = row->contextName.length;
    m->contextName = row->contextName.bytes;
    /* The size limit comes from the target address row, so a row accepted through an empty tag
       leaves msgMaxSize alone, as does a stored value of 0. */
    if (by && by->mms != 0) m->msgMaxSize = (int32_t)by->mms;
    switch (m->pdu_type) {
    case 160: case 161: case 163: case 165:
        /* For these PDU types the row must name this engine. The message fields are already filled
           in by now, even when this or the next check returns an error. */
        if (row->contextEngineID.length != engine_ID_len ||
            (engine_ID_len && memcmp(row->contextEngineID.bytes, engine_ID, engine_ID_len) != 0))
            return SNMP_RC_MPD_UNKNOWN_PDU_HANDLER;
        /* The look-up also publishes the context in a global. current_community_p follows only
           after both checks have passed. */
        current_vacm_context_p = snmp_vacm_find_contextEntry(row->contextName.length, row->contextName.bytes);
        if (!current_vacm_context_p) return SNMP_RC_APPL_UNKNOWN_CONTEXT;
        current_community_p = row;
        return 0;
    /* These types are accepted without an engine or context check, and current_community_p stays
       null for them. */
    case 162: case 164: case 166: case 167: case 168:
        return 0;
    default:
        return SNMP_RC_NOK;
    }
}

/* -- the request handler's view of the table -- */

static void *comm_first(void) { return snmp_first_communityEntry(); }
/* The row layer handles bare entries, so the node is recovered by stepping back over the entry's
   offset. This holds for rows in the list, not for the separate copies made by comm_copy_row. */
static void *comm_next(void *row) {
    comm_node *n = (comm_node *)((char *)row - offsetof(comm_node, entry));
    return n->next ? &n->next->entry : NULL;
}
/* Writes one sub-identifier per index byte with no length in front: "ab" becomes 97, 98 and the
   result is 2. The out array needs room for 32 values. */
static uint32_t comm_encode(const void *row, uint32_t *out) {
    const snmp_community_commEntry *e = (const snmp_community_commEntry *)row;
    for (uint32_t i = 0; i < e->index.length; i++) out[i] = e->index.bytes[i];
    return e->index.length;
}
static int comm_put(snmp_varBind *vb, const snmp_adminString *s, uint8_t tc) {
    return snmp_rows_put_value(vb, s->bytes, s->length, SNMP_SMI_OCTET_STRING, tc);
}
static int comm_get(snmp_varBind *vb, uint32_t col, const void *row) {
    const snmp_community_commEntry *e = (const snmp_community_commEntry *)row;
    switch (col) {
    case 2: return comm_put(vb, &e->name, SNMP_TC_NONE);
    case 3: return comm_put(vb, &e->securityName, SNMP_TC_SnmpAdminString);
    case 4: return comm_put(vb, &e->contextEngineID, SNMP_TC_NONE);
    case 5: return comm_put(vb, &e->contextName, SNMP_TC_SnmpAdminString);
    case 6: return comm_put(vb, &e->transportTag, SNMP_TC_NONE);
    case 7: return snmp_rows_put_int(vb, e->storageType, SNMP_TC_StorageType);
    default: return snmp_rows_put_int(vb, e->rowStatus, SNMP_TC_RowStatus);
    }
}
static uint8_t comm_type(uint32_t col) { return col <= 6 ? SNMP_SMI_OCTET_STRING : SNMP_SMI_INTEGER; }
/* Returns 0 or an SNMP error status. A progress bit is raised only after the string has been
   stored, so a refused value does not count towards COMM_COMPLETE. The storage type and row status
   columns are not handled here; comm_hdr exposes those fields to the row layer. */
static uint32_t comm_set(uint32_t col, void *row, const snmp_container *v) {
    snmp_community_commEntry *e = (snmp_community_commEntry *)row;
    uint32_t st;
    switch (col) {
    case 2:
        st = snmp_rows_set_string(&e->name, v, 255);
        if (!st) e->flags |= 0x10;
        return st;
    case 3:
        if (v->size_in_use < 1) return SNMP_ERR_WRONGLENGTH;
        st = snmp_rows_set_string(&e->securityName, v, 32);
        if (!st) e->flags |= 0x20;
        return st;
    case 4:
        /* An engine ID shorter than 5 bytes is refused here, before the upper limit of 32 is
           applied. */
        if (v->size_in_use < 5) return SNMP_ERR_WRONGLENGTH;
        return snmp_rows_set_string(&e->contextEngineID, v, 32);
    case 5: return snmp_rows_set_string(&e->contextName, v, 32);
    default: return snmp_rows_set_string(&e->transportTag, v, 255);
    }
}
/* Lends the entry's strings without copying them, so the configuration is usable only while the
   entry is unchanged and alive. */
static void comm_config(const snmp_community_commEntry *e, snmp_community_config *c) {
    c->index_len = e->index.length;
    c->index = e->index.bytes;
    c->name_len = e->name.length;
    c->name = e->name.bytes;
    c->securityName_len = e->securityName.length;
    c->securityName = e->securityName.bytes;
    c->contextEngineID_len = e->contextEngineID.length;
    c->contextEngineID = e->contextEngineID.bytes;
    c->contextName_len = e->contextName.length;
    c->contextName = e->contextName.bytes;
    c->transportTag_len = e->transportTag.length;
    c->transportTag = e->transportTag.bytes;
    c->storageType = e->storageType;
    c->rowStatus = e->rowStatus;
}
/* Builds a row from the index sub-identifiers t and links it into the table straight away. Its
   status is then set to 0, so the searches that ask for status 1 pass over it until it is
   activated. */
static void *comm_create(const uint32_t *t, uint32_t n, uint32_t *status) {
    uint32_t at = 0, len = 0;
    if (snmp_rows_take_string(t, n, &at, 1, 32, 1, commIndex, &len)) {
        *status = SNMP_ERR_NOCREATION;
        return NULL;
    }
    /* The index doubles as name and security name because adding an entry refuses an empty
       security name. Both are emptied again below. The context engine ID defaults to this
       engine's, and the context name and tag start empty. */
    snmp_community_config c = {len, commIndex, len, commIndex, len, commIndex, engine_ID_len, engine_ID, 0, NULL, 0, NULL, 3, 3};
    snmp_community_commEntry *e;
    if (snmp_community_add_comm_entry(&c) || !(e = snmp_community_find_commEntry(len, commIndex))) {
        *status = SNMP_ERR_GENERR;
        return NULL;
    }
    free(e->name.bytes);
    free(e->securityName.bytes);
    e->name.bytes = e->securityName.bytes = NULL;
    e->name.length = e->securityName.length = 0;
    e->rowStatus = 0;
    e->requestedStatus = 0;
    /* Replaces the COMM_COMPLETE bits set by the add, so the name and security name still have to
       be supplied through comm_set. */
    e->flags = SNMP_ROW_NEW;
    return e;
}
static void comm_free_copy(void *copy) {
    if (!copy) return;
    comm_free((snmp_community_commEntry *)copy);
    free(copy);
}
/* Makes a free-standing deep copy for a later comm_restore, or returns null if memory runs out.
   comm_free_copy releases it. */
static void *comm_copy_row(const void *row) {
    const snmp_community_commEntry *e = (const snmp_community_commEntry *)row;
    snmp_community_commEntry *c = (snmp_community_commEntry *)calloc(1, sizeof *c);
    if (!c) return NULL;
    *c = *e;
    const snmp_adminString *from[6] = {&e->index, &e->name, &e->securityName, &e->contextEngineID, &e->contextName,
                                       &e->transportTag};
    snmp_adminString *to[6] = {&c->index, &c->name, &c->securityName, &c->contextEngineID, &c->contextName,
                               &c->transportTag};
    /* The structure assignment left all six pointers aimed at the live row's strings. They are
       cleared before the first copy, since a failure would otherwise make comm_free_copy free
       memory the row still uses. */
    for (int i = 0; i < 6; i++) to[i]->bytes = NULL;
    for (int i = 0; i < 6; i++)
        if (comm_copy(to[i], from[i]->length, from[i]->bytes)) {
            comm_free_copy(c);
            return NULL;
        }
    return c;
}
/* Puts saved values back into the live row while keeping the row at its address and its place in
   the list. The saved copy stays intact and still belongs to the caller. */
static void comm_restore(void *row, const void *copy) {
    snmp_community_commEntry *e = (snmp_community_commEntry *)row;
    /* Duplicating first means that running out of memory leaves the row as it was instead of half
       restored. */
    snmp_community_commEntry *fresh = (snmp_community_commEntry *)comm_copy_row(copy);
    if (!fresh) return;
    free(fresh->index.bytes);
    /* The live index buffer moves into the new contents, and the old pointer is cleared so that
       comm_free does not release it. */
    fresh->index = e->index;
    e->index.bytes = NULL;
    uint8_t progress = e->flags & SNMP_ROW_REQUEST_BITS;
    comm_free(e);
    *e = *fresh;
    free(fresh);
    /* The request bits describe how far the current request has got, so they come from the live
       row; the remaining flags come from the copy. */
    e->flags = (uint8_t)((e->flags & ~SNMP_ROW_REQUEST_BITS) | progress);
}
/* Hands out pointers into the row, through which the row layer reads and changes the status fields
   directly. The flags byte fills two slots of the header. */
static snmp_row_hdr comm_hdr(void *row) {
    snmp_community_commEntry *e = (snmp_community_commEntry *)row;
    snmp_row_hdr h = {&e->storageType, NULL, &e->rowStatus, &e->requestedStatus, &e->flags, &e->flags};
    return h;
}
/* Passes the operation to remote_snmp_community_set with the given values, or with the row's own
   when values is null, and returns the checked result. */
static int comm_hook(void *row, int32_t op, const void *values) {
    snmp_community_config c;
    comm_config((const snmp_community_commEntry *)(values ? values : row), &c);
    int rc = (int)do_check_remote_set_rc(op, remote_snmp_community_set(op, &c));
    /* Status 6 is destroy. Once its commit succeeds the row is freed here, so the caller must not
       touch it afterwards. */
    if (rc == 0 && op == SNMP_OP_COMMIT && c.rowStatus == 6) {
        comm_forget_pending(row);
        comm_remove(row);
    }
    return rc;
}

/* The extension columns over the target address rows, served for reading. */
static void *ext_first(void) { return snmp_first_target_addrEntry(); }
static void *ext_next(void *row) { return snmp_next_target_addrEntry((const snmp_target_addrEntry *)row); }
static uint32_t ext_encode(const void *row, uint32_t *out) {
    const snmp_target_addrEntry *e = (const snmp_target_addrEntry *)row;
    for (uint32_t i = 0; i < e->name.length; i++) out[i] = e->name.bytes[i];
    return e->name.length;
}
/* Column 1 is the address mask and any other column is served as the maximum message size. */
static int ext_get(snmp_varBind *vb, uint32_t col, const void *row) {
    const snmp_target_addrEntry *e = (const snmp_target_addrEntry *)row;
    if (col == 1) return snmp_rows_put_value(vb, e->tMask.bytes, e->tMask.length, SNMP_SMI_OCTET_STRING, SNMP_TC_NONE);
    return snmp_rows_put_int(vb, (int32_t)e->mms, SNMP_TC_NONE);
}

/* The initialiser is positional and must follow the field order of snmp_row_table. Columns 7 and 8
   are the storage type and row status, matching comm_get. */
static snmp_row_table comm_table = {{1, 1, 0}, 2, 2, 8, 7, 8, COMM_COMPLETE, COMM_AGING, 0, comm_first, comm_next,
                                    comm_encode, comm_get, comm_type, comm_set, comm_create, comm_copy_row,
                                    comm_restore, comm_free_copy, comm_hdr, comm_hook, comm_remove, {0}, {0}, 0, NULL, NULL, 0};
/* Sets of the extension columns go to the target module's address rows (snmp_community_request
 * names them). */
static snmp_row_table ext_table = {{2, 1, 0}, 2, 1, 2, 0, 0, 0, 0, 0, ext_first, ext_next, ext_encode, ext_get, NULL,
                                   NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, {0}, {0}, 0, NULL, NULL, 0};
static snmp_row_object comm_objects[2] = {{&comm_table, NULL}, {&ext_table, NULL}};
static snmp_row_module comm_module = {comm_subtree, COMM_SUBTREE_LEN, comm_objects, 2, 0, NULL};

static void comm_forget_pending(void *row) { snmp_rows_forget_pending(&comm_module, row); }

void snmp_community_cleanup_commTable(uint32_t mode) { snmp_rows_cleanup(&comm_module, &comm_table, mode); }
void snmp_community_cleanup(void) { snmp_community_cleanup_commTable(0); }

int snmp_community_request(snmp_binder *b) {
    /* The owner of the extension columns is looked up on the first request and then kept, as later
       calls find ext_table.owner set. */
    if (!ext_table.owner) snmp_target_addr_rows(&ext_table.owner, &ext_table.owner_table, &ext_table.owner_col);
    return snmp_rows_request(&comm_module, b);
}

/* Registers snmp_community_request for the whole subtree. If the OID container cannot be
   allocated, nothing is registered. */
int snmp_community_init(void) {
    snmp_container *oid = snmp_create_oid_container_by_int(comm_subtree, COMM_SUBTREE_LEN);
    if (!oid) return SNMP_RC_OUT_OF_MEMORY;
    snmp_register_subtree_with_moh(0, oid, snmp_community_request, 0, SNMP_MOH_SECOND_SET | SNMP_MOH_FINAL);
    snmp_free_container(oid);
    return 0;
}

/* Lists the rows in index order. The community name, which snmp_community_auth_msg checks as the
   credential, is not printed. */
void snmp_community_print_commTable(void) {
    printf("Current snmpCommunityTable:\n");
    for (comm_node *n = communityTable_p; n; n = n->next) {
        const snmp_community_commEntry *e = &n->entry;
        printf("  entry: %s\n", snmp_adminString_to_str(&e->index));
        printf("    SecurtyName:     %s\n", snmp_adminString_to_str(&e->securityName));
        printf("    ContextEngineID: %s\n", bfr_to_hex_string(e->contextEngineID.bytes, e->contextEngineID.length));
        printf("    ContextName:     %s\n", snmp_adminString_to_str(&e->contextName));
        printf("    Tag:             %s\n", snmp_adminString_to_str(&e->transportTag));
    }
    /* Pushes the listing out at once even when stdout is buffered. */
    fflush(stdout);
}

void snmp_community_print_config(void) { snmp_community_print_commTable(); }
