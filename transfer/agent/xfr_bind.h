/*
 * The hub binding of a transfer client library: one bind control block per library (this
 * source is built into each), a cached binding handle to the hub handed out as duplicates,
 * invalidated after failed calls, and the retry settings of the callers.
 */
#ifndef XFR_BIND_H
#define XFR_BIND_H

#include "ywn.h"
#include "yrp.h"

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define XFR_BCA_INVALID 0x80000000u
#define XFR_BCA_SERVER 0x40000000u
#define XFR_BCA_V4_BROKER 0x20000000u
#define XFR_BCA_AGENT 0x10000000u
#define XFR_BCA_LOOKUP_EACH 0x04000000u
#define XFR_HBX_NAME_SIZE 100

typedef struct _xfr_bca {
    SVC1_Lock nameLock;
    SVC1_Lock handleLock;
    yrp_handle_t binding_Handle;
    int32_t maxRetry;
    int32_t minRetryInterval;
    uint32_t flags;
    const char *xfrhbxEnv;
    char hbxName[XFR_HBX_NAME_SIZE];
    char myNodeName[33];
} _xfr_bca;

void get_hbx_handle(yrp_handle_t *handle, uint32_t *status);
void get_hbx_handle_v4(yrp_handle_t *handle, const char *thruNode, uint32_t *status);
void invalidate_hbx_handle(void);
void release_hbx_handle(void);
void free_rpc_handle(yrp_handle_t handle);
int32_t xfr_get_max_retry(void);
int32_t xfr_get_min_retry_interval(void);
void xfr_bind_initialize(void);
void xfr_bind_terminate(void);

/* The product code (xfr_agent_initV3 sets it before xfr_bind_initialize) and the current hub
 * host, which the client wrappers fill from the agent framework before each operation. */
void xfr_bind_set_product(const char *product);
void xfr_bind_set_current_hub(const char *host);

/* For tests: the block, and the number of broker look-ups made so far. */
const _xfr_bca *xfr_bind_block(void);
uint32_t xfr_bind_lookups(void);
void xfr_dump_bca(const _xfr_bca *bca);

#ifdef __cplusplus
}
#endif

#endif /* XFR_BIND_H */
