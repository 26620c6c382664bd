/* Value containers, bindings, admin strings and requests. */
#include "snmp_container.h"

#include <errno.h>
#include <stdlib.h>
#include <string.h>

#include "s_adutil.h"
#include "snmp_mibtree.h"

/* The hidden header in front of every container. */
typedef struct container_header {
    char guard1[4]; /* "SnMp" */
    uint32_t total;  /* bytes of the whole block, header included */
    char guard2[4]; /* "PmNs" */
    /* Brings the header to 16 bytes, so the container placed right behind it keeps an 8-byte
       alignment for its 64-bit values. */
    uint32_t pad;
} container_header;

/* Added to each block behind the value area. No size field counts these bytes, and
   snmp_expand_container leaves them out when it copies a block. */
#define SPARE_BYTES 12u

static container_header *header_of(const snmp_container *c) {
    return (container_header *)(void *)((char *)(uintptr_t)c - sizeof(container_header));
}

/* Tells whether c was made by snmp_create_container by looking at the 16 bytes in front of it.
   Null is refused before the header address is worked out. */
static int guards_ok(const snmp_container *c) {
    if (!c) return 0;
    const container_header *h = header_of(c);
    return memcmp(h->guard1, "SnMp", 4) == 0 && memcmp(h->guard2, "PmNs", 4) == 0;
}

/* Gives the bytes of a whole block, or 0 for an unknown representation or a block over 0x7FFFFFFF
   bytes, so callers treat 0 as failure. Small values share a minimum area: OIDs of one and two
   subidentifiers need the same block. The sum is done in 64 bits because 4 * count can pass 32
   bits for a large OID. */
uint32_t snmp_get_b_len(uint8_t value_rep, uint32_t count) {
    if (value_rep == 0 || value_rep > 12) return 0;
    uint64_t area;
    if (value_rep == SNMP_VALUE_REP_OCTETS) area = count < 8 ? 8 : count;
    else if (value_rep == SNMP_VALUE_REP_OID) area = 4ull * (count < 2 ? 2 : count);
    else area = 8;
    uint64_t total = sizeof(container_header) + sizeof(snmp_container) + area + SPARE_BYTES;
    /* Rounds up to a multiple of 8; a sum of 61 becomes 68 and then 64 once the low three bits are
       cleared. */
    total = (total + 7u) & ~7ull;
    if (total > 0x7FFFFFFFu) return 0;
    return (uint32_t)total;
}

/* The block comes zeroed, so size_in_use, the types and access are 0 until a caller fills them in.
   The caller owns the result and must release it with snmp_free_container, because the pointer is
   not the start of the allocation. */
snmp_container *snmp_create_container(uint8_t value_rep, uint32_t count) {
    uint32_t len = snmp_get_b_len(value_rep, count);
    if (len == 0) return NULL;
    container_header *h = (container_header *)calloc(1, len);
    if (!h) return NULL;
    memcpy(h->guard1, "SnMp", 4);
    memcpy(h->guard2, "PmNs", 4);
    h->total = len;
    snmp_container *c = (snmp_container *)(void *)(h + 1);
    /* size is a capacity in elements: bytes for octets, subidentifiers for OIDs. The other
       representations hold one value, whatever count was passed. */
    c->size = value_rep == SNMP_VALUE_REP_OCTETS || value_rep == SNMP_VALUE_REP_OID ? count : 1;
    c->value_rep = value_rep;
    return c;
}

/* Does nothing for null or when the guards don't match, which lets the cleanup paths below pass
   null for parts that were never created. The header is wiped before the release, so the guard
   texts don't stay behind in the freed block. */
void snmp_free_container(snmp_container *c) {
    if (!guards_ok(c)) return;
    container_header *h = header_of(c);
    memset(h, 0, sizeof *h);
    free(h);
}

/* Compares with the real block size and not with c->size, since rounding, the minimum area or an
   earlier, larger value can leave more room than size tells. */
static int block_fits(const snmp_container *c, uint8_t rep, uint32_t count) {
    uint32_t need = snmp_get_b_len(rep, count);
    return need != 0 && need <= header_of(c)->total;
}

/* Prepares a container for a new value, in place when the block is large enough. Otherwise c is
   freed and a new block returned, so callers must go on with the returned pointer; on null, c is
   untouched and still theirs. In place, the types, access and old value bytes stay, while a new
   block has them zeroed. */
snmp_container *snmp_reuse_container(snmp_container *c, uint8_t value_rep, uint32_t count) {
    if (!guards_ok(c)) return NULL;
    uint32_t need = snmp_get_b_len(value_rep, count);
    if (need == 0) return NULL;
    if (need <= header_of(c)->total) {
        c->size = count;
        c->size_in_use = 0;
        c->value_rep = value_rep;
        return c;
    }
    snmp_container *n = snmp_create_container(value_rep, count);
    if (!n) return NULL;
    snmp_free_container(c);
    return n;
}

/* Raises the capacity by k elements and keeps the value and its size_in_use. The result may be
   another block, in which case c has been freed; on null, c is still valid. */
snmp_container *snmp_expand_container(snmp_container *c, uint32_t k) {
    if (!guards_ok(c)) return NULL;
    if (c->size > UINT32_MAX - k) return NULL;
    uint32_t count = c->size + k;
    if (block_fits(c, c->value_rep, count)) {
        c->size = count;
        return c;
    }
    snmp_container *n = snmp_create_container(c->value_rep, count);
    if (!n) return NULL;
    /* Covers the container's fields and its whole value area. The new block is larger here,
       because the old one just failed block_fits, so the copy fits. */
    size_t old = header_of(c)->total - sizeof(container_header) - SPARE_BYTES;
    memcpy(n, c, old);
    /* Must follow the memcpy, which has overwritten size with the old capacity. */
    n->size = count;
    snmp_free_container(c);
    return n;
}

/* Reads one decimal subidentifier; 0 on success, -1 on overflow or no digit. */
static int read_number(const char **pp, uint32_t *out) {
    const char *p = *pp;
    if (*p < '0' || *p > '9') return -1;
    /* The 64-bit sum is checked after each digit, so it cannot wrap itself: 4294967295 passes,
       4294967296 fails. The caller's position moves only on success. */
    uint64_t v = 0;
    while (*p >= '0' && *p <= '9') {
        v = v * 10 + (uint64_t)(*p - '0');
        if (v > UINT32_MAX) return -1;
        p++;
    }
    *out = (uint32_t)v;
    *pp = p;
    return 0;
}

/* Parses a dotted text into subids (may be null to count only); returns the count or 0. */
static uint32_t parse_dotted(const char *text, int first_arc_rule, uint32_t *subids, uint32_t room) {
    if (!text) return 0;
    const char *p = text;
    /* A leading dot marks a full OID and turns the arc rule on even if the caller passed 0, so
       ".50" is refused where "50" would be taken as a tail. */
    if (*p == '.') {
        p++;
        first_arc_rule = 1;
    }
    /* Empty text counts as the single subidentifier 0. A lone "." does not come here, since p has
       moved on, and fails in read_number. */
    if (*p == '\0' && p == text) {
        if (subids && room > 0) subids[0] = 0;
        return 1;
    }
    uint32_t n = 0;
    for (;;) {
        uint32_t v;
        if (read_number(&p, &v) != 0) return 0;
        if (first_arc_rule) {
            if (n == 0 && v > 2) return 0;
            if (n == 1 && subids == NULL) {
                /* checked below with the first value kept */
            }
        }
        if (subids) {
            if (n >= room) return 0;
            subids[n] = v;
        }
        if (first_arc_rule && n == 1) {
            /* first value is needed: re-parse cheaply */
            const char *q = text[0] == '.' ? text + 1 : text;
            uint32_t first;
            if (read_number(&q, &first) != 0) return 0;
            /* Under the first arcs 0 and 1 the second arc must be below 40, as OID encoding packs
               both into one number: 1.39 passes, 1.40 fails, 2.999 passes. */
            if (first < 2 && v >= 40) return 0;
        }
        n++;
        if (*p == '\0') break;
        /* A dot must be followed by a digit, which refuses "1.3." and "1..3" as well as any other
           character behind a number. */
        if (*p != '.' || p[1] < '0' || p[1] > '9') return 0;
        p++;
    }
    return n;
}

/* Returns the number of subidentifiers, or 0 for null or malformed text; nothing is stored. */
uint32_t snmp_validate_and_count(const char *text, int first_arc_rule) {
    return parse_dotted(text, first_arc_rule, NULL, 0);
}

/* Parses twice: the first pass checks the text and gives the size, the second writes. The second
   result needs no check, as the same text and rule give the same count. */
snmp_container *snmp_create_oid_container(const char *text) {
    uint32_t n = parse_dotted(text, 1, NULL, 0);
    if (n == 0) return NULL;
    snmp_container *c = snmp_create_container(SNMP_VALUE_REP_OID, n);
    if (!c) return NULL;
    parse_dotted(text, 1, SNMP_SUBIDS(c), n);
    c->size_in_use = n;
    c->smi_type = SNMP_SMI_OBJECT_IDENTIFIER;
    return c;
}

snmp_container *snmp_create_oid_container_by_int(const uint32_t *subids, uint32_t count) {
    if (!subids || count == 0) return NULL;
    snmp_container *c = snmp_create_container(SNMP_VALUE_REP_OID, count);
    if (!c) return NULL;
    memcpy(SNMP_SUBIDS(c), subids, 4u * count);
    c->size_in_use = count;
    c->smi_type = SNMP_SMI_OBJECT_IDENTIFIER;
    return c;
}

static int is_oid(const snmp_container *c) { return guards_ok(c) && c->value_rep == SNMP_VALUE_REP_OID; }

/* Makes room for extra more subidentifiers behind the used ones. */
static snmp_container *room_for(snmp_container *oid, uint32_t extra) {
    if (oid->size_in_use > UINT32_MAX - extra) return NULL;
    uint32_t need = oid->size_in_use + extra;
    /* size is the capacity and size_in_use the used part, so nothing moves while free elements
       remain. */
    if (need <= oid->size) return oid;
    return snmp_expand_container(oid, need - oid->size);
}

/* Appends a dotted tail, so the first-arc rule is off: "50.1" is a valid tail though not a valid
   OID start. The text is checked before the container is touched. On success use only the returned
   pointer, as the old block may be freed; on null, oid is unchanged. */
snmp_container *snmp_expand_oid_container(snmp_container *oid, const char *text) {
    if (!is_oid(oid)) return NULL;
    uint32_t n = parse_dotted(text, 0, NULL, 0);
    if (n == 0) return NULL;
    snmp_container *c = room_for(oid, n);
    if (!c) return NULL;
    parse_dotted(text, 0, SNMP_SUBIDS(c) + c->size_in_use, n);
    c->size_in_use += n;
    return c;
}

snmp_container *snmp_expand_oid_container_by_int(snmp_container *oid, const uint32_t *subids, uint32_t count) {
    if (!is_oid(oid) || !subids || count == 0) return NULL;
    snmp_container *c = room_for(oid, count);
    if (!c) return NULL;
    memcpy(SNMP_SUBIDS(c) + c->size_in_use, subids, 4u * count);
    c->size_in_use += count;
    return c;
}

/* Each byte becomes one subidentifier, as in a string index: the bytes of "ab" append 97.98. No
   length is put in front, so an index that carries its length needs it appended first. */
snmp_container *snmp_expand_oid_container_by_oct(snmp_container *oid, const uint8_t *bytes, uint32_t count) {
    if (!is_oid(oid) || !bytes || count == 0) return NULL;
    snmp_container *c = room_for(oid, count);
    if (!c) return NULL;
    for (uint32_t i = 0; i < count; i++) SNMP_SUBIDS(c)[c->size_in_use + i] = bytes[i];
    c->size_in_use += count;
    return c;
}

/* An empty second OID gives null, because the function called here refuses a count of 0. */
snmp_container *snmp_expand_oid_container_by_oid(snmp_container *oid, const snmp_container *second) {
    if (!is_oid(second)) return NULL;
    return snmp_expand_oid_container_by_int(oid, SNMP_SUBIDS(second), second->size_in_use);
}

/* Turns a container of any representation into an OID. Parsing comes first, so bad text leaves the
   container as it was. */
snmp_container *snmp_fill_container_with_oid(snmp_container *oid, const char *text) {
    if (!guards_ok(oid)) return NULL;
    uint32_t n = parse_dotted(text, 1, NULL, 0);
    if (n == 0) return NULL;
    /* Kept aside because snmp_reuse_container may hand back a fresh, zeroed block, which would
       lose the textual convention and the access. */
    uint8_t type = oid->smi_type, tc = oid->tc_type, acc = oid->access;
    snmp_container *c = snmp_reuse_container(oid, SNMP_VALUE_REP_OID, n);
    if (!c) return NULL;
    (void)type;
    c->tc_type = tc;
    c->access = acc;
    parse_dotted(text, 1, SNMP_SUBIDS(c), n);
    c->size_in_use = n;
    c->smi_type = SNMP_SMI_OBJECT_IDENTIFIER;
    return c;
}

snmp_container *snmp_fill_container_with_oid_by_int(snmp_container *oid, const uint32_t *subids, uint32_t count) {
    if (!guards_ok(oid) || !subids || count == 0) return NULL;
    uint8_t tc = oid->tc_type, acc = oid->access;
    snmp_container *c = snmp_reuse_container(oid, SNMP_VALUE_REP_OID, count);
    if (!c) return NULL;
    c->tc_type = tc;
    c->access = acc;
    /* memmove allows subids to overlap the container's own array when the block was kept. */
    memmove(SNMP_SUBIDS(c), subids, 4u * count);
    c->size_in_use = count;
    c->smi_type = SNMP_SMI_OBJECT_IDENTIFIER;
    return c;
}

/* Reads the subidentifier at a zero-based index. An index at or past size_in_use gives -1 and
   leaves *subid alone, so a caller can step through until it fails. */
int snmp_oid_next_subid(const snmp_container *oid, uint32_t *subid, uint32_t index) {
    if (!is_oid(oid) || !subid || index >= oid->size_in_use) return -1;
    *subid = SNMP_SUBIDS(oid)[index];
    return 0;
}

int snmp_compare_oid_subids(const snmp_container *a, const snmp_container *b, uint32_t n) {
    if (!is_oid(a) || !is_oid(b)) return SNMP_RC_INVALID_OID;
    uint32_t m = a->size_in_use < b->size_in_use ? a->size_in_use : b->size_in_use;
    if (n != 0 && n < m) m = n;
    const uint32_t *x = SNMP_SUBIDS(a), *y = SNMP_SUBIDS(b);
    for (uint32_t i = 0; i < m; i++) {
        if (x[i] != y[i]) return x[i] < y[i] ? -1 : 1;
    }
    /* Equality on a prefix holds only if both OIDs have n subidentifiers. For 1.3 against 1.3.6, n
       = 2 gives 0, but n = 3 cuts m to 2 and the lengths decide, giving -1. */
    if (n != 0 && n == m) return 0;
    if (a->size_in_use == b->size_in_use) return 0;
    return a->size_in_use < b->size_in_use ? -1 : 1;
}

/* Number of elements and representation a value of this type needs. */
static int rep_for(const void *bytes, uint32_t length, uint8_t type, uint8_t *rep, uint32_t *count) {
    switch (type) {
    case SNMP_SMI_INTEGER: *rep = SNMP_VALUE_REP_SIGNED; *count = 1; return 0;
    case SNMP_SMI_OCTET_STRING:
    case SNMP_SMI_OPAQUE:
    case SNMP_SMI_BIT_STRING:
    /* An empty string still gets a capacity of 1; store_value then sets size_in_use to 0, which is
       what marks it as empty. */
    case SNMP_SMI_NSAPADDRESS: *rep = SNMP_VALUE_REP_OCTETS; *count = length ? length : 1; return 0;
    case SNMP_SMI_NULL:
    case SNMP_SMI_NOSUCHOBJECT:
    case SNMP_SMI_NOSUCHINSTANCE:
    case SNMP_SMI_ENDOFMIBVIEW: *rep = SNMP_VALUE_REP_NONE; *count = 1; return 0;
    case SNMP_SMI_OBJECT_IDENTIFIER: {
        *rep = SNMP_VALUE_REP_OID;
        /* An OID value comes in as dotted text with a length, not as binary subidentifiers. It is
           copied to get the terminating zero that parse_dotted stops at. */
        if (!bytes) return -1;
        char *text = (char *)malloc(length + 1u);
        if (!text) return -1;
        memcpy(text, bytes, length);
        text[length] = '\0';
        *count = parse_dotted(text, 1, NULL, 0);
        free(text);
        return *count ? 0 : -1;
    }
    case SNMP_SMI_IPADDRESS:
    case SNMP_SMI_COUNTER32:
    case SNMP_SMI_GAUGE32:
    case SNMP_SMI_TIMETICKS:
    case SNMP_SMI_UINTEGER32: *rep = SNMP_VALUE_REP_UNSIGNED; *count = 1; return 0;
    case SNMP_SMI_COUNTER64: *rep = SNMP_VALUE_REP_COUNTER64; *count = 1; return 0;
    default: return -1;
    }
}

/* Stores the value into c, which has room for it. */
static int store_value(snmp_container *c, const void *bytes, uint32_t length, uint8_t type) {
    const uint8_t *b = (const uint8_t *)bytes;
    /* The caller must have set size and value_rep from rep_for for the same bytes and type, since
       nothing here grows the block. */
    switch (type) {
    case SNMP_SMI_INTEGER: {
        int32_t v;
        if (!b) return -1;
        /* Short integers are widened with their sign, so the byte 0xFF becomes -1; the unsigned
           types below make 255 of it. memcpy takes the bytes in host order and copes with
           unaligned input. */
        if (length == 1) v = *(const int8_t *)b;
        else if (length == 2) { int16_t s; memcpy(&s, b, 2); v = s; }
        else if (length == 4) memcpy(&v, b, 4);
        else return -1;
        c->data[0] = 0;
        SNMP_INT(c) = v;
        c->size_in_use = 1;
        return 0;
    }
    case SNMP_SMI_IPADDRESS:
    case SNMP_SMI_COUNTER32:
    case SNMP_SMI_GAUGE32:
    case SNMP_SMI_TIMETICKS:
    case SNMP_SMI_UINTEGER32: {
        uint32_t v;
        if (!b) return -1;
        if (length == 1) v = b[0];
        else if (length == 2) { uint16_t s; memcpy(&s, b, 2); v = s; }
        else if (length == 4) memcpy(&v, b, 4);
        else return -1;
        c->data[0] = 0;
        SNMP_UINT(c) = v;
        c->size_in_use = 1;
        return 0;
    }
    case SNMP_SMI_COUNTER64:
        if (!b || length != 8) return -1;
        memcpy(SNMP_U64(c), b, 8);
        c->size_in_use = 1;
        return 0;
    case SNMP_SMI_OCTET_STRING:
    case SNMP_SMI_OPAQUE:
    case SNMP_SMI_BIT_STRING:
    case SNMP_SMI_NSAPADDRESS:
        if (length && !b) return -1;
        if (length) memcpy(SNMP_OCTETS(c), b, length);
        else SNMP_OCTETS(c)[0] = 0;
        /* No terminating zero is added to a filled string, so readers must go by size_in_use. */
        c->size_in_use = length;
        return 0;
    case SNMP_SMI_OBJECT_IDENTIFIER: {
        char *text = (char *)malloc(length + 1u);
        if (!text) return -1;
        memcpy(text, b, length);
        text[length] = '\0';
        /* c->size is the room, so the parser cannot write past the capacity the caller set. */
        uint32_t n = parse_dotted(text, 1, SNMP_SUBIDS(c), c->size);
        free(text);
        if (n == 0) return -1;
        c->size_in_use = n;
        return 0;
    }
    case SNMP_SMI_NULL:
    case SNMP_SMI_NOSUCHOBJECT:
    case SNMP_SMI_NOSUCHINSTANCE:
    case SNMP_SMI_ENDOFMIBVIEW:
        c->data[0] = 0;
        c->size_in_use = 1;
        return 0;
    default: return -1;
    }
}

static int length_ok(uint32_t length, uint8_t type) {
    switch (type) {
    case SNMP_SMI_INTEGER:
    case SNMP_SMI_IPADDRESS:
    case SNMP_SMI_COUNTER32:
    case SNMP_SMI_GAUGE32:
    case SNMP_SMI_TIMETICKS:
    case SNMP_SMI_UINTEGER32: return length == 1 || length == 2 || length == 4;
    case SNMP_SMI_COUNTER64: return length == 8;
    /* OIDs and strings take any length here, and the types without a value ignore it. */
    default: return 1;
    }
}

/* Builds a container from raw bytes: the length is checked against the type, rep_for picks the
   layout and store_value fills it. Null means a bad length, an unknown type, malformed OID text or
   no memory. */
snmp_container *snmp_create_value_container(const void *bytes, uint32_t length, uint8_t smi_type, uint8_t tc) {
    uint8_t rep;
    uint32_t count;
    if (!length_ok(length, smi_type)) return NULL;
    if (rep_for(bytes, length, smi_type, &rep, &count) != 0) return NULL;
    snmp_container *c = snmp_create_container(rep, count);
    if (!c) return NULL;
    if (store_value(c, bytes, length, smi_type) != 0) {
        snmp_free_container(c);
        return NULL;
    }
    c->smi_type = smi_type;
    c->tc_type = tc;
    return c;
}

/* Puts a new value and type into c but keeps its access. The result may be a new block, with c
   freed; on null, c still holds its old value and belongs to the caller. */
snmp_container *snmp_replace_container_value(snmp_container *c, const void *bytes, uint32_t length,
                                             uint8_t smi_type, uint8_t tc) {
    if (!guards_ok(c)) return NULL;
    uint8_t rep;
    uint32_t count;
    if (!length_ok(length, smi_type)) return NULL;
    if (rep_for(bytes, length, smi_type, &rep, &count) != 0) return NULL;
    uint8_t access = c->access;
    snmp_container *n = c;
    if (!block_fits(c, rep, count)) {
        n = snmp_create_container(rep, count);
        if (!n) return NULL;
        /* The new block is filled before c is freed, so a failure costs nothing but the new block. */
        if (store_value(n, bytes, length, smi_type) != 0) {
            snmp_free_container(n);
            return NULL;
        }
        snmp_free_container(c);
        n->access = access;
    } else {
        /* store_value needs the new size and representation in place before it runs. If it fails,
           putting both back is enough, because its failing paths leave here before the value area
           changes. */
        uint32_t old_size = c->size;
        uint8_t old_rep = c->value_rep;
        c->size = (rep == SNMP_VALUE_REP_OCTETS || rep == SNMP_VALUE_REP_OID) ? count : 1;
        c->value_rep = rep;
        if (store_value(c, bytes, length, smi_type) != 0) {
            c->size = old_size;
            c->value_rep = old_rep;
            return NULL;
        }
    }
    n->smi_type = smi_type;
    n->tc_type = tc;
    return n;
}

/* Copies value, types and access into target, or into a new container when target is null. Callers
   must take the returned pointer, since a target that is too small is freed and replaced; on null,
   an existing target is left as it was. */
snmp_container *snmp_copy_container_value(snmp_container *target, const snmp_container *source) {
    if (!guards_ok(source)) return NULL;
    uint32_t count = source->size_in_use;
    uint8_t rep = source->value_rep;
    uint32_t room = (rep == SNMP_VALUE_REP_OCTETS || rep == SNMP_VALUE_REP_OID) ? (count ? count : 1) : 1;
    if (!target) {
        target = snmp_create_container(rep, room);
        if (!target) return NULL;
    } else {
        if (!guards_ok(target)) return NULL;
        if (!block_fits(target, rep, room)) {
            snmp_container *n = snmp_create_container(rep, room);
            if (!n) return NULL;
            snmp_free_container(target);
            target = n;
        }
    }
    /* The capacity shrinks to what the copy needs, but the header still knows the block size, so a
       later expansion can use the rest in place. */
    target->size = room;
    target->size_in_use = source->size_in_use;
    target->tc_type = source->tc_type;
    target->smi_type = source->smi_type;
    target->value_rep = rep;
    target->access = source->access;
    /* Only the used part of a string or OID is copied, 12 bytes for three subidentifiers; the
       other representations copy the full 8-byte area. */
    size_t bytes = rep == SNMP_VALUE_REP_OCTETS ? count : rep == SNMP_VALUE_REP_OID ? 4u * (size_t)count : 8u;
    if (bytes) memcpy(target->data, source->data, bytes);
    return target;
}

/* Takes the type, textual convention and access from the MIB tree entry found for oid, so the
   caller gives only the bytes. An OID the lookup doesn't resolve gives null. */
snmp_container *snmp_create_value_container_for_oid(const snmp_container *oid, const void *bytes, uint32_t length) {
    if (!is_oid(oid)) return NULL;
    snmp_value_info info;
    if (snmp_get_value_info_for_oid(oid, &info) != 0) return NULL;
    snmp_container *c = snmp_create_value_container(bytes, length, info.smi_type, info.tc_type);
    if (c) c->access = info.access;
    return c;
}

/* Takes over both containers only on success. Refusing null here lets the creators below pass on a
   failed step and clean up in one place. */
static snmp_varBind *new_varBind(snmp_container *name, snmp_container *value) {
    if (!name || !value) return NULL;
    snmp_varBind *vb = (snmp_varBind *)calloc(1, sizeof *vb);
    if (!vb) return NULL;
    vb->name = name;
    vb->value = value;
    return vb;
}

snmp_varBind *snmp_create_varBind(const char *oid, const void *bytes, uint32_t length, uint8_t smi_type, uint8_t tc) {
    snmp_container *name = snmp_create_oid_container(oid);
    snmp_container *value = name ? snmp_create_value_container(bytes, length, smi_type, tc) : NULL;
    snmp_varBind *vb = new_varBind(name, value);
    if (!vb) {
        snmp_free_container(name);
        snmp_free_container(value);
    }
    return vb;
}

snmp_varBind *snmp_create_varBind_by_oid(const char *oid, const void *bytes, uint32_t length) {
    snmp_container *name = snmp_create_oid_container(oid);
    snmp_container *value = name ? snmp_create_value_container_for_oid(name, bytes, length) : NULL;
    snmp_varBind *vb = new_varBind(name, value);
    if (!vb) {
        snmp_free_container(name);
        snmp_free_container(value);
    }
    return vb;
}

/* The binding takes over oid itself, not a copy. On failure only the value is freed, so oid still
   belongs to the caller. */
snmp_varBind *snmp_create_varBind_for_oid(snmp_container *oid, const void *bytes, uint32_t length) {
    snmp_container *value = snmp_create_value_container_for_oid(oid, bytes, length);
    snmp_varBind *vb = new_varBind(oid, value);
    if (!vb) snmp_free_container(value);
    return vb;
}

void snmp_free_varBind(snmp_varBind *vb) {
    if (!vb) return;
    snmp_free_container(vb->name);
    snmp_free_container(vb->value);
    free(vb);
}

/* Replaces the string with a copy that has an extra zero behind it, not counted in length. Length
   0 stores a null pointer, and more than 255 bytes are refused. */
int snmp_fill_adminString_u(snmp_adminString *s, const uint8_t *bytes, uint32_t length) {
    if (!s) return SNMP_RC_NULL_PTR;
    if (length > 0 && !bytes) return SNMP_RC_NULL_PTR;
    if (length > 255) return SNMP_RC_INCORRECT_LENGTH;
    uint8_t *copy = NULL;
    if (length > 0) {
        copy = (uint8_t *)malloc(length + 1u);
        if (!copy) return SNMP_RC_OUT_OF_MEMORY;
        memcpy(copy, bytes, length);
        copy[length] = 0;
    }
    /* Freed only after the copy is made, so a failure keeps the old string and bytes may point
       into it. */
    free(s->bytes);
    s->bytes = copy;
    s->length = length;
    return 0;
}

snmp_adminString *snmp_create_adminString_u(const uint8_t *bytes, uint32_t length) {
    snmp_adminString *s = (snmp_adminString *)calloc(1, sizeof *s);
    if (!s) return NULL;
    if (snmp_fill_adminString_u(s, bytes, length) != 0) {
        free(s);
        return NULL;
    }
    return s;
}

int snmp_copy_adminString(snmp_adminString *target, const snmp_adminString *source) {
    if (!target || !source) return SNMP_RC_NULL_PTR;
    if (source->length >= 256) return SNMP_RC_INCORRECT_LENGTH;
    if (source->length > 0 && !source->bytes) return SNMP_RC_NULL_PTR;
    if (source->length == 0) {
        /* The buffer is kept but its length is now 0, so the next non-empty copy allocates a new
           one. */
        if (target->bytes) target->bytes[0] = 0;
        target->length = 0;
        return 0;
    }
    /* The target's length stands in for its capacity, so its buffer must hold at least length + 1
       bytes, which the memset below relies on. */
    if (!target->bytes || target->length < source->length) {
        uint8_t *n = (uint8_t *)malloc(source->length + 1u);
        if (!n) return SNMP_RC_OUT_OF_MEMORY;
        free(target->bytes);
        target->bytes = n;
    } else {
        memset(target->bytes, 0, target->length + 1u);
    }
    memcpy(target->bytes, source->bytes, source->length);
    target->bytes[source->length] = 0;
    target->length = source->length;
    return 0;
}

void snmp_free_adminString(snmp_adminString *s) {
    if (!s) return;
    free(s->bytes);
    free(s);
}

/* Searches a for b at each offset, byte by byte and with case. An empty b is found in any
   non-empty a, but an empty a contains nothing. */
int snmp_adminString_contains_string(const snmp_adminString *a, const snmp_adminString *b) {
    if (!a || !b || !a->bytes || a->length == 0) return 0;
    if (b->length == 0 || !b->bytes) return 1;
    if (b->length > a->length) return 0;
    for (uint32_t i = 0; i + b->length <= a->length; i++) {
        if (memcmp(a->bytes + i, b->bytes, b->length) == 0) return 1;
    }
    return 0;
}

int snmp_compare_adminString_implied(const snmp_adminString *a, const snmp_adminString *b, int implied) {
    if (!a || !b) return SNMP_RC_NULL_PTR;
    /* Without IMPLIED an index string is preceded by its length, so the shorter one sorts first:
       "b" comes before "aa". With implied set, the bytes decide first and "aa" comes before "b". */
    if (!implied && a->length != b->length) return a->length < b->length ? -1 : 1;
    uint32_t m = a->length < b->length ? a->length : b->length;
    if (m > 0 && (!a->bytes || !b->bytes)) return SNMP_RC_NULL_PTR;
    for (uint32_t i = 0; i < m; i++) {
        if (a->bytes[i] != b->bytes[i]) return a->bytes[i] < b->bytes[i] ? -1 : 1;
    }
    if (a->length == b->length) return 0;
    return a->length < b->length ? -1 : 1;
}

size_t snmp_request_size(uint32_t n) { return sizeof(snmp_request) + (size_t)n * sizeof(snmp_varBind); }

/* Accepts the version numbers of the message header: 0 for SNMPv1, 1 for v2c and 3 for v3. The
   bindings lie in the same block; varBind_count starts at n although their names and values are
   null until filled in. */
snmp_request *snmp_create_snmp_request(int32_t version, uint32_t n) {
    if (version != 0 && version != 1 && version != 3) return NULL;
    if (n > 1000000u) return NULL;
    snmp_request *r = (snmp_request *)calloc(1, snmp_request_size(n));
    if (!r) return NULL;
    r->version = version;
    r->varBind_max = n;
    r->varBind_count = n;
    return r;
}

int snmp_free_snmp_request(snmp_request *r) {
    if (!r) return SNMP_RC_NOK;
    free(r->securityName.bytes);
    free(r->contextEngineID.bytes);
    free(r->contextName.bytes);
    free(r->community);
    free(r->address);
    /* varBind_count may have been lowered, as snmp_copy_snmp_request does, while later slots still
       own containers, so the larger number is used. Unfilled slots hold null, which
       snmp_free_container skips. */
    uint32_t n = r->varBind_max > r->varBind_count ? r->varBind_max : r->varBind_count;
    for (uint32_t i = 0; i < n; i++) {
        snmp_free_container(r->varBinds[i].name);
        snmp_free_container(r->varBinds[i].value);
    }
    free(r);
    return 0;
}

/* Makes a deep copy into an existing request. Strings, community and address that are empty or
   null in s leave those of t as they were, which matters when t is reused. After an error t is
   partly filled but can still go to snmp_free_snmp_request. */
int snmp_copy_snmp_request(snmp_request *t, const snmp_request *s) {
    if (!t || !s) return SNMP_RC_NULL_PTR;
    t->version = s->version;
    t->msgID = s->msgID;
    t->msgMaxSize = s->msgMaxSize;
    t->securityModel = s->securityModel;
    t->securityLevel = s->securityLevel;
    if (s->securityName.length && s->securityName.bytes && snmp_copy_adminString(&t->securityName, &s->securityName))
        return SNMP_RC_NOK;
    if (s->contextEngineID.length && s->contextEngineID.bytes &&
        snmp_copy_adminString(&t->contextEngineID, &s->contextEngineID))
        return SNMP_RC_NOK;
    if (s->contextName.length && s->contextName.bytes && snmp_copy_adminString(&t->contextName, &s->contextName))
        return SNMP_RC_NOK;
    if (s->community) {
        uint8_t *c = (uint8_t *)malloc(s->community_len + 1u);
        if (!c) return SNMP_RC_OUT_OF_MEMORY;
        memcpy(c, s->community, s->community_len);
        c[s->community_len] = 0;
        free(t->community);
        t->community = c;
        t->community_len = s->community_len;
    }
    if (s->address) {
        snmp_net_addr *a = (snmp_net_addr *)malloc(sizeof(snmp_net_addr));
        if (!a) return SNMP_RC_OUT_OF_MEMORY;
        memcpy(a, s->address, sizeof(snmp_net_addr));
        free(t->address);
        t->address = a;
    }
    t->request_id = s->request_id;
    t->non_repeaters = s->non_repeaters;
    t->max_repetitions = s->max_repetitions;
    t->error_status = s->error_status;
    t->error_index = s->error_index;
    t->pdu_type = s->pdu_type;
    uint32_t room = t->varBind_max;
    /* Counts up only as bindings are completed, so after a failure it covers just the full pairs.
       At most varBind_max bindings are taken: a source of five into a target of three copies
       three. */
    t->varBind_count = 0;
    for (uint32_t i = 0; i < s->varBind_count && i < room; i++) {
        t->varBinds[i].depth = s->varBinds[i].depth;
        snmp_container *n = snmp_copy_container_value(t->varBinds[i].name, s->varBinds[i].name);
        if (!n) return SNMP_RC_NOK;
        /* Stored at once, before the value is copied, because the old name container may already
           be freed. */
        t->varBinds[i].name = n;
        snmp_container *v = snmp_copy_container_value(t->varBinds[i].value, s->varBinds[i].value);
        if (!v) return SNMP_RC_NOK;
        t->varBinds[i].value = v;
        t->varBind_count = i + 1;
    }
    return 0;
}
