/*
 * The client side of file transfer, inside: what the fetch (xfr_client.c) and the push
 * (xfr_client_push.c) share.
 */
#ifndef XFR_CLIENT_INTERNAL_H
#define XFR_CLIENT_INTERNAL_H

#include "xfr_client.h"

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* The arguments of one round of chunks, fetched or pushed, over version 3 or 4. */

typedef struct xfr_round_args {
    yrp_handle_t h;
    xfr_file_rec *file;
    uint32_t *checksum;
    uint8_t *state;
    uint32_t *pos;
    int16_t *last;
    int16_t max;
    xfr_status *status;
    xfr_chunk *chunks;
    xfr_v3_payload *payload;
    xfr_temp_name *temp;
    int put;
    uint32_t put_checksum;
    uint8_t put_state;
    const char *thru; /* the thru-node field of a version-4 round; NULL: version 3 */
    int16_t first;    /* *last as the round began */
} xfr_round_args;

/* The busy-retry rule around one round. */
void xfr_retry_round(xfr_round_args *a, const char *name);
/* The binding to the hub, or for a version-4 request to the hub of the thru node, whose name
 * then fills the request's 33-byte thru-node field (else left empty).  A failure is traced at
 * the class given. */
uint32_t bind_hub(const char *thru, char *thru_field, yrp_handle_t *h, unsigned traceClass);

#ifdef __cplusplus
}
#endif

#endif /* XFR_CLIENT_INTERNAL_H */
