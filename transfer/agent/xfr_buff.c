/* Chunk buffers and the file helpers of the rounds. */
#define _GNU_SOURCE
#include "xfr_buff.h"

#include "env1.h"
#include "xfr_crc.h"
#include "ywn.h"

#include <errno.h>
#include <pthread.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <stdio.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>
#include <zlib.h>

xfr_chunk *xfr_alloc_xfer_buff(int16_t n_chunks, int16_t *max_index, int force)
{
    TRC1_FUNCTION();
    int n = n_chunks;
    if (!force) {
        if (n > XFR_MAX_PAYLOAD_CHUNKS) {
            TRC1(TRC1_DETAIL, "Reassigning n_chunks %d to XFR_MAX_PAYLOAD_CHUNKS %d\n", n, XFR_MAX_PAYLOAD_CHUNKS);
            n = XFR_MAX_PAYLOAD_CHUNKS;
        } else if (n < XFR_MIN_PAYLOAD_CHUNKS) {
            TRC1(TRC1_DETAIL, "Reassigning n_chunks %d to XFR_MIN_PAYLOAD_CHUNKS %d\n", n, XFR_MIN_PAYLOAD_CHUNKS);
            n = XFR_MIN_PAYLOAD_CHUNKS;
        }
    } else {
        TRC1(TRC1_DETAIL, "Using supplied n_chunks value %d as is\n", n);
        if (n < 1) {
            if (max_index) *max_index = 0;
            return NULL;
        }
    }
    xfr_chunk *buff = calloc((size_t)n, sizeof(xfr_chunk));
    if (buff == NULL) {
        TRC1(TRC1_ERROR, "Unable to allocate %d bytes for transfer buffer\n", (int)(n * sizeof(xfr_chunk)));
        if (max_index) *max_index = 0;
        return NULL;
    }
    if (max_index) *max_index = (int16_t)(n - 1);
    return buff;
}

void xfr_free_xfer_buff(xfr_chunk *buff) { free(buff); }

int16_t xfr_checksum_xfer_buff(const xfr_chunk *buff, int16_t count, uint32_t *sum)
{
    if (buff == NULL || sum == NULL) return 0;
    int16_t i = 0;
    for (; i < count; ++i) {
        uint32_t n = buff[i].count <= XFR_CHUNK_SIZE ? buff[i].count : XFR_CHUNK_SIZE;
        *sum = xfr_crc32(*sum, buff[i].data, n);
    }
    return i < 0 ? 0 : i;
}

/* The chunks of a round read straight into the buffer's chunks from the chunk *pos on, in
 * gathered reads at their offset (a chunk a read would be 128 system calls a round); the same
 * chunks, counts and end as chunk by chunk.  The stream's own position is neither used nor
 * moved: a seek of a read stream refills its whole buffer, two of them a round would read
 * nearly half the round again.  False, with nothing changed, for a stream without a descriptor
 * or one that cannot be read at a position (a pipe): the caller reads chunk by chunk. */
static int xfr_read_gathered(cx_os_file_t *file, uint32_t *pos, xfr_chunk *buff, int16_t *last, int16_t max_index,
                             uint8_t *eof)
{
    TRC1_FUNCTION();
    int fd = file->stream != NULL ? fileno(file->stream) : -1;
    if (fd < 0) return 0;
    off_t at = (off_t)*pos * XFR_CHUNK_SIZE;
    enum { kPieces = 128 };
    struct iovec iov[kPieces];
    size_t want = ((size_t)max_index + 1) * XFR_CHUNK_SIZE, total = 0;
    while (total < want) {
        /* The pieces from the first chunk not yet whole. */
        size_t i = total / XFR_CHUNK_SIZE, skip = total % XFR_CHUNK_SIZE;
        int k = 0;
        for (; i <= (size_t)max_index && k < kPieces; ++i, ++k) {
            iov[k].iov_base = buff[i].data + skip;
            iov[k].iov_len = XFR_CHUNK_SIZE - skip;
            skip = 0;
        }
        ssize_t got = preadv(fd, iov, k, at + (off_t)total);
        if (got < 0 && errno == EINTR) continue;
        if (got < 0 && total == 0 && (errno == ESPIPE || errno == EINVAL)) return 0;
        if (got < 0) {
            TRC1(TRC1_ERROR, "Can't read file: %d\n", errno);
            return 0;
        }
        if (got == 0) break;
        total += (size_t)got;
    }
    size_t whole = total / XFR_CHUNK_SIZE;
    for (size_t i = 0; i < whole; ++i) {
        buff[i].index = (*pos)++;
        buff[i].count = XFR_CHUNK_SIZE;
    }
    *last = (int16_t)whole - 1;
    *eof = 0;
    if (total < want) {
        /* The chunk the end falls in (perhaps empty) is the round's last. */
        buff[whole].index = (*pos)++;
        buff[whole].count = (uint32_t)(total % XFR_CHUNK_SIZE);
        *last = (int16_t)whole;
        *eof = 1;
    }
    return 1;
}

uint32_t xfr_read_xfer_buff(cx_os_file_t *file, uint32_t *pos_chunks, xfr_chunk *buff, int16_t *last_index,
                            int16_t max_index, uint8_t *hit_eof)
{
    TRC1_FUNCTION();
    if (file == NULL || pos_chunks == NULL || buff == NULL || last_index == NULL || hit_eof == NULL)
        return XFR_ERR_NULL_PARAMS;
    uint32_t pos = *pos_chunks;
    uint8_t eof = 0;
    int16_t last = -1;
    if (max_index >= 0 && xfr_read_gathered(file, &pos, buff, &last, max_index, &eof)) {
        *hit_eof = eof;
        *pos_chunks = pos;
        *last_index = last;
        return 0;
    }
    if (pos != 0) {
        uint64_t offset = (uint64_t)pos * XFR_CHUNK_SIZE;
        if (!CX_OK(cx_file_set_pos(file, &offset))) {
            TRC1(TRC1_ERROR, "Can't seek file pos %ld\n", (long)offset);
            return XFR_ERR_CANNOT_SEEK_FILE;
        }
    }
    for (int16_t i = 0; i <= max_index && !eof; ++i) {
        uint64_t got = 0;
        if (!CX_OK(cx_file_read_bytes(file, XFR_CHUNK_SIZE, &got, buff[i].data))) {
            TRC1(TRC1_ERROR, "Can't read file\n");
            return XFR_ERR_CANNOT_READ_FILE;
        }
        buff[i].index = pos++;
        buff[i].count = (uint32_t)got;
        last = i;
        if (got < XFR_CHUNK_SIZE) eof = 1;
    }
    *hit_eof = eof;
    *pos_chunks = pos;
    *last_index = last;
    return 0;
}

/* The chunks straight from the buffer to the file in one gathered write (whatever the stream
 * holds goes first); a stream without a descriptor of its own takes them one by one. */
uint32_t xfr_write_xfer_buff(cx_os_file_t *file, const xfr_chunk *buff, int16_t last_index)
{
    TRC1_FUNCTION();
    if (file == NULL || buff == NULL) return XFR_ERR_NULL_PARAMS;
    int fd = file->stream != NULL ? fileno(file->stream) : -1;
    if (fd < 0 || fflush(file->stream) != 0) {
        for (int16_t i = 0; i <= last_index; ++i) {
            uint64_t put = 0;
            uint32_t n = buff[i].count <= XFR_CHUNK_SIZE ? buff[i].count : XFR_CHUNK_SIZE;
            if (n == 0) continue;
            if (!CX_OK(cx_file_write_bytes(file, n, &put, buff[i].data))) {
                TRC1(TRC1_ERROR, "Can't write file\n");
                return XFR_ERR_CANNOT_WRITE_FILE;
            }
        }
        return 0;
    }
    enum { kPieces = 64 };
    struct iovec iov[kPieces];
    for (int16_t i = 0; i <= last_index;) {
        int k = 0;
        for (; i <= last_index && k < kPieces; ++i) {
            uint32_t n = buff[i].count <= XFR_CHUNK_SIZE ? buff[i].count : XFR_CHUNK_SIZE;
            if (n == 0) continue;
            iov[k].iov_base = (void *)buff[i].data;
            iov[k].iov_len = n;
            ++k;
        }
        struct iovec *v = iov;
        while (k > 0) {
            ssize_t put = writev(fd, v, k);
            if (put < 0 && errno == EINTR) continue;
            if (put <= 0) {
                TRC1(TRC1_ERROR, "Can't write file: %d\n", put < 0 ? errno : EIO);
                return XFR_ERR_CANNOT_WRITE_FILE;
            }
            size_t left = (size_t)put;
            while (k > 0 && left >= v->iov_len) {
                left -= v->iov_len;
                ++v;
                --k;
            }
            if (k > 0) {
                v->iov_base = (uint8_t *)v->iov_base + left;
                v->iov_len -= left;
            }
        }
    }
    return 0;
}

struct xfr_write_behind {
    cx_os_file_t *file;
    pthread_mutex_t lock;
    pthread_cond_t cond;
    pthread_t thread;
    int threaded;
    const xfr_chunk *buff; /* handed on and not yet written, or NULL */
    int16_t last_index;
    int quit;
    uint32_t status; /* the first failed write's */
};

static void *write_behind_run(void *arg)
{
    xfr_write_behind *w = arg;
    pthread_mutex_lock(&w->lock);
    for (;;) {
        while (w->buff == NULL && !w->quit) pthread_cond_wait(&w->cond, &w->lock);
        if (w->buff == NULL) break;
        const xfr_chunk *buff = w->buff;
        int16_t last = w->last_index;
        int skip = w->status != 0;
        pthread_mutex_unlock(&w->lock);
        uint32_t st = skip ? 0 : xfr_write_xfer_buff(w->file, buff, last);
        pthread_mutex_lock(&w->lock);
        if (w->status == 0) w->status = st;
        w->buff = NULL;
        pthread_cond_broadcast(&w->cond);
    }
    pthread_mutex_unlock(&w->lock);
    return NULL;
}

xfr_write_behind *xfr_write_behind_start(cx_os_file_t *file)
{
    TRC1_FUNCTION();
    xfr_write_behind *w = calloc(1, sizeof *w);
    if (w == NULL) return NULL;
    w->file = file;
    pthread_mutex_init(&w->lock, NULL);
    pthread_cond_init(&w->cond, NULL);
    /* The writer takes no signal meant for the process. */
    sigset_t all, old;
    sigfillset(&all);
    pthread_sigmask(SIG_SETMASK, &all, &old);
    w->threaded = pthread_create(&w->thread, NULL, write_behind_run, w) == 0;
    pthread_sigmask(SIG_SETMASK, &old, NULL);
    if (!w->threaded) TRC1(TRC1_DETAIL, "no writer thread: each round is written before the next");
    return w;
}

/* Waits until nothing handed on is left unwritten; the lock is held. */
static void write_behind_drain(xfr_write_behind *w)
{
    while (w->buff != NULL) pthread_cond_wait(&w->cond, &w->lock);
}

uint32_t xfr_write_behind_put(xfr_write_behind *w, const xfr_chunk *buff, int16_t last_index)
{
    if (w == NULL || buff == NULL) return XFR_ERR_NULL_PARAMS;
    if (!w->threaded) {
        if (w->status == 0) w->status = xfr_write_xfer_buff(w->file, buff, last_index);
        return w->status;
    }
    pthread_mutex_lock(&w->lock);
    write_behind_drain(w);
    uint32_t st = w->status;
    if (st == 0) {
        w->buff = buff;
        w->last_index = last_index;
        pthread_cond_broadcast(&w->cond);
    }
    pthread_mutex_unlock(&w->lock);
    return st;
}

uint32_t xfr_write_behind_finish(xfr_write_behind *w)
{
    if (w == NULL) return 0;
    if (w->threaded) {
        pthread_mutex_lock(&w->lock);
        write_behind_drain(w);
        w->quit = 1;
        pthread_cond_broadcast(&w->cond);
        pthread_mutex_unlock(&w->lock);
        pthread_join(w->thread, NULL);
    }
    uint32_t st = w->status;
    pthread_cond_destroy(&w->cond);
    pthread_mutex_destroy(&w->lock);
    free(w);
    return st;
}

uint32_t xfr_get_os_file_stats(const char *path, xfr_file_size *size, xfr_file_time *time)
{
    if (path == NULL || size == NULL || time == NULL) return XFR_ERR_NULL_PARAMS;
    cx_file_info_t info;
    uint64_t bytes = 0;
    int64_t mtime = 0;
    if (!CX_OK(cx_utf8_filename_info(path, &info)) || !CX_OK(cx_file_info_size(&info, &bytes)) ||
        !CX_OK(cx_file_info_last_mod(&info, &mtime)))
        return XFR_ERR_CANNOT_READ_FILE;
    size->chunks = (uint32_t)(bytes / XFR_CHUNK_SIZE);
    size->bytes = (uint32_t)(bytes % XFR_CHUNK_SIZE);
    time->low = (uint32_t)((uint64_t)mtime & 0xFFFFFFFFu);
    time->high = (uint32_t)((uint64_t)mtime >> 32);
    return 0;
}

uint32_t xfr_init_file_stats(xfr_file_rec *file, const xfr_file_size *size, const xfr_file_time *time)
{
    if (file == NULL || size == NULL || time == NULL) return XFR_ERR_NULL_PARAMS;
    file->size = *size;
    file->mtime = *time;
    return 0;
}

uint32_t xfr_check_file_stats(const xfr_file_rec *file, const xfr_file_size *size, const xfr_file_time *time)
{
    if (file == NULL || size == NULL || time == NULL) return XFR_ERR_NULL_PARAMS;
    if (file->size.chunks == size->chunks && file->size.bytes == size->bytes && file->mtime.low == time->low &&
        file->mtime.high == time->high)
        return 0;
    return XFR_ERR_FILE_CHANGED;
}

uint32_t xfr_hold_to_recorded_size(const xfr_file_rec *file, cx_os_file_t *f, xfr_chunk *buff, int16_t *last_index,
                                   uint32_t *pos_chunks, uint8_t *hit_eof, const char *path)
{
    TRC1_FUNCTION();
    if (file == NULL || f == NULL || f->stream == NULL || buff == NULL || last_index == NULL || pos_chunks == NULL ||
        hit_eof == NULL)
        return XFR_ERR_NULL_PARAMS;
    /* Only a regular file's size says where it ends; a size of 0 says nothing either, since the
     * kernel's own files (/proc, /sys) give 0 and hold more: their first round sends them. */
    const uint64_t recorded = (uint64_t)file->size.chunks * XFR_CHUNK_SIZE + file->size.bytes;
    struct stat st;
    if (recorded == 0 || fstat(fileno(f->stream), &st) != 0 || !S_ISREG(st.st_mode)) return 0;
    for (int16_t i = 0; i <= *last_index; ++i) {
        const uint64_t start = (uint64_t)buff[i].index * XFR_CHUNK_SIZE;
        const uint64_t room = recorded > start ? recorded - start : 0;
        const uint32_t allowed = room < XFR_CHUNK_SIZE ? (uint32_t)room : XFR_CHUNK_SIZE;
        if (buff[i].count > allowed) {
            /* The file grew since the first round: what it holds beyond its recorded size
             * is not sent, and this chunk ends the transfer. */
            TRC1(TRC1_DETAIL, "Filename <%s> is growing: sent up to its recorded %llu bytes", path,
                 (unsigned long long)recorded);
            buff[i].count = allowed;
            *last_index = i;
            *pos_chunks = buff[i].index + 1;
            *hit_eof = 1;
            return 0;
        }
    }
    if (*hit_eof && *last_index >= 0) {
        const uint64_t end = (uint64_t)buff[*last_index].index * XFR_CHUNK_SIZE + buff[*last_index].count;
        if (end < recorded) {
            TRC1(TRC1_ERROR, "Filename <%s> is shorter: it ends at %llu bytes, %llu bytes recorded", path,
                 (unsigned long long)end, (unsigned long long)recorded);
            return XFR_ERR_FILE_CHANGED;
        }
    }
    return 0;
}

uint32_t xfr_verify_overwrite(const char *path, int overwrite)
{
    TRC1_FUNCTION();
    /* The name itself: a symbolic link, dangling or not, is an existing target. */
    struct stat info;
    if (overwrite == 0 && path != NULL && lstat(path, &info) == 0) {
        TRC1(TRC1_ERROR, "Target <%s> already exists.  OVERWRITE option not set", path);
        return XFR_ERR_FILE_EXISTS;
    }
    return 0;
}

uint32_t xfr_verify_filename_too_long(const char *path)
{
    TRC1_FUNCTION();
    if (path == NULL) {
        TRC1(TRC1_ERROR, "Target full_path is NULL");
        return XFR_ERR_NULL_PARAMS;
    }
    size_t n = strlen(path);
    if (n > XFR_MAX_TARGET_PATH) {
        TRC1(TRC1_ERROR, "Target filename has %ld characters which exceeds maximum of %ld", (long)n,
             (long)XFR_MAX_TARGET_PATH);
        TRC1(TRC1_DETAIL, "Target filename first 200 characters: %1.200s", path);
        return XFR_ERR_FILENAME_TOO_LONG;
    }
    return 0;
}

static int is_sep(char c) { return c == '/' || c == '\\'; }

uint32_t xfr_cleanup_rel_path(const char *rel_path, char *clean_path)
{
    TRC1_FUNCTION();
    if (rel_path == NULL || clean_path == NULL) {
        TRC1(TRC1_ERROR, "NULL input parms rel_path <%p> clean_path <%p>", (const void *)rel_path,
             (void *)clean_path);
        return XFR_ERR_NULL_PARAMS;
    }
    size_t out = 0;
    const char *p = rel_path;
    while (*p != '\0') {
        if (is_sep(*p)) {
            while (is_sep(*p)) ++p;
            if (out > 0 && clean_path[out - 1] != '/') clean_path[out++] = '/';
            continue;
        }
        const char *end = p;
        while (*end != '\0' && !is_sep(*end)) ++end;
        size_t len = (size_t)(end - p);
        int dot = len == 1 && p[0] == '.';
        int dotdot = len == 2 && p[0] == '.' && p[1] == '.';
        if (dotdot) {
            /* the last component written goes, with its separator; never above the start */
            if (out > 0 && clean_path[out - 1] == '/') --out;
            while (out > 0 && clean_path[out - 1] != '/') --out;
        } else if (!dot) {
            memcpy(clean_path + out, p, len);
            out += len;
        }
        p = end;
        if (dot || dotdot)
            while (is_sep(*p)) ++p; /* the component's separator goes with it */
    }
    clean_path[out] = '\0';
    return 0;
}

int xfr_is_full_path(const char *path) { return path != NULL && path[0] == '/'; }

/* Leaves out every CR that the file's next byte, a CR or an LF, follows: CR LF and CR CR LF
 * become LF.  A CR that ends a block waits in *pending for the next block's first byte (or for
 * the end of the file, where it stays), so that the rule holds at every offset. */
static size_t text_convert(const unsigned char *in, size_t n, unsigned char *out, int *pending)
{
    size_t o = 0;
    for (size_t i = 0; i < n; ++i) {
        if (*pending) {
            *pending = 0;
            if (in[i] != '\r' && in[i] != '\n') out[o++] = '\r';
        }
        if (in[i] == '\r')
            *pending = 1;
        else
            out[o++] = in[i];
    }
    return o;
}

/* Converts src into dst block by block. */
static _cx_status_t text_copy(cx_os_file_t *src, cx_os_file_t *dst, const char *target)
{
    unsigned char *in = malloc(8192);
    unsigned char *outb = malloc(8193);
    if (in == NULL || outb == NULL) {
        free(in);
        free(outb);
        return cx_status_error(ENOMEM);
    }
    _cx_status_t s = cx_status_ok();
    int pending = 0;
    for (;;) {
        uint64_t got = 0;
        s = cx_file_read_bytes(src, 8192, &got, in);
        if (!CX_OK(s)) break;
        size_t n = got == 0 ? (size_t)pending : text_convert(in, (size_t)got, outb, &pending);
        if (got == 0 && n == 1) outb[0] = '\r'; /* a last CR stays */
        if (n > 0) {
            uint64_t put = 0;
            s = cx_file_write_bytes(dst, n, &put, outb);
            if (!CX_OK(s)) {
                TRC1_FUNCTION();
                TRC1(TRC1_ERROR, "Cannot write <%s>: %d\n", target, (int)s.error);
                break;
            }
        }
        if (got == 0) break;
    }
    free(in);
    free(outb);
    return s;
}

_cx_status_t xfr_copy_file_text_mode(const char *source, xfr_v3_payload payload, const char *target)
{
    TRC1_FUNCTION();
    if (source == NULL || target == NULL) return cx_status_error(EINVAL);
    cx_os_file_t src = {NULL, NULL}, dst = {NULL, NULL};
    _cx_status_t s = cx_open_utf8_filename(source, &src, CX_MODE_READ);
    if (!CX_OK(s)) return s;
    if (payload.option & XFR_OPT_APPEND) {
        /* An append goes onto the target in place (its caller gives it back its length when
         * the copy fails). */
        s = cx_open_utf8_filename(target, &dst, CX_MODE_APPEND);
        if (!CX_OK(s) && s.error == ENAMETOOLONG) TRC1(TRC1_ERROR, "Cannot open <%s>: filename too long\n", target);
        if (CX_OK(s)) s = text_copy(&src, &dst, target);
        if (dst.stream != NULL) xfr_cx_close_file(&dst, &s);
        xfr_cx_close_file(&src, &s);
        return s;
    }
    /* Otherwise into a new file beside the target, renamed over it once whole: an interrupted
     * copy leaves no partial target. */
    char *temp = NULL;
    const int slot = cx_temp_guard_reserve();
    s = cx_temp_file_beside(target, 0600, &temp, &dst);
    if (!CX_OK(s)) {
        cx_temp_guard_settle(slot, NULL);
        if (s.error == ENAMETOOLONG) TRC1(TRC1_ERROR, "Cannot open <%s>: filename too long\n", target);
        free(temp);
        xfr_cx_close_file(&src, &s);
        return s;
    }
    int guarded = cx_temp_guard_settle(slot, temp);
    s = text_copy(&src, &dst, target);
    xfr_cx_close_file(&src, &s);
    if (CX_OK(s)) {
        s = cx_commit_temp_file(&dst, temp, target);
    } else {
        cx_close_file(&dst);
        unlink(temp);
    }
    if (guarded) cx_temp_unguard(temp);
    free(temp);
    return s;
}

static uint32_t env_result(uint32_t r, const char *env_str, const char *sub_str, uint32_t size)
{
    TRC1_FUNCTION();
    switch (r) {
    case 0:
    case XFR_ERR_FILENAME_TOO_LONG:
    case XFR_ERR_ENV_VAR_NOT_FOUND:
    case XFR_ERR_ENV_VAR_NAME_INVALID: return r;
    case XFR_ERR_NULL_PARAMS:
        TRC1(TRC1_ERROR, "NULL_PARAMS error for env_str<%s> sub_str<%s> sub_str_size %u\n", env_str, sub_str, size);
        return r;
    default:
        TRC1(TRC1_ERROR, "Unknown error return %d for env_str<%s> sub_str<%s> sub_str_size %u\n", (int)r, env_str,
             sub_str, size);
        return XFR_ERR_NULL_PARAMS;
    }
}

uint32_t xfr_substitute_env_str(const char *env_str, char *sub_str, uint32_t sub_str_size)
{
    TRC1_FUNCTION();
    if (env_str == NULL || sub_str == NULL) {
        TRC1(TRC1_ERROR, "NULL input: env_str<%p> sub_str<%p>\n", (const void *)env_str, (void *)sub_str);
        return XFR_ERR_NULL_PARAMS;
    }
    return env_result(ENV1_substitute_env_str(env_str, sub_str, sub_str_size), env_str, sub_str, sub_str_size);
}

/* ---- the variables a name from the wire may use ---- */

/* Whether name is an entry of the list (entries separated by commas, blanks or tabs). */
static int listed(const char *list, const char *name)
{
    size_t n = strlen(name);
    for (const char *p = list; *p != '\0';) {
        while (*p == ',' || *p == ' ' || *p == '\t') ++p;
        const char *e = p;
        while (*e != '\0' && *e != ',' && *e != ' ' && *e != '\t') ++e;
        if (n > 0 && (size_t)(e - p) == n && strncmp(p, name, n) == 0) return 1;
        p = e;
    }
    return 0;
}

static const char *wire_lookup(const char *name, void *ctx)
{
    (void)ctx;
    /* Read at each use, so that a list changed while the agent runs holds from the next
     * transfer on (a few names: nothing worth keeping). */
    const char *list = SVC1_GetEnv("XFR_PATH_VARIABLES", NULL);
    if (list == NULL) list = "AGENT_BIN_DIR,AGENT_ETC_DIR,AGENT_LIB_DIR,BRENLOW_HOME,BRENLOWHOME";
    return listed(list, name) ? SVC1_GetEnv(name, NULL) : NULL;
}

uint32_t xfr_substitute_wire_env_str(const char *env_str, char *sub_str, uint32_t sub_str_size)
{
    TRC1_FUNCTION();
    if (env_str == NULL || sub_str == NULL) {
        TRC1(TRC1_ERROR, "NULL input: env_str<%p> sub_str<%p>\n", (const void *)env_str, (void *)sub_str);
        return XFR_ERR_NULL_PARAMS;
    }
    return env_result(ENV1_substitute_env_str_with(env_str, sub_str, sub_str_size, wire_lookup, NULL), env_str,
                      sub_str, sub_str_size);
}

void xfr_cx_close_file(cx_os_file_t *file, _cx_status_t *status)
{
    TRC1_FUNCTION();
    _cx_status_t c = cx_close_file(file);
    if (status != NULL && CX_OK(*status) && !CX_OK(c)) {
        TRC1(TRC1_ERROR, "File close error: status 0x%08lX", (unsigned long)c.error);
        *status = c;
    }
}

void xfr_rpc_close_file(cx_os_file_t *file, xfr_status *status, uint32_t report)
{
    TRC1_FUNCTION();
    _cx_status_t c = cx_close_file(file);
    if (status != NULL && *status == 0 && !CX_OK(c)) {
        TRC1(TRC1_ERROR, "File close error: status 0x%08lX", (unsigned long)report);
        *status = report;
    }
}
