/* The SNMP-TARGET-MIB module under snmpTargetObjects (1.3.6.1.6.3.12.1). */
#include "snmp_target.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include "snmp_print.h"
#include "snmp_rowtable.h"
#include "snmp_stats.h"

/* Keeps two linked lists sorted by name, one of target addresses and one of target parameters, and
   serves them over SNMP next to a spin lock and two counters. Local callers add, find, walk and
   delete rows directly. SNMP requests enter through snmp_target_request, go to the snmp_rows
   engine with target_module, and come back through the callbacks held in addr_table and
   params_table. Rows own heap copies of their strings, and code here that deletes a row calls
   target_forget_pending before it unlinks and frees the node. The lists, name buffers and lock
   values are static and unguarded, so calls must not overlap. */
typedef struct addr_node {
    struct addr_node *next;
    snmp_target_addrEntry entry;
} addr_node;

/* Same layout as addr_node: the link sits outside the entry, so assigning a whole entry, as
   params_restore does, cannot disturb the list. */
typedef struct params_node {
    struct params_node *next;
    snmp_target_paramsEntry entry;
} params_node;

/* Head of the address list, kept in ascending name order by snmp_target_add_addr_entry. Walks rely
   on that order, so a row's name must not change while it is linked. */
static addr_node *target_addrTable_p;
static params_node *paramsTable_p;
/* Holds the reason for the last failed address add. Success and SNMP_RC_DUPLICATE leave it
   untouched, so an old value can remain; go by the return value first. */
int snmp_target_create_addr_rc;
int snmp_target_create_params_rc;
/* For the pending and undo values -1 means that none is held. It cannot clash with a real lock
   value, since TestAndIncr runs from 0 to 2147483647. */
static int32_t spinlock, spinlock_pending = -1, spinlock_undo = -1;
/* Scratch space for the name decoded from a row index in addr_create and params_create. The next
   create overwrites it, which is harmless to existing rows because the add functions copy the
   name. */
static uint8_t addrName[32], paramsName[32];

/* Bits in a row's flags that record which required columns have been set. For addresses 0x10
   (domain), 0x20 (address) and 0x40 (params) add up to 0x70; for parameters columns 2 to 5 use
   0x10 to 0x80 and add up to 0xF0. TARGET_AGING is 0x80 too, which is free in address flags but
   taken in parameter flags, so addr_hdr and params_hdr supply the aging byte differently. */
enum { ADDR_COMPLETE = 0x70, PARAMS_COMPLETE = 0xF0, TARGET_AGING = 0x80 };
#define TARGET_SUBTREE_LEN 8u
static const uint32_t target_subtree[TARGET_SUBTREE_LEN] = {1, 3, 6, 1, 6, 3, 12, 1};
/* Used in both directions: addr_get sends this text for domain 1, and addr_set compares it with
   the text of the received OID. */
static const char kUdpDomain[] = "1.3.6.1.6.1.1";
static const char kDomain5[] = "1.3.6.1.6.1.5";


/* IMPLIED name order: byte by byte, a prefix first. */
static int target_name_order(const snmp_adminString *a, uint32_t len, const uint8_t *bytes) {
    /* Wraps the caller's bytes without copying them; the cast just drops const to fit the struct.
       A positive result means that the row's name sorts after the given one, which is what the
       insert loops test for. */
    snmp_adminString b = {len, (uint8_t *)(uintptr_t)bytes};
    return snmp_compare_adminString_implied(a, &b, 1);
}

/* Gives t its own copy of the bytes. The target is emptied first without freeing, so it must not
   own a buffer on entry. An empty string becomes length 0 with a NULL pointer, which free accepts,
   and it succeeds even when bytes is NULL. */
static int target_copy_string(snmp_adminString *t, uint32_t len, const uint8_t *bytes) {
    t->length = 0;
    t->bytes = NULL;
    if (len == 0) return 0;
    if (!bytes) return SNMP_RC_NULL_PTR;
    if (len > 255) return SNMP_RC_INCORRECT_LENGTH;
    return snmp_fill_adminString_u(t, bytes, len) ? SNMP_RC_OUT_OF_MEMORY : 0;
}

/* Frees the strings but not the entry, because the entry may be embedded in a list node or be a
   separate copy from addr_copy. NULL pointers are fine, so a half-filled entry can be passed. */
static void target_free_addr(snmp_target_addrEntry *e) {
    free(e->name.bytes);
    free(e->tagList.bytes);
    free(e->params.bytes);
    free(e->tMask.bytes);
}

static void target_free_params(snmp_target_paramsEntry *e) {
    free(e->name.bytes);
    free(e->securityName.bytes);
}

/* Validates the configuration, finds the sorted position, builds the complete node and links it
   last, so a failure at any step leaves the list as it was. The caller keeps ownership of
   everything in c. */
int snmp_target_add_addr_entry(const snmp_target_addr_config *c) {
    if (!c || !c->name || !c->address) return snmp_target_create_addr_rc = SNMP_RC_NULL_PTR;
    if (c->name_len == 0 || c->name_len > 32 || c->tagList_len > 255 || c->params_len > 255)
        return snmp_target_create_addr_rc = SNMP_RC_INCORRECT_LENGTH;
    /* A mask is meaningful only against an address of the same domain, so a mismatch is refused
       before anything is allocated. */
    if (c->tMask && c->tMask->domain != c->address->domain)
        return snmp_target_create_addr_rc = SNMP_RC_INCONSISTENT_VALUE;
    /* at points to the link that will be changed, so inserting at the head needs no special case.
       With rows "a", "ab" and "b", adding "aa" passes "a", stops at "ab" and leaves at on the next
       field of "a". */
    addr_node **at = &target_addrTable_p;
    while (*at) {
        int o = target_name_order(&(*at)->entry.name, c->name_len, c->name);
        if (o == 0) return SNMP_RC_DUPLICATE;
        if (o > 0) break;
        at = &(*at)->next;
    }
    /* Zeroed memory leaves the string pointers NULL, so the cleanup below works whichever copy
       fails. */
    addr_node *n = (addr_node *)calloc(1, sizeof *n);
    if (!n) return snmp_target_create_addr_rc = SNMP_RC_OUT_OF_MEMORY;
    snmp_target_addrEntry *e = &n->entry;
    e->address = *c->address;
    e->timeout = c->timeout;
    e->retryCount = c->retryCount;
    e->storageType = c->storageType;
    e->rowStatus = c->rowStatus;
    /* A row added locally arrives with all its values, so every required-column bit is set at
       once. addr_create undoes this for rows made by a SET. */
    e->flags = ADDR_COMPLETE;
    e->mms = c->mms;
    int rc = target_copy_string(&e->name, c->name_len, c->name);
    if (!rc) rc = target_copy_string(&e->tagList, c->tagList_len, c->tagList);
    if (!rc) rc = target_copy_string(&e->params, c->params_len, c->params);
    if (!rc && c->tMask) {
        /* Flattens the mask to the 22-byte form that the extension column also uses: 20 bytes of
           family and address, then 2 of port, making 22. For a domain other than UDP the length
           passed is 0, so the row gets an empty mask and the add still succeeds. */
        uint8_t mask[22];
        memcpy(mask, &c->tMask->address, 20);
        memcpy(mask + 20, &c->tMask->port, 2);
        rc = target_copy_string(&e->tMask, c->address->domain == SNMP_DOMAIN_UDP ? 22 : 0, mask);
    }
    if (rc) {
        target_free_addr(e);
        free(n);
        return snmp_target_create_addr_rc = rc;
    }
    n->next = *at;
    *at = n;
    return 0;
}

/* Follows the same steps as snmp_target_add_addr_entry. The security name must have 1 to 32 bytes
   here, which is why params_create has to supply a temporary one. */
int snmp_target_add_params_entry(const snmp_target_params_config *c) {
    if (!c || !c->name || !c->securityName) return snmp_target_create_params_rc = SNMP_RC_NULL_PTR;
    if (c->name_len == 0 || c->name_len > 32 || c->securityName_len == 0 || c->securityName_len > 32)
        return snmp_target_create_params_rc = SNMP_RC_INCORRECT_LENGTH;
    params_node **at = &paramsTable_p;
    while (*at) {
        int o = target_name_order(&(*at)->entry.name, c->name_len, c->name);
        if (o == 0) return SNMP_RC_DUPLICATE;
        if (o > 0) break;
        at = &(*at)->next;
    }
    params_node *n = (params_node *)calloc(1, sizeof *n);
    if (!n) return snmp_target_create_params_rc = SNMP_RC_OUT_OF_MEMORY;
    snmp_target_paramsEntry *e = &n->entry;
    e->mpModel = c->mpModel;
    e->securityModel = c->securityModel;
    e->securityLevel = c->securityLevel;
    e->storageType = c->storageType;
    e->rowStatus = c->rowStatus;
    e->flags = PARAMS_COMPLETE;
    int rc = target_copy_string(&e->name, c->name_len, c->name);
    if (!rc) rc = target_copy_string(&e->securityName, c->securityName_len, c->securityName);
    if (rc) {
        target_free_params(e);
        free(n);
        return snmp_target_create_params_rc = rc;
    }
    n->next = *at;
    *at = n;
    return 0;
}

/* Returns a pointer into the live list, not a copy, so it is valid until that row is deleted. A
   name that is empty, NULL or longer than 32 bytes cannot belong to a row and gives NULL. */
snmp_target_addrEntry *snmp_target_find_addrEntry(uint32_t len, const uint8_t *name) {
    if (len == 0 || len > 32 || !name) return NULL;
    for (addr_node *n = target_addrTable_p; n; n = n->next)
        if (target_name_order(&n->entry.name, len, name) == 0) return &n->entry;
    return NULL;
}

snmp_target_paramsEntry *snmp_target_find_paramsEntry(uint32_t len, const uint8_t *name) {
    if (len == 0 || len > 32 || !name) return NULL;
    for (params_node *n = paramsTable_p; n; n = n->next)
        if (target_name_order(&n->entry.name, len, name) == 0) return &n->entry;
    return NULL;
}

snmp_target_addrEntry *snmp_first_target_addrEntry(void) { return target_addrTable_p ? &target_addrTable_p->entry : NULL; }
snmp_target_paramsEntry *snmp_first_target_paramsEntry(void) { return paramsTable_p ? &paramsTable_p->entry : NULL; }

/* Steps back from the entry to its enclosing node to reach the link. The argument must therefore
   be a linked row; an entry from addr_copy has no node around it and would give a wild pointer. */
snmp_target_addrEntry *snmp_next_target_addrEntry(const snmp_target_addrEntry *e) {
    if (!e) return NULL;
    const addr_node *n = (const addr_node *)((const char *)e - offsetof(addr_node, entry));
    return n->next ? &n->next->entry : NULL;
}

/* Finds the row by its address rather than by its name, then unlinks it before freeing. A pointer
   that is not in the list is ignored. The row and its strings are gone on return. */
static void addr_remove(void *row) {
    for (addr_node **at = &target_addrTable_p; *at; at = &(*at)->next)
        if (&(*at)->entry == row) {
            addr_node *n = *at;
            *at = n->next;
            target_free_addr(&n->entry);
            free(n);
            return;
        }
}

static void params_remove(void *row) {
    for (params_node **at = &paramsTable_p; *at; at = &(*at)->next)
        if (&(*at)->entry == row) {
            params_node *n = *at;
            *at = n->next;
            target_free_params(&n->entry);
            free(n);
            return;
        }
}

/* Declared early because the delete functions need it, while its body needs target_module, which
   is defined after the tables and their callbacks. */
static void target_forget_pending(void *row);

/* Looks at just the name in c. The request engine has to be told about the row while the pointer
   is still valid, so target_forget_pending comes before the removal. */
int snmp_target_delete_addr_entry(const snmp_target_addr_config *c) {
    snmp_target_addrEntry *e = c ? snmp_target_find_addrEntry(c->name_len, c->name) : NULL;
    if (!e) return SNMP_RC_NOT_FOUND;
    target_forget_pending(e);
    addr_remove(e);
    return 0;
}

int snmp_target_delete_params_entry(const snmp_target_params_config *c) {
    snmp_target_paramsEntry *e = c ? snmp_target_find_paramsEntry(c->name_len, c->name) : NULL;
    if (!e) return SNMP_RC_NOT_FOUND;
    target_forget_pending(e);
    params_remove(e);
    return 0;
}

/* Removes the head until the list is empty, passing each row to target_forget_pending first.
   Calling it on an empty table is harmless. */
int snmp_target_destroy_addr_table(void) {
    while (target_addrTable_p) {
        target_forget_pending(&target_addrTable_p->entry);
        addr_remove(&target_addrTable_p->entry);
    }
    return 0;
}

int snmp_target_destroy_params_table(void) {
    while (paramsTable_p) {
        target_forget_pending(&paramsTable_p->entry);
        params_remove(&paramsTable_p->entry);
    }
    return 0;
}

/* Finds the next row whose tag list contains the tag, beginning after the row named by start, or
   at the head when start is NULL. If rows "a" and "c" of "a", "b", "c" carry the tag, NULL gives
   "a", "a" gives "c", and "c" gives NULL. If the start row has been deleted between calls, the
   walk ends with NULL. */
snmp_target_addrEntry *snmp_target_find_addrEntry_by_tag(uint32_t start_len, const uint8_t *start, uint32_t tag_len,
                                                         const uint8_t *tag) {
    addr_node *n = target_addrTable_p;
    if (start) {
        snmp_target_addrEntry *s = snmp_target_find_addrEntry(start_len, start);
        if (!s) return NULL;
        n = ((addr_node *)((char *)s - offsetof(addr_node, entry)))->next;
    }
    snmp_adminString t = {tag_len, (uint8_t *)(uintptr_t)tag};
    for (; n; n = n->next)
        if (n->entry.tagList.length && snmp_adminString_contains_string(&n->entry.tagList, &t) == 1) return &n->entry;
    return NULL;
}

/* -- the request handler's view of the tables -- */

static void *addr_first(void) { return snmp_first_target_addrEntry(); }
/* Unlike snmp_next_target_addrEntry this does not accept NULL; row must be a linked entry. */
static void *addr_next(void *row) {
    addr_node *n = (addr_node *)((char *)row - offsetof(addr_node, entry));
    return n->next ? &n->next->entry : NULL;
}
/* Writes one subidentifier for each byte and no length in front, as an IMPLIED index requires:
   "ab" becomes 97, 98. That makes the index order equal to the list order. The caller's array
   needs room for up to 32 values. */
static uint32_t implied_encode(const snmp_adminString *s, uint32_t *out) {
    for (uint32_t i = 0; i < s->length; i++) out[i] = s->bytes[i];
    return s->length;
}
static uint32_t addr_encode(const void *row, uint32_t *out) {
    return implied_encode(&((const snmp_target_addrEntry *)row)->name, out);
}

/* The TAddress of a UDP row: the IPv4 address and port (6 bytes), or for an IPv6 address the
 * 16 address bytes and the port (18 bytes). */
static uint32_t addr_taddress(const snmp_target_addrEntry *e, uint8_t out[18]) {
    /* With length 0 the buffer is left unwritten, so a row whose domain is not UDP, including a
       new one with no domain yet, reads as an empty string. */
    if (e->address.domain != SNMP_DOMAIN_UDP) return 0;
    uint32_t n = e->address.address.family == 2 ? 16 : 4;
    memcpy(out, e->address.address.address, n);
    memcpy(out + n, &e->address.port, 2);
    return n + 2;
}

/* The default branch answers for column 9, the row status, so a new readable column needs its own
   case or it would return the status. */
static int addr_get(snmp_varBind *vb, uint32_t col, const void *row) {
    const snmp_target_addrEntry *e = (const snmp_target_addrEntry *)row;
    switch (col) {
    case 2: {
        /* A row created by a SET has domain 0 until column 2 is written, and reads as the null OID
           "0.0" meanwhile. */
        const char *d = e->address.domain == 1 ? kUdpDomain : e->address.domain == 5 ? kDomain5 : "0.0";
        return snmp_rows_put_value(vb, d, (uint32_t)strlen(d), SNMP_SMI_OBJECT_IDENTIFIER, SNMP_TC_NONE);
    }
    case 3: {
        uint8_t a[18];
        return snmp_rows_put_value(vb, a, addr_taddress(e, a), SNMP_SMI_OCTET_STRING, SNMP_TC_NONE);
    }
    case 4: return snmp_rows_put_int(vb, (int32_t)e->timeout, SNMP_TC_TimeInterval);
    case 5: return snmp_rows_put_int(vb, (int32_t)e->retryCount, SNMP_TC_NONE);
    case 6: return snmp_rows_put_value(vb, e->tagList.bytes, e->tagList.length, SNMP_SMI_OCTET_STRING, SNMP_TC_NONE);
    case 7:
        return snmp_rows_put_value(vb, e->params.bytes, e->params.length, SNMP_SMI_OCTET_STRING,
                                   SNMP_TC_SnmpAdminString);
    case 8: return snmp_rows_put_int(vb, e->storageType, SNMP_TC_StorageType);
    default: return snmp_rows_put_int(vb, e->rowStatus, SNMP_TC_RowStatus);
    }
}
/* The community module's extension columns reach the rows as these columns. */
enum { ADDR_EXT_TMASK = 101, ADDR_EXT_MMS = 102 };
/* Must agree with addr_set, which reads the value as an integer, an OID or octets depending on the
   column. */
static uint8_t addr_type(uint32_t col) {
    return col == 2 ? SNMP_SMI_OBJECT_IDENTIFIER
           : col == 3 || col == 6 || col == 7 || col == ADDR_EXT_TMASK ? SNMP_SMI_OCTET_STRING
                                                                       : SNMP_SMI_INTEGER;
}
/* Stores one column value and returns 0 or an SNMP error. Domain, address and mask are refused
   while the row is active (status 1); the other columns may change at any time. A required column
   sets its flag bit only after the value has been stored. */
static uint32_t addr_set(uint32_t col, void *row, const snmp_container *v) {
    snmp_target_addrEntry *e = (snmp_target_addrEntry *)row;
    switch (col) {
    case 2: {
        /* The text from snmp_oid_to_string is heap memory owned here, so it is freed right after
           the comparison and before any of the returns that follow. */
        char *t = snmp_oid_to_string(v);
        if (!t) return SNMP_ERR_GENERR;
        uint32_t domain = strcmp(t, kUdpDomain) == 0 ? 1 : strcmp(t, kDomain5) == 0 ? 5 : 0;
        free(t);
        if (!domain) return SNMP_ERR_WRONGVALUE;
        if (e->rowStatus == 1) return SNMP_ERR_INCONSISTENTVALUE;
        e->address.domain = domain;
        e->flags |= 0x10;
        return 0;
    }
    case 3:
        if (v->size_in_use > 28) return SNMP_ERR_WRONGVALUE;
        if (e->rowStatus == 1) return SNMP_ERR_INCONSISTENTVALUE;
        if (v->size_in_use != 6 && v->size_in_use != 12) return SNMP_ERR_WRONGLENGTH;
        /* The IPv4 address and port; of 12 bytes the last 6 are not used. */
        e->address.address.family = 1;
        /* Clears all 16 bytes before writing 4, so nothing from a longer earlier address stays
           behind them. */
        memset(e->address.address.address, 0, 16);
        memcpy(e->address.address.address, SNMP_OCTETS(v), 4);
        /* The port bytes are copied as received, and addr_taddress copies them back the same way,
           so a manager reads the bytes it wrote. */
        memcpy(&e->address.port, SNMP_OCTETS(v) + 4, 2);
        e->flags |= 0x20;
        return 0;
    case 4: e->timeout = (uint32_t)SNMP_INT(v); return 0;
    case 5:
        if (SNMP_INT(v) < 0 || SNMP_INT(v) > 255) return SNMP_ERR_WRONGVALUE;
        e->retryCount = (uint32_t)SNMP_INT(v);
        return 0;
    case 6: return snmp_rows_set_string(&e->tagList, v, 255);
    case ADDR_EXT_TMASK: {
        /* The mask of a UDP row: family, 16 address bytes and the two port bytes. */
        if (e->rowStatus == 1) return SNMP_ERR_INCONSISTENTVALUE;
        /* The permitted length depends on the domain already stored in the row, so a request that
           sets both must have the domain applied first. An empty mask is accepted for any domain. */
        uint32_t want = e->address.domain == SNMP_DOMAIN_UDP ? 22 : 0;
        if (v->size_in_use != 0 && v->size_in_use != want) return SNMP_ERR_INCONSISTENTVALUE;
        uint32_t st = snmp_rows_set_string(&e->tMask, v, 22);
        if (!st) e->flags |= 0x10;
        return st;
    }
    case ADDR_EXT_MMS:
        /* Accepts 0 or a value of at least 484, so 483 and negative numbers are refused. */
        if (SNMP_INT(v) != 0 && SNMP_INT(v) < 484) return SNMP_ERR_WRONGVALUE;
        e->mms = (uint32_t)SNMP_INT(v);
        return 0;
    default: {
        uint32_t st = snmp_rows_set_string(&e->params, v, 32);
        if (!st) e->flags |= 0x40;
        return st;
    }
    }
}
/* Builds a borrowed view of the row: the pointers refer to the row's own buffers, so the
   configuration must not be used after the row is changed or freed. */
static void addr_config(const snmp_target_addrEntry *e, snmp_target_addr_config *c) {
    memset(c, 0, sizeof *c);
    c->name_len = e->name.length;
    c->name = e->name.bytes;
    c->address = &e->address;
    c->timeout = e->timeout;
    c->retryCount = e->retryCount;
    c->tagList_len = e->tagList.length;
    c->tagList = e->tagList.bytes;
    c->params_len = e->params.length;
    c->params = e->params.bytes;
    c->storageType = e->storageType;
    c->rowStatus = e->rowStatus;
}
/* Makes a row from the index of a SET. An index that does not decode to a name gives
   SNMP_ERR_NOCREATION; a failed add, including a duplicate, gives SNMP_ERR_GENERR. */
static void *addr_create(const uint32_t *t, uint32_t n, uint32_t *status) {
    uint32_t at = 0, len = 0;
    if (snmp_rows_take_string(t, n, &at, 1, 32, 1, addrName, &len)) {
        *status = SNMP_ERR_NOCREATION;
        return NULL;
    }
    snmp_net_addr none;
    memset(&none, 0, sizeof none);
    /* Starting values until the request supplies others: timeout 1500, retry count 3, storage type
       and row status 3, MMS 484. The initializer is positional, so it must follow the field order
       of snmp_target_addr_config. */
    snmp_target_addr_config c = {len, addrName, &none, 1500, 3, 0, NULL, 0, NULL, 3, 3, NULL, 484};
    snmp_target_addrEntry *e;
    if (snmp_target_add_addr_entry(&c) || !(e = snmp_target_find_addrEntry(len, addrName))) {
        *status = SNMP_ERR_GENERR;
        return NULL;
    }
    /* The add marked the row complete. Resetting status and flags makes it a new row with no
       required columns set, so addr_set has to collect the bits of ADDR_COMPLETE one by one. */
    e->rowStatus = 0;
    e->requestedStatus = 0;
    e->flags = SNMP_ROW_NEW;
    return e;
}
static void addr_free_copy(void *copy) {
    if (!copy) return;
    target_free_addr((snmp_target_addrEntry *)copy);
    free(copy);
}
/* Makes a deep copy outside the list, to be released with addr_free_copy. Returns NULL if any
   allocation fails. */
static void *addr_copy(const void *row) {
    const snmp_target_addrEntry *e = (const snmp_target_addrEntry *)row;
    snmp_target_addrEntry *c = (snmp_target_addrEntry *)calloc(1, sizeof *c);
    if (!c) return NULL;
    *c = *e;
    /* The struct assignment also copied the row's pointers. They must be cleared before the first
       allocation, or a failure would make addr_free_copy free strings that the row still uses. */
    c->name.bytes = c->tagList.bytes = c->params.bytes = c->tMask.bytes = NULL;
    if (target_copy_string(&c->name, e->name.length, e->name.bytes) ||
        target_copy_string(&c->tagList, e->tagList.length, e->tagList.bytes) ||
        target_copy_string(&c->params, e->params.length, e->params.bytes) ||
        target_copy_string(&c->tMask, e->tMask.length, e->tMask.bytes)) {
        addr_free_copy(c);
        return NULL;
    }
    return c;
}
/* Puts saved values back into a live row. The strings are duplicated first, so running out of
   memory returns with the row unchanged, and the copy stays independently owned by the caller. */
static void addr_restore(void *row, const void *copy) {
    snmp_target_addrEntry *e = (snmp_target_addrEntry *)row;
    const snmp_target_addrEntry *u = (const snmp_target_addrEntry *)copy;
    snmp_adminString tag, params, mask;
    if (target_copy_string(&tag, u->tagList.length, u->tagList.bytes)) return;
    if (target_copy_string(&params, u->params.length, u->params.bytes)) {
        free(tag.bytes);
        return;
    }
    if (target_copy_string(&mask, u->tMask.length, u->tMask.bytes)) {
        free(tag.bytes);
        free(params.bytes);
        return;
    }
    free(e->tagList.bytes);
    free(e->params.bytes);
    free(e->tMask.bytes);
    /* The name is the sort key and does not change, so the row keeps its own buffer. Without
       saving it, the assignment below would lose that buffer and share the copy's, which would
       later be freed twice. */
    snmp_adminString name = e->name;
    uint8_t progress = e->flags & SNMP_ROW_REQUEST_BITS;
    *e = *u;
    e->name = name;
    e->tagList = tag;
    e->params = params;
    e->tMask = mask;
    /* Takes the column bits from the copy but keeps the live row's request bits, so restoring
       values does not rewind the progress of the request being handled. */
    e->flags = (uint8_t)((u->flags & ~SNMP_ROW_REQUEST_BITS) | progress);
}
/* Gives the engine pointers into the row, valid as long as the row is. The last two both refer to
   flags, because the aging bit 0x80 lies outside ADDR_COMPLETE (0x70) and can share the byte. */
static snmp_row_hdr addr_hdr(void *row) {
    snmp_target_addrEntry *e = (snmp_target_addrEntry *)row;
    snmp_row_hdr h = {&e->storageType, NULL, &e->rowStatus, &e->requestedStatus, &e->flags, &e->flags};
    return h;
}
/* Passes the operation to the remote side, using values when given and the row itself otherwise. A
   successful commit with status 6 (destroy) frees the row here, so the caller must not touch row
   afterwards. On a nonzero result the row stays. */
static int addr_hook(void *row, int32_t op, const void *values) {
    snmp_target_addr_config c;
    addr_config((const snmp_target_addrEntry *)(values ? values : row), &c);
    int rc = (int)do_check_remote_set_rc(op, remote_snmp_target_addr_set(op, &c));
    if (rc == 0 && op == SNMP_OP_COMMIT && c.rowStatus == 6) {
        target_forget_pending(row);
        addr_remove(row);
    }
    return rc;
}

static void *params_first(void) { return snmp_first_target_paramsEntry(); }
static void *params_next(void *row) {
    params_node *n = (params_node *)((char *)row - offsetof(params_node, entry));
    return n->next ? &n->next->entry : NULL;
}
static uint32_t params_encode(const void *row, uint32_t *out) {
    return implied_encode(&((const snmp_target_paramsEntry *)row)->name, out);
}
static int params_get(snmp_varBind *vb, uint32_t col, const void *row) {
    const snmp_target_paramsEntry *e = (const snmp_target_paramsEntry *)row;
    switch (col) {
    case 2: return snmp_rows_put_int(vb, e->mpModel, SNMP_TC_NONE);
    case 3: return snmp_rows_put_int(vb, e->securityModel, SNMP_TC_NONE);
    case 4:
        return snmp_rows_put_value(vb, e->securityName.bytes, e->securityName.length, SNMP_SMI_OCTET_STRING,
                                   SNMP_TC_SnmpAdminString);
    case 5: return snmp_rows_put_int(vb, e->securityLevel, SNMP_TC_NONE);
    case 6: return snmp_rows_put_int(vb, e->storageType, SNMP_TC_StorageType);
    default: return snmp_rows_put_int(vb, e->rowStatus, SNMP_TC_RowStatus);
    }
}
static uint8_t params_type(uint32_t col) { return col == 4 ? SNMP_SMI_OCTET_STRING : SNMP_SMI_INTEGER; }
static uint32_t params_set(uint32_t col, void *row, const snmp_container *v) {
    snmp_target_paramsEntry *e = (snmp_target_paramsEntry *)row;
    /* Column 4 carries octets rather than an integer, so its container is not read as a number. */
    int32_t x = col == 4 ? 0 : SNMP_INT(v);
    switch (col) {
    case 2:
        if (x < 0 || x > 3) return SNMP_ERR_WRONGVALUE;
        if (e->rowStatus == 1) return SNMP_ERR_INCONSISTENTVALUE;
        e->mpModel = x;
        e->flags |= 0x10;
        return 0;
    case 3:
        if (x < 1 || x > 3) return SNMP_ERR_WRONGVALUE;
        if (e->rowStatus == 1) return SNMP_ERR_INCONSISTENTVALUE;
        e->securityModel = x;
        e->flags |= 0x20;
        return 0;
    case 4: {
        if (e->rowStatus == 1) return SNMP_ERR_INCONSISTENTVALUE;
        uint32_t st = snmp_rows_set_string(&e->securityName, v, 32);
        if (!st) e->flags |= 0x40;
        return st;
    }
    /* Column 5, the security level. As with the other cases, the range is checked before the
       active state, so a bad value on an active row reports SNMP_ERR_WRONGVALUE. */
    default:
        if (x < 1 || x > 3) return SNMP_ERR_WRONGVALUE;
        if (e->rowStatus == 1) return SNMP_ERR_INCONSISTENTVALUE;
        e->securityLevel = x;
        e->flags |= 0x80;
        return 0;
    }
}
static void params_config(const snmp_target_paramsEntry *e, snmp_target_params_config *c) {
    c->name_len = e->name.length;
    c->name = e->name.bytes;
    c->mpModel = e->mpModel;
    c->securityModel = e->securityModel;
    c->securityName_len = e->securityName.length;
    c->securityName = e->securityName.bytes;
    c->securityLevel = e->securityLevel;
    c->storageType = e->storageType;
    c->rowStatus = e->rowStatus;
}
static void *params_create(const uint32_t *t, uint32_t n, uint32_t *status) {
    uint32_t at = 0, len = 0;
    if (snmp_rows_take_string(t, n, &at, 1, 32, 1, paramsName, &len)) {
        *status = SNMP_ERR_NOCREATION;
        return NULL;
    }
    /* The add refuses an empty security name, so one byte is supplied to get past that check. It
       is freed again below, which leaves the new row with an empty name until column 4 is set. */
    static const uint8_t placeholder = 'x';
    snmp_target_params_config c = {len, paramsName, 0, 0, 1, &placeholder, 0, 3, 3};
    snmp_target_paramsEntry *e;
    if (snmp_target_add_params_entry(&c) || !(e = snmp_target_find_paramsEntry(len, paramsName))) {
        *status = SNMP_ERR_GENERR;
        return NULL;
    }
    free(e->securityName.bytes);
    e->securityName.bytes = NULL;
    e->securityName.length = 0;
    e->rowStatus = 0;
    e->requestedStatus = 0;
    e->flags = SNMP_ROW_NEW;
    return e;
}
static void params_free_copy(void *copy) {
    if (!copy) return;
    target_free_params((snmp_target_paramsEntry *)copy);
    free(copy);
}
static void *params_copy(const void *row) {
    const snmp_target_paramsEntry *e = (const snmp_target_paramsEntry *)row;
    snmp_target_paramsEntry *c = (snmp_target_paramsEntry *)calloc(1, sizeof *c);
    if (!c) return NULL;
    *c = *e;
    c->name.bytes = c->securityName.bytes = NULL;
    if (target_copy_string(&c->name, e->name.length, e->name.bytes) ||
        target_copy_string(&c->securityName, e->securityName.length, e->securityName.bytes)) {
        params_free_copy(c);
        return NULL;
    }
    return c;
}
/* Works like addr_restore: duplicate the one changeable string first, keep the row's own name
   buffer, and keep its request bits. */
static void params_restore(void *row, const void *copy) {
    snmp_target_paramsEntry *e = (snmp_target_paramsEntry *)row;
    const snmp_target_paramsEntry *u = (const snmp_target_paramsEntry *)copy;
    snmp_adminString sec;
    if (target_copy_string(&sec, u->securityName.length, u->securityName.bytes)) return;
    free(e->securityName.bytes);
    snmp_adminString name = e->name;
    uint8_t progress = e->flags & SNMP_ROW_REQUEST_BITS;
    *e = *u;
    e->name = name;
    e->securityName = sec;
    e->flags = (uint8_t)((u->flags & ~SNMP_ROW_REQUEST_BITS) | progress);
}
static snmp_row_hdr params_hdr(void *row) {
    snmp_target_paramsEntry *e = (snmp_target_paramsEntry *)row;
    /* The aging byte is a separate field here, because PARAMS_COMPLETE already uses bit 0x80 of
       flags for the security level. */
    snmp_row_hdr h = {&e->storageType, NULL, &e->rowStatus, &e->requestedStatus, &e->flags, &e->aging};
    return h;
}
/* Mirrors addr_hook, including the removal of the row after a committed status 6, so row is
   invalid after such a call. */
static int params_hook(void *row, int32_t op, const void *values) {
    snmp_target_params_config c;
    params_config((const snmp_target_paramsEntry *)(values ? values : row), &c);
    int rc = (int)do_check_remote_set_rc(op, remote_snmp_target_params_set(op, &c));
    if (rc == 0 && op == SNMP_OP_COMMIT && c.rowStatus == 6) {
        target_forget_pending(row);
        params_remove(row);
    }
    return rc;
}

static int target_spinlock_get(snmp_binder *b, snmp_varBind *vb);
static int target_spinlock_do(snmp_binder *b, snmp_varBind *vb);
static int target_unavailable_get(snmp_binder *b, snmp_varBind *vb);
static int target_unknown_get(snmp_binder *b, snmp_varBind *vb);
/* Refuses a write to a counter in the test phase. The other operations have nothing to store or
   undo and succeed. */
static int target_counter_set(snmp_binder *b, snmp_varBind *vb) {
    if (b->operation == SNMP_OP_SET_TEST) return doWrongType(b);
    (void)vb;
    return 0;
}

/* Ties the address callbacks to the engine. The columns run from 2 to 9, with 8 the storage type
   and 9 the row status, as in addr_get. The initializer is positional, so its order must match
   snmp_row_table. */
static snmp_row_table addr_table = {{2, 1, 0}, 2, 2, 9, 8, 9, ADDR_COMPLETE, TARGET_AGING, 0, addr_first, addr_next,
                                    addr_encode, addr_get, addr_type, addr_set, addr_create, addr_copy, addr_restore,
                                    addr_free_copy, addr_hdr, addr_hook, addr_remove, {0}, {0}, 0, NULL, NULL, 0};
static snmp_row_table params_table = {{3, 1, 0}, 2, 2, 7, 6, 7, PARAMS_COMPLETE, TARGET_AGING, 0, params_first,
                                      params_next, params_encode, params_get, params_type, params_set, params_create,
                                      params_copy, params_restore, params_free_copy, params_hdr, params_hook,
                                      params_remove, {0}, {0}, 0, NULL, NULL, 0};
static snmp_row_scalar spinlock_object = {{1, 0, 0}, 1, target_spinlock_get, target_spinlock_do};
static snmp_row_scalar unavailable_object = {{4, 0, 0}, 1, target_unavailable_get, target_counter_set};
static snmp_row_scalar unknown_object = {{5, 0, 0}, 1, target_unknown_get, target_counter_set};
/* One slot for each object under the subtree, in ascending order of first subidentifier, 1 to 5. A
   slot fills either the table or the scalar pointer and leaves the other NULL. */
static snmp_row_object target_objects[5] = {{NULL, &spinlock_object}, {&addr_table, NULL}, {&params_table, NULL},
                                            {NULL, &unavailable_object}, {NULL, &unknown_object}};

/* Drops an unfinished lock change without altering the lock itself. The module calls it through
   the pointer in target_module. */
static void target_reset_spinlock(void) {
    spinlock_pending = -1;
    spinlock_undo = -1;
}

static snmp_row_module target_module = {target_subtree, TARGET_SUBTREE_LEN, target_objects, 5, 0, target_reset_spinlock};

static void target_forget_pending(void *row) { snmp_rows_forget_pending(&target_module, row); }

/* Lets another module serve extra columns on the address rows. The base returned is 100, so
   extension column 1 becomes 101 (the mask) and column 2 becomes 102 (the MMS) in addr_set. */
void snmp_target_addr_rows(struct snmp_row_module **module, struct snmp_row_table **table, uint32_t *first_ext_col) {
    *module = &target_module;
    *table = &addr_table;
    *first_ext_col = ADDR_EXT_TMASK - 1;
}

static int target_spinlock_get(snmp_binder *b, snmp_varBind *vb) {
    return snmp_rows_put_int(vb, spinlock, SNMP_TC_TestAndIncr) ? doGenErr(b) : 0;
}
/* Hands over the addresses of all three lock values, so the engine updates the state in place
   across the phases of a SET. */
static int target_spinlock_do(snmp_binder *b, snmp_varBind *vb) {
    return snmp_rows_spinlock_op(&target_module, b, vb, &spinlock, &spinlock_pending, &spinlock_undo);
}
/* Copies the counter into a local first, so the 4 bytes encoded come from a uint32_t whatever the
   element type of applStats_a. */
static int target_counter_get(snmp_binder *b, snmp_varBind *vb, uint32_t i) {
    uint32_t v = applStats_a[i];
    return snmp_rows_put_value(vb, &v, 4, SNMP_SMI_COUNTER32, SNMP_TC_NONE) ? doGenErr(b) : 0;
}
static int target_unavailable_get(snmp_binder *b, snmp_varBind *vb) { return target_counter_get(b, vb, 4); }
static int target_unknown_get(snmp_binder *b, snmp_varBind *vb) { return target_counter_get(b, vb, 5); }

void snmp_target_cleanup_addrTable(uint32_t mode) { snmp_rows_cleanup(&target_module, &addr_table, mode); }
void snmp_target_cleanup_paramsTable(uint32_t mode) { snmp_rows_cleanup(&target_module, &params_table, mode); }

void snmp_target_cleanup(void) {
    snmp_target_cleanup_addrTable(0);
    snmp_target_cleanup_paramsTable(0);
}

int snmp_target_request(snmp_binder *b) { return snmp_rows_request(&target_module, b); }

int snmp_appl_init(void) { return 0; }

/* Sets up the lock and statistics before registering the request handler. Existing rows are not
   touched. If the OID container cannot be allocated, the subtree stays unregistered although the
   lock and statistics have already been reset. */
int snmp_target_init(void) {
    /* The mask keeps the start value non-negative, and the maximum is replaced by 0. Starting from
       the clock makes it unlikely that a lock value read before a restart still matches. */
    spinlock = (int32_t)(time(NULL) & 0x7FFFFFFF);
    if (spinlock == 2147483647) spinlock = 0;
    spinlock_pending = -1;
    spinlock_undo = -1;
    snmp_appl_reset_applStats();
    snmp_container *oid = snmp_create_oid_container_by_int(target_subtree, TARGET_SUBTREE_LEN);
    if (!oid) return SNMP_RC_OUT_OF_MEMORY;
    snmp_register_subtree_with_moh(0, oid, snmp_target_request, 0, SNMP_MOH_SECOND_SET | SNMP_MOH_FINAL);
    snmp_free_container(oid);
    return 0;
}

/* Prints both lists in name order for diagnosis and changes nothing. The flush makes the text
   appear at once even when stdout is buffered. */
void snmp_target_print_config(void) {
    printf("Current snmpTargetAddrTable:\n");
    for (addr_node *n = target_addrTable_p; n; n = n->next) {
        const snmp_target_addrEntry *e = &n->entry;
        printf("  entry: %s\n", snmp_adminString_to_str(&e->name));
        printf("    TDomain/TAddress: %s\n", snmp_net_addr_to_string(&e->address));
        printf("    Timeout: %lu, RetryCount: %ld, Params: %s\n", (unsigned long)e->timeout, (long)e->retryCount,
               snmp_adminString_to_str(&e->params));
        printf("    TagList: %s\n", snmp_adminString_to_str(&e->tagList));
        printf("    MMS: %ld TMask: %s\n", (long)e->mms, bfr_to_hex_string(e->tMask.bytes, e->tMask.length));
    }
    printf("Current snmpTargetParamsTable:\n");
    for (params_node *n = paramsTable_p; n; n = n->next) {
        const snmp_target_paramsEntry *e = &n->entry;
        printf("  entry: %s\n", snmp_adminString_to_str(&e->name));
        printf("   mpModel=%ld, SecModel=%ld, SecLevel=%ld, SecName=%s\n", (long)e->mpModel, (long)e->securityModel,
               (long)e->securityLevel, snmp_adminString_to_str(&e->securityName));
    }
    fflush(stdout);
}

int32_t snmp_target_get_spinlock(void) { return spinlock; }
/* Stores the value without a range check and leaves any pending or undo value as it is, so the
   caller must pass 0 to 2147483647 and avoid calling it during a SET. */
void snmp_target_set_spinlock(int32_t value) { spinlock = value; }
