/* The SNMP library's transport over UDP (TCP records are carried but never opened). */
#include "snmp_comm.h"

#include <arpa/inet.h>
#include <errno.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <time.h>
#include <unistd.h>

#include "snmp_print.h"

snmp_comm_list tcp_connect_ports, tcp_comm_ports, udp_comm_ports, ipx_connl_ports, shm_comm_ports,
    nbi_connl_ports, sna_comm_ports;
int snmp_comm_is_initialized;
uint32_t snmp_comm_init_mask;
int snmp_comm_local_pid;
int last_socket_error;

static uint32_t hid;
static snmp_comm_addr_elem *current_addr_elem;
static char comm_host_name[257];
static int comm_host_name_cached;
static snmp_IPaddress comm_local_ip;
static int comm_local_ip_cached;
static uint8_t bufferip[SNMP_COMM_BUFFER_SIZE];
static struct sockaddr_storage comm_last_sender;

static long comm_system_sendto(int fd, const void *bytes, unsigned long length, int flags,
                               const struct sockaddr *to, unsigned int to_length) {
    return (long)sendto(fd, bytes, length, flags, to, (socklen_t)to_length);
}
static snmp_comm_sendto_fn comm_sendto = comm_system_sendto;

void snmp_comm_set_sendto(snmp_comm_sendto_fn fn) { comm_sendto = fn ? fn : comm_system_sendto; }
void snmp_comm_set_next_serial(uint32_t serial) { hid = serial & 0xFFFFFFu; }

/* ---- diagnostics ---- */

static const char *comm_time_of_day(char *text, size_t size) {
    struct timeval tv;
    gettimeofday(&tv, NULL);
    struct tm tm;
    localtime_r(&tv.tv_sec, &tm);
    snprintf(text, size, "%02d:%02d:%02d.%06ld", tm.tm_hour, tm.tm_min, tm.tm_sec, (long)tv.tv_usec);
    return text;
}

static int comm_report_at(int code, int line, const char *function) {
    if (code != 0 && snmp_mp_check_debug_level(0x1)) {
        char tod[32];
        printf("[%s] %s (%d): %s() error=%d (%s)\n", comm_time_of_day(tod, sizeof tod), "snmp_comm.c",
               line, function, code, snmp_mp_perror(code));
    }
    return code;
}
#define comm_report(code) comm_report_at((code), __LINE__, __func__)

static void comm_trace_at(int line, const char *format, ...) __attribute__((format(printf, 2, 3)));
static void comm_trace_at(int line, const char *format, ...) {
    if (!snmp_mp_check_debug_level(0x4)) return;
    char tod[32];
    printf("[%s] (%d): %s (%d) ", comm_time_of_day(tod, sizeof tod), (int)getpid(), "snmp_comm.c", line);
    va_list ap;
    va_start(ap, format);
    vprintf(format, ap);
    va_end(ap);
}
#define comm_trace(...) comm_trace_at(__LINE__, __VA_ARGS__)

static void snmp_comm_print_ip_errno(const char *label) {
    last_socket_error = errno;
    if (snmp_mp_check_debug_level(0x1)) fprintf(stderr, "%s: %s\n", label, strerror(last_socket_error));
}

static void print_ip_address(const char *label, const snmp_IPaddress *a, uint16_t port_net) {
    printf("\t%s\n\t\taddress: %s ", label, snmp_IPaddress_to_string(a));
    printf("\n\t\tport:    %u", (unsigned)ntohs(port_net));
    printf("\n");
}

static void comm_trace_parts(int line, const snmp_comm_addr *local, const snmp_comm_addr *dest) {
    if (!snmp_mp_check_debug_level(0x4)) return;
    comm_trace_at(line, "%s at line: %d\n", "snmp_comm.c", line);
    if (local) print_ip_address("ip-source address:", &local->local_address, local->local_port);
    if (dest && dest->dest_port != SNMP_COMM_NO_PORT_NUMBER)
        print_ip_address("ip-destination address:", &dest->dest_address, dest->dest_port);
}

uint32_t set_snmp_communication_debug(uint32_t level) { return snmp_mp_set_debug_level(level); }

/* ---- records ---- */

static char *comm_strdup(const char *s) { return s ? strdup(s) : NULL; }

snmp_comm_addr *new_comm_addr(void) { return calloc(1, sizeof(snmp_comm_addr)); }

void delete_comm_addr_contents_only(snmp_comm_addr *addr) {
    if (!addr) return;
    free(addr->local_host_name);
    free(addr->local_service);
    free(addr->local_host);
    free(addr->dest_host);
    addr->local_host_name = addr->local_service = addr->local_host = addr->dest_host = NULL;
}

void delete_comm_addr(snmp_comm_addr *addr) {
    if (!addr) return;
    delete_comm_addr_contents_only(addr);
    free(addr);
}

static int comm_ip_domain(uint32_t domain) {
    return domain == SNMP_COMM_DOMAIN_TCP || domain == SNMP_COMM_DOMAIN_UDP;
}

int init_snmp_comm_addr_ip(uint32_t domain, snmp_comm_addr *addr) {
    addr->domain = domain;
    addr->local_host_name = NULL;
    if (!comm_ip_domain(domain)) return comm_report(SNMP_COMM_DOMAIN_NOT_SUPPORTED);
    addr->local_service = NULL;
    addr->local_port = 0;
    addr->local_host = NULL;
    memset(&addr->local_address, 0, sizeof addr->local_address);
    addr->dest_port = SNMP_COMM_NO_PORT_NUMBER;
    addr->dest_host = NULL;
    memset(&addr->dest_address, 0, sizeof addr->dest_address);
    return 0;
}

int init_snmp_comm_addr(uint32_t domain, snmp_comm_addr *addr) {
    if (!addr) return comm_report(SNMP_COMM_INVALID_ARGUMENT);
    if ((domain & snmp_comm_init_mask) == 0) return comm_report(SNMP_COMM_NOT_INITIALIZED);
    return init_snmp_comm_addr_ip(domain, addr);
}

int copy_snmp_comm_addr(snmp_comm_addr *target, const snmp_comm_addr *source, uint32_t parts) {
    if (!target || !source) return comm_report(SNMP_COMM_INVALID_ARGUMENT);
    target->domain = source->domain;
    if (!comm_ip_domain(source->domain)) return comm_report(SNMP_COMM_DOMAIN_NOT_SUPPORTED);
    if (parts & SNMP_COMM_LOCAL_PART) {
        free(target->local_service);
        free(target->local_host);
        free(target->local_host_name);
        target->local_service = comm_strdup(source->local_service);
        target->local_port = source->local_port;
        target->local_host = comm_strdup(source->local_host);
        target->local_address = source->local_address;
        target->local_host_name = comm_strdup(source->local_host_name);
    } else {
        free(target->local_host_name);
        target->local_host_name = NULL;
    }
    if (parts & SNMP_COMM_DEST_PART) {
        free(target->dest_host);
        target->dest_port = source->dest_port;
        target->dest_host = comm_strdup(source->dest_host);
        target->dest_address = source->dest_address;
    }
    return 0;
}

int compare_snmp_comm_addr(const snmp_comm_addr *a, const snmp_comm_addr *b, uint32_t parts) {
    if (!a || !b || a->domain != b->domain || !comm_ip_domain(a->domain)) return -1;
    if ((parts & SNMP_COMM_LOCAL_PART) &&
        (a->local_port != b->local_port || are_equal_snmp_IPaddresses(&a->local_address, &b->local_address) != 1))
        return -1;
    if ((parts & SNMP_COMM_DEST_PART) &&
        (a->dest_port != b->dest_port || are_equal_snmp_IPaddresses(&a->dest_address, &b->dest_address) != 1))
        return -1;
    return 0;
}

/* ---- host name and address caches ---- */

char *get_local_host_address(void) {
    if (!comm_host_name_cached) {
        char name[257] = {0};
        if (gethostname(name, 256) != 0) {
            snmp_comm_print_ip_errno("get_local_host_address() error:");
            return NULL;
        }
        memcpy(comm_host_name, name, sizeof comm_host_name);
        comm_host_name_cached = 1;
    }
    return strdup(comm_host_name);
}

snmp_IPaddress get_local_ip_address(void) {
    if (!comm_local_ip_cached) {
        char *name = get_local_host_address();
        if (name) comm_local_ip = lookup_snmp_IPaddress(name);
        free(name);
        comm_local_ip_cached = 1;
    }
    return comm_local_ip;
}

/* ---- resolution ---- */

int resolve_comm_local_address(snmp_comm_addr *addr) {
    if (!comm_ip_domain(addr->domain)) return comm_report(SNMP_COMM_DOMAIN_NOT_SUPPORTED);
    if (addr->local_service) {
        char buf[1024];
        struct servent se, *found = NULL;
        getservbyname_r(addr->local_service, addr->domain == SNMP_COMM_DOMAIN_TCP ? "tcp" : "udp", &se, buf,
                        sizeof buf, &found);
        if (found)
            addr->local_port = (uint16_t)found->s_port;
        else if (addr->local_port == SNMP_COMM_NO_PORT_NUMBER)
            return comm_report(SNMP_COMM_UNDEFINED);
        else
            addr->local_port = htons(addr->local_port);
    } else if (addr->local_port != SNMP_COMM_NO_PORT_NUMBER) {
        addr->local_port = htons(addr->local_port);
    }
    if (addr->local_host) addr->local_address = lookup_snmp_IPaddress(addr->local_host);
    free(addr->local_host_name);
    addr->local_host_name = get_local_host_address();
    return 0;
}

int resolve_comm_dest_address(snmp_comm_addr *addr) {
    if (!comm_ip_domain(addr->domain)) return comm_report(SNMP_COMM_DOMAIN_NOT_SUPPORTED);
    if (!addr->dest_host) return 0;
    if (addr->dest_port == SNMP_COMM_NO_PORT_NUMBER) return comm_report(SNMP_COMM_UNDEFINED);
    addr->dest_port = htons(addr->dest_port);
    addr->dest_address = lookup_snmp_IPaddress(addr->dest_host);
    return 0;
}

static int solve_destination_address(const snmp_comm_addr *addr, struct sockaddr_storage *sa, socklen_t *len) {
    memset(sa, 0, sizeof *sa);
    *len = 0;
    if (addr->domain == SNMP_COMM_DOMAIN_TCP) return 0;
    if (addr->domain != SNMP_COMM_DOMAIN_UDP) return comm_report(SNMP_COMM_DOMAIN_NOT_SUPPORTED);
    if (addr->dest_address.family == 1) {
        struct sockaddr_in *in = (struct sockaddr_in *)sa;
        in->sin_family = AF_INET;
        in->sin_port = addr->dest_port;
        memcpy(&in->sin_addr, addr->dest_address.address, 4);
        *len = sizeof *in;
    } else if (addr->dest_address.family == 2) {
        struct sockaddr_in6 *in6 = (struct sockaddr_in6 *)sa;
        in6->sin6_family = AF_INET6;
        in6->sin6_port = addr->dest_port;
        memcpy(&in6->sin6_addr, addr->dest_address.address, 16);
        *len = sizeof *in6;
    } else {
        *len = sizeof(struct sockaddr_in6);
    }
    return 0;
}

/* ---- lists ---- */

snmp_comm_addr_elem *new_comm_addr_elem(snmp_comm_addr *addr, uint32_t protocol_type, void *data) {
    snmp_comm_addr_elem *e = calloc(1, sizeof *e);
    if (!e) {
        comm_report(SNMP_COMM_OUT_OF_MEMORY);
        return NULL;
    }
    e->handle = protocol_type;
    e->addr = addr;
    e->data = data;
    return e;
}

snmp_comm_addr_elem *first_comm_addr_elem(snmp_comm_list *list) { return list ? list->first : NULL; }

uint32_t add_comm_addr_elem(snmp_comm_list *list, snmp_comm_addr_elem *elem) {
    if (!list || !elem) return SNMP_COMM_NO_HANDLE;
    elem->handle += hid;
    hid = (hid + 1) & 0xFFFFFFu;
    snmp_comm_addr_elem *prev = NULL, *cur = list->first;
    while (cur && cur->handle <= elem->handle) {
        prev = cur;
        cur = cur->next;
    }
    elem->next = cur;
    if (prev)
        prev->next = elem;
    else
        list->first = elem;
    if (!cur) list->last = elem;
    list->count++;
    return elem->handle;
}

int delete_comm_addr_handle(snmp_comm_list *list, uint32_t handle) {
    if (!list) return 0;
    snmp_comm_addr_elem *prev = NULL, *cur = list->first;
    while (cur && cur->handle != handle) {
        prev = cur;
        cur = cur->next;
    }
    if (!cur) return 0;
    if (cur == current_addr_elem) current_addr_elem = NULL;
    if (prev)
        prev->next = cur->next;
    else
        list->first = cur->next;
    if (list->last == cur) list->last = prev;
    delete_comm_addr(cur->addr);
    free(cur->data);
    memset(cur, 0, sizeof *cur);
    free(cur);
    list->count--;
    return 0;
}

int delete_comm_addr_elem(snmp_comm_list *list, snmp_comm_addr_elem *elem) {
    if (!elem) return comm_report(SNMP_COMM_INVALID_ARGUMENT);
    return delete_comm_addr_handle(list, elem->handle);
}

snmp_comm_addr_elem *query_snmp_comm_handle(snmp_comm_list *list, uint32_t handle) {
    if (current_addr_elem && current_addr_elem->handle == handle) return current_addr_elem;
    current_addr_elem = NULL;
    for (snmp_comm_addr_elem *e = list ? list->first : NULL; e; e = e->next)
        if (e->handle == handle) return current_addr_elem = e;
    return NULL;
}

uint32_t query_comm_handle_for_comm_addr(snmp_comm_list *list, const snmp_comm_addr *addr, uint32_t parts) {
    for (snmp_comm_addr_elem *e = list ? list->first : NULL; e; e = e->next)
        if (compare_snmp_comm_addr(e->addr, addr, parts) == 0) return e->handle;
    return SNMP_COMM_NO_HANDLE;
}

int create_handle_if_not_existing(snmp_comm_list *list, const snmp_comm_addr *local, const snmp_comm_addr *dest,
                                  void *data, uint32_t *handle) {
    if (!handle || !local || !dest) return comm_report(SNMP_COMM_INVALID_ARGUMENT);
    *handle = SNMP_COMM_NO_HANDLE;
    snmp_comm_addr *pair = new_comm_addr();
    if (!pair) return comm_report(SNMP_COMM_OUT_OF_MEMORY);
    pair->socket = -1; /* a pair has no socket of its own */
    int rc = copy_snmp_comm_addr(pair, local, SNMP_COMM_LOCAL_PART);
    if (rc == 0) {
        rc = copy_snmp_comm_addr(pair, dest, SNMP_COMM_DEST_PART);
        pair->domain = local->domain;
    }
    if (rc != 0) {
        delete_comm_addr(pair);
        return rc;
    }
    uint32_t found = query_comm_handle_for_comm_addr(list, pair, SNMP_COMM_LOCAL_PART | SNMP_COMM_DEST_PART);
    if (found != SNMP_COMM_NO_HANDLE) {
        delete_comm_addr(pair);
        *handle = found;
        return comm_report(SNMP_COMM_HANDLE_EXISTS);
    }
    /* A pair is filed with the protocol type of its domain's communication handles. */
    uint32_t type = pair->domain == SNMP_COMM_DOMAIN_TCP ? SNMP_COMM_TCP_COMM : SNMP_COMM_UDP_COMM;
    snmp_comm_addr_elem *e = new_comm_addr_elem(pair, type, data);
    if (!e) {
        delete_comm_addr(pair);
        return comm_report(SNMP_COMM_UNDEFINED);
    }
    uint32_t h = add_comm_addr_elem(list, e);
    if (h == SNMP_COMM_NO_HANDLE) {
        e->data = NULL;
        free(e);
        delete_comm_addr(pair);
        return comm_report(SNMP_COMM_UNDEFINED);
    }
    *handle = h;
    return 0;
}

uint32_t snmp_comm_protocol_type(uint32_t handle) { return handle & 0xFF000000u; }

static snmp_comm_list *comm_list_of(uint32_t type) {
    switch (type) {
    case SNMP_COMM_TCP_CONNECT: return &tcp_connect_ports;
    case SNMP_COMM_TCP_COMM: return &tcp_comm_ports;
    case SNMP_COMM_UDP_COMM: return &udp_comm_ports;
    case SNMP_COMM_IPX_CONNL: return &ipx_connl_ports;
    case SNMP_COMM_SHM_COMM: return &shm_comm_ports;
    case SNMP_COMM_NBI_CONNL: return &nbi_connl_ports;
    case SNMP_COMM_SNA_COMM: return &sna_comm_ports;
    default: return NULL;
    }
}

snmp_comm_addr_elem *get_snmp_comm_addr_elem(uint32_t handle) {
    snmp_comm_list *list = comm_list_of(snmp_comm_protocol_type(handle));
    if (!list) {
        comm_report(SNMP_COMM_INVALID_HANDLE);
        return NULL;
    }
    return query_snmp_comm_handle(list, handle);
}

snmp_comm_addr *get_snmp_comm_addr(uint32_t handle) {
    snmp_comm_addr_elem *e = get_snmp_comm_addr_elem(handle);
    return e ? e->addr : NULL;
}

/* ---- initialisation ---- */

int snmp_comm_init_ip(void) { return 0; }
int snmp_comm_close_ip(void) { return 0; }

int init_snmp_communication(uint32_t mask) {
    if (!snmp_comm_is_initialized) {
        memset(&tcp_connect_ports, 0, sizeof tcp_connect_ports);
        memset(&tcp_comm_ports, 0, sizeof tcp_comm_ports);
        memset(&udp_comm_ports, 0, sizeof udp_comm_ports);
        memset(&ipx_connl_ports, 0, sizeof ipx_connl_ports);
        memset(&shm_comm_ports, 0, sizeof shm_comm_ports);
        memset(&nbi_connl_ports, 0, sizeof nbi_connl_ports);
        memset(&sna_comm_ports, 0, sizeof sna_comm_ports);
        snmp_comm_local_pid = (int)getpid();
        snmp_comm_is_initialized = 1;
    }
    if ((mask & 0x3u) && !(snmp_comm_init_mask & SNMP_COMM_DOMAIN_UDP)) {
        int rc = snmp_comm_init_ip();
        if (rc != 0) return comm_report(rc);
        snmp_comm_init_mask |= 0x3u;
    }
    return 0;
}

/* ---- handles ---- */

static void snmp_comm_close_socket(int fd) {
    if (fd >= 0) close(fd);
}

static uint32_t setup_udp_port(snmp_comm_addr *addr) {
    comm_trace_parts(__LINE__, addr, addr);
    int fd = socket(AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    int family = AF_INET6;
    if (fd < 0) {
        snmp_comm_print_ip_errno("setup_udp_port(), socket(6)");
        comm_trace("Couldn't open AF_INET6 socket, trying AF_INET\n");
        fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        family = AF_INET;
        if (fd < 0) {
            snmp_comm_print_ip_errno("setup_udp_port(), socket()");
            return SNMP_COMM_NO_HANDLE;
        }
    }
    struct sockaddr_storage ss;
    memset(&ss, 0, sizeof ss);
    socklen_t len;
    if (family == AF_INET6) {
        struct sockaddr_in6 *in6 = (struct sockaddr_in6 *)&ss;
        in6->sin6_family = AF_INET6;
        in6->sin6_addr = in6addr_any;
        in6->sin6_port = addr->local_port;
        len = sizeof *in6;
    } else {
        struct sockaddr_in *in = (struct sockaddr_in *)&ss;
        in->sin_family = AF_INET;
        in->sin_addr.s_addr = htonl(INADDR_ANY);
        in->sin_port = addr->local_port;
        len = sizeof *in;
    }
    if (bind(fd, (struct sockaddr *)&ss, len) != 0) {
        snmp_comm_print_ip_errno("setup_udp_port(), bind()");
        snmp_comm_close_socket(fd);
        return SNMP_COMM_NO_HANDLE;
    }
    if (addr->local_port == 0) {
        len = sizeof ss;
        if (getsockname(fd, (struct sockaddr *)&ss, &len) != 0) {
            snmp_comm_print_ip_errno("setup_udp_port(), getsockname()");
            snmp_comm_close_socket(fd);
            return SNMP_COMM_NO_HANDLE;
        }
        memset(&addr->local_address, 0, sizeof addr->local_address);
        if (ss.ss_family == AF_INET6) {
            const struct sockaddr_in6 *in6 = (const struct sockaddr_in6 *)&ss;
            addr->local_address.family = 2;
            memcpy(addr->local_address.address, &in6->sin6_addr, 16);
            addr->local_port = in6->sin6_port;
        } else {
            const struct sockaddr_in *in = (const struct sockaddr_in *)&ss;
            addr->local_address.family = 1;
            memcpy(addr->local_address.address, &in->sin_addr, 4);
            addr->local_port = in->sin_port;
        }
    }
    if (snmp_mp_check_debug_level(0x2))
        printf("IP: Bound fd %d to address %s port %u\n", fd, snmp_IPaddress_to_string(&addr->local_address),
               (unsigned)ntohs(addr->local_port));
    addr->socket = fd;
    snmp_comm_addr_elem *e = new_comm_addr_elem(addr, SNMP_COMM_UDP_COMM, NULL);
    if (!e) {
        snmp_comm_close_socket(fd);
        return SNMP_COMM_NO_HANDLE;
    }
    uint32_t h = add_comm_addr_elem(&udp_comm_ports, e);
    if (h == SNMP_COMM_NO_HANDLE) {
        free(e);
        snmp_comm_close_socket(fd);
    }
    return h;
}

static int open_handle_ip(snmp_comm_addr *caller, uint32_t *handle, int connecting) {
    snmp_comm_init_ip();
    snmp_comm_addr *copy = new_comm_addr();
    if (!copy) return comm_report(SNMP_COMM_OUT_OF_MEMORY);
    int rc = copy_snmp_comm_addr(copy, caller, SNMP_COMM_LOCAL_PART | SNMP_COMM_DEST_PART);
    if (rc == 0) rc = resolve_comm_local_address(copy);
    if (rc == 0) rc = resolve_comm_dest_address(copy);
    if (rc != 0) {
        delete_comm_addr(copy);
        return rc;
    }
    last_socket_error = 0;
    uint32_t h = SNMP_COMM_NO_HANDLE;
    (void)connecting; /* TCP set-up opens nothing, for either side */
    if (copy->domain == SNMP_COMM_DOMAIN_UDP) h = setup_udp_port(copy);
    *handle = h;
    if (h == SNMP_COMM_NO_HANDLE) {
        delete_comm_addr(copy);
        return comm_report(last_socket_error == EADDRINUSE ? SNMP_COMM_ADDRESS_IN_USE : SNMP_COMM_NO_PORT);
    }
    return 0;
}

static int open_handle(snmp_comm_addr *addr, uint32_t *handle, int connecting) {
    const char *what = connecting ? "connect_snmp_communication_handle" : "create_snmp_communication_handle";
    if (!addr || !handle) return comm_report(SNMP_COMM_INVALID_ARGUMENT);
    comm_trace("%s() request for domain %x\n", what, addr->domain);
    int rc;
    if ((addr->domain & snmp_comm_init_mask) == 0)
        rc = SNMP_COMM_NOT_INITIALIZED;
    else if (!comm_ip_domain(addr->domain))
        rc = SNMP_COMM_INVALID_HANDLE;
    else
        rc = open_handle_ip(addr, handle, connecting);
    comm_trace("%s() done with result %d\n", what, rc);
    return comm_report(rc);
}

int create_snmp_communication_handle(snmp_comm_addr *addr, uint32_t *handle) { return open_handle(addr, handle, 0); }

int connect_snmp_communication_handle(snmp_comm_addr *addr, uint32_t *handle) { return open_handle(addr, handle, 1); }

int close_snmp_communication_handle(uint32_t handle) {
    comm_trace("close_snmp_communication_handle() request for handle %8.8X\n", handle);
    int rc;
    uint32_t type = snmp_comm_protocol_type(handle);
    if (!snmp_comm_is_initialized) {
        rc = SNMP_COMM_NOT_INITIALIZED;
    } else if (type != SNMP_COMM_TCP_CONNECT && type != SNMP_COMM_TCP_COMM && type != SNMP_COMM_UDP_COMM) {
        rc = SNMP_COMM_INVALID_HANDLE;
    } else {
        snmp_comm_list *list = comm_list_of(type);
        snmp_comm_addr_elem *e = query_snmp_comm_handle(list, handle);
        if (e && e->addr) snmp_comm_close_socket(e->addr->socket);
        rc = delete_comm_addr_handle(list, handle);
    }
    comm_trace("close_snmp_communication_handle() done with result %d\n", rc);
    return comm_report(rc);
}

static int comm_sendto_all(int fd, const void *bytes, uint32_t length, const struct sockaddr *to, socklen_t len,
                           const char *label) {
    long sent = comm_sendto(fd, bytes, length, 0, to, len);
    if (sent < 0) {
        snmp_comm_print_ip_errno(label);
        return SNMP_COMM_IO_ERROR;
    }
    /* A datagram that left short is a lost message, not a success. */
    if ((unsigned long)sent != length) return SNMP_COMM_IO_ERROR;
    return 0;
}

static int send_snmp_communication_data_ip(snmp_comm_addr_elem *e, const void *bytes, uint32_t length) {
    if (!e || !e->addr) return SNMP_COMM_INVALID_HANDLE;
    snmp_comm_addr *a = e->addr;
    if (a->domain == SNMP_COMM_DOMAIN_TCP) return 0;
    if (a->domain != SNMP_COMM_DOMAIN_UDP) return SNMP_COMM_DOMAIN_UNKNOWN;
    if (a->dest_port == SNMP_COMM_NO_PORT_NUMBER) return SNMP_COMM_NO_DESTINATION;
    struct sockaddr_storage ss;
    socklen_t len;
    solve_destination_address(a, &ss, &len);
    return comm_sendto_all(a->socket, bytes, length, (struct sockaddr *)&ss, len,
                           "send_snmp_communication_data_ip(), sendto()\n");
}

int send_snmp_communication_data(uint32_t handle, const void *bytes, uint32_t length) {
    comm_trace("send_snmp_communication_data() request for handle %x\n", handle);
    if (!snmp_comm_is_initialized) return comm_report(SNMP_COMM_NOT_INITIALIZED);
    uint32_t type = snmp_comm_protocol_type(handle);
    if (type != SNMP_COMM_TCP_COMM && type != SNMP_COMM_UDP_COMM) return comm_report(SNMP_COMM_INVALID_HANDLE);
    int rc = send_snmp_communication_data_ip(query_snmp_comm_handle(comm_list_of(type), handle), bytes, length);
    comm_trace("send_snmp_communication_data() done with result %d\n", rc);
    return comm_report(rc);
}

static int send_snmp_communication_data_to_ip(snmp_comm_addr_elem *e, const snmp_comm_addr *dest,
                                              const void *bytes, uint32_t length) {
    if (!e || !e->addr || !dest) return SNMP_COMM_INVALID_HANDLE;
    snmp_comm_addr *a = e->addr;
    if (a->domain != SNMP_COMM_DOMAIN_UDP) return SNMP_COMM_DOMAIN_UNKNOWN;
    snmp_comm_addr work;
    memset(&work, 0, sizeof work);
    int rc = copy_snmp_comm_addr(&work, dest, SNMP_COMM_DEST_PART);
    if (rc == 0) rc = resolve_comm_dest_address(&work);
    struct sockaddr_storage ss;
    socklen_t len = 0;
    if (rc == 0) rc = solve_destination_address(&work, &ss, &len);
    if (rc == 0) comm_trace_parts(__LINE__, a, &work);
    snmp_IPaddress target = work.dest_address;
    uint16_t port = work.dest_port;
    delete_comm_addr_contents_only(&work);
    if (rc != 0) return rc;

    struct sockaddr_storage own;
    socklen_t own_len = sizeof own;
    int family;
    if (getsockname(a->socket, (struct sockaddr *)&own, &own_len) != 0) {
        snmp_comm_print_ip_errno("send_snmp_communication_data_to(), getsockname()\n");
        printf("Assuming socket %d is IPv6-capable. If assumption is wrong, sendto() will fail.\n", a->socket);
        family = AF_INET6;
    } else {
        family = own.ss_family;
    }
    if (family == AF_INET) {
        if (target.family == 2) return SNMP_COMM_IO_ERROR;
    } else if (family == AF_INET6) {
        if (target.family == 1) {
            struct sockaddr_in6 *in6 = (struct sockaddr_in6 *)&ss;
            memset(&ss, 0, sizeof ss);
            in6->sin6_family = AF_INET6;
            in6->sin6_port = port;
            ipv4_map_to_ipv6((uint8_t *)&in6->sin6_addr, target.address);
            len = sizeof *in6;
        }
    } else {
        memset(&ss, 0, sizeof ss);
        len = 0;
    }
    return comm_sendto_all(a->socket, bytes, length, (struct sockaddr *)&ss, len,
                           "send_snmp_communication_data_to(), sendto()\n");
}

int send_snmp_communication_data_to(uint32_t handle, const snmp_comm_addr *dest, const void *bytes, uint32_t length) {
    comm_trace("send_snmp_communication_data_to() request for handle %8.8X\n", handle);
    if (!snmp_comm_is_initialized) return comm_report(SNMP_COMM_NOT_INITIALIZED);
    if (snmp_comm_protocol_type(handle) != SNMP_COMM_UDP_COMM) return comm_report(SNMP_COMM_INVALID_HANDLE);
    int rc = send_snmp_communication_data_to_ip(query_snmp_comm_handle(&udp_comm_ports, handle), dest, bytes, length);
    comm_trace("send_snmp_communication_data_to() done with result %d\n", rc);
    return comm_report(rc);
}

/* ---- waiting ---- */

typedef struct comm_poll_set {
    struct pollfd *fds;
    size_t count, capacity;
} comm_poll_set;

static int comm_poll_add(comm_poll_set *set, int fd) {
    if (set->count == set->capacity) {
        size_t cap = set->capacity ? set->capacity * 2 : 16;
        struct pollfd *n = realloc(set->fds, cap * sizeof *n);
        if (!n) return SNMP_COMM_OUT_OF_MEMORY;
        set->fds = n;
        set->capacity = cap;
    }
    set->fds[set->count].fd = fd;
    set->fds[set->count].events = POLLIN;
    set->fds[set->count].revents = 0;
    set->count++;
    return 0;
}

static int comm_fd_ready(const comm_poll_set *set, int fd) {
    for (size_t i = 0; i < set->count; i++)
        if (set->fds[i].fd == fd) return (set->fds[i].revents & (POLLIN | POLLERR | POLLHUP)) != 0;
    return 0;
}

static int query_snmp_read_fds(uint32_t handle, comm_poll_set *set) {
    if (handle == SNMP_COMM_ANY_HANDLE) {
        snmp_comm_list *lists[] = {&tcp_connect_ports, &tcp_comm_ports, &udp_comm_ports};
        for (int l = 0; l < 3; l++)
            for (snmp_comm_addr_elem *e = lists[l]->first; e; e = e->next)
                if (e->addr && comm_poll_add(set, e->addr->socket) != 0) return SNMP_COMM_OUT_OF_MEMORY;
        return 0;
    }
    uint32_t type = snmp_comm_protocol_type(handle);
    if (type != SNMP_COMM_TCP_CONNECT && type != SNMP_COMM_TCP_COMM && type != SNMP_COMM_UDP_COMM)
        return SNMP_COMM_DOMAIN_UNKNOWN;
    snmp_comm_addr_elem *e = query_snmp_comm_handle(comm_list_of(type), handle);
    if (!e || !e->addr) return SNMP_COMM_INVALID_HANDLE;
    return comm_poll_add(set, e->addr->socket);
}

static snmp_comm_addr_elem *query_snmp_selected_handle(uint32_t *handle, const comm_poll_set *set) {
    if (*handle == SNMP_COMM_ANY_HANDLE) {
        snmp_comm_list *lists[] = {&tcp_connect_ports, &udp_comm_ports, &tcp_comm_ports};
        for (int l = 0; l < 3; l++)
            for (snmp_comm_addr_elem *e = lists[l]->first; e; e = e->next)
                if (e->addr && comm_fd_ready(set, e->addr->socket)) {
                    *handle = e->handle;
                    return e;
                }
        return NULL;
    }
    snmp_comm_addr_elem *e = query_snmp_comm_handle(comm_list_of(snmp_comm_protocol_type(*handle)), *handle);
    if (e && e->addr && comm_fd_ready(set, e->addr->socket)) return e;
    comm_trace("error: unexpected selected file descriptor\n");
    return NULL;
}

/* Waits with poll, which has no bound on descriptor numbers. */
static int snmp_comm_await_ip_event(uint32_t *handle, int timeout, snmp_comm_addr_elem **ready) {
    comm_poll_set set = {NULL, 0, 0};
    int rc = query_snmp_read_fds(*handle, &set);
    if (rc == 0) {
        int n = poll(set.fds, (nfds_t)set.count, timeout < 0 ? -1 : timeout * 1000);
        if (n < 0) {
            snmp_comm_print_ip_errno("snmp_comm_await_ip_event(), select()");
            rc = SNMP_COMM_IO_ERROR;
        } else if (n == 0) {
            rc = SNMP_COMM_TIMEOUT;
        } else {
            *ready = query_snmp_selected_handle(handle, &set);
            if (!*ready) rc = SNMP_COMM_UNDEFINED;
        }
    }
    free(set.fds);
    return rc;
}

static int await_snmp_communication_data_ip(uint32_t *handle, int timeout, uint8_t *buffer, uint32_t size,
                                            uint32_t *received) {
    snmp_comm_addr_elem *e = NULL;
    int rc = snmp_comm_await_ip_event(handle, timeout, &e);
    if (rc != 0) {
        if (snmp_mp_check_debug_level(0x1)) printf("await_snmp_communication_data_ip(): await event failed %d\n", rc);
        return rc;
    }
    uint32_t type = snmp_comm_protocol_type(*handle);
    if (type == SNMP_COMM_TCP_CONNECT || type == SNMP_COMM_TCP_COMM) return 0;
    if (type != SNMP_COMM_UDP_COMM) return SNMP_COMM_DOMAIN_UNKNOWN;
    comm_trace("await_snmp_communication_data_ip: rec_buf at %8.8X is %d size\n", (unsigned)(uintptr_t)buffer,
               (int)size);
    socklen_t len = sizeof comm_last_sender;
    ssize_t got = recvfrom(e->addr->socket, buffer, size, 0, (struct sockaddr *)&comm_last_sender, &len);
    if (got < 0) {
        snmp_comm_print_ip_errno("await_snmp_communication_data_ip(), recvfrom()");
        return SNMP_COMM_IO_ERROR;
    }
    comm_trace("await_snmp_communication_data_ip(): recvfrom got %d bytes\n", (int)got);
    if (got == 0) return SNMP_COMM_EOF;
    snmp_comm_addr *a = e->addr;
    memset(&a->dest_address, 0, sizeof a->dest_address);
    if (comm_last_sender.ss_family == AF_INET6) {
        const struct sockaddr_in6 *in6 = (const struct sockaddr_in6 *)&comm_last_sender;
        a->dest_port = in6->sin6_port;
        a->dest_address.family = 2;
        memcpy(a->dest_address.address, &in6->sin6_addr, 16);
    } else {
        const struct sockaddr_in *in = (const struct sockaddr_in *)&comm_last_sender;
        a->dest_port = in->sin_port;
        a->dest_address.family = 1;
        memcpy(a->dest_address.address, &in->sin_addr, 4);
    }
    *received = (uint32_t)got;
    return SNMP_COMM_DATA_RECEIVED;
}

int await_snmp_communication_data(uint32_t *handle, int timeout, uint8_t **buffer, uint32_t buffer_size,
                                  uint32_t *received) {
    if (!handle || !buffer || !received) return comm_report(SNMP_COMM_INVALID_ARGUMENT);
    comm_trace("await_snmp_communication_data(), handle %8.8X, timeout=%d, data_p=%p\n", *handle, timeout,
               (void *)*buffer);
    if (!snmp_comm_is_initialized) return comm_report(SNMP_COMM_NOT_INITIALIZED);
    if (!*buffer) {
        *buffer = bufferip;
        buffer_size = SNMP_COMM_BUFFER_SIZE;
    }
    *received = 0;
    if (timeout < -1) return comm_report(SNMP_COMM_INVALID_TIMEOUT);
    uint32_t type = snmp_comm_protocol_type(*handle);
    if (*handle != SNMP_COMM_ANY_HANDLE && type != SNMP_COMM_TCP_CONNECT && type != SNMP_COMM_TCP_COMM &&
        type != SNMP_COMM_UDP_COMM)
        return comm_report(SNMP_COMM_INVALID_HANDLE);
    int rc = await_snmp_communication_data_ip(handle, timeout, *buffer, buffer_size, received);
    comm_trace("await_snmp_communication_data() done with result %d\n", rc);
    return rc == SNMP_COMM_DATA_RECEIVED ? rc : comm_report(rc);
}

/* ---- identity, descriptor, clean-up ---- */

void get_snmp_communication_dest_id(uint32_t handle, snmp_comm_dest_id *id) {
    if (!id) return;
    memset(id, 0, sizeof *id);
    uint32_t type = snmp_comm_protocol_type(handle);
    if (type != SNMP_COMM_TCP_CONNECT && type != SNMP_COMM_TCP_COMM && type != SNMP_COMM_UDP_COMM) {
        comm_report(SNMP_COMM_INVALID_HANDLE);
        return;
    }
    snmp_comm_addr_elem *e = query_snmp_comm_handle(comm_list_of(type), handle);
    if (!e || !e->addr) {
        comm_report(SNMP_COMM_INVALID_ARGUMENT);
        return;
    }
    if (e->addr->domain == SNMP_COMM_DOMAIN_TCP) {
        id->socket = e->addr->socket;
    } else if (e->addr->domain == SNMP_COMM_DOMAIN_UDP) {
        id->port = e->addr->dest_port;
        id->address = e->addr->dest_address;
    } else {
        comm_report(SNMP_COMM_DOMAIN_NOT_SUPPORTED);
    }
}

int get_snmp_communication_descriptor(uint32_t handle, int64_t *descriptor) {
    uint32_t type = snmp_comm_protocol_type(handle);
    if (type != SNMP_COMM_TCP_CONNECT && type != SNMP_COMM_TCP_COMM && type != SNMP_COMM_UDP_COMM)
        return comm_report(SNMP_COMM_INVALID_HANDLE);
    snmp_comm_addr_elem *e = query_snmp_comm_handle(comm_list_of(type), handle);
    if (!e || !e->addr || !descriptor) return comm_report(SNMP_COMM_INVALID_ARGUMENT);
    if (!comm_ip_domain(e->addr->domain)) return comm_report(SNMP_COMM_DOMAIN_NOT_SUPPORTED);
    *descriptor = e->addr->socket;
    return 0;
}

void cleanup_snmp_communication(uint32_t mask) {
    if (!(mask & 0x3u)) return;
    snmp_comm_list *lists[] = {&tcp_connect_ports, &tcp_comm_ports, &udp_comm_ports};
    for (int l = 0; l < 3; l++) {
        snmp_comm_addr_elem *e;
        while ((e = first_comm_addr_elem(lists[l])) != NULL) {
            if (e->addr) snmp_comm_close_socket(e->addr->socket);
            delete_comm_addr_handle(lists[l], e->handle);
        }
    }
}
