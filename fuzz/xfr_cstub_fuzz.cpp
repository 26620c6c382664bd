// Feeds arbitrary reply bodies to the client stubs of xfr_transfer (all four versions), and to
// the get and put calls sent ahead, in the local representation and in big-endian EBCDIC.  The
// stubs are compiled in with a runtime of this file's own that answers every call with the input.
#include "pfm1.h"
#include "xfr_ccall.h"
#include "xfr_transfer.h"

#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <vector>

namespace {
// The first input byte picks a client call and the representation label, and the remaining bytes
// become the reply body. The entry point stores these in the globals, then trap() sets up a fault
// frame and run() makes the call. The stub under test calls the runtime functions defined here,
// and answer() gives it the stored bytes. The globals must therefore be set before trap() is
// called.
const uint8_t *g_reply;
size_t g_replyLen;
uint8_t g_drep[4];
uint32_t g_callId;
} // namespace

extern "C" {

void YRPR1_InitData(YRP_DataRep *rep)
{
    rep->int_rep = YRP_INT_LITTLE;
    rep->char_rep = YRP_CHAR_ASCII;
    rep->float_rep = YRP_FLOAT_IEEE;
    // Each table is its own inverse: 0x41 becomes 0xBE, and 0xBE becomes 0x41 again. No byte maps
    // to itself, so a converted text always differs from the raw one.
    for (int i = 0; i < 256; ++i) rep->to_ascii[i] = rep->to_ebcdic[i] = static_cast<uint8_t>(255 - i);
}

void YRPR1_LocalLabel(uint8_t label[4])
{
    label[0] = static_cast<uint8_t>(YRP_INT_LITTLE | (YRP_CHAR_ASCII << 4));
    label[1] = YRP_FLOAT_IEEE;
    label[2] = label[3] = 0;
}

// The bound counts the body only; room for the header is added here.
uint8_t *rpc__alloc_pkt(uint32_t bound) { return static_cast<uint8_t *>(malloc(YRP_HEADER_SIZE + bound)); }
void rpc__free_pkt(uint8_t *pkt) { free(pkt); }
void rpc__block_copy(const void *src, void *dst, uint32_t len) { memmove(dst, src, len); }

// The input as the reply: its head in the caller's packet, its rest where the tail places it.
static void answer(uint8_t *reply_buf, uint32_t reply_cap, uint8_t **reply, uint32_t *reply_len, uint8_t drep[4],
                   uint8_t *must_free, YRP_ReplyTail *tail)
{
    uint8_t *pkt = reply_buf;
    // The capacity includes the header, so an exact fit still uses the caller's packet. Otherwise
    // a packet for the whole reply is allocated, and must_free tells the caller to release it.
    if (YRP_HEADER_SIZE + g_replyLen > reply_cap) {
        pkt = rpc__alloc_pkt(static_cast<uint32_t>(g_replyLen));
        *must_free = 0xFF;
    }
    uint8_t *body = pkt + YRP_HEADER_SIZE;
    size_t first = g_replyLen;
    if (tail != nullptr) {
        tail->len = 0;
        // With a head of 40 and a reply of 100 bytes, 40 go into the packet and the other 60 are
        // offered to place(). A reply no longer than the head stays whole in the packet.
        if (tail->place != nullptr && g_replyLen > tail->head) first = tail->head;
    }
    if (first != 0) memcpy(body, g_reply, first);
    if (first < g_replyLen) {
        // place() may decline by returning null. The rest then follows the head in the packet,
        // which has room for the full reply, and tail->len stays 0. In both cases reply_len
        // reports the full length, including bytes placed elsewhere.
        uint8_t *rest = tail->place(tail->arg, body, static_cast<uint32_t>(g_replyLen), g_drep);
        memcpy(rest != nullptr ? rest : body + first, g_reply + first, g_replyLen - first);
        if (rest != nullptr) tail->len = static_cast<uint32_t>(g_replyLen - first);
    }
    *reply = pkt;
    *reply_len = static_cast<uint32_t>(g_replyLen);
    memcpy(drep, g_drep, 4);
}

void YRP_SarTail(yrp_handle_t, uint32_t, const YRP_IfSpec *, uint32_t, uint8_t *, uint32_t, uint8_t *reply_buf,
                 uint32_t reply_cap, uint8_t **reply, uint32_t *reply_len, uint8_t drep[4], uint8_t *must_free,
                 YRP_ReplyTail *tail, uint32_t *status)
{
    answer(reply_buf, reply_cap, reply, reply_len, drep, must_free, tail);
    *status = 0;
}

// Calls sent ahead: every one is taken, and each reply read is the input.
uint32_t YRP_SendAheadPlaced(yrp_handle_t, uint32_t, const YRP_IfSpec *, uint32_t, uint8_t *, uint32_t, uint32_t,
                             const uint8_t *, uint32_t, uint32_t *call_id)
{
    *call_id = ++g_callId;
    return 0;
}

uint32_t YRP_SendAhead(yrp_handle_t h, uint32_t option, const YRP_IfSpec *spec, uint32_t op, uint8_t *req,
                       uint32_t req_len, uint32_t *call_id)
{
    return YRP_SendAheadPlaced(h, option, spec, op, req, req_len, 0, nullptr, 0, call_id);
}

uint32_t YRP_ReceiveAheadTail(yrp_handle_t, uint32_t, uint8_t *reply_buf, uint32_t reply_cap, uint8_t **reply,
                              uint32_t *reply_len, uint8_t drep[4], uint8_t *must_free, YRP_ReplyTail *tail)
{
    answer(reply_buf, reply_cap, reply, reply_len, drep, must_free, tail);
    return 0;
}

uint32_t YRP_ReceiveAhead(yrp_handle_t h, uint32_t call_id, uint8_t *reply_buf, uint32_t reply_cap, uint8_t **reply,
                          uint32_t *reply_len, uint8_t drep[4], uint8_t *must_free)
{
    return YRP_ReceiveAheadTail(h, call_id, reply_buf, reply_cap, reply, reply_len, drep, must_free, nullptr);
}

} // extern "C"

namespace {

struct Params {
    xfr_file_rec file;
    uint32_t checksum, pos, result;
    uint8_t state;
    int16_t last;
    xfr_status status;
    int32_t res;
    // Four elements cover indexes 0 to 3, matching the 3 that the calls in run() pass.
    xfr_chunk chunks[4];
    xfr_node_name names[4];
    xfr_node_entry entries[4];
    xfr_v3_payload payload;
    xfr_temp_name temp;
    xfr_query_text query;
    xfr_product_code product;
    char texts[7][1025];
    yrp_handle_t handle;
};

// A fetch's next round sent from the head of the reply before it, as the transfer client does.
void send_next(void *arg, const xfr_get_head *head)
{
    auto *p = static_cast<Params *>(arg);
    // The values are copied into locals because the argument block needs writable pointers and
    // head is const. The call id is dropped, so the reply to this round is never read.
    xfr_file_rec file = head->file;
    uint32_t sum = head->checksum, pos = head->pos_chunks, call_id = 0;
    uint8_t state = head->xfer_state;
    int16_t last = -1;
    xfr_status st = 0;
    xfr_get_args g = {&file, &sum, &state, &pos, &last, 3, &st, p->chunks, &p->payload, nullptr};
    (void)xfr_get_send(&xfr_transfer_v3_if_spec, 4, &g, p->handle, &call_id);
}

void run(int op, Params *p)
{
    // The handle lives in this frame. Its address is stored in p only so that send_next() can
    // reach it while the receive in case 11 is running.
    YRP_Handle handle{static_cast<uint16_t>(YRP_HEADER_SIZE), YRP_HANDLE_BINDING};
    yrp_handle_t h = &handle;
    p->handle = h;
    char *t[7];
    for (int i = 0; i < 7; ++i) t[i] = p->texts[i];
    const auto &v3 = xfr_transfer_v3_client_epv;
    const auto &v4 = xfr_transfer_v4_client_epv;
    switch (op) {
    case 0: v3.xfr_get_chunks_csr(h, &p->file, &p->checksum, &p->state, &p->pos, &p->last, 3, &p->status, p->chunks); break;
    case 1: v3.xfr_put_chunks_csr(h, p->file, 0, 0, &p->last, 3, &p->status, p->chunks); break;
    case 2: v3.xfr_agent_query_csr(h, p->query, p->file, &p->result, &p->status); break;
    case 3: v3.xfr_list_nodes_csr(h, p->product, &p->last, 3, &p->status, p->names); break;
    case 4:
        v3.xfr_get_chunks_v3_csr(h, &p->file, &p->checksum, &p->state, &p->pos, &p->last, 3, &p->status, p->chunks,
                                 p->payload);
        break;
    case 5:
        v3.xfr_put_chunks_v3_csr(h, &p->file, 0, 0, &p->last, 3, &p->status, p->chunks, p->payload, &p->temp);
        break;
    case 6: v3.xfr_find_nodes_csr(h, p->product, 0, &p->last, 3, &p->status, p->entries); break;
    case 7: v3.xfr_set_trace_csr(h, &p->status, &p->res, 0, t[0], t[1], t[2], t[3], t[4], t[5], t[6], t[0]); break;
    case 8: v3.xfr_list_trace_csr(h, &p->status, &p->res, 0, t[0], t[1], t[2], t[3], t[4], t[5]); break;
    case 9:
        v4.xfr_get_chunks_v4_csr(h, &p->file, &p->checksum, &p->state, &p->pos, &p->last, 3, &p->status, p->chunks,
                                 p->payload, t[6]);
        break;
    case 11: {
        // A get sent ahead, its reply read with the next round sent from its head.
        xfr_get_args g = {&p->file, &p->checksum, &p->state, &p->pos, &p->last, 3, &p->status, p->chunks, &p->payload,
                          nullptr};
        uint32_t call_id = 0;
        // The reply is read only when the send succeeded, since call_id has no valid value
        // otherwise.
        if (xfr_get_send(&xfr_transfer_v3_if_spec, 4, &g, h, &call_id) == 0) (void)xfr_get_receive(&g, h, call_id, send_next, p);
        break;
    }
    case 12: {
        xfr_put_args a = {&p->file, 1, 0, 1, &p->last, 3, &p->status, p->chunks, &p->payload, &p->temp, nullptr};
        uint32_t call_id = 0;
        if (xfr_put_send(&xfr_transfer_v3_if_spec, 5, &a, h, &call_id) == 0) (void)xfr_put_receive(&a, h, call_id);
        break;
    }
    // Of the values 0 to 12 that the entry point can produce, only 10 lands here.
    default:
        v4.xfr_put_chunks_v4_csr(h, &p->file, 0, 0, &p->last, 3, &p->status, p->chunks, p->payload, &p->temp, t[6]);
        break;
    }
}

// Only plain values in this frame: a fault jumps back into it.
int trap(int op, Params *p)
{
    PFM1_Context *ctx = PFM1_Thread();
    PFM1_Frame frame;
    int st = PFM1_SETUP(ctx, &frame);
    // A fault inside run() comes back through the setup with a value other than PFM1_SET, so this
    // return also ends a faulted call.
    if (st != PFM1_SET) return st;
    run(op, p);
    // The frame is a local of this function, so it has to be unlinked before a normal return.
    PFM1__DropFrame(ctx, &frame, __FILE__, __LINE__);
    return 0;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 1) return 0;
    // One block serves all runs and is zeroed for each, so no output of an earlier reply shows up
    // in a later one.
    static Params *p = static_cast<Params *>(calloc(1, sizeof(Params)));
    memset(p, 0, sizeof *p);
    p->last = -1;
    // The same byte gives the call and the label. For example 0xC5 is 197, and 197 % 13 is 2, the
    // agent query; its two top bits select big-endian integers and EBCDIC.
    int op = data[0] % 13;
    YRPR1_Label((data[0] & 0x80) ? YRP_INT_BIG : YRP_INT_LITTLE, (data[0] & 0x40) ? YRP_CHAR_EBCDIC : YRP_CHAR_ASCII,
                g_drep);
    // The reply is not copied: the pointer is valid only during this run. A one-byte input gives
    // an empty reply.
    g_reply = data + 1;
    g_replyLen = size - 1;
    trap(op, p);
    return 0;
}

extern "C" void YRPR1_Label(uint8_t int_rep, uint8_t char_rep, uint8_t label[4])
{
    // The integer representation takes the low four bits and the character representation the high
    // four, the same layout as in YRPR1_LocalLabel.
    label[0] = static_cast<uint8_t>((int_rep & 0x0F) | (char_rep << 4));
    label[1] = label[2] = label[3] = 0;
}
