/* The agent-side transfer service: settings, the manager routines, start and stop. */
#define _GNU_SOURCE
#include "xfr_agent.h"

#include "afx.h"
#include "ywn.h"

#include <stdlib.h>
#include <string.h>

/* Handles the agent's side of file transfer calls. At start, the environment settings are read
   into the globals below, the binding layer is set up, and the table of manager routines is
   registered with the RPC runtime. From then on each call arrives through a server stub, which
   picks its routine from that table. The version-1 get and put do their rounds here, the v3 and
   trace entries pass their arguments on to do_ routines, and the query and node entries answer
   with an error status. Stopping withdraws the interface before the binding layer is shut down. */
const char *PRODUCT_CODE;
char AGENT_MANIFEST_PATH[4096];
/* This default and the 100 below are repeated as the fallbacks in xfr_read_settings, so a change
   has to be made in both places. */
int32_t LARGE_FILE_BLAST_SIZE = 8;
int32_t LARGE_FILE_CHUNK_THRESHOLD = 100;

/* A setting read as atoi reads it; 0 (also text without a leading number) gives the default. */
static int32_t int_setting(const char *name, int32_t dflt, const char *complaint)
{
    TRC1_FUNCTION();
    const char *v = SVC1_GetEnv(name, NULL);
    if (v == NULL) return dflt;
    int32_t n = (int32_t)atoi(v);
    /* Only zero is replaced: "12abc" yields 12, "abc" yields the default, and a negative number is
       returned as it is. */
    if (n == 0) {
        /* The complaint serves as the format string, so it must take a %s for the text and then a
           %u for the default. */
        TRC1(TRC1_ERROR, complaint, v, (unsigned)dflt);
        return dflt;
    }
    return n;
}

void xfr_read_settings(void)
{
    TRC1_FUNCTION();
    /* The pointer is kept and may be NULL, which is why the trace below substitutes an empty text. */
    PRODUCT_CODE = AFX_GetProductName();
    TRC1(TRC1_DETAIL, "PRODUCT_CODE <%s>\n", PRODUCT_CODE ? PRODUCT_CODE : "");
    memset(AGENT_MANIFEST_PATH, 0, sizeof AGENT_MANIFEST_PATH);
    const char *manifest = SVC1_GetEnv("QVX_MANIFEST_PATH", NULL);
    /* Copying at most 4095 bytes into the zeroed array keeps the last byte zero, so a longer path
       is cut but still terminated. */
    if (manifest != NULL) strncpy(AGENT_MANIFEST_PATH, manifest, sizeof AGENT_MANIFEST_PATH - 1);
    TRC1(TRC1_DETAIL, "AGENT_MANIFEST_PATH <%s>\n", AGENT_MANIFEST_PATH);
    LARGE_FILE_BLAST_SIZE = int_setting("XFR_LARGE_FILE_BLAST_SIZE", 8,
                                        "Invalid XFR_LARGE_FILE_BLAST_SIZE env var value <%s>, using default value of %u");
    LARGE_FILE_CHUNK_THRESHOLD =
        int_setting("XFR_LARGE_FILE_CHUNK_THRESHOLD", 100,
                    "Invalid XFR_LARGE_FILE_CHUNK_THRESHOLD env var value <%s>, using default value of %u");
}

/* ---- operations 0 and 1: the version-1 rounds ---- */

static void xfr_get_chunks(yrp_handle_t h, xfr_file_rec *file, uint32_t *checksum, uint8_t *xfer_state,
                           uint32_t *pos_chunks, int16_t *last_index, int16_t max_index, xfr_status *status,
                           xfr_chunk *chunks)
{
    TRC1_FUNCTION();
    (void)h;
    /* Without a status pointer there is nowhere to report a failure, so nothing else is touched. */
    if (status == NULL) return;
    if (file == NULL || xfer_state == NULL || pos_chunks == NULL || last_index == NULL || chunks == NULL ||
        checksum == NULL) {
        *status = XFR_ERR_NULL_PARAMS;
        return;
    }
    char full[XFR_PATH_SIZE];
    /* The path field may be filled to its last byte with no terminator; the strnlen test refuses
       that before the path is used as a string. */
    memset(full, 0, sizeof full);
    *status = strnlen(file->path, sizeof file->path) >= sizeof file->path
                  ? XFR_ERR_FILENAME_TOO_LONG
                  : xfr_get_full_path_v3(file->path, full, sizeof full);
    xfr_file_size size = {0, 0};
    xfr_file_time mtime = {0, 0};
    /* From here each step runs only while the status is still 0, so a failure skips the later work
       yet still reaches the close and the final state below. */
    if (*status == 0) *status = xfr_get_os_file_stats(full, &size, &mtime);
    /* State 0 marks the first round, whose size and time go to xfr_init_file_stats; in any other
       state they go to xfr_check_file_stats against the caller's record. */
    if (*status == 0)
        *status = *xfer_state == 0 ? xfr_init_file_stats(file, &size, &mtime) : xfr_check_file_stats(file, &size, &mtime);
    /* The NULL stream lets the close further down tell whether a file was opened at all. */
    cx_os_file_t f = {NULL, NULL};
    if (*status == 0) {
        _cx_status_t cs = cx_open_utf8_filename(full, &f, CX_MODE_READ);
        if (!CX_OK(cs)) {
            TRC1(TRC1_ERROR, "Cannot read <%s>: %c%d\n", full, cs.outcome, (int)cs.error);
            *status = XFR_ERR_CANNOT_READ_FILE;
        }
    }
    /* The index is widened to 64 bits before the multiplication, because the byte offset in a
       large file can exceed 32 bits. */
    if (*status == 0 && *pos_chunks != 0)
        TRC1(TRC1_DETAIL, "Calculated byte_offset %ld\n", (long)((uint64_t)*pos_chunks * XFR_CHUNK_SIZE));
    uint8_t hit_eof = 0;
    /* The chunks from *pos_chunks on (a stream that cannot be read there: the seek status). */
    if (*status == 0) *status = xfr_read_xfer_buff(&f, pos_chunks, chunks, last_index, max_index, &hit_eof);
    if (*status == 0) *status = xfr_hold_to_recorded_size(file, &f, chunks, last_index, pos_chunks, &hit_eof, full);
    if (f.stream != NULL) xfr_rpc_close_file(&f, status, XFR_ERR_CANNOT_READ_FILE);
    /* The checksum comes after xfr_hold_to_recorded_size, which is handed the chunks and the last
       index, so it covers what is really sent. */
    if (*status == 0) xfr_checksum_xfer_buff(chunks, *last_index, checksum);
    /* The caller reads the outcome from the state: 1 means more rounds follow, 2 that the end of
       the file was reached, 9 that the round failed. The last index of -1 makes the stub send -1 +
       1 = 0 chunks. */
    if (*status != 0) {
        *xfer_state = 9;
        *last_index = -1;
    } else {
        *xfer_state = hit_eof ? 2 : 1;
    }
    TRC1(TRC1_DETAIL, "xfer_state %d\n", *xfer_state);
    TRC1(TRC1_DETAIL, "status 0x%08lX", (unsigned long)*status);
}

static void xfr_put_chunks(yrp_handle_t h, xfr_file_rec file, uint32_t checksum, uint8_t xfer_state,
                           int16_t *last_index, int16_t max_index, xfr_status *status, xfr_chunk *chunks)
{
    TRC1_FUNCTION();
    (void)h;
    (void)xfer_state;
    if (status == NULL) return;
    /* The precision bounds the print to the field, since the length has not been checked yet. */
    TRC1(TRC1_DETAIL, "Filename <%.*s>", (int)strnlen(file.path, sizeof file.path), file.path);
    char full[XFR_PATH_SIZE];
    memset(full, 0, sizeof full);
    cx_os_file_t f = {NULL, NULL};
    /* A last index of -1 stands for an empty round; with a max index of 3, the values -1 to 3
       pass. */
    if (last_index == NULL || chunks == NULL || *last_index < -1 || *last_index > max_index) {
        *status = XFR_ERR_NULL_PARAMS;
        goto done;
    }
    *status = strnlen(file.path, sizeof file.path) >= sizeof file.path
                  ? XFR_ERR_FILENAME_TOO_LONG
                  : xfr_get_full_path_v3(file.path, full, sizeof full);
    if (*status != 0) goto done;
    /* Append mode adds each round at the end of the file. No position comes with the call, so
       rounds must arrive in file order. */
    _cx_status_t cs = cx_open_utf8_filename(full, &f, CX_MODE_APPEND);
    if (!CX_OK(cs)) {
        TRC1(TRC1_ERROR, "Cannot open <%s>: %c%d\n", full, cs.outcome, (int)cs.error);
        *status = XFR_ERR_CANNOT_WRITE_FILE;
    }
    uint32_t sum = 0;
    xfr_checksum_xfer_buff(chunks, *last_index, &sum);
    /* The sum is compared before the write, so chunks that do not match it never reach the file. */
    if (sum != checksum) *status = XFR_ERR_CHECKSUM;
    if (*status == 0) *status = xfr_write_xfer_buff(&f, chunks, *last_index);
    if (f.stream != NULL) xfr_rpc_close_file(&f, status, XFR_ERR_CANNOT_WRITE_FILE);
done:
    /* Success and failure both end here, and -1 makes the stub's reply carry no chunks back to the
       sender. */
    if (last_index != NULL) *last_index = -1;
    TRC1(TRC1_DETAIL, "status 0x%08lX", (unsigned long)*status);
}

/* ---- operations not supported, and the hand-overs ---- */

static void xfr_agent_query(yrp_handle_t h, xfr_query_text query, xfr_file_rec file, uint32_t *result,
                            xfr_status *status)
{
    (void)h;
    (void)query;
    (void)file;
    (void)result;
    /* The result is left alone, so the reply carries the 0 the stub set beforehand. */
    if (status) *status = XFR_ERR_NULL_PARAMS;
}

/* The last index and the array stay as the request filled them, and the stub builds its reply from
   those same values. */
static void xfr_list_nodes(yrp_handle_t h, xfr_product_code product, int16_t *last_index, int16_t max_index,
                           xfr_status *status, xfr_node_name *nodes)
{
    (void)h;
    (void)product;
    (void)last_index;
    (void)max_index;
    (void)nodes;
    if (status) *status = XFR_ERR_NULL_PARAMS;
}

static void xfr_find_nodes(yrp_handle_t h, xfr_product_code product, uint8_t selector, int16_t *last_index,
                           int16_t max_index, xfr_status *status, xfr_node_entry *entries)
{
    (void)h;
    (void)product;
    (void)selector;
    (void)last_index;
    (void)max_index;
    (void)entries;
    if (status) *status = XFR_ERR_NULL_PARAMS;
}

static void xfr_get_chunks_v3(yrp_handle_t h, xfr_file_rec *file, uint32_t *checksum, uint8_t *xfer_state,
                              uint32_t *pos_chunks, int16_t *last_index, int16_t max_index, xfr_status *status,
                              xfr_chunk *chunks, xfr_v3_payload payload)
{
    do_get_chunks_v3(h, file, checksum, xfer_state, pos_chunks, last_index, max_index, status, chunks, payload);
}

static void xfr_put_chunks_v3(yrp_handle_t h, xfr_file_rec *file, uint32_t checksum, uint8_t xfer_state,
                              int16_t *last_index, int16_t max_index, xfr_status *status, xfr_chunk *chunks,
                              xfr_v3_payload payload, xfr_temp_name *temp_name)
{
    do_put_chunks_v3(h, file, checksum, xfer_state, last_index, max_index, status, chunks, payload, temp_name);
}

/* The trace operations answer "not supported" until their routines are built. */
static void xfr_set_trace(yrp_handle_t h, xfr_status *status, int32_t *result, uint32_t option, const char *userID,
                          const char *originSys, const char *varName, const char *newValue, const char *descText,
                          const char *msn, const char *thruNode, char *reply)
{
    do_set_trace(h, status, result, option, userID, originSys, varName, newValue, descText, msn, thruNode, reply);
}

static void xfr_list_trace(yrp_handle_t h, xfr_status *status, int32_t *result, uint32_t option, const char *userID,
                           const char *originSys, const char *varName, char *currValue, const char *msn,
                           const char *thruNode)
{
    do_list_trace(h, status, result, option, userID, originSys, varName, currValue, msn, thruNode);
}

/* The initialisers are positional and must follow the member order of the struct, while the stubs
   call through the member names. */
const xfr_transfer_v3_mgr_epv_t qvx_epv3 = {
    xfr_get_chunks,    xfr_put_chunks,    xfr_agent_query, xfr_list_nodes, xfr_get_chunks_v3,
    xfr_put_chunks_v3, xfr_find_nodes,    xfr_set_trace,   xfr_list_trace,
};

/* ---- start and stop ---- */


static uint32_t xfr_register_rpc_mgrV3(void)
{
    TRC1_FUNCTION();
    uint32_t st = 0;
    /* The nil type UUID makes this table the manager for calls that name no typed object. */
    rpc__register_mgr(&uuid__nil, &xfr_transfer_v3_if_spec, xfr_transfer_v3_server_epv, &qvx_epv3, &st);
    if (st != 0) TRC1(TRC1_ERROR, "rpc__register_mgr call for V3 failed with return code <0x%x>", st);
    /* A push's temporary file goes soon after its connection ended without the last round. */
    xfr_tempreg_watch_connections();
    /* The RPC status goes to the trace only; the return value is 0 whatever it was. */
    return 0;
}

static uint32_t xfr_rpc_unregisterV3(void)
{
    TRC1_FUNCTION();
    uint32_t st = 0;
    rpc__unregister(&xfr_transfer_v3_if_spec, &st);
    if (st != 0) TRC1(TRC1_ERROR, "xfr_rpc_unregisterV3 call failed with return code <0x%x>", st);
    return 0;
}

/* Registration comes last, so the settings and the binding layer are in place before the interface
   is offered. */
static uint32_t xfr_agent_init_common(void)
{
    xfr_read_settings();
    xfr_bind_set_product(xfr_get_product());
    xfr_bind_initialize();
    return xfr_register_rpc_mgrV3();
}

uint32_t xfr_agent_initV3(void) { return xfr_agent_init_common(); }

uint32_t xfr_agent_stopV3(void)
{
    /* Start-up is undone in reverse: the interface is withdrawn first, then the binding layer it
       was registered after. */
    uint32_t st = xfr_rpc_unregisterV3();
    xfr_bind_terminate();
    return st;
}
