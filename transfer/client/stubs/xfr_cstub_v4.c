/* Client stubs of version 4 of xfr_transfer, the version the hub relays to a managed system
 * behind another server: its get and put carry the version-3 payload and the thru-node. */
#include "xfr_ccall.h"

/* Packs each request's parameters and passes them to shared call helpers, along with the version 4
   interface spec and an operation number, from 0 for get to 3 for list trace. The functions are
   static, so callers reach them through the table at the end, which keeps the same order as the
   numbers. All four return void, and results travel through the pointers the caller passes. */
static void xfr_get_chunks_v4_csr(XFR_GET_CHUNKS_PARAMS, xfr_v3_payload payload, const char *thru_node)
{
    xfr_get_args a = XFR_GET_ARGS;
    /* The payload came by value, so this address is good only until the function returns. */
    a.payload = &payload;
    a.thru_node = thru_node;
    xfr_get_call(&xfr_transfer_v4_if_spec, 0, &a, h);
}

static void xfr_put_chunks_v4_csr(yrp_handle_t h, xfr_file_rec *file, uint32_t checksum, uint8_t xfer_state,
                                  int16_t *last_index, int16_t max_index, xfr_status *status, xfr_chunk *chunks,
                                  xfr_v3_payload payload, xfr_temp_name *temp_name, const char *thru_node)
{
    /* Filled by position: the values must stay in the member order of xfr_put_args. */
    xfr_put_args a = {file, 1, checksum, xfer_state, last_index, max_index, status, chunks, &payload, temp_name,
                      thru_node};
    xfr_put_call(&xfr_transfer_v4_if_spec, 1, &a, h);
}

static void xfr_set_trace_v4_csr(yrp_handle_t h, xfr_status *status, int32_t *result, uint32_t option,
                                 const char *userID, const char *originSys, const char *varName,
                                 const char *newValue, const char *descText, const char *msn, const char *thruNode,
                                 char *reply)
{
    xfr_set_trace_call(&xfr_transfer_v4_if_spec, 2, h, status, result, option, userID, originSys, varName, newValue,
                       descText, msn, thruNode, reply);
}

static void xfr_list_trace_v4_csr(yrp_handle_t h, xfr_status *status, int32_t *result, uint32_t option,
                                  const char *userID, const char *originSys, const char *varName, char *currValue,
                                  const char *msn, const char *thruNode)
{
    xfr_list_trace_call(&xfr_transfer_v4_if_spec, 3, h, status, result, option, userID, originSys, varName,
                        currValue, msn, thruNode);
}

/* Filled by position too, so a reordering of xfr_transfer_v4_epv_t has to be repeated here. */
const xfr_transfer_v4_epv_t xfr_transfer_v4_client_epv = {xfr_get_chunks_v4_csr, xfr_put_chunks_v4_csr,
                                                          xfr_set_trace_v4_csr, xfr_list_trace_v4_csr};
