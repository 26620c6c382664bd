/* The client side of file transfer over version 3: the push (see xfr_client.h). */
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

/* ---- push --------------------------------------------------------------------------------- */

/* The next round's chunks read from the file, and their checksum formed, by a thread of its
 * own while the current round is on its way.  Without the thread each round is read when its
 * turn comes. */
typedef struct xfr_read_ahead {
    pthread_t thread;
    pthread_mutex_t lock;
    pthread_cond_t cond;
    cx_os_file_t *file;
    uint32_t pos; /* the chunk the next read begins at */
    xfr_chunk *buff;
    int16_t max, last;
    uint8_t eof, busy, quit, threaded;
    uint32_t sum, status;
} xfr_read_ahead;

/* One round read into buff from the chunk *pos on; what it holds is stored under the lock. */
typedef struct xfr_read_result {
    int16_t last;
    uint8_t eof;
    uint32_t sum, status;
} xfr_read_result;

static xfr_read_result read_ahead_fill(cx_os_file_t *file, uint32_t *pos, xfr_chunk *buff, int16_t max)
{
    xfr_read_result res = {-1, 0, 0, 0};
    res.status = xfr_read_xfer_buff(file, pos, buff, &res.last, max, &res.eof);
    if (res.status == 0) xfr_checksum_xfer_buff(buff, res.last, &res.sum);
    return res;
}

static void read_ahead_store(xfr_read_ahead *r, xfr_read_result res, uint32_t pos)
{
    r->last = res.last;
    r->eof = res.eof;
    r->sum = res.sum;
    r->status = res.status;
    r->pos = pos;
    r->busy = 0;
}

static void *read_ahead_run(void *arg)
{
    xfr_read_ahead *r = arg;
    pthread_mutex_lock(&r->lock);
    for (;;) {
        while (!r->busy && !r->quit) pthread_cond_wait(&r->cond, &r->lock);
        if (r->quit) break;
        cx_os_file_t *file = r->file;
        xfr_chunk *buff = r->buff;
        int16_t max = r->max;
        uint32_t pos = r->pos;
        pthread_mutex_unlock(&r->lock);
        xfr_read_result res = read_ahead_fill(file, &pos, buff, max);
        pthread_mutex_lock(&r->lock);
        read_ahead_store(r, res, pos);
        pthread_cond_broadcast(&r->cond);
    }
    pthread_mutex_unlock(&r->lock);
    return NULL;
}

/* with_reader 0: each round is read when it is taken (a file of one round has nothing to read
 * while another is sent). */
static void read_ahead_start(xfr_read_ahead *r, cx_os_file_t *file, int16_t max, int with_reader)
{
    memset(r, 0, sizeof *r);
    r->file = file;
    r->max = max;
    pthread_mutex_init(&r->lock, NULL);
    pthread_cond_init(&r->cond, NULL);
    if (!with_reader) return;
    /* The reader takes no signal meant for the process. */
    sigset_t all, old;
    sigfillset(&all);
    pthread_sigmask(SIG_SETMASK, &all, &old);
    int threaded = pthread_create(&r->thread, NULL, read_ahead_run, r) == 0;
    pthread_sigmask(SIG_SETMASK, &old, NULL);
    pthread_mutex_lock(&r->lock);
    r->threaded = (uint8_t)threaded;
    pthread_mutex_unlock(&r->lock);
}

/* Asks for the next round in buff; read_ahead_take waits for it and tells what it holds. */
static void read_ahead_ask(xfr_read_ahead *r, xfr_chunk *buff)
{
    pthread_mutex_lock(&r->lock);
    r->buff = buff;
    r->busy = 1;
    if (r->threaded) pthread_cond_broadcast(&r->cond);
    pthread_mutex_unlock(&r->lock);
}

static uint32_t read_ahead_take(xfr_read_ahead *r, int16_t *last, uint8_t *eof, uint32_t *sum)
{
    pthread_mutex_lock(&r->lock);
    if (!r->threaded && r->busy) {
        uint32_t pos = r->pos;
        xfr_read_result res = read_ahead_fill(r->file, &pos, r->buff, r->max);
        read_ahead_store(r, res, pos);
    }
    while (r->busy) pthread_cond_wait(&r->cond, &r->lock);
    *last = r->last;
    *eof = r->eof;
    *sum = r->sum;
    uint32_t st = r->status;
    pthread_mutex_unlock(&r->lock);
    return st;
}

static void read_ahead_finish(xfr_read_ahead *r)
{
    pthread_mutex_lock(&r->lock);
    while (r->busy && r->threaded) pthread_cond_wait(&r->cond, &r->lock);
    r->quit = 1;
    int threaded = r->threaded;
    pthread_cond_broadcast(&r->cond);
    pthread_mutex_unlock(&r->lock);
    if (threaded) pthread_join(r->thread, NULL);
    pthread_cond_destroy(&r->cond);
    pthread_mutex_destroy(&r->lock);
}

/* XFR_PUSH_AHEAD=0 sends each round of a push only after the reply of the one before. */
static int xfr_push_ahead_allowed(void)
{
    const char *v = SVC1_GetEnv("XFR_PUSH_AHEAD", NULL);
    return v == NULL || strcmp(v, "0") != 0;
}

/* A round sent ahead: its arguments, kept until its reply is read, and its buffer, kept for a
 * busy answer's retry. */
typedef struct xfr_sent_round {
    xfr_put_args args;
    int16_t last, sent_last;
    xfr_status status;
    uint32_t call_id;
} xfr_sent_round;

/* The status of a round sent ahead whose call ended in fault: a communication status stays,
 * any other fault is the exception status and drops the cached binding, as for one round. */
static xfr_status ahead_fault(int fault, const char *name)
{
    TRC1_FUNCTION();
    if ((uint32_t)fault >= 0x1C010000u && (uint32_t)fault <= 0x1C01FFFFu) return (xfr_status)fault;
    TRC1(TRC1_ERROR, "rpc call %s failed with status 0x%x.", name, (unsigned)fault);
    invalidate_hbx_handle();
    return XFR_ERR_RPC_EXCEPTION;
}

static void ahead_receive(xfr_sent_round *r, yrp_handle_t h)
{
    int fault = xfr_put_receive(&r->args, h, r->call_id);
    if (fault != 0) r->status = ahead_fault(fault, "xfr_put_chunks");
}

/* One round sent again alone, as the rounds without buffers ahead go. */
static void retry_alone(xfr_round_args *a, xfr_sent_round *r)
{
    TRC1_FUNCTION();
    xfr_chunk *keep = a->chunks;
    uint32_t sum = a->put_checksum;
    int16_t next_last = *a->last;
    a->chunks = r->args.chunks;
    a->put_checksum = r->args.checksum;
    a->put_state = 1;
    *a->last = r->sent_last;
    xfr_retry_round(a, "xfr_put_chunks");
    a->chunks = keep;
    a->put_checksum = sum;
    *a->last = next_last;
}

/* Rounds of a push on their way at once, before the reply of the first of them is read. */
enum { XFR_PUSH_DEPTH = 3 };

/* The rounds of a push on their way, oldest first, and the free buffers. */
typedef struct xfr_push_ring {
    xfr_sent_round sent[XFR_PUSH_DEPTH];
    int oldest, n;
    xfr_chunk **pool;
    int n_free;
} xfr_push_ring;

/* The reply of the oldest round on its way, its buffer free again.  A busy answer reads every
 * other reply: when all of them were busy too and the push may go on (may_retry), those rounds
 * go again, in order and alone, as the rounds without buffers ahead go (*alone set; the status
 * is then that of those retries); otherwise the push ends busy, since the rounds behind it were
 * written out of turn.  Returns the reply's status (0: written). */
static xfr_status push_answer_oldest(xfr_round_args *a, xfr_push_ring *g, int may_retry, int *alone)
{
    TRC1_FUNCTION();
    xfr_sent_round *o = &g->sent[g->oldest];
    ahead_receive(o, a->h);
    xfr_status st = o->status;
    if (st == XFR_ERR_TOO_BUSY) {
        int all_busy = 1;
        for (int i = 1; i < g->n; ++i) {
            xfr_sent_round *r = &g->sent[(g->oldest + i) % XFR_PUSH_DEPTH];
            ahead_receive(r, a->h);
            if (r->status != XFR_ERR_TOO_BUSY) all_busy = 0;
        }
        if (!all_busy) {
            TRC1(TRC1_ERROR, "a round of the push was busy and one behind it not: the push ends busy");
        } else if (may_retry) {
            *alone = 1;
            st = 0;
            for (int i = 0; i < g->n && st == 0; ++i) {
                retry_alone(a, &g->sent[(g->oldest + i) % XFR_PUSH_DEPTH]);
                st = *a->status;
            }
        }
        for (int i = 0; i < g->n; ++i) g->pool[g->n_free++] = g->sent[(g->oldest + i) % XFR_PUSH_DEPTH].args.chunks;
        g->n = 0;
        return st;
    }
    check_status(st);
    g->pool[g->n_free++] = o->args.chunks;
    g->oldest = (g->oldest + 1) % XFR_PUSH_DEPTH;
    --g->n;
    return st;
}

/* The rounds of a push after the first, up to its last: each goes as soon as it is read, before
 * the replies of the rounds ahead of it, so that the agent finds it waiting once it has written
 * those (the agent serves a connection's calls in order, and replies only once a round is
 * written).  Up to XFR_PUSH_DEPTH rounds are on their way; the reader reads each next round
 * from the file while the agent takes them.  The last round, which puts the file in place,
 * goes alone once every reply before it said 0.  A failed round means that those behind it went
 * needlessly: the agent refuses them (the failure removed the temporary file) or, where the
 * file stayed, they lengthened a temporary file that is never put in place.  A busy answer:
 * see push_answer_oldest; after a retry the rest of the push goes round by round (*alone).  A
 * lost connection ends every round on its way with it.  On entry and on return a->chunks
 * holds the next round, read (last, eof and the checksum in place), and pool the
 * XFR_PUSH_DEPTH free buffers.  Returns the push's status. */
static uint32_t push_ahead(xfr_round_args *a, xfr_read_ahead *ahead, xfr_chunk **pool, int16_t *last, uint8_t *eof,
                           int *alone)
{
    TRC1_FUNCTION();
    xfr_push_ring g;
    memset(&g, 0, sizeof g);
    g.pool = pool;
    g.n_free = XFR_PUSH_DEPTH;
    uint32_t st = 0;
    while (st == 0 && !*eof && !*alone) {
        xfr_chunk *next = g.pool[--g.n_free];
        xfr_sent_round *r = &g.sent[(g.oldest + g.n) % XFR_PUSH_DEPTH];
        memset(r, 0, sizeof *r);
        r->last = r->sent_last = *last;
        r->args = (xfr_put_args){a->file,       1,        a->put_checksum, 1, &r->last, a->max, &r->status,
                                 a->chunks,     a->payload, a->temp,       NULL};
        int fault = xfr_put_send(&xfr_transfer_v3_if_spec, 5, &r->args, a->h, &r->call_id);
        if (fault != 0) {
            /* The connection is gone, and with it the rounds on their way. */
            st = ahead_fault(fault, "xfr_put_chunks");
            g.pool[g.n_free++] = a->chunks;
            a->chunks = next;
            break;
        }
        ++g.n;
        a->chunks = next;
        /* The reader reads the next round while the agent takes those on their way: asked only
         * now, so that its start does not hold back the round just sent. */
        read_ahead_ask(ahead, next);
        if (g.n_free == 0) st = push_answer_oldest(a, &g, 1, alone);
        uint32_t read_st = read_ahead_take(ahead, last, eof, &a->put_checksum);
        if (st == 0) st = read_st;
    }
    /* Every round on its way is answered before the last one goes (or the push ends). */
    while (g.n > 0) {
        xfr_status rst = push_answer_oldest(a, &g, st == 0 && !*alone, alone);
        if (st == 0) st = rst;
    }
    *a->status = st;
    return st;
}

static uint32_t upload_file(const char *node, const char *remote, cx_os_file_t *in, const xfr_file_size *size,
                            uint32_t options, const char *user, const char *runas_user, const char *runas_password,
                            char *resolved_remote, const char *thru)
{
    TRC1_FUNCTION();
    if (node == NULL || remote == NULL || in == NULL || size == NULL) {
        TRC1(TRC1_ERROR, "invalid parameters");
        return XFR_ERR_NULL_PARAMS;
    }
    yrp_handle_t h = NULL;
    char thru_field[33];
    uint32_t status = bind_hub(thru, thru_field, &h, TRC1_ERROR);
    if (status != 0) return status;
    xfr_file_rec file;
    memset(&file, 0, sizeof file);
    xfr_set_field(file.node, sizeof file.node, node);
    xfr_set_field(file.path, sizeof file.path, remote);
    xfr_v3_payload payload;
    memset(&payload, 0, sizeof payload);
    init_v3_idl(&payload, options, user, runas_user, runas_password);
    static const xfr_temp_name kFirst = {1, {0, 0, 0}, 0, {0}};
    xfr_temp_name *temp = malloc(sizeof *temp);
    int16_t max = 0, last = -1;
    xfr_chunk *buff = temp ? xfr_alloc_xfer_buff(size->chunks > XFR_MIN_PAYLOAD_CHUNKS ? xfr_client_chunks(size, 0)
                                                                                       : XFR_MIN_PAYLOAD_CHUNKS,
                                                 &max, 0)
                           : NULL;
    xfr_status st = 0;
    if (buff == NULL) st = XFR_ERR_OUT_OF_MEMORY;
    else *temp = kFirst;
    uint8_t eof = 0;
    xfr_round_args a = {h, &file, NULL, NULL, NULL, &last, max, &st, buff, &payload, temp, 1, 0, 1,
                        thru ? thru_field : NULL, 0};
    /* A file of more than one round: each round after the first is read into a second buffer
     * while the one before is sent. */
    xfr_chunk *spare = buff != NULL && (uint64_t)size->chunks + 1 > (uint64_t)max + 1
                           ? xfr_alloc_xfer_buff((int16_t)(max + 1), NULL, 0)
                           : NULL;
    /* More buffers let rounds go before the replies of those ahead of them are read (see
     * push_ahead), for version-3 pushes of more than three rounds. */
    xfr_chunk *pool[XFR_PUSH_DEPTH] = {NULL};
    int go_ahead = spare != NULL && thru == NULL && (uint64_t)size->chunks + 1 > 3 * ((uint64_t)max + 1) &&
                   xfr_push_ahead_allowed();
    for (int i = 1; go_ahead && i < XFR_PUSH_DEPTH; ++i) {
        pool[i] = xfr_alloc_xfer_buff((int16_t)(max + 1), NULL, 0);
        if (pool[i] == NULL) go_ahead = 0;
    }
    xfr_read_ahead ahead;
    read_ahead_start(&ahead, in, max, spare != NULL);
    if (st == 0) {
        read_ahead_ask(&ahead, buff);
        st = read_ahead_take(&ahead, &last, &eof, &a.put_checksum);
    }
    while (st == 0) {
        if (eof) a.put_state = 2;
        if (!eof && go_ahead && temp->first_round == 0) {
            int alone = 0;
            pool[0] = spare;
            st = push_ahead(&a, &ahead, pool, &last, &eof, &alone);
            spare = pool[0];
            if (alone) go_ahead = 0;
            continue;
        }
        if (!eof && spare != NULL) read_ahead_ask(&ahead, spare);
        xfr_retry_round(&a, thru ? "xfr_put_chunks_v4" : "xfr_put_chunks");
        if (st != 0 || eof) break;
        if (spare != NULL) {
            xfr_chunk *sent = a.chunks;
            a.chunks = spare;
            spare = sent;
        } else {
            read_ahead_ask(&ahead, a.chunks);
        }
        st = read_ahead_take(&ahead, &last, &eof, &a.put_checksum);
    }
    for (int i = 1; i < XFR_PUSH_DEPTH; ++i) xfr_free_xfer_buff(pool[i]);
    read_ahead_finish(&ahead);
    if (resolved_remote != NULL) {
        memcpy(resolved_remote, file.path, sizeof file.path);
        resolved_remote[sizeof file.path] = '\0';
    }
    buff = a.chunks;
    xfr_free_xfer_buff(spare);
    xfr_free_xfer_buff(buff);
    free(temp);
    free_rpc_handle(h);
    return st;
}

uint32_t xfr_do_pushfile(const char *node, const char *thru, const char *remote, const char *local, uint32_t options,
                         const char *user, const char *runas_user, const char *runas_password, char *resolved_remote)
{
    TRC1_FUNCTION();
    if (node == NULL || remote == NULL || local == NULL) {
        TRC1(TRC1_ERROR, "NULL input parameters node_name<%p> rel_serv_path<%p> full_loc_path<%p>",
             (const void *)node, (const void *)remote, (const void *)local);
        return XFR_ERR_NULL_PARAMS;
    }
    xfr_file_size size;
    xfr_file_time time;
    uint32_t st = xfr_get_os_file_stats(local, &size, &time);
    if (st != 0) {
        TRC1(TRC1_ERROR, "Could not stat input_file %d", (int)st);
        return XFR_ERR_CANNOT_READ_FILE;
    }
    cx_os_file_t in;
    if (!CX_OK(cx_open_utf8_filename(local, &in, CX_MODE_READ))) {
        TRC1(TRC1_ERROR, "Could not open input_file %s", local);
        return XFR_ERR_CANNOT_READ_FILE;
    }
    xfr_status rs =
        upload_file(node, remote, &in, &size, options, user, runas_user, runas_password, resolved_remote, thru);
    xfr_rpc_close_file(&in, &rs, XFR_ERR_CANNOT_READ_FILE);
    if (rs != 0 && rs != XFR_ERR_SQL_NO_ROWS) TRC1(TRC1_ERROR, "PushFile failed with return code <0x%x>", rs);
    return rs;
}

uint32_t PushFileV3(const char *node, const char *remote, const char *local, unsigned long options,
                    const char *user, const char *runas_user, const char *runas_password, char *resolved_local,
                    char *resolved_remote)
{
    TRC1_FUNCTION();
    xfr_fill_current_hub();
    if (local == NULL) return XFR_ERR_NULL_PARAMS;
    char expanded[XFR_PATH_SIZE];
    memset(expanded, 0, sizeof expanded);
    uint32_t st = xfr_substitute_env_str(local, expanded, sizeof expanded);
    if (st != 0) {
        TRC1(TRC1_ERROR, "Pushfile user<%s> source file<%s> environment variable replacement error",
             runas_user ? runas_user : "", local);
        return st;
    }
    if (resolved_local != NULL) memcpy(resolved_local, expanded, sizeof expanded);
    if (node != NULL && remote != NULL && !xfr_fits(node, remote, user, runas_user, runas_password))
        return XFR_ERR_NULL_PARAMS;
    return xfr_do_pushfile(node, NULL, remote, expanded, (uint32_t)options, user, runas_user, runas_password,
                           resolved_remote);
}
