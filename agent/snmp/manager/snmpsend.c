/* The manager's send drivers: the asynchronous ones put a request on the receiver's
 * sockets; the synchronous ones send on the session's own socket and read its answer. */
#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include "snmp_ed.h"
#include "snmp_print.h"
#include "snmpasync.h"
#include "snmplog.h"
#include "snmpmgr.h"
#include "ywn.h"

/* One buffer of this size takes every datagram of a synchronous exchange in turn; recvfrom() cuts
   a longer datagram to it. */
#define SNMP_SYNC_HOLDER_SIZE 4096

/* The PDU's bytes after a title, a community shown masked, to the trace at detail level. */
static void dumpBytes(const char *title, const uint8_t *bytes, int32_t length) {
    TRC1_FUNCTION();
    if (!TRC1_ON(TRC1_DETAIL) || length <= 0 || !bytes) return;
    /* Five characters for each byte, plus 256 for the title and layout: a PDU of 100 bytes gets
       756. */
    size_t size = 256 + (size_t)length * 5;
    char *text = calloc(1, size);
    if (!text) return;
    snprintf(text, size, "%s\n", title);
    uint32_t off = 0, cnt = 0;
    if (snmpCommunityBytes(bytes, (uint32_t)length, &off, &cnt) != 0) off = cnt = 0;
    dumpOctetMasked(bytes, (uint32_t)length, off, cnt, text, size);
    TRC1(TRC1_DETAIL, "%s", text);
    free(text);
}

/* The destination for a socket of the family: 0, or the failure. */
static int destination(const SnmpConfigEntry *t, int family, struct sockaddr_storage *ss, socklen_t *len) {
    TRC1_FUNCTION();
    /* Clearing the whole storage also zeroes the IPv6 flow label and scope id, which are not set
       below. */
    memset(ss, 0, sizeof *ss);
    if (family == AF_INET6) {
        struct sockaddr_in6 *a = (struct sockaddr_in6 *)ss;
        a->sin6_family = AF_INET6;
        a->sin6_port = htons(t->port);
        if (t->addressFamily == 2) {
            memcpy(&a->sin6_addr, t->address, 16);
        } else {
            /* An IPv4 target is written as an IPv4-mapped IPv6 address, the form in which a
               dual-stack socket reaches IPv4 hosts. */
            int rc = ipv4_map_to_ipv6((uint8_t *)&a->sin6_addr, t->address);
            if (rc != 0) {
                TRC1(TRC1_ERROR, "Error in v4 to v6 mapping: rc is %d", rc);
                return rc;
            }
        }
        *len = sizeof *a;
        return 0;
    }
    if (t->addressFamily == 2) {
        TRC1(TRC1_ERROR, "Cannot send to an IPv6 system with an IPv4 socket.");
        return -75;
    }
    struct sockaddr_in *a = (struct sockaddr_in *)ss;
    a->sin_family = AF_INET;
    a->sin_port = htons(t->port);
    memcpy(&a->sin_addr, t->address, 4);
    *len = sizeof *a;
    return 0;
}

static int sendOn(int fd, const SnmpPDU *pdu, const struct sockaddr_storage *ss, socklen_t len) {
    TRC1_FUNCTION();
    /* A datagram goes out whole or not at all, so a count other than the PDU's length is treated
       as a failure. */
    ssize_t n = sendto(fd, pdu->data, (size_t)pdu->length, 0, (const struct sockaddr *)ss, len);
    if (n != (ssize_t)pdu->length) {
        TRC1(TRC1_ERROR, "sendto() failed.");
        TRC1(TRC1_ERROR, "Errno is: %s", strerror(errno));
        return -75;
    }
    return 0;
}

/* Returns as soon as the datagram is handed to the socket. Nothing is read here, because the
   answer arrives on the receiver's socket. */
static int sendAsync(SnmpSession *session, SnmpPDU *pdu, const char *title) {
    if (!session || !pdu) return -69;
    dumpBytes(title, pdu->data, pdu->length);
    const SnmpConfigEntry *t = &session->target;
    int fd, family;
    /* An IPv4 target prefers the IPv4 socket. When that one is not open, it falls through to the
       IPv6 socket, and destination() then maps the address. */
    if (t->addressFamily == 1 && snmp_session_fd > 0) {
        fd = snmp_session_fd;
        family = AF_INET;
    } else {
        fd = snmp_session_fd6;
        family = AF_INET6;
    }
    struct sockaddr_storage ss;
    socklen_t len;
    int rc = destination(t, family, &ss, &len);
    if (rc != 0) return rc;
    if (fd <= 0) {
        TRC1_FUNCTION();
        TRC1(TRC1_ERROR, "Cannot send to an IPv6 system with an IPv4 socket.");
        return -75;
    }
    return sendOn(fd, pdu, &ss, len);
}

/* The request is already encoded in pdu->data, so the bindings and the caller are not needed to
   send it. */
int snmpSendv1RequestAsync(SnmpSession *session, SnmpPDU *pdu, VarBinds *varbinds, void *caller) {
    (void)varbinds;
    (void)caller;
    return sendAsync(session, pdu, "Sending SNMP PDU");
}

int snmpSendv3RequestAsync(SnmpSession *session, SnmpPDU *pdu, VarBinds *varbinds, void *caller) {
    (void)varbinds;
    (void)caller;
    return sendAsync(session, pdu, "Sending SNMP V3 PDU");
}

/* The session's own socket for the synchronous drivers, of its target's family. */
static int syncSocket(SnmpSession *s, int *family) {
    TRC1_FUNCTION();
    *family = s->target.addressFamily == 2 ? AF_INET6 : AF_INET;
    /* The socket is opened on first use and kept, so later requests leave from the same port. Its
       family is not stored, so the target's family must not change while it is open. */
    if (s->syncSocket >= 0) return s->syncSocket;
    int fd = socket(*family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        TRC1(TRC1_ERROR, "Could not open a socket for the session: %s", strerror(errno));
        return -75;
    }
    s->syncSocket = fd;
    return fd;
}

/* The monotonic clock keeps a deadline from moving when the system time is set. */
static int64_t nowMs(void) {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (int64_t)ts.tv_sec * 1000 + ts.tv_nsec / 1000000;
}

/* The synchronous exchange of both versions: sends (unless receiveOnly), then reads until an
 * answer of this request arrives or the wait ends.  Datagrams of other ids, other peers or
 * that do not authenticate are skipped; an SNMPv3 report of the request is acted on. */
static int sendSync(SnmpSession *s, SnmpPDU *pdu, int32_t waitInterval, SnmpDecodedPDU *decodedResponse,
                    int32_t receiveOnly, int v3) {
    TRC1_FUNCTION();
    dumpBytes(v3 ? "Sending SNMP V3 PDU" : "Sending SNMP PDU", pdu->data, pdu->length);
    int family;
    int fd = syncSocket(s, &family);
    if (fd < 0) return fd;
    struct sockaddr_storage dest;
    socklen_t destLen;
    int rc = destination(&s->target, family, &dest, &destLen);
    if (rc != 0) return rc;
    SnmpPDU *holder = calloc(1, sizeof *holder);
    if (holder) holder->data = malloc(SNMP_SYNC_HOLDER_SIZE);
    if (!holder || !holder->data) {
        free(holder);
        TRC1(TRC1_ERROR, "Storage could not be allocated for the response PDU");
        return -4;
    }
    /* With receiveOnly 1 nothing is sent, and the loop waits for the answer to the request id
       already in pdu. A failed send leaves rc set, which skips the loop but still reaches the
       frees at the end. */
    if (receiveOnly != 1) rc = sendOn(fd, pdu, &dest, destLen);
    /* waitInterval is in seconds: 5 puts the deadline 5000 ms ahead. Zero means no deadline, and
       poll() then waits without limit. */
    int64_t deadline = waitInterval > 0 ? nowMs() + (int64_t)waitInterval * 1000 : -1;
    int reports = 0, reportRc = 0;
    while (rc == 0) {
        int timeout = -1;
        if (deadline >= 0) {
            /* Worked out again on each pass, so skipped datagrams, signals and resends do not
               lengthen the total wait. */
            int64_t left = deadline - nowMs();
            if (left <= 0) {
                TRC1(TRC1_DETAIL, "Timeout occurred in select().");
                /* If an earlier report could not be handled, its code is returned instead of the
                   plain timeout -18, since it tells more about why no answer came. */
                rc = reportRc ? reportRc : -18;
                break;
            }
            /* poll() takes an int: 3,000,000 seconds would be 3,000,000,000 ms, above the limit of
               2,147,483,647. The shortened poll just ends early and the loop goes round again. */
            timeout = left > 0x7FFFFFFF ? 0x7FFFFFFF : (int)left;
        }
        struct pollfd p = {fd, POLLIN, 0};
        int n = poll(&p, 1, timeout);
        if (n < 0) {
            if (errno == EINTR) continue;
            TRC1(TRC1_ERROR, v3 ? "Error occurred in select()" : "Error occurred in select().");
            TRC1(TRC1_ERROR, "Errno is: %s", strerror(errno));
            rc = -75;
            break;
        }
        /* Goes back to the deadline check at the top, which is the one place where a timeout is
           decided. */
        if (n == 0) continue;
        struct sockaddr_storage from;
        socklen_t fromLen = sizeof from;
        /* poll() can announce a datagram that the kernel then drops, for instance for a bad
           checksum. Without MSG_DONTWAIT the read could block past the deadline. */
        ssize_t got = recvfrom(fd, holder->data, SNMP_SYNC_HOLDER_SIZE, MSG_DONTWAIT, (struct sockaddr *)&from, &fromLen);
        if (got < 0) {
            if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) continue;
            TRC1(TRC1_ERROR, "recvfrom() failed.");
            TRC1(TRC1_ERROR, "Errno is: %s", strerror(errno));
            rc = -75;
            break;
        }
        holder->length = (int32_t)got;
        dumpBytes("Response PDU", holder->data, holder->length);
        snmp_net_addr origin;
        snmpOriginOf(&from, &origin);
        SnmpDecodedPDU d = NULL;
        int prc = snmpParsePDU(&d, holder, &origin);
        if (prc != 0) {
            TRC1(TRC1_STATE, "Error: Failed to decode the received PDU, rc=%d", prc);
            continue;
        }
        /* Belongs to the parse just made, so it is fetched before another datagram is parsed. */
        int verdict = snmpLastParseVerdict();
        snmp_message *m = *d;
        int32_t id = m->request ? m->request->request_id : -1;
        /* An answer must be a response, carry this request's id and match the session. On success
           the decoded PDU passes to the caller, who has to free it; the paths below free it here. */
        if (m->pdu_type == SNMP_PDU_RESPONSE && id == pdu->requestId &&
            snmpResponseMatchesSession(s, m, verdict, &origin)) {
            if (v3) TRC1(TRC1_DETAIL, "Received SNMP V3 response PDU");
            *decodedResponse = d;
            break;
        }
        /* A report may carry request id 0, because an engine that could not read the request
           cannot repeat its id. Such a report is tied to the target by its address. */
        if (v3 && m->pdu_type == SNMP_PDU_REPORT && m->version == 3 && (id == pdu->requestId || id == 0) &&
            snmpAddressMatches(&s->target, &origin)) {
            TRC1(TRC1_DETAIL, "Received SNMP Report");
            /* The handler gets the request as well as the report, and the same pdu is sent again
               below, so any change it makes there goes into the resend. */
            int hrc = handleSNMPReport(s, pdu, m, &origin);
            int f = snmpFreeDecodedPDU(d);
            if (f != 0) TRC1(TRC1_ERROR, "Could not free the Decoded PDU: RC is %d", f);
            if (hrc != 0) {
                TRC1(TRC1_ERROR, "Error in handleSNMPReport");
                reportRc = hrc; /* an answer may still come; else the wait ends with it */
                continue;
            }
            /* Bounds the exchange when the peer answers each resend with another report. Without
               it, and with no deadline set, the two sides could go on forever. */
            if (++reports > SNMP_MAX_REPORT_RESENDS) {
                rc = -18;
                break;
            }
            rc = sendOn(fd, pdu, &dest, destLen);
            continue;
        }
        TRC1(TRC1_STATE, "Datagram skipped: type %x, request id %d", (unsigned)m->pdu_type, (int)id);
        /* The socket outlives a request, so a late answer to an earlier one that had timed out can
           turn up here and must not be taken for the current answer. */
        snmpFreeDecodedPDU(d);
    }
    free(holder->data);
    free(holder);
    return rc;
}

/* Without the v3 flag a report is skipped like other datagrams that do not answer the request. */
int snmpSendv1Request(SnmpSession *session, SnmpPDU *pdu, int32_t waitInterval, SnmpDecodedPDU *decodedResponse,
                      int32_t receiveOnly) {
    return sendSync(session, pdu, waitInterval, decodedResponse, receiveOnly, 0);
}

int snmpSendv3Request(SnmpSession *session, SnmpPDU *pdu, int32_t waitInterval, SnmpDecodedPDU *decodedResponse,
                      int32_t receiveOnly) {
    return sendSync(session, pdu, waitInterval, decodedResponse, receiveOnly, 1);
}

/* Checks the arguments and then picks the driver by PDU type and target version. A waitInterval of
   zero passes, since it means waiting without limit. */
int snmpSendRequest(SnmpSessionHandle snmpSession, SnmpPDU *pdu, int32_t waitInterval, SnmpDecodedPDU *decodedResponse,
                    int32_t receiveOnly) {
    if (!snmpSession || !*snmpSession) {
        snmpLogError("snmpSession is NULL");
        return -69;
    }
    if (!pdu) {
        snmpLogError("pdu is NULL");
        return -69;
    }
    if (waitInterval < 0) {
        snmpLogError("waitInterval is less than zero");
        return -41;
    }
    /* A trap gets no answer, so decodedResponse may be null for it. The interval and receiveOnly
       are still checked before the trap is sent. */
    int trap = pdu->pduType == SNMP_PDU_TRAP || pdu->pduType == SNMP_PDU_TRAPV2;
    if (!trap && !decodedResponse) {
        snmpLogError("decodedResponse is NULL");
        return -69;
    }
    if (receiveOnly < 0) {
        snmpLogError("receiveOnly is less than zero");
        return -41;
    }
    if (receiveOnly > 1) {
        snmpLogError("receiveOnly is more than one");
        return -41;
    }
    if (trap) return snmpSendTrap(snmpSession, pdu);
    SnmpSession *s = *snmpSession;
    return s->target.version == SNMP_MGR_V3 ? snmpSendv3Request(s, pdu, waitInterval, decodedResponse, receiveOnly)
                                            : snmpSendv1Request(s, pdu, waitInterval, decodedResponse, receiveOnly);
}

int snmpSendTrap(SnmpSessionHandle snmpSession, SnmpPDU *pdu) {
    TRC1_FUNCTION();
    if (!snmpSession || !*snmpSession) {
        snmpLogError("snmpSession is NULL");
        return -69;
    }
    if (!pdu) {
        snmpLogError("pdu is NULL");
        return -69;
    }
    dumpBytes("Sending SNMP Trap", pdu->data, pdu->length);
    SnmpSession *s = *snmpSession;
    int family;
    int fd = syncSocket(s, &family);
    if (fd < 0) return fd;
    struct sockaddr_storage own;
    socklen_t ownLen = sizeof own;
    /* The destination must fit the socket that is really open, so the family is asked from the
       socket rather than taken from the target. */
    if (getsockname(fd, (struct sockaddr *)&own, &ownLen) != 0) {
        TRC1(TRC1_ERROR, "getsockname() failed.");
        TRC1(TRC1_ERROR, "Errno is: %s", strerror(errno));
        return -75;
    }
    struct sockaddr_storage dest;
    socklen_t destLen;
    int rc = destination(&s->target, own.ss_family, &dest, &destLen);
    if (rc != 0) return rc;
    return sendOn(fd, pdu, &dest, destLen);
}

int snmp_build_v1_trap_msg(struct snmp_message *decoded_msg, SnmpSession *session, struct snmp_trap *trap_out) {
    if (!decoded_msg) {
        snmpLogError("SNMP decoded_msg is NULL");
        return -69;
    }
    if (!session) {
        snmpLogError("Session parameter is NULL");
        return -69;
    }
    if (!trap_out) {
        snmpLogError("SNMP Trap_out is NULL");
        return -69;
    }
    /* Reads at most one byte less than the field holds, so a community that fills it without a
       terminator is not read past its end. */
    size_t n = strnlen(session->target.u.community, sizeof session->target.u.community - 1);
    decoded_msg->community = malloc(n + 1);
    if (!decoded_msg->community) {
        snmpLogError("Could not allocate memory for msg_p->community_p");
        return -4;
    }
    memcpy(decoded_msg->community, session->target.u.community, n);
    decoded_msg->community[n] = 0;
    decoded_msg->community_len = (uint32_t)n;
    /* The size counts the closing zero and the length does not: a community of 6 characters gives
       length 6 and size 7. */
    decoded_msg->community_size = (uint32_t)n + 1;
    /* Linked, not copied: trap_out must live as long as decoded_msg is used. */
    decoded_msg->trap = trap_out;
    decoded_msg->pdu_type = SNMP_PDU_TRAP;
    /* SNMPv1 is number 0 on the wire. */
    decoded_msg->version = 0;
    return 0;
}

int snmpBuildV1TrapPDU(void *a, void *b, void *c, void *d, void *e, void *f) {
    (void)a;
    (void)b;
    (void)c;
    (void)d;
    (void)e;
    (void)f;
    return 0;
}
