// Feeds arbitrary request bodies to the nine server stubs of xfr_transfer version 3, in the
// local representation and in big-endian EBCDIC, as the runtime hands them over.  The routines
// leave every parameter as the stub gave it, so a hostile last index reaches the reply.
#include "pfm1.h"
#include "xfr_transfer.h"

#include <stdint.h>
#include <string.h>

#include <vector>

namespace {

void get(yrp_handle_t, xfr_file_rec *, uint32_t *, uint8_t *, uint32_t *, int16_t *, int16_t, xfr_status *,
         xfr_chunk *) {}
void put(yrp_handle_t, xfr_file_rec, uint32_t, uint8_t, int16_t *, int16_t, xfr_status *, xfr_chunk *) {}
void query(yrp_handle_t, xfr_query_text, xfr_file_rec, uint32_t *, xfr_status *) {}
void list(yrp_handle_t, xfr_product_code, int16_t *, int16_t, xfr_status *, xfr_node_name *) {}
void getV3(yrp_handle_t, xfr_file_rec *, uint32_t *, uint8_t *, uint32_t *, int16_t *, int16_t, xfr_status *,
           xfr_chunk *, xfr_v3_payload) {}
void putV3(yrp_handle_t, xfr_file_rec *, uint32_t, uint8_t, int16_t *, int16_t, xfr_status *, xfr_chunk *,
           xfr_v3_payload, xfr_temp_name *) {}
void find(yrp_handle_t, xfr_product_code, uint8_t, int16_t *, int16_t, xfr_status *, xfr_node_entry *) {}
void setTrace(yrp_handle_t, xfr_status *, int32_t *, uint32_t, const char *, const char *, const char *, const char *,
              const char *, const char *, const char *, char *) {}
void listTrace(yrp_handle_t, xfr_status *, int32_t *, uint32_t, const char *, const char *, const char *, char *,
               const char *, const char *) {}

const xfr_transfer_v3_mgr_epv_t kMgr = {get, put, query, list, getV3, putV3, find, setTrace, listTrace};

// Only plain values in this frame: a fault jumps back into it.
uint32_t call(int op, uint8_t *req, uint32_t len, uint8_t *offered, uint32_t cap, const uint8_t drep[4],
              uint8_t **out, uint32_t *outLen, uint8_t *mustFree)
{
    PFM1_Context *ctx = PFM1_Thread();
    PFM1_Frame frame;
    int st = PFM1_SETUP(ctx, &frame);
    if (st != PFM1_SET) return static_cast<uint32_t>(st);
    YRP_Handle h{static_cast<uint16_t>(YRP_HEADER_SIZE), YRP_HANDLE_CALL};
    uint32_t status = 0;
    xfr_transfer_v3_server_epv[op](&h, req, len, offered, cap, &kMgr, drep, out, outLen, mustFree, &status);
    PFM1__DropFrame(ctx, &frame, __FILE__, __LINE__);
    return 0;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 1) return 0;
    int op = data[0] % 9;
    bool other = (data[0] & 0x10) != 0;
    std::vector<uint8_t> req(YRP_HEADER_SIZE + size - 1), offered(YRP_HEADER_SIZE + 4096);
    memcpy(req.data() + YRP_HEADER_SIZE, data + 1, size - 1);
    uint8_t drep[4];
    const YRP_DataRep *local = YRPR1_LocalRep();
    YRPR1_Label(other ? static_cast<uint8_t>(local->int_rep ^ 1) : local->int_rep,
                other ? static_cast<uint8_t>(YRP_CHAR_EBCDIC) : local->char_rep, drep);
    uint8_t *out = offered.data(), mustFree = 0;
    uint32_t outLen = 0;
    uint32_t fault = call(op, req.data(), static_cast<uint32_t>(size - 1), offered.data(), 4096, drep, &out, &outLen,
                          &mustFree);
    if (fault == 0 && outLen > 0) {
        // The reply lies within its packet.
        volatile uint8_t last = out[YRP_HEADER_SIZE + outLen - 1];
        (void)last;
    }
    if (mustFree != 0 && out != offered.data()) rpc__free_pkt(out);
    return 0;
}
