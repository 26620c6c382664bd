/*
 * The client side of file transfer over version 3 of xfr_transfer: fetch and push through the
 * hub binding, the local target check, and the node and query calls of versions 1 and 2.
 * Exported from libxfrv3 under the symbol version "version_1.0".
 */
#ifndef XFR_CLIENT_H
#define XFR_CLIENT_H

#include "xfr_transfer.h"

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

uint32_t FetchFileV3(const char *node, const char *remote, const char *local, unsigned long options,
                     const char *user, const char *runas_user, const char *runas_password, char *resolved_remote,
                     char *resolved_local);
uint32_t PushFileV3(const char *node, const char *remote, const char *local, unsigned long options,
                    const char *user, const char *runas_user, const char *runas_password, char *resolved_local,
                    char *resolved_remote);
uint32_t LocalFileValidV3(const char *path, char *resolved, const char *user, int overwrite);
uint32_t QueryV3(const char *node, const char *query, const char *file, uint64_t *count);
uint32_t ListNodesV3(const char *product, int16_t *last_index, int16_t max_index, xfr_node_name *nodes);
uint32_t FindNodesV3(const char *product, uint8_t selector, int16_t *last_index, int16_t max_index,
                     xfr_node_entry *entries);
const char *GetProductV3(void);
const char *GetRootDepotV3(void);

/* The pieces the version-4 client shares. */
void init_v3_idl(xfr_v3_payload *payload, uint32_t option, const char *user, const char *runas_user,
                 const char *runas_password);
void check_status(uint32_t status);
/* One call under the busy-retry rule: attempt(arg) makes it (0, or the fault its stub raised)
 * and leaves its status in *status.  A hub too busy is asked again after a pause that begins
 * at the minimum retry interval and doubles, up to the retry count in all; a fault ends it
 * with XFR_ERR_RPC_EXCEPTION (traced with the call's name) and a new hub binding. */
void xfr_call_retrying_busy(int (*attempt)(void *arg), void *arg, xfr_status *status, const char *name);
/* The chunk count of a transfer's buffer for a file of size: its whole chunks, plus one for a
 * remainder, at most 0xFFFE; clamped to 24..128 in 32 bits, or (forced) to the agent's cap. */
int16_t xfr_client_chunks(const xfr_file_size *size, int force);
/* The fetch and push below their exports: thru NULL for version 3, else version 4 with that
 * thru-node ("" for none). */
uint32_t xfr_do_fetchfile(const char *node, const char *thru, const char *remote, const char *local, uint32_t options,
                          const char *user, const char *runas_user, const char *runas_password, char *resolved_remote);
uint32_t xfr_do_pushfile(const char *node, const char *thru, const char *remote, const char *local, uint32_t options,
                         const char *user, const char *runas_user, const char *runas_password, char *resolved_remote);
/* 1 when the node (32), path (4095) and payload texts fit their fields. */
int xfr_fits(const char *node, const char *path, const char *user, const char *runas_user, const char *runas_password);
/* A fixed field zeroed, then value copied in, cut at width. */
void xfr_set_field(char *field, size_t width, const char *value);
/* Fills the current-hub-host buffer from the agent framework. */
void xfr_fill_current_hub(void);

#ifdef __cplusplus
}
#endif

#endif /* XFR_CLIENT_H */
