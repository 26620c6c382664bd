/* BER primitives. */
#include "snmp_asn1.h"

#include <stdlib.h>
#include <string.h>

/* Reads and writes single BER elements. Decoders move forward: read_header takes tag and length,
   element lowers the count by the whole element, and the typed decoders built on it turn the
   content into a value and return the byte after it. They work on a copy of the count, so a
   refused element leaves the caller's count as it was. Encoders move from the buffer's end towards
   its start, content first, then length, then tag, so a length is known when it is written.
   asn_encode_primitive_reverse chooses the encoder by the container's type. */
int32_t asn_readlen(const uint8_t *p, uint32_t avail, uint32_t *lol) {
    if (!p || avail == 0) return -1;
    uint8_t b = p[0];
    /* 0x80 announces an indefinite length; it is refused because the callers need a byte count to
       compare with what remains. */
    if (b == 0x80) return -1;
    if (b < 0x80) {
        if (lol) *lol = 1;
        return b;
    }
    uint32_t n = b & 0x7Fu;
    /* At most three length bytes are taken, so the result stays below 2^24 and cannot turn
       negative. The second test catches a field that is cut off. 82 01 2C gives n = 2 and 1 * 256
       + 44 = 300. */
    if (n >= 4 || n + 1 > avail) return -1;
    int32_t len = 0;
    for (uint32_t i = 1; i <= n; i++) len = (len << 8) | p[i];
    if (lol) *lol = n + 1;
    return len;
}

const uint8_t *asn_decode_length(const uint8_t *p, uint32_t avail, int32_t *len) {
    uint32_t lol = 0;
    int32_t l = asn_readlen(p, avail, &lol);
    if (len) *len = l;
    return l < 0 ? NULL : p + lol;
}

/* Reads tag and length of the element at p; checks that the whole element lies within
 * remaining.  Returns the content's first byte, its length and the header size. */
static const uint8_t *read_header(const uint8_t *p, uint32_t remaining, uint8_t *tag, uint32_t *len, uint32_t *hdr) {
    if (!p || remaining < 2) {
        if (p && remaining >= 1 && tag) *tag = p[0];
        return NULL;
    }
    if (tag) *tag = p[0];
    /* Five low bits all set announce a tag number in further bytes; only tags of one byte are
       read. */
    if ((p[0] & 0x1F) == 0x1F) return NULL;
    uint32_t h;
    int32_t l;
    if (p[1] < 0x80) {
        /* The short form, the common one: no call. */
        l = p[1];
        h = 2;
    } else {
        uint32_t lol = 0;
        l = asn_readlen(p + 1, remaining - 1, &lol);
        if (l < 0) return NULL;
        h = 1 + lol;
    }
    /* asn_readlen was given remaining - 1 bytes, so h never exceeds remaining and the subtraction
       cannot wrap. With 10 bytes remaining and h = 2, l may be 8 at most. */
    if ((uint32_t)l > remaining - h) return NULL;
    *len = (uint32_t)l;
    *hdr = h;
    return p + h;
}

/* Steps into an element: *remaining becomes the content length, so a caller that also needs the
   bytes behind the element must save its count first. The tag is handed back even on refusal. */
const uint8_t *asn_decode_header(const uint8_t *p, uint32_t *remaining, uint8_t *tag) {
    uint8_t t = 0;
    uint32_t len, hdr;
    if (!remaining) return NULL;
    const uint8_t *c = read_header(p, *remaining, &t, &len, &hdr);
    if (tag) *tag = t;
    if (!c) return NULL;
    *remaining = len;
    return c;
}

/* Unlike asn_decode_header, lowers *remaining by the header only; it still covers the content and
   whatever follows, and the content length comes back separately. */
const uint8_t *asn_decode_sub_header(const uint8_t *p, uint32_t *remaining, uint32_t *content_len, uint8_t *tag) {
    uint8_t t = 0;
    uint32_t len, hdr;
    if (!remaining) return NULL;
    const uint8_t *c = read_header(p, *remaining, &t, &len, &hdr);
    if (tag) *tag = t;
    if (!c) return NULL;
    *remaining -= hdr;
    if (content_len) *content_len = len;
    return c;
}

/* The tag is handed back but not tested, so the caller must check it; only a zero length byte is
   required. */
const uint8_t *asn_decode_NULL(const uint8_t *p, uint32_t *remaining, uint8_t *tag) {
    if (!p || !remaining || *remaining < 2) return NULL;
    if (tag) *tag = p[0];
    if (p[1] != 0) return NULL;
    *remaining -= 2;
    return p + 2;
}

/* Content of an element, checked against remaining, which is lowered by the whole element. */
static const uint8_t *element(const uint8_t *p, uint32_t *remaining, uint8_t *tag, uint32_t *len) {
    uint32_t hdr;
    uint8_t t = 0;
    if (!remaining) return NULL;
    const uint8_t *c = read_header(p, *remaining, &t, len, &hdr);
    if (tag) *tag = t;
    if (!c) return NULL;
    *remaining -= hdr + *len;
    return c;
}

const uint8_t *asn_decode_int(const uint8_t *p, uint32_t *remaining, uint8_t *tag, int32_t *value) {
    uint8_t t = 0;
    uint32_t len, rem;
    /* -1 is also a valid result, so callers must judge success by the returned pointer. */
    if (value) *value = -1;
    if (!p || !remaining) return NULL;
    if (*remaining >= 1) t = p[0];
    if (tag) *tag = t;
    if (t != SNMP_SMI_INTEGER) return NULL;
    rem = *remaining;
    const uint8_t *c = element(p, &rem, &t, &len);
    if (!c || len == 0) return NULL;
    uint32_t i = 0;
    int negative = (c[0] & 0x80) != 0;
    uint8_t out_tag = SNMP_SMI_INTEGER;
    if (negative) {
        /* Redundant leading FF bytes before a byte with its top bit set. */
        while (len - i > 4 && c[i] == 0xFF && (c[i + 1] & 0x80)) i++;
        /* FF 7F FF FF FF ends here: the FF before 7F carries the sign and cannot be dropped, which
           leaves five bytes. */
        if (len - i > 4) return NULL;
    } else {
        while (len - i > 4 && c[i] == 0x00) i++;
        if (len - i > 4) return NULL;
        /* 00 FF FF FF FF is 4294967295, whose bits read as -1 in *value; the changed tag tells the
           caller to take them as unsigned. The encoded length decides, so 00 00 00 00 05 gets this
           tag too. */
        if (len > 4) out_tag = SNMP_SMI_GAUGE32;
    }
    /* Starting from all ones extends the sign: content FE becomes 0xFFFFFFFE, which is -2. */
    uint32_t v = negative ? 0xFFFFFFFFu : 0u;
    for (; i < len; i++) v = (v << 8) | c[i];
    if (value) *value = (int32_t)v;
    if (tag) *tag = out_tag;
    *remaining = rem;
    return c + len;
}

/* The top bit is no sign here: a single FF gives 255. Leading zeros are dropped until four bytes
   remain, so 00 FF FF FF FF fits and 01 00 00 00 00 is refused. *value is written on success only. */
int asn_decode_u_int_content(const uint8_t *c, uint32_t len, uint32_t *value) {
    if (len == 0) return -1;
    uint32_t i = 0;
    while (len - i > 4 && c[i] == 0x00) i++;
    if (len - i > 4) return -1;
    uint32_t v = 0;
    for (; i < len; i++) v = (v << 8) | c[i];
    *value = v;
    return 0;
}

const uint8_t *asn_decode_u_int(const uint8_t *p, uint32_t *remaining, uint8_t *tag, uint32_t *value) {
    uint8_t t = 0;
    uint32_t len, rem, v;
    if (!remaining) return NULL;
    rem = *remaining;
    const uint8_t *c = element(p, &rem, &t, &len);
    if (tag) *tag = t;
    if (!c || asn_decode_u_int_content(c, len, &v) != 0) return NULL;
    if (value) *value = v;
    *remaining = rem;
    return c + len;
}

const uint8_t *asn_decode_u_int64(const uint8_t *p, uint32_t *remaining, uint8_t *tag, uint32_t *dest, uint32_t dest_size) {
    uint8_t t = 0;
    uint32_t len, rem;
    if (!remaining || !dest || dest_size < 8) return NULL;
    rem = *remaining;
    const uint8_t *c = element(p, &rem, &t, &len);
    if (tag) *tag = t;
    if (!c || len == 0) return NULL;
    uint32_t i = 0;
    while (len - i > 8 && c[i] == 0x00) i++;
    if (len - i > 8) return NULL;
    uint64_t v = 0;
    for (; i < len; i++) v = (v << 8) | c[i];
    dest[0] = (uint32_t)(v >> 32);
    dest[1] = (uint32_t)v;
    *remaining = rem;
    return c + len;
}

/* *capacity is the room in dest on entry and the string's length on success. A longer string is
   refused, not cut; an empty one needs no dest. No terminating zero is added. */
const uint8_t *asn_decode_string(const uint8_t *p, uint32_t *remaining, uint8_t *tag, uint8_t *dest, uint32_t *capacity) {
    uint8_t t = 0;
    uint32_t len, rem;
    if (!remaining || !capacity) return NULL;
    rem = *remaining;
    const uint8_t *c = element(p, &rem, &t, &len);
    if (tag) *tag = t;
    if (!c || len > *capacity) return NULL;
    if (len && !dest) return NULL;
    if (len) memcpy(dest, c, len);
    *capacity = len;
    *remaining = rem;
    return c + len;
}

/* One subidentifier of more than one byte from c[*i] on (len bytes of content); its value
 * may exceed 32 bits by limit.  -1 when it is longer than 6 bytes, too large or cut off. */
static int oid_long_subid(const uint8_t *c, uint32_t len, uint32_t *i, uint64_t limit, uint64_t *out) {
    uint64_t v = 0;
    uint32_t bytes = 0;
    for (;;) {
        if (*i >= len) return -1; /* last byte of a subidentifier lies past the content */
        uint8_t b = c[(*i)++];
        /* a leading 0x80 pads nothing; it counts as zero bits */
        v = (v << 7) | (b & 0x7Fu);
        if (++bytes > 6) return -1;
        /* Tested after each byte; six groups of seven bits make 42 at most, so v cannot overflow
           before the test. */
        if (v > limit) return -1;
        if (!(b & 0x80)) break;
    }
    *out = v;
    return 0;
}

int asn_decode_oid_content(const uint8_t *c, uint32_t len, uint32_t *dest, uint32_t *count) {
    uint32_t capacity = *count;
    if (len == 0) {
        if (capacity >= 2) dest[0] = dest[1] = 0;
        *count = 0;
        return 0;
    }
    /* Slot 0 is left for the split of the first value into two arcs. */
    if (capacity < 2) return -1;
    uint32_t i = 0;
    uint64_t v;
    /* The first subidentifier packs two arcs as first * 40 + second. Under arc 2 the second may
       use all 32 bits, hence a limit 80 above the 32-bit maximum. 2B is 43 and gives 1.3; 88 37 is
       8 * 128 + 55 = 1079 and gives 2.999. */
    if (c[0] < 0x80) {
        v = c[0];
        i = 1;
    } else if (oid_long_subid(c, len, &i, 0xFFFFFFFFull + 80u, &v) != 0) {
        return -1;
    }
    if (v < 80) {
        dest[0] = (uint32_t)(v / 40);
        dest[1] = (uint32_t)(v % 40);
    } else {
        dest[0] = 2;
        dest[1] = (uint32_t)(v - 80);
    }
    uint32_t n = 2;
    /* Every further subidentifier takes a byte at least: with room for one more than the
     * content's bytes no check of the room is needed. */
    if (capacity > len) {
        while (i < len) {
            uint8_t b = c[i];
            if (b < 0x80) {
                dest[n++] = b;
                i++;
            } else {
                if (oid_long_subid(c, len, &i, 0xFFFFFFFFull, &v) != 0) return -1;
                dest[n++] = (uint32_t)v;
            }
        }
    } else {
        while (i < len) {
            uint8_t b = c[i];
            if (b < 0x80) {
                v = b;
                i++;
            } else if (oid_long_subid(c, len, &i, 0xFFFFFFFFull, &v) != 0) {
                return -1;
            }
            /* Subidentifiers of several bytes may still fit a dest smaller than the content, so
               the room is tested arc by arc. */
            if (n >= capacity) return -1;
            dest[n++] = (uint32_t)v;
        }
    }
    *count = n;
    return 0;
}

const uint8_t *asn_decode_oid(const uint8_t *p, uint32_t *remaining, uint8_t *tag, uint32_t *dest, uint32_t *count) {
    uint8_t t = 0;
    uint32_t len, rem;
    if (!remaining || !count || !dest) return NULL;
    rem = *remaining;
    const uint8_t *c = element(p, &rem, &t, &len);
    if (tag) *tag = t;
    if (!c) return NULL;
    if (asn_decode_oid_content(c, len, dest, count) != 0) return NULL;
    *remaining = rem;
    return c + len;
}

/* Bytes of the minimal big-endian unsigned form of v (at least 1). */
static uint32_t unsigned_bytes(uint64_t v) {
    /* The bound of 8 also keeps the shift below 64 bits, where C leaves it undefined. */
    uint32_t n = 1;
    while (n < 8 && (v >> (8 * n)) != 0) n++;
    return n;
}

/* Writes v's minimal unsigned content (with a leading 0 when the top bit is set) in front
 * of pos; free_count is checked by the caller. */
static uint8_t *put_unsigned(uint8_t *pos, uint64_t v, uint32_t n) {
    for (uint32_t i = 0; i < n; i++) {
        *--pos = (uint8_t)v;
        v >>= 8;
    }
    return pos;
}

static uint32_t unsigned_content_len(uint64_t v) {
    uint32_t n = unsigned_bytes(v);
    /* 128 is 80 in one byte and would read as negative, so it takes two, 00 80. The largest 64-bit
       values take nine. */
    if ((v >> (8 * n - 1)) & 1u) n++;
    return n;
}

static uint32_t signed_content_len(int32_t v) {
    uint32_t n = 1;
    while (n < 4) {
        /* The range n bytes hold in two's complement: one byte reaches from -128 to 127, so 128
           needs two. n is at most 3 here, which keeps the shift within int. */
        int32_t lo = -(1 << (8 * n - 1)), hi = (1 << (8 * n - 1)) - 1;
        if (v >= lo && v <= hi) break;
        n++;
    }
    return n;
}

uint8_t *asn_encode_len_reverse(uint8_t *pos, uint32_t *free_count, uint32_t length) {
    /* Five free bytes are required whatever the length: the worst case is the marker byte and four
       length bytes. */
    if (!pos || !free_count || *free_count <= 4) return NULL;
    if (length < 128) {
        *--pos = (uint8_t)length;
        *free_count -= 1;
        return pos;
    }
    uint32_t n = unsigned_bytes(length);
    /* For 300 this writes 2C, then 01, and the marker 82 follows; read forwards that is 82 01 2C. */
    pos = put_unsigned(pos, length, n);
    *--pos = (uint8_t)(0x80u | n);
    *free_count -= n + 1;
    return pos;
}

uint8_t *asn_encode_int_reverse(uint8_t *pos, uint32_t *free_count, uint8_t tag, int32_t value) {
    if (!pos || !free_count) return NULL;
    uint32_t n = signed_content_len(value);
    if (*free_count < n + 2) return NULL;
    /* The cast keeps the two's complement bits, of which put_unsigned writes the low n bytes: -2
       becomes FE. One length byte is enough, as n is 4 at most. */
    pos = put_unsigned(pos, (uint64_t)(uint32_t)value, n);
    *--pos = (uint8_t)n;
    *--pos = tag;
    *free_count -= n + 2;
    return pos;
}

uint8_t *asn_encode_u_int_reverse(uint8_t *pos, uint32_t *free_count, uint8_t tag, uint32_t value) {
    if (!pos || !free_count) return NULL;
    uint32_t n = unsigned_content_len(value);
    if (*free_count < n + 2) return NULL;
    pos = put_unsigned(pos, value, n);
    *--pos = (uint8_t)n;
    *--pos = tag;
    *free_count -= n + 2;
    return pos;
}

uint8_t *asn_encode_string_reverse(uint8_t *pos, uint32_t *free_count, uint8_t tag, const uint8_t *bytes, uint32_t length) {
    if (!pos || !free_count || (length && !bytes)) return NULL;
    if (*free_count < length) return NULL;
    pos -= length;
    /* memmove allows a source that already lies in the output buffer and overlaps its target. */
    if (length) memmove(pos, bytes, length);
    *free_count -= length;
    pos = asn_encode_len_reverse(pos, free_count, length);
    if (!pos || *free_count < 1) return NULL;
    *--pos = tag;
    *free_count -= 1;
    return pos;
}

/* To be called once the content stands at pos; content_len is the number of bytes that content
   took. */
uint8_t *asn_encode_header_reverse(uint8_t *pos, uint32_t *free_count, uint8_t tag, uint32_t content_len) {
    if ((tag & 0x1F) == 0x1F) return NULL;
    pos = asn_encode_len_reverse(pos, free_count, content_len);
    if (!pos || *free_count < 1) return NULL;
    *--pos = tag;
    *free_count -= 1;
    return pos;
}

/* Bytes of one base-128 subidentifier. */
static uint32_t subid_bytes(uint64_t v) {
    uint32_t n = 1;
    while (v >= 128) {
        v >>= 7;
        n++;
    }
    return n;
}

/* The lowest seven bits are written first and without the top bit, because that byte ends the
   subidentifier; higher groups carry 0x80. 300 is 2 * 128 + 44 and reads 82 2C. Zero still takes
   one byte. */
static uint8_t *put_subid(uint8_t *pos, uint64_t v) {
    *--pos = (uint8_t)(v & 0x7F);
    v >>= 7;
    while (v) {
        *--pos = (uint8_t)(0x80 | (v & 0x7F));
        v >>= 7;
    }
    return pos;
}

static int encode_oid(uint8_t **pos, uint32_t *free_count, const snmp_container *c) {
    uint32_t n = c->size_in_use;
    const uint32_t *s = SNMP_SUBIDS(c);
    if (n == 0) {
        if (*free_count < 2) return SNMP_RC_OUT_OF_BUFFER;
        *--*pos = 0;
        *--*pos = SNMP_SMI_OBJECT_IDENTIFIER;
        *free_count -= 2;
        return 0;
    }
    uint32_t first = s[0], second = n > 1 ? s[1] : 0;
    /* Outside these ranges the packed value would decode as another pair: 1.45 would give 40 + 45
       = 85, which reads back as 2.5. */
    if (first > 2 || (first < 2 && second >= 40)) return SNMP_RC_INVALID_OID;
    uint64_t combined = (uint64_t)first * 40u + second;
    uint64_t content = subid_bytes(combined);
    for (uint32_t i = 2; i < n; i++) content += subid_bytes(s[i]);
    /* The long form here takes a marker, a zero and the length bytes: content of 200 bytes gets 82
       00 C8. */
    uint32_t lenbytes = content < 128 ? 1 : 1 + unsigned_bytes(content) + 1;
    /* put_subid and put_unsigned do not check the room, so the whole element is measured before
       the first byte is written. */
    if (content + lenbytes + 1 > *free_count) return SNMP_RC_OUT_OF_BUFFER;
    uint8_t *p = *pos;
    for (uint32_t i = n; i-- > 2;) p = put_subid(p, s[i]);
    p = put_subid(p, combined);
    if (content < 128) {
        *--p = (uint8_t)content;
    } else {
        /* Long form with one leading zero length byte. */
        uint32_t k = unsigned_bytes(content);
        p = put_unsigned(p, content, k);
        *--p = 0;
        *--p = (uint8_t)(0x80u | (k + 1));
    }
    *--p = SNMP_SMI_OBJECT_IDENTIFIER;
    *free_count -= (uint32_t)(*pos - p);
    *pos = p;
    return 0;
}

int asn_encode_primitive_reverse(uint8_t **pos, uint32_t *free_count, const snmp_container *c) {
    if (!pos || !*pos || !free_count || !c) return SNMP_RC_ENCODE_ERROR;
    if (c->smi_type & 0x20) return SNMP_RC_ENCODE_ERROR;
    /* Two bytes are the smallest element, a tag and a zero length; the NULL case and the three
       exception values below rely on this test. */
    if (*free_count < 2) return SNMP_RC_OUT_OF_BUFFER;
    /* The work is done on a copy, so *pos moves only when the whole element has been written. */
    uint8_t *p = *pos;
    switch (c->smi_type) {
    case SNMP_SMI_INTEGER:
        if (c->value_rep == SNMP_VALUE_REP_SIGNED) {
            p = asn_encode_int_reverse(p, free_count, c->smi_type, SNMP_INT(c));
            if (!p) return SNMP_RC_OUT_OF_BUFFER;
            break;
        }
        /* An INTEGER held unsigned is written like Counter32. */
        __attribute__((fallthrough));
    case SNMP_SMI_COUNTER32:
    case SNMP_SMI_GAUGE32:
    case SNMP_SMI_TIMETICKS:
    case SNMP_SMI_UINTEGER32:
        p = asn_encode_u_int_reverse(p, free_count, c->smi_type, SNMP_UINT(c));
        if (!p) return SNMP_RC_OUT_OF_BUFFER;
        break;
    case SNMP_SMI_NULL:
    case SNMP_SMI_NOSUCHOBJECT:
    case SNMP_SMI_NOSUCHINSTANCE:
    case SNMP_SMI_ENDOFMIBVIEW:
        *--p = 0;
        *--p = c->smi_type;
        *free_count -= 2;
        break;
    case SNMP_SMI_OBJECT_IDENTIFIER: {
        if (c->value_rep != SNMP_VALUE_REP_OID) return SNMP_RC_ENCODE_ERROR;
        int rc = encode_oid(&p, free_count, c);
        if (rc) return rc;
        break;
    }
    case SNMP_SMI_OCTET_STRING:
    case SNMP_SMI_OPAQUE:
    case SNMP_SMI_BIT_STRING:
    case SNMP_SMI_NSAPADDRESS:
        if (c->value_rep != SNMP_VALUE_REP_OCTETS) return SNMP_RC_ENCODE_ERROR;
        /* The upper bound keeps the length to three bytes, the most asn_readlen accepts, and also
           catches sizes so large that adding 4 wraps. */
        if (*free_count < c->size_in_use + 4u || c->size_in_use > 0xFFFFFFu) return SNMP_RC_OUT_OF_BUFFER;
        p = asn_encode_string_reverse(p, free_count, c->smi_type, SNMP_OCTETS(c), c->size_in_use);
        if (!p) return SNMP_RC_OUT_OF_BUFFER;
        break;
    case SNMP_SMI_IPADDRESS: {
        uint8_t a[4];
        if (c->value_rep == SNMP_VALUE_REP_OCTETS) memcpy(a, SNMP_OCTETS(c), 4);
        else memcpy(a, c->data, 4);
        p = asn_encode_string_reverse(p, free_count, c->smi_type, a, 4);
        if (!p) return SNMP_RC_OUT_OF_BUFFER;
        break;
    }
    case SNMP_SMI_COUNTER64: {
        /* Word 0 is the high half, as asn_decode_u_int64 stores it. n is 9 at most, so one length
           byte is enough. */
        uint64_t v = ((uint64_t)SNMP_U64(c)[0] << 32) | SNMP_U64(c)[1];
        uint32_t n = unsigned_content_len(v);
        if (*free_count < n + 2) return SNMP_RC_OUT_OF_BUFFER;
        p = put_unsigned(p, v, n);
        *--p = (uint8_t)n;
        *--p = c->smi_type;
        *free_count -= n + 2;
        break;
    }
    default: return SNMP_RC_ENCODE_ERROR;
    }
    *pos = p;
    return 0;
}

int encode_snmp_mp_long(uint8_t *b, uint32_t v) {
    b[0] = (uint8_t)(v >> 24);
    b[1] = (uint8_t)(v >> 16);
    b[2] = (uint8_t)(v >> 8);
    b[3] = (uint8_t)v;
    return 4;
}

uint32_t decode_snmp_mp_long(const uint8_t *b) {
    return ((uint32_t)b[0] << 24) | ((uint32_t)b[1] << 16) | ((uint32_t)b[2] << 8) | b[3];
}

int encode_snmp_mp_short(uint8_t *b, uint16_t v) {
    b[0] = (uint8_t)(v >> 8);
    b[1] = (uint8_t)v;
    return 2;
}

/* The result is signed: FF FF gives -1, so a caller that wants 0 to 65535 must cast it to
   uint16_t. */
short decode_snmp_mp_short(const uint8_t *b) { return (short)(uint16_t)(((unsigned)b[0] << 8) | b[1]); }

/* The caller frees the copy; NULL comes back for a NULL text and when malloc fails. */
char *strdup_snmp(const char *text) {
    if (!text) return NULL;
    size_t n = strlen(text) + 1;
    char *c = (char *)malloc(n);
    if (c) memcpy(c, text, n);
    return c;
}
