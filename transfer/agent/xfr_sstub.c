/* Server stubs of xfr_transfer version 3: requests taken apart into the stub's storage, the
 * manager routine called, the reply written in the local representation.
 *
 * Bounds the stubs hold besides the wire rules: an array block holds at most XFR_ARRAY_CAP
 * elements (a get's block min(max index + 1, cap) chunks, with the routine given the matching
 * max index; other arrays as many elements as the request carried); a request whose maximum
 * count is below max index + 1, an element count above either, a chunk count above 4096 and a
 * body shorter than its parameters end in a fault before the routine runs.  Every fixed text
 * handed to a routine is followed by a zero byte, and what the request did not carry is zero. */
#include "xfr_wire.h"

#include <stdint.h>
#include <string.h>

typedef struct xfr_array {
    void *volatile block;
    uint8_t *volatile pkt; /* the reply packet the block lies in, NULL: the block is its own */
    volatile int in_req;   /* the block lies in the request itself: nothing to free */
    uint32_t room;         /* elements the block holds */
    uint16_t count;        /* elements the request carried */
} xfr_array;

/* The two counts of a request array and the room its block needs. */
static void xfr_s_array_counts(xfr_reader *r, int16_t max_index, int get_room, xfr_array *a)
{
    uint16_t max_count = xfr_r_u16(r);
    uint16_t count = xfr_r_u16(r);
    uint16_t wanted = (uint16_t)(max_index + 1);
    if (max_count < wanted || count > max_count || count > XFR_ARRAY_CAP) xfr_fault(XFR_FAULT_BOUND);
    uint32_t room = get_room ? (wanted < XFR_ARRAY_CAP ? wanted : XFR_ARRAY_CAP) : 0u;
    if (room < count) room = count;
    a->room = room;
    a->count = count;
}

/* The two counts of a request array; the block for its elements. */
static void xfr_s_array_block(xfr_reader *r, int16_t max_index, uint32_t elem_size, int get_room, xfr_array *a)
{
    xfr_s_array_counts(r, max_index, get_room, a);
    a->block = rpc__malloc((size_t)a->room * elem_size);
    if (a->block == NULL) xfr_fault(XFR_FAULT_NO_MEMORY);
}

/* The reply bound of a get that sends sent chunks. */
static uint32_t xfr_s_get_bound(uint32_t sent) { return sent * 4107u + 4178u; }

/* A get's block.  Where even the fullest reply exceeds the offered packet, the block lies in
 * the reply packet itself, at the reply's chunk array, so that the chunks the routine fills
 * go out without a copy; zeroed like rpc__malloc's blocks and noted as one. */
static void xfr_s_get_block(xfr_reader *r, int16_t max_index, yrp_handle_t call, uint32_t cap, xfr_array *a)
{
    xfr_s_array_counts(r, max_index, 1, a);
    uint32_t most = xfr_s_get_bound(a->room);
    if (most > cap) {
        uint32_t extra = call->data_offset > YRP_HEADER_SIZE ? call->data_offset - YRP_HEADER_SIZE : 0u;
        uint8_t *pkt = rpc__alloc_pkt(most + extra);
        if (pkt == NULL) xfr_fault(XFR_FAULT_NO_MEMORY);
        uint8_t *block = pkt + call->data_offset + XFR_GET_REPLY_CHUNKS;
        if ((uintptr_t)block % _Alignof(xfr_chunk) == 0) {
            size_t len = (size_t)a->room * sizeof(xfr_chunk);
            memset(block, 0, len);
            YRP_NoteBlock(len);
            a->pkt = pkt;
            a->block = block;
            return;
        }
        rpc__free_pkt(pkt);
    }
    a->block = rpc__malloc((size_t)a->room * sizeof(xfr_chunk));
    if (a->block == NULL) xfr_fault(XFR_FAULT_NO_MEMORY);
}

/* Frees a block that is still the stub's. */
static void xfr_s_free_array(xfr_array *a)
{
    if (a->in_req)
        ;
    else if (a->pkt != NULL)
        rpc__free_pkt(a->pkt);
    else if (a->block != NULL)
        rpc__free(a->block);
    a->pkt = NULL;
    a->block = NULL;
    a->in_req = 0;
}

/* A put's chunks where the request carries them, when they lie there as the routine's array
 * would (aligned; a swapped order is turned round in place), so that the half-megabyte of a
 * round is not copied once more before it is written.  Else a block of their own. */
static void xfr_s_put_block(xfr_reader *r, uint8_t *body, int16_t max_index, xfr_array *a)
{
    xfr_s_array_counts(r, max_index, 0, a);
    xfr_r_align(r, 4);
    uint64_t len = (uint64_t)a->count * sizeof(xfr_chunk);
    uint8_t *at = body + r->pos;
    if (a->count == 0 || (uintptr_t)at % _Alignof(xfr_chunk) != 0 || len > r->len - r->pos) {
        a->block = rpc__malloc((size_t)a->room * sizeof(xfr_chunk));
        if (a->block == NULL) xfr_fault(XFR_FAULT_NO_MEMORY);
        xfr_r_chunks(r, a->block, a->count);
        return;
    }
    xfr_chunk *c = (xfr_chunk *)(void *)at;
    for (uint32_t i = 0; i < a->count; ++i) {
        if (r->swap) {
            c[i].index = __builtin_bswap32(c[i].index);
            c[i].count = __builtin_bswap32(c[i].count);
        }
        /* A count past the chunk would send the CRC and the file write beyond its data. */
        if (c[i].count > XFR_CHUNK_SIZE) xfr_fault(XFR_FAULT_BOUND);
    }
    r->pos += (uint32_t)len;
    a->block = c;
    a->in_req = 1;
}

/* The reply's counts: the call's max index + 1 and the routine's last index + 1, which may
 * exceed neither that nor the block. */
static uint16_t xfr_s_reply_counts(xfr_writer *w, int16_t call_max_index, int16_t last_index, const xfr_array *a)
{
    uint16_t max_count = (uint16_t)(call_max_index + 1);
    uint16_t count = (uint16_t)(last_index + 1);
    if (count > max_count || count > a->room) xfr_fault(XFR_FAULT_BOUND);
    xfr_w_u16(w, max_count);
    xfr_w_u16(w, count);
    return count;
}

/* The reply packet for a bound: the offered one when it holds it. */
static xfr_writer xfr_s_reply(yrp_handle_t call, uint8_t *offered, uint32_t cap, uint32_t bound, uint8_t **reply_out,
                              uint8_t *must_free)
{
    uint8_t *pkt = offered;
    if (bound > cap) {
        pkt = rpc__alloc_pkt(bound + (call->data_offset > YRP_HEADER_SIZE ? call->data_offset - YRP_HEADER_SIZE : 0));
        if (pkt == NULL) xfr_fault(XFR_FAULT_NO_MEMORY);
        *must_free = 0xFF;
    }
    *reply_out = pkt;
    xfr_writer w = {pkt + call->data_offset, 0, bound};
    return w;
}

#define XFR_SSTUB_PARAMS                                                                                     \
    yrp_handle_t call, uint8_t *req, uint32_t req_len, uint8_t *offered, uint32_t cap, const void *mgr_epv, \
        const uint8_t drep[4], uint8_t **reply_out, uint32_t *reply_len, uint8_t *must_free, uint32_t *status

/* The cleanup point of an array stub: the block is freed when a fault passes. */
#define XFR_ARRAY_FRAME(arr)             \
    PFM1_Context *ctx = PFM1_Thread();   \
    PFM1_Frame frame;                    \
    (arr).block = NULL;                  \
    (arr).pkt = NULL;                    \
    (arr).in_req = 0;                    \
    int fault = PFM1_SETUP(ctx, &frame); \
    if (fault != PFM1_SET) {             \
        xfr_s_free_array(&(arr));        \
        PFM1__Raise(ctx, fault);         \
    }

#define XFR_ARRAY_DONE(arr)                          \
    xfr_s_free_array(&(arr));                        \
    PFM1__DropFrame(ctx, &frame, __FILE__, __LINE__); \
    *status = 0

static const xfr_transfer_v3_mgr_epv_t *xfr_mgr(const void *mgr_epv) { return mgr_epv; }

/* ---- get_chunks (0) and get_chunks_v3 (4) ------------------------------------------------------ */

static void xfr_s_get(XFR_SSTUB_PARAMS, int v3)
{
    xfr_array arr;
    XFR_ARRAY_FRAME(arr)
    xfr_reader r;
    xfr_reader_init(&r, req + call->data_offset, req_len, drep);
    xfr_file_rec file;
    memset(&file, 0, sizeof file);
    xfr_v3_payload payload;
    memset(&payload, 0, sizeof payload);
    xfr_r_file_rec(&r, &file);
    uint32_t checksum = xfr_r_u32(&r);
    uint8_t state = xfr_r_u8(&r);
    uint32_t pos = xfr_r_u32(&r);
    int16_t last = (int16_t)xfr_r_u16(&r);
    int16_t max = (int16_t)xfr_r_u16(&r);
    xfr_s_get_block(&r, max, call, cap, &arr);
    xfr_r_chunks(&r, arr.block, arr.count);
    if (v3) xfr_r_payload(&r, &payload);

    xfr_status st = 0;
    int16_t routine_max = (int16_t)((arr.room < (uint16_t)(max + 1) ? arr.room : (uint16_t)(max + 1)) - 1);
    if (v3)
        xfr_mgr(mgr_epv)->xfr_get_chunks_v3(call, &file, &checksum, &state, &pos, &last, routine_max, &st, arr.block,
                                            payload);
    else
        xfr_mgr(mgr_epv)->xfr_get_chunks(call, &file, &checksum, &state, &pos, &last, routine_max, &st, arr.block);

    uint32_t sent = (uint16_t)(last + 1) <= arr.room ? (uint16_t)(last + 1) : 0u;
    uint32_t bound = xfr_s_get_bound(sent);
    /* A block in a packet becomes the reply when the offered packet cannot hold it; the
     * runtime owns the packet from here, as one xfr_s_reply allocates. */
    int in_place = arr.pkt != NULL && bound > cap;
    xfr_writer w;
    if (in_place) {
        *reply_out = arr.pkt;
        *must_free = 0xFF;
        w = (xfr_writer){arr.pkt + call->data_offset, 0, bound};
        arr.pkt = NULL;
    } else {
        w = xfr_s_reply(call, offered, cap, bound, reply_out, must_free);
    }
    xfr_w_file_rec(&w, &file);
    xfr_w_u32(&w, checksum);
    xfr_w_u8(&w, state);
    xfr_w_u32(&w, pos);
    xfr_w_u16(&w, (uint16_t)last);
    xfr_w_u32(&w, st);
    uint16_t n = xfr_s_reply_counts(&w, max, last, &arr);
    if (in_place) {
        /* The chunks are in place already, in the local representation the reply uses. */
        arr.block = NULL;
        xfr_w_align(&w, 4);
        if (w.pos != XFR_GET_REPLY_CHUNKS) xfr_fault(XFR_FAULT_BOUND);
        xfr_w_placed(&w, (uint32_t)n * (uint32_t)sizeof(xfr_chunk));
    } else {
        xfr_w_chunks(&w, arr.block, n);
    }
    *reply_len = w.pos;
    XFR_ARRAY_DONE(arr);
}

static void xfr_get_chunks_ssr(XFR_SSTUB_PARAMS)
{
    xfr_s_get(call, req, req_len, offered, cap, mgr_epv, drep, reply_out, reply_len, must_free, status, 0);
}

static void xfr_get_chunks_v3_ssr(XFR_SSTUB_PARAMS)
{
    xfr_s_get(call, req, req_len, offered, cap, mgr_epv, drep, reply_out, reply_len, must_free, status, 1);
}

/* ---- put_chunks (1) and put_chunks_v3 (5) ------------------------------------------------------- */

static void xfr_s_put(XFR_SSTUB_PARAMS, int v3)
{
    xfr_array arr;
    XFR_ARRAY_FRAME(arr)
    xfr_reader r;
    xfr_reader_init(&r, req + call->data_offset, req_len, drep);
    xfr_file_rec file;
    memset(&file, 0, sizeof file);
    xfr_v3_payload payload;
    memset(&payload, 0, sizeof payload);
    xfr_temp_name temp;
    memset(&temp, 0, sizeof temp);
    xfr_r_file_rec(&r, &file);
    uint32_t checksum = xfr_r_u32(&r);
    uint8_t state = xfr_r_u8(&r);
    int16_t last = (int16_t)xfr_r_u16(&r);
    int16_t max = (int16_t)xfr_r_u16(&r);
    xfr_s_put_block(&r, req + call->data_offset, max, &arr);
    if (v3) {
        xfr_r_payload(&r, &payload);
        xfr_r_temp_name(&r, &temp);
    }

    xfr_status st = 0;
    int16_t routine_max = (int16_t)(arr.room - 1);
    if (v3)
        xfr_mgr(mgr_epv)->xfr_put_chunks_v3(call, &file, checksum, state, &last, routine_max, &st, arr.block, payload,
                                            &temp);
    else
        xfr_mgr(mgr_epv)->xfr_put_chunks(call, file, checksum, state, &last, routine_max, &st, arr.block);

    uint32_t sent = (uint16_t)(last + 1) <= arr.room ? (uint16_t)(last + 1) : 0u;
    uint32_t bound = v3 ? sent * 4107u + ((temp.len & 0xFFFFu) + 1u) + 4174u : sent * 4107u + 14u;
    xfr_writer w = xfr_s_reply(call, offered, cap, bound, reply_out, must_free);
    if (v3) xfr_w_file_rec(&w, &file);
    xfr_w_u16(&w, (uint16_t)last);
    xfr_w_u32(&w, st);
    uint16_t n = xfr_s_reply_counts(&w, max, last, &arr);
    xfr_w_chunks(&w, arr.block, n);
    if (v3) xfr_w_temp_name(&w, &temp);
    *reply_len = w.pos;
    XFR_ARRAY_DONE(arr);
}

static void xfr_put_chunks_ssr(XFR_SSTUB_PARAMS)
{
    xfr_s_put(call, req, req_len, offered, cap, mgr_epv, drep, reply_out, reply_len, must_free, status, 0);
}

static void xfr_put_chunks_v3_ssr(XFR_SSTUB_PARAMS)
{
    xfr_s_put(call, req, req_len, offered, cap, mgr_epv, drep, reply_out, reply_len, must_free, status, 1);
}

/* ---- agent_query (2) ----------------------------------------------------------------------------- */

static void xfr_agent_query_ssr(XFR_SSTUB_PARAMS)
{
    xfr_reader r;
    xfr_reader_init(&r, req + call->data_offset, req_len, drep);
    xfr_query_text query;
    memset(&query, 0, sizeof query);
    xfr_file_rec file;
    memset(&file, 0, sizeof file);
    xfr_r_chars(&r, query.text, sizeof query.text);
    xfr_r_file_rec(&r, &file);
    uint32_t result = 0;
    xfr_status st = 0;
    xfr_mgr(mgr_epv)->xfr_agent_query(call, query, file, &result, &st);
    xfr_writer w = xfr_s_reply(call, offered, cap, 8, reply_out, must_free);
    xfr_w_u32(&w, result);
    xfr_w_u32(&w, st);
    *reply_len = w.pos;
    *status = 0;
}

/* ---- list_nodes (3) and find_nodes (6) -------------------------------------------------------------- */

static void xfr_s_nodes(XFR_SSTUB_PARAMS, int find)
{
    xfr_array arr;
    XFR_ARRAY_FRAME(arr)
    xfr_reader r;
    xfr_reader_init(&r, req + call->data_offset, req_len, drep);
    xfr_product_code product;
    memset(&product, 0, sizeof product);
    xfr_r_chars(&r, product.code, sizeof product.code);
    uint8_t selector = find ? xfr_r_u8(&r) : 0;
    int16_t last = (int16_t)xfr_r_u16(&r);
    int16_t max = (int16_t)xfr_r_u16(&r);
    uint32_t each = find ? sizeof(xfr_node_entry) : sizeof(xfr_node_name);
    xfr_s_array_block(&r, max, each, 0, &arr);
    if (find)
        xfr_r_entries(&r, arr.block, arr.count);
    else
        xfr_r_nodes(&r, arr.block, arr.count);

    xfr_status st = 0;
    int16_t routine_max = (int16_t)(arr.room - 1);
    if (find)
        xfr_mgr(mgr_epv)->xfr_find_nodes(call, product, selector, &last, routine_max, &st, arr.block);
    else
        xfr_mgr(mgr_epv)->xfr_list_nodes(call, product, &last, routine_max, &st, arr.block);

    uint32_t sent = (uint16_t)(last + 1) <= arr.room ? (uint16_t)(last + 1) : 0u;
    xfr_writer w = xfr_s_reply(call, offered, cap, sent * each + 12u, reply_out, must_free);
    xfr_w_u16(&w, (uint16_t)last);
    xfr_w_u32(&w, st);
    uint16_t n = xfr_s_reply_counts(&w, max, last, &arr);
    if (find)
        xfr_w_entries(&w, arr.block, n);
    else
        xfr_w_nodes(&w, arr.block, n);
    *reply_len = w.pos;
    XFR_ARRAY_DONE(arr);
}

static void xfr_list_nodes_ssr(XFR_SSTUB_PARAMS)
{
    xfr_s_nodes(call, req, req_len, offered, cap, mgr_epv, drep, reply_out, reply_len, must_free, status, 0);
}

static void xfr_find_nodes_ssr(XFR_SSTUB_PARAMS)
{
    xfr_s_nodes(call, req, req_len, offered, cap, mgr_epv, drep, reply_out, reply_len, must_free, status, 1);
}

/* ---- set_trace (7) and list_trace (8) ------------------------------------------------------------------ */

typedef struct xfr_trace_texts {
    char userID[64 + 1];
    char originSys[128 + 1];
    char varName[32 + 1];
    char newValue[1024 + 1];
    char descText[64 + 1];
    char msn[33 + 1];
    char thruNode[33 + 1];
    char out[1024 + 1]; /* reply (128) or currValue (1024) */
} xfr_trace_texts;

static void xfr_s_trace(XFR_SSTUB_PARAMS, int set)
{
    xfr_reader r;
    xfr_reader_init(&r, req + call->data_offset, req_len, drep);
    xfr_trace_texts t;
    memset(&t, 0, sizeof t);
    uint32_t option = xfr_r_u32(&r);
    xfr_r_chars(&r, t.userID, 64);
    xfr_r_chars(&r, t.originSys, 128);
    xfr_r_chars(&r, t.varName, 32);
    if (set) {
        xfr_r_chars(&r, t.newValue, 1024);
        xfr_r_chars(&r, t.descText, 64);
    }
    xfr_r_chars(&r, t.msn, 33);
    xfr_r_chars(&r, t.thruNode, 33);
    xfr_status st = 0;
    int32_t result = 0;
    uint32_t width = set ? 128u : 1024u;
    if (set)
        xfr_mgr(mgr_epv)->xfr_set_trace(call, &st, &result, option, t.userID, t.originSys, t.varName, t.newValue,
                                        t.descText, t.msn, t.thruNode, t.out);
    else
        xfr_mgr(mgr_epv)->xfr_list_trace(call, &st, &result, option, t.userID, t.originSys, t.varName, t.out, t.msn,
                                         t.thruNode);
    xfr_writer w = xfr_s_reply(call, offered, cap, 8u + width, reply_out, must_free);
    xfr_w_u32(&w, st);
    xfr_w_u32(&w, (uint32_t)result);
    xfr_w_bytes(&w, t.out, width);
    *reply_len = w.pos;
    *status = 0;
}

static void xfr_set_trace_ssr(XFR_SSTUB_PARAMS)
{
    xfr_s_trace(call, req, req_len, offered, cap, mgr_epv, drep, reply_out, reply_len, must_free, status, 1);
}

static void xfr_list_trace_ssr(XFR_SSTUB_PARAMS)
{
    xfr_s_trace(call, req, req_len, offered, cap, mgr_epv, drep, reply_out, reply_len, must_free, status, 0);
}

const YRP_ServerStub xfr_transfer_v3_server_epv[9] = {
    xfr_get_chunks_ssr,    xfr_put_chunks_ssr, xfr_agent_query_ssr, xfr_list_nodes_ssr, xfr_get_chunks_v3_ssr,
    xfr_put_chunks_v3_ssr, xfr_find_nodes_ssr, xfr_set_trace_ssr,   xfr_list_trace_ssr};
