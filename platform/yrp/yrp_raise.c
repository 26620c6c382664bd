/* The runtime's C entries that raise: faults leave through the exception frames only here,
 * after the C++ side of the call has returned and holds nothing. */
#include "pfm1.h"
#include "yrp.h"
#include "yrp_internal.h"

/* Turns the status-returning yrp__sar into a call that raises: a nonzero status goes to the
   thread's exception frames, so a caller finds *status written only with 0, on success.
   yrp__call_stub is the other end, turning a raise inside a server stub back into a status. */
void rpc__sar(yrp_handle_t handle, uint32_t option, const YRP_IfSpec *ifspec, uint32_t opnum,
              uint8_t *req, uint32_t req_len, uint8_t *reply_buf, uint32_t reply_cap,
              uint8_t **reply, uint32_t *reply_len, uint8_t drep[4], uint8_t *must_free,
              uint32_t *status)
{
    uint32_t st = yrp__sar(handle, option, ifspec, opnum, req, req_len, reply_buf, reply_cap, reply,
                           reply_len, drep, must_free, NULL);
    if (st != 0) PFM1__Raise(PFM1_Thread(), (int)st);
    *status = 0;
}

/* As rpc__sar, but hands the caller's tail through where that passes NULL. */
void YRP_SarTail(yrp_handle_t handle, uint32_t option, const YRP_IfSpec *ifspec, uint32_t opnum,
                 uint8_t *req, uint32_t req_len, uint8_t *reply_buf, uint32_t reply_cap,
                 uint8_t **reply, uint32_t *reply_len, uint8_t drep[4], uint8_t *must_free,
                 YRP_ReplyTail *tail, uint32_t *status)
{
    uint32_t st = yrp__sar(handle, option, ifspec, opnum, req, req_len, reply_buf, reply_cap, reply,
                           reply_len, drep, must_free, tail);
    if (st != 0) PFM1__Raise(PFM1_Thread(), (int)st);
    *status = 0;
}

uint32_t yrp__call_stub(YRP_ServerStub stub, yrp_handle_t call, uint8_t *req, uint32_t req_len,
                        uint8_t *reply, uint32_t reply_cap, const void *mgr_epv, const uint8_t drep[4],
                        uint8_t **reply_out, uint32_t *out_len, uint8_t *must_free)
{
    PFM1_Context *ctx = PFM1_Thread();
    PFM1_Frame frame;
    int st = PFM1_SETUP(ctx, &frame);
    /* A raise inside the stub resumes at the setup above with the raised code: a nested rpc__sar
       failing with status 5 makes this return 5, and call_status is not consulted. */
    if (st != PFM1_SET) return (uint32_t)st;
    /* Starts at 0, so a stub that returns without writing it counts as successful. */
    uint32_t call_status = 0;
    stub(call, req, req_len, reply, reply_cap, mgr_epv, drep, reply_out, out_len, must_free, &call_status);
    /* The frame lives on this function's stack, so it must leave the thread's context before the
       return. */
    PFM1__DropFrame(ctx, &frame, __FILE__, __LINE__);
    return call_status;
}
