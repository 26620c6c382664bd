/*
 * The data-server request and base layers as the transfer clients use them: the hubs the
 * location broker knows (SQL1_LbLookupHub) and the process's data-server context, which a
 * monitoring-server process (or a test) sets, with its query-information operation.
 *
 * Settings: YSQ_LB_HOST, the address of the broker whose relay entries name the hubs.
 */
#ifndef YSQ_H
#define YSQ_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define YSQ_HUB_ADDRESS_SIZE 100
#define YSQ_MAX_SOCKETS 8

/* The server-information record. */
typedef struct OPER_SocketEntry {
    int32_t length;                /* characters of text */
    char text[128];
} OPER_SocketEntry;
typedef struct OPER_ServerInfo {
    uint32_t flags;                /* bit 31, 30: hub bindings go through the broker; bit 29: look up each time */
    int32_t nodeIdLength;
    char nodeId[64];
    int32_t validSockets;
    OPER_SocketEntry sockets[YSQ_MAX_SOCKETS];
} OPER_ServerInfo;

typedef struct OPER_Vector {
    /* 0 and the record filled, or a non-zero status. */
    int (*OPER_QueryInfo)(OPER_ServerInfo *info);
} OPER_Vector;

typedef struct YSQ_Context {
    const OPER_Vector *oper;
} YSQ_Context;

/* The process's data-server context; NULL in a process that is no data server. */
extern YSQ_Context *_ctx1ab;

/* Up to count addresses ("tls:#ADDR[PORT]") of the hub relays the broker at YSQ_LB_HOST knows,
 * into buffers of YSQ_HUB_ADDRESS_SIZE bytes; their number in *returned.  status: 0, or the
 * runtime's status of the look-up (YSQ_LB_HOST unset: 0 with none returned). */
void SQL1_LbLookupHub(int32_t count, char (*buffers)[YSQ_HUB_ADDRESS_SIZE], int32_t *returned, uint32_t *status);

#ifdef __cplusplus
}
#endif

#endif /* YSQ_H */
