/*
 * Chunk buffers, the running CRC-32 over them, and the file helpers the rounds share: file
 * statistics, overwrite and length checks, relative-path clean-up, the text-mode copy,
 * environment substitution in paths and the close helpers.
 */
#ifndef XFR_BUFF_H
#define XFR_BUFF_H

#include "cx_file.h"
#include "xfr_status.h"
#include "xfr_transfer.h"

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define XFR_MIN_PAYLOAD_CHUNKS 24
#define XFR_MAX_PAYLOAD_CHUNKS 128
#define XFR_PATH_SIZE 4096
#define XFR_MAX_TARGET_PATH 256

#define XFR_OPT_TEXT 0x01u
#define XFR_OPT_OVERWRITE 0x04u
#define XFR_OPT_APPEND 0x08u
#define XFR_OPT_TEXT_WINDOWS 0x10u
#define XFR_OPT_TEXT_UNIX 0x20u
#define XFR_OPT_TEXT_EBCDIC 0x40u

xfr_chunk *xfr_alloc_xfer_buff(int16_t n_chunks, int16_t *max_index, int force);
void xfr_free_xfer_buff(xfr_chunk *buff);
int16_t xfr_checksum_xfer_buff(const xfr_chunk *buff, int16_t count, uint32_t *sum);
uint32_t xfr_read_xfer_buff(cx_os_file_t *file, uint32_t *pos_chunks, xfr_chunk *buff, int16_t *last_index,
                            int16_t max_index, uint8_t *hit_eof);
uint32_t xfr_write_xfer_buff(cx_os_file_t *file, const xfr_chunk *buff, int16_t last_index);
/* Writing behind the rounds: a thread writes each buffer handed to it into file, in order,
 * while the caller fetches the next round into another buffer.  xfr_write_behind_put waits
 * until the buffer handed before is written, returns that write's status (0, or
 * XFR_ERR_CANNOT_WRITE_FILE for it and every later one) and hands buff on; the caller does
 * not touch buff until the next put or xfr_write_behind_finish, which waits for the last
 * write, ends the thread and returns the first failure.  Without a thread (none could be
 * made) every put writes at once. */
typedef struct xfr_write_behind xfr_write_behind;
xfr_write_behind *xfr_write_behind_start(cx_os_file_t *file);
uint32_t xfr_write_behind_put(xfr_write_behind *w, const xfr_chunk *buff, int16_t last_index);
uint32_t xfr_write_behind_finish(xfr_write_behind *w);
uint32_t xfr_get_os_file_stats(const char *path, xfr_file_size *size, xfr_file_time *time);
uint32_t xfr_init_file_stats(xfr_file_rec *file, const xfr_file_size *size, const xfr_file_time *time);
/* Holds a round read from a regular file to the size recorded in its first round: chunks
 * beyond it (the file grew) are cut and the round ends the transfer (*hit_eof set); an end
 * short of it (the file shrank) gives XFR_ERR_FILE_CHANGED. */
uint32_t xfr_hold_to_recorded_size(const xfr_file_rec *file, cx_os_file_t *f, xfr_chunk *buff, int16_t *last_index,
                                   uint32_t *pos_chunks, uint8_t *hit_eof, const char *path);
uint32_t xfr_check_file_stats(const xfr_file_rec *file, const xfr_file_size *size, const xfr_file_time *time);
uint32_t xfr_verify_overwrite(const char *path, int overwrite);
uint32_t xfr_verify_filename_too_long(const char *path);
uint32_t xfr_cleanup_rel_path(const char *rel_path, char *clean_path);
int xfr_is_full_path(const char *path);
_cx_status_t xfr_copy_file_text_mode(const char *source, xfr_v3_payload payload, const char *target);
/* Expands environment references with the whole environment (a client's own names). */
uint32_t xfr_substitute_env_str(const char *env_str, char *sub_str, uint32_t sub_str_size);
/* The same for names that came from the wire: only the variables XFR_PATH_VARIABLES lists
 * (commas or blanks between; default AGENT_BIN_DIR, AGENT_ETC_DIR, AGENT_LIB_DIR,
 * BRENLOW_HOME, BRENLOWHOME) are expanded, every other one counts as unset. */
uint32_t xfr_substitute_wire_env_str(const char *env_str, char *sub_str, uint32_t sub_str_size);
void xfr_cx_close_file(cx_os_file_t *file, _cx_status_t *status);
void xfr_rpc_close_file(cx_os_file_t *file, xfr_status *status, uint32_t report);

#ifdef __cplusplus
}
#endif

#endif /* XFR_BUFF_H */
