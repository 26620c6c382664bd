/* The agent's get and put rounds of a transfer. */
#define _GNU_SOURCE
#include "xfr_agent.h"

#include "ywn.h"

#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#define MANIFEST_PREFIX "@QVX_MANIFEST_PATH@"
/* Length of the prefix without its terminator; it must change together with the text above. */
#define MANIFEST_PREFIX_LEN 19
#define USER_MAX 64

/* The requester's user id: the payload's credential (at most 64 characters), else UNKNOWN. */
static void requester_of(const xfr_v3_payload *payload, char user[USER_MAX + 1])
{
    /* The length is the sender's claim, so it is capped first and then cut at the first NUL: a
       length of 80 counts as 64, and a length of 10 over "bob" and a NUL gives 3. */
    uint32_t n = payload->credential_len;
    if (n > USER_MAX) n = USER_MAX;
    n = (uint32_t)strnlen(payload->credential, n);
    if (n == 0) {
        strcpy(user, "UNKNOWN");
        return;
    }
    memcpy(user, payload->credential, n);
    user[n] = '\0';
}

/* A name that fills its whole field has no terminator: too long. */
static int name_fills_field(const char *field, size_t width) { return strnlen(field, width) >= width; }

/* The result is used as a trace format, so each text must keep its three conversions in this
   order: name, option, append word. When several text bits are set, Windows wins over UNIX and
   UNIX over EBCDIC. */
static const char *get_option_text(uint32_t option)
{
    if (!(option & XFR_OPT_TEXT)) return "Get Filename <%s> Option 0x%04X <binary %s>";
    if (option & XFR_OPT_TEXT_WINDOWS) return "Get Filename <%s> Option 0x%04X <text ASCII Windows %s>";
    if (option & XFR_OPT_TEXT_UNIX) return "Get Filename <%s> Option 0x%04X <text ASCII UNIX %s>";
    if (option & XFR_OPT_TEXT_EBCDIC) return "Get Filename <%s> Option 0x%04X <text EBCDIC %s>";
    return "Get Filename <%s> Option 0x%04X <text %s>";
}

/* Serves one round of a fetch. Progress travels in the arguments: the record holds the size fixed
   in the first round, pos_chunks the position. An incoming xfer_state of 0 records the file's size
   and time, and 3 skips reading data. On return it is 1 for more to come, 2 for complete and 9 for
   failed. After the name is substituted, each step runs only while *status is 0, so later errors
   meet in the common ending. */
void do_get_chunks_v3(yrp_handle_t h, xfr_file_rec *file, uint32_t *checksum, uint8_t *xfer_state,
                      uint32_t *pos_chunks, int16_t *last_index, int16_t max_index, xfr_status *status,
                      xfr_chunk *chunks, xfr_v3_payload payload)
{
    TRC1_FUNCTION();
    char user[USER_MAX + 1] = "UNKNOWN";
    char path[XFR_PATH_SIZE] = "UNKNOWN";
    char text[11];
    if (status == NULL) return;
    if (file == NULL || xfer_state == NULL || pos_chunks == NULL || last_index == NULL || chunks == NULL ||
        checksum == NULL) {
        *status = XFR_ERR_NULL_PARAMS;
        xfr_send_msg("XFRV3023E", 3, user, path, xfr_status_msg(text, *status));
        return;
    }
    /* Taken now because reading moves pos_chunks on; it decides whether this round logs the start
       of the operation. */
    const int first_data_round = *pos_chunks == 0;
    *status = 0;
    requester_of(&payload, user);
    if (name_fills_field(file->path, sizeof file->path)) {
        /* No terminator within the field: nothing is opened. */
        memcpy(path, file->path, sizeof path - 1);
        path[sizeof path - 1] = '\0';
        *status = XFR_ERR_FILENAME_TOO_LONG;
        xfr_send_msg("XFRV3023E", 3, user, path, xfr_status_msg(text, *status));
        return;
    }
    snprintf(path, sizeof path, "%s", file->path);

    /* Name substitution: the manifest placeholder, else the variables a wire name may use. */
    size_t name_len = strlen(file->path);
    /* The length must exceed the prefix, so a bare placeholder is not matched.
       "@QVX_MANIFEST_PATH@/a.xml" becomes AGENT_MANIFEST_PATH followed by "/a.xml", without
       passing through the variable substitution. */
    if (name_len > MANIFEST_PREFIX_LEN && strncmp(file->path, MANIFEST_PREFIX, MANIFEST_PREFIX_LEN) == 0) {
        snprintf(path, sizeof path, "%s%s", AGENT_MANIFEST_PATH, file->path + MANIFEST_PREFIX_LEN);
        TRC1(TRC1_DETAIL, "full_path <%s> rel_path <%s>\n", path, file->path);
    } else {
        uint32_t st = xfr_substitute_wire_env_str(file->path, path, sizeof path);
        if (st != 0) {
            TRC1(TRC1_ERROR, "Fetchfile target file<%s> environment variable replacement error", file->path);
            *status = st;
            /* Names the record's path, since the local one was the output of the substitution that
               failed. */
            xfr_send_msg("XFRV3023E", 3, user, file->path, xfr_status_msg(text, st));
            return;
        }
    }
    memcpy(file->path, path, strlen(path) + 1);
    TRC1(TRC1_DETAIL, get_option_text(payload.option), file->path, payload.option,
         (payload.option & XFR_OPT_APPEND) ? "append" : "");

    char full[XFR_PATH_SIZE];
    memset(full, 0, sizeof full);
    *status = xfr_get_full_path_v3(file->path, full, sizeof full);
    /* From here on messages name the resolved file; if no full path could be formed they keep the
       substituted name. */
    if (*status == 0) memcpy(path, full, sizeof path);

    xfr_file_size size = {0, 0};
    xfr_file_time mtime = {0, 0};
    if (*status == 0) *status = xfr_get_os_file_stats(path, &size, &mtime);
    if (*status == 0) {
        TRC1(TRC1_DETAIL, "Filename <%s> state %d pos_chunks %d\n", path, *xfer_state, (int)*pos_chunks);
        /* The first round fixes the size to be sent, and later rounds measure the file against it.
           With 10 chunks and 500 bytes recorded, a file now at 8 chunks, or at 10 chunks and 200
           bytes, ends the transfer as changed, while one at 12 chunks goes on. The bytes are
           compared only when the chunk counts are equal, as they are just the remainder after the
           whole chunks. */
        if (*xfer_state == 0) {
            xfr_init_file_stats(file, &size, &mtime);
            TRC1(TRC1_DETAIL, "<%s> chunks required %ld max_index %d", path, (long)size.chunks, max_index);
        } else {
            TRC1(TRC1_DETAIL, "chunks available %d chunks required %d max_index %d\n", (int)size.chunks,
                 (int)file->size.chunks, max_index);
            if (size.chunks < file->size.chunks) {
                TRC1(TRC1_ERROR, "Filename <%s> is shorter: %ld chunks available, %ld chunks required", path,
                     (long)size.chunks, (long)file->size.chunks);
                *status = XFR_ERR_FILE_CHANGED;
            } else if (size.chunks == file->size.chunks && size.bytes < file->size.bytes) {
                /* Its recorded size can no longer be sent. */
                TRC1(TRC1_ERROR, "Filename <%s> is shorter: %ld bytes in its last chunk, %ld recorded", path,
                     (long)size.bytes, (long)file->size.bytes);
                *status = XFR_ERR_FILE_CHANGED;
            } else if (size.chunks > file->size.chunks) {
                TRC1(TRC1_DETAIL, "Filename <%s> is growing: %ld chunks available, %ld chunks required", path,
                     (long)size.chunks, (long)file->size.chunks);
            }
        }
    }
    uint8_t hit_eof = 0;
    if (*status == 0 && *xfer_state != 3) {
        if (first_data_round) xfr_send_msg("XFRV3021I", 2, user, file->path);
        cx_os_file_t f = {NULL, NULL};
        _cx_status_t cs = cx_open_utf8_filename(path, &f, CX_MODE_READ);
        if (!CX_OK(cs)) {
            TRC1(TRC1_ERROR, "Cannot open <%s> for reading: %c%d\n", path, cs.outcome, (int)cs.error);
            *status = XFR_ERR_CANNOT_READ_FILE;
        }
        if (*status == 0 && *pos_chunks != 0)
            TRC1(TRC1_DETAIL, "Calculated byte_offset %ld\n", (long)((uint64_t)*pos_chunks * XFR_CHUNK_SIZE));
        if (*status == 0) *status = xfr_read_xfer_buff(&f, pos_chunks, chunks, last_index, max_index, &hit_eof);
        if (*status == 0)
            *status = xfr_hold_to_recorded_size(file, &f, chunks, last_index, pos_chunks, &hit_eof, path);
        /* A failure to set the blast size is only traced and the round goes on. A
           LARGE_FILE_BLAST_SIZE of 0 turns the step off. */
        if (*status == 0 && LARGE_FILE_BLAST_SIZE != 0 && (int64_t)file->size.chunks > LARGE_FILE_CHUNK_THRESHOLD) {
            uint32_t bst = 0;
            YRPL1_SetBlastSize(h, LARGE_FILE_BLAST_SIZE, &bst);
            if (bst != 0)
                TRC1(TRC1_ERROR, "Unable to change blast size to %u, status 0x%08lX", (unsigned)LARGE_FILE_BLAST_SIZE,
                     (unsigned long)bst);
        }
        if (*status != 0) TRC1(TRC1_ERROR, "status->all 0x%08lX", (unsigned long)*status);
        /* The stream is NULL when the open failed. The close gets status because a failure in it
           also has to fail the round. */
        if (f.stream != NULL) xfr_rpc_close_file(&f, status, XFR_ERR_CANNOT_READ_FILE);
        /* Summed only after the chunks were held to the recorded size, so that the checksum covers
           exactly the elements up to the last_index that is returned. */
        if (*status == 0) {
            xfr_checksum_xfer_buff(chunks, *last_index, checksum);
            TRC1(TRC1_DETAIL, "server_sum <%u> hit_eof %d for buff %p", *checksum, hit_eof, (void *)chunks);
        }
    }
    if (*status != 0) {
        *xfer_state = 9;
        *last_index = -1;
    } else {
        *xfer_state = hit_eof ? 2 : 1;
        if (!hit_eof) {
            /* A partial last chunk counts as one more: 3 chunks and 120 bytes need 4. The position
               decides here because a read can deliver all that is required without meeting the end
               of the file, as when the file has grown since the first round. */
            uint32_t required = file->size.chunks + (file->size.bytes != 0 ? 1u : 0u);
            TRC1(TRC1_DETAIL, "comparing pos_chunks %d required chunks %d\n", (int)*pos_chunks, (int)required);
            if (*pos_chunks >= required) *xfer_state = 2;
        }
        if (*xfer_state == 2) TRC1(TRC1_DETAIL, "Transfer completed: %ld chunks", (long)*pos_chunks - 1);
    }
    TRC1(TRC1_DETAIL, "xfer_state %d\n", *xfer_state);
    /* Rounds that succeed without finishing log no completion, so a fetch ends with a single
       message of success or failure. */
    if (*status != 0)
        xfr_send_msg("XFRV3023E", 3, user, path, xfr_status_msg(text, *status));
    else if (*xfer_state == 2)
        xfr_send_msg("XFRV3022I", 3, user, path, "SUCCESS");
}

/* Ends a failed put round: the message (unless written), last index -1. */
static void put_failed(xfr_status *status, uint32_t st, int16_t *last_index, const char *user, const char *path,
                       int write_msg)
{
    char text[11];
    *status = st;
    if (write_msg) xfr_send_msg("XFRV3043E", 3, user, path, xfr_status_msg(text, st));
    *last_index = -1;
}

/* Ends the put round with st: the message naming p (unless one was written), last index -1. */
#define PUT_FAILED(st, p, write_msg)                                          \
    do {                                                                      \
        put_failed(status, (st), last_index, user, (p), (write_msg));         \
        return;                                                               \
    } while (0)

/* Serves one round of a push. The first round expands the name, creates a temporary file and
   registers it; later rounds reopen that file through the register. Each round verifies its chunks
   and appends them, and the one with xfer_state 2 copies the whole to the target. Once the
   pointers are checked, last_index comes back as -1 whatever the outcome. */
void do_put_chunks_v3(yrp_handle_t h, xfr_file_rec *file, uint32_t checksum, uint8_t xfer_state,
                      int16_t *last_index, int16_t max_index, xfr_status *status, xfr_chunk *chunks,
                      xfr_v3_payload payload, xfr_temp_name *temp_name)
{
    TRC1_FUNCTION();
    char user[USER_MAX + 1] = "UNKNOWN";
    char path[XFR_PATH_SIZE] = "UNKNOWN";
    char text[11];
    if (status == NULL) return;
    /* The sender asks for a first round with 1. The flag is cleared once the temporary file
       exists, so a record sent back unchanged takes the other branch. */
    const int first = temp_name != NULL && temp_name->first_round == 1;
    if (file != NULL) {
        memcpy(path, file->path, sizeof path - 1);
        path[sizeof path - 1] = '\0';
    }
    requester_of(&payload, user);
    /* Reported by hand because PUT_FAILED writes through last_index, which may be NULL here. */
    if (last_index == NULL || chunks == NULL || temp_name == NULL || file == NULL) {
        *status = XFR_ERR_NULL_PARAMS;
        xfr_send_msg("XFRV3043E", 3, user, path, xfr_status_msg(text, *status));
        return;
    }
    *status = 0;
    /* The chunks sent must lie within the elements the request carried. */
    if (*last_index < -1 || *last_index > max_index) PUT_FAILED(XFR_ERR_NULL_PARAMS, path, 1);
    if (name_fills_field(file->path, sizeof file->path))
        PUT_FAILED(XFR_ERR_FILENAME_TOO_LONG, path, 1);
    /* Needed only once, as the expanded name is written back into the record that later rounds
       bring along. */
    if (first) {
        uint32_t st = xfr_substitute_wire_env_str(file->path, path, sizeof path);
        if (st != 0) {
            TRC1(TRC1_ERROR, "Pushfile target file<%s> environment variable replacement error", file->path);
            PUT_FAILED(st, file->path, 1);
        }
        memcpy(file->path, path, strlen(path) + 1);
    }
    char full[XFR_PATH_SIZE];
    memset(full, 0, sizeof full);
    /* Formed anew in each round, since the register is asked for the temporary file by its name
       together with this target and the user. */
    uint32_t st = xfr_get_full_path_v3(file->path, full, sizeof full);
    TRC1(TRC1_DETAIL, "fqfn target file name <%s>", full);
    if (st != 0) {
        TRC1(TRC1_ERROR, "Cannot form target filename <%s>: %d\n", file->path, (int)st);
        PUT_FAILED(XFR_ERR_CANNOT_WRITE_FILE, path, 1);
    }
    if (xfr_verify_filename_too_long(full) != 0)
        PUT_FAILED(XFR_ERR_FILENAME_TOO_LONG, path, 1);
    cx_dir_t dir;
    if (CX_OK(cx_dir_init(&dir, full)) && CX_OK(cx_dir_exists(&dir))) {
        TRC1(TRC1_ERROR, "Target file is a directory<%s>", full);
        PUT_FAILED(XFR_ERR_TARGET_FILE_IS_DIRECTORY, path, 1);
    }
    /* The parent directory is required, not created. */
    _cx_status_t ps = cx_parent_dir_exists_for_filename(full);
    if (!CX_OK(ps)) {
        TRC1(TRC1_ERROR, "Parent directory does not exist <%s>: 0x%08lX", full, (unsigned long)ps.error);
        PUT_FAILED(XFR_ERR_PARENT_DIR_NOT_FOUND, path, 1);
    }

    cx_os_file_t f = {NULL, NULL};
    if (first) {
        /* Checked before any data is written, so a push that may not overwrite is refused at once.
           The last round checks again, because the target can appear in the meantime. */
        if (xfr_verify_overwrite(full, (payload.option & XFR_OPT_OVERWRITE) != 0) != 0)
            PUT_FAILED(XFR_ERR_FILE_EXISTS, path, 1);
        char temp_dir[4096];
        const char *override_dir = NULL;
        /* In the first round the name field carries the directory wanted for the temporary file,
           and a len of 0 means none was given. The field is overwritten below with the name of the
           file created there. */
        if (temp_name->len != 0) {
            if (name_fills_field(temp_name->name, sizeof temp_name->name))
                PUT_FAILED(XFR_ERR_CANNOT_WRITE_TEMP_FILE, path, 1);
            override_dir = temp_name->name;
        }
        st = xfr_set_temp_directory(full, override_dir, temp_dir);
        if (st != 0) PUT_FAILED(XFR_ERR_CANNOT_WRITE_TEMP_FILE, path, 1);
        char *tmp = NULL;
        _cx_status_t ts = cx_temp_file(temp_dir, &tmp, &f);
        if (!CX_OK(ts)) {
            uint32_t shown = tmp && xfr_verify_filename_too_long(tmp) == XFR_ERR_FILENAME_TOO_LONG
                                 ? XFR_ERR_FILENAME_TOO_LONG
                                 : XFR_ERR_CANNOT_WRITE_TEMP_FILE;
            free(tmp);
            /* The message may give the more exact reason, a name too long, while the status
               returned stays the general one. It is written here, so PUT_FAILED is told not to
               write another. */
            xfr_send_msg("XFRV3043E", 3, user, path, xfr_status_msg(text, shown));
            PUT_FAILED(XFR_ERR_CANNOT_WRITE_TEMP_FILE, path, 0);
        }
        size_t n = strlen(tmp);
        /* The details are taken from the open stream, not by name, so they describe the very file
           that was created. */
        struct stat info;
        if (n + 1 > sizeof temp_name->name || fstat(fileno(f.stream), &info) != 0) {
            /* The record cannot carry the name: the file goes. */
            cx_close_file(&f);
            unlink(tmp);
            free(tmp);
            PUT_FAILED(XFR_ERR_CANNOT_WRITE_TEMP_FILE, path, 1);
        }
        memset(temp_name->name, 0, sizeof temp_name->name);
        memcpy(temp_name->name, tmp, n + 1);
        /* The length includes the terminator: "/tmp/ab" gives 8. */
        temp_name->len = (uint32_t)(n + 1);
        temp_name->first_round = 0;
        xfr_tempreg_add(tmp, &info, full, user);
        xfr_tempreg_round_on(tmp, YRP_InqConnection(h));
        free(tmp);
        TRC1(TRC1_DETAIL, "Runas user <%.*s> ", (int)strnlen(payload.runas_user, sizeof payload.runas_user),
             payload.runas_user);
        TRC1(TRC1_DETAIL, "option <0x%04X> Output Filename <%s> ", payload.option, full);
        TRC1(TRC1_DETAIL, "Temporary filename <%.*s> ", (int)temp_name->len, temp_name->name);
    } else {
        TRC1(TRC1_DETAIL, "Temporary file: <%.*s>", (int)strnlen(temp_name->name, sizeof temp_name->name),
             temp_name->name);
        /* The width test comes first so that the register is handed a terminated string. The name
           is not opened directly: it goes to the register with the target and user, as given when
           the file was added. */
        if (name_fills_field(temp_name->name, sizeof temp_name->name) ||
            xfr_tempreg_open(temp_name->name, full, user, &f) != 0) {
            TRC1(TRC1_ERROR, "Cannot open <%.*s>: %c%d\n", (int)strnlen(temp_name->name, sizeof temp_name->name),
                 temp_name->name, CX_FAILURE, EACCES);
            PUT_FAILED(XFR_ERR_CANNOT_WRITE_TEMP_FILE, path, 1);
        }
        xfr_tempreg_round_on(temp_name->name, YRP_InqConnection(h));
    }
    /* Logged only once the temporary file is ready, so a push refused earlier leaves just its
       failure message. */
    if (first) xfr_send_msg("XFRV3041I", 2, user, file->path);

    uint32_t sum = 0;
    /* The sum is compared before anything is written, so chunks damaged on the way do not reach
       the temporary file. */
    xfr_checksum_xfer_buff(chunks, *last_index, &sum);
    TRC1(TRC1_DETAIL, "Comparing checksum %u server_sum %u\n", checksum, sum);
    if (sum != checksum) {
        *status = XFR_ERR_CHECKSUM;
    } else {
        st = xfr_write_xfer_buff(&f, chunks, *last_index);
        /* The writer's general error is turned into the temporary-file one, because that is the
           file being written. */
        if (st != 0) *status = st == XFR_ERR_CANNOT_WRITE_FILE ? XFR_ERR_CANNOT_WRITE_TEMP_FILE : st;
    }
    /* Must come before the copy: the copy opens the file by name and would miss data still in the
       stream's buffer. A close that fails sets status and so prevents the copy. */
    xfr_rpc_close_file(&f, status, XFR_ERR_CANNOT_WRITE_TEMP_FILE);

    if (*status == 0 && xfer_state == 2 && temp_name->len != 0) {
        if (xfr_verify_overwrite(full, (payload.option & XFR_OPT_OVERWRITE) != 0) != 0) {
            *status = XFR_ERR_FILE_EXISTS;
        } else if (!xfr_tempreg_check(temp_name->name, full, user)) {
            *status = XFR_ERR_CANNOT_WRITE_TEMP_FILE;
        } else {
            /* This takes the temporary file out of the register after copying, whether the copy
               succeeded or not. */
            xfr_copy_temp_file_v3(file, temp_name, status, payload);
            if (*status != 0) TRC1(TRC1_ERROR, "Cannot copy <%s>: 0x%08lX\n", temp_name->name, (unsigned long)*status);
        }
    }
    /* The register is asked before removing, since the copy may already have removed the entry and
       the name came from the sender. */
    if (*status != 0) {
        /* Only this push's own temporary file goes. */
        if (xfr_tempreg_check(temp_name->name, full, user)) xfr_tempreg_remove(temp_name->name);
        xfr_send_msg("XFRV3043E", 3, user, path, xfr_status_msg(text, *status));
    } else if (xfer_state == 2) {
        xfr_send_msg("XFRV3042I", 3, user, path, "SUCCESS");
    }
    *last_index = -1;
}
