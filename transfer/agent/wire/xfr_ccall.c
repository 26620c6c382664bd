/* The client side of every xfr_transfer operation and the interface specifications of its
 * four versions.  An operation marshals alike in every version that has it. */
#include "xfr_ccall.h"

#include "xfr_wire.h"

#include <string.h>

#define XFR_STACK_PACKET 1024u
#define XFR_CHUNK_WIRE_MAX 4107u /* a chunk and the largest gap before it */
#define XFR_PAYLOAD_WIRE_MAX 1260u
#define XFR_TEMP_WIRE_MAX 4108u

const YRP_IfSpec xfr_transfer_v1_if_spec = {1, {0}, 4, {0, 0}, {0xC00947AEu, 0, 0, 0x22, {4, 0, 0, 0, 0xC0, 0xA8, 0}}};
const YRP_IfSpec xfr_transfer_v2_if_spec = {2, {0}, 5, {0, 0}, {0xC00947AEu, 0, 0, 0x22, {4, 0, 0, 0, 0xC0, 0xA8, 0}}};
const YRP_IfSpec xfr_transfer_v3_if_spec = {3, {0}, 9, {0, 0}, {0xC00947AEu, 0, 0, 0x22, {4, 0, 0, 0, 0xC0, 0xA8, 0}}};
const YRP_IfSpec xfr_transfer_v4_if_spec = {4, {0}, 4, {0, 0}, {0xC00947AEu, 0, 0, 0x22, {4, 0, 0, 0, 0xC0, 0xA8, 0}}};

typedef void (*xfr_write_fn)(xfr_writer *w, void *args);
typedef void (*xfr_read_fn)(xfr_reader *r, void *args);

/* One call: request written into a stack buffer or a packet of the bound, sent, the reply read
 * into the caller's parameters.  A communication status ends in *status; any other fault is
 * raised to the caller after the packets are freed. */
static void xfr_csr_call(yrp_handle_t h, const YRP_IfSpec *spec, uint32_t op, uint32_t option, uint32_t bound,
                         xfr_write_fn write, xfr_read_fn read, void *args, YRP_ReplyTail *tail, xfr_status *status)
{
    uint8_t stack_req[XFR_STACK_PACKET];
    uint8_t stack_reply[XFR_STACK_PACKET];
    uint8_t *volatile req_pkt = NULL;   /* allocated request packet */
    uint8_t *volatile reply_pkt = NULL; /* reply packet the runtime flagged must-free */
    PFM1_Context *ctx = PFM1_Thread();
    PFM1_Frame frame;
    int fault = PFM1_SETUP(ctx, &frame);
    if (fault != PFM1_SET) {
        if (req_pkt != NULL) rpc__free_pkt(req_pkt);
        if (reply_pkt != NULL) rpc__free_pkt(reply_pkt);
        if ((uint32_t)fault >= 0x1C010000u && (uint32_t)fault <= 0x1C01FFFFu) {
            *status = (xfr_status)fault;
            PFM1_Allow();
            return;
        }
        PFM1__Raise(ctx, fault);
    }
    if (h == NULL) xfr_fault(YRP_S_INVALID_HANDLE);
    uint32_t off = h->data_offset;
    uint8_t *req = stack_req;
    if ((uint64_t)off + bound > XFR_STACK_PACKET) {
        req_pkt = rpc__alloc_pkt(bound + (off > YRP_HEADER_SIZE ? off - YRP_HEADER_SIZE : 0));
        if (req_pkt == NULL) xfr_fault(XFR_FAULT_NO_MEMORY);
        req = req_pkt;
    }
    xfr_writer w = {req + off, 0, bound};
    write(&w, args);

    uint8_t *reply = NULL, must_free = 0, drep[4] = {0, 0, 0, 0};
    uint32_t reply_len = 0, sar_status = 0;
    YRP_SarTail(h, option, spec, op, req, w.pos, stack_reply, XFR_STACK_PACKET, &reply, &reply_len, drep, &must_free,
                tail, &sar_status);
    if (must_free) reply_pkt = reply;
    xfr_reader r;
    xfr_reader_init(&r, reply + off, reply_len - (tail != NULL ? tail->len : 0u), drep);
    read(&r, args);

    if (reply_pkt != NULL) rpc__free_pkt(reply_pkt);
    if (req_pkt != NULL) rpc__free_pkt(req_pkt);
    PFM1__DropFrame(ctx, &frame, __FILE__, __LINE__);
}

/* Rule of every array: max index + 1 may not be below last index + 1, both in 16 bits. */
static uint16_t xfr_w_array_counts(xfr_writer *w, int16_t max_index, int16_t last_index)
{
    uint16_t max_count = (uint16_t)(max_index + 1);
    uint16_t count = (uint16_t)(last_index + 1);
    if (max_count < count) xfr_fault(XFR_FAULT_BOUND);
    xfr_w_u16(w, max_count);
    xfr_w_u16(w, count);
    return count;
}

/* The max count is skipped; more elements than the caller holds raise the bound fault. */
static uint16_t xfr_r_array_counts(xfr_reader *r, int16_t max_index)
{
    (void)xfr_r_u16(r);
    uint16_t count = xfr_r_u16(r);
    if (count > (uint16_t)(max_index + 1)) xfr_fault(XFR_FAULT_BOUND);
    return count;
}

static uint32_t xfr_sent(int16_t last_index) { return (uint16_t)(last_index + 1); }

/* ---- get ------------------------------------------------------------------------------------ */


/* A get call: its arguments and the reply's chunks straight in the caller's array. */
typedef struct xfr_get_call_args {
    xfr_get_args *a;
    YRP_ReplyTail tail;
} xfr_get_call_args;

/* The reply's chunks go straight into the caller's array when they fill the rest of the body
 * exactly and fit the caller's max index; anything else is read from the packet as before. */
static uint8_t *xfr_get_place(void *p, const uint8_t *head, uint32_t body_len, const uint8_t drep[4])
{
    xfr_get_args *a = p;
    xfr_reader r;
    xfr_reader_init(&r, head, XFR_GET_REPLY_CHUNKS, drep);
    uint16_t count;
    memcpy(&count, head + XFR_GET_REPLY_CHUNKS - 2u, 2);
    if (r.swap) count = (uint16_t)__builtin_bswap16(count);
    if (count == 0 || count > (uint16_t)(a->max_index + 1)) return NULL;
    if (body_len - XFR_GET_REPLY_CHUNKS != (uint32_t)count * (uint32_t)sizeof(xfr_chunk)) return NULL;
    return (uint8_t *)a->chunks;
}

static void xfr_get_write(xfr_writer *w, void *p)
{
    xfr_get_args *a = ((xfr_get_call_args *)p)->a;
    xfr_w_file_rec(w, a->file);
    xfr_w_u32(w, *a->checksum);
    xfr_w_u8(w, *a->xfer_state);
    xfr_w_u32(w, *a->pos_chunks);
    xfr_w_u16(w, (uint16_t)*a->last_index);
    xfr_w_u16(w, (uint16_t)a->max_index);
    uint16_t n = xfr_w_array_counts(w, a->max_index, *a->last_index);
    xfr_w_chunks(w, a->chunks, n);
    if (a->payload != NULL) xfr_w_payload(w, a->payload);
    if (a->thru_node != NULL) xfr_w_bytes(w, a->thru_node, 33);
}

static void xfr_get_read(xfr_reader *r, void *p)
{
    xfr_get_call_args *c = p;
    xfr_get_args *a = c->a;
    xfr_r_file_rec(r, a->file);
    *a->checksum = xfr_r_u32(r);
    *a->xfer_state = xfr_r_u8(r);
    *a->pos_chunks = xfr_r_u32(r);
    *a->last_index = (int16_t)xfr_r_u16(r);
    *a->status = xfr_r_u32(r);
    uint16_t n = xfr_r_array_counts(r, a->max_index);
    if (c->tail.len != 0)
        xfr_r_placed_chunks(r, a->chunks, n, c->tail.len);
    else
        xfr_r_chunks(r, a->chunks, n);
}

/* The most a get's request can take. */
static uint32_t xfr_get_bound(const xfr_get_args *a)
{
    return 4176u + xfr_sent(*a->last_index) * XFR_CHUNK_WIRE_MAX + (a->payload ? XFR_PAYLOAD_WIRE_MAX : 0) +
           (a->thru_node ? 33u : 0);
}

void xfr_get_call(const YRP_IfSpec *spec, uint32_t op, xfr_get_args *a, yrp_handle_t h)
{
    uint32_t bound = xfr_get_bound(a);
    xfr_get_call_args c = {a, {XFR_GET_REPLY_CHUNKS, xfr_get_place, a, 0}};
    xfr_csr_call(h, spec, op, 2, bound, xfr_get_write, xfr_get_read, &c, &c.tail, a->status);
}

/* A request sent ahead, its reply read later: send writes the request into w (a packet of
 * bound bytes after the handle's header room) and sends it.  0, or the fault that ended it (its
 * packet freed): a communication status or any other fault the call raised. */
typedef uint32_t (*xfr_ahead_send_fn)(yrp_handle_t h, uint8_t *pkt, xfr_writer *w, void *p, uint32_t *call_id);

static int xfr_send_ahead(yrp_handle_t h, uint32_t bound, xfr_ahead_send_fn send, void *p, uint32_t *call_id)
{
    uint8_t *volatile req_pkt = NULL;
    PFM1_Context *ctx = PFM1_Thread();
    PFM1_Frame frame;
    int fault = PFM1_SETUP(ctx, &frame);
    if (fault != PFM1_SET) {
        if (req_pkt != NULL) rpc__free_pkt(req_pkt);
        PFM1_Allow();
        return fault;
    }
    if (h == NULL) xfr_fault(YRP_S_INVALID_HANDLE);
    uint32_t off = h->data_offset;
    req_pkt = rpc__alloc_pkt(bound + (off > YRP_HEADER_SIZE ? off - YRP_HEADER_SIZE : 0));
    if (req_pkt == NULL) xfr_fault(XFR_FAULT_NO_MEMORY);
    xfr_writer w = {req_pkt + off, 0, bound};
    uint32_t st = send(h, req_pkt, &w, p, call_id);
    rpc__free_pkt(req_pkt);
    req_pkt = NULL;
    PFM1__DropFrame(ctx, &frame, __FILE__, __LINE__);
    return (int)st;
}

typedef struct xfr_ahead_call {
    const YRP_IfSpec *spec;
    uint32_t op;
    void *args;
} xfr_ahead_call;

static uint32_t xfr_get_send_request(yrp_handle_t h, uint8_t *pkt, xfr_writer *w, void *p, uint32_t *call_id)
{
    xfr_ahead_call *call = p;
    xfr_get_call_args c = {call->args, {0, NULL, NULL, 0}};
    xfr_get_write(w, &c);
    return YRP_SendAhead(h, 2, call->spec, call->op, pkt, w->pos, call_id);
}

/* A get's request sent ahead (see xfr_ccall.h). */
int xfr_get_send(const YRP_IfSpec *spec, uint32_t op, xfr_get_args *a, yrp_handle_t h, uint32_t *call_id)
{
    xfr_ahead_call call = {spec, op, a};
    return xfr_send_ahead(h, xfr_get_bound(a), xfr_get_send_request, &call, call_id);
}

typedef struct xfr_get_ahead_args {
    xfr_get_args *a;
    xfr_get_head_fn on_head;
    void *arg;
} xfr_get_ahead_args;

/* The head of a reply received ahead, told to on_head (a head that does not read whole is not
 * told: nothing goes ahead of its chunks), then the chunks' place as for one call. */
static uint8_t *xfr_get_ahead_place(void *p, const uint8_t *head, uint32_t body_len, const uint8_t drep[4])
{
    xfr_get_ahead_args *g = p;
    if (g->on_head != NULL) {
        xfr_get_head told;
        PFM1_Context *ctx = PFM1_Thread();
        PFM1_Frame frame;
        int fault = PFM1_SETUP(ctx, &frame);
        if (fault != PFM1_SET) {
            PFM1_Allow();
        } else {
            xfr_reader r;
            xfr_reader_init(&r, head, XFR_GET_REPLY_CHUNKS, drep);
            xfr_r_file_rec(&r, &told.file);
            told.checksum = xfr_r_u32(&r);
            told.xfer_state = xfr_r_u8(&r);
            told.pos_chunks = xfr_r_u32(&r);
            (void)xfr_r_u16(&r);
            told.status = xfr_r_u32(&r);
            PFM1__DropFrame(ctx, &frame, __FILE__, __LINE__);
            g->on_head(g->arg, &told);
        }
    }
    return xfr_get_place(g->a, head, body_len, drep);
}

/* The reply of a call sent ahead, read by read into p: through tail (see YRP_ReceiveAheadTail)
 * where tail is not NULL.  0, or the fault that ended it. */
static int xfr_receive_ahead(yrp_handle_t h, uint32_t call_id, YRP_ReplyTail *tail, void (*read)(xfr_reader *, void *),
                             void *p)
{
    uint8_t stack_reply[XFR_STACK_PACKET];
    uint8_t *volatile reply_pkt = NULL;
    PFM1_Context *ctx = PFM1_Thread();
    PFM1_Frame frame;
    int fault = PFM1_SETUP(ctx, &frame);
    if (fault != PFM1_SET) {
        if (reply_pkt != NULL) rpc__free_pkt(reply_pkt);
        PFM1_Allow();
        return fault;
    }
    if (h == NULL) xfr_fault(YRP_S_INVALID_HANDLE);
    uint8_t *reply = NULL, must_free = 0, drep[4] = {0, 0, 0, 0};
    uint32_t reply_len = 0;
    uint32_t st = tail != NULL ? YRP_ReceiveAheadTail(h, call_id, stack_reply, XFR_STACK_PACKET, &reply, &reply_len, drep,
                                                      &must_free, tail)
                               : YRP_ReceiveAhead(h, call_id, stack_reply, XFR_STACK_PACKET, &reply, &reply_len, drep,
                                                  &must_free);
    if (st != 0) xfr_fault(st);
    if (must_free) reply_pkt = reply;
    xfr_reader r;
    xfr_reader_init(&r, reply + h->data_offset, reply_len - (tail != NULL ? tail->len : 0), drep);
    read(&r, p);
    if (reply_pkt != NULL) rpc__free_pkt(reply_pkt);
    reply_pkt = NULL;
    PFM1__DropFrame(ctx, &frame, __FILE__, __LINE__);
    return 0;
}

/* The reply of a get sent ahead, read into its arguments (see xfr_ccall.h). */
int xfr_get_receive(xfr_get_args *a, yrp_handle_t h, uint32_t call_id, xfr_get_head_fn on_head, void *arg)
{
    xfr_get_ahead_args g = {a, on_head, arg};
    xfr_get_call_args c = {a, {XFR_GET_REPLY_CHUNKS, xfr_get_ahead_place, &g, 0}};
    return xfr_receive_ahead(h, call_id, &c.tail, xfr_get_read, &c);
}

/* ---- put ------------------------------------------------------------------------------------ */


_Static_assert(sizeof(xfr_chunk) == 8u + XFR_CHUNK_SIZE, "a chunk array lies in memory as on the wire");

/* A put's request; with at given, the chunks' bytes are left out of the packet (their room
 * skipped) and *at and *placed tell where they belong. */
static void xfr_put_write_fields(xfr_writer *w, xfr_put_args *a, uint32_t *at, uint32_t *placed)
{
    xfr_w_file_rec(w, a->file);
    xfr_w_u32(w, a->checksum);
    xfr_w_u8(w, a->xfer_state);
    xfr_w_u16(w, (uint16_t)*a->last_index);
    xfr_w_u16(w, (uint16_t)a->max_index);
    uint16_t n = xfr_w_array_counts(w, a->max_index, *a->last_index);
    if (at != NULL) {
        xfr_w_align(w, 4);
        *at = w->pos;
        *placed = (uint32_t)n * (uint32_t)sizeof(xfr_chunk);
        xfr_w_placed(w, *placed);
    } else {
        xfr_w_chunks(w, a->chunks, n);
    }
    if (a->payload != NULL) xfr_w_payload(w, a->payload);
    if (a->temp_name != NULL) xfr_w_temp_name(w, a->temp_name);
    if (a->thru_node != NULL) xfr_w_bytes(w, a->thru_node, 33);
}

static void xfr_put_write(xfr_writer *w, void *p) { xfr_put_write_fields(w, p, NULL, NULL); }

static void xfr_put_read(xfr_reader *r, void *p)
{
    xfr_put_args *a = p;
    if (a->file_in_out) xfr_r_file_rec(r, a->file);
    *a->last_index = (int16_t)xfr_r_u16(r);
    *a->status = xfr_r_u32(r);
    uint16_t n = xfr_r_array_counts(r, a->max_index);
    xfr_r_chunks(r, a->chunks, n);
    if (a->temp_name != NULL) xfr_r_temp_name(r, a->temp_name);
}

/* The most a put's request can take. */
static uint32_t xfr_put_bound(const xfr_put_args *a)
{
    return 4168u + xfr_sent(*a->last_index) * XFR_CHUNK_WIRE_MAX + (a->payload ? XFR_PAYLOAD_WIRE_MAX : 0) +
           (a->temp_name ? XFR_TEMP_WIRE_MAX : 0) + (a->thru_node ? 33u : 0);
}

void xfr_put_call(const YRP_IfSpec *spec, uint32_t op, xfr_put_args *a, yrp_handle_t h)
{
    uint32_t bound = xfr_put_bound(a);
    xfr_csr_call(h, spec, op, 0, bound, xfr_put_write, xfr_put_read, a, NULL, a->status);
}

static uint32_t xfr_put_send_request(yrp_handle_t h, uint8_t *pkt, xfr_writer *w, void *p, uint32_t *call_id)
{
    xfr_ahead_call *call = p;
    xfr_put_args *a = call->args;
    /* The chunks go out from the caller's array, which holds them as the wire does (local
     * representation, aligned like the body): the packet keeps their room unwritten. */
    uint32_t at = 0, placed = 0;
    xfr_put_write_fields(w, a, &at, &placed);
    return YRP_SendAheadPlaced(h, 0, call->spec, call->op, pkt, w->pos, at, (const uint8_t *)a->chunks, placed, call_id);
}

/* A put sent ahead: its request written and sent without waiting for its reply, which
 * xfr_put_receive reads later.  0, or the fault that ended it (its packet freed): a
 * communication status or any other fault the call raised. */
int xfr_put_send(const YRP_IfSpec *spec, uint32_t op, xfr_put_args *a, yrp_handle_t h, uint32_t *call_id)
{
    xfr_ahead_call call = {spec, op, a};
    return xfr_send_ahead(h, xfr_put_bound(a), xfr_put_send_request, &call, call_id);
}

/* The reply of a put sent ahead, read into its arguments.  0, or the fault that ended it. */
int xfr_put_receive(xfr_put_args *a, yrp_handle_t h, uint32_t call_id)
{
    return xfr_receive_ahead(h, call_id, NULL, xfr_put_read, a);
}

/* ---- agent_query ------------------------------------------------------------------------------ */

typedef struct xfr_query_args {
    const xfr_query_text *query;
    const xfr_file_rec *file;
    uint32_t *result;
    xfr_status *status;
} xfr_query_args;

static void xfr_query_write(xfr_writer *w, void *p)
{
    xfr_query_args *a = p;
    xfr_w_bytes(w, a->query->text, sizeof a->query->text);
    xfr_w_file_rec(w, a->file);
}

static void xfr_query_read(xfr_reader *r, void *p)
{
    xfr_query_args *a = p;
    *a->result = xfr_r_u32(r);
    *a->status = xfr_r_u32(r);
}

void xfr_query_call(const YRP_IfSpec *spec, yrp_handle_t h, xfr_query_text query, xfr_file_rec file,
                           uint32_t *result, xfr_status *status)
{
    xfr_query_args a = {&query, &file, result, status};
    xfr_csr_call(h, spec, 2, 2, 1024u + 4152u, xfr_query_write, xfr_query_read, &a, NULL, status);
}

/* ---- list_nodes, find_nodes ------------------------------------------------------------------- */


static void xfr_nodes_write(xfr_writer *w, void *p)
{
    xfr_nodes_args *a = p;
    xfr_w_bytes(w, a->product->code, sizeof a->product->code);
    if (a->with_selector) xfr_w_u8(w, a->selector);
    xfr_w_u16(w, (uint16_t)*a->last_index);
    xfr_w_u16(w, (uint16_t)a->max_index);
    uint16_t n = xfr_w_array_counts(w, a->max_index, *a->last_index);
    if (a->nodes != NULL)
        xfr_w_nodes(w, a->nodes, n);
    else
        xfr_w_entries(w, a->entries, n);
}

static void xfr_nodes_read(xfr_reader *r, void *p)
{
    xfr_nodes_args *a = p;
    *a->last_index = (int16_t)xfr_r_u16(r);
    *a->status = xfr_r_u32(r);
    uint16_t n = xfr_r_array_counts(r, a->max_index);
    if (a->nodes != NULL)
        xfr_r_nodes(r, a->nodes, n);
    else
        xfr_r_entries(r, a->entries, n);
}

void xfr_nodes_call(const YRP_IfSpec *spec, uint32_t op, xfr_nodes_args *a, yrp_handle_t h)
{
    uint32_t each = a->nodes != NULL ? 33u : 53u;
    xfr_csr_call(h, spec, op, 2, 28u + xfr_sent(*a->last_index) * each, xfr_nodes_write, xfr_nodes_read, a, NULL,
                 a->status);
}

/* ---- set_trace, list_trace ----------------------------------------------------------------------- */

typedef struct xfr_trace_args {
    xfr_status *status;
    int32_t *result;
    uint32_t option;
    const char *userID, *originSys, *varName, *newValue, *descText, *msn, *thruNode;
    char *out;          /* reply (128) or currValue (1024) */
    uint32_t out_width;
} xfr_trace_args;

static void xfr_trace_write(xfr_writer *w, void *p)
{
    xfr_trace_args *a = p;
    xfr_w_u32(w, a->option);
    xfr_w_bytes(w, a->userID, 64);
    xfr_w_bytes(w, a->originSys, 128);
    xfr_w_bytes(w, a->varName, 32);
    if (a->newValue != NULL) {
        xfr_w_bytes(w, a->newValue, 1024);
        xfr_w_bytes(w, a->descText, 64);
    }
    xfr_w_bytes(w, a->msn, 33);
    xfr_w_bytes(w, a->thruNode, 33);
}

static void xfr_trace_read(xfr_reader *r, void *p)
{
    xfr_trace_args *a = p;
    *a->status = xfr_r_u32(r);
    *a->result = (int32_t)xfr_r_u32(r);
    xfr_r_chars(r, a->out, a->out_width);
}

void xfr_set_trace_call(const YRP_IfSpec *spec, uint32_t op, yrp_handle_t h, xfr_status *status,
                               int32_t *result, uint32_t option, const char *userID, const char *originSys,
                               const char *varName, const char *newValue, const char *descText, const char *msn,
                               const char *thruNode, char *reply)
{
    xfr_trace_args a = {status, result, option, userID, originSys, varName, newValue, descText, msn, thruNode,
                        reply, 128};
    xfr_csr_call(h, spec, op, 2, 1384u, xfr_trace_write, xfr_trace_read, &a, NULL, status);
}

void xfr_list_trace_call(const YRP_IfSpec *spec, uint32_t op, yrp_handle_t h, xfr_status *status,
                                int32_t *result, uint32_t option, const char *userID, const char *originSys,
                                const char *varName, char *currValue, const char *msn, const char *thruNode)
{
    xfr_trace_args a = {status, result, option, userID, originSys, varName, NULL, NULL, msn, thruNode,
                        currValue, 1024};
    xfr_csr_call(h, spec, op, 2, 296u, xfr_trace_write, xfr_trace_read, &a, NULL, status);
}
