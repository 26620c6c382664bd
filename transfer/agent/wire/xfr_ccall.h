/* The client side of every xfr_transfer operation, shared by the stubs of each interface
 * version: an operation's arguments are written and its reply read alike in every version
 * that has it; a version's stub names its interface specification and operation number. */
#ifndef XFR_CCALL_H
#define XFR_CCALL_H

#include "xfr_transfer.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct xfr_get_args {
    xfr_file_rec *file;
    uint32_t *checksum;
    uint8_t *xfer_state;
    uint32_t *pos_chunks;
    int16_t *last_index;
    int16_t max_index;
    xfr_status *status;
    xfr_chunk *chunks;
    const xfr_v3_payload *payload; /* v3, v4 */
    const char *thru_node;         /* v4 */
} xfr_get_args;

/* The get arguments of a stub declared with XFR_GET_CHUNKS_PARAMS; no payload, no thru-node. */
#define XFR_GET_ARGS {file, checksum, xfer_state, pos_chunks, last_index, max_index, status, chunks, NULL, NULL}

void xfr_get_call(const YRP_IfSpec *spec, uint32_t op, xfr_get_args *a, yrp_handle_t h);

/* A get in two halves, so that the next round may go before this one's chunks are read: its
 * request sent (call_id out), then its reply read.  on_head, when given, is told the reply's
 * head (the values the next round's request carries) before its chunks are read, and may send
 * that request with xfr_get_send.  Each returns 0 or the fault that ended it (a communication
 * status, a server's fault or one raised writing or reading the body). */
typedef struct xfr_get_head {
    xfr_file_rec file;
    uint32_t checksum;
    uint8_t xfer_state;
    uint32_t pos_chunks;
    xfr_status status;
} xfr_get_head;
typedef void (*xfr_get_head_fn)(void *arg, const xfr_get_head *head);
int xfr_get_send(const YRP_IfSpec *spec, uint32_t op, xfr_get_args *a, yrp_handle_t h, uint32_t *call_id);
int xfr_get_receive(xfr_get_args *a, yrp_handle_t h, uint32_t call_id, xfr_get_head_fn on_head, void *arg);

typedef struct xfr_put_args {
    xfr_file_rec *file; /* in-only for put_chunks */
    int file_in_out;
    uint32_t checksum;
    uint8_t xfer_state;
    int16_t *last_index;
    int16_t max_index;
    xfr_status *status;
    xfr_chunk *chunks;
    const xfr_v3_payload *payload; /* v3, v4 */
    xfr_temp_name *temp_name;      /* v3, v4 */
    const char *thru_node;         /* v4 */
} xfr_put_args;

void xfr_put_call(const YRP_IfSpec *spec, uint32_t op, xfr_put_args *a, yrp_handle_t h);
/* A put in two halves, so that the next round may go before this one's reply is read: its
 * request sent (call_id out), then its reply read.  Each returns 0 or the fault that ended it
 * (a communication status, a server's fault or one raised writing or reading the body). */
int xfr_put_send(const YRP_IfSpec *spec, uint32_t op, xfr_put_args *a, yrp_handle_t h, uint32_t *call_id);
int xfr_put_receive(xfr_put_args *a, yrp_handle_t h, uint32_t call_id);

void xfr_query_call(const YRP_IfSpec *spec, yrp_handle_t h, xfr_query_text query, xfr_file_rec file,
                    uint32_t *result, xfr_status *status);

typedef struct xfr_nodes_args {
    const xfr_product_code *product;
    int with_selector;
    uint8_t selector;
    int16_t *last_index;
    int16_t max_index;
    xfr_status *status;
    xfr_node_name *nodes;    /* list_nodes */
    xfr_node_entry *entries; /* find_nodes */
} xfr_nodes_args;

void xfr_nodes_call(const YRP_IfSpec *spec, uint32_t op, xfr_nodes_args *a, yrp_handle_t h);

void xfr_set_trace_call(const YRP_IfSpec *spec, uint32_t op, yrp_handle_t h, xfr_status *status, int32_t *result,
                        uint32_t option, const char *userID, const char *originSys, const char *varName,
                        const char *newValue, const char *descText, const char *msn, const char *thruNode,
                        char *reply);
void xfr_list_trace_call(const YRP_IfSpec *spec, uint32_t op, yrp_handle_t h, xfr_status *status, int32_t *result,
                         uint32_t option, const char *userID, const char *originSys, const char *varName,
                         char *currValue, const char *msn, const char *thruNode);

#ifdef __cplusplus
}
#endif

#endif
