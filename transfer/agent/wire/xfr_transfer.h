/*
 * xfr_transfer: the records of the transfer interface, its interface specifications of
 * versions 1 to 4, the client entry vectors (client stubs of every version), and the
 * version-3 server entry vector with the manager entry vector its stubs call.
 *
 * Client stubs return nothing: the outcome is in status, a communication status of the
 * runtime (0x1C01NNNN) included.  Other faults (the bound fault 0x1C000007 among them) are
 * raised to the caller's exception frame (pfm1.h).
 */
#ifndef XFR_TRANSFER_H
#define XFR_TRANSFER_H

#include "yrp.h"

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define XFR_CHUNK_SIZE 4096
/* Elements of one array a server stub gives a routine: a get's block holds at most this many
 * chunks whatever the caller's max index says. */
#define XFR_ARRAY_CAP 1024
#define XFR_FAULT_BOUND 0x1C000007u
#define XFR_FAULT_SHORT 0x1C000008u
#define XFR_FAULT_NO_MEMORY 0x1C000002u

typedef uint32_t xfr_status;

typedef struct xfr_chunk {
    uint32_t index;
    uint32_t count;
    uint8_t data[XFR_CHUNK_SIZE];
} xfr_chunk;

typedef struct xfr_file_size {
    uint32_t chunks;
    uint32_t bytes;
} xfr_file_size;

typedef struct xfr_file_time {
    uint32_t low;
    uint32_t high;
} xfr_file_time;

typedef struct xfr_file_rec {
    char node[33];
    char path[4096];
    uint8_t gap[3]; /* zero: a full-width path ends here */
    xfr_file_size size;
    xfr_file_time mtime;
    uint8_t reserved;
    uint8_t pad[3];
} xfr_file_rec;

typedef struct xfr_v3_payload {
    uint32_t credential_len;
    char credential[1024];
    uint32_t runas_user_len;
    char runas_user[64];
    uint32_t runas_password_len;
    char runas_password[128];
    uint32_t option;
} xfr_v3_payload;

typedef struct xfr_temp_name {
    uint8_t first_round;
    uint8_t gap[3];
    uint32_t len;
    char name[4096];
} xfr_temp_name;

typedef struct xfr_node_name {
    char name[33];
} xfr_node_name;

typedef struct xfr_node_entry {
    char node[33];
    char text16[16];
    char text4[4];
} xfr_node_entry;

/* Texts passed by value.  Only the text travels; the byte after it stays zero, so that a
 * routine may read a full-width text as a C string. */
typedef struct xfr_query_text {
    char text[1024];
    char end;
} xfr_query_text;
typedef struct xfr_product_code {
    char code[16];
    char end;
} xfr_product_code;

extern const YRP_IfSpec xfr_transfer_v1_if_spec;
extern const YRP_IfSpec xfr_transfer_v2_if_spec;
extern const YRP_IfSpec xfr_transfer_v3_if_spec;
extern const YRP_IfSpec xfr_transfer_v4_if_spec;

/* ---- operation signatures (client stubs take the binding, manager routines the call) ---- */
#define XFR_GET_CHUNKS_PARAMS                                                                  \
    yrp_handle_t h, xfr_file_rec *file, uint32_t *checksum, uint8_t *xfer_state, uint32_t *pos_chunks, \
        int16_t *last_index, int16_t max_index, xfr_status *status, xfr_chunk *chunks

typedef void (*xfr_get_chunks_fn)(XFR_GET_CHUNKS_PARAMS);
typedef void (*xfr_put_chunks_fn)(yrp_handle_t h, xfr_file_rec file, uint32_t checksum, uint8_t xfer_state,
                                  int16_t *last_index, int16_t max_index, xfr_status *status, xfr_chunk *chunks);
typedef void (*xfr_agent_query_fn)(yrp_handle_t h, xfr_query_text query, xfr_file_rec file, uint32_t *result,
                                   xfr_status *status);
typedef void (*xfr_list_nodes_fn)(yrp_handle_t h, xfr_product_code product, int16_t *last_index, int16_t max_index,
                                  xfr_status *status, xfr_node_name *nodes);
typedef void (*xfr_get_chunks_v3_fn)(XFR_GET_CHUNKS_PARAMS, xfr_v3_payload payload);
typedef void (*xfr_put_chunks_v3_fn)(yrp_handle_t h, xfr_file_rec *file, uint32_t checksum, uint8_t xfer_state,
                                     int16_t *last_index, int16_t max_index, xfr_status *status, xfr_chunk *chunks,
                                     xfr_v3_payload payload, xfr_temp_name *temp_name);
typedef void (*xfr_find_nodes_fn)(yrp_handle_t h, xfr_product_code product, uint8_t selector, int16_t *last_index,
                                  int16_t max_index, xfr_status *status, xfr_node_entry *entries);
typedef void (*xfr_set_trace_fn)(yrp_handle_t h, xfr_status *status, int32_t *result, uint32_t option,
                                 const char *userID, const char *originSys, const char *varName,
                                 const char *newValue, const char *descText, const char *msn, const char *thruNode,
                                 char *reply);
typedef void (*xfr_list_trace_fn)(yrp_handle_t h, xfr_status *status, int32_t *result, uint32_t option,
                                  const char *userID, const char *originSys, const char *varName, char *currValue,
                                  const char *msn, const char *thruNode);
/* Version 4: the version-3 forms with the relay node (33 characters) last. */
typedef void (*xfr_get_chunks_v4_fn)(XFR_GET_CHUNKS_PARAMS, xfr_v3_payload payload, const char *thru_node);
typedef void (*xfr_put_chunks_v4_fn)(yrp_handle_t h, xfr_file_rec *file, uint32_t checksum, uint8_t xfer_state,
                                     int16_t *last_index, int16_t max_index, xfr_status *status, xfr_chunk *chunks,
                                     xfr_v3_payload payload, xfr_temp_name *temp_name, const char *thru_node);

/* ---- client entry vectors ---------------------------------------------------------------- */
typedef struct xfr_transfer_v1_epv_t {
    xfr_get_chunks_fn xfr_get_chunks_csr;
    xfr_put_chunks_fn xfr_put_chunks_csr;
    xfr_agent_query_fn xfr_agent_query_csr;
    xfr_list_nodes_fn xfr_list_nodes_csr;
} xfr_transfer_v1_epv_t;

typedef struct xfr_transfer_v2_epv_t {
    xfr_get_chunks_fn xfr_get_chunks_csr;
    xfr_put_chunks_fn xfr_put_chunks_csr;
    xfr_agent_query_fn xfr_agent_query_csr;
    xfr_list_nodes_fn xfr_list_nodes_csr;
    xfr_find_nodes_fn xfr_find_nodes_csr;
} xfr_transfer_v2_epv_t;

typedef struct xfr_transfer_v3_epv_t {
    xfr_get_chunks_fn xfr_get_chunks_csr;
    xfr_put_chunks_fn xfr_put_chunks_csr;
    xfr_agent_query_fn xfr_agent_query_csr;
    xfr_list_nodes_fn xfr_list_nodes_csr;
    xfr_get_chunks_v3_fn xfr_get_chunks_v3_csr;
    xfr_put_chunks_v3_fn xfr_put_chunks_v3_csr;
    xfr_find_nodes_fn xfr_find_nodes_csr;
    xfr_set_trace_fn xfr_set_trace_csr;
    xfr_list_trace_fn xfr_list_trace_csr;
} xfr_transfer_v3_epv_t;

typedef struct xfr_transfer_v4_epv_t {
    xfr_get_chunks_v4_fn xfr_get_chunks_v4_csr;
    xfr_put_chunks_v4_fn xfr_put_chunks_v4_csr;
    xfr_set_trace_fn xfr_set_trace_v4_csr;
    xfr_list_trace_fn xfr_list_trace_v4_csr;
} xfr_transfer_v4_epv_t;

extern const xfr_transfer_v1_epv_t xfr_transfer_v1_client_epv;
extern const xfr_transfer_v2_epv_t xfr_transfer_v2_client_epv;
extern const xfr_transfer_v3_epv_t xfr_transfer_v3_client_epv;
extern const xfr_transfer_v4_epv_t xfr_transfer_v4_client_epv;

/* ---- server side of version 3 -------------------------------------------------------------- */
/* The manager routines, called with the call handle first. */
typedef struct xfr_transfer_v3_mgr_epv_t {
    xfr_get_chunks_fn xfr_get_chunks;
    xfr_put_chunks_fn xfr_put_chunks;
    xfr_agent_query_fn xfr_agent_query;
    xfr_list_nodes_fn xfr_list_nodes;
    xfr_get_chunks_v3_fn xfr_get_chunks_v3;
    xfr_put_chunks_v3_fn xfr_put_chunks_v3;
    xfr_find_nodes_fn xfr_find_nodes;
    xfr_set_trace_fn xfr_set_trace;
    xfr_list_trace_fn xfr_list_trace;
} xfr_transfer_v3_mgr_epv_t;

/* The nine server stubs in operation order, as the runtime registers them. */
extern const YRP_ServerStub xfr_transfer_v3_server_epv[9];

#ifdef __cplusplus
}
#endif

#endif /* XFR_TRANSFER_H */
