/* Marshalling of xfr_transfer bodies (see xfr_wire.h). */
#include "xfr_wire.h"

#include "ywn.h"

#include <string.h>

/* The gate and the record it guards are shared by the whole process; readers reach the record
   through xfr_local_rep, which passes the gate first. */
static SVC1_Once xfr_rep_once = SVC1_ONCE_INIT;
static YRP_DataRep xfr_rep;

static void xfr_fill_rep(void) { YRPR1_InitData(&xfr_rep); }

const YRP_DataRep *xfr_local_rep(void)
{
    SVC1_InitializeOnce(&xfr_rep_once, xfr_fill_rep, __FILE__);
    return &xfr_rep;
}

/* Must not return: the checks below have no branch after it, so a return would let them go on past
   the bound they just refused. */
void xfr_fault(uint32_t status) { PFM1__Raise(PFM1_Thread(), (int)status); }

void xfr_reader_init(xfr_reader *r, const uint8_t *body, uint32_t len, const uint8_t drep[4])
{
    /* The translation tables are built only for a peer whose characters differ from ours. */
    uint8_t label[4];
    YRPR1_LocalLabel(label);
    /* The low half of the first byte gives the integer order, the high half the character set.
       With a local label of 0x10 and a peer's 0x01, both halves differ: integers are swapped and
       characters translated. */
    uint8_t int_rep = drep[0] & 0x0F;
    uint8_t char_rep = (uint8_t)(drep[0] >> 4);
    r->body = body;
    r->pos = 0;
    r->len = len;
    r->swap = int_rep != (label[0] & 0x0F);
    r->xlate = NULL;
    if (char_rep != (uint8_t)(label[0] >> 4)) {
        const YRP_DataRep *local = xfr_local_rep();
        /* The table is chosen by our own set, since translation always goes towards the local one. */
        r->xlate = local->char_rep == YRP_CHAR_ASCII ? local->to_ascii : local->to_ebcdic;
    }
}

/* ---- writing ---------------------------------------------------------------------------- */

static uint8_t *xfr_w_room(xfr_writer *w, uint32_t n)
{
    /* Comparing with the room left avoids the wrap that pos + n could have; it relies on pos never
       passing cap, which this check keeps. The fault comes before the position moves. */
    if (n > w->cap - w->pos) xfr_fault(XFR_FAULT_BOUND);
    uint8_t *p = w->body + w->pos;
    w->pos += n;
    return p;
}

void xfr_w_align(xfr_writer *w, uint32_t n)
{
    /* The outer remainder turns a full step into none: at position 4129 with n 4 the gap is 3, at
       4132 it is 0 rather than 4. */
    uint32_t gap = (n - w->pos % n) % n;
    memset(xfr_w_room(w, gap), 0, gap);
}

void xfr_w_u8(xfr_writer *w, uint8_t v) { *xfr_w_room(w, 1) = v; }

/* Integers go out in the local order. */
void xfr_w_u16(xfr_writer *w, uint16_t v)
{
    xfr_w_align(w, 2);
    /* Copied bytewise because only the offset in the body is aligned; the body's own address need
       not be. */
    memcpy(xfr_w_room(w, 2), &v, 2);
}

void xfr_w_u32(xfr_writer *w, uint32_t v)
{
    xfr_w_align(w, 4);
    memcpy(xfr_w_room(w, 4), &v, 4);
}

void xfr_w_bytes(xfr_writer *w, const void *src, uint32_t n)
{
    /* rpc__block_copy takes the source first, the reverse of memcpy. */
    rpc__block_copy(src, xfr_w_room(w, n), n);
}

void xfr_w_placed(xfr_writer *w, uint32_t n) { (void)xfr_w_room(w, n); }

/* ---- reading ---------------------------------------------------------------------------- */

static const uint8_t *xfr_r_take(xfr_reader *r, uint32_t n)
{
    /* The same form of check as in writing: pos stays within len, so the difference cannot wrap. */
    if (n > r->len - r->pos) xfr_fault(XFR_FAULT_SHORT);
    const uint8_t *p = r->body + r->pos;
    r->pos += n;
    return p;
}

void xfr_r_align(xfr_reader *r, uint32_t n)
{
    /* The gap is taken like data, so a body that ends inside it raises the short fault; its bytes
       are not examined. */
    uint32_t gap = (n - r->pos % n) % n;
    (void)xfr_r_take(r, gap);
}

uint8_t xfr_r_u8(xfr_reader *r) { return *xfr_r_take(r, 1); }

uint16_t xfr_r_u16(xfr_reader *r)
{
    xfr_r_align(r, 2);
    uint16_t v;
    memcpy(&v, xfr_r_take(r, 2), 2);
    return r->swap ? (uint16_t)__builtin_bswap16(v) : v;
}

uint32_t xfr_r_u32(xfr_reader *r)
{
    xfr_r_align(r, 4);
    uint32_t v;
    memcpy(&v, xfr_r_take(r, 4), 4);
    return r->swap ? __builtin_bswap32(v) : v;
}

void xfr_r_bytes(xfr_reader *r, void *dst, uint32_t n) { rpc__block_copy(xfr_r_take(r, n), dst, n); }

void xfr_r_chars(xfr_reader *r, char *dst, uint32_t n)
{
    const uint8_t *p = xfr_r_take(r, n);
    if (r->xlate == NULL) {
        rpc__block_copy(p, dst, n);
        return;
    }
    /* One byte in gives one character out, and no ending zero is added. */
    for (uint32_t i = 0; i < n; ++i) dst[i] = (char)r->xlate[p[i]];
}

/* ---- records ------------------------------------------------------------------------------ */

void xfr_w_file_rec(xfr_writer *w, const xfr_file_rec *f)
{
    /* Characters leave in the local set; a reader with another set translates them. */
    xfr_w_bytes(w, f->node, sizeof f->node);
    xfr_w_bytes(w, f->path, sizeof f->path);
    /* Node and path take 33 + 4096 = 4129 bytes, so this write first adds three zeros and the
       sizes start at 4132 from an aligned start. The trailing pad is not sent. */
    xfr_w_u32(w, f->size.chunks);
    xfr_w_u32(w, f->size.bytes);
    xfr_w_u32(w, f->mtime.low);
    xfr_w_u32(w, f->mtime.high);
    xfr_w_u8(w, f->reserved);
}

void xfr_r_file_rec(xfr_reader *r, xfr_file_rec *f)
{
    xfr_r_chars(r, f->node, sizeof f->node);
    xfr_r_chars(r, f->path, sizeof f->path);
    /* The gap never comes from the body, so it is cleared here in case the caller's record held
       old bytes. */
    memset(f->gap, 0, sizeof f->gap);
    f->size.chunks = xfr_r_u32(r);
    f->size.bytes = xfr_r_u32(r);
    f->mtime.low = xfr_r_u32(r);
    f->mtime.high = xfr_r_u32(r);
    f->reserved = xfr_r_u8(r);
    memset(f->pad, 0, sizeof f->pad);
}

static void xfr_w_counted(xfr_writer *w, uint32_t len, const char *field, uint32_t capacity)
{
    /* One byte more than the length is sent: length 5 gives count 6. Length 0xFFFF wraps to count
       0, which the next line refuses along with counts above the field; a 64-byte field thus takes
       lengths up to 63. */
    uint16_t count = (uint16_t)((len & 0xFFFFu) + 1u);
    if (count > capacity || count == 0) xfr_fault(XFR_FAULT_BOUND);
    xfr_w_u32(w, len);
    xfr_w_u16(w, count);
    xfr_w_bytes(w, field, count);
}

/* The length word is kept as received; only the characters received are stored. */
static void xfr_r_counted(xfr_reader *r, uint32_t *len, char *field, uint32_t capacity)
{
    *len = xfr_r_u32(r);
    uint16_t count = xfr_r_u16(r);
    /* The count, not the length word, bounds the copy: a 64-byte field accepts 64 and faults on 65
       before a character is stored. */
    if (count > capacity) xfr_fault(XFR_FAULT_BOUND);
    xfr_r_chars(r, field, count);
}

/* The body carries no field tags, so this order and that of xfr_r_payload must change together. */
void xfr_w_payload(xfr_writer *w, const xfr_v3_payload *p)
{
    xfr_w_counted(w, p->credential_len, p->credential, sizeof p->credential);
    xfr_w_counted(w, p->runas_user_len, p->runas_user, sizeof p->runas_user);
    xfr_w_counted(w, p->runas_password_len, p->runas_password, sizeof p->runas_password);
    xfr_w_u32(w, p->option);
}

void xfr_r_payload(xfr_reader *r, xfr_v3_payload *p)
{
    xfr_r_counted(r, &p->credential_len, p->credential, sizeof p->credential);
    xfr_r_counted(r, &p->runas_user_len, p->runas_user, sizeof p->runas_user);
    xfr_r_counted(r, &p->runas_password_len, p->runas_password, sizeof p->runas_password);
    p->option = xfr_r_u32(r);
}

void xfr_w_temp_name(xfr_writer *w, const xfr_temp_name *t)
{
    xfr_w_u8(w, t->first_round);
    xfr_w_counted(w, t->len, t->name, sizeof t->name);
}

void xfr_r_temp_name(xfr_reader *r, xfr_temp_name *t)
{
    t->first_round = xfr_r_u8(r);
    xfr_r_counted(r, &t->len, t->name, sizeof t->name);
}

void xfr_w_chunks(xfr_writer *w, const xfr_chunk *c, uint32_t n)
{
    /* Matters when n is 0: the loop then aligns nothing, yet the reader still skips to a multiple
       of 4. */
    xfr_w_align(w, 4);
    for (uint32_t i = 0; i < n; ++i) {
        xfr_w_u32(w, c[i].index);
        xfr_w_u32(w, c[i].count);
        xfr_w_bytes(w, c[i].data, XFR_CHUNK_SIZE);
    }
}

void xfr_r_chunks(xfr_reader *r, xfr_chunk *c, uint32_t n)
{
    xfr_r_align(r, 4);
    for (uint32_t i = 0; i < n; ++i) {
        c[i].index = xfr_r_u32(r);
        c[i].count = xfr_r_u32(r);
        /* A count past the chunk would send the CRC and the file write beyond its data. */
        if (c[i].count > XFR_CHUNK_SIZE) xfr_fault(XFR_FAULT_BOUND);
        /* All 4096 bytes travel whatever the count, and untranslated, as they are file data rather
           than text. */
        xfr_r_bytes(r, c[i].data, XFR_CHUNK_SIZE);
    }
}

void xfr_r_placed_chunks(xfr_reader *r, xfr_chunk *c, uint32_t n, uint32_t len)
{
    xfr_r_align(r, 4);
    /* The product is taken in 64 bits: 1046533 chunks of 4104 bytes would wrap to 4136 in 32 and
       pass for a short reply. */
    if (r->pos != r->len || (uint64_t)n * sizeof(xfr_chunk) > len) xfr_fault(XFR_FAULT_SHORT);
    for (uint32_t i = 0; i < n; ++i) {
        if (r->swap) {
            c[i].index = __builtin_bswap32(c[i].index);
            c[i].count = __builtin_bswap32(c[i].count);
        }
        /* Checked after the swap, since a count of 1 in the other order reads as 16777216 before
           it. */
        if (c[i].count > XFR_CHUNK_SIZE) xfr_fault(XFR_FAULT_BOUND);
    }
}

void xfr_w_nodes(xfr_writer *w, const xfr_node_name *n, uint32_t count)
{
    for (uint32_t i = 0; i < count; ++i) xfr_w_bytes(w, n[i].name, sizeof n[i].name);
}

void xfr_r_nodes(xfr_reader *r, xfr_node_name *n, uint32_t count)
{
    for (uint32_t i = 0; i < count; ++i) xfr_r_chars(r, n[i].name, sizeof n[i].name);
}

void xfr_w_entries(xfr_writer *w, const xfr_node_entry *e, uint32_t count)
{
    /* The entry is character arrays only, 33 + 16 + 4 = 53 bytes without padding, so copying it
       whole gives the layout xfr_r_entries reads field by field. */
    for (uint32_t i = 0; i < count; ++i) xfr_w_bytes(w, &e[i], sizeof e[i]);
}

void xfr_r_entries(xfr_reader *r, xfr_node_entry *e, uint32_t count)
{
    for (uint32_t i = 0; i < count; ++i) {
        xfr_r_chars(r, e[i].node, sizeof e[i].node);
        xfr_r_chars(r, e[i].text16, sizeof e[i].text16);
        xfr_r_chars(r, e[i].text4, sizeof e[i].text4);
    }
}
