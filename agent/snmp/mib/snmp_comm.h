/* The SNMP library's own transport: address records for the TCP and UDP domains, handles that
 * bind a UDP socket to such a record and file it in process-wide port lists, sending, waiting
 * for a datagram, and debug diagnostics.  Only UDP carries data; TCP records can be built,
 * resolved, copied and compared, but a TCP handle never opens.  The layer holds no locks:
 * callers serialise their calls. */
#ifndef AGENT_SNMP_MIB_SNMP_COMM_H
#define AGENT_SNMP_MIB_SNMP_COMM_H

#include <stdint.h>

#include "s_adutil.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Domains, which are also the bits of the initialisation mask. */
enum { SNMP_COMM_DOMAIN_TCP = 1, SNMP_COMM_DOMAIN_UDP = 2 };

/* Result codes; their texts are those of snmp_mp_perror. */
enum {
    SNMP_COMM_OK = 0,
    SNMP_COMM_DATA_RECEIVED = 3,
    SNMP_COMM_UNDEFINED = -1,
    SNMP_COMM_DOMAIN_NOT_SUPPORTED = -2,
    SNMP_COMM_DOMAIN_UNKNOWN = -3,
    SNMP_COMM_NO_PORT = -4,
    SNMP_COMM_EOF = -6,
    SNMP_COMM_IO_ERROR = -7,
    SNMP_COMM_INVALID_HANDLE = -8,
    SNMP_COMM_TIMEOUT = -9,
    SNMP_COMM_INVALID_TIMEOUT = -10,
    SNMP_COMM_NO_DESTINATION = -12,
    SNMP_COMM_NOT_INITIALIZED = -15,
    SNMP_COMM_ADDRESS_IN_USE = -17,
    SNMP_COMM_OUT_OF_MEMORY = -18,
    SNMP_COMM_HANDLE_EXISTS = -20,
    SNMP_COMM_INVALID_ARGUMENT = -21
};

/* Protocol types: the top 8 bits of a handle. */
#define SNMP_COMM_TCP_CONNECT 0x01000000u
#define SNMP_COMM_TCP_COMM 0x02000000u
#define SNMP_COMM_UDP_COMM 0x03000000u
#define SNMP_COMM_IPX_CONNL 0x20000000u
#define SNMP_COMM_SHM_COMM 0x30000000u
#define SNMP_COMM_NBI_CONNL 0x40000000u
#define SNMP_COMM_SNA_COMM 0x50000000u
#define SNMP_COMM_NO_HANDLE 0x0F000000u
#define SNMP_COMM_ANY_HANDLE 0u
#define SNMP_COMM_NO_PORT_NUMBER 0xFFFFu
#define SNMP_COMM_BUFFER_SIZE 8192u

/* Parts of a record for copies and comparisons. */
enum { SNMP_COMM_LOCAL_PART = 0x1, SNMP_COMM_DEST_PART = 0x2 };

/* A communication address.  The record owns its texts.  The local port is in host order as
 * the caller gives it and in network order once resolved (0 asks for any free port, 0xFFFF is
 * none); the destination port is in host order while a destination host text is to be
 * resolved, else in network order (0xFFFF: no destination). */
typedef struct snmp_comm_addr {
    uint32_t domain;
    char *local_host_name;
    char *local_service;
    uint16_t local_port;
    char *local_host;
    snmp_IPaddress local_address;
    uint16_t dest_port;
    char *dest_host;
    snmp_IPaddress dest_address;
    int32_t socket;
} snmp_comm_addr;

typedef struct snmp_comm_addr_elem {
    uint32_t handle;
    snmp_comm_addr *addr;
    void *data; /* the caller's, freed with the element */
    struct snmp_comm_addr_elem *next;
} snmp_comm_addr_elem;

typedef struct snmp_comm_list {
    snmp_comm_addr_elem *first;
    snmp_comm_addr_elem *last;
    uint64_t count;
} snmp_comm_list;

/* The peer of a handle: for UDP its port (network order) and address, for TCP the socket. */
typedef struct snmp_comm_dest_id {
    uint16_t port;
    snmp_IPaddress address;
    int64_t socket;
} snmp_comm_dest_id;

extern snmp_comm_list tcp_connect_ports, tcp_comm_ports, udp_comm_ports, ipx_connl_ports,
    shm_comm_ports, nbi_connl_ports, sna_comm_ports;
extern int snmp_comm_is_initialized;
extern uint32_t snmp_comm_init_mask;
extern int snmp_comm_local_pid;
extern int last_socket_error;

int init_snmp_communication(uint32_t mask);
int init_snmp_comm_addr(uint32_t domain, snmp_comm_addr *addr);
uint32_t set_snmp_communication_debug(uint32_t level);

int create_snmp_communication_handle(snmp_comm_addr *addr, uint32_t *handle);
int connect_snmp_communication_handle(snmp_comm_addr *addr, uint32_t *handle);
int close_snmp_communication_handle(uint32_t handle);
int send_snmp_communication_data(uint32_t handle, const void *bytes, uint32_t length);
int send_snmp_communication_data_to(uint32_t handle, const snmp_comm_addr *dest, const void *bytes,
                                    uint32_t length);
/* Waits up to timeout seconds (-1: no limit, 0: poll) for a datagram on the handle, or on every
 * handle when *handle is 0 (then *handle names the handle that received).  A null *buffer
 * takes the layer's own buffer of 8192 bytes. */
int await_snmp_communication_data(uint32_t *handle, int timeout, uint8_t **buffer,
                                  uint32_t buffer_size, uint32_t *received);
void get_snmp_communication_dest_id(uint32_t handle, snmp_comm_dest_id *id);
int get_snmp_communication_descriptor(uint32_t handle, int64_t *descriptor);
void cleanup_snmp_communication(uint32_t mask);
snmp_comm_addr *get_snmp_comm_addr(uint32_t handle);
snmp_comm_addr_elem *get_snmp_comm_addr_elem(uint32_t handle);

int snmp_comm_init_ip(void);
int snmp_comm_close_ip(void);
int init_snmp_comm_addr_ip(uint32_t domain, snmp_comm_addr *addr);

snmp_comm_addr *new_comm_addr(void);
void delete_comm_addr(snmp_comm_addr *addr);
void delete_comm_addr_contents_only(snmp_comm_addr *addr);
int copy_snmp_comm_addr(snmp_comm_addr *target, const snmp_comm_addr *source, uint32_t parts);
int compare_snmp_comm_addr(const snmp_comm_addr *a, const snmp_comm_addr *b, uint32_t parts);
int resolve_comm_local_address(snmp_comm_addr *addr);
int resolve_comm_dest_address(snmp_comm_addr *addr);

snmp_comm_addr_elem *new_comm_addr_elem(snmp_comm_addr *addr, uint32_t protocol_type, void *data);
snmp_comm_addr_elem *first_comm_addr_elem(snmp_comm_list *list);
uint32_t add_comm_addr_elem(snmp_comm_list *list, snmp_comm_addr_elem *elem);
int delete_comm_addr_handle(snmp_comm_list *list, uint32_t handle);
int delete_comm_addr_elem(snmp_comm_list *list, snmp_comm_addr_elem *elem);
snmp_comm_addr_elem *query_snmp_comm_handle(snmp_comm_list *list, uint32_t handle);
uint32_t query_comm_handle_for_comm_addr(snmp_comm_list *list, const snmp_comm_addr *addr,
                                         uint32_t parts);
/* Files a handle for the pair (local part of local, destination part of dest) unless the list
 * holds one already (-20, with that handle).  A pair has no socket; it serves look-ups. */
int create_handle_if_not_existing(snmp_comm_list *list, const snmp_comm_addr *local,
                                  const snmp_comm_addr *dest, void *data, uint32_t *handle);
uint32_t snmp_comm_protocol_type(uint32_t handle);

char *get_local_host_address(void);
snmp_IPaddress get_local_ip_address(void);

/* Test seams: the next serial number, and the system's sendto. */
void snmp_comm_set_next_serial(uint32_t serial);
typedef long (*snmp_comm_sendto_fn)(int fd, const void *bytes, unsigned long length, int flags,
                                    const struct sockaddr *to, unsigned int to_length);
void snmp_comm_set_sendto(snmp_comm_sendto_fn fn);

#ifdef __cplusplus
}
#endif

#endif
