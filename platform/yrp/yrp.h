/*
 * libyrp: the RPC runtime.  Calls travel as frames over TCP, every connection TLS 1.3.
 *
 * Frame (header in network order, YRP_HEADER_SIZE bytes, then the body):
 *   0 magic "YRP1"   4 type (YRP_FRAME_...)   5 call option   6 operation (u16)
 *   8 interface UUID (16 bytes: u32 time-high, u16 time-low, u16 reserved, family, 7 host bytes)
 *  24 interface version (u32)   28 call id (u32)   32 data representation of the body (4 bytes)
 *  36 body length (u32)   40 status (u32)   44 body
 * A frame is at most YRP_MAX_FRAME bytes.  The body is the stubs' business: the runtime only
 * carries it, with the data representation it was written in.
 *
 * Settings (environment): YRP_CA_FILE, YRP_CERT_FILE, YRP_KEY_FILE (PEM files of both sides);
 * YRP_TRUSTED_PEERS (subject CNs a server takes calls from, separated by commas or blanks);
 * YRP_LISTEN (a server's address, "tls:#127.0.0.1[0]" form); YRP_SERVER_THREADS (workers, 8);
 * YRP_LB_PORT (the broker's port, the port of an address without one, 1918); YRP_LB_LEASE
 * (seconds of a broker entry's lease, 300); YRP_HANDSHAKE_TIMEOUT (seconds a connection has
 * for its TLS handshake and hello, 10: a server closes it then, a client gives up with
 * YRP_S_SERVER_BUSY); YRP_IDLE_TIMEOUT (seconds a server connection may wait for its next call,
 * 300).  A server's workers serve connections while their calls come; between calls a
 * connection waits in the listening thread and takes no worker.
 *
 * Statuses: 0 success; communication statuses 0x1C01NNNN (YRP_S_...) that client stubs return
 * in their status parameter; other faults (0x1C00NNNN) are raised through the exception frames
 * of pfm1.h.
 */
#ifndef YRP_H
#define YRP_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define YRP_HEADER_SIZE 44u
#define YRP_MAX_FRAME (8u * 1024u * 1024u)
#define YRP_MAGIC 0x59525031u /* "YRP1" */

#define YRP_FRAME_HELLO 1
#define YRP_FRAME_CALL 2
#define YRP_FRAME_REPLY 3
#define YRP_FRAME_FAULT 4

/* Communication statuses. */
#define YRP_S_COMM_FAILURE 0x1C010001u  /* no connection, or it was lost */
#define YRP_S_OP_RANGE 0x1C010002u      /* the server does not offer the operation */
#define YRP_S_VERSION 0x1C010003u       /* the server does not offer the interface version */
#define YRP_S_UNKNOWN_IF 0x1C010004u    /* the server does not offer the interface */
#define YRP_S_NOT_TRUSTED 0x1C010005u   /* the peer's certificate or login was refused */
#define YRP_S_PROTOCOL 0x1C010006u      /* malformed or oversized frame */
#define YRP_S_TLS 0x1C010007u           /* TLS set-up failed (files, handshake, host name) */
#define YRP_S_BAD_ADDRESS 0x1C010008u   /* an address the runtime cannot parse or resolve */
#define YRP_S_INVALID_HANDLE 0x1C010009u
#define YRP_S_ALREADY_REGISTERED 0x1C01000Au
#define YRP_S_NOT_REGISTERED 0x1C01000Bu
#define YRP_S_NOT_FOUND 0x1C01000Cu     /* broker: no (more) entries */
#define YRP_S_SERVER_BUSY 0x1C01000Du   /* the server took no connection within the handshake time-out */
/* Faults. */
#define YRP_F_UNSPECIFIED 0x1C000001u
#define YRP_F_NO_MEMORY 0x1C000002u
#define YRP_F_BOUND 0x1C000007u         /* a count beyond its bound */
#define YRP_F_SHORT 0x1C000008u         /* a body shorter than its parameters */

/* Data representation: byte 0 integer (low 4 bits) and character (high 4 bits), byte 1
 * floating point. */
#define YRP_INT_BIG 0u
#define YRP_INT_LITTLE 1u
#define YRP_CHAR_ASCII 0u
#define YRP_CHAR_EBCDIC 1u
#define YRP_FLOAT_IEEE 0u

typedef struct YRP_DataRep {
    uint8_t int_rep;
    uint8_t char_rep;
    uint8_t float_rep;
    uint8_t to_ascii[256];  /* EBCDIC (code page 037) to ASCII (ISO-8859-1) */
    uint8_t to_ebcdic[256]; /* the reverse */
} YRP_DataRep;

typedef struct YRP_Uuid {
    uint32_t time_high;
    uint16_t time_low;
    uint16_t reserved;
    uint8_t family;
    uint8_t host[7];
} YRP_Uuid;

typedef struct YRP_IfSpec {
    uint32_t version;
    uint16_t ports[32];
    uint16_t opcount;
    uint8_t align[2];
    YRP_Uuid uuid;
} YRP_IfSpec;

/* A binding handle and a call handle: both begin with the data offset of packets. */
typedef struct YRP_Handle {
    uint16_t data_offset;
    uint16_t kind; /* YRP_HANDLE_BINDING or YRP_HANDLE_CALL */
} YRP_Handle;
#define YRP_HANDLE_BINDING 0u
#define YRP_HANDLE_CALL 1u
typedef YRP_Handle *yrp_handle_t;

/* A server stub: call handle, request packet, request length, offered reply packet, its
 * capacity after the data offset, manager entry vector, request data representation; outputs:
 * reply packet, reply length, must-free flag, call status.  It raises its faults. */
typedef void (*YRP_ServerStub)(yrp_handle_t call, uint8_t *req, uint32_t req_len, uint8_t *reply,
                               uint32_t reply_cap, const void *mgr_epv, const uint8_t drep[4],
                               uint8_t **reply_out, uint32_t *reply_len, uint8_t *must_free,
                               uint32_t *status);

extern const YRP_Uuid uuid__nil;

/* Fills rep with the local representations and the two translation tables (from ICU). */
void YRPR1_InitData(YRP_DataRep *rep);
/* The process's data-representation record, filled on first use. */
const YRP_DataRep *YRPR1_LocalRep(void);
/* The 4-byte label of a representation. */
void YRPR1_Label(uint8_t int_rep, uint8_t char_rep, uint8_t label[4]);
/* The label of the process's own representation, without building the translation tables
 * (which open the converters: a short-lived client that never meets an EBCDIC peer has no
 * need of them). */
void YRPR1_LocalLabel(uint8_t label[4]);

/* Packets: YRP_HEADER_SIZE bytes of header room, then bound bytes.  NULL when out of memory. */
uint8_t *rpc__alloc_pkt(uint32_t bound);
void rpc__free_pkt(uint8_t *pkt);
void rpc__block_copy(const void *src, void *dst, uint32_t len);
void *rpc__malloc(size_t len);
void rpc__free(void *p);
/* The largest block rpc__malloc gave, or a stub placed in a packet and noted, since the last
 * reset (reset nonzero: start again). */
size_t YRP_LargestBlock(int reset);
void YRP_NoteBlock(size_t len);

/* Text form of a UUID: "c00947ae0000.22.04.00.00.00.c0.a8.00". */
void uuid__decode(const char *text, YRP_Uuid *uuid, uint32_t *status);
void uuid__encode(const YRP_Uuid *uuid, char text[40]);
int uuid__equal(const YRP_Uuid *a, const YRP_Uuid *b);

/* Socket addresses: a text address ("tls:#host[port]", "tls:host[port]" or a bare host) into a
 * socket address; without a port the address gets port (or YRP_LB_PORT when port is 0). */
typedef struct YRP_SockAddr {
    uint8_t bytes[104];
} YRP_SockAddr;
void socket__from_name(int family, const char *name, uint32_t name_len, uint32_t port,
                       YRP_SockAddr *addr, uint32_t *addr_len, uint32_t *status);
/* "tls:#ADDR[PORT]" */
void socket__to_name(const YRP_SockAddr *addr, uint32_t addr_len, char *name, uint32_t name_size,
                     uint32_t *status);
int socket__valid_family(int family, uint32_t *status);
uint16_t socket__inq_port(const YRP_SockAddr *addr);
void socket__set_port(YRP_SockAddr *addr, uint16_t port);

/* Binding handles.  A client checks the server's certificate against the host its address
 * named. */
void rpc__bind(const YRP_Uuid *object, const YRP_SockAddr *addr, uint32_t addr_len,
               yrp_handle_t *handle, uint32_t *status);
void rpc__set_binding(yrp_handle_t handle, const YRP_SockAddr *addr, uint32_t addr_len,
                      uint32_t *status);
void rpc__inq_binding(yrp_handle_t handle, YRP_SockAddr *addr, uint32_t *addr_len, uint32_t *status);
void rpc__dup_handle(yrp_handle_t handle, yrp_handle_t *dup, uint32_t *status);
void rpc__clear_server_binding(yrp_handle_t handle, uint32_t *status);
void rpc__free_handle(yrp_handle_t handle, uint32_t *status);
/* The login a client's hello carries (the hub's clients). */
void YRP_SetLogin(yrp_handle_t handle, const char *user, const char *password, uint32_t *status);
/* on (not 0): a freed binding's open connection is kept for moments, and the next binding to
 * the same address with the same TLS files and login takes it instead of connecting anew (a
 * command's broker look-up and the call it found there share one handshake).  Off (the
 * default): every binding connects; turning it off closes the kept ones. */
void YRP_KeepConnections(int on);
/* Makes the TLS context the process's bindings take (YRP_CA_FILE, YRP_CERT_FILE and
 * YRP_KEY_FILE as they are set now; nothing without a CA file), which the first binding would
 * make: the files' decoding and OpenSSL's own set-up take some milliseconds of processor
 * time.  A process may call it on a thread of its own while it does other work; a binding
 * that needs the context meanwhile waits for it. */
void YRP_PrepareTls(void);
/* The login every binding made from now on carries (a client of the hub logs in once). */
void YRP_SetProcessLogin(const char *user, const char *password, uint32_t *status);
/* Records the blast size of a binding or of a call's reply (a call handle a manager routine
 * was given); below 1 refused with YRP_S_INVALID_HANDLE. */
void YRPL1_SetBlastSize(yrp_handle_t handle, int32_t size, uint32_t *status);
int32_t YRPL1_InqBlastSize(yrp_handle_t handle);

/* Send and receive one call.  On success *reply holds the reply body at the data offset (the
 * offered buffer, or a packet the caller frees when *must_free is set), in the representation
 * drep describes.  Any failure is raised to the caller's exception frame. */
void rpc__sar(yrp_handle_t handle, uint32_t option, const YRP_IfSpec *ifspec, uint32_t opnum,
              uint8_t *req, uint32_t req_len, uint8_t *reply_buf, uint32_t reply_cap,
              uint8_t **reply, uint32_t *reply_len, uint8_t drep[4], uint8_t *must_free,
              uint32_t *status);

/* rpc__sar whose reply body may end outside the reply packet: once the first head bytes of a
 * reply body longer than that lie at the packet's data offset, place (which must not raise) is
 * shown them with the whole body's length and representation and gives a place for all the
 * rest, or NULL to keep the body whole in the packet as rpc__sar does.  len tells how many bytes
 * went to the place (0: none); *reply_len is the whole body's either way. */
typedef uint8_t *(*YRP_TailPlace)(void *arg, const uint8_t *head, uint32_t body_len, const uint8_t drep[4]);
typedef struct YRP_ReplyTail {
    uint32_t head;
    YRP_TailPlace place;
    void *arg;
    uint32_t len;
} YRP_ReplyTail;
void YRP_SarTail(yrp_handle_t handle, uint32_t option, const YRP_IfSpec *ifspec, uint32_t opnum,
                 uint8_t *req, uint32_t req_len, uint8_t *reply_buf, uint32_t reply_cap,
                 uint8_t **reply, uint32_t *reply_len, uint8_t drep[4], uint8_t *must_free,
                 YRP_ReplyTail *tail, uint32_t *status);

/* Calls sent ahead: YRP_SendAhead writes an at-most-once call (req as for rpc__sar) and returns
 * once it is sent, without its reply; YRP_ReceiveAhead reads the reply of the oldest call sent
 * ahead, which must be call_id (reply, reply_len, drep and must_free as for rpc__sar).  A thread
 * may send further calls before it reads the first reply; the server answers them in order.
 * Until every reply is read (or the connection is lost: the calls still ahead then end with
 * YRP_S_COMM_FAILURE) the binding serves no other thread, and this one may make no other call
 * on it.  Neither raises: 0, a fault frame's status or a communication status. */
uint32_t YRP_SendAhead(yrp_handle_t handle, uint32_t option, const YRP_IfSpec *ifspec, uint32_t opnum, uint8_t *req,
                       uint32_t req_len, uint32_t *call_id);
uint32_t YRP_ReceiveAhead(yrp_handle_t handle, uint32_t call_id, uint8_t *reply_buf, uint32_t reply_cap,
                          uint8_t **reply, uint32_t *reply_len, uint8_t drep[4], uint8_t *must_free);
/* YRP_SendAhead of a body whose bytes at..at+placed_len are not in req but at placed (the
 * packet's own bytes there are not read), so that a large array goes out from where it lies. */
uint32_t YRP_SendAheadPlaced(yrp_handle_t handle, uint32_t option, const YRP_IfSpec *ifspec, uint32_t opnum,
                             uint8_t *req, uint32_t req_len, uint32_t at, const uint8_t *placed, uint32_t placed_len,
                             uint32_t *call_id);
/* YRP_ReceiveAhead with a reply tail as for YRP_SarTail.  The tail's place may send the next
 * call ahead (YRP_SendAhead) once it has seen the reply's head: it goes on the connection
 * while the rest of this reply is still read. */
uint32_t YRP_ReceiveAheadTail(yrp_handle_t handle, uint32_t call_id, uint8_t *reply_buf, uint32_t reply_cap,
                              uint8_t **reply, uint32_t *reply_len, uint8_t drep[4], uint8_t *must_free,
                              YRP_ReplyTail *tail);

/* Server side.  A stub vector holds opcount stubs of the interface. */
void rpc__register_mgr(const YRP_Uuid *type, const YRP_IfSpec *ifspec, const YRP_ServerStub *server_epv,
                       const void *mgr_epv, uint32_t *status);
void rpc__unregister(const YRP_IfSpec *ifspec, uint32_t *status);
/* Starts the process's server on YRP_LISTEN (or address when not NULL); the bound address in
 * "tls:#ADDR[PORT]" form into bound (may be NULL). */
void YRP_ServerStart(const char *address, char *bound, uint32_t bound_size, uint32_t *status);
void YRP_ServerStop(void);
/* Checks the server's own TLS files (YRP_CA_FILE, YRP_CERT_FILE, YRP_KEY_FILE) before it serves:
 * readable, the key the certificate's, the certificate within its validity and chaining to the
 * CA.  0, or 1 with a message naming the setting in error.  With host (the address it listens
 * at, not a wildcard) a certificate that does not name it leaves a warning in warning only:
 * peers may reach the server by another name. */
int YRP_CheckOwnCertificate(const char *host, char *error, uint32_t error_size, char *warning, uint32_t warning_size);
/* A number naming the connection a server call came on, unique in the process; 0 for a handle
 * that is no server call. */
uint64_t YRP_InqConnection(yrp_handle_t call);
/* hook (NULL: none) is told the number of every server connection that ends once its hello
 * was taken, whatever ended it; it runs on the server's threads, must be quick and not raise. */
typedef void (*YRP_ConnectionEndHook)(uint64_t connection);
void YRP_SetConnectionEndHook(YRP_ConnectionEndHook hook);
/* The subject CN (or login user) of a call's client. */
void YRP_InqCaller(yrp_handle_t call, char *name, uint32_t name_size, uint32_t *status);
/* The data representation a binding's calls, or a call's reply, are labelled with: a relay
 * passes bodies on in the representation they were written in. */
void YRP_SetRep(yrp_handle_t handle, const uint8_t drep[4], uint32_t *status);
/* A checker of logins: returns nonzero to accept.  With one set, a client without a trusted
 * certificate is taken when its hello carries an accepted login; one whose certificate chains
 * to the CA without an accepted login is taken with an empty caller name (the broker looks
 * nothing up for it, the hub's relay refuses its calls). */
typedef int (*YRP_LoginChecker)(const char *user, const char *password);
void YRP_SetLoginChecker(YRP_LoginChecker checker);

/* ---- location broker ---------------------------------------------------------------------
 * The broker keeps entries (object, type and interface UUID, version, address, annotation
 * (the node name), the registrant's certificate CN) under a lease of YRP_LB_LEASE seconds.
 * A registration of the same UUIDs, version, annotation and registrant at another address (a
 * restarted server) replaces the earlier entry; entries are listed oldest registration first.
 * A registration is taken only from a client whose certificate CN is its annotation; the
 * runtime renews it until it is unregistered (lb__register).  Look-ups are open to
 * every trusted client.  Bodies of its calls are in network order (see the README). */
#define YRP_LB_ANNOTATION_MAX 64
#define YRP_LB_ATTRIBUTES_MAX 255
extern const YRP_IfSpec yrp_lb_if_spec;

typedef struct YRP_LbEntry {
    YRP_Uuid object;
    YRP_Uuid type;
    YRP_Uuid interface_id;
    uint32_t version;
    YRP_SockAddr addr;
    uint32_t addr_len;
    char annotation[YRP_LB_ANNOTATION_MAX + 1];
    char registrant[YRP_LB_ANNOTATION_MAX + 1];
    /* The node's attributes as the registrant gave them ("NAME=VALUE;..."); kept and returned. */
    char attributes[YRP_LB_ATTRIBUTES_MAX + 1];
} YRP_LbEntry;

/* Registers entry at the broker at broker; *status is the first attempt's.  With renew nonzero
 * the runtime keeps the entry registered until it is unregistered, whatever the first attempt
 * gave: renewed every third of the lease over a connection held open, registered again at once
 * when the broker ends that connection (it stopped or restarted), and while the broker cannot
 * be reached or refuses, tried again after pauses that double from 0.5 s to 5 s (at most a
 * third of the lease). */
void lb__register(const YRP_SockAddr *broker, uint32_t broker_len, const YRP_LbEntry *entry, int renew,
                  uint32_t *status);
/* The state of a registration the runtime keeps (lb__register with renew): 0 when it keeps
 * none of that entry at that broker. */
typedef struct YRP_LbRegistration {
    int registered;    /* the last attempt succeeded */
    uint32_t status;   /* the last attempt's status */
    uint32_t failures; /* attempts failed in a row */
    uint32_t next_ms;  /* milliseconds to the next attempt (a renewal when registered) */
} YRP_LbRegistration;
int YRP_LbRegistrationState(const YRP_SockAddr *broker, const YRP_LbEntry *entry, YRP_LbRegistration *state);
/* Removes the entry of these UUIDs, version and address, and stops its renewal. */
void lb__unregister(const YRP_SockAddr *broker, uint32_t broker_len, const YRP_LbEntry *entry, uint32_t *status);
/* Entries matching the UUIDs (nil matches all) and annotation ("" matches all), from the
 * entry handle on (0 first); *entry_handle moves past what was returned.  No entry left:
 * YRP_S_NOT_FOUND. */
void lb__lookup_range(const YRP_Uuid *object, const YRP_Uuid *type, const YRP_Uuid *interface_id,
                      const char *annotation, const YRP_SockAddr *broker, uint32_t broker_len,
                      uint32_t *entry_handle, uint32_t max_entries, uint32_t *num_entries, YRP_LbEntry *entries,
                      uint32_t *status);
/* Registers the broker's interface with the process's server (yrplbd, the hub stand-in). */
void YRP_LbServe(uint32_t *status);
void YRP_LbStopRenewals(void);
/* The broker of this process, without a call: an entry kept until the process ends (the hub's
 * own), and up to max live entries of an interface (nil: all) and annotation ("" or NULL:
 * all), their number returned. */
void YRP_LbLocalRegister(const YRP_LbEntry *entry);
uint32_t YRP_LbLocalList(const YRP_Uuid *interface_id, const char *annotation, YRP_LbEntry *entries, uint32_t max);

/* Test hook: sees the body length of every call a client sends and every reply it receives. */
typedef void (*YRP_BodyHook)(int type, uint32_t opnum, uint32_t body_len);
void YRP_SetBodyHook(YRP_BodyHook hook);

#ifdef __cplusplus
}
#endif

#endif /* YRP_H */
