/*
 * The agent side of the transfer service: the depot and temporary files, the register of a
 * push's temporary files, the get and put rounds, and the service's start and stop.
 */
#ifndef XFR_AGENT_H
#define XFR_AGENT_H

#include "xfr_bind.h"
#include "xfr_buff.h"

#include <stdint.h>
#include <time.h>

#ifdef __cplusplus
extern "C" {
#endif

/* ---- settings, written by start before the interface is registered ---- */
extern const char *PRODUCT_CODE;
extern char AGENT_MANIFEST_PATH[4096];
extern int32_t LARGE_FILE_BLAST_SIZE;
extern int32_t LARGE_FILE_CHUNK_THRESHOLD;

/* Reads the settings (product code, manifest path, burst size and threshold). */
void xfr_read_settings(void);

/* ---- depot, full paths, temporary files ---- */
const char *xfr_get_depotroot_v3(void);
const char *xfr_get_product(void);
/* The trace-setting routines of operations 7 and 8. */
void do_set_trace(yrp_handle_t h, xfr_status *status, int32_t *result, uint32_t option, const char *userID,
                  const char *originSys, const char *varName, const char *newValue, const char *descText,
                  const char *msn, const char *thruNode, char *reply);
void do_list_trace(yrp_handle_t h, xfr_status *status, int32_t *result, uint32_t option, const char *userID,
                   const char *originSys, const char *varName, char *currValue, const char *msn,
                   const char *thruNode);
const char *xfr_get_depotdir_v3(void);
uint32_t xfr_get_full_path_common(const char *depot_dir, const char *path, char *full_path, uint32_t size);
uint32_t xfr_get_full_path_v3(const char *path, char *full_path, uint32_t size);
uint32_t xfr_set_temp_directory(const char *target, const char *override_dir, char temp_dir[4096]);
void xfr_copy_temp_file_v3(const xfr_file_rec *file, const xfr_temp_name *temp, xfr_status *status,
                           xfr_v3_payload payload);

/* ---- the register of temporary files that first put rounds created ----
 * A later round of a push is taken only for a registered name of the same target and
 * requester, and only while the file is the one registered (device and inode, a regular
 * file, reached without following a link).  Entries idle for XFR_TEMP_IDLE_SECONDS (3600)
 * are removed with their files. */
void xfr_tempreg_add(const char *name, const cx_file_info_t *info, const char *target, const char *requester);
/* Opens the registered temporary file for appending: 0, or XFR_ERR_CANNOT_WRITE_TEMP_FILE. */
uint32_t xfr_tempreg_open(const char *name, const char *target, const char *requester, cx_os_file_t *file);
/* 1 while name is registered for target and requester and is still that file. */
int xfr_tempreg_check(const char *name, const char *target, const char *requester);
/* Forgets the entry and removes its file when it is still the registered file. */
void xfr_tempreg_remove(const char *name);
/* Forgets the entry (its file was moved onto the target). */
void xfr_tempreg_forget(const char *name);
/* Removes the entries (and files) idle since before now - XFR_TEMP_IDLE_SECONDS. */
void xfr_tempreg_sweep(time_t now);
/* Entries go at their time without a later push: a thread, started by the first entry,
 * removes them.  A push whose connection ended (xfr_tempreg_watch_connections: the server's
 * connection-end hook) with no round since goes after XFR_TEMP_ORPHAN_SECONDS (120, at most
 * XFR_TEMP_IDLE_SECONDS) seconds;
 * xfr_tempreg_round_on records the connection of a round of the push. */
void xfr_tempreg_watch_connections(void);
void xfr_tempreg_round_on(const char *name, uint64_t connection);
int xfr_tempreg_count(void);

/* ---- rounds ---- */
void do_get_chunks_v3(yrp_handle_t h, xfr_file_rec *file, uint32_t *checksum, uint8_t *xfer_state,
                      uint32_t *pos_chunks, int16_t *last_index, int16_t max_index, xfr_status *status,
                      xfr_chunk *chunks, xfr_v3_payload payload);
void do_put_chunks_v3(yrp_handle_t h, xfr_file_rec *file, uint32_t checksum, uint8_t xfer_state,
                      int16_t *last_index, int16_t max_index, xfr_status *status, xfr_chunk *chunks,
                      xfr_v3_payload payload, xfr_temp_name *temp_name);

/* ---- the service ---- */
extern const xfr_transfer_v3_mgr_epv_t qvx_epv3;
uint32_t xfr_agent_initV3(void);
uint32_t xfr_agent_stopV3(void);
/* The hub binding's once-initialisation and release (completed with the hub binding). */

#ifdef __cplusplus
}
#endif

#endif /* XFR_AGENT_H */
