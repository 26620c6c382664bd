/* Client stubs of xfr_transfer, versions 1 to 3.  An operation marshals alike in every
 * version that has it; the versions differ in the interface specification and operation
 * number. */
#include "xfr_ccall.h"

/* ---- the stubs of each version --------------------------------------------------------------------- */

#define XFR_DEFINE_COMMON(V)                                                                                     \
    static void xfr_get_chunks_csr_##V(XFR_GET_CHUNKS_PARAMS)                                                    \
    {                                                                                                            \
        xfr_get_args a = XFR_GET_ARGS;                                                                           \
        xfr_get_call(&xfr_transfer_##V##_if_spec, 0, &a, h);                                                     \
    }                                                                                                            \
    static void xfr_put_chunks_csr_##V(yrp_handle_t h, xfr_file_rec file, uint32_t checksum, uint8_t xfer_state, \
                                       int16_t *last_index, int16_t max_index, xfr_status *status,               \
                                       xfr_chunk *chunks)                                                        \
    {                                                                                                            \
        xfr_put_args a = {&file, 0, checksum, xfer_state, last_index, max_index, status, chunks, NULL, NULL, NULL}; \
        xfr_put_call(&xfr_transfer_##V##_if_spec, 1, &a, h);                                                     \
    }                                                                                                            \
    static void xfr_agent_query_csr_##V(yrp_handle_t h, xfr_query_text query, xfr_file_rec file,                 \
                                        uint32_t *result, xfr_status *status)                                    \
    {                                                                                                            \
        xfr_query_call(&xfr_transfer_##V##_if_spec, h, query, file, result, status);                             \
    }                                                                                                            \
    static void xfr_list_nodes_csr_##V(yrp_handle_t h, xfr_product_code product, int16_t *last_index,            \
                                       int16_t max_index, xfr_status *status, xfr_node_name *nodes)              \
    {                                                                                                            \
        xfr_nodes_args a = {&product, 0, 0, last_index, max_index, status, nodes, NULL};                         \
        xfr_nodes_call(&xfr_transfer_##V##_if_spec, 3, &a, h);                                                   \
    }

/* The operation number is a parameter because it differs between the versions: 4 in v2 but 6 in
   v3, where 4 and 5 are the get and put that carry a payload. The 1 after the product goes with a
   selector and entries; the list stub passes 0, a zero selector and a nodes array, so one of the
   last two pointers is NULL in either form. */
#define XFR_DEFINE_FIND(V, OP)                                                                                   \
    static void xfr_find_nodes_csr_##V(yrp_handle_t h, xfr_product_code product, uint8_t selector,               \
                                       int16_t *last_index, int16_t max_index, xfr_status *status,               \
                                       xfr_node_entry *entries)                                                  \
    {                                                                                                            \
        xfr_nodes_args a = {&product, 1, selector, last_index, max_index, status, NULL, entries};                \
        xfr_nodes_call(&xfr_transfer_##V##_if_spec, OP, &a, h);                                                  \
    }

/* The argument is pasted into the function names and the interface specification alike, so v2
   yields xfr_get_chunks_csr_v2 calling with xfr_transfer_v2_if_spec. v1 gets no find stub, as its
   table ends after the four common operations. */
XFR_DEFINE_COMMON(v1)
XFR_DEFINE_COMMON(v2)
XFR_DEFINE_COMMON(v3)
XFR_DEFINE_FIND(v2, 4)
XFR_DEFINE_FIND(v3, 6)

static void xfr_get_chunks_v3_csr_v3(XFR_GET_CHUNKS_PARAMS, xfr_v3_payload payload)
{
    xfr_get_args a = XFR_GET_ARGS;
    /* payload came by value, so this is the address of the stub's own copy and is good only until
       the stub returns. */
    a.payload = &payload;
    xfr_get_call(&xfr_transfer_v3_if_spec, 4, &a, h);
}

/* The common put stub takes the file record by value and passes the address of its copy. This one
   passes the caller's own record on, so a change made to it during the call reaches the caller. */
static void xfr_put_chunks_v3_csr_v3(yrp_handle_t h, xfr_file_rec *file, uint32_t checksum, uint8_t xfer_state,
                                     int16_t *last_index, int16_t max_index, xfr_status *status, xfr_chunk *chunks,
                                     xfr_v3_payload payload, xfr_temp_name *temp_name)
{
    /* Values meet fields by position: the 1 stands where the common put stub has 0, and payload
       and temp_name fill places that are NULL there. A field added in the middle of xfr_put_args
       would shift the values in both stubs. */
    xfr_put_args a = {file, 1, checksum, xfer_state, last_index, max_index, status, chunks, &payload, temp_name, NULL};
    xfr_put_call(&xfr_transfer_v3_if_spec, 5, &a, h);
}

static void xfr_set_trace_csr_v3(yrp_handle_t h, xfr_status *status, int32_t *result, uint32_t option,
                                 const char *userID, const char *originSys, const char *varName,
                                 const char *newValue, const char *descText, const char *msn, const char *thruNode,
                                 char *reply)
{
    /* Seven of these arguments are neighbouring const char pointers, so the compiler accepts two
       of them swapped; the order has to be checked by eye when it changes. */
    xfr_set_trace_call(&xfr_transfer_v3_if_spec, 7, h, status, result, option, userID, originSys, varName, newValue,
                       descText, msn, thruNode, reply);
}

static void xfr_list_trace_csr_v3(yrp_handle_t h, xfr_status *status, int32_t *result, uint32_t option,
                                  const char *userID, const char *originSys, const char *varName, char *currValue,
                                  const char *msn, const char *thruNode)
{
    /* currValue, the one writable string here, sits between varName and msn, where the set call
       has newValue and descText. No buffer size goes with it. */
    xfr_list_trace_call(&xfr_transfer_v3_if_spec, 8, h, status, result, option, userID, originSys, varName,
                        currValue, msn, thruNode);
}

const xfr_transfer_v1_epv_t xfr_transfer_v1_client_epv = {
    xfr_get_chunks_csr_v1, xfr_put_chunks_csr_v1, xfr_agent_query_csr_v1, xfr_list_nodes_csr_v1};

const xfr_transfer_v2_epv_t xfr_transfer_v2_client_epv = {xfr_get_chunks_csr_v2, xfr_put_chunks_csr_v2,
                                                          xfr_agent_query_csr_v2, xfr_list_nodes_csr_v2,
                                                          xfr_find_nodes_csr_v2};

/* The stubs stand in the order of their operation numbers: the payload get at index 4, its put at
   5, find at 6, then set and list trace at 7 and 8. A new operation goes at the end, so that the
   existing ones keep their places. */
const xfr_transfer_v3_epv_t xfr_transfer_v3_client_epv = {
    xfr_get_chunks_csr_v3,    xfr_put_chunks_csr_v3,    xfr_agent_query_csr_v3,
    xfr_list_nodes_csr_v3,    xfr_get_chunks_v3_csr_v3, xfr_put_chunks_v3_csr_v3,
    xfr_find_nodes_csr_v3,    xfr_set_trace_csr_v3,     xfr_list_trace_csr_v3};
