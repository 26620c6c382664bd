/* Between the runtime's C entries and its C++ side. */
#ifndef YRP_INTERNAL_H
#define YRP_INTERNAL_H

#include "yrp.h"

#ifdef __cplusplus
extern "C" {
#endif

/* rpc__sar without the raise: 0 or the status to raise. */
uint32_t yrp__sar(yrp_handle_t handle, uint32_t option, const YRP_IfSpec *ifspec, uint32_t opnum,
                  uint8_t *req, uint32_t req_len, uint8_t *reply_buf, uint32_t reply_cap,
                  uint8_t **reply, uint32_t *reply_len, uint8_t drep[4], uint8_t *must_free);
/* Runs a server stub under an exception frame: 0, or the fault status it raised. */
uint32_t yrp__call_stub(YRP_ServerStub stub, yrp_handle_t call, uint8_t *req, uint32_t req_len,
                        uint8_t *reply, uint32_t reply_cap, const void *mgr_epv, const uint8_t drep[4],
                        uint8_t **reply_out, uint32_t *out_len, uint8_t *must_free);

#ifdef __cplusplus
}
#endif

#endif
