/* Between the runtime's C entries and its C++ side. */
#ifndef YRP_INTERNAL_H
#define YRP_INTERNAL_H

#include "yrp.h"

#ifdef __cplusplus
extern "C" {
#endif

/* YRP_SarTail without the raise (tail may be NULL): 0 or the status to raise. */
uint32_t yrp__sar(yrp_handle_t handle, uint32_t option, const YRP_IfSpec *ifspec, uint32_t opnum,
                  uint8_t *req, uint32_t req_len, uint8_t *reply_buf, uint32_t reply_cap,
                  uint8_t **reply, uint32_t *reply_len, uint8_t drep[4], uint8_t *must_free,
                  YRP_ReplyTail *tail);
/* A relay's call, made from a server stub of call_handle: req (written in drep) goes out over
 * the binding and a reply frame is passed on to the call's client as it arrives, its first
 * head bytes shown to peek (which must not raise) with the whole body's length and
 * representation; the call's own reply is then sent and its stub's reply is not.  0 when the
 * reply went on (the client's connection closes when it could not be sent whole); a fault
 * frame's status or a communication status before the reply began, with nothing sent; a
 * connection to the server lost while the reply passed: YRP_S_COMM_FAILURE, and the client's
 * connection closes. */
typedef void (*YRP_RelayPeek)(void *arg, const uint8_t *head, uint32_t head_len, uint32_t body_len,
                              const uint8_t drep[4]);
/* While an idempotent call's reply (option 2) passes on piece by piece without a writer thread,
 * the call's client may send its next call on the same connection: it is read then and shown to
 * next (which must not raise) with its interface, operation, representation and body.  When
 * next returns nonzero with the operation and the body's length to send, the call goes on over
 * the binding at once, as option 2 of ifspec, so that the server finds it waiting once this
 * reply went; the server's worker then serves it as the connection's next call, and
 * yrp__relayed_ahead is nonzero for its handle.  *ahead_id (when not NULL): the id of the call
 * that went on, whose reply is still to read on the binding, by the yrp__relay of that call
 * (its request is not sent again, unless the connection is lost before its reply begins); 0
 * when none went.  One that went while the client's connection broke has its reply read and
 * dropped here. */
typedef int (*YRP_RelayNext)(void *arg, const YRP_Uuid *uuid, uint32_t version, uint32_t opnum,
                             const uint8_t drep[4], const uint8_t *body, uint32_t body_len,
                             uint32_t *server_opnum, uint32_t *send_len);
/* A client that asks for its next call while the reply before it still passes (a call of its
 * connection came so before) often asks for what the reply's head already tells: predict, shown
 * the body of the call relayed now (in drep) and the reply's head (in head_drep), may write the
 * body of the client's next call as it will come (the same interface, operation and
 * representation as this one) into out (cap bytes at most), with the operation and the length
 * to send to the server, and return nonzero (it must not raise).  That call then goes on over
 * the binding at once; the client's next call, once read (while the reply passes, else waited
 * for after it as the server waits for a next call), takes its place when it is that call byte
 * for byte, as one sent on by next does; else the predicted call's reply is read and dropped,
 * and the client's call is served as it came. */
typedef int (*YRP_RelayPredict)(void *arg, const uint8_t *body, uint32_t body_len, const uint8_t drep[4],
                                const uint8_t *head, uint32_t head_len, const uint8_t head_drep[4], uint8_t *out,
                                uint32_t cap, uint32_t *server_opnum, uint32_t *out_len);
uint32_t yrp__relay(yrp_handle_t handle, uint32_t option, const YRP_IfSpec *ifspec, uint32_t opnum,
                    uint8_t *req, uint32_t req_len, const uint8_t drep[4], yrp_handle_t call_handle,
                    uint32_t head, YRP_RelayPeek peek, void *arg);
uint32_t yrp__relay_next(yrp_handle_t handle, uint32_t option, const YRP_IfSpec *ifspec, uint32_t opnum,
                         uint8_t *req, uint32_t req_len, const uint8_t drep[4], yrp_handle_t call_handle,
                         uint32_t head, YRP_RelayPeek peek, void *arg, YRP_RelayNext next, void *next_arg,
                         YRP_RelayPredict predict, void *predict_arg, uint32_t *ahead_id);
/* Nonzero for a server call that a relay sent on before its stub ran (see yrp__relay_next). */
int yrp__relayed_ahead(yrp_handle_t call_handle);
/* Runs a server stub under an exception frame: 0, or the fault status it raised. */
uint32_t yrp__call_stub(YRP_ServerStub stub, yrp_handle_t call, uint8_t *req, uint32_t req_len,
                        uint8_t *reply, uint32_t reply_cap, const void *mgr_epv, const uint8_t drep[4],
                        uint8_t **reply_out, uint32_t *out_len, uint8_t *must_free);

/* Waits up to timeout_ms for the end of the binding's open connection (between calls a server
 * sends nothing, so bytes or an end there mean it closed the connection): 1 ended, 2 stop_fd
 * became readable, 0 the time passed.  Without an open connection it waits for stop_fd only.
 * For a binding only the calling thread uses. */
int yrp__wait_closed(yrp_handle_t handle, int stop_fd, int timeout_ms);

/* Checks a frame as a server reads it (header, then a hello's body): 0 refused, 1 a valid
 * header, 2 a valid hello.  For the fuzz target. */
int yrp__check_frame(const uint8_t *data, size_t len);
/* Parses a broker request of operation op as its stub does: 1 well-formed, 0 refused. */
int yrp__lb_check_request(uint32_t op, const uint8_t *body, size_t len);

#ifdef __cplusplus
}
#endif

#endif
