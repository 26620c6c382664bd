/* The client side of file transfer over version 3 (see xfr_client.h). */
#include "xfr_client_internal.h"

#include "afx.h"
#include "pfm1.h"
#include "xfr_agent.h"
#include "xfr_bind.h"
#include "xfr_buff.h"
#include "xfr_ccall.h"
#include "ywn.h"

#include <pthread.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>

void xfr_fill_current_hub(void)
{
    char host[101];
    memset(host, 0, sizeof host);
    AFX_GetCurrentHBXHost(host, 100);
    xfr_bind_set_current_hub(host);
}

void check_status(uint32_t status)
{
    if (status != 0 && status != XFR_ERR_TOO_BUSY && status != XFR_ERR_SQL_NO_ROWS) invalidate_hbx_handle();
}

static void copy_counted(char *field, uint32_t width, uint32_t *len, const char *value)
{
    size_t n = strlen(value);
    if (n > width) n = width;
    memcpy(field, value, n);
    *len = (uint32_t)n;
}

void init_v3_idl(xfr_v3_payload *payload, uint32_t option, const char *user, const char *runas_user,
                 const char *runas_password)
{
    TRC1_FUNCTION();
    payload->option = option;
    payload->credential_len = payload->runas_user_len = payload->runas_password_len = 0;
    if (runas_user != NULL) {
        copy_counted(payload->runas_user, sizeof payload->runas_user, &payload->runas_user_len, runas_user);
        if (runas_password != NULL)
            copy_counted(payload->runas_password, sizeof payload->runas_password, &payload->runas_password_len,
                         runas_password);
    }
    if (user != NULL) copy_counted(payload->credential, sizeof payload->credential, &payload->credential_len, user);
    TRC1(TRC1_DETAIL, "option 0x%x user <%s> runas user <%s> runas password <%s>", option, user ? user : "NULL",
         runas_user ? runas_user : "NULL", runas_password ? "*" : "NULL");
}

int16_t xfr_client_chunks(const xfr_file_size *size, int force)
{
    uint32_t n = size->chunks;
    if (size->bytes != 0 && n < 0xFFFEu) ++n;
    if (n > 0xFFFEu) n = 0xFFFEu;
    /* The count is clamped before it is narrowed to the buffer's 16-bit argument. */
    if (force) return (int16_t)(n > XFR_ARRAY_CAP ? XFR_ARRAY_CAP : n);
    if (n < XFR_MIN_PAYLOAD_CHUNKS) n = XFR_MIN_PAYLOAD_CHUNKS;
    if (n > XFR_MAX_PAYLOAD_CHUNKS) n = XFR_MAX_PAYLOAD_CHUNKS;
    return (int16_t)n;
}

/* ---- call wrappers: one stub call under an exception frame, 0 or the fault's status ---- */

static int xfr_trap_round(xfr_round_args *a)
{
    PFM1_Context *ctx = PFM1_Thread();
    PFM1_Frame frame;
    int st = PFM1_SETUP(ctx, &frame);
    if (st != PFM1_SET) return st;
    if (a->thru != NULL && a->put)
        xfr_transfer_v4_client_epv.xfr_put_chunks_v4_csr(a->h, a->file, a->put_checksum, a->put_state, a->last, a->max,
                                                         a->status, a->chunks, *a->payload, a->temp, a->thru);
    else if (a->thru != NULL)
        xfr_transfer_v4_client_epv.xfr_get_chunks_v4_csr(a->h, a->file, a->checksum, a->state, a->pos, a->last, a->max,
                                                         a->status, a->chunks, *a->payload, a->thru);
    else if (a->put)
        xfr_transfer_v3_client_epv.xfr_put_chunks_v3_csr(a->h, a->file, a->put_checksum, a->put_state, a->last, a->max,
                                                         a->status, a->chunks, *a->payload, a->temp);
    else
        xfr_transfer_v3_client_epv.xfr_get_chunks_v3_csr(a->h, a->file, a->checksum, a->state, a->pos, a->last, a->max,
                                                         a->status, a->chunks, *a->payload);
    PFM1__DropFrame(ctx, &frame, __FILE__, __LINE__);
    return 0;
}

void xfr_call_retrying_busy(int (*attempt)(void *arg), void *arg, xfr_status *status, const char *name)
{
    TRC1_FUNCTION();
    int32_t count = xfr_get_max_retry();
    int32_t interval = xfr_get_min_retry_interval();
    for (;;) {
        int fault = attempt(arg);
        if (fault != 0) {
            TRC1(TRC1_ERROR, "rpc call %s failed with status 0x%x.", name, (unsigned)fault);
            *status = XFR_ERR_RPC_EXCEPTION;
            invalidate_hbx_handle();
            break;
        }
        if (*status != XFR_ERR_TOO_BUSY) break;
        if (interval > 0) {
            SVC1_Sleep(interval);
            interval *= 2;
        }
        if (--count <= 0) break;
    }
    check_status(*status);
}

/* Every attempt of a round asks from the chunk the round began at. */
static int xfr_round_attempt(void *arg)
{
    xfr_round_args *a = (xfr_round_args *)arg;
    *a->last = a->first;
    return xfr_trap_round(a);
}

/* The busy-retry rule around one round. */
void xfr_retry_round(xfr_round_args *a, const char *name)
{
    a->first = *a->last;
    xfr_call_retrying_busy(xfr_round_attempt, a, a->status, name);
}

/* ---- fetch -------------------------------------------------------------------------------- */

void xfr_set_field(char *field, size_t width, const char *value)
{
    memset(field, 0, width);
    size_t n = strlen(value);
    memcpy(field, value, n < width ? n : width);
}

/* Values that do not fit their fields are refused before any call. */
int xfr_fits(const char *node, const char *path, const char *user, const char *runas_user,
                    const char *runas_password)
{
    return strlen(node) <= 32 && strlen(path) < XFR_PATH_SIZE && (user == NULL || strlen(user) < 1024) &&
           (runas_user == NULL || strlen(runas_user) < 64) && (runas_password == NULL || strlen(runas_password) < 128);
}

/* The binding to the hub, or for a version-4 request to the hub of the thru node, whose name
 * then fills the request's 33-byte thru-node field (else left empty).  A failure is traced at
 * the class given. */
uint32_t bind_hub(const char *thru, char *thru_field, yrp_handle_t *h, unsigned traceClass)
{
    TRC1_FUNCTION();
    uint32_t status = 0;
    memset(thru_field, 0, 33);
    if (thru != NULL) {
        xfr_set_field(thru_field, 32, thru);
        get_hbx_handle_v4(h, thru, &status);
    } else {
        get_hbx_handle(h, &status);
    }
    if (status != 0)
        TRC1(traceClass, thru ? "get_hbx_handle_v4 call failed rc <0x%x>" : "get_hbx_handle call failed rc <0x%x>",
             status);
    return status;
}

/* XFR_FETCH_AHEAD=0 asks for each round of a fetch only once the one before arrived whole. */
static int xfr_fetch_ahead_allowed(void)
{
    const char *v = SVC1_GetEnv("XFR_FETCH_AHEAD", NULL);
    return v == NULL || strcmp(v, "0") != 0;
}

/* The request of a fetch's next round, sent once the head of the reply before it arrived. */
typedef struct xfr_fetch_next {
    xfr_round_args *a;
    int sent;
    uint32_t call_id;
} xfr_fetch_next;

/* The head of a round's reply holds every value the next request carries (file record, server
 * checksum, state and chunk position): while its chunks still arrive, the next round goes
 * when this one went well and the state asks for more.  The agent serves a connection's calls
 * in order, so it finds the request waiting once it has sent this reply. */
static void fetch_send_next(void *arg, const xfr_get_head *head)
{
    xfr_fetch_next *n = arg;
    n->sent = 0;
    if (head->status != 0 || (head->xfer_state != 1 && head->xfer_state != 3)) return;
    xfr_file_rec file = head->file;
    uint32_t sum = head->checksum, pos = head->pos_chunks;
    uint8_t state = head->xfer_state;
    int16_t last = -1;
    xfr_status st = 0;
    xfr_get_args g = {&file, &sum, &state, &pos, &last, n->a->max, &st, n->a->chunks, n->a->payload, NULL};
    if (xfr_get_send(&xfr_transfer_v3_if_spec, 4, &g, n->a->h, &n->call_id) == 0) n->sent = 1;
}

/* The reply of a request still ahead when a fetch ends early, read and dropped, so that the
 * binding serves the next call. */
static void fetch_drop_next(xfr_fetch_next *n)
{
    if (!n->sent) return;
    n->sent = 0;
    uint8_t small[64];
    uint8_t *reply = NULL, must_free = 0, drep[4];
    uint32_t len = 0;
    if (YRP_ReceiveAhead(n->a->h, n->call_id, small, sizeof small, &reply, &len, drep, &must_free) == 0 && must_free)
        rpc__free_pkt(reply);
}

/* A round whose first attempt was the reply read ahead: the busy rule goes on from there. */
typedef struct xfr_ahead_attempt {
    xfr_round_args *a;
    int fault, used;
} xfr_ahead_attempt;

static int fetch_attempt(void *arg)
{
    xfr_ahead_attempt *x = arg;
    if (!x->used) {
        x->used = 1;
        return x->fault;
    }
    return xfr_round_attempt(x->a);
}

/* One get round of a fetch whose rounds go ahead: its request sent (unless the round before
 * sent it), its reply read, and the next request sent from that reply's head.  A lost
 * connection sends the round again alone, as one call does once; another communication status
 * ends the round with it; a busy answer is retried by the busy rule, alone. */
static void fetch_round_ahead(xfr_round_args *a, xfr_fetch_next *next)
{
    TRC1_FUNCTION();
    a->first = *a->last;
    xfr_get_args g = {a->file, a->checksum, a->state, a->pos, a->last, a->max, a->status, a->chunks, a->payload, NULL};
    uint32_t call_id = next->call_id;
    int fault = next->sent ? 0 : xfr_get_send(&xfr_transfer_v3_if_spec, 4, &g, a->h, &call_id);
    next->sent = 0;
    if (fault == 0) fault = xfr_get_receive(&g, a->h, call_id, fetch_send_next, next);
    if ((uint32_t)fault >= 0x1C010000u && (uint32_t)fault <= 0x1C01FFFFu) {
        /* Whatever was ahead went with the connection, or is read and dropped here. */
        fetch_drop_next(next);
        if ((uint32_t)fault == YRP_S_COMM_FAILURE) {
            *a->last = a->first;
            xfr_retry_round(a, "xfr_get_chunks");
            return;
        }
        *a->status = (xfr_status)fault;
        check_status(*a->status);
        return;
    }
    if (fault == 0 && *a->status != XFR_ERR_TOO_BUSY) {
        check_status(*a->status);
        return;
    }
    fetch_drop_next(next);
    xfr_ahead_attempt x = {a, fault, 0};
    xfr_call_retrying_busy(fetch_attempt, &x, a->status, "xfr_get_chunks");
}

/* The bytes of chunks 0 to last. */
static uint64_t round_bytes(const xfr_chunk *buff, int16_t last)
{
    uint64_t n = 0;
    for (int16_t i = 0; buff != NULL && i <= last; ++i) n += buff[i].count <= XFR_CHUNK_SIZE ? buff[i].count : XFR_CHUNK_SIZE;
    return n;
}

static uint32_t download_file(const char *node, const char *remote, cx_os_file_t *out, uint32_t options,
                              const char *user, const char *runas_user, const char *runas_password,
                              char *resolved_remote, const char *thru)
{
    TRC1_FUNCTION();
    if (node == NULL || remote == NULL || out == NULL) {
        TRC1(TRC1_ERROR, "invalid parameters");
        return XFR_ERR_NULL_PARAMS;
    }
    yrp_handle_t h = NULL;
    char thru_field[33];
    uint32_t status = bind_hub(thru, thru_field, &h, TRC1_DETAIL);
    if (status != 0) return status;
    xfr_v3_payload payload;
    memset(&payload, 0, sizeof payload);
    init_v3_idl(&payload, options, user, runas_user, runas_password);
    xfr_file_rec file;
    memset(&file, 0, sizeof file);
    xfr_set_field(file.node, sizeof file.node, node);
    xfr_set_field(file.path, sizeof file.path, remote);
    uint32_t server_sum = 0, client_sum = 0, pos = 0;
    uint8_t state = 0;
    int16_t last = -1, max = 0;
    xfr_status st = 0;
    xfr_chunk *buff = xfr_alloc_xfer_buff(XFR_MIN_PAYLOAD_CHUNKS, &max, 0);
    xfr_round_args a = {h, &file, &server_sum, &state, &pos, &last, max, &st, buff, &payload, NULL, 0, 0, 0,
                        thru ? thru_field : NULL, 0};
    const char *round_name = thru ? "xfr_get_chunks_v4" : "xfr_get_chunks";
    if (buff == NULL) {
        st = XFR_ERR_OUT_OF_MEMORY;
    } else {
        xfr_retry_round(&a, round_name);
    }
    if (resolved_remote != NULL) {
        memcpy(resolved_remote, file.path, sizeof file.path);
        resolved_remote[sizeof file.path] = '\0';
    }
    if (buff != NULL && st == 0) {
        xfr_checksum_xfer_buff(buff, last, &client_sum);
        if (client_sum != server_sum) st = XFR_ERR_CHECKSUM;
    }
    uint64_t delivered = 0;
    if (buff != NULL && st == 0 && state != 3) {
        if (xfr_write_xfer_buff(out, buff, last) != 0) st = XFR_ERR_CANNOT_WRITE_FILE;
        delivered += round_bytes(buff, last);
    }
    xfr_free_xfer_buff(buff);
    buff = NULL;
    a.chunks = NULL;
    /* Two buffers for the rounds after the first: a thread writes one round into the file while
     * the next is fetched into the other. */
    xfr_chunk *spare = NULL;
    xfr_write_behind *behind = NULL;
    if (st == 0 && (state == 1 || state == 3)) {
        int force = state == 3;
        int16_t n = xfr_client_chunks(&file.size, force);
        buff = xfr_alloc_xfer_buff(n, &max, force);
        if (buff == NULL) st = XFR_ERR_OUT_OF_MEMORY;
        a.chunks = buff;
        a.max = max;
        spare = buff != NULL ? xfr_alloc_xfer_buff(n, NULL, force) : NULL;
        if (spare != NULL) behind = xfr_write_behind_start(out);
    }
    /* With the write behind, each round's request goes before the chunks of the one ahead of it
     * arrive (version 3). */
    xfr_fetch_next next = {&a, 0, 0};
    int ahead = behind != NULL && thru == NULL && xfr_fetch_ahead_allowed();
    while (st == 0 && (state == 1 || state == 3)) {
        last = -1;
        if (ahead)
            fetch_round_ahead(&a, &next);
        else
            xfr_retry_round(&a, round_name);
        if (st != 0) break;
        xfr_checksum_xfer_buff(a.chunks, last, &client_sum);
        if (client_sum != server_sum) {
            st = XFR_ERR_CHECKSUM;
            break;
        }
        delivered += round_bytes(a.chunks, last);
        if (behind == NULL) {
            if (xfr_write_xfer_buff(out, a.chunks, last) != 0) st = XFR_ERR_CANNOT_WRITE_FILE;
            continue;
        }
        /* The round before this one is written by now, or its failure ends the transfer. */
        if (xfr_write_behind_put(behind, a.chunks, last) != 0) {
            st = XFR_ERR_CANNOT_WRITE_FILE;
            break;
        }
        xfr_chunk *next = spare;
        spare = a.chunks;
        a.chunks = next;
    }
    fetch_drop_next(&next);
    if (xfr_write_behind_finish(behind) != 0 && st == 0) st = XFR_ERR_CANNOT_WRITE_FILE;
    /* A file that shrank while it was fetched cannot give the size its first round recorded:
     * the fetch fails rather than leave a short target. */
    const uint64_t recorded = (uint64_t)file.size.chunks * XFR_CHUNK_SIZE + file.size.bytes;
    if (st == 0 && delivered < recorded) {
        TRC1(TRC1_ERROR, "<%s> arrived with %llu bytes of its %llu recorded: it shrank during the fetch", file.path,
             (unsigned long long)delivered, (unsigned long long)recorded);
        st = XFR_ERR_FILE_CHANGED;
    }
    xfr_free_xfer_buff(a.chunks);
    xfr_free_xfer_buff(spare);
    free_rpc_handle(h);
    return st;
}

uint32_t xfr_do_fetchfile(const char *node, const char *thru, const char *remote, const char *local, uint32_t options,
                          const char *user, const char *runas_user, const char *runas_password, char *resolved_remote)
{
    TRC1_FUNCTION();
    if (node == NULL || remote == NULL || local == NULL) {
        TRC1(TRC1_ERROR, "NULL input:  node_name<%p> rel_serv_path<%p> full_loc_path<%p>", (const void *)node,
             (const void *)remote, (const void *)local);
        return XFR_ERR_NULL_PARAMS;
    }
    char temp_dir[XFR_PATH_SIZE];
    if (xfr_set_temp_directory(local, NULL, temp_dir) != 0) {
        TRC1(TRC1_ERROR, "Failed to qualify target directory.");
        return XFR_ERR_CANNOT_WRITE_TEMP_FILE;
    }
    char *temp = NULL;
    cx_os_file_t out;
    /* An interrupt, a termination or a hang-up while the file arrives removes what is there. */
    cx_temp_guard_enable();
    const int slot = cx_temp_guard_reserve();
    if (!CX_OK(cx_temp_file(temp_dir, &temp, &out))) {
        cx_temp_guard_settle(slot, NULL);
        TRC1(TRC1_ERROR, "Failed to open temporary file.Temporary directory used: <%s> ", temp_dir);
        free(temp);
        return XFR_ERR_CANNOT_WRITE_TEMP_FILE;
    }
    int guarded = cx_temp_guard_settle(slot, temp);
    xfr_status st =
        download_file(node, remote, &out, options, user, runas_user, runas_password, resolved_remote, thru);
    xfr_rpc_close_file(&out, &st, XFR_ERR_CANNOT_WRITE_TEMP_FILE);
    if (st != 0) {
        if (st != XFR_ERR_SQL_NO_ROWS)
            TRC1(TRC1_ERROR, thru ? "download_file_v4 failed with return code <0x%x>"
                                  : "download_file failed with return code <0x%x>",
                 st);
        cx_delete_utf8_filename(temp);
        if (guarded) cx_temp_unguard(temp);
        free(temp);
        return st == XFR_ERR_CANNOT_WRITE_FILE ? XFR_ERR_CANNOT_WRITE_TEMP_FILE : st;
    }
    st = xfr_verify_overwrite(local, (options & XFR_OPT_OVERWRITE) != 0);
    if (st != 0) {
        cx_delete_utf8_filename(temp);
        if (guarded) cx_temp_unguard(temp);
        free(temp);
        return st;
    }
    /* The target takes the whole file at once (a rename), or stays as it was. */
    if (options & XFR_OPT_TEXT) {
        xfr_v3_payload payload;
        memset(&payload, 0, sizeof payload);
        payload.option = options;
        if (!CX_OK(xfr_copy_file_text_mode(temp, payload, local))) {
            TRC1(TRC1_ERROR, "Error writing file %s", local);
            st = XFR_ERR_CANNOT_WRITE_FILE;
        }
        cx_delete_utf8_filename(temp);
    } else if (!CX_OK(cx_place_utf8_filename(temp, local))) {
        TRC1(TRC1_ERROR, "Error writing file %s", local);
        st = XFR_ERR_CANNOT_WRITE_FILE;
        cx_delete_utf8_filename(temp);
    }
    if (guarded) cx_temp_unguard(temp);
    free(temp);
    return st;
}

uint32_t LocalFileValidV3(const char *path, char *resolved, const char *user, int overwrite)
{
    TRC1_FUNCTION();
    if (path == NULL || resolved == NULL) return XFR_ERR_NULL_PARAMS;
    memset(resolved, 0, XFR_PATH_SIZE);
    const char *u = user ? user : "";
    uint32_t st = xfr_substitute_env_str(path, resolved, XFR_PATH_SIZE);
    if (st != 0) {
        TRC1(TRC1_ERROR, "user <%s> target file <%s> environment variable replacement error <0x%X>", u, path, st);
        return st;
    }
    st = xfr_verify_filename_too_long(resolved);
    if (st != 0) {
        TRC1(TRC1_ERROR, "user <%s> target file <%s> is too long  <0x%X>", u, resolved, st);
        return XFR_ERR_FILENAME_TOO_LONG;
    }
    struct stat sb;
    if (stat(resolved, &sb) == 0 && S_ISDIR(sb.st_mode)) {
        TRC1(TRC1_ERROR, "user <%s> target file <%s> is a directory.  status  <0x%X>", u, resolved,
             XFR_ERR_TARGET_FILE_IS_DIRECTORY);
        return XFR_ERR_TARGET_FILE_IS_DIRECTORY;
    }
    if (CX_OK(cx_parent_dir_exists_for_filename(resolved))) {
        st = xfr_verify_overwrite(resolved, overwrite);
        if (st != 0) TRC1(TRC1_ERROR, "user <%s> target file <%s> already exists <0x%X>", u, resolved, st);
        return st;
    }
    TRC1(TRC1_ERROR, "user <%s> target file <%s> parent directory does not exist. status: 0x%X", u, resolved,
         XFR_ERR_PARENT_DIR_NOT_FOUND);
    return XFR_ERR_PARENT_DIR_NOT_FOUND;
}

uint32_t FetchFileV3(const char *node, const char *remote, const char *local, unsigned long options,
                     const char *user, const char *runas_user, const char *runas_password, char *resolved_remote,
                     char *resolved_local)
{
    TRC1_FUNCTION();
    xfr_fill_current_hub();
    char own[XFR_PATH_SIZE];
    char *resolved = resolved_local ? resolved_local : own;
    uint32_t st = LocalFileValidV3(local, resolved, runas_user, (int)(options & XFR_OPT_OVERWRITE));
    if (st != 0) return st;
    if (node == NULL || remote == NULL) return XFR_ERR_NULL_PARAMS;
    if (!xfr_fits(node, remote, user, runas_user, runas_password)) return XFR_ERR_NULL_PARAMS;
    return xfr_do_fetchfile(node, NULL, remote, resolved, (uint32_t)options, user, runas_user, runas_password,
                            resolved_remote);
}

/* ---- node and query calls ----------------------------------------------------------------- */

typedef struct xfr_query_args {
    int op; /* 2 agent_query, 3 list_nodes, 6 find_nodes */
    yrp_handle_t h;
    xfr_query_text *query;
    xfr_file_rec *file;
    uint32_t *result;
    xfr_product_code *product;
    uint8_t selector;
    int16_t *last;
    int16_t max;
    xfr_status *status;
    xfr_node_name *nodes;
    xfr_node_entry *entries;
} xfr_query_args;

static int xfr_trap_node(xfr_query_args *a)
{
    PFM1_Context *ctx = PFM1_Thread();
    PFM1_Frame frame;
    int st = PFM1_SETUP(ctx, &frame);
    if (st != PFM1_SET) return st;
    if (a->op == 2)
        xfr_transfer_v1_client_epv.xfr_agent_query_csr(a->h, *a->query, *a->file, a->result, a->status);
    else if (a->op == 3)
        xfr_transfer_v1_client_epv.xfr_list_nodes_csr(a->h, *a->product, a->last, a->max, a->status, a->nodes);
    else
        xfr_transfer_v2_client_epv.xfr_find_nodes_csr(a->h, *a->product, a->selector, a->last, a->max, a->status,
                                                      a->entries);
    PFM1__DropFrame(ctx, &frame, __FILE__, __LINE__);
    return 0;
}

static int xfr_node_attempt(void *arg) { return xfr_trap_node((xfr_query_args *)arg); }

static void xfr_retry_node(xfr_query_args *a, const char *name)
{
    xfr_call_retrying_busy(xfr_node_attempt, a, a->status, name);
}

uint32_t QueryV3(const char *node, const char *query, const char *fileName, uint64_t *count)
{
    TRC1_FUNCTION();
    xfr_fill_current_hub();
    if (query == NULL || fileName == NULL || count == NULL) {
        TRC1(TRC1_ERROR, "invalid parameters");
        return XFR_ERR_NULL_PARAMS;
    }
    yrp_handle_t h = NULL;
    uint32_t st = 0;
    get_hbx_handle(&h, &st);
    if (st != 0) {
        TRC1(TRC1_DETAIL, "get_hbx_handle call failed rc <0x%x>", st);
        return st;
    }
    xfr_file_rec *file = calloc(1, sizeof *file);
    xfr_query_text *text = calloc(1, sizeof *text);
    xfr_status status = 0;
    uint32_t result = 0;
    if (file == NULL || text == NULL) {
        status = XFR_ERR_OUT_OF_MEMORY;
    } else {
        xfr_set_field(file->node, sizeof file->node, node ? node : AFX_GetOriginnode());
        xfr_set_field(file->path, sizeof file->path, fileName);
        xfr_set_field(text->text, sizeof text->text, query);
        xfr_query_args a = {2, h, text, file, &result, NULL, 0, NULL, 0, &status, NULL, NULL};
        xfr_retry_node(&a, "xfr_agent_query");
        *count = result;
    }
    if (status != 0 && status != XFR_ERR_SQL_NO_ROWS) TRC1(TRC1_ERROR, "Query failed with return code <0x%x>", status);
    free(file);
    free(text);
    free_rpc_handle(h);
    return status;
}

static uint32_t xfr_nodes(int op, const char *product, uint8_t selector, int16_t *last, int16_t max,
                          xfr_node_name *nodes, xfr_node_entry *entries)
{
    TRC1_FUNCTION();
    xfr_fill_current_hub();
    if (product == NULL || last == NULL || (nodes == NULL && entries == NULL)) {
        TRC1(TRC1_ERROR, "invalid parameters");
        return XFR_ERR_NULL_PARAMS;
    }
    yrp_handle_t h = NULL;
    uint32_t st = 0;
    get_hbx_handle(&h, &st);
    if (st != 0) {
        TRC1(TRC1_DETAIL, "get_hbx_handle call failed rc <0x%x>", st);
        return st;
    }
    xfr_product_code code;
    memset(&code, 0, sizeof code);
    xfr_set_field(code.code, sizeof code.code, product);
    *last = -1;
    xfr_status status = 0;
    xfr_query_args a = {op, h, NULL, NULL, NULL, &code, selector, last, max, &status, nodes, entries};
    xfr_retry_node(&a, op == 3 ? "list_nodes" : "xfr_find_nodes");
    if (status != 0 && status != XFR_ERR_SQL_NO_ROWS)
        TRC1(TRC1_ERROR, op == 3 ? "ListNodes failed with return code <0x%x>" : "FindNodes failed with return code <0x%x>",
             status);
    free_rpc_handle(h);
    return status;
}

uint32_t ListNodesV3(const char *product, int16_t *last_index, int16_t max_index, xfr_node_name *nodes)
{
    return xfr_nodes(3, product, 0, last_index, max_index, nodes, NULL);
}

uint32_t FindNodesV3(const char *product, uint8_t selector, int16_t *last_index, int16_t max_index,
                     xfr_node_entry *entries)
{
    return xfr_nodes(6, product, selector, last_index, max_index, NULL, entries);
}

const char *GetProductV3(void) { return xfr_get_product(); }
const char *GetRootDepotV3(void) { return xfr_get_depotroot_v3(); }
