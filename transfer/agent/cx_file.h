/*
 * The transfer service's file layer.  Every operation returns a _cx_status_t: outcome '-'
 * for success or 'p' for failure, and the errno of the failing step (EINVAL for a missing
 * argument or an unsupported mode).  Callers decide on the outcome alone.
 */
#ifndef CX_FILE_H
#define CX_FILE_H

#include <stdint.h>
#include <stdio.h>
#include <sys/stat.h>

#ifdef __cplusplus
extern "C" {
#endif

#define CX_SUCCESS '-'
#define CX_FAILURE 'p'

typedef struct _cx_status_t {
    char outcome;
    char zero[3];
    int32_t error;
} _cx_status_t;

#define CX_OK(s) ((s).outcome == CX_SUCCESS)

typedef struct cx_os_file_t {
    FILE *stream;
    void *buffer; /* the stream's buffer, freed when the file is closed; NULL: the default one */
} cx_os_file_t;

#define CX_DIR_PATH_MAX 256
typedef struct cx_dir_t {
    char path[CX_DIR_PATH_MAX];
    int32_t length;         /* index of the NUL; -1 while unset */
    int32_t last_separator; /* index of the last '/'; -1 when none */
} cx_dir_t;

typedef struct stat cx_file_info_t;

#define CX_MODE_READ 1
#define CX_MODE_WRITE 16
#define CX_MODE_APPEND 17

_cx_status_t cx_status_ok(void);
_cx_status_t cx_status_error(int error);

_cx_status_t cx_dir_init(cx_dir_t *dir, const char *path);
_cx_status_t cx_dir_exists(const cx_dir_t *dir);
_cx_status_t cx_dir_parent(const cx_dir_t *dir, cx_dir_t *parent);
_cx_status_t cx_dir_mkdirs(const cx_dir_t *dir, mode_t mode);
_cx_status_t cx_parent_dir_exists_for_filename(const char *path);
_cx_status_t cx_mkdirs_for_filename(const char *path);

_cx_status_t cx_utf8_filename_info(const char *path, cx_file_info_t *info);
_cx_status_t cx_file_info_size(const cx_file_info_t *info, uint64_t *size);
_cx_status_t cx_file_info_last_mod(const cx_file_info_t *info, int64_t *time);

_cx_status_t cx_open_utf8_filename(const char *path, cx_os_file_t *file, int mode);
/* Takes an open stream into file with a buffer of 128 KiB, so that chunk after chunk is read
 * or written with one system call per 32 of them. */
void cx_file_attach(cx_os_file_t *file, FILE *stream);
_cx_status_t cx_file_set_pos(cx_os_file_t *file, const uint64_t *pos);
_cx_status_t cx_file_read_bytes(cx_os_file_t *file, uint64_t n, uint64_t *count, void *buffer);
_cx_status_t cx_file_write_bytes(cx_os_file_t *file, uint64_t n, uint64_t *count, const void *data);
_cx_status_t cx_close_file(cx_os_file_t *file);
/* Creates and opens a new file "cxp..." in dir (the platform's temporary folder when dir is
 * empty), never over an existing name; *name (set whenever a name was chosen) is the
 * caller's to free. */
_cx_status_t cx_temp_file(const char *dir, char **name, cx_os_file_t *file);
_cx_status_t cx_delete_utf8_filename(const char *path);
/* A rename; across file systems a copy, the source removed only after the whole copy was
 * written and closed (else the partial target is removed and the source kept). */
_cx_status_t cx_move_utf8_filename(const char *from, const char *to);
/* Puts the file from in place of the transferred target to (a move, as above), with the mode
 * of the regular file it replaces (its permission bits), else 0666 less the process's umask. */
_cx_status_t cx_place_utf8_filename(const char *from, const char *to);
/* The mode a file written in place of target gets: an existing regular file's permission bits,
 * else 0666 less the umask. */
mode_t cx_target_mode(const char *target);
/* The process's file-creation mask, read without changing it. */
mode_t cx_current_umask(void);
/* Copies from onto to; a failed write or close of the target is reported. */
_cx_status_t cx_copy_utf8_filename(const char *from, const char *to);

/* Creates and opens a new file "cxp..." in the directory of target (the current one when it
 * names none), with mode (less the process's umask), never over an existing name; *name is the
 * caller's to free.  A file written there whole and renamed over target replaces it at once. */
_cx_status_t cx_temp_file_beside(const char *target, mode_t mode, char **name, cx_os_file_t *file);
/* Closes file, gives it the mode of cx_target_mode(target) and renames the file name over
 * target; on any failure the file name is removed. */
_cx_status_t cx_commit_temp_file(cx_os_file_t *file, const char *name, const char *target);
/* Temporary files of a client process removed when SIGINT, SIGTERM or SIGHUP ends it (a
 * signal the process ignores stays ignored; a handler it set runs after the removal).  Only in
 * a process that enabled it (the transfer clients; the agent has its own clean-up).  Up to 16
 * names at a time; cx_temp_guard returns 0 when it took none. */
void cx_temp_guard_enable(void);
int cx_temp_guard(const char *name);
/* For a file about to be created: cx_temp_guard_reserve takes a slot first (-1: none), and
 * cx_temp_guard_settle holds name in it once the file is there (NULL: none was made, the slot
 * is freed); a signal between the two is given again by the settling, so that no file made
 * just before it is left.  Settle returns 1 when name is held (cx_temp_unguard lets it go). */
int cx_temp_guard_reserve(void);
int cx_temp_guard_settle(int slot, const char *name);
void cx_temp_unguard(const char *name);

/* The POSIX implementations the portable entries forward to. */
_cx_status_t cx_open_posix_utf8_filename(const char *path, cx_os_file_t *file, int mode);
_cx_status_t cx_temp_posix_file(const char *dir, char **name, cx_os_file_t *file);
_cx_status_t cx_delete_posix_utf8_filename(const char *path);
_cx_status_t cx_move_posix_utf8_filename(const char *from, const char *to);
_cx_status_t cx_copy_posix_utf8_filename(const char *from, const char *to);

#ifdef __cplusplus
}
#endif

#endif /* CX_FILE_H */
